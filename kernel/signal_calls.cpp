// The signal system calls: sending, dispositions, masks, waiting, the alternate stack and
// restart_syscall, with the copies of siginfo between the kernel and user space. The rules
// that keep the kernel's own signal semantics are applied here: SIGKILL and SIGSTOP can be
// neither caught nor blocked, and user space cannot forge a kernel-generated siginfo for
// another process.
#include <ombri/cred.h>
#include <ombri/errno.h>
#include <ombri/freezer.h>
#include <ombri/hrtimer.h>
#include <ombri/ktime.h>
#include <ombri/file.h>
#include <ombri/pid.h>
#include <ombri/pid_namespace.h>
#include <ombri/pidfd.h>
#include <ombri/proc_fs.h>
#include <ombri/restart_block.h>
#include <ombri/sched.h>
#include <ombri/sched/signal.h>
#include <ombri/signal.h>
#include <ombri/signal_calls.h>
#include <ombri/signal_struct.h>
#include <ombri/syscalls.h>
#include <ombri/task.h>
#include <ombri/time64.h>
#include <ombri/uaccess.h>
#include <ombri/uidgid.h>
#include <asm/ptrace.h>

#ifdef __aarch64__
#include <asm/boot.h>
// current_user_stack_pointer finds the entry code's frame where task_pt_regs does.
static_assert(THREAD_SIZE == THREAD_STACK_SIZE, "the user frame sits at the top of the task stack");
#endif

long do_no_restart_syscall(struct restart_block *) { return -EINTR; }

// ---- siginfo between the kernel and user space. ----

int copy_siginfo_to_user(struct siginfo __user *to, const kernel_siginfo_t *from)
{
	char __user *expansion = (char __user *)to + sizeof(kernel_siginfo_t);
	if (copy_to_user(to, from, sizeof(kernel_siginfo_t)))
		return -EFAULT;
	if (clear_user(expansion, SI_MAX_SIZE - sizeof(kernel_siginfo_t)))
		return -EFAULT;
	return 0;
}

int copy_siginfo_from_user(kernel_siginfo_t *to, const struct siginfo __user *from)
{
	if (copy_from_user(to, from, sizeof(kernel_siginfo_t)))
		return -EFAULT;
	// The kernel keeps 48 bytes; a record that says more than that cannot be passed on.
	char expansion[SI_MAX_SIZE - sizeof(kernel_siginfo_t)];
	if (copy_from_user(expansion, (const char __user *)from + sizeof(kernel_siginfo_t), sizeof(expansion)))
		return -EFAULT;
	for (char c : expansion)
		if (c)
			return -E2BIG;
	return 0;
}

// ---- The alternate stack. ----

int on_sig_stack(unsigned long sp)
{
	// A disarmed stack is not "in use" while its handler runs: a nested signal may take it.
	if (current->sas_ss_flags & SS_AUTODISARM)
		return 0;
	return sp > current->sas_ss_sp && sp - current->sas_ss_sp <= current->sas_ss_size;
}

int sas_ss_flags(unsigned long sp)
{
	if (!current->sas_ss_size)
		return SS_DISABLE;
	return on_sig_stack(sp) ? SS_ONSTACK : 0;
}

unsigned long sigsp(unsigned long sp, struct ksignal *ksig)
{
	if ((ksig->ka.sa.sa_flags & SA_ONSTACK) && !sas_ss_flags(sp))
		return current->sas_ss_sp + current->sas_ss_size;
	return sp;
}

