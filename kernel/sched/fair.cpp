// The fair class: tasks ordered by virtual run time, the time they ran scaled by the
// inverse of their weight. One fair queue per CPU, every entity a task.
#include "sched.h"

#include <asm/processor.h>
#include <ombri/profile.h>
#include <ombri/bitops.h>
#include <ombri/kernel.h>
#include <ombri/printk.h>
#include <ombri/sysctl.h>
#include <trace/events/sched.h>

// Index: nice + 20. A step of one nice level is about a tenth of CPU share.
const int sched_prio_to_weight[40] = {
	88761, 71755, 56483, 46273, 36291, 29154, 23254, 18705, 14949, 11916, 9548, 7620, 6100, 4904,
	3906,  3121,  2501,  1991,  1586,  1277,  1024,  820,	655,   526,   423,   335,  272,  215,
	172,   137,   110,   87,    70,    56,    45,    36,	29,    23,    18,    15,
};

// 2^32 / weight, so that scaling by a weight is a multiply and a shift.
const u32 sched_prio_to_wmult[40] = {
	48388,	   59856,     76040,	 92818,	    118348,    147320,	  184698,   229616,   287308,	360437,
	449829,	   563644,    704093,	 875809,    1099582,   1376151,	  1717300,  2157191,  2708050,	3363326,
	4194304,   5237765,   6557202,	 8165337,   10153587,  12820798,  15790321, 19976592, 24970740, 31350126,
	39045157,  49367440,  61356676,	 76695844,  95443717,  119304647, 148102320, 186737708, 238609294, 286331153,
};

// Nanoseconds, as are the two granularities. These are the values in force, already multiplied by
// the CPU factor once fair_scale_tunables has run; the initial ones are for a factor of 1.
unsigned int sysctl_sched_latency = 6000000;
unsigned int sysctl_sched_min_granularity = 750000;
unsigned int sysctl_sched_wakeup_granularity = 1000000;
unsigned int sysctl_sched_tunable_scaling = SCHED_TUNABLESCALING_LOG;
unsigned int sysctl_sched_child_runs_first;
unsigned int sysctl_sched_migration_cost = 500000;
// The number of tasks that fit in one latency period at the minimum granularity: 6000000 / 750000
// = 8. sched_proc_update_handler recomputes it when a tunable is written.
unsigned int fair_nr_latency = 8;

namespace {
// The same tunables before the CPU factor is applied. Scaling starts from these each time, so CPUs
// coming and going never compound the factor.
unsigned int normalized_sysctl_sched_latency = 6000000;
unsigned int normalized_sysctl_sched_min_granularity = 750000;
unsigned int normalized_sysctl_sched_wakeup_granularity = 1000000;

inline struct task_struct *task_of(struct sched_entity *se) { return container_of(se, struct task_struct, se); }
inline struct rq *rq_of(struct cfs_rq *cfs_rq) { return container_of(cfs_rq, struct rq, cfs); }
// The signed difference keeps the order right across a wrap of the 64-bit counter: with a at 2^64
// - 10 and b at 5, a - b is -15, so a comes first. A plain a < b would put it last.
inline bool entity_before(const struct sched_entity *a, const struct sched_entity *b)
{
	return (s64)(a->vruntime - b->vruntime) < 0;
}
inline u64 max_vruntime(u64 a, u64 b) { return (s64)(b - a) > 0 ? b : a; }
inline u64 min_vruntime(u64 a, u64 b) { return (s64)(b - a) < 0 ? b : a; }

void update_load_add(struct load_weight *lw, unsigned long inc)
{
	lw->weight += inc;
	// Zero marks the cached inverse as stale; update_inv_weight computes it again when calc_delta
	// next needs it.
	lw->inv_weight = 0;
}

void update_load_sub(struct load_weight *lw, unsigned long dec)
{
	lw->weight -= dec;
	lw->inv_weight = 0;
}

void update_inv_weight(struct load_weight *lw)
{
	if (likely(lw->inv_weight))
		return;
	unsigned long w = lw->weight >> SCHED_FIXEDPOINT_SHIFT;
	if (lw->weight && w < 2)
		w = 2;
	// A weight this large would give a quotient of 1 or 0, and 0 already means "not computed", so
	// 1 is stored. A zero weight gets the largest inverse instead of a division by zero.
	if (w >= WMULT_CONST)
		lw->inv_weight = 1;
	else if (!w)
		lw->inv_weight = WMULT_CONST;
	else
		lw->inv_weight = (u32)(WMULT_CONST / w);
}

// delta * weight / lw.weight, as a 64x32 multiply: the factor is halved (and the shift
// reduced) until it fits in 32 bits.
u64 calc_delta(u64 delta, unsigned long weight, struct load_weight *lw)
{
	u64 fact = weight >> SCHED_FIXEDPOINT_SHIFT;
	int shift = WMULT_SHIFT;
	update_inv_weight(lw);
	while (fact >> 32) {
		fact >>= 1;
		shift--;
	}
	fact = (u64)(u32)fact * lw->inv_weight;
	while (fact >> 32) {
		fact >>= 1;
		shift--;
	}
	// Example: 1000000 ns at weight 1024 against a nice 5 load of 335, whose inverse is 12820798.
	// The factor 1024 * 12820798 = 13128497152 needs two halvings to fit, giving 3282124288 with a
	// shift of 30, and the result is 3056716, which is 1000000 * 1024 / 335.
	return (u64)(((unsigned __int128)delta * (u32)fact) >> shift);
}

struct sched_entity *pick_first_entity(struct cfs_rq *cfs_rq)
{
	struct rb_node *left = rb_first_cached(&cfs_rq->timeline);
	return left ? rb_entry(left, struct sched_entity, run_node) : nullptr;
}

struct sched_entity *pick_next_entity_after(struct sched_entity *se)
{
	struct rb_node *next = rb_next(&se->run_node);
	return next ? rb_entry(next, struct sched_entity, run_node) : nullptr;
}

// Moves the queue's base up to the smaller of the running entity's and the leftmost entity's
// vruntime. The running one is not in the tree, so it is looked at separately, and ignored once it
// has been dequeued. The base never goes back: with it at 100, current at 130 and leftmost at 120
// it becomes 120, but a leftmost at 90 leaves it at 100.
void update_min_vruntime(struct cfs_rq *cfs_rq)
{
	struct sched_entity *curr = cfs_rq->curr;
	struct sched_entity *left = pick_first_entity(cfs_rq);
	u64 vruntime = cfs_rq->min_vruntime;
	if (curr) {
		if (curr->on_rq)
			vruntime = curr->vruntime;
		else
			curr = nullptr;
	}
	if (left)
		vruntime = curr ? min_vruntime(vruntime, left->vruntime) : left->vruntime;
	cfs_rq->min_vruntime = max_vruntime(cfs_rq->min_vruntime, vruntime);
}

void enqueue_timeline(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	struct rb_node **link = &cfs_rq->timeline.rb_root.rb_node, *parent = nullptr;
	// Stays true only if the walk never turns right, which means the new entity has the smallest
	// key; the cached tree needs this to keep its leftmost pointer correct.
	bool leftmost = true;
	while (*link) {
		parent = *link;
		struct sched_entity *entry = rb_entry(parent, struct sched_entity, run_node);
		// Equal keys go to the right: an entity queued later runs later.
		if (entity_before(se, entry)) {
			link = &parent->rb_left;
		} else {
			link = &parent->rb_right;
			leftmost = false;
		}
	}
	rb_link_node(&se->run_node, parent, link);
	rb_insert_color_cached(&se->run_node, &cfs_rq->timeline, leftmost);
}

void dequeue_timeline(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	rb_erase_cached(&se->run_node, &cfs_rq->timeline);
}

// The queue's load sums with an entity in or out (defined below, beside reweighting).
// The update of the averages runs in every enqueue, dequeue and pick: inlined into each.
} // namespace
__attribute__((always_inline)) void fair_update_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se, int flags);
namespace {
void enqueue_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se);
void dequeue_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se);
void enqueue_runnable_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se);
void dequeue_runnable_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se);

