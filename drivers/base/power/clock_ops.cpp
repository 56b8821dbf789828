// PM clocks: each entry owns one reference and one prepare count of its clock (and one
// enable count while running). Everything that sleeps (look-up, prepare, unprepare, release)
// happens while an entry joins or leaves the list; switching the list only enables and
// disables, under the subsystem data's spinlock, so it may run with interrupts off.
#include <ombri/clk.h>
#include <ombri/device/bus.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/of.h>
#include <ombri/pm_clock.h>
#include <ombri/pm_runtime.h>
#include <ombri/slab.h>
#include <ombri/string.h>

// Keeps a list of clocks for each device and switches them together as the device suspends and
// resumes. The list and its lock live in the shared subsystem record, so pm_clk_create must come
// before clocks are added. An entry becomes prepared or failed before it is listed; pm_clk_resume
// and pm_clk_suspend then move it between running and prepared. The order of the states matters,
// because the code compares them: values below failed are usable. A bus notifier can do the set-up
// and teardown as devices come and go.
enum pm_clk_status {
	PM_CLK_UNSET = 0,
	PM_CLK_PREPARED,
	PM_CLK_RUNNING,
	PM_CLK_FAILED,
};

// con_id is the entry's own copy of the look-up name, or null when the clock was handed in or is
// looked up without a name.
struct pm_clk_entry {
	struct list_head node;
	char *con_id;
	struct clk *clk;
	enum pm_clk_status status;
};

namespace {

struct pm_subsys_data *psd_of(struct device *dev) { return dev ? dev->power.subsys_data : nullptr; }

void pm_clk_entry_get(struct device *dev, struct pm_clk_entry *ce)
{
	if (!ce->clk)
		ce->clk = clk_get(dev, ce->con_id);
	// A failure here is not returned to the caller. The entry is listed all the same, marked
	// failed, and the switching loops pass over it.
	if (IS_ERR(ce->clk)) {
		ce->status = PM_CLK_FAILED;
	} else if (clk_prepare(ce->clk)) {
		ce->status = PM_CLK_FAILED;
		dev_err(dev, "clk_prepare() failed\n");
	} else {
		ce->status = PM_CLK_PREPARED;
	}
}

// On success the entry takes over the caller's reference to clk. On an error it does not, so the
// caller must put the clock, as of_pm_clk_add_clk does.
int pm_clk_add_entry(struct device *dev, const char *con_id, struct clk *clk)
{
	struct pm_subsys_data *psd = psd_of(dev);
	if (!psd)
		return -EINVAL;
	auto *ce = static_cast<struct pm_clk_entry *>(kzalloc(sizeof(struct pm_clk_entry), GFP_KERNEL));
	if (!ce)
		return -ENOMEM;
	if (con_id) {
		ce->con_id = kstrdup(con_id, GFP_KERNEL);
		if (!ce->con_id) {
			kfree(ce);
			return -ENOMEM;
		}
	} else {
		if (IS_ERR(clk)) {
			kfree(ce);
			return -ENOENT;
		}
		ce->clk = clk;
	}
	pm_clk_entry_get(dev, ce);
	spin_lock_irq(&psd->lock);
	list_add_tail(&ce->node, &psd->clock_list);
	spin_unlock_irq(&psd->lock);
	return 0;
}

// The entry is off the list: release what its status says it holds.
void pm_clk_entry_free(struct pm_clk_entry *ce)
{
	// The nesting mirrors the states: a running clock is disabled, then unprepared and put, while
	// a prepared one skips the disable.
	if (ce->status < PM_CLK_FAILED) {
		if (ce->status == PM_CLK_RUNNING)
			clk_disable(ce->clk);
		if (ce->status >= PM_CLK_PREPARED) {
			clk_unprepare(ce->clk);
			clk_put(ce->clk);
		}
	}
	kfree(ce->con_id);
	kfree(ce);
}

void __pm_clk_enable(struct device *dev, struct pm_clk_entry *ce)
{
	int ret = clk_enable(ce->clk);
	if (!ret)
		ce->status = PM_CLK_RUNNING;
	else
		dev_err(dev, "%s: failed to enable clk %p, error %d\n", "__pm_clk_enable", ce->clk, ret);
}

template <typename Match> void pm_clk_remove_first(struct device *dev, Match match)
{
	struct pm_subsys_data *psd = psd_of(dev);
	if (!psd)
		return;
	spin_lock_irq(&psd->lock);
	struct pm_clk_entry *ce;
	list_for_each_entry(ce, &psd->clock_list, node) {
		if (match(ce)) {
			// Once unlinked, the entry belongs to this call alone. The walk must end here, since
			// the lock is dropped and ce is freed.
			list_del(&ce->node);
			spin_unlock_irq(&psd->lock);
			pm_clk_entry_free(ce);
			return;
		}
	}
	spin_unlock_irq(&psd->lock);
}

} // namespace

