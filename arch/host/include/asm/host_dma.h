/* The host keeps no caches a device could miss, so the DMA cache maintenance does nothing
 * there; it records each call instead, so tests see which ranges would have been cleaned or
 * invalidated, and in which direction. */
#ifndef ASM_HOST_DMA_H
#define ASM_HOST_DMA_H

#include <ombri/types.h>

enum host_dma_sync_op {
	HOST_DMA_FOR_DEVICE = 1,
	HOST_DMA_FOR_CPU = 2,
	HOST_DMA_PREP_COHERENT = 3,
};

struct host_dma_sync_record {
	enum host_dma_sync_op op;
	phys_addr_t paddr;
	size_t size;
	int dir;  /* -1 for the preparation of a coherent buffer */
};

#define HOST_DMA_SYNC_LOG 64

__BEGIN_DECLS
/* The first HOST_DMA_SYNC_LOG calls since the count was last set to 0; the count goes on. */
extern struct host_dma_sync_record host_dma_sync_log[HOST_DMA_SYNC_LOG];
extern unsigned int host_dma_sync_count;
__END_DECLS

#endif
