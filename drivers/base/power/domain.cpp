// Generic power domains: a domain is its members' PM domain, forwards their callbacks to
// their own, and powers itself (and, through the links, its parents) on before a member
// resumes and off when no member and no child needs it and its governor agrees. Locks go
// child before parent, the parent's taken at the child's depth + 1; genpd_domain_list_lock
// comes before any domain lock.
#include <ombri/bug.h>
#include <ombri/cpu_device.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/ktime.h>
#include <ombri/pm_clock.h>
#include <ombri/pm_domain.h>
#include <ombri/pm_opp.h>
#include <ombri/pm_qos.h>
#include <ombri/pm_runtime.h>
#include <ombri/pm_wakeup.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/timekeeping.h>

// Treats devices that share a power domain as one unit. pm_genpd_init fills the domain's callback
// table with the genpd_member functions, and genpd_member_add points a device at that table, so PM
// calls for the device arrive here first. Runtime PM switches power with genpd_domain_on and
// genpd_domain_off, system sleep with the simpler genpd_sleep_domain pair and its own member
// counts. Both walk up the parent links and keep each parent's sd_count, the number of its
// children that are on. A domain can be removed only once its members, children and provider are
// gone.
LIST_HEAD(genpd_domain_list);
DEFINE_MUTEX(genpd_domain_list_lock);

