/* The host's simulated CPUs have no irq-work self-interrupt: their ticks run the raised
 * items. */
#ifndef ASM_HOST_IRQ_WORK_H
#define ASM_HOST_IRQ_WORK_H

#include <ombri/types.h>

static inline bool arch_irq_work_has_interrupt(void) { return false; }
static inline void arch_irq_work_raise(void) {}

#endif
