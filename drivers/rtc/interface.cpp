// The RTC interface: reading and setting the time and the alarm through the driver, the
// queue of timers in RTC time that share the one hardware alarm, and the emulated update and
// periodic interrupts. Every driver call and queue change runs under `ops_lock`; the events
// readers see are kept under `irq_lock`, since drivers report them from interrupts.
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/fasync.h>
#include <ombri/hrtimer.h>
#include <ombri/ktime.h>
#include <ombri/pm_wakeup.h>
#include <ombri/printk.h>
#include <ombri/rtc.h>
#include <ombri/sched.h>
#include <ombri/signal.h>
#include <ombri/string.h>
#include <ombri/timekeeping.h>
#include <ombri/workqueue.h>
#include <asm/processor.h>
#include <uapi/ombri/siginfo.h>
#define TRACE_EVENT_CREATE
#include <trace/events/rtc.h>

#include "rtc_core.h"

namespace {

// A raw time outside the window the start year puts it in is one range further on.
void rtc_add_offset(struct rtc_device *rtc, struct rtc_time *tm)
{
	if (!rtc->offset_secs)
		return;
	time64_t secs = rtc_tm_to_time64(tm);
	if (secs >= rtc->start_secs && secs <= (time64_t)rtc->range_max)
		return;
	// With a range of 0 to 99 and a start of 40, offset_secs is 100: a raw 70 stays 70, but a raw
	// 20 lies before the start and reads as 120.
	rtc_time64_to_tm(secs + rtc->offset_secs, tm);
}

void rtc_subtract_offset(struct rtc_device *rtc, struct rtc_time *tm)
{
	if (!rtc->offset_secs)
		return;
	time64_t secs = rtc_tm_to_time64(tm);
	if (secs <= (time64_t)rtc->range_max)
		return;
	// The way back in the same example: 120 is past 99 and is written as 20, while 70 goes out
	// unchanged.
	rtc_time64_to_tm(secs - rtc->offset_secs, tm);
}

int rtc_valid_range(struct rtc_device *rtc, struct rtc_time *tm)
{
	if (rtc->range_min == (time64_t)rtc->range_max)
		return 0;
	time64_t time = rtc_tm_to_time64(tm);
	// A start time moves the window but keeps its length: a range of 0 to 99 with a start of 40
	// accepts 40 to 139.
	time64_t range_min = rtc->set_start_time ? rtc->start_secs : rtc->range_min;
	timeu64_t range_max = rtc->set_start_time ? (timeu64_t)(rtc->start_secs + ((time64_t)rtc->range_max - rtc->range_min))
						  : rtc->range_max;
	// range_max is unsigned, so the sign is tested before the cast; otherwise a time of -1 would
	// turn into a huge number and fail even where range_min allows it.
	if (time < range_min || (time > 0 && (timeu64_t)time > range_max))
		return -ERANGE;
	return 0;
}

// Needs ops_lock held. The result has the offset applied, so it can be compared directly with the
// timers' expiry times.
int __rtc_read_time(struct rtc_device *rtc, struct rtc_time *tm)
{
	if (!rtc->ops)
		return -ENODEV;
	if (!rtc->ops->read_time)
		return -EINVAL;
	memset(tm, 0, sizeof(*tm));
	int err = rtc->ops->read_time(rtc->dev.parent, tm);
	if (err < 0) {
		dev_dbg(&rtc->dev, "read_time: fail to read: %d\n", err);
		return err;
	}
	rtc_add_offset(rtc, tm);
	err = rtc_valid_tm(tm);
	if (err < 0)
		dev_dbg(&rtc->dev, "read_time: rtc_time isn't valid\n");
	return err;
}

// Needs ops_lock held. Callers must tell -ETIME, which means the time has already come, from real
// failures.
int __rtc_set_alarm(struct rtc_device *rtc, struct rtc_wkalrm *alarm)
{
	int err = rtc_valid_tm(&alarm->time);
	if (err)
		return err;
	time64_t scheduled = rtc_tm_to_time64(&alarm->time);
	struct rtc_time tm;
	err = __rtc_read_time(rtc, &tm);
	if (err)
		return err;
	// An alarm at or before now would never fire: the caller runs the work instead.
	if (scheduled <= rtc_tm_to_time64(&tm))
		return -ETIME;
	// From here alarm->time holds the chip's own time, changed in the caller's struct, so the
	// comparison with now has to come first.
	rtc_subtract_offset(rtc, &alarm->time);
	if (!rtc->ops)
		err = -ENODEV;
	else if (!rtc->ops->set_alarm)
		err = -EINVAL;
	else
		err = rtc->ops->set_alarm(rtc->dev.parent, alarm);
	trace_rtc_set_alarm(rtc_tm_to_time64(&alarm->time), err);
	return err;
}

void rtc_alarm_disable(struct rtc_device *rtc)
{
	if (!rtc->ops || !rtc->ops->alarm_irq_enable)
		return;
	int err = rtc->ops->alarm_irq_enable(rtc->dev.parent, false);
	trace_rtc_alarm_irq_enable(0, err);
}

// Puts the timer in the queue; when it is the earliest, the hardware alarm takes its time.
int rtc_timer_enqueue(struct rtc_device *rtc, struct rtc_timer *timer)
{
	struct timerqueue_node *next = timerqueue_getnext(&rtc->timerqueue);
	struct rtc_time tm;
	// Read before anything is changed, so a failure leaves the queue as it was.
	int err = __rtc_read_time(rtc, &tm);
	if (err)
		return err;
	ktime_t now = rtc_tm_to_ktime(tm);
	// Timers already due wait for the work, which is on its way: skip them.
	while (next) {
		if (next->expires >= now)
			break;
		next = timerqueue_iterate_next(next);
	}
	timer->enabled = 1;
	timerqueue_add(&rtc->timerqueue, &timer->node);
	trace_rtc_timer_enqueue(timer);
	// next is now the earliest timer not yet due. With timers at 100 and 200 and the clock at 120,
	// a new one at 150 comes before 200, so the hardware is set for 150 although 100 still heads
	// the queue.
	if (!next || timer->node.expires < next->expires) {
		struct rtc_wkalrm alarm = {};
		alarm.time = rtc_ktime_to_tm(timer->node.expires);
		alarm.enabled = 1;
		err = __rtc_set_alarm(rtc, &alarm);
		if (err == -ETIME) {
			// The new timer is already due and stays queued for the work to fire. The parent is
			// kept awake until the pm_relax at the end of that work.
			pm_stay_awake(rtc->dev.parent);
			schedule_work(&rtc->irqwork);
		} else if (err) {
			// Any other error undoes the insertion, so a failed call leaves the timer neither
			// queued nor marked enabled.
			timerqueue_del(&rtc->timerqueue, &timer->node);
			trace_rtc_timer_dequeue(timer);
			timer->enabled = 0;
			return err;
		}
	}
	return 0;
}

// Needs ops_lock held and the timer in the queue, which callers make sure of by testing enabled.
void rtc_timer_remove(struct rtc_device *rtc, struct rtc_timer *timer)
{
	// The head is noted before the removal: if another timer was first, the hardware alarm is not
	// this one's and stays untouched.
	struct timerqueue_node *next = timerqueue_getnext(&rtc->timerqueue);
	timerqueue_del(&rtc->timerqueue, &timer->node);
	trace_rtc_timer_dequeue(timer);
	timer->enabled = 0;
	if (next != &timer->node)
		return;
	next = timerqueue_getnext(&rtc->timerqueue);
	if (!next) {
		rtc_alarm_disable(rtc);
		return;
	}
	struct rtc_wkalrm alarm = {};
	alarm.time = rtc_ktime_to_tm(next->expires);
	alarm.enabled = 1;
	if (__rtc_set_alarm(rtc, &alarm) == -ETIME) {
		pm_stay_awake(rtc->dev.parent);
		schedule_work(&rtc->irqwork);
	}
}

void rtc_handle_legacy_irq(struct rtc_device *rtc, unsigned long num, unsigned long mode)
{
	unsigned long flags;
	spin_lock_irqsave(&rtc->irq_lock, flags);
	// The count sits above the low byte: one event on an empty word gives 0x100 plus its flags,
	// and two more bring the count part to 0x300. Flags of different kinds pile up until a read
	// clears the word.
	rtc->irq_data = (rtc->irq_data + (num << 8)) | (RTC_IRQF | mode);
	spin_unlock_irqrestore(&rtc->irq_lock, flags);
	wake_up_interruptible(&rtc->irq_queue);
	kill_fasync(&rtc->async_queue, SIGIO, POLL_IN);
}

// -1 while the periodic timer's callback runs: the caller tries again.
int rtc_update_hrtimer(struct rtc_device *rtc, int enabled)
{
	if (hrtimer_try_to_cancel(&rtc->pie_timer) < 0)
		return -1;
	// At 64 Hz the period is 1000000000 / 64 = 15625000 ns.
	if (enabled)
		hrtimer_start(&rtc->pie_timer, (ktime_t)(NSEC_PER_SEC / rtc->irq_freq), HRTIMER_MODE_REL);
	return 0;
}

} // namespace

