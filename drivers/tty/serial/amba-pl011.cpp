// ARM PrimeCell PL011 UARTs and their relatives, and the firmware-configured generic UART:
// "ttyAMA" lines of the serial core, driven by interrupts through the FIFOs (DMA, when a
// channel exists, in amba-pl011_dma.cpp; the console in amba-pl011_console.cpp).
#include "amba-pl011.h"

#include <ombri/amba/bus.h>
#include <ombri/amba/serial.h>
#include <ombri/clk.h>
#include <ombri/device.h>
#include <ombri/device/devres.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/init.h>
#include <ombri/interrupt.h>
#include <ombri/irqdesc.h>
#include <ombri/kernel.h>
#include <ombri/of.h>
#include <ombri/platform_device.h>
#include <ombri/printk.h>
#include <ombri/sprintf.h>
#include <ombri/tty_flip.h>
#include <asm/io.h>

/* Set on every character read, so that no received word is ever zero: a line that does
 * not receive (CREAD off) ignores exactly these. */
#define UART_DUMMY_DR_RX (1u << 16)
#define UART_DR_ERROR (UART011_DR_OE | UART011_DR_BE | UART011_DR_PE | UART011_DR_FE)

/* Passes of the interrupt handler after the first before it lets go of a busy line. */
#define AMBA_ISR_PASS_LIMIT 256
/* Writers are woken once fewer than this many bytes wait. */
#define WAKEUP_CHARS 256
/* Characters taken from the FIFO in one go. */
#define FIFO_READ_LIMIT 256

namespace {

// Registers of the ST variant only read as absent (0xffff) elsewhere and are never touched.
constexpr u16 NA = 0xffff;

constexpr u16 pl011_std_offsets[REG_ARRAY_SIZE] = {
	/* DR */ 0x00, NA, NA, /* FR */ 0x18, /* LCRH_RX */ 0x2c, /* LCRH_TX */ 0x2c,
	/* IBRD */ 0x24, /* FBRD */ 0x28, /* CR */ 0x30, /* IFLS */ 0x34, /* IMSC */ 0x38,
	/* RIS */ 0x3c, /* MIS */ 0x40, /* ICR */ 0x44, /* DMACR */ 0x48,
	NA, NA, NA, NA, NA, NA, NA, NA, NA,
};

constexpr u16 pl011_st_offsets[REG_ARRAY_SIZE] = {
	0x00, /* DMAWM */ 0x08, /* TIMEOUT */ 0x0c, 0x18, /* LCRH_RX */ 0x1c, /* LCRH_TX */ 0x2c,
	0x24, 0x28, 0x30, 0x34, 0x38, 0x3c, 0x40, 0x44, 0x48,
	/* XFCR.. */ 0x50, 0x54, 0x58, 0x5c, 0x60, /* ITCR */ 0x80, /* ITIP */ 0x84, /* ABCR */ 0x100,
	/* ABIMSC */ 0x15c,
};

constexpr u16 pl011_zte_offsets[REG_ARRAY_SIZE] = {
	/* DR */ 0x04, NA, NA, /* FR */ 0x14, /* LCRH_RX */ 0x30, /* LCRH_TX */ 0x30,
	/* IBRD */ 0x24, /* FBRD */ 0x28, /* CR */ 0x34, /* IFLS */ 0x38, /* IMSC */ 0x40,
	/* RIS */ 0x44, /* MIS */ 0x48, /* ICR */ 0x4c, /* DMACR */ 0x50,
	NA, NA, NA, NA, NA, NA, NA, NA, NA,
};

// The FIFO grew from 16 to 32 entries with revision 3 of the cell.
unsigned int get_fifosize_arm(struct amba_device *dev) { return amba_rev(dev) < 3 ? 16 : 32; }
unsigned int get_fifosize_st(struct amba_device *) { return 64; }
unsigned int get_fifosize_zte(struct amba_device *) { return 16; }

/* The interrupt levels: receive and transmit at half a FIFO, or at a half on ST's. */
#define UART011_IFLS_RX4_8 (2 << 3)
#define UART011_IFLS_TX4_8 (2 << 0)
#define UART011_IFLS_RX_HALF (5 << 3)
#define UART011_IFLS_TX_HALF (5 << 0)

} // namespace

