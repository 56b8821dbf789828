/* The serial core: UART drivers describe their lines and hardware here, and the core
 * makes a terminal driver of them.
 *
 * Lock order: uart_port_registry_mutex, a line's mutex (its tty port's), then the
 * uart_port spinlock innermost. */
#ifndef OMBRI_SERIAL_CORE_H
#define OMBRI_SERIAL_CORE_H

#include <ombri/atomic.h>
#include <ombri/console.h>
#include <ombri/jiffies.h>
#include <ombri/spinlock.h>
#include <ombri/sysrq.h>
#include <ombri/tty.h>
#include <ombri/types.h>
#include <ombri/wait.h>
#include <uapi/ombri/serial.h>

/* Joins the terminal side of a serial line to its hardware. uart_state holds the tty port and the
   transmit ring, uart_port the registers, callbacks and counters, and each points to the other. A
   driver registers its uart_driver first and then adds ports to it. Output is queued at the ring's
   head and taken from its tail, which uart_xmit_advance moves on; on input, the break and SysRq
   helpers tell the driver whether to drop what arrived. Early consoles go another way, through
   earlycon_table and a port embedded in earlycon_device. */
#define UPIO_PORT 0
#define UPIO_HUB6 1
#define UPIO_MEM 2
#define UPIO_MEM32 3
#define UPIO_AU 4
#define UPIO_TSI 5
#define UPIO_MEM32BE 6
#define UPIO_MEM16 7

/* The clock of a standard UART: 16 samples per bit at 115200 baud. */
#define BASE_BAUD 115200

/* Port types. */
#define PORT_UNKNOWN 0
#define PORT_AMBA 32

struct uart_port;

/* Operations on the hardware of a line. The table is reached through a const pointer and can serve
   many ports, while the pointers of the same names in uart_port belong to one port. */
struct uart_ops {
	unsigned int (*tx_empty)(struct uart_port *);
	void (*set_mctrl)(struct uart_port *, unsigned int mctrl);
	unsigned int (*get_mctrl)(struct uart_port *);
	void (*stop_tx)(struct uart_port *);
	void (*start_tx)(struct uart_port *);
	void (*throttle)(struct uart_port *);
	void (*unthrottle)(struct uart_port *);
	void (*send_xchar)(struct uart_port *, char ch);
	void (*stop_rx)(struct uart_port *);
	void (*enable_ms)(struct uart_port *);
	void (*break_ctl)(struct uart_port *, int ctl);
	int (*startup)(struct uart_port *);
	void (*shutdown)(struct uart_port *);
	void (*flush_buffer)(struct uart_port *);
	void (*set_termios)(struct uart_port *, struct ktermios *new_, struct ktermios *old);
	void (*set_ldisc)(struct uart_port *, struct ktermios *);
	void (*pm)(struct uart_port *, unsigned int state, unsigned int oldstate);
	const char *(*type)(struct uart_port *);
	void (*release_port)(struct uart_port *);
	int (*request_port)(struct uart_port *);
	void (*config_port)(struct uart_port *, int);
	int (*verify_port)(struct uart_port *, struct serial_struct *);
	int (*ioctl)(struct uart_port *, unsigned int, unsigned long);
};

#define UART_CONFIG_TYPE (1 << 0)
#define UART_CONFIG_IRQ (1 << 1)

/* Running totals that wrap to 0 after 4294967295, so the change between two readings should be
   taken as an unsigned difference. */
struct uart_icount {
	u32 cts;
	u32 dsr;
	u32 rng;
	u32 dcd;
	u32 rx;
	/* Raised by uart_xmit_advance as bytes leave the ring, so bytes still queued are not in it. */
	u32 tx;
	u32 frame;
	u32 overrun;
	u32 parity;
	u32 brk;
	u32 buf_overrun;
};

/* Both types are plain u32, so the compiler accepts a UPF_ bit tested in status or a UPSTAT_ bit
   tested in flags; the prefix is the only guide. */
typedef u32 upf_t;
typedef u32 upstat_t;

