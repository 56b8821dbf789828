// The signal calls of 32-bit tasks: the same operations over the 32-bit records (two-word
// sets, siginfo with 32-bit pointers, the old one-word calls), converted field by field.
#include <ombri/compat.h>
#include <ombri/errno.h>
#include <ombri/sched.h>
#include <ombri/sched/signal.h>
#include <ombri/signal.h>
#include <ombri/signal_calls.h>
#include <ombri/signal_compat.h>
#include <ombri/signal_struct.h>
#include <ombri/syscalls.h>
#include <ombri/uaccess.h>
#include <asm/ptrace.h>

namespace {
// The calls here copy a 32-bit record from user space into a local, widen it to the native type,
// run the shared signal code on it and narrow any result on the way out. Sets pass through
// get_compat_sigset and put_compat_sigset. Siginfo records pass through copy_siginfo_from_user32
// and copy_siginfo_to_user32, where siginfo_layout picks the union member to convert. Pointers are
// cut to their low 32 bits going out and widened by compat_ptr coming in. Results reach user space
// only after the operation itself has succeeded.
u32 ptr_to_compat(const void __user *p) { return (u32)(unsigned long)p; }
} // namespace

// Converts only once the whole record has been copied in, so a fault returns -EFAULT and leaves
// *set untouched.
int get_compat_sigset(sigset_t *set, const compat_sigset_t __user *compat)
{
	compat_sigset_t v;
	if (copy_from_user(&v, compat, sizeof(compat_sigset_t)))
		return -EFAULT;
	sigset_from_compat(set, &v);
	return 0;
}

// The size may be smaller than the record, in which case only its leading bytes are written. It
// must not exceed sizeof(compat_sigset_t), because the copy reads from the local v.
int put_compat_sigset(compat_sigset_t __user *compat, const sigset_t *set, unsigned int size)
{
	compat_sigset_t v;
	sigset_to_compat(&v, set);
	return copy_to_user(compat, &v, size) ? -EFAULT : 0;
}

// Puts the caller's mask in force and keeps the old one in saved_sigmask. A null umask means no
// change and returns before the size is even checked.
int set_compat_user_sigmask(const void __user *umask, size_t sigsetsize)
{
	if (!umask)
		return 0;
	if (sigsetsize != sizeof(compat_sigset_t))
		return -EINVAL;
	sigset_t kmask;
	if (get_compat_sigset(&kmask, static_cast<const compat_sigset_t __user *>(umask)))
		return -EFAULT;
	set_restore_sigmask();
	// The old mask has to be saved before set_current_blocked replaces it. In the other order
	// saved_sigmask would receive the new mask and the old one would be lost.
	current->saved_sigmask = current->blocked;
	set_current_blocked(&kmask);
	return 0;
}

// ---- siginfo. ----

void copy_siginfo_to_external32(compat_siginfo_t *to, const kernel_siginfo_t *from)
{
	compat_siginfo_t &n = *to;
	// Cleared before anything is filled in, since each case below sets only the members of its own
	// layout.
	n = {};
	n.si_signo = from->si_signo;
	n.si_errno = from->si_errno;
	n.si_code = from->si_code;
	auto &f = n._sifields;
	// The members share one union, so signal number and code together decide which of them is
	// valid. A layout without a case leaves just the three header words set.
	switch (siginfo_layout(from->si_signo, from->si_code)) {
	case SIL_KILL:
		f._kill._pid = from->si_pid;
		f._kill._uid = from->si_uid;
		break;
	case SIL_TIMER:
		f._timer._tid = from->si_tid;
		f._timer._overrun = from->si_overrun;
		// Only the int of the sigval is carried over, as a 64-bit pointer has no room in the
		// 32-bit record.
		f._timer._sigval.sival_int = from->si_int;
		break;
	case SIL_POLL:
		f._sigpoll._band = (s32)from->si_band;
		f._sigpoll._fd = from->si_fd;
		break;
	case SIL_FAULT:
		f._sigfault._addr = ptr_to_compat(from->si_addr);
		break;
	case SIL_FAULT_MCEERR:
		f._sigfault._addr = ptr_to_compat(from->si_addr);
		f._sigfault._addr_lsb = from->si_addr_lsb;
		break;
	case SIL_FAULT_BNDERR:
		f._sigfault._addr = ptr_to_compat(from->si_addr);
		f._sigfault._addr_bnd._lower = ptr_to_compat(from->si_lower);
		f._sigfault._addr_bnd._upper = ptr_to_compat(from->si_upper);
		break;
	case SIL_FAULT_PKUERR:
		f._sigfault._addr = ptr_to_compat(from->si_addr);
		f._sigfault._addr_pkey._pkey = from->si_pkey;
		break;
	case SIL_CHLD:
		f._sigchld._pid = from->si_pid;
		f._sigchld._uid = from->si_uid;
		f._sigchld._status = from->si_status;
		// Both times are cut to 32 bits to fit the record, so larger counts lose their upper part.
		f._sigchld._utime = (s32)from->si_utime;
		f._sigchld._stime = (s32)from->si_stime;
		break;
	case SIL_RT:
		f._rt._pid = from->si_pid;
		f._rt._uid = from->si_uid;
		f._rt._sigval.sival_int = from->si_int;
		break;
	case SIL_SYS:
		f._sigsys._call_addr = ptr_to_compat(from->si_call_addr);
		f._sigsys._syscall = from->si_syscall;
		f._sigsys._arch = from->si_arch;
		break;
	}
}

