// The ARM PMU layer and the ARMv8 driver on the host: a model of each CPU's PMU registers
// (N event counters, the implemented-event bits, overflow status, the selected-counter
// window), patterned before each case so that a register the code forgets shows; PMUs
// probed from dtc-made nodes with the test's own interrupt lines; events opened through
// the system call and counted, sampled and interrupted over the model.
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../../../drivers/of/tests/of_fixture.h"
#include "../../../kernel/events/tests/perf_fixture.h"
#include "pmu_model.h"

#include <ombri/cpu.h>
#include <ombri/cpu_logical_map.h>
#include <ombri/cpu_pm.h>
#include <ombri/cpuhotplug.h>
#include <ombri/hardirq.h>
#include <ombri/interrupt.h>
#include <ombri/irq.h>
#include <ombri/irqdesc.h>
#include <ombri/of.h>
#include <ombri/of_fdt.h>
#include <ombri/perf/arm_pmu.h>
#include <ombri/perf/arm_pmuv3.h>
#include <ombri/platform_device.h>
#include <ombri/ioport.h>
#include <asm/arm_pmuv3.h>

using namespace perf_test;

using namespace pmu_model_test;

namespace {

// ---------------------------------------------------------------------------------------
// Interrupt lines of the test's own.

int chip_affinity(struct irq_data *, const struct cpumask *, bool) { return IRQ_SET_MASK_OK; }
// The test raises its lines itself through fire(), so enabling, disabling, masking and unmasking
// have no hardware to act on.
void chip_nop(struct irq_data *) {}

// One chip serves the lines of both new_spi() and new_ppi(); they differ only in flow handler and
// in the per-CPU marking.
struct irq_chip test_chip = [] {
	struct irq_chip c = {};
	c.name = "pmu-test";
	c.irq_enable = chip_nop;
	c.irq_disable = chip_nop;
	c.irq_mask = chip_nop;
	c.irq_unmask = chip_nop;
	c.irq_set_affinity = chip_affinity;
	return c;
}();

// Each call takes a new interrupt number and nothing here gives it back, so no two cases share a
// line. The search starts at 1, which keeps 0 from being handed out as an interrupt.
unsigned int new_spi()
{
	int n = irq_alloc_desc_from(1, 0);
	EXPECT_GT(n, 0);
	irq_set_chip_and_handler((unsigned int)n, &test_chip, handle_simple_irq);
	return (unsigned int)n;
}

// Like new_spi(), but with the per-CPU flow handler and the percpu-devid mark. One such number
// stands for a line on each CPU, which is why a single one is enough for a PMU that all four CPUs
// share.
unsigned int new_ppi()
{
	int n = irq_alloc_desc_from(1, 0);
	EXPECT_GT(n, 0);
	irq_set_chip_and_handler((unsigned int)n, &test_chip, handle_percpu_devid_irq);
	EXPECT_EQ(irq_set_percpu_devid((unsigned int)n), 0);
	return (unsigned int)n;
}

// The PMU's interrupt, raised on a CPU.
void fire(unsigned int irq, int cpu)
{
	// The handler has to run on the CPU whose registers it will read. irq_enter() and irq_exit()
	// put it in hard interrupt context, as a real interrupt entry would.
	on_cpu(cpu, [&] {
		irq_enter();
		generic_handle_irq(irq);
		irq_exit();
	});
}

// The allocator that of_alias_scan() takes as a parameter. The alignment argument is ignored, so a
// block has just the alignment kzalloc() gives.
void *alias_alloc(u64 size, u64) { return kzalloc((size_t)size, GFP_KERNEL); }

// Prepares what all cases share: the device tree, the CPU map, the register model and the hotplug
// states. It must run before anything touches model, which is why some cases call it themselves
// ahead of probe().
void setup()
{
	// Only the first call does the work. The flag is set before the assertions, so a failed setup
	// is not tried again by later cases.
	static bool up;
	if (up)
		return;
	up = true;
	// The blob is static so that it outlives this call: the unflattened tree, which becomes
	// of_root for the whole run, can go on pointing into it.
	static std::vector<char> blob = of_test::load_dtb("arm_pmu");
	struct device_node *root;
	ASSERT_NE(of_fdt_unflatten_tree((const unsigned long *)blob.data(), nullptr, &root), nullptr);
	of_root = root;
	of_alias_scan(alias_alloc);
	// The test tree's CPU nodes name hardware ids 0 to 3.
	for (int cpu = 0; cpu < 4; cpu++)
		__cpu_logical_map[cpu] = (u64)cpu;
	// The model goes in before the hotplug states are registered, so that register accesses from
	// there on reach it.
	install_model();
	ASSERT_EQ(armpmu_hotplug_setup(), 0);
}

// ---------------------------------------------------------------------------------------
// Probing.

struct arm_pmu *last_probed;

// Sits in the match table that probe() builds, in place of the driver's own init function. It
// keeps the arm_pmu, which the probe does not return, then looks up the real init function by the
// node's compatible and passes on its result. A node probed by match must therefore be named in
// armv8_pmu_of_device_ids.
int record_init(struct arm_pmu *pmu)
{
	last_probed = pmu;
	const struct of_device_id *real = of_match_node(armv8_pmu_of_device_ids, pmu->plat_device->dev.of_node);
	return ((armpmu_init_fn)real->data)(pmu);
}

// The outcome of one probe and the owner of what it registered. Cases declare it in a block or a
// loop body, so that the PMU is gone before the next probe registers the same name.
struct probed {
	int ret = 0;
	struct arm_pmu *pmu = nullptr;
	std::string log;
	std::vector<unsigned int> irqs;
	struct platform_device *pdev = nullptr;

