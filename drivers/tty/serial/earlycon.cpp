// The early console: a serial port written by polling from the first boot messages on, found
// from "earlycon=" or from the device tree's standard-output path, and replaced by the real
// console once its driver is up.
#include <ombri/console.h>
#include <ombri/errno.h>
#include <ombri/init.h>
#include <ombri/kernel.h>
#include <ombri/serial_core.h>
#include <ombri/string.h>
#include <asm/fixmap.h>
#include <asm/page.h>
#include <libfdt.h>

#include <ombri/of_fdt.h>

#define pr_fmt_earlycon "earlycon: "

// In search order: the first entry whose name starts the option value, or whose compatible
// string the standard-output node carries, is taken.
const struct earlycon_id earlycon_table[] = {
	{"pl011", "arm,pl011", pl011_early_console_setup},
	{"pl011", "arm,sbsa-uart", pl011_early_console_setup},
	{"yorkel_e44", "", yorkel_e44_early_console_setup},
	{"efifb", "", efi_earlycon_setup},
};
const unsigned int earlycon_table_size = ARRAY_SIZE(earlycon_table);

namespace {

struct console early_con = {
	.name = "uart",
	.flags = CON_PRINTBUFFER | CON_BOOT,
	.index = 0,
};

struct earlycon_device early_console_dev = {
	.con = &early_con,
};

// What fits; from the command line only up to the first blank, which ends the option.
void copy_options(char *dst, const char *src, bool to_blank)
{
	size_t n = 0;
	while (src[n] && !(to_blank && src[n] == ' ') && n < sizeof(early_console_dev.options) - 1)
		n++;
	memcpy(dst, src, n);
	dst[n] = 0;
}

int parse_options(struct earlycon_device *device, char *options)
{
	struct uart_port *port = &device->port;
	resource_size_t addr;
	if (uart_parse_earlycon(options, &port->iotype, &addr, &options))
		return -EINVAL;

	switch (port->iotype) {
	case UPIO_MEM:
		port->mapbase = addr;
		break;
	case UPIO_MEM16:
		port->regshift = 1;
		port->mapbase = addr;
		break;
	case UPIO_MEM32:
	case UPIO_MEM32BE:
		port->regshift = 2;
		port->mapbase = addr;
		break;
	case UPIO_PORT:
		port->iobase = (unsigned long)addr;
		break;
	default:
		return -EINVAL;
	}

	if (options && *options) {
		device->baud = (unsigned int)simple_strtoul(options, nullptr, 0);
		copy_options(device->options, options, true);
	}
	return 0;
}

// The early console has a fixed mapping slot of its own: one page, device memory.
void map_registers(struct uart_port *port)
{
	__set_fixmap(FIX_EARLYCON_MEM_BASE, port->mapbase & PAGE_MASK, FIXMAP_PAGE_IO);
	port->membase = (unsigned char *)fix_to_virt(FIX_EARLYCON_MEM_BASE) + (port->mapbase & ~PAGE_MASK);
}

const char *mmio_suffix(unsigned char iotype)
{
	switch (iotype) {
	case UPIO_MEM16: return "16";
	case UPIO_MEM32: return "32";
	case UPIO_MEM32BE: return "32be";
	default: return "";
	}
}

// Names the console after the entry (trailing digits become the index), says where it is,
// and lets the driver make it writable.
int earlycon_start(const struct earlycon_id *match, const char *options)
{
	struct console *con = early_console_dev.con;
	struct uart_port *port = &early_console_dev.port;

	size_t len = strnlen(match->name, sizeof(con->name) - 1);
	memcpy(con->name, match->name, len);
	con->name[len] = 0;
	size_t digits = len;
	while (digits && con->name[digits - 1] >= '0' && con->name[digits - 1] <= '9')
		digits--;
	con->index = (short)simple_strtoul(con->name + digits, nullptr, 10);
	con->name[digits] = 0;
	con->data = &early_console_dev;

	if (port->mapbase)
		printk(KERN_INFO pr_fmt_earlycon "%s%d at MMIO%s %pa (options '%s')\n", con->name, con->index,
		       mmio_suffix(port->iotype), &port->mapbase, early_console_dev.options);
	else
		printk(KERN_INFO pr_fmt_earlycon "%s%d at I/O port 0x%lx (options '%s')\n", con->name, con->index,
		       port->iobase, early_console_dev.options);

	int err = match->setup(&early_console_dev, options);
	if (err < 0)
		return err;
	if (!con->write)
		return -ENODEV;
	register_console(con);
	return 0;
}

int register_earlycon(char *buf, const struct earlycon_id *match)
{
	struct uart_port *port = &early_console_dev.port;
	// A parsed option string has said all it has to say; one the parser does not know is the
	// driver's to read.
	if (buf && !parse_options(&early_console_dev, buf))
		buf = nullptr;
	port->uartclk = BASE_BAUD * 16;
	if (port->mapbase)
		map_registers(port);
	return earlycon_start(match, buf);
}

} // namespace

