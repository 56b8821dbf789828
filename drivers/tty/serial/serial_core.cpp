// The serial core's shared arithmetic and receive helpers, and the transmit ring behind
// every UART line's writes.
#include <ombri/bug.h>
#include <ombri/errno.h>
#include <ombri/kernel.h>
#include <ombri/kstrtox.h>
#include <ombri/printk.h>
#include <ombri/serial_core.h>
#include <ombri/string.h>
#include <ombri/tty_flip.h>

namespace {

// Operations that reach the port without the line mutex hold a use reference, which a
// removal waits for.
struct uart_port *uart_port_ref(struct uart_state *state)
{
	if (!atomic_add_unless(&state->refcount, 1, 0))
		return nullptr;
	struct uart_port *uport = state->uart_port;
	// No port behind the count: the reference is of no use, and a removal may wait on it.
	if (!uport && atomic_dec_and_test(&state->refcount))
		wake_up_all(&state->remove_wait);
	return uport;
}

void uart_port_deref(struct uart_port *uport)
{
	if (atomic_dec_and_test(&uport->state->refcount))
		wake_up_all(&uport->state->remove_wait);
}

// Port and lock together, or no port.
struct uart_port *uart_port_lock(struct uart_state *state, unsigned long *flags)
{
	struct uart_port *uport = uart_port_ref(state);
	if (uport)
		spin_lock_irqsave(&uport->lock, *flags);
	return uport;
}

void uart_port_unlock(struct uart_port *uport, unsigned long flags)
{
	if (uport) {
		spin_unlock_irqrestore(&uport->lock, flags);
		uart_port_deref(uport);
	}
}

void __uart_start(struct tty_struct *tty)
{
	auto *state = (struct uart_state *)tty->driver_data;
	struct uart_port *port = state->uart_port;
	if (port && !uart_tx_stopped(port))
		port->ops->start_tx(port);
}

void uart_start(struct tty_struct *tty)
{
	auto *state = (struct uart_state *)tty->driver_data;
	unsigned long flags = 0;
	struct uart_port *port = uart_port_lock(state, &flags);
	__uart_start(tty);
	uart_port_unlock(port, flags);
}

void uart_stop(struct tty_struct *tty)
{
	auto *state = (struct uart_state *)tty->driver_data;
	unsigned long flags = 0;
	struct uart_port *port = uart_port_lock(state, &flags);
	if (port)
		port->ops->stop_tx(port);
	uart_port_unlock(port, flags);
}

int uart_put_char(struct tty_struct *tty, unsigned char c)
{
	auto *state = (struct uart_state *)tty->driver_data;
	struct circ_buf *circ = &state->xmit;
	unsigned long flags = 0;
	int ret = 0;

	struct uart_port *port = uart_port_lock(state, &flags);
	if (port && circ->buf && uart_circ_chars_free(circ) != 0) {
		circ->buf[circ->head] = (char)c;
		circ->head = (circ->head + 1) & (UART_XMIT_SIZE - 1);
		ret = 1;
	}
	uart_port_unlock(port, flags);
	return ret;
}

void uart_flush_chars(struct tty_struct *tty) { uart_start(tty); }

// Free space up to the end of the ring, in one piece.
int circ_space_to_end(const struct circ_buf *circ)
{
	int end = UART_XMIT_SIZE - 1 - circ->head;
	int n = (end + circ->tail) & (UART_XMIT_SIZE - 1);
	return n <= end ? n : end + 1;
}

int uart_write(struct tty_struct *tty, const unsigned char *buf, int count)
{
	auto *state = (struct uart_state *)tty->driver_data;
	struct uart_port *port;
	struct circ_buf *circ;
	unsigned long flags = 0;
	int c, ret = 0;

	// A line whose install failed has no state; its close comes through here too.
	if (WARN_ON(!state))
		return -EL3HLT;

	port = uart_port_lock(state, &flags);
	circ = &state->xmit;
	if (!circ->buf) {
		uart_port_unlock(port, flags);
		return 0;
	}

	while (port) {
		c = circ_space_to_end(circ);
		if (count < c)
			c = count;
		if (c <= 0)
			break;
		memcpy(circ->buf + circ->head, buf, (size_t)c);
		circ->head = (circ->head + c) & (UART_XMIT_SIZE - 1);
		buf += c;
		count -= c;
		ret += c;
	}

	__uart_start(tty);
	uart_port_unlock(port, flags);
	return ret;
}

int uart_write_room(struct tty_struct *tty)
{
	auto *state = (struct uart_state *)tty->driver_data;
	unsigned long flags = 0;
	struct uart_port *port = uart_port_lock(state, &flags);
	int ret = uart_circ_chars_free(&state->xmit);
	uart_port_unlock(port, flags);
	return ret;
}

int uart_chars_in_buffer(struct tty_struct *tty)
{
	auto *state = (struct uart_state *)tty->driver_data;
	unsigned long flags = 0;
	struct uart_port *port = uart_port_lock(state, &flags);
	int ret = uart_circ_chars_pending(&state->xmit);
	uart_port_unlock(port, flags);
	return ret;
}

void uart_flush_buffer(struct tty_struct *tty)
{
	auto *state = (struct uart_state *)tty->driver_data;
	unsigned long flags = 0;

	if (!state) {
		WARN(1, "%s %s: flush of a line without state\n", tty_driver_name(tty), tty_name(tty));
		return;
	}
	struct uart_port *port = uart_port_lock(state, &flags);
	if (!port)
		return;
	uart_circ_clear(&state->xmit);
	if (port->ops->flush_buffer)
		port->ops->flush_buffer(port);
	uart_port_unlock(port, flags);
	tty_port_tty_wakeup(&state->port);
}

} // namespace

