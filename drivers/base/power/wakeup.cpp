// Wakeup sources and the combined event counter a system sleep checks: drivers report events
// against a source (begin, end, or begin with a timeout); a sleep is refused or aborted while
// any event is in progress or one was registered since user space read the count. Also the
// record of the interrupts that woke the system and each source's "wakeup" class device.
#include "../base.h"

#include <ombri/bug.h>
#include <ombri/export.h>
#include <ombri/idr.h>
#include <ombri/init.h>
#include <ombri/interrupt.h>
#include <ombri/irqdesc.h>
#include <ombri/irqchip/arm-gic-v3.h>
#include <ombri/jiffies.h>
#include <ombri/pm_wakeup.h>
#include <ombri/printk.h>
#include <ombri/sched/signal.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/srcu.h>
#include <ombri/string.h>
#include <ombri/sysfs.h>
#include <ombri/timekeeping.h>
#include <ombri/wait.h>
#include <ombri/suspend.h>
#include <ombri/wakeup_reason.h>
#include <trace/events/power.h>

namespace {

// Registered events in the upper half, events in progress in the lower half: ending an
// event moves one from the lower to the upper half in a single addition.
constexpr unsigned int IN_PROGRESS_BITS = 16;
// Also the amount that ends an event: adding 0xffff is adding 0x10000 and taking away 1, so
// 0x00050001 becomes 0x00060000, six registered and none in progress.
constexpr unsigned int MAX_IN_PROGRESS = (1U << IN_PROGRESS_BITS) - 1;

atomic_t wakeup_combined_count = ATOMIC_INIT(0);
// The registered count that user space last confirmed. pm_wakeup_pending() compares against it
// while events_check_enabled is set.
unsigned int saved_wakeup_count;
// Turned on by a successful pm_save_wakeup_count() and off again once pm_wakeup_pending() has
// reported an event, so one saved count yields one such report.
bool events_check_enabled;
// Abort requests that do not depend on the saved count. Above 0 they keep pm_wakeup_pending() true
// until cancelled or cleared.
atomic_t pm_abort_suspend_count = ATOMIC_INIT(0);

// Serialises list changes, the saved count and the check of events_check_enabled.
DEFINE_RAW_SPINLOCK(wakeup_events_lock);
LIST_HEAD(wakeup_sources_list);
// Protects the walks that arm and disarm wake interrupts; wakeup_source_remove() waits for them
// before the source can be freed.
DEFINE_STATIC_SRCU(wakeup_sources_srcu);
DECLARE_WAIT_QUEUE_HEAD(wakeup_count_waitq);
DEFINE_IDA(wakeup_ida);

// The first two waking interrupts, oldest first, where 0 marks an empty slot. It has a lock of its
// own, apart from the events lock.
struct {
	unsigned int irq[2];
	raw_spinlock_t lock;
} wakeup_irq_record = {{0, 0}, __RAW_SPIN_LOCK_UNLOCKED(wakeup_irq_record.lock)};

struct class_ *wakeup_class;

// Both halves come from one atomic read, so they belong to the same moment: 0x00050002 gives 5
// registered and 2 in progress. The registered half wraps to 0 after 65535, which is why callers
// compare it for equality.
void split_counters(unsigned int *cnt, unsigned int *inpr)
{
	unsigned int comb = (unsigned int)atomic_read(&wakeup_combined_count);
	*cnt = comb >> IN_PROGRESS_BITS;
	*inpr = comb & MAX_IN_PROGRESS;
}

void wakeup_source_timer_expired(struct timer_list *t);

// Called with ws->lock held. A source whose timer function is not set was never added or has been
// removed; it is refused before active_count or the combined count change, so no event is left in
// progress with nothing to end it.
void wakeup_source_mark_active(struct wakeup_source *ws)
{
	if (WARN_ONCE(ws->timer.function != wakeup_source_timer_expired, "unregistered wakeup source\n"))
		return;
	ws->active = true;
	ws->active_count++;
	ws->last_time = ktime_get();
	if (ws->autosleep_enabled)
		ws->start_prevent_time = ws->last_time;
	unsigned int cec = (unsigned int)atomic_add_return(1, &wakeup_combined_count);
	trace_wakeup_source_activate(ws->name, cec);
}

// Called with ws->lock held. Each event raises event_count, but an active source is not activated
// again: two overlapping events give event_count 2, active_count 1 and a single entry in progress.
void wakeup_source_report_event(struct wakeup_source *ws, bool hard)
{
	ws->event_count++;
	// An approximate count: the flag is read without the events lock.
	if (READ_ONCE(events_check_enabled))
		ws->wakeup_count++;
	if (!ws->active)
		wakeup_source_mark_active(ws);
	if (hard)
		pm_system_wakeup();
}

// Called with ws->lock held. It also ends a zero-timeout event whose activation was refused:
// relax_count then gets ahead of active_count, is put back, and the combined count stays
// untouched.
void wakeup_source_mark_inactive(struct wakeup_source *ws)
{
	ws->relax_count++;
	// A timer and a direct relax raced with a new activation: only the matching relax ends it.
	if (ws->relax_count != ws->active_count) {
		ws->relax_count--;
		return;
	}
	ws->active = false;
	ktime_t now = ktime_get();
	ktime_t duration = (now - ws->last_time);
	ws->total_time = (ws->total_time + duration);
	if (ktime_to_ns(duration) > ktime_to_ns(ws->max_time))
		ws->max_time = duration;
	// From here last_time is the end of the active period; while the source was active it was the
	// beginning.
	ws->last_time = now;
	del_timer(&ws->timer);
	ws->timer_expires = 0;
	if (ws->autosleep_enabled)
		ws->prevent_sleep_time = (ws->prevent_sleep_time + (now - ws->start_prevent_time));
	// Moves the event from in progress to registered in one step, so no reader can see it in
	// neither half.
	unsigned int cec = (unsigned int)atomic_add_return((int)MAX_IN_PROGRESS, &wakeup_combined_count);
	trace_wakeup_source_deactivate(ws->name, cec);
	unsigned int cnt, inpr;
	split_counters(&cnt, &inpr);
	// Readers blocked in pm_get_wakeup_count() wait for the in-progress half to reach 0, so ending
	// any event but the last wakes nobody.
	if (!inpr && waitqueue_active(&wakeup_count_waitq))
		wake_up(&wakeup_count_waitq);
}

void wakeup_source_timer_expired(struct timer_list *t)
{
	struct wakeup_source *ws = from_timer(ws, t, timer);
	unsigned long flags;
	spin_lock_irqsave(&ws->lock, flags);
	// Checked again under the lock, because a relax or a later end may have come in while the
	// callback was waiting. timer_expires is 0 when no end is set, and time_after_eq() stays right
	// when jiffies wraps.
	if (ws->active && ws->timer_expires && time_after_eq(jiffies, ws->timer_expires)) {
		wakeup_source_mark_inactive(ws);
		ws->expire_count++;
	}
	spin_unlock_irqrestore(&ws->lock, flags);
}

// The class device's attributes, read without the source lock.
struct wakeup_source *ws_of(struct device *dev) { return static_cast<struct wakeup_source *>(dev_get_drvdata(dev)); }

ssize_t name_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sysfs_emit(buf, "%s\n", ws_of(dev)->name);
}
// Builds the show function and the attribute from the field name, so the sysfs file carries the
// same name as the counter.
#define WAKEUP_COUNT_ATTR(_name)                                                             \
	ssize_t _name##_show(struct device *dev, struct device_attribute *, char *buf)       \
	{                                                                                    \
		return sysfs_emit(buf, "%lu\n", ws_of(dev)->_name);                          \
	}                                                                                    \
	DEVICE_ATTR_RO(_name)
