/* Register maps: one object through which a driver reaches the registers of a device (a
 * PMIC, a codec, a block of memory-mapped control registers). Its creation fixes the widths,
 * byte order, locking, paging windows and caching; every access goes through the cache
 * according to its mode. drivers/base/regmap/ holds the core, the caches and the buses. */
#ifndef OMBRI_REGMAP_H
#define OMBRI_REGMAP_H

#include <ombri/types.h>
#include <ombri/err.h>
#include <ombri/ktime.h>
#include <ombri/delay.h>
#include <ombri/timekeeping.h>

/* Declares the types and calls that join a driver, a register map and a bus. A driver fills a
   regmap_config, an init call pairs it with a regmap_bus or the config's own reg_read and
   reg_write, and the returned opaque map is the handle for later accesses. Bit-field handles and
   interrupt chips are built on such a map. The inline helpers near the end reduce to three
   update_bits_base calls that differ in whether they address a register, a field or one member of
   a field family. The structures named here are used through pointers, so their definitions need
   not be included. */
struct device;
struct device_node;
struct clk;
struct regmap;
struct regmap_async;
struct lock_class_key;
struct i2c_client;
struct spi_device;
struct spmi_device;
struct regmap_irq_chip_data;

/* NONE is zero, so a config that leaves cache_type out gets no cache. */
enum regcache_type {
	REGCACHE_NONE = 0,
	REGCACHE_RBTREE = 1,
	REGCACHE_COMPRESSED = 2, /* declared only: a map asking for it is refused */
	REGCACHE_FLAT = 3,
};

/* DEFAULT is zero, so an omitted byte order means "not stated here" and leaves the choice to other
   sources, such as the bus's own defaults. */
enum regmap_endian {
	REGMAP_ENDIAN_DEFAULT = 0,
	REGMAP_ENDIAN_BIG = 1,
	REGMAP_ENDIAN_LITTLE = 2,
	REGMAP_ENDIAN_NATIVE = 3,
};

/* Values for hwlock_mode: whether taking the hardware spinlock also saves and disables local
   interrupts, or just disables them. Zero selects neither. */
#define HWLOCK_IRQSTATE 1
#define HWLOCK_IRQ 2

struct reg_default {
	unsigned int reg;
	unsigned int def;
};

/* One step of a write sequence: def goes to reg, then delay_us microseconds pass before the next
   step. Order matters, unlike in a table of reg_default. */
struct reg_sequence {
	unsigned int reg;
	unsigned int def;
	unsigned int delay_us;
};

/* Both ends are included: regmap_reg_range(0x10, 0x1f) covers sixteen registers. */
struct regmap_range {
	unsigned int range_min;
	unsigned int range_max;
};

#define regmap_reg_range(low, high) { .range_min = (low), .range_max = (high), }

/* Rules for one kind of access, as ranges that allow it and ranges that deny it. A register in a
   denied range is refused even if an allowed range also covers it. */
struct regmap_access_table {
	const struct regmap_range *yes_ranges;
	unsigned int n_yes_ranges;
	const struct regmap_range *no_ranges;
	unsigned int n_no_ranges;
};

typedef void (*regmap_lock)(void *);
typedef void (*regmap_unlock)(void *);

/* Describes paged registers. Drivers use addresses from range_min to range_max, and the core turns
   each into a page number for the selector and a place in the window. With range_min 0x100 and
   window_len 0x80, register 0x1a3 lies 0xa3 into the range, so it is page 1 at window_start +
   0x23. */
struct regmap_range_cfg {
	const char *name;
	unsigned int range_min;
	unsigned int range_max;
	unsigned int selector_reg;
	/* The page number is shifted left by selector_shift and written under this mask, so other bits
	   of the selector register keep their value. */
	unsigned int selector_mask;
	int selector_shift;
	unsigned int window_start;
	unsigned int window_len;
};

/* Meant to be filled with designated initialisers: members left out are zero, which for the flags,
   callbacks and tables means "not used". */
