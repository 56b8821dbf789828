// The register cache: defaults from a table, a raw image or the device, reads and writes
// through the chosen organisation, cache-only and bypass modes, and the syncs that write
// back what the device may have lost.
#include <ombri/bug.h>
#include <ombri/device.h>
#include <ombri/errno.h>
#include <ombri/slab.h>
#include <ombri/sort.h>
#include <ombri/string.h>
#include <trace/events/regmap.h>

#include "internal.h"

namespace {

// regcache_init picks from this table by type, so an organisation not listed here can't be
// selected.
const struct regcache_ops *const cache_types[] = {
	&regcache_rbtree_ops,
	&regcache_flat_ops,
};

// Orders by register number alone; sort and bsearch must share this order or lookups would miss.
// It compares instead of subtracting, because an unsigned difference squeezed into an int can have
// the wrong sign.
int regcache_default_cmp(const void *a, const void *b)
{
	const struct reg_default *x = (const struct reg_default *)a, *y = (const struct reg_default *)b;
	return x->reg > y->reg ? 1 : x->reg < y->reg ? -1 : 0;
}

// Builds the defaults table from the raw image, or from the device when there is none. The first
// pass counts the registers worth keeping, the second fills the table. On failure it frees what it
// allocated itself, which regcache_init relies on.
int regcache_hw_init(struct regmap *map)
{
	if (!map->num_reg_defaults_raw)
		return -EINVAL;
	unsigned int count = 0;
	for (unsigned int i = 0; i < map->num_reg_defaults_raw; i++) {
		unsigned int reg = i * (unsigned int)map->reg_stride;
		if (regmap_readable(map, reg) && !regmap_volatile(map, reg))
			count++;
	}
	// Nothing to keep: the device is always asked.
	if (!count) {
		map->cache_bypass = true;
		return 0;
	}
	map->num_reg_defaults = count;
	map->reg_defaults = (struct reg_default *)kmalloc_array(count, sizeof(struct reg_default), GFP_KERNEL);
	if (!map->reg_defaults)
		return -ENOMEM;

	if (!map->reg_defaults_raw) {
		// The organisation's own init hasn't run yet, so the reads have to go past the cache. The
		// old setting is put back on each way out.
		bool cache_bypass = map->cache_bypass;
		dev_warn(map->dev, "No cache defaults, reading back from HW\n");
		map->cache_bypass = true;
		void *tmp_buf = kzalloc(map->cache_size_raw, GFP_KERNEL);
		if (!tmp_buf) {
			map->cache_bypass = cache_bypass;
			kfree(map->reg_defaults);
			map->reg_defaults = nullptr;
			return -ENOMEM;
		}
		int ret = regmap_raw_read(map, 0, tmp_buf, map->cache_size_raw);
		map->cache_bypass = cache_bypass;
		// A failed bulk read isn't fatal: the image stays null, and the loop below then reads the
		// registers one by one.
		if (ret == 0) {
			map->reg_defaults_raw = tmp_buf;
			map->owns_defaults_raw = true;
		} else {
			kfree(tmp_buf);
		}
	}

	unsigned int j = 0;
	for (unsigned int i = 0; i < map->num_reg_defaults_raw; i++) {
		unsigned int reg = i * (unsigned int)map->reg_stride;
		// Must be the same test as in the counting pass, or j would run past the table or leave
		// its end unset.
		if (!regmap_readable(map, reg) || regmap_volatile(map, reg))
			continue;
		unsigned int val;
		if (map->reg_defaults_raw) {
			val = regcache_get_val(map, map->reg_defaults_raw, i);
		} else {
			bool cache_bypass = map->cache_bypass;
			map->cache_bypass = true;
			int ret = regmap_read(map, reg, &val);
			map->cache_bypass = cache_bypass;
			if (ret != 0) {
				dev_err(map->dev, "Failed to read %d: %d\n", reg, ret);
				kfree(map->reg_defaults);
				map->reg_defaults = nullptr;
				return ret;
			}
		}
		// i rises, so the entries come out in ascending register order and this table needs no
		// sort.
		map->reg_defaults[j].reg = reg;
		map->reg_defaults[j].def = val;
		j++;
	}
	return 0;
}

// Writes back registers min..max one at a time: the sync of organisations without their own.
int regcache_default_sync(struct regmap *map, unsigned int min, unsigned int max)
{
	// Counts in 64 bits: with max at the highest 32-bit value, a 32-bit counter would wrap to 0
	// and the loop would never end.
	for (u64 r = min; r <= max; r += (unsigned int)map->reg_stride) {
		unsigned int reg = (unsigned int)r;
		if (regmap_volatile(map, reg) || !regmap_writeable(map, reg))
			continue;
		unsigned int val;
		int ret = regcache_read(map, reg, &val);
		if (ret)
			return ret;
		if (!regcache_reg_needs_sync(map, reg, val))
			continue;
		// With bypass on, the write goes to the device without passing through the cache it came
		// from. It is then set to plain false; the sync that called keeps the earlier setting and
		// restores it.
		map->cache_bypass = true;
		ret = _regmap_write(map, reg, val);
		map->cache_bypass = false;
		if (ret) {
			dev_err(map->dev, "Unable to sync register %#x. %d\n", reg, ret);
			return ret;
		}
	}
	return 0;
}

// Writes slots start up to, but not including, end, one register each. The first failed write
// stops it, leaving the earlier ones done.
int regcache_sync_block_single(struct regmap *map, void *block, unsigned long *cache_present,
			       unsigned int block_base, unsigned int start, unsigned int end)
{
	for (unsigned int i = start; i < end; i++) {
		unsigned int regtmp = block_base + i * (unsigned int)map->reg_stride;
		// A slot whose bit is clear holds no cached value, so its contents must not reach the
		// device.
		if (!test_bit(i, cache_present) || !regmap_writeable(map, regtmp))
			continue;
		unsigned int val = regcache_get_val(map, block, i);
		if (!regcache_reg_needs_sync(map, regtmp, val))
			continue;
		map->cache_bypass = true;
		int ret = _regmap_write(map, regtmp, val);
		map->cache_bypass = false;
		if (ret != 0) {
			dev_err(map->dev, "Unable to sync register %#x. %d\n", regtmp, ret);
			return ret;
		}
	}
	return 0;
}

// Sends the run that began at base and ends before cur, then clears *data so that a new run can
// start. Without an open run it does nothing, so callers needn't check.
int regcache_sync_block_raw_flush(struct regmap *map, const void **data, unsigned int base, unsigned int cur)
{
	if (!*data)
		return 0;
	// cur is one stride past the last register. With base 0x10, cur 0x1c and stride 4 that is 3
	// registers, 0x10 to 0x18; at 2 bytes a value, 6 bytes are written.
	size_t count = (cur - base) / (unsigned int)map->reg_stride;
	map->cache_bypass = true;
	int ret = _regmap_raw_write(map, base, *data, count * map->format.val_bytes, false);
	if (ret)
		dev_err(map->dev, "Unable to sync registers %#x-%#x. %d\n", base, cur - (unsigned int)map->reg_stride, ret);
	map->cache_bypass = false;
	*data = nullptr;
	return ret;
}

// Runs of present registers that need writing go out as single raw writes, straight from
// the block, which keeps them in the device's byte order.
int regcache_sync_block_raw(struct regmap *map, void *block, unsigned long *cache_present, unsigned int block_base,
			    unsigned int start, unsigned int end)
{
	const void *data = nullptr;
	unsigned int base = 0, regtmp = 0;
	for (unsigned int i = start; i < end; i++) {
		regtmp = block_base + i * (unsigned int)map->reg_stride;
		// A gap ends the run: a raw write covers consecutive registers, so carrying on would also
		// write the one to be skipped.
		if (!test_bit(i, cache_present) || !regmap_writeable(map, regtmp)) {
			int ret = regcache_sync_block_raw_flush(map, &data, base, regtmp);
			if (ret != 0)
				return ret;
			continue;
		}
		unsigned int val = regcache_get_val(map, block, i);
		if (!regcache_reg_needs_sync(map, regtmp, val)) {
			int ret = regcache_sync_block_raw_flush(map, &data, base, regtmp);
			if (ret != 0)
				return ret;
			continue;
		}
		// Just the first register of a run is recorded; the later ones follow it in the block, and
		// their number comes from the register distance at the flush.
		if (!data) {
			data = (const u8 *)block + i * map->cache_word_size;
			base = regtmp;
		}
	}
	// Sends a run that reaches the end of the range. regtmp is the last register looked at, so one
	// stride more gives the exclusive end; an empty range has no run and returns 0.
	return regcache_sync_block_raw_flush(map, &data, base, regtmp + (unsigned int)map->reg_stride);
}

} // namespace

