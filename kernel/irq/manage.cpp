// Installing and removing handlers: normal, shared, per-CPU and NMI lines.
#include "internals.h"

#include <ombri/errno.h>
#include <ombri/module.h>
#include <ombri/preempt.h>
#include <ombri/slab.h>

namespace {

// Takes requests for a line, links an irqaction into the line's list and undoes all of it on
// removal. The entry points check the rules of their kind of line and meet in irq_action_request,
// which takes the chip's power reference and calls irq_action_install for threads, resources, flag
// checks and start-up. An installed action holds that power reference and a module reference, and
// the removal paths give both back. Ordinary removal keeps request_mutex for the whole job, so an
// install cannot slip in between shutting a line down and releasing its resources; NMI and per-CPU
// lines have shorter removal paths.
struct irqaction *irq_action_alloc(irq_handler_t handler, irq_handler_t thread_fn, unsigned long flags,
				   const char *name, void *dev_id)
{
	struct irqaction *action = static_cast<struct irqaction *>(kzalloc(sizeof(*action), GFP_KERNEL));
	if (!action)
		return nullptr;
	action->handler = handler;
	action->thread_fn = thread_fn;
	action->flags = (unsigned int)flags;
	action->name = name;
	action->dev_id = dev_id;
	return action;
}

void irq_action_threads_stop(struct irqaction *action)
{
	irq_thread_stop(action);
	if (action->secondary)
		irq_thread_stop(action->secondary);
}

int irq_action_install(unsigned int irq, struct irq_desc *desc, struct irqaction *action)
{
	if (desc->irq_data.chip == &no_irq_chip)
		return -ENOSYS;
	if (!try_module_get(desc->owner))
		return -ENODEV;

	int ret = 0;
	action->irq = irq;
	// Without a trigger in the request, the action inherits the line's current type, so the
	// sharing check further down compares real settings.
	if (!(action->flags & IRQF_TRIGGER_MASK))
		action->flags |= irqd_get_trigger_type(&desc->irq_data);

	bool nested = desc_has_status(desc, IRQ_NESTED_THREAD);
	if (nested) {
		if (!action->thread_fn) {
			ret = -EINVAL;
			goto out_mput;
		}
		// The parent's thread runs the thread functions; no hard handler is ever called.
		action->handler = irq_nested_primary_trap;
	} else {
		if (!desc_has_status(desc, IRQ_NOTHREAD)) {
			// Forced threading can add a secondary action, which then needs a thread of its own.
			// Threads are created before any lock is taken because creating them can sleep.
			ret = irq_force_thread_setup(action);
			if (ret)
				goto out_mput;
		}
		if (action->thread_fn) {
			ret = irq_thread_create(action, irq, false);
			if (ret)
				goto out_mput;
			if (action->secondary) {
				ret = irq_thread_create(action->secondary, irq, true);
				if (ret)
					goto out_thread;
			}
		}
	}

	// Such a chip does not need the line kept masked until the thread is done. The flag is dropped
	// before the sharing check and before a thread_mask bit would be handed out.
	if (desc->irq_data.chip->flags & IRQCHIP_ONESHOT_SAFE)
		action->flags &= ~IRQF_ONESHOT;

	// The lock order is request_mutex, then the chip's bus lock, then desc->lock, and
	// irq_action_remove follows it as well. The bus lock may sleep, so it cannot be taken inside
	// the raw spinlock.
	mutex_lock(&desc->request_mutex);
	{
		struct irq_chip *chip = desc->irq_data.chip;
		if (chip->irq_bus_lock)
			chip->irq_bus_lock(&desc->irq_data);
	}

	// Resources belong to the line and not to one action, so only the first action asks for them.
	// request_mutex keeps desc->action from changing between this test and the install.
	if (!desc->action && desc->irq_data.chip->irq_request_resources) {
		ret = desc->irq_data.chip->irq_request_resources(&desc->irq_data);
		if (ret) {
			pr_err("genirq: Failed to request resources for %s (irq %d) on irqchip %s\n", action->name, irq,
			       desc->irq_data.chip->name);
			goto out_bus_unlock;
		}
	}

	{
		unsigned long flags;
		raw_spin_lock_irqsave(&desc->lock, flags);
		struct irqaction *old = desc->action;
		struct irqaction **old_ptr = &desc->action;
		unsigned long thread_mask = 0;
		bool shared = false;
		struct irq_data *d = &desc->irq_data;

		if (old) {
			if (desc_istate(desc) & IRQS_NMI_LINE) {
				pr_err("genirq: Invalid attempt to share NMI for %s (irq %d) on irqchip %s.\n", action->name,
				       irq, d->chip->name);
				ret = -EINVAL;
				goto out_unlock;
			}
			unsigned int oldtype;
			// When no default trigger has been recorded yet, the newcomer's type is adopted as the
			// line's, and the trigger comparison below then passes.
			if (irqd_has(d, IRQD_DEFAULT_TRIGGER_SET)) {
				oldtype = irqd_get_trigger_type(d);
			} else {
				oldtype = action->flags & IRQF_TRIGGER_MASK;
				irqd_clear(d, IRQD_TRIGGER_MASK);
				irqd_set(d, oldtype | IRQD_DEFAULT_TRIGGER_SET);
			}
			// Both sides must allow sharing, and they must agree on trigger, oneshot and per-CPU.
			// The exclusive-or is nonzero exactly when one side has the flag and the other has
			// not.
			if (!((old->flags & action->flags) & IRQF_SHARED) || oldtype != (action->flags & IRQF_TRIGGER_MASK) ||
			    ((old->flags ^ action->flags) & IRQF_ONESHOT) || ((old->flags ^ action->flags) & IRQF_PERCPU)) {
				if (!(action->flags & IRQF_PROBE_SHARED))
					pr_err("genirq: Flags mismatch irq %d. %08x (%s) vs. %08x (%s)\n", irq, action->flags,
					       action->name, old->flags, old->name);
				ret = -EBUSY;
				goto out_unlock;
			}
			// One walk collects the thread bits in use and finds the tail, where the new action
			// will be linked.
			do {
				thread_mask |= old->thread_mask;
				old_ptr = &old->next;
				old = *old_ptr;
			} while (old);
			shared = true;
		}

		if (action->flags & IRQF_ONESHOT) {
			// A full mask must be caught first, because ffz has no defined result when no zero bit
			// is left.
			if (thread_mask == ~0UL) {
				ret = -EBUSY;
				goto out_unlock;
			}
			// Each oneshot action on the line gets a bit of its own: with 0b0101 in use, ffz
			// returns 1 and the new mask is 0b0010.
			action->thread_mask = 1UL << ffz(thread_mask);
		} else if (action->handler == irq_primary_wake_handler && !(d->chip->flags & IRQCHIP_ONESHOT_SAFE)) {
			// Without oneshot, a level line would fire again before the thread ran.
			pr_err("genirq: Threaded irq requested with handler=NULL and !ONESHOT for irq %d\n", irq);
			ret = -EINVAL;
			goto out_unlock;
		}

		// Only the first action programs the line. Trigger, activation and the clearing of old
		// state come before start-up, since interrupts can arrive from then on.
		if (!shared) {
			if (action->flags & IRQF_TRIGGER_MASK) {
				ret = irq_line_set_trigger(desc, action->flags & IRQF_TRIGGER_MASK);
				if (ret)
					goto out_unlock;
			}
			ret = irq_line_activate(desc);
			if (ret)
				goto out_unlock;
			desc_istate(desc) &= ~(IRQS_AUTODETECT | IRQS_SPURIOUS_OFF | IRQS_ONESHOT_LINE | IRQS_WAITING);
			irqd_clear(d, IRQD_IRQ_INPROGRESS);
			if (action->flags & IRQF_PERCPU) {
				irqd_set(d, IRQD_PER_CPU);
				desc_status(desc) |= IRQ_PER_CPU;
			}
			if (action->flags & IRQF_ONESHOT)
				desc_istate(desc) |= IRQS_ONESHOT_LINE;
			if (action->flags & IRQF_NOBALANCING) {
				desc_status(desc) |= IRQ_NO_BALANCING;
				irqd_set(d, IRQD_NO_BALANCING);
			}
			if (!desc_has_status(desc, IRQ_NOAUTOEN)) {
				irq_line_startup(desc, true, false);
			} else {
				// A shared line the first driver does not start would starve the others.
				WARN_ON_ONCE(action->flags & IRQF_SHARED);
				// The line stays off with a depth of 1, so the driver's first enable_irq takes the
				// branch of irq_depth_dec that starts it.
				desc->depth = 1;
			}
		} else if (action->flags & IRQF_TRIGGER_MASK) {
			unsigned int nmsk = action->flags & IRQF_TRIGGER_MASK;
			unsigned int omsk = irqd_get_trigger_type(d);
			if (nmsk != omsk)
				pr_warn("genirq: irq %d uses trigger mode %u; requested %u\n", irq, omsk, nmsk);
		}

		*old_ptr = action;
		irq_account_action_pm(desc, action);
		// The counts of unhandled interrupts start afresh, so what happened before is not held
		// against the new set of handlers.
		desc->irq_count = 0;
		desc->irqs_unhandled = 0;
		// Another driver on a line the detector silenced: give the line another chance.
		if (shared && (desc_istate(desc) & IRQS_SPURIOUS_OFF)) {
			desc_istate(desc) &= ~IRQS_SPURIOUS_OFF;
			irq_depth_dec(desc);
		}
		raw_spin_unlock_irqrestore(&desc->lock, flags);
		{
			struct irq_chip *chip = desc->irq_data.chip;
			if (chip->irq_bus_sync_unlock)
				chip->irq_bus_sync_unlock(&desc->irq_data);
		}
		mutex_unlock(&desc->request_mutex);

		// Waiting for a thread to start can sleep, so it comes after every lock has been released.
		// A null action stands for no thread.
		irq_thread_start_wait(desc, action->thread ? action : nullptr);
		irq_thread_start_wait(desc, action->secondary);
		irq_proc_register(irq, desc);
		irq_proc_register_handler(action);
		return 0;

	out_unlock:
		raw_spin_unlock_irqrestore(&desc->lock, flags);
		// The new action has not been linked at this point, so an empty list means this very call
		// obtained the resources and has to return them.
		if (!desc->action && desc->irq_data.chip->irq_release_resources)
			desc->irq_data.chip->irq_release_resources(&desc->irq_data);
	}
out_bus_unlock: {
	struct irq_chip *chip = desc->irq_data.chip;
	if (chip->irq_bus_sync_unlock)
		chip->irq_bus_sync_unlock(&desc->irq_data);
}
	mutex_unlock(&desc->request_mutex);
out_thread:
	irq_action_threads_stop(action);
out_mput:
	module_put(desc->owner);
	return ret;
}

// Installs with the chip's power reference held for as long as the action is; on failure
// the reference goes, and an action the core allocated goes with it.
int irq_action_request(unsigned int irq, struct irq_desc *desc, struct irqaction *action, bool owned)
{
	int ret = irq_chip_pm_get(&desc->irq_data);
	if (ret >= 0) {
		ret = irq_action_install(irq, desc, action);
		if (!ret)
			return 0;
		irq_chip_pm_put(&desc->irq_data);
	}
	if (owned) {
		kfree(action->secondary);
		kfree(action);
	}
	return ret;
}

void irq_warn_free_context(unsigned int irq)
{
	WARN(in_interrupt(), "Trying to free IRQ %d from IRQ context!\n", irq);
}

// Returns the detached action with only its secondary freed. free_irq then frees the action
// itself, while remove_irq leaves it to the caller who supplied it.
struct irqaction *irq_action_remove(struct irq_desc *desc, void *dev_id)
{
	unsigned int irq = irq_desc_get_irq(desc);
	irq_warn_free_context(irq);

