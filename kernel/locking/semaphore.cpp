// Counting semaphores: strictly FIFO, no spinning. A unit that up() hands to a waiter never
// passes through count, so nobody can take it in between.
#include <ombri/semaphore.h>
#include <ombri/errno.h>
#include <ombri/sched.h>
#include <ombri/sched/signal.h>
#include <ombri/wake_q.h>

namespace {

struct semaphore_waiter {
	struct list_head list;
	struct task_struct *task;
	bool up;
};

// With sem->lock held and interrupts off.
__sched int __down_common(struct semaphore *sem, long state, long timeout)
{
	struct semaphore_waiter waiter;
	list_add_tail(&waiter.list, &sem->wait_list);
	waiter.task = current;
	waiter.up = false;

	for (;;) {
		if (signal_pending_state(state, current))
			goto interrupted;
		if (unlikely(timeout <= 0))
			goto timed_out;
		__set_current_state(state);
		raw_spin_unlock_irq(&sem->lock);
		timeout = schedule_timeout(timeout);
		raw_spin_lock_irq(&sem->lock);
		// Tested before the next signal check: a unit handed over is ours even when a
		// signal came with it, and up() has already taken us off the list.
		if (waiter.up)
			return 0;
	}

timed_out:
	list_del(&waiter.list);
	return -ETIME;

interrupted:
	list_del(&waiter.list);
	return -EINTR;
}

} // namespace

namespace {
// Takes a unit, or waits for one in `state` for at most `timeout` jiffies.
int down_common(struct semaphore *sem, long state, long timeout)
{
	unsigned long flags;
	int result = 0;
	raw_spin_lock_irqsave(&sem->lock, flags);
	if (likely(sem->count > 0))
		sem->count--;
	else
		result = __down_common(sem, state, timeout);
	raw_spin_unlock_irqrestore(&sem->lock, flags);
	return result;
}
} // namespace

void down(struct semaphore *sem) { (void)down_common(sem, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT); }
int down_interruptible(struct semaphore *sem) { return down_common(sem, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT); }
int down_killable(struct semaphore *sem) { return down_common(sem, TASK_KILLABLE, MAX_SCHEDULE_TIMEOUT); }
int down_timeout(struct semaphore *sem, long timeout) { return down_common(sem, TASK_UNINTERRUPTIBLE, timeout); }

int down_trylock(struct semaphore *sem)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&sem->lock, flags);
	int count = (int)sem->count - 1;
	if (likely(count >= 0))
		sem->count = (unsigned int)count;
	raw_spin_unlock_irqrestore(&sem->lock, flags);
	return count < 0;
}

void up(struct semaphore *sem)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&sem->lock, flags);
	if (likely(list_empty(&sem->wait_list))) {
		sem->count++;
	} else {
		auto *waiter = list_first_entry(&sem->wait_list, struct semaphore_waiter, list);
		list_del(&waiter->list);
		waiter->up = true;
		wake_up_process(waiter->task);
	}
	raw_spin_unlock_irqrestore(&sem->lock, flags);
}
