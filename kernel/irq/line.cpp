// Controlling an installed line by number: nested disable and enable, waiting for its
// handlers, wake-up, affinity and the controller's internal state.
#include "internals.h"

#include <ombri/workqueue.h>
#include <ombri/errno.h>
#include <ombri/interrupt.h>
#include <ombri/kref.h>
#include <ombri/spinlock.h>

// Changes the state of a line that already exists, holding its descriptor for the change and doing
// any sleeping wait afterwards. Disables are counted in depth, so only the first one turns the
// line off and only the last matching enable starts it; wake-up has a separate count. Waiting
// covers the hard handlers first and the handler threads second. Affinity requests end in
// irq_affinity_apply, which calls the chip and flags the threads to follow, while a registered
// notifier hears of changes from a work item. Calls about the controller's internal state search
// the record chain for a chip that can answer.
void irq_depth_inc(struct irq_desc *desc)
{
	if (!desc->depth++)
		irq_line_disable(desc);
}

void irq_depth_dec(struct irq_desc *desc)
{
	// Three disables raise depth from 0 to 3; two enables lower it to 1, and the third finds 1 and
	// starts the line through irq_line_startup. An enable at 0 only prints a warning, so the count
	// cannot wrap.
	switch (desc->depth) {
	case 0:
	err_out:
		printk(KERN_WARNING "Unbalanced enable for IRQ %d\n", irq_desc_get_irq(desc));
		break;
	case 1:
		// With this flag set, the one remaining level is not the caller's to drop, so the enable
		// is reported as unbalanced and the line stays off.
		if (desc_istate(desc) & IRQS_SLEEP_DISABLED)
			goto err_out;
		desc_status(desc) |= IRQ_NOPROBE;
		irq_line_startup(desc, true, true);
		break;
	default:
		desc->depth--;
	}
}

void disable_irq_nosync(unsigned int irq)
{
	irq_desc_guard desc(irq, true, IRQ_GET_DESC_CHECK_GLOBAL);
	if (desc)
		irq_depth_inc(desc.get());
}

// The inner block ends before the wait because synchronize_irq takes desc->lock itself and can
// sleep. For the same reason this must not be called from the line's own handler, which would wait
// for itself.
void disable_irq(unsigned int irq)
{
	bool found;
	{
		irq_desc_guard desc(irq, true, IRQ_GET_DESC_CHECK_GLOBAL);
		found = desc.get() != nullptr;
		if (desc)
			irq_depth_inc(desc.get());
	}
	if (found)
		synchronize_irq(irq);
}

bool disable_hardirq(unsigned int irq)
{
	bool found;
	{
		irq_desc_guard desc(irq, true, IRQ_GET_DESC_CHECK_GLOBAL);
		found = desc.get() != nullptr;
		if (desc)
			irq_depth_inc(desc.get());
	}
	// True means that no hard handler and no thread is running. A line that does not exist gives
	// false here, although synchronize_hardirq alone returns true for it.
	return found && synchronize_hardirq(irq);
}

void enable_irq(unsigned int irq)
{
	irq_desc_guard desc(irq, true, IRQ_GET_DESC_CHECK_GLOBAL);
	if (!desc)
		return;
	if (!desc->irq_data.chip) {
		pr_err("enable_irq before setup/request_irq: irq %u\n", irq);
		return;
	}
	irq_depth_dec(desc.get());
}

void irq_sync_hard(struct irq_desc *desc, bool sync_chip)
{
	struct irq_data *d = &desc->irq_data;
	bool inprogress;
	do {
		// The flag is polled without the lock, so the CPU running the handler can take the lock
		// and finish. It is then read again under the lock, because another interrupt may have
		// started in between.
		while (__atomic_load_n(&d->common->state_use_accessors, __ATOMIC_ACQUIRE) & IRQD_IRQ_INPROGRESS)
			cpu_relax();
		unsigned long flags;
		raw_spin_lock_irqsave(&desc->lock, flags);
		inprogress = irqd_irq_inprogress(d);
		if (!inprogress && sync_chip) {
			// The controller may still be delivering an interrupt the CPU has not taken.
			for (struct irq_data *level = d; level; level = level->parent_data) {
				if (level->chip && level->chip->irq_get_irqchip_state) {
					// Only the first level whose chip offers the callback is asked. If the
					// callback fails, inprogress stays false and the wait ends instead of spinning
					// on an unknown state.
					bool active = inprogress;
					if (!level->chip->irq_get_irqchip_state(level, IRQCHIP_STATE_ACTIVE, &active))
						inprogress = active;
					break;
				}
			}
		}
		raw_spin_unlock_irqrestore(&desc->lock, flags);
	} while (inprogress);
}