	mutex_lock(&desc->request_mutex);
	struct irq_chip *chip = desc->irq_data.chip;
	if (chip->irq_bus_lock)
		chip->irq_bus_lock(&desc->irq_data);
	unsigned long flags;
	raw_spin_lock_irqsave(&desc->lock, flags);

	// Going through the address of the link lets the head and a later entry be removed in the same
	// way. The first entry with a matching dev_id is taken, which is why actions on a shared line
	// need distinct ones.
	struct irqaction **action_ptr = &desc->action;
	struct irqaction *action;
	for (;;) {
		action = *action_ptr;
		if (!action) {
			WARN(1, "Trying to free already-free IRQ %d\n", irq);
			raw_spin_unlock_irqrestore(&desc->lock, flags);
			if (chip->irq_bus_sync_unlock)
				chip->irq_bus_sync_unlock(&desc->irq_data);
			mutex_unlock(&desc->request_mutex);
			return nullptr;
		}
		if (action->dev_id == dev_id)
			break;
		action_ptr = &action->next;
	}
	*action_ptr = action->next;
	irq_unaccount_action_pm(desc, action);
	bool last = !desc->action;
	if (last) {
		desc_status(desc) &= ~(unsigned int)IRQ_DISABLE_UNLAZY;
		irq_line_shutdown(desc);
	}
	if (WARN_ON_ONCE(desc->affinity_hint))
		desc->affinity_hint = nullptr;
	raw_spin_unlock_irqrestore(&desc->lock, flags);
	// Chips on a slow bus may write their pending changes only in this callback, so it runs before
	// the wait below; otherwise the shutdown might not have reached the hardware yet.
	if (chip->irq_bus_sync_unlock)
		chip->irq_bus_sync_unlock(&desc->irq_data);
	irq_proc_unregister_handler(desc, action);

