// Timers read as files. A fired timer only counts its expiry; a periodic one is moved on
// lazily by the next read, gettime or settime, so a timer nobody reads costs nothing. An
// absolute realtime timer armed with cancel-on-set is registered on a list that a clock set
// walks; the next read or settime reports -ECANCELED once.
#include <ombri/alarmtimer.h>
#include <ombri/anon_inodes.h>
#include <ombri/capability.h>
#include <ombri/compat.h>
#include <ombri/errno.h>
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/hrtimer.h>
#include <ombri/kernel.h>
#include <ombri/ktime.h>
#include <ombri/list.h>
#include <ombri/poll.h>
#include <ombri/rcupdate.h>
#include <ombri/sched.h>
#include <ombri/sched/signal.h>
#include <ombri/seq_file.h>
#include <ombri/slab.h>
#include <ombri/spinlock.h>
#include <ombri/syscalls.h>
#include <ombri/time64.h>
#include <ombri/timekeeping.h>
#include <ombri/timerfd.h>
#include <ombri/uaccess.h>
#include <ombri/wait.h>
#include <uapi/ombri/time_types.h>

// State of one timer descriptor, held in the file's private_data from creation to release. clockid
// decides which member of the union is live. The timer callbacks, the clock-set walk and the
// file's calls meet on wqh.lock, while membership of cancel_list has locks of its own.
struct timerfd_ctx {
	union {
		struct hrtimer tmr;
		struct alarm alarm;
	} t;
	// The same lock covers the wait queue and ticks, so a reader can test ticks and go to sleep
	// without missing an expiry.
	ktime_t tintv;
	ktime_t moffs; // the realtime offset when armed; KTIME_MAX once a clock set cancelled it
	struct wait_queue_head wqh; // its lock guards the fields below
	u64 ticks;
	int clockid;
	// Set when the timer has fired and has not been moved on since. Together with a non-zero tintv
	// it tells the next call that periods may have passed uncounted.
	unsigned short expired;
	unsigned short settime_flags;
	struct rcu_head rcu;
	struct list_head clist;
	// Held across each change of might_cancel and clist, so that two settime calls on one
	// descriptor keep the flag and the list in step. The global lock of the same name nests inside
	// it.
	spinlock_t cancel_lock;
	bool might_cancel;
};

static LIST_HEAD(cancel_list);
// Serializes writers of cancel_list; the clock-set walk reads the list under RCU without it.
static DEFINE_SPINLOCK(cancel_lock);

// Selects the union member. clockid is written once at creation, so the answer holds for the
// object's whole life and needs no lock.
static bool isalarm(struct timerfd_ctx *ctx)
{
	return ctx->clockid == CLOCK_REALTIME_ALARM || ctx->clockid == CLOCK_BOOTTIME_ALARM;
}

// Monotonic time zero converted to realtime is the offset between the two clocks. Setting the wall
// clock 100 s ahead raises it by 100 s, while the mere passing of time leaves it alone.
static ktime_t realtime_offset(void) { return ktime_mono_to_any(0, TK_OFFS_REAL); }

// Runs from the timer callbacks and takes wqh.lock, so nobody may wait for a callback to finish
// while holding that lock.
static void timerfd_triggered(struct timerfd_ctx *ctx)
{
	unsigned long flags;
	spin_lock_irqsave(&ctx->wqh.lock, flags);
	ctx->expired = 1;
	ctx->ticks++;
	wake_up_locked_poll(&ctx->wqh, EPOLLIN);
	spin_unlock_irqrestore(&ctx->wqh.lock, flags);
}

static enum hrtimer_restart timerfd_tmrproc(struct hrtimer *htmr)
{
	timerfd_triggered(container_of(htmr, struct timerfd_ctx, t.tmr));
	// A periodic timer stops here too; timerfd_forward_restart starts it again when somebody asks.
	return HRTIMER_NORESTART;
}

static enum alarmtimer_restart timerfd_alarmproc(struct alarm *alarm, ktime_t)
{
	timerfd_triggered(container_of(alarm, struct timerfd_ctx, t.alarm));
	return ALARMTIMER_NORESTART;
}

