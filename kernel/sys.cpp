// The identity and process-control system calls: the set/get id family, resource limits,
// the CPU a task runs on, and prctl. Identity changes go through prepare_creds and
// commit_creds and are committed whole or not at all.
#include <ombri/cred.h>
#include <ombri/errno.h>
#include <ombri/pid.h>
#include <ombri/sched_coredump.h>
#include <ombri/sched_user.h>
#include <ombri/security.h>
#include <ombri/signal_struct.h>
#include <ombri/smp.h>
#include <ombri/string.h>
#include <ombri/sys.h>
#include <ombri/syscalls.h>
#include <ombri/uaccess.h>
#include <uapi/ombri/prctl.h>

// Reads and changes the user and group ids of the calling task, and reports its pid, its thread id
// and the CPU it is on. A setter maps the numbers it is given to kernel ids through the caller's
// user namespace, edits a private copy of the credentials while checking permission against the
// old ones, and then hands that copy to commit or abort. A changed real uid also moves the copy to
// another user_struct through set_user, which has to happen before flag_nproc_exceeded reads that
// user's process count. The setuid, setreuid and setresuid calls end in commit_setuid, so the
// security hook judges the finished ids; the gid setters commit directly.
int overflowuid = DEFAULT_OVERFLOWUID;
int overflowgid = DEFAULT_OVERFLOWGID;

namespace {

// The task's accounting record follows its real uid.
int set_user(struct cred *new_)
{
	// The new record is obtained before the old one is released, so on failure new_ still holds a
	// valid user and the caller can simply abort it. On success the reference from alloc_uid
	// belongs to new_.
	struct user_struct *new_user = alloc_uid(new_->uid);
	if (!new_user)
		return -EAGAIN;
	free_uid(new_->user);
	new_->user = new_user;
	return 0;
}

// A user already at its process limit may still change to it; the next exec refuses while
// the limit stays exceeded.
void flag_nproc_exceeded(struct cred *new_)
{
	// The count belongs to the user set_user has just put into new_, not to the user being left.
	// Being exactly at the limit counts: 100 processes against a limit of 100 sets the flag. The
	// else branch clears a flag left by an earlier change.
	if (atomic_read(&new_->user->processes) >= (long)rlimit(RLIMIT_NPROC) && new_->user != INIT_USER)
		current->flags |= PF_NPROC_EXCEEDED;
	else
		current->flags &= ~PF_NPROC_EXCEEDED;
}

// Commits new_ after the security hook for a uid change agreed, or drops it.
long commit_setuid(struct cred *new_, const struct cred *old, int flags)
{
	// Ownership of new_ ends here on both paths, so callers return the result directly and must
	// not touch or abort new_ afterwards.
	long retval = security_task_fix_setuid(new_, old, flags);
	if (retval < 0) {
		abort_creds(new_);
		return retval;
	}
	return commit_creds(new_);
}

} // namespace

SYSCALL_DEFINE2(setregid, gid_t, rgid, gid_t, egid)
{
	struct user_namespace *ns = current_user_ns();
	kgid_t krgid = make_kgid(ns, rgid), kegid = make_kgid(ns, egid);
	// The value -1 means "leave this id alone". It maps to no valid id, so it has to be exempted
	// from the validity test.
	if ((rgid != (gid_t)-1) && !gid_valid(krgid))
		return -EINVAL;
	if ((egid != (gid_t)-1) && !gid_valid(kegid))
		return -EINVAL;

	struct cred *new_ = prepare_creds();
	if (!new_)
		return -ENOMEM;
	const struct cred *old = current_cred();
	long retval = -EPERM;
	if (rgid != (gid_t)-1) {
		// The real gid may become the old real or effective gid, but the saved gid does not
		// qualify here, unlike for the effective gid below. The capability is asked for only when
		// no id matches.
		if (gid_eq(old->gid, krgid) || gid_eq(old->egid, krgid) || ns_capable_setid(old->user_ns, CAP_SETGID))
			new_->gid = krgid;
		else
			goto error;
	}
	if (egid != (gid_t)-1) {
		if (gid_eq(old->gid, kegid) || gid_eq(old->egid, kegid) || gid_eq(old->sgid, kegid) ||
		    ns_capable_setid(old->user_ns, CAP_SETGID))
			new_->egid = kegid;
		else
			goto error;
	}
	// The saved gid follows the new effective gid when the real gid is given or the effective gid
	// moves away from the old real one. With real 100 and effective and saved 50, setregid(-1,
	// 100) keeps saved 50, so the caller can switch back; setregid(100, 100) sets saved to 100 and
	// gives 50 up.
	if (rgid != (gid_t)-1 || (egid != (gid_t)-1 && !gid_eq(kegid, old->gid)))
		new_->sgid = new_->egid;
	new_->fsgid = new_->egid;
	return commit_creds(new_);
error:
	abort_creds(new_);
	return retval;
}