	// No hard handler may still be using the action, and no thread may be woken for it.
	irq_sync_hard(desc, true);
	irq_action_threads_stop(action);

	// Deactivation and release are put off until now because irq_sync_hard may still ask the chip
	// for the line's state. request_mutex has been held throughout, so the list is still empty.
	if (last) {
		chip = desc->irq_data.chip;
		if (chip->irq_bus_lock)
			chip->irq_bus_lock(&desc->irq_data);
		raw_spin_lock_irqsave(&desc->lock, flags);
		irq_domain_deactivate_irq(&desc->irq_data);
		raw_spin_unlock_irqrestore(&desc->lock, flags);
		if (chip->irq_release_resources)
			chip->irq_release_resources(&desc->irq_data);
		if (chip->irq_bus_sync_unlock)
			chip->irq_bus_sync_unlock(&desc->irq_data);
	}
	mutex_unlock(&desc->request_mutex);
	irq_chip_pm_put(&desc->irq_data);
	module_put(desc->owner);
	kfree(action->secondary);
	// An action passed to setup_irq belongs to the caller and may be used again, so it must not
	// keep a pointer to freed memory.
	action->secondary = nullptr;
	return action;
}

} // namespace

int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn, unsigned long irqflags,
			 const char *devname, void *dev_id)
{
	if (irq == IRQ_NOTCONNECTED)
		return -ENOTCONN;
	// A shared request needs a dev_id because removal finds the action by it. IRQF_COND_SUSPEND is
	// accepted only together with IRQF_SHARED and never with IRQF_NO_SUSPEND.
	if (((irqflags & IRQF_SHARED) && !dev_id) || (!(irqflags & IRQF_SHARED) && (irqflags & IRQF_COND_SUSPEND)) ||
	    ((irqflags & IRQF_NO_SUSPEND) && (irqflags & IRQF_COND_SUSPEND)))
		return -EINVAL;
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc || desc_has_status(desc, IRQ_NOREQUEST))
		return -EINVAL;
	if (WARN_ON(irq_desc_is_percpu_devid(desc)))
		return -EINVAL;
	if (!handler) {
		if (!thread_fn)
			return -EINVAL;
		handler = irq_primary_wake_handler;
	}
	struct irqaction *action = irq_action_alloc(handler, thread_fn, irqflags, devname, dev_id);
	if (!action)
		return -ENOMEM;
	return irq_action_request(irq, desc, action, true);
}

