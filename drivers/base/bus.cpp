// Buses: registration with their sysfs directories, devices joining and leaving, drivers
// being added and removed, the bus and driver files (autoprobe, probe, bind, unbind), walks
// and lookups, subsystem interfaces and subsystems with root devices.
#include "base.h"

#include <ombri/bug.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/string.h>

struct kset *bus_kset;
struct kset *system_kset;

namespace {

struct bus_type *bus_get(struct bus_type *bus)
{
	if (bus) {
		kset_get(&bus->p->dir_set);
		return bus;
	}
	return nullptr;
}

void bus_put(struct bus_type *bus)
{
	if (bus)
		kset_put(&bus->p->dir_set);
}

ssize_t drv_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	auto *drv_attr = container_of(attr, struct driver_attribute, attr);
	return drv_attr->show ? drv_attr->show(to_driver_private(kobj)->owner_drv, buf) : -EIO;
}

ssize_t drv_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
	auto *drv_attr = container_of(attr, struct driver_attribute, attr);
	return drv_attr->store ? drv_attr->store(to_driver_private(kobj)->owner_drv, buf, count) : -EIO;
}

const struct sysfs_ops driver_sysfs_ops = {drv_attr_show, drv_attr_store};

void driver_release(struct kobject *kobj) { kfree(to_driver_private(kobj)); }

const struct kobj_type driver_ktype = {.release = driver_release, .sysfs_ops = &driver_sysfs_ops};

ssize_t bus_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	auto *bus_attr = container_of(attr, struct bus_attribute, attr);
	return bus_attr->show ? bus_attr->show(to_subsys_private(kobj)->owner_bus, buf) : 0;
}

ssize_t bus_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
	auto *bus_attr = container_of(attr, struct bus_attribute, attr);
	return bus_attr->store ? bus_attr->store(to_subsys_private(kobj)->owner_bus, buf, count) : 0;
}

const struct sysfs_ops bus_sysfs_ops = {bus_attr_show, bus_attr_store};

void bus_release(struct kobject *kobj)
{
	struct subsys_private *priv = to_subsys_private(kobj);
	struct bus_type *bus = priv->owner_bus;
	kfree(priv);
	bus->p = nullptr;
}

const struct kobj_type bus_ktype = {.release = bus_release, .sysfs_ops = &bus_sysfs_ops};

int bus_uevent_filter(struct kset *, struct kobject *kobj) { return get_ktype(kobj) == &bus_ktype; }

const struct kset_uevent_ops bus_uevent_ops = {.filter = bus_uevent_filter, .name = nullptr, .uevent = nullptr};

// The device whose name a sysfs file was given, referenced.
struct device *bus_find_named(struct bus_type *bus, const char *buf)
{
	return bus_find_device_by_name(bus, nullptr, buf);
}

ssize_t unbind_store(struct device_driver *drv, const char *buf, size_t count)
{
	struct bus_type *bus = bus_get(drv->bus);
	ssize_t err = -ENODEV;
	struct device *dev = bus_find_named(bus, buf);
	if (dev && dev->driver == drv) {
		device_driver_unbind(dev);
		err = (ssize_t)count;
	}
	put_device(dev);
	bus_put(bus);
	return err;
}

ssize_t bind_store(struct device_driver *drv, const char *buf, size_t count)
{
	struct bus_type *bus = bus_get(drv->bus);
	ssize_t err = -ENODEV;
	struct device *dev = bus_find_named(bus, buf);
	if (dev && !dev->driver && bus_match_driver(drv, dev) > 0) {
		err = driver_bind_device(drv, dev);
		if (err > 0)
			err = (ssize_t)count;
		else if (err == 0)
			err = -ENODEV;
	}
	put_device(dev);
	bus_put(bus);
	return err;
}

ssize_t drv_uevent_store(struct device_driver *drv, const char *buf, size_t count)
{
	int rc = kobject_synth_uevent(&drv->p->dir_obj, buf, count);
	return rc ? rc : (ssize_t)count;
}

