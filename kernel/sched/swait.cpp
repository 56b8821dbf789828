// Simple wait queues.
#include <ombri/swait.h>

// Keeps sleeping tasks on a list under a raw spinlock and wakes them in order of arrival. A waiter
// calls a prepare function, tests its condition, sleeps, and ends with a finish function; wakers
// take entries off the front.
void __init_swait_queue_head(struct swait_queue_head *q, const char *name, void *key)
{
	(void)name;
	(void)key;
	raw_spin_lock_init(&q->lock);
	INIT_LIST_HEAD(&q->task_list);
}

void swake_up_locked(struct swait_queue_head *q)
{
	if (list_empty(&q->task_list))
		return;
	struct swait_queue *curr = list_first_entry(&q->task_list, struct swait_queue, task_list);
	// The wake-up comes before the removal: once the entry is off the list, finish_swait can
	// return without the lock and the entry may be gone.
	wake_up_process(curr->task);
	list_del_init(&curr->task_list);
}

void swake_up_one(struct swait_queue_head *q)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&q->lock, flags);
	swake_up_locked(q);
	raw_spin_unlock_irqrestore(&q->lock, flags);
}

// Interrupts are enabled again unconditionally, so call this only with them on.
void swake_up_all(struct swait_queue_head *q)
{
	LIST_HEAD(tmp);

	raw_spin_lock_irq(&q->lock);
	// Only the waiters present now: later ones join the queue's own list.
	list_splice_init(&q->task_list, &tmp);
	// Waiters on tmp can still unlink themselves under q->lock between holds, so emptiness is
	// tested afresh after each relock.
	while (!list_empty(&tmp)) {
		struct swait_queue *curr = list_first_entry(&tmp, struct swait_queue, task_list);
		wake_up_state(curr->task, TASK_NORMAL);
		list_del_init(&curr->task_list);
		if (list_empty(&tmp))
			break;
		// One wake-up per lock hold keeps the hold time bounded.
		raw_spin_unlock_irq(&q->lock);
		raw_spin_lock_irq(&q->lock);
	}
	raw_spin_unlock_irq(&q->lock);
}

namespace {
void __prepare_to_swait(struct swait_queue_head *q, struct swait_queue *wait)
{
	wait->task = current;
	// A waiter preparing again in its loop keeps its place; one already taken off by a wake-up
	// rejoins at the tail.
	if (list_empty(&wait->task_list))
		list_add_tail(&wait->task_list, &q->task_list);
}
} // namespace

void prepare_to_swait_exclusive(struct swait_queue_head *q, struct swait_queue *wait, int state)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&q->lock, flags);
	__prepare_to_swait(q, wait);
	set_current_state(state);
	raw_spin_unlock_irqrestore(&q->lock, flags);
}

long prepare_to_swait_event(struct swait_queue_head *q, struct swait_queue *wait, int state)
{
	unsigned long flags;
	long ret = 0;
	raw_spin_lock_irqsave(&q->lock, flags);
	if (signal_pending_state(state, current)) {
		// Off the queue at once, so that a swake_up_one is not spent on a leaving waiter.
		list_del_init(&wait->task_list);
		ret = -ERESTARTSYS;
	} else {
		__prepare_to_swait(q, wait);
		set_current_state(state);
	}
	raw_spin_unlock_irqrestore(&q->lock, flags);
	return ret;
}

void __finish_swait(struct swait_queue_head *q, struct swait_queue *wait)
{
	(void)q;
	__set_current_state(TASK_RUNNING);
	if (!list_empty(&wait->task_list))
		list_del_init(&wait->task_list);
}

void finish_swait(struct swait_queue_head *q, struct swait_queue *wait)
{
	__set_current_state(TASK_RUNNING);
	// Without the lock, only a completed removal may count as empty; otherwise the lock waits out
	// a waker still using the entry.
	if (!list_empty_careful(&wait->task_list)) {
		unsigned long flags;
		raw_spin_lock_irqsave(&q->lock, flags);
		list_del_init(&wait->task_list);
		raw_spin_unlock_irqrestore(&q->lock, flags);
	}
}
