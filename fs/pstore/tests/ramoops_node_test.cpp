// The RAM backend's reading of its device-tree node (fixture ramoops.dts, built by dtc):
// the memory type, the sizes and their limits, the older layout of nodes outside
// /reserved-memory, and a node without its region.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "../../../drivers/of/tests/of_fixture.h"
#include "../../tests/vfs_fixture.h"

#include "../ram_internal.h"

#include <ombri/of.h>
#include <ombri/of_address.h>
#include <ombri/platform_device.h>

using vfs_test::captured;
using vfs_test::run_in_task;

namespace {

struct device_node *tree()
{
	static struct device_node *root;
	if (root)
		return root;
	static std::vector<char> blob = of_test::load_dtb("ramoops");
	EXPECT_NE(of_fdt_unflatten_tree((const unsigned long *)blob.data(), nullptr, &root), nullptr);
	of_root = root;
	return root;
}

struct parsed {
	int error;
	std::string log;
	struct ramoops_platform_data pdata;
};

parsed parse(const char *path, bool with_region = true)
{
	parsed out = {};
	struct device_node *np = nullptr;
	tree();
	np = of_find_node_by_path(path);
	EXPECT_NE(np, nullptr) << path;
	struct platform_device *pdev = platform_device_alloc("ramoops", -1);
	dev_set_name(&pdev->dev, "ramoops");
	pdev->dev.of_node = np;
	if (with_region) {
		struct resource res = {};
		EXPECT_EQ(of_address_to_resource(np, 0, &res), 0);
		EXPECT_EQ(platform_device_add_resources(pdev, &res, 1), 0);
	}
	out.log = captured([&] { out.error = ramoops_parse_node(pdev, &out.pdata); });
	pdev->dev.of_node = nullptr;
	platform_device_put(pdev);
	of_node_put(np);
	return out;
}

TEST(RamoopsNode, PropertiesAsRead)
{
	struct {
		const char *path;
		unsigned int mem_type;
		unsigned long record, console, ftrace, pmsg;
		int ecc;
		u32 flags;
		int max_reason;
	} cases[] = {
		// "unbuffered" stands in for an absent "mem-type".
		{"/reserved-memory/unbuffered@4000000000", 1, 0x1000, 0, 0, 0, 0, 0, 2},
		{"/reserved-memory/typed@4000000000", 2, 0x1000, 0x2000, 0x3000, 0x4000, 16, 1, 1},
		// The largest int is still taken.
		{"/reserved-memory/int-max@4000000000", 0, 0x7fffffff, 0, 0, 0, 0, 0, 2},
		// Inside /reserved-memory a lone record size stays alone...
		{"/reserved-memory/only-record-size@4000000000", 0, 0x1000, 0, 0, 0, 0, 0, 2},
		// ...outside it the console and user messages get zones of the record size,
		{"/legacy@4000000000", 0, 0x4000, 0x4000, 0, 0x4000, 0, 0, 2},
		// unless another size is given.
		{"/legacy-with-console@4000000000", 0, 0x4000, 0x1000, 0, 0, 0, 0, 2},
	};
	run_in_task([&] {
		for (auto &c : cases) {
			parsed p = parse(c.path);
			ASSERT_EQ(p.error, 0) << c.path << "\n" << p.log;
			EXPECT_EQ(p.pdata.mem_address, 0x4000000000ULL) << c.path;
			EXPECT_EQ(p.pdata.mem_size, 0x100000u) << c.path;
			EXPECT_EQ(p.pdata.mem_type, c.mem_type) << c.path;
			EXPECT_EQ(p.pdata.record_size, c.record) << c.path;
			EXPECT_EQ(p.pdata.console_size, c.console) << c.path;
			EXPECT_EQ(p.pdata.ftrace_size, c.ftrace) << c.path;
			EXPECT_EQ(p.pdata.pmsg_size, c.pmsg) << c.path;
			EXPECT_EQ(p.pdata.ecc_info.ecc_size, c.ecc) << c.path;
			EXPECT_EQ(p.pdata.flags, c.flags) << c.path;
			EXPECT_EQ(p.pdata.max_reason, c.max_reason) << c.path;
		}
	});
}

TEST(RamoopsNode, RefusedNodes)
{
	struct {
		const char *path;
		bool with_region;
		int error;
		const char *message;
	} cases[] = {
		{"/reserved-memory/too-large@4000000000", true, -EOVERFLOW, "record-size 2147483648 > INT_MAX"},
		{"/reserved-memory/short-value@4000000000", true, -EOVERFLOW, "failed to parse property record-size: -75"},
		{"/legacy@4000000000", false, -EINVAL, "failed to locate DT /reserved-memory resource"},
	};
	run_in_task([&] {
		for (auto &c : cases) {
			parsed p = parse(c.path, c.with_region);
			EXPECT_EQ(p.error, c.error) << c.path;
			EXPECT_NE(p.log.find(c.message), std::string::npos) << c.path << "\n" << p.log;
		}
	});
}

} // namespace
