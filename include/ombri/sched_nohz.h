/* What timers ask the scheduler about tickless CPUs.
 *
 * PLACEHOLDER until the scheduler lands (it replaces this header and deletes
 * kernel/sched/nohz_placeholder.cpp). No CPU can stop its tick yet, so the best target for
 * an unpinned timer is the CPU arming it and no CPU ever needs a kick. */
#ifndef OMBRI_SCHED_NOHZ_H
#define OMBRI_SCHED_NOHZ_H

#include <ombri/types.h>

__BEGIN_DECLS
int get_nohz_timer_target(void);
void wake_up_nohz_cpu(int cpu);
__END_DECLS

#endif
