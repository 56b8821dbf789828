/* PLACEHOLDER for the services the interrupt-controller drivers call whose own work has not
 * landed, each in its smallest correct form (that work replaces its piece here and in
 * neighbours_placeholder.cpp):
 *  - the register-trace log: there is no trace buffer, so nothing is ever logged.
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

#include <ombri/syscore_ops.h>

struct pt_regs;

__BEGIN_DECLS
int uncached_logk(int type, void *value);
__END_DECLS

#endif
