// PLACEHOLDER for the scheduler's wake queues, state wake-ups and timed sleeps, until the
// scheduler core lands (that work deletes this file); see <ombri/sched_wake_placeholder.h>.
#include <ombri/sched_wake_placeholder.h>
#include <ombri/bug.h>
#include <ombri/jiffies.h>
#include <ombri/preempt.h>
#include <ombri/wait.h>

void wake_q_add(struct wake_q_head *head, struct task_struct *task)
{
	struct wake_q_node *node = &task->wake_q;
	struct wake_q_node *old = nullptr;
	// The node is claimed atomically: a task already on some queue is woken by that one.
	smp_mb();
	if (!__atomic_compare_exchange_n(&node->next, &old, WAKE_Q_TAIL, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
		return;
	get_task_struct(task);
	*head->lastp = node;
	head->lastp = &node->next;
	head->count++;
}

void wake_q_add_safe(struct wake_q_head *head, struct task_struct *task)
{
	struct wake_q_node *node = &task->wake_q;
	struct wake_q_node *old = nullptr;
	smp_mb();
	if (!__atomic_compare_exchange_n(&node->next, &old, WAKE_Q_TAIL, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
		put_task_struct(task);
		return;
	}
	*head->lastp = node;
	head->lastp = &node->next;
	head->count++;
}

void wake_up_q(struct wake_q_head *head)
{
	struct wake_q_node *node = head->first;
	while (node != WAKE_Q_TAIL) {
		struct task_struct *task = container_of(node, struct task_struct, wake_q);
		node = node->next;
		// From here the task may be queued again, and must then be woken again.
		__atomic_store_n(&task->wake_q.next, nullptr, __ATOMIC_RELAXED);
		smp_mb();
		wake_up_state(task, TASK_NORMAL);
		put_task_struct(task);
	}
}

int wake_up_state(struct task_struct *p, unsigned int state)
{
	long s = __atomic_load_n(&p->state, __ATOMIC_ACQUIRE);
	bool woke = false;
	while (s & (long)state) {
		if (__atomic_compare_exchange_n(&p->state, &s, (long)TASK_RUNNING, false, __ATOMIC_ACQ_REL,
						__ATOMIC_ACQUIRE)) {
			woke = true;
			break;
		}
	}
	wake_up_all_yielders();
	return woke;
}

int default_wake_function(struct wait_queue_entry *curr, unsigned int mode, int wake_flags, void *key)
{
	(void)wake_flags;
	(void)key;
	return wake_up_state(static_cast<struct task_struct *>(curr->private_), mode);
}

long schedule_timeout(long timeout)
{
	if (timeout == MAX_SCHEDULE_TIMEOUT) {
		schedule();
		return timeout;
	}
	if (timeout < 0) {
		WARN(1, "schedule_timeout: wrong timeout value %lx\n", timeout);
		__set_current_state(TASK_RUNNING);
		return 0;
	}
	unsigned long expire = jiffies + (unsigned long)timeout;
	// Called with the sleep state set: a wake-up that came before this point has reset it.
	if (__atomic_load_n(&current->state, __ATOMIC_ACQUIRE) != TASK_RUNNING)
		schedule();
	__set_current_state(TASK_RUNNING);
	long left = (long)(expire - jiffies);
	return left < 0 ? 0 : left;
}

long schedule_timeout_uninterruptible(long timeout)
{
	__set_current_state(TASK_UNINTERRUPTIBLE);
	return schedule_timeout(timeout);
}

void schedule_preempt_disabled(void)
{
	preempt_enable_no_resched();
	schedule();
	preempt_disable();
}

// There is no I/O-wait accounting to switch on yet.
int io_schedule_prepare(void) { return 0; }
void io_schedule_finish(int token) { (void)token; }

void io_schedule(void)
{
	int token = io_schedule_prepare();
	schedule();
	io_schedule_finish(token);
}

long io_schedule_timeout(long timeout)
{
	int token = io_schedule_prepare();
	long ret = schedule_timeout(timeout);
	io_schedule_finish(token);
	return ret;
}
