// PLACEHOLDER for the scheduler's parts that later work builds: the deadline class, load
// balancing and wake-up placement, the window-assisted load
// tracker and the CPU-idle framework. Each is called where the core calls it
// and does only what is correct without it; the work that builds one deletes its part of this file.
#include "sched.h"

#include <ombri/errno.h>
#include <ombri/stop_machine.h>
#include <ombri/sched_param.h>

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

// ---- The deadline class: no task joins it yet (deadline policies are refused), so it
// never has a task to give. ----
namespace {
void no_enqueue(struct rq *, struct task_struct *, int) { BUG(); }
void no_yield(struct rq *) {}
void no_preempt(struct rq *, struct task_struct *, int) {}
struct task_struct *no_pick(struct rq *, struct task_struct *, struct rq_lock_state *) { return nullptr; }
void no_put(struct rq *, struct task_struct *, struct rq_lock_state *) {}
void no_set_next(struct rq *, struct task_struct *) {}
int no_pull(struct rq *, struct task_struct *, struct rq_lock_state *) { return 0; }
int same_cpu(struct task_struct *p, int, int, int, int) { return (int)task_cpu(p); }
void no_tick(struct rq *, struct task_struct *, int) {}
void no_join(struct rq *, struct task_struct *) { BUG(); }
void no_prio(struct rq *, struct task_struct *, int) {}
unsigned int no_slice(struct rq *, struct task_struct *) { return 0; }
void no_account(struct rq *) {}
} // namespace

#define EMPTY_CLASS(name, lower, clamp) \
	const struct sched_class name = { \
		.next_lower = lower, \
		.clamp_aware = clamp, \
		.enqueue = no_enqueue, \
		.dequeue = no_enqueue, \
		.yield_current = no_yield, \
		.yield_to_target = nullptr, \
		.check_preempt = no_preempt, \
		.pick_next = no_pick, \
		.put_prev = no_put, \
		.set_next = no_set_next, \
		.pull_before_pick = no_pull, \
		.select_cpu = same_cpu, \
		.migrate_to_cpu = nullptr, \
		.after_wakeup = nullptr, \
		.set_affinity = common_set_affinity, \
		.queue_online = nullptr, \
		.queue_offline = nullptr, \
		.tick = no_tick, \
		.fork_init = nullptr, \
		.task_exit = nullptr, \
		.left_class = nullptr, \
		.joined_class = no_join, \
		.priority_changed = no_prio, \
		.timeslice = no_slice, \
		.account_current = no_account, \
	}

EMPTY_CLASS(deadline_class, &realtime_class, 0);
