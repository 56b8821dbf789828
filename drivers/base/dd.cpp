// Binding devices to drivers: matching, the probe sequence with its set-up and tear-down in
// a fixed order, deferred probing (devices whose probe must wait are retried whenever another
// device binds, and again at the end of start-up), asynchronous probing and unbinding.
#include "base.h"

#include <ombri/pm_runtime.h>

#include <ombri/async.h>
#include <ombri/atomic.h>
#include <ombri/bug.h>
#include <ombri/init.h>
#include <ombri/jiffies.h>
#include <ombri/kstrtox.h>
#include <ombri/printk.h>
#include <ombri/string.h>
#include <ombri/timekeeping.h>
#include <ombri/wait.h>
#include <ombri/workqueue.h>

namespace {

// Joins devices and drivers from either side: device_attach walks the bus's drivers for one
// device, driver_attach walks the devices for one driver, and both end in driver_probe_one and
// really_probe with the device lock held. A probe that must wait puts its device on the pending
// list; a trigger moves that list to the active one, and the work item offers each device to the
// bus again. This mutex guards both lists. driver_bound completes a binding and fires the trigger,
// and device_release_driver_common takes a binding apart.
DEFINE_MUTEX(deferred_probe_lock);
LIST_HEAD(deferred_probe_pending);
LIST_HEAD(deferred_probe_active);
// Counts triggers, so that a probe can tell whether one fired while it was running.
atomic_t deferred_trigger_seq = ATOMIC_INIT(0);
// Stays false until deferred_probe_start, so triggers before that do nothing and deferred devices
// simply collect on the pending list.
bool deferred_probe_enabled;
bool initcalls_finished;
bool probe_defer_all;
atomic_t probes_in_flight = ATOMIC_INIT(0);
DECLARE_WAIT_QUEUE_HEAD(probe_wait);

void deferred_probe_work_fn(struct work_struct *)
{
	mutex_lock(&deferred_probe_lock);
	while (!list_empty(&deferred_probe_active)) {
		struct device_private *priv =
			list_first_entry(&deferred_probe_active, struct device_private, deferred_probe_entry);
		// The reference keeps the device alive while the mutex is dropped. It has to be dropped,
		// because a probe that defers again takes it in driver_deferred_probe_add.
		struct device *dev = get_device(priv->dev);
		// Reinitialising the entry makes it read as empty, which is what lets the device be added
		// to the pending list again.
		list_del_init(&priv->deferred_probe_entry);
		mutex_unlock(&deferred_probe_lock);

		// The retried device goes last in the shutdown and suspend order: it may depend on
		// whatever bound before it.
		device_reorder_last(dev);
		bus_offer_device(dev);

		mutex_lock(&deferred_probe_lock);
		put_device(dev);
	}
	mutex_unlock(&deferred_probe_lock);
}
DECLARE_WORK(deferred_probe_work, deferred_probe_work_fn);

void deferred_probe_timeout_fn(struct work_struct *);
struct delayed_work deferred_probe_timeout_work;

} // namespace

// Seconds to wait after start-up: negative means no time limit, zero means the limit has passed.
int deferred_probe_timeout = -1;
char async_probe_names[256];

void driver_deferred_probe_add(struct device *dev)
{
	mutex_lock(&deferred_probe_lock);
	// A non-empty entry is already on the pending or the active list, so adding a device twice has
	// no effect.
	if (list_empty(&dev->p->deferred_probe_entry))
		list_add_tail(&dev->p->deferred_probe_entry, &deferred_probe_pending);
	mutex_unlock(&deferred_probe_lock);
}

void deferred_probe_del(struct device *dev)
{
	mutex_lock(&deferred_probe_lock);
	if (!list_empty(&dev->p->deferred_probe_entry))
		list_del_init(&dev->p->deferred_probe_entry);
	mutex_unlock(&deferred_probe_lock);
}

