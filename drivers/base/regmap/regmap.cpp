// Register maps: creation (widths, formatters, byte orders, the lock, paging windows, the
// cache), the access predicates, fields, managed maps and the lookup of a device's maps.
#include <ombri/bug.h>
#include <ombri/device.h>
#include <ombri/device/devres.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/hwspinlock.h>
#include <ombri/log2.h>
#include <ombri/of.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/unaligned.h>
#define TRACE_EVENT_CREATE
#include <trace/events/regmap.h>

#include "internal.h"

// Prefers the device name; a map with neither device nor name yields null.
const char *regmap_trace_name(struct regmap *map)
{
	if (map->dev)
		return dev_name(map->dev);
	return map->name;
}

// Both bounds are inclusive. With nranges 0 the result is false, which regmap_check_range_table
// relies on for tables without no_ranges.
bool regmap_reg_in_ranges(unsigned int reg, const struct regmap_range *ranges, unsigned int nranges)
{
	for (unsigned int i = 0; i < nranges; i++)
		if (reg >= ranges[i].range_min && reg <= ranges[i].range_max)
			return true;
	return false;
}

// An entry in no_ranges beats one in yes_ranges. A table without yes_ranges admits whatever is not
// excluded; as soon as it has one, the register must lie inside a yes range.
bool regmap_check_range_table(struct regmap *, unsigned int reg, const struct regmap_access_table *table)
{
	if (regmap_reg_in_ranges(reg, table->no_ranges, table->n_no_ranges))
		return false;
	if (!table->n_yes_ranges)
		return true;
	return regmap_reg_in_ranges(reg, table->yes_ranges, table->n_yes_ranges);
}

// Checks run from the hard limit to the default: max_register, where 0 means no limit, then the
// callback, then the table, then true. A callback replaces the table: wr_table is not consulted
// when writeable_reg is set.
bool regmap_writeable(struct regmap *map, unsigned int reg)
{
	if (map->max_register && reg > map->max_register)
		return false;
	if (map->writeable_reg)
		return map->writeable_reg(map->dev, reg);
	if (map->wr_table)
		return regmap_check_range_table(map, reg, map->wr_table);
	return true;
}

bool regmap_readable(struct regmap *map, unsigned int reg)
{
	if (!map->reg_read)
		return false;
	if (map->max_register && reg > map->max_register)
		return false;
	// Packed layouts are write-only: regmap_choose_formatters gives their value widths no
	// parse_val.
	if (map->format.format_write)
		return false;
	if (map->readable_reg)
		return map->readable_reg(map->dev, reg);
	if (map->rd_table)
		return regmap_check_range_table(map, reg, map->rd_table);
	return true;
}

// An ordinary register has to be readable to be volatile. Packed maps skip that test, since
// regmap_readable is false for all their registers. With neither callback nor table, the answer is
// volatile exactly when the map has no cache_ops.
bool regmap_volatile(struct regmap *map, unsigned int reg)
{
	if (!map->format.format_write && !regmap_readable(map, reg))
		return false;
	if (map->volatile_reg)
		return map->volatile_reg(map->dev, reg);
	if (map->volatile_table)
		return regmap_check_range_table(map, reg, map->volatile_table);
	return map->cache_ops == nullptr;
}

// Unlike regmap_writeable, this does not test max_register itself; the callback goes before the
// table, and with neither the access is allowed. regmap_readable_noinc works the same way.
bool regmap_writeable_noinc(struct regmap *map, unsigned int reg)
{
	if (map->writeable_noinc_reg)
		return map->writeable_noinc_reg(map->dev, reg);
	if (map->wr_noinc_table)
		return regmap_check_range_table(map, reg, map->wr_noinc_table);
	return true;
}

bool regmap_readable_noinc(struct regmap *map, unsigned int reg)
{
	if (map->readable_noinc_reg)
		return map->readable_noinc_reg(map->dev, reg);
	if (map->rd_noinc_table)
		return regmap_check_range_table(map, reg, map->rd_noinc_table);
	return true;
}

// num counts registers, not bytes; regmap_get_offset turns the index into a register distance. One
// non-volatile register makes the result false, and an empty range gives true.
bool regmap_volatile_range(struct regmap *map, unsigned int reg, size_t num)
{
	for (size_t i = 0; i < num; i++)
		if (!regmap_volatile(map, reg + regmap_get_offset(map, (unsigned int)i)))
			return false;
	return true;
}