int rtc_read_time(struct rtc_device *rtc, struct rtc_time *tm)
{
	// A signal during the wait for the lock ends the call with an error, and tm is then not filled
	// in.
	int err = mutex_lock_interruptible(&rtc->ops_lock);
	if (err)
		return err;
	err = __rtc_read_time(rtc, tm);
	mutex_unlock(&rtc->ops_lock);
	trace_rtc_read_time(rtc_tm_to_time64(tm), err);
	return err;
}
EXPORT_SYMBOL_GPL(rtc_read_time);

int rtc_set_time(struct rtc_device *rtc, struct rtc_time *tm)
{
	int err = rtc_valid_tm(tm);
	if (err)
		return err;
	err = rtc_valid_range(rtc, tm);
	if (err)
		return err;
	// The range check works on the shifted time and so comes first. After this line the caller's
	// tm holds the chip's time.
	rtc_subtract_offset(rtc, tm);
	// The update timer counts whole seconds of the old time: stopped here, it starts again
	// at the next whole second of the new one.
	bool uie = rtc->uie_rtctimer.enabled;
	if (uie) {
		// Done before ops_lock is taken, because rtc_update_irq_enable takes it too.
		err = rtc_update_irq_enable(rtc, 0);
		if (err)
			return err;
	}
	err = mutex_lock_interruptible(&rtc->ops_lock);
	if (err)
		return err;
	if (!rtc->ops)
		err = -ENODEV;
	else if (!rtc->ops->set_time)
		err = -EINVAL;
	else
		err = rtc->ops->set_time(rtc->dev.parent, tm);
	// Timers are due by the new time now.
	pm_stay_awake(rtc->dev.parent);
	mutex_unlock(&rtc->ops_lock);
	// The work fires whatever is due by the new time and programs the hardware alarm for the next
	// timer.
	schedule_work(&rtc->irqwork);
	// Also runs after a failed set_time, so update events come back either way; the earlier error
	// is the one returned.
	if (uie) {
		int uerr = rtc_update_irq_enable(rtc, 1);
		if (!err)
			err = uerr;
	}
	trace_rtc_set_time(rtc_tm_to_time64(tm), err);
	return err;
}
EXPORT_SYMBOL_GPL(rtc_set_time);

