// The real-time budget on the tick machine: a FIFO hog and a fair task share CPU 1, so the
// share the fair task gets, the period timer's refills and the throttle report are exact.
// Also the budget's sysctl files and the real-time CPU-time limit's tick count.
#include <gtest/gtest.h>
#include <atomic>
#include <string>

#include "../../../lib/tests/console_text.h"
#include "tick_machine.h"

#include <ombri/errno.h>
#include <ombri/signal_struct.h>
#include <ombri/sysctl.h>
#include <uapi/ombri/resource.h>

namespace {

using console_text::without_prefixes;
using namespace tick_machine;

TEST(RtBudget, AFifoHogLeavesTheFairTaskItsShareAndIsReportedOnce)
{
	EXPECT_EQ(global_rt_budget.runtime_ns, 950000000ULL);
	EXPECT_EQ(global_rt_budget.period_ns, 1000000000LL);
	testing::internal::CaptureStderr();
	spinner fair, hog;
	start(fair, "fair-spin", 0);
	start(hog, "fifo-hog", 50);
	// The period starts with the hog; from the second one on each second is the same.
	tick(250);
	u64 fair_before = runtime_of(fair), hog_before = runtime_of(hog);
	for (int second = 0; second < 4; second++) {
		u64 f0 = runtime_of(fair);
		tick(250);
		u64 got = runtime_of(fair) - f0;
		EXPECT_GE(got, (50 - TICK_MS) * NSEC_PER_MSEC) << second;
		EXPECT_LE(got, (50 + TICK_MS) * NSEC_PER_MSEC) << second;
	}
	EXPECT_EQ(runtime_of(fair) - fair_before + runtime_of(hog) - hog_before, 4 * NSEC_PER_SEC);
	EXPECT_EQ(global_rt_budget.timer_active, 1U);
	stop(hog);
	stop(fair);
	until_budget_idle();
	pr_info("end of the hog's run\n");
	std::string log = without_prefixes(testing::internal::GetCapturedStderr());
	const std::string head = "sched: RT throttling activated for rt_rq ";
	size_t at = log.find(head);
	ASSERT_NE(at, std::string::npos) << log;
	EXPECT_EQ(log.find(head, at + 1), std::string::npos) << log;
	EXPECT_NE(log.find(" (cpu 1)\nrt_period_timer: expires="), std::string::npos) << log;
	EXPECT_NE(log.find(" runtime=950000000 period=1000000000\npotential CPU hogs:\ncurrent fifo-hog (" +
			   std::to_string(hog.task->pid) + ") is running for "),
		  std::string::npos)
		<< log;
	EXPECT_NE(log.find(" nsec\n\tfifo-hog (" + std::to_string(hog.task->pid) + ")\n"), std::string::npos) << log;
	EXPECT_EQ(log.find("potential CPU hogs:", log.find("potential CPU hogs:") + 1), std::string::npos) << log;
}

TEST(RtBudget, AnUnlimitedRuntimeStartsNoTimerAndNeverThrottles)
{
	until_budget_idle();
	ASSERT_EQ(write_row("sched_rt_runtime_us", "-1"), 0);
	EXPECT_EQ(global_rt_budget.runtime_ns, RUNTIME_INF);
	spinner fair, hog;
	start(fair, "fair-spin", 0);
	start(hog, "fifo-hog", 50);
	u64 f0 = runtime_of(fair);
	tick(300);
	EXPECT_EQ(runtime_of(fair), f0);
	EXPECT_EQ(global_rt_budget.timer_active, 0U);
	EXPECT_FALSE(hrtimer_active(&global_rt_budget.rt_period_timer));
	EXPECT_EQ(cpu_rq(HOG_CPU)->rt.rt_throttled, 0);
	hog.stop = true;
	fair.stop = true;
	kthread_stop(hog.task);
	kthread_stop(fair.task);
	ASSERT_EQ(write_row("sched_rt_runtime_us", "950000"), 0);
	EXPECT_EQ(global_rt_budget.runtime_ns, 950000000ULL);
	EXPECT_EQ(cpu_rq(2)->rt.rt_runtime, 950000000ULL);
}

TEST(RtBudget, BandwidthWritesAreCheckedAndAFailedOneChangesNothing)
{
	struct Case {
		const char *file, *value;
		int err;
	};
	// Each case starts from the defaults: period 1000000, runtime 950000.
	const Case cases[] = {
		{ "sched_rt_period_us", "0", -EINVAL },
		{ "sched_rt_period_us", "949999", -EINVAL },
		{ "sched_rt_period_us", "950000", 0 },
		{ "sched_rt_runtime_us", "1000001", -EINVAL },
		{ "sched_rt_runtime_us", "1000000", 0 },
		{ "sched_rt_runtime_us", "-1", 0 },
		{ "sched_rt_runtime_us", "-2", -EINVAL },
	};
	for (const Case &c : cases) {
		EXPECT_EQ(write_row(c.file, c.value), c.err) << c.file << "=" << c.value;
		if (c.err) {
			EXPECT_EQ(sysctl_sched_rt_period, 1000000U) << c.file << "=" << c.value;
			EXPECT_EQ(sysctl_sched_rt_runtime, 950000) << c.file << "=" << c.value;
			EXPECT_EQ(global_rt_budget.runtime_ns, 950000000ULL);
			EXPECT_EQ(global_rt_budget.period_ns, 1000000000LL);
		} else {
			EXPECT_EQ(global_rt_budget.period_ns, (ktime_t)global_rt_period());
			EXPECT_EQ(global_rt_budget.runtime_ns, global_rt_runtime());
		}
		ASSERT_EQ(write_row("sched_rt_period_us", "1000000"), 0);
		ASSERT_EQ(write_row("sched_rt_runtime_us", "950000"), 0);
	}
}

TEST(RtBudget, RoundRobinSliceFile)
{
	struct Case {
		const char *value;
		unsigned int ticks;
	};
	// Milliseconds round up to whole 4 ms ticks; nothing or less restores 100 ms.
	const Case cases[] = { { "4", 1 }, { "5", 2 }, { "10", 3 }, { "200", 50 }, { "0", 25 }, { "-3", 25 } };
	for (const Case &c : cases) {
		rr_timeslice_ticks = 7;
		EXPECT_EQ(write_row("sched_rr_timeslice_ms", c.value), 0) << c.value;
		EXPECT_EQ(rr_timeslice_ticks, c.ticks) << c.value;
	}
	ASSERT_EQ(write_row("sched_rr_timeslice_ms", "100"), 0);
	EXPECT_EQ(rr_timeslice_ticks, 25U);
}

// RLIMIT_RTTIME of 20 ms is five ticks of running without a sleep: the sixth tick is past
// it, and the limit's first answer moves the soft limit on by a second.
TEST(RtBudget, TheRealTimeLimitCountsTicksRunWithoutASleep)
{
	until_budget_idle();
	spinner hog;
	start(hog, "fifo-hog", 50);
	struct rlimit *lim = &hog.task->signal->rlim[RLIMIT_RTTIME];
	struct rlimit saved = *lim;
	lim->rlim_max = RLIM_INFINITY;
	lim->rlim_cur = 20000;
	// Ticks come only from the test: the count restarts here as at a wake-up.
	hog.task->rt.timeout = 0;
	tick(5);
	EXPECT_EQ(hog.task->rt.timeout, 5UL);
	EXPECT_EQ(lim->rlim_cur, 20000UL);
	tick();
	EXPECT_EQ(hog.task->rt.timeout, 6UL);
	EXPECT_EQ(lim->rlim_cur, 20000UL + USEC_PER_SEC);
	*lim = saved;
	stop(hog);
}

} // namespace
