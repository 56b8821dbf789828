// The real-time class: FIFO and round-robin tasks at priorities 0..99 (lower is more
// urgent), one queue per priority on each CPU. The most urgent queued priority always runs;
// equal priorities run first come, first served, or in turns of rr_timeslice_ticks.
#include "sched.h"

#include <ombri/jiffies.h>
#include <ombri/list.h>
#include <ombri/posix-timers.h>
#include <ombri/signal_struct.h>
#include <uapi/ombri/resource.h>

// 100 ms at 250 Hz.
unsigned int rr_timeslice_ticks = 25;

namespace {

inline struct rt_rq *rt_rq_of(struct rq *rq) { return &rq->rt; }

int first_prio(const struct rt_rq *rt_rq)
{
	if (rt_rq->prio_bitmap[0])
		return __builtin_ctzll(rt_rq->prio_bitmap[0]);
	// Bit MAX_RT_PRIO is never cleared, so the second word always has a bit.
	return 64 + __builtin_ctzll(rt_rq->prio_bitmap[1]);
}

// Charges the running real-time task for the time since it last was.
void rt_update_curr(struct rq *rq)
{
	struct task_struct *curr = rq->curr;
	if (curr->sched_class != &realtime_class)
		return;
	u64 now = rq_clock_task_read(rq);
	s64 delta = (s64)(now - curr->se.exec_start);
	if (delta <= 0)
		return;
	if (schedstat_enabled() && (u64)delta > curr->se.statistics.exec_max)
		curr->se.statistics.exec_max = (u64)delta;
	curr->se.sum_exec_runtime += (u64)delta;
	curr->se.exec_start = now;
	rt_budget_charge(rq, (u64)delta);
}

// ---- Tasks that could run elsewhere ----

void pushable_add(struct rt_rq *rt_rq, struct task_struct *p)
{
	struct list_head *pos;
	list_del_init(&p->rt.pushable);
	// Behind every task of the same or better priority.
	for (pos = rt_rq->pushable_list.next; pos != &rt_rq->pushable_list; pos = pos->next)
		if (list_entry(pos, struct task_struct, rt.pushable)->prio > p->prio)
			break;
	list_add_tail(&p->rt.pushable, pos);
	if (p->prio < rt_rq->next_pushable_prio)
		WRITE_ONCE(rt_rq->next_pushable_prio, p->prio);
}

void pushable_del(struct rt_rq *rt_rq, struct task_struct *p)
{
	list_del_init(&p->rt.pushable);
	int next = MAX_RT_PRIO;
	if (!list_empty(&rt_rq->pushable_list))
		next = list_first_entry(&rt_rq->pushable_list, struct task_struct, rt.pushable)->prio;
	WRITE_ONCE(rt_rq->next_pushable_prio, next);
}

void unlink_entity(struct rt_rq *rt_rq, struct sched_rt_entity *rt_se, int prio)
{
	list_del_init(&rt_se->run_list);
	if (list_empty(&rt_rq->prio_queues[prio]))
		rt_rq->prio_bitmap[prio / 64] &= ~(1ULL << (prio % 64));
	rt_se->on_list = 0;
}

// A save without a move keeps the entity's place in its queue for the enqueue that follows.
inline bool keeps_place(int flags, int save, int move) { return (flags & save) && !(flags & move); }

// The best queued priority changed: the CPU's entry in its root domain's map follows.
void set_top_prio(struct rq *rq, int prio)
{
	rq->rt.top_prio = prio;
	if (rq->is_online && rq->rd)
		cpu_prio_map_set(&rq->rd->cpu_prio_map, rq->cpu_id, prio);
}

void enqueue_task_rt(struct rq *rq, struct task_struct *p, int flags)
{
	struct rt_rq *rt_rq = rt_rq_of(rq);
	struct sched_rt_entity *rt_se = &p->rt;
	BUG_ON(p->prio < 0 || p->prio >= MAX_RT_PRIO);
	if (flags & EQ_WAKEUP)
		rt_se->timeout = 0;
	if (!(keeps_place(flags, EQ_RESTORE, EQ_MOVE) && rt_se->on_list)) {
		if (rt_se->on_list)
			list_del_init(&rt_se->run_list);
		struct list_head *queue = &rt_rq->prio_queues[p->prio];
		if (flags & EQ_HEAD)
			list_add(&rt_se->run_list, queue);
		else
			list_add_tail(&rt_se->run_list, queue);
		rt_rq->prio_bitmap[p->prio / 64] |= 1ULL << (p->prio % 64);
		rt_se->on_list = 1;
	}
	rt_se->on_rq = 1;
	rt_rq_count_out(rq);
	rt_rq->rt_nr_running++;
	if (p->policy == SCHED_RR)
		rt_rq->nr_round_robin++;
	if (p->prio < rt_rq->top_prio)
		set_top_prio(rq, p->prio);
	rt_rq_count_in(rq);
	rt_budget_start_timer(&global_rt_budget);
	if (!task_current(rq, p) && p->nr_cpus_allowed > 1)
		pushable_add(rt_rq, p);
}

void dequeue_task_rt(struct rq *rq, struct task_struct *p, int flags)
{
	struct rt_rq *rt_rq = rt_rq_of(rq);
	struct sched_rt_entity *rt_se = &p->rt;
	rt_update_curr(rq);
	if (!keeps_place(flags, DQ_SAVE, DQ_MOVE)) {
		WARN_ON_ONCE(!rt_se->on_list);
		if (rt_se->on_list)
			unlink_entity(rt_rq, rt_se, p->prio);
	}
	rt_se->on_rq = 0;
	BUG_ON(p->prio < 0 || p->prio >= MAX_RT_PRIO || !rt_rq->rt_nr_running);
	rt_rq_count_out(rq);
	rt_rq->rt_nr_running--;
	if (p->policy == SCHED_RR)
		rt_rq->nr_round_robin--;
	if (!rt_rq->rt_nr_running) {
		set_top_prio(rq, MAX_RT_PRIO);
	} else if (p->prio == rt_rq->top_prio) {
		// An entity kept in place still holds its bit: the pair's enqueue follows at once.
		set_top_prio(rq, first_prio(rt_rq));
	}
	rt_rq_count_in(rq);
	pushable_del(rt_rq, p);
}

void requeue_task_rt(struct rq *rq, struct task_struct *p, bool head)
{
	struct sched_rt_entity *rt_se = &p->rt;
	if (!rt_se->on_list)
		return;
	struct list_head *queue = &rt_rq_of(rq)->prio_queues[p->prio];
	if (head)
		list_move(&rt_se->run_list, queue);
	else
		list_move_tail(&rt_se->run_list, queue);
}

void yield_task_rt(struct rq *rq) { requeue_task_rt(rq, rq->curr, false); }

void check_preempt_curr_rt(struct rq *rq, struct task_struct *p, int)
{
	struct task_struct *curr = rq->curr;
	if (p->prio < curr->prio) {
		resched_rq_current(rq);
		return;
	}
	if (p->prio != curr->prio || test_tsk_need_resched(curr))
		return;
	// Equal priorities: the current task stays unless it could go elsewhere and p could not,
	// in which case p runs here and the current task waits at its queue's head.
	if (curr->nr_cpus_allowed == 1 || rt_find_lowest_cpu(curr) < 0)
		return;
	if (p->nr_cpus_allowed != 1 && rt_find_lowest_cpu(p) >= 0)
		return;
	requeue_task_rt(rq, p, true);
	resched_rq_current(rq);
}

void push_queued_tasks(struct rq *rq);

// Queued at most once: the core runs it once it has dropped the lock of the switch.
void queue_push(struct rq *rq)
{
	struct deferred_balance *w = &rq->rt_push_work;
	if (w->next || rq->deferred_balance_list == w)
		return;
	w->func = push_queued_tasks;
	w->next = rq->deferred_balance_list;
	rq->deferred_balance_list = w;
}

void set_next_task_rt(struct rq *rq, struct task_struct *p)
{
	p->se.exec_start = rq_clock_task_read(rq);
	// A running task is never pushed; the tasks it keeps waiting may be.
	pushable_del(rt_rq_of(rq), p);
	if (!list_empty(&rq->rt.pushable_list))
		queue_push(rq);
}

struct task_struct *pick_next_task_rt(struct rq *rq, struct task_struct *prev, struct rq_lock_state *rs)
{
	WARN_ON_ONCE(prev || rs);
	struct rt_rq *rt_rq = rt_rq_of(rq);
	// Throttled tasks are queued but not counted: the lower classes run meanwhile.
	if (rt_rq->counted_in_rq <= 0)
		return nullptr;
	int idx = first_prio(rt_rq);
	BUG_ON(idx >= MAX_RT_PRIO);
	struct sched_rt_entity *rt_se = list_first_entry(&rt_rq->prio_queues[idx], struct sched_rt_entity, run_list);
	struct task_struct *p = container_of(rt_se, struct task_struct, rt);
	set_next_task_rt(rq, p);
	return p;
}

void put_prev_task_rt(struct rq *rq, struct task_struct *p, struct rq_lock_state *)
{
	rt_update_curr(rq);
	if (p->rt.on_rq && p->nr_cpus_allowed > 1)
		pushable_add(rt_rq_of(rq), p);
}

// Takes p from src to this CPU with the lock of src held; returns with only this CPU's
// lock held, whether p came or not.
void pull_one(struct rq *rq, struct rq *src, struct task_struct *p)
{
	struct rq_lock_state tmp = {0, 0};
	bool still = task_rq(p) == src && task_on_rq_queued(p) && !task_current(src, p) &&
		     p->sched_class == &realtime_class && cpumask_test_cpu((unsigned)rq->cpu_id, p->cpus_ptr) &&
		     p->prio < READ_ONCE(rq->rt.top_prio);
	if (!still) {
		raw_spin_unlock(&src->queue_lock);
		raw_spin_lock(&rq->queue_lock);
		return;
	}
	rq_clock_refresh(src);
	struct rq *now = move_queued_to_cpu(src, &tmp, p, rq->cpu_id);
	BUG_ON(now != rq);
}

// When this CPU's real-time work drops, a task waiting elsewhere that is more urgent than
// what is left here comes over.
void pull_rt_task(struct rq *rq, struct rq_lock_state *rs)
{
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		if ((int)cpu == rq->cpu_id)
			continue;
		struct rq *src = cpu_rq(cpu);
		if (READ_ONCE(src->rt.next_pushable_prio) >= READ_ONCE(rq->rt.top_prio))
			continue;
		rq_unpin_for_unlock(rq, rs);
		raw_spin_unlock(&rq->queue_lock);
		raw_spin_lock(&src->queue_lock);
		struct task_struct *p = nullptr;
		for (struct list_head *pos = src->rt.pushable_list.next; pos != &src->rt.pushable_list; pos = pos->next) {
			struct task_struct *q = list_entry(pos, struct task_struct, rt.pushable);
			if (cpumask_test_cpu((unsigned)rq->cpu_id, q->cpus_ptr)) {
				p = q;
				break;
			}
		}
		// One that beats the task running there will run there soon.
		if (p && p->prio < src->curr->prio)
			p = nullptr;
		if (p) {
			pull_one(rq, src, p);
		} else {
			raw_spin_unlock(&src->queue_lock);
			raw_spin_lock(&rq->queue_lock);
		}
		rq->clock_update_flags &= (RQCF_SKIP_REQUESTED | RQCF_ACT_SKIP);
		rq_repin_after_lock(rq, rs);
	}
}

