/* Alarm timers: hrtimers on the real-time and boot-time clocks that also wake the system
 * from suspend through a real-time clock with an alarm. */
#ifndef OMBRI_ALARMTIMER_H
#define OMBRI_ALARMTIMER_H

#include <ombri/hrtimer.h>
#include <ombri/ktime.h>
#include <ombri/timerqueue.h>

struct rtc_device;

enum alarmtimer_type {
	ALARM_REALTIME = 0,
	ALARM_BOOTTIME = 1,
	ALARM_NUMTYPE = 2,
	/* Labels of freezer records and trace output only. */
	ALARM_REALTIME_FREEZER = 3,
	ALARM_BOOTTIME_FREEZER = 4,
};

enum alarmtimer_restart {
	ALARMTIMER_NORESTART = 0,
	ALARMTIMER_RESTART = 1,
};

#define ALARMTIMER_STATE_INACTIVE 0x00
#define ALARMTIMER_STATE_ENQUEUED 0x01

/* One alarm: `node` holds the absolute expiry on its base's queue, `timer` fires it while
 * the system runs. `data` is the owner's (the sleeping task of an alarm nanosleep). */
struct alarm {
	struct timerqueue_node node;
	struct hrtimer timer;
	enum alarmtimer_restart (*function)(struct alarm *, ktime_t now);
	enum alarmtimer_type type;
	int state;
	void *data;
};

__BEGIN_DECLS
void alarm_init(struct alarm *alarm, enum alarmtimer_type type,
		enum alarmtimer_restart (*function)(struct alarm *, ktime_t));
void alarm_start(struct alarm *alarm, ktime_t start);
void alarm_start_relative(struct alarm *alarm, ktime_t start);
void alarm_restart(struct alarm *alarm);
/* 1 cancelled, 0 not active, -1 its callback is running. */
int alarm_try_to_cancel(struct alarm *alarm);
int alarm_cancel(struct alarm *alarm);
/* Moves the expiry past `now` by whole intervals; returns how many (at least 1), or 0 when
 * the alarm is not due yet. */
u64 alarm_forward(struct alarm *alarm, ktime_t now, ktime_t interval);
u64 alarm_forward_now(struct alarm *alarm, ktime_t interval);
ktime_t alarm_expires_remaining(const struct alarm *alarm);
/* The real-time clock alarms wake the system through, or none while none is bound. */
struct rtc_device *alarmtimer_get_rtcdev(void);
__END_DECLS

#endif