DEVICE_ATTR_RO(name);
WAKEUP_COUNT_ATTR(active_count);
WAKEUP_COUNT_ATTR(event_count);
WAKEUP_COUNT_ATTR(wakeup_count);
WAKEUP_COUNT_ATTR(expire_count);

// Rounds down: 1999999 ns reads as 1 ms.
long long ms_of(ktime_t t) { return (long long)(ktime_to_ns(t) / NSEC_PER_MSEC); }

ssize_t active_time_ms_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct wakeup_source *ws = ws_of(dev);
	ktime_t active_time = ws->active ? (ktime_get() - ws->last_time) : 0;
	return sysfs_emit(buf, "%lld\n", ms_of(active_time));
}
DEVICE_ATTR_RO(active_time_ms);

ssize_t total_time_ms_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct wakeup_source *ws = ws_of(dev);
	// total_time is updated when an active period ends, so the period still running is added for
	// the reader without being stored.
	ktime_t total_time = ws->total_time;
	if (ws->active)
		total_time += ktime_get() - ws->last_time;
	return sysfs_emit(buf, "%lld\n", ms_of(total_time));
}
DEVICE_ATTR_RO(total_time_ms);

ssize_t max_time_ms_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct wakeup_source *ws = ws_of(dev);
	ktime_t max_time = ws->max_time;
	if (ws->active) {
		// The running period may already be the longest: with a stored maximum of 50 ms and 80 ms
		// active so far, 80 is shown.
		ktime_t active_time = (ktime_get() - ws->last_time);
		if (active_time > max_time)
			max_time = active_time;
	}
	return sysfs_emit(buf, "%lld\n", ms_of(max_time));
}
DEVICE_ATTR_RO(max_time_ms);