struct regmap_config {
	/* Tells apart several maps of one device; dev_get_regmap takes such a name. */
	const char *name;
	int reg_bits;
	/* Distance between neighbouring register addresses. 32-bit registers in byte-addressed memory
	   use 4, giving addresses 0, 4, 8. */
	int reg_stride;
	/* Filler bits sent between the register address and the value, for devices whose wire format
	   has a gap there. */
	int pad_bits;
	int val_bits;

	/* These six predicates ask the same questions as the six access tables below, so a driver can
	   describe a register set by code or by data. */
	bool (*writeable_reg)(struct device *dev, unsigned int reg);
	bool (*readable_reg)(struct device *dev, unsigned int reg);
	/* A volatile register can change without a write from the driver, so its value must come from
	   the device and not from the cache. */
	bool (*volatile_reg)(struct device *dev, unsigned int reg);
	/* Reading a precious register has side effects, such as clearing status bits, so it must not
	   be read except at the driver's own request. */
	bool (*precious_reg)(struct device *dev, unsigned int reg);
	/* A noinc register is one address that takes a whole run of values, such as a FIFO port; a
	   bulk transfer to it must not advance the address. */
	bool (*writeable_noinc_reg)(struct device *dev, unsigned int reg);
	bool (*readable_noinc_reg)(struct device *dev, unsigned int reg);

	/* With the map's lock off, callers must serialise their accesses themselves, including
	   read-modify-write updates. */
	bool disable_locking;
	/* Supply lock and unlock together; both receive lock_arg. This lets a map share a lock with
	   the driver's other state. */
	regmap_lock lock;
	regmap_unlock unlock;
	void *lock_arg;

	/* Access by register number for devices whose transfers do not fit a plain bus format. The
	   context is the bus_context handed to the init call. */
	int (*reg_read)(void *context, unsigned int reg, unsigned int *val);
	int (*reg_write)(void *context, unsigned int reg, unsigned int val);

	/* Selects a spinlock in place of a mutex, so the register operations must not sleep. */
	bool fast_io;

	/* The highest valid address, not a count: four registers with a stride of 4 give 12. */
	unsigned int max_register;
	const struct regmap_access_table *wr_table;
	const struct regmap_access_table *rd_table;
	const struct regmap_access_table *volatile_table;
	const struct regmap_access_table *precious_table;
	const struct regmap_access_table *wr_noinc_table;
	const struct regmap_access_table *rd_noinc_table;
	/* Register values after reset, with the array's length beside it. The cache starts from them,
	   so a wrong entry makes it disagree with the device. */
	const struct reg_default *reg_defaults;
	unsigned int num_reg_defaults;
	enum regcache_type cache_type;
	const void *reg_defaults_raw;
	unsigned int num_reg_defaults_raw;

	/* Bits merged into the register address to mark a transfer as a read or a write, as many SPI
	   devices expect. */
	unsigned long read_flag_mask;
	unsigned long write_flag_mask;
	/* Says that zero masks above are intended. Without it, two zero masks look unset and the bus's
	   read_flag_mask is used. */
	bool zero_flag_mask;

	/* Split bulk transfers into one per register, for devices that do not advance the address
	   themselves. */
	bool use_single_read;
	bool use_single_write;
	bool can_multi_write;

	enum regmap_endian reg_format_endian;
	enum regmap_endian val_format_endian;

	const struct regmap_range_cfg *ranges;
	unsigned int num_ranges;

	/* A separate flag is needed because 0 is a possible hwlock_id and could not stand for "none". */
	bool use_hwlock;
	unsigned int hwlock_id;
	unsigned int hwlock_mode;
};

/* Register address and value arrive already formatted in one buffer; the gather form below takes
   them as two, which spares copying a large value block. */
typedef int (*regmap_hw_write)(void *context, const void *data, size_t count);
typedef int (*regmap_hw_gather_write)(void *context, const void *reg, size_t reg_len, const void *val,
				      size_t val_len);
/* Starts the transfer and returns. The bus later reports the result through
   regmap_async_complete_cb with the same async record. */
typedef int (*regmap_hw_async_write)(void *context, const void *reg, size_t reg_len, const void *val,
				     size_t val_len, struct regmap_async *async);
