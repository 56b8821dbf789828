// The real-time budget: without one, a spinning FIFO task would keep every ordinary task of
// its CPU off it for good. Each CPU's real-time tasks may run runtime_ns in every period_ns
// (950 ms a second by default); a CPU that spends its budget takes its real-time queue out
// of its runnable count, so the fair class runs, until the period timer refills it. The
// budget is per CPU and never borrowed from another CPU.
#include "sched.h"

#include <ombri/errno.h>
#include <ombri/hrtimer.h>
#include <ombri/jiffies.h>
#include <ombri/mutex.h>
#include <ombri/printk.h>
#include <ombri/sprintf.h>
#include <ombri/sysctl.h>
#include <ombri/timekeeping.h>

unsigned int sysctl_sched_rt_period = 1000000;
int sysctl_sched_rt_runtime = 950000;
int sysctl_sched_rr_timeslice = 100;

struct rt_budget global_rt_budget;

namespace {

inline bool enforcing(void) { return READ_ONCE(sysctl_sched_rt_runtime) >= 0; }

// The report of the first throttling since boot; later ones stay quiet, since a real-time
// hog throttles once a period.
bool throttle_reported;

void rt_report_throttle(struct rq *rq)
{
	char buf[500];
	struct rt_rq *rt_rq = &rq->rt;
	struct hrtimer *timer = &global_rt_budget.rt_period_timer;
	int len = scnprintf(buf, sizeof(buf), "sched: RT throttling activated for rt_rq %pK (cpu %d)\n", rt_rq,
			    rq->cpu_id);
	len += scnprintf(buf + len, sizeof(buf) - (size_t)len,
			 "rt_period_timer: expires=%lld now=%llu runtime=%llu period=%llu\n",
			 (long long)hrtimer_get_expires(timer), (unsigned long long)ktime_get_ns(),
			 (unsigned long long)rt_rq->rt_runtime, (unsigned long long)global_rt_period());
	if (rt_rq->rt_nr_running) {
		struct task_struct *curr = rq->curr;
		len += scnprintf(buf + len, sizeof(buf) - (size_t)len,
				 "potential CPU hogs:\ncurrent %s (%d) is running for %llu nsec\n", curr->comm,
				 curr->pid, (unsigned long long)(rq_clock_read(rq) - curr->sched_info.last_arrival));
		for (int prio = 0; prio < MAX_RT_PRIO && len < (int)sizeof(buf) - 1; prio++) {
			struct sched_rt_entity *rt_se;
			list_for_each_entry(rt_se, &rt_rq->prio_queues[prio], run_list) {
				struct task_struct *p = container_of(rt_se, struct task_struct, rt);
				len += scnprintf(buf + len, sizeof(buf) - (size_t)len, "\t%s (%d)\n", p->comm, p->pid);
			}
		}
	}
	printk_deferred("%s\n", buf);
}

// Whether the CPU has spent its budget, with its runtime lock held.
bool rt_runtime_exceeded(struct rq *rq)
{
	struct rt_rq *rt_rq = &rq->rt;
	if (rt_rq->rt_throttled)
		return true;
	// A budget of the whole period never throttles.
	if (rt_rq->rt_runtime >= global_rt_period())
		return false;
	if (rt_rq->rt_runtime == RUNTIME_INF || rt_rq->rt_time <= rt_rq->rt_runtime)
		return false;
	if (global_rt_runtime()) {
		rt_rq->rt_throttled = 1;
		if (!throttle_reported) {
			throttle_reported = true;
			rt_report_throttle(rq);
		}
	} else {
		// With no budget at all only boosted tasks run in the class: their time is forgiven.
		rt_rq->rt_time = 0;
	}
	if (rt_rq->rt_throttled) {
		rt_rq_count_out(rq);
		return true;
	}
	return false;
}

enum hrtimer_restart rt_period_timer_fn(struct hrtimer *timer)
{
	struct rt_budget *b = container_of(timer, struct rt_budget, rt_period_timer);
	int idle = 0;
	raw_spin_lock(&b->lock);
	for (;;) {
		u64 overrun = hrtimer_forward(timer, timer->base->get_time(), b->period_ns);
		if (!overrun)
			break;
		raw_spin_unlock(&b->lock);
		idle = rt_replenish_period(b, (int)overrun);
		raw_spin_lock(&b->lock);
	}
	if (idle)
		b->timer_active = 0;
	raw_spin_unlock(&b->lock);
	return idle ? HRTIMER_NORESTART : HRTIMER_RESTART;
}

} // namespace

