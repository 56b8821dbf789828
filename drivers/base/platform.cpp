// The platform bus: devices with a name, an instance number and resources, registered by
// code or made from the device tree; drivers matched by override, device-tree table, id
// table or name.
#include "base.h"

#include <ombri/bug.h>
#include <ombri/idr.h>
#include <ombri/irq.h>
#include <ombri/of.h>
#include <ombri/of_device.h>
#include <ombri/of_irq.h>
#include <ombri/platform_device.h>
#include <ombri/pm.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/string.h>

// Turns platform devices into driver-core devices and pairs them with platform drivers. A device
// is allocated or initialised, then platform_device_add names it, inserts its resources and calls
// device_add; platform_device_del undoes this. platform_bus_type links the two sides: its match
// callback picks a driver, and the wrapper hooks turn the generic struct device back into platform
// types before calling the driver's own functions. A device from platform_device_alloc is freed
// through its last reference, so after a failed add it needs platform_device_put, not kfree.
struct device platform_bus;

namespace {

// Source of numbers for PLATFORM_DEVID_AUTO; a number returns to the pool when the device is
// deleted or its add fails.
DEFINE_IDA(platform_id_pool);

// Device and name share one allocation, so pdev.name stays valid as long as the device does.
struct platform_alloc_record {
	struct platform_device pdev;
	char name[];
};

// Runs when the last reference to a device from platform_device_alloc goes. Whatever is stored in
// these fields must be null or kfree-able, since the device owns it.
void platform_device_release(struct device *dev)
{
	auto *pa = container_of(dev, platform_alloc_record, pdev.dev);
	kfree(pa->pdev.dev.platform_data);
	kfree(pa->pdev.mfd_cell);
	kfree(pa->pdev.resource);
	kfree(pa->pdev.driver_override);
	kfree(pa);
}

// A missing mask becomes 0xffffffff, that is, addresses below 4 GiB. Masks that are already set
// are kept.
void setup_pdev_dma_masks(struct platform_device *pdev)
{
	if (!pdev->dev.coherent_dma_mask)
		pdev->dev.coherent_dma_mask = 0xffffffffULL;
	if (!pdev->dev.dma_mask) {
		pdev->platform_dma_mask = 0xffffffffULL;
		// dma_mask is a pointer, so it is aimed at storage inside the device, which lives as long
		// as the device.
		pdev->dev.dma_mask = &pdev->platform_dma_mask;
	}
}

// Releases entries [0, upto), last first. The parent test skips entries that were not inserted,
// such as IRQ resources, for which platform_device_add picks no tree.
void release_inserted(struct platform_device *pdev, u32 upto)
{
	while (upto--) {
		struct resource *r = &pdev->resource[upto];
		if (r->parent)
			release_resource(r);
	}
}

} // namespace

// The name is copied, so the caller's string may go away. The id is only stored;
// platform_device_add turns it into a device name. Returns null when memory runs out.
struct platform_device *platform_device_alloc(const char *name, int id)
{
	size_t len = strlen(name) + 1;
	auto *pa = (platform_alloc_record *)kzalloc(sizeof(platform_alloc_record) + len, GFP_KERNEL);
	if (!pa)
		return nullptr;
	memcpy(pa->name, name, len);
	pa->pdev.name = pa->name;
	pa->pdev.id = id;
	device_initialize(&pa->pdev.dev);
	// From here on the final put_device frees the whole record.
	pa->pdev.dev.release = platform_device_release;
	setup_pdev_dma_masks(&pa->pdev);
	return &pa->pdev;
}

// The copy is made before the old array is freed, so -ENOMEM leaves the device unchanged. A null
// res clears the array and should come with num 0, since num is stored as given.
int platform_device_add_resources(struct platform_device *pdev, const struct resource *res, unsigned int num)
{
	struct resource *r = nullptr;
	if (res) {
		r = (struct resource *)kmemdup(res, sizeof(struct resource) * num, GFP_KERNEL);
		if (!r)
			return -ENOMEM;
	}
	kfree(pdev->resource);
	pdev->resource = r;
	pdev->num_resources = num;
	return 0;
}

