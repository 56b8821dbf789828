// Signals: generation (from the kernel, other tasks and timers), the per-thread and per-group
// queues, the choice of the thread that takes a group signal, the stop, continue and fatal
// effects applied when a signal is sent, the delivery loop the return to user space runs,
// group stops and the reports to the parent.
//
// Locking: sighand->siglock (interrupts off) guards the actions, every pending set of the
// group, each thread's blocked mask and job-control bits, and the stop counters. The
// tasklist lock is held for reading while process groups are walked and parents told.
#include <ombri/audit.h>
#include <ombri/security.h>
#include <ombri/coredump.h>
#include <ombri/capability.h>
#include <ombri/cgroup.h>
#include <ombri/cred.h>
#include <ombri/errno.h>
#include <ombri/freezer.h>
#include <ombri/jiffies.h>
#include <ombri/oom.h>
#include <ombri/pid.h>
#include <ombri/pid_namespace.h>
#include <ombri/printk.h>
#include <ombri/ratelimit.h>
#include <ombri/ptrace.h>
#include <ombri/rcupdate.h>
#include <ombri/wait_bit.h>
#include <ombri/sched.h>
#include <ombri/sched/jobctl.h>
#include <ombri/sched/signal.h>
#include <ombri/sched_user.h>
#include <ombri/signal.h>
#include <ombri/signal_calls.h>
#include <ombri/signal_struct.h>
#include <ombri/slab.h>
#include <ombri/spinlock.h>
#include <ombri/string.h>
#include <ombri/task.h>
#include <ombri/task_work.h>
#include <ombri/uidgid.h>
#include <ombri/uprobes.h>
#include <trace/events/signal.h>

int print_fatal_signals;

namespace {

struct kmem_cache *sigqueue_cachep;

__sighandler_t sig_handler(struct task_struct *t, int sig) { return t->sighand->action[sig - 1].sa.sa_handler; }

bool sig_handler_ignored(__sighandler_t handler, int sig)
{
	return handler == SIG_IGN || (handler == SIG_DFL && sig_kernel_ignore(sig));
}

bool is_global_init(struct task_struct *t) { return task_tgid_nr(t) == 1; }

bool sig_task_ignored(struct task_struct *t, int sig, bool force)
{
	__sighandler_t handler = sig_handler(t, sig);
	// The system's init takes neither SIGKILL nor SIGSTOP from anyone.
	if (unlikely(is_global_init(t) && sig_kernel_only(sig)))
		return true;
	if (unlikely(t->signal->flags & SIGNAL_UNKILLABLE) && handler == SIG_DFL && !(force && sig_kernel_only(sig)))
		return true;
	if (unlikely((t->flags & PF_KTHREAD) && handler == SIG_KTHREAD_KERNEL && !force))
		return true;
	return sig_handler_ignored(handler, sig);
}

// A blocked signal is never ignored at generation: the handler may change before it is
// unblocked.
bool sig_ignored(struct task_struct *t, int sig, bool force)
{
	if (sigismember(&t->blocked, sig) || sigismember(&t->real_blocked, sig))
		return false;
	return sig_task_ignored(t, sig, force);
}

bool sig_fatal(struct task_struct *t, int sig)
{
	return !siginmask(sig, SIG_KERNEL_IGNORE_MASK | SIG_KERNEL_STOP_MASK) && sig_handler(t, sig) == SIG_DFL;
}

bool has_pending_signals(const sigset_t *signal, const sigset_t *blocked)
{
	return (signal->sig[0] & ~blocked->sig[0]) != 0;
}

bool recalc_sigpending_tsk(struct task_struct *t)
{
	if ((t->jobctl & (JOBCTL_PENDING_MASK | JOBCTL_TRAP_FREEZE)) || has_pending_signals(&t->pending.signal, &t->blocked) ||
	    has_pending_signals(&t->signal->shared_pending.signal, &t->blocked)) {
		set_ti_thread_flag(&t->thread_info, TIF_SIGPENDING);
		return true;
	}
	return false;
}

void recalc_sigpending_and_wake(struct task_struct *t)
{
	if (recalc_sigpending_tsk(t))
		signal_wake_up_state(t, 0);
}

void signal_wake_up(struct task_struct *t, bool resume) { signal_wake_up_state(t, resume ? TASK_WAKEKILL : 0); }

bool is_si_special(const kernel_siginfo_t *info) { return info <= SEND_SIG_PRIV; }

kernel_siginfo_t *si_special(int priv) { return priv ? SEND_SIG_PRIV : SEND_SIG_NOINFO; }

bool si_fromuser(const kernel_siginfo_t *info)
{
	return info == SEND_SIG_NOINFO || (!is_si_special(info) && info->si_code <= 0);
}

// ---- The queue entries and their charge to the receiving user. ----

void print_dropped_signal(int sig)
{
	static DEFINE_RATELIMIT_STATE(ratelimit_state, 5 * HZ, 10);
	if (!print_fatal_signals)
		return;
	if (!__ratelimit(&ratelimit_state))
		return;
	printk(KERN_INFO "%s/%d: reached RLIMIT_SIGPENDING, dropped signal %d\n", current->comm, current->pid, sig);
}

void uncharge_user(struct user_struct *user)
{
	if (atomic_dec_and_test(&user->sigpending))
		free_uid(user);
}

struct sigqueue *sigqueue_alloc_charged(int sig, struct task_struct *t, gfp_t flags, bool override_rlimit)
{
	struct sigqueue *q = nullptr;
	rcu_read_lock();
	struct user_struct *user = __task_cred(t)->user;
	int pending = atomic_inc_return(&user->sigpending);
	if (pending == 1)
		get_uid(user);
	rcu_read_unlock();
	if (override_rlimit || (unsigned long)pending <= task_rlimit(t, RLIMIT_SIGPENDING))
		q = static_cast<struct sigqueue *>(kmem_cache_alloc(sigqueue_cachep, flags));
	else
		print_dropped_signal(sig);
	if (unlikely(!q)) {
		uncharge_user(user);
		return nullptr;
	}
	INIT_LIST_HEAD(&q->list);
	q->flags = 0;
	q->user = user;
	return q;
}

void sigqueue_release(struct sigqueue *q)
{
	if (q->flags & SIGQUEUE_PREALLOC)
		return;
	uncharge_user(q->user);
	kmem_cache_free(sigqueue_cachep, q);
}

// Removes the signals of `mask` from a queue.
void flush_sigqueue_mask(const sigset_t *mask, struct sigpending *s)
{
	sigset_t m;
	sigandsets(&m, mask, &s->signal);
	if (sigisemptyset(&m))
		return;
	signandsets(&s->signal, &s->signal, mask);
	struct sigqueue *q, *n;
	list_for_each_entry_safe(q, n, &s->list, list) {
		if (sigismember(mask, q->info.si_signo)) {
			list_del_init(&q->list);
			sigqueue_release(q);
		}
	}
}

void flush_sig_in_group(struct task_struct *p, unsigned long mask)
{
	sigset_t m;
	siginitset(&m, mask);
	flush_sigqueue_mask(&m, &p->signal->shared_pending);
	struct task_struct *t;
	for_each_thread(p, t)
		flush_sigqueue_mask(&m, &t->pending);
}

// ---- Job control. ----

} // namespace

bool task_set_jobctl_pending(struct task_struct *task, unsigned long mask)
{
	if (unlikely(fatal_signal_pending(task) || (task->flags & PF_EXITING)))
		return false;
	if (mask & JOBCTL_STOP_SIGMASK)
		task->jobctl &= ~JOBCTL_STOP_SIGMASK;
	task->jobctl |= mask;
	return true;
}

