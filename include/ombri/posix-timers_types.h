/* The CPU-timer queues every thread and process carries, apart from the rest of the POSIX
 * timer records so that the task and signal records can embed them cheaply. */
#ifndef OMBRI_POSIX_TIMERS_TYPES_H
#define OMBRI_POSIX_TIMERS_TYPES_H

#include <ombri/timerqueue.h>
#include <ombri/types.h>

/* The sample kinds of a CPU-time clock (profiling, virtual, scheduler), and the number of
 * them. */
#define CPUCLOCK_MAX 3

#define CPU_TIMER_NONE (~0ULL)

struct posix_cputimer_base {
	/* The earliest expiry queued, CPU_TIMER_NONE when none. */
	u64 nextevt;
	struct timerqueue_head tqhead;
};

/* The CPU timers of a thread or of a process, one base per sample kind. */
struct posix_cputimers {
	struct posix_cputimer_base bases[CPUCLOCK_MAX];
	unsigned int timers_active;
	unsigned int expiry_active;
};

#endif