// Shows when the source last became active or inactive, as a ktime stamp rather than the time
// passed since.
ssize_t last_change_ms_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sysfs_emit(buf, "%lld\n", ms_of(ws_of(dev)->last_time));
}
DEVICE_ATTR_RO(last_change_ms);

ssize_t prevent_suspend_time_ms_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct wakeup_source *ws = ws_of(dev);
	ktime_t prevent_sleep_time = ws->prevent_sleep_time;
	// start_prevent_time is meaningful only if autosleep was enabled for the source, so the
	// running period is added under both conditions.
	if (ws->active && ws->autosleep_enabled)
		prevent_sleep_time += ktime_get() - ws->start_prevent_time;
	return sysfs_emit(buf, "%lld\n", ms_of(prevent_sleep_time));
}
DEVICE_ATTR_RO(prevent_suspend_time_ms);

struct attribute *wakeup_source_attrs[] = {
	&dev_attr_name.attr,
	&dev_attr_active_count.attr,
	&dev_attr_event_count.attr,
	&dev_attr_wakeup_count.attr,
	&dev_attr_expire_count.attr,
	&dev_attr_active_time_ms.attr,
	&dev_attr_total_time_ms.attr,
	&dev_attr_max_time_ms.attr,
	&dev_attr_last_change_ms.attr,
	&dev_attr_prevent_suspend_time_ms.attr,
	nullptr,
};
// With no group name the attributes appear directly in the class device's directory.
const struct attribute_group wakeup_source_group = {.name = nullptr, .attrs = wakeup_source_attrs};
const struct attribute_group *wakeup_source_groups[] = {&wakeup_source_group, nullptr};

void device_create_release(struct device *dev) { kfree(dev); }

// Creates the "wakeup<id>" device that shows the counters in sysfs. parent may be null for a
// source that belongs to no device. ws->dev is set on success alone, so a null there means there
// is nothing to remove.
int wakeup_source_class_dev_add(struct device *parent, struct wakeup_source *ws)
{
	auto *dev = static_cast<struct device *>(kzalloc(sizeof(struct device), GFP_KERNEL));
	if (!dev)
		return -ENOMEM;
	device_initialize(dev);
	dev->devt = 0;
	dev->class_ = wakeup_class;
	dev->parent = parent;
	dev->groups = wakeup_source_groups;
	dev->release = device_create_release;
	// Set before device_add(), since the attributes can be read as soon as the device appears and
	// find their source through it.
	dev_set_drvdata(dev, ws);
	dev->power.no_pm = true;
	int retval = dev_set_name(dev, "wakeup%d", ws->id);
	if (!retval)
		retval = device_add(dev);
	if (retval) {
		// After device_initialize() the memory belongs to the reference count: dropping the
		// reference runs the release function, which frees it. A direct kfree() would bypass that.
		put_device(dev);
		return retval;
	}
	ws->dev = dev;
	return 0;
}

