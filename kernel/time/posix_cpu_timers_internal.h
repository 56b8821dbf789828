/* The process CPU-time samples the interval timers read. */
#ifndef KERNEL_TIME_POSIX_CPU_TIMERS_INTERNAL_H
#define KERNEL_TIME_POSIX_CPU_TIMERS_INTERNAL_H

#include <ombri/types.h>

struct task_struct;

/* The process's time of sample kind `clock_idx` (CPUCLOCK_PROF, CPUCLOCK_VIRT or
 * CPUCLOCK_SCHED), in ns. */
u64 cpu_clock_sample_group_now(unsigned int clock_idx, struct task_struct *tsk);

#endif
