// The tick count and the jiffies clocksource: the one every system has, and the one
// timekeeping starts on.
#include <ombri/clocksource.h>
#include <ombri/init.h>
#include <ombri/jiffies.h>
#include <ombri/kernel.h>

u64 jiffies_64 __aligned(64) = INITIAL_JIFFIES;

void jiffies_advance(unsigned long ticks)
{
	__atomic_store_n(&jiffies_64, jiffies_64 + ticks, __ATOMIC_RELAXED);
}

static u64 jiffies_read(struct clocksource *cs)
{
	(void)cs;
	return (u64)jiffies;
}

// One tick is TICK_NSEC ns; the shift of 8 leaves NTP room to steer by fractions of a ns.
static constexpr u32 JIFFIES_SHIFT = 8;

static struct clocksource clocksource_jiffies = {
	.read = jiffies_read,
	.mask = CLOCKSOURCE_MASK(32),
	.mult = (u32)TICK_NSEC << JIFFIES_SHIFT,
	.shift = JIFFIES_SHIFT,
	.max_cycles = 10,
	.name = "jiffies",
	.list = { NULL, NULL },
	.rating = 1,
};

static_assert((u32)TICK_NSEC << JIFFIES_SHIFT == 1024000000U, "jiffies mult");

struct clocksource *clocksource_default_clock(void)
{
	return &clocksource_jiffies;
}

int jiffies_clocksource_init(void)
{
	return __clocksource_register(&clocksource_jiffies);
}
core_initcall(jiffies_clocksource_init);

static struct clocksource refined_jiffies;

int register_refined_jiffies(long cycles_per_second)
{
	refined_jiffies = clocksource_jiffies;
	refined_jiffies.name = "refined-jiffies";
	refined_jiffies.rating++;

	u64 cycles_per_tick = ((u64)cycles_per_second + HZ / 2) / HZ;
	u64 shift_hz = ((u64)cycles_per_second << 8) + cycles_per_tick / 2;
	shift_hz /= cycles_per_tick;
	u64 nsec_per_tick = ((u64)NSEC_PER_SEC << 8) + shift_hz / 2;
	nsec_per_tick /= shift_hz;
	refined_jiffies.mult = (u32)(nsec_per_tick << JIFFIES_SHIFT);
	return __clocksource_register(&refined_jiffies);
}
