// The rt-mutex operations the PI futexes make on behalf of user space: a lock born owned by
// the task whose id is in the user word, waiters enqueued for another task, the wait and its
// end split apart (the futex code reconciles the user word in between), and an unlock that
// hands the lock on. wait_lock rules as in rtmutex.cpp.
#include "rtmutex_internal.h"

#include <ombri/errno.h>
#include <ombri/sched.h>
#include <ombri/wake_q.h>

using namespace rtmutex_internal;

void rt_mutex_init_owned_by(struct rt_mutex *lock, struct task_struct *task)
{
	__rt_mutex_init(lock, nullptr, nullptr);
	set_owner(lock, task);
}

void rt_mutex_clear_proxy_owner(struct rt_mutex *lock) { set_owner(lock, nullptr); }

int rt_mutex_enqueue_proxy_waiter_locked(struct rt_mutex *lock, struct rt_mutex_waiter *waiter,
					 struct task_struct *task)
{
	if (try_to_take(lock, task, nullptr))
		return 1;
	int ret = task_blocks_on(lock, waiter, task, RT_MUTEX_FULL_CHAINWALK);
	// The owner may have let go while the walk ran with wait_lock dropped: then there is no
	// deadlock left to report, and the waiter takes the lock in its wait.
	if (ret && !rt_mutex_owner(lock))
		ret = 0;
	return ret;
}

int rt_mutex_enqueue_proxy_waiter(struct rt_mutex *lock, struct rt_mutex_waiter *waiter, struct task_struct *task)
{
	wait_lock_irq(lock);
	int ret = rt_mutex_enqueue_proxy_waiter_locked(lock, waiter, task);
	if (unlikely(ret)) {
		remove_waiter(lock, waiter);
		// The attempt's has-waiters bit must not outlive a refusal: the lock is left as
		// it was found.
		fixup_has_waiters(lock);
	}
	wait_unlock_irq(lock);
	return ret;
}

int rt_mutex_wait_as_proxy_waiter(struct rt_mutex *lock, struct hrtimer_sleeper *to, struct rt_mutex_waiter *waiter)
{
	wait_lock_irq(lock);
	set_current_state(TASK_INTERRUPTIBLE);
	int ret = slowlock_wait(lock, TASK_INTERRUPTIBLE, to, waiter);
	__set_current_state(TASK_RUNNING);
	// The attempts set the has-waiters bit whether or not anyone waits.
	fixup_has_waiters(lock);
	wait_unlock_irq(lock);
	return ret;
}

bool rt_mutex_finish_proxy_wait(struct rt_mutex *lock, struct rt_mutex_waiter *waiter)
{
	bool cleanup = false;
	wait_lock_irq(lock);
	// The lock may have come to us between the wake-up and here.
	try_to_take(lock, current, waiter);
	if (rt_mutex_owner(lock) != current) {
		remove_waiter(lock, waiter);
		cleanup = true;
	}
	fixup_has_waiters(lock);
	wait_unlock_irq(lock);
	return cleanup;
}

int __rt_mutex_trylock_for_futex(struct rt_mutex *lock)
{
	int ret = try_to_take(lock, current, nullptr);
	fixup_has_waiters(lock);
	return ret;
}

int rt_mutex_trylock_for_futex(struct rt_mutex *lock)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&lock->wait_lock, flags);
	lock_order_acquire(LOCK_CLASS_WAIT_LOCK);
	int ret = __rt_mutex_trylock_for_futex(lock);
	lock_order_release(LOCK_CLASS_WAIT_LOCK);
	raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
	return ret;
}

bool __rt_mutex_unlock_for_futex(struct rt_mutex *lock, struct wake_q_head *wake_q)
{
	if (!has_waiters(lock)) {
		__atomic_store_n(&lock->owner, nullptr, __ATOMIC_RELEASE);
		return false;
	}
	mark_wakeup_next_waiter(wake_q, lock);
	return true;
}

void rt_mutex_unlock_for_futex(struct rt_mutex *lock)
{
	DEFINE_WAKE_Q(wake_q);
	unsigned long flags;
	raw_spin_lock_irqsave(&lock->wait_lock, flags);
	lock_order_acquire(LOCK_CLASS_WAIT_LOCK);
	bool post = __rt_mutex_unlock_for_futex(lock, &wake_q);
	lock_order_release(LOCK_CLASS_WAIT_LOCK);
	raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
	if (post)
		rt_mutex_postunlock(&wake_q);
}

struct task_struct *rt_mutex_top_waiter_task(struct rt_mutex *lock)
{
	struct rt_mutex_waiter *w = top_waiter(lock);
	return w ? w->task : nullptr;
}