int request_any_context_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name,
			    void *dev_id)
{
	if (irq == IRQ_NOTCONNECTED)
		return -ENOTCONN;
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return -EINVAL;
	if (desc_has_status(desc, IRQ_NESTED_THREAD)) {
		// On a nested line the handler is passed as the thread function, because
		// irq_action_install rejects a nested action without one. The positive return value tells
		// the driver in which context its handler will run.
		int ret = request_threaded_irq(irq, nullptr, handler, flags, name, dev_id);
		return ret ? ret : IRQC_IS_NESTED;
	}
	int ret = request_irq(irq, handler, flags, name, dev_id);
	return ret ? ret : IRQC_IS_HARDIRQ;
}

int setup_irq(unsigned int irq, struct irqaction *act)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc || WARN_ON(irq_desc_is_percpu_devid(desc)))
		return -EINVAL;
	// The false argument marks the action as the caller's property, so a failed install does not
	// free it.
	return irq_action_request(irq, desc, act, false);
}

void remove_irq(unsigned int irq, struct irqaction *act)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (desc && !WARN_ON(irq_desc_is_percpu_devid(desc)))
		irq_action_remove(desc, act->dev_id);
}

const void *free_irq(unsigned int irq, void *dev_id)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc || WARN_ON(irq_desc_is_percpu_devid(desc)))
		return nullptr;
	// A driver is expected to unregister its affinity notifier before it frees the line.
	if (WARN_ON(desc->affinity_notify))
		desc->affinity_notify = nullptr;
	struct irqaction *action = irq_action_remove(desc, dev_id);
	if (!action)
		return nullptr;
	// The name is read before the action goes. The string itself stays valid, because
	// irq_action_alloc stored only the requester's pointer.
	const char *devname = action->name;
	kfree(action);
	return devname;
}

