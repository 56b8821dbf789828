// Per-device QoS: the device's resume-latency, latency-tolerance, frequency and flag
// constraints, the requests kernel code and user space put on them, and their notifiers.
// Requests serialise on one mutex; the object pointer is published under the device's power
// lock, so runtime PM reads the aggregates from atomic context.
#include "../base.h"

#include <ombri/bug.h>
#include <ombri/export.h>
#include <ombri/pm_qos.h>
#include <ombri/pm_runtime.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <trace/events/power.h>

namespace {

// Lock order: the sysfs mutex, then the QoS mutex.
DEFINE_MUTEX(dev_pm_qos_mtx);
// Held across adding or removing the sysfs groups together with the matching request slot, so that
// expose, hide and destroy cannot interleave for one device. The QoS mutex is not held around
// those sysfs calls: removing a file waits for its running handlers, and a handler that updates a
// request here would need that mutex.
DEFINE_MUTEX(dev_pm_qos_sysfs_mtx);

// Covers both states without an object: null before first use, and the error pointer that
// dev_pm_qos_constraints_destroy leaves behind.
bool qos_valid(struct dev_pm_qos *qos) { return !IS_ERR_OR_NULL(qos); }

// Tells how much of mask the combined flags cover. With effective flags 0x1, mask 0x3 gives 0x1,
// which is neither zero nor the whole mask, so SOME; mask 0x1 gives ALL and mask 0x2 gives NONE.
// With no object or no flag request the answer is UNDEFINED rather than NONE.
enum pm_qos_flags_status qos_flags_status(struct dev_pm_qos *qos, s32 mask)
{
	if (!qos_valid(qos) || list_empty(&qos->flags.list))
		return PM_QOS_FLAGS_UNDEFINED;
	s32 val = qos->flags.effective_flags & mask;
	if (!val)
		return PM_QOS_FLAGS_NONE;
	return val == mask ? PM_QOS_FLAGS_ALL : PM_QOS_FLAGS_SOME;
}

// The common path for adding, changing and removing a request, except that frequency requests are
// added elsewhere. Callers hold dev_pm_qos_mtx, have set req->dev and req->type, and have made
// sure that the device's object is valid, as it is used here unchecked.
int apply_constraint(struct dev_pm_qos_request *req, enum pm_qos_req_action action, s32 value)
{
	struct dev_pm_qos *qos = req->dev->power.qos;
	int ret;
	switch (req->type) {
	case DEV_PM_QOS_RESUME_LATENCY:
		// Removal is exempt because it passes a default value that merely fills the argument; for
		// an add or update a negative latency is warned about and becomes 0, the strictest limit.
		if (WARN_ON(action != PM_QOS_REMOVE_REQ && value < 0))
			value = 0;
		ret = pm_qos_update_target(&qos->resume_latency, &req->data.pnode, action, value);
		break;
	case DEV_PM_QOS_LATENCY_TOLERANCE:
		ret = pm_qos_update_target(&qos->latency_tolerance, &req->data.pnode, action, value);
		// A nonzero result means the aggregate changed, and only then is the device told. It gets
		// the new aggregate, not this request's value: with 50 and 20 in a minimum list, removing
		// the 20 reports 50. The callback runs under dev_pm_qos_mtx, so it must not call the
		// functions here that take that mutex.
		if (ret) {
			value = pm_qos_read_value(&qos->latency_tolerance);
			req->dev->power.set_latency_tolerance(req->dev, value);
		}
		break;
	case DEV_PM_QOS_MIN_FREQUENCY:
	case DEV_PM_QOS_MAX_FREQUENCY:
		ret = pm_qos_update_target(req->type == DEV_PM_QOS_MIN_FREQUENCY ? &qos->freq.min_freq
										   : &qos->freq.max_freq,
					   &req->data.freq.pnode, action, value);
		break;
	case DEV_PM_QOS_FLAGS:
		ret = pm_qos_update_flags(&qos->flags, &req->data.flr, action, value);
		break;
	default:
		ret = -EINVAL;
	}
	return ret;
}

// Builds the whole object before publishing it, so a reader under the power lock sees either no
// object or a complete one. Callers hold dev_pm_qos_mtx, which keeps two first users from each
// making one. May sleep.
int dev_pm_qos_constraints_allocate(struct device *dev)
{
	auto *qos = static_cast<struct dev_pm_qos *>(kzalloc(sizeof(struct dev_pm_qos), GFP_KERNEL));
	if (!qos)
		return -ENOMEM;
	auto *n = static_cast<struct blocking_notifier_head *>(kzalloc(sizeof(struct blocking_notifier_head), GFP_KERNEL));
	if (!n) {
		kfree(qos);
		return -ENOMEM;
	}
	struct pm_qos_constraints *c = &qos->resume_latency;
	plist_head_init(&c->list);
	c->target_value = PM_QOS_RESUME_LATENCY_DEFAULT_VALUE;
	c->default_value = PM_QOS_RESUME_LATENCY_DEFAULT_VALUE;
	c->no_constraint_value = PM_QOS_RESUME_LATENCY_NO_CONSTRAINT;
	// The smallest request wins: 100 and 30 give an aggregate of 30.
	c->type = PM_QOS_MIN;
	c->notifiers = n;
	BLOCKING_INIT_NOTIFIER_HEAD(n);

	// This kind gets no notifier chain; changes reach the device through its set_latency_tolerance
	// callback instead.
	c = &qos->latency_tolerance;
	plist_head_init(&c->list);
	c->target_value = PM_QOS_LATENCY_TOLERANCE_DEFAULT_VALUE;
	c->default_value = PM_QOS_LATENCY_TOLERANCE_DEFAULT_VALUE;
	c->no_constraint_value = PM_QOS_LATENCY_TOLERANCE_NO_CONSTRAINT;
	c->type = PM_QOS_MIN;

	freq_constraints_init(&qos->freq);
	INIT_LIST_HEAD(&qos->flags.list);

	spin_lock_irq(&dev->power.lock);
	dev->power.qos = qos;
	spin_unlock_irq(&dev->power.lock);
	return 0;
}

// The device's object, made on first use; none is made again once it is destroyed.
int dev_pm_qos_object(struct device *dev)
{
	if (IS_ERR(dev->power.qos))
		return -ENODEV;
	return dev->power.qos ? 0 : dev_pm_qos_constraints_allocate(dev);
}

// The notifier chain of a kind; the other kinds have none, which is a caller's error.
struct blocking_notifier_head *qos_chain(struct dev_pm_qos *qos, enum dev_pm_qos_req_type type)
{
	switch (type) {
	case DEV_PM_QOS_RESUME_LATENCY:
		return qos->resume_latency.notifiers;
	case DEV_PM_QOS_MIN_FREQUENCY:
		return qos->freq.min_freq.notifiers;
	case DEV_PM_QOS_MAX_FREQUENCY:
		return qos->freq.max_freq.notifiers;
	default:
		WARN_ON(1);
		return nullptr;
	}
}

// Caller holds dev_pm_qos_mtx. The request must be zeroed or previously removed, since one that is
// still active is refused. Its memory stays the caller's and must outlive its time on the list.
int __dev_pm_qos_add_request(struct device *dev, struct dev_pm_qos_request *req, enum dev_pm_qos_req_type type,
			     s32 value)
{
	int ret = 0;
	// A latency tolerance needs the device's callback, because apply_constraint calls it without a
	// check.
	if (!dev || !req || (type == DEV_PM_QOS_LATENCY_TOLERANCE && !dev->power.set_latency_tolerance))
		return -EINVAL;
	if (WARN(dev_pm_qos_request_active(req), "%s() called for already added request\n",
		 "__dev_pm_qos_add_request"))
		return -EINVAL;
	ret = dev_pm_qos_object(dev);
	trace_dev_pm_qos_add_request(dev_name(dev), type, value);
	if (ret)
		return ret;
	// Both fields must be set before apply_constraint, which finds the object through req->dev and
	// the list through req->type.
	req->dev = dev;
	req->type = type;
	if (type == DEV_PM_QOS_MIN_FREQUENCY || type == DEV_PM_QOS_MAX_FREQUENCY) {
		// Only the add goes through the frequency QoS layer; later updates and removals act on the
		// request's list node in apply_constraint.
		ret = freq_qos_add_request(&dev->power.qos->freq, &req->data.freq,
					   type == DEV_PM_QOS_MIN_FREQUENCY ? FREQ_QOS_MIN : FREQ_QOS_MAX, value);
	} else {
		ret = apply_constraint(req, PM_QOS_ADD_REQ, value);
	}
	return ret;
}

// Caller holds dev_pm_qos_mtx. The present value is read back from the request's own list node or
// flags, and an equal new value returns 0 without touching the aggregate.
int __dev_pm_qos_update_request(struct dev_pm_qos_request *req, s32 new_value)
{
	if (!req)
		return -EINVAL;
	if (WARN(!dev_pm_qos_request_active(req), "%s() called for unknown object\n", "__dev_pm_qos_update_request"))
		return -EINVAL;
	if (!qos_valid(req->dev->power.qos))
		return -ENODEV;
	s32 curr_value;
	switch (req->type) {
	case DEV_PM_QOS_RESUME_LATENCY:
	case DEV_PM_QOS_LATENCY_TOLERANCE:
		curr_value = req->data.pnode.prio;
		break;
	case DEV_PM_QOS_MIN_FREQUENCY:
	case DEV_PM_QOS_MAX_FREQUENCY:
		curr_value = req->data.freq.pnode.prio;
		break;
	case DEV_PM_QOS_FLAGS:
		curr_value = req->data.flr.flags;
		break;
	default:
		return -EINVAL;
	}
	trace_dev_pm_qos_update_request(dev_name(req->dev), req->type, new_value);
	if (curr_value != new_value)
		return apply_constraint(req, PM_QOS_UPDATE_REQ, new_value);
	return 0;
}

int __dev_pm_qos_remove_request(struct dev_pm_qos_request *req)
{
	if (!req)
		return -EINVAL;
	if (WARN(!dev_pm_qos_request_active(req), "%s() called for unknown object\n", "__dev_pm_qos_remove_request"))
		return -EINVAL;
	if (!qos_valid(req->dev->power.qos))
		return -ENODEV;
	trace_dev_pm_qos_remove_request(dev_name(req->dev), req->type, PM_QOS_DEFAULT_VALUE);
	int ret = apply_constraint(req, PM_QOS_REMOVE_REQ, PM_QOS_DEFAULT_VALUE);
	// Must follow apply_constraint, which still needs the device and type. Clearing the request
	// makes it inactive, so it may be added again.
	memset(req, 0, sizeof(*req));
	return ret;
}

// Only for requests allocated in this file for user space; a request embedded in a caller's
// structure must not come here, as it is freed.
void __dev_pm_qos_drop_user_request(struct dev_pm_qos_request *req)
{
	__dev_pm_qos_remove_request(req);
	kfree(req);
}

// Caller holds dev_pm_qos_mtx. The slot is emptied before the request is freed, so nothing can
// find the old pointer there, and an empty slot is accepted quietly. The frequency kinds have no
// user slot and give a warning.
void dev_pm_qos_drop_user_request(struct device *dev, enum dev_pm_qos_req_type type)
{
	struct dev_pm_qos *qos = dev->power.qos;
	if (!qos_valid(qos))
		return;
	struct dev_pm_qos_request *req = nullptr;
	switch (type) {
	case DEV_PM_QOS_RESUME_LATENCY:
		req = qos->resume_latency_req;
		qos->resume_latency_req = nullptr;
		break;
	case DEV_PM_QOS_LATENCY_TOLERANCE:
		req = qos->latency_tolerance_req;
		qos->latency_tolerance_req = nullptr;
		break;
	case DEV_PM_QOS_FLAGS:
		req = qos->flags_req;
		qos->flags_req = nullptr;
		break;
	default:
		WARN_ON(1);
		return;
	}
	if (req)
		__dev_pm_qos_drop_user_request(req);
}

} // namespace

