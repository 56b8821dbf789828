// The deadline class: tasks of SCHED_DEADLINE run earliest deadline first, each a
// constant-bandwidth server that may run dl_runtime ns in every dl_period and must finish
// each instance within dl_deadline. A task that spends its budget is throttled until its
// replenishment timer starts its next instance; a sleeper keeps its bandwidth active until
// its zero-lag time, so that waking early cannot take more than it reserved. Waiting tasks
// move between CPUs by the deadline heap of the root domain.
#include "sched.h"

#include <ombri/topology.h>

#include <ombri/printk.h>
#include <ombri/task.h>

namespace {

// Bandwidths are fixed-point fractions of one CPU with 20 fraction bits, so BW_UNIT is a whole CPU
// and a quarter of one is 262144. Products of two such values, or of a time and one, are shifted
// back by BW_SHIFT.
constexpr unsigned int BW_SHIFT = 20;
constexpr u64 BW_UNIT = 1ULL << BW_SHIFT;
constexpr unsigned int DL_SPECIAL = 0x10000000;
constexpr unsigned int DL_RECLAIM = 0x2;
constexpr unsigned int DL_OVERRUN = 0x4;

inline struct task_struct *dl_task_of(struct sched_dl_entity *dl_se) { return container_of(dl_se, struct task_struct, dl); }
inline struct rq *rq_of_dl(struct sched_dl_entity *dl_se) { return task_rq(dl_task_of(dl_se)); }
// The signed difference keeps the order right when the 64-bit clock wraps: for a just below the
// wrap and b = 5 just after it, a - b is a small negative number, so a is still before b. This
// holds while the two times are less than 2^63 ns apart.
inline bool dl_before(u64 a, u64 b) { return (s64)(a - b) < 0; }
inline bool dl_special(const struct sched_dl_entity *dl_se) { return dl_se->flags & DL_SPECIAL; }
// Goes by the current priority, so a task of another policy that is boosted into this class counts
// here as well; dl_policy_task looks at the policy alone. enqueue_task_dl needs both to tell a
// boosted task from one whose boost has ended.
inline bool dl_is_task(const struct task_struct *p) { return p->prio < 0; }
inline bool dl_policy_task(const struct task_struct *p) { return p->policy == SCHED_DEADLINE; }

bool entity_preempts(const struct sched_dl_entity *a, const struct sched_dl_entity *b)
{
	// Strictly earlier: equal deadlines do not preempt, which leaves ties to
	// check_preempt_curr_dl.
	return dl_special(a) || dl_before(a->deadline, b->deadline);
}

// The running and per-CPU sums of bandwidth: they never go below zero, and the active one
// never exceeds the CPU's.
void check_sums(struct dl_rq *dl_rq)
{
	WARN_ONCE(dl_rq->running_bw > dl_rq->this_bw, "dl_rq->running_bw > dl_rq->this_bw");
}

// running_bw counts tasks that are active, this_bw also those asleep on this CPU past their
// zero-lag time. Raise this_bw before running_bw, or the check that running_bw stays within
// this_bw fires.
void add_running_bw(struct dl_rq *dl_rq, u64 bw)
{
	u64 old = dl_rq->running_bw;
	dl_rq->running_bw += bw;
	WARN_ONCE(dl_rq->running_bw < old, "dl_rq->running_bw < old");
	check_sums(dl_rq);
}

void sub_running_bw(struct dl_rq *dl_rq, u64 bw)
{
	u64 old = dl_rq->running_bw;
	dl_rq->running_bw -= bw;
	// An unsigned subtraction that goes below zero wraps to a value larger than the old one, which
	// is how it is noticed; the sum then restarts from 0 rather than staying huge.
	if (WARN_ONCE(dl_rq->running_bw > old, "dl_rq->running_bw > old"))
		dl_rq->running_bw = 0;
}

void add_this_bw(struct dl_rq *dl_rq, u64 bw)
{
	u64 old = dl_rq->this_bw;
	dl_rq->this_bw += bw;
	WARN_ONCE(dl_rq->this_bw < old, "dl_rq->this_bw < old");
}

void sub_this_bw(struct dl_rq *dl_rq, u64 bw)
{
	u64 old = dl_rq->this_bw;
	dl_rq->this_bw -= bw;
	if (WARN_ONCE(dl_rq->this_bw > old, "dl_rq->this_bw > old"))
		dl_rq->this_bw = 0;
	check_sums(dl_rq);
}

void add_both(struct dl_rq *dl_rq, const struct sched_dl_entity *dl_se)
{
	if (dl_special(dl_se))
		return;
	add_this_bw(dl_rq, dl_se->dl_bw);
	add_running_bw(dl_rq, dl_se->dl_bw);
}

void sub_both(struct dl_rq *dl_rq, const struct sched_dl_entity *dl_se)
{
	if (dl_special(dl_se))
		return;
	// The reverse order of add_both: were this_bw lowered first, running_bw could exceed it for a
	// moment and check_sums would warn.
	sub_running_bw(dl_rq, dl_se->dl_bw);
	sub_this_bw(dl_rq, dl_se->dl_bw);
}

bool lag_reported;

// The next instance: budget refilled, deadline moved on by whole periods until the budget
// is positive again.
void dl_replenish(struct sched_dl_entity *dl_se, struct sched_dl_entity *pi)
{
	struct rq *rq = rq_of_dl(dl_se);
	u64 now = rq_clock_read(rq);
	// With a zero dl_runtime the refill loop below would never end.
	BUG_ON(pi->dl_runtime == 0);
	// A zero deadline means that no instance has started yet.
	if (dl_se->deadline == 0) {
		dl_se->deadline = now + pi->dl_deadline;
		dl_se->runtime = (s64)pi->dl_runtime;
	}
	// A yield gives up what is left of this instance. Zeroing it makes the loop go round once, so
	// the deadline moves to the next period instead of staying where it is.
	if (dl_se->dl_yielded && dl_se->runtime > 0)
		dl_se->runtime = 0;
	while (dl_se->runtime <= 0) {
		dl_se->deadline += pi->dl_period;
		dl_se->runtime += (s64)pi->dl_runtime;
	}
	// Even after the whole periods the deadline is in the past, so catching up is abandoned and a
	// fresh instance starts now. The run-queue lock is held here, hence the deferred print, and
	// lag_reported limits it to one message for all CPUs.
	if (dl_before(dl_se->deadline, now)) {
		if (!lag_reported) {
			lag_reported = true;
			printk_deferred("sched: DL replenish lagged too much\n");
		}
		dl_se->deadline = now + pi->dl_deadline;
		dl_se->runtime = (s64)pi->dl_runtime;
	}
	dl_se->dl_yielded = 0;
	dl_se->dl_throttled = 0;
}

// Whether the budget left cannot be spent before the deadline within the reserved density.
bool dl_overflow_test(struct sched_dl_entity *dl_se, struct sched_dl_entity *pi, u64 t)
{
	// Compares runtime / (deadline - t) with dl_runtime / dl_deadline by cross-multiplying, which
	// avoids a division; dropping 10 bits from each factor keeps the products within 64 bits. For
	// 10 ms in 100 ms, with 8 ms left and 50 ms to go, 100 * 8 = 800 exceeds 50 * 10 = 500, so the
	// old budget and deadline cannot be kept.
	u64 left = (pi->dl_deadline >> 10) * ((u64)dl_se->runtime >> 10);
	u64 right = ((dl_se->deadline - t) >> 10) * (pi->dl_runtime >> 10);
	return dl_before(right, left);
}

void dl_wakeup_update(struct sched_dl_entity *dl_se, struct sched_dl_entity *pi)
{
	struct rq *rq = rq_of_dl(dl_se);
	u64 now = rq_clock_read(rq);
	// The sleeper carries on with its old instance only if the deadline is still ahead and the
	// remaining budget fits the reserved density.
	if (!dl_before(dl_se->deadline, now) && !dl_overflow_test(dl_se, pi, now))
		return;
	if (dl_se->dl_deadline != dl_se->dl_period && !dl_before(dl_se->deadline, now) && !dl_se->dl_boosted) {
		// A constrained task keeps its deadline with the budget its density allows in
		// the time left.
		dl_se->runtime = (s64)((dl_se->dl_density * (dl_se->deadline - now)) >> BW_SHIFT);
		return;
	}
	// Otherwise a whole new instance starts at the wakeup, with the parameters of pi.
	dl_se->deadline = now + pi->dl_deadline;
	dl_se->runtime = (s64)pi->dl_runtime;
}

// Arms the replenishment timer for the start of the next period; false when that is past.
bool dl_start_timer(struct task_struct *p)
{
	struct sched_dl_entity *dl_se = &p->dl;
	struct hrtimer *timer = &dl_se->dl_timer;
	struct rq *rq = task_rq(p);
	// The current instance began dl_deadline before its deadline, and the next begins one
	// dl_period after that: a deadline at 150 ms with dl_deadline 50 ms and dl_period 100 ms gives
	// 200 ms.
	u64 instant = dl_se->deadline - dl_se->dl_deadline + dl_se->dl_period;
	ktime_t now = timer->base->get_time();
	// The instant is in run-queue clock time while the timer runs on its own clock, so only the
	// distance from now is carried over.
	ktime_t act = now + (ktime_t)(instant - rq_clock_read(rq));
	if (act <= now)
		return false;
	if (!hrtimer_is_queued(timer)) {
		// A queued timer holds a reference on the task. Its callback drops it, or whoever cancels
		// the timer and gets 1 back; a timer that is already queued keeps the one it has.
		get_task_struct(p);
		hrtimer_start(timer, act, HRTIMER_MODE_ABS_HARD);
	}
	return true;
}

// ---- The queue ----

void update_earliest(struct rq *rq)
{
	struct dl_rq *dl_rq = &rq->dl;
	struct rb_node *left = rb_first_cached(&dl_rq->deadline_tree);
	if (left) {
		u64 dl = rb_entry(left, struct sched_dl_entity, rb_node)->deadline;
		dl_rq->earliest_deadline = dl;
		// The heap in the root domain is what other CPUs search for a place to push to, so only an
		// online queue publishes itself there; rq_online_dl publishes the state later for one that
		// was offline.
		if (rq->is_online && rq->rd)
			cpu_deadline_heap_set(&rq->rd->cpu_deadlines, rq->cpu_id, dl);
	} else {
		// Zero stands for "no deadline task queued", and insert_entity tests for it before
		// comparing.
		dl_rq->earliest_deadline = 0;
		dl_rq->next_pushable_deadline = 0;
		if (rq->is_online && rq->rd) {
			cpu_deadline_heap_clear(&rq->rd->cpu_deadlines, rq->cpu_id);
			cpu_deadline_heap_set_free(&rq->rd->cpu_deadlines, rq->cpu_id);
		}
	}
}

void dl_update_overload(struct rq *rq)
{
	struct dl_rq *dl_rq = &rq->dl;
	// The running task stays in deadline_tree, so more than one entry means that somebody waits;
	// without a task that may migrate there would be nothing to push or pull.
	bool over = dl_rq->dl_nr_migratory && dl_rq->dl_nr_running > 1;
	if (over == (bool)dl_rq->overload_flag || !rq->rd)
		return;
	dl_rq->overload_flag = over;
	if (!rq->is_online)
		return;
	if (over) {
		set_bit((unsigned)rq->cpu_id, cpumask_bits(&rq->rd->dl_overload_mask));
		// The mask bit must be visible before the count, since dl_pull reads the count first and
		// then, after its smp_rmb, the mask. Clearing goes the other way round, count first.
		smp_wmb();
		__atomic_fetch_add(&rq->rd->dl_overload_count, 1, __ATOMIC_RELAXED);
	} else {
		__atomic_fetch_sub(&rq->rd->dl_overload_count, 1, __ATOMIC_RELAXED);
		clear_bit((unsigned)rq->cpu_id, cpumask_bits(&rq->rd->dl_overload_mask));
	}
}

void insert_entity(struct rq *rq, struct sched_dl_entity *dl_se)
{
	struct dl_rq *dl_rq = &rq->dl;
	BUG_ON(!RB_EMPTY_NODE(&dl_se->rb_node));
	struct rb_node **link = &dl_rq->deadline_tree.rb_root.rb_node, *parent = nullptr;
	bool leftmost = true;
	while (*link) {
		parent = *link;
		// Strictly earlier goes left, so among equal deadlines the one queued first stays first.
		if (dl_before(dl_se->deadline, rb_entry(parent, struct sched_dl_entity, rb_node)->deadline)) {
			link = &parent->rb_left;
		} else {
			link = &parent->rb_right;
			leftmost = false;
		}
	}
	rb_link_node(&dl_se->rb_node, parent, link);
	rb_insert_color_cached(&dl_se->rb_node, &dl_rq->deadline_tree, leftmost);
	dl_rq->dl_nr_running++;
	add_nr_running(rq, 1);
	if (!dl_rq->earliest_deadline || dl_before(dl_se->deadline, dl_rq->earliest_deadline))
		update_earliest(rq);
	// The migratory count is taken from nr_cpus_allowed at insertion and again at removal, so the
	// two must agree on whether the task may migrate, or the count drifts.
	if (dl_task_of(dl_se)->nr_cpus_allowed > 1)
		dl_rq->dl_nr_migratory++;
	dl_update_overload(rq);
}

void remove_entity(struct rq *rq, struct sched_dl_entity *dl_se)
{
	struct dl_rq *dl_rq = &rq->dl;
	// A throttled task is off the tree while it still counts as queued on the run queue, so a
	// dequeue may come here with nothing to remove.
	if (RB_EMPTY_NODE(&dl_se->rb_node))
		return;
	rb_erase_cached(&dl_se->rb_node, &dl_rq->deadline_tree);
	RB_CLEAR_NODE(&dl_se->rb_node);
	BUG_ON(!dl_rq->dl_nr_running);
	dl_rq->dl_nr_running--;
	sub_nr_running(rq, 1);
	update_earliest(rq);
	if (dl_task_of(dl_se)->nr_cpus_allowed > 1)
		dl_rq->dl_nr_migratory--;
	dl_update_overload(rq);
}

// The pushable tree holds the waiting tasks that may run on other CPUs; the running task is taken
// out by set_next_task_dl and comes back in put_prev_task_dl.
void pushable_add(struct rq *rq, struct task_struct *p)
{
	struct dl_rq *dl_rq = &rq->dl;
	if (!RB_EMPTY_NODE(&p->dl.pushable_dl_tasks))
		return;
	struct rb_node **link = &dl_rq->pushable_tree.rb_root.rb_node, *parent = nullptr;
	bool leftmost = true;
	while (*link) {
		parent = *link;
		struct task_struct *q = rb_entry(parent, struct task_struct, dl.pushable_dl_tasks);
		if (entity_preempts(&p->dl, &q->dl)) {
			link = &parent->rb_left;
		} else {
			link = &parent->rb_right;
			leftmost = false;
		}
	}
	if (leftmost)
		dl_rq->next_pushable_deadline = p->dl.deadline;
	rb_link_node(&p->dl.pushable_dl_tasks, parent, link);
	rb_insert_color_cached(&p->dl.pushable_dl_tasks, &dl_rq->pushable_tree, leftmost);
}

void pushable_del(struct rq *rq, struct task_struct *p)
{
	struct dl_rq *dl_rq = &rq->dl;
	if (RB_EMPTY_NODE(&p->dl.pushable_dl_tasks))
		return;
	rb_erase_cached(&p->dl.pushable_dl_tasks, &dl_rq->pushable_tree);
	RB_CLEAR_NODE(&p->dl.pushable_dl_tasks);
	struct rb_node *left = rb_first_cached(&dl_rq->pushable_tree);
	// When the tree becomes empty the old value stays. dl_pull reads it without the lock and only
	// as a hint, so the worst result is a look at a queue that has nothing to offer.
	if (left)
		dl_rq->next_pushable_deadline = rb_entry(left, struct task_struct, dl.pushable_dl_tasks)->dl.deadline;
}

inline bool has_pushable(struct rq *rq) { return !RB_EMPTY_ROOT(&rq->dl.pushable_tree.rb_root); }

void dl_push_all(struct rq *rq);
void dl_pull(struct rq *rq);

// ---- Active bandwidth of sleepers ----

// The reservation of a task that left the class or died goes back to its root domain.
void dl_release(struct rq *rq, struct task_struct *p)
{
	struct sched_dl_entity *dl_se = &p->dl;
	struct dl_bw *b = &rq->rd->dl_bw;
	raw_spin_lock(&b->lock);
	// dl_bw has to be given back before dl_reset_params, so any sum on the run queue that still
	// includes it must be lowered before this function is called.
	dl_bw_sub(b, (s64)dl_se->dl_bw, dl_bw_cpus(rq->rd));
	raw_spin_unlock(&b->lock);
	dl_reset_params(p);
}

// Called when a task sleeps or leaves the class. Its bandwidth stays in running_bw until the
// zero-lag time, the point where the remaining budget would be used up at the reserved rate. With
// 10 ms in 100 ms, 4 ms left and the deadline at 100 ms, that is 100 - 4 * 100 / 10 = 60 ms; going
// to sleep at 50 ms arms the timer for 10 ms.
void dl_task_non_contending(struct task_struct *p)
{
	struct sched_dl_entity *dl_se = &p->dl;
	struct hrtimer *timer = &dl_se->inactive_timer;
	struct rq *rq = task_rq(p);
	if (dl_se->dl_runtime == 0 || dl_special(dl_se))
		return;
	WARN_ON(dl_se->dl_non_contending);
	s64 zerolag = (s64)(dl_se->deadline - (u64)((dl_se->runtime * (s64)dl_se->dl_period) / (s64)dl_se->dl_runtime) -
			    rq_clock_read(rq));
	// The zero-lag time has passed, or the timer is still active from before: the work of the
	// callback is done here at once. A task no longer in the class is not in running_bw any more,
	// so only its reservation is released.
	if (zerolag < 0 || hrtimer_active(timer)) {
		if (dl_is_task(p))
			sub_running_bw(&rq->dl, dl_se->dl_bw);
		if (!dl_is_task(p) || p->state == TASK_DEAD) {
			if (p->state == TASK_DEAD)
				sub_this_bw(&rq->dl, dl_se->dl_bw);
			dl_release(rq, p);
		}
		return;
	}
	dl_se->dl_non_contending = 1;
	get_task_struct(p);
	hrtimer_start(timer, (ktime_t)zerolag, HRTIMER_MODE_REL_HARD);
}

void dl_task_contending(struct sched_dl_entity *dl_se, int flags)
{
	struct rq *rq = rq_of_dl(dl_se);
	if (dl_se->dl_runtime == 0 || dl_special(dl_se))
		return;
	// migrate_task_dl took the bandwidth off the old CPU's this_bw; this puts it on the new one.
	if (flags & EQ_MIGRATED)
		add_this_bw(&rq->dl, dl_se->dl_bw);
	if (dl_se->dl_non_contending) {
		// The task woke before its zero-lag time, so running_bw still includes it and must not be
		// raised again. If the callback is already running and waits for the lock, the cancel
		// fails, but the cleared flag tells it to leave the sums alone, and it drops its own
		// reference.
		dl_se->dl_non_contending = 0;
		if (hrtimer_try_to_cancel(&dl_se->inactive_timer) == 1)
			put_task_struct(dl_task_of(dl_se));
	} else {
		add_running_bw(&rq->dl, dl_se->dl_bw);
	}
}

enum hrtimer_restart dl_inactive_timer_fn(struct hrtimer *timer)
{
	struct sched_dl_entity *dl_se = container_of(timer, struct sched_dl_entity, inactive_timer);
	struct task_struct *p = dl_task_of(dl_se);
	struct rq_lock_state rs;
	struct rq *rq = lock_task_rq(p, &rs);
	rq_clock_refresh(rq);
	// The task may have died, changed class or woken between expiry and taking the lock, so what
	// to do is decided from its state now.
	if (!dl_is_task(p) || p->state == TASK_DEAD) {
		// A task that left the class alive took its sums with it at the dequeue.
		if (p->state == TASK_DEAD && dl_se->dl_non_contending) {
			sub_running_bw(&rq->dl, dl_se->dl_bw);
			sub_this_bw(&rq->dl, dl_se->dl_bw);
		}
		if (!dl_special(dl_se))
			dl_release(rq, p);
		dl_se->dl_non_contending = 0;
	} else if (dl_se->dl_non_contending) {
		// Still asleep at its zero-lag time: it stops being active but stays in this_bw, because
		// its reservation on this CPU remains.
		sub_running_bw(&rq->dl, dl_se->dl_bw);
		dl_se->dl_non_contending = 0;
	}
	unlock_task_rq(rq, p, &rs);
	put_task_struct(p);
	return HRTIMER_NORESTART;
}

// ---- Charging ----

u64 reclaimed_delta(struct rq *rq, struct sched_dl_entity *dl_se, u64 delta)
{
	struct dl_rq *dl_rq = &rq->dl;
	u64 u_inact = dl_rq->this_bw - dl_rq->running_bw;
	u64 u_act_min = (dl_se->dl_bw * dl_rq->bw_scale) >> 8;
	u64 u_act = u_inact + dl_rq->spare_bw > BW_UNIT - u_act_min ? u_act_min : BW_UNIT - u_inact - dl_rq->spare_bw;
	return (delta * u_act) >> BW_SHIFT;
}

void dl_class_update_curr(struct rq *rq)
{
	struct task_struct *curr = rq->curr;
	struct sched_dl_entity *dl_se = &curr->dl;
	if (!dl_is_task(curr) || !task_on_rq_queued(curr))
		return;
	u64 now = rq_clock_task_read(rq);
	s64 delta = (s64)(now - curr->se.exec_start);
	// No time has passed since the last charge, but a yield must still go on to the throttling
	// below.
	if (delta <= 0) {
		if (!dl_se->dl_yielded)
			return;
		delta = 0;
	} else {
		if (schedstat_enabled() && (u64)delta > curr->se.statistics.exec_max)
			curr->se.statistics.exec_max = (u64)delta;
		curr->se.sum_exec_runtime += (u64)delta;
		curr->se.exec_start = now;
		account_group_runtime(curr, (u64)delta);
		// Special tasks have their run time counted but no budget, so they are never throttled.
		if (dl_special(dl_se))
			return;
		// Without reclaiming, time is charged by the CPU's capacity out of 1024: 4 ms on a CPU of
		// capacity 512 costs 2 ms of budget.
		u64 scaled = (dl_se->flags & DL_RECLAIM) ? reclaimed_delta(rq, dl_se, (u64)delta)
							 : ((((u64)delta * 1024) >> 10) * topology_get_cpu_scale(rq->cpu_id)) >> 10;
		dl_se->runtime -= (s64)scaled;
	}
	if (dl_se->runtime <= 0 || dl_se->dl_yielded) {
		dl_se->dl_throttled = 1;
		if (dl_se->runtime <= 0 && (dl_se->flags & DL_OVERRUN))
			dl_se->dl_overrun = 1;
		remove_entity(rq, dl_se);
		// A boosted task must not wait, as others wait for what it holds, and a next period that
		// has already begun leaves nothing to wait for. Both are replenished at once and inserted
		// again, which also clears dl_throttled.
		if (dl_se->dl_boosted || !dl_start_timer(curr)) {
			dl_replenish(dl_se, dl_se);
			insert_entity(rq, dl_se);
		}
		struct rb_node *left = rb_first_cached(&rq->dl.deadline_tree);
		if (!left || rb_entry(left, struct sched_dl_entity, rb_node) != dl_se)
			resched_rq_current(rq);
	}
	// Deadline time also counts against the real-time budget of the CPU.
	if (delta > 0 && READ_ONCE(sysctl_sched_rt_runtime) >= 0) {
		struct rt_rq *rt_rq = &rq->rt;
		raw_spin_lock(&rt_rq->runtime_lock);
		if (rt_budget_can_charge(rt_rq))
			rt_rq->rt_time += (u64)delta;
		raw_spin_unlock(&rt_rq->runtime_lock);
	}
}

// Starts the next instance of a throttled task. After the lock is taken the state is checked
// again, because the task may have left the class, died, or been replenished already.
enum hrtimer_restart dl_task_timer_fn(struct hrtimer *timer)
{
	struct sched_dl_entity *dl_se = container_of(timer, struct sched_dl_entity, dl_timer);
	struct task_struct *p = dl_task_of(dl_se);
	struct rq_lock_state rs;
	struct rq *rq = lock_task_rq(p, &rs);
	if (!dl_is_task(p) || p->state == TASK_DEAD || !dl_se->dl_throttled)
		goto out;
	rq_clock_refresh(rq);
	// The task went to sleep while throttled: only its budget and deadline are renewed, and the
	// wakeup puts it on the tree.
	if (!task_on_rq_queued(p)) {
		dl_replenish(dl_se, dl_se);
		goto out;
	}
	if (!rq->is_online) {
		// The CPU went away while the task waited for its budget: it continues on an
		// active CPU it may use.
		unsigned int cpu = cpumask_next_and(-1, p->cpus_ptr, cpu_active_mask);
		if (cpu >= nr_cpu_ids)
			cpu = cpumask_first(cpu_active_mask);
		// enqueue_task_dl leaves a throttled task off the tree unless it is told to replenish, so
		// the flag is cleared before the move.
		dl_se->dl_throttled = 0;
		rq = move_queued_to_cpu(rq, &rs, p, (int)cpu);
		goto out;
	}
	// EQ_REPLENISH gets past the throttled check in enqueue_task_dl and refills the budget there;
	// the clock was refreshed above, hence EQ_NOCLOCK.
	rq_enqueue(rq, p, EQ_REPLENISH | EQ_NOCLOCK);
	if (!dl_is_task(rq->curr) || entity_preempts(dl_se, &rq->curr->dl))
		resched_rq_current(rq);
	if (has_pushable(rq)) {
		rq_unpin_for_unlock(rq, &rs);
		dl_push_all(rq);
		rq_repin_after_lock(rq, &rs);
	}
out:
	unlock_task_rq(rq, p, &rs);
	// The reference taken in dl_start_timer. It goes last, after the unlock, because the task and
	// the timer inside it may be freed with it.
	put_task_struct(p);
	return HRTIMER_NORESTART;
}

// ---- The class operations ----

void enqueue_task_dl(struct rq *rq, struct task_struct *p, int flags)
{
	struct sched_dl_entity *dl_se = &p->dl, *pi = dl_se;
	struct task_struct *donor = p->pi_top_task;
	// A boosted task runs with its donor's parameters. If it was waiting for its budget, the wait
	// ends here, together with the timer and the timer's reference.
	if (donor && dl_is_task(donor) && dl_se->dl_boosted) {
		pi = &donor->dl;
		if (dl_se->dl_throttled && hrtimer_try_to_cancel(&dl_se->dl_timer) == 1) {
			put_task_struct(p);
			dl_se->dl_throttled = 0;
		}
	} else if (!dl_policy_task(p)) {
		// A boost ended while the task was over its budget.
		dl_se->dl_throttled = 0;
		BUG_ON(!dl_se->dl_boosted || flags != EQ_REPLENISH);
		return;
	}
	u64 now = rq_clock_read(rq);
	// A constrained task that wakes after its deadline but before its next period must wait, or it
	// would run more than once in a period. With dl_deadline 50 ms and dl_period 100 ms, an
	// instance started at 0 and a wakeup at 70 ms, it is held until 100 ms. The zeroed budget then
	// makes dl_replenish move the deadline from 50 to 150 ms.
	if (!dl_se->dl_throttled && dl_se->dl_deadline != dl_se->dl_period && dl_before(dl_se->deadline, now) &&
	    dl_before(now, dl_se->deadline - dl_se->dl_deadline + dl_se->dl_period) && !dl_se->dl_boosted &&
	    dl_start_timer(p)) {
		dl_se->dl_throttled = 1;
		if (dl_se->runtime > 0)
			dl_se->runtime = 0;
	}
	// Matches sub_both in dequeue_task_dl. It comes before the return for throttled tasks, since
	// their bandwidth has to follow them too.
	if (task_on_rq_migrating(p) || (flags & EQ_RESTORE))
		add_both(&rq->dl, dl_se);
	if (dl_se->dl_throttled && !(flags & EQ_REPLENISH)) {
		// Though it stays off the tree, a throttled task that wakes is active again and must count
		// in running_bw.
		if (flags & EQ_WAKEUP)
			dl_task_contending(dl_se, flags);
		return;
	}
	if (flags & EQ_WAKEUP) {
		dl_task_contending(dl_se, flags);
		dl_wakeup_update(dl_se, pi);
	} else if (flags & EQ_REPLENISH) {
		dl_replenish(dl_se, pi);
	} else if ((flags & EQ_RESTORE) && dl_before(dl_se->deadline, now)) {
		dl_se->deadline = now + pi->dl_deadline;
		dl_se->runtime = (s64)pi->dl_runtime;
	}
	insert_entity(rq, dl_se);
	if (!task_current(rq, p) && p->nr_cpus_allowed > 1)
		pushable_add(rq, p);
}

void dequeue_task_dl(struct rq *rq, struct task_struct *p, int flags)
{
	// Charge the running task before anything is removed. If p is that task and this charge
	// throttles it, it is off the tree already and remove_entity does nothing.
	dl_class_update_curr(rq);
	remove_entity(rq, &p->dl);
	pushable_del(rq, p);
	if (task_on_rq_migrating(p) || (flags & DQ_SAVE))
		sub_both(&rq->dl, &p->dl);
	if (flags & DQ_SLEEP)
		dl_task_non_contending(p);
}

void yield_task_dl(struct rq *rq)
{
	// dl_yielded makes the update below throttle the task even with budget left; dl_replenish
	// discards that rest when the next period starts.
	rq->curr->dl.dl_yielded = 1;
	rq_clock_refresh(rq);
	dl_class_update_curr(rq);
	rq_clock_skip_next(rq);
}

void check_preempt_curr_dl(struct rq *rq, struct task_struct *p, int)
{
	struct task_struct *curr = rq->curr;
	if (entity_preempts(&p->dl, &curr->dl)) {
		resched_rq_current(rq);
		return;
	}
	if (p->dl.deadline != curr->dl.deadline || test_tsk_need_resched(curr) || !rq->rd)
		return;
	// Equal deadlines: p runs here only if the current task could go elsewhere and p
	// could not.
	if (curr->nr_cpus_allowed == 1 || !cpu_deadline_heap_find(&rq->rd->cpu_deadlines, curr, nullptr))
		return;
	if (p->nr_cpus_allowed != 1 && cpu_deadline_heap_find(&rq->rd->cpu_deadlines, p, nullptr))
		return;
	resched_rq_current(rq);
}

void set_next_task_dl(struct rq *rq, struct task_struct *p)
{
	p->se.exec_start = rq_clock_task_read(rq);
	// The running task cannot be pushed away, so it leaves the pushable tree. If others are still
	// waiting there, the push is queued as balance work instead of being done here.
	pushable_del(rq, p);
	if (has_pushable(rq))
		queue_balance(rq, &rq->dl_push_work, dl_push_all);
}

noinline struct task_struct *pick_earliest_dl(struct rq *rq, struct task_struct *prev, struct rq_lock_state *rs)
{
	WARN_ON_ONCE(prev || rs);
	struct rb_node *left = rb_first_cached(&rq->dl.deadline_tree);
	if (!left)
		return nullptr;
	struct task_struct *p = dl_task_of(rb_entry(left, struct sched_dl_entity, rb_node));
	set_next_task_dl(rq, p);
	return p;
}

// An empty tree, the usual answer, is told without a frame.
struct task_struct *pick_next_task_dl(struct rq *rq, struct task_struct *prev, struct rq_lock_state *rs)
{
	if (likely(!prev && !rs && !rb_first_cached(&rq->dl.deadline_tree)))
		return nullptr;
	return pick_earliest_dl(rq, prev, rs);
}

void put_prev_task_dl(struct rq *rq, struct task_struct *p, struct rq_lock_state *)
{
	dl_class_update_curr(rq);
	if (task_on_rq_queued(p) && !RB_EMPTY_NODE(&p->dl.rb_node) && p->nr_cpus_allowed > 1)
		pushable_add(rq, p);
}

int pull_before_pick_dl(struct rq *rq, struct task_struct *p, struct rq_lock_state *rs)
{
	// Pulling is worth it only if the outgoing task is off the tree and this queue has nothing
	// left, or only later deadlines than the one that just ran. dl_pull lets go of the run-queue
	// lock, so it is unpinned around the call.
	if (rs && RB_EMPTY_NODE(&p->dl.rb_node) &&
	    (!rq->dl.dl_nr_running || dl_before(p->dl.deadline, rq->dl.earliest_deadline))) {
		rq_unpin_for_unlock(rq, rs);
		dl_pull(rq);
		rq_repin_after_lock(rq, rs);
	}
	// Other tasks may have arrived while the lock was free, so the answer covers the real-time
	// queue and the stopper thread as well as this class.
	return rq->dl.dl_nr_running > 0 || rq->rt.counted_in_rq > 0 ||
	       (rq->stopper_thread && task_on_rq_queued(rq->stopper_thread));
}

void task_tick_dl(struct rq *rq, struct task_struct *, int) { dl_class_update_curr(rq); }

// A waking task leaves its CPU's sums before it is placed elsewhere.
void migrate_task_dl(struct task_struct *p, int)
{
	// A queued task on the move has its sums carried by dequeue_task_dl and enqueue_task_dl; only
	// a waking one, which is on no queue, needs this.
	if (p->state != TASK_WAKING)
		return;
	struct rq *rq = task_rq(p);
	struct rq_lock_state rs;
	lock_rq(rq, &rs);
	struct sched_dl_entity *dl_se = &p->dl;
	if (dl_se->dl_non_contending) {
		sub_running_bw(&rq->dl, dl_se->dl_bw);
		dl_se->dl_non_contending = 0;
		if (hrtimer_try_to_cancel(&dl_se->inactive_timer) == 1)
			put_task_struct(p);
	}
	// Added again on the new CPU by dl_task_contending when it sees EQ_MIGRATED.
	sub_this_bw(&rq->dl, dl_se->dl_bw);
	unlock_rq_only(rq, &rs);
}

void switched_from_dl(struct rq *rq, struct task_struct *p)
{
	struct sched_dl_entity *dl_se = &p->dl;
	// The sums went at the dequeue, but the root domain keeps the reservation until the zero-lag
	// time; this arms the timer that releases it, or releases it at once.
	if (task_on_rq_queued(p) && dl_se->dl_runtime)
		dl_task_non_contending(p);
	if (!task_on_rq_queued(p)) {
		if (dl_se->dl_non_contending)
			sub_running_bw(&rq->dl, dl_se->dl_bw);
		sub_this_bw(&rq->dl, dl_se->dl_bw);
		// Asleep past its zero-lag time, no timer will give the reservation back: it
		// goes now, or the root domain would keep it for good.
		if (!hrtimer_active(&dl_se->inactive_timer) && !dl_special(dl_se))
			dl_release(rq, p);
	}
	// A timer armed above still releases the reservation, as it finds the task outside the class;
	// with the flag clear, nothing takes the bandwidth off the sums a second time.
	dl_se->dl_non_contending = 0;
	if (task_on_rq_queued(p) && !rq->dl.dl_nr_running)
		queue_balance(rq, &rq->dl_pull_work, dl_pull);
}

void switched_to_dl(struct rq *rq, struct task_struct *p)
{
	// A timer left from an earlier stay in the class would release the new reservation when it
	// fired.
	if (hrtimer_try_to_cancel(&p->dl.inactive_timer) == 1)
		put_task_struct(p);
	if (!task_on_rq_queued(p)) {
		// A sleeping task counts only in this_bw; its wakeup adds it to running_bw.
		add_this_bw(&rq->dl, p->dl.dl_bw);
		return;
	}
	if (task_current(rq, p))
		return;
	if (p->nr_cpus_allowed > 1 && rq->dl.overload_flag)
		queue_balance(rq, &rq->dl_push_work, dl_push_all);
	if (dl_is_task(rq->curr))
		check_preempt_curr_dl(rq, p, 0);
	else
		resched_rq_current(rq);
}

void prio_changed_dl(struct rq *rq, struct task_struct *p, int)
{
	if (!task_on_rq_queued(p) && !task_current(rq, p))
		return;
	if (!rq->dl.overload_flag)
		queue_balance(rq, &rq->dl_pull_work, dl_pull);
	if (rq->dl.earliest_deadline && dl_before(rq->dl.earliest_deadline, p->dl.deadline))
		resched_rq_current(rq);
}

void account_current_dl(struct rq *rq) { dl_class_update_curr(rq); }

// ---- Moving tasks between CPUs ----

DEFINE_PER_CPU(struct cpumask, dl_later_mask);

// The CPU a task could preempt best: its own if it is a candidate, the calling one, else the
// first candidate of the heap's answer.
int dl_find_later_cpu(struct task_struct *p)
{
	struct rq *rq = task_rq(p);
	if (p->nr_cpus_allowed == 1 || !rq->rd)
		return -1;
	// The mask is this CPU's scratch space, so the caller must not be moved or interrupted by
	// another user of it between filling and reading it.
	struct cpumask *later = this_cpu_ptr(&dl_later_mask);
	cpumask_clear(later);
	if (!cpu_deadline_heap_find(&rq->rd->cpu_deadlines, p, later))
		return -1;
	int own = (int)task_cpu(p), self = (int)raw_smp_processor_id();
	if (cpumask_test_cpu((unsigned)own, later))
		return own;
	if (cpumask_test_cpu((unsigned)self, later))
		return self;
	unsigned int first = cpumask_first(later);
	return first < nr_cpu_ids ? (int)first : -1;
}

int select_cpu_dl(struct task_struct *p, int cpu, int sd_flag, int, int)
{
	if (!(sd_flag & SD_BALANCE_WAKE))
		return cpu;
	struct rq *rq = cpu_rq(cpu);
	// The run-queue lock is not taken here, so curr is only a hint; a wrong guess costs a poorer
	// placement, which pushing and pulling can correct later.
	struct task_struct *curr = READ_ONCE(rq->curr);
	if (curr && dl_is_task(curr) && (curr->nr_cpus_allowed == 1 || !entity_preempts(&p->dl, &curr->dl)) &&
	    p->nr_cpus_allowed > 1) {
		int target = dl_find_later_cpu(p);
		// The heap's answer may be out of date, so the target is taken only if p would come first
		// there.
		if (target >= 0 && (dl_before(p->dl.deadline, cpu_rq(target)->dl.earliest_deadline) ||
				    !cpu_rq(target)->dl.dl_nr_running))
			cpu = target;
	}
	return cpu;
}

bool later_than_target(struct task_struct *p, struct rq *target)
{
	return !target->dl.dl_nr_running || dl_before(p->dl.deadline, target->dl.earliest_deadline);
}

struct task_struct *first_pushable(struct rq *rq)
{
	struct rb_node *left = rb_first_cached(&rq->dl.pushable_tree);
	return left ? rb_entry(left, struct task_struct, dl.pushable_dl_tasks) : nullptr;
}

// An earlier deadline than the current one there, when that one could go elsewhere too,
// runs here next.
bool runs_here_next_dl(struct rq *rq, struct task_struct *next)
{
	struct task_struct *curr = rq->curr;
	return dl_is_task(curr) && entity_preempts(&next->dl, &curr->dl) && curr->nr_cpus_allowed > 1;
}

const struct push_class dl_push_class = {
	.first_pushable = first_pushable,
	.find_cpu = dl_find_later_cpu,
	.runs_at_once_on = later_than_target,
	.runs_here_next = runs_here_next_dl,
	.in_class = dl_is_task,
};

int dl_push_one(struct rq *rq)
{
	if (!rq->dl.overload_flag)
		return 0;
	struct task_struct *next = first_pushable(rq);
	if (!next)
		return 0;
	return push_first_waiting(&dl_push_class, rq, next);
}

void dl_push_all(struct rq *rq)
{
	// Each successful push may leave another waiting task to move, so it repeats until none goes.
	while (dl_push_one(rq))
		;
}

void dl_pull(struct rq *rq)
{
	struct root_domain *rd = rq->rd;
	if (!rd || !__atomic_load_n(&rd->dl_overload_count, __ATOMIC_RELAXED))
		return;
	// Pairs with the smp_wmb in dl_update_overload and rq_online_dl: having seen a count above
	// zero, this CPU also sees the mask bit set before it.
	smp_rmb();
	u64 dmin = (u64)LLONG_MAX;
	bool pulled = false;
	unsigned int cpu;
	for_each_cpu(cpu, &rd->dl_overload_mask) {
		if ((int)cpu == rq->cpu_id)
			continue;
		struct rq *src = cpu_rq(cpu);
		// An unlocked early check that saves taking the other queue's lock when its best waiting
		// task would not run first here.
		if (rq->dl.dl_nr_running && dl_before(rq->dl.earliest_deadline, READ_ONCE(src->dl.next_pushable_deadline)))
			continue;
		// Both locks have to be taken together, so this one is let go first. Either queue may
		// change meanwhile, which is why everything is tested again below.
		raw_spin_unlock(&rq->queue_lock);
		lock_two_rqs(rq, src);
		if (src->dl.dl_nr_running > 1) {
			struct task_struct *p = nullptr;
			for (struct rb_node *n = rb_first_cached(&src->dl.pushable_tree); n; n = rb_next(n)) {
				struct task_struct *q = rb_entry(n, struct task_struct, dl.pushable_dl_tasks);
				if (!task_current(src, q) && cpumask_test_cpu((unsigned)rq->cpu_id, q->cpus_ptr)) {
					p = q;
					break;
				}
			}
			// Take the task only if it beats what was pulled so far and what is queued here, and
			// is not earlier than the one running there, since such a task is about to preempt on
			// its own CPU. After one with deadline 60 was pulled, a later candidate with 70 stays
			// where it is.
			if (p && dl_before(p->dl.deadline, dmin) &&
			    (!rq->dl.dl_nr_running || dl_before(p->dl.deadline, rq->dl.earliest_deadline)) &&
			    !(dl_is_task(src->curr) && dl_before(p->dl.deadline, src->curr->dl.deadline))) {
				WARN_ON(!task_on_rq_queued(p));
				move_queued_between(src, rq, p);
				dmin = p->dl.deadline;
				pulled = true;
			}
		}
		// Only the other queue is unlocked; this queue's lock stays held, as the caller expects.
		raw_spin_unlock(&src->queue_lock);
	}
	if (pulled)
		resched_rq_current(rq);
}

void task_woken_dl(struct rq *rq, struct task_struct *p)
{
	// If p will not run here soon, because the current task cannot move away or has no later
	// deadline, try to find it another CPU now.
	struct task_struct *curr = rq->curr;
	if (!task_current(rq, p) && !test_tsk_need_resched(curr) && p->nr_cpus_allowed > 1 && dl_is_task(curr) &&
	    (curr->nr_cpus_allowed < 2 || !entity_preempts(&p->dl, &curr->dl)))
		dl_push_all(rq);
}

void rq_online_dl(struct rq *rq)
{
	if (!rq->rd)
		return;
	// dl_update_overload keeps the flag up to date while the queue is offline but does not publish
	// it, so mask and count are brought in line here.
	if (rq->dl.overload_flag) {
		set_bit((unsigned)rq->cpu_id, cpumask_bits(&rq->rd->dl_overload_mask));
		smp_wmb();
		__atomic_fetch_add(&rq->rd->dl_overload_count, 1, __ATOMIC_RELAXED);
	}
	cpu_deadline_heap_set_free(&rq->rd->cpu_deadlines, rq->cpu_id);
	if (rq->dl.dl_nr_running)
		cpu_deadline_heap_set(&rq->rd->cpu_deadlines, rq->cpu_id, rq->dl.earliest_deadline);
}

void rq_offline_dl(struct rq *rq)
{
	if (!rq->rd)
		return;
	if (rq->dl.overload_flag) {
		__atomic_fetch_sub(&rq->rd->dl_overload_count, 1, __ATOMIC_RELAXED);
		clear_bit((unsigned)rq->cpu_id, cpumask_bits(&rq->rd->dl_overload_mask));
	}
	cpu_deadline_heap_clear(&rq->rd->cpu_deadlines, rq->cpu_id);
	cpu_deadline_heap_clear_free(&rq->rd->cpu_deadlines, rq->cpu_id);
}

} // namespace