namespace {

// Shared by all domains, so the warning about IRQ-safe members is printed only once.
bool genpd_warned_irq_safe;

void genpd_lock_mtx(struct generic_pm_domain *genpd) { mutex_lock(&genpd->mlock); }
void genpd_lock_nested_mtx(struct generic_pm_domain *genpd, int depth) { mutex_lock_nested(&genpd->mlock, depth); }
int genpd_lock_interruptible_mtx(struct generic_pm_domain *genpd) { return mutex_lock_interruptible(&genpd->mlock); }
void genpd_unlock_mtx(struct generic_pm_domain *genpd) { mutex_unlock(&genpd->mlock); }

// For domains that may sleep. The depth tells lockdep that a parent's lock is nested inside a
// child's, though both belong to the same kind of lock.
constexpr struct genpd_lock_ops genpd_mutex_ops = {
	.lock = genpd_lock_mtx,
	.lock_at_depth = genpd_lock_nested_mtx,
	.lock_intr = genpd_lock_interruptible_mtx,
	.unlock = genpd_unlock_mtx,
};

void genpd_lock_spin(struct generic_pm_domain *genpd)
{
	unsigned long flags;
	spin_lock_irqsave(&genpd->slock, flags);
	// Stored only once the lock is held: the field is shared, and an earlier write could destroy
	// the flags of the current holder.
	genpd->lock_flags = flags;
}
void genpd_lock_nested_spin(struct generic_pm_domain *genpd, int) { genpd_lock_spin(genpd); }
int genpd_lock_interruptible_spin(struct generic_pm_domain *genpd)
{
	genpd_lock_spin(genpd);
	return 0;
}
void genpd_unlock_spin(struct generic_pm_domain *genpd) { spin_unlock_irqrestore(&genpd->slock, genpd->lock_flags); }

// For IRQ-safe domains. Waiting for a spinlock cannot be interrupted, so lock_intr returns 0 here.
constexpr struct genpd_lock_ops genpd_spinlock_ops = {
	.lock = genpd_lock_spin,
	.lock_at_depth = genpd_lock_nested_spin,
	.lock_intr = genpd_lock_interruptible_spin,
	.unlock = genpd_unlock_spin,
};

void genpd_lock(struct generic_pm_domain *genpd) { genpd->lock_ops->lock(genpd); }
void genpd_lock_nested(struct generic_pm_domain *genpd, int depth) { genpd->lock_ops->lock_at_depth(genpd, depth); }
void genpd_unlock(struct generic_pm_domain *genpd) { genpd->lock_ops->unlock(genpd); }

bool genpd_status_on(struct generic_pm_domain *genpd) { return genpd->status == GPD_STATE_ACTIVE; }
bool genpd_is_irq_safe(struct generic_pm_domain *genpd) { return genpd->flags & GENPD_FLAG_IRQ_SAFE; }
bool genpd_is_always_on(struct generic_pm_domain *genpd) { return genpd->flags & GENPD_FLAG_ALWAYS_ON; }
bool genpd_is_rpm_always_on(struct generic_pm_domain *genpd) { return genpd->flags & GENPD_FLAG_RPM_ALWAYS_ON; }
bool genpd_is_active_wakeup(struct generic_pm_domain *genpd) { return genpd->flags & GENPD_FLAG_ACTIVE_WAKEUP; }
bool genpd_is_cpu_domain(struct generic_pm_domain *genpd) { return genpd->flags & GENPD_FLAG_CPU_DOMAIN; }

// An IRQ-safe member of a domain that may sleep: the domain cannot follow it, so it is never
// powered off or on for that member.
bool irq_safe_dev_in_no_sleep_domain(struct device *dev, struct generic_pm_domain *genpd)
{
	bool ret = pm_runtime_is_irq_safe(dev) && !genpd_is_irq_safe(genpd);
	// An always-on domain would stay on anyway, so the warning would tell nothing new.
	if (ret && !genpd_is_always_on(genpd) && !genpd_warned_irq_safe) {
		genpd_warned_irq_safe = true;
		dev_warn(dev, "PM domain %s will not be powered off\n", genpd->name);
	}
	return ret;
}

// Assumes that any PM domain found is a generic one, which holds inside the member callbacks.
// Other callers need dev_to_genpd_safe, which checks.
struct generic_pm_domain *dev_to_genpd(struct device *dev)
{
	if (IS_ERR_OR_NULL(dev) || IS_ERR_OR_NULL(dev->pm_domain))
		return static_cast<struct generic_pm_domain *>(ERR_PTR(-EINVAL));
	return pd_to_genpd(dev->pm_domain);
}

// Raised before the parent's lock is taken, so that a parent about to power off can already see
// the child. The barrier keeps the steps that follow from moving ahead of the new count.
void genpd_sd_counter_inc(struct generic_pm_domain *genpd)
{
	atomic_inc(&genpd->sd_count);
	smp_mb__after_atomic();
}

void genpd_sd_counter_dec(struct generic_pm_domain *genpd)
{
	// Refuses to go below zero; a warning here means that increments and decrements no longer pair
	// up.
	WARN_ON(!atomic_add_unless(&genpd->sd_count, -1, 0));
}

// A member's own runtime callback: its type's, class's or bus's table, the first present,
// else (or when that table lacks the member) its driver's.
int (*own_runtime_callback(struct device *dev, bool resume))(struct device *)
{
	const struct dev_pm_ops *ops = nullptr;
	if (dev->type && dev->type->pm)
		ops = dev->type->pm;
	else if (dev->class_ && dev->class_->pm)
		ops = dev->class_->pm;
	else if (dev->bus && dev->bus->pm)
		ops = dev->bus->pm;
	int (*cb)(struct device *) = ops ? (resume ? ops->runtime_resume : ops->runtime_suspend) : nullptr;
	if (!cb && dev->driver && dev->driver->pm)
		cb = resume ? dev->driver->pm->runtime_resume : dev->driver->pm->runtime_suspend;
	return cb;
}

int genpd_runtime_cb(struct device *dev, bool resume)
{
	int (*cb)(struct device *) = own_runtime_callback(dev, resume);
	return cb ? cb(dev) : 0;
}

int genpd_start_dev(struct generic_pm_domain *genpd, struct device *dev)
{
	return genpd->dev_ops.start ? genpd->dev_ops.start(dev) : 0;
}

int genpd_stop_dev(struct generic_pm_domain *genpd, struct device *dev)
{
	return genpd->dev_ops.stop ? genpd->dev_ops.stop(dev) : 0;
}

int genpd_domain_off(struct generic_pm_domain *genpd, bool one_dev_on, unsigned int depth);

// Keeps the longest time seen for the current state. With 250000 ns stored, a run of 300000 ns
// replaces it and sets max_off_time_changed, while one of 200000 ns changes nothing.
int genpd_timed_power_off(struct generic_pm_domain *genpd)
{
	ktime_t start = ktime_get();
	int ret = genpd->power_off(genpd);
	if (ret)
		return ret;
	s64 elapsed = ktime_get() - start;
	struct genpd_power_state *st = &genpd->states[genpd->state_idx];
	if (elapsed > st->power_off_latency_ns) {
		st->power_off_latency_ns = elapsed;
		genpd->max_off_time_changed = true;
	}
	return 0;
}

// The caller holds the domain's lock. Returns 0 when the domain is off or system sleep has it in
// hand, else the reason it stays on. The callers here ignore the result, because a domain that
// stays on is no failure for them.
int genpd_domain_off(struct generic_pm_domain *genpd, bool one_dev_on, unsigned int depth)
{
	if (!genpd_status_on(genpd) || genpd->prepared_count > 0)
		return 0;
	if (genpd_is_always_on(genpd) || genpd_is_rpm_always_on(genpd) || atomic_read(&genpd->sd_count) > 0)
		return -EBUSY;
	struct pm_domain_data *pdd;
	list_for_each_entry(pdd, &genpd->dev_list, list_node)
		if (dev_pm_qos_flags(pdd->dev, PM_QOS_FLAG_NO_POWER_OFF) > PM_QOS_FLAGS_NONE)
			return -EBUSY;
	unsigned int not_suspended = 0;
	list_for_each_entry(pdd, &genpd->dev_list, list_node)
		if (!pm_runtime_suspended(pdd->dev) || irq_safe_dev_in_no_sleep_domain(pdd->dev, genpd))
			not_suspended++;
	// A device inside its own runtime callback does not count as suspended yet, so one_dev_on
	// allows one active member. Two active members block in any case, and one blocks when the
	// request comes from the work item or from a child.
	if (not_suspended > 1 || (not_suspended == 1 && !one_dev_on))
		return -EBUSY;
	if (genpd->gov && genpd->gov->power_down_ok && !genpd->gov->power_down_ok(&genpd->domain))
		return -EAGAIN;
	// Without a governor the first state is used; with one, state_idx is left as it stands.
	if (!genpd->gov)
		genpd->state_idx = 0;
	if (genpd->power_off) {
		// A child may have powered on since the check above.
		if (atomic_read(&genpd->sd_count) > 0)
			return -EBUSY;
		int ret = genpd_timed_power_off(genpd);
		if (ret)
			return ret;
	}
	genpd->status = GPD_STATE_POWER_OFF;
	struct gpd_link *link;
	list_for_each_entry(link, &genpd->slave_links, slave_node) {
		// The count must drop first, since the parent refuses to power off while sd_count is above
		// zero. A parent that stays on does not undo the child's power-off.
		genpd_sd_counter_dec(link->master);
		genpd_lock_nested(link->master, depth + 1);
		genpd_domain_off(link->master, false, depth + 1);
		genpd_unlock(link->master);
	}
	return 0;
}

void genpd_off_work_run(struct work_struct *work)
{
	struct generic_pm_domain *genpd = container_of(work, struct generic_pm_domain, power_off_work);
	genpd_lock(genpd);
	// The work item does not run on behalf of a member, so no active member is excused.
	genpd_domain_off(genpd, false, 0);
	genpd_unlock(genpd);
}

// Carries the CPU up to the ancestors, locking each, before changing this domain's mask. The walk
// stops at a domain without the CPU flag. The caller holds this domain's lock.
void genpd_cpu_mask_update(struct generic_pm_domain *genpd, int cpu, bool set, unsigned int depth)
{
	if (!genpd_is_cpu_domain(genpd))
		return;
	struct gpd_link *link;
	list_for_each_entry(link, &genpd->slave_links, slave_node) {
		genpd_lock_nested(link->master, depth + 1);
		genpd_cpu_mask_update(link->master, cpu, set, depth + 1);
		genpd_unlock(link->master);
	}
	if (set)
		cpumask_set_cpu(cpu, &genpd->cpus);
	else
		cpumask_clear_cpu(cpu, &genpd->cpus);
}

// A latency limit changed, so the device and its ancestors are marked for a new calculation. The
// walk ends at the top or at a parent that ignores its children.
int genpd_member_latency_notifier(struct notifier_block *nb, unsigned long, void *)
{
	struct generic_pm_domain_data *gpd_data = container_of(nb, struct generic_pm_domain_data, nb);
	struct device *dev = gpd_data->base.dev;
	for (;;) {
		struct generic_pm_domain *genpd = nullptr;
		unsigned long flags;
		spin_lock_irqsave(&dev->power.lock, flags);
		struct pm_subsys_data *psd = dev->power.subsys_data;
		if (psd && psd->domain_data) {
			to_gpd_data(static_cast<struct pm_domain_data *>(psd->domain_data))->td.constraint_changed = true;
			genpd = dev_to_genpd_safe(dev);
		}
		// The power lock is released before genpd_lock, which may be a mutex and sleep.
		spin_unlock_irqrestore(&dev->power.lock, flags);
		if (genpd) {
			genpd_lock(genpd);
			genpd->max_off_time_changed = true;
			genpd_unlock(genpd);
		}
		dev = dev->parent;
		if (!dev || dev->power.ignore_children)
			break;
	}
	return NOTIFY_DONE;
}

void genpd_free_default_power_state(struct genpd_power_state *states, unsigned int) { kfree(states); }

// The domain's own device is never registered; its name goes with the domain.
void genpd_dev_release(struct device *) {}

// Returns the highest level that any member or child asks for. A request at or above the current
// level wins at once; a lower one needs the scan. With a current level of 5, a request of 2,
// member votes of 2 and 3 and a child's vote of 4, the result is 4. The caller must store its new
// vote first, or its old one would still count.
unsigned int genpd_aggregate_performance_state(struct generic_pm_domain *genpd, unsigned int state)
{
	if (state >= genpd->performance_state)
		return state;
	struct pm_domain_data *pdd;
	list_for_each_entry(pdd, &genpd->dev_list, list_node) {
		unsigned int s = to_gpd_data(pdd)->performance_state;
		if (s > state)
			state = s;
	}
	struct gpd_link *link;
	list_for_each_entry(link, &genpd->master_links, master_node)
		if (link->performance_state > state)
			state = link->performance_state;
	return state;
}

// Called with the domain locked. Parents are set before this domain, and performance_state changes
// only after the domain's own hook has succeeded. Each link holds the level this child asks of
// that parent, which is only one vote among those the parent combines.
int genpd_set_performance_state_tree(struct generic_pm_domain *genpd, unsigned int state, int depth)
{
	if (state == genpd->performance_state)
		return 0;
	int ret = 0;
	struct gpd_link *link;
	list_for_each_entry(link, &genpd->slave_links, slave_node) {
		struct generic_pm_domain *master = link->master;
		if (!master->set_performance_state)
			continue;
		// Each domain numbers its levels by its own table, so the state is translated before the
		// parent sees it.
		int mstate = dev_pm_opp_xlate_performance_state(genpd->opp_table, master->opp_table, state);
		if (unlikely(mstate < 0)) {
			ret = mstate;
			goto err;
		}
		genpd_lock_nested(master, depth + 1);
		// Saved for the roll-back below, which has to restore this child's vote on the parents
		// already changed.
		link->prev_performance_state = link->performance_state;
		link->performance_state = mstate;
		mstate = genpd_aggregate_performance_state(master, mstate);
		ret = genpd_set_performance_state_tree(master, mstate, depth + 1);
		if (ret)
			link->performance_state = link->prev_performance_state;
		genpd_unlock(master);
		if (ret)
			goto err;
	}
	ret = genpd->set_performance_state(genpd, state);
	if (ret)
		goto err;
	genpd->performance_state = state;
	return 0;
err:
	// Undo the parents before the failing link (all of them when this domain's hook failed).
	for (link = list_entry(link->slave_node.prev, struct gpd_link, slave_node); &link->slave_node != &genpd->slave_links;
	     link = list_entry(link->slave_node.prev, struct gpd_link, slave_node)) {
		struct generic_pm_domain *master = link->master;
		if (!master->set_performance_state)
			continue;
		genpd_lock_nested(master, depth + 1);
		link->performance_state = link->prev_performance_state;
		// The parent's level is worked out again rather than put back, since its other members and
		// children vote too.
		unsigned int mstate = genpd_aggregate_performance_state(master, link->performance_state);
		if (genpd_set_performance_state_tree(master, mstate, depth + 1))
			pr_err("PM: %s: Failed to roll back to %d performance state\n", master->name, mstate);
		genpd_unlock(master);
	}
	return ret;
}

// System sleep: no governor, no QoS, no timing; once every member is past its noirq step.
void genpd_sleep_domain_off(struct generic_pm_domain *genpd, bool use_lock, unsigned int depth)
{
	if (!genpd_status_on(genpd) || genpd_is_always_on(genpd))
		return;
	// The domain goes off with the last member: with 3 devices, it stays on while suspended_count
	// is 1 or 2.
	if (genpd->suspended_count != genpd->device_count || atomic_read(&genpd->sd_count) > 0)
		return;
	// Sleep takes the last state in the table, whatever state runtime PM used.
	genpd->state_idx = genpd->state_count - 1;
	// If the hook fails, the domain stays marked active and the parents' counts are untouched, so
	// child and parents still agree.
	if (genpd->power_off && genpd->power_off(genpd))
		return;
	genpd->status = GPD_STATE_POWER_OFF;
	struct gpd_link *link;
	list_for_each_entry(link, &genpd->slave_links, slave_node) {
		genpd_sd_counter_dec(link->master);
		if (use_lock)
			genpd_lock_nested(link->master, depth + 1);
		genpd_sleep_domain_off(link->master, use_lock, depth + 1);
		if (use_lock)
			genpd_unlock(link->master);
	}
}

// Parents are counted and switched on before the domain itself. If the domain is already on,
// nothing happens, so only the first member to resume does the work.
void genpd_sleep_domain_on(struct generic_pm_domain *genpd, bool use_lock, unsigned int depth)
{
	if (genpd_status_on(genpd))
		return;
	struct gpd_link *link;
	list_for_each_entry(link, &genpd->slave_links, slave_node) {
		genpd_sd_counter_inc(link->master);
		if (use_lock)
			genpd_lock_nested(link->master, depth + 1);
		genpd_sleep_domain_on(link->master, use_lock, depth + 1);
		if (use_lock)
			genpd_unlock(link->master);
	}
	if (genpd->power_on)
		genpd->power_on(genpd);
	genpd->status = GPD_STATE_ACTIVE;
}

// The device's wakeup setting agrees with the domain's active-wakeup flag.
bool resume_needed(struct device *dev, struct generic_pm_domain *genpd)
{
	if (!device_can_wakeup(dev))
		return false;
	// True when both are set or neither is: wakeup enabled in an active-wakeup domain, or disabled
	// in a domain without the flag.
	return device_may_wakeup(dev) == genpd_is_active_wakeup(genpd);
}

// Such a member is neither stopped nor counted as suspended, so suspended_count stays below
// device_count and the domain stays on. Suspend and resume must use the same test, or the count
// would drift.
bool stays_on_for_wakeup(struct device *dev, struct generic_pm_domain *genpd)
{
	return dev->power.wakeup_path && genpd_is_active_wakeup(genpd);
}

// Both hooks are required, since a member that is stopped must also be startable.
bool has_start_stop(struct generic_pm_domain *genpd) { return genpd->dev_ops.start && genpd->dev_ops.stop; }

// In system sleep a member the domain stopped is started again unless runtime PM left it
// suspended.
int genpd_start_running(struct generic_pm_domain *genpd, struct device *dev)
{
	if (has_start_stop(genpd) && !pm_runtime_status_suspended(dev))
		return genpd_start_dev(genpd, dev);
	return 0;
}

// The device's callback runs first, while it still has power; then the device is stopped, and only
// then is it counted. If the stop fails, the matching resume callback puts the device back and the
// count is not raised.
int genpd_member_sleep_off(struct device *dev, bool poweroff)
{
	struct generic_pm_domain *genpd = dev_to_genpd(dev);
	if (IS_ERR(genpd))
		return -EINVAL;
	int ret = poweroff ? pm_generic_poweroff_noirq(dev) : pm_generic_suspend_noirq(dev);
	if (ret)
		return ret;
	if (stays_on_for_wakeup(dev, genpd))
		return 0;
	// A member that runtime PM has suspended was already stopped by genpd_member_runtime_suspend.
	if (has_start_stop(genpd) && !pm_runtime_status_suspended(dev)) {
		ret = genpd_stop_dev(genpd, dev);
		if (ret) {
			if (poweroff)
				pm_generic_restore_noirq(dev);
			else
				pm_generic_resume_noirq(dev);
			return ret;
		}
	}
	genpd_lock(genpd);
	genpd->suspended_count++;
	genpd_sleep_domain_off(genpd, true, 0);
	genpd_unlock(genpd);
	return 0;
}

} // namespace

