// The POSIX clocks by id: the table of clock descriptions and the calls that read, set and
// adjust a clock and ask its resolution, native and 32-bit. The timers themselves and
// clock_nanosleep are in posix_timer.cpp.
#include <ombri/compat.h>
#include <ombri/errno.h>
#include <ombri/hrtimer.h>
#include <ombri/jiffies.h>
#include <ombri/posix-timers.h>
#include <ombri/syscalls.h>
#include <ombri/timekeeping.h>
#include <ombri/uaccess.h>
#include <uapi/ombri/timex.h>

#include "posix_timers_internal.h"

namespace {

// Handles clock calls by looking the id up as a k_clock description and calling the operation
// found there. clockid_to_kclock makes that choice, from the table for ids of zero and up and by
// the CLOCKFD bits for negative ones. An operation left out of a description is null: set and
// adjust are tested for that, while get and getres are called directly, so a description reachable
// by id must fill both. The system calls add the user copies, in native or 32-bit layout.
int posix_get_hrtimer_res(const clockid_t, struct timespec64 *tp)
{
	*tp = {0, (long)hrtimer_resolution};
	return 0;
}

// The coarse clocks move only with the tick.
int posix_get_coarse_res(const clockid_t, struct timespec64 *tp)
{
	*tp = ns_to_timespec64(TICK_NSEC);
	return 0;
}

int posix_get_realtime_timespec(const clockid_t, struct timespec64 *tp)
{
	ktime_get_real_ts64(tp);
	return 0;
}

// Setting the wall clock by id goes the settimeofday way, security hook included.
int posix_clock_realtime_set(const clockid_t, const struct timespec64 *tp)
{
	return do_sys_settimeofday64(tp, nullptr);
}

// Works on t in place, and a result of zero or more counts as success: the adjtime calls then copy
// the same structure back to the user.
int posix_clock_realtime_adj(const clockid_t, struct __kernel_timex *t)
{
	return do_adjtimex(t);
}

int posix_get_monotonic_timespec(const clockid_t, struct timespec64 *tp)
{
	ktime_get_ts64(tp);
	return 0;
}

int posix_get_monotonic_raw(const clockid_t, struct timespec64 *tp)
{
	ktime_get_raw_ts64(tp);
	return 0;
}

int posix_get_realtime_coarse(const clockid_t, struct timespec64 *tp)
{
	ktime_get_coarse_real_ts64(tp);
	return 0;
}

int posix_get_monotonic_coarse(const clockid_t, struct timespec64 *tp)
{
	ktime_get_coarse_ts64(tp);
	return 0;
}

// This clock is read as one nanosecond count, so it has to be split: 1,500,000,000 ns becomes 1 s
// and 500,000,000 ns.
int posix_get_boottime_timespec(const clockid_t, struct timespec64 *tp)
{
	*tp = ktime_to_timespec64(ktime_get_boottime());
	return 0;
}

int posix_get_tai_timespec(const clockid_t, struct timespec64 *tp)
{
	*tp = ktime_to_timespec64(ktime_get_clocktai());
	return 0;
}

// The timer operations of every clock whose timers are hrtimers.
#define HRTIMER_CLOCK_TIMERS                                                                      \
	.timer_create = common_timer_create, .nanosleep = common_nsleep, .timer_set = common_timer_set, \
	.timer_delete = common_timer_del, .timer_get = common_timer_get, .timer_rearm = common_hrtimer_rearm, \
	.timer_forward = common_hrtimer_forward, .timer_remaining = common_hrtimer_remaining,          \
	.timer_try_to_cancel = common_hrtimer_try_to_cancel, .timer_arm = common_hrtimer_arm,          \
	.timer_wait_running = common_timer_wait_running

// The one description in this file with set and adjust, so of those defined here it alone gets
// through settable_clock and adjustable_clock.
constexpr struct k_clock clock_realtime = {
	.getres = posix_get_hrtimer_res,
	.set = posix_clock_realtime_set,
	.get = posix_get_realtime_timespec,
	.adjust = posix_clock_realtime_adj,
	HRTIMER_CLOCK_TIMERS,
};

constexpr struct k_clock clock_monotonic = {
	.getres = posix_get_hrtimer_res,
	.get = posix_get_monotonic_timespec,
	HRTIMER_CLOCK_TIMERS,
};

// Without HRTIMER_CLOCK_TIMERS the timer and sleep members stay null, so this description serves
// reading only.
constexpr struct k_clock clock_monotonic_raw = {
	.getres = posix_get_hrtimer_res,
	.get = posix_get_monotonic_raw,
};

constexpr struct k_clock clock_realtime_coarse = {
	.getres = posix_get_coarse_res,
	.get = posix_get_realtime_coarse,
};

constexpr struct k_clock clock_monotonic_coarse = {
	.getres = posix_get_coarse_res,
	.get = posix_get_monotonic_coarse,
};

constexpr struct k_clock clock_tai = {
	.getres = posix_get_hrtimer_res,
	.get = posix_get_tai_timespec,
	HRTIMER_CLOCK_TIMERS,
};

constexpr struct k_clock clock_boottime = {
	.getres = posix_get_hrtimer_res,
	.get = posix_get_boottime_timespec,
	HRTIMER_CLOCK_TIMERS,
};

// Index = clock id; id 10 names no clock.
const struct k_clock *const posix_clocks[MAX_CLOCKS] = {
	&clock_realtime,	 // CLOCK_REALTIME
	&clock_monotonic,	 // CLOCK_MONOTONIC
	&clock_process,		 // CLOCK_PROCESS_CPUTIME_ID
	&clock_thread,		 // CLOCK_THREAD_CPUTIME_ID
	&clock_monotonic_raw,	 // CLOCK_MONOTONIC_RAW
	&clock_realtime_coarse,	 // CLOCK_REALTIME_COARSE
	&clock_monotonic_coarse, // CLOCK_MONOTONIC_COARSE
	&clock_boottime,	 // CLOCK_BOOTTIME
	&alarm_clock,		 // CLOCK_REALTIME_ALARM
	&alarm_clock,		 // CLOCK_BOOTTIME_ALARM
	nullptr,		 // 10
	&clock_tai,		 // CLOCK_TAI
};
// Entries are placed by position, so inserting a row would hand each later id the wrong clock. The
// check pins the ids on both sides of the empty slot.
static_assert(CLOCK_TAI == 11 && CLOCK_BOOTTIME_ALARM == 9, "the table is indexed by clock id");

} // namespace