struct driver_attribute driver_attr_unbind = __ATTR(unbind, 0200, nullptr, unbind_store);
struct driver_attribute driver_attr_bind = __ATTR(bind, 0200, nullptr, bind_store);
struct driver_attribute driver_attr_uevent = __ATTR(uevent, 0200, nullptr, drv_uevent_store);

ssize_t drivers_autoprobe_show(struct bus_type *bus, char *buf)
{
	return sysfs_emit(buf, "%d\n", bus->p->drivers_autoprobe);
}

ssize_t drivers_autoprobe_store(struct bus_type *bus, const char *buf, size_t count)
{
	bus->p->drivers_autoprobe = buf[0] != '0';
	return (ssize_t)count;
}

ssize_t drivers_probe_store(struct bus_type *bus, const char *buf, size_t count)
{
	struct device *dev = bus_find_named(bus, buf);
	if (!dev)
		return -ENODEV;
	int ret = 0;
	if (!dev->driver) {
		if (dev->parent && bus->need_parent_lock)
			device_lock(dev->parent);
		ret = device_attach(dev);
		if (dev->parent && bus->need_parent_lock)
			device_unlock(dev->parent);
	}
	put_device(dev);
	return ret < 0 ? -EINVAL : (ssize_t)count;
}

ssize_t bus_uevent_store(struct bus_type *bus, const char *buf, size_t count)
{
	int rc = kobject_synth_uevent(&bus->p->dir_set.kobj, buf, count);
	return rc ? rc : (ssize_t)count;
}

struct bus_attribute bus_attr_drivers_probe = __ATTR(drivers_probe, 0200, nullptr, drivers_probe_store);
struct bus_attribute bus_attr_drivers_autoprobe = __ATTR(drivers_autoprobe, 0644, drivers_autoprobe_show,
							 drivers_autoprobe_store);
struct bus_attribute bus_attr_uevent = __ATTR(uevent, 0200, nullptr, bus_uevent_store);

void klist_devices_get(struct klist_node *n) { get_device(to_device_private_bus(n)->dev); }
void klist_devices_put(struct klist_node *n) { put_device(to_device_private_bus(n)->dev); }

struct device *next_device(struct klist_iter *i)
{
	struct klist_node *n = klist_next(i);
	return n ? to_device_private_bus(n)->dev : nullptr;
}

struct device_driver *next_driver(struct klist_iter *i)
{
	struct klist_node *n = klist_next(i);
	return n ? container_of(n, struct driver_private, bus_node)->owner_drv : nullptr;
}

} // namespace

struct subsys_private *bus_to_subsys(struct bus_type *bus) { return bus ? bus->p : nullptr; }

void bus_notify(struct device *dev, unsigned long event)
{
	if (dev->bus && dev->bus->p)
		blocking_notifier_call_chain(&dev->bus->p->bus_notifier, event, dev);
}

int bus_create_file(struct bus_type *bus, struct bus_attribute *attr)
{
	if (!bus_get(bus))
		return -EINVAL;
	int error = sysfs_create_file(&bus->p->dir_set.kobj, &attr->attr);
	bus_put(bus);
	return error;
}

void bus_remove_file(struct bus_type *bus, struct bus_attribute *attr)
{
	if (bus_get(bus)) {
		sysfs_remove_file(&bus->p->dir_set.kobj, &attr->attr);
		bus_put(bus);
	}
}

int bus_for_each_dev(struct bus_type *bus, struct device *start, void *data, int (*fn)(struct device *dev, void *data))
{
	if (!bus || !bus->p)
		return -EINVAL;
	struct klist_iter i;
	struct device *dev;
	int error = 0;
	klist_iter_init_node(&bus->p->device_list, &i, start && start->p ? &start->p->bus_node : nullptr);
	while (!error && (dev = next_device(&i)))
		error = fn(dev, data);
	klist_iter_exit(&i);
	return error;
}

