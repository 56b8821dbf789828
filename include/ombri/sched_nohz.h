/* What timers ask the scheduler about idle and tickless CPUs. */
#ifndef OMBRI_SCHED_NOHZ_H
#define OMBRI_SCHED_NOHZ_H

#include <ombri/types.h>

__BEGIN_DECLS
/* The CPU that should host a new unpinned timer: the local one unless it idles and
 * another CPU is busy. */
int get_nohz_timer_target(void);
/* Makes a tickless idle CPU look at its timers again. */
void wake_up_nohz_cpu(int cpu);
/* The CPU stops its tick while idle: its balancing is left to a busy CPU's. */
void nohz_balance_enter_idle(int cpu);
__END_DECLS

#endif
