// Supplier links made from the tree: which properties name suppliers, which suppliers get no
// link (inside the consumer, unavailable, never a device), the flags of links found in
// descendant nodes, and a consumer whose supplier comes later linked when it comes.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "of_fixture.h"
#include "../../base/tests/devmodel_fixture.h"

#include <ombri/clk.h>
#include <ombri/device/links.h>
#include <ombri/of_platform.h>
#include <ombri/platform_device.h>
#include <ombri/property.h>

namespace {

using namespace devmodel_test;

struct device_node *populate_once()
{
	static struct device_node *root;
	if (root)
		return root;
	static std::vector<char> blob = of_test::load_dtb("devlink");
	EXPECT_NE(of_fdt_unflatten_tree((const unsigned long *)blob.data(), nullptr, &root), nullptr);
	of_root = root;
	of_clk_init(nullptr);
	EXPECT_EQ(of_platform_populate(root, of_default_bus_match_table, nullptr, nullptr), 0);
	return root;
}

struct device *platform_dev(const char *name) { return bus_find_device_by_name(&platform_bus_type, nullptr, name); }

// Each supplier of the consumer by device name, with the link's flags.
std::map<std::string, u32> suppliers_of(const char *consumer)
{
	std::map<std::string, u32> out;
	struct device *dev = platform_dev(consumer);
	EXPECT_NE(dev, nullptr) << consumer;
	if (!dev)
		return out;
	struct device_link *link;
	list_for_each_entry(link, &dev->links.suppliers, c_node) out[dev_name(link->supplier)] = link->flags;
	put_device(dev);
	return out;
}

bool waits_for_suppliers(const char *consumer)
{
	struct device *dev = platform_dev(consumer);
	bool waiting = dev && !list_empty(&dev->links.needs_suppliers);
	put_device(dev);
	return waiting;
}

constexpr u32 probe_link = DL_FLAG_AUTOPROBE_CONSUMER | DL_FLAG_MANAGED;
constexpr u32 sync_state_link = DL_FLAG_SYNC_STATE_ONLY | DL_FLAG_MANAGED;

// Every kind of supplier property on one consumer: the clocks (but not the fixed clock that
// never becomes a device), "vdd-supply" but not a property named just "-supply", a GPIO list
// but not a ",nr-gpios" count, the pin controller above a pin group, nothing for a disabled
// controller or a power domain inside the consumer, and a descendant's clock as sync-state
// only.
TEST(SupplierLinks, EachKindOfPropertyOnOneConsumer)
{
	run([] {
		populate_once();
		std::map<std::string, u32> want = {
			{"clock-a", probe_link},     {"clock-b", probe_link}, {"regulator-a", probe_link},
			{"gpio-a", probe_link},      {"pinctrl", probe_link}, {"clock-c", sync_state_link},
		};
		EXPECT_EQ(suppliers_of("consumer-a"), want);
		EXPECT_FALSE(waits_for_suppliers("consumer-a"));
	});
}

// A "clocks" list whose second provider has no device yet: the first and third are linked and
// the consumer waits; the provider's arrival links it and ends the wait.
TEST(SupplierLinks, AMissingProviderIsLinkedWhenItsDeviceComes)
{
	run([] {
		struct device_node *root = populate_once();
		std::map<std::string, u32> first = {{"clock-a", probe_link}, {"clock-b", probe_link}};
		EXPECT_EQ(suppliers_of("consumer-b"), first);
		EXPECT_TRUE(waits_for_suppliers("consumer-b"));

		struct device_node *late = of_find_node_by_path("/holder/late-clock");
		ASSERT_NE(late, nullptr);
		ASSERT_NE(of_platform_device_create(late, nullptr, nullptr), nullptr);
		(void)root;
		std::map<std::string, u32> all = {
			{"clock-a", probe_link}, {"clock-b", probe_link}, {"holder:late-clock", probe_link}};
		EXPECT_EQ(suppliers_of("consumer-b"), all);
		EXPECT_FALSE(waits_for_suppliers("consumer-b"));
	});
}

// The match data of a device from the tree comes from its driver's table entry.
TEST(SupplierLinks, MatchDataThroughTheNodeOperations)
{
	run([] {
		populate_once();
		static int clock_data = 7;
		static const struct of_device_id ids[] = {{.compatible = "test,clock", .data = &clock_data}, {}};
		static const void *seen;
		static struct platform_driver drv = {};
		drv.driver.name = "devlink-test-clock";
		drv.driver.of_match_table = ids;
		drv.probe = [](struct platform_device *pdev) {
			seen = device_get_match_data(&pdev->dev);
			return 0;
		};
		struct device *dev = platform_dev("clock-a");
		ASSERT_NE(dev, nullptr);
		EXPECT_EQ(device_get_match_data(dev), nullptr); // no driver yet
		ASSERT_EQ(platform_driver_register(&drv), 0);
		EXPECT_EQ(seen, &clock_data);
		platform_driver_unregister(&drv);
		put_device(dev);
	});
}

} // namespace
