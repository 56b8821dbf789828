/* Message-signalled interrupts.
 *
 * PLACEHOLDER until MSI domains land with the ITS (that work replaces this header with the
 * full record): only the field the interrupt core writes. */
#ifndef OMBRI_MSI_H
#define OMBRI_MSI_H

#include <ombri/types.h>

/* The address and data a device writes to raise its interrupt. */
struct msi_msg {
	u32 address_lo;
	u32 address_hi;
	u32 data;
};

struct msi_desc {
	unsigned int irq;
};

static inline void msi_desc_set_irq(struct msi_desc *entry, unsigned int irq) { entry->irq = irq; }

#endif
