/* CPU topology: the CPUs that share a core (thread siblings) and a cluster (core siblings).
 *
 * PLACEHOLDER: until the arm64 CPU topology work lands (it fills these masks from the
 * MPIDR affinity levels or the device tree's cpu-map, and deletes this placeholder): a mask
 * nobody has filled means the CPU shares its core and cluster with no other CPU, which is
 * what QEMU's virt machine describes. The masks are plain data so that the topology code,
 * and tests, can fill them. */
#ifndef OMBRI_TOPOLOGY_H
#define OMBRI_TOPOLOGY_H

#include <ombri/cpumask.h>

struct cpu_topology {
	struct cpumask thread_sibling;
	struct cpumask core_sibling;
};

__BEGIN_DECLS
extern struct cpu_topology cpu_topology[NR_CPUS];
const struct cpumask *topology_sibling_cpumask(unsigned int cpu);
const struct cpumask *topology_core_cpumask(unsigned int cpu);
__END_DECLS

/* One memory node holds every CPU. */
static inline const struct cpumask *cpumask_of_node(int node)
{
	(void)node;
	return cpu_online_mask;
}

#endif
