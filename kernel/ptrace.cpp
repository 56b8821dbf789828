// Process tracing, the architecture-independent half: who may trace whom, attaching and
// detaching, the requests of the ptrace call on a stopped tracee, and the links a tracer's
// exit or a fork leaves behind. The tracee's stops live in the signal code.
#include <ombri/ptrace.h>
#include <ombri/bug.h>
#include <ombri/capability.h>
#include <ombri/compat.h>
#include <ombri/cred.h>
#include <ombri/errno.h>
#include <ombri/mm.h>
#include <ombri/mutex.h>
#include <ombri/pid.h>
#include <ombri/rcupdate.h>
#include <ombri/sched.h>
#include <ombri/sched/jobctl.h>
#include <ombri/sched/signal.h>
#include <ombri/sched_coredump.h>
#include <ombri/security.h>
#include <ombri/signal.h>
#include <ombri/signal_struct.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/syscalls.h>
#include <ombri/task.h>
#include <ombri/uaccess.h>
#include <ombri/uio.h>
#include <ombri/wait_bit.h>
#include <asm/debug-monitors.h>
#include <asm/thread_info.h>

namespace {

// A check made with PTRACE_MODE_NOAUDIT takes the variant that leaves no audit record. Either way
// the capability is looked for in ns, which the callers take from the target, not from the current
// task.
bool ptrace_has_cap(struct user_namespace *ns, unsigned int mode)
{
	if (mode & PTRACE_MODE_NOAUDIT)
		return has_ns_capability_noaudit(current, ns, CAP_SYS_PTRACE);
	return has_ns_capability(current, ns, CAP_SYS_PTRACE);
}

// The tracee stays frozen (not even killable) for the one request; 0 when it could be.
bool ptrace_freeze_traced(struct task_struct *task)
{
	bool ret = false;
	// A listening tracee is woken by a new trap: it must not be frozen.
	if (task->jobctl & JOBCTL_LISTENING)
		return ret;
	spin_lock_irq(&task->sighand->siglock);
	if (READ_ONCE(task->state) == TASK_TRACED && !__fatal_signal_pending(task)) {
		// Without the wake-on-kill part of TASK_TRACED the state no longer matches a fatal
		// signal's wake-up, so the child cannot start running under the request.
		task->state = __TASK_TRACED;
		ret = true;
	}
	spin_unlock_irq(&task->sighand->siglock);
	return ret;
}

// Ends the freeze made by ptrace_freeze_traced. The first look at the state takes no lock and lets
// a child that was resumed, or was not frozen at all, pass untouched; the second, under siglock,
// is the one that decides.
void ptrace_unfreeze_traced(struct task_struct *task)
{
	if (READ_ONCE(task->state) != __TASK_TRACED)
		return;
	WARN_ON(!task->ptrace || task->parent != current);
	spin_lock_irq(&task->sighand->siglock);
	if (READ_ONCE(task->state) == __TASK_TRACED) {
		// A kill that arrived during the freeze could not wake the child, so the wake is made up
		// for here. Otherwise the killable traced state comes back, ready for the next request.
		if (__fatal_signal_pending(task))
			wake_up_state(task, __TASK_TRACED);
		else
			task->state = TASK_TRACED;
	}
	spin_unlock_irq(&task->sighand->siglock);
}

// The child must be traced by the caller and, unless ignore_state, stopped for it.
int ptrace_check_attach(struct task_struct *child, bool ignore_state)
{
	// The same error stands for a child that is not the caller's tracee and for one that is not
	// stopped.
	int ret = -ESRCH;
	read_lock(&tasklist_lock);
	if (child->ptrace && child->parent == current) {
		// Each freeze is undone before the tracer's next request, so a child found frozen already
		// means that this pairing was broken.
		WARN_ON(READ_ONCE(child->state) == __TASK_TRACED);
		if (ignore_state || ptrace_freeze_traced(child))
			ret = 0;
	}
	read_unlock(&tasklist_lock);
	if (!ret && !ignore_state) {
		// The freeze changes just the state word, and the child may still be on its way off its
		// CPU. The wait comes after tasklist_lock is dropped, and once it succeeds the saved
		// registers are fit to use.
		if (!wait_task_inactive(child, __TASK_TRACED)) {
			// It left the stop after all (a fatal signal): nothing to act on.
			WARN_ON(READ_ONCE(child->state) == __TASK_TRACED);
			ret = -ESRCH;
		}
	}
	return ret;
}

// Lock order: cred_guard_mutex outermost, task_lock for the access check alone, then tasklist_lock
// with siglock inside it. On an error the task has not been linked or marked.
int ptrace_attach(struct task_struct *task, long request, unsigned long addr, unsigned long flags)
{
	bool seize = request == PTRACE_SEIZE;
	int retval;
	// A seize has no use for addr, which must be 0, and brings its options in flags; a plain
	// attach ignores both and starts with no options.
	if (seize) {
		if (addr != 0)
			return -EIO;
		if (flags & ~(unsigned long)PTRACE_O_MASK)
			return -EIO;
		if (flags & PTRACE_O_SUSPEND_SECCOMP)
			return -EINVAL;
		// The options sit above the PT_ state bits in one word: option bit 0 lands on bit
		// PT_OPT_FLAG_SHIFT, bit 3 three places higher.
		flags = PT_PTRACED | PT_SEIZED | (flags << PT_OPT_FLAG_SHIFT);
	} else {
		flags = PT_PTRACED;
	}
	if (unlikely(task->flags & PF_KTHREAD))
		return -EPERM;
	if (same_thread_group(task, current))
		return -EPERM;
	// Exec may not change the tracee's credentials half-way through the attach.
	if (mutex_lock_interruptible(&task->signal->cred_guard_mutex))
		return -ERESTARTNOINTR;
	task_lock(task);
	retval = ptrace_may_access_locked(task, PTRACE_MODE_ATTACH_REALCREDS);
	task_unlock(task);
	if (retval)
		goto unlock_creds;
	// Held for writing, the lock makes the exit and ptrace tests and the link one step: of two
	// tracers racing for the task, the second finds ptrace set and gets -EPERM.
	write_lock_irq(&tasklist_lock);
	retval = -EPERM;
	if (unlikely(task->exit_state))
		goto unlock_tasklist;
	if (task->ptrace)
		goto unlock_tasklist;
	// Marked and linked before SIGSTOP is sent, so the resulting stop is already reported to the
	// new tracer. A seized task is left running.
	task->ptrace = (unsigned int)flags;
	__ptrace_link(task, current, current_cred());
	if (!seize)
		send_sig_info(SIGSTOP, SEND_SIG_PRIV, task);
	// The state test and the jobctl change need one hold of siglock, or a SIGCONT could set the
	// task running between them.
	spin_lock(&task->sighand->siglock);
	// An already stopped task re-enters its stop as a traced one, for the tracer to see.
	if (READ_ONCE(task->state) & __TASK_STOPPED &&
	    task_set_jobctl_pending(task, JOBCTL_TRAP_STOP | JOBCTL_TRAPPING))
		signal_wake_up_state(task, __TASK_STOPPED);
	spin_unlock(&task->sighand->siglock);
	retval = 0;
unlock_tasklist:
	write_unlock_irq(&tasklist_lock);
unlock_creds:
	mutex_unlock(&task->signal->cred_guard_mutex);
	// On its way from stopped to traced the task runs for a moment, and waiting for the bit to
	// clear hides that from the tracer. The wait sleeps, so it follows the last unlock; a fatal
	// signal may cut it short, and the attach still counts as done.
	if (!retval)
		wait_on_bit(&task->jobctl, JOBCTL_TRAPPING_BIT, TASK_KILLABLE);
	return retval;
}

// Makes the real parent the tracer, with the caller's own credentials recorded for it. A task
// already traced gets -EPERM; with an exiting parent no link is made, yet the result is still the
// security check's 0.
int ptrace_traceme(void)
{
	int ret = -EPERM;
	write_lock_irq(&tasklist_lock);
	if (!current->ptrace) {
		ret = security_ptrace_traceme(current->parent);
		// A parent that is exiting would leave a tracee nobody reaps.
		if (!ret && !(current->real_parent->flags & PF_EXITING)) {
			current->ptrace = PT_PTRACED;
			__ptrace_link(current, current->real_parent, current_cred());
		}
	}
	write_unlock_irq(&tasklist_lock);
	return ret;
}

// Signals count from 1 and the action table from 0, hence the - 1. Ignoring SIGCHLD and setting
// SA_NOCLDWAIT both mean that nobody will wait for the children, so a zombie need not be kept.
bool ignoring_children(struct sighand_struct *sigh)
{
	spin_lock(&sigh->siglock);
	bool ret = (sigh->action[SIGCHLD - 1].sa.sa_handler == SIG_IGN) ||
		   (sigh->action[SIGCHLD - 1].sa.sa_flags & SA_NOCLDWAIT);
	spin_unlock(&sigh->siglock);
	return ret;
}

// Under tasklist_lock (write): true when the unlinked zombie p is now dead to everyone.
bool __ptrace_detach(struct task_struct *tracer, struct task_struct *p)
{
	bool dead;
	__ptrace_unlink(p);
	if (p->exit_state != EXIT_ZOMBIE)
		return false;
	// Outside a trace nobody waits for a thread that is not the leader, so it is dead at once. A
	// leader whose group still has other threads stays a zombie for now.
	dead = !thread_group_leader(p);
	// For the last one of its group it depends on the real parent. One outside the tracer's group
	// is notified now, and that call's result decides; if the tracer's group is itself the parent,
	// the zombie goes only when it ignores its children.
	if (!dead && thread_group_empty(p)) {
		if (!same_thread_group(p->real_parent, tracer))
			dead = do_notify_parent(p, p->exit_signal);
		else if (ignoring_children(tracer->sighand)) {
			__wake_up_parent(p, tracer);
			dead = true;
		}
	}
	// Set under the write lock, this hands p to the caller, which has to release it: ptrace_detach
	// does so itself, exit_ptrace puts it on a list.
	if (dead)
		p->exit_state = EXIT_DEAD;
	return dead;
}

// data is the signal to pass on, or 0 for none. It is checked before anything changes, so a bad
// number leaves the child attached.
int ptrace_detach(struct task_struct *child, unsigned int data)
{
	if (!valid_signal((int)data))
		return -EIO;
	ptrace_disable(child);
	write_lock_irq(&tasklist_lock);
	WARN_ON(!child->ptrace || child->exit_state);
	child->exit_code = (int)data;
	bool dead = __ptrace_detach(current, child);
	write_unlock_irq(&tasklist_lock);
	// Done after tasklist_lock is dropped. The reference taken in ptrace_call keeps the task
	// structure valid until that function's own put.
	if (dead)
		release_task(child);
	return 0;
}

// The resuming requests differ only in three switches, and each is either set or cleared here, so
// nothing lingers from the last resume: PTRACE_CONT after PTRACE_SYSCALL turns the system-call
// stops off again.
int ptrace_resume(struct task_struct *child, long request, unsigned long data)
{
	if (!valid_signal((int)data))
		return -EIO;
	if (request == PTRACE_SYSCALL)
		set_ti_thread_flag(&child->thread_info, TIF_SYSCALL_TRACE);
	else
		clear_ti_thread_flag(&child->thread_info, TIF_SYSCALL_TRACE);
	if (request == PTRACE_SYSEMU || request == PTRACE_SYSEMU_SINGLESTEP)
		set_ti_thread_flag(&child->thread_info, TIF_SYSCALL_EMU);
	else
		clear_ti_thread_flag(&child->thread_info, TIF_SYSCALL_EMU);
	if (request == PTRACE_SINGLESTEP || request == PTRACE_SYSEMU_SINGLESTEP)
		user_enable_single_step(child);
	else
		user_disable_single_step(child);
	// With other threads in the tracer's group, one of them may be reading the code.
	bool need_siglock = data && !thread_group_empty(current);
	if (need_siglock)
		spin_lock_irq(&child->sighand->siglock);
	// The signal the child takes with it from the stop, 0 for none. It must be in place before the
	// wake, since the child may run on another CPU at once.
	child->exit_code = (int)data;
	wake_up_state(child, __TASK_TRACED);
	if (need_siglock)
		spin_unlock_irq(&child->sighand->siglock);
	return 0;
}

// On true the caller holds siglock with interrupts off and must unlock with the same flags; on
// false nothing is held.
bool lock_task_sighand_of(struct task_struct *child, unsigned long *flags)
{
	struct sighand_struct *sighand = child->sighand;
	if (!sighand)
		return false;
	spin_lock_irqsave(&sighand->siglock, *flags);
	return true;
}

// -ESRCH means the child has no signal handlers left, -EINVAL that its present state has no
// siginfo. The copy goes to a kernel buffer, as a user copy could sleep and must not happen under
// siglock.
int ptrace_getsiginfo(struct task_struct *child, kernel_siginfo_t *info)
{
	unsigned long flags;
	int error = -ESRCH;
	if (lock_task_sighand_of(child, &flags)) {
		error = -EINVAL;
		if (likely(child->last_siginfo != nullptr)) {
			*info = *child->last_siginfo;
			error = 0;
		}
		spin_unlock_irqrestore(&child->sighand->siglock, flags);
	}
	return error;
}

int ptrace_setsiginfo(struct task_struct *child, const kernel_siginfo_t *info)
{
	unsigned long flags;
	int error = -ESRCH;
	if (lock_task_sighand_of(child, &flags)) {
		error = -EINVAL;
		if (likely(child->last_siginfo != nullptr)) {
			*child->last_siginfo = *info;
			error = 0;
		}
		spin_unlock_irqrestore(&child->sighand->siglock, flags);
	}
	return error;
}

int ptrace_setoptions(struct task_struct *child, unsigned long data)
{
	if (data & ~(unsigned long)PTRACE_O_MASK)
		return -EINVAL;
	// Seccomp is not built: there is no filter to suspend.
	if (data & PTRACE_O_SUSPEND_SECCOMP)
		return -EINVAL;
	// Options are replaced as a whole: one missing from data is switched off, while PT_PTRACED and
	// PT_SEIZED stay. The word is built in a local, so the child's field goes from old to new in
	// one store.
	unsigned int flags = child->ptrace;
	flags &= ~((unsigned int)PTRACE_O_MASK << PT_OPT_FLAG_SHIFT);
	flags |= (unsigned int)(data << PT_OPT_FLAG_SHIFT);
	child->ptrace = flags;
	return 0;
}

// The stop in progress as the system-call information's op: entry, exit or none.
u8 ptrace_syscall_op(struct task_struct *child)
{
	kernel_siginfo_t *info = child->last_siginfo;
	if (!info || info->si_signo != SIGTRAP)
		return PTRACE_SYSCALL_INFO_NONE;
	// SIGTRAP is 5, so codes 5 and 0x85 both mark a system-call stop, the second under
	// PTRACE_O_TRACESYSGOOD. Only the event message tells entry from exit.
	if (info->si_code == SIGTRAP || info->si_code == (SIGTRAP | 0x80)) {
		if (child->ptrace_message == PTRACE_EVENTMSG_SYSCALL_ENTRY)
			return PTRACE_SYSCALL_INFO_ENTRY;
		if (child->ptrace_message == PTRACE_EVENTMSG_SYSCALL_EXIT)
			return PTRACE_SYSCALL_INFO_EXIT;
	}
	return PTRACE_SYSCALL_INFO_NONE;
}

// Copies at most user_size bytes but returns the full size of the record, so a caller can tell it
// was cut: for a record of 80 bytes and a buffer of 24, 24 are written and 80 returned.
int ptrace_get_syscall_info(struct task_struct *child, unsigned long user_size, void __user *datavp)
{
	struct ptrace_syscall_info info = {};
	info.op = ptrace_syscall_op(child);
	ptrace_syscall_regs(child, &info);
	// Outside a system-call stop just the common head is reported, up to where the part for each
	// op begins.
	unsigned long actual_size = __builtin_offsetof(struct ptrace_syscall_info, entry);
	if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
		actual_size = __builtin_offsetof(struct ptrace_syscall_info, entry.args) + sizeof(info.entry.args);
	} else if (info.op == PTRACE_SYSCALL_INFO_EXIT) {
		actual_size = __builtin_offsetof(struct ptrace_syscall_info, exit.is_error) + sizeof(info.exit.is_error);
		info.entry = {};
		struct ptrace_syscall_info regs = {};
		ptrace_syscall_regs(child, &regs);
		info.exit.rval = regs.exit.rval;
		// Values from -4095 to -1 are error numbers: -14 sets is_error, while -5000 and 0 do not.
		info.exit.is_error = regs.exit.rval < 0 && regs.exit.rval >= -4095;
	}
	unsigned long write_size = user_size < actual_size ? user_size : actual_size;
	return copy_to_user(datavp, &info, write_size) ? -EFAULT : (int)actual_size;
}

