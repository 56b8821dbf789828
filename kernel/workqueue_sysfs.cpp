// The "workqueue" bus: a device per WQ_SYSFS queue with its settings files, and the mask of
// CPUs unbound work may use on the bus's root device. The text of every file is made by the
// unbound-pool code; here are the devices that carry them.
#include "workqueue_internal.h"

#include <ombri/device.h>
#include <ombri/device/bus.h>
#include <ombri/init.h>
#include <ombri/kobject_uevent.h>
#include <ombri/mutex.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/sysfs.h>

namespace {

struct wq_device {
	struct workqueue_struct *wq;
	struct device dev;
};

struct workqueue_struct *dev_to_wq(struct device *dev) { return container_of(dev, struct wq_device, dev)->wq; }

ssize_t per_cpu_show(struct device *dev, struct device_attribute *, char *buf) { return wq_sysfs_per_cpu_show(dev_to_wq(dev), buf); }
ssize_t max_active_show(struct device *dev, struct device_attribute *, char *buf)
{
	return wq_sysfs_max_active_show(dev_to_wq(dev), buf);
}
ssize_t max_active_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	return wq_sysfs_max_active_store(dev_to_wq(dev), buf, count);
}
ssize_t pool_ids_show(struct device *dev, struct device_attribute *, char *buf)
{
	return wq_sysfs_pool_ids_show(dev_to_wq(dev), buf);
}
ssize_t nice_show(struct device *dev, struct device_attribute *, char *buf) { return wq_sysfs_nice_show(dev_to_wq(dev), buf); }
ssize_t nice_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	return wq_sysfs_nice_store(dev_to_wq(dev), buf, count);
}
ssize_t cpumask_show(struct device *dev, struct device_attribute *, char *buf)
{
	return wq_sysfs_cpumask_show(dev_to_wq(dev), buf);
}
ssize_t cpumask_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	return wq_sysfs_cpumask_store(dev_to_wq(dev), buf, count);
}
ssize_t numa_show(struct device *dev, struct device_attribute *, char *buf) { return wq_sysfs_numa_show(dev_to_wq(dev), buf); }
ssize_t numa_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	return wq_sysfs_numa_store(dev_to_wq(dev), buf, count);
}

DEVICE_ATTR_RO(per_cpu);
DEVICE_ATTR_RW(max_active);

struct attribute *wq_sysfs_attrs[] = {&dev_attr_per_cpu.attr, &dev_attr_max_active.attr, nullptr};
const struct attribute_group wq_sysfs_group = {.attrs = wq_sysfs_attrs};
const struct attribute_group *wq_sysfs_groups[] = {&wq_sysfs_group, nullptr};

// The settings only an unbound queue has.
const struct device_attribute wq_sysfs_unbound_attrs[] = {
	__ATTR(pool_ids, 0444, pool_ids_show, nullptr),
	__ATTR(nice, 0644, nice_show, nice_store),
	__ATTR(cpumask, 0644, cpumask_show, cpumask_store),
	__ATTR(numa, 0644, numa_show, numa_store),
};

// The bus's own file: the mask of CPUs every unbound pool is limited to.
ssize_t unbound_cpumask_show(struct device *, struct device_attribute *, char *buf) { return wq_unbound_cpumask_show(buf); }
ssize_t unbound_cpumask_store(struct device *, struct device_attribute *, const char *buf, size_t count)
{
	return wq_unbound_cpumask_store(buf, count);
}
const struct device_attribute wq_sysfs_cpumask_attr = __ATTR(cpumask, 0644, unbound_cpumask_show, unbound_cpumask_store);

struct bus_type wq_subsys = {
	.name = "workqueue",
	.dev_groups = wq_sysfs_groups,
};

void wq_device_release(struct device *dev) { kfree(container_of(dev, struct wq_device, dev)); }

} // namespace

// Queues made before the bus (at early start-up) get their devices here.
int wq_sysfs_init(void)
{
	int err = subsys_virtual_register(&wq_subsys, nullptr);
	if (err)
		return err;
	err = device_create_file(wq_subsys.dev_root, &wq_sysfs_cpumask_attr);
	if (err)
		return err;
	mutex_lock(&wq_pool_mutex);
	struct workqueue_struct *wq;
	list_for_each_entry(wq, &workqueues, list) {
		if ((wq->flags & WQ_SYSFS) && !wq->wq_dev && workqueue_sysfs_register(wq))
			pr_warn("workqueue: failed to add %s to sysfs\n", wq->name);
	}
	mutex_unlock(&wq_pool_mutex);
	return 0;
}
core_initcall(wq_sysfs_init);

int workqueue_sysfs_register(struct workqueue_struct *wq)
{
	// Its settings could break the one-at-a-time order the queue's users rely on.
	if (WARN_ON(wq->flags & __WQ_ORDERED_EXPLICIT))
		return -EINVAL;
	// Before the bus exists the queue waits for it (wq_sysfs_init adds it).
	if (!wq_subsys.p)
		return 0;
	auto *wq_dev = (struct wq_device *)kzalloc(sizeof(struct wq_device), GFP_KERNEL);
	if (!wq_dev)
		return -ENOMEM;
	wq->wq_dev = wq_dev;
	wq_dev->wq = wq;
	wq_dev->dev.bus = &wq_subsys;
	wq_dev->dev.release = wq_device_release;
	dev_set_name(&wq_dev->dev, "%s", wq->name);

	// Announce the device once every file is in place.
	wq_dev->dev.kobj.uevent_suppress = 1;
	int ret = device_register(&wq_dev->dev);
	if (ret) {
		put_device(&wq_dev->dev);
		wq->wq_dev = nullptr;
		return ret;
	}
	if (wq->flags & WQ_UNBOUND) {
		for (const struct device_attribute &attr : wq_sysfs_unbound_attrs) {
			ret = device_create_file(&wq_dev->dev, &attr);
			if (ret) {
				device_unregister(&wq_dev->dev);
				wq->wq_dev = nullptr;
				return ret;
			}
		}
	}
	wq_dev->dev.kobj.uevent_suppress = 0;
	kobject_uevent(&wq_dev->dev.kobj, KOBJ_ADD);
	return 0;
}

void workqueue_sysfs_unregister(struct workqueue_struct *wq)
{
	auto *wq_dev = (struct wq_device *)wq->wq_dev;
	if (!wq_dev)
		return;
	wq->wq_dev = nullptr;
	device_unregister(&wq_dev->dev);
}
