// Mutexes: the fast paths, optimistic spinning, the common sleeping slow path and the
// unlock hand-off. Lock order: wait_lock is innermost; wake-ups happen after it is dropped.
#include "mutex_internal.h"

#include <ombri/atomic.h>
#include <ombri/errno.h>
#include <ombri/kernel.h>
#include <ombri/preempt.h>
#include <ombri/rcupdate.h>
#include <ombri/sched.h>
#include <ombri/sched/signal.h>
#include <ombri/wake_q.h>
#include <ombri/tracepoint.h>
#include <asm/processor.h>

using namespace mutex_internal;

namespace {

// Vendor hook points around each sleep: no probe is attached in this tree, so they are
// plain calls that do nothing until one is.
inline void virelan_vh_mutex_wait_start(struct mutex *lock) { (void)lock; }
inline void virelan_vh_mutex_wait_finish(struct mutex *lock) { (void)lock; }

inline unsigned long __owner_flags(unsigned long owner) { return owner & MUTEX_FLAGS; }

inline void __mutex_clear_flag(struct mutex *lock, unsigned long flag) { atomic_long_and(~(long)flag, &lock->owner); }

// The try-acquire step: null when the lock is now ours, else the owner seen (which the
// spinner watches).
struct task_struct *__mutex_trylock_or_owner(struct mutex *lock)
{
	unsigned long curr = (unsigned long)current;
	long owner = atomic_long_read(&lock->owner);

