// Device links: the supplier-consumer records between devices, their state as the two sides
// bind and unbind, the order they impose on shutdown and suspend, the "devlink" class that
// shows them, and the pause counters of sync state and firmware links.
#include "base.h"

#include <ombri/bug.h>
#include <ombri/init.h>
#include <ombri/fwnode.h>
#include <ombri/pm_runtime.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/srcu.h>
#include <ombri/string.h>

namespace {

DEFINE_MUTEX(links_write_mutex);
DEFINE_STATIC_SRCU(links_srcu);
DEFINE_MUTEX(supplier_wait_lock);
LIST_HEAD(supplier_wait_list);
unsigned int sync_state_pause_count;
LIST_HEAD(sync_state_deferred);
DEFINE_MUTEX(fwlink_pause_lock);
unsigned int fwlink_pause_count;
LIST_HEAD(fwlink_deferred);

struct class_ devlink_class;

bool link_is_managed(struct device_link *link) { return link->flags & DL_FLAG_MANAGED; }
bool sync_state_only_managed(struct device_link *link)
{
	return link->flags == (DL_FLAG_SYNC_STATE_ONLY | DL_FLAG_MANAGED);
}

void set_link_state(struct device_link *link, enum device_link_state state) { WRITE_ONCE(link->status, state); }

// Does target depend on dev: is dev an ancestor of it, a supplier of it, or of one of those?
int device_is_dependent(struct device *dev, void *target)
{
	if (dev == target)
		return 1;
	int ret = device_for_each_child(dev, target, device_is_dependent);
	if (ret)
		return ret;
	struct device_link *link;
	list_for_each_entry(link, &dev->links.consumers, s_node) {
		if (sync_state_only_managed(link))
			continue;
		if (link->consumer == target)
			return 1;
		ret = device_is_dependent(link->consumer, target);
		if (ret)
			break;
	}
	return ret;
}

void device_link_init_status(struct device_link *link, struct device *consumer, struct device *supplier)
{
	switch (supplier->links.status) {
	case DL_DEV_PROBING:
		link->status = consumer->links.status == DL_DEV_PROBING ? DL_STATE_CONSUMER_PROBE : DL_STATE_DORMANT;
		break;
	case DL_DEV_DRIVER_BOUND:
		switch (consumer->links.status) {
		case DL_DEV_PROBING:
			link->status = DL_STATE_CONSUMER_PROBE;
			break;
		case DL_DEV_DRIVER_BOUND:
			link->status = DL_STATE_ACTIVE;
			break;
		default:
			link->status = DL_STATE_AVAILABLE;
			break;
		}
		break;
	case DL_DEV_UNBINDING:
		link->status = DL_STATE_SUPPLIER_UNBIND;
		break;
	default:
		link->status = DL_STATE_DORMANT;
		break;
	}
}

int device_reorder_to_tail(struct device *dev, void *)
{
	device_links_reorder_last(dev);
	device_for_each_child(dev, nullptr, device_reorder_to_tail);
	struct device_link *link;
	list_for_each_entry(link, &dev->links.consumers, s_node) {
		if (sync_state_only_managed(link))
			continue;
		device_reorder_to_tail(link->consumer, nullptr);
	}
	return 0;
}

void device_link_release_fn(struct rcu_head *rhp)
{
	struct device_link *link = container_of(rhp, struct device_link, rcu_head);
	put_device(link->consumer);
	put_device(link->supplier);
	kfree(link);
}

void devlink_dev_release(struct device *dev)
{
	struct device_link *link = container_of(dev, struct device_link, link_dev);
	call_srcu(&links_srcu, &link->rcu_head, device_link_release_fn);
}

void __device_link_del(struct kref *kref)
{
	struct device_link *link = container_of(kref, struct device_link, kref);
	pm_runtime_drop_link(link);
	list_del_rcu(&link->s_node);
	list_del_rcu(&link->c_node);
	device_unregister(&link->link_dev);
}

void device_link_put_kref(struct device_link *link)
{
	if (link->flags & DL_FLAG_STATELESS)
		kref_put(&link->kref, __device_link_del);
	else
		WARN(1, "Unable to drop a managed device link reference\n");
}

void link_drop_managed(struct device_link *link)
{
	link->flags &= ~DL_FLAG_MANAGED;
	WRITE_ONCE(link->status, DL_STATE_NONE);
	kref_put(&link->kref, __device_link_del);
}

bool dev_has_sync_state(struct device *dev)
{
	return (dev->driver && dev->driver->sync_state) || (dev->bus && dev->bus->sync_state);
}

// Under links_write_mutex: a supplier whose consumers are all active may drop the state the
// boot loader left it in.
void queue_sync_state(struct device *dev, struct list_head *list)
{
	if (!dev_has_sync_state(dev) || dev->state_synced)
		return;
	struct device_link *link;
	list_for_each_entry(link, &dev->links.consumers, s_node) {
		if (!link_is_managed(link))
			continue;
		if (link->status != DL_STATE_ACTIVE)
			return;
	}
	dev->state_synced = true;
	if (WARN_ON(!list_empty(&dev->links.defer_hook)))
		return;
	get_device(dev);
	list_add_tail(&dev->links.defer_hook, list);
}

void defer_or_queue_sync_state(struct device *dev, struct list_head *list)
{
	if (sync_state_pause_count) {
		if (list_empty(&dev->links.defer_hook) && dev_has_sync_state(dev))
			list_add_tail(&dev->links.defer_hook, &sync_state_deferred);
	} else {
		queue_sync_state(dev, list);
	}
}

void run_sync_state_list(struct list_head *list, struct device *dont_lock_dev)
{
	struct device *dev, *tmp;
	list_for_each_entry_safe(dev, tmp, list, links.defer_hook) {
		list_del_init(&dev->links.defer_hook);
		if (dev != dont_lock_dev)
			device_lock(dev);
		if (dev->bus && dev->bus->sync_state)
			dev->bus->sync_state(dev);
		else if (dev->driver && dev->driver->sync_state)
			dev->driver->sync_state(dev);
		if (dev != dont_lock_dev)
			device_unlock(dev);
		put_device(dev);
	}
}

// After a failed probe or an unbind the consumer's supplier links fall back.
void consumer_links_fall_back(struct device *dev)
{
	struct device_link *link, *ln;
	list_for_each_entry_safe_reverse(link, ln, &dev->links.suppliers, c_node) {
		if (!link_is_managed(link))
			continue;
		if (link->flags & DL_FLAG_AUTOREMOVE_CONSUMER) {
			link_drop_managed(link);
			continue;
		}
		if (link->status != DL_STATE_CONSUMER_PROBE && link->status != DL_STATE_ACTIVE)
			continue;
		if (link->supplier->links.status == DL_DEV_DRIVER_BOUND) {
			set_link_state(link, DL_STATE_AVAILABLE);
		} else {
			WARN_ON(!(link->flags & DL_FLAG_SYNC_STATE_ONLY));
			set_link_state(link, DL_STATE_DORMANT);
		}
	}
	dev->links.status = DL_DEV_NO_DRIVER;
}

ssize_t status_show(struct device *dev, struct device_attribute *, char *buf)
{
	static const char *const names[] = {"dormant", "available", "consumer probing", "active",
					    "supplier unbinding"};
	int st = container_of(dev, struct device_link, link_dev)->status;
	const char *output = st == DL_STATE_NONE ? "not tracked" : st >= 0 && st <= 4 ? names[st] : "unknown";
	return sysfs_emit(buf, "%s\n", output);
}

ssize_t auto_remove_on_show(struct device *dev, struct device_attribute *, char *buf)
{
	u32 flags = container_of(dev, struct device_link, link_dev)->flags;
	const char *output = flags & DL_FLAG_AUTOREMOVE_SUPPLIER   ? "supplier unbind"
			     : flags & DL_FLAG_AUTOREMOVE_CONSUMER ? "consumer unbind"
								    : "never";
	return sysfs_emit(buf, "%s\n", output);
}

ssize_t runtime_pm_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sysfs_emit(buf, "%d\n", !!(container_of(dev, struct device_link, link_dev)->flags & DL_FLAG_PM_RUNTIME));
}

