// Pressure stall information. The scheduler reports each task's changes between running,
// waiting for I/O and stalled on memory; every CPU keeps counts of such tasks and the time
// its state mask held each stall state. The averaging work folds the CPUs' times into
// system-wide totals, weighting each CPU by its non-idle time, and keeps 10 s, 60 s and
// 300 s running averages; triggers watch a window of the totals for a threshold.
#include <ombri/psi.h>

#include "sched.h"

#include <ombri/barrier.h>
#include <ombri/cgroup.h>

#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/init.h>
#include <ombri/kstrtox.h>
#include <ombri/poll.h>
#include <ombri/printk.h>
#include <ombri/proc_fs.h>
#include <ombri/sched_clock.h>
#include <ombri/sched_param.h>
#include <ombri/seq_file.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <trace/events/psi.h>
#include <ombri/uaccess.h>

namespace {

// 2 s and a tick: the sampling periods do not beat against the tick.
constexpr u64 PSI_FREQ = 2 * HZ + 1;
constexpr u64 PSI_PERIOD = PSI_FREQ * (NSEC_PER_SEC / HZ);
static_assert(PSI_PERIOD == 2004000000ULL);
constexpr u64 WINDOW_MIN_US = 500000;
constexpr u64 WINDOW_MAX_US = 10000000;
constexpr u64 UPDATES_PER_WINDOW = 10;
constexpr unsigned long FIXED_1 = 1UL << 11;
// e^(-2 s / 10 s), e^(-2 s / 60 s), e^(-2 s / 300 s), out of 2048.
constexpr unsigned long EXP_10s = 1677, EXP_60s = 1981, EXP_300s = 2034;
constexpr u64 TICK_NS = NSEC_PER_SEC / HZ;

struct psi_group_cpu system_cpus[NR_CPUS];

inline bool disabled(void) { return static_branch_unlikely(&psi_disabled); }

// The state mask the counts give.
constexpr u32 mask_rule(unsigned int iowait, unsigned int memstall, unsigned int running)
{
	u32 mask = 0;
	if (iowait)
		mask |= running ? 1U << PSI_IO_SOME : (1U << PSI_IO_SOME) | (1U << PSI_IO_FULL);
	if (memstall)
		mask |= running ? 1U << PSI_MEM_SOME : (1U << PSI_MEM_SOME) | (1U << PSI_MEM_FULL);
	if (running > 1)
		mask |= 1U << PSI_CPU_SOME;
	if (mask || running)
		mask |= 1U << PSI_NONIDLE;
	return mask;
}

// The rule depends only on which counts are zero and on whether more than one task runs:
// twelve masks, looked up by every change.
struct mask_table {
	u32 mask[12];
};

constexpr mask_table build_mask_table()
{
	mask_table t = {};
	for (unsigned int i = 0; i < 12; i++)
		t.mask[i] = mask_rule(i & 1, (i >> 1) & 1, i >> 2);
	return t;
}

constexpr mask_table state_masks = build_mask_table();
// Idle; one runner; two; an I/O waiter alone; beside one runner; a memory staller alone.
static_assert(state_masks.mask[0] == 0 && state_masks.mask[4] == 0x20 && state_masks.mask[8] == 0x30 &&
	      state_masks.mask[1] == 0x23 && state_masks.mask[5] == 0x21 && state_masks.mask[2] == 0x2c);

__attribute__((always_inline)) inline u32 state_mask_of(unsigned int iowait, unsigned int memstall, unsigned int running)
{
	unsigned int run = running > 1 ? 2 : running;
	return state_masks.mask[(iowait != 0) | (memstall != 0) << 1 | run << 2];
}

// The time since the mask last changed goes to each state it holds; a "full" state counts
// only beside its "some".
__attribute__((always_inline)) inline void record_times(struct psi_group_cpu *groupc, u64 now)
{
	u32 delta = (u32)(now - groupc->state_start);
	groupc->state_start = now;
	u32 mask = groupc->state_mask;
	if (!(mask & (1U << PSI_IO_SOME)))
		mask &= ~(1U << PSI_IO_FULL);
	if (!(mask & (1U << PSI_MEM_SOME)))
		mask &= ~(1U << PSI_MEM_FULL);
	for (; mask; mask &= mask - 1)
		groupc->times[__builtin_ctz(mask)] += delta;
}

noinline void report_underflow(int cpu, unsigned int t, unsigned int io, unsigned int mem, unsigned int run,
			       unsigned int clear, unsigned int set)
{
	static bool reported;
	if (reported)
		return;
	reported = true;
	printk_deferred(KERN_ERR "psi: task underflow! cpu=%d t=%d tasks=[%u %u %u] clear=%x set=%x\n", cpu, t, io,
			mem, run, clear, set);
}

// The new counts and their mask, closing the write section a change opened.
__attribute__((always_inline)) inline u32 store_counts(struct psi_group_cpu *groupc, unsigned int io, unsigned int mem,
						       unsigned int run)
{
	groupc->tasks[NR_IOWAIT] = io;
	groupc->tasks[NR_MEMSTALL] = mem;
	groupc->tasks[NR_RUNNING] = run;
	u32 mask = state_mask_of(io, mem, run);
	groupc->state_mask = mask;
	write_seqcount_end(&groupc->seq);
	return mask;
}

// now is this CPU's scheduler clock, never behind the last change's.
u32 psi_group_change(struct psi_group *group, int cpu, unsigned int clear, unsigned int set, u64 now)
{
	struct psi_group_cpu *groupc = &group->pcpu[cpu];
	write_seqcount_begin(&groupc->seq);
	record_times(groupc, now);
	unsigned int io = groupc->tasks[NR_IOWAIT], mem = groupc->tasks[NR_MEMSTALL], run = groupc->tasks[NR_RUNNING];
	// A count at zero stays there: the report says which one would have gone below.
	if (clear & TSK_IOWAIT) {
		if (likely(io))
			io--;
		else
			report_underflow(cpu, NR_IOWAIT, io, mem, run, clear, set);
	}
	if (clear & TSK_MEMSTALL) {
		if (likely(mem))
			mem--;
		else
			report_underflow(cpu, NR_MEMSTALL, io, mem, run, clear, set);
	}
	if (clear & TSK_RUNNING) {
		if (likely(run))
			run--;
		else
			report_underflow(cpu, NR_RUNNING, io, mem, run, clear, set);
	}
	io += !!(set & TSK_IOWAIT);
	mem += !!(set & TSK_MEMSTALL);
	run += !!(set & TSK_RUNNING);
	u32 mask = store_counts(groupc, io, mem, run);
	return mask;
}

void psi_schedule_poll_work(struct psi_group *group, unsigned long delay)
{
	if (__atomic_full(__atomic_exchange_n(&group->poll_scheduled, 1, __ATOMIC_SEQ_CST)))
		return;
	rcu_read_lock();
	struct kthread_worker *kworker = rcu_dereference(group->poll_kworker);
	if (kworker)
		kthread_queue_delayed_work(kworker, &group->poll_work, delay);
	else
		__atomic_store_n(&group->poll_scheduled, 0, __ATOMIC_SEQ_CST);
	rcu_read_unlock();
}

// Each CPU's stall times since the aggregator last looked, weighted by its non-idle time.
void collect_percpu_times(struct psi_group *group, enum psi_aggregators aggregator, u32 *pchanged_states)
{
	u64 deltas[NR_PSI_STATES - 1] = {};
	unsigned long nonidle_total = 0;
	u32 changed_states = 0;
	int cpu;
	for_each_possible_cpu(cpu) {
		struct psi_group_cpu *groupc = &group->pcpu[cpu];
		u32 times[NR_PSI_STATES];
		unsigned seq;
		do {
			seq = read_seqcount_begin(&groupc->seq);
			u64 now = sched_clock_cpu(cpu);
			memcpy(times, groupc->times, sizeof(times));
			u32 mask = groupc->state_mask;
			u64 start = groupc->state_start;
			for (int s = 0; s < NR_PSI_STATES; s++)
				if (mask & (1U << s))
					times[s] += (u32)(now - start);
		} while (read_seqcount_retry(&groupc->seq, seq));
		u32 delta[NR_PSI_STATES];
		for (int s = 0; s < NR_PSI_STATES; s++) {
			delta[s] = times[s] - groupc->times_prev[aggregator][s];
			groupc->times_prev[aggregator][s] = times[s];
			if (delta[s])
				changed_states |= 1U << s;
		}
		unsigned long nonidle = (unsigned long)(delta[PSI_NONIDLE] / TICK_NS);
		nonidle_total += nonidle;
		for (int s = 0; s < PSI_NONIDLE; s++)
			deltas[s] += (u64)delta[s] * nonidle;
	}
	for (int s = 0; s < NR_PSI_STATES - 1; s++)
		group->total[aggregator][s] += deltas[s] / (nonidle_total > 1 ? nonidle_total : 1);
	if (pchanged_states)
		*pchanged_states = changed_states;
}

unsigned long calc_load(unsigned long load, unsigned long exp, unsigned long active)
{
	unsigned long newload = load * exp + active * (FIXED_1 - exp);
	if (active >= load)
		newload += FIXED_1 - 1;
	return newload / FIXED_1;
}

unsigned long calc_load_n(unsigned long load, unsigned long exp, u64 n)
{
	while (n--)
		load = load * exp / FIXED_1;
	return load;
}

void calc_avgs(unsigned long avg[3], u64 missed_periods, u64 time, u64 period)
{
	if (missed_periods) {
		avg[0] = calc_load_n(avg[0], EXP_10s, missed_periods);
		avg[1] = calc_load_n(avg[1], EXP_60s, missed_periods);
		avg[2] = calc_load_n(avg[2], EXP_300s, missed_periods);
	}
	unsigned long pct = period ? (unsigned long)(time * 100 / period) : 0;
	pct *= FIXED_1;
	avg[0] = calc_load(avg[0], EXP_10s, pct);
	avg[1] = calc_load(avg[1], EXP_60s, pct);
	avg[2] = calc_load(avg[2], EXP_300s, pct);
}

u64 update_averages(struct psi_group *group, u64 now)
{
	u64 expires = group->avg_next_update, missed = 0;
	if (now - expires >= PSI_PERIOD)
		missed = (now - expires) / PSI_PERIOD;
	u64 avg_next_update = expires + (1 + missed) * PSI_PERIOD;
	u64 period = now - (group->avg_last_update + missed * PSI_PERIOD);
	group->avg_last_update = now;
	for (int s = 0; s < NR_PSI_STATES - 1; s++) {
		u32 sample = (u32)(group->total[PSI_AVGS][s] - group->avg_total[s]);
		// Time accounted late can exceed the period: the rest counts in the next ones.
		if (sample > period)
			sample = (u32)period;
		group->avg_total[s] += sample;
		calc_avgs(group->avg[s], missed, sample, period);
	}
	return avg_next_update;
}

// "Now" for the averages and the triggers. The scheduler clock is one for all CPUs, so the
// calling CPU's reading serves wherever the caller may move: the averaging work runs unbound
// while its CPU goes down, the poll worker and the readers of the pressure files run
// anywhere.
u64 psi_now(void) { return sched_clock_cpu((int)raw_smp_processor_id()); }

void psi_avgs_work(struct work_struct *work)
{
	struct delayed_work *dwork = container_of(work, struct delayed_work, work);
	struct psi_group *group = container_of(dwork, struct psi_group, avgs_work);
	mutex_lock(&group->avgs_lock);
	u64 now = psi_now();
	u32 changed_states;
	collect_percpu_times(group, PSI_AVGS, &changed_states);
	bool nonidle = changed_states & (1U << PSI_NONIDLE);
	if (now >= group->avg_next_update)
		group->avg_next_update = update_averages(group, now);
	// The clock stops while everything is idle; the next task change restarts it.
	if (nonidle)
		schedule_delayed_work(dwork, (unsigned long)((group->avg_next_update - now) / TICK_NS + 1));
	mutex_unlock(&group->avgs_lock);
}

void window_reset(struct psi_window *win, u64 now, u64 value, u64 prev_growth)
{
	win->start_time = now;
	win->start_value = value;
	win->prev_growth = prev_growth;
}

// The growth over the last window: this window's, plus the share of the previous window's
// that still lies inside it.
u64 window_update(struct psi_window *win, u64 now, u64 value)
{
	u64 elapsed = now - win->start_time;
	u64 growth = value - win->start_value;
	if (elapsed > win->size) {
		window_reset(win, now, value, growth);
	} else {
		u64 remaining = win->size - elapsed;
		growth += win->prev_growth * remaining / win->size;
	}
	return growth;
}

void init_triggers(struct psi_group *group, u64 now)
{
	struct psi_trigger *t;
	list_for_each_entry(t, &group->triggers, node)
		window_reset(&t->win, now, group->total[PSI_POLL][t->state], 0);
	memcpy(group->polling_total, group->total[PSI_POLL], sizeof(group->polling_total));
	group->polling_next_update = now + group->poll_min_period;
}

u64 update_triggers(struct psi_group *group, u64 now)
{
	bool new_stall = false;
	u64 *total = group->total[PSI_POLL];
	struct psi_trigger *t;
	list_for_each_entry(t, &group->triggers, node) {
		if (group->polling_total[t->state] == total[t->state])
			continue;
		new_stall = true;
		u64 growth = window_update(&t->win, now, total[t->state]);
		if (growth < t->threshold)
			continue;
		// One event per window, however long the threshold stays exceeded.
		if (now < t->last_event_time + t->win.size)
			continue;
		int expected = 0;
		if (__atomic_full(__atomic_compare_exchange_n(&t->event, &expected, 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)))
			wake_up_interruptible(&t->event_wait);
		trace_psi_event(t->state, t->threshold);
		t->last_event_time = now;
	}
	if (new_stall)
		memcpy(group->polling_total, total, sizeof(group->polling_total));
	return now + group->poll_min_period;
}

void psi_poll_work(struct kthread_work *work)
{
	struct kthread_delayed_work *dwork = container_of(work, struct kthread_delayed_work, work);
	struct psi_group *group = container_of(dwork, struct psi_group, poll_work);
	__atomic_store_n(&group->poll_scheduled, 0, __ATOMIC_SEQ_CST);
	mutex_lock(&group->trigger_lock);
	u64 now = psi_now();
	u32 changed_states;
	collect_percpu_times(group, PSI_POLL, &changed_states);
	if (changed_states & group->poll_states) {
		if (now > group->polling_until)
			init_triggers(group, now);
		group->polling_until = now + group->poll_min_period * UPDATES_PER_WINDOW;
	}
	if (now > group->polling_until) {
		group->polling_next_update = ~0ULL;
		goto out;
	}
	if (now >= group->polling_next_update)
		group->polling_next_update = update_triggers(group, now);
	psi_schedule_poll_work(group, (unsigned long)((group->polling_next_update - now) / TICK_NS + 1));
out:
	mutex_unlock(&group->trigger_lock);
}

void group_init(struct psi_group *group)
{
	for (int cpu = 0; cpu < NR_CPUS; cpu++)
		seqcount_init(&group->pcpu[cpu].seq);
	group->avg_last_update = sched_clock();
	group->avg_next_update = group->avg_last_update + PSI_PERIOD;
	INIT_DELAYED_WORK(&group->avgs_work, psi_avgs_work);
	mutex_init(&group->avgs_lock);
	mutex_init(&group->trigger_lock);
	INIT_LIST_HEAD(&group->triggers);
	memset(group->nr_triggers, 0, sizeof(group->nr_triggers));
	group->poll_states = 0;
	group->poll_min_period = 0xffffffffULL;
	memset(group->polling_total, 0, sizeof(group->polling_total));
	group->polling_next_update = ~0ULL;
	group->polling_until = 0;
	group->poll_kworker = nullptr;
}

} // namespace

