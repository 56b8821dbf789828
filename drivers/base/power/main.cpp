// The list of devices that take part in power management, in the order they were added:
// device links move consumers behind their suppliers, so that walking it forwards suspends
// consumers last and resumes suppliers first; the record of which devices have any
// system-sleep callback at all; and the system-sleep phases that carry every device
// through a suspend and back.
#include "../base.h"

#include <ombri/async.h>
#include <ombri/completion.h>
#include <ombri/cpufreq.h>
#include <ombri/cpuidle.h>
#include <ombri/devfreq.h>
#include <ombri/interrupt.h>
#include <ombri/pm_runtime.h>
#include <ombri/pm_wakeup.h>
#include <ombri/export.h>
#include <ombri/printk.h>
#include <ombri/suspend.h>
#include <ombri/wakeup_reason.h>
#include <trace/events/power.h>

namespace {

// Takes devices through system sleep and back. dpm_suspend_start prepares and suspends them,
// dpm_suspend_end runs the late and noirq steps, and dpm_resume_start and dpm_resume_end undo
// these in reverse. Each walk follows a constant phase record that names its two lists and its
// step; the step picks a callback from domain, type, class or bus and falls back to the driver. A
// device's completion orders asynchronous steps against those of its relatives. The mutex guards
// the lists but is dropped while a synchronous step runs, so the walks hold a reference and go
// back to the list's end each time.
DEFINE_MUTEX(pm_device_list_mutex);
LIST_HEAD(pm_device_list);

// Looks just at the members that the phases below can run, so a table with nothing but runtime or
// freeze callbacks counts as empty. A table filled with generic forwarders does not, even if the
// driver behind them has no callbacks.
bool pm_ops_empty(const struct dev_pm_ops *ops)
{
	return !ops || !(ops->prepare || ops->suspend || ops->suspend_late || ops->suspend_noirq || ops->resume_noirq ||
			 ops->resume_early || ops->resume || ops->complete);
}

} // namespace

void device_pm_lock(void) { mutex_lock(&pm_device_list_mutex); }
void device_pm_unlock(void) { mutex_unlock(&pm_device_list_mutex); }

// Devices that are on the list are registered; callers of device_link_add hold the lock.
bool device_pm_initialized(struct device *dev) { return dev->power.in_dpm_list; }

void device_pm_list_init(struct device *dev)
{
	dev->power.is_prepared = false;
	dev->power.is_suspended = false;
	dev->power.is_noirq_suspended = false;
	dev->power.is_late_suspended = false;
	init_completion(&dev->power.completion);
	// A device nobody has reset counts as done.
	complete_all(&dev->power.completion);
	dev->power.wakeup = nullptr;
	// An entry that points to itself marks a device that is on no list; later code tests this with
	// list_empty.
	INIT_LIST_HEAD(&dev->power.entry);
}

// The result lets device_prepare skip the search for a callback and leave the device untouched for
// a whole suspend. It depends on the bus, class, type, domain and driver, so it has to be worked
// out again when one of them changes.
void device_pm_note_callbacks(struct device *dev)
{
	bool none = (!dev->bus || (pm_ops_empty(dev->bus->pm) && !dev->bus->suspend && !dev->bus->resume)) &&
		    (!dev->class_ || pm_ops_empty(dev->class_->pm)) && (!dev->type || pm_ops_empty(dev->type->pm)) &&
		    (!dev->pm_domain || pm_ops_empty(&dev->pm_domain->ops)) &&
		    (!dev->driver || (pm_ops_empty(dev->driver->pm) && !dev->driver->suspend && !dev->driver->resume));
	unsigned long flags;
	spin_lock_irqsave(&dev->power.lock, flags);
	dev->power.no_pm_callbacks = none;
	spin_unlock_irqrestore(&dev->power.lock, flags);
}

// New devices go to the tail. A parent added before its child therefore lies before it, which the
// suspend walks rely on when they start from the tail.
void device_pm_list_add(struct device *dev)
{
	if (dev->power.no_pm)
		return;
	device_pm_note_callbacks(dev);
	mutex_lock(&pm_device_list_mutex);
	if (dev->parent && dev->parent->power.is_prepared)
		dev_warn(dev, "parent %s should not be sleeping\n", dev_name(dev->parent));
	list_add_tail(&dev->power.entry, &pm_device_list);
	dev->power.in_dpm_list = true;
	mutex_unlock(&pm_device_list_mutex);
}

void device_pm_list_remove(struct device *dev)
{
	if (dev->power.no_pm)
		return;
	// Releases anyone waiting in dpm_wait for this device, which may not run another step.
	complete_all(&dev->power.completion);
	mutex_lock(&pm_device_list_mutex);
	// list_del_init and not list_del: a walk that dropped the mutex tests the entry with
	// list_empty afterwards and must not move a removed device.
	list_del_init(&dev->power.entry);
	dev->power.in_dpm_list = false;
	mutex_unlock(&pm_device_list_mutex);
	device_wakeup_disable(dev);
	pm_runtime_dev_teardown(dev);
	device_pm_note_callbacks(dev);
}

// The callers hold the list mutex.
void device_pm_list_move_before(struct device *deva, struct device *devb)
{
	list_move_tail(&deva->power.entry, &devb->power.entry);
}

void device_pm_list_move_after(struct device *deva, struct device *devb)
{
	list_move(&deva->power.entry, &devb->power.entry);
}

void device_pm_list_move_last(struct device *dev)
{
	if (!list_empty(&dev->power.entry))
		list_move_tail(&dev->power.entry, &pm_device_list);
}

// fn runs under the list mutex, so it must not add or remove devices. Devices that a transition
// has moved to one of the phase lists are not visited.
void dpm_for_each_dev(void *data, void (*fn)(struct device *, void *))
{
	if (!fn)
		return;
	mutex_lock(&pm_device_list_mutex);
	struct device *dev;
	list_for_each_entry(dev, &pm_device_list, power.entry)
		fn(dev, data);
	mutex_unlock(&pm_device_list_mutex);
}
EXPORT_SYMBOL_GPL(dpm_for_each_dev);

