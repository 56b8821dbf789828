// Populating the driver model from the device tree: which nodes get devices, in what order,
// under which names and with which resources; PrimeCell nodes become AMBA devices.
#include <ombri/amba/bus.h>
#include <ombri/bitops.h>
#include <ombri/bug.h>
#include <ombri/device.h>
#include <ombri/of.h>
#include <ombri/of_address.h>
#include <ombri/of_irq.h>
#include <ombri/of_platform.h>
#include <ombri/kasprintf.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/string.h>

#include "../base/base.h"

// Turns device-tree nodes into registered devices and takes them down again. An initcall creates a
// few early nodes and then populates from the root; of_platform_bus_create makes a platform or
// AMBA device per node and descends only into nodes that match a table such as this one. Two node
// flags carry the shared state: OF_POPULATED claims a node for one device, and OF_POPULATED_BUS
// records that its children were handled. Creation failures clear the claim, and teardown clears
// both flags, so a node can be populated again. The devm variants tie a populated subtree to the
// lifetime of its parent device.
extern "C" const struct of_device_id of_default_bus_match_table[] = {
	{.compatible = "simple-bus"},
	{.compatible = "simple-mfd"},
	{.compatible = "isa"},
	{.compatible = "arm,amba-bus"},
	{},
};

namespace {

// Nodes matching this table get no device, and their children are not visited either. The empty
// entry ends the table.
const struct of_device_id of_skipped_node_table[] = {
	{.compatible = "operating-points-v2"},
	{},
};

// Nodes matching this table get their devices before the general pass from the root; see
// of_platform_default_populate_start.
const struct of_device_id reserved_mem_matches[] = {
	{.compatible = "bnqe,rmtfs-mem"},
	{.compatible = "bnqe,cmd-db"},
	{.compatible = "ramoops"},
	{},
};

// Returns the previous state, so only the caller that sees false owns the node. Test and set are
// one atomic step, which keeps two callers from both creating a device.
bool of_node_test_and_set_populated(struct device_node *np)
{
	return test_and_set_bit(OF_POPULATED, &np->_flags);
}

// "/soc/serial@a84000" gives "serial@a84000"; a name without a slash is returned whole. The result
// points into the node's own string.
const char *node_basename(const struct device_node *np)
{
	const char *slash = strrchr(np->full_name, '/');
	return slash ? slash + 1 : np->full_name;
}

// Named by the first ancestor (or the node itself) whose first "reg" translates: a84000.serial,
// or a600000.usb:port for a node without an address of its own below one with.
void of_device_make_name(struct device *dev)
{
	struct device_node *node = dev->of_node;
	const char *name = nullptr;
	char *owned = nullptr;
	// The root has no parent and so adds nothing to the name.
	while (node->parent) {
		const __be32 *reg = of_get_address(node, 0, nullptr, nullptr);
		u64 addr = reg ? of_translate_address(node, reg) : OF_BAD_ADDR;
		char *next;
		if (addr != OF_BAD_ADDR) {
			next = name ? kasprintf(GFP_KERNEL, "%llx.%pOFn:%s", (unsigned long long)addr, node, name)
				    : kasprintf(GFP_KERNEL, "%llx.%pOFn", (unsigned long long)addr, node);
			kfree(owned);
			// If the allocation failed, the device is left without a name from here.
			if (next)
				dev_set_name(dev, "%s", next);
			kfree(next);
			return;
		}
		next = name ? kasprintf(GFP_KERNEL, "%s:%s", node_basename(node), name)
			    : kasprintf(GFP_KERNEL, "%s", node_basename(node));
		// Freed only now because name points at this string and was just used to build next.
		kfree(owned);
		owned = next;
		name = next;
		if (!next)
			return;
		node = node->parent;
	}
	// Reached when no node on the way up had a translatable address; a port directly below an
	// address-less soc is then called "soc:port".
	if (name)
		dev_set_name(dev, "%s", name);
	kfree(owned);
}

} // namespace

