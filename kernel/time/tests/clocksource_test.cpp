#include <gtest/gtest.h>

#include <string>

#include "../../../lib/tests/console_text.h"
#include "time_fixture.h"

namespace {

using namespace time_fixture;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

std::string read_current()
{
	char buf[4096];
	ssize_t n = current_clocksource_show(buf);
	return std::string(buf, (size_t)n);
}

std::string read_available()
{
	char buf[4096];
	ssize_t n = available_clocksource_show(buf);
	return std::string(buf, (size_t)n);
}

TEST(ClocksourceMath, SixtyTwoPointFiveMegahertz)
{
	// 56 bits at 62.5 MHz wrap after years: the conversion is computed for 600 s, which
	// leaves 28 bits for mult; 16 ns a cycle is then exactly 2^27 >> 23.
	struct clocksource cs = {};
	cs.name = "c62";
	cs.mask = CLOCKSOURCE_MASK(56);
	__clocksource_update_freq_scale(&cs, 1, 62500000);
	EXPECT_EQ(cs.mult, 134217728U);
	EXPECT_EQ(cs.shift, 23U);
	EXPECT_EQ(cs.maxadj, 14763950U);
	EXPECT_EQ(clocksource_cyc2ns(62500000, cs.mult, cs.shift), 1000000000ULL);
	// max_cycles is the largest count whose product with the adjusted mult fits 64 bits.
	u64 hi = (u64)cs.mult + cs.maxadj;
	EXPECT_EQ(cs.max_cycles, ~0ULL / hi);
	EXPECT_EQ(cs.max_idle_ns, ((cs.max_cycles * (cs.mult - cs.maxadj)) >> cs.shift) / 2);
}

TEST(ClocksourceMath, ShortWrapAndNineteenPointTwoMegahertz)
{
	// A 24-bit counter at 19.2 MHz wraps in under a second: computed for one second.
	u32 mult, shift;
	struct clocksource cs = {};
	cs.name = "c24";
	cs.mask = CLOCKSOURCE_MASK(24);
	__clocksource_update_freq_scale(&cs, 1, 19200000);
	clocks_calc_mult_shift(&mult, &shift, 19200000, NSEC_PER_SEC, 1);
	EXPECT_EQ(cs.mult, mult);
	EXPECT_EQ(cs.shift, shift);
	EXPECT_EQ(cs.max_cycles, cs.mask);

	cs.mask = CLOCKSOURCE_MASK(56);
	__clocksource_update_freq_scale(&cs, 1, 19200000);
	clocks_calc_mult_shift(&mult, &shift, 19200000, NSEC_PER_SEC, 600);
	EXPECT_EQ(cs.mult, mult);
	u64 ns = clocksource_cyc2ns(19200000ULL * 600, cs.mult, cs.shift);
	EXPECT_NEAR((double)ns, 600e9, 600e9 * 1e-6);
}

TEST(Timecounter, ReadsAccumulateAndOldStampsLieBefore)
{
	static u64 cycles;
	struct cyclecounter cc = { [](const struct cyclecounter *) { return cycles; }, CLOCKSOURCE_MASK(32), 3, 1 };
	struct timecounter tc;
	cycles = 0xFFFFFFF0;
	timecounter_init(&tc, &cc, 1000);
	cycles += 0x20; // wraps the 32-bit counter
	EXPECT_EQ(timecounter_read(&tc), 1000U + 0x20 * 3 / 2);
	EXPECT_EQ(timecounter_cyc2time(&tc, cycles + 4), tc.nsec + 6);
	EXPECT_LT(timecounter_cyc2time(&tc, cycles - 4), tc.nsec);
	EXPECT_EQ(timecounter_cyc2time(&tc, cycles - 4), tc.nsec - 6);
}

class Clocksource : public TimeTest {};

TEST_F(Clocksource, BestRatingIsSelectedAndSwitchingKeepsTimeContinuous)
{
	EXPECT_EQ(read_current(), "virt_counter\n");
	advance_ns(1234567890);
	ktime_t m1 = ktime_get(), r1 = ktime_get_real();

	CaptureStderr();
	EXPECT_EQ(current_clocksource_store("jiffies\n", 8), 8);
	std::string out = console_text::without_prefixes(GetCapturedStderr());
	EXPECT_NE(out.find("clocksource: Switched to clocksource jiffies\n"), std::string::npos) << out;
	EXPECT_EQ(read_current(), "jiffies\n");

	// Monotonic continues from where the counter left it; real keeps its offset.
	ktime_t m2 = ktime_get(), r2 = ktime_get_real();
	EXPECT_GE(m2, m1);
	EXPECT_LT(m2 - m1, (ktime_t)TICK_NSEC);
	EXPECT_EQ(r2 - m2, r1 - m1);
	advance_ns(40 * TICK_NSEC);
	EXPECT_NEAR((double)(ktime_get() - m2), 40.0 * TICK_NSEC, TICK_NSEC);

	// Back to the counter: still continuous.
	ktime_t m3 = ktime_get();
	EXPECT_EQ(current_clocksource_store("virt_counter", 12), 12);
	EXPECT_EQ(read_current(), "virt_counter\n");
	EXPECT_GE(ktime_get(), m3);
	EXPECT_EQ(current_clocksource_store("\n", 1), 1); // clears the override
}

TEST_F(Clocksource, SysfsNamesAreBounded)
{
	EXPECT_EQ(current_clocksource_store("", 0), -EINVAL);
	std::string longname(32, 'x');
	EXPECT_EQ(current_clocksource_store(longname.c_str(), longname.size()), -EINVAL);
	EXPECT_EQ(read_current(), "virt_counter\n");
	EXPECT_EQ(unbind_clocksource_store("nosuch\n", 7), -ENODEV);
}

TEST_F(Clocksource, EqualRatingsKeepRegistrationOrderAndUnbindFallsBack)
{
	struct clocksource a = {}, b = {};
	a.read = b.read = virt_read;
	a.mask = b.mask = CLOCKSOURCE_MASK(56);
	a.name = "first";
	b.name = "second";
	a.rating = b.rating = 200;
	clocksource_register_hz(&a, 1000000);
	clocksource_register_hz(&b, 1000000);
	EXPECT_EQ(read_available(), "virt_counter first second jiffies \n");

	// Unbinding the current source hands timekeeping to the next best.
	EXPECT_EQ(unbind_clocksource_store("virt_counter\n", 13), 13);
	EXPECT_EQ(read_current(), "first\n");
	EXPECT_EQ(clocksource_unregister(&virt_counter), 0); // already unbound: nothing to do
	clocksource_change_rating(&b, 250);
	EXPECT_EQ(read_current(), "second\n");
	EXPECT_EQ(clocksource_unregister(&b), 0);
	EXPECT_EQ(clocksource_unregister(&a), 0);
	EXPECT_EQ(read_current(), "jiffies\n");
	// Nothing is left to take over from jiffies.
	EXPECT_EQ(unbind_clocksource_store("jiffies", 7), -EBUSY);
	clocksource_register_hz(&virt_counter, 62500000);
	EXPECT_EQ(read_current(), "virt_counter\n");
}

TEST_F(Clocksource, SuspendTimingUsesTheNonstopSource)
{
	clocksource_start_suspend_timing(&virt_counter, virt_cycles);
	virt_cycles += 62500000; // one second
	EXPECT_EQ(clocksource_stop_suspend_timing(&virt_counter, virt_cycles), 1000000000ULL);
	// A counter that did not move measured nothing.
	clocksource_start_suspend_timing(&virt_counter, virt_cycles);
	EXPECT_EQ(clocksource_stop_suspend_timing(&virt_counter, virt_cycles), 0ULL);
}

} // namespace
