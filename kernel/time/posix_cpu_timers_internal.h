/* The process CPU-time samples the interval timers read. */
#ifndef KERNEL_TIME_POSIX_CPU_TIMERS_INTERNAL_H
#define KERNEL_TIME_POSIX_CPU_TIMERS_INTERNAL_H

#include <ombri/types.h>

struct k_itimer;
struct list_head;
struct task_struct;
struct timerqueue_head;

/* Due timers taken off one base per tick: one less than this, the rest wait a tick. */
#define MAX_COLLECTED 20

/* The process's time of sample kind `clock_idx` (CPUCLOCK_PROF, CPUCLOCK_VIRT or
 * CPUCLOCK_SCHED), in ns. */
u64 cpu_clock_sample_group_now(unsigned int clock_idx, struct task_struct *tsk);
/* A periodic timer's expiry moved to the first interval boundary after `now`, every interval
 * skipped counted as an overrun; the new expiry. */
u64 bump_cpu_timer(struct k_itimer *timer, u64 now);
/* Moves the base's due timers to `firing`; the base's next expiry. */
u64 collect_timerqueue(struct timerqueue_head *head, struct list_head *firing, u64 now);

#endif