int ptrace_regset(struct task_struct *child, long request, unsigned int type, void *kbuf, size_t *len)
{
	if (request == PTRACE_GETREGSET)
		return ptrace_regset_get(child, type, kbuf, len);
	return ptrace_regset_set(child, type, kbuf, *len);
}

// The register-set transfer through a kernel bounce buffer no larger than the set: as it
// reads now for a read, the most it takes for a write.
int ptrace_regset_iov(struct task_struct *child, long request, unsigned int type, void __user *base, size_t *len)
{
	// A negative size is an error code for this register set and is passed on as it is.
	long size = ptrace_regset_size(child, type, request == PTRACE_SETREGSET);
	if (size < 0)
		return (int)size;
	// The caller's length is cut to the set before it sizes the allocation: 4096 asked of a
	// 272-byte set becomes 272, so user space cannot choose how much kernel memory is taken.
	if (*len > (size_t)size)
		*len = (size_t)size;
	// A length of 0 still asks for one byte, so that a null result can only mean that memory ran
	// out.
	unsigned char *kbuf = static_cast<unsigned char *>(kvzalloc(*len ? *len : 1, GFP_KERNEL));
	if (!kbuf)
		return -ENOMEM;
	int ret;
	if (request == PTRACE_SETREGSET) {
		ret = copy_from_user(kbuf, base, *len) ? -EFAULT : ptrace_regset(child, request, type, kbuf, len);
	} else {
		// len goes in by pointer, and the value it holds afterwards is both what is copied out and
		// what the caller reports back.
		ret = ptrace_regset(child, request, type, kbuf, len);
		if (!ret && copy_to_user(base, kbuf, *len))
			ret = -EFAULT;
	}
	kvfree(kbuf);
	return ret;
}