// Checks the configuration, selects the organisation, gathers defaults and then lets the
// organisation set itself up. The order matters: its init is handed a map with sizes and defaults
// already in place.
int regcache_init(struct regmap *map, const struct regmap_config *config)
{
	if (map->cache_type == REGCACHE_NONE) {
		if (config->reg_defaults || config->num_reg_defaults_raw)
			dev_warn(map->dev, "No cache used with register defaults set!\n");
		map->cache_bypass = true;
		return 0;
	}
	if (config->reg_defaults && !config->num_reg_defaults) {
		dev_err(map->dev, "Register defaults are set without the number!\n");
		return -EINVAL;
	}
	// Each default must fall on the stride: with a stride of 4, register 6 leaves 2 and is
	// refused.
	for (unsigned int i = 0; i < config->num_reg_defaults; i++)
		if (config->reg_defaults[i].reg % (unsigned int)map->reg_stride)
			return -EINVAL;

	const struct regcache_ops *ops = nullptr;
	for (const struct regcache_ops *o : cache_types)
		if (o->type == map->cache_type)
			ops = o;
	if (!ops) {
		dev_err(map->dev, "Could not match compress type: %d\n", map->cache_type);
		return -EINVAL;
	}
	map->cache_ops = ops;
	map->num_reg_defaults = config->num_reg_defaults;
	map->num_reg_defaults_raw = config->num_reg_defaults_raw;
	map->reg_defaults_raw = config->reg_defaults_raw;
	// 12-bit values take 2 bytes each, so a raw image of 16 registers measures 32 bytes.
	map->cache_word_size = (unsigned int)DIV_ROUND_UP(config->val_bits, 8);
	map->cache_size_raw = map->cache_word_size * config->num_reg_defaults_raw;
	map->cache = nullptr;
	if (!ops->read || !ops->write || !ops->name) {
		map->cache_ops = nullptr;
		return -EINVAL;
	}

	int ret;
	if (config->reg_defaults) {
		// A copy of the map's own, so that it can be sorted and later freed without touching the
		// caller's table.
		map->reg_defaults = (struct reg_default *)kmemdup(config->reg_defaults,
								  config->num_reg_defaults * sizeof(struct reg_default),
								  GFP_KERNEL);
		if (!map->reg_defaults) {
			ret = -ENOMEM;
			goto err;
		}
		sort(map->reg_defaults, map->num_reg_defaults, sizeof(struct reg_default), regcache_default_cmp, nullptr);
	} else if (config->num_reg_defaults_raw) {
		ret = regcache_hw_init(map);
		if (ret < 0)
			goto err;
		// No register was worth caching, so there is nothing for the organisation to set up, and
		// that counts as success.
		if (map->cache_bypass)
			return 0;
	}

	if (!map->max_register)
		map->max_register = map->num_reg_defaults_raw;

	if (ops->init) {
		ret = ops->init(map);
		if (ret)
			goto err_free;
	}
	return 0;

// Two ways out: a failed init leaves the tables to be freed here, while the earlier failures have
// none left to free and go straight to err. Clearing cache_ops makes the later cache calls see no
// cache.
err_free:
	kfree(map->reg_defaults);
	map->reg_defaults = nullptr;
	if (map->owns_defaults_raw)
		kfree(map->reg_defaults_raw);
	map->reg_defaults_raw = nullptr;
	map->owns_defaults_raw = false;
err:
	map->cache_ops = nullptr;
	return ret;
}

