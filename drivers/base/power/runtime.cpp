// Runtime power management of one device: the state machine of its runtime status, the
// idle, suspend and resume operations (direct or through pm_wq), the autosuspend timer, the
// parent's and link suppliers' references, and time accounting. Every field is changed under
// dev->power.lock with interrupts off; callbacks run without it.
#include "../base.h"

#include <ombri/bug.h>
#include <ombri/export.h>
#include <ombri/pm_qos.h>
#include <ombri/pm_runtime.h>
#include <ombri/pm_wakeup.h>
#include <ombri/printk.h>
#include <ombri/sched/mm.h>
#include <trace/events/rpm.h>

namespace {

// Nested disables beyond this are counted but draw a warning: callers nest a handful at most.
constexpr unsigned int RPM_MAX_DISABLE_DEPTH = 7;

using pm_callback_t = int (*)(struct device *);

// The member of the first table that has one: domain, type, class, bus, then the driver's.
pm_callback_t rpm_lookup(struct device *dev, size_t offset)
{
	// One subsystem table is picked here even if it lacks the member: a type table with a null
	// slot leads on to the driver's table, not to the class or the bus.
	const struct dev_pm_ops *ops = nullptr;
	if (dev->pm_domain)
		ops = &dev->pm_domain->ops;
	else if (dev->type && dev->type->pm)
		ops = dev->type->pm;
	else if (dev->class_ && dev->class_->pm)
		ops = dev->class_->pm;
	else if (dev->bus && dev->bus->pm)
		ops = dev->bus->pm;
	pm_callback_t cb = ops ? *reinterpret_cast<const pm_callback_t *>(reinterpret_cast<const char *>(ops) + offset)
			       : nullptr;
	if (!cb && dev->driver && dev->driver->pm)
		cb = *reinterpret_cast<const pm_callback_t *>(reinterpret_cast<const char *>(dev->driver->pm) + offset);
	return cb;
}
#define RPM_GET_CALLBACK(dev, member) rpm_lookup(dev, offsetof(struct dev_pm_ops, member))

// Charges the time since the last stamp to the status held until now: stamped at 1000 ns while
// active and called at 1500 ns, it adds 500 to active_time. Resuming and suspending count as
// active as well.
void update_pm_runtime_accounting(struct device *dev)
{
	// While disabled the stamp stays as it is; pm_runtime_enable() sets a fresh one when the depth
	// returns to zero.
	if (dev->power.disable_depth > 0)
		return;
	u64 now = ktime_get_mono_fast_ns();
	u64 last = dev->power.accounting_timestamp;
	dev->power.accounting_timestamp = now;
	// The fast monotonic clock can step back during a timekeeping update, and the unsigned
	// difference would then wrap to a huge value. The new stamp is already stored, so counting
	// goes on from it.
	if (now < last)
		return;
	u64 delta = now - last;
	if (dev->power.runtime_status == RPM_SUSPENDED)
		dev->power.suspended_time += delta;
	else
		dev->power.active_time += delta;
}

// The old status must be charged before it is overwritten; a direct write to runtime_status would
// book the past interval under the wrong total.
void rpm_set_status(struct device *dev, enum rpm_status status)
{
	update_pm_runtime_accounting(dev);
	dev->power.runtime_status = status;
}

void pm_runtime_deactivate_timer(struct device *dev)
{
	if (dev->power.timer_expires > 0) {
		// This does not wait for a timer callback that is already running, since that callback
		// needs the power.lock held here. Zeroing timer_expires makes such a late callback do
		// nothing once it gets the lock.
		hrtimer_try_to_cancel(&dev->power.suspend_timer);
		dev->power.timer_expires = 0;
	}
}

// The work item may remain queued with request_pending set; pm_runtime_work() then finds
// RPM_REQ_NONE and does nothing.
void pm_runtime_cancel_pending(struct device *dev)
{
	pm_runtime_deactivate_timer(dev);
	dev->power.request = RPM_REQ_NONE;
}

// Leaves a count of zero at zero, so an unmatched drop cannot make a parent's child count
// negative.
bool atomic_dec_not_below_zero(atomic_t *v) { return atomic_add_unless(v, -1, 0); }

// Negative means suspending is ruled out, 1 that the device is already suspended, 0 that it may go
// ahead. The order decides which error wins: a device both disabled and in use gives -EACCES, not
// -EAGAIN.
int rpm_check_suspend_allowed(struct device *dev)
{
	if (dev->power.runtime_error)
		return -EINVAL;
	if (dev->power.disable_depth > 0)
		return -EACCES;
	if (atomic_read(&dev->power.usage_count) > 0)
		return -EAGAIN;
	if (!dev->power.ignore_children && atomic_read(&dev->power.child_count))
		return -EBUSY;
	// A resume is already owed, either deferred until the running suspend ends or queued on pm_wq,
	// so no suspend may overtake it.
	if ((dev->power.deferred_resume && dev->power.runtime_status == RPM_SUSPENDING) ||
	    (dev->power.request_pending && dev->power.request == RPM_REQ_RESUME))
		return -EAGAIN;
	// A resume latency limit of zero tolerates no wake-up delay, so the device has to stay active.
	if (__dev_pm_qos_resume_latency(dev) == 0)
		return -EPERM;
	if (dev->power.runtime_status == RPM_SUSPENDED)
		return 1;
	return 0;
}

// Drops one runtime reference per step of rpm_active above 1 (the consumer's holds).
void rpm_put_suppliers(struct device *dev)
{
	struct device_link *link;
	list_for_each_entry_rcu(link, &dev->links.suppliers, c_node) {
		// The count rests at 1: a link at 3 gives back two supplier references and ends at 1. No
		// idle check follows from this; callers that want one use rpm_suppliers_idle() afterwards.
		while (refcount_dec_not_one(&link->rpm_active))
			pm_runtime_put_noidle(link->supplier);
	}
}

void rpm_suppliers_idle(struct device *dev)
{
	struct device_link *link;
	list_for_each_entry_rcu(link, &dev->links.suppliers, c_node)
		pm_request_idle(link->supplier);
}

// Needs the device links read lock, and power.lock must be free because resuming a supplier may
// sleep. On failure the links already counted keep their references, and the caller releases them
// with rpm_put_suppliers().
int rpm_get_suppliers(struct device *dev)
{
	struct device_link *link;
	list_for_each_entry_rcu(link, &dev->links.suppliers, c_node) {
		if (!(link->flags & DL_FLAG_PM_RUNTIME))
			continue;
		int retval = pm_runtime_get_sync(link->supplier);
		// A supplier whose runtime PM is disabled is taken as it is.
		if (retval < 0 && retval != -EACCES) {
			// pm_runtime_get_sync() raises the usage count even when it fails, and this reference
			// is not yet recorded in rpm_active, so it is dropped here.
			pm_runtime_put_noidle(link->supplier);
			return retval;
		}
		refcount_inc(&link->rpm_active);
	}
	return 0;
}

// Entered and left with power.lock held, but the lock is released around cb, so other fields may
// change meanwhile. For an irq_safe device interrupts stay off throughout and suppliers are left
// alone, as handling them may sleep.
int __rpm_callback(int (*cb)(struct device *), struct device *dev)
{
	int retval;
	bool use_links = dev->power.links_count > 0;
	if (dev->power.irq_safe) {
		spin_unlock(&dev->power.lock);
	} else {
		spin_unlock_irq(&dev->power.lock);
		if (use_links && dev->power.runtime_status == RPM_RESUMING) {
			int idx = device_links_read_lock();
			retval = rpm_get_suppliers(dev);
			if (retval) {
				rpm_put_suppliers(dev);
				rpm_suppliers_idle(dev);
				device_links_read_unlock(idx);
				spin_lock_irq(&dev->power.lock);
				return retval;
			}
			device_links_read_unlock(idx);
		}
	}
	retval = cb(dev);
	if (dev->power.irq_safe) {
		spin_lock(&dev->power.lock);
	} else {
		// Supplier references taken for a resume end with a successful suspend or with the failure
		// of that resume. After a failed suspend the device is still active and keeps them.
		if (use_links && ((dev->power.runtime_status == RPM_SUSPENDING && !retval) ||
				  (dev->power.runtime_status == RPM_RESUMING && retval))) {
			int idx = device_links_read_lock();
			rpm_put_suppliers(dev);
			device_links_read_unlock(idx);
		}
		spin_lock_irq(&dev->power.lock);
	}
	return retval;
}

int rpm_callback(int (*cb)(struct device *), struct device *dev)
{
	if (!cb)
		return -ENOSYS;
	int retval;
	// Memory allocated inside the callback must not start I/O, which could end up waiting for this
	// very device.
	if (dev->power.memalloc_noio) {
		unsigned int noio_flag = memalloc_noio_save();
		retval = __rpm_callback(cb, dev);
		memalloc_noio_restore(noio_flag);
	} else {
		retval = __rpm_callback(cb, dev);
	}
	// A nonzero value makes later suspends and resumes fail with -EINVAL. rpm_suspend() clears it
	// again for -EAGAIN and -EBUSY; for other errors it stays until __pm_runtime_set_status()
	// succeeds.
	dev->power.runtime_error = retval;
	// To callers -EACCES means that runtime PM is disabled, so a callback's own -EACCES is passed
	// on as -EIO.
	return retval != -EACCES ? retval : -EIO;
}

// A device has a single work item, so a newer request replaces the one still waiting: a resume
// queued after an autosuspend leaves just the resume to run.
void rpm_queue(struct device *dev, enum rpm_request req)
{
	dev->power.request = req;
	if (!dev->power.request_pending) {
		dev->power.request_pending = true;
		queue_work(pm_wq, &dev->power.work);
	}
}

int rpm_resume(struct device *dev, int rpmflags);
int rpm_suspend(struct device *dev, int rpmflags);

// Lets the idle callback decide, and on 0 goes on to rpm_suspend(). Any other result, positive
// ones included, stops there. An already suspended device gets -EAGAIN, since idling makes sense
// only from RPM_ACTIVE.
int rpm_idle(struct device *dev, int rpmflags)
{
	int retval;
	trace_rpm_idle(dev, rpmflags);
	retval = rpm_check_suspend_allowed(dev);
	if (retval < 0)
		;
	else if (dev->power.runtime_status != RPM_ACTIVE)
		retval = -EAGAIN;
	else if (dev->power.request_pending && dev->power.request > RPM_REQ_IDLE)
		retval = -EAGAIN;
	else if (dev->power.idle_notification)
		retval = -EINPROGRESS;
	if (retval)
		goto out;

	dev->power.request = RPM_REQ_NONE;
	{
		pm_callback_t callback = dev->power.no_callbacks ? nullptr : RPM_GET_CALLBACK(dev, runtime_idle);
		if (!callback)
			goto out;
		// The callback is not run now; the worker comes back here without RPM_ASYNC to run it.
		if (rpmflags & RPM_ASYNC) {
			dev->power.request = RPM_REQ_IDLE;
			if (!dev->power.request_pending) {
				dev->power.request_pending = true;
				queue_work(pm_wq, &dev->power.work);
			}
			trace_rpm_return_int(dev, _THIS_IP_, 0);
			return 0;
		}
		// The status stays RPM_ACTIVE while the callback runs unlocked, so this flag marks the
		// window: a second notification gets -EINPROGRESS, and __pm_runtime_barrier() sleeps until
		// the flag clears, hence the wake-up.
		dev->power.idle_notification = true;
		retval = __rpm_callback(callback, dev);
		dev->power.idle_notification = false;
		wake_up_all(&dev->power.wait_queue);
	}
out:
	trace_rpm_return_int(dev, _THIS_IP_, retval);
	return retval ? retval : rpm_suspend(dev, rpmflags | RPM_AUTO);
}

// Called with power.lock held and interrupts off, and returns the same way, though the lock may be
// dropped in between. Zero can mean suspended, queued, or merely that the autosuspend timer is
// running; 1 means it was suspended before.
int rpm_suspend(struct device *dev, int rpmflags)
{
	pm_callback_t callback;
	struct device *parent = nullptr;
	int retval;

	trace_rpm_suspend(dev, rpmflags);
repeat:
	retval = rpm_check_suspend_allowed(dev);
	if (retval < 0)
		goto out;
	// An asynchronous request may be accepted during a resume because it runs later; a synchronous
	// one would have to act in the middle of it.
	if (dev->power.runtime_status == RPM_RESUMING && !(rpmflags & RPM_ASYNC)) {
		retval = -EAGAIN;
		goto out;
	}
	if (retval)
		goto out;

	if ((rpmflags & RPM_AUTO) && dev->power.runtime_status != RPM_SUSPENDING) {
		u64 expires = pm_runtime_autosuspend_expiration(dev);
		if (expires != 0) {
			dev->power.request = RPM_REQ_NONE;
			// An armed timer that fires no later than this stays as it is.
			if (!(dev->power.timer_expires && dev->power.timer_expires <= expires)) {
				// The slack is a quarter of the delay, so that the timer can be merged with
				// others: 2000 ms times 250000 gives 500,000,000 ns, or 500 ms.
				u64 slack = (u64)READ_ONCE(dev->power.autosuspend_delay) * 250000ULL;
				dev->power.timer_expires = expires;
				hrtimer_start_range_ns(&dev->power.suspend_timer, (ktime_t)expires, slack, HRTIMER_MODE_ABS);
			}
			dev->power.timer_autosuspends = 1;
			goto out;
		}
	}

	// This call now takes over from earlier requests; one left behind would suspend the device a
	// second time later.
	pm_runtime_cancel_pending(dev);

	if (dev->power.runtime_status == RPM_SUSPENDING) {
		if (rpmflags & (RPM_ASYNC | RPM_NOWAIT)) {
			retval = -EINPROGRESS;
			goto out;
		}
		// Users of an irq_safe device may be in atomic context and cannot sleep, so they spin,
		// letting go of the lock in each round for the running transition to finish. After either
		// kind of wait every check is made again.
		if (dev->power.irq_safe) {
			spin_unlock(&dev->power.lock);
			cpu_relax();
			spin_lock(&dev->power.lock);
			goto repeat;
		}
		wait_event_lock_irq(dev->power.wait_queue, dev->power.runtime_status != RPM_SUSPENDING,
				    dev->power.lock);
		goto repeat;
	}

	if (dev->power.no_callbacks)
		goto no_callback;

	if (rpmflags & RPM_ASYNC) {
		rpm_queue(dev, (rpmflags & RPM_AUTO) ? RPM_REQ_AUTOSUSPEND : RPM_REQ_SUSPEND);
		goto out;
	}

	// The transitional status must be set before the callback runs unlocked: it makes other
	// callers wait, back off or defer their resume.
	rpm_set_status(dev, RPM_SUSPENDING);
	callback = RPM_GET_CALLBACK(dev, runtime_suspend);
	wake_irq_runtime_enable(dev, true);
	retval = rpm_callback(callback, dev);
	if (retval)
		goto fail;

no_callback:
	rpm_set_status(dev, RPM_SUSPENDED);
	// pm_schedule_suspend() may have armed the timer while the callback ran without the lock.
	pm_runtime_deactivate_timer(dev);
	if (dev->parent) {
		parent = dev->parent;
		atomic_dec_not_below_zero(&parent->power.child_count);
	}
	wake_up_all(&dev->power.wait_queue);

	// Someone asked for a resume while the callback was running. It is carried out now, and
	// -EAGAIN tells the caller that the device was not left suspended.
	if (dev->power.deferred_resume) {
		dev->power.deferred_resume = false;
		rpm_resume(dev, 0);
		retval = -EAGAIN;
		goto out;
	}

	// An irq_safe device holds a lasting reference on its parent, so its suspend cannot make the
	// parent idle.
	if (dev->power.irq_safe)
		goto out;

	if (parent && !parent->power.ignore_children) {
		// The child's lock is released before the parent's is taken, and the plain lock variants
		// keep interrupts off across the switch.
		spin_unlock(&dev->power.lock);
		spin_lock(&parent->power.lock);
		rpm_idle(parent, RPM_ASYNC);
		spin_unlock(&parent->power.lock);
		spin_lock(&dev->power.lock);
	}
	if (dev->power.links_count > 0) {
		spin_unlock_irq(&dev->power.lock);
		int idx = device_links_read_lock();
		rpm_suppliers_idle(dev);
		device_links_read_unlock(idx);
		spin_lock_irq(&dev->power.lock);
	}

out:
	trace_rpm_return_int(dev, _THIS_IP_, retval);
	return retval;

fail:
	wake_irq_runtime_disable(dev);
	// The device counts as active again, which also satisfies any deferred resume, so that flag is
	// simply cleared below.
	rpm_set_status(dev, RPM_ACTIVE);
	dev->power.deferred_resume = false;
	wake_up_all(&dev->power.wait_queue);
	if (retval == -EAGAIN || retval == -EBUSY) {
		// A busy device is not a broken one: without this reset its next request would fail with
		// -EINVAL.
		dev->power.runtime_error = 0;
		// The device was busy: try again once the delay has passed from its new last use.
		if ((rpmflags & RPM_AUTO) && pm_runtime_autosuspend_expiration(dev) != 0)
			goto repeat;
	} else {
		pm_runtime_cancel_pending(dev);
	}
	goto out;
}

// Returns 1 if the device was already active, 0 if it was resumed or the resume was queued or
// deferred, and a negative error otherwise. The local parent pointer survives the jumps to repeat
// and shows that the parent has already been dealt with.
int rpm_resume(struct device *dev, int rpmflags)
{
	pm_callback_t callback;
	struct device *parent = nullptr;
	int retval = 0;

	trace_rpm_resume(dev, rpmflags);
repeat:
	if (dev->power.runtime_error) {
		retval = -EINVAL;
	} else if (dev->power.disable_depth == 1 && dev->power.is_suspended &&
		   dev->power.runtime_status == RPM_ACTIVE) {
		// Nothing needs doing for a device that is still active under a single disable and marked
		// is_suspended, so this counts as success. At a depth of 2 the same device gets -EACCES.
		retval = 1;
	} else if (dev->power.disable_depth > 0) {
		retval = -EACCES;
	}
	if (retval)
		goto out;

	// A running autosuspend timer stays armed: the next request needs it again.
	dev->power.request = RPM_REQ_NONE;
	if (!dev->power.timer_autosuspends)
		pm_runtime_deactivate_timer(dev);

	if (dev->power.runtime_status == RPM_ACTIVE) {
		retval = 1;
		goto out;
	}

	if (dev->power.runtime_status == RPM_RESUMING || dev->power.runtime_status == RPM_SUSPENDING) {
		if (rpmflags & (RPM_ASYNC | RPM_NOWAIT)) {
			// A running suspend cannot be cut short, so rpm_suspend() performs the resume when it
			// finishes. With a resume already under way there is nothing to leave behind.
			if (dev->power.runtime_status == RPM_SUSPENDING)
				dev->power.deferred_resume = true;
			else
				retval = -EINPROGRESS;
			goto out;
		}
		if (dev->power.irq_safe) {
			spin_unlock(&dev->power.lock);
			cpu_relax();
			spin_lock(&dev->power.lock);
			goto repeat;
		}
		wait_event_lock_irq(dev->power.wait_queue,
				    dev->power.runtime_status != RPM_RESUMING &&
					    dev->power.runtime_status != RPM_SUSPENDING,
				    dev->power.lock);
		goto repeat;
	}

	// Without callbacks this resume cannot fail, so if the parent needs no waking the status can
	// change at once, even for an asynchronous request.
	if (dev->power.no_callbacks && !parent && dev->parent) {
		spin_lock(&dev->parent->power.lock);
		if (dev->parent->power.disable_depth > 0 || dev->parent->power.ignore_children ||
		    dev->parent->power.runtime_status == RPM_ACTIVE) {
			// The local parent pointer is still null on this path, so the increment after
			// no_callback is skipped and the child is counted here instead.
			atomic_inc(&dev->parent->power.child_count);
			spin_unlock(&dev->parent->power.lock);
			retval = 1;
			goto no_callback;
		}
		spin_unlock(&dev->parent->power.lock);
	}

	if (rpmflags & RPM_ASYNC) {
		rpm_queue(dev, RPM_REQ_RESUME);
		retval = 0;
		goto out;
	}

	if (!parent && dev->parent) {
		parent = dev->parent;
		// pm_runtime_irq_safe() already keeps the parent active, so no reference is taken; the
		// pointer is set just so that the child gets counted below.
		if (dev->power.irq_safe)
			goto skip_parent;
		spin_unlock(&dev->power.lock);
		// This temporary reference stops the parent from suspending again before the child is
		// included in its child_count. It is given back at out.
		pm_runtime_get_noresume(parent);
		spin_lock(&parent->power.lock);
		if (!parent->power.disable_depth && !parent->power.ignore_children) {
			rpm_resume(parent, 0);
			if (parent->power.runtime_status != RPM_ACTIVE)
				retval = -EBUSY;
		}
		spin_unlock(&parent->power.lock);
		spin_lock(&dev->power.lock);
		if (retval)
			goto out;
		// The device was unlocked meanwhile and its status may have changed, so all checks run
		// again. With parent now set, this block is not entered twice.
		goto repeat;
	}
skip_parent:

	if (dev->power.no_callbacks)
		goto no_callback;

	rpm_set_status(dev, RPM_RESUMING);
	callback = RPM_GET_CALLBACK(dev, runtime_resume);
	wake_irq_runtime_disable(dev);
	retval = rpm_callback(callback, dev);
	if (retval) {
		rpm_set_status(dev, RPM_SUSPENDED);
		pm_runtime_cancel_pending(dev);
		wake_irq_runtime_enable(dev, false);
	} else {
no_callback:
		rpm_set_status(dev, RPM_ACTIVE);
		pm_runtime_mark_last_busy(dev);
		if (parent)
			atomic_inc(&parent->power.child_count);
	}
	wake_up_all(&dev->power.wait_queue);
	// Nobody may be using the device after an asynchronous resume, so an idle check is queued to
	// let it suspend again.
	if (retval >= 0)
		rpm_idle(dev, RPM_ASYNC);

out:
	// After success the child count holds the parent active; after failure this put lets the
	// parent suspend again.
	if (parent && !dev->power.irq_safe) {
		spin_unlock_irq(&dev->power.lock);
		pm_runtime_put(parent);
		spin_lock_irq(&dev->power.lock);
	}
	trace_rpm_return_int(dev, _THIS_IP_, retval);
	return retval;
}

void pm_runtime_work(struct work_struct *work)
{
	struct device *dev = container_of(work, struct device, power.work);
	spin_lock_irq(&dev->power.lock);
	if (!dev->power.request_pending)
		goto out;
	{
		enum rpm_request req = dev->power.request;
		// Both fields are cleared before the operation starts, because it may drop the lock: a
		// request made meanwhile must queue the work anew. RPM_NOWAIT keeps the worker from
		// blocking on someone else's transition.
		dev->power.request = RPM_REQ_NONE;
		dev->power.request_pending = false;
		switch (req) {
		case RPM_REQ_NONE:
			break;
		case RPM_REQ_IDLE:
			rpm_idle(dev, RPM_NOWAIT);
			break;
		case RPM_REQ_SUSPEND:
			rpm_suspend(dev, RPM_NOWAIT);
			break;
		case RPM_REQ_AUTOSUSPEND:
			rpm_suspend(dev, RPM_NOWAIT | RPM_AUTO);
			break;
		case RPM_REQ_RESUME:
			rpm_resume(dev, RPM_NOWAIT);
			break;
		}
	}
out:
	spin_unlock_irq(&dev->power.lock);
}

enum hrtimer_restart pm_suspend_timer_fn(struct hrtimer *timer)
{
	struct device *dev = container_of(timer, struct device, power.suspend_timer);
	unsigned long flags;
	spin_lock_irqsave(&dev->power.lock, flags);
	u64 expires = dev->power.timer_expires;
	// A timer that fires early does nothing. One that fires exactly at its expiry is due: the
	// timer does not restart itself, and a stale timer_expires would keep every later
	// autosuspend request from arming it again.
	if (expires > 0 && expires <= ktime_get_mono_fast_ns()) {
		dev->power.timer_expires = 0;
		// Timer callbacks cannot sleep, so the suspend is handed to pm_wq rather than run here.
		rpm_suspend(dev, dev->power.timer_autosuspends ? (RPM_ASYNC | RPM_AUTO) : RPM_ASYNC);
	}
	spin_unlock_irqrestore(&dev->power.lock, flags);
	return HRTIMER_NORESTART;
}

// Flushes the pending request and waits for whatever operation is running.
void __pm_runtime_barrier(struct device *dev)
{
	pm_runtime_deactivate_timer(dev);
	if (dev->power.request_pending) {
		// A worker that has already started now finds nothing to do. The lock must be free during
		// cancel_work_sync(), since that worker takes it, and request_pending is reset afterwards
		// in case the work was cancelled before it ran.
		dev->power.request = RPM_REQ_NONE;
		spin_unlock_irq(&dev->power.lock);
		cancel_work_sync(&dev->power.work);
		spin_lock_irq(&dev->power.lock);
		dev->power.request_pending = false;
	}
	if (dev->power.runtime_status == RPM_SUSPENDING || dev->power.runtime_status == RPM_RESUMING ||
	    dev->power.idle_notification) {
		wait_event_lock_irq(dev->power.wait_queue,
				    dev->power.runtime_status != RPM_SUSPENDING &&
					    dev->power.runtime_status != RPM_RESUMING && !dev->power.idle_notification,
				    dev->power.lock);
	}
}

// A negative delay with autosuspend in use holds exactly one usage reference, so only crossing
// that boundary changes the count: -1 to -5 does nothing, -1 to 2000 drops the reference, and 2000
// to -1 takes it and resumes the device.
void update_autosuspend(struct device *dev, int old_delay, int old_use)
{
	int delay = dev->power.autosuspend_delay;
	if (dev->power.use_autosuspend && delay < 0) {
		// Autosuspend is now forbidden: hold the device active.
		if (!old_use || old_delay >= 0) {
			atomic_inc(&dev->power.usage_count);
			rpm_resume(dev, 0);
		}
	} else {
		if (old_use && old_delay < 0)
			atomic_dec(&dev->power.usage_count);
		rpm_idle(dev, RPM_AUTO);
	}
}

// One usage reference is allowed for: a count of 1 without children means nobody else needs the
// device, while 2 means it has to be resumed.
bool pm_runtime_need_not_resume(struct device *dev)
{
	return atomic_read(&dev->power.usage_count) <= 1 &&
	       (atomic_read(&dev->power.child_count) == 0 || dev->power.ignore_children);
}

DEFINE_MUTEX(dev_hotplug_mutex);

int dev_memalloc_noio(struct device *dev, void *) { return dev->power.memalloc_noio; }

// The entry points of idle and suspend: with RPM_GET_PUT only the last reference goes on.
int rpm_put_and_run(struct device *dev, int rpmflags, int (*algorithm)(struct device *, int))
{
	if ((rpmflags & RPM_GET_PUT) && !atomic_dec_and_test(&dev->power.usage_count))
		return 0;
	unsigned long flags;
	spin_lock_irqsave(&dev->power.lock, flags);
	int retval = algorithm(dev, rpmflags);
	spin_unlock_irqrestore(&dev->power.lock, flags);
	return retval;
}

} // namespace

