/* Signals: sets, the kernel's sending and delivery entry points, and the helpers the signal
 * frames of the architecture call. */
#ifndef OMBRI_SIGNAL_H
#define OMBRI_SIGNAL_H

#include <ombri/bug.h>
#include <ombri/pid_types.h>
#include <ombri/sched/signal.h>
#include <ombri/signal_types.h>
#include <ombri/string.h>
#include <ombri/types.h>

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

/* Signal sets. */
#define sigmask(sig) (1UL << ((sig) - 1))

static inline void sigaddset(sigset_t *set, int sig) { set->sig[0] |= sigmask(sig); }
static inline void sigdelset(sigset_t *set, int sig) { set->sig[0] &= ~sigmask(sig); }
static inline int sigismember(const sigset_t *set, int sig) { return (set->sig[0] & sigmask(sig)) != 0; }
static inline int sigisemptyset(const sigset_t *set) { return set->sig[0] == 0; }
static inline int sigequalsets(const sigset_t *a, const sigset_t *b) { return a->sig[0] == b->sig[0]; }
static inline void sigemptyset(sigset_t *set) { set->sig[0] = 0; }
static inline void sigfillset(sigset_t *set) { set->sig[0] = ~0UL; }
static inline void sigorsets(sigset_t *r, const sigset_t *a, const sigset_t *b) { r->sig[0] = a->sig[0] | b->sig[0]; }
static inline void sigandsets(sigset_t *r, const sigset_t *a, const sigset_t *b) { r->sig[0] = a->sig[0] & b->sig[0]; }
static inline void signandsets(sigset_t *r, const sigset_t *a, const sigset_t *b) { r->sig[0] = a->sig[0] & ~b->sig[0]; }
static inline void signotset(sigset_t *set) { set->sig[0] = ~set->sig[0]; }
static inline void sigaddsetmask(sigset_t *set, unsigned long mask) { set->sig[0] |= mask; }
static inline void sigdelsetmask(sigset_t *set, unsigned long mask) { set->sig[0] &= ~mask; }
static inline int sigtestsetmask(const sigset_t *set, unsigned long mask) { return (set->sig[0] & mask) != 0; }
static inline void siginitset(sigset_t *set, unsigned long mask) { set->sig[0] = mask; }
static inline void siginitsetinv(sigset_t *set, unsigned long mask) { set->sig[0] = ~mask; }
static inline bool valid_signal(unsigned long sig) { return sig <= _NSIG; }

static inline void clear_siginfo(kernel_siginfo_t *info) { memset(info, 0, sizeof(*info)); }
static inline void copy_siginfo(kernel_siginfo_t *to, const kernel_siginfo_t *from) { memcpy(to, from, sizeof(*to)); }

static inline void init_sigpending(struct sigpending *sig)
{
	sigemptyset(&sig->signal);
	INIT_LIST_HEAD(&sig->list);
}

/* The classes of signals (see the default actions in signal.cpp). */
#define SIG_KERNEL_ONLY_MASK (sigmask(SIGKILL) | sigmask(SIGSTOP))
#define SIG_KERNEL_STOP_MASK (sigmask(SIGSTOP) | sigmask(SIGTSTP) | sigmask(SIGTTIN) | sigmask(SIGTTOU))
#define SIG_KERNEL_COREDUMP_MASK \
	(sigmask(SIGQUIT) | sigmask(SIGILL) | sigmask(SIGTRAP) | sigmask(SIGABRT) | sigmask(SIGFPE) | \
	 sigmask(SIGSEGV) | sigmask(SIGBUS) | sigmask(SIGSYS) | sigmask(SIGXCPU) | sigmask(SIGXFSZ))
#define SIG_KERNEL_IGNORE_MASK (sigmask(SIGCONT) | sigmask(SIGCHLD) | sigmask(SIGWINCH) | sigmask(SIGURG))
#define SYNCHRONOUS_MASK \
	(sigmask(SIGSEGV) | sigmask(SIGBUS) | sigmask(SIGILL) | sigmask(SIGTRAP) | sigmask(SIGFPE) | sigmask(SIGSYS))