// Frees the defaults before calling the organisation's exit, which therefore can't use them.
// Clearing cache_ops at the end makes a second call harmless.
void regcache_exit(struct regmap *map)
{
	if (map->cache_type == REGCACHE_NONE || !map->cache_ops)
		return;
	kfree(map->reg_defaults);
	map->reg_defaults = nullptr;
	if (map->owns_defaults_raw)
		kfree(map->reg_defaults_raw);
	map->reg_defaults_raw = nullptr;
	map->owns_defaults_raw = false;
	if (map->cache_ops->exit)
		map->cache_ops->exit(map);
	map->cache_ops = nullptr;
}

// Returns 0 with the value, -ENOSYS without a cache, -EINVAL for a volatile register, or the
// organisation's own error. It takes no lock; the syncs reach it with the lock already held.
int regcache_read(struct regmap *map, unsigned int reg, unsigned int *value)
{
	if (map->cache_type == REGCACHE_NONE || !map->cache_ops)
		return -ENOSYS;
	if (!regmap_volatile(map, reg)) {
		int ret = map->cache_ops->read(map, reg, value);
		if (ret == 0)
			trace_regmap_reg_read_cache(map, reg, *value);
		return ret;
	}
	return -EINVAL;
}

// Having nowhere to store the value, or a volatile register, is no error, so the caller can pass
// on any write without checking first.
int regcache_write(struct regmap *map, unsigned int reg, unsigned int value)
{
	if (map->cache_type == REGCACHE_NONE || !map->cache_ops)
		return 0;
	if (!regmap_volatile(map, reg))
		return map->cache_ops->write(map, reg, value);
	return 0;
}