struct psi_group psi_system;
DEFINE_STATIC_KEY_FALSE(psi_disabled);
bool psi_enable = true;
// Control groups keep pressure of their own unless the boot turned that off.
bool psi_cgroups_enabled = true;

int setup_psi(char *str)
{
	bool on;
	if (!str || kstrtobool(str, &on))
		return 0;
	psi_enable = on;
	return 1;
}
__setup("psi=", setup_psi);

void psi_init(void)
{
	if (!psi_enable) {
		static_branch_enable(&psi_disabled);
		return;
	}
	if (!cgroup_psi_enabled())
		psi_cgroups_enabled = false;
	psi_system.pcpu = system_cpus;
	group_init(&psi_system);
}

static noinline void report_inconsistent(struct task_struct *task, int cpu, int clear, int set)
{
	static bool reported;
	if (reported)
		return;
	reported = true;
	printk_deferred(KERN_ERR "psi: inconsistent task state! task=%d:%s cpu=%d psi_flags=%x clear=%x set=%x\n",
			task->pid, task->comm, cpu, task->psi_flags, clear, set);
}

namespace {

// The group whose pressure a task's changes feed besides the system's: its group on the
// default hierarchy below the root, or null. Read under the task's queue lock, which keeps
// its record from being freed.
inline struct cgroup *psi_task_cgroup(struct task_struct *task)
{
	struct css_set *cset = task_css_set(task);
	if (!psi_cgroups_enabled || !cset)
		return nullptr;
	struct cgroup *cgrp = cset->dfl_cgrp;
	return cgrp && cgroup_parent(cgrp) ? cgrp : nullptr;
}

// The general form of a change: any clock, the reports, a worker's own sleep.
noinline void psi_task_change_general(struct task_struct *task, int clear, int set)
{
	int cpu = (int)task_cpu(task);
	unsigned int flags = task->psi_flags;
	if (unlikely((flags & (unsigned)set) || (flags & (unsigned)clear) != (unsigned)clear))
		report_inconsistent(task, cpu, clear, set);
	task->psi_flags = (flags & ~(unsigned)clear) | (unsigned)set;
	// The averaging work's own sleep does not re-arm it.
	bool wake_clock = true;
	if ((clear & TSK_RUNNING) && (task->flags & PF_WQ_WORKER) && wq_sched_worker_last_func(task) == psi_avgs_work)
		wake_clock = false;
	struct psi_group *group = &psi_system;
	struct cgroup *cgrp = nullptr;
	// The caller holds the task's queue lock: a clock brought up to date under this hold
	// is the scheduler clock already, and needs no second read.
	struct rq *rq = cpu_rq(cpu);
	u64 now = rq->clock;
	if (!(rq->clock_update_flags & RQCF_UPDATED) || now < group->pcpu[cpu].state_start)
		now = sched_clock_cpu(cpu);
	for (;;) {
		u32 mask = psi_group_change(group, cpu, (unsigned)clear, (unsigned)set, now);
		if (mask & group->poll_states)
			psi_schedule_poll_work(group, 1);
		if (wake_clock && !delayed_work_pending(&group->avgs_work))
			schedule_delayed_work(&group->avgs_work, PSI_FREQ);
		// Then the task's group on the default hierarchy and each ancestor below the root,
		// whose pressure is the system's.
		cgrp = cgrp ? cgroup_parent(cgrp) : psi_task_cgroup(task);
		if (!cgrp || !cgroup_parent(cgrp) || !cgrp->psi)
			break;
		group = cgrp->psi;
	}
}

// The work a change may need: the poller for a watched state, the averaging clock.
noinline void psi_kick_work(struct psi_group *group, u32 mask)
{
	if (mask & group->poll_states)
		psi_schedule_poll_work(group, 1);
	if (!delayed_work_pending(&group->avgs_work))
		schedule_delayed_work(&group->avgs_work, PSI_FREQ);
}

} // namespace