// ---- The system-sleep phases ----
//
// Each phase walks one list and moves every device it has handled to the next, so that
// after a failure each device sits on the list that says how far it got and the matching
// resume phase undoes exactly that much. Suspend phases take devices from the tail
// (children before parents), resume phases from the head.

namespace {

LIST_HEAD(pm_prepared_list);
LIST_HEAD(pm_suspended_list);
LIST_HEAD(pm_late_early_list);
LIST_HEAD(pm_noirq_list);

// The event of the latest walk, for code that is not passed it: async_step and
// dev_pm_may_skip_resume.
pm_message_t pm_transition_msg;
// The first error (or -EBUSY for a wake-up) of any device step of the current suspend phase.
int pm_async_error;

struct device *to_device(struct list_head *entry) { return container_of(entry, struct device, power.entry); }

const char *pm_event_verb(int event)
{
	switch (event) {
	case PM_EVENT_FREEZE:
		return "freeze";
	case PM_EVENT_SUSPEND:
		return "suspend";
	case PM_EVENT_HIBERNATE:
		return "hibernate";
	case PM_EVENT_QUIESCE:
		return "quiesce";
	case PM_EVENT_RESUME:
		return "resume";
	case PM_EVENT_THAW:
		return "thaw";
	case PM_EVENT_RESTORE:
		return "restore";
	case PM_EVENT_RECOVER:
		return "recover";
	default:
		return "(unknown PM event)";
	}
}

// Names the event that undoes a suspend phase, for instance RESUME for SUSPEND. The phases use it
// to roll back after a failure.
pm_message_t pm_resume_side_event(pm_message_t state)
{
	switch (state.event) {
	case PM_EVENT_FREEZE:
	case PM_EVENT_QUIESCE:
		return PMSG_RECOVER;
	case PM_EVENT_SUSPEND:
		return PMSG_RESUME;
	case PM_EVENT_HIBERNATE:
		return PMSG_RESTORE;
	default:
		return (pm_message_t){.event = PM_EVENT_ON};
	}
}

// Used while resuming, to ask which suspend callbacks the subsystem would have supplied for this
// device.
pm_message_t pm_suspend_side_event(pm_message_t state)
{
	switch (state.event) {
	case PM_EVENT_RESUME:
		return PMSG_SUSPEND;
	case PM_EVENT_THAW:
	case PM_EVENT_RESTORE:
		return PMSG_FREEZE;
	case PM_EVENT_RECOVER:
		return PMSG_HIBERNATE;
	default:
		return (pm_message_t){.event = PM_EVENT_ON};
	}
}

typedef int (*pm_callback_t)(struct device *);

// A pointer to a member of dev_pm_ops that is itself a callback, so that one selector can serve
// the three pairs of phases.
typedef pm_callback_t(dev_pm_ops::*pm_member);

// The member a phase runs for an event: only suspending and resuming call any.
pm_callback_t pm_member_for(const struct dev_pm_ops *ops, pm_message_t state, pm_member on_suspend, pm_member on_resume)
{
	if (!ops)
		return nullptr;
	switch (state.event) {
	case PM_EVENT_SUSPEND:
		return ops->*on_suspend;
	case PM_EVENT_RESUME:
		return ops->*on_resume;
	default:
		return nullptr;
	}
}

pm_callback_t pm_op(const struct dev_pm_ops *ops, pm_message_t state)
{
	return pm_member_for(ops, state, &dev_pm_ops::suspend, &dev_pm_ops::resume);
}

pm_callback_t pm_late_early_op(const struct dev_pm_ops *ops, pm_message_t state)
{
	return pm_member_for(ops, state, &dev_pm_ops::suspend_late, &dev_pm_ops::resume_early);
}

pm_callback_t pm_noirq_op(const struct dev_pm_ops *ops, pm_message_t state)
{
	return pm_member_for(ops, state, &dev_pm_ops::suspend_noirq, &dev_pm_ops::resume_noirq);
}

// The sources a device's callbacks come from, in the order they are asked.
enum pm_source { SRC_DOMAIN, SRC_TYPE, SRC_CLASS, SRC_BUS, SRC_NONE };

// The table of the first present source among power domain, type, class and bus, and which
// it is; null (SRC_NONE) when the device has none.
const struct dev_pm_ops *subsys_ops(struct device *dev, enum pm_source *src)
{
	// A domain wins even if its table is empty, because ops is embedded in it, whereas the other
	// sources are passed over when they have no table. An empty domain table thus hides the bus
	// callbacks, but not those of the driver.
	if (dev->pm_domain) {
		*src = SRC_DOMAIN;
		return &dev->pm_domain->ops;
	}
	if (dev->type && dev->type->pm) {
		*src = SRC_TYPE;
		return dev->type->pm;
	}
	if (dev->class_ && dev->class_->pm) {
		*src = SRC_CLASS;
		return dev->class_->pm;
	}
	if (dev->bus && dev->bus->pm) {
		*src = SRC_BUS;
		return dev->bus->pm;
	}
	*src = SRC_NONE;
	return nullptr;
}

// The trace labels of the sources, per phase.
const char *const late_labels[] = {"late power domain ", "late type ", "late class ", "late bus "};
const char *const early_labels[] = {"early power domain ", "early type ", "early class ", "early bus "};
const char *const noirq_labels[] = {"noirq power domain ", "noirq type ", "noirq class ", "noirq bus "};

// The member op chooses from the first present subsystem table, with its label.
pm_callback_t subsys_callback(struct device *dev, pm_callback_t (*op)(const struct dev_pm_ops *, pm_message_t),
			      pm_message_t state, const char *const *labels, const char **info)
{
	enum pm_source src;
	const struct dev_pm_ops *ops = subsys_ops(dev, &src);
	// SRC_NONE has no label, so it must not reach the index below. The other values index the
	// label arrays, whose order has to match the enum.
	if (!ops)
		return nullptr;
	*info = labels[src];
	// May still be null when the table lacks the member. The callers then replace the label and
	// try the driver.
	return op(ops, state);
}

const struct dev_pm_ops *driver_ops(struct device *dev) { return dev->driver ? dev->driver->pm : nullptr; }

bool dev_pm_test_driver_flags(struct device *dev, u32 flags) { return dev->power.driver_flags & flags; }

bool is_async(struct device *dev) { return dev->power.async_suspend && async_suspend_enabled; }

void pm_dev_err(struct device *dev, pm_message_t state, const char *suffix, int error)
{
	pr_err("PM: Device %s failed to %s%s: error %d\n", dev_name(dev), pm_event_verb(state.event), suffix, error);
}

int dpm_run_callback(pm_callback_t cb, struct device *dev, pm_message_t state, const char *info)
{
	if (!cb)
		return 0;
	trace_device_pm_callback_start(dev, info, state.event);
	int error = cb(dev);
	trace_device_pm_callback_end(dev, error);
	if (error)
		__suspend_report_result("dpm_run_callback", (void *)cb, error);
	return error;
}

int legacy_suspend(struct device *dev, pm_message_t state, int (*cb)(struct device *dev, int state),
		   const char *info)
{
	trace_device_pm_callback_start(dev, info, state.event);
	int error = cb(dev, state.event);
	trace_device_pm_callback_end(dev, error);
	if (error)
		__suspend_report_result("legacy_suspend", (void *)cb, error);
	return error;
}

// Synchronous steps run one after another in list order, so a synchronous waiter has to wait just
// for devices handled asynchronously. An asynchronous waiter cannot tell how far the walk has come
// and waits for both kinds.
void dpm_wait(struct device *dev, bool async)
{
	if (!dev)
		return;
	if (async || (async_suspend_enabled && dev->power.async_suspend))
		wait_for_completion(&dev->power.completion);
}

int dpm_wait_fn(struct device *dev, void *async_ptr)
{
	dpm_wait(dev, *static_cast<bool *>(async_ptr));
	return 0;
}

void dpm_wait_for_children(struct device *dev, bool async) { device_for_each_child(dev, &async, dpm_wait_fn); }

// Dormant links put no order on their two ends and are skipped. The links' read lock is held
// across the waits, so the list stays walkable.
void dpm_wait_for_consumers(struct device *dev, bool async)
{
	int idx = device_links_read_lock();
	struct device_link *link;
	list_for_each_entry_rcu(link, &dev->links.consumers, s_node)
		if (READ_ONCE(link->status) != DL_STATE_DORMANT && link->consumer)
			dpm_wait(link->consumer, async);
	device_links_read_unlock(idx);
}

void dpm_wait_for_subordinate(struct device *dev, bool async)
{
	dpm_wait_for_children(dev, async);
	dpm_wait_for_consumers(dev, async);
}

void dpm_wait_for_suppliers(struct device *dev, bool async)
{
	int idx = device_links_read_lock();
	struct device_link *link;
	list_for_each_entry_rcu(link, &dev->links.suppliers, c_node)
		if (READ_ONCE(link->status) != DL_STATE_DORMANT)
			dpm_wait(link->supplier, async);
	device_links_read_unlock(idx);
}

// False when the device left the lists meanwhile (a parent's callback may delete it).
bool dpm_wait_for_superior(struct device *dev, bool async)
{
	// The mutex keeps dev->parent valid until a reference is taken. It is released before waiting,
	// since the walk needs it to reach the parent at all.
	mutex_lock(&pm_device_list_mutex);
	if (!device_pm_initialized(dev)) {
		mutex_unlock(&pm_device_list_mutex);
		return false;
	}
	struct device *parent = get_device(dev->parent);
	mutex_unlock(&pm_device_list_mutex);
	dpm_wait(parent, async);
	put_device(parent);
	dpm_wait_for_suppliers(dev, async);
	return device_pm_initialized(dev);
}

// Each step passes the mark up one level. A parent's step waits for its children first, so a
// wake-up device deep in the tree marks its ancestors one by one, up to a parent that ignores its
// children.
void dpm_propagate_wakeup_to_parent(struct device *dev)
{
	struct device *parent = dev->parent;
	if (!parent)
		return;
	spin_lock_irq(&parent->power.lock);
	if (dev->power.wakeup_path && !parent->power.ignore_children)
		parent->power.wakeup_path = true;
	spin_unlock_irq(&parent->power.lock);
}

// A device that really went through suspend will need a working parent and working suppliers when
// it resumes, so these may no longer sit the transition out. This must happen before the device
// signals completion, because its superiors read direct_complete right after waiting for it.
void dpm_clear_superiors_direct_complete(struct device *dev)
{
	if (dev->parent) {
		spin_lock_irq(&dev->parent->power.lock);
		dev->parent->power.direct_complete = false;
		spin_unlock_irq(&dev->parent->power.lock);
	}
	int idx = device_links_read_lock();
	struct device_link *link;
	list_for_each_entry_rcu(link, &dev->links.suppliers, c_node) {
		spin_lock_irq(&link->supplier->power.lock);
		link->supplier->power.direct_complete = false;
		spin_unlock_irq(&link->supplier->power.lock);
	}
	device_links_read_unlock(idx);
}

// Whether the first present subsystem table has none of the members the late or noirq
// phases would run for this event.
bool no_subsys_cb(struct device *dev, pm_callback_t (*op)(const struct dev_pm_ops *, pm_message_t),
		  pm_message_t state)
{
	enum pm_source src;
	const struct dev_pm_ops *ops = subsys_ops(dev, &src);
	return !ops || !op(ops, state);
}

// ---- preparing and completing ----

int device_prepare(struct device *dev, pm_message_t state)
{
	if (dev->power.syscore)
		return 0;
	WARN_ON(!pm_runtime_enabled(dev) &&
		dev_pm_test_driver_flags(dev, DPM_FLAG_SMART_SUSPEND | DPM_FLAG_LEAVE_SUSPENDED));
	// Until complete the device cannot suspend at run time behind the transition's back.
	pm_runtime_get_noresume(dev);
	device_lock(dev);
	dev->power.wakeup_path = false;
	int (*callback)(struct device *) = nullptr;
	int ret = 0;
	if (!dev->power.no_pm_callbacks) {
		enum pm_source src;
		const struct dev_pm_ops *ops = subsys_ops(dev, &src);
		if (ops)
			callback = ops->prepare;
		if (!callback && driver_ops(dev))
			callback = driver_ops(dev)->prepare;
		if (callback)
			ret = callback(dev);
	}
	device_unlock(dev);
	if (ret < 0) {
		__suspend_report_result("device_prepare", (void *)callback, ret);
		// Gives back the reference taken above. For a prepared device device_complete does that,
		// but a device that failed here is not moved to the list it works from.
		pm_runtime_put(dev);
		return ret;
	}
	// A device left runtime-suspended by a prepare that says so, or one nothing would
	// touch, may stay suspended through the whole transition.
	spin_lock_irq(&dev->power.lock);
	// For a suspend event, a prepare that returns 1 on a runtime-suspended device gives true; the
	// same return on an active device gives false, unless the device has no callbacks at all.
	// DPM_FLAG_NEVER_SKIP overrides both.
	dev->power.direct_complete = state.event == PM_EVENT_SUSPEND &&
				     ((pm_runtime_suspended(dev) && ret > 0) || dev->power.no_pm_callbacks) &&
				     !dev_pm_test_driver_flags(dev, DPM_FLAG_NEVER_SKIP);
	spin_unlock_irq(&dev->power.lock);
	return 0;
}

// The runtime PM reference from device_prepare is dropped after the callback, which therefore
// still runs with the device held. A syscore device took no reference and must not drop one.
void device_complete(struct device *dev, pm_message_t)
{
	if (dev->power.syscore)
		return;
	device_lock(dev);
	void (*callback)(struct device *) = nullptr;
	enum pm_source src;
	const struct dev_pm_ops *ops = subsys_ops(dev, &src);
	if (ops)
		callback = ops->complete;
	if (!callback && driver_ops(dev))
		callback = driver_ops(dev)->complete;
	if (callback)
		callback(dev);
	device_unlock(dev);
	pm_runtime_put(dev);
}

// ---- the suspend steps ----

int __device_suspend(struct device *dev, pm_message_t state, bool async)
{
	pm_callback_t callback = nullptr;
	const char *info = nullptr;
	int error = 0;
	// Has to come before direct_complete is read: children and consumers may clear it on this
	// device in their own steps.
	dpm_wait_for_subordinate(dev, async);
	if (READ_ONCE(pm_async_error)) {
		// Without this, device_resume would take the device for one that stayed suspended and
		// enable runtime PM that was not disabled here.
		dev->power.direct_complete = false;
		goto Complete;
	}
	// Settles runtime PM requests in flight, so that the wake-up check and the status reads below
	// do not race with them.
	pm_runtime_barrier(dev);
	if (pm_wakeup_pending()) {
		dev->power.direct_complete = false;
		WRITE_ONCE(pm_async_error, -EBUSY);
		goto Complete;
	}
	if (dev->power.syscore)
		goto Complete;
	// A device that may wake the system, or has one below it, must run its suspend callbacks and
	// cannot be left as it is.
	if (device_may_wakeup(dev) || dev->power.wakeup_path)
		dev->power.direct_complete = false;
	if (dev->power.direct_complete) {
		if (pm_runtime_status_suspended(dev)) {
			// The status is read again because the device may have resumed between the first check
			// and the disabling. If it did, runtime PM is enabled again and the normal path
			// follows; if not, it stays disabled until device_resume.
			pm_runtime_disable(dev);
			if (pm_runtime_status_suspended(dev))
				goto Complete;
			pm_runtime_enable(dev);
		}
		dev->power.direct_complete = false;
	}
	// Both are reset here and not in the noirq step, because by the time that step runs, children
	// and consumers may already have set must_resume on this device.
	dev->power.may_skip_resume = false;
	dev->power.must_resume = false;
	device_lock(dev);
	// The first present source decides, and the driver is asked if that source has no callback. A
	// bus with a legacy suspend in place of a table ends the search: the driver's table is then
	// not used.
	if (dev->pm_domain) {
		info = "power domain ";
		callback = pm_op(&dev->pm_domain->ops, state);
	} else if (dev->type && dev->type->pm) {
		info = "type ";
		callback = pm_op(dev->type->pm, state);
	} else if (dev->class_ && dev->class_->pm) {
		info = "class ";
		callback = pm_op(dev->class_->pm, state);
	} else if (dev->bus) {
		if (dev->bus->pm) {
			info = "bus ";
			callback = pm_op(dev->bus->pm, state);
		} else if (dev->bus->suspend) {
			error = legacy_suspend(dev, state, dev->bus->suspend, "legacy bus ");
			goto End;
		}
	}
	if (!callback && driver_ops(dev)) {
		info = "driver ";
		callback = pm_op(driver_ops(dev), state);
	}
	error = dpm_run_callback(callback, dev, state, info);
End:
	// device_resume runs callbacks just for devices with is_suspended set, so a device whose
	// suspend failed is not resumed by mistake.
	if (!error) {
		dev->power.is_suspended = true;
		if (device_may_wakeup(dev))
			dev->power.wakeup_path = true;
		dpm_propagate_wakeup_to_parent(dev);
		dpm_clear_superiors_direct_complete(dev);
	} else {
		log_suspend_abort_reason("Callback failed on %s in %pS returned %d", dev_name(dev), (void *)callback,
					 error);
	}
	device_unlock(dev);
	if (error)
		WRITE_ONCE(pm_async_error, error);
Complete:
	// Reached on failure too, as a parent or supplier waiting for this device would otherwise
	// hang.
	complete_all(&dev->power.completion);
	return error;
}

int __device_suspend_late(struct device *dev, pm_message_t state, bool async)
{
	pm_callback_t callback = nullptr;
	const char *info = nullptr;
	int error = 0;
	// Every device, even one skipped below: the early resume step enables it again.
	__pm_runtime_disable(dev, false);
	dpm_wait_for_subordinate(dev, async);
	if (READ_ONCE(pm_async_error))
		goto Complete;
	if (pm_wakeup_pending()) {
		WRITE_ONCE(pm_async_error, -EBUSY);
		goto Complete;
	}
	if (dev->power.syscore || dev->power.direct_complete)
		goto Complete;
	callback = subsys_callback(dev, pm_late_early_op, state, late_labels, &info);
	if (!callback) {
		// A runtime-suspended smart-suspend device is left alone if its subsystem has neither a
		// late nor a noirq callback. It is still marked late-suspended, so the early resume step
		// treats it like the others.
		if (dev_pm_smart_suspend_and_suspended(dev) && no_subsys_cb(dev, pm_noirq_op, state))
			goto Skip;
		info = "late driver ";
		callback = pm_late_early_op(driver_ops(dev), state);
	}
	error = dpm_run_callback(callback, dev, state, info);
	if (error) {
		WRITE_ONCE(pm_async_error, error);
		log_suspend_abort_reason("Callback failed on %s in %pS returned %d", dev_name(dev), (void *)callback,
					 error);
		goto Complete;
	}
	dpm_propagate_wakeup_to_parent(dev);
Skip:
	dev->power.is_late_suspended = true;
Complete:
	complete_all(&dev->power.completion);
	return error;
}

// If the subsystem has no callback in the late, noirq and early steps, runtime PM state decides;
// otherwise the answer comes from may_skip_resume. In the first case a runtime-suspended device
// yields false. An active one headed for RESUME yields true just when it can wake the system but
// is not enabled to; for other events it yields true.
bool dpm_decide_must_resume(struct device *dev, pm_message_t state, bool no_subsys_suspend_noirq)
{
	pm_message_t resume_msg = pm_resume_side_event(state);
	if (no_subsys_suspend_noirq && no_subsys_cb(dev, pm_late_early_op, state) &&
	    no_subsys_cb(dev, pm_late_early_op, resume_msg) && no_subsys_cb(dev, pm_noirq_op, resume_msg))
		return !pm_runtime_status_suspended(dev) &&
		       (resume_msg.event != PM_EVENT_RESUME || (device_can_wakeup(dev) && !device_may_wakeup(dev)));
	return !dev->power.may_skip_resume;
}

int __device_suspend_noirq(struct device *dev, pm_message_t state, bool async)
{
	pm_callback_t callback = nullptr;
	const char *info = nullptr;
	bool no_subsys_cb_found = false;
	int error = 0;
	dpm_wait_for_subordinate(dev, async);
	if (READ_ONCE(pm_async_error))
		goto Complete;
	if (dev->power.syscore || dev->power.direct_complete)
		goto Complete;
	callback = subsys_callback(dev, pm_noirq_op, state, noirq_labels, &info);
	if (!callback) {
		// The noirq callback is already known to be missing here, so asking for the late one
		// completes the test. With a noirq callback present the flag stays false.
		no_subsys_cb_found = no_subsys_cb(dev, pm_late_early_op, state);
		if (dev_pm_smart_suspend_and_suspended(dev) && no_subsys_cb_found)
			goto Skip;
		info = "noirq driver ";
		callback = pm_noirq_op(driver_ops(dev), state);
	}
	error = dpm_run_callback(callback, dev, state, info);
	if (error) {
		WRITE_ONCE(pm_async_error, error);
		log_suspend_abort_reason("Callback failed on %s in %pS returned %d", dev_name(dev), (void *)callback,
					 error);
		goto Complete;
	}
Skip:
	dev->power.is_noirq_suspended = true;
	// Staying suspended is something the driver must ask for by flag. device_prepare holds one
	// usage reference, so a count of 1 means no other user, while 2 means somebody needs the
	// device back.
	if (dev_pm_test_driver_flags(dev, DPM_FLAG_LEAVE_SUSPENDED))
		dev->power.must_resume = dev->power.must_resume || atomic_read(&dev->power.usage_count) > 1 ||
					 dpm_decide_must_resume(dev, state, no_subsys_cb_found);
	else
		dev->power.must_resume = true;
	// The demand spreads upwards before completion is signalled. Parents and suppliers wait for
	// that signal, so they find the flag set when they make their own decision.
	if (dev->power.must_resume) {
		if (dev->parent)
			dev->parent->power.must_resume = true;
		int idx = device_links_read_lock();
		struct device_link *link;
		list_for_each_entry_rcu(link, &dev->links.suppliers, c_node)
			link->supplier->power.must_resume = true;
		device_links_read_unlock(idx);
	}
Complete:
	complete_all(&dev->power.completion);
	return error;
}

// ---- the resume steps ----

int device_resume_noirq(struct device *dev, pm_message_t state, bool async)
{
	pm_callback_t callback = nullptr;
	const char *info = nullptr;
	bool skip_resume;
	int error = 0;
	if (dev->power.syscore || dev->power.direct_complete)
		goto Out;
	if (!dev->power.is_noirq_suspended)
		goto Out;
	if (!dpm_wait_for_superior(dev, async))
		goto Out;
	// Skipping leaves out just the driver's callback: one supplied by the subsystem still runs,
	// and the device is marked suspended afterwards.
	skip_resume = dev_pm_may_skip_resume(dev);
	callback = subsys_callback(dev, pm_noirq_op, state, noirq_labels, &info);
	if (callback)
		goto Run;
	if (skip_resume)
		goto Skip;
	if (dev_pm_smart_suspend_and_suspended(dev)) {
		pm_message_t suspend_msg = pm_suspend_side_event(state);
		if (no_subsys_cb(dev, pm_late_early_op, suspend_msg) && no_subsys_cb(dev, pm_noirq_op, suspend_msg)) {
			if (state.event == PM_EVENT_THAW) {
				skip_resume = true;
				goto Skip;
			}
			// The driver's callback is about to bring the device up, so its runtime status has to
			// say active. The status can be set directly because runtime PM stays disabled until
			// the early step.
			pm_runtime_set_active(dev);
		}
	}
	info = "noirq driver ";
	callback = pm_noirq_op(driver_ops(dev), state);
Run:
	error = dpm_run_callback(callback, dev, state, info);
Skip:
	// Cleared even if the callback failed, so a failed resume is reported but not tried again.
	dev->power.is_noirq_suspended = false;
	if (skip_resume) {
		// The later phases find nothing to do for it.
		dev->power.is_late_suspended = false;
		dev->power.is_suspended = false;
		pm_runtime_set_suspended(dev);
	}
Out:
	complete_all(&dev->power.completion);
	return error;
}

int device_resume_early(struct device *dev, pm_message_t state, bool async)
{
	pm_callback_t callback = nullptr;
	const char *info = nullptr;
	int error = 0;
	if (dev->power.syscore || dev->power.direct_complete)
		goto Out;
	if (!dev->power.is_late_suspended)
		goto Out;
	if (!dpm_wait_for_superior(dev, async))
		goto Out;
	callback = subsys_callback(dev, pm_late_early_op, state, early_labels, &info);
	if (!callback) {
		info = "early driver ";
		callback = pm_late_early_op(driver_ops(dev), state);
	}
	error = dpm_run_callback(callback, dev, state, info);
	dev->power.is_late_suspended = false;
Out:
	// Balances the disabling at the top of the late suspend step. That ran for skipped devices as
	// well, so the early exits lead here too.
	pm_runtime_enable(dev);
	complete_all(&dev->power.completion);
	return error;
}

int device_resume(struct device *dev, pm_message_t state, bool async)
{
	pm_callback_t callback = nullptr;
	const char *info = nullptr;
	int error = 0;
	if (dev->power.syscore)
		goto Complete;
	if (dev->power.direct_complete) {
		// It stayed suspended: runtime PM was disabled for it in the suspend step.
		pm_runtime_enable(dev);
		goto Complete;
	}
	if (!dpm_wait_for_superior(dev, async))
		goto Complete;
	device_lock(dev);
	// New children may be added below it again.
	dev->power.is_prepared = false;
	// Also false for a device the noirq step chose to leave suspended, which then gets no callback
	// here.
	if (!dev->power.is_suspended)
		goto Unlock;
	if (dev->pm_domain) {
		info = "power domain ";
		callback = pm_op(&dev->pm_domain->ops, state);
		goto Driver;
	}
	if (dev->type && dev->type->pm) {
		info = "type ";
		callback = pm_op(dev->type->pm, state);
		goto Driver;
	}
	if (dev->class_ && dev->class_->pm) {
		info = "class ";
		callback = pm_op(dev->class_->pm, state);
		goto Driver;
	}
	if (dev->bus) {
		if (dev->bus->pm) {
			info = "bus ";
			callback = pm_op(dev->bus->pm, state);
		} else if (dev->bus->resume) {
			info = "legacy bus ";
			callback = dev->bus->resume;
			goto End;
		}
	}
Driver:
	if (!callback && driver_ops(dev)) {
		info = "driver ";
		callback = pm_op(driver_ops(dev), state);
	}
End:
	error = dpm_run_callback(callback, dev, state, info);
	dev->power.is_suspended = false;
Unlock:
	device_unlock(dev);
Complete:
	complete_all(&dev->power.completion);
	return error;
}

// ---- the walks ----

struct phase {
	const char *name;          // the trace label
	// The resume phases use the suspend pairs swapped, so a device travels back through the same
	// lists.
	struct list_head *from, *to;
	int (*step)(struct device *dev, pm_message_t state, bool async);
	const char *suffix;        // of the failure message
	int *failed;               // the statistics' counter
	enum suspend_stat_step stat_step;
};

// The step of an asynchronously handled device; it holds a reference until its end.
template <const struct phase *P> void async_step(void *data, async_cookie_t)
{
	auto *dev = static_cast<struct device *>(data);
	int error = P->step(dev, pm_transition_msg, true);
	if (error) {
		// Only the suspend phases name the failing device.
		if (P->stat_step <= SUSPEND_SUSPEND_NOIRQ)
			dpm_save_failed_dev(dev_name(dev));
		pm_dev_err(dev, pm_transition_msg, " async", error);
	}
	put_device(dev);
}

// Suspends devices from the tail of the phase's list; the failing synchronous device stays
// where it is unless move_failing.
int dpm_suspend_walk(const struct phase *p, async_func_t async_fn, pm_message_t state, bool move_failing)
{
	int error = 0;
	trace_suspend_resume(p->name, state.event, true);
	mutex_lock(&pm_device_list_mutex);
	pm_transition_msg = state;
	WRITE_ONCE(pm_async_error, 0);
	while (!list_empty(p->from)) {
		struct device *dev = to_device(p->from->prev);
		get_device(dev);
		mutex_unlock(&pm_device_list_mutex);
		// Must happen before the step starts. Otherwise a waiting parent would see the completion
		// left from the previous phase and run too early.
		reinit_completion(&dev->power.completion);
		if (is_async(dev)) {
			get_device(dev);
			async_schedule(async_fn, dev);
		} else {
			error = p->step(dev, state, false);
		}
		mutex_lock(&pm_device_list_mutex);
		if (error) {
			pm_dev_err(dev, state, p->suffix, error);
			dpm_save_failed_dev(dev_name(dev));
		}
		// An asynchronous device moves as soon as it is scheduled, whatever its step returns
		// later; its is_*_suspended flags then tell the resume steps what to undo. list_move
		// inserts at the head, so taking C, B, A from the tail of A B C leaves A B C on the next
		// list. An empty entry means the device was removed meanwhile.
		if ((!error || move_failing) && !list_empty(&dev->power.entry))
			list_move(&dev->power.entry, p->to);
		put_device(dev);
		if (error || READ_ONCE(pm_async_error))
			break;
	}
	mutex_unlock(&pm_device_list_mutex);
	// Called without the mutex, which a callback that removes a device needs. After it no
	// scheduled step is left, so the error read below is final.
	async_synchronize_full();
	if (!error)
		error = READ_ONCE(pm_async_error);
	if (error) {
		(*p->failed)++;
		dpm_save_failed_step(p->stat_step);
	}
	trace_suspend_resume(p->name, state.event, false);
	return error;
}

// Resumes devices from the head of the phase's list, every asynchronous one scheduled
// before the first synchronous one runs; failures are recorded and the walk goes on.
void dpm_resume_walk(const struct phase *p, async_func_t async_fn, pm_message_t state, bool move_after)
{
	trace_suspend_resume(p->name, state.event, true);
	mutex_lock(&pm_device_list_mutex);
	pm_transition_msg = state;
	if (move_after)
		WRITE_ONCE(pm_async_error, 0);
	struct device *dev;
	// Completions of synchronous devices are reset in this pass too, so an asynchronous child that
	// starts early waits for a parent the second loop has not reached yet.
	list_for_each_entry(dev, p->from, power.entry) {
		reinit_completion(&dev->power.completion);
		if (is_async(dev)) {
			get_device(dev);
			async_schedule(async_fn, dev);
		}
	}
	while (!list_empty(p->from)) {
		dev = to_device(p->from->next);
		get_device(dev);
		// The noirq and early phases move a device before its step; dpm_resume moves it
		// afterwards, and then it has to check that the device is still listed.
		if (!move_after)
			list_move_tail(&dev->power.entry, p->to);
		if (!is_async(dev)) {
			mutex_unlock(&pm_device_list_mutex);
			int error = p->step(dev, state, false);
			if (error) {
				(*p->failed)++;
				dpm_save_failed_step(p->stat_step);
				dpm_save_failed_dev(dev_name(dev));
				pm_dev_err(dev, state, p->suffix, error);
			}
			mutex_lock(&pm_device_list_mutex);
		}
		if (move_after && !list_empty(&dev->power.entry))
			list_move_tail(&dev->power.entry, p->to);
		put_device(dev);
	}
	mutex_unlock(&pm_device_list_mutex);
	async_synchronize_full();
	trace_suspend_resume(p->name, state.event, false);
}

constinit const struct phase suspend_phase = {"dpm_suspend", &pm_prepared_list, &pm_suspended_list,
					      __device_suspend, "", &suspend_stats.failed_suspend, SUSPEND_SUSPEND};
constinit const struct phase suspend_late_phase = {"dpm_suspend_late", &pm_suspended_list, &pm_late_early_list,
						   __device_suspend_late, " late", &suspend_stats.failed_suspend_late,
						   SUSPEND_SUSPEND_LATE};
constinit const struct phase suspend_noirq_phase = {"dpm_suspend_noirq", &pm_late_early_list, &pm_noirq_list,
						    __device_suspend_noirq, " noirq",
						    &suspend_stats.failed_suspend_noirq, SUSPEND_SUSPEND_NOIRQ};
constinit const struct phase resume_noirq_phase = {"dpm_resume_noirq", &pm_noirq_list, &pm_late_early_list,
						   device_resume_noirq, " noirq", &suspend_stats.failed_resume_noirq,
						   SUSPEND_RESUME_NOIRQ};
constinit const struct phase resume_early_phase = {"dpm_resume_early", &pm_late_early_list, &pm_suspended_list,
						   device_resume_early, " early", &suspend_stats.failed_resume_early,
						   SUSPEND_RESUME_EARLY};
constinit const struct phase resume_phase = {"dpm_resume", &pm_suspended_list, &pm_prepared_list, device_resume,
					     "", &suspend_stats.failed_resume, SUSPEND_RESUME};

} // namespace


