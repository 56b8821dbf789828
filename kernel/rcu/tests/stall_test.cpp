// The stall timeout as every use reads it (clamped and written back), the deadline a reset
// pushes away, and the suppression that SysRq handling owns.
#include <gtest/gtest.h>

#include "../tree.h"

#include <ombri/jiffies.h>

namespace {

TEST(RcuStallTimeout, ClampedIntoThreeToThreeHundredSecondsAndWrittenBack)
{
	const struct {
		int setting;
		int timeout;
		int reads_back;
	} cases[] = {
		{-5, 750, 3}, {0, 750, 3}, {1, 750, 3},	       {2, 750, 3},		  {3, 750, 3},
		{4, 1000, 4}, {21, 5250, 21}, {299, 74750, 299}, {300, 75000, 300}, {301, 75000, 300},
		{1000, 75000, 300},
	};
	int saved = rcu_cpu_stall_timeout;
	for (auto &c : cases) {
		rcu_cpu_stall_timeout = c.setting;
		EXPECT_EQ(rcu_jiffies_till_stall_check(), c.timeout) << c.setting;
		EXPECT_EQ(rcu_cpu_stall_timeout, c.reads_back) << c.setting;
	}
	rcu_cpu_stall_timeout = saved;
}

TEST(RcuStallTimeout, DefaultIsTwentyOneSecondsAndAGracePeriodStartSetsTheDeadlines)
{
	EXPECT_EQ(rcu_cpu_stall_timeout, 21);
	unsigned long j = jiffies;
	rcu_state.n_force_qs = 17;
	record_gp_stall_check_time();
	EXPECT_EQ(rcu_state.gp_start, j);
	EXPECT_EQ(rcu_state.jiffies_stall, j + 5250);
	EXPECT_EQ(rcu_state.jiffies_resched, j + 2625);
	EXPECT_EQ(rcu_state.n_force_qs_gpstart, 17UL);

	// A reset puts the deadline half the counter space away, past any grace period's end.
	rcu_cpu_stall_reset();
	EXPECT_EQ(rcu_state.jiffies_stall, j + ULONG_MAX / 2);
	rcu_state.n_force_qs = 0;
}

TEST(RcuStallSuppress, SysrqSilencesOnlyWhatNobodyElseSilenced)
{
	const struct {
		int before, during, after;
	} cases[] = {
		{0, RCU_STALL_SUPPRESS_SYSRQ, 0},
		{RCU_STALL_SUPPRESS_PANIC, RCU_STALL_SUPPRESS_PANIC, RCU_STALL_SUPPRESS_PANIC},
		{RCU_STALL_SUPPRESS_FTRACE, RCU_STALL_SUPPRESS_FTRACE, RCU_STALL_SUPPRESS_FTRACE},
		{7, 7, 7},
	};
	for (auto &c : cases) {
		rcu_cpu_stall_suppress = c.before;
		rcu_sysrq_start();
		EXPECT_EQ(rcu_cpu_stall_suppress, c.during) << c.before;
		rcu_sysrq_end();
		EXPECT_EQ(rcu_cpu_stall_suppress, c.after) << c.before;
	}
	rcu_cpu_stall_suppress = 0;
}

} // namespace