int __pm_runtime_idle(struct device *dev, int rpmflags) { return rpm_put_and_run(dev, rpmflags, rpm_idle); }
EXPORT_SYMBOL_GPL(__pm_runtime_idle);

int __pm_runtime_suspend(struct device *dev, int rpmflags) { return rpm_put_and_run(dev, rpmflags, rpm_suspend); }
EXPORT_SYMBOL_GPL(__pm_runtime_suspend);

int __pm_runtime_resume(struct device *dev, int rpmflags)
{
	unsigned long flags;
	int retval;
	// The reference is taken before the resume so that no suspend can slip in, and it stays even
	// if the resume fails; the caller must drop it in either case.
	if (rpmflags & RPM_GET_PUT)
		atomic_inc(&dev->power.usage_count);
	spin_lock_irqsave(&dev->power.lock, flags);
	retval = rpm_resume(dev, rpmflags);
	spin_unlock_irqrestore(&dev->power.lock, flags);
	return retval;
}
EXPORT_SYMBOL_GPL(__pm_runtime_resume);

// Returns 1 with a reference taken, 0 if the device is not active or has no users, and -EINVAL if
// runtime PM is disabled. Holding the lock keeps the status from changing between the test and the
// increment.
int pm_runtime_get_if_in_use(struct device *dev)
{
	unsigned long flags;
	int retval;
	spin_lock_irqsave(&dev->power.lock, flags);
	retval = dev->power.disable_depth > 0 ? -EINVAL
		 : dev->power.runtime_status == RPM_ACTIVE && atomic_inc_not_zero(&dev->power.usage_count);
	spin_unlock_irqrestore(&dev->power.lock, flags);
	return retval;
}
EXPORT_SYMBOL_GPL(pm_runtime_get_if_in_use);