// The attacher waits for the tracee to be back in its stop as a traced one.
void task_clear_jobctl_trapping(struct task_struct *task)
{
	if (unlikely(task->jobctl & JOBCTL_TRAPPING)) {
		task->jobctl &= ~JOBCTL_TRAPPING;
		__atomic_thread_fence(__ATOMIC_SEQ_CST);
		wake_up_bit(&task->jobctl, JOBCTL_TRAPPING_BIT);
	}
}

namespace {

void signal_set_stop_flags(struct signal_struct *sig, unsigned int flags)
{
	sig->flags = (sig->flags & ~SIGNAL_STOP_MASK) | flags;
}

// The task takes its part in a group stop; true when it was the last and the group is now
// stopped, which its parent is to hear of.
bool task_participate_group_stop(struct task_struct *task)
{
	struct signal_struct *sig = task->signal;
	bool consume = task->jobctl & JOBCTL_STOP_CONSUME;
	task_clear_jobctl_pending(task, JOBCTL_STOP_PENDING);
	if (!consume)
		return false;
	if (!WARN_ON_ONCE(sig->group_stop_count == 0))
		sig->group_stop_count--;
	if (!sig->group_stop_count && !(sig->flags & SIGNAL_STOP_STOPPED)) {
		signal_set_stop_flags(sig, SIGNAL_STOP_STOPPED);
		return true;
	}
	return false;
}

// Hands the group's pending signals in `which` that this exiting or blocking thread would
// have taken to other threads that can.
void retarget_shared_pending(struct task_struct *tsk, const sigset_t *which)
{
	sigset_t retarget;
	sigandsets(&retarget, &tsk->signal->shared_pending.signal, which);
	if (sigisemptyset(&retarget))
		return;
	struct task_struct *t = tsk;
	while_each_thread(tsk, t) {
		if (t->flags & PF_EXITING)
			continue;
		if (!has_pending_signals(&retarget, &t->blocked))
			continue;
		// What t does not block, t takes.
		sigandsets(&retarget, &retarget, &t->blocked);
		if (!signal_pending(t))
			signal_wake_up(t, false);
		if (sigisemptyset(&retarget))
			break;
	}
}

void __set_task_blocked(struct task_struct *tsk, const sigset_t *newset)
{
	if (signal_pending(tsk) && !thread_group_empty(tsk)) {
		sigset_t newblocked;
		signandsets(&newblocked, newset, &tsk->blocked);
		retarget_shared_pending(tsk, &newblocked);
	}
	tsk->blocked = *newset;
	recalc_sigpending();
}

// ---- Sending. ----

// The effects a signal has when it is sent, whatever its disposition: stop signals cancel a
// pending SIGCONT, SIGCONT cancels stops and wakes the group. False when it is ignored.
bool prepare_signal(int sig, struct task_struct *p, bool force)
{
	struct signal_struct *signal = p->signal;
	if (signal->flags & (SIGNAL_GROUP_EXIT | SIGNAL_GROUP_COREDUMP)) {
		// Only SIGKILL ends a core dump; an exiting group takes nothing new.
		if (!(signal->flags & SIGNAL_GROUP_EXIT))
			return sig == SIGKILL;
	} else if (sig_kernel_stop(sig)) {
		flush_sig_in_group(p, sigmask(SIGCONT));
	} else if (sig == SIGCONT) {
		flush_sig_in_group(p, SIG_KERNEL_STOP_MASK);
		struct task_struct *t;
		for_each_thread(p, t) {
			task_clear_jobctl_pending(t, JOBCTL_STOP_PENDING);
			wake_up_state(t, __TASK_STOPPED);
		}
		// The parent hears of it from the first thread that leaves the stop.
		unsigned int why = 0;
		if (signal->flags & SIGNAL_STOP_STOPPED)
			why |= SIGNAL_CLD_CONTINUED;
		else if (signal->group_stop_count)
			why |= SIGNAL_CLD_STOPPED;
		if (why) {
			signal_set_stop_flags(signal, why | SIGNAL_STOP_CONTINUED);
			signal->group_stop_count = 0;
			signal->group_exit_code = 0;
		}
	}
	return !sig_ignored(p, sig, force);
}

bool wants_signal(int sig, struct task_struct *p)
{
	if (sigismember(&p->blocked, sig))
		return false;
	if (p->flags & PF_EXITING)
		return false;
	if (sig == SIGKILL)
		return true;
	if (READ_ONCE(p->state) & (__TASK_STOPPED | __TASK_TRACED))
		return false;
	return task_curr(p) || !signal_pending(p);
}

// Chooses the thread to wake for a newly pending signal, and turns a fatal group signal into
// the group's exit at once.
void complete_signal(int sig, struct task_struct *p, enum pid_type type)
{
	struct signal_struct *signal = p->signal;
	struct task_struct *t;
	if (wants_signal(sig, p)) {
		t = p;
	} else if (type == PIDTYPE_PID || thread_group_empty(p)) {
		// Only p may take it; it will find it when it unblocks it.
		return;
	} else {
		struct task_struct *start = signal->curr_target ? signal->curr_target : p;
		t = start;
		while (!wants_signal(sig, t)) {
			t = next_thread(t);
			if (t == start)
				return;
		}
		signal->curr_target = t;
	}
	if (sig_fatal(p, sig) && !signal_group_exit(signal) && !sigismember(&t->real_blocked, sig) &&
	    !sig_kernel_coredump(sig)) {
		signal->flags = SIGNAL_GROUP_EXIT;
		signal->group_exit_code = sig;
		signal->group_stop_count = 0;
		t = p;
		do {
			task_clear_jobctl_pending(t, JOBCTL_PENDING_MASK);
			sigaddset(&t->pending.signal, SIGKILL);
			signal_wake_up(t, true);
		} while_each_thread(p, t);
		return;
	}
	signal_wake_up(t, sig == SIGKILL);
}

// A standard signal already pending is not queued a second time.
bool legacy_queue(struct sigpending *signals, int sig) { return sig < SIGRTMIN && sigismember(&signals->signal, sig); }

// Records a process-group signal in the forks in progress of the group, so that they can
// tell it came while they copied.
void record_in_forks(struct signal_struct *signal, int sig)
{
	struct multiprocess_signals *delayed;
	hlist_for_each_entry(delayed, &signal->multiprocess, node) {
		sigset_t *signal_set = &delayed->signal;
		if (sig == SIGCONT)
			sigdelsetmask(signal_set, SIG_KERNEL_STOP_MASK);
		else if (sig_kernel_stop(sig))
			sigdelset(signal_set, SIGCONT);
		sigaddset(signal_set, sig);
	}
}

int send_signal_queue(int sig, kernel_siginfo_t *info, struct task_struct *t, enum pid_type type, bool force)
{
	int ret = 0, result = TRACE_SIGNAL_IGNORED;
	struct sigpending *pending;
	if (!prepare_signal(sig, t, force))
		goto out;
	pending = (type != PIDTYPE_PID) ? &t->signal->shared_pending : &t->pending;
	result = TRACE_SIGNAL_ALREADY_PENDING;
	if (legacy_queue(pending, sig))
		goto out;
	result = TRACE_SIGNAL_DELIVERED;
	// SIGKILL and kernel threads' signals need no information and take no entry.
	if (sig == SIGKILL || (t->flags & PF_KTHREAD))
		goto out_set;
	{
		// Standard signals from the kernel may go past the limit; real-time ones never.
		bool override_rlimit = sig < SIGRTMIN && (is_si_special(info) || info->si_code >= 0);
		struct sigqueue *q = sigqueue_alloc_charged(sig, t, GFP_ATOMIC, override_rlimit);
		if (q) {
			list_add_tail(&q->list, &pending->list);
			if (info == SEND_SIG_NOINFO) {
				clear_siginfo(&q->info);
				q->info.si_signo = sig;
				q->info.si_errno = 0;
				q->info.si_code = SI_USER;
				q->info.si_pid = __task_pid_nr_ns(current, PIDTYPE_TGID, task_active_pid_ns(t));
				rcu_read_lock();
				q->info.si_uid = from_kuid_munged(__task_cred(t)->user_ns, current_uid());
				rcu_read_unlock();
			} else if (info == SEND_SIG_PRIV) {
				clear_siginfo(&q->info);
				q->info.si_signo = sig;
				q->info.si_errno = 0;
				q->info.si_code = SI_KERNEL;
				q->info.si_pid = 0;
				q->info.si_uid = 0;
			} else {
				copy_siginfo(&q->info, info);
			}
		} else if (!is_si_special(info) && sig >= SIGRTMIN && info->si_code != SI_USER) {
			// A queued real-time signal without its value would be a lie: refuse it.
			result = TRACE_SIGNAL_OVERFLOW_FAIL;
			ret = -EAGAIN;
			goto out;
		} else {
			result = TRACE_SIGNAL_LOSE_INFO;
		}
	}
out_set:
	if (waitqueue_active(&t->sighand->signalfd_wqh))
		wake_up(&t->sighand->signalfd_wqh);
	sigaddset(&pending->signal, sig);
	if (type > PIDTYPE_TGID)
		record_in_forks(t->signal, sig);
	complete_signal(sig, t, type);
out:
	trace_signal_generate(sig, info, t, type != PIDTYPE_PID, result);
	return ret;
}

bool has_si_pid_and_uid(const kernel_siginfo_t *info)
{
	switch (siginfo_layout(info->si_signo, info->si_code)) {
	case SIL_KILL:
	case SIL_CHLD:
	case SIL_RT:
		return true;
	case SIL_SYS:
		return false;
	default:
		return false;
	}
}

} // namespace

