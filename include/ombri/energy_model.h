/* The energy model of CPU performance domains: for every group of CPUs that change
 * frequency together, its performance states with their power and a cost derived from it,
 * which energy-aware placement compares (kernel/power/energy_model.cpp). */
#ifndef OMBRI_ENERGY_MODEL_H
#define OMBRI_ENERGY_MODEL_H

#include <ombri/cpumask.h>
#include <ombri/types.h>

#define EM_CPU_MAX_POWER 0xFFFF

struct em_cap_state {
	unsigned long frequency; /* kHz */
	unsigned long power;     /* mW */
	unsigned long cost;
};

struct em_perf_domain {
	struct em_cap_state *table;
	int nr_cap_states;
	struct cpumask cpus;
};

/* Rounds *freq up to the next performance state of cpu and answers its frequency and
 * power; 0 or a negative error. */
struct em_data_callback {
	int (*active_power)(unsigned long *power, unsigned long *freq, int cpu);
};

__BEGIN_DECLS
int em_register_perf_domain(const struct cpumask *span, unsigned int nr_states, struct em_data_callback *cb);
struct em_perf_domain *em_cpu_get(int cpu);
/* The energy of a domain whose busiest CPU has max_util and whose CPUs sum_util, at the
 * state that fits max_util with a quarter of headroom; cpu_cap is one CPU's capacity. */
unsigned long em_pd_energy(struct em_perf_domain *pd, unsigned long max_util, unsigned long sum_util,
			   unsigned long cpu_cap);
__END_DECLS

#endif
