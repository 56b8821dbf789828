/* Trace events of the timer wheel and the high-resolution timers, system "timer".
 * kernel/time/timer.cpp defines them. */
#ifndef TRACE_EVENTS_TIMER_H
#define TRACE_EVENTS_TIMER_H

#include <ombri/hrtimer.h>
#include <ombri/pid.h>
#include <ombri/time64.h>
#include <ombri/timer.h>

/* Groups the events of both timer kinds and of the interval timers under "timer". Wheel timers are
   recorded in jiffies, high-resolution ones as ktime values in nanoseconds, so the time fields of
   the two kinds can't be compared directly. */
#define TRACE_SYSTEM timer
#include <ombri/trace_event_define.h>

/* Class for events that need only the timer's identity. The address is stored and never followed,
   so these events may fire when the timer's contents can no longer be read. The address is also
   the key that ties a record to the timer_start and timer_expire_entry records, which hold the
   function. */
DECLARE_EVENT_CLASS(timer_class,
	TP_PROTO(struct timer_list *timer),
	TP_ARGS(timer),
	TP_STRUCT__entry(
		__field(void *, timer)
	),
	TP_fast_assign(
		__entry->timer = timer;
	),
	TP_printk("timer=%p", __entry->timer));

/* The function is not part of this record; it first shows up in timer_start for the same address. */
DEFINE_EVENT(timer_class, timer_init, TP_PROTO(struct timer_list *timer), TP_ARGS(timer));

/* A timer went into a bucket: its CPU and bucket are the flag word's low and top bits. */
TRACE_EVENT(timer_start,
	TP_PROTO(struct timer_list *timer, unsigned long expires, unsigned int flags),
	TP_ARGS(timer, expires, flags),
	TP_STRUCT__entry(
		__field(void *, timer)
		__field(void *, function)
		__field(unsigned long, expires)
		__field(unsigned long, now)
		__field(unsigned int, flags)
	),
	TP_fast_assign(
		__entry->timer = timer;
		__entry->function = (void *)timer->function;
		__entry->expires = expires;
		__entry->now = jiffies;
		__entry->flags = flags;
	),
	TP_printk("timer=%p function=%ps expires=%lu [timeout=%ld] cpu=%u idx=%u flags=%s", __entry->timer,
		  __entry->function, __entry->expires, (long)__entry->expires - (long)__entry->now,
		  __entry->flags & TIMER_CPUMASK, __entry->flags >> TIMER_ARRAYSHIFT,
		  __print_flags(__entry->flags & (TIMER_MIGRATING | TIMER_DEFERRABLE | TIMER_PINNED | TIMER_IRQSAFE), "|",
				{ TIMER_MIGRATING, "M" }, { TIMER_DEFERRABLE, "D" }, { TIMER_PINNED, "P" },
				{ TIMER_IRQSAFE, "I" })));

/* A callback is about to run; baseclk is the wheel's clock it runs for. */
TRACE_EVENT(timer_expire_entry,
	TP_PROTO(struct timer_list *timer, unsigned long baseclk),
	TP_ARGS(timer, baseclk),
	TP_STRUCT__entry(
		__field(void *, timer)
		__field(unsigned long, now)
		__field(void *, function)
		__field(unsigned long, baseclk)
	),
	TP_fast_assign(
		__entry->timer = timer;
		__entry->now = jiffies;
		__entry->function = (void *)timer->function;
		__entry->baseclk = baseclk;
	),
	TP_printk("timer=%p function=%ps now=%lu baseclk=%lu", __entry->timer, __entry->function, __entry->now,
		  __entry->baseclk));

/* Closes the timer_expire_entry with the same address, and the time between the two records is the
   callback's run time. A callback may free its own timer, so nothing behind the pointer may be
   read here; a field added to timer_class that dereferences it would break this event. */
DEFINE_EVENT(timer_class, timer_expire_exit, TP_PROTO(struct timer_list *timer), TP_ARGS(timer));

/* Carries the address alone; the last timer_start with that address tells which function and
   expiry were dropped. */
DEFINE_EVENT(timer_class, timer_cancel, TP_PROTO(struct timer_list *timer), TP_ARGS(timer));

/* Turns a clock id into its name at print time. An id outside these four is still shown, but as a
   number. */
#define show_hrtimer_clockid(id) \
	__print_symbolic(id, { CLOCK_REALTIME, "CLOCK_REALTIME" }, { CLOCK_MONOTONIC, "CLOCK_MONOTONIC" }, \
			 { CLOCK_BOOTTIME, "CLOCK_BOOTTIME" }, { CLOCK_TAI, "CLOCK_TAI" })

/* __print_symbolic compares the whole value and not single bits, so each combination of ABS or REL
   with PINNED and SOFT needs a row of its own. A mode added to the enum prints as a bare number
   until it gets a row here. */
#define show_hrtimer_mode(mode) \
	__print_symbolic(mode, { HRTIMER_MODE_ABS, "ABS" }, { HRTIMER_MODE_REL, "REL" }, \
			 { HRTIMER_MODE_ABS_PINNED, "ABS|PINNED" }, { HRTIMER_MODE_REL_PINNED, "REL|PINNED" }, \
			 { HRTIMER_MODE_ABS_SOFT, "ABS|SOFT" }, { HRTIMER_MODE_REL_SOFT, "REL|SOFT" }, \
			 { HRTIMER_MODE_ABS_PINNED_SOFT, "ABS|PINNED|SOFT" }, \
			 { HRTIMER_MODE_REL_PINNED_SOFT, "REL|PINNED|SOFT" })

/* This is where a timer's clock is recorded. hrtimer_start leaves it out, so a reader needs this
   record to know which clock the later expiry values belong to. Clock and mode come from the
   arguments, so they are right even if the timer's fields are not filled in yet. */