// A sender outside the target's pid namespace is shown as pid 0 and cannot be refused by
// the target's unkillable state's user-signal rule.
int send_signal_locked(int sig, kernel_siginfo_t *info, struct task_struct *t, enum pid_type type)
{
	bool force = false;
	if (info == SEND_SIG_NOINFO) {
		force = !__task_pid_nr_ns(current, PIDTYPE_PID, task_active_pid_ns(t));
	} else if (info == SEND_SIG_PRIV) {
		force = true;
	} else if (has_si_pid_and_uid(info)) {
		// One user namespace: uids need no translation.
		if (info->si_code == SI_KERNEL) {
			force = true;
		} else if (!__task_pid_nr_ns(current, PIDTYPE_PID, task_active_pid_ns(t))) {
			info->si_pid = 0;
			force = true;
		}
	}
	return send_signal_queue(sig, info, t, type, force);
}

int force_sig_info_to_task(kernel_siginfo_t *info, struct task_struct *t)
{
	unsigned long flags;
	int sig = info->si_signo;
	spin_lock_irqsave(&t->sighand->siglock, flags);
	struct k_sigaction *action = &t->sighand->action[sig - 1];
	bool ignored = action->sa.sa_handler == SIG_IGN;
	bool blocked = sigismember(&t->blocked, sig);
	if (blocked || ignored) {
		if (ignored)
			action->sa.sa_handler = SIG_DFL;
		if (blocked) {
			sigdelset(&t->blocked, sig);
			recalc_sigpending_and_wake(t);
		}
	}
	// A fault nobody handles ends even an unkillable group.
	if (action->sa.sa_handler == SIG_DFL)
		t->signal->flags &= ~SIGNAL_UNKILLABLE;
	int ret = send_signal_locked(sig, info, t, PIDTYPE_PID);
	spin_unlock_irqrestore(&t->sighand->siglock, flags);
	return ret;
}