// ---- Statistics ----

void stats_wait_start(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	u64 now = rq_clock_read(rq_of(cfs_rq));
	struct task_struct *p = task_of(se);
	// For a migrating task wait_start holds the length already waited, left there by
	// stats_wait_end, not a time. Setting the start back by it joins both waits: 300 waited
	// before, with this CPU's clock at 5000, gives a start of 4700.
	if (task_on_rq_migrating(p))
		now -= se->statistics.wait_start;
	se->statistics.wait_start = now;
}

void stats_wait_end(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	u64 delta = rq_clock_read(rq_of(cfs_rq)) - se->statistics.wait_start;
	// The wait goes on at another CPU, whose clock may differ, so the elapsed length is carried
	// over instead of a time, and nothing is counted yet.
	if (task_on_rq_migrating(task_of(se))) {
		se->statistics.wait_start = delta;
		return;
	}
	trace_sched_stat_wait(task_of(se), delta);
	if (delta > se->statistics.wait_max)
		se->statistics.wait_max = delta;
	se->statistics.wait_count++;
	se->statistics.wait_sum += delta;
	se->statistics.wait_start = 0;
}

// Ends one kind of sleep: its length (never negative) goes into the maximum and the sum.
s64 stats_close_sleep(struct sched_entity *se, u64 now, u64 *start, u64 *max)
{
	s64 delta = (s64)(now - *start);
	if (delta < 0)
		delta = 0;
	if ((u64)delta > *max)
		*max = (u64)delta;
	*start = 0;
	se->statistics.sum_sleep_runtime += delta;
	return delta;
}

void stats_sleep_end(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	u64 now = rq_clock_read(rq_of(cfs_rq));
	struct task_struct *p = task_of(se);
	// Nonzero only if dequeue_entity stamped it when the task went to sleep; stats_close_sleep
	// resets it, so one sleep is not counted twice. The same holds for block_start below.
	if (se->statistics.sleep_start) {
		s64 delta = stats_close_sleep(se, now, &se->statistics.sleep_start, &se->statistics.sleep_max);
		trace_sched_stat_sleep(p, (u64)delta);
		// Sleep profiling: where the task waited, weighted by about a millisecond a hit.
		if (unlikely(prof_on == SLEEP_PROFILING))
			profile_hits(SLEEP_PROFILING, (void *)get_wchan(p), (unsigned int)((u64)delta >> 20));
	}
	if (se->statistics.block_start) {
		s64 delta = stats_close_sleep(se, now, &se->statistics.block_start, &se->statistics.block_max);
		if (p->in_iowait) {
			se->statistics.iowait_sum += (u64)delta;
			se->statistics.iowait_count++;
			trace_sched_stat_iowait(p, (u64)delta);
		}
		trace_sched_stat_blocked(p, (u64)delta);
		trace_sched_blocked_reason(p);
		if (unlikely(prof_on == SLEEP_PROFILING))
			profile_hits(SLEEP_PROFILING, (void *)get_wchan(p), (unsigned int)((u64)delta >> 20));
	}
}

// ---- Accounting and placement ----

void clear_buddies(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	// The buddies are plain pointers to queued entities. An entity that leaves the queue must be
	// cleared from all three, or pick_next_entity could choose one that is no longer there.
	if (cfs_rq->last_buddy == se)
		cfs_rq->last_buddy = nullptr;
	if (cfs_rq->next_buddy == se)
		cfs_rq->next_buddy = nullptr;
	if (cfs_rq->skip_buddy == se)
		cfs_rq->skip_buddy = nullptr;
}

} // namespace

