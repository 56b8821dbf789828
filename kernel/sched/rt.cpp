// The real-time class: FIFO and round-robin tasks at priorities 0..99 (lower is more
// urgent), one queue per priority on each CPU. The most urgent queued priority always runs;
// equal priorities run first come, first served, or in turns of rr_timeslice_ticks.
#include "sched.h"
#include <trace/hooks/sched.h>

#include <ombri/jiffies.h>
#include <ombri/list.h>
#include <ombri/posix-timers.h>
#include <ombri/rcupdate.h>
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
	account_group_runtime(curr, (u64)delta);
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
	// Not listed (bound to one CPU, or running): the list and its best priority stand.
	if (list_empty(&p->rt.pushable))
		return;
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
	// While online the map follows every change, so an unchanged priority leaves it as is.
	if (prio == rq->rt.top_prio)
		return;
	rq->rt.top_prio = prio;
	if (rq->is_online && rq->rd)
		cpu_prio_map_set(&rq->rd->cpu_prio_map, rq->cpu_id, prio);
}

// A CPU with a queued task that could run elsewhere and more than one queued task is
// marked overloaded in its root domain: the mask bit before the count, so that a puller
// that sees the count sees the bit (paired with the pull's read barrier).
void mark_overload(struct rq *rq)
{
	set_bit((unsigned)rq->cpu_id, cpumask_bits(&rq->rd->rt_overload_mask));
	smp_wmb();
	__atomic_fetch_add(&rq->rd->rt_overload_count, 1, __ATOMIC_RELAXED);
}

void unmark_overload(struct rq *rq)
{
	__atomic_fetch_sub(&rq->rd->rt_overload_count, 1, __ATOMIC_RELAXED);
	clear_bit((unsigned)rq->cpu_id, cpumask_bits(&rq->rd->rt_overload_mask));
}

void rt_update_overload(struct rq *rq)
{
	struct rt_rq *rt_rq = rt_rq_of(rq);
	bool over = rt_rq->rt_nr_migratory && rt_rq->nr_queued_all > 1;
	if (over == (bool)rt_rq->overload_flag)
		return;
	rt_rq->overload_flag = over;
	if (!rq->is_online || !rq->rd)
		return;
	if (over)
		mark_overload(rq);
	else
		unmark_overload(rq);
}

