// Process ids, groups and sessions as seen by the calls that read them, the priority a task
// runs at and its change, the times it used and the 32-bit personality call.
#include <ombri/tty.h>
#include <ombri/cred.h>
#include <ombri/errno.h>
#include <ombri/fs_struct.h>
#include <ombri/fs.h>
#include <ombri/jiffies.h>
#include <ombri/kernel_stat.h>
#include <ombri/pid.h>
#include <ombri/pid_namespace.h>
#include <ombri/sched_user.h>
#include <ombri/task.h>
#include <ombri/security.h>
#include <ombri/signal_struct.h>
#include <ombri/sys.h>
#include <ombri/syscalls.h>
#include <ombri/uaccess.h>
#include <uapi/ombri/times.h>

namespace {

// Of pid (0: the caller), the number of its group of the given kind.
long task_group_id(pid_t pid, enum pid_type type)
{
	rcu_read_lock();
	struct task_struct *p = pid ? find_task_by_vpid(pid) : current;
	long retval = -ESRCH;
	if (p) {
		retval = type == PIDTYPE_PGID ? security_task_getpgid(p) : security_task_getsid(p);
		if (!retval)
			retval = __task_pid_nr_ns(p, type, nullptr);
	}
	rcu_read_unlock();
	return retval;
}

// 40 for nice -20 down to 1 for nice 19: larger is more important, and never negative, so
// that no result looks like an error.
long nice_to_rlimit(long nice)
{
	return 20 - nice;
}

} // namespace

SYSCALL_DEFINE1(getpgid, pid_t, pid)
{
	return task_group_id(pid, PIDTYPE_PGID);
}

SYSCALL_DEFINE0(getpgrp)
{
	return task_group_id(0, PIDTYPE_PGID);
}

SYSCALL_DEFINE1(getsid, pid_t, pid)
{
	return task_group_id(pid, PIDTYPE_SID);
}

namespace {

// Calls fn on every task (which, who) names, under the RCU read lock: a process, every task
// of a process group, or every thread of a user with a pid in the caller's namespace; who 0
// is the caller, its group or its user.
template <typename F> void for_each_prio_target(int which, int who, F fn)
{
	rcu_read_lock();
	switch (which) {
	case PRIO_PROCESS: {
		struct task_struct *p = who ? find_task_by_vpid(who) : current;
		if (p)
			fn(p);
		break;
	}
	case PRIO_PGRP: {
		struct pid *pgrp = who ? find_vpid(who) : current->signal->pids[PIDTYPE_PGID];
		if (pgrp)
			for (struct hlist_node *n = pgrp->tasks[PIDTYPE_PGID].first; n; n = n->next)
				fn(hlist_entry(n, struct task_struct, pid_links[PIDTYPE_PGID]));
		break;
	}
	case PRIO_USER: {
		kuid_t uid = make_kuid(current_user_ns(), (uid_t)who);
		if (!who)
			uid = current_uid();
		for (struct pid *pid = find_ge_pid(1, task_active_pid_ns(current)); pid;
		     pid = find_ge_pid(pid_nr(pid) + 1, task_active_pid_ns(current))) {
			struct task_struct *p = pid_task(pid, PIDTYPE_PID);
			if (p && uid_eq(task_uid(p), uid))
				fn(p);
		}
		break;
	}
	}
	rcu_read_unlock();
}

// One task of setpriority: the caller owns it (its uid or effective uid is the task's uid)
// or may renice anyone in the task's namespace; raising the priority needs the limit.
long set_one_prio(struct task_struct *p, int niceval, long error)
{
	const struct cred *cred = current_cred(), *pcred = __task_cred(p);
	if (!uid_eq(pcred->uid, cred->uid) && !uid_eq(pcred->uid, cred->euid) &&
	    !ns_capable(pcred->user_ns, CAP_SYS_NICE))
		return -EPERM;
	if (niceval < task_nice(p) && !can_nice(p, niceval))
		return -EACCES;
	long no_nice = security_task_setnice(p, niceval);
	if (no_nice)
		return no_nice;
	set_user_nice(p, niceval);
	return error == -ESRCH ? 0 : error;
}

} // namespace

SYSCALL_DEFINE3(setpriority, int, which, int, who, int, niceval)
{
	if (which > PRIO_USER || which < PRIO_PROCESS)
		return -EINVAL;
	niceval = clamp(niceval, MIN_NICE, MAX_NICE);
	long error = -ESRCH;
	for_each_prio_target(which, who, [&](struct task_struct *p) { error = set_one_prio(p, niceval, error); });
	return error;
}

SYSCALL_DEFINE2(getpriority, int, which, int, who)
{
	if (which > PRIO_USER || which < PRIO_PROCESS)
		return -EINVAL;

	long retval = -ESRCH;
	for_each_prio_target(which, who, [&retval](struct task_struct *p) {
		long niceval = nice_to_rlimit(task_nice(p));
		if (niceval > retval)
			retval = niceval;
	});
	return retval;
}

