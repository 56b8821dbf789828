/* A CPU-frequency policy: the CPUs whose frequency moves together. The frequency core fills
 * and keeps these records; the scheduler reads only which CPUs may change a policy. */
#ifndef OMBRI_CPUFREQ_H
#define OMBRI_CPUFREQ_H

#include <ombri/cpumask.h>
#include <ombri/types.h>

struct cpufreq_policy {
	struct cpumask cpus; /* online CPUs of the policy */
	bool dvfs_possible_from_any_cpu; /* any CPU may change this policy's frequency */
	unsigned int min, max; /* the frequency limits, kHz */
	unsigned int cpu;      /* the CPU that manages the policy */
};

__BEGIN_DECLS
/* Every policy's governor stops before devices suspend and starts after they resume. */
void cpufreq_suspend(void);
void cpufreq_resume(void);
__END_DECLS

#endif
