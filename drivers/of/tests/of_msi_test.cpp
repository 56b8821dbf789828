// MSI domains named by "msi-parent" and request ids mapped through "msi-map", over a
// dtc-built tree with domains registered for some of its controllers.
#include "of_fixture.h"

#include <ombri/irqdomain.h>
#include <ombri/msi.h>
#include <ombri/radix-tree.h>

using namespace of_test;

namespace {

const struct irq_domain_ops no_ops = {};

class OfMsi : public live_tree {
protected:
	OfMsi() : live_tree("of_msi") {}

public:
	struct irq_domain *frame_pmsi = nullptr, *its_pmsi = nullptr, *its_pci = nullptr;

	struct irq_domain *add(const char *node, enum irq_domain_bus_token token)
	{
		struct irq_domain *d = irq_domain_create_tree(&path(node)->fwnode, &no_ops, nullptr);
		EXPECT_NE(d, nullptr) << node;
		if (d)
			irq_domain_update_bus_token(d, token);
		return d;
	}

protected:
	void SetUp() override
	{
		live_tree::SetUp();
		static bool radix_ready;
		if (!radix_ready) {
			radix_tree_init();
			radix_ready = true;
		}
		frame_pmsi = add("/msi-frame", DOMAIN_BUS_PLATFORM_MSI);
		its_pmsi = add("/msi-its", DOMAIN_BUS_PLATFORM_MSI);
		its_pci = add("/msi-its", DOMAIN_BUS_PCI_MSI);
	}
	void TearDown() override
	{
		for (struct irq_domain *d : {frame_pmsi, its_pmsi, its_pci})
			if (d)
				irq_domain_remove(d);
		live_tree::TearDown();
	}
};

TEST_F(OfMsi, DomainOfTheMsiParent)
{
	struct row {
		const char *node;
		enum irq_domain_bus_token token;
		struct irq_domain *OfMsi::*want;
	} rows[] = {
		// A controller without cells answers for itself, for its token only.
		{"/on-frame", DOMAIN_BUS_PLATFORM_MSI, &OfMsi::frame_pmsi},
		{"/on-frame", DOMAIN_BUS_PCI_MSI, nullptr},
		// Entries with cells: the first controller with a platform domain, past one without.
		{"/on-its", DOMAIN_BUS_PLATFORM_MSI, &OfMsi::its_pmsi},
		{"/on-its", DOMAIN_BUS_PCI_MSI, nullptr},
		{"/on-bare", DOMAIN_BUS_PLATFORM_MSI, nullptr},
		{"/no-parent", DOMAIN_BUS_PLATFORM_MSI, nullptr},
	};
	for (const row &r : rows) {
		struct irq_domain *want = r.want ? this->*r.want : nullptr;
		EXPECT_EQ(of_msi_get_domain(nullptr, path(r.node), r.token), want) << r.node << " " << r.token;
	}
	struct device dev = {};
	of_msi_configure(&dev, path("/on-its"));
	EXPECT_EQ(dev_get_msi_domain(&dev), its_pmsi);
}

TEST_F(OfMsi, RequestIdsThroughTheFirstMapUpTheParents)
{
	// A function below the root port: its own node has no map, its parent's has.
	struct device bridge = {}, fn = {};
	bridge.of_node = path("/pcie");
	fn.parent = &bridge;
	struct row {
		struct device *dev;
		const char *target;
		u32 rid, want;
	} rows[] = {
		{&fn, "/msi-its", 0x1234, 0x10034},	// masked to 0x34, then offset
		{&fn, "/msi-its", 0x00ff, 0x100ff},	// the last id the record covers
		{&fn, "/msi-frame", 0x12, 0x12},	// the map names another controller
		{&bridge, "/msi-its", 0x0, 0x10000},
	};
	for (const row &r : rows)
		EXPECT_EQ(of_msi_map_rid(r.dev, path(r.target), r.rid), r.want) << std::hex << r.rid;
	struct device lone = {};
	lone.of_node = path("/on-its");
	EXPECT_EQ(of_msi_map_rid(&lone, path("/msi-its"), 0x42), 0x42u) << "no map anywhere";
	EXPECT_EQ(of_msi_map_get_device_domain(&fn, 0x5), its_pci);
	EXPECT_EQ(of_msi_map_get_device_domain(&lone, 0x5), nullptr);
}

} // namespace
