/* PLACEHOLDER for the delayed-work and cancel calls of the workqueue interface, until
 * worker pools land with them (that work deletes this header and
 * kernel/deferred_work_placeholder.cpp, and its callers include <ombri/workqueue.h>
 * alone). A delayed item is a work item and a timer that queues it when it fires.
 * cancel_work_sync cannot take an item back from the placeholder's lists, so it waits for
 * the item instead, as a cancel does that finds the item already started: it returns with
 * the item neither pending nor running, and false, as the item ran. */
#ifndef OMBRI_DEFERRED_WORK_PLACEHOLDER_H
#define OMBRI_DEFERRED_WORK_PLACEHOLDER_H

#include <ombri/timer.h>
#include <ombri/workqueue.h>

struct delayed_work {
	struct work_struct work;
	struct timer_list timer;
	/* The queue the timer queues the item on. */
	struct workqueue_struct *wq;
	/* The timer is armed and owes the queue the item. */
	bool armed;
};

__BEGIN_DECLS
void delayed_work_timer_fn(struct timer_list *t);
/* False when the item is pending already, on its timer or queued. Any context. */
bool queue_delayed_work(struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay);
/* Queues an item still waiting for its timer at once, then waits for it. Sleeps. */
bool flush_delayed_work(struct delayed_work *dwork);
/* On return the item is neither pending nor running. Sleeps. */
bool cancel_work_sync(struct work_struct *work);
__END_DECLS

#define INIT_DELAYED_WORK(_work, _func) do { \
	INIT_WORK(&(_work)->work, (_func)); \
	timer_setup(&(_work)->timer, delayed_work_timer_fn, TIMER_IRQSAFE); \
	(_work)->wq = NULL; \
	(_work)->armed = false; \
} while (0)

static inline struct delayed_work *to_delayed_work(struct work_struct *work)
{
	return container_of(work, struct delayed_work, work);
}

static inline bool schedule_work(struct work_struct *work) { return queue_work(system_wq, work); }

static inline bool schedule_delayed_work(struct delayed_work *dwork, unsigned long delay)
{
	return queue_delayed_work(system_wq, dwork, delay);
}

#endif