// Marks each registered timer whose stored offset differs from the current one, so a call that
// finds the offset unchanged cancels nothing. A second clock set before the next read finds
// KTIME_MAX, marks it again and still leads to one report.
void timerfd_clock_was_set(void)
{
	ktime_t moffs = realtime_offset();
	rcu_read_lock();
	struct timerfd_ctx *ctx;
	list_for_each_entry_rcu(ctx, &cancel_list, clist) {
		if (!ctx->might_cancel)
			continue;
		unsigned long flags;
		spin_lock_irqsave(&ctx->wqh.lock, flags);
		if (ctx->moffs != moffs) {
			ctx->moffs = KTIME_MAX;
			// The extra tick is no expiry: it makes poll report the file readable and ends a
			// blocked read, which then drops the ticks and returns -ECANCELED.
			ctx->ticks++;
			wake_up_locked_poll(&ctx->wqh, EPOLLIN);
		}
		spin_unlock_irqrestore(&ctx->wqh.lock, flags);
	}
	rcu_read_unlock();
}

static void __timerfd_remove_cancel(struct timerfd_ctx *ctx)
{
	// The flag also records that clist is linked, so a second removal does nothing. Caller holds
	// ctx->cancel_lock.
	if (ctx->might_cancel) {
		ctx->might_cancel = false;
		spin_lock(&cancel_lock);
		list_del_rcu(&ctx->clist);
		spin_unlock(&cancel_lock);
	}
}

static void timerfd_remove_cancel(struct timerfd_ctx *ctx)
{
	spin_lock(&ctx->cancel_lock);
	__timerfd_remove_cancel(ctx);
	spin_unlock(&ctx->cancel_lock);
}

// Caller holds wqh.lock.
static bool timerfd_canceled(struct timerfd_ctx *ctx)
{
	if (!ctx->might_cancel || ctx->moffs != KTIME_MAX)
		return false;
	// Storing the current offset clears the mark, so the next call returns false until the clock
	// is set again.
	ctx->moffs = realtime_offset();
	return true;
}

// Registration needs a realtime clock and both flags; with any of them lacking, the timer is taken
// off the list and the call still succeeds. Re-arming with the same flags keeps the entry and its
// mark, which lets timerfd_setup report a cancellation nobody has read.
static void timerfd_setup_cancel(struct timerfd_ctx *ctx, int flags)
{
	spin_lock(&ctx->cancel_lock);
	if ((ctx->clockid == CLOCK_REALTIME || ctx->clockid == CLOCK_REALTIME_ALARM) &&
	    (flags & TFD_TIMER_ABSTIME) && (flags & TFD_TIMER_CANCEL_ON_SET)) {
		// Linking an entry that is already on the list would corrupt it.
		if (!ctx->might_cancel) {
			ctx->might_cancel = true;
			spin_lock(&cancel_lock);
			list_add_tail_rcu(&ctx->clist, &cancel_list);
			spin_unlock(&cancel_lock);
		}
	} else {
		__timerfd_remove_cancel(ctx);
	}
	spin_unlock(&ctx->cancel_lock);
}

static ktime_t timerfd_get_remaining(struct timerfd_ctx *ctx)
{
	ktime_t remaining = isalarm(ctx) ? alarm_expires_remaining(&ctx->t.alarm) : hrtimer_expires_remaining(&ctx->t.tmr);
	// A timer that fired and was not moved on, or one disarmed with expiry 0, lies in the past; it
	// reads as zero, not as a negative time.
	return remaining < 0 ? 0 : remaining;
}

// Forwarding compares now with the expiry, so both must be on the timer's own clock. Alarm timers
// are forwarded by alarm_forward_now and do not come here, which leaves CLOCK_MONOTONIC for the
// default.
static ktime_t timerfd_now(struct timerfd_ctx *ctx)
{
	switch (ctx->clockid) {
	case CLOCK_REALTIME:
		return ktime_get_real();
	case CLOCK_BOOTTIME:
		return ktime_get_boottime();
	default:
		return ktime_get();
	}
}

// Moves a fired periodic timer past now and starts it again; returns the overruns.
static u64 timerfd_forward_restart(struct timerfd_ctx *ctx)
{
	u64 orun;
	if (isalarm(ctx)) {
		orun = alarm_forward_now(&ctx->t.alarm, ctx->tintv);
		alarm_restart(&ctx->t.alarm);
	} else {
		// With a 10 ms interval, a first expiry at 10 and now at 55, the expiry moves to 60 and
		// orun is 5.
		orun = hrtimer_forward(&ctx->t.tmr, timerfd_now(ctx), ctx->tintv);
		// Started at the absolute expiry just computed, so a late reader does not shift the later
		// periods.
		hrtimer_start(&ctx->t.tmr, hrtimer_get_expires(&ctx->t.tmr), HRTIMER_MODE_ABS);
	}
	return orun;
}

