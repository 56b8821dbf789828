// Deadline bandwidth: a deadline task is admitted only while the tasks of its root domain
// still fit in what the real-time limits leave each CPU (95% by default), so that every
// admitted task can meet its deadlines. The parameter checks, the admission test of a
// policy or parameter change, and the global check when the limits change.
#include "sched.h"

#include <ombri/errno.h>
#include <ombri/rcupdate.h>
#include <uapi/ombri/sched_types.h>

struct dl_params global_dl_params;

namespace {

constexpr unsigned int BW_SHIFT = 20;
constexpr unsigned int DL_SPECIAL = 0x10000000;
constexpr unsigned int DL_KEPT_FLAGS = 0x10000006;
constexpr u64 DL_MIN_RUNTIME = 1ULL << 10;

inline bool bw_unlimited(const struct dl_bw *b) { return b->bw == (u64)~0ULL; }

u64 new_global_bw(void)
{
	u64 runtime = global_rt_runtime();
	return runtime == RUNTIME_INF ? (u64)~0ULL : dl_ratio(global_rt_period(), runtime);
}

} // namespace

u64 dl_ratio(u64 period, u64 runtime)
{
	if (runtime == RUNTIME_INF)
		return 1ULL << BW_SHIFT;
	if (!period)
		return 0;
	// Runtimes of hours would overflow the shift; the period, at least as long, is then
	// coarse enough to lose its low bits instead.
	if (runtime >> (64 - BW_SHIFT))
		return runtime / ((period >> BW_SHIFT) ? (period >> BW_SHIFT) : 1);
	return (runtime << BW_SHIFT) / period;
}

void dl_bw_init(struct dl_bw *b)
{
	raw_spin_lock_init(&b->lock);
	b->bw = new_global_bw();
	b->total_bw = 0;
}

void dl_params_init(struct dl_params *params, u64 period, u64 runtime)
{
	raw_spin_lock_init(&params->lock);
	params->period_ns = period;
	params->runtime_ns = runtime;
}

int dl_bw_cpus(struct root_domain *rd)
{
	int cpus = 0;
	unsigned int cpu;
	for_each_cpu(cpu, &rd->span)
		if (cpu_active(cpu))
			cpus++;
	return cpus;
}

// Reclaiming may use what no task reserved: each active CPU's share of it follows.
static void spread_spare(struct dl_bw *b, s64 bw, int cpus, int sign)
{
	struct root_domain *rd = container_of(b, struct root_domain, dl_bw);
	if (cpus <= 0)
		return;
	unsigned int cpu;
	for_each_cpu(cpu, &rd->span) {
		if (!cpu_active(cpu))
			continue;
		struct dl_rq *dl_rq = &cpu_rq(cpu)->dl;
		dl_rq->spare_bw += (u64)(sign * ((s64)(s32)bw / cpus));
	}
}

void dl_bw_add(struct dl_bw *b, s64 bw, int cpus)
{
	b->total_bw += (u64)bw;
	spread_spare(b, bw, cpus, -1);
}

void dl_bw_sub(struct dl_bw *b, s64 bw, int cpus)
{
	b->total_bw -= (u64)bw;
	spread_spare(b, bw, cpus, 1);
}

bool dl_bw_overflow(struct dl_bw *b, int cpus, u64 old_bw, u64 new_bw)
{
	return !bw_unlimited(b) && b->bw * (u64)cpus < b->total_bw - old_bw + new_bw;
}

bool dl_check_params(const struct sched_attr *attr)
{
	if (attr->sched_flags & DL_SPECIAL)
		return true;
	if (attr->sched_deadline == 0 || attr->sched_runtime < DL_MIN_RUNTIME)
		return false;
	if ((attr->sched_deadline | attr->sched_period) & (1ULL << 63))
		return false;
	if (attr->sched_period && attr->sched_period < attr->sched_deadline)
		return false;
	return attr->sched_deadline >= attr->sched_runtime;
}

void dl_set_params(struct task_struct *p, const struct sched_attr *attr)
{
	struct sched_dl_entity *dl_se = &p->dl;
	dl_se->dl_runtime = attr->sched_runtime;
	dl_se->dl_deadline = attr->sched_deadline;
	dl_se->dl_period = attr->sched_period ? attr->sched_period : attr->sched_deadline;
	dl_se->flags = (unsigned int)(attr->sched_flags & DL_KEPT_FLAGS);
	dl_se->dl_bw = dl_ratio(dl_se->dl_period, dl_se->dl_runtime);
	dl_se->dl_density = dl_ratio(dl_se->dl_deadline, dl_se->dl_runtime);
}

