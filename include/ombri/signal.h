/* Sending signals from the kernel, and ending a task. */
#ifndef OMBRI_SIGNAL_H
#define OMBRI_SIGNAL_H

#include <ombri/types.h>
#include <uapi/asm-generic/signal.h>

/* The layouts of a signal's information record. */
enum siginfo_layout {
	SIL_KILL,
	SIL_TIMER,
	SIL_POLL,
	SIL_FAULT,
	SIL_FAULT_MCEERR,
	SIL_FAULT_BNDERR,
	SIL_FAULT_PKUERR,
	SIL_CHLD,
	SIL_RT,
	SIL_SYS,
};

struct task_struct;
__BEGIN_DECLS
enum siginfo_layout siginfo_layout(unsigned int sig, int si_code);
int force_sig_fault(int sig, int code, unsigned long addr);
void force_sig(int sig);
/* Queues a signal for a task (priv: sent by the kernel itself); 0. */
int send_sig(int sig, struct task_struct *p, int priv);
int force_sig_mceerr(int code, unsigned long addr, short lsb);
__noreturn void do_exit(long code);
struct task_struct;
/* Whether a signal waits to be handled by the task: sleeps that signals may break end early. */
int signal_pending(struct task_struct *p);
/* Tells a dead task's parent; true when the task may be reaped at once. */
bool do_notify_parent(struct task_struct *tsk, int sig);
/* Sends SIGKILL to the other threads of p's group (its siglock held); how many. */
int zap_other_threads(struct task_struct *p);
/* The task starts exiting: no group signal may wait for it any more. */
void exit_signals(struct task_struct *tsk);
__END_DECLS

#endif