struct device *bus_find_device(struct bus_type *bus, struct device *start, const void *data,
			       int (*match)(struct device *dev, const void *data))
{
	if (!bus || !bus->p)
		return nullptr;
	struct klist_iter i;
	struct device *dev;
	klist_iter_init_node(&bus->p->device_list, &i, start && start->p ? &start->p->bus_node : nullptr);
	while ((dev = next_device(&i)))
		if (match(dev, data) && get_device(dev))
			break;
	klist_iter_exit(&i);
	return dev;
}

struct device *subsys_find_device_by_id(struct bus_type *subsys, unsigned int id, struct device *hint)
{
	if (!subsys)
		return nullptr;
	struct klist_iter i;
	struct device *dev;
	if (hint) {
		klist_iter_init_node(&subsys->p->device_list, &i, &hint->p->bus_node);
		dev = next_device(&i);
		if (dev && dev->id == id && get_device(dev)) {
			klist_iter_exit(&i);
			return dev;
		}
		klist_iter_exit(&i);
	}
	klist_iter_init_node(&subsys->p->device_list, &i, nullptr);
	while ((dev = next_device(&i)))
		if (dev->id == id && get_device(dev))
			break;
	klist_iter_exit(&i);
	return dev;
}

int bus_for_each_drv(struct bus_type *bus, struct device_driver *start, void *data,
		     int (*fn)(struct device_driver *drv, void *data))
{
	if (!bus)
		return -EINVAL;
	struct klist_iter i;
	struct device_driver *drv;
	int error = 0;
	klist_iter_init_node(&bus->p->driver_list, &i, start ? &start->p->bus_node : nullptr);
	while ((drv = next_driver(&i)) && !error)
		error = fn(drv, data);
	klist_iter_exit(&i);
	return error;
}

int bus_join_device(struct device *dev)
{
	struct bus_type *bus = bus_get(dev->bus);
	if (!bus)
		return 0;
	int error = device_add_groups(dev, bus->dev_groups);
	if (error)
		goto out_put;
	error = sysfs_create_link(&bus->p->bus_devices_set->kobj, &dev->kobj, dev_name(dev));
	if (error)
		goto out_groups;
	error = sysfs_create_link(&dev->kobj, &dev->bus->p->dir_set.kobj, "subsystem");
	if (error)
		goto out_subsys;
	klist_add_tail(&dev->p->bus_node, &bus->p->device_list);
	return 0;
out_subsys:
	sysfs_remove_link(&bus->p->bus_devices_set->kobj, dev_name(dev));
out_groups:
	device_remove_groups(dev, bus->dev_groups);
out_put:
	bus_put(dev->bus);
	return error;
}

void bus_offer_device(struct device *dev)
{
	struct bus_type *bus = dev->bus;
	if (!bus)
		return;
	if (bus->p->drivers_autoprobe)
		device_initial_probe(dev);
	mutex_lock(&bus->p->subsys_mutex);
	struct subsys_interface *sif;
	list_for_each_entry(sif, &bus->p->interface_list, node)
		if (sif->add_dev)
			sif->add_dev(dev, sif);
	mutex_unlock(&bus->p->subsys_mutex);
}

void bus_leave_device(struct device *dev)
{
	struct bus_type *bus = dev->bus;
	if (!bus)
		return;
	mutex_lock(&bus->p->subsys_mutex);
	struct subsys_interface *sif;
	list_for_each_entry(sif, &bus->p->interface_list, node)
		if (sif->remove_dev)
			sif->remove_dev(dev, sif);
	mutex_unlock(&bus->p->subsys_mutex);
	sysfs_remove_link(&dev->kobj, "subsystem");
	sysfs_remove_link(&dev->bus->p->bus_devices_set->kobj, dev_name(dev));
	device_remove_groups(dev, dev->bus->dev_groups);
	if (klist_node_attached(&dev->p->bus_node))
		klist_del(&dev->p->bus_node);
	device_release_driver(dev);
	bus_put(dev->bus);
}

