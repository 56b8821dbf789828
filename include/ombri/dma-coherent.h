/* Per-device coherent pools: a reserved region (or a parent driver's carve-out) from which
 * one device's coherent buffers are cut in power-of-two blocks of pages. */
#ifndef OMBRI_DMA_COHERENT_H
#define OMBRI_DMA_COHERENT_H

#include <ombri/dma-mapping.h>
#include <ombri/spinlock.h>

struct dma_coherent_mem {
	void *cpu_base;           /* write-combined kernel mapping of the region */
	dma_addr_t bus_base;
	unsigned long first_pfn;
	int page_count;
	unsigned long *bitmap;    /* one bit per page, set = in use */
	spinlock_t lock;
	bool use_device_offset;   /* bus addresses follow the device's page offset */
};

#endif