ssize_t sync_state_only_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sysfs_emit(buf, "%d\n",
			  !!(container_of(dev, struct device_link, link_dev)->flags & DL_FLAG_SYNC_STATE_ONLY));
}

DEVICE_ATTR_RO(status);
DEVICE_ATTR_RO(auto_remove_on);
DEVICE_ATTR_RO(runtime_pm);
DEVICE_ATTR_RO(sync_state_only);

struct attribute *devlink_attrs[] = {&dev_attr_status.attr, &dev_attr_auto_remove_on.attr,
				     &dev_attr_runtime_pm.attr, &dev_attr_sync_state_only.attr, nullptr};
const struct attribute_group devlink_group = {.attrs = devlink_attrs};
const struct attribute_group *devlink_groups[] = {&devlink_group, nullptr};

int devlink_add_symlinks(struct device *dev, struct class_interface *)
{
	struct device_link *link = container_of(dev, struct device_link, link_dev);
	struct device *sup = link->supplier, *con = link->consumer;
	size_t len = max(strlen(dev_name(sup)), strlen(dev_name(con))) + strlen("supplier:") + 1;
	char *buf = (char *)kzalloc(len, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;
	int ret = sysfs_create_link(&link->link_dev.kobj, &sup->kobj, "supplier");
	if (ret)
		goto out;
	ret = sysfs_create_link(&link->link_dev.kobj, &con->kobj, "consumer");
	if (ret)
		goto err_con;
	snprintf(buf, len, "consumer:%s", dev_name(con));
	ret = sysfs_create_link(&sup->kobj, &link->link_dev.kobj, buf);
	if (ret)
		goto err_con_dev;
	snprintf(buf, len, "supplier:%s", dev_name(sup));
	ret = sysfs_create_link(&con->kobj, &link->link_dev.kobj, buf);
	if (ret)
		goto err_sup_dev;
	goto out;
err_sup_dev:
	snprintf(buf, len, "consumer:%s", dev_name(con));
	sysfs_remove_link(&sup->kobj, buf);
err_con_dev:
	sysfs_remove_link(&link->link_dev.kobj, "consumer");
err_con:
	sysfs_remove_link(&link->link_dev.kobj, "supplier");
out:
	kfree(buf);
	return ret;
}

void devlink_remove_symlinks(struct device *dev, struct class_interface *)
{
	struct device_link *link = container_of(dev, struct device_link, link_dev);
	struct device *sup = link->supplier, *con = link->consumer;
	sysfs_remove_link(&link->link_dev.kobj, "consumer");
	sysfs_remove_link(&link->link_dev.kobj, "supplier");
	size_t len = max(strlen(dev_name(sup)), strlen(dev_name(con))) + strlen("supplier:") + 1;
	char *buf = (char *)kzalloc(len, GFP_KERNEL);
	if (!buf) {
		WARN(1, "Unable to properly free device link symlinks!\n");
		return;
	}
	if (device_is_registered(con)) {
		snprintf(buf, len, "supplier:%s", dev_name(sup));
		sysfs_remove_link(&con->kobj, buf);
	}
	snprintf(buf, len, "consumer:%s", dev_name(con));
	sysfs_remove_link(&sup->kobj, buf);
	kfree(buf);
}

struct class_interface devlink_class_intf;

} // namespace