int ptrace_sigmask(struct task_struct *child, long request, unsigned long addr, unsigned long data)
{
	// addr carries the size of the caller's mask, and any other size is refused rather than copied
	// in part.
	if (addr != sizeof(sigset_t))
		return -EINVAL;
	sigset_t *outset = reinterpret_cast<sigset_t *>(data);
	if (request == PTRACE_GETSIGMASK)
		return copy_to_user(outset, &child->blocked, sizeof(sigset_t)) ? -EFAULT : 0;
	sigset_t newset;
	if (copy_from_user(&newset, outset, sizeof(sigset_t)))
		return -EFAULT;
	// These two signals can't be blocked, so they are dropped quietly instead of failing the
	// request.
	sigdelset(&newset, SIGKILL);
	sigdelset(&newset, SIGSTOP);
	spin_lock_irq(&child->sighand->siglock);
	child->blocked = newset;
	spin_unlock_irq(&child->sighand->siglock);
	// Otherwise a mask saved for a temporary change, as in sigsuspend, would be restored later and
	// overwrite the one just set.
	clear_ti_thread_flag(&child->thread_info, TIF_RESTORE_SIGMASK);
	return 0;
}

// Copies queued siginfos of the tracee, 128 bytes each in the caller's layout: the count
// copied, or -EFAULT when the first one could not be.
long ptrace_peek_siginfo(struct task_struct *child, unsigned long addr, unsigned long data, bool compat)
{
	struct ptrace_peeksiginfo_args arg;
	if (copy_from_user(&arg, reinterpret_cast<const void __user *>(addr), sizeof(arg)))
		return -EFAULT;
	if (arg.flags & ~(u32)PTRACE_PEEKSIGINFO_SHARED)
		return -EINVAL;
	if (arg.nr < 0)
		return -EINVAL;
	// Signals sent to the whole process wait in the shared queue, those aimed at one thread in its
	// own.
	struct sigpending *pending =
		(arg.flags & PTRACE_PEEKSIGINFO_SHARED) ? &child->signal->shared_pending : &child->pending;
	long ret = 0;
	s32 i;
	for (i = 0; i < arg.nr;) {
		kernel_siginfo_t info;
		// Position in the queue, counted from 0: with arg.off 5 and i 2, the loop below passes
		// seven entries and takes the eighth.
		u64 off = arg.off + (u64)i;
		bool found = false;
		struct sigqueue *q;
		spin_lock_irq(&child->sighand->siglock);
		list_for_each_entry(q, &pending->list, list) {
			if (!off--) {
				info = q->info;
				found = true;
				break;
			}
		}
		// The copy to user space may sleep, so the entry is copied out first and the lock dropped.
		// The next round walks again from the head, as the old position may be gone by then.
		spin_unlock_irq(&child->sighand->siglock);
		if (!found)
			break;
		void __user *to = reinterpret_cast<void __user *>(data + (unsigned long)i * 128);
		int err = compat ? copy_siginfo_to_user32(static_cast<struct compat_siginfo __user *>(to), &info)
				 : copy_siginfo_to_user(static_cast<siginfo_t __user *>(to), &info);
		if (err) {
			ret = -EFAULT;
			break;
		}
		// Counted before the signal test, so an interrupted call still reports the entry it has
		// just copied.
		i++;
		if (signal_pending(current))
			break;
	}
	// A fault after some entries returns their count, not the error; an empty queue, or nr of 0,
	// gives 0.
	return i > 0 ? i : ret;
}

