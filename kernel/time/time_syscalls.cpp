// The wall-clock system calls: gettimeofday, settimeofday and adjtimex, native and 32-bit,
// and the kernel's time zone they read and write.
#include <ombri/compat.h>
#include <ombri/errno.h>
#include <ombri/posix-timers.h>
#include <ombri/security.h>
#include <ombri/spinlock.h>
#include <ombri/string.h>
#include <ombri/syscalls.h>
#include <ombri/timekeeper_internal.h>
#include <ombri/timekeeping.h>
#include <ombri/uaccess.h>
#include <uapi/ombri/timex.h>

struct timezone sys_tz;

namespace {

// Guards sys_tz and tz_set_once against two settimeofday calls at once, so that exactly
// one of them counts as the first zone set after boot. Readers copy the eight bytes as
// they are: a zone changes rarely and is two independent words.
DEFINE_SPINLOCK(tz_lock);
bool tz_set_once;

// Fifteen hours either side of Greenwich.
constexpr int TZ_MINUTES_MAX = 15 * 60;

// A user timeval as a timespec to set: negative seconds and microseconds outside a second
// are refused before anything else happens.
int timeval_to_settable(const struct __kernel_old_timeval *tv, struct timespec64 *ts)
{
	if (tv->tv_sec < 0 || (unsigned long)tv->tv_usec >= USEC_PER_SEC)
		return -EINVAL;
	ts->tv_sec = tv->tv_sec;
	ts->tv_nsec = tv->tv_usec * NSEC_PER_USEC;
	return 0;
}

} // namespace

int get_old_timex32(struct __kernel_timex *txc, const struct old_timex32 __user *utp)
{
	struct old_timex32 tx32;
	if (copy_from_user(&tx32, utp, sizeof(tx32)))
		return -EFAULT;
	memset(txc, 0, sizeof(*txc));
	txc->modes = tx32.modes;
	txc->offset = tx32.offset;
	txc->freq = tx32.freq;
	txc->maxerror = tx32.maxerror;
	txc->esterror = tx32.esterror;
	txc->status = tx32.status;
	txc->constant = tx32.constant;
	txc->precision = tx32.precision;
	txc->tolerance = tx32.tolerance;
	txc->time.tv_sec = tx32.time.tv_sec;
	txc->time.tv_usec = tx32.time.tv_usec;
	txc->tick = tx32.tick;
	txc->ppsfreq = tx32.ppsfreq;
	txc->jitter = tx32.jitter;
	txc->shift = tx32.shift;
	txc->stabil = tx32.stabil;
	txc->jitcnt = tx32.jitcnt;
	txc->calcnt = tx32.calcnt;
	txc->errcnt = tx32.errcnt;
	txc->stbcnt = tx32.stbcnt;
	txc->tai = tx32.tai;
	return 0;
}

int put_old_timex32(struct old_timex32 __user *utp, const struct __kernel_timex *txc)
{
	struct old_timex32 tx32;
	// The padding words go out as zero, never as kernel stack.
	memset(&tx32, 0, sizeof(tx32));
	tx32.modes = txc->modes;
	tx32.offset = (s32)txc->offset;
	tx32.freq = (s32)txc->freq;
	tx32.maxerror = (s32)txc->maxerror;
	tx32.esterror = (s32)txc->esterror;
	tx32.status = txc->status;
	tx32.constant = (s32)txc->constant;
	tx32.precision = (s32)txc->precision;
	tx32.tolerance = (s32)txc->tolerance;
	tx32.time.tv_sec = (s32)txc->time.tv_sec;
	tx32.time.tv_usec = (s32)txc->time.tv_usec;
	tx32.tick = (s32)txc->tick;
	tx32.ppsfreq = (s32)txc->ppsfreq;
	tx32.jitter = (s32)txc->jitter;
	tx32.shift = txc->shift;
	tx32.stabil = (s32)txc->stabil;
	tx32.jitcnt = (s32)txc->jitcnt;
	tx32.calcnt = (s32)txc->calcnt;
	tx32.errcnt = (s32)txc->errcnt;
	tx32.stbcnt = (s32)txc->stbcnt;
	tx32.tai = txc->tai;
	return copy_to_user(utp, &tx32, sizeof(tx32)) ? -EFAULT : 0;
}

