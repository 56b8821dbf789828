// The run-queue clock over a scheduler clock the test moves, its read checks, and the
// statistics boot option.
#include <gtest/gtest.h>
#include <string>

#include "../../../lib/tests/console_text.h"
#include "../../tests/cred_fixture.h"

#include <ombri/hrtimer.h>
#include <ombri/kernel_stat.h>
#include <ombri/sched_clock.h>
#include <ombri/errno.h>
#include <ombri/sysctl.h>
#include <ombri/timekeeping.h>
#include "../sched.h"

namespace {

using console_text::without_prefixes;

// The time the tests move by hand; clock_read returns it unchanged, so the scheduler clock stands
// still until a test writes here.
u64 clock_ns;
u64 clock_read(void) { return clock_ns; }

struct ClockSetUp : testing::Environment {
	void SetUp() override
	{
		timekeeping_init();
		hrtimers_init();
		// At NSEC_PER_SEC one count is one nanosecond, so adding 1000 to clock_ns moves the clock
		// by 1000 ns.
		sched_clock_register(clock_read, 64, NSEC_PER_SEC);
		sched_clock_init();
	}
};
// The environment belongs to gtest once added, so nothing here deletes it; its SetUp runs before
// the first test.
testing::Environment *const clock_env = testing::AddGlobalTestEnvironment(new ClockSetUp);

// A queue as taking its lock leaves it, with a running task that is not the idle task.
struct RqClock : testing::Test {
	struct task_struct idle = {}, busy = {};
	struct rq rq = {};
	void SetUp() override
	{
		rq.cpu_id = 0;
		rq.idle_thread = &idle;
		rq.curr = &busy;
		rq.cpu_capacity = 1024;
		// Far enough above zero that NeverGoesBack can take off 300000 without wrapping the
		// unsigned value.
		clock_ns = 1000000;
		// This per-CPU total outlives the fixture while each new queue's irq_time_seen starts at
		// zero; a leftover would be taken off the task clock as fresh interrupt time.
		per_cpu(cpu_irqtime, 0).total = 0;
		relock();
		rq_clock_refresh(&rq);
	}
	// Keeps only the two skip bits. Dropping RQCF_UPDATED makes the next clock read count as one
	// without an update; no lock is really taken.
	void relock() { rq.clock_update_flags &= RQCF_SKIP_REQUESTED | RQCF_ACT_SKIP; }
};

size_t count(const std::string &s, const std::string &what)
{
	size_t n = 0;
	// The search resumes one character past each match's start, so overlapping matches count too:
	// "aa" occurs twice in "aaa".
	for (size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + 1))
		n++;
	return n;
}

