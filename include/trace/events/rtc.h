/* Trace events of the real-time clocks, system "rtc". drivers/rtc/interface.cpp defines them. */
#ifndef TRACE_EVENTS_RTC_H
#define TRACE_EVENTS_RTC_H

#include <ombri/rtc.h>

/* Records clock operations with the error code each one ended with, and the queueing and firing of
   clock timers. Times, alarms and offsets go through shared classes that store the value beside
   its error; timers go through a class that copies their schedule. Nothing is filtered on failure,
   so a reader must check the error before relying on the value. */
#define TRACE_SYSTEM rtc
#include <ombri/trace_event_define.h>

/* Seconds are stored as one number and not split into a date: 86400 with no error prints "UTC
   (86400) (0)". */
DECLARE_EVENT_CLASS(rtc_time_alarm_class,
	TP_PROTO(time64_t secs, int err),
	TP_ARGS(secs, err),
	TP_STRUCT__entry(
		__field(time64_t, secs)
		__field(int, err)
	),
	TP_fast_assign(
		__entry->secs = secs;
		__entry->err = err;
	),
	TP_printk("UTC (%lld) (%d)", (long long)__entry->secs, __entry->err));

DEFINE_EVENT(rtc_time_alarm_class, rtc_set_time, TP_PROTO(time64_t secs, int err), TP_ARGS(secs, err));
DEFINE_EVENT(rtc_time_alarm_class, rtc_read_time, TP_PROTO(time64_t secs, int err), TP_ARGS(secs, err));
DEFINE_EVENT(rtc_time_alarm_class, rtc_set_alarm, TP_PROTO(time64_t secs, int err), TP_ARGS(secs, err));
DEFINE_EVENT(rtc_time_alarm_class, rtc_read_alarm, TP_PROTO(time64_t secs, int err), TP_ARGS(secs, err));

TRACE_EVENT(rtc_irq_set_freq,
	TP_PROTO(int freq, int err),
	TP_ARGS(freq, err),
	TP_STRUCT__entry(
		__field(int, freq)
		__field(int, err)
	),
	TP_fast_assign(
		__entry->freq = freq;
		__entry->err = err;
	),
	TP_printk("set RTC periodic IRQ frequency:%u (%d)", (unsigned int)__entry->freq, __entry->err));

/* The 2^N in the text is literal. The rate is not part of this record; rtc_irq_set_freq is the
   event that carries it. */
TRACE_EVENT(rtc_irq_set_state,
	TP_PROTO(int enabled, int err),
	TP_ARGS(enabled, err),
	TP_STRUCT__entry(
		__field(int, enabled)
		__field(int, err)
	),
	TP_fast_assign(
		__entry->enabled = enabled;
		__entry->err = err;
	),
	TP_printk("%s RTC 2^N Hz periodic IRQs (%d)", __entry->enabled ? "enable" : "disable", __entry->err));

TRACE_EVENT(rtc_alarm_irq_enable,
	TP_PROTO(unsigned int enabled, int err),
	TP_ARGS(enabled, err),
	TP_STRUCT__entry(
		__field(unsigned int, enabled)
		__field(int, err)
	),
	TP_fast_assign(
		__entry->enabled = enabled;
		__entry->err = err;
	),
	TP_printk("%s RTC alarm IRQ (%d)", __entry->enabled ? "enable" : "disable", __entry->err));

/* The offset is signed and printed as passed: -12 without an error reads "RTC offset: -12 (0)". */
DECLARE_EVENT_CLASS(rtc_offset_class,
	TP_PROTO(long offset, int err),
	TP_ARGS(offset, err),
	TP_STRUCT__entry(
		__field(long, offset)
		__field(int, err)
	),
	TP_fast_assign(
		__entry->offset = offset;
		__entry->err = err;
	),
	TP_printk("RTC offset: %ld (%d)", __entry->offset, __entry->err));

DEFINE_EVENT(rtc_offset_class, rtc_set_offset, TP_PROTO(long offset, int err), TP_ARGS(offset, err));
DEFINE_EVENT(rtc_offset_class, rtc_read_offset, TP_PROTO(long offset, int err), TP_ARGS(offset, err));

/* expires and period are copied because the timer may be rearmed or gone when the text is made.
   The pointer is then printed as an identity only and not followed, but timer must be valid when
   the event fires. */
DECLARE_EVENT_CLASS(rtc_timer_class,
	TP_PROTO(struct rtc_timer *timer),
	TP_ARGS(timer),
	TP_STRUCT__entry(
		__field(struct rtc_timer *, timer)
		__field(ktime_t, expires)
		__field(ktime_t, period)
	),
	TP_fast_assign(
		__entry->timer = timer;
		__entry->expires = timer->node.expires;
		__entry->period = timer->period;
	),
	TP_printk("RTC timer:(%p) expires:%lld period:%lld", (void *)__entry->timer, (long long)__entry->expires,
		  (long long)__entry->period));

/* The three timer events can be matched by the printed pointer, as long as the timer's memory has
   not been reused in between. */
DEFINE_EVENT(rtc_timer_class, rtc_timer_enqueue, TP_PROTO(struct rtc_timer *timer), TP_ARGS(timer));
DEFINE_EVENT(rtc_timer_class, rtc_timer_dequeue, TP_PROTO(struct rtc_timer *timer), TP_ARGS(timer));
DEFINE_EVENT(rtc_timer_class, rtc_timer_fired, TP_PROTO(struct rtc_timer *timer), TP_ARGS(timer));

#endif
