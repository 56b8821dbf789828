// Priority-inheriting futexes. The user word holds the owner's thread id; under contention
// the kernel mirrors the lock with an rt-mutex in a futex_pi_state, blocks waiters on it so
// the owner inherits their priority, and keeps word and state consistent through steals,
// signals, timeouts, faults and the owner's death. The word always changes before the
// state's owner does, so a fault between the two leaves them consistent.
//
// Lock order: bucket lock, then the rt-mutex's wait_lock, then a task's pi_lock.
#include "futex.h"

#include "../locking/lock_order.h"

#include <ombri/bug.h>
#include <ombri/errno.h>
#include <ombri/hrtimer.h>
#include <ombri/list.h>
#include <ombri/mutex.h>
#include <ombri/pid.h>
#include <ombri/refcount.h>
#include <ombri/rtmutex.h>
#include <ombri/sched.h>
#include <ombri/sched/signal.h>
#include <ombri/slab.h>
#include <ombri/uaccess.h>
#include <ombri/wake_q.h>
#include <asm/processor.h>

namespace {

// ---- The bucket lock, seen by the lock-order check ----

struct futex_bucket *pi_queue_lock(struct futex_waiter *q)
{
	lock_order_acquire(LOCK_CLASS_BUCKET);
	return futex_queue_lock(q);
}

void pi_queue_unlock(struct futex_bucket *hb)
{
	futex_queue_unlock(hb);
	lock_order_release(LOCK_CLASS_BUCKET);
}

void lock_ptr_lock(spinlock_t *l)
{
	lock_order_acquire(LOCK_CLASS_BUCKET);
	spin_lock(l);
}

void lock_ptr_unlock(spinlock_t *l)
{
	spin_unlock(l);
	lock_order_release(LOCK_CLASS_BUCKET);
}

void wait_lock_lock(struct futex_pi_state *ps)
{
	lock_order_acquire(LOCK_CLASS_WAIT_LOCK);
	raw_spin_lock_irq(&ps->pi_mutex.wait_lock);
}

void wait_lock_unlock(struct futex_pi_state *ps)
{
	raw_spin_unlock_irq(&ps->pi_mutex.wait_lock);
	lock_order_release(LOCK_CLASS_WAIT_LOCK);
}

// ---- States ----

} // namespace

// A spare state made before any lock is taken, so that attaching never allocates.
int futex_refill_pi_state_cache(void)
{
	if (likely(current->pi_state_cache))
		return 0;
	auto *ps = (struct futex_pi_state *)kzalloc(sizeof(struct futex_pi_state), GFP_KERNEL);
	if (!ps)
		return -ENOMEM;
	INIT_LIST_HEAD(&ps->list);
	refcount_set(&ps->refcount, 1);
	ps->key = FUTEX_KEY_INIT;
	current->pi_state_cache = ps;
	return 0;
}

namespace {

struct futex_pi_state *alloc_pi_state(void)
{
	struct futex_pi_state *ps = current->pi_state_cache;
	WARN_ON(!ps);
	current->pi_state_cache = nullptr;
	return ps;
}

// Moves the state from its owner's list to new_owner's (wait_lock held).
void pi_state_update_owner(struct futex_pi_state *ps, struct task_struct *new_owner)
{
	struct task_struct *old = ps->owner;
	if (old) {
		raw_spin_lock(&old->pi_lock);
		WARN_ON(list_empty(&ps->list));
		list_del_init(&ps->list);
		raw_spin_unlock(&old->pi_lock);
	}
	if (new_owner) {
		raw_spin_lock(&new_owner->pi_lock);
		WARN_ON(!list_empty(&ps->list));
		list_add(&ps->list, &new_owner->pi_state_list);
		raw_spin_unlock(&new_owner->pi_lock);
	}
	ps->owner = new_owner;
}

} // namespace

void futex_get_pi_state(struct futex_pi_state *ps) { WARN_ON_ONCE(!refcount_inc_not_zero(&ps->refcount)); }

