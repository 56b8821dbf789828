/* What the interrupt core asks of the architecture: the error count, the number of
 * descriptors to preallocate, and the registers of the interrupt being handled. */
#ifndef ASM_ARM64_IRQ_H
#define ASM_ARM64_IRQ_H

#include <ombri/types.h>

struct pt_regs;

__BEGIN_DECLS
extern unsigned long irq_err_count;
void ack_bad_irq(unsigned int irq);
int arch_probe_nr_irqs(void);
int arch_early_irq_init(void);
unsigned int arch_dynirq_lower_bound(unsigned int from);
/* Sets this CPU's registers of the current interrupt; returns the previous ones. */
struct pt_regs *set_irq_regs(struct pt_regs *new_regs);
struct pt_regs *get_irq_regs(void);
__END_DECLS

#endif