	for (;;) {
		unsigned long flags = __owner_flags((unsigned long)owner);
		unsigned long task = (unsigned long)owner & ~(unsigned long)MUTEX_FLAGS;

		if (task) {
			if (likely(task != curr))
				break;
			// Ours only when it was handed to us.
			if (likely(!(flags & MUTEX_FLAG_PICKUP)))
				break;
			flags &= ~(unsigned long)MUTEX_FLAG_PICKUP;
		}
		// A hand-off request must not outlive the acquisition.
		flags &= ~(unsigned long)MUTEX_FLAG_HANDOFF;

		if (atomic_long_try_cmpxchg_acquire(&lock->owner, &owner, (long)(curr | flags)))
			return nullptr;
	}
	return (struct task_struct *)((unsigned long)owner & ~(unsigned long)MUTEX_FLAGS);
}

inline bool __mutex_trylock(struct mutex *lock) { return !__mutex_trylock_or_owner(lock); }

inline bool __mutex_trylock_fast(struct mutex *lock)
{
	long zero = 0;
	return atomic_long_try_cmpxchg_acquire(&lock->owner, &zero, (long)(unsigned long)current);
}

inline bool __mutex_unlock_fast(struct mutex *lock)
{
	long curr = (long)(unsigned long)current;
	return atomic_long_try_cmpxchg_release(&lock->owner, &curr, 0L);
}

// Gives the lock to task (or releases it, for none) without passing through unlocked.
void __mutex_handoff(struct mutex *lock, struct task_struct *task)
{
	long owner = atomic_long_read(&lock->owner);
	for (;;) {
		unsigned long next = (unsigned long)owner & MUTEX_FLAG_WAITERS;
		next |= (unsigned long)task;
		if (task)
			next |= MUTEX_FLAG_PICKUP;
		if (atomic_long_try_cmpxchg_release(&lock->owner, &owner, (long)next))
			break;
	}
}

inline bool owner_on_cpu(struct task_struct *owner)
{
	return __atomic_load_n(&owner->on_cpu, __ATOMIC_RELAXED);
}

// Spins while `owner` holds the lock and runs; false when spinning should stop.
bool mutex_spin_on_owner(struct mutex *lock, struct task_struct *owner, struct ww_acquire_ctx *ww_ctx,
			 struct mutex_waiter *waiter)
{
	bool ret = true;
	rcu_read_lock();
	while (__mutex_owner(lock) == owner) {
		// The owner's task record is only read while it still owns the lock, under RCU,
		// so it cannot have been freed.
		barrier();
		if (!owner_on_cpu(owner) || need_resched()) {
			ret = false;
			break;
		}
		if (ww_ctx && !ww_mutex_spin_on_owner(lock, ww_ctx, waiter)) {
			ret = false;
			break;
		}
		if (waiter && !__mutex_waiter_is_first(lock, waiter)) {
			ret = false;
			break;
		}
		cpu_relax();
	}
	rcu_read_unlock();
	return ret;
}

bool mutex_can_spin_on_owner(struct mutex *lock)
{
	if (need_resched())
		return false;
	bool retval = true;
	rcu_read_lock();
	struct task_struct *owner = __mutex_owner(lock);
	// No owner: the lock is being released, worth a try.
	if (owner)
		retval = owner_on_cpu(owner);
	rcu_read_unlock();
	return retval;
}

// Optimistic spinning; true when the lock was taken. Without a waiter the locker first
// queues on the spin queue, so that only one task per lock polls the owner.
bool mutex_optimistic_spin(struct mutex *lock, struct ww_acquire_ctx *ww_ctx, struct mutex_waiter *waiter)
{
	if (!waiter) {
		if (!mutex_can_spin_on_owner(lock))
			goto fail;
		if (!osq_lock(&lock->osq))
			goto fail;
	}

	for (;;) {
		struct task_struct *owner = __mutex_trylock_or_owner(lock);
		if (!owner)
			break;
		if (!mutex_spin_on_owner(lock, owner, ww_ctx, waiter))
			goto fail_unlock;
		cpu_relax();
	}

	if (!waiter)
		osq_unlock(&lock->osq);
	return true;

fail_unlock:
	if (!waiter)
		osq_unlock(&lock->osq);
fail:
	// Reschedule now rather than right after getting the lock.
	if (need_resched()) {
		__set_current_state(TASK_RUNNING);
		schedule_preempt_disabled();
	}
	return false;
}

void __mutex_add_waiter(struct mutex *lock, struct mutex_waiter *waiter, struct list_head *list)
{
	list_add_tail(&waiter->list, list);
	if (__mutex_waiter_is_first(lock, waiter))
		__mutex_set_flag(lock, MUTEX_FLAG_WAITERS);
}

void __mutex_remove_waiter(struct mutex *lock, struct mutex_waiter *waiter)
{
	list_del(&waiter->list);
	// The last waiter leaving clears all three flags together.
	if (likely(list_empty(&lock->wait_list)))
		__mutex_clear_flag(lock, MUTEX_FLAGS);
}

__sched void __mutex_lock_slowpath(struct mutex *lock)
{
	__mutex_lock_common(lock, TASK_UNINTERRUPTIBLE, nullptr);
}

__sched int __mutex_lock_killable_slowpath(struct mutex *lock)
{
	return __mutex_lock_common(lock, TASK_KILLABLE, nullptr);
}

__sched int __mutex_lock_interruptible_slowpath(struct mutex *lock)
{
	return __mutex_lock_common(lock, TASK_INTERRUPTIBLE, nullptr);
}

__sched void __mutex_unlock_slowpath(struct mutex *lock)
{
	struct task_struct *next = nullptr;
	DEFINE_WAKE_Q(wake_q);
	long owner = atomic_long_read(&lock->owner);

	for (;;) {
		// A requested hand-off keeps the lock ours until it is given to the first waiter.
		if ((unsigned long)owner & MUTEX_FLAG_HANDOFF)
			break;
		if (atomic_long_try_cmpxchg_release(&lock->owner, &owner, (long)__owner_flags((unsigned long)owner))) {
			if ((unsigned long)owner & MUTEX_FLAG_WAITERS)
				break;
			return;
		}
	}

	spin_lock(&lock->wait_lock);
	if (!list_empty(&lock->wait_list)) {
		struct mutex_waiter *waiter = list_first_entry(&lock->wait_list, struct mutex_waiter, list);
		next = waiter->task;
		wake_q_add(&wake_q, next);
	}
	if ((unsigned long)owner & MUTEX_FLAG_HANDOFF)
		__mutex_handoff(lock, next);
	spin_unlock(&lock->wait_lock);

	wake_up_q(&wake_q);
}

} // namespace

