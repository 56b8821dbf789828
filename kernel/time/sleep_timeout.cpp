// Bounded sleeps: schedule_timeout and msleep on the timer wheel, usleep_range and
// schedule_hrtimeout on hrtimers.
//
// Every sleeper here sets its task state before arming its timer, so a timer that fires
// before the task reaches schedule() has already made it runnable and schedule() returns
// at once: nothing is lost to that race. The timers live on the caller's stack, which is
// why each sleep ends with a deletion or cancel that waits for a running callback.
#include <ombri/sched.h>
#include <ombri/bug.h>
#include <ombri/delay.h>
#include <ombri/errno.h>
#include <ombri/hrtimer.h>
#include <ombri/jiffies.h>
#include <ombri/printk.h>
#include <ombri/signal.h>
#include <ombri/timekeeping.h>
#include <ombri/timer.h>
#include <asm/processor.h>

namespace {

struct process_timer {
	struct timer_list timer;
	struct task_struct *task;
};

} // namespace

extern "C" void timeout_wake_task(struct timer_list *t)
{
	struct process_timer *timeout = from_timer(timeout, t, timer);
	wake_up_process(timeout->task);
}

__sched long schedule_timeout(long timeout)
{
	if (timeout == MAX_SCHEDULE_TIMEOUT) {
		schedule();
		return timeout;
	}
	if (timeout < 0) {
		pr_err("schedule_timeout: wrong timeout value %lx\n", (unsigned long)timeout);
		dump_stack();
		__set_current_state(TASK_RUNNING);
		return 0;
	}

	unsigned long expire = jiffies + (unsigned long)timeout;
	struct process_timer timer;
	timer.task = current;
	// No flags: the sleeper's timer sits on this CPU's standard base, never deferred.
	timer_setup(&timer.timer, timeout_wake_task, 0);
	mod_timer(&timer.timer, expire);
	schedule();
	// The callback may still be running on another CPU; the frame must outlive it.
	del_timer_sync(&timer.timer);

	long left = (long)(expire - jiffies);
	return left < 0 ? 0 : left;
}

static long schedule_timeout_in(long state, long timeout)
{
	__set_current_state(state);
	return schedule_timeout(timeout);
}

__sched long schedule_timeout_interruptible(long timeout) { return schedule_timeout_in(TASK_INTERRUPTIBLE, timeout); }
__sched long schedule_timeout_killable(long timeout) { return schedule_timeout_in(TASK_KILLABLE, timeout); }
__sched long schedule_timeout_uninterruptible(long timeout) { return schedule_timeout_in(TASK_UNINTERRUPTIBLE, timeout); }
__sched long schedule_timeout_idle(long timeout) { return schedule_timeout_in(TASK_IDLE, timeout); }

// The extra jiffy covers the part of the current jiffy already gone, so the sleep is never
// shorter than asked.
__sched void msleep(unsigned int msecs)
{
	unsigned long timeout = __msecs_to_jiffies(msecs) + 1;
	while (timeout)
		timeout = (unsigned long)schedule_timeout_uninterruptible((long)timeout);
}

__sched unsigned long msleep_interruptible(unsigned int msecs)
{
	unsigned long timeout = __msecs_to_jiffies(msecs) + 1;
	while (timeout && !signal_pending(current))
		timeout = (unsigned long)schedule_timeout_interruptible((long)timeout);
	return jiffies_to_msecs(timeout);
}

enum hrtimer_restart hrtimer_sleeper_wake(struct hrtimer *timer)
{
	struct hrtimer_sleeper *t = container_of(timer, struct hrtimer_sleeper, timer);
	struct task_struct *task = t->task;
	// Cleared first: the sleeper reads a null task as "the time ran out".
	WRITE_ONCE(t->task, nullptr);
	if (task)
		wake_up_process(task);
	return HRTIMER_NORESTART;
}

void hrtimer_init_sleeper(struct hrtimer_sleeper *sl, clockid_t clock_id, enum hrtimer_mode mode)
{
	hrtimer_init(&sl->timer, clock_id, mode);
	sl->timer.function = hrtimer_sleeper_wake;
	sl->task = current;
}

void hrtimer_sleeper_start_expires(struct hrtimer_sleeper *sl, enum hrtimer_mode mode)
{
	ktime_t soft = hrtimer_get_softexpires(&sl->timer);
	hrtimer_start_range_ns(&sl->timer, soft, (u64)(hrtimer_get_expires(&sl->timer) - soft), mode);
}

__sched int schedule_hrtimeout_range_clock(ktime_t *expires, u64 delta, enum hrtimer_mode mode, clockid_t clock_id)
{
	if (expires && *expires == 0) {
		__set_current_state(TASK_RUNNING);
		return 0;
	}
	if (!expires) {
		schedule();
		return -EINTR;
	}

	struct hrtimer_sleeper t;
	hrtimer_init_sleeper(&t, clock_id, mode);
	hrtimer_set_expires_range_ns(&t.timer, *expires, delta);
	hrtimer_sleeper_start_expires(&t, mode);
	if (READ_ONCE(t.task))
		schedule();

	while (hrtimer_try_to_cancel(&t.timer) == -1)
		cpu_relax();
	__set_current_state(TASK_RUNNING);
	return READ_ONCE(t.task) ? -EINTR : 0;
}

__sched int schedule_hrtimeout_range(ktime_t *expires, u64 delta, enum hrtimer_mode mode)
{
	return schedule_hrtimeout_range_clock(expires, delta, mode, CLOCK_MONOTONIC);
}

__sched int schedule_hrtimeout(ktime_t *expires, enum hrtimer_mode mode)
{
	return schedule_hrtimeout_range(expires, 0, mode);
}

void usleep_range(unsigned long min, unsigned long max)
{
	ktime_t exp = ktime_get() + (ktime_t)(min * NSEC_PER_USEC);
	// A range given backwards would put the hard expiry far beyond the soft one and the
	// sleep could last until then; it is taken as the exact sleep of min.
	u64 delta = max > min ? (u64)(max - min) * NSEC_PER_USEC : 0;
	for (;;) {
		__set_current_state(TASK_UNINTERRUPTIBLE);
		if (!schedule_hrtimeout_range(&exp, delta, HRTIMER_MODE_ABS))
			break;
	}
}
