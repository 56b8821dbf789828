// I/O priorities: their checks, a task's priority in its I/O context, and the
// ioprio_set and ioprio_get calls over a process, a process group or a user's tasks.
#include <ombri/capability.h>
#include <ombri/cred.h>
#include <ombri/errno.h>
#include <ombri/iocontext.h>
#include <ombri/ioprio.h>
#include <ombri/pid.h>
#include <ombri/pid_namespace.h>
#include <ombri/sched.h>
#include <ombri/sched_user.h>
#include <ombri/security.h>
#include <ombri/signal_struct.h>
#include <ombri/syscalls.h>
#include <ombri/task.h>
#include <ombri/uidgid.h>
#include <ombri/user_namespace.h>

// Stores ioprio in the task's I/O context. The target's real uid must equal the caller's effective
// or real uid, or the caller needs CAP_SYS_NICE; the security hook can still refuse. The value is
// not checked here: ksys_ioprio_set runs ioprio_check_cap first.
int set_task_ioprio(struct task_struct *task, int ioprio)
{
	const struct cred *cred = current_cred();
	const struct cred *tcred;
	// The target may replace its credentials at any moment; the read lock keeps the ones being
	// compared from being freed.
	rcu_read_lock();
	tcred = __task_cred(task);
	if (!uid_eq(tcred->uid, cred->euid) && !uid_eq(tcred->uid, cred->uid) && !capable(CAP_SYS_NICE)) {
		rcu_read_unlock();
		return -EPERM;
	}
	rcu_read_unlock();
	int err = security_task_setioprio(task, ioprio);
	if (err)
		return err;
	// ksys_ioprio_set calls this under the RCU read lock, where sleeping is not allowed, hence
	// GFP_ATOMIC. The reference is dropped once the value is stored.
	struct io_context *ioc = get_task_io_context(task, GFP_ATOMIC, -1);
	if (ioc) {
		ioc->ioprio = (unsigned short)ioprio;
		put_io_context(ioc);
	}
	return 0;
}

int ioprio_check_cap(int ioprio)
{
	int ioclass = IOPRIO_PRIO_CLASS(ioprio);
	int data = IOPRIO_PRIO_DATA(ioprio);
	switch (ioclass) {
	case IOPRIO_CLASS_RT:
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		// Real-time has the same range of levels as best-effort, so after its privilege test it
		// shares that check.
		[[fallthrough]];
	case IOPRIO_CLASS_BE:
		if (data >= IOPRIO_BE_NR || data < 0)
			return -EINVAL;
		break;
	case IOPRIO_CLASS_IDLE:
		break;
	case IOPRIO_CLASS_NONE:
		// Without a class a level has no meaning, so anything but 0 is refused.
		if (data)
			return -EINVAL;
		break;
	default:
		return -EINVAL;
	}
	return 0;
}

// The smaller number wins. A value that ioprio_valid rejects first becomes best-effort at
// IOPRIO_NORM, so two such values give that default.
int ioprio_best(unsigned short aprio, unsigned short bprio)
{
	if (!ioprio_valid(aprio))
		aprio = IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, IOPRIO_NORM);
	if (!ioprio_valid(bprio))
		bprio = IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, IOPRIO_NORM);
	return min(aprio, bprio);
}

namespace {

// Every thread of every process in a process group, under the RCU read lock; stops when
// fn returns true.
template <typename F> void for_each_pgrp_thread(struct pid *pgrp, F fn)
{
	for (struct hlist_node *n = pgrp->tasks[PIDTYPE_PGID].first; n; n = n->next) {
		struct task_struct *p = hlist_entry(n, struct task_struct, pid_links[PIDTYPE_PGID]);
		struct task_struct *t;
		for_each_thread(p, t) {
			if (fn(t))
				return;
		}
	}
}

// Every thread with a pid in the caller's namespace whose real user is uid; stops when fn
// returns true.
template <typename F> void for_each_user_thread(kuid_t uid, F fn)
{
	struct pid_namespace *ns = task_active_pid_ns(current);
	// Each search starts one past the last number found, which skips gaps: with pids 1, 5 and 9
	// the searches start at 1, 2, 6 and 10.
	for (struct pid *pid = find_ge_pid(1, ns); pid; pid = find_ge_pid(pid_nr_ns(pid, ns) + 1, ns)) {
		struct task_struct *p = pid_task(pid, PIDTYPE_PID);
		if (p && uid_eq(task_uid(p), uid) && fn(p))
			return;
	}
}

// Finds the user who names (0: the caller's), taking a reference; null when none.
struct user_struct *ioprio_user(int who, kuid_t *uid)
{
	*uid = make_kuid(current_user_ns(), (uid_t)who);
	if (!uid_valid(*uid))
		return nullptr;
	// The caller's own user comes from its credentials without a search. Either way the caller of
	// this function must give the reference back with free_uid.
	if (!who) {
		*uid = current_uid();
		return get_uid(current_user());
	}
	return find_user(*uid);
}

int get_task_ioprio(struct task_struct *p)
{
	int ret = security_task_getioprio(p);
	if (ret)
		return ret;
	ret = IOPRIO_PRIO_VALUE(IOPRIO_CLASS_NONE, IOPRIO_NORM);
	// Keeps the I/O context from being detached between the test and the read. A task without one
	// reports the default set above.
	task_lock(p);
	if (p->io_context)
		ret = p->io_context->ioprio;
	task_unlock(p);
	return ret;
}

} // namespace

