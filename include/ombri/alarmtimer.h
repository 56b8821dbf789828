/* Alarm timers: hrtimers on the real-time and boot-time clocks that also wake the system
 * from suspend through a real-time clock with an alarm. */
#ifndef OMBRI_ALARMTIMER_H
#define OMBRI_ALARMTIMER_H

#include <ombri/ktime.h>

struct rtc_device;

enum alarmtimer_type {
	ALARM_REALTIME = 0,
	ALARM_BOOTTIME = 1,
	ALARM_NUMTYPE = 2,
	/* Labels of freezer records and trace output only. */
	ALARM_REALTIME_FREEZER = 3,
	ALARM_BOOTTIME_FREEZER = 4,
};

__BEGIN_DECLS
/* The real-time clock alarms wake the system through, or none while none is bound. */
struct rtc_device *alarmtimer_get_rtcdev(void);
__END_DECLS

#endif
