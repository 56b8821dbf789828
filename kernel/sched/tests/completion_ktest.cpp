// Completions on the real machine: the boot task waits on one and a timer callback, run
// from the timer interrupt, completes it. (Timer-wheel callbacks run from the timer
// softirq, which has no runner yet; high-resolution timers expire in the interrupt.)
#include <ombri/completion.h>
#include <ombri/hrtimer.h>
#include <ombri/jiffies.h>
#include <ombri/ktest.h>
#include <ombri/preempt.h>

namespace {

struct hrtimer_completion {
	struct hrtimer timer;
	struct completion done;
	volatile int in_hardirq;
};

hrtimer_completion hc;

enum hrtimer_restart hrtimer_complete(struct hrtimer *timer)
{
	auto *c = container_of(timer, hrtimer_completion, timer);
	c->in_hardirq = in_irq() ? 1 : 0;
	complete(&c->done);
	return HRTIMER_NORESTART;
}

void woken_by_a_timer_callback(struct ktest *t)
{
	init_completion(&hc.done);
	hc.in_hardirq = 0;
	hrtimer_init(&hc.timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	hc.timer.function = hrtimer_complete;
	hrtimer_start(&hc.timer, 20 * NSEC_PER_MSEC, HRTIMER_MODE_REL);
	unsigned long start = jiffies;
	unsigned long left = wait_for_completion_timeout(&hc.done, HZ);
	hrtimer_cancel(&hc.timer);
	KTEST_EXPECT_EQ(t, hc.in_hardirq, 1);
	// The wait lasted until the callback (20 ms are 5 ticks), far short of its own timeout.
	KTEST_EXPECT(t, time_after_eq(jiffies, start + 4));
	KTEST_EXPECT(t, left > HZ / 2);
	KTEST_EXPECT_EQ(t, hc.done.done, 0);
}

void times_out_without_a_completion(struct ktest *t)
{
	DECLARE_COMPLETION(never);
	unsigned long start = jiffies;
	KTEST_EXPECT_EQ(t, wait_for_completion_timeout(&never, 4), 0);
	KTEST_EXPECT(t, time_after_eq(jiffies, start + 4));
}

const struct ktest_case completion_cases[] = {
	KTEST_CASE(woken_by_a_timer_callback),
	KTEST_CASE(times_out_without_a_completion),
	{},
};

} // namespace

KTEST_SUITE(completion, completion_cases);
