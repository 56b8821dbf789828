// Policies, priorities and nice values: the rules that move a task between classes, the
// priority a real-time mutex lends, and the calls that read and change them.
#include "sched.h"

#include <ombri/capability.h>
#include <ombri/compat.h>
#include <ombri/cred.h>
#include <ombri/errno.h>
#include <ombri/hardirq.h>
#include <ombri/jiffies.h>
#include <ombri/pid.h>
#include <ombri/printk.h>
#include <ombri/rcupdate.h>
#include <ombri/rtmutex.h>
#include <ombri/sched_param.h>
#include <ombri/security.h>
#include <ombri/signal_struct.h>
#include <ombri/string.h>
#include <ombri/syscalls.h>
#include <ombri/time64.h>
#include <ombri/uaccess.h>
#include <uapi/ombri/resource.h>
#include <uapi/ombri/sched_types.h>

#include <trace/events/sched.h>
#include <trace/hooks/sched.h>

// Changes and reports how tasks are scheduled: policy, real-time priority, nice value, deadline
// parameters and utilization clamps. The set calls funnel into set_sched_attr, which validates and
// checks permission without the queue lock, then takes it, rechecks what may have moved, and
// applies the change while the task is off its queue. Nice changes and priority lent by a mutex
// waiter have paths of their own but share the same take-off and put-back guard. Throughout, a
// lower number is a more urgent priority, and the effective priority, not the policy, picks the
// class. The fork step gives a child its parent's unboosted priority, and the system calls hold a
// task reference while they work.
DEFINE_TRACE(virelan_rvh_set_user_nice, TP_PROTO(struct task_struct *p, long *nice, bool *allowed),
	     TP_ARGS(p, nice, allowed));
DEFINE_TRACE(virelan_rvh_setscheduler, TP_PROTO(struct task_struct *p), TP_ARGS(p));
DEFINE_TRACE(virelan_rvh_rtmutex_prepare_setprio, TP_PROTO(struct task_struct *p, struct task_struct *pi_task),
	     TP_ARGS(p, pi_task));
DEFINE_TRACE(virelan_rvh_prepare_prio_fork, TP_PROTO(struct task_struct *p), TP_ARGS(p));
DEFINE_TRACE(virelan_rvh_finish_prio_fork, TP_PROTO(struct task_struct *p), TP_ARGS(p));

/* The frequency governor's own worker threads carry this flag; user space may not. */
#define SCHED_FLAG_SUGOV 0x10000000
// Both the largest clamp value a request may name and the ceiling reported when a task has asked
// for none.
#define SCHED_CAPACITY_MAX 1024
/* The largest attribute record a caller may pass. */
#define SCHED_ATTR_SIZE_MAX 4096U

