// PLACEHOLDER for the memory map's block allocation of sparse memory, until the page
// allocator work lands (it deletes this file). At boot, which is the only time the memory
// map grows yet, its blocks come from memblock, naturally aligned and zeroed.
#include <ombri/memblock.h>

__BEGIN_DECLS
void *vmemmap_alloc_block_buf(unsigned long size, int node);
__END_DECLS

void *vmemmap_alloc_block_buf(unsigned long size, int node)
{
	return memblock_alloc(size, size);
}