int bus_add_driver(struct device_driver *drv)
{
	struct bus_type *bus = bus_get(drv->bus);
	if (!bus)
		return -EINVAL;
	int error;
	auto *priv = (struct driver_private *)kzalloc(sizeof(struct driver_private), GFP_KERNEL);
	if (!priv) {
		error = -ENOMEM;
		goto out_put_bus;
	}
	klist_init(&priv->devices, nullptr, nullptr);
	priv->owner_drv = drv;
	drv->p = priv;
	priv->dir_obj.kset = bus->p->bus_drivers_set;
	error = kobject_init_and_add(&priv->dir_obj, &driver_ktype, nullptr, "%s", drv->name);
	if (error)
		goto out_unregister;
	klist_add_tail(&priv->bus_node, &bus->p->driver_list);
	if (drv->bus->p->drivers_autoprobe) {
		error = driver_attach(drv);
		if (error)
			goto out_del_list;
	}
	module_links_add(drv);
	error = driver_create_file(drv, &driver_attr_uevent);
	if (error)
		printk(KERN_ERR "%s: uevent attr (%s) failed\n", __func__, drv->name);
	error = driver_add_groups(drv, bus->drv_groups);
	if (error)
		printk(KERN_ERR "%s: driver_create_groups(%s) failed\n", __func__, drv->name);
	if (!drv->suppress_bind_attrs) {
		error = driver_create_file(drv, &driver_attr_unbind);
		if (!error) {
			error = driver_create_file(drv, &driver_attr_bind);
			if (error)
				driver_remove_file(drv, &driver_attr_unbind);
		}
		if (error)
			printk(KERN_ERR "%s: add_bind_files(%s) failed\n", __func__, drv->name);
	}
	return 0;

out_del_list:
	klist_del(&priv->bus_node);
out_unregister:
	kobject_put(&priv->dir_obj);
	drv->p = nullptr;
out_put_bus:
	bus_put(bus);
	return error;
}

void bus_del_driver(struct device_driver *drv)
{
	if (!drv->bus)
		return;
	if (!drv->suppress_bind_attrs) {
		driver_remove_file(drv, &driver_attr_bind);
		driver_remove_file(drv, &driver_attr_unbind);
	}
	driver_remove_groups(drv, drv->bus->drv_groups);
	driver_remove_file(drv, &driver_attr_uevent);
	klist_remove(&drv->p->bus_node);
	driver_detach(drv);
	module_links_remove(drv);
	kobject_put(&drv->p->dir_obj);
	drv->p = nullptr;
	bus_put(drv->bus);
}

// Built-in drivers only: there is no module object to link to.
void module_links_add(struct device_driver *) {}
void module_links_remove(struct device_driver *) {}

namespace {

// An unbound device tried against its bus's drivers, under its parent's lock where the bus
// asks for it; only errors count, not whether a driver took it.
int attach_unbound(struct device *dev, void *)
{
	if (dev->driver)
		return 0;
	if (dev->parent && dev->bus->need_parent_lock)
		device_lock(dev->parent);
	int ret = device_attach(dev);
	if (dev->parent && dev->bus->need_parent_lock)
		device_unlock(dev->parent);
	return ret < 0 ? ret : 0;
}

} // namespace

int bus_rescan_devices(struct bus_type *bus)
{
	if (!bus || !bus->p)
		return -EINVAL;
	return bus_for_each_dev(bus, nullptr, nullptr, attach_unbound);
}

int device_reprobe(struct device *dev)
{
	if (dev->driver)
		device_driver_unbind(dev);
	return attach_unbound(dev, nullptr);
}