// The requests that native and compat callers share. compat matters only where the layout in user
// memory differs: the queued siginfos and the event message.
long ptrace_common(struct task_struct *child, long request, unsigned long addr, unsigned long data, bool compat)
{
	void __user *datavp = reinterpret_cast<void __user *>(data);
	switch (request) {
	case PTRACE_PEEKSIGINFO:
		return ptrace_peek_siginfo(child, addr, data, compat);
	case PTRACE_SETOPTIONS:
		return ptrace_setoptions(child, data);
	case PTRACE_GETEVENTMSG:
		// A compat caller's long has 32 bits; storing 64 would overwrite whatever lies behind it.
		if (compat)
			return put_user((u32)child->ptrace_message, static_cast<u32 __user *>(datavp));
		return put_user(child->ptrace_message, static_cast<unsigned long __user *>(datavp));
	case PTRACE_GETSIGMASK:
	case PTRACE_SETSIGMASK:
		return ptrace_sigmask(child, request, addr, data);
	case PTRACE_INTERRUPT: {
		// Only a seized child knows this kind of stop; one attached the old way is stopped by a
		// signal instead.
		if (unlikely(!(child->ptrace & PT_SEIZED)))
			return -EIO;
		unsigned long flags;
		if (!lock_task_sighand_of(child, &flags))
			return -ESRCH;
		// ptrace_call lets this request through for a running child. One that is listening sits in
		// a traced state, so the wake has to name that state; for others 0 adds no further state
		// to wake from.
		if (task_set_jobctl_pending(child, JOBCTL_TRAP_STOP))
			signal_wake_up_state(child, (child->jobctl & JOBCTL_LISTENING) ? __TASK_TRACED : 0);
		spin_unlock_irqrestore(&child->sighand->siglock, flags);
		return 0;
	}
	case PTRACE_LISTEN: {
		if (unlikely(!(child->ptrace & PT_SEIZED)))
			return -EIO;
		unsigned long flags;
		if (!lock_task_sighand_of(child, &flags))
			return -ESRCH;
		long ret = -EIO;
		kernel_siginfo_t *si = child->last_siginfo;
		// An event stop keeps its event above the low eight bits of si_code, so PTRACE_EVENT_STOP
		// << 8 | SIGTRAP passes and a plain signal stop gets -EIO.
		if (likely(si && (si->si_code >> 8) == PTRACE_EVENT_STOP)) {
			// From here on ptrace_freeze_traced refuses the child, so requests that need it
			// stopped fail until it traps again.
			child->jobctl |= JOBCTL_LISTENING;
			// A notice that came between the stop and this request would go unseen, so the child
			// is woken at once to trap anew.
			if (child->jobctl & JOBCTL_TRAP_NOTIFY)
				signal_wake_up_state(child, __TASK_TRACED);
			ret = 0;
		}
		spin_unlock_irqrestore(&child->sighand->siglock, flags);
		return ret;
	}
	case PTRACE_DETACH:
		return ptrace_detach(child, (unsigned int)data);
	case PTRACE_SINGLESTEP:
	case PTRACE_SYSEMU:
	case PTRACE_SYSEMU_SINGLESTEP:
	case PTRACE_SYSCALL:
	case PTRACE_CONT:
		return ptrace_resume(child, request, data);
	case PTRACE_KILL:
		send_sig_info(SIGKILL, SEND_SIG_PRIV, child);
		return 0;
	case PTRACE_GET_SYSCALL_INFO:
		return ptrace_get_syscall_info(child, addr, datavp);
	default:
		return -EIO;
	}
}

} // namespace

