/* Operating points of devices, as power domains use them: a domain's table and the
 * translation of its performance states into its parents'.
 *
 * PLACEHOLDER until the OPP library lands (it replaces this header and deletes
 * drivers/opp/opp_placeholder.cpp). The image describes no tables: adding a node's table
 * answers -ENODEV, as for a node without one. A table here is only what translation needs:
 * the table its states require, and the required state of each of its states. */
#ifndef OMBRI_PM_OPP_H
#define OMBRI_PM_OPP_H

#include <ombri/types.h>

struct device;
struct dev_pm_opp;

struct opp_table {
	struct opp_table *required_table;
	const unsigned int *required_states; /* indexed by this table's state */
	unsigned int state_count;
};

__BEGIN_DECLS
int dev_pm_opp_of_add_table(struct device *dev);
int dev_pm_opp_of_add_table_indexed(struct device *dev, int index);
void dev_pm_opp_of_remove_table(struct device *dev);
struct opp_table *dev_pm_opp_get_opp_table(struct device *dev);
struct opp_table *dev_pm_opp_get_opp_table_indexed(struct device *dev, int index);
void dev_pm_opp_put_opp_table(struct opp_table *opp_table);
int dev_pm_opp_xlate_performance_state(struct opp_table *src_table, struct opp_table *dst_table,
				       unsigned int pstate);
__END_DECLS

#endif
