// The host's four simulated CPUs set up for RCU's deferred machinery: memory, the rcu_gp
// workers, the scheduler past its boot phase, and RCU's boot step run from CPU 1.
#pragma once

#include <atomic>

#include "../../locking/tests/sleepers.h"
#include "../../../mm/tests/page_alloc_fixture.h"

#include <ombri/arm_arch_timer.h>
#include <ombri/rcupdate.h>
#include <ombri/slab.h>
#include <ombri/srcu.h>
#include <ombri/workqueue.h>

namespace rcu_machine {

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
		jiffy_passes();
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
		for (unsigned int cpu = 1; cpu < 4; cpu++)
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
