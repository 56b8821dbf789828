// Whether the current process is the only user of its memory map: one live thread, and no
// other process (clone-VM children included) whose threads use the map.
#include <ombri/mm_struct.h>
#include <ombri/rcupdate.h>
#include <ombri/sched.h>
#include <ombri/signal_struct.h>
#include <ombri/task.h>

bool current_is_single_threaded(void)
{
	struct task_struct *task = current;
	struct mm_struct *mm = task->mm;
	if (atomic_read(&task->signal->live) != 1)
		return false;
	if (atomic_read(&mm->mm_users) == 1)
		return true;
	bool ret = false;
	rcu_read_lock();
	for (struct task_struct *p = list_entry(init_task.tasks.next, struct task_struct, tasks); p != &init_task;
	     p = list_entry(p->tasks.next, struct task_struct, tasks)) {
		if (unlikely(p->flags & PF_KTHREAD))
			continue;
		if (unlikely(p == task->group_leader))
			continue;
		struct task_struct *t;
		for_each_thread(p, t) {
			if (unlikely(t->mm == mm))
				goto found;
			// A thread with a map decides for its process; one without (exiting) is
			// passed, but clone-VM siblings it forked before its exit must be seen.
			if (likely(t->mm))
				break;
			smp_rmb();
		}
	}
	ret = true;
found:
	rcu_read_unlock();
	return ret;
}
