// PLACEHOLDER for the wake-up core, until system sleep and runtime power management land
// (that work deletes this file): nothing suspends the system yet, so there is no suspend to
// abort and no hold to count; the first interrupt reported is kept as the wake-up source.
// What a driver says about waking is recorded on the device and answered as said.
#include <ombri/device.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/pm_wakeup.h>
#include <ombri/slab.h>
#include <ombri/string.h>

unsigned int pm_wakeup_irq;

void pm_system_irq_wakeup(unsigned int irq_number)
{
	if (!pm_wakeup_irq)
		pm_wakeup_irq = irq_number;
}

void device_set_wakeup_capable(struct device *dev, bool capable)
{
	dev->power.can_wakeup = capable;
	if (!capable)
		dev->power.should_wakeup = false;
}
EXPORT_SYMBOL_GPL(device_set_wakeup_capable);

int device_wakeup_enable(struct device *dev)
{
	if (!dev || !dev->power.can_wakeup)
		return -EINVAL;
	dev->power.should_wakeup = true;
	return 0;
}
EXPORT_SYMBOL_GPL(device_wakeup_enable);

int device_wakeup_disable(struct device *dev)
{
	if (!dev || !dev->power.can_wakeup)
		return -EINVAL;
	dev->power.should_wakeup = false;
	return 0;
}
EXPORT_SYMBOL_GPL(device_wakeup_disable);

int device_init_wakeup(struct device *dev, bool enable)
{
	if (!dev)
		return -EINVAL;
	if (enable) {
		device_set_wakeup_capable(dev, true);
		return device_wakeup_enable(dev);
	}
	device_set_wakeup_capable(dev, false);
	return 0;
}
EXPORT_SYMBOL_GPL(device_init_wakeup);

bool device_can_wakeup(struct device *dev) { return dev->power.can_wakeup; }
EXPORT_SYMBOL_GPL(device_can_wakeup);

bool device_may_wakeup(struct device *dev) { return dev->power.can_wakeup && dev->power.should_wakeup; }
EXPORT_SYMBOL_GPL(device_may_wakeup);

// Nothing can suspend yet, so a hold has nothing to hold off.
void pm_stay_awake(struct device *dev) { (void)dev; }
EXPORT_SYMBOL_GPL(pm_stay_awake);
void pm_relax(struct device *dev) { (void)dev; }
EXPORT_SYMBOL_GPL(pm_relax);

int dev_pm_set_wake_irq(struct device *dev, int irq)
{
	if (!dev || irq <= 0)
		return -EINVAL;
	if (dev->power.wakeirq)
		return -EEXIST;
	dev->power.wakeirq = irq;
	return 0;
}
EXPORT_SYMBOL_GPL(dev_pm_set_wake_irq);

void dev_pm_clear_wake_irq(struct device *dev) { dev->power.wakeirq = 0; }
EXPORT_SYMBOL_GPL(dev_pm_clear_wake_irq);

struct wakeup_source *wakeup_source_register(struct device *dev, const char *name)
{
	struct wakeup_source *ws = static_cast<struct wakeup_source *>(kzalloc(sizeof(*ws), GFP_KERNEL));
	if (!ws)
		return nullptr;
	ws->name = kstrdup(name, GFP_KERNEL);
	if (!ws->name) {
		kfree(ws);
		return nullptr;
	}
	ws->dev = dev;
	return ws;
}
EXPORT_SYMBOL_GPL(wakeup_source_register);

void wakeup_source_unregister(struct wakeup_source *ws)
{
	if (!ws)
		return;
	kfree(ws->name);
	kfree(ws);
}
EXPORT_SYMBOL_GPL(wakeup_source_unregister);

// The event is counted; with no suspend to abort and no hold to keep, that is all it does.
void pm_wakeup_ws_event(struct wakeup_source *ws, unsigned int msec, bool hard)
{
	(void)msec;
	(void)hard;
	if (ws)
		ws->event_count++;
}
EXPORT_SYMBOL_GPL(pm_wakeup_ws_event);