SYSCALL_DEFINE1(setgid, gid_t, gid)
{
	kgid_t kgid = make_kgid(current_user_ns(), gid);
	if (!gid_valid(kgid))
		return -EINVAL;
	struct cred *new_ = prepare_creds();
	if (!new_)
		return -ENOMEM;
	const struct cred *old = current_cred();
	if (ns_capable_setid(old->user_ns, CAP_SETGID)) {
		// With the capability all four gids change, which leaves no old gid to return to. Without
		// it, the branch below moves only the effective and filesystem gids, and only to the old
		// real or saved gid.
		new_->gid = new_->egid = new_->sgid = new_->fsgid = kgid;
	} else if (gid_eq(kgid, old->gid) || gid_eq(kgid, old->sgid)) {
		new_->egid = new_->fsgid = kgid;
	} else {
		abort_creds(new_);
		return -EPERM;
	}
	return commit_creds(new_);
}

SYSCALL_DEFINE2(setreuid, uid_t, ruid, uid_t, euid)
{
	struct user_namespace *ns = current_user_ns();
	kuid_t kruid = make_kuid(ns, ruid), keuid = make_kuid(ns, euid);
	if ((ruid != (uid_t)-1) && !uid_valid(kruid))
		return -EINVAL;
	if ((euid != (uid_t)-1) && !uid_valid(keuid))
		return -EINVAL;

	struct cred *new_ = prepare_creds();
	if (!new_)
		return -ENOMEM;
	const struct cred *old = current_cred();
	long retval = -EPERM;
	if (ruid != (uid_t)-1) {
		// Storing the id before the permission check has no effect on a refusal, because the error
		// path discards the whole copy.
		new_->uid = kruid;
		if (!uid_eq(old->uid, kruid) && !uid_eq(old->euid, kruid) && !ns_capable_setid(old->user_ns, CAP_SETUID))
			goto error;
	}
	if (euid != (uid_t)-1) {
		new_->euid = keuid;
		if (!uid_eq(old->uid, keuid) && !uid_eq(old->euid, keuid) && !uid_eq(old->suid, keuid) &&
		    !ns_capable_setid(old->user_ns, CAP_SETUID))
			goto error;
	}
	// Comparing the ids, rather than testing ruid for -1, skips the user lookup when the real uid
	// is set to the value it already has.
	if (!uid_eq(new_->uid, old->uid)) {
		retval = set_user(new_);
		if (retval < 0)
			goto error;
	}
	// This must use the old real uid, since new_->uid may already differ. With real 1000 and
	// effective and saved 0, setreuid(-1, 1000) leaves saved 0 for a later return, while
	// setreuid(1000, 1000) overwrites it with 1000.
	if (ruid != (uid_t)-1 || (euid != (uid_t)-1 && !uid_eq(keuid, old->uid)))
		new_->suid = new_->euid;
	new_->fsuid = new_->euid;
	if (!uid_eq(new_->uid, old->uid))
		flag_nproc_exceeded(new_);
	return commit_setuid(new_, old, LSM_SETID_RE);
error:
	abort_creds(new_);
	return retval;
}

SYSCALL_DEFINE1(setuid, uid_t, uid)
{
	kuid_t kuid = make_kuid(current_user_ns(), uid);
	if (!uid_valid(kuid))
		return -EINVAL;
	struct cred *new_ = prepare_creds();
	if (!new_)
		return -ENOMEM;
	const struct cred *old = current_cred();
	long retval = -EPERM;
	// A capable caller changes the real and saved uids too, so the change is permanent as far as
	// the ids go. Others may only pick their real or saved uid; new_->suid still equals the old
	// saved uid in that branch, as nothing has written it.
	if (ns_capable_setid(old->user_ns, CAP_SETUID)) {
		new_->suid = new_->uid = kuid;
		if (!uid_eq(kuid, old->uid)) {
			retval = set_user(new_);
			if (retval < 0)
				goto error;
		}
	} else if (!uid_eq(kuid, old->uid) && !uid_eq(kuid, new_->suid)) {
		goto error;
	}
	new_->fsuid = new_->euid = kuid;
	if (!uid_eq(new_->uid, old->uid))
		flag_nproc_exceeded(new_);
	return commit_setuid(new_, old, LSM_SETID_ID);
error:
	abort_creds(new_);
	return retval;
}

