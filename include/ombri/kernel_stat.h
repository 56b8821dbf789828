/* Per-CPU kernel statistics.
 *
 * PLACEHOLDER until CPU-time accounting lands with the scheduler (that work replaces this
 * header and kernel/sched/kstat_placeholder.cpp): only the interrupt sum is kept yet. */
#ifndef OMBRI_KERNEL_STAT_H
#define OMBRI_KERNEL_STAT_H

#include <ombri/percpu.h>

struct kernel_stat {
	unsigned long irqs_sum;
};

__BEGIN_DECLS
DECLARE_PER_CPU(struct kernel_stat, kstat);
__END_DECLS

#define kstat_this_cpu this_cpu_ptr(&kstat)
#define kstat_cpu(cpu) per_cpu(kstat, cpu)

#endif