// Returns null for an id that names no clock, which the callers here turn into -EINVAL. Id 11
// gives clock_tai; id 10 gives null, as does MAX_CLOCKS or more.
const struct k_clock *clockid_to_kclock(const clockid_t id)
{
	if (id < 0) {
		if ((id & CLOCKFD_MASK) == CLOCKFD)
			return &clock_posix_dynamic;
		// Any other negative id is taken as a CPU clock, with no further check of it here.
		return &clock_posix_cpu;
	}
	if (id >= MAX_CLOCKS)
		return nullptr;
	return posix_clocks[id];
}

namespace {

// The bodies the native and 32-bit calls share; each takes the kernel timespec and leaves
// the user copy to its caller.
int clock_get(const clockid_t which_clock, struct timespec64 *tp)
{
	const struct k_clock *kc = clockid_to_kclock(which_clock);
	if (!kc)
		return -EINVAL;
	// The id is passed along because one description can serve several ids, as alarm_clock does
	// for 8 and 9.
	return kc->get(which_clock, tp);
}

int clock_res(const clockid_t which_clock, struct timespec64 *tp)
{
	const struct k_clock *kc = clockid_to_kclock(which_clock);
	if (!kc)
		return -EINVAL;
	return kc->getres(which_clock, tp);
}

// Folds an unknown id and a clock that cannot be set into one null, so both end as -EINVAL.
const struct k_clock *settable_clock(const clockid_t which_clock)
{
	const struct k_clock *kc = clockid_to_kclock(which_clock);
	return kc && kc->set ? kc : nullptr;
}

const struct k_clock *adjustable_clock(const clockid_t which_clock)
{
	const struct k_clock *kc = clockid_to_kclock(which_clock);
	return kc && kc->adjust ? kc : nullptr;
}

} // namespace

SYSCALL_DEFINE2(clock_settime, const clockid_t, which_clock, const struct __kernel_timespec __user *, tp)
{
	// The clock is settled before user memory is touched, so a bad id together with a bad pointer
	// gives -EINVAL, not -EFAULT.
	const struct k_clock *kc = settable_clock(which_clock);
	if (!kc)
		return -EINVAL;
	struct timespec64 new_tp;
	if (get_timespec64(&new_tp, tp))
		return -EFAULT;
	return kc->set(which_clock, &new_tp);
}

