#include <gtest/gtest.h>

#include <vector>

#include <ombri/timer.h>
#include <ombri/cpumask.h>
#include <ombri/tick.h>
#include <asm/processor.h>

namespace {

struct probe {
	struct timer_list timer;
	std::vector<unsigned long> fired;
	int (*in_callback)(probe *) = nullptr;
	int callback_result = 0;
};

void probe_fn(struct timer_list *t)
{
	probe *p = from_timer(p, t, timer);
	p->fired.push_back(jiffies);
	if (p->in_callback)
		p->callback_result = p->in_callback(p);
}

class TimerWheel : public ::testing::Test {
protected:
	void SetUp() override
	{
		jiffies_64 = INITIAL_JIFFIES;
		host_cpu_id = 0;
		nr_cpu_ids = 1;
		init_timers();
		timers_prepare_cpu(0);
	}
	void TearDown() override
	{
		host_cpu_id = 0;
		nr_cpu_ids = 1;
		cpumask_clear_cpu(1, &__cpu_online_mask);
		tick_jiffies_cpu = -1;
	}
	// One tick at a time, running the timer softirq after each.
	void tick(unsigned long n)
	{
		while (n--) {
			jiffies_advance(1);
			timer_softirq_action(nullptr);
		}
	}
	// A jump over many idle jiffies, then one softirq run.
	void jump_to(unsigned long j)
	{
		jiffies_64 = j;
		timer_softirq_action(nullptr);
	}
	void arm(probe &p, unsigned long expires, unsigned int flags = 0)
	{
		timer_setup(&p.timer, probe_fn, flags);
		p.timer.expires = expires;
		add_timer(&p.timer);
	}
};

TEST_F(TimerWheel, LevelZeroIsExactAndLevelOneRoundsUp)
{
	unsigned long base = jiffies;
	probe at62, at63, aligned, past_alignment;
	arm(at62, base + 62);
	arm(at63, base + 63);
	// Level 1 rounds up to a multiple of 8: an aligned expiry stays, one past it moves.
	unsigned long a = (base + 200) & ~7UL;
	arm(aligned, a);
	arm(past_alignment, a + 1);
	tick(300);
	EXPECT_EQ(at62.fired, std::vector<unsigned long>{ base + 62 });
	EXPECT_EQ(at63.fired, std::vector<unsigned long>{ (base + 63 + 7) & ~7UL });
	EXPECT_GE(at63.fired[0], base + 63);
	EXPECT_EQ(aligned.fired, std::vector<unsigned long>{ a });
	EXPECT_EQ(past_alignment.fired, std::vector<unsigned long>{ a + 8 });
}

// The outer levels trade precision for reach: a timer may fire late by less than an eighth of
// its timeout, never early. Timeouts at and past the starts of levels 2, 3 and 4.
TEST_F(TimerWheel, OuterLevelsFireLateByLessThanAnEighth)
{
	unsigned long base = jiffies;
	const unsigned long timeouts[] = {504, 600, 4032, 5000, 40000};
	probe p[5];
	for (unsigned i = 0; i < 5; i++)
		arm(p[i], base + timeouts[i]);
	tick(40000 + 40000 / 8 + 1);
	for (unsigned i = 0; i < 5; i++) {
		ASSERT_EQ(p[i].fired.size(), 1U) << timeouts[i];
		EXPECT_GE(p[i].fired[0], base + timeouts[i]) << timeouts[i];
		EXPECT_LE(p[i].fired[0], base + timeouts[i] + timeouts[i] / 8) << timeouts[i];
	}
}

TEST_F(TimerWheel, PastExpiryFiresAtTheNextJiffy)
{
	tick(10);
	probe p;
	arm(p, jiffies - 5);
	unsigned long now = jiffies;
	tick(1);
	EXPECT_EQ(p.fired, std::vector<unsigned long>{ now + 1 });
}

TEST_F(TimerWheel, CrossesTheThirtyTwoBitWrap)
{
	// Five minutes after boot the low 32 bits of jiffies wrap.
	jump_to(0xFFFFFFF0UL);
	probe p;
	arm(p, 0x100000010UL);
	tick(0x30);
	EXPECT_EQ(p.fired, std::vector<unsigned long>{ 0x100000010UL });
}

TEST_F(TimerWheel, HugeTimeoutsAreClampedToTheWheelHorizon)
{
	unsigned long base = jiffies;
	probe p;
	arm(p, base + 2000000000UL);
	unsigned long fire = (base + WHEEL_TIMEOUT_MAX + (1UL << 24) - 1) & ~((1UL << 24) - 1);
	jump_to(fire - 1);
	EXPECT_TRUE(p.fired.empty());
	jump_to(fire);
	EXPECT_EQ(p.fired, std::vector<unsigned long>{ fire });
	EXPECT_GE(fire - base, 1040187392UL);
	EXPECT_LT(fire - base, 1040187392UL + (1UL << 24));
}

TEST_F(TimerWheel, LongIdleGapsAreSkipped)
{
	unsigned long base = jiffies;
	probe near, far;
	arm(near, base + 5000);
	arm(far, base + 300000);
	jump_to(base + 1000000);
	// Both were due: each fired once, in expiry order of its bucket.
	EXPECT_EQ(near.fired.size(), 1U);
	EXPECT_EQ(far.fired.size(), 1U);
}

TEST_F(TimerWheel, ModTimerReturnValues)
{
	unsigned long base = jiffies;
	probe p;
	timer_setup(&p.timer, probe_fn, 0);
	EXPECT_EQ(mod_timer_pending(&p.timer, base + 10), 0);
	EXPECT_FALSE(timer_pending(&p.timer));

	EXPECT_EQ(mod_timer(&p.timer, base + 100), 0);
	EXPECT_EQ(mod_timer(&p.timer, base + 100), 1);
	EXPECT_EQ(p.timer.expires, base + 100);
	// timer_reduce only moves a timer earlier.
	EXPECT_EQ(timer_reduce(&p.timer, base + 150), 1);
	EXPECT_EQ(p.timer.expires, base + 100);
	EXPECT_EQ(timer_reduce(&p.timer, base + 20), 1);
	EXPECT_EQ(p.timer.expires, base + 20);
	EXPECT_EQ(mod_timer_pending(&p.timer, base + 30), 1);
	tick(40);
	EXPECT_EQ(p.fired, std::vector<unsigned long>{ base + 30 });

	EXPECT_EQ(del_timer(&p.timer), 0);
	EXPECT_EQ(mod_timer(&p.timer, base + 100), 0);
	EXPECT_EQ(del_timer(&p.timer), 1);
	EXPECT_FALSE(timer_pending(&p.timer));
	tick(100);
	EXPECT_EQ(p.fired.size(), 1U);
}

TEST_F(TimerWheel, DeletingFromTheRunningCallbackReportsRunning)
{
	probe p;
	p.in_callback = [](probe *self) {
		mod_timer(&self->timer, jiffies + 10);
		return try_to_del_timer_sync(&self->timer);
	};
	arm(p, jiffies + 3);
	tick(3);
	EXPECT_EQ(p.callback_result, -1);
	// The re-arm inside the callback stands.
	EXPECT_TRUE(timer_pending(&p.timer));
	EXPECT_EQ(del_timer_sync(&p.timer), 1);
	EXPECT_FALSE(timer_pending(&p.timer));
}

TEST_F(TimerWheel, UnpinnedDeferrableTimersShareTheGlobalBase)
{
	nr_cpu_ids = 2;
	init_timers();
	probe p;
	host_cpu_id = 1;
	arm(p, jiffies + 2, TIMER_DEFERRABLE);
	EXPECT_EQ(p.timer.flags & TIMER_CPUMASK, 2U); // nr_cpu_ids: the global base
	host_cpu_id = 0;

	// Neither CPU holds the jiffies duty: the global base runs once the due latch is taken.
	jiffies_advance(2);
	timer_softirq_action(nullptr);
	EXPECT_TRUE(p.fired.empty());
	EXPECT_TRUE(check_pending_deferrable_timers(0));
	EXPECT_FALSE(check_pending_deferrable_timers(1));
	timer_softirq_action(nullptr);
	EXPECT_EQ(p.fired.size(), 1U);

	// With a jiffies CPU, only it services the global base.
	tick_jiffies_cpu = 1;
	arm(p, jiffies + 1, TIMER_DEFERRABLE);
	EXPECT_FALSE(check_pending_deferrable_timers(0));
	tick(2);
	EXPECT_EQ(p.fired.size(), 1U);
	host_cpu_id = 1;
	timer_softirq_action(nullptr);
	EXPECT_EQ(p.fired.size(), 2U);
}

TEST_F(TimerWheel, QuiesceKeepsPinnedTimersAndDeathMovesThem)
{
	nr_cpu_ids = 2;
	cpumask_set_cpu(1, &__cpu_online_mask);
	init_timers();
	probe pinned, unpinned;
	host_cpu_id = 1;
	arm(pinned, jiffies + 100, TIMER_PINNED);
	arm(unpinned, jiffies + 100);
	host_cpu_id = 0;

	unsigned int cpu = 1;
	timer_quiesce_cpu(&cpu);
	EXPECT_EQ(pinned.timer.flags & TIMER_CPUMASK, 1U);
	EXPECT_EQ(unpinned.timer.flags & TIMER_CPUMASK, 0U);

	cpumask_clear_cpu(1, &__cpu_online_mask);
	EXPECT_EQ(timers_dead_cpu(1), 0);
	EXPECT_EQ(pinned.timer.flags & TIMER_CPUMASK, 0U);
	tick(108); // level 1: up to 7 jiffies of rounding
	EXPECT_EQ(pinned.fired.size(), 1U);
	EXPECT_EQ(unpinned.fired.size(), 1U);
}

TEST_F(TimerWheel, RoundingToWholeSeconds)
{
	unsigned long base = (jiffies / HZ + 2) * HZ; // a whole second in the future
	EXPECT_EQ(__round_jiffies(base + 61, 0), base);
	EXPECT_EQ(__round_jiffies(base + 62, 0), base + HZ);
	EXPECT_EQ(__round_jiffies_up(base + 1, 0), base + HZ);
	// CPU 1 is skewed by 3 jiffies.
	EXPECT_EQ(__round_jiffies(base + 10, 1), base - 3);
	// A result not in the future gives back the input.
	unsigned long now_sec = jiffies / HZ * HZ;
	EXPECT_EQ(__round_jiffies(now_sec + 1, 0), now_sec + 1);
	EXPECT_EQ(round_jiffies_relative(HZ + 1) + jiffies, __round_jiffies(jiffies + HZ + 1, 0));
}

TEST_F(TimerWheel, NextEventForTicklessIdle)
{
	unsigned long basej = jiffies;
	EXPECT_EQ(timer_wheel_next_event(basej, 1000), (u64)KTIME_MAX);
	probe p;
	arm(p, basej + 10);
	EXPECT_EQ(timer_wheel_next_event(basej, 1000), 1000 + 10 * (u64)TICK_NSEC);
	EXPECT_TRUE(per_cpu(cpu_timer_bases, 0)[BASE_STD].idle);
	timer_base_leave_idle();
	EXPECT_FALSE(per_cpu(cpu_timer_bases, 0)[BASE_STD].idle);
	del_timer(&p.timer);
}

} // namespace
