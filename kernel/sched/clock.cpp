// The scheduler's clock: sched_clock once the scheduler has switched it on, 0 before.
#include "sched.h"

#include <ombri/irqflags.h>
#include <ombri/sched_clock.h>

namespace {
DEFINE_STATIC_KEY_FALSE(sched_clock_running);
}

u64 sched_clock_cpu(int cpu)
{
	(void)cpu;
	if (!static_branch_likely(&sched_clock_running))
		return 0;
	return sched_clock();
}

void sched_clock_init(void)
{
	static_branch_enable(&sched_clock_running);
	unsigned long flags;
	local_irq_save(flags);
	generic_sched_clock_init();
	local_irq_restore(flags);
}

u64 running_clock(void)
{
	return local_clock();
}