// ws->dev is null for a source registered before its device was, unless
// device_wakeup_class_dev_add() has run since.
void wakeup_source_sysfs_remove(struct wakeup_source *ws)
{
	if (ws->dev) {
		device_unregister(ws->dev);
		ws->dev = nullptr;
	}
}

// Called with ws->lock held. Dropping the timer and its end leaves the event open, so a timed
// event followed by this one lasts until a relax.
void wakeup_source_activate_locked(struct wakeup_source *ws)
{
	wakeup_source_report_event(ws, false);
	del_timer(&ws->timer);
	ws->timer_expires = 0;
}

} // namespace

// Allocates the source, its name and its id, undoing the earlier steps when one fails. The result
// cannot be activated until wakeup_source_add() has set up its timer.
struct wakeup_source *wakeup_source_create(const char *name)
{
	auto *ws = static_cast<struct wakeup_source *>(kzalloc(sizeof(struct wakeup_source), GFP_KERNEL));
	if (!ws)
		return nullptr;
	const char *ws_name = kstrdup_const(name, GFP_KERNEL);
	if (!ws_name) {
		kfree(ws);
		return nullptr;
	}
	ws->name = ws_name;
	int id = ida_alloc(&wakeup_ida, GFP_KERNEL);
	if (id < 0) {
		// Pairs with kstrdup_const(), which may hand back a constant string without copying it; a
		// plain kfree() would be wrong for that.
		kfree_const(ws->name);
		kfree(ws);
		return nullptr;
	}
	ws->id = id;
	return ws;
}
EXPORT_SYMBOL_GPL(wakeup_source_create);

void wakeup_source_destroy(struct wakeup_source *ws)
{
	if (!ws)
		return;
	// A source freed while active would leave its entry in the in-progress half for good, and
	// every later sleep would be refused.
	__pm_relax(ws);
	ida_free(&wakeup_ida, (unsigned int)ws->id);
	kfree_const(ws->name);
	kfree(ws);
}
EXPORT_SYMBOL_GPL(wakeup_source_destroy);

void wakeup_source_add(struct wakeup_source *ws)
{
	if (WARN_ON(!ws))
		return;
	spin_lock_init(&ws->lock);
	// Installing this callback is also what marks the source as registered:
	// wakeup_source_mark_active() checks for it.
	timer_setup(&ws->timer, wakeup_source_timer_expired, 0);
	ws->active = false;
	unsigned long flags;
	raw_spin_lock_irqsave(&wakeup_events_lock, flags);
	// Newest first: in front of the first entry, which is the head itself on an empty list.
	list_add_tail_rcu(&ws->entry, wakeup_sources_list.next);
	raw_spin_unlock_irqrestore(&wakeup_events_lock, flags);
}
EXPORT_SYMBOL_GPL(wakeup_source_add);

// May sleep, so it must not be called under a spinlock. A source still active stays so;
// wakeup_source_destroy() ends its event.
void wakeup_source_remove(struct wakeup_source *ws)
{
	if (WARN_ON(!ws))
		return;
	unsigned long flags;
	raw_spin_lock_irqsave(&wakeup_events_lock, flags);
	list_del_rcu(&ws->entry);
	raw_spin_unlock_irqrestore(&wakeup_events_lock, flags);
	// Walkers that found the source before it was unlinked are done after this.
	synchronize_srcu(&wakeup_sources_srcu);
	// Also waits for a callback already running, which would otherwise use the source after it is
	// freed.
	del_timer_sync(&ws->timer);
	// From here the source counts as unregistered: activation is refused.
	ws->timer.function = nullptr;
}
EXPORT_SYMBOL_GPL(wakeup_source_remove);

// Creates the source and its class device, then adds it to the list last, so a failure before that
// needs no unlinking. Returns null on failure.
struct wakeup_source *wakeup_source_register(struct device *dev, const char *name)
{
	struct wakeup_source *ws = wakeup_source_create(name);
	if (!ws)
		return nullptr;
	// A device not registered yet cannot be a parent in sysfs; device_wakeup_class_dev_add()
	// supplies the class device later.
	if (!dev || device_is_registered(dev)) {
		if (wakeup_source_class_dev_add(dev, ws)) {
			wakeup_source_destroy(ws);
			return nullptr;
		}
	}
	wakeup_source_add(ws);
	return ws;
}
EXPORT_SYMBOL_GPL(wakeup_source_register);

