// Wake interrupts: an interrupt that wakes a runtime-suspended device, or the suspended
// system, on the device's behalf. A dedicated one is requested here, kept disabled while the
// device is active and enabled while it is runtime-suspended.
#include "../base.h"

#include <ombri/bug.h>
#include <ombri/export.h>
#include <ombri/interrupt.h>
#include <ombri/irq.h>
#include <ombri/kasprintf.h>
#include <ombri/pm_runtime.h>
#include <ombri/pm_wakeup.h>
#include <ombri/slab.h>
#include <ombri/string.h>

// The record of a device's wake interrupt.
struct wake_irq {
	struct device *dev;
	// Holds the WAKE_IRQ_DEDICATED bits. It stays 0 for an interrupt the driver requested itself,
	// and the enable, disable and free steps below then leave that interrupt alone.
	unsigned int status;
	int irq;
	// Set for a dedicated interrupt alone, and null otherwise. The interrupt core keeps the
	// pointer for as long as the interrupt is requested, so it is freed after free_irq().
	const char *name;
};

namespace {

constexpr unsigned int WAKE_IRQ_DEDICATED_ALLOCATED = 1U << 0;
// Set once runtime PM has taken over switching the interrupt; until then wake_irq_runtime_enable()
// without take_over and wake_irq_runtime_disable() do nothing.
constexpr unsigned int WAKE_IRQ_DEDICATED_MANAGED = 1U << 1;

bool wake_irq_warned;

// Links the record to the device and, if it has one, to its wakeup source. A device holds one
// record: a second gets -EEXIST, and on failure the caller still owns wirq and frees it.
int wake_irq_attach(struct device *dev, int irq, struct wake_irq *wirq)
{
	(void)irq;
	if (!dev || !wirq)
		return -EINVAL;
	unsigned long flags;
	spin_lock_irqsave(&dev->power.lock, flags);
	if (dev->power.wakeirq) {
		spin_unlock_irqrestore(&dev->power.lock, flags);
		// Said once in the system's life: a driver that does it once does it on every probe.
		if (!wake_irq_warned) {
			wake_irq_warned = true;
			WARN(1, "%s %s: wake irq already initialized\n", dev->driver ? dev->driver->name : "",
			     dev_name(dev));
		}
		return -EEXIST;
	}
	dev->power.wakeirq = wirq;
	// Without a wakeup source this does nothing; device_wakeup_enable() makes the link later from
	// power.wakeirq, so the two calls may come in either order.
	wakeup_attach_wake_irq(dev, wirq);
	spin_unlock_irqrestore(&dev->power.lock, flags);
	return 0;
}

// Runs in a thread because the resume below is synchronous and may sleep. A failed resume is
// logged, yet the interrupt still counts as handled.
irqreturn_t handle_threaded_wake_irq(int irq, void *_wirq)
{
	auto *wirq = static_cast<struct wake_irq *>(_wirq);
	// The suspended system is being woken: report the event, which may abort the suspend.
	if (irqd_is_wakeup_set(irq_get_irq_data((unsigned int)irq))) {
		// A timeout of 0 registers the event and ends it at once, which is enough to change the
		// count a sleep compares.
		pm_wakeup_dev_event(wirq->dev, 0, false);
		return IRQ_HANDLED;
	}
	int res = __pm_runtime_resume(wirq->dev, 0);
	if (res < 0)
		dev_warn(wirq->dev, "wake IRQ with no resume: %i\n", res);
	return IRQ_HANDLED;
}

} // namespace

int dev_pm_set_wake_irq(struct device *dev, int irq)
{
	if (irq < 0)
		return -EINVAL;
	auto *wirq = static_cast<struct wake_irq *>(kzalloc(sizeof(struct wake_irq), GFP_KERNEL));
	if (!wirq)
		return -ENOMEM;
	wirq->dev = dev;
	wirq->irq = irq;
	int err = wake_irq_attach(dev, irq, wirq);
	if (err)
		kfree(wirq);
	return err;
}
EXPORT_SYMBOL_GPL(dev_pm_set_wake_irq);

int dev_pm_set_dedicated_wake_irq(struct device *dev, int irq)
{
	if (irq < 0)
		return -EINVAL;
	auto *wirq = static_cast<struct wake_irq *>(kzalloc(sizeof(struct wake_irq), GFP_KERNEL));
	if (!wirq)
		return -ENOMEM;
	wirq->name = kasprintf(GFP_KERNEL, "%s:wakeup", dev_name(dev));
	if (!wirq->name) {
		kfree(wirq);
		return -ENOMEM;
	}
	wirq->dev = dev;
	wirq->irq = irq;
	// Must come before the request, which would otherwise enable the interrupt. The disable depth
	// therefore starts at 1.
	irq_set_status_flags((unsigned int)irq, IRQ_NOAUTOEN);
	// Disabled at once, not lazily: a wake source must not fire while the device is active.
	irq_set_status_flags((unsigned int)irq, IRQ_DISABLE_UNLAZY);
	int err = request_threaded_irq((unsigned int)irq, nullptr, handle_threaded_wake_irq, IRQF_ONESHOT, wirq->name,
				       wirq);
	if (err)
		goto err_free_name;
	err = wake_irq_attach(dev, irq, wirq);
	if (err)
		goto err_free_irq;
	// The runtime and sleep helpers skip the interrupt until this bit is set.
	wirq->status = WAKE_IRQ_DEDICATED_ALLOCATED;
	return 0;

err_free_irq:
	// The interrupt goes first, since it still refers to both the record and its name.
	free_irq((unsigned int)irq, wirq);
err_free_name:
	kfree(wirq->name);
	kfree(wirq);
	return err;
}
EXPORT_SYMBOL_GPL(dev_pm_set_dedicated_wake_irq);

