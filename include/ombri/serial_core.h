/* The serial core's types as the early consoles use them.
 *
 * PLACEHOLDER for struct uart_port: it holds only the fields the early consoles read, in
 * the order of the full record, until the serial core lands (that work replaces the record
 * with the whole port and keeps the rest of this header). */
#ifndef OMBRI_SERIAL_CORE_H
#define OMBRI_SERIAL_CORE_H

#include <ombri/console.h>
#include <ombri/types.h>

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

struct uart_port {
	unsigned long iobase;
	unsigned char *membase;
	u32 uartclk;
	u8 regshift;
	u8 iotype;
	resource_size_t mapbase;
};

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
int uart_parse_earlycon(char *p, unsigned char *iotype, resource_size_t *addr, char **options);
void uart_console_write(struct uart_port *port, const char *s, unsigned int count,
			void (*putchar)(struct uart_port *, int));

extern const struct earlycon_id earlycon_table[];
extern const unsigned int earlycon_table_size;
int setup_earlycon(char *buf);
int of_setup_earlycon(const struct earlycon_id *match, unsigned long node, const char *options);

/* The early consoles of the PL011 driver. */
int pl011_early_console_setup(struct earlycon_device *device, const char *opt);
int yorkel_e44_early_console_setup(struct earlycon_device *device, const char *opt);
__END_DECLS

#endif
