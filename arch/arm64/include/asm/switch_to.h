/* The task switch (the scheduler's side of the interface). */
#ifndef ASM_ARM64_SWITCH_TO_H
#define ASM_ARM64_SWITCH_TO_H

#include <ombri/types.h>

struct task_struct;
struct mm_struct;

__BEGIN_DECLS
/* Saves prev's callee-saved registers and stack, resumes next; returns, once prev runs
 * again, the task that ran last. */
struct task_struct *__switch_to(struct task_struct *prev, struct task_struct *next);
/* Sets up a new kernel task to run fn(arg) after its first switch. */
int copy_thread_tls(unsigned long clone_flags, unsigned long fn, unsigned long arg, struct task_struct *p,
		    unsigned long tls);
void release_thread(struct task_struct *p);
__END_DECLS

#define switch_to(prev, next, last) ((last) = __switch_to((prev), (next)))

/* No user address space exists yet, so there is no table to install and thread_info.ttbr0
 * keeps the reserved table. */
static inline void switch_mm_irqs_off(struct mm_struct *prev, struct mm_struct *next, struct task_struct *tsk)
{
	(void)prev;
	(void)next;
	(void)tsk;
}

#endif
