// The running tick on the real timer: jiffies against the system counter, and an hrtimer
// expired by the timer interrupt.
#include <ombri/arm_arch_timer.h>
#include <ombri/hrtimer.h>
#include <ombri/jiffies.h>
#include <ombri/ktest.h>
#include <ombri/timekeeping.h>

namespace {

// Sleeps until the next interrupt; with the tick running that is at most one period.
void wait_for_interrupt(void)
{
	__asm__ __volatile__("wfi" ::: "memory");
}

unsigned long next_jiffy_edge(void)
{
	unsigned long j = jiffies;
	while (jiffies == j)
		wait_for_interrupt();
	return jiffies;
}

void jiffies_advance_250_per_second(struct ktest *t)
{
	u64 rate = arch_timer_get_rate();
	KTEST_EXPECT(t, rate != 0);
	if (!rate)
		return;

	unsigned long start = next_jiffy_edge();
	u64 c0 = arch_timer_read_counter();
	while (arch_timer_read_counter() - c0 < rate)
		wait_for_interrupt();
	unsigned long ticks = jiffies - start;
	// Started on an edge, one second later the 250th tick is due within a hair either way.
	if (ticks < HZ - 1 || ticks > HZ + 1)
		ktest_fail(t, __FILE__, __LINE__, "%lu ticks in one second of the counter", ticks);
}

struct hrtimer_probe {
	struct hrtimer timer;
	volatile ktime_t fired_at;
	volatile int in_irq;
};

hrtimer_probe probe;

enum hrtimer_restart probe_fn(struct hrtimer *timer)
{
	(void)timer;
	probe.in_irq = in_irq() ? 1 : 0;
	probe.fired_at = ktime_get();
	return HRTIMER_NORESTART;
}

void hrtimer_fires_after_10ms(struct ktest *t)
{
	const ktime_t wanted = 10 * NSEC_PER_MSEC;

	probe.fired_at = 0;
	hrtimer_init(&probe.timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	probe.timer.function = probe_fn;
	ktime_t armed = ktime_get();
	hrtimer_start(&probe.timer, wanted, HRTIMER_MODE_REL);

	u64 rate = arch_timer_get_rate(), c0 = arch_timer_read_counter();
	while (!probe.fired_at && arch_timer_read_counter() - c0 < rate)
		wait_for_interrupt();
	hrtimer_cancel(&probe.timer);

	KTEST_EXPECT(t, probe.fired_at != 0);
	if (!probe.fired_at)
		return;
	KTEST_EXPECT_EQ(t, probe.in_irq, 1);
	ktime_t late = probe.fired_at - armed - wanted;
	KTEST_EXPECT(t, late >= 0);
	// Expired by the first interrupt after its time: in low resolution the next tick, in
	// high resolution its own event. A millisecond covers the emulator's latency.
	ktime_t slack = (ktime_t)hrtimer_resolution + NSEC_PER_MSEC;
	if (late > slack)
		ktest_fail(t, __FILE__, __LINE__, "fired %lld ns late (allowed %lld)", (long long)late, (long long)slack);
	pr_info("ktest: hrtimer fired %lld ns after its time, resolution %u ns\n", (long long)late,
		hrtimer_resolution);
}

const struct ktest_case tick_cases[] = {
	KTEST_CASE(jiffies_advance_250_per_second),
	KTEST_CASE(hrtimer_fires_after_10ms),
	{},
};

} // namespace

KTEST_SUITE(tick, tick_cases);
