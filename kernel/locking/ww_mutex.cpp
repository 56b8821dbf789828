// Wound/wait mutexes: the age rules layered on the mutex slow path. Contexts of other tasks
// are read, and `wounded` written, under the lock's wait_lock.
#include "mutex_internal.h"

#include <ombri/errno.h>
#include <ombri/kernel.h>
#include <ombri/sched/signal.h>
#include <ombri/wake_q.h>

using namespace mutex_internal;

namespace {

// a is younger than b (a later stamp), wrap-around included.
inline bool __ww_ctx_stamp_after(struct ww_acquire_ctx *a, struct ww_acquire_ctx *b)
{
	return (long)(a->stamp - b->stamp) > 0;
}

// Wait-die: a waiter that holds locks and is younger than the holder must die; wake it so
// it notices.
bool __ww_mutex_die(struct mutex *lock, struct mutex_waiter *waiter, struct ww_acquire_ctx *ww_ctx)
{
	(void)lock;
	if (!ww_ctx->is_wait_die)
		return false;
	if (waiter->ww_ctx->acquired > 0 && __ww_ctx_stamp_after(waiter->ww_ctx, ww_ctx)) {
		wake_up_process(waiter->task);
		return true;
	}
	return false;
}

// Wound-wait: an older context wounds a younger holder, which backs off at its next lock
// attempt or in its wait loop.
bool __ww_mutex_wound(struct mutex *lock, struct ww_acquire_ctx *ww_ctx, struct ww_acquire_ctx *hold_ctx)
{
	struct task_struct *owner = __mutex_owner(lock);
	if (!hold_ctx)
		return false;
	// Without a task the lock is being released; the new holder checks for itself.
	if (!owner)
		return false;
	if (ww_ctx->acquired > 0 && __ww_ctx_stamp_after(hold_ctx, ww_ctx)) {
		hold_ctx->wounded = 1;
		if (owner != current)
			wake_up_process(owner);
		return true;
	}
	return false;
}

} // namespace