// The record is built in a local first, so user memory is touched by one copy and a fault is
// reported in one place.
int copy_siginfo_to_user32(struct compat_siginfo __user *to, const kernel_siginfo_t *from)
{
	compat_siginfo_t n;
	copy_siginfo_to_external32(&n, from);
	return copy_to_user(to, &n, sizeof(n)) ? -EFAULT : 0;
}

// The record is copied whole before any of it is examined. The layout and the fields therefore
// come from the same snapshot, even if another thread rewrites the user memory meanwhile. On a
// fault *to is left as it was.
int copy_siginfo_from_user32(kernel_siginfo_t *to, const struct compat_siginfo __user *ufrom)
{
	compat_siginfo_t from;
	if (copy_from_user(&from, ufrom, sizeof(from)))
		return -EFAULT;
	clear_siginfo(to);
	to->si_signo = from.si_signo;
	to->si_errno = from.si_errno;
	to->si_code = from.si_code;
	const auto &f = from._sifields;
	// Here the number and code are the user's own, and they alone decide how the union is read.
	// The cases mirror those of copy_siginfo_to_external32, so a new layout needs a case in both.
	switch (siginfo_layout(from.si_signo, from.si_code)) {
	case SIL_KILL:
		to->si_pid = f._kill._pid;
		to->si_uid = f._kill._uid;
		break;
	case SIL_TIMER:
		to->si_tid = f._timer._tid;
		to->si_overrun = f._timer._overrun;
		to->si_int = f._timer._sigval.sival_int;
		break;
	case SIL_POLL:
		to->si_band = f._sigpoll._band;
		to->si_fd = f._sigpoll._fd;
		break;
	case SIL_FAULT:
		to->si_addr = compat_ptr(f._sigfault._addr);
		break;
	case SIL_FAULT_MCEERR:
		to->si_addr = compat_ptr(f._sigfault._addr);
		to->si_addr_lsb = f._sigfault._addr_lsb;
		break;
	case SIL_FAULT_BNDERR:
		to->si_addr = compat_ptr(f._sigfault._addr);
		to->si_lower = compat_ptr(f._sigfault._addr_bnd._lower);
		to->si_upper = compat_ptr(f._sigfault._addr_bnd._upper);
		break;
	case SIL_FAULT_PKUERR:
		to->si_addr = compat_ptr(f._sigfault._addr);
		to->si_pkey = f._sigfault._addr_pkey._pkey;
		break;
	case SIL_CHLD:
		to->si_pid = f._sigchld._pid;
		to->si_uid = f._sigchld._uid;
		to->si_status = f._sigchld._status;
		to->si_utime = f._sigchld._utime;
		to->si_stime = f._sigchld._stime;
		break;
	case SIL_RT:
		to->si_pid = f._rt._pid;
		to->si_uid = f._rt._uid;
		to->si_int = f._rt._sigval.sival_int;
		break;
	case SIL_SYS:
		to->si_call_addr = compat_ptr(f._sigsys._call_addr);
		to->si_syscall = f._sigsys._syscall;
		to->si_arch = f._sigsys._arch;
		break;
	}
	return 0;
}

// ---- The alternate stack. ----

