// Multi-function device cells: the children a parent driver makes for the functions of its
// chip, one platform device per cell, with resources placed in the parent's window and its
// interrupt domain, the parent's device-tree child for the function, and enable and
// disable hooks counted across the cell and its clones.
#include <ombri/mfd/core.h>
#include <ombri/bug.h>
#include <ombri/device/devres.h>
#include <ombri/device.h>
#include <ombri/errno.h>
#include <ombri/irqdomain.h>
#include <ombri/of.h>
#include <ombri/pm_runtime.h>
#include <ombri/printk.h>
#include <ombri/property.h>
#include <ombri/regulator/consumer.h>
#include <ombri/slab.h>
#include <ombri/string.h>

namespace {

// Removal recognises the children by their type.
const struct device_type mfd_dev_type = { .name = "mfd_device" };

// Builds one child device from a cell template and registers it. mfd_add_devices uses it for a
// parent's cells and mfd_clone_cell for clones, and the two differ in which usage_count they hand
// in.
int mfd_add_device(struct device *parent, int id, const struct mfd_cell *cell, atomic_t *usage_count,
		   struct resource *mem_base, int irq_base, struct irq_domain *domain)
{
	// An automatic id is passed through untouched; otherwise the two ids add up. A base of 5 and a
	// cell id of 1 give "name.6", and a base of -1 with cell id 0 gives -1, a name without a
	// number.
	int platform_id = id == PLATFORM_DEVID_AUTO ? id : id + cell->id;
	int ret = -ENOMEM;

	struct platform_device *pdev = platform_device_alloc(cell->name, platform_id);
	if (!pdev)
		return -ENOMEM;
	auto *res = (struct resource *)kcalloc((size_t)cell->num_resources, sizeof(struct resource), GFP_KERNEL);
	if (!res)
		goto fail_device;

	pdev->dev.parent = parent;
	pdev->dev.type = &mfd_dev_type;
	pdev->dev.dma_mask = parent->dma_mask;
	pdev->dev.dma_parms = parent->dma_parms;
	pdev->dev.coherent_dma_mask = parent->coherent_dma_mask;

	// Supplies the child asks for by these names are looked up on the parent under the same names.
	// A failure goes to fail_res, which unregisters no aliases, so the bulk call has to undo its
	// own partial work.
	ret = regulator_bulk_register_supply_alias(&pdev->dev, cell->parent_supplies, parent, cell->parent_supplies,
						   cell->num_parent_supplies);
	if (ret < 0)
		goto fail_res;

	if (parent->of_node && cell->of_compatible) {
		struct device_node *np = of_get_compatible_child(parent->of_node, cell->of_compatible);
		if (np) {
			pdev->dev.of_node = np;
			pdev->dev.fwnode = of_fwnode_handle(np);
		}
	}

	if (cell->pdata_size) {
		ret = platform_device_add_data(pdev, cell->platform_data, cell->pdata_size);
		if (ret)
			goto fail_alias;
	}
	if (cell->properties) {
		ret = device_add_properties(&pdev->dev, cell->properties);
		if (ret)
			goto fail_alias;
	}
	// The child gets its own copy because the count pointer below differs per child. The copy is
	// shallow: name, supply names and hooks still point at the caller's data, which must outlive
	// the child, since removal reads the supply names again.
	pdev->mfd_cell = (struct mfd_cell *)kmemdup(cell, sizeof(*cell), GFP_KERNEL);
	if (!pdev->mfd_cell) {
		ret = -ENOMEM;
		goto fail_alias;
	}
	// Replaces whatever the template held. For a clone this is the counter of the original cell,
	// which is how both count together.
	pdev->mfd_cell->usage_count = usage_count;

