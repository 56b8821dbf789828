/* The wake-up core: which devices may wake the system, the holds that keep it awake while a
 * wake-up event is handled, and what tells a system suspend that a wake-up event arrived. */
#ifndef OMBRI_PM_WAKEUP_H
#define OMBRI_PM_WAKEUP_H

#include <ombri/types.h>

struct device;

/* A named source of wake-up events. */
struct wakeup_source {
	const char *name;
	struct device *dev;
	unsigned long event_count;
};

__BEGIN_DECLS
/* The interrupt that woke the system from the last suspend (0: none yet). */
extern unsigned int pm_wakeup_irq;
/* An armed wake-up interrupt fired while suspending or suspended. */
void pm_system_irq_wakeup(unsigned int irq_number);

/* Whether the device can wake the system at all, and whether it is allowed to. */
void device_set_wakeup_capable(struct device *dev, bool capable);
int device_wakeup_enable(struct device *dev);
int device_wakeup_disable(struct device *dev);
int device_init_wakeup(struct device *dev, bool enable);
bool device_can_wakeup(struct device *dev);
bool device_may_wakeup(struct device *dev);
/* Keep the system awake while the device's wake-up event is handled. */
void pm_stay_awake(struct device *dev);
void pm_relax(struct device *dev);
/* The interrupt that wakes the system for the device. */
int dev_pm_set_wake_irq(struct device *dev, int irq);
void dev_pm_clear_wake_irq(struct device *dev);
struct wakeup_source *wakeup_source_register(struct device *dev, const char *name);
void wakeup_source_unregister(struct wakeup_source *ws);
/* A wake-up event that keeps the system awake for `msec` ms (and aborts a suspend). */
void pm_wakeup_ws_event(struct wakeup_source *ws, unsigned int msec, bool hard);
__END_DECLS

#endif
