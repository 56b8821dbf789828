/* What consumers of voltage regulators call. Only the supply aliases exist yet: the
 * regulator core that resolves them is a later piece of work. */
#ifndef OMBRI_REGULATOR_CONSUMER_H
#define OMBRI_REGULATOR_CONSUMER_H

#include <ombri/types.h>

struct device;

__BEGIN_DECLS
int regulator_register_supply_alias(struct device *dev, const char *id, struct device *alias_dev,
				    const char *alias_id);
void regulator_unregister_supply_alias(struct device *dev, const char *id);
int regulator_bulk_register_supply_alias(struct device *dev, const char *const *id, struct device *alias_dev,
					 const char *const *alias_id, int num_id);
void regulator_bulk_unregister_supply_alias(struct device *dev, const char *const *id, int num_id);
/* The alias registered for (dev, id): its device, and its supply name in *alias_id; none when
 * nothing is registered. */
struct device *regulator_supply_alias_lookup(struct device *dev, const char *id, const char **alias_id);
__END_DECLS

#endif
