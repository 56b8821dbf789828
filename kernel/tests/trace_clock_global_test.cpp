// The "global" trace clock never hands out a value below one it handed out before.
#include <gtest/gtest.h>

#include "../printk/context_placeholder.h"
#include <ombri/preempt.h>
#include <ombri/trace_clock.h>

namespace {

TEST(TraceClockGlobal, NeverGoesBackAndNmisDoNotPublish)
{
	placeholder_clock_ns = 5000;
	EXPECT_EQ(trace_clock_global(), 5000u);
	// A CPU whose clock lags gets the last value handed out.
	placeholder_clock_ns = 4000;
	EXPECT_EQ(trace_clock_global(), 5000u);
	placeholder_clock_ns = 6000;
	preempt_count_add(NMI_OFFSET);
	EXPECT_EQ(trace_clock_global(), 6000u);
	preempt_count_sub(NMI_OFFSET);
	// The NMI's value was not published.
	placeholder_clock_ns = 5500;
	EXPECT_EQ(trace_clock_global(), 5500u);
	placeholder_clock_ns = 0;
}

} // namespace
