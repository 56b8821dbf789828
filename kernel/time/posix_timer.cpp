// POSIX timers: per-process timers made on a clock and found by id through one hash table,
// whose expiries send signals; the hrtimer operations the wall, monotonic, boot and TAI
// clocks share; and clock_nanosleep.
//
// A timer is found under RCU and then locked; it is freed only a grace period after it left
// the table, so a lookup racing with a deletion never touches freed memory. A timer whose
// expiry callback runs is never re-armed or deleted under it: those calls wait and retry.
#include <ombri/compat.h>
#include <ombri/errno.h>
#include <ombri/hash.h>
#include <ombri/hrtimer.h>
#include <ombri/init.h>
#include <ombri/jiffies.h>
#include <ombri/kernel.h>
#include <ombri/pid.h>
#include <ombri/posix-timers.h>
#include <ombri/rcupdate.h>
#include <ombri/sched.h>
#include <ombri/signal.h>
#include <ombri/signal_struct.h>
#include <ombri/slab.h>
#include <ombri/syscalls.h>
#include <ombri/task.h>
#include <ombri/uaccess.h>
#include <asm/processor.h>

#include "posix_timers_internal.h"

namespace {

struct kmem_cache *posix_timers_cache;

constexpr unsigned int POSIX_TIMER_HASH_BITS = 9;
struct hlist_head posix_timers_hashtable[1U << POSIX_TIMER_HASH_BITS];
DEFINE_SPINLOCK(posix_timer_hash_lock);

unsigned int timer_hash(const struct signal_struct *sig, int nr)
{
	return hash_32((u32)hash_long((unsigned long)sig, 32) ^ (u32)nr, POSIX_TIMER_HASH_BITS);
}

struct k_itimer *posix_timers_find(struct hlist_head *head, const struct signal_struct *sig, int id)
{
	struct k_itimer *timer;
	hlist_for_each_entry_rcu(timer, head, t_hash) {
		if (timer->it_signal == sig && timer->it_id == id)
			return timer;
	}
	return nullptr;
}

struct k_itimer *posix_timer_by_id(int id)
{
	struct signal_struct *sig = current->signal;
	return posix_timers_find(&posix_timers_hashtable[timer_hash(sig, id)], sig, id);
}

// The first id from the process's counter that it does not use yet. The new timer is in
// the table under that id before it is published to the process (it_signal still null), so
// no lookup finds it half made.
int posix_timer_add(struct k_itimer *timer)
{
	struct signal_struct *sig = current->signal;
	for (long tries = 0; tries <= (long)INT_MAX; tries++) {
		spin_lock(&posix_timer_hash_lock);
		int id = sig->next_posix_timer_id;
		sig->next_posix_timer_id = (id + 1) & INT_MAX;
		struct hlist_head *head = &posix_timers_hashtable[timer_hash(sig, id)];
		if (!posix_timers_find(head, sig, id)) {
			// Published with the id of the process whose table it is checked in.
			timer->it_id = id;
			hlist_add_head_rcu(&timer->t_hash, head);
			spin_unlock(&posix_timer_hash_lock);
			return id;
		}
		spin_unlock(&posix_timer_hash_lock);
	}
	return -EAGAIN;
}

struct k_itimer *alloc_posix_timer()
{
	struct k_itimer *tmr = static_cast<struct k_itimer *>(kmem_cache_zalloc(posix_timers_cache, GFP_KERNEL));
	if (!tmr)
		return nullptr;
	tmr->sigq = sigqueue_alloc();
	if (!tmr->sigq) {
		kmem_cache_free(posix_timers_cache, tmr);
		return nullptr;
	}
	clear_siginfo(&tmr->sigq->info);
	return tmr;
}

void k_itimer_rcu_free(struct rcu_head *head)
{
	kmem_cache_free(posix_timers_cache, container_of(head, struct k_itimer, rcu));
}

void release_posix_timer(struct k_itimer *tmr, bool in_table)
{
	if (in_table) {
		unsigned long flags;
		spin_lock_irqsave(&posix_timer_hash_lock, flags);
		hlist_del_rcu(&tmr->t_hash);
		spin_unlock_irqrestore(&posix_timer_hash_lock, flags);
	}
	put_pid(tmr->it_pid);
	sigqueue_free(tmr->sigq);
	call_rcu(&tmr->rcu, k_itimer_rcu_free);
}

// The pid a sigevent names, or none for a bad one: a thread of the caller's own group for
// SIGEV_THREAD_ID, the process otherwise; a signal number from 1 to 64 when one is sent.
struct pid *good_sigevent(const sigevent_t *event)
{
	struct pid *pid = task_tgid(current);
	switch (event->sigev_notify) {
	case SIGEV_SIGNAL | SIGEV_THREAD_ID: {
		pid = find_vpid(event->sigev_notify_thread_id);
		struct task_struct *rtn = pid_task(pid, PIDTYPE_PID);
		if (!rtn || !same_thread_group(rtn, current))
			return nullptr;
		[[fallthrough]];
	}
	case SIGEV_SIGNAL:
	case SIGEV_THREAD:
		if (event->sigev_signo <= 0 || event->sigev_signo > _NSIG)
			return nullptr;
		[[fallthrough]];
	case SIGEV_NONE:
		return pid;
	default:
		return nullptr;
	}
}

int do_timer_create(clockid_t which_clock, const sigevent_t *event, int __user *created_timer_id)
{
	const struct k_clock *kc = clockid_to_kclock(which_clock);
	if (!kc)
		return -EINVAL;
	if (!kc->timer_create)
		return -EOPNOTSUPP;
	struct k_itimer *new_timer = alloc_posix_timer();
	if (unlikely(!new_timer))
		return -EAGAIN;
	spin_lock_init(&new_timer->it_lock);
	int error;
	bool in_table = false;
	int new_timer_id = posix_timer_add(new_timer);
	if (new_timer_id < 0) {
		error = new_timer_id;
		goto out;
	}
	in_table = true;
	new_timer->it_clock = which_clock;
	new_timer->kclock = kc;
	new_timer->it_overrun = -1LL;
	if (event) {
		rcu_read_lock();
		new_timer->it_pid = get_pid(good_sigevent(event));
		rcu_read_unlock();
		if (!new_timer->it_pid) {
			error = -EINVAL;
			goto out;
		}
		new_timer->it_sigev_notify = event->sigev_notify;
		new_timer->sigq->info.si_signo = event->sigev_signo;
		new_timer->sigq->info.si_value = event->sigev_value;
	} else {
		new_timer->it_sigev_notify = SIGEV_SIGNAL;
		new_timer->sigq->info.si_signo = SIGALRM;
		memset(&new_timer->sigq->info.si_value, 0, sizeof(sigval_t));
		new_timer->sigq->info.si_value.sival_int = new_timer->it_id;
		new_timer->it_pid = get_pid(task_tgid(current));
	}
	new_timer->sigq->info.si_tid = new_timer->it_id;
	new_timer->sigq->info.si_code = SI_TIMER;
	if (copy_to_user(created_timer_id, &new_timer_id, sizeof(new_timer_id))) {
		error = -EFAULT;
		goto out;
	}
	error = kc->timer_create(new_timer);
	if (error)
		goto out;
	spin_lock_irq(&current->sighand->siglock);
	new_timer->it_signal = current->signal;
	list_add(&new_timer->list, &current->signal->posix_timers);
	spin_unlock_irq(&current->sighand->siglock);
	return 0;
out:
	release_posix_timer(new_timer, in_table);
	return error;
}

struct k_itimer *lock_timer(int timer_id, unsigned long *flags)
{
	if (timer_id < 0)
		return nullptr;
	rcu_read_lock();
	struct k_itimer *timr = posix_timer_by_id(timer_id);
	if (timr) {
		spin_lock_irqsave(&timr->it_lock, *flags);
		// Checked again under the lock: a deletion clears it before the timer leaves
		// the table.
		if (timr->it_signal == current->signal) {
			rcu_read_unlock();
			return timr;
		}
		spin_unlock_irqrestore(&timr->it_lock, *flags);
	}
	rcu_read_unlock();
	return nullptr;
}

void unlock_timer(struct k_itimer *timr, unsigned long flags)
{
	spin_unlock_irqrestore(&timr->it_lock, flags);
}

// Drops the lock, waits for the running callback and looks the timer up again (it may be
// gone by then).
struct k_itimer *timer_wait_running(struct k_itimer *timer, unsigned long *flags)
{
	const struct k_clock *kc = READ_ONCE(timer->kclock);
	int timer_id = READ_ONCE(timer->it_id);
	rcu_read_lock();
	unlock_timer(timer, *flags);
	if (kc->timer_wait_running)
		kc->timer_wait_running(timer);
	rcu_read_unlock();
	return lock_timer(timer_id, flags);
}

int timer_overrun_to_int(struct k_itimer *timr, int baseval)
{
	s64 sum = timr->it_overrun_last + (s64)baseval;
	return sum > (s64)INT_MAX ? INT_MAX : (int)sum;
}

enum hrtimer_restart posix_timer_fn(struct hrtimer *timer)
{
	struct k_itimer *timr = container_of(timer, struct k_itimer, it.real.timer);
	enum hrtimer_restart ret = HRTIMER_NORESTART;
	int si_private = 0;
	unsigned long flags;
	spin_lock_irqsave(&timr->it_lock, flags);
	timr->it_active = 0;
	if (timr->it_interval != 0)
		si_private = ++timr->it_requeue_pending;
	if (posix_timer_event(timr, si_private) && timr->it_interval != 0) {
		// Nobody takes the signal, so nothing re-arms the timer at delivery: it goes on
		// by itself, but never more often than the tick, or an ignored 1 ns timer would
		// keep this CPU in its interrupt.
		ktime_t now = timer->base->get_time();
		if (timr->it_interval < (ktime_t)TICK_NSEC)
			now = ktime_add_safe(now, (ktime_t)TICK_NSEC);
		timr->it_overrun += (s64)hrtimer_forward(timer, now, timr->it_interval);
		ret = HRTIMER_RESTART;
		++timr->it_requeue_pending;
		timr->it_active = 1;
	}
	unlock_timer(timr, flags);
	return ret;
}

} // namespace