int bus_register(struct bus_type *bus)
{
	int retval;
	auto *priv = (struct subsys_private *)kzalloc(sizeof(struct subsys_private), GFP_KERNEL);
	if (!priv)
		return -ENOMEM;
	priv->owner_bus = bus;
	bus->p = priv;
	BLOCKING_INIT_NOTIFIER_HEAD(&priv->bus_notifier);

	retval = kobject_set_name(&priv->dir_set.kobj, "%s", bus->name);
	if (retval)
		goto out;
	priv->dir_set.kobj.kset = bus_kset;
	priv->dir_set.kobj.ktype = &bus_ktype;
	priv->drivers_autoprobe = 1;
	retval = kset_register(&priv->dir_set);
	if (retval)
		goto out;
	retval = bus_create_file(bus, &bus_attr_uevent);
	if (retval)
		goto bus_uevent_fail;
	priv->bus_devices_set = kset_create_and_add("devices", nullptr, &priv->dir_set.kobj);
	if (!priv->bus_devices_set) {
		retval = -ENOMEM;
		goto bus_devices_fail;
	}
	priv->bus_drivers_set = kset_create_and_add("drivers", nullptr, &priv->dir_set.kobj);
	if (!priv->bus_drivers_set) {
		retval = -ENOMEM;
		goto bus_drivers_fail;
	}
	INIT_LIST_HEAD(&priv->interface_list);
	mutex_init(&priv->subsys_mutex);
	klist_init(&priv->device_list, klist_devices_get, klist_devices_put);
	klist_init(&priv->driver_list, nullptr, nullptr);
	retval = bus_create_file(bus, &bus_attr_drivers_probe);
	if (retval)
		goto bus_probe_files_fail;
	retval = bus_create_file(bus, &bus_attr_drivers_autoprobe);
	if (retval) {
		bus_remove_file(bus, &bus_attr_drivers_probe);
		goto bus_probe_files_fail;
	}
	retval = sysfs_create_groups(&priv->dir_set.kobj, bus->bus_groups);
	if (retval) {
		bus_remove_file(bus, &bus_attr_drivers_autoprobe);
		bus_remove_file(bus, &bus_attr_drivers_probe);
		goto bus_probe_files_fail;
	}
	return 0;

bus_probe_files_fail:
	kset_unregister(priv->bus_drivers_set);
bus_drivers_fail:
	kset_unregister(priv->bus_devices_set);
bus_devices_fail:
	bus_remove_file(bus, &bus_attr_uevent);
bus_uevent_fail:
	kset_unregister(&priv->dir_set);
	return retval; // the set's release freed the private part and cleared bus->p
out:
	kfree(priv->dir_set.kobj.name);
	kfree(priv);
	bus->p = nullptr;
	return retval;
}

void bus_unregister(struct bus_type *bus)
{
	if (bus->dev_root)
		device_unregister(bus->dev_root);
	sysfs_remove_groups(&bus->p->dir_set.kobj, bus->bus_groups);
	bus_remove_file(bus, &bus_attr_drivers_autoprobe);
	bus_remove_file(bus, &bus_attr_drivers_probe);
	kset_unregister(bus->p->bus_drivers_set);
	kset_unregister(bus->p->bus_devices_set);
	bus_remove_file(bus, &bus_attr_uevent);
	kset_unregister(&bus->p->dir_set);
}

int bus_register_notifier(struct bus_type *bus, struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&bus->p->bus_notifier, nb);
}

int bus_unregister_notifier(struct bus_type *bus, struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&bus->p->bus_notifier, nb);
}

struct kset *bus_get_kset(struct bus_type *bus) { return &bus->p->dir_set; }
struct klist *bus_get_device_klist(struct bus_type *bus) { return &bus->p->device_list; }

void bus_sort_breadthfirst(struct bus_type *bus, int (*compare)(const struct device *a, const struct device *b))
{
	LIST_HEAD(sorted_devices);
	struct klist *device_klist = bus_get_device_klist(bus);
	spin_lock(&device_klist->k_lock);
	struct list_head *pos, *tmp;
	list_for_each_safe(pos, tmp, &device_klist->k_list) {
		struct klist_node *n = container_of(pos, struct klist_node, n_node);
		struct device *a = to_device_private_bus(n)->dev;
		struct list_head *at = &sorted_devices;
		struct klist_node *bn;
		list_for_each_entry(bn, &sorted_devices, n_node) {
			if (compare(a, to_device_private_bus(bn)->dev) <= 0) {
				at = &bn->n_node;
				break;
			}
		}
		list_move_tail(pos, at);
	}
	list_splice(&sorted_devices, &device_klist->k_list);
	spin_unlock(&device_klist->k_lock);
}