int pm_schedule_suspend(struct device *dev, unsigned int delay)
{
	unsigned long flags;
	int retval;
	spin_lock_irqsave(&dev->power.lock, flags);
	if (!delay) {
		retval = rpm_suspend(dev, RPM_ASYNC);
		goto out;
	}
	retval = rpm_check_suspend_allowed(dev);
	if (retval)
		goto out;
	pm_runtime_cancel_pending(dev);
	dev->power.timer_expires = ktime_get_mono_fast_ns() + (u64)delay * NSEC_PER_MSEC;
	// Marks a plain suspend: the timer function will then ignore the autosuspend delay, and a
	// resume in the meantime cancels the timer.
	dev->power.timer_autosuspends = 0;
	hrtimer_start(&dev->power.suspend_timer, (ktime_t)dev->power.timer_expires, HRTIMER_MODE_ABS);
out:
	spin_unlock_irqrestore(&dev->power.lock, flags);
	return retval;
}
EXPORT_SYMBOL_GPL(pm_schedule_suspend);

int __pm_runtime_set_status(struct device *dev, unsigned int status)
{
	struct device *parent = dev->parent;
	bool notify_parent = false;
	int error = 0;

	if (status != RPM_ACTIVE && status != RPM_SUSPENDED)
		return -EINVAL;

	spin_lock_irq(&dev->power.lock);
	// Only a disabled or failed device's status may be forced.
	if (dev->power.runtime_error || dev->power.disable_depth) {
		// The extra depth keeps runtime PM disabled while the lock is released below;
		// pm_runtime_enable() takes it back at the end.
		dev->power.disable_depth++;
	} else {
		error = -EAGAIN;
	}
	spin_unlock_irq(&dev->power.lock);
	if (error)
		return error;

	if (status == RPM_ACTIVE) {
		int idx = device_links_read_lock();
		error = rpm_get_suppliers(dev);
		if (error)
			status = RPM_SUSPENDED;
		device_links_read_unlock(idx);
	}

	spin_lock_irq(&dev->power.lock);
	if (dev->power.runtime_status == status || !parent)
		goto out_set;
	if (status == RPM_SUSPENDED) {
		atomic_dec_not_below_zero(&parent->power.child_count);
		notify_parent = !parent->power.ignore_children;
	} else {
		spin_lock(&parent->power.lock);
		// An enabled parent that minds its children must not be inactive above an active child, so
		// the change is refused.
		if (!parent->power.disable_depth && !parent->power.ignore_children &&
		    parent->power.runtime_status != RPM_ACTIVE) {
			dev_err(dev, "runtime PM trying to activate child device %s but parent (%s) is not active\n",
				dev_name(dev), dev_name(parent));
			error = -EBUSY;
		} else if (dev->power.runtime_status == RPM_SUSPENDED) {
			atomic_inc(&parent->power.child_count);
		}
		spin_unlock(&parent->power.lock);
		if (error) {
			// This leaves runtime_status untouched; it makes the code below release the suppliers
			// taken above.
			status = RPM_SUSPENDED;
			goto out;
		}
	}
out_set:
	rpm_set_status(dev, (enum rpm_status)status);
	if (!error)
		dev->power.runtime_error = 0;
out:
	spin_unlock_irq(&dev->power.lock);
	if (notify_parent)
		pm_request_idle(parent);
	if (status == RPM_SUSPENDED) {
		int idx = device_links_read_lock();
		rpm_put_suppliers(dev);
		rpm_suppliers_idle(dev);
		device_links_read_unlock(idx);
	}
	pm_runtime_enable(dev);
	return error;
}
EXPORT_SYMBOL_GPL(__pm_runtime_set_status);