// Returns a negative error, 0 if the aggregate stayed the same, or a positive value if it changed,
// so callers must test for ret < 0 and not for nonzero.
int dev_pm_qos_add_request(struct device *dev, struct dev_pm_qos_request *req, enum dev_pm_qos_req_type type,
			   s32 value)
{
	mutex_lock(&dev_pm_qos_mtx);
	int ret = __dev_pm_qos_add_request(dev, req, type, value);
	mutex_unlock(&dev_pm_qos_mtx);
	return ret;
}
EXPORT_SYMBOL_GPL(dev_pm_qos_add_request);

int dev_pm_qos_update_request(struct dev_pm_qos_request *req, s32 new_value)
{
	mutex_lock(&dev_pm_qos_mtx);
	int ret = __dev_pm_qos_update_request(req, new_value);
	mutex_unlock(&dev_pm_qos_mtx);
	return ret;
}
EXPORT_SYMBOL_GPL(dev_pm_qos_update_request);

// Once this succeeds the request is zeroed and its owner may free or reuse it.
int dev_pm_qos_remove_request(struct dev_pm_qos_request *req)
{
	mutex_lock(&dev_pm_qos_mtx);
	int ret = __dev_pm_qos_remove_request(req);
	mutex_unlock(&dev_pm_qos_mtx);
	return ret;
}
EXPORT_SYMBOL_GPL(dev_pm_qos_remove_request);

