// What the GIC drivers share: the virtualisation record of the interrupt controller,
// published once at probe, and the chip and domain operations both generations do alike.
#include "irq-gic-common.h"

#include <ombri/bug.h>
#include <ombri/cpumask.h>
#include <ombri/errno.h>
#include <ombri/irqchip/arm-gic-common.h>
#include <ombri/irqchip/arm-gic-v3.h>
#include <ombri/irqdesc.h>

namespace {
struct gic_kvm_info gic_kvm_info_copy;
bool gic_kvm_info_set;
} // namespace

void gic_set_kvm_info(const struct gic_kvm_info *info)
{
	if (WARN_ON(gic_kvm_info_set))
		return;
	gic_kvm_info_copy = *info;
	gic_kvm_info_set = true;
}

const struct gic_kvm_info *gic_get_kvm_info(void) { return gic_kvm_info_set ? &gic_kvm_info_copy : nullptr; }

void gic_common_eoimode1_mask(struct irq_data *d, gic_bank_poke_fn poke)
{
	poke(d, GICD_ICENABLER);
	if (irqd_has(d, IRQD_FORWARDED_TO_VCPU))
		poke(d, GICD_ICACTIVER);
}

int gic_common_get_irqchip_state(struct irq_data *d, enum irqchip_irq_state which, bool *val,
				 gic_bank_peek_fn peek)
{
	switch (which) {
	case IRQCHIP_STATE_PENDING: *val = peek(d, GICD_ISPENDR); return 0;
	case IRQCHIP_STATE_ACTIVE: *val = peek(d, GICD_ISACTIVER); return 0;
	case IRQCHIP_STATE_MASKED: *val = !peek(d, GICD_ISENABLER); return 0;
	default: return -EINVAL;
	}
}

int gic_common_set_irqchip_state(struct irq_data *d, enum irqchip_irq_state which, bool val,
				 gic_bank_poke_fn poke)
{
	u32 reg;
	switch (which) {
	case IRQCHIP_STATE_PENDING: reg = val ? GICD_ISPENDR : GICD_ICPENDR; break;
	case IRQCHIP_STATE_ACTIVE: reg = val ? GICD_ISACTIVER : GICD_ICACTIVER; break;
	case IRQCHIP_STATE_MASKED: reg = val ? GICD_ICENABLER : GICD_ISENABLER; break;
	default: return -EINVAL;
	}
	poke(d, reg);
	return 0;
}

void gic_common_set_forwarded(struct irq_data *d, void *vcpu)
{
	if (vcpu)
		irqd_set(d, IRQD_FORWARDED_TO_VCPU);
	else
		irqd_clear(d, IRQD_FORWARDED_TO_VCPU);
}

void gic_common_set_effective_cpu(struct irq_data *d, unsigned int cpu)
{
	cpumask_clear(irq_data_get_effective_affinity_mask(d));
	cpumask_set_cpu(cpu, irq_data_get_effective_affinity_mask(d));
}

void gic_common_map_percpu(struct irq_domain *d, unsigned int irq, unsigned long hw, struct irq_chip *chip)
{
	irq_set_percpu_devid(irq);
	irq_domain_set_info(d, irq, hw, chip, d->host_data, handle_percpu_devid_irq, NULL, NULL);
	irq_set_status_flags(irq, IRQ_NOAUTOEN);
}

void gic_common_map_shared(struct irq_domain *d, unsigned int irq, unsigned long hw, struct irq_chip *chip)
{
	irq_domain_set_info(d, irq, hw, chip, d->host_data, handle_fasteoi_irq, NULL, NULL);
	irq_clear_status_flags(irq, IRQ_NOPROBE);
	irqd_set(irq_desc_get_irq_data(irq_to_desc(irq)), IRQD_SINGLE_TARGET);
}

int gic_common_translate_twocell(const struct irq_fwspec *fwspec, unsigned long *hwirq, unsigned int *type)
{
	if (fwspec->param_count != 2)
		return -EINVAL;
	*hwirq = fwspec->param[0];
	*type = fwspec->param[1];
	WARN_ON(*type == IRQ_TYPE_NONE);
	return 0;
}

int gic_common_domain_alloc(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs, void *arg,
			    int (*translate)(struct irq_domain *, struct irq_fwspec *, unsigned long *, unsigned int *),
			    int (*map)(struct irq_domain *, unsigned int, unsigned long))
{
	unsigned long hwirq;
	unsigned int type;
	int ret = translate(domain, static_cast<struct irq_fwspec *>(arg), &hwirq, &type);
	if (ret)
		return ret;
	for (unsigned int i = 0; i < nr_irqs; i++) {
		ret = map(domain, virq + i, hwirq + i);
		if (ret) {
			gic_common_domain_free(domain, virq, i);
			return ret;
		}
	}
	return 0;
}

void gic_common_domain_free(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs)
{
	for (unsigned int i = 0; i < nr_irqs; i++) {
		irq_set_handler(virq + i, NULL);
		irq_domain_reset_irq_data(irq_domain_get_irq_data(domain, virq + i));
	}
}