bool posix_timer_event(struct k_itimer *timr, int si_private)
{
	timr->sigq->info.si_sys_private = si_private;
	enum pid_type type = (timr->it_sigev_notify & SIGEV_THREAD_ID) ? PIDTYPE_PID : PIDTYPE_TGID;
	// 1 when the target ignores the signal; a gone target counts as sent (the timer stops).
	return send_sigqueue(timr->sigq, timr->it_pid, type) > 0;
}

ktime_t posix_timer_now(struct k_itimer *timr)
{
	if (timr->kclock == &alarm_clock)
		return alarm_timer_now(timr);
	return timr->it.real.timer.base->get_time();
}

// The common hrtimer operations.
int common_timer_create(struct k_itimer *new_timer)
{
	hrtimer_init(&new_timer->it.real.timer, new_timer->it_clock, HRTIMER_MODE_ABS);
	return 0;
}

void common_hrtimer_arm(struct k_itimer *timr, ktime_t expires, bool absolute, bool sigev_none)
{
	struct hrtimer *timer = &timr->it.real.timer;
	enum hrtimer_mode mode = absolute ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL;
	// hrtimer_init moves a relative CLOCK_REALTIME timer to the monotonic base.
	hrtimer_init(timer, timr->it_clock, mode);
	timer->function = posix_timer_fn;
	if (!absolute)
		expires = ktime_add_safe(expires, timer->base->get_time());
	hrtimer_set_expires(timer, expires);
	if (!sigev_none)
		hrtimer_start(timer, expires, HRTIMER_MODE_ABS);
}