extern "C" {

const struct tty_operations uart_tty_ops = {
	.write = uart_write,
	.put_char = uart_put_char,
	.flush_chars = uart_flush_chars,
	.write_room = uart_write_room,
	.chars_in_buffer = uart_chars_in_buffer,
	.stop = uart_stop,
	.start = uart_start,
	.flush_buffer = uart_flush_buffer,
};

void uart_write_wakeup(struct uart_port *port)
{
	struct uart_state *state = port->state;
	BUG_ON(!state);
	tty_port_tty_wakeup(&state->port);
}

void uart_update_timeout(struct uart_port *port, unsigned int cflag, unsigned int baud)
{
	unsigned int bits;

	switch (cflag & CSIZE) {
	case CS5:
		bits = 7;
		break;
	case CS6:
		bits = 8;
		break;
	case CS7:
		bits = 9;
		break;
	default:
		bits = 10;
		break;
	}
	if (cflag & CSTOPB)
		bits++;
	if (cflag & PARENB)
		bits++;

	// The time a full FIFO takes at this rate, plus a fiftieth of a second.
	bits = bits * port->fifosize;
	port->timeout = (HZ * bits) / baud + HZ / 50;
}

unsigned int uart_get_baud_rate(struct uart_port *port, struct ktermios *termios, struct ktermios *old,
				unsigned int min, unsigned int max)
{
	unsigned int try_;
	unsigned int baud;
	unsigned int altbaud;
	int hung_up = 0;
	upf_t flags = port->flags & UPF_SPD_MASK;

	switch (flags) {
	case UPF_SPD_HI:
		altbaud = 57600;
		break;
	case UPF_SPD_VHI:
		altbaud = 115200;
		break;
	case UPF_SPD_SHI:
		altbaud = 230400;
		break;
	case UPF_SPD_WARP:
		altbaud = 460800;
		break;
	default:
		altbaud = 38400;
		break;
	}

	for (try_ = 0; try_ < 2; try_++) {
		baud = tty_termios_baud_rate(termios);

		// The 38400 alias applies only to what was asked, not to a fallback.
		if (try_ == 0 && baud == 38400)
			baud = altbaud;

		// B0 is a hang-up: the line still needs some rate.
		if (baud == 0) {
			hung_up = 1;
			baud = 9600;
		}

		if (baud >= min && baud <= max)
			return baud;

		termios->c_cflag &= ~CBAUD;
		if (old) {
			baud = tty_termios_baud_rate(old);
			if (!hung_up)
				tty_termios_encode_baud_rate(termios, baud, baud);
			old = nullptr;
			continue;
		}

		// As a last resort, the nearest end of the range.
		if (!hung_up) {
			if (baud <= min)
				tty_termios_encode_baud_rate(termios, min + 1, min + 1);
			else
				tty_termios_encode_baud_rate(termios, max - 1, max - 1);
		}
	}
	WARN_ON(1);
	return 0;
}

unsigned int uart_get_divisor(struct uart_port *port, unsigned int baud)
{
	if (baud == 38400 && (port->flags & UPF_SPD_MASK) == UPF_SPD_CUST)
		return port->custom_divisor;
	// Rounded to nearest.
	return (port->uartclk + 8 * baud) / (16 * baud);
}

int uart_match_port(struct uart_port *port1, struct uart_port *port2)
{
	if (port1->iotype != port2->iotype)
		return 0;

	switch (port1->iotype) {
	case UPIO_PORT:
		return port1->iobase == port2->iobase;
	case UPIO_HUB6:
		return port1->iobase == port2->iobase && port1->hub6 == port2->hub6;
	case UPIO_MEM:
	case UPIO_MEM16:
	case UPIO_MEM32:
	case UPIO_MEM32BE:
	case UPIO_AU:
	case UPIO_TSI:
		return port1->mapbase == port2->mapbase;
	}
	return 0;
}

void uart_insert_char(struct uart_port *port, unsigned int status, unsigned int overrun, unsigned int ch,
		      unsigned int flag)
{
	struct tty_port *tport = &port->state->port;

	if ((status & port->ignore_status_mask & ~overrun) == 0)
		if (tty_insert_flip_char(tport, (unsigned char)ch, (char)flag) == 0)
			++port->icount.buf_overrun;

	// An overrun loses the character after this one: it is reported as its own entry.
	if (status & ~port->ignore_status_mask & overrun)
		if (tty_insert_flip_char(tport, 0, TTY_OVERRUN) == 0)
			++port->icount.buf_overrun;
}

void uart_handle_dcd_change(struct uart_port *uport, unsigned int status)
{
	struct tty_port *port = &uport->state->port;
	struct tty_struct *tty = port->tty;

	if (tty) {
		struct tty_ldisc *ld = tty_ldisc_ref(tty);
		if (ld) {
			if (ld->ops->dcd_change)
				ld->ops->dcd_change(tty, status);
			tty_ldisc_deref(ld);
		}
	}

	uport->icount.dcd++;

	if (uport->status & UPSTAT_DCD_ENABLE) {
		if (status)
			wake_up_interruptible(&port->open_wait);
		else if (tty)
			tty_hangup(tty);
	}
}

void uart_handle_cts_change(struct uart_port *uport, unsigned int status)
{
	uport->icount.cts++;

	if (uart_softcts_mode(uport)) {
		if (uport->hw_stopped) {
			if (status) {
				uport->hw_stopped = 0;
				uport->ops->start_tx(uport);
				uart_write_wakeup(uport);
			}
		} else {
			if (!status) {
				uport->hw_stopped = 1;
				uport->ops->stop_tx(uport);
			}
		}
	}
}

void uart_parse_options(const char *options, int *baud, int *parity, int *bits, int *flow)
{
	const char *s = options;

	*baud = (int)simple_strtoul(s, nullptr, 10);
	while (*s >= '0' && *s <= '9')
		s++;
	if (*s)
		*parity = *s++;
	if (*s)
		*bits = *s++ - '0';
	if (*s)
		*flow = *s;
}

}
