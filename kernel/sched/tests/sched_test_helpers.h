// Helpers of the scheduler's host tests: a CPU mask from a list, and a kernel task that
// spins, taking interrupts (so the tick can preempt it), until told to stop.
#pragma once

#include <atomic>
#include <initializer_list>

#include <ombri/cpumask.h>
#include <ombri/irqflags.h>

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