// Every enqueue and dequeue comes here. The common change (a consistent task, counts that
// stay above zero, the queue's clock read in this lock hold, nothing to wake) calls nothing;
// anything else takes the general form, which repeats every check.
void psi_task_change(struct task_struct *task, int clear, int set)
{
	if (disabled() || !task->pid || !psi_system.pcpu)
		return;
	int cpu = (int)task_cpu(task);
	unsigned int flags = task->psi_flags, c = (unsigned)clear, st = (unsigned)set;
	struct rq *rq = cpu_rq(cpu);
	struct psi_group *group = &psi_system;
	struct psi_group_cpu *groupc = &group->pcpu[cpu];
	u64 now = rq->clock;
	unsigned int io = groupc->tasks[NR_IOWAIT], mem = groupc->tasks[NR_MEMSTALL], run = groupc->tasks[NR_RUNNING];
	bool general = (flags & st) || (flags & c) != c || !(rq->clock_update_flags & RQCF_UPDATED) ||
		       now < groupc->state_start || ((c & TSK_IOWAIT) && !io) || ((c & TSK_MEMSTALL) && !mem) ||
		       ((c & TSK_RUNNING) && (!run || (task->flags & PF_WQ_WORKER))) || psi_task_cgroup(task);
	if (unlikely(general))
		return psi_task_change_general(task, clear, set);
	task->psi_flags = (flags & ~c) | st;
	write_seqcount_begin(&groupc->seq);
	record_times(groupc, now);
	io = io - !!(c & TSK_IOWAIT) + !!(st & TSK_IOWAIT);
	mem = mem - !!(c & TSK_MEMSTALL) + !!(st & TSK_MEMSTALL);
	run = run - !!(c & TSK_RUNNING) + !!(st & TSK_RUNNING);
	u32 mask = store_counts(groupc, io, mem, run);
	if (unlikely((mask & group->poll_states) || !delayed_work_pending(&group->avgs_work)))
		return psi_kick_work(group, mask);
}

