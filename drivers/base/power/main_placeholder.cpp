// PLACEHOLDER for the system-sleep device phases, until device power management is built
// (that work deletes this file): nothing suspends, so the system-sleep list is only the
// order in which devices were added, moved by device links as suppliers must precede their
// consumers.
#include "../base.h"

namespace {

DEFINE_MUTEX(dpm_list_mtx);
LIST_HEAD(dpm_list);

} // namespace

void device_pm_lock(void) { mutex_lock(&dpm_list_mtx); }
void device_pm_unlock(void) { mutex_unlock(&dpm_list_mtx); }

// Devices that are on the list are registered; callers of device_link_add hold the lock.
bool device_pm_initialized(struct device *dev) { return !list_empty(&dev->power.entry); }

void device_pm_add(struct device *dev)
{
	if (dev->power.no_pm)
		return;
	mutex_lock(&dpm_list_mtx);
	list_add_tail(&dev->power.entry, &dpm_list);
	dev->power.in_dpm_list = true;
	mutex_unlock(&dpm_list_mtx);
}

void device_pm_remove(struct device *dev)
{
	if (dev->power.no_pm)
		return;
	mutex_lock(&dpm_list_mtx);
	list_del_init(&dev->power.entry);
	dev->power.in_dpm_list = false;
	mutex_unlock(&dpm_list_mtx);
}

// Called with the lock held.
void device_pm_move_last(struct device *dev)
{
	if (!list_empty(&dev->power.entry))
		list_move_tail(&dev->power.entry, &dpm_list);
}