// Compares addresses and does not read the domain it is given.
bool genpd_is_registered(const struct generic_pm_domain *genpd)
{
	if (IS_ERR_OR_NULL(genpd))
		return false;
	const struct generic_pm_domain *gpd;
	list_for_each_entry(gpd, &genpd_domain_list, gpd_list_node)
		if (gpd == genpd)
			return true;
	return false;
}

struct generic_pm_domain *dev_to_genpd_safe(struct device *dev)
{
	if (IS_ERR_OR_NULL(dev) || IS_ERR_OR_NULL(dev->pm_domain))
		return nullptr;
	// pm_genpd_init puts this function into each domain it sets up, so it serves as a type check:
	// only then may pd_to_genpd convert the pointer.
	if (dev->pm_domain->ops.runtime_suspend != genpd_member_runtime_suspend)
		return nullptr;
	return pd_to_genpd(dev->pm_domain);
}

void genpd_off_work_queue(struct generic_pm_domain *genpd) { queue_work(pm_wq, &genpd->power_off_work); }

// Called with the domain locked. Parents come on first, and a parent that fails keeps this domain
// off. A domain that is already on returns at once and leaves the counts alone.
int genpd_domain_on(struct generic_pm_domain *genpd, unsigned int depth)
{
	if (genpd_status_on(genpd))
		return 0;
	int ret = 0;
	struct gpd_link *link;
	list_for_each_entry(link, &genpd->slave_links, slave_node) {
		struct generic_pm_domain *master = link->master;
		genpd_sd_counter_inc(master);
		genpd_lock_nested(master, depth + 1);
		ret = genpd_domain_on(master, depth + 1);
		genpd_unlock(master);
		if (ret) {
			// The parent that failed gives its count back here; the loop at the label handles
			// those before it.
			genpd_sd_counter_dec(master);
			goto err;
		}
	}
	if (genpd->power_on) {
		ktime_t start = ktime_get();
		ret = genpd->power_on(genpd);
		if (ret)
			goto err;
		s64 elapsed = ktime_get() - start;
		struct genpd_power_state *st = &genpd->states[genpd->state_idx];
		if (elapsed > st->power_on_latency_ns) {
			st->power_on_latency_ns = elapsed;
			genpd->max_off_time_changed = true;
		}
	}
	genpd->status = GPD_STATE_ACTIVE;
	return 0;
err:
	// Starts one link before the current one. If the domain's own hook failed, the walk above had
	// ended at the list head, whose prev is the last link, so all the parents are undone.
	for (link = list_entry(link->slave_node.prev, struct gpd_link, slave_node); &link->slave_node != &genpd->slave_links;
	     link = list_entry(link->slave_node.prev, struct gpd_link, slave_node)) {
		genpd_sd_counter_dec(link->master);
		genpd_lock_nested(link->master, depth + 1);
		genpd_domain_off(link->master, false, depth + 1);
		genpd_unlock(link->master);
	}
	return ret;
}

