// PLACEHOLDER for the scheduler's parts that later work builds: load
// balancing and wake-up placement, the window-assisted load
// tracker and the CPU-idle framework. Each is called where the core calls it
// and does only what is correct without it; the work that builds one deletes its part of this file.
#include "sched.h"


// ---- The load tracker: no windows are kept, so there is nothing to account. ----
void walt_account_task_event(struct task_struct *, struct rq *, int, u64, u64) {}
u64 walt_clock(void) { return sched_clock_cpu((int)smp_processor_id()); }

// ---- Balancing and placement: a task stays where it last ran, nothing is pulled. ----
void trigger_load_balance(struct rq *) {}
int fair_newidle_balance(struct rq *, struct rq_lock_state *) { return 0; }
int fair_select_cpu(struct task_struct *p, int prev_cpu, int, int, int)
{
	(void)p;
	return prev_cpu;
}

// ---- The CPU-idle framework: no idle-state driver exists, so every idle period already
// takes the architecture's single wait state; asking for the deepest one changes nothing. ----
void cpuidle_use_deepest_state(bool) {}