namespace {
// Either pointer may be null: without uss_ptr the current settings are only queried, and without
// uoss_ptr the old ones are dropped.
int do_compat_sigaltstack(const compat_stack_t __user *uss_ptr, compat_stack_t __user *uoss_ptr)
{
	stack_t uss, uoss;
	if (uss_ptr) {
		compat_stack_t uss32;
		if (copy_from_user(&uss32, uss_ptr, sizeof(compat_stack_t)))
			return -EFAULT;
		uss.ss_sp = compat_ptr(uss32.ss_sp);
		uss.ss_flags = uss32.ss_flags;
		uss.ss_size = uss32.ss_size;
	}
	// The old settings go into a kernel local because they must be narrowed before user space sees
	// them. The minimum size passed is the 32-bit one, not the native one.
	int ret = do_sigaltstack(uss_ptr ? &uss : nullptr, &uoss, current_user_stack_pointer(), COMPAT_MINSIGSTKSZ);
	// By this point a new stack is already in place, so a failed copy changes only the result.
	if (ret >= 0 && uoss_ptr) {
		compat_stack_t old = {ptr_to_compat(uoss.ss_sp), uoss.ss_flags, (u32)uoss.ss_size};
		if (copy_to_user(uoss_ptr, &old, sizeof(compat_stack_t)))
			ret = -EFAULT;
	}
	return ret;
}
} // namespace

COMPAT_SYSCALL_DEFINE2(sigaltstack, const compat_stack_t __user *, uss_ptr, compat_stack_t __user *, uoss_ptr)
{
	return do_compat_sigaltstack(uss_ptr, uoss_ptr);
}

// Only -EFAULT is passed on. Any other error from do_sigaltstack is dropped and the caller sees
// success.
int compat_restore_altstack(const void __user *uss)
{
	int err = do_compat_sigaltstack(static_cast<const compat_stack_t __user *>(uss), nullptr);
	return err == -EFAULT ? err : 0;
}

// Writes the current task's settings in the layout that compat_restore_altstack reads back.
int compat_save_altstack(void __user *uss, unsigned long sp)
{
	(void)sp;
	struct task_struct *t = current;
	compat_stack_t st = {(u32)t->sas_ss_sp, (int)t->sas_ss_flags, (u32)t->sas_ss_size};
	return copy_to_user(uss, &st, sizeof(st)) ? -EFAULT : 0;
}

// ---- Dispositions and masks. ----

namespace {
// The two 32-bit records keep the same three words in different places.
void action_from_compat(struct k_sigaction *ka, u32 handler, u32 restorer, u32 flags)
{
	// SIG_DFL and SIG_IGN are the small values 0 and 1, so they come through the widening
	// unchanged, just as real handler addresses do. The mask is left to the caller, because its
	// width differs between the two records.
	ka->sa.sa_handler = (__sighandler_t)compat_ptr(handler);
	ka->sa.sa_restorer = (__sigrestore_t)compat_ptr(restorer);
	ka->sa.sa_flags = flags;
}

void action_to_compat(const struct k_sigaction *ka, u32 *handler, u32 *restorer, u32 *flags)
{
	*handler = ptr_to_compat((const void __user *)ka->sa.sa_handler);
	*restorer = ptr_to_compat((const void __user *)ka->sa.sa_restorer);
	*flags = (u32)ka->sa.sa_flags;
}
} // namespace

COMPAT_SYSCALL_DEFINE4(rt_sigaction, int, sig, const struct compat_sigaction __user *, act,
		       struct compat_sigaction __user *, oact, compat_size_t, sigsetsize)
{
	// Checked before either pointer is used, so a caller with another set size gets -EINVAL and
	// nothing changes.
	if (sigsetsize != sizeof(compat_sigset_t))
		return -EINVAL;
	struct k_sigaction new_ka, old_ka;
	if (act) {
		struct compat_sigaction a;
		if (copy_from_user(&a, act, sizeof(a)))
			return -EFAULT;
		action_from_compat(&new_ka, a.sa_handler, a.sa_restorer, a.sa_flags);
		sigset_from_compat(&new_ka.sa.sa_mask, &a.sa_mask);
	}
	// A null act only queries and a null oact skips the old action. new_ka and old_ka are
	// uninitialised in those cases, so they must not be read.
	int ret = do_sigaction(sig, act ? &new_ka : nullptr, oact ? &old_ka : nullptr);
	if (!ret && oact) {
		struct compat_sigaction o = {};
		action_to_compat(&old_ka, &o.sa_handler, &o.sa_restorer, &o.sa_flags);
		sigset_to_compat(&o.sa_mask, &old_ka.sa.sa_mask);
		if (copy_to_user(oact, &o, sizeof(o)))
			return -EFAULT;
	}
	return ret;
}