namespace {

// Packed layouts: the register number sits above the value bits of one big-endian word.
void regmap_format_2_6_write(struct regmap *map, unsigned int reg, unsigned int val)
{
	*(u8 *)map->frame_buf = (u8)((reg << 6) | val);
}

// Register 3 with value 0x123 becomes 0x3123, stored as bytes 31 23. val is ORed in unmasked, so
// it has to fit the 12 value bits; the other packed layouts have the same rule for their widths.
void regmap_format_4_12_write(struct regmap *map, unsigned int reg, unsigned int val)
{
	put_unaligned_be16((u16)((reg << 12) | val), map->frame_buf);
}

void regmap_format_7_9_write(struct regmap *map, unsigned int reg, unsigned int val)
{
	put_unaligned_be16((u16)((reg << 9) | val), map->frame_buf);
}

// The low 2 register bits share out[1] with the top 6 value bits: register 3 with value 0x1234
// gives bytes 00 d2 34.
void regmap_format_10_14_write(struct regmap *map, unsigned int reg, unsigned int val)
{
	u8 *out = (u8 *)map->frame_buf;
	out[2] = (u8)val;
	out[1] = (u8)((val >> 8) | (reg << 6));
	out[0] = (u8)(reg >> 2);
}

// The formatters below write one number at buf in a fixed byte order, after moving it left by
// shift: 0x12 with shift 1 is stored as 0x24. buf may have any alignment, hence the unaligned
// helpers and memcpy.
void regmap_format_8(void *buf, unsigned int val, unsigned int shift) { *(u8 *)buf = (u8)(val << shift); }
void regmap_format_16_be(void *buf, unsigned int val, unsigned int shift) { put_unaligned_be16((u16)(val << shift), buf); }
void regmap_format_16_le(void *buf, unsigned int val, unsigned int shift) { put_unaligned_le16((u16)(val << shift), buf); }
void regmap_format_16_native(void *buf, unsigned int val, unsigned int shift)
{
	u16 v = (u16)(val << shift);
	memcpy(buf, &v, sizeof(v));
}
void regmap_format_24(void *buf, unsigned int val, unsigned int shift)
{
	u8 *b = (u8 *)buf;
	val <<= shift;
	b[0] = (u8)(val >> 16);
	b[1] = (u8)(val >> 8);
	b[2] = (u8)val;
}
void regmap_format_32_be(void *buf, unsigned int val, unsigned int shift) { put_unaligned_be32(val << shift, buf); }
void regmap_format_32_le(void *buf, unsigned int val, unsigned int shift) { put_unaligned_le32(val << shift, buf); }
void regmap_format_32_native(void *buf, unsigned int val, unsigned int shift)
{
	u32 v = val << shift;
	memcpy(buf, &v, sizeof(v));
}
// Values are 32 bits wide in the interface: a 64-bit register gets them zero-extended.
void regmap_format_64_be(void *buf, unsigned int val, unsigned int shift) { put_unaligned_be64((u64)val << shift, buf); }
// Widening before the shift keeps bits that would fall off a 32-bit value: 0x80000000 with shift 1
// becomes 0x100000000.
void regmap_format_64_le(void *buf, unsigned int val, unsigned int shift) { put_unaligned_le64((u64)val << shift, buf); }
void regmap_format_64_native(void *buf, unsigned int val, unsigned int shift)
{
	u64 v = (u64)val << shift;
	memcpy(buf, &v, sizeof(v));
}

// Used as parse_inplace where the buffer already holds CPU order: single bytes and native values.
void regmap_parse_inplace_noop(void *) {}
unsigned int regmap_parse_8(const void *buf) { return *(const u8 *)buf; }
unsigned int regmap_parse_16_be(const void *buf) { return get_unaligned_be16(buf); }
unsigned int regmap_parse_16_le(const void *buf) { return get_unaligned_le16(buf); }
unsigned int regmap_parse_16_native(const void *buf)
{
	u16 v;
	memcpy(&v, buf, sizeof(v));
	return v;
}
// Rewrites one value from big-endian to CPU order where it lies. Going through v keeps the source
// bytes from being overwritten before they are read and works at any alignment.
void regmap_parse_16_be_inplace(void *buf)
{
	u16 v = (u16)get_unaligned_be16(buf);
	memcpy(buf, &v, sizeof(v));
}
void regmap_parse_16_le_inplace(void *buf)
{
	u16 v = (u16)get_unaligned_le16(buf);
	memcpy(buf, &v, sizeof(v));
}
unsigned int regmap_parse_24(const void *buf)
{
	const u8 *b = (const u8 *)buf;
	return ((unsigned int)b[0] << 16) | ((unsigned int)b[1] << 8) | b[2];
}
unsigned int regmap_parse_32_be(const void *buf) { return get_unaligned_be32(buf); }
unsigned int regmap_parse_32_le(const void *buf) { return get_unaligned_le32(buf); }
unsigned int regmap_parse_32_native(const void *buf)
{
	u32 v;
	memcpy(&v, buf, sizeof(v));
	return v;
}
void regmap_parse_32_be_inplace(void *buf)
{
	u32 v = get_unaligned_be32(buf);
	memcpy(buf, &v, sizeof(v));
}
void regmap_parse_32_le_inplace(void *buf)
{
	u32 v = get_unaligned_le32(buf);
	memcpy(buf, &v, sizeof(v));
}
// The cast keeps the low 32 bits only, so 0x100000002 parses as 2. The in-place variants below
// keep all 64.
unsigned int regmap_parse_64_be(const void *buf) { return (unsigned int)get_unaligned_be64(buf); }
unsigned int regmap_parse_64_le(const void *buf) { return (unsigned int)get_unaligned_le64(buf); }
unsigned int regmap_parse_64_native(const void *buf)
{
	u64 v;
	memcpy(&v, buf, sizeof(v));
	return (unsigned int)v;
}
void regmap_parse_64_be_inplace(void *buf)
{
	u64 v = get_unaligned_be64(buf);
	memcpy(buf, &v, sizeof(v));
}
void regmap_parse_64_le_inplace(void *buf)
{
	u64 v = get_unaligned_le64(buf);
	memcpy(buf, &v, sizeof(v));
}

// Locks.
void regmap_lock_unlock_none(void *) {}

// The built-in lock callbacks cast their argument to the map, so lock_arg must be the map whenever
// one of them is installed.
void regmap_lock_mutex(void *arg) { mutex_lock(&((struct regmap *)arg)->mutex); }
void regmap_unlock_mutex(void *arg) { mutex_unlock(&((struct regmap *)arg)->mutex); }

void regmap_lock_spinlock(void *arg)
{
	auto *map = (struct regmap *)arg;
	unsigned long flags;
	spin_lock_irqsave(&map->spinlock, flags);
	// Stored only once the lock is held. The field is shared, so a CPU still waiting for the lock
	// would otherwise overwrite the state saved by the holder.
	map->spinlock_irqflags = flags;
}
void regmap_unlock_spinlock(void *arg)
{
	auto *map = (struct regmap *)arg;
	spin_unlock_irqrestore(&map->spinlock, map->spinlock_irqflags);
}

// The hwlock callbacks form three pairs that treat local interrupts differently, and lock and
// unlock must come from the same pair. The irqsave pair keeps its state in spinlock_irqflags, even
// though the map's spinlock is not used then.
void regmap_lock_hwlock(void *arg)
{
	auto *map = (struct regmap *)arg;
	hwspin_lock_timeout(map->hwlock, UINT_MAX);
}
void regmap_lock_hwlock_irq(void *arg)
{
	auto *map = (struct regmap *)arg;
	hwspin_lock_timeout_irq(map->hwlock, UINT_MAX);
}
void regmap_lock_hwlock_irqsave(void *arg)
{
	auto *map = (struct regmap *)arg;
	hwspin_lock_timeout_irqsave(map->hwlock, UINT_MAX, &map->spinlock_irqflags);
}
void regmap_unlock_hwlock(void *arg) { hwspin_unlock(((struct regmap *)arg)->hwlock); }
void regmap_unlock_hwlock_irq(void *arg) { hwspin_unlock_irq(((struct regmap *)arg)->hwlock); }
void regmap_unlock_hwlock_irqrestore(void *arg)
{
	auto *map = (struct regmap *)arg;
	hwspin_unlock_irqrestore(map->hwlock, &map->spinlock_irqflags);
}

// The per-register accessors of maps over a bus.
int _regmap_bus_reg_read(void *context, unsigned int reg, unsigned int *val)
{
	auto *map = (struct regmap *)context;
	return map->bus->reg_read(map->bus_context, reg, val);
}

// Like the read accessor above, this needs the map itself as context and passes bus_context on.
// Both serve a bus that lacks read or write, which therefore has to provide the per-register
// hooks.
int _regmap_bus_reg_write(void *context, unsigned int reg, unsigned int val)
{
	auto *map = (struct regmap *)context;
	return map->bus->reg_write(map->bus_context, reg, val);
}

// The config goes first, then the bus, then big-endian. REGMAP_ENDIAN_DEFAULT means not stated and
// is never returned.
enum regmap_endian regmap_get_reg_endian(const struct regmap_bus *bus, const struct regmap_config *config)
{
	enum regmap_endian endian = config->reg_format_endian;
	if (endian != REGMAP_ENDIAN_DEFAULT)
		return endian;
	if (bus && bus->reg_format_endian_default)
		endian = bus->reg_format_endian_default;
	if (endian != REGMAP_ENDIAN_DEFAULT)
		return endian;
	return REGMAP_ENDIAN_BIG;
}

// Picks the formatters of the map's widths; -EINVAL for a width or order without one.
int regmap_choose_formatters(struct regmap *map, const struct regmap_config *config, enum regmap_endian reg_endian,
			     enum regmap_endian val_endian)
{
	struct regmap_format *f = &map->format;
	// Leftover pad bits count towards the width: 7 register bits with reg_shift 1 select the 8-bit
	// formatter, while 7 bits without padding select the packed 7/9 layout. Packed layouts set
	// format_write for the whole frame and accept one value width each; the others set format_reg
	// and leave the value to the second switch.
	switch (config->reg_bits + map->reg_shift) {
	case 2:
		if (config->val_bits != 6)
			return -EINVAL;
		f->format_write = regmap_format_2_6_write;
		break;
	case 4:
		if (config->val_bits != 12)
			return -EINVAL;
		f->format_write = regmap_format_4_12_write;
		break;
	case 7:
		if (config->val_bits != 9)
			return -EINVAL;
		f->format_write = regmap_format_7_9_write;
		break;
	case 10:
		if (config->val_bits != 14)
			return -EINVAL;
		f->format_write = regmap_format_10_14_write;
		break;
	case 8:
		f->format_reg = regmap_format_8;
		break;
	case 16:
		f->format_reg = reg_endian == REGMAP_ENDIAN_BIG	     ? regmap_format_16_be
				: reg_endian == REGMAP_ENDIAN_LITTLE ? regmap_format_16_le
								     : regmap_format_16_native;
		break;
	case 24:
		if (reg_endian != REGMAP_ENDIAN_BIG)
			return -EINVAL;
		f->format_reg = regmap_format_24;
		break;
	case 32:
		f->format_reg = reg_endian == REGMAP_ENDIAN_BIG	     ? regmap_format_32_be
				: reg_endian == REGMAP_ENDIAN_LITTLE ? regmap_format_32_le
								     : regmap_format_32_native;
		break;
	case 64:
		f->format_reg = reg_endian == REGMAP_ENDIAN_BIG	     ? regmap_format_64_be
				: reg_endian == REGMAP_ENDIAN_LITTLE ? regmap_format_64_le
								     : regmap_format_64_native;
		break;
	default:
		return -EINVAL;
	}
	// Has to come before the switch, because the native branches below set no parse_inplace of
	// their own.
	if (val_endian == REGMAP_ENDIAN_NATIVE)
		f->parse_inplace = regmap_parse_inplace_noop;
	switch (config->val_bits) {
	case 8:
		f->format_val = regmap_format_8;
		f->parse_val = regmap_parse_8;
		f->parse_inplace = regmap_parse_inplace_noop;
		break;
	case 16:
		if (val_endian == REGMAP_ENDIAN_BIG) {
			f->format_val = regmap_format_16_be;
			f->parse_val = regmap_parse_16_be;
			f->parse_inplace = regmap_parse_16_be_inplace;
		} else if (val_endian == REGMAP_ENDIAN_LITTLE) {
			f->format_val = regmap_format_16_le;
			f->parse_val = regmap_parse_16_le;
			f->parse_inplace = regmap_parse_16_le_inplace;
		} else {
			f->format_val = regmap_format_16_native;
			f->parse_val = regmap_parse_16_native;
		}
		break;
	case 24:
		// 24-bit values exist in big-endian order only and get no parse_inplace, so that pointer
		// stays null for them.
		if (val_endian != REGMAP_ENDIAN_BIG)
			return -EINVAL;
		f->format_val = regmap_format_24;
		f->parse_val = regmap_parse_24;
		break;
	case 32:
		if (val_endian == REGMAP_ENDIAN_BIG) {
			f->format_val = regmap_format_32_be;
			f->parse_val = regmap_parse_32_be;
			f->parse_inplace = regmap_parse_32_be_inplace;
		} else if (val_endian == REGMAP_ENDIAN_LITTLE) {
			f->format_val = regmap_format_32_le;
			f->parse_val = regmap_parse_32_le;
			f->parse_inplace = regmap_parse_32_le_inplace;
		} else {
			f->format_val = regmap_format_32_native;
			f->parse_val = regmap_parse_32_native;
		}
		break;
	case 64:
		if (val_endian == REGMAP_ENDIAN_BIG) {
			f->format_val = regmap_format_64_be;
			f->parse_val = regmap_parse_64_be;
			f->parse_inplace = regmap_parse_64_be_inplace;
		} else if (val_endian == REGMAP_ENDIAN_LITTLE) {
			f->format_val = regmap_format_64_le;
			f->parse_val = regmap_parse_64_le;
			f->parse_inplace = regmap_parse_64_le_inplace;
		} else {
			f->format_val = regmap_format_64_native;
			f->parse_val = regmap_parse_64_native;
		}
		break;
	// Not an error yet: the packed value widths 6, 9, 12 and 14 land here. For a map without
	// format_write, the check below turns the missing format_val into -EINVAL.
	default:
		break;
	}
	if (f->format_write) {
		// The packed formatters produce big-endian bytes, so another order is refused. Their frame
		// holds exactly one register and its value, hence the single writes.
		if (reg_endian != REGMAP_ENDIAN_BIG || val_endian != REGMAP_ENDIAN_BIG)
			return -EINVAL;
		map->use_single_write = true;
	} else if (!f->format_reg || !f->format_val) {
		return -EINVAL;
	}
	return 0;
}

// Keeps the tree disjoint: a range that shares even one register with an existing one is refused,
// and data then still belongs to the caller. This is what lets regmap_range_lookup follow a single
// path down.
bool _regmap_range_add(struct regmap *map, struct regmap_range_node *data)
{
	struct rb_node **link = &map->range_tree.rb_node, *parent = nullptr;
	while (*link) {
		auto *node = rb_entry(*link, struct regmap_range_node, node);
		parent = *link;
		if (data->range_max < node->range_min)
			link = &(*link)->rb_left;
		else if (data->range_min > node->range_max)
			link = &(*link)->rb_right;
		else
			return false;
	}
	rb_link_node(&data->node, parent, link);
	rb_insert_color(&data->node, &map->range_tree);
	return true;
}

// Also cleans up a partly built tree, since regmap_add_ranges returns at its first error without
// undoing earlier nodes. An empty tree and a null selector_buf are fine, but range_tree must have
// been initialised.
void regmap_range_exit(struct regmap *map)
{
	struct rb_node *next = rb_first(&map->range_tree);
	while (next) {
		auto *node = rb_entry(next, struct regmap_range_node, node);
		next = rb_next(&node->node);
		rb_erase(&node->node, &map->range_tree);
		kfree(node);
	}
	kfree(map->selector_buf);
	map->selector_buf = nullptr;
}

// Checks each range before copying it to a node. node->name still points at the config's string,
// so that string must stay valid as long as the node's name is used.
int regmap_add_ranges(struct regmap *map, const struct regmap_config *config)
{
	for (unsigned int i = 0; i < config->num_ranges; i++) {
		const struct regmap_range_cfg *r = &config->ranges[i];
		if (r->range_max < r->range_min) {
			dev_err(map->dev, "Invalid range %d: %d < %d\n", i, r->range_max, r->range_min);
			return -EINVAL;
		}
		if (r->range_max > map->max_register) {
			dev_err(map->dev, "Invalid range %d: %d > %d\n", i, r->range_max, map->max_register);
			return -EINVAL;
		}
		if (r->selector_reg > map->max_register) {
			dev_err(map->dev, "Invalid range %d: selector out of map\n", i);
			return -EINVAL;
		}
		if (r->window_len == 0) {
			dev_err(map->dev, "Invalid range %d: window_len 0\n", i);
			return -EINVAL;
		}
		// A range's selector and window must not be reached through another range.
		for (unsigned int j = 0; j < config->num_ranges; j++) {
			// A range is not tested against itself, so it may contain its own selector and window.
			if (j == i)
				continue;
			const struct regmap_range_cfg *o = &config->ranges[j];
			unsigned int sel_reg = o->selector_reg;
			// win_max is inclusive: window_start 0x20 with window_len 16 ends at 0x2f. Two spans
			// are apart only if one ends before the other starts, which the negated test below
			// expresses.
			unsigned int win_min = o->window_start, win_max = o->window_start + o->window_len - 1;
			if (r->range_min <= sel_reg && sel_reg <= r->range_max) {
				dev_err(map->dev, "Range %d: selector for %d in window\n", i, j);
				return -EINVAL;
			}
			if (!(win_max < r->range_min || win_min > r->range_max)) {
				dev_err(map->dev, "Range %d: window for %d in window\n", i, j);
				return -EINVAL;
			}
		}
		struct regmap_range_node *node = (struct regmap_range_node *)kzalloc(sizeof(*node), GFP_KERNEL);
		if (!node)
			return -ENOMEM;
		node->map = map;
		node->name = r->name;
		node->range_min = r->range_min;
		node->range_max = r->range_max;
		node->selector_reg = r->selector_reg;
		node->selector_mask = r->selector_mask;
		node->selector_shift = r->selector_shift;
		node->window_start = r->window_start;
		node->window_len = r->window_len;
		if (!_regmap_range_add(map, node)) {
			dev_err(map->dev, "Failed to add range %d\n", i);
			// The node never entered the tree, so regmap_range_exit could not free it.
			kfree(node);
			return -EINVAL;
		}
		// One frame-sized buffer serves all ranges; a map without ranges has none.
		if (!map->selector_buf) {
			map->selector_buf = kzalloc(map->format.frame_bytes, GFP_KERNEL);
			if (!map->selector_buf)
				return -ENOMEM;
		}
	}
	return 0;
}

// The record dev_get_regmap searches; releasing it leaves the map alone.
void dev_get_regmap_release(struct device *, void *) {}

// Non-zero tells devres_find that this is the wanted record. An unnamed map does not match when a
// name is given.
int dev_get_regmap_match(struct device *dev, void *res, void *data)
{
	struct regmap **r = (struct regmap **)res;
	if (!r || !*r) {
		WARN_ON(!r || !*r);
		return 0;
	}
	// A NULL name matches any map of the device.
	if (data)
		return (*r)->name && !strcmp((*r)->name, (const char *)data);
	return 1;
}

void devm_regmap_release(struct device *, void *res) { regmap_exit(*(struct regmap **)res); }

} // namespace