namespace {

inline bool rt_policy(int policy) { return policy == SCHED_FIFO || policy == SCHED_RR; }
inline bool dl_policy(int policy) { return policy == SCHED_DEADLINE; }
inline bool valid_policy(int policy) { return fair_policy((unsigned)policy) || rt_policy(policy) || dl_policy(policy); }

// Turns the user's scale, where a larger real-time priority is more urgent, into the internal one,
// where a smaller number is. With MAX_RT_PRIO at 100, real-time priority 1 gives 98 and 99 gives
// 0. Deadline tasks all share -1, ahead of both, so their order among themselves must come from
// their deadlines.
int normal_prio_of(int policy, int rt_priority, int static_prio)
{
	if (dl_policy(policy))
		return -1;
	if (rt_policy(policy))
		return MAX_RT_PRIO - 1 - rt_priority;
	return static_prio;
}

// Works from the effective priority, so a fair task boosted into the real-time range is run by the
// real-time class while its policy stays as it was.
const struct sched_class *class_for_prio(int prio)
{
	if (prio < 0)
		return &deadline_class;
	if (prio < MAX_RT_PRIO)
		return &realtime_class;
	return &fair_class;
}

// A task taken off its queue (and off its CPU's current slot) so that its class or priority
// can change, and put back as it was.
struct requeue_guard {
	// The constructor takes the task off and put_back returns it. There is no destructor to do so,
	// so each user must call put_back itself, under the same queue lock, once the fields are
	// changed.
	struct rq *rq;
	struct task_struct *p;
	bool queued, running;
	int flags;
	requeue_guard(struct rq *rq_, struct task_struct *p_, int flags_) : rq(rq_), p(p_), flags(flags_)
	{
		// Both states are recorded before anything is undone, because put_back has to restore
		// exactly these two and can't read them from a task already taken off.
		queued = task_on_rq_queued(p);
		running = task_current(rq, p);
		if (queued)
			rq_dequeue(rq, p, flags);
		if (running)
			put_prev_running(rq, p);
	}
	void put_back(int eq_extra)
	{
		// The class may have changed since the constructor ran: the task is queued and set running
		// through its new class. EQ_NOCLOCK relies on the caller having refreshed the queue clock
		// under this lock hold.
		if (queued)
			rq_enqueue(rq, p, EQ_RESTORE | EQ_NOCLOCK | (flags & DQ_MOVE ? EQ_MOVE : 0) | eq_extra);
		if (running)
			p->sched_class->set_next(rq, p);
	}
};

// Tells the classes what changed once the task is back.
void notify_class_change(struct rq *rq, struct task_struct *p, const struct sched_class *prev_class, int old_prio)
{
	// Leaving is optional for a class, but joined_class and priority_changed are called without a
	// null test, so a class that tasks can move into must provide both.
	if (prev_class != p->sched_class) {
		if (prev_class->left_class)
			prev_class->left_class(rq, p);
		p->sched_class->joined_class(rq, p);
	} else if (old_prio != p->prio || p->sched_class == &deadline_class) {
		// Deadline tasks are reported even at an equal priority: they all sit at -1, so a change
		// of their parameters would not show in the number.
		p->sched_class->priority_changed(rq, p, old_prio);
	}
}

void run_balance_callbacks(struct rq *rq)
{
	// The classes queue no deferred balancing of their own yet: the core's list is run
	// where the lock is dropped.
	(void)rq;
}

// The caller's effective user must match the target's effective or real one. The target's
// credentials can be replaced at any time, so they are read inside an RCU section.
bool check_same_owner(struct task_struct *p)
{
	const struct cred *cred = current_cred();
	rcu_read_lock();
	const struct cred *pcred = __task_cred(p);
	bool match = uid_eq(cred->euid, pcred->euid) || uid_eq(cred->euid, pcred->uid);
	rcu_read_unlock();
	return match;
}

// Decides for callers in user space. CAP_SYS_NICE passes at once; without it each rule below can
// only refuse, and a request that meets none of them is allowed.
int user_permission(struct task_struct *p, const struct sched_attr *attr, int policy, bool reset_on_fork)
{
	if (capable(CAP_SYS_NICE))
		return 0;
	if (fair_policy((unsigned)policy) && policy != SCHED_IDLE) {
		if (attr->sched_nice < task_nice(p) && !can_nice(p, attr->sched_nice))
			return -EPERM;
	}
	if (rt_policy(policy)) {
		// With a limit of 20, a task at real-time priority 10 may go to 15 but not 25, while one
		// already at 30 may drop to 25, since lowering needs no allowance. A limit of zero keeps a
		// task that is not real-time out of these policies.
		unsigned long rlim_rtprio = task_rlimit(p, RLIMIT_RTPRIO);
		if (!rt_policy((int)p->policy) && !rlim_rtprio)
			return -EPERM;
		if (attr->sched_priority > (unsigned)p->rt_priority && attr->sched_priority > rlim_rtprio)
			return -EPERM;
	}
	// Deadline bandwidth is the whole system's to give: only the privileged may ask.
	if (dl_policy(policy))
		return -EPERM;
	// Leaving SCHED_IDLE counts as a gain in priority, so the task's present nice value must be
	// one its limit would let it ask for.
	if (p->policy == SCHED_IDLE && policy != SCHED_IDLE && !can_nice(p, task_nice(p)))
		return -EPERM;
	if (!check_same_owner(p))
		return -EPERM;
	// The reset flag can be set without privilege but not cleared, or a task could shed the
	// restriction placed on its children.
	if (p->sched_reset_on_fork && !reset_on_fork)
		return -EPERM;
	return 0;
}

int clamp_request_check(const struct sched_attr *attr)
{
	// A bound the request does not name takes its neutral value, 0 or 1024. A minimum of 600 with
	// a maximum of 400 in one request fails because lo exceeds hi.
	unsigned int lo = attr->sched_flags & SCHED_FLAG_UTIL_CLAMP_MIN ? attr->sched_util_min : 0;
	unsigned int hi = attr->sched_flags & SCHED_FLAG_UTIL_CLAMP_MAX ? attr->sched_util_max : SCHED_CAPACITY_MAX;
	if ((attr->sched_flags & SCHED_FLAG_UTIL_CLAMP_MIN) && lo > SCHED_CAPACITY_MAX)
		return -EINVAL;
	if (hi > SCHED_CAPACITY_MAX || lo > hi)
		return -EINVAL;
	return 0;
}

void clamp_apply_attr(struct task_struct *p, const struct sched_attr *attr)
{
	// user_defined marks the value as asked for, so that clamp_requested can tell an explicit 0
	// from no request. Bounds not named in the flags keep what they had.
	if (attr->sched_flags & SCHED_FLAG_UTIL_CLAMP_MIN) {
		p->uclamp_req[UCLAMP_MIN].value = attr->sched_util_min;
		p->uclamp_req[UCLAMP_MIN].user_defined = 1;
	}
	if (attr->sched_flags & SCHED_FLAG_UTIL_CLAMP_MAX) {
		p->uclamp_req[UCLAMP_MAX].value = attr->sched_util_max;
		p->uclamp_req[UCLAMP_MAX].user_defined = 1;
	}
}

} // namespace