// Asks the chip itself, whereas rtc_read_alarm reports the timer kept in memory. Call it without
// ops_lock, which it takes and drops for each reading.
int __rtc_read_alarm(struct rtc_device *rtc, struct rtc_wkalrm *alarm)
{
	struct rtc_time before, now;
	int first_time = 1;
	time64_t t_now, t_alm;
	enum { none, day, month, year } missing = none;
	int err;
	// The hardware may keep only some fields (-1 elsewhere): they come from the time read
	// around the alarm, twice if a second boundary fell between.
	err = rtc_read_time(rtc, &before);
	if (err < 0)
		return err;
	do {
		// The minute, hour, month or year changed during the last round, so the alarm may belong
		// to either side of the change. The later reading becomes the new starting point.
		if (!first_time)
			memcpy(&before, &now, sizeof(before));
		first_time = 0;
		err = mutex_lock_interruptible(&rtc->ops_lock);
		if (err)
			return err;
		if (!rtc->ops || !rtc->ops->read_alarm) {
			err = !rtc->ops ? -ENODEV : -EINVAL;
		} else {
			alarm->enabled = 0;
			alarm->pending = 0;
			// Presetting -1 shows afterwards which fields the driver filled in.
			alarm->time.tm_sec = alarm->time.tm_min = alarm->time.tm_hour = -1;
			alarm->time.tm_mday = alarm->time.tm_mon = alarm->time.tm_year = -1;
			alarm->time.tm_wday = alarm->time.tm_yday = alarm->time.tm_isdst = -1;
			err = rtc->ops->read_alarm(rtc->dev.parent, alarm);
		}
		mutex_unlock(&rtc->ops_lock);
		if (err)
			return err;
		err = rtc_read_time(rtc, &now);
		if (err < 0)
			return err;
	} while (before.tm_min != now.tm_min || before.tm_hour != now.tm_hour || before.tm_mon != now.tm_mon ||
		 before.tm_year != now.tm_year);
	// A clock that keeps every field needs no completing.
	if (rtc_valid_tm(&alarm->time) == 0) {
		rtc_add_offset(rtc, &alarm->time);
		return 0;
	}
	if (alarm->time.tm_sec == -1)
		alarm->time.tm_sec = now.tm_sec;
	if (alarm->time.tm_min == -1)
		alarm->time.tm_min = now.tm_min;
	if (alarm->time.tm_hour == -1)
		alarm->time.tm_hour = now.tm_hour;
	if (alarm->time.tm_mday < 1 || alarm->time.tm_mday > 31) {
		alarm->time.tm_mday = now.tm_mday;
		missing = day;
	}
	if ((unsigned int)alarm->time.tm_mon >= 12) {
		alarm->time.tm_mon = now.tm_mon;
		// missing keeps the smallest date unit the chip lacks, since that decides how far a past
		// alarm moves on: with both day and month absent it stays at day.
		if (missing == none)
			missing = month;
	}
	if (alarm->time.tm_year == -1) {
		alarm->time.tm_year = now.tm_year;
		if (missing == none)
			missing = year;
	}
	err = rtc_valid_tm(&alarm->time);
	if (err)
		goto done;
	t_now = rtc_tm_to_time64(&now);
	t_alm = rtc_tm_to_time64(&alarm->time);
	if (t_now < t_alm)
		goto done;
	switch (missing) {
	case day:
		// If the chip keeps only 07:00 and it is 15:00 on the 10th, the completed alarm is 07:00
		// on the 10th, already past, so it moves to the 11th.
		t_alm += 24 * 60 * 60;
		rtc_time64_to_tm(t_alm, &alarm->time);
		break;
	case month:
		// The day of the month is kept and months too short for it are skipped: a passed alarm on
		// 31 January goes to 31 March.
		do {
			if (alarm->time.tm_mon < 11) {
				alarm->time.tm_mon++;
			} else {
				alarm->time.tm_mon = 0;
				alarm->time.tm_year++;
			}
		} while (rtc_valid_tm(&alarm->time) != 0);
		break;
	case year:
		// A passed alarm on 29 February 2024 goes to 2028, the next year that has the date; other
		// dates stop after one step.
		do {
			alarm->time.tm_year++;
		} while (!is_leap_year((unsigned int)alarm->time.tm_year + 1900) && rtc_valid_tm(&alarm->time) != 0);
		break;
	default:
		dev_warn(&rtc->dev, "alarm rollover not handled\n");
	}
	err = rtc_valid_tm(&alarm->time);
done:
	if (err && alarm->enabled)
		dev_warn(&rtc->dev, "invalid alarm value: %ptR\n", &alarm->time);
	return err;
}

