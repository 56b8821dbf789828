// PLACEHOLDER for the out-of-memory path of page faults and the low-memory killer's hooks,
// until the out-of-memory killer lands (that work deletes this file). With no killer to free
// memory for it, the faulting task is the only one that can give memory back: it is killed,
// rather than left to retry an access that cannot succeed. There is no reaper thread: a
// killed victim gives its memory back as it exits. The foreground-kill panic is off, and
// nothing turns it on yet.
#include <ombri/oom.h>
#include <ombri/mutex.h>
#include <ombri/notifier.h>
#include <ombri/page_alloc.h>
#include <ombri/panic.h>
#include <ombri/reclaim.h>
#include <ombri/sched.h>
#include <ombri/signal.h>
#include <ombri/signal_struct.h>

int sysctl_panic_on_foreground_kill;

void pagefault_out_of_memory(void)
{
	force_sig(SIGKILL);
}

void oom_fg_kill_check(struct task_struct *victim)
{
	if (!sysctl_panic_on_foreground_kill || victim->signal->oom_score_adj != 0)
		return;
	show_mem(0, nullptr);
	// Subsystems holding memory outside the counters add theirs to every such report.
	atomic_notifier_call_chain(&mem_report_chain, 0, nullptr);
	panic("Attempt to kill foreground task: %s", victim->comm);
}

void add_to_oom_reaper(struct task_struct *) {}

DEFINE_MUTEX(oom_lock);

// No killer: no victim was chosen, nothing will be freed.
bool out_of_memory(struct oom_control *oc) { return false; }

bool tsk_is_oom_victim(struct task_struct *tsk) { return false; }