namespace mutex_internal {

__sched int __mutex_lock_common(struct mutex *lock, unsigned int state, struct ww_acquire_ctx *ww_ctx)
{
	struct mutex_waiter waiter;
	struct ww_mutex *ww = ww_ctx ? container_of(lock, struct ww_mutex, base) : nullptr;
	bool first = false;
	int ret;

	preempt_disable();

	if (ww_ctx) {
		if (unlikely(ww_ctx == READ_ONCE(ww->ctx))) {
			preempt_enable();
			return -EALREADY;
		}
		// A context that holds nothing cannot be in anybody's way.
		if (ww_ctx->acquired == 0)
			ww_ctx->wounded = 0;
	}

	if (__mutex_trylock(lock) || mutex_optimistic_spin(lock, ww_ctx, nullptr)) {
		if (ww_ctx)
			ww_mutex_set_context_fastpath(ww, ww_ctx);
		preempt_enable();
		return 0;
	}

	spin_lock(&lock->wait_lock);
	if (__mutex_trylock(lock)) {
		if (ww_ctx) {
			__ww_mutex_check_waiters(lock, ww_ctx);
			ww_mutex_lock_acquired(ww, ww_ctx);
		}
		spin_unlock(&lock->wait_lock);
		preempt_enable();
		return 0;
	}

	waiter.ww_ctx = ww_ctx;
	if (!ww_ctx) {
		__mutex_add_waiter(lock, &waiter, &lock->wait_list);
	} else {
		ret = __ww_mutex_add_waiter(&waiter, lock, ww_ctx);
		if (ret)
			goto err_early_kill;
	}
	waiter.task = current;

	virelan_vh_mutex_wait_start(lock);
	set_current_state(state);
	for (;;) {
		if (__mutex_trylock(lock))
			goto acquired;

		if (signal_pending_state(state, current)) {
			ret = -EINTR;
			goto err;
		}
		if (ww_ctx) {
			ret = __ww_mutex_check_kill(lock, &waiter, ww_ctx);
			if (ret)
				goto err;
		}

		spin_unlock(&lock->wait_lock);
		schedule_preempt_disabled();

		// A context waiter's place can change under it (older contexts queue ahead), so
		// it asks again every time.
		if (ww_ctx || !first) {
			first = __mutex_waiter_is_first(lock, &waiter);
			if (first)
				__mutex_set_flag(lock, MUTEX_FLAG_HANDOFF);
		}

		set_current_state(state);
		if (__mutex_trylock(lock) || (first && mutex_optimistic_spin(lock, ww_ctx, &waiter)))
			break;

		spin_lock(&lock->wait_lock);
	}
	spin_lock(&lock->wait_lock);
acquired:
	__set_current_state(TASK_RUNNING);
	virelan_vh_mutex_wait_finish(lock);

	if (ww_ctx) {
		// A wound-wait context that got ahead of older waiters wounds itself, so that it
		// backs off at its next lock and the older one gets this lock soon.
		if (!ww_ctx->is_wait_die && !__mutex_waiter_is_first(lock, &waiter))
			__ww_mutex_check_waiters(lock, ww_ctx);
	}
	__mutex_remove_waiter(lock, &waiter);
	if (ww_ctx)
		ww_mutex_lock_acquired(ww, ww_ctx);

	spin_unlock(&lock->wait_lock);
	preempt_enable();
	return 0;

err:
	__set_current_state(TASK_RUNNING);
	virelan_vh_mutex_wait_finish(lock);
	__mutex_remove_waiter(lock, &waiter);
err_early_kill:
	spin_unlock(&lock->wait_lock);
	preempt_enable();
	return ret;
}

} // namespace mutex_internal

void __mutex_init(struct mutex *lock, const char *name, struct lock_class_key *key)
{
	(void)name;
	(void)key;
	atomic_long_set(&lock->owner, 0);
	spin_lock_init(&lock->wait_lock);
	osq_lock_init(&lock->osq);
	INIT_LIST_HEAD(&lock->wait_list);
}

__sched void mutex_lock(struct mutex *lock)
{
	if (!__mutex_trylock_fast(lock))
		__mutex_lock_slowpath(lock);
}

__sched int mutex_lock_interruptible(struct mutex *lock)
{
	if (__mutex_trylock_fast(lock))
		return 0;
	return __mutex_lock_interruptible_slowpath(lock);
}

__sched int mutex_lock_killable(struct mutex *lock)
{
	if (__mutex_trylock_fast(lock))
		return 0;
	return __mutex_lock_killable_slowpath(lock);
}

__sched void mutex_lock_io(struct mutex *lock)
{
	int token = io_schedule_prepare();
	mutex_lock(lock);
	io_schedule_finish(token);
}

int mutex_trylock(struct mutex *lock)
{
	return __mutex_trylock(lock);
}

enum mutex_trylock_recursive_enum mutex_trylock_recursive(struct mutex *lock)
{
	if (unlikely(__mutex_owner(lock) == current))
		return MUTEX_TRYLOCK_RECURSIVE;
	return mutex_trylock(lock) ? MUTEX_TRYLOCK_SUCCESS : MUTEX_TRYLOCK_FAILED;
}

__sched void mutex_unlock(struct mutex *lock)
{
	if (__mutex_unlock_fast(lock))
		return;
	__mutex_unlock_slowpath(lock);
}

int atomic_dec_and_mutex_lock(atomic_t *cnt, struct mutex *lock)
{
	// Only the decrement that reaches 0 needs the lock.
	if (atomic_add_unless(cnt, -1, 1))
		return 0;
	mutex_lock(lock);
	if (!atomic_dec_and_test(cnt)) {
		mutex_unlock(lock);
		return 0;
	}
	return 1;
}