extern "C" {

const struct pl011_vendor vendor_arm = {
	.reg_offset = pl011_std_offsets,
	.ifls = UART011_IFLS_RX4_8 | UART011_IFLS_TX4_8,
	.fr_busy = UART01x_FR_BUSY,
	.fr_dsr = UART01x_FR_DSR,
	.fr_cts = UART01x_FR_CTS,
	.fr_ri = UART011_FR_RI,
	.get_fifosize = get_fifosize_arm,
};

const struct pl011_vendor vendor_st = {
	.reg_offset = pl011_st_offsets,
	.ifls = UART011_IFLS_RX_HALF | UART011_IFLS_TX_HALF,
	.fr_busy = UART01x_FR_BUSY,
	.fr_dsr = UART01x_FR_DSR,
	.fr_cts = UART01x_FR_CTS,
	.fr_ri = UART011_FR_RI,
	.oversample8 = true,
	.st_dma_watermark = true,
	.cts_event_fix = true,
	.get_fifosize = get_fifosize_st,
};

const struct pl011_vendor vendor_zte = {
	.reg_offset = pl011_zte_offsets,
	.ifls = UART011_IFLS_RX4_8 | UART011_IFLS_TX4_8,
	.fr_busy = 0x100,
	.fr_dsr = 0x008,
	.fr_cts = 0x002,
	.fr_ri = 0x001,
	.regs_32bit = true,
	.get_fifosize = get_fifosize_zte,
};

const struct pl011_vendor vendor_sbsa = {
	.reg_offset = pl011_std_offsets,
	.ifls = 0,
	.fr_busy = UART01x_FR_BUSY,
	.fr_dsr = UART01x_FR_DSR,
	.fr_cts = UART01x_FR_CTS,
	.fr_ri = UART011_FR_RI,
	.regs_32bit = true,
	.console_keeps_cr = true,
	.fixed_line = true,
};

struct pl011_port *pl011_ports[UART_NR];

} // extern "C"

static_assert(UART011_IFLS_RX4_8 + UART011_IFLS_TX4_8 == 0x12);
static_assert(UART011_IFLS_RX_HALF + UART011_IFLS_TX_HALF == 0x2d);

unsigned int pl011_read(const struct pl011_port *uap, enum pl011_reg reg)
{
	const volatile void *addr = uap->port.membase + pl011_reg_to_offset(uap, reg);
	return uap->port.iotype == UPIO_MEM32 ? readl_relaxed(addr) : readw_relaxed(addr);
}

void pl011_write(unsigned int val, const struct pl011_port *uap, enum pl011_reg reg)
{
	volatile void *addr = uap->port.membase + pl011_reg_to_offset(uap, reg);
	if (uap->port.iotype == UPIO_MEM32)
		writel_relaxed(val, addr);
	else
		writew_relaxed((u16)val, addr);
}

// Board data belongs to PrimeCells; the generic UART has none.
const struct amba_pl011_data *pl011_board_data(const struct pl011_port *uap)
{
	if (uap->vendor == &vendor_sbsa)
		return nullptr;
	return (const struct amba_pl011_data *)dev_get_platdata(uap->port.dev);
}

bool pl011_split_lcrh(const struct pl011_port *uap)
{
	return pl011_reg_to_offset(uap, REG_LCRH_RX) != pl011_reg_to_offset(uap, REG_LCRH_TX);
}

namespace {

struct pl011_port *to_pl011(struct uart_port *port) { return container_of(port, struct pl011_port, port); }

void pl011_write_imsc(struct pl011_port *uap) { pl011_write(uap->irq_mask, uap, REG_IMSC); }

// ST's cell loses CTS events unless the clear register is written and read back first.
void pl011_cts_event_fix(struct pl011_port *uap)
{
	if (!uap->vendor->cts_event_fix)
		return;
	pl011_write(0, uap, REG_ICR);
	(void)pl011_read(uap, REG_ICR);
	(void)pl011_read(uap, REG_ICR);
}

} // namespace

int pl011_fifo_to_tty(struct pl011_port *uap)
{
	int taken;
	for (taken = 0; taken != FIFO_READ_LIMIT; taken++) {
		if (pl011_read(uap, REG_FR) & UART01x_FR_RXFE)
			break;
		unsigned int ch = pl011_read(uap, REG_DR) | UART_DUMMY_DR_RX;
		unsigned int flag = TTY_NORMAL;
		uap->port.icount.rx++;

		if (ch & UART_DR_ERROR) {
			if (ch & UART011_DR_BE) {
				// A break also shows as a framing error with no parity: it is one event.
				ch &= ~(UART011_DR_FE | UART011_DR_PE);
				uap->port.icount.brk++;
				if (uart_handle_break(&uap->port))
					continue;
			} else if (ch & UART011_DR_PE) {
				uap->port.icount.parity++;
			} else if (ch & UART011_DR_FE) {
				uap->port.icount.frame++;
			}
			if (ch & UART011_DR_OE)
				uap->port.icount.overrun++;

			ch &= uap->port.read_status_mask;
			if (ch & UART011_DR_BE)
				flag = TTY_BREAK;
			else if (ch & UART011_DR_PE)
				flag = TTY_PARITY;
			else if (ch & UART011_DR_FE)
				flag = TTY_FRAME;
		}

		if (uart_handle_sysrq_char(&uap->port, ch & 0xff))
			continue;
		uart_insert_char(&uap->port, ch, UART011_DR_OE, ch & 0xff, flag);
	}
	return taken;
}

