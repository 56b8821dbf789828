/* Real-time clock interface shared with user space: the broken-down time, the wake alarm,
 * the event word a read of /dev/rtcN returns and the 'p' ioctls. */
#ifndef UAPI_OMBRI_RTC_H
#define UAPI_OMBRI_RTC_H

#include <uapi/ombri/ioctl.h>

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

/* An alarm with its state: set and read whole through RTC_WKALM_SET/RTC_WKALM_RD. */
struct rtc_wkalrm {
	unsigned char enabled;
	unsigned char pending;
	struct rtc_time time;
};

#ifdef __cplusplus
static_assert(sizeof(struct rtc_time) == 36, "rtc_time is 9 ints");
static_assert(sizeof(struct rtc_wkalrm) == 40, "rtc_wkalrm is two flags and a time");
static_assert(__builtin_offsetof(struct rtc_wkalrm, time) == 4, "the time follows the two flags");
#endif

/* The event word: the low byte says what happened, the bits above count the events. */
#define RTC_IRQF 0x80 /* any of the below */
#define RTC_PF 0x40 /* periodic */
#define RTC_AF 0x20 /* alarm */
#define RTC_UF 0x10 /* update, once a second */

#define RTC_MAX_FREQ 8192

#define RTC_AIE_ON _IO('p', 0x01)
#define RTC_AIE_OFF _IO('p', 0x02)
#define RTC_UIE_ON _IO('p', 0x03)
#define RTC_UIE_OFF _IO('p', 0x04)
#define RTC_PIE_ON _IO('p', 0x05)
#define RTC_PIE_OFF _IO('p', 0x06)
#define RTC_WIE_ON _IO('p', 0x0f)
#define RTC_WIE_OFF _IO('p', 0x10)
#define RTC_ALM_SET _IOW('p', 0x07, struct rtc_time)
#define RTC_ALM_READ _IOR('p', 0x08, struct rtc_time)
#define RTC_RD_TIME _IOR('p', 0x09, struct rtc_time)
#define RTC_SET_TIME _IOW('p', 0x0a, struct rtc_time)
#define RTC_IRQP_READ _IOR('p', 0x0b, unsigned long)
#define RTC_IRQP_SET _IOW('p', 0x0c, unsigned long)
#define RTC_EPOCH_READ _IOR('p', 0x0d, unsigned long)
#define RTC_EPOCH_SET _IOW('p', 0x0e, unsigned long)
#define RTC_WKALM_SET _IOW('p', 0x0f, struct rtc_wkalrm)
#define RTC_WKALM_RD _IOR('p', 0x10, struct rtc_wkalrm)

#endif
