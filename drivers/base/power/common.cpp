// Per-device data shared by PM clocks and power domains, and attaching devices to their
// power domains.
#include "../base.h"

#include <ombri/bug.h>
#include <ombri/export.h>
#include <ombri/pm.h>
#include <ombri/pm_clock.h>
#include <ombri/pm_domain.h>
#include <ombri/slab.h>

// Manages the reference-counted subsystem record of a device, and the calls that put a device into
// a power domain or take it out. dev_pm_get_subsys_data creates the record or adds a reference,
// and each successful get needs one dev_pm_put_subsys_data; the last put frees the record, so
// nobody may use its clock list or domain data after that. Both change the record under the
// device's power lock.
int dev_pm_get_subsys_data(struct device *dev)
{
	// Allocated outside the lock; a record another caller installed first wins.
	auto *psd = static_cast<struct pm_subsys_data *>(kzalloc(sizeof(struct pm_subsys_data), GFP_KERNEL));
	if (!psd)
		return -ENOMEM;
	spin_lock_irq(&dev->power.lock);
	if (dev->power.subsys_data) {
		dev->power.subsys_data->refcount++;
	} else {
		spin_lock_init(&psd->lock);
		psd->refcount = 1;
		dev->power.subsys_data = psd;
		pm_clk_init(dev);
		psd = nullptr;
	}
	spin_unlock_irq(&dev->power.lock);
	kfree(psd);
	return 0;
}
EXPORT_SYMBOL_GPL(dev_pm_get_subsys_data);

void dev_pm_put_subsys_data(struct device *dev)
{
	struct pm_subsys_data *psd;
	spin_lock_irq(&dev->power.lock);
	psd = dev->power.subsys_data;
	if (!psd)
		goto out;
	// Afterwards psd is non-null only for the last holder, so the kfree outside the lock releases
	// the record once and does nothing for the others.
	if (--psd->refcount == 0)
		dev->power.subsys_data = nullptr;
	else
		psd = nullptr;
out:
	spin_unlock_irq(&dev->power.lock);
	kfree(psd);
}
EXPORT_SYMBOL_GPL(dev_pm_put_subsys_data);

int dev_pm_domain_attach(struct device *dev, bool power_on)
{
	(void)power_on; // the domain code powers the domain on itself
	if (dev->pm_domain)
		return 0;
	int ret = genpd_dev_pm_attach(dev);
	// A positive answer becomes 0, so callers can treat any non-zero result as a failure, as
	// platform_drv_probe does.
	return ret < 0 ? ret : 0;
}
EXPORT_SYMBOL_GPL(dev_pm_domain_attach);

struct device *dev_pm_domain_attach_by_id(struct device *dev, unsigned int index)
{
	if (dev->pm_domain)
		return static_cast<struct device *>(ERR_PTR(-EEXIST));
	return genpd_dev_pm_attach_by_id(dev, index);
}
EXPORT_SYMBOL_GPL(dev_pm_domain_attach_by_id);

struct device *dev_pm_domain_attach_by_name(struct device *dev, const char *name)
{
	if (dev->pm_domain)
		return static_cast<struct device *>(ERR_PTR(-EEXIST));
	return genpd_dev_pm_attach_by_name(dev, name);
}
EXPORT_SYMBOL_GPL(dev_pm_domain_attach_by_name);

void dev_pm_domain_detach(struct device *dev, bool power_off)
{
	if (dev->pm_domain && dev->pm_domain->detach)
		dev->pm_domain->detach(dev, power_off);
}
EXPORT_SYMBOL_GPL(dev_pm_domain_detach);

void dev_pm_domain_set(struct device *dev, struct dev_pm_domain *pd)
{
	if (dev->pm_domain == pd)
		return;
	// A bound driver's callbacks are already in use through the current domain. This only warns;
	// the change is still made.
	WARN(device_is_bound(dev), "PM domains can only be changed for unbound devices\n");
	dev->pm_domain = pd;
	device_pm_note_callbacks(dev);
}
EXPORT_SYMBOL_GPL(dev_pm_domain_set);