	for (int r = 0; r < cell->num_resources; r++) {
		const struct resource *t = &cell->resources[r];
		res[r].name = t->name;
		res[r].flags = t->flags;
		if ((t->flags & IORESOURCE_MEM) && mem_base) {
			res[r].parent = mem_base;
			// Template addresses are offsets into the parent's window: with a window at 0x1000,
			// 0x100 to 0x1ff becomes 0x1100 to 0x11ff.
			res[r].start = mem_base->start + t->start;
			res[r].end = mem_base->start + t->end;
		} else if ((t->flags & IORESOURCE_IRQ) && domain) {
			// A domain maps numbers one by one: a range cannot be carried over.
			WARN_ON(t->start != t->end);
			res[r].start = res[r].end = irq_create_mapping(domain, (unsigned long)t->start);
		} else if (t->flags & IORESOURCE_IRQ) {
			// Without a domain the template number is an offset from irq_base: base 64 and number
			// 3 give 67.
			res[r].start = (resource_size_t)irq_base + t->start;
			res[r].end = (resource_size_t)irq_base + t->end;
		} else {
			res[r].parent = t->parent;
			res[r].start = t->start;
			res[r].end = t->end;
		}
	}
	ret = platform_device_add_resources(pdev, res, (unsigned int)cell->num_resources);
	if (ret)
		goto fail_alias;

	// A matching driver may probe inside this call, so node, data, properties, cell and resources
	// must all be in place before it.
	ret = platform_device_add(pdev);
	if (ret)
		goto fail_alias;
	if (cell->pm_runtime_no_callbacks)
		pm_runtime_no_callbacks(&pdev->dev);
	// The device took a copy of the resources, so the scratch array goes on success as well.
	kfree(res);
	return 0;

// Also reached when no properties were attached yet. The labels fall through in reverse order of
// setup, and the final put releases the device with the data and cell copy attached to it.
fail_alias:
	device_remove_properties(&pdev->dev);
	regulator_bulk_unregister_supply_alias(&pdev->dev, cell->parent_supplies, cell->num_parent_supplies);
fail_res:
	kfree(res);
fail_device:
	platform_device_put(pdev);
	return ret;
}

// Called for each child of the parent. Children of another type are skipped, and returning 0 keeps
// the walk going. The cell belongs to the device, so its supplies and counter are read before
// unregistering, which may free both.
int mfd_remove_devices_fn(struct device *dev, void *data)
{
	if (dev->type != &mfd_dev_type)
		return 0;
	struct platform_device *pdev = to_platform_device(dev);
	const struct mfd_cell *cell = mfd_get_cell(pdev);
	auto **usage_count = (atomic_t **)data;
	regulator_bulk_unregister_supply_alias(dev, cell->parent_supplies, cell->num_parent_supplies);
	// The counters of one call are one array: its start is the lowest counter seen.
	if (!*usage_count || cell->usage_count < *usage_count)
		*usage_count = cell->usage_count;
	device_remove_properties(dev);
	platform_device_unregister(pdev);
	return 0;
}

// Runs when the parent's managed resources are released; the resource holds just the parent
// pointer.
void devm_mfd_dev_release(struct device *, void *res)
{
	struct device **dev = (struct device **)res;
	mfd_remove_devices(*dev);
}

} // namespace

// A cell without an enable hook succeeds without touching the counter. With one, a failed hook
// takes its count back, so the next caller sees 1 again and retries.
int mfd_cell_enable(struct platform_device *pdev)
{
	const struct mfd_cell *cell = mfd_get_cell(pdev);
	if (!cell->enable)
		return 0;
	// Only the first user switches the function on.
	if (atomic_inc_return(cell->usage_count) == 1) {
		int err = cell->enable(pdev);
		if (err) {
			atomic_dec(cell->usage_count);
			return err;
		}
	}
	return 0;
}