void psi_enqueue(struct task_struct *p, bool wakeup)
{
	if (disabled())
		return;
	int clear = 0, set = TSK_RUNNING;
	if (!wakeup || p->sched_psi_wake_requeue) {
		// Moved here queued or by a migrating wake-up: its memory stall comes along.
		if (p->flags & PF_MEMSTALL)
			set |= TSK_MEMSTALL;
		p->sched_psi_wake_requeue = 0;
	} else if (p->psi_flags & TSK_IOWAIT) {
		clear |= TSK_IOWAIT;
	}
	psi_task_change(p, clear, set);
}

void psi_dequeue(struct task_struct *p, bool sleep)
{
	if (disabled())
		return;
	int clear = TSK_RUNNING, set = 0;
	if (sleep) {
		if (p->in_iowait)
			set |= TSK_IOWAIT;
	} else if (p->psi_flags & TSK_MEMSTALL) {
		clear |= TSK_MEMSTALL;
	}
	psi_task_change(p, clear, set);
}

void psi_ttwu_dequeue(struct task_struct *p)
{
	if (disabled() || !(p->psi_flags & (TSK_IOWAIT | TSK_MEMSTALL)))
		return;
	int clear = (int)(p->psi_flags & (TSK_IOWAIT | TSK_MEMSTALL));
	struct rq_lock_state rs;
	struct rq *rq = lock_task_rq_only(p, &rs);
	psi_task_change(p, clear, 0);
	p->sched_psi_wake_requeue = 1;
	unlock_rq_only(rq, &rs);
}

