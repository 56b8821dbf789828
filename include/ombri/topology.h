/* CPU topology and capacity: the CPUs that share a core (thread siblings), a cluster (core
 * siblings) and a last-level cache, and each CPU's compute capacity in units of 1024 (the
 * largest CPU at its highest frequency). drivers/base/arch_topology.cpp keeps them. */
#ifndef OMBRI_TOPOLOGY_H
#define OMBRI_TOPOLOGY_H

#include <ombri/cpumask.h>
#include <ombri/percpu.h>

#define SCHED_CAPACITY_SHIFT 10
#define SCHED_CAPACITY_SCALE (1UL << SCHED_CAPACITY_SHIFT)

struct cpu_topology {
	int thread_id;
	int core_id;
	int package_id;
	int llc_id;
	cpumask_t thread_sibling;
	cpumask_t core_sibling;
	cpumask_t llc_sibling;
};

struct device_node;

__BEGIN_DECLS
extern struct cpu_topology cpu_topology[NR_CPUS];
DECLARE_PER_CPU(unsigned long, cpu_scale);
DECLARE_PER_CPU(unsigned long, freq_scale);
DECLARE_PER_CPU(unsigned long, max_freq_scale);

void init_cpu_topology(void);
void reset_cpu_topology(void);
void store_cpu_topology(unsigned int cpu);
void update_siblings_masks(unsigned int cpu);
void remove_cpu_topology(unsigned int cpu);
const struct cpumask *cpu_coregroup_mask(int cpu);
void topology_set_cpu_scale(unsigned int cpu, unsigned long capacity);
void topology_normalize_cpu_scale(void);
bool topology_parse_cpu_capacity(struct device_node *cpu_node, int cpu);
int topology_update_cpu_topology(void);
void arch_set_freq_scale(const struct cpumask *cpus, unsigned long cur_freq, unsigned long max_freq);
void arch_set_max_freq_scale(const struct cpumask *cpus, unsigned long policy_max_freq);
__END_DECLS

static inline unsigned long topology_get_cpu_scale(int cpu) { return per_cpu(cpu_scale, cpu); }
static inline unsigned long topology_get_freq_scale(int cpu) { return per_cpu(freq_scale, cpu); }
static inline unsigned long topology_get_max_freq_scale(int cpu) { return per_cpu(max_freq_scale, cpu); }
static inline const struct cpumask *topology_sibling_cpumask(unsigned int cpu) { return &cpu_topology[cpu].thread_sibling; }
static inline const struct cpumask *topology_core_cpumask(unsigned int cpu) { return &cpu_topology[cpu].core_sibling; }
#define topology_physical_package_id(cpu) (cpu_topology[cpu].package_id)
#define topology_core_id(cpu) (cpu_topology[cpu].core_id)

/* One memory node holds every CPU. */
static inline const struct cpumask *cpumask_of_node(int node)
{
	(void)node;
	return cpu_online_mask;
}

#endif