TEST_F(RqClock, ReadWithoutAnUpdateWarnsOnceAndGivesTheStaleValue)
{
	u64 before = rq_clock_read(&rq);
	clock_ns += 5000;
	relock();
	testing::internal::CaptureStderr();
	EXPECT_EQ(rq_clock_read(&rq), before);
	EXPECT_EQ(rq_clock_task_read(&rq), rq.clock_task);
	relock();
	rq_clock_read(&rq);
	std::string log = without_prefixes(testing::internal::GetCapturedStderr());
	// Three stale reads under two holds leave a single warning in the log.
	EXPECT_EQ(count(log, "rq->clock_update_flags < RQCF_ACT_SKIP"), 1U) << log;
	// Updated under this hold: read quietly.
	rq_clock_refresh(&rq);
	testing::internal::CaptureStderr();
	EXPECT_EQ(rq_clock_read(&rq), before + 5000);
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(RqClock, NeverGoesBack)
{
	u64 clock = rq.clock, task = rq.clock_task;
	clock_ns -= 300000;
	relock();
	rq_clock_refresh(&rq);
	EXPECT_EQ(rq.clock, clock);
	EXPECT_EQ(rq.clock_task, task);
	// The refresh counts as done even though the source went from 1000000 back to 700000 and the
	// clock stayed put.
	EXPECT_TRUE(rq.clock_update_flags & RQCF_UPDATED);
}

TEST_F(RqClock, InterruptTimeLeavesTheTaskClock)
{
	u64 clock = rq.clock, task = rq.clock_task;
	per_cpu(cpu_irqtime, 0).total += 300;
	clock_ns += 1000;
	relock();
	rq_clock_refresh(&rq);
	EXPECT_EQ(rq.clock, clock + 1000);
	// Of the 1000 ns that passed, 300 were interrupt time, which leaves 700 for the task clock.
	EXPECT_EQ(rq.clock_task, task + 700);
	// More interrupt time than elapsed time: the task clock stands still, the rest waits.
	per_cpu(cpu_irqtime, 0).total += 5000;
	clock_ns += 1000;
	relock();
	rq_clock_refresh(&rq);
	EXPECT_EQ(rq.clock_task, task + 700);
	clock_ns += 10000;
	relock();
	rq_clock_refresh(&rq);
	// The previous step absorbed 1000 of the 5000 ns of interrupt time; the other 4000 come off
	// these 10000, leaving 6000.
	EXPECT_EQ(rq.clock_task, task + 700 + 6000);
	EXPECT_EQ(rq.irq_time_seen, per_cpu(cpu_irqtime, 0).total);
}

TEST_F(RqClock, SkipRequestSkipsTheNextScheduleUpdate)
{
	// The request has to survive relock, whose mask keeps RQCF_SKIP_REQUESTED, for the shift below
	// to turn it into RQCF_ACT_SKIP.
	rq_clock_skip_next(&rq);
	relock();
	// What schedule_core does after locking: the request becomes an active skip.
	rq.clock_update_flags <<= 1;
	u64 clock = rq.clock;
	clock_ns += 1000;
	rq_clock_refresh(&rq);
	EXPECT_EQ(rq.clock, clock);
}

TEST(SchedClock, ZeroUntilStartedThenTheSchedulerClock)
{
	clock_ns = 42000;
	EXPECT_EQ(sched_clock_cpu(0), sched_clock());
	EXPECT_EQ(sched_clock_cpu(0), 42000U);
}

TEST(SchedstatsOption, EnableDisableOrAMessage)
{
	struct Case {
		const char *value;
		int handled;
		bool request;
	};
	const Case cases[] = { { "enable", 1, true }, { "disable", 1, false }, { "foo", 0, false }, { nullptr, 0, false } };
	for (const Case &c : cases) {
		// Starts as the opposite of the expected result, so a handler that stored nothing would
		// fail the check.
		schedstats_boot_request = !c.request;
		testing::internal::CaptureStderr();
		// A writable copy, since the handler takes a non-const string; the missing value is still
		// passed as a null pointer.
		std::string value = c.value ? c.value : "";
		EXPECT_EQ(setup_schedstats(c.value ? value.data() : nullptr), c.handled) << (c.value ? c.value : "(none)");
		std::string log = without_prefixes(testing::internal::GetCapturedStderr());
		if (c.handled) {
			EXPECT_EQ(schedstats_boot_request, c.request);
			EXPECT_EQ(log, "");
		} else {
			EXPECT_EQ(log, "Unable to parse schedstats=\n");
		}
	}
}

TEST(SchedstatsSysctl, ReadsTheSwitchAndRefusesWritesWithoutTheRight)
{
	struct ctl_table *row = &sched_sysctl_table[0];
	EXPECT_STREQ(row->procname, "sched_schedstats");
	EXPECT_EQ(row->mode, 0644);
	static_branch_disable(&sched_schedstats);
	char buf[16] = {};
	size_t len = sizeof(buf);
	loff_t pos = 0;
	ASSERT_EQ(row->proc_handler(row, 0, buf, &len, &pos), 0);
	// The handler sets len to the bytes it produced, so the string is built from that length and
	// not from a terminator.
	EXPECT_EQ(std::string(buf, len), "0\n");
	std::string one = "1";
	len = one.size();
	pos = 0;
	{
		// Without CAP_SYS_ADMIN the write is refused and changes nothing.
		cred_test::without_capability unprivileged(CAP_SYS_ADMIN);
		EXPECT_EQ(row->proc_handler(row, 1, one.data(), &len, &pos), -EPERM);
		EXPECT_FALSE(schedstat_enabled());
	}
	// Length and position are passed by pointer, so both are set afresh whatever the refused write
	// left in them.
	len = one.size();
	pos = 0;
	EXPECT_EQ(row->proc_handler(row, 1, one.data(), &len, &pos), 0);
	EXPECT_TRUE(schedstat_enabled());
	// The switch is global and would otherwise stay on for later tests.
	static_branch_disable(&sched_schedstats);
}

} // namespace
