// Task work: callbacks a task runs for itself. Adding is a compare-and-swap push at the
// head; running exchanges the whole list out, so adders and the owner race only there.
#include <ombri/task_work.h>
#include <ombri/errno.h>
#include <ombri/spinlock.h>
#include <asm/thread_info.h>

namespace {
// Stored as the head once an exiting task has run its last work; it never runs, and tells
// adders that nothing will run their work any more.
void task_work_exited_fn(struct callback_head *) {}
struct callback_head work_exited = {nullptr, task_work_exited_fn};
} // namespace

int task_work_add(struct task_struct *task, struct callback_head *work, enum task_work_notify_mode notify)
{
	struct callback_head *head = __atomic_load_n(&task->task_works, __ATOMIC_ACQUIRE);
	do {
		if (head == &work_exited)
			return -ESRCH;
		work->next = head;
	} while (!__atomic_full(__atomic_compare_exchange_n(&task->task_works, &head, work, false, __ATOMIC_ACQ_REL,
					      __ATOMIC_ACQUIRE)));
	if (notify != TWA_NONE) {
		unsigned long old = __atomic_full(__atomic_fetch_or(&task->thread_info.flags, 1UL << TIF_NOTIFY_RESUME, __ATOMIC_SEQ_CST));
		// A task running in user space elsewhere must come into the kernel to see it.
		if (!(old & (1UL << TIF_NOTIFY_RESUME)))
			kick_process(task);
	}
	return 0;
}

struct callback_head *task_work_cancel(struct task_struct *task, task_work_func_t func)
{
	if (!__atomic_load_n(&task->task_works, __ATOMIC_ACQUIRE))
		return nullptr;
	// The lock keeps the owner from taking the list while an entry is unlinked from it.
	unsigned long flags;
	raw_spin_lock_irqsave(&task->pi_lock, flags);
	struct callback_head **pprev = &task->task_works, *work;
	while ((work = __atomic_load_n(pprev, __ATOMIC_ACQUIRE))) {
		if (work->func != func)
			pprev = &work->next;
		else if (__atomic_full(__atomic_compare_exchange_n(pprev, &work, work->next, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)))
			break;
	}
	raw_spin_unlock_irqrestore(&task->pi_lock, flags);
	return work;
}

void task_work_run(void)
{
	struct task_struct *task = current;
	for (;;) {
		// Taken under the lock, so that a cancel never unlinks from a list being taken.
		raw_spin_lock_irq(&task->pi_lock);
		struct callback_head *work = __atomic_load_n(&task->task_works, __ATOMIC_ACQUIRE), *head;
		do {
			head = nullptr;
			if (!work) {
				if (!(task->flags & PF_EXITING))
					break;
				head = &work_exited;
			}
		} while (!__atomic_full(__atomic_compare_exchange_n(&task->task_works, &work, head, false, __ATOMIC_ACQ_REL,
						      __ATOMIC_ACQUIRE)));
		raw_spin_unlock_irq(&task->pi_lock);
		if (!work)
			return;
		// Newest first; next is read before the call, which may free its record.
		do {
			struct callback_head *next = work->next;
			work->func(work);
			work = next;
		} while (work);
	}
}