// What a task asked of its clamp, or the default: no floor, no ceiling.
unsigned int clamp_requested(const struct task_struct *p, int idx)
{
	if (p->uclamp_req[idx].user_defined)
		return p->uclamp_req[idx].value;
	return idx == UCLAMP_MIN ? 0 : SCHED_CAPACITY_MAX;
}

namespace {

// Must run with the task off its queue, since it rewrites the weight, priority and class the
// queues are ordered by. The order matters: normal_prio needs the new policy, static_prio and
// rt_priority, and the class needs the final prio.
void apply_sched_attr(struct task_struct *p, const struct sched_attr *attr, int policy, bool pi)
{
	// Returns before policy, priority, weight or class is written; the caller still applies the
	// clamps afterwards.
	if (attr->sched_flags & SCHED_FLAG_KEEP_PARAMS)
		return;
	p->policy = (unsigned)policy;
	if (dl_policy(policy))
		dl_set_params(p, attr);
	else if (fair_policy((unsigned)policy))
		p->static_prio = NICE_TO_PRIO(attr->sched_nice);
	p->rt_priority = (int)attr->sched_priority;
	p->normal_prio = normal_prio_of(policy, p->rt_priority, p->static_prio);
	set_load_weight(p);
	p->prio = p->normal_prio;
	// A waiter's loan outlives the change. If the top waiter is at 50 and the task becomes fair at
	// 120, prio stays 50 and the class stays real-time, while normal_prio holds 120 for when the
	// loan ends.
	if (pi && p->pi_top_task && p->pi_top_task->prio < p->prio)
		p->prio = p->pi_top_task->prio;
	p->sched_class = class_for_prio(p->prio);
	trace_virelan_rvh_setscheduler(p);
}

// Tells whether the requeue can be skipped. A request that names a clamp counts as a change
// without comparing values, and the reset flag is not compared here, so the caller stores it
// itself.
bool attr_changes_nothing(struct task_struct *p, const struct sched_attr *attr, int policy)
{
	if (policy != (int)p->policy || (attr->sched_flags & SCHED_FLAG_UTIL_CLAMP))
		return false;
	if (fair_policy((unsigned)policy))
		return attr->sched_nice == task_nice(p);
	if (rt_policy(policy))
		return (int)attr->sched_priority == p->rt_priority;
	return !dl_params_differ(p, attr);
}

// The one path behind the set calls. user turns on the permission and security checks, and pi
// makes the change respect and pass on priority lent through real-time mutexes. Returns 0 or a
// negative error, and a refusal leaves the task's policy and priority untouched.
int set_sched_attr(struct task_struct *p, const struct sched_attr *attr, bool user, bool pi)
{
	BUG_ON(pi && in_interrupt());
	int newprio = dl_policy((int)attr->sched_policy) ? -1 : MAX_RT_PRIO - 1 - (int)attr->sched_priority;
	int policy = (int)attr->sched_policy;
	bool reset_on_fork;
	int oldpolicy = -1;
recheck:
	// A negative policy means keep the present one. It is read here without the queue lock, so
	// oldpolicy remembers what the checks were based on; with an explicit policy it stays -1 and
	// no recheck is needed.
	if (policy < 0) {
		reset_on_fork = p->sched_reset_on_fork;
		policy = oldpolicy = (int)p->policy;
	} else {
		reset_on_fork = attr->sched_flags & SCHED_FLAG_RESET_ON_FORK;
		if (!valid_policy(policy))
			return -EINVAL;
	}
	// SCHED_FLAG_SUGOV gets through this test for callers inside the kernel; the user branch below
	// refuses it.
	if (attr->sched_flags & ~(SCHED_FLAG_ALL | SCHED_FLAG_SUGOV))
		return -EINVAL;
	if (attr->sched_priority > MAX_RT_PRIO - 1)
		return -EINVAL;
	// Real-time policies need a nonzero priority, and the others need exactly zero. The !=
	// compares two truth values, so SCHED_FIFO with 0 and a fair policy with 5 both fail.
	if (dl_policy(policy) ? (!dl_check_params(attr) || attr->sched_priority) :
				(rt_policy(policy) != (attr->sched_priority != 0)))
		return -EINVAL;
	if (user) {
		int err = user_permission(p, attr, policy, reset_on_fork);
		if (err)
			return err;
		if (attr->sched_flags & SCHED_FLAG_SUGOV)
			return -EINVAL;
		err = security_task_setscheduler(p);
		if (err)
			return err;
	}
	if (attr->sched_flags & SCHED_FLAG_UTIL_CLAMP) {
		int err = clamp_request_check(attr);
		if (err)
			return err;
	}

	struct rq_lock_state rs;
	struct rq *rq = lock_task_rq(p, &rs);
	// The clock is brought up to date once here, which is what lets the dequeue and enqueue below
	// carry their NOCLOCK flags.
	rq_clock_refresh(rq);
	// The stopper thread is refused for kernel callers too, not just for user space.
	if (p == rq->stopper_thread) {
		unlock_task_rq(rq, p, &rs);
		return -EINVAL;
	}
	if (attr_changes_nothing(p, attr, policy)) {
		p->sched_reset_on_fork = reset_on_fork;
		unlock_task_rq(rq, p, &rs);
		return 0;
	}
	// The policy moved between the unlocked read and the lock, so the checks above judged the
	// wrong one. Resetting to -1 makes the recheck read it afresh.
	if (oldpolicy != -1 && oldpolicy != (int)p->policy) {
		unlock_task_rq(rq, p, &rs);
		policy = oldpolicy = -1;
		goto recheck;
	}
	// A deadline task is admitted against its whole root domain: it must be allowed on
	// every CPU of it, and the domain must have bandwidth to give at all.
	if (user && dl_policy(policy) && !(attr->sched_flags & SCHED_FLAG_SUGOV) && sysctl_sched_rt_runtime >= 0 &&
	    (!cpumask_subset(&rq->rd->span, p->cpus_ptr) || rq->rd->dl_bw.bw == 0)) {
		unlock_task_rq(rq, p, &rs);
		return -EPERM;
	}
	// Asked when the task enters, leaves or stays in the deadline policy. This is the last step
	// that can refuse: past it the function changes the task and returns 0.
	if ((dl_policy(policy) || dl_policy((int)p->policy)) && dl_admit_change(p, policy, attr)) {
		unlock_task_rq(rq, p, &rs);
		return -EBUSY;
	}
	p->sched_reset_on_fork = reset_on_fork;
	int old_prio = p->prio;
	int queue_flags = DQ_SAVE | DQ_MOVE | DQ_NOCLOCK;
	// When a waiter's loan hides the change, the task keeps its place. Boosted to 50 and asked for
	// a normal 60, the effective value is still 50, equals old_prio, and DQ_MOVE is dropped.
	if (pi) {
		int effective = newprio;
		if (p->pi_top_task && p->pi_top_task->prio < effective)
			effective = p->pi_top_task->prio;
		if (effective == old_prio)
			queue_flags &= ~DQ_MOVE;
	}
	const struct sched_class *prev_class = p->sched_class;
	{
		requeue_guard g(rq, p, queue_flags);
		apply_sched_attr(p, attr, policy, pi);
		clamp_apply_attr(p, attr);
		// A task that loses priority goes first among its new peers.
		g.put_back(old_prio < p->prio ? EQ_HEAD : 0);
	}
	notify_class_change(rq, p, prev_class, old_prio);
	// Preemption goes off before the lock is released, so the caller can't be preempted between
	// the unlock and the chain walk and callbacks that finish the change.
	preempt_disable();
	unlock_task_rq(rq, p, &rs);
	// A task blocked on an rt-mutex carries its new priority along the chain it waits in.
	if (pi)
		rt_mutex_adjust_pi(p);
	run_balance_callbacks(rq);
	preempt_enable();
	return 0;
}

// Translates the older policy-and-priority form into an attribute record. The present nice value
// is filled in, so a task that goes from real-time to fair without naming a nice keeps its own.
int setscheduler_legacy(struct task_struct *p, int policy, const struct sched_param *param, bool check)
{
	struct sched_attr attr = {};
	attr.sched_policy = (u32)policy;
	attr.sched_priority = (u32)param->sched_priority;
	attr.sched_nice = task_nice(p);
	// The reset bit is stripped only from a non-negative policy: -1, the keep-policy request, has
	// every bit set and would otherwise read as asking for the reset.
	if (policy >= 0 && (policy & SCHED_RESET_ON_FORK)) {
		attr.sched_flags |= SCHED_FLAG_RESET_ON_FORK;
		policy &= ~SCHED_RESET_ON_FORK;
		attr.sched_policy = (u32)policy;
	}
	// A negative priority would read as a huge unsigned one: refuse it the same way.
	if (param->sched_priority < 0)
		return -EINVAL;
	return set_sched_attr(p, &attr, check, true);
}

} // namespace