void futex_put_pi_state(struct futex_pi_state *ps)
{
	if (!ps || !refcount_dec_and_test(&ps->refcount))
		return;
	if (ps->owner) {
		unsigned long flags;
		lock_order_acquire(LOCK_CLASS_WAIT_LOCK);
		raw_spin_lock_irqsave(&ps->pi_mutex.wait_lock, flags);
		pi_state_update_owner(ps, nullptr);
		rt_mutex_clear_proxy_owner(&ps->pi_mutex);
		raw_spin_unlock_irqrestore(&ps->pi_mutex.wait_lock, flags);
		lock_order_release(LOCK_CLASS_WAIT_LOCK);
	}
	if (current->pi_state_cache) {
		kfree(ps);
	} else {
		ps->owner = nullptr;
		refcount_set(&ps->refcount, 1);
		current->pi_state_cache = ps;
	}
}

struct futex_waiter *futex_top_waiter(struct futex_bucket *hb, union futex_key *key)
{
	struct futex_waiter *w;
	plist_for_each_entry(w, &hb->chain, list)
		if (futex_match(&w->key, key))
			return w;
	return nullptr;
}

namespace {

// ---- Attaching a locker to the kernel's view of the lock ----

int attach_to_pi_state(u32 __user *uaddr, u32 uval, struct futex_pi_state *ps, struct futex_pi_state **out)
{
	// A waiter without a state: the word is used as a plain futex too.
	if (unlikely(!ps))
		return -EINVAL;
	u32 uval2;
	int ret;
	wait_lock_lock(ps);
	if (futex_value_read_atomic(&uval2, uaddr)) {
		ret = -EFAULT;
		goto out;
	}
	if (uval != uval2) {
		ret = -EAGAIN;
		goto out;
	}
	{
		u32 pid = uval & FUTEX_TID_MASK;
		if (uval & FUTEX_OWNER_DIED) {
			// The owner died: a state without owner stands for a free word only; one
			// with an owner is being handed on and shows TID 0 meanwhile.
			if (!ps->owner) {
				ret = pid ? -EINVAL : 0;
				if (ret)
					goto out;
				goto attach;
			}
			if (!pid)
				goto attach;
		} else if (!ps->owner) {
			ret = -EINVAL;
			goto out;
		}
		if (pid != (u32)task_pid_vnr(ps->owner)) {
			ret = -EINVAL;
			goto out;
		}
	}
attach:
	futex_get_pi_state(ps);
	*out = ps;
	ret = 0;
out:
	wait_lock_unlock(ps);
	return ret;
}

// The owner named by the word is gone, or going (tsk, pi_lock held): -EBUSY while it still
// cleans up, else what the word says now.
int handle_exit_race(u32 __user *uaddr, u32 uval, struct task_struct *tsk)
{
	if (tsk && tsk->futex_state != FUTEX_STATE_DEAD)
		return -EBUSY;
	u32 uval2;
	if (futex_value_read_atomic(&uval2, uaddr))
		return -EFAULT;
	if (uval2 != uval)
		return -EAGAIN;
	return -ESRCH;
}

int attach_to_pi_owner(u32 __user *uaddr, u32 uval, union futex_key *key, struct futex_pi_state **out,
		       struct task_struct **exiting)
{
	pid_t pid = (pid_t)(uval & FUTEX_TID_MASK);
	if (!pid)
		return -EAGAIN;
	struct task_struct *p = find_get_task_by_vpid(pid);
	if (!p)
		return handle_exit_race(uaddr, uval, nullptr);
	if (unlikely(p->flags & PF_KTHREAD)) {
		put_task_struct(p);
		return -EPERM;
	}
	raw_spin_lock_irq(&p->pi_lock);
	if (unlikely(p->futex_state != FUTEX_STATE_OK)) {
		int ret = handle_exit_race(uaddr, uval, p);
		raw_spin_unlock_irq(&p->pi_lock);
		// The caller waits for the exit to end, holding the task.
		if (ret == -EBUSY)
			*exiting = p;
		else
			put_task_struct(p);
		return ret;
	}
	struct futex_pi_state *ps = alloc_pi_state();
	rt_mutex_init_owned_by(&ps->pi_mutex, p);
	ps->key = *key;
	WARN_ON(!list_empty(&ps->list));
	list_add(&ps->list, &p->pi_state_list);
	ps->owner = p;
	raw_spin_unlock_irq(&p->pi_lock);
	put_task_struct(p);
	*out = ps;
	return 0;
}

int lock_pi_update_atomic(u32 __user *uaddr, u32 uval, u32 newval)
{
	u32 curval;
	int err = futex_value_cmpxchg(&curval, uaddr, uval, newval);
	if (unlikely(err))
		return err;
	return curval != uval ? -EAGAIN : 0;
}


// The atomic lock attempt (bucket lock held): 1 when the word was free and is now task's,
// 0 with *ps attached, or an error.
int futex_lock_pi_atomic(u32 __user *uaddr, struct futex_bucket *hb, union futex_key *key,
			 struct futex_pi_state **ps, struct task_struct *task, struct task_struct **exiting,
			 bool set_waiters)
{
	u32 uval, vpid = (u32)task_pid_vnr(task);
	*ps = nullptr;
	if (futex_value_read_atomic(&uval, uaddr))
		return -EFAULT;
	if ((uval & FUTEX_TID_MASK) == vpid)
		return -EDEADLK;
	struct futex_waiter *top = futex_top_waiter(hb, key);
	if (top)
		return attach_to_pi_state(uaddr, uval, top->pi_state, ps);
	if (!(uval & FUTEX_TID_MASK)) {
		// Free: keep the owner-died mark for user space to see.
		u32 newval = (uval & FUTEX_OWNER_DIED) | vpid;
		if (set_waiters)
			newval |= FUTEX_WAITERS;
		int ret = lock_pi_update_atomic(uaddr, uval, newval);
		return ret ? ret : 1;
	}
	u32 newval = uval | FUTEX_WAITERS;
	int ret = lock_pi_update_atomic(uaddr, uval, newval);
	if (ret)
		return ret;
	return attach_to_pi_owner(uaddr, newval, key, ps, exiting);
}

} // namespace