void common_hrtimer_rearm(struct k_itimer *timr)
{
	struct hrtimer *timer = &timr->it.real.timer;
	timr->it_overrun += (s64)hrtimer_forward(timer, timer->base->get_time(), timr->it_interval);
	ktime_t soft = hrtimer_get_softexpires(timer);
	hrtimer_start_range_ns(timer, soft, (u64)(hrtimer_get_expires(timer) - soft), HRTIMER_MODE_ABS);
}

s64 common_hrtimer_forward(struct k_itimer *timr, ktime_t now)
{
	return (s64)hrtimer_forward(&timr->it.real.timer, now, timr->it_interval);
}

ktime_t common_hrtimer_remaining(struct k_itimer *timr, ktime_t now)
{
	return hrtimer_get_expires(&timr->it.real.timer) - now;
}

int common_hrtimer_try_to_cancel(struct k_itimer *timr)
{
	return hrtimer_try_to_cancel(&timr->it.real.timer);
}

void common_timer_wait_running(struct k_itimer *timer)
{
	(void)timer;
	cpu_relax();
}

void common_timer_get(struct k_itimer *timr, struct itimerspec64 *cur_setting)
{
	const struct k_clock *kc = timr->kclock;
	bool sig_none = timr->it_sigev_notify == SIGEV_NONE;
	ktime_t iv = timr->it_interval;
	if (iv) {
		cur_setting->it_interval = ktime_to_timespec64(iv);
	} else if (!timr->it_active) {
		// A one-shot timer that fired (or was never set) has nothing left; one without
		// notification keeps its expiry.
		if (!sig_none)
			return;
	}
	ktime_t now = posix_timer_now(timr);
	// A periodic timer whose signal waits for delivery, or one nobody is told of, is not
	// re-armed by anyone: move it to its next period now, counting the ones it missed.
	if (iv && ((timr->it_requeue_pending & REQUEUE_PENDING) || sig_none))
		timr->it_overrun += kc->timer_forward(timr, now);
	ktime_t remaining = kc->timer_remaining(timr, now);
	if (remaining <= 0) {
		// Due but its expiry not handled yet: still running, by the smallest amount.
		if (!sig_none)
			cur_setting->it_value.tv_nsec = 1;
	} else {
		cur_setting->it_value = ktime_to_timespec64(remaining);
	}
}

