/* Message-signalled interrupts.
 *
 * PLACEHOLDER until MSI domains land with the ITS (that work replaces this header with the
 * full record): only the field the interrupt core writes. */
#ifndef OMBRI_MSI_H
#define OMBRI_MSI_H

struct msi_desc {
	unsigned int irq;
};

static inline void msi_desc_set_irq(struct msi_desc *entry, unsigned int irq) { entry->irq = irq; }

#endif
