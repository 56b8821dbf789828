/* The PL011 driver's own declarations: register numbers and bits, the vendor records, the
 * per-port record and what its files (ports, console, DMA, early console) share. */
#ifndef DRIVERS_TTY_SERIAL_AMBA_PL011_H
#define DRIVERS_TTY_SERIAL_AMBA_PL011_H

#include <ombri/serial_core.h>
#include <ombri/timer.h>
#include <ombri/dma-direction.h>
#include <ombri/scatterlist.h>

/* Register offsets of the ARM layout; the early console knows no other. */
#define UART01x_DR 0x00
#define UART01x_FR 0x18

/* Data register: the error bits read with each character. */
#define UART011_DR_OE 0x800
#define UART011_DR_BE 0x400
#define UART011_DR_PE 0x200
#define UART011_DR_FE 0x100

/* Flag register. */
#define UART01x_FR_CTS 0x001
#define UART01x_FR_DSR 0x002
#define UART01x_FR_DCD 0x004
#define UART01x_FR_BUSY 0x008
#define UART01x_FR_RXFE 0x010
#define UART01x_FR_TXFF 0x020
#define UART011_FR_RXFF 0x040
#define UART011_FR_TXFE 0x080
#define UART011_FR_RI 0x100
#define UART01x_FR_MODEM_ANY (UART01x_FR_DCD | UART01x_FR_DSR | UART01x_FR_CTS)

/* Line control. */
#define UART01x_LCRH_BRK 0x01
#define UART01x_LCRH_PEN 0x02
#define UART01x_LCRH_EPS 0x04
#define UART01x_LCRH_STP2 0x08
#define UART01x_LCRH_FEN 0x10
#define UART01x_LCRH_WLEN_5 0x00
#define UART01x_LCRH_WLEN_6 0x20
#define UART01x_LCRH_WLEN_7 0x40
#define UART01x_LCRH_WLEN_8 0x60
#define UART011_LCRH_SPS 0x80

/* Control register. */
#define UART01x_CR_UARTEN 0x0001
#define ST_UART011_CR_OVSFACT 0x0008
#define UART011_CR_LBE 0x0080
#define UART011_CR_TXE 0x0100
#define UART011_CR_RXE 0x0200
#define UART011_CR_DTR 0x0400
#define UART011_CR_RTS 0x0800
#define UART011_CR_OUT1 0x1000
#define UART011_CR_OUT2 0x2000
#define UART011_CR_RTSEN 0x4000
#define UART011_CR_CTSEN 0x8000

/* Interrupt mask, raw, masked and clear registers share these bits. */
#define UART011_RIMIM 0x001
#define UART011_CTSMIM 0x002
#define UART011_DCDMIM 0x004
#define UART011_DSRMIM 0x008
#define UART011_RXIM 0x010
#define UART011_TXIM 0x020
#define UART011_RTIM 0x040
#define UART011_FEIM 0x080
#define UART011_PEIM 0x100
#define UART011_BEIM 0x200
#define UART011_OEIM 0x400
#define UART011_RXIS UART011_RXIM
#define UART011_TXIS UART011_TXIM
#define UART011_RTIS UART011_RTIM
#define UART011_FEIS UART011_FEIM
#define UART011_PEIS UART011_PEIM
#define UART011_BEIS UART011_BEIM
#define UART011_OEIS UART011_OEIM
#define UART011_MODEM_IRQS (UART011_RIMIM | UART011_CTSMIM | UART011_DCDMIM | UART011_DSRMIM)
#define UART011_ERROR_IRQS (UART011_OEIS | UART011_BEIS | UART011_PEIS | UART011_FEIS)
static_assert((UART011_ERROR_IRQS | UART011_RTIS | UART011_RXIS) == 0x7d0);
static_assert(UART011_ERROR_IRQS == 0x780);

/* DMA control. */
#define UART011_RXDMAE 0x1
#define UART011_TXDMAE 0x2
#define UART011_DMAONERR 0x4

/* ST's DMA watermarks: 16 entries each way. */
#define ST_UART011_DMAWM_RX_16 (2 << 3)
#define ST_UART011_DMAWM_TX_16 2

/* The logical registers each vendor places in its own table. */
enum pl011_reg {
	REG_DR,
	REG_ST_DMAWM,
	REG_ST_TIMEOUT,
	REG_FR,
	REG_LCRH_RX,
	REG_LCRH_TX,
	REG_IBRD,
	REG_FBRD,
	REG_CR,
	REG_IFLS,
	REG_IMSC,
	REG_RIS,
	REG_MIS,
	REG_ICR,
	REG_DMACR,
	REG_ST_XFCR,
	REG_ST_XON1,
	REG_ST_XON2,
	REG_ST_XOFF1,
	REG_ST_XOFF2,
	REG_ST_ITCR,
	REG_ST_ITIP,
	REG_ST_ABCR,
	REG_ST_ABIMSC,
	REG_ARRAY_SIZE,
};

