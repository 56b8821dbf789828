/* Simple wait queues: every waiter is a task, a wake-up wakes the first waiter or all of
 * them, and the raw lock is held only for bounded steps, so it is usable from hard
 * interrupts. */
#ifndef OMBRI_SWAIT_H
#define OMBRI_SWAIT_H

#include <ombri/list.h>
#include <ombri/spinlock.h>
#include <ombri/wait.h>

struct swait_queue_head {
	raw_spinlock_t lock;
	struct list_head task_list; /* waiters in arrival order */
};

struct swait_queue {
	struct task_struct *task;
	struct list_head task_list; /* points to itself while not queued */
};

#define __SWAIT_QUEUE_HEAD_INITIALIZER(name) { __RAW_SPIN_LOCK_UNLOCKED(name.lock), { &(name).task_list, &(name).task_list } }
#define DECLARE_SWAIT_QUEUE_HEAD(name) struct swait_queue_head name = __SWAIT_QUEUE_HEAD_INITIALIZER(name)
#define DECLARE_SWAITQUEUE(name) struct swait_queue name = { current, { &(name).task_list, &(name).task_list } }

__BEGIN_DECLS
void __init_swait_queue_head(struct swait_queue_head *q, const char *name, void *key);
void swake_up_locked(struct swait_queue_head *q);
void swake_up_one(struct swait_queue_head *q);
void swake_up_all(struct swait_queue_head *q);
void prepare_to_swait_exclusive(struct swait_queue_head *q, struct swait_queue *wait, int state);
long prepare_to_swait_event(struct swait_queue_head *q, struct swait_queue *wait, int state);
void __finish_swait(struct swait_queue_head *q, struct swait_queue *wait);
void finish_swait(struct swait_queue_head *q, struct swait_queue *wait);
__END_DECLS

#define init_swait_queue_head(q) __init_swait_queue_head((q), #q, NULL)

static inline bool swait_active(struct swait_queue_head *wq) { return !list_empty(&wq->task_list); }
static inline bool swq_has_sleeper(struct swait_queue_head *wq)
{
	smp_mb();
	return swait_active(wq);
}

#define ___swait_event(wq, condition, state, ret, cmd) ({ \
	struct swait_queue __wait; \
	__wait.task = current; \
	INIT_LIST_HEAD(&__wait.task_list); \
	___wait_loop(prepare_to_swait_event(&(wq), &__wait, state), finish_swait(&(wq), &__wait), condition, state, \
		     ret, cmd); })

#define swait_event_exclusive(wq, condition) do { \
	if (condition) \
		break; \
	(void)___swait_event(wq, condition, TASK_UNINTERRUPTIBLE, 0, schedule()); \
} while (0)
#define swait_event_timeout_exclusive(wq, condition, timeout) ({ \
	long __ret = timeout; \
	if (!___wait_cond_timeout(condition)) \
		__ret = ___swait_event(wq, ___wait_cond_timeout(condition), TASK_UNINTERRUPTIBLE, timeout, \
				       __ret = schedule_timeout(__ret)); \
	__ret; })
#define swait_event_interruptible_exclusive(wq, condition) ({ \
	int __ret = 0; \
	if (!(condition)) \
		__ret = (int)___swait_event(wq, condition, TASK_INTERRUPTIBLE, 0, schedule()); \
	__ret; })
#define swait_event_interruptible_timeout_exclusive(wq, condition, timeout) ({ \
	long __ret = timeout; \
	if (!___wait_cond_timeout(condition)) \
		__ret = ___swait_event(wq, ___wait_cond_timeout(condition), TASK_INTERRUPTIBLE, timeout, \
				       __ret = schedule_timeout(__ret)); \
	__ret; })
#define swait_event_idle_exclusive(wq, condition) do { \
	if (condition) \
		break; \
	(void)___swait_event(wq, condition, TASK_IDLE, 0, schedule()); \
} while (0)
#define swait_event_idle_timeout_exclusive(wq, condition, timeout) ({ \
	long __ret = timeout; \
	if (!___wait_cond_timeout(condition)) \
		__ret = ___swait_event(wq, ___wait_cond_timeout(condition), TASK_IDLE, timeout, \
				       __ret = schedule_timeout(__ret)); \
	__ret; })

#endif