void pm_clk_init(struct device *dev)
{
	struct pm_subsys_data *psd = psd_of(dev);
	if (psd)
		INIT_LIST_HEAD(&psd->clock_list);
}
EXPORT_SYMBOL_GPL(pm_clk_init);

// Takes a reference on the subsystem record, which pm_clk_destroy drops.
int pm_clk_create(struct device *dev) { return dev_pm_get_subsys_data(dev); }
EXPORT_SYMBOL_GPL(pm_clk_create);

int pm_clk_add(struct device *dev, const char *con_id) { return pm_clk_add_entry(dev, con_id, nullptr); }
EXPORT_SYMBOL_GPL(pm_clk_add);

int pm_clk_add_clk(struct device *dev, struct clk *clk) { return pm_clk_add_entry(dev, nullptr, clk); }
EXPORT_SYMBOL_GPL(pm_clk_add_clk);

int of_pm_clk_add_clk(struct device *dev, const char *name)
{
	if (!dev || !name || !dev->of_node)
		return -EINVAL;
	struct clk *clk = of_clk_get_by_name(dev->of_node, name);
	if (IS_ERR(clk))
		return PTR_ERR(clk);
	int ret = pm_clk_add_clk(dev, clk);
	if (ret) {
		clk_put(clk);
		return ret;
	}
	return 0;
}
EXPORT_SYMBOL_GPL(of_pm_clk_add_clk);

// All or nothing: returns the number of clocks added, or an error after taking back the earlier
// ones. A node without clocks gives -ENODEV.
int of_pm_clk_add_clks(struct device *dev)
{
	if (!dev || !dev->of_node)
		return -EINVAL;
	int count = of_count_phandle_with_args(dev->of_node, "clocks", "#clock-cells");
	if (count <= 0)
		return -ENODEV;
	auto **clks = static_cast<struct clk **>(kcalloc(count, sizeof(struct clk *), GFP_KERNEL));
	if (!clks)
		return -ENOMEM;
	int i, ret = 0;
	for (i = 0; i < count; i++) {
		clks[i] = of_clk_get(dev->of_node, i);
		if (IS_ERR(clks[i])) {
			ret = PTR_ERR(clks[i]);
			break;
		}
		ret = pm_clk_add_clk(dev, clks[i]);
		if (ret) {
			clk_put(clks[i]);
			break;
		}
	}
	// Clock i was refused and holds nothing any more, so removal starts below it: a failure at 2
	// removes 1 and 0, and removing an entry also releases its clock.
	if (i < count) {
		while (i--)
			pm_clk_remove_clk(dev, clks[i]);
		kfree(clks);
		return ret;
	}
	kfree(clks);
	return count;
}
EXPORT_SYMBOL_GPL(of_pm_clk_add_clks);

void pm_clk_remove(struct device *dev, const char *con_id)
{
	pm_clk_remove_first(dev, [con_id](struct pm_clk_entry *ce) {
		// A null name selects the first entry without one, which may be an entry added by
		// pm_clk_add_clk.
		if (!con_id)
			return !ce->con_id;
		return ce->con_id && !strcmp(ce->con_id, con_id);
	});
}
EXPORT_SYMBOL_GPL(pm_clk_remove);

void pm_clk_remove_clk(struct device *dev, struct clk *clk)
{
	if (!clk)
		return;
	pm_clk_remove_first(dev, [clk](struct pm_clk_entry *ce) { return ce->clk == clk; });
}
EXPORT_SYMBOL_GPL(pm_clk_remove_clk);

