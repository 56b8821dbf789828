// The classic interval timers of setitimer and getitimer: ITIMER_REAL on the process's
// hrtimer, ITIMER_VIRTUAL and ITIMER_PROF on its CPU time. All three belong to the process
// and are changed under its signal-handler lock.
#include <ombri/compat.h>
#include <ombri/errno.h>
#include <ombri/hrtimer.h>
#include <ombri/jiffies.h>
#include <ombri/posix-timers.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/signal.h>
#include <ombri/signal_struct.h>
#include <ombri/syscalls.h>
#include <ombri/task.h>
#include <ombri/uaccess.h>
#include <asm/processor.h>
#include <trace/events/timer.h>

#include "posix_cpu_timers_internal.h"

namespace {

// ITIMER_REAL's time left: at least a microsecond while it runs, so that a timer due but
// not yet handled never reads as off.
struct timespec64 itimer_get_remtime(struct hrtimer *timer)
{
	ktime_t rem = __hrtimer_get_remaining(timer, true);
	// Active covers a timer whose callback is running as well as a queued one. There rem can be
	// zero or negative, and it becomes 1000 ns, which the put helpers turn into a tv_usec of 1.
	if (hrtimer_active(timer)) {
		if (rem <= 0)
			rem = (ktime_t)NSEC_PER_USEC;
	} else {
		// An inactive timer still holds its old expiry, so the difference computed above means
		// nothing and zero is reported as "off".
		rem = 0;
	}
	return ktime_to_timespec64(rem);
}

// it->expires is a point on the process's CPU clock, not a duration, and zero means disarmed. The
// time left is therefore expires minus the group's current sample: with expires at 50 ms and 30 ms
// used, 20 ms is reported. Expiry, interval and sample are taken under one hold of siglock so that
// they belong together.
void get_cpu_itimer(struct task_struct *tsk, unsigned int clock_id, struct itimerspec64 *const value)
{
	struct cpu_itimer *it = &tsk->signal->it[clock_id];
	spin_lock_irq(&tsk->sighand->siglock);
	u64 val = it->expires;
	u64 interval = it->incr;
	if (val) {
		u64 t = cpu_clock_sample_group_now(clock_id, tsk);
		// Passed but not handled yet: about to fire, one tick away at most.
		val = val < t ? TICK_NSEC : val - t;
	}
	spin_unlock_irq(&tsk->sighand->siglock);
	value->it_value = ns_to_timespec64((s64)val);
	value->it_interval = ns_to_timespec64((s64)interval);
}

int do_getitimer(int which, struct itimerspec64 *value)
{
	struct task_struct *tsk = current;
	switch (which) {
	case ITIMER_REAL:
		spin_lock_irq(&tsk->sighand->siglock);
		value->it_value = itimer_get_remtime(&tsk->signal->real_timer);
		value->it_interval = ktime_to_timespec64(tsk->signal->it_real_incr);
		spin_unlock_irq(&tsk->sighand->siglock);
		break;
	case ITIMER_VIRTUAL:
		get_cpu_itimer(tsk, CPUCLOCK_VIRT, value);
		break;
	case ITIMER_PROF:
		get_cpu_itimer(tsk, CPUCLOCK_PROF, value);
		break;
	default:
		// An unknown timer leaves *value unwritten, so callers must check the result before using
		// it.
		return -EINVAL;
	}
	return 0;
}

void set_cpu_itimer(struct task_struct *tsk, unsigned int clock_id, const struct itimerspec64 *const value,
		    struct itimerspec64 *const ovalue)
{
	struct cpu_itimer *it = &tsk->signal->it[clock_id];
	u64 nval = (u64)timespec64_to_ns(&value->it_value);
	u64 ninterval = (u64)timespec64_to_ns(&value->it_interval);
	spin_lock_irq(&tsk->sighand->siglock);
	u64 oval = it->expires;
	u64 ointerval = it->incr;
	// With no timer armed before and none requested, there is nothing to convert or program, and
	// oval stays zero. The interval is stored below in either case.
	if (oval || nval) {
		// The tick in progress is not the caller's to count: the timer runs a tick longer
		// rather than firing early.
		if (nval > 0)
			nval += TICK_NSEC;
		// Both values go by pointer because the call may rewrite them: nval goes in as a duration,
		// while what is stored in it->expires afterwards is the CPU-clock time that get_cpu_itimer
		// subtracts its sample from. With a 4 ms tick, a request for 10 ms goes in as 14 ms; the
		// interval is not padded.
		set_process_cpu_timer(tsk, clock_id, &nval, &oval);
	}
	it->expires = nval;
	it->incr = ninterval;
	trace_itimer_state(clock_id == CPUCLOCK_VIRT ? ITIMER_VIRTUAL : ITIMER_PROF, value, nval);
	spin_unlock_irq(&tsk->sighand->siglock);
	if (ovalue) {
		ovalue->it_value = ns_to_timespec64((s64)oval);
		ovalue->it_interval = ns_to_timespec64((s64)ointerval);
	}
}

bool itimer_valid(const struct itimerspec64 *value)
{
	return timespec64_valid(&value->it_value) && timespec64_valid(&value->it_interval);
}

int do_setitimer(int which, struct itimerspec64 *value, struct itimerspec64 *ovalue)
{
	struct task_struct *tsk = current;
	switch (which) {
	case ITIMER_REAL: {
		struct hrtimer *timer;
		for (;;) {
			spin_lock_irq(&tsk->sighand->siglock);
			timer = &tsk->signal->real_timer;
			// The old setting has to be read before the cancel, since a cancelled timer reads as
			// zero. Each retry reads it afresh, so the caller gets the state from the pass that
			// succeeded.
			if (ovalue) {
				ovalue->it_value = itimer_get_remtime(timer);
				ovalue->it_interval = ktime_to_timespec64(tsk->signal->it_real_incr);
			}
			// The callback only sends the signal; it must not be running when the
			// timer is set again.
			if (hrtimer_try_to_cancel(timer) >= 0)
				break;
			// A negative result means the callback is running right now. The lock is dropped
			// before trying again because sending the signal needs siglock, and holding it here
			// would keep the callback from finishing.
			spin_unlock_irq(&tsk->sighand->siglock);
			cpu_relax();
		}
		ktime_t expires = timespec64_to_ktime(value->it_value);
		// A zero it_value disarms whatever the interval says. The cancel has already stopped the
		// timer, and clearing it_real_incr keeps itimer_real_rearm from starting it again for a
		// signal still to be taken.
		if (expires != 0) {
			tsk->signal->it_real_incr = timespec64_to_ktime(value->it_interval);
			hrtimer_start(timer, expires, HRTIMER_MODE_REL);
		} else {
			tsk->signal->it_real_incr = 0;
		}
		trace_itimer_state(ITIMER_REAL, value, 0);
		spin_unlock_irq(&tsk->sighand->siglock);
		break;
	}
	case ITIMER_VIRTUAL:
		set_cpu_itimer(tsk, CPUCLOCK_VIRT, value, ovalue);
		break;
	case ITIMER_PROF:
		set_cpu_itimer(tsk, CPUCLOCK_PROF, value, ovalue);
		break;
	default:
		return -EINVAL;
	}
	return 0;
}

// A null new value disarms, as it always has; the callers that rely on it are warned once.
void clear_itimer_warn(struct itimerspec64 *value)
{
	static bool warned;
	// All zeros pass the checks in setitimer_user and reach do_setitimer as a disarm with no
	// interval.
	memset(value, 0, sizeof(*value));
	// The flag is shared by all processes. The exchange lets just one caller see false even when
	// several race, and relaxed order is enough because no other data depends on it.
	if (!__atomic_exchange_n(&warned, true, __ATOMIC_RELAXED))
		pr_warn("%s calls setitimer() with new_value NULL pointer. Misfeature support will be removed\n",
			current->comm);
}

int get_itimerval(struct itimerspec64 *o, const struct __kernel_old_itimerval __user *i)
{
	struct __kernel_old_itimerval v;
	// One copy is taken and both checked and converted, so a change in user memory meanwhile
	// cannot slip past the range check. The unsigned casts below also reject negative
	// microseconds, as -1 becomes a huge value.
	if (copy_from_user(&v, i, sizeof(v)))
		return -EFAULT;
	// Out-of-range microseconds are caught here, before they become nanoseconds.
	if ((u64)v.it_value.tv_usec >= USEC_PER_SEC || (u64)v.it_interval.tv_usec >= USEC_PER_SEC)
		return -EINVAL;
	o->it_interval.tv_sec = v.it_interval.tv_sec;
	o->it_interval.tv_nsec = v.it_interval.tv_usec * NSEC_PER_USEC;
	o->it_value.tv_sec = v.it_value.tv_sec;
	o->it_value.tv_nsec = v.it_value.tv_usec * NSEC_PER_USEC;
	return 0;
}

int put_itimerval(struct __kernel_old_itimerval __user *o, const struct itimerspec64 *i)
{
	struct __kernel_old_itimerval v;
	v.it_interval.tv_sec = (long)i->it_interval.tv_sec;
	v.it_interval.tv_usec = i->it_interval.tv_nsec / NSEC_PER_USEC;
	v.it_value.tv_sec = (long)i->it_value.tv_sec;
	v.it_value.tv_usec = i->it_value.tv_nsec / NSEC_PER_USEC;
	return copy_to_user(o, &v, sizeof(v)) ? -EFAULT : 0;
}

int get_old_itimerval32(struct itimerspec64 *o, const struct old_itimerval32 __user *i)
{
	struct old_itimerval32 v32;
	if (copy_from_user(&v32, i, sizeof(v32)))
		return -EFAULT;
	// The cast to u32 turns a negative count into one far above the limit. The largest accepted
	// value, 999999, becomes 999999000 ns, still under a second.
	if ((u32)v32.it_value.tv_usec >= USEC_PER_SEC || (u32)v32.it_interval.tv_usec >= USEC_PER_SEC)
		return -EINVAL;
	o->it_interval.tv_sec = v32.it_interval.tv_sec;
	o->it_interval.tv_nsec = v32.it_interval.tv_usec * NSEC_PER_USEC;
	o->it_value.tv_sec = v32.it_value.tv_sec;
	o->it_value.tv_nsec = v32.it_value.tv_usec * NSEC_PER_USEC;
	return 0;
}

int put_old_itimerval32(struct old_itimerval32 __user *o, const struct itimerspec64 *i)
{
	struct old_itimerval32 v32;
	// Seconds are narrowed to the 32-bit layout, and nanoseconds are cut down to whole
	// microseconds: 1999 ns reads as 1.
	v32.it_interval.tv_sec = (s32)i->it_interval.tv_sec;
	v32.it_interval.tv_usec = (s32)(i->it_interval.tv_nsec / NSEC_PER_USEC);
	v32.it_value.tv_sec = (s32)i->it_value.tv_sec;
	v32.it_value.tv_usec = (s32)(i->it_value.tv_nsec / NSEC_PER_USEC);
	return copy_to_user(o, &v32, sizeof(v32)) ? -EFAULT : 0;
}

} // namespace

