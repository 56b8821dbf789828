// Dynamic queue limits: growth on starvation, the bound, and shrinking once per hold period.
#include <gtest/gtest.h>

#include <ombri/dynamic_queue_limits.h>
#include <ombri/jiffies.h>

namespace {

TEST(Dql, StarvationGrowsTheLimit)
{
	struct dql d = {};
	dql_init(&d, 10);
	EXPECT_EQ(0u, d.limit);
	EXPECT_EQ(0x70000000u, d.max_limit);
	dql_queued(&d, 1000);
	EXPECT_EQ(-1000, dql_avail(&d));
	// Everything completes while it was 1000 over: the limit takes what completed.
	dql_completed(&d, 1000);
	EXPECT_EQ(1000u, d.limit);
	EXPECT_EQ(2000u, d.adj_limit);
	EXPECT_EQ(1000, dql_avail(&d));

	// Within the limit and drained: no starvation, no change.
	dql_queued(&d, 500);
	dql_completed(&d, 500);
	EXPECT_EQ(1000u, d.limit);
}

TEST(Dql, LimitStaysBelowTheMaximum)
{
	struct dql d = {};
	dql_init(&d, 10);
	// Rounds that starve every time: eight of the largest objects, all completed at once.
	unsigned int grew = 0;
	for (int i = 0; i < 8; i++) {
		unsigned int before = d.limit;
		for (int k = 0; k < 8; k++)
			dql_queued(&d, DQL_MAX_OBJECT);
		dql_completed(&d, 8 * DQL_MAX_OBJECT);
		grew += d.limit > before;
		EXPECT_LE(d.limit, 0x70000000u);
	}
	EXPECT_GE(grew, 1u);
	EXPECT_EQ(0x70000000u, d.limit);
	dql_reset(&d);
	d.min_limit = 100;
	dql_reset(&d);
	EXPECT_EQ(0u, d.limit) << "a reset clears the limit whatever the minimum";
}

TEST(Dql, SlackShrinksOncePerHoldPeriod)
{
	struct dql d = {};
	dql_init(&d, 10);
	d.limit = 10000;
	// A queue that always keeps work in flight, completing 1000 at a time with the limit
	// far above: slack = 10000 - 2 * 1000 = 8000 per completion.
	dql_queued(&d, 5000);
	dql_completed(&d, 1000);
	unsigned int start = d.limit;
	for (int i = 0; i < 3; i++) {
		dql_queued(&d, 1000);
		dql_completed(&d, 1000);
		EXPECT_EQ(start, d.limit) << "within the hold period";
	}
	EXPECT_EQ(8000u, d.lowest_slack);
	jiffies_advance(11);
	dql_queued(&d, 1000);
	dql_completed(&d, 1000);
	EXPECT_EQ(2000u, d.limit) << "10000 less the lowest slack";
	EXPECT_EQ(UINT_MAX, d.lowest_slack) << "a new hold period";
	dql_queued(&d, 1000);
	dql_completed(&d, 1000);
	EXPECT_EQ(2000u, d.limit);
}

} // namespace
