// PLACEHOLDER for architecture setup, until it lands with the early memory map, the
// device-tree scan and the early console (that work deletes this file). It does the least
// the first boot needs, from the device tree the boot loader passed:
//  - maps the tree and the console UART through the fixmap;
//  - builds the command line: the built-in words, a blank, then "/chosen" "bootargs";
//  - starts a boot console on the PL011 that "/chosen" "stdout-path" names.
#include <asm/boot.h>
#include <asm/fixmap.h>
#include <asm/pgtable-prot.h>
#include <asm/io.h>
#include <asm/page.h>
#include <asm/processor.h>
#include <ombri/init.h>
#include <ombri/kernel.h>
#include <ombri/string.h>
#include <libfdt.h>

__BEGIN_DECLS
void setup_arch(char **cmdline_p);
extern void (*boot_console_write)(const char *s, unsigned int n);
void boot_console_replay(void);
void psci_boot_probe(const void *fdt);
extern const void *boot_fdt;
__END_DECLS

const void *boot_fdt;

namespace {

constexpr char builtin_cmdline[] = "cgroup_disable=pressure";

volatile u8 *pl011_base;

void pl011_putc(char c)
{
	// Wait while the transmit FIFO is full.
	while (readl_relaxed(pl011_base + 0x18) & (1u << 5))
		cpu_relax();
	writel_relaxed((u8)c, pl011_base);
}

void pl011_write(const char *s, unsigned int n)
{
	for (unsigned int i = 0; i < n; i++) {
		if (s[i] == '\n')
			pl011_putc('\r');
		pl011_putc(s[i]);
	}
}

u64 read_cells(const fdt32_t *p, int cells)
{
	u64 v = 0;
	for (int i = 0; i < cells; i++)
		v = (v << 32) | fdt32_to_cpu(p[i]);
	return v;
}

void start_boot_console(const void *fdt)
{
	int chosen = fdt_path_offset(fdt, "/chosen");
	if (chosen < 0)
		return;
	int len;
	const char *path = (const char *)fdt_getprop(fdt, chosen, "stdout-path", &len);
	if (!path || len <= 0)
		return;
	int namelen = (int)(strchr(path, ':') ? strchr(path, ':') - path : strnlen(path, (size_t)len));
	int node = path[0] == '/' ? fdt_path_offset_namelen(fdt, path, namelen) : -1;
	if (path[0] != '/') {
		const char *alias = fdt_get_alias_namelen(fdt, path, namelen);
		node = alias ? fdt_path_offset(fdt, alias) : -1;
	}
	if (node < 0 || fdt_node_check_compatible(fdt, node, "arm,pl011") != 0)
		return;
	int parent = fdt_parent_offset(fdt, node);
	int ac = fdt_address_cells(fdt, parent);
	const fdt32_t *reg = (const fdt32_t *)fdt_getprop(fdt, node, "reg", &len);
	if (!reg || ac < 1 || ac > 2 || len < ac * 4)
		return;
	pl011_base = (volatile u8 *)set_fixmap_offset(FIX_EARLYCON_MEM_BASE, read_cells(reg, ac), PROT_DEVICE_nGnRE);
	boot_console_write = pl011_write;
}

void build_command_line(const void *fdt)
{
	size_t n = sizeof(builtin_cmdline) - 1;
	memcpy(boot_command_line, builtin_cmdline, n + 1);
	int chosen = fdt_path_offset(fdt, "/chosen");
	int len = 0;
	const char *args = chosen >= 0 ? (const char *)fdt_getprop(fdt, chosen, "bootargs", &len) : nullptr;
	if (!args || len <= 1)
		return;
	size_t want = strnlen(args, (size_t)len);
	if (n + 1 + want > COMMAND_LINE_SIZE - 1)
		want = COMMAND_LINE_SIZE - 1 - (n + 1);
	boot_command_line[n] = ' ';
	memcpy(boot_command_line + n + 1, args, want);
	boot_command_line[n + 1 + want] = 0;
}

} // namespace

void setup_arch(char **cmdline_p)
{
	*cmdline_p = boot_command_line;
	if (!boot_fdt_phys)
		return;
	early_fixmap_init();
	int size;
	const void *fdt = fixmap_remap_fdt(boot_fdt_phys, &size, PAGE_KERNEL_RO);
	if (!fdt || fdt_check_header(fdt) != 0)
		return;
	boot_fdt = fdt;
	build_command_line(fdt);
	start_boot_console(fdt);
	psci_boot_probe(fdt);
	boot_console_replay();
}
