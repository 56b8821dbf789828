// The list of devices that take part in power management, in the order they were added:
// device links move consumers behind their suppliers, so that walking it forwards suspends
// consumers last and resumes suppliers first. Also the record of which devices have any
// system-sleep callback at all.
#include "../base.h"

#include <ombri/pm_runtime.h>
#include <ombri/pm_wakeup.h>
#include <ombri/export.h>
#include <ombri/printk.h>

namespace {

DEFINE_MUTEX(pm_device_list_mutex);
LIST_HEAD(pm_device_list);

bool pm_ops_empty(const struct dev_pm_ops *ops)
{
	return !ops || !(ops->prepare || ops->suspend || ops->suspend_late || ops->suspend_noirq || ops->resume_noirq ||
			 ops->resume_early || ops->resume || ops->complete);
}

} // namespace

void device_pm_lock(void) { mutex_lock(&pm_device_list_mutex); }
void device_pm_unlock(void) { mutex_unlock(&pm_device_list_mutex); }

// Devices that are on the list are registered; callers of device_link_add hold the lock.
bool device_pm_initialized(struct device *dev) { return dev->power.in_dpm_list; }

void device_pm_list_init(struct device *dev)
{
	dev->power.is_prepared = false;
	dev->power.is_suspended = false;
	dev->power.is_noirq_suspended = false;
	dev->power.is_late_suspended = false;
	init_completion(&dev->power.completion);
	// A device nobody has reset counts as done.
	complete_all(&dev->power.completion);
	dev->power.wakeup = nullptr;
	INIT_LIST_HEAD(&dev->power.entry);
}

void device_pm_note_callbacks(struct device *dev)
{
	bool none = (!dev->bus || (pm_ops_empty(dev->bus->pm) && !dev->bus->suspend && !dev->bus->resume)) &&
		    (!dev->class_ || pm_ops_empty(dev->class_->pm)) && (!dev->type || pm_ops_empty(dev->type->pm)) &&
		    (!dev->pm_domain || pm_ops_empty(&dev->pm_domain->ops)) &&
		    (!dev->driver || (pm_ops_empty(dev->driver->pm) && !dev->driver->suspend && !dev->driver->resume));
	unsigned long flags;
	spin_lock_irqsave(&dev->power.lock, flags);
	dev->power.no_pm_callbacks = none;
	spin_unlock_irqrestore(&dev->power.lock, flags);
}

void device_pm_list_add(struct device *dev)
{
	if (dev->power.no_pm)
		return;
	device_pm_note_callbacks(dev);
	mutex_lock(&pm_device_list_mutex);
	if (dev->parent && dev->parent->power.is_prepared)
		dev_warn(dev, "parent %s should not be sleeping\n", dev_name(dev->parent));
	list_add_tail(&dev->power.entry, &pm_device_list);
	dev->power.in_dpm_list = true;
	mutex_unlock(&pm_device_list_mutex);
}

void device_pm_list_remove(struct device *dev)
{
	if (dev->power.no_pm)
		return;
	complete_all(&dev->power.completion);
	mutex_lock(&pm_device_list_mutex);
	list_del_init(&dev->power.entry);
	dev->power.in_dpm_list = false;
	mutex_unlock(&pm_device_list_mutex);
	device_wakeup_disable(dev);
	pm_runtime_dev_teardown(dev);
	device_pm_note_callbacks(dev);
}

// The callers hold the list mutex.
void device_pm_list_move_before(struct device *deva, struct device *devb)
{
	list_move_tail(&deva->power.entry, &devb->power.entry);
}

void device_pm_list_move_after(struct device *deva, struct device *devb)
{
	list_move(&deva->power.entry, &devb->power.entry);
}

void device_pm_list_move_last(struct device *dev)
{
	if (!list_empty(&dev->power.entry))
		list_move_tail(&dev->power.entry, &pm_device_list);
}

void dpm_for_each_dev(void *data, void (*fn)(struct device *, void *))
{
	if (!fn)
		return;
	mutex_lock(&pm_device_list_mutex);
	struct device *dev;
	list_for_each_entry(dev, &pm_device_list, power.entry)
		fn(dev, data);
	mutex_unlock(&pm_device_list_mutex);
}
EXPORT_SYMBOL_GPL(dpm_for_each_dev);
