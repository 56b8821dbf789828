/* Interrupt masking on the host port: a per-thread flag, so that code which must run with
 * interrupts masked can be checked for it in tests. */
#ifndef ASM_HOST_IRQFLAGS_H
#define ASM_HOST_IRQFLAGS_H

#include <ombri/types.h>

__BEGIN_DECLS
extern __thread unsigned long host_irq_flags;
__END_DECLS

#define HOST_IRQ_MASKED 1UL

static inline unsigned long arch_local_save_flags(void) { return host_irq_flags; }
static inline void arch_local_irq_enable(void) { host_irq_flags = 0; }
static inline void arch_local_irq_disable(void) { host_irq_flags = HOST_IRQ_MASKED; }
static inline unsigned long arch_local_irq_save(void)
{
	unsigned long flags = host_irq_flags;
	host_irq_flags = HOST_IRQ_MASKED;
	return flags;
}
static inline void arch_local_irq_restore(unsigned long flags) { host_irq_flags = flags; }
static inline bool arch_irqs_disabled_flags(unsigned long flags) { return flags & HOST_IRQ_MASKED; }
static inline bool arch_irqs_disabled(void) { return arch_irqs_disabled_flags(host_irq_flags); }

#endif