u64 global_rt_period(void) { return (u64)READ_ONCE(sysctl_sched_rt_period) * NSEC_PER_USEC; }

u64 global_rt_runtime(void)
{
	int runtime = READ_ONCE(sysctl_sched_rt_runtime);
	return runtime < 0 ? RUNTIME_INF : (u64)runtime * NSEC_PER_USEC;
}

void rt_budget_init(struct rt_budget *b, u64 period, u64 runtime)
{
	b->period_ns = (ktime_t)period;
	b->runtime_ns = runtime;
	raw_spin_lock_init(&b->lock);
	hrtimer_init(&b->rt_period_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
	b->rt_period_timer.function = rt_period_timer_fn;
	b->timer_active = 0;
}

void rt_budget_start_timer(struct rt_budget *b)
{
	if (!enforcing() || b->runtime_ns == RUNTIME_INF)
		return;
	// Every real-time enqueue comes here and the timer nearly always runs: a running timer
	// is seen without the lock. A timer that is just stopping may still read as running,
	// as it may when the lock is taken between its replenishing and its stop.
	if (__atomic_load_n(&b->timer_active, __ATOMIC_ACQUIRE))
		return;
	raw_spin_lock(&b->lock);
	if (!b->timer_active) {
		b->timer_active = 1;
		struct hrtimer *timer = &b->rt_period_timer;
		hrtimer_forward(timer, timer->base->get_time(), 0);
		ktime_t soft = hrtimer_get_softexpires(timer);
		hrtimer_start_range_ns(timer, soft, (u64)(hrtimer_get_expires(timer) - soft),
				       HRTIMER_MODE_ABS_PINNED_HARD);
	}
	raw_spin_unlock(&b->lock);
}

int rt_replenish_period(struct rt_budget *b, int overrun)
{
	int idle = 1, throttled = 0;
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		struct rq *rq = cpu_rq(cpu);
		struct rt_rq *rt_rq = &rq->rt;
		int enqueue = 0;
		raw_spin_lock(&rt_rq->runtime_lock);
		if (rt_rq->rt_runtime != RUNTIME_INF)
			rt_rq->rt_runtime = b->runtime_ns;
		bool skip = !rt_rq->rt_time && !rt_rq->rt_nr_running;
		raw_spin_unlock(&rt_rq->runtime_lock);
		if (skip)
			continue;
		struct rq_lock_state rs;
		lock_rq(rq, &rs);
		rq_clock_refresh(rq);
		if (rt_rq->rt_time) {
			raw_spin_lock(&rt_rq->runtime_lock);
			u64 refill = (u64)overrun * rt_rq->rt_runtime;
			if (rt_rq->rt_runtime && refill / rt_rq->rt_runtime != (u64)overrun)
				refill = RUNTIME_INF;
			rt_rq->rt_time -= rt_rq->rt_time < refill ? rt_rq->rt_time : refill;
			if (rt_rq->rt_throttled && rt_rq->rt_time < rt_rq->rt_runtime) {
				rt_rq->rt_throttled = 0;
				enqueue = 1;
				// The wait of an idle CPU is not real-time run time.
				if (rt_rq->rt_nr_running && rq->curr == rq->idle_thread)
					rq->clock_update_flags &= ~RQCF_SKIP_REQUESTED;
			}
			if (rt_rq->rt_time || rt_rq->rt_nr_running)
				idle = 0;
			raw_spin_unlock(&rt_rq->runtime_lock);
		} else if (rt_rq->rt_nr_running) {
			idle = 0;
			if (!rt_rq->rt_throttled)
				enqueue = 1;
		}
		if (rt_rq->rt_throttled)
			throttled = 1;
		if (enqueue) {
			rt_rq_count_in(rq);
			resched_rq_current(rq);
		}
		unlock_rq_only(rq, &rs);
	}
	if (!throttled && (!enforcing() || b->runtime_ns == RUNTIME_INF))
		return 1;
	return idle;
}

bool rt_budget_can_charge(struct rt_rq *rt_rq)
{
	return READ_ONCE(global_rt_budget.timer_active) || rt_rq->rt_time < global_rt_runtime();
}