void futex_wait_for_owner_exiting(int ret, struct task_struct *exiting)
{
	if (ret != -EBUSY) {
		WARN_ON_ONCE(exiting);
		return;
	}
	if (WARN_ON_ONCE(!exiting))
		return;
	// Held by the exiting task for its whole futex clean-up.
	mutex_lock(&exiting->futex_exit_mutex);
	mutex_unlock(&exiting->futex_exit_mutex);
	put_task_struct(exiting);
}

namespace {


// ---- Owner fix-up ----

// Makes the word and the state name the real owner (bucket lock and wait_lock held; both may
// be dropped and retaken): 1 when current holds the lock, 0 when not, or an error.
int __fixup_pi_state_owner(u32 __user *uaddr, struct futex_waiter *q, struct task_struct *argowner)
{
	struct futex_pi_state *ps = q->pi_state;
	struct task_struct *oldowner = ps->owner, *newowner;
	u32 uval, curval, newval, newtid;
	int err = 0;
retry:
	if (!argowner) {
		// Someone took the lock from us: hand the word to them, unless another fix-up
		// did already or the lock comes back to us.
		if (oldowner != current)
			return 0;
		if (__rt_mutex_trylock_for_futex(&ps->pi_mutex))
			return 1;
		newowner = rt_mutex_owner(&ps->pi_mutex);
		if (unlikely(!newowner)) {
			err = -EAGAIN;
			goto handle_err;
		}
	} else {
		WARN_ON_ONCE(argowner != current);
		if (oldowner == current)
			return 1;
		newowner = argowner;
	}
	newtid = (u32)task_pid_vnr(newowner) | FUTEX_WAITERS;
	if (!ps->owner)
		newtid |= FUTEX_OWNER_DIED;
	err = futex_value_read_atomic(&uval, uaddr);
	if (err)
		goto handle_err;
	for (;;) {
		newval = (uval & FUTEX_OWNER_DIED) | newtid;
		err = futex_value_cmpxchg(&curval, uaddr, uval, newval);
		if (err)
			goto handle_err;
		if (curval == uval)
			break;
		uval = curval;
	}
	pi_state_update_owner(ps, newowner);
	return argowner == current;

handle_err:
	// No fault with the locks held: drop them, make the word writable, and look again.
	wait_lock_unlock(ps);
	lock_ptr_unlock(q->lock_ptr);
	switch (err) {
	case -EFAULT:
		err = futex_fault_in_writable(uaddr);
		break;
	case -EAGAIN:
		cond_resched();
		err = 0;
		break;
	default:
		WARN_ON_ONCE(1);
		break;
	}
	lock_ptr_lock(q->lock_ptr);
	wait_lock_lock(ps);
	if (ps->owner != oldowner)
		return argowner == current;
	if (!err)
		goto retry;
	// The word cannot be written: at least the kernel's side names the real owner.
	pi_state_update_owner(ps, rt_mutex_owner(&ps->pi_mutex));
	return err;
}


int futex_fixup_pi_state_owner(u32 __user *uaddr, struct futex_waiter *q, struct task_struct *argowner)
{
	wait_lock_lock(q->pi_state);
	int ret = __fixup_pi_state_owner(uaddr, q, argowner);
	wait_lock_unlock(q->pi_state);
	return ret;
}

int futex_fixup_owner(u32 __user *uaddr, struct futex_waiter *q, bool locked)
{
	if (locked) {
		// We got the lock, perhaps by stealing it: the state must say so.
		if (q->pi_state->owner != current)
			return futex_fixup_pi_state_owner(uaddr, q, current);
		return 1;
	}
	if (q->pi_state->owner == current)
		return futex_fixup_pi_state_owner(uaddr, q, nullptr);
	if (WARN_ON_ONCE(rt_mutex_owner(&q->pi_state->pi_mutex) == current))
		return futex_fixup_pi_state_owner(uaddr, q, current);
	return 0;
}

// Dequeues a PI waiter with its state reference (bucket lock held).
void futex_unqueue_pi(struct futex_waiter *q)
{
	struct futex_bucket *hb = container_of(q->lock_ptr, struct futex_bucket, lock);
	plist_del(&q->list, &hb->chain);
	futex_hb_waiters_dec(hb);
	futex_put_pi_state(q->pi_state);
	q->pi_state = nullptr;
}


// ---- Unlock ----

// Hands the lock to the rt-mutex's top waiter; called with wait_lock held, drops it.
int wake_futex_pi(u32 __user *uaddr, u32 uval, struct futex_pi_state *ps)
{
	DEFINE_WAKE_Q(wake_q);
	bool postunlock = false;
	int ret = 0;
	struct task_struct *new_owner = rt_mutex_top_waiter_task(&ps->pi_mutex);
	if (WARN_ON_ONCE(!new_owner)) {
		// A queued waiter that is not yet on the rt-mutex: try again.
		ret = -EAGAIN;
		goto out_unlock;
	}
	{
		// The owner-died mark goes: the new owner holds a healthy lock.
		u32 curval, newval = FUTEX_WAITERS | (u32)task_pid_vnr(new_owner);
		ret = futex_value_cmpxchg(&curval, uaddr, uval, newval);
		if (!ret && curval != uval)
			ret = curval == (uval | FUTEX_WAITERS) ? -EAGAIN : -EINVAL;
	}
	if (!ret) {
		pi_state_update_owner(ps, new_owner);
		postunlock = __rt_mutex_unlock_for_futex(&ps->pi_mutex, &wake_q);
	}
out_unlock:
	wait_lock_unlock(ps);
	if (postunlock)
		rt_mutex_postunlock(&wake_q);
	return ret;
}

} // namespace