int mfd_cell_disable(struct platform_device *pdev)
{
	const struct mfd_cell *cell = mfd_get_cell(pdev);
	if (!cell->disable)
		return 0;
	int err = 0;
	// Going from 2 to 1 leaves the function on; going from 1 to 0 runs the hook. If the hook fails
	// the count returns to 1, as the function is still in use.
	if (atomic_dec_return(cell->usage_count) == 0) {
		err = cell->disable(pdev);
		if (err)
			atomic_inc(cell->usage_count);
	}
	// A count below zero means more disables than enables.
	WARN_ON(atomic_read(cell->usage_count) < 0);
	return err;
}

int mfd_add_devices(struct device *parent, int id, const struct mfd_cell *cells, int n_devs,
		    struct resource *mem_base, int irq_base, struct irq_domain *domain)
{
	// One counter per cell in a single array, which the children point into. It must live as long
	// as they do, so mfd_remove_devices frees it.
	auto *cnts = (atomic_t *)kcalloc((size_t)n_devs, sizeof(atomic_t), GFP_KERNEL);
	if (!cnts)
		return -ENOMEM;
	for (int i = 0; i < n_devs; i++) {
		atomic_set(&cnts[i], 0);
		int ret = mfd_add_device(parent, id, cells + i, cnts + i, mem_base, irq_base, domain);
		if (ret) {
			// Once a child exists, removal finds the array through it and frees it. If the first
			// cell fails, no child points at the array and it is freed directly.
			if (i)
				mfd_remove_devices(parent);
			else
				kfree(cnts);
			return ret;
		}
	}
	return 0;
}

// Children go in reverse order. The counters are freed only after the walk, because a driver being
// unbound may still call mfd_cell_disable.
void mfd_remove_devices(struct device *parent)
{
	atomic_t *cnts = nullptr;
	device_for_each_child_reverse(parent, &cnts, mfd_remove_devices_fn);
	kfree(cnts);
}

int devm_mfd_add_devices(struct device *dev, int id, const struct mfd_cell *cells, int n_devs,
			 struct resource *mem_base, int irq_base, struct irq_domain *domain)
{
	// The record is allocated before any child is made, so nothing can fail once the children
	// exist. If adding fails, mfd_add_devices has already cleaned up, and the record is freed
	// without running its release.
	auto **ptr = (struct device **)devres_alloc(devm_mfd_dev_release, sizeof(struct device *), GFP_KERNEL);
	if (!ptr)
		return -ENOMEM;
	int ret = mfd_add_devices(dev, id, cells, n_devs, mem_base, irq_base, domain);
	if (ret < 0) {
		devres_free(ptr);
		return ret;
	}
	*ptr = dev;
	devres_add(dev, ptr);
	return ret;
}

int mfd_clone_cell(const char *cell, const char **clones, size_t n_clones)
{
	// The lookup takes a reference, which keeps the device and its cell alive while they are
	// copied; each later exit drops it.
	struct device *dev = bus_find_device_by_name(&platform_bus_type, nullptr, cell);
	if (!dev) {
		pr_err("failed to find device for cell %s\n", cell);
		return -ENODEV;
	}
	struct platform_device *pdev = to_platform_device(dev);
	// A platform device that no cell made has nothing to clone.
	if (!pdev->mfd_cell) {
		pr_err("failed to find device for cell %s\n", cell);
		put_device(dev);
		return -ENODEV;
	}
	// Work on a copy, so renaming it for each clone leaves the source cell alone. The clones keep
	// the pointers from the array, so those strings must outlive them.
	struct mfd_cell cell_entry = *pdev->mfd_cell;
	// Without an enable hook nothing is shared between the cell and its clones.
	WARN_ON(!cell_entry.enable);
	for (size_t i = 0; i < n_clones; i++) {
		cell_entry.name = clones[i];
		// With base id -1 a cell id of 0 gives the bare clone name. A clone that cannot be made is
		// only logged: the loop goes on and the call still returns 0.
		if (mfd_add_device(pdev->dev.parent, -1, &cell_entry, cell_entry.usage_count, nullptr, 0, nullptr))
			dev_err(dev, "failed to create platform device '%s'\n", clones[i]);
	}
	put_device(dev);
	return 0;
}