int platform_device_add_data(struct platform_device *pdev, const void *data, size_t size)
{
	void *d = nullptr;
	if (data) {
		d = kmemdup(data, size, GFP_KERNEL);
		if (!d)
			return -ENOMEM;
	}
	kfree(pdev->dev.platform_data);
	pdev->dev.platform_data = d;
	return 0;
}

// Parent, bus, name and resources must be ready before device_add, which may probe a driver at
// once. On failure the caller still holds its reference.
int platform_device_add(struct platform_device *pdev)
{
	if (!pdev)
		return -EINVAL;
	if (!pdev->dev.parent)
		pdev->dev.parent = &platform_bus;
	pdev->dev.bus = &platform_bus_type;

	int ret;
	u32 i = 0;
	switch (pdev->id) {
	default:
		// Name "uart" with id 2 becomes "uart.2"; without an id it is "uart", and an automatic 2
		// gives "uart.2.auto", which cannot clash with the explicit one.
		dev_set_name(&pdev->dev, "%s.%d", pdev->name, pdev->id);
		break;
	case PLATFORM_DEVID_NONE:
		dev_set_name(&pdev->dev, "%s", pdev->name);
		break;
	case PLATFORM_DEVID_AUTO:
		ret = ida_alloc(&platform_id_pool, GFP_KERNEL);
		if (ret < 0)
			return ret;
		pdev->id = ret;
		// The id now looks like an ordinary number, so this flag tells the clean-up code to give
		// it back.
		pdev->id_auto = true;
		dev_set_name(&pdev->dev, "%s.%d.auto", pdev->name, pdev->id);
		break;
	}

	for (i = 0; i < pdev->num_resources; i++) {
		struct resource *p, *r = &pdev->resource[i];
		if (r->name == nullptr)
			r->name = dev_name(&pdev->dev);
		p = r->parent;
		// A parent set by the caller is used as it is. Otherwise memory and port ranges go under
		// the global roots, and other types are not inserted.
		if (!p) {
			if (resource_type(r) == IORESOURCE_MEM)
				p = &iomem_resource;
			else if (resource_type(r) == IORESOURCE_IO)
				p = &ioport_resource;
		}
		if (p) {
			ret = insert_resource(p, r);
			if (ret) {
				dev_err(&pdev->dev, "failed to claim resource %d: %pR\n", i, r);
				goto failed;
			}
		}
	}
	ret = device_add(&pdev->dev);
	if (ret == 0)
		return 0;
// Here i is the refused resource, or num_resources when device_add failed, so just the inserted
// entries are undone. A failure at index 2 releases 1 and 0.
failed:
	if (pdev->id_auto) {
		ida_free(&platform_id_pool, (unsigned int)pdev->id);
		pdev->id = PLATFORM_DEVID_AUTO;
	}
	release_inserted(pdev, i);
	return ret;
}

// device_del comes first so that the driver is unbound before the number and resources are
// released. The reference stays with the caller.
void platform_device_del(struct platform_device *pdev)
{
	if (IS_ERR_OR_NULL(pdev))
		return;
	device_del(&pdev->dev);
	if (pdev->id_auto) {
		ida_free(&platform_id_pool, (unsigned int)pdev->id);
		pdev->id = PLATFORM_DEVID_AUTO;
	}
	release_inserted(pdev, pdev->num_resources);
}

void platform_device_put(struct platform_device *pdev)
{
	if (!IS_ERR_OR_NULL(pdev))
		put_device(&pdev->dev);
}

// For devices whose memory the caller provides. platform_device_alloc has already done the first
// two steps, so its devices go straight to platform_device_add.
int platform_device_register(struct platform_device *pdev)
{
	device_initialize(&pdev->dev);
	setup_pdev_dma_masks(pdev);
	return platform_device_add(pdev);
}

void platform_device_unregister(struct platform_device *pdev)
{
	platform_device_del(pdev);
	platform_device_put(pdev);
}

// All or nothing: if the third device fails, i is 2 and devices 1 and 0 are unregistered again.
int platform_add_devices(struct platform_device **devs, int num)
{
	for (int i = 0; i < num; i++) {
		int ret = platform_device_register(devs[i]);
		if (ret) {
			while (--i >= 0)
				platform_device_unregister(devs[i]);
			return ret;
		}
	}
	return 0;
}