void wakeup_source_unregister(struct wakeup_source *ws)
{
	if (!ws)
		return;
	wakeup_source_remove(ws);
	// Before the destroy, because the attributes read the source through the class device.
	wakeup_source_sysfs_remove(ws);
	wakeup_source_destroy(ws);
}
EXPORT_SYMBOL_GPL(wakeup_source_unregister);

// Returning early when nothing changes keeps the sysfs attributes from being added or removed
// twice. If adding them fails, that is logged and the device stays capable.
void device_set_wakeup_capable(struct device *dev, bool capable)
{
	if (!!dev->power.can_wakeup == !!capable)
		return;
	dev->power.can_wakeup = capable;
	if (device_is_registered(dev) && !list_empty(&dev->power.entry)) {
		if (capable) {
			int ret = wakeup_sysfs_add(dev);
			if (ret)
				dev_info(dev, "Wakeup sysfs attributes not added\n");
		} else {
			wakeup_sysfs_remove(dev);
		}
	}
}
EXPORT_SYMBOL_GPL(device_set_wakeup_capable);

// Returns -EINVAL for a device that is not capable and -EEXIST if it already has a source, which
// then stays in place.
int device_wakeup_enable(struct device *dev)
{
	if (!dev || !dev->power.can_wakeup)
		return -EINVAL;
	// Registered before taking the lock, since the allocations may sleep. If the device turns out
	// to have a source already, the new one is thrown away.
	struct wakeup_source *ws = wakeup_source_register(dev, dev_name(dev));
	if (!ws)
		return -ENOMEM;
	spin_lock_irq(&dev->power.lock);
	if (dev->power.wakeup) {
		spin_unlock_irq(&dev->power.lock);
		wakeup_source_unregister(ws);
		return -EEXIST;
	}
	dev->power.wakeup = ws;
	// A wake interrupt set while the device had no source could not be linked then, so it is
	// linked now.
	if (dev->power.wakeirq)
		wakeup_attach_wake_irq(dev, dev->power.wakeirq);
	spin_unlock_irq(&dev->power.lock);
	return 0;
}
EXPORT_SYMBOL_GPL(device_wakeup_enable);

int device_wakeup_disable(struct device *dev)
{
	if (!dev || !dev->power.can_wakeup)
		return -EINVAL;
	spin_lock_irq(&dev->power.lock);
	struct wakeup_source *ws = dev->power.wakeup;
	dev->power.wakeup = nullptr;
	spin_unlock_irq(&dev->power.lock);
	// Outside the lock, because removing a source waits for readers. If wakeup was already off, ws
	// is null and nothing happens.
	wakeup_source_unregister(ws);
	return 0;
}
EXPORT_SYMBOL_GPL(device_wakeup_disable);

int device_set_wakeup_enable(struct device *dev, bool enable)
{
	return enable ? device_wakeup_enable(dev) : device_wakeup_disable(dev);
}
EXPORT_SYMBOL_GPL(device_set_wakeup_enable);

// The order matters both ways: enabling is refused until the device is capable, and disabling is
// refused once it no longer is, which would leave the source behind.
int device_init_wakeup(struct device *dev, bool enable)
{
	if (!dev)
		return -EINVAL;
	if (enable) {
		device_set_wakeup_capable(dev, true);
		return device_wakeup_enable(dev);
	}
	if (dev->power.can_wakeup)
		device_wakeup_disable(dev);
	device_set_wakeup_capable(dev, false);
	return 0;
}
EXPORT_SYMBOL_GPL(device_init_wakeup);

// Does nothing if the device has no source or the source already has its class device, so it can
// be called again.
int device_wakeup_class_dev_add(struct device *dev)
{
	struct wakeup_source *ws = dev->power.wakeup;
	if (!ws || ws->dev)
		return 0;
	return wakeup_source_class_dev_add(dev, ws);
}

