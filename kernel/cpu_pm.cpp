// CPU power-state notifiers. A refusal aborts the low-power entry, and only the notifiers
// that had already been told of it hear of the failure.
#include <ombri/cpu_pm.h>
#include <ombri/rcupdate.h>

namespace {

ATOMIC_NOTIFIER_HEAD(cpu_pm_notifier_chain);

int cpu_pm_notify(enum cpu_pm_event event, int nr_to_call, int *nr_calls)
{
	// The CPU may be idle as far as RCU is concerned, and the chain is walked under RCU.
	rcu_irq_enter_irqson();
	int ret = __atomic_notifier_call_chain(&cpu_pm_notifier_chain, event, nullptr, nr_to_call, nr_calls);
	rcu_irq_exit_irqson();
	return notifier_to_errno(ret);
}

int cpu_pm_enter_event(enum cpu_pm_event enter, enum cpu_pm_event failed)
{
	int nr_calls = 0;
	int ret = cpu_pm_notify(enter, -1, &nr_calls);
	if (ret)
		// The refusing notifier was counted too; it is not told of its own refusal.
		cpu_pm_notify(failed, nr_calls - 1, nullptr);
	return ret;
}

} // namespace

int cpu_pm_register_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_register(&cpu_pm_notifier_chain, nb);
}

int cpu_pm_unregister_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_unregister(&cpu_pm_notifier_chain, nb);
}

int cpu_pm_enter(void) { return cpu_pm_enter_event(CPU_PM_ENTER, CPU_PM_ENTER_FAILED); }
int cpu_pm_exit(void) { return cpu_pm_notify(CPU_PM_EXIT, -1, nullptr); }
int cpu_cluster_pm_enter(void) { return cpu_pm_enter_event(CPU_CLUSTER_PM_ENTER, CPU_CLUSTER_PM_ENTER_FAILED); }
int cpu_cluster_pm_exit(void) { return cpu_pm_notify(CPU_CLUSTER_PM_EXIT, -1, nullptr); }

int cpu_pm_suspend(void)
{
	int ret = cpu_pm_enter();
	if (ret)
		return ret;
	return cpu_cluster_pm_enter();
}

void cpu_pm_resume(void)
{
	cpu_cluster_pm_exit();
	cpu_pm_exit();
}
