#include <gtest/gtest.h>

#include <ombri/arm_arch_timer.h>
#include <ombri/delay.h>

namespace {

// A counter that moves one tick per read, so the number of reads measures the wait.
u64 fake_now;
u64 fake_counter() { return fake_now++; }

class Delay : public ::testing::Test {
protected:
	u64 (*saved)(void);
	unsigned long saved_lpj;
	void SetUp() override
	{
		saved = arch_timer_read_counter;
		saved_lpj = loops_per_jiffy;
		arch_timer_read_counter = fake_counter;
		loops_per_jiffy = 250000; // 62.5 MHz at 250 Hz
		fake_now = 1000;
	}
	void TearDown() override
	{
		arch_timer_read_counter = saved;
		loops_per_jiffy = saved_lpj;
	}
	u64 waited(void (*fn)(unsigned long), unsigned long arg)
	{
		u64 before = fake_now;
		fn(arg);
		return fake_now - before;
	}
};

TEST_F(Delay, TicksFollowTheCounterRate)
{
	EXPECT_LE(waited(__delay, 0), 2u) << "no wait for zero ticks";
	// 62.5 ticks per microsecond: 100 us is 6250 ticks. Nanoseconds scale by 5/2^32, which
	// rounds 1/10^9 up: 1000 ns waits 72 ticks, never less than the 62.5 asked for.
	u64 t = waited(__udelay, 100);
	EXPECT_GE(t, 6250u);
	EXPECT_LE(t, 6253u);
	t = waited(__ndelay, 1000);
	EXPECT_GE(t, 72u);
	EXPECT_LE(t, 75u);
	t = waited(__const_udelay, 100 * 0x10C7);
	EXPECT_GE(t, 6250u);
	EXPECT_LE(t, 6253u);
}

} // namespace
