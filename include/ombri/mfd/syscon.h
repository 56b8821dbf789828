/* System controllers: blocks of miscellaneous control registers shared by several drivers,
 * reached through one memory-mapped register map per "syscon" device-tree node. */
#ifndef OMBRI_MFD_SYSCON_H
#define OMBRI_MFD_SYSCON_H

#include <ombri/types.h>

struct device_node;
struct regmap;

struct syscon_platform_data {
	const char *label;
};

__BEGIN_DECLS
struct regmap *device_node_to_regmap(struct device_node *np);
struct regmap *syscon_node_to_regmap(struct device_node *np);
struct regmap *syscon_regmap_lookup_by_compatible(const char *s);
struct regmap *syscon_regmap_lookup_by_phandle(struct device_node *np, const char *property);
struct regmap *syscon_regmap_lookup_by_phandle_args(struct device_node *np, const char *property, int arg_count,
						    unsigned int *out_args);
/* Registers the "syscon" platform driver; a post-core start-up routine. */
int syscon_init(void);
__END_DECLS

#endif
