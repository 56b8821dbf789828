// The AMBA bus: PrimeCell and CoreSight peripherals. A device's peripheral and component IDs
// are read from the top of its register window when it is added (with its bus clock on for
// the read); drivers match by masked peripheral ID. A device whose IDs cannot be read yet
// (its clock's provider is not there) is retried every five seconds.
#include <ombri/amba/bus.h>
#include <ombri/bug.h>
#include <ombri/clk.h>
#include <ombri/jiffies.h>
#include <ombri/of_device.h>
#include <ombri/pm_runtime.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/workqueue.h>
#include <asm/io.h>
#include <asm/ioremap.h>
#include <asm/page.h>

#include "../base/base.h"
#include <ombri/cpuhotplug.h>
#include <ombri/cpumask.h>
#include <ombri/notifier.h>
#include <ombri/of.h>
#include <ombri/smp_ipi.h>
#include <ombri/syscore_ops.h>
#include <ombri/zrm_rtb.h>

namespace {

// Implements the AMBA bus type: it matches drivers to devices, switches power domain and bus clock
// around probe and remove, and offers calls to create, find and drop devices. A new device claims
// its address window, has its IDs read if none were given, and only then goes to the driver core,
// which calls back into the match and probe functions here. A device whose addition is deferred
// waits on a mutex-protected list that a delayed work item goes through. The ID table walk ends at
// the first entry with a zero mask, and the first matching entry wins. The bus must be registered
// before devices or drivers are added.
const struct amba_id *amba_lookup(const struct amba_id *table, struct amba_device *dev)
{
	for (; table->mask; table++) {
		if ((dev->periphid & table->mask) != table->id)
			continue;
		if (dev->cid != CORESIGHT_CID)
			return table;
		auto *uci = (const struct amba_cs_uci_id *)table->data;
		// A CoreSight entry without architecture data matches by peripheral ID alone.
		if (!uci || !uci->devarch_mask)
			return table;
		if (uci->devtype == dev->uci.devtype && (dev->uci.devarch & uci->devarch_mask) == uci->devarch)
			return table;
	}
	return nullptr;
}

// An override replaces ID matching altogether: with one set, the device binds only to the driver
// of exactly that name, even if another driver's table lists its ID.
int amba_bus_match(struct device *dev, struct device_driver *drv)
{
	struct amba_device *pcdev = to_amba_device(dev);
	struct amba_driver *pcdrv = to_amba_driver(drv);
	if (pcdev->driver_override)
		return !strcmp(pcdev->driver_override, drv->name);
	return amba_lookup(pcdrv->id_table, pcdev) != nullptr;
}

// A peripheral ID of 0x00041011 gives AMBA_ID=00041011 and MODALIAS=amba:d00041011. The alias
// prints its hex digits in upper case, the other variable in lower case.
int amba_bus_uevent(struct device *dev, struct kobj_uevent_env *env)
{
	struct amba_device *pcdev = to_amba_device(dev);
	int retval = add_uevent_var(env, "AMBA_ID=%08x", pcdev->periphid);
	if (retval)
		return retval;
	return add_uevent_var(env, "MODALIAS=amba:d%08X", pcdev->periphid);
}

ssize_t id_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sysfs_emit(buf, "%08x\n", to_amba_device(dev)->periphid);
}

// Prints start, end and flags on one line; the end address is inclusive.
ssize_t resource_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct amba_device *pcdev = to_amba_device(dev);
	return sysfs_emit(buf, "\t%016llx\t%016llx\t%016lx\n", (unsigned long long)pcdev->res.start,
			  (unsigned long long)pcdev->res.end, pcdev->res.flags);
}

// Longer than this is no driver name.
constexpr size_t amba_override_limit = PAGE_SIZE - 1;

ssize_t driver_override_show(struct device *dev, struct device_attribute *, char *buf)
{
	return driver_override_read(dev, &to_amba_device(dev)->driver_override, buf);
}

ssize_t driver_override_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	return driver_override_write(dev, &to_amba_device(dev)->driver_override, buf, count, amba_override_limit);
}