/* RS485 and ISO7816 settings of a line (their ioctls are the configuration layer's). */
struct serial_rs485 {
	u32 flags;
	u32 delay_rts_before_send;
	u32 delay_rts_after_send;
	/* Brings the record to eight u32, 32 bytes; a new field should take its room from here to keep
	   that size. */
	u32 padding[5];
};
#define SER_RS485_ENABLED (1 << 0)
#define SER_RS485_RTS_ON_SEND (1 << 1)
#define SER_RS485_RTS_AFTER_SEND (1 << 2)
#define SER_RS485_RX_DURING_TX (1 << 4)

struct serial_iso7816 {
	u32 flags;
	u32 tg;
	u32 sc_fi;
	u32 sc_di;
	u32 clk;
	u32 reserved[5];
};

struct uart_state;
struct console;
struct device;
struct attribute_group;
struct seq_file;

struct uart_port {
	spinlock_t lock;
	unsigned long iobase;
	unsigned char *membase;
	unsigned int (*serial_in)(struct uart_port *, int);
	void (*serial_out)(struct uart_port *, int, int);
	void (*set_termios)(struct uart_port *, struct ktermios *new_, struct ktermios *old);
	void (*set_ldisc)(struct uart_port *, struct ktermios *);
	unsigned int (*get_mctrl)(struct uart_port *);
	void (*set_mctrl)(struct uart_port *, unsigned int);
	/* Returns the whole part of the divisor and stores the fraction through frac; set_divisor
	   takes the two as quot and quot_frac. */
	unsigned int (*get_divisor)(struct uart_port *, unsigned int baud, unsigned int *frac);
	void (*set_divisor)(struct uart_port *, unsigned int baud, unsigned int quot, unsigned int quot_frac);
	int (*startup)(struct uart_port *port);
	void (*shutdown)(struct uart_port *port);
	void (*throttle)(struct uart_port *port);
	void (*unthrottle)(struct uart_port *port);
	int (*handle_irq)(struct uart_port *);
	void (*pm)(struct uart_port *, unsigned int state, unsigned int old);
	/* Optional. uart_handle_break calls it first when set, and the SysRq and secure-attention
	   steps still follow. */
	void (*handle_break)(struct uart_port *);
	int (*rs485_config)(struct uart_port *, struct serial_rs485 *rs485);
	int (*iso7816_config)(struct uart_port *, struct serial_iso7816 *iso7816);
	u32 irq;
	unsigned long irqflags;
	u32 uartclk;
	u32 fifosize;
	u8 x_char;
	u8 regshift;
	u8 iotype;
	u8 quirks;
	u32 read_status_mask;
	u32 ignore_status_mask;
	/* uart_xmit_advance and uart_tx_stopped follow this pointer unchecked, so it must be set
	   before either runs. */
	struct uart_state *state;
	struct uart_icount icount;
	struct console *cons;
	/* Both flag and deadline: 0 while SysRq is not armed, otherwise the jiffies value at which the
	   wait for a key ends. */
	unsigned long sysrq;
	u32 sysrq_ch;
	upf_t flags;
	upstat_t status;
	/* Stops output on its own: uart_tx_stopped reports a stop when this is nonzero, whatever the
	   terminal's state. */
	int hw_stopped;
	u32 mctrl;
	u32 timeout;
	u32 type;
	const struct uart_ops *ops;
	u32 custom_divisor;
	u32 line;
	u32 minor;
	resource_size_t mapbase;
	resource_size_t mapsize;
	struct device *dev;
	u8 hub6;
	u8 suspended;
	u8 unused[2];
	const char *name;
	struct attribute_group *attr_group;
	const struct attribute_group **tty_groups;
	struct serial_rs485 rs485;
	struct serial_iso7816 iso7816;
	void *private_data;
};

#define UPQ_NO_TXEN_TEST (1U << 0)

