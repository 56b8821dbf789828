// PLACEHOLDER for the CPU topology masks until the arm64 topology work fills them (see
// include/ombri/topology.h): an unfilled mask stands for the CPU alone.
#include <ombri/topology.h>


struct cpu_topology cpu_topology[NR_CPUS];

namespace {

struct cpumask single_cpu_masks[NR_CPUS];

const struct cpumask *or_self(const struct cpumask *m, unsigned int cpu)
{
	if (!cpumask_empty(m))
		return m;
	struct cpumask *self = &single_cpu_masks[cpu];
	if (!cpumask_test_cpu(cpu, self))
		cpumask_set_cpu(cpu, self);
	return self;
}

} // namespace

const struct cpumask *topology_sibling_cpumask(unsigned int cpu)
{
	return or_self(&cpu_topology[cpu].thread_sibling, cpu);
}

const struct cpumask *topology_core_cpumask(unsigned int cpu)
{
	return or_self(&cpu_topology[cpu].core_sibling, cpu);
}