ssize_t irq0_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sysfs_emit(buf, "%u\n", to_amba_device(dev)->irq[0]);
}

ssize_t irq1_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sysfs_emit(buf, "%u\n", to_amba_device(dev)->irq[1]);
}

DEVICE_ATTR_RO(id);
DEVICE_ATTR_RO(resource);
DEVICE_ATTR_RW(driver_override);
// The two interrupt files are left out of the attribute group below because they exist only for
// devices with a nonzero interrupt; amba_device_try_add creates them one by one.
DEVICE_ATTR_RO(irq0);
DEVICE_ATTR_RO(irq1);

struct attribute *amba_dev_attrs[] = {&dev_attr_id.attr, &dev_attr_resource.attr, &dev_attr_driver_override.attr,
				      nullptr};
const struct attribute_group amba_dev_group = {.attrs = amba_dev_attrs};
const struct attribute_group *amba_dev_groups[] = {&amba_dev_group, nullptr};

// The bus clock is gated while nothing runs on the block: runtime PM of devices is not built,
// so it is on from probe to remove.
int amba_get_enable_pclk(struct amba_device *pcdev)
{
	struct clk *pclk = clk_get(&pcdev->dev, "apb_pclk");
	if (IS_ERR(pclk))
		return (int)PTR_ERR(pclk);
	// A clock has to be prepared before it is enabled. Each failure undoes just the steps already
	// taken, so on error the caller holds no clock reference and pcdev->pclk is left untouched.
	int ret = clk_prepare(pclk);
	if (!ret) {
		ret = clk_enable(pclk);
		if (ret)
			clk_unprepare(pclk);
	}
	if (ret) {
		clk_put(pclk);
		return ret;
	}
	pcdev->pclk = pclk;
	return 0;
}

// Undoes amba_get_enable_pclk in reverse. The clock must be both prepared and enabled on entry, or
// its counts go out of balance.
void amba_put_disable_pclk(struct amba_device *pcdev)
{
	clk_disable(pcdev->pclk);
	clk_unprepare(pcdev->pclk);
	clk_put(pcdev->pclk);
	pcdev->pclk = nullptr;
}

// Power domain, then clock, then runtime PM state, then the driver: each step relies on the one
// before, and a failed driver probe unwinds them in reverse order.
int amba_probe(struct device *dev)
{
	struct amba_device *pcdev = to_amba_device(dev);
	struct amba_driver *pcdrv = to_amba_driver(dev->driver);
	// This can be null when the device was bound through driver_override, so a driver that may be
	// bound that way has to cope with a null id.
	const struct amba_id *id = amba_lookup(pcdrv->id_table, pcdev);
	int ret = dev_pm_domain_attach(dev, true);
	if (ret)
		return ret;
	ret = amba_get_enable_pclk(pcdev);
	if (ret) {
		dev_pm_domain_detach(dev, true);
		return ret;
	}
	// The clock is on: the device is active and held so until the driver lets it go.
	pm_runtime_get_noresume(dev);
	// The status is set while runtime PM is still disabled, because it cannot be set freely once
	// enabled. It has to agree with the clock that was just switched on.
	pm_runtime_set_active(dev);
	pm_runtime_enable(dev);
	ret = pcdrv->probe(pcdev, id);
	if (ret) {
		pm_runtime_disable(dev);
		pm_runtime_set_suspended(dev);
		pm_runtime_put_noidle(dev);
		amba_put_disable_pclk(pcdev);
		dev_pm_domain_detach(dev, true);
	}
	return ret;
}

int amba_remove(struct device *dev)
{
	struct amba_device *pcdev = to_amba_device(dev);
	struct amba_driver *drv = to_amba_driver(dev->driver);
	// Resumes the device first, so the driver's remove can reach the registers and the clock is
	// enabled again for amba_put_disable_pclk to balance.
	pm_runtime_get_sync(dev);
	int ret = drv->remove ? drv->remove(pcdev) : 0;
	// This drops the reference taken just above; the second put further down drops the one
	// amba_probe took. A driver that let go of the probe reference must therefore have taken it
	// back by the end of its remove.
	pm_runtime_put_noidle(dev);
	pm_runtime_disable(dev);
	pm_runtime_set_suspended(dev);
	pm_runtime_put_noidle(dev);
	amba_put_disable_pclk(pcdev);
	dev_pm_domain_detach(dev, true);
	return ret;
}

