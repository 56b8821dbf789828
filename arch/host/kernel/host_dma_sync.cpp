// The host keeps no caches a device could miss: cache maintenance for DMA is nothing but a
// record of what was asked.
#include <asm/host_dma.h>
#include <asm/memory.h>
#include <ombri/dma-mapping.h>
#include <ombri/mmzone.h>

struct host_dma_sync_record host_dma_sync_log[HOST_DMA_SYNC_LOG];
unsigned int host_dma_sync_count;

namespace {

void record(enum host_dma_sync_op op, phys_addr_t paddr, size_t size, int dir)
{
	unsigned int n = __atomic_fetch_add(&host_dma_sync_count, 1, __ATOMIC_RELAXED);
	if (n < HOST_DMA_SYNC_LOG)
		host_dma_sync_log[n] = {op, paddr, size, dir};
}

} // namespace

void arch_sync_dma_for_device(struct device *, phys_addr_t paddr, size_t size, enum dma_data_direction dir)
{
	record(HOST_DMA_FOR_DEVICE, paddr, size, dir);
}

void arch_sync_dma_for_cpu(struct device *, phys_addr_t paddr, size_t size, enum dma_data_direction dir)
{
	record(HOST_DMA_FOR_CPU, paddr, size, dir);
}

void arch_dma_prep_coherent(struct page *page, size_t size)
{
	record(HOST_DMA_PREP_COHERENT, PFN_PHYS(page_to_pfn(page)), size, -1);
}
