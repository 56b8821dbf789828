/* Tasks.
 *
 * PLACEHOLDER: only what the boot path needs of the task record (the boot task's stack,
 * its thread_info with the shadow-call-stack words, its stack canary) until process
 * creation lands; that work replaces this header with the real task_struct. */
#ifndef OMBRI_SCHED_H
#define OMBRI_SCHED_H

#include <ombri/types.h>
#include <asm/thread_info.h>

struct task_struct {
	struct thread_info thread_info;
	void *stack;
	unsigned long stack_canary;
	char comm[16];
};

#define TASK_COMM_LEN 16
#define STACK_END_MAGIC 0x57AC6E9D

__BEGIN_DECLS
extern struct task_struct init_task;
void set_task_stack_end_magic(struct task_struct *tsk);
__END_DECLS

static inline unsigned long *end_of_stack(const struct task_struct *tsk)
{
	return (unsigned long *)tsk->stack;
}

#endif