// Maps nice 19..-20 onto 1..40 to compare with RLIMIT_NICE. A limit of 25 allows nice values down
// to -5, since 20 - (-5) is 25; going lower takes CAP_SYS_NICE.
int can_nice(const struct task_struct *p, const int nice)
{
	long nice_rlim = 20 - nice;
	return nice_rlim <= (long)task_rlimit(p, RLIMIT_NICE) || capable(CAP_SYS_NICE);
}

// Makes no permission check, so callers such as the nice call must do that first. An out-of-range
// value is ignored without an error.
void set_user_nice(struct task_struct *p, long nice)
{
	bool allowed = false;
	trace_virelan_rvh_set_user_nice(p, &nice, &allowed);
	// The hook may waive the "unchanged" shortcut, never the range: the weight tables have
	// forty entries, and a nice outside -20..19 would index past them.
	if (nice < -20 || nice > 19)
		return;
	if (!allowed && task_nice(p) == nice)
		return;
	struct rq_lock_state rs;
	struct rq *rq = lock_task_rq(p, &rs);
	rq_clock_refresh(rq);
	if (p->policy == SCHED_DEADLINE || rt_policy((int)p->policy)) {
		// Kept for when the task becomes fair again.
		p->static_prio = NICE_TO_PRIO((int)nice);
		unlock_task_rq(rq, p, &rs);
		return;
	}
	int old_prio = p->prio;
	// No DQ_MOVE here, as the task stays in its class. From this point to put_back the weight and
	// priority can be rewritten without upsetting the queue.
	requeue_guard g(rq, p, DQ_SAVE | DQ_NOCLOCK);
	p->static_prio = NICE_TO_PRIO((int)nice);
	set_load_weight(p);
	p->normal_prio = normal_prio_of((int)p->policy, p->rt_priority, p->static_prio);
	// A fair task boosted into the real-time range keeps the lent priority; only normal_prio
	// moves, and delta comes out as 0.
	if (p->prio >= MAX_RT_PRIO)
		p->prio = p->normal_prio;
	// Negative means more urgent. From nice 0 to 5 delta is 5, and the CPU is rescheduled only if
	// this task is running, since another may now deserve it; from 0 to -5 a queued task may
	// deserve the CPU itself.
	int delta = p->prio - old_prio;
	g.put_back(0);
	if (g.queued && (delta < 0 || (delta > 0 && g.running)))
		resched_rq_current(rq);
	unlock_task_rq(rq, p, &rs);
}