int can_request_irq(unsigned int irq, unsigned long irqflags)
{
	irq_desc_guard desc(irq, false, IRQ_GET_DESC_CHECK_NONE);
	if (!desc)
		return 0;
	if (desc_has_status(desc.get(), IRQ_NOREQUEST))
		return 0;
	if (!desc->action)
		return 1;
	// Only the sharing flag is compared here, so a later request can still fail on trigger,
	// oneshot or per-CPU differences.
	return (irqflags & desc->action->flags & IRQF_SHARED) ? 1 : 0;
}

// NMI lines.

namespace {

// Called with desc->lock held, both when request_nmi has to back out and at the end of free_nmi.
// It does the line's shutdown and gives back the chip resources and the power and module
// references taken by the install.
const char *irq_nmi_action_remove(struct irq_desc *desc)
{
	struct irqaction *action = desc->action;
	const char *devname = nullptr;
	desc_istate(desc) &= ~IRQS_NMI_LINE;
	if (WARN_ON(!action)) {
		// Nothing to free; the line is still shut down below.
	} else {
		irq_unaccount_action_pm(desc, action);
		irq_proc_unregister_handler(desc, action);
		devname = action->name;
		kfree(action);
		desc->action = nullptr;
	}
	desc_status(desc) &= ~(unsigned int)IRQ_DISABLE_UNLAZY;
	irq_line_shutdown_deactivate(desc);
	if (desc->irq_data.chip->irq_release_resources)
		desc->irq_data.chip->irq_release_resources(&desc->irq_data);
	irq_chip_pm_put(&desc->irq_data);
	module_put(desc->owner);
	return devname;
}

} // namespace

int request_nmi(unsigned int irq, irq_handler_t handler, unsigned long irqflags, const char *name, void *dev_id)
{
	if (irq == IRQ_NOTCONNECTED)
		return -ENOTCONN;
	if (irqflags & (IRQF_SHARED | IRQF_COND_SUSPEND | IRQF_IRQPOLL))
		return -EINVAL;
	if (!(irqflags & IRQF_PERCPU) || !handler)
		return -EINVAL;
	struct irq_desc *desc = irq_to_desc(irq);
	// IRQ_NOAUTOEN is required so that the install leaves the line off, and the chip's NMI setup
	// below is finished before anyone enables it.
	if (!desc || !desc_has_status(desc, IRQ_NOAUTOEN) || desc_has_status(desc, IRQ_NOREQUEST) ||
	    WARN_ON(irq_desc_is_percpu_devid(desc)) || !irq_line_nmi_capable(desc))
		return -EINVAL;
	struct irqaction *action =
		irq_action_alloc(handler, nullptr, irqflags | IRQF_NO_THREAD | IRQF_NOBALANCING, name, dev_id);
	if (!action)
		return -ENOMEM;
	int ret = irq_action_request(irq, desc, action, true);
	if (ret)
		return ret;
	unsigned long flags;
	raw_spin_lock_irqsave(&desc->lock, flags);
	desc_istate(desc) |= IRQS_NMI_LINE;
	struct irq_chip *chip = desc->irq_data.chip;
	// A chip without the setup callback is treated like one whose setup failed: the finished
	// install is taken apart again under the same lock.
	if (!chip->irq_nmi_setup || chip->irq_nmi_setup(&desc->irq_data)) {
		irq_nmi_action_remove(desc);
		raw_spin_unlock_irqrestore(&desc->lock, flags);
		return -EINVAL;
	}
	raw_spin_unlock_irqrestore(&desc->lock, flags);
	return 0;
}

