// The PL011's DMA paths. Transmit copies from the ring into a bounce buffer and always
// leaves the last pending byte to the FIFO, so the transmit interrupt still says when the
// line is idle. Receive runs into two buffers in turn: a full buffer completes and the
// other takes over; a receive timeout pauses the transfer and delivers what arrived; an
// optional poll timer delivers from the running buffer and gives receive back to the
// interrupts once the line has been quiet long enough.
//
// Without a channel (no provider for the port, no board data) the port runs on interrupts.
// The buffers are streaming mappings, synchronised for the processor before each read.
#include "amba-pl011.h"

#include <ombri/amba/serial.h>
#include <ombri/device.h>
#include <ombri/dma-mapping.h>
#include <ombri/dmaengine.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/jiffies.h>
#include <ombri/of.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/tty_flip.h>
#include <asm/processor.h>

#define WAKEUP_CHARS 256

namespace {

struct device *dma_dev(struct dma_chan *chan) { return chan->device->dev; }

void write_dmacr(struct pl011_port *uap) { pl011_write(uap->dmacr_shadow, uap, REG_DMACR); }

void write_imsc(struct pl011_port *uap) { pl011_write(uap->irq_mask, uap, REG_IMSC); }

int sgbuf_init(struct dma_chan *chan, struct pl011_sgbuf *sg)
{
	sg->buf = (char *)kzalloc(PL011_DMA_BUFFER_SIZE, GFP_KERNEL);
	if (!sg->buf)
		return -ENOMEM;
	sg_init_one(&sg->sg, sg->buf, PL011_DMA_BUFFER_SIZE);
	dma_addr_t addr = dma_map_single(dma_dev(chan), sg->buf, PL011_DMA_BUFFER_SIZE, DMA_FROM_DEVICE);
	if (dma_mapping_error(dma_dev(chan), addr)) {
		kfree(sg->buf);
		sg->buf = nullptr;
		return -ENOMEM;
	}
	sg_dma_address(&sg->sg) = addr;
	sg_dma_len(&sg->sg) = PL011_DMA_BUFFER_SIZE;
	return 0;
}

void sgbuf_free(struct dma_chan *chan, struct pl011_sgbuf *sg)
{
	if (!sg->buf)
		return;
	dma_unmap_single(dma_dev(chan), sg_dma_address(&sg->sg), PL011_DMA_BUFFER_SIZE, DMA_FROM_DEVICE);
	kfree(sg->buf);
	sg->buf = nullptr;
}

struct pl011_sgbuf *rx_buf(struct pl011_port *uap, bool b) { return b ? &uap->rx_b : &uap->rx_a; }

unsigned int pending_of(const struct dma_tx_state &state)
{
	// A residue larger than the buffer is the channel's confusion: nothing arrived.
	return state.residue > PL011_DMA_BUFFER_SIZE ? 0 : PL011_DMA_BUFFER_SIZE - state.residue;
}

void pl011_dma_tx_callback(void *data);

// Queues the next chunk of the ring: 1 when queued, 0 when too little waits (the FIFO
// takes it), an error when the channel refuses. Called with the port lock held.
int pl011_dma_tx_refill(struct pl011_port *uap)
{
	struct circ_buf *xmit = &uap->port.state->xmit;
	struct dma_chan *chan = uap->tx_chan;
	unsigned int count = (unsigned int)uart_circ_chars_pending(xmit);

	if (count < uap->fifosize / 2) {
		uap->tx_queued = false;
		return 0;
	}
	// The last byte goes through the FIFO: its interrupt tells when the line is idle.
	count -= 1;
	if (count > PL011_DMA_BUFFER_SIZE)
		count = PL011_DMA_BUFFER_SIZE;

	unsigned int first = UART_XMIT_SIZE - (unsigned int)xmit->tail;
	if (first > count)
		first = count;
	memcpy(uap->tx_buf, &xmit->buf[xmit->tail], first);
	if (count > first)
		memcpy(uap->tx_buf + first, &xmit->buf[0], count - first);

	uap->tx_sg.length = count;
	dma_addr_t addr = dma_map_single(dma_dev(chan), uap->tx_buf, count, DMA_TO_DEVICE);
	if (dma_mapping_error(dma_dev(chan), addr)) {
		uap->tx_queued = false;
		return -EBUSY;
	}
	sg_dma_address(&uap->tx_sg) = addr;
	sg_dma_len(&uap->tx_sg) = count;

	struct dma_async_tx_descriptor *desc =
		dmaengine_prep_slave_sg(chan, &uap->tx_sg, 1, DMA_MEM_TO_DEV, DMA_PREP_INTERRUPT | DMA_CTRL_ACK);
	if (!desc) {
		dma_unmap_single(dma_dev(chan), addr, count, DMA_TO_DEVICE);
		uap->tx_queued = false;
		return -EBUSY;
	}
	desc->callback = pl011_dma_tx_callback;
	desc->callback_param = uap;
	dmaengine_submit(desc);
	dma_async_issue_pending(chan);

	uap->dmacr_shadow |= UART011_TXDMAE;
	write_dmacr(uap);
	uap->tx_queued = true;
	return 1;
}

void pl011_dma_tx_callback(void *data)
{
	auto *uap = (struct pl011_port *)data;
	struct circ_buf *xmit = &uap->port.state->xmit;
	unsigned long flags;

	spin_lock_irqsave(&uap->port.lock, flags);
	// A flush took the transfer back: its bytes are gone from the ring already.
	if (!uap->tx_queued) {
		spin_unlock_irqrestore(&uap->port.lock, flags);
		return;
	}
	unsigned int sent = sg_dma_len(&uap->tx_sg);
	dma_unmap_single(dma_dev(uap->tx_chan), sg_dma_address(&uap->tx_sg), sent, DMA_TO_DEVICE);

	unsigned int dmacr = uap->dmacr_shadow;
	uap->dmacr_shadow = dmacr & ~UART011_TXDMAE;
	write_dmacr(uap);

	unsigned int pending = (unsigned int)uart_circ_chars_pending(xmit);
	uart_xmit_advance(&uap->port, sent < pending ? sent : pending);
	if (uart_circ_chars_pending(xmit) < WAKEUP_CHARS)
		uart_write_wakeup(&uap->port);

	// Stopped meanwhile, or nothing left: the transmit path starts again when asked.
	if (!(dmacr & UART011_TXDMAE) || uart_tx_stopped(&uap->port) || uart_circ_empty(xmit)) {
		uap->tx_queued = false;
		spin_unlock_irqrestore(&uap->port.lock, flags);
		return;
	}
	if (pl011_dma_tx_refill(uap) <= 0)
		pl011_start_tx_pio(uap);
	spin_unlock_irqrestore(&uap->port.lock, flags);
}

void pl011_dma_rx_callback(void *data);

// Delivers n bytes of a receive buffer (what the poll timer took from it already is
// skipped), then with read_fifo what waits in the FIFO. Called with the port lock held,
// which is let go around the push.
void pl011_dma_rx_chars(struct pl011_port *uap, unsigned int pending, bool use_buf_b, bool read_fifo)
{
	struct tty_port *port = &uap->port.state->port;
	struct pl011_sgbuf *sgbuf = rx_buf(uap, use_buf_b);
	unsigned int taken = 0, dma_count = 0;

	dma_sync_single_for_cpu(dma_dev(uap->rx_chan), sg_dma_address(&sgbuf->sg), PL011_DMA_BUFFER_SIZE,
				DMA_FROM_DEVICE);
	if (uap->rx_poll_ms) {
		taken = PL011_DMA_BUFFER_SIZE - uap->rx_seen_residue;
		pending = pending >= taken ? pending - taken : 0;
	}
	if (pending) {
		dma_count = (unsigned int)tty_insert_flip_string(port, (unsigned char *)sgbuf->buf + taken, pending);
		uap->port.icount.rx += dma_count;
		if (dma_count < pending)
			dev_warn(uap->port.dev, "couldn't insert all characters (TTY is full?)\n");
	}
	if (uap->rx_poll_ms)
		uap->rx_seen_residue = PL011_DMA_BUFFER_SIZE;

	if (dma_count == pending && read_fifo) {
		pl011_write(UART011_ERROR_IRQS, uap, REG_ICR);
		pl011_fifo_to_tty(uap);
	}
	spin_unlock(&uap->port.lock);
	tty_flip_buffer_push(port);
	spin_lock(&uap->port.lock);
}

void pl011_dma_rx_callback(void *data)
{
	auto *uap = (struct pl011_port *)data;
	struct dma_tx_state state = {};

	spin_lock_irq(&uap->port.lock);
	dmaengine_tx_status(uap->rx_chan, uap->rx_cookie, &state);
	unsigned int pending = pending_of(state);
	dmaengine_terminate_all(uap->rx_chan);

	uap->rx_running = false;
	bool finished_b = uap->rx_on_b;
	uap->rx_on_b = !finished_b;
	int ret = pl011_dma_rx_trigger_dma(uap);
	pl011_dma_rx_chars(uap, pending, finished_b, false);
	if (ret) {
		uap->irq_mask |= UART011_RXIM;
		write_imsc(uap);
	}
	spin_unlock_irq(&uap->port.lock);
}

void pl011_dma_rx_poll(struct timer_list *t)
{
	struct pl011_port *uap = from_timer(uap, t, rx_poll_timer);
	struct tty_port *port = &uap->port.state->port;
	struct dma_tx_state state = {};
	unsigned long flags;

	spin_lock_irqsave(&uap->port.lock, flags);
	struct pl011_sgbuf *sgbuf = rx_buf(uap, uap->rx_on_b);
	dmaengine_tx_status(uap->rx_chan, uap->rx_cookie, &state);
	if (state.residue < uap->rx_seen_residue) {
		unsigned int taken = PL011_DMA_BUFFER_SIZE - uap->rx_seen_residue;
		unsigned int size = uap->rx_seen_residue - state.residue;
		dma_sync_single_for_cpu(dma_dev(uap->rx_chan), sg_dma_address(&sgbuf->sg), PL011_DMA_BUFFER_SIZE,
					DMA_FROM_DEVICE);
		unsigned int n = (unsigned int)tty_insert_flip_string(port, (unsigned char *)sgbuf->buf + taken, size);
		if (n == size)
			uap->rx_seen_residue = state.residue;
		uap->rx_last_data_time = jiffies;
	}
	spin_unlock_irqrestore(&uap->port.lock, flags);
	tty_flip_buffer_push(port);

	// A quiet line goes back to the interrupts, which wake no timer.
	if (jiffies_to_msecs(jiffies - uap->rx_last_data_time) > uap->rx_poll_timeout_ms) {
		spin_lock_irqsave(&uap->port.lock, flags);
		pl011_dma_rx_stop(uap);
		uap->irq_mask |= UART011_RXIM;
		write_imsc(uap);
		uap->rx_running = false;
		dmaengine_terminate_all(uap->rx_chan);
		spin_unlock_irqrestore(&uap->port.lock, flags);
		del_timer(&uap->rx_poll_timer);
	} else {
		mod_timer(&uap->rx_poll_timer, jiffies + msecs_to_jiffies(uap->rx_poll_ms));
	}
}

void start_poll_timer(struct pl011_port *uap)
{
	uap->rx_seen_residue = PL011_DMA_BUFFER_SIZE;
	uap->rx_last_data_time = jiffies;
	mod_timer(&uap->rx_poll_timer, jiffies + msecs_to_jiffies(uap->rx_poll_ms));
}

void rx_poll_settings(struct pl011_port *uap)
{
	const struct amba_pl011_data *plat = pl011_board_data(uap);
	struct device_node *np = uap->port.dev->of_node;
	uap->rx_auto_poll = false;
	uap->rx_poll_ms = 0;
	if (plat && plat->dma_rx_poll_enable) {
		// A rate of 0 follows the line's speed.
		uap->rx_auto_poll = plat->dma_rx_poll_rate == 0;
		uap->rx_poll_ms = plat->dma_rx_poll_rate ? plat->dma_rx_poll_rate : 100;
		uap->rx_poll_timeout_ms = plat->dma_rx_poll_timeout ? plat->dma_rx_poll_timeout : 3000;
	} else if (!plat && np && of_property_read_bool(np, "auto-poll")) {
		u32 x;
		uap->rx_auto_poll = true;
		uap->rx_poll_ms = of_property_read_u32(np, "poll-rate-ms", &x) == 0 ? x : 100;
		uap->rx_poll_timeout_ms = of_property_read_u32(np, "poll-timeout-ms", &x) == 0 ? x : 3000;
	}
}

// Bytes to or from the data register, in bursts of the given size.
void configure_chan(struct dma_chan *chan, enum dma_transfer_direction dir, phys_addr_t dr, u32 maxburst)
{
	struct dma_slave_config conf = {};
	conf.direction = dir;
	if (dir == DMA_MEM_TO_DEV) {
		conf.dst_addr = dr;
		conf.dst_addr_width = DMA_SLAVE_BUSWIDTH_1_BYTE;
		conf.dst_maxburst = maxburst;
	} else {
		conf.src_addr = dr;
		conf.src_addr_width = DMA_SLAVE_BUSWIDTH_1_BYTE;
		conf.src_maxburst = maxburst;
	}
	dmaengine_slave_config(chan, &conf);
}

} // namespace