/* Sends the formatted register address from reg_buf, then receives val_size bytes into val_buf. */
typedef int (*regmap_hw_read)(void *context, const void *reg_buf, size_t reg_size, void *val_buf,
			      size_t val_size);
/* The reg_ forms pass plain numbers, with no formatting into bytes, which suits memory-mapped
   registers. */
typedef int (*regmap_hw_reg_read)(void *context, unsigned int reg, unsigned int *val);
typedef int (*regmap_hw_reg_write)(void *context, unsigned int reg, unsigned int val);
typedef int (*regmap_hw_reg_update_bits)(void *context, unsigned int reg, unsigned int mask, unsigned int val);
/* Lets the bus allocate its own, larger record with the regmap_async embedded in it. */
typedef struct regmap_async *(*regmap_hw_async_alloc)(void);
typedef void (*regmap_hw_free_context)(void *context);

/* The transport below a map. A bus supplies byte-level operations, register-level ones, or a mix,
   and the config describes the device on top of it. */
struct regmap_bus {
	bool fast_io;
	regmap_hw_write write;
	regmap_hw_gather_write gather_write;
	regmap_hw_async_write async_write;
	regmap_hw_reg_write reg_write;
	regmap_hw_reg_update_bits reg_update_bits;
	regmap_hw_reg_read reg_read;
	regmap_hw_read read;
	regmap_hw_free_context free_context;
	regmap_hw_async_alloc async_alloc;
	u8 read_flag_mask;
	enum regmap_endian reg_format_endian_default;
	enum regmap_endian val_format_endian_default;
	/* Limits in bytes for one transfer; zero means no limit. */
	size_t max_raw_read;
	size_t max_raw_write;
};

/* One bit field of a register, or of a family of registers id_offset apart. */
struct reg_field {
	unsigned int reg;
	/* Both bit positions are included: lsb 4 and msb 6 make a three-bit field with mask 0x70. */
	unsigned int lsb;
	unsigned int msb;
	/* Number of registers in the family. With reg 0x10 and id_offset 4, id 2 is register 0x18. */
	unsigned int id_size;
	unsigned int id_offset;
};

/* Leaves id_size and id_offset zero, which describes a single register; the regmap_fields_ calls
   need a family, so those members must be set by hand. */
#define REG_FIELD(_reg, _lsb, _msb) { .reg = (_reg), .lsb = (_lsb), .msb = (_msb), }

struct regmap_field;

/* Register-map interrupt chips: a device behind a map that reports its events in status
 * registers becomes an interrupt controller. Each event is a bit of one register of every
 * bank; reg_offset counts in register numbers from each bank's base. */
struct regmap_irq_type {
	unsigned int type_reg_offset;
	unsigned int type_reg_mask;
	/* The four values are alternatives for the bits under type_reg_mask, one for each trigger
	   kind. */
	unsigned int type_rising_val;
	unsigned int type_falling_val;
	unsigned int type_level_low_val;
	unsigned int type_level_high_val;
	unsigned int types_supported;
};

struct regmap_irq {
	unsigned int reg_offset;
	unsigned int mask;
	struct regmap_irq_type type;
};

/* The status registers behind one main status bit. */
struct regmap_irq_sub_irq_map {
	unsigned int num_regs;
	/* Array of num_regs entries, each naming a status register to read when the main bit is set. */
	unsigned int *offset;
};

struct regmap_irq_chip {
	const char *name;

	/* Optional first level: reading it tells which status registers are worth reading, saving slow
	   bus transfers. */
	unsigned int main_status;
	unsigned int num_main_status_bits;
	struct regmap_irq_sub_irq_map *sub_reg_offsets;
	int num_main_regs;

	unsigned int status_base;
	unsigned int mask_base;
	unsigned int unmask_base;
	unsigned int ack_base;
	unsigned int wake_base;
	unsigned int type_base;
	/* Multiplier for the step from one register of a bank to the next. */
	unsigned int irq_reg_stride;
	unsigned int type_reg_stride;
	bool mask_writeonly : 1;
	bool init_ack_masked : 1;
	/* For devices whose mask bits enable an event when set, the opposite of the usual sense. */
	bool mask_invert : 1;
	/* Forces acknowledging through ack_base even when that is 0, which otherwise reads as "no ack
	   register". */
	bool use_ack : 1;
	bool ack_invert : 1;
	bool clear_ack : 1;
	bool wake_invert : 1;
	/* Keeps the device resumed through runtime power management while its interrupt registers are
	   accessed. */
	bool runtime_pm : 1;
	bool type_invert : 1;
	bool type_in_mask : 1;
	bool clear_on_unmask : 1;