// Sets where an entity joins the virtual time line. A new one starts a full weighted slice after
// the base, so that forking does not win CPU time; the caller queues it afterwards, since the tree
// key must not change while the entity is in the tree.
void fair_place_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, bool initial)
{
	u64 vruntime = cfs_rq->min_vruntime;
	if (initial) {
		vruntime += fair_delta(fair_entity_slice(cfs_rq, se), se);
	} else {
		// A sleeper gains at most half a latency over the queue: enough to preempt soon,
		// never enough to starve the others. Boosts arrive with the load tracker.
		vruntime -= sysctl_sched_latency / 2;
	}
	// Placement can only move an entity forward. With the base at 100 ms and a latency of 6 ms, a
	// sleeper left at 40 ms is put at 97 ms, while one that slept briefly and stands at 99 ms
	// keeps 99 ms and gains nothing.
	se->vruntime = max_vruntime(se->vruntime, vruntime);
}

namespace {

void enqueue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, int flags)
{
	// The vruntime arrives relative to a queue's base unless this is a wake-up on the same queue,
	// where the sleeper kept its absolute value. Only a relative one gets the base added.
	bool renorm = !(flags & EQ_WAKEUP) || (flags & EQ_MIGRATED);
	bool curr = cfs_rq->curr == se;
	// The running entity needs its absolute vruntime before the accounting, which adds to it and
	// derives the new base from it. Any other entity waits until after, so that it is added to the
	// fresh base.
	if (renorm && curr)
		se->vruntime += cfs_rq->min_vruntime;
	fair_account_curr(cfs_rq);
	if (renorm && !curr)
		se->vruntime += cfs_rq->min_vruntime;
	// This must come before the runnable sums are added: an entity that has just migrated is
	// attached here, and attaching rewrites the sums that the next call adds to the queue.
	fair_update_load_avg(cfs_rq, se, UPDATE_TG | DO_ATTACH);
	enqueue_runnable_load_avg(cfs_rq, se);
	update_load_add(&cfs_rq->load, se->load.weight);
	cfs_rq->runnable_weight += se->runnable_weight;
	list_add_tail(&se->group_node, &rq_of(cfs_rq)->fair_tasks);
	cfs_rq->nr_running++;
	if (flags & EQ_WAKEUP)
		fair_place_entity(cfs_rq, se, false);
	if (schedstat_enabled()) {
		if (!curr)
			stats_wait_start(cfs_rq, se);
		if (flags & EQ_WAKEUP)
			stats_sleep_end(cfs_rq, se);
	} else if (trace_sched_stat_sleep_enabled() || trace_sched_stat_iowait_enabled() ||
		   trace_sched_stat_blocked_enabled() || trace_sched_stat_runtime_enabled()) {
		static bool warned;
		if (!warned) {
			warned = true;
			printk(KERN_WARNING "Scheduler tracepoints stat_sleep, stat_iowait, stat_blocked and stat_runtime require the kernel parameter schedstats=enable or kernel.sched_schedstats=1\n");
		}
	}
	// The running entity stays out of the tree; put_prev_entity inserts it when it stops running.
	if (!curr)
		enqueue_timeline(cfs_rq, se);
	se->on_rq = 1;
}

void dequeue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, int flags)
{
	// Charges the run time up to now first, while the entity still counts in the queue's weight
	// and its vruntime is still absolute.
	fair_account_curr(cfs_rq);
	fair_update_load_avg(cfs_rq, se, UPDATE_TG);
	dequeue_runnable_load_avg(cfs_rq, se);
	cfs_rq->runnable_weight -= se->runnable_weight;
	if (schedstat_enabled()) {
		if (se != cfs_rq->curr)
			stats_wait_end(cfs_rq, se);
		if (flags & DQ_SLEEP) {
			struct task_struct *p = task_of(se);
			if (p->state & TASK_INTERRUPTIBLE)
				se->statistics.sleep_start = rq_clock_read(rq_of(cfs_rq));
			if (p->state & TASK_UNINTERRUPTIBLE)
				se->statistics.block_start = rq_clock_read(rq_of(cfs_rq));
		}
	}
	clear_buddies(cfs_rq, se);
	if (se != cfs_rq->curr)
		dequeue_timeline(cfs_rq, se);
	se->on_rq = 0;
	update_load_sub(&cfs_rq->load, se->load.weight);
	list_del_init(&se->group_node);
	cfs_rq->nr_running--;
	// Unless it goes to sleep, the entity leaves with only its distance from the base, so that
	// another queue can add its own: 130 on a base of 100 leaves as 30 and joins a base of 500 as
	// 530. This is done before the base moves below.
	if (!(flags & DQ_SLEEP))
		se->vruntime -= cfs_rq->min_vruntime;
	// With DQ_SAVE alone the entity is about to be put back on this queue, so the base is not
	// advanced past it in the meantime.
	if ((flags & (DQ_SAVE | DQ_MOVE)) != DQ_SAVE)
		update_min_vruntime(cfs_rq);
}

void set_next_entity(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	if (se->on_rq) {
		if (schedstat_enabled())
			stats_wait_end(cfs_rq, se);
		// Its vruntime, the tree's key, grows while it runs, and a key must not change inside the
		// tree.
		dequeue_timeline(cfs_rq, se);
		fair_update_load_avg(cfs_rq, se, UPDATE_TG);
	}
	se->exec_start = rq_clock_task_read(rq_of(cfs_rq));
	cfs_rq->curr = se;
	// The longest slice is recorded only if the queue's weight is at least twice the entity's own,
	// so a task running alone does not set the maximum.
	if (schedstat_enabled() && rq_of(cfs_rq)->cfs.load.weight >= 2 * se->load.weight) {
		u64 ran = se->sum_exec_runtime - se->prev_sum_exec_runtime;
		if (ran > se->statistics.slice_max)
			se->statistics.slice_max = ran;
	}
	// Marks where this turn on the CPU began; check_preempt_tick subtracts it to learn how long
	// the turn has lasted.
	se->prev_sum_exec_runtime = se->sum_exec_runtime;
}