int pull_before_pick_rt(struct rq *rq, struct task_struct *prev, struct rq_lock_state *rs)
{
	// The previous task left the class's queue (it sleeps, or changed class) and what is
	// left here is less urgent than it was: a waiting task elsewhere may do better here.
	if (rs && !prev->rt.on_rq && rq->rt.top_prio > prev->prio)
		pull_rt_task(rq, rs);
	return rq->rt.counted_in_rq > 0 || (rq->stopper_thread && task_on_rq_queued(rq->stopper_thread));
}

// Where a woken real-time task should run: its own CPU unless that one is busy with a task
// at least as urgent and another allowed CPU runs something less urgent.
int select_cpu_rt(struct task_struct *p, int prev_cpu, int, int, int)
{
	struct rq *rq = cpu_rq(prev_cpu);
	struct task_struct *curr = READ_ONCE(rq->curr);
	bool busy = curr && curr->prio <= p->prio && curr != p;
	if (!busy || p->nr_cpus_allowed == 1)
		return prev_cpu;
	int target = rt_find_lowest_cpu(p);
	return target >= 0 ? target : prev_cpu;
}

// RLIMIT_RTTIME: the ticks a task runs without sleeping count up (a wake-up resets them);
// past the limit, a CPU-time timer due at once makes the timer code send its signal.
void rt_watchdog(struct task_struct *p)
{
	unsigned long soft = task_rlimit(p, RLIMIT_RTTIME);
	if (soft == RLIM_INFINITY)
		return;
	if (p->rt.watchdog_stamp != jiffies) {
		p->rt.timeout++;
		p->rt.watchdog_stamp = jiffies;
	}
	unsigned long hard = task_rlimit_max(p, RLIMIT_RTTIME);
	unsigned long limit = DIV_ROUND_UP(soft < hard ? soft : hard, USEC_PER_SEC / HZ);
	if (p->rt.timeout > limit)
		posix_cputimers_rt_watchdog(&p->posix_cputimers, p->se.sum_exec_runtime);
}