// The caller must hold task_lock, which keeps task->mm in place during the check;
// ptrace_may_access takes it, and ptrace_attach does so itself.
int ptrace_may_access_locked(struct task_struct *task, unsigned int mode)
{
	// The two sides are equal when both flags are given or neither is. Exactly one must say which
	// of the caller's ids count.
	if (!(mode & PTRACE_MODE_FSCREDS) == !(mode & PTRACE_MODE_REALCREDS)) {
		WARN(1, "denying ptrace access check without PTRACE_MODE_*CREDS\n");
		return -EPERM;
	}
	if (same_thread_group(task, current))
		return 0;
	const struct cred *cred = current_cred();
	// File-system ids suit checks made on behalf of a file access, real ids those of a direct call
	// such as the attach.
	kuid_t caller_uid = (mode & PTRACE_MODE_FSCREDS) ? cred->fsuid : cred->uid;
	kgid_t caller_gid = (mode & PTRACE_MODE_FSCREDS) ? cred->fsgid : cred->gid;
	rcu_read_lock();
	const struct cred *tcred = __task_cred(task);
	// All of the target's ids must match, not just one: a caller with uid 1000 fails against a
	// set-uid program with real uid 1000 and effective uid 0, and then needs the capability.
	bool same_ids = uid_eq(caller_uid, tcred->euid) && uid_eq(caller_uid, tcred->suid) &&
			uid_eq(caller_uid, tcred->uid) && gid_eq(caller_gid, tcred->egid) &&
			gid_eq(caller_gid, tcred->sgid) && gid_eq(caller_gid, tcred->gid);
	struct user_namespace *tns = tcred->user_ns;
	rcu_read_unlock();
	if (!same_ids && !ptrace_has_cap(tns, mode))
		return -EPERM;
	// A process that changed its ids keeps its memory from its old owner.
	struct mm_struct *mm = task->mm;
	if (mm && get_dumpable(mm) != SUID_DUMP_USER && !ptrace_has_cap(mm->user_ns, mode))
		return -EPERM;
	return security_ptrace_access_check(task, mode);
}

