/* Deferred work.
 *
 * PLACEHOLDER: until worker pools land there is no thread to defer to, so queue_work runs
 * the item at once in the caller's context. That is only right for callers in process
 * context that hold no lock the item takes; the one caller today (the pointer-hash key,
 * filled from the random generator's ready notifier) is such a caller. The workqueue work
 * deletes this header's body and keeps the names. */
#ifndef OMBRI_WORKQUEUE_H
#define OMBRI_WORKQUEUE_H

#include <ombri/types.h>

struct work_struct;
typedef void (*work_func_t)(struct work_struct *work);

struct work_struct {
	unsigned long data;
	work_func_t func;
};

struct workqueue_struct {
	const char *name;
};

#define __WORK_INITIALIZER(n, f) { 0, (f) }
#define DECLARE_WORK(n, f) struct work_struct n = __WORK_INITIALIZER(n, f)
#define INIT_WORK(w, f) do { (w)->data = 0; (w)->func = (f); } while (0)

__BEGIN_DECLS
extern struct workqueue_struct *system_unbound_wq;
extern struct workqueue_struct *system_wq;
__END_DECLS

static inline bool queue_work(struct workqueue_struct *wq, struct work_struct *work)
{
	(void)wq;
	work->func(work);
	return true;
}

/* Work meant for one CPU: its item must not rely on running there until worker pools land. */
static inline bool queue_work_on(int cpu, struct workqueue_struct *wq, struct work_struct *work)
{
	(void)cpu;
	return queue_work(wq, work);
}

/* Queued work has run already. */
static inline bool flush_work(struct work_struct *work)
{
	(void)work;
	return false;
}

#endif
