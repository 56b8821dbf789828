// Load tracking's arithmetic: the decay of a sum by whole periods, the accounting of time
// runnable and running, the clock going back, load removed from a queue and the
// utilisation estimate's moving average.
#include <gtest/gtest.h>

#include "../sched.h"

namespace {

constexpr u64 PERIOD_NS = 1024 * 1024;

TEST(Pelt, DecayHalvesEveryEightPeriodsAndClearsPastTheLimit)
{
	const struct {
		u64 val, n, expect;
	} cases[] = {
		{ 1000000, 0, 999999 },	    // the table's first entry is just below 1
		{ 1000000, 4, 707106 },	    // 3037000499 / 2^32
		{ 1000000, 8, 499999 },	    // one half-life
		{ 1000000, 32, 62499 },	    // four
		{ ~0ULL, 503, 1 },	    // the last period that leaves anything of the largest sum
		{ ~0ULL, 505, 0 },	    // past 63 half-lives nothing is left
	};
	for (const auto &c : cases)
		EXPECT_EQ(pelt_decay_load(c.val, c.n), c.expect) << c.n;
}

struct Tracked : testing::Test {
	struct rq *rq = nullptr;
	void SetUp() override
	{
		rq = new struct rq();
		fair_rq_init(&rq->cfs);
	}
	void TearDown() override { delete rq; }
};

TEST_F(Tracked, RunningTimeFillsTheSumsPeriodByPeriod)
{
	// One period running from nothing: the period is already worth one decay step.
	EXPECT_EQ(pelt_update_rt(PERIOD_NS, rq, 1), 1);
	EXPECT_EQ(rq->avg_rt.last_update_time, PERIOD_NS);
	EXPECT_EQ(rq->avg_rt.load_sum, 939ULL);
	EXPECT_EQ(rq->avg_rt.util_sum, 961536U);
	EXPECT_EQ(rq->avg_rt.util_avg, 85UL);
	// Running throughout, the average reaches a full CPU and stays.
	for (u64 i = 2; i < 400; i++)
		pelt_update_rt(i * PERIOD_NS, rq, 1);
	EXPECT_EQ(rq->avg_rt.util_avg, 1024UL);
	EXPECT_EQ(rq->avg_rt.load_sum, 11302ULL);
	// Less than 1024 ns is not accounted yet; half a period adds to it without ending one.
	u64 at = 399 * PERIOD_NS;
	EXPECT_EQ(pelt_update_rt(at + 1023, rq, 0), 0);
	EXPECT_EQ(rq->avg_rt.last_update_time, at);
	EXPECT_EQ(pelt_update_rt(at + PERIOD_NS / 2, rq, 0), 0);
	EXPECT_EQ(rq->avg_rt.period_contrib, 512U);
	// 8 idle periods: half of 11585324 is left, less the floor; the average divides by
	// the full periods and the half one being filled.
	EXPECT_EQ(rq->avg_rt.util_sum, 11585324U);
	EXPECT_EQ(pelt_update_rt(at + PERIOD_NS / 2 + 8 * PERIOD_NS, rq, 0), 1);
	EXPECT_EQ(rq->avg_rt.util_sum, 5792661U);
	EXPECT_EQ(rq->avg_rt.util_avg, 489UL);
}

TEST_F(Tracked, AClockGoingBackOnlyRestartsTheAccount)
{
	pelt_update_dl(10 * PERIOD_NS, rq, 1);
	struct sched_avg before = rq->avg_dl;
	ASSERT_GT(before.util_sum, 0U);
	EXPECT_EQ(pelt_update_dl(5 * PERIOD_NS, rq, 1), 0);
	EXPECT_EQ(rq->avg_dl.last_update_time, 5 * PERIOD_NS);
	EXPECT_EQ(rq->avg_dl.util_sum, before.util_sum);
	EXPECT_EQ(rq->avg_dl.load_sum, before.load_sum);
	EXPECT_EQ(rq->avg_dl.util_avg, before.util_avg);
}

TEST_F(Tracked, AQueuedEntityThatDoesNotRunGainsLoadButNoUtilisation)
{
	struct sched_entity se = {};
	se.load.weight = se.runnable_weight = NICE_0_LOAD;
	pelt_init_entity(&se);
	// A new task starts fully loaded.
	EXPECT_EQ(se.avg.load_avg, 1024UL);
	se.on_rq = 1;
	ASSERT_EQ(pelt_update_entity(4 * PERIOD_NS, &rq->cfs, &se), 1);
	EXPECT_EQ(se.avg.load_sum, 3314ULL);
	EXPECT_EQ(se.avg.util_sum, 0U);
	// Running as the queue's current one, it gains utilisation too.
	rq->cfs.curr = &se;
	ASSERT_EQ(pelt_update_entity(8 * PERIOD_NS, &rq->cfs, &se), 1);
	EXPECT_EQ(se.avg.load_sum, 5657ULL);
	EXPECT_EQ(se.avg.util_sum, 3393536U);
	rq->cfs.curr = nullptr;
	// Asleep it only decays: half of each in 8 periods, less the floor.
	se.on_rq = 0;
	ASSERT_EQ(pelt_update_entity_blocked(16 * PERIOD_NS, &se), 1);
	EXPECT_EQ(se.avg.load_sum, 2827ULL);
	EXPECT_EQ(se.avg.util_sum, 1696767U);
}

TEST_F(Tracked, RemovingMoreThanTheQueueHoldsLeavesZero)
{
	struct sched_avg &q = rq->cfs.avg;
	q.load_avg = 100;
	q.util_avg = 50;
	q.load_sum = 100ULL * PELT_DIVIDER_BASE;
	q.util_sum = 50 * PELT_DIVIDER_BASE;
	EXPECT_EQ(pelt_fold_removed(&rq->cfs), 0);
	struct sched_entity se = {};
	se.load.weight = se.runnable_weight = NICE_0_LOAD;
	se.avg.load_avg = 300;
	se.avg.util_avg = 80;
	pelt_record_removed(&rq->cfs, &se);
	EXPECT_EQ(rq->cfs.removed.nr, 1);
	EXPECT_EQ(pelt_fold_removed(&rq->cfs), 1);
	EXPECT_EQ(q.load_avg, 0UL);
	EXPECT_EQ(q.util_avg, 0UL);
	EXPECT_EQ(q.load_sum, 0ULL);
	EXPECT_EQ(q.util_sum, 0U);
	EXPECT_EQ(rq->cfs.removed.nr, 0);
	// Less than it holds comes off exactly.
	q.load_avg = 100;
	se.avg.load_avg = 30;
	se.avg.util_avg = 0;
	pelt_record_removed(&rq->cfs, &se);
	pelt_fold_removed(&rq->cfs);
	EXPECT_EQ(q.load_avg, 70UL);
}

TEST_F(Tracked, TheEstimateRisesAtOnceAndFallsByAQuarter)
{
	const struct {
		const char *what;
		unsigned int ewma;
		unsigned long util;
		bool sleep, unchanged;
		unsigned int expect;
	} cases[] = {
		{ "rise", 401, 600, true, false, 601 },
		{ "fall of 20", 401, 380, true, false, 396 },
		{ "fall of 10", 401, 390, true, false, 398 },
		{ "fall of 8", 401, 392, true, false, 401 },
		{ "above the CPU", 1501, 1100, true, false, 1501 },
		{ "not asleep", 401, 380, false, false, 401 },
		{ "averages unchanged", 401, 380, true, true, 401 },
	};
	for (const auto &c : cases) {
		struct sched_entity se = {};
		se.avg.util_est.ewma = c.ewma;
		se.avg.util_est.enqueued = c.unchanged ? (c.ewma | 1) : (c.ewma & ~1U);
		rq->cfs.avg.util_est.enqueued = 0;
		util_est_enqueue(&rq->cfs, &se);
		EXPECT_EQ(rq->cfs.avg.util_est.enqueued, c.ewma | 1) << c.what;
		util_est_dequeue(&rq->cfs, &se, c.sleep, c.util, 1024);
		EXPECT_EQ(rq->cfs.avg.util_est.enqueued, 0U) << c.what;
		EXPECT_EQ(se.avg.util_est.ewma, c.expect) << c.what;
	}
}

} // namespace