// Returns 1 if a pending resume was carried out, otherwise 0. The usage reference keeps the device
// from being suspended again while the barrier waits.
int pm_runtime_barrier(struct device *dev)
{
	int retval = 0;
	pm_runtime_get_noresume(dev);
	spin_lock_irq(&dev->power.lock);
	if (dev->power.request_pending && dev->power.request == RPM_REQ_RESUME) {
		rpm_resume(dev, 0);
		retval = 1;
	}
	__pm_runtime_barrier(dev);
	spin_unlock_irq(&dev->power.lock);
	pm_runtime_put_noidle(dev);
	return retval;
}
EXPORT_SYMBOL_GPL(pm_runtime_barrier);

void __pm_runtime_disable(struct device *dev, bool check_resume)
{
	spin_lock_irq(&dev->power.lock);
	if (dev->power.disable_depth > 0) {
		dev->power.disable_depth++;
		// Deeper nesting is a caller that lost count; the depth still never wraps to enabled.
		WARN(dev->power.disable_depth > RPM_MAX_DISABLE_DEPTH, "%s: runtime PM disabled %u times\n",
		     dev_name(dev), dev->power.disable_depth);
		goto out;
	}
	// The barrier below throws away whatever request is pending, so a caller that cares about a
	// queued resume has it performed first.
	if (check_resume && dev->power.request_pending && dev->power.request == RPM_REQ_RESUME) {
		pm_runtime_get_noresume(dev);
		rpm_resume(dev, 0);
		pm_runtime_put_noidle(dev);
	}
	// This must come before the increment, because accounting stops as soon as the depth is
	// nonzero.
	update_pm_runtime_accounting(dev);
	if (!dev->power.disable_depth++)
		__pm_runtime_barrier(dev);
out:
	spin_unlock_irq(&dev->power.lock);
}
EXPORT_SYMBOL_GPL(__pm_runtime_disable);