void dl_get_params(struct task_struct *p, struct sched_attr *attr)
{
	struct sched_dl_entity *dl_se = &p->dl;
	attr->sched_priority = (u32)p->rt_priority;
	attr->sched_runtime = dl_se->dl_runtime;
	attr->sched_deadline = dl_se->dl_deadline;
	attr->sched_period = dl_se->dl_period;
	attr->sched_flags = (attr->sched_flags & ~(u64)DL_KEPT_FLAGS) | dl_se->flags;
}

void dl_reset_params(struct task_struct *p)
{
	struct sched_dl_entity *dl_se = &p->dl;
	dl_se->dl_runtime = dl_se->dl_deadline = dl_se->dl_period = 0;
	dl_se->dl_bw = dl_se->dl_density = 0;
	dl_se->flags = 0;
	dl_se->runtime = 0;
	dl_se->deadline = 0;
	dl_se->dl_throttled = dl_se->dl_boosted = dl_se->dl_yielded = 0;
	dl_se->dl_non_contending = dl_se->dl_overrun = 0;
}

bool dl_params_differ(struct task_struct *p, const struct sched_attr *attr)
{
	struct sched_dl_entity *dl_se = &p->dl;
	u64 period = attr->sched_period ? attr->sched_period : attr->sched_deadline;
	return dl_se->dl_runtime != attr->sched_runtime || dl_se->dl_deadline != attr->sched_deadline ||
	       dl_se->dl_period != period || dl_se->flags != (attr->sched_flags & DL_KEPT_FLAGS);
}

// A sleeping task's sums on its CPU move to its new bandwidth; a queued one's follow at its
// dequeue and enqueue around the change.
static void dl_switch_bandwidth(struct task_struct *p, u64 new_bw)
{
	struct sched_dl_entity *dl_se = &p->dl;
	BUG_ON(dl_se->flags & DL_SPECIAL);
	if (task_on_rq_queued(p))
		return;
	struct dl_rq *dl_rq = &task_rq(p)->dl;
	if (dl_se->dl_non_contending) {
		dl_rq->running_bw -= dl_se->dl_bw < dl_rq->running_bw ? dl_se->dl_bw : dl_rq->running_bw;
		dl_se->dl_non_contending = 0;
		if (hrtimer_try_to_cancel(&dl_se->inactive_timer) == 1)
			put_task_struct(p);
	}
	dl_rq->this_bw -= dl_se->dl_bw < dl_rq->this_bw ? dl_se->dl_bw : dl_rq->this_bw;
	dl_rq->this_bw += new_bw;
}

// With the task's run queue locked: 0 when the change fits, -1 when it does not.
int dl_admit_change(struct task_struct *p, int policy, const struct sched_attr *attr)
{
	u64 period = attr->sched_period ? attr->sched_period : attr->sched_deadline;
	u64 new_bw = policy == SCHED_DEADLINE ? dl_ratio(period, attr->sched_runtime) : 0;
	bool was = p->policy == SCHED_DEADLINE, will = policy == SCHED_DEADLINE;
	if ((attr->sched_flags & DL_SPECIAL) || (new_bw == p->dl.dl_bw && was))
		return 0;
	struct root_domain *rd = task_rq(p)->rd;
	struct dl_bw *b = &rd->dl_bw;
	int cpus = dl_bw_cpus(rd), err = -1;
	raw_spin_lock(&b->lock);
	if (will && !was && !dl_bw_overflow(b, cpus, 0, new_bw)) {
		// A reservation still held until its zero-lag time goes first.
		if (hrtimer_active(&p->dl.inactive_timer))
			dl_bw_sub(b, (s64)p->dl.dl_bw, cpus);
		dl_bw_add(b, (s64)new_bw, cpus);
		err = 0;
	} else if (will && was && !dl_bw_overflow(b, cpus, p->dl.dl_bw, new_bw)) {
		dl_bw_sub(b, (s64)p->dl.dl_bw, cpus);
		dl_bw_add(b, (s64)new_bw, cpus);
		dl_switch_bandwidth(p, new_bw);
		err = 0;
	} else if (!will && was) {
		// Released when the task stops contending (its zero-lag time).
		err = 0;
	}
	raw_spin_unlock(&b->lock);
	return err;
}

void dl_class_set_allowed_cpus(struct task_struct *p, const struct cpumask *new_mask)
{
	struct root_domain *rd = task_rq(p)->rd;
	BUG_ON(p->policy != SCHED_DEADLINE && p->prio >= 0);
	if (!cpumask_intersects(&rd->span, new_mask)) {
		raw_spin_lock(&rd->dl_bw.lock);
		dl_bw_sub(&rd->dl_bw, (s64)p->dl.dl_bw, dl_bw_cpus(rd));
		raw_spin_unlock(&rd->dl_bw.lock);
	}
	common_set_affinity(p, new_mask);
}