COMPAT_SYSCALL_DEFINE3(sigaction, int, sig, const struct compat_old_sigaction __user *, act,
		       struct compat_old_sigaction __user *, oact)
{
	struct k_sigaction new_ka, old_ka;
	if (act) {
		struct compat_old_sigaction a;
		if (copy_from_user(&a, act, sizeof(a)))
			return -EFAULT;
		action_from_compat(&new_ka, a.sa_handler, a.sa_restorer, a.sa_flags);
		// The old record has a single mask word, so signals 33 and up start out clear in the new
		// action's mask.
		siginitset(&new_ka.sa.sa_mask, a.sa_mask);
	}
	int ret = do_sigaction(sig, act ? &new_ka : nullptr, oact ? &old_ka : nullptr);
	if (!ret && oact) {
		struct compat_old_sigaction o = {};
		action_to_compat(&old_ka, &o.sa_handler, &o.sa_restorer, &o.sa_flags);
		o.sa_mask = (u32)old_ka.sa.sa_mask.sig[0];
		if (copy_to_user(oact, &o, sizeof(o)))
			return -EFAULT;
	}
	return ret;
}

COMPAT_SYSCALL_DEFINE4(rt_sigprocmask, int, how, compat_sigset_t __user *, nset, compat_sigset_t __user *, oset,
		       compat_size_t, sigsetsize)
{
	if (sigsetsize != sizeof(sigset_t))
		return -EINVAL;
	// Read before the change, so that oset receives the mask as it was on entry even when nset and
	// oset are the same address.
	sigset_t old_set = current->blocked;
	if (nset) {
		sigset_t new_set;
		if (get_compat_sigset(&new_set, nset))
			return -EFAULT;
		// SIGKILL and SIGSTOP can't be blocked; they are dropped silently rather than refused.
		sigdelsetmask(&new_set, sigmask(SIGKILL) | sigmask(SIGSTOP));
		int error = sigprocmask(how, &new_set, nullptr);
		if (error)
			return error;
	}
	return oset ? put_compat_sigset(oset, &old_set, sizeof(*oset)) : 0;
}

// The old call's set covers signals 1 to 32; the others keep their state.
COMPAT_SYSCALL_DEFINE3(sigprocmask, int, how, compat_old_sigset_t __user *, nset, compat_old_sigset_t __user *, oset)
{
	compat_old_sigset_t old_set = (u32)current->blocked.sig[0];
	if (nset) {
		compat_old_sigset_t new_set;
		if (get_user(new_set, nset))
			return -EFAULT;
		// new_set is 32 bits wide, so the upper half of mask is zero and the block and unblock
		// cases can't touch signals 33 to 64.
		unsigned long mask = new_set & ~(sigmask(SIGKILL) | sigmask(SIGSTOP));
		sigset_t new_blocked = current->blocked;
		switch (how) {
		case SIG_BLOCK:
			sigaddsetmask(&new_blocked, mask);
			break;
		case SIG_UNBLOCK:
			sigdelsetmask(&new_blocked, mask);
			break;
		case SIG_SETMASK:
			// Replaces the low half only. With a blocked word of 0x100000002 and a new set of 0x4,
			// the result is 0x100000004: signal 33 stays blocked, signal 2 is released and signal
			// 3 is blocked.
			new_blocked.sig[0] = (new_blocked.sig[0] & ~0xffffffffUL) | mask;
			break;
		default:
			return -EINVAL;
		}
		set_current_blocked(&new_blocked);
	}
	if (oset && put_user(old_set, oset))
		return -EFAULT;
	return 0;
}

COMPAT_SYSCALL_DEFINE2(rt_sigpending, compat_sigset_t __user *, uset, compat_size_t, sigsetsize)
{
	// A shorter size is accepted here, unlike in the other rt calls, and put_compat_sigset then
	// writes just that many bytes.
	if (sigsetsize > sizeof(compat_sigset_t))
		return -EINVAL;
	sigset_t set;
	do_sigpending(&set);
	return put_compat_sigset(uset, &set, (unsigned int)sigsetsize);
}

COMPAT_SYSCALL_DEFINE1(sigpending, compat_old_sigset_t __user *, set32)
{
	sigset_t set;
	do_sigpending(&set);
	return put_user((compat_old_sigset_t)set.sig[0], set32) ? -EFAULT : 0;
}