void put_prev_entity(struct cfs_rq *cfs_rq, struct sched_entity *prev)
{
	// The last stretch must be charged before the entity returns to the tree, since it is sorted
	// by the updated vruntime. An entity that blocked was already charged and taken off by
	// dequeue_entity.
	if (prev->on_rq)
		fair_account_curr(cfs_rq);
	if (prev->on_rq) {
		if (schedstat_enabled())
			stats_wait_start(cfs_rq, prev);
		enqueue_timeline(cfs_rq, prev);
		fair_update_load_avg(cfs_rq, prev, 0);
	}
	cfs_rq->curr = nullptr;
}

// True when se is so far ahead of curr in virtual time that running it would be unfair.
int wakeup_preempt_entity(struct sched_entity *curr, struct sched_entity *se)
{
	// The result is -1 if se is not behind curr in vruntime, 0 if it is behind by no more than the
	// granularity, and 1 beyond that. With 1 ms at nice 0 and curr at 10 ms, se at 9.5 ms gives 0
	// and at 8.5 ms gives 1. The granularity is scaled by se's weight, so a heavier se needs a
	// smaller lead.
	s64 vdiff = (s64)(curr->vruntime - se->vruntime);
	if (vdiff <= 0)
		return -1;
	if (vdiff > (s64)fair_delta(sysctl_sched_wakeup_granularity, se))
		return 1;
	return 0;
}

// Starts from the leftmost entity and lets the buddies replace it, the later tests winning:
// next_buddy over last_buddy over the one after a skipped leftmost. Each replacement is taken only
// while the leftmost is at most a wake-up granularity ahead, which bounds the unfairness.
struct sched_entity *pick_next_entity(struct cfs_rq *cfs_rq)
{
	struct sched_entity *left = pick_first_entity(cfs_rq);
	struct sched_entity *se = left;
	if (!left)
		return nullptr;
	if (cfs_rq->skip_buddy == se) {
		struct sched_entity *second = pick_next_entity_after(se);
		if (second && wakeup_preempt_entity(second, left) < 1)
			se = second;
	}
	if (cfs_rq->last_buddy && wakeup_preempt_entity(cfs_rq->last_buddy, left) < 1)
		se = cfs_rq->last_buddy;
	if (cfs_rq->next_buddy && wakeup_preempt_entity(cfs_rq->next_buddy, left) < 1)
		se = cfs_rq->next_buddy;
	// Drops only the hints naming the chosen entity; a hint for another entity stays for a later
	// pick.
	clear_buddies(cfs_rq, se);
	return se;
}

void check_preempt_tick(struct cfs_rq *cfs_rq, struct sched_entity *curr)
{
	u64 ideal_runtime = fair_entity_slice(cfs_rq, curr);
	u64 delta_exec = curr->sum_exec_runtime - curr->prev_sum_exec_runtime;
	// The slice is used up. Clearing the buddy hints keeps this entity from being picked straight
	// away again because of one.
	if (delta_exec > ideal_runtime) {
		resched_rq_current(rq_of(cfs_rq));
		clear_buddies(cfs_rq, curr);
		return;
	}
	// Below the minimum granularity the turn goes on, however far behind the leftmost entity is;
	// this limits how often the tick can switch tasks.
	if (delta_exec < sysctl_sched_min_granularity)
		return;
	struct sched_entity *se = pick_first_entity(cfs_rq);
	if (!se)
		return;
	// Within its slice the task is still stopped if the leftmost entity trails it by more than
	// that slice in virtual time.
	s64 delta = (s64)(curr->vruntime - se->vruntime);
	if (delta > (s64)ideal_runtime)
		resched_rq_current(rq_of(cfs_rq));
}

// ---- Class operations ----

void enqueue_task_fair(struct rq *rq, struct task_struct *p, int flags)
{
	struct sched_entity *se = &p->se;
	// The estimate counts in before the frequency would be asked for it.
	util_est_enqueue(&rq->cfs, se);
	if (!se->on_rq)
		enqueue_entity(&rq->cfs, se, flags);
	rq->cfs.queued_tasks++;
	if (p->policy == SCHED_IDLE)
		rq->cfs.queued_idle_policy_tasks++;
	add_nr_running(rq, 1);
}

void dequeue_task_fair(struct rq *rq, struct task_struct *p, int flags)
{
	dequeue_entity(&rq->cfs, &p->se, flags);
	util_est_dequeue(&rq->cfs, &p->se, flags & DQ_SLEEP, task_util(p), capacity_orig_of(rq->cpu_id));
	rq->cfs.queued_tasks--;
	if (p->policy == SCHED_IDLE)
		rq->cfs.queued_idle_policy_tasks--;
	sub_nr_running(rq, 1);
}

void yield_task_fair(struct rq *rq)
{
	struct task_struct *curr = rq->curr;
	struct cfs_rq *cfs_rq = &rq->cfs;
	if (unlikely(rq->nr_running == 1))
		return;
	// Clears any hint in favour of the yielding task; the skip hint set at the end then makes
	// pick_next_entity prefer the second entity. The task's place in the tree is not changed, so
	// yielding is only a hint.
	clear_buddies(cfs_rq, &curr->se);
	if (curr->policy != SCHED_BATCH) {
		rq_clock_refresh(rq);
		fair_account_curr(cfs_rq);
		// The clock was refreshed just above, so the schedule that follows a yield need not
		// refresh it again.
		rq_clock_skip_next(rq);
	}
	cfs_rq->skip_buddy = &curr->se;
}

