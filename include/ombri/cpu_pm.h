/* CPU power-state notifiers: per-CPU hardware state is saved before a CPU or cluster enters
 * a low-power state that loses it, and restored afterwards. */
#ifndef OMBRI_CPU_PM_H
#define OMBRI_CPU_PM_H

#include <ombri/notifier.h>

enum cpu_pm_event {
	CPU_PM_ENTER,
	CPU_PM_ENTER_FAILED,
	CPU_PM_EXIT,
	CPU_CLUSTER_PM_ENTER,
	CPU_CLUSTER_PM_ENTER_FAILED,
	CPU_CLUSTER_PM_EXIT,
};

__BEGIN_DECLS
int cpu_pm_register_notifier(struct notifier_block *nb);
int cpu_pm_unregister_notifier(struct notifier_block *nb);
/* With interrupts disabled on the CPU concerned; 0 or the refusing notifier's error. */
int cpu_pm_enter(void);
int cpu_pm_exit(void);
int cpu_cluster_pm_enter(void);
int cpu_cluster_pm_exit(void);
/* The system-core suspend and resume steps. */
int cpu_pm_suspend(void);
void cpu_pm_resume(void);
__END_DECLS

#endif