COMPAT_SYSCALL_DEFINE2(rt_sigsuspend, compat_sigset_t __user *, unewset, compat_size_t, sigsetsize)
{
	if (sigsetsize != sizeof(sigset_t))
		return -EINVAL;
	sigset_t newset;
	if (get_compat_sigset(&newset, unewset))
		return -EFAULT;
	return sigsuspend(&newset);
}

// The old call: the first two arguments are what the C library passed before, and unused.
COMPAT_SYSCALL_DEFINE3(sigsuspend, int, unused1, int, unused2, compat_old_sigset_t, mask)
{
	(void)unused1;
	(void)unused2;
	sigset_t blocked;
	// The argument is the mask itself, not a pointer. Signals 33 and up are unblocked during the
	// wait, since siginitset clears what the word doesn't cover.
	siginitset(&blocked, mask);
	return sigsuspend(&blocked);
}

// ---- Sending and waiting. ----

COMPAT_SYSCALL_DEFINE4(pidfd_send_signal, int, pidfd, int, sig, struct compat_siginfo __user *, info,
		       unsigned int, flags)
{
	kernel_siginfo_t kinfo;
	// The record is optional: a null info is handed on as null, and kinfo is then never read.
	if (info) {
		int ret = copy_siginfo_from_user32(&kinfo, info);
		if (unlikely(ret))
			return ret;
	}
	return do_pidfd_send_signal(pidfd, sig, info ? &kinfo : nullptr, flags);
}

COMPAT_SYSCALL_DEFINE3(rt_sigqueueinfo, compat_pid_t, pid, int, sig, struct compat_siginfo __user *, uinfo)
{
	kernel_siginfo_t info;
	int ret = copy_siginfo_from_user32(&info, uinfo);
	if (unlikely(ret))
		return ret;
	// The sig argument overrides the number in the user's record, so the queued siginfo agrees
	// with the signal being sent.
	info.si_signo = sig;
	return do_rt_sigqueueinfo(pid, sig, &info);
}

COMPAT_SYSCALL_DEFINE4(rt_tgsigqueueinfo, compat_pid_t, tgid, compat_pid_t, pid, int, sig,
		       struct compat_siginfo __user *, uinfo)
{
	kernel_siginfo_t info;
	int ret = copy_siginfo_from_user32(&info, uinfo);
	if (unlikely(ret))
		return ret;
	info.si_signo = sig;
	return do_rt_tgsigqueueinfo(tgid, pid, sig, &info);
}

namespace {
// The reader of the timeout is a template parameter, so the time32 and time64 calls share this
// body and differ only in the timespec record they accept.
template <typename Timespec, int (*get_ts)(struct timespec64 *, const Timespec *)>
long compat_sigtimedwait(compat_sigset_t __user *uthese, struct compat_siginfo __user *uinfo, Timespec __user *uts,
			 compat_size_t sigsetsize)
{
	if (sigsetsize != sizeof(sigset_t))
		return -EINVAL;
	sigset_t s;
	if (get_compat_sigset(&s, uthese))
		return -EFAULT;
	struct timespec64 t;
	if (uts && get_ts(&t, uts))
		return -EFAULT;
	kernel_siginfo_t info;
	int ret = do_sigtimedwait(&s, &info, uts ? &t : nullptr);
	// A positive result is the number of the signal taken, and only then does info hold something
	// to copy. Without uts a null timeout is passed on.
	if (ret > 0 && uinfo && copy_siginfo_to_user32(uinfo, &info))
		ret = -EFAULT;
	return ret;
}
} // namespace

COMPAT_SYSCALL_DEFINE4(rt_sigtimedwait_time32, compat_sigset_t __user *, uthese, struct compat_siginfo __user *, uinfo,
		       struct old_timespec32 __user *, uts, compat_size_t, sigsetsize)
{
	return compat_sigtimedwait<struct old_timespec32, get_old_timespec32>(uthese, uinfo, uts, sigsetsize);
}

COMPAT_SYSCALL_DEFINE4(rt_sigtimedwait_time64, compat_sigset_t __user *, uthese, struct compat_siginfo __user *, uinfo,
		       struct __kernel_timespec __user *, uts, compat_size_t, sigsetsize)
{
	return compat_sigtimedwait<struct __kernel_timespec, get_timespec64>(uthese, uinfo, uts, sigsetsize);
}
