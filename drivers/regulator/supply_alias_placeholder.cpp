// PLACEHOLDER for the regulator core's supply aliases, until the regulator work lands (it
// deletes this file and resolves the aliases when consumers get their supplies). Until then
// the pairs are only recorded, so that the core finds them when it comes, and removed again
// when their users go.
#include <ombri/regulator/consumer.h>
#include <ombri/device.h>
#include <ombri/errno.h>
#include <ombri/list.h>
#include <ombri/mutex.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/string.h>

namespace {

// One recorded pair, keyed by src_dev and src_supply. The devices and strings are kept as the
// caller's pointers, not copied, so they must stay valid until the pair is unregistered.
struct regulator_supply_alias {
	struct list_head list;
	struct device *src_dev;
	const char *src_supply;
	struct device *alias_dev;
	const char *alias_supply;
};

LIST_HEAD(regulator_supply_alias_list);
// Guards the list and its entries; a sleeping lock, so the GFP_KERNEL allocation can be made under
// it.
DEFINE_MUTEX(regulator_list_mutex);

// Called with the list mutex held.
struct regulator_supply_alias *regulator_find_supply_alias(struct device *dev, const char *supply)
{
	struct regulator_supply_alias *map;
	list_for_each_entry(map, &regulator_supply_alias_list, list)
		if (map->src_dev == dev && strcmp(map->src_supply, supply) == 0)
			return map;
	return nullptr;
}

} // namespace

int regulator_register_supply_alias(struct device *dev, const char *id, struct device *alias_dev,
				    const char *alias_id)
{
	mutex_lock(&regulator_list_mutex);
	int ret = 0;
	// Lookup and insertion share one hold of the mutex, so two callers cannot both add the same
	// key.
	if (regulator_find_supply_alias(dev, id)) {
		ret = -EEXIST;
	} else {
		auto *map = (struct regulator_supply_alias *)kzalloc(sizeof(struct regulator_supply_alias), GFP_KERNEL);
		if (!map) {
			ret = -ENOMEM;
		} else {
			map->src_dev = dev;
			map->src_supply = id;
			map->alias_dev = alias_dev;
			map->alias_supply = alias_id;
			list_add(&map->list, &regulator_supply_alias_list);
		}
	}
	mutex_unlock(&regulator_list_mutex);
	return ret;
}

// A pair that was not registered is silently ignored.
void regulator_unregister_supply_alias(struct device *dev, const char *id)
{
	mutex_lock(&regulator_list_mutex);
	struct regulator_supply_alias *map = regulator_find_supply_alias(dev, id);
	if (map) {
		list_del(&map->list);
		kfree(map);
	}
	mutex_unlock(&regulator_list_mutex);
}

// All or nothing: a failure part way removes the pairs this call added. With num_id 0 it returns
// 0.
int regulator_bulk_register_supply_alias(struct device *dev, const char *const *id, struct device *alias_dev,
					 const char *const *alias_id, int num_id)
{
	int i;
	int ret = 0;
	for (i = 0; i < num_id; ++i) {
		ret = regulator_register_supply_alias(dev, id[i], alias_dev, alias_id[i]);
		if (ret < 0)
			break;
	}
	if (ret >= 0)
		return 0;
	// Printed before the rollback, while i still indexes the pair that failed.
	dev_err(dev, "Failed to create supply alias %s,%s -> %s,%s\n", id[i], dev_name(dev), alias_id[i],
		dev_name(alias_dev));
	// Entry i was not added, so removal starts below it: a failure at i = 2 removes 1, then 0. An
	// -EEXIST pair registered earlier therefore stays.
	while (--i >= 0)
		regulator_unregister_supply_alias(dev, id[i]);
	return ret;
}

void regulator_bulk_unregister_supply_alias(struct device *dev, const char *const *id, int num_id)
{
	for (int i = 0; i < num_id; ++i)
		regulator_unregister_supply_alias(dev, id[i]);
}

// Returns null when there is no match, and then leaves *alias_id untouched; alias_id may be null.
struct device *regulator_supply_alias_lookup(struct device *dev, const char *id, const char **alias_id)
{
	mutex_lock(&regulator_list_mutex);
	struct regulator_supply_alias *map = regulator_find_supply_alias(dev, id);
	struct device *found = map ? map->alias_dev : nullptr;
	if (map && alias_id)
		*alias_id = map->alias_supply;
	mutex_unlock(&regulator_list_mutex);
	return found;
}