int sched_setscheduler(struct task_struct *p, int policy, const struct sched_param *param)
{
	return setscheduler_legacy(p, policy, param, true);
}

// Skips the permission and security checks only; the ranges and the match of policy and priority
// are still enforced.
int sched_setscheduler_nocheck(struct task_struct *p, int policy, const struct sched_param *param)
{
	return setscheduler_legacy(p, policy, param, false);
}

int sched_setattr(struct task_struct *p, const struct sched_attr *attr)
{
	return set_sched_attr(p, attr, true, true);
}

int sched_setattr_nocheck(struct task_struct *p, const struct sched_attr *attr)
{
	return set_sched_attr(p, attr, false, true);
}

// Sets the priority a mutex owner runs at: its own normal one or that of w, its top waiter,
// whichever is more urgent. A null w ends the loan. Policy, rt_priority and normal_prio are
// untouched, so the way back is not lost.
void rt_mutex_setprio(struct task_struct *p, struct task_struct *w)
{
	trace_virelan_rvh_rtmutex_prepare_setprio(p, w);
	int prio = p->normal_prio;
	if (w && w->prio < prio)
		prio = w->prio;
	// Nothing to do when waiter and priority are both unchanged. Negative priorities are excluded
	// because a deadline waiter may have new parameters behind the same -1.
	if (p->pi_top_task == w && prio == p->prio && prio >= 0)
		return;
	struct rq_lock_state rs;
	struct rq *rq = lock_task_rq_only(p, &rs);
	rq_clock_refresh(rq);
	p->pi_top_task = w;
	// The waiter is recorded even when the priority stays the same, because set_sched_attr reads
	// pi_top_task later to work out the effective priority.
	if (prio == p->prio && prio >= 0)
		goto out;
	if (p == rq->idle_thread) {
		WARN_ON(p != rq->curr);
		WARN_ON(p->pi_blocked_on);
		goto out;
	}
	{
		trace_sched_pi_setprio(p, w);
		int old_prio = p->prio;
		const struct sched_class *prev_class = p->sched_class;
		int queue_flags = DQ_SAVE | DQ_NOCLOCK | (prio != old_prio ? DQ_MOVE : 0);
		requeue_guard g(rq, p, queue_flags);
		int eq_extra = 0;
		if (prio < 0) {
			// A deadline waiter lends its parameters: the owner runs on its budget
			// unless its own deadline is the more urgent.
			if (p->normal_prio >= 0 || (w && (s64)(w->dl.deadline - p->dl.deadline) < 0)) {
				p->dl.dl_boosted = 1;
				eq_extra = EQ_REPLENISH;
			} else {
				p->dl.dl_boosted = 0;
			}
		} else {
			p->dl.dl_boosted = 0;
			// An owner losing a loan but staying real-time goes to the head of its new priority,
			// so giving up the boost does not also cost it its turn.
			if (prio < MAX_RT_PRIO && old_prio < prio)
				eq_extra = EQ_HEAD;
			if (prio >= MAX_RT_PRIO)
				p->rt.timeout = 0;
		}
		p->prio = prio;
		p->sched_class = class_for_prio(p->prio);
		g.put_back(eq_extra);
		notify_class_change(rq, p, prev_class, old_prio);
	}
out:
	preempt_disable();
	// Locked without saving the interrupt state: the caller holds pi_lock with interrupts
	// off, and they stay off until it lets go.
	unlock_rq_only(rq, &rs);
	run_balance_callbacks(rq);
	preempt_enable();
}