enum hrtimer_restart it_real_fn(struct hrtimer *timer)
{
	// The timer is embedded in signal_struct, so the owner is found from its address. The signal
	// goes to the thread group's pid, hence to the process and not to one chosen thread.
	struct signal_struct *sig = container_of(timer, struct signal_struct, real_timer);
	struct pid *leader_pid = sig->pids[PIDTYPE_TGID];
	trace_itimer_expire(ITIMER_REAL, leader_pid, 0);
	kill_pid_info(SIGALRM, SEND_SIG_PRIV, leader_pid);
	// A periodic timer runs again when its signal is taken (itimer_real_rearm).
	return HRTIMER_NORESTART;
}

void itimer_real_rearm(struct signal_struct *sig)
{
	struct hrtimer *tmr = &sig->real_timer;
	// A queued timer has been set anew since the signal was sent and must keep that setting; a
	// zero interval means one shot. This takes no lock itself, yet do_setitimer changes the same
	// fields under siglock, so the caller has to hold it.
	if (!hrtimer_is_queued(tmr) && sig->it_real_incr != 0) {
		// The expiry moves on in whole intervals from the old one, so late handling causes no
		// drift. With an old expiry of 100 ms, an interval of 10 ms and the time now 127 ms, the
		// next is 130 ms; the periods at 110 and 120 send no signals of their own.
		hrtimer_forward(tmr, tmr->base->get_time(), sig->it_real_incr);
		ktime_t soft = hrtimer_get_softexpires(tmr);
		// Passing the gap between soft and hard expiry as the range keeps the timer's slack as it
		// was.
		hrtimer_start_range_ns(tmr, soft, (u64)(hrtimer_get_expires(tmr) - soft), HRTIMER_MODE_ABS);
	}
}

