// Interrupts and CPU hotplug: the CPU that goes offline hands its interrupts to others, and a
// CPU that comes back takes its managed interrupts again.
#include "internals.h"

#include <ombri/bitmap.h>
#include <ombri/cpumask.h>
#include <ombri/printk.h>
#include <ombri/ratelimit.h>
#include <ombri/smp.h>

namespace {

// Whether the line must move off the dying CPU (which is no longer online).
bool irq_needs_fixup(struct irq_data *d, unsigned int cpu)
{
	const struct cpumask *m = irq_data_get_effective_affinity_mask(d);
	if (cpumask_empty(m))
		m = irq_data_get_affinity_mask(d);
	if (cpumask_any_but(m, cpu) < nr_cpu_ids && !cpumask_intersects(m, cpu_online_mask)) {
		// Other CPUs were named, yet none of them is online: a CPU went without the line.
		pr_info("Eff. affinity %*pbl of IRQ %u contains only offline CPUs after offlining CPU %u\n",
			cpumask_pr_args(m), irq_desc_get_irq(irq_data_to_desc(d)), cpu);
		return true;
	}
	return cpumask_test_cpu(cpu, m);
}

void and_not_isolated(struct cpumask *dst, const struct cpumask *src)
{
	bitmap_andnot(cpumask_bits(dst), cpumask_bits(src), cpumask_bits(cpu_isolated_mask), nr_cpumask_bits);
}

// With the descriptor lock held; true when the line's affinity had to be broken.
bool migrate_one_irq(struct irq_desc *desc, unsigned int cpu)
{
	struct irq_data *d = irq_desc_get_irq_data(desc);
	struct irq_chip *chip = d->chip;
	if (!chip || !chip->irq_set_affinity)
		return false;
	if (irqd_has(d, IRQD_PER_CPU) || !irqd_is_started(d) || !irq_needs_fixup(d, cpu))
		return false;

	struct cpumask target;
	and_not_isolated(&target, irq_data_get_affinity_mask(d));
	bool broken = false;
	if (!cpumask_intersects(&target, cpu_online_mask)) {
		if (irqd_affinity_is_managed(d)) {
			// Its CPUs are gone: it sleeps with its affinity until one of them returns.
			irqd_set(d, IRQD_MANAGED_SHUTDOWN);
			irq_line_shutdown_deactivate(desc);
			return false;
		}
		const struct cpumask *wanted = desc->affinity_hint ? desc->affinity_hint : &irq_default_affinity;
		struct cpumask avail;
		and_not_isolated(&avail, wanted);
		cpumask_and(&avail, &avail, cpu_online_mask);
		if (cpumask_empty(&avail)) {
			and_not_isolated(&avail, cpu_online_mask);
			if (cpumask_empty(&avail))
				cpumask_copy(&avail, cpu_online_mask);
		}
		cpumask_clear(&target);
		cpumask_set_cpu(cpumask_first(&avail), &target);
		broken = true;
	}
	int err = irq_set_affinity_locked(d, &target, false);
	if (err) {
		pr_warn_ratelimited("IRQ%u: set affinity failed(%d).\n", irq_desc_get_irq(desc), err);
		return false;
	}
	return broken;
}

void irq_restore_affinity_of_irq(struct irq_desc *desc, unsigned int cpu)
{
	struct irq_data *d = irq_desc_get_irq_data(desc);
	const struct cpumask *affinity = irq_data_get_affinity_mask(d);
	if (!irqd_affinity_is_managed(d) || !desc->action || !d->chip || !cpumask_test_cpu(cpu, affinity))
		return;
	if (irqd_has(d, IRQD_MANAGED_SHUTDOWN)) {
		irq_line_startup(desc, true, false);
		return;
	}
	// A line with one target picked a CPU when its last one left; spread it again.
	if (!irqd_has(d, IRQD_SINGLE_TARGET))
		irq_set_affinity_locked(d, affinity, false);
}

} // namespace

void irq_migrate_all_off_this_cpu(void)
{
	const unsigned int cpu = smp_processor_id();
	for (unsigned int irq = irq_get_next_irq(0); irq < (unsigned int)nr_irqs; irq = irq_get_next_irq(irq + 1)) {
		struct irq_desc *desc = irq_to_desc(irq);
		if (!desc)
			continue;
		raw_spin_lock(&desc->lock);
		bool broken = migrate_one_irq(desc, cpu);
		raw_spin_unlock(&desc->lock);
		if (broken)
			pr_info_ratelimited("IRQ %u: no longer affine to CPU%u\n", irq, cpu);
	}
}

int irq_affinity_online_cpu(unsigned int cpu)
{
	irq_lock_sparse();
	for (unsigned int irq = irq_get_next_irq(0); irq < (unsigned int)nr_irqs; irq = irq_get_next_irq(irq + 1)) {
		struct irq_desc *desc = irq_to_desc(irq);
		if (!desc)
			continue;
		unsigned long flags;
		raw_spin_lock_irqsave(&desc->lock, flags);
		irq_restore_affinity_of_irq(desc, cpu);
		raw_spin_unlock_irqrestore(&desc->lock, flags);
	}
	irq_unlock_sparse();
	return 0;
}
