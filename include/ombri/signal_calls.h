/* What the native and 32-bit signal calls share: the checks and steps behind the system
 * calls, for the calls of both tables. */
#ifndef OMBRI_SIGNAL_CALLS_H
#define OMBRI_SIGNAL_CALLS_H

#include <ombri/signal.h>
#include <ombri/time64.h>
#include <ombri/task.h>
#include <asm/ptrace.h>

/* Where the caller's user stack is: the alternate stack is judged against it. The entry code
 * saves the user registers at the top of the task's stack. */
static inline unsigned long current_user_stack_pointer(void)
{
	return user_stack_pointer((const struct pt_regs *)((char *)current->stack + THREAD_STACK_SIZE) - 1);
}

__BEGIN_DECLS
/* Whether the current task may send sig with info to t (under RCU): -EINVAL, -EPERM or 0. */
int signal_check_permission(int sig, kernel_siginfo_t *info, struct task_struct *t);
/* A user-style siginfo from the current task. */
void prepare_kill_siginfo(int sig, kernel_siginfo_t *info, int code);
long do_rt_sigqueueinfo(pid_t pid, int sig, kernel_siginfo_t *info);
/* pidfd_send_signal with the caller's info already copied in (NULL: none given). */
long do_pidfd_send_signal(int pidfd, int sig, kernel_siginfo_t *info, unsigned int flags);
long do_rt_tgsigqueueinfo(pid_t tgid, pid_t pid, int sig, kernel_siginfo_t *info);
/* The blocked signals that wait for the caller or its group. */
void do_sigpending(sigset_t *set);
int do_sigtimedwait(const sigset_t *which, kernel_siginfo_t *info, const struct timespec64 *ts);
long sigsuspend(sigset_t *set);
/* Reads and sets the alternate stack; sp is the caller's stack pointer. */
int do_sigaltstack(const stack_t *ss, stack_t *oss, unsigned long sp, size_t min_ss_size);
__END_DECLS

#endif