void pm_runtime_enable(struct device *dev)
{
	unsigned long flags;
	spin_lock_irqsave(&dev->power.lock, flags);
	if (dev->power.disable_depth > 0) {
		dev->power.disable_depth--;
		// Time while disabled is not accounted.
		if (!dev->power.disable_depth)
			dev->power.accounting_timestamp = ktime_get_mono_fast_ns();
	} else {
		dev_warn(dev, "Unbalanced %s!\n", "pm_runtime_enable");
	}
	WARN(!dev->power.disable_depth && dev->power.runtime_status == RPM_SUSPENDED &&
		     !dev->power.ignore_children && atomic_read(&dev->power.child_count) > 0,
	     "Enabling runtime PM for inactive device (%s) with active children\n", dev_name(dev));
	spin_unlock_irqrestore(&dev->power.lock, flags);
}
EXPORT_SYMBOL_GPL(pm_runtime_enable);

// runtime_auto makes repeated calls harmless: two forbids take one reference, and the first
// pm_runtime_allow() drops it.
void pm_runtime_forbid(struct device *dev)
{
	spin_lock_irq(&dev->power.lock);
	if (dev->power.runtime_auto) {
		dev->power.runtime_auto = false;
		atomic_inc(&dev->power.usage_count);
		rpm_resume(dev, 0);
	}
	spin_unlock_irq(&dev->power.lock);
}
EXPORT_SYMBOL_GPL(pm_runtime_forbid);