// Returns the position in the sorted defaults, not the value, or -ENOENT. The key's second field
// is never compared.
int regcache_lookup_reg(struct regmap *map, unsigned int reg)
{
	struct reg_default key = { reg, 0 };
	if (!map->reg_defaults)
		return -ENOENT;
	auto *r = (struct reg_default *)bsearch(&key, map->reg_defaults, map->num_reg_defaults,
						sizeof(struct reg_default), regcache_default_cmp);
	return r ? (int)(r - map->reg_defaults) : -ENOENT;
}

// While the device is at its defaults, a value equal to its default can be left out. A register
// with no known default is always written, and so is everything once hw_at_defaults is off.
bool regcache_reg_needs_sync(struct regmap *map, unsigned int reg, unsigned int val)
{
	if (!map->hw_at_defaults)
		return true;
	int ret = regcache_lookup_reg(map, reg);
	return !(ret >= 0 && val == map->reg_defaults[ret].def);
}

void regcache_set_val(struct regmap *map, void *base, unsigned int idx, unsigned int val)
{
	// Values in the device's byte order, when the map can format them, so that runs are
	// sent as they are.
	if (map->format.format_val) {
		map->format.format_val((u8 *)base + map->cache_word_size * idx, val, 0);
		return;
	}
	switch (map->cache_word_size) {
	case 1:
		((u8 *)base)[idx] = (u8)val;
		break;
	case 2:
		((u16 *)base)[idx] = (u16)val;
		break;
	case 4:
		((u32 *)base)[idx] = val;
		break;
	case 8:
		((u64 *)base)[idx] = val;
		break;
	// Without a formatter just these widths can be stored; a 3-byte word, for one, stops here.
	default:
		BUG();
	}
}

// Must mirror regcache_set_val: idx counts words, not bytes, so with 2-byte words index 5 starts
// at byte 10.
unsigned int regcache_get_val(struct regmap *map, const void *base, unsigned int idx)
{
	if (!base)
		return (unsigned int)-EINVAL;
	if (map->format.parse_val)
		return map->format.parse_val((const u8 *)base + map->cache_word_size * idx);
	switch (map->cache_word_size) {
	case 1:
		return ((const u8 *)base)[idx];
	case 2:
		return ((const u16 *)base)[idx];
	case 4:
		return ((const u32 *)base)[idx];
	case 8:
		return (unsigned int)((const u64 *)base)[idx];
	default:
		BUG();
	}
	return (unsigned int)-1;
}

// Raw runs need a bus that takes raw writes and a map that allows more than one register per
// write; otherwise the registers go out singly.
int regcache_sync_block(struct regmap *map, void *block, unsigned long *cache_present, unsigned int block_base,
			unsigned int start, unsigned int end)
{
	if (regmap_can_raw_write(map) && !map->use_single_write)
		return regcache_sync_block_raw(map, block, cache_present, block_base, start, end);
	return regcache_sync_block_single(map, block, cache_present, block_base, start, end);
}