// Called with dev->power.lock held, which keeps the source from being taken off the device
// meanwhile. Without a source the record just stays in dev->power.wakeirq.
void wakeup_attach_wake_irq(struct device *dev, struct wake_irq *wakeirq)
{
	struct wakeup_source *ws = dev->power.wakeup;
	if (!ws)
		return;
	if (ws->wakeirq)
		dev_err(dev, "Leftover wakeup IRQ found, overriding\n");
	ws->wakeirq = wakeirq;
}

void wakeup_detach_wake_irq(struct device *dev)
{
	struct wakeup_source *ws = dev->power.wakeup;
	if (ws)
		ws->wakeirq = nullptr;
}

// Reaches wake interrupts through the sources, so a device with a wake interrupt but no wakeup
// source is not armed.
void wakeup_sources_arm_wake_irqs(void)
{
	int idx = srcu_read_lock(&wakeup_sources_srcu);
	struct wakeup_source *ws;
	list_for_each_entry_rcu(ws, &wakeup_sources_list, entry)
		if (ws->wakeirq)
			wake_irq_arm_for_sleep(ws->wakeirq);
	srcu_read_unlock(&wakeup_sources_srcu, idx);
}

void wakeup_sources_disarm_wake_irqs(void)
{
	int idx = srcu_read_lock(&wakeup_sources_srcu);
	struct wakeup_source *ws;
	list_for_each_entry_rcu(ws, &wakeup_sources_list, entry)
		if (ws->wakeirq)
			wake_irq_disarm_after_sleep(ws->wakeirq);
	srcu_read_unlock(&wakeup_sources_srcu, idx);
}

// Calls do not nest: a second one on an active source raises event_count, and a single
// __pm_relax() ends them both.
void __pm_stay_awake(struct wakeup_source *ws)
{
	if (!ws)
		return;
	unsigned long flags;
	spin_lock_irqsave(&ws->lock, flags);
	wakeup_source_activate_locked(ws);
	spin_unlock_irqrestore(&ws->lock, flags);
}
EXPORT_SYMBOL_GPL(__pm_stay_awake);

void pm_stay_awake(struct device *dev)
{
	if (!dev)
		return;
	unsigned long flags;
	// Held across the call so that device_wakeup_disable() cannot take and free the source
	// meanwhile. The device lock is taken before the source lock throughout.
	spin_lock_irqsave(&dev->power.lock, flags);
	__pm_stay_awake(dev->power.wakeup);
	spin_unlock_irqrestore(&dev->power.lock, flags);
}
EXPORT_SYMBOL_GPL(pm_stay_awake);

void __pm_relax(struct wakeup_source *ws)
{
	if (!ws)
		return;
	unsigned long flags;
	spin_lock_irqsave(&ws->lock, flags);
	// Makes a repeated relax harmless: an inactive source is left as it is.
	if (ws->active)
		wakeup_source_mark_inactive(ws);
	spin_unlock_irqrestore(&ws->lock, flags);
}
EXPORT_SYMBOL_GPL(__pm_relax);

void pm_relax(struct device *dev)
{
	if (!dev)
		return;
	unsigned long flags;
	spin_lock_irqsave(&dev->power.lock, flags);
	__pm_relax(dev->power.wakeup);
	spin_unlock_irqrestore(&dev->power.lock, flags);
}
EXPORT_SYMBOL_GPL(pm_relax);

// Reports an event lasting msec milliseconds, or one over at once if msec is 0. Either way the end
// applies to the source as a whole, so it also ends an earlier __pm_stay_awake(). A null source
// drops the event, even a hard one.
void pm_wakeup_ws_event(struct wakeup_source *ws, unsigned int msec, bool hard)
{
	if (!ws)
		return;
	unsigned long flags;
	spin_lock_irqsave(&ws->lock, flags);
	wakeup_source_report_event(ws, hard);
	if (!msec) {
		wakeup_source_mark_inactive(ws);
	} else {
		unsigned long expires = jiffies + msecs_to_jiffies(msec);
		// 0 in timer_expires means that no end is set, so a sum that wraps to exactly 0 is moved
		// to 1.
		if (!expires)
			expires = 1;
		// A later end extends a pending event; an earlier one never shortens it.
		if (!ws->timer_expires || time_after(expires, ws->timer_expires)) {
			mod_timer(&ws->timer, expires);
			ws->timer_expires = expires;
		}
	}
	spin_unlock_irqrestore(&ws->lock, flags);
}
EXPORT_SYMBOL_GPL(pm_wakeup_ws_event);