bool yield_to_task_fair(struct rq *rq, struct task_struct *p, bool preempt)
{
	(void)preempt;
	// A target that is not queued cannot be picked, so the caller is told nothing was done.
	// Otherwise the target becomes the next buddy and the current task yields as usual.
	if (!p->se.on_rq)
		return false;
	if (p->policy != SCHED_IDLE)
		task_rq(p)->cfs.next_buddy = &p->se;
	yield_task_fair(rq);
	return true;
}

void check_preempt_wakeup(struct rq *rq, struct task_struct *p, int wake_flags)
{
	(void)wake_flags;
	struct task_struct *curr = rq->curr;
	struct sched_entity *se = &curr->se, *pse = &p->se;
	struct cfs_rq *cfs_rq = &rq->cfs;
	if (unlikely(se == pse) || test_tsk_need_resched(curr))
		return;
	if (curr->policy == SCHED_IDLE && p->policy != SCHED_IDLE)
		goto preempt;
	// Batch and idle-policy tasks never preempt on wake-up.
	if (p->policy != SCHED_NORMAL)
		return;
	// Brings the running task's vruntime up to date; without it the comparison would leave out the
	// time since its last accounting and preempt too rarely.
	fair_account_curr(cfs_rq);
	if (wakeup_preempt_entity(se, pse) != 1)
		return;
preempt:
	if (p->policy != SCHED_IDLE) {
		if (WARN_ONCE(!pse->on_rq, "!se->on_rq"))
			;
		else
			cfs_rq->next_buddy = pse;
	}
	resched_rq_current(rq);
	// A last buddy must still be queued and be a real fair task, so neither a task on its way to
	// sleep nor the idle thread is remembered.
	if (unlikely(!se->on_rq || curr == rq->idle_thread))
		return;
	// On a busy queue the preempted task is remembered, so that it can resume soon after the
	// preempting one stops, if fairness allows.
	if (cfs_rq->nr_running >= fair_nr_latency && curr->policy != SCHED_IDLE)
		cfs_rq->last_buddy = se;
}

struct task_struct *pick_next_task_fair(struct rq *rq, struct task_struct *prev, struct rq_lock_state *rs)
{
	struct cfs_rq *cfs_rq = &rq->cfs;
again:
	if (!cfs_rq->nr_running) {
		if (!rs)
			return nullptr;
		int pulled = fair_newidle_balance(rq, rs);
		if (pulled < 0)
			return RETRY_TASK;
		if (pulled > 0)
			goto again;
		return nullptr;
	}
	// The previous task goes back into the tree first, or it could not compete in the pick that
	// follows.
	if (prev)
		prev->sched_class->put_prev(rq, prev, rs);
	struct sched_entity *se = pick_next_entity(cfs_rq);
	set_next_entity(cfs_rq, se);
	struct task_struct *p = task_of(se);
	// Moves the task to the head of the list, while enqueue_entity adds at the tail, so tasks that
	// ran recently gather at the front.
	list_move(&p->se.group_node, &rq->fair_tasks);
	return p;
}

void put_prev_task_fair(struct rq *rq, struct task_struct *prev, struct rq_lock_state *rs)
{
	(void)rs;
	put_prev_entity(&rq->cfs, &prev->se);
}

void set_next_task_fair(struct rq *rq, struct task_struct *p)
{
	if (task_on_rq_queued(p))
		list_move(&p->se.group_node, &rq->fair_tasks);
	set_next_entity(&rq->cfs, &p->se);
}

int pull_before_pick_fair(struct rq *rq, struct task_struct *prev, struct rq_lock_state *rs)
{
	(void)prev;
	if (rq->nr_running)
		return 1;
	return fair_newidle_balance(rq, rs) > 0;
}

void migrate_task_fair(struct task_struct *p, int new_cpu)
{
	(void)new_cpu;
	// A sleeper kept its absolute vruntime, which means nothing on another queue. task_rq(p) is
	// still the old one here, so its base is taken off, and the enqueue with EQ_MIGRATED adds the
	// new one.
	if (p->state == TASK_WAKING)
		p->se.vruntime -= task_rq(p)->cfs.min_vruntime;
	// A queued task was detached by its dequeue; a waking one leaves without the old
	// queue's lock, so its load goes through the removed record.
	if (!task_on_rq_migrating(p) && p->se.avg.last_update_time)
		pelt_record_removed(&task_rq(p)->cfs, &p->se);
	else if (task_on_rq_migrating(p) && p->se.avg.last_update_time)
		fair_detach_entity(&task_rq(p)->cfs, &p->se);
	// Zero marks the averages as belonging to no queue; the next enqueue passes DO_ATTACH and
	// attaches them to the new one.
	p->se.avg.last_update_time = 0;
	p->se.exec_start = 0;
}

// Serves both online and offline: either changes the number of CPUs from which the tunables are
// scaled.
void queue_online_fair(struct rq *rq)
{
	(void)rq;
	fair_scale_tunables();
}

void task_tick_fair(struct rq *rq, struct task_struct *curr, int queued)
{
	struct cfs_rq *cfs_rq = &rq->cfs;
	fair_account_curr(cfs_rq);
	fair_update_load_avg(cfs_rq, &curr->se, UPDATE_TG);
	fair_update_misfit(curr, rq);
	fair_check_overutilized(rq);
	if (queued) {
		resched_rq_current(rq);
		return;
	}
	// With a single task there is nobody to switch to, so the slice is not checked.
	if (cfs_rq->nr_running > 1)
		check_preempt_tick(cfs_rq, &curr->se);
}

