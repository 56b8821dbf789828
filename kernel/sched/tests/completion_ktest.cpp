// Completions on the real machine: a task waits on one and a timer callback, run from the
// timer interrupt, completes it. (Timer-wheel callbacks run from the timer
// softirq, which has no runner yet; high-resolution timers expire in the interrupt.)
#include <ombri/completion.h>
#include <ombri/hrtimer.h>
#include <ombri/jiffies.h>
#include <ombri/ktest.h>
#include <ombri/preempt.h>
#include <ombri/sched.h>

namespace {

struct hrtimer_completion {
	struct hrtimer timer;
	struct completion done;
	struct task_struct *waiter;
	volatile int in_hardirq;
	volatile long waiter_state; // what the waiter was doing when the callback came
};

hrtimer_completion hc;

enum hrtimer_restart hrtimer_complete(struct hrtimer *timer)
{
	auto *c = container_of(timer, hrtimer_completion, timer);
	c->in_hardirq = in_irq() ? 1 : 0;
	c->waiter_state = c->waiter->state;
	complete(&c->done);
	return HRTIMER_NORESTART;
}

void arm(long delay_ns)
{
	init_completion(&hc.done);
	hc.waiter = current;
	hc.in_hardirq = 0;
	hc.waiter_state = -1;
	hrtimer_init(&hc.timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	hc.timer.function = hrtimer_complete;
	hrtimer_start(&hc.timer, delay_ns, HRTIMER_MODE_REL);
}

// The task sleeps in the scheduler until the callback's wake-up.
void sleeps_until_a_timer_callback_completes(struct ktest *t)
{
	unsigned long start = jiffies;
	arm(20 * NSEC_PER_MSEC);
	wait_for_completion(&hc.done);
	hrtimer_cancel(&hc.timer);
	KTEST_EXPECT_EQ(t, hc.in_hardirq, 1);
	KTEST_EXPECT_EQ(t, hc.waiter_state, TASK_UNINTERRUPTIBLE);
	KTEST_EXPECT(t, time_after_eq(jiffies, start + 4));
	KTEST_EXPECT_EQ(t, hc.done.done, 0);
}

// The timed wait ends with the callback, long before its own time-out.
void timed_wait_ends_with_a_timer_callback(struct ktest *t)
{
	unsigned long start = jiffies;
	arm(20 * NSEC_PER_MSEC);
	unsigned long left = wait_for_completion_timeout(&hc.done, HZ);
	hrtimer_cancel(&hc.timer);
	KTEST_EXPECT_EQ(t, hc.in_hardirq, 1);
	// 20 ms are 5 ticks.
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
	KTEST_CASE(sleeps_until_a_timer_callback_completes),
	KTEST_CASE(timed_wait_ends_with_a_timer_callback),
	KTEST_CASE(times_out_without_a_completion),
	{},
};

} // namespace

KTEST_SUITE(completion, completion_cases);