SYSCALL_DEFINE3(setresuid, uid_t, ruid, uid_t, euid, uid_t, suid)
{
	struct user_namespace *ns = current_user_ns();
	kuid_t kruid = make_kuid(ns, ruid), keuid = make_kuid(ns, euid), ksuid = make_kuid(ns, suid);
	if ((ruid != (uid_t)-1) && !uid_valid(kruid))
		return -EINVAL;
	if ((euid != (uid_t)-1) && !uid_valid(keuid))
		return -EINVAL;
	if ((suid != (uid_t)-1) && !uid_valid(ksuid))
		return -EINVAL;

	struct cred *new_ = prepare_creds();
	if (!new_)
		return -ENOMEM;
	const struct cred *old = current_cred();
	long retval = -EPERM;
	// One capability check covers all three ids. Without it, each id that is given must equal one
	// of the old real, effective or saved uids, in any combination, so a caller may swap them
	// around.
	if (!ns_capable_setid(old->user_ns, CAP_SETUID)) {
		auto one_of_old = [old](uid_t id, kuid_t kid) {
			return id == (uid_t)-1 || uid_eq(kid, old->uid) || uid_eq(kid, old->euid) || uid_eq(kid, old->suid);
		};
		if (!one_of_old(ruid, kruid) || !one_of_old(euid, keuid) || !one_of_old(suid, ksuid))
			goto error;
	}
	if (ruid != (uid_t)-1) {
		new_->uid = kruid;
		if (!uid_eq(kruid, old->uid)) {
			retval = set_user(new_);
			if (retval < 0)
				goto error;
		}
	}
	if (euid != (uid_t)-1)
		new_->euid = keuid;
	if (suid != (uid_t)-1)
		new_->suid = ksuid;
	// Runs even when euid is -1, so a filesystem uid set apart by setfsuid is pulled back to the
	// effective uid.
	new_->fsuid = new_->euid;
	if (!uid_eq(new_->uid, old->uid))
		flag_nproc_exceeded(new_);
	return commit_setuid(new_, old, LSM_SETID_RES);
error:
	abort_creds(new_);
	return retval;
}

SYSCALL_DEFINE3(getresuid, uid_t *, ruidp, uid_t *, euidp, uid_t *, suidp)
{
	const struct cred *cred = current_cred();
	uid_t ruid = from_kuid_munged(cred->user_ns, cred->uid);
	uid_t euid = from_kuid_munged(cred->user_ns, cred->euid);
	uid_t suid = from_kuid_munged(cred->user_ns, cred->suid);
	return put_user_each(ruid, ruidp, euid, euidp, suid, suidp);
}

SYSCALL_DEFINE3(setresgid, gid_t, rgid, gid_t, egid, gid_t, sgid)
{
	struct user_namespace *ns = current_user_ns();
	kgid_t krgid = make_kgid(ns, rgid), kegid = make_kgid(ns, egid), ksgid = make_kgid(ns, sgid);
	if ((rgid != (gid_t)-1) && !gid_valid(krgid))
		return -EINVAL;
	if ((egid != (gid_t)-1) && !gid_valid(kegid))
		return -EINVAL;
	if ((sgid != (gid_t)-1) && !gid_valid(ksgid))
		return -EINVAL;

	struct cred *new_ = prepare_creds();
	if (!new_)
		return -ENOMEM;
	const struct cred *old = current_cred();
	if (!ns_capable_setid(old->user_ns, CAP_SETGID)) {
		auto one_of_old = [old](gid_t id, kgid_t kid) {
			return id == (gid_t)-1 || gid_eq(kid, old->gid) || gid_eq(kid, old->egid) || gid_eq(kid, old->sgid);
		};
		// All three gids are checked before any is stored, so the assignments below need no error
		// path.
		if (!one_of_old(rgid, krgid) || !one_of_old(egid, kegid) || !one_of_old(sgid, ksgid)) {
			abort_creds(new_);
			return -EPERM;
		}
	}
	if (rgid != (gid_t)-1)
		new_->gid = krgid;
	if (egid != (gid_t)-1)
		new_->egid = kegid;
	if (sgid != (gid_t)-1)
		new_->sgid = ksgid;
	new_->fsgid = new_->egid;
	return commit_creds(new_);
}