namespace {

// The calls' bodies over either user layout: Get reads one in, Put writes one out.
template <typename U, int (*Get)(struct itimerspec64 *, const U *), int (*Put)(U *, const struct itimerspec64 *)>
long getitimer_user(int which, U __user *value)
{
	struct itimerspec64 get_buffer;
	int error = do_getitimer(which, &get_buffer);
	// Nothing is copied out after an error, as get_buffer was then never filled.
	if (!error && Put(value, &get_buffer))
		error = -EFAULT;
	return error;
}

template <typename U, int (*Get)(struct itimerspec64 *, const U *), int (*Put)(U *, const struct itimerspec64 *)>
long setitimer_user(int which, U __user *value, U __user *ovalue)
{
	struct itimerspec64 set_buffer, get_buffer;
	if (value) {
		int error = Get(&set_buffer, value);
		if (error)
			return error;
	} else {
		clear_itimer_warn(&set_buffer);
	}
	// The Get readers check only microseconds, so seconds are checked here for both layouts,
	// before any timer is touched.
	if (set_buffer.it_value.tv_sec < 0 || set_buffer.it_interval.tv_sec < 0 || !itimer_valid(&set_buffer))
		return -EINVAL;
	int error = do_setitimer(which, &set_buffer, ovalue ? &get_buffer : nullptr);
	if (error || !ovalue)
		return error;
	// By now the new setting is in force, so -EFAULT from this copy does not mean the timer was
	// left unchanged.
	return Put(ovalue, &get_buffer) ? -EFAULT : 0;
}

} // namespace

SYSCALL_DEFINE2(getitimer, int, which, struct __kernel_old_itimerval __user *, value)
{
	return getitimer_user<struct __kernel_old_itimerval, get_itimerval, put_itimerval>(which, value);
}

SYSCALL_DEFINE3(setitimer, int, which, struct __kernel_old_itimerval __user *, value,
		struct __kernel_old_itimerval __user *, ovalue)
{
	return setitimer_user<struct __kernel_old_itimerval, get_itimerval, put_itimerval>(which, value, ovalue);
}

// The 32-bit calls differ from the native ones only in the layout helpers; checks and error order
// are shared.
COMPAT_SYSCALL_DEFINE2(getitimer, int, which, struct old_itimerval32 __user *, value)
{
	return getitimer_user<struct old_itimerval32, get_old_itimerval32, put_old_itimerval32>(which, value);
}

COMPAT_SYSCALL_DEFINE3(setitimer, int, which, struct old_itimerval32 __user *, value,
		       struct old_itimerval32 __user *, ovalue)
{
	return setitimer_user<struct old_itimerval32, get_old_itimerval32, put_old_itimerval32>(which, value, ovalue);
}
