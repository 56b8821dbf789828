/* PCI devices, as far as their users outside the PCI core need them.
 *
 * PLACEHOLDER until the PCI core lands (that work replaces this header and
 * drivers/pci/pci_irq_placeholder.cpp): a device is its driver-model device and the
 * interrupt vectors allocated for it, each with the CPUs it is spread to. Nothing in this
 * system enumerates a PCI bus yet, so no vector is ever allocated outside tests. */
#ifndef OMBRI_PCI_H
#define OMBRI_PCI_H

#include <ombri/cpumask.h>
#include <ombri/device.h>

struct pci_dev {
	struct device dev;
	/* The allocated vectors' affinity masks, nr_irq_vectors of them; none: no masks. */
	const struct cpumask *irq_affinity;
	unsigned int nr_irq_vectors;
};

__BEGIN_DECLS
/* The CPUs vector nr of the device is spread to; null when it has no such vector or
 * the vector has no mask. */
const struct cpumask *pci_irq_get_affinity(struct pci_dev *dev, int nr);
__END_DECLS

#endif