void pl011_dma_probe(struct pl011_port *uap)
{
	const struct amba_pl011_data *plat = pl011_board_data(uap);
	struct device *dev = uap->port.dev;
	phys_addr_t dr = uap->port.mapbase + pl011_reg_to_offset(uap, REG_DR);
	dma_cap_mask_t mask;
	dma_cap_zero(&mask);
	dma_cap_set(DMA_SLAVE, &mask);

	uap->dma_checked = true;
	struct dma_chan *chan = dma_request_chan(dev, "tx");
	if (IS_ERR(chan)) {
		// The provider may come later: the next start-up looks again.
		if (PTR_ERR(chan) == -EPROBE_DEFER) {
			uap->dma_checked = false;
			return;
		}
		if (!plat || !plat->dma_filter) {
			dev_info(dev, "no DMA platform data\n");
			return;
		}
		chan = dma_request_channel(mask, plat->dma_filter, plat->dma_tx_param);
		if (!chan) {
			dev_err(dev, "no TX DMA channel!\n");
			return;
		}
	}
	configure_chan(chan, DMA_MEM_TO_DEV, dr, uap->fifosize >> 1);
	uap->tx_chan = chan;
	dev_info(dev, "DMA channel TX %s\n", dma_chan_name(chan));

	chan = dma_request_chan(dev, "rx");
	if (IS_ERR(chan))
		chan = nullptr;
	if (!chan && plat && plat->dma_rx_param) {
		chan = dma_request_channel(mask, plat->dma_filter, plat->dma_rx_param);
		if (!chan) {
			dev_err(dev, "no RX DMA channel!\n");
			return;
		}
	}
	if (!chan)
		return;

	// Receive needs to know how far a running transfer got.
	struct dma_slave_caps caps;
	if (dma_get_slave_caps(chan, &caps) == 0 && caps.residue_granularity == DMA_RESIDUE_GRANULARITY_DESCRIPTOR) {
		dma_release_channel(chan);
		dev_info(dev, "RX DMA disabled - no residue processing\n");
		return;
	}
	configure_chan(chan, DMA_DEV_TO_MEM, dr, uap->fifosize >> 2);
	uap->rx_chan = chan;
	rx_poll_settings(uap);
	timer_setup(&uap->rx_poll_timer, pl011_dma_rx_poll, 0);
	dev_info(dev, "DMA channel RX %s\n", dma_chan_name(chan));
}