int do_sigaltstack(const stack_t *ss, stack_t *oss, unsigned long sp, size_t min_ss_size)
{
	struct task_struct *t = current;
	if (oss) {
		*oss = {};
		oss->ss_sp = (void __user *)t->sas_ss_sp;
		oss->ss_size = t->sas_ss_size;
		oss->ss_flags = sas_ss_flags(sp) | (int)(t->sas_ss_flags & SS_FLAG_BITS);
	}
	if (ss) {
		void __user *ss_sp = ss->ss_sp;
		size_t ss_size = ss->ss_size;
		unsigned int ss_flags = (unsigned int)ss->ss_flags;
		// The stack in use cannot be changed under the handler running on it.
		if (unlikely(on_sig_stack(sp)))
			return -EPERM;
		unsigned int ss_mode = ss_flags & ~SS_FLAG_BITS;
		if (ss_mode != SS_DISABLE && ss_mode != SS_ONSTACK && ss_mode != 0)
			return -EINVAL;
		if (ss_mode == SS_DISABLE) {
			ss_size = 0;
			ss_sp = nullptr;
		} else if (unlikely(ss_size < min_ss_size)) {
			return -ENOMEM;
		}
		t->sas_ss_sp = (unsigned long)ss_sp;
		t->sas_ss_size = ss_size;
		t->sas_ss_flags = ss_flags;
	}
	return 0;
}

int restore_altstack(const stack_t __user *uss)
{
	stack_t new_;
	if (copy_from_user(&new_, uss, sizeof(stack_t)))
		return -EFAULT;
	// The handler's return runs on the stack it restores; only a fault counts.
	int err = do_sigaltstack(&new_, nullptr, current_user_stack_pointer(), MINSIGSTKSZ);
	return err == -EFAULT ? err : 0;
}

int __save_altstack(stack_t __user *uss, unsigned long sp)
{
	struct task_struct *t = current;
	(void)sp;
	stack_t st = {};
	st.ss_sp = (void __user *)t->sas_ss_sp;
	st.ss_flags = (int)t->sas_ss_flags;
	st.ss_size = t->sas_ss_size;
	return copy_to_user(uss, &st, sizeof(st)) ? -EFAULT : 0;
}

SYSCALL_DEFINE2(sigaltstack, const stack_t __user *, uss, stack_t __user *, uoss)
{
	stack_t new_, old;
	if (uss && copy_from_user(&new_, uss, sizeof(stack_t)))
		return -EFAULT;
	int err = do_sigaltstack(uss ? &new_ : nullptr, uoss ? &old : nullptr, current_user_stack_pointer(), MINSIGSTKSZ);
	if (!err && uoss && copy_to_user(uoss, &old, sizeof(stack_t)))
		err = -EFAULT;
	return err;
}

// ---- Sending. ----

void prepare_kill_siginfo(int sig, kernel_siginfo_t *info, int code)
{
	clear_siginfo(info);
	info->si_signo = sig;
	info->si_errno = 0;
	info->si_code = code;
	info->si_pid = task_tgid_vnr(current);
	info->si_uid = from_kuid_munged(current_user_ns(), current_uid());
}

namespace {

struct task_struct *next_process(struct task_struct *p)
{
	return list_entry(READ_ONCE(p->tasks.next), struct task_struct, tasks);
}

int kill_proc_info(int sig, kernel_siginfo_t *info, pid_t pid)
{
	rcu_read_lock();
	int error = kill_pid_info(sig, info, find_vpid(pid));
	rcu_read_unlock();
	return error;
}

int kill_something_info(int sig, kernel_siginfo_t *info, pid_t pid)
{
	if (pid > 0)
		return kill_proc_info(sig, info, pid);
	// -INT_MIN is not a process group.
	if (pid == INT_MIN)
		return -ESRCH;
	int ret;
	read_lock(&tasklist_lock);
	if (pid != -1) {
		rcu_read_lock();
		ret = __kill_pgrp_info(sig, info, pid ? find_vpid(-pid) : current->signal->pids[PIDTYPE_PGID]);
		rcu_read_unlock();
	} else {
		int retval = 0, count = 0;
		for (struct task_struct *p = next_process(&init_task); p != &init_task; p = next_process(p)) {
			if (task_pid_vnr(p) > 1 && !same_thread_group(p, current)) {
				int err = group_send_sig_info(sig, info, p, PIDTYPE_MAX);
				++count;
				if (err != -EPERM)
					retval = err;
			}
		}
		ret = count ? retval : -ESRCH;
	}
	read_unlock(&tasklist_lock);
	return ret;
}

// A thread-directed send; a thread that died since it was found is not an error.
int do_send_specific(pid_t tgid, pid_t pid, int sig, kernel_siginfo_t *info)
{
	int error = -ESRCH;
	rcu_read_lock();
	struct task_struct *p = find_task_by_vpid(pid);
	if (p && (tgid <= 0 || task_tgid_vnr(p) == tgid)) {
		error = signal_check_permission(sig, info, p);
		if (!error && sig) {
			error = do_send_sig_info(sig, info, p, PIDTYPE_PID);
			if (unlikely(error == -ESRCH))
				error = 0;
		}
	}
	rcu_read_unlock();
	return error;
}

int do_tkill(pid_t tgid, pid_t pid, int sig)
{
	kernel_siginfo_t info;
	prepare_kill_siginfo(sig, &info, SI_TKILL);
	return do_send_specific(tgid, pid, sig, &info);
}

// User space may queue any code to itself, but only its own codes to others: a positive
// code or SI_TKILL would pass for the kernel's or for tkill's.
bool forged_code(const kernel_siginfo_t *info, pid_t target)
{
	return (info->si_code >= 0 || info->si_code == SI_TKILL) && task_pid_vnr(current) != target;
}

} // namespace

