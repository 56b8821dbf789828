// The serial core's line helpers that its configuration interfaces share.
#pragma once

#include <ombri/serial_core.h>

namespace uart_core {
// References are paired with uart_port_deref, which takes the port this returned.
struct uart_port *uart_port_ref(struct uart_state *state);
void uart_port_deref(struct uart_port *uport);
bool uart_console(const struct uart_port *port);
bool uart_console_enabled(const struct uart_port *port);
// Suspend and resume call this with the tty port's mutex held.
void uart_set_pm_state(struct uart_state *state, enum uart_pm_state pm_state);
void uart_apply_termios(struct tty_struct *tty, struct uart_state *state, struct ktermios *old);
int uart_startup_once(struct tty_struct *tty, struct uart_state *state, int init_hw);
// Resume passes port->tty here without a check, so tty may be null.
void uart_hw_shutdown(struct tty_struct *tty, struct uart_state *state);
} // namespace uart_core

