/* PM clocks: an ordered list of the clocks a device needs while it is in use, switched off
 * as a whole while it is suspended. The list lives in the device's shared PM subsystem
 * data. */
#ifndef OMBRI_PM_CLOCK_H
#define OMBRI_PM_CLOCK_H

#include <ombri/types.h>
#include <ombri/device.h>
#include <ombri/notifier.h>
#include <ombri/pm.h>

struct clk;
struct bus_type;

struct pm_clk_notifier_block {
	struct notifier_block nb;
	struct dev_pm_domain *pm_domain;
	const char *const *con_ids; /* ended by a null entry */
};

__BEGIN_DECLS
void pm_clk_init(struct device *dev);
int pm_clk_create(struct device *dev);
void pm_clk_destroy(struct device *dev);
int pm_clk_add(struct device *dev, const char *con_id);
int pm_clk_add_clk(struct device *dev, struct clk *clk);
int of_pm_clk_add_clk(struct device *dev, const char *name);
int of_pm_clk_add_clks(struct device *dev);
void pm_clk_remove(struct device *dev, const char *con_id);
void pm_clk_remove_clk(struct device *dev, struct clk *clk);
int pm_clk_suspend(struct device *dev);
int pm_clk_resume(struct device *dev);
int pm_clk_runtime_suspend(struct device *dev);
int pm_clk_runtime_resume(struct device *dev);
void pm_clk_add_notifier(struct bus_type *bus, struct pm_clk_notifier_block *clknb);
/* The bus notifier pm_clk_add_notifier installs. */
int pm_clk_bus_notify(struct notifier_block *nb, unsigned long action, void *data);
__END_DECLS

static inline bool pm_clk_no_clocks(struct device *dev)
{
	return dev && dev->power.subsys_data && list_empty(&dev->power.subsys_data->clock_list);
}

#define USE_PM_CLK_RUNTIME_OPS .runtime_suspend = pm_clk_runtime_suspend, .runtime_resume = pm_clk_runtime_resume,

#endif
