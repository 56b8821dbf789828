// The serial core's helpers for consoles: parsing the early-console option string and
// writing console text through a driver's character routine.
#include <ombri/errno.h>
#include <ombri/kernel.h>
#include <ombri/serial_core.h>
#include <ombri/string.h>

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
