// Balancing for CPUs whose tick stopped while idle: they are kept in one mask, and a busy
// CPU's tick asks one of them to balance for all (or only to refresh their decaying load).
// Also the scheduler softirq, which runs the periodic balance of the local CPU.
#include "sched.h"

#include <ombri/barrier.h>

#include <ombri/interrupt.h>
#include <ombri/jiffies.h>
#include <ombri/sched_isolation.h>
#include <ombri/sched_nohz.h>
#include <ombri/smp.h>
#include <ombri/softirq.h>
#include <trace/events/sched.h>

struct idle_balance_state {
	struct cpumask tickless_cpus;
	int tickless_count;
	int blocked_pending;
	unsigned long next_balance;
	unsigned long next_blocked_update;
};

struct idle_balance_state idle_balance_state;

namespace {

bool sched_housekeeping_cpu(int cpu)
{
	if (housekeeping_enabled(HK_FLAG_SCHED))
		return housekeeping_test_cpu(cpu, HK_FLAG_SCHED);
	return !cpu_isolated((unsigned)cpu);
}

void tickless_candidates(struct cpumask *out)
{
	cpumask_andnot(out, &idle_balance_state.tickless_cpus, cpu_isolated_mask);
}

void set_cpu_busy_in_llc(int cpu, bool busy)
{
	rcu_read_lock();
	struct sched_domain *sd = rcu_dereference(per_cpu(llc_domain, cpu));
	if (sd && sd->nohz_idle == (int)busy) {
		sd->nohz_idle = !busy;
		if (sd->shared)
			__atomic_full(__atomic_fetch_add(&sd->shared->nr_busy_cpus, busy ? 1 : -1, __ATOMIC_SEQ_CST));
	}
	rcu_read_unlock();
}

int fair_pick_idle_balancer(void)
{
	struct cpumask m;
	cpumask_and(&m, &idle_balance_state.tickless_cpus, housekeeping_cpumask(HK_FLAG_MISC));
	int cpu;
	for_each_cpu(cpu, &m)
		if (!cpu_isolated((unsigned)cpu) && idle_cpu(cpu))
			return cpu;
	return -1;
}

void fair_kick_idle_balancer(unsigned int flags)
{
	if (flags & NOHZ_BALANCE_KICK)
		WRITE_ONCE(idle_balance_state.next_balance, jiffies + 1);
	int balancer = fair_pick_idle_balancer();
	if (balancer < 0)
		return;
	int old = __atomic_full(__atomic_fetch_or(&cpu_rq(balancer)->nohz_flags, (int)flags, __ATOMIC_SEQ_CST));
	// A balancer still busy with a request is not interrupted again.
	if (old & NOHZ_KICK_MASK)
		return;
	trace_sched_load_balance_nohz_kick((int)smp_processor_id(), balancer);
	smp_send_reschedule(balancer);
}

bool fair_idle_cpus_balance(struct rq *this_rq, unsigned int flags, enum cpu_idle_type idle)
{
	int this_cpu = this_rq->cpu_id;
	WARN_ONCE((flags & NOHZ_KICK_MASK) == NOHZ_BALANCE_KICK, "(flags & NOHZ_KICK_MASK) == NOHZ_BALANCE_KICK");
	WRITE_ONCE(idle_balance_state.blocked_pending, 0);
	smp_mb();
	unsigned long now = jiffies, next = now + 60 * HZ;
	bool any_blocked = false, visited = false;
	struct cpumask m;
	tickless_candidates(&m);
	int cpu;
	for_each_cpu(cpu, &m) {
		if (cpu == this_cpu || !idle_cpu(cpu))
			continue;
		// Work came for this CPU: the rest waits for another pass.
		if (need_resched()) {
			WRITE_ONCE(idle_balance_state.blocked_pending, 1);
			return false;
		}
		struct rq *rq = cpu_rq(cpu);
		if (READ_ONCE(rq->blocked_load_pending) && cpumask_test_cpu((unsigned)cpu, &idle_balance_state.tickless_cpus)) {
			fair_decay_blocked_load(cpu);
			if (READ_ONCE(rq->blocked_load_pending))
				any_blocked = true;
		}
		if (time_after_eq(jiffies, rq->next_balance)) {
			struct rq_lock_state rs;
			lock_rq_irqsave(rq, &rs);
			rq_clock_refresh(rq);
			unlock_rq(rq, &rs);
			if (flags & NOHZ_BALANCE_KICK)
				fair_rebalance_domains(rq, CPU_IDLE);
		}
		if (time_after(next, rq->next_balance))
			next = rq->next_balance;
		visited = true;
	}
	if (visited)
		WRITE_ONCE(idle_balance_state.next_balance, next);
	if (idle != CPU_NEWLY_IDLE) {
		fair_decay_blocked_load(this_cpu);
		if (READ_ONCE(this_rq->blocked_load_pending))
			any_blocked = true;
	}
	if (flags & NOHZ_BALANCE_KICK)
		fair_rebalance_domains(this_rq, CPU_IDLE);
	WRITE_ONCE(idle_balance_state.next_blocked_update, now + 2);
	if (any_blocked)
		WRITE_ONCE(idle_balance_state.blocked_pending, 1);
	return true;
}

} // namespace

