// Helpers of the scheduler's host tests: a CPU mask from a list, a kernel task that spins,
// taking interrupts (so the tick can preempt it), until told to stop, and one that sleeps
// until told to stop.
#pragma once

#include <atomic>
#include <initializer_list>

#include <ombri/cpumask.h>
#include <ombri/irqflags.h>
#include <ombri/kthread.h>
#include <ombri/sched.h>

// Sleeps in the given state until kthread_stop.
inline int sleep_until_stopped(long state)
{
	set_current_state(state);
	while (!kthread_should_stop()) {
		schedule();
		set_current_state(state);
	}
	__set_current_state(TASK_RUNNING);
	return 0;
}

inline struct cpumask mask_of(std::initializer_list<int> cpus)
{
	struct cpumask m;
	cpumask_clear(&m);
	for (int c : cpus)
		cpumask_set_cpu((unsigned)c, &m);
	return m;
}

struct host_spinner {
	std::atomic<bool> stop{false}, started{false};
	struct task_struct *task = nullptr;
};

inline int host_spin(void *arg)
{
	auto *s = static_cast<host_spinner *>(arg);
	s->started = true;
	while (!s->stop) {
		local_irq_disable();
		local_irq_enable();
	}
	return 0;
}