// Builds an unregistered platform device with its resources, node, parent and name filled in. A
// NULL bus_id derives the name from the tree, and a NULL parent places the device under
// platform_bus. The caller still has to add it or drop it.
struct platform_device *of_device_alloc(struct device_node *np, const char *bus_id, struct device *parent)
{
	struct platform_device *dev = platform_device_alloc("", PLATFORM_DEVID_NONE);
	if (!dev)
		return nullptr;
	int rc, num_reg = 0;
	struct resource temp_res;
	// Counting stops at the first index that does not translate, so address entries behind it are
	// not picked up.
	while (of_address_to_resource(np, num_reg, &temp_res) == 0)
		num_reg++;
	int num_irq = of_irq_count(np);
	if (num_irq + num_reg) {
		auto *res = (struct resource *)kcalloc((size_t)(num_irq + num_reg), sizeof(struct resource), GFP_KERNEL);
		if (!res) {
			platform_device_put(dev);
			return nullptr;
		}
		dev->num_resources = (u32)(num_reg + num_irq);
		dev->resource = res;
		// res advances with the loop and ends on the first interrupt slot, which is where the
		// table call below starts writing. With two address ranges and one interrupt, slots 0 and
		// 1 are ranges and slot 2 is the interrupt.
		for (int i = 0; i < num_reg; i++, res++) {
			rc = of_address_to_resource(np, i, res);
			WARN_ON(rc);
		}
		// A shortfall is only logged; num_resources still includes the slots of interrupts that
		// could not be mapped.
		if (of_irq_to_resource_table(np, res, num_irq) != num_irq)
			pr_debug("not all legacy IRQ resources mapped for %pOFn\n", np);
	}
	dev->dev.of_node = of_node_get(np);
	dev->dev.fwnode = &np->fwnode;
	dev->dev.parent = parent ? parent : &platform_bus;
	if (bus_id)
		dev_set_name(&dev->dev, "%s", bus_id);
	else
		of_device_make_name(&dev->dev);
	return dev;
}

// The device needs its node and its name before this call. ofdev->name borrows the device's name
// string instead of copying it.
int of_device_add(struct platform_device *ofdev)
{
	BUG_ON(ofdev->dev.of_node == nullptr);
	ofdev->name = dev_name(&ofdev->dev);
	ofdev->id = PLATFORM_DEVID_NONE;
	return device_add(&ofdev->dev);
}

// For a device whose embedded struct device has not been initialised yet.
// of_platform_device_create_pdata skips this step and calls of_device_add directly on what
// of_device_alloc returned.
int of_device_register(struct platform_device *pdev)
{
	device_initialize(&pdev->dev);
	return of_device_add(pdev);
}

void of_device_unregister(struct platform_device *ofdev) { device_unregister(&ofdev->dev); }