// The governor is asked first, then come the device's callback, its stop hook and last the domain.
// Errors up to the stop hook keep the device active; whether the domain really goes off does not
// affect the result.
int genpd_member_runtime_suspend(struct device *dev)
{
	struct generic_pm_domain *genpd = dev_to_genpd(dev);
	if (IS_ERR(genpd))
		return -EINVAL;
	// With runtime PM disabled, the governor is not asked and nothing is measured.
	bool runtime_pm = pm_runtime_enabled(dev);
	bool (*suspend_ok)(struct device *) = genpd->gov ? genpd->gov->suspend_ok : nullptr;
	if (runtime_pm && suspend_ok && !suspend_ok(dev))
		return -EBUSY;
	ktime_t start = runtime_pm ? ktime_get() : 0;
	int ret = genpd_runtime_cb(dev, false);
	if (ret)
		return ret;
	ret = genpd_stop_dev(genpd, dev);
	if (ret) {
		// The callback has already suspended the device, so it is resumed again before the error
		// is returned.
		genpd_runtime_cb(dev, true);
		return ret;
	}
	if (runtime_pm) {
		// The measured time covers the callback and the stop hook but not the domain's power-off,
		// which is timed separately.
		struct gpd_timing_data *td = &dev_gpd_data(dev)->td;
		s64 elapsed = ktime_get() - start;
		if (elapsed > td->suspend_latency_ns) {
			td->suspend_latency_ns = elapsed;
			genpd->max_off_time_changed = true;
			td->constraint_changed = true;
		}
	}
	if (irq_safe_dev_in_no_sleep_domain(dev, genpd))
		return 0;
	genpd_lock(genpd);
	genpd_domain_off(genpd, true, 0);
	genpd_unlock(genpd);
	return 0;
}