/* upf_t: bits 0 to 16 are the user-visible ASYNC_ flags and keep their numbers. */
#define UPF_FOURPORT ((upf_t)1 << 1)
#define UPF_SAK ((upf_t)1 << 2)
#define UPF_SPD_HI ((upf_t)1 << 4)
#define UPF_SPD_VHI ((upf_t)1 << 5)
#define UPF_SKIP_TEST ((upf_t)1 << 6)
#define UPF_AUTO_IRQ ((upf_t)1 << 7)
#define UPF_HARDPPS_CD ((upf_t)1 << 11)
#define UPF_SPD_SHI ((upf_t)1 << 12)
#define UPF_LOW_LATENCY ((upf_t)1 << 13)
#define UPF_BUGGY_UART ((upf_t)1 << 14)
#define UPF_MAGIC_MULTIPLIER ((upf_t)1 << 16)
#define UPF_NO_THRE_TEST ((upf_t)1 << 19)
#define UPF_AUTO_CTS ((upf_t)1 << 20)
#define UPF_AUTO_RTS ((upf_t)1 << 21)
#define UPF_SOFT_FLOW ((upf_t)1 << 22)
#define UPF_CONS_FLOW ((upf_t)1 << 23)
#define UPF_SHARE_IRQ ((upf_t)1 << 24)
#define UPF_EXAR_EFR ((upf_t)1 << 25)
#define UPF_BUG_THRE ((upf_t)1 << 26)
#define UPF_FIXED_TYPE ((upf_t)1 << 27)
#define UPF_BOOT_AUTOCONF ((upf_t)1 << 28)
#define UPF_FIXED_PORT ((upf_t)1 << 29)
#define UPF_DEAD ((upf_t)1 << 30)
/* The cast comes before the shift so that bit 31 is reached in an unsigned type; a plain int 1
   would overflow. */
#define UPF_IOREMAP ((upf_t)1 << 31)

/* The three speed bits form a code and are not independent: HI with VHI means CUST, HI with SHI
   means WARP. Mask with this and compare the whole result, since a test for HI alone also matches
   both pairs. */
#define UPF_SPD_MASK (UPF_SPD_HI | UPF_SPD_VHI | UPF_SPD_SHI)
#define UPF_SPD_CUST (UPF_SPD_HI | UPF_SPD_VHI)
#define UPF_SPD_WARP (UPF_SPD_HI | UPF_SPD_SHI)
/* Bits 0 to 14 and bit 16. Bit 15 and the flags from bit 19 up lie outside it. */
#define UPF_CHANGE_MASK ((upf_t)0x17fff)
#define UPF_USR_MASK ((upf_t)(UPF_SPD_MASK | UPF_LOW_LATENCY))
/* Fixes the numbers at build time, as they are shared with user space: 0x10 | 0x20 | 0x1000 is
   0x1030, and adding UPF_LOW_LATENCY, 0x2000, gives 0x3030. */
static_assert(UPF_SPD_MASK == 0x1030 && UPF_SPD_CUST == 0x30 && UPF_SPD_WARP == 0x1010);
static_assert(UPF_USR_MASK == 0x3030);

#define UPSTAT_CTS_ENABLE ((upstat_t)1 << 0)
#define UPSTAT_DCD_ENABLE ((upstat_t)1 << 1)
#define UPSTAT_AUTORTS ((upstat_t)1 << 2)
#define UPSTAT_AUTOCTS ((upstat_t)1 << 3)
#define UPSTAT_AUTOXOFF ((upstat_t)1 << 4)
#define UPSTAT_SYNC_FIFO ((upstat_t)1 << 5)

/* ON is 0, so a zeroed uart_state reads as powered on until another state is stored. */
enum uart_pm_state {
	UART_PM_STATE_ON = 0,
	UART_PM_STATE_OFF = 3,
	UART_PM_STATE_UNDEFINED = 4,
};

/* The transmit ring: one page, at most UART_XMIT_SIZE - 1 bytes queued. */
#define UART_XMIT_SIZE 4096

/* Bytes enter at head and leave at tail, both kept from 0 to UART_XMIT_SIZE - 1. One slot stays
   free, because a completely full ring would have head equal to tail and look empty. */
struct circ_buf {
	char *buf;
	int head;
	int tail;
};

struct uart_state {
	struct tty_port port;
	enum uart_pm_state pm_state;
	struct circ_buf xmit;
	atomic_t refcount;
	struct wait_queue_head remove_wait;
	struct uart_port *uart_port;
};

struct module;