void pm_runtime_allow(struct device *dev)
{
	spin_lock_irq(&dev->power.lock);
	if (!dev->power.runtime_auto) {
		dev->power.runtime_auto = true;
		if (atomic_dec_and_test(&dev->power.usage_count))
			rpm_idle(dev, RPM_AUTO | RPM_ASYNC);
	}
	spin_unlock_irq(&dev->power.lock);
}
EXPORT_SYMBOL_GPL(pm_runtime_allow);

void pm_runtime_no_callbacks(struct device *dev)
{
	spin_lock_irq(&dev->power.lock);
	dev->power.no_callbacks = 1;
	spin_unlock_irq(&dev->power.lock);
	// This waits until the lock is released because removing sysfs entries can sleep.
	if (device_is_registered(dev))
		rpm_sysfs_remove(dev);
}
EXPORT_SYMBOL_GPL(pm_runtime_no_callbacks);

// The device may later be resumed in atomic context, where its parent could not be woken, so the
// parent is resumed and referenced first. pm_runtime_dev_reset() gives that reference back.
void pm_runtime_irq_safe(struct device *dev)
{
	if (dev->parent)
		pm_runtime_get_sync(dev->parent);
	spin_lock_irq(&dev->power.lock);
	dev->power.irq_safe = 1;
	spin_unlock_irq(&dev->power.lock);
}
EXPORT_SYMBOL_GPL(pm_runtime_irq_safe);