int genpd_member_runtime_resume(struct device *dev)
{
	struct generic_pm_domain *genpd = dev_to_genpd(dev);
	if (IS_ERR(genpd))
		return -EINVAL;
	bool timed = true;
	int ret;
	// The domain is not powered off for such a member, so there is nothing to switch on. Its lock
	// is a mutex, which must not be taken where the member may run with interrupts off.
	if (irq_safe_dev_in_no_sleep_domain(dev, genpd)) {
		timed = false;
	} else {
		genpd_lock(genpd);
		ret = genpd_domain_on(genpd, 0);
		genpd_unlock(genpd);
		if (ret)
			return ret;
	}
	bool runtime_pm = pm_runtime_enabled(dev);
	// Starts after the domain is on, so the device's resume latency excludes the domain's own.
	ktime_t start = timed && runtime_pm ? ktime_get() : 0;
	ret = genpd_start_dev(genpd, dev);
	if (ret)
		goto err_poweroff;
	ret = genpd_runtime_cb(dev, true);
	if (ret)
		goto err_stop;
	if (timed && runtime_pm) {
		struct gpd_timing_data *td = &dev_gpd_data(dev)->td;
		s64 elapsed = ktime_get() - start;
		if (elapsed > td->resume_latency_ns) {
			td->resume_latency_ns = elapsed;
			genpd->max_off_time_changed = true;
			td->constraint_changed = true;
		}
	}
	return 0;
// The labels fall through: a failed callback stops the device and then lets the domain go, while a
// failed start only does the latter. The device is not marked suspended yet, hence one_dev_on.
err_stop:
	genpd_stop_dev(genpd, dev);
err_poweroff:
	if (!irq_safe_dev_in_no_sleep_domain(dev, genpd)) {
		genpd_lock(genpd);
		genpd_domain_off(genpd, true, 0);
		genpd_unlock(genpd);
	}
	return ret;
}

int genpd_member_prepare(struct device *dev)
{
	struct generic_pm_domain *genpd = dev_to_genpd(dev);
	if (IS_ERR(genpd))
		return -EINVAL;
	if (resume_needed(dev, genpd))
		pm_runtime_resume(dev);
	genpd_lock(genpd);
	// The first member to prepare opens a new sleep cycle and resets the count. While
	// prepared_count is above zero, genpd_domain_off does nothing, so runtime suspends cannot cut
	// the power during the transition.
	if (genpd->prepared_count++ == 0)
		genpd->suspended_count = 0;
	genpd_unlock(genpd);
	int ret = pm_generic_prepare(dev);
	if (ret < 0) {
		genpd_lock(genpd);
		genpd->prepared_count--;
		genpd_unlock(genpd);
		return ret;
	}
	// Never direct-complete: the domain must see every member's noirq steps.
	return 0;
}

int genpd_member_suspend_noirq(struct device *dev) { return genpd_member_sleep_off(dev, false); }
int genpd_member_poweroff_noirq(struct device *dev) { return genpd_member_sleep_off(dev, true); }

// Reverses genpd_member_sleep_off: domain on, member counted out, device started, callback last.
// The wakeup test must match, as a member that was not counted must not lower the count.
int genpd_member_resume_noirq(struct device *dev)
{
	struct generic_pm_domain *genpd = dev_to_genpd(dev);
	if (IS_ERR(genpd))
		return -EINVAL;
	if (stays_on_for_wakeup(dev, genpd))
		return pm_generic_resume_noirq(dev);
	genpd_lock(genpd);
	genpd_sleep_domain_on(genpd, true, 0);
	genpd->suspended_count--;
	genpd_unlock(genpd);
	int ret = genpd_start_running(genpd, dev);
	if (ret)
		return ret;
	return pm_generic_resume_noirq(dev);
}

// Stops the device but neither counts it nor powers the domain off, so thaw only has to start the
// device again.
int genpd_member_freeze_noirq(struct device *dev)
{
	struct generic_pm_domain *genpd = dev_to_genpd(dev);
	if (IS_ERR(genpd))
		return -EINVAL;
	int ret = pm_generic_freeze_noirq(dev);
	if (ret)
		return ret;
	if (has_start_stop(genpd) && !pm_runtime_status_suspended(dev))
		ret = genpd_stop_dev(genpd, dev);
	return ret;
}

int genpd_member_thaw_noirq(struct device *dev)
{
	struct generic_pm_domain *genpd = dev_to_genpd(dev);
	if (IS_ERR(genpd))
		return -EINVAL;
	int ret = genpd_start_running(genpd, dev);
	if (ret)
		return ret;
	return pm_generic_thaw_noirq(dev);
}

