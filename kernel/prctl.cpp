// prctl: process-level settings. The security modules see every option first (the
// capability options are theirs); what they leave is handled here, and options that belong
// to features this build does not have are refused with -EINVAL.
#include <asm/cpufeature.h>
#include <asm/fpsimd.h>
#include <ombri/perf_event.h>
#include <ombri/cred.h>
#include <ombri/errno.h>
#include <ombri/pid.h>
#include <ombri/pid_namespace.h>
#include <ombri/signal_struct.h>
#include <ombri/task.h>
#include <ombri/sched_coredump.h>
#include <ombri/security.h>
#include <ombri/string.h>
#include <ombri/sys.h>
#include <ombri/syscalls.h>
#include <ombri/uaccess.h>
#include <trace/hooks/sys.h>
#include <uapi/ombri/prctl.h>

#define _NSIG 64

namespace {

int prctl_set_name(const char __user *name)
{
	char comm[TASK_COMM_LEN];
	if (strncpy_from_user(comm, name, sizeof(comm) - 1) < 0)
		return -EFAULT;
	comm[sizeof(comm) - 1] = 0;
	// A short string ends where strncpy_from_user put its NUL; pad the rest so the name
	// never carries old bytes.
	size_t len = strnlen(comm, sizeof(comm));
	memset(comm + len, 0, sizeof(comm) - len);
	memcpy(current->comm, comm, sizeof(comm));
	return 0;
}

// The policy is checked before the task is marked, so that a refused call changes nothing.
int prctl_mce_kill(unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5)
{
	if (arg4 | arg5)
		return -EINVAL;
	switch (arg2) {
	case PR_MCE_KILL_CLEAR:
		if (arg3 != 0)
			return -EINVAL;
		current->flags &= ~PF_MCE_PROCESS;
		return 0;
	case PR_MCE_KILL_SET:
		if (arg3 == PR_MCE_KILL_EARLY) {
			current->flags |= PF_MCE_PROCESS | PF_MCE_EARLY;
		} else if (arg3 == PR_MCE_KILL_LATE) {
			current->flags |= PF_MCE_PROCESS;
			current->flags &= ~PF_MCE_EARLY;
		} else if (arg3 == PR_MCE_KILL_DEFAULT) {
			current->flags &= ~(PF_MCE_EARLY | PF_MCE_PROCESS);
		} else {
			return -EINVAL;
		}
		return 0;
	default:
		return -EINVAL;
	}
}

// Visits the processes below top in pre-order: a visitor result above 0 descends into the
// process just visited, 0 skips its subtree, below 0 ends the walk. Iterative, so a deep
// tree cannot run the kernel stack out.
void walk_process_tree(struct task_struct *top, int (*visitor)(struct task_struct *, void *), void *data)
{
	read_lock(&tasklist_lock);
	top = top->group_leader;
	struct task_struct *leader = top;
	// The position: a thread of leader's group, and the last child of it visited.
	struct list_head *tn = leader->signal->thread_head.next, *cn = nullptr;
	for (;;) {
		if (tn == &leader->signal->thread_head) {
			// Every thread of this process is done: back up to its parent's next child.
			if (leader == top)
				break;
			struct task_struct *parent = leader->real_parent;
			tn = &parent->thread_node;
			cn = &leader->sibling;
			leader = parent->group_leader;
			continue;
		}
		struct task_struct *t = list_entry(tn, struct task_struct, thread_node);
		cn = cn ? cn->next : t->children.next;
		if (cn == &t->children) {
			tn = tn->next;
			cn = nullptr;
			continue;
		}
		struct task_struct *child = list_entry(cn, struct task_struct, sibling);
		int res = visitor(child, data);
		if (res < 0)
			break;
		if (res > 0) {
			leader = child;
			tn = child->signal->thread_head.next;
			cn = nullptr;
		}
	}
	read_unlock(&tasklist_lock);
}

// Marks every descendant as having a subreaper above it, not below one already marked and
// not below a namespace's init, which reaps its own.
int propagate_has_child_subreaper(struct task_struct *p, void *)
{
	if (p->signal->has_child_subreaper || pid_nr_ns(task_pid(p), ns_of_pid(task_pid(p))) == 1)
		return 0;
	p->signal->has_child_subreaper = 1;
	return 1;
}

} // namespace

DEFINE_TRACE(virelan_vh_syscall_prctl_finished, TP_PROTO(int option, struct task_struct *task),
	     TP_ARGS(option, task));

