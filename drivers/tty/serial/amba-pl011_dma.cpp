// The PL011's DMA paths. On device-tree systems without a DMA provider for the port, and
// on systems without platform data, there are no channels: the port runs on interrupts.
#include "amba-pl011.h"

#include <ombri/device.h>
#include <ombri/errno.h>

void pl011_dma_probe(struct pl011_port *uap)
{
	uap->dma_checked = true;
	dev_info(uap->port.dev, "no DMA platform data\n");
}

void pl011_dma_remove(struct pl011_port *) {}

void pl011_dma_startup(struct pl011_port *uap)
{
	if (!uap->dma_checked)
		pl011_dma_probe(uap);
}

void pl011_dma_shutdown(struct pl011_port *) {}
void pl011_dma_flush_buffer(struct uart_port *) {}
bool pl011_dma_tx_irq(struct pl011_port *uap) { return uap->tx_dma_on; }
void pl011_dma_tx_stop(struct pl011_port *) {}
bool pl011_dma_tx_start(struct pl011_port *uap) { return uap->tx_dma_on; }
bool pl011_dma_rx_available(const struct pl011_port *uap) { return uap->rx_dma_on; }
bool pl011_dma_rx_running(const struct pl011_port *uap) { return uap->rx_dma_on && uap->rx_running; }
int pl011_dma_rx_trigger_dma(struct pl011_port *) { return -EBUSY; }
void pl011_dma_rx_irq(struct pl011_port *) {}
void pl011_dma_rx_stop(struct pl011_port *) {}
void pl011_dma_rx_poll_restart(struct pl011_port *) {}
