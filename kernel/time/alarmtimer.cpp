// The alarm clocks (CLOCK_REALTIME_ALARM, CLOCK_BOOTTIME_ALARM): real and boot time whose
// timers may wake the system. Their time reads work whatever the hardware; everything that
// promises a wake-up needs a bound real-time clock. Binding one comes with the RTC core, so
// for now none is bound and the alarm clocks report no resolution.
#include <ombri/alarmtimer.h>
#include <ombri/errno.h>
#include <ombri/hrtimer.h>
#include <ombri/posix-timers.h>
#include <ombri/spinlock.h>
#include <ombri/timekeeping.h>

namespace {

struct alarm_clock_base {
	ktime_t (*get_ktime)(void);
};

const struct alarm_clock_base alarm_bases[ALARM_NUMTYPE] = {
	{ktime_get_real},
	{ktime_get_boottime},
};

DEFINE_SPINLOCK(rtcdev_lock);
struct rtc_device *rtcdev;

enum alarmtimer_type clock2alarm(clockid_t clockid)
{
	return clockid == CLOCK_REALTIME_ALARM ? ALARM_REALTIME : ALARM_BOOTTIME;
}

// No resolution without an RTC: a caller learns that these clocks cannot wake it.
int alarm_clock_getres(const clockid_t which_clock, struct timespec64 *tp)
{
	if (!alarmtimer_get_rtcdev())
		return -EINVAL;
	*tp = {0, (long)hrtimer_resolution};
	return 0;
}

int alarm_clock_get_timespec(const clockid_t which_clock, struct timespec64 *tp)
{
	*tp = ktime_to_timespec64(alarm_bases[clock2alarm(which_clock)].get_ktime());
	return 0;
}

} // namespace

struct rtc_device *alarmtimer_get_rtcdev(void)
{
	unsigned long flags;
	spin_lock_irqsave(&rtcdev_lock, flags);
	struct rtc_device *ret = rtcdev;
	spin_unlock_irqrestore(&rtcdev_lock, flags);
	return ret;
}

const struct k_clock alarm_clock = {
	.getres = alarm_clock_getres,
	.get = alarm_clock_get_timespec,
};
