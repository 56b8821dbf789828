// CPU-time accounting of the tick and the monotonic user/system split.
#include <gtest/gtest.h>

#include <ombri/kernel_stat.h>
#include <ombri/preempt.h>
#include "../sched.h"

namespace {

constexpr u64 tick = 4000000;

struct CpuTime : testing::Test {
	struct task_struct idle = {}, task = {};
	struct rq saved = {};
	void SetUp() override
	{
		saved = *this_rq();
		this_rq()->idle_thread = &idle;
		this_rq()->nr_io_waiters = 0;
		*kcpustat_this_cpu = {};
		task.static_prio = DEFAULT_PRIO;
		irq_time_accounting_on = false;
	}
	void TearDown() override { *this_rq() = saved; }
	u64 stat(enum cpu_usage_stat i) { return kcpustat_this_cpu->cpustat[i]; }
	// The tick interrupts `p` from inside a hard interrupt, as the timer does.
	void tick_on(struct task_struct *p, int user)
	{
		preempt_count_add(HARDIRQ_OFFSET);
		account_process_tick(p, user);
		preempt_count_sub(HARDIRQ_OFFSET);
	}
};

TEST_F(CpuTime, EachTickGoesToOneClass)
{
	tick_on(&task, 1);
	EXPECT_EQ(task.utime, tick);
	EXPECT_EQ(stat(CPUTIME_USER), tick);
	task.static_prio = NICE_TO_PRIO(5);
	tick_on(&task, 1);
	EXPECT_EQ(stat(CPUTIME_NICE), tick);
	tick_on(&task, 0);
	EXPECT_EQ(task.stime, tick);
	EXPECT_EQ(stat(CPUTIME_SYSTEM), tick);
	// A tick that interrupts the idle task itself is idle time, or I/O wait while a task
	// of this queue sleeps in I/O.
	tick_on(&idle, 0);
	EXPECT_EQ(stat(CPUTIME_IDLE), tick);
	this_rq()->nr_io_waiters = 1;
	tick_on(&idle, 0);
	EXPECT_EQ(stat(CPUTIME_IOWAIT), tick);
	EXPECT_EQ(idle.stime, 0U);
}

TEST_F(CpuTime, WithInterruptTimeTheBacklogComesOffTheTick)
{
	irq_time_accounting_on = true;
	this_cpu_ptr(&cpu_irqtime)->tick_backlog = 1000000;
	tick_on(&task, 0);
	EXPECT_EQ(task.stime, tick - 1000000);
	EXPECT_EQ(this_cpu_ptr(&cpu_irqtime)->tick_backlog, 0U);
	// A backlog as long as the tick leaves nothing to charge.
	this_cpu_ptr(&cpu_irqtime)->tick_backlog = tick;
	tick_on(&task, 1);
	EXPECT_EQ(task.utime, 0U);
	account_idle_ticks(3);
	EXPECT_EQ(stat(CPUTIME_IDLE), 0U);
	irq_time_accounting_on = false;
	account_idle_ticks(3);
	EXPECT_EQ(stat(CPUTIME_IDLE), 3 * tick);
}

TEST(CpuTimeAdjust, SplitsTheRunTimeAndNeverGoesBack)
{
	struct prev_cputime prev = {};
	u64 ut, st;
	// No system samples: all of it is user time.
	cputime_adjust(0, 0, 1000, &prev, &ut, &st);
	EXPECT_EQ(ut, 1000U);
	EXPECT_EQ(st, 0U);
	// The samples' ratio splits the run time.
	prev = {};
	cputime_adjust(1, 3, 4000, &prev, &ut, &st);
	EXPECT_EQ(st, 1000U);
	EXPECT_EQ(ut, 3000U);
	// Samples that swing towards system time do not take user time back.
	cputime_adjust(3, 1, 4400, &prev, &ut, &st);
	EXPECT_EQ(ut, 3000U);
	EXPECT_EQ(st, 1400U);
	// Nor does a run time that did not grow change anything.
	cputime_adjust(0, 9, 4400, &prev, &ut, &st);
	EXPECT_EQ(ut, 3000U);
	EXPECT_EQ(st, 1400U);
	// Large values scale without overflow.
	prev = {};
	cputime_adjust(1ULL << 40, 3ULL << 40, 1ULL << 42, &prev, &ut, &st);
	EXPECT_NEAR((double)st, (double)(1ULL << 40), (double)(1ULL << 20));
	EXPECT_EQ(ut + st, 1ULL << 42);
}

} // namespace
