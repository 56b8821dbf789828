// Alarm timers: hrtimers on the real-time and boot-time clocks that are also meant to wake
// the system from suspend through a real-time clock with an alarm. While the system runs an
// alarm is an ordinary hrtimer; each base keeps its alarms in expiry order as well, which is
// what a suspend would program into the RTC.
//
// The first RTC that can set alarms and whose parent may wake the system is bound for good;
// until one is, alarms work while running, and the alarm POSIX clocks say they cannot wake
// anyone (no resolution, no timers, no sleeps).
#include <ombri/alarmtimer.h>
#include <ombri/capability.h>
#include <ombri/errno.h>
#include <ombri/freezer.h>
#include <ombri/hrtimer.h>
#include <ombri/jiffies.h>
#include <ombri/posix-timers.h>
#include <ombri/sched.h>
#include <ombri/signal.h>
#include <ombri/spinlock.h>
#include <ombri/task.h>
#include <ombri/timekeeping.h>
#include <uapi/ombri/capability.h>
#include <ombri/device.h>
#include <ombri/init.h>
#include <ombri/module.h>
#include <ombri/platform_device.h>
#include <ombri/pm.h>
#include <ombri/pm_wakeup.h>
#include <ombri/rtc.h>
#include <asm/processor.h>

#include "posix_timers_internal.h"