namespace {

// Called with the port lock held; the lock is let go around the push, which may run the
// line discipline.
void pl011_rx_chars(struct pl011_port *uap)
{
	pl011_fifo_to_tty(uap);
	spin_unlock(&uap->port.lock);
	tty_flip_buffer_push(&uap->port.state->port);
	spin_lock(&uap->port.lock);
	// Receive DMA starts again under the lock: it changes the masks and DMA control.
	if (pl011_dma_rx_available(uap)) {
		if (pl011_dma_rx_trigger_dma(uap)) {
			uap->irq_mask |= UART011_RXIM;
			pl011_write_imsc(uap);
		} else {
			pl011_dma_rx_poll_restart(uap);
		}
	}
}

unsigned int pl011_modem_bits(const struct pl011_port *uap)
{
	const struct pl011_vendor *v = uap->vendor;
	return UART01x_FR_DCD | v->fr_dsr | v->fr_cts | v->fr_ri;
}

void pl011_modem_status(struct pl011_port *uap)
{
	const struct pl011_vendor *v = uap->vendor;
	unsigned int status = pl011_read(uap, REG_FR) & pl011_modem_bits(uap);
	unsigned int delta = status ^ uap->modem_status;
	uap->modem_status = status;
	if (!delta)
		return;

	if (delta & v->fr_ri)
		uap->port.icount.rng++;
	if (delta & v->fr_dsr)
		uap->port.icount.dsr++;
	if (delta & UART01x_FR_DCD)
		uart_handle_dcd_change(&uap->port, status & UART01x_FR_DCD);
	if (delta & v->fr_cts)
		uart_handle_cts_change(&uap->port, status & v->fr_cts);
	wake_up_interruptible(&uap->port.state->port.delta_msr_wait);
}

bool pl011_tx_char(struct pl011_port *uap, unsigned char c)
{
	if (pl011_read(uap, REG_FR) & UART01x_FR_TXFF)
		return false;
	pl011_write(c, uap, REG_DR);
	return true;
}

void pl011_stop_tx(struct uart_port *port)
{
	struct pl011_port *uap = to_pl011(port);
	uap->irq_mask &= ~UART011_TXIM;
	pl011_write_imsc(uap);
	pl011_dma_tx_stop(uap);
}

} // namespace

// Returns whether characters remain for the transmit interrupt to send.
bool pl011_tx_chars(struct pl011_port *uap, bool from_irq)
{
	struct circ_buf *xmit = &uap->port.state->xmit;
	// The transmit interrupt comes at half a FIFO: that much room is what it promises.
	int budget = (int)uap->fifosize / 2;

	if (uap->port.x_char) {
		if (!pl011_tx_char(uap, uap->port.x_char))
			return true;
		uap->port.x_char = 0;
		uap->port.icount.tx++;
		budget--;
	}
	if (uart_circ_empty(xmit) || uart_tx_stopped(&uap->port)) {
		pl011_stop_tx(&uap->port);
		return false;
	}
	if (pl011_dma_tx_irq(uap))
		return true;

	while (!uart_circ_empty(xmit)) {
		if (from_irq && budget-- <= 0)
			break;
		if (!pl011_tx_char(uap, (unsigned char)xmit->buf[xmit->tail]))
			break;
		uart_xmit_advance(&uap->port, 1);
	}

	if (uart_circ_chars_pending(xmit) < WAKEUP_CHARS)
		uart_write_wakeup(&uap->port);
	if (uart_circ_empty(xmit)) {
		pl011_stop_tx(&uap->port);
		return false;
	}
	return true;
}

// What the FIFO does not take now the transmit interrupt sends.
void pl011_start_tx_pio(struct pl011_port *uap)
{
	if (pl011_tx_chars(uap, false)) {
		uap->irq_mask |= UART011_TXIM;
		pl011_write(uap->irq_mask, uap, REG_IMSC);
	}
}

