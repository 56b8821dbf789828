// The idle class, which only ever yields the CPU's idle task, and the loop that task runs.
#include "sched.h"

#include <ombri/rcupdate.h>
#include <ombri/cpu.h>
#include <ombri/cpumask.h>
#include <ombri/hrtimer.h>
#include <ombri/init.h>
#include <ombri/printk.h>
#include <ombri/smp.h>
#include <ombri/tick.h>

int idle_force_poll;

namespace {

void dequeue_task_idle(struct rq *rq, struct task_struct *p, int flags)
{
	(void)p;
	(void)flags;
	raw_spin_unlock_irq(&rq->queue_lock);
	printk(KERN_ERR "bad: scheduling from the idle thread!\n");
	dump_stack();
	raw_spin_lock_irq(&rq->queue_lock);
}

void check_preempt_curr_idle(struct rq *rq, struct task_struct *p, int flags)
{
	(void)p;
	(void)flags;
	resched_rq_current(rq);
}

struct task_struct *pick_next_task_idle(struct rq *rq, struct task_struct *prev, struct rq_lock_state *rs)
{
	(void)rs;
	if (prev) {
		WARN_ON_ONCE(rq->curr != prev);
		prev->sched_class->put_prev(rq, prev, nullptr);
	}
	if (schedstat_enabled())
		rq->sched_goidle++;
	return rq->idle_thread;
}

void put_prev_task_idle(struct rq *, struct task_struct *, struct rq_lock_state *) {}

void set_next_task_idle(struct rq *rq, struct task_struct *)
{
	if (schedstat_enabled())
		rq->sched_goidle++;
}

int pull_before_pick_idle(struct rq *, struct task_struct *, struct rq_lock_state *)
{
	// The class walk stops above the idle class.
	WARN_ON_ONCE(1);
	return 1;
}

int select_cpu_idle(struct task_struct *p, int, int, int, int) { return (int)task_cpu(p); }
void tick_idle(struct rq *, struct task_struct *, int) {}
void joined_class_idle(struct rq *, struct task_struct *) { BUG(); }
void priority_changed_idle(struct rq *, struct task_struct *, int) { BUG(); }
unsigned int timeslice_idle(struct rq *, struct task_struct *) { return 0; }
void account_current_idle(struct rq *) {}

void idle_poll(void)
{
	local_irq_enable();
	while (!need_resched() && idle_force_poll)
		cpu_relax();
}

void idle_enter_state(void)
{
	if (need_resched()) {
		local_irq_enable();
		return;
	}
	// No CPU-idle driver exists yet: stop the tick and wait for an interrupt in the
	// architecture's way, which returns with interrupts enabled.
	tick_nohz_idle_stop_tick();
	// RCU stops watching this CPU until an interrupt or the end of idle: grace periods need
	// nothing from it meanwhile.
	rcu_idle_enter();
	// Stopping the tick can itself make work for this CPU (a pending deferrable timer raises
	// the timer softirq, whose thread is woken here, with no interrupt to announce it): a
	// wait for an interrupt now would sleep with the request set, and later wakers, seeing
	// it set, would send none.
	if (need_resched())
		local_irq_enable();
	else
		arch_cpu_idle();
	rcu_idle_exit();
	if (WARN_ON_ONCE(irqs_disabled()))
		local_irq_enable();
}

} // namespace

const struct sched_class idle_class = {
	.next_lower = nullptr,
	.clamp_aware = 0,
	.enqueue = nullptr,
	.dequeue = dequeue_task_idle,
	.yield_current = nullptr,
	.yield_to_target = nullptr,
	.check_preempt = check_preempt_curr_idle,
	.pick_next = pick_next_task_idle,
	.put_prev = put_prev_task_idle,
	.set_next = set_next_task_idle,
	.pull_before_pick = pull_before_pick_idle,
	.select_cpu = select_cpu_idle,
	.migrate_to_cpu = nullptr,
	.after_wakeup = nullptr,
	.set_affinity = common_set_affinity,
	.queue_online = nullptr,
	.queue_offline = nullptr,
	.tick = tick_idle,
	.fork_init = nullptr,
	.task_exit = nullptr,
	.left_class = nullptr,
	.joined_class = joined_class_idle,
	.priority_changed = priority_changed_idle,
	.timeslice = timeslice_idle,
	.account_current = account_current_idle,
};