// After a failure the devices already prepared stay on pm_prepared_list and probing stays blocked.
// dpm_complete puts both right, so it has to run in that case as well.
int dpm_prepare(pm_message_t state)
{
	int error = 0;
	trace_suspend_resume("dpm_prepare", state.event, true);
	// Probes in flight finish first; new ones wait until the transition is over.
	wait_for_device_probe();
	probe_block_all();
	mutex_lock(&pm_device_list_mutex);
	while (!list_empty(&pm_device_list)) {
		// Taken from the head, so parents are prepared before their children, the opposite of the
		// suspend walks.
		struct device *dev = to_device(pm_device_list.next);
		get_device(dev);
		mutex_unlock(&pm_device_list_mutex);
		trace_device_pm_callback_start(dev, "", state.event);
		error = device_prepare(dev, state);
		trace_device_pm_callback_end(dev, error);
		mutex_lock(&pm_device_list_mutex);
		if (error) {
			// The device has not been moved, so the next round takes it from the head again.
			// device_prepare has already dropped its runtime PM reference, which keeps the retry
			// balanced.
			if (error == -EAGAIN) {
				put_device(dev);
				error = 0;
				continue;
			}
			pr_info("PM: Device %s not prepared for power transition: code %d\n", dev_name(dev), error);
			log_suspend_abort_reason("Device %s not prepared for power transition: code %d", dev_name(dev),
						 error);
			dpm_save_failed_dev(dev_name(dev));
			put_device(dev);
			break;
		}
		dev->power.is_prepared = true;
		if (!list_empty(&dev->power.entry))
			list_move_tail(&dev->power.entry, &pm_prepared_list);
		put_device(dev);
	}
	mutex_unlock(&pm_device_list_mutex);
	trace_suspend_resume("dpm_prepare", state.event, false);
	return error;
}

