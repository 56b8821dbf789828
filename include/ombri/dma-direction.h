/* Which way a DMA transfer moves data, for cache maintenance around it. */
#ifndef OMBRI_DMA_DIRECTION_H
#define OMBRI_DMA_DIRECTION_H

enum dma_data_direction {
	DMA_BIDIRECTIONAL = 0,
	DMA_TO_DEVICE = 1,
	DMA_FROM_DEVICE = 2,
	DMA_NONE = 3,
};

#endif