// Makes the map findable through dev_get_regmap by adding a devres record that points to it. On
// -ENOMEM no record exists, but map->dev has already been set.
int regmap_attach_dev(struct device *dev, struct regmap *map, const struct regmap_config *)
{
	map->dev = dev;
	struct regmap **m = (struct regmap **)devres_alloc(dev_get_regmap_release, sizeof(*m), GFP_KERNEL);
	if (!m)
		return -ENOMEM;
	*m = map;
	devres_add(dev, m);
	return 0;
}

// Works like regmap_get_reg_endian with one more step between config and bus: a device tree
// property overrides the bus default, and big-endian is tested first. dev may be null, which skips
// that step.
enum regmap_endian regmap_get_val_endian(struct device *dev, const struct regmap_bus *bus,
					 const struct regmap_config *config)
{
	enum regmap_endian endian = config->val_format_endian;
	if (endian != REGMAP_ENDIAN_DEFAULT)
		return endian;
	struct device_node *np = dev ? dev->of_node : nullptr;
	if (np) {
		if (of_property_read_bool(np, "big-endian"))
			return REGMAP_ENDIAN_BIG;
		if (of_property_read_bool(np, "little-endian"))
			return REGMAP_ENDIAN_LITTLE;
		if (of_property_read_bool(np, "native-endian"))
			return REGMAP_ENDIAN_NATIVE;
	}
	if (bus && bus->val_format_endian_default)
		endian = bus->val_format_endian_default;
	if (endian != REGMAP_ENDIAN_DEFAULT)
		return endian;
	return REGMAP_ENDIAN_BIG;
}