// The clock is gated while the device is runtime-suspended; an interrupt-safe device's
// callbacks run with interrupts off, where a clock may be enabled but not prepared.
int amba_runtime_suspend(struct device *dev)
{
	struct amba_device *pcdev = to_amba_device(dev);
	// The driver's own callback runs before the clock stops, since it may still need the
	// registers. If it refuses, the clock stays on and the error goes back to the caller.
	int ret = pm_generic_runtime_suspend(dev);
	if (ret == 0 && dev->driver) {
		clk_disable(pcdev->pclk);
		if (!pm_runtime_is_irq_safe(dev))
			clk_unprepare(pcdev->pclk);
	}
	return ret;
}

// Mirrors the suspend path: the clock comes back before the driver's callback runs. An
// interrupt-safe device skips the prepare because its clock has stayed prepared since probe.
int amba_runtime_resume(struct device *dev)
{
	struct amba_device *pcdev = to_amba_device(dev);
	if (dev->driver) {
		int ret = pm_runtime_is_irq_safe(dev) ? 0 : clk_prepare(pcdev->pclk);
		if (ret)
			return ret;
		ret = clk_enable(pcdev->pclk);
		if (ret) {
			if (!pm_runtime_is_irq_safe(dev))
				clk_unprepare(pcdev->pclk);
			return ret;
		}
	}
	return pm_generic_runtime_resume(dev);
}

const struct dev_pm_ops amba_pm = {
	.suspend = pm_generic_suspend,
	.resume = pm_generic_resume,
	.freeze = pm_generic_freeze,
	.thaw = pm_generic_thaw,
	.poweroff = pm_generic_poweroff,
	.restore = pm_generic_restore,
	.runtime_suspend = amba_runtime_suspend,
	.runtime_resume = amba_runtime_resume,
};

void amba_shutdown(struct device *dev)
{
	// Every device on the bus is shut down, bound or not; only a bound one has a driver to ask.
	if (!dev->driver)
		return;
	struct amba_driver *drv = to_amba_driver(dev->driver);
	if (drv->shutdown)
		drv->shutdown(to_amba_device(dev));
}

// Devices without a device tree node need no setup here and count as success.
int amba_dma_configure(struct device *dev) { return dev->of_node ? of_dma_configure(dev, dev->of_node, true) : 0; }

// Runs when the last reference goes. It frees the structure itself, so each device on this bus
// must come from kmalloc or kzalloc, never from static memory or from inside another object.
void amba_device_release(struct device *dev)
{
	// A set parent means the window is still claimed in the resource tree; request_resource sets
	// it and release_resource clears it.
	struct amba_device *d = to_amba_device(dev);
	if (d->res.parent)
		release_resource(&d->res);
	kfree(d->driver_override);
	kfree(d);
}

// Registers are addressed back from the end of the window, so the same code serves windows of
// different sizes. Only the low 8 bits of each 32-bit register carry ID data.
u32 id_byte(void *tmp, resource_size_t size, resource_size_t from_end)
{
	void *reg = (u8 *)tmp + size - from_end;
	(void)uncached_logk(LOGK_READL, reg);
	return readl(reg) & 255;
}

// Joins four consecutive registers into one value, lowest byte first. With a 4096-byte window and
// first = 0x20 the offsets are 0xfe0, 0xfe4, 0xfe8 and 0xfec; bytes 0x11, 0x10, 0x04, 0x00 give
// 0x00041011.
u32 read_id(void *tmp, resource_size_t size, resource_size_t first)
{
	u32 id = 0;
	for (int i = 0; i < 4; i++)
		id |= id_byte(tmp, size, first - 4 * (resource_size_t)i) << (i * 8);
	return id;
}

