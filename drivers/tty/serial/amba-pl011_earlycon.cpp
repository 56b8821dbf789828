// The PL011's early console: polled writes through the data register, before interrupts,
// clocks or the serial core exist.
#include "amba-pl011.h"

#include <ombri/errno.h>
#include <asm/io.h>
#include <asm/processor.h>

namespace {

u32 pl011_flags(struct uart_port *port) { return readl(port->membase + UART01x_FR); }

void pl011_putc(struct uart_port *port, int c)
{
	while (pl011_flags(port) & UART01x_FR_TXFF)
		cpu_relax();
	if (port->iotype == UPIO_MEM32)
		writel((u32)(unsigned char)c, port->membase + UART01x_DR);
	else
		writeb((u8)c, port->membase + UART01x_DR);
	while (pl011_flags(port) & UART01x_FR_BUSY)
		cpu_relax();
}

// The erratum parts do not report busy reliably: wait for the FIFO to drain instead.
void yorkel_e44_putc(struct uart_port *port, int c)
{
	while (pl011_flags(port) & UART01x_FR_TXFF)
		cpu_relax();
	writel((u32)(unsigned char)c, port->membase + UART01x_DR);
	while (!(pl011_flags(port) & UART011_FR_TXFE))
		cpu_relax();
}

void pl011_early_write(struct console *con, const char *s, unsigned int n)
{
	struct earlycon_device *dev = (struct earlycon_device *)con->data;
	uart_console_write(&dev->port, s, n, pl011_putc);
}

void yorkel_e44_early_write(struct console *con, const char *s, unsigned int n)
{
	struct earlycon_device *dev = (struct earlycon_device *)con->data;
	uart_console_write(&dev->port, s, n, yorkel_e44_putc);
}

} // namespace

int pl011_early_console_setup(struct earlycon_device *device, const char *opt)
{
	if (!device->port.membase)
		return -ENODEV;
	device->con->write = pl011_early_write;
	return 0;
}

int yorkel_e44_early_console_setup(struct earlycon_device *device, const char *opt)
{
	if (!device->port.membase)
		return -ENODEV;
	device->con->write = yorkel_e44_early_write;
	return 0;
}
