// PPI partitions: where clusters of CPUs wire different devices to the same private
// interrupt number, each cluster's device gets its own per-CPU interrupt, and the real
// line only dispatches to the one belonging to the CPU that took it.
#include <ombri/irqchip/irq-partition-percpu.h>
#include <ombri/irqchip/chained_irq.h>
#include <ombri/bitmap.h>
#include <ombri/bug.h>
#include <ombri/errno.h>
#include <ombri/seq_file.h>
#include <ombri/slab.h>
#include <ombri/smp.h>

namespace {

// Splits one per-CPU interrupt line among groups of CPUs, each seeing an interrupt of its own.
// partition_create_desc builds a domain whose hardware numbers are indexes into the parts array.
// Allocating an interrupt there marks its partition as in use and puts partition_handle_irq on the
// real line. When the line fires, that handler looks for a marked partition containing the current
// CPU and passes the interrupt on. In the other direction, the virtual chip's callbacks are
// forwarded to the real line's chip.
bool partition_check_cpu(struct partition_desc *part, unsigned int cpu, unsigned int hwirq)
{
	return cpumask_test_cpu(cpu, &part->parts[hwirq].mask);
}

// The partition's virtual interrupt acts on the real line, but only from a CPU of its own
// set: another partition's CPU must not mask or query a line it shares with nobody here.
struct partition_desc *part_of(struct irq_data *d) { return static_cast<struct partition_desc *>(d->chip_data); }
struct irq_chip *real_chip(struct partition_desc *part) { return irq_desc_get_chip(part->chained_desc); }
struct irq_data *real_data(struct partition_desc *part) { return irq_desc_get_irq_data(part->chained_desc); }
bool on_own_cpu(struct irq_data *d)
{
	return partition_check_cpu(part_of(d), smp_processor_id(), (unsigned int)d->hwirq);
}

// From a CPU outside the partition this silently does nothing, as the real line's mask bit is
// banked and would belong to another partition.
void partition_irq_mask(struct irq_data *d)
{
	struct partition_desc *part = part_of(d);
	struct irq_chip *chip = real_chip(part);
	if (on_own_cpu(d) && chip->irq_mask)
		chip->irq_mask(real_data(part));
}

void partition_irq_unmask(struct irq_data *d)
{
	struct partition_desc *part = part_of(d);
	struct irq_chip *chip = real_chip(part);
	if (on_own_cpu(d) && chip->irq_unmask)
		chip->irq_unmask(real_data(part));
}

// Unlike masking, a call from a foreign CPU is reported as -EINVAL, as is a real chip without this
// operation.
int partition_irq_set_irqchip_state(struct irq_data *d, enum irqchip_irq_state which, bool val)
{
	struct partition_desc *part = part_of(d);
	struct irq_chip *chip = real_chip(part);
	if (on_own_cpu(d) && chip->irq_set_irqchip_state)
		return chip->irq_set_irqchip_state(real_data(part), which, val);
	return -EINVAL;
}

int partition_irq_get_irqchip_state(struct irq_data *d, enum irqchip_irq_state which, bool *val)
{
	struct partition_desc *part = part_of(d);
	struct irq_chip *chip = real_chip(part);
	if (on_own_cpu(d) && chip->irq_get_irqchip_state)
		return chip->irq_get_irqchip_state(real_data(part), which, val);
	return -EINVAL;
}

// Not tied to the calling CPU, so any CPU may set the trigger, and it goes straight to the real
// line.
int partition_irq_set_type(struct irq_data *d, unsigned int type)
{
	struct partition_desc *part = part_of(d);
	struct irq_chip *chip = real_chip(part);
	if (chip->irq_set_type)
		return chip->irq_set_type(real_data(part), type);
	return -EINVAL;
}

// /proc/interrupts names the real PPI behind the partition: its chip and its number.
void partition_irq_print_chip(struct irq_data *d, struct seq_file *p)
{
	struct partition_desc *part = part_of(d);
	seq_printf(p, " %5s-%lu", real_chip(part)->name, real_data(part)->hwirq);
}

struct irq_chip partition_irq_chip = {
	.irq_mask = partition_irq_mask,
	.irq_unmask = partition_irq_unmask,
	.irq_set_type = partition_irq_set_type,
	.irq_print_chip = partition_irq_print_chip,
	.irq_get_irqchip_state = partition_irq_get_irqchip_state,
	.irq_set_irqchip_state = partition_irq_set_irqchip_state,
};

void partition_handle_irq(struct irq_desc *desc)
{
	struct partition_desc *part = static_cast<struct partition_desc *>(irq_desc_get_handler_data(desc));
	struct irq_chip *chip = irq_desc_get_chip(desc);
	unsigned int cpu = smp_processor_id();
	unsigned int hwirq;

	chained_irq_enter(chip, desc);
	// nr_parts serves as the "no match" value, and the bit walk also ends on it. With three
	// partitions and bits 0 and 2 set, a CPU of partition 2 stops at 2, while a CPU of the
	// unmarked partition 1 runs to 3 and the interrupt is reported as bad.
	hwirq = (unsigned int)part->nr_parts;
	if (part->bitmap) {
		for_each_set_bit(hwirq, part->bitmap, (unsigned int)part->nr_parts) {
			if (partition_check_cpu(part, cpu, hwirq))
				break;
		}
	}
	if (hwirq == (unsigned int)part->nr_parts)
		handle_bad_irq(desc);
	else
		generic_handle_irq(irq_find_mapping(part->domain, hwirq));
	chained_irq_exit(chip, desc);
}

int partition_domain_alloc(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs, void *arg)
{
	struct partition_desc *part = static_cast<struct partition_desc *>(domain->host_data);
	struct irq_fwspec *fwspec = static_cast<struct irq_fwspec *>(arg);
	unsigned long hwirq;
	unsigned int type;
	int ret;

	if (WARN_ON(nr_irqs != 1))
		return -EINVAL;
	// Without its in-use map the dispatcher could never find this partition; refuse it
	// rather than write through a map that was never allocated.
	if (!part->bitmap)
		return -ENOMEM;
	// This is the caller's own translate, kept when the operations were copied; it must yield a
	// partition index, which is range-checked next.
	ret = domain->ops->translate(domain, fwspec, &hwirq, &type);
	if (ret)
		return ret;
	if (hwirq >= (unsigned long)part->nr_parts)
		return -EINVAL;

	// Marked before the dispatcher is installed, because the dispatcher considers marked
	// partitions only. Later allocations install the same handler again with the same data.
	set_bit(hwirq, part->bitmap);
	irq_set_chained_handler_and_data(irq_desc_get_irq(part->chained_desc), partition_handle_irq, part);
	// Limits the per-CPU interrupt to the partition's CPUs. The mask is passed by pointer into the
	// parts array.
	irq_set_percpu_devid_partition(virq, &part->parts[hwirq].mask);
	irq_domain_set_info(domain, virq, hwirq, &partition_irq_chip, part, handle_percpu_devid_irq, NULL, NULL);
	irq_set_status_flags(virq, IRQ_NOAUTOEN);
	return 0;
}

void partition_domain_free(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs)
{
	WARN_ON(nr_irqs != 1);
	struct irq_data *d = irq_domain_get_irq_data(domain, virq);
	irq_set_handler(virq, NULL);
	irq_domain_reset_irq_data(d);
}

} // namespace

