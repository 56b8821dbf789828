// Host tests of balancing: the simulated CPUs' tick runs the scheduler's softirq as the
// interrupt's exit would, and spinning fair tasks are started on one CPU and then allowed
// on others.
#pragma once

#include <atomic>
#include <gtest/gtest.h>
#include <vector>

#include "../../locking/tests/sleepers.h"

#include <ombri/sched_nohz.h>
#include <ombri/softirq.h>
#include "../sched.h"
#include "sched_test_helpers.h"

namespace balance_fixture {

// The tick of these CPUs, with the scheduler's softirq run as the interrupt's exit would.
inline std::atomic<unsigned long> balance_ticks;
inline void balance_tick(void)
{
	account_process_tick(current, 0);
	scheduler_tick();
	run_local_timers();
	timer_softirq_action(nullptr);
	local_irq_disable();
	unsigned int pending = local_softirq_pending();
	if (pending & (1U << SCHED_SOFTIRQ)) {
		set_softirq_pending(pending & ~(1U << SCHED_SOFTIRQ));
		fair_balance_softirq(nullptr);
	}
	local_irq_disable();
	sleepers::wheel_ticks++;
	balance_ticks++;
}

struct BalanceTick : testing::Environment {
	void SetUp() override { host_set_tick_handler(balance_tick); }
};
inline testing::Environment *const balance_env = testing::AddGlobalTestEnvironment(new BalanceTick);

using spinner = host_spinner;
inline constexpr auto spin = host_spin;

// A fair kernel task that is not bound to a CPU, started on `first` and then allowed on
// `allowed`; the spinners before it give the CPU up at the ticks that `tick` posts.
inline void start_on(spinner &s, int first, const struct cpumask &allowed, void (*tick)(void) = jiffy_passes,
		     int (*fn)(void *) = spin)
{
	keep_kthreadd_on_cpu0();
	s.task = kthread_create(fn, &s, "spinner");
	ASSERT_FALSE(IS_ERR(s.task));
	struct cpumask one = mask_of({first});
	ASSERT_EQ(set_cpus_allowed_ptr(s.task, &one), 0);
	wake_up_process(s.task);
	// The spinners before it give the CPU up at a tick.
	ASSERT_TRUE(wait_until([&] {
		tick();
		return s.started.load();
	}));
	ASSERT_EQ(set_cpus_allowed_ptr(s.task, &allowed), 0);
}

// Stops the spinners that were started (a case that failed may not have started all).
inline void stop_all(std::vector<spinner> &v)
{
	for (auto &s : v)
		s.stop = true;
	for (auto &s : v) {
		if (!s.task || IS_ERR(s.task))
			continue;
		wait_until([&] {
			jiffy_passes();
			return !__atomic_load_n(&s.task->on_rq, __ATOMIC_ACQUIRE) || s.task->exit_state;
		});
		kthread_stop(s.task);
	}
}

// Stops them when the case ends, however it ends.
struct stopped_at_end {
	std::vector<spinner> &v;
	~stopped_at_end() { stop_all(v); }
};

inline int cpu_of(const spinner &s) { return (int)task_cpu(s.task); }

inline int on_cpu(const std::vector<spinner> &v, int cpu)
{
	int n = 0;
	for (auto &s : v)
		n += cpu_of(s) == cpu;
	return n;
}

} // namespace balance_fixture
