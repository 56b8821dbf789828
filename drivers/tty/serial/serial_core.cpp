// The serial core's shared arithmetic and receive helpers, and the transmit ring behind
// every UART line's writes.
#include <ombri/pm_wakeup.h>
#include <ombri/bug.h>
#include <ombri/capability.h>
#include <ombri/delay.h>
#include <ombri/device.h>
#include <ombri/err.h>
#include <ombri/gfp.h>
#include <ombri/interrupt.h>
#include <ombri/kasprintf.h>
#include <ombri/jiffies.h>
#include <ombri/sched.h>
#include <ombri/sched/signal.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/errno.h>
#include <ombri/kernel.h>
#include <ombri/kstrtox.h>
#include <ombri/printk.h>
#include <ombri/serial_core.h>
#include <ombri/string.h>
#include <ombri/tty_flip.h>

#include "serial_core_internal.h"

// Shared with the configuration interfaces (serial_core_internal.h).
namespace uart_core {

// Operations that reach the port without the line mutex hold a use reference, which a
// removal waits for.
struct uart_port *uart_port_ref(struct uart_state *state)
{
	// The count starts at 1 when the port is added and removal gives that 1 back. Once it has
	// reached 0, atomic_add_unless refuses, so a late caller gets no port instead of one that is
	// being detached.
	if (!atomic_add_unless(&state->refcount, 1, 0))
		return nullptr;
	struct uart_port *uport = state->uart_port;
	// No port behind the count: the reference is of no use, and a removal may wait on it.
	if (!uport && atomic_dec_and_test(&state->refcount))
		wake_up_all(&state->remove_wait);
	return uport;
}

// Whoever holds a reference must not wait for the tty_port mutex: uart_remove_one_port keeps that
// mutex while it sleeps until the count is 0, and the two would wait for each other.
void uart_port_deref(struct uart_port *uport)
{
	if (atomic_dec_and_test(&uport->state->refcount))
		wake_up_all(&uport->state->remove_wait);
}

// Port and lock together, or no port.
struct uart_port *uart_port_lock(struct uart_state *state, unsigned long *flags)
{
	// The reference comes before the lock, so the port cannot be detached between reading its
	// pointer and locking it. flags is written only when a port is returned.
	struct uart_port *uport = uart_port_ref(state);
	if (uport)
		spin_lock_irqsave(&uport->lock, *flags);
	return uport;
}

// A null port is accepted, so callers pass on whatever uart_port_lock gave them. The lock is
// released before the reference, since after the last reference a removal may finish and the port,
// lock included, may go away.
void uart_port_unlock(struct uart_port *uport, unsigned long flags)
{
	if (uport) {
		spin_unlock_irqrestore(&uport->lock, flags);
		uart_port_deref(uport);
	}
}

// Takes no lock itself: uart_write and uart_apply_termios call it with the port lock already held,
// and taking it again here would deadlock.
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

// The ring is left as it is, so bytes that wait in it are still there for the next uart_start.
void uart_stop(struct tty_struct *tty)
{
	auto *state = (struct uart_state *)tty->driver_data;
	unsigned long flags = 0;
	struct uart_port *port = uart_port_lock(state, &flags);
	if (port)
		port->ops->stop_tx(port);
	uart_port_unlock(port, flags);
}

// Returns 1 when the character was stored and 0 when the ring is full, has no page or the port is
// gone. The transmitter is not started here; uart_flush_chars does that.
int uart_put_char(struct tty_struct *tty, unsigned char c)
{
	auto *state = (struct uart_state *)tty->driver_data;
	struct circ_buf *circ = &state->xmit;
	unsigned long flags = 0;
	int ret = 0;

	struct uart_port *port = uart_port_lock(state, &flags);
	if (port && circ->buf && uart_circ_chars_free(circ) != 0) {
		circ->buf[circ->head] = (char)c;
		// Masking wraps the index because the ring size is a power of two: in a 4096-byte ring,
		// head 4095 moves on to 0.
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
	// One slot stays empty so that a full ring differs from an empty one. In a 4096-byte ring with
	// head 4000 and tail 100, end is 95 and n is 195, so 96 bytes fit before the wrap. With tail
	// 0, n is 95 and the last slot is kept free.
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
	// The ring has no page before start-up and after uart_free_xmit; a write then takes nothing
	// and reports 0 bytes.
	if (!circ->buf) {
		uart_port_unlock(port, flags);
		return 0;
	}

	// port does not change in the loop, so this is a null check that also repeats the copy for the
	// wrap. With a 4096-byte ring, head 4000, tail 100 and count 150, the passes copy 96 and 54
	// bytes, and the next one ends the loop with nothing left to copy.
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

	// Runs even when nothing fitted, so that bytes already waiting in a full ring get moving. The
	// return value may be smaller than the count asked for.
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
	// The ring and what the driver has in flight are dropped under one hold of the lock. A late
	// completion such as pl011_dma_tx_callback then finds its transfer withdrawn and does not
	// advance the tail of the emptied ring.
	uart_circ_clear(&state->xmit);
	if (port->ops->flush_buffer)
		port->ops->flush_buffer(port);
	uart_port_unlock(port, flags);
	tty_port_tty_wakeup(&state->port);
}


// Serialises adding and removing ports. Both take it before the tty_port mutex, and that order has
// to be kept.
DEFINE_MUTEX(uart_port_registry_mutex);

// The ports of a driver share one console structure, so the pointer alone does not tell; the index
// picks out the line that is the console.
bool uart_console(const struct uart_port *port) { return port->cons && port->cons->index == (short)port->line; }

bool uart_console_enabled(const struct uart_port *port)
{
	return uart_console(port) && (port->cons->flags & CON_ENABLED);
}

void uart_port_spin_lock_init(struct uart_port *port)
{
	// The console's lock is in use already: a reinitialisation could break a holder.
	if (!uart_console_enabled(port))
		spin_lock_init(&port->lock);
}

// Takes the port lock itself, so it must not be called with that lock held. Bits are cleared
// before others are set, so a bit in both masks ends up set, and the driver is called only when
// the result differs from the cached value.
void uart_mctrl_update(struct uart_port *port, unsigned int set, unsigned int clear)
{
	unsigned long flags;
	spin_lock_irqsave(&port->lock, flags);
	unsigned int old = port->mctrl;
	port->mctrl = (old & ~clear) | set;
	if (old != port->mctrl)
		port->ops->set_mctrl(port, port->mctrl);
	spin_unlock_irqrestore(&port->lock, flags);
}

// RS485 with the after-send flag raises DTR and drops RTS; the other cases raise both lines.
// Lowering spares RTS in one case, RS485 enabled without that flag.
void uart_drive_dtr_rts(struct uart_port *port, int raise)
{
	bool rs485_on = port->rs485_config && (port->rs485.flags & SER_RS485_ENABLED);
	bool rts_after = port->rs485.flags & SER_RS485_RTS_AFTER_SEND;

	if (raise) {
		if (rs485_on && rts_after)
			uart_mctrl_update(port, TIOCM_DTR, TIOCM_RTS);
		else
			uart_mctrl_update(port, TIOCM_DTR | TIOCM_RTS, 0);
	} else {
		unsigned int clear = TIOCM_DTR;
		if (!rs485_on || rts_after)
			clear |= TIOCM_RTS;
		uart_mctrl_update(port, 0, clear);
	}
}

// The driver is told only about changes, together with the state it comes from, so the cached
// value is updated after the call. A newly added port starts as undefined, which lets its first
// real state reach the driver.
void uart_set_pm_state(struct uart_state *state, enum uart_pm_state pm_state)
{
	struct uart_port *port = state->uart_port;
	if (state->pm_state != pm_state) {
		if (port && port->ops->pm)
			port->ops->pm(port, pm_state, state->pm_state);
		state->pm_state = pm_state;
	}
}

// Programs the driver, then brings the flow-control status into line with the new flags. old is
// null at start-up, when there is no earlier setting to fall back on.
void uart_apply_termios(struct tty_struct *tty, struct uart_state *state, struct ktermios *old)
{
	struct uart_port *uport = state->uart_port;
	struct ktermios *termios;
	int hw_stopped;

	if (!tty || uport->type == PORT_UNKNOWN)
		return;
	termios = &tty->termios;
	uport->ops->set_termios(uport, termios, old);

	spin_lock_irq(&uport->lock);
	if (termios->c_cflag & CRTSCTS)
		uport->status |= UPSTAT_CTS_ENABLE;
	else
		uport->status &= ~UPSTAT_CTS_ENABLE;
	if (termios->c_cflag & CLOCAL)
		uport->status &= ~UPSTAT_DCD_ENABLE;
	else
		uport->status |= UPSTAT_DCD_ENABLE;

	// CTS may already be low when CRTSCTS is switched on, and no change would then be signalled,
	// so the line is read here and output stopped at once. When the stop no longer applies, output
	// that was waiting for CTS is started again.
	hw_stopped = uport->hw_stopped;
	uport->hw_stopped = uart_softcts_mode(uport) && !(uport->ops->get_mctrl(uport) & TIOCM_CTS);
	if (uport->hw_stopped) {
		if (!hw_stopped)
			uport->ops->stop_tx(uport);
	} else if (hw_stopped) {
		__uart_start(tty);
	}
	spin_unlock_irq(&uport->lock);
}

// Power, the transmit page and the driver's start-up. 1 means "open, but the line is
// not working": an unknown port, or a failure a privileged opener may repair.
int uart_hw_startup(struct tty_struct *tty, struct uart_state *state, int init_hw)
{
	struct uart_port *uport = state->uart_port;
	unsigned long page, flags = 0;
	int retval;

	if (uport->type == PORT_UNKNOWN)
		return 1;

	uart_set_pm_state(state, UART_PM_STATE_ON);

	// Allocated before the port lock is taken, because GFP_KERNEL may sleep.
	page = get_zeroed_page(GFP_KERNEL);
	if (!page)
		return -ENOMEM;
	uport = uart_port_lock(state, &flags);
	// The ring takes the page only if it has none yet. Setting page to 0 marks it as handed over;
	// otherwise it is freed below.
	if (uport && !state->xmit.buf) {
		state->xmit.buf = (char *)page;
		uart_circ_clear(&state->xmit);
		page = 0;
	}
	uart_port_unlock(uport, flags);
	if (page)
		free_page(page);
	uport = state->uart_port;

	retval = uport->ops->startup(uport);
	if (retval == 0) {
		// The console's saved flags replace the tty's defaults once and are then cleared, so the
		// next start-up keeps the user's settings unless uart_hw_shutdown has saved them again.
		if (uart_console(uport) && uport->cons->cflag) {
			tty->termios.c_cflag = (tcflag_t)uport->cons->cflag;
			uport->cons->cflag = 0;
		}
		uart_apply_termios(tty, state, nullptr);
		// uart_port_activate passes 0 for init_hw, since the tty_port open path raises the lines
		// itself through uart_dtr_rts. At B0 they stay down, because that rate means hang-up.
		if (init_hw && (tty->termios.c_cflag & CBAUD))
			uart_drive_dtr_rts(uport, 1);
	}

	// A privileged opener gets the line even so, to set it right with TIOCSSERIAL.
	if (retval && capable(CAP_SYS_ADMIN))
		return 1;
	return retval;
}

// A line that is already initialised returns 0 untouched. TTY_IO_ERROR is set for the result 1 as
// well as for errors, which makes uart_tiocmget and uart_tiocmset answer -EIO while the line does
// not work.
int uart_startup_once(struct tty_struct *tty, struct uart_state *state, int init_hw)
{
	if (tty_port_initialized(&state->port))
		return 0;
	int retval = uart_hw_startup(tty, state, init_hw);
	if (retval)
		set_bit(TTY_IO_ERROR, &tty->flags);
	return retval;
}

// Detach the transmit page under the lock; it is freed outside it.
void uart_free_xmit(struct uart_state *state)
{
	unsigned long flags = 0;
	struct uart_port *uport = uart_port_lock(state, &flags);
	char *buf = state->xmit.buf;
	state->xmit.buf = nullptr;
	uart_port_unlock(uport, flags);
	// free_page ignores address 0, so a state whose ring is already gone may pass through here
	// again.
	free_page((unsigned long)buf);
}

void uart_hw_shutdown(struct tty_struct *tty, struct uart_state *state)
{
	struct uart_port *uport = state->uart_port;
	struct tty_port *port = &state->port;

	if (tty)
		set_bit(TTY_IO_ERROR, &tty->flags);

	if (tty_port_initialized(port)) {
		// Cleared before the teardown, so a second call skips the driver's shutdown and finds no
		// page to free.
		tty_port_set_initialized(port, 0);
		if (uport && uart_console(uport) && tty)
			uport->cons->cflag = (int)tty->termios.c_cflag;
		if (uport && (!tty || (tty->termios.c_cflag & HUPCL)))
			uart_drive_dtr_rts(uport, 0);
		wake_up_interruptible(&port->delta_msr_wait);
		if (uport) {
			uport->ops->shutdown(uport);
			// Waits for an interrupt handler still running on another processor; without it the
			// handler could use the ring page that uart_free_xmit releases below.
			synchronize_irq(uport->irq);
		}
	}
	tty_port_set_suspended(port, 0);
	uart_free_xmit(state);
}

int uart_install(struct tty_driver *driver, struct tty_struct *tty)
{
	auto *drv = (struct uart_driver *)driver->driver_state;
	tty->driver_data = &drv->state[tty->index];
	return tty_standard_install(driver, tty);
}

int uart_open(struct tty_struct *tty, struct file *filp)
{
	auto *state = (struct uart_state *)tty->driver_data;
	int retval = tty_port_open(&state->port, tty, filp);
	// A positive result means the line is open but not working. The opener sees success and can
	// then repair the settings.
	return retval > 0 ? 0 : retval;
}

void uart_close(struct tty_struct *tty, struct file *filp)
{
	auto *state = (struct uart_state *)tty->driver_data;
	// Without a state the tty_port is found through the driver's array by index, as uart_install
	// does.
	if (!state) {
		// The install failed: only the open's count is to be given back.
		struct uart_driver *drv = (struct uart_driver *)tty->driver->driver_state;
		struct tty_port *port = &drv->state[tty->index].port;
		spin_lock_irq(&port->lock);
		--port->count;
		spin_unlock_irq(&port->lock);
		return;
	}
	tty_port_close(tty->port, tty, filp);
}

void uart_hangup(struct tty_struct *tty)
{
	auto *state = (struct uart_state *)tty->driver_data;
	struct tty_port *port = &state->port;
	struct uart_port *uport;
	unsigned long flags;

	mutex_lock(&port->mutex);
	uport = state->uart_port;
	WARN(!uport, "hangup of detached port!\n");
	if (tty_port_active(port)) {
		// The flush comes first, while ring and driver are still up, and the shutdown then frees
		// the ring. The count is forced to 0 because a hang-up ends the opens together, and the
		// sleepers are woken last so that they see the finished state.
		uart_flush_buffer(tty);
		uart_hw_shutdown(tty, state);
		spin_lock_irqsave(&port->lock, flags);
		port->count = 0;
		spin_unlock_irqrestore(&port->lock, flags);
		tty_port_set_active(port, 0);
		tty_port_tty_set(port, nullptr);
		if (uport && !uart_console(uport))
			uart_set_pm_state(state, UART_PM_STATE_OFF);
		wake_up_interruptible(&port->open_wait);
		wake_up_interruptible(&port->delta_msr_wait);
	}
	mutex_unlock(&port->mutex);
}

void uart_set_termios(struct tty_struct *tty, struct ktermios *old_termios)
{
	auto *state = (struct uart_state *)tty->driver_data;
	struct uart_port *uport;
	unsigned int cflag = tty->termios.c_cflag;
	unsigned int iflag_mask = IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK;
	bool sw_changed = false;

	mutex_lock(&state->port.mutex);
	uport = state->uart_port;
	if (!uport)
		goto out;

	// Software flow control in the hardware: its characters count as settings too.
	if (uport->flags & UPF_SOFT_FLOW) {
		iflag_mask |= IXANY | IXON | IXOFF;
		sw_changed = tty->termios.c_cc[VSTART] != old_termios->c_cc[VSTART] ||
			     tty->termios.c_cc[VSTOP] != old_termios->c_cc[VSTOP];
	}
	// Returns early when nothing the hardware acts on has changed. A change of ICRNL alone, for
	// example, concerns the line discipline and must not reprogram a running line.
	if ((cflag ^ old_termios->c_cflag) == 0 && tty->termios.c_ospeed == old_termios->c_ospeed &&
	    tty->termios.c_ispeed == old_termios->c_ispeed &&
	    ((tty->termios.c_iflag ^ old_termios->c_iflag) & iflag_mask) == 0 && !sw_changed)
		goto out;

	uart_apply_termios(tty, state, old_termios);
	// Read again because the driver may have changed the flags: uart_get_baud_rate rewrites the
	// rate bits when it cannot grant the rate asked for.
	cflag = tty->termios.c_cflag;

	// Going to B0 hangs up by dropping both lines, and leaving B0 raises them again. RTS stays
	// down if CRTSCTS is on and the tty is throttled, as it is then holding the sender off.
	if ((old_termios->c_cflag & CBAUD) && !(cflag & CBAUD)) {
		uart_mctrl_update(uport, 0, TIOCM_RTS | TIOCM_DTR);
	} else if (!(old_termios->c_cflag & CBAUD) && (cflag & CBAUD)) {
		unsigned int mask = TIOCM_DTR;
		if (!(cflag & CRTSCTS) || !test_bit(TTY_THROTTLED, &tty->flags))
			mask |= TIOCM_RTS;
		uart_mctrl_update(uport, mask, 0);
	}
out:
	mutex_unlock(&state->port.mutex);
}

int uart_tiocmget(struct tty_struct *tty)
{
	auto *state = (struct uart_state *)tty->driver_data;
	struct tty_port *port = &state->port;
	struct uart_port *uport;
	int result = -EIO;

	mutex_lock(&port->mutex);
	uport = state->uart_port;
	if (uport && !tty_io_error(tty)) {
		// The output lines come from the cached value and the input lines from the driver, which
		// is asked under the port lock.
		result = (int)uport->mctrl;
		spin_lock_irq(&uport->lock);
		result |= (int)uport->ops->get_mctrl(uport);
		spin_unlock_irq(&uport->lock);
	}
	mutex_unlock(&port->mutex);
	return result;
}

int uart_tiocmset(struct tty_struct *tty, unsigned int set, unsigned int clear)
{
	auto *state = (struct uart_state *)tty->driver_data;
	struct tty_port *port = &state->port;
	struct uart_port *uport;
	int ret = -EIO;

	mutex_lock(&port->mutex);
	uport = state->uart_port;
	if (uport && !tty_io_error(tty)) {
		uart_mctrl_update(uport, set, clear);
		ret = 0;
	}
	mutex_unlock(&port->mutex);
	return ret;
}

int uart_break_ctl(struct tty_struct *tty, int break_state)
{
	auto *state = (struct uart_state *)tty->driver_data;
	struct tty_port *port = &state->port;
	struct uart_port *uport;
	int ret = -EIO;

	mutex_lock(&port->mutex);
	uport = state->uart_port;
	// An unknown port or a driver without break_ctl counts as success; -EIO means that there is no
	// port at all.
	if (uport) {
		if (uport->type != PORT_UNKNOWN && uport->ops->break_ctl)
			uport->ops->break_ctl(uport, break_state);
		ret = 0;
	}
	mutex_unlock(&port->mutex);
	return ret;
}

void uart_send_xchar(struct tty_struct *tty, char ch);

// Flow control the hardware does not do itself: RTS, or the stop and start characters.
void uart_flow(struct tty_struct *tty, bool stop)
{
	auto *state = (struct uart_state *)tty->driver_data;
	upstat_t mask = UPSTAT_SYNC_FIFO;
	struct uart_port *port = uart_port_ref(state);

	if (!port)
		return;
	if (tty->termios.c_iflag & IXOFF)
		mask |= UPSTAT_AUTOXOFF;
	if (tty->termios.c_cflag & CRTSCTS)
		mask |= UPSTAT_AUTORTS;

	// What the driver handles itself is taken out of the mask, and the rest is done by software
	// below. With IXOFF and CRTSCTS set and only UPSTAT_AUTORTS in status, throttling calls the
	// driver for RTS, clears that bit and still sends the stop character.
	if (port->status & mask) {
		if (stop)
			port->ops->throttle(port);
		else
			port->ops->unthrottle(port);
		mask &= ~port->status;
	}
	if (mask & UPSTAT_AUTORTS)
		uart_mctrl_update(port, stop ? 0 : TIOCM_RTS, stop ? TIOCM_RTS : 0);
	if (mask & UPSTAT_AUTOXOFF)
		uart_send_xchar(tty, (char)(stop ? STOP_CHAR(tty) : START_CHAR(tty)));
	uart_port_deref(port);
}

void uart_throttle(struct tty_struct *tty) { uart_flow(tty, true); }

void uart_unthrottle(struct tty_struct *tty) { uart_flow(tty, false); }

void uart_wait_until_sent(struct tty_struct *tty, int timeout)
{
	auto *state = (struct uart_state *)tty->driver_data;
	struct uart_port *port = uart_port_ref(state);
	unsigned long char_time, expire;

	if (!port)
		return;
	// The FIFO size is a divisor below, so 0 has to leave here.
	if (port->type == PORT_UNKNOWN || port->fifosize == 0) {
		uart_port_deref(port);
		return;
	}

	// The time one character takes, from the FIFO drain time the line was given.
	char_time = (port->timeout - HZ / 50) / port->fifosize;
	// Polls about five times per character, at least one jiffy apart. With HZ at 1000, a timeout
	// of 36 and a 16-byte FIFO, a character takes (36 - 20) / 16 = 1 jiffy; a fifth of that is 0
	// and is raised to 1.
	char_time = char_time / 5;
	if (char_time == 0)
		char_time = 1;
	if (timeout && (unsigned long)timeout < char_time)
		char_time = (unsigned long)timeout;

	// A timeout of 0 asks for no limit, but a receiver that holds the line off could then block
	// the caller for good. The wait is capped at twice the FIFO drain time, 72 jiffies for a
	// timeout of 36.
	if (timeout == 0 || (unsigned long)timeout > 2 * port->timeout)
		timeout = (int)(2 * port->timeout);

	expire = jiffies + (unsigned long)timeout;
	while (!port->ops->tx_empty(port)) {
		msleep_interruptible(jiffies_to_msecs(char_time));
		if (signal_pending(current))
			break;
		if (time_after(jiffies, expire))
			break;
	}
	uart_port_deref(port);
}

void uart_send_xchar(struct tty_struct *tty, char ch)
{
	auto *state = (struct uart_state *)tty->driver_data;
	struct uart_port *port = uart_port_ref(state);
	unsigned long flags;

	if (!port)
		return;
	if (port->ops->send_xchar) {
		port->ops->send_xchar(port, ch);
	} else {
		spin_lock_irqsave(&port->lock, flags);
		// Left for the driver's transmit path, which sends it ahead of the ring and clears it, as
		// pl011_dma_tx_start does. A ch of 0 withdraws a character still waiting and starts
		// nothing.
		port->x_char = (u8)ch;
		if (ch)
			port->ops->start_tx(port);
		spin_unlock_irqrestore(&port->lock, flags);
	}
	uart_port_deref(port);
}

int uart_get_icount(struct tty_struct *tty, struct serial_icounter_struct *icount)
{
	auto *state = (struct uart_state *)tty->driver_data;
	struct uart_icount cnow;
	struct uart_port *uport = uart_port_ref(state);

	if (!uport)
		return -EIO;
	// Copied under the lock so that the counters belong to one moment; the conversion below then
	// needs neither lock nor reference.
	spin_lock_irq(&uport->lock);
	memcpy(&cnow, &uport->icount, sizeof(struct uart_icount));
	spin_unlock_irq(&uport->lock);
	uart_port_deref(uport);

	icount->cts = (int)cnow.cts;
	icount->dsr = (int)cnow.dsr;
	icount->rng = (int)cnow.rng;
	icount->dcd = (int)cnow.dcd;
	icount->rx = (int)cnow.rx;
	icount->tx = (int)cnow.tx;
	icount->frame = (int)cnow.frame;
	icount->overrun = (int)cnow.overrun;
	icount->parity = (int)cnow.parity;
	icount->brk = (int)cnow.brk;
	icount->buf_overrun = (int)cnow.buf_overrun;
	return 0;
}

void uart_set_ldisc(struct tty_struct *tty)
{
	auto *state = (struct uart_state *)tty->driver_data;
	struct tty_port *port = &state->port;

	if (!tty_port_initialized(port))
		return;
	mutex_lock(&port->mutex);
	struct uart_port *uport = state->uart_port;
	if (uport && uport->ops->set_ldisc)
		uport->ops->set_ldisc(uport, &tty->termios);
	mutex_unlock(&port->mutex);
}

int uart_carrier_raised(struct tty_port *port)
{
	auto *state = container_of(port, struct uart_state, port);
	struct uart_port *uport = uart_port_ref(state);
	unsigned int mctrl;

	// Without a port nothing holds the open back.
	if (WARN_ON(!uport))
		return 1;
	// Modem-status interrupts are enabled before the carrier is read. A carrier that rises just
	// after the read is then still reported and wakes the waiting opener through
	// uart_handle_dcd_change.
	spin_lock_irq(&uport->lock);
	if (uport->ops->enable_ms)
		uport->ops->enable_ms(uport);
	mctrl = uport->ops->get_mctrl(uport);
	spin_unlock_irq(&uport->lock);
	uart_port_deref(uport);
	return (mctrl & TIOCM_CAR) ? 1 : 0;
}

void uart_dtr_rts(struct tty_port *port, int raise)
{
	auto *state = container_of(port, struct uart_state, port);
	struct uart_port *uport = uart_port_ref(state);
	if (!uport)
		return;
	uart_drive_dtr_rts(uport, raise);
	uart_port_deref(uport);
}

// The last close of the line.
void uart_tty_port_shutdown(struct tty_port *port)
{
	auto *state = container_of(port, struct uart_state, port);
	struct uart_port *uport = state->uart_port;

	if (WARN(!uport, "detached port still initialized!\n"))
		return;
	// Reception is stopped under the lock, but the driver's shutdown is called without it. The
	// ring is freed only after synchronize_irq, when no handler can still be using it.
	spin_lock_irq(&uport->lock);
	if (uport->ops->stop_rx)
		uport->ops->stop_rx(uport);
	spin_unlock_irq(&uport->lock);

	wake_up_interruptible(&port->delta_msr_wait);
	uport->ops->shutdown(uport);
	synchronize_irq(uport->irq);
	tty_port_set_suspended(port, 0);
	uart_free_xmit(state);
	uart_set_pm_state(state, UART_PM_STATE_OFF);
}

int uart_port_activate(struct tty_port *port, struct tty_struct *tty)
{
	auto *state = container_of(port, struct uart_state, port);
	struct uart_port *uport = state->uart_port;
	int ret;

	// A removal sets UPF_DEAD before it hangs up the line, so an open that arrives in between is
	// refused instead of starting the port again.
	if (!uport || (uport->flags & UPF_DEAD))
		return -ENXIO;
	port->low_latency = (uport->flags & UPF_LOW_LATENCY) ? 1 : 0;
	ret = uart_startup_once(tty, state, 0);
	// tty_port_open marks the port active only when the result is 0. The open but not working case
	// is marked here, so that uart_hangup, which checks the flag, still tears the line down.
	if (ret > 0)
		tty_port_set_active(port, 1);
	return ret;
}

const struct tty_port_operations uart_tty_port_ops = {
	.carrier_raised = uart_carrier_raised,
	.dtr_rts = uart_dtr_rts,
	.shutdown = uart_tty_port_shutdown,
	.activate = uart_port_activate,
};

void uart_announce_port(struct uart_driver *drv, struct uart_port *port)
{
	char address[64];

	switch (port->iotype) {
	case UPIO_PORT:
		snprintf(address, sizeof(address), "I/O 0x%lx", port->iobase);
		break;
	case UPIO_HUB6:
		snprintf(address, sizeof(address), "I/O 0x%lx offset 0x%x", port->iobase, port->hub6);
		break;
	case UPIO_MEM:
	case UPIO_MEM32:
	case UPIO_AU:
	case UPIO_TSI:
	case UPIO_MEM32BE:
	case UPIO_MEM16:
		snprintf(address, sizeof(address), "MMIO 0x%llx", (unsigned long long)port->mapbase);
		break;
	default:
		snprintf(address, sizeof(address), "*unknown*");
		break;
	}
	const char *type = port->ops->type ? port->ops->type(port) : nullptr;
	pr_info("%s%s%s at %s (irq = %d, base_baud = %d) is a %s\n", port->dev ? dev_name(port->dev) : "",
		port->dev ? ": " : "", port->name, address, (int)port->irq, (int)(port->uartclk / 16),
		type ? type : "unknown");
}

void uart_probe_new_port(struct uart_driver *drv, struct uart_state *state, struct uart_port *port)
{
	unsigned long flags;

	// Nothing there to look at.
	if (!port->iobase && !port->mapbase && !port->membase)
		return;

	if (port->flags & UPF_BOOT_AUTOCONF) {
		int cflags = 0;
		if (port->flags & UPF_AUTO_IRQ)
			cflags |= UART_CONFIG_IRQ;
		// A fixed type is kept as the driver gave it. Otherwise the type is reset and config_port
		// has to find it; if it stays unknown, the port is neither announced nor powered up here.
		if (!(port->flags & UPF_FIXED_TYPE)) {
			port->type = PORT_UNKNOWN;
			cflags |= UART_CONFIG_TYPE;
		}
		port->ops->config_port(port, cflags);
	}

	if (port->type != PORT_UNKNOWN) {
		uart_announce_port(drv, port);
		// Power comes before set_mctrl below, which writes to the hardware.
		uart_set_pm_state(state, UART_PM_STATE_ON);

		// Only DTR stays up until a program opens the line.
		spin_lock_irqsave(&port->lock, flags);
		port->mctrl &= TIOCM_DTR;
		port->ops->set_mctrl(port, port->mctrl);
		spin_unlock_irqrestore(&port->lock, flags);

		if (port->cons && !(port->cons->flags & CON_ENABLED))
			register_console(port->cons);

		// The console stays powered: the kernel keeps writing to it.
		if (!uart_console(port))
			uart_set_pm_state(state, UART_PM_STATE_OFF);
	}
}

} // namespace uart_core

using namespace uart_core;

extern "C" {

const struct tty_operations uart_tty_ops = {
	.install = uart_install,
	.open = uart_open,
	.close = uart_close,
	.write = uart_write,
	.put_char = uart_put_char,
	.flush_chars = uart_flush_chars,
	.write_room = uart_write_room,
	.chars_in_buffer = uart_chars_in_buffer,
	.ioctl = uart_ioctl,
	.set_termios = uart_set_termios,
	.throttle = uart_throttle,
	.unthrottle = uart_unthrottle,
	.stop = uart_stop,
	.start = uart_start,
	.hangup = uart_hangup,
	.break_ctl = uart_break_ctl,
	.flush_buffer = uart_flush_buffer,
	.set_ldisc = uart_set_ldisc,
	.wait_until_sent = uart_wait_until_sent,
	.send_xchar = uart_send_xchar,
	.tiocmget = uart_tiocmget,
	.tiocmset = uart_tiocmset,
	.get_icount = uart_get_icount,
	.get_serial = uart_get_info_user,
	.set_serial = uart_set_info_user,
	.proc_show = uart_proc_show,
};

int uart_register_driver(struct uart_driver *drv)
{
	struct tty_driver *normal;
	int i, retval;

	BUG_ON(drv->state);

	drv->state = (struct uart_state *)kcalloc((size_t)drv->nr, sizeof(struct uart_state), GFP_KERNEL);
	if (!drv->state)
		return -ENOMEM;

	// With TTY_DRIVER_DYNAMIC_DEV no device nodes are made at registration; uart_add_one_port
	// registers one for each port it adds.
	normal = __tty_alloc_driver((unsigned int)drv->nr, nullptr, TTY_DRIVER_REAL_RAW | TTY_DRIVER_DYNAMIC_DEV);
	if (IS_ERR(normal)) {
		kfree(drv->state);
		drv->state = nullptr;
		return -ENOMEM;
	}
	drv->tty_driver = normal;

	normal->driver_name = drv->driver_name;
	normal->name = drv->dev_name;
	normal->major = drv->major;
	normal->minor_start = drv->minor;
	normal->type = TTY_DRIVER_TYPE_SERIAL;
	normal->subtype = SERIAL_TYPE_NORMAL;
	normal->init_termios = tty_std_termios;
	normal->init_termios.c_cflag = B9600 | CS8 | CREAD | HUPCL | CLOCAL;
	normal->init_termios.c_ispeed = normal->init_termios.c_ospeed = 9600;
	normal->driver_state = drv;
	tty_set_operations(normal, &uart_tty_ops);

	for (i = 0; i < drv->nr; i++) {
		struct uart_state *state = drv->state + i;
		tty_port_init(&state->port);
		state->port.ops = &uart_tty_port_ops;
	}

	retval = tty_register_driver(normal);
	if (retval >= 0)
		return retval;

	// The tty_ports live inside the state array, so they are destroyed before it is freed.
	// Clearing drv->state lets a later registration pass the BUG_ON above.
	for (i = 0; i < drv->nr; i++)
		tty_port_destroy(&drv->state[i].port);
	put_tty_driver(normal);
	kfree(drv->state);
	drv->state = nullptr;
	drv->tty_driver = nullptr;
	return retval;
}

void uart_unregister_driver(struct uart_driver *drv)
{
	struct tty_driver *p = drv->tty_driver;

	tty_unregister_driver(p);
	put_tty_driver(p);
	for (int i = 0; i < drv->nr; i++)
		tty_port_destroy(&drv->state[i].port);
	kfree(drv->state);
	drv->state = nullptr;
	drv->tty_driver = nullptr;
}

int uart_add_one_port(struct uart_driver *drv, struct uart_port *uport)
{
	struct uart_state *state;
	struct tty_port *port;
	struct device *tty_dev;
	int num_groups, ret = 0;

	BUG_ON(in_interrupt());

	// The line number indexes the state array, which has nr entries.
	if (uport->line >= (unsigned int)drv->nr)
		return -EINVAL;

	state = drv->state + uport->line;
	port = &state->port;

	mutex_lock(&uart_port_registry_mutex);
	mutex_lock(&port->mutex);
	if (state->uart_port) {
		ret = -EINVAL;
		goto out;
	}

	// This first reference belongs to the registration itself, and uart_remove_one_port gives it
	// back.
	atomic_set(&state->refcount, 1);
	init_waitqueue_head(&state->remove_wait);
	state->uart_port = uport;
	uport->state = state;
	state->pm_state = UART_PM_STATE_UNDEFINED;
	uport->cons = drv->cons;
	uport->minor = (u32)drv->tty_driver->minor_start + uport->line;
	uport->name = kasprintf(GFP_KERNEL, "%s%d", drv->dev_name, drv->tty_driver->name_base + (int)uport->line);
	if (!uport->name) {
		ret = -ENOMEM;
		goto out;
	}

	// Has to follow the assignment of cons, which decides whether the lock is already in use by an
	// enabled console, and has to precede the probe, which takes the lock.
	uart_port_spin_lock_init(uport);

	tty_port_link_device(port, drv->tty_driver, uport->line);
	uart_probe_new_port(drv, state, uport);

	port->console = uart_console(uport) ? 1 : 0;

	// The serial attributes are the line's own; a driver may add a group of its own.
	num_groups = uport->attr_group ? 2 : 1;
	// One slot more than there are groups: the zeroed allocation leaves a null at the end of the
	// list, so one group takes two slots and two take three.
	uport->tty_groups = (const struct attribute_group **)kcalloc((size_t)num_groups + 1,
								     sizeof(*uport->tty_groups), GFP_KERNEL);
	if (!uport->tty_groups) {
		ret = -ENOMEM;
		goto out;
	}
	uport->tty_groups[0] = &uart_tty_attr_group;
	if (uport->attr_group)
		uport->tty_groups[1] = uport->attr_group;

	tty_dev = tty_port_register_device_attr(port, drv->tty_driver, uport->line, uport->dev, port,
						uport->tty_groups);
	if (!IS_ERR(tty_dev))
		device_set_wakeup_capable(tty_dev, true);
	else
		dev_err(uport->dev, "Cannot register tty device on line %d\n", uport->line);

	uport->flags &= ~UPF_DEAD;
out:
	mutex_unlock(&port->mutex);
	mutex_unlock(&uart_port_registry_mutex);
	return ret;
}

int uart_remove_one_port(struct uart_driver *drv, struct uart_port *uport)
{
	struct uart_state *state = drv->state + uport->line;
	struct tty_port *port = &state->port;
	struct uart_port *uart_port;
	struct tty_struct *tty;

	BUG_ON(in_interrupt());

	mutex_lock(&uart_port_registry_mutex);
	mutex_lock(&port->mutex);
	uart_port = state->uart_port;
	if (uart_port != uport)
		pr_alert("Removing wrong port: %p != %p\n", (void *)uart_port, (void *)uport);
	if (!uart_port) {
		mutex_unlock(&port->mutex);
		mutex_unlock(&uart_port_registry_mutex);
		return -EINVAL;
	}
	// No new open gets past the activation from here on.
	uport->flags |= UPF_DEAD;
	// Released here because tty_vhangup below leads to uart_hangup, which takes the same mutex.
	mutex_unlock(&port->mutex);

	tty_unregister_device(drv->tty_driver, uport->line);
	tty = tty_port_tty_get(port);
	if (tty) {
		tty_vhangup(tty);
		tty_kref_put(tty);
	}

	if (uart_console(uport))
		unregister_console(uport->cons);

	if (uport->type != PORT_UNKNOWN && uport->ops->release_port)
		uport->ops->release_port(uport);
	kfree(uport->tty_groups);
	uport->tty_groups = nullptr;
	kfree(uport->name);
	uport->name = nullptr;
	// Operations that still reach the port skip the hardware for this type, among them
	// uart_wait_until_sent and uart_break_ctl.
	uport->type = PORT_UNKNOWN;

	mutex_lock(&port->mutex);
	// Gives back the registration's reference. With no other user the count goes from 1 to 0 and
	// the wait ends at once; with two users it goes from 3 to 2, and the last uart_port_deref
	// wakes this thread.
	WARN_ON(atomic_dec_return(&state->refcount) < 0);
	wait_event(state->remove_wait, !atomic_read(&state->refcount));
	state->uart_port = nullptr;
	mutex_unlock(&port->mutex);
	mutex_unlock(&uart_port_registry_mutex);
	return 0;
}

// May be called with the port lock held, as the PL011's DMA completion does. The port must have
// been added, since its state is set there.
void uart_write_wakeup(struct uart_port *port)
{
	struct uart_state *state = port->state;
	BUG_ON(!state);
	tty_port_tty_wakeup(&state->port);
}

void uart_update_timeout(struct uart_port *port, unsigned int cflag, unsigned int baud)
{
	unsigned int bits;

	// Bits on the wire per character: data, start and one stop bit, so CS5 gives 5 + 1 + 1 = 7 and
	// CS8 gives 10. A second stop bit and parity add one each.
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
	// baud must not be 0. With HZ at 1000, 10 bits, a 16-byte FIFO and 9600 baud this is 160000 /
	// 9600 = 16, plus 20, so 36 jiffies.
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

	// These flags change what a request for 38400 means; with UPF_SPD_VHI it gives 115200.
	// UPF_SPD_CUST takes the default and stays at 38400, the value uart_get_divisor looks for.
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

	// The second pass checks the fallback written by the first. If 4000000 is asked with a maximum
	// of 115200 and old holds 9600, the first pass writes 9600 into termios and the second returns
	// it. Without old, the request is moved just inside the nearer end of the range.
	for (try_ = 0; try_ < 2; try_++) {
		baud = tty_termios_baud_rate(termios);

		// The 38400 alias applies only to what was asked, not to a fallback.
		if (try_ == 0 && baud == 38400)
			baud = altbaud;

		// B0 is a hang-up: the line still needs some rate.
		if (baud == 0) {
			// termios is not given the substitute rate, so it still says B0 and uart_set_termios
			// drops DTR and RTS.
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
	// A custom divisor replaces the calculation at 38400. Otherwise half of 16 * baud is added
	// before dividing: 24000000 Hz at 230400 baud is 25843200 / 3686400, which gives 7 where the
	// exact quotient is about 6.5. baud must not be 0.
	if (baud == 38400 && (port->flags & UPF_SPD_MASK) == UPF_SPD_CUST)
		return port->custom_divisor;
	// Rounded to nearest.
	return (port->uartclk + 8 * baud) / (16 * baud);
}

int uart_match_port(struct uart_port *port1, struct uart_port *port2)
{
	// Ports reached in different ways do not match even at equal addresses. HUB6 ports can share
	// an I/O base, so their hub6 value is compared too.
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

	// The character is dropped if it carries an ignored condition other than an overrun. A full
	// flip buffer counts in buf_overrun, apart from the hardware's own overruns.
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
		// The reference keeps the line discipline from being replaced during the call; it is null
		// while a change is under way, and the notice is then skipped.
		struct tty_ldisc *ld = tty_ldisc_ref(tty);
		if (ld) {
			if (ld->ops->dcd_change)
				ld->ops->dcd_change(tty, status);
			tty_ldisc_deref(ld);
		}
	}

	uport->icount.dcd++;

	// The flag is off while CLOCAL is set, and the carrier then has no effect on the line.
	// Otherwise a rising carrier lets a blocked open continue and a lost one hangs up; tty_hangup
	// leaves the work to a work queue, so it can be called from an interrupt.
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

	// hw_stopped is guarded by the port lock, as in uart_apply_termios, so the caller must hold
	// it. Only a change of state acts: a second report of the same level stops or starts nothing.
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
	// "115200n8r" gives 115200, 'n', 8 and 'r'. A shorter string such as "9600" leaves parity,
	// bits and flow as they were, so the caller must set its defaults first; baud is always
	// written.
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
