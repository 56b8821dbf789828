// PLACEHOLDER for the PCI core's interrupt vectors, until it lands (that work replaces this
// file and include/ombri/pci.h): the masks are the ones recorded in the device.
#include <ombri/export.h>
#include <ombri/pci.h>

const struct cpumask *pci_irq_get_affinity(struct pci_dev *dev, int nr)
{
	if (!dev->irq_affinity || nr < 0 || (unsigned int)nr >= dev->nr_irq_vectors)
		return nullptr;
	return &dev->irq_affinity[nr];
}
EXPORT_SYMBOL(pci_irq_get_affinity);