int futex_lock_pi(u32 __user *uaddr, unsigned int flags, ktime_t *time, int trylock)
{
	if (futex_refill_pi_state_cache())
		return -ENOMEM;
	struct hrtimer_sleeper timeout, *to = nullptr;
	if (time) {
		to = &timeout;
		hrtimer_init_sleeper(to, CLOCK_REALTIME, HRTIMER_MODE_ABS);
		hrtimer_set_expires(&to->timer, *time);
	}
	struct futex_waiter q = FUTEX_WAITER_INIT;
	struct rt_mutex_waiter rt_waiter;
	struct task_struct *exiting = nullptr;
	struct futex_bucket *hb;
	int ret, res;
retry:
	ret = futex_get_key(uaddr, flags & FLAGS_SHARED, &q.key, FUTEX_WRITE);
	if (unlikely(ret != 0))
		goto out;
retry_private:
	hb = pi_queue_lock(&q);
	ret = futex_lock_pi_atomic(uaddr, hb, &q.key, &q.pi_state, current, &exiting, false);
	if (unlikely(ret)) {
		switch (ret) {
		case 1:
			ret = 0;
			goto out_unlock_put_key;
		case -EFAULT:
			goto uaddr_faulted;
		case -EBUSY:
		case -EAGAIN:
			// The owner is exiting, or the word changed under us: start over once the
			// exit is through.
			pi_queue_unlock(hb);
			futex_put_key(&q.key);
			futex_wait_for_owner_exiting(ret, exiting);
			exiting = nullptr;
			cond_resched();
			goto retry;
		default:
			goto out_unlock_put_key;
		}
	}
	WARN_ON(!q.pi_state);
	futex_enqueue(&q, hb);
	if (trylock) {
		ret = rt_mutex_trylock_for_futex(&q.pi_state->pi_mutex) ? 0 : -EAGAIN;
		goto no_block;
	}
	rt_mutex_init_waiter(&rt_waiter);
	// Enqueued on the rt-mutex before the bucket lock goes: an unlocker sees either no PI
	// waiter or a complete one.
	wait_lock_lock(q.pi_state);
	lock_ptr_unlock(q.lock_ptr);
	ret = rt_mutex_enqueue_proxy_waiter_locked(&q.pi_state->pi_mutex, &rt_waiter, current);
	wait_lock_unlock(q.pi_state);
	if (ret) {
		if (ret == 1)
			ret = 0;
		goto cleanup;
	}
	if (unlikely(to))
		hrtimer_sleeper_start_expires(to, HRTIMER_MODE_ABS);
	ret = rt_mutex_wait_as_proxy_waiter(&q.pi_state->pi_mutex, to, &rt_waiter);
cleanup:
	lock_ptr_lock(q.lock_ptr);
	// A failed wait may still have been handed the lock at the last moment.
	if (ret && !rt_mutex_finish_proxy_wait(&q.pi_state->pi_mutex, &rt_waiter))
		ret = 0;
no_block:
	res = futex_fixup_owner(uaddr, &q, !ret);
	if (res)
		ret = res < 0 ? res : 0;
	futex_unqueue_pi(&q);
	lock_ptr_unlock(q.lock_ptr);
	goto out_put_key;
out_unlock_put_key:
	pi_queue_unlock(hb);
out_put_key:
	futex_put_key(&q.key);
out:
	if (to)
		hrtimer_cancel(&to->timer);
	// After a signal the call starts over once the handler has run.
	return ret != -EINTR ? ret : -ERESTARTNOINTR;
uaddr_faulted:
	pi_queue_unlock(hb);
	ret = futex_fault_in_writable(uaddr);
	if (ret)
		goto out_put_key;
	if (!(flags & FLAGS_SHARED))
		goto retry_private;
	futex_put_key(&q.key);
	goto retry;
}

