// The RTC time library: seconds since 1970 to broken-down time and back, and the calendar
// checks every driver's time goes through.
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/ktime.h>
#include <ombri/rtc.h>
#include <ombri/time64.h>

namespace {

constexpr unsigned char rtc_days_in_month[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

constexpr unsigned short rtc_ydays[2][13] = {
	{0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
	{0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};

// Leap days from year 0 to the start of `year` (floored for years before 0).
s64 leaps_thru_end_of(s64 y)
{
	auto fdiv = [](s64 a, s64 b) { return a / b - (a % b < 0 ? 1 : 0); };
	return fdiv(y, 4) - fdiv(y, 100) + fdiv(y, 400);
}

} // namespace

int rtc_month_days(unsigned int month, unsigned int year)
{
	return rtc_days_in_month[month] + (is_leap_year(year) && month == 1);
}
EXPORT_SYMBOL(rtc_month_days);

int rtc_year_days(unsigned int day, unsigned int month, unsigned int year)
{
	return rtc_ydays[is_leap_year(year)][month] + (int)day - 1;
}
EXPORT_SYMBOL(rtc_year_days);

void rtc_time64_to_tm(time64_t time, struct rtc_time *tm)
{
	s64 days = time / 86400;
	s64 secs = time % 86400;
	if (secs < 0) {
		secs += 86400;
		days--;
	}
	tm->tm_wday = (int)(((days + 4) % 7 + 7) % 7);
	s64 year = 1970 + days / 365;
	days -= (year - 1970) * 365 + leaps_thru_end_of(year - 1) - leaps_thru_end_of(1970 - 1);
	while (days < 0) {
		year -= 1;
		days += 365 + is_leap_year((unsigned int)year);
	}
	tm->tm_year = (int)(year - 1900);
	tm->tm_yday = (int)days + 1;
	int month = 0;
	for (; month < 11; month++) {
		int newdays = (int)days - rtc_month_days((unsigned int)month, (unsigned int)year);
		if (newdays < 0)
			break;
		days = newdays;
	}
	tm->tm_mon = month;
	tm->tm_mday = (int)days + 1;
	tm->tm_hour = (int)(secs / 3600);
	secs -= tm->tm_hour * 3600;
	tm->tm_min = (int)(secs / 60);
	tm->tm_sec = (int)(secs - tm->tm_min * 60);
	tm->tm_isdst = 0;
}
EXPORT_SYMBOL(rtc_time64_to_tm);

int rtc_valid_tm(struct rtc_time *tm)
{
	// The year is checked in a wide type: tm_year + 1900 must not overflow an int.
	if (tm->tm_year < 70 || (s64)tm->tm_year + 1900 > (s64)__INT_MAX__)
		return -EINVAL;
	if ((unsigned int)tm->tm_mon >= 12 || tm->tm_mday < 1 ||
	    tm->tm_mday > rtc_month_days((unsigned int)tm->tm_mon, (unsigned int)tm->tm_year + 1900) ||
	    (unsigned int)tm->tm_hour >= 24 || (unsigned int)tm->tm_min >= 60 || (unsigned int)tm->tm_sec >= 60)
		return -EINVAL;
	return 0;
}
EXPORT_SYMBOL(rtc_valid_tm);

time64_t rtc_tm_to_time64(struct rtc_time *tm)
{
	return mktime64((unsigned int)tm->tm_year + 1900, (unsigned int)tm->tm_mon + 1, (unsigned int)tm->tm_mday,
			(unsigned int)tm->tm_hour, (unsigned int)tm->tm_min, (unsigned int)tm->tm_sec);
}
EXPORT_SYMBOL(rtc_tm_to_time64);

ktime_t rtc_tm_to_ktime(struct rtc_time tm)
{
	return ktime_set(rtc_tm_to_time64(&tm), 0);
}
EXPORT_SYMBOL_GPL(rtc_tm_to_ktime);

struct rtc_time rtc_ktime_to_tm(ktime_t kt)
{
	struct timespec64 ts = ktime_to_timespec64(kt);
	// Any fraction of a second counts as the next one: an alarm never fires early.
	if (ts.tv_nsec)
		ts.tv_sec++;
	struct rtc_time ret;
	rtc_time64_to_tm(ts.tv_sec, &ret);
	return ret;
}
EXPORT_SYMBOL_GPL(rtc_ktime_to_tm);
