// The task freezer's primitives: whether a task should freeze, the refrigerator, waking a
// task so that it freezes, thawing, and a kernel thread's opt-in. The freezer lock orders
// a task's PF_FROZEN against the freezing conditions and against the thaw, so a task about
// to freeze never misses the thaw that would have let it go.
#include <ombri/freezer.h>
#include <ombri/cgroup.h>
#include <ombri/kthread.h>
#include <ombri/signal_struct.h>
#include <ombri/spinlock.h>
#include <asm/thread_info.h>

atomic_t system_freezing_cnt = ATOMIC_INIT(0);
bool pm_freezing;
bool pm_nosig_freezing;

namespace {

DEFINE_SPINLOCK(freezer_lock);

// A user task is sent towards user space as a signal would send it; it freezes on the way
// there, in the return-to-user work.
void fake_signal_wake_up(struct task_struct *p)
{
	if (!p->sighand)
		return;
	unsigned long flags;
	spin_lock_irqsave(&p->sighand->siglock, flags);
	set_ti_thread_flag(&p->thread_info, TIF_SIGPENDING);
	if (!wake_up_state(p, TASK_INTERRUPTIBLE))
		kick_process(p);
	spin_unlock_irqrestore(&p->sighand->siglock, flags);
}

} // namespace

bool freezing_slow_path(struct task_struct *p)
{
	if (p->flags & (PF_NOFREEZE | PF_SUSPEND_TASK))
		return false;
	// The out-of-memory killer's victim must run to its exit to give its memory back.
	if (test_ti_thread_flag(&p->thread_info, TIF_MEMDIE))
		return false;
	// A legacy freezer group freezes its tasks, kernel threads that opted in as well.
	if (READ_ONCE(pm_nosig_freezing) || cgroup_freezing(p))
		return true;
	return READ_ONCE(pm_freezing) && !(p->flags & PF_KTHREAD);
}

bool __refrigerator(bool check_kthr_stop)
{
	long save = current->state;
	bool was_frozen = false;
	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		spin_lock_irq(&freezer_lock);
		current->flags |= PF_FROZEN;
		if (!freezing(current) || (check_kthr_stop && kthread_should_stop()))
			current->flags &= ~PF_FROZEN;
		spin_unlock_irq(&freezer_lock);
		if (!(current->flags & PF_FROZEN))
			break;
		was_frozen = true;
		schedule();
	}
	// Back to the sleep state the caller was preparing, with the barrier a state change
	// before a condition test needs.
	set_current_state(save);
	return was_frozen;
}

bool freeze_task(struct task_struct *p)
{
	// It will freeze by itself when its sleep ends; until then it counts as frozen.
	if (freezer_should_skip(p))
		return false;
	unsigned long flags;
	spin_lock_irqsave(&freezer_lock, flags);
	if (!freezing(p) || frozen(p)) {
		spin_unlock_irqrestore(&freezer_lock, flags);
		return false;
	}
	if (!(p->flags & PF_KTHREAD))
		fake_signal_wake_up(p);
	else
		// A kernel thread in an uninterruptible sleep holds something it must not be
		// frozen with; it reaches its freezing point later.
		wake_up_state(p, TASK_INTERRUPTIBLE);
	spin_unlock_irqrestore(&freezer_lock, flags);
	return true;
}

void __thaw_task(struct task_struct *p)
{
	unsigned long flags;
	spin_lock_irqsave(&freezer_lock, flags);
	if (frozen(p))
		wake_up_process(p);
	spin_unlock_irqrestore(&freezer_lock, flags);
}

bool set_freezable(void)
{
	spin_lock_irq(&freezer_lock);
	current->flags &= ~PF_NOFREEZE;
	spin_unlock_irq(&freezer_lock);
	return try_to_freeze();
}