SYSCALL_DEFINE5(prctl, int, option, unsigned long, arg2, unsigned long, arg3, unsigned long, arg4, unsigned long,
		arg5)
{
	struct task_struct *me = current;
	long error = security_task_prctl(option, arg2, arg3, arg4, arg5);
	if (error != -ENOSYS)
		return error;

	error = 0;
	switch (option) {
	case PR_SET_PDEATHSIG:
		if (arg2 > _NSIG)
			return -EINVAL;
		me->pdeath_signal = (int)arg2;
		break;
	case PR_GET_PDEATHSIG:
		error = put_user(me->pdeath_signal, (int __user *)arg2);
		break;
	case PR_GET_DUMPABLE:
		error = me->mm ? get_dumpable(me->mm) : 0;
		break;
	case PR_SET_DUMPABLE:
		if (arg2 != SUID_DUMP_DISABLE && arg2 != SUID_DUMP_USER)
			return -EINVAL;
		if (me->mm)
			set_dumpable(me->mm, (int)arg2);
		break;
	case PR_GET_TIMING:
		error = PR_TIMING_STATISTICAL;
		break;
	case PR_SET_TIMING:
		if (arg2 != PR_TIMING_STATISTICAL)
			error = -EINVAL;
		break;
	case PR_SET_NAME:
		error = prctl_set_name((const char __user *)arg2);
		if (error)
			return error;
		break;
	case PR_GET_NAME: {
		char comm[TASK_COMM_LEN];
		memcpy(comm, me->comm, sizeof(comm));
		comm[sizeof(comm) - 1] = 0;
		if (copy_to_user((char __user *)arg2, comm, sizeof(comm)))
			return -EFAULT;
		break;
	}
	case PR_GET_SECCOMP:
		error = prctl_get_seccomp();
		break;
	case PR_SET_SECCOMP:
		error = prctl_set_seccomp(arg2, (void __user *)arg3);
		break;
	case PR_SET_TIMERSLACK:
		me->timer_slack_ns = arg2 == 0 ? me->default_timer_slack_ns : arg2;
		break;
	case PR_GET_TIMERSLACK:
		error = (long)me->timer_slack_ns;
		break;
	case PR_TASK_PERF_EVENTS_DISABLE:
		error = perf_event_task_disable();
		break;
	case PR_TASK_PERF_EVENTS_ENABLE:
		error = perf_event_task_enable();
		break;
	case PR_MCE_KILL:
		error = prctl_mce_kill(arg2, arg3, arg4, arg5);
		break;
	case PR_MCE_KILL_GET:
		if (arg2 | arg3 | arg4 | arg5)
			return -EINVAL;
		if (me->flags & PF_MCE_PROCESS)
			error = (me->flags & PF_MCE_EARLY) ? PR_MCE_KILL_EARLY : PR_MCE_KILL_LATE;
		else
			error = PR_MCE_KILL_DEFAULT;
		break;
	case PR_SET_CHILD_SUBREAPER:
		me->signal->is_child_subreaper = !!arg2;
		if (arg2)
			walk_process_tree(me, propagate_has_child_subreaper, nullptr);
		break;
	case PR_GET_CHILD_SUBREAPER:
		error = put_user((int)me->signal->is_child_subreaper, (int __user *)arg2);
		break;
	case PR_SET_NO_NEW_PRIVS:
		if (arg2 != 1 || arg3 || arg4 || arg5)
			return -EINVAL;
		task_set_no_new_privs(me);
		break;
	case PR_GET_NO_NEW_PRIVS:
		if (arg2 || arg3 || arg4 || arg5)
			return -EINVAL;
		return task_no_new_privs(me) ? 1 : 0;
	case PR_SET_THP_DISABLE:
		if (arg3 || arg4 || arg5)
			return -EINVAL;
		if (me->mm) {
			if (arg2)
				set_bit(MMF_DISABLE_THP, &me->mm->flags);
			else
				clear_bit(MMF_DISABLE_THP, &me->mm->flags);
		}
		break;
	case PR_GET_THP_DISABLE:
		if (arg2 || arg3 || arg4 || arg5)
			return -EINVAL;
		error = me->mm && (__atomic_load_n(&me->mm->flags, __ATOMIC_RELAXED) & (1UL << MMF_DISABLE_THP));
		break;
	case PR_SVE_SET_VL:
		error = sve_set_current_vl(arg2);
		break;
	case PR_SVE_GET_VL:
		error = sve_get_current_vl();
		break;
	case PR_PAC_RESET_KEYS:
		if (arg3 || arg4 || arg5)
			return -EINVAL;
		error = ptrauth_prctl_reset_keys(me, arg2);
		if (error)
			return error;
		break;
	default:
		// Includes the memory-protection extension calls, which this machine lacks, and
		// the unaligned-access, FP-emulation, FP-exception, endian, TSC, tid-address and
		// FP-mode controls that this architecture does not have.
		error = -EINVAL;
		break;
	}
	// Invalid arguments and faults returned early; what got here was handled.
	trace_virelan_vh_syscall_prctl_finished(option, me);
	return error;
}