int common_timer_set(struct k_itimer *timr, int flags, struct itimerspec64 *new_setting, struct itimerspec64 *old_setting)
{
	const struct k_clock *kc = timr->kclock;
	if (old_setting)
		common_timer_get(timr, old_setting);
	// No longer periodic from here: a callback that wins the race must not re-arm it.
	timr->it_interval = 0;
	if (kc->timer_try_to_cancel(timr) < 0)
		return TIMER_RETRY;
	timr->it_active = 0;
	// A signal of the old setting still queued no longer re-arms anything.
	timr->it_requeue_pending = (timr->it_requeue_pending + 2) & ~REQUEUE_PENDING;
	timr->it_overrun_last = 0;
	if (!new_setting->it_value.tv_sec && !new_setting->it_value.tv_nsec)
		return 0;
	timr->it_interval = timespec64_to_ktime(new_setting->it_interval);
	ktime_t expires = timespec64_to_ktime(new_setting->it_value);
	bool sigev_none = timr->it_sigev_notify == SIGEV_NONE;
	kc->timer_arm(timr, expires, flags & TIMER_ABSTIME, sigev_none);
	timr->it_active = !sigev_none;
	return 0;
}

int common_timer_del(struct k_itimer *timer)
{
	const struct k_clock *kc = timer->kclock;
	timer->it_interval = 0;
	if (kc->timer_try_to_cancel(timer) < 0)
		return TIMER_RETRY;
	timer->it_active = 0;
	return 0;
}

