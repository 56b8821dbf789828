/* Runtime power management: a device is suspended while nobody needs it and resumed when a
 * user, a child or a consumer does. Users hold it active by usage counts; the idle, suspend
 * and resume operations run the driver's runtime callbacks directly or through `pm_wq`. */
#ifndef OMBRI_PM_RUNTIME_H
#define OMBRI_PM_RUNTIME_H

#include <ombri/device.h>
#include <ombri/timekeeping.h>

/* Operation flags. */
#define RPM_ASYNC 0x01 /* queue the work and return */
#define RPM_NOWAIT 0x02 /* do not wait for an operation in progress */
#define RPM_GET_PUT 0x04 /* change the usage count first */
#define RPM_AUTO 0x08 /* honour the autosuspend delay */

__BEGIN_DECLS
int __pm_runtime_idle(struct device *dev, int rpmflags);
/* In this and its idle and resume siblings, rpmflags is a bitwise OR of the RPM_* flags above.
   Zero asks for the plain synchronous operation, with no count change and no autosuspend delay;
   the inline wrappers below differ only in the operation and flags they pass. */
int __pm_runtime_suspend(struct device *dev, int rpmflags);
int __pm_runtime_resume(struct device *dev, int rpmflags);
int pm_runtime_get_if_in_use(struct device *dev);
int pm_schedule_suspend(struct device *dev, unsigned int delay);
int __pm_runtime_set_status(struct device *dev, unsigned int status);
int pm_runtime_barrier(struct device *dev);
void pm_runtime_enable(struct device *dev);
void __pm_runtime_disable(struct device *dev, bool check_resume);
void pm_runtime_allow(struct device *dev);
void pm_runtime_forbid(struct device *dev);
void pm_runtime_no_callbacks(struct device *dev);
void pm_runtime_irq_safe(struct device *dev);
void pm_runtime_set_autosuspend_delay(struct device *dev, int delay);
void __pm_runtime_use_autosuspend(struct device *dev, bool use);
u64 pm_runtime_autosuspend_expiration(struct device *dev);
u64 pm_runtime_suspended_time(struct device *dev);
void pm_runtime_set_memalloc_noio(struct device *dev, bool enable);
int pm_runtime_force_suspend(struct device *dev);
int pm_runtime_force_resume(struct device *dev);
void pm_runtime_get_suppliers(struct device *dev);
void pm_runtime_put_suppliers(struct device *dev);
void pm_runtime_new_link(struct device *dev);
void pm_runtime_drop_link(struct device_link *link);

/* For the driver model itself. */
void pm_runtime_dev_setup(struct device *dev);
void pm_runtime_dev_reset(struct device *dev);
void pm_runtime_dev_teardown(struct device *dev);
u64 pm_runtime_active_ns(struct device *dev);
__END_DECLS

static inline bool pm_runtime_enabled(struct device *dev) { return !dev->power.disable_depth; }
/* Needs both the suspended status and a zero disable_depth, so a disabled device gives false here
   even when its recorded status is RPM_SUSPENDED. */
static inline bool pm_runtime_suspended(struct device *dev)
{
	return dev->power.runtime_status == RPM_SUSPENDED && !dev->power.disable_depth;
}
/* A nonzero disable_depth is enough for true, whatever the status. With status RPM_SUSPENDED and
   depth 1, this returns true, pm_runtime_suspended() false and pm_runtime_status_suspended() true.
   With depth 0, a status other than RPM_ACTIVE and RPM_SUSPENDED makes all three false, so one is
   not the negation of another. */
static inline bool pm_runtime_active(struct device *dev)
{
	return dev->power.runtime_status == RPM_ACTIVE || dev->power.disable_depth;
}
/* Reads the recorded status alone, which makes it the test to use where runtime PM may be
   disabled. */
static inline bool pm_runtime_status_suspended(struct device *dev)
{
	return dev->power.runtime_status == RPM_SUSPENDED;
}
static inline bool pm_runtime_has_no_callbacks(struct device *dev) { return dev->power.no_callbacks; }
static inline bool pm_runtime_is_irq_safe(struct device *dev) { return dev->power.irq_safe; }

