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

// Spins instead: with instruction counting, guest time then advances only by the
// instructions run, whereas an idle guest's clock follows the host's, and a busy host
// delays the timer interrupts. Good for short waits; a second of it is slow to emulate.
void spin(void)
{
	__asm__ __volatile__("isb" ::: "memory");
}

unsigned long next_jiffy_edge(void (*wait)(void))
{
	unsigned long j = jiffies;
	while (jiffies == j)
		wait();
	return jiffies;
}

void jiffies_advance_250_per_second(struct ktest *t)
{
	u64 rate = arch_timer_get_rate();
	KTEST_EXPECT(t, rate != 0);
	if (!rate)
		return;

	// A few ticks first: the boot's switch to high resolution happens on one of them.
	for (int i = 0; i < 4; i++)
		next_jiffy_edge(wait_for_interrupt);
	// Both ends of the window are found spinning, so that guest time between an edge and
	// its counter reading is instructions, not the host's scheduling; the middle sleeps.
	unsigned long start = next_jiffy_edge(spin);
	u64 c0 = arch_timer_read_counter();
	u64 tail = 2 * rate / HZ;
	while (arch_timer_read_counter() - c0 < rate - tail)
		wait_for_interrupt();
	while (arch_timer_read_counter() - c0 < rate)
		spin();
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
		spin();
	hrtimer_cancel(&probe.timer);

	KTEST_EXPECT(t, probe.fired_at != 0);
	if (!probe.fired_at)
		return;
	KTEST_EXPECT_EQ(t, probe.in_irq, 1);
	ktime_t late = probe.fired_at - armed - wanted;
	KTEST_EXPECT(t, late >= 0);
	// Once the counter is the clock the CPU runs in high resolution: the timer has its own
	// event instead of waiting for a tick. The emulator delivers timer interrupts up to a
	// few milliseconds late when the host is busy; a tick period covers that.
	KTEST_EXPECT_EQ(t, hrtimer_resolution, 1);
	ktime_t slack = (ktime_t)hrtimer_resolution + TICK_NSEC;
	if (late > slack)
		ktest_fail(t, __FILE__, __LINE__, "fired %lld ns late (allowed %lld)", (long long)late, (long long)slack);
	pr_info("ktest: hrtimer fired %lld ns after its time, resolution %u ns\n", (long long)late,
		hrtimer_resolution);
}

// "clocksource.arm_arch_timer.evtstrm" decides whether CPUs waiting in WFE are woken every
// 100 us; the runner says with "ktest.evtstrm" which way this boot went.
void event_stream_follows_the_option(struct ktest *t)
{
	bool want = ktest_param_ull("ktest.evtstrm", 1) != 0;
	u64 cntkctl;
	__asm__ __volatile__("mrs %0, cntkctl_el1" : "=r"(cntkctl));
	KTEST_EXPECT_EQ(t, arch_timer_evtstrm_available(), want);
	KTEST_EXPECT_EQ(t, (cntkctl & ARCH_TIMER_VIRT_EVT_EN) != 0, want);
	if (want)
		KTEST_EXPECT_EQ(t, (cntkctl & ARCH_TIMER_EVT_TRIGGER_MASK) >> ARCH_TIMER_EVT_TRIGGER_SHIFT, 12);
}

const struct ktest_case tick_cases[] = {
	KTEST_CASE(event_stream_follows_the_option),
	KTEST_CASE(jiffies_advance_250_per_second),
	KTEST_CASE(hrtimer_fires_after_10ms),
	{},
};

} // namespace

KTEST_SUITE(tick, tick_cases);