namespace mutex_internal {

bool ww_mutex_spin_on_owner(struct mutex *lock, struct ww_acquire_ctx *ww_ctx, struct mutex_waiter *waiter)
{
	struct ww_mutex *ww = container_of(lock, struct ww_mutex, base);
	// The holder's context must be examined under wait_lock before this one may wait.
	if (ww_ctx->acquired > 0 && READ_ONCE(ww->ctx))
		return false;
	// An unqueued spinner must not steal the lock from an older sleeper.
	if (!waiter && (atomic_long_read(&lock->owner) & MUTEX_FLAG_WAITERS))
		return false;
	// A first waiter may have been passed by an older context.
	if (waiter && !__mutex_waiter_is_first(lock, waiter))
		return false;
	return true;
}

void __ww_mutex_check_waiters(struct mutex *lock, struct ww_acquire_ctx *ww_ctx)
{
	struct mutex_waiter *cur;
	list_for_each_entry(cur, &lock->wait_list, list) {
		if (!cur->ww_ctx)
			continue;
		if (__ww_mutex_die(lock, cur, ww_ctx) || __ww_mutex_wound(lock, cur->ww_ctx, ww_ctx))
			break;
		// Only the first context waiter matters under wait-die.
		if (ww_ctx->is_wait_die)
			break;
	}
}

void ww_mutex_lock_acquired(struct ww_mutex *ww, struct ww_acquire_ctx *ww_ctx)
{
	ww_ctx->acquired++;
	ww->ctx = ww_ctx;
}

void ww_mutex_set_context_fastpath(struct ww_mutex *lock, struct ww_acquire_ctx *ctx)
{
	// As in the slow path: a wound from a set of locks already given back must not make
	// this one back off at its next contended lock. Nobody can wound us for this lock
	// before its ctx names us.
	if (ctx->acquired == 0)
		ctx->wounded = 0;
	ww_mutex_lock_acquired(lock, ctx);
	// Pairs with the waiter's barrier after queueing: either it sees our context, or we
	// see the waiters flag and check the sleepers under wait_lock.
	smp_mb();
	if (likely(!(atomic_long_read(&lock->base.owner) & MUTEX_FLAG_WAITERS)))
		return;
	spin_lock(&lock->base.wait_lock);
	__ww_mutex_check_waiters(&lock->base, ctx);
	spin_unlock(&lock->base.wait_lock);
}

int __ww_mutex_check_kill(struct mutex *lock, struct mutex_waiter *waiter, struct ww_acquire_ctx *ctx)
{
	struct ww_mutex *ww = container_of(lock, struct ww_mutex, base);
	if (ctx->acquired == 0)
		return 0;

	if (!ctx->is_wait_die) {
		if (ctx->wounded)
			return -EDEADLK;
		return 0;
	}

	struct ww_acquire_ctx *hold_ctx = READ_ONCE(ww->ctx);
	if (hold_ctx && __ww_ctx_stamp_after(ctx, hold_ctx))
		return -EDEADLK;

	// Any context waiter ahead of us is older: die rather than wait behind it.
	struct mutex_waiter *cur = waiter;
	while (cur->list.prev != &lock->wait_list) {
		cur = list_entry(cur->list.prev, struct mutex_waiter, list);
		if (cur->ww_ctx)
			return -EDEADLK;
	}
	return 0;
}

int __ww_mutex_add_waiter(struct mutex_waiter *waiter, struct mutex *lock, struct ww_acquire_ctx *ww_ctx)
{
	struct list_head *pos = &lock->wait_list;
	bool is_wait_die = ww_ctx->is_wait_die;

	// From the tail towards the head, past every waiter that is not older than us.
	struct mutex_waiter *cur;
	list_for_each_entry_reverse(cur, &lock->wait_list, list) {
		if (!cur->ww_ctx)
			continue;
		if (__ww_ctx_stamp_after(ww_ctx, cur->ww_ctx)) {
			// An older context waits ahead: in wait-die a context holding locks dies.
			if (is_wait_die && ww_ctx->acquired > 0)
				return -EDEADLK;
			break;
		}
		pos = &cur->list;
		// Wait-die: a younger waiter we now stand before must die.
		__ww_mutex_die(lock, cur, ww_ctx);
	}

	list_add_tail(&waiter->list, pos);
	if (__mutex_waiter_is_first(lock, waiter))
		__mutex_set_flag(lock, MUTEX_FLAG_WAITERS);

	if (!is_wait_die) {
		struct ww_mutex *ww = container_of(lock, struct ww_mutex, base);
		// Pairs with the holder's barrier in the fast path: either it sees our waiter, or
		// we see its context.
		smp_mb();
		__ww_mutex_wound(lock, ww_ctx, ww->ctx);
	}
	return 0;
}

} // namespace mutex_internal

namespace {
inline int ww_lock_common(struct ww_mutex *lock, struct ww_acquire_ctx *ctx, unsigned int state)
{
	long zero = 0;
	if (atomic_long_try_cmpxchg_acquire(&lock->base.owner, &zero, (long)(unsigned long)current)) {
		if (ctx)
			ww_mutex_set_context_fastpath(lock, ctx);
		return 0;
	}
	return __mutex_lock_common(&lock->base, state, ctx);
}
} // namespace

__sched int ww_mutex_lock(struct ww_mutex *lock, struct ww_acquire_ctx *ctx)
{
	return ww_lock_common(lock, ctx, TASK_UNINTERRUPTIBLE);
}

__sched int ww_mutex_lock_interruptible(struct ww_mutex *lock, struct ww_acquire_ctx *ctx)
{
	return ww_lock_common(lock, ctx, TASK_INTERRUPTIBLE);
}

void ww_mutex_unlock(struct ww_mutex *lock)
{
	if (lock->ctx) {
		if (lock->ctx->acquired > 0)
			lock->ctx->acquired--;
		lock->ctx = nullptr;
	}
	mutex_unlock(&lock->base);
}
