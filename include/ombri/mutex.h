/* Mutexes: the ordinary sleeping lock, owned by one task at a time and released only by
 * it, never taken from interrupt context. The owner word holds the owning task with three
 * flags in its low bits, so the uncontended lock and unlock are one compare-and-swap each;
 * under contention a locker spins while the owner runs on another CPU, then queues and
 * sleeps, and a waiter that has been first in line through a sleep can demand a hand-off. */
#ifndef OMBRI_MUTEX_H
#define OMBRI_MUTEX_H

#include <ombri/atomic.h>
#include <ombri/list.h>
#include <ombri/mutex_types.h>
#include <ombri/osq_lock.h>
#include <ombri/spinlock.h>

struct task_struct;
struct ww_acquire_ctx;

/* Lives on the sleeper's stack. */
struct mutex_waiter {
	struct list_head list;
	struct task_struct *task;
	struct ww_acquire_ctx *ww_ctx;
};

#define MUTEX_FLAG_WAITERS 0x01 /* wait_list is not empty: unlock takes the slow path */
#define MUTEX_FLAG_HANDOFF 0x02 /* the first waiter wants the lock given straight to it */
#define MUTEX_FLAG_PICKUP 0x04  /* handed to the task in the owner field, which must pick it up */
#define MUTEX_FLAGS 0x07

#define __MUTEX_INITIALIZER(lockname) \
	{ ATOMIC_LONG_INIT(0), __SPIN_LOCK_UNLOCKED(lockname.wait_lock), OSQ_LOCK_UNLOCKED, \
	  LIST_HEAD_INIT(lockname.wait_list) }
#define DEFINE_MUTEX(mutexname) struct mutex mutexname = __MUTEX_INITIALIZER(mutexname)

enum mutex_trylock_recursive_enum {
	MUTEX_TRYLOCK_FAILED = 0,
	MUTEX_TRYLOCK_SUCCESS = 1,
	MUTEX_TRYLOCK_RECURSIVE,
};

struct lock_class_key;

__BEGIN_DECLS
/* name and key name the lock for lock-dependency checking, which this kernel does not do. */
void __mutex_init(struct mutex *lock, const char *name, struct lock_class_key *key);
void mutex_lock(struct mutex *lock);
int __must_check mutex_lock_interruptible(struct mutex *lock);
int __must_check mutex_lock_killable(struct mutex *lock);
void mutex_lock_io(struct mutex *lock);
int mutex_trylock(struct mutex *lock);
enum mutex_trylock_recursive_enum mutex_trylock_recursive(struct mutex *lock);
void mutex_unlock(struct mutex *lock);
int atomic_dec_and_mutex_lock(atomic_t *cnt, struct mutex *lock);
__END_DECLS

#define mutex_init(mutex) __mutex_init((mutex), #mutex, NULL)

/* True when a task holds it; flags alone (a value up to 7) do not make it locked. */
static inline bool mutex_is_locked(struct mutex *lock)
{
	return (unsigned long)atomic_long_read(&lock->owner) > MUTEX_FLAGS;
}

/* Without lock-dependency checking the nested forms are the plain ones. */
#define mutex_lock_nested(lock, subclass) mutex_lock(lock)
#define mutex_lock_interruptible_nested(lock, subclass) mutex_lock_interruptible(lock)
#define mutex_lock_killable_nested(lock, subclass) mutex_lock_killable(lock)
#define mutex_lock_io_nested(lock, subclass) mutex_lock_io(lock)

#ifdef __cplusplus
/* The mutex held for the rest of the block. */
class [[nodiscard]] mutex_guard {
public:
	explicit mutex_guard(struct mutex *lock) : lock_(lock) { mutex_lock(lock_); }
	~mutex_guard() { mutex_unlock(lock_); }
	mutex_guard(const mutex_guard &) = delete;
	mutex_guard &operator=(const mutex_guard &) = delete;

private:
	struct mutex *lock_;
};
#endif

#endif
