// The system calls that create and end processes and wait for them, as the 64-bit and the
// 32-bit tables reach them: each reads its arguments from the caller's frame.
#include <asm/syscall.h>
#include <asm/thread_info.h>
#include <ombri/errno.h>
#include <ombri/nsproxy.h>
#include <ombri/pid.h>
#include <ombri/string.h>
#include <ombri/task.h>
#include <ombri/uaccess.h>
#include <uapi/ombri/signal.h>
#include <uapi/ombri/resource.h>

namespace {

// siginfo as waitid stores it: the child's fields follow the header at the union's start,
// which 64-bit callers align to 8 bytes.
template <unsigned UnionOffset> struct chld_siginfo {
	int si_signo;
	int si_errno;
	int si_code;
	// The three header ints take 12 bytes, so an offset of 16 leaves 4 bytes of padding and an
	// offset of 12 leaves none, putting status_ at 12 + 8 = 20.
	char pad[UnionOffset - 12];
	int pid_;
	u32 uid_;
	int status_;
};
static_assert(__builtin_offsetof(chld_siginfo<16>, pid_) == 16, "64-bit siginfo");
static_assert(__builtin_offsetof(chld_siginfo<12>, status_) == 20, "32-bit siginfo");

long sys_clone(unsigned long clone_flags, unsigned long newsp, int *parent_tidptr, unsigned long tls, int *child_tidptr)
{
	struct kernel_clone_args args = {};
	// The low byte of the flags word carries the child's exit signal and the upper 32 bits are
	// dropped: 0x01200011 splits into flags 0x01200000 and signal 0x11.
	args.flags = (u32)clone_flags & ~CSIGNAL;
	// The legacy call has a single pointer for both the pidfd and the parent's tid, so both fields
	// receive it and the flags decide its use.
	args.pidfd = parent_tidptr;
	args.child_tid = child_tidptr;
	args.parent_tid = parent_tidptr;
	args.exit_signal = (int)((u32)clone_flags & CSIGNAL);
	args.stack = newsp;
	args.tls = tls;
	if (!legacy_clone_args_valid(&args))
		return -EINVAL;
	return _do_fork(&args);
}

long sys_clone3(struct clone_args *uargs, size_t size)
{
	// kargs has no initial value; it may be checked or used only after clone3_copy_args has
	// returned 0.
	struct kernel_clone_args kargs;
	int err = clone3_copy_args(&kargs, uargs, size);
	if (err)
		return err;
	if (!clone3_check_args(&kargs))
		return -EINVAL;
	return _do_fork(&kargs);
}

long sys_fork_like(u64 flags)
{
	// Stack, tls and tid pointers stay zero, since fork and vfork take no arguments.
	struct kernel_clone_args args = {};
	args.flags = flags;
	args.exit_signal = SIGCHLD;
	return _do_fork(&args);
}

long sys_set_tid_address(int *tidptr)
{
	// The pointer is stored as given, without a check or an access here, so a bad address does not
	// fail this call.
	current->clear_child_tid = tidptr;
	return task_pid_vnr(current);
}

long sys_wait4(pid_t upid, int *stat_addr, int options, struct rusage *ru)
{
	struct rusage r;
	long err = kernel_wait4(upid, stat_addr, options, ru ? &r : nullptr);
	// r is uninitialised unless a child was reported, so it is copied only for a positive result.
	// A failed copy replaces the child's pid with -EFAULT.
	if (err > 0 && ru && copy_to_user(ru, &r, sizeof(r)))
		return -EFAULT;
	return err;
}

template <unsigned UnionOffset> long sys_waitid(int which, pid_t upid, void *infop, int options, struct rusage *ru)
{
	struct rusage r;
	struct waitid_info info = {};
	long err = waitid_common(which, upid, &info, options, ru ? &r : nullptr);
	int signo = 0;
	// A positive result means a child was found. Unlike wait4, waitid then returns 0 and passes
	// the pid in the siginfo record.
	if (err > 0) {
		signo = SIGCHLD;
		err = 0;
		if (ru && copy_to_user(ru, &r, sizeof(r)))
			return -EFAULT;
	}
	if (!infop)
		return err;
	// The record is written even when no child was found or the wait failed; si_signo is then 0,
	// which tells the caller that no child is described.
	chld_siginfo<UnionOffset> si;
	// Clearing the whole record zeroes si_errno and the padding, so no stale kernel stack bytes
	// reach user space.
	memset(&si, 0, sizeof(si));
	si.si_signo = signo;
	si.si_code = info.cause;
	si.pid_ = info.pid;
	si.uid_ = info.uid;
	si.status_ = info.status;
	if (copy_to_user(infop, &si, sizeof(si)))
		return -EFAULT;
	return err;
}

template <typename T> T *uptr(u64 reg) { return (T *)(unsigned long)reg; }
// A 32-bit task's pointers and numbers are the low halves of its registers.
template <typename T> T *uptr32(u64 reg) { return (T *)(unsigned long)(u32)reg; }

} // namespace

