// Resource limits: reading and changing a group's limits, for the caller or, with prlimit64,
// for another process the caller may act on. Raising a maximum needs CAP_SYS_RESOURCE; the
// descriptor limit never goes past nr_open, whoever asks.
#include <ombri/cred.h>
#include <ombri/errno.h>
#include <ombri/posix-timers.h>
#include <ombri/pid.h>
#include <ombri/security.h>
#include <ombri/signal_struct.h>
#include <ombri/sys.h>
#include <ombri/syscalls.h>
#include <ombri/uaccess.h>

#include <ombri/file.h>

namespace {

// 32-bit callers see limits of 32 bits: what does not fit reads as their infinity.
constexpr u32 COMPAT_RLIM_INFINITY = 0xffffffff;
struct compat_rlimit {
	u32 rlim_cur;
	u32 rlim_max;
};
static_assert(sizeof(struct compat_rlimit) == 8, "32-bit rlimit");
static_assert(sizeof(struct rlimit64) == 16, "rlimit64");

void rlim_to_rlim64(const struct rlimit *rlim, struct rlimit64 *rlim64)
{
	rlim64->rlim_cur = rlim->rlim_cur == RLIM_INFINITY ? RLIM64_INFINITY : rlim->rlim_cur;
	rlim64->rlim_max = rlim->rlim_max == RLIM_INFINITY ? RLIM64_INFINITY : rlim->rlim_max;
}

void rlim64_to_rlim(const struct rlimit64 *rlim64, struct rlimit *rlim)
{
	rlim->rlim_cur = rlim64->rlim_cur >= RLIM_INFINITY ? RLIM_INFINITY : (unsigned long)rlim64->rlim_cur;
	rlim->rlim_max = rlim64->rlim_max >= RLIM_INFINITY ? RLIM_INFINITY : (unsigned long)rlim64->rlim_max;
}

u32 rlim_to_compat(unsigned long v)
{
	return v > 0x7fffffff ? COMPAT_RLIM_INFINITY : (u32)v;
}

unsigned long compat_to_rlim(u32 v)
{
	return v == COMPAT_RLIM_INFINITY ? RLIM_INFINITY : v;
}

// Another process's limits: only for a caller whose ids all equal the target's, or who
// holds CAP_SYS_RESOURCE.
bool check_prlimit_permission(struct task_struct *task, unsigned int flags)
{
	const struct cred *cred = current_cred();
	if (current == task)
		return true;
	const struct cred *tcred = __task_cred(task);
	bool id_match = uid_eq(cred->uid, tcred->euid) && uid_eq(cred->uid, tcred->suid) &&
			uid_eq(cred->uid, tcred->uid) && gid_eq(cred->gid, tcred->egid) &&
			gid_eq(cred->gid, tcred->sgid) && gid_eq(cred->gid, tcred->gid);
	if (!id_match && !ns_capable(tcred->user_ns, CAP_SYS_RESOURCE))
		return false;
	return security_task_prlimit(cred, tcred, flags) == 0;
}

} // namespace

int do_prlimit(struct task_struct *tsk, unsigned int resource, struct rlimit *new_rlim, struct rlimit *old_rlim)
{
	if (resource >= RLIM_NLIMITS)
		return -EINVAL;
	if (new_rlim) {
		if (new_rlim->rlim_cur > new_rlim->rlim_max)
			return -EINVAL;
		if (resource == RLIMIT_NOFILE && new_rlim->rlim_max > (unsigned long)sysctl_nr_open)
			return -EPERM;
	}
	if (!tsk->signal)
		return -ESRCH;

	struct rlimit *rlim = tsk->signal->rlim + resource;
	int retval = 0;
	if (new_rlim) {
		if (new_rlim->rlim_max > rlim->rlim_max && !capable(CAP_SYS_RESOURCE))
			retval = -EPERM;
		if (!retval)
			retval = security_task_setrlimit(tsk, resource, new_rlim);
	}
	if (!retval) {
		if (old_rlim)
			*old_rlim = *rlim;
		if (new_rlim)
			*rlim = *new_rlim;
	}
	// A new CPU limit moves the process's CPU-time check to it; an unlimited one leaves the
	// old check in place, where it finds nothing to do.
	if (!retval && new_rlim && resource == RLIMIT_CPU && new_rlim->rlim_cur != RLIM_INFINITY)
		update_rlimit_cpu(tsk, new_rlim->rlim_cur);
	return retval;
}

SYSCALL_DEFINE4(prlimit64, pid_t, pid, unsigned int, resource, const struct rlimit64 __user *, new_rlim,
		struct rlimit64 __user *, old_rlim)
{
	struct rlimit64 old64, new64;
	struct rlimit old, new_;
	if (new_rlim) {
		if (copy_from_user(&new64, new_rlim, sizeof(new64)))
			return -EFAULT;
		rlim64_to_rlim(&new64, &new_);
	}

	rcu_read_lock();
	struct task_struct *tsk = pid ? find_task_by_vpid(pid) : current;
	if (!tsk) {
		rcu_read_unlock();
		return -ESRCH;
	}
	unsigned int checkflags = (new_rlim ? LSM_PRLIMIT_WRITE : 0) | (old_rlim ? LSM_PRLIMIT_READ : 0);
	if (!check_prlimit_permission(tsk, checkflags)) {
		rcu_read_unlock();
		return -EPERM;
	}
	rcu_read_unlock();

	int ret = do_prlimit(tsk, resource, new_rlim ? &new_ : nullptr, old_rlim ? &old : nullptr);
	if (!ret && old_rlim) {
		rlim_to_rlim64(&old, &old64);
		if (copy_to_user(old_rlim, &old64, sizeof(old64)))
			ret = -EFAULT;
	}
	return ret;
}

SYSCALL_DEFINE2(getrlimit, unsigned int, resource, struct rlimit __user *, rlim)
{
	struct rlimit value;
	int ret = do_prlimit(current, resource, nullptr, &value);
	if (!ret && copy_to_user(rlim, &value, sizeof(value)))
		ret = -EFAULT;
	return ret;
}

SYSCALL_DEFINE2(setrlimit, unsigned int, resource, struct rlimit __user *, rlim)
{
	struct rlimit new_rlim;
	if (copy_from_user(&new_rlim, rlim, sizeof(new_rlim)))
		return -EFAULT;
	return do_prlimit(current, resource, &new_rlim, nullptr);
}

COMPAT_SYSCALL_DEFINE2(setrlimit, unsigned int, resource, struct compat_rlimit __user *, rlim)
{
	struct compat_rlimit r32;
	if (copy_from_user(&r32, rlim, sizeof(r32)))
		return -EFAULT;
	struct rlimit r = {compat_to_rlim(r32.rlim_cur), compat_to_rlim(r32.rlim_max)};
	return do_prlimit(current, resource, &r, nullptr);
}

COMPAT_SYSCALL_DEFINE2(getrlimit, unsigned int, resource, struct compat_rlimit __user *, rlim)
{
	struct rlimit r;
	int ret = do_prlimit(current, resource, nullptr, &r);
	if (!ret) {
		struct compat_rlimit r32 = {rlim_to_compat(r.rlim_cur), rlim_to_compat(r.rlim_max)};
		if (copy_to_user(rlim, &r32, sizeof(r32)))
			return -EFAULT;
	}
	return ret;
}

// The first 32-bit getrlimit reported limits as signed values: it is the same conversion.
COMPAT_SYSCALL_DEFINE2(old_getrlimit, unsigned int, resource, struct compat_rlimit __user *, rlim)
{
	return compat_sys_getrlimit(resource, rlim);
}
