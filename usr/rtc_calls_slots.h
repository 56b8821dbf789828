/* The result slots of usr/rtc_calls.c, shared with the suite that judges them. */
#ifndef USR_RTC_CALLS_SLOTS_H
#define USR_RTC_CALLS_SLOTS_H

enum {
	R_REALTIME_SEC = 0, /* CLOCK_REALTIME at the program's start */
	R_NODE = 1, /* 0: /rtc0 made from the class device's "dev" */
	R_OPEN = 2,
	R_SET_TIME = 3,
	R_RD_TIME = 4,
	R_RD_FIELDS = 5, /* sec, min, hour, mday, mon, year: 5..10 */
	R_SINCE_EPOCH = 11,
	R_WKALM_SET = 12,
	R_ALARM_IRQ_YES = 13, /* /proc/driver/rtc showed "alarm_IRQ\t: yes" before it fired */
	R_ALARM_WORD = 14,
	R_ALARM_MS = 15,
	R_UIE_ON = 16,
	R_UIE_WORDS = 17, /* three: 17..19 */
	R_UIE_MS = 20, /* three: 20..22, each since the UIE_ON */
	R_PIE_SET = 23,
	R_PIE_ON = 24,
	R_PIE_EVENTS = 25,
	R_IRQP_SET = 26,
	R_IRQP_READ = 27,
	R_IRQP_READ_RET = 28,
	R_IRQP_READ_HIGH = 29, /* the 4 bytes past a 32-bit program's word: untouched (0x5a5a5a5a) */
	R_BAD_SET = 30, /* nine records each for RTC_SET_TIME, RTC_ALM_SET, RTC_WKALM_SET: 30..56 */
	R_BAD_UNCHANGED = 57, /* the RTC kept its time through the bad records */
	R_GETRES_ALARM = 58,
	R_ALARM_TIMER_CREATE = 59,
	R_ALARM_TIMER_SIG = 60,
	R_ALARM_TIMER_MS = 61,
	R_DONE = 62,
	R_UIE_RTC = 63, /* the RTC's second of the day before UIE_ON and after each read: 63..66 */
};

#define RTC_BAD_RECORDS 9

#endif