int genpd_member_restore_noirq(struct device *dev)
{
	struct generic_pm_domain *genpd = dev_to_genpd(dev);
	if (IS_ERR(genpd))
		return -EINVAL;
	// The image restored may have left the domain in any state: start from off, so the
	// first member powers it on whatever the hardware was doing.
	genpd_lock(genpd);
	// Only the member that finds the count at 0 resets the status; the others leave the domain
	// that is now on alone.
	if (genpd->suspended_count++ == 0)
		genpd->status = GPD_STATE_POWER_OFF;
	genpd_sleep_domain_on(genpd, true, 0);
	genpd_unlock(genpd);
	int ret = genpd_start_running(genpd, dev);
	if (ret)
		return ret;
	return pm_generic_restore_noirq(dev);
}

void genpd_member_complete(struct device *dev)
{
	struct generic_pm_domain *genpd = dev_to_genpd(dev);
	if (IS_ERR(genpd))
		return;
	pm_generic_complete(dev);
	genpd_lock(genpd);
	// Runtime suspends during the sleep cycle left the domain on, so the last member to complete
	// queues a power-off attempt. The first test keeps the count from going below zero.
	if (genpd->prepared_count && --genpd->prepared_count == 0)
		genpd_off_work_queue(genpd);
	genpd_unlock(genpd);
}

// Works without any domain lock, so nothing else may use the domains meanwhile. The device is
// counted as suspended like any other member; pm_genpd_syscore_poweron undoes both steps in
// reverse.
void pm_genpd_syscore_poweroff(struct device *dev)
{
	struct generic_pm_domain *genpd = dev_to_genpd(dev);
	if (IS_ERR(genpd) || !genpd_is_registered(genpd))
		return;
	genpd->suspended_count++;
	genpd_sleep_domain_off(genpd, false, 0);
}
EXPORT_SYMBOL_GPL(pm_genpd_syscore_poweroff);

void pm_genpd_syscore_poweron(struct device *dev)
{
	struct generic_pm_domain *genpd = dev_to_genpd(dev);
	if (IS_ERR(genpd) || !genpd_is_registered(genpd))
		return;
	genpd_sleep_domain_on(genpd, false, 0);
	genpd->suspended_count--;
}
EXPORT_SYMBOL_GPL(pm_genpd_syscore_poweron);

int dev_pm_genpd_set_performance_state(struct device *dev, unsigned int state)
{
	struct generic_pm_domain *genpd = dev_to_genpd_safe(dev);
	if (!genpd)
		return -ENODEV;
	if (unlikely(!genpd->set_performance_state))
		return -EINVAL;
	if (WARN_ON(!dev->power.subsys_data || !dev->power.subsys_data->domain_data))
		return -EINVAL;
	genpd_lock(genpd);
	struct generic_pm_domain_data *gpd_data = dev_gpd_data(dev);
	unsigned int prev = gpd_data->performance_state;
	// The new vote replaces the old one before the aggregate is taken, because otherwise a lower
	// request would be hidden by the device's own earlier vote. On failure the old vote returns.
	gpd_data->performance_state = state;
	state = genpd_aggregate_performance_state(genpd, state);
	int ret = genpd_set_performance_state_tree(genpd, state, 0);
	if (ret)
		gpd_data->performance_state = prev;
	genpd_unlock(genpd);
	return ret;
}
EXPORT_SYMBOL_GPL(dev_pm_genpd_set_performance_state);

// Takes a reference on the subsystem record, publishes the member data, calls the attach hook and
// only then joins the domain's list; a failure undoes the steps before it. base_dev serves only to
// find the CPU, while dev is the device that joins.
int genpd_member_add(struct generic_pm_domain *genpd, struct device *dev, struct device *base_dev)
{
	if (IS_ERR_OR_NULL(genpd) || IS_ERR_OR_NULL(dev))
		return -EINVAL;
	int ret = dev_pm_get_subsys_data(dev);
	if (ret)
		return ret;
	auto *gpd_data = static_cast<struct generic_pm_domain_data *>(kzalloc(sizeof(struct generic_pm_domain_data), GFP_KERNEL));
	if (!gpd_data) {
		dev_pm_put_subsys_data(dev);
		return -ENOMEM;
	}
	gpd_data->base.dev = dev;
	gpd_data->td.constraint_changed = true;
	gpd_data->td.effective_constraint_ns = PM_QOS_RESUME_LATENCY_NO_CONSTRAINT_NS;
	gpd_data->nb.notifier_call = genpd_member_latency_notifier;
	spin_lock_irq(&dev->power.lock);
	// A device can be in one domain at a time. Test and store share one hold of the lock, so two
	// callers cannot both succeed.
	if (dev->power.subsys_data->domain_data) {
		spin_unlock_irq(&dev->power.lock);
		kfree(gpd_data);
		dev_pm_put_subsys_data(dev);
		return -EINVAL;
	}
	dev->power.subsys_data->domain_data = &gpd_data->base;
	spin_unlock_irq(&dev->power.lock);

	// -1 means the device is no CPU of this domain, and removal then leaves the CPU mask alone.
	gpd_data->cpu = -1;
	if (genpd_is_cpu_domain(genpd)) {
		unsigned int cpu;
		for_each_possible_cpu(cpu) {
			if (get_cpu_device(cpu) == base_dev) {
				gpd_data->cpu = cpu;
				break;
			}
		}
	}

	if (genpd->attach_dev) {
		ret = genpd->attach_dev(genpd, dev);
		if (ret) {
			spin_lock_irq(&dev->power.lock);
			dev->power.subsys_data->domain_data = nullptr;
			spin_unlock_irq(&dev->power.lock);
			kfree(gpd_data);
			dev_pm_put_subsys_data(dev);
			return ret;
		}
	}

	genpd_lock(genpd);
	if (gpd_data->cpu >= 0)
		genpd_cpu_mask_update(genpd, gpd_data->cpu, true, 0);
	dev_pm_domain_set(dev, &genpd->domain);
	genpd->device_count++;
	genpd->max_off_time_changed = true;
	list_add_tail(&gpd_data->base.list_node, &genpd->dev_list);
	genpd_unlock(genpd);

	// Added after the domain lock is released, since the notifier takes that lock itself.
	dev_pm_qos_add_notifier(dev, &gpd_data->nb, DEV_PM_QOS_RESUME_LATENCY);
	return 0;
}

