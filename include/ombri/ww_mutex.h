/* Wound/wait mutexes: locks of a set taken in any order under an acquire context. When two
 * contexts contend the younger backs off (-EDEADLK), releases everything and starts again,
 * so the older one always makes progress. Wait-die classes make a younger waiter die at
 * once; wound-wait classes let an older context wound the younger holder. */
#ifndef OMBRI_WW_MUTEX_H
#define OMBRI_WW_MUTEX_H

#include <ombri/mutex.h>
#include <ombri/sched.h>

struct ww_class {
	atomic_long_t stamp; /* the source of context stamps */
	struct lock_class_key *acquire_key;
	struct lock_class_key *mutex_key;
	const char *acquire_name;
	const char *mutex_name;
	unsigned int is_wait_die;
};

struct ww_acquire_ctx {
	struct task_struct *task;
	unsigned long stamp;    /* larger is younger, compared by signed difference */
	unsigned int acquired;  /* locks of the set held now */
	unsigned short wounded; /* an older context wants a lock this one holds */
	unsigned short is_wait_die;
};

struct ww_mutex {
	struct mutex base;
	struct ww_acquire_ctx *ctx; /* the context that holds it, or null */
};

#define __WW_CLASS_INITIALIZER(ww_class, _is_wait_die) \
	{ ATOMIC_LONG_INIT(0), NULL, NULL, #ww_class "_acquire", #ww_class "_mutex", (_is_wait_die) }
#define DEFINE_WD_CLASS(classname) struct ww_class classname = __WW_CLASS_INITIALIZER(classname, 1)
#define DEFINE_WW_CLASS(classname) struct ww_class classname = __WW_CLASS_INITIALIZER(classname, 0)

static inline void ww_mutex_init(struct ww_mutex *lock, struct ww_class *ww_class)
{
	(void)ww_class;
	__mutex_init(&lock->base, ww_class->mutex_name, NULL);
	lock->ctx = NULL;
}

static inline void ww_acquire_init(struct ww_acquire_ctx *ctx, struct ww_class *ww_class)
{
	ctx->task = current;
	ctx->stamp = (unsigned long)__atomic_add_fetch(&ww_class->stamp.counter, 1, __ATOMIC_RELAXED);
	ctx->acquired = 0;
	ctx->wounded = 0;
	ctx->is_wait_die = (unsigned short)ww_class->is_wait_die;
}

/* No lock-debugging state is kept, so there is nothing to close. */
static inline void ww_acquire_done(struct ww_acquire_ctx *ctx) { (void)ctx; }
static inline void ww_acquire_fini(struct ww_acquire_ctx *ctx) { (void)ctx; }

__BEGIN_DECLS
/* 0, -EALREADY (this context holds it already) or -EDEADLK (back off and retry). */
int __must_check ww_mutex_lock(struct ww_mutex *lock, struct ww_acquire_ctx *ctx);
int __must_check ww_mutex_lock_interruptible(struct ww_mutex *lock, struct ww_acquire_ctx *ctx);
void ww_mutex_unlock(struct ww_mutex *lock);
__END_DECLS

/* After a back-off: wait for the contended lock before retaking the others. */
static inline void ww_mutex_lock_slow(struct ww_mutex *lock, struct ww_acquire_ctx *ctx)
{
	(void)ww_mutex_lock(lock, ctx);
}
static inline int __must_check ww_mutex_lock_slow_interruptible(struct ww_mutex *lock, struct ww_acquire_ctx *ctx)
{
	return ww_mutex_lock_interruptible(lock, ctx);
}

static inline int __must_check ww_mutex_trylock(struct ww_mutex *lock) { return mutex_trylock(&lock->base); }
static inline bool ww_mutex_is_locked(struct ww_mutex *lock) { return mutex_is_locked(&lock->base); }

#endif