// Each step runs only while ret is 0, so a single put at the end releases whatever the earlier
// steps attached. Failure is an ERR_PTR, not null.
struct platform_device *platform_device_register_full(const struct platform_device_info *pdevinfo)
{
	struct platform_device *pdev = platform_device_alloc(pdevinfo->name, pdevinfo->id);
	if (!pdev)
		return (struct platform_device *)ERR_PTR(-ENOMEM);
	pdev->dev.parent = pdevinfo->parent;
	pdev->dev.fwnode = pdevinfo->fwnode;
	pdev->dev.of_node = is_of_node(pdevinfo->fwnode) ? to_of_node(pdevinfo->fwnode) : nullptr;
	pdev->dev.of_node_reused = pdevinfo->of_node_reused;
	// Overrides the 32-bit default set by platform_device_alloc; a zero mask keeps that default.
	if (pdevinfo->dma_mask) {
		pdev->platform_dma_mask = pdevinfo->dma_mask;
		pdev->dev.dma_mask = &pdev->platform_dma_mask;
		pdev->dev.coherent_dma_mask = pdevinfo->dma_mask;
	}
	int ret = platform_device_add_resources(pdev, pdevinfo->res, pdevinfo->num_res);
	if (!ret)
		ret = platform_device_add_data(pdev, pdevinfo->data, pdevinfo->size_data);
	// Built-in properties need software nodes, which this kernel does not have.
	if (!ret && pdevinfo->properties)
		ret = -EOPNOTSUPP;
	if (!ret)
		ret = platform_device_add(pdev);
	if (ret) {
		platform_device_put(pdev);
		return (struct platform_device *)ERR_PTR(ret);
	}
	return pdev;
}

// num counts only resources of the given type. Asked for memory 1 in the list MEM, IRQ, MEM, the
// first entry lowers num to 0, the IRQ leaves it alone because && stops at the type test, and the
// third is returned.
struct resource *platform_get_resource(struct platform_device *dev, unsigned int type, unsigned int num)
{
	for (u32 i = 0; i < dev->num_resources; i++) {
		struct resource *r = &dev->resource[i];
		if (type == resource_type(r) && num-- == 0)
			return r;
	}
	return nullptr;
}

struct resource *platform_get_resource_byname(struct platform_device *dev, unsigned int type, const char *name)
{
	for (u32 i = 0; i < dev->num_resources; i++) {
		struct resource *r = &dev->resource[i];
		if (unlikely(!r->name))
			continue;
		if (type == resource_type(r) && !strcmp(r->name, name))
			return r;
	}
	return nullptr;
}

void *devm_platform_ioremap_resource(struct platform_device *pdev, unsigned int index)
{
	return devm_ioremap_resource(&pdev->dev, platform_get_resource(pdev, IORESOURCE_MEM, index));
}

// The device tree is asked first. Only a positive number or -EPROBE_DEFER is final there; any
// other answer falls back to the IRQ resources.
int platform_get_irq_optional(struct platform_device *dev, unsigned int num)
{
	if (dev->dev.of_node) {
		int ret = of_irq_get(dev->dev.of_node, (int)num);
		if (ret > 0 || ret == -EPROBE_DEFER)
			return ret;
	}
	struct resource *r = platform_get_resource(dev, IORESOURCE_IRQ, num);
	if (!r)
		return -ENXIO;
	// The resource's trigger bits move into the interrupt's own data. The old ones are cleared
	// first so that two trigger types cannot mix.
	if (r->flags & IORESOURCE_BITS) {
		struct irq_data *irqd = irq_get_irq_data((unsigned int)r->start);
		if (!irqd)
			return -ENXIO;
		irqd_clear(irqd, IRQD_TRIGGER_MASK);
		irqd_set(irqd, (unsigned int)(r->flags & IORESOURCE_BITS) | IRQD_DEFAULT_TRIGGER_SET);
	}
	return (int)r->start;
}

// Deferral is not logged, because the probe can be tried again later.
int platform_get_irq(struct platform_device *dev, unsigned int num)
{
	int ret = platform_get_irq_optional(dev, num);
	if (ret < 0 && ret != -EPROBE_DEFER)
		dev_err(&dev->dev, "IRQ index %u not found\n", num);
	return ret;
}