int futex_unlock_pi(u32 __user *uaddr, unsigned int flags)
{
	u32 curval, uval, vpid = (u32)task_pid_vnr(current);
	union futex_key key = FUTEX_KEY_INIT;
	struct futex_bucket *hb;
	int ret;
retry:
	if (get_user(uval, uaddr))
		return -EFAULT;
	if ((uval & FUTEX_TID_MASK) != vpid)
		return -EPERM;
	ret = futex_get_key(uaddr, flags & FLAGS_SHARED, &key, FUTEX_WRITE);
	if (ret)
		return ret;
	hb = futex_hash(&key);
	lock_ptr_lock(&hb->lock);
	{
		struct futex_waiter *top = futex_top_waiter(hb, &key);
		if (top) {
			struct futex_pi_state *ps = top->pi_state;
			ret = -EINVAL;
			if (!ps || ps->owner != current)
				goto out_unlock;
			futex_get_pi_state(ps);
			// wait_lock before the bucket lock goes: the waiter we hand to is complete.
			wait_lock_lock(ps);
			lock_ptr_unlock(&hb->lock);
			ret = wake_futex_pi(uaddr, uval, ps);
			futex_put_pi_state(ps);
			if (!ret)
				goto out_putkey;
			if (ret == -EFAULT)
				goto pi_faulted;
			if (ret == -EAGAIN)
				goto pi_retry;
			goto out_putkey;
		}
	}
	// Nobody waits in the kernel: the word becomes 0, waiters bit and all.
	ret = futex_value_cmpxchg(&curval, uaddr, uval, 0);
	if (unlikely(ret)) {
		lock_ptr_unlock(&hb->lock);
		if (ret == -EFAULT)
			goto pi_faulted;
		if (ret == -EAGAIN)
			goto pi_retry;
		WARN_ON_ONCE(1);
		goto out_putkey;
	}
	ret = curval == uval ? 0 : -EAGAIN;
out_unlock:
	lock_ptr_unlock(&hb->lock);
out_putkey:
	futex_put_key(&key);
	return ret;
pi_retry:
	futex_put_key(&key);
	cond_resched();
	goto retry;
pi_faulted:
	futex_put_key(&key);
	ret = futex_fault_in_writable(uaddr);
	if (!ret)
		goto retry;
	return ret;
}

