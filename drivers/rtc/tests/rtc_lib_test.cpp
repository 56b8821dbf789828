// The RTC time library against calendar facts written out by hand: conversions both ways at
// the epoch, leap days and the ends of the centuries, the checks of broken-down times on
// each side of every limit, and the rounding of a fraction of a second.
#include <gtest/gtest.h>

#include <ombri/errno.h>
#include <ombri/rtc.h>

namespace {

struct tm_case {
	time64_t secs;
	int year, mon, mday, hour, min, sec, wday, yday;
};

// yday counts from 1 here (1 January is 1), as the conversion gives it.
constexpr tm_case tm_cases[] = {
	{0, 1970, 0, 1, 0, 0, 0, 4, 1},
	{86399, 1970, 0, 1, 23, 59, 59, 4, 1},
	{86400, 1970, 0, 2, 0, 0, 0, 5, 2},
	{68255999, 1972, 1, 29, 23, 59, 59, 2, 60}, // the first leap day
	{946684800, 2000, 0, 1, 0, 0, 0, 6, 1},
	{951782400, 2000, 1, 29, 0, 0, 0, 2, 60}, // 2000 is a leap year (divisible by 400)
	{978307199, 2000, 11, 31, 23, 59, 59, 0, 366},
	{1893456000, 2030, 0, 1, 0, 0, 0, 2, 1},
	{1939291200, 2031, 5, 15, 12, 0, 0, 0, 166},
	{4102444799, 2099, 11, 31, 23, 59, 59, 4, 365},
	{4107542400, 2100, 2, 1, 0, 0, 0, 1, 60}, // 2100 is not: 1 March follows 28 February
	{4294967295, 2106, 1, 7, 6, 28, 15, 0, 38},
};

TEST(RtcLib, SecondsToBrokenDownAndBack)
{
	for (const auto &c : tm_cases) {
		struct rtc_time tm;
		memset(&tm, 0x5a, sizeof(tm));
		rtc_time64_to_tm(c.secs, &tm);
		EXPECT_EQ(tm.tm_year + 1900, c.year) << c.secs;
		EXPECT_EQ(tm.tm_mon, c.mon) << c.secs;
		EXPECT_EQ(tm.tm_mday, c.mday) << c.secs;
		EXPECT_EQ(tm.tm_hour, c.hour) << c.secs;
		EXPECT_EQ(tm.tm_min, c.min) << c.secs;
		EXPECT_EQ(tm.tm_sec, c.sec) << c.secs;
		EXPECT_EQ(tm.tm_wday, c.wday) << c.secs;
		EXPECT_EQ(tm.tm_yday, c.yday) << c.secs;
		EXPECT_EQ(tm.tm_isdst, 0) << c.secs;
		EXPECT_EQ(rtc_tm_to_time64(&tm), c.secs);
		EXPECT_EQ(rtc_valid_tm(&tm), 0) << c.secs;
	}
}

TEST(RtcLib, MonthAndYearDays)
{
	EXPECT_EQ(rtc_month_days(1, 2000), 29);
	EXPECT_EQ(rtc_month_days(1, 2100), 28);
	EXPECT_EQ(rtc_month_days(1, 2024), 29);
	EXPECT_EQ(rtc_month_days(1, 2023), 28);
	EXPECT_EQ(rtc_month_days(3, 2023), 30);
	EXPECT_EQ(rtc_year_days(1, 0, 2023), 0);
	EXPECT_EQ(rtc_year_days(1, 2, 2023), 59);
	EXPECT_EQ(rtc_year_days(1, 2, 2024), 60);
	EXPECT_EQ(rtc_year_days(31, 11, 2024), 365);
}

struct valid_case {
	const char *what;
	int year, mon, mday, hour, min, sec;
	int want;
};

constexpr valid_case valid_cases[] = {
	{"29 February 2000", 100, 1, 29, 0, 0, 0, 0},
	{"29 February 2100", 200, 1, 29, 0, 0, 0, -EINVAL},
	{"28 February 2100", 200, 1, 28, 0, 0, 0, 0},
	{"30 April", 130, 3, 30, 0, 0, 0, 0},
	{"31 April", 130, 3, 31, 0, 0, 0, -EINVAL},
	{"hour 23", 130, 0, 1, 23, 0, 0, 0},
	{"hour 24", 130, 0, 1, 24, 0, 0, -EINVAL},
	{"minute 59", 130, 0, 1, 0, 59, 0, 0},
	{"minute 60", 130, 0, 1, 0, 60, 0, -EINVAL},
	{"minute -1", 130, 0, 1, 0, -1, 0, -EINVAL},
	{"second 59", 130, 0, 1, 0, 0, 59, 0},
	{"second 60", 130, 0, 1, 0, 0, 60, -EINVAL},
	{"year 70", 70, 0, 1, 0, 0, 0, 0},
	{"year 69", 69, 11, 31, 23, 59, 59, -EINVAL},
	{"month 11", 130, 11, 1, 0, 0, 0, 0},
	{"month 12", 130, 12, 1, 0, 0, 0, -EINVAL},
	{"month -1", 130, -1, 1, 0, 0, 0, -EINVAL},
	{"mday 0", 130, 0, 0, 0, 0, 0, -EINVAL},
	{"mday 31", 130, 0, 31, 0, 0, 0, 0},
	{"mday 32", 130, 0, 32, 0, 0, 0, -EINVAL},
	{"year + 1900 overflows", 2147483647 - 1899, 0, 1, 0, 0, 0, -EINVAL},
	{"year + 1900 at INT_MAX", 2147483647 - 1900, 0, 1, 0, 0, 0, 0},
};

TEST(RtcLib, ValidTm)
{
	for (const auto &c : valid_cases) {
		struct rtc_time tm = {c.sec, c.min, c.hour, c.mday, c.mon, c.year, 0, 0, 0};
		EXPECT_EQ(rtc_valid_tm(&tm), c.want) << c.what;
	}
}

TEST(RtcLib, KtimeRoundsFractionsUp)
{
	struct rtc_time tm = rtc_ktime_to_tm(1000000001LL);
	EXPECT_EQ(tm.tm_sec, 2);
	tm = rtc_ktime_to_tm(1000000000LL);
	EXPECT_EQ(tm.tm_sec, 1);
	tm = rtc_ktime_to_tm(1999999999LL);
	EXPECT_EQ(tm.tm_sec, 2);
	struct rtc_time t2031 = {0, 0, 12, 15, 5, 131, 0, 0, 0};
	EXPECT_EQ(rtc_tm_to_ktime(t2031), 1939291200LL * 1000000000LL);
}

} // namespace
