/* PLACEHOLDER for the scheduler's sleeping and waking calls and the signal tests that the
 * sleeping locks and wait queues make, under their final names, until the scheduler core
 * and signal delivery land (that work deletes this header and kernel/sched/wake_placeholder.cpp
 * and declares them in <ombri/sched.h>).
 *
 * schedule() only yields (see <ombri/sched.h>), so every sleeper here re-checks what it waits
 * for after each call: a wake-up that comes too early or not at all costs a moment, never a
 * hang. schedule_timeout() yields once and reports the time left on the jiffies clock. No
 * task can be sent a signal yet: a pending signal is only ever the TIF_SIGPENDING flag, and
 * SIGKILL is never pending. */
#ifndef OMBRI_SCHED_WAKE_PLACEHOLDER_H
#define OMBRI_SCHED_WAKE_PLACEHOLDER_H

#include <ombri/sched.h>
#include <ombri/kernel.h>
#include <asm/thread_info.h>

#define TASK_NORMAL (TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE)
#define TASK_DEAD 0x0080
#define TASK_WAKEKILL 0x0100
#define TASK_WAKING 0x0200
#define TASK_NOLOAD 0x0400
#define TASK_KILLABLE (TASK_WAKEKILL | TASK_UNINTERRUPTIBLE)
#define TASK_IDLE (TASK_UNINTERRUPTIBLE | TASK_NOLOAD)

#define MAX_SCHEDULE_TIMEOUT LONG_MAX

/* The scheduler's own text section (where sleeping functions are placed, for back-traces
 * that skip them) comes with the scheduler. */
#define __sched

/* Wake flags. */
#define WAKE_SYNC 0x01

/* Tasks collected under a lock and woken after it is dropped. */
struct wake_q_head {
	struct wake_q_node *first;
	struct wake_q_node **lastp;
	int count;
};

#define WAKE_Q_TAIL ((struct wake_q_node *)0x01)
#define DEFINE_WAKE_Q(name) struct wake_q_head name = { WAKE_Q_TAIL, &name.first, 0 }

static inline void wake_q_init(struct wake_q_head *head)
{
	head->first = WAKE_Q_TAIL;
	head->lastp = &head->first;
	head->count = 0;
}

static inline bool wake_q_empty(struct wake_q_head *head) { return head->first == WAKE_Q_TAIL; }

__BEGIN_DECLS
void wake_q_add(struct wake_q_head *head, struct task_struct *task);
void wake_q_add_safe(struct wake_q_head *head, struct task_struct *task);
void wake_up_q(struct wake_q_head *head);
int wake_up_state(struct task_struct *p, unsigned int state);
long schedule_timeout(long timeout);
long schedule_timeout_uninterruptible(long timeout);
void schedule_preempt_disabled(void);
int io_schedule_prepare(void);
void io_schedule_finish(int token);
void io_schedule(void);
long io_schedule_timeout(long timeout);
__END_DECLS

/* Optimistic spinning uses the spinning CPU's node of the spin queue, which holds only while
 * one task runs per CPU. Until the scheduler places tasks on CPUs (and keeps on_cpu), the
 * host build's kernel threads all claim CPU 0, so only a task that is known to run on a CPU
 * of its own (a test marks it with on_cpu) spins; the others go straight to sleep. */
static inline bool spin_queue_usable(void)
{
	return __atomic_load_n(&current->on_cpu, __ATOMIC_RELAXED);
}

/* Real-time policies, from the task's policy until priorities exist. */
static inline int rt_task(struct task_struct *p)
{
	return p->policy == 1 /* SCHED_FIFO */ || p->policy == 2 /* SCHED_RR */;
}

static inline bool signal_pending(struct task_struct *p)
{
	return unlikely(test_ti_thread_flag(&p->thread_info, TIF_SIGPENDING));
}

static inline bool __fatal_signal_pending(struct task_struct *p)
{
	(void)p;
	return false;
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