namespace {

// Changes the delay or the use (the other stays, read under the lock) and re-evaluates.
void set_autosuspend(struct device *dev, const int *delay, const bool *use)
{
	spin_lock_irq(&dev->power.lock);
	int old_delay = dev->power.autosuspend_delay;
	int old_use = dev->power.use_autosuspend;
	if (delay)
		dev->power.autosuspend_delay = *delay;
	if (use)
		dev->power.use_autosuspend = *use;
	update_autosuspend(dev, old_delay, old_use);
	spin_unlock_irq(&dev->power.lock);
}

} // namespace

void pm_runtime_set_autosuspend_delay(struct device *dev, int delay)
{
	set_autosuspend(dev, &delay, nullptr);
}
EXPORT_SYMBOL_GPL(pm_runtime_set_autosuspend_delay);

void __pm_runtime_use_autosuspend(struct device *dev, bool use)
{
	set_autosuspend(dev, nullptr, &use);
}
EXPORT_SYMBOL_GPL(__pm_runtime_use_autosuspend);

// Returns the absolute expiry in nanoseconds, or 0 if autosuspend is off, forbidden or already
// due. With last_busy at 5,000,000,000 and a delay of 2000 ms, the answer is 7,000,000,000 until
// that moment is reached, then 0.
u64 pm_runtime_autosuspend_expiration(struct device *dev)
{
	if (!dev->power.use_autosuspend)
		return 0;
	int autosuspend_delay = READ_ONCE(dev->power.autosuspend_delay);
	if (autosuspend_delay < 0)
		return 0;
	u64 expires = READ_ONCE(dev->power.last_busy) + (u64)autosuspend_delay * NSEC_PER_MSEC;
	return expires > ktime_get_mono_fast_ns() ? expires : 0;
}
EXPORT_SYMBOL_GPL(pm_runtime_autosuspend_expiration);

namespace {

// One of the accumulated times, brought up to date first.
u64 accounted(struct device *dev, u64 dev_pm_info::*time)
{
	unsigned long flags;
	spin_lock_irqsave(&dev->power.lock, flags);
	update_pm_runtime_accounting(dev);
	u64 ns = dev->power.*time;
	spin_unlock_irqrestore(&dev->power.lock, flags);
	return ns;
}

} // namespace

u64 pm_runtime_suspended_time(struct device *dev) { return accounted(dev, &dev_pm_info::suspended_time); }
EXPORT_SYMBOL_GPL(pm_runtime_suspended_time);

u64 pm_runtime_active_ns(struct device *dev) { return accounted(dev, &dev_pm_info::active_time); }

void pm_runtime_set_memalloc_noio(struct device *dev, bool enable)
{
	mutex_lock(&dev_hotplug_mutex);
	for (;;) {
		spin_lock_irq(&dev->power.lock);
		bool enabled = dev->power.memalloc_noio;
		dev->power.memalloc_noio = enable;
		spin_unlock_irq(&dev->power.lock);
		// An ancestor that had the flag passed it upwards when it was set, so the walk can end
		// here.
		if (enabled && enable)
			break;
		dev = dev->parent;
		// An ancestor keeps the flag while any of its children still needs it.
		if (!dev || (!enable && device_for_each_child(dev, nullptr, dev_memalloc_noio)))
			break;
	}
	mutex_unlock(&dev_hotplug_mutex);
}
EXPORT_SYMBOL_GPL(pm_runtime_set_memalloc_noio);

