/*
 * Checks the conversions between jiffies, milliseconds, microseconds, nanoseconds, clock ticks,
 * timespecs and calendar dates against literal results. The tests share no state and need no
 * fixture, so they can run in any order. The literals assume 250 jiffies a second, 4 ms each, and
 * 100 clock ticks a second; another tick rate needs new numbers.
 */
#include <gtest/gtest.h>

#include <ombri/jiffies.h>
#include <ombri/time64.h>

namespace {

TEST(TimeConv, JiffiesAndMilliseconds)
{
	// Milliseconds round up, so a wait is not cut short: 5 ms is 1.25 jiffies and becomes 2, while
	// 0 stays 0.
	struct Case { unsigned int ms; unsigned long j; };
	for (Case c : { Case{ 0, 0 }, Case{ 1, 1 }, Case{ 4, 1 }, Case{ 5, 2 }, Case{ 1000, 250 } })
		EXPECT_EQ(__msecs_to_jiffies(c.ms), c.j) << c.ms;
	// A negative int means "forever".
	EXPECT_EQ(__msecs_to_jiffies(0x80000000U), (unsigned long)MAX_JIFFY_OFFSET);
	EXPECT_EQ(jiffies_to_msecs(250), 1000U);
	EXPECT_EQ(jiffies64_to_nsecs(3), 12000000ULL);
}

TEST(TimeConv, RoundingDiffersByDirection)
{
	// Nanoseconds round down: one short of 4000000 is still no jiffy. Microseconds, below, round
	// up, so a single one already costs a jiffy.
	EXPECT_EQ(nsecs_to_jiffies(3999999), 0UL);
	EXPECT_EQ(nsecs_to_jiffies(4000000), 1UL);
	EXPECT_EQ(__usecs_to_jiffies(1), 1UL);
	EXPECT_EQ(__usecs_to_jiffies(4000), 1UL);
	EXPECT_EQ(__usecs_to_jiffies(4001), 2UL);
	// 4294959296 / 4000 is 1073739.8, rounded up to 1073740. One microsecond more is answered with
	// the "forever" value instead.
	EXPECT_EQ(__usecs_to_jiffies(4294959296U), 1073740UL);
	EXPECT_EQ(__usecs_to_jiffies(4294959297U), (unsigned long)MAX_JIFFY_OFFSET);
}

TEST(TimeConv, ClockTicks)
{
	EXPECT_EQ(clock_t_to_jiffies(100), 250UL);
	// 101 * 250 / 100 is 252.5; the half jiffy is dropped.
	EXPECT_EQ(clock_t_to_jiffies(101), 252UL);
	EXPECT_EQ(jiffies_to_clock_t(250), 100L);
	EXPECT_EQ(nsec_to_clock_t(1000000000ULL), 100ULL);
}

// The multiplication by HZ used to overflow far below the saturation bound, turning a
// large clock_t into a small jiffies count.
TEST(TimeConv, LargeClockTicksSaturateInsteadOfWrapping)
{
	// The bound is ULONG_MAX / 250 * 100. Just below it the result still fits; from the bound on
	// the answer is pinned to ~0UL.
	const unsigned long bound = 7378697629483820600UL;
	const unsigned long big = 1UL << 60; // well past ULONG_MAX / 250
	// The expected value divides before it multiplies, because big * 250 does not fit in 64 bits.
	// Wrapped, the product would be 10 * 2^60, and a hundredth of that is only a tenth of big,
	// which the next check would catch.
	EXPECT_EQ(clock_t_to_jiffies(big), big / 100 * 250 + big % 100 * 250 / 100);
	EXPECT_GT(clock_t_to_jiffies(big), big);
	EXPECT_GT(clock_t_to_jiffies(bound - 1), 0xFFFFFFFFFFFFFF00UL);
	EXPECT_EQ(clock_t_to_jiffies(bound), ~0UL);
	EXPECT_EQ(clock_t_to_jiffies(~0UL), ~0UL);
}

TEST(TimeConv, TimespecToJiffiesRoundsUpAndSaturates)
{
	struct timespec64 ts = { 1, 0 };
	EXPECT_EQ(timespec64_to_jiffies(&ts), 250UL);
	ts = { 0, 1 };
	EXPECT_EQ(timespec64_to_jiffies(&ts), 1UL);
	ts = { 0, 4000000 };
	EXPECT_EQ(timespec64_to_jiffies(&ts), 1UL);
	ts = { 0, 4000001 };
	EXPECT_EQ(timespec64_to_jiffies(&ts), 2UL);
	// The expected count is 2199023255 seconds times 250.
	ts = { MAX_SEC_IN_JIFFIES, 0 };
	EXPECT_EQ(timespec64_to_jiffies(&ts), 549755813750UL);
	struct __kernel_old_timeval tv = { 2, 1 };
	EXPECT_EQ(timeval_to_jiffies(&tv), 501UL);

	// 251 jiffies are one second and one jiffy over, 4000000 ns or 4000 us.
	jiffies_to_timespec64(251, &ts);
	EXPECT_EQ(ts.tv_sec, 1);
	EXPECT_EQ(ts.tv_nsec, 4000000);
	jiffies_to_timeval(251, &tv);
	EXPECT_EQ(tv.tv_usec, 4000);
}

TEST(TimeConv, NanosecondsToTimespecBorrowsForNegatives)
{
	// The nanosecond part stays within 0 to 999999999, so a negative time borrows a second: -1.5 s
	// is -2 s plus 500000000 ns.
	struct Case { s64 ns; time64_t sec; long nsec; };
	for (Case c : { Case{ 0, 0, 0 }, Case{ -1, -1, 999999999 }, Case{ 1500000000, 1, 500000000 },
			Case{ -1500000000, -2, 500000000 } }) {
		struct timespec64 ts = ns_to_timespec64(c.ns);
		EXPECT_EQ(ts.tv_sec, c.sec) << c.ns;
		EXPECT_EQ(ts.tv_nsec, c.nsec) << c.ns;
	}
	EXPECT_EQ(ns_to_kernel_old_timeval(-1).tv_usec, 999999);
}

TEST(TimeConv, NormalisationAndSafeAdd)
{
	struct timespec64 ts;
	set_normalized_timespec64(&ts, 5, -1);
	EXPECT_EQ(ts.tv_sec, 4);
	EXPECT_EQ(ts.tv_nsec, 999999999);
	set_normalized_timespec64(&ts, 0, 2500000000LL);
	EXPECT_EQ(ts.tv_sec, 2);
	EXPECT_EQ(ts.tv_nsec, 500000000);

	// 1.6 s plus 2.6 s carries one second to give 4.2 s. The second sum would overflow the
	// seconds, so it stops at TIME64_MAX with no nanoseconds.
	struct timespec64 a = { 1, 600000000 }, b = { 2, 600000000 };
	ts = timespec64_add_safe(a, b);
	EXPECT_EQ(ts.tv_sec, 4);
	EXPECT_EQ(ts.tv_nsec, 200000000);
	a = { TIME64_MAX - 1, 0 };
	b = { 5, 0 };
	ts = timespec64_add_safe(a, b);
	EXPECT_EQ(ts.tv_sec, TIME64_MAX);
	EXPECT_EQ(ts.tv_nsec, 0);
}

TEST(TimeConv, Mktime)
{
	EXPECT_EQ(mktime64(1970, 1, 1, 0, 0, 0), 0);
	EXPECT_EQ(mktime64(2000, 3, 1, 0, 0, 0), 951868800);
	EXPECT_EQ(mktime64(2000, 2, 29, 23, 59, 59), 951868799);
	// Hour 24 is the next day's midnight, day 0 the previous month's last day.
	EXPECT_EQ(mktime64(1999, 12, 31, 24, 0, 0), 946684800);
	EXPECT_EQ(mktime64(2000, 1, 0, 0, 0, 0), 946598400);
}

TEST(TimeConv, TimeToTm)
{
	// Years count from 1900, months, weekdays and days of the year from 0, with Sunday as weekday
	// 0. The offset is added to t first: 0 with -3600 is 23:00 on the last day of 1969.
	struct Case { time64_t t; int off; long year; int mon, mday, hour, min, sec, wday, yday; };
	for (Case c : {
		     Case{ 0, 0, 70, 0, 1, 0, 0, 0, 4, 0 },
		     Case{ -1, 0, 69, 11, 31, 23, 59, 59, 3, 364 },
		     Case{ 951868800, 0, 100, 2, 1, 0, 0, 0, 3, 60 },
		     Case{ 951868799, 0, 100, 1, 29, 23, 59, 59, 2, 59 },
		     Case{ 0, -3600, 69, 11, 31, 23, 0, 0, 3, 364 },
		     Case{ 4102444800LL, 0, 200, 0, 1, 0, 0, 0, 5, 0 }, // 2100-01-01, no leap day in 2100
		     Case{ -2208988800LL, 0, 0, 0, 1, 0, 0, 0, 1, 0 },  // 1900-01-01
	     }) {
		struct tm tm;
		time64_to_tm(c.t, c.off, &tm);
		EXPECT_EQ(tm.tm_year, c.year) << c.t;
		EXPECT_EQ(tm.tm_mon, c.mon) << c.t;
		EXPECT_EQ(tm.tm_mday, c.mday) << c.t;
		EXPECT_EQ(tm.tm_hour, c.hour) << c.t;
		EXPECT_EQ(tm.tm_min, c.min) << c.t;
		EXPECT_EQ(tm.tm_sec, c.sec) << c.t;
		EXPECT_EQ(tm.tm_wday, c.wday) << c.t;
		EXPECT_EQ(tm.tm_yday, c.yday) << c.t;
	}
}

// mktime64 and time64_to_tm are inverses over a range of days that crosses leap years.
TEST(TimeConv, MktimeRoundTrips)
{
	// The step is 37 days and 3671 seconds, so the time of day shifts along with the date. The
	// range runs about 400 years either side of 1970, which keeps tm_year + 1900 positive for the
	// unsigned cast.
	for (time64_t t = -400LL * 86400 * 366; t < 400LL * 86400 * 366; t += 86400 * 37 + 3671) {
		struct tm tm;
		time64_to_tm(t, 0, &tm);
		EXPECT_EQ(mktime64((unsigned)(tm.tm_year + 1900), (unsigned)tm.tm_mon + 1, (unsigned)tm.tm_mday,
				   (unsigned)tm.tm_hour, (unsigned)tm.tm_min, (unsigned)tm.tm_sec), t);
	}
}

} // namespace