struct device_link *device_link_add(struct device *consumer, struct device *supplier, u32 flags)
{
	struct device_link *link;
	constexpr u32 allowed = DL_FLAG_STATELESS | DL_FLAG_AUTOREMOVE_CONSUMER | DL_FLAG_PM_RUNTIME |
				DL_FLAG_RPM_ACTIVE | DL_FLAG_AUTOREMOVE_SUPPLIER | DL_FLAG_AUTOPROBE_CONSUMER |
				DL_FLAG_SYNC_STATE_ONLY;
	constexpr u32 managed_only =
		DL_FLAG_AUTOREMOVE_CONSUMER | DL_FLAG_AUTOREMOVE_SUPPLIER | DL_FLAG_AUTOPROBE_CONSUMER | DL_FLAG_SYNC_STATE_ONLY;
	if (!consumer || !supplier || (flags & ~allowed) ||
	    ((flags & DL_FLAG_STATELESS) && (flags & managed_only)) ||
	    ((flags & DL_FLAG_SYNC_STATE_ONLY) && flags != DL_FLAG_SYNC_STATE_ONLY) ||
	    ((flags & DL_FLAG_AUTOPROBE_CONSUMER) &&
	     (flags & (DL_FLAG_AUTOREMOVE_CONSUMER | DL_FLAG_AUTOREMOVE_SUPPLIER))))
		return nullptr;
	// The supplier is resumed before any lock is taken: its resume may sleep and take links.
	if ((flags & DL_FLAG_PM_RUNTIME) && (flags & DL_FLAG_RPM_ACTIVE)) {
		if (pm_runtime_get_sync(supplier) < 0) {
			pm_runtime_put_noidle(supplier);
			return nullptr;
		}
	}
	if (!(flags & DL_FLAG_STATELESS))
		flags |= DL_FLAG_MANAGED;