// Creates the object when needed, so a notifier can be registered before the first request exists.
int dev_pm_qos_add_notifier(struct device *dev, struct notifier_block *notifier, enum dev_pm_qos_req_type type)
{
	int ret = 0;
	mutex_lock(&dev_pm_qos_mtx);
	ret = dev_pm_qos_object(dev);
	if (ret)
		goto unlock;
	{
		// The block ends chain's scope before the label, since C++ does not allow a goto past an
		// initialised variable that is still in scope.
		struct blocking_notifier_head *chain = qos_chain(dev->power.qos, type);
		ret = chain ? blocking_notifier_chain_register(chain, notifier) : -EINVAL;
	}
unlock:
	mutex_unlock(&dev_pm_qos_mtx);
	return ret;
}
EXPORT_SYMBOL_GPL(dev_pm_qos_add_notifier);

int dev_pm_qos_remove_notifier(struct device *dev, struct notifier_block *notifier, enum dev_pm_qos_req_type type)
{
	int ret = 0;
	mutex_lock(&dev_pm_qos_mtx);
	// With no object there is no chain left to leave, so this counts as success and returns 0.
	if (!qos_valid(dev->power.qos))
		goto unlock;
	{
		struct blocking_notifier_head *chain = qos_chain(dev->power.qos, type);
		ret = chain ? blocking_notifier_chain_unregister(chain, notifier) : -EINVAL;
	}
unlock:
	mutex_unlock(&dev_pm_qos_mtx);
	return ret;
}
EXPORT_SYMBOL_GPL(dev_pm_qos_remove_notifier);

