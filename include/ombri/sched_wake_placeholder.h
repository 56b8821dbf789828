/* PLACEHOLDER for the signal tests that the sleeping locks and wait queues make, under
 * their final names, until signal delivery lands (that work deletes this header and
 * declares them with the scheduler's calls in <ombri/sched.h>). No task can be sent a signal yet: a pending signal is only ever the
 * TIF_SIGPENDING flag (see signal_pending), and SIGKILL is pending only when a group exit
 * kills the other threads of the group (zap_other_threads). */
#ifndef OMBRI_SCHED_WAKE_PLACEHOLDER_H
#define OMBRI_SCHED_WAKE_PLACEHOLDER_H

#include <ombri/sched.h>
#include <ombri/kernel.h>
#include <ombri/wake_q.h>
#include <asm/thread_info.h>

/* Wake flags. */
#ifndef WAKE_SYNC
#define WAKE_SYNC 0x01
#endif

/* The scheduler's own text section (where sleeping functions are placed, for back-traces
 * that skip them) comes with the scheduler's linker script part. */
#define __sched

__BEGIN_DECLS
/* As <ombri/signal.h> has it (not included here: its user-space numbers would meet the
 * host's in test files). */
int signal_pending(struct task_struct *p);
__END_DECLS

/* Real-time policies. */
static inline int rt_task(struct task_struct *p) { return p->prio < MAX_RT_PRIO; }

static inline bool __fatal_signal_pending(struct task_struct *p)
{
	// SIGKILL is signal 9, bit 8 of the set.
	return __atomic_load_n(&p->pending.signal, __ATOMIC_RELAXED) & (1ULL << 8);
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

#endif