int genpd_member_remove(struct generic_pm_domain *genpd, struct device *dev)
{
	if (IS_ERR_OR_NULL(genpd) || IS_ERR_OR_NULL(dev) || !dev->power.subsys_data ||
	    !dev->power.subsys_data->domain_data || dev->pm_domain != &genpd->domain)
		return -EINVAL;
	struct pm_domain_data *pdd = static_cast<struct pm_domain_data *>(dev->power.subsys_data->domain_data);
	struct generic_pm_domain_data *gpd_data = to_gpd_data(pdd);
	// Removed before the domain lock is taken, because the notifier needs the same lock and
	// waiting for it could deadlock. A refused removal adds it back.
	dev_pm_qos_remove_notifier(dev, &gpd_data->nb, DEV_PM_QOS_RESUME_LATENCY);

	genpd_lock(genpd);
	// During a sleep cycle the number of members must not change, or suspended_count could no
	// longer be compared with device_count.
	if (genpd->prepared_count > 0) {
		genpd_unlock(genpd);
		dev_pm_qos_add_notifier(dev, &gpd_data->nb, DEV_PM_QOS_RESUME_LATENCY);
		return -EAGAIN;
	}
	genpd->device_count--;
	genpd->max_off_time_changed = true;
	if (gpd_data->cpu >= 0)
		genpd_cpu_mask_update(genpd, gpd_data->cpu, false, 0);
	dev_pm_domain_set(dev, nullptr);
	list_del_init(&pdd->list_node);
	genpd_unlock(genpd);

	if (genpd->detach_dev)
		genpd->detach_dev(genpd, dev);
	spin_lock_irq(&dev->power.lock);
	dev->power.subsys_data->domain_data = nullptr;
	spin_unlock_irq(&dev->power.lock);
	kfree(gpd_data);
	dev_pm_put_subsys_data(dev);
	return 0;
}

int pm_genpd_add_device(struct generic_pm_domain *genpd, struct device *dev)
{
	mutex_lock(&genpd_domain_list_lock);
	int ret = genpd_member_add(genpd, dev, dev);
	mutex_unlock(&genpd_domain_list_lock);
	return ret;
}
EXPORT_SYMBOL_GPL(pm_genpd_add_device);

int pm_genpd_remove_device(struct device *dev)
{
	struct generic_pm_domain *genpd = dev_to_genpd_safe(dev);
	if (!genpd)
		return -EINVAL;
	return genpd_member_remove(genpd, dev);
}
EXPORT_SYMBOL_GPL(pm_genpd_remove_device);

int genpd_child_link_add(struct generic_pm_domain *genpd, struct generic_pm_domain *subdomain)
{
	if (IS_ERR_OR_NULL(genpd) || IS_ERR_OR_NULL(subdomain) || genpd == subdomain)
		return -EINVAL;
	// The parent's lock is taken while the child's is held, so a child with a spinlock cannot have
	// a parent whose mutex may sleep.
	if (genpd_is_irq_safe(subdomain) && !genpd_is_irq_safe(genpd)) {
		WARN(1, "Parent %s of subdomain %s must be IRQ safe\n", genpd->name, subdomain->name);
		return -EINVAL;
	}
	auto *link = static_cast<struct gpd_link *>(kzalloc(sizeof(struct gpd_link), GFP_KERNEL));
	if (!link)
		return -ENOMEM;
	int ret = 0;
	genpd_lock(subdomain);
	genpd_lock_nested(genpd, 1);
	struct gpd_link *itr;
	// A child that is on needs its parents on; linking it below a parent that is off would break
	// this from the start.
	if (!genpd_status_on(genpd) && genpd_status_on(subdomain)) {
		ret = -EINVAL;
		goto out;
	}
	// A second link for the same pair would count the child twice in sd_count.
	list_for_each_entry(itr, &genpd->master_links, master_node) {
		if (itr->slave == subdomain && itr->master == genpd) {
			ret = -EINVAL;
			goto out;
		}
	}
	// One link sits on two lists, the parent's master_links and the child's slave_links, so each
	// side can find the other.
	link->master = genpd;
	list_add_tail(&link->master_node, &genpd->master_links);
	link->slave = subdomain;
	list_add_tail(&link->slave_node, &subdomain->slave_links);
	// A child that is already on counts at once; one that is off is counted when it powers on.
	if (genpd_status_on(subdomain))
		genpd_sd_counter_inc(genpd);
out:
	genpd_unlock(genpd);
	genpd_unlock(subdomain);
	if (ret)
		kfree(link);
	return ret;
}

int pm_genpd_add_subdomain(struct generic_pm_domain *genpd, struct generic_pm_domain *subdomain)
{
	mutex_lock(&genpd_domain_list_lock);
	int ret = genpd_child_link_add(genpd, subdomain);
	mutex_unlock(&genpd_domain_list_lock);
	return ret;
}
EXPORT_SYMBOL_GPL(pm_genpd_add_subdomain);

int pm_genpd_remove_subdomain(struct generic_pm_domain *genpd, struct generic_pm_domain *subdomain)
{
	if (IS_ERR_OR_NULL(genpd) || IS_ERR_OR_NULL(subdomain))
		return -EINVAL;
	int ret = -EINVAL;
	genpd_lock(subdomain);
	genpd_lock_nested(genpd, 1);
	// The subdomain must have no children and no members before it can be cut off from its parent.
	if (!list_empty(&subdomain->master_links) || subdomain->device_count) {
		pr_warn("PM: %s: unable to remove subdomain %s\n", genpd->name, subdomain->name);
		ret = -EBUSY;
		goto out;
	}
	struct gpd_link *l, *link;
	list_for_each_entry_safe(link, l, &genpd->master_links, master_node) {
		if (link->slave != subdomain)
			continue;
		list_del(&link->master_node);
		list_del(&link->slave_node);
		kfree(link);
		// Without the link, the child's later power-off would no longer reach this parent, so its
		// share of the count goes now.
		if (genpd_status_on(subdomain))
			genpd_sd_counter_dec(genpd);
		ret = 0;
		break;
	}
out:
	genpd_unlock(genpd);
	genpd_unlock(subdomain);
	return ret;
}
EXPORT_SYMBOL_GPL(pm_genpd_remove_subdomain);