// Puts the request on the nearest ancestor that can use it, not on dev itself. For a resume
// latency that is the first one with ignore_children set: if the parent lacks it and the
// grandparent has it, the grandparent gets the request. For a latency tolerance it is the first
// with the callback. Without a match the result is -ENODEV.
int dev_pm_qos_add_ancestor_request(struct device *dev, struct dev_pm_qos_request *req,
				    enum dev_pm_qos_req_type type, s32 value)
{
	struct device *ancestor = dev->parent;
	int ret = -ENODEV;
	switch (type) {
	case DEV_PM_QOS_RESUME_LATENCY:
		while (ancestor && !ancestor->power.ignore_children)
			ancestor = ancestor->parent;
		break;
	case DEV_PM_QOS_LATENCY_TOLERANCE:
		while (ancestor && !ancestor->power.set_latency_tolerance)
			ancestor = ancestor->parent;
		break;
	default:
		ancestor = nullptr;
	}
	if (ancestor)
		ret = dev_pm_qos_add_request(ancestor, req, type, value);
	// Leaves the request inactive after any failure, including when no ancestor was found and the
	// add was never tried.
	if (ret < 0)
		req->dev = nullptr;
	return ret;
}
EXPORT_SYMBOL_GPL(dev_pm_qos_add_ancestor_request);