	mutex_lock(&links_write_mutex);
	device_pm_lock();
	if (!device_pm_initialized(supplier) ||
	    (!(flags & DL_FLAG_SYNC_STATE_ONLY) && device_is_dependent(consumer, supplier))) {
		link = nullptr;
		goto out;
	}
	list_for_each_entry(link, &supplier->links.consumers, s_node) {
		if (link->consumer != consumer)
			continue;
		if ((flags & DL_FLAG_PM_RUNTIME) && !(link->flags & DL_FLAG_PM_RUNTIME)) {
			pm_runtime_new_link(consumer);
			link->flags |= DL_FLAG_PM_RUNTIME;
		}
		if (flags & DL_FLAG_RPM_ACTIVE)
			refcount_inc(&link->rpm_active);
		if (flags & DL_FLAG_STATELESS) {
			kref_get(&link->kref);
			if ((link->flags & DL_FLAG_SYNC_STATE_ONLY) && !(link->flags & DL_FLAG_STATELESS)) {
				link->flags |= DL_FLAG_STATELESS;
				goto reorder;
			}
			link->flags |= DL_FLAG_STATELESS;
			goto out;
		}
		if (flags & DL_FLAG_AUTOREMOVE_SUPPLIER) {
			if (link->flags & DL_FLAG_AUTOREMOVE_CONSUMER) {
				link->flags &= ~DL_FLAG_AUTOREMOVE_CONSUMER;
				link->flags |= DL_FLAG_AUTOREMOVE_SUPPLIER;
			}
		} else if (!(flags & DL_FLAG_AUTOREMOVE_CONSUMER)) {
			link->flags &= ~(DL_FLAG_AUTOREMOVE_CONSUMER | DL_FLAG_AUTOREMOVE_SUPPLIER);
		}
		if (!(link->flags & DL_FLAG_MANAGED)) {
			kref_get(&link->kref);
			link->flags |= DL_FLAG_MANAGED;
			device_link_init_status(link, consumer, supplier);
		}
		if ((link->flags & DL_FLAG_SYNC_STATE_ONLY) && !(flags & DL_FLAG_SYNC_STATE_ONLY)) {
			link->flags &= ~DL_FLAG_SYNC_STATE_ONLY;
			goto reorder;
		}
		goto out;
	}

	link = (struct device_link *)kzalloc(sizeof(struct device_link), GFP_KERNEL);
	if (!link)
		goto out;
	refcount_set(&link->rpm_active, 1);
	get_device(supplier);
	link->supplier = supplier;
	INIT_LIST_HEAD(&link->s_node);
	get_device(consumer);
	link->consumer = consumer;
	INIT_LIST_HEAD(&link->c_node);
	link->flags = flags;
	kref_init(&link->kref);
	link->link_dev.class_ = &devlink_class;
	link->link_dev.power.no_pm = true;
	dev_set_name(&link->link_dev, "%s--%s", dev_name(supplier), dev_name(consumer));
	if (device_register(&link->link_dev)) {
		put_device(consumer);
		put_device(supplier);
		put_device(&link->link_dev); // its release frees the link once the references are gone
		link = nullptr;
		goto out;
	}
	if (flags & DL_FLAG_PM_RUNTIME) {
		if (flags & DL_FLAG_RPM_ACTIVE)
			refcount_inc(&link->rpm_active);
		pm_runtime_new_link(consumer);
	}
	if (flags & DL_FLAG_STATELESS)
		link->status = DL_STATE_NONE;
	else
		device_link_init_status(link, consumer, supplier);
	// A consumer that is probing already needs its supplier powered.
	if (link->status == DL_STATE_CONSUMER_PROBE && (flags & DL_FLAG_PM_RUNTIME))
		pm_runtime_resume(supplier);
	list_add_tail_rcu(&link->s_node, &supplier->links.consumers);
	list_add_tail_rcu(&link->c_node, &consumer->links.suppliers);
	if (flags & DL_FLAG_SYNC_STATE_ONLY)
		goto out;
reorder:
	device_reorder_to_tail(consumer, nullptr);
out:
	device_pm_unlock();
	mutex_unlock(&links_write_mutex);
	if ((flags & DL_FLAG_PM_RUNTIME) && (flags & DL_FLAG_RPM_ACTIVE) && !link)
		pm_runtime_put(supplier);
	return link;
}

