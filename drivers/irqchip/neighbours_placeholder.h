/* PLACEHOLDER for the services the interrupt-controller drivers call whose own work has not
 * landed, each in its smallest correct form (that work replaces its piece here and in
 * neighbours_placeholder.cpp):
 *  - the register-trace log: there is no trace buffer, so nothing is ever logged;
 *  - system-core operations: nothing suspends, so the callbacks are kept and never called.
 */
#ifndef DRIVERS_IRQCHIP_NEIGHBOURS_PLACEHOLDER_H
#define DRIVERS_IRQCHIP_NEIGHBOURS_PLACEHOLDER_H

#include <ombri/types.h>
#include <ombri/cpumask.h>
#include <ombri/notifier.h>
#include <ombri/of.h>
#include <ombri/cpuhotplug.h>
#include <ombri/smp_ipi.h>

#define LOGK_READL 1
#define LOGK_WRITEL 2
#define LOGK_IRQ 9

struct pt_regs;

struct syscore_ops {
	struct list_head node;
	int (*suspend)(void);
	void (*resume)(void);
	void (*shutdown)(void);
};

__BEGIN_DECLS
int uncached_logk(int type, void *value);
void register_syscore_ops(struct syscore_ops *ops);
__END_DECLS

#endif
