/* Sleeping locks with priority inheritance: while a task holds an rt_mutex it runs at least
 * at the priority (or earliest deadline) of the best task waiting for it, transitively along
 * chains of blocked owners.
 *
 * Lock order: a lock's wait_lock, then a task's pi_lock, then a run-queue lock. The chain
 * walk goes against it (from a task to the lock it waits on) and so takes wait_lock only
 * with a try-lock, backing off when it fails. */
#ifndef OMBRI_RTMUTEX_H
#define OMBRI_RTMUTEX_H

#include <ombri/rbtree.h>
#include <ombri/spinlock.h>
#include <ombri/types.h>

struct task_struct;
struct hrtimer_sleeper;
struct wake_q_head;

/* owner: the owning task, with bit 0 set while waiters exist or a lock attempt runs, so that
 * the fast unlock fails and the slow path runs. */
struct rt_mutex {
	raw_spinlock_t wait_lock;
	struct rb_root_cached waiters;
	struct task_struct *owner;
};

#define RT_MUTEX_HAS_WAITERS 1UL

/* One blocked task, on its stack: in the lock's tree, and when it is the lock's top waiter
 * also in the owner's tree of PI waiters. An entry in neither tree points to itself. */
struct rt_mutex_waiter {
	struct rb_node tree_entry;
	struct rb_node pi_tree_entry;
	struct task_struct *task;
	struct rt_mutex *lock;
	int prio;
	u64 deadline;
};

enum rtmutex_chainwalk {
	RT_MUTEX_MIN_CHAINWALK, /* follow the chain only as far as priorities change */
	RT_MUTEX_FULL_CHAINWALK, /* follow it to its end, reporting cycles as -EDEADLK */
};

#define __RT_MUTEX_INITIALIZER(name) \
	{.wait_lock = __RAW_SPIN_LOCK_UNLOCKED(name.wait_lock), .waiters = RB_ROOT_CACHED, .owner = nullptr}
#define DEFINE_RT_MUTEX(name) struct rt_mutex name = __RT_MUTEX_INITIALIZER(name)

static inline struct task_struct *rt_mutex_owner(struct rt_mutex *lock)
{
	unsigned long v = (unsigned long)__atomic_load_n(&lock->owner, __ATOMIC_RELAXED);
	return (struct task_struct *)(v & ~RT_MUTEX_HAS_WAITERS);
}

static inline bool rt_mutex_is_locked(struct rt_mutex *lock) { return rt_mutex_owner(lock) != nullptr; }

static inline void rt_mutex_init_waiter(struct rt_mutex_waiter *w)
{
	RB_CLEAR_NODE(&w->tree_entry);
	RB_CLEAR_NODE(&w->pi_tree_entry);
	w->task = nullptr;
	w->lock = nullptr;
	w->prio = 0;
	w->deadline = 0;
}

__BEGIN_DECLS
/* The longest chain one walk follows (the sysctl "max_lock_depth"). */
extern int max_lock_depth;

/* A new task holds no rt-mutex and waits on none. */
void rt_mutex_init_task(struct task_struct *p);
void __rt_mutex_init(struct rt_mutex *lock, const char *name, void *key);
#define rt_mutex_init(lock) __rt_mutex_init((lock), #lock, nullptr)
void rt_mutex_destroy(struct rt_mutex *lock);
void rt_mutex_lock(struct rt_mutex *lock);
[[nodiscard]] int rt_mutex_lock_interruptible(struct rt_mutex *lock);
/* timeout: an armed absolute sleeper, or null for none. */
[[nodiscard]] int rt_mutex_timed_lock(struct rt_mutex *lock, struct hrtimer_sleeper *timeout);
[[nodiscard]] int rt_mutex_trylock(struct rt_mutex *lock);
void rt_mutex_unlock(struct rt_mutex *lock);
/* The scheduler calls this when a task's priority changed: a blocked task's new priority
 * travels along the chain it waits in. */
void rt_mutex_adjust_pi(struct task_struct *task);

/* Operations on behalf of another task, for the PI futexes. */
void rt_mutex_init_owned_by(struct rt_mutex *lock, struct task_struct *task);
void rt_mutex_clear_proxy_owner(struct rt_mutex *lock);
int rt_mutex_enqueue_proxy_waiter_locked(struct rt_mutex *lock, struct rt_mutex_waiter *waiter,
					 struct task_struct *task);
int rt_mutex_enqueue_proxy_waiter(struct rt_mutex *lock, struct rt_mutex_waiter *waiter, struct task_struct *task);
int rt_mutex_wait_as_proxy_waiter(struct rt_mutex *lock, struct hrtimer_sleeper *to, struct rt_mutex_waiter *waiter);
bool rt_mutex_finish_proxy_wait(struct rt_mutex *lock, struct rt_mutex_waiter *waiter);
int rt_mutex_trylock_for_futex(struct rt_mutex *lock);
int __rt_mutex_trylock_for_futex(struct rt_mutex *lock);
void rt_mutex_unlock_for_futex(struct rt_mutex *lock);
/* With wait_lock held: true when a waiter was queued on wake_q, which the caller wakes with
 * rt_mutex_postunlock once wait_lock is dropped. */
bool __rt_mutex_unlock_for_futex(struct rt_mutex *lock, struct wake_q_head *wake_q);
void rt_mutex_postunlock(struct wake_q_head *wake_q);
struct task_struct *rt_mutex_top_waiter_task(struct rt_mutex *lock);
__END_DECLS

#endif
