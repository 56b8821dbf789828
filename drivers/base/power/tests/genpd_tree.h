// The dtc-made tree of the power-domain and PM clock suites, unflattened once per process
// as the kernel's tree, and devices of the test bus described by its nodes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../../../of/tests/of_fixture.h"
#include "pm_fixture.h"

namespace genpd_test {

inline struct device_node *node(const char *path)
{
	static struct device_node *root;
	if (!root) {
		static std::vector<char> blob = of_test::load_dtb("genpd-of");
		EXPECT_NE(of_fdt_unflatten_tree((const unsigned long *)blob.data(), nullptr, &root), nullptr);
		of_root = root;
	}
	struct device_node *np = of_find_node_by_path(path);
	EXPECT_NE(np, nullptr) << path;
	return np;
}

// A registered device of the test bus whose node is the tree's node at path.
struct described {
	struct device *dev;
	described(struct bus_type *bus, const char *name, const char *path)
	{
		pm_test::scripts[name] = pm_test::script{};
		dev = devmodel_test::new_device(bus, name, nullptr);
		dev->type = &pm_test::type_without_idle;
		dev->of_node = node(path);
		dev->fwnode = of_fwnode_handle(dev->of_node);
		EXPECT_EQ(device_add(dev), 0);
	}
	~described() { device_unregister(dev); }
};

} // namespace genpd_test