void rt_budget_charge(struct rq *rq, u64 delta)
{
	struct rt_rq *rt_rq = &rq->rt;
	if (!enforcing() || rt_rq->rt_runtime == RUNTIME_INF)
		return;
	raw_spin_lock(&rt_rq->runtime_lock);
	rt_rq->rt_time += delta;
	bool exceeded = rt_runtime_exceeded(rq);
	if (exceeded)
		resched_rq_current(rq);
	raw_spin_unlock(&rt_rq->runtime_lock);
	if (exceeded)
		rt_budget_start_timer(&global_rt_budget);
}

void rt_budget_rq_online(struct rq *rq)
{
	struct rt_rq *rt_rq = &rq->rt;
	if (scheduler_started) {
		raw_spin_lock(&global_rt_budget.lock);
		raw_spin_lock(&rt_rq->runtime_lock);
		rt_rq->rt_runtime = global_rt_budget.runtime_ns;
		rt_rq->rt_time = 0;
		rt_rq->rt_throttled = 0;
		raw_spin_unlock(&rt_rq->runtime_lock);
		raw_spin_unlock(&global_rt_budget.lock);
	}
	cpu_prio_map_set(&rq->rd->cpu_prio_map, rq->cpu_id, rt_rq->top_prio);
}

// No CPU ever lends budget to another, so a CPU leaving has nothing to take back: it only
// stops being limited, and tasks still queued on it are counted again to be moved away.
void rt_budget_rq_offline(struct rq *rq)
{
	struct rt_rq *rt_rq = &rq->rt;
	raw_spin_lock(&global_rt_budget.lock);
	raw_spin_lock(&rt_rq->runtime_lock);
	rt_rq->rt_runtime = RUNTIME_INF;
	rt_rq->rt_throttled = 0;
	raw_spin_unlock(&rt_rq->runtime_lock);
	raw_spin_unlock(&global_rt_budget.lock);
	if (rt_rq->rt_nr_running) {
		rt_rq_count_in(rq);
		resched_rq_current(rq);
	}
	cpu_prio_map_set(&rq->rd->cpu_prio_map, rq->cpu_id, CPU_PRIO_INVALID);
}

int rt_sysctl_bandwidth_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	static DEFINE_MUTEX(bandwidth_mutex);
	mutex_lock(&bandwidth_mutex);
	unsigned int old_period = sysctl_sched_rt_period;
	int old_runtime = sysctl_sched_rt_runtime;
	int ret = proc_dointvec(table, write, buffer, lenp, ppos);
	if (!ret && write) {
		u64 period = sysctl_sched_rt_period, runtime = (u64)(s64)sysctl_sched_rt_runtime;
		if (!period)
			ret = -EINVAL;
		else if (sysctl_sched_rt_runtime != -1 && (runtime > period || runtime * NSEC_PER_USEC >= 1ULL << 44))
			ret = -EINVAL;
		if (!ret)
			ret = dl_global_check();
		if (!ret) {
			u64 new_runtime = global_rt_runtime();
			unsigned long flags;
			raw_spin_lock_irqsave(&global_rt_budget.lock, flags);
			unsigned int cpu;
			for_each_possible_cpu(cpu) {
				struct rt_rq *rt_rq = &cpu_rq(cpu)->rt;
				raw_spin_lock(&rt_rq->runtime_lock);
				rt_rq->rt_runtime = new_runtime;
				raw_spin_unlock(&rt_rq->runtime_lock);
			}
			global_rt_budget.runtime_ns = new_runtime;
			global_rt_budget.period_ns = (ktime_t)global_rt_period();
			raw_spin_unlock_irqrestore(&global_rt_budget.lock, flags);
			dl_global_apply();
		}
	}
	if (ret) {
		sysctl_sched_rt_period = old_period;
		sysctl_sched_rt_runtime = old_runtime;
	}
	mutex_unlock(&bandwidth_mutex);
	return ret;
}

int rr_sysctl_timeslice_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	static DEFINE_MUTEX(timeslice_mutex);
	mutex_lock(&timeslice_mutex);
	int ret = proc_dointvec(table, write, buffer, lenp, ppos);
	if (!ret && write)
		WRITE_ONCE(rr_timeslice_ticks, sysctl_sched_rr_timeslice <= 0
						       ? 25U
						       : (unsigned int)msecs_to_jiffies((unsigned int)sysctl_sched_rr_timeslice));
	mutex_unlock(&timeslice_mutex);
	return ret;
}