int _regmap_bus_formatted_write(void *context, unsigned int reg, unsigned int val);
int _regmap_bus_raw_write(void *context, unsigned int reg, unsigned int val);
int _regmap_bus_read(void *context, unsigned int reg, unsigned int *val);

// Builds the map in an order that later steps depend on: lock, widths, accessors and formatters,
// ranges, cache, device record. Failures return an ERR_PTR, not null, and unwind through the
// labels at the end, each falling through to the next. The map starts zeroed, so hwlock, frame_buf
// and name are null until set and the cleanup can run without knowing which of them exist.
struct regmap *__regmap_init(struct device *dev, const struct regmap_bus *bus, void *bus_context,
			     const struct regmap_config *config, struct lock_class_key *, const char *)
{
	if (!config)
		return (struct regmap *)ERR_PTR(-EINVAL);
	struct regmap *map = (struct regmap *)kzalloc(sizeof(*map), GFP_KERNEL);
	int ret;
	if (!map)
		return (struct regmap *)ERR_PTR(-ENOMEM);
	if (config->name) {
		map->name = kstrdup_const(config->name, GFP_KERNEL);
		if (!map->name) {
			ret = -ENOMEM;
			goto err_map;
		}
	}

	// The first match wins: no locking, the caller's own pair, a hardware spinlock, then a
	// spinlock or mutex depending on fast_io. A config that sets only one of lock and unlock falls
	// through to the built-in choices.
	if (config->disable_locking) {
		map->lock = map->unlock = regmap_lock_unlock_none;
	} else if (config->lock && config->unlock) {
		map->lock = config->lock;
		map->unlock = config->unlock;
		map->lock_arg = config->lock_arg;
	} else if (config->use_hwlock) {
		map->hwlock = hwspin_lock_request_specific(config->hwlock_id);
		if (!map->hwlock) {
			ret = -ENXIO;
			goto err_name;
		}
		switch (config->hwlock_mode) {
		case HWLOCK_IRQSTATE:
			map->lock = regmap_lock_hwlock_irqsave;
			map->unlock = regmap_unlock_hwlock_irqrestore;
			break;
		case HWLOCK_IRQ:
			map->lock = regmap_lock_hwlock_irq;
			map->unlock = regmap_unlock_hwlock_irq;
			break;
		default:
			map->lock = regmap_lock_hwlock;
			map->unlock = regmap_unlock_hwlock;
			break;
		}
		map->lock_arg = map;
	} else {
		if ((bus && bus->fast_io) || config->fast_io) {
			spin_lock_init(&map->spinlock);
			map->lock = regmap_lock_spinlock;
			map->unlock = regmap_unlock_spinlock;
		} else {
			mutex_init(&map->mutex);
			map->lock = regmap_lock_mutex;
			map->unlock = regmap_unlock_mutex;
		}
		map->lock_arg = map;
	}
	// Code under the fast_io spinlock must not sleep, and GFP_ATOMIC allocations do not. The
	// rbtree cache allocates its nodes and blocks with these flags during writes.
	map->alloc_gfp = ((bus && bus->fast_io) || config->fast_io) ? GFP_ATOMIC : GFP_KERNEL;

	// With 7 register, 1 pad and 8 value bits, reg_bytes is 1, pad_bytes 0, val_bytes 1,
	// frame_bytes 16 / 8 = 2 and reg_shift 1. Whole pad bytes are counted in pad_bytes, and only
	// the remainder becomes a shift.
	map->format.reg_bytes = DIV_ROUND_UP(config->reg_bits, 8);
	map->format.pad_bytes = config->pad_bits / 8;
	map->format.val_bytes = DIV_ROUND_UP(config->val_bits, 8);
	map->format.frame_bytes = DIV_ROUND_UP(config->reg_bits + config->val_bits + config->pad_bits, 8);
	map->reg_shift = config->pad_bits % 8;
	// An unset stride counts as 1. The order replaces a division by a shift, so stride 4 gives 2;
	// -1 marks a stride that is not a power of two.
	map->reg_stride = config->reg_stride ? config->reg_stride : 1;
	map->reg_stride_order = is_power_of_2((unsigned long)map->reg_stride) ? ilog2((unsigned long)map->reg_stride) : -1;

	map->use_single_read = config->use_single_read || !bus || !bus->read;
	map->use_single_write = config->use_single_write || !bus || !bus->write;
	map->can_multi_write = config->can_multi_write && bus && bus->write;
	if (bus) {
		map->max_raw_read = bus->max_raw_read;
		map->max_raw_write = bus->max_raw_write;
	}

	map->dev = dev;
	map->bus = bus;
	map->bus_context = bus_context;
	map->max_register = config->max_register;
	map->wr_table = config->wr_table;
	map->rd_table = config->rd_table;
	map->volatile_table = config->volatile_table;
	map->precious_table = config->precious_table;
	map->wr_noinc_table = config->wr_noinc_table;
	map->rd_noinc_table = config->rd_noinc_table;
	map->writeable_reg = config->writeable_reg;
	map->readable_reg = config->readable_reg;
	map->volatile_reg = config->volatile_reg;
	map->precious_reg = config->precious_reg;
	map->writeable_noinc_reg = config->writeable_noinc_reg;
	map->readable_noinc_reg = config->readable_noinc_reg;
	map->cache_type = config->cache_type;

	spin_lock_init(&map->async_lock);
	INIT_LIST_HEAD(&map->async_list);
	INIT_LIST_HEAD(&map->async_free);
	init_waitqueue_head(&map->async_waitq);

	// One non-zero mask makes the config decide both flags. zero_flag_mask thereby lets a config
	// ask for zero masks on a bus that has a read flag of its own.
	if (config->read_flag_mask || config->write_flag_mask || config->zero_flag_mask) {
		map->read_flag_mask = config->read_flag_mask;
		map->write_flag_mask = config->write_flag_mask;
	} else if (bus) {
		map->read_flag_mask = bus->read_flag_mask;
	}

	// Without a bus the config's callbacks do the access; a bus lacking read or write goes through
	// its per-register hooks. Neither kind gets formatters or a frame_buf, so regmap_can_raw_write
	// is false for both.
	if (!bus) {
		map->reg_read = config->reg_read;
		map->reg_write = config->reg_write;
		map->defer_caching = false;
		goto skip_format_initialization;
	} else if (!bus->read || !bus->write) {
		map->reg_read = _regmap_bus_reg_read;
		map->reg_write = _regmap_bus_reg_write;
		map->defer_caching = false;
		goto skip_format_initialization;
	} else {
		map->reg_read = _regmap_bus_read;
		map->reg_update_bits = bus->reg_update_bits;
	}

	ret = regmap_choose_formatters(map, config, regmap_get_reg_endian(bus, config),
				       regmap_get_val_endian(dev, bus, config));
	if (ret)
		goto err_hwlock;

	map->frame_buf = kzalloc(map->format.frame_bytes, GFP_KERNEL);
	if (!map->frame_buf) {
		ret = -ENOMEM;
		goto err_hwlock;
	}
	if (map->format.format_write) {
		map->defer_caching = false;
		map->reg_write = _regmap_bus_formatted_write;
	} else {
		map->defer_caching = true;
		map->reg_write = _regmap_bus_raw_write;
	}

skip_format_initialization:
	// Must precede the first jump to err_range, where regmap_range_exit walks this tree.
	map->range_tree = RB_ROOT;
	ret = regmap_add_ranges(map, config);
	if (ret)
		goto err_range;

	ret = regcache_init(map, config);
	if (ret)
		goto err_range;

	if (dev) {
		ret = regmap_attach_dev(dev, map, config);
		if (ret)
			goto err_regcache;
	}
	return map;

err_regcache:
	regcache_exit(map);
err_range:
	regmap_range_exit(map);
	kfree(map->frame_buf);
err_hwlock:
	if (map->hwlock)
		hwspin_lock_free(map->hwlock);
err_name:
	kfree_const(map->name);
err_map:
	kfree(map);
	return (struct regmap *)ERR_PTR(ret);
}

