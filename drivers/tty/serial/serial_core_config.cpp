// What user space sees of a serial line beyond its data: the serial record of
// TIOCGSERIAL/TIOCSSERIAL, the serial ioctls, the line's read-only attributes and the
// driver's proc file.
#include <ombri/capability.h>
#include <ombri/device.h>
#include <ombri/errno.h>
#include <ombri/irqdesc.h>
#include <ombri/jiffies.h>
#include <ombri/kernel.h>
#include <ombri/printk.h>
#include <ombri/ratelimit.h>
#include <ombri/sched.h>
#include <ombri/sched/signal.h>
#include <ombri/security.h>
#include <ombri/seq_file.h>
#include <ombri/serial_core.h>
#include <ombri/string.h>
#include <ombri/sysfs.h>
#include <ombri/uaccess.h>
#include <uapi/ombri/ioctls.h>

#include "serial_core_internal.h"

using namespace uart_core;

namespace {

// Hundredths of a second to and from jiffies, as the record counts close times.
unsigned int jiffies_to_hundredths(unsigned int j) { return j * 4 / 10; }
unsigned int hundredths_to_jiffies(unsigned int h) { return (unsigned int)msecs_to_jiffies(h * 10); }

int uart_get_serial_info(struct tty_port *port, struct serial_struct *retinfo)
{
	auto *state = container_of(port, struct uart_state, port);
	struct uart_port *uport;
	int ret = -ENODEV;

	memset(retinfo, 0, sizeof(*retinfo));
	mutex_lock(&port->mutex);
	uport = state->uart_port;
	if (uport) {
		retinfo->type = (int)uport->type;
		retinfo->line = (int)uport->line;
		retinfo->port = (unsigned int)uport->iobase;
		retinfo->port_high = (unsigned int)((u64)uport->iobase >> 32);
		retinfo->irq = (int)uport->irq;
		retinfo->flags = (int)uport->flags;
		retinfo->xmit_fifo_size = (int)uport->fifosize;
		retinfo->baud_base = (int)(uport->uartclk / 16);
		retinfo->close_delay = (unsigned short)jiffies_to_hundredths(port->close_delay);
		retinfo->closing_wait = port->closing_wait == ASYNC_CLOSING_WAIT_NONE
						? ASYNC_CLOSING_WAIT_NONE
						: (unsigned short)jiffies_to_hundredths(port->closing_wait);
		retinfo->custom_divisor = (int)uport->custom_divisor;
		retinfo->hub6 = uport->hub6;
		retinfo->io_type = (char)uport->iotype;
		retinfo->iomem_reg_shift = uport->regshift;
		retinfo->iomem_base = (unsigned char *)(unsigned long)uport->mapbase;
		ret = 0;
	}
	mutex_unlock(&port->mutex);
	return ret;
}

// The new settings of a line (line mutex held).
int uart_set_info(struct tty_struct *tty, struct tty_port *port, struct uart_state *state,
		  struct serial_struct *new_info)
{
	static DEFINE_RATELIMIT_STATE(custom_speed, 5 * HZ, 10);
	struct uart_port *uport = state->uart_port;
	unsigned long new_port;
	unsigned int change_irq, change_port, closing_wait;
	unsigned int old_custom_divisor, close_delay;
	upf_t old_flags, new_flags;
	int retval = 0;

	if (!uport)
		return -EIO;

	new_port = (unsigned long)new_info->port;
	if (sizeof(new_port) > 4)
		new_port += (unsigned long)new_info->port_high << 32;

	close_delay = hundredths_to_jiffies(new_info->close_delay);
	closing_wait = new_info->closing_wait == ASYNC_CLOSING_WAIT_NONE
			       ? ASYNC_CLOSING_WAIT_NONE
			       : hundredths_to_jiffies(new_info->closing_wait);

	change_irq = !(uport->flags & UPF_FIXED_PORT) && (unsigned int)new_info->irq != uport->irq;
	change_port = !(uport->flags & UPF_FIXED_PORT) &&
		      (new_port != uport->iobase || (unsigned long)new_info->iomem_base != uport->mapbase ||
		       new_info->hub6 != uport->hub6 || new_info->io_type != (char)uport->iotype ||
		       new_info->iomem_reg_shift != uport->regshift || new_info->type != (int)uport->type);

