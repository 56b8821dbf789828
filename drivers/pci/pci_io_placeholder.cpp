// PLACEHOLDER: see include/ombri/pci_io.h.
#include <ombri/pci_io.h>
#include <ombri/errno.h>
#include <ombri/string.h>

namespace {
struct io_range {
	struct fwnode_handle *fwnode;
	phys_addr_t addr;
	resource_size_t size;
};
io_range io_ranges[PCI_IO_RANGES_MAX];
unsigned int nr_io_ranges;
resource_size_t io_space_used;
}

int pci_register_io_range(struct fwnode_handle *fwnode, phys_addr_t addr, resource_size_t size)
{
	if (!size)
		return -EINVAL;
	for (unsigned int i = 0; i < nr_io_ranges; i++) {
		const io_range &r = io_ranges[i];
		if (r.addr == addr && r.size == size)
			return 0;
		// Half-open overlap test: against a range at 0x1000 of size 0x100, a new one at 0x1100
		// passes and one at 0x10ff fails.
		if (addr < r.addr + r.size && r.addr < addr + size)
			return -EFAULT;
	}
	// Subtracting the used space, instead of adding size to it, keeps a huge size from wrapping
	// the comparison.
	if (nr_io_ranges == PCI_IO_RANGES_MAX || size > IO_SPACE_LIMIT + 1 - io_space_used)
		return -E2BIG;
	io_ranges[nr_io_ranges++] = {fwnode, addr, size};
	io_space_used += size;
	return 0;
}

// A port number is the sizes of all earlier ranges plus the offset, so registration order fixes
// it: after a first range of 0x100, offset 0x10 in the second is port 0x110.
unsigned long pci_address_to_pio(phys_addr_t address)
{
	resource_size_t port = 0;
	for (unsigned int i = 0; i < nr_io_ranges; i++) {
		const io_range &r = io_ranges[i];
		if (address >= r.addr && address - r.addr < r.size)
			return (unsigned long)(port + (address - r.addr));
		port += r.size;
	}
	return ~0UL;
}

void pci_io_placeholder_reset(void)
{
	memset(io_ranges, 0, sizeof(io_ranges));
	nr_io_ranges = 0;
	io_space_used = 0;
}