namespace {

// ---- Permission. ----

bool kill_ok_by_cred(struct task_struct *t)
{
	const struct cred *cred = current_cred();
	const struct cred *tcred = __task_cred(t);
	return uid_eq(cred->euid, tcred->suid) || uid_eq(cred->euid, tcred->uid) || uid_eq(cred->uid, tcred->suid) ||
	       uid_eq(cred->uid, tcred->uid) || ns_capable(tcred->user_ns, CAP_KILL);
}

bool comm_is(const char *name) { return !strncmp(current->comm, name, TASK_COMM_LEN); }

// ---- Delivery. ----

int next_signal(struct sigpending *pending, const sigset_t *mask)
{
	unsigned long x = pending->signal.sig[0] & ~mask->sig[0];
	if (!x)
		return 0;
	// Faults first: the instruction that raised one cannot go on before it is handled.
	if (x & SYNCHRONOUS_MASK)
		x &= SYNCHRONOUS_MASK;
	return __builtin_ctzl(x) + 1;
}

void collect_signal(int sig, struct sigpending *list, kernel_siginfo_t *info)
{
	struct sigqueue *q, *first = nullptr;
	bool more = false;
	list_for_each_entry(q, &list->list, list) {
		if (q->info.si_signo == sig) {
			if (first) {
				more = true;
				break;
			}
			first = q;
		}
	}
	if (!more)
		sigdelset(&list->signal, sig);
	if (first) {
		list_del_init(&first->list);
		copy_siginfo(info, &first->info);
		sigqueue_release(first);
	} else {
		// The information was lost (or never kept): a plain user signal.
		clear_siginfo(info);
		info->si_signo = sig;
		info->si_errno = 0;
		info->si_code = SI_USER;
		info->si_pid = 0;
		info->si_uid = 0;
	}
}

int __dequeue_signal(struct sigpending *pending, const sigset_t *mask, kernel_siginfo_t *info)
{
	int sig = next_signal(pending, mask);
	if (sig)
		collect_signal(sig, pending, info);
	return sig;
}

// The first fault signal the kernel queued for this thread, in queue order.
int dequeue_synchronous_signal(kernel_siginfo_t *info)
{
	struct task_struct *tsk = current;
	struct sigpending *pending = &tsk->pending;
	if (!((pending->signal.sig[0] & ~tsk->blocked.sig[0]) & SYNCHRONOUS_MASK))
		return 0;
	struct sigqueue *q, *sync = nullptr;
	list_for_each_entry(q, &pending->list, list) {
		int s = q->info.si_signo;
		if (q->info.si_code > SI_USER && (sigmask(s) & SYNCHRONOUS_MASK) && !sigismember(&tsk->blocked, s)) {
			sync = q;
			break;
		}
	}
	if (!sync)
		return 0;
	bool more = false;
	for (struct list_head *pos = sync->list.next; pos != &pending->list; pos = pos->next) {
		if (list_entry(pos, struct sigqueue, list)->info.si_signo == sync->info.si_signo) {
			more = true;
			break;
		}
	}
	if (!more) {
		sigdelset(&pending->signal, sync->info.si_signo);
		recalc_sigpending();
	}
	list_del_init(&sync->list);
	copy_siginfo(info, &sync->info);
	sigqueue_release(sync);
	return info->si_signo;
}

pid_t task_pid_in_ns_of(struct task_struct *tsk, enum pid_type type, struct task_struct *viewer)
{
	return __task_pid_nr_ns(tsk, type, task_active_pid_ns(viewer));
}

// The SIGCHLD-style record of tsk for its parent: who, as the parent sees it, and its times.
void child_info(kernel_siginfo_t *info, int sig, struct task_struct *tsk, struct task_struct *parent, u64 utime,
		u64 stime)
{
	clear_siginfo(info);
	info->si_signo = sig;
	info->si_errno = 0;
	info->si_pid = task_pid_in_ns_of(tsk, PIDTYPE_PID, parent);
	rcu_read_lock();
	info->si_uid = from_kuid_munged(__task_cred(parent)->user_ns, __task_cred(tsk)->uid);
	rcu_read_unlock();
	info->si_utime = (long)nsec_to_clock_t(utime);
	info->si_stime = (long)nsec_to_clock_t(stime);
}

// SIGCHLD for a stop or a continue of tsk's group (or a trap, for its tracer).
void do_notify_parent_cldstop(struct task_struct *tsk, bool for_ptracer, int why)
{
	struct task_struct *parent;
	if (for_ptracer) {
		parent = tsk->parent;
	} else {
		tsk = tsk->group_leader;
		parent = tsk->real_parent;
	}
	kernel_siginfo_t info;
	child_info(&info, SIGCHLD, tsk, parent, tsk->utime, tsk->stime);
	info.si_code = why;
	switch (why) {
	case CLD_CONTINUED:
		info.si_status = SIGCONT;
		break;
	case CLD_STOPPED:
		info.si_status = tsk->signal->group_exit_code & 0x7f;
		break;
	case CLD_TRAPPED:
		info.si_status = tsk->exit_code & 0x7f;
		break;
	default:
		BUG();
	}
	struct sighand_struct *sighand = parent->sighand;
	unsigned long flags;
	spin_lock_irqsave(&sighand->siglock, flags);
	const struct k_sigaction *ka = &sighand->action[SIGCHLD - 1];
	if (ka->sa.sa_handler != SIG_IGN && !(ka->sa.sa_flags & SA_NOCLDSTOP))
		send_signal_locked(SIGCHLD, &info, parent, PIDTYPE_TGID);
	__wake_up_parent(tsk, parent);
	spin_unlock_irqrestore(&sighand->siglock, flags);
}

// The group stops: the first thread to dequeue a stop signal marks every live thread, and
// each stops here in turn; the last one tells the parent. Called with the siglock held,
// which it drops; true when the task stopped (and was woken since).
// The tracee stops for its tracer, with the siglock held (dropped and taken again): the
// tracer hears of it (CLD_TRAPPED or the group stop's CLD_STOPPED) and resumes it with the
// code in exit_code.
void ptrace_stop(int exit_code, int why, int clear_code, kernel_siginfo_t *info)
{
	bool gstop_done = false;
	set_current_state(TASK_TRACED);
	current->last_siginfo = info;
	current->exit_code = exit_code;
	// A trap for the group stop counts as this thread's part in it.
	if (why == CLD_STOPPED && (current->jobctl & JOBCTL_STOP_PENDING))
		gstop_done = task_participate_group_stop(current);
	task_clear_jobctl_pending(current, JOBCTL_TRAP_STOP);
	if (info && info->si_code >> 8 == PTRACE_EVENT_STOP)
		task_clear_jobctl_pending(current, JOBCTL_TRAP_NOTIFY);
	task_clear_jobctl_trapping(current);
	spin_unlock_irq(&current->sighand->siglock);
	read_lock(&tasklist_lock);
	if (likely(current->ptrace)) {
		do_notify_parent_cldstop(current, true, why);
		if (gstop_done && current->parent != current->real_parent)
			do_notify_parent_cldstop(current, false, why);
		read_unlock(&tasklist_lock);
		freezable_schedule();
	} else {
		// The tracer went away in between: no stop, but a finished group stop is told.
		if (gstop_done)
			do_notify_parent_cldstop(current, false, why);
		__set_current_state(TASK_RUNNING);
		if (clear_code)
			current->exit_code = 0;
		read_unlock(&tasklist_lock);
	}
	spin_lock_irq(&current->sighand->siglock);
	current->last_siginfo = nullptr;
	current->jobctl &= ~JOBCTL_LISTENING;
	recalc_sigpending_tsk(current);
}

void ptrace_do_notify(int signr, int exit_code, int why)
{
	kernel_siginfo_t info = {};
	info.si_signo = signr;
	info.si_code = exit_code;
	info.si_pid = task_pid_vnr(current);
	info.si_uid = from_kuid_munged(current_user_ns(), current_uid());
	ptrace_stop(exit_code, why, 1, &info);
}

// A pending trap of the tracer's, with the siglock held: the event stop of a seized tracee,
// or a traced group stop.
void do_jobctl_trap(void)
{
	struct signal_struct *signal = current->signal;
	int signr = (int)(current->jobctl & JOBCTL_STOP_SIGMASK);
	if (current->ptrace & PT_SEIZED) {
		if (!signal->group_stop_count && !(signal->flags & SIGNAL_STOP_STOPPED))
			signr = SIGTRAP;
		WARN_ON_ONCE(!signr);
		ptrace_do_notify(signr, signr | (PTRACE_EVENT_STOP << 8), CLD_STOPPED);
	} else {
		WARN_ON_ONCE(!signr);
		ptrace_stop(signr, CLD_STOPPED, 0, nullptr);
		current->exit_code = 0;
	}
}

// A dequeued signal of a traced task is shown to the tracer first, which may cancel it,
// keep it or put another in its place.
int ptrace_signal(int signr, kernel_siginfo_t *info)
{
	current->jobctl |= JOBCTL_STOP_DEQUEUED;
	ptrace_stop(signr, CLD_TRAPPED, 0, info);
	signr = current->exit_code;
	if (signr == 0)
		return signr;
	current->exit_code = 0;
	if (signr != info->si_signo) {
		*info = {};
		info->si_signo = signr;
		info->si_code = SI_USER;
		rcu_read_lock();
		info->si_pid = task_pid_vnr(current->parent);
		info->si_uid = from_kuid_munged(current_user_ns(), task_uid(current->parent));
		rcu_read_unlock();
	}
	if (sigismember(&current->blocked, signr)) {
		send_signal_locked(signr, info, current, PIDTYPE_PID);
		signr = 0;
	}
	return signr;
}

bool do_signal_stop(int signr)
{
	struct signal_struct *sig = current->signal;
	if (!(current->jobctl & JOBCTL_STOP_PENDING)) {
		unsigned long gstop = JOBCTL_STOP_PENDING | JOBCTL_STOP_CONSUME;
		// A SIGCONT since the dequeue, or an exit, cancels it.
		if (!(current->jobctl & JOBCTL_STOP_DEQUEUED) || unlikely(signal_group_exit(sig)))
			return false;
		if (!(sig->flags & SIGNAL_STOP_STOPPED))
			sig->group_exit_code = signr;
		sig->group_stop_count = 0;
		if (task_set_jobctl_pending(current, (unsigned long)signr | gstop))
			sig->group_stop_count++;
		struct task_struct *t = current;
		while_each_thread(current, t) {
			if (!(READ_ONCE(t->state) & __TASK_STOPPED) && task_set_jobctl_pending(t, (unsigned long)signr | gstop)) {
				sig->group_stop_count++;
				signal_wake_up(t, false);
			}
		}
	}
	if (unlikely(current->ptrace)) {
		// A traced task stops for its tracer, who decides when it goes on.
		do_jobctl_trap();
		spin_unlock_irq(&current->sighand->siglock);
		return true;
	}
	int notify = 0;
	if (task_participate_group_stop(current))
		notify = CLD_STOPPED;
	set_current_state(TASK_STOPPED);
	spin_unlock_irq(&current->sighand->siglock);
	if (notify) {
		read_lock(&tasklist_lock);
		do_notify_parent_cldstop(current, false, notify);
		read_unlock(&tasklist_lock);
	}
	freezable_schedule();
	return true;
}

} // namespace

// Whether the caller's process group has no member whose parent is in another group of the
// same session: a stop there would have nobody to continue it.
bool is_current_pgrp_orphaned(void)
{
	read_lock(&tasklist_lock);
	struct pid *pgrp = current->signal->pids[PIDTYPE_PGID];
	struct pid *session = current->signal->pids[PIDTYPE_SID];
	bool orphaned = true;
	struct task_struct *p;
	hlist_for_each_entry(p, &pgrp->tasks[PIDTYPE_PGID], pid_links[PIDTYPE_PGID]) {
		if ((p->exit_state && thread_group_empty(p)) || is_global_init(p->real_parent))
			continue;
		if (p->real_parent->signal->pids[PIDTYPE_PGID] != pgrp &&
		    p->real_parent->signal->pids[PIDTYPE_SID] == session) {
			orphaned = false;
			break;
		}
	}
	read_unlock(&tasklist_lock);
	return orphaned;
}

