/* Work a task runs for itself, in process context, just before it returns to user space or
 * while it exits. Adders push onto a lock-free list; the task takes the whole list at once. */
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
/* 0, or -ESRCH once the exiting task has run its last work. With notify the task runs it on
 * its way back to user space. */
int task_work_add(struct task_struct *task, struct callback_head *twork, enum task_work_notify_mode notify);
/* Removes and returns the newest pending work with this function, or NULL. */
struct callback_head *task_work_cancel(struct task_struct *task, task_work_func_t func);
/* Runs the current task's pending work, including work its callbacks add. */
void task_work_run(void);
__END_DECLS

static inline void exit_task_work(struct task_struct *task)
{
	(void)task;
	task_work_run();
}

#endif
