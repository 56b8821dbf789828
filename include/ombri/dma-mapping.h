/* Mapping kernel buffers for devices.
 *
 * PLACEHOLDER: until the DMA-mapping work lands (it replaces this header's placeholder part
 * and deletes kernel/dma/mapping_placeholder.cpp), every device addresses memory directly:
 * a mapping is the buffer's physical address, with the cache maintenance a device that does
 * not snoop the caches needs. No bounce buffer and no IOMMU stands between them yet. */
#ifndef OMBRI_DMA_MAPPING_H
#define OMBRI_DMA_MAPPING_H

#include <ombri/dma-direction.h>
#include <ombri/types.h>

typedef u64 dma_addr_t;
#define DMA_MAPPING_ERROR (~(dma_addr_t)0)

struct device;

__BEGIN_DECLS
dma_addr_t dma_map_single(struct device *dev, void *ptr, size_t size, enum dma_data_direction dir);
void dma_unmap_single(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir);
void dma_sync_single_for_cpu(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir);
int dma_mapping_error(struct device *dev, dma_addr_t addr);
/* The architecture's cache maintenance around a transfer (none on the host). */
void arch_sync_dma_for_device(struct device *dev, phys_addr_t paddr, size_t size, enum dma_data_direction dir);
void arch_sync_dma_for_cpu(struct device *dev, phys_addr_t paddr, size_t size, enum dma_data_direction dir);
__END_DECLS

#endif