struct uart_driver {
	struct module *owner;
	const char *driver_name;
	const char *dev_name;
	int major;
	int minor;
	int nr;
	struct console *cons;
	struct uart_state *state;
	struct tty_driver *tty_driver;
};

static inline bool uart_circ_empty(const struct circ_buf *circ) { return circ->head == circ->tail; }
static inline int uart_circ_chars_pending(const struct circ_buf *circ)
{
	/* The mask undoes the wrap and works because the size is a power of two: head 10 and tail 4090
	   give -4080, which masks to 16 bytes. */
	return (circ->head - circ->tail) & (UART_XMIT_SIZE - 1);
}
static inline int uart_circ_chars_free(const struct circ_buf *circ)
{
	/* The extra 1 is the slot that stays free. An empty ring gives -1, masked to 4095; head 10 and
	   tail 4090 give 4079, which with the 16 pending again makes 4095. */
	return (circ->tail - circ->head - 1) & (UART_XMIT_SIZE - 1);
}
/* Drops what is queued by moving the indices only; the dropped bytes are not added to icount.tx. */
static inline void uart_circ_clear(struct circ_buf *circ) { circ->head = circ->tail = 0; }

/* Called once chars bytes have been taken from the tail. chars must not exceed the pending count:
   advancing 5 with 3 pending moves tail past head, and the ring then claims 4094 bytes. */
static inline void uart_xmit_advance(struct uart_port *up, unsigned int chars)
{
	struct circ_buf *xmit = &up->state->xmit;
	/* Wraps at the end of the page: tail 4090 advanced by 10 becomes 4. */
	xmit->tail = (xmit->tail + (int)chars) & (UART_XMIT_SIZE - 1);
	up->icount.tx += chars;
}

static inline int uart_tx_stopped(struct uart_port *port)
{
	struct tty_struct *tty = port->state->port.tty;
	/* tty may be null, and then hw_stopped alone decides. */
	return (tty && tty->stopped) || port->hw_stopped;
}

static inline bool uart_cts_enabled(struct uart_port *uport) { return !!(uport->status & UPSTAT_CTS_ENABLE); }

static inline bool uart_softcts_mode(struct uart_port *uport)
{
	upstat_t mask = UPSTAT_CTS_ENABLE | UPSTAT_AUTOCTS;
	/* True only for CTS_ENABLE without AUTOCTS, where software has to act on CTS: status 0x1
	   passes, 0x9 and 0x8 do not. */
	return ((uport->status & mask) == UPSTAT_CTS_ENABLE);
}

static inline int uart_poll_timeout(struct uart_port *port)
{
	int timeout = (int)port->timeout;
	/* Half the timeout less 2, and never below 1: 20 gives 8 and 7 gives 1. Without the lower
	   branch, 4 would give 0 and 3 would give -1. */
	return timeout > 6 ? (timeout / 2 - 2) : 1;
}

/* True when a modem line matters: carrier used for pulse timing, CTS for flow control, or carrier
   not ignored because CLOCAL is clear. cflag can be evaluated twice. */
#define UART_ENABLE_MS(port, cflag) \
	((port)->flags & UPF_HARDPPS_CD || (cflag) & CRTSCTS || !((cflag) & CLOCAL))

/* A break on the console arms SysRq for five seconds: the next character is its key. A
 * second break meanwhile disarms it. With UPF_SAK a break is the secure-attention key. */
static inline int uart_handle_break(struct uart_port *port)
{
	struct uart_state *state = port->state;

	if (port->handle_break)
		port->handle_break(port);
	/* The index must match as well as the pointer being set, so a break on a line that is not the
	   console never arms SysRq. */
	if (port->cons && port->cons->index == (short)port->line) {
		if (!port->sysrq) {
			/* The 1 tells the caller that the break is used up. It also returns before the UPF_SAK
			   test, so the arming break does not trigger secure attention. */
			port->sysrq = jiffies + HZ * 5;
			return 1;
		}
		/* Disarming does not return: with UPF_SAK set, this second break goes on to do_SAK. */
		port->sysrq = 0;
	}
	if (port->flags & UPF_SAK)
		do_SAK(state->port.tty);
	return 0;
}

