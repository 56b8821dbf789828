// Completions. done changes only under wait.lock, and every waiter is exclusive, so
// complete() wakes exactly one; a woken waiter re-checks done under the lock, so an event
// that a timed-out or signalled waiter raced with stays counted for the next one.
#include <ombri/completion.h>
#include <ombri/kernel.h>

void complete(struct completion *x)
{
	unsigned long flags;
	spin_lock_irqsave(&x->wait.lock, flags);
	if (x->done != UINT_MAX)
		x->done++;
	__wake_up_locked(&x->wait, TASK_NORMAL, 1);
	spin_unlock_irqrestore(&x->wait.lock, flags);
}

void complete_all(struct completion *x)
{
	unsigned long flags;
	spin_lock_irqsave(&x->wait.lock, flags);
	x->done = UINT_MAX;
	__wake_up_locked(&x->wait, TASK_NORMAL, 0);
	spin_unlock_irqrestore(&x->wait.lock, flags);
}

namespace {

using sleep_fn = long (*)(long);

// With the lock held and interrupts off; returns the time left (at least 1 when the event
// came as the time ran out), 0 on time-out, or -ERESTARTSYS.
long do_wait_for_common(struct completion *x, sleep_fn action, long timeout, int state)
{
	if (!x->done) {
		struct wait_queue_entry wait;
		wait.flags = WQ_FLAG_EXCLUSIVE;
		wait.private_ = current;
		wait.func = default_wake_function;
		INIT_LIST_HEAD(&wait.entry);
		__add_wait_queue_entry_tail(&x->wait, &wait);
		do {
			if (signal_pending_state(state, current)) {
				timeout = -ERESTARTSYS;
				break;
			}
			set_current_state(state);
			spin_unlock_irq(&x->wait.lock);
			timeout = action(timeout);
			spin_lock_irq(&x->wait.lock);
		} while (!x->done && timeout);
		__remove_wait_queue(&x->wait, &wait);
		if (!x->done)
			return timeout;
	}
	if (x->done != UINT_MAX)
		x->done--;
	return timeout ?: 1;
}

__sched long wait_for_common(struct completion *x, long timeout, int state)
{
	spin_lock_irq(&x->wait.lock);
	timeout = do_wait_for_common(x, schedule_timeout, timeout, state);
	spin_unlock_irq(&x->wait.lock);
	return timeout;
}

// The I/O form is always uninterruptible, so no signal is ever looked at.
__sched long wait_for_common_io(struct completion *x, long timeout)
{
	spin_lock_irq(&x->wait.lock);
	timeout = do_wait_for_common(x, io_schedule_timeout, timeout, TASK_UNINTERRUPTIBLE);
	spin_unlock_irq(&x->wait.lock);
	return timeout;
}

} // namespace

__sched void wait_for_completion(struct completion *x) { wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE); }

__sched unsigned long wait_for_completion_timeout(struct completion *x, unsigned long timeout)
{
	return (unsigned long)wait_for_common(x, (long)timeout, TASK_UNINTERRUPTIBLE);
}

__sched void wait_for_completion_io(struct completion *x) { wait_for_common_io(x, MAX_SCHEDULE_TIMEOUT); }

__sched unsigned long wait_for_completion_io_timeout(struct completion *x, unsigned long timeout)
{
	return (unsigned long)wait_for_common_io(x, (long)timeout);
}

__sched int wait_for_completion_interruptible(struct completion *x)
{
	long t = wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_INTERRUPTIBLE);
	return t == -ERESTARTSYS ? (int)t : 0;
}

__sched long wait_for_completion_interruptible_timeout(struct completion *x, unsigned long timeout)
{
	return wait_for_common(x, (long)timeout, TASK_INTERRUPTIBLE);
}

__sched int wait_for_completion_killable(struct completion *x)
{
	long t = wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_KILLABLE);
	return t == -ERESTARTSYS ? (int)t : 0;
}

__sched long wait_for_completion_killable_timeout(struct completion *x, unsigned long timeout)
{
	return wait_for_common(x, (long)timeout, TASK_KILLABLE);
}

bool try_wait_for_completion(struct completion *x)
{
	if (!READ_ONCE(x->done))
		return false;
	unsigned long flags;
	bool ret = true;
	spin_lock_irqsave(&x->wait.lock, flags);
	if (!x->done)
		ret = false;
	else if (x->done != UINT_MAX)
		x->done--;
	spin_unlock_irqrestore(&x->wait.lock, flags);
	return ret;
}

bool completion_done(struct completion *x)
{
	if (!READ_ONCE(x->done))
		return false;
	// A complete() still running on another CPU holds the lock; once we have had it, that
	// call is done with the completion and the caller may free it.
	unsigned long flags;
	spin_lock_irqsave(&x->wait.lock, flags);
	spin_unlock_irqrestore(&x->wait.lock, flags);
	return true;
}
