#include <gtest/gtest.h>

#include <string>

#include "../../../lib/tests/console_text.h"
#include "time_fixture.h"

#include <ombri/sched_clock.h>

namespace {

using namespace time_fixture;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

u64 slow_cycles, fast_cycles;
u64 read_slow() { return slow_cycles; }
u64 read_fast() { return fast_cycles; }

class SchedClock : public TimeTest {};

// The clock's state is global and only moves forward, so the life of one clock is one test.
TEST_F(SchedClock, JiffiesThenCountersThenSuspend)
{
	// Nothing registered: the clock stands at 0 until the jiffies reader is started.
	EXPECT_EQ(sched_clock(), 0u);
	jiffies_advance(2);
	EXPECT_EQ(sched_clock(), 0u);
	CaptureStderr();
	generic_sched_clock_init();
	std::string out = console_text::without_prefixes(GetCapturedStderr());
	EXPECT_NE(out.find("sched_clock: 64 bits at 250 Hz, resolution 4000000ns, wraps every "),
		  std::string::npos) << out;
	u64 t0 = sched_clock();
	jiffies_advance(3);
	EXPECT_EQ(sched_clock() - t0, 12000000u);

	// A 19.2 MHz 56-bit counter takes over without stepping back.
	slow_cycles = 1000;
	CaptureStderr();
	sched_clock_register(read_slow, 56, 19200000);
	out = console_text::without_prefixes(GetCapturedStderr());
	EXPECT_NE(out.find("sched_clock: 56 bits at 19MHz, resolution 52ns, wraps every "),
		  std::string::npos) << out;
	u64 t1 = sched_clock();
	EXPECT_GE(t1, t0 + 12000000u);
	slow_cycles += 19200000; // one second
	u64 t2 = sched_clock();
	EXPECT_NEAR((double)(t2 - t1), 1e9, 100.0);
	EXPECT_EQ(sched_clock_irqtime, 1);

	// 62.5 MHz replaces it and continues from the same instant.
	fast_cycles = 77;
	CaptureStderr();
	sched_clock_register(read_fast, 56, 62500000);
	out = console_text::without_prefixes(GetCapturedStderr());
	EXPECT_NE(out.find("sched_clock: 56 bits at 62MHz, resolution 16ns, wraps every "),
		  std::string::npos) << out;
	u64 t3 = sched_clock();
	EXPECT_GE(t3, t2);
	EXPECT_LT(t3 - t2, 1000u);
	fast_cycles += 62500;
	EXPECT_EQ(sched_clock() - t3, 1000000u);

	// A slower counter afterwards changes nothing and prints nothing.
	CaptureStderr();
	sched_clock_register(read_slow, 56, 32768);
	out = GetCapturedStderr();
	EXPECT_EQ(out.find("sched_clock"), std::string::npos) << out;
	fast_cycles += 62500;
	EXPECT_EQ(sched_clock() - t3, 2000000u);

	// Suspended, the clock stands still; after resume it continues from there.
	CaptureStderr();
	EXPECT_EQ(sched_clock_on_suspend(), 0);
	u64 ts = sched_clock();
	fast_cycles += 62500000ULL * 10;
	EXPECT_EQ(sched_clock(), ts);
	sched_clock_on_resume();
	out = console_text::without_prefixes(GetCapturedStderr());
	EXPECT_NE(out.find("suspend ns:"), std::string::npos) << out;
	EXPECT_NE(out.find("      suspend cycles:"), std::string::npos) << out;
	EXPECT_NE(out.find("resume cycles:"), std::string::npos) << out;
	EXPECT_EQ(sched_clock(), ts);
	fast_cycles += 625;
	EXPECT_EQ(sched_clock() - ts, 10000u);
}

} // namespace