// Sets up the timer afresh, wiping its expiry, so it must not be queued or running: settime
// cancels it first.
static void timerfd_init_timer(struct timerfd_ctx *ctx, enum hrtimer_mode mode)
{
	if (isalarm(ctx))
		alarm_init(&ctx->t.alarm, ctx->clockid == CLOCK_REALTIME_ALARM ? ALARM_REALTIME : ALARM_BOOTTIME,
			   timerfd_alarmproc);
	else {
		hrtimer_init(&ctx->t.tmr, ctx->clockid, mode);
		ctx->t.tmr.function = timerfd_tmrproc;
	}
}

// Caller holds wqh.lock and has stopped the timer. Expiries not yet read are dropped, and a zero
// it_value leaves the timer disarmed whatever the interval.
static int timerfd_setup(struct timerfd_ctx *ctx, int flags, const struct itimerspec64 *ktmr)
{
	enum hrtimer_mode htmode = (flags & TFD_TIMER_ABSTIME) ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL;
	ktime_t texp = timespec64_to_ktime(ktmr->it_value);
	ctx->expired = 0;
	ctx->ticks = 0;
	ctx->tintv = timespec64_to_ktime(ktmr->it_interval);
	timerfd_init_timer(ctx, htmode);
	if (isalarm(ctx)) {
		if (texp != 0) {
			if (flags & TFD_TIMER_ABSTIME)
				alarm_start(&ctx->t.alarm, texp);
			else
				alarm_start_relative(&ctx->t.alarm, texp);
		}
	} else {
		// Stored even when zero, so that a disarmed timer has a defined expiry for
		// timerfd_get_remaining.
		hrtimer_set_expires(&ctx->t.tmr, texp);
		if (texp != 0)
			hrtimer_start(&ctx->t.tmr, texp, htmode);
	}
	// Checked last: on -ECANCELED the timer is already armed with the new values.
	if (timerfd_canceled(ctx))
		return -ECANCELED;
	ctx->settime_flags = (unsigned short)(flags & TFD_SETTIME_FLAGS);
	return 0;
}

static void timerfd_free_rcu(struct rcu_head *head) { kfree(container_of(head, struct timerfd_ctx, rcu)); }

static int timerfd_release(struct inode *, struct file *file)
{
	struct timerfd_ctx *ctx = (struct timerfd_ctx *)file->private_data;
	// Must come before call_rcu: the grace period covers only walks that may have seen the entry
	// before it was unlinked. The timer is cancelled before it as well, so that no callback runs
	// on freed memory.
	timerfd_remove_cancel(ctx);
	if (isalarm(ctx))
		alarm_cancel(&ctx->t.alarm);
	else
		hrtimer_cancel(&ctx->t.tmr);
	// The clock-set walk reads the object under RCU.
	call_rcu(&ctx->rcu, timerfd_free_rcu);
	return 0;
}

static __poll_t timerfd_poll(struct file *file, poll_table *wait)
{
	struct timerfd_ctx *ctx = (struct timerfd_ctx *)file->private_data;
	// Joins the queue before looking at ticks, so an expiry between the two steps still wakes the
	// poller.
	poll_wait(file, &ctx->wqh, wait);
	unsigned long flags;
	spin_lock_irqsave(&ctx->wqh.lock, flags);
	__poll_t events = ctx->ticks ? EPOLLIN : 0;
	spin_unlock_irqrestore(&ctx->wqh.lock, flags);
	return events;
}

static ssize_t timerfd_read(struct file *file, char __user *buf, size_t count, loff_t *)
{
	struct timerfd_ctx *ctx = (struct timerfd_ctx *)file->private_data;
	if (count < sizeof(u64))
		return -EINVAL;
	spin_lock_irq(&ctx->wqh.lock);
	ssize_t res;
	// Without O_NONBLOCK the wait gives up the lock while asleep and holds it again on return.
	// Either result stands only if no ticks are found below; otherwise it is replaced.
	if (file->f_flags & O_NONBLOCK)
		res = -EAGAIN;
	else
		res = wait_event_interruptible_exclusive_locked_irq(ctx->wqh, ctx->ticks);
	u64 ticks = 0;
	// A clock set since the last read or settime is reported once, taking the ticks.
	if (timerfd_canceled(ctx)) {
		ctx->ticks = 0;
		ctx->expired = 0;
		res = -ECANCELED;
	}
	// Interval 10 ms, first expiry at 10, read at 55: ticks is 1 and the restart returns 5, so the
	// reader gets 1 + 5 - 1 = 5. The 1 taken off is the first expiry, which both numbers include.
	if (ctx->ticks) {
		ticks = ctx->ticks;
		if (ctx->expired && ctx->tintv) {
			// The timer stopped at its first expiry since the last read: the periods
			// that passed since count too.
			ticks += timerfd_forward_restart(ctx) - 1;
		}
		ctx->expired = 0;
		ctx->ticks = 0;
	}
	spin_unlock_irq(&ctx->wqh.lock);
	// Copying to user memory may fault and sleep, so it waits until the spinlock is released.
	if (ticks)
		res = put_user(ticks, (u64 __user *)buf) ? -EFAULT : (ssize_t)sizeof(ticks);
	return res;
}