TRACE_EVENT(hrtimer_init,
	TP_PROTO(struct hrtimer *hrtimer, clockid_t clockid, enum hrtimer_mode mode),
	TP_ARGS(hrtimer, clockid, mode),
	TP_STRUCT__entry(
		__field(void *, hrtimer)
		__field(clockid_t, clockid)
		__field(enum hrtimer_mode, mode)
	),
	TP_fast_assign(
		__entry->hrtimer = hrtimer;
		__entry->clockid = clockid;
		__entry->mode = mode;
	),
	TP_printk("hrtimer=%p clockid=%s mode=%s", __entry->hrtimer, show_hrtimer_clockid(__entry->clockid),
		  show_hrtimer_mode(__entry->mode)));

/* Both expiries are read from the timer, so they and the function must be set before this fires.
   softexpires is the earliest moment the timer may run and expires the latest one aimed at: a soft
   expiry of 1000000 ns with 50000 ns of slack gives 1050000, and without slack the two are equal.
   They are stored signed but printed unsigned, so a negative time would show as a huge number. */
TRACE_EVENT(hrtimer_start,
	TP_PROTO(struct hrtimer *hrtimer, enum hrtimer_mode mode),
	TP_ARGS(hrtimer, mode),
	TP_STRUCT__entry(
		__field(void *, hrtimer)
		__field(void *, function)
		__field(s64, expires)
		__field(s64, softexpires)
		__field(enum hrtimer_mode, mode)
	),
	TP_fast_assign(
		__entry->hrtimer = hrtimer;
		__entry->function = (void *)hrtimer->function;
		__entry->expires = hrtimer_get_expires(hrtimer);
		__entry->softexpires = hrtimer_get_softexpires(hrtimer);
		__entry->mode = mode;
	),
	TP_printk("hrtimer=%p function=%ps expires=%llu softexpires=%llu mode=%s", __entry->hrtimer,
		  __entry->function, (unsigned long long)__entry->expires, (unsigned long long)__entry->softexpires,
		  show_hrtimer_mode(__entry->mode)));

/* A callback is about to run, at `now` on its base's clock. */
TRACE_EVENT(hrtimer_expire_entry,
	TP_PROTO(struct hrtimer *hrtimer, ktime_t now),
	TP_ARGS(hrtimer, now),
	TP_STRUCT__entry(
		__field(void *, hrtimer)
		__field(s64, now)
		__field(void *, function)
	),
	TP_fast_assign(
		__entry->hrtimer = hrtimer;
		__entry->now = now;
		__entry->function = (void *)hrtimer->function;
	),
	TP_printk("hrtimer=%p function=%ps now=%llu", __entry->hrtimer, __entry->function,
		  (unsigned long long)__entry->now));

/* The high-resolution twin of timer_class: it keeps the address and never reads the timer behind
   it. */
DECLARE_EVENT_CLASS(hrtimer_class,
	TP_PROTO(struct hrtimer *hrtimer),
	TP_ARGS(hrtimer),
	TP_STRUCT__entry(
		__field(void *, hrtimer)
	),
	TP_fast_assign(
		__entry->hrtimer = hrtimer;
	),
	TP_printk("hrtimer=%p", __entry->hrtimer));

/* Ends the span opened by hrtimer_expire_entry for the same address. The callback may have freed
   or restarted the timer by now, which is why only the pointer's value is recorded. */
DEFINE_EVENT(hrtimer_class, hrtimer_expire_exit, TP_PROTO(struct hrtimer *hrtimer), TP_ARGS(hrtimer));

/* Function, expiry and mode are not repeated here; look them up in the last hrtimer_start with the
   same address. */
DEFINE_EVENT(hrtimer_class, hrtimer_cancel, TP_PROTO(struct hrtimer *hrtimer), TP_ARGS(hrtimer));

/* An interval timer was set: its new expiry (ns of its clock, 0 when off) and setting. */
TRACE_EVENT(itimer_state,
	TP_PROTO(int which, const struct itimerspec64 *value, unsigned long long expires),
	TP_ARGS(which, value, expires),
	TP_STRUCT__entry(
		__field(int, which)
		__field(unsigned long long, expires)
		__field(long, value_sec)
		__field(long, value_usec)
		__field(long, interval_sec)
		__field(long, interval_usec)
	),
	TP_fast_assign(
		__entry->which = which;
		__entry->expires = expires;
		__entry->value_sec = (long)value->it_value.tv_sec;
		__entry->value_usec = value->it_value.tv_nsec / NSEC_PER_USEC;
		__entry->interval_sec = (long)value->it_interval.tv_sec;
		__entry->interval_usec = value->it_interval.tv_nsec / NSEC_PER_USEC;
	),
	TP_printk("which=%d expires=%llu it_value=%ld.%ld it_interval=%ld.%ld", __entry->which, __entry->expires,
		  __entry->value_sec, __entry->value_usec, __entry->interval_sec, __entry->interval_usec));

/* An interval timer expired for the process `pid` (now in ns of its clock, 0 for ITIMER_REAL). */
TRACE_EVENT(itimer_expire,
	TP_PROTO(int which, struct pid *pid, unsigned long long now),
	TP_ARGS(which, pid, now),
	TP_STRUCT__entry(
		__field(int, which)
		__field(pid_t, pid)
		__field(unsigned long long, now)
	),
	TP_fast_assign(
		__entry->which = which;
		__entry->now = now;
		__entry->pid = pid_nr(pid);
	),
	TP_printk("which=%d pid=%d now=%llu", __entry->which, (int)__entry->pid, __entry->now));

#endif