int setup_earlycon(char *buf)
{
	if (!buf || !buf[0])
		return -EINVAL;
	if (early_con.flags & CON_ENABLED)
		return -EALREADY;

	for (unsigned int i = 0; i < earlycon_table_size; i++) {
		const struct earlycon_id *match = &earlycon_table[i];
		size_t len = strlen(match->name);
		if (strncmp(buf, match->name, len) != 0)
			continue;
		if (buf[len]) {
			if (buf[len] != ',')
				continue;
			buf += len + 1;
		} else {
			buf = nullptr;
		}
		return register_earlycon(buf, match);
	}
	return -ENOENT;
}

namespace {

int param_setup_earlycon(char *buf)
{
	int err;
	// Bare "earlycon": the device tree says which port.
	if (!buf)
		err = early_con.flags & CON_ENABLED ? -EALREADY : early_init_dt_scan_chosen_stdout();
	else
		err = setup_earlycon(buf);
	if (err == -ENOENT || err == -EALREADY)
		return 0;
	return err;
}
early_param("earlycon", param_setup_earlycon);

} // namespace

int of_setup_earlycon(const struct earlycon_id *match, unsigned long node, const char *options)
{
	const void *fdt = initial_boot_params;
	struct uart_port *port = &early_console_dev.port;
	const char *name = fdt_get_name(fdt, (int)node, nullptr);

	port->iotype = UPIO_MEM;
	u64 addr = of_flat_dt_translate_address(node);
	if (addr == OF_BAD_ADDR) {
		printk(KERN_WARNING pr_fmt_earlycon "[%s] bad address\n", name);
		return -ENXIO;
	}
	int len;
	const fdt32_t *val = (const fdt32_t *)fdt_getprop(fdt, (int)node, "reg-offset", &len);
	if (val && len >= 4)
		addr += fdt32_to_cpu(*val);
	port->mapbase = addr;
	port->uartclk = BASE_BAUD * 16;

	val = (const fdt32_t *)fdt_getprop(fdt, (int)node, "reg-shift", &len);
	if (val && len >= 4)
		port->regshift = (u8)fdt32_to_cpu(*val);
	bool big_endian = fdt_getprop(fdt, (int)node, "big-endian", nullptr) != nullptr;
	val = (const fdt32_t *)fdt_getprop(fdt, (int)node, "reg-io-width", &len);
	if (val && len >= 4) {
		switch (fdt32_to_cpu(*val)) {
		case 1:
			port->iotype = UPIO_MEM;
			break;
		case 2:
			port->iotype = UPIO_MEM16;
			break;
		case 4:
			port->iotype = big_endian ? UPIO_MEM32BE : UPIO_MEM32;
			break;
		default:
			printk(KERN_WARNING pr_fmt_earlycon "[%s] unsupported reg-io-width\n", name);
			return -EINVAL;
		}
	}
	val = (const fdt32_t *)fdt_getprop(fdt, (int)node, "current-speed", &len);
	if (val && len >= 4)
		early_console_dev.baud = fdt32_to_cpu(*val);
	val = (const fdt32_t *)fdt_getprop(fdt, (int)node, "clock-frequency", &len);
	if (val && len >= 4)
		port->uartclk = fdt32_to_cpu(*val);
	if (options) {
		early_console_dev.baud = (unsigned int)simple_strtoul(options, nullptr, 0);
		copy_options(early_console_dev.options, options, false);
	}

	map_registers(port);
	return earlycon_start(match, options);
}

#ifdef OMBRI_HOST
extern "C" void earlycon_reset_for_test(void)
{
	early_con = {};
	memcpy(early_con.name, "uart", 5);
	early_con.flags = CON_PRINTBUFFER | CON_BOOT;
	early_console_dev = {};
	early_console_dev.con = &early_con;
}
#endif
