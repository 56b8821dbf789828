// The host's simulated CPUs (four unless a suite asks for more) set up for RCU's deferred
// machinery: memory, the rcu_gp workers, the scheduler past its boot phase, and RCU's boot
// step run from CPU 1.
#pragma once

#include <atomic>
#include <chrono>

#include "../../locking/tests/sleepers.h"
#include "../../../mm/tests/page_alloc_fixture.h"
#include "../tasks.h"
#include "../tree.h"

#include <ombri/arm_arch_timer.h>
#include <ombri/cpumask.h>
#include <ombri/irqflags.h>
#include <ombri/preempt.h>
#include <ombri/softirq.h>
#include <ombri/timer.h>
#include <ombri/rcupdate.h>
#include <ombri/slab.h>
#include <ombri/srcu.h>
#include <ombri/workqueue.h>

namespace rcu_machine {

// A tick as the kernel's takes it on CPUs other than 0: the scheduler's and the wheel's work,
// RCU's, and on the way out the softirqs it raised (RCU's core among them).
inline void rcu_wheel_tick(void)
{
	account_process_tick(current, 0);
	scheduler_tick();
	run_local_timers();
	rcu_clock_tick(0);
	timer_softirq_action(nullptr);
	local_irq_disable();
	preempt_count_sub(HARDIRQ_OFFSET);
	if (!in_interrupt() && local_softirq_pending())
		__do_softirq();
	preempt_count_add(HARDIRQ_OFFSET);
	sleepers::wheel_ticks++;
}

// CPU 0 is the test's own thread: its tick is taken here, between its steps.
inline void tick_cpu0(void)
{
	local_irq_disable();
	preempt_count_add(HARDIRQ_OFFSET);
	rcu_clock_tick(0);
	preempt_count_sub(HARDIRQ_OFFSET);
	if (!in_interrupt() && local_softirq_pending())
		__do_softirq();
	local_irq_enable();
}

// Waits until a thread the clock drives has done what the last jiffy woke it for: it sleeps
// again, or it waits on its CPU's queue behind another task, which only a later tick can
// preempt. On a loaded host the clock would otherwise run past the scans it is to make. The
// bound keeps a thread that never settles from stopping the clock for good.
inline void wait_settled(struct task_struct *p)
{
	if (!p)
		return;
	auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
	while (std::chrono::steady_clock::now() < end) {
		bool off_cpu = !READ_ONCE(p->on_cpu);
		if (off_cpu && READ_ONCE(p->state) != TASK_RUNNING)
			return;
		if (off_cpu && READ_ONCE(p->on_rq) && !task_curr(idle_task((int)task_cpu(p))))
			return;
		host_yield();
	}
}

// One jiffy: the clock moves and every online CPU (of those in `cpus`) takes its tick; then
// the grace-period and Tasks RCU threads are given their turn.
inline void rcu_jiffy(unsigned long cpus = ~0UL)
{
	jiffies_advance(1);
	unsigned long before = sleepers::wheel_ticks.load();
	unsigned long posted = 0;
	for (unsigned int cpu = 1; cpu < nr_cpu_ids; cpu++) {
		if (!cpu_online(cpu) || !(cpus & (1UL << cpu)))
			continue;
		host_post_interrupt(cpu, HOST_IRQ_TICK);
		posted++;
	}
	wait_until([&] { return sleepers::wheel_ticks.load() >= before + posted; });
	tick_cpu0();
	wait_settled(rcu_state.gp_kthread);
	wait_settled(READ_ONCE(rcu_tasks_kthread_ptr));
}

// As sim_task::finish_ticking, with RCU's ticks (on the CPUs in `cpus`).
inline bool finish_rcu_ticking(sim_task &t, unsigned long cpus = ~0UL)
{
	return wait_until([&] {
		rcu_jiffy(cpus);
		return t.done();
	});
}



// Memory, workers, and the scheduler past its boot phase with boot's expediting over; the
// ready step (rcu_init) is run by the first test, which needs the time before it.
inline void machine_up()
{
	static bool up;
	if (up)
		return;
	up = true;
	// The scans' short busy-waits need a counter that moves: the host's architected
	// counter stands still, so it runs in real time here.
	arch_timer_read_counter = [] { return sleepers::real_clock_ns(); };
	host_mm_init(page_alloc_test::kBase, 64 << 20);
	kmem_cache_init();
	ASSERT_EQ(workqueue_init(), 0);
	rcu_scheduler_active = RCU_SCHEDULER_RUNNING;
	rcu_end_inkernel_boot();
	host_set_tick_handler(rcu_wheel_tick);
	// The grace-period thread's timed waits end on the ticks of the CPUs the tests move.
	struct cpumask m;
	cpumask_clear(&m);
	for (unsigned int cpu = 1; cpu < nr_cpu_ids; cpu++)
		cpumask_set_cpu(cpu, &m);
	ASSERT_NE(rcu_state.gp_kthread, nullptr);
	ASSERT_EQ(set_cpus_allowed_ptr(rcu_state.gp_kthread, &m), 0);
}

// The ready step, from CPU 1: work it queues at once runs there, and what that work arms
// fires on CPU 1's ticks.
inline void ready_step()
{
	machine_up();
	if (srcu_ready)
		return;
	sim_task boot;
	boot.start(1, [] { rcu_init(); });
	ASSERT_TRUE(boot.finish());
}

// Runs jiffies until cond holds; false after a generous bound.
template <typename F> bool tick_until(F cond)
{
	return wait_until([&] {
		if (cond())
			return true;
		rcu_jiffy();
		return cond();
	});
}

// As sim_task::finish, with the CPUs taking ticks that do not move the clock: a worker
// that requeues itself without a pause is preempted as a real tick would, but nothing that
// waits for a jiffy gets it.
inline bool finish_within_the_jiffy(sim_task &task)
{
	unsigned long j = jiffies;
	bool done = wait_until([&] {
		for (unsigned int cpu = 1; cpu < nr_cpu_ids; cpu++)
			host_post_interrupt(cpu, HOST_IRQ_TICK);
		return task.done();
	});
	return done && jiffies == j;
}

// A callback that counts its runs.
struct flag_cb {
	struct rcu_head head;
	std::atomic<int> runs{0};
	static void fn(struct rcu_head *head) { container_of(head, flag_cb, head)->runs++; }
};

} // namespace rcu_machine
