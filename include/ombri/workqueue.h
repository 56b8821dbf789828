/* Deferred work.
 *
 * PLACEHOLDER until worker pools land (that work replaces this header's body and
 * kernel/workqueue_placeholder.cpp, and keeps the names): one kernel thread per CPU, bound
 * to it, runs the items queued for that CPU in the order they came, in task context where
 * they may sleep. Every queue, system or not, shares these threads. Items queued before
 * the threads exist (workqueue_init) wait on their CPU's list, and a flush runs them
 * itself: a CPU without a worker runs nothing else of the kernel yet. Every CPU that comes
 * online gets its worker (workqueue_init again) before it runs kernel tasks. */
#ifndef OMBRI_WORKQUEUE_H
#define OMBRI_WORKQUEUE_H

#include <ombri/types.h>
#include <ombri/list.h>
#include <ombri/kernel.h>
#include <ombri/smp.h>
#include <ombri/timer.h>

struct work_struct;
typedef void (*work_func_t)(struct work_struct *work);

/* data: WORK_STRUCT_PENDING while queued, and above WORK_STRUCT_CPU_SHIFT the CPU whose
 * list it was queued on last, plus one (0: never queued). */
struct work_struct {
	unsigned long data;
	struct list_head entry;
	work_func_t func;
};

#define WORK_STRUCT_PENDING 1UL
#define WORK_STRUCT_CPU_SHIFT 8

struct workqueue_struct {
	const char *name;
};

/* An item queued once its timer fires; pending from the queueing until it starts to run. */
struct delayed_work {
	struct work_struct work;
	struct timer_list timer;
	struct workqueue_struct *wq;
	int cpu;
};

/* Queue on whichever CPU the item is queued from (for a delayed item: its timer fires on). */
#define WORK_CPU_UNBOUND NR_CPUS
/* Flags of alloc_workqueue; every queue shares the same workers here, so none changes how
 * its items run. */
#define WQ_MEM_RECLAIM 0x8

#define __WORK_INITIALIZER(n, f) { 0, LIST_HEAD_INIT((n).entry), (f) }
#define DECLARE_WORK(n, f) struct work_struct n = __WORK_INITIALIZER(n, f)
#define INIT_WORK(w, f) do { (w)->data = 0; INIT_LIST_HEAD(&(w)->entry); (w)->func = (f); } while (0)
#define INIT_DELAYED_WORK(w, f) \
	do { \
		INIT_WORK(&(w)->work, (f)); \
		timer_setup(&(w)->timer, delayed_work_timer_fn, TIMER_IRQSAFE); \
	} while (0)
#define to_delayed_work(w) container_of((w), struct delayed_work, work)

__BEGIN_DECLS
extern struct workqueue_struct *system_unbound_wq;
extern struct workqueue_struct *system_wq;

/* Queues work on CPU cpu's list; false when it was pending already. Any context. */
bool queue_work_on(int cpu, struct workqueue_struct *wq, struct work_struct *work);
/* Queues work on the calling CPU's list. */
bool queue_work(struct workqueue_struct *wq, struct work_struct *work);
/* Waits until work is neither queued nor running; true when it had to wait. Sleeps. */
bool flush_work(struct work_struct *work);
/* Waits until every item queued before the call has run (items of every queue: they share
 * the workers). Sleeps. */
void flush_workqueue(struct workqueue_struct *wq);
/* Starts the worker of every online CPU that has none yet; the items waiting on its list
 * run then. Called once kernel threads can be made, and again for CPUs that came online. */
int workqueue_init(void);

void delayed_work_timer_fn(struct timer_list *t);
/* Queues dwork on CPU cpu's list (WORK_CPU_UNBOUND: the timer's CPU) after delay jiffies;
 * false when it was pending already. Any context. */
bool queue_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay);
/* Runs a delayed item whose timer has not fired yet at once, then waits for it. Sleeps. */
bool flush_delayed_work(struct delayed_work *dwork);
/* A queue under the name given; every queue shares the per-CPU workers. Sleeps. */
__printf(1, 4) struct workqueue_struct *alloc_workqueue(const char *fmt, unsigned int flags, int max_active, ...);
__END_DECLS

static inline bool queue_delayed_work(struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay)
{
	return queue_delayed_work_on(WORK_CPU_UNBOUND, wq, dwork, delay);
}

#endif
