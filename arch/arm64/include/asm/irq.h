/* What the interrupt core asks of the architecture: the error count, the number of
 * descriptors to preallocate, and the registers of the interrupt being handled. */
#ifndef ASM_ARM64_IRQ_H
#define ASM_ARM64_IRQ_H

#include <ombri/types.h>

struct pt_regs;
struct seq_file;

__BEGIN_DECLS
extern unsigned long irq_err_count;
void ack_bad_irq(unsigned int irq);
int arch_probe_nr_irqs(void);
int arch_early_irq_init(void);
unsigned int arch_dynirq_lower_bound(unsigned int from);
/* Sets this CPU's registers of the current interrupt; returns the previous ones. */
struct pt_regs *set_irq_regs(struct pt_regs *new_regs);
struct pt_regs *get_irq_regs(void);
/* The root interrupt handler, installed once by the interrupt-controller driver. */
extern void (*handle_arch_irq)(struct pt_regs *regs);
int set_handle_irq(void (*handle_irq)(struct pt_regs *regs));
/* The MPIDR hardware id of a logical CPU. */
u64 cpu_logical_map(unsigned int cpu);
void init_IRQ(void);
/* The rows of /proc/interrupts after the last interrupt: IPIs and the error count. */
int arch_show_interrupts(struct seq_file *p, int prec);
__END_DECLS

#endif