bool synchronize_hardirq(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return true;
	irq_sync_hard(desc, false);
	return !atomic_read(&desc->threads_active);
}

void synchronize_irq(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return;
	// Hard handlers are waited for first because they are what wakes the threads; in the other
	// order a thread could start after its count was seen as zero.
	irq_sync_hard(desc, true);
	wait_event(desc->wait_for_threads, !atomic_read(&desc->threads_active));
}

namespace {

int irq_chip_wake_set(struct irq_desc *desc, unsigned int on)
{
	struct irq_chip *chip = desc->irq_data.chip;
	if (chip->flags & IRQCHIP_SKIP_SET_WAKE)
		return 0;
	if (chip->irq_set_wake)
		return chip->irq_set_wake(&desc->irq_data, on);
	return -ENXIO;
}

} // namespace

int irq_set_irq_wake(unsigned int irq, unsigned int on)
{
	irq_desc_guard desc(irq, true, IRQ_GET_DESC_CHECK_GLOBAL);
	if (!desc)
		return -EINVAL;
	if (desc_istate(desc.get()) & IRQS_NMI_LINE)
		return -EINVAL;
	int ret = 0;
	if (on) {
		// The chip is called only when the count goes from 0 to 1 or from 1 to 0. If it fails, the
		// count returns to its former value, 0 or 1, so that the next attempt reaches the chip
		// again.
		if (desc->wake_depth++ == 0) {
			ret = irq_chip_wake_set(desc.get(), on);
			if (ret)
				desc->wake_depth = 0;
			else
				irqd_set(&desc->irq_data, IRQD_WAKEUP_STATE);
		}
	} else if (desc->wake_depth == 0) {
		WARN(1, "Unbalanced IRQ %d wake disable\n", irq);
	} else if (--desc->wake_depth == 0) {
		ret = irq_chip_wake_set(desc.get(), on);
		if (ret)
			desc->wake_depth = 1;
		else
			irqd_clear(&desc->irq_data, IRQD_WAKEUP_STATE);
	}
	return ret;
}

bool irq_can_set_affinity(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	return desc && !irqd_has(&desc->irq_data, IRQD_PER_CPU | IRQD_NO_BALANCING) &&
	       desc->irq_data.chip && desc->irq_data.chip->irq_set_affinity;
}

bool irq_can_set_affinity_user(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	// The order of the operands matters: irq_can_set_affinity is false for a missing descriptor,
	// which keeps the second test from using a null desc.
	return irq_can_set_affinity(irq) && !irqd_affinity_is_managed(&desc->irq_data);
}

// Threads are only flagged here, because callers hold a raw spinlock and moving a thread to other
// CPUs can sleep.
void irq_thread_affinity_flag(struct irq_desc *desc)
{
	for (struct irqaction *action = desc->action; action; action = action->next) {
		if (action->thread)
			set_bit(IRQT_AFFINITY, &action->thread_flags);
		if (action->secondary && action->secondary->thread)
			set_bit(IRQT_AFFINITY, &action->secondary->thread_flags);
	}
}

int irq_affinity_apply(struct irq_data *data, const struct cpumask *mask, bool force)
{
	struct irq_desc *desc = irq_data_to_desc(data);
	struct irq_chip *chip = data->chip;
	if (!chip || !chip->irq_set_affinity)
		return -EINVAL;
	int ret = chip->irq_set_affinity(data, mask, force);
	switch (ret) {
	case IRQ_SET_MASK_OK:
	case IRQ_SET_MASK_OK_DONE:
		cpumask_copy(&desc->irq_common_data.affinity, mask);
		[[fallthrough]];
	// IRQ_SET_MASK_OK_NOCOPY means the chip code has stored the affinity itself, so this case
	// skips the copy. The three success codes all become 0 for the caller.
	case IRQ_SET_MASK_OK_NOCOPY: {
		static bool warned;
		if (cpumask_empty(&desc->irq_common_data.effective_affinity) && !warned) {
			warned = true;
			pr_warn("genirq: irq_chip %s did not update eff. affinity mask of irq %u\n", chip->name,
				data->irq);
		}
		irq_thread_affinity_flag(desc);
		ret = 0;
		break;
	}
	default:
		break;
	}
	return ret;
}

