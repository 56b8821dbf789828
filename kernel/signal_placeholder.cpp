// PLACEHOLDER for the signals the kernel forces on a task, until signal delivery lands (that
// work deletes this file). No task can install a handler yet, so a forced fault signal takes
// its default action, which for every signal the traps raise ends the task: it is reported
// and the task exits.
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/signal.h>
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
	do_exit(sig);
}
} // namespace

int force_sig_fault(int sig, int code, unsigned long addr) { fatal_signal(sig, code, addr); }
void force_sig(int sig) { fatal_signal(sig, SI_KERNEL, 0); }
int force_sig_mceerr(int code, unsigned long addr, short) { fatal_signal(SIGBUS, code, addr); }

// A forced signal ends the task at once and no other sender exists yet, so a pending
// signal is only ever the thread flag, the same test the scheduler makes before a sleep.
int signal_pending(struct task_struct *p)
{
	return test_ti_thread_flag(&p->thread_info, TIF_SIGPENDING);
}
