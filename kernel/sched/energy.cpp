// Performance domains of a root domain: the CPUs that share one frequency, each with its
// energy model, listed when domains are built. Energy-aware placement runs while some root
// domain has such a list; a list too complex to search on every wake-up is refused.
#include "sched.h"

#include <ombri/capability.h>
#include <ombri/energy_model.h>
#include <ombri/errno.h>
#include <ombri/mutex.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/sysctl.h>

// Builds the list of performance domains for one root domain and switches the static key that says
// energy-aware placement is running. A build collects one node per energy model, then swaps the
// whole list in, or swaps in null if any step fails. Readers may still be walking the list that
// was replaced, so it is freed only after an RCU grace period. A write to the sysctl compares the
// key with the new setting and rebuilds the scheduling domains when they disagree.
#define EM_MAX_COMPLEXITY 2048

DEFINE_STATIC_KEY_FALSE(sched_energy_present);
unsigned int sysctl_sched_energy_aware = 1;
DEFINE_MUTEX(sched_energy_mutex);
bool sched_energy_update;

void free_perf_domains(struct perf_domain *pd)
{
	while (pd) {
		struct perf_domain *next = pd->next;
		kfree(pd);
		pd = next;
	}
}

namespace {

inline void free_pd(struct perf_domain *pd) { free_perf_domains(pd); }

// The callback gets only the old head's rcu field; the nodes behind it are reached through next,
// so one callback frees the whole list.
void destroy_perf_domain_rcu(struct rcu_head *rp) { free_pd(container_of(rp, struct perf_domain, rcu)); }

struct perf_domain *find_pd(struct perf_domain *pd, int cpu)
{
	for (; pd; pd = pd->next)
		if (cpumask_test_cpu((unsigned)cpu, &pd->em_pd->cpus))
			return pd;
	return nullptr;
}

// Null means either no energy model or no memory, and the caller gives up the whole list for both.
// The node only points at the model, so freeing a node leaves the model alone.
struct perf_domain *perf_domain_init(int cpu)
{
	struct em_perf_domain *obj = em_cpu_get(cpu);
	if (!obj) {
		if (sched_debug_enabled)
			pr_info("%s: no EM found for CPU%d\n", "pd_init", cpu);
		return nullptr;
	}
	auto *pd = static_cast<struct perf_domain *>(kzalloc(sizeof(struct perf_domain), GFP_KERNEL));
	if (pd)
		pd->em_pd = obj;
	return pd;
}

void perf_domain_debug(const struct cpumask *cpu_map, struct perf_domain *pd)
{
	if (!sched_debug_enabled || !pd)
		return;
	printk(KERN_DEBUG "root_domain %*pbl:", cpumask_pr_args(cpu_map));
	for (; pd; pd = pd->next)
		printk(KERN_CONT " pd%d:{ cpus=%*pbl nr_cstate=%d }", (int)cpumask_first(&pd->em_pd->cpus),
		       cpumask_pr_args(&pd->em_pd->cpus), pd->em_pd->nr_cap_states);
	printk(KERN_CONT "\n");
}

void publish_pd(struct root_domain *rd, struct perf_domain *pd)
{
	// The old head must be read before the pointer is replaced, and handed to call_rcu only
	// afterwards, so that no new reader can find it.
	struct perf_domain *old = rd->perf_domains;
	rcu_assign_pointer(rd->perf_domains, pd);
	if (old)
		call_rcu(&old->rcu, destroy_perf_domain_rcu);
}

} // namespace

bool build_perf_domains(const struct cpumask *cpu_map)
{
	int nr_cpus = (int)cpumask_weight(cpu_map), nr_pd = 0, nr_cs = 0, cpu;
	struct perf_domain *pd = nullptr;
	struct root_domain *rd = cpu_rq(cpumask_first(cpu_map))->rd;
	if (!sysctl_sched_energy_aware)
		goto free;
	for_each_cpu(cpu, cpu_map) {
		if (find_pd(pd, cpu))
			continue;
		struct perf_domain *tmp = perf_domain_init(cpu);
		if (!tmp)
			goto free;
		tmp->next = pd;
		pd = tmp;
		nr_pd++;
		nr_cs += tmp->em_pd->nr_cap_states;
	}
	// Sixteen CPUs, each its own domain with 8 states, give 16 * (128 + 16) = 2304 and are
	// refused; two domains of 4 CPUs with 10 states each give 2 * (20 + 8) = 56.
	if (nr_pd * (nr_cs + nr_cpus) > EM_MAX_COMPLEXITY) {
		WARN(1, "rd %*pbl: Failed to start EAS, EM complexity is too high\n", cpumask_pr_args(cpu_map));
		goto free;
	}
	perf_domain_debug(cpu_map, pd);
	publish_pd(rd, pd);
	return pd != nullptr;
free:
	free_pd(pd);
	publish_pd(rd, nullptr);
	return false;
}

void sched_energy_set(bool has_eas)
{
	if (!has_eas && static_branch_unlikely(&sched_energy_present)) {
		if (sched_debug_enabled)
			pr_info("%s: stopping EAS\n", "sched_energy_set");
		// The cpuslocked variants rely on the caller already holding the CPU hotplug lock.
		static_branch_disable_cpuslocked(&sched_energy_present);
	} else if (has_eas && !static_branch_unlikely(&sched_energy_present)) {
		if (sched_debug_enabled)
			pr_info("%s: starting EAS\n", "sched_energy_set");
		static_branch_enable_cpuslocked(&sched_energy_present);
	}
}

int sched_energy_aware_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	if (write && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	static int zero = 0, one = 1;
	// The 0 and 1 bounds go into a local copy, so the shared table entry is never modified.
	struct ctl_table t = *table;
	t.extra1 = &zero;
	t.extra2 = &one;
	int ret = proc_dointvec_minmax(&t, write, buffer, lenp, ppos);
	if (ret || !write)
		return ret;
	bool state = static_branch_unlikely(&sched_energy_present);
	if (state != !!sysctl_sched_energy_aware) {
		mutex_lock(&sched_energy_mutex);
		sched_energy_update = true;
		rebuild_sched_domains();
		sched_energy_update = false;
		mutex_unlock(&sched_energy_mutex);
	}
	return 0;
}