int dpm_suspend(pm_message_t state)
{
	devfreq_suspend_device_all();
	cpufreq_suspend();
	return dpm_suspend_walk(&suspend_phase, async_step<&suspend_phase>, state, false);
}

// Rolls back its own partial work. The failing device is moved along with the others because its
// step had already disabled runtime PM, and the early resume walk is what enables it again.
int dpm_suspend_late(pm_message_t state)
{
	int error = dpm_suspend_walk(&suspend_late_phase, async_step<&suspend_late_phase>, state, true);
	if (error)
		dpm_resume_early(pm_resume_side_event(state));
	return error;
}

// Wake interrupts are armed before the ordinary device interrupts are suspended, so a wake-up
// event still has a way in. dpm_resume_noirq undoes the three preparations in reverse, and it also
// serves as the rollback here.
int dpm_suspend_noirq(pm_message_t state)
{
	cpuidle_pause();
	wakeup_sources_arm_wake_irqs();
	suspend_device_irqs();
	int error = dpm_suspend_walk(&suspend_noirq_phase, async_step<&suspend_noirq_phase>, state, false);
	if (error)
		dpm_resume_noirq(pm_resume_side_event(state));
	return error;
}

void dpm_resume_noirq(pm_message_t state)
{
	dpm_resume_walk(&resume_noirq_phase, async_step<&resume_noirq_phase>, state, false);
	resume_device_irqs();
	wakeup_sources_disarm_wake_irqs();
	cpuidle_resume();
}