/* While armed, a character is the SysRq key and is swallowed; any character disarms. The
 * armed state stays set while the handler runs, so the console writes without the port
 * lock that the caller holds. */
static inline int uart_handle_sysrq_char(struct uart_port *port, unsigned int ch)
{
	if (port->sysrq) {
		/* A zero character is not a key, nor is one that comes after the deadline. Either only
		   disarms, and the 0 returned leaves it to the caller as ordinary input. time_before stays
		   right when jiffies wraps. */
		if (ch && time_before(jiffies, port->sysrq)) {
			handle_sysrq((int)ch);
			port->sysrq = 0;
			return 1;
		}
		port->sysrq = 0;
	}
	return 0;
}

/* Holds a whole uart_port, not a pointer to one, so an early console has a port before any driver
   has added its own. */
struct earlycon_device {
	struct console *con;
	struct uart_port port;
	char options[16];
	unsigned int baud;
};

/* One early console a serial driver offers: matched by name from "earlycon=", or by
 * "compatible" from the device tree's standard-output node. */
struct earlycon_id {
	char name[16];
	char compatible[128];
	int (*setup)(struct earlycon_device *device, const char *options);
};

__BEGIN_DECLS
int uart_register_driver(struct uart_driver *uart);
void uart_unregister_driver(struct uart_driver *uart);
int uart_add_one_port(struct uart_driver *drv, struct uart_port *port);
int uart_remove_one_port(struct uart_driver *drv, struct uart_port *port);
extern const struct tty_operations uart_tty_ops;
/* The line's configuration: serial ioctls, the serial record, attributes, proc file. */
extern const struct attribute_group uart_tty_attr_group;
int uart_ioctl(struct tty_struct *tty, unsigned int cmd, unsigned long arg);
int uart_get_info_user(struct tty_struct *tty, struct serial_struct *ss);
int uart_set_info_user(struct tty_struct *tty, struct serial_struct *ss);
int uart_proc_show(struct seq_file *m, void *v);
int uart_match_port(struct uart_port *port1, struct uart_port *port2);
void uart_write_wakeup(struct uart_port *port);
void uart_update_timeout(struct uart_port *port, unsigned int cflag, unsigned int baud);
unsigned int uart_get_baud_rate(struct uart_port *port, struct ktermios *termios, struct ktermios *old,
				unsigned int min, unsigned int max);
unsigned int uart_get_divisor(struct uart_port *port, unsigned int baud);
void uart_insert_char(struct uart_port *port, unsigned int status, unsigned int overrun, unsigned int ch,
		      unsigned int flag);
void uart_handle_dcd_change(struct uart_port *uport, unsigned int status);
void uart_handle_cts_change(struct uart_port *uport, unsigned int status);
int uart_suspend_port(struct uart_driver *drv, struct uart_port *uport);
int uart_resume_port(struct uart_driver *drv, struct uart_port *uport);
void uart_parse_options(const char *options, int *baud, int *parity, int *bits, int *flow);
int uart_set_options(struct uart_port *port, struct console *co, int baud, int parity, int bits, int flow);
struct tty_driver *uart_console_device(struct console *co, int *index);

int uart_parse_earlycon(char *p, unsigned char *iotype, resource_size_t *addr, char **options);
void uart_console_write(struct uart_port *port, const char *s, unsigned int count,
			void (*putchar)(struct uart_port *, int));

/* Declared without a bound, so sizeof cannot be applied to it here; earlycon_table_size goes with
   it for that reason. */
extern const struct earlycon_id earlycon_table[];
extern const unsigned int earlycon_table_size;
int setup_earlycon(char *buf);
int of_setup_earlycon(const struct earlycon_id *match, unsigned long node, const char *options);

/* The early consoles of the PL011 driver. */
int pl011_early_console_setup(struct earlycon_device *device, const char *opt);
int yorkel_e44_early_console_setup(struct earlycon_device *device, const char *opt);
/* The firmware frame buffer as an early console (drivers/firmware/efi). */
int efi_earlycon_setup(struct earlycon_device *device, const char *opt);
__END_DECLS

#endif