int irq_set_affinity_locked(struct irq_data *data, const struct cpumask *mask, bool force)
{
	struct irq_desc *desc = irq_data_to_desc(data);
	struct irq_chip *chip = data->chip;
	if (!chip || !chip->irq_set_affinity)
		return -EINVAL;
	// The chip is not touched before activation. The mask is stored as both requested and
	// effective, and IRQD_AFFINITY_SET lets irq_affinity_initial pick it up later.
	if (irqd_has(data, IRQD_AFFINITY_ON_ACTIVATE) && !irqd_is_activated(data)) {
		cpumask_copy(&desc->irq_common_data.affinity, mask);
		cpumask_copy(&desc->irq_common_data.effective_affinity, mask);
		irqd_set(data, IRQD_AFFINITY_SET);
		return 0;
	}
	int ret = irq_affinity_apply(data, mask, force);
	// Told even when the chip refused: the notifier reads the mask the line has now. The
	// queued item holds a reference of its own.
	struct irq_affinity_notify *notify = desc->affinity_notify;
	if (notify) {
		kref_get(&notify->kref);
		// False means the work was already queued and already owns a reference, so the one just
		// taken is returned. Two quick changes can thus lead to a single notification carrying the
		// newer mask.
		if (!schedule_work(&notify->work))
			kref_put(&notify->kref, notify->release);
	}
	irqd_set(data, IRQD_AFFINITY_SET);
	return ret;
}

int __irq_set_affinity(unsigned int irq, const struct cpumask *mask, bool force)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return -EINVAL;
	unsigned long flags;
	raw_spin_lock_irqsave(&desc->lock, flags);
	int ret = irq_set_affinity_locked(&desc->irq_data, mask, force);
	raw_spin_unlock_irqrestore(&desc->lock, flags);
	return ret;
}

int irq_set_affinity_hint(unsigned int irq, const struct cpumask *m)
{
	{
		irq_desc_guard desc(irq, false, IRQ_GET_DESC_CHECK_GLOBAL);
		if (!desc)
			return -EINVAL;
		// Only the pointer is kept, so the caller's mask must stay valid until the hint is
		// cleared. irq_action_remove warns if one is still set.
		desc->affinity_hint = m;
	}
	if (m)
		__irq_set_affinity(irq, m, false);
	return 0;
}

namespace {

// Notifiers are told from a work item, outside the descriptor lock that an affinity change
// holds, with a copy of the mask taken under it.
void irq_affinity_notify_work(struct work_struct *work)
{
	struct irq_affinity_notify *notify = container_of(work, struct irq_affinity_notify, work);
	struct irq_desc *desc = irq_to_desc(notify->irq);
	if (desc) {
		struct cpumask mask;
		unsigned long flags;
		raw_spin_lock_irqsave(&desc->lock, flags);
		cpumask_copy(&mask, &desc->irq_common_data.affinity);
		raw_spin_unlock_irqrestore(&desc->lock, flags);
		notify->notify(notify, &mask);
	}
	kref_put(&notify->kref, notify->release);
}

} // namespace