// Takes a snapshot under the lock and prints after it. It does not move the timer on, so a
// periodic timer that has fired shows a remaining time of zero and the raw tick count.
static void timerfd_show(struct seq_file *m, struct file *file)
{
	struct timerfd_ctx *ctx = (struct timerfd_ctx *)file->private_data;
	spin_lock_irq(&ctx->wqh.lock);
	struct timespec64 value = ktime_to_timespec64(timerfd_get_remaining(ctx));
	struct timespec64 interval = ktime_to_timespec64(ctx->tintv);
	unsigned long long ticks = ctx->ticks;
	int clockid = ctx->clockid;
	unsigned int sflags = ctx->settime_flags;
	spin_unlock_irq(&ctx->wqh.lock);
	seq_printf(m,
		   "clockid: %d\nticks: %llu\nsettime flags: 0%o\nit_value: (%llu, %llu)\nit_interval: (%llu, %llu)\n",
		   clockid, ticks, sflags, (unsigned long long)value.tv_sec, (unsigned long long)value.tv_nsec,
		   (unsigned long long)interval.tv_sec, (unsigned long long)interval.tv_nsec);
}

static const struct file_operations timerfd_fops = {
	.llseek = noop_llseek,
	.read = timerfd_read,
	.poll = timerfd_poll,
	.release = timerfd_release,
	.show_fdinfo = timerfd_show,
};

// On success the caller holds the descriptor and must fdput it; on failure nothing is held and *p
// is untouched. Comparing f_op is what makes the callers' cast of private_data valid.
static int timerfd_fget(int fd, struct fd *p)
{
	struct fd f = fdget((unsigned int)fd);
	if (!f.file)
		return -EBADF;
	if (f.file->f_op != &timerfd_fops) {
		fdput(f);
		return -EINVAL;
	}
	*p = f;
	return 0;
}

static bool timerfd_clock_ok(int clockid)
{
	return clockid == CLOCK_MONOTONIC || clockid == CLOCK_REALTIME || clockid == CLOCK_REALTIME_ALARM ||
	       clockid == CLOCK_BOOTTIME || clockid == CLOCK_BOOTTIME_ALARM;
}

SYSCALL_DEFINE2(timerfd_create, int, clockid, int, flags)
{
	if ((flags & ~TFD_CREATE_FLAGS) || !timerfd_clock_ok(clockid))
		return -EINVAL;
	if ((clockid == CLOCK_REALTIME_ALARM || clockid == CLOCK_BOOTTIME_ALARM) && !capable(CAP_WAKE_ALARM))
		return -EPERM;
	struct timerfd_ctx *ctx = (struct timerfd_ctx *)kzalloc(sizeof(*ctx), GFP_KERNEL);
	if (!ctx)
		return -ENOMEM;
	init_waitqueue_head(&ctx->wqh);
	spin_lock_init(&ctx->cancel_lock);
	ctx->clockid = clockid;
	// Gives gettime and release a valid timer before any settime; the zeroed allocation supplies
	// no interval, no ticks and no registration.
	timerfd_init_timer(ctx, HRTIMER_MODE_ABS);
	ctx->moffs = realtime_offset();
	int ufd = anon_inode_getfd("[timerfd]", &timerfd_fops, ctx, O_RDWR | (flags & TFD_SHARED_FCNTL_FLAGS));
	// No file took ownership, and the object was never on cancel_list, so it is freed at once
	// without a grace period.
	if (ufd < 0)
		kfree(ctx);
	return ufd;
}

