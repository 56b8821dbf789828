// Tickless idle on the virtual clock: the switch to the hrtimer-emulated tick, stopping the
// tick at idle entry when nothing is due soon, the jiffies catch-up on the first interrupt
// after a long sleep, and the restart at idle exit.
#include <gtest/gtest.h>

#include "time_fixture.h"

#include <ombri/clockchips.h>
#include <ombri/kernel_stat.h>
#include <ombri/loadavg.h>
#include <ombri/softirq.h>
#include <ombri/tick.h>
#include <ombri/tick_device.h>
#include <ombri/tick_sched.h>
#include <ombri/timer.h>
#include "../../sched/sched.h"

namespace {

using namespace time_fixture;

int accept_next(unsigned long, struct clock_event_device *) { return 0; }
int stop_ok(struct clock_event_device *) { return 0; }

struct clock_event_device local_timer;

// Fires the CPU's device whenever the virtual clock reaches its programmed event.
void run_until(ktime_t end)
{
	while (local_timer.next_event <= end) {
		ktime_t now = ktime_get();
		if (local_timer.next_event > now)
			virt_cycles += (u64)(local_timer.next_event - now + 15) / 16;
		local_timer.event_handler(&local_timer);
	}
	ktime_t now = ktime_get();
	if (end > now)
		virt_cycles += (u64)(end - now) / 16;
}

// No interrupt exit runs softirqs in these tests: the timer softirq runs here, as it would
// before the CPU goes idle, so that no base (the global deferrable one included) is behind.
void run_softirqs(void)
{
	timer_softirq_action(nullptr);
	set_softirq_pending(0);
}

void nop_timer(struct timer_list *) {}

// One boot for the whole file: the CPU's tick state carries from test to test, as the
// CPU's own would.
class TickNohz : public TimeTest {
protected:
	void SetUp() override
	{
		static bool booted;
		if (booted)
			return;
		booted = true;
		TimeTest::SetUp();
		init_timers();
		local_timer.features = CLOCK_EVT_FEAT_ONESHOT;
		local_timer.set_next_event = accept_next;
		local_timer.set_state_oneshot_stopped = stop_ok;
		local_timer.rating = 300;
		local_timer.irq = -1;
		local_timer.name = "local_timer";
		clockevents_config_and_register(&local_timer, 62500000, 15, 0x7fffffff);
	}
	void TearDown() override {}
	struct tick_sched_data *ts() { return tick_sched_get(0); }
};

TEST_F(TickNohz, TheCounterBringsHighResolutionAndTheEmulatedTick)
{
	// Nobody is tickless yet: no idle time to report.
	EXPECT_EQ(get_cpu_idle_time_us(0, nullptr), (u64)-1);

	// The first tick after a high-resolution clock appeared switches this CPU over.
	run_until(ktime_get() + 2 * TICK_NSEC);
	EXPECT_EQ(local_timer.event_handler, hrtimer_interrupt);
	EXPECT_EQ(hrtimer_resolution, 1u);
	EXPECT_EQ(ts()->nohz_mode, NOHZ_MODE_HIGHRES);
	EXPECT_TRUE(hrtimer_active(&ts()->tick_timer));

	// The emulated tick keeps jiffies at HZ, and stays on this CPU through its restarts.
	unsigned long j0 = jiffies;
	run_until(ktime_get() + NSEC_PER_SEC);
	EXPECT_EQ(jiffies - j0, (unsigned long)HZ);
	EXPECT_TRUE(ts()->tick_timer.state & HRTIMER_STATE_PINNED);
	EXPECT_NE(get_cpu_idle_time_us(0, nullptr), (u64)-1);
}

// While the interrupt runs its timers, the device's spent event reads as nothing due: the
// next one is known only once they have run.
TEST_F(TickNohz, TheInterruptClearsTheDeviceEventWhileTimersRun)
{
	static ktime_t seen;
	struct hrtimer t;
	hrtimer_init(&t, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
	t.function = [](struct hrtimer *) {
		seen = local_timer.next_event;
		return HRTIMER_NORESTART;
	};
	seen = 0;
	hrtimer_start(&t, TICK_NSEC / 2, HRTIMER_MODE_REL_HARD);
	run_until(ktime_get() + TICK_NSEC);
	EXPECT_EQ(seen, KTIME_MAX);
	EXPECT_NE(local_timer.next_event, KTIME_MAX); // the emulated tick is programmed again
}

TEST_F(TickNohz, IdleStopsTheTickOnlyWhenNothingIsDueWithinATick)
{
	run_until(ktime_get() + 2 * TICK_NSEC);
	run_softirqs();
	ASSERT_EQ(ts()->nohz_mode, NOHZ_MODE_HIGHRES);

	struct {
		unsigned long in_jiffies;
		bool stops;
	} cases[] = {
		{1, false}, // due at the next tick: keep ticking
		{3, true},  // 12 ms away: stop, and wake for it
	};
	for (const auto &c : cases) {
		static struct timer_list t;
		timer_setup(&t, nop_timer, 0);
		mod_timer(&t, jiffies + c.in_jiffies);
		unsigned long calls = tick_nohz_get_idle_calls();

		tick_nohz_idle_enter();
		tick_nohz_idle_stop_tick();
		EXPECT_EQ(tick_nohz_tick_stopped(), c.stops) << c.in_jiffies;
		EXPECT_EQ(tick_nohz_get_idle_calls(), calls + 1);
		if (c.stops) {
			// The wake-up is the timer's expiry, on the jiffies grid.
			ktime_t due = jiffies_last_update + (ktime_t)c.in_jiffies * TICK_NSEC;
			EXPECT_EQ(local_timer.next_event, due);
			EXPECT_EQ(tick_jiffies_cpu, TICK_DUTY_NONE) << "a sleeping CPU gives up the duty";
		} else {
			EXPECT_LE(local_timer.next_event, ktime_get() + TICK_NSEC);
		}
		tick_nohz_idle_exit();
		EXPECT_FALSE(tick_nohz_tick_stopped());
		del_timer(&t);
		run_until(ktime_get() + 2 * TICK_NSEC);
		run_softirqs();
		EXPECT_EQ(tick_jiffies_cpu, 0) << "the first tick takes the duty back";
	}
}

TEST_F(TickNohz, FortyMillisecondsOfStoppedTickCatchUpInOneUpdate)
{
	run_until(ktime_get() + 2 * TICK_NSEC);
	run_softirqs();
	ASSERT_EQ(ts()->nohz_mode, NOHZ_MODE_HIGHRES);

	tick_nohz_idle_enter();
	tick_nohz_idle_stop_tick();
	ASSERT_TRUE(tick_nohz_tick_stopped());
	// Nothing pending: the CPU that kept jiffies may sleep only as long as the clock allows.
	EXPECT_EQ(ts()->had_jiffies_duty, 1u);
	EXPECT_EQ(local_timer.next_event, ts()->idle_expires);
	EXPECT_LE(ts()->idle_expires - jiffies_last_update, (ktime_t)timekeeping_max_deferment());

	unsigned long j0 = jiffies;
	u64 idle0 = kcpustat_cpu(0).cpustat[CPUTIME_IDLE];
	ktime_t slept = ktime_get();
	virt_cycles += 40000000 / 16;
	// Another interrupt wakes the CPU: one update brings jiffies level.
	tick_irq_enter();
	EXPECT_EQ(jiffies - j0, 10u);
	EXPECT_EQ(ts()->idle_wake_time, ktime_get());
	EXPECT_GE(ts()->idle_sleep_time, 40000000);
	tick_nohz_irq_exit();
	EXPECT_EQ(ts()->idle_active, 1u);

	tick_nohz_idle_exit();
	EXPECT_FALSE(tick_nohz_tick_stopped());
	EXPECT_EQ(ts()->idle_exit_time, ktime_get());
	// The tick restarts on its old grid, at the first period after now.
	ktime_t next = hrtimer_get_expires(&ts()->tick_timer);
	EXPECT_GT(next, ktime_get());
	EXPECT_LE(next, ktime_get() + TICK_NSEC);
	EXPECT_EQ((next - ts()->last_tick) % TICK_NSEC, 0);
	EXPECT_GE(ktime_get() - slept, 40000000);
	// No tick charged the ten periods slept: the restart does, as idle time.
	EXPECT_EQ(kcpustat_cpu(0).cpustat[CPUTIME_IDLE] - idle0, 10 * (u64)TICK_NSEC);

	u64 last = 0;
	EXPECT_GE(get_cpu_idle_time_us(0, &last), 40000u);
	EXPECT_EQ(last, (u64)ktime_get() / 1000);
	EXPECT_EQ(get_cpu_iowait_time_us(0, nullptr), 0u);
}

TEST_F(TickNohz, TheLoadAverageCatchesUpOverAStoppedTick)
{
	run_until(ktime_get() + 2 * TICK_NSEC);
	run_softirqs();
	ASSERT_EQ(ts()->nohz_mode, NOHZ_MODE_HIGHRES);

	// A task sleeps uninterruptibly on this CPU: it counts towards the load while the CPU idles.
	struct rq *rq = cpu_rq(0);
	rq->nr_running = 0;
	rq->load_active_count = 0;
	rq->nr_uninterruptible = 1;
	load_avg_init();
	unsigned long first = load_avg_next_sample;

	tick_nohz_idle_enter();
	tick_nohz_idle_stop_tick();
	ASSERT_TRUE(tick_nohz_tick_stopped());
	EXPECT_EQ(rq->load_active_count, 1) << "the stopping CPU handed its count to the idle slot";

	// Asleep across three sample times: the first interrupt's jiffies update makes all up.
	u64 sleep_ns = (3 * LOAD_FREQ + 20) * (u64)TICK_NSEC;
	ASSERT_LE(sleep_ns, timekeeping_max_deferment());
	virt_cycles += sleep_ns / 16;
	tick_irq_enter();
	EXPECT_EQ(load_avg_next_sample, first + 3 * LOAD_FREQ);
	unsigned long expect[3];
	const unsigned long exps[3] = {EXP_1, EXP_5, EXP_15};
	for (int i = 0; i < 3; i++) {
		expect[i] = calc_load_n(calc_load(0, exps[i], FIXED_1), exps[i], FIXED_1, 2);
		EXPECT_EQ(avenrun[i], expect[i]) << "average " << i;
	}
	tick_nohz_irq_exit();

	// Restarting, the CPU folds next at the coming sample, not at the ones it slept through.
	tick_nohz_idle_exit();
	EXPECT_EQ(rq->load_sample_due, load_avg_next_sample);
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(avenrun[i], expect[i]);

	rq->nr_uninterruptible = 0;
	rq->load_active_count = 0;
	load_avg_init();
}

// A softirq left pending keeps the tick, which then runs it. The complaint is for a CPU
// whose softirq thread could have run it; this one has none yet (as a CPU coming up or going
// down has its thread parked), so the kept tick is all there is and nothing is reported.
TEST_F(TickNohz, PendingSoftirqWithoutAThreadKeepsTheTickQuietly)
{
	run_until(ktime_get() + 2 * TICK_NSEC);
	run_softirqs();
	ASSERT_EQ(ts()->nohz_mode, NOHZ_MODE_HIGHRES);
	ASSERT_EQ(per_cpu(ksoftirqd, 0), nullptr);
	testing::internal::CaptureStderr();
	set_softirq_pending(1U << TASKLET_SOFTIRQ);
	tick_nohz_idle_enter();
	tick_nohz_idle_stop_tick();
	EXPECT_FALSE(tick_nohz_tick_stopped());
	tick_nohz_idle_exit();
	set_softirq_pending(0);
	EXPECT_EQ(testing::internal::GetCapturedStderr().find("NOHZ: local_softirq_pending"), std::string::npos);
}

} // namespace
