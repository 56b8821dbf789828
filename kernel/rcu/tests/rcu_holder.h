// A task on a simulated CPU kept inside something until the test lets it go: with
// preemption off (the CPU has no quiescent state to show), or as an RCU reader preempted
// inside its section (queued on its leaf, holding the grace periods that began before).
#pragma once

#include <atomic>

#include "../../locking/tests/sleepers.h"
#include "../tree.h"

#include <ombri/preempt.h>
#include <ombri/rcupdate.h>

struct rcu_holder {
	enum kind { preempt_off, preempted_reader };
	std::atomic<bool> inside{false}, release{false};
	sim_task task;
	void start(unsigned int cpu, kind k)
	{
		keep_kthreadd_on_cpu0();
		task.start(cpu, [this, k] {
			if (k == preempted_reader) {
				rcu_read_lock();
				rcu_need_resched_current();
			}
			preempt_disable();
			if (k == preempted_reader)
				preempt_enable();
			inside = true;
			// A real CPU spinning here still takes its interrupts (ticks, IPIs).
			while (!release.load()) {
				cpu_relax();
				host_irq_window();
			}
			if (k == preempted_reader)
				rcu_read_unlock();
			else
				preempt_enable();
		});
		ASSERT_TRUE(wait_until([this] { return inside.load(); }));
	}
	void let_go() { release = true; }
};