void nohz_balance_enter_idle(int cpu)
{
	if (WARN_ONCE(cpu != (int)smp_processor_id(), "cpu != smp_processor_id()"))
		return;
	if (!cpu_active((unsigned)cpu) || !sched_housekeeping_cpu(cpu))
		return;
	struct rq *rq = cpu_rq(cpu);
	WRITE_ONCE(rq->blocked_load_pending, 1);
	if (!rq->balance_tick_stopped) {
		if (!rcu_access_pointer(rq->sd))
			return;
		rq->balance_tick_stopped = 1;
		set_bit((unsigned)cpu, cpumask_bits(&idle_balance_state.tickless_cpus));
		__atomic_full(__atomic_fetch_add(&idle_balance_state.tickless_count, 1, __ATOMIC_SEQ_CST));
		// In the mask before the pending mark: a pass that clears the mark and then
		// reads the mask cannot miss this CPU's load.
		smp_mb();
		set_cpu_busy_in_llc(cpu, false);
	}
	WRITE_ONCE(idle_balance_state.blocked_pending, 1);
}

void fair_idle_exit(struct rq *rq)
{
	if (WARN_ONCE(rq != this_rq(), "rq != this_rq()"))
		return;
	if (!rq->balance_tick_stopped)
		return;
	rq->balance_tick_stopped = 0;
	clear_bit((unsigned)rq->cpu_id, cpumask_bits(&idle_balance_state.tickless_cpus));
	__atomic_full(__atomic_fetch_sub(&idle_balance_state.tickless_count, 1, __ATOMIC_SEQ_CST));
	set_cpu_busy_in_llc(rq->cpu_id, true);
}

// A dying CPU leaves the tickless set from wherever the hotplug code runs.
void fair_idle_cpu_dying(int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	if (!rq->balance_tick_stopped)
		return;
	rq->balance_tick_stopped = 0;
	clear_bit((unsigned)cpu, cpumask_bits(&idle_balance_state.tickless_cpus));
	__atomic_full(__atomic_fetch_sub(&idle_balance_state.tickless_count, 1, __ATOMIC_SEQ_CST));
	set_cpu_busy_in_llc(cpu, true);
}

void fair_idle_kick_check(struct rq *rq)
{
	if (rq->idle_balance_pending)
		return;
	fair_idle_exit(rq);
	struct cpumask m;
	tickless_candidates(&m);
	if (cpumask_empty(&m))
		return;
	unsigned int flags = 0;
	unsigned long now = jiffies;
	if (READ_ONCE(idle_balance_state.blocked_pending) && time_after(now, READ_ONCE(idle_balance_state.next_blocked_update)))
		flags = NOHZ_UPDATE_KICK;
	if (time_before(now, READ_ONCE(idle_balance_state.next_balance)))
		goto out;
	if (rq->nr_running >= 2) {
		flags = NOHZ_KICK_MASK;
		goto out;
	}
	rcu_read_lock();
	{
		int cpu = rq->cpu_id;
		struct sched_domain *sd = rcu_dereference(rq->sd);
		if (sd && rq->cfs.queued_tasks &&
		    (u64)rq->cpu_capacity_max * 100 > (u64)rq->cpu_capacity * sd->imbalance_pct) {
			flags = NOHZ_KICK_MASK;
			goto unlock;
		}
		sd = rcu_dereference(per_cpu(asym_packing_domain, cpu));
		if (sd) {
			int i;
			for_each_cpu(i, &sd->span) {
				// Packing prefers the lower CPU numbers.
				if (cpumask_test_cpu((unsigned)i, &m) && -i > -cpu) {
					flags = NOHZ_KICK_MASK;
					goto unlock;
				}
			}
		}
		sd = rcu_dereference(per_cpu(asym_capacity_domain, cpu));
		if (sd) {
			if (rq->misfit_task_load &&
			    (rq->cpu_capacity_max < READ_ONCE(rq->rd->max_cpu_capacity.value) ||
			     (u64)rq->cpu_capacity_max * 100 > (u64)rq->cpu_capacity * sd->imbalance_pct))
				flags = NOHZ_KICK_MASK;
			goto unlock;
		}
		struct sched_domain_shared *sds = rcu_dereference(per_cpu(llc_shared, cpu));
		if (sds && __atomic_load_n(&sds->nr_busy_cpus, __ATOMIC_RELAXED) >= 2)
			flags = NOHZ_KICK_MASK;
	}
unlock:
	rcu_read_unlock();
out:
	if (flags)
		fair_kick_idle_balancer(flags);
}