namespace {

void print_fatal_signal(int signr)
{
	printk(KERN_INFO "potentially unexpected fatal signal %d.\n", signr);
}

void signal_delivered(struct ksignal *ksig, int stepping)
{
	(void)stepping;
	// The frame recorded the mask to restore; the handler runs with its own added.
	clear_restore_sigmask();
	sigset_t blocked;
	sigorsets(&blocked, &current->blocked, &ksig->ka.sa.sa_mask);
	if (!(ksig->ka.sa.sa_flags & SA_NODEFER))
		sigaddset(&blocked, ksig->sig);
	set_current_blocked(&blocked);
	if (current->sas_ss_flags & SS_AUTODISARM) {
		current->sas_ss_sp = 0;
		current->sas_ss_size = 0;
		current->sas_ss_flags = SS_DISABLE;
	}
}

} // namespace

// ---- Entry points. ----

// Under RCU.
int signal_check_permission(int sig, kernel_siginfo_t *info, struct task_struct *t)
{
	if (!valid_signal(sig))
		return -EINVAL;
	if (!si_fromuser(info))
		return 0;
	if (!same_thread_group(current, t) && !kill_ok_by_cred(t)) {
		// SIGCONT may go to any process of the caller's session.
		struct pid *sid = t->signal->pids[PIDTYPE_SID];
		if (sig != SIGCONT || (sid && sid != current->signal->pids[PIDTYPE_SID]))
			return -EPERM;
	}
	int ret = audit_signal_info(sig, t);
	if (ret)
		return ret;
	return security_task_kill(t, info, sig, NULL);
}


void signals_init(void)
{
	sigqueue_cachep = kmem_cache_create("sigqueue", sizeof(struct sigqueue), 8, SLAB_PANIC, nullptr);
}

enum siginfo_layout siginfo_layout(unsigned int sig, int si_code)
{
	enum siginfo_layout layout = SIL_KILL;
	if (si_code > SI_USER && si_code < SI_KERNEL) {
		if (sig_specific_sicodes((int)sig)) {
			// Each signal's own codes run from 1 to its count; others are the kill layout.
			int limit = 0;
			enum siginfo_layout own = SIL_FAULT;
			switch (sig) {
			case SIGILL: limit = NSIGILL; break;
			case SIGFPE: limit = NSIGFPE; break;
			case SIGSEGV: limit = NSIGSEGV; break;
			case SIGBUS: limit = NSIGBUS; break;
			case SIGTRAP: limit = NSIGTRAP; break;
			case SIGCHLD: limit = NSIGCHLD; own = SIL_CHLD; break;
			case SIGPOLL: limit = NSIGPOLL; own = SIL_POLL; break;
			case SIGSYS: limit = NSIGSYS; own = SIL_SYS; break;
			}
			if (si_code <= limit) {
				layout = own;
				if (sig == SIGBUS && (si_code == BUS_MCEERR_AR || si_code == BUS_MCEERR_AO))
					layout = SIL_FAULT_MCEERR;
				else if (sig == SIGSEGV && si_code == SEGV_BNDERR)
					layout = SIL_FAULT_BNDERR;
				else if (sig == SIGSEGV && si_code == SEGV_PKUERR)
					layout = SIL_FAULT_PKUERR;
			}
		} else if (si_code <= NSIGPOLL) {
			layout = SIL_POLL;
		}
	} else {
		if (si_code == SI_TIMER)
			layout = SIL_TIMER;
		else if (si_code == SI_SIGIO)
			layout = SIL_POLL;
		else if (si_code < 0)
			layout = SIL_RT;
	}
	return layout;
}

struct sighand_struct *__lock_task_sighand(struct task_struct *tsk, unsigned long *flags)
{
	struct sighand_struct *sighand;
	rcu_read_lock();
	for (;;) {
		sighand = rcu_dereference(tsk->sighand);
		if (unlikely(!sighand))
			break;
		// The table's memory stays a table for a grace period (the cache is typesafe
		// under RCU), so its lock may be taken before it is known to be the task's.
		spin_lock_irqsave(&sighand->siglock, *flags);
		if (likely(sighand == tsk->sighand))
			break;
		spin_unlock_irqrestore(&sighand->siglock, *flags);
	}
	rcu_read_unlock();
	return sighand;
}

void signal_wake_up_state(struct task_struct *t, unsigned int state)
{
	set_ti_thread_flag(&t->thread_info, TIF_SIGPENDING);
	// A task that cannot be woken is running: it sees the flag on its way to user space.
	if (!wake_up_state(t, state | TASK_INTERRUPTIBLE))
		kick_process(t);
}

void recalc_sigpending(void)
{
	if (!recalc_sigpending_tsk(current) && !freezing(current))
		clear_thread_flag(TIF_SIGPENDING);
}

bool task_clear_jobctl_pending(struct task_struct *task, unsigned long mask)
{
	if (mask & JOBCTL_STOP_PENDING)
		mask |= JOBCTL_STOP_CONSUME | JOBCTL_STOP_DEQUEUED;
	bool had = task->jobctl & mask;
	task->jobctl &= ~mask;
	return had;
}

void task_join_group_stop(struct task_struct *task)
{
	unsigned long mask = current->jobctl & JOBCTL_STOP_SIGMASK;
	struct signal_struct *sig = current->signal;
	if (sig->group_stop_count) {
		sig->group_stop_count++;
		mask |= JOBCTL_STOP_CONSUME;
	} else if (!(sig->flags & SIGNAL_STOP_STOPPED)) {
		return;
	}
	task_set_jobctl_pending(task, mask | JOBCTL_STOP_PENDING);
}

void flush_sigqueue(struct sigpending *queue)
{
	sigemptyset(&queue->signal);
	while (!list_empty(&queue->list)) {
		struct sigqueue *q = list_first_entry(&queue->list, struct sigqueue, list);
		list_del_init(&q->list);
		sigqueue_release(q);
	}
}

namespace {

// Drops the queued POSIX-timer signals of one set, keeping every other signal.
void flush_itimer_sigqueue(struct sigpending *pending)
{
	sigset_t signal = pending->signal, retain;
	sigemptyset(&retain);
	struct sigqueue *q, *n;
	list_for_each_entry_safe(q, n, &pending->list, list) {
		int sig = q->info.si_signo;
		if (likely(q->info.si_code != SI_TIMER)) {
			sigaddset(&retain, sig);
		} else {
			sigdelset(&signal, sig);
			list_del_init(&q->list);
			sigqueue_release(q);
		}
	}
	sigorsets(&pending->signal, &signal, &retain);
}

} // namespace

void flush_itimer_signals(void)
{
	struct task_struct *tsk = current;
	unsigned long flags;
	spin_lock_irqsave(&tsk->sighand->siglock, flags);
	flush_itimer_sigqueue(&tsk->pending);
	flush_itimer_sigqueue(&tsk->signal->shared_pending);
	spin_unlock_irqrestore(&tsk->sighand->siglock, flags);
}

void flush_signals(struct task_struct *t)
{
	unsigned long flags;
	spin_lock_irqsave(&t->sighand->siglock, flags);
	clear_ti_thread_flag(&t->thread_info, TIF_SIGPENDING);
	flush_sigqueue(&t->pending);
	flush_sigqueue(&t->signal->shared_pending);
	spin_unlock_irqrestore(&t->sighand->siglock, flags);
}

int do_send_sig_info(int sig, kernel_siginfo_t *info, struct task_struct *p, enum pid_type type)
{
	unsigned long flags;
	int ret = -ESRCH;
	struct sighand_struct *sighand = __lock_task_sighand(p, &flags);
	if (sighand) {
		ret = send_signal_locked(sig, info, p, type);
		spin_unlock_irqrestore(&sighand->siglock, flags);
	}
	return ret;
}