long do_rt_sigqueueinfo(pid_t pid, int sig, kernel_siginfo_t *info)
{
	if (forged_code(info, pid))
		return -EPERM;
	return kill_proc_info(sig, info, pid);
}

long do_rt_tgsigqueueinfo(pid_t tgid, pid_t pid, int sig, kernel_siginfo_t *info)
{
	if (pid <= 0 || tgid <= 0)
		return -EINVAL;
	if (forged_code(info, pid))
		return -EPERM;
	return do_send_specific(tgid, pid, sig, info);
}

SYSCALL_DEFINE2(kill, pid_t, pid, int, sig)
{
	kernel_siginfo_t info;
	prepare_kill_siginfo(sig, &info, SI_USER);
	return kill_something_info(sig, &info, pid);
}

SYSCALL_DEFINE3(tgkill, pid_t, tgid, pid_t, pid, int, sig)
{
	if (pid <= 0 || tgid <= 0)
		return -EINVAL;
	return do_tkill(tgid, pid, sig);
}

SYSCALL_DEFINE2(tkill, pid_t, pid, int, sig)
{
	if (pid <= 0)
		return -EINVAL;
	return do_tkill(0, pid, sig);
}

namespace {
int copy_queued_info(kernel_siginfo_t *info, int sig, const siginfo_t __user *uinfo)
{
	int ret = copy_siginfo_from_user(info, uinfo);
	if (ret)
		return ret;
	info->si_signo = sig;
	return 0;
}
} // namespace

namespace {
// The pid a descriptor names for sending: a process descriptor, or an open /proc process
// directory; NULL for any other file.
struct pid *pidfd_send_target(struct file *file)
{
	struct pid *pid = pidfd_pid(file);
	if (!IS_ERR(pid))
		return pid;
	return proc_tgid_dir_pid(file);
}
} // namespace

// The rest of pidfd_send_signal once the caller's info (or none) is in kernel form.
long do_pidfd_send_signal(int pidfd, int sig, kernel_siginfo_t *uinfo, unsigned int flags)
{
	if (flags)
		return -EINVAL;
	struct fd f = fdget((unsigned int)pidfd);
	if (!f.file)
		return -EBADF;
	long ret = -EBADF;
	struct pid *pid = pidfd_send_target(f.file);
	if (!pid)
		goto out;
	// Only into the caller's own pid namespace or one below it.
	ret = -EINVAL;
	{
		struct pid_namespace *mine = task_active_pid_ns(current), *ns = ns_of_pid(pid);
		while (ns && ns != mine)
			ns = ns->parent;
		if (!ns)
			goto out;
	}
	kernel_siginfo_t kinfo;
	if (uinfo) {
		ret = -EINVAL;
		if (uinfo->si_signo != sig)
			goto out;
		// Only the sender itself may claim a code the kernel or a user kill would use.
		ret = -EPERM;
		if ((uinfo->si_code >= 0 || uinfo->si_code == SI_TKILL) && task_pid(current) != pid)
			goto out;
		kinfo = *uinfo;
	} else {
		prepare_kill_siginfo(sig, &kinfo, SI_USER);
	}
	ret = kill_pid_info(sig, &kinfo, pid);
out:
	fdput(f);
	return ret;
}

