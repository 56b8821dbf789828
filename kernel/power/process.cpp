// Freezing every task for a system sleep: user tasks first, then the freezable kernel
// threads, each asked to park in the refrigerator and waited for with a growing back-off,
// until all are frozen, a wake-up event aborts, or the freeze timeout runs out; and thawing
// them again. The per-task side (freeze_task, the refrigerator) is kernel/freezer.cpp's.
#include <ombri/bug.h>
#include <ombri/cpuset.h>
#include <ombri/delay.h>
#include <ombri/errno.h>
#include <ombri/freezer.h>
#include <ombri/jiffies.h>
#include <ombri/oom.h>
#include <ombri/pm_wakeup.h>
#include <ombri/preempt.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/suspend.h>
#include <ombri/signal_struct.h>
#include <ombri/task.h>
#include <ombri/timekeeping.h>
#include <ombri/umh.h>
#include <ombri/workqueue.h>

namespace {

// Walks every thread of every process; the caller holds the task list's read lock.
template <typename Fn> void for_each_task(Fn fn)
{
	struct task_struct *g, *p;
	list_for_each_entry(g, &init_task.tasks, tasks) {
		for_each_thread(g, p)
			fn(p);
	}
}

int try_to_freeze_tasks(bool user_only)
{
	ktime_t start = ktime_get_boottime();
	ktime_t end = ktime_add_ns(start, (u64)freeze_timeout_msecs * NSEC_PER_MSEC);
	bool wq_busy = false;
	bool wakeup = false;
	unsigned int todo;
	unsigned int sleep_usecs = USEC_PER_MSEC;
	if (!user_only)
		freeze_workqueues_begin();
	for (;;) {
		todo = 0;
		read_lock(&tasklist_lock);
		for_each_task([&](struct task_struct *p) {
			if (p == current || !freeze_task(p))
				return;
			if (!freezer_should_skip(p))
				todo++;
		});
		read_unlock(&tasklist_lock);
		if (!user_only) {
			wq_busy = freeze_workqueues_busy();
			todo += wq_busy;
		}
		if (!todo || ktime_after(ktime_get_boottime(), end))
			break;
		if (pm_wakeup_pending()) {
			wakeup = true;
			break;
		}
		// Half to all of the interval: the sleep's range lets its timer share an expiry.
		usleep_range(sleep_usecs / 2, sleep_usecs);
		if (sleep_usecs < 8 * USEC_PER_MSEC)
			sleep_usecs *= 2;
	}
	u64 elapsed_msecs = (u64)((ktime_get_boottime() - start) / NSEC_PER_MSEC);
	unsigned int secs = (unsigned int)(elapsed_msecs / MSEC_PER_SEC);
	unsigned int msecs = (unsigned int)(elapsed_msecs % MSEC_PER_SEC);
	if (todo) {
		pr_cont("\n");
		if (wakeup) {
			pr_err("Freezing of tasks aborted after %d.%03d seconds", secs, msecs);
		} else {
			pr_err("Freezing of tasks failed after %d.%03d seconds (%d tasks refusing to freeze, wq_busy=%d):\n",
			       secs, msecs, todo - wq_busy, wq_busy);
			if (wq_busy)
				show_workqueue_state();
		}
		return -EBUSY;
	}
	pr_cont("(elapsed %d.%03d seconds) ", secs, msecs);
	return 0;
}

} // namespace

int freeze_processes(void)
{
	int error = __usermodehelper_disable(UMH_FREEZING);
	if (error)
		return error;
	// The suspending task itself must not freeze.
	current->flags |= PF_SUSPEND_TASK;
	if (!pm_freezing)
		atomic_inc(&system_freezing_cnt);
	pm_wakeup_clear(0);
	pr_info("Freezing user space processes ... ");
	pm_freezing = true;
	error = try_to_freeze_tasks(true);
	if (!error) {
		__usermodehelper_set_disable_depth(UMH_DISABLED);
		pr_cont("done.");
	}
	pr_cont("\n");
	BUG_ON(preempt_count());
	// Now that no user task runs, no new victim can appear: the OOM killer may stop.
	if (!error && !oom_killer_disable(msecs_to_jiffies(freeze_timeout_msecs)))
		error = -EBUSY;
	if (error)
		thaw_processes();
	return error;
}

int freeze_kernel_threads(void)
{
	pr_info("Freezing remaining freezable tasks ... ");
	pm_nosig_freezing = true;
	int error = try_to_freeze_tasks(false);
	if (!error)
		pr_cont("done.");
	pr_cont("\n");
	BUG_ON(preempt_count());
	if (error)
		thaw_kernel_threads();
	return error;
}

void thaw_processes(void)
{
	struct task_struct *curr = current;
	if (pm_freezing)
		atomic_dec(&system_freezing_cnt);
	pm_freezing = false;
	pm_nosig_freezing = false;
	oom_killer_enable();
	pr_info("Restarting tasks ... ");
	__usermodehelper_set_disable_depth(UMH_FREEZING);
	thaw_workqueues();
	cpuset_wait_for_hotplug();
	read_lock(&tasklist_lock);
	for_each_task([&](struct task_struct *p) {
		// Only the suspending task carries the flag.
		WARN_ON((p != curr) && (p->flags & PF_SUSPEND_TASK));
		__thaw_task(p);
	});
	read_unlock(&tasklist_lock);
	WARN_ON(!(curr->flags & PF_SUSPEND_TASK));
	curr->flags &= ~PF_SUSPEND_TASK;
	usermodehelper_enable();
	schedule();
	pr_cont("done.\n");
}

void thaw_kernel_threads(void)
{
	pm_nosig_freezing = false;
	pr_info("Restarting kernel threads ... ");
	thaw_workqueues();
	read_lock(&tasklist_lock);
	for_each_task([&](struct task_struct *p) {
		if (p->flags & (PF_KTHREAD | PF_WQ_WORKER))
			__thaw_task(p);
	});
	read_unlock(&tasklist_lock);
	schedule();
	pr_cont("done.\n");
}