// On success runtime PM stays disabled until pm_runtime_force_resume() enables it again. The
// callback is called directly, so its failure is returned but not stored in runtime_error.
int pm_runtime_force_suspend(struct device *dev)
{
	pm_runtime_disable(dev);
	if (pm_runtime_status_suspended(dev))
		return 0;
	pm_callback_t callback = RPM_GET_CALLBACK(dev, runtime_suspend);
	int ret = callback ? callback(dev) : 0;
	if (ret) {
		pm_runtime_enable(dev);
		return ret;
	}
	// A device that can stay suspended is removed from its parent's child count. Otherwise only
	// the status changes, and the parent goes on counting the child for the coming resume.
	if (pm_runtime_need_not_resume(dev)) {
		pm_runtime_set_suspended(dev);
	} else {
		spin_lock_irq(&dev->power.lock);
		rpm_set_status(dev, RPM_SUSPENDED);
		spin_unlock_irq(&dev->power.lock);
	}
	return 0;
}
EXPORT_SYMBOL_GPL(pm_runtime_force_suspend);

int pm_runtime_force_resume(struct device *dev)
{
	int ret = 0;
	if (!pm_runtime_status_suspended(dev) || pm_runtime_need_not_resume(dev))
		goto out;
	// The parent's child count still holds this device.
	spin_lock_irq(&dev->power.lock);
	rpm_set_status(dev, RPM_ACTIVE);
	spin_unlock_irq(&dev->power.lock);
	{
		pm_callback_t callback = RPM_GET_CALLBACK(dev, runtime_resume);
		ret = callback ? callback(dev) : 0;
	}
	if (ret) {
		// The device will not be active after all, so this also takes it out of the parent's child
		// count.
		pm_runtime_set_suspended(dev);
		goto out;
	}
	pm_runtime_mark_last_busy(dev);
out:
	pm_runtime_enable(dev);
	return ret;
}
EXPORT_SYMBOL_GPL(pm_runtime_force_resume);

void pm_runtime_get_suppliers(struct device *dev)
{
	int idx = device_links_read_lock();
	struct device_link *link;
	list_for_each_entry_rcu(link, &dev->links.suppliers, c_node)
		if (link->flags & DL_FLAG_PM_RUNTIME) {
			// The mark lets pm_runtime_put_suppliers() find the links activated here, even if the
			// flags or the list have changed since.
			link->supplier_preactivated = true;
			pm_runtime_get_sync(link->supplier);
			refcount_inc(&link->rpm_active);
		}
	device_links_read_unlock(idx);
}

void pm_runtime_put_suppliers(struct device *dev)
{
	int idx = device_links_read_lock();
	struct device_link *link;
	list_for_each_entry_rcu(link, &dev->links.suppliers, c_node)
		if (link->supplier_preactivated) {
			link->supplier_preactivated = false;
			unsigned long flags;
			spin_lock_irqsave(&dev->power.lock, flags);
			// An active consumer still needs its supplier, so the hold stays until it suspends.
			bool put = pm_runtime_status_suspended(dev) && refcount_dec_not_one(&link->rpm_active);
			spin_unlock_irqrestore(&dev->power.lock, flags);
			if (put)
				pm_runtime_put(link->supplier);
		}
	device_links_read_unlock(idx);
}

void pm_runtime_new_link(struct device *dev)
{
	spin_lock_irq(&dev->power.lock);
	dev->power.links_count++;
	spin_unlock_irq(&dev->power.lock);
}

void pm_runtime_drop_link(struct device_link *link)
{
	if (!(link->flags & DL_FLAG_PM_RUNTIME))
		return;
	struct device *dev = link->consumer;
	spin_lock_irq(&dev->power.lock);
	WARN_ON(dev->power.links_count == 0);
	if (dev->power.links_count > 0)
		dev->power.links_count--;
	spin_unlock_irq(&dev->power.lock);
	// Returns the references the consumer still holds through this link, since no later suspend
	// will release them once the link is gone.
	while (refcount_dec_not_one(&link->rpm_active))
		pm_runtime_put(link->supplier);
}

// The device starts suspended with one disable outstanding, so nothing happens until the first
// pm_runtime_enable(). No lock is taken, so nobody else may be using these fields yet.
void pm_runtime_dev_setup(struct device *dev)
{
	dev->power.runtime_status = RPM_SUSPENDED;
	dev->power.idle_notification = false;
	dev->power.disable_depth = 1;
	atomic_set(&dev->power.usage_count, 0);
	dev->power.runtime_error = 0;
	atomic_set(&dev->power.child_count, 0);
	pm_suspend_ignore_children(dev, false);
	dev->power.runtime_auto = true;
	dev->power.request_pending = false;
	dev->power.request = RPM_REQ_NONE;
	dev->power.deferred_resume = false;
	INIT_WORK(&dev->power.work, pm_runtime_work);
	dev->power.timer_expires = 0;
	hrtimer_init(&dev->power.suspend_timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	dev->power.suspend_timer.function = pm_suspend_timer_fn;
	init_waitqueue_head(&dev->power.wait_queue);
}

void pm_runtime_dev_reset(struct device *dev)
{
	// Forcing the status works only while runtime PM is disabled, so an enabled device is left
	// alone.
	if (!pm_runtime_enabled(dev)) {
		if (dev->power.runtime_status == RPM_ACTIVE)
			pm_runtime_set_suspended(dev);
		if (dev->power.irq_safe) {
			spin_lock_irq(&dev->power.lock);
			dev->power.irq_safe = 0;
			spin_unlock_irq(&dev->power.lock);
			if (dev->parent)
				pm_runtime_put(dev->parent);
		}
	}
}

void pm_runtime_dev_teardown(struct device *dev)
{
	// Passing false skips a queued resume, as there is no point in waking a device that is being
	// torn down. The disable also has to come first for the reset to take effect.
	__pm_runtime_disable(dev, false);
	pm_runtime_dev_reset(dev);
}
