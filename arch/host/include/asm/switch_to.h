/* The host port's task switch (see arch/host/kernel/host_threads.cpp). */
#ifndef ASM_HOST_SWITCH_TO_H
#define ASM_HOST_SWITCH_TO_H

#include <ombri/task_switch.h>

/* No user address space exists on the host: nothing to install. */
static inline void switch_mm_irqs_off(struct mm_struct *prev, struct mm_struct *next, struct task_struct *tsk)
{
	(void)prev;
	(void)next;
	(void)tsk;
}

/* Nor any table a lazy borrower could keep. */
static inline void enter_lazy_tlb(struct mm_struct *mm, struct task_struct *tsk)
{
	(void)mm;
	(void)tsk;
}

#endif