void psi_memstall_tick(struct task_struct *task, int cpu)
{
	if (disabled() || !psi_system.pcpu)
		return;
	struct psi_group_cpu *groupc = &psi_system.pcpu[cpu];
	write_seqcount_begin(&groupc->seq);
	record_times(groupc, sched_clock_cpu(cpu));
	write_seqcount_end(&groupc->seq);
	(void)task;
}

void psi_memstall_enter(unsigned long *flags)
{
	if (disabled())
		return;
	*flags = current->flags & PF_MEMSTALL;
	if (*flags)
		return;
	struct rq_lock_state rs;
	// Callers may be preemptible (kswapd, a reader waiting on a refault): the runqueue is
	// this CPU's only while the task cannot move.
	preempt_disable();
	struct rq *rq = this_rq();
	lock_rq_irqsave(rq, &rs);
	current->flags |= PF_MEMSTALL;
	psi_task_change(current, 0, TSK_MEMSTALL);
	unlock_rq(rq, &rs);
	preempt_enable();
}

void psi_memstall_leave(unsigned long *flags)
{
	if (disabled() || *flags)
		return;
	struct rq_lock_state rs;
	preempt_disable();
	struct rq *rq = this_rq();
	lock_rq_irqsave(rq, &rs);
	current->flags &= ~PF_MEMSTALL;
	psi_task_change(current, TSK_MEMSTALL, 0);
	unlock_rq(rq, &rs);
	preempt_enable();
}

