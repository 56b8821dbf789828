// Timed sleeps on the real processor: the test task sleeps, the CPU idles, and the timer
// interrupt's hrtimer run wakes it.
#include <ombri/delay.h>
#include <ombri/errno.h>
#include <ombri/hrtimer.h>
#include <ombri/ktest.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/timekeeping.h>

namespace {

// Woken by the first interrupt after the end of its range: in low resolution the next tick,
// in high resolution its own event; a millisecond more covers the emulator's latency.
void check_woke_in_time(struct ktest *t, ktime_t slept, ktime_t min, ktime_t max)
{
	ktime_t allowed = max + (ktime_t)hrtimer_resolution + NSEC_PER_MSEC;
	if (slept < min || slept > allowed)
		ktest_fail(t, __FILE__, __LINE__, "slept %lld ns, wanted %lld to %lld", (long long)slept,
			   (long long)min, (long long)allowed);
}

void usleep_range_20ms_sleeps_until_the_timer_interrupt(struct ktest *t)
{
	unsigned long long switches = nr_context_switches();
	ktime_t start = ktime_get();
	usleep_range(20000, 21000);
	ktime_t slept = ktime_get() - start;
	// It slept: the CPU went to another task (its idle task) and came back.
	KTEST_EXPECT(t, nr_context_switches() - switches >= 2);
	check_woke_in_time(t, slept, 20 * NSEC_PER_MSEC, 21 * NSEC_PER_MSEC);
	pr_info("ktest: usleep_range(20000, 21000) slept %lld ns\n", (long long)slept);
}

void hrtimeout_expires_or_returns_at_once(struct ktest *t)
{
	ktime_t expiry = 5 * NSEC_PER_MSEC;
	ktime_t start = ktime_get();
	set_current_state(TASK_UNINTERRUPTIBLE);
	KTEST_EXPECT_EQ(t, schedule_hrtimeout(&expiry, HRTIMER_MODE_REL), 0);
	KTEST_EXPECT_EQ(t, current->state, (long)TASK_RUNNING);
	check_woke_in_time(t, ktime_get() - start, expiry, expiry);

	expiry = 0;
	set_current_state(TASK_UNINTERRUPTIBLE);
	KTEST_EXPECT_EQ(t, schedule_hrtimeout(&expiry, HRTIMER_MODE_REL), 0);
	KTEST_EXPECT_EQ(t, current->state, (long)TASK_RUNNING);
}

const struct ktest_case sleep_cases[] = {
	KTEST_CASE(usleep_range_20ms_sleeps_until_the_timer_interrupt),
	KTEST_CASE(hrtimeout_expires_or_returns_at_once),
	{},
};

} // namespace

KTEST_SUITE(sleep, sleep_cases);
