/* PCI I/O space: CPU address windows that host bridges register, numbered as one port
 * space.
 *
 * PLACEHOLDER until the PCI core lands (that work replaces this header and
 * drivers/pci/pci_io_placeholder.cpp): the windows are kept in a small fixed table and
 * numbered in the order they were registered. Indirect I/O hosts do not exist yet. */
#ifndef OMBRI_PCI_IO_H
#define OMBRI_PCI_IO_H

#include <ombri/types.h>
#include <ombri/ioport.h>

struct fwnode_handle;

#define PCI_IO_RANGES_MAX 8

__BEGIN_DECLS
int pci_register_io_range(struct fwnode_handle *fwnode, phys_addr_t addr, resource_size_t size);
unsigned long pci_address_to_pio(phys_addr_t address);
/* Forgets every window: for tests. */
void pci_io_placeholder_reset(void);
__END_DECLS

#endif
