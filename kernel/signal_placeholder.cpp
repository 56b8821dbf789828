// PLACEHOLDER for the signals that exit and wait need, until signal delivery lands (that work
// deletes this file). No task can install a handler yet and nothing queues a signal:
//  - a forced fault signal takes its default action, which for every signal the traps raise
//    ends the thread group: it is reported and the group exits with the signal;
//  - do_notify_parent wakes the parent's wait_chldexit without queueing SIGCHLD (whose
//    default is to be ignored); the child is reaped at once only when the parent ignores
//    SIGCHLD outright, as kthreadd does;
//  - zap_other_threads leaves SIGKILL pending in the other threads, which the return to user
//    space turns into their exit.
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/signal.h>
#include <ombri/signal_struct.h>
#include <ombri/task.h>
#include <asm/thread_info.h>

enum siginfo_layout siginfo_layout(unsigned int sig, int si_code)
{
	bool fault = sig == SIGILL || sig == SIGFPE || sig == SIGSEGV || sig == SIGBUS || sig == SIGTRAP;
	if (si_code > 0 && si_code < SI_KERNEL && fault)
		return sig == SIGBUS && (si_code == BUS_MCEERR_AR || si_code == BUS_MCEERR_AO) ? SIL_FAULT_MCEERR
											 : SIL_FAULT;
	return SIL_KILL;
}

namespace {
__noreturn void fatal_signal(int sig, int code, unsigned long addr)
{
	struct task_struct *tsk = current;
	printk(KERN_INFO "%s[%d]: fatal signal %d (code %d, address 0x%lx)\n", tsk->comm, tsk->pid, sig, code, addr);
	do_group_exit(sig);
}
} // namespace

int force_sig_fault(int sig, int code, unsigned long addr) { fatal_signal(sig, code, addr); }
void force_sig(int sig) { fatal_signal(sig, SI_KERNEL, 0); }
int force_sig_mceerr(int code, unsigned long addr, short) { fatal_signal(SIGBUS, code, addr); }

// A signal the kernel sends for a task to handle later (SIGXFSZ from a write past the file
// size limit) is left pending in the task's set, as delivery will find it; nothing
// delivers it yet.
int send_sig(int sig, struct task_struct *p, int priv)
{
	unsigned long flags;
	spin_lock_irqsave(&p->sighand->siglock, flags);
	__atomic_full(__atomic_fetch_or(&p->pending.signal.sig[0], sigmask(sig), __ATOMIC_SEQ_CST));
	spin_unlock_irqrestore(&p->sighand->siglock, flags);
	return 0;
}

bool do_notify_parent(struct task_struct *tsk, int sig)
{
	struct task_struct *parent = tsk->parent;
	bool autoreap = sig == SIGCHLD && parent->sighand &&
			parent->sighand->action[SIGCHLD - 1].sa.sa_handler == SIG_IGN;
	__wake_up_parent(tsk, parent);
	return autoreap;
}

int zap_other_threads(struct task_struct *p)
{
	struct task_struct *t = p;
	int count = 0;
	while_each_thread(p, t) {
		count++;
		if (t->exit_state)
			continue;
		__atomic_full(__atomic_fetch_or(&t->pending.signal.sig[0], sigmask(SIGKILL), __ATOMIC_SEQ_CST));
		set_ti_thread_flag(&t->thread_info, TIF_SIGPENDING);
		// A sleeper that a kill may wake, or a thread in user space elsewhere.
		wake_up_state(t, TASK_WAKEKILL | TASK_INTERRUPTIBLE);
		kick_process(t);
	}
	return count;
}

void exit_signals(struct task_struct *tsk)
{
	spin_lock_irq(&tsk->sighand->siglock);
	tsk->flags |= PF_EXITING;
	spin_unlock_irq(&tsk->sighand->siglock);
}

void thread_group_cputime(struct task_struct *tsk, struct task_cputime *times)
{
	struct signal_struct *sig = tsk->signal;
	times->utime = sig->utime;
	times->stime = sig->stime;
	times->sum_exec_runtime = 0;
	struct task_struct *t;
	for_each_thread(tsk, t) {
		times->utime += t->utime;
		times->stime += t->stime;
		times->sum_exec_runtime += t->se.sum_exec_runtime;
	}
}
