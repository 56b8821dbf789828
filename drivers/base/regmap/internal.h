/* The register map's own record and the entry points its core, caches and buses share. */
#ifndef DRIVERS_BASE_REGMAP_INTERNAL_H
#define DRIVERS_BASE_REGMAP_INTERNAL_H

#include <ombri/regmap.h>
#include <ombri/list.h>
#include <ombri/mutex.h>
#include <ombri/rbtree.h>
#include <ombri/spinlock.h>
#include <ombri/wait.h>
#include <ombri/gfp.h>

/* The map holds just pointers to these two, so their names are enough here. */
struct hwspinlock;
struct regcache_ops;

/* Sizes are in bytes. The cache uses format_val and parse_val to store and load its words, so the
   two must agree on one byte layout; when they are null it falls back to integers in host order. */
struct regmap_format {
	size_t frame_bytes;
	size_t reg_bytes;
	size_t pad_bytes;
	size_t val_bytes;
	void (*format_write)(struct regmap *map, unsigned int reg, unsigned int val);
	void (*format_reg)(void *buf, unsigned int reg, unsigned int shift);
	void (*format_val)(void *buf, unsigned int val, unsigned int shift);
	unsigned int (*parse_val)(const void *buf);
	void (*parse_inplace)(void *buf);
};

struct regmap_async {
	struct list_head list;
	struct regmap *map;
	void *frame_copy;
};

struct regmap {
	/* Both locks share the same storage, so a map can use one kind and never both. The saved
	   interrupt flags sit beside the spinlock they belong to. */
	union {
		struct mutex mutex;
		struct {
			spinlock_t spinlock;
			unsigned long spinlock_irqflags;
		};
	};
	/* The cache code locks through these pointers with lock_arg and needn't know which kind of
	   lock is behind them. */
	regmap_lock lock;
	regmap_unlock unlock;
	void *lock_arg;
	gfp_t alloc_gfp;

	struct device *dev;
	void *frame_buf;
	struct regmap_format format;
	const struct regmap_bus *bus;
	void *bus_context;
	const char *name;

	/* Set by the cache syncs while they hold the lock and cleared before they release it; they
	   then call regmap_async_complete outside the lock. */
	bool async;
	spinlock_t async_lock;
	struct wait_queue_head async_waitq;
	struct list_head async_list;
	struct list_head async_free;
	int async_ret;

	unsigned int max_register;
	bool (*writeable_reg)(struct device *dev, unsigned int reg);
	bool (*readable_reg)(struct device *dev, unsigned int reg);
	bool (*volatile_reg)(struct device *dev, unsigned int reg);
	bool (*precious_reg)(struct device *dev, unsigned int reg);
	bool (*writeable_noinc_reg)(struct device *dev, unsigned int reg);
	bool (*readable_noinc_reg)(struct device *dev, unsigned int reg);
	const struct regmap_access_table *wr_table;
	const struct regmap_access_table *rd_table;
	const struct regmap_access_table *volatile_table;
	const struct regmap_access_table *precious_table;
	const struct regmap_access_table *wr_noinc_table;
	const struct regmap_access_table *rd_noinc_table;

	int (*reg_read)(void *context, unsigned int reg, unsigned int *val);
	int (*reg_write)(void *context, unsigned int reg, unsigned int val);
	int (*reg_update_bits)(void *context, unsigned int reg, unsigned int mask, unsigned int val);
	bool defer_caching;

	unsigned long read_flag_mask;
	unsigned long write_flag_mask;
	int reg_shift;
	/* Distance between neighbouring register numbers. Entry i of a raw image belongs to register i
	   * reg_stride: with a stride of 4, entry 3 is register 12. */
	int reg_stride;
	/* Stride as a power of two, or negative when regmap_get_offset has to multiply. */
	int reg_stride_order;

	/* The register cache. */
	const struct regcache_ops *cache_ops;
	/* Selects the entry of the cache type table that cache_ops will point to. cache_ops stays null
	   without a cache or after a failed init, and the cache calls test for that. */
	enum regcache_type cache_type;
	unsigned int cache_size_raw;
	/* Bytes per cached value: the value width in bits, rounded up to whole bytes. */
	unsigned int cache_word_size;
	unsigned int num_reg_defaults;
	unsigned int num_reg_defaults_raw;
	/* cache_only and cache_bypass contradict each other; turning one on while the other is set
	   raises a warning. */
	bool cache_only;
	bool cache_bypass;
	/* True when the raw image was read from the device and so is the map's to free; an image from
	   the configuration stays the caller's. */
	bool owns_defaults_raw;
	/* Sorted by register number, because regcache_lookup_reg searches it by halves. */
	struct reg_default *reg_defaults;
	const void *reg_defaults_raw;
	void *cache;
	/* The cache may hold values the device lacks; without this flag the syncs write nothing. */
	bool cache_dirty;
	/* The device is taken to hold its defaults, so a sync may skip cached values equal to them. */
	bool hw_at_defaults;

