// Populating the driver model from a device tree: which nodes get devices and under which
// names, their resources, aliases and DMA masks, and PrimeCells identified from a register
// model of their ID registers, matched by an AMBA driver's table and mapped by it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "of_fixture.h"
#include "../../base/tests/devmodel_fixture.h"

#include <asm/io.h>
#include <asm/ioremap.h>
#include <ombri/amba/bus.h>
#include <ombri/clk.h>
#include <ombri/pm_runtime.h>
#include <trace/events/power.h>
#include <ombri/kobject_uevent.h>
#include <ombri/of_platform.h>

namespace {

using namespace devmodel_test;

// A PrimeCell's 4 KiB window: a pattern everywhere, then its peripheral and component ID
// registers in the last 32 bytes, one byte per register, least significant first.
struct primecell_model {
	alignas(4096) u32 regs[1024];
	primecell_model(u32 periphid, u32 cid)
	{
		for (u32 &r : regs)
			r = 0xa5a5a5a5;
		for (int i = 0; i < 4; i++) {
			regs[(0xfe0 >> 2) + i] = 0xa5a5a500 | ((periphid >> (8 * i)) & 0xff);
			regs[(0xff0 >> 2) + i] = 0xa5a5a500 | ((cid >> (8 * i)) & 0xff);
		}
	}
};

primecell_model good_cell(0x00141031, 0xb105f00d);
primecell_model bad_cell(0x00141031, 0xb105f00c);

std::vector<std::string> events;

// The tree, unflattened into kernel memory and populated once per process as the start-up
// does it; the test's own log capture holds what population printed.
std::string population_log;
struct device_node *populate_once()
{
	static struct device_node *root;
	if (root)
		return root;
	static std::vector<char> blob = of_test::load_dtb("platform");
	EXPECT_NE(of_fdt_unflatten_tree((const unsigned long *)blob.data(), nullptr, &root), nullptr);
	of_root = root;
	host_ioremap_model(0x9010000, 0x1000, good_cell.regs);
	host_ioremap_model(0x9020000, 0x1000, bad_cell.regs);
	of_clk_init(nullptr);
	uevent_payload_tap = [](const char *payload, size_t len) { events.emplace_back(payload, len); };
	population_log = captured([] { EXPECT_EQ(of_platform_default_populate_start(), 0); });
	EXPECT_EQ(of_platform_sync_state_start(), 0);
	return root;
}

struct device *platform_dev(const char *name) { return bus_find_device_by_name(&platform_bus_type, nullptr, name); }

TEST(Population, NamesAndWhichNodesGetDevices)
{
	run([] {
		struct device_node *root = populate_once();
		for (const char *name : {"soc", "10a84000.serial", "10001000.timer", "10003000.spaced", "dma-bus",
					 "30000000.dma-dev"}) {
			struct device *dev = platform_dev(name);
			EXPECT_NE(dev, nullptr) << name;
			put_device(dev);
		}
		// The children of the bus hang below the bus's device.
		struct device *serial = platform_dev("10a84000.serial");
		ASSERT_NE(serial, nullptr);
		EXPECT_STREQ(dev_name(serial->parent), "soc");
		put_device(serial);
		// A disabled node and a node without "compatible" get nothing; a fixed clock is the
		// clock core's and gets no device either.
		struct device_node *off = of_find_node_by_path("/soc/off@4000");
		EXPECT_FALSE(of_node_check_flag(off, OF_POPULATED));
		EXPECT_EQ(bus_find_device_by_of_node(&platform_bus_type, off), nullptr);
		EXPECT_EQ(platform_dev("no-compatible"), nullptr);
		EXPECT_EQ(platform_dev("apb-pclk"), nullptr);

		// A second population makes no second device.
		int before = 0, after = 0;
		bus_for_each_dev(&platform_bus_type, nullptr, &before, [](struct device *, void *n) { return ++*(int *)n, 0; });
		EXPECT_EQ(of_platform_default_populate(root, nullptr, nullptr), 0);
		bus_for_each_dev(&platform_bus_type, nullptr, &after, [](struct device *, void *n) { return ++*(int *)n, 0; });
		EXPECT_EQ(before, after);
	});
}

TEST(Population, ResourcesMemoryFirst)
{
	run([] {
		populate_once();
		struct device *dev = platform_dev("10001000.timer");
		ASSERT_NE(dev, nullptr);
		struct platform_device *pdev = to_platform_device(dev);
		// Two windows and three interrupts (no interrupt domain here maps them).
		ASSERT_EQ(pdev->num_resources, 5u);
		EXPECT_EQ(resource_type(&pdev->resource[0]), (unsigned long)IORESOURCE_MEM);
		EXPECT_EQ(pdev->resource[0].start, 0x10001000u);
		EXPECT_EQ(pdev->resource[0].end, 0x100010ffu);
		EXPECT_EQ(resource_type(&pdev->resource[1]), (unsigned long)IORESOURCE_MEM);
		EXPECT_EQ(pdev->resource[1].start, 0x10002000u);
		EXPECT_EQ(platform_get_resource(pdev, IORESOURCE_MEM, 2), nullptr);
		put_device(dev);
	});
}

TEST(Population, ModaliasAndUeventOfANode)
{
	run([] {
		populate_once();
		sysfs_mount m;
		struct device *dev = platform_dev("10003000.spaced");
		ASSERT_NE(dev, nullptr);
		EXPECT_EQ(m.read(&dev->kobj, "modalias"), "of:NspacedT(null)Cvnd,a_b\n");
		std::string uevent = m.read(&dev->kobj, "uevent");
		EXPECT_NE(uevent.find("OF_NAME=spaced\nOF_FULLNAME=/soc/spaced@3000\nOF_COMPATIBLE_0=vnd,a b\n"
				      "OF_COMPATIBLE_N=1\nMODALIAS=of:NspacedT(null)Cvnd,a_b\n"),
			  std::string::npos)
			<< uevent;
		put_device(dev);
	});
}

TEST(Population, DmaRangeSizeGivenAsMask)
{
	run([] {
		populate_once();
		struct device *dev = platform_dev("30000000.dma-dev");
		ASSERT_NE(dev, nullptr);
		dev->coherent_dma_mask = ~0ULL;
		*dev->dma_mask = ~0ULL;
		std::string log = captured([&] { EXPECT_EQ(of_dma_configure(dev, dev->of_node, true), 0); });
		EXPECT_NE(log.find("30000000.dma-dev: Invalid size 0xffffffff for dma-range\n"), std::string::npos) << log;
		EXPECT_EQ(dev->coherent_dma_mask, 0xffffffffULL);
		EXPECT_EQ(dev->bus_dma_mask, 0xffffffffULL);
		put_device(dev);
	});
}

struct device *amba_dev(const char *name) { return bus_find_device_by_name(&amba_bustype, nullptr, name); }

TEST(Population, PrimeCellsIdentifiedFromTheirIds)
{
	run([] {
		populate_once();
		sysfs_mount m;
		struct device *good = amba_dev("9010000.good-cell");
		ASSERT_NE(good, nullptr) << population_log;
		EXPECT_EQ(m.read(&good->kobj, "id"), "00141031\n");
		EXPECT_EQ(m.read(&good->kobj, "resource"), "\t0000000009010000\t0000000009010fff\t0000000000000200\n");
		put_device(good);
		// A preset peripheral ID is taken as it is: this cell has no model to read.
		struct device *preset = amba_dev("9030000.preset-cell");
		ASSERT_NE(preset, nullptr);
		EXPECT_EQ(to_amba_device(preset)->periphid, 0x00041061u);
		put_device(preset);

		// A component ID that is no PrimeCell's: not added, its window free again.
		EXPECT_EQ(amba_dev("9020000.bad-cell"), nullptr);
		EXPECT_NE(population_log.find("OF: amba_device_add() failed (-19) for /bad-cell@9020000\n"), std::string::npos)
			<< population_log;
		struct resource *r = request_mem_region(0x9020000, 0x1000, "probe");
		EXPECT_NE(r, nullptr);
		if (r)
			release_mem_region(0x9020000, 0x1000);

		bool seen = false;
		for (const std::string &e : events) {
			if (e.rfind("add@/devices/platform/9010000.good-cell", 0) != 0)
				continue;
			seen = true;
			for (const char *var : {"SUBSYSTEM=amba", "AMBA_ID=00141031", "MODALIAS=amba:d00141031"})
				EXPECT_NE(e.find(std::string(var) + '\0'), std::string::npos) << var;
		}
		EXPECT_TRUE(seen);
	});
}

// An RTC driver of the test: bound by its table, it maps the window and reads the counter.
u32 rtc_seconds;
int rtc_probe(struct amba_device *adev, const struct amba_id *id)
{
	void *base = devm_ioremap_resource(&adev->dev, &adev->res);
	if (IS_ERR(base))
		return (int)PTR_ERR(base);
	rtc_seconds = readl(base);
	return id ? 0 : -EINVAL;
}
const struct amba_id rtc_ids[] = {{0x00041031, 0x000fffff, nullptr}, {0, 0, nullptr}};

TEST(Population, AmbaDriverBindsByMaskedIdAndRebinds)
{
	run([] {
		populate_once();
		sysfs_mount m;
		// Seconds since 1970 at 2023-11-14, past 2020-01-01.
		good_cell.regs[0] = 1700000000;
		struct amba_driver drv = {};
		drv.drv.name = "test-rtc";
		drv.probe = rtc_probe;
		drv.id_table = rtc_ids;
		ASSERT_EQ(amba_driver_register(&drv), 0);
		struct device *good = amba_dev("9010000.good-cell");
		ASSERT_NE(good, nullptr);
		// The revision field (bits 20-23) lies outside the mask: 0x00141031 matches 0x00041031.
		EXPECT_EQ(good->driver, &drv.drv);
		EXPECT_EQ(rtc_seconds, 1700000000u);
		// The preset cell's part number differs within the mask.
		struct device *preset = amba_dev("9030000.preset-cell");
		EXPECT_EQ(preset->driver, nullptr);
		put_device(preset);
		// Unbinding releases the managed region, so binding again can claim it.
		for (int round = 0; round < 2; round++) {
			rtc_seconds = 0;
			EXPECT_EQ(m.write(&drv.drv.p->dir_obj, "unbind", "9010000.good-cell\n"), 18);
			EXPECT_EQ(good->driver, nullptr);
			std::string log = captured([&] { EXPECT_EQ(m.write(&drv.drv.p->dir_obj, "bind", "9010000.good-cell\n"), 18); });
			EXPECT_EQ(log.find("can't request region"), std::string::npos) << log;
			EXPECT_EQ(good->driver, &drv.drv);
			EXPECT_EQ(rtc_seconds, 1700000000u);
		}
		amba_driver_unregister(&drv);
		EXPECT_EQ(good->driver, nullptr);
		put_device(good);
	});
}

// The bus's runtime PM around a bound cell: active and held from probe, its clock gated while
// it is runtime-suspended, runtime PM off again once the driver lets go.
std::vector<std::string> pm_log;
void clock_probe(void *, const char *name, unsigned int state, unsigned int)
{
	pm_log.push_back(std::string(state ? "enable " : "disable ") + name);
}
int rtc_runtime_suspend(struct device *)
{
	pm_log.push_back("driver suspend");
	return 0;
}
int rtc_runtime_resume(struct device *)
{
	pm_log.push_back("driver resume");
	return 0;
}
const struct dev_pm_ops rtc_pm = {.runtime_suspend = rtc_runtime_suspend, .runtime_resume = rtc_runtime_resume};

TEST(Population, AmbaRuntimePmGatesTheClock)
{
	run([] {
		populate_once();
		if (!pm_wq)
			ASSERT_EQ(pm_start_workqueue(), 0);
		struct amba_driver drv = {};
		drv.drv.name = "test-rtc-pm";
		drv.drv.pm = &rtc_pm;
		drv.probe = rtc_probe;
		drv.id_table = rtc_ids;
		ASSERT_EQ(register_trace_clock_enable(clock_probe, nullptr), 0);
		ASSERT_EQ(register_trace_clock_disable(clock_probe, nullptr), 0);
		pm_log.clear();
		ASSERT_EQ(amba_driver_register(&drv), 0);
		struct device *good = amba_dev("9010000.good-cell");
		ASSERT_NE(good, nullptr);
		ASSERT_EQ(good->driver, &drv.drv);
		EXPECT_EQ(good->power.runtime_status, RPM_ACTIVE);
		EXPECT_TRUE(pm_runtime_enabled(good));
		EXPECT_EQ(atomic_read(&good->power.usage_count), 1);
		EXPECT_EQ(pm_runtime_suspend(good), -EAGAIN) << "held from probe";
		// The probe left the clock on.
		EXPECT_EQ(pm_log, (std::vector<std::string>{"enable apb-pclk"}));
		pm_log.clear();
		EXPECT_EQ(pm_runtime_put_sync(good), 0);
		EXPECT_EQ(good->power.runtime_status, RPM_SUSPENDED);
		EXPECT_EQ(pm_runtime_get_sync(good), 0);
		EXPECT_EQ(pm_log, (std::vector<std::string>{"driver suspend", "disable apb-pclk", "enable apb-pclk",
							    "driver resume"}));
		pm_log.clear();
		amba_driver_unregister(&drv);
		EXPECT_EQ(good->driver, nullptr);
		EXPECT_FALSE(pm_runtime_enabled(good));
		EXPECT_EQ(good->power.runtime_status, RPM_SUSPENDED);
		EXPECT_EQ(atomic_read(&good->power.usage_count), 0);
		EXPECT_EQ(pm_log, (std::vector<std::string>{"disable apb-pclk"}));
		unregister_trace_clock_disable(clock_probe, nullptr);
		unregister_trace_clock_enable(clock_probe, nullptr);
		put_device(good);
	});
}

TEST(Population, PlatformDriverMatchesByDeviceTreeTable)
{
	run([] {
		populate_once();
		static const struct of_device_id ids[] = {{.compatible = "vnd,uart"}, {}};
		static struct platform_device *bound;
		struct platform_driver drv = {};
		drv.driver.name = "test-uart";
		drv.driver.of_match_table = ids;
		drv.probe = [](struct platform_device *pdev) {
			bound = pdev;
			return 0;
		};
		ASSERT_EQ(platform_driver_register(&drv), 0);
		ASSERT_NE(bound, nullptr);
		EXPECT_STREQ(dev_name(&bound->dev), "10a84000.serial");
		platform_driver_unregister(&drv);
	});
}

} // namespace
