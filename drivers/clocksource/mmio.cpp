// Clock sources over a memory-mapped counter; the "down" readers turn a down-counter
// into the rising count timekeeping expects.
#include <ombri/clocksource_mmio.h>
#include <asm/io.h>
#include <ombri/errno.h>
#include <ombri/kernel.h>
#include <ombri/slab.h>

static struct mmio_clocksource *to_mmio_clksrc(struct clocksource *c)
{
	return container_of(c, struct mmio_clocksource, clksrc);
}

// Not every architecture layer offers a 16-bit register read; a volatile load is one.
static inline u16 read_reg16(const void *reg)
{
	return *(const volatile u16 *)reg;
}

u64 clocksource_mmio_readl_up(struct clocksource *c)
{
	return (u64)readl_relaxed(to_mmio_clksrc(c)->counter_reg);
}

u64 clocksource_mmio_readl_down(struct clocksource *c)
{
	return ~(u64)readl_relaxed(to_mmio_clksrc(c)->counter_reg) & c->mask;
}

u64 clocksource_mmio_readw_up(struct clocksource *c)
{
	return (u64)read_reg16(to_mmio_clksrc(c)->counter_reg);
}

u64 clocksource_mmio_readw_down(struct clocksource *c)
{
	return ~(u64)read_reg16(to_mmio_clksrc(c)->counter_reg) & c->mask;
}

int clocksource_mmio_init(void *base, const char *name, unsigned long hz, int rating,
			  unsigned int bits, u64 (*read)(struct clocksource *))
{
	struct mmio_clocksource *cs;

	if (bits > 64 || bits < 16)
		return -EINVAL;

	cs = (struct mmio_clocksource *)kzalloc(sizeof(*cs), GFP_KERNEL);
	if (!cs)
		return -ENOMEM;

	cs->counter_reg = base;
	cs->clksrc.name = name;
	cs->clksrc.rating = rating;
	cs->clksrc.read = read;
	cs->clksrc.mask = CLOCKSOURCE_MASK(bits);
	cs->clksrc.flags = CLOCK_SOURCE_IS_CONTINUOUS;

	// The record lives as long as the clock source, which is never unregistered.
	return clocksource_register_hz(&cs->clksrc, (u32)hz);
}