	old_flags = uport->flags;
	new_flags = (upf_t)new_info->flags;
	old_custom_divisor = uport->custom_divisor;

	if (!capable(CAP_SYS_ADMIN)) {
		if (change_irq || change_port || new_info->baud_base != (int)(uport->uartclk / 16) ||
		    close_delay != port->close_delay || closing_wait != port->closing_wait ||
		    (new_info->xmit_fifo_size && new_info->xmit_fifo_size != (int)uport->fifosize) ||
		    (((new_flags ^ old_flags) & ~UPF_USR_MASK) != 0))
			return -EPERM;
		uport->flags = (uport->flags & ~UPF_USR_MASK) | (new_flags & UPF_USR_MASK);
		uport->custom_divisor = (u32)new_info->custom_divisor;
		goto check_and_exit;
	}

	if (change_irq || change_port) {
		retval = security_locked_down(LOCKDOWN_TIOCSSERIAL);
		if (retval)
			return retval;
	}

	if (uport->ops->verify_port)
		retval = uport->ops->verify_port(uport, new_info);
	if (new_info->irq < 0 || new_info->irq >= nr_irqs || new_info->baud_base < 9600)
		retval = -EINVAL;
	if (retval)
		return retval;

	if (change_port || change_irq) {
		// Another user would find the hardware gone under it.
		if (port->count + port->blocked_open > 1)
			return -EBUSY;
		uart_hw_shutdown(tty, state);
	}

	if (change_port) {
		unsigned long old_iobase = uport->iobase, old_mapbase = uport->mapbase;
		unsigned int old_type = uport->type, old_hub6 = uport->hub6, old_iotype = uport->iotype;
		unsigned int old_shift = uport->regshift;

		if (old_type != PORT_UNKNOWN && uport->ops->release_port)
			uport->ops->release_port(uport);

		uport->iobase = new_port;
		uport->type = (u32)new_info->type;
		uport->hub6 = (u8)new_info->hub6;
		uport->iotype = (u8)new_info->io_type;
		uport->regshift = (u8)new_info->iomem_reg_shift;
		uport->mapbase = (unsigned long)new_info->iomem_base;

		if (uport->type != PORT_UNKNOWN && uport->ops->request_port) {
			retval = uport->ops->request_port(uport);
			if (retval) {
				// Back to the old hardware, if it can still be had.
				uport->iobase = old_iobase;
				uport->type = old_type;
				uport->hub6 = (u8)old_hub6;
				uport->iotype = (u8)old_iotype;
				uport->regshift = (u8)old_shift;
				uport->mapbase = old_mapbase;
				if (old_type != PORT_UNKNOWN) {
					if (uport->ops->request_port && uport->ops->request_port(uport))
						uport->type = PORT_UNKNOWN;
					retval = -EBUSY;
				}
				return retval;
			}
		}
	}

