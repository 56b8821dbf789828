// System sleep of serial lines: a port stops with its line's state kept, and comes back as
// it was; a line that may wake the system stays up with its interrupt armed instead.
#include <ombri/pm_wakeup.h>
#include <ombri/delay.h>
#include <ombri/device.h>
#include <ombri/interrupt.h>
#include <ombri/irq.h>
#include <ombri/serial_core.h>
#include <ombri/tty_driver.h>

#include "serial_core_internal.h"

using namespace uart_core;

namespace {

struct tty_dev_key {
	dev_t devt;
};

int uart_tty_dev_match(struct device *dev, void *data)
{
	return dev->devt == ((struct tty_dev_key *)data)->devt;
}

// The line's terminal device, if it may wake the system (a reference the caller drops).
bool uart_line_wakes(struct uart_driver *drv, struct uart_port *uport)
{
	if (!uport->dev)
		return false;
	struct tty_dev_key key = {MKDEV(drv->tty_driver->major, drv->tty_driver->minor_start) + uport->line};
	struct device *tty_dev = device_find_child(uport->dev, &key, uart_tty_dev_match);
	if (!tty_dev)
		return false;
	bool wakes = device_may_wakeup(tty_dev);
	put_device(tty_dev);
	return wakes;
}

} // namespace

int uart_suspend_port(struct uart_driver *drv, struct uart_port *uport)
{
	struct uart_state *state = drv->state + uport->line;
	struct tty_port *port = &state->port;

	mutex_lock(&port->mutex);
	if (uart_line_wakes(drv, uport)) {
		enable_irq_wake(uport->irq);
		mutex_unlock(&port->mutex);
		return 0;
	}
	// The kernel keeps writing to a console that is told not to sleep.
	if (!console_suspend_enabled && uart_console(uport))
		goto unlock;

	uport->suspended = 1;
	if (tty_port_initialized(port)) {
		const struct uart_ops *ops = uport->ops;
		tty_port_set_suspended(port, 1);
		tty_port_set_initialized(port, 0);

		spin_lock_irq(&uport->lock);
		ops->stop_tx(uport);
		ops->set_mctrl(uport, 0);
		if (ops->stop_rx)
			ops->stop_rx(uport);
		spin_unlock_irq(&uport->lock);

		// What is still in the transmitter gets three short waits to leave.
		int tries;
		for (tries = 3; !ops->tx_empty(uport) && tries; tries--)
			msleep(10);
		if (!tries)
			dev_err(uport->dev, "%s: Unable to drain transmitter\n", uport->name);
		ops->shutdown(uport);
	}

	if (uart_console(uport))
		console_stop(uport->cons);
	uart_set_pm_state(state, UART_PM_STATE_OFF);
unlock:
	mutex_unlock(&port->mutex);
	return 0;
}

int uart_resume_port(struct uart_driver *drv, struct uart_port *uport)
{
	struct uart_state *state = drv->state + uport->line;
	struct tty_port *port = &state->port;

	mutex_lock(&port->mutex);
	if (!uport->suspended && uart_line_wakes(drv, uport)) {
		struct irq_data *d = irq_get_irq_data(uport->irq);
		if (d && irqd_is_wakeup_set(d))
			disable_irq_wake(uport->irq);
		mutex_unlock(&port->mutex);
		return 0;
	}
	uport->suspended = 0;

	if (uart_console(uport)) {
		struct ktermios termios = {};
		termios.c_cflag = (tcflag_t)uport->cons->cflag;
		if (!termios.c_cflag && port->tty)
			termios = port->tty->termios;
		if (console_suspend_enabled)
			uart_set_pm_state(state, UART_PM_STATE_ON);
		uport->ops->set_termios(uport, &termios, nullptr);
		if (console_suspend_enabled)
			console_start(uport->cons);
	}

	if (tty_port_suspended(port)) {
		const struct uart_ops *ops = uport->ops;
		uart_set_pm_state(state, UART_PM_STATE_ON);
		spin_lock_irq(&uport->lock);
		ops->set_mctrl(uport, 0);
		spin_unlock_irq(&uport->lock);
		if (console_suspend_enabled || !uart_console(uport)) {
			struct tty_struct *tty = port->tty;
			if (ops->startup(uport) == 0) {
				if (tty)
					uart_apply_termios(tty, state, nullptr);
				spin_lock_irq(&uport->lock);
				ops->set_mctrl(uport, uport->mctrl);
				ops->start_tx(uport);
				spin_unlock_irq(&uport->lock);
				tty_port_set_initialized(port, 1);
			} else {
				// The line is not working: it is stopped, as a hang-up would.
				uart_hw_shutdown(tty, state);
			}
		}
		tty_port_set_suspended(port, 0);
	}
	mutex_unlock(&port->mutex);
	return 0;
}