void dl_rq_init(struct dl_rq *dl_rq)
{
	dl_rq->deadline_tree = RB_ROOT_CACHED;
	dl_rq->pushable_tree = RB_ROOT_CACHED;
	dl_rq->dl_nr_running = 0;
	dl_rq->earliest_deadline = dl_rq->next_pushable_deadline = 0;
	dl_rq->dl_nr_migratory = 0;
	dl_rq->overload_flag = 0;
	dl_rq->running_bw = dl_rq->this_bw = 0;
	dl_rq_update_ratios(dl_rq);
}

void dl_rq_update_ratios(struct dl_rq *dl_rq)
{
	u64 runtime = global_rt_runtime(), period = global_rt_period();
	// No limit on real-time run time: the scale is 1 and spare_bw a whole CPU, so reclaimed_delta
	// always charges at the task's own bandwidth.
	if (runtime == RUNTIME_INF) {
		dl_rq->bw_scale = 256;
		dl_rq->spare_bw = BW_UNIT;
	} else {
		// Goes from 20 fraction bits to 8, where 256 is 1: 1048576 >> 12 = 256. reclaimed_delta
		// shifts by 8 to match.
		dl_rq->bw_scale = dl_ratio(runtime, period) >> 12;
		dl_rq->spare_bw = dl_ratio(period, runtime);
	}
}