namespace {

struct platform_device *of_platform_device_create_pdata(struct device_node *np, const char *bus_id,
							 void *platform_data, struct device *parent)
{
	// Availability is tested first so that a disabled node is not left marked as populated.
	if (!of_device_is_available(np) || of_node_test_and_set_populated(np))
		return nullptr;
	struct platform_device *dev = of_device_alloc(np, bus_id, parent);
	if (!dev)
		goto err_clear_flag;
	// Devices start with a 32-bit DMA mask. The streaming mask pointer is redirected to it only if
	// allocation did not already provide one.
	dev->dev.coherent_dma_mask = 0xffffffffULL;
	if (!dev->dev.dma_mask)
		dev->dev.dma_mask = &dev->dev.coherent_dma_mask;
	dev->dev.bus = &platform_bus_type;
	dev->dev.platform_data = platform_data;
	if (of_device_add(dev) != 0) {
		// Once device_add has been tried, the device must be released through its reference count
		// and not freed directly.
		platform_device_put(dev);
		goto err_clear_flag;
	}
	return dev;
err_clear_flag:
	of_node_clear_flag(np, OF_POPULATED);
	return nullptr;
}

// The AMBA counterpart of of_platform_device_create_pdata, with the same claim and rollback of
// OF_POPULATED. It takes one memory range, so a node whose first address does not translate gets
// no device.
struct amba_device *of_amba_device_create(struct device_node *node, const char *bus_id, void *platform_data,
					  struct device *parent)
{
	if (!of_device_is_available(node) || of_node_test_and_set_populated(node))
		return nullptr;
	struct amba_device *dev = amba_device_alloc(nullptr, 0, 0);
	int ret;
	if (!dev)
		goto err_clear_flag;
	dev->dev.coherent_dma_mask = 0xffffffffULL;
	dev->dev.dma_mask = &dev->dev.coherent_dma_mask;
	dev->dev.of_node = of_node_get(node);
	dev->dev.fwnode = &node->fwnode;
	dev->dev.parent = parent ? parent : &platform_bus;
	dev->dev.platform_data = platform_data;
	if (bus_id)
		dev_set_name(&dev->dev, "%s", bus_id);
	else
		of_device_make_name(&dev->dev);
	dev->res.name = dev_name(&dev->dev);
	(void)of_property_read_u32(node, "arm,primecell-periphid", &dev->periphid);
	for (int i = 0; i < AMBA_NR_IRQS; i++)
		dev->irq[i] = irq_of_parse_and_map(node, i);
	ret = of_address_to_resource(node, 0, &dev->res);
	if (ret) {
		pr_err("OF: amba: of_address_to_resource() failed (%d) for %pOF\n", ret, node);
		goto err_free;
	}
	// Set again after the call that fills the resource, so the region is registered under the
	// device name whatever that call stored.
	dev->res.name = dev_name(&dev->dev);
	ret = amba_device_add(dev, &iomem_resource);
	if (ret) {
		pr_err("OF: amba_device_add() failed (%d) for %pOF\n", ret, node);
		goto err_free;
	}
	return dev;
// Falls through on purpose: the device reference is dropped first, then the node is released for
// another attempt.
err_free:
	amba_device_put(dev);
err_clear_flag:
	of_node_clear_flag(node, OF_POPULATED);
	return nullptr;
}

// Finds the platform data and fixed name for a node in a table ended by an entry with a NULL
// compatible. The first pass looks for an entry at the node's address, the second for a general
// one.
const struct of_dev_auxdata *of_dev_lookup(const struct of_dev_auxdata *lookup, struct device_node *np)
{
	if (!lookup)
		return nullptr;
	struct resource res;
	const struct of_dev_auxdata *auxdata;
	for (auxdata = lookup; auxdata->compatible; auxdata++) {
		if (!of_device_is_compatible(np, auxdata->compatible))
			continue;
		// The address is compared only if the node has one; a node without a translatable address
		// matches on compatible alone.
		if (!of_address_to_resource(np, 0, &res))
			if (res.start != auxdata->phys_addr)
				continue;
		return auxdata;
	}
	for (auxdata = lookup; auxdata->compatible; auxdata++) {
		if (!of_device_is_compatible(np, auxdata->compatible))
			continue;
		// An entry with neither address nor name applies to any instance of the compatible. It
		// waits for the second pass so that an entry for the exact address wins, wherever it
		// stands in the table.
		if (!auxdata->phys_addr && !auxdata->name)
			return auxdata;
	}
	return nullptr;
}

// Creates the device for one node and, if the node matches matches, for its children recursively.
// A device that could not be created is not reported: the result is still 0, so one bad node does
// not stop its siblings.
int of_platform_bus_create(struct device_node *bus, const struct of_device_id *matches,
			   const struct of_dev_auxdata *lookup, struct device *parent, bool strict)
{
	// In strict mode a node without a compatible property is treated as plain data, not as a
	// device.
	if (strict && !of_get_property(bus, "compatible", nullptr))
		return 0;
	if (of_match_node(of_skipped_node_table, bus))
		return 0;
	if (of_node_check_flag(bus, OF_POPULATED_BUS))
		return 0;
	const char *bus_id = nullptr;
	void *platform_data = nullptr;
	const struct of_dev_auxdata *auxdata = of_dev_lookup(lookup, bus);
	if (auxdata) {
		bus_id = auxdata->name;
		platform_data = auxdata->platform_data;
	}
	// AMBA nodes end the descent here; their children get no devices from this walk.
	if (of_device_is_compatible(bus, "arm,primecell")) {
		of_amba_device_create(bus, bus_id, platform_data, parent);
		return 0;
	}
	struct platform_device *dev = of_platform_device_create_pdata(bus, bus_id, platform_data, parent);
	// dev is also NULL for a disabled or already claimed node, so its children are skipped as
	// well. Without a match table the walk stays on this one level.
	if (!dev || !matches || !of_match_node(matches, bus))
		return 0;
	int rc = 0;
	for (struct device_node *child = of_get_next_child(bus, nullptr); child;
	     child = of_get_next_child(bus, child)) {
		rc = of_platform_bus_create(child, matches, lookup, &dev->dev, strict);
		if (rc)
			break;
	}
	// Records that the children were visited; of_platform_device_destroy relies on this to decide
	// whether to go down.
	of_node_set_flag(bus, OF_POPULATED_BUS);
	return rc;
}

} // namespace

