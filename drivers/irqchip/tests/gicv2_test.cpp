// The GICv2 driver over register models of a GIC-400 (distributor, 8 KiB CPU interface) and
// a GICv2m frame at the windows a dtc-built tree gives them, probed once for the process.
#include "../../of/tests/of_fixture.h"

#include <deque>
#include <string>
#include <vector>

#include <asm/arch_gicv3.h>
#include <asm/io.h>
#include <asm/ioremap.h>
#include <asm/irq.h>
#include <asm/irqflags.h>
#include <asm/processor.h>
#include <ombri/cpu_pm.h>
#include <ombri/device.h>
#include <ombri/interrupt.h>
#include <ombri/irqchip/arm-gic-v3.h>
#include <ombri/irqchip/arm-gic.h>
#include <ombri/irqdesc.h>
#include <ombri/irqdomain.h>
#include <ombri/msi.h>
#include <ombri/of_irq.h>
#include <ombri/radix-tree.h>
#include <ombri/smp_ipi.h>

namespace {

constexpr phys_addr_t DIST = 0x2c001000, CPUIF = 0x2c002000, V2M = 0x2c1f0000;
// The word that SetUp's 0x5a fill leaves in a register. Reading it back later shows that the
// driver never wrote there, which is how the tests catch a loop running past the last line.
constexpr u32 PATTERN = 0x5a5a5a5a;

alignas(4096) u8 dist[0x1000];
// Two 4 KiB pages, because GIC_CPU_DEACTIVATE lies in the second one.
alignas(4096) u8 cpuif[0x2000];
alignas(4096) u8 v2m[0x1000];

// off is in bytes. This goes straight to the backing memory, not through a trap, so a test can
// inspect the CPU interface without acknowledging or recording anything, and the trap callbacks
// can use it themselves.
u32 &reg(u8 *base, unsigned long off) { return *reinterpret_cast<u32 *>(base + off); }

// The CPU interface acknowledges from a queue of pending interrupts (1023 when it is empty)
// and records every end-of-interrupt and deactivation.
struct CpuIfModel {
	// Raw acknowledge values, so an SGI carries its source CPU in bits 12:10 above the INTID.
	std::deque<u32> pending;
	// Register offset and value in write order. The offset tells an end of interrupt from a
	// deactivation, and the order shows which interrupt ended first.
	std::vector<std::pair<unsigned long, u32>> writes;
} cpu_model;

u32 cpuif_read(struct host_mmio_trap *, unsigned long off, unsigned int)
{
	// Reading this register has a side effect: each read takes one interrupt off the queue. An
	// empty queue gives the spurious INTID, which ends the driver's acknowledge loop.
	if (off == GIC_CPU_INTACK) {
		if (cpu_model.pending.empty())
			return GICC_INT_SPURIOUS;
		u32 v = cpu_model.pending.front();
		cpu_model.pending.pop_front();
		return v;
	}
	return reg(cpuif, off);
}

void cpuif_write(struct host_mmio_trap *, unsigned long off, u32 v, unsigned int)
{
	if (off == GIC_CPU_EOI || off == GIC_CPU_DEACTIVATE)
		cpu_model.writes.push_back({off, v});
	// Recorded writes are stored too, so every offset reads back what was last written, except the
	// acknowledge register, which answers from the queue.
	reg(cpuif, off) = v;
}

struct host_mmio_trap cpuif_trap = {cpuif, sizeof(cpuif), cpuif_read, cpuif_write, nullptr};

// At file scope so that the blob outlives SetUp: the tests look up nodes of this tree long after
// it returns.
std::vector<char> blob;
// What the driver logged during the one probe. Tests that check boot messages search this copy,
// since the probe is not repeated for them.
std::string boot_log;
struct device_node *gic_node;

// GoogleTest runs SetUp once before the first test, and a fatal failure in it keeps the tests from
// running. All tests then share this one probed driver, so a test that changes the CPU map or
// nr_cpu_ids has to put it back.
struct Gicv2Board : testing::Environment {
	void SetUp() override
	{
		radix_tree_init();
		gicv3_model_reset();	// entered at EL1
		of_test::reset_of_state();
		blob = of_test::load_dtb("gicv2");
		ASSERT_TRUE(early_init_dt_verify(blob.data()));
		of_test::give_test_ram();
		unflatten_device_tree();
		gic_node = of_find_node_by_path("/interrupt-controller@2c001000");
		ASSERT_NE(gic_node, nullptr);

		// Whatever the registers held before: everything the driver relies on it must write.
		memset(dist, 0x5a, sizeof(dist));
		memset(cpuif, 0x5a, sizeof(cpuif));
		memset(v2m, 0, sizeof(v2m));
		// The line count is 32 * (field + 1), so 3 gives 32 * 4 = 128. It must be set after the
		// fill and before the probe, which sizes its register loops from it.
		reg(dist, GICD_TYPER) = 3;	// 128 lines
		// The banked target words of the private lines: only PPIs name this CPU's interface.
		for (unsigned long off = GIC_DIST_TARGET; off < GIC_DIST_TARGET + 32; off += 4)
			reg(dist, off) = off < GIC_DIST_TARGET + 16 ? 0 : 0x01010101;
		reg(cpuif, GIC_CPU_IDENT) = 0x0202143b;	// a GIC-400
		// The base SPI sits in the upper half and the count in the lower: 64 and 32 describe SPIs
		// 64 to 95.
		reg(v2m, V2M_MSI_TYPER) = 64 << 16 | 32;
		// The windows and the trap have to be in place before the probe, which maps these physical
		// addresses and reads the registers behind them.
		host_ioremap_model(DIST, sizeof(dist), dist);
		host_ioremap_model(CPUIF, sizeof(cpuif), cpuif);
		host_ioremap_model(V2M, sizeof(v2m), v2m);
		host_mmio_trap_add(&cpuif_trap);

		of_test::log_capture cap;
		ASSERT_EQ(gicv2_of_probe(gic_node, nullptr), 0);
		boot_log = cap.text();
		// Plain memory does not tie the set registers to the clear ones the driver wrote:
		// make the lines it deactivated read back inactive.
		for (unsigned long off = 0; off < 16; off += 4)
			reg(dist, GICD_ISACTIVER + off) = 0;
	}
};
// The initialiser registers the environment before main runs. GoogleTest takes ownership of the
// object, so nothing here may delete it.
testing::Environment *const board = testing::AddGlobalTestEnvironment(new Gicv2Board);

// Checks the registers just as the probe left them, so it has to run before the tests that
// reprogram them. Gicv2Chip, for one, sets INTID 37 to edge in ICFGR word 2, which is expected to
// be 0 here.
TEST(Gicv2Boot, ProgramsDistributorAndCpuInterface)
{
	// Split mode needs an entry at EL2, and the model was entered at EL1.
	EXPECT_EQ(boot_log.find("split EOI"), std::string::npos) << boot_log;
	EXPECT_EQ(handle_arch_irq, gic_v2_handle_irq);
	EXPECT_EQ(__smp_cross_call, gicv2_ipi_send_mask);
	EXPECT_STREQ(gicv2_data[0].chip.name, "GIC-0");
	EXPECT_EQ(gicv2_data[0].gic_irqs, 128u);
	// The target words of the SGIs read 0 in this model, so the bit can only have come from the
	// PPI words after them, 0x01010101.
	EXPECT_EQ(gicv2_cpu_map[0], 0x01);

	EXPECT_EQ(reg(dist, GICD_CTLR), 1u);
	// Every SPI (32..127) targets this CPU's interface; nothing past them is touched.
	for (unsigned long off = 32; off < 128; off += 4)
		EXPECT_EQ(reg(dist, GIC_DIST_TARGET + off), 0x01010101u) << off;
	// Target and priority registers hold one byte per INTID, so offset 128 belongs to INTID 128,
	// the first one that does not exist.
	EXPECT_EQ(reg(dist, GIC_DIST_TARGET + 128), PATTERN);
	for (unsigned long off : {32ul, 124ul})
		EXPECT_EQ(reg(dist, GICD_IPRIORITYR + off), 0xa0a0a0a0u) << off;
	EXPECT_EQ(reg(dist, GICD_IPRIORITYR + 128), PATTERN);
	// ICFGR has two bits per INTID, 16 INTIDs to a word: word 2 starts at INTID 32, word 7 ends at
	// 127, and word 8 would be INTID 128 onwards.
	for (unsigned long w : {2ul, 7ul})
		EXPECT_EQ(reg(dist, GICD_ICFGR + w * 4), 0u) << w;
	EXPECT_EQ(reg(dist, GICD_ICFGR + 8 * 4), PATTERN);
	// These registers have one bit per INTID, so word 1 is INTIDs 32-63 and word 3 is 96-127.
	// Writing a one clears the line's state, hence all ones for "everything off".
	for (unsigned long w : {1ul, 3ul}) {
		EXPECT_EQ(reg(dist, GICD_ICENABLER + w * 4), ~0u) << w;
		EXPECT_EQ(reg(dist, GICD_ICACTIVER + w * 4), ~0u) << w;
	}
	EXPECT_EQ(reg(dist, GICD_ICENABLER + 16), PATTERN);
	// The private lines of the boot CPU.
	EXPECT_EQ(reg(dist, GICD_ICACTIVER), ~0u);
	EXPECT_EQ(reg(dist, GICD_ICENABLER), ~0u);
	// The low 16 bits are the SGIs, which are enabled at once; the PPIs above them stay off until
	// somebody enables them.
	EXPECT_EQ(reg(dist, GICD_ISENABLER), 0xffffu);
	for (unsigned long off = 0; off < 32; off += 4)
		EXPECT_EQ(reg(dist, GICD_IPRIORITYR + off), 0xa0a0a0a0u) << off;
	// A lower number is a higher priority, so the mask 0xf0 lets the default priority 0xa0
	// through.
	EXPECT_EQ(reg(cpuif, GIC_CPU_PRIMASK), 0xf0u);
	for (unsigned long off = GIC_CPU_ACTIVEPRIO; off <= GIC_CPU_ACTIVEPRIO + 12; off += 4)
		EXPECT_EQ(reg(cpuif, off), 0u) << off;
	// The bypass bits the firmware chose stay; no EOImode without split mode.
	EXPECT_EQ(reg(cpuif, GIC_CPU_CTRL), (PATTERN & 0x1e0u) | 1u);
}

// A device node and what its first interrupt specifier must turn into; hwirq is the INTID.
struct spec_case {
	const char *path;
	unsigned long hwirq;
	unsigned int type;
	irq_flow_handler_t flow;
	bool noautoen;
};

TEST(Gicv2Domain, DeviceTreeSpecifiersMapToIntids)
{
	// INTIDs of SPIs start at 32 and those of PPIs at 16, so 37 is SPI 5 and 23 is PPI 7. A PPI
	// exists once per CPU, which is why it gets the per-CPU flow handler and is not enabled
	// automatically on request.
	const spec_case cases[] = {
		{"/uart@1c090000", 37, IRQ_TYPE_LEVEL_HIGH, handle_fasteoi_irq, false},
		{"/pmu", 23, IRQ_TYPE_LEVEL_HIGH, handle_percpu_devid_irq, true},
	};
	for (const auto &c : cases) {
		unsigned int virq = irq_of_parse_and_map(of_find_node_by_path(c.path), 0);
		ASSERT_NE(virq, 0u) << c.path;
		struct irq_data *d = irq_get_irq_data(virq);
		EXPECT_EQ(d->hwirq, c.hwirq) << c.path;
		EXPECT_EQ(irqd_get_trigger_type(d), c.type) << c.path;
		EXPECT_EQ(irq_to_desc(virq)->handle_irq, c.flow) << c.path;
		EXPECT_EQ((irq_to_desc(virq)->status_use_accessors & IRQ_NOAUTOEN) != 0, c.noautoen) << c.path;
	}
	// Calls translate directly with two cells. hw and type are never initialised, so they must not
	// be read after the refusal.
	struct irq_fwspec bad = {};
	bad.fwnode = &gic_node->fwnode;
	bad.param_count = 2;
	unsigned long hw;
	unsigned int type;
	EXPECT_EQ(gicv2_data[0].domain->ops->translate(gicv2_data[0].domain, &bad, &hw, &type), -EINVAL)
		<< "device-tree specifiers have three cells";
}

TEST(Gicv2Chip, TypesAndAffinity)
{
	unsigned int uart = irq_of_parse_and_map(of_find_node_by_path("/uart@1c090000"), 0);
	struct irq_data *d = irq_get_irq_data(uart);
	struct irq_chip *chip = d->chip;
	EXPECT_EQ(chip->irq_set_type(d, IRQ_TYPE_EDGE_FALLING), -EINVAL) << "SPIs: level-high or edge-rising";
	EXPECT_EQ(chip->irq_set_type(d, IRQ_TYPE_EDGE_RISING), 0);
	EXPECT_EQ(reg(dist, GICD_ICFGR + 8) >> 10 & 3, 2u) << "INTID 37 is bit pair 5 of word 2";

	// CPUs 0-3 with interfaces 1, 2, 4, 8 (CPU 0's as it read it at boot).
	const u8 saved[4] = {gicv2_cpu_map[0], gicv2_cpu_map[1], gicv2_cpu_map[2], gicv2_cpu_map[3]};
	for (int cpu = 1; cpu < 4; cpu++)
		gicv2_cpu_map[cpu] = (u8)(1 << cpu);
	// Raised above 8 so that CPU 8 below is refused for having no interface and not for lying
	// outside nr_cpu_ids. Everything up to the restore uses EXPECT: a failing ASSERT would return
	// early and leave the changed map to later tests.
	const unsigned int ids = nr_cpu_ids;
	nr_cpu_ids = 16;
	struct cpumask m = {};
	cpumask_set_cpu(2, &m);
	// Four different bytes, so a write to the wrong one shows. INTID 37 is byte 37 - 36 = 1, where
	// 0x33 must become CPU 2's interface bit 0x04 while its neighbours survive.
	reg(dist, GIC_DIST_TARGET + 36) = 0x11223344;
	EXPECT_EQ(chip->irq_set_affinity(d, &m, true), IRQ_SET_MASK_OK_DONE);
	EXPECT_EQ(reg(dist, GIC_DIST_TARGET + 36), 0x11220444u) << "byte 1 of the word of INTIDs 36-39";
	EXPECT_TRUE(cpumask_test_cpu(2, irq_data_get_effective_affinity_mask(d)));
	EXPECT_EQ(cpumask_weight(irq_data_get_effective_affinity_mask(d)), 1u);
	// The last CPU with an interface, and the first without.
	const struct {
		unsigned int cpu;
		int ret;
	} cpus[] = {{7, IRQ_SET_MASK_OK_DONE}, {8, -EINVAL}};
	for (const auto &c : cpus) {
		cpumask_clear(&m);
		cpumask_set_cpu(c.cpu, &m);
		EXPECT_EQ(chip->irq_set_affinity(d, &m, true), c.ret) << c.cpu;
	}
	nr_cpu_ids = ids;
	for (int cpu = 0; cpu < 4; cpu++)
		gicv2_cpu_map[cpu] = saved[cpu];

	unsigned int pmu = irq_of_parse_and_map(of_find_node_by_path("/pmu"), 0);
	struct irq_data *p = irq_get_irq_data(pmu);
	// Cleared first so that the whole word can be compared. INTID 23 is bit pair 23 - 16 = 7 of
	// this word, so edge (2) lands at bit 14.
	reg(dist, GICD_ICFGR + 4) = 0;
	EXPECT_EQ(p->chip->irq_set_type(p, IRQ_TYPE_EDGE_RISING), 0);
	EXPECT_EQ(reg(dist, GICD_ICFGR + 4), 2u << 14) << "INTID 23";
	// A PPI whose configuration does not stick is the secure side's; that is not an error.
	{
		// Covers only the configuration word of INTIDs 16-31. Writes are dropped and reads give 0,
		// so the edge setting never reads back.
		struct host_mmio_trap stuck = {dist + GICD_ICFGR + 4, 4,
					      [](struct host_mmio_trap *, unsigned long, unsigned int) -> u32 { return 0; },
					      [](struct host_mmio_trap *, unsigned long, u32, unsigned int) {}, nullptr};
		host_mmio_trap_add(&stuck);
		of_test::log_capture cap;
		EXPECT_EQ(p->chip->irq_set_type(p, IRQ_TYPE_EDGE_RISING), 0);
		// The trap is a local object, so it has to be unregistered before this block ends.
		host_mmio_trap_remove(&stuck);
		EXPECT_NE(cap.text().find("GIC: PPI7 is secure or misconfigured\n"), std::string::npos) << cap.text();
	}
	// A copy, so that the INTID can be changed to an SGI without touching the live PPI's data. The
	// trigger type of an SGI cannot be chosen.
	struct irq_data sgi = *p;
	sgi.hwirq = 3;
	EXPECT_EQ(p->chip->irq_set_type(&sgi, IRQ_TYPE_EDGE_RISING), -EINVAL);
}

TEST(Gicv2Sgi, TargetListFromTheCpuMap)
{
	const unsigned int ids = nr_cpu_ids;
	const u8 saved[4] = {gicv2_cpu_map[0], gicv2_cpu_map[1], gicv2_cpu_map[2], gicv2_cpu_map[3]};
	struct cpumask m = {};
	cpumask_set_cpu(0, &m);
	// With a single CPU the target filter (bits 25:24) is 2, "the requester only", and the target
	// list stays empty: 2 << 24 | 5 = 0x2000005.
	nr_cpu_ids = 1;
	gicv2_ipi_send_mask(&m, 5);
	EXPECT_EQ(reg(dist, GIC_DIST_SOFTINT), 0x2000005u) << "the only CPU: filter self";

	nr_cpu_ids = 4;
	for (int cpu = 0; cpu < 4; cpu++)
		gicv2_cpu_map[cpu] = (u8)(1 << cpu);
	cpumask_clear(&m);
	cpumask_set_cpu(1, &m);
	cpumask_set_cpu(3, &m);
	// CPUs 1 and 3 have interface bits 0x02 and 0x08, so the target list at bit 16 is 0x0a, with
	// SGI 2 in the low bits.
	gicv2_ipi_send_mask(&m, 2);
	EXPECT_EQ(reg(dist, GIC_DIST_SOFTINT), 0x000a0002u);
	nr_cpu_ids = ids;
	for (int cpu = 0; cpu < 4; cpu++)
		gicv2_cpu_map[cpu] = saved[cpu];
}

int uart_hits;
irqreturn_t count_uart(int, void *)
{
	uart_hits++;
	return IRQ_HANDLED;
}

TEST(Gicv2RootHandler, AcknowledgesUntilSpuriousAndEndsEach)
{
	unsigned int uart = irq_of_parse_and_map(of_find_node_by_path("/uart@1c090000"), 0);
	ASSERT_EQ(request_irq(uart, count_uart, 0, "uart", &uart_hits), 0);
	unsigned long ipis = per_cpu(irq_stat, 0).ipi_irqs[IPI_CPU_CRASH_STOP];
	cpu_model.writes.clear();
	// SGI 3 from CPU 2 (source bits 12:10), the UART's SPI, and an INTID nobody mapped.
	cpu_model.pending = {2u << 10 | 3, 37, 100};
	uart_hits = 0;
	gic_v2_handle_irq(nullptr);
	EXPECT_EQ(uart_hits, 1);
	// The source CPU bits must be stripped before the SGI number picks the counter: 0x803 counts
	// as SGI 3.
	EXPECT_EQ(per_cpu(irq_stat, 0).ipi_irqs[IPI_CPU_CRASH_STOP], ipis + 1);
	// Each end of interrupt has to repeat the full acknowledged value, so the SGI ends as 2 << 10
	// | 3 = 0x803 and not as 3. The unmapped INTID 100 is ended as well, or it would stay active.
	// No deactivations appear, since split mode is off.
	const std::vector<std::pair<unsigned long, u32>> want = {
		{GIC_CPU_EOI, 0x803}, {GIC_CPU_EOI, 37}, {GIC_CPU_EOI, 100}};
	EXPECT_EQ(cpu_model.writes, want);
	EXPECT_TRUE(cpu_model.pending.empty());
	free_irq(uart, &uart_hits);
}

TEST(Gicv2Cpu, ACpuPastTheEighthFailsItsStart)
{
	const unsigned int me = host_cpu_id;
	u8 saved[GICV2_MAX_CPUS];
	memcpy(saved, gicv2_cpu_map, sizeof(saved));
	const struct {
		unsigned int cpu;
		int ret;
	} cases[] = {{7, 0}, {8, -EINVAL}};
	for (const auto &c : cases) {
		// Makes the setup believe it runs on another CPU. The real number is put back before the
		// checks that follow.
		host_cpu_id = c.cpu;
		of_test::log_capture cap;
		EXPECT_EQ(gicv2_cpu_setup(&gicv2_data[0]), c.ret) << c.cpu;
		host_cpu_id = me;
		if (c.ret)
			EXPECT_NE(cap.text().find("GIC: CPU8 has no interface on this GICv2, keeping it offline\n"),
				  std::string::npos)
				<< cap.text();
	}
	// CPU 7 took the interface bit it read, and no other CPU keeps it.
	EXPECT_EQ(gicv2_cpu_map[7], 0x01);
	// All CPUs read the same target words in this model, so CPU 7 claims 0x01 too and the bit is
	// taken from CPU 0. CPU 6 was never set up: its entry lacks only that claimed bit, which
	// leaves 0xfe.
	EXPECT_EQ(gicv2_cpu_map[0], 0x00);
	EXPECT_EQ(gicv2_cpu_map[6], 0xfe);
	memcpy(gicv2_cpu_map, saved, sizeof(saved));
}

// The split EOI/deactivate decision over CPU-interface windows of each size, entered at EL2.
alignas(4096) u8 window[0x20000];

// One interface window and the decision expected for it. split is the return value of
// gicv2_check_eoimode, and log is the exact text, empty when it must stay silent.
struct eoimode_case {
	const char *name;
	resource_size_t size;
	// Where a GIC-400 identity shows up. Some boards repeat each 4 KiB page 16 times over 64 KiB,
	// so the first page is seen again at 0x1000 and last at 0xf000. Moving the base to 0xf000 puts
	// that last copy right before the second page at 0x10000.
	bool gic400_at_0, gic400_at_1000, gic400_at_f000;
	bool force;
	bool split;
	unsigned long base_moved;	// where *base ends up, from the window's start
	const char *log;
};

TEST(Gicv2SplitMode, DecidedFromTheInterfaceWindow)
{
	constexpr phys_addr_t W = 0x2d000000;
	// The full 128 KiB is backed even for the 4 KiB cases, because a forced probe widens its
	// mapping beyond the size the resource gives.
	host_ioremap_model(W, sizeof(window), window);
	// At 4 KiB, a GIC-400 needs the force flag; the word at 0x1000 then decides between a real 8
	// KiB interface and an aliased one. At 128 KiB, a GIC-400 must also appear at 0xf000 to get
	// split mode, while another GIC gets it without that check.
	const eoimode_case cases[] = {
		{"4K GIC-400, no force", 0x1000, true, true, false, false, false, 0,
		 "GIC: GICv2 detected, but range too small and irqchip.gicv2_force_probe not set\n"},
		{"4K other GIC", 0x1000, false, false, false, true, false, 0, ""},
		{"4K GIC-400 forced, 8K real", 0x1000, true, false, false, true, true, 0,
		 "GIC: GICv2 at 0x000000002d000000, but range is too small (broken DT?), assuming 8kB\n"},
		{"4K GIC-400 forced, aliased", 0x1000, true, true, true, true, true, 0xf000,
		 "GIC: Aliased GICv2 at 0x000000002d000000, trying to find the canonical range over 128kB\n"
		 "GIC: Adjusting CPU interface base to 0x000000002d00f000\n"},
		{"128K aliased GIC-400", 0x20000, true, true, true, false, true, 0xf000,
		 "GIC: Adjusting CPU interface base to 0x000000002d00f000\n"},
		{"128K GIC-400 seen once", 0x20000, true, false, false, false, false, 0, ""},
		{"128K other GIC", 0x20000, false, false, false, false, true, 0, ""},
		{"8K", 0x2000, true, false, false, false, true, 0, ""},
		{"64K", 0x10000, false, false, false, false, true, 0, ""},
	};
	gicv3_model.booted_el2 = true;
	for (const auto &c : cases) {
		memset(window, 0, sizeof(window));
		reg(window, GIC_CPU_IDENT) = c.gic400_at_0 ? 0x0202143b : 0x0100143b;
		reg(window, 0x1000 + GIC_CPU_IDENT) = c.gic400_at_1000 ? 0x0202143b : 0;
		reg(window, 0xF000 + GIC_CPU_IDENT) = c.gic400_at_f000 ? 0x0202143b : 0;
		struct resource res = {};
		res.start = W;
		// Resource ends are inclusive, hence the - 1.
		res.end = W + c.size - 1;
		void *base = ioremap(W, c.size);
		gicv2_force_probe = c.force;
		of_test::log_capture cap;
		EXPECT_EQ(gicv2_check_eoimode(&res, &base), c.split) << c.name;
		// The mapping points into window, so the difference is how far the function moved the base
		// it was given by address.
		EXPECT_EQ((u8 *)base - window, (long)c.base_moved) << c.name;
		EXPECT_EQ(cap.text(), c.log) << c.name;
	}
	gicv2_force_probe = false;
	// Entered at EL1, nothing is looked at.
	gicv3_model.booted_el2 = false;
	// An 8 KiB window, which gets split mode in the table above, so the exception level alone
	// makes the answer differ here.
	struct resource res = {};
	res.start = W;
	res.end = W + 0x2000 - 1;
	void *base = window;
	EXPECT_FALSE(gicv2_check_eoimode(&res, &base));
}

TEST(Gicv2Cpu, InterfaceDownOnlyForTheFirst)
{
	// The state the boot leaves: the enable bit plus the one bypass bit in the fill pattern, 0x5a
	// & 0x1e0 = 0x40. Taking the interface down must clear the enable bit and keep the other.
	reg(cpuif, GIC_CPU_CTRL) = 0x41;
	// The argument is the number of the GIC instance. Any but the first is refused before its
	// register is touched.
	EXPECT_EQ(gicv2_cpu_if_down(1), -EINVAL);
	EXPECT_EQ(reg(cpuif, GIC_CPU_CTRL), 0x41u);
	EXPECT_EQ(gicv2_cpu_if_down(0), 0);
	EXPECT_EQ(reg(cpuif, GIC_CPU_CTRL), 0x40u);
}

TEST(Gicv2m, FrameFromTyperAndMessages)
{
	EXPECT_NE(boot_log.find("GICv2m: range[mem 0x2c1f0000-0x2c1f0fff], SPI[64:95]\n"), std::string::npos)
		<< boot_log;
	ASSERT_NE(gicv2m_domain, nullptr);
	EXPECT_EQ(gicv2m_domain->parent, gicv2_data[0].domain);
	EXPECT_EQ(gicv2m_domain->bus_token, DOMAIN_BUS_NEXUS);

	// A block of 3 starts naturally aligned at 64; the fourth SPI of its region stays free
	// and the next single one takes it.
	int a = __irq_domain_alloc_irqs(gicv2m_domain, -1, 3, -1, NULL, false, NULL);
	int b = __irq_domain_alloc_irqs(gicv2m_domain, -1, 1, -1, NULL, false, NULL);
	ASSERT_GT(a, 0);
	ASSERT_GT(b, 0);
	EXPECT_EQ(irq_get_irq_data((unsigned int)a)->hwirq, 64u);
	EXPECT_EQ(irq_get_irq_data((unsigned int)a + 2)->hwirq, 66u);
	EXPECT_EQ(irq_get_irq_data((unsigned int)b)->hwirq, 67u);
	// Each message interrupt is stacked on a line of the GIC's own domain, and both levels carry
	// the same INTID.
	struct irq_data *parent = irq_get_irq_data((unsigned int)b)->parent_data;
	ASSERT_NE(parent, nullptr);
	EXPECT_EQ(parent->hwirq, 67u);
	EXPECT_EQ(parent->domain, gicv2_data[0].domain);
	// A message is a single write, so its line must be edge-triggered. INTID 67 is pair 3 of word
	// 4: byte offset 16, shift 6.
	EXPECT_EQ(reg(dist, GICD_ICFGR + 16) >> 6 & 3, 2u) << "INTID 67 made edge-triggered";

	struct msi_msg msg = {};
	ASSERT_EQ(irq_chip_compose_msi_msg(irq_get_irq_data((unsigned int)b), &msg), 0);
	EXPECT_EQ(msg.address_hi, 0u);
	// The frame's base 0x2c1f0000 plus 0x40, the SETSPI register. The data written there is the
	// INTID to raise.
	EXPECT_EQ(msg.address_lo, 0x2c1f0040u);
	EXPECT_EQ(msg.data, 67u);

	// 32 SPIs: after a block of 16 and the four above, a block of 16 no longer fits.
	int c = __irq_domain_alloc_irqs(gicv2m_domain, -1, 16, -1, NULL, false, NULL);
	ASSERT_GT(c, 0);
	// A block of 16 starts at a multiple of 16. 64-67 are taken, so the first fit is 80-95, and
	// the 12 SPIs left, 68-79, cannot hold another.
	EXPECT_EQ(irq_get_irq_data((unsigned int)c)->hwirq, 80u);
	EXPECT_LT(__irq_domain_alloc_irqs(gicv2m_domain, -1, 16, -1, NULL, false, NULL), 0);
	irq_domain_free_irqs((unsigned int)a, 3);
	irq_domain_free_irqs((unsigned int)b, 1);
	// Four SPIs fit at 64 only if both blocks were given back, since the first covered 64-66 and
	// the second 67.
	int d = __irq_domain_alloc_irqs(gicv2m_domain, -1, 4, -1, NULL, false, NULL);
	ASSERT_GT(d, 0);
	EXPECT_EQ(irq_get_irq_data((unsigned int)d)->hwirq, 64u) << "the freed SPIs are found again";
	irq_domain_free_irqs((unsigned int)c, 16);
	irq_domain_free_irqs((unsigned int)d, 4);
}

// A CPU powered down loses its private lines' state and a cluster powered down loses the
// distributor's: both come back as they were saved, over registers scribbled in between.
TEST(Gicv2Pm, PowerDownsKeepTheControllerState)
{
	// The power-down notifications are meant to run with interrupts off, so they stay masked until
	// both round trips are done.
	unsigned long flags = arch_local_irq_save();
	reg(dist, GICD_ISENABLER) = 0x00ff00ff;
	reg(dist, GICD_ISACTIVER) = 0x00000001;
	reg(dist, GICD_ICFGR) = 0xaaaaaaaa;
	reg(dist, GICD_ICFGR + 4) = 0x55555555;
	ASSERT_EQ(cpu_pm_enter(), 0);
	for (unsigned long off : {GICD_ISENABLER, GICD_ISACTIVER, GICD_ICFGR, GICD_ICFGR + 4, GICD_IPRIORITYR + 28})
		reg(dist, off) = PATTERN;
	// The CPU interface has to be programmed anew and not just left alone. The control register
	// comes back as 1 because the bypass bits it keeps now read 0.
	reg(cpuif, GIC_CPU_PRIMASK) = 0;
	reg(cpuif, GIC_CPU_CTRL) = 0;
	ASSERT_EQ(cpu_pm_exit(), 0);
	EXPECT_EQ(reg(dist, GICD_ISENABLER), 0x00ff00ffu);
	EXPECT_EQ(reg(dist, GICD_ISACTIVER), 0x00000001u);
	EXPECT_EQ(reg(dist, GICD_ICFGR), 0xaaaaaaaau);
	EXPECT_EQ(reg(dist, GICD_ICFGR + 4), 0x55555555u);
	EXPECT_EQ(reg(dist, GICD_IPRIORITYR + 28), 0xa0a0a0a0u);
	EXPECT_EQ(reg(cpuif, GIC_CPU_PRIMASK), 0xf0u);
	EXPECT_EQ(reg(cpuif, GIC_CPU_CTRL), 1u);

	// The distributor: configuration, targets, enables and actives of the 128 lines.
	reg(dist, GICD_ICFGR + 8) = 0x88888888;
	// Offsets 28 here, 124 for the targets and 12 for the enables are the last words of 128 lines,
	// so a save or restore loop that stops one word early fails.
	reg(dist, GICD_ICFGR + 28) = 0x22222222;
	reg(dist, GIC_DIST_TARGET + 124) = 0x01020408;
	reg(dist, GICD_ISENABLER + 12) = 0x80000001;
	reg(dist, GICD_ISACTIVER + 4) = 0x00010000;
	ASSERT_EQ(cpu_cluster_pm_enter(), 0);
	for (unsigned long off : {GICD_ICFGR + 8, GICD_ICFGR + 28, GIC_DIST_TARGET + 124, GICD_ISENABLER + 12,
				  GICD_ISACTIVER + 4, GICD_IPRIORITYR + 124, GICD_CTLR})
		reg(dist, off) = PATTERN;
	ASSERT_EQ(cpu_cluster_pm_exit(), 0);
	EXPECT_EQ(reg(dist, GICD_ICFGR + 8), 0x88888888u);
	EXPECT_EQ(reg(dist, GICD_ICFGR + 28), 0x22222222u);
	EXPECT_EQ(reg(dist, GIC_DIST_TARGET + 124), 0x01020408u);
	EXPECT_EQ(reg(dist, GICD_ISENABLER + 12), 0x80000001u);
	EXPECT_EQ(reg(dist, GICD_ISACTIVER + 4), 0x00010000u);
	EXPECT_EQ(reg(dist, GICD_IPRIORITYR + 124), 0xa0a0a0a0u);
	EXPECT_EQ(reg(dist, GICD_CTLR), 1u);
	EXPECT_EQ(reg(dist, GICD_ICFGR + 32), PATTERN) << "nothing past the 128 lines";
	arch_local_irq_restore(flags);
	// Plain memory does not tie the set registers to the clear ones: nothing is active.
	for (unsigned long off = 0; off < 16; off += 4)
		reg(dist, GICD_ISACTIVER + off) = 0;
}

// The second GIC's CPU interface, as the first one's: a queue of acknowledges and a record
// of every end of interrupt.
alignas(4096) u8 child_dist[0x1000];
alignas(4096) u8 child_cpuif[0x2000];
CpuIfModel child_model;
// Same behaviour as cpuif_read, but over the second GIC's own memory and queue, so the two
// controllers' acknowledges cannot mix.
u32 child_read(struct host_mmio_trap *, unsigned long off, unsigned int)
{
	if (off == GIC_CPU_INTACK) {
		if (child_model.pending.empty())
			return GICC_INT_SPURIOUS;
		u32 v = child_model.pending.front();
		child_model.pending.pop_front();
		return v;
	}
	return reg(child_cpuif, off);
}
void child_write(struct host_mmio_trap *, unsigned long off, u32 v, unsigned int)
{
	if (off == GIC_CPU_EOI || off == GIC_CPU_DEACTIVATE)
		child_model.writes.push_back({off, v});
	reg(child_cpuif, off) = v;
}
struct host_mmio_trap child_trap = {child_cpuif, sizeof(child_cpuif), child_read, child_write, nullptr};

int sensor_hits;
irqreturn_t count_sensor(int, void *)
{
	sensor_hits++;
	return IRQ_HANDLED;
}

TEST(Gicv2Child, CascadedInstanceDemultiplexesItsLines)
{
	memset(child_dist, 0x5a, sizeof(child_dist));
	memset(child_cpuif, 0x5a, sizeof(child_cpuif));
	// 32 * (1 + 1) = 64 lines.
	reg(child_dist, GICD_TYPER) = 1;	// 64 lines
	for (unsigned long off = GIC_DIST_TARGET; off < GIC_DIST_TARGET + 32; off += 4)
		reg(child_dist, off) = 0x01010101;
	host_ioremap_model(0x2c100000, sizeof(child_dist), child_dist);
	host_ioremap_model(0x2c102000, sizeof(child_cpuif), child_cpuif);
	host_mmio_trap_add(&child_trap);

	struct device_node *np = of_find_node_by_path("/interrupt-controller@2c100000");
	ASSERT_NE(np, nullptr);
	// Static because the child instance is not torn down at the end of the test, so its device
	// should not vanish with the stack frame.
	static struct device dev;
	device_initialize(&dev);
	dev.of_node = np;
	// The line of the first GIC that the child raises when one of its own is pending: INTID 38, or
	// SPI 6.
	unsigned int cascade = irq_of_parse_and_map(np, 0);
	ASSERT_NE(cascade, 0u);
	EXPECT_EQ(irq_get_irq_data(cascade)->hwirq, 38u);
	struct gicv2_data *child = nullptr;
	// Interrupt number 0 means "none", so a child without a parent line is refused.
	EXPECT_EQ(gicv2_of_init_child(&dev, &child, 0), -EINVAL);
	ASSERT_EQ(gicv2_of_init_child(&dev, &child, (int)cascade), 0);
	ASSERT_NE(child, nullptr);
	EXPECT_STREQ(child->chip.name, "GIC-2") << "numbered after the two instances the tree may give";
	EXPECT_EQ(child->chip.irq_set_affinity, nullptr) << "only the first GIC has the CPU map";
	EXPECT_EQ(child->gic_irqs, 64u);
	EXPECT_EQ(reg(child_dist, GICD_CTLR), 1u);
	EXPECT_EQ(irq_to_desc(cascade)->handle_irq, gicv2_cascade_irq);
	EXPECT_EQ(gicv2_data[0].chip.irq_set_vcpu_affinity, nullptr) << "entered at EL1: no split mode";

	unsigned int sensor = irq_of_parse_and_map(of_find_node_by_path("/sensor"), 0);
	ASSERT_NE(sensor, 0u);
	EXPECT_EQ(irq_get_irq_data(sensor)->domain, child->domain);
	EXPECT_EQ(irq_get_irq_data(sensor)->hwirq, 40u);
	ASSERT_EQ(request_irq(sensor, count_sensor, 0, "sensor", &sensor_hits), 0);

	// One of the child's lines, then nothing, then a private INTID no child line can be.
	const struct {
		// What the child answers to its acknowledge, how often the sensor's handler must run, what
		// the child must be sent back, and by how much irq_err_count must grow.
		u32 child_iar;
		int hits;
		std::vector<std::pair<unsigned long, u32>> child_writes;
		unsigned long bad;
	} cases[] = {
		{40, 1, {{GIC_CPU_EOI, 40}}, 0},
		{1023, 0, {}, 0},
		{20, 0, {}, 1},
		{1021, 0, {}, 1},	// past the last line
	};
	for (const auto &c : cases) {
		child_model.pending = {c.child_iar};
		child_model.writes.clear();
		cpu_model.writes.clear();
		sensor_hits = 0;
		const unsigned long before = irq_err_count;
		of_test::log_capture cap;
		generic_handle_irq(cascade);
		EXPECT_EQ(sensor_hits, c.hits) << c.child_iar;
		EXPECT_EQ(child_model.writes, c.child_writes) << c.child_iar;
		// The first GIC's line ends once, after the child's line ran.
		const std::vector<std::pair<unsigned long, u32>> root = {{GIC_CPU_EOI, 38}};
		EXPECT_EQ(cpu_model.writes, root) << c.child_iar;
		EXPECT_EQ(irq_err_count - before, c.bad) << c.child_iar;
	}
	free_irq(sensor, &sensor_hits);
	host_mmio_trap_remove(&child_trap);
}

// Runs last: every refused frame takes the frames set up before it down with it.
TEST(Gicv2mLast, FramesOutsideTheSpiSpaceAreRefused)
{
	// SPIs occupy INTIDs 32 to 1019, which makes 988. The count has to stay below that maximum, so
	// 988 itself is refused, and so is 0. A base of 31 is still a private line.
	const struct {
		u32 base, num;
		int ret;
		const char *log;
	} cases[] = {
		{64, 1000, -EINVAL, "GICv2m: Number of SPIs (1000) exceed maximum (988)\n"},
		{32, 988, -EINVAL, "GICv2m: Number of SPIs (988) exceed maximum (988)\n"},
		{31, 8, -EINVAL, "GICv2m: Invalid MSI base SPI (base:31)\n"},
		{32, 0, -EINVAL, "GICv2m: Number of SPIs (0) exceed maximum (988)\n"},
		// The last range that fits: 32 + 987 = 1019.
		{32, 987, 0, "GICv2m: range[mem 0x2c1f0000-0x2c1f0fff], SPI[32:1018]\n"},
	};
	for (const auto &c : cases) {
		// Same layout as at boot, base in the upper half and count in the lower. Every round
		// rewrites it, because the driver reads the frame's range from here.
		reg(v2m, V2M_MSI_TYPER) = c.base << 16 | c.num;
		of_test::log_capture cap;
		EXPECT_EQ(gicv2m_of_init(&gic_node->fwnode, gicv2_data[0].domain), c.ret) << c.base << "+" << c.num;
		EXPECT_EQ(cap.text(), c.log) << c.base << "+" << c.num;
		// A refusal leaves no frame behind, not even those from earlier calls; only the accepted
		// range ends with one on the list.
		EXPECT_EQ(list_empty(&v2m_frames), c.ret != 0) << c.base << "+" << c.num;
	}
}

} // namespace
