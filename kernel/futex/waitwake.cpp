// Futex wait and wake. The waiter counts itself in the bucket and then, under the bucket
// lock, checks the user word; a waker changes the word first and looks at the bucket after,
// so an unlock followed by a wake can never fall between a waiter's check and its sleep.
#include "futex.h"

#include <ombri/errno.h>
#include <ombri/freezer.h>
#include <ombri/hrtimer.h>
#include <ombri/restart_block.h>
#include <ombri/sched.h>
#include <ombri/sched/signal.h>
#include <ombri/uaccess.h>

int futex_do_wake(u32 __user *uaddr, unsigned int flags, int nr_wake, u32 bitset)
{
	if (!bitset)
		return -EINVAL;
	union futex_key key = FUTEX_KEY_INIT;
	int ret = futex_get_key(uaddr, flags & FLAGS_SHARED, &key, FUTEX_READ);
	if (unlikely(ret != 0))
		return ret;
	struct futex_bucket *hb = futex_hash(&key);
	if (!futex_hb_waiters_pending(hb)) {
		futex_put_key(&key);
		return 0;
	}
	DEFINE_WAKE_Q(wake_q);
	spin_lock(&hb->lock);
	struct futex_waiter *w, *next;
	list_for_each_entry_safe(w, next, &hb->chain.node_list, list.node_list) {
		if (!futex_match(&w->key, &key))
			continue;
		if (w->pi_state || w->rt_waiter) {
			ret = -EINVAL;
			break;
		}
		if (!(w->bitset & bitset))
			continue;
		futex_mark_wake(&wake_q, w);
		if (++ret >= nr_wake)
			break;
	}
	spin_unlock(&hb->lock);
	wake_up_q(&wake_q);
	futex_put_key(&key);
	return ret;
}

// Takes the key, locks the bucket and checks the word: 0 with the bucket locked, or an
// error with nothing held. A fault under the lock is resolved outside it.
int futex_wait_setup(u32 __user *uaddr, u32 val, unsigned int flags, struct futex_waiter *w,
		     struct futex_bucket **hb)
{
	u32 uval;
	int ret;
retry:
	ret = futex_get_key(uaddr, flags & FLAGS_SHARED, &w->key, FUTEX_READ);
	if (unlikely(ret != 0))
		return ret;
retry_private:
	*hb = futex_queue_lock(w);
	ret = futex_value_read_atomic(&uval, uaddr);
	if (ret) {
		futex_queue_unlock(*hb);
		ret = get_user(uval, uaddr);
		if (ret) {
			futex_put_key(&w->key);
			return -EFAULT;
		}
		if (!(flags & FLAGS_SHARED))
			goto retry_private;
		futex_put_key(&w->key);
		goto retry;
	}
	if (uval != val) {
		futex_queue_unlock(*hb);
		futex_put_key(&w->key);
		return -EAGAIN;
	}
	return 0;
}

void futex_wait_queue(struct futex_bucket *hb, struct futex_waiter *w, struct hrtimer_sleeper *timeout)
{
	// The state is set before queueing: a wake after the unlock below makes us runnable
	// again and schedule returns at once.
	set_current_state(TASK_INTERRUPTIBLE);
	futex_enqueue(w, hb);
	spin_unlock(&hb->lock);
	if (timeout)
		hrtimer_sleeper_start_expires(timeout, HRTIMER_MODE_ABS);
	if (likely(!plist_node_empty(&w->list))) {
		if (!timeout || timeout->task) {
			freezer_do_not_count();
			schedule();
			freezer_count();
		}
	}
	__set_current_state(TASK_RUNNING);
}

int futex_do_wait(u32 __user *uaddr, unsigned int flags, u32 val, ktime_t *abs_time, u32 bitset)
{
	if (!bitset)
		return -EINVAL;
	struct futex_waiter w = FUTEX_WAITER_INIT;
	w.bitset = bitset;
	struct hrtimer_sleeper timeout, *to = nullptr;
	if (abs_time) {
		to = &timeout;
		hrtimer_init_sleeper(to, (flags & FLAGS_CLOCKRT) ? CLOCK_REALTIME : CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
		hrtimer_set_expires_range_ns(&to->timer, *abs_time, current->timer_slack_ns);
	}
	struct futex_bucket *hb;
	int ret;
retry:
	ret = futex_wait_setup(uaddr, val, flags, &w, &hb);
	if (ret)
		goto out;
	futex_wait_queue(hb, &w, to);
	ret = 0;
	if (!futex_unqueue(&w))
		goto out;
	ret = -ETIMEDOUT;
	if (to && !to->task)
		goto out;
	// A wake-up that was neither a waker's nor the timer's nor a signal: wait again.
	if (!signal_pending(current))
		goto retry;
	ret = -ERESTARTSYS;
	if (!abs_time)
		goto out;
	{
		struct restart_block *restart = &current->restart_block;
		restart->fn = futex_wait_resume;
		restart->futex.uaddr = uaddr;
		restart->futex.val = val;
		restart->futex.time = (u64)*abs_time;
		restart->futex.bitset = bitset;
		restart->futex.flags = flags | FLAGS_HAS_TIMEOUT;
	}
	ret = -ERESTART_RESTARTBLOCK;
out:
	if (to) {
		hrtimer_cancel(&to->timer);
	}
	return ret;
}

long futex_wait_resume(struct restart_block *restart)
{
	u32 __user *uaddr = restart->futex.uaddr;
	ktime_t t, *tp = nullptr;
	if (restart->futex.flags & FLAGS_HAS_TIMEOUT) {
		t = (ktime_t)restart->futex.time;
		tp = &t;
	}
	restart->fn = do_no_restart_syscall;
	return (long)futex_do_wait(uaddr, restart->futex.flags, restart->futex.val, tp, restart->futex.bitset);
}
