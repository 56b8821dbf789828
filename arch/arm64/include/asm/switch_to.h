/* The architecture's half of a context switch, as the scheduler calls it. */
#ifndef ASM_ARM64_SWITCH_TO_H
#define ASM_ARM64_SWITCH_TO_H

#include <ombri/types.h>
/* The address-space half of a switch, switch_mm_irqs_off, comes with it. */
#include <asm/mmu_context.h>

struct task_struct;

__BEGIN_DECLS
/* Runs with interrupts off; returns the task that ran on this CPU before `next` got it back. */
struct task_struct *__switch_to(struct task_struct *prev, struct task_struct *next);
/* The register half: saves prev's callee-saved registers and resumes next where it stopped. */
struct task_struct *cpu_switch_to(struct task_struct *prev, struct task_struct *next);
__END_DECLS

#define switch_to(prev, next, last) ((last) = __switch_to((prev), (next)))

#endif
