// wait4 and waitid for 32-bit callers: the same waits, with the 32-bit resource-usage
// record and the 32-bit child siginfo, whose fields follow the header at offset 12.
#include <ombri/compat.h>
#include <ombri/errno.h>
#include <ombri/string.h>
#include <ombri/syscalls.h>
#include <ombri/task.h>
#include <ombri/uaccess.h>
#include <uapi/ombri/signal.h>

namespace {

// Both calls run the shared kernel wait into local records, then narrow them to the caller's
// layout, copying resource usage out only when a positive result says a child was reported.
struct compat_chld_siginfo {
	s32 si_signo;
	s32 si_errno;
	s32 si_code;
	s32 pid_;
	u32 uid_;
	s32 status_;
};
static_assert(__builtin_offsetof(struct compat_chld_siginfo, pid_) == 12, "32-bit siginfo");
static_assert(__builtin_offsetof(struct compat_chld_siginfo, status_) == 20, "32-bit siginfo");

} // namespace

COMPAT_SYSCALL_DEFINE4(wait4, pid_t, pid, int __user *, stat_addr, int, options, struct compat_rusage __user *, ru)
{
	struct rusage r;
	long ret = kernel_wait4(pid, stat_addr, options, ru ? &r : nullptr);
	// r stays uninitialised until a wait fills it, so a zero or negative result must not reach the
	// copy.
	if (ret > 0 && ru && put_compat_rusage(&r, ru))
		return -EFAULT;
	return ret;
}

COMPAT_SYSCALL_DEFINE5(waitid, int, which, pid_t, pid, struct compat_chld_siginfo __user *, infop, int, options,
		       struct compat_rusage __user *, uru)
{
	struct rusage ru;
	struct waitid_info info = {};
	long err = waitid_common(which, pid, &info, options, uru ? &ru : nullptr);
	int signo = 0;
	// waitid answers 0 on success, so a reported child shows only as SIGCHLD in si_signo.
	if (err > 0) {
		signo = SIGCHLD;
		err = 0;
		if (uru && put_compat_rusage(&ru, uru))
			return -EFAULT;
	}
	if (!infop)
		return err;
	// Reached even with no child or a failed wait; si_signo is then 0.
	struct compat_chld_siginfo si = {signo, 0, info.cause, info.pid, info.uid, info.status};
	if (copy_to_user(infop, &si, sizeof(si)))
		return -EFAULT;
	return err;
}