// The devres record is allocated before the map, so nothing can fail once the map exists. On
// success the device owns the map and frees it through regmap_exit, so callers must not do that
// themselves.
struct regmap *__devm_regmap_init(struct device *dev, const struct regmap_bus *bus, void *bus_context,
				  const struct regmap_config *config, struct lock_class_key *lock_key,
				  const char *lock_name)
{
	struct regmap **ptr = (struct regmap **)devres_alloc(devm_regmap_release, sizeof(*ptr), GFP_KERNEL);
	if (!ptr)
		return (struct regmap *)ERR_PTR(-ENOMEM);
	struct regmap *map = __regmap_init(dev, bus, bus_context, config, lock_key, lock_name);
	if (!IS_ERR(map)) {
		*ptr = map;
		devres_add(dev, ptr);
	} else {
		devres_free(ptr);
	}
	return map;
}

// The field keeps a pointer to regmap without owning it, so the map has to outlive the field's
// use.
struct regmap_field *regmap_field_alloc(struct regmap *regmap, struct reg_field reg_field)
{
	struct regmap_field *field = (struct regmap_field *)kzalloc(sizeof(*field), GFP_KERNEL);
	if (!field)
		return (struct regmap_field *)ERR_PTR(-ENOMEM);
	field->regmap = regmap;
	field->reg = reg_field.reg;
	field->shift = reg_field.lsb;
	// Bits lsb to msb inclusive, made on 64 bits so that a full 32-bit field does not
	// shift by the type's width.
	field->mask = (unsigned int)(((~0ULL) >> (63 - reg_field.msb)) & (~0ULL << reg_field.lsb));
	field->id_size = reg_field.id_size;
	field->id_offset = reg_field.id_offset;
	return field;
}

