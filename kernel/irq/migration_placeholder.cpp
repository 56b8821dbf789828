// PLACEHOLDER for moving a dying CPU's interrupts away, until the interrupt-migration work
// lands (it deletes this file and serves irq_migrate_all_off_this_cpu in full): each line
// aimed at the CPU that goes offline is re-targeted at an online CPU of its affinity, or at
// any online CPU when none of its affinity is left. Per-CPU lines stay: they die with the CPU.
#include <ombri/cpumask.h>
#include <ombri/interrupt.h>
#include <ombri/irq.h>
#include <ombri/irqdesc.h>
#include <ombri/smp.h>
#include <ombri/spinlock.h>

__BEGIN_DECLS
void irq_migrate_all_off_this_cpu(void);
__END_DECLS

void irq_migrate_all_off_this_cpu(void)
{
	const unsigned int cpu = smp_processor_id();
	for (unsigned int irq = irq_get_next_irq(0); irq < (unsigned int)nr_irqs; irq = irq_get_next_irq(irq + 1)) {
		struct irq_desc *desc = irq_to_desc(irq);
		if (!desc)
			continue;
		raw_spin_lock(&desc->lock);
		struct irq_data *d = &desc->irq_data;
		if (!(desc->status_use_accessors & IRQ_PER_CPU) && d->chip && d->chip->irq_set_affinity &&
		    cpumask_test_cpu(cpu, irq_data_get_effective_affinity_mask(d))) {
			struct cpumask dest;
			if (!cpumask_and(&dest, irq_data_get_affinity_mask(d), cpu_online_mask))
				cpumask_copy(&dest, cpu_online_mask);
			irq_set_affinity_locked(d, &dest, false);
		}
		raw_spin_unlock(&desc->lock);
	}
}
