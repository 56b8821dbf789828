// Operations on two futex words at once, under both bucket locks: requeue (wake some
// waiters of the first word, move the rest to the second without waking them; onto a PI
// futex, the first is given the lock and the rest wait on its rt-mutex) and wake-op
// (change the second word atomically, wake on the first, and on the second if its old value
// passed the encoded comparison).
#include "futex.h"

#include <asm/futex.h>
#include <ombri/errno.h>
#include <ombri/printk.h>
#include <ombri/ratelimit.h>
#include <ombri/sched.h>
#include <ombri/uaccess.h>

namespace {
// The 12-bit two's-complement fields of the encoded operation.
int sign_extend12(unsigned int v) { return (int)(v << 20) >> 20; }

// The keys of the two words of a two-word operation: the first one read, the second with
// the access rw2; nothing is held when either fails.
int futex_get_two_keys(u32 __user *uaddr1, u32 __user *uaddr2, unsigned int flags, union futex_key *key1,
		       union futex_key *key2, enum futex_access rw2)
{
	int ret = futex_get_key(uaddr1, flags & FLAGS_SHARED, key1, FUTEX_READ);
	if (unlikely(ret != 0))
		return ret;
	ret = futex_get_key(uaddr2, flags & FLAGS_SHARED, key2, rw2);
	if (unlikely(ret != 0))
		futex_put_key(key1);
	return ret;
}
} // namespace

int futex_atomic_op_inuser(unsigned int encoded_op, u32 __user *uaddr)
{
	unsigned int op = (encoded_op & 0x70000000) >> 28;
	unsigned int cmp = (encoded_op & 0x0f000000) >> 24;
	int oparg = sign_extend12((encoded_op >> 12) & 0xfff);
	int cmparg = sign_extend12(encoded_op & 0xfff);
	if (encoded_op & (FUTEX_OP_OPARG_SHIFT << 28)) {
		// An old program's mistake: repaired, reported, and the operation still done.
		if (oparg < 0 || oparg > 31) {
			printk_ratelimited(KERN_INFO "futex_wake_op: %s tries to shift op by %d; fix this program\n",
					   current->comm, oparg);
			oparg &= 31;
		}
		oparg = (int)(1U << oparg);
	}
	if (!access_ok(uaddr, sizeof(u32)))
		return -EFAULT;
	int oldval;
	pagefault_disable();
	int ret = arch_futex_atomic_op_inuser((int)op, oparg, &oldval,
					      (u32 __user *)user_untag((unsigned long)uaddr));
	pagefault_enable();
	if (ret)
		return ret;
	switch (cmp) {
	case FUTEX_OP_CMP_EQ:
		return oldval == cmparg;
	case FUTEX_OP_CMP_NE:
		return oldval != cmparg;
	case FUTEX_OP_CMP_LT:
		return oldval < cmparg;
	case FUTEX_OP_CMP_LE:
		return oldval <= cmparg;
	case FUTEX_OP_CMP_GT:
		return oldval > cmparg;
	case FUTEX_OP_CMP_GE:
		return oldval >= cmparg;
	default:
		return -ENOSYS;
	}
}

namespace {
// Marks up to nr matching waiters of key in hb for waking: the count, or -EINVAL at a PI
// waiter (which a plain wake never takes).
int wake_matching(struct wake_q_head *wake_q, struct futex_bucket *hb, union futex_key *key, int nr)
{
	int woken = 0;
	struct futex_waiter *w, *next;
	list_for_each_entry_safe(w, next, &hb->chain.node_list, list.node_list) {
		if (!futex_match(&w->key, key))
			continue;
		if (w->pi_state || w->rt_waiter)
			return -EINVAL;
		futex_mark_wake(wake_q, w);
		if (++woken >= nr)
			break;
	}
	return woken;
}
} // namespace

int futex_do_wake_op(u32 __user *uaddr1, unsigned int flags, u32 __user *uaddr2, int nr_wake, int nr_wake2, int op)
{
	union futex_key key1 = FUTEX_KEY_INIT, key2 = FUTEX_KEY_INIT;
	DEFINE_WAKE_Q(wake_q);
	int ret, op_ret;
retry:
	ret = futex_get_two_keys(uaddr1, uaddr2, flags, &key1, &key2, FUTEX_WRITE);
	if (unlikely(ret != 0))
		return ret;
	struct futex_bucket *hb1, *hb2;
	hb1 = futex_hash(&key1);
	hb2 = futex_hash(&key2);
retry_private:
	futex_double_lock(hb1, hb2);
	op_ret = futex_atomic_op_inuser((unsigned int)op, uaddr2);
	if (unlikely(op_ret < 0)) {
		futex_double_unlock(hb1, hb2);
		if (op_ret == -EFAULT) {
			ret = futex_fault_in_writable(uaddr2);
			if (ret)
				goto out_put;
		} else if (op_ret != -EAGAIN) {
			ret = op_ret;
			goto out_put;
		}
		if (!(flags & FLAGS_SHARED))
			goto retry_private;
		futex_put_key(&key2);
		futex_put_key(&key1);
		goto retry;
	}
	ret = wake_matching(&wake_q, hb1, &key1, nr_wake);
	if (ret >= 0 && op_ret > 0) {
		int ret2 = wake_matching(&wake_q, hb2, &key2, nr_wake2);
		ret = ret2 < 0 ? ret2 : ret + ret2;
	}
	futex_double_unlock(hb1, hb2);
	wake_up_q(&wake_q);
out_put:
	futex_put_key(&key2);
	futex_put_key(&key1);
	return ret;
}

