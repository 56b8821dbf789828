// PLACEHOLDER for backing the memory map with 2 MiB blocks in the kernel's tables, until the
// arm64 memory initialisation lands (that work deletes this file). Until then nothing can
// back a section's memory map, and saying so keeps those sections out of use.
#include <ombri/errno.h>
#include <ombri/page_alloc.h>

int vmemmap_populate(unsigned long start, unsigned long end, int node, struct vmem_altmap *altmap)
{
	return -ENOMEM;
}
