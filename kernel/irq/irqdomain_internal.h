/* What the flat and the hierarchical halves of the domain layer share. */
#ifndef KERNEL_IRQ_IRQDOMAIN_INTERNAL_H
#define KERNEL_IRQ_IRQDOMAIN_INTERNAL_H

#include "internals.h"
#include <ombri/irqdomain.h>

__BEGIN_DECLS
extern struct list_head irq_domain_registry;
/* Records one level of a line in its domain's reverse map, or removes it. */
void irq_domain_revmap_set(struct irq_domain *domain, struct irq_data *data);
void irq_domain_revmap_clear(struct irq_domain *domain, unsigned long hwirq);
/* Descriptors for a new mapping: exactly at virq when it is not negative, else near hwirq. */
int irq_domain_alloc_descs(int virq, unsigned int cnt, unsigned long hwirq, int node,
			   const struct irq_affinity_desc *affinity);
__END_DECLS

/* The registry mutex for the rest of the block. */
class registry_guard {
public:
	registry_guard() { mutex_lock(&irq_domain_registry_mutex); }
	~registry_guard() { mutex_unlock(&irq_domain_registry_mutex); }
	registry_guard(const registry_guard &) = delete;
	registry_guard &operator=(const registry_guard &) = delete;
};

#endif