void task_fork_fair(struct task_struct *p)
{
	struct rq *rq = this_rq();
	struct rq_lock_state rs;
	lock_rq_irqsave(rq, &rs);
	rq_clock_refresh(rq);
	struct cfs_rq *cfs_rq = &rq->cfs;
	struct sched_entity *curr = cfs_rq->curr, *se = &p->se;
	if (curr) {
		fair_account_curr(cfs_rq);
		// The child starts from its parent's vruntime, and since placement only moves it forward,
		// it cannot gain time by being forked.
		se->vruntime = curr->vruntime;
	}
	fair_place_entity(cfs_rq, se, true);
	// Swapping gives the child the earlier position. With the base at 100, the parent at 101 and a
	// slice of 3, the child is placed at 103; after the swap it has 101 and the parent 103. The
	// parent is running and thus not in the tree, so its key may be changed directly.
	if (sysctl_sched_child_runs_first && curr && entity_before(curr, se)) {
		u64 v = curr->vruntime;
		curr->vruntime = se->vruntime;
		se->vruntime = v;
		resched_rq_current(rq);
	}
	// The child may first be queued on another CPU, so it keeps only its distance from this base.
	se->vruntime -= cfs_rq->min_vruntime;
	unlock_rq(rq, &rs);
}

// A vruntime is already relative while queued, before the first run, or while a remote
// wake-up carries it.
bool vruntime_normalized(struct task_struct *p)
{
	struct sched_entity *se = &p->se;
	if (p->on_rq)
		return true;
	if (!se->sum_exec_runtime || (p->state == TASK_WAKING && p->sched_remote_wakeup))
		return true;
	return false;
}

void left_class_fair(struct rq *rq, struct task_struct *p)
{
	struct sched_entity *se = &p->se;
	// A sleeper still has an absolute vruntime. It is placed first, so that a long sleep cannot
	// become a large credit, and then made relative, as joined_class_fair expects.
	if (!vruntime_normalized(p)) {
		fair_place_entity(&rq->cfs, se, false);
		se->vruntime -= rq->cfs.min_vruntime;
	}
	// Its load leaves the queue with it and comes back when it returns.
	fair_update_load_avg(&rq->cfs, se, 0);
	fair_detach_entity(&rq->cfs, se);
}

void task_exit_fair(struct task_struct *p)
{
	// A dead task's load leaves its last queue without that queue's lock.
	if (p->se.avg.last_update_time)
		pelt_record_removed(&task_rq(p)->cfs, &p->se);
}

void joined_class_fair(struct rq *rq, struct task_struct *p)
{
	fair_update_load_avg(&rq->cfs, &p->se, 0);
	if (!p->se.avg.last_update_time)
		fair_attach_entity(&rq->cfs, &p->se);
	if (task_on_rq_queued(p)) {
		if (rq->curr == p)
			resched_rq_current(rq);
		else
			rq_check_preempt(rq, p, 0);
	} else if (!vruntime_normalized(p)) {
		p->se.vruntime += rq->cfs.min_vruntime;
	}
}

void priority_changed_fair(struct rq *rq, struct task_struct *p, int old_prio)
{
	if (!task_on_rq_queued(p))
		return;
	if (rq->curr == p) {
		// A larger prio number is a lower priority, so the running task gives way only when it was
		// lowered. A waiting task is compared with the running one instead.
		if (p->prio > old_prio)
			resched_rq_current(rq);
	} else {
		rq_check_preempt(rq, p, 0);
	}
}

unsigned int timeslice_fair(struct rq *rq, struct task_struct *p)
{
	// An empty queue has no weight to take a share of, so the answer is 0.
	if (!rq->cfs.load.weight)
		return 0;
	return (unsigned int)(fair_entity_slice(&rq->cfs, &p->se) / 4000000);
}

void account_current_fair(struct rq *rq) { fair_account_curr(&rq->cfs); }

} // namespace

unsigned int fair_tunable_factor(void)
{
	unsigned int cpus = num_online_cpus();
	if (cpus > 8)
		cpus = 8;
	switch (sysctl_sched_tunable_scaling) {
	case SCHED_TUNABLESCALING_NONE:
		return 1;
	case SCHED_TUNABLESCALING_LINEAR:
		return cpus;
	default:
		// One more than the index of the highest set bit: 1 CPU gives 1, 2 give 2, 4 give 3, and 8
		// or more give 4. Zero CPUs count as one, since __fls is undefined for 0.
		return 1 + (unsigned int)__fls(cpus ? cpus : 1);
	}
}

// With 4 CPUs and logarithmic scaling the factor is 3 and the default latency becomes 18 ms.
// Latency and granularity grow by the same factor, so fair_nr_latency stays valid.
void fair_scale_tunables(void)
{
	unsigned int factor = fair_tunable_factor();
	sysctl_sched_latency = normalized_sysctl_sched_latency * factor;
	sysctl_sched_min_granularity = normalized_sysctl_sched_min_granularity * factor;
	sysctl_sched_wakeup_granularity = normalized_sysctl_sched_wakeup_granularity * factor;
}

namespace {
// The queue's averages hold each entity's contribution; they may already have decayed below
// it, so a removal stops at zero.
template <typename T> void sub_positive(T *v, T dec) { *v = *v > dec ? *v - dec : 0; }

void dequeue_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	sub_positive(&cfs_rq->avg.load_avg, se->avg.load_avg);
	// An entity's load_sum leaves out its weight, while the queue's includes it, so the weight is
	// multiplied in here. It must be the weight used when the entity was added, which is why
	// reweighting removes before it changes it.
	sub_positive(&cfs_rq->avg.load_sum, (u64)(se->load.weight >> SCHED_FIXEDPOINT_SHIFT) * se->avg.load_sum);
}

void enqueue_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	cfs_rq->avg.load_avg += se->avg.load_avg;
	cfs_rq->avg.load_sum += (u64)(se->load.weight >> SCHED_FIXEDPOINT_SHIFT) * se->avg.load_sum;
}

void dequeue_runnable_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	sub_positive(&cfs_rq->avg.runnable_load_avg, se->avg.runnable_load_avg);
	sub_positive(&cfs_rq->avg.runnable_load_sum,
		     (u64)(se->runnable_weight >> SCHED_FIXEDPOINT_SHIFT) * se->avg.runnable_load_sum);
}