	if (change_irq)
		uport->irq = (u32)new_info->irq;
	if (!(uport->flags & UPF_FIXED_PORT))
		uport->uartclk = (u32)new_info->baud_base * 16;
	uport->flags = (uport->flags & ~UPF_CHANGE_MASK) | (new_flags & UPF_CHANGE_MASK);
	uport->custom_divisor = (u32)new_info->custom_divisor;
	port->close_delay = close_delay;
	port->closing_wait = closing_wait;
	if (new_info->xmit_fifo_size)
		uport->fifosize = (u32)new_info->xmit_fifo_size;
	port->low_latency = (uport->flags & UPF_LOW_LATENCY) ? 1 : 0;

check_and_exit:
	if (uport->type == PORT_UNKNOWN)
		return 0;
	if (tty_port_initialized(port)) {
		if (((old_flags ^ uport->flags) & UPF_SPD_MASK) || old_custom_divisor != uport->custom_divisor) {
			if ((uport->flags & UPF_SPD_MASK) && __ratelimit(&custom_speed))
				pr_notice("%s sets custom speed on %s. This is deprecated.\n", current->comm,
					  tty_name(port->tty));
			uart_apply_termios(tty, state, nullptr);
		}
		return 0;
	}
	retval = uart_startup_once(tty, state, 1);
	if (retval == 0)
		tty_port_set_initialized(port, 1);
	return retval > 0 ? 0 : retval;
}

int uart_get_lsr_info(struct tty_struct *tty, struct uart_state *state, unsigned int __user *value)
{
	struct uart_port *uport = state->uart_port;
	unsigned int result = uport->ops->tx_empty(uport);

	// Not empty while the ring still feeds a running transmitter.
	if (uport->x_char || (uart_circ_chars_pending(&state->xmit) > 0 && !uart_tx_stopped(uport)))
		result &= ~TIOCSER_TEMT;
	return put_user(result, value);
}

int uart_rs485_get(struct uart_port *port, struct serial_rs485 __user *rs485)
{
	unsigned long flags;
	struct serial_rs485 aux;

	spin_lock_irqsave(&port->lock, flags);
	aux = port->rs485;
	spin_unlock_irqrestore(&port->lock, flags);
	if (copy_to_user(rs485, &aux, sizeof(aux)))
		return -EFAULT;
	return 0;
}

int uart_rs485_set(struct uart_port *port, struct serial_rs485 __user *rs485_user)
{
	struct serial_rs485 rs485;
	unsigned long flags;
	int ret;

	if (!port->rs485_config)
		return -ENOTTY;
	if (copy_from_user(&rs485, rs485_user, sizeof(rs485)))
		return -EFAULT;
	spin_lock_irqsave(&port->lock, flags);
	ret = port->rs485_config(port, &rs485);
	spin_unlock_irqrestore(&port->lock, flags);
	if (ret)
		return ret;
	if (copy_to_user(rs485_user, &port->rs485, sizeof(port->rs485)))
		return -EFAULT;
	return 0;
}

int uart_do_autoconfig(struct tty_struct *tty, struct uart_state *state)
{
	struct tty_port *port = &state->port;
	struct uart_port *uport;
	int flags, ret;

	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (mutex_lock_interruptible(&port->mutex))
		return -ERESTARTSYS;
	uport = state->uart_port;
	if (!uport) {
		ret = -EIO;
		goto out;
	}
	ret = -EBUSY;
	if (port->count + port->blocked_open == 1) {
		uart_hw_shutdown(tty, state);
		if (uport->type != PORT_UNKNOWN && uport->ops->release_port)
			uport->ops->release_port(uport);
		flags = UART_CONFIG_TYPE;
		if (uport->flags & UPF_AUTO_IRQ)
			flags |= UART_CONFIG_IRQ;
		uport->ops->config_port(uport, flags);
		ret = uart_startup_once(tty, state, 1);
		if (ret == 0)
			tty_port_set_initialized(port, 1);
		if (ret > 0)
			ret = 0;
	}
out:
	mutex_unlock(&port->mutex);
	return ret;
}

// Sleep until one of the selected modem lines changes.
int uart_wait_modem_status(struct uart_state *state, unsigned long arg)
{
	struct uart_port *uport = uart_port_ref(state);
	struct tty_port *port = &state->port;
	DECLARE_WAITQUEUE(wait, current);
	struct uart_icount cprev, cnow;
	int ret;

	if (!uport)
		return -EIO;
	spin_lock_irq(&uport->lock);
	memcpy(&cprev, &uport->icount, sizeof(struct uart_icount));
	if (uport->ops->enable_ms)
		uport->ops->enable_ms(uport);
	spin_unlock_irq(&uport->lock);

	add_wait_queue(&port->delta_msr_wait, &wait);
	for (;;) {
		spin_lock_irq(&uport->lock);
		memcpy(&cnow, &uport->icount, sizeof(struct uart_icount));
		spin_unlock_irq(&uport->lock);
		set_current_state(TASK_INTERRUPTIBLE);
		if (((arg & TIOCM_RNG) && cnow.rng != cprev.rng) || ((arg & TIOCM_DSR) && cnow.dsr != cprev.dsr) ||
		    ((arg & TIOCM_CD) && cnow.dcd != cprev.dcd) || ((arg & TIOCM_CTS) && cnow.cts != cprev.cts)) {
			ret = 0;
			break;
		}
		schedule();
		if (signal_pending(current)) {
			ret = -ERESTARTSYS;
			break;
		}
		cprev = cnow;
	}
	__set_current_state(TASK_RUNNING);
	remove_wait_queue(&port->delta_msr_wait, &wait);
	uart_port_deref(uport);
	return ret;
}

void uart_line_info(struct seq_file *m, struct uart_driver *drv, int i)
{
	struct uart_state *state = drv->state + i;
	struct tty_port *port = &state->port;
	enum uart_pm_state pm_state;
	struct uart_port *uport;
	char stat_buf[32];
	unsigned int status;
	int mmio;

	mutex_lock(&port->mutex);
	uport = state->uart_port;
	if (!uport)
		goto out;

	mmio = uport->iotype > UPIO_HUB6;
	{
		const char *type = uport->ops->type ? uport->ops->type(uport) : nullptr;
		seq_printf(m, "%d: uart:%s %s%08llX irq:%d", (int)uport->line, type ? type : "unknown",
			   mmio ? "mmio:0x" : "port:",
			   mmio ? (unsigned long long)uport->mapbase : (unsigned long long)uport->iobase,
			   (int)uport->irq);
	}
	// The counters and modem lines are for the administrator only.
	if (uport->type == PORT_UNKNOWN || !capable(CAP_SYS_ADMIN)) {
		seq_putc(m, '\n');
		goto out;
	}

	pm_state = state->pm_state;
	if (pm_state != UART_PM_STATE_ON)
		uart_set_pm_state(state, UART_PM_STATE_ON);
	spin_lock_irq(&uport->lock);
	status = uport->ops->get_mctrl(uport);
	spin_unlock_irq(&uport->lock);
	if (pm_state != UART_PM_STATE_ON)
		uart_set_pm_state(state, pm_state);

	seq_printf(m, " tx:%d rx:%d", uport->icount.tx, uport->icount.rx);
	if (uport->icount.frame)
		seq_printf(m, " fe:%d", uport->icount.frame);
	if (uport->icount.parity)
		seq_printf(m, " pe:%d", uport->icount.parity);
	if (uport->icount.brk)
		seq_printf(m, " brk:%d", uport->icount.brk);
	if (uport->icount.overrun)
		seq_printf(m, " oe:%d", uport->icount.overrun);
	if (uport->icount.buf_overrun)
		seq_printf(m, " bo:%d", uport->icount.buf_overrun);

	stat_buf[0] = '\0';
	{
		size_t len = 0;
		const struct {
			bool on;
			const char *name;
		} lines[] = {
			{(uport->mctrl & TIOCM_RTS) != 0, "|RTS"}, {(status & TIOCM_CTS) != 0, "|CTS"},
			{(uport->mctrl & TIOCM_DTR) != 0, "|DTR"}, {(status & TIOCM_DSR) != 0, "|DSR"},
			{(status & TIOCM_CAR) != 0, "|CD"},	   {(status & TIOCM_RNG) != 0, "|RI"},
		};
		for (const auto &l : lines)
			if (l.on && len + strlen(l.name) <= 30) {
				memcpy(stat_buf + len, l.name, strlen(l.name) + 1);
				len += strlen(l.name);
			}
	}
	if (stat_buf[0])
		stat_buf[0] = ' ';
	seq_puts(m, stat_buf);
	seq_putc(m, '\n');
out:
	mutex_unlock(&port->mutex);
}

// The line's attributes, read from the serial record of its port.
struct serial_struct tty_dev_info(struct device *dev)
{
	struct serial_struct tmp;
	auto *port = (struct tty_port *)dev_get_drvdata(dev);
	uart_get_serial_info(port, &tmp);
	return tmp;
}

#define UART_ATTR(_name, _fmt, _expr)                                                               \
	ssize_t _name##_show(struct device *dev, struct device_attribute *, char *buf)              \
	{                                                                                           \
		struct serial_struct tmp = tty_dev_info(dev);                                        \
		return sprintf(buf, _fmt, _expr);                                                    \
	}                                                                                           \
	struct device_attribute dev_attr_##_name = __ATTR(_name, 0440, _name##_show, nullptr);

UART_ATTR(type, "%d\n", tmp.type)
UART_ATTR(line, "%d\n", tmp.line)
UART_ATTR(port, "0x%lX\n", (unsigned long)tmp.port | ((unsigned long)tmp.port_high << 32))
UART_ATTR(irq, "%d\n", tmp.irq)
UART_ATTR(flags, "0x%X\n", tmp.flags)
UART_ATTR(xmit_fifo_size, "%d\n", tmp.xmit_fifo_size)
UART_ATTR(uartclk, "%d\n", tmp.baud_base * 16)
UART_ATTR(close_delay, "%d\n", tmp.close_delay)
UART_ATTR(closing_wait, "%d\n", tmp.closing_wait)
UART_ATTR(custom_divisor, "%d\n", tmp.custom_divisor)
UART_ATTR(io_type, "%d\n", tmp.io_type)
UART_ATTR(iomem_base, "0x%lX\n", (unsigned long)tmp.iomem_base)
UART_ATTR(iomem_reg_shift, "%d\n", tmp.iomem_reg_shift)

struct attribute *tty_dev_attrs[] = {
	&dev_attr_type.attr,	       &dev_attr_line.attr,	     &dev_attr_port.attr,
	&dev_attr_irq.attr,	       &dev_attr_flags.attr,	     &dev_attr_xmit_fifo_size.attr,
	&dev_attr_uartclk.attr,	       &dev_attr_close_delay.attr,   &dev_attr_closing_wait.attr,
	&dev_attr_custom_divisor.attr, &dev_attr_io_type.attr,	     &dev_attr_iomem_base.attr,
	&dev_attr_iomem_reg_shift.attr, nullptr,
};

} // namespace