int common_nsleep(const clockid_t which_clock, int flags, const struct timespec64 *rqtp)
{
	return (int)hrtimer_nanosleep(rqtp, (flags & TIMER_ABSTIME) ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL, which_clock);
}

void posixtimer_rearm(struct kernel_siginfo *info)
{
	unsigned long flags;
	struct k_itimer *timr = lock_timer(info->si_tid, &flags);
	if (!timr)
		return;
	// Only the signal of the current setting counts: a stale one (the timer was set
	// again meanwhile) re-arms nothing.
	if (timr->it_interval && timr->it_requeue_pending == info->si_sys_private) {
		timr->kclock->timer_rearm(timr);
		timr->it_active = 1;
		timr->it_overrun_last = timr->it_overrun;
		timr->it_overrun = -1LL;
		++timr->it_requeue_pending;
		info->si_overrun = timer_overrun_to_int(timr, info->si_overrun);
	}
	unlock_timer(timr, flags);
}

namespace {

int timer_delete_hook(struct k_itimer *timer)
{
	const struct k_clock *kc = timer->kclock;
	if (WARN_ON_ONCE(!kc || !kc->timer_delete))
		return -EINVAL;
	return kc->timer_delete(timer);
}

// The exiting process's own timer: nothing else can look it up any more, so a running
// callback is waited out by spinning.
void itimer_delete(struct k_itimer *timer)
{
	unsigned long flags;
	for (;;) {
		spin_lock_irqsave(&timer->it_lock, flags);
		if (timer_delete_hook(timer) != TIMER_RETRY)
			break;
		spin_unlock_irqrestore(&timer->it_lock, flags);
		cpu_relax();
	}
	list_del(&timer->list);
	timer->it_signal = nullptr;
	spin_unlock_irqrestore(&timer->it_lock, flags);
	release_posix_timer(timer, true);
}

int do_timer_gettime(int timer_id, struct itimerspec64 *setting)
{
	unsigned long flags;
	struct k_itimer *timr = lock_timer(timer_id, &flags);
	if (!timr)
		return -EINVAL;
	memset(setting, 0, sizeof(*setting));
	int ret = 0;
	const struct k_clock *kc = timr->kclock;
	if (WARN_ON_ONCE(!kc || !kc->timer_get))
		ret = -EINVAL;
	else
		kc->timer_get(timr, setting);
	unlock_timer(timr, flags);
	return ret;
}

int do_timer_settime(int timer_id, int tmr_flags, struct itimerspec64 *new_spec64, struct itimerspec64 *old_spec64)
{
	if (!timespec64_valid(&new_spec64->it_interval) || !timespec64_valid(&new_spec64->it_value))
		return -EINVAL;
	if (old_spec64)
		memset(old_spec64, 0, sizeof(*old_spec64));
	unsigned long flags;
	struct k_itimer *timr = lock_timer(timer_id, &flags);
	for (;;) {
		if (!timr)
			return -EINVAL;
		const struct k_clock *kc = timr->kclock;
		int error;
		if (WARN_ON_ONCE(!kc || !kc->timer_set))
			error = -EINVAL;
		else
			error = kc->timer_set(timr, tmr_flags, new_spec64, old_spec64);
		if (error != TIMER_RETRY) {
			unlock_timer(timr, flags);
			return error;
		}
		// The old setting was read on the first pass; it stays what the caller gets.
		old_spec64 = nullptr;
		timr = timer_wait_running(timr, &flags);
	}
}

} // namespace

void exit_itimers(struct signal_struct *sig)
{
	while (!list_empty(&sig->posix_timers)) {
		struct k_itimer *tmr = list_entry(sig->posix_timers.next, struct k_itimer, list);
		itimer_delete(tmr);
	}
}