long ksys_ioprio_set(int which, int who, int ioprio)
{
	int ret = ioprio_check_cap(ioprio);
	if (ret)
		return ret;
	// Stays the result when no task matches.
	ret = -ESRCH;
	rcu_read_lock();
	switch (which) {
	case IOPRIO_WHO_PROCESS: {
		struct task_struct *p = who ? find_task_by_vpid(who) : current;
		if (p)
			ret = set_task_ioprio(p, ioprio);
		break;
	}
	case IOPRIO_WHO_PGRP: {
		struct pid *pgrp = who ? find_vpid(who) : current->signal->pids[PIDTYPE_PGID];
		if (pgrp)
			for_each_pgrp_thread(pgrp, [&](struct task_struct *t) {
				// The first failure ends the walk and is returned; threads changed before it keep
				// their new priority.
				ret = set_task_ioprio(t, ioprio);
				return ret != 0;
			});
		break;
	}
	case IOPRIO_WHO_USER: {
		kuid_t uid;
		struct user_struct *user = ioprio_user(who, &uid);
		if (!user)
			break;
		for_each_user_thread(uid, [&](struct task_struct *t) {
			ret = set_task_ioprio(t, ioprio);
			return ret != 0;
		});
		free_uid(user);
		break;
	}
	default:
		ret = -EINVAL;
	}
	rcu_read_unlock();
	return ret;
}

long ksys_ioprio_get(int which, int who)
{
	int ret = -ESRCH;
	// The best of several tasks; a task whose look-up fails does not count.
	auto combine = [&ret](struct task_struct *t) {
		int tmpio = get_task_ioprio(t);
		if (tmpio < 0)
			return false;
		// -ESRCH means that no task has counted yet, so the first value is taken as it is and
		// later ones are merged into it. Returning false each time lets the walk reach every task.
		ret = ret == -ESRCH ? tmpio : ioprio_best((unsigned short)ret, (unsigned short)tmpio);
		return false;
	};
	rcu_read_lock();
	switch (which) {
	case IOPRIO_WHO_PROCESS: {
		struct task_struct *p = who ? find_task_by_vpid(who) : current;
		// For a single process the error of the look-up is returned, where the group and user
		// cases skip such a task.
		if (p)
			ret = get_task_ioprio(p);
		break;
	}
	case IOPRIO_WHO_PGRP: {
		struct pid *pgrp = who ? find_vpid(who) : current->signal->pids[PIDTYPE_PGID];
		if (pgrp) {
			read_lock(&tasklist_lock);
			for_each_pgrp_thread(pgrp, combine);
			read_unlock(&tasklist_lock);
		}
		break;
	}
	case IOPRIO_WHO_USER: {
		kuid_t uid;
		struct user_struct *user = ioprio_user(who, &uid);
		if (!user)
			break;
		for_each_user_thread(uid, combine);
		free_uid(user);
		break;
	}
	default:
		ret = -EINVAL;
	}
	rcu_read_unlock();
	return ret;
}

SYSCALL_DEFINE3(ioprio_set, int, which, int, who, int, ioprio)
{
	return ksys_ioprio_set(which, who, ioprio);
}

SYSCALL_DEFINE2(ioprio_get, int, which, int, who)
{
	return ksys_ioprio_get(which, who);
}