void subsys_dev_iter_init(struct subsys_dev_iter *iter, struct bus_type *subsys, struct device *start,
			  const struct device_type *type)
{
	klist_iter_init_node(&subsys->p->device_list, &iter->ki, start ? &start->p->bus_node : nullptr);
	iter->type = type;
}

struct device *subsys_dev_iter_next(struct subsys_dev_iter *iter)
{
	for (;;) {
		struct klist_node *knode = klist_next(&iter->ki);
		if (!knode)
			return nullptr;
		struct device *dev = to_device_private_bus(knode)->dev;
		if (!iter->type || iter->type == dev->type)
			return dev;
	}
}

void subsys_dev_iter_exit(struct subsys_dev_iter *iter) { klist_iter_exit(&iter->ki); }

int subsys_interface_register(struct subsys_interface *sif)
{
	if (!sif || !sif->subsys)
		return -ENODEV;
	struct bus_type *subsys = bus_get(sif->subsys);
	if (!subsys)
		return -EINVAL;
	mutex_lock(&subsys->p->subsys_mutex);
	list_add_tail(&sif->node, &subsys->p->interface_list);
	if (sif->add_dev) {
		struct subsys_dev_iter iter;
		struct device *dev;
		subsys_dev_iter_init(&iter, subsys, nullptr, nullptr);
		while ((dev = subsys_dev_iter_next(&iter)))
			sif->add_dev(dev, sif);
		subsys_dev_iter_exit(&iter);
	}
	mutex_unlock(&subsys->p->subsys_mutex);
	return 0;
}

void subsys_interface_unregister(struct subsys_interface *sif)
{
	if (!sif || !sif->subsys)
		return;
	struct bus_type *subsys = sif->subsys;
	mutex_lock(&subsys->p->subsys_mutex);
	list_del_init(&sif->node);
	if (sif->remove_dev) {
		struct subsys_dev_iter iter;
		struct device *dev;
		subsys_dev_iter_init(&iter, subsys, nullptr, nullptr);
		while ((dev = subsys_dev_iter_next(&iter)))
			sif->remove_dev(dev, sif);
		subsys_dev_iter_exit(&iter);
	}
	mutex_unlock(&subsys->p->subsys_mutex);
	bus_put(subsys);
}

namespace {

void system_root_device_release(struct device *dev) { kfree(dev); }

int subsys_register(struct bus_type *subsys, const struct attribute_group **groups, struct kobject *parent_of_root)
{
	int err = bus_register(subsys);
	if (err < 0)
		return err;
	auto *dev = (struct device *)kzalloc(sizeof(struct device), GFP_KERNEL);
	if (!dev) {
		err = -ENOMEM;
		goto err_dev;
	}
	err = dev_set_name(dev, "%s", subsys->name);
	if (err < 0)
		goto err_name;
	dev->kobj.parent = parent_of_root;
	dev->groups = groups;
	dev->release = system_root_device_release;
	err = device_register(dev);
	if (err < 0)
		goto err_dev_reg;
	subsys->dev_root = dev;
	return 0;
err_dev_reg:
	put_device(dev);
	dev = nullptr;
err_name:
	kfree(dev);
err_dev:
	bus_unregister(subsys);
	return err;
}

} // namespace

int subsys_system_register(struct bus_type *subsys, const struct attribute_group **groups)
{
	return subsys_register(subsys, groups, &system_kset->kobj);
}

int subsys_virtual_register(struct bus_type *subsys, const struct attribute_group **groups)
{
	struct kobject *virtual_dir = virtual_device_parent(nullptr);
	if (!virtual_dir)
		return -ENOMEM;
	return subsys_register(subsys, groups, virtual_dir);
}

int __init buses_init(void)
{
	bus_kset = kset_create_and_add("bus", &bus_uevent_ops, nullptr);
	if (!bus_kset)
		return -ENOMEM;
	system_kset = kset_create_and_add("system", nullptr, &devices_kset->kobj);
	if (!system_kset)
		return -ENOMEM;
	return 0;
}