void deferred_probe_trigger(void)
{
	if (!deferred_probe_enabled)
		return;
	mutex_lock(&deferred_probe_lock);
	atomic_inc(&deferred_trigger_seq);
	// Appends to the active list, so devices still waiting from an earlier trigger keep their
	// place in front.
	list_splice_tail_init(&deferred_probe_pending, &deferred_probe_active);
	mutex_unlock(&deferred_probe_lock);
	queue_work(system_unbound_wq, &deferred_probe_work);
}

void probe_block_all(void)
{
	// Set before waiting: probes that start from now on are deferred, and the wait covers those
	// already past the check.
	probe_defer_all = true;
	wait_for_device_probe();
}

void probe_unblock_all(void)
{
	probe_defer_all = false;
	deferred_probe_trigger();
}

// Tells a driver what to do about a missing supplier: defer while initcalls run, then -ETIMEDOUT
// if the limit is zero, otherwise -ENODEV. A limit that is negative or still running therefore
// gives -ENODEV.
int driver_deferred_probe_check_state(struct device *dev)
{
	if (!initcalls_finished)
		return -EPROBE_DEFER;
	if (!deferred_probe_timeout) {
		dev_WARN(dev, "deferred probe timeout, ignoring dependency");
		return -ETIMEDOUT;
	}
	dev_warn(dev, "ignoring dependency for device, assuming no driver");
	return -ENODEV;
}

// Unlike the function above, goes on deferring after initcalls until the limit is zero; with the
// default of -1 it defers without end.
int driver_deferred_probe_check_state_continue(struct device *dev)
{
	if (initcalls_finished && !deferred_probe_timeout) {
		dev_WARN(dev, "deferred probe timeout, ignoring dependency");
		return -ETIMEDOUT;
	}
	return -EPROBE_DEFER;
}

namespace {

void deferred_probe_timeout_fn(struct work_struct *)
{
	// Zeroed before the retry, so that drivers asking the check functions during it get -ETIMEDOUT
	// instead of waiting longer.
	deferred_probe_timeout = 0;
	deferred_probe_trigger();
	// Waits for the retry to finish, so the list below names the devices that are still stuck.
	flush_work(&deferred_probe_work);

	mutex_lock(&deferred_probe_lock);
	struct device_private *priv;
	list_for_each_entry(priv, &deferred_probe_pending, deferred_probe_entry)
		dev_info(priv->dev, "deferred probe pending\n");
	mutex_unlock(&deferred_probe_lock);
}

int deferred_probe_timeout_setup(char *str)
{
	int timeout;
	// kstrtoint returns zero on success; text that is not a number leaves the earlier value.
	if (!kstrtoint(str, 10, &timeout))
		deferred_probe_timeout = timeout;
	return 1;
}

int save_async_options(char *buf)
{
	if (strlen(buf) >= sizeof(async_probe_names))
		pr_warn("Too long list of driver names for 'driver_async_probe'!\n");
	// At most 255 characters are kept, leaving one byte for the terminator. A longer list is cut
	// there, perhaps in the middle of a name.
	size_t n = strnlen(buf, sizeof(async_probe_names) - 1);
	memcpy(async_probe_names, buf, n);
	async_probe_names[n] = '\0';
	return 1;
}

} // namespace

__setup("deferred_probe_timeout=", deferred_probe_timeout_setup);
__setup("driver_async_probe=", save_async_options);

// The end of start-up: deferred devices are retried once with initcalls still counted as
// running and once after, so that providers asking driver_deferred_probe_check_state stop
// waiting for suppliers that never came.
int deferred_probe_start(void)
{
	deferred_probe_enabled = true;
	deferred_probe_trigger();
	flush_work(&deferred_probe_work);
	initcalls_finished = true;
	deferred_probe_trigger();
	flush_work(&deferred_probe_work);
	// Zero counts as already expired and a negative value as no limit, so neither starts the
	// timer.
	if (deferred_probe_timeout > 0) {
		INIT_DELAYED_WORK(&deferred_probe_timeout_work, deferred_probe_timeout_fn);
		schedule_delayed_work(&deferred_probe_timeout_work, (unsigned long)deferred_probe_timeout * HZ);
	}
	return 0;
}