SYSCALL_DEFINE2(clock_gettime, const clockid_t, which_clock, struct __kernel_timespec __user *, tp)
{
	struct timespec64 kernel_tp;
	int error = clock_get(which_clock, &kernel_tp);
	// On error kernel_tp may never have been written, so it must not be copied out: that would
	// hand stack contents to the user.
	if (!error && put_timespec64(&kernel_tp, tp))
		error = -EFAULT;
	return error;
}

SYSCALL_DEFINE2(clock_getres, const clockid_t, which_clock, struct __kernel_timespec __user *, tp)
{
	struct timespec64 rtn_tp;
	int error = clock_res(which_clock, &rtn_tp);
	// A null tp skips the copy, so a caller can ask just whether the id is valid: id 1 with null
	// gives 0, id 10 gives -EINVAL.
	if (!error && tp && put_timespec64(&rtn_tp, tp))
		error = -EFAULT;
	return error;
}

SYSCALL_DEFINE2(clock_adjtime, const clockid_t, which_clock, struct __kernel_timex __user *, utx)
{
	const struct k_clock *kc = adjustable_clock(which_clock);
	if (!kc)
		return -EINVAL;
	struct __kernel_timex ktx;
	if (copy_from_user(&ktx, utx, sizeof(ktx)))
		return -EFAULT;
	int err = kc->adjust(which_clock, &ktx);
	// Tests for zero or more, since a positive result is also a success and is returned as it is.
	// The adjustment is already made by now, so -EFAULT here does not mean that nothing changed.
	if (err >= 0 && copy_to_user(utx, &ktx, sizeof(ktx)))
		return -EFAULT;
	return err;
}

// The 32-bit table: the old 32-bit timespecs, and the time64 calls with the native layout
// (whose nanoseconds a 32-bit task fills only in the low half).
COMPAT_SYSCALL_DEFINE2(clock_settime32, clockid_t, which_clock, struct old_timespec32 __user *, tp)
{
	const struct k_clock *kc = settable_clock(which_clock);
	if (!kc)
		return -EINVAL;
	struct timespec64 ts;
	if (get_old_timespec32(&ts, tp))
		return -EFAULT;
	return kc->set(which_clock, &ts);
}

COMPAT_SYSCALL_DEFINE2(clock_gettime32, clockid_t, which_clock, struct old_timespec32 __user *, tp)
{
	struct timespec64 ts;
	int err = clock_get(which_clock, &ts);
	if (!err && put_old_timespec32(&ts, tp))
		err = -EFAULT;
	return err;
}

COMPAT_SYSCALL_DEFINE2(clock_getres_time32, clockid_t, which_clock, struct old_timespec32 __user *, tp)
{
	struct timespec64 ts;
	int err = clock_res(which_clock, &ts);
	if (!err && tp && put_old_timespec32(&ts, tp))
		return -EFAULT;
	return err;
}

COMPAT_SYSCALL_DEFINE2(clock_adjtime32, clockid_t, which_clock, struct old_timex32 __user *, utp)
{
	const struct k_clock *kc = adjustable_clock(which_clock);
	if (!kc)
		return -EINVAL;
	struct __kernel_timex ktx;
	// The helper's own error code is passed on, here and in the copy back, where the other calls
	// supply -EFAULT themselves.
	int err = get_old_timex32(&ktx, utp);
	if (err)
		return err;
	err = kc->adjust(which_clock, &ktx);
	if (err >= 0) {
		int put = put_old_timex32(utp, &ktx);
		if (put)
			return put;
	}
	return err;
}

// Shares the native body because the user layout is the same, so results and the order of error
// checks match clock_settime.
COMPAT_SYSCALL_DEFINE2(clock_settime64, clockid_t, which_clock, const struct __kernel_timespec __user *, tp)
{
	return sys_clock_settime(which_clock, tp);
}

COMPAT_SYSCALL_DEFINE2(clock_gettime64, clockid_t, which_clock, struct __kernel_timespec __user *, tp)
{
	return sys_clock_gettime(which_clock, tp);
}

COMPAT_SYSCALL_DEFINE2(clock_getres_time64, clockid_t, which_clock, struct __kernel_timespec __user *, tp)
{
	return sys_clock_getres(which_clock, tp);
}

COMPAT_SYSCALL_DEFINE2(clock_adjtime64, clockid_t, which_clock, struct __kernel_timex __user *, utx)
{
	return sys_clock_adjtime(which_clock, utx);
}