void enqueue_runnable_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	cfs_rq->avg.runnable_load_avg += se->avg.runnable_load_avg;
	cfs_rq->avg.runnable_load_sum += (u64)(se->runnable_weight >> SCHED_FIXEDPOINT_SHIFT) * se->avg.runnable_load_sum;
}
} // namespace

// The fair clock of load tracking: the scaled clock less the idle time a fully busy CPU
// never had.
static u64 cfs_rq_clock_pelt(struct rq *rq)
{
	// Reading the clock before it was refreshed would age the averages to an old time, hence the
	// warning.
	WARN_ONCE(rq->clock_update_flags < RQCF_ACT_SKIP, "rq->clock_update_flags < RQCF_ACT_SKIP");
	return rq->clock_scaled - rq->pelt_idle_lost;
}

void fair_attach_entity(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	u32 divider = PELT_DIVIDER_BASE + cfs_rq->avg.period_contrib;
	unsigned long w = se->load.weight >> SCHED_FIXEDPOINT_SHIFT;
	// The entity's sums restart aligned to the queue's periods, from its averages.
	se->avg.last_update_time = cfs_rq->avg.last_update_time;
	se->avg.period_contrib = cfs_rq->avg.period_contrib;
	se->avg.util_sum = (u32)(se->avg.util_avg * divider);
	// Reverses load_avg = weight * load_sum / divider. A zero weight cannot be divided by, so the
	// sum is set to the full divider.
	se->avg.load_sum = w ? (u64)se->avg.load_avg * divider / w : divider;
	se->avg.runnable_load_sum = se->avg.load_sum;
	enqueue_load_avg(cfs_rq, se);
	cfs_rq->avg.util_avg += se->avg.util_avg;
	cfs_rq->avg.util_sum += se->avg.util_sum;
}

void fair_detach_entity(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	dequeue_load_avg(cfs_rq, se);
	sub_positive(&cfs_rq->avg.util_avg, se->avg.util_avg);
	sub_positive(&cfs_rq->avg.util_sum, se->avg.util_sum);
}

// The entity and the queue are aged to the same clock before any attach, because
// fair_attach_entity copies the queue's time and period position. An entity with a zero
// last_update_time is not aged, as there is no earlier time to decay from.
void fair_update_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se, int flags)
{
	u64 now = cfs_rq_clock_pelt(rq_of(cfs_rq));
	if (se->avg.last_update_time && !(flags & SKIP_AGE_LOAD) && pelt_due(now, &se->avg))
		pelt_update_entity(now, cfs_rq, se);
	pelt_fold_removed(cfs_rq);
	if (pelt_due(now, &cfs_rq->avg))
		pelt_update_queue(now, cfs_rq);
	if (!se->avg.last_update_time && (flags & DO_ATTACH))
		fair_attach_entity(cfs_rq, se);
}

void fair_post_init_entity(struct task_struct *p)
{
	struct rq *rq = task_rq(p);
	struct cfs_rq *cfs_rq = &rq->cfs;
	struct sched_entity *se = &p->se;
	// Half of the capacity the CPU has left, as an upper limit. With capacity 1024, queue
	// utilization 400, queue load 1023 and weight 1024, the share is 400 * 1024 / 1024 = 400, cut
	// to the limit of 312. The added 1 in the divisor prevents a division by zero.
	long cap = ((long)capacity_orig_of(rq->cpu_id) - (long)cfs_rq->avg.util_avg) / 2;
	// A new task is given a share of what its CPU has left, in proportion to its weight.
	if (cap > 0) {
		if (cfs_rq->avg.util_avg) {
			unsigned long util = cfs_rq->avg.util_avg * (se->load.weight >> SCHED_FIXEDPOINT_SHIFT) /
					     (cfs_rq->avg.load_avg + 1);
			se->avg.util_avg = util < (unsigned long)cap ? util : (unsigned long)cap;
		} else {
			se->avg.util_avg = (unsigned long)cap;
		}
		se->avg.util_sum = (u32)(se->avg.util_avg * (PELT_DIVIDER_BASE + se->avg.period_contrib));
	}
	if (p->sched_class != &fair_class) {
		se->avg.last_update_time = cfs_rq_clock_pelt(rq);
		return;
	}
	fair_update_load_avg(cfs_rq, se, 0);
	fair_attach_entity(cfs_rq, se);
}

// The old weight must be taken out of each queue total before it is overwritten, and the new one
// added after, or the totals would drift. prio must lie within 40 levels from MAX_RT_PRIO; 20
// above it is nice 0, weight 1024.
void fair_reweight_task(struct task_struct *p, int prio)
{
	struct sched_entity *se = &p->se;
	struct cfs_rq *cfs_rq = &task_rq(p)->cfs;
	unsigned long weight = (unsigned long)sched_prio_to_weight[prio - MAX_RT_PRIO] << SCHED_FIXEDPOINT_SHIFT;
	if (se->on_rq) {
		// Time already run is charged at the old weight, before the new one takes effect.
		if (cfs_rq->curr == se)
			fair_account_curr(cfs_rq);
		update_load_sub(&cfs_rq->load, se->load.weight);
		cfs_rq->runnable_weight -= se->runnable_weight;
		list_del_init(&se->group_node);
		dequeue_runnable_load_avg(cfs_rq, se);
	}
	// A sleeping task's load still decays on its queue, so its contribution is taken out
	// and put back at the new weight whether it is queued or not.
	dequeue_load_avg(cfs_rq, se);
	se->load.weight = weight;
	se->runnable_weight = weight;
	u32 divider = PELT_DIVIDER_BASE + se->avg.period_contrib;
	// The sums do not contain the weight, so the averages can be rebuilt for the new weight at
	// once, with the history kept.
	se->avg.load_avg = (unsigned long)((weight >> SCHED_FIXEDPOINT_SHIFT) * se->avg.load_sum / divider);
	se->avg.runnable_load_avg = (unsigned long)((weight >> SCHED_FIXEDPOINT_SHIFT) * se->avg.runnable_load_sum / divider);
	enqueue_load_avg(cfs_rq, se);
	if (se->on_rq) {
		update_load_add(&cfs_rq->load, se->load.weight);
		cfs_rq->runnable_weight += se->runnable_weight;
		list_add_tail(&se->group_node, &task_rq(p)->fair_tasks);
		enqueue_runnable_load_avg(cfs_rq, se);
	}
	se->load.inv_weight = sched_prio_to_wmult[prio - MAX_RT_PRIO];
}

