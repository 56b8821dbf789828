/* The scheduler's frequency-update hooks: a governor installs one per CPU, and the
 * scheduler calls it, with that CPU's run-queue lock held and interrupts off, when the CPU's
 * load may have changed. */
#ifndef OMBRI_SCHED_CPUFREQ_H
#define OMBRI_SCHED_CPUFREQ_H

#include <ombri/types.h>

#define SCHED_CPUFREQ_IOWAIT (1U << 0)		/* a task woke after I/O */
#define SCHED_CPUFREQ_MIGRATION (1U << 1)
#define SCHED_CPUFREQ_INTERCLUSTER_MIG (1U << 3) /* a task moved between clusters */
#define SCHED_CPUFREQ_WALT (1U << 4)
#define SCHED_CPUFREQ_PL (1U << 5)		/* a predicted-load update */
#define SCHED_CPUFREQ_EARLY_DET (1U << 6)
#define SCHED_CPUFREQ_CONTINUE (1U << 8)	/* more updates follow: do not act yet */

struct cpufreq_policy;

struct update_util_data {
	void (*func)(struct update_util_data *data, u64 time, unsigned int flags);
};

__BEGIN_DECLS
/* Installs data as cpu's hook, calling func; a missing argument or a hook already there
 * warns and installs nothing. */
void cpufreq_add_update_util_hook(int cpu, struct update_util_data *data,
				  void (*func)(struct update_util_data *data, u64 time, unsigned int flags));
/* Takes cpu's hook away; its record may be freed after an RCU grace period. */
void cpufreq_remove_update_util_hook(int cpu);
/* Whether the executing CPU may change policy's frequency from the hook. */
bool cpufreq_this_cpu_can_update(struct cpufreq_policy *policy);
/* The hook of cpu, or null: read under RCU (the run-queue lock with interrupts off is one). */
struct update_util_data *cpufreq_update_util_hook(int cpu);
__END_DECLS

#endif
