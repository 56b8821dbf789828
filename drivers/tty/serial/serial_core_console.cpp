// The serial core's helpers for consoles: parsing the early-console option string and
// writing console text through a driver's character routine.
#include <ombri/errno.h>
#include <ombri/kernel.h>
#include <ombri/serial_core.h>
#include <ombri/string.h>

#include "serial_core_internal.h"

int uart_parse_earlycon(char *p, unsigned char *iotype, resource_size_t *addr, char **options)
{
	static const struct {
		const char *prefix;
		unsigned char iotype;
	} kinds[] = {
		{"mmio,", UPIO_MEM},
		{"mmio16,", UPIO_MEM16},
		{"mmio32,", UPIO_MEM32},
		{"mmio32be,", UPIO_MEM32BE},
		// This machine is little-endian: native order is the plain 32-bit form.
		{"mmio32native,", UPIO_MEM32},
		{"io,", UPIO_PORT},
	};
	bool found = false;
	for (const auto &k : kinds) {
		size_t n = strlen(k.prefix);
		if (strncmp(p, k.prefix, n) == 0) {
			*iotype = k.iotype;
			p += n;
			found = true;
			break;
		}
	}
	if (!found) {
		if (strncmp(p, "0x", 2) != 0)
			return -EINVAL;
		*iotype = UPIO_MEM;
	}

	*addr = simple_strtoull(p, nullptr, 0);
	char *comma = strchr(p, ',');
	*options = comma ? comma + 1 : p + strlen(p);
	return 0;
}

void uart_console_write(struct uart_port *port, const char *s, unsigned int count,
			void (*putchar)(struct uart_port *, int))
{
	for (unsigned int i = 0; i < count; i++, s++) {
		if (*s == '\n')
			putchar(port, '\r');
		putchar(port, *s);
	}
}

// A console's line settings before any program opens the line.
int uart_set_options(struct uart_port *port, struct console *co, int baud, int parity, int bits, int flow)
{
	static struct ktermios dummy;
	struct ktermios termios = {};

	// An enabled console may be writing on this port right now: its lock is in use.
	if (!uart_core::uart_console_enabled(port))
		spin_lock_init(&port->lock);

	termios.c_cflag |= CREAD | HUPCL | CLOCAL;
	tty_termios_encode_baud_rate(&termios, (speed_t)baud, (speed_t)baud);
	termios.c_cflag |= bits == 7 ? CS7 : CS8;
	switch (parity) {
	case 'o':
	case 'O':
		termios.c_cflag |= PARODD;
		[[fallthrough]];
	case 'e':
	case 'E':
		termios.c_cflag |= PARENB;
		break;
	}
	if (flow == 'r')
		termios.c_cflag |= CRTSCTS;

	port->mctrl |= TIOCM_DTR;
	port->ops->set_termios(port, &termios, &dummy);
	if (co)
		co->cflag = (int)termios.c_cflag;
	return 0;
}

struct tty_driver *uart_console_device(struct console *co, int *index)
{
	auto *p = (struct uart_driver *)co->data;
	*index = co->index;
	return p->tty_driver;
}
