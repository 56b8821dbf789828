// The per-CPU frequency-update hooks that a frequency governor installs for the scheduler
// to call.
#include <ombri/sched/cpufreq.h>

#include <ombri/bug.h>
#include <ombri/cpufreq.h>
#include <ombri/export.h>
#include <ombri/percpu.h>
#include <ombri/rcupdate.h>
#include <ombri/smp.h>

namespace {
DEFINE_PER_CPU(struct update_util_data *, cpufreq_update_util_data);
}

void cpufreq_add_update_util_hook(int cpu, struct update_util_data *data,
				  void (*func)(struct update_util_data *data, u64 time, unsigned int flags))
{
	if (WARN_ON(!data || !func))
		return;
	if (WARN_ON(per_cpu(cpufreq_update_util_data, cpu)))
		return;
	data->func = func;
	rcu_assign_pointer(per_cpu(cpufreq_update_util_data, cpu), data);
}
EXPORT_SYMBOL_GPL(cpufreq_add_update_util_hook);

void cpufreq_remove_update_util_hook(int cpu)
{
	rcu_assign_pointer(per_cpu(cpufreq_update_util_data, cpu), (struct update_util_data *)nullptr);
}
EXPORT_SYMBOL_GPL(cpufreq_remove_update_util_hook);

struct update_util_data *cpufreq_update_util_hook(int cpu)
{
	return rcu_dereference(per_cpu(cpufreq_update_util_data, cpu));
}

// A CPU outside the policy may act for it only where the hardware lets any CPU change it,
// and only while a hook runs for that CPU (otherwise no governor is in charge of it).
bool cpufreq_this_cpu_can_update(struct cpufreq_policy *policy)
{
	int cpu = (int)smp_processor_id();
	return cpumask_test_cpu((unsigned)cpu, &policy->cpus) ||
	       (policy->dvfs_possible_from_any_cpu && rcu_dereference(per_cpu(cpufreq_update_util_data, cpu)));
}