void idle_loop_pass(void)
{
	tick_nohz_idle_enter();
	while (!need_resched()) {
		smp_rmb();
		local_irq_disable();
		if (cpu_is_offline(smp_processor_id())) {
			// Taken down: everything has left this CPU, and it leaves too.
			tick_nohz_idle_stop_tick();
			cpuhp_report_idle_dead();
			arch_cpu_idle_dead();
		}
		arch_cpu_idle_enter();
		if (idle_force_poll) {
			tick_nohz_idle_restart_tick();
			idle_poll();
		} else {
			idle_enter_state();
		}
		arch_cpu_idle_exit();
	}
	// Fold the request into the preempt word, take in what remote CPUs queued for us, and switch.
	set_preempt_need_resched();
	tick_nohz_idle_exit();
	smp_mb();
	wake_pending_drain();
	schedule_from_idle();
}

namespace {
struct idle_timer {
	struct hrtimer timer;
	struct task_struct *task;
	int done;
};

enum hrtimer_restart idle_inject_timer_fn(struct hrtimer *timer)
{
	struct idle_timer *it = container_of(timer, struct idle_timer, timer);
	WRITE_ONCE(it->done, 1);
	set_ti_thread_flag(&it->task->thread_info, TIF_NEED_RESCHED);
	return HRTIMER_NORESTART;
}
} // namespace

// Forced idle for a pinned real-time kernel thread: its CPU runs the idle loop in its
// deepest state until the timer ends the period.
void play_idle(unsigned long duration_us)
{
	struct task_struct *p = current;
	WARN_ON_ONCE(p->policy != SCHED_FIFO);
	WARN_ON_ONCE(p->nr_cpus_allowed != 1);
	WARN_ON_ONCE(!(p->flags & PF_KTHREAD));
	WARN_ON_ONCE(!(p->flags & PF_NO_SETAFFINITY));
	WARN_ON_ONCE(!duration_us);

	preempt_disable();
	p->flags |= PF_IDLE;
	cpuidle_use_deepest_state(true);

	struct idle_timer it = {};
	it.task = p;
	hrtimer_init(&it.timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_PINNED);
	it.timer.function = idle_inject_timer_fn;
	hrtimer_start(&it.timer, ns_to_ktime((u64)duration_us * NSEC_PER_USEC), HRTIMER_MODE_REL_PINNED);
	// At least one pass, even for a period that has already ended.
	do
		idle_loop_pass();
	while (!READ_ONCE(it.done));
	// The timer has fired; this only makes sure no callback still runs on the stack record.
	hrtimer_cancel(&it.timer);

	cpuidle_use_deepest_state(false);
	p->flags &= ~PF_IDLE;
	if (need_resched())
		set_preempt_need_resched();
	preempt_enable();
}

void cpu_startup_entry(int state)
{
	cpuhp_online_idle((enum cpuhp_state)state);
	for (;;)
		idle_loop_pass();
}

void cpu_idle_poll_ctrl(bool enable)
{
	if (enable) {
		idle_force_poll++;
	} else {
		idle_force_poll--;
		WARN_ON_ONCE(idle_force_poll < 0);
	}
}

static int __init cpu_idle_poll_setup(char *)
{
	idle_force_poll = 1;
	return 1;
}
__setup("nohlt", cpu_idle_poll_setup);

static int __init cpu_idle_nopoll_setup(char *)
{
	idle_force_poll = 0;
	return 1;
}
__setup("hlt", cpu_idle_nopoll_setup);