#define siginmask(sig, mask) ((sig) > 0 && (sig) < SIGRTMIN && (sigmask(sig) & (mask)))
#define sig_kernel_only(sig) siginmask(sig, SIG_KERNEL_ONLY_MASK)
#define sig_kernel_coredump(sig) siginmask(sig, SIG_KERNEL_COREDUMP_MASK)
#define sig_kernel_ignore(sig) siginmask(sig, SIG_KERNEL_IGNORE_MASK)
#define sig_kernel_stop(sig) siginmask(sig, SIG_KERNEL_STOP_MASK)
#define sig_specific_sicodes(sig) \
	siginmask(sig, sigmask(SIGILL) | sigmask(SIGFPE) | sigmask(SIGSEGV) | sigmask(SIGBUS) | sigmask(SIGTRAP) | \
			       sigmask(SIGCHLD) | sigmask(SIGPOLL) | sigmask(SIGSYS))

/* The information of a send: a user-style signal from the current task, or the kernel's. */
#define SEND_SIG_NOINFO ((kernel_siginfo_t *)0)
#define SEND_SIG_PRIV ((kernel_siginfo_t *)1)

struct task_struct;
struct pt_regs;
struct pid;
struct cred;
struct siginfo;
struct compat_siginfo;

__BEGIN_DECLS
extern int print_fatal_signals;

enum siginfo_layout siginfo_layout(unsigned int sig, int si_code);

/* Sending. */
int send_sig_info(int sig, kernel_siginfo_t *info, struct task_struct *p);
/* Sends with the target's signal-handler lock already held (type PIDTYPE_TGID for the group). */
int send_signal_locked(int sig, kernel_siginfo_t *info, struct task_struct *t, enum pid_type type);
/* Queues a signal for a task (priv: sent by the kernel itself). */
int send_sig(int sig, struct task_struct *p, int priv);
int do_send_sig_info(int sig, kernel_siginfo_t *info, struct task_struct *p, enum pid_type type);
int group_send_sig_info(int sig, kernel_siginfo_t *info, struct task_struct *p, enum pid_type type);
int kill_pid(struct pid *pid, int sig, int priv);
int kill_pgrp(struct pid *pid, int sig, int priv);
/* Whether the caller's process group has no parent outside it in its session. */
bool is_current_pgrp_orphaned(void);
int kill_pid_info(int sig, kernel_siginfo_t *info, struct pid *pid);
int __kill_pgrp_info(int sig, kernel_siginfo_t *info, struct pid *pgrp);
int kill_pid_usb_asyncio(int sig, int errno_, void __user *addr, struct pid *pid, const struct cred *cred);

/* Signals the kernel raises in the current task for what it did; fault addresses are user
 * addresses as the traps read them. */
void force_sig(int sig);
void force_sigsegv(int sig);
int force_sig_info(kernel_siginfo_t *info);
/* As force_sig_info, for another task: a target that blocks or ignores the signal has it
 * unblocked and its action reset to the default first. */
int force_sig_info_to_task(kernel_siginfo_t *info, struct task_struct *t);
int force_sig_fault(int sig, int code, unsigned long addr);
int send_sig_fault(int sig, int code, unsigned long addr, struct task_struct *t);
int force_sig_mceerr(int code, unsigned long addr, short lsb);
int send_sig_mceerr(int code, unsigned long addr, short lsb, struct task_struct *t);
int force_sig_bnderr(unsigned long addr, unsigned long lower, unsigned long upper);
int force_sig_pkuerr(unsigned long addr, u32 pkey);
int force_sig_ptrace_errno_trap(int errno_, unsigned long addr);

/* Queues for POSIX timers. */
struct sigqueue *sigqueue_alloc(void);
void sigqueue_free(struct sigqueue *q);
int send_sigqueue(struct sigqueue *q, struct pid *pid, enum pid_type type);

