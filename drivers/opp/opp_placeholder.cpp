// PLACEHOLDER for the OPP library, until it lands (it deletes this file and replaces
// <ombri/pm_opp.h>): no device-tree table is known, so none is ever added or held.
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/pm_opp.h>
#include <ombri/printk.h>

int dev_pm_opp_of_add_table(struct device *) { return -ENODEV; }
EXPORT_SYMBOL_GPL(dev_pm_opp_of_add_table);

int dev_pm_opp_of_add_table_indexed(struct device *, int) { return -ENODEV; }
EXPORT_SYMBOL_GPL(dev_pm_opp_of_add_table_indexed);

void dev_pm_opp_of_remove_table(struct device *) {}
EXPORT_SYMBOL_GPL(dev_pm_opp_of_remove_table);

struct opp_table *dev_pm_opp_get_opp_table(struct device *) { return nullptr; }
EXPORT_SYMBOL_GPL(dev_pm_opp_get_opp_table);

struct opp_table *dev_pm_opp_get_opp_table_indexed(struct device *, int) { return nullptr; }
EXPORT_SYMBOL_GPL(dev_pm_opp_get_opp_table_indexed);

void dev_pm_opp_put_opp_table(struct opp_table *) {}
EXPORT_SYMBOL_GPL(dev_pm_opp_put_opp_table);

int dev_pm_opp_xlate_performance_state(struct opp_table *src_table, struct opp_table *dst_table,
				       unsigned int pstate)
{
	if (!pstate)
		return 0;
	if (!src_table || !src_table->required_table)
		return pstate;
	if (src_table->required_table != dst_table) {
		pr_err("core: %s: Couldn't find matching OPP table (%p: %p)\n", __func__, src_table, dst_table);
		return -EINVAL;
	}
	if (pstate >= src_table->state_count) {
		pr_err("core: %s: Couldn't find matching OPP (%p: %p)\n", __func__, src_table, dst_table);
		return -EINVAL;
	}
	return src_table->required_states[pstate];
}
EXPORT_SYMBOL_GPL(dev_pm_opp_xlate_performance_state);