	int num_regs;

	const struct regmap_irq *irqs;
	int num_irqs;

	int num_type_reg;

	/* Run before and after the status registers are handled, each with irq_drv_data. */
	int (*handle_pre_irq)(void *irq_drv_data);
	int (*handle_post_irq)(void *irq_drv_data);
	void *irq_drv_data;
};

struct irq_domain;

__BEGIN_DECLS
struct regmap *__regmap_init(struct device *dev, const struct regmap_bus *bus, void *bus_context,
			     const struct regmap_config *config, struct lock_class_key *lock_key,
			     const char *lock_name);
/* The devm forms tie the map to the device: it is released when the driver unbinds, so it must not
   also be passed to regmap_exit. */
struct regmap *__devm_regmap_init(struct device *dev, const struct regmap_bus *bus, void *bus_context,
				  const struct regmap_config *config, struct lock_class_key *lock_key,
				  const char *lock_name);
/* The named clock is enabled around register accesses. The regmap_init_mmio macro passes a NULL
   clk_id for a block without one. */
struct regmap *__regmap_init_mmio_clk(struct device *dev, const char *clk_id, void *regs,
				      const struct regmap_config *config, struct lock_class_key *lock_key,
				      const char *lock_name);
struct regmap *__devm_regmap_init_mmio_clk(struct device *dev, const char *clk_id, void *regs,
					   const struct regmap_config *config, struct lock_class_key *lock_key,
					   const char *lock_name);
int regmap_mmio_attach_clk(struct regmap *map, struct clk *clk);
struct regmap *__regmap_init_i2c(struct i2c_client *i2c, const struct regmap_config *config,
				 struct lock_class_key *lock_key, const char *lock_name);
struct regmap *__devm_regmap_init_i2c(struct i2c_client *i2c, const struct regmap_config *config,
				      struct lock_class_key *lock_key, const char *lock_name);
struct regmap *__regmap_init_spi(struct spi_device *spi, const struct regmap_config *config,
				 struct lock_class_key *lock_key, const char *lock_name);
struct regmap *__devm_regmap_init_spi(struct spi_device *spi, const struct regmap_config *config,
				      struct lock_class_key *lock_key, const char *lock_name);
struct regmap *__regmap_init_spmi_base(struct spmi_device *sdev, const struct regmap_config *config,
				       struct lock_class_key *lock_key, const char *lock_name);
struct regmap *__devm_regmap_init_spmi_base(struct spmi_device *sdev, const struct regmap_config *config,
					    struct lock_class_key *lock_key, const char *lock_name);
struct regmap *__regmap_init_spmi_ext(struct spmi_device *sdev, const struct regmap_config *config,
				      struct lock_class_key *lock_key, const char *lock_name);
struct regmap *__devm_regmap_init_spmi_ext(struct spmi_device *sdev, const struct regmap_config *config,
					   struct lock_class_key *lock_key, const char *lock_name);
void regmap_mmio_detach_clk(struct regmap *map);

void regmap_exit(struct regmap *map);
int regmap_reinit_cache(struct regmap *map, const struct regmap_config *config);
struct regmap *dev_get_regmap(struct device *dev, const char *name);
int regmap_attach_dev(struct device *dev, struct regmap *map, const struct regmap_config *config);
struct device *regmap_get_device(struct regmap *map);
enum regmap_endian regmap_get_val_endian(struct device *dev, const struct regmap_bus *bus,
					 const struct regmap_config *config);

int regmap_write(struct regmap *map, unsigned int reg, unsigned int val);
/* Success means the write was queued. A later transfer error shows up in regmap_async_complete. */
int regmap_write_async(struct regmap *map, unsigned int reg, unsigned int val);
/* Takes bytes already in the device's format and a length in bytes, while regmap_bulk_write takes
   native values and a count of registers. Three 16-bit registers are val_len 6 here and val_count
   3 there. */
