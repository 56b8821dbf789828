/* Interrupt masking on the host port: a per-thread flag, so that code which must run with
 * interrupts masked can be checked for it in tests. Interrupts posted to a simulated CPU
 * (the tick, the reschedule interrupt) are taken when the task holding that CPU unmasks. */
#ifndef ASM_HOST_IRQFLAGS_H
#define ASM_HOST_IRQFLAGS_H

#include <ombri/types.h>
#include <asm/processor.h>

__BEGIN_DECLS
extern __thread unsigned long host_irq_flags;
/* Interrupts waiting for each simulated CPU, one bit per kind (see <asm/host.h>). */
extern unsigned long host_irq_pending[];
void host_take_interrupts(void);
__END_DECLS

#define HOST_IRQ_MASKED 1UL

static inline void host_irq_window(void)
{
	if (__builtin_expect(__atomic_load_n(&host_irq_pending[host_cpu_id], __ATOMIC_RELAXED) != 0, 0))
		host_take_interrupts();
}

static inline unsigned long arch_local_save_flags(void) { return host_irq_flags; }
static inline void arch_local_irq_enable(void)
{
	host_irq_flags = 0;
	host_irq_window();
}
static inline void arch_local_irq_disable(void) { host_irq_flags = HOST_IRQ_MASKED; }
static inline unsigned long arch_local_irq_save(void)
{
	unsigned long flags = host_irq_flags;
	host_irq_flags = HOST_IRQ_MASKED;
	return flags;
}
static inline void arch_local_irq_restore(unsigned long flags)
{
	host_irq_flags = flags;
	if (!(flags & HOST_IRQ_MASKED))
		host_irq_window();
}
static inline bool arch_irqs_disabled_flags(unsigned long flags) { return flags & HOST_IRQ_MASKED; }
static inline bool arch_irqs_disabled(void) { return arch_irqs_disabled_flags(host_irq_flags); }

#endif
