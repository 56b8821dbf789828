/* Board data for PrimeCell UARTs on systems that describe them without a device tree:
 * how to find their DMA channels, how to poll receive DMA, and hooks around start-up. */
#ifndef OMBRI_AMBA_SERIAL_H
#define OMBRI_AMBA_SERIAL_H

#include <ombri/types.h>

struct dma_chan;

struct amba_pl011_data {
	bool (*dma_filter)(struct dma_chan *chan, void *filter_param);
	void *dma_rx_param;
	void *dma_tx_param;
	bool dma_rx_poll_enable;
	unsigned int dma_rx_poll_rate;	  /* ms; 0 follows the line's rate */
	unsigned int dma_rx_poll_timeout; /* ms without data before receive goes back to interrupts */
	void (*init)(void);
	void (*exit)(void);
};

#endif