void device_link_del(struct device_link *link)
{
	mutex_lock(&links_write_mutex);
	device_link_put_kref(link);
	mutex_unlock(&links_write_mutex);
}

void device_link_remove(void *consumer, struct device *supplier)
{
	if (WARN_ON(consumer == supplier))
		return;
	mutex_lock(&links_write_mutex);
	struct device_link *link;
	list_for_each_entry(link, &supplier->links.consumers, s_node)
		if (link->consumer == consumer) {
			device_link_put_kref(link);
			break;
		}
	mutex_unlock(&links_write_mutex);
}

int links_check_suppliers(struct device *dev)
{
	mutex_lock(&supplier_wait_lock);
	if (!list_empty(&dev->links.needs_suppliers) && dev->links.need_for_probe) {
		mutex_unlock(&supplier_wait_lock);
		return -EPROBE_DEFER;
	}
	mutex_unlock(&supplier_wait_lock);

	int ret = 0;
	mutex_lock(&links_write_mutex);
	struct device_link *link;
	list_for_each_entry(link, &dev->links.suppliers, c_node) {
		if (!link_is_managed(link))
			continue;
		if (link->status != DL_STATE_AVAILABLE && !(link->flags & DL_FLAG_SYNC_STATE_ONLY)) {
			// Undo this pass: links already marked go back to what their supplier allows.
			struct device_link *l;
			list_for_each_entry(l, &dev->links.suppliers, c_node) {
				if (!link_is_managed(l) || l->status != DL_STATE_CONSUMER_PROBE)
					continue;
				if (l->supplier->links.status == DL_DEV_DRIVER_BOUND) {
					set_link_state(l, DL_STATE_AVAILABLE);
				} else {
					WARN_ON(!(l->flags & DL_FLAG_SYNC_STATE_ONLY));
					set_link_state(l, DL_STATE_DORMANT);
				}
			}
			ret = -EPROBE_DEFER;
			break;
		}
		set_link_state(link, DL_STATE_CONSUMER_PROBE);
	}
	dev->links.status = DL_DEV_PROBING;
	mutex_unlock(&links_write_mutex);
	return ret;
}

void links_driver_bound(struct device *dev)
{
	LIST_HEAD(sync_list);
	mutex_lock(&supplier_wait_lock);
	list_del_init(&dev->links.needs_suppliers);
	mutex_unlock(&supplier_wait_lock);
	device_remove_waiting_attr(dev);

	mutex_lock(&links_write_mutex);
	struct device_link *link, *ln;
	list_for_each_entry(link, &dev->links.consumers, s_node) {
		if (!link_is_managed(link))
			continue;
		if (link->status == DL_STATE_CONSUMER_PROBE || link->status == DL_STATE_ACTIVE)
			continue;
		WARN_ON(link->status != DL_STATE_DORMANT);
		set_link_state(link, DL_STATE_AVAILABLE);
		if (link->flags & DL_FLAG_AUTOPROBE_CONSUMER)
			driver_deferred_probe_add(link->consumer);
	}
	defer_or_queue_sync_state(dev, &sync_list);
	list_for_each_entry_safe(link, ln, &dev->links.suppliers, c_node) {
		if (!link_is_managed(link))
			continue;
		if (link->flags & DL_FLAG_SYNC_STATE_ONLY) {
			link_drop_managed(link);
		} else {
			WARN_ON(link->status != DL_STATE_CONSUMER_PROBE);
			set_link_state(link, DL_STATE_ACTIVE);
		}
		defer_or_queue_sync_state(link->supplier, &sync_list);
	}
	dev->links.status = DL_DEV_DRIVER_BOUND;
	mutex_unlock(&links_write_mutex);
	run_sync_state_list(&sync_list, dev);
}

void links_no_driver(struct device *dev)
{
	mutex_lock(&links_write_mutex);
	struct device_link *link;
	list_for_each_entry(link, &dev->links.consumers, s_node) {
		if (!link_is_managed(link))
			continue;
		if (link->status == DL_STATE_CONSUMER_PROBE || link->status == DL_STATE_ACTIVE)
			set_link_state(link, DL_STATE_DORMANT);
	}
	consumer_links_fall_back(dev);
	mutex_unlock(&links_write_mutex);
}

