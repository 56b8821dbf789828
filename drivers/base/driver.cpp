// Drivers: registration on their bus, their attribute files and groups, and the walks over
// the devices bound to them.
#include "base.h"

#include <ombri/bug.h>
#include <ombri/printk.h>

namespace {

struct device *next_device(struct klist_iter *i)
{
	struct klist_node *n = klist_next(i);
	return n ? to_device_private_driver(n)->dev : nullptr;
}

} // namespace

int driver_for_each_device(struct device_driver *drv, struct device *start, void *data,
			   int (*fn)(struct device *, void *))
{
	if (!drv)
		return -EINVAL;
	struct klist_iter i;
	struct device *dev;
	int error = 0;
	klist_iter_init_node(&drv->p->devices, &i, start ? &start->p->driver_node : nullptr);
	while (!error && (dev = next_device(&i)))
		error = fn(dev, data);
	klist_iter_exit(&i);
	return error;
}

struct device *driver_find_device(struct device_driver *drv, struct device *start, const void *data,
				  int (*match)(struct device *dev, const void *data))
{
	if (!drv || !drv->p)
		return nullptr;
	struct klist_iter i;
	struct device *dev;
	klist_iter_init_node(&drv->p->devices, &i, start ? &start->p->driver_node : nullptr);
	while ((dev = next_device(&i)))
		if (match(dev, data) && get_device(dev))
			break;
	klist_iter_exit(&i);
	return dev;
}

int driver_create_file(struct device_driver *drv, const struct driver_attribute *attr)
{
	return drv ? sysfs_create_file(&drv->p->dir_obj, &attr->attr) : -EINVAL;
}

void driver_remove_file(struct device_driver *drv, const struct driver_attribute *attr)
{
	if (drv)
		sysfs_remove_file(&drv->p->dir_obj, &attr->attr);
}

int driver_add_groups(struct device_driver *drv, const struct attribute_group **groups)
{
	return sysfs_create_groups(&drv->p->dir_obj, groups);
}

void driver_remove_groups(struct device_driver *drv, const struct attribute_group **groups)
{
	sysfs_remove_groups(&drv->p->dir_obj, groups);
}

int driver_register(struct device_driver *drv)
{
	if (!drv->bus->p) {
		pr_err("Driver '%s' was unable to register with bus_type '%s' because the bus was not initialized.\n",
		       drv->name, drv->bus->name);
		return -EINVAL;
	}
	if ((drv->bus->probe && drv->probe) || (drv->bus->remove && drv->remove) ||
	    (drv->bus->shutdown && drv->shutdown))
		pr_warn("Driver '%s' needs updating - please use bus_type methods\n", drv->name);

	struct device_driver *other = driver_find(drv->name, drv->bus);
	if (other) {
		pr_err("Error: Driver '%s' is already registered, aborting...\n", drv->name);
		return -EBUSY;
	}
	int ret = bus_add_driver(drv);
	if (ret)
		return ret;
	ret = driver_add_groups(drv, drv->groups);
	if (ret) {
		bus_del_driver(drv);
		return ret;
	}
	kobject_uevent(&drv->p->dir_obj, KOBJ_ADD);
	return 0;
}

void driver_unregister(struct device_driver *drv)
{
	if (!drv || !drv->p) {
		WARN(1, "Unexpected driver unregister!\n");
		return;
	}
	driver_remove_groups(drv, drv->groups);
	bus_del_driver(drv);
}

struct device_driver *driver_find(const char *name, struct bus_type *bus)
{
	struct kobject *k = kset_find_obj(bus->p->bus_drivers_set, name);
	if (!k)
		return nullptr;
	// The reference of the lookup goes at once: callers hold the driver in place themselves.
	kobject_put(k);
	return to_driver_private(k)->owner_drv;
}