int sched_proc_update_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
	if (ret || !write)
		return ret;
	unsigned int factor = fair_tunable_factor();
	fair_nr_latency = sysctl_sched_min_granularity ? DIV_ROUND_UP(sysctl_sched_latency, sysctl_sched_min_granularity) : 0;
	// What was written is the scaled value, so the factor is divided out: 24000000 written with a
	// factor of 4 is kept as 6000000, and later CPU changes scale from there.
	normalized_sysctl_sched_latency = sysctl_sched_latency / factor;
	normalized_sysctl_sched_min_granularity = sysctl_sched_min_granularity / factor;
	normalized_sysctl_sched_wakeup_granularity = sysctl_sched_wakeup_granularity / factor;
	return 0;
}

// Turns real time into virtual time. Nice 0 is the unit and passes unchanged; heavier tasks get
// less virtual time for the same run and therefore run more often.
u64 fair_delta(u64 delta, struct sched_entity *se)
{
	if (unlikely(se->load.weight != NICE_0_LOAD))
		delta = calc_delta(delta, NICE_0_LOAD, &se->load);
	return delta;
}

// Up to fair_nr_latency tasks share one latency period. Beyond that the period stretches so that
// the average slice does not fall below the minimum: with the defaults, 9 tasks give 9 * 0.75 =
// 6.75 ms.
u64 fair_period(unsigned long nr_running)
{
	if (unlikely(nr_running > fair_nr_latency))
		return nr_running * sysctl_sched_min_granularity;
	return sysctl_sched_latency;
}

// The entity's share of the period by weight. Two nice 0 tasks get 3 ms each of 6 ms; nice 0
// beside nice 5 gets 6 * 1024 / 1359, about 4.5 ms. An entity not yet queued is counted in as if
// it were.
u64 fair_entity_slice(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	u64 slice = fair_period(cfs_rq->nr_running + !se->on_rq);
	// A copy, because the weight added below and the inverse computed by calc_delta must not
	// change the queue's own load.
	struct load_weight lw = cfs_rq->load;
	if (unlikely(!se->on_rq)) {
		update_load_add(&lw, se->load.weight);
	}
	return calc_delta(slice, se->load.weight, &lw);
}

// Charges the running entity for the time since exec_start. Callers run it before they compare
// vruntimes or change a weight, since the figures are otherwise stale.
void fair_account_curr(struct cfs_rq *cfs_rq)
{
	struct sched_entity *curr = cfs_rq->curr;
	if (unlikely(!curr))
		return;
	u64 now = rq_clock_task_read(rq_of(cfs_rq));
	s64 delta_exec = (s64)(now - curr->exec_start);
	// If the clock has not moved forward, nothing is charged and exec_start stays, so the time is
	// picked up by a later call.
	if (unlikely(delta_exec <= 0))
		return;
	curr->exec_start = now;
	if (schedstat_enabled()) {
		if ((u64)delta_exec > curr->statistics.exec_max)
			curr->statistics.exec_max = (u64)delta_exec;
		cfs_rq->exec_clock += (u64)delta_exec;
	}
	curr->sum_exec_runtime += (u64)delta_exec;
	account_group_runtime(task_of(curr), (u64)delta_exec);
	curr->vruntime += fair_delta((u64)delta_exec, curr);
	update_min_vruntime(cfs_rq);
	if (schedstat_enabled())
		trace_sched_stat_runtime(task_of(curr), (u64)delta_exec, curr->vruntime);
}

void fair_rq_init(struct cfs_rq *cfs_rq)
{
	cfs_rq->timeline = RB_ROOT_CACHED;
	// Starts 2^20 below the wrap of the counter, so the wrap comes after about a millisecond of
	// nice 0 run time; vruntimes must therefore be compared by signed difference.
	cfs_rq->min_vruntime = (u64)(-(1LL << 20));
	raw_spin_lock_init(&cfs_rq->removed.lock);
}

// The newly-idle balance and wake-up placement belong to the balancer; until it lands a
// CPU pulls nothing and a task stays where it last ran.
const struct sched_class fair_class = {
	.next_lower = &idle_class,
	.clamp_aware = 1,
	.enqueue = enqueue_task_fair,
	.dequeue = dequeue_task_fair,
	.yield_current = yield_task_fair,
	.yield_to_target = yield_to_task_fair,
	.check_preempt = check_preempt_wakeup,
	.pick_next = pick_next_task_fair,
	.put_prev = put_prev_task_fair,
	.set_next = set_next_task_fair,
	.pull_before_pick = pull_before_pick_fair,
	.select_cpu = fair_select_cpu,
	.migrate_to_cpu = migrate_task_fair,
	.after_wakeup = nullptr,
	.set_affinity = common_set_affinity,
	.queue_online = queue_online_fair,
	.queue_offline = queue_online_fair,
	.tick = task_tick_fair,
	.fork_init = task_fork_fair,
	.task_exit = task_exit_fair,
	.left_class = left_class_fair,
	.joined_class = joined_class_fair,
	.priority_changed = priority_changed_fair,
	.timeslice = timeslice_fair,
	.account_current = account_current_fair,
};
