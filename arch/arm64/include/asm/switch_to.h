/* The architecture's half of a context switch, as the scheduler calls it (the interface
 * is <ombri/task_switch.h>). */
#ifndef ASM_ARM64_SWITCH_TO_H
#define ASM_ARM64_SWITCH_TO_H

#include <ombri/task_switch.h>
/* The address-space half of a switch, switch_mm_irqs_off, comes with it. */
#include <asm/mmu_context.h>

__BEGIN_DECLS
/* The register half: saves prev's callee-saved registers and resumes next where it stopped. */
struct task_struct *cpu_switch_to(struct task_struct *prev, struct task_struct *next);
__END_DECLS

#endif