namespace {

// The group's user and system times (adjusted), live and dead threads, and those of its waited-for
// children, in clock ticks.
struct tms times_of_current()
{
	u64 utime, stime;
	thread_group_cputime_adjusted(current, &utime, &stime);
	return {(long)nsec_to_clock_t(utime), (long)nsec_to_clock_t(stime),
		(long)nsec_to_clock_t(current->signal->cutime), (long)nsec_to_clock_t(current->signal->cstime)};
}

} // namespace

SYSCALL_DEFINE1(times, struct tms __user *, tbuf)
{
	if (tbuf) {
		struct tms tmp = times_of_current();
		if (copy_to_user(tbuf, &tmp, sizeof(tmp)))
			return -EFAULT;
	}
	return (long)jiffies_64_to_clock_t(get_jiffies_64());
}

namespace {
struct compat_tms {
	s32 tms_utime, tms_stime, tms_cutime, tms_cstime;
};
} // namespace

COMPAT_SYSCALL_DEFINE1(times, struct compat_tms __user *, tbuf)
{
	if (tbuf) {
		struct tms t = times_of_current();
		struct compat_tms tmp = {(s32)t.tms_utime, (s32)t.tms_stime, (s32)t.tms_cutime, (s32)t.tms_cstime};
		if (copy_to_user(tbuf, &tmp, sizeof(tmp)))
			return -EFAULT;
	}
	return (long)jiffies_64_to_clock_t(get_jiffies_64());
}

// The mask of permission bits new files do not get; the old mask is the answer. Shared
// with every task that shares the caller's fs context, as the working directory is.
SYSCALL_DEFINE1(umask, int, mask)
{
	return __atomic_exchange_n(&current->fs->umask, mask & S_IRWXUGO, __ATOMIC_RELAXED);
}

// The personality of a 32-bit caller; 0xffffffff only asks.
COMPAT_SYSCALL_DEFINE1(personality, unsigned int, personality)
{
	unsigned int old = current->personality;
	if (personality != 0xffffffff)
		current->personality = personality;
	return old;
}

namespace {

struct pid *task_session(struct task_struct *t) { return t->signal->pids[PIDTYPE_SID]; }
struct pid *task_pgrp(struct task_struct *t) { return t->signal->pids[PIDTYPE_PGID]; }

} // namespace

SYSCALL_DEFINE0(getppid)
{
	rcu_read_lock();
	pid_t pid = task_tgid_vnr(rcu_dereference(current->real_parent));
	rcu_read_unlock();
	return pid;
}

// Moves a process (0: the caller's group) into the process group pgid (0: one named after
// it). Only the caller itself, or a child of it in its session that has not executed a
// program yet, may be moved, and only into a group of the caller's session.
SYSCALL_DEFINE2(setpgid, pid_t, pid, pid_t, pgid)
{
	struct task_struct *group_leader = current->group_leader;
	if (!pid)
		pid = task_pid_vnr(group_leader);
	if (!pgid)
		pgid = pid;
	if (pgid < 0)
		return -EINVAL;

	rcu_read_lock();
	write_lock_irq(&tasklist_lock);
	long err = -ESRCH;
	struct task_struct *p = find_task_by_vpid(pid);
	struct pid *pgrp;
	if (!p)
		goto out;
	err = -EINVAL;
	if (!thread_group_leader(p))
		goto out;
	if (same_thread_group(p->real_parent, group_leader)) {
		err = -EPERM;
		if (task_session(p) != task_session(group_leader))
			goto out;
		err = -EACCES;
		if (!(p->flags & PF_FORKNOEXEC))
			goto out;
	} else {
		err = -ESRCH;
		if (p != group_leader)
			goto out;
	}
	err = -EPERM;
	if (p->signal->leader)
		goto out;
	pgrp = task_pid(p);
	if (pgid != pid) {
		pgrp = find_vpid(pgid);
		struct task_struct *g = pgrp ? pid_task(pgrp, PIDTYPE_PGID) : nullptr;
		if (!g || task_session(g) != task_session(group_leader))
			goto out;
	}
	err = security_task_setpgid(p, pgid);
	if (err)
		goto out;
	if (task_pgrp(p) != pgrp)
		change_pid(p, PIDTYPE_PGID, pgrp);
	err = 0;
out:
	write_unlock_irq(&tasklist_lock);
	rcu_read_unlock();
	return err;
}

// Makes the caller's group the leader of a new session and process group named by its pid.
SYSCALL_DEFINE0(setsid)
{
	struct task_struct *group_leader = current->group_leader;
	struct pid *sid = task_pid(group_leader);
	pid_t session = pid_vnr(sid);
	long err = -EPERM;

	write_lock_irq(&tasklist_lock);
	// A session leader stays one; and no process group may already carry the new id.
	if (group_leader->signal->leader || pid_task(sid, PIDTYPE_PGID))
		goto out;
	group_leader->signal->leader = 1;
	change_pid(group_leader, PIDTYPE_SID, sid);
	change_pid(group_leader, PIDTYPE_PGID, sid);
	// A new session starts without a terminal.
	proc_clear_tty(group_leader);
	err = session;
out:
	write_unlock_irq(&tasklist_lock);
	return err;
}