// Takes no lock, so the caller must hold dev->power.lock to keep the object from being freed
// during the read.
s32 __dev_pm_qos_resume_latency(struct device *dev)
{
	struct dev_pm_qos *qos = dev->power.qos;
	return qos_valid(qos) ? pm_qos_read_value(&qos->resume_latency) : PM_QOS_RESUME_LATENCY_NO_CONSTRAINT;
}

s32 dev_pm_qos_read_value(struct device *dev, enum dev_pm_qos_req_type type)
{
	unsigned long flags;
	s32 ret;
	// Held over both the pointer load and the read: destroy swaps the pointer under this lock and
	// frees the object afterwards. Saving the interrupt state lets this be called with interrupts
	// already off.
	spin_lock_irqsave(&dev->power.lock, flags);
	struct dev_pm_qos *qos = dev->power.qos;
	switch (type) {
	case DEV_PM_QOS_RESUME_LATENCY:
		ret = qos_valid(qos) ? pm_qos_read_value(&qos->resume_latency) : PM_QOS_RESUME_LATENCY_NO_CONSTRAINT;
		break;
	case DEV_PM_QOS_MIN_FREQUENCY:
		ret = qos_valid(qos) ? freq_qos_read_value(&qos->freq, FREQ_QOS_MIN) : FREQ_QOS_MIN_DEFAULT_VALUE;
		break;
	case DEV_PM_QOS_MAX_FREQUENCY:
		ret = qos_valid(qos) ? freq_qos_read_value(&qos->freq, FREQ_QOS_MAX) : FREQ_QOS_MAX_DEFAULT_VALUE;
		break;
	default:
		WARN_ON(1);
		ret = 0;
	}
	spin_unlock_irqrestore(&dev->power.lock, flags);
	return ret;
}

// Caller holds dev->power.lock, as dev_pm_qos_flags does.
enum pm_qos_flags_status __dev_pm_qos_flags(struct device *dev, s32 mask)
{
	return qos_flags_status(dev->power.qos, mask);
}

enum pm_qos_flags_status dev_pm_qos_flags(struct device *dev, s32 mask)
{
	unsigned long irqflags;
	spin_lock_irqsave(&dev->power.lock, irqflags);
	enum pm_qos_flags_status ret = __dev_pm_qos_flags(dev, mask);
	spin_unlock_irqrestore(&dev->power.lock, irqflags);
	return ret;
}
EXPORT_SYMBOL_GPL(dev_pm_qos_flags);