	// Unbinds what the probe registered, so the next case registers its PMU name again.
	~probed()
	{
		// After a failed probe there is nothing registered to undo. pmu is tested as well because
		// ret is still 0 when no probe has run.
		if (ret || !pmu)
			return;
		// The PMU, the notifier and the hotplug instance are unhooked first, because all three are
		// embedded in the arm_pmu that is freed below. The interrupts go next, while hw_events can
		// still be read to find them.
		perf_pmu_unregister(&pmu->pmu);
		cpu_pm_unregister_notifier(&pmu->cpu_pm_nb);
		cpuhp_state_remove_instance(CPUHP_AP_PERF_ARM_STARTING, &pmu->node);
		unsigned int cpu;
		for_each_possible_cpu(cpu)
			armpmu_free_irq(pmu->hw_events[cpu].irq, (int)cpu);
		armpmu_free(pmu);
		// Waits for RCU callbacks already queued, so that none left from this PMU runs during the
		// next case.
		rcu_barrier();
	}
};

// Probes the node with these lines as its interrupts, through a match table whose entry
// records the arm_pmu (bind_by_match false: a device the table does not name).
void probe(probed &p, const char *path, std::vector<unsigned int> irqs, bool bind_by_match = true)
{
	// This comes first because model is only installed by setup(). The pattern is laid down before
	// the probe, so a register the driver relies on but never wrote keeps a recognisable value.
	setup();
	model->pattern();
	p.irqs = irqs;
	p.pdev = platform_device_alloc("armv8-pmu", PLATFORM_DEVID_AUTO);
	ASSERT_NE(p.pdev, nullptr);
	std::vector<struct resource> res(irqs.size());
	for (size_t i = 0; i < irqs.size(); i++) {
		// Each interrupt is a resource of its own with start equal to end. Their order is kept,
		// and the driver pairs them with CPUs by position.
		res[i] = {};
		res[i].start = res[i].end = irqs[i];
		res[i].flags = IORESOURCE_IRQ;
	}
	// With an empty list the device gets no resources at all, which is the case of a PMU without
	// interrupts.
	if (!irqs.empty())
		ASSERT_EQ(platform_device_add_resources(p.pdev, res.data(), (unsigned int)res.size()), 0);
	p.pdev->dev.of_node = of_find_node_by_path(path);
	ASSERT_NE(p.pdev->dev.of_node, nullptr) << path;
	const char *compat = nullptr;
	of_property_read_string(p.pdev->dev.of_node, "compatible", &compat);
	// The second entry stays zeroed and ends the table. The first carries the node's own
	// compatible, or "test,none", which no node is meant to match.
	struct of_device_id table[2] = {};
	snprintf(table[0].compatible, sizeof(table[0].compatible), "%s", bind_by_match ? compat : "test,none");
	table[0].data = (const void *)(armpmu_init_fn)record_init;
	// Cleared so that a probe which never reaches record_init() leaves null here and not the PMU
	// of an earlier case.
	last_probed = nullptr;
	p.log = vfs_test::captured([&] { p.ret = arm_pmu_device_probe(p.pdev, table, nullptr); });
	// record_init() may have stored a pointer even though the probe failed later, so it is only
	// handed on after success.
	p.pmu = p.ret ? nullptr : last_probed;
}

// All other fields are zero: a counting event that excludes nothing. size tells the system call
// which layout of the structure the caller uses.
struct perf_event_attr hw_attr(u32 type, u64 config)
{
	struct perf_event_attr a = {};
	a.type = type;
	a.size = sizeof(a);
	a.config = config;
	return a;
}

// Returns a reference into the model, so writes through it change what the driver reads next on
// that CPU.
cpu_regs &regs_of(int cpu) { return model->cpu[cpu]; }

TEST(ArmPmuProbe, AnInterruptPerCpuSetsTheSupportedCpus)
{
	with_perf([](cred_test::user_memory &, pmus &) {
		// One PPI: every CPU of its partition.
		{
			probed p;
			probe(p, "/pmu-plain", {new_ppi()});
			ASSERT_EQ(p.ret, 0) << p.log;
			EXPECT_NE(p.log.find("hw perfevents: enabled with armv8_pmuv3 PMU driver, 7 counters available"),
				  std::string::npos)
				<< p.log;
			EXPECT_EQ(cpumask_weight(&p.pmu->supported_cpus), 4U);
			// The six event counters and the cycle counter.
			EXPECT_EQ(p.pmu->num_events, 7);
			EXPECT_TRUE(p.pmu->pmu.capabilities & PERF_PMU_CAP_HETEROGENEOUS_CPUS);
			EXPECT_FALSE(p.pmu->pmu.capabilities & PERF_PMU_CAP_NO_INTERRUPT);
			EXPECT_GE(p.pmu->pmu.type, PERF_TYPE_MAX);
			EXPECT_STREQ(perf_pmu_name(), "armv8_pmuv3");
			EXPECT_EQ(perf_num_counters(), 7);
		}
		// SPIs with "interrupt-affinity": the CPUs it names.
		{
			probed p;
			// The node's affinity list names CPUs 2 and 3. The first interrupt goes to the first
			// CPU named and the second to the next, as the two hw_events checks show.
			probe(p, "/pmu-affinity", {new_spi(), new_spi()});
			ASSERT_EQ(p.ret, 0) << p.log;
			EXPECT_EQ(p.log.find("guessing"), std::string::npos) << p.log;
			EXPECT_FALSE(cpumask_test_cpu(0, &p.pmu->supported_cpus));
			EXPECT_FALSE(cpumask_test_cpu(1, &p.pmu->supported_cpus));
			EXPECT_TRUE(cpumask_test_cpu(2, &p.pmu->supported_cpus));
			EXPECT_TRUE(cpumask_test_cpu(3, &p.pmu->supported_cpus));
			EXPECT_EQ(p.pmu->hw_events[2].irq, (int)p.irqs[0]);
			EXPECT_EQ(p.pmu->hw_events[3].irq, (int)p.irqs[1]);
		}
		// SPIs without it: the i-th serves CPU i, with a warning.
		{
			probed p;
			// Three lines for four CPUs: they go to CPUs 0, 1 and 2, and CPU 3 is left out of the
			// supported set.
			probe(p, "/pmu-plain", {new_spi(), new_spi(), new_spi()});
			ASSERT_EQ(p.ret, 0) << p.log;
			EXPECT_NE(p.log.find("hw perfevents: no interrupt-affinity property for /pmu-plain, guessing."),
				  std::string::npos)
				<< p.log;
			EXPECT_EQ(cpumask_weight(&p.pmu->supported_cpus), 3U);
			EXPECT_FALSE(cpumask_test_cpu(3, &p.pmu->supported_cpus));
		}
	});
}

TEST(ArmPmuProbe, WithoutInterruptsItCountsButNeverSamples)
{
	with_perf([](cred_test::user_memory &um, pmus &) {
		probed p;
		probe(p, "/pmu-plain", {});
		ASSERT_EQ(p.ret, 0) << p.log;
		EXPECT_NE(p.log.find("hw perfevents: no irqs for PMU, sampling events not supported"), std::string::npos)
			<< p.log;
		EXPECT_TRUE(p.pmu->pmu.capabilities & PERF_PMU_CAP_NO_INTERRUPT);
		EXPECT_EQ(cpumask_weight(&p.pmu->supported_cpus), 4U);
		struct perf_event_attr a = hw_attr(PERF_TYPE_HARDWARE, PERF_COUNT_HW_INSTRUCTIONS);
		long fd = open_event(um, a, -1, kCpu);
		EXPECT_GE(fd, 0);
		if (fd >= 0)
			close_fd(fd);
		// The same event with a period is refused: sampling depends on the overflow interrupt,
		// while plain counting works without it.
		a.sample_period = 1000;
		EXPECT_EQ(open_event(um, a, -1, kCpu), -EOPNOTSUPP);
	});
}

TEST(ArmPmuProbe, FailedProbesLeaveNothing)
{
	with_perf([](cred_test::user_memory &, pmus &) {
		// Allocated outside the blocks because line a is requested again at the end, after the
		// failed probe that used it.
		unsigned int a = new_spi(), b = new_spi();
		{
			probed p;
			probe(p, "/pmu-same-cpu", {a, b});
			EXPECT_EQ(p.ret, -EINVAL);
			EXPECT_NE(p.log.find("hw perfevents: multiple PMU IRQs for the same CPU detected"), std::string::npos)
				<< p.log;
			EXPECT_NE(p.log.find("failed to register PMU devices!"), std::string::npos) << p.log;
		}
		// A PPI among several interrupts.
		{
			probed p;
			probe(p, "/pmu-plain", {new_spi(), new_ppi()});
			EXPECT_EQ(p.ret, -EINVAL);
			EXPECT_NE(p.log.find("hw perfevents: multiple PPIs or mismatched SPI/PPI detected"), std::string::npos);
		}
		// A CPU without PMUv3 (PMUVer 0, or 0xF: a PMU of the implementer's own design).
		for (u64 ver : {0ULL, 0xfULL, 0x8ULL}) {
			// Needed here because dfr0 is changed before probe() gets to call setup().
			setup();
			u64 was = model->dfr0;
			// The version field starts at bit 8, so 0xf becomes 0xf00. The value 0x8 is refused
			// like the other two.
			model->dfr0 = ver << 8;
			probed p;
			unsigned int irq = new_spi();
			probe(p, "/pmu-plain", {irq});
			model->dfr0 = was;
			EXPECT_EQ(p.ret, -ENODEV) << ver;
			EXPECT_NE(p.log.find("failed to probe PMU!"), std::string::npos);
			// The interrupt was given back: it can be requested again.
			EXPECT_EQ(request_irq(irq, [](int, void *) { return IRQ_HANDLED; }, 0, "again", &p), 0);
			free_irq(irq, &p);
		}
		// A device that neither its node nor a probe table names: nothing would fill the
		// callbacks its first event calls.
		{
			probed p;
			probe(p, "/pmu-unknown", {}, false);
			EXPECT_EQ(p.ret, -ENODEV);
			// Still null, so the probe was turned down before any init function ran.
			EXPECT_EQ(last_probed, nullptr);
		}
		// The interrupts of the failed probe are free again.
		EXPECT_EQ(request_irq(a, [](int, void *) { return IRQ_HANDLED; }, 0, "again", &a), 0);
		free_irq(a, &a);
	});
}

TEST(ArmPmuProbe, SecureRegisterAccessIsIgnored)
{
	with_perf([](cred_test::user_memory &, pmus &) {
		probed p;
		probe(p, "/pmu-secure", {new_ppi()});
		ASSERT_EQ(p.ret, 0) << p.log;
		EXPECT_NE(p.log.find("hw perfevents: ignoring \"secure-reg-access\" property for arm64"), std::string::npos)
			<< p.log;
		// The property only causes a warning: the probe goes on and succeeds, and the flag stays
		// false.
		EXPECT_FALSE(p.pmu->secure_access);
	});
}

// ---------------------------------------------------------------------------------------
// Event mapping and opening.

TEST(ArmPmuEvents, MappingAndItsErrors)
{
	with_perf([](cred_test::user_memory &um, pmus &) {
		probed p;
		probe(p, "/pmu-plain", {new_ppi()});
		ASSERT_EQ(p.ret, 0) << p.log;
		// Every event the CPU implements.
		struct {
			u32 type;
			// For a cache event this is cache | operation << 8 | result << 16. 0x10005 is thus
			// cache 5, operation 0 (read), result 1 (miss).
			u64 config;
			// Zero when the open must succeed, otherwise the exact error. -ENOENT marks a valid
			// request this PMU cannot map, -EINVAL a number outside the generic ranges.
			long result;
			// The event number expected in the low 16 bits of config_base; unused when result is
			// an error.
			unsigned long event;
		} cases[] = {
			{PERF_TYPE_HARDWARE, PERF_COUNT_HW_CPU_CYCLES, 0, 0x11},
			{PERF_TYPE_HARDWARE, PERF_COUNT_HW_INSTRUCTIONS, 0, 0x08},
			{PERF_TYPE_HARDWARE, PERF_COUNT_HW_CACHE_MISSES, 0, 0x03},
			{PERF_TYPE_HARDWARE, PERF_COUNT_HW_BUS_CYCLES, 0, 0x1d},
			{PERF_TYPE_HARDWARE, PERF_COUNT_HW_STALLED_CYCLES_BACKEND, -ENOENT, 0}, // 0x24: not implemented
			{PERF_TYPE_HARDWARE, PERF_COUNT_HW_REF_CPU_CYCLES, -ENOENT, 0},
			{PERF_TYPE_HARDWARE, 10, -EINVAL, 0},
			{PERF_TYPE_HW_CACHE, 0x00000, 0, 0x04},  // L1D read access
			{PERF_TYPE_HW_CACHE, 0x10001, 0, 0x01},  // L1I read miss
			{PERF_TYPE_HW_CACHE, 0x10005, 0, 0x10},  // branch predictor read miss
			{PERF_TYPE_HW_CACHE, 0x00100, -ENOENT, 0}, // L1D write access: not in the common map
			{PERF_TYPE_HW_CACHE, 0x00002, -ENOENT, 0}, // LL read access
			{PERF_TYPE_HW_CACHE, 0x00006, -ENOENT, 0}, // node
			{PERF_TYPE_HW_CACHE, 0x00007, -EINVAL, 0}, // cache 7
			{PERF_TYPE_HW_CACHE, 0x00200, -ENOENT, 0}, // prefetch
			{PERF_TYPE_HW_CACHE, 0x00300, -EINVAL, 0}, // operation 3
			{PERF_TYPE_HW_CACHE, 0x10000, 0, 0x03},
			{PERF_TYPE_HW_CACHE, 0x20000, -EINVAL, 0}, // result 2
			{PERF_TYPE_RAW, 0x1234, 0, 0x1234},
			{PERF_TYPE_RAW, 0xffff, 0, 0xffff},
			{PERF_TYPE_RAW, 0x10011, 0, 0x0011},       // bit 16 dropped
			{PERF_TYPE_RAW, 0xc8000008, 0, 0x0008},    // never the filter bits
		};
		for (auto &c : cases) {
			long fd = open_event(um, hw_attr(c.type, c.config), -1, kCpu);
			if (c.result) {
				EXPECT_EQ(fd, c.result) << c.type << " " << std::hex << c.config;
				continue;
			}
			ASSERT_GE(fd, 0) << c.type << " " << std::hex << c.config;
			struct perf_event *e = event_of(fd);
			EXPECT_EQ(e->hw.config_base & 0xffff, c.event) << std::hex << c.config;
			// At EL1 the kernel's own filters: EL2 included, neither EL0 nor EL1 excluded.
			EXPECT_EQ(e->hw.config_base & ~0xffffUL, (unsigned long)ARMV8_PMU_INCLUDE_EL2) << std::hex << c.config;
			// What the counter was programmed with.
			int idx = e->hw.idx;
			ASSERT_GE(idx, 0);
			// Index 0 is the cycle counter, which has a filter register of its own. Event counters
			// start at index 1, so index 3 is evtyper[2] in the model.
			u32 typer = idx == 0 ? regs_of(kCpu).ccfiltr : regs_of(kCpu).evtyper[idx - 1];
			EXPECT_EQ(typer, (u32)(ARMV8_PMU_INCLUDE_EL2 | c.event)) << std::hex << c.config;
			close_fd(fd);
		}
		// The PMU's own type takes the raw number too.
		long fd = open_event(um, hw_attr((u32)p.pmu->pmu.type, 0x1ffff), -1, kCpu);
		ASSERT_GE(fd, 0);
		// 0x1ffff loses bit 16 here, just as it does under PERF_TYPE_RAW.
		EXPECT_EQ(event_of(fd)->hw.config_base & 0xffff, 0xffffUL);
		close_fd(fd);
		// Branch stacks and the idle loop are beyond these counters.
		struct perf_event_attr a = hw_attr(PERF_TYPE_HARDWARE, PERF_COUNT_HW_CPU_CYCLES);
		a.exclude_idle = 1;
		EXPECT_EQ(open_event(um, a, -1, kCpu), -EOPNOTSUPP);
		// Rebuilt from scratch so that exclude_idle is gone and the branch stack alone can cause
		// the refusal.
		a = hw_attr(PERF_TYPE_HARDWARE, PERF_COUNT_HW_CPU_CYCLES);
		a.sample_period = 1000;
		a.sample_type = PERF_SAMPLE_BRANCH_STACK;
		a.branch_sample_type = PERF_SAMPLE_BRANCH_USER | (1U << 3);
		EXPECT_EQ(open_event(um, a, -1, kCpu), -EOPNOTSUPP);
	});
}

TEST(ArmPmuEvents, ModelMaps)
{
	with_perf([](cred_test::user_memory &um, pmus &) {
		// Cache 0 (L1D), operation 1 (write), result 1 (miss).
		const u64 l1d_write_miss = 0x10100;
		struct {
			const char *node;
			const char *name;
			// Either the event number the model maps an L1D write miss to, or the negative error
			// when its map has none.
			long write_miss;
		} cases[] = {
			{"/pmu-plain", "armv8_pmuv3", -ENOENT},
			{"/pmu-a53", "armv8_cortex_a53", -ENOENT},
			{"/pmu-a57", "armv8_cortex_a57", 0x43},
			{"/pmu-a73", "armv8_cortex_a73", -ENOENT},
			{"/pmu-thunder", "armv8_cavium_thunder", 0xe9},
			{"/pmu-vulcan", "armv8_brcm_vulcan", 0x43},
		};
		for (auto &c : cases) {
			probed p;
			probe(p, c.node, {new_ppi()});
			ASSERT_EQ(p.ret, 0) << p.log;
			EXPECT_STREQ(p.pmu->name, c.name);
			long fd = open_event(um, hw_attr(PERF_TYPE_HARDWARE, PERF_COUNT_HW_CACHE_MISSES), -1, kCpu);
			ASSERT_GE(fd, 0) << c.node;
			// The generic cache-miss event is the same on every model listed; the write miss below
			// is what tells their maps apart.
			EXPECT_EQ(event_of(fd)->hw.config_base & 0xffff, 0x03UL) << c.node;
			close_fd(fd);
			fd = open_event(um, hw_attr(PERF_TYPE_HW_CACHE, l1d_write_miss), -1, kCpu);
			if (c.write_miss < 0) {
				EXPECT_EQ(fd, c.write_miss) << c.node;
			} else {
				ASSERT_GE(fd, 0) << c.node;
				EXPECT_EQ((long)(event_of(fd)->hw.config_base & 0xffff), c.write_miss) << c.node;
				close_fd(fd);
			}
		}
	});
}

TEST(ArmPmuEvents, CountersAndChainedPairs)
{
	with_perf([](cred_test::user_memory &um, pmus &) {
		probed p;
		probe(p, "/pmu-plain", {new_ppi()});
		ASSERT_EQ(p.ret, 0) << p.log;
		// A 64-bit cycles event takes the cycle counter, not a pair.
		struct perf_event_attr cyc = hw_attr(PERF_TYPE_HARDWARE, PERF_COUNT_HW_CPU_CYCLES);
		// Bit 0 of config1 asks for a 64-bit count.
		cyc.config1 = 1;
		long c = open_event(um, cyc, -1, kCpu);
		ASSERT_GE(c, 0);
		EXPECT_EQ(event_of(c)->hw.idx, 0);
		EXPECT_TRUE(event_of(c)->hw.flags & ARMPMU_EVT_64BIT);
		// A counting event gets half the counter's range as its period, here 2^63 - 1, and the
		// counter starts at minus that. The overflow then comes long before the count could pass
		// the old value unnoticed.
		EXPECT_EQ(event_of(c)->hw.sample_period, 0x7fffffffffffffffULL);
		EXPECT_EQ(regs_of(kCpu).ccntr, 0x8000000000000001ULL) << "minus half the 64-bit range";
		EXPECT_EQ(regs_of(kCpu).cnten & (1U << 31), 1U << 31);
		// 64-bit instruction events take (1, 2), then (3, 4).
		struct perf_event_attr ins = hw_attr(PERF_TYPE_HARDWARE, PERF_COUNT_HW_INSTRUCTIONS);
		ins.config1 = 1;
		long i1 = open_event(um, ins, -1, kCpu);
		long i2 = open_event(um, ins, -1, kCpu);
		ASSERT_GE(i1, 0);
		ASSERT_GE(i2, 0);
		// A chained event is known by the index of its upper counter. Index 2 means evcntr[1]
		// holds the high half and evcntr[0] the low half.
		EXPECT_EQ(event_of(i1)->hw.idx, 2);
		EXPECT_EQ(event_of(i2)->hw.idx, 4);
		cpu_regs &r = regs_of(kCpu);
		EXPECT_EQ(r.evtyper[0], ARMV8_PMU_INCLUDE_EL2 | 0x08U) << "the lower counter counts the event";
		// The INCLUDE_EL2 bit, 0x08000000, together with the chain event 0x1e.
		EXPECT_EQ(r.evtyper[1], 0x0800001eU) << "the upper one the chain, with EL2";
		EXPECT_EQ(r.evtyper[2], ARMV8_PMU_INCLUDE_EL2 | 0x08U);
		EXPECT_EQ(r.evtyper[3], 0x0800001eU);
		EXPECT_EQ(r.evcntr[1], 0x80000000U) << "upper half of -(2^63 - 1)";
		EXPECT_EQ(r.evcntr[0], 0x00000001U);
		EXPECT_EQ(r.cnten & 0xfU, 0xfU);
		// 0xa is bits 1 and 3, the upper halves of the two pairs. A wrap of a lower counter is
		// carried by the chain and needs no interrupt.
		EXPECT_EQ(r.inten & 0xfU, 0xaU) << "only the upper counter of a pair interrupts";
		// A 32-bit counting event starts at half the 32-bit range.
		long i3 = open_event(um, hw_attr(PERF_TYPE_HARDWARE, PERF_COUNT_HW_INSTRUCTIONS), -1, kCpu);
		ASSERT_GE(i3, 0);
		// Index 0 and both pairs, indexes 1 to 4, are taken, so the next free counter is 5.
		EXPECT_EQ(event_of(i3)->hw.idx, 5);
		EXPECT_EQ(event_of(i3)->hw.sample_period, 0x7fffffffULL);
		EXPECT_EQ(r.evcntr[4], 0x80000001U);
		// A chained pair reads as one 64-bit count.
		struct perf_event *e1 = event_of(i1);
		on_cpu(kCpu, [&] {
			// The pair now holds 0x8000000100000005. Less the starting value 0x8000000000000001
			// that is 0x100000004, so the carry into the upper half is counted.
			r.evcntr[0] = 0x00000005;
			r.evcntr[1] = 0x80000001;
			e1->pmu->read(e1);
		});
		EXPECT_EQ(local64_read(&e1->count), 0x100000004LL);
		close_fd(i3);
		close_fd(i2);
		close_fd(i1);
		close_fd(c);
	});
}

TEST(ArmPmuEvents, AGroupThatDoesNotFitIsRefusedAtOpen)
{
	with_perf([](cred_test::user_memory &um, pmus &) {
		probed p;
		probe(p, "/pmu-plain", {new_ppi()});
		ASSERT_EQ(p.ret, 0) << p.log;
		// Six event counters take six instruction events; the seventh does not fit.
		struct perf_event_attr a = hw_attr(PERF_TYPE_HARDWARE, PERF_COUNT_HW_INSTRUCTIONS);
		std::vector<long> fds;
		long leader = open_event(um, a, -1, kCpu);
		ASSERT_GE(leader, 0);
		fds.push_back(leader);
		for (int i = 1; i < 6; i++) {
			long fd = open_event(um, a, -1, kCpu, (int)leader);
			EXPECT_GE(fd, 0) << i;
			fds.push_back(fd);
		}
		// A group must fit on the counters as a whole, so the open already fails instead of
		// leaving a group that could never run.
		EXPECT_EQ(open_event(um, a, -1, kCpu, (int)leader), -EINVAL);
		// The cycle counter is a seventh counter for a cycles event.
		long cyc = open_event(um, hw_attr(PERF_TYPE_HARDWARE, PERF_COUNT_HW_CPU_CYCLES), -1, kCpu, (int)leader);
		EXPECT_GE(cyc, 0);
		fds.push_back(cyc);
		// Closes in reverse, so the leader goes last, after its siblings. Opens that failed left a
		// negative number and are skipped.
		for (auto it = fds.rbegin(); it != fds.rend(); ++it)
			if (*it >= 0)
				close_fd(*it);
	});
}

// ---------------------------------------------------------------------------------------
// Counter arithmetic, filters, reset and the overflow interrupt.

TEST(ArmPmuCounters, PeriodAndUpdateArithmetic)
{
	with_perf([](cred_test::user_memory &um, pmus &) {
		probed p;
		probe(p, "/pmu-plain", {new_ppi()});
		ASSERT_EQ(p.ret, 0) << p.log;
		struct perf_event_attr a = hw_attr(PERF_TYPE_HARDWARE, PERF_COUNT_HW_INSTRUCTIONS);
		a.sample_period = 1000;
		long fd = open_event(um, a, -1, kCpu);
		ASSERT_GE(fd, 0);
		struct perf_event *e = event_of(fd);
		// Turns the perf index into the model's counter number, since index 0 is the cycle
		// counter.
		int hw = e->hw.idx - 1;
		cpu_regs &r = regs_of(kCpu);
		struct {
			// What is left of the period before the call. At or below -period it restarts at a
			// full period; from there up to 0 one period is added, so -999 becomes 1. Both return
			// 1.
			s64 left;
			int ret;
			// Not clamped: for 0x123456789 the full remainder is kept although the counter is set
			// for only 0x7fffffff events.
			s64 left_after;
			// Minus the events to wait for, in 32 bits: 1000 gives 0xfffffc18. More than
			// 0x7fffffff is cut to that, giving 0x80000001.
			u32 counter;
		} cases[] = {
			{-2000, 1, 1000, 0xfffffc18},     // -2 x period: one full period again
			{-1000, 1, 1000, 0xfffffc18},     // exactly -period
			{-999, 1, 1, 0xffffffff},         // one short of a full period late
			{0, 1, 1000, 0xfffffc18},
			{1, 0, 1, 0xffffffff},
			{0x7fffffff, 0, 0x7fffffff, 0x80000001},
			{0x80000000, 0, 0x80000000, 0x80000001}, // more than half the range: clamped
			{0x123456789, 0, 0x123456789, 0x80000001},
		};
		for (auto &c : cases) {
			int ret = -1;
			on_cpu(kCpu, [&] {
				local64_set(&e->hw.period_left, c.left);
				// Overwritten first, so the check below can only pass if the call really wrote the
				// counter.
				r.evcntr[hw] = kPattern;
				ret = armpmu_event_set_period(e);
			});
			EXPECT_EQ(ret, c.ret) << c.left;
			EXPECT_EQ(local64_read(&e->hw.period_left), c.left_after) << c.left;
			EXPECT_EQ(r.evcntr[hw], c.counter) << c.left;
			// prev_count must match what was written, because the next update takes its difference
			// from it.
			EXPECT_EQ((u32)local64_read(&e->hw.prev_count), c.counter) << c.left;
		}
		// A wrap from 0xfffffff0 to 0x10 is 0x20 counted.
		on_cpu(kCpu, [&] {
			local64_set(&e->hw.prev_count, 0xfffffff0);
			local64_set(&e->count, 0);
			local64_set(&e->hw.period_left, 100);
			r.evcntr[hw] = 0x10;
			// The return value is the raw counter, 0x10. The difference, 0x20, shows up in count
			// and is taken off period_left.
			EXPECT_EQ(armpmu_event_update(e), 0x10U);
		});
		EXPECT_EQ(local64_read(&e->count), 0x20);
		EXPECT_EQ(local64_read(&e->hw.period_left), 100 - 0x20);
		close_fd(fd);
	});
}

TEST(ArmPmuCounters, PrivilegeFilters)
{
	with_perf([](cred_test::user_memory &, pmus &) {
		probed p;
		probe(p, "/pmu-plain", {new_ppi()});
		ASSERT_EQ(p.ret, 0) << p.log;
		struct {
			// Whether the kernel itself runs at EL2. Then excluding the kernel or the host clears
			// the EL2 bit, and exclude_hv has no effect.
			bool hyp;
			int kernel, user, hv, host, guest;
			// Bit 31 excludes EL1, bit 30 excludes EL0 and bit 27 includes EL2. With hyp set,
			// exclude_host gives 0x40000000: no EL0, no EL2, and only the guest's EL1 left.
			unsigned long filter;
		} cases[] = {
			{false, 0, 0, 0, 0, 0, 0x08000000},
			{false, 1, 0, 0, 0, 0, 0x88000000},
			{false, 0, 1, 0, 0, 0, 0x48000000},
			{false, 0, 0, 1, 0, 0, 0x00000000},
			{false, 0, 0, 0, 1, 0, 0x00000000},
			{false, 0, 0, 0, 0, 1, 0x08000000},
			{false, 1, 1, 1, 0, 0, 0xc0000000},
			{true, 0, 0, 0, 0, 0, 0x08000000},
			{true, 1, 0, 0, 0, 0, 0x80000000},
			{true, 0, 0, 1, 0, 0, 0x08000000},
			{true, 0, 0, 0, 1, 0, 0x40000000},
			{true, 0, 0, 0, 0, 1, 0x88000000},
			{true, 0, 1, 0, 0, 0, 0x48000000},
		};
		for (auto &c : cases) {
			struct perf_event_attr a = {};
			a.exclude_kernel = c.kernel;
			a.exclude_user = c.user;
			a.exclude_hv = c.hv;
			a.exclude_host = c.host;
			a.exclude_guest = c.guest;
			struct hw_perf_event hw = {};
			// No expected value contains 0x5a5a, so the filter replaces config_base and does not
			// add to it. The event number has to be merged in afterwards.
			hw.config_base = 0x5a5a;
			model->ops.in_hyp = c.hyp;
			EXPECT_EQ(p.pmu->set_event_filter(&hw, &a), 0);
			model->ops.in_hyp = false;
			EXPECT_EQ(hw.config_base, c.filter) << c.hyp << c.kernel << c.user << c.hv << c.host << c.guest;
		}
		struct perf_event_attr idle = {};
		idle.exclude_idle = 1;
		struct hw_perf_event hw = {};
		// The filter itself answers -EPERM; a caller opening such an event sees -EOPNOTSUPP, as
		// MappingAndItsErrors checks.
		EXPECT_EQ(p.pmu->set_event_filter(&hw, &idle), -EPERM);
	});
}

TEST(ArmPmuCounters, ResetStopsEveryCounter)
{
	with_perf([](cred_test::user_memory &, pmus &) {
		probed p;
		probe(p, "/pmu-plain", {new_ppi()});
		ASSERT_EQ(p.ret, 0) << p.log;
		// Patterned again because the probe may already have written these registers.
		model->pattern();
		on_cpu(kCpu, [&] { p.pmu->reset(p.pmu); });
		cpu_regs &r = regs_of(kCpu);
		// Bit 0, which start() sets and stop() clears, is off: a reset leaves the PMU stopped.
		EXPECT_EQ(r.pmcr, 0x46U);
		// Cycle counter (bit 31) and the six event counters; the pattern's other bits stay.
		EXPECT_EQ(r.cnten, kPattern & ~0x8000003fU);
		EXPECT_EQ(r.inten, kPattern & ~0x8000003fU);
		EXPECT_EQ(r.ovs, kPattern & ~0x8000003fU);
		// Bringing a CPU up resets its PMU.
		model->pattern();
		ASSERT_EQ(cpu_down(3), 0);
		ASSERT_EQ(cpu_up(3), 0);
		EXPECT_EQ(regs_of(3).pmcr, 0x46U);
		EXPECT_EQ(regs_of(kCpu).pmcr, kPattern & 0x7f) << "other CPUs untouched";
	});
}

TEST(ArmPmuCounters, StartAndStopKeepTheControlBits)
{
	with_perf([](cred_test::user_memory &um, pmus &) {
		probed p;
		probe(p, "/pmu-plain", {new_ppi()});
		ASSERT_EQ(p.ret, 0) << p.log;
		cpu_regs &r = regs_of(kCpu);
		on_cpu(kCpu, [&] {
			// All seven low bits but the enable bit are set, so start() and stop() may change bit
			// 0 and nothing else.
			r.pmcr = 0x7e;
			p.pmu->start(p.pmu);
		});
		EXPECT_EQ(r.pmcr, 0x7fU);
		on_cpu(kCpu, [&] { p.pmu->stop(p.pmu); });
		EXPECT_EQ(r.pmcr, 0x7eU);
		// An event on the CPU starts the PMU there.
		on_cpu(kCpu, [&] { r.pmcr = 0x40; });
		long fd = open_event(um, hw_attr(PERF_TYPE_HARDWARE, PERF_COUNT_HW_INSTRUCTIONS), -1, kCpu);
		ASSERT_GE(fd, 0);
		EXPECT_EQ(r.pmcr & 1U, 1U);
		close_fd(fd);
	});
}

TEST(ArmPmuCounters, AnOverflowInterruptSamples)
{
	with_perf([](cred_test::user_memory &um, pmus &) {
		unsigned int irq = new_ppi();
		probed p;
		probe(p, "/pmu-plain", {irq});
		ASSERT_EQ(p.ret, 0) << p.log;
		struct perf_event_attr a = hw_attr(PERF_TYPE_HARDWARE, PERF_COUNT_HW_INSTRUCTIONS);
		a.sample_period = 1000;
		// With the period as the only sample field, a record's body is a single u64, which the
		// loop below relies on.
		a.sample_type = PERF_SAMPLE_PERIOD;
		long fd = open_event(um, a, -1, kCpu);
		ASSERT_GE(fd, 0);
		struct perf_event *e = event_of(fd);
		struct perf_buffer *rb = attach_buffer(e, 1);
		int hw = e->hw.idx - 1;
		cpu_regs &r = regs_of(kCpu);
		EXPECT_EQ(r.evcntr[hw], 0xfffffc18U);
		EXPECT_TRUE(r.inten & (1U << hw));
		// No overflow flagged: not this PMU's interrupt.
		on_cpu(kCpu, [&] { r.ovs = 0; });
		// With no overflow bit set the handler must leave the event alone, so the count stays 0.
		fire(irq, kCpu);
		EXPECT_EQ(local64_read(&e->count), 0);
		// The counter wraps 5 past zero.
		on_cpu(kCpu, [&] {
			r.evcntr[hw] = 5;
			r.ovs = 1U << hw;
		});
		fire(irq, kCpu);
		EXPECT_EQ(r.ovs, 0U) << "cleared";
		// From 0xfffffc18 it takes 1000 events to reach zero and 5 more to reach 5.
		EXPECT_EQ(local64_read(&e->count), 1005);
		// 5 events already belong to the next period, so 995 are left, and -995 is 0xfffffc1d.
		EXPECT_EQ(r.evcntr[hw], 0xfffffc1dU) << "the next period, less what ran past";
		EXPECT_EQ(r.pmcr & 1U, 1U) << "running again";
		int samples = 0;
		for (auto &rec : records(rb))
			if (rec.type == PERF_RECORD_SAMPLE) {
				u64 period;
				memcpy(&period, rec.body, 8);
				EXPECT_EQ(period, 1000U);
				samples++;
			}
		EXPECT_EQ(samples, 1);
		close_fd(fd);
	});
}

TEST(ArmPmuSysfs, EventsShowWhatTheCpuImplements)
{
	with_perf([](cred_test::user_memory &, pmus &) {
		setup();
		struct {
			// Events 0x00 to 0x1f are the low half of pmceid0 and 0x20 to 0x3f that of pmceid1.
			// The high halves hold events from 0x4000 up, so bit 32 of pmceid0 is 0x4000.
			u64 pmceid0, pmceid1;
			const char *name;
			bool visible;
		} cases[] = {
			{1ULL << 0x11, 0, "cpu_cycles", true},
			{0, 0, "cpu_cycles", false},
			{1ULL << 8, 0, "inst_retired", true},
			{0, 1ULL << 0, "l2i_tlb", false},       // 0x30 is PMCEID1 bit 16
			{0, 1ULL << 16, "l2i_tlb", true},
			{0, 1ULL << 24, "remote_access_rd", true},
			{1ULL << 32, 0, "sample_pop", true},
			{1ULL << 31, 0, "sample_pop", false},
			{1ULL << 33, 0, "sample_pop", false},
			{1ULL << 33, 0, "sample_feed", true},
			{1ULL << 35, 0, "sample_collision", true},
			{0, 1ULL << 32, "sample_pop", false},
		};
		for (auto &c : cases) {
			// Set before the probe and put back straight after it. The visibility checks below
			// therefore depend on what the driver stored while probing.
			model->pmceid0 = c.pmceid0;
			model->pmceid1 = c.pmceid1;
			probed p;
			probe(p, "/pmu-plain", {new_ppi()});
			model->pmceid0 = pmu_model::kPmceid0;
			model->pmceid1 = 0;
			ASSERT_EQ(p.ret, 0) << p.log;
			// The PMU's device as the event_source bus would make it.
			struct device dev = {};
			dev_set_drvdata(&dev, &p.pmu->pmu);
			const struct attribute_group *g = p.pmu->attr_groups[ARMPMU_ATTR_GROUP_EVENTS];
			ASSERT_STREQ(g->name, "events");
			int found = 0;
			for (int i = 0; g->attrs[i]; i++) {
				if (strcmp(g->attrs[i]->name, c.name))
					continue;
				found++;
				// A mode of 0 hides the file. The attribute is always in the array, and
				// is_visible() decides whether it appears.
				umode_t mode = g->is_visible(&dev.kobj, g->attrs[i], i);
				EXPECT_EQ(mode != 0, c.visible) << c.name << " " << std::hex << c.pmceid0 << " " << c.pmceid1;
				struct device_attribute *da = container_of(g->attrs[i], struct device_attribute, attr);
				char buf[64] = {};
				da->show(&dev, da, buf);
				if (!strcmp(c.name, "cpu_cycles"))
					EXPECT_STREQ(buf, "event=0x0011\n");
				if (!strcmp(c.name, "sample_pop"))
					EXPECT_STREQ(buf, "event=0x4000\n");
			}
			// Without this a misspelt or missing name would skip every check in the loop and still
			// pass.
			EXPECT_EQ(found, 1) << c.name;
		}
		// The layout of config, and the CPUs.
		probed p;
		// This node's interrupts name CPUs 2 and 3, which gives the "2-3" expected from the CPU
		// file at the end.
		probe(p, "/pmu-affinity", {new_spi(), new_spi()});
		ASSERT_EQ(p.ret, 0) << p.log;
		struct device dev = {};
		dev_set_drvdata(&dev, &p.pmu->pmu);
		const struct attribute_group *f = p.pmu->attr_groups[ARMPMU_ATTR_GROUP_FORMATS];
		ASSERT_STREQ(f->name, "format");
		std::map<std::string, std::string> shown;
		for (int i = 0; f->attrs[i]; i++) {
			struct device_attribute *da = container_of(f->attrs[i], struct device_attribute, attr);
			char buf[64] = {};
			da->show(&dev, da, buf);
			shown[f->attrs[i]->name] = buf;
		}
		EXPECT_EQ(shown["event"], "config:0-15\n");
		EXPECT_EQ(shown["long"], "config1:0\n");
		const struct attribute_group *common = p.pmu->attr_groups[ARMPMU_ATTR_GROUP_COMMON];
		struct device_attribute *cpus = container_of(common->attrs[0], struct device_attribute, attr);
		char buf[64] = {};
		cpus->show(&dev, cpus, buf);
		EXPECT_STREQ(buf, "2-3\n");
	});
}

} // namespace
