// The load average, sampled as the tick and the jiffies-advancing CPU would.
#include <gtest/gtest.h>

#include <ombri/jiffies.h>
#include <ombri/loadavg.h>
#include "../sched.h"

namespace {

struct LoadAvg : testing::Test {
	struct rq rq = {};
	void SetUp() override
	{
		jiffies_64 = INITIAL_JIFFIES;
		load_avg_init();
		rq.load_sample_due = jiffies + LOAD_FREQ;
	}
	// One sample period: the CPU folds on its tick when due, the sample follows ten ticks later.
	void period()
	{
		jiffies_64 = rq.load_sample_due;
		load_fold_on_tick(&rq);
		jiffies_64 = load_avg_next_sample + 10;
		calc_global_load(0);
	}
};

TEST_F(LoadAvg, ConstantLoadIsReachedExactly)
{
	for (unsigned int k : { 1u, 3u, 0u }) {
		rq.nr_running = k;
		for (int i = 0; i < 4000; i++)
			period();
		for (int i = 0; i < 3; i++)
			EXPECT_EQ(avenrun[i], k * FIXED_1) << "k " << k << " average " << i;
	}
}

TEST_F(LoadAvg, UninterruptibleSleepersCountAsActive)
{
	rq.nr_running = 1;
	// Two tasks went to sleep uninterruptibly here.
	rq.nr_uninterruptible = 2;
	for (int i = 0; i < 4000; i++)
		period();
	EXPECT_EQ(avenrun[0], 3UL * FIXED_1);
}

TEST_F(LoadAvg, RoundsUpRisingAndDownFalling)
{
	EXPECT_EQ(calc_load(0, EXP_1, FIXED_1), (FIXED_1 * (FIXED_1 - EXP_1) + FIXED_1 - 1) / FIXED_1);
	EXPECT_EQ(calc_load(FIXED_1, EXP_1, 0), (unsigned long)EXP_1);
	// The power in fixed point: one step of exp^2 is close to two steps of exp.
	unsigned long two = calc_load(calc_load(4 * FIXED_1, EXP_5, 0), EXP_5, 0);
	EXPECT_NEAR((double)calc_load_n(4 * FIXED_1, EXP_5, 0, 2), (double)two, 2);
	EXPECT_EQ(calc_load_n(4 * FIXED_1, EXP_5, 0, 0), 4UL * FIXED_1);
}

TEST_F(LoadAvg, MissedSamplesDecayInOneStep)
{
	rq.nr_running = 2;
	for (int i = 0; i < 4000; i++)
		period();
	rq.nr_running = 0;
	load_fold_on_tick(&rq);
	jiffies_64 = rq.load_sample_due;
	load_fold_on_tick(&rq);
	// The tick came back after ten sample periods: one call catches up all of them.
	unsigned long next = load_avg_next_sample;
	unsigned long before = avenrun[0];
	jiffies_64 = next + 10 * LOAD_FREQ + 10;
	calc_global_load(0);
	EXPECT_EQ(load_avg_next_sample, next + 11 * LOAD_FREQ);
	EXPECT_EQ(avenrun[0], calc_load_n(calc_load(before, EXP_1, 0), EXP_1, 0, 10));
}

TEST_F(LoadAvg, TicklessCpusFoldIntoTheSampleTheyStoppedFor)
{
	// A CPU with two tasks stops its tick before the sample is due: its count goes in.
	rq.nr_running = 2;
	struct rq *self = this_rq();
	struct rq saved = *self;
	self->nr_running = 2;
	self->nr_uninterruptible = 0;
	self->load_active_count = 0;
	calc_load_nohz_start();
	jiffies_64 = load_avg_next_sample + 10;
	calc_global_load(0);
	EXPECT_EQ(avenrun[0], calc_load(0, EXP_1, 2 * FIXED_1));
	*self = saved;
}

} // namespace