int regmap_raw_write(struct regmap *map, unsigned int reg, const void *val, size_t val_len);
int regmap_noinc_write(struct regmap *map, unsigned int reg, const void *val, size_t val_len);
int regmap_bulk_write(struct regmap *map, unsigned int reg, const void *val, size_t val_count);
int regmap_multi_reg_write(struct regmap *map, const struct reg_sequence *regs, int num_regs);
/* Goes to the device without updating the cache, so cached copies of these registers may be stale
   afterwards. */
int regmap_multi_reg_write_bypassed(struct regmap *map, const struct reg_sequence *regs, int num_regs);
int regmap_raw_write_async(struct regmap *map, unsigned int reg, const void *val, size_t val_len);
int regmap_read(struct regmap *map, unsigned int reg, unsigned int *val);
int regmap_raw_read(struct regmap *map, unsigned int reg, void *val, size_t val_len);
int regmap_noinc_read(struct regmap *map, unsigned int reg, void *val, size_t val_len);
int regmap_bulk_read(struct regmap *map, unsigned int reg, void *val, size_t val_count);
/* Read-modify-write of the bits in mask under the map's lock. When the result equals the old value
   the write is skipped unless force is set; change, if not NULL, reports whether a write was made. */
int regmap_update_bits_base(struct regmap *map, unsigned int reg, unsigned int mask, unsigned int val,
			    bool *change, bool async, bool force);
int regmap_get_val_bytes(struct regmap *map);
int regmap_get_max_register(struct regmap *map);
int regmap_get_reg_stride(struct regmap *map);
int regmap_async_complete(struct regmap *map);
void regmap_async_complete_cb(struct regmap_async *async, int ret);
bool regmap_can_raw_write(struct regmap *map);
size_t regmap_get_raw_read_max(struct regmap *map);
size_t regmap_get_raw_write_max(struct regmap *map);
int regmap_parse_val(struct regmap *map, const void *buf, unsigned int *val);
/* Applies the sequence now and remembers it, so that regcache_sync can apply it again after the
   device loses its state. */
int regmap_register_patch(struct regmap *map, const struct reg_sequence *regs, int num_regs);

bool regmap_writeable(struct regmap *map, unsigned int reg);
bool regmap_readable(struct regmap *map, unsigned int reg);
bool regmap_volatile(struct regmap *map, unsigned int reg);
bool regmap_writeable_noinc(struct regmap *map, unsigned int reg);
bool regmap_readable_noinc(struct regmap *map, unsigned int reg);
bool regmap_reg_in_ranges(unsigned int reg, const struct regmap_range *ranges, unsigned int nranges);
bool regmap_check_range_table(struct regmap *map, unsigned int reg, const struct regmap_access_table *table);

/* Writes cached values back to a device that lost them. The usual order is: cache_only on, power
   down, mark dirty, power up, cache_only off, sync. Without the dirty mark the cache is taken to
   match the device and nothing is written. */
int regcache_sync(struct regmap *map);
int regcache_sync_region(struct regmap *map, unsigned int min, unsigned int max);
int regcache_drop_region(struct regmap *map, unsigned int min, unsigned int max);
void regcache_cache_only(struct regmap *map, bool enable);
/* Makes accesses go straight to the device and leaves the cache untouched, whereas cache_only does
   the reverse and keeps the hardware out of it. */
void regcache_cache_bypass(struct regmap *map, bool enable);
void regcache_mark_dirty(struct regmap *map);

/* The descriptor is passed by value, so it may be a temporary; the map must outlive the field. */
struct regmap_field *regmap_field_alloc(struct regmap *regmap, struct reg_field reg_field);
void regmap_field_free(struct regmap_field *field);
struct regmap_field *devm_regmap_field_alloc(struct device *dev, struct regmap *regmap, struct reg_field reg_field);
void devm_regmap_field_free(struct device *dev, struct regmap_field *field);
int regmap_field_read(struct regmap_field *field, unsigned int *val);
int regmap_field_update_bits_base(struct regmap_field *field, unsigned int mask, unsigned int val, bool *change,
				  bool async, bool force);