// ---- Fork: the child's priorities, its class, and the reset a parent may ask for. ----

int sched_fork_policy(struct task_struct *p)
{
	// A boost is the parent's alone.
	p->prio = current->normal_prio;
	// A zero static priority is taken as not yet set, and the child starts from the default.
	if (!p->static_prio)
		p->static_prio = p->normal_prio = p->prio = DEFAULT_PRIO;
	trace_virelan_rvh_prepare_prio_fork(p);
	if (unlikely(p->sched_reset_on_fork)) {
		// Clearing user_defined along with the value makes clamp_requested fall back to 0 and
		// 1024.
		p->uclamp_req[UCLAMP_MIN] = {0, 0};
		p->uclamp_req[UCLAMP_MAX] = {0, 0};
		if (p->policy == SCHED_DEADLINE || rt_policy((int)p->policy)) {
			p->policy = SCHED_NORMAL;
			p->static_prio = NICE_TO_PRIO(0);
			p->rt_priority = 0;
		} else if (PRIO_TO_NICE(p->static_prio) < 0) {
			// Only a favoured nice value is reset: a child at -5 goes to 0, while one at 10 keeps
			// it.
			p->static_prio = NICE_TO_PRIO(0);
		}
		p->prio = p->normal_prio = p->static_prio;
		// The reset is used up here, so the child's own children inherit normally.
		p->sched_reset_on_fork = 0;
	}
	set_load_weight(p);
	// A deadline parent hands down -1, which ends up here unless the reset above made the child
	// fair: a deadline task can't fork a deadline child.
	if (p->prio < 0)
		return -EAGAIN;
	p->sched_class = p->prio < MAX_RT_PRIO ? &realtime_class : &fair_class;
	// The parent's waiters wait for the parent, so the child starts with no lender and empty
	// real-time list links.
	p->pi_top_task = nullptr;
	INIT_LIST_HEAD(&p->rt.run_list);
	INIT_LIST_HEAD(&p->rt.pushable);
	p->rt.timeout = 0;
	p->rt.time_slice = rr_timeslice_ticks;
	p->rt.on_rq = p->rt.on_list = 0;
	trace_virelan_rvh_finish_prio_fork(p);
	return 0;
}

// ---- The system calls ----

struct task_struct *find_get_task(pid_t pid)
{
	// The RCU section keeps the found task from being freed until the reference is taken. A pid of
	// 0 means the caller. Whoever gets a non-null result must drop it with put_task_struct.
	rcu_read_lock();
	struct task_struct *p = pid ? find_task_by_vpid(pid) : current;
	if (p)
		get_task_struct(p);
	rcu_read_unlock();
	return p;
}