void pl011_dma_remove(struct pl011_port *uap)
{
	if (uap->tx_chan)
		dma_release_channel(uap->tx_chan);
	if (uap->rx_chan)
		dma_release_channel(uap->rx_chan);
	uap->tx_chan = uap->rx_chan = nullptr;
}

void pl011_dma_startup(struct pl011_port *uap)
{
	if (!uap->dma_checked)
		pl011_dma_probe(uap);
	if (!uap->tx_chan)
		return;

	uap->tx_buf = (char *)kmalloc(PL011_DMA_BUFFER_SIZE, GFP_KERNEL);
	if (!uap->tx_buf) {
		dev_err(uap->port.dev, "no memory for DMA TX buffer\n");
		uap->port.fifosize = uap->fifosize;
		return;
	}
	sg_init_one(&uap->tx_sg, uap->tx_buf, PL011_DMA_BUFFER_SIZE);
	// The bounce buffer is the FIFO the serial core fills.
	uap->port.fifosize = PL011_DMA_BUFFER_SIZE;
	uap->tx_dma_on = true;

	if (uap->rx_chan) {
		int ret = sgbuf_init(uap->rx_chan, &uap->rx_a);
		if (ret) {
			dev_err(uap->port.dev, "failed to init DMA %s: %d\n", "RX buffer A", ret);
		} else {
			ret = sgbuf_init(uap->rx_chan, &uap->rx_b);
			if (ret) {
				dev_err(uap->port.dev, "failed to init DMA %s: %d\n", "RX buffer B", ret);
				sgbuf_free(uap->rx_chan, &uap->rx_a);
			} else {
				uap->rx_dma_on = true;
			}
		}
	}

	uap->dmacr_shadow |= UART011_DMAONERR;
	write_dmacr(uap);
	// ST's cells move sixteen bytes a request each way.
	if (uap->vendor->st_dma_watermark)
		pl011_write(ST_UART011_DMAWM_RX_16 | ST_UART011_DMAWM_TX_16, uap, REG_ST_DMAWM);

	if (uap->rx_dma_on) {
		uap->rx_on_b = false;
		spin_lock_irq(&uap->port.lock);
		(void)pl011_dma_rx_trigger_dma(uap);
		spin_unlock_irq(&uap->port.lock);
		if (uap->rx_poll_ms)
			start_poll_timer(uap);
	}
}