int regmap_fields_read(struct regmap_field *field, unsigned int id, unsigned int *val);
int regmap_fields_update_bits_base(struct regmap_field *field, unsigned int id, unsigned int mask,
				   unsigned int val, bool *change, bool async, bool force);

/* On success *data receives the handle the other irq_chip calls need, including
   regmap_del_irq_chip, which must get the same irq. */
int regmap_add_irq_chip(struct regmap *map, int irq, int irq_flags, int irq_base, const struct regmap_irq_chip *chip,
			struct regmap_irq_chip_data **data);
void regmap_del_irq_chip(int irq, struct regmap_irq_chip_data *data);
int devm_regmap_add_irq_chip(struct device *dev, struct regmap *map, int irq, int irq_flags, int irq_base,
			     const struct regmap_irq_chip *chip, struct regmap_irq_chip_data **data);
void devm_regmap_del_irq_chip(struct device *dev, int irq, struct regmap_irq_chip_data *data);
int regmap_irq_chip_get_base(struct regmap_irq_chip_data *data);
/* Turns an index into the chip's irqs array into the interrupt number a driver can request. */
int regmap_irq_get_virq(struct regmap_irq_chip_data *data, int irq);
struct irq_domain *regmap_irq_get_domain(struct regmap_irq_chip_data *data);
__END_DECLS

#define regmap_init(dev, bus, bus_context, config) __regmap_init(dev, bus, bus_context, config, NULL, NULL)
#define devm_regmap_init(dev, bus, bus_context, config) __devm_regmap_init(dev, bus, bus_context, config, NULL, NULL)
#define regmap_init_mmio_clk(dev, clk_id, regs, config) __regmap_init_mmio_clk(dev, clk_id, regs, config, NULL, NULL)
#define devm_regmap_init_mmio_clk(dev, clk_id, regs, config) \
	__devm_regmap_init_mmio_clk(dev, clk_id, regs, config, NULL, NULL)
#define regmap_init_i2c(i2c, config) __regmap_init_i2c(i2c, config, NULL, NULL)
#define devm_regmap_init_i2c(i2c, config) __devm_regmap_init_i2c(i2c, config, NULL, NULL)
#define regmap_init_spi(spi, config) __regmap_init_spi(spi, config, NULL, NULL)
#define devm_regmap_init_spi(spi, config) __devm_regmap_init_spi(spi, config, NULL, NULL)
#define regmap_init_spmi_base(sdev, config) __regmap_init_spmi_base(sdev, config, NULL, NULL)
#define devm_regmap_init_spmi_base(sdev, config) __devm_regmap_init_spmi_base(sdev, config, NULL, NULL)
#define regmap_init_spmi_ext(sdev, config) __regmap_init_spmi_ext(sdev, config, NULL, NULL)
#define devm_regmap_init_spmi_ext(sdev, config) __devm_regmap_init_spmi_ext(sdev, config, NULL, NULL)
#define regmap_init_mmio(dev, regs, config) regmap_init_mmio_clk(dev, NULL, regs, config)
#define devm_regmap_init_mmio(dev, regs, config) devm_regmap_init_mmio_clk(dev, NULL, regs, config)

static inline int regmap_update_bits(struct regmap *map, unsigned int reg, unsigned int mask, unsigned int val)
{
	return regmap_update_bits_base(map, reg, mask, val, NULL, false, false);
}
static inline int regmap_update_bits_async(struct regmap *map, unsigned int reg, unsigned int mask, unsigned int val)
{
	/* The result may arrive later, so the caller still needs regmap_async_complete to learn of
	   errors. */
	return regmap_update_bits_base(map, reg, mask, val, NULL, true, false);
}
static inline int regmap_update_bits_check(struct regmap *map, unsigned int reg, unsigned int mask, unsigned int val,
					   bool *change)
{
	return regmap_update_bits_base(map, reg, mask, val, change, false, false);
}
static inline int regmap_update_bits_check_async(struct regmap *map, unsigned int reg, unsigned int mask,
						 unsigned int val, bool *change)
{
	return regmap_update_bits_base(map, reg, mask, val, change, true, false);
}
static inline int regmap_write_bits(struct regmap *map, unsigned int reg, unsigned int mask, unsigned int val)
{
	/* Force makes the write happen even if the bits already hold val, as needed where the act of
	   writing triggers something, such as write-one-to-clear bits. */
	return regmap_update_bits_base(map, reg, mask, val, NULL, false, true);
}