void pm_wakeup_dev_event(struct device *dev, unsigned int msec, bool hard)
{
	if (!dev)
		return;
	unsigned long flags;
	spin_lock_irqsave(&dev->power.lock, flags);
	pm_wakeup_ws_event(dev->power.wakeup, msec, hard);
	spin_unlock_irqrestore(&dev->power.lock, flags);
}
EXPORT_SYMBOL_GPL(pm_wakeup_dev_event);

// Lists the active sources, or names the most recently active one if none is active now. With no
// sources at all the buffer is left untouched, so callers clear it first.
void pm_get_active_wakeup_sources(char *pending_wakeup_source, size_t max)
{
	struct wakeup_source *ws, *last_active_ws = nullptr;
	int len = 0;
	bool active = false;
	rcu_read_lock();
	list_for_each_entry_rcu(ws, &wakeup_sources_list, entry) {
		// scnprintf() returns what it really wrote, so len stays below max. With max 28 the
		// heading takes 24, "b " makes 26, and "a " is cut to "a" plus the terminator.
		if (ws->active && (size_t)len < max) {
			if (!active)
				len += scnprintf(pending_wakeup_source, max, "Pending Wakeup Sources: ");
			len += scnprintf(pending_wakeup_source + len, max - (size_t)len, "%s ", ws->name);
			active = true;
		} else if (!active && (!last_active_ws || ktime_to_ns(ws->last_time) >
								   ktime_to_ns(last_active_ws->last_time))) {
			last_active_ws = ws;
		}
	}
	if (!active && last_active_ws)
		scnprintf(pending_wakeup_source, max, "Last active Wakeup Source: %s", last_active_ws->name);
	rcu_read_unlock();
}
EXPORT_SYMBOL_GPL(pm_get_active_wakeup_sources);

// Its debug output is not built in.
void pm_print_active_wakeup_sources(void)
{
	int idx = srcu_read_lock(&wakeup_sources_srcu);
	srcu_read_unlock(&wakeup_sources_srcu, idx);
}

bool pm_wakeup_pending(void)
{
	unsigned long flags;
	bool ret = false;
	raw_spin_lock_irqsave(&wakeup_events_lock, flags);
	if (events_check_enabled) {
		unsigned int cnt, inpr;
		split_counters(&cnt, &inpr);
		// Saved 5 and now 6 means an event came and went; still 5 with one in progress means it
		// has not ended. Either one counts.
		ret = cnt != saved_wakeup_count || inpr > 0;
		events_check_enabled = !ret;
	}
	raw_spin_unlock_irqrestore(&wakeup_events_lock, flags);
	// The report is made after the lock is released, so it may name a source that became active
	// after the check.
	if (ret) {
		char suspend_abort[MAX_SUSPEND_ABORT_LEN] = {};
		pm_get_active_wakeup_sources(suspend_abort, MAX_SUSPEND_ABORT_LEN);
		log_suspend_abort_reason("%s", suspend_abort);
		pr_info("PM: PM: %s\n", suspend_abort);
		return true;
	}
	// Reached when the count gave no reason to stop. Reading does not use these requests up.
	return atomic_read(&pm_abort_suspend_count) > 0;
}
EXPORT_SYMBOL_GPL(pm_wakeup_pending);

void pm_system_wakeup(void)
{
	// Raised before the wake-up, so that whoever is woken from suspend-to-idle already sees the
	// request.
	atomic_inc(&pm_abort_suspend_count);
	s2idle_wake();
}
EXPORT_SYMBOL_GPL(pm_system_wakeup);

void pm_system_cancel_wakeup(void)
{
	// A failed exchange reloads old, and the loop stops at 0. A cancel with nothing pending
	// therefore does not swallow the next pm_system_wakeup().
	int old = atomic_read(&pm_abort_suspend_count);
	while (old > 0 && !atomic_try_cmpxchg(&pm_abort_suspend_count, &old, old - 1))
		;
}

