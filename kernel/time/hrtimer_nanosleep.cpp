// nanosleep and the sleeps of clock_nanosleep on the hrtimer clocks: an on-stack sleeper,
// the interruptible loop around it, and the restart that carries an interrupted relative
// sleep on as an absolute one, so a handler's run does not stretch the total.
#include <ombri/compat.h>
#include <ombri/errno.h>
#include <ombri/freezer.h>
#include <ombri/hrtimer.h>
#include <ombri/posix-timers.h>
#include <ombri/sched.h>
#include <ombri/signal.h>
#include <ombri/syscalls.h>
#include <ombri/task.h>
#include <ombri/timekeeping.h>
#include <ombri/uaccess.h>

int nanosleep_copyout(struct restart_block *restart, struct timespec64 *ts)
{
	switch (restart->nanosleep.type) {
	case TT_COMPAT:
		if (put_old_timespec32(ts, static_cast<struct old_timespec32 __user *>(restart->nanosleep.rmtp)))
			return -EFAULT;
		break;
	case TT_NATIVE:
		if (put_timespec64(ts, static_cast<struct __kernel_timespec __user *>(restart->nanosleep.rmtp)))
			return -EFAULT;
		break;
	default:
		BUG();
	}
	return -ERESTART_RESTARTBLOCK;
}

static int hrtimer_do_sleep(struct hrtimer_sleeper *t, enum hrtimer_mode mode)
{
	do {
		set_current_state(TASK_INTERRUPTIBLE);
		hrtimer_sleeper_start_expires(t, mode);
		if (likely(READ_ONCE(t->task)))
			freezable_schedule();
		hrtimer_cancel(&t->timer);
		mode = HRTIMER_MODE_ABS;
	} while (READ_ONCE(t->task) && !signal_pending(current));
	__set_current_state(TASK_RUNNING);

	if (!READ_ONCE(t->task))
		return 0;
	struct restart_block *restart = &current->restart_block;
	if (restart->nanosleep.type != TT_NONE) {
		ktime_t rem = hrtimer_expires_remaining(&t->timer);
		if (rem <= 0)
			return 0;
		struct timespec64 rmt = ktime_to_timespec64(rem);
		return nanosleep_copyout(restart, &rmt);
	}
	return -ERESTART_RESTARTBLOCK;
}

static long hrtimer_nanosleep_resume(struct restart_block *restart)
{
	struct hrtimer_sleeper t;
	hrtimer_init_sleeper(&t, restart->nanosleep.clockid, HRTIMER_MODE_ABS);
	hrtimer_set_expires(&t.timer, (ktime_t)restart->nanosleep.expires);
	int ret = hrtimer_do_sleep(&t, HRTIMER_MODE_ABS);
	return ret;
}

long hrtimer_nanosleep(const struct timespec64 *rqtp, const enum hrtimer_mode mode, const clockid_t clockid)
{
	// A real-time task asked for this time and gets it; others may be woken late by their
	// slack so that expiries coalesce.
	u64 slack = rt_task(current) ? 0 : current->timer_slack_ns;
	struct hrtimer_sleeper t;
	hrtimer_init_sleeper(&t, clockid, mode);
	hrtimer_set_expires_range_ns(&t.timer, timespec64_to_ktime(*rqtp), slack);
	long ret = hrtimer_do_sleep(&t, mode);
	if (ret != -ERESTART_RESTARTBLOCK)
		return ret;
	// An absolute sleep is simply made again; a relative one resumes towards the expiry
	// it had, not for its whole length again.
	if (mode == HRTIMER_MODE_ABS)
		return -ERESTARTNOHAND;
	struct restart_block *restart = &current->restart_block;
	restart->fn = hrtimer_nanosleep_resume;
	restart->nanosleep.clockid = t.timer.base->clockid;
	restart->nanosleep.expires = (u64)hrtimer_get_expires(&t.timer);
	return ret;
}

SYSCALL_DEFINE2(nanosleep, struct __kernel_timespec __user *, rqtp, struct __kernel_timespec __user *, rmtp)
{
	struct timespec64 tu;
	if (get_timespec64(&tu, rqtp))
		return -EFAULT;
	if (!timespec64_valid(&tu))
		return -EINVAL;
	struct restart_block *restart = &current->restart_block;
	restart->nanosleep.type = rmtp ? TT_NATIVE : TT_NONE;
	restart->nanosleep.rmtp = rmtp;
	return hrtimer_nanosleep(&tu, HRTIMER_MODE_REL, CLOCK_MONOTONIC);
}

COMPAT_SYSCALL_DEFINE2(nanosleep_time32, struct old_timespec32 __user *, rqtp, struct old_timespec32 __user *, rmtp)
{
	struct timespec64 tu;
	if (get_old_timespec32(&tu, rqtp))
		return -EFAULT;
	if (!timespec64_valid(&tu))
		return -EINVAL;
	struct restart_block *restart = &current->restart_block;
	restart->nanosleep.type = rmtp ? TT_COMPAT : TT_NONE;
	restart->nanosleep.rmtp = rmtp;
	return hrtimer_nanosleep(&tu, HRTIMER_MODE_REL, CLOCK_MONOTONIC);
}