static inline int pm_runtime_idle(struct device *dev) { return __pm_runtime_idle(dev, 0); }
static inline int pm_runtime_suspend(struct device *dev) { return __pm_runtime_suspend(dev, 0); }
static inline int pm_runtime_autosuspend(struct device *dev) { return __pm_runtime_suspend(dev, RPM_AUTO); }
static inline int pm_runtime_resume(struct device *dev) { return __pm_runtime_resume(dev, 0); }
static inline int pm_request_idle(struct device *dev) { return __pm_runtime_idle(dev, RPM_ASYNC); }
static inline int pm_request_resume(struct device *dev) { return __pm_runtime_resume(dev, RPM_ASYNC); }
static inline int pm_request_autosuspend(struct device *dev)
{
	return __pm_runtime_suspend(dev, RPM_ASYNC | RPM_AUTO);
}
/* Raises the count at once but only queues the resume, so the device may still be suspended on
   return; code about to touch the hardware needs pm_runtime_get_sync() and its result. */
static inline int pm_runtime_get(struct device *dev) { return __pm_runtime_resume(dev, RPM_GET_PUT | RPM_ASYNC); }
static inline int pm_runtime_get_sync(struct device *dev) { return __pm_runtime_resume(dev, RPM_GET_PUT); }
/* Dropping a reference goes through the idle operation; the put variants with "suspend" in their
   name go straight to the suspend operation instead. */
static inline int pm_runtime_put(struct device *dev) { return __pm_runtime_idle(dev, RPM_GET_PUT | RPM_ASYNC); }
static inline int pm_runtime_put_sync(struct device *dev) { return __pm_runtime_idle(dev, RPM_GET_PUT); }
static inline int pm_runtime_put_sync_suspend(struct device *dev) { return __pm_runtime_suspend(dev, RPM_GET_PUT); }
static inline int pm_runtime_put_autosuspend(struct device *dev)
{
	/* The mask is 0x04 | 0x01 | 0x08 = 0x0d: drop the count, queue the work, respect the delay.
	   The delay is measured from last_busy, so callers normally run pm_runtime_mark_last_busy()
	   first. */
	return __pm_runtime_suspend(dev, RPM_GET_PUT | RPM_ASYNC | RPM_AUTO);
}
static inline int pm_runtime_put_sync_autosuspend(struct device *dev)
{
	return __pm_runtime_suspend(dev, RPM_GET_PUT | RPM_AUTO);
}
/* Only the counter moves: no resume is started and the status is not looked at, so this alone does
   not make the device usable. */
static inline void pm_runtime_get_noresume(struct device *dev) { atomic_inc(&dev->power.usage_count); }
/* Decrements unless the count is already 0, so a surplus call leaves it at 0 instead of going
   negative: 2, 1, 0, 0. No idle check follows, even when the count reaches 0. */
static inline void pm_runtime_put_noidle(struct device *dev) { atomic_add_unless(&dev->power.usage_count, -1, 0); }
static inline void pm_runtime_mark_last_busy(struct device *dev)
{
	/* A single marked store without a lock, since other contexts may read the stamp at the same
	   time. It starts no timer and changes no status. */
	WRITE_ONCE(dev->power.last_busy, ktime_get_mono_fast_ns());
}
static inline int pm_runtime_set_active(struct device *dev) { return __pm_runtime_set_status(dev, RPM_ACTIVE); }
static inline int pm_runtime_set_suspended(struct device *dev)
{
	return __pm_runtime_set_status(dev, RPM_SUSPENDED);
}
static inline void pm_runtime_disable(struct device *dev) { __pm_runtime_disable(dev, true); }
static inline void pm_runtime_use_autosuspend(struct device *dev) { __pm_runtime_use_autosuspend(dev, true); }
static inline void pm_runtime_dont_use_autosuspend(struct device *dev) { __pm_runtime_use_autosuspend(dev, false); }
static inline void pm_suspend_ignore_children(struct device *dev, bool enable)
{
	/* Only the setting changes; no idle check is started here, so a device that becomes eligible
	   to suspend waits for the next operation on it. */
	dev->power.ignore_children = enable;
}

#endif