void psi_avgs_work_run(struct psi_group *group)
{
	cancel_delayed_work_sync(&group->avgs_work);
	psi_avgs_work(&group->avgs_work.work);
}

void psi_poll_work_run(struct psi_group *group)
{
	kthread_cancel_delayed_work_sync(&group->poll_work);
	psi_poll_work(&group->poll_work.work);
}

int psi_show(struct seq_file *m, struct psi_group *group, enum psi_res res)
{
	if (disabled())
		return -EOPNOTSUPP;
	mutex_lock(&group->avgs_lock);
	u64 now = psi_now();
	collect_percpu_times(group, PSI_AVGS, nullptr);
	if (now >= group->avg_next_update)
		group->avg_next_update = update_averages(group, now);
	mutex_unlock(&group->avgs_lock);
	for (int full = 0; full < 2 - (res == PSI_CPU); full++) {
		int state = (int)res * 2 + full;
		unsigned long avg[3];
		for (int w = 0; w < 3; w++)
			avg[w] = group->avg[state][w];
		u64 total = group->total[PSI_AVGS][state] / 1000;
		seq_printf(m, "%s avg10=%lu.%02lu avg60=%lu.%02lu avg300=%lu.%02lu total=%llu\n", full ? "full" : "some",
			   avg[0] >> 11, ((avg[0] & (FIXED_1 - 1)) * 100) >> 11, avg[1] >> 11,
			   ((avg[1] & (FIXED_1 - 1)) * 100) >> 11, avg[2] >> 11, ((avg[2] & (FIXED_1 - 1)) * 100) >> 11,
			   (unsigned long long)total);
	}
	return 0;
}

struct psi_trigger *psi_trigger_create(struct psi_group *group, char *buf, size_t nbytes, enum psi_res res)
{
	(void)nbytes;
	if (disabled())
		return (struct psi_trigger *)ERR_PTR(-EOPNOTSUPP);
	int state;
	u32 threshold_us, window_us;
	if (sscanf(buf, "some %u %u", &threshold_us, &window_us) == 2)
		state = (int)res * 2;
	else if (sscanf(buf, "full %u %u", &threshold_us, &window_us) == 2)
		state = (int)res * 2 + 1;
	else
		return (struct psi_trigger *)ERR_PTR(-EINVAL);
	if (state >= PSI_NONIDLE)
		return (struct psi_trigger *)ERR_PTR(-EINVAL);
	if (window_us < WINDOW_MIN_US || window_us > WINDOW_MAX_US)
		return (struct psi_trigger *)ERR_PTR(-EINVAL);
	if (threshold_us == 0 || threshold_us > window_us)
		return (struct psi_trigger *)ERR_PTR(-EINVAL);
	auto *t = static_cast<struct psi_trigger *>(kzalloc(sizeof(struct psi_trigger), GFP_KERNEL));
	if (!t)
		return (struct psi_trigger *)ERR_PTR(-ENOMEM);
	t->group = group;
	t->state = (enum psi_states)state;
	t->threshold = (u64)threshold_us * NSEC_PER_USEC;
	t->win.size = (u64)window_us * NSEC_PER_USEC;
	window_reset(&t->win, 0, 0, 0);
	t->event = 0;
	t->last_event_time = 0;
	init_waitqueue_head(&t->event_wait);
	mutex_lock(&group->trigger_lock);
	if (!rcu_access_pointer(group->poll_kworker)) {
		struct kthread_worker *kworker = kthread_create_worker(0, "psimon");
		if (IS_ERR(kworker)) {
			kfree(t);
			mutex_unlock(&group->trigger_lock);
			return (struct psi_trigger *)kworker;
		}
		struct sched_param param = { 1 };
		sched_setscheduler_nocheck(kworker->task, SCHED_FIFO, &param);
		kthread_init_delayed_work(&group->poll_work, psi_poll_work);
		rcu_assign_pointer(group->poll_kworker, kworker);
	}
	list_add(&t->node, &group->triggers);
	if (t->win.size / UPDATES_PER_WINDOW < group->poll_min_period)
		group->poll_min_period = t->win.size / UPDATES_PER_WINDOW;
	group->nr_triggers[t->state]++;
	group->poll_states |= 1U << t->state;
	mutex_unlock(&group->trigger_lock);
	return t;
}

