// Register map operations: single, read-modify-write, field, raw, bulk, no-increment,
// sequence and patch operations, page selection, chunking by the bus's raw limits and the
// asynchronous writes with their completion. Every operation holds the map's lock.
#include <ombri/bug.h>
#include <ombri/delay.h>
#include <ombri/device.h>
#include <ombri/errno.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <trace/events/regmap.h>

#include "internal.h"

namespace {

// With a bus, the register callbacks are this layer's own _regmap_bus_* functions, which cast
// their context back to the map. Without one, the callbacks get bus_context instead.
inline void *map_context(struct regmap *map) { return map->bus ? (void *)map : map->bus_context; }

// The mask test works only for a stride that is a power of two. With a stride of 4, register 6
// gives 6 & 3 = 2 and is refused, while register 8 gives 0 and passes.
inline bool regmap_aligned(struct regmap *map, unsigned int reg) { return !(reg & (unsigned int)(map->reg_stride - 1)); }

// Byte i of a formatted address gets bits 8i to 8i + 7 of the flag mask.
void regmap_set_flag_mask(struct regmap *map, u8 *buf, unsigned long mask)
{
	// With two address bytes and a mask of 0x8001, buf[0] gains 0x01 and buf[1] gains 0x80. The
	// bits are ORed in, so the address must be formatted first.
	for (size_t i = 0; i < map->format.reg_bytes; i++)
		buf[i] |= (u8)(mask >> (8 * i));
}

bool regmap_has_noinc_write_rules(struct regmap *map) { return map->writeable_noinc_reg || map->wr_noinc_table; }

// Every register of a block that is not streamed through one register must accept the
// write, so a block running off the end of the register file is refused before anything
// of it is cached or sent.
bool regmap_raw_block_writeable(struct regmap *map, unsigned int reg, size_t val_num)
{
	// The first register decides how the block is judged. If it is not a no-increment register
	// itself, the block may not run over one further on.
	bool reg_noinc = regmap_has_noinc_write_rules(map) && regmap_writeable_noinc(map, reg);
	for (size_t i = 0; i < val_num; i++) {
		unsigned int element = reg + regmap_get_offset(map, (unsigned int)i);
		if (!regmap_writeable(map, element))
			return false;
		if (regmap_has_noinc_write_rules(map) && !reg_noinc && regmap_writeable_noinc(map, element))
			return false;
	}
	return true;
}

// These are declared ahead because the calls form a cycle: selecting a page updates the selector
// register, and that update goes through the read and write paths, which may select a page
// themselves.
int _regmap_update_bits(struct regmap *map, unsigned int reg, unsigned int mask, unsigned int val, bool *change,
			bool force_write);
int _regmap_read(struct regmap *map, unsigned int reg, unsigned int *val);

// Turns a register of a paged range into its address inside the window and makes its page current.
// With range_min 0x100, window_len 16 and window_start 0x10, register 0x125 lies 0x25 into the
// range, so it has offset 5 in page 2 and *reg becomes 0x15. On failure *reg keeps its old value.
int _regmap_select_page(struct regmap *map, unsigned int *reg, struct regmap_range_node *range, unsigned int val_num)
{
	unsigned int win_offset = (*reg - range->range_min) % range->window_len;
	unsigned int win_page = (*reg - range->range_min) / range->window_len;
	// A block must end inside the range and inside the current page, because one selector setting
	// covers one page only. Callers that stream through one register pass 1 and skip both checks.
	if (val_num > 1) {
		if (*reg + val_num - 1 > range->range_max)
			return -EINVAL;
		if (val_num > range->window_len - win_offset)
			return -EINVAL;
	}
	// A selector visible in every page needs no switching to be reached itself.
	if (val_num > 1 || range->window_start + win_offset != range->selector_reg) {
		// The selector update formats its own frame, and the caller may already have put a value
		// in frame_buf. Switching to selector_buf for the update keeps that value intact, and the
		// pointer is put back before the result is checked so that an error cannot leave the wrong
		// buffer in place.
		void *orig_work_buf = map->frame_buf;
		bool page_chg;
		map->frame_buf = map->selector_buf;
		// The update is not forced, so a selector that already holds this page is not written
		// again. If the selector lies in a paged range itself, the nested call finds that its
		// window address equals selector_reg and stops there, which ends the recursion.
		int ret = _regmap_update_bits(map, range->selector_reg, range->selector_mask,
					      win_page << range->selector_shift, &page_chg, false);
		map->frame_buf = orig_work_buf;
		if (ret)
			return ret;
	}
	*reg = range->window_start + win_offset;
	return 0;
}

// Sends one chunk that fits the bus: the page is selected, the address formatted and the
// values sent together, synchronously or through the bus's asynchronous write.
int _regmap_raw_write_send(struct regmap *map, unsigned int reg, const void *val, size_t val_len, bool noinc)
{
	size_t val_bytes = map->format.val_bytes;
	size_t val_num = val_len / val_bytes;
	struct regmap_range_node *range = regmap_range_lookup(map, reg);
	if (range) {
		unsigned int win_offset = (reg - range->range_min) % range->window_len;
		unsigned int win_residue = range->window_len - win_offset;
		// A write running past the window is cut at the window's end. With a window of 16, a
		// stride of 1, offset 12 and 10 values, the first 4 go out through the nested call, reg
		// moves to offset 0 of the next page, and the other 6 fit. The nested call gets exactly
		// what fits, so it does not split again.
		while (val_num > win_residue) {
			int ret = _regmap_raw_write_send(map, reg, val, win_residue * val_bytes, noinc);
			if (ret)
				return ret;
			if (!noinc)
				reg += regmap_get_offset(map, win_residue);
			val_num -= win_residue;
			val = (const u8 *)val + win_residue * val_bytes;
			val_len -= win_residue * val_bytes;
			win_offset = (reg - range->range_min) % range->window_len;
			win_residue = range->window_len - win_offset;
		}
		// Must come before the address is formatted, since it replaces reg with the window address
		// the device has to see.
		int ret = _regmap_select_page(map, &reg, range, noinc ? 1 : (unsigned int)val_num);
		if (ret)
			return ret;
	}

	size_t head = map->format.reg_bytes + map->format.pad_bytes;
	u8 *frame = (u8 *)map->frame_buf;
	map->format.format_reg(frame, reg, (unsigned int)map->reg_shift);
	regmap_set_flag_mask(map, frame, map->write_flag_mask);

	// One value goes in the frame, so that a single contiguous buffer is sent.
	if (val != frame + head && val_len == val_bytes) {
		memcpy(frame + head, val, val_bytes);
		val = frame + head;
	}

	if (map->async && map->bus->async_write) {
		trace_regmap_async_write_start(map, reg, (int)val_len);
		struct regmap_async *async = nullptr;
		unsigned long flags;
		spin_lock_irqsave(&map->async_lock, flags);
		// Finished requests wait on async_free with their frame_copy still attached, so allocation
		// is needed only when that list is empty.
		async = list_first_entry_or_null(&map->async_free, struct regmap_async, list);
		if (async)
			list_del(&async->list);
		spin_unlock_irqrestore(&map->async_lock, flags);
		if (!async) {
			async = map->bus->async_alloc();
			if (!async)
				return -ENOMEM;
			async->frame_copy = kzalloc(map->format.frame_bytes, map->alloc_gfp | __GFP_DMA);
			if (!async->frame_copy) {
				kfree(async);
				return -ENOMEM;
			}
		}
		async->map = map;
		// frame_buf is reused by the next operation as soon as the lock is dropped, while this
		// transfer may still be running, so the address and a possible single value go into the
		// request's own buffer.
		memcpy(async->frame_copy, map->frame_buf, head + val_bytes);
		spin_lock_irqsave(&map->async_lock, flags);
		// The request is listed before the bus is called because its completion may run before
		// async_write returns, and the completion moves it from this list to async_free.
		list_add_tail(&async->list, &map->async_list);
		spin_unlock_irqrestore(&map->async_lock, flags);
		int ret;
		// Several values are sent straight from the caller's buffer, with only the header taken
		// from frame_copy. A single value is already in frame_copy, so the whole frame goes from
		// there and the second buffer is empty.
		if (val != frame + head)
			ret = map->bus->async_write(map->bus_context, async->frame_copy, head, val, val_len, async);
		else
			ret = map->bus->async_write(map->bus_context, async->frame_copy, head + val_len, nullptr, 0, async);
		if (ret) {
			dev_err(map->dev, "Failed to schedule write: %d\n", ret);
			// A request that could not be scheduled goes back to the free list here. Left on
			// async_list, it would keep regmap_async_complete waiting for a completion.
			spin_lock_irqsave(&map->async_lock, flags);
			list_move(&async->list, &map->async_free);
			spin_unlock_irqrestore(&map->async_lock, flags);
		}
		return ret;
	}

	trace_regmap_hw_write_start(map, reg, (int)(val_len / val_bytes));
	int ret;
	if (val == frame + head)
		ret = map->bus->write(map->bus_context, frame, head + val_len);
	else if (map->bus->gather_write)
		ret = map->bus->gather_write(map->bus_context, frame, head, val, val_len);
	else
		ret = -ENOTSUPP;
	// A bus that cannot gather gets one linear buffer of address, padding and values.
	if (ret == -ENOTSUPP) {
		// The buffer is zeroed, so the padding between the address and the values is sent as
		// zeros. Only the address bytes, with their flag bits, are copied from the frame.
		u8 *buf = (u8 *)kzalloc(head + val_len, map->alloc_gfp);
		if (!buf) {
			ret = -ENOMEM;
		} else {
			memcpy(buf, frame, map->format.reg_bytes);
			memcpy(buf + head, val, val_len);
			ret = map->bus->write(map->bus_context, buf, head + val_len);
			kfree(buf);
		}
	}
	trace_regmap_hw_write_done(map, reg, (int)(val_len / val_bytes));
	return ret;
}

// One raw chunk (its registers checked by the caller): cached, then sent; a failed synchronous send leaves the cache without
// the chunk's values, since the device may have received none of them.
int _regmap_raw_write_impl(struct regmap *map, unsigned int reg, const void *val, size_t val_len, bool noinc)
{
	size_t val_bytes = map->format.val_bytes;
	size_t val_num = val_len / val_bytes;
	WARN_ON(!map->bus);
	if (!map->bus)
		return -EINVAL;

	// The values arrive in the device's format, so they can be cached only when parse_val exists
	// to turn them into plain integers.
	bool cached = !map->cache_bypass && map->format.parse_val;
	// A cache that cannot forget gets its earlier values back after a failed send.
	unsigned int saved_stack[8];
	unsigned int *saved = nullptr;
	u8 saved_ok_stack[8];
	u8 *saved_ok = nullptr;
	// Saving is needed only if something is really sent, its result is known on return, and the
	// cache has no drop operation to discard the entries instead.
	bool restore = cached && !map->cache_only && map->cache_ops && !map->cache_ops->drop && !map->async;
	if (restore) {
		// Up to 8 values are saved on the stack. Larger chunks use one allocation holding the
		// values followed by one flag byte each: 10 values take 50 bytes with a 4-byte unsigned
		// int, and the flags start at byte 40.
		if (val_num <= ARRAY_SIZE(saved_stack)) {
			saved = saved_stack;
			saved_ok = saved_ok_stack;
		} else {
			saved = (unsigned int *)kmalloc_array(val_num, sizeof(*saved) + 1, map->alloc_gfp);
			if (!saved)
				return -ENOMEM;
			saved_ok = (u8 *)(saved + val_num);
		}
		// A failed cache read clears the flag, so a register that had no cached value is not later
		// restored from an unset entry.
		for (size_t i = 0; i < val_num; i++)
			saved_ok[i] = !regcache_read(map, reg + regmap_get_offset(map, (unsigned int)i), &saved[i]);
	}

	int ret = 0;
	if (cached) {
		for (size_t i = 0; i < val_num; i++) {
			unsigned int v = map->format.parse_val((const u8 *)val + i * val_bytes);
			unsigned int r = reg + regmap_get_offset(map, (unsigned int)i);
			ret = regcache_write(map, r, v);
			if (ret) {
				dev_err(map->dev, "Error in caching of register: %x ret: %d\n", r, ret);
				goto out;
			}
		}
		// In cache-only mode nothing reaches the device. cache_dirty records that the cache now
		// holds values the device has not received.
		if (map->cache_only) {
			map->cache_dirty = true;
			goto out;
		}
	}

	ret = _regmap_raw_write_send(map, reg, val, val_len, noinc);
	// For an asynchronous write, an error here covers scheduling only and the cache is left alone.
	// The transfer's own result arrives later through regmap_async_complete_cb.
	if (ret && cached && !map->async) {
		if (map->cache_ops && map->cache_ops->drop) {
			map->cache_ops->drop(map, reg, reg + regmap_get_offset(map, (unsigned int)(val_num - 1)));
		} else if (restore) {
			for (size_t i = 0; i < val_num; i++)
				if (saved_ok[i])
					regcache_write(map, reg + regmap_get_offset(map, (unsigned int)i), saved[i]);
		}
	}
out:
	if (saved && saved != saved_stack)
		kfree(saved);
	return ret;
}

// Reads one chunk in the device's format, with the lock held by the caller. A read is not split at
// the end of a window as a write is, so one that crosses it gets -EINVAL from the page selection.
// A streamed read counts as one register there, whatever its length.
int _regmap_raw_read(struct regmap *map, unsigned int reg, void *val, unsigned int val_len, bool noinc)
{
	WARN_ON(!map->bus);
	if (!map->bus || !map->bus->read)
		return -EINVAL;
	struct regmap_range_node *range = regmap_range_lookup(map, reg);
	if (range) {
		int ret = _regmap_select_page(map, &reg, range, noinc ? 1 : val_len / (unsigned int)map->format.val_bytes);
		if (ret)
			return ret;
	}
	u8 *frame = (u8 *)map->frame_buf;
	map->format.format_reg(frame, reg, (unsigned int)map->reg_shift);
	regmap_set_flag_mask(map, frame, map->read_flag_mask);
	int count = (int)(val_len / map->format.val_bytes);
	trace_regmap_hw_read_start(map, reg, count);
	int ret = map->bus->read(map->bus_context, frame, map->format.reg_bytes + map->format.pad_bytes, val, val_len);
	trace_regmap_hw_read_done(map, reg, count);
	return ret;
}

int _regmap_read(struct regmap *map, unsigned int reg, unsigned int *val)
{
	// A cached value is returned before the cache_only and readability checks, so those matter
	// only when the cache cannot answer. Cache-only mode then gives -EBUSY, as the device may not
	// be asked.
	if (!map->cache_bypass) {
		if (regcache_read(map, reg, val) == 0)
			return 0;
	}
	if (map->cache_only)
		return -EBUSY;
	if (!regmap_readable(map, reg))
		return -EIO;
	int ret = map->reg_read(map_context(map), reg, val);
	if (ret == 0) {
		trace_regmap_reg_read(map, reg, *val);
		if (!map->cache_bypass)
			regcache_write(map, reg, *val);
	}
	return ret;
}

int _regmap_update_bits(struct regmap *map, unsigned int reg, unsigned int mask, unsigned int val, bool *change,
			bool force_write)
{
	int ret;
	if (change)
		*change = false;
	// A volatile register can be updated by the callback in one step, without a read and a write
	// here. The old value is then unknown, so *change is set on every success, even if the bits
	// were already right.
	if (regmap_volatile(map, reg) && map->reg_update_bits) {
		ret = map->reg_update_bits(map->bus_context, reg, mask, val);
		if (ret == 0 && change)
			*change = true;
		return ret;
	}
	unsigned int orig;
	ret = _regmap_read(map, reg, &orig);
	if (ret)
		return ret;
	// With orig 0xA5, mask 0x0F and val 0x3C the result is 0xA0 | 0x0C = 0xAC: bits of val outside
	// the mask are ignored. An unchanged result causes no write unless force_write is set.
	unsigned int tmp = (orig & ~mask) | (val & mask);
	if (force_write || tmp != orig) {
		ret = _regmap_write(map, reg, tmp);
		if (ret == 0 && change)
			*change = true;
	}
	return ret;
}

// Writes each value alone with the per-register path; bulk operations use it where the
// values cannot be converted in place.
int regmap_value_at(struct regmap *map, const void *buf, size_t i, unsigned int *ival)
{
	// Fetches element i of a caller's array as a host-order integer. memcpy is used because the
	// buffer need not be aligned for the wider types. Of an 8-byte element only what fits an
	// unsigned int is kept, and other widths, such as 3 bytes, are refused.
	switch (map->format.val_bytes) {
	case 1:
		*ival = ((const u8 *)buf)[i];
		return 0;
	case 2: {
		u16 v;
		memcpy(&v, (const u8 *)buf + 2 * i, 2);
		*ival = v;
		return 0;
	}
	case 4: {
		u32 v;
		memcpy(&v, (const u8 *)buf + 4 * i, 4);
		*ival = v;
		return 0;
	}
	case 8: {
		u64 v;
		memcpy(&v, (const u8 *)buf + 8 * i, 8);
		*ival = (unsigned int)v;
		return 0;
	}
	default:
		return -EINVAL;
	}
}

int regmap_store_value(struct regmap *map, void *buf, size_t i, unsigned int ival)
{
	// The reverse of regmap_value_at: the integer is cut to the element width, or zero-extended
	// for 8 bytes, and stored in host order.
	switch (map->format.val_bytes) {
	case 1:
		((u8 *)buf)[i] = (u8)ival;
		return 0;
	case 2: {
		u16 v = (u16)ival;
		memcpy((u8 *)buf + 2 * i, &v, 2);
		return 0;
	}
	case 4: {
		u32 v = ival;
		memcpy((u8 *)buf + 4 * i, &v, 4);
		return 0;
	}
	case 8: {
		u64 v = ival;
		memcpy((u8 *)buf + 8 * i, &v, 8);
		return 0;
	}
	default:
		return -EINVAL;
	}
}

int _regmap_multi_reg_write_raw(struct regmap *map, const struct reg_sequence *regs, size_t num_regs)
{
	if (!num_regs)
		return -EINVAL;
	size_t reg_bytes = map->format.reg_bytes, pad_bytes = map->format.pad_bytes, val_bytes = map->format.val_bytes;
	// Each register takes one address, padding and value group in the buffer. With 1 address byte,
	// no padding and 2 value bytes, three registers make 9 bytes, with groups at 0, 3 and 6.
	size_t pair_size = reg_bytes + pad_bytes + val_bytes;
	size_t len = pair_size * num_regs;
	u8 *buf = (u8 *)kzalloc(len, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;
	for (size_t i = 0; i < num_regs; i++) {
		unsigned int reg = regs[i].reg;
		trace_regmap_hw_write_start(map, reg, 1);
		map->format.format_reg(buf + i * pair_size, reg, (unsigned int)map->reg_shift);
		map->format.format_val(buf + i * pair_size + reg_bytes + pad_bytes, regs[i].def, 0);
	}
	// The bus takes the whole sequence as one write: only its first byte carries the flag.
	buf[0] |= (u8)map->write_flag_mask;
	int ret = map->bus->write(map->bus_context, buf, len);
	kfree(buf);
	for (size_t i = 0; i < num_regs; i++)
		trace_regmap_hw_write_done(map, regs[i].reg, 1);
	return ret;
}

unsigned int _regmap_register_page(struct regmap *, unsigned int reg, struct regmap_range_node *range)
{
	return (reg - range->range_min) / range->window_len;
}

// Sends a sequence in batches, cutting it where the page changes and after each register that asks
// for a delay. The batch being collected is base[0] to base[n - 1], and base + n always points at
// regs[i]. The addresses in regs are overwritten with window addresses, so the caller passes a
// copy.
int _regmap_range_multi_paged_reg_write(struct regmap *map, struct reg_sequence *regs, size_t num_regs)
{
	struct reg_sequence *base = regs;
	unsigned int this_page = 0;
	size_t n = 0;
	for (size_t i = 0; i < num_regs; i++) {
		unsigned int reg = regs[i].reg;
		struct regmap_range_node *range = regmap_range_lookup(map, reg);
		if (range) {
			unsigned int page = _regmap_register_page(map, reg, range);
			if (i == 0)
				this_page = page;
			// The collected batch must go out before the selector changes, or its window addresses
			// would reach the new page. For pages 1, 1, 2 the first two registers are sent, page 2
			// is selected, and the third goes out in the final batch.
			if (page != this_page) {
				if (n) {
					int ret = _regmap_multi_reg_write_raw(map, base, n);
					if (ret)
						return ret;
				}
				base += n;
				n = 0;
				this_page = page;
			}
			int ret = _regmap_select_page(map, &base[n].reg, range, 1);
			if (ret)
				return ret;
		}
		n++;
		// The batch is sent with this register as its last one, so the delay starts after its
		// write and before any later one.
		if (regs[i].delay_us) {
			int ret = _regmap_multi_reg_write_raw(map, base, n);
			if (ret)
				return ret;
			udelay(regs[i].delay_us);
			base += n;
			n = 0;
		}
	}
	if (n > 0)
		return _regmap_multi_reg_write_raw(map, base, n);
	return 0;
}

int _regmap_multi_reg_write(struct regmap *map, const struct reg_sequence *regs, size_t num_regs)
{
	// Without multi-write support each register takes the ordinary path, which does its own checks
	// and caching. An error stops the sequence, and the registers before it stay written.
	if (!map->can_multi_write) {
		for (size_t i = 0; i < num_regs; i++) {
			int ret = _regmap_write(map, regs[i].reg, regs[i].def);
			if (ret)
				return ret;
			if (regs[i].delay_us)
				udelay(regs[i].delay_us);
		}
		return 0;
	}
	if (!map->format.parse_inplace)
		return -EINVAL;
	if (map->writeable_reg)
		for (size_t i = 0; i < num_regs; i++) {
			unsigned int reg = regs[i].reg;
			if (!map->writeable_reg(map->dev, reg) || !regmap_aligned(map, reg))
				return -EINVAL;
		}
	// The whole sequence is cached before any of it is sent. In cache-only mode the work ends here
	// and the delays are skipped too, as no device write needs time to settle.
	if (!map->cache_bypass) {
		for (size_t i = 0; i < num_regs; i++) {
			int ret = regcache_write(map, regs[i].reg, regs[i].def);
			if (ret) {
				dev_err(map->dev, "Error in caching of register: %x ret: %d\n", regs[i].reg, ret);
				return ret;
			}
		}
		if (map->cache_only) {
			map->cache_dirty = true;
			return 0;
		}
	}
	WARN_ON(!map->bus);
	if (!map->bus)
		return -EINVAL;
	// One register with a delay or in a paged range sends the whole sequence through the batching
	// path. The copy is needed because page selection rewrites the addresses and the caller's
	// table is const.
	for (size_t i = 0; i < num_regs; i++) {
		if (regs[i].delay_us || regmap_range_lookup(map, regs[i].reg)) {
			auto *copy = (struct reg_sequence *)kmemdup(regs, num_regs * sizeof(*regs), GFP_KERNEL);
			if (!copy)
				return -ENOMEM;
			int ret = _regmap_range_multi_paged_reg_write(map, copy, num_regs);
			kfree(copy);
			return ret;
		}
	}
	return _regmap_multi_reg_write_raw(map, regs, num_regs);
}

} // namespace

// Writes one register, with the lock held by the caller. With defer_caching set, the cache step is
// skipped here; on the path through _regmap_bus_raw_write, _regmap_raw_write_impl does the caching
// and handles cache-only mode itself.
int _regmap_write(struct regmap *map, unsigned int reg, unsigned int val)
{
	if (!regmap_writeable(map, reg))
		return -EIO;
	if (!map->cache_bypass && !map->defer_caching) {
		int ret = regcache_write(map, reg, val);
		if (ret != 0)
			return ret;
		if (map->cache_only) {
			map->cache_dirty = true;
			return 0;
		}
	}
	if (!map->cache_only)
		trace_regmap_reg_write(map, reg, val);
	return map->reg_write(map_context(map), reg, val);
}

// Splits a raw write into chunks of whole values. With 2-byte values, 20 bytes and a limit of 8,
// chunk_regs is 4, two chunks of 8 bytes are sent, and the 4 bytes left go in a last call. An
// error stops at that chunk, so earlier chunks remain written.
int _regmap_raw_write(struct regmap *map, unsigned int reg, const void *val, size_t val_len, bool noinc)
{
	size_t val_bytes = map->format.val_bytes;
	if (!val_len || val_len < val_bytes)
		return -EINVAL;
	size_t val_count = val_len / val_bytes;
	if (!noinc && !regmap_raw_block_writeable(map, reg, val_count))
		return -EINVAL;
	size_t chunk_regs = val_count;
	if (map->use_single_write)
		chunk_regs = 1;
	else if (map->max_raw_write && val_len > map->max_raw_write)
		chunk_regs = map->max_raw_write / val_bytes;
	// A limit smaller than one value would give zero registers per chunk and a division by zero
	// below, so at least one is sent.
	if (!chunk_regs)
		chunk_regs = 1;
	size_t chunk_count = val_count / chunk_regs;
	size_t chunk_bytes = chunk_regs * val_bytes;
	const u8 *p = (const u8 *)val;
	int ret = 0;
	for (size_t i = 0; i < chunk_count; i++) {
		ret = _regmap_raw_write_impl(map, reg, p, chunk_bytes, noinc);
		if (ret)
			return ret;
		// A no-increment write keeps sending to the same register, so only the data pointer moves
		// on.
		if (!noinc)
			reg += regmap_get_offset(map, (unsigned int)chunk_regs);
		p += chunk_bytes;
		val_len -= chunk_bytes;
	}
	if (val_len)
		ret = _regmap_raw_write_impl(map, reg, p, val_len, noinc);
	return ret;
}

int _regmap_bus_formatted_write(void *context, unsigned int reg, unsigned int val)
{
	auto *map = (struct regmap *)context;
	WARN_ON(!map->bus || !map->format.format_write);
	if (!map->bus || !map->format.format_write)
		return -EINVAL;
	struct regmap_range_node *range = regmap_range_lookup(map, reg);
	if (range) {
		// The page comes first, because format_write must encode the window address that this call
		// stores in reg.
		int ret = _regmap_select_page(map, &reg, range, 1);
		if (ret)
			return ret;
	}
	map->format.format_write(map, reg, val);
	trace_regmap_hw_write_start(map, reg, 1);
	int ret = map->bus->write(map->bus_context, map->frame_buf, map->format.frame_bytes);
	trace_regmap_hw_write_done(map, reg, 1);
	return ret;
}

int _regmap_bus_raw_write(void *context, unsigned int reg, unsigned int val)
{
	auto *map = (struct regmap *)context;
	WARN_ON(!map->bus || !map->format.format_val);
	if (!map->bus || !map->format.format_val)
		return -EINVAL;
	// The value is built just behind the room for the address, so _regmap_raw_write_send finds the
	// frame already contiguous and sends it without copying.
	u8 *value = (u8 *)map->frame_buf + map->format.reg_bytes + map->format.pad_bytes;
	map->format.format_val(value, val, 0);
	return _regmap_raw_write_impl(map, reg, value, map->format.val_bytes, false);
}

int _regmap_bus_read(void *context, unsigned int reg, unsigned int *val)
{
	auto *map = (struct regmap *)context;
	if (!map->format.parse_val)
		return -EINVAL;
	// The value is read into the part of the frame behind the address, which needs no extra buffer
	// and leaves the address bytes intact while the bus uses them.
	u8 *work_val = (u8 *)map->frame_buf + map->format.reg_bytes + map->format.pad_bytes;
	int ret = _regmap_raw_read(map, reg, work_val, (unsigned int)map->format.val_bytes, false);
	if (ret == 0)
		*val = map->format.parse_val(work_val);
	return ret;
}

int regmap_write(struct regmap *map, unsigned int reg, unsigned int val)
{
	if (!regmap_aligned(map, reg))
		return -EINVAL;
	map->lock(map->lock_arg);
	int ret = _regmap_write(map, reg, val);
	map->unlock(map->lock_arg);
	return ret;
}

int regmap_write_async(struct regmap *map, unsigned int reg, unsigned int val)
{
	if (!regmap_aligned(map, reg))
		return -EINVAL;
	map->lock(map->lock_arg);
	// The flag belongs to the map, not to the call, so it is set and cleared under the lock.
	// Otherwise another caller's synchronous write could be sent asynchronously.
	map->async = true;
	int ret = _regmap_write(map, reg, val);
	map->async = false;
	map->unlock(map->lock_arg);
	return ret;
}

int regmap_raw_write(struct regmap *map, unsigned int reg, const void *val, size_t val_len)
{
	if (!regmap_can_raw_write(map))
		return -EINVAL;
	if (val_len % map->format.val_bytes)
		return -EINVAL;
	map->lock(map->lock_arg);
	int ret = _regmap_raw_write(map, reg, val, val_len, false);
	map->unlock(map->lock_arg);
	return ret;
}

// The bus may get the caller's buffer itself when a chunk holds more than one value, so val must
// stay valid and unchanged until regmap_async_complete returns. A return of 0 means the chunks
// were accepted; transfer errors are reported by that later call.
int regmap_raw_write_async(struct regmap *map, unsigned int reg, const void *val, size_t val_len)
{
	if (val_len % map->format.val_bytes)
		return -EINVAL;
	if (!regmap_aligned(map, reg))
		return -EINVAL;
	map->lock(map->lock_arg);
	map->async = true;
	int ret = _regmap_raw_write(map, reg, val, val_len, false);
	map->async = false;
	map->unlock(map->lock_arg);
	return ret;
}

int regmap_noinc_write(struct regmap *map, unsigned int reg, const void *val, size_t val_len)
{
	if (!map->bus)
		return -EINVAL;
	if (!map->bus->write)
		return -ENOTSUPP;
	if (val_len % map->format.val_bytes)
		return -EINVAL;
	if (!regmap_aligned(map, reg))
		return -EINVAL;
	if (val_len == 0)
		return -EINVAL;
	map->lock(map->lock_arg);
	int ret = 0;
	// A cached register makes no sense as a stream, since each value replaces the last, so the
	// register must be volatile as well as allowed for no-increment writes.
	if (!regmap_volatile(map, reg) || !regmap_writeable_noinc(map, reg)) {
		ret = -EINVAL;
		goto out;
	}
	while (val_len) {
		size_t write_len = map->max_raw_write && map->max_raw_write < val_len ? map->max_raw_write : val_len;
		ret = _regmap_raw_write(map, reg, val, write_len, true);
		if (ret)
			goto out;
		val = (const u8 *)val + write_len;
		val_len -= write_len;
	}
out:
	map->unlock(map->lock_arg);
	return ret;
}

int regmap_bulk_write(struct regmap *map, unsigned int reg, const void *val, size_t val_count)
{
	size_t val_bytes = map->format.val_bytes;
	if (!regmap_aligned(map, reg))
		return -EINVAL;
	// Without a bus or an in-place conversion, values are written one at a time under a single
	// hold of the lock. The loop stops at the first error, leaving earlier registers written.
	if (!map->bus || !map->format.parse_inplace) {
		int ret = 0;
		map->lock(map->lock_arg);
		for (size_t i = 0; i < val_count; i++) {
			unsigned int ival;
			ret = regmap_value_at(map, val, i, &ival);
			if (ret)
				break;
			ret = _regmap_write(map, reg + regmap_get_offset(map, (unsigned int)i), ival);
			if (ret)
				break;
		}
		map->unlock(map->lock_arg);
		return ret;
	}
	// The conversion to the device's format happens in place, so it works on a copy and the
	// caller's array stays as it was. The lock is not held yet; regmap_raw_write takes it.
	void *wval = kmemdup(val, val_count * val_bytes, map->alloc_gfp);
	if (!wval)
		return -ENOMEM;
	for (size_t i = 0; i < val_count * val_bytes; i += val_bytes)
		map->format.parse_inplace((u8 *)wval + i);
	int ret = regmap_raw_write(map, reg, wval, val_bytes * val_count);
	kfree(wval);
	return ret;
}

int regmap_multi_reg_write(struct regmap *map, const struct reg_sequence *regs, int num_regs)
{
	map->lock(map->lock_arg);
	int ret = _regmap_multi_reg_write(map, regs, (size_t)num_regs);
	map->unlock(map->lock_arg);
	return ret;
}

int regmap_multi_reg_write_bypassed(struct regmap *map, const struct reg_sequence *regs, int num_regs)
{
	map->lock(map->lock_arg);
	// The old setting is saved rather than assumed false, because the map may already be in bypass
	// mode. The cache keeps its earlier values for these registers.
	bool bypass = map->cache_bypass;
	map->cache_bypass = true;
	int ret = _regmap_multi_reg_write(map, regs, (size_t)num_regs);
	map->cache_bypass = bypass;
	map->unlock(map->lock_arg);
	return ret;
}

int regmap_read(struct regmap *map, unsigned int reg, unsigned int *val)
{
	if (!regmap_aligned(map, reg))
		return -EINVAL;
	map->lock(map->lock_arg);
	int ret = _regmap_read(map, reg, val);
	map->unlock(map->lock_arg);
	return ret;
}

int regmap_raw_read(struct regmap *map, unsigned int reg, void *val, size_t val_len)
{
	size_t val_bytes = map->format.val_bytes;
	size_t val_count = val_len / val_bytes;
	if (!map->bus)
		return -EINVAL;
	if (val_len % val_bytes || !val_count)
		return -EINVAL;
	if (!regmap_aligned(map, reg))
		return -EINVAL;
	map->lock(map->lock_arg);
	int ret = 0;
	// Every register of the block answers as a single read of it would.
	for (size_t i = 0; i < val_count; i++)
		if (!regmap_readable(map, reg + regmap_get_offset(map, (unsigned int)i))) {
			ret = -EIO;
			goto out;
		}
	// The bus is read directly only if the whole block is volatile or the cache is bypassed or
	// absent. A block with even one cached register goes value by value, so that cached values are
	// used.
	if (regmap_volatile_range(map, reg, val_count) || map->cache_bypass || map->cache_type == REGCACHE_NONE) {
		if (!map->bus->read) {
			ret = -ENOTSUPP;
			goto out;
		}
		size_t chunk_regs = val_count;
		// The chunks are sized as in _regmap_raw_write: 10 values of 2 bytes with a limit of 8 are
		// read as 4, 4 and 2 registers.
		if (map->use_single_read)
			chunk_regs = 1;
		else if (map->max_raw_read && val_len > map->max_raw_read)
			chunk_regs = map->max_raw_read / val_bytes;
		if (!chunk_regs)
			chunk_regs = 1;
		size_t chunk_count = val_count / chunk_regs;
		size_t chunk_bytes = chunk_regs * val_bytes;
		for (size_t i = 0; i < chunk_count; i++) {
			ret = _regmap_raw_read(map, reg, val, (unsigned int)chunk_bytes, false);
			if (ret)
				goto out;
			reg += regmap_get_offset(map, (unsigned int)chunk_regs);
			val = (u8 *)val + chunk_bytes;
			val_len -= chunk_bytes;
		}
		if (val_len)
			ret = _regmap_raw_read(map, reg, val, (unsigned int)val_len, false);
	} else {
		for (size_t i = 0; i < val_count; i++) {
			unsigned int v;
			ret = _regmap_read(map, reg + regmap_get_offset(map, (unsigned int)i), &v);
			if (ret)
				goto out;
			// The integer is put back into the device's format, so the caller gets the same byte
			// layout whether the data came from the cache or the bus.
			map->format.format_val((u8 *)val + i * val_bytes, v, 0);
		}
	}
out:
	map->unlock(map->lock_arg);
	return ret;
}

int regmap_noinc_read(struct regmap *map, unsigned int reg, void *val, size_t val_len)
{
	if (!map->bus)
		return -EINVAL;
	if (!map->bus->read)
		return -ENOTSUPP;
	if (val_len % map->format.val_bytes)
		return -EINVAL;
	if (!regmap_aligned(map, reg))
		return -EINVAL;
	if (val_len == 0)
		return -EINVAL;
	map->lock(map->lock_arg);
	int ret = 0;
	if (!regmap_volatile(map, reg) || !regmap_readable_noinc(map, reg)) {
		ret = -EINVAL;
		goto out;
	}
	// Long reads are cut to the bus limit, and reg stays the same for each piece because all the
	// data comes from one register.
	while (val_len) {
		size_t read_len = map->max_raw_read && map->max_raw_read < val_len ? map->max_raw_read : val_len;
		ret = _regmap_raw_read(map, reg, val, (unsigned int)read_len, true);
		if (ret)
			goto out;
		val = (u8 *)val + read_len;
		val_len -= read_len;
	}
out:
	map->unlock(map->lock_arg);
	return ret;
}

int regmap_bulk_read(struct regmap *map, unsigned int reg, void *val, size_t val_count)
{
	size_t val_bytes = map->format.val_bytes;
	bool vol = regmap_volatile_range(map, reg, val_count);
	if (!regmap_aligned(map, reg))
		return -EINVAL;
	if (val_count == 0)
		return -EINVAL;
	// The fast path reads the block raw and then converts it to host order in place.
	// regmap_raw_read takes the lock itself, so it must be called before this function does.
	// Everything else is read register by register through the cache.
	if (map->bus && map->format.parse_inplace && (vol || map->cache_type == REGCACHE_NONE)) {
		int ret = regmap_raw_read(map, reg, val, val_bytes * val_count);
		if (ret != 0)
			return ret;
		for (size_t i = 0; i < val_count * val_bytes; i += val_bytes)
			map->format.parse_inplace((u8 *)val + i);
		return 0;
	}
	int ret = 0;
	map->lock(map->lock_arg);
	for (size_t i = 0; i < val_count; i++) {
		unsigned int ival;
		ret = _regmap_read(map, reg + regmap_get_offset(map, (unsigned int)i), &ival);
		if (ret)
			break;
		ret = regmap_store_value(map, val, i, ival);
		if (ret)
			break;
	}
	map->unlock(map->lock_arg);
	return ret;
}

int regmap_update_bits_base(struct regmap *map, unsigned int reg, unsigned int mask, unsigned int val, bool *change,
			    bool async, bool force)
{
	map->lock(map->lock_arg);
	// The flag is set even for a synchronous call and cleared before the unlock, so the next
	// holder of the lock starts with it false.
	map->async = async;
	int ret = _regmap_update_bits(map, reg, mask, val, change, force);
	map->async = false;
	map->unlock(map->lock_arg);
	return ret;
}

int regmap_field_read(struct regmap_field *field, unsigned int *val)
{
	unsigned int reg_val;
	int ret = regmap_read(field->regmap, field->reg, &reg_val);
	if (ret != 0)
		return ret;
	*val = (reg_val & field->mask) >> field->shift;
	return 0;
}

int regmap_fields_read(struct regmap_field *field, unsigned int id, unsigned int *val)
{
	// An id selects one of id_size copies of the field, placed id_offset apart. With reg 0x20 and
	// id_offset 4, id 2 reads register 0x28.
	if (id >= field->id_size)
		return -EINVAL;
	unsigned int reg_val;
	int ret = regmap_read(field->regmap, field->reg + field->id_offset * id, &reg_val);
	if (ret != 0)
		return ret;
	*val = (reg_val & field->mask) >> field->shift;
	return 0;
}

int regmap_field_update_bits_base(struct regmap_field *field, unsigned int mask, unsigned int val, bool *change,
				  bool async, bool force)
{
	// The caller's mask counts from the field's lowest bit, so it is shifted into place and then
	// limited to the field. With field mask 0xF0 and shift 4, a mask of 0x1F becomes 0x1F0 and
	// then 0xF0. Excess bits of val are removed later by _regmap_update_bits, so neighbouring
	// fields are untouched.
	mask = (mask << field->shift) & field->mask;
	return regmap_update_bits_base(field->regmap, field->reg, mask, val << field->shift, change, async, force);
}

int regmap_fields_update_bits_base(struct regmap_field *field, unsigned int id, unsigned int mask,
				   unsigned int val, bool *change, bool async, bool force)
{
	if (id >= field->id_size)
		return -EINVAL;
	mask = (mask << field->shift) & field->mask;
	return regmap_update_bits_base(field->regmap, field->reg + field->id_offset * id, mask, val << field->shift,
				       change, async, force);
}

// Adds the registers to the map's stored patch and writes them at once with the cache bypassed.
// The patch keeps its own copy, so regs need not outlive the call. The array is grown before the
// lock is taken, so calls for one map must not overlap.
int regmap_register_patch(struct regmap *map, const struct reg_sequence *regs, int num_regs)
{
	if (WARN_ONCE(num_regs <= 0, "invalid registers number (%d)\n", num_regs))
		return 0;
	// The result goes into p first, since a failed krealloc leaves the old array valid and
	// map->patch must still point to it.
	auto *p = (struct reg_sequence *)krealloc(map->patch, sizeof(struct reg_sequence) * (size_t)(map->patch_regs + num_regs),
						  GFP_KERNEL);
	if (!p)
		return -ENOMEM;
	memcpy(p + map->patch_regs, regs, (size_t)num_regs * sizeof(*regs));
	map->patch = p;
	map->patch_regs += num_regs;

	// The entries are already recorded, so they stay in the patch even if this write fails. Both
	// mode flags are changed and restored under the lock, so other callers do not see them.
	map->lock(map->lock_arg);
	bool bypass = map->cache_bypass;
	map->cache_bypass = true;
	map->async = true;
	int ret = _regmap_multi_reg_write(map, regs, (size_t)num_regs);
	map->async = false;
	map->cache_bypass = bypass;
	map->unlock(map->lock_arg);
	// Waits for writes that were sent asynchronously, and does so after the unlock because waiting
	// may sleep.
	regmap_async_complete(map);
	return ret;
}

// Called when an asynchronous write ends. The request returns to the free list for reuse, and a
// waiter is woken only when no other request is pending. A successful completion does not clear an
// earlier error, and if several fail the last error is kept.
void regmap_async_complete_cb(struct regmap_async *async, int ret)
{
	struct regmap *map = async->map;
	trace_regmap_async_io_complete(map);
	spin_lock(&map->async_lock);
	list_move(&async->list, &map->async_free);
	// Checked after the move and under the same lock, so the final completion sees an empty list
	// and wakes the waiter.
	bool wake = list_empty(&map->async_list);
	if (ret != 0)
		map->async_ret = ret;
	spin_unlock(&map->async_lock);
	if (wake)
		wake_up(&map->async_waitq);
}

namespace {

// The condition for wait_event, which may test it many times. The lock makes the check wait for a
// completion that is just changing the list.
bool regmap_async_is_done(struct regmap *map)
{
	unsigned long flags;
	spin_lock_irqsave(&map->async_lock, flags);
	bool ret = list_empty(&map->async_list);
	spin_unlock_irqrestore(&map->async_lock, flags);
	return ret;
}

} // namespace

// Waits until no asynchronous write is pending and returns the error kept since the last call, or
// 0. It may sleep, so it cannot be called in atomic context. A bus without async_write has nothing
// to wait for, as its writes were sent synchronously.
int regmap_async_complete(struct regmap *map)
{
	if (!map->bus || !map->bus->async_write)
		return 0;
	trace_regmap_async_complete_start(map);
	wait_event(map->async_waitq, regmap_async_is_done(map));
	unsigned long flags;
	// The error is fetched and cleared in one locked step, so each is reported once and a
	// completion cannot store a new one between the two lines and have it lost.
	spin_lock_irqsave(&map->async_lock, flags);
	int ret = map->async_ret;
	map->async_ret = 0;
	spin_unlock_irqrestore(&map->async_lock, flags);
	trace_regmap_async_complete_done(map);
	return ret;
}