// With the first recorded number, the second moves up: 41 and 42 become 42 and empty. Any other
// number, 0 included, empties both slots.
void pm_wakeup_clear(unsigned int irq_number)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&wakeup_irq_record.lock, flags);
	if (irq_number && wakeup_irq_record.irq[0] == irq_number)
		wakeup_irq_record.irq[0] = wakeup_irq_record.irq[1];
	else
		wakeup_irq_record.irq[0] = 0;
	wakeup_irq_record.irq[1] = 0;
	raw_spin_unlock_irqrestore(&wakeup_irq_record.lock, flags);
	// Clearing a single interrupt leaves the abort requests standing; 0 resets them too.
	if (!irq_number)
		atomic_set(&pm_abort_suspend_count, 0);
}

// Records a waking interrupt and asks for an abort. With both slots taken it returns without
// another request, since each recorded interrupt has already made one.
void pm_system_irq_wakeup(unsigned int irq_number)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&wakeup_irq_record.lock, flags);
	if (wakeup_irq_record.irq[0] == 0) {
		wakeup_irq_record.irq[0] = irq_number;
	} else if (wakeup_irq_record.irq[1] == 0) {
		wakeup_irq_record.irq[1] = irq_number;
	} else {
		raw_spin_unlock_irqrestore(&wakeup_irq_record.lock, flags);
		return;
	}
	raw_spin_unlock_irqrestore(&wakeup_irq_record.lock, flags);
	if (!irq_number)
		return;
	if (zrm_show_resume_irq_debug_mask) {
		struct irq_desc *desc = irq_to_desc(irq_number);
		const char *name = "null";
		// No descriptor gives "stray irq"; a descriptor without a named action leaves "null".
		if (!desc)
			name = "stray irq";
		else if (desc->action && desc->action->name)
			name = desc->action->name;
		log_irq_wakeup_reason((int)irq_number);
		pr_warn("PM: %s: %d triggered %s\n", "pm_system_irq_wakeup", irq_number, name);
	}
	pm_system_wakeup();
}

unsigned int pm_wakeup_irq(void)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&wakeup_irq_record.lock, flags);
	unsigned int irq = wakeup_irq_record.irq[0];
	raw_spin_unlock_irqrestore(&wakeup_irq_record.lock, flags);
	return irq;
}

// Returns true if no event was in progress when the count was read. With block set it waits for
// that, but a signal ends the wait early and the result may then be false.
bool pm_get_wakeup_count(unsigned int *count, bool block)
{
	unsigned int cnt, inpr;
	if (block) {
		DEFINE_WAIT(wait);
		for (;;) {
			// Queued before the counters are read: an event that ends between the check and
			// schedule() then still wakes this task.
			prepare_to_wait(&wakeup_count_waitq, &wait, TASK_INTERRUPTIBLE);
			split_counters(&cnt, &inpr);
			if (inpr == 0 || signal_pending(current))
				break;
			pm_print_active_wakeup_sources();
			schedule();
		}
		finish_wait(&wakeup_count_waitq, &wait);
	}
	// Read again because a new event may have begun since the wait; without block this is the only
	// read.
	split_counters(&cnt, &inpr);
	*count = cnt;
	return !inpr;
}

// Second half of the protocol: user space reads the count, finishes its work and hands the number
// back. If it read 7 and an event has since made it 8, saving 7 fails and it has to start over.
bool pm_save_wakeup_count(unsigned int count)
{
	unsigned long flags;
	// Off first, so a refused count also cancels the checking left from an earlier save.
	events_check_enabled = false;
	raw_spin_lock_irqsave(&wakeup_events_lock, flags);
	unsigned int cnt, inpr;
	split_counters(&cnt, &inpr);
	if (cnt == count && inpr == 0) {
		saved_wakeup_count = count;
		events_check_enabled = true;
	}
	raw_spin_unlock_irqrestore(&wakeup_events_lock, flags);
	return events_check_enabled;
}

int wakeup_class_init(void)
{
	wakeup_class = class_create(nullptr, "wakeup");
	return PTR_ERR_OR_ZERO(wakeup_class);
}
// Runs before the ordinary device initcalls, so the class exists when drivers register their
// sources.
postcore_initcall(wakeup_class_init);