void regmap_field_free(struct regmap_field *field) { kfree(field); }

// The memory belongs to dev and goes away with it; to release it earlier use
// devm_regmap_field_free, not regmap_field_free.
struct regmap_field *devm_regmap_field_alloc(struct device *dev, struct regmap *regmap, struct reg_field reg_field)
{
	struct regmap_field *field = (struct regmap_field *)devm_kzalloc(dev, sizeof(*field), GFP_KERNEL);
	if (!field)
		return (struct regmap_field *)ERR_PTR(-ENOMEM);
	field->regmap = regmap;
	field->reg = reg_field.reg;
	field->shift = reg_field.lsb;
	// For lsb 4 and msb 7, ~0ULL >> 56 is 0xff and ~0ULL << 4 clears the low four bits, which
	// leaves 0xf0.
	field->mask = (unsigned int)(((~0ULL) >> (63 - reg_field.msb)) & (~0ULL << reg_field.lsb));
	field->id_size = reg_field.id_size;
	field->id_offset = reg_field.id_offset;
	return field;
}

void devm_regmap_field_free(struct device *dev, struct regmap_field *field) { devm_kfree(dev, field); }

// Replaces the cache and the access callbacks; formats, locks, ranges and access tables stay as
// created. It takes no lock, so the caller has to keep other users of the map away. If
// regcache_init fails, the old cache is already gone and the new callbacks are in place.
int regmap_reinit_cache(struct regmap *map, const struct regmap_config *config)
{
	regcache_exit(map);
	map->max_register = config->max_register;
	map->writeable_reg = config->writeable_reg;
	map->readable_reg = config->readable_reg;
	map->volatile_reg = config->volatile_reg;
	map->precious_reg = config->precious_reg;
	map->writeable_noinc_reg = config->writeable_noinc_reg;
	map->readable_noinc_reg = config->readable_noinc_reg;
	map->cache_type = config->cache_type;
	map->cache_bypass = false;
	map->cache_only = false;
	return regcache_init(map, config);
}

