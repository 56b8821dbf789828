/* What the rt-mutex's files share: the owner word, the waiter trees, the acquisition
 * attempt, blocking with its chain walk, and the hand-over at unlock. Every function here
 * expects the lock's wait_lock held (interrupts off) unless it says otherwise. */
#ifndef KERNEL_LOCKING_RTMUTEX_INTERNAL_H
#define KERNEL_LOCKING_RTMUTEX_INTERNAL_H

#include "lock_order.h"

#include <ombri/rbtree.h>
#include <ombri/rtmutex.h>
#include <ombri/sched.h>

struct wake_q_head;

namespace rtmutex_internal {

inline bool has_waiters(struct rt_mutex *lock) { return !RB_EMPTY_ROOT(&lock->waiters.rb_root); }

/* A task's pi_lock inside a held wait_lock, and wait_lock itself, seen by the order check. */
inline void pi_lock_nested(struct task_struct *t)
{
	raw_spin_lock(&t->pi_lock);
	lock_order_acquire(LOCK_CLASS_PI_LOCK);
}

inline void pi_unlock_nested(struct task_struct *t)
{
	lock_order_release(LOCK_CLASS_PI_LOCK);
	raw_spin_unlock(&t->pi_lock);
}

inline void wait_lock_irq(struct rt_mutex *lock)
{
	raw_spin_lock_irq(&lock->wait_lock);
	lock_order_acquire(LOCK_CLASS_WAIT_LOCK);
}

inline void wait_unlock_irq(struct rt_mutex *lock)
{
	lock_order_release(LOCK_CLASS_WAIT_LOCK);
	raw_spin_unlock_irq(&lock->wait_lock);
}

bool owner_cmpxchg_acquire(struct rt_mutex *lock, struct task_struct *old, struct task_struct *new_);
bool owner_cmpxchg_release(struct rt_mutex *lock, struct task_struct *old, struct task_struct *new_);
void set_owner(struct rt_mutex *lock, struct task_struct *owner);
void fixup_has_waiters(struct rt_mutex *lock);
bool waiter_equal(const struct rt_mutex_waiter *a, const struct rt_mutex_waiter *b);
bool waiter_matches_task(const struct rt_mutex_waiter *w, struct task_struct *t);
void enqueue(struct rt_mutex *lock, struct rt_mutex_waiter *w);
void dequeue(struct rt_mutex *lock, struct rt_mutex_waiter *w);
void pi_enqueue(struct task_struct *t, struct rt_mutex_waiter *w);
void pi_dequeue(struct task_struct *t, struct rt_mutex_waiter *w);
struct rt_mutex_waiter *top_waiter(struct rt_mutex *lock);
struct rt_mutex_waiter *task_top_pi_waiter(struct task_struct *t);
void adjust_prio(struct task_struct *t);
/* 1 when task now owns the lock (waiter: its queued waiter record, or null). */
int try_to_take(struct rt_mutex *lock, struct task_struct *task, struct rt_mutex_waiter *waiter);
/* May drop and retake wait_lock for the chain walk. */
int task_blocks_on(struct rt_mutex *lock, struct rt_mutex_waiter *waiter, struct task_struct *task,
		   enum rtmutex_chainwalk chwalk);
void remove_waiter(struct rt_mutex *lock, struct rt_mutex_waiter *waiter);
/* The wait loop, in state (set by the caller): 0 once the lock is ours, -EINTR, -ETIMEDOUT. */
int slowlock_wait(struct rt_mutex *lock, int state, struct hrtimer_sleeper *timeout, struct rt_mutex_waiter *waiter);
void mark_wakeup_next_waiter(struct wake_q_head *wake_q, struct rt_mutex *lock);
/* Walks from task, whose reference it takes over; no lock held. */
int adjust_prio_chain(struct task_struct *task, enum rtmutex_chainwalk chwalk, struct rt_mutex *orig_lock,
		      struct rt_mutex *next_lock, struct rt_mutex_waiter *orig_waiter, struct task_struct *top_task);

} // namespace rtmutex_internal

#endif
