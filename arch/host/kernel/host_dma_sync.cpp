// The host keeps no caches a device could miss: cache maintenance for DMA is nothing.
#include <ombri/dma-mapping.h>

void arch_sync_dma_for_device(struct device *, phys_addr_t, size_t, enum dma_data_direction) {}
void arch_sync_dma_for_cpu(struct device *, phys_addr_t, size_t, enum dma_data_direction) {}