void pl011_dma_shutdown(struct pl011_port *uap)
{
	if (!(uap->tx_dma_on || uap->rx_dma_on))
		return;

	// What the transmitter holds leaves before its requests stop.
	while (pl011_read(uap, REG_FR) & uap->vendor->fr_busy)
		cpu_relax();
	spin_lock_irq(&uap->port.lock);
	uap->dmacr_shadow &= ~(UART011_DMAONERR | UART011_RXDMAE | UART011_TXDMAE);
	write_dmacr(uap);
	spin_unlock_irq(&uap->port.lock);

	if (uap->tx_dma_on) {
		dmaengine_terminate_all(uap->tx_chan);
		if (uap->tx_queued) {
			dma_unmap_single(dma_dev(uap->tx_chan), sg_dma_address(&uap->tx_sg), sg_dma_len(&uap->tx_sg),
					 DMA_TO_DEVICE);
			uap->tx_queued = false;
		}
		kfree(uap->tx_buf);
		uap->tx_buf = nullptr;
		uap->tx_dma_on = false;
		uap->port.fifosize = uap->fifosize;
	}
	if (uap->rx_dma_on) {
		dmaengine_terminate_all(uap->rx_chan);
		del_timer_sync(&uap->rx_poll_timer);
		sgbuf_free(uap->rx_chan, &uap->rx_a);
		sgbuf_free(uap->rx_chan, &uap->rx_b);
		uap->rx_dma_on = false;
		uap->rx_running = false;
	}
}