int send_sig_info(int sig, kernel_siginfo_t *info, struct task_struct *p)
{
	if (!valid_signal(sig))
		return -EINVAL;
	return do_send_sig_info(sig, info, p, PIDTYPE_PID);
}

int send_sig(int sig, struct task_struct *p, int priv) { return send_sig_info(sig, si_special(priv), p); }

int group_send_sig_info(int sig, kernel_siginfo_t *info, struct task_struct *p, enum pid_type type)
{
	rcu_read_lock();
	int ret = signal_check_permission(sig, info, p);
	rcu_read_unlock();
	if (ret || !sig)
		return ret;
	// The low-memory killer's foreground check: the name alone is anyone's to take, so it
	// counts only for a sender allowed to kill at will.
	if (comm_is("lmkd") && capable(CAP_KILL))
		check_panic_on_foreground_kill(p);
	ret = do_send_sig_info(sig, info, p, type);
	if (capable(CAP_KILL) && sig == SIGKILL && (comm_is("lmkd") || comm_is("PreKillActionT")))
		add_to_oom_reaper(p);
	return ret;
}

int __kill_pgrp_info(int sig, kernel_siginfo_t *info, struct pid *pgrp)
{
	if (!pgrp)
		return -ESRCH;
	bool success = false;
	int retval = -ESRCH;
	struct task_struct *p;
	hlist_for_each_entry(p, &pgrp->tasks[PIDTYPE_PGID], pid_links[PIDTYPE_PGID]) {
		int err = group_send_sig_info(sig, info, p, PIDTYPE_PGID);
		success |= !err;
		retval = err;
	}
	return success ? 0 : retval;
}

int kill_pid_info(int sig, kernel_siginfo_t *info, struct pid *pid)
{
	for (;;) {
		int error = -ESRCH;
		rcu_read_lock();
		struct task_struct *p = pid_task(pid, PIDTYPE_PID);
		if (p)
			error = group_send_sig_info(sig, info, p, PIDTYPE_TGID);
		rcu_read_unlock();
		// The task was unhashed in between (an exec's de-threading): look again.
		if (likely(!p || error != -ESRCH))
			return error;
	}
}

int kill_pid(struct pid *pid, int sig, int priv) { return kill_pid_info(sig, si_special(priv), pid); }

int kill_pgrp(struct pid *pid, int sig, int priv)
{
	read_lock(&tasklist_lock);
	int ret = __kill_pgrp_info(sig, si_special(priv), pid);
	read_unlock(&tasklist_lock);
	return ret;
}

int kill_pid_usb_asyncio(int sig, int errno_, void __user *addr, struct pid *pid, const struct cred *cred)
{
	if (!valid_signal(sig))
		return -EINVAL;
	kernel_siginfo_t info;
	clear_siginfo(&info);
	info.si_signo = sig;
	info.si_errno = errno_;
	info.si_code = SI_ASYNCIO;
	info.si_addr = addr;
	int ret = -ESRCH;
	rcu_read_lock();
	struct task_struct *p = pid_task(pid, PIDTYPE_PID);
	if (p) {
		// The opener's credentials, not the current task's, decide.
		const struct cred *pcred = __task_cred(p);
		if (!uid_eq(cred->euid, pcred->suid) && !uid_eq(cred->euid, pcred->uid) && !uid_eq(cred->uid, pcred->suid) &&
		    !uid_eq(cred->uid, pcred->uid)) {
			ret = -EPERM;
		} else if (sig) {
			unsigned long flags;
			ret = -ESRCH;
			if (__lock_task_sighand(p, &flags)) {
				ret = send_signal_queue(sig, &info, p, PIDTYPE_TGID, false);
				spin_unlock_irqrestore(&p->sighand->siglock, flags);
			}
		} else {
			ret = 0;
		}
	}
	rcu_read_unlock();
	return ret;
}

int force_sig_info(kernel_siginfo_t *info) { return force_sig_info_to_task(info, current); }

void force_sig(int sig)
{
	kernel_siginfo_t info;
	clear_siginfo(&info);
	info.si_signo = sig;
	info.si_errno = 0;
	info.si_code = SI_KERNEL;
	info.si_pid = 0;
	info.si_uid = 0;
	force_sig_info(&info);
}

void force_sigsegv(int sig)
{
	// A SIGSEGV raised while its handler was being set up would loop: take the default.
	if (sig == SIGSEGV) {
		spin_lock_irq(&current->sighand->siglock);
		current->sighand->action[sig - 1].sa.sa_handler = SIG_DFL;
		spin_unlock_irq(&current->sighand->siglock);
	}
	force_sig(SIGSEGV);
}

namespace {
void fault_info(kernel_siginfo_t *info, int sig, int code, unsigned long addr)
{
	clear_siginfo(info);
	info->si_signo = sig;
	info->si_errno = 0;
	info->si_code = code;
	info->si_addr = (void __user *)addr;
}
} // namespace

int force_sig_fault(int sig, int code, unsigned long addr)
{
	kernel_siginfo_t info;
	fault_info(&info, sig, code, addr);
	return force_sig_info(&info);
}

int send_sig_fault(int sig, int code, unsigned long addr, struct task_struct *t)
{
	kernel_siginfo_t info;
	fault_info(&info, sig, code, addr);
	return send_sig_info(info.si_signo, &info, t);
}

int force_sig_mceerr(int code, unsigned long addr, short lsb)
{
	WARN_ON(code != BUS_MCEERR_AO && code != BUS_MCEERR_AR);
	kernel_siginfo_t info;
	fault_info(&info, SIGBUS, code, addr);
	info.si_addr_lsb = lsb;
	return force_sig_info(&info);
}

int send_sig_mceerr(int code, unsigned long addr, short lsb, struct task_struct *t)
{
	WARN_ON(code != BUS_MCEERR_AO && code != BUS_MCEERR_AR);
	kernel_siginfo_t info;
	fault_info(&info, SIGBUS, code, addr);
	info.si_addr_lsb = lsb;
	return send_sig_info(info.si_signo, &info, t);
}

int force_sig_bnderr(unsigned long addr, unsigned long lower, unsigned long upper)
{
	kernel_siginfo_t info;
	fault_info(&info, SIGSEGV, SEGV_BNDERR, addr);
	info.si_lower = (void __user *)lower;
	info.si_upper = (void __user *)upper;
	return force_sig_info(&info);
}

int force_sig_pkuerr(unsigned long addr, u32 pkey)
{
	kernel_siginfo_t info;
	fault_info(&info, SIGSEGV, SEGV_PKUERR, addr);
	info.si_pkey = pkey;
	return force_sig_info(&info);
}

int force_sig_ptrace_errno_trap(int errno_, unsigned long addr)
{
	kernel_siginfo_t info;
	fault_info(&info, SIGTRAP, TRAP_HWBKPT, addr);
	info.si_errno = errno_;
	return force_sig_info(&info);
}

struct sigqueue *sigqueue_alloc(void)
{
	struct sigqueue *q = sigqueue_alloc_charged(-1, current, GFP_KERNEL, false);
	if (q)
		q->flags |= SIGQUEUE_PREALLOC;
	return q;
}

void sigqueue_free(struct sigqueue *q)
{
	spinlock_t *lock = &current->sighand->siglock;
	unsigned long flags;
	BUG_ON(!(q->flags & SIGQUEUE_PREALLOC));
	// Still queued: the dequeue frees it, the timer no longer owning it.
	spin_lock_irqsave(lock, flags);
	q->flags &= ~SIGQUEUE_PREALLOC;
	if (!list_empty(&q->list))
		q = nullptr;
	spin_unlock_irqrestore(lock, flags);
	if (q)
		sigqueue_release(q);
}

