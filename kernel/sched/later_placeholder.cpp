// PLACEHOLDER for the scheduler's parts that later work builds: the window-assisted load
// tracker and the CPU-idle framework. Each is called where the core calls it and does only
// what is correct without it; the work that builds one deletes its part of this file.
#include "sched.h"


// ---- The load tracker: no windows are kept, so there is nothing to account. ----
void walt_account_task_event(struct task_struct *, struct rq *, int, u64, u64) {}
u64 walt_clock(void) { return sched_clock_cpu((int)smp_processor_id()); }

// Its figures, as placement and balancing read them, come from the decaying averages
// instead: a task's demand is its utilisation estimate, a CPU's the sum of its fair,
// real-time and deadline utilisation. No task counts as big and no CPU is reserved, and a
// cluster is the CPUs of one capacity, which the domains already know.
unsigned long task_util(struct task_struct *p)
{
	unsigned long util = READ_ONCE(p->se.avg.util_avg);
	unsigned long est = READ_ONCE(p->se.avg.util_est.ewma);
	return util > est ? util : est;
}

unsigned long cpu_util(int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	unsigned long util = READ_ONCE(rq->cfs.avg.util_avg) + READ_ONCE(rq->avg_rt.util_avg) +
			     READ_ONCE(rq->avg_dl.util_avg);
	unsigned long cap = capacity_orig_of(cpu);
	return util < cap ? util : cap;
}

// ---- The CPU-idle framework: no idle-state driver exists, so every idle period already
// takes the architecture's single wait state; asking for the deepest one changes nothing. ----
void cpuidle_use_deepest_state(bool) {}