void dev_pm_clear_wake_irq(struct device *dev)
{
	struct wake_irq *wirq = dev->power.wakeirq;
	if (!wirq)
		return;
	unsigned long flags;
	spin_lock_irqsave(&dev->power.lock, flags);
	// Unlinked from the source as well, so that arming for a sleep no longer finds a record about
	// to be freed.
	wakeup_detach_wake_irq(dev);
	dev->power.wakeirq = nullptr;
	spin_unlock_irqrestore(&dev->power.lock, flags);
	if (wirq->status & WAKE_IRQ_DEDICATED_ALLOCATED) {
		free_irq((unsigned int)wirq->irq, wirq);
		wirq->status &= ~(WAKE_IRQ_DEDICATED_ALLOCATED | WAKE_IRQ_DEDICATED_MANAGED);
	}
	kfree(wirq->name);
	kfree(wirq);
}
EXPORT_SYMBOL_GPL(dev_pm_clear_wake_irq);

void dev_pm_enable_wake_irq(struct device *dev)
{
	struct wake_irq *wirq = dev->power.wakeirq;
	if (wirq && (wirq->status & WAKE_IRQ_DEDICATED_ALLOCATED))
		enable_irq((unsigned int)wirq->irq);
}
EXPORT_SYMBOL_GPL(dev_pm_enable_wake_irq);

void dev_pm_disable_wake_irq(struct device *dev)
{
	// The nosync form does not wait for a running handler. The handler itself resumes the device,
	// so waiting for it on that path would deadlock.
	struct wake_irq *wirq = dev->power.wakeirq;
	if (wirq && (wirq->status & WAKE_IRQ_DEDICATED_ALLOCATED))
		disable_irq_nosync((unsigned int)wirq->irq);
}
EXPORT_SYMBOL_GPL(dev_pm_disable_wake_irq);

// The first call with take_over hands the interrupt to runtime PM. Enables nest: the depth of 1
// left by the request drops to 0 here, and wake_irq_runtime_disable() brings it back to 1.
void wake_irq_runtime_enable(struct device *dev, bool take_over)
{
	struct wake_irq *wirq = dev->power.wakeirq;
	if (!wirq || !(wirq->status & WAKE_IRQ_DEDICATED_ALLOCATED))
		return;
	if (wirq->status & WAKE_IRQ_DEDICATED_MANAGED) {
		enable_irq((unsigned int)wirq->irq);
	} else if (take_over) {
		wirq->status |= WAKE_IRQ_DEDICATED_MANAGED;
		enable_irq((unsigned int)wirq->irq);
	}
}

void wake_irq_runtime_disable(struct device *dev)
{
	struct wake_irq *wirq = dev->power.wakeirq;
	if (!wirq || !(wirq->status & WAKE_IRQ_DEDICATED_ALLOCATED))
		return;
	if (wirq->status & WAKE_IRQ_DEDICATED_MANAGED)
		disable_irq_nosync((unsigned int)wirq->irq);
}

// An active device has its dedicated interrupt at depth 1, so it is enabled here. For a
// runtime-suspended one the depth is already 0, and another enable would be unbalanced.
void wake_irq_arm_for_sleep(struct wake_irq *wirq)
{
	if (!wirq)
		return;
	if (device_may_wakeup(wirq->dev)) {
		// Runtime PM enabled it already when the device suspended.
		if ((wirq->status & WAKE_IRQ_DEDICATED_ALLOCATED) && !pm_runtime_status_suspended(wirq->dev))
			enable_irq((unsigned int)wirq->irq);
		enable_irq_wake((unsigned int)wirq->irq);
	}
}

// Undoes the arming in reverse order. It tests the same conditions again, so the pair balances as
// long as the wakeup setting and the runtime status are the same at both calls.
void wake_irq_disarm_after_sleep(struct wake_irq *wirq)
{
	if (!wirq)
		return;
	if (device_may_wakeup(wirq->dev)) {
		disable_irq_wake((unsigned int)wirq->irq);
		if ((wirq->status & WAKE_IRQ_DEDICATED_ALLOCATED) && !pm_runtime_status_suspended(wirq->dev))
			disable_irq_nosync((unsigned int)wirq->irq);
	}
}