namespace {

long do_sched_setscheduler(pid_t pid, int policy, const struct sched_param __user *param)
{
	if (!param || pid < 0)
		return -EINVAL;
	struct sched_param lparam;
	if (copy_from_user(&lparam, param, sizeof(lparam)))
		return -EFAULT;
	struct task_struct *p = find_get_task(pid);
	if (!p)
		return -ESRCH;
	long ret = setscheduler_legacy(p, policy, &lparam, true);
	put_task_struct(p);
	return ret;
}

// Reads a record whose size user space states in its first word, refusing what this kernel
// does not know and telling the caller the size it does.
int copy_attr_from_user(struct sched_attr __user *uattr, struct sched_attr *attr)
{
	u32 size;
	if (get_user(size, &uattr->size))
		return -EFAULT;
	if (!size)
		size = SCHED_ATTR_SIZE_VER0;
	if (size < SCHED_ATTR_SIZE_VER0 || size > SCHED_ATTR_SIZE_MAX)
		goto too_big;
	{
		// A shorter record is filled up with zeroes, and a longer one is accepted only if the part
		// beyond this kernel's record is all zero; otherwise -E2BIG comes back.
		int ret = copy_struct_from_user(attr, sizeof(*attr), uattr, size);
		if (ret == -E2BIG)
			goto too_big;
		if (ret)
			return ret;
	}
	// The clamp fields lie beyond the first version of the record, so a caller that sets their
	// flags must have passed a size that includes them.
	if ((attr->sched_flags & SCHED_FLAG_UTIL_CLAMP) && size < SCHED_ATTR_SIZE_VER1)
		return -EINVAL;
	// An out-of-range nice is pulled into -20..19 rather than refused.
	if (attr->sched_nice < -20)
		attr->sched_nice = -20;
	if (attr->sched_nice > 19)
		attr->sched_nice = 19;
	return 0;
too_big:
	put_user((u32)sizeof(*attr), &uattr->size);
	return -E2BIG;
}

long do_sched_rr_get_interval(pid_t pid, struct timespec64 *t)
{
	if (pid < 0)
		return -EINVAL;
	struct task_struct *p = find_get_task(pid);
	if (!p)
		return -ESRCH;
	long ret = security_task_getscheduler(p);
	if (!ret) {
		struct rq_lock_state rs;
		struct rq *rq = lock_task_rq(p, &rs);
		// Read under the queue lock, so the class can't change between the test and the call. A
		// class without a timeslice hook reports 0.
		unsigned int slice = p->sched_class->timeslice ? p->sched_class->timeslice(rq, p) : 0;
		unlock_task_rq(rq, p, &rs);
		jiffies_to_timespec64(slice, t);
	}
	put_task_struct(p);
	return ret;
}

} // namespace

SYSCALL_DEFINE3(sched_setscheduler, pid_t, pid, int, policy, struct sched_param __user *, param)
{
	// Negative policies are refused here because -1 is the internal keep-policy request that
	// sched_setparam passes down.
	if (policy < 0)
		return -EINVAL;
	return do_sched_setscheduler(pid, policy, param);
}

SYSCALL_DEFINE2(sched_setparam, pid_t, pid, struct sched_param __user *, param)
{
	return do_sched_setscheduler(pid, -1, param);
}

SYSCALL_DEFINE3(sched_setattr, pid_t, pid, struct sched_attr __user *, uattr, unsigned int, flags)
{
	if (!uattr || pid < 0 || flags)
		return -EINVAL;
	struct sched_attr attr;
	int ret = copy_attr_from_user(uattr, &attr);
	if (ret)
		return ret;
	// Checked before KEEP_POLICY puts in -1, so user space can reach that value only through the
	// flag.
	if ((int)attr.sched_policy < 0)
		return -EINVAL;
	if (attr.sched_flags & SCHED_FLAG_KEEP_POLICY)
		attr.sched_policy = (u32)-1;
	struct task_struct *p = find_get_task(pid);
	if (!p)
		return -ESRCH;
	ret = sched_setattr(p, &attr);
	put_task_struct(p);
	return ret;
}

SYSCALL_DEFINE1(sched_getscheduler, pid_t, pid)
{
	if (pid < 0)
		return -EINVAL;
	struct task_struct *p = find_get_task(pid);
	if (!p)
		return -ESRCH;
	long ret = security_task_getscheduler(p);
	// The reset flag is folded into the returned policy, the same form sched_setscheduler accepts.
	if (!ret)
		ret = (long)(p->policy | (p->sched_reset_on_fork ? SCHED_RESET_ON_FORK : 0));
	put_task_struct(p);
	return ret;
}

