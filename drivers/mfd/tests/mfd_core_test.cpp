// Cells of a multi-function parent on the platform bus: their platform ids, resources placed
// in the parent's window and interrupt domain, the device-tree node by compatible, platform
// data, properties and supply aliases, the shared enable counter, clones, and removal.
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
#include <thread>
#include <utility>
#include <cstring>
#include <string>
#include <vector>
#include "../../of/tests/of_fixture.h"
#include "../../base/regmap/tests/regmap_fixture.h"

#include <ombri/irqdomain.h>
#include <ombri/mfd/core.h>
#include <ombri/of.h>
#include <ombri/of_fdt.h>
#include <ombri/platform_device.h>
#include <ombri/property.h>
#include <ombri/regulator/consumer.h>

namespace {

using devmodel_test::captured;
using devmodel_test::run;

// Loads the test tree once for the whole process and makes it the global root. The flag is set
// before loading, so a failed load is not tried again by later tests.
void tree_up()
{
	static bool up;
	if (up)
		return;
	up = true;
	// Static because the unflattened nodes keep pointing into the blob.
	static std::vector<char> blob = of_test::load_dtb("mfd-pmic");
	struct device_node *root;
	ASSERT_NE(of_fdt_unflatten_tree((const unsigned long *)blob.data(), nullptr, &root), nullptr);
	of_root = root;
}

// A parent on the platform bus, with the PMIC's node and a register map of its own.
struct parent_rig {
	struct platform_device *pdev;
	// Declared as a member so that it outlives the map: the destructor body unregisters the
	// device, which releases the managed map, before members are destroyed.
	regmap_test::rec_bus bus{ 1, 1 };
	struct regmap *map;
	explicit parent_rig(const char *name, bool with_node = true)
	{
		tree_up();
		pdev = platform_device_alloc(name, PLATFORM_DEVID_NONE);
		// The node must be set before the cells are added, since mfd_add_device searches its
		// children by compatible.
		if (with_node)
			pdev->dev.of_node = of_find_node_by_path("/pmic");
		EXPECT_EQ(platform_device_add(pdev), 0);
		struct regmap_config c = {};
		c.reg_bits = 8;
		c.val_bits = 8;
		// Managed by the parent device and unnamed, so a child finds it by asking for the parent's
		// map with a null name.
		map = devm_regmap_init(&pdev->dev, &bus.bus, &bus, &c);
		EXPECT_FALSE(IS_ERR(map));
	}
	~parent_rig() { platform_device_unregister(pdev); }
	struct device *dev() { return &pdev->dev; }
};

// Drops the lookup's reference at once, so the result is good only while the device stays
// registered. Returns null if no such device is on the bus.
struct platform_device *find(const char *name)
{
	struct device *d = bus_find_device_by_name(&platform_bus_type, nullptr, name);
	if (!d)
		return nullptr;
	put_device(d);
	return to_platform_device(d);
}

// Names in the order the children were added. The callback returns 0 so that the walk visits the
// rest.
std::vector<std::string> children(struct device *parent)
{
	std::vector<std::string> names;
	device_for_each_child(parent, &names, [](struct device *d, void *data) {
		((std::vector<std::string> *)data)->push_back(dev_name(d));
		return 0;
	});
	return names;
}

// Ids are the base plus the cell's own id, or chosen automatically for hotplug devices.
TEST(MfdCells, PlatformIds)
{
	run([] {
		parent_rig parent("pmic-ids");
		static const struct mfd_cell cells[] = { { .name = "mfd-id", .id = 0 }, { .name = "mfd-id", .id = 1 } };
		// Base 5 with cell ids 0 and 1 gives the instances 5 and 6.
		ASSERT_EQ(mfd_add_devices(parent.dev(), 5, cells, 2, nullptr, 0, nullptr), 0);
		EXPECT_EQ(children(parent.dev()), (std::vector<std::string>{ "mfd-id.5", "mfd-id.6" }));
		struct platform_device *five = find("mfd-id.5");
		ASSERT_NE(five, nullptr);
		EXPECT_EQ(five->dev.parent, parent.dev());
		EXPECT_STREQ(five->dev.type->name, "mfd_device");
		EXPECT_STREQ(mfd_get_cell(five)->name, "mfd-id");
		EXPECT_NE(mfd_get_cell(five), &cells[0]) << "the child holds its own copy";
		mfd_remove_devices(parent.dev());
		EXPECT_TRUE(children(parent.dev()).empty());

		// The same cells again, now with automatic ids. The numbers are not predictable, so only
		// the prefix, the ".auto" ending and the difference between the two names are checked.
		ASSERT_EQ(mfd_add_hotplug_devices(parent.dev(), cells, 2), 0);
		std::vector<std::string> names = children(parent.dev());
		ASSERT_EQ(names.size(), 2u);
		for (const std::string &n : names) {
			EXPECT_EQ(n.rfind("mfd-id.", 0), 0u) << n;
			// The last five characters, as long as ".auto" itself.
			EXPECT_EQ(n.substr(n.size() - 5), ".auto") << n;
		}
		EXPECT_NE(names[0], names[1]);
		mfd_remove_devices(parent.dev());
	});
}

// Accepts each mapping; the test needs the numbers, not working interrupts.
int map_event(struct irq_domain *, unsigned int, unsigned long) { return 0; }
const struct irq_domain_ops event_ops = { .map = map_event };

// One cell with a memory, an interrupt and a DMA resource goes through the branches of
// mfd_add_device, first with a window and a domain, then with neither.
TEST(MfdCells, ResourcesInTheParentsWindowAndDomain)
{
	run([] {
		parent_rig parent("pmic-res");
		static struct resource window = { .start = 0x1000, .end = 0x1fff, .name = "pmic", .flags = IORESOURCE_MEM };
		static const struct resource templates[] = {
			{ .start = 0x100, .end = 0x1ff, .name = "regs", .flags = IORESOURCE_MEM },
			{ .start = 3, .end = 3, .name = "alarm", .flags = IORESOURCE_IRQ },
			{ .start = 7, .end = 9, .name = "dma", .flags = IORESOURCE_DMA },
		};
		static const struct mfd_cell cells[] = {
			{ .name = "mfd-res", .id = 0, .num_resources = 3, .resources = templates },
		};
		// Room for hardware numbers 0 to 7, so the template's 3 fits.
		struct irq_domain *domain = irq_domain_add_linear(nullptr, 8, &event_ops, nullptr);
		ASSERT_NE(domain, nullptr);

		// The interrupt base is 0 and unused here, because the domain takes precedence.
		ASSERT_EQ(mfd_add_devices(parent.dev(), PLATFORM_DEVID_NONE, cells, 1, &window, 0, domain), 0);
		struct platform_device *child = find("mfd-res");
		ASSERT_NE(child, nullptr);
		ASSERT_EQ(child->num_resources, 3u);
		// Window start 0x1000 plus the template's 0x100 and 0x1ff.
		EXPECT_EQ(child->resource[0].start, 0x1100u);
		EXPECT_EQ(child->resource[0].end, 0x11ffu);
		EXPECT_EQ(child->resource[0].parent, &window);
		EXPECT_STREQ(child->resource[0].name, "regs");
		// The domain chooses the number, so the test asks it rather than expecting a fixed value;
		// 0 would mean that no mapping was made.
		unsigned int mapped = irq_find_mapping(domain, 3);
		EXPECT_GT(mapped, 0u);
		EXPECT_EQ(child->resource[1].start, mapped);
		EXPECT_EQ(child->resource[1].end, mapped);
		EXPECT_EQ(platform_get_irq_byname(child, "alarm"), (int)mapped);
		EXPECT_EQ(child->resource[2].start, 7u) << "other resources are taken as they are";
		EXPECT_EQ(child->resource[2].end, 9u);
		mfd_remove_devices(parent.dev());
		EXPECT_EQ(window.child, nullptr) << "the window is free again";

		// Without a domain the interrupt base is added; without a window memory stays put.
		ASSERT_EQ(mfd_add_devices(parent.dev(), PLATFORM_DEVID_NONE, cells, 1, nullptr, 64, nullptr), 0);
		child = find("mfd-res");
		ASSERT_NE(child, nullptr);
		EXPECT_EQ(child->resource[0].start, 0x100u);
		// Base 64 plus the template's 3.
		EXPECT_EQ(child->resource[1].start, 67u);
		EXPECT_EQ(child->resource[1].end, 67u);
		mfd_remove_devices(parent.dev());
		// The mapping outlives the child that used it, so it is disposed of by hand, before its
		// domain goes.
		irq_dispose_mapping(mapped);
		irq_domain_remove(domain);
	});
}

// Node, platform data and properties reach the child, and a cell that finds no node is still
// added.
TEST(MfdCells, NodeDataAndProperties)
{
	run([] {
		parent_rig parent("pmic-node");
		static const u32 pdata[2] = { 0x11223344, 0x55667788 };
		static const struct property_entry props[] = { PROPERTY_ENTRY_U32("channels", 4), {} };
		// The first cell has a compatible child in the tree, the second does not and gets its
		// "channels" value from properties instead.
		static const struct mfd_cell cells[] = {
			{ .name = "mfd-rtc", .id = 0, .platform_data = (void *)pdata, .pdata_size = sizeof(pdata),
			  .of_compatible = "ombri-test,pmic-rtc" },
			{ .name = "mfd-adc", .id = 0, .properties = props, .of_compatible = "ombri-test,pmic-adc" },
		};
		ASSERT_EQ(mfd_add_devices(parent.dev(), PLATFORM_DEVID_NONE, cells, 2, nullptr, 0, nullptr), 0);
		struct platform_device *rtc = find("mfd-rtc");
		ASSERT_NE(rtc, nullptr);
		ASSERT_NE(rtc->dev.of_node, nullptr);
		// The label tells which of the compatible nodes was picked.
		const char *label = nullptr;
		EXPECT_EQ(of_property_read_string(rtc->dev.of_node, "label", &label), 0);
		EXPECT_STREQ(label, "first") << "the first compatible child";
		ASSERT_NE(rtc->dev.platform_data, nullptr);
		// A different address with equal bytes shows that the child holds a copy of the data.
		EXPECT_NE(rtc->dev.platform_data, (void *)pdata);
		EXPECT_EQ(memcmp(rtc->dev.platform_data, pdata, sizeof(pdata)), 0);
		struct platform_device *adc = find("mfd-adc");
		ASSERT_NE(adc, nullptr);
		EXPECT_EQ(adc->dev.of_node, nullptr) << "no child node is compatible";
		u32 channels = 0;
		EXPECT_EQ(device_property_read_u32(&adc->dev, "channels", &channels), 0);
		EXPECT_EQ(channels, 4u);
		mfd_remove_devices(parent.dev());

		// Same first cell, but the parent has no node, so the compatible is not looked up at all.
		parent_rig bare("pmic-bare", false);
		ASSERT_EQ(mfd_add_devices(bare.dev(), PLATFORM_DEVID_NONE, cells, 1, nullptr, 0, nullptr), 0);
		rtc = find("mfd-rtc");
		ASSERT_NE(rtc, nullptr);
		EXPECT_EQ(rtc->dev.of_node, nullptr) << "a parent without a node gives none";
		mfd_remove_devices(bare.dev());
	});
}

// The hook calls in order, each with the device it was given, so a test can see both how often a
// hook ran and for whom.
std::vector<std::string> hooks;
// What hook_enable returns; set to an error to test the failure path.
int enable_answer;
int hook_enable(struct platform_device *pdev)
{
	hooks.push_back(std::string("enable ") + dev_name(&pdev->dev));
	return enable_answer;
}
int hook_disable(struct platform_device *pdev)
{
	hooks.push_back(std::string("disable ") + dev_name(&pdev->dev));
	return 0;
}

// The hooks run on the first enable and the last disable among the cell and its clones; a
// failed enable leaves the count at 0, so the next one tries again.
TEST(MfdCells, SharedEnableAndClones)
{
	run([] {
		parent_rig parent("pmic-en");
		static const struct mfd_cell cells[] = {
			{ .name = "mfd-en", .id = 0, .enable = hook_enable, .disable = hook_disable },
			{ .name = "mfd-plain", .id = 0 },
		};
		ASSERT_EQ(mfd_add_devices(parent.dev(), PLATFORM_DEVID_NONE, cells, 2, nullptr, 0, nullptr), 0);
		struct platform_device *en = find("mfd-en");
		ASSERT_NE(en, nullptr);
		hooks.clear();
		enable_answer = 0;
		// The count goes 1, 2, then back to 1, so the enable hook runs once and the disable hook
		// not yet.
		EXPECT_EQ(mfd_cell_enable(en), 0);
		EXPECT_EQ(mfd_cell_enable(en), 0);
		EXPECT_EQ(mfd_cell_disable(en), 0);
		EXPECT_EQ(hooks, std::vector<std::string>{ "enable mfd-en" });
		EXPECT_EQ(atomic_read(mfd_get_cell(en)->usage_count), 1);

		const char *clones[] = { "mfd-en-clone" };
		EXPECT_EQ(mfd_clone_cell("mfd-en", clones, 1), 0);
		struct platform_device *clone = find("mfd-en-clone");
		ASSERT_NE(clone, nullptr) << "cell id 0 - 1: no instance number";
		EXPECT_EQ(clone->dev.parent, parent.dev());
		// The same counter, not an equal one, is what ties the clone to its cell.
		EXPECT_EQ(mfd_get_cell(clone)->usage_count, mfd_get_cell(en)->usage_count);
		// The count goes from 1 to 2, to 1, to 0. The enable hook stays quiet, and the disable
		// hook runs for the clone, because it is the last user and not because it switched the
		// function on.
		EXPECT_EQ(mfd_cell_enable(clone), 0);
		EXPECT_EQ(mfd_cell_disable(en), 0);
		EXPECT_EQ(mfd_cell_disable(clone), 0);
		EXPECT_EQ(hooks, (std::vector<std::string>{ "enable mfd-en", "disable mfd-en-clone" }));

		hooks.clear();
		enable_answer = -EIO;
		// The count rises to 1, the hook fails, and it drops back to 0.
		EXPECT_EQ(mfd_cell_enable(en), -EIO);
		EXPECT_EQ(atomic_read(mfd_get_cell(en)->usage_count), 0);
		enable_answer = 0;
		EXPECT_EQ(mfd_cell_enable(en), 0);
		// Two entries: the failed try and the one that worked.
		EXPECT_EQ(hooks, (std::vector<std::string>{ "enable mfd-en", "enable mfd-en" }));
		EXPECT_EQ(mfd_cell_disable(en), 0);

		// A cell without hooks needs no counting.
		struct platform_device *plain = find("mfd-plain");
		ASSERT_NE(plain, nullptr);
		EXPECT_EQ(mfd_cell_enable(plain), 0);
		// The call returned before counting, as the cell has no enable hook.
		EXPECT_EQ(atomic_read(mfd_get_cell(plain)->usage_count), 0);

		std::string log = captured([&] { EXPECT_EQ(mfd_clone_cell("x", clones, 1), -ENODEV); });
		EXPECT_NE(log.find("failed to find device for cell x\n"), std::string::npos) << log;
		// A platform device that no cell made is no cell to clone.
		log = captured([&] { EXPECT_EQ(mfd_clone_cell("pmic-en", clones, 1), -ENODEV); });
		EXPECT_NE(log.find("failed to find device for cell pmic-en\n"), std::string::npos) << log;
		// A clone name already taken is reported and the call goes on.
		const char *two[] = { "mfd-en-clone", "mfd-en-second" };
		// The first name fails on the bus and is logged, the second is made, and the result is
		// still 0.
		log = captured([&] { EXPECT_EQ(mfd_clone_cell("mfd-en", two, 2), 0); });
		EXPECT_NE(log.find("failed to create platform device 'mfd-en-clone'\n"), std::string::npos) << log;
		EXPECT_NE(find("mfd-en-second"), nullptr);
		// Clones hang off the same parent and carry the same type, so one removal takes them along
		// with the cells.
		mfd_remove_devices(parent.dev());
		EXPECT_TRUE(children(parent.dev()).empty());
	});
}

// What child_probe saw: the names in probe order and the map each child found through its parent.
struct probe_record {
	std::vector<std::string> seen;
	std::vector<struct regmap *> maps;
} probes;

int child_probe(struct platform_device *pdev)
{
	probes.seen.push_back(dev_name(&pdev->dev));
	// The null name asks for the parent's map without naming one.
	probes.maps.push_back(dev_get_regmap(pdev->dev.parent, nullptr));
	return 0;
}

struct platform_driver child_driver = {
	.probe = child_probe,
	.driver = { .name = "mfd-child" },
};

// Children bind like any platform device and reach the parent's map through their parent;
// a failure adding the third cell removes the first two with their supply aliases.
TEST(MfdCells, BindingSuppliesAndFailedAdds)
{
	run([] {
		parent_rig parent("pmic-bind");
		// Registered before the cells are added, so the children probe inside mfd_add_devices and
		// the record is complete when it returns.
		ASSERT_EQ(platform_driver_register(&child_driver), 0);
		static const char *const supplies[] = { "vin", "vref" };
		static const char *const twice[] = { "vin", "vin" };
		// Three cells with ids 0 to 2. The first two are good; the third lists "vin" twice, so its
		// second alias cannot be registered.
		static const struct mfd_cell cells[] = {
			{ .name = "mfd-child", .id = 0, .parent_supplies = supplies, .num_parent_supplies = 2 },
			{ .name = "mfd-child", .id = 1, .parent_supplies = supplies, .num_parent_supplies = 1 },
			{ .name = "mfd-child", .id = 2, .parent_supplies = twice, .num_parent_supplies = 2 },
		};
		probes = {};
		ASSERT_EQ(mfd_add_devices(parent.dev(), 0, cells, 2, nullptr, 0, nullptr), 0);
		EXPECT_EQ(probes.seen, (std::vector<std::string>{ "mfd-child.0", "mfd-child.1" }));
		EXPECT_EQ(probes.maps, (std::vector<struct regmap *>{ parent.map, parent.map }));
		struct device *first = &find("mfd-child.0")->dev;
		const char *alias = nullptr;
		// The child's "vref" leads to the parent under the same name.
		EXPECT_EQ(regulator_supply_alias_lookup(first, "vref", &alias), parent.dev());
		EXPECT_STREQ(alias, "vref");
		mfd_remove_devices(parent.dev());
		EXPECT_EQ(regulator_supply_alias_lookup(first, "vin", nullptr), nullptr) << "gone with the child";

		// The third cell names one supply twice: adding it fails, and the first two go
		// again.
		std::string log = captured([&] {
			// The failure comes at index 2, so mfd_add_devices removes the two children already
			// made and passes on the error of the alias call.
			EXPECT_EQ(mfd_add_devices(parent.dev(), 0, cells, 3, nullptr, 0, nullptr), -EEXIST);
		});
		EXPECT_NE(log.find("Failed to create supply alias vin"), std::string::npos) << log;
		EXPECT_TRUE(children(parent.dev()).empty()) << log;

		// The managed form removes the children when the parent's resources go.
		probes = {};
		// The children are added as before, but nothing calls mfd_remove_devices directly; the
		// release record on the parent does it.
		ASSERT_EQ(devm_mfd_add_devices(parent.dev(), 0, cells, 2, nullptr, 0, nullptr), 0);
		first = &find("mfd-child.0")->dev;
		EXPECT_EQ(children(parent.dev()).size(), 2u);
		// Unregistering the driver only unbinds the children. They stay on the bus until the drain
		// below.
		platform_driver_unregister(&child_driver);
		// Runs the parent's managed releases, among them devm_mfd_dev_release.
		devres_drain_device(parent.dev());
		EXPECT_TRUE(children(parent.dev()).empty());
		EXPECT_EQ(regulator_supply_alias_lookup(first, "vin", nullptr), nullptr);
	});
}

} // namespace