void task_tick_rt(struct rq *rq, struct task_struct *p, int)
{
	rt_update_curr(rq);
	rt_watchdog(p);
	if (p->policy != SCHED_RR)
		return;
	if (--p->rt.time_slice)
		return;
	p->rt.time_slice = rr_timeslice_ticks;
	// Alone at its priority the task simply goes on with a fresh slice.
	if (p->rt.run_list.prev != p->rt.run_list.next) {
		requeue_task_rt(rq, p, false);
		resched_rq_current(rq);
	}
}

void joined_class_rt(struct rq *rq, struct task_struct *p)
{
	if (task_current(rq, p) || !task_on_rq_queued(p))
		return;
	if (p->nr_cpus_allowed > 1 && rq->rt.rt_nr_running > 1)
		queue_push(rq);
	if (p->prio < rq->curr->prio && rq->is_online)
		resched_rq_current(rq);
}

void priority_changed_rt(struct rq *rq, struct task_struct *p, int)
{
	if (!task_on_rq_queued(p))
		return;
	if (task_current(rq, p)) {
		if (p->prio > rq->rt.top_prio)
			resched_rq_current(rq);
	} else if (p->prio < rq->curr->prio) {
		resched_rq_current(rq);
	}
}

unsigned int timeslice_rt(struct rq *, struct task_struct *p) { return p->policy == SCHED_RR ? rr_timeslice_ticks : 0; }

