/*
 * Drives high-resolution timers on a simulated clock and checks when they fire, on which CPU base
 * they sit and what their state is afterwards. Tests arm timers embedded in a probe. The fixture
 * then moves time and runs the queues by hand, so a callback runs only inside such a run or a
 * direct softirq call. Callbacks report back through the probe's fields. Tests that need a second
 * CPU change the simulated current CPU and the online mask, and teardown puts both back.
 */
#include <gtest/gtest.h>

#include <vector>

#include "time_fixture.h"
#include <ombri/cpumask.h>
#include <ombri/softirq.h>
#include <asm/processor.h>

namespace {

using namespace time_fixture;

struct probe {
	struct hrtimer timer;
	int id = 0;
	std::vector<int> *order = nullptr;
	enum hrtimer_restart (*in_callback)(probe *) = nullptr;
	int seen = 0;
	// 99 is none of the cancel results tested here (-1, 0, 1), so a callback that never ran cannot
	// pass for one that did.
	int cancel_result = 99;
};

// Finds the probe around the timer and counts the run before calling in_callback, so the hook
// already sees its own run in seen. Without a hook the timer is one-shot.
enum hrtimer_restart probe_fn(struct hrtimer *t)
{
	probe *p = container_of(t, probe, timer);
	p->seen++;
	if (p->order)
		p->order->push_back(p->id);
	return p->in_callback ? p->in_callback(p) : HRTIMER_NORESTART;
}

class Hrtimer : public TimeTest {
protected:
	void SetUp() override
	{
		TimeTest::SetUp();
		host_cpu_id = 0;
		nr_cpu_ids = 1;
		hrtimers_prepare_cpu(0);
	}
	void TearDown() override
	{
		host_cpu_id = 0;
		nr_cpu_ids = 1;
		cpumask_clear_cpu(1, &__cpu_online_mask);
		// A softirq raised by one test must not still be pending in the next.
		set_softirq_pending(0);
		TimeTest::TearDown();
	}
	void init(probe &p, clockid_t clock, enum hrtimer_mode mode)
	{
		hrtimer_init(&p.timer, clock, mode);
		// Set after hrtimer_init, so that initialising the timer cannot wipe it.
		p.timer.function = probe_fn;
	}
	// Time passes, and the low-resolution tick runs the queues.
	void run_after(u64 ns)
	{
		// Time must move first, as the queues are run against the current time. With ns = 0 they
		// simply run again at the same instant.
		advance_ns(ns);
		hrtimer_run_queues();
	}
	struct hrtimer_cpu_base *cpu_base() { return &per_cpu(hrtimer_cpu_bases, 0); }
};

TEST_F(Hrtimer, ExpireInOrderAndNeverEarly)
{
	std::vector<int> order;
	probe p[3];
	// Start order differs from expiry order: ids 0, 1, 2 expire at 3, 1 and 2 ms, so they must
	// fire as 1, 2, 0, all in the single run at 3.5 ms.
	const u64 at[3] = { 3 * NSEC_PER_MSEC, NSEC_PER_MSEC, 2 * NSEC_PER_MSEC };
	for (int i = 0; i < 3; i++) {
		init(p[i], CLOCK_MONOTONIC, HRTIMER_MODE_REL);
		p[i].id = i;
		p[i].order = &order;
		hrtimer_start(&p[i].timer, (ktime_t)at[i], HRTIMER_MODE_REL);
	}
	EXPECT_EQ(hrtimer_get_next_event(), ktime_get() + (ktime_t)NSEC_PER_MSEC);
	run_after(NSEC_PER_MSEC / 2);
	EXPECT_TRUE(order.empty());
	run_after(3 * NSEC_PER_MSEC);
	EXPECT_EQ(order, (std::vector<int>{ 1, 2, 0 }));
	EXPECT_FALSE(hrtimer_active(&p[0].timer));
	EXPECT_EQ(hrtimer_get_next_event(), KTIME_MAX);
}

TEST_F(Hrtimer, RelativeRealtimeRunsOnMonotonicAndSlackSaturates)
{
	probe p;
	init(p, CLOCK_REALTIME, HRTIMER_MODE_REL);
	EXPECT_EQ(p.timer.base, &cpu_base()->clock_base[HRTIMER_BASE_MONOTONIC]);
	init(p, CLOCK_REALTIME, HRTIMER_MODE_ABS_SOFT);
	EXPECT_EQ(p.timer.base, &cpu_base()->clock_base[HRTIMER_BASE_REALTIME_SOFT]);

	init(p, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	// The soft expiry still fits, but adding 1000 ns of slack would overflow, so only the hard
	// expiry is clamped to KTIME_MAX.
	hrtimer_start_range_ns(&p.timer, KTIME_MAX - 10, 1000, HRTIMER_MODE_ABS);
	EXPECT_EQ(hrtimer_get_expires(&p.timer), KTIME_MAX);
	EXPECT_EQ(hrtimer_get_softexpires(&p.timer), KTIME_MAX - 10);
	// Moves the clock more than 10 ns past zero, so that now + (KTIME_MAX - 10) overflows in the
	// relative start below.
	advance_ns(NSEC_PER_MSEC);
	hrtimer_start(&p.timer, KTIME_MAX - 10, HRTIMER_MODE_REL);
	EXPECT_EQ(hrtimer_get_expires(&p.timer), KTIME_MAX);
	EXPECT_EQ(hrtimer_cancel(&p.timer), 1);
	EXPECT_EQ(hrtimer_cancel(&p.timer), 0);
}

TEST_F(Hrtimer, RealtimeExpiryBeforeTheOffsetIsDueAtOnce)
{
	struct timespec64 ts = { 1000000, 0 };
	ASSERT_EQ(do_settimeofday64(&ts), 0);
	run_after(0); // the queues pick up the new realtime offset
	probe p;
	init(p, CLOCK_REALTIME, HRTIMER_MODE_ABS);
	// 5 ns on a realtime clock set to 1,000,000 s is a negative time on the monotonic scale; the
	// next event is reported as 0 instead.
	hrtimer_start(&p.timer, 5, HRTIMER_MODE_ABS);
	EXPECT_EQ(hrtimer_get_next_event(), 0);
	EXPECT_EQ(cpu_base()->expires_next, 0);
	run_after(0);
	EXPECT_EQ(p.seen, 1);
}

TEST_F(Hrtimer, CancelFromTheCallbackAndRestart)
{
	probe p;
	init(p, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	p.in_callback = [](probe *self) {
		// The callback is still running, so the cancel can neither remove the timer nor count it
		// as idle, and returns -1.
		self->cancel_result = hrtimer_try_to_cancel(&self->timer);
		return HRTIMER_NORESTART;
	};
	hrtimer_start(&p.timer, NSEC_PER_MSEC, HRTIMER_MODE_REL);
	run_after(TICK_NSEC);
	EXPECT_EQ(p.cancel_result, -1);
	EXPECT_FALSE(hrtimer_active(&p.timer));

	// A periodic timer: forward and restart.
	p.in_callback = [](probe *self) {
		hrtimer_forward(&self->timer, ktime_get(), 10 * NSEC_PER_MSEC);
		// Runs 1 and 2 restart and run 3 stops, so the 50 ms stepped through below gives three
		// runs although the period is 10 ms.
		return self->seen < 3 ? HRTIMER_RESTART : HRTIMER_NORESTART;
	};
	p.seen = 0;
	hrtimer_start(&p.timer, 10 * NSEC_PER_MSEC, HRTIMER_MODE_REL);
	for (int i = 0; i < 10; i++)
		run_after(5 * NSEC_PER_MSEC);
	EXPECT_EQ(p.seen, 3);
	EXPECT_FALSE(hrtimer_active(&p.timer));

	// A callback that re-arms itself and asks for a restart is queued once.
	p.in_callback = [](probe *self) {
		hrtimer_start(&self->timer, 50 * NSEC_PER_MSEC, HRTIMER_MODE_REL);
		return HRTIMER_RESTART;
	};
	p.seen = 0;
	hrtimer_start(&p.timer, NSEC_PER_MSEC, HRTIMER_MODE_REL);
	run_after(TICK_NSEC);
	EXPECT_EQ(p.seen, 1);
	EXPECT_TRUE(hrtimer_is_queued(&p.timer));
	// One cancel has to empty the queue: a second entry for the same timer would still show up as
	// the next event.
	EXPECT_EQ(hrtimer_try_to_cancel(&p.timer), 1);
	EXPECT_EQ(hrtimer_get_next_event(), KTIME_MAX); // nothing else left queued
	EXPECT_EQ(hrtimer_try_to_cancel(&p.timer), 0);
}

TEST_F(Hrtimer, ForwardCountsOverruns)
{
	probe p;
	init(p, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	hrtimer_set_expires_range_ns(&p.timer, 1000, 0);
	EXPECT_EQ(hrtimer_forward(&p.timer, 999, 100), 0U);
	// Below the resolution (one tick in low resolution) the interval is the resolution.
	EXPECT_EQ(hrtimer_forward(&p.timer, 1000, 100), 1U);
	EXPECT_EQ(hrtimer_get_expires(&p.timer), 1000 + (ktime_t)TICK_NSEC);
	// Exactly one interval past: the first step lands on now, one more is needed.
	hrtimer_set_expires_range_ns(&p.timer, 0, 0);
	// The new expiry must lie strictly after now: from 0, two steps only reach 2 ticks, which
	// equals now, so a third is taken.
	EXPECT_EQ(hrtimer_forward(&p.timer, 2 * TICK_NSEC, TICK_NSEC), 3U);
	EXPECT_EQ(hrtimer_get_expires(&p.timer), 3 * (ktime_t)TICK_NSEC);
	hrtimer_set_expires_range_ns(&p.timer, 0, 0);
	// One nanosecond earlier, two steps already pass now, giving 2 overruns.
	EXPECT_EQ(hrtimer_forward(&p.timer, 2 * TICK_NSEC - 1, TICK_NSEC), 2U);
}

TEST_F(Hrtimer, SoftTimersRunFromTheSoftirq)
{
	probe p;
	init(p, CLOCK_MONOTONIC, HRTIMER_MODE_REL_SOFT);
	hrtimer_start(&p.timer, NSEC_PER_MSEC, HRTIMER_MODE_REL_SOFT);
	EXPECT_EQ(cpu_base()->softirq_expires_next, hrtimer_get_expires(&p.timer));
	run_after(TICK_NSEC);
	// The tick only raised the softirq.
	EXPECT_EQ(p.seen, 0);
	EXPECT_TRUE(local_softirq_pending() & (1UL << HRTIMER_SOFTIRQ));
	EXPECT_TRUE(cpu_base()->softirq_activated);
	// Called directly, so that the state between raising the softirq and running it can be checked
	// first.
	hrtimer_softirq_action(nullptr);
	EXPECT_EQ(p.seen, 1);
	EXPECT_FALSE(cpu_base()->softirq_activated);
}

TEST_F(Hrtimer, QuiesceKeepsPinnedTimersAndDeathMovesThem)
{
	nr_cpu_ids = 2;
	cpumask_set_cpu(1, &__cpu_online_mask);
	hrtimers_prepare_cpu(1);
	probe pinned, unpinned;
	// Timers are initialised and started on the current CPU's base, so acting as CPU 1 places both
	// there.
	host_cpu_id = 1;
	init(pinned, CLOCK_MONOTONIC, HRTIMER_MODE_REL_PINNED);
	init(unpinned, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	hrtimer_start(&pinned.timer, NSEC_PER_MSEC, HRTIMER_MODE_REL_PINNED);
	hrtimer_start(&unpinned.timer, NSEC_PER_MSEC, HRTIMER_MODE_REL);
	host_cpu_id = 0;

	unsigned int cpu = 1;
	// Run as CPU 0, this pulls over the unpinned timer only; the pinned one stays active on CPU 1.
	hrtimer_quiesce_cpu(&cpu);
	EXPECT_EQ(pinned.timer.base->cpu_base, &per_cpu(hrtimer_cpu_bases, 1));
	EXPECT_EQ(unpinned.timer.base->cpu_base, &per_cpu(hrtimer_cpu_bases, 0));
	EXPECT_TRUE(hrtimer_active(&pinned.timer));

	cpumask_clear_cpu(1, &__cpu_online_mask);
	// With CPU 1 offline, pinning no longer holds a timer there: the remaining one moves to CPU 0,
	// whose next run fires both.
	EXPECT_EQ(hrtimers_dead_cpu(1), 0);
	EXPECT_EQ(pinned.timer.base->cpu_base, &per_cpu(hrtimer_cpu_bases, 0));
	run_after(TICK_NSEC);
	EXPECT_EQ(pinned.seen, 1);
	EXPECT_EQ(unpinned.seen, 1);
}

// A pinned timer that restarts itself is still pinned afterwards: quiescing its CPU leaves it
// there, as it did before the first expiry.
TEST_F(Hrtimer, APinnedTimerStaysPinnedAcrossRestarts)
{
	nr_cpu_ids = 2;
	cpumask_set_cpu(1, &__cpu_online_mask);
	hrtimers_prepare_cpu(1);
	probe p;
	p.in_callback = [](probe *self) {
		hrtimer_forward(&self->timer, ktime_get(), NSEC_PER_MSEC);
		return HRTIMER_RESTART;
	};
	host_cpu_id = 1;
	init(p, CLOCK_MONOTONIC, HRTIMER_MODE_ABS_PINNED);
	hrtimer_start(&p.timer, ktime_get() + NSEC_PER_MSEC, HRTIMER_MODE_ABS_PINNED);
	// With a 4 ms tick, the expiry at 1 ms is handled at 4 ms and forwarded to 5 ms, so the second
	// run at 8 ms finds it due again.
	run_after(TICK_NSEC);
	run_after(TICK_NSEC);
	EXPECT_EQ(p.seen, 2);
	EXPECT_TRUE(p.timer.state & HRTIMER_STATE_PINNED);
	host_cpu_id = 0;

	unsigned int cpu = 1;
	hrtimer_quiesce_cpu(&cpu);
	EXPECT_EQ(p.timer.base->cpu_base, &per_cpu(hrtimer_cpu_bases, 1));
	// The timer is still queued on CPU 1, so the test acts as that CPU again to cancel it. It must
	// leave the queue before p, a local, goes out of scope.
	host_cpu_id = 1;
	EXPECT_EQ(hrtimer_cancel(&p.timer), 1);
	host_cpu_id = 0;
}

} // namespace
