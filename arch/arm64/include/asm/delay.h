/* Busy-wait delays on the processor. */
#ifndef ASM_ARM64_DELAY_H
#define ASM_ARM64_DELAY_H

#include <asm/processor.h>

/* One turn of a busy-wait delay on the counter. */
static inline void arch_delay_spin(void) { cpu_relax(); }

#endif