late_initcall_sync(deferred_probe_start);

// Bound means being on the driver's device list. dev->driver alone does not show it, since
// really_probe sets that before the probe has succeeded.
bool device_is_bound(struct device *dev) { return dev->p && klist_node_attached(&dev->p->driver_node); }

namespace {

void driver_bound(struct device *dev)
{
	if (device_is_bound(dev)) {
		pr_warn("%s: device %s already bound\n", __func__, kobject_name(&dev->kobj));
		return;
	}
	klist_add_tail(&dev->p->driver_node, &dev->driver->p->devices);
	links_driver_bound(dev);
	device_pm_note_callbacks(dev);
	// Comes before the trigger, so that this device is not itself moved to the active list and
	// offered again.
	deferred_probe_del(dev);
	// The device may be the supplier that others are waiting for.
	deferred_probe_trigger();
	bus_notify(dev, BUS_NOTIFY_BOUND_DRIVER);
	kobject_uevent(&dev->kobj, KOBJ_BIND);
}

ssize_t coredump_store(struct device *dev, struct device_attribute *, const char *, size_t count)
{
	device_lock(dev);
	if (dev->driver->coredump)
		dev->driver->coredump(dev);
	device_unlock(dev);
	return (ssize_t)count;
}
DEVICE_ATTR_WO(coredump);

ssize_t state_synced_show(struct device *dev, struct device_attribute *, char *buf)
{
	device_lock(dev);
	bool val = dev->state_synced;
	device_unlock(dev);
	return sysfs_emit(buf, "%u\n", val);
}
DEVICE_ATTR_RO(state_synced);

int driver_sysfs_add(struct device *dev)
{
	bus_notify(dev, BUS_NOTIFY_BIND_DRIVER);
	int ret = sysfs_create_link(&dev->driver->p->dir_obj, &dev->kobj, kobject_name(&dev->kobj));
	if (ret)
		return ret;
	ret = sysfs_create_link(&dev->kobj, &dev->driver->p->dir_obj, "driver");
	// Both links exist or neither does: a failed second link takes the first one back.
	if (ret)
		sysfs_remove_link(&dev->driver->p->dir_obj, kobject_name(&dev->kobj));
	return ret;
}

void driver_sysfs_remove(struct device *dev)
{
	struct device_driver *drv = dev->driver;
	if (drv) {
		if (drv->coredump)
			device_remove_file(dev, &dev_attr_coredump);
		sysfs_remove_link(&drv->p->dir_obj, kobject_name(&dev->kobj));
		sysfs_remove_link(&dev->kobj, "driver");
	}
}

bool dev_has_sync_state(struct device *dev)
{
	return (dev->driver && dev->driver->sync_state) || (dev->bus && dev->bus->sync_state);
}

void device_remove_probe_attrs(struct device *dev)
{
	device_remove_file(dev, &dev_attr_state_synced);
	device_remove_groups(dev, dev->driver->dev_groups);
}

// The bus's remove takes precedence over the driver's, the same choice really_probe makes for
// probe.
void call_remove(struct device *dev)
{
	if (dev->bus->remove)
		dev->bus->remove(dev);
	else if (dev->driver->remove)
		dev->driver->remove(dev);
}

// Returns 1 when bound and 0 when the attempt failed but other drivers may try. A negative value
// means that probing was blocked, a supplier check failed or old resources were found. The caller
// holds the device lock.
int really_probe(struct device *dev, struct device_driver *drv)
{
	int ret;
	// Guards against a lost wake-up. If the supplier binds while this probe runs, its trigger
	// finds this device on no list. Say the count is 5 here and 6 when the device is deferred: it
	// then fires a trigger of its own, or it could wait for one that never comes.
	int local_trigger_count = atomic_read(&deferred_trigger_seq);

	if (probe_defer_all) {
		driver_deferred_probe_add(dev);
		return -EPROBE_DEFER;
	}
	ret = links_check_suppliers(dev);
	if (ret == -EPROBE_DEFER) {
		driver_deferred_probe_add(dev);
		if (local_trigger_count != atomic_read(&deferred_trigger_seq))
			deferred_probe_trigger();
		return ret;
	}
	if (ret)
		return ret;

	atomic_inc(&probes_in_flight);
	// The failure path and unbinding drain the whole list, so a probe has to start with an empty
	// one.
	if (!list_empty(&dev->devres_head)) {
		dev_crit(dev, "Resources present before probing\n");
		ret = -EBUSY;
		goto done;
	}
	// Set before the calls below, because driver_sysfs_add and the bus callbacks work from
	// dev->driver.
	dev->driver = drv;
	// No pin control in this build: there are no pin states to select.
	if (dev->bus->dma_configure) {
		ret = dev->bus->dma_configure(dev);
		if (ret)
			goto probe_failed;
	}
	ret = driver_sysfs_add(dev);
	if (ret) {
		pr_err("%s: driver_sysfs_add(%s) failed\n", __func__, dev_name(dev));
		goto probe_failed;
	}
	if (dev->pm_domain && dev->pm_domain->activate) {
		ret = dev->pm_domain->activate(dev);
		if (ret)
			goto probe_failed;
	}
	if (dev->bus->probe)
		ret = dev->bus->probe(dev);
	else if (drv->probe)
		ret = drv->probe(dev);
	if (ret)
		goto probe_failed;
	// The probe has already succeeded here, so a failure from now on must call remove before the
	// common unwinding.
	if (device_add_groups(dev, drv->dev_groups)) {
		dev_err(dev, "device_add_groups() failed\n");
		call_remove(dev);
		ret = -ENOMEM;
		goto probe_failed;
	}
	// The file exists only where the driver or the bus has a sync_state callback. On failure the
	// steps are undone in reverse order.
	if (dev_has_sync_state(dev) && device_create_file(dev, &dev_attr_state_synced)) {
		dev_err(dev, "state_synced sysfs add failed\n");
		device_remove_groups(dev, drv->dev_groups);
		call_remove(dev);
		ret = -ENOMEM;
		goto probe_failed;
	}
	if (dev->pm_domain && dev->pm_domain->sync)
		dev->pm_domain->sync(dev);
	driver_bound(dev);
	ret = 1;
	goto done;

// Managed resources are released while dev->driver is still set, and driver_sysfs_remove needs
// that pointer to find the links. Only then are the driver and its data cleared, leaving the
// device ready for another driver.
probe_failed:
	bus_notify(dev, BUS_NOTIFY_DRIVER_NOT_BOUND);
	links_no_driver(dev);
	devres_drain_device(dev);
	dev->dma_ops = nullptr;
	driver_sysfs_remove(dev);
	dev->driver = nullptr;
	dev_set_drvdata(dev, nullptr);
	if (dev->pm_domain && dev->pm_domain->dismiss)
		dev->pm_domain->dismiss(dev);
	pm_runtime_dev_reset(dev);
	dev->power.driver_flags = 0;
	switch (ret) {
	case -EPROBE_DEFER:
		driver_deferred_probe_add(dev);
		if (local_trigger_count != atomic_read(&deferred_trigger_seq))
			deferred_probe_trigger();
		break;
	// These two codes mean that the driver does not want the device, which is no cause for a
	// warning.
	case -ENODEV:
	case -ENXIO:
		break;
	default:
		pr_warn("%s: probe of %s failed with error %d\n", drv->name, dev_name(dev), ret);
	}
	// Other drivers may still try the device.
	ret = 0;
done:
	// The count drops before the wake-up, so that a waiter in wait_for_device_probe sees the new
	// value when it tests again.
	atomic_dec(&probes_in_flight);
	wake_up_all(&probe_wait);
	return ret;
}

int driver_probe_one(struct device_driver *drv, struct device *dev)
{
	if (!device_is_registered(dev))
		return -ENODEV;
	// The device's parent and suppliers stay powered while the driver probes.
	pm_runtime_get_suppliers(dev);
	if (dev->parent)
		pm_runtime_get_sync(dev->parent);
	// Lets pending runtime power requests settle, so that none runs alongside the probe.
	pm_runtime_barrier(dev);
	int ret;
	if (!initcall_debug) {
		ret = really_probe(dev, drv);
	} else {
		u64 calltime = ktime_get_ns();
		ret = really_probe(dev, drv);
		long long usecs = (long long)((ktime_get_ns() - calltime) / 1000);
		dev_dbg(dev, "probe of %s returned %d after %lld usecs\n", dev_name(dev), ret, (long long)usecs);
	}
	// From here the power references are given back in the reverse of the order they were taken.
	pm_request_idle(dev);
	if (dev->parent)
		pm_runtime_put(dev->parent);
	pm_runtime_put_suppliers(dev);
	return ret;
}

// The driver's own probe_type wins; the command-line list is asked only when it states no
// preference.
bool driver_wants_async_probe(struct device_driver *drv)
{
	switch (drv->probe_type) {
	case PROBE_PREFER_ASYNCHRONOUS:
		return true;
	case PROBE_FORCE_SYNCHRONOUS:
		return false;
	default:
		break;
	}
	size_t len = strlen(drv->name);
	for (const char *p = async_probe_names; *p;) {
		const char *comma = strchr(p, ',');
		size_t n = comma ? (size_t)(comma - p) : strlen(p);
		// Comparing lengths first rules out prefixes. With "abc,de" and a driver named "de", the
		// first entry has length 3 and is passed over, and the second matches.
		if (n == len && !strncmp(p, drv->name, n))
			return true;
		if (!comma)
			break;
		p = comma + 1;
	}
	return false;
}

// Carries one walk over the drivers. With check_async set, only drivers whose preference equals
// want_async are probed; have_async reports back that a matching driver wants asynchronous
// probing.
struct device_attach_data {
	struct device *dev;
	bool check_async;
	bool want_async;
	bool have_async;
};

// Zero lets the walk go on to the next driver; any other value ends it, be it a successful bind or
// an error.
int device_try_driver(struct device_driver *drv, void *_data)
{
	auto *data = (device_attach_data *)_data;
	struct device *dev = data->dev;
	int ret = bus_match_driver(drv, dev);
	if (ret == 0)
		return 0;
	if (ret == -EPROBE_DEFER) {
		driver_deferred_probe_add(dev);
		return ret;
	}
	if (ret < 0)
		return ret;
	bool async_allowed = driver_wants_async_probe(drv);
	// Noted before the filter below, so a synchronous pass that skips the driver still tells
	// device_attach_common that a second pass is needed.
	if (async_allowed)
		data->have_async = true;
	if (data->check_async && async_allowed != data->want_async)
		return 0;
	return driver_probe_one(drv, dev);
}

void device_attach_async_work(void *_dev, async_cookie_t)
{
	auto *dev = (struct device *)_dev;
	device_attach_data data = {dev, true, true, false};
	device_lock(dev);
	// The lock was free between scheduling and now, so the device may have been removed or bound
	// in the meantime.
	if (!dev->p->gone && !dev->driver)
		bus_for_each_drv(dev->bus, nullptr, &data, device_try_driver);
	device_unlock(dev);
	// Drops the reference that device_attach_common took when it scheduled this work.
	put_device(dev);
}

int device_attach_common(struct device *dev, bool allow_async)
{
	int ret = 0;
	bool async = false;

	device_lock(dev);
	if (dev->p->gone)
		goto out_unlock;
	// A driver set in advance is bound without probing. If that fails, the pointer is cleared and
	// 0 is returned.
	if (dev->driver) {
		if (device_is_bound(dev)) {
			ret = 1;
			goto out_unlock;
		}
		ret = device_bind_driver(dev);
		if (ret == 0)
			ret = 1;
		else {
			dev->driver = nullptr;
			ret = 0;
		}
	} else {
		// With allow_async, this pass probes only drivers that want synchronous probing. If none
		// binds and an asynchronous one matched, the rest is left to device_attach_async_work.
		device_attach_data data = {dev, allow_async, false, false};
		ret = bus_for_each_drv(dev->bus, nullptr, &data, device_try_driver);
		if (!ret && allow_async && data.have_async) {
			get_device(dev);
			async = true;
		}
	}
out_unlock:
	device_unlock(dev);
	// Scheduled after unlocking, because the work takes the same device lock and would block on it
	// if run in place.
	if (async)
		async_schedule(device_attach_async_work, dev);
	return ret;
}

int driver_try_device(struct device *dev, void *data);

void driver_attach_async_work(void *_dev, async_cookie_t)
{
	auto *dev = (struct device *)_dev;
	device_lock(dev);
	struct device_driver *drv = dev->p->async_probe_driver;
	if (dev->parent && dev->bus->need_parent_lock)
		device_lock(dev->parent);
	// Checked again under the lock, since the device may have gone or found a driver after the
	// work was scheduled.
	if (!dev->p->gone && !dev->driver && drv)
		driver_probe_one(drv, dev);
	if (dev->parent && dev->bus->need_parent_lock)
		device_unlock(dev->parent);
	device_unlock(dev);
	put_device(dev);
}

// Returns 0 in every case, so the walk reaches all devices on the bus: one driver can serve many,
// and trouble with one device must not keep it from the others.
int driver_try_device(struct device *dev, void *data)
{
	auto *drv = (struct device_driver *)data;
	int ret = bus_match_driver(drv, dev);
	if (ret == 0)
		return 0;
	if (ret == -EPROBE_DEFER) {
		driver_deferred_probe_add(dev);
		return 0;
	}
	if (ret < 0)
		return 0;
	if (driver_wants_async_probe(drv)) {
		device_lock(dev);
		if (!dev->driver) {
			// The scheduled work drops this reference when it is done.
			get_device(dev);
			dev->p->async_probe_driver = drv;
			device_unlock(dev);
			async_schedule(driver_attach_async_work, dev);
			return 0;
		}
		device_unlock(dev);
		return 0;
	}
	driver_bind_device(drv, dev);
	return 0;
}

} // namespace