/* Pending state. */
void flush_sigqueue(struct sigpending *queue);
/* Exec: the old image's timer signals still queued to the calling task or its group go. */
void flush_itimer_signals(void);
void flush_signals(struct task_struct *t);
void recalc_sigpending(void);
void signal_wake_up_state(struct task_struct *t, unsigned int state);
struct sighand_struct *__lock_task_sighand(struct task_struct *tsk, unsigned long *flags);
int dequeue_signal(struct task_struct *tsk, sigset_t *mask, kernel_siginfo_t *info);
void kernel_sigaction(int sig, __sighandler_t action);
static inline void allow_signal(int sig) { kernel_sigaction(sig, SIG_KTHREAD); }
static inline void allow_kernel_signal(int sig) { kernel_sigaction(sig, SIG_KTHREAD_KERNEL); }
static inline void disallow_signal(int sig) { kernel_sigaction(sig, SIG_IGN); }

/* Delivery, for the architecture's return to user space. */
bool get_signal(struct ksignal *ksig);
void signal_setup_done(int failed, struct ksignal *ksig, int stepping);

/* Masks. */
int sigprocmask(int how, sigset_t *set, sigset_t *oldset);
void set_current_blocked(sigset_t *newset);
void __set_current_blocked(const sigset_t *newset);
int set_user_sigmask(const sigset_t __user *umask, size_t sigsetsize);
int set_compat_user_sigmask(const void __user *umask, size_t sigsetsize);
void restore_saved_sigmask(void);
void restore_saved_sigmask_unless(bool interrupted);
/* A signal-handler table is going: its signalfd pollers unhook from its queue. */
struct sighand_struct;
void signalfd_cleanup(struct sighand_struct *sighand);
int do_sigaction(int sig, struct k_sigaction *act, struct k_sigaction *oact);

/* The alternate stack, for the frame code: restore from and save into a user stack_t. */
int restore_altstack(const stack_t __user *uss);
int __save_altstack(stack_t __user *uss, unsigned long sp);
int compat_restore_altstack(const void __user *uss);
int compat_save_altstack(void __user *uss, unsigned long sp);
static inline int __compat_save_altstack(void __user *uss, unsigned long sp) { return compat_save_altstack(uss, sp); }
int on_sig_stack(unsigned long sp);
int sas_ss_flags(unsigned long sp);
unsigned long sigsp(unsigned long sp, struct ksignal *ksig);

/* Copies between the kernel's record and user space. */
int copy_siginfo_to_user(struct siginfo __user *to, const kernel_siginfo_t *from);
int copy_siginfo_from_user(kernel_siginfo_t *to, const struct siginfo __user *from);
int copy_siginfo_to_user32(struct compat_siginfo __user *to, const kernel_siginfo_t *from);
int copy_siginfo_from_user32(kernel_siginfo_t *to, const struct compat_siginfo __user *from);

/* Process life. */
__noreturn void do_exit(long code);
/* Tells a dead task's parent; true when the task may be reaped at once. */
bool do_notify_parent(struct task_struct *tsk, int sig);
/* Sends SIGKILL to the other threads of p's group (its siglock held); how many. */
int zap_other_threads(struct task_struct *p);
/* Every caught signal back to its default action (ignored ones too with force_default). */
void flush_signal_handlers(struct task_struct *t, int force_default);
/* The task starts exiting: no group signal may wait for it any more. */
void exit_signals(struct task_struct *tsk);
void task_join_group_stop(struct task_struct *task);
bool task_clear_jobctl_pending(struct task_struct *task, unsigned long mask);
/* False when the task is dying (fatal signal, exiting): nothing is set then. */
bool task_set_jobctl_pending(struct task_struct *task, unsigned long mask);
void task_clear_jobctl_trapping(struct task_struct *task);
/* Boot: the "sigqueue" cache. */
void signals_init(void);
__END_DECLS

#endif