int rtc_read_alarm(struct rtc_device *rtc, struct rtc_wkalrm *alarm)
{
	int err = mutex_lock_interruptible(&rtc->ops_lock);
	if (err)
		return err;
	if (!rtc->ops) {
		err = -ENODEV;
	} else if (!rtc->ops->read_alarm) {
		err = -EINVAL;
	} else {
		memset(alarm, 0, sizeof(*alarm));
		// Taken from the queue's timer without a call to the driver, so it is the alarm as last
		// set, with the offset already applied.
		alarm->enabled = (unsigned char)rtc->aie_timer.enabled;
		alarm->time = rtc_ktime_to_tm(rtc->aie_timer.node.expires);
	}
	mutex_unlock(&rtc->ops_lock);
	trace_rtc_read_alarm(rtc_tm_to_time64(&alarm->time), err);
	return err;
}
EXPORT_SYMBOL_GPL(rtc_read_alarm);

int rtc_set_alarm(struct rtc_device *rtc, struct rtc_wkalrm *alarm)
{
	if (!rtc->ops)
		return -ENODEV;
	if (!rtc->ops->set_alarm)
		return -EINVAL;
	int err = rtc_valid_tm(&alarm->time);
	if (err)
		return err;
	err = rtc_valid_range(rtc, &alarm->time);
	if (err)
		return err;
	err = mutex_lock_interruptible(&rtc->ops_lock);
	if (err)
		return err;
	// The queue is ordered by expires, so the timer has to leave it before that value changes.
	if (rtc->aie_timer.enabled)
		rtc_timer_remove(rtc, &rtc->aie_timer);
	rtc->aie_timer.node.expires = rtc_tm_to_ktime(alarm->time);
	rtc->aie_timer.period = 0;
	// A disabled alarm still keeps its time in the timer, ready for rtc_alarm_irq_enable.
	if (alarm->enabled)
		err = rtc_timer_enqueue(rtc, &rtc->aie_timer);
	mutex_unlock(&rtc->ops_lock);
	return err;
}
EXPORT_SYMBOL_GPL(rtc_set_alarm);