int bus_match_driver(struct device_driver *drv, struct device *dev)
{
	// A bus without a match callback accepts every pairing.
	return drv->bus->match ? drv->bus->match(dev, drv) : 1;
}

// Binds without calling probe. dev->driver must already be set, because driver_sysfs_add and
// driver_bound both read it.
int device_bind_driver(struct device *dev)
{
	int ret = driver_sysfs_add(dev);
	if (!ret)
		driver_bound(dev);
	else
		bus_notify(dev, BUS_NOTIFY_DRIVER_NOT_BOUND);
	return ret;
}

int device_attach(struct device *dev) { return device_attach_common(dev, false); }

void device_initial_probe(struct device *dev) { (void)device_attach_common(dev, true); }

int driver_attach(struct device_driver *drv) { return bus_for_each_dev(drv->bus, nullptr, drv, driver_try_device); }

int driver_bind_device(struct device_driver *drv, struct device *dev)
{
	int ret = 0;
	// The parent is locked before the device, and only on buses that ask for it.
	if (dev->parent && dev->bus->need_parent_lock)
		device_lock(dev->parent);
	device_lock(dev);
	// A device that is gone or already has a driver is left alone, and the result is 0.
	if (!dev->p->gone && !dev->driver)
		ret = driver_probe_one(drv, dev);
	device_unlock(dev);
	if (dev->parent && dev->bus->need_parent_lock)
		device_unlock(dev->parent);
	return ret;
}

