// The red-black tree register cache: blocks of neighbouring registers, each with a bitmap
// of the slots that hold a value, for sparse register files. Writes near a block grow it
// when the gap costs no more than a new node, so syncs can send long raw runs.
#include <ombri/bitmap.h>
#include <ombri/bitops.h>
#include <ombri/errno.h>
#include <ombri/rbtree.h>
#include <ombri/slab.h>
#include <ombri/string.h>

#include "internal.h"

namespace {

// The gap a block may bridge is what one more node would cost.
constexpr unsigned int rbtree_node_size = 48;

// The last slot's register, inclusive: base_reg 0x10 with blklen 4 and stride 4 gives 0x10 + 3 * 4
// = 0x1c. A blklen of 0 would wrap, so a block has at least one slot.
inline unsigned int rbtree_top(const struct regmap *map, const struct regcache_rbtree_node *n)
{
	return n->base_reg + (n->blklen - 1) * (unsigned int)map->reg_stride;
}

// Returns the block whose span covers reg, or null. A hit means only that a slot exists: a reader
// still has to test its present bit. The block found becomes cached_node, so a run of neighbouring
// accesses skips the tree walk.
struct regcache_rbtree_node *regcache_rbtree_lookup(struct regmap *map, unsigned int reg)
{
	auto *ctx = (struct regcache_rbtree_ctx *)map->cache;
	struct regcache_rbtree_node *rbnode = ctx->cached_node;
	if (rbnode && reg >= rbnode->base_reg && reg <= rbtree_top(map, rbnode))
		return rbnode;
	struct rb_node *node = ctx->root.rb_node;
	while (node) {
		rbnode = rb_entry(node, struct regcache_rbtree_node, node);
		if (reg >= rbnode->base_reg && reg <= rbtree_top(map, rbnode)) {
			ctx->cached_node = rbnode;
			return rbnode;
		}
		// This descent depends on blocks being disjoint and ordered by base_reg.
		node = reg > rbtree_top(map, rbnode) ? node->rb_right : node->rb_left;
	}
	return nullptr;
}

// Orders nodes by base_reg alone and does not look for overlap; keeping spans apart is up to the
// caller.
void regcache_rbtree_insert(struct regcache_rbtree_ctx *ctx, struct regcache_rbtree_node *rbnode)
{
	struct rb_node **link = &ctx->root.rb_node, *parent = nullptr;
	while (*link) {
		auto *this_ = rb_entry(*link, struct regcache_rbtree_node, node);
		parent = *link;
		link = rbnode->base_reg < this_->base_reg ? &(*link)->rb_left : &(*link)->rb_right;
	}
	rb_link_node(&rbnode->node, parent, link);
	rb_insert_color(&rbnode->node, &ctx->root);
}

// Keeps value and present bit in step. idx counts slots, not registers, and has to be below
// blklen.
void regcache_rbtree_set_register(struct regmap *map, struct regcache_rbtree_node *rbnode, unsigned int idx,
				  unsigned int val)
{
	set_bit(idx, rbnode->present);
	regcache_set_val(map, rbnode->block, idx, val);
}

// A slot without its present bit reads as -ENOENT, just like a register with no block, because
// block memory comes uncleared from kmalloc_array or krealloc.
int regcache_rbtree_read(struct regmap *map, unsigned int reg, unsigned int *value)
{
	struct regcache_rbtree_node *rbnode = regcache_rbtree_lookup(map, reg);
	if (!rbnode)
		return -ENOENT;
	// With base_reg 0x10 and stride 4, register 0x18 is slot (0x18 - 0x10) / 4 = 2.
	unsigned int idx = (reg - rbnode->base_reg) / (unsigned int)map->reg_stride;
	if (!test_bit(idx, rbnode->present))
		return -ENOENT;
	*value = regcache_get_val(map, rbnode->block, idx);
	return 0;
}

// Grows rbnode to cover base_reg..top_reg and stores the value; on an allocation failure
// the node keeps its old length and stays usable.
int regcache_rbtree_insert_to_block(struct regmap *map, struct regcache_rbtree_node *rbnode, unsigned int base_reg,
				    unsigned int top_reg, unsigned int reg, unsigned int value)
{
	// Growing a block over 0x10..0x1c with stride 4 down to register 0x08 gives blklen 6, pos 0
	// and offset 2.
	unsigned int stride = (unsigned int)map->reg_stride;
	unsigned int blklen = (top_reg - base_reg) / stride + 1;
	unsigned int pos = (reg - base_reg) / stride;
	unsigned int offset = (rbnode->base_reg - base_reg) / stride;

	auto *blk = (u8 *)krealloc(rbnode->block, (size_t)blklen * map->cache_word_size, map->alloc_gfp);
	if (!blk)
		return -ENOMEM;
	// Stored at once, since krealloc may have moved the block. If the bitmap allocation below then
	// fails, the block is merely larger than the old blklen needs.
	rbnode->block = blk;
	if (BITS_TO_LONGS(blklen) > BITS_TO_LONGS(rbnode->blklen)) {
		auto *present = (unsigned long *)krealloc(rbnode->present, BITS_TO_LONGS(blklen) * sizeof(unsigned long),
							  map->alloc_gfp);
		if (!present)
			return -ENOMEM;
		// Stray bits in the added longs would mark slots as present that were never written.
		memset(present + BITS_TO_LONGS(rbnode->blklen), 0,
		       (BITS_TO_LONGS(blklen) - BITS_TO_LONGS(rbnode->blklen)) * sizeof(unsigned long));
		rbnode->present = present;
	}
	// A new first slot: the old values and their bits move up past the slots added in front.
	if (pos == 0) {
		memmove(blk + offset * map->cache_word_size, blk, (size_t)rbnode->blklen * map->cache_word_size);
		bitmap_shift_left(rbnode->present, rbnode->present, offset, blklen);
	}
	// Lookups derive the span from these two fields, so they change only after both buffers have
	// room and the contents have moved.
	rbnode->blklen = blklen;
	rbnode->base_reg = base_reg;
	regcache_rbtree_set_register(map, rbnode, pos, value);
	return 0;
}

// Builds a block with no present bits and leaves storing the value and linking the node to the
// caller. blklen stays 0 from kzalloc when no readable range contains reg, which selects the
// single slot below.
struct regcache_rbtree_node *regcache_rbtree_node_alloc(struct regmap *map, unsigned int reg)
{
	struct regcache_rbtree_node *rbnode = (struct regcache_rbtree_node *)kzalloc(sizeof(*rbnode), map->alloc_gfp);
	if (!rbnode)
		return nullptr;
	// A readable range is cached as one block from its first access.
	if (map->rd_table) {
		for (unsigned int i = 0; i < map->rd_table->n_yes_ranges; i++) {
			const struct regmap_range *range = &map->rd_table->yes_ranges[i];
			if (reg >= range->range_min && reg <= range->range_max) {
				rbnode->blklen = (range->range_max - range->range_min) / (unsigned int)map->reg_stride + 1;
				rbnode->base_reg = range->range_min;
				break;
			}
		}
	}
	if (!rbnode->blklen) {
		rbnode->blklen = 1;
		rbnode->base_reg = reg;
	}
	rbnode->block = kmalloc_array(rbnode->blklen, map->cache_word_size, map->alloc_gfp);
	rbnode->present = (unsigned long *)kcalloc(BITS_TO_LONGS(rbnode->blklen), sizeof(unsigned long), map->alloc_gfp);
	if (!rbnode->block || !rbnode->present) {
		kfree(rbnode->block);
		kfree(rbnode->present);
		kfree(rbnode);
		return nullptr;
	}
	return rbnode;
}

// Tries in order: store into a block that covers reg, grow the nearest block within max_dist, make
// a new block. Whichever is used ends up as cached_node, ready for a write to the next register.
int regcache_rbtree_write(struct regmap *map, unsigned int reg, unsigned int value)
{
	auto *ctx = (struct regcache_rbtree_ctx *)map->cache;
	struct regcache_rbtree_node *rbnode = regcache_rbtree_lookup(map, reg);
	if (rbnode) {
		regcache_rbtree_set_register(map, rbnode, (reg - rbnode->base_reg) / (unsigned int)map->reg_stride, value);
		return 0;
	}

	// With stride 4 and 2-byte cache words max_dist is 4 * 48 / 2 = 96, which is 24 slots or 48
	// bytes of values. min and max stop at the ends of the unsigned range instead of wrapping.
	unsigned int max_dist = (unsigned int)map->reg_stride * rbtree_node_size / map->cache_word_size;
	unsigned int min = reg < max_dist ? 0 : reg - max_dist;
	unsigned int max = reg + max_dist < reg ? ~0u : reg + max_dist;
	unsigned int new_base_reg = 0, new_top_reg = 0, best_dist = ~0u;
	struct rb_node *node = ctx->root.rb_node;
	rbnode = nullptr;
	// The nearest block on the way down that lies within reach takes the register.
	while (node) {
		auto *tmp = rb_entry(node, struct regcache_rbtree_node, node);
		unsigned int base_reg = tmp->base_reg, top_reg = rbtree_top(map, tmp);
		if (base_reg <= max && top_reg >= min) {
			unsigned int dist = reg < base_reg ? base_reg - reg : reg > top_reg ? reg - top_reg : 0;
			// The search goes on after a match because a closer block may lie deeper, and growing
			// a farther one across it would make the two overlap.
			if (dist < best_dist) {
				rbnode = tmp;
				best_dist = dist;
				new_base_reg = reg < base_reg ? reg : base_reg;
				new_top_reg = reg > top_reg ? reg : top_reg;
			}
		}
		if (reg < base_reg)
			node = node->rb_left;
		else if (reg > top_reg)
			node = node->rb_right;
		else
			break;
	}
	if (rbnode) {
		int ret = regcache_rbtree_insert_to_block(map, rbnode, new_base_reg, new_top_reg, reg, value);
		if (ret)
			return ret;
		ctx->cached_node = rbnode;
		return 0;
	}

	rbnode = regcache_rbtree_node_alloc(map, reg);
	if (!rbnode)
		return -ENOMEM;
	regcache_rbtree_set_register(map, rbnode, (reg - rbnode->base_reg) / (unsigned int)map->reg_stride, value);
	regcache_rbtree_insert(ctx, rbnode);
	ctx->cached_node = rbnode;
	return 0;
}

int regcache_rbtree_exit(struct regmap *map)
{
	auto *ctx = (struct regcache_rbtree_ctx *)map->cache;
	if (!ctx)
		return 0;
	struct rb_node *next = rb_first(&ctx->root);
	while (next) {
		auto *rbnode = rb_entry(next, struct regcache_rbtree_node, node);
		// The successor is fetched first, as rb_next reads the node that is about to be freed.
		next = rb_next(&rbnode->node);
		rb_erase(&rbnode->node, &ctx->root);
		kfree(rbnode->present);
		kfree(rbnode->block);
		kfree(rbnode);
	}
	kfree(ctx);
	map->cache = nullptr;
	return 0;
}

int regcache_rbtree_init(struct regmap *map)
{
	struct regcache_rbtree_ctx *ctx = (struct regcache_rbtree_ctx *)kmalloc(sizeof(*ctx), GFP_KERNEL);
	if (!ctx)
		return -ENOMEM;
	ctx->root = RB_ROOT;
	ctx->cached_node = nullptr;
	// Set before the defaults are stored, because regcache_rbtree_write finds its context through
	// map->cache. If a default fails, regcache_rbtree_exit frees the blocks made so far.
	map->cache = ctx;
	for (unsigned int i = 0; i < map->num_reg_defaults; i++) {
		int ret = regcache_rbtree_write(map, map->reg_defaults[i].reg, map->reg_defaults[i].def);
		if (ret) {
			regcache_rbtree_exit(map);
			return ret;
		}
	}
	return 0;
}

// The slots of rbnode that hold registers min..max, as [*start, *end).
void rbtree_slots(struct regmap *map, struct regcache_rbtree_node *rbnode, unsigned int min, unsigned int max,
		  unsigned int *start, unsigned int *end)
{
	unsigned int stride = (unsigned int)map->reg_stride;
	*start = min > rbnode->base_reg ? (min - rbnode->base_reg) / stride : 0;
	*end = max < rbtree_top(map, rbnode) ? (max - rbnode->base_reg) / stride + 1 : rbnode->blklen;
}

// Visits blocks in ascending register order, so the first one that starts above max ends the loop.
// The first failing block ends the sync with its error.
int regcache_rbtree_sync(struct regmap *map, unsigned int min, unsigned int max)
{
	auto *ctx = (struct regcache_rbtree_ctx *)map->cache;
	for (struct rb_node *node = rb_first(&ctx->root); node; node = rb_next(node)) {
		auto *rbnode = rb_entry(node, struct regcache_rbtree_node, node);
		if (rbnode->base_reg > max)
			break;
		if (rbtree_top(map, rbnode) < min)
			continue;
		unsigned int start, end;
		rbtree_slots(map, rbnode, min, max, &start, &end);
		int ret = regcache_sync_block(map, rbnode->block, rbnode->present, rbnode->base_reg, start, end);
		if (ret != 0)
			return ret;
	}
	return regmap_async_complete(map);
}

// Clears present bits only; blocks stay linked at their full length, and a later write reuses the
// slots. For a block with base_reg 0x10, stride 4 and blklen 4, dropping 0x14..0x18 covers slots
// [1, 3), so two bits are cleared.
int regcache_rbtree_drop(struct regmap *map, unsigned int min, unsigned int max)
{
	auto *ctx = (struct regcache_rbtree_ctx *)map->cache;
	for (struct rb_node *node = rb_first(&ctx->root); node; node = rb_next(node)) {
		auto *rbnode = rb_entry(node, struct regcache_rbtree_node, node);
		if (rbnode->base_reg > max)
			break;
		if (rbtree_top(map, rbnode) < min)
			continue;
		unsigned int start, end;
		rbtree_slots(map, rbnode, min, max, &start, &end);
		bitmap_clear(rbnode->present, start, end - start);
	}
	return 0;
}

} // namespace

const struct regcache_ops regcache_rbtree_ops = {
	.name = "rbtree",
	.type = REGCACHE_RBTREE,
	.init = regcache_rbtree_init,
	.exit = regcache_rbtree_exit,
	.read = regcache_rbtree_read,
	.write = regcache_rbtree_write,
	.sync = regcache_rbtree_sync,
	.drop = regcache_rbtree_drop,
};