void psi_trigger_destroy(struct psi_trigger *t)
{
	if (!t)
		return;
	struct psi_group *group = t->group;
	struct kthread_worker *kworker_to_destroy = nullptr;
	// A poller still waiting learns that the queue goes away with the trigger.
	if (waitqueue_active(&t->event_wait))
		wake_up_pollfree(&t->event_wait);
	mutex_lock(&group->trigger_lock);
	if (!list_empty(&t->node)) {
		list_del(&t->node);
		if (--group->nr_triggers[t->state] == 0)
			group->poll_states &= ~(1U << t->state);
		u64 period = ~0ULL;
		struct psi_trigger *tmp;
		list_for_each_entry(tmp, &group->triggers, node)
			if (tmp->win.size / UPDATES_PER_WINDOW < period)
				period = tmp->win.size / UPDATES_PER_WINDOW;
		group->poll_min_period = period;
		if (!group->poll_states) {
			group->polling_until = 0;
			kworker_to_destroy = rcu_dereference_protected(group->poll_kworker, true);
			rcu_assign_pointer(group->poll_kworker, nullptr);
		}
	}
	mutex_unlock(&group->trigger_lock);
	synchronize_rcu();
	if (kworker_to_destroy) {
		kthread_cancel_delayed_work_sync(&group->poll_work);
		__atomic_store_n(&group->poll_scheduled, 0, __ATOMIC_SEQ_CST);
		kthread_destroy_worker(kworker_to_destroy);
	}
	kfree(t);
}

unsigned int psi_trigger_poll(struct psi_trigger **trigger_ptr, struct file *file, struct poll_table_struct *wait)
{
	unsigned int ret = DEFAULT_POLLMASK;
	if (disabled())
		return ret | EPOLLERR | EPOLLPRI;
	struct psi_trigger *t = __atomic_load_n(trigger_ptr, __ATOMIC_ACQUIRE);
	if (!t)
		return ret | EPOLLERR | EPOLLPRI;
	poll_wait(file, &t->event_wait, wait);
	int expected = 1;
	if (__atomic_full(__atomic_compare_exchange_n(&t->event, &expected, 0, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)))
		ret |= EPOLLPRI;
	return ret;
}

// ---- /proc/pressure ----

