// What the mutex slow path and the wound/wait rules share.
#pragma once

#include <ombri/mutex.h>
#include <ombri/ww_mutex.h>

namespace mutex_internal {

inline struct task_struct *__mutex_owner(struct mutex *lock)
{
	return (struct task_struct *)(atomic_long_read(&lock->owner) & ~(long)MUTEX_FLAGS);
}

inline void __mutex_set_flag(struct mutex *lock, unsigned long flag) { atomic_long_or((long)flag, &lock->owner); }

inline bool __mutex_waiter_is_first(struct mutex *lock, struct mutex_waiter *waiter)
{
	return list_first_entry(&lock->wait_list, struct mutex_waiter, list) == waiter;
}

// The one slow path of every lock call; ww_ctx only for the wound/wait calls.
int __mutex_lock_common(struct mutex *lock, unsigned int state, struct ww_acquire_ctx *ww_ctx);

// Wound/wait rules, called by the slow path when a context is given.
bool ww_mutex_spin_on_owner(struct mutex *lock, struct ww_acquire_ctx *ww_ctx, struct mutex_waiter *waiter);
int __ww_mutex_add_waiter(struct mutex_waiter *waiter, struct mutex *lock, struct ww_acquire_ctx *ww_ctx);
int __ww_mutex_check_kill(struct mutex *lock, struct mutex_waiter *waiter, struct ww_acquire_ctx *ctx);
void __ww_mutex_check_waiters(struct mutex *lock, struct ww_acquire_ctx *ww_ctx);
void ww_mutex_lock_acquired(struct ww_mutex *ww, struct ww_acquire_ctx *ww_ctx);
void ww_mutex_set_context_fastpath(struct ww_mutex *lock, struct ww_acquire_ctx *ctx);

} // namespace mutex_internal