int rtc_initialize_alarm(struct rtc_device *rtc, struct rtc_wkalrm *alarm)
{
	struct rtc_time now;
	// Read before the lock is taken, as rtc_read_time takes ops_lock itself.
	int err = rtc_read_time(rtc, &now);
	if (err)
		return err;
	err = rtc_valid_tm(&alarm->time);
	if (err)
		return err;
	err = mutex_lock_interruptible(&rtc->ops_lock);
	if (err)
		return err;
	rtc->aie_timer.node.expires = rtc_tm_to_ktime(alarm->time);
	rtc->aie_timer.period = 0;
	// The hardware alarm is already programmed: only a future one joins the queue.
	if (alarm->enabled && rtc_tm_to_ktime(now) < rtc->aie_timer.node.expires) {
		rtc->aie_timer.enabled = 1;
		timerqueue_add(&rtc->timerqueue, &rtc->aie_timer.node);
		trace_rtc_timer_enqueue(&rtc->aie_timer);
	}
	mutex_unlock(&rtc->ops_lock);
	return err;
}
EXPORT_SYMBOL_GPL(rtc_initialize_alarm);

// enabled has to be 0 or 1: it is compared with the timer's flag, and a 2 would look like a change
// and queue a timer that is already in.
int rtc_alarm_irq_enable(struct rtc_device *rtc, unsigned int enabled)
{
	int err = mutex_lock_interruptible(&rtc->ops_lock);
	if (err)
		return err;
	if (!rtc->ops)
		err = -ENODEV;
	else if (!rtc->ops->set_alarm)
		err = -EINVAL;
	else if ((unsigned int)rtc->aie_timer.enabled != enabled) {
		if (!enabled)
			rtc_timer_remove(rtc, &rtc->aie_timer);
		else if (!rtc->aie_timer.node.expires)
			err = -EINVAL; // no alarm time was ever set
		else
			err = rtc_timer_enqueue(rtc, &rtc->aie_timer);
	}
	mutex_unlock(&rtc->ops_lock);
	trace_rtc_alarm_irq_enable(enabled, err);
	return err;
}
EXPORT_SYMBOL_GPL(rtc_alarm_irq_enable);

