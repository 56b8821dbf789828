/* What the GICv2 and GICv3 drivers do alike: their distributors keep one bit per interrupt in
 * banks of set and clear registers at the same offsets, so the chip operations that only
 * choose a bank, and the domain operations over the hardware numbers, are shared here. Each
 * driver hands in its own bank accessors (a v3 one waits for the write to take effect). */
#ifndef DRIVERS_IRQCHIP_IRQ_GIC_COMMON_H
#define DRIVERS_IRQCHIP_IRQ_GIC_COMMON_H

#include <ombri/interrupt.h>
#include <ombri/irq.h>
#include <ombri/irqdomain.h>
#include <ombri/types.h>

__BEGIN_DECLS
/* The interrupt's bit in the bank at that distributor offset: read it, or write it alone. */
typedef int (*gic_bank_peek_fn)(struct irq_data *d, u32 offset);
typedef void (*gic_bank_poke_fn)(struct irq_data *d, u32 offset);

/* Masking with split priority drop and deactivation: a line forwarded to a guest is also
 * deactivated, since the guest can no longer do it. */
void gic_common_eoimode1_mask(struct irq_data *d, gic_bank_poke_fn poke);
/* Pending, active and masked state through the banks; -EINVAL for any other state. */
int gic_common_get_irqchip_state(struct irq_data *d, enum irqchip_irq_state which, bool *val,
				 gic_bank_peek_fn peek);
int gic_common_set_irqchip_state(struct irq_data *d, enum irqchip_irq_state which, bool val,
				 gic_bank_poke_fn poke);
/* Marks the line forwarded to a virtual CPU (vcpu non-null) or taken back. */
void gic_common_set_forwarded(struct irq_data *d, void *vcpu);
/* The one CPU a routed line now targets. */
void gic_common_set_effective_cpu(struct irq_data *d, unsigned int cpu);

/* Mapping one line of the root domain: a private peripheral line is per CPU and starts
 * disabled; a shared one is handled with one end-of-interrupt and targets one CPU. */
void gic_common_map_percpu(struct irq_domain *d, unsigned int irq, unsigned long hw, struct irq_chip *chip);
void gic_common_map_shared(struct irq_domain *d, unsigned int irq, unsigned long hw, struct irq_chip *chip);

/* A specifier of a firmware node that is not a device-tree node: two cells, the hardware
 * number and the trigger type; -EINVAL for another count. */
int gic_common_translate_twocell(const struct irq_fwspec *fwspec, unsigned long *hwirq, unsigned int *type);
/* Allocation of nr_irqs consecutive lines from the specifier's first: each mapped by map; a
 * failed map undoes those before it. */
int gic_common_domain_alloc(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs, void *arg,
			    int (*translate)(struct irq_domain *, struct irq_fwspec *, unsigned long *, unsigned int *),
			    int (*map)(struct irq_domain *, unsigned int, unsigned long));
void gic_common_domain_free(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs);
__END_DECLS

#endif