bool dl_cpu_overcommitted(int cpu)
{
	struct root_domain *rd = cpu_rq(cpu)->rd;
	unsigned long flags;
	raw_spin_lock_irqsave(&rd->dl_bw.lock, flags);
	bool over = !bw_unlimited(&rd->dl_bw) && rd->dl_bw.bw * (u64)dl_bw_cpus(rd) < rd->dl_bw.total_bw;
	raw_spin_unlock_irqrestore(&rd->dl_bw.lock, flags);
	return over;
}

int dl_global_check(void)
{
	u64 new_bw = new_global_bw();
	int ret = 0;
	unsigned int cpu;
	preempt_disable();
	for_each_possible_cpu(cpu) {
		struct root_domain *rd = cpu_rq(cpu)->rd;
		if (!rd)
			continue;
		unsigned long flags;
		raw_spin_lock_irqsave(&rd->dl_bw.lock, flags);
		if (new_bw != (u64)~0ULL && new_bw * (u64)dl_bw_cpus(rd) < rd->dl_bw.total_bw)
			ret = -EBUSY;
		raw_spin_unlock_irqrestore(&rd->dl_bw.lock, flags);
		if (ret)
			break;
	}
	preempt_enable();
	return ret;
}

void dl_global_apply(void)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&global_dl_params.lock, flags);
	global_dl_params.runtime_ns = global_rt_runtime();
	global_dl_params.period_ns = global_rt_period();
	raw_spin_unlock_irqrestore(&global_dl_params.lock, flags);
	u64 new_bw = new_global_bw();
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		struct root_domain *rd = cpu_rq(cpu)->rd;
		if (rd) {
			raw_spin_lock_irqsave(&rd->dl_bw.lock, flags);
			rd->dl_bw.bw = new_bw;
			raw_spin_unlock_irqrestore(&rd->dl_bw.lock, flags);
		}
		dl_rq_update_ratios(&cpu_rq(cpu)->dl);
	}
}

// ---- What the CPU-set controller asks ----

int dl_cpuset_can_attach(struct task_struct *p, const struct cpumask *cs_mask)
{
	// A set with no active CPU has no root domain to reserve in.
	unsigned int dest = cpumask_next_and(-1, cs_mask, cpu_active_mask);
	if (dest >= nr_cpu_ids)
		return -EINVAL;
	int err = 0;
	// Preemption off holds the destination's root domain: a rebuild frees one only after a
	// grace period.
	preempt_disable();
	struct root_domain *rd = cpu_rq((int)dest)->rd;
	struct dl_bw *b = &rd->dl_bw;
	unsigned long flags;
	raw_spin_lock_irqsave(&b->lock, flags);
	int cpus = dl_bw_cpus(rd);
	if (dl_bw_overflow(b, cpus, 0, p->dl.dl_bw))
		err = -EBUSY;
	else
		// Reserved now, so that the move itself cannot fail later.
		dl_bw_add(b, (s64)p->dl.dl_bw, cpus);
	raw_spin_unlock_irqrestore(&b->lock, flags);
	preempt_enable();
	return err;
}

bool dl_cpuset_can_shrink(const struct cpumask *cur, const struct cpumask *trial)
{
	struct root_domain *rd = cpu_rq((int)cpumask_first(cur))->rd;
	struct dl_bw *b = &rd->dl_bw;
	unsigned long flags;
	raw_spin_lock_irqsave(&b->lock, flags);
	bool fits = bw_unlimited(b) || b->bw * (u64)cpumask_weight(trial) >= b->total_bw;
	raw_spin_unlock_irqrestore(&b->lock, flags);
	return fits;
}

void dl_clear_root_domain(struct root_domain *rd)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&rd->dl_bw.lock, flags);
	rd->dl_bw.total_bw = 0;
	raw_spin_unlock_irqrestore(&rd->dl_bw.lock, flags);
}

void dl_add_task_root_domain(struct task_struct *p)
{
	struct rq_lock_state rs;
	struct rq *rq = lock_task_rq(p, &rs);
	if (p->policy == SCHED_DEADLINE) {
		struct root_domain *rd = rq->rd;
		raw_spin_lock(&rd->dl_bw.lock);
		dl_bw_add(&rd->dl_bw, (s64)p->dl.dl_bw, (int)cpumask_weight(&rd->span));
		raw_spin_unlock(&rd->dl_bw.lock);
	}
	unlock_task_rq(rq, p, &rs);
}
