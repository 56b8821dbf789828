// Generic PM callbacks: buses and classes put these in their tables to hand each phase to
// the driver's own table; a driver without the member has nothing to do.
#include <ombri/device.h>
#include <ombri/export.h>
#include <ombri/pm.h>

namespace {

// Forwards a power-management call from a bus, class or similar table to the same member of the
// bound driver's table. driver_pm finds that table anew on each call, so a device that has since
// lost its driver yields 0 rather than a stale pointer. The forwarders keep no state and take no
// lock; locking and ordering stay with the caller.
const struct dev_pm_ops *driver_pm(struct device *dev) { return dev->driver ? dev->driver->pm : nullptr; }

} // namespace

// Defines one forwarder. The driver's result is returned unchanged, so a positive value from
// prepare reaches the caller as well as an error does. No driver, no table and no such member all
// end in 0, which callers read as success.
#define PM_GENERIC_CALL(_fn, _member)                                      \
	int _fn(struct device *dev)                                        \
	{                                                                  \
		const struct dev_pm_ops *pm = driver_pm(dev);              \
		return pm && pm->_member ? pm->_member(dev) : 0;           \
	}

PM_GENERIC_CALL(pm_generic_runtime_suspend, runtime_suspend)
EXPORT_SYMBOL_GPL(pm_generic_runtime_suspend);
PM_GENERIC_CALL(pm_generic_runtime_resume, runtime_resume)
EXPORT_SYMBOL_GPL(pm_generic_runtime_resume);
PM_GENERIC_CALL(pm_generic_prepare, prepare)
PM_GENERIC_CALL(pm_generic_suspend_noirq, suspend_noirq)
EXPORT_SYMBOL_GPL(pm_generic_suspend_noirq);
PM_GENERIC_CALL(pm_generic_suspend_late, suspend_late)
EXPORT_SYMBOL_GPL(pm_generic_suspend_late);
PM_GENERIC_CALL(pm_generic_suspend, suspend)
EXPORT_SYMBOL_GPL(pm_generic_suspend);
PM_GENERIC_CALL(pm_generic_freeze_noirq, freeze_noirq)
EXPORT_SYMBOL_GPL(pm_generic_freeze_noirq);
PM_GENERIC_CALL(pm_generic_freeze_late, freeze_late)
EXPORT_SYMBOL_GPL(pm_generic_freeze_late);
PM_GENERIC_CALL(pm_generic_freeze, freeze)
EXPORT_SYMBOL_GPL(pm_generic_freeze);
PM_GENERIC_CALL(pm_generic_poweroff_noirq, poweroff_noirq)
EXPORT_SYMBOL_GPL(pm_generic_poweroff_noirq);
PM_GENERIC_CALL(pm_generic_poweroff_late, poweroff_late)
EXPORT_SYMBOL_GPL(pm_generic_poweroff_late);
PM_GENERIC_CALL(pm_generic_poweroff, poweroff)
EXPORT_SYMBOL_GPL(pm_generic_poweroff);
PM_GENERIC_CALL(pm_generic_thaw_noirq, thaw_noirq)
EXPORT_SYMBOL_GPL(pm_generic_thaw_noirq);
PM_GENERIC_CALL(pm_generic_thaw_early, thaw_early)
EXPORT_SYMBOL_GPL(pm_generic_thaw_early);
PM_GENERIC_CALL(pm_generic_thaw, thaw)
EXPORT_SYMBOL_GPL(pm_generic_thaw);
PM_GENERIC_CALL(pm_generic_resume_noirq, resume_noirq)
EXPORT_SYMBOL_GPL(pm_generic_resume_noirq);
PM_GENERIC_CALL(pm_generic_resume_early, resume_early)
EXPORT_SYMBOL_GPL(pm_generic_resume_early);
PM_GENERIC_CALL(pm_generic_resume, resume)
EXPORT_SYMBOL_GPL(pm_generic_resume);
PM_GENERIC_CALL(pm_generic_restore_noirq, restore_noirq)
EXPORT_SYMBOL_GPL(pm_generic_restore_noirq);
PM_GENERIC_CALL(pm_generic_restore_early, restore_early)
EXPORT_SYMBOL_GPL(pm_generic_restore_early);
PM_GENERIC_CALL(pm_generic_restore, restore)
EXPORT_SYMBOL_GPL(pm_generic_restore);

// Written out by hand because complete returns nothing, so the macro's conditional expression with
// its 0 does not fit.
void pm_generic_complete(struct device *dev)
{
	const struct dev_pm_ops *pm = driver_pm(dev);
	if (pm && pm->complete)
		pm->complete(dev);
}
