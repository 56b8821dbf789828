/* The scheduler's view of a task's signals: whether one is pending, whether it ends a sleep,
 * and the saved mask that a handler's return restores. */
#ifndef OMBRI_SCHED_SIGNAL_H
#define OMBRI_SCHED_SIGNAL_H

#include <ombri/sched.h>
#include <ombri/sched/jobctl.h>
#include <ombri/signal_types.h>
#include <asm/thread_info.h>

static inline int signal_pending(struct task_struct *p)
{
	return test_ti_thread_flag(&p->thread_info, TIF_SIGPENDING);
}

/* SIGKILL waits in the task's own set: a group exit or a fatal signal put it there. */
static inline bool __fatal_signal_pending(struct task_struct *p)
{
	return READ_ONCE(p->pending.signal.sig[0]) & (1UL << (SIGKILL - 1));
}

static inline bool fatal_signal_pending(struct task_struct *p)
{
	return signal_pending(p) && __fatal_signal_pending(p);
}

/* Whether a pending signal ends a sleep in `state`. */
static inline bool signal_pending_state(long state, struct task_struct *p)
{
	if (!(state & (TASK_INTERRUPTIBLE | TASK_WAKEKILL)))
		return false;
	if (!signal_pending(p))
		return false;
	return (state & TASK_INTERRUPTIBLE) || __fatal_signal_pending(p);
}

/* The mask saved by sigsuspend, pselect and the like, put back on the way to user space
 * (after a handler's frame has recorded it, when one runs). */
static inline void set_restore_sigmask(void) { set_thread_flag(TIF_RESTORE_SIGMASK); }
static inline void clear_restore_sigmask(void) { clear_thread_flag(TIF_RESTORE_SIGMASK); }
static inline bool test_restore_sigmask(void) { return test_thread_flag(TIF_RESTORE_SIGMASK); }
static inline bool test_and_clear_restore_sigmask(void) { return test_and_clear_thread_flag(TIF_RESTORE_SIGMASK); }
static inline sigset_t *sigmask_to_save(void)
{
	return test_restore_sigmask() ? &current->saved_sigmask : &current->blocked;
}

/* A task's system-call return value when no handler consumed the restart. */
static inline void set_current_restart_fn(long (*fn)(struct restart_block *)) { current->restart_block.fn = fn; }

#endif