namespace {

// A request user space owns through an attribute group: added, then published in its slot of
// the device's object (unless the object is gone or user space has one already), then shown.
// With hold the device is resumed from the add to the end, so that a domain acting on the
// flags sees them in place.
int expose_user_request(struct device *dev, enum dev_pm_qos_req_type type, s32 value,
			struct dev_pm_qos_request *dev_pm_qos::*slot, int (*add_group)(struct device *), bool hold)
{
	auto *req = static_cast<struct dev_pm_qos_request *>(kzalloc(sizeof(struct dev_pm_qos_request), GFP_KERNEL));
	if (!req)
		return -ENOMEM;
	int ret = dev_pm_qos_add_request(dev, req, type, value);
	if (ret < 0) {
		kfree(req);
		return ret;
	}
	if (hold)
		pm_runtime_get_sync(dev);
	mutex_lock(&dev_pm_qos_sysfs_mtx);
	mutex_lock(&dev_pm_qos_mtx);
	// The add released the mutex, so the object may have been destroyed or another caller may have
	// filled the slot since then.
	if (!qos_valid(dev->power.qos))
		ret = -ENODEV;
	else if (dev->power.qos->*slot)
		ret = -EEXIST;
	// Tests for a negative value because ret may still hold the positive result of a successful
	// add.
	if (ret < 0) {
		__dev_pm_qos_remove_request(req);
		kfree(req);
		mutex_unlock(&dev_pm_qos_mtx);
		goto out;
	}
	dev->power.qos->*slot = req;
	mutex_unlock(&dev_pm_qos_mtx);
	// The slot is filled before the files appear, so a handler finds its request. The assignment
	// also replaces a positive add result, making success 0.
	ret = add_group(dev);
	if (ret) {
		mutex_lock(&dev_pm_qos_mtx);
		dev_pm_qos_drop_user_request(dev, type);
		mutex_unlock(&dev_pm_qos_mtx);
	}
out:
	mutex_unlock(&dev_pm_qos_sysfs_mtx);
	if (hold)
		pm_runtime_put(dev);
	return ret;
}

} // namespace

int dev_pm_qos_expose_latency_limit(struct device *dev, s32 value)
{
	if (!device_is_registered(dev) || value < 0)
		return -EINVAL;
	return expose_user_request(dev, DEV_PM_QOS_RESUME_LATENCY, value, &dev_pm_qos::resume_latency_req,
				   pm_qos_sysfs_add_resume_latency, false);
}
EXPORT_SYMBOL_GPL(dev_pm_qos_expose_latency_limit);

// The files go before the request, so user space has no way left to reach it when it is freed.
void dev_pm_qos_hide_latency_limit(struct device *dev)
{
	mutex_lock(&dev_pm_qos_sysfs_mtx);
	pm_qos_sysfs_remove_resume_latency(dev);
	mutex_lock(&dev_pm_qos_mtx);
	if (qos_valid(dev->power.qos) && dev->power.qos->resume_latency_req)
		dev_pm_qos_drop_user_request(dev, DEV_PM_QOS_RESUME_LATENCY);
	mutex_unlock(&dev_pm_qos_mtx);
	mutex_unlock(&dev_pm_qos_sysfs_mtx);
}
EXPORT_SYMBOL_GPL(dev_pm_qos_hide_latency_limit);

int dev_pm_qos_expose_flags(struct device *dev, s32 val)
{
	if (!device_is_registered(dev))
		return -EINVAL;
	return expose_user_request(dev, DEV_PM_QOS_FLAGS, val, &dev_pm_qos::flags_req, pm_qos_sysfs_add_flags, true);
}
EXPORT_SYMBOL_GPL(dev_pm_qos_expose_flags);

// The device is held resumed until the flags are gone, matching the hold taken when they are
// exposed.
void dev_pm_qos_hide_flags(struct device *dev)
{
	pm_runtime_get_sync(dev);
	mutex_lock(&dev_pm_qos_sysfs_mtx);
	pm_qos_sysfs_remove_flags(dev);
	mutex_lock(&dev_pm_qos_mtx);
	if (qos_valid(dev->power.qos) && dev->power.qos->flags_req)
		dev_pm_qos_drop_user_request(dev, DEV_PM_QOS_FLAGS);
	mutex_unlock(&dev_pm_qos_mtx);
	mutex_unlock(&dev_pm_qos_sysfs_mtx);
	pm_runtime_put(dev);
}
EXPORT_SYMBOL_GPL(dev_pm_qos_hide_flags);

