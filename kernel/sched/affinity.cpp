// Where a task may run: its allowed mask, the move a new mask forces on a queued or running
// task, and the calls that read and set the mask.
#include "sched.h"

#include <ombri/capability.h>
#include <ombri/cpuset.h>
#include <ombri/cred.h>
#include <ombri/errno.h>
#include <ombri/pid.h>
#include <ombri/rcupdate.h>
#include <ombri/sched_param.h>
#include <ombri/security.h>
#include <ombri/stop_machine.h>
#include <ombri/syscalls.h>
#include <ombri/uaccess.h>

namespace {

// Where a task whose mask changed goes: an active CPU of the mask; failing that, for a
// kernel thread, an online one: a worker binding to the pool of a CPU on its way down must
// get there before the pool lets its workers go.
int placement_cpu(const struct task_struct *p, const struct cpumask *mask)
{
	unsigned int cpu = cpumask_next_and(-1, mask, cpu_active_mask);
	if (cpu >= nr_cpu_ids && (p->flags & PF_KTHREAD))
		cpu = cpumask_next_and(-1, mask, cpu_online_mask);
	return (int)cpu;
}

// On the CPU a task ran on, from its stopper: the task is off that CPU now, so a queued
// one can be moved where its new mask allows.
int move_off_disallowed_cpu(void *arg)
{
	struct task_struct *p = static_cast<struct task_struct *>(arg);
	struct rq_lock_state rs;
	struct rq *rq = lock_task_rq(p, &rs);
	if (task_on_rq_queued(p) && !cpumask_test_cpu(task_cpu(p), p->cpus_ptr)) {
		int dest = placement_cpu(p, p->cpus_ptr);
		if (dest < (int)nr_cpu_ids)
			rq = migrate_if_allowed(rq, &rs, p, dest);
	}
	unlock_task_rq(rq, p, &rs);
	return 0;
}

} // namespace

int set_cpus_allowed_ptr(struct task_struct *p, const struct cpumask *new_mask)
{
	struct cpumask allowed;
	cpumask_and(&allowed, new_mask, cpu_online_mask);
	if (cpumask_empty(&allowed))
		return -EINVAL;
	struct rq_lock_state rs;
	struct rq *rq = lock_task_rq(p, &rs);
	p->sched_class->set_affinity(p, new_mask);
	unsigned int cpu = task_cpu(p);
	bool away = !cpumask_test_cpu(cpu, new_mask);
	bool running = __atomic_load_n(&p->on_cpu, __ATOMIC_RELAXED);
	// A sleeping task finds an allowed CPU when it wakes; a queued one moves now.
	if (away && !running && task_on_rq_queued(p)) {
		rq = migrate_if_allowed(rq, &rs, p, placement_cpu(p, &allowed));
		away = false;
	}
	unlock_task_rq(rq, p, &rs);
	// A running task is moved by its CPU's stopper, which takes the CPU from it; a task
	// changing its own mask has moved when this returns.
	if (away && running)
		stop_one_cpu(cpu, move_off_disallowed_cpu, p);
	return 0;
}

namespace {

bool may_set_affinity_of(struct task_struct *p)
{
	const struct cred *cred = current_cred();
	rcu_read_lock();
	const struct cred *pcred = __task_cred(p);
	bool owner = uid_eq(cred->euid, pcred->euid) || uid_eq(cred->euid, pcred->uid);
	rcu_read_unlock();
	return owner || capable(CAP_SYS_NICE);
}

// The user's mask: what it gave of the kernel's mask size, the rest zero.
int get_user_cpu_mask(const unsigned long __user *user_mask_ptr, unsigned int len, struct cpumask *new_mask)
{
	cpumask_clear(new_mask);
	if (len > sizeof(*new_mask))
		len = sizeof(*new_mask);
	return copy_from_user(new_mask, user_mask_ptr, len) ? -EFAULT : 0;
}

long getaffinity_to_user(pid_t pid, unsigned int len, unsigned long __user *user_mask_ptr)
{
	struct cpumask mask;
	long ret = sched_getaffinity(pid, &mask);
	if (ret)
		return ret;
	unsigned int n = len < sizeof(mask) ? len : (unsigned int)sizeof(mask);
	return copy_to_user(user_mask_ptr, &mask, n) ? -EFAULT : (long)n;
}

} // namespace

