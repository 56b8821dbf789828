/* One per-CPU interrupt number split between CPU sets, each set reached through its own
 * virtual interrupt. */
#ifndef OMBRI_IRQCHIP_IRQ_PARTITION_PERCPU_H
#define OMBRI_IRQCHIP_IRQ_PARTITION_PERCPU_H

#include <ombri/cpumask.h>
#include <ombri/irqdomain.h>
#include <ombri/irqdesc.h>

/* Describes one per-CPU interrupt shared out among CPU sets: each entry pairs a mask with an
   opaque identity pointer, and the descriptor joins those entries to an interrupt domain and to
   the descriptor of the chained parent line. */
struct partition_affinity {
	struct cpumask mask;
	void *partition_id;
};

struct partition_desc {
	int nr_parts;
	/* The array carries no length of its own; nr_parts bounds it. */
	struct partition_affinity *parts;
	struct irq_domain *domain;
	struct irq_desc *chained_desc;
	unsigned long *bitmap;
	struct irq_domain_ops ops;
};

__BEGIN_DECLS
int partition_translate_id(struct partition_desc *desc, void *partition_id);
struct partition_desc *partition_create_desc(struct fwnode_handle *fwnode, struct partition_affinity *parts,
					     int nr_parts, int chained_irq, const struct irq_domain_ops *ops);
struct irq_domain *partition_get_domain(struct partition_desc *dsc);
__END_DECLS

#endif
