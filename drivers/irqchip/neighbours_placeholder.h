/* PLACEHOLDER for the services the interrupt-controller drivers call whose own work has not
 * landed, each in its smallest correct form (that work replaces its piece here and in
 * neighbours_placeholder.cpp):
 *  - the register-trace log: there is no trace buffer, so nothing is ever logged;
 *  - the cross-CPU call hook and the IPI handler: the hook is kept for the SMP work, and an
 *    IPI is counted per CPU and kind, as no IPI kind has a receiver yet;
 *  - system-core operations: nothing suspends, so the callbacks are kept and never called.
 */
#ifndef DRIVERS_IRQCHIP_NEIGHBOURS_PLACEHOLDER_H
#define DRIVERS_IRQCHIP_NEIGHBOURS_PLACEHOLDER_H

#include <ombri/types.h>
#include <ombri/cpumask.h>
#include <ombri/notifier.h>
#include <ombri/of.h>
#include <ombri/cpuhotplug.h>

#define LOGK_READL 1
#define LOGK_WRITEL 2
#define LOGK_IRQ 9
#define NR_IPI 16

struct pt_regs;

struct syscore_ops {
	struct list_head node;
	int (*suspend)(void);
	void (*resume)(void);
	void (*shutdown)(void);
};

__BEGIN_DECLS
int uncached_logk(int type, void *value);
extern void (*smp_cross_call)(const struct cpumask *mask, unsigned int ipinr);
void set_smp_cross_call(void (*fn)(const struct cpumask *mask, unsigned int ipinr));
void handle_IPI(int ipinr, struct pt_regs *regs);
unsigned long ipi_received(unsigned int cpu, unsigned int ipinr);
void register_syscore_ops(struct syscore_ops *ops);
__END_DECLS

#endif