long __arm64_sys_clone(const struct pt_regs *regs)
{
	// The tls value comes in x3, ahead of the child's tid pointer in x4.
	return sys_clone(regs->regs[0], regs->regs[1], uptr<int>(regs->regs[2]), regs->regs[3], uptr<int>(regs->regs[4]));
}

long __arm64_sys_clone3(const struct pt_regs *regs)
{
	return sys_clone3(uptr<struct clone_args>(regs->regs[0]), regs->regs[1]);
}

long __arm64_sys_set_tid_address(const struct pt_regs *regs) { return sys_set_tid_address(uptr<int>(regs->regs[0])); }
long __arm64_sys_unshare(const struct pt_regs *regs) { return ksys_unshare(regs->regs[0]); }
long __arm64_sys_setns(const struct pt_regs *regs) { return ksys_setns((int)regs->regs[0], (int)regs->regs[1]); }
// The exit code sits in bits 8 to 15 of the wait status, and only its low byte survives: 3 becomes
// 0x300, 257 becomes 0x100.
long __arm64_sys_exit(const struct pt_regs *regs) { do_exit((regs->regs[0] & 0xff) << 8); }
long __arm64_sys_exit_group(const struct pt_regs *regs) { do_group_exit((int)((regs->regs[0] & 0xff) << 8)); }

long __arm64_sys_wait4(const struct pt_regs *regs)
{
	return sys_wait4((pid_t)regs->regs[0], uptr<int>(regs->regs[1]), (int)regs->regs[2], uptr<struct rusage>(regs->regs[3]));
}

long __arm64_sys_waitid(const struct pt_regs *regs)
{
	return sys_waitid<16>((int)regs->regs[0], (pid_t)regs->regs[1], uptr<void>(regs->regs[2]), (int)regs->regs[3],
			      uptr<struct rusage>(regs->regs[4]));
}

long __arm64_compat_sys_fork(const struct pt_regs *) { return sys_fork_like(0); }
// The child borrows the parent's address space, and the parent sleeps until the child execs or
// exits.
long __arm64_compat_sys_vfork(const struct pt_regs *) { return sys_fork_like(CLONE_VFORK | CLONE_VM); }

long __arm64_compat_sys_clone(const struct pt_regs *regs)
{
	// Each value is cut to its low 32 bits before widening, so leftover upper register bits cannot
	// leak into an address.
	return sys_clone((u32)regs->regs[0], (u32)regs->regs[1], uptr32<int>(regs->regs[2]), (u32)regs->regs[3],
			 uptr32<int>(regs->regs[4]));
}

long __arm64_compat_sys_clone3(const struct pt_regs *regs)
{
	// The fields of clone_args are 64 bits wide for both kinds of task, so only the pointer and
	// the size need narrowing.
	return sys_clone3(uptr32<struct clone_args>(regs->regs[0]), (u32)regs->regs[1]);
}

long __arm64_compat_sys_set_tid_address(const struct pt_regs *regs)
{
	return sys_set_tid_address(uptr32<int>(regs->regs[0]));
}

long __arm64_compat_sys_unshare(const struct pt_regs *regs) { return ksys_unshare((u32)regs->regs[0]); }
// The int casts keep the sign of the low half: 0xffffffff arrives as -1.
long __arm64_compat_sys_setns(const struct pt_regs *regs) { return ksys_setns((int)regs->regs[0], (int)regs->regs[1]); }
long __arm64_compat_sys_exit(const struct pt_regs *regs) { do_exit((regs->regs[0] & 0xff) << 8); }
long __arm64_compat_sys_exit_group(const struct pt_regs *regs) { do_group_exit((int)((regs->regs[0] & 0xff) << 8)); }
