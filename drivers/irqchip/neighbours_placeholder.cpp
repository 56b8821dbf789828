// PLACEHOLDER: see neighbours_placeholder.h.
#include "neighbours_placeholder.h"

#include <ombri/percpu.h>
#include <ombri/smp.h>
#include <asm/processor.h>

void (*smp_cross_call)(const struct cpumask *mask, unsigned int ipinr);

namespace {
unsigned long ipi_counts[NR_CPUS][NR_IPI];
}

int uncached_logk(int type, void *value)
{
	(void)type;
	(void)value;
	return 0;
}

void set_smp_cross_call(void (*fn)(const struct cpumask *mask, unsigned int ipinr))
{
	smp_cross_call = fn;
}

void handle_IPI(int ipinr, struct pt_regs *regs)
{
	(void)regs;
	if (ipinr >= 0 && ipinr < NR_IPI)
		__atomic_add_fetch(&ipi_counts[raw_smp_processor_id()][ipinr], 1, __ATOMIC_RELAXED);
}

unsigned long ipi_received(unsigned int cpu, unsigned int ipinr)
{
	return cpu < NR_CPUS && ipinr < NR_IPI ? __atomic_load_n(&ipi_counts[cpu][ipinr], __ATOMIC_RELAXED) : 0;
}

void register_syscore_ops(struct syscore_ops *ops)
{
	(void)ops;
}

