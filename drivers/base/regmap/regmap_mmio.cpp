// The memory-mapped register-map bus: a register number is a byte offset into a mapped
// window, each access one ordered load or store of the value's width, with an optional
// gating clock switched on around it. The bus is fast: its maps take a spinlock.
#include <asm/barrier.h>
#include <asm/io.h>
#include <ombri/clk.h>
#include <ombri/device.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/regmap.h>
#include <ombri/slab.h>

#include <ombri/zrm_rtb.h>
#include "internal.h"

namespace {

// Performs register reads and writes on a mapped window through a per-map context that the regmap
// core hands back on each access. Setup checks the layout in the config, picks one read and one
// write routine for the value width and byte order, and gets and prepares the clock if one is
// named. From then on an access just enables the clock, calls the chosen routine and disables the
// clock. Preparing can sleep and enabling cannot, so the former stays in setup and attach, outside
// the map's spinlock.
struct regmap_mmio_context {
	void *regs;
	unsigned int val_bytes;
	// Set when the clock came through regmap_mmio_attach_clk; the caller then keeps its reference,
	// and freeing the context must not put it.
	bool attached_clk;
	// An error pointer means no clock. NULL is not an error pointer, so has_clk would count it as
	// a clock.
	struct clk *clk;
	void (*reg_write)(struct regmap_mmio_context *ctx, unsigned int reg, unsigned int val);
	unsigned int (*reg_read)(struct regmap_mmio_context *ctx, unsigned int reg);
};

// The "no clock" marker: nothing is switched around accesses.
inline bool has_clk(const struct regmap_mmio_context *ctx) { return !IS_ERR(ctx->clk); }

int regmap_mmio_regbits_check(size_t reg_bits)
{
	switch (reg_bits) {
	case 8:
	case 16:
	case 32:
	case 64:
		return 0;
	default:
		return -EINVAL;
	}
}

// Returns the smallest register stride a value width allows, or a negative errno. Eight-bit values
// give 0 rather than 1, so a config that leaves reg_stride at zero still passes.
int regmap_mmio_get_min_stride(size_t val_bits)
{
	switch (val_bits) {
	case 8:
		return 0;
	case 16:
		return 2;
	case 32:
		return 4;
	case 64:
		return 8;
	default:
		return -EINVAL;
	}
}

// Each access is reported to the register-trace log first; an access the log recorded is
// fenced so that the log never runs ahead of the device.
inline void logged_fence(int logged)
{
	if (logged) {
		dsb(sy);
		isb();
	}
}

// The accessor is a template argument, so each width gets its own function with the one signature
// that the context's pointers need. Unsigned T means a narrow value is zero-extended: a byte 0xff
// comes back as 0x000000ff.
template <typename T, T (*rd)(const volatile void *)>
unsigned int logged_read(struct regmap_mmio_context *ctx, unsigned int reg)
{
	// The cast to u8 keeps reg a byte offset whatever the width: register 0x10 of a 32-bit map
	// lies at regs + 0x10, not regs + 0x40.
	void *addr = (u8 *)ctx->regs + reg;
	int logged = uncached_logk(LOGK_READL, addr);
	unsigned int v = (unsigned int)rd(addr);
	logged_fence(logged);
	return v;
}

template <typename T, void (*wr)(T, volatile void *)>
void logged_write(struct regmap_mmio_context *ctx, unsigned int reg, unsigned int val)
{
	void *addr = (u8 *)ctx->regs + reg;
	int logged = uncached_logk(LOGK_WRITEL, addr);
	// Bits above the width are dropped: 0x1234 on an 8-bit map stores 0x34.
	wr((T)val, addr);
	logged_fence(logged);
}

template <typename T, T (*rd)(const volatile void *)>
unsigned int plain_read(struct regmap_mmio_context *ctx, unsigned int reg)
{
	return (unsigned int)rd((u8 *)ctx->regs + reg);
}

template <typename T, void (*wr)(T, volatile void *)>
void plain_write(struct regmap_mmio_context *ctx, unsigned int reg, unsigned int val)
{
	wr((T)val, (u8 *)ctx->regs + reg);
}

// If the clock cannot be enabled, its error is returned and the device is not touched; the store
// itself reports no failure.
int regmap_mmio_write(void *context, unsigned int reg, unsigned int val)
{
	auto *ctx = (struct regmap_mmio_context *)context;
	if (has_clk(ctx)) {
		int ret = clk_enable(ctx->clk);
		if (ret < 0)
			return ret;
	}
	ctx->reg_write(ctx, reg, val);
	if (has_clk(ctx))
		clk_disable(ctx->clk);
	return 0;
}

// On a clk_enable failure *val is left unwritten, so callers must check the result before using
// it.
int regmap_mmio_read(void *context, unsigned int reg, unsigned int *val)
{
	auto *ctx = (struct regmap_mmio_context *)context;
	if (has_clk(ctx)) {
		int ret = clk_enable(ctx->clk);
		if (ret < 0)
			return ret;
	}
	*val = ctx->reg_read(ctx, reg);
	if (has_clk(ctx))
		clk_disable(ctx->clk);
	return 0;
}

// Undoes setup in reverse: the clock is unprepared before its reference is dropped, and the
// context goes last because both steps read it. It serves as the bus's free_context and as the
// cleanup when map creation fails.
void regmap_mmio_free_context(void *context)
{
	auto *ctx = (struct regmap_mmio_context *)context;
	if (has_clk(ctx)) {
		clk_unprepare(ctx->clk);
		if (!ctx->attached_clk)
			clk_put(ctx->clk);
	}
	kfree(context);
}

// Only the single-register hooks are filled in, so values pass as integers and not as formatted
// byte buffers.
const struct regmap_bus regmap_mmio_bus = {
	.fast_io = true,
	.write = nullptr,
	.gather_write = nullptr,
	.async_write = nullptr,
	.reg_write = regmap_mmio_write,
	.reg_update_bits = nullptr,
	.reg_read = regmap_mmio_read,
	.read = nullptr,
	.free_context = regmap_mmio_free_context,
	.async_alloc = nullptr,
	.read_flag_mask = 0,
	.reg_format_endian_default = REGMAP_ENDIAN_DEFAULT,
	.val_format_endian_default = REGMAP_ENDIAN_LITTLE,
	.max_raw_read = 0,
	.max_raw_write = 0,
};

struct regmap_mmio_context *regmap_mmio_gen_context(struct device *dev, const char *clk_id, void *regs,
						    const struct regmap_config *config)
{
	// The register number is added straight to the base address, so there is no place for padding
	// bits between address and value.
	if (config->pad_bits)
		return (struct regmap_mmio_context *)ERR_PTR(-EINVAL);
	int ret = regmap_mmio_regbits_check((size_t)config->reg_bits);
	if (ret)
		return (struct regmap_mmio_context *)ERR_PTR(ret);
	int min_stride = regmap_mmio_get_min_stride((size_t)config->val_bits);
	if (min_stride < 0)
		return (struct regmap_mmio_context *)ERR_PTR(min_stride);
	// Neighbouring registers must not overlap: 32-bit values need a stride of at least 4, so a
	// stride of 2 is refused.
	if (config->reg_stride < min_stride)
		return (struct regmap_mmio_context *)ERR_PTR(-EINVAL);

	struct regmap_mmio_context *ctx = (struct regmap_mmio_context *)kzalloc(sizeof(*ctx), GFP_KERNEL);
	if (!ctx)
		return (struct regmap_mmio_context *)ERR_PTR(-ENOMEM);
	ctx->regs = regs;
	ctx->val_bytes = (unsigned int)config->val_bits / 8;
	// Must come before anything tests the clock: kzalloc left the field NULL, which has_clk would
	// take for a clock to enable.
	ctx->clk = (struct clk *)ERR_PTR(-ENODEV);

	// The bus table is passed in so that its little-endian default can apply when nothing more
	// specific is set.
	switch (regmap_get_val_endian(dev, &regmap_mmio_bus, config)) {
	case REGMAP_ENDIAN_DEFAULT:
	case REGMAP_ENDIAN_LITTLE:
	case REGMAP_ENDIAN_NATIVE:
		switch (config->val_bits) {
		case 8:
			ctx->reg_read = logged_read<u8, readb>;
			ctx->reg_write = logged_write<u8, writeb>;
			break;
		case 16:
			ctx->reg_read = logged_read<u16, readw>;
			ctx->reg_write = logged_write<u16, writew>;
			break;
		case 32:
			ctx->reg_read = logged_read<u32, readl>;
			ctx->reg_write = logged_write<u32, writel>;
			break;
		case 64:
			ctx->reg_read = logged_read<u64, readq>;
			ctx->reg_write = logged_write<u64, writeq>;
			break;
		default:
			ret = -EINVAL;
			goto err_free;
		}
		break;
	case REGMAP_ENDIAN_BIG:
		switch (config->val_bits) {
		case 8:
			// A single byte has no byte order, so the big-endian case shares the 8-bit routines
			// with the little-endian one.
			ctx->reg_read = logged_read<u8, readb>;
			ctx->reg_write = logged_write<u8, writeb>;
			break;
		case 16:
			ctx->reg_read = plain_read<u16, ioread16be>;
			ctx->reg_write = plain_write<u16, iowrite16be>;
			break;
		case 32:
			ctx->reg_read = plain_read<u32, ioread32be>;
			ctx->reg_write = plain_write<u32, iowrite32be>;
			break;
		// 64-bit values pass the stride check but have no big-endian routine here, so that pairing
		// ends in -EINVAL.
		default:
			ret = -EINVAL;
			goto err_free;
		}
		break;
	default:
		ret = -EINVAL;
		goto err_free;
	}

	if (!clk_id)
		return ctx;
	ctx->clk = clk_get(dev, clk_id);
	if (IS_ERR(ctx->clk)) {
		ret = (int)PTR_ERR(ctx->clk);
		goto err_free;
	}
	ret = clk_prepare(ctx->clk);
	if (ret < 0) {
		// The reference is put by hand and only the memory is freed below.
		// regmap_mmio_free_context would also unprepare a clock whose prepare has just failed.
		clk_put(ctx->clk);
		goto err_free;
	}
	return ctx;

err_free:
	kfree(ctx);
	return (struct regmap_mmio_context *)ERR_PTR(ret);
}

} // namespace

