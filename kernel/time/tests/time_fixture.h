/* A virtual clock for the time tests: a 56-bit counter at 62.5 MHz (16 ns a cycle) that
 * the test moves, registered as a clocksource that beats jiffies. */
#ifndef KERNEL_TIME_TESTS_TIME_FIXTURE_H
#define KERNEL_TIME_TESTS_TIME_FIXTURE_H

#include <gtest/gtest.h>

#include <asm/host.h>
#include <ombri/clocksource.h>
#include <ombri/hrtimer.h>
#include <ombri/jiffies.h>
#include <ombri/timekeeping.h>

namespace time_fixture {

inline u64 virt_cycles;

inline u64 virt_read(struct clocksource *)
{
	return virt_cycles;
}

inline struct clocksource virt_counter = {
	.read = virt_read,
	.mask = CLOCKSOURCE_MASK(56),
	.name = "virt_counter",
	.rating = 300,
	.flags = CLOCK_SOURCE_IS_CONTINUOUS | CLOCK_SOURCE_SUSPEND_NONSTOP,
};

// Moves the virtual counter and jiffies on by ns, running the timekeeping tick per jiffy.
inline void advance_ns(u64 ns)
{
	u64 target = virt_cycles + ns / 16;
	while (virt_cycles < target) {
		u64 step = target - virt_cycles < TICK_NSEC / 16 ? target - virt_cycles : TICK_NSEC / 16;
		virt_cycles += step;
		if (step == TICK_NSEC / 16)
			jiffies_advance(1);
		tk_tick_update();
	}
}

class TimeTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		static bool jiffies_registered;
		// The tick and clock changes queue work on the system queues.
		host_workqueue_early();
		jiffies_64 = INITIAL_JIFFIES;
		virt_cycles = 1000000;
		timekeeping_init();
		if (!jiffies_registered) {
			jiffies_clocksource_init();
			jiffies_registered = true;
		}
		cs_boot_finish();
		clocksource_register_hz(&virt_counter, 62500000);
		hrtimers_init();
	}
	void TearDown() override
	{
		clocksource_unregister(&virt_counter);
	}
};

} // namespace time_fixture

#endif