// Flags, hooks and any power states must be filled in before this call, since the flags select the
// kind of lock and the checks below.
int pm_genpd_init(struct generic_pm_domain *genpd, struct dev_power_governor *gov, bool is_off)
{
	if (IS_ERR_OR_NULL(genpd))
		return -EINVAL;
	INIT_LIST_HEAD(&genpd->master_links);
	INIT_LIST_HEAD(&genpd->slave_links);
	INIT_LIST_HEAD(&genpd->dev_list);
	if (genpd_is_irq_safe(genpd)) {
		spin_lock_init(&genpd->slock);
		genpd->lock_ops = &genpd_spinlock_ops;
	} else {
		mutex_init(&genpd->mlock);
		genpd->lock_ops = &genpd_mutex_ops;
	}
	genpd->gov = gov;
	INIT_WORK(&genpd->power_off_work, genpd_off_work_run);
	atomic_set(&genpd->sd_count, 0);
	genpd->status = is_off ? GPD_STATE_POWER_OFF : GPD_STATE_ACTIVE;
	genpd->device_count = 0;
	genpd->max_off_time_ns = -1;
	genpd->max_off_time_changed = true;
	genpd->provider = nullptr;
	genpd->has_provider = false;
	genpd->accounting_time = ktime_get();
	genpd->domain.ops.runtime_suspend = genpd_member_runtime_suspend;
	genpd->domain.ops.runtime_resume = genpd_member_runtime_resume;
	genpd->domain.ops.prepare = genpd_member_prepare;
	genpd->domain.ops.suspend_noirq = genpd_member_suspend_noirq;
	genpd->domain.ops.resume_noirq = genpd_member_resume_noirq;
	genpd->domain.ops.freeze_noirq = genpd_member_freeze_noirq;
	genpd->domain.ops.thaw_noirq = genpd_member_thaw_noirq;
	genpd->domain.ops.poweroff_noirq = genpd_member_poweroff_noirq;
	genpd->domain.ops.restore_noirq = genpd_member_restore_noirq;
	genpd->domain.ops.complete = genpd_member_complete;
	if (genpd->flags & GENPD_FLAG_PM_CLK) {
		// With this flag, stopping and starting a member means switching its PM clocks.
		genpd->dev_ops.stop = pm_clk_suspend;
		genpd->dev_ops.start = pm_clk_resume;
	}
	// A domain that has to stay on cannot be handed over as off.
	if ((genpd_is_always_on(genpd) || genpd_is_rpm_always_on(genpd)) && !genpd_status_on(genpd))
		return -EINVAL;
	if (genpd_is_cpu_domain(genpd))
		cpumask_clear(&genpd->cpus);
	// A domain without states gets one zeroed entry, so that state_idx 0 and the latency records
	// have somewhere to point. free_states is set along with it, so genpd_remove frees the entry.
	if (genpd->state_count == 0) {
		auto *state = static_cast<struct genpd_power_state *>(kzalloc(sizeof(struct genpd_power_state), GFP_KERNEL));
		if (!state)
			return -ENOMEM;
		genpd->states = state;
		genpd->state_count = 1;
		genpd->free_states = genpd_free_default_power_state;
	} else if (!gov && genpd->state_count > 1) {
		pr_warn("PM: %s: no governor for states\n", genpd->name);
	}
	device_initialize(&genpd->dev);
	genpd->dev.release = genpd_dev_release;
	dev_set_name(&genpd->dev, "%s", genpd->name);
	mutex_lock(&genpd_domain_list_lock);
	// Listed last, so a search of the list does not find a domain that is still being set up.
	list_add(&genpd->gpd_list_node, &genpd_domain_list);
	mutex_unlock(&genpd_domain_list_lock);
	return 0;
}
EXPORT_SYMBOL_GPL(pm_genpd_init);

// The caller holds genpd_domain_list_lock. A provider, a child or a member makes it return -EBUSY
// with the domain unchanged.
int genpd_remove(struct generic_pm_domain *genpd)
{
	if (IS_ERR_OR_NULL(genpd))
		return -EINVAL;
	genpd_lock(genpd);
	if (genpd->has_provider) {
		genpd_unlock(genpd);
		pr_err("PM: Provider present, unable to remove %s\n", genpd->name);
		return -EBUSY;
	}
	if (!list_empty(&genpd->master_links) || genpd->device_count) {
		genpd_unlock(genpd);
		pr_err("PM: %s: unable to remove %s\n", "genpd_remove", genpd->name);
		return -EBUSY;
	}
	struct gpd_link *l, *link;
	list_for_each_entry_safe(link, l, &genpd->slave_links, slave_node) {
		list_del(&link->master_node);
		list_del(&link->slave_node);
		kfree(link);
	}
	list_del(&genpd->gpd_list_node);
	genpd_unlock(genpd);
	// The work takes the domain's lock, so waiting for it must happen after the unlock. It must
	// also finish before the states are freed, since it may still use them.
	cancel_work_sync(&genpd->power_off_work);
	if (genpd->free_states)
		genpd->free_states(genpd->states, genpd->state_count);
	// Drops the name of the domain's device; the domain's memory is its owner's.
	put_device(&genpd->dev);
	return 0;
}

int pm_genpd_remove(struct generic_pm_domain *genpd)
{
	mutex_lock(&genpd_domain_list_lock);
	int ret = genpd_remove(genpd);
	mutex_unlock(&genpd_domain_list_lock);
	return ret;
}
EXPORT_SYMBOL_GPL(pm_genpd_remove);