void links_driver_cleanup(struct device *dev)
{
	mutex_lock(&links_write_mutex);
	struct device_link *link, *ln;
	list_for_each_entry_safe_reverse(link, ln, &dev->links.consumers, s_node) {
		if (!link_is_managed(link))
			continue;
		WARN_ON(link->flags & DL_FLAG_AUTOREMOVE_CONSUMER);
		WARN_ON(link->status != DL_STATE_SUPPLIER_UNBIND);
		if (link->status == DL_STATE_SUPPLIER_UNBIND && (link->flags & DL_FLAG_AUTOREMOVE_SUPPLIER))
			link_drop_managed(link);
		else
			set_link_state(link, DL_STATE_DORMANT);
	}
	list_del_init(&dev->links.defer_hook);
	consumer_links_fall_back(dev);
	mutex_unlock(&links_write_mutex);
}

bool links_busy(struct device *dev)
{
	bool ret = false;
	mutex_lock(&links_write_mutex);
	struct device_link *link;
	list_for_each_entry(link, &dev->links.consumers, s_node) {
		if (!link_is_managed(link))
			continue;
		if (link->status == DL_STATE_CONSUMER_PROBE || link->status == DL_STATE_ACTIVE) {
			ret = true;
			break;
		}
		set_link_state(link, DL_STATE_SUPPLIER_UNBIND);
	}
	dev->links.status = DL_DEV_UNBINDING;
	mutex_unlock(&links_write_mutex);
	return ret;
}

void links_unbind_consumers(struct device *dev)
{
start:
	mutex_lock(&links_write_mutex);
	struct device_link *link;
	list_for_each_entry(link, &dev->links.consumers, s_node) {
		if (!link_is_managed(link) || (link->flags & DL_FLAG_SYNC_STATE_ONLY))
			continue;
		enum device_link_state status = link->status;
		if (status == DL_STATE_CONSUMER_PROBE) {
			mutex_unlock(&links_write_mutex);
			wait_for_device_probe();
			goto start;
		}
		set_link_state(link, DL_STATE_SUPPLIER_UNBIND);
		if (status == DL_STATE_ACTIVE) {
			struct device *consumer = get_device(link->consumer);
			mutex_unlock(&links_write_mutex);
			device_release_driver_common(consumer, nullptr, consumer->parent);
			put_device(consumer);
			goto start;
		}
	}
	mutex_unlock(&links_write_mutex);
}

void links_purge(struct device *dev)
{
	if (dev->class_ == &devlink_class)
		return;
	mutex_lock(&supplier_wait_lock);
	list_del_init(&dev->links.needs_suppliers);
	mutex_unlock(&supplier_wait_lock);

	mutex_lock(&links_write_mutex);
	struct device_link *link, *ln;
	list_for_each_entry_safe_reverse(link, ln, &dev->links.suppliers, c_node) {
		WARN_ON(link->status == DL_STATE_ACTIVE);
		__device_link_del(&link->kref);
	}
	list_for_each_entry_safe_reverse(link, ln, &dev->links.consumers, s_node) {
		WARN_ON(link->status != DL_STATE_DORMANT && link->status != DL_STATE_NONE);
		__device_link_del(&link->kref);
	}
	mutex_unlock(&links_write_mutex);
}

int device_links_read_lock(void) { return srcu_read_lock(&links_srcu); }
void device_links_read_unlock(int idx) { srcu_read_unlock(&links_srcu, idx); }

void device_reorder_last(struct device *dev)
{
	int idx = srcu_read_lock(&links_srcu);
	device_pm_lock();
	device_reorder_to_tail(dev, nullptr);
	device_pm_unlock();
	srcu_read_unlock(&links_srcu, idx);
}

void device_links_supplier_sync_state_pause(void)
{
	mutex_lock(&links_write_mutex);
	sync_state_pause_count++;
	mutex_unlock(&links_write_mutex);
}

void device_links_supplier_sync_state_resume(void)
{
	LIST_HEAD(sync_list);
	mutex_lock(&links_write_mutex);
	if (!sync_state_pause_count) {
		WARN(true, "Unmatched sync_state pause/resume!");
		mutex_unlock(&links_write_mutex);
		return;
	}
	if (!--sync_state_pause_count) {
		struct device *dev, *tmp;
		list_for_each_entry_safe(dev, tmp, &sync_state_deferred, links.defer_hook) {
			list_del_init(&dev->links.defer_hook);
			queue_sync_state(dev, &sync_list);
		}
	}
	mutex_unlock(&links_write_mutex);
	run_sync_state_list(&sync_list, nullptr);
}

