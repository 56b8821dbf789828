// The flat register cache: one word per register up to max_register, for small dense
// register files. Every register is cached from the start.
#include <ombri/errno.h>
#include <ombri/log2.h>
#include <ombri/slab.h>

#include "internal.h"

namespace {

inline unsigned int regcache_flat_get_index(const struct regmap *map, unsigned int reg)
{
	return reg >> map->reg_stride_order;
}

int regcache_flat_init(struct regmap *map)
{
	if (!is_power_of_2((unsigned long)map->reg_stride) || !map->max_register)
		return -EINVAL;
	auto *cache = (unsigned int *)kcalloc(regcache_flat_get_index(map, map->max_register) + 1, sizeof(unsigned int),
					      GFP_KERNEL);
	if (!cache)
		return -ENOMEM;
	for (unsigned int i = 0; i < map->num_reg_defaults; i++) {
		unsigned int reg = map->reg_defaults[i].reg;
		// The array ends at max_register: a default beyond it has no slot.
		if (reg > map->max_register)
			continue;
		cache[regcache_flat_get_index(map, reg)] = map->reg_defaults[i].def;
	}
	map->cache = cache;
	return 0;
}

int regcache_flat_exit(struct regmap *map)
{
	kfree(map->cache);
	map->cache = nullptr;
	return 0;
}

int regcache_flat_read(struct regmap *map, unsigned int reg, unsigned int *value)
{
	if (reg > map->max_register || !map->cache)
		return -ENOENT;
	*value = ((unsigned int *)map->cache)[regcache_flat_get_index(map, reg)];
	return 0;
}

int regcache_flat_write(struct regmap *map, unsigned int reg, unsigned int value)
{
	if (reg > map->max_register || !map->cache)
		return 0;
	((unsigned int *)map->cache)[regcache_flat_get_index(map, reg)] = value;
	return 0;
}

} // namespace

const struct regcache_ops regcache_flat_ops = {
	.name = "flat",
	.type = REGCACHE_FLAT,
	.init = regcache_flat_init,
	.exit = regcache_flat_exit,
	.read = regcache_flat_read,
	.write = regcache_flat_write,
	.sync = nullptr,
	.drop = nullptr,
};
