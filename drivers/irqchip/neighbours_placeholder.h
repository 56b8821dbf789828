/* PLACEHOLDER for the services the interrupt-controller drivers call whose own work has not
 * landed, each in its smallest correct form (that work replaces its piece here and in
 * neighbours_placeholder.cpp):
 *  - the register-trace log: there is no trace buffer, so nothing is ever logged;
 *  - CPU hotplug states and system-core operations: only the boot CPU runs and nothing
 *    suspends, so the callbacks are kept and never called.
 */
#ifndef DRIVERS_IRQCHIP_NEIGHBOURS_PLACEHOLDER_H
#define DRIVERS_IRQCHIP_NEIGHBOURS_PLACEHOLDER_H

#include <ombri/types.h>
#include <ombri/cpumask.h>
#include <ombri/notifier.h>
#include <ombri/of.h>
#include <ombri/smp_ipi.h>

#define LOGK_READL 1
#define LOGK_WRITEL 2
#define LOGK_IRQ 9
#define CPUHP_AP_IRQ_GIC_STARTING 40
/* Started after the interrupt controller: the timer enables its per-CPU interrupt there. */
#define CPUHP_AP_ARM_ARCH_TIMER_STARTING 41

struct pt_regs;

struct syscore_ops {
	struct list_head node;
	int (*suspend)(void);
	void (*resume)(void);
	void (*shutdown)(void);
};

__BEGIN_DECLS
int uncached_logk(int type, void *value);
int cpuhp_setup_state_nocalls(int state, const char *name, int (*startup)(unsigned int cpu),
			      int (*teardown)(unsigned int cpu));
void register_syscore_ops(struct syscore_ops *ops);
__END_DECLS

#endif