namespace {

struct alarm_clock_base {
	spinlock_t lock;
	struct timerqueue_head timerqueue;
	// Must read the same clock as base_clockid: the hrtimer expires by base_clockid, while the
	// relative times, overruns and remaining times of an alarm are worked out from this function.
	ktime_t (*get_ktime)(void);
	clockid_t base_clockid;
};

// Indexed by alarm type, so the entries have to stay in the order of the alarmtimer_type values.
struct alarm_clock_base alarm_bases[ALARM_NUMTYPE] = {
	{__SPIN_LOCK_UNLOCKED(alarm_bases[0].lock), {RB_ROOT_CACHED}, ktime_get_real, CLOCK_REALTIME},
	{__SPIN_LOCK_UNLOCKED(alarm_bases[1].lock), {RB_ROOT_CACHED}, ktime_get_boottime, CLOCK_BOOTTIME},
};

// Guards the choice of rtcdev. The wakeup source is stored in the same critical section, so
// whoever sees a bound device through alarmtimer_get_rtcdev also sees the ws that goes with it.
DEFINE_SPINLOCK(rtcdev_lock);
struct rtc_device *rtcdev;
// The RTC timer a suspend programs, and the source of the wake-up events it reports.
struct rtc_timer rtctimer;
struct wakeup_source *ws;

// Alarms due this close to a suspend keep the system up instead.
constexpr s64 ALARM_MIN_SUSPEND_NS = 2 * NSEC_PER_SEC;
// How long a refused or failed suspend is reported as a wake-up event, in milliseconds.
constexpr unsigned int ALARM_WAKE_MSEC = 500;

// Called for each RTC the class knows. A nonzero return only means that this RTC was not chosen.
// Objects are created before the lock is taken, because creating them may sleep, and the choice is
// then settled under rtcdev_lock.
int alarmtimer_rtc_add_device(struct device *dev, struct class_interface *class_intf)
{
	(void)class_intf;
	struct rtc_device *rtc = to_rtc_device(dev);
	if (alarmtimer_get_rtcdev())
		return -EBUSY;
	if (!rtc->ops || !rtc->ops->set_alarm)
		return -1;
	// The parent is the hardware device behind the RTC, and its wake-up setting decides whether an
	// alarm interrupt can end a suspend.
	if (!device_may_wakeup(rtc->dev.parent))
		return -1;
	struct wakeup_source *new_ws = wakeup_source_register(dev, "alarmtimer");
	// The power management callbacks of alarmtimer_driver run only for a device bound to it, so
	// this device exists to have alarmtimer_suspend and alarmtimer_resume called. Its name has to
	// match the driver's.
	struct platform_device *pdev = platform_device_alloc("alarmtimer", PLATFORM_DEVID_AUTO);
	// A device that was allocated but not added is released by dropping its reference;
	// unregistering is for one that was added.
	if (pdev && platform_device_add(pdev)) {
		platform_device_put(pdev);
		pdev = nullptr;
	}
	int ret = 0;
	unsigned long flags;
	spin_lock_irqsave(&rtcdev_lock, flags);
	// Checked again, since another RTC may have been bound after the first test, which dropped the
	// lock.
	if (pdev && !rtcdev) {
		// The module and device references are kept for as long as the binding lasts, so the
		// pointer handed out by alarmtimer_get_rtcdev stays usable.
		if (!try_module_get(rtc->owner)) {
			ret = -1;
		} else {
			rtcdev = rtc;
			get_device(dev);
			ws = new_ws;
			new_ws = nullptr;
			pdev = nullptr;
		}
	} else {
		ret = -1;
	}
	spin_unlock_irqrestore(&rtcdev_lock, flags);
	// A successful binding has cleared both local pointers, so what is still set here belongs to
	// an attempt that lost or failed.
	if (pdev)
		platform_device_unregister(pdev);
	wakeup_source_unregister(new_ws);
	return ret;
}

struct class_interface alarmtimer_rtc_interface = {
	.node = LIST_HEAD_INIT(alarmtimer_rtc_interface.node),
	.class_ = nullptr,
	.add_dev = alarmtimer_rtc_add_device,
	.remove_dev = nullptr,
};

// Programs the bound RTC with the earliest alarm, so that the hardware wakes the system for it.
int alarmtimer_suspend(struct device *dev)
{
	(void)dev;
	struct rtc_device *rtc = alarmtimer_get_rtcdev();
	if (!rtc)
		return 0;
	ktime_t min = 0;
	for (int i = 0; i < ALARM_NUMTYPE; i++) {
		struct alarm_clock_base *base = &alarm_bases[i];
		unsigned long flags;
		spin_lock_irqsave(&base->lock, flags);
		struct timerqueue_node *next = timerqueue_getnext(&base->timerqueue);
		spin_unlock_irqrestore(&base->lock, flags);
		if (!next)
			continue;
		// The bases run on different clocks, so absolute expiries cannot be compared, but times to
		// go can. A real-time alarm due in 10 s and a boot-time one due in 5 s give a minimum of 5
		// s.
		ktime_t delta = next->expires - base->get_ktime();
		if (!min || delta < min)
			min = delta;
	}
	if (min == 0)
		return 0;
	// An alarm due in 1.5 s ends up here, and so does one that is overdue, as its delta is
	// negative. The error makes the suspend fail.
	if (min < ALARM_MIN_SUSPEND_NS) {
		pm_wakeup_ws_event(ws, ALARM_WAKE_MSEC, true);
		return -EBUSY;
	}
	// The timer may still be queued from an earlier suspend, and it has to be off the queue before
	// it gets a new expiry.
	rtc_timer_cancel(rtc, &rtctimer);
	struct rtc_time tm;
	rtc_read_time(rtc, &tm);
	// The RTC keeps its own time, so the time to go is added to its reading: at 12:00:00 with 90 s
	// to go it is set for 12:01:30. The period of 0 makes it fire once.
	ktime_t now = rtc_tm_to_ktime(tm);
	int ret = rtc_timer_start(rtc, &rtctimer, now + min, 0);
	if (ret < 0)
		pm_wakeup_ws_event(ws, ALARM_WAKE_MSEC, true);
	return ret;
}

// Once the system runs again the hrtimers take care of the alarms, so the RTC need not fire any
// more.
int alarmtimer_resume(struct device *dev)
{
	(void)dev;
	struct rtc_device *rtc = alarmtimer_get_rtcdev();
	if (rtc)
		rtc_timer_cancel(rtc, &rtctimer);
	return 0;
}

const struct dev_pm_ops alarmtimer_pm_ops = {
	.suspend = alarmtimer_suspend,
	.resume = alarmtimer_resume,
};

struct platform_driver alarmtimer_driver = {
	.driver = {
		.name = "alarmtimer",
		.pm = &alarmtimer_pm_ops,
	},
};

// Caller holds base->lock. A queued alarm is taken out first, because its expiry may just have
// been changed and only adding it again puts it in the right place.
void alarmtimer_enqueue(struct alarm_clock_base *base, struct alarm *alarm)
{
	if (alarm->state & ALARMTIMER_STATE_ENQUEUED)
		timerqueue_del(&base->timerqueue, &alarm->node);
	timerqueue_add(&base->timerqueue, &alarm->node);
	alarm->state |= ALARMTIMER_STATE_ENQUEUED;
}

void alarmtimer_dequeue(struct alarm_clock_base *base, struct alarm *alarm)
{
	if (!(alarm->state & ALARMTIMER_STATE_ENQUEUED))
		return;
	timerqueue_del(&base->timerqueue, &alarm->node);
	alarm->state &= ~ALARMTIMER_STATE_ENQUEUED;
}

enum hrtimer_restart alarmtimer_fired(struct hrtimer *timer)
{
	struct alarm *alarm = container_of(timer, struct alarm, timer);
	struct alarm_clock_base *base = &alarm_bases[alarm->type];
	int restart = ALARMTIMER_NORESTART;
	unsigned long flags;
	spin_lock_irqsave(&base->lock, flags);
	alarmtimer_dequeue(base, alarm);
	spin_unlock_irqrestore(&base->lock, flags);
	// Runs without base->lock, so that a handler can use functions such as alarm_start, which take
	// it.
	if (alarm->function)
		restart = alarm->function(alarm, base->get_ktime());
	spin_lock_irqsave(&base->lock, flags);
	enum hrtimer_restart ret = HRTIMER_NORESTART;
	if (restart != ALARMTIMER_NORESTART) {
		hrtimer_set_expires(&alarm->timer, alarm->node.expires);
		alarmtimer_enqueue(base, alarm);
		ret = HRTIMER_RESTART;
	}
	spin_unlock_irqrestore(&base->lock, flags);
	return ret;
}

// Every clock other than CLOCK_REALTIME_ALARM is taken as boot time, so pass only the two alarm
// clocks.
enum alarmtimer_type clock2alarm(clockid_t clockid)
{
	return clockid == CLOCK_REALTIME_ALARM ? ALARM_REALTIME : ALARM_BOOTTIME;
}

// The alarm clocks' resolution: none without an RTC, so a caller learns that they cannot
// wake it.
int alarm_clock_getres(const clockid_t, struct timespec64 *tp)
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

// The POSIX timer of an alarm clock fires.
enum alarmtimer_restart alarm_handle_timer(struct alarm *alarm, ktime_t now)
{
	struct k_itimer *ptr = container_of(alarm, struct k_itimer, it.alarm.alarmtimer);
	enum alarmtimer_restart result = ALARMTIMER_NORESTART;
	int si_private = 0;
	unsigned long flags;
	spin_lock_irqsave(&ptr->it_lock, flags);
	ptr->it_active = 0;
	// Only a periodic timer gets a nonzero si_private, which ties the signal to this expiry; a
	// one-shot timer sends 0.
	if (ptr->it_interval)
		si_private = ++ptr->it_requeue_pending;
	if (posix_timer_event(ptr, si_private) && ptr->it_interval) {
		// Ignored, so nothing re-arms it at delivery: it goes on by itself, no more often
		// than the tick.
		if (ptr->it_interval < (ktime_t)TICK_NSEC)
			now = ktime_add_safe(now, (ktime_t)TICK_NSEC);
		// With a 1 ms interval, a 4 ms tick and an expiry at 100 ms handled on time, now becomes
		// 104 ms. The alarm moves on to 105 ms and 5 is added to the overrun, instead of firing
		// every millisecond.
		ptr->it_overrun += (s64)alarm_forward(alarm, now, ptr->it_interval);
		++ptr->it_requeue_pending;
		ptr->it_active = 1;
		result = ALARMTIMER_RESTART;
	}
	spin_unlock_irqrestore(&ptr->it_lock, flags);
	return result;
}

// Re-arms a periodic timer: missed intervals go into the overrun count, and the alarm starts at
// the first expiry after now, which keeps it on its original grid.
void alarm_timer_rearm(struct k_itimer *timr)
{
	struct alarm *alarm = &timr->it.alarm.alarmtimer;
	timr->it_overrun += (s64)alarm_forward_now(alarm, timr->it_interval);
	alarm_start(alarm, alarm->node.expires);
}

s64 alarm_timer_forward(struct k_itimer *timr, ktime_t now)
{
	return (s64)alarm_forward(&timr->it.alarm.alarmtimer, now, timr->it_interval);
}

// Negative once the expiry has passed.
ktime_t alarm_timer_remaining(struct k_itimer *timr, ktime_t now)
{
	return timr->it.alarm.alarmtimer.node.expires - now;
}

// Negative while the callback is running; the timer is then not cancelled and the caller has to
// try again.
int alarm_timer_try_to_cancel(struct k_itimer *timr)
{
	return alarm_try_to_cancel(&timr->it.alarm.alarmtimer);
}

// Only a short pause. It returns without knowing whether the callback has finished.
void alarm_timer_wait_running(struct k_itimer *timr)
{
	(void)timr;
	cpu_relax();
}

void alarm_timer_arm(struct k_itimer *timr, ktime_t expires, bool absolute, bool sigev_none)
{
	struct alarm *alarm = &timr->it.alarm.alarmtimer;
	struct alarm_clock_base *base = &alarm_bases[alarm->type];
	// The addition saturates, so a huge relative time becomes the latest possible expiry and does
	// not wrap into the past.
	if (!absolute)
		expires = ktime_add_safe(expires, base->get_ktime());
	// A timer that notifies nobody is never queued or started. Its expiry is only stored, which is
	// enough for alarm_timer_remaining and alarm_timer_forward.
	if (sigev_none)
		alarm->node.expires = expires;
	else
		alarm_start(alarm, expires);
}

int alarm_timer_create(struct k_itimer *new_timer)
{
	// Tested before the capability, so without an RTC even a privileged caller gets -EOPNOTSUPP.
	if (!alarmtimer_get_rtcdev())
		return -EOPNOTSUPP;
	if (!capable(CAP_WAKE_ALARM))
		return -EPERM;
	alarm_init(&new_timer->it.alarm.alarmtimer, clock2alarm(new_timer->it_clock), alarm_handle_timer);
	return 0;
}

// Clearing data is how the sleeper learns that its time is up. It comes before the wake-up, so
// that the woken task finds it null and leaves its loop.
enum alarmtimer_restart alarmtimer_nsleep_wakeup(struct alarm *alarm, ktime_t now)
{
	(void)now;
	struct task_struct *task = static_cast<struct task_struct *>(alarm->data);
	alarm->data = nullptr;
	if (task)
		wake_up_process(task);
	return ALARMTIMER_NORESTART;
}

// Sleeps until absexp, the alarm fires or a signal arrives. Because the expiry is absolute, a
// stray wake-up merely starts the same alarm again without lengthening the sleep.
int alarmtimer_do_nsleep(struct alarm *alarm, ktime_t absexp, enum alarmtimer_type type)
{
	alarm->data = (void *)current;
	do {
		// The state is set before the alarm starts. If the alarm fires before the task has
		// scheduled, the wake-up makes it runnable again and is not lost.
		set_current_state(TASK_INTERRUPTIBLE);
		alarm_start(alarm, absexp);
		if (likely(alarm->data))
			freezable_schedule();
		// Waits for a running callback. The callers keep the alarm on their stack, so it must not
		// be in use any more when they return.
		alarm_cancel(alarm);
	} while (alarm->data && !signal_pending(current));
	__set_current_state(TASK_RUNNING);
	// A null data counts as a completed sleep even if a signal is pending too.
	if (!alarm->data)
		return 0;
	// A freeze interrupting the sleep would hand its remaining time to the suspend; no
	// suspend runs without an RTC, so there is nothing to record.
	(void)type;
	struct restart_block *restart = &current->restart_block;
	// The caller wants the remaining time. If the deadline passed in the meantime, the sleep
	// counts as completed.
	if (restart->nanosleep.type != TT_NONE) {
		ktime_t rem = absexp - alarm_bases[type].get_ktime();
		if (rem <= 0)
			return 0;
		struct timespec64 rmt = ktime_to_timespec64(rem);
		return nanosleep_copyout(restart, &rmt);
	}
	return -ERESTART_RESTARTBLOCK;
}

// Resumes an interrupted relative sleep. The clockid field holds an alarm type here, stored by
// alarm_timer_nsleep, and expires is the absolute deadline, so time spent in the signal is not
// slept again.
long alarm_timer_nsleep_restart(struct restart_block *restart)
{
	enum alarmtimer_type type = (enum alarmtimer_type)restart->nanosleep.clockid;
	struct alarm alarm;
	alarm_init(&alarm, type, alarmtimer_nsleep_wakeup);
	return alarmtimer_do_nsleep(&alarm, (ktime_t)restart->nanosleep.expires, type);
}

int alarm_timer_nsleep(const clockid_t which_clock, int flags, const struct timespec64 *tsreq)
{
	enum alarmtimer_type type = clock2alarm(which_clock);
	if (!alarmtimer_get_rtcdev())
		return -EOPNOTSUPP;
	if (flags & ~TIMER_ABSTIME)
		return -EINVAL;
	if (!capable(CAP_WAKE_ALARM))
		return -EPERM;
	struct alarm alarm;
	alarm_init(&alarm, type, alarmtimer_nsleep_wakeup);
	ktime_t exp = timespec64_to_ktime(*tsreq);
	if (flags != TIMER_ABSTIME)
		exp = ktime_add_safe(alarm_bases[type].get_ktime(), exp);
	int ret = alarmtimer_do_nsleep(&alarm, exp, type);
	if (ret != -ERESTART_RESTARTBLOCK)
		return ret;
	// An absolute sleep can simply be repeated with the same arguments, as its deadline does not
	// move, and needs no restart block.
	if (flags == TIMER_ABSTIME)
		return -ERESTARTNOHAND;
	struct restart_block *restart = &current->restart_block;
	restart->fn = alarm_timer_nsleep_restart;
	restart->nanosleep.clockid = type;
	restart->nanosleep.expires = (u64)exp;
	return ret;
}

} // namespace

