// The energy model: a frequency driver registers each performance domain once, calling back
// for every state; the table is checked (rising frequencies, sane powers) and a cost per
// state derived, which is what placement compares between CPUs.
#include <ombri/energy_model.h>

#include <ombri/errno.h>
#include <ombri/mutex.h>
#include <ombri/percpu.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/topology.h>

namespace {

DEFINE_MUTEX(em_pd_mutex);
DEFINE_PER_CPU(struct em_perf_domain *, em_data);

struct em_perf_domain *em_create_pd(const struct cpumask *span, unsigned int nr_states,
				    struct em_data_callback *cb)
{
	if (!cb->active_power)
		return nullptr;
	auto *pd = static_cast<struct em_perf_domain *>(kzalloc(sizeof(struct em_perf_domain), GFP_KERNEL));
	if (!pd)
		return nullptr;
	auto *table = static_cast<struct em_cap_state *>(kcalloc(nr_states, sizeof(struct em_cap_state), GFP_KERNEL));
	if (!table) {
		kfree(pd);
		return nullptr;
	}
	int cpu = (int)cpumask_first(span);
	unsigned long freq = 0, prev_freq = 0;
	for (unsigned int i = 0; i < nr_states; i++) {
		unsigned long power = 0;
		int ret = cb->active_power(&power, &freq, cpu);
		if (ret) {
			pr_err("energy_model: pd%d: invalid cap. state: %d\n", cpu, ret);
			goto free;
		}
		// A driver that answers the same state twice would make a table with no order.
		if (freq <= prev_freq) {
			pr_err("energy_model: pd%d: non-increasing freq: %lu\n", cpu, freq);
			goto free;
		}
		if (!power || power > EM_CPU_MAX_POWER) {
			pr_err("energy_model: pd%d: invalid power: %lu\n", cpu, power);
			goto free;
		}
		table[i].power = power;
		table[i].frequency = prev_freq = freq;
		freq++;
	}
	{
		unsigned long fmax = table[nr_states - 1].frequency;
		for (unsigned int i = 0; i < nr_states; i++) {
			table[i].cost = fmax * 1000 * table[i].power / table[i].frequency;
			// More power for less cost would make a faster state look cheaper.
			if (i && table[i].cost < table[i - 1].cost && table[i].power > table[i - 1].power)
				table[i].cost = table[i - 1].cost;
		}
	}
	pd->table = table;
	pd->nr_cap_states = (int)nr_states;
	cpumask_copy(&pd->cpus, span);
	return pd;
free:
	kfree(table);
	kfree(pd);
	return nullptr;
}

} // namespace

struct em_perf_domain *em_cpu_get(int cpu) { return READ_ONCE(per_cpu(em_data, cpu)); }

int em_register_perf_domain(const struct cpumask *span, unsigned int nr_states, struct em_data_callback *cb)
{
	if (!span || !nr_states || !cb)
		return -EINVAL;
	int ret = 0;
	mutex_lock(&em_pd_mutex);
	unsigned long cap = 0;
	int cpu;
	for_each_cpu(cpu, span) {
		if (READ_ONCE(per_cpu(em_data, cpu))) {
			ret = -EEXIST;
			goto unlock;
		}
		unsigned long c = topology_get_cpu_scale(cpu);
		if (cap && c != cap) {
			pr_err("energy_model: CPUs of %*pbl must have the same capacity\n", cpumask_pr_args(span));
			ret = -EINVAL;
			goto unlock;
		}
		cap = c;
	}
	{
		struct em_perf_domain *pd = em_create_pd(span, nr_states, cb);
		if (!pd) {
			ret = -EINVAL;
			goto unlock;
		}
		for_each_cpu(cpu, span)
			WRITE_ONCE(per_cpu(em_data, cpu), pd);
	}
unlock:
	mutex_unlock(&em_pd_mutex);
	return ret;
}

unsigned long em_pd_energy(struct em_perf_domain *pd, unsigned long max_util, unsigned long sum_util,
			   unsigned long cpu_cap)
{
	if (!sum_util || !cpu_cap)
		return 0;
	struct em_cap_state *cs = &pd->table[pd->nr_cap_states - 1];
	// The frequency the busiest CPU needs, with a quarter of headroom.
	unsigned long freq = cs->frequency * 5 * max_util / (4 * cpu_cap);
	for (int i = 0; i < pd->nr_cap_states; i++) {
		if (pd->table[i].frequency >= freq) {
			cs = &pd->table[i];
			break;
		}
	}
	return cs->cost * sum_util / cpu_cap;
}