// Brings the device up to date with the whole cache, under the map's lock. A clean cache writes
// nothing and returns 0. On an error the cache stays dirty, so a later call starts over from the
// patch.
int regcache_sync(struct regmap *map)
{
	if (WARN_ONCE(!map->cache_ops, "regmap: no cache to sync\n"))
		return -EINVAL;
	int ret = 0;
	map->lock(map->lock_arg);
	bool bypass = map->cache_bypass;
	const char *name = map->cache_ops->name;
	trace_regcache_sync(map, name, "start");
	if (!map->cache_dirty)
		goto out;
	map->async = true;
	// The patch first: it brings the device to the state the cached values assume.
	map->cache_bypass = true;
	for (int i = 0; i < map->patch_regs; i++) {
		ret = _regmap_write(map, map->patch[i].reg, map->patch[i].def);
		if (ret != 0) {
			dev_err(map->dev, "Failed to write %x = %x: %d\n", map->patch[i].reg, map->patch[i].def, ret);
			goto out;
		}
	}
	// Bypass was needed for the patch alone; it goes off before the cached values are written,
	// whatever the caller had set, and the saved setting returns at out.
	map->cache_bypass = false;
	if (map->cache_ops->sync)
		ret = map->cache_ops->sync(map, 0, map->max_register);
	else
		ret = regcache_default_sync(map, 0, map->max_register);
	if (ret == 0)
		map->cache_dirty = false;
out:
	map->async = false;
	map->cache_bypass = bypass;
	// Cleared after a failure too: some registers may have been written by then, so the next sync
	// can't skip values that equal their defaults.
	map->hw_at_defaults = false;
	map->unlock(map->lock_arg);
	// Called after the unlock, so the lock isn't held while outstanding writes are completed.
	regmap_async_complete(map);
	trace_regcache_sync(map, name, "stop");
	return ret;
}

// Syncs registers min to max, both included. The patch isn't written here, and cache_dirty stays
// set, because registers outside the region may still be waiting for a full sync.
int regcache_sync_region(struct regmap *map, unsigned int min, unsigned int max)
{
	if (WARN_ONCE(!map->cache_ops, "regmap: no cache to sync\n"))
		return -EINVAL;
	int ret = 0;
	map->lock(map->lock_arg);
	bool bypass = map->cache_bypass;
	const char *name = map->cache_ops->name;
	trace_regcache_sync(map, name, "start region");
	if (map->cache_dirty) {
		map->async = true;
		if (map->cache_ops->sync)
			ret = map->cache_ops->sync(map, min, max);
		else
			ret = regcache_default_sync(map, min, max);
	}
	map->async = false;
	map->cache_bypass = bypass;
	map->hw_at_defaults = false;
	map->unlock(map->lock_arg);
	regmap_async_complete(map);
	trace_regcache_sync(map, name, "stop region");
	return ret;
}

// Has the organisation forget the values from min to max; nothing is written to the device.
int regcache_drop_region(struct regmap *map, unsigned int min, unsigned int max)
{
	if (!map->cache_ops || !map->cache_ops->drop)
		return -EINVAL;
	map->lock(map->lock_arg);
	trace_regcache_drop_region(map, min, max);
	int ret = map->cache_ops->drop(map, min, max);
	map->unlock(map->lock_arg);
	return ret;
}

// For times when the device can't be reached. Turning the mode off writes nothing by itself; the
// device catches up at a sync, which needs the cache marked dirty.
void regcache_cache_only(struct regmap *map, bool enable)
{
	map->lock(map->lock_arg);
	WARN_ON(map->cache_bypass && enable);
	map->cache_only = enable;
	trace_regmap_cache_only(map, enable);
	map->unlock(map->lock_arg);
}

// The setting lasts until it is changed again: the syncs switch it for their own writes but put
// this value back before they unlock.
void regcache_cache_bypass(struct regmap *map, bool enable)
{
	map->lock(map->lock_arg);
	WARN_ON(map->cache_only && enable);
	map->cache_bypass = enable;
	trace_regmap_cache_bypass(map, enable);
	map->unlock(map->lock_arg);
}

// For use after the device has lost its state and returned to its defaults. If it kept other
// values, a sync would leave them wrong: with default 0, cached 0 and 5 in the device, the
// register is skipped and stays 5.
void regcache_mark_dirty(struct regmap *map)
{
	map->lock(map->lock_arg);
	map->cache_dirty = true;
	map->hw_at_defaults = true;
	map->unlock(map->lock_arg);
}
