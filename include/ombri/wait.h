/* Wait queues.
 *
 * PLACEHOLDER until wait queues land with the scheduler's sleeping (that work replaces this
 * header): a waiter re-checks its condition around schedule(), which only yields, and a
 * wake-up nudges every task that yields. Correct, only without the queue's economy. */
#ifndef OMBRI_WAIT_H
#define OMBRI_WAIT_H

#include <ombri/spinlock.h>
#include <ombri/sched.h>

struct wait_queue_head {
	raw_spinlock_t lock;
};
typedef struct wait_queue_head wait_queue_head_t;

static inline void init_waitqueue_head(struct wait_queue_head *wq) { raw_spin_lock_init(&wq->lock); }
static inline void wake_up(struct wait_queue_head *wq)
{
	(void)wq;
	wake_up_all_yielders();
}

static inline void wake_up_all(struct wait_queue_head *wq)
{
	(void)wq;
	wake_up_all_yielders();
}

/* One sleeper's entry on a queue, for the prepare/check/schedule/finish loop. */
struct wait_queue_entry {
	unsigned int flags;
	void *private_;
};
typedef struct wait_queue_entry wait_queue_entry_t;
#define DEFINE_WAIT(name) struct wait_queue_entry name = { 0, current }

static inline void prepare_to_wait(struct wait_queue_head *wq, struct wait_queue_entry *wq_entry, int state)
{
	(void)wq;
	(void)wq_entry;
	set_current_state(state);
}

static inline void finish_wait(struct wait_queue_head *wq, struct wait_queue_entry *wq_entry)
{
	(void)wq;
	(void)wq_entry;
	__set_current_state(TASK_RUNNING);
}

#define wait_event(wq, condition) do { \
	(void)(wq); \
	while (!(condition)) \
		schedule(); \
} while (0)

#endif
