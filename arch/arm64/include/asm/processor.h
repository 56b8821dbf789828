#ifndef ASM_ARM64_PROCESSOR_H
#define ASM_ARM64_PROCESSOR_H

#include <ombri/types.h>

static inline void cpu_relax(void) { __asm__ __volatile__("yield" ::: "memory"); }

/* Only the boot CPU runs until secondary bring-up exists. */
static inline unsigned int raw_smp_processor_id(void) { return 0; }

#endif
