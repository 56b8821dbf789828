// PLACEHOLDER for architecture setup, until it lands with the early memory map, fixmap,
// the device-tree scan and the early console (that work deletes this file). It does the
// least the first boot needs, from the device tree the boot loader passed:
//  - maps the tree and the console UART through spare 2 MiB slots of the early kernel table;
//  - builds the command line: the built-in words, a blank, then "/chosen" "bootargs";
//  - serves early_ioremap from one more spare slot, so that the early console can reach its
//    UART before the fixmap exists;
//  - runs the early boot options (the early console among them).
#include <asm/boot.h>
#include <asm/io.h>
#include <asm/page.h>
#include <asm/processor.h>
#include <ombri/early_ioremap.h>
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

constexpr u64 block_size = SWAPPER_BLOCK_SIZE;
constexpr u64 slot_base_va = 0xFFFFFFC000000000UL; // first block of root entry 256
constexpr unsigned fdt_slot = 508;                  // two blocks: the tree may cross one boundary
constexpr unsigned uart_slot = 511;
constexpr u64 block_normal_ro = 0x711UL | (1UL << 7) | (3UL << 53); // read-only, never executed
constexpr u64 block_device = 0x401UL | (3UL << 53);                 // attribute 0: device nGnRnE

constexpr char builtin_cmdline[] = "cgroup_disable=pressure";

void *early_map(unsigned slot, phys_addr_t phys, unsigned blocks, u64 attrs)
{
	u64 *l2 = (u64 *)(init_pg_dir + PAGE_SIZE);
	for (unsigned i = 0; i < blocks; i++)
		l2[slot + i] = ((phys & ~(block_size - 1)) + i * block_size) | attrs;
	dsb(ishst);
	isb();
	return (void *)(slot_base_va + slot * block_size + (phys & (block_size - 1)));
}

phys_addr_t io_block = ~(phys_addr_t)0;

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

// One 2 MiB block of device memory: enough for the early console's UART. A request outside
// the block already mapped cannot be served.
void *early_ioremap(phys_addr_t phys, unsigned long size)
{
	phys_addr_t block = phys & ~(block_size - 1);
	if ((phys + size - 1) / block_size != phys / block_size)
		return nullptr;
	if (io_block != ~(phys_addr_t)0 && io_block != block)
		return nullptr;
	io_block = block;
	return early_map(uart_slot, phys, 1, block_device);
}

void setup_arch(char **cmdline_p)
{
	*cmdline_p = boot_command_line;
	if (!boot_fdt_phys)
		return;
	const void *fdt = early_map(fdt_slot, boot_fdt_phys, 2, block_normal_ro);
	u64 window = 2 * block_size - (boot_fdt_phys & (block_size - 1));
	if (fdt_check_header(fdt) != 0 || fdt_totalsize(fdt) > window)
		return;
	boot_fdt = fdt;
	initial_boot_params = (void *)fdt;
	build_command_line(fdt);
	parse_early_param();
	psci_boot_probe(fdt);
}