// Changes only the bits in mask within user space's request, which must have been exposed first or
// the result is -EINVAL. From flags 0x1, setting mask 0x2 gives 0x3; clearing mask 0x1 from that
// gives 0x2.
int dev_pm_qos_update_flags(struct device *dev, s32 mask, bool set)
{
	int ret;
	pm_runtime_get_sync(dev);
	mutex_lock(&dev_pm_qos_mtx);
	if (!qos_valid(dev->power.qos) || !dev->power.qos->flags_req) {
		ret = -EINVAL;
	} else {
		s32 value = dev->power.qos->flags_req->data.flr.flags;
		value = set ? (value | mask) : (value & ~mask);
		ret = __dev_pm_qos_update_request(dev->power.qos->flags_req, value);
	}
	mutex_unlock(&dev_pm_qos_mtx);
	pm_runtime_put(dev);
	return ret;
}

// Reports what user space asked for, not the aggregate, which other requests may have made
// stricter.
s32 dev_pm_qos_get_user_latency_tolerance(struct device *dev)
{
	mutex_lock(&dev_pm_qos_mtx);
	s32 ret = qos_valid(dev->power.qos) && dev->power.qos->latency_tolerance_req
			  ? dev->power.qos->latency_tolerance_req->data.pnode.prio
			  : PM_QOS_LATENCY_TOLERANCE_NO_CONSTRAINT;
	mutex_unlock(&dev_pm_qos_mtx);
	return ret;
}

// Creates, changes or drops the user request according to val. A negative value drops an existing
// one; with none present, only the no-constraint value is accepted as a harmless no-op, and other
// negative values give -EINVAL.
int dev_pm_qos_update_user_latency_tolerance(struct device *dev, s32 val)
{
	int ret = 0;
	mutex_lock(&dev_pm_qos_mtx);
	if (!qos_valid(dev->power.qos) || !dev->power.qos->latency_tolerance_req) {
		if (val < 0) {
			ret = val == PM_QOS_LATENCY_TOLERANCE_NO_CONSTRAINT ? 0 : -EINVAL;
			goto out;
		}
		auto *req =
			static_cast<struct dev_pm_qos_request *>(kzalloc(sizeof(struct dev_pm_qos_request), GFP_KERNEL));
		if (!req) {
			ret = -ENOMEM;
			goto out;
		}
		// Also covers a destroyed object, for which it returns -ENODEV, and a device without the
		// callback, which gives -EINVAL.
		ret = __dev_pm_qos_add_request(dev, req, DEV_PM_QOS_LATENCY_TOLERANCE, val);
		if (ret < 0) {
			kfree(req);
			goto out;
		}
		dev->power.qos->latency_tolerance_req = req;
	} else if (val < 0) {
		dev_pm_qos_drop_user_request(dev, DEV_PM_QOS_LATENCY_TOLERANCE);
		ret = 0;
	} else {
		ret = __dev_pm_qos_update_request(dev->power.qos->latency_tolerance_req, val);
	}
out:
	mutex_unlock(&dev_pm_qos_mtx);
	return ret;
}
EXPORT_SYMBOL_GPL(dev_pm_qos_update_user_latency_tolerance);

// Only shows the files; no request is made until dev_pm_qos_update_user_latency_tolerance receives
// a non-negative value.
int dev_pm_qos_expose_latency_tolerance(struct device *dev)
{
	if (!dev->power.set_latency_tolerance)
		return -EINVAL;
	mutex_lock(&dev_pm_qos_sysfs_mtx);
	int ret = pm_qos_sysfs_add_latency_tolerance(dev);
	mutex_unlock(&dev_pm_qos_sysfs_mtx);
	return ret;
}
EXPORT_SYMBOL_GPL(dev_pm_qos_expose_latency_tolerance);