bool ptrace_may_access(struct task_struct *task, unsigned int mode)
{
	task_lock(task);
	int err = ptrace_may_access_locked(task, mode);
	task_unlock(task);
	return !err;
}

bool ptrace_event_enabled(struct task_struct *task, int event)
{
	return (task->ptrace & PT_EVENT_FLAG(event)) != 0;
}

void ptrace_event_pid(int event, struct pid *pid)
{
	// The tracer numbers the task in its own namespace; one that cannot see it learns 0.
	unsigned long message = 0;
	rcu_read_lock();
	struct task_struct *tracer = current->ptrace ? rcu_dereference(current->parent) : nullptr;
	if (tracer)
		message = (unsigned long)pid_nr_ns(pid, task_active_pid_ns(tracer));
	rcu_read_unlock();
	// The event may stop the task and sleep, so it comes after the RCU section, with the number
	// already worked out.
	ptrace_event(event, message);
}

// Both callers that link a task to a new tracer hold tasklist_lock for writing. The credential
// reference taken here is dropped in __ptrace_unlink.
void __ptrace_link(struct task_struct *child, struct task_struct *new_parent, const struct cred *ptracer_cred)
{
	// A task on some tracer's list already would corrupt both lists if added again.
	BUG_ON(!list_empty(&child->ptrace_entry));
	list_add(&child->ptrace_entry, &new_parent->ptraced);
	child->parent = new_parent;
	child->ptracer_cred = get_cred(ptracer_cred);
}

void __ptrace_unlink(struct task_struct *child)
{
	BUG_ON(!child->ptrace);
	clear_ti_thread_flag(&child->thread_info, TIF_SYSCALL_TRACE);
	clear_ti_thread_flag(&child->thread_info, TIF_SYSCALL_EMU);
	// Waiting and notices go back to the real parent, which did not change during the trace.
	child->parent = child->real_parent;
	list_del_init(&child->ptrace_entry);
	const struct cred *old_cred = child->ptracer_cred;
	child->ptracer_cred = nullptr;
	put_cred(old_cred);
	spin_lock(&child->sighand->siglock);
	// Cleared under siglock together with the pending traps, which have no tracer left to report
	// to; the trapping bit goes too, so that no attach keeps waiting on it.
	child->ptrace = 0;
	task_clear_jobctl_pending(child, JOBCTL_TRAP_MASK);
	task_clear_jobctl_trapping(child);
	// A group stop the tracer held off is taken up again, as an untraced task would.
	if (!(child->flags & PF_EXITING) &&
	    (child->signal->flags & SIGNAL_STOP_STOPPED || child->signal->group_stop_count)) {
		// If no stop signal is recorded in the low bits of jobctl, SIGSTOP is filled in as the one
		// to report.
		child->jobctl |= JOBCTL_STOP_PENDING;
		if (!(child->jobctl & JOBCTL_STOP_SIGMASK))
			child->jobctl |= SIGSTOP;
	}
	if (child->jobctl & JOBCTL_STOP_PENDING || READ_ONCE(child->state) & __TASK_TRACED)
		signal_wake_up_state(child, TASK_WAKEKILL);
	spin_unlock(&child->sighand->siglock);
}