namespace {

int fw_add_links(struct device *dev)
{
	struct fwnode_handle *fwnode = dev->fwnode;
	if (!fwnode || !fwnode->ops || !fwnode->ops->add_links)
		return -EINVAL;
	return fwnode->ops->add_links(fwnode, dev);
}

void retry_waiting_devices(void)
{
	mutex_lock(&supplier_wait_lock);
	struct device *dev, *tmp;
	list_for_each_entry_safe(dev, tmp, &supplier_wait_list, links.needs_suppliers) {
		int ret = fw_add_links(dev);
		if (!ret)
			list_del_init(&dev->links.needs_suppliers);
		else if (ret != -ENODEV)
			dev->links.need_for_probe = false;
	}
	mutex_unlock(&supplier_wait_lock);
}

void wait_for_suppliers(struct device *dev, bool mandatory)
{
	mutex_lock(&supplier_wait_lock);
	if (list_empty(&dev->links.needs_suppliers))
		list_add_tail(&dev->links.needs_suppliers, &supplier_wait_list);
	dev->links.need_for_probe = mandatory;
	mutex_unlock(&supplier_wait_lock);
}

} // namespace

void fwlink_link_device(struct device *dev)
{
	mutex_lock(&fwlink_pause_lock);
	if (!fwlink_pause_count)
		retry_waiting_devices();
	struct fwnode_handle *fwnode = dev->fwnode;
	if (!fwnode->ops || !fwnode->ops->add_links) {
		mutex_unlock(&fwlink_pause_lock);
		return;
	}
	if (fwlink_pause_count) {
		if (list_empty(&dev->links.defer_hook))
			list_add_tail(&dev->links.defer_hook, &fwlink_deferred);
		wait_for_suppliers(dev, true);
	} else {
		int ret = fwnode->ops->add_links(fwnode, dev);
		if (ret)
			wait_for_suppliers(dev, ret == -ENODEV);
	}
	mutex_unlock(&fwlink_pause_lock);
}

void fw_devlink_pause(void)
{
	mutex_lock(&fwlink_pause_lock);
	fwlink_pause_count++;
	mutex_unlock(&fwlink_pause_lock);
}

void fw_devlink_resume(void)
{
	LIST_HEAD(probe_list);
	mutex_lock(&fwlink_pause_lock);
	if (!fwlink_pause_count) {
		WARN(true, "Unmatched fw_devlink pause/resume!");
		mutex_unlock(&fwlink_pause_lock);
		return;
	}
	if (!--fwlink_pause_count) {
		retry_waiting_devices();
		list_splice_tail_init(&fwlink_deferred, &probe_list);
	}
	mutex_unlock(&fwlink_pause_lock);
	struct device *dev, *tmp;
	list_for_each_entry_safe(dev, tmp, &probe_list, links.defer_hook) {
		list_del_init(&dev->links.defer_hook);
		bus_offer_device(dev);
	}
}

extern "C" {
static ssize_t waiting_for_supplier_show(struct device *dev, struct device_attribute *, char *buf)
{
	device_lock(dev);
	mutex_lock(&supplier_wait_lock);
	bool val = !list_empty(&dev->links.needs_suppliers) && dev->links.need_for_probe;
	mutex_unlock(&supplier_wait_lock);
	device_unlock(dev);
	return sysfs_emit(buf, "%u\n", val);
}
}
static DEVICE_ATTR_RO(waiting_for_supplier);

int device_add_waiting_attr(struct device *dev) { return device_create_file(dev, &dev_attr_waiting_for_supplier); }
void device_remove_waiting_attr(struct device *dev) { device_remove_file(dev, &dev_attr_waiting_for_supplier); }

int devlink_class_init(void)
{
	devlink_class.name = "devlink";
	devlink_class.dev_groups = devlink_groups;
	devlink_class.dev_release = devlink_dev_release;
	int ret = class_register(&devlink_class);
	if (ret)
		return ret;
	devlink_class_intf.class_ = &devlink_class;
	devlink_class_intf.add_dev = devlink_add_symlinks;
	devlink_class_intf.remove_dev = devlink_remove_symlinks;
	ret = class_interface_register(&devlink_class_intf);
	if (ret)
		class_unregister(&devlink_class);
	return ret;
}