// Returns NULL alike for a disabled node, one that already has a device and a failed creation.
struct platform_device *of_platform_device_create(struct device_node *np, const char *bus_id, struct device *parent)
{
	return of_platform_device_create_pdata(np, bus_id, nullptr, parent);
}

// Unlike of_platform_populate, this starts only from nodes that match the table, does not insist
// on compatible properties below them and takes no auxdata. A NULL root means the top of the tree.
int of_platform_bus_probe(struct device_node *root, const struct of_device_id *matches, struct device *parent)
{
	root = root ? of_node_get(root) : of_find_node_by_path("/");
	if (!root)
		return -EINVAL;
	if (of_node_check_flag(root, OF_POPULATED_BUS))
		return 0;
	int rc = 0;
	// A matching root becomes a device itself; otherwise only its matching children do.
	if (of_match_node(matches, root)) {
		rc = of_platform_bus_create(root, matches, nullptr, parent, false);
	} else {
		for (struct device_node *child = of_get_next_child(root, nullptr); child;
		     child = of_get_next_child(root, child)) {
			if (!of_match_node(matches, child))
				continue;
			rc = of_platform_bus_create(child, matches, nullptr, parent, false);
			if (rc)
				break;
		}
	}
	of_node_put(root);
	return rc;
}

// Creates devices for the children of root, not for root itself. Results of single children are
// dropped, so the only error is a missing root.
int of_platform_populate(struct device_node *root, const struct of_device_id *matches,
			 const struct of_dev_auxdata *lookup, struct device *parent)
{
	root = root ? of_node_get(root) : of_find_node_by_path("/");
	if (!root)
		return -EINVAL;
	// Suppliers must not be told that their consumers are ready while some of those consumers are
	// still being created.
	device_links_supplier_sync_state_pause();
	for (struct device_node *child = of_get_next_child(root, nullptr); child;
	     child = of_get_next_child(root, child))
		(void)of_platform_bus_create(child, matches, lookup, parent, true);
	device_links_supplier_sync_state_resume();
	// Without this flag of_platform_depopulate would leave the children in place.
	of_node_set_flag(root, OF_POPULATED_BUS);
	of_node_put(root);
	return 0;
}

int of_platform_default_populate(struct device_node *root, const struct of_dev_auxdata *lookup,
				 struct device *parent)
{
	return of_platform_populate(root, of_default_bus_match_table, lookup, parent);
}

// Has the signature of a device_for_each_child callback and returns 0 throughout, so the iteration
// goes on to the next child. Devices without a node marked OF_POPULATED are left alone.
int of_platform_device_destroy(struct device *dev, void *)
{
	if (!dev->of_node || !of_node_check_flag(dev->of_node, OF_POPULATED))
		return 0;
	// Children go before their parent.
	if (of_node_check_flag(dev->of_node, OF_POPULATED_BUS))
		device_for_each_child(dev, nullptr, of_platform_device_destroy);
	// The flags are cleared while dev is still valid; unregistering may drop the last reference to
	// it.
	of_node_clear_flag(dev->of_node, OF_POPULATED);
	of_node_clear_flag(dev->of_node, OF_POPULATED_BUS);
	if (dev->bus == &platform_bus_type)
		platform_device_unregister(to_platform_device(dev));
	else if (dev->bus == &amba_bustype)
		amba_device_unregister(to_amba_device(dev));
	return 0;
}

