// Power-domain governors: resume-latency constraints become, level by level, the time each
// domain may stay off. Both decisions are cached until a latency input changes.
#include <ombri/cpuidle.h>
#include <ombri/cpumask.h>
#include <ombri/export.h>
#include <ombri/ktime.h>
#include <ombri/pm_domain.h>
#include <ombri/pm_qos.h>
#include <ombri/timekeeping.h>

namespace {

// Folds one child's latency limit into the running minimum at data. A child with domain data
// contributes the budget its own genpd_qos_suspend_ok left, zero if that refused. Other children
// have no recorded latencies here, so their raw QoS value is used, scaled from microseconds.
int genpd_child_constraint_min(struct device *dev, void *data)
{
	auto *constraint_ns = static_cast<s64 *>(data);
	s64 ns;
	if (dev->power.subsys_data && dev->power.subsys_data->domain_data)
		ns = dev_gpd_data(dev)->td.effective_constraint_ns;
	else
		ns = (s64)dev_pm_qos_read_value(dev, DEV_PM_QOS_RESUME_LATENCY) * NSEC_PER_USEC;
	if (ns < *constraint_ns)
		*constraint_ns = ns;
	// A nonzero return would end device_for_each_child early and skip the remaining children.
	return 0;
}

bool genpd_qos_suspend_ok(struct device *dev)
{
	struct gpd_timing_data *td = &dev_gpd_data(dev)->td;
	unsigned long flags;
	spin_lock_irqsave(&dev->power.lock, flags);
	if (!td->constraint_changed) {
		bool ret = td->cached_suspend_ok;
		spin_unlock_irqrestore(&dev->power.lock, flags);
		return ret;
	}
	// Refusal is stored first, so each early return below leaves a cached false and a zero budget,
	// which makes a parent device refuse too.
	td->constraint_changed = false;
	td->cached_suspend_ok = false;
	td->effective_constraint_ns = 0;
	s64 constraint_ns = __dev_pm_qos_resume_latency(dev);
	spin_unlock_irqrestore(&dev->power.lock, flags);

	// Children can only lower the minimum, so zero is already final.
	if (constraint_ns == 0)
		return false;
	constraint_ns *= NSEC_PER_USEC;
	if (!dev->power.ignore_children)
		device_for_each_child(dev, &constraint_ns, genpd_child_constraint_min);
	// Must precede the subtraction, which would turn the sentinel into an ordinary finite limit.
	if (constraint_ns == PM_QOS_RESUME_LATENCY_NO_CONSTRAINT_NS) {
		td->effective_constraint_ns = PM_QOS_RESUME_LATENCY_NO_CONSTRAINT_NS;
		td->cached_suspend_ok = true;
		return true;
	}
	if (constraint_ns == 0)
		return false;
	// What remains is the time the device may stay suspended: 500 us with 40 us to suspend and 60
	// us to resume leaves 400000 ns. Exactly 100 us leaves nothing and refuses.
	constraint_ns -= td->suspend_latency_ns + td->resume_latency_ns;
	if (constraint_ns <= 0)
		return false;
	td->effective_constraint_ns = constraint_ns;
	td->cached_suspend_ok = true;
	return true;
}

// Tests one state against the subdomains' and devices' limits, where -1 means no limit found. With
// 100 us off and 200 us on, limits of 700 us and 1000 us pass, and max_off_time_ns becomes 700 -
// 200 = 500 us. A limit of exactly 300 us fails. On failure max_off_time_ns is untouched.
bool genpd_qos_state_fits(struct generic_pm_domain *genpd, unsigned int state)
{
	s64 off_on_time_ns = genpd->states[state].power_off_latency_ns + genpd->states[state].power_on_latency_ns;
	s64 min_off_time_ns = -1;
	struct gpd_link *link;
	list_for_each_entry(link, &genpd->master_links, master_node) {
		s64 sd_max_off_ns = link->slave->max_off_time_ns;
		if (sd_max_off_ns < 0)
			continue;
		if (sd_max_off_ns <= off_on_time_ns)
			return false;
		if (sd_max_off_ns < min_off_time_ns || min_off_time_ns < 0)
			min_off_time_ns = sd_max_off_ns;
	}
	struct pm_domain_data *pdd;
	list_for_each_entry(pdd, &genpd->dev_list, list_node) {
		s64 constraint_ns = to_gpd_data(pdd)->td.effective_constraint_ns;
		if (constraint_ns == PM_QOS_RESUME_LATENCY_NO_CONSTRAINT_NS)
			continue;
		if (constraint_ns <= off_on_time_ns)
			return false;
		if (constraint_ns < min_off_time_ns || min_off_time_ns < 0)
			min_off_time_ns = constraint_ns;
	}
	// The time left for this domain's parents.
	if (min_off_time_ns >= 0)
		genpd->max_off_time_ns = min_off_time_ns - genpd->states[state].power_on_latency_ns;
	return true;
}

bool genpd_qos_power_down_ok(struct dev_pm_domain *pd)
{
	struct generic_pm_domain *genpd = pd_to_genpd(pd);
	if (!genpd->max_off_time_changed) {
		// Restored because genpd_cpu_idle_power_down_ok may have lowered state_idx since.
		genpd->state_idx = genpd->cached_power_down_state_idx;
		return genpd->cached_power_down_ok;
	}
	// This domain's max_off_time_ns is about to change: its parents decide anew. They are
	// decided later in the same power-off walk, under their own locks.
	struct gpd_link *link;
	list_for_each_entry(link, &genpd->slave_links, slave_node)
		link->master->max_off_time_changed = true;
	genpd->max_off_time_ns = -1;
	genpd->max_off_time_changed = false;
	genpd->cached_power_down_ok = true;
	genpd->state_idx = genpd->state_count - 1;
	// Tries the highest index first. If state 2 fails and state 1 fits, state_idx ends at 1; if
	// state 0 fails as well, the refusal is cached.
	while (!genpd_qos_state_fits(genpd, genpd->state_idx)) {
		if (genpd->state_idx == 0) {
			genpd->cached_power_down_ok = false;
			break;
		}
		genpd->state_idx--;
	}
	genpd->cached_power_down_state_idx = genpd->state_idx;
	return genpd->cached_power_down_ok;
}

bool genpd_never_power_down(struct dev_pm_domain *) { return false; }

bool genpd_cpu_idle_power_down_ok(struct dev_pm_domain *pd)
{
	struct generic_pm_domain *genpd = pd_to_genpd(pd);
	// Runs first because it sets state_idx, the deepest state the search below may pick.
	if (!genpd_qos_power_down_ok(pd))
		return false;
	if (!(genpd->flags & GENPD_FLAG_CPU_DOMAIN))
		return true;
	ktime_t domain_wakeup = KTIME_MAX;
	unsigned int cpu;
	for_each_cpu(cpu, &genpd->cpus) {
		if (!cpu_online(cpu))
			continue;
		struct cpuidle_device *dev = per_cpu(cpuidle_devices, cpu);
		if (dev && dev->next_hrtimer < domain_wakeup)
			domain_wakeup = dev->next_hrtimer;
	}
	// If no CPU supplied a wakeup, KTIME_MAX stands and the idle time is effectively unlimited.
	s64 idle_duration_ns = domain_wakeup - ktime_get();
	if (idle_duration_ns <= 0)
		return false;
	// With 900 us idle, a state needing 1000 us residency plus 100 us power-off is passed over,
	// and one needing 200 + 50 is taken.
	for (int i = genpd->state_idx; i >= 0; i--) {
		if (idle_duration_ns >= genpd->states[i].residency_ns + genpd->states[i].power_off_latency_ns) {
			// The cached index stays as it was, since the next wakeup differs from call to call.
			genpd->state_idx = i;
			return true;
		}
	}
	return false;
}

} // namespace

struct dev_power_governor simple_qos_governor = {
	.power_down_ok = genpd_qos_power_down_ok,
	.suspend_ok = genpd_qos_suspend_ok,
};
EXPORT_SYMBOL_GPL(simple_qos_governor);

// Devices may still suspend under their latency limits; only the domain's power-off is refused.
struct dev_power_governor pm_domain_always_on_gov = {
	.power_down_ok = genpd_never_power_down,
	.suspend_ok = genpd_qos_suspend_ok,
};
EXPORT_SYMBOL_GPL(pm_domain_always_on_gov);

struct dev_power_governor pm_domain_cpu_gov = {
	.power_down_ok = genpd_cpu_idle_power_down_ok,
	.suspend_ok = genpd_qos_suspend_ok,
};
EXPORT_SYMBOL_GPL(pm_domain_cpu_gov);
