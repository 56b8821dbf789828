/* The task switch (the scheduler's side of the interface is <ombri/task_switch.h>). */
#ifndef ASM_ARM64_SWITCH_TO_H
#define ASM_ARM64_SWITCH_TO_H

#include <ombri/task_switch.h>

/* No user address space exists yet, so there is no table to install and thread_info.ttbr0
 * keeps the reserved table. */
static inline void switch_mm_irqs_off(struct mm_struct *prev, struct mm_struct *next, struct task_struct *tsk)
{
	(void)prev;
	(void)next;
	(void)tsk;
}

#endif