void pl011_dma_flush_buffer(struct uart_port *port)
{
	auto *uap = container_of(port, struct pl011_port, port);
	if (!uap->tx_dma_on)
		return;
	dmaengine_terminate_all(uap->tx_chan);
	if (uap->tx_queued) {
		dma_unmap_single(dma_dev(uap->tx_chan), sg_dma_address(&uap->tx_sg), sg_dma_len(&uap->tx_sg),
				 DMA_TO_DEVICE);
		uap->tx_queued = false;
		uap->dmacr_shadow &= ~UART011_TXDMAE;
		write_dmacr(uap);
	}
}

// The transmit interrupt: a queued transfer carries on, else the next one is queued.
bool pl011_dma_tx_irq(struct pl011_port *uap)
{
	if (!uap->tx_dma_on)
		return false;
	if (uap->tx_queued || pl011_dma_tx_refill(uap) > 0) {
		if (uap->tx_queued && !(uap->dmacr_shadow & UART011_TXDMAE)) {
			uap->dmacr_shadow |= UART011_TXDMAE;
			write_dmacr(uap);
		}
		uap->irq_mask &= ~UART011_TXIM;
		write_imsc(uap);
		return true;
	}
	return false;
}

void pl011_dma_tx_stop(struct pl011_port *uap)
{
	if (uap->tx_queued) {
		uap->dmacr_shadow &= ~UART011_TXDMAE;
		write_dmacr(uap);
	}
}