// The map goes last, since each step reads its pointers from it. The bus context is released only
// if the bus supplies free_context; the bus itself is not freed.
void regmap_exit(struct regmap *map)
{
	regcache_exit(map);
	regmap_range_exit(map);
	if (map->bus && map->bus->free_context)
		map->bus->free_context(map->bus_context);
	kfree(map->frame_buf);
	// Frees the entries on async_free only and does not walk async_list, so asynchronous transfers
	// have to be complete before the map is closed.
	while (!list_empty(&map->async_free)) {
		struct regmap_async *async = list_first_entry(&map->async_free, struct regmap_async, list);
		list_del(&async->list);
		kfree(async->frame_copy);
		kfree(async);
	}
	if (map->hwlock)
		hwspin_lock_free(map->hwlock);
	kfree_const(map->name);
	kfree(map->patch);
	kfree(map);
}

// devres_find selects records by their release function, so dev_get_regmap_release doubles as the
// tag of this record type, and the match function then compares names. Returns null when no record
// matches.
struct regmap *dev_get_regmap(struct device *dev, const char *name)
{
	struct regmap **r = (struct regmap **)devres_find(dev, dev_get_regmap_release, dev_get_regmap_match,
							   (void *)name);
	return r ? *r : nullptr;
}

struct device *regmap_get_device(struct regmap *map) { return map->dev; }