// Looks only at probes running now; deferred devices and scheduled asynchronous work do not count.
int driver_probe_done(void) { return atomic_read(&probes_in_flight) ? -EBUSY : 0; }

void wait_for_device_probe(void)
{
	// Retries already queued finish first, then probes in flight, and last the asynchronous work.
	// Devices left on the pending list are not waited for.
	flush_work(&deferred_probe_work);
	wait_event(probe_wait, atomic_read(&probes_in_flight) == 0);
	async_synchronize_full();
}

void device_release_driver_common(struct device *dev, struct device_driver *drv, struct device *parent)
{
	if (parent && dev->bus->need_parent_lock)
		device_lock(parent);
	device_lock(dev);
	// With a null drv whichever driver is bound is released; otherwise only that one, so a device
	// that has since moved to another driver is untouched.
	if (drv ? dev->driver != drv : !dev->driver)
		goto out;
	drv = dev->driver;
	pm_runtime_get_sync(dev);
	// Consumers must let go before their supplier does. The locks are dropped while they are
	// unbound, so the driver is compared again afterwards, and the loop repeats in case a new
	// consumer has bound.
	while (links_busy(dev)) {
		device_unlock(dev);
		if (parent && dev->bus->need_parent_lock)
			device_unlock(parent);
		links_unbind_consumers(dev);
		if (parent && dev->bus->need_parent_lock)
			device_lock(parent);
		device_lock(dev);
		if (dev->driver != drv) {
			// Balances the pm_runtime_get_sync above, as this exit skips the normal put.
			pm_runtime_put(dev);
			goto out;
		}
	}
	driver_sysfs_remove(dev);
	bus_notify(dev, BUS_NOTIFY_UNBIND_DRIVER);
	pm_runtime_put_sync(dev);
	device_remove_probe_attrs(dev);
	call_remove(dev);
	links_driver_cleanup(dev);
	// Comes after remove, since the driver's callback may still use its managed resources.
	devres_drain_device(dev);
	dev->dma_ops = nullptr;
	dev->driver = nullptr;
	dev_set_drvdata(dev, nullptr);
	if (dev->pm_domain && dev->pm_domain->dismiss)
		dev->pm_domain->dismiss(dev);
	pm_runtime_dev_reset(dev);
	dev->power.driver_flags = 0;
	// From here device_is_bound is false, and driver_unbind_all no longer finds the device.
	klist_remove(&dev->p->driver_node);
	device_pm_note_callbacks(dev);
	bus_notify(dev, BUS_NOTIFY_UNBOUND_DRIVER);
	kobject_uevent(&dev->kobj, KOBJ_UNBIND);
out:
	device_unlock(dev);
	if (parent && dev->bus->need_parent_lock)
		device_unlock(parent);
}

// Passes no parent, so the parent is not locked even on a bus that needs it; device_driver_unbind
// does lock it.
void device_release_driver(struct device *dev) { device_release_driver_common(dev, nullptr, nullptr); }

void device_driver_unbind(struct device *dev) { device_release_driver_common(dev, nullptr, dev->parent); }

void driver_unbind_all(struct device_driver *drv)
{
	if (driver_wants_async_probe(drv))
		async_synchronize_full();
	for (;;) {
		spin_lock(&drv->p->devices.k_lock);
		if (list_empty(&drv->p->devices.k_list)) {
			spin_unlock(&drv->p->devices.k_lock);
			break;
		}
		// Devices are added at the tail, so the most recently bound one is released first.
		struct klist_node *n = list_last_entry(&drv->p->devices.k_list, struct klist_node, n_node);
		struct device *dev = to_device_private_driver(n)->dev;
		// Taken under the spinlock, so the device cannot vanish once the lock is dropped. The
		// release takes a sleeping lock and so cannot run under the spinlock.
		get_device(dev);
		spin_unlock(&drv->p->devices.k_lock);
		device_release_driver_common(dev, drv, dev->parent);
		put_device(dev);
	}
}

void driver_detach(struct device_driver *drv) { driver_unbind_all(drv); }