void account_current_rt(struct rq *rq) { rt_update_curr(rq); }

// How urgent the work on a CPU is, for placement: the best queued real-time priority, or
// one past it for an ordinary task, two past it for an idle CPU.
int cpu_level(int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	int top = READ_ONCE(rq->rt.top_prio);
	if (top < MAX_RT_PRIO)
		return top;
	if (READ_ONCE(rq->curr) == rq->idle_thread && !READ_ONCE(rq->nr_running))
		return MAX_RT_PRIO + 1;
	return MAX_RT_PRIO;
}

// The deferred push, with this CPU's lock held and interrupts off: each waiting task that a
// CPU running less urgent work could take goes there.
void push_queued_tasks(struct rq *rq)
{
	for (int moved = 0; moved < (int)nr_cpu_ids; moved++) {
		struct rt_rq *rt_rq = rt_rq_of(rq);
		if (list_empty(&rt_rq->pushable_list))
			return;
		struct task_struct *next = list_first_entry(&rt_rq->pushable_list, struct task_struct, rt.pushable);
		if (next->prio < rq->curr->prio) {
			resched_rq_current(rq);
			return;
		}
		int cpu = rt_find_lowest_cpu(next);
		if (cpu < 0 || cpu == rq->cpu_id || cpu_level(cpu) <= next->prio)
			return;
		struct rq_lock_state tmp = {0, 0};
		rq_clock_refresh(rq);
		struct rq *target = move_queued_to_cpu(rq, &tmp, next, cpu);
		raw_spin_unlock(&target->queue_lock);
		raw_spin_lock(&rq->queue_lock);
		rq->clock_update_flags &= (RQCF_SKIP_REQUESTED | RQCF_ACT_SKIP);
	}
}

// A woken task that will wait behind an equal or better one here goes elsewhere at once.
void task_woken_rt(struct rq *rq, struct task_struct *p)
{
	struct task_struct *curr = rq->curr;
	if (task_current(rq, p) || test_tsk_need_resched(curr) || p->nr_cpus_allowed == 1)
		return;
	if (curr->prio >= MAX_RT_PRIO || (curr->nr_cpus_allowed != 1 && curr->prio > p->prio))
		return;
	queue_push(rq);
	resched_rq_current(rq);
}

} // namespace