	struct reg_sequence *patch;
	int patch_regs;

	bool use_single_read;
	bool use_single_write;
	bool can_multi_write;
	size_t max_raw_read;
	size_t max_raw_write;

	struct rb_root range_tree;
	void *selector_buf;
	struct hwspinlock *hwlock;
};

struct regmap_range_node {
	struct rb_node node;
	const char *name;
	struct regmap *map;
	unsigned int range_min;
	unsigned int range_max;
	unsigned int selector_reg;
	unsigned int selector_mask;
	int selector_shift;
	unsigned int window_start;
	unsigned int window_len;
};

struct regmap_field {
	struct regmap *regmap;
	unsigned int mask;
	unsigned int shift;
	unsigned int reg;
	unsigned int id_size;
	unsigned int id_offset;
};

/* name, read and write are required, and regcache_init refuses an organisation without them. The
   rest may be null: a missing sync is replaced by a register-by-register one, a missing drop makes
   dropping a region fail with -EINVAL. */
struct regcache_ops {
	const char *name;
	enum regcache_type type;
	int (*init)(struct regmap *map);
	int (*exit)(struct regmap *map);
	int (*read)(struct regmap *map, unsigned int reg, unsigned int *value);
	int (*write)(struct regmap *map, unsigned int reg, unsigned int value);
	int (*sync)(struct regmap *map, unsigned int min, unsigned int max);
	int (*drop)(struct regmap *map, unsigned int min, unsigned int max);
};

/* The tree cache's blocks: slot k holds register base_reg + k * stride. */
struct regcache_rbtree_node {
	void *block;
	unsigned long *present; /* one bit per slot, 64-bit words */
	unsigned int base_reg;
	unsigned int blklen;
	struct rb_node node;
};

struct regcache_rbtree_ctx {
	struct rb_root root;
	struct regcache_rbtree_node *cached_node;
};

extern const struct regcache_ops regcache_rbtree_ops;
extern const struct regcache_ops regcache_flat_ops;

/* Register i of a block starting at reg. */
static inline unsigned int regmap_get_offset(const struct regmap *map, unsigned int index)
{
	/* A shift gives the same result as the multiplication when the stride is a power of two: index
	   3 with order 2 gives 12. A stride of 3 has no such order, so index 3 is multiplied to 9. */
	if (map->reg_stride_order >= 0)
		return index << map->reg_stride_order;
	return index * (unsigned int)map->reg_stride;
}

__BEGIN_DECLS
bool regmap_volatile_range(struct regmap *map, unsigned int reg, size_t num);
/* The syncs call this and the raw write below with the map's lock already held, so neither may
   take it again. */
int _regmap_write(struct regmap *map, unsigned int reg, unsigned int val);
int _regmap_raw_write(struct regmap *map, unsigned int reg, const void *val, size_t val_len, bool noinc);
struct regmap_range_node *regmap_range_lookup(struct regmap *map, unsigned int reg);

int regcache_init(struct regmap *map, const struct regmap_config *config);
void regcache_exit(struct regmap *map);
int regcache_read(struct regmap *map, unsigned int reg, unsigned int *value);
int regcache_write(struct regmap *map, unsigned int reg, unsigned int value);
int regcache_lookup_reg(struct regmap *map, unsigned int reg);
unsigned int regcache_get_val(struct regmap *map, const void *base, unsigned int idx);
void regcache_set_val(struct regmap *map, void *base, unsigned int idx, unsigned int val);
bool regcache_reg_needs_sync(struct regmap *map, unsigned int reg, unsigned int val);
/* start and end are slot numbers within the block, end exclusive; block_base is the register of
   slot 0. */
int regcache_sync_block(struct regmap *map, void *block, unsigned long *cache_present, unsigned int block_base,
			unsigned int start, unsigned int end);
__END_DECLS

#endif