void dpm_resume_early(pm_message_t state)
{
	dpm_resume_walk(&resume_early_phase, async_step<&resume_early_phase>, state, false);
}

void dpm_resume(pm_message_t state)
{
	dpm_resume_walk(&resume_phase, async_step<&resume_phase>, state, true);
	cpufreq_resume();
	devfreq_resume_device_all();
}

void dpm_complete(pm_message_t state)
{
	LIST_HEAD(list);
	trace_suspend_resume("dpm_complete", state.event, true);
	mutex_lock(&pm_device_list_mutex);
	while (!list_empty(&pm_prepared_list)) {
		// Taken from the tail, so children complete before their parents. Each goes to the head of
		// the local list, which restores the original order for the splice.
		struct device *dev = to_device(pm_prepared_list.prev);
		get_device(dev);
		dev->power.is_prepared = false;
		list_move(&dev->power.entry, &list);
		mutex_unlock(&pm_device_list_mutex);
		trace_device_pm_callback_start(dev, "", state.event);
		device_complete(dev, state);
		trace_device_pm_callback_end(dev, 0);
		mutex_lock(&pm_device_list_mutex);
		put_device(dev);
	}
	// Back at the head, in the order they had, before devices added meanwhile.
	list_splice(&list, &pm_device_list);
	mutex_unlock(&pm_device_list_mutex);
	probe_unblock_all();
	trace_suspend_resume("dpm_complete", state.event, false);
}