SYSCALL_DEFINE3(timer_create, const clockid_t, which_clock, struct sigevent __user *, timer_event_spec,
		int __user *, created_timer_id)
{
	if (timer_event_spec) {
		sigevent_t event;
		if (copy_from_user(&event, timer_event_spec, sizeof(event)))
			return -EFAULT;
		return do_timer_create(which_clock, &event, created_timer_id);
	}
	return do_timer_create(which_clock, nullptr, created_timer_id);
}

SYSCALL_DEFINE2(timer_gettime, int, timer_id, struct __kernel_itimerspec __user *, setting)
{
	struct itimerspec64 cur_setting;
	int ret = do_timer_gettime(timer_id, &cur_setting);
	if (!ret && put_itimerspec64(&cur_setting, setting))
		ret = -EFAULT;
	return ret;
}

SYSCALL_DEFINE1(timer_getoverrun, int, timer_id)
{
	unsigned long flags;
	struct k_itimer *timr = lock_timer(timer_id, &flags);
	if (!timr)
		return -EINVAL;
	int overrun = timer_overrun_to_int(timr, 0);
	unlock_timer(timr, flags);
	return overrun;
}

SYSCALL_DEFINE4(timer_settime, int, timer_id, int, flags, const struct __kernel_itimerspec __user *, new_setting,
		struct __kernel_itimerspec __user *, old_setting)
{
	if (!new_setting)
		return -EINVAL;
	struct itimerspec64 new_spec, old_spec;
	struct itimerspec64 *rtn = old_setting ? &old_spec : nullptr;
	if (get_itimerspec64(&new_spec, new_setting))
		return -EFAULT;
	int error = do_timer_settime(timer_id, flags, &new_spec, rtn);
	if (!error && old_setting && put_itimerspec64(&old_spec, old_setting))
		error = -EFAULT;
	return error;
}

SYSCALL_DEFINE1(timer_delete, int, timer_id)
{
	unsigned long flags;
	struct k_itimer *timer = lock_timer(timer_id, &flags);
	for (;;) {
		if (!timer)
			return -EINVAL;
		if (likely(timer_delete_hook(timer) != TIMER_RETRY))
			break;
		timer = timer_wait_running(timer, &flags);
	}
	spin_lock(&current->sighand->siglock);
	list_del(&timer->list);
	spin_unlock(&current->sighand->siglock);
	// From here no lookup finds it, though it is still in the table for a moment.
	timer->it_signal = nullptr;
	unlock_timer(timer, flags);
	release_posix_timer(timer, true);
	return 0;
}

namespace {

long clock_nanosleep_common(const clockid_t which_clock, int flags, const struct timespec64 *t, void __user *rmtp,
			    enum timespec_type type)
{
	const struct k_clock *kc = clockid_to_kclock(which_clock);
	if (!kc)
		return -EINVAL;
	if (!kc->nanosleep)
		return -EOPNOTSUPP;
	if (!timespec64_valid(t))
		return -EINVAL;
	// An absolute sleep has no remainder to report: its end does not move.
	if (flags & TIMER_ABSTIME)
		rmtp = nullptr;
	current->restart_block.nanosleep.type = rmtp ? type : TT_NONE;
	current->restart_block.nanosleep.rmtp = rmtp;
	return kc->nanosleep(which_clock, flags, t);
}

} // namespace

SYSCALL_DEFINE4(clock_nanosleep, const clockid_t, which_clock, int, flags, const struct __kernel_timespec __user *, rqtp,
		struct __kernel_timespec __user *, rmtp)
{
	struct timespec64 t;
	if (get_timespec64(&t, rqtp))
		return -EFAULT;
	return clock_nanosleep_common(which_clock, flags, &t, rmtp, TT_NATIVE);
}