int do_sys_settimeofday64(const struct timespec64 *tv, const struct timezone *tz)
{
	if (tv && !timespec64_valid_settod(tv))
		return -EINVAL;
	int error = security_settime64(tv, tz);
	if (error)
		return error;
	if (tz && (tz->tz_minuteswest > TZ_MINUTES_MAX || tz->tz_minuteswest < -TZ_MINUTES_MAX))
		return -EINVAL;
	// The time first: it can still be refused (monotonic time would go negative), and a
	// refused call must leave the zone as it was.
	if (tv) {
		error = do_settimeofday64(tv);
		if (error)
			return error;
	}
	if (tz) {
		spin_lock(&tz_lock);
		sys_tz = *tz;
		update_vsyscall_tz();
		bool first = !tz_set_once;
		tz_set_once = true;
		spin_unlock(&tz_lock);
		if (first && !tv)
			tk_warp_to_local_time(tz);
	}
	return 0;
}

// The two ABIs differ only in the layout of the time value.
static long gettimeofday_common(void __user *tv, struct timezone __user *tz, bool compat)
{
	if (tv) {
		struct timespec64 ts;
		ktime_get_real_ts64(&ts);
		struct __kernel_old_timeval v = {ts.tv_sec, ts.tv_nsec / NSEC_PER_USEC};
		if (compat ? compat_put_timeval(&v, (struct old_timeval32 __user *)tv)
			   : copy_to_user(tv, &v, sizeof(v)))
			return -EFAULT;
	}
	if (tz && copy_to_user(tz, &sys_tz, sizeof(sys_tz)))
		return -EFAULT;
	return 0;
}

static long settimeofday_common(void __user *tv, struct timezone __user *tz, bool compat)
{
	struct timespec64 new_ts;
	struct timezone new_tz;
	if (tv) {
		struct __kernel_old_timeval v;
		if (compat ? compat_get_timeval(&v, (const struct old_timeval32 __user *)tv)
			   : copy_from_user(&v, tv, sizeof(v)))
			return -EFAULT;
		int error = timeval_to_settable(&v, &new_ts);
		if (error)
			return error;
	}
	if (tz && copy_from_user(&new_tz, tz, sizeof(new_tz)))
		return -EFAULT;
	return do_sys_settimeofday64(tv ? &new_ts : nullptr, tz ? &new_tz : nullptr);
}

SYSCALL_DEFINE2(gettimeofday, struct __kernel_old_timeval __user *, tv, struct timezone __user *, tz)
{
	return gettimeofday_common(tv, tz, false);
}

SYSCALL_DEFINE2(settimeofday, struct __kernel_old_timeval __user *, tv, struct timezone __user *, tz)
{
	return settimeofday_common(tv, tz, false);
}

SYSCALL_DEFINE1(adjtimex, struct __kernel_timex __user *, txc_p)
{
	struct __kernel_timex txc;
	if (copy_from_user(&txc, txc_p, sizeof(txc)))
		return -EFAULT;
	int ret = do_adjtimex(&txc);
	return copy_to_user(txc_p, &txc, sizeof(txc)) ? -EFAULT : ret;
}

COMPAT_SYSCALL_DEFINE2(gettimeofday, struct old_timeval32 __user *, tv, struct timezone __user *, tz)
{
	return gettimeofday_common(tv, tz, true);
}

COMPAT_SYSCALL_DEFINE2(settimeofday, struct old_timeval32 __user *, tv, struct timezone __user *, tz)
{
	return settimeofday_common(tv, tz, true);
}

COMPAT_SYSCALL_DEFINE1(adjtimex, struct old_timex32 __user *, utp)
{
	struct __kernel_timex txc;
	int err = get_old_timex32(&txc, utp);
	if (err)
		return err;
	int ret = do_adjtimex(&txc);
	err = put_old_timex32(utp, &txc);
	return err ? err : ret;
}
