// PLACEHOLDER: raising softirqs before they can run (see <ombri/softirq.h>).
#include <ombri/softirq.h>

unsigned long softirq_pending_placeholder[NR_CPUS];

void raise_softirq_irqoff(unsigned int nr)
{
	__atomic_fetch_or(&softirq_pending_placeholder[smp_processor_id()], 1UL << nr, __ATOMIC_RELAXED);
}

void raise_softirq(unsigned int nr)
{
	raise_softirq_irqoff(nr);
}
