#include <gtest/gtest.h>

#include <asm/arch_timer.h>
#include <ombri/arm_arch_timer.h>
#include <ombri/clockchips.h>
#include <ombri/interrupt.h>

namespace {

struct EvtCase {
	u32 rate;
	int index;
};

TEST(ArchTimerEventStream, TriggerIndexGivesAHundredMicrosecondPeriod)
{
	const EvtCase cases[] = {
		{ 62500000, 12 }, // divider 3125: bit 11, rounded up by bit 10
		{ 19200000, 10 }, // divider 960: bit 9, rounded up by bit 8
		{ 19999, 0 },	  // divider 0
		{ 40000, 1 },	  // divider 2: bit 1, bit 0 clear
		{ 60000, 2 },	  // divider 3: bit 1, rounded up by bit 0
		{ 0xFFFFFFFFU, 15 },
	};
	for (const EvtCase &c : cases)
		EXPECT_EQ(arch_timer_evtstrm_index(c.rate), c.index) << c.rate;
}

} // namespace