long sched_setaffinity(pid_t pid, const struct cpumask *in_mask)
{
	struct task_struct *p = find_get_task(pid);
	if (!p)
		return -ESRCH;
	long ret = -EINVAL;
	if (p->flags & PF_NO_SETAFFINITY)
		goto out;
	ret = -EPERM;
	if (!may_set_affinity_of(p))
		goto out;
	ret = security_task_setscheduler(p);
	if (ret)
		goto out;
	{
		// Within the task's CPU set; a change of the set meanwhile narrows it again.
		struct cpumask allowed, new_mask, usable;
		cpuset_cpus_allowed(p, &allowed);
		cpumask_and(&new_mask, in_mask, &allowed);
		for (;;) {
			cpumask_andnot(&usable, &new_mask, cpu_isolated_mask);
			ret = -EINVAL;
			if (!cpumask_and(&usable, &usable, cpu_active_mask))
				goto out;
			ret = set_cpus_allowed_ptr(p, &new_mask);
			if (ret)
				goto out;
			cpuset_cpus_allowed(p, &allowed);
			if (cpumask_subset(&new_mask, &allowed))
				break;
			cpumask_copy(&new_mask, &allowed);
		}
		if (!(p->flags & PF_KTHREAD))
			cpumask_and(&p->wts.cpus_requested, in_mask, cpu_possible_mask);
	}
out:
	put_task_struct(p);
	return ret;
}

long sched_getaffinity(pid_t pid, struct cpumask *mask)
{
	struct task_struct *p = find_get_task(pid);
	if (!p)
		return -ESRCH;
	long ret = security_task_getscheduler(p);
	if (!ret) {
		unsigned long flags;
		raw_spin_lock_irqsave(&p->pi_lock, flags);
		cpumask_and(mask, &p->cpus_mask, cpu_active_mask);
		raw_spin_unlock_irqrestore(&p->pi_lock, flags);
	}
	put_task_struct(p);
	return ret;
}

SYSCALL_DEFINE3(sched_setaffinity, pid_t, pid, unsigned int, len, unsigned long __user *, user_mask_ptr)
{
	struct cpumask new_mask;
	int ret = get_user_cpu_mask(user_mask_ptr, len, &new_mask);
	return ret ? ret : sched_setaffinity(pid, &new_mask);
}

SYSCALL_DEFINE3(sched_getaffinity, pid_t, pid, unsigned int, len, unsigned long __user *, user_mask_ptr)
{
	if ((u64)len * 8 < nr_cpu_ids || (len & (sizeof(unsigned long) - 1)))
		return -EINVAL;
	return getaffinity_to_user(pid, len, user_mask_ptr);
}

// The 32-bit table's forms read and write the mask as 32-bit words, which on this
// little-endian machine are the same bytes; only the length rule differs.
COMPAT_SYSCALL_DEFINE3(sched_setaffinity, pid_t, pid, unsigned int, len, unsigned long __user *, user_mask_ptr)
{
	return sys_sched_setaffinity(pid, len, user_mask_ptr);
}

COMPAT_SYSCALL_DEFINE3(sched_getaffinity, pid_t, pid, unsigned int, len, unsigned long __user *, user_mask_ptr)
{
	if ((u64)len * 8 < nr_cpu_ids || (len & 3))
		return -EINVAL;
	return getaffinity_to_user(pid, len, user_mask_ptr);
}

int cpuset_cpumask_can_shrink(const struct cpumask *cur, const struct cpumask *trial)
{
	if (cpumask_empty(cur))
		return 1;
	return dl_cpuset_can_shrink(cur, trial);
}

int task_can_attach(struct task_struct *p, const struct cpumask *cs_cpus_allowed)
{
	if (p->flags & PF_NO_SETAFFINITY)
		return -EINVAL;
	// A deadline task leaving its root domain needs room in the one it goes to.
	if (p->policy == SCHED_DEADLINE && !cpumask_intersects(&task_rq(p)->rd->span, cs_cpus_allowed))
		return dl_cpuset_can_attach(p, cs_cpus_allowed);
	return 0;
}
