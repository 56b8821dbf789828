// What a thread leaves behind in futexes when it exits or executes a new program: the
// robust futexes it still holds are marked owner-died with a waiter woken, and the PI
// futexes it owns are handed on. The robust list is untrusted user memory: every access
// may fault, which ends the walk quietly, and a looped list is cut at ROBUST_LIST_LIMIT.
#include "futex.h"

#include <ombri/bug.h>
#include <ombri/compat.h>
#include <ombri/errno.h>
#include <ombri/mutex.h>
#include <ombri/pid.h>
#include <ombri/sched.h>
#include <ombri/spinlock.h>
#include <ombri/uaccess.h>

namespace {
enum { DEATH_LISTED = 0, DEATH_PENDING = 1 };

// The futex word of one entry of a dead thread's list.
int handle_futex_death(u32 __user *uaddr, struct task_struct *curr, bool pi, bool pending)
{
	u32 uval, nval, mval;
	if ((((unsigned long)uaddr) % sizeof(*uaddr)) != 0)
		return -1;
retry:
	if (get_user(uval, uaddr))
		return -1;
	// The thread released the word and died before waking anyone, or a woken waiter died
	// before taking it: someone else must get the chance to.
	if (pending && !pi && !uval) {
		futex_do_wake(uaddr, FLAGS_SHARED, 1, FUTEX_BITSET_MATCH_ANY);
		return 0;
	}
	if ((uval & FUTEX_TID_MASK) != (u32)task_pid_vnr(curr))
		return 0;
	mval = (uval & FUTEX_WAITERS) | FUTEX_OWNER_DIED;
	int err = futex_value_cmpxchg(&nval, uaddr, uval, mval);
	if (err) {
		if (err == -EFAULT) {
			if (futex_fault_in_writable(uaddr))
				return -1;
			goto retry;
		}
		if (err == -EAGAIN)
			goto retry;
		WARN_ON_ONCE(1);
		return err;
	}
	if (nval != uval)
		goto retry;
	if (!pi && (uval & FUTEX_WAITERS))
		futex_do_wake(uaddr, FLAGS_SHARED, 1, FUTEX_BITSET_MATCH_ANY);
	return 0;
}

// One list pointer: the entry's address with bit 0, the PI mark, split off.
int fetch_robust_entry(unsigned long *entry, unsigned long __user *head, bool *pi)
{
	unsigned long uentry;
	if (get_user(uentry, head))
		return -EFAULT;
	*entry = uentry & ~1UL;
	*pi = uentry & 1;
	return 0;
}

int fetch_compat_robust_entry(unsigned long *entry, u32 __user *head, bool *pi)
{
	u32 uentry;
	if (get_user(uentry, head))
		return -EFAULT;
	*entry = uentry & ~1U;
	*pi = uentry & 1;
	return 0;
}

void exit_robust_list(struct task_struct *curr)
{
	auto *head = curr->robust_list;
	unsigned long entry, next_entry, pending;
	bool pi, pip, next_pi;
	long futex_offset;
	unsigned int limit = ROBUST_LIST_LIMIT;
	if (!futex_cmpxchg_enabled)
		return;
	if (fetch_robust_entry(&entry, (unsigned long __user *)&head->list.next, &pi))
		return;
	if (get_user(futex_offset, &head->futex_offset))
		return;
	if (fetch_robust_entry(&pending, (unsigned long __user *)&head->list_op_pending, &pip))
		return;
	next_entry = 0;
	while (entry != (unsigned long)&head->list) {
		// Read the next entry before this one is handled: handling may free it.
		int rc = fetch_robust_entry(&next_entry, (unsigned long __user *)entry, &next_pi);
		if (entry != pending &&
		    handle_futex_death((u32 __user *)(entry + (unsigned long)futex_offset), curr, pi, false))
			return;
		if (rc)
			return;
		entry = next_entry;
		pi = next_pi;
		if (!--limit)
			break;
		cond_resched();
	}
	if (pending)
		handle_futex_death((u32 __user *)(pending + (unsigned long)futex_offset), curr, pip, true);
}

// The 32-bit list: entry plus offset is computed in 32 bits, as the program computes it.
void compat_exit_robust_list(struct task_struct *curr)
{
	unsigned long head = curr->compat_robust_list;
	unsigned long entry, next_entry, pending;
	bool pi, pip, next_pi;
	s32 futex_offset;
	unsigned int limit = ROBUST_LIST_LIMIT;
	if (!futex_cmpxchg_enabled)
		return;
	if (fetch_compat_robust_entry(&entry, (u32 __user *)head, &pi))
		return;
	if (get_user(futex_offset, (s32 __user *)(head + 4)))
		return;
	if (fetch_compat_robust_entry(&pending, (u32 __user *)(head + 8), &pip))
		return;
	next_entry = 0;
	while (entry != head) {
		int rc = fetch_compat_robust_entry(&next_entry, (u32 __user *)entry, &next_pi);
		if (entry != pending) {
			u32 uaddr = (u32)entry + (u32)futex_offset;
			if (handle_futex_death((u32 __user *)(unsigned long)uaddr, curr, pi, false))
				return;
		}
		if (rc)
			return;
		entry = next_entry;
		pi = next_pi;
		if (!--limit)
			break;
		cond_resched();
	}
	if (pending) {
		u32 uaddr = (u32)pending + (u32)futex_offset;
		handle_futex_death((u32 __user *)(unsigned long)uaddr, curr, pip, true);
	}
}

void futex_cleanup(struct task_struct *tsk)
{
	if (unlikely(tsk->robust_list)) {
		exit_robust_list(tsk);
		tsk->robust_list = nullptr;
	}
	if (unlikely(tsk->compat_robust_list)) {
		compat_exit_robust_list(tsk);
		tsk->compat_robust_list = 0;
	}
	if (unlikely(!list_empty(&tsk->pi_state_list)))
		exit_pi_state_list(tsk);
}

void futex_cleanup_begin(struct task_struct *tsk)
{
	// PI lockers that find this task as owner from now on wait on the mutex until the
	// clean-up is through.
	mutex_lock(&tsk->futex_exit_mutex);
	raw_spin_lock_irq(&tsk->pi_lock);
	tsk->futex_state = FUTEX_STATE_EXITING;
	raw_spin_unlock_irq(&tsk->pi_lock);
}

void futex_cleanup_end(struct task_struct *tsk, unsigned int state)
{
	tsk->futex_state = state;
	mutex_unlock(&tsk->futex_exit_mutex);
}
} // namespace

void futex_exit_recursive(struct task_struct *tsk)
{
	if (tsk->futex_state == FUTEX_STATE_EXITING)
		mutex_unlock(&tsk->futex_exit_mutex);
	tsk->futex_state = FUTEX_STATE_DEAD;
}

void futex_exec_release(struct task_struct *tsk)
{
	futex_cleanup_begin(tsk);
	futex_cleanup(tsk);
	futex_cleanup_end(tsk, FUTEX_STATE_OK);
}

void futex_exit_release(struct task_struct *tsk)
{
	futex_cleanup_begin(tsk);
	futex_cleanup(tsk);
	futex_cleanup_end(tsk, FUTEX_STATE_DEAD);
}