// Maps the window and powers the block just long enough to read its IDs, and leaves mapping,
// domain and clock as they were on every path. An -EPROBE_DEFER from the domain or clock is passed
// up and leads to a later retry.
int amba_read_ids(struct amba_device *dev)
{
	resource_size_t size = resource_size(&dev->res);
	void *tmp = ioremap(dev->res.start, size);
	if (!tmp)
		return -ENOMEM;
	// Reset lines are not built: its domain and clock are all a block needs to answer.
	int ret = dev_pm_domain_attach(&dev->dev, true);
	if (ret) {
		iounmap(tmp);
		return ret;
	}
	ret = amba_get_enable_pclk(dev);
	if (ret) {
		dev_pm_domain_detach(&dev->dev, true);
		iounmap(tmp);
		return ret;
	}
	u32 pid = read_id(tmp, size, 0x20);
	u32 cid = read_id(tmp, size, 0x10);
	if (cid == CORESIGHT_CID) {
		// The architecture registers are looked up in the last 4 KiB of the window, which may be
		// larger than that.
		void *csbase = (u8 *)tmp + size - 4096;
		dev->uci.devarch = readl((u8 *)csbase + UCI_REG_DEVARCH_OFFSET);
		dev->uci.devtype = readl((u8 *)csbase + UCI_REG_DEVTYPE_OFFSET) & 0xff;
	}
	amba_put_disable_pclk(dev);
	iounmap(tmp);
	dev_pm_domain_detach(&dev->dev, true);
	// IDs are kept only if the component ID is one of the two known values. Otherwise periphid
	// stays zero and the result is -ENODEV.
	if (cid == AMBA_CID || cid == CORESIGHT_CID) {
		dev->periphid = pid;
		dev->cid = cid;
	}
	return dev->periphid ? 0 : -ENODEV;
}

// Claims the window before anything touches the registers, so an overlap with another claimed
// range fails early.
int amba_device_try_add(struct amba_device *dev, struct resource *parent)
{
	int ret = request_resource(parent, &dev->res);
	if (ret)
		return ret;
	// A nonzero periphid set by the creator is taken as it is, and the hardware is not read at
	// all.
	if (dev->periphid == 0) {
		// On failure the window is given back, which lets a deferred device claim it again at the
		// next attempt.
		ret = amba_read_ids(dev);
		if (ret)
			goto err_release;
	}
	ret = device_add(&dev->dev);
	if (ret)
		goto err_release;
	if (dev->irq[0])
		ret = device_create_file(&dev->dev, &dev_attr_irq0);
	if (ret == 0 && dev->irq[1])
		ret = device_create_file(&dev->dev, &dev_attr_irq1);
	if (ret == 0)
		return ret;
	device_unregister(&dev->dev);
err_release:
	release_resource(&dev->res);
	return ret;
}

// One device waiting for another attempt, with the parent resource its window must be claimed
// from. The entry borrows the device and takes no reference of its own.
struct deferred_device {
	struct amba_device *dev;
	struct resource *parent;
	struct list_head node;
};

// While this list has entries and the lock is free, the retry work is scheduled or waiting for the
// lock. Both the adder and the worker keep this rule.
LIST_HEAD(deferred_devices);
DEFINE_MUTEX(deferred_devices_lock);

struct delayed_work deferred_retry_work;

constexpr unsigned long deferred_device_timeout = 5 * HZ;

void amba_deferred_retry_func(struct work_struct *)
{
	mutex_lock(&deferred_devices_lock);
	struct deferred_device *ddev, *tmp;
	// The safe form of the loop is needed because finished entries are unlinked and freed on the
	// way. Only -EPROBE_DEFER keeps an entry for the next round.
	list_for_each_entry_safe(ddev, tmp, &deferred_devices, node) {
		int ret = amba_device_try_add(ddev->dev, ddev->parent);
		if (ret == -EPROBE_DEFER)
			continue;
		// The caller of amba_device_add was told the device was added: a later failure
		// would otherwise go unseen.
		if (ret)
			pr_err("amba: %s: deferred addition failed with error %d\n", dev_name(&ddev->dev->dev), ret);
		list_del_init(&ddev->node);
		kfree(ddev);
	}
	// Rescheduling under the lock stops an adder from seeing a non-empty list with no work behind
	// it.
	if (!list_empty(&deferred_devices))
		schedule_delayed_work(&deferred_retry_work, deferred_device_timeout);
	mutex_unlock(&deferred_devices_lock);
}

} // namespace