// The first index that fails is the count: if 0 and 1 work and 2 gives -ENXIO, the result is 2. A
// deferral is passed on, as the count is not known yet.
int platform_irq_count(struct platform_device *dev)
{
	int ret, nr = 0;
	while ((ret = platform_get_irq_optional(dev, (unsigned int)nr)) >= 0)
		nr++;
	return ret == -EPROBE_DEFER ? ret : nr;
}

namespace {

int platform_get_irq_byname_common(struct platform_device *dev, const char *name)
{
	if (dev->dev.of_node) {
		int ret = of_irq_get_byname(dev->dev.of_node, name);
		if (ret > 0 || ret == -EPROBE_DEFER)
			return ret;
	}
	struct resource *r = platform_get_resource_byname(dev, IORESOURCE_IRQ, name);
	return r ? (int)r->start : -ENXIO;
}

} // namespace

int platform_get_irq_byname(struct platform_device *dev, const char *name)
{
	int ret = platform_get_irq_byname_common(dev, name);
	if (ret < 0 && ret != -EPROBE_DEFER)
		dev_err(&dev->dev, "IRQ %s not found\n", name);
	return ret;
}

int platform_get_irq_byname_optional(struct platform_device *dev, const char *name)
{
	return platform_get_irq_byname_common(dev, name);
}

namespace {

// The PM domain is attached before the driver's probe and detached again if that fails. A driver
// without a probe binds successfully.
int platform_drv_probe(struct device *_dev)
{
	struct platform_driver *drv = to_platform_driver(_dev->driver);
	struct platform_device *dev = to_platform_device(_dev);
	int ret = dev_pm_domain_attach(_dev, true);
	if (ret)
		return ret;
	if (drv->probe) {
		ret = drv->probe(dev);
		if (ret)
			dev_pm_domain_detach(_dev, true);
	}
	// Set by __platform_driver_probe, whose probe function is gone after registration, so a retry
	// could not succeed and deferral becomes a final error.
	if (drv->prevent_deferred_probe && ret == -EPROBE_DEFER) {
		dev_warn(_dev, "probe deferral not supported\n");
		ret = -ENXIO;
	}
	return ret;
}

int platform_drv_probe_fail(struct device *) { return -ENXIO; }

// The domain is detached after the driver's remove, whatever that returned, so remove still runs
// with it attached.
int platform_drv_remove(struct device *_dev)
{
	struct platform_driver *drv = to_platform_driver(_dev->driver);
	int ret = drv->remove ? drv->remove(to_platform_device(_dev)) : 0;
	dev_pm_domain_detach(_dev, true);
	return ret;
}

void platform_drv_shutdown(struct device *_dev)
{
	struct platform_driver *drv = to_platform_driver(_dev->driver);
	if (drv->shutdown)
		drv->shutdown(to_platform_device(_dev));
}

} // namespace

// The wrappers must be in place before driver_register, which may probe matching devices
// immediately.
int __platform_driver_register(struct platform_driver *drv, struct module *owner)
{
	drv->driver.owner = owner;
	drv->driver.bus = &platform_bus_type;
	drv->driver.probe = platform_drv_probe;
	drv->driver.remove = platform_drv_remove;
	drv->driver.shutdown = platform_drv_shutdown;
	return driver_register(&drv->driver);
}

void platform_driver_unregister(struct platform_driver *drv) { driver_unregister(&drv->driver); }

// Registers a driver whose probe is usable only during this call. Probing must therefore be
// synchronous, so that the check for bound devices below sees the final result; with none bound,
// the driver is unregistered and -ENODEV returned.
int __platform_driver_probe(struct platform_driver *drv, int (*probe)(struct platform_device *), struct module *module)
{
	if (drv->driver.probe_type == PROBE_PREFER_ASYNCHRONOUS) {
		pr_err("%s: drivers registered with %s can not be probed asynchronously\n", drv->driver.name, __func__);
		return -EINVAL;
	}
	drv->driver.probe_type = PROBE_FORCE_SYNCHRONOUS;
	drv->prevent_deferred_probe = true;
	drv->driver.suppress_bind_attrs = true;
	drv->probe = probe;
	int retval = __platform_driver_register(drv, module);
	if (retval)
		return retval;
	int code = 0;
	// Clearing the probe, checking for devices and installing the failing probe form one step for
	// code that walks the drivers under this lock.
	spin_lock(&drv->driver.bus->p->driver_list.k_lock);
	drv->probe = nullptr;
	if (code == 0 && list_empty(&drv->driver.p->devices.k_list))
		code = -ENODEV;
	drv->driver.probe = platform_drv_probe_fail;
	spin_unlock(&drv->driver.bus->p->driver_list.k_lock);
	if (code)
		platform_driver_unregister(drv);
	return code;
}