void pm_clk_destroy(struct device *dev)
{
	struct pm_subsys_data *psd = psd_of(dev);
	if (!psd)
		return;
	LIST_HEAD(list);
	spin_lock_irq(&psd->lock);
	list_splice_init(&psd->clock_list, &list);
	spin_unlock_irq(&psd->lock);
	// The entries are private now: the record may go before their clocks are released.
	dev_pm_put_subsys_data(dev);
	while (!list_empty(&list)) {
		// Taken from the tail, so clocks are released in the reverse of the order they were added.
		struct pm_clk_entry *ce = list_last_entry(&list, struct pm_clk_entry, node);
		list_del(&ce->node);
		pm_clk_entry_free(ce);
	}
}
EXPORT_SYMBOL_GPL(pm_clk_destroy);

int pm_clk_suspend(struct device *dev)
{
	struct pm_subsys_data *psd = psd_of(dev);
	if (!psd)
		return 0;
	unsigned long flags;
	spin_lock_irqsave(&psd->lock, flags);
	struct pm_clk_entry *ce;
	// Walks backwards, the opposite of pm_clk_resume, so the clock enabled last goes off first.
	list_for_each_entry_reverse(ce, &psd->clock_list, node) {
		if (ce->status >= PM_CLK_FAILED)
			continue;
		if (ce->status == PM_CLK_RUNNING)
			clk_disable(ce->clk);
		ce->status = PM_CLK_PREPARED;
	}
	spin_unlock_irqrestore(&psd->lock, flags);
	return 0;
}
EXPORT_SYMBOL_GPL(pm_clk_suspend);

int pm_clk_resume(struct device *dev)
{
	struct pm_subsys_data *psd = psd_of(dev);
	if (!psd)
		return 0;
	unsigned long flags;
	spin_lock_irqsave(&psd->lock, flags);
	struct pm_clk_entry *ce;
	// A clock that cannot be enabled is logged and the walk goes on; the result is 0 even then.
	list_for_each_entry(ce, &psd->clock_list, node) {
		if (ce->status < PM_CLK_FAILED)
			__pm_clk_enable(dev, ce);
	}
	spin_unlock_irqrestore(&psd->lock, flags);
	return 0;
}
EXPORT_SYMBOL_GPL(pm_clk_resume);

int pm_clk_runtime_suspend(struct device *dev)
{
	// The driver's callback runs while the clocks are still on, and its error leaves them on.
	// Resume mirrors this, with clocks first and the callback second.
	int ret = pm_generic_runtime_suspend(dev);
	if (ret) {
		dev_err(dev, "failed to suspend device\n");
		return ret;
	}
	pm_clk_suspend(dev);
	return 0;
}
EXPORT_SYMBOL_GPL(pm_clk_runtime_suspend);

int pm_clk_runtime_resume(struct device *dev)
{
	pm_clk_resume(dev);
	return pm_generic_runtime_resume(dev);
}
EXPORT_SYMBOL_GPL(pm_clk_runtime_resume);

int pm_clk_bus_notify(struct notifier_block *nb, unsigned long action, void *data)
{
	auto *clknb = container_of(nb, struct pm_clk_notifier_block, nb);
	auto *dev = static_cast<struct device *>(data);
	switch (action) {
	case BUS_NOTIFY_ADD_DEVICE:
		// A device that already has a PM domain is left to it.
		if (dev->pm_domain)
			break;
		if (pm_clk_create(dev))
			break;
		dev_pm_domain_set(dev, clknb->pm_domain);
		// Without any names, one entry is added that is looked up without a name.
		if (clknb->con_ids && clknb->con_ids[0]) {
			for (const char *const *id = clknb->con_ids; *id; id++)
				pm_clk_add(dev, *id);
		} else {
			pm_clk_add(dev, nullptr);
		}
		break;
	case BUS_NOTIFY_DEL_DEVICE:
		// Leaves devices alone whose domain is not the one this notifier assigns.
		if (dev->pm_domain != clknb->pm_domain)
			break;
		dev_pm_domain_set(dev, nullptr);
		pm_clk_destroy(dev);
		break;
	}
	return 0;
}

void pm_clk_add_notifier(struct bus_type *bus, struct pm_clk_notifier_block *clknb)
{
	if (!bus || !clknb)
		return;
	clknb->nb.notifier_call = pm_clk_bus_notify;
	bus_register_notifier(bus, &clknb->nb);
}
EXPORT_SYMBOL_GPL(pm_clk_add_notifier);