void fair_newidle_blocked_update(struct rq *rq)
{
	if (!sched_housekeeping_cpu(rq->cpu_id) || rq->avg_idle < sysctl_sched_migration_cost ||
	    !READ_ONCE(idle_balance_state.blocked_pending) ||
	    time_before(jiffies, READ_ONCE(idle_balance_state.next_blocked_update)))
		return;
	// Whoever takes the lock meanwhile resets the clock marks; the caller's clock read
	// still stands.
	unsigned int updated = rq->clock_update_flags & RQCF_UPDATED;
	raw_spin_unlock(&rq->queue_lock);
	if (!fair_idle_cpus_balance(rq, NOHZ_UPDATE_KICK, CPU_NEWLY_IDLE))
		fair_kick_idle_balancer(NOHZ_UPDATE_KICK);
	raw_spin_lock(&rq->queue_lock);
	rq->clock_update_flags |= updated;
}

// The balancer's statistics pass (balance.cpp) refreshes the idle CPUs' decaying load on its
// way when a newly idle CPU balances while some of them may still have some: whether any
// may, a refresh of one listed CPU (true when load is left afterwards), and the next
// refresh kick put off when the pass covered every listed CPU and some still had load.
bool fair_idle_blocked_pending(void) { return READ_ONCE(idle_balance_state.blocked_pending); }

bool fair_refresh_idle_blocked_load(int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	if (!READ_ONCE(rq->blocked_load_pending) || !cpumask_test_cpu((unsigned)cpu, &idle_balance_state.tickless_cpus))
		return false;
	if (time_before(READ_ONCE(rq->blocked_update_tick), jiffies))
		fair_decay_blocked_load(cpu);
	return READ_ONCE(rq->blocked_load_pending);
}

void fair_idle_blocked_update_later(const struct cpumask *span)
{
	if (cpumask_subset(&idle_balance_state.tickless_cpus, span))
		WRITE_ONCE(idle_balance_state.next_blocked_update, jiffies + 2);
}

void trigger_load_balance(struct rq *rq)
{
	if (!rcu_access_pointer(rq->sd) || cpu_isolated((unsigned)rq->cpu_id))
		return;
	if (time_after_eq(jiffies, rq->next_balance))
		raise_softirq(SCHED_SOFTIRQ);
	fair_idle_kick_check(rq);
}

void fair_balance_softirq(struct softirq_action *)
{
	struct rq *rq = this_rq();
	if (cpu_isolated((unsigned)rq->cpu_id))
		return;
	bool idle = rq->idle_balance_pending;
	if (__atomic_load_n(&rq->nohz_flags, __ATOMIC_RELAXED) & NOHZ_KICK_MASK) {
		int old = __atomic_full(__atomic_fetch_and(&rq->nohz_flags, ~NOHZ_KICK_MASK, __ATOMIC_SEQ_CST));
		if (idle && (old & NOHZ_KICK_MASK)) {
			fair_idle_cpus_balance(rq, (unsigned int)(old & NOHZ_KICK_MASK), CPU_IDLE);
			return;
		}
	}
	fair_decay_blocked_load(rq->cpu_id);
	fair_rebalance_domains(rq, idle ? CPU_IDLE : CPU_NOT_IDLE);
}

// The reschedule interrupt of a kicked balancer: its softirq does the work on the way out.
void fair_idle_kick_received(void)
{
	struct rq *rq = this_rq();
	if (__atomic_load_n(&rq->nohz_flags, __ATOMIC_RELAXED) & NOHZ_KICK_MASK) {
		rq->idle_balance_pending = 1;
		raise_softirq_irqoff(SCHED_SOFTIRQ);
	}
}

void fair_balance_init(void) { open_softirq(SCHED_SOFTIRQ, fair_balance_softirq); }
