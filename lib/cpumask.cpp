// The out-of-line CPU-mask walks.
#include <ombri/cpumask.h>
#include <ombri/bug.h>

unsigned int cpumask_next(int n, const struct cpumask *srcp)
{
	return (unsigned int)find_next_bit(cpumask_bits(srcp), nr_cpumask_bits, (unsigned long)(n + 1));
}

unsigned int cpumask_next_and(int n, const struct cpumask *src1p, const struct cpumask *src2p)
{
	return (unsigned int)find_next_and_bit(cpumask_bits(src1p), cpumask_bits(src2p), nr_cpumask_bits,
					       (unsigned long)(n + 1));
}

unsigned int cpumask_any_but(const struct cpumask *mask, unsigned int cpu)
{
	unsigned int i;
	for (i = cpumask_next(-1, mask); i < nr_cpu_ids; i = cpumask_next((int)i, mask))
		if (i != cpu)
			break;
	return i;
}

unsigned int cpumask_next_wrap(int n, const struct cpumask *mask, int start, bool wrap)
{
	unsigned int next;
again:
	next = cpumask_next(n, mask);
	// Back at the start: every CPU has been visited once.
	if (wrap && n < start && next >= (unsigned int)start)
		return nr_cpumask_bits;
	if (next >= nr_cpumask_bits) {
		wrap = true;
		n = -1;
		goto again;
	}
	return next;
}

unsigned int cpumask_local_spread(unsigned int i, int node)
{
	unsigned int cpu;
	unsigned int online = cpumask_weight(cpu_online_mask);

	BUG_ON(online == 0);
	i %= online;
	// Without NUMA a node's CPUs are all online CPUs, so both walks are the online walk.
	(void)node;
	for (cpu = cpumask_first(cpu_online_mask); cpu < nr_cpu_ids; cpu = cpumask_next((int)cpu, cpu_online_mask))
		if (i-- == 0)
			return cpu;
	BUG();
}