static inline int regmap_field_write(struct regmap_field *field, unsigned int val)
{
	/* The all-ones mask is cut down to the field's width, so neighbouring bits survive. val counts
	   from the field's own bit 0: writing 5 to bits 4 to 6 puts 0x50 in the register. */
	return regmap_field_update_bits_base(field, ~0u, val, NULL, false, false);
}
static inline int regmap_field_force_write(struct regmap_field *field, unsigned int val)
{
	/* Same whole-field mask, with the comparison against the old value overridden. */
	return regmap_field_update_bits_base(field, ~0u, val, NULL, false, true);
}
static inline int regmap_field_update_bits(struct regmap_field *field, unsigned int mask, unsigned int val)
{
	return regmap_field_update_bits_base(field, mask, val, NULL, false, false);
}
static inline int regmap_field_force_update_bits(struct regmap_field *field, unsigned int mask, unsigned int val)
{
	return regmap_field_update_bits_base(field, mask, val, NULL, false, true);
}
static inline int regmap_fields_write(struct regmap_field *field, unsigned int id, unsigned int val)
{
	/* id picks the register within the family; it must be below the field's id_size. */
	return regmap_fields_update_bits_base(field, id, ~0u, val, NULL, false, false);
}
static inline int regmap_fields_force_write(struct regmap_field *field, unsigned int id, unsigned int val)
{
	return regmap_fields_update_bits_base(field, id, ~0u, val, NULL, false, true);
}
static inline int regmap_fields_update_bits(struct regmap_field *field, unsigned int id, unsigned int mask,
					    unsigned int val)
{
	return regmap_fields_update_bits_base(field, id, mask, val, NULL, false, false);
}
static inline int regmap_fields_force_update_bits(struct regmap_field *field, unsigned int id, unsigned int mask,
						  unsigned int val)
{
	return regmap_fields_update_bits_base(field, id, mask, val, NULL, false, true);
}

/* Reads until cond holds or timeout_us have passed (0: no limit), sleeping between reads
 * when sleep_us is non-zero; once the deadline is past one last read decides. The result
 * is the read's error, else 0 when cond holds, else -ETIMEDOUT. */
#define __regmap_poll_timeout(readop, val, cond, sleep_us, timeout_us) \
	({ \
		u64 __timeout_us = (timeout_us); \
		unsigned long __sleep_us = (sleep_us); \
		ktime_t __timeout = ktime_add_ns(ktime_get(), __timeout_us * 1000); \
		int __ret; \
		for (;;) { \
			__ret = (readop); \
			if (__ret || (cond)) \
				break; \
			if (__timeout_us && ktime_after(ktime_get(), __timeout)) { \
				__ret = (readop); \
				if (!__ret && !(cond)) \
					__ret = -ETIMEDOUT; \
				break; \
			} \
			if (__sleep_us) \
				usleep_range((__sleep_us >> 2) + 1, __sleep_us); \
		} \
		__ret; \
	})
/* val must be an lvalue, since each read stores into it, and cond is normally an expression on val
   that is evaluated again after every successful read. map and addr are also evaluated on each
   read, so they should have no side effects. With sleep_us 100 the pause is 26 to 100
   microseconds; a non-zero sleep_us rules out atomic context. */
#define regmap_read_poll_timeout(map, addr, val, cond, sleep_us, timeout_us) \
	__regmap_poll_timeout(regmap_read((map), (addr), &(val)), val, cond, sleep_us, timeout_us)
/* Here val holds the field's value already shifted down to bit 0, so cond compares against field
   values and not register masks. */
#define regmap_field_read_poll_timeout(field, val, cond, sleep_us, timeout_us) \
	__regmap_poll_timeout(regmap_field_read((field), &(val)), val, cond, sleep_us, timeout_us)

#endif