// A new task's deadline state: no instance yet, off every tree, its timers ready.
void dl_task_init(struct task_struct *p)
{
	struct sched_dl_entity *dl_se = &p->dl;
	RB_CLEAR_NODE(&dl_se->rb_node);
	RB_CLEAR_NODE(&dl_se->pushable_dl_tasks);
	hrtimer_init(&dl_se->dl_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
	dl_se->dl_timer.function = dl_task_timer_fn;
	hrtimer_init(&dl_se->inactive_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
	dl_se->inactive_timer.function = dl_inactive_timer_fn;
	dl_reset_params(p);
}

// next_lower places the real-time class directly after this one. account_current is what
// task_sched_runtime calls to bring a running task's run time up to date before reading it.
const struct sched_class deadline_class = {
	.next_lower = &realtime_class,
	.clamp_aware = 0,
	.enqueue = enqueue_task_dl,
	.dequeue = dequeue_task_dl,
	.yield_current = yield_task_dl,
	.yield_to_target = nullptr,
	.check_preempt = check_preempt_curr_dl,
	.pick_next = pick_next_task_dl,
	.put_prev = put_prev_task_dl,
	.set_next = set_next_task_dl,
	.pull_before_pick = pull_before_pick_dl,
	.select_cpu = select_cpu_dl,
	.migrate_to_cpu = migrate_task_dl,
	.after_wakeup = task_woken_dl,
	.set_affinity = dl_class_set_allowed_cpus,
	.queue_online = rq_online_dl,
	.queue_offline = rq_offline_dl,
	.tick = task_tick_dl,
	.fork_init = nullptr,
	.task_exit = nullptr,
	.left_class = switched_from_dl,
	.joined_class = switched_to_dl,
	.priority_changed = prio_changed_dl,
	.timeslice = nullptr,
	.account_current = account_current_dl,
};
