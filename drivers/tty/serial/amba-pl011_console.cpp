// The PL011 console: the kernel log written by polling, from any context, on a port the
// serial core also drives as a line.
#include "amba-pl011.h"

#include <ombri/clk.h>
#include <ombri/errno.h>
#include <ombri/irqflags.h>
#include <ombri/panic.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <asm/processor.h>

namespace {

void pl011_console_putchar(struct uart_port *port, int ch)
{
	auto *uap = container_of(port, struct pl011_port, port);
	while (pl011_read(uap, REG_FR) & UART01x_FR_TXFF)
		cpu_relax();
	pl011_write((unsigned int)(unsigned char)ch, uap, REG_DR);
}

// Never waits for the port lock where its holder may be this very context: the SysRq
// handler prints from the interrupt handler, and an oops may have stopped anywhere.
void pl011_console_write(struct console *co, const char *s, unsigned int count)
{
	struct pl011_port *uap = pl011_ports[co->index];
	const struct pl011_vendor *v = uap->vendor;
	unsigned long flags;
	bool locked = true;
	unsigned int old_cr = 0;

	clk_enable(uap->clk);
	local_irq_save(flags);
	if (uap->port.sysrq)
		locked = false;
	else if (oops_in_progress)
		locked = spin_trylock(&uap->port.lock);
	else
		spin_lock(&uap->port.lock);

	// The console writes whatever flow control says: CTS would hold a panic back.
	if (!v->console_keeps_cr) {
		old_cr = pl011_read(uap, REG_CR);
		unsigned int cr = (old_cr & ~UART011_CR_CTSEN) | UART01x_CR_UARTEN | UART011_CR_TXE;
		pl011_write(cr, uap, REG_CR);
	}
	uart_console_write(&uap->port, s, count, pl011_console_putchar);

	// The last character leaves the shift register before the control register changes.
	while ((pl011_read(uap, REG_FR) ^ v->inv_fr) & v->fr_busy)
		cpu_relax();
	if (!v->console_keeps_cr)
		pl011_write(old_cr, uap, REG_CR);

	if (locked)
		spin_unlock(&uap->port.lock);
	local_irq_restore(flags);
	clk_disable(uap->clk);
}

// What the boot left programmed, when the boot enabled the line at all.
void pl011_console_get_options(struct pl011_port *uap, int *baud, int *parity, int *bits)
{
	unsigned int cr = pl011_read(uap, REG_CR);
	if (!(cr & UART01x_CR_UARTEN))
		return;

	unsigned int lcr_h = pl011_read(uap, REG_LCRH_TX);
	*parity = 'n';
	if (lcr_h & UART01x_LCRH_PEN)
		*parity = (lcr_h & UART01x_LCRH_EPS) ? 'e' : 'o';
	*bits = (lcr_h & 0x60) == UART01x_LCRH_WLEN_7 ? 7 : 8;

	unsigned int divisor = 64 * pl011_read(uap, REG_IBRD) + pl011_read(uap, REG_FBRD);
	// An unprogrammed divisor says nothing about the rate.
	if (!divisor)
		return;
	*baud = (int)((u64)uap->port.uartclk * 4 / divisor);
	if (uap->vendor->oversample8 && (cr & ST_UART011_CR_OVSFACT))
		*baud *= 2;
}

int pl011_console_setup(struct console *co, char *options)
{
	int baud = 38400, bits = 8, parity = 'n', flow = 'n';

	if (co->index >= UART_NR)
		co->index = 0;
	struct pl011_port *uap = pl011_ports[co->index];
	if (!uap)
		return -ENODEV;

	int ret = clk_prepare(uap->clk);
	if (ret)
		return ret;
	uap->port.uartclk = (u32)clk_get_rate(uap->clk);

	if (uap->vendor->fixed_line)
		baud = (int)uap->sbsa_baud;
	else if (options)
		uart_parse_options(options, &baud, &parity, &bits, &flow);
	else
		pl011_console_get_options(uap, &baud, &parity, &bits);
	return uart_set_options(&uap->port, co, baud, parity, bits, flow);
}

// "console=" cuts its name at the first digit: "pl011" arrives as "pl" with index 11.
bool console_name_is(const char *name, int idx, const char *want)
{
	char full[24];
	snprintf(full, sizeof(full), "%s%d", name, idx);
	return strcmp(name, want) == 0 || strcmp(full, want) == 0;
}

// An early-console style entry ("pl011,mmio32,0x9000000") names the port by its address.
int pl011_console_match(struct console *co, char *name, int idx, char *options)
{
	if (!console_name_is(name, idx, "pl011") && !console_name_is(name, idx, "yorkel_e44"))
		return -ENODEV;
	if (!options)
		return -ENODEV;

	unsigned char iotype;
	resource_size_t addr;
	if (uart_parse_earlycon(options, &iotype, &addr, &options))
		return -ENODEV;
	if (iotype != UPIO_MEM && iotype != UPIO_MEM32)
		return -ENODEV;

	for (int i = 0; i < UART_NR; i++) {
		struct pl011_port *uap = pl011_ports[i];
		if (!uap || uap->port.mapbase != addr)
			continue;
		co->index = (short)i;
		uap->port.cons = co;
		return pl011_console_setup(co, options);
	}
	return -ENODEV;
}

} // namespace

extern "C" struct console amba_console = {
	.name = "ttyAMA",
	.write = pl011_console_write,
	.device = uart_console_device,
	.setup = pl011_console_setup,
	.match = pl011_console_match,
	.flags = CON_PRINTBUFFER | CON_ANYTIME,
	.index = -1,
	.data = &amba_reg,
};
