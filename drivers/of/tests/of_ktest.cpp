// The device-tree core on the tree QEMU's virt machine passes, as the runner amended it:
// the early scan finds the RAM, the command line and the initrd, and the unflattened tree
// holds the UART, interrupt controller, timer, PSCI and PCIe nodes with their properties.
// The runner gives the initrd's place and size as ktest.initrd_start and ktest.initrd_size.
#include <asm/neon.h>
#include <libfdt.h>
#include <ombri/ktest.h>
#include <ombri/memblock.h>
#include <ombri/of.h>
#include <ombri/of_address.h>
#include <ombri/of_fdt.h>
#include <ombri/slab.h>
#include <ombri/string.h>

__BEGIN_DECLS
extern void *initial_boot_params;
__END_DECLS

namespace {

// A packed, writable copy: the scan erases the seed, and the boot mapping is read-only.
alignas(8) char blob[64 << 10];
char cmdline[COMMAND_LINE_SIZE];
bool scanned;

bool contains(const char *hay, const char *needle)
{
	size_t n = strlen(needle);
	for (; *hay; hay++)
		if (strncmp(hay, needle, n) == 0)
			return true;
	return false;
}

void *tree_alloc(u64 size, u64 align) { return kzalloc(size, GFP_KERNEL); }

bool scan_once(struct ktest *t)
{
	if (scanned)
		return true;
	// libfdt's copy moves eight bytes at a time through an FP/SIMD register: whatever
	// user state this CPU holds must be saved first.
	int copied = -1;
	if (initial_boot_params) {
		kernel_neon_begin();
		copied = fdt_open_into(initial_boot_params, blob, sizeof(blob));
		kernel_neon_end();
	}
	if (copied != 0) {
		ktest_fail(t, __FILE__, __LINE__, "no device tree to copy");
		return false;
	}
	KTEST_EXPECT(t, early_init_dt_verify(blob));
	KTEST_EXPECT_EQ(t, of_scan_flat_dt(early_init_dt_scan_chosen, cmdline), 1);
	of_scan_flat_dt(early_init_dt_scan_root, NULL);
	of_scan_flat_dt(early_init_dt_scan_memory, NULL);

	struct device_node *root = NULL;
	KTEST_EXPECT(t, of_fdt_unflatten_tree(reinterpret_cast<const unsigned long *>(blob), NULL, &root) != NULL);
	if (!root)
		return false;
	// The copy is this test's own boot tree.
	of_node_clear_flag(root, OF_DETACHED);
	of_root = root;
	of_alias_scan(tree_alloc);
	scanned = true;
	return true;
}

void early_scan_finds_ram_cmdline_and_initrd(struct ktest *t)
{
	if (!scan_once(t))
		return;
	KTEST_EXPECT_EQ(t, dt_root_addr_cells, 2);
	KTEST_EXPECT_EQ(t, dt_root_size_cells, 2);
	KTEST_EXPECT(t, memblock_is_region_memory(0x40000000, 0x80000000));
	KTEST_EXPECT(t, !memblock_is_memory(0xc0000000));
	KTEST_EXPECT(t, strncmp(cmdline, "cgroup_disable=pressure ", 24) == 0);
	KTEST_EXPECT(t, contains(cmdline, "ktest=of"));
	KTEST_EXPECT_EQ(t, phys_initrd_start, ktest_param_ull("ktest.initrd_start", 0));
	KTEST_EXPECT_EQ(t, phys_initrd_size, ktest_param_ull("ktest.initrd_size", 0));
	KTEST_EXPECT(t, phys_initrd_size != 0);
}

void unflattened_tree_has_the_platform_nodes(struct ktest *t)
{
	if (!scan_once(t))
		return;
	struct resource r;
	struct device_node *uart = of_find_compatible_node(NULL, NULL, "arm,pl011");
	KTEST_EXPECT(t, uart != NULL);
	KTEST_EXPECT_EQ(t, of_address_to_resource(uart, 0, &r), 0);
	KTEST_EXPECT_EQ(t, r.start, 0x9000000);
	KTEST_EXPECT_EQ(t, r.end, 0x9000fff);
	KTEST_EXPECT(t, of_stdout == uart);

	struct device_node *gic = of_find_compatible_node(NULL, NULL, "arm,gic-v3");
	u32 cells = 0;
	KTEST_EXPECT(t, gic != NULL && of_property_read_bool(gic, "interrupt-controller"));
	KTEST_EXPECT_EQ(t, of_property_read_u32(gic, "#interrupt-cells", &cells), 0);
	KTEST_EXPECT_EQ(t, cells, 3);
	KTEST_EXPECT(t, of_get_compatible_child(gic, "arm,gic-v3-its") != NULL);

	struct device_node *timer = of_find_compatible_node(NULL, NULL, "arm,armv8-timer");
	KTEST_EXPECT_EQ(t, of_property_count_u32_elems(timer, "interrupts"), 12);

	struct device_node *psci = of_find_compatible_node(NULL, NULL, "arm,psci-0.2");
	const char *method = NULL;
	KTEST_EXPECT_EQ(t, of_property_read_string(psci, "method", &method), 0);
	KTEST_EXPECT(t, method && (strcmp(method, "hvc") == 0 || strcmp(method, "smc") == 0));

	struct device_node *pcie = of_find_compatible_node(NULL, "pci", "pci-host-ecam-generic");
	KTEST_EXPECT(t, pcie != NULL);
	struct of_pci_range_parser parser;
	struct of_pci_range range;
	int windows = 0;
	KTEST_EXPECT_EQ(t, of_pci_range_parser_init(&parser, pcie), 0);
	for_each_of_pci_range(&parser, &range)
		windows++;
	KTEST_EXPECT_EQ(t, windows, 3);
	KTEST_EXPECT(t, of_dma_is_coherent(pcie));

	int cpus = 0;
	struct device_node *cpu;
	for_each_of_cpu_node(cpu)
		cpus++;
	KTEST_EXPECT_EQ(t, cpus, 4);
}

const struct ktest_case of_cases[] = {
	KTEST_CASE(early_scan_finds_ram_cmdline_and_initrd),
	KTEST_CASE(unflattened_tree_has_the_platform_nodes),
	{},
};

} // namespace

KTEST_SUITE(of, of_cases);