void dev_pm_qos_hide_latency_tolerance(struct device *dev)
{
	mutex_lock(&dev_pm_qos_sysfs_mtx);
	pm_qos_sysfs_remove_latency_tolerance(dev);
	mutex_unlock(&dev_pm_qos_sysfs_mtx);
	// Dropping the request may call set_latency_tolerance, so the device is resumed first.
	pm_runtime_get_sync(dev);
	mutex_lock(&dev_pm_qos_mtx);
	dev_pm_qos_drop_user_request(dev, DEV_PM_QOS_LATENCY_TOLERANCE);
	mutex_unlock(&dev_pm_qos_mtx);
	pm_runtime_put(dev);
}
EXPORT_SYMBOL_GPL(dev_pm_qos_hide_latency_tolerance);

// Ends QoS for the device for good: files, then user requests, then the remaining requests, then
// the object. Both mutexes are held throughout the teardown of the requests, so none can be added
// meanwhile.
void dev_pm_qos_constraints_destroy(struct device *dev)
{
	mutex_lock(&dev_pm_qos_sysfs_mtx);
	pm_qos_sysfs_remove_resume_latency(dev);
	pm_qos_sysfs_remove_flags(dev);
	mutex_lock(&dev_pm_qos_mtx);
	// These must go before the list walks below, which only unlink and zero a request; the
	// allocations made for user space have to be freed as well.
	dev_pm_qos_drop_user_request(dev, DEV_PM_QOS_RESUME_LATENCY);
	dev_pm_qos_drop_user_request(dev, DEV_PM_QOS_FLAGS);

	struct dev_pm_qos *qos = dev->power.qos;
	if (!qos_valid(qos))
		goto out;

	// Requests owned by other code stay with their owners, now inactive.
	{
		struct dev_pm_qos_request *req, *tmp;
		// The safe form fetches the next entry beforehand, as the memset wipes the links of the
		// current one. Removals can still change the aggregate and run notifiers, so the chain
		// must stay allocated until all the walks are done.
		plist_for_each_entry_safe(req, tmp, &qos->resume_latency.list, data.pnode) {
			apply_constraint(req, PM_QOS_REMOVE_REQ, PM_QOS_DEFAULT_VALUE);
			memset(req, 0, sizeof(*req));
		}
		plist_for_each_entry_safe(req, tmp, &qos->latency_tolerance.list, data.pnode) {
			apply_constraint(req, PM_QOS_REMOVE_REQ, PM_QOS_DEFAULT_VALUE);
			memset(req, 0, sizeof(*req));
		}
		plist_for_each_entry_safe(req, tmp, &qos->freq.min_freq.list, data.freq.pnode) {
			apply_constraint(req, PM_QOS_REMOVE_REQ, FREQ_QOS_MIN_DEFAULT_VALUE);
			memset(req, 0, sizeof(*req));
		}
		plist_for_each_entry_safe(req, tmp, &qos->freq.max_freq.list, data.freq.pnode) {
			apply_constraint(req, PM_QOS_REMOVE_REQ, FREQ_QOS_MAX_DEFAULT_VALUE);
			memset(req, 0, sizeof(*req));
		}
		list_for_each_entry_safe(req, tmp, &qos->flags.list, data.flr.node) {
			apply_constraint(req, PM_QOS_REMOVE_REQ, PM_QOS_DEFAULT_VALUE);
			memset(req, 0, sizeof(*req));
		}
	}
	spin_lock_irq(&dev->power.lock);
	// An error pointer rather than null, so that dev_pm_qos_object refuses to build a new object.
	// Once the lock is released new readers see the error pointer and earlier ones have finished,
	// which is why the freeing comes after.
	dev->power.qos = static_cast<struct dev_pm_qos *>(ERR_PTR(-ENODEV));
	spin_unlock_irq(&dev->power.lock);
	// The chain is a separate allocation reached through qos, so it is freed first.
	kfree(qos->resume_latency.notifiers);
	kfree(qos);
out:
	mutex_unlock(&dev_pm_qos_mtx);
	mutex_unlock(&dev_pm_qos_sysfs_mtx);
}