static int do_timerfd_settime(int ufd, int flags, const struct itimerspec64 *new_, struct itimerspec64 *old)
{
	if ((flags & ~TFD_SETTIME_FLAGS) || !timespec64_valid(&new_->it_value) ||
	    !timespec64_valid(&new_->it_interval))
		return -EINVAL;
	struct fd f;
	int ret = timerfd_fget(ufd, &f);
	if (ret)
		return ret;
	struct timerfd_ctx *ctx = (struct timerfd_ctx *)f.file->private_data;
	// Checked again although creation did so, because a descriptor can be passed to a task without
	// the capability.
	if (isalarm(ctx) && !capable(CAP_WAKE_ALARM)) {
		fdput(f);
		return -EPERM;
	}
	// Registers before arming, so that a clock set in between marks the timer and timerfd_setup
	// reports it.
	timerfd_setup_cancel(ctx, flags);
	// The callback may be running on another CPU: let it finish before re-arming.
	for (;;) {
		spin_lock_irq(&ctx->wqh.lock);
		int cancelled = isalarm(ctx) ? alarm_try_to_cancel(&ctx->t.alarm) : hrtimer_try_to_cancel(&ctx->t.tmr);
		// A negative result means the callback is running. It needs wqh.lock to finish, so the
		// lock is dropped before the retry; on success the loop ends with the lock held, and it
		// stays held until the new values are in.
		if (cancelled >= 0)
			break;
		spin_unlock_irq(&ctx->wqh.lock);
		cpu_relax();
	}
	// Moves the old expiry past now so that old shows the time to the next period: 5 ms for a 10
	// ms timer at 55. The overruns are ignored, since timerfd_setup clears the count.
	if (ctx->expired && ctx->tintv) {
		if (isalarm(ctx))
			alarm_forward_now(&ctx->t.alarm, ctx->tintv);
		else
			hrtimer_forward(&ctx->t.tmr, timerfd_now(ctx), ctx->tintv);
	}
	// The old setting must be read before timerfd_setup overwrites the expiry and the interval.
	old->it_value = ktime_to_timespec64(timerfd_get_remaining(ctx));
	old->it_interval = ktime_to_timespec64(ctx->tintv);
	ret = timerfd_setup(ctx, flags, new_);
	spin_unlock_irq(&ctx->wqh.lock);
	fdput(f);
	return ret;
}

static int do_timerfd_gettime(int ufd, struct itimerspec64 *t)
{
	struct fd f;
	int ret = timerfd_fget(ufd, &f);
	if (ret)
		return ret;
	struct timerfd_ctx *ctx = (struct timerfd_ctx *)f.file->private_data;
	spin_lock_irq(&ctx->wqh.lock);
	// Moves the timer on as a read would, but keeps the count for the reader. At 55 ms with a 10
	// ms interval ticks becomes 1 + 5 - 1 = 5; clearing expired stops the next read from adding
	// those periods again.
	if (ctx->expired && ctx->tintv) {
		ctx->expired = 0;
		ctx->ticks += timerfd_forward_restart(ctx) - 1;
	}
	t->it_value = ktime_to_timespec64(timerfd_get_remaining(ctx));
	t->it_interval = ktime_to_timespec64(ctx->tintv);
	spin_unlock_irq(&ctx->wqh.lock);
	fdput(f);
	return 0;
}

SYSCALL_DEFINE4(timerfd_settime, int, ufd, int, flags, const struct __kernel_itimerspec __user *, utmr,
		struct __kernel_itimerspec __user *, otmr)
{
	struct itimerspec64 new_, old;
	if (get_itimerspec64(&new_, utmr))
		return -EFAULT;
	int ret = do_timerfd_settime(ufd, flags, &new_, &old);
	// old is filled in only on success, so it must not reach user space on an error.
	if (ret)
		return ret;
	// The caller may pass null when it does not want the old setting. The timer is already armed
	// here, even if this copy fails.
	if (otmr && put_itimerspec64(&old, otmr))
		return -EFAULT;
	return ret;
}

SYSCALL_DEFINE2(timerfd_gettime, int, ufd, struct __kernel_itimerspec __user *, otmr)
{
	struct itimerspec64 kotmr;
	int ret = do_timerfd_gettime(ufd, &kotmr);
	if (ret)
		return ret;
	return put_itimerspec64(&kotmr, otmr) ? -EFAULT : 0;
}

// Differs from timerfd_settime in the 32-bit time layout alone; both convert to itimerspec64 and
// share do_timerfd_settime.
COMPAT_SYSCALL_DEFINE4(timerfd_settime32, int, ufd, int, flags, const struct old_itimerspec32 __user *, utmr,
		       struct old_itimerspec32 __user *, otmr)
{
	struct itimerspec64 new_, old;
	if (get_old_itimerspec32(&new_, utmr))
		return -EFAULT;
	int ret = do_timerfd_settime(ufd, flags, &new_, &old);
	if (ret)
		return ret;
	if (otmr && put_old_itimerspec32(&old, otmr))
		return -EFAULT;
	return ret;
}

COMPAT_SYSCALL_DEFINE2(timerfd_gettime32, int, ufd, struct old_itimerspec32 __user *, otmr)
{
	struct itimerspec64 kotmr;
	int ret = do_timerfd_gettime(ufd, &kotmr);
	if (ret)
		return ret;
	return put_old_itimerspec32(&kotmr, otmr) ? -EFAULT : 0;
}