SYSCALL_DEFINE2(sched_getparam, pid_t, pid, struct sched_param __user *, param)
{
	if (!param || pid < 0)
		return -EINVAL;
	struct task_struct *p = find_get_task(pid);
	if (!p)
		return -ESRCH;
	long ret = security_task_getscheduler(p);
	// The value is gathered while the reference is held, but it reaches the caller only if the
	// security check passed.
	struct sched_param lp = { rt_policy((int)p->policy) ? p->rt_priority : 0 };
	put_task_struct(p);
	if (ret)
		return ret;
	return copy_to_user(param, &lp, sizeof(lp)) ? -EFAULT : 0;
}

SYSCALL_DEFINE4(sched_getattr, pid_t, pid, struct sched_attr __user *, uattr, unsigned int, usize, unsigned int,
		flags)
{
	if (!uattr || pid < 0 || usize > SCHED_ATTR_SIZE_MAX || usize < SCHED_ATTR_SIZE_VER0 || flags)
		return -EINVAL;
	struct task_struct *p = find_get_task(pid);
	if (!p)
		return -ESRCH;
	// The record is filled from the task before the reference is dropped, and a security refusal
	// is returned before anything is copied out.
	long ret = security_task_getscheduler(p);
	struct sched_attr kattr = {};
	kattr.sched_policy = p->policy;
	if (p->sched_reset_on_fork)
		kattr.sched_flags |= SCHED_FLAG_RESET_ON_FORK;
	if (dl_policy((int)p->policy))
		dl_get_params(p, &kattr);
	else if (rt_policy((int)p->policy))
		kattr.sched_priority = (u32)p->rt_priority;
	else if (fair_policy(p->policy))
		kattr.sched_nice = task_nice(p);
	kattr.sched_util_min = clamp_requested(p, UCLAMP_MIN);
	kattr.sched_util_max = clamp_requested(p, UCLAMP_MAX);
	put_task_struct(p);
	if (ret)
		return ret;
	// An older caller gets the part of the record it knows; a newer one this whole record.
	kattr.size = usize < sizeof(kattr) ? usize : (u32)sizeof(kattr);
	return copy_to_user(uattr, &kattr, kattr.size) ? -EFAULT : 0;
}

SYSCALL_DEFINE1(sched_get_priority_max, int, policy)
{
	// Policies without real-time priorities report 0 for both the maximum and the minimum; an
	// unknown policy gives -EINVAL.
	if (rt_policy(policy))
		return MAX_RT_PRIO - 1;
	return valid_policy(policy) ? 0 : -EINVAL;
}

SYSCALL_DEFINE1(sched_get_priority_min, int, policy)
{
	if (rt_policy(policy))
		return 1;
	return valid_policy(policy) ? 0 : -EINVAL;
}

SYSCALL_DEFINE2(sched_rr_get_interval, pid_t, pid, struct __kernel_timespec __user *, interval)
{
	struct timespec64 t;
	long ret = do_sched_rr_get_interval(pid, &t);
	if (!ret && put_timespec64(&t, interval))
		ret = -EFAULT;
	return ret;
}

// Same result as the call above, written out in the 32-bit time layout.
COMPAT_SYSCALL_DEFINE2(sched_rr_get_interval_time32, pid_t, pid, struct old_timespec32 __user *, interval)
{
	struct timespec64 t;
	long ret = do_sched_rr_get_interval(pid, &t);
	if (!ret && put_old_timespec32(&t, interval))
		ret = -EFAULT;
	return ret;
}

// The 32-bit table's relative nice: larger steps than the range are pointless, so they are
// cut to it before they can overflow.
COMPAT_SYSCALL_DEFINE1(nice, int, increment)
{
	if (increment < -40)
		increment = -40;
	if (increment > 40)
		increment = 40;
	// From nice 10, an increment of -50 is cut to -40, gives -30 and ends at -20.
	long nice = task_nice(current) + increment;
	if (nice < -20)
		nice = -20;
	if (nice > 19)
		nice = 19;
	// Only a decrease needs permission, and it is judged on the final clamped value, not on the
	// increment.
	if (increment < 0 && !can_nice(current, (int)nice))
		return -EPERM;
	int ret = security_task_setnice(current, (int)nice);
	if (ret)
		return ret;
	set_user_nice(current, nice);
	return 0;
}