SYSCALL_DEFINE4(pidfd_send_signal, int, pidfd, int, sig, siginfo_t __user *, info, unsigned int, flags)
{
	kernel_siginfo_t kinfo;
	if (info) {
		int ret = copy_siginfo_from_user(&kinfo, info);
		if (unlikely(ret))
			return ret;
	}
	return do_pidfd_send_signal(pidfd, sig, info ? &kinfo : nullptr, flags);
}

SYSCALL_DEFINE3(rt_sigqueueinfo, pid_t, pid, int, sig, siginfo_t __user *, uinfo)
{
	kernel_siginfo_t info;
	int ret = copy_queued_info(&info, sig, uinfo);
	if (unlikely(ret))
		return ret;
	return do_rt_sigqueueinfo(pid, sig, &info);
}

SYSCALL_DEFINE4(rt_tgsigqueueinfo, pid_t, tgid, pid_t, pid, int, sig, siginfo_t __user *, uinfo)
{
	kernel_siginfo_t info;
	int ret = copy_queued_info(&info, sig, uinfo);
	if (unlikely(ret))
		return ret;
	return do_rt_tgsigqueueinfo(tgid, pid, sig, &info);
}

// ---- Dispositions and masks. ----

SYSCALL_DEFINE4(rt_sigaction, int, sig, const struct sigaction __user *, act, struct sigaction __user *, oact,
		size_t, sigsetsize)
{
	struct k_sigaction new_sa, old_sa;
	if (sigsetsize != sizeof(sigset_t))
		return -EINVAL;
	if (act && copy_from_user(&new_sa.sa, act, sizeof(new_sa.sa)))
		return -EFAULT;
	int ret = do_sigaction(sig, act ? &new_sa : nullptr, oact ? &old_sa : nullptr);
	if (!ret && oact && copy_to_user(oact, &old_sa.sa, sizeof(old_sa.sa)))
		return -EFAULT;
	return ret;
}

SYSCALL_DEFINE4(rt_sigprocmask, int, how, sigset_t __user *, nset, sigset_t __user *, oset, size_t, sigsetsize)
{
	if (sigsetsize != sizeof(sigset_t))
		return -EINVAL;
	sigset_t old_set = current->blocked, new_set;
	if (nset) {
		if (copy_from_user(&new_set, nset, sizeof(sigset_t)))
			return -EFAULT;
		sigdelsetmask(&new_set, sigmask(SIGKILL) | sigmask(SIGSTOP));
		int error = sigprocmask(how, &new_set, nullptr);
		if (error)
			return error;
	}
	if (oset && copy_to_user(oset, &old_set, sizeof(sigset_t)))
		return -EFAULT;
	return 0;
}

void do_sigpending(sigset_t *set)
{
	spin_lock_irq(&current->sighand->siglock);
	sigorsets(set, &current->pending.signal, &current->signal->shared_pending.signal);
	spin_unlock_irq(&current->sighand->siglock);
	// Only the blocked ones wait; the others are on their way.
	sigandsets(set, &current->blocked, set);
}

SYSCALL_DEFINE2(rt_sigpending, sigset_t __user *, uset, size_t, sigsetsize)
{
	if (sigsetsize > sizeof(sigset_t))
		return -EINVAL;
	sigset_t set;
	do_sigpending(&set);
	if (copy_to_user(uset, &set, sigsetsize))
		return -EFAULT;
	return 0;
}