int rtc_update_irq_enable(struct rtc_device *rtc, unsigned int enabled)
{
	int err = mutex_lock_interruptible(&rtc->ops_lock);
	if (err)
		return err;
	if (rtc->uie_unsupported || !rtc->ops || !rtc->ops->set_alarm) {
		err = -EINVAL;
	} else if ((unsigned int)rtc->uie_rtctimer.enabled != enabled) {
		if (enabled) {
			struct rtc_time tm;
			err = __rtc_read_time(rtc, &tm);
			if (!err) {
				ktime_t onesec = ktime_set(1, 0);
				// A clock reading 100 puts the first event at 101, the next whole second, and the
				// period carries it on from there.
				rtc->uie_rtctimer.node.expires = rtc_tm_to_ktime(tm) + onesec;
				rtc->uie_rtctimer.period = onesec;
				err = rtc_timer_enqueue(rtc, &rtc->uie_rtctimer);
			}
		} else {
			rtc_timer_remove(rtc, &rtc->uie_rtctimer);
		}
	}
	mutex_unlock(&rtc->ops_lock);
	return err;
}
EXPORT_SYMBOL_GPL(rtc_update_irq_enable);

// The work calls this and the update handler below with ops_lock held, so neither may call
// anything that takes it.
void rtc_aie_update_irq(struct rtc_device *rtc) { rtc_handle_legacy_irq(rtc, 1, RTC_AF); }

void rtc_uie_update_irq(struct rtc_device *rtc) { rtc_handle_legacy_irq(rtc, 1, RTC_UF); }

enum hrtimer_restart rtc_pie_update_irq(struct hrtimer *timer)
{
	struct rtc_device *rtc = container_of(timer, struct rtc_device, pie_timer);
	ktime_t period = (ktime_t)(NSEC_PER_SEC / rtc->irq_freq);
	// Moves the expiry past the present and returns how many periods went by, so a late callback
	// still reports the full count.
	u64 count = hrtimer_forward(timer, timer->base->get_time(), period);
	rtc_handle_legacy_irq(rtc, (unsigned long)count, RTC_PF);
	return HRTIMER_RESTART;
}

void rtc_update_irq(struct rtc_device *rtc, unsigned long num, unsigned long events)
{
	(void)num;
	(void)events;
	if (IS_ERR_OR_NULL(rtc))
		return;
	// The work finds which timers are due and reports their events.
	pm_stay_awake(rtc->dev.parent);
	schedule_work(&rtc->irqwork);
}
EXPORT_SYMBOL_GPL(rtc_update_irq);

int rtc_irq_set_state(struct rtc_device *rtc, int enabled)
{
	// Waits for a running callback to finish. It must not be called from that callback, nor with
	// irq_lock held, which the callback needs.
	while (rtc_update_hrtimer(rtc, enabled) < 0)
		cpu_relax();
	rtc->pie_enabled = enabled;
	trace_rtc_irq_set_state(enabled, 0);
	return 0;
}

int rtc_irq_set_freq(struct rtc_device *rtc, int freq)
{
	// Zero has to be refused because the period is found by dividing by irq_freq.
	if (freq <= 0 || freq > RTC_MAX_FREQ) {
		trace_rtc_irq_set_freq(freq, -EINVAL);
		return -EINVAL;
	}
	rtc->irq_freq = freq;
	// A running timer restarts at the new rate; a stopped one picks it up when it is next switched
	// on.
	while (rtc->pie_enabled && rtc_update_hrtimer(rtc, 1) < 0)
		cpu_relax();
	trace_rtc_irq_set_freq(freq, 0);
	return 0;
}