struct bus_type amba_bustype = {
	.name = "amba",
	.dev_groups = amba_dev_groups,
	.match = amba_bus_match,
	.uevent = amba_bus_uevent,
	.probe = amba_probe,
	.remove = amba_remove,
	.shutdown = amba_shutdown,
	.dma_configure = amba_dma_configure,
	.pm = &amba_pm,
};

int amba_init(void)
{
	// The work must be initialised before the bus accepts devices, because adding one may schedule
	// it.
	INIT_DELAYED_WORK(&deferred_retry_work, amba_deferred_retry_func);
	return bus_register(&amba_bustype);
}
postcore_initcall(amba_init);

int amba_driver_register(struct amba_driver *drv)
{
	// amba_probe calls this pointer without a check, while remove and shutdown are optional.
	if (!drv->probe)
		return -EINVAL;
	drv->drv.bus = &amba_bustype;
	return driver_register(&drv->drv);
}

void amba_driver_unregister(struct amba_driver *drv) { driver_unregister(&drv->drv); }

// Returning 0 means added or queued. A queued device is not on the bus yet, so amba_find_device
// cannot see it, and it must stay allocated until the worker is done with it.
int amba_device_add(struct amba_device *dev, struct resource *parent)
{
	int ret = amba_device_try_add(dev, parent);
	if (ret == -EPROBE_DEFER) {
		auto *ddev = (struct deferred_device *)kmalloc(sizeof(struct deferred_device), GFP_KERNEL);
		if (!ddev)
			return -ENOMEM;
		ddev->dev = dev;
		ddev->parent = parent;
		ret = 0;
		mutex_lock(&deferred_devices_lock);
		// Only the first entry starts the timer; with others already waiting, the work is on its
		// way.
		if (list_empty(&deferred_devices))
			schedule_delayed_work(&deferred_retry_work, deferred_device_timeout);
		list_add_tail(&ddev->node, &deferred_devices);
		mutex_unlock(&deferred_devices_lock);
	}
	return ret;
}

namespace {

void amba_device_initialize(struct amba_device *dev, const char *name)
{
	device_initialize(&dev->dev);
	if (name)
		dev_set_name(&dev->dev, "%s", name);
	dev->dev.release = amba_device_release;
	dev->dev.bus = &amba_bustype;
	// The streaming mask points at the coherent one, so setting coherent_dma_mask sets both.
	dev->dev.dma_mask = &dev->dev.coherent_dma_mask;
	dev->res.name = dev_name(&dev->dev);
}

// Common path of the four public helpers below: the APB ones pass a DMA mask of 0, the AHB ones a
// full 64-bit mask. Errors come back as ERR_PTR values, not null.
struct amba_device *amba_aphb_device_add(struct device *parent, const char *name, resource_size_t base, size_t size,
					 int irq1, int irq2, void *pdata, unsigned int periphid, u64 dma_mask,
					 struct resource *resbase)
{
	struct amba_device *dev = amba_device_alloc(name, base, size);
	if (!dev)
		return (struct amba_device *)ERR_PTR(-ENOMEM);
	dev->dev.coherent_dma_mask = dma_mask;
	dev->irq[0] = (unsigned int)irq1;
	dev->irq[1] = (unsigned int)irq2;
	dev->periphid = periphid;
	dev->dev.platform_data = pdata;
	dev->dev.parent = parent;
	int ret = amba_device_add(dev, resbase);
	if (ret) {
		amba_device_put(dev);
		return (struct amba_device *)ERR_PTR(ret);
	}
	return dev;
}

} // namespace