// Start of transmission with DMA; false sends the interrupt path to work instead.
bool pl011_dma_tx_start(struct pl011_port *uap)
{
	if (!uap->tx_dma_on)
		return false;

	if (!uap->port.x_char) {
		if (!uap->tx_queued) {
			if (pl011_dma_tx_refill(uap) <= 0)
				return false;
			uap->irq_mask &= ~UART011_TXIM;
			write_imsc(uap);
		} else if (!(uap->dmacr_shadow & UART011_TXDMAE)) {
			uap->dmacr_shadow |= UART011_TXDMAE;
			write_dmacr(uap);
		}
		return true;
	}

	// A flow-control character goes ahead of the transfer, by hand.
	unsigned int dmacr = uap->dmacr_shadow;
	uap->dmacr_shadow &= ~UART011_TXDMAE;
	write_dmacr(uap);
	if (pl011_read(uap, REG_FR) & UART01x_FR_TXFF)
		return false;
	pl011_write(uap->port.x_char, uap, REG_DR);
	uap->port.icount.tx++;
	uap->port.x_char = 0;
	uap->dmacr_shadow = dmacr;
	write_dmacr(uap);
	return true;
}

bool pl011_dma_rx_available(const struct pl011_port *uap) { return uap->rx_dma_on; }

bool pl011_dma_rx_running(const struct pl011_port *uap) { return uap->rx_dma_on && uap->rx_running; }

// Called with the port lock held.
int pl011_dma_rx_trigger_dma(struct pl011_port *uap)
{
	struct dma_chan *chan = uap->rx_chan;
	struct pl011_sgbuf *sgbuf = rx_buf(uap, uap->rx_on_b);
	struct dma_async_tx_descriptor *desc =
		dmaengine_prep_slave_sg(chan, &sgbuf->sg, 1, DMA_DEV_TO_MEM, DMA_PREP_INTERRUPT | DMA_CTRL_ACK);
	if (!desc) {
		uap->rx_running = false;
		dmaengine_terminate_all(chan);
		return -EBUSY;
	}
	desc->callback = pl011_dma_rx_callback;
	desc->callback_param = uap;
	uap->rx_cookie = dmaengine_submit(desc);
	dma_async_issue_pending(chan);

	uap->dmacr_shadow |= UART011_RXDMAE;
	write_dmacr(uap);
	uap->rx_running = true;
	uap->irq_mask &= ~UART011_RXIM;
	write_imsc(uap);
	return 0;
}

// A receive timeout or a FIFO level while a transfer runs: what the transfer holds is
// delivered, then the FIFO, and the other buffer takes over.
void pl011_dma_rx_irq(struct pl011_port *uap)
{
	struct dma_chan *chan = uap->rx_chan;
	struct dma_tx_state state = {};

	if (dmaengine_pause(chan))
		dev_err(uap->port.dev, "unable to pause DMA transfer\n");
	enum dma_status status = dmaengine_tx_status(chan, uap->rx_cookie, &state);
	if (status != DMA_PAUSED)
		dev_err(uap->port.dev, "unable to pause DMA transfer\n");

	uap->dmacr_shadow &= ~UART011_RXDMAE;
	write_dmacr(uap);
	uap->rx_running = false;
	unsigned int pending = pending_of(state);
	dmaengine_terminate_all(chan);

	pl011_dma_rx_chars(uap, pending, uap->rx_on_b, true);
	uap->rx_on_b = !uap->rx_on_b;
	if (pl011_dma_rx_trigger_dma(uap)) {
		uap->irq_mask |= UART011_RXIM;
		write_imsc(uap);
	}
}

void pl011_dma_rx_stop(struct pl011_port *uap)
{
	if (!uap->rx_dma_on)
		return;
	uap->dmacr_shadow &= ~UART011_RXDMAE;
	write_dmacr(uap);
}

void pl011_dma_rx_poll_restart(struct pl011_port *uap)
{
	if (uap->rx_poll_ms)
		start_poll_timer(uap);
}