int set_user_sigmask(const sigset_t __user *umask, size_t sigsetsize)
{
	if (!umask)
		return 0;
	if (sigsetsize != sizeof(sigset_t))
		return -EINVAL;
	sigset_t kmask;
	if (copy_from_user(&kmask, umask, sizeof(sigset_t)))
		return -EFAULT;
	set_restore_sigmask();
	current->saved_sigmask = current->blocked;
	set_current_blocked(&kmask);
	return 0;
}

// ---- Waiting. ----

int do_sigtimedwait(const sigset_t *which, kernel_siginfo_t *info, const struct timespec64 *ts)
{
	ktime_t *to = nullptr, timeout = KTIME_MAX;
	struct task_struct *tsk = current;
	if (ts) {
		if (!timespec64_valid(ts))
			return -EINVAL;
		timeout = timespec64_to_ktime(*ts);
		to = &timeout;
	}
	// SIGKILL and SIGSTOP cannot be waited for: they act as always.
	sigset_t mask = *which;
	sigdelsetmask(&mask, sigmask(SIGKILL) | sigmask(SIGSTOP));
	signotset(&mask);
	int ret = 0;
	spin_lock_irq(&tsk->sighand->siglock);
	int sig = dequeue_signal(tsk, &mask, info);
	if (!sig && timeout) {
		// Block everything but the awaited signals, so that none of them is taken by a
		// handler while we sleep; real_blocked keeps the mask to go back to.
		tsk->real_blocked = tsk->blocked;
		sigandsets(&tsk->blocked, &tsk->blocked, &mask);
		recalc_sigpending();
		spin_unlock_irq(&tsk->sighand->siglock);
		__set_current_state(TASK_INTERRUPTIBLE);
		ret = schedule_hrtimeout_range(to, tsk->timer_slack_ns, HRTIMER_MODE_REL);
		spin_lock_irq(&tsk->sighand->siglock);
		tsk->blocked = tsk->real_blocked;
		sigemptyset(&tsk->real_blocked);
		recalc_sigpending();
		sig = dequeue_signal(tsk, &mask, info);
	}
	spin_unlock_irq(&tsk->sighand->siglock);
	if (sig)
		return sig;
	return ret ? -EINTR : -EAGAIN;
}

SYSCALL_DEFINE4(rt_sigtimedwait, const sigset_t __user *, uthese, siginfo_t __user *, uinfo,
		const struct __kernel_timespec __user *, uts, size_t, sigsetsize)
{
	if (sigsetsize != sizeof(sigset_t))
		return -EINVAL;
	sigset_t these;
	if (copy_from_user(&these, uthese, sizeof(these)))
		return -EFAULT;
	struct timespec64 ts;
	if (uts && get_timespec64(&ts, uts))
		return -EFAULT;
	kernel_siginfo_t info;
	int ret = do_sigtimedwait(&these, &info, uts ? &ts : nullptr);
	if (ret > 0 && uinfo && copy_siginfo_to_user(uinfo, &info))
		ret = -EFAULT;
	return ret;
}

SYSCALL_DEFINE0(pause)
{
	while (!signal_pending(current)) {
		__set_current_state(TASK_INTERRUPTIBLE);
		schedule();
	}
	return -ERESTARTNOHAND;
}

long sigsuspend(sigset_t *set)
{
	current->saved_sigmask = current->blocked;
	set_current_blocked(set);
	while (!signal_pending(current)) {
		__set_current_state(TASK_INTERRUPTIBLE);
		schedule();
	}
	// The handler's frame records the saved mask; without one the return restores it.
	set_restore_sigmask();
	return -ERESTARTNOHAND;
}

SYSCALL_DEFINE2(rt_sigsuspend, sigset_t __user *, unewset, size_t, sigsetsize)
{
	if (sigsetsize != sizeof(sigset_t))
		return -EINVAL;
	sigset_t newset;
	if (copy_from_user(&newset, unewset, sizeof(newset)))
		return -EFAULT;
	return sigsuspend(&newset);
}

SYSCALL_DEFINE0(restart_syscall)
{
	struct restart_block *restart = &current->restart_block;
	return restart->fn(restart);
}
