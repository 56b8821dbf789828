/* PLACEHOLDER for the irq-work self-interrupt, until the inter-processor interrupts land
 * (that work replaces this header): the CPU cannot interrupt itself yet, so it says it has
 * no such interrupt and its tick runs the raised items instead. */
#ifndef ASM_ARM64_IRQ_WORK_H
#define ASM_ARM64_IRQ_WORK_H

#include <ombri/types.h>

static inline bool arch_irq_work_has_interrupt(void) { return false; }
/* Nothing to raise: the tick runs what would have been raised. */
static inline void arch_irq_work_raise(void) {}

#endif
