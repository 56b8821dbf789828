/* What the scheduler asks of every architecture to switch tasks; each architecture's
 * <asm/switch_to.h> includes this and adds its address-space switch. */
#ifndef OMBRI_TASK_SWITCH_H
#define OMBRI_TASK_SWITCH_H

#include <ombri/types.h>

struct task_struct;
struct mm_struct;

__BEGIN_DECLS
/* Hands the CPU from prev to next; returns, once prev runs again, the task that ran last. */
struct task_struct *__switch_to(struct task_struct *prev, struct task_struct *next);
/* Sets up a new kernel task (PF_KTHREAD) to run fn(arg) after its first switch: its first
 * code calls schedule_tail with the task switched from, then the function. */
int copy_thread_tls(unsigned long clone_flags, unsigned long fn, unsigned long arg, struct task_struct *p,
		    unsigned long tls);
/* Copies a parent's record into a new task's; frees the architecture's part of a record. */
int arch_task_copy(struct task_struct *dst, struct task_struct *src);
void arch_release_task_struct(struct task_struct *tsk);
/* Frees what copy_thread_tls gave a task that has ended. */
void release_thread(struct task_struct *p);
__END_DECLS

#define switch_to(prev, next, last) ((last) = __switch_to((prev), (next)))

#endif