// Prepares an alarm without starting it. It marks the alarm as not queued, so it must not be used
// on one that is still active.
void alarm_init(struct alarm *alarm, enum alarmtimer_type type, enum alarmtimer_restart (*function)(struct alarm *, ktime_t))
{
	hrtimer_init(&alarm->timer, alarm_bases[type].base_clockid, HRTIMER_MODE_ABS);
	alarm->timer.function = alarmtimer_fired;
	timerqueue_init(&alarm->node);
	alarm->function = function;
	alarm->type = type;
	alarm->state = ALARMTIMER_STATE_INACTIVE;
}

void alarm_start(struct alarm *alarm, ktime_t start)
{
	struct alarm_clock_base *base = &alarm_bases[alarm->type];
	unsigned long flags;
	// The queue and the hrtimer change under one lock, so that the expiry a suspend looks at
	// matches the one the hrtimer runs to.
	spin_lock_irqsave(&base->lock, flags);
	alarm->node.expires = start;
	alarmtimer_enqueue(base, alarm);
	hrtimer_start(&alarm->timer, alarm->node.expires, HRTIMER_MODE_ABS);
	spin_unlock_irqrestore(&base->lock, flags);
}

void alarm_start_relative(struct alarm *alarm, ktime_t start)
{
	struct alarm_clock_base *base = &alarm_bases[alarm->type];
	alarm_start(alarm, ktime_add_safe(start, base->get_ktime()));
}