namespace {

irqreturn_t pl011_int(int, void *dev_id)
{
	auto *uap = (struct pl011_port *)dev_id;
	unsigned long flags;
	int passes_left = AMBA_ISR_PASS_LIMIT;
	bool handled = false;

	spin_lock_irqsave(&uap->port.lock, flags);
	unsigned int status = pl011_read(uap, REG_MIS) & uap->irq_mask;
	while (status) {
		handled = true;
		pl011_cts_event_fix(uap);
		// Receive and transmit clear themselves as the FIFOs are served.
		pl011_write(status & ~(UART011_TXIS | UART011_RTIS | UART011_RXIS), uap, REG_ICR);

		if (status & (UART011_RTIS | UART011_RXIS)) {
			if (pl011_dma_rx_running(uap))
				pl011_dma_rx_irq(uap);
			else
				pl011_rx_chars(uap);
		}
		if (status & UART011_MODEM_IRQS)
			pl011_modem_status(uap);
		if (status & UART011_TXIS)
			pl011_tx_chars(uap, true);

		if (passes_left-- == 0)
			break;
		status = pl011_read(uap, REG_MIS) & uap->irq_mask;
	}
	spin_unlock_irqrestore(&uap->port.lock, flags);
	return IRQ_RETVAL(handled);
}

unsigned int pl011_tx_empty(struct uart_port *port)
{
	struct pl011_port *uap = to_pl011(port);
	unsigned int status = pl011_read(uap, REG_FR) ^ uap->vendor->inv_fr;
	return status & (uap->vendor->fr_busy | UART01x_FR_TXFF) ? 0 : TIOCSER_TEMT;
}

unsigned int pl011_get_mctrl(struct uart_port *port)
{
	struct pl011_port *uap = to_pl011(port);
	const struct pl011_vendor *v = uap->vendor;
	unsigned int status = pl011_read(uap, REG_FR);
	unsigned int result = 0;
	if (status & UART01x_FR_DCD)
		result |= TIOCM_CAR;
	if (status & v->fr_dsr)
		result |= TIOCM_DSR;
	if (status & v->fr_cts)
		result |= TIOCM_CTS;
	if (status & v->fr_ri)
		result |= TIOCM_RNG;
	return result;
}

void pl011_set_mctrl(struct uart_port *port, unsigned int mctrl)
{
	struct pl011_port *uap = to_pl011(port);
	static constexpr struct {
		unsigned int tiocm, cr;
	} lines[] = {
		{TIOCM_RTS, UART011_CR_RTS},   {TIOCM_DTR, UART011_CR_DTR}, {TIOCM_OUT1, UART011_CR_OUT1},
		{TIOCM_OUT2, UART011_CR_OUT2}, {TIOCM_LOOP, UART011_CR_LBE},
	};
	unsigned int cr = pl011_read(uap, REG_CR);
	for (const auto &l : lines)
		cr = (mctrl & l.tiocm) ? cr | l.cr : cr & ~l.cr;
	// With automatic RTS the hardware drives the line while RTS is asked for.
	if (port->status & UPSTAT_AUTORTS)
		cr = (mctrl & TIOCM_RTS) ? cr | UART011_CR_RTSEN : cr & ~UART011_CR_RTSEN;
	pl011_write(cr, uap, REG_CR);
}

void pl011_start_tx(struct uart_port *port)
{
	struct pl011_port *uap = to_pl011(port);
	if (!pl011_dma_tx_start(uap))
		pl011_start_tx_pio(uap);
}

void pl011_stop_rx(struct uart_port *port)
{
	struct pl011_port *uap = to_pl011(port);
	uap->irq_mask &= ~(UART011_RXIM | UART011_RTIM | UART011_ERROR_IRQS);
	pl011_write_imsc(uap);
	pl011_dma_rx_stop(uap);
}

void pl011_throttle(struct uart_port *port)
{
	unsigned long flags;
	spin_lock_irqsave(&port->lock, flags);
	pl011_stop_rx(port);
	spin_unlock_irqrestore(&port->lock, flags);
}

// Receive comes back as start-up left it; what else was enabled (the transmit interrupt
// of a write in progress, the modem interrupts) stays, or the line would stall.
void pl011_unthrottle(struct uart_port *port)
{
	struct pl011_port *uap = to_pl011(port);
	unsigned long flags;
	spin_lock_irqsave(&port->lock, flags);
	uap->irq_mask |= UART011_RTIM;
	if (!pl011_dma_rx_running(uap))
		uap->irq_mask |= UART011_RXIM;
	pl011_write_imsc(uap);
	spin_unlock_irqrestore(&port->lock, flags);
}

void pl011_enable_ms(struct uart_port *port)
{
	struct pl011_port *uap = to_pl011(port);
	uap->irq_mask |= UART011_MODEM_IRQS;
	pl011_write_imsc(uap);
}

void pl011_break_ctl(struct uart_port *port, int ctl)
{
	struct pl011_port *uap = to_pl011(port);
	unsigned long flags;
	spin_lock_irqsave(&port->lock, flags);
	unsigned int lcr_h = pl011_read(uap, REG_LCRH_TX);
	lcr_h = ctl == -1 ? lcr_h | UART01x_LCRH_BRK : lcr_h & ~UART01x_LCRH_BRK;
	pl011_write(lcr_h, uap, REG_LCRH_TX);
	spin_unlock_irqrestore(&port->lock, flags);
}

int pl011_clk_on(struct pl011_port *uap)
{
	int ret = clk_prepare(uap->clk);
	if (ret)
		return ret;
	ret = clk_enable(uap->clk);
	if (ret)
		clk_unprepare(uap->clk);
	return ret;
}

void pl011_clk_off(struct pl011_port *uap)
{
	clk_disable(uap->clk);
	clk_unprepare(uap->clk);
}

// This kernel has no pin control: the default and sleep pin states are the board's.
int pl011_hwinit(struct uart_port *port)
{
	struct pl011_port *uap = to_pl011(port);
	int ret = pl011_clk_on(uap);
	if (ret)
		return ret;
	port->uartclk = (u32)clk_get_rate(uap->clk);

	// Whatever the boot left pending is stale.
	pl011_write(UART011_ERROR_IRQS | UART011_RTIS | UART011_RXIS, uap, REG_ICR);
	uap->irq_mask = pl011_read(uap, REG_IMSC);
	pl011_write(UART011_RTIM | UART011_RXIM, uap, REG_IMSC);
	const struct amba_pl011_data *plat = pl011_board_data(uap);
	if (plat && plat->init)
		plat->init();
	return 0;
}

int pl011_allocate_irq(struct pl011_port *uap)
{
	pl011_write_imsc(uap);
	int ret = request_irq(uap->port.irq, pl011_int, IRQF_SHARED, "uart-pl011", uap);
	if (ret)
		pl011_clk_off(uap);
	return ret;
}

// Stale characters go first: the line starts empty.
void pl011_enable_interrupts(struct pl011_port *uap)
{
	spin_lock_irq(&uap->port.lock);
	pl011_write(UART011_RTIS | UART011_RXIS, uap, REG_ICR);
	for (unsigned int i = 0; i < uap->fifosize * 2; i++) {
		if (pl011_read(uap, REG_FR) & UART01x_FR_RXFE)
			break;
		(void)pl011_read(uap, REG_DR);
	}
	uap->irq_mask = UART011_RTIM;
	if (!pl011_dma_rx_running(uap))
		uap->irq_mask |= UART011_RXIM;
	pl011_write_imsc(uap);
	spin_unlock_irq(&uap->port.lock);
}

int pl011_startup(struct uart_port *port)
{
	struct pl011_port *uap = to_pl011(port);
	int ret = pl011_hwinit(port);
	if (ret)
		return ret;
	ret = pl011_allocate_irq(uap);
	if (ret)
		return ret;

	pl011_write(uap->vendor->ifls, uap, REG_IFLS);
	spin_lock_irq(&port->lock);
	unsigned int cr = uap->saved_cr & (UART011_CR_RTS | UART011_CR_DTR);
	cr |= UART01x_CR_UARTEN | UART011_CR_RXE | UART011_CR_TXE;
	pl011_write(cr, uap, REG_CR);
	spin_unlock_irq(&port->lock);

	uap->modem_status = pl011_read(uap, REG_FR) & pl011_modem_bits(uap);
	pl011_dma_startup(uap);
	pl011_enable_interrupts(uap);
	return 0;
}

// The generic UART's line belongs to the firmware: no control register is written.
int sbsa_uart_startup(struct uart_port *port)
{
	struct pl011_port *uap = to_pl011(port);
	int ret = pl011_hwinit(port);
	if (ret)
		return ret;
	ret = pl011_allocate_irq(uap);
	if (ret)
		return ret;
	uap->modem_status = 0;
	pl011_enable_interrupts(uap);
	return 0;
}

void pl011_shutdown_channel(struct pl011_port *uap, enum pl011_reg lcrh)
{
	unsigned int val = pl011_read(uap, lcrh);
	pl011_write(val & ~(UART01x_LCRH_BRK | UART01x_LCRH_FEN), uap, lcrh);
}

// The transmitter stays on so the console can still write; RTS and DTR stay as they were.
void pl011_disable_uart(struct pl011_port *uap)
{
	uap->port.status &= ~(UPSTAT_AUTOCTS | UPSTAT_AUTORTS);
	spin_lock_irq(&uap->port.lock);
	unsigned int cr = pl011_read(uap, REG_CR);
	uap->saved_cr = cr;
	cr &= UART011_CR_RTS | UART011_CR_DTR;
	cr |= UART01x_CR_UARTEN | UART011_CR_TXE;
	pl011_write(cr, uap, REG_CR);
	spin_unlock_irq(&uap->port.lock);

	pl011_shutdown_channel(uap, REG_LCRH_RX);
	if (pl011_split_lcrh(uap))
		pl011_shutdown_channel(uap, REG_LCRH_TX);
}

void pl011_disable_interrupts(struct pl011_port *uap)
{
	spin_lock_irq(&uap->port.lock);
	uap->irq_mask = 0;
	pl011_write(0, uap, REG_IMSC);
	pl011_write(0xffff, uap, REG_ICR);
	spin_unlock_irq(&uap->port.lock);
}

void pl011_shutdown(struct uart_port *port)
{
	struct pl011_port *uap = to_pl011(port);
	pl011_dma_shutdown(uap);
	pl011_disable_interrupts(uap);
	free_irq(port->irq, uap);
	pl011_disable_uart(uap);
	pl011_clk_off(uap);
	const struct amba_pl011_data *plat = pl011_board_data(uap);
	if (plat && plat->exit)
		plat->exit();
}

void sbsa_uart_shutdown(struct uart_port *port)
{
	struct pl011_port *uap = to_pl011(port);
	pl011_disable_interrupts(uap);
	free_irq(port->irq, uap);
	pl011_clk_off(uap);
}

void pl011_setup_status_masks(struct uart_port *port, const struct ktermios *termios)
{
	port->read_status_mask = UART011_DR_OE | 0xff;
	if (termios->c_iflag & INPCK)
		port->read_status_mask |= UART011_DR_FE | UART011_DR_PE;
	if (termios->c_iflag & (IGNBRK | BRKINT | PARMRK))
		port->read_status_mask |= UART011_DR_BE;

	port->ignore_status_mask = 0;
	if (termios->c_iflag & IGNPAR)
		port->ignore_status_mask |= UART011_DR_FE | UART011_DR_PE;
	if (termios->c_iflag & IGNBRK) {
		port->ignore_status_mask |= UART011_DR_BE;
		// Ignoring parity as well: overruns go too.
		if (termios->c_iflag & IGNPAR)
			port->ignore_status_mask |= UART011_DR_OE;
	}
	if ((termios->c_cflag & CREAD) == 0)
		port->ignore_status_mask |= UART_DUMMY_DR_RX;
}

unsigned int pl011_lcrh_of(const struct pl011_port *uap, tcflag_t cflag)
{
	unsigned int lcr_h;
	switch (cflag & CSIZE) {
	case CS5: lcr_h = UART01x_LCRH_WLEN_5; break;
	case CS6: lcr_h = UART01x_LCRH_WLEN_6; break;
	case CS7: lcr_h = UART01x_LCRH_WLEN_7; break;
	default: lcr_h = UART01x_LCRH_WLEN_8; break;
	}
	if (cflag & CSTOPB)
		lcr_h |= UART01x_LCRH_STP2;
	if (cflag & PARENB) {
		lcr_h |= UART01x_LCRH_PEN;
		if (!(cflag & PARODD))
			lcr_h |= UART01x_LCRH_EPS;
		if (cflag & CMSPAR)
			lcr_h |= UART011_LCRH_SPS;
	}
	if (uap->fifosize > 1)
		lcr_h |= UART01x_LCRH_FEN;
	return lcr_h;
}

// Separate receive and transmit line-control registers need ten bus clocks between
// their writes; writing the read-only masked status register is that delay.
void pl011_write_lcr_h(struct pl011_port *uap, unsigned int lcr_h)
{
	pl011_write(lcr_h, uap, REG_LCRH_RX);
	if (pl011_split_lcrh(uap)) {
		for (int i = 0; i < 10; i++)
			pl011_write(0xff, uap, REG_MIS);
		pl011_write(lcr_h, uap, REG_LCRH_TX);
	}
}

void pl011_set_termios(struct uart_port *port, struct ktermios *termios, struct ktermios *old)
{
	struct pl011_port *uap = to_pl011(port);
	unsigned long flags;
	unsigned int clkdiv = uap->vendor->oversample8 ? 8 : 16;
	unsigned int baud = uart_get_baud_rate(port, termios, old, 0, port->uartclk / clkdiv);
	if (!baud)
		return;

	if (uap->rx_auto_poll)
		uap->rx_poll_ms = DIV_ROUND_UP(10000000u, baud);

	// The divisor in 64ths: the fractional register holds the low six bits.
	u64 scaled = (u64)port->uartclk * (baud > port->uartclk / 16 ? 8 : 4);
	auto quot = (unsigned int)((scaled + baud / 2) / baud);
	unsigned int lcr_h = pl011_lcrh_of(uap, termios->c_cflag);

	spin_lock_irqsave(&port->lock, flags);
	uart_update_timeout(port, termios->c_cflag, baud);
	pl011_setup_status_masks(port, termios);
	if (UART_ENABLE_MS(port, termios->c_cflag))
		pl011_enable_ms(port);

	// The line is off while its rate and framing change.
	unsigned int cr = pl011_read(uap, REG_CR);
	pl011_write(0, uap, REG_CR);

	if (termios->c_cflag & CRTSCTS) {
		if (cr & UART011_CR_RTS)
			cr |= UART011_CR_RTSEN;
		cr |= UART011_CR_CTSEN;
		port->status |= UPSTAT_AUTOCTS | UPSTAT_AUTORTS;
	} else {
		cr &= ~(UART011_CR_CTSEN | UART011_CR_RTSEN);
		port->status &= ~(UPSTAT_AUTOCTS | UPSTAT_AUTORTS);
	}

	if (uap->vendor->oversample8) {
		if (baud > port->uartclk / 16)
			cr |= ST_UART011_CR_OVSFACT;
		else
			cr &= ~ST_UART011_CR_OVSFACT;
		// At 8 samples a bit the cell runs slow near its top rates; a smaller divisor
		// brings it back into tolerance.
		if (baud >= 3000000 && baud < 3250000 && quot >= 2)
			quot -= 1;
		else if (baud > 3250000 && quot > 2)
			quot -= 2;
	}

	pl011_write(quot & 0x3f, uap, REG_FBRD);
	pl011_write(quot >> 6, uap, REG_IBRD);
	pl011_write_lcr_h(uap, lcr_h);
	pl011_write(cr, uap, REG_CR);
	spin_unlock_irqrestore(&port->lock, flags);
}

// The generic UART's rate and framing are fixed by the firmware: the termios is told so.
void sbsa_uart_set_termios(struct uart_port *port, struct ktermios *termios, struct ktermios *)
{
	struct pl011_port *uap = to_pl011(port);
	unsigned long flags;
	termios->c_cflag &= ~(CSIZE | CSTOPB | PARENB | PARODD | CMSPAR | CRTSCTS);
	termios->c_cflag |= CS8 | CLOCAL;
	tty_termios_encode_baud_rate(termios, uap->sbsa_baud, uap->sbsa_baud);

	spin_lock_irqsave(&port->lock, flags);
	uart_update_timeout(port, CS8, uap->sbsa_baud);
	pl011_setup_status_masks(port, termios);
	spin_unlock_irqrestore(&port->lock, flags);
}

const char *pl011_type(struct uart_port *port)
{
	struct pl011_port *uap = to_pl011(port);
	return port->type == PORT_AMBA ? uap->type : nullptr;
}

void pl011_config_port(struct uart_port *port, int flags)
{
	if (flags & UART_CONFIG_TYPE)
		port->type = PORT_AMBA;
}

int pl011_verify_port(struct uart_port *, struct serial_struct *ser)
{
	if (ser->type != PORT_UNKNOWN && ser->type != PORT_AMBA)
		return -EINVAL;
	if (ser->irq < 0 || ser->irq >= nr_irqs)
		return -EINVAL;
	if (ser->baud_base < 9600)
		return -EINVAL;
	return 0;
}

void sbsa_uart_set_mctrl(struct uart_port *, unsigned int) {}
unsigned int sbsa_uart_get_mctrl(struct uart_port *) { return 0; }

const struct uart_ops amba_pl011_pops = {
	.tx_empty = pl011_tx_empty,
	.set_mctrl = pl011_set_mctrl,
	.get_mctrl = pl011_get_mctrl,
	.stop_tx = pl011_stop_tx,
	.start_tx = pl011_start_tx,
	.throttle = pl011_throttle,
	.unthrottle = pl011_unthrottle,
	.stop_rx = pl011_stop_rx,
	.enable_ms = pl011_enable_ms,
	.break_ctl = pl011_break_ctl,
	.startup = pl011_startup,
	.shutdown = pl011_shutdown,
	.flush_buffer = pl011_dma_flush_buffer,
	.set_termios = pl011_set_termios,
	.type = pl011_type,
	.config_port = pl011_config_port,
	.verify_port = pl011_verify_port,
};

const struct uart_ops sbsa_uart_pops = {
	.tx_empty = pl011_tx_empty,
	.set_mctrl = sbsa_uart_set_mctrl,
	.get_mctrl = sbsa_uart_get_mctrl,
	.stop_tx = pl011_stop_tx,
	.start_tx = pl011_start_tx,
	.stop_rx = pl011_stop_rx,
	.startup = sbsa_uart_startup,
	.shutdown = sbsa_uart_shutdown,
	.set_termios = sbsa_uart_set_termios,
	.type = pl011_type,
	.config_port = pl011_config_port,
	.verify_port = pl011_verify_port,
};

bool seen_dev_with_alias;
bool seen_dev_without_alias;

int pl011_probe_dt_alias(int index, struct device *dev)
{
	struct device_node *np = dev->of_node;
	if (!np)
		return index;

	int ret = of_alias_get_id(np, "serial");
	if (ret < 0) {
		seen_dev_without_alias = true;
		ret = index;
	} else {
		seen_dev_with_alias = true;
		if (ret >= UART_NR || pl011_ports[ret]) {
			dev_warn(dev, "requested serial port %d  not available.\n", ret);
			ret = index;
		}
	}
	if (seen_dev_with_alias && seen_dev_without_alias)
		dev_warn(dev, "aliased and non-aliased serial devices found in device tree. Serial port enumeration may be unpredictable.\n");
	return ret;
}

int pl011_find_free_port(void)
{
	for (int i = 0; i < UART_NR; i++)
		if (!pl011_ports[i])
			return i;
	return -EBUSY;
}

int pl011_setup_port(struct device *dev, struct pl011_port *uap, struct resource *mmiobase, int index)
{
	void *base = devm_ioremap_resource(dev, mmiobase);
	if (IS_ERR(base))
		return (int)PTR_ERR(base);

	index = pl011_probe_dt_alias(index, dev);
	uap->saved_cr = 0;
	uap->port.dev = dev;
	uap->port.mapbase = mmiobase->start;
	uap->port.membase = (unsigned char *)base;
	uap->port.fifosize = uap->fifosize;
	uap->port.flags = UPF_BOOT_AUTOCONF;
	uap->port.line = (u32)index;
	pl011_ports[index] = uap;
	return 0;
}

// Gives the slot back; the last port gone takes the line driver with it.
void pl011_unregister_port(struct pl011_port *uap)
{
	bool busy = false;
	for (auto &slot : pl011_ports) {
		if (slot == uap)
			slot = nullptr;
		else if (slot)
			busy = true;
	}
	pl011_dma_remove(uap);
	if (!busy && amba_reg.state)
		uart_unregister_driver(&amba_reg);
}

int pl011_register_port(struct pl011_port *uap)
{
	// Nothing interrupts before start-up asks for it.
	pl011_write(0, uap, REG_IMSC);
	pl011_write(0xffff, uap, REG_ICR);

	int ret;
	if (!amba_reg.state) {
		ret = uart_register_driver(&amba_reg);
		if (ret < 0) {
			dev_err(uap->port.dev, "Failed to register AMBA-PL011 driver\n");
			for (auto &slot : pl011_ports)
				if (slot == uap)
					slot = nullptr;
			return ret;
		}
	}
	ret = uart_add_one_port(&amba_reg, &uap->port);
	if (ret)
		pl011_unregister_port(uap);
	return ret;
}

int pl011_probe(struct amba_device *dev, const struct amba_id *id)
{
	const auto *vendor = (const struct pl011_vendor *)id->data;
	int portnr = pl011_find_free_port();
	if (portnr < 0)
		return portnr;

	auto *uap = (struct pl011_port *)devm_kzalloc(&dev->dev, sizeof(struct pl011_port), GFP_KERNEL);
	if (!uap)
		return -ENOMEM;
	uap->clk = clk_get(&dev->dev, nullptr);
	if (IS_ERR(uap->clk))
		return (int)PTR_ERR(uap->clk);

	uap->reg_offset = vendor->reg_offset;
	uap->vendor = vendor;
	uap->fifosize = vendor->get_fifosize(dev);
	uap->port.iotype = vendor->regs_32bit ? UPIO_MEM32 : UPIO_MEM;
	uap->port.irq = dev->irq[0];
	uap->port.ops = &amba_pl011_pops;
	// The announcement gives the line's base rate: the clock is known from here.
	uap->port.uartclk = (u32)clk_get_rate(uap->clk);
	snprintf(uap->type, sizeof(uap->type), "PL011 rev%u", amba_rev(dev));

	int ret = pl011_setup_port(&dev->dev, uap, &dev->res, portnr);
	if (ret)
		goto fail;
	amba_set_drvdata(dev, uap);
	ret = pl011_register_port(uap);
	if (ret)
		goto fail;
	return 0;
fail:
	amba_set_drvdata(dev, nullptr);
	clk_put(uap->clk);
	return ret;
}

int pl011_remove(struct amba_device *dev)
{
	auto *uap = (struct pl011_port *)amba_get_drvdata(dev);
	uart_remove_one_port(&amba_reg, &uap->port);
	pl011_unregister_port(uap);
	clk_put(uap->clk);
	return 0;
}

int sbsa_uart_probe(struct platform_device *pdev)
{
	unsigned int baudrate = 115200;
	if (pdev->dev.of_node) {
		u32 speed;
		int ret = of_property_read_u32(pdev->dev.of_node, "current-speed", &speed);
		if (ret)
			return ret;
		baudrate = speed;
	}

	int portnr = pl011_find_free_port();
	if (portnr < 0)
		return portnr;
	auto *uap = (struct pl011_port *)devm_kzalloc(&pdev->dev, sizeof(struct pl011_port), GFP_KERNEL);
	if (!uap)
		return -ENOMEM;

	int irq = platform_get_irq(pdev, 0);
	if (irq < 0)
		return irq;
	uap->port.irq = (u32)irq;
	uap->vendor = &vendor_sbsa;
	uap->reg_offset = vendor_sbsa.reg_offset;
	uap->fifosize = 32;
	uap->port.iotype = UPIO_MEM32;
	uap->port.ops = &sbsa_uart_pops;
	uap->sbsa_baud = baudrate;
	snprintf(uap->type, sizeof(uap->type), "SBSA");

	struct resource *r = platform_get_resource(pdev, IORESOURCE_MEM, 0);
	if (!r)
		return -EINVAL;
	int ret = pl011_setup_port(&pdev->dev, uap, r, portnr);
	if (ret)
		return ret;
	platform_set_drvdata(pdev, uap);
	return pl011_register_port(uap);
}

int sbsa_uart_remove(struct platform_device *pdev)
{
	auto *uap = (struct pl011_port *)platform_get_drvdata(pdev);
	uart_remove_one_port(&amba_reg, &uap->port);
	pl011_unregister_port(uap);
	return 0;
}

// A device whose probe never bound a port has nothing to resume.
int pl011_suspend(struct device *dev)
{
	auto *uap = (struct pl011_port *)dev_get_drvdata(dev);
	if (!uap)
		return -EINVAL;
	return uart_suspend_port(&amba_reg, &uap->port);
}

int pl011_resume(struct device *dev)
{
	auto *uap = (struct pl011_port *)dev_get_drvdata(dev);
	if (!uap)
		return -EINVAL;
	return uart_resume_port(&amba_reg, &uap->port);
}

// The buses hand system sleep only to a driver's table.
const struct dev_pm_ops pl011_dev_pm_ops = {
	.suspend = pl011_suspend,
	.resume = pl011_resume,
};

const struct of_device_id sbsa_uart_of_match[] = {
	{.compatible = "arm,sbsa-uart"},
	{},
};

struct platform_driver arm_sbsa_uart_platform_driver = {
	.probe = sbsa_uart_probe,
	.remove = sbsa_uart_remove,
	.driver =
		{
			.name = "sbsa-uart",
			.of_match_table = sbsa_uart_of_match,
			.pm = &pl011_dev_pm_ops,
		},
};

const struct amba_id pl011_ids[] = {
	{.id = 0x00041011, .mask = 0x000fffff, .data = (void *)&vendor_arm},
	{.id = 0x00380802, .mask = 0x00ffffff, .data = (void *)&vendor_st},
	{.id = 0x001feffe, .mask = 0x00ffffff, .data = (void *)&vendor_zte},
	{0, 0, nullptr},
};

struct amba_driver pl011_driver = {
	.drv =
		{
			.name = "uart-pl011",
			.pm = &pl011_dev_pm_ops,
		},
	.probe = pl011_probe,
	.remove = pl011_remove,
	.id_table = pl011_ids,
};

} // namespace

int pl011_init(void)
{
	printk(KERN_INFO "Serial: AMBA PL011 UART driver\n");
	if (platform_driver_register(&arm_sbsa_uart_platform_driver))
		pr_warn("could not register SBSA UART platform driver\n");
	return amba_driver_register(&pl011_driver);
}
arch_initcall(pl011_init);

extern "C" {

struct uart_driver amba_reg = {
	.driver_name = "ttyAMA",
	.dev_name = "ttyAMA",
	.major = SERIAL_AMBA_MAJOR,
	.minor = SERIAL_AMBA_MINOR,
	.nr = UART_NR,
	.cons = &amba_console,
};

} // extern "C"