SYSCALL_DEFINE3(getresgid, gid_t *, rgidp, gid_t *, egidp, gid_t *, sgidp)
{
	const struct cred *cred = current_cred();
	gid_t rgid = from_kgid_munged(cred->user_ns, cred->gid);
	gid_t egid = from_kgid_munged(cred->user_ns, cred->egid);
	gid_t sgid = from_kgid_munged(cred->user_ns, cred->sgid);
	return put_user_each(rgid, rgidp, egid, egidp, sgid, sgidp);
}

// setfsuid and setfsgid never fail: they return the old value whether or not it changed.
SYSCALL_DEFINE1(setfsuid, uid_t, uid)
{
	const struct cred *old = current_cred();
	uid_t old_fsuid = from_kuid_munged(old->user_ns, old->fsuid);
	kuid_t kuid = make_kuid(old->user_ns, uid);
	// An id that cannot be mapped, such as -1, changes nothing, so passing it is a way to read the
	// current filesystem uid.
	if (!uid_valid(kuid))
		return old_fsuid;
	struct cred *new_ = prepare_creds();
	if (!new_)
		return old_fsuid;
	if (uid_eq(kuid, old->uid) || uid_eq(kuid, old->euid) || uid_eq(kuid, old->suid) ||
	    uid_eq(kuid, old->fsuid) || ns_capable_setid(old->user_ns, CAP_SETUID)) {
		if (!uid_eq(kuid, old->fsuid)) {
			new_->fsuid = kuid;
			// A refusal by the hook is not reported; control falls through to abort_creds and the
			// caller sees the same return value as on success. Callers learn the outcome only by
			// asking again.
			if (security_task_fix_setuid(new_, old, LSM_SETID_FS) == 0) {
				commit_creds(new_);
				return old_fsuid;
			}
		}
	}
	abort_creds(new_);
	return old_fsuid;
}

SYSCALL_DEFINE1(setfsgid, gid_t, gid)
{
	const struct cred *old = current_cred();
	gid_t old_fsgid = from_kgid_munged(old->user_ns, old->fsgid);
	kgid_t kgid = make_kgid(old->user_ns, gid);
	if (!gid_valid(kgid))
		return old_fsgid;
	struct cred *new_ = prepare_creds();
	if (!new_)
		return old_fsgid;
	if (gid_eq(kgid, old->gid) || gid_eq(kgid, old->egid) || gid_eq(kgid, old->sgid) ||
	    gid_eq(kgid, old->fsgid) || ns_capable_setid(old->user_ns, CAP_SETGID)) {
		if (!gid_eq(kgid, old->fsgid)) {
			new_->fsgid = kgid;
			commit_creds(new_);
			return old_fsgid;
		}
	}
	// Reached when permission is missing and also when the gid already has the wanted value;
	// either way the unused copy must be released.
	abort_creds(new_);
	return old_fsgid;
}

SYSCALL_DEFINE0(getuid)
{
	return from_kuid_munged(current_user_ns(), current_uid());
}

SYSCALL_DEFINE0(geteuid)
{
	return from_kuid_munged(current_user_ns(), current_euid());
}

SYSCALL_DEFINE0(getgid)
{
	return from_kgid_munged(current_user_ns(), current_gid());
}

SYSCALL_DEFINE0(getegid)
{
	return from_kgid_munged(current_user_ns(), current_egid());
}

SYSCALL_DEFINE0(getpid)
{
	// The thread group's id, so every thread of a process gets the same answer, whereas gettid
	// returns the id of the calling thread.
	return task_tgid_vnr(current);
}

SYSCALL_DEFINE0(gettid)
{
	return task_pid_vnr(current);
}

SYSCALL_DEFINE3(getcpu, unsigned *, cpup, unsigned *, nodep, void *, unused)
{
	(void)unused;
	// The raw form reads the CPU without requiring preemption to be off. The task may move right
	// afterwards, so the result is only a hint. Either pointer may be null to skip that value.
	unsigned cpu = raw_smp_processor_id();
	if (cpup && put_user(cpu, cpup))
		return -EFAULT;
	// One memory node on this machine.
	if (nodep && put_user(0u, nodep))
		return -EFAULT;
	return 0;
}
