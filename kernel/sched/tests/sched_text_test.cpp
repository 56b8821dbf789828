// The scheduler's text section: where a task waits is the first frame outside it, so the
// sleeping functions and the locks must be inside and their callers outside.
#include <gtest/gtest.h>

#include <ombri/completion.h>
#include <ombri/delay.h>
#include <ombri/mutex.h>
#include <ombri/sched.h>
#include <ombri/spinlock.h>
#include <ombri/wait_bit.h>

extern "C" char __start_sched_text[], __stop_sched_text[];

namespace {

TEST(SchedText, SleepingFunctionsAndLocksAreInsideTheirCallersOutside)
{
	struct Case {
		const char *name;
		unsigned long addr;
		bool inside;
	};
	const Case cases[] = {
		{ "schedule", (unsigned long)&schedule, true },
		{ "schedule_timeout", (unsigned long)&schedule_timeout, true },
		{ "io_schedule", (unsigned long)&io_schedule, true },
		{ "yield", (unsigned long)&yield, true },
		{ "wait_for_completion", (unsigned long)&wait_for_completion, true },
		{ "msleep", (unsigned long)&msleep, true },
		{ "out_of_line_wait_on_bit", (unsigned long)&out_of_line_wait_on_bit, true },
		{ "mutex_lock", (unsigned long)&mutex_lock, true },
		{ "_raw_spin_lock", (unsigned long)&_raw_spin_lock, true },
		{ "wake_up_process", (unsigned long)&wake_up_process, false },
		{ "complete", (unsigned long)&complete, false },
		{ "in_sched_functions", (unsigned long)&in_sched_functions, false },
	};
	for (const Case &c : cases)
		EXPECT_EQ(in_sched_functions(c.addr), c.inside) << c.name;
	// The section's bounds: its first byte is inside, the byte after its end is not.
	ASSERT_LT(__start_sched_text, __stop_sched_text);
	EXPECT_TRUE(in_sched_functions((unsigned long)__start_sched_text));
	EXPECT_TRUE(in_sched_functions((unsigned long)__stop_sched_text - 1));
	EXPECT_FALSE(in_sched_functions((unsigned long)__stop_sched_text) &&
		     !in_lock_functions((unsigned long)__stop_sched_text));
}

} // namespace