struct regmap *__regmap_init_mmio_clk(struct device *dev, const char *clk_id, void *regs,
				      const struct regmap_config *config, struct lock_class_key *lock_key,
				      const char *lock_name)
{
	struct regmap_mmio_context *ctx = regmap_mmio_gen_context(dev, clk_id, regs, config);
	if (IS_ERR(ctx))
		return (struct regmap *)ERR_CAST(ctx);
	struct regmap *map = __regmap_init(dev, &regmap_mmio_bus, ctx, config, lock_key, lock_name);
	// No map exists to release the context, so it is freed here along with any clock it holds.
	if (IS_ERR(map))
		regmap_mmio_free_context(ctx);
	return map;
}

struct regmap *__devm_regmap_init_mmio_clk(struct device *dev, const char *clk_id, void *regs,
					   const struct regmap_config *config, struct lock_class_key *lock_key,
					   const char *lock_name)
{
	struct regmap_mmio_context *ctx = regmap_mmio_gen_context(dev, clk_id, regs, config);
	if (IS_ERR(ctx))
		return (struct regmap *)ERR_CAST(ctx);
	struct regmap *map = __devm_regmap_init(dev, &regmap_mmio_bus, ctx, config, lock_key, lock_name);
	if (IS_ERR(map))
		regmap_mmio_free_context(ctx);
	return map;
}

// The map must come from one of the MMIO init functions, since bus_context is cast without a
// check. The clock is prepared here because the access paths only enable it.
int regmap_mmio_attach_clk(struct regmap *map, struct clk *clk)
{
	auto *ctx = (struct regmap_mmio_context *)map->bus_context;
	ctx->clk = clk;
	ctx->attached_clk = true;
	return clk_prepare(ctx->clk);
}

// Unprepares the clock without putting it, then restores the error pointer so that later accesses
// and the final free skip clock handling.
void regmap_mmio_detach_clk(struct regmap *map)
{
	auto *ctx = (struct regmap_mmio_context *)map->bus_context;
	if (has_clk(ctx))
		clk_unprepare(ctx->clk);
	ctx->attached_clk = false;
	ctx->clk = (struct clk *)ERR_PTR(-ENODEV);
}