int send_sigqueue(struct sigqueue *q, struct pid *pid, enum pid_type type)
{
	int sig = q->info.si_signo;
	int ret = -1, result = TRACE_SIGNAL_IGNORED;
	unsigned long flags;
	BUG_ON(!(q->flags & SIGQUEUE_PREALLOC));
	rcu_read_lock();
	struct task_struct *t = pid_task(pid, type);
	struct sighand_struct *sighand = t ? __lock_task_sighand(t, &flags) : nullptr;
	if (!sighand)
		goto ret;
	ret = 1;
	if (!prepare_signal(sig, t, false))
		goto out;
	ret = 0;
	if (unlikely(!list_empty(&q->list))) {
		// The last expiry is not dequeued yet: count the overrun instead.
		q->info.si_overrun++;
		result = TRACE_SIGNAL_ALREADY_PENDING;
		goto out;
	}
	q->info.si_overrun = 0;
	if (waitqueue_active(&t->sighand->signalfd_wqh))
		wake_up(&t->sighand->signalfd_wqh);
	{
		struct sigpending *pending = (type != PIDTYPE_PID) ? &t->signal->shared_pending : &t->pending;
		list_add_tail(&q->list, &pending->list);
		sigaddset(&pending->signal, sig);
	}
	complete_signal(sig, t, type);
	result = TRACE_SIGNAL_DELIVERED;
out:
	trace_signal_generate(sig, &q->info, t, type != PIDTYPE_PID, result);
	spin_unlock_irqrestore(&sighand->siglock, flags);
ret:
	rcu_read_unlock();
	return ret;
}

int dequeue_signal(struct task_struct *tsk, sigset_t *mask, kernel_siginfo_t *info)
{
	int signr = __dequeue_signal(&tsk->pending, mask, info);
	if (!signr) {
		signr = __dequeue_signal(&tsk->signal->shared_pending, mask, info);
		// A periodic ITIMER_REAL runs again from its delivery, so a process that
		// cannot keep up gets one SIGALRM per interval it takes, not a backlog.
		if (unlikely(signr == SIGALRM))
			itimer_real_rearm(tsk->signal);
	}
	recalc_sigpending();
	if (!signr)
		return 0;
	// A SIGCONT sent from now on cancels the stop this signal starts.
	if (unlikely(sig_kernel_stop(signr)))
		current->jobctl |= JOBCTL_STOP_DEQUEUED;
	// A periodic POSIX timer is re-armed as its signal is taken; the timer code takes its
	// own lock, never under this one.
	if (unlikely(info->si_code == SI_TIMER && info->si_sys_private)) {
		spin_unlock(&tsk->sighand->siglock);
		posixtimer_rearm(info);
		spin_lock(&tsk->sighand->siglock);
		info->si_sys_private = 0;
	}
	return signr;
}

void flush_signal_handlers(struct task_struct *t, int force_default)
{
	struct k_sigaction *ka = &t->sighand->action[0];
	for (int i = _NSIG; i != 0; i--, ka++) {
		// Ignored signals stay ignored across exec unless the caller forces defaults.
		if (force_default || ka->sa.sa_handler != SIG_IGN)
			ka->sa.sa_handler = SIG_DFL;
		ka->sa.sa_flags = 0;
		ka->sa.sa_restorer = nullptr;
		sigemptyset(&ka->sa.sa_mask);
	}
}

void kernel_sigaction(int sig, __sighandler_t action)
{
	spin_lock_irq(&current->sighand->siglock);
	current->sighand->action[sig - 1].sa.sa_handler = action;
	if (action == SIG_IGN) {
		sigset_t mask;
		sigemptyset(&mask);
		sigaddset(&mask, sig);
		flush_sigqueue_mask(&mask, &current->signal->shared_pending);
		flush_sigqueue_mask(&mask, &current->pending);
		recalc_sigpending();
	}
	spin_unlock_irq(&current->sighand->siglock);
}

// The default hierarchy's freezer parks a user task here, as a stop would, until the request
// is withdrawn or a signal wakes it; a fatal one makes it leave for good. Job control that is
// pending goes first. True when the task slept (the signal-hand lock is then released).
static bool do_freezer_trap(void)
{
	if ((current->jobctl & (JOBCTL_PENDING_MASK | JOBCTL_TRAP_FREEZE)) != JOBCTL_TRAP_FREEZE)
		return false;
	__set_current_state(TASK_INTERRUPTIBLE);
	clear_thread_flag(TIF_SIGPENDING);
	spin_unlock_irq(&current->sighand->siglock);
	cgroup_enter_frozen();
	freezable_schedule();
	return true;
}

bool get_signal(struct ksignal *ksig)
{
	struct sighand_struct *sighand = current->sighand;
	struct signal_struct *signal = current->signal;
	int signr;
	if (unlikely(current->task_works))
		task_work_run();
	// A probed instruction being stepped out of line finishes before any handler runs.
	if (unlikely(uprobe_deny_signal()))
		return false;
	try_to_freeze();
relock:
	spin_lock_irq(&sighand->siglock);
	// The first thread out of a stop, or of one a SIGCONT cut short, tells the parent.
	if (unlikely(signal->flags & SIGNAL_CLD_MASK)) {
		int why = (signal->flags & SIGNAL_CLD_CONTINUED) ? CLD_CONTINUED : CLD_STOPPED;
		signal->flags &= ~SIGNAL_CLD_MASK;
		spin_unlock_irq(&sighand->siglock);
		read_lock(&tasklist_lock);
		do_notify_parent_cldstop(current, false, why);
		read_unlock(&tasklist_lock);
		goto relock;
	}
	for (;;) {
		struct k_sigaction *ka;
		// The group is going away (an exit, or an exec taking it over).
		if (signal_group_exit(signal)) {
			ksig->info.si_signo = signr = SIGKILL;
			sigdelset(&current->pending.signal, SIGKILL);
			trace_signal_deliver(SIGKILL, SEND_SIG_NOINFO, &sighand->action[SIGKILL - 1]);
			recalc_sigpending();
			goto fatal;
		}
		if (unlikely(current->jobctl & JOBCTL_STOP_PENDING) && do_signal_stop(0))
			goto relock;
		if (unlikely(current->jobctl & (JOBCTL_TRAP_MASK | JOBCTL_TRAP_FREEZE))) {
			if (current->jobctl & JOBCTL_TRAP_MASK) {
				do_jobctl_trap();
				spin_unlock_irq(&sighand->siglock);
				goto relock;
			}
			if (do_freezer_trap())
				goto relock;
		}
		// Woken in the trap with the request gone (thawed, or moved to a thawed group):
		// out of it, or back in if the group froze again meanwhile.
		if (unlikely(cgroup_task_frozen(current)) && !(current->jobctl & JOBCTL_TRAP_FREEZE)) {
			spin_unlock_irq(&sighand->siglock);
			cgroup_leave_frozen(false);
			goto relock;
		}
		signr = dequeue_synchronous_signal(&ksig->info);
		if (!signr)
			signr = dequeue_signal(current, &current->blocked, &ksig->info);
		if (!signr)
			break;
		if (unlikely(current->ptrace) && signr != SIGKILL) {
			signr = ptrace_signal(signr, &ksig->info);
			if (!signr)
				continue;
		}
		ka = &sighand->action[signr - 1];
		trace_signal_deliver(signr, &ksig->info, ka);
		if (ka->sa.sa_handler == SIG_IGN)
			continue;
		if (ka->sa.sa_handler != SIG_DFL) {
			ksig->ka = *ka;
			if (ka->sa.sa_flags & SA_ONESHOT)
				ka->sa.sa_handler = SIG_DFL;
			break;
		}
		// The default action.
		if (sig_kernel_ignore(signr))
			continue;
		if (unlikely(signal->flags & SIGNAL_UNKILLABLE) && !sig_kernel_only(signr))
			continue;
		if (sig_kernel_stop(signr)) {
			// A terminal stop of an orphaned process group would never be continued.
			if (signr != SIGSTOP) {
				spin_unlock_irq(&sighand->siglock);
				if (is_current_pgrp_orphaned())
					goto relock;
				spin_lock_irq(&sighand->siglock);
			}
			if (likely(do_signal_stop(ksig->info.si_signo)))
				goto relock;
			continue;
		}
	fatal:
		spin_unlock_irq(&sighand->siglock);
		// A frozen task dies all the same; its group stops counting it.
		if (unlikely(cgroup_task_frozen(current)))
			cgroup_leave_frozen(true);
		current->flags |= PF_SIGNALED;
		if (sig_kernel_coredump(signr)) {
			if (print_fatal_signals)
				print_fatal_signal(ksig->info.si_signo);
			// The group dies of the signal either way; the dump marks its exit code.
			do_coredump(&ksig->info);
		}
		do_group_exit(ksig->info.si_signo);
	}
	spin_unlock_irq(&sighand->siglock);
	ksig->sig = signr;
	return ksig->sig > 0;
}

