/* Real-time clock interface shared with user space. */
#ifndef UAPI_OMBRI_RTC_H
#define UAPI_OMBRI_RTC_H

/* Broken-down time, the classic form. */
struct rtc_time {
	int tm_sec;
	int tm_min;
	int tm_hour;
	int tm_mday; /* 1-31 */
	int tm_mon; /* 0-11 */
	int tm_year; /* years since 1900 */
	int tm_wday; /* 0 = Sunday */
	int tm_yday;
	int tm_isdst;
};

#ifdef __cplusplus
static_assert(sizeof(struct rtc_time) == 36, "rtc_time is 9 ints");
#endif

#endif