// The counts of the overload rule follow every queue change.
void count_queued(struct rq *rq, struct task_struct *p, int sign)
{
	struct rt_rq *rt_rq = rt_rq_of(rq);
	rt_rq->nr_queued_all += (unsigned long)sign;
	if (p->nr_cpus_allowed > 1)
		rt_rq->rt_nr_migratory += (unsigned long)sign;
	rt_update_overload(rq);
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
	count_queued(rq, p, 1);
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
	count_queued(rq, p, -1);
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

noinline void rt_push_all(struct rq *rq);
void rt_pull(struct rq *rq);

void set_next_task_rt(struct rq *rq, struct task_struct *p)
{
	p->se.exec_start = rq_clock_task_read(rq);
	// A running task is never pushed; the tasks it keeps waiting may be.
	pushable_del(rt_rq_of(rq), p);
	if (!list_empty(&rq->rt.pushable_list))
		queue_balance(rq, &rq->rt_push_work, rt_push_all);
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

// ---- Moving tasks between CPUs ----

struct task_struct *first_pushable(struct rq *rq)
{
	if (list_empty(&rq->rt.pushable_list))
		return nullptr;
	return list_first_entry(&rq->rt.pushable_list, struct task_struct, rt.pushable);
}

// A CPU whose best queued work is less urgent than p takes it at once.
bool runs_before_top(struct task_struct *p, struct rq *target) { return READ_ONCE(target->rt.top_prio) > p->prio; }
// More urgent than what runs here: it runs here next.
bool runs_here_next_rt(struct rq *rq, struct task_struct *next) { return next->prio < rq->curr->prio; }
bool rt_is_task(const struct task_struct *p) { return p->sched_class == &realtime_class; }

const struct push_class rt_push_class = {
	.first_pushable = first_pushable,
	.find_cpu = rt_find_lowest_cpu,
	.runs_at_once_on = runs_before_top,
	.runs_here_next = runs_here_next_rt,
	.in_class = rt_is_task,
};

// With rq's lock held: the first waiting task goes to a CPU running less urgent work.
// 1 when one moved.
int rt_push_one(struct rq *rq)
{
	if (!rq->rt.overload_flag)
		return 0;
	struct task_struct *next = first_pushable(rq);
	if (!next)
		return 0;
	BUG_ON(task_cpu(next) != (unsigned)rq->cpu_id || next->nr_cpus_allowed <= 1 || !task_on_rq_queued(next) ||
	       next->sched_class != &realtime_class);
	return push_first_waiting(&rt_push_class, rq, next);
}

// Out of line: the wake-up's test in front of it is a leaf in the common case.
noinline void rt_push_all(struct rq *rq)
{
	while (rt_push_one(rq))
		;
}

// The next overloaded CPU of the chain after the one it visited, starting over from the
// first while requests came in since the last pass; -1 ends the chain. Under push_ipi_lock.
int rt_next_overloaded_cpu(struct root_domain *rd)
{
	for (;;) {
		unsigned int cpu = cpumask_next(rd->push_ipi_cpu, &rd->rt_overload_mask);
		if (cpu < nr_cpu_ids) {
			rd->push_ipi_cpu = (int)cpu;
			return (int)cpu;
		}
		rd->push_ipi_cpu = -1;
		int next = __atomic_load_n(&rd->push_ipi_loop_next, __ATOMIC_ACQUIRE);
		if (next == rd->push_ipi_loop)
			return -1;
		rd->push_ipi_loop = next;
	}
}

// A pull from a CPU whose real-time work dropped: rather than lock every overloaded CPU's
// queue from here, one work item travels from each to the next, and each pushes its own
// waiting tasks wherever they can run. A chain already running takes the request along.
void rt_start_push_ipi_chain(struct rq *rq)
{
	struct root_domain *rd = rq->rd;
	__atomic_fetch_add(&rd->push_ipi_loop_next, 1, __ATOMIC_RELEASE);
	int idle = 0;
	if (!__atomic_compare_exchange_n(&rd->push_ipi_loop_start, &idle, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
		return;
	int cpu = -1;
	raw_spin_lock(&rd->push_ipi_lock);
	if (rd->push_ipi_cpu < 0)
		cpu = rt_next_overloaded_cpu(rd);
	__atomic_store_n(&rd->push_ipi_loop_start, 0, __ATOMIC_RELEASE);
	raw_spin_unlock(&rd->push_ipi_lock);
	if (cpu < 0)
		return;
	// The chain holds the root domain while it travels.
	root_domain_get(rd);
	irq_work_queue_on(&rd->push_ipi_work, cpu);
}

// A task waiting on src that could run here (whose lock is held with src's), or null.
struct task_struct *pullable_task(struct rq *src, int cpu)
{
	struct list_head *pos;
	list_for_each(pos, &src->rt.pushable_list) {
		struct task_struct *q = list_entry(pos, struct task_struct, rt.pushable);
		if (!task_current(src, q) && cpumask_test_cpu((unsigned)cpu, q->cpus_ptr))
			return q;
	}
	return nullptr;
}

// With this CPU's lock held (dropped and retaken for each source): each overloaded CPU's
// first waiting task that is more urgent than the work here comes over.
void rt_direct_pull(struct rq *rq)
{
	struct root_domain *rd = rq->rd;
	bool pulled = false;
	unsigned int cpu;
	for_each_cpu(cpu, &rd->rt_overload_mask) {
		if ((int)cpu == rq->cpu_id)
			continue;
		struct rq *src = cpu_rq(cpu);
		if (READ_ONCE(src->rt.next_pushable_prio) >= rq->rt.top_prio)
			continue;
		raw_spin_unlock(&rq->queue_lock);
		lock_two_rqs(rq, src);
		struct task_struct *p = pullable_task(src, rq->cpu_id);
		// One that beats the task running there will run there soon.
		if (p && p->prio < rq->rt.top_prio && p->prio >= src->curr->prio) {
			WARN_ON(p == src->curr);
			WARN_ON(!task_on_rq_queued(p));
			move_queued_between(src, rq, p);
			pulled = true;
		}
		raw_spin_unlock(&src->queue_lock);
	}
	if (pulled)
		resched_rq_current(rq);
}

// With this CPU's lock held: its real-time work dropped, so a task waiting on an
// overloaded CPU may run here instead.
void rt_pull(struct rq *rq)
{
	struct root_domain *rd = rq->rd;
	if (!rd)
		return;
	int n = __atomic_load_n(&rd->rt_overload_count, __ATOMIC_RELAXED);
	if (!n)
		return;
	smp_rmb();
	// Overloaded alone: nobody has anything for this CPU.
	if (n == 1 && cpumask_test_cpu((unsigned)rq->cpu_id, &rd->rt_overload_mask))
		return;
	if (READ_ONCE(sched_feat_rt_push_ipi)) {
		rt_start_push_ipi_chain(rq);
		return;
	}
	rt_direct_pull(rq);
}

// How long a woken task may wait behind a deadline task before an idle CPU takes it.
constexpr u64 STARVING_NS = 250000;

// With this CPU's lock held and no real-time task counted here: the first CPU with a
// waiting task (one queued behind deadline work, say, with nothing overloaded) gives it up
// if it has waited since its wake-up long enough.
void rt_pull_starving(struct rq *rq)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		if (!list_empty(&cpu_rq(cpu)->rt.pushable_list))
			break;
	if (cpu >= nr_cpu_ids || (int)cpu == rq->cpu_id)
		return;
	struct rq *src = cpu_rq(cpu);
	raw_spin_unlock(&rq->queue_lock);
	lock_two_rqs(rq, src);
	if (!rq->rt.counted_in_rq) {
		struct task_struct *p = pullable_task(src, rq->cpu_id);
		if (p && walt_clock() - p->wts.last_wake_ts >= STARVING_NS)
			move_queued_between(src, rq, p);
	}
	raw_spin_unlock(&src->queue_lock);
}

// Whether a task of this class or above is left to run here.
inline int runnable_at_or_above_rt(struct rq *rq)
{
	return rq->rt.counted_in_rq > 0 || rq->dl.dl_nr_running > 0 ||
	       (rq->stopper_thread && task_on_rq_queued(rq->stopper_thread));
}

noinline int pull_for_pick_rt(struct rq *rq, struct rq_lock_state *rs)
{
	rq_unpin_for_unlock(rq, rs);
	if (__atomic_load_n(&rq->rd->rt_overload_count, __ATOMIC_RELAXED))
		rt_pull(rq);
	else if (!rq->rt.counted_in_rq)
		rt_pull_starving(rq);
	rq_repin_after_lock(rq, rs);
	return runnable_at_or_above_rt(rq);
}

int pull_before_pick_rt(struct rq *rq, struct task_struct *prev, struct rq_lock_state *rs)
{
	// The previous task left the class's queue (it sleeps, or changed class) and what is
	// left here is less urgent than it was: a waiting task elsewhere may do better here.
	if (rs && !prev->rt.on_rq && rq->rt.top_prio > prev->prio)
		return pull_for_pick_rt(rq, rs);
	return runnable_at_or_above_rt(rq);
}

// Where a woken or new real-time task should run: its own CPU, unless that one runs a task
// at least as urgent (or one that cannot go elsewhere), or is busy with softirqs that may
// run long; then the CPU running the least urgent work, if that is less urgent than p.
int select_cpu_rt(struct task_struct *p, int cpu, int sd_flag, int wake_flags, int)
{
	int hooked = -1;
	trace_virelan_rvh_select_task_rq_rt(p, cpu, sd_flag, wake_flags, &hooked);
	if (hooked >= 0)
		return hooked;
	if (!(sd_flag & (SD_BALANCE_FORK | SD_BALANCE_WAKE)))
		return cpu;
	rcu_read_lock();
	struct task_struct *curr = READ_ONCE(cpu_rq(cpu)->curr);
	bool busy = rt_cpu_busy_with_softirq(curr, cpu);
	bool test = curr && curr != p && curr->prio < MAX_RT_PRIO &&
		    (curr->nr_cpus_allowed < 2 || curr->prio <= p->prio);
	if (test || busy) {
		int target = rt_find_lowest_cpu(p);
		// Away from softirq work even to equal work; otherwise only to less urgent.
		if (target >= 0 && (busy || p->prio < READ_ONCE(cpu_rq(target)->rt.top_prio)))
			cpu = target;
	}
	rcu_read_unlock();
	return cpu;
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
	if (p->nr_cpus_allowed > 1 && rq->rt.overload_flag)
		queue_balance(rq, &rq->rt_push_work, rt_push_all);
	if (p->prio < rq->curr->prio && rq->is_online)
		resched_rq_current(rq);
}

// The last real-time task left the class here: one waiting elsewhere may come.
void left_class_rt(struct rq *rq, struct task_struct *p)
{
	if (task_on_rq_queued(p) && !rq->rt.rt_nr_running)
		queue_balance(rq, &rq->rt_pull_work, rt_pull);
}

void priority_changed_rt(struct rq *rq, struct task_struct *p, int old_prio)
{
	if (!task_on_rq_queued(p))
		return;
	if (task_current(rq, p)) {
		// Less urgent now: a waiting task elsewhere may beat it here.
		if (old_prio < p->prio)
			queue_balance(rq, &rq->rt_pull_work, rt_pull);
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

// A woken task that will wait behind an equal or better one here goes elsewhere at once.
void task_woken_rt(struct rq *rq, struct task_struct *p)
{
	struct task_struct *curr = rq->curr;
	if (task_current(rq, p) || test_tsk_need_resched(curr) || p->nr_cpus_allowed == 1)
		return;
	if (curr->prio >= MAX_RT_PRIO || (curr->nr_cpus_allowed != 1 && curr->prio > p->prio))
		return;
	rt_push_all(rq);
}

// A queued task's mask changes in place: the overload counts and the pushable list follow.
void set_affinity_rt(struct task_struct *p, const struct cpumask *new_mask)
{
	bool was = p->nr_cpus_allowed > 1;
	common_set_affinity(p, new_mask);
	bool will = p->nr_cpus_allowed > 1;
	if (!p->rt.on_rq || was == will)
		return;
	struct rq *rq = task_rq(p);
	struct rt_rq *rt_rq = rt_rq_of(rq);
	if (will) {
		rt_rq->rt_nr_migratory++;
		if (!task_current(rq, p))
			pushable_add(rt_rq, p);
	} else {
		rt_rq->rt_nr_migratory--;
		pushable_del(rt_rq, p);
	}
	rt_update_overload(rq);
}

void rq_online_rt(struct rq *rq)
{
	if (rq->rt.overload_flag && rq->rd)
		mark_overload(rq);
	rt_budget_rq_online(rq);
}

void rq_offline_rt(struct rq *rq)
{
	if (rq->rt.overload_flag && rq->rd)
		unmark_overload(rq);
	rt_budget_rq_offline(rq);
}

} // namespace

bool sched_feat_rt_push_ipi = true;

// The push chain's work item, on the CPU it visits: that CPU pushes its waiting tasks, then
// the item goes on to the next overloaded CPU, or the chain ends and lets its root domain go.
void rt_push_ipi_work(struct irq_work *work)
{
	struct root_domain *rd = container_of(work, struct root_domain, push_ipi_work);
	struct rq *rq = this_rq();
	if (!list_empty(&rq->rt.pushable_list)) {
		struct rq_lock_state rs;
		lock_rq(rq, &rs);
		rt_push_all(rq);
		unlock_rq_only(rq, &rs);
	}
	raw_spin_lock(&rd->push_ipi_lock);
	int cpu = rt_next_overloaded_cpu(rd);
	raw_spin_unlock(&rd->push_ipi_lock);
	if (cpu < 0) {
		root_domain_put(rd);
		return;
	}
	irq_work_queue_on(&rd->push_ipi_work, cpu);
}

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
	rt_rq->rt_nr_migratory = rt_rq->nr_queued_all = 0;
	rt_rq->overload_flag = 0;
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
	int hooked = -1;
	trace_virelan_rvh_find_lowest_rq(p, mask, &hooked);
	if (hooked >= 0)
		return hooked;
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
	.set_affinity = set_affinity_rt,
	.queue_online = rq_online_rt,
	.queue_offline = rq_offline_rt,
	.tick = task_tick_rt,
	.fork_init = nullptr,
	.task_exit = nullptr,
	.left_class = left_class_rt,
	.joined_class = joined_class_rt,
	.priority_changed = priority_changed_rt,
	.timeslice = timeslice_rt,
	.account_current = account_current_rt,
};
