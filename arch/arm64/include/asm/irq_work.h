/* The irq-work self-interrupt: the irq-work IPI raised on the current CPU, whose handler
 * runs the CPU's raised items. It exists once the interrupt controller has installed its
 * IPI sender; before that the tick runs them. */
#ifndef ASM_ARM64_IRQ_WORK_H
#define ASM_ARM64_IRQ_WORK_H

#include <ombri/smp_ipi.h>
#include <ombri/types.h>

static inline bool arch_irq_work_has_interrupt(void) { return __smp_cross_call != NULL; }
static inline void arch_irq_work_raise(void) { smp_irq_work_raise(); }

#endif
