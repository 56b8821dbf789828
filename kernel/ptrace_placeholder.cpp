// PLACEHOLDER for the tracer's access check, until ptrace lands (that work deletes this file
// and adds the security modules' say). Until then the credential rule alone decides: a task
// may act on itself and its thread group; on another process only when the caller's ids
// (file-system or real ones, as the mode says) equal all of the target's, and the target is
// dumpable, or with CAP_SYS_PTRACE.
#include <ombri/ptrace.h>
#include <ombri/bug.h>
#include <ombri/capability.h>
#include <ombri/cred.h>
#include <ombri/rcupdate.h>
#include <ombri/sched.h>
#include <ombri/sched_coredump.h>
#include <ombri/task.h>

bool ptrace_may_access(struct task_struct *task, unsigned int mode)
{
	if (!(mode & PTRACE_MODE_FSCREDS) == !(mode & PTRACE_MODE_REALCREDS)) {
		WARN(1, "denying ptrace access check without PTRACE_MODE_*CREDS\n");
		return false;
	}
	if (same_thread_group(task, current))
		return true;
	const struct cred *cred = current_cred();
	kuid_t caller_uid = (mode & PTRACE_MODE_FSCREDS) ? cred->fsuid : cred->uid;
	kgid_t caller_gid = (mode & PTRACE_MODE_FSCREDS) ? cred->fsgid : cred->gid;
	bool same_ids;
	rcu_read_lock();
	const struct cred *tcred = __task_cred(task);
	same_ids = uid_eq(caller_uid, tcred->euid) && uid_eq(caller_uid, tcred->suid) &&
		   uid_eq(caller_uid, tcred->uid) && gid_eq(caller_gid, tcred->egid) &&
		   gid_eq(caller_gid, tcred->sgid) && gid_eq(caller_gid, tcred->gid);
	rcu_read_unlock();
	if (!same_ids)
		return capable(CAP_SYS_PTRACE);
	// A process that changed its ids keeps its memory from its old owner.
	task_lock(task);
	int dumpable = task->mm ? get_dumpable(task->mm) : SUID_DUMP_USER;
	task_unlock(task);
	if (dumpable != SUID_DUMP_USER)
		return capable(CAP_SYS_PTRACE);
	return true;
}