namespace {
// Moves w from hb1's chain to hb2's under both locks and gives it key2.
void requeue_waiter(struct futex_waiter *w, struct futex_bucket *hb1, struct futex_bucket *hb2,
		    union futex_key *key2)
{
	if (likely(&hb1->chain != &hb2->chain)) {
		plist_del(&w->list, &hb1->chain);
		futex_hb_waiters_dec(hb1);
		futex_hb_waiters_inc(hb2);
		plist_add(&w->list, &hb2->chain);
		w->lock_ptr = &hb2->lock;
	}
	futex_get_key_refs(key2);
	w->key = *key2;
}
} // namespace

int futex_do_requeue(u32 __user *uaddr1, unsigned int flags, u32 __user *uaddr2, int nr_wake, int nr_requeue,
		     u32 *cmpval, int requeue_pi)
{
	if (nr_wake < 0 || nr_requeue < 0)
		return -EINVAL;
	if (requeue_pi) {
		// One waiter is given the PI lock at most; the rest wait on its rt-mutex.
		if (uaddr1 == uaddr2 || nr_wake != 1)
			return -EINVAL;
		if (futex_refill_pi_state_cache())
			return -ENOMEM;
	}
	union futex_key key1 = FUTEX_KEY_INIT, key2 = FUTEX_KEY_INIT;
	struct futex_pi_state *pi_state = nullptr;
	struct task_struct *exiting = nullptr;
	DEFINE_WAKE_Q(wake_q);
	int ret, task_count = 0, drop_count = 0;
retry:
	ret = futex_get_two_keys(uaddr1, uaddr2, flags, &key1, &key2, requeue_pi ? FUTEX_WRITE : FUTEX_READ);
	if (unlikely(ret != 0))
		return ret;
	if (requeue_pi && futex_match(&key1, &key2)) {
		ret = -EINVAL;
		goto out_put;
	}
	struct futex_bucket *hb1, *hb2;
	hb1 = futex_hash(&key1);
	hb2 = futex_hash(&key2);
retry_private:
	// Wakers of word 2 must look into its bucket while waiters may be on their way there.
	futex_hb_waiters_inc(hb2);
	futex_double_lock(hb1, hb2);
	if (cmpval) {
		u32 curval;
		ret = futex_value_read_atomic(&curval, uaddr1);
		if (unlikely(ret)) {
			futex_double_unlock(hb1, hb2);
			futex_hb_waiters_dec(hb2);
			ret = get_user(curval, uaddr1);
			if (ret) {
				ret = -EFAULT;
				goto out_put;
			}
			if (!(flags & FLAGS_SHARED))
				goto retry_private;
			futex_put_key(&key2);
			futex_put_key(&key1);
			goto retry;
		}
		if (curval != *cmpval) {
			ret = -EAGAIN;
			goto out_unlock;
		}
	}
	if (requeue_pi && task_count - nr_wake < nr_requeue) {
		// The top waiter takes word 2 at once if it is free; else we attach to its owner.
		bool woke;
		ret = futex_requeue_pi_prepare(uaddr2, hb1, hb2, &key1, &key2, &pi_state, &exiting, nr_requeue > 0,
					       &woke);
		if (woke) {
			task_count++;
			drop_count++;
		}
		switch (ret) {
		case 0:
			break;
		case -EFAULT:
			futex_double_unlock(hb1, hb2);
			futex_hb_waiters_dec(hb2);
			futex_put_key(&key2);
			futex_put_key(&key1);
			ret = futex_fault_in_writable(uaddr2);
			if (!ret)
				goto retry;
			return ret;
		case -EBUSY:
		case -EAGAIN:
			// The owner is exiting, or the word changed: again once the exit is through.
			futex_double_unlock(hb1, hb2);
			futex_hb_waiters_dec(hb2);
			futex_put_key(&key2);
			futex_put_key(&key1);
			futex_wait_for_owner_exiting(ret, exiting);
			exiting = nullptr;
			cond_resched();
			goto retry;
		default:
			goto out_unlock;
		}
	}
	{
		struct futex_waiter *w, *next;
		list_for_each_entry_safe(w, next, &hb1->chain.node_list, list.node_list) {
			if (task_count - nr_wake >= nr_requeue)
				break;
			if (!futex_match(&w->key, &key1))
				continue;
			// A waiter of the other kind, or one already holding a state: user space mixed
			// the two protocols on this word.
			if ((requeue_pi && !w->rt_waiter) || (!requeue_pi && w->rt_waiter) || w->pi_state) {
				ret = -EINVAL;
				break;
			}
			if (++task_count <= nr_wake && !requeue_pi) {
				futex_mark_wake(&wake_q, w);
				continue;
			}
			if (requeue_pi) {
				if (!w->requeue_pi_key || !futex_match(w->requeue_pi_key, &key2)) {
					ret = -EINVAL;
					break;
				}
				// Word 2 is held: pi_state is its state now.
				int r = futex_requeue_pi_waiter(w, pi_state, &key2, hb2);
				if (r == 1) {
					drop_count++;
					continue;
				}
				if (r) {
					ret = r;
					break;
				}
			}
			requeue_waiter(w, hb1, hb2, &key2);
			drop_count++;
		}
	}
out_unlock:
	futex_put_pi_state(pi_state);
	futex_double_unlock(hb1, hb2);
	wake_up_q(&wake_q);
	futex_hb_waiters_dec(hb2);
	// The moved waiters hold references on key 2 now: theirs on key 1 go.
	while (--drop_count >= 0)
		futex_put_key(&key1);
out_put:
	futex_put_key(&key2);
	futex_put_key(&key1);
	return ret ? ret : task_count;
}
