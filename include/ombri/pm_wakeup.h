/* Wakeup sources: each thing that may need the system awake (a device that can wake it, a
 * component handling an event) reports events against a source; one combined counter of
 * finished and in-progress events tells a system sleep to refuse or abort. Also the record
 * of the interrupts that woke the system and the devices' wakeup settings. */
#ifndef OMBRI_PM_WAKEUP_H
#define OMBRI_PM_WAKEUP_H

#include <ombri/types.h>
#include <ombri/list.h>
#include <ombri/spinlock_types.h>
#include <ombri/timer.h>
#include <ombri/ktime.h>
#include <ombri/device.h>

struct wake_irq;

struct wakeup_source {
	const char *name;
	int id;
	struct list_head entry;
	spinlock_t lock;
	struct wake_irq *wakeirq;
	struct timer_list timer;
	unsigned long timer_expires;
	ktime_t total_time;
	ktime_t max_time;
	ktime_t last_time;
	ktime_t start_prevent_time;
	ktime_t prevent_sleep_time;
	unsigned long event_count;
	unsigned long active_count;
	unsigned long relax_count;
	unsigned long expire_count;
	unsigned long wakeup_count;
	struct device *dev;
	bool active : 1;
	bool autosleep_enabled : 1;
};


__BEGIN_DECLS
struct wakeup_source *wakeup_source_create(const char *name);
void wakeup_source_destroy(struct wakeup_source *ws);
void wakeup_source_add(struct wakeup_source *ws);
void wakeup_source_remove(struct wakeup_source *ws);
struct wakeup_source *wakeup_source_register(struct device *dev, const char *name);
void wakeup_source_unregister(struct wakeup_source *ws);

void device_set_wakeup_capable(struct device *dev, bool capable);
int device_wakeup_enable(struct device *dev);
int device_wakeup_disable(struct device *dev);
int device_set_wakeup_enable(struct device *dev, bool enable);
int device_init_wakeup(struct device *dev, bool enable);
int device_wakeup_class_dev_add(struct device *dev);
void wakeup_attach_wake_irq(struct device *dev, struct wake_irq *wakeirq);
void wakeup_detach_wake_irq(struct device *dev);
void wakeup_sources_arm_wake_irqs(void);
void wakeup_sources_disarm_wake_irqs(void);

void __pm_stay_awake(struct wakeup_source *ws);
void pm_stay_awake(struct device *dev);
void __pm_relax(struct wakeup_source *ws);
void pm_relax(struct device *dev);
void pm_wakeup_ws_event(struct wakeup_source *ws, unsigned int msec, bool hard);
void pm_wakeup_dev_event(struct device *dev, unsigned int msec, bool hard);

bool pm_wakeup_pending(void);
void pm_system_wakeup(void);
void pm_system_cancel_wakeup(void);
void pm_wakeup_clear(unsigned int irq_number);
void pm_system_irq_wakeup(unsigned int irq_number);
unsigned int pm_wakeup_irq(void);
bool pm_get_wakeup_count(unsigned int *count, bool block);
bool pm_save_wakeup_count(unsigned int count);
void pm_get_active_wakeup_sources(char *pending_sources, size_t max);
void pm_print_active_wakeup_sources(void);
/* Start-up of the "wakeup" class (its postcore initcall; host tests call it once). */
int wakeup_class_init(void);

/* The device's wake interrupts. */
int dev_pm_set_wake_irq(struct device *dev, int irq);
int dev_pm_set_dedicated_wake_irq(struct device *dev, int irq);
void dev_pm_clear_wake_irq(struct device *dev);
void dev_pm_enable_wake_irq(struct device *dev);
void dev_pm_disable_wake_irq(struct device *dev);
__END_DECLS

static inline void __pm_wakeup_event(struct wakeup_source *ws, unsigned int msec)
{
	pm_wakeup_ws_event(ws, msec, false);
}
static inline void pm_wakeup_event(struct device *dev, unsigned int msec) { pm_wakeup_dev_event(dev, msec, false); }
static inline void pm_wakeup_hard_event(struct device *dev) { pm_wakeup_dev_event(dev, 0, true); }

static inline bool device_can_wakeup(struct device *dev) { return dev->power.can_wakeup; }
static inline bool device_may_wakeup(struct device *dev) { return dev->power.can_wakeup && !!dev->power.wakeup; }

#endif
