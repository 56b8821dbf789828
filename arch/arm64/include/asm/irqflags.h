/* Interrupt masking on the local CPU (the DAIF.I bit). */
#ifndef ASM_ARM64_IRQFLAGS_H
#define ASM_ARM64_IRQFLAGS_H

#include <ombri/types.h>

static inline unsigned long arch_local_save_flags(void)
{
	unsigned long flags;
	__asm__ __volatile__("mrs %0, daif" : "=r"(flags) :: "memory");
	return flags;
}

static inline void arch_local_irq_enable(void) { __asm__ __volatile__("msr daifclr, #2" ::: "memory"); }
static inline void arch_local_irq_disable(void) { __asm__ __volatile__("msr daifset, #2" ::: "memory"); }

static inline unsigned long arch_local_irq_save(void)
{
	unsigned long flags = arch_local_save_flags();
	arch_local_irq_disable();
	return flags;
}

static inline void arch_local_irq_restore(unsigned long flags)
{
	__asm__ __volatile__("msr daif, %0" :: "r"(flags) : "memory");
}

static inline bool arch_irqs_disabled_flags(unsigned long flags) { return flags & (1UL << 7); }
static inline bool arch_irqs_disabled(void) { return arch_irqs_disabled_flags(arch_local_save_flags()); }

#endif