void ptrace_notify(int exit_code)
{
	BUG_ON((exit_code & (0x7f | ~0xffff)) != SIGTRAP);
	spin_lock_irq(&current->sighand->siglock);
	ptrace_do_notify(SIGTRAP, exit_code, CLD_TRAPPED);
	spin_unlock_irq(&current->sighand->siglock);
}

void ptrace_event(int event, unsigned long message)
{
	if (unlikely(current->ptrace & PT_EVENT_FLAG(event))) {
		current->ptrace_message = message;
		ptrace_notify((event << 8) | SIGTRAP);
	} else if (event == PTRACE_EVENT_EXEC && (current->ptrace & (PT_PTRACED | PT_SEIZED)) == PT_PTRACED) {
		// A tracer that did not ask for exec events still learns of the new image.
		send_sig(SIGTRAP, current, 0);
	}
}

int ptrace_report_signal(int signr, kernel_siginfo_t *info)
{
	return ptrace_signal(signr, info);
}

void signal_setup_done(int failed, struct ksignal *ksig, int stepping)
{
	if (failed)
		force_sigsegv(ksig->sig);
	else
		signal_delivered(ksig, stepping);
}

bool do_notify_parent(struct task_struct *tsk, int sig)
{
	BUG_ON(sig == -1);
	struct task_struct *parent = tsk->parent;
	// A parent that exec'd since may not know the signal it asked for: it gets SIGCHLD.
	if (sig != SIGCHLD && tsk->parent_exec_id != READ_ONCE(parent->self_exec_id))
		sig = SIGCHLD;
	kernel_siginfo_t info;
	child_info(&info, sig, tsk, parent, tsk->utime + tsk->signal->utime, tsk->stime + tsk->signal->stime);
	info.si_status = tsk->exit_code & 0x7f;
	if (tsk->exit_code & 0x80) {
		info.si_code = CLD_DUMPED;
	} else if (tsk->exit_code & 0x7f) {
		info.si_code = CLD_KILLED;
	} else {
		info.si_code = CLD_EXITED;
		info.si_status = tsk->exit_code >> 8;
	}
	bool autoreap = false;
	struct sighand_struct *psig = parent->sighand;
	unsigned long flags;
	spin_lock_irqsave(&psig->siglock, flags);
	const struct k_sigaction *ka = &psig->action[SIGCHLD - 1];
	if (sig == SIGCHLD && (ka->sa.sa_handler == SIG_IGN || (ka->sa.sa_flags & SA_NOCLDWAIT))) {
		// The parent does not wait for children: nobody will reap this one but us.
		autoreap = true;
		if (ka->sa.sa_handler == SIG_IGN)
			sig = 0;
	}
	if (valid_signal(sig) && sig)
		send_signal_locked(sig, &info, parent, PIDTYPE_TGID);
	__wake_up_parent(tsk, parent);
	spin_unlock_irqrestore(&psig->siglock, flags);
	return autoreap;
}

int zap_other_threads(struct task_struct *p)
{
	struct task_struct *t = p;
	int count = 0;
	p->signal->group_stop_count = 0;
	while_each_thread(p, t) {
		task_clear_jobctl_pending(t, JOBCTL_PENDING_MASK);
		if (t->exit_state)
			continue;
		count++;
		sigaddset(&t->pending.signal, SIGKILL);
		signal_wake_up(t, true);
	}
	return count;
}

void exit_signals(struct task_struct *tsk)
{
	int group_stop = 0;
	spin_lock_irq(&tsk->sighand->siglock);
	tsk->flags |= PF_EXITING;
	if (!thread_group_empty(tsk) && !signal_group_exit(tsk->signal) && signal_pending(tsk)) {
		sigset_t unblocked = tsk->blocked;
		signotset(&unblocked);
		retarget_shared_pending(tsk, &unblocked);
		if (unlikely(tsk->jobctl & JOBCTL_STOP_PENDING) && task_participate_group_stop(tsk))
			group_stop = CLD_STOPPED;
	}
	spin_unlock_irq(&tsk->sighand->siglock);
	if (unlikely(group_stop)) {
		read_lock(&tasklist_lock);
		do_notify_parent_cldstop(tsk, false, group_stop);
		read_unlock(&tasklist_lock);
	}
}

void thread_group_cputime(struct task_struct *tsk, struct task_cputime *times)
{
	struct signal_struct *sig = tsk->signal;
	times->utime = sig->utime;
	times->stime = sig->stime;
	times->sum_exec_runtime = 0;
	struct task_struct *t;
	for_each_thread(tsk, t) {
		times->utime += t->utime;
		times->stime += t->stime;
		times->sum_exec_runtime += t->se.sum_exec_runtime;
	}
}

// ---- Masks. ----

void __set_current_blocked(const sigset_t *newset)
{
	struct task_struct *tsk = current;
	if (sigequalsets(&tsk->blocked, newset))
		return;
	spin_lock_irq(&tsk->sighand->siglock);
	__set_task_blocked(tsk, newset);
	spin_unlock_irq(&tsk->sighand->siglock);
}

void set_current_blocked(sigset_t *newset)
{
	sigdelsetmask(newset, sigmask(SIGKILL) | sigmask(SIGSTOP));
	__set_current_blocked(newset);
}

int sigprocmask(int how, sigset_t *set, sigset_t *oldset)
{
	struct task_struct *tsk = current;
	sigset_t newset;
	if (oldset)
		*oldset = tsk->blocked;
	switch (how) {
	case SIG_BLOCK:
		sigorsets(&newset, &tsk->blocked, set);
		break;
	case SIG_UNBLOCK:
		signandsets(&newset, &tsk->blocked, set);
		break;
	case SIG_SETMASK:
		newset = *set;
		break;
	default:
		return -EINVAL;
	}
	__set_current_blocked(&newset);
	return 0;
}

void restore_saved_sigmask(void)
{
	if (test_and_clear_restore_sigmask())
		__set_current_blocked(&current->saved_sigmask);
}

void restore_saved_sigmask_unless(bool interrupted)
{
	if (interrupted)
		WARN_ON(!signal_pending(current));
	else
		restore_saved_sigmask();
}

int do_sigaction(int sig, struct k_sigaction *act, struct k_sigaction *oact)
{
	struct task_struct *p = current;
	if (!valid_signal(sig) || sig < 1 || (act && sig_kernel_only(sig)))
		return -EINVAL;
	struct k_sigaction *k = &p->sighand->action[sig - 1];
	spin_lock_irq(&p->sighand->siglock);
	if (oact)
		*oact = *k;
	if (act) {
		sigdelsetmask(&act->sa.sa_mask, sigmask(SIGKILL) | sigmask(SIGSTOP));
		*k = *act;
		// Ignoring a signal drops what waits of it, in every thread.
		if (sig_handler_ignored(sig_handler(p, sig), sig))
			flush_sig_in_group(p, sigmask(sig));
	}
	spin_unlock_irq(&p->sighand->siglock);
	return 0;
}