// Runs under tasklist_lock, as __ptrace_detach requires. Tasks that turn out dead are gathered in
// dead for the caller to release.
void exit_ptrace(struct task_struct *tracer, struct list_head *dead)
{
	// The list head is not a tracee's link: the walk never forms a task pointer from it.
	struct list_head *node, *next;
	for (node = tracer->ptraced.next; node != &tracer->ptraced; node = next) {
		// Read first, because the detach takes p off this list and may put it on the other one.
		next = node->next;
		struct task_struct *p = list_entry(node, struct task_struct, ptrace_entry);
		if (unlikely(p->ptrace & PT_EXITKILL))
			send_sig_info(SIGKILL, SEND_SIG_PRIV, p);
		if (__ptrace_detach(tracer, p))
			list_add(&p->ptrace_entry, dead);
	}
}

// Resets what the child copied from its creator, then links it to the creator's tracer if it is to
// be traced from birth. The lists are set up first, since __ptrace_link insists on an empty entry.
void ptrace_init_task(struct task_struct *child, bool ptrace)
{
	INIT_LIST_HEAD(&child->ptrace_entry);
	INIT_LIST_HEAD(&child->ptraced);
	child->jobctl = 0;
	child->ptrace = 0;
	child->parent = child->real_parent;
	child->ptracer_cred = nullptr;
	child->ptrace_message = 0;
	child->last_siginfo = nullptr;
	if (unlikely(ptrace) && current->ptrace) {
		child->ptrace = current->ptrace;
		// The credentials are those recorded when the creator was attached, not the creator's own.
		__ptrace_link(child, current->parent, current->ptracer_cred);
		if (child->ptrace & PT_SEIZED)
			task_set_jobctl_pending(child, JOBCTL_TRAP_STOP);
		else
			sigaddset(&child->pending.signal, SIGSTOP);
		// Its creator had nothing pending, so neither has its copy of the flags: the
		// first way out to user space must see the stop.
		set_ti_thread_flag(&child->thread_info, TIF_SIGPENDING);
	}
}

// Returns the number of bytes moved. No address space and no permission both give 0, which the
// callers see as a short transfer and turn into -EIO.
int ptrace_access_vm(struct task_struct *tsk, unsigned long addr, void *buf, int len, unsigned int gup_flags)
{
	struct mm_struct *mm = get_task_mm(tsk);
	if (!mm)
		return 0;
	bool allowed = tsk->ptrace && current == tsk->parent &&
		       (get_dumpable(mm) == SUID_DUMP_USER ||
			ns_capable(mm->user_ns, CAP_SYS_PTRACE));
	int ret = allowed ? access_remote_vm(mm, addr, buf, len, gup_flags) : 0;
	mmput(mm);
	return ret;
}

// The word goes to the address in data, not into the return value; a partly read word is not
// handed out.
int generic_ptrace_peekdata(struct task_struct *tsk, unsigned long addr, unsigned long data)
{
	unsigned long tmp;
	int copied = ptrace_access_vm(tsk, addr, &tmp, sizeof(tmp), FOLL_FORCE);
	if (copied != (int)sizeof(tmp))
		return -EIO;
	return put_user(tmp, reinterpret_cast<unsigned long __user *>(data));
}

// data is the word itself here, so its local copy serves as the buffer.
int generic_ptrace_pokedata(struct task_struct *tsk, unsigned long addr, unsigned long data)
{
	int copied = ptrace_access_vm(tsk, addr, &data, sizeof(data), FOLL_FORCE | FOLL_WRITE);
	return copied == (int)sizeof(data) ? 0 : -EIO;
}