// Fires the due timers and then sets the hardware for the earliest one left. ops_lock is held
// throughout, including while the timers' functions run.
void rtc_timer_do_work(struct work_struct *work)
{
	struct rtc_device *rtc = container_of(work, struct rtc_device, irqwork);
	struct timerqueue_node *next;
	struct rtc_time tm;
	mutex_lock(&rtc->ops_lock);
again:
	if (__rtc_read_time(rtc, &tm)) {
		dev_dbg(&rtc->dev, "%s: unable to read the time\n", __func__);
		goto out;
	}
	{
		ktime_t now = rtc_tm_to_ktime(tm);
		while ((next = timerqueue_getnext(&rtc->timerqueue))) {
			if (next->expires > now)
				break;
			struct rtc_timer *timer = container_of(next, struct rtc_timer, node);
			timerqueue_del(&rtc->timerqueue, &timer->node);
			trace_rtc_timer_dequeue(timer);
			timer->enabled = 0;
			if (timer->func)
				timer->func(timer->rtc);
			trace_rtc_timer_fired(timer);
			if (timer->period) {
				// Adds one period and not the distance to now, so missed rounds are made up: an
				// update timer due at 100 with the clock at 103 fires for 100, 101, 102 and 103,
				// then waits for 104.
				timer->node.expires = timer->node.expires + timer->period;
				timer->enabled = 1;
				timerqueue_add(&rtc->timerqueue, &timer->node);
				trace_rtc_timer_enqueue(timer);
			}
		}
	}
	if (next) {
		struct rtc_wkalrm alarm = {};
		alarm.time = rtc_ktime_to_tm(next->expires);
		alarm.enabled = 1;
		// Allows one try and up to three more. -ETIME is not counted: the timer came due in the
		// meantime, so everything starts over with a fresh reading.
		int retry = 3;
		int err;
		for (;;) {
			err = __rtc_set_alarm(rtc, &alarm);
			if (err == -ETIME)
				goto again;
			if (!err || retry-- <= 0)
				break;
		}
		if (err) {
			// The driver will not take it: drop that timer rather than spin on it.
			struct rtc_timer *timer = container_of(next, struct rtc_timer, node);
			timerqueue_del(&rtc->timerqueue, &timer->node);
			trace_rtc_timer_dequeue(timer);
			timer->enabled = 0;
			dev_err(&rtc->dev, "__rtc_set_alarm: err=%d\n", err);
			// Starts over so that the next timer in the queue gets its turn at the alarm.
			goto again;
		}
	} else {
		rtc_alarm_disable(rtc);
	}
out:
	// Reached even when the time cannot be read, so the parent is not kept awake for good.
	pm_relax(rtc->dev.parent);
	mutex_unlock(&rtc->ops_lock);
}

// Must come before rtc_timer_start or rtc_timer_cancel, which both read enabled.
void rtc_timer_init(struct rtc_timer *timer, void (*f)(struct rtc_device *r), struct rtc_device *rtc)
{
	timerqueue_init(&timer->node);
	timer->enabled = 0;
	timer->func = f;
	timer->rtc = rtc;
}
EXPORT_SYMBOL_GPL(rtc_timer_init);

// expires is in RTC time and a period of 0 means a single shot. A time already past is accepted,
// and the work fires it soon after.
int rtc_timer_start(struct rtc_device *rtc, struct rtc_timer *timer, ktime_t expires, ktime_t period)
{
	mutex_lock(&rtc->ops_lock);
	if (timer->enabled)
		rtc_timer_remove(rtc, timer);
	timer->node.expires = expires;
	timer->period = period;
	int ret = rtc_timer_enqueue(rtc, timer);
	mutex_unlock(&rtc->ops_lock);
	return ret;
}
EXPORT_SYMBOL_GPL(rtc_timer_start);

// On return the timer is not queued and its function is not running, since the work holds ops_lock
// around that call. For the same reason the function must not call this itself.
void rtc_timer_cancel(struct rtc_device *rtc, struct rtc_timer *timer)
{
	mutex_lock(&rtc->ops_lock);
	if (timer->enabled)
		rtc_timer_remove(rtc, timer);
	mutex_unlock(&rtc->ops_lock);
}
EXPORT_SYMBOL_GPL(rtc_timer_cancel);

int rtc_read_offset(struct rtc_device *rtc, long *offset)
{
	if (!rtc->ops)
		return -ENODEV;
	if (!rtc->ops->read_offset)
		return -EINVAL;
	mutex_lock(&rtc->ops_lock);
	int ret = rtc->ops->read_offset(rtc->dev.parent, offset);
	mutex_unlock(&rtc->ops_lock);
	trace_rtc_read_offset(*offset, ret);
	return ret;
}

// This offset goes to the driver as given; it is not offset_secs, which shifts the range of times.
int rtc_set_offset(struct rtc_device *rtc, long offset)
{
	if (!rtc->ops)
		return -ENODEV;
	if (!rtc->ops->set_offset)
		return -EINVAL;
	mutex_lock(&rtc->ops_lock);
	int ret = rtc->ops->set_offset(rtc->dev.parent, offset);
	mutex_unlock(&rtc->ops_lock);
	trace_rtc_set_offset(offset, ret);
	return ret;
}
