// The stall timeout as every use reads it (clamped and written back), the deadline a reset
// pushes away, and the suppression that SysRq handling owns.
#include <atomic>
#include <regex>

#include "rcu_holder.h"
#include "rcu_log.h"
#include "rcu_machine.h"
#include "../rcu.h"
#include "../tree.h"

#include <ombri/jiffies.h>
#include <ombri/preempt.h>
#include <ombri/ring_buffer.h>
#include <ombri/trace.h>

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

// A CPU spinning with preemption off while a grace period waits on it: it still takes its
// ticks, so it reports itself, once per period: after the timeout, then three timeouts and
// three jiffies later; nobody else reports the same period.
// CPU 3 spins with preemption off through two stall periods of a 3 s timeout while CPU 2
// waits for a grace period.
void stall_two_periods()
{
	using namespace rcu_machine;
	machine_up();
	int saved = rcu_cpu_stall_timeout;
	rcu_cpu_stall_timeout = 3;
	rcu_holder spinner;
	spinner.start(3, rcu_holder::preempt_off);
	sim_task updater;
	updater.start(2, [] { synchronize_rcu(); });
	ASSERT_TRUE(tick_until([] { return rcu_gp_in_progress(); }));
	for (int i = 0; i < 750 + 2253 + 5; i++)
		rcu_jiffy();
	spinner.let_go();
	ASSERT_TRUE(spinner.task.finish());
	ASSERT_TRUE(finish_rcu_ticking(updater));
	rcu_cpu_stall_timeout = saved;
}

// With the trace dump switched on, the first report prints the trace, which stops
// recording; the second report of the same site does not, and the suppression the dump took
// is given back.
TEST(RcuStallReport, ASpinningCpuReportsItselfOncePerPeriodAndTheTraceOnce)
{
	// The dump walks the CPUs the trace core sized its buffers for.
	cpumask_copy(&buffer_cpu_mask, cpu_possible_mask);
	ASSERT_EQ(trace_array_alloc_buffer(&global_trace_array, 4 * BUF_PAGE_SIZE), 0);
	struct ring_buffer *ring = global_trace_array.trace_buf.ring;
	const struct trace_entry rec = {999, 0, 0, 42};
	ASSERT_EQ(ring_buffer_write(ring, sizeof(rec), &rec), 0);
	rcu_cpu_stall_ftrace_dump = 1;
	rcu_log log;
	stall_two_periods();
	rcu_cpu_stall_ftrace_dump = 0;
	int dumped = 0;
	for (const std::string &line : log.lines())
		dumped += line.find("-42 ") != std::string::npos && line.find("Unknown type 999") != std::string::npos;
	EXPECT_EQ(dumped, 1) << "the record, with its context, once";
	EXPECT_FALSE(ring_buffer_record_is_on(ring)) << "tracing stopped at the stall";
	EXPECT_EQ(rcu_cpu_stall_suppress, 0);
	trace_array_free_buffer(&global_trace_array);

	EXPECT_EQ(log.count("rcu: INFO: rcu_preempt self-detected stall on CPU"), 2);
	EXPECT_EQ(log.count("rcu: INFO: rcu_preempt detected stalls on CPUs/tasks:"), 0);
	std::regex cpu_line(R"(rcu: \t3-\.\.\.[.0-9!]: \(([0-9]+) (ticks this GP|GPs behind)\) idle=[0-9a-f]{3}/1/0x[0-9a-f]+ )"
			    R"(softirq=[0-9]+/[0-9]+ fqs=[0-9]+ last_accelerate: [0-9a-f]{4}/[0-9a-f]{4}, Nonlazy posted: [.l][.L][.D])");
	std::regex totals(R"(\t\(t=([0-9]+) jiffies g=[0-9]+ q=[0-9]+\))");
	std::vector<unsigned long> ticks, ages;
	for (const std::string &line : log.lines()) {
		std::smatch m;
		if (std::regex_match(line, m, cpu_line) && m[2] == "ticks this GP")
			ticks.push_back(std::stoul(m[1]));
		if (std::regex_search(line, m, totals))
			ages.push_back(std::stoul(m[1]));
	}
	ASSERT_EQ(ticks.size(), 2u) << "the stalled CPU's line, once per report";
	EXPECT_GE(ticks[0], 740u) << "the stalled CPU took its ticks";
	ASSERT_EQ(ages.size(), 2u);
	EXPECT_GE(ages[0], 750u);
	EXPECT_LE(ages[0], 752u);
	EXPECT_GE(ages[1] - ages[0], 2253u);
	EXPECT_LE(ages[1] - ages[0], 2255u);
}

} // namespace