const void *free_nmi(unsigned int irq, void *dev_id)
{
	(void)dev_id;
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc || WARN_ON(!(desc_istate(desc) & IRQS_NMI_LINE)) || WARN_ON(irq_desc_is_percpu_devid(desc)))
		return nullptr;
	// The line should have been disabled before it is freed. A depth of 0 means it is still on, so
	// it is turned off here with a warning before the teardown.
	if (WARN_ON(desc->depth == 0))
		disable_nmi_nosync(irq);
	unsigned long flags;
	raw_spin_lock_irqsave(&desc->lock, flags);
	if (desc->irq_data.chip->irq_nmi_teardown)
		desc->irq_data.chip->irq_nmi_teardown(&desc->irq_data);
	const char *devname = irq_nmi_action_remove(desc);
	raw_spin_unlock_irqrestore(&desc->lock, flags);
	return devname;
}

void enable_nmi(unsigned int irq)
{
	enable_irq(irq);
}

void disable_nmi_nosync(unsigned int irq)
{
	disable_irq_nosync(irq);
}

// Per-CPU lines.

int __request_percpu_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *devname,
			 void *dev_id)
{
	if (!dev_id)
		return -EINVAL;
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc || !irq_desc_is_percpu_devid(desc) || desc_has_status(desc, IRQ_NOREQUEST))
		return -EINVAL;
	// The flags must be zero or exactly IRQF_TIMER; a combination that merely contains IRQF_TIMER
	// is refused too.
	if (flags && flags != IRQF_TIMER)
		return -EINVAL;
	struct irqaction *action = irq_action_alloc(handler, nullptr, flags | IRQF_PERCPU | IRQF_NO_SUSPEND, devname,
						    nullptr);
	if (!action)
		return -ENOMEM;
	// The cookie goes into percpu_dev_id while dev_id stays null, and irq_percpu_action_remove
	// later compares against this field.
	action->percpu_dev_id = dev_id;
	return irq_action_request(irq, desc, action, true);
}

int request_percpu_nmi(unsigned int irq, irq_handler_t handler, const char *name, void *dev_id)
{
	if (!handler)
		return -EINVAL;
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc || !irq_desc_is_percpu_devid(desc) || !desc_has_status(desc, IRQ_NOAUTOEN) ||
	    desc_has_status(desc, IRQ_NOREQUEST) || !irq_line_nmi_capable(desc) || (desc_istate(desc) & IRQS_NMI_LINE))
		return -EINVAL;
	struct irqaction *action = irq_action_alloc(
		handler, nullptr, IRQF_PERCPU | IRQF_NO_SUSPEND | IRQF_NO_THREAD | IRQF_NOBALANCING, name, nullptr);
	if (!action)
		return -ENOMEM;
	action->percpu_dev_id = dev_id;
	int ret = irq_action_request(irq, desc, action, true);
	if (ret)
		return ret;
	unsigned long flags;
	raw_spin_lock_irqsave(&desc->lock, flags);
	// This marks the line only. Delivery is set up by prepare_percpu_nmi for the CPU it runs on,
	// and that call refuses a line without this flag.
	desc_istate(desc) |= IRQS_NMI_LINE;
	raw_spin_unlock_irqrestore(&desc->lock, flags);
	return 0;
}

int setup_percpu_irq(unsigned int irq, struct irqaction *act)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc || !irq_desc_is_percpu_devid(desc))
		return -EINVAL;
	return irq_action_request(irq, desc, act, false);
}

namespace {

struct irqaction *irq_percpu_action_remove(unsigned int irq, void *dev_id)
{
	irq_warn_free_context(irq);
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return nullptr;
	unsigned long flags;
	raw_spin_lock_irqsave(&desc->lock, flags);
	struct irqaction *action = desc->action;
	if (!action || action->percpu_dev_id != dev_id) {
		WARN(1, "Trying to free already-free IRQ %d\n", irq);
		raw_spin_unlock_irqrestore(&desc->lock, flags);
		return nullptr;
	}
	// One CPU that still has the line enabled is enough to refuse. The action then stays installed
	// and the warning names the first such CPU, so disable_percpu_irq has to run on each of them
	// beforehand.
	if (!cpumask_empty(desc->percpu_enabled)) {
		WARN(1, "percpu IRQ %d still enabled on CPU%d!\n", irq, cpumask_first(desc->percpu_enabled));
		raw_spin_unlock_irqrestore(&desc->lock, flags);
		return nullptr;
	}
	desc->action = nullptr;
	desc_istate(desc) &= ~IRQS_NMI_LINE;
	raw_spin_unlock_irqrestore(&desc->lock, flags);
	irq_proc_unregister_handler(desc, action);
	irq_chip_pm_put(&desc->irq_data);
	module_put(desc->owner);
	return action;
}

void irq_percpu_free(unsigned int irq, void *dev_id)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc || !irq_desc_is_percpu_devid(desc))
		return;
	irq_bus_guard bus(desc);
	// A refused removal returns null, which kfree ignores, so an action that is still installed is
	// not freed.
	kfree(irq_percpu_action_remove(irq, dev_id));
}

} // namespace

