// The GICv3 driver over the host's register model: a distributor with 256 SPIs and one
// redistributor laid out in memory, and the system-register CPU interface model.
#include <gtest/gtest.h>
#include <string>

#include "../../../lib/tests/console_text.h"

#include <asm/arch_gicv3.h>
#include <asm/irq.h>
#include <ombri/interrupt.h>
#include <ombri/irqchip/arm-gic-v3.h>
#include <ombri/irqdesc.h>
#include <ombri/radix-tree.h>
#include <ombri/wakeup_reason.h>
#include <ombri/cpu_logical_map.h>
#include <ombri/cpuhotplug.h>
#include <ombri/cpumask.h>
#include <ombri/notifier.h>
#include <ombri/of.h>
#include <ombri/smp_ipi.h>
#include <ombri/syscore_ops.h>
#include <ombri/zrm_rtb.h>

namespace {

using console_text::without_prefixes;

// Plain memory, with no set or clear behaviour: a register reads back as the last value stored, so
// the tests see the driver's own writes.
alignas(65536) u8 dist[0x10000];
// Two 64 KiB frames: the redistributor's control registers, then the SGI and PPI registers that
// start at GICR_SGI_OFFSET.
alignas(65536) u8 redist[0x20000];
struct redist_region region = {redist, 0x080a0000, false};
struct device_node root_node, gic_node;
std::string boot_log;

// off is in bytes and is added before the cast. The result is a reference, so the same helper both
// presets a register and reads it back.
u32 &reg32(u8 *base, unsigned long off) { return *reinterpret_cast<u32 *>(base + off); }
u64 &reg64(u8 *base, unsigned long off) { return *reinterpret_cast<u64 *>(base + off); }

struct GicSetUp : testing::Environment {
	void SetUp() override
	{
		radix_tree_init();
		gicv3_model_reset();
		// Whatever the distributor held before (a boot loader's settings, or nothing a reset
		// defines): the set-up must write every register it relies on, not find it zero.
		memset(dist, 0x5a, sizeof(dist));
		// The identification registers are the driver's input, so they are given values after the
		// fill, which would otherwise overwrite them.
		reg32(dist, GICD_IIDR) = 0;
		// The field counts blocks of 32 INTIDs beyond the first: 32 * (8 + 1) = 288 INTIDs, of
		// which the first 32 are SGIs and PPIs. The other bits are zero, so no extended SPIs and
		// no range selector are announced.
		reg32(dist, GICD_TYPER) = 8;	// 32 * 8 SPIs
		reg32(dist, GICD_PIDR2) = 0x30;
		reg32(redist, GICR_PIDR2) = 0x30;
		// The Last bit ends the driver's walk over the region; without it the walk would go on
		// past the end of the array.
		reg64(redist, GICR_TYPER) = GICR_TYPER_LAST;	// affinity 0.0.0.0
		root_node.full_name = "";
		gic_node.full_name = "intc@8000000";
		gic_node.parent = &root_node;
		// These ops mark the fwnode as a device-tree node, which lets the domain take its name
		// from the node's path.
		gic_node.fwnode.ops = &of_fwnode_ops;
		testing::internal::CaptureStderr();
		int ret = gicv3_init_bases(dist, &region, 1, 0, &gic_node.fwnode);
		boot_log = without_prefixes(testing::internal::GetCapturedStderr());
		ASSERT_EQ(ret, 0);
	}
};
// Registered before main runs, and googletest owns the object. The controller boots once, so the
// tests below share its registers and domain, and each has to give back the interrupts it maps.
testing::Environment *const gic_env = testing::AddGlobalTestEnvironment(new GicSetUp);

// Builds the three cells of a device-tree interrupt. The number counts from the start of its
// space: SPI 7 (space 0) is INTID 32 + 7 = 39, and PPI 3 (space 1) is INTID 16 + 3 = 19.
struct irq_fwspec dt_spec(u32 space, u32 n, u32 type)
{
	struct irq_fwspec s = {};
	s.fwnode = &gic_node.fwnode;
	s.param_count = 3;
	s.param[0] = space;
	s.param[1] = n;
	s.param[2] = type;
	return s;
}

TEST(Gicv3Boot, ReportsAndProgramsTheController)
{
	EXPECT_NE(boot_log.find("GICv3: 256 SPIs implemented\n"), std::string::npos) << boot_log;
	EXPECT_NE(boot_log.find("GICv3: 0 Extended SPIs implemented\n"), std::string::npos);
	EXPECT_NE(boot_log.find("GICv3: 16 PPIs implemented\n"), std::string::npos);
	EXPECT_NE(boot_log.find("GICv3: Distributor has no Range Selector support\n"), std::string::npos);
	EXPECT_EQ(boot_log.find("split EOI"), std::string::npos) << "entered at EL1";
	EXPECT_EQ(handle_arch_irq, gic_v3_handle_irq);
	EXPECT_STREQ(gicv3_data.domain->name, ":intc@8000000-1");

	// Affinity routing (bit 4) with both non-secure group 1 enables (bits 1 and 0).
	EXPECT_EQ(reg32(dist, GICD_CTLR), 0x13u);
	// The first and the last block of SPIs (32 to 287) are set up; nothing past them is
	// touched.
	const u32 untouched = 0x5a5a5a5a;
	// One bit per INTID, 32 to a word: byte offset 4 covers 32 to 63, offset 32 covers 256 to 287,
	// and offset 36 would begin at 288.
	for (unsigned long blk : {4ul, 32ul}) {
		EXPECT_EQ(reg32(dist, GICD_IGROUPR + blk), ~0u) << blk;
		EXPECT_EQ(reg32(dist, GICD_ICENABLER + blk), ~0u) << blk;
		EXPECT_EQ(reg32(dist, GICD_ICACTIVER + blk), ~0u) << blk;
	}
	EXPECT_EQ(reg32(dist, GICD_IGROUPR + 36), untouched);
	EXPECT_EQ(reg32(dist, GICD_ICENABLER + 36), untouched);
	// One byte per INTID, so the offset is the INTID: the word at 284 holds 284 to 287, the last
	// SPIs.
	for (unsigned long off : {32ul, 284ul})
		EXPECT_EQ(reg32(dist, GICD_IPRIORITYR + off), 0xa0a0a0a0u) << off;
	EXPECT_EQ(reg32(dist, GICD_IPRIORITYR + 288), untouched);
	// Two bits per INTID, 16 to a word: offset 8 covers 32 to 47, offset 68 covers 272 to 287.
	// Zero means level-triggered.
	EXPECT_EQ(reg32(dist, GICD_ICFGR + 8), 0u);
	EXPECT_EQ(reg32(dist, GICD_ICFGR + 68), 0u);
	EXPECT_EQ(reg32(dist, GICD_ICFGR + 72), untouched);
	// Every SPI is routed to the boot CPU (affinity 0.0.0.0).
	for (unsigned int spi = 32; spi < 288; spi++)
		if (reg64(dist, GICD_IROUTER + 8 * spi) != 0)
			ADD_FAILURE() << "IROUTER of " << spi << " not written";
	EXPECT_EQ(reg64(dist, GICD_IROUTER + 8 * 288), 0x5a5a5a5a5a5a5a5aull);
	EXPECT_EQ(reg32(redist, GICR_SGI_OFFSET + GICD_ISENABLER), 0xffffu) << "SGIs enabled";
	// A lower number is a higher priority, so the 0xa0 given to the SPIs passes this mask.
	EXPECT_EQ(gicv3_model.pmr, 0xf0u);
	EXPECT_EQ(gicv3_model.grpen1, 1u);
	// With this bit clear, one EOIR write both drops the priority and deactivates the interrupt.
	EXPECT_EQ(gicv3_model.ctlr & ICC_CTLR_EL1_EOImode_drop, 0u);
	EXPECT_EQ(gicv3_model.sre & ICC_SRE_EL1_SRE, 1u);
	EXPECT_EQ(gicv3_data.rdists.rdist[0].rd_base, (void *)redist);
	EXPECT_EQ(gicv3_data.rdists.rdist[0].phys_base, 0x080a0000u);
}

TEST(Gicv3Domain, DeviceTreeSpecifiers)
{
	struct irq_fwspec spi = dt_spec(0, 7, IRQ_TYPE_LEVEL_HIGH);
	unsigned int v = irq_create_fwspec_mapping(&spi);
	ASSERT_NE(v, 0u);
	struct irq_data *d = irq_get_irq_data(v);
	EXPECT_EQ(d->hwirq, 39u);
	EXPECT_EQ(irqd_get_trigger_type(d), (unsigned)IRQ_TYPE_LEVEL_HIGH);
	EXPECT_STREQ(d->chip->name, "GICv3");
	EXPECT_EQ(irq_to_desc(v)->handle_irq, handle_fasteoi_irq);
	EXPECT_TRUE(irqd_has(d, IRQD_SINGLE_TARGET));

	EXPECT_EQ(irq_set_irq_type(v, IRQ_TYPE_EDGE_FALLING), -EINVAL) << "SPIs: level-high or edge-rising";
	EXPECT_EQ(irq_set_irq_type(v, IRQ_TYPE_EDGE_RISING), 0);
	// INTID 39 is the eighth field of this word, at bits 14 and 15. Its upper bit selects edge;
	// the refused falling-edge request has left no trace.
	EXPECT_EQ(reg32(dist, GICD_ICFGR + 8), 0x2u << 14) << "upper bit of INTID 39's field";

	struct irq_fwspec ppi = dt_spec(1, 3, IRQ_TYPE_LEVEL_LOW);
	unsigned int p = irq_create_fwspec_mapping(&ppi);
	ASSERT_NE(p, 0u);
	EXPECT_EQ(irq_get_irq_data(p)->hwirq, 19u);
	EXPECT_EQ(irqd_get_trigger_type(irq_get_irq_data(p)), (unsigned)IRQ_TYPE_LEVEL_LOW);
	EXPECT_EQ(irq_to_desc(p)->handle_irq, handle_percpu_devid_irq);
	struct irq_data *pd = irq_get_irq_data(p);
	EXPECT_EQ(pd->chip->irq_set_type(pd, IRQ_TYPE_LEVEL_LOW), 0) << "any type for a PPI";
	struct cpumask one = {};
	cpumask_set_cpu(0, &one);
	EXPECT_EQ(irq_get_irq_data(p)->chip->irq_set_affinity(irq_get_irq_data(p), &one, false), -EINVAL) << "private";

	// No interrupt space has number 9. The failure comes back as 0, the "no interrupt" value, not
	// as a negative error.
	struct irq_fwspec bad = dt_spec(9, 1, IRQ_TYPE_LEVEL_HIGH);
	EXPECT_EQ(irq_create_fwspec_mapping(&bad), 0u);
	irq_dispose_mapping(v);
	irq_dispose_mapping(p);
}

TEST(Gicv3RootHandler, DispatchesAcknowledgesAndReportsStrays)
{
	struct irq_fwspec spi = dt_spec(0, 10, IRQ_TYPE_LEVEL_HIGH);
	unsigned int v = irq_create_fwspec_mapping(&spi);
	ASSERT_NE(v, 0u);
	// Static so that the handler can reach it without a capture: a lambda with captures would not
	// convert to the plain function pointer request_irq takes. Cleared by hand because it outlives
	// a repeated run.
	static int hits;
	hits = 0;
	ASSERT_EQ(request_irq(v, [](int, void *) { hits++; return IRQ_HANDLED; }, 0, "test-spi", nullptr), 0);
	EXPECT_EQ(reg32(dist, GICD_ISENABLER + 4), 1u << 10) << "startup unmasked INTID 42";

	// Queues one INTID for the model to hand out on acknowledge, then enters the root handler with
	// interrupts off, as an exception would.
	auto take = [](u32 intid) {
		gicv3_model.pending[gicv3_model.nr_pending++] = intid;
		local_irq_disable();
		gic_v3_handle_irq(nullptr);
		local_irq_enable();
	};
	gicv3_model.nr_eoir = 0;
	take(42);
	EXPECT_EQ(hits, 1);
	EXPECT_EQ(kstat_irqs(v), 1u);
	ASSERT_EQ(gicv3_model.nr_eoir, 1u);
	EXPECT_EQ(gicv3_model.eoir[0], 42u);

	unsigned long ipis = per_cpu(irq_stat, 0).ipi_irqs[IPI_CPU_CRASH_STOP];
	// INTIDs below 16 are SGIs, and the SGI number is the IPI number, so no mapped interrupt is
	// involved.
	take(3);
	EXPECT_EQ(per_cpu(irq_stat, 0).ipi_irqs[IPI_CPU_CRASH_STOP], ipis + 1);
	EXPECT_EQ(gicv3_model.eoir[1], 3u);
	EXPECT_EQ(hits, 1);

	take(1023);
	EXPECT_EQ(gicv3_model.nr_eoir, 2u) << "spurious: no end of interrupt";

	unsigned long errors = irq_err_count;
	clear_wakeup_reasons();
	testing::internal::CaptureStderr();
	// INTID 100 was never mapped. Both arrivals count as errors, while the warning is printed for
	// the first one.
	take(100);
	take(100);
	std::string out = testing::internal::GetCapturedStderr();
	EXPECT_EQ(irq_err_count, errors + 2);
	size_t first = out.find("Unexpected interrupt received!");
	ASSERT_NE(first, std::string::npos) << out;
	EXPECT_EQ(out.find("Unexpected interrupt received!", first + 1), std::string::npos) << "warned once";
	EXPECT_STREQ(abnormal_wakeup_reason(), "unexpected HW IRQ 100");
	// Strays are ended too. Without that the CPU interface would keep their running priority and
	// hold back later interrupts of the same priority.
	EXPECT_EQ(gicv3_model.nr_eoir, 4u);
	EXPECT_EQ(gicv3_model.eoir[3], 100u);

	free_irq(v, nullptr);
	irq_dispose_mapping(v);
}

TEST(Gicv3Sgi, OneWritePerCluster)
{
	// Affinity level 1 sits in bits 8 to 15 and level 0 in bits 0 to 7: CPU 0 is core 0 of cluster
	// 0, CPUs 1 and 2 are cores 0 and 1 of cluster 1.
	__cpu_logical_map[1] = 0x100;
	__cpu_logical_map[2] = 0x101;
	struct cpumask mask = {};
	for (unsigned int cpu : {0u, 1u, 2u})
		cpumask_set_cpu(cpu, &mask);
	unsigned int saved_ids = nr_cpu_ids;
	// The walk over the mask stops at nr_cpu_ids, so this must be above 2 for CPU 2 to be reached.
	nr_cpu_ids = 4;
	gicv3_model.nr_sgi1r = 0;
	gic_ipi_send_mask(&mask, 5);
	ASSERT_EQ(gicv3_model.nr_sgi1r, 2u);
	// The SGI number starts at bit 24, the cluster at bit 16, and the low 16 bits list the cores:
	// 0x1 is core 0, 0x3 is cores 0 and 1.
	EXPECT_EQ(gicv3_model.sgi1r[0], (5ULL << 24) | 0x1);
	EXPECT_EQ(gicv3_model.sgi1r[1], (5ULL << 24) | (1ULL << 16) | 0x3);
	testing::internal::CaptureStderr();
	gic_ipi_send_mask(&mask, 16);
	testing::internal::GetCapturedStderr();
	EXPECT_EQ(gicv3_model.nr_sgi1r, 2u) << "not an SGI number";
	// The map and the CPU count are globals, so they are put back for whatever test runs next.
	__cpu_logical_map[1] = __cpu_logical_map[2] = CPU_HWID_INVALID;
	nr_cpu_ids = saved_ids;
}

} // namespace
