// Cache maintenance for devices that do not snoop the caches: before a transfer the
// buffer's lines are cleaned (or cleaned and invalidated when the device writes), after it
// the lines the device wrote are invalidated.
#include <asm/cacheflush.h>
#include <asm/memory.h>
#include <ombri/dma-mapping.h>
#include <ombri/page_alloc.h>

void arch_sync_dma_for_device(struct device *dev, phys_addr_t paddr, size_t size, enum dma_data_direction dir)
{
	__dma_map_area(phys_to_virt(paddr), size, dir);
}

void arch_sync_dma_for_cpu(struct device *dev, phys_addr_t paddr, size_t size, enum dma_data_direction dir)
{
	__dma_unmap_area(phys_to_virt(paddr), size, dir);
}

// Memory about to be remapped uncached for a device: nothing of it may stay in the caches.
void arch_dma_prep_coherent(struct page *page, size_t size)
{
	__dma_flush_area(page_address(page), size);
}
