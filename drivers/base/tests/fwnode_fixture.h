// Host tests of the firmware-node layer: a dtc-made tree with properties, graph endpoints
// and a switched-off device, unflattened once per process as the kernel's tree, and
// devices described by its nodes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "../../of/tests/of_fixture.h"
#include "devmodel_fixture.h"

#include <ombri/property.h>

namespace fwnode_test {

// The fixture tree, unflattened into kernel memory once per process.
inline struct device_node *tree()
{
	static struct device_node *root;
	if (!root) {
		static std::vector<char> blob = of_test::load_dtb("fwnode-props");
		EXPECT_NE(of_fdt_unflatten_tree((const unsigned long *)blob.data(), nullptr, &root), nullptr);
		of_root = root;
		EXPECT_EQ(swnode_kset_init(), 0);
	}
	return root;
}

inline struct device_node *node(const char *path)
{
	tree();
	struct device_node *np = of_find_node_by_path(path);
	EXPECT_NE(np, nullptr) << path;
	return np;
}

// A device described by a node of the tree, as population sets it up.
struct described_device {
	struct device dev = {};
	explicit described_device(const char *path)
	{
		device_initialize(&dev);
		dev.release = [](struct device *) {};
		dev.of_node = node(path);
		dev.fwnode = of_fwnode_handle(dev.of_node);
	}
	~described_device() { put_device(&dev); }
};

} // namespace fwnode_test
