// PLACEHOLDER for architecture setup, until it lands with the early memory map, the
// device-tree scan and the early console (that work deletes this file). It does the least
// the first boot needs, from the device tree the boot loader passed:
//  - maps the tree through the fixmap;
//  - builds the command line: the built-in words, a blank, then "/chosen" "bootargs";
//  - runs the early boot options (the early console among them).
#include <asm/boot.h>
#include <asm/fixmap.h>
#include <asm/page.h>
#include <ombri/init.h>
#include <ombri/kernel.h>
#include <ombri/string.h>
#include <libfdt.h>

__BEGIN_DECLS
void setup_arch(char **cmdline_p);
void psci_boot_probe(const void *fdt);
void parse_early_param(void);
extern const void *boot_fdt;
extern void *initial_boot_params;
__END_DECLS

const void *boot_fdt;

namespace {

constexpr char builtin_cmdline[] = "cgroup_disable=pressure";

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
	initial_boot_params = (void *)fdt;
	build_command_line(fdt);
	parse_early_param();
	psci_boot_probe(fdt);
}