extern "C" {

const struct attribute_group uart_tty_attr_group = {.attrs = tty_dev_attrs};

int uart_get_info_user(struct tty_struct *tty, struct serial_struct *ss)
{
	auto *state = (struct uart_state *)tty->driver_data;
	return uart_get_serial_info(&state->port, ss) < 0 ? -EIO : 0;
}

int uart_set_info_user(struct tty_struct *tty, struct serial_struct *ss)
{
	auto *state = (struct uart_state *)tty->driver_data;
	struct tty_port *port = &state->port;

	down_write(&tty->termios_rwsem);
	mutex_lock(&port->mutex);
	int retval = uart_set_info(tty, port, state, ss);
	mutex_unlock(&port->mutex);
	up_write(&tty->termios_rwsem);
	return retval;
}

int uart_ioctl(struct tty_struct *tty, unsigned int cmd, unsigned long arg)
{
	auto *state = (struct uart_state *)tty->driver_data;
	struct tty_port *port = &state->port;
	struct uart_port *uport;
	void __user *uarg = (void __user *)arg;
	int ret = -ENOIOCTLCMD;

	if (cmd == TIOCSERCONFIG) {
		down_write(&tty->termios_rwsem);
		ret = uart_do_autoconfig(tty, state);
		up_write(&tty->termios_rwsem);
		if (ret != -ENOIOCTLCMD)
			return ret;
	}
	if (tty_io_error(tty))
		return -EIO;
	if (cmd == TIOCMIWAIT)
		return uart_wait_modem_status(state, arg);

	mutex_lock(&port->mutex);
	uport = state->uart_port;
	if (!uport || tty_io_error(tty)) {
		ret = -EIO;
		goto out;
	}
	switch (cmd) {
	case TIOCSERGETLSR:
		ret = uart_get_lsr_info(tty, state, (unsigned int __user *)uarg);
		break;
	case TIOCGRS485:
		ret = uart_rs485_get(uport, (struct serial_rs485 __user *)uarg);
		break;
	case TIOCSRS485:
		ret = uart_rs485_set(uport, (struct serial_rs485 __user *)uarg);
		break;
	default:
		if (uport->ops->ioctl)
			ret = uport->ops->ioctl(uport, cmd, arg);
		break;
	}
out:
	mutex_unlock(&port->mutex);
	return ret;
}

int uart_proc_show(struct seq_file *m, void *)
{
	struct tty_driver *ttydrv = (struct tty_driver *)m->private_;
	auto *drv = (struct uart_driver *)ttydrv->driver_state;

	seq_printf(m, "serinfo:1.0 driver%s%s revision:%s\n", "", "", "");
	for (int i = 0; i < drv->nr; i++)
		uart_line_info(m, drv, i);
	return 0;
}

} // extern "C"