// Does not undo a failure itself: devices stay on the lists they reached, and dpm_resume_end
// brings them back and unblocks probing.
int dpm_suspend_start(pm_message_t state)
{
	int error = dpm_prepare(state);
	if (error) {
		suspend_stats.failed_prepare++;
		dpm_save_failed_step(SUSPEND_PREPARE);
		return error;
	}
	return dpm_suspend(state);
}

// Each of the two phases rolls itself back. When noirq fails, the late phase before it had
// succeeded and still has to be undone here; when late fails, nothing is left to do.
int dpm_suspend_end(pm_message_t state)
{
	int error = dpm_suspend_late(state);
	if (error)
		return error;
	error = dpm_suspend_noirq(state);
	if (error)
		dpm_resume_early(pm_resume_side_event(state));
	return error;
}

void dpm_resume_start(pm_message_t state)
{
	dpm_resume_noirq(state);
	dpm_resume_early(state);
}

void dpm_resume_end(pm_message_t state)
{
	dpm_resume(state);
	dpm_complete(state);
}

// For an order that neither a parent nor a device link expresses. It waits if either device is
// asynchronous, and the returned error lets the caller stop when the phase has already failed.
int device_pm_wait_for_dev(struct device *subordinate, struct device *dev)
{
	dpm_wait(dev, subordinate->power.async_suspend);
	return READ_ONCE(pm_async_error);
}
EXPORT_SYMBOL_GPL(device_pm_wait_for_dev);

void __suspend_report_result(const char *function, void *fn, int ret)
{
	if (ret)
		pr_err("PM: %s(): %pS returns %d\n", function, fn, ret);
}
EXPORT_SYMBOL_GPL(__suspend_report_result);

// Relies on the decision made in the noirq suspend step, so it means something once that has run.
// A restore does not skip, whatever that decision was.
bool dev_pm_may_skip_resume(struct device *dev)
{
	return !dev->power.must_resume && pm_transition_msg.event != PM_EVENT_RESTORE;
}

bool dev_pm_smart_suspend_and_suspended(struct device *dev)
{
	return dev_pm_test_driver_flags(dev, DPM_FLAG_SMART_SUSPEND) && pm_runtime_status_suspended(dev);
}