void of_platform_depopulate(struct device *parent)
{
	if (parent->of_node && of_node_check_flag(parent->of_node, OF_POPULATED_BUS)) {
		// Reverse order removes later devices first, as they may depend on earlier ones. The
		// parent device itself stays.
		device_for_each_child_reverse(parent, nullptr, of_platform_device_destroy);
		of_node_clear_flag(parent->of_node, OF_POPULATED_BUS);
	}
}

namespace {

// The managed resource holds nothing but the pointer to the parent device; release and match both
// read it back from there.
void devm_of_platform_populate_release(struct device *, void *res) { of_platform_depopulate(*(struct device **)res); }
int devm_of_platform_match(struct device *, void *res, void *data) { return *(struct device **)res == data; }

} // namespace

int devm_of_platform_populate(struct device *dev)
{
	if (!dev)
		return -EINVAL;
	// Allocated before populating, so running out of memory here leaves no devices to undo.
	auto *ptr = (struct device **)devres_alloc(devm_of_platform_populate_release, sizeof(struct device *), GFP_KERNEL);
	if (!ptr)
		return -ENOMEM;
	// The NULL table restricts this to the direct children of the node, with dev as their parent.
	int ret = of_platform_populate(dev->of_node, nullptr, nullptr, dev);
	if (ret) {
		devres_free(ptr);
	} else {
		*ptr = dev;
		devres_add(dev, ptr);
	}
	return ret;
}

// Runs the release now instead of at driver detach. The warning fires if dev has no such managed
// resource, for instance after a second call.
void devm_of_platform_depopulate(struct device *dev)
{
	int ret = devres_release(dev, devm_of_platform_populate_release, devm_of_platform_match, dev);
	WARN_ON(ret);
}

// The lookup takes a reference on the device, which the caller gives back with of_dev_put.
struct platform_device *of_find_device_by_node(struct device_node *np)
{
	struct device *dev = bus_find_device_by_of_node(&platform_bus_type, np);
	return dev ? to_platform_device(dev) : nullptr;
}

struct platform_device *of_dev_get(struct platform_device *dev)
{
	if (!dev)
		return nullptr;
	struct device *tmp = get_device(&dev->dev);
	return tmp ? to_platform_device(tmp) : nullptr;
}

void of_dev_put(struct platform_device *dev)
{
	if (dev)
		put_device(&dev->dev);
}

int of_platform_default_populate_start(void)
{
	// Paired with the resume in of_platform_sync_state_start. It comes before the of_root check so
	// that the pair stays balanced on a system without a tree.
	device_links_supplier_sync_state_pause();
	if (!of_root)
		return -ENODEV;
	for (struct device_node *node = of_find_matching_node(nullptr, reserved_mem_matches); node;
	     node = of_find_matching_node(node, reserved_mem_matches))
		of_platform_device_create(node, nullptr, nullptr);
	struct device_node *node = of_find_node_by_path("/firmware");
	if (node) {
		// Without a table only the direct children of /firmware get devices. The call also marks
		// the node as populated, so the pass from the root below skips it.
		of_platform_populate(node, nullptr, nullptr, nullptr);
		of_node_put(node);
	}
	fw_devlink_pause();
	// Nodes that received a device above are already claimed, so this pass does not create them
	// twice.
	of_platform_default_populate(nullptr, nullptr, nullptr);
	fw_devlink_resume();
	return 0;
}
arch_initcall_sync(of_platform_default_populate_start);

// Ends the pause begun at arch_initcall_sync. By late_initcall, built-in drivers of the earlier
// levels have registered, so suppliers see their early consumers before sync state is considered.
int of_platform_sync_state_start(void)
{
	device_links_supplier_sync_state_resume();
	return 0;
}
late_initcall(of_platform_sync_state_start);
