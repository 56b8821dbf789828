// MSIs described by the device tree: request ids translated through "msi-map" on the way to
// an MSI controller, and the MSI domain a device's "msi-parent" names.
#include <ombri/msi.h>
#include <ombri/of.h>
#include <ombri/of_irq.h>

namespace {

// From the device up its parents, the first "msi-map" that translates rid decides; *np is
// the controller asked for (or, when NULL, filled with the one found).
u32 __of_msi_map_rid(struct device *dev, struct device_node **np, u32 rid_in)
{
	u32 rid_out = rid_in;
	for (struct device *parent_dev = dev; parent_dev; parent_dev = parent_dev->parent)
		if (!of_map_rid(parent_dev->of_node, rid_in, "msi-map", "msi-map-mask", np, &rid_out))
			break;
	return rid_out;
}

} // namespace

u32 of_msi_map_rid(struct device *dev, struct device_node *msi_np, u32 rid_in)
{
	return __of_msi_map_rid(dev, &msi_np, rid_in);
}

struct irq_domain *of_msi_map_get_device_domain(struct device *dev, u32 rid)
{
	struct device_node *np = NULL;
	__of_msi_map_rid(dev, &np, rid);
	return np ? irq_find_matching_host(np, DOMAIN_BUS_PCI_MSI) : NULL;
}

struct irq_domain *of_msi_get_domain(struct device *dev, struct device_node *np, enum irq_domain_bus_token token)
{
	(void)dev;
	struct device_node *msi_np = of_parse_phandle(np, "msi-parent", 0);
	// A controller without cells serves the whole device: its domain or none.
	if (msi_np && !of_property_read_bool(msi_np, "#msi-cells")) {
		struct irq_domain *d = irq_find_matching_host(msi_np, token);
		of_node_put(msi_np);
		return d;
	}
	of_node_put(msi_np);
	if (token != DOMAIN_BUS_PLATFORM_MSI)
		return NULL;
	struct of_phandle_args args;
	for (int index = 0; !of_parse_phandle_with_args(np, "msi-parent", "#msi-cells", index, &args); index++) {
		struct irq_domain *d = irq_find_matching_host(args.np, token);
		of_node_put(args.np);
		if (d)
			return d;
	}
	return NULL;
}

void of_msi_configure(struct device *dev, struct device_node *np)
{
	dev_set_msi_domain(dev, of_msi_get_domain(dev, np, DOMAIN_BUS_PLATFORM_MSI));
}
