// The scheduler's part of the periodic tick, and the choice of a CPU for a new timer.
#include "sched.h"
#include <trace/hooks/sched.h>

#include <ombri/perf_event.h>
#include <ombri/psi.h>

#include <ombri/sched_isolation.h>

#include <ombri/sched_nohz.h>

void scheduler_tick(void)
{
	// A tick that comes before the run queues exist has no task to charge.
	if (unlikely(!scheduler_started))
		return;
	int cpu = (int)smp_processor_id();
	struct rq *rq = cpu_rq(cpu);
	struct task_struct *curr = rq->curr;
	struct rq_lock_state rs;

	// A tick before sched_init (host tests drive the tick alone) has no task to account.
	if (!curr)
		return;

	lock_rq_irqsave(rq, &rs);
	u64 wallclock = walt_clock();
	walt_account_task_event(curr, rq, TASK_UPDATE, wallclock, 0);
	rq_clock_refresh(rq);
	curr->sched_class->tick(rq, curr, 0);
	pelt_update_rt_dl(rq, curr);
	if (curr->flags & PF_MEMSTALL)
		psi_memstall_tick(curr, cpu);
	load_fold_on_tick(rq);
	unlock_rq(rq, &rs);
	// Frequency events retune and throttled ones start again once a tick.
	perf_event_task_tick();

	rq->idle_balance_pending = is_idle_task(curr) && !rq->nr_running && llist_empty(&rq->pending_wakeups);
	trigger_load_balance(rq);
	trace_virelan_vh_scheduler_tick(rq);
}

static bool cpu_is_idle(int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	return rq->curr == rq->idle_thread && !rq->nr_running && llist_empty(&rq->pending_wakeups);
}

// An idle CPU hands its unbound timers to a busy housekeeping one.
int get_nohz_timer_target(void)
{
	int cpu = (int)smp_processor_id();
	if (!scheduler_started || (!cpu_is_idle(cpu) && housekeeping_test_cpu(cpu, HK_FLAG_TIMER)))
		return cpu;
	// Without scheduling domains the span to search is every online CPU.
	int i;
	for_each_online_cpu(i) {
		if (i != cpu && housekeeping_test_cpu(i, HK_FLAG_TIMER) && !cpu_is_idle(i))
			return i;
	}
	return housekeeping_test_cpu(cpu, HK_FLAG_TIMER) ? cpu : housekeeping_any_cpu(HK_FLAG_TIMER);
}