// The device is added before the driver because the probe exists only during registration. A
// failed probe deletes and puts the device; earlier failures only put it, as platform_device_add
// cleans up after itself.
struct platform_device *__platform_create_bundle(struct platform_driver *driver,
						 int (*probe)(struct platform_device *), struct resource *res,
						 unsigned int n_res, const void *data, size_t size, struct module *module)
{
	int error;
	struct platform_device *pdev = platform_device_alloc(driver->driver.name, PLATFORM_DEVID_NONE);
	if (!pdev)
		return (struct platform_device *)ERR_PTR(-ENOMEM);
	error = platform_device_add_resources(pdev, res, n_res);
	if (error)
		goto err_pdev_put;
	error = platform_device_add_data(pdev, data, size);
	if (error)
		goto err_pdev_put;
	error = platform_device_add(pdev);
	if (error)
		goto err_pdev_put;
	error = __platform_driver_probe(driver, probe, module);
	if (error)
		goto err_pdev_del;
	return pdev;
err_pdev_del:
	platform_device_del(pdev);
err_pdev_put:
	platform_device_put(pdev);
	return (struct platform_device *)ERR_PTR(error);
}

int __platform_register_drivers(struct platform_driver *const *drivers, unsigned int count, struct module *owner)
{
	for (unsigned int i = 0; i < count; i++) {
		int err = __platform_driver_register(drivers[i], owner);
		if (err < 0) {
			pr_err("failed to register platform driver %ps: %d\n", (void *)drivers[i], err);
			// Driver i was not registered, so the loop starts with i - 1.
			while (i--)
				platform_driver_unregister(drivers[i]);
			return err;
		}
	}
	return 0;
}

void platform_unregister_drivers(struct platform_driver *const *drivers, unsigned int count)
{
	while (count--)
		platform_driver_unregister(drivers[count]);
}

namespace {

// The table ends with an empty name. The matching entry is kept in id_entry, where the driver can
// find it during probe.
const struct platform_device_id *platform_match_id(const struct platform_device_id *id,
						   struct platform_device *pdev)
{
	for (; id->name[0]; id++)
		if (strcmp(pdev->name, id->name) == 0) {
			pdev->id_entry = id;
			return id;
		}
	return nullptr;
}

// A set override decides alone, even when it rejects the driver. After a device-tree miss an id
// table decides alone too; names are compared only for drivers without one.
int platform_match(struct device *dev, struct device_driver *drv)
{
	struct platform_device *pdev = to_platform_device(dev);
	struct platform_driver *pdrv = to_platform_driver(drv);
	if (pdev->driver_override)
		return !strcmp(pdev->driver_override, drv->name);
	if (of_match_device(drv->of_match_table, dev))
		return 1;
	if (pdrv->id_table)
		return platform_match_id(pdrv->id_table, pdev) != nullptr;
	return strcmp(pdev->name, drv->name) == 0;
}

int platform_uevent(struct device *dev, struct kobj_uevent_env *env)
{
	int rc = of_device_uevent_modalias(dev, env);
	if (rc != -ENODEV)
		return rc;
	add_uevent_var(env, "MODALIAS=%s%s", "platform:", to_platform_device(dev)->name);
	return 0;
}

int platform_dma_configure(struct device *dev)
{
	return dev->of_node ? of_dma_configure(dev, dev->of_node, true) : 0;
}

ssize_t modalias_show(struct device *dev, struct device_attribute *, char *buf)
{
	int len = of_device_modalias(dev, buf, PAGE_SIZE);
	if (len != -ENODEV)
		return len;
	len = snprintf(buf, PAGE_SIZE, "platform:%s\n", to_platform_device(dev)->name);
	// snprintf returns the length it wanted, which may exceed the buffer; the clamp reports only
	// the characters stored.
	return len > (int)PAGE_SIZE - 1 ? (int)PAGE_SIZE - 1 : len;
}
DEVICE_ATTR_RO(modalias);

} // namespace