// False for packed layouts too, as they have no format_reg.
bool regmap_can_raw_write(struct regmap *map)
{
	return map->bus && map->bus->write && map->format.format_val && map->format.format_reg;
}

size_t regmap_get_raw_read_max(struct regmap *map) { return map->max_raw_read; }
size_t regmap_get_raw_write_max(struct regmap *map) { return map->max_raw_write; }

// A packed value does not fill whole bytes, so there is no byte width to report.
int regmap_get_val_bytes(struct regmap *map)
{
	if (map->format.format_write)
		return -EINVAL;
	return (int)map->format.val_bytes;
}

// A max_register of 0 means that no limit was set, which is reported as -EINVAL.
int regmap_get_max_register(struct regmap *map) { return map->max_register ? (int)map->max_register : -EINVAL; }

int regmap_get_reg_stride(struct regmap *map) { return map->reg_stride; }

// Decodes one value in the map's byte order. Packed layouts and maps created without formatters
// have no parse_val; they give -EINVAL and leave *val untouched.
int regmap_parse_val(struct regmap *map, const void *buf, unsigned int *val)
{
	if (!map->format.parse_val)
		return -EINVAL;
	*val = map->format.parse_val(buf);
	return 0;
}

// Finds the range that contains reg, both ends included, or returns null for a register outside
// every range.
struct regmap_range_node *regmap_range_lookup(struct regmap *map, unsigned int reg)
{
	struct rb_node *node = map->range_tree.rb_node;
	while (node) {
		auto *this_ = rb_entry(node, struct regmap_range_node, node);
		if (reg < this_->range_min)
			node = node->rb_left;
		else if (reg > this_->range_max)
			node = node->rb_right;
		else
			return this_;
	}
	return nullptr;
}