// Starts the alarm again at the expiry already stored in its node.
void alarm_restart(struct alarm *alarm)
{
	struct alarm_clock_base *base = &alarm_bases[alarm->type];
	unsigned long flags;
	spin_lock_irqsave(&base->lock, flags);
	hrtimer_set_expires(&alarm->timer, alarm->node.expires);
	hrtimer_start(&alarm->timer, alarm->node.expires, HRTIMER_MODE_ABS);
	alarmtimer_enqueue(base, alarm);
	spin_unlock_irqrestore(&base->lock, flags);
}

int alarm_try_to_cancel(struct alarm *alarm)
{
	struct alarm_clock_base *base = &alarm_bases[alarm->type];
	unsigned long flags;
	spin_lock_irqsave(&base->lock, flags);
	// Must not wait here: a running alarmtimer_fired needs base->lock to finish, and waiting for
	// it with the lock held would deadlock. A negative result leaves the queue to that callback.
	int ret = hrtimer_try_to_cancel(&alarm->timer);
	if (ret >= 0)
		alarmtimer_dequeue(base, alarm);
	spin_unlock_irqrestore(&base->lock, flags);
	return ret;
}

// Retries until the callback is no longer running, with the lock released between attempts.
// Calling it from the alarm's own handler would therefore never return.
int alarm_cancel(struct alarm *alarm)
{
	for (;;) {
		int ret = alarm_try_to_cancel(alarm);
		if (ret >= 0)
			return ret;
		cpu_relax();
	}
}