// The override is shared with the AMBA bus, whose devices carry one the same way.
ssize_t driver_override_write(struct device *dev, char **slot, const char *buf, size_t count, size_t limit)
{
	// Room must remain for the newline and the zero written on reading: with a limit of PAGE_SIZE
	// - 1, at most PAGE_SIZE - 2 bytes are accepted.
	if (count >= limit)
		return -EINVAL;
	char *driver_override = kstrndup(buf, count, GFP_KERNEL);
	if (!driver_override)
		return -ENOMEM;
	// A trailing newline, as echo writes, would keep the name from comparing equal in
	// platform_match.
	char *cp = strchr(driver_override, '\n');
	if (cp)
		*cp = '\0';
	device_lock(dev);
	// Only the pointer swap needs the lock; the old string is freed once readers that take the
	// lock can no longer reach it. An empty string or a lone newline removes the override.
	char *old = *slot;
	if (strlen(driver_override)) {
		*slot = driver_override;
	} else {
		kfree(driver_override);
		*slot = nullptr;
	}
	device_unlock(dev);
	kfree(old);
	return (ssize_t)count;
}

ssize_t driver_override_read(struct device *dev, char *const *slot, char *buf)
{
	device_lock(dev);
	ssize_t len = sysfs_emit(buf, "%s\n", *slot);
	device_unlock(dev);
	return len;
}

namespace {

ssize_t driver_override_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	return driver_override_write(dev, &to_platform_device(dev)->driver_override, buf, count, PAGE_SIZE - 1);
}

ssize_t driver_override_show(struct device *dev, struct device_attribute *, char *buf)
{
	return driver_override_read(dev, &to_platform_device(dev)->driver_override, buf);
}
DEVICE_ATTR_RW(driver_override);

struct attribute *platform_dev_attrs[] = {&dev_attr_modalias.attr, &dev_attr_driver_override.attr, nullptr};
const struct attribute_group platform_dev_group = {.attrs = platform_dev_attrs};
const struct attribute_group *platform_dev_groups[] = {&platform_dev_group, nullptr};

int platform_find_match(struct device *dev, const void *drv)
{
	return platform_match(dev, (struct device_driver *)drv);
}

} // namespace

namespace {

// The driver's power operations, else its legacy methods; a device without driver succeeds.
int platform_pm_suspend(struct device *dev)
{
	// A pm table wins even when it lacks this operation; the legacy method is then not tried.
	struct device_driver *drv = dev->driver;
	if (!drv)
		return 0;
	if (drv->pm)
		return drv->pm->suspend ? drv->pm->suspend(dev) : 0;
	struct platform_driver *pdrv = to_platform_driver(drv);
	return pdrv->suspend ? pdrv->suspend(to_platform_device(dev), PM_EVENT_SUSPEND) : 0;
}

int platform_pm_resume(struct device *dev)
{
	struct device_driver *drv = dev->driver;
	if (!drv)
		return 0;
	if (drv->pm)
		return drv->pm->resume ? drv->pm->resume(dev) : 0;
	struct platform_driver *pdrv = to_platform_driver(drv);
	return pdrv->resume ? pdrv->resume(to_platform_device(dev)) : 0;
}

const struct dev_pm_ops platform_dev_pm_ops = {
	.suspend = platform_pm_suspend,
	.resume = platform_pm_resume,
	.runtime_suspend = pm_generic_runtime_suspend,
	.runtime_resume = pm_generic_runtime_resume,
};

} // namespace

struct bus_type platform_bus_type = {
	.name = "platform",
	.dev_groups = platform_dev_groups,
	.match = platform_match,
	.uevent = platform_uevent,
	.dma_configure = platform_dma_configure,
	.pm = &platform_dev_pm_ops,
};

struct device *platform_find_device_by_driver(struct device *start, const struct device_driver *drv)
{
	return bus_find_device(&platform_bus_type, start, drv, platform_find_match);
}

int __init platform_bus_init(void)
{
	platform_bus.init_name = "platform";
	int error = device_register(&platform_bus);
	if (error) {
		// After a failed device_register the reference still has to be dropped, but there is
		// nothing to unregister.
		put_device(&platform_bus);
		return error;
	}
	error = bus_register(&platform_bus_type);
	if (error)
		device_unregister(&platform_bus);
	return error;
}