// ---- Requeue onto a PI futex ----

namespace {

// Hands the requeued waiter the lock it now owns: key 2, off bucket 1's chain, awake.
void requeue_pi_wake_futex(struct futex_waiter *q, union futex_key *key2, struct futex_bucket *hb2)
{
	futex_get_key_refs(key2);
	q->key = *key2;
	struct futex_bucket *hb1 = container_of(q->lock_ptr, struct futex_bucket, lock);
	plist_del(&q->list, &hb1->chain);
	futex_hb_waiters_dec(hb1);
	WARN_ON(!q->rt_waiter);
	q->rt_waiter = nullptr;
	q->lock_ptr = &hb2->lock;
	wake_up_state(q->task, TASK_NORMAL);
}

// The state of word 2, which holds uval (bucket 2 locked): that of a waiter there, or a new
// one owned by the task the word names.
int lookup_pi_state(u32 __user *uaddr, u32 uval, struct futex_bucket *hb, union futex_key *key,
		    struct futex_pi_state **ps, struct task_struct **exiting)
{
	struct futex_waiter *top = futex_top_waiter(hb, key);
	if (top)
		return attach_to_pi_state(uaddr, uval, top->pi_state, ps);
	return attach_to_pi_owner(uaddr, uval, key, ps, exiting);
}

} // namespace

int futex_requeue_pi_prepare(u32 __user *uaddr2, struct futex_bucket *hb1, struct futex_bucket *hb2,
			     union futex_key *key1, union futex_key *key2, struct futex_pi_state **ps,
			     struct task_struct **exiting, bool more, bool *woke)
{
	struct futex_waiter *top = futex_top_waiter(hb1, key1);
	*ps = nullptr;
	*woke = false;
	if (!top)
		return 0;
	// The waiter must have asked for this word.
	if (!top->requeue_pi_key || !futex_match(top->requeue_pi_key, key2))
		return -EINVAL;
	u32 vpid = (u32)task_pid_vnr(top->task);
	int ret = futex_lock_pi_atomic(uaddr2, hb2, key2, ps, top->task, exiting, more);
	if (ret != 1)
		return ret;
	requeue_pi_wake_futex(top, key2, hb2);
	*woke = true;
	// The word is the woken waiter's now; the others wait on a state owned by it. Its id is
	// taken as known, not read back: nothing else may change the word under bucket 2's lock.
	return lookup_pi_state(uaddr2, vpid, hb2, key2, ps, exiting);
}

int futex_requeue_pi_waiter(struct futex_waiter *w, struct futex_pi_state *ps, union futex_key *key2,
			    struct futex_bucket *hb2)
{
	futex_get_pi_state(ps);
	w->pi_state = ps;
	int ret = rt_mutex_enqueue_proxy_waiter(&ps->pi_mutex, w->rt_waiter, w->task);
	if (ret == 1) {
		requeue_pi_wake_futex(w, key2, hb2);
		return 1;
	}
	if (ret) {
		w->pi_state = nullptr;
		futex_put_pi_state(ps);
	}
	return ret;
}