void remove_percpu_irq(unsigned int irq, struct irqaction *act)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (desc && irq_desc_is_percpu_devid(desc))
		irq_percpu_action_remove(irq, act->percpu_dev_id);
}

void free_percpu_irq(unsigned int irq, void *dev_id)
{
	irq_percpu_free(irq, dev_id);
}

void free_percpu_nmi(unsigned int irq, void *dev_id)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc || !irq_desc_is_percpu_devid(desc))
		return;
	if (WARN_ON(!(desc_istate(desc) & IRQS_NMI_LINE)))
		return;
	kfree(irq_percpu_action_remove(irq, dev_id));
}

// Acts only on the CPU it runs on, so a driver calls it on each CPU that should receive the line,
// and the caller must not migrate meanwhile.
void enable_percpu_irq(unsigned int irq, unsigned int type)
{
	unsigned int cpu = raw_smp_processor_id();
	irq_desc_guard desc(irq, false, IRQ_GET_DESC_CHECK_PERCPU);
	if (!desc)
		return;
	type &= IRQ_TYPE_SENSE_MASK;
	// No type in the request means keeping the trigger the line already has. If a trigger cannot
	// be set, the function returns before enabling anything on this CPU.
	if (type == IRQ_TYPE_NONE)
		type = irqd_get_trigger_type(&desc->irq_data);
	if (type != IRQ_TYPE_NONE && irq_line_set_trigger(desc.get(), type)) {
		WARN(1, "failed to set type for IRQ%d\n", irq);
		return;
	}
	irq_line_percpu_enable(desc.get(), cpu);
}

void enable_percpu_nmi(unsigned int irq, unsigned int type)
{
	enable_percpu_irq(irq, type);
}

void disable_percpu_irq(unsigned int irq)
{
	unsigned int cpu = raw_smp_processor_id();
	irq_desc_guard desc(irq, false, IRQ_GET_DESC_CHECK_PERCPU);
	if (!desc)
		return;
	irq_line_percpu_disable(desc.get(), cpu);
}

void disable_percpu_nmi(unsigned int irq)
{
	disable_percpu_irq(irq);
}

bool irq_percpu_is_enabled(unsigned int irq)
{
	irq_desc_guard desc(irq, false, IRQ_GET_DESC_CHECK_PERCPU);
	if (!desc)
		return false;
	return cpumask_test_cpu(raw_smp_processor_id(), desc->percpu_enabled);
}

int prepare_percpu_nmi(unsigned int irq)
{
	// The setup applies to the current CPU, so the caller must not be preempted and moved before
	// this CPU goes on to enable the line.
	WARN_ON(preemptible());
	irq_desc_guard desc(irq, false, IRQ_GET_DESC_CHECK_PERCPU);
	if (!desc)
		return -EINVAL;
	if (WARN(!(desc_istate(desc.get()) & IRQS_NMI_LINE),
		 KERN_ERR "prepare_percpu_nmi called for a non-NMI interrupt: irq %u\n", irq))
		return -EINVAL;
	struct irq_chip *chip = desc->irq_data.chip;
	if (!chip->irq_nmi_setup)
		return -EINVAL;
	int ret = chip->irq_nmi_setup(&desc->irq_data);
	if (ret)
		pr_err("genirq: Failed to setup NMI delivery: irq %u\n", irq);
	return ret;
}

void teardown_percpu_nmi(unsigned int irq)
{
	WARN_ON(preemptible());
	irq_desc_guard desc(irq, false, IRQ_GET_DESC_CHECK_PERCPU);
	if (!desc)
		return;
	// Teardown has to come before free_percpu_nmi, because removing the action clears
	// IRQS_NMI_LINE and this check would then warn and return.
	if (WARN_ON(!(desc_istate(desc.get()) & IRQS_NMI_LINE)))
		return;
	if (desc->irq_data.chip->irq_nmi_teardown)
		desc->irq_data.chip->irq_nmi_teardown(&desc->irq_data);
}