struct amba_device;

struct pl011_vendor {
	const u16 *reg_offset;
	unsigned int ifls;
	unsigned int fr_busy;
	unsigned int fr_dsr;
	unsigned int fr_cts;
	unsigned int fr_ri;
	unsigned int inv_fr; /* flag bits that read inverted */
	bool regs_32bit;
	bool oversample8;
	bool st_dma_watermark;
	bool cts_event_fix;
	bool console_keeps_cr;
	bool fixed_line;
	unsigned int (*get_fifosize)(struct amba_device *dev);
};

#define PL011_DMA_BUFFER_SIZE 4096

struct dma_chan;

/* One receive buffer: coherent memory described by a one-entry list. */
struct pl011_sgbuf {
	struct scatterlist sg;
	char *buf;
};

struct clk;

struct pl011_port {
	struct uart_port port;
	const u16 *reg_offset;
	const struct pl011_vendor *vendor;
	struct clk *clk;
	unsigned int irq_mask; /* the interrupt mask last written */
	unsigned int modem_status; /* FR's modem bits as last seen */
	unsigned int fifosize;
	unsigned int sbsa_baud;
	unsigned int saved_cr; /* CR across a shutdown */
	char type[12];
	/* DMA */
	bool tx_dma_on;
	bool rx_dma_on;
	unsigned int dmacr_shadow;
	struct dma_chan *rx_chan;
	struct pl011_sgbuf rx_a;
	struct pl011_sgbuf rx_b;
	bool rx_on_b;
	bool rx_running;
	int rx_cookie;
	unsigned int rx_seen_residue;
	unsigned long rx_last_data_time;
	bool rx_auto_poll;
	unsigned int rx_poll_ms;
	unsigned int rx_poll_timeout_ms;
	struct timer_list rx_poll_timer;
	struct dma_chan *tx_chan;
	struct scatterlist tx_sg;
	char *tx_buf;
	bool tx_queued;
	bool dma_checked;
};

#define UART_NR 14
#define SERIAL_AMBA_MAJOR 204
#define SERIAL_AMBA_MINOR 64
#define SERIAL_AMBA_NR UART_NR

__BEGIN_DECLS
/* One slot per line: the console and the start-up find a port here. */
extern struct pl011_port *pl011_ports[UART_NR];
extern struct uart_driver amba_reg;
extern struct console amba_console;
extern const struct pl011_vendor vendor_arm, vendor_st, vendor_zte, vendor_sbsa;
/* The drivers' registration, an initcall of the arch level. */
int pl011_init(void);
__END_DECLS

static inline unsigned int pl011_reg_to_offset(const struct pl011_port *uap, enum pl011_reg reg)
{
	return uap->reg_offset[reg];
}

unsigned int pl011_read(const struct pl011_port *uap, enum pl011_reg reg);
void pl011_write(unsigned int val, const struct pl011_port *uap, enum pl011_reg reg);
bool pl011_split_lcrh(const struct pl011_port *uap);
int pl011_fifo_to_tty(struct pl011_port *uap);
bool pl011_tx_chars(struct pl011_port *uap, bool from_irq);
void pl011_start_tx_pio(struct pl011_port *uap);
struct amba_pl011_data;
const struct amba_pl011_data *pl011_board_data(const struct pl011_port *uap);

/* The DMA paths (amba-pl011_dma.cpp); without a channel they do nothing. */
void pl011_dma_probe(struct pl011_port *uap);
void pl011_dma_remove(struct pl011_port *uap);
void pl011_dma_startup(struct pl011_port *uap);
void pl011_dma_shutdown(struct pl011_port *uap);
void pl011_dma_flush_buffer(struct uart_port *port);
bool pl011_dma_tx_irq(struct pl011_port *uap);
void pl011_dma_tx_stop(struct pl011_port *uap);
bool pl011_dma_tx_start(struct pl011_port *uap);
bool pl011_dma_rx_available(const struct pl011_port *uap);
bool pl011_dma_rx_running(const struct pl011_port *uap);
int pl011_dma_rx_trigger_dma(struct pl011_port *uap);
void pl011_dma_rx_irq(struct pl011_port *uap);
void pl011_dma_rx_stop(struct pl011_port *uap);
void pl011_dma_rx_poll_restart(struct pl011_port *uap);

#endif