// Moves the expiry past now in whole intervals and returns how many it took, or 0 if it is not yet
// due. The alarm must not be queued, since its sort key changes, and the interval must be
// positive.
u64 alarm_forward(struct alarm *alarm, ktime_t now, ktime_t interval)
{
	ktime_t delta = now - alarm->node.expires;
	if (delta < 0)
		return 0;
	u64 overrun = 1;
	// With expiry 100, interval 30 and now 170, delta is 70: two intervals lead to 160, still not
	// past now, so a third gives 190 and the result is 3. At now 110 this block is skipped, giving
	// 130 and 1.
	if (unlikely(delta >= interval)) {
		s64 incr = interval;
		overrun = (u64)(delta / incr);
		alarm->node.expires = ktime_add_safe(alarm->node.expires, (ktime_t)(incr * (s64)overrun));
		if (alarm->node.expires > now)
			return overrun;
		// This time it was a whole interval short of passing now.
		overrun++;
	}
	alarm->node.expires = ktime_add_safe(alarm->node.expires, interval);
	return overrun;
}

u64 alarm_forward_now(struct alarm *alarm, ktime_t interval)
{
	struct alarm_clock_base *base = &alarm_bases[alarm->type];
	return alarm_forward(alarm, base->get_ktime(), interval);
}