long ptrace_request(struct task_struct *child, long request, unsigned long addr, unsigned long data)
{
	switch (request) {
	case PTRACE_PEEKTEXT:
	case PTRACE_PEEKDATA:
		return generic_ptrace_peekdata(child, addr, data);
	case PTRACE_POKETEXT:
	case PTRACE_POKEDATA:
		return generic_ptrace_pokedata(child, addr, data);
	case PTRACE_GETSIGINFO:
	case PTRACE_SETSIGINFO: {
		kernel_siginfo_t siginfo;
		siginfo_t __user *datavp = reinterpret_cast<siginfo_t __user *>(data);
		if (request == PTRACE_GETSIGINFO) {
			int ret = ptrace_getsiginfo(child, &siginfo);
			return ret ? ret : copy_siginfo_to_user(datavp, &siginfo);
		}
		if (copy_siginfo_from_user(&siginfo, datavp))
			return -EFAULT;
		return ptrace_setsiginfo(child, &siginfo);
	}
	case PTRACE_GETREGSET:
	case PTRACE_SETREGSET: {
		struct iovec kiov;
		struct iovec __user *uiov = reinterpret_cast<struct iovec __user *>(data);
		if (copy_from_user(&kiov, uiov, sizeof(kiov)))
			return -EFAULT;
		// The caller's iov_len is both room and answer: it goes in as the limit, and on success
		// the length actually used is written back.
		size_t len = kiov.iov_len;
		int ret = ptrace_regset_iov(child, request, (unsigned int)addr, kiov.iov_base, &len);
		if (!ret)
			ret = put_user(len, &uiov->iov_len);
		return ret;
	}
	default:
		return ptrace_common(child, request, addr, data, false);
	}
}

long compat_ptrace_request(struct task_struct *child, long request, unsigned long addr, unsigned long data)
{
	switch (request) {
	case PTRACE_PEEKTEXT:
	case PTRACE_PEEKDATA: {
		u32 word;
		int copied = ptrace_access_vm(child, addr, &word, sizeof(word), FOLL_FORCE);
		if (copied != (int)sizeof(word))
			return -EIO;
		return put_user(word, reinterpret_cast<u32 __user *>(data));
	}
	case PTRACE_POKETEXT:
	case PTRACE_POKEDATA: {
		// The width of the transfer is that of the compat word: four bytes are written, and the
		// next four in the child are left alone.
		u32 word = (u32)data;
		int copied = ptrace_access_vm(child, addr, &word, sizeof(word), FOLL_FORCE | FOLL_WRITE);
		return copied == (int)sizeof(word) ? 0 : -EIO;
	}
	case PTRACE_GETSIGINFO:
	case PTRACE_SETSIGINFO: {
		kernel_siginfo_t siginfo;
		struct compat_siginfo __user *datavp = reinterpret_cast<struct compat_siginfo __user *>(data);
		if (request == PTRACE_GETSIGINFO) {
			int ret = ptrace_getsiginfo(child, &siginfo);
			return ret ? ret : copy_siginfo_to_user32(datavp, &siginfo);
		}
		if (copy_siginfo_from_user32(&siginfo, datavp))
			return -EFAULT;
		return ptrace_setsiginfo(child, &siginfo);
	}
	case PTRACE_GETREGSET:
	case PTRACE_SETREGSET: {
		struct compat_iovec kiov;
		struct compat_iovec __user *uiov = reinterpret_cast<struct compat_iovec __user *>(data);
		if (copy_from_user(&kiov, uiov, sizeof(kiov)))
			return -EFAULT;
		// The fields are widened from the 32-bit iovec, so that the same ptrace_regset_iov serves
		// both kinds of caller.
		size_t len = kiov.iov_len;
		int ret = ptrace_regset_iov(child, request, (unsigned int)addr,
					    reinterpret_cast<void __user *>((unsigned long)kiov.iov_base), &len);
		if (!ret)
			ret = put_user((u32)len, &uiov->iov_len);
		return ret;
	}
	default:
		return ptrace_common(child, request, addr, data, true);
	}
}

namespace {

long ptrace_call(long request, long pid, unsigned long addr, unsigned long data, bool compat)
{
	if (request == PTRACE_TRACEME)
		return ptrace_traceme();
	// The lookup is valid only inside the RCU section; the reference taken there keeps the task
	// usable afterwards, and each path below drops it.
	rcu_read_lock();
	struct task_struct *child = find_task_by_vpid((pid_t)pid);
	if (child)
		get_task_struct(child);
	rcu_read_unlock();
	if (!child)
		return -ESRCH;
	long ret;
	if (request == PTRACE_ATTACH || request == PTRACE_SEIZE) {
		ret = ptrace_attach(child, request, addr, data);
		goto out_put_task_struct;
	}
	// A kill or an interrupt is meant for a child that may be running, so these two skip the
	// stopped test and the freeze; being its tracer is still required.
	ret = ptrace_check_attach(child, request == PTRACE_KILL || request == PTRACE_INTERRUPT);
	if (ret < 0)
		goto out_put_task_struct;
	ret = compat ? compat_arch_ptrace(child, request, addr, data) : arch_ptrace(child, request, addr, data);
	// After a successful detach the child is no longer the caller's, and the unfreeze warns about
	// just that. A failed detach leaves it traced, so it must be thawed like after other requests.
	if (ret || request != PTRACE_DETACH)
		ptrace_unfreeze_traced(child);
out_put_task_struct:
	put_task_struct(child);
	return ret;
}

} // namespace

SYSCALL_DEFINE4(ptrace, long, request, long, pid, unsigned long, addr, unsigned long, data)
{
	return ptrace_call(request, pid, addr, data, false);
}

COMPAT_SYSCALL_DEFINE4(ptrace, s32, request, s32, pid, u32, addr, u32, data)
{
	return ptrace_call(request, pid, addr, data, true);
}