// The 32-bit table: the old 32-bit layouts, and the time64 calls with the native ones.
COMPAT_SYSCALL_DEFINE3(timer_create, clockid_t, which_clock, struct compat_sigevent __user *, timer_event_spec,
		       int __user *, created_timer_id)
{
	if (timer_event_spec) {
		struct compat_sigevent ev32;
		if (copy_from_user(&ev32, timer_event_spec, sizeof(ev32)))
			return -EFAULT;
		sigevent_t event;
		memset(&event, 0, sizeof(event));
		event.sigev_value.sival_ptr = (void *)(unsigned long)ev32.sigev_value.sival_ptr;
		event.sigev_signo = ev32.sigev_signo;
		event.sigev_notify = ev32.sigev_notify;
		event.sigev_notify_thread_id = ev32._sigev_un._tid;
		return do_timer_create(which_clock, &event, created_timer_id);
	}
	return do_timer_create(which_clock, nullptr, created_timer_id);
}

COMPAT_SYSCALL_DEFINE4(timer_settime32, int, timer_id, int, flags, struct old_itimerspec32 __user *, nset,
		       struct old_itimerspec32 __user *, oset)
{
	if (!nset)
		return -EINVAL;
	struct itimerspec64 new_spec, old_spec;
	struct itimerspec64 *rtn = oset ? &old_spec : nullptr;
	if (get_old_itimerspec32(&new_spec, nset))
		return -EFAULT;
	int error = do_timer_settime(timer_id, flags, &new_spec, rtn);
	if (!error && oset && put_old_itimerspec32(&old_spec, oset))
		error = -EFAULT;
	return error;
}

COMPAT_SYSCALL_DEFINE2(timer_gettime32, int, timer_id, struct old_itimerspec32 __user *, setting)
{
	struct itimerspec64 cur_setting;
	int ret = do_timer_gettime(timer_id, &cur_setting);
	if (!ret && put_old_itimerspec32(&cur_setting, setting))
		ret = -EFAULT;
	return ret;
}

COMPAT_SYSCALL_DEFINE4(clock_nanosleep_time32, clockid_t, which_clock, int, flags, struct old_timespec32 __user *, rqtp,
		       struct old_timespec32 __user *, rmtp)
{
	struct timespec64 t;
	if (get_old_timespec32(&t, rqtp))
		return -EFAULT;
	return clock_nanosleep_common(which_clock, flags, &t, rmtp, TT_COMPAT);
}

// The rest of the 32-bit table: the calls whose arguments have one layout in both ABIs.
COMPAT_SYSCALL_DEFINE1(timer_getoverrun, int, timer_id)
{
	return sys_timer_getoverrun(timer_id);
}

COMPAT_SYSCALL_DEFINE1(timer_delete, int, timer_id)
{
	return sys_timer_delete(timer_id);
}

COMPAT_SYSCALL_DEFINE4(timer_settime64, int, timer_id, int, flags, const struct __kernel_itimerspec __user *, nset,
		       struct __kernel_itimerspec __user *, oset)
{
	return sys_timer_settime(timer_id, flags, nset, oset);
}

COMPAT_SYSCALL_DEFINE2(timer_gettime64, int, timer_id, struct __kernel_itimerspec __user *, setting)
{
	return sys_timer_gettime(timer_id, setting);
}

COMPAT_SYSCALL_DEFINE4(clock_nanosleep_time64, clockid_t, which_clock, int, flags,
		       const struct __kernel_timespec __user *, rqtp, struct __kernel_timespec __user *, rmtp)
{
	struct timespec64 t;
	if (get_timespec64(&t, rqtp))
		return -EFAULT;
	return clock_nanosleep_common(which_clock, flags, &t, rmtp, TT_NATIVE);
}

static int __init init_posix_timers(void)
{
	posix_timers_cache = kmem_cache_create("posix_timers_cache", sizeof(struct k_itimer), 0, SLAB_PANIC, nullptr);
	return 0;
}
__initcall(init_posix_timers);
