/* Work a task runs for itself when it returns to user space or exits.
 *
 * PLACEHOLDER until process exit lands (that work replaces this header): only kernel
 * threads exist, and they run their queued work when their function returns. */
#ifndef OMBRI_TASK_WORK_H
#define OMBRI_TASK_WORK_H

#include <ombri/sched.h>

struct callback_head {
	struct callback_head *next;
	void (*func)(struct callback_head *head);
};
typedef void (*task_work_func_t)(struct callback_head *head);

enum task_work_notify_mode {
	TWA_NONE,
	TWA_RESUME,
	TWA_SIGNAL,
};

static inline void init_task_work(struct callback_head *twork, task_work_func_t func) { twork->func = func; }

__BEGIN_DECLS
int task_work_add(struct task_struct *task, struct callback_head *twork, enum task_work_notify_mode notify);
struct callback_head *task_work_cancel(struct task_struct *task, task_work_func_t func);
__END_DECLS

#endif