namespace {

int psi_io_show(struct seq_file *m, void *) { return psi_show(m, &psi_system, PSI_IO); }
int psi_memory_show(struct seq_file *m, void *) { return psi_show(m, &psi_system, PSI_MEM); }
int psi_cpu_show(struct seq_file *m, void *) { return psi_show(m, &psi_system, PSI_CPU); }

int psi_open(struct file *file, int (*show)(struct seq_file *, void *))
{
	return single_open(file, show, nullptr);
}

int psi_io_open(struct inode *, struct file *file) { return psi_open(file, psi_io_show); }
int psi_memory_open(struct inode *, struct file *file) { return psi_open(file, psi_memory_show); }
int psi_cpu_open(struct inode *, struct file *file) { return psi_open(file, psi_cpu_show); }

ssize_t psi_write(struct file *file, const char __user *user_buf, size_t nbytes, enum psi_res res)
{
	if (disabled())
		return -EOPNOTSUPP;
	if (!nbytes)
		return -EINVAL;
	char buf[32];
	size_t buf_size = nbytes < sizeof(buf) ? nbytes : sizeof(buf);
	if (copy_from_user(buf, user_buf, buf_size))
		return -EFAULT;
	buf[buf_size - 1] = '\0';
	auto *seq = static_cast<struct seq_file *>(file->private_data);
	mutex_lock(&seq->lock);
	// One trigger per open file.
	if (seq->private_) {
		mutex_unlock(&seq->lock);
		return -EBUSY;
	}
	struct psi_trigger *t = psi_trigger_create(&psi_system, buf, nbytes, res);
	if (IS_ERR(t)) {
		mutex_unlock(&seq->lock);
		return PTR_ERR(t);
	}
	__atomic_store_n(&seq->private_, (void *)t, __ATOMIC_RELEASE);
	mutex_unlock(&seq->lock);
	return (ssize_t)nbytes;
}

ssize_t psi_io_write(struct file *file, const char __user *b, size_t n, loff_t *) { return psi_write(file, b, n, PSI_IO); }
ssize_t psi_memory_write(struct file *file, const char __user *b, size_t n, loff_t *) { return psi_write(file, b, n, PSI_MEM); }
ssize_t psi_cpu_write(struct file *file, const char __user *b, size_t n, loff_t *) { return psi_write(file, b, n, PSI_CPU); }

__poll_t psi_fop_poll(struct file *file, struct poll_table_struct *wait)
{
	auto *seq = static_cast<struct seq_file *>(file->private_data);
	return (__poll_t)psi_trigger_poll((struct psi_trigger **)&seq->private_, file, wait);
}

int psi_fop_release(struct inode *inode, struct file *file)
{
	auto *seq = static_cast<struct seq_file *>(file->private_data);
	psi_trigger_destroy(static_cast<struct psi_trigger *>(seq->private_));
	return single_release(inode, file);
}

#define PSI_FOPS(name)                                                                         \
	const struct file_operations psi_##name##_fops = {                                     \
		.owner = nullptr, .llseek = seq_lseek, .read = seq_read, .write = psi_##name##_write, \
		.poll = psi_fop_poll, .open = psi_##name##_open, .release = psi_fop_release,    \
	};
PSI_FOPS(io)
PSI_FOPS(memory)
PSI_FOPS(cpu)

} // namespace

int psi_proc_init(void)
{
	if (!psi_enable)
		return 0;
	struct proc_dir_entry *dir = proc_mkdir("pressure", nullptr);
	if (!dir)
		return -ENOMEM;
	proc_create("io", 0, dir, &psi_io_fops);
	proc_create("memory", 0, dir, &psi_memory_fops);
	proc_create("cpu", 0, dir, &psi_cpu_fops);
	return 0;
}
fs_initcall(psi_proc_init);

/* ---- control groups ---- */

int psi_cgroup_alloc(struct cgroup *cgrp)
{
	if (static_branch_likely(&psi_disabled))
		return 0;
	auto *group = static_cast<struct psi_group *>(kzalloc(sizeof(struct psi_group), GFP_KERNEL));
	if (!group)
		return -ENOMEM;
	// Each CPU's record on a cache line of its own, as the type asks.
	group->pcpu = static_cast<struct psi_group_cpu *>(kzalloc(sizeof(struct psi_group_cpu) * NR_CPUS, GFP_KERNEL));
	if (!group->pcpu) {
		kfree(group);
		return -ENOMEM;
	}
	group_init(group);
	cgrp->psi = group;
	return 0;
}

void psi_cgroup_free(struct cgroup *cgrp)
{
	struct psi_group *group = cgrp->psi;
	if (!group)
		return;
	cancel_delayed_work_sync(&group->avgs_work);
	kfree(group->pcpu);
	WARN_ONCE(group->poll_states, "psi: trigger leak\n");
	kfree(group);
	cgrp->psi = nullptr;
}

// A move takes the task's running, waiting and stalled states out of its old groups and
// into the new ones, under its queue lock so that no change comes between.
void cgroup_move_task(struct task_struct *task, struct css_set *to)
{
	if (disabled() || !psi_system.pcpu) {
		rcu_assign_pointer(task->cgroups, to);
		return;
	}
	struct rq_lock_state rs;
	struct rq *rq = lock_task_rq(task, &rs);
	unsigned int task_flags = 0;
	if (task_on_rq_queued(task))
		task_flags = TSK_RUNNING;
	else if (task->in_iowait)
		task_flags = TSK_IOWAIT;
	if (task->flags & PF_MEMSTALL)
		task_flags |= TSK_MEMSTALL;
	if (task_flags) {
		rq_clock_refresh(rq);
		psi_task_change(task, (int)task_flags, 0);
	}
	rcu_assign_pointer(task->cgroups, to);
	if (task_flags)
		psi_task_change(task, 0, (int)task_flags);
	unlock_task_rq(rq, task, &rs);
}