struct amba_device *amba_device_alloc(const char *name, resource_size_t base, size_t size)
{
	auto *dev = (struct amba_device *)kzalloc(sizeof(struct amba_device), GFP_KERNEL);
	if (dev) {
		amba_device_initialize(dev, name);
		dev->res.start = base;
		// The end is inclusive: base 0x1000 with size 0x1000 gives 0x1fff.
		dev->res.end = base + size - 1;
		dev->res.flags = IORESOURCE_MEM;
	}
	return dev;
}

// For a structure the caller allocated and filled in, including the window. It must be on the
// heap, since the release callback set here frees it.
int amba_device_register(struct amba_device *dev, struct resource *parent)
{
	amba_device_initialize(dev, dev->dev.init_name);
	dev->dev.init_name = nullptr;
	return amba_device_add(dev, parent);
}

struct amba_device *amba_apb_device_add(struct device *parent, const char *name, resource_size_t base, size_t size,
					int irq1, int irq2, void *pdata, unsigned int periphid)
{
	return amba_aphb_device_add(parent, name, base, size, irq1, irq2, pdata, periphid, 0, &iomem_resource);
}

struct amba_device *amba_ahb_device_add(struct device *parent, const char *name, resource_size_t base, size_t size,
					int irq1, int irq2, void *pdata, unsigned int periphid)
{
	return amba_aphb_device_add(parent, name, base, size, irq1, irq2, pdata, periphid, ~0ULL, &iomem_resource);
}

struct amba_device *amba_apb_device_add_res(struct device *parent, const char *name, resource_size_t base,
					    size_t size, int irq1, int irq2, void *pdata, unsigned int periphid,
					    struct resource *resbase)
{
	return amba_aphb_device_add(parent, name, base, size, irq1, irq2, pdata, periphid, 0, resbase);
}

struct amba_device *amba_ahb_device_add_res(struct device *parent, const char *name, resource_size_t base,
					    size_t size, int irq1, int irq2, void *pdata, unsigned int periphid,
					    struct resource *resbase)
{
	return amba_aphb_device_add(parent, name, base, size, irq1, irq2, pdata, periphid, ~0ULL, resbase);
}

void amba_device_put(struct amba_device *dev) { put_device(&dev->dev); }

void amba_device_unregister(struct amba_device *dev) { device_unregister(&dev->dev); }

namespace {

// Search terms and result in one; a null parent or busid matches any device.
struct find_data {
	struct amba_device *dev;
	struct device *parent;
	const char *busid;
	unsigned int id;
	unsigned int mask;
};

// The ID given must already be masked: 0x00241011 under mask 0x000fffff is 0x00041011, so a search
// for 0x00241011 with that mask finds nothing. The nonzero return stops the walk at the first hit.
int amba_find_match(struct device *dev, void *data)
{
	auto *d = (find_data *)data;
	struct amba_device *pcdev = to_amba_device(dev);
	int r = (pcdev->periphid & d->mask) == d->id;
	if (d->parent)
		r &= d->parent == dev->parent;
	if (d->busid)
		r &= strcmp(dev_name(dev), d->busid) == 0;
	if (r) {
		// The reference is taken during the walk and passes to the caller of amba_find_device, who
		// drops it with amba_device_put.
		get_device(dev);
		d->dev = pcdev;
	}
	return r;
}

} // namespace

struct amba_device *amba_find_device(const char *busid, struct device *parent, unsigned int id, unsigned int mask)
{
	find_data data = {nullptr, parent, busid, id, mask};
	(void)bus_for_each_dev(&amba_bustype, nullptr, &data, amba_find_match);
	return data.dev;
}

int amba_request_regions(struct amba_device *dev, const char *name)
{
	// Without a name the driver's is used, so the device must be bound in that case.
	if (!name)
		name = dev->dev.driver->name;
	resource_size_t size = resource_size(&dev->res);
	if (!request_mem_region(dev->res.start, size, name))
		return -EBUSY;
	return 0;
}

// Works out the range from dev->res again, so that must not change between request and release.
void amba_release_regions(struct amba_device *dev)
{
	release_mem_region(dev->res.start, resource_size(&dev->res));
}