int futex_wait_requeue_pi(u32 __user *uaddr, unsigned int flags, u32 val, ktime_t *abs_time, u32 bitset,
			  u32 __user *uaddr2)
{
	if (uaddr == uaddr2 || !bitset)
		return -EINVAL;
	struct hrtimer_sleeper timeout, *to = nullptr;
	if (abs_time) {
		to = &timeout;
		hrtimer_init_sleeper(to, (flags & FLAGS_CLOCKRT) ? CLOCK_REALTIME : CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
		hrtimer_set_expires_range_ns(&to->timer, *abs_time, current->timer_slack_ns);
	}
	struct rt_mutex_waiter rt_waiter;
	rt_mutex_init_waiter(&rt_waiter);
	union futex_key key2 = FUTEX_KEY_INIT;
	struct futex_waiter q = FUTEX_WAITER_INIT;
	struct futex_bucket *hb;
	int ret = futex_get_key(uaddr2, flags & FLAGS_SHARED, &key2, FUTEX_WRITE);
	if (unlikely(ret != 0))
		goto out;
	q.bitset = bitset;
	q.rt_waiter = &rt_waiter;
	q.requeue_pi_key = &key2;
	ret = futex_wait_setup(uaddr, val, flags, &q, &hb);
	if (ret)
		goto out_key2;
	// Two addresses naming one word (two mappings of a page) are refused as one address is.
	if (futex_match(&q.key, &key2)) {
		futex_queue_unlock(hb);
		ret = -EINVAL;
		goto out_put_keys;
	}
	futex_wait_queue(hb, &q, to);

	lock_ptr_lock(&hb->lock);
	if (!futex_match(&q.key, &key2)) {
		// Not requeued: a timeout, a signal, or a wake-up for nothing.
		plist_del(&q.list, &hb->chain);
		futex_hb_waiters_dec(hb);
		ret = -EAGAIN;
		if (to && !to->task)
			ret = -ETIMEDOUT;
		else if (signal_pending(current))
			ret = -ERESTARTNOINTR;
		lock_ptr_unlock(&hb->lock);
		goto out_put_keys;
	}
	lock_ptr_unlock(&hb->lock);

	if (!q.rt_waiter) {
		// Requeued and handed the lock at once; a steal may have left the state naming
		// another owner.
		if (q.pi_state) {
			lock_ptr_lock(q.lock_ptr);
			if (q.pi_state->owner != current) {
				ret = futex_fixup_pi_state_owner(uaddr2, &q, current);
				ret = ret < 0 ? ret : 0;
			}
			futex_put_pi_state(q.pi_state);
			q.pi_state = nullptr;
			lock_ptr_unlock(q.lock_ptr);
		}
	} else {
		// Requeued as a waiter of the rt-mutex: wait there as a PI lock does.
		struct rt_mutex *pi_mutex = &q.pi_state->pi_mutex;
		ret = rt_mutex_wait_as_proxy_waiter(pi_mutex, to, &rt_waiter);
		lock_ptr_lock(q.lock_ptr);
		if (ret && !rt_mutex_finish_proxy_wait(pi_mutex, &rt_waiter))
			ret = 0;
		int res = futex_fixup_owner(uaddr2, &q, !ret);
		if (res)
			ret = res < 0 ? res : 0;
		futex_unqueue_pi(&q);
		lock_ptr_unlock(q.lock_ptr);
	}
	// The word has changed by now: a restart would only fail.
	if (ret == -EINTR)
		ret = -EAGAIN;
out_put_keys:
	futex_put_key(&q.key);
out_key2:
	futex_put_key(&key2);
out:
	if (to)
		hrtimer_cancel(&to->timer);
	return ret;
}

void exit_pi_state_list(struct task_struct *curr)
{
	struct list_head *head = &curr->pi_state_list;
	if (!futex_cmpxchg_enabled)
		return;
	raw_spin_lock_irq(&curr->pi_lock);
	while (!list_empty(head)) {
		struct futex_pi_state *ps = list_entry(head->next, struct futex_pi_state, list);
		union futex_key key = ps->key;
		struct futex_bucket *hb = futex_hash(&key);
		// Being freed by its last user: wait until it has left the list.
		if (!refcount_inc_not_zero(&ps->refcount)) {
			raw_spin_unlock_irq(&curr->pi_lock);
			cpu_relax();
			raw_spin_lock_irq(&curr->pi_lock);
			continue;
		}
		raw_spin_unlock_irq(&curr->pi_lock);
		lock_ptr_lock(&hb->lock);
		wait_lock_lock(ps);
		raw_spin_lock(&curr->pi_lock);
		if (head->next != &ps->list) {
			// Handed on meanwhile.
			raw_spin_unlock(&curr->pi_lock);
			wait_lock_unlock(ps);
			lock_ptr_unlock(&hb->lock);
			futex_put_pi_state(ps);
			raw_spin_lock_irq(&curr->pi_lock);
			continue;
		}
		WARN_ON(ps->owner != curr);
		list_del_init(&ps->list);
		ps->owner = nullptr;
		raw_spin_unlock(&curr->pi_lock);
		wait_lock_unlock(ps);
		lock_ptr_unlock(&hb->lock);
		// The next waiter takes the lock and writes the owner-died mark into the word.
		rt_mutex_unlock_for_futex(&ps->pi_mutex);
		futex_put_pi_state(ps);
		raw_spin_lock_irq(&curr->pi_lock);
	}
	raw_spin_unlock_irq(&curr->pi_lock);
}