// Negative if the alarm is overdue.
ktime_t alarm_expires_remaining(const struct alarm *alarm)
{
	struct alarm_clock_base *base = &alarm_bases[alarm->type];
	return alarm->node.expires - base->get_ktime();
}

// The alarm driver and the binding: the class exists from the subsystem level on, and the
// interface also sees the RTCs registered before it.
static int alarmtimer_init(void)
{
	// No handler is needed: the RTC timer only has to wake the hardware, and the alarms themselves
	// fire through their hrtimers.
	rtc_timer_init(&rtctimer, nullptr, nullptr);
	int err = platform_driver_register(&alarmtimer_driver);
	if (err)
		return err;
	// Without an RTC class there is nothing to bind, but that is no error, as alarms still work
	// while the system runs.
	if (IS_ERR_OR_NULL(rtc_class))
		return 0;
	alarmtimer_rtc_interface.class_ = rtc_class;
	return class_interface_register(&alarmtimer_rtc_interface);
}
device_initcall(alarmtimer_init);

// Null until an RTC is bound. The alarm clocks also use this as their test for whether they can
// wake the system.
struct rtc_device *alarmtimer_get_rtcdev(void)
{
	unsigned long flags;
	spin_lock_irqsave(&rtcdev_lock, flags);
	struct rtc_device *ret = rtcdev;
	spin_unlock_irqrestore(&rtcdev_lock, flags);
	return ret;
}

ktime_t alarm_timer_now(struct k_itimer *timr)
{
	return alarm_bases[timr->it.alarm.alarmtimer.type].get_ktime();
}

// Operations not listed are null; there is no set operation, so the time cannot be set through the
// alarm clocks.
const struct k_clock alarm_clock = {
	.getres = alarm_clock_getres,
	.get = alarm_clock_get_timespec,
	.timer_create = alarm_timer_create,
	.nanosleep = alarm_timer_nsleep,
	.timer_set = common_timer_set,
	.timer_delete = common_timer_del,
	.timer_get = common_timer_get,
	.timer_rearm = alarm_timer_rearm,
	.timer_forward = alarm_timer_forward,
	.timer_remaining = alarm_timer_remaining,
	.timer_try_to_cancel = alarm_timer_try_to_cancel,
	.timer_arm = alarm_timer_arm,
	.timer_wait_running = alarm_timer_wait_running,
};