void rt_rq_init(struct rt_rq *rt_rq)
{
	for (int i = 0; i < MAX_RT_PRIO; i++)
		INIT_LIST_HEAD(&rt_rq->prio_queues[i]);
	rt_rq->prio_bitmap[0] = 0;
	rt_rq->prio_bitmap[1] = 1ULL << (MAX_RT_PRIO - 64);
	rt_rq->rt_nr_running = 0;
	rt_rq->nr_round_robin = 0;
	rt_rq->top_prio = MAX_RT_PRIO;
	rt_rq->counted_in_rq = 0;
	INIT_LIST_HEAD(&rt_rq->pushable_list);
	rt_rq->next_pushable_prio = MAX_RT_PRIO;
	// The budget itself is installed when the CPU comes online.
	rt_rq->rt_throttled = 0;
	rt_rq->rt_time = 0;
	rt_rq->rt_runtime = 0;
	raw_spin_lock_init(&rt_rq->runtime_lock);
}

void rt_rq_count_in(struct rq *rq)
{
	struct rt_rq *rt_rq = rt_rq_of(rq);
	if (rt_rq->rt_throttled || rt_rq->counted_in_rq || !rt_rq->rt_nr_running)
		return;
	add_nr_running(rq, rt_rq->rt_nr_running);
	rt_rq->counted_in_rq = 1;
}

void rt_rq_count_out(struct rq *rq)
{
	struct rt_rq *rt_rq = rt_rq_of(rq);
	if (!rt_rq->counted_in_rq)
		return;
	BUG_ON(rq->nr_running < rt_rq->rt_nr_running);
	sub_nr_running(rq, rt_rq->rt_nr_running);
	rt_rq->counted_in_rq = 0;
}

DEFINE_PER_CPU(struct cpumask, rt_lowest_mask);

// An allowed CPU of the lowest priority level below p's in its root domain's map (-1 for
// none): p's own CPU if it is one, then the calling CPU, then the first. Until domains
// are built no domain walk narrows the choice. A lower level idle CPU is preferred among
// the candidates, as it takes p without a switch away from anything.
int rt_find_lowest_cpu(struct task_struct *p)
{
	if (p->nr_cpus_allowed == 1)
		return -1;
	struct rq *rq = task_rq(p);
	struct cpumask *mask = this_cpu_ptr(&rt_lowest_mask);
	if (!rq->rd || !cpu_prio_map_find(&rq->rd->cpu_prio_map, p, mask))
		return -1;
	unsigned int cpu;
	int own = (int)task_cpu(p), self = (int)raw_smp_processor_id(), best = -1, best_level = -1;
	for_each_cpu(cpu, mask) {
		if (!cpu_active(cpu))
			continue;
		int level = cpu_level((int)cpu);
		bool preferred = (int)cpu == own || ((int)cpu == self && best != own);
		if (level > best_level || (level == best_level && preferred)) {
			best_level = level;
			best = (int)cpu;
		}
	}
	return best;
}

// Whether a real-time task runs or waits on this CPU; the softirqs that may run long wait
// for their thread meanwhile.
bool cpupri_check_rt(void)
{
	return READ_ONCE(this_rq()->rt.rt_nr_running) != 0;
}

const struct sched_class realtime_class = {
	.next_lower = &fair_class,
	.clamp_aware = 1,
	.enqueue = enqueue_task_rt,
	.dequeue = dequeue_task_rt,
	.yield_current = yield_task_rt,
	.yield_to_target = nullptr,
	.check_preempt = check_preempt_curr_rt,
	.pick_next = pick_next_task_rt,
	.put_prev = put_prev_task_rt,
	.set_next = set_next_task_rt,
	.pull_before_pick = pull_before_pick_rt,
	.select_cpu = select_cpu_rt,
	.migrate_to_cpu = nullptr,
	.after_wakeup = task_woken_rt,
	.set_affinity = common_set_affinity,
	.queue_online = rt_budget_rq_online,
	.queue_offline = rt_budget_rq_offline,
	.tick = task_tick_rt,
	.fork_init = nullptr,
	.task_exit = nullptr,
	.left_class = nullptr,
	.joined_class = joined_class_rt,
	.priority_changed = priority_changed_rt,
	.timeslice = timeslice_rt,
	.account_current = account_current_rt,
};