int irq_set_affinity_notifier(unsigned int irq, struct irq_affinity_notify *notify)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc || (desc_istate(desc) & IRQS_NMI_LINE))
		return -EINVAL;
	if (notify) {
		notify->irq = irq;
		// This first reference stands for being installed and is dropped when another notifier, or
		// null, takes its place.
		kref_init(&notify->kref);
		INIT_WORK(&notify->work, irq_affinity_notify_work);
	}
	unsigned long flags;
	raw_spin_lock_irqsave(&desc->lock, flags);
	// The swap is done under the lock that irq_set_affinity_locked is called with, so nobody can
	// queue the old notifier afterwards. Cancelling can sleep and therefore waits until the lock
	// is released.
	struct irq_affinity_notify *old = desc->affinity_notify;
	desc->affinity_notify = notify;
	raw_spin_unlock_irqrestore(&desc->lock, flags);
	if (old) {
		// A queued notification holds a reference that its cancelled run will not drop.
		if (cancel_work_sync(&old->work))
			kref_put(&old->kref, old->release);
		kref_put(&old->kref, old->release);
	}
	return 0;
}

namespace {
DEFINE_RAW_SPINLOCK(irq_affinity_initial_lock);
// One mask shared by all lines keeps a possibly large cpumask off the stack; the lock above must
// be held from filling it until the chip has used it.
struct cpumask irq_affinity_initial_mask;
}

int irq_affinity_initial(struct irq_desc *desc)
{
	struct irq_data *d = &desc->irq_data;
	if (irqd_has(d, IRQD_PER_CPU | IRQD_NO_BALANCING) || !d->chip->irq_set_affinity)
		return 0;
	unsigned long flags;
	raw_spin_lock_irqsave(&irq_affinity_initial_lock, flags);
	const struct cpumask *set = &irq_default_affinity;
	// If CPUs 2 and 3 were asked for and 0 to 2 are online, the line goes to CPU 2. If only 0 and
	// 1 are online, the request is forgotten and the default mask is used, or every online CPU
	// when the default has none online.
	if (irqd_affinity_is_managed(d) || irqd_has(d, IRQD_AFFINITY_SET)) {
		if (cpumask_intersects(&desc->irq_common_data.affinity, cpu_online_mask))
			set = &desc->irq_common_data.affinity;
		else
			irqd_clear(d, IRQD_AFFINITY_SET);
	}
	struct cpumask *mask = &irq_affinity_initial_mask;
	cpumask_and(mask, cpu_online_mask, set);
	if (cpumask_empty(mask))
		cpumask_copy(mask, cpu_online_mask);
	int ret = irq_affinity_apply(d, mask, false);
	raw_spin_unlock_irqrestore(&irq_affinity_initial_lock, flags);
	return ret;
}

int irq_set_vcpu_affinity(unsigned int irq, void *vcpu_info)
{
	irq_desc_guard desc(irq, false, IRQ_GET_DESC_CHECK_NONE);
	if (!desc)
		return -EINVAL;
	// The outermost level with the callback answers for the line, and its result is final even
	// when it is an error.
	for (struct irq_data *d = &desc->irq_data; d; d = d->parent_data)
		if (d->chip && d->chip->irq_set_vcpu_affinity)
			return d->chip->irq_set_vcpu_affinity(d, vcpu_info);
	return -ENOSYS;
}

int irq_get_irqchip_state(unsigned int irq, enum irqchip_irq_state which, bool *state)
{
	irq_desc_guard desc(irq, true, IRQ_GET_DESC_CHECK_NONE);
	if (!desc)
		return -EINVAL;
	for (struct irq_data *d = &desc->irq_data; d; d = d->parent_data)
		if (d->chip && d->chip->irq_get_irqchip_state)
			return d->chip->irq_get_irqchip_state(d, which, state);
	return -EINVAL;
}

int irq_set_irqchip_state(unsigned int irq, enum irqchip_irq_state which, bool val)
{
	irq_desc_guard desc(irq, true, IRQ_GET_DESC_CHECK_NONE);
	if (!desc)
		return -EINVAL;
	for (struct irq_data *d = &desc->irq_data; d; d = d->parent_data)
		if (d->chip && d->chip->irq_set_irqchip_state)
			return d->chip->irq_set_irqchip_state(d, which, val);
	// No level with the callback gives the same error as a missing line, so callers cannot tell
	// the two apart.
	return -EINVAL;
}

int irq_set_parent(int irq, int parent_irq)
{
	irq_desc_guard desc((unsigned int)irq, false, IRQ_GET_DESC_CHECK_NONE);
	if (!desc)
		return -EINVAL;
	desc->parent_irq = parent_irq;
	return 0;
}
