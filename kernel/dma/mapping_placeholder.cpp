// PLACEHOLDER: see include/ombri/dma-mapping.h.
#include <asm/memory.h>
#include <ombri/dma-mapping.h>

// Hands linear-map buffers to a device and back, using the physical address as the bus address and
// doing cache maintenance at each handover that needs it.
dma_addr_t dma_map_single(struct device *dev, void *ptr, size_t size, enum dma_data_direction dir)
{
	phys_addr_t phys = virt_to_phys(ptr);
	arch_sync_dma_for_device(dev, phys, size, dir);
	return phys;
}

void dma_unmap_single(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir)
{
	// After a transfer purely to the device, memory holds nothing new for the CPU.
	if (dir != DMA_TO_DEVICE)
		arch_sync_dma_for_cpu(dev, addr, size, dir);
}

void dma_sync_single_for_cpu(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir)
{
	arch_sync_dma_for_cpu(dev, addr, size, dir);
}

int dma_mapping_error(struct device *, dma_addr_t addr) { return addr == DMA_MAPPING_ERROR; }