// Looks the partition up by pointer identity and returns its index, which is also its hardware
// number in the domain. If an id occurs twice the first entry wins; an unknown one warns and gives
// -EINVAL.
int partition_translate_id(struct partition_desc *desc, void *partition_id)
{
	int i;
	for (i = 0; i < desc->nr_parts; i++) {
		if (desc->parts[i].partition_id == partition_id)
			break;
	}
	if (WARN(i == desc->nr_parts, "Failed to find partition\n"))
		return -EINVAL;
	return i;
}

// The caller must supply select and translate. The parts array is stored by reference, so it has
// to live as long as the descriptor. Null is returned if the descriptor or the domain cannot be
// created.
struct partition_desc *partition_create_desc(struct fwnode_handle *fwnode, struct partition_affinity *parts,
					     int nr_parts, int chained_irq, const struct irq_domain_ops *ops)
{
	if (WARN_ON(!ops->select || !ops->translate))
		return NULL;

	auto *desc = static_cast<struct partition_desc *>(kzalloc(sizeof(struct partition_desc), GFP_KERNEL));
	if (!desc)
		return NULL;
	// The operations are copied so that alloc and free can be replaced without touching the
	// caller's table. The domain is given this copy, so the descriptor must outlive it.
	desc->ops = *ops;
	desc->ops.alloc = partition_domain_alloc;
	desc->ops.free = partition_domain_free;

	struct irq_domain *d = irq_domain_create_linear(fwnode, (unsigned int)nr_parts, &desc->ops, desc);
	if (!d) {
		kfree(desc);
		return NULL;
	}
	desc->domain = d;
	desc->bitmap = bitmap_zalloc((unsigned int)nr_parts, GFP_KERNEL);
	// A missing bitmap does not fail the creation: the descriptor is returned, but each later
	// allocation is refused with -ENOMEM.
	WARN_ON(!desc->bitmap);
	desc->chained_desc = irq_to_desc((unsigned int)chained_irq);
	desc->nr_parts = nr_parts;
	desc->parts = parts;
	return desc;
}

// Accepts null, so the result of a failed partition_create_desc can be passed straight in.
struct irq_domain *partition_get_domain(struct partition_desc *dsc)
{
	return dsc ? dsc->domain : NULL;
}
