/* Spreading the vectors of a multi-queue device over the CPUs: which vectors the kernel
 * binds (managed) and to which CPUs. */
#ifndef OMBRI_IRQ_AFFINITY_H
#define OMBRI_IRQ_AFFINITY_H

#include <ombri/types.h>
#include <ombri/irqdesc.h>

#define IRQ_AFFINITY_MAX_SETS 4

/* A caller's request: vectors before and after the spread ones are left unbound, the rest
 * divided into up to four sets that calc_sets sizes for the number of spreadable vectors. */
struct irq_affinity {
	unsigned int pre_vectors;
	unsigned int post_vectors;
	unsigned int nr_sets;
	unsigned int set_size[IRQ_AFFINITY_MAX_SETS];
	void (*calc_sets)(struct irq_affinity *affd, unsigned int nvecs);
	void *priv;
};

static_assert(sizeof(struct irq_affinity_desc) == 16, "one mask and the managed flag");

__BEGIN_DECLS
/* nvecs descriptors the caller frees with kfree, or NULL (nothing to spread, too many sets,
 * no memory). */
struct irq_affinity_desc *irq_create_affinity_masks(unsigned int nvecs, struct irq_affinity *affd);
unsigned int irq_calc_affinity_vectors(unsigned int minvec, unsigned int maxvec, const struct irq_affinity *affd);
void irq_affinity_default_sets(struct irq_affinity *affd, unsigned int affvecs);
__END_DECLS

#endif
