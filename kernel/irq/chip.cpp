// Interrupt chips and the state of a line: the built-in chips, the by-number set-up calls,
// the state machine the rest of the core drives (activate, start, enable, disable, mask,
// shut down), forwarding to the parent level, and the hotplug, MSI and power calls.
#include "internals.h"

#include <ombri/errno.h>
#include <ombri/msi.h>

namespace {

// The zero passes through irq_line_core_startup and irq_line_startup as a successful start.
unsigned int noop_ret(struct irq_data *data)
{
	(void)data;
	return 0;
}

void noop(struct irq_data *data)
{
	(void)data;
}

} // namespace

// Its address doubles as the mark for "no chip set": irq_set_chip installs it for a null chip and
// irq_set_handler_locked compares against it. It has no mask calls, so irq_line_mask and
// irq_line_unmask return without touching IRQD_IRQ_MASKED, and an acknowledge ends in
// irq_chip_ack_bad, which reports the interrupt.
struct irq_chip no_irq_chip = {
	.name = "none",
	.irq_startup = noop_ret,
	.irq_shutdown = noop,
	.irq_enable = noop,
	.irq_disable = noop,
	.irq_ack = irq_chip_ack_bad,
	.flags = IRQCHIP_SKIP_SET_WAKE,
};

// Unlike no_irq_chip it counts as a real chip: acknowledging is silent, and the empty mask calls
// let irq_line_mask and irq_line_unmask keep IRQD_IRQ_MASKED up to date although no hardware is
// touched.
struct irq_chip dummy_irq_chip = {
	.name = "dummy",
	.irq_startup = noop_ret,
	.irq_shutdown = noop,
	.irq_enable = noop,
	.irq_disable = noop,
	.irq_ack = noop,
	.irq_mask = noop,
	.irq_unmask = noop,
	.flags = IRQCHIP_SKIP_SET_WAKE,
};

int irq_set_chip(unsigned int irq, struct irq_chip *chip)
{
	irq_desc_guard desc(irq, false, IRQ_GET_DESC_CHECK_NONE);
	if (!desc)
		return -EINVAL;
	// Null becomes no_irq_chip, so the irq_line_ calls can follow the chip pointer without
	// checking it.
	desc->irq_data.chip = chip ? chip : &no_irq_chip;
	return 0;
}

// Gives 0 also when the chip has no type call, so success does not prove that a controller took
// the trigger.
int irq_set_irq_type(unsigned int irq, unsigned int type)
{
	irq_desc_guard desc(irq, true, IRQ_GET_DESC_CHECK_GLOBAL);
	if (!desc)
		return -EINVAL;
	return irq_line_set_trigger(desc.get(), type);
}

int irq_set_handler_data(unsigned int irq, void *data)
{
	irq_desc_guard desc(irq, false, IRQ_GET_DESC_CHECK_NONE);
	if (!desc)
		return -EINVAL;
	desc->irq_common_data.handler_data = data;
	return 0;
}

int irq_set_chip_data(unsigned int irq, void *data)
{
	irq_desc_guard desc(irq, false, IRQ_GET_DESC_CHECK_NONE);
	if (!desc)
		return -EINVAL;
	// Only the outermost level is set; levels reached through parent_data keep their own
	// chip_data.
	desc->irq_data.chip_data = data;
	return 0;
}

// Ties one line of a block to its MSI entry; a null entry detaches it. Only offset 0 writes the
// number back, so after offsets 0 to 3 on base 40 the entry was told 40 and not 43.
int irq_set_msi_desc_off(unsigned int irq_base, unsigned int irq_offset, struct msi_desc *entry)
{
	irq_desc_guard desc(irq_base + irq_offset, false, IRQ_GET_DESC_CHECK_GLOBAL);
	if (!desc)
		return -EINVAL;
	desc->irq_common_data.msi_desc = entry;
	if (entry && !irq_offset)
		msi_desc_set_irq(entry, irq_base);
	return 0;
}

int irq_set_msi_desc(unsigned int irq, struct msi_desc *entry)
{
	return irq_set_msi_desc_off(irq, 0, entry);
}

// No guard is taken, so keeping the descriptor alive while the pointer is in use is up to the
// caller.
struct irq_data *irq_get_irq_data(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	return desc ? &desc->irq_data : nullptr;
}

namespace {

// Installs a flow handler; the callers hold the descriptor through their guard. A null handler
// means handle_bad_irq, which parks the line: disabled, with depth 1. A chained handler does the
// opposite and starts the line at once, so whatever it reads must be in place before this call.
void irq_set_handler_locked(struct irq_desc *desc, irq_flow_handler_t handle, int is_chained, const char *name)
{
	if (!handle) {
		handle = handle_bad_irq;
	} else {
		struct irq_data *irq_data = &desc->irq_data;
		// A hierarchy may leave the outer level without a chip; any level with one will do.
		while (irq_data) {
			if (irq_data->chip != &no_irq_chip)
				break;
			// A chained handler runs the outer chip at once: it must have one.
			if (WARN_ON(is_chained))
				return;
			irq_data = irq_data->parent_data;
		}
		if (WARN_ON(!irq_data || irq_data->chip == &no_irq_chip))
			return;
	}

	if (handle == handle_bad_irq) {
		// no_irq_chip is left out because its irq_ack would report an interrupt that never came.
		if (desc->irq_data.chip != &no_irq_chip)
			irq_line_mask_ack(desc);
		irqd_set(&desc->irq_data, IRQD_IRQ_DISABLED);
		if (is_chained)
			desc->action = nullptr;
		desc->depth = 1;
	}
	desc->handle_irq = handle;
	desc->name = name;

	if (handle != handle_bad_irq && is_chained) {
		unsigned int type = irqd_get_trigger_type(&desc->irq_data);
		if (type != IRQ_TYPE_NONE) {
			// The chip's type call may install a handler of its own; ours wins.
			irq_line_set_trigger(desc, type);
			desc->handle_irq = handle;
		}
		// The line now belongs to the chained handler: it must not be probed, requested by a
		// driver or given a thread.
		desc_status(desc) |= IRQ_NOPROBE | IRQ_NOREQUEST | IRQ_NOTHREAD;
		// Nobody requests a chained line, yet the flow code treats a null action as a line without
		// a user (handle_edge_irq masks it), so a placeholder fills the pointer.
		desc->action = &irq_chained_action;
		// Comes last because the line may fire as soon as it starts, and by then handler, status
		// bits and action must be set.
		irq_line_activate_startup(desc, true);
	}
}

} // namespace

void __irq_set_handler(unsigned int irq, irq_flow_handler_t handle, int is_chained, const char *name)
{
	irq_desc_guard desc(irq, true, IRQ_GET_DESC_CHECK_NONE);
	if (!desc)
		return;
	irq_set_handler_locked(desc.get(), handle, is_chained, name);
}

void irq_set_chained_handler_and_data(unsigned int irq, irq_flow_handler_t handle, void *data)
{
	irq_desc_guard desc(irq, true, IRQ_GET_DESC_CHECK_NONE);
	if (!desc)
		return;
	// Stored before the handler and under the same guard, since installing a chained handler
	// starts the line and the handler may need this data at once.
	desc->irq_common_data.handler_data = data;
	irq_set_handler_locked(desc.get(), handle, 1, nullptr);
}

void irq_set_chip_and_handler_name(unsigned int irq, struct irq_chip *chip, irq_flow_handler_t handle,
				   const char *name)
{
	// The chip goes first: irq_set_handler_locked refuses a real handler while no level has a
	// chip.
	irq_set_chip(irq, chip);
	__irq_set_handler(irq, handle, 0, name);
}

void irq_modify_status(unsigned int irq, unsigned long clr, unsigned long set)
{
	irq_desc_guard desc(irq, false, IRQ_GET_DESC_CHECK_NONE);
	if (!desc)
		return;
	// Setting NOAUTOEN on a running line would not stop it; the caller got the order wrong.
	WARN_ON_ONCE(!desc->depth && (set & IRQ_NOAUTOEN));

	unsigned int &status = desc_status(desc.get());
	// Set wins for a bit named in both masks, and bits outside IRQF_MODIFY_MASK are ignored. If
	// that mask covers the low four bits, status 0110 with clr 0100 and set 0001 gives 0011.
	status = (status & ~((unsigned int)clr & IRQF_MODIFY_MASK)) | ((unsigned int)set & IRQF_MODIFY_MASK);

	struct irq_data *d = &desc->irq_data;
	// Saved because the clear below wipes IRQD_TRIGGER_MASK too; it is put back unless the new
	// status names a trigger type itself.
	unsigned int trigger = irqd_get_trigger_type(d);
	// irq_data holds copies of these status bits, so they are all dropped and rebuilt from the new
	// status to keep the two in step.
	irqd_clear(d, IRQD_NO_BALANCING | IRQD_PER_CPU | IRQD_TRIGGER_MASK | IRQD_LEVEL | IRQD_MOVE_PCNTXT);
	if (status & IRQ_NO_BALANCING)
		irqd_set(d, IRQD_NO_BALANCING);
	if (status & IRQ_PER_CPU)
		irqd_set(d, IRQD_PER_CPU);
	if (status & IRQ_LEVEL)
		irqd_set(d, IRQD_LEVEL);
	if (status & IRQ_MOVE_PCNTXT)
		irqd_set(d, IRQD_MOVE_PCNTXT);
	if (status & IRQ_TYPE_SENSE_MASK)
		trigger = status & IRQ_TYPE_SENSE_MASK;
	irqd_set(d, trigger);
}

// Asks the chip for a trigger type and, when it agrees, records the type in both irq_data and the
// descriptor status. The level flags follow from the type, and irq_line_resend_check relies on
// them to tell levels from edges.
int irq_line_set_trigger(struct irq_desc *desc, unsigned long flags)
{
	struct irq_chip *chip = desc->irq_data.chip;
	// A chip without a type call counts as success, and the recorded trigger stays as it was.
	if (!chip || !chip->irq_set_type)
		return 0;

	bool unmask = false;
	// Such a chip wants the line masked while its type changes. Afterwards only a line that is not
	// disabled is unmasked; a disabled one stays masked until it is enabled.
	if (chip->flags & IRQCHIP_SET_TYPE_MASKED) {
		if (!irqd_irq_masked(&desc->irq_data))
			irq_line_mask(desc);
		if (!irqd_irq_disabled(&desc->irq_data))
			unmask = true;
	}

	unsigned int type = (unsigned int)flags & IRQ_TYPE_SENSE_MASK;
	int ret = chip->irq_set_type(&desc->irq_data, type);
	struct irq_data *d = &desc->irq_data;
	// With NOCOPY the chip has stored the type in irq_data itself, so the requested type is not
	// written over it. That is why the trigger is read back from irq_data below instead of being
	// taken from the argument.
	switch (ret) {
	case IRQ_SET_MASK_OK:
	case IRQ_SET_MASK_OK_DONE:
		irqd_clear(d, IRQD_TRIGGER_MASK);
		irqd_set(d, type | IRQD_DEFAULT_TRIGGER_SET);
		[[fallthrough]];
	case IRQ_SET_MASK_OK_NOCOPY: {
		unsigned int trigger = irqd_get_trigger_type(d);
		desc_status(desc) = (desc_status(desc) & ~(unsigned int)IRQ_TYPE_SENSE_MASK) | trigger;
		desc_status(desc) &= ~(unsigned int)IRQ_LEVEL;
		irqd_clear(d, IRQD_LEVEL);
		if (trigger & IRQ_TYPE_LEVEL_MASK) {
			desc_status(desc) |= IRQ_LEVEL;
			irqd_set(d, IRQD_LEVEL);
		}
		ret = 0;
		break;
	}
	default:
		pr_err("genirq: Setting trigger mode %lu for irq %u failed (%pS)\n", flags, irq_desc_get_irq(desc),
		       (void *)chip->irq_set_type);
	}
	// Runs after a failure too, so a refused type does not leave a working line masked.
	if (unmask)
		irq_line_unmask(desc);
	return ret;
}

// A managed line is skipped and still gives 0: irq_line_startup activates it later, once it knows
// that one of its CPUs is online.
int irq_line_activate(struct irq_desc *desc)
{
	struct irq_data *d = &desc->irq_data;
	if (!irqd_affinity_is_managed(d))
		return irq_domain_activate_irq(d, false);
	return 0;
}

namespace {

int irq_line_core_startup(struct irq_desc *desc)
{
	struct irq_data *d = &desc->irq_data;
	int ret = 0;
	WARN_ON_ONCE(!irqd_is_activated(d));
	if (d->chip->irq_startup) {
		ret = (int)d->chip->irq_startup(d);
		// irq_startup does the enabling itself, so the flags that irq_line_enable would clear are
		// cleared by hand.
		irqd_clear(d, IRQD_IRQ_DISABLED | IRQD_IRQ_MASKED);
	} else {
		irq_line_enable(desc);
	}
	// Set whatever the chip returned, because irq_line_shutdown does nothing on a line without
	// this flag.
	irqd_set(d, IRQD_IRQ_STARTED);
	return ret;
}

} // namespace

// A started line is only enabled again; an ordinary one gets its affinity and a start; a managed
// one starts only if one of its CPUs is online. A managed line that cannot start gives 0, keeps
// IRQD_MANAGED_SHUTDOWN and skips the resend; irq_restore_affinity_of_irq calls again when a CPU
// returns, with force false.
int irq_line_startup(struct irq_desc *desc, bool resend, bool force)
{
	struct irq_data *d = &desc->irq_data;
	int ret = 0;
	desc->depth = 0;

	if (irqd_is_started(d)) {
		irq_line_enable(desc);
	} else if (!irqd_affinity_is_managed(d)) {
		// Chips with this flag need the affinity in place before the line goes live; for the
		// others it is set once the line has started.
		if (d->chip->flags & IRQCHIP_AFFINITY_PRE_STARTUP) {
			irq_affinity_initial(desc);
			ret = irq_line_core_startup(desc);
		} else {
			ret = irq_line_core_startup(desc);
			irq_affinity_initial(desc);
		}
	} else {
		irqd_clear(d, IRQD_MANAGED_SHUTDOWN);
		struct cpumask *aff = irq_data_get_affinity_mask(d);
		if (!cpumask_intersects(aff, cpu_online_mask)) {
			// Hotplug starts it once one of its CPUs comes up.
			WARN_ON_ONCE(force);
			irqd_set(d, IRQD_MANAGED_SHUTDOWN);
			return 0;
		}
		if (WARN_ON(irq_domain_activate_irq(d, false))) {
			irqd_set(d, IRQD_MANAGED_SHUTDOWN);
			return 0;
		}
		// The affinity is applied before the start, so the first interrupt already goes to the
		// line's own CPUs.
		irq_affinity_apply(d, aff, false);
		ret = irq_line_core_startup(desc);
	}
	// Comes after the start so that an edge marked pending while the line was off can be replayed
	// on a live line.
	if (resend)
		irq_line_resend_check(desc);
	return ret;
}

// Activation has to precede the start, which warns about a line that is not activated. A failed
// activation is warned about and gives 0, so the result does not tell the caller.
int irq_line_activate_startup(struct irq_desc *desc, bool resend)
{
	if (WARN_ON(irq_line_activate(desc)))
		return 0;
	return irq_line_startup(desc, resend, true);
}

void irq_line_enable(struct irq_desc *desc)
{
	struct irq_data *d = &desc->irq_data;
	// The line is already enabled and may only be masked, so the chip's irq_enable is not called a
	// second time.
	if (!irqd_irq_disabled(d)) {
		irq_line_unmask(desc);
		return;
	}
	irqd_clear(d, IRQD_IRQ_DISABLED);
	if (d->chip->irq_enable) {
		d->chip->irq_enable(d);
		// irq_enable is taken to unmask as well, so only the flag has to follow.
		irqd_clear(d, IRQD_IRQ_MASKED);
	} else {
		irq_line_unmask(desc);
	}
}

namespace {

// mask matters only when the chip has no irq_disable, or when the line is disabled already. In the
// second case a lazily disabled line, still unmasked, can be masked by a later call with mask
// true.
void irq_line_disable_how(struct irq_desc *desc, bool mask)
{
	struct irq_data *d = &desc->irq_data;
	if (irqd_irq_disabled(d)) {
		if (mask)
			irq_line_mask(desc);
		return;
	}
	irqd_set(d, IRQD_IRQ_DISABLED);
	if (d->chip->irq_disable) {
		d->chip->irq_disable(d);
		irqd_set(d, IRQD_IRQ_MASKED);
	} else if (mask) {
		irq_line_mask(desc);
	}
}

} // namespace

void irq_line_disable(struct irq_desc *desc)
{
	// Lazy: the line stays unmasked until an interrupt arrives while it is disabled.
	irq_line_disable_how(desc, desc_has_status(desc, IRQ_DISABLE_UNLAZY));
}

void irq_line_shutdown(struct irq_desc *desc)
{
	struct irq_data *d = &desc->irq_data;
	// A line that is not started keeps its depth and flags, so a second shutdown changes nothing.
	if (!irqd_is_started(d))
		return;
	desc->depth = 1;
	if (d->chip->irq_shutdown) {
		d->chip->irq_shutdown(d);
		irqd_set(d, IRQD_IRQ_DISABLED | IRQD_IRQ_MASKED);
	} else {
		// Masks without regard to IRQ_DISABLE_UNLAZY: a lazy disable would leave a line that is
		// shut down able to fire.
		irq_line_disable_how(desc, true);
	}
	irqd_clear(d, IRQD_IRQ_STARTED);
}

// The line is silenced before its resources in the domain go. The deactivation runs even when the
// line was never started.
void irq_line_shutdown_deactivate(struct irq_desc *desc)
{
	irq_line_shutdown(desc);
	irq_domain_deactivate_irq(&desc->irq_data);
}

// IRQD_IRQ_MASKED keeps repeated calls away from the controller. Without an irq_mask call the flag
// stays clear, so it never claims a mask that did not happen.
void irq_line_mask(struct irq_desc *desc)
{
	struct irq_data *d = &desc->irq_data;
	if (irqd_irq_masked(d) || !d->chip->irq_mask)
		return;
	d->chip->irq_mask(d);
	irqd_set(d, IRQD_IRQ_MASKED);
}

void irq_line_unmask(struct irq_desc *desc)
{
	struct irq_data *d = &desc->irq_data;
	if (!irqd_irq_masked(d) || !d->chip->irq_unmask)
		return;
	d->chip->irq_unmask(d);
	irqd_clear(d, IRQD_IRQ_MASKED);
}

void irq_line_mask_ack(struct irq_desc *desc)
{
	struct irq_data *d = &desc->irq_data;
	// The combined call is made even on a masked line, since the acknowledge is still due; the
	// split path likewise acknowledges whether or not irq_line_mask had anything to do.
	if (d->chip->irq_mask_ack) {
		d->chip->irq_mask_ack(d);
		irqd_set(d, IRQD_IRQ_MASKED);
	} else {
		irq_line_mask(desc);
		if (d->chip->irq_ack)
			d->chip->irq_ack(d);
	}
}

void irq_line_unmask_threaded(struct irq_desc *desc)
{
	struct irq_chip *chip = desc->irq_data.chip;
	// handle_fasteoi_irq holds back the end-of-interrupt for these chips while a oneshot thread is
	// outstanding, so it is sent here, before the unmask.
	if (chip->flags & IRQCHIP_EOI_THREADED)
		chip->irq_eoi(&desc->irq_data);
	irq_line_unmask(desc);
}

// The state is one bit per CPU in percpu_enabled; the IRQD_ flags are left alone because they
// describe the line as a whole. A chip without irq_enable must have irq_unmask.
void irq_line_percpu_enable(struct irq_desc *desc, unsigned int cpu)
{
	struct irq_data *d = &desc->irq_data;
	if (d->chip->irq_enable)
		d->chip->irq_enable(d);
	else
		d->chip->irq_unmask(d);
	cpumask_set_cpu(cpu, desc->percpu_enabled);
}

void irq_line_percpu_disable(struct irq_desc *desc, unsigned int cpu)
{
	struct irq_data *d = &desc->irq_data;
	if (d->chip->irq_disable)
		d->chip->irq_disable(d);
	else
		d->chip->irq_mask(d);
	cpumask_clear_cpu(cpu, desc->percpu_enabled);
}

// Only a chip with no parent level and no bus lock calls qualifies, besides carrying the flag.
bool irq_line_nmi_capable(struct irq_desc *desc)
{
	struct irq_data *d = &desc->irq_data;
	struct irq_chip *chip = d->chip;
	return !d->parent_data && !chip->irq_bus_lock && !chip->irq_bus_sync_unlock &&
	       (chip->flags & IRQCHIP_SUPPORTS_NMI);
}

// Forwarding to the parent level.

void irq_chip_enable_parent(struct irq_data *data)
{
	// As in most of the forwarding calls, the parent level must exist. If it has no irq_enable it
	// must have irq_unmask.
	data = data->parent_data;
	if (data->chip->irq_enable)
		data->chip->irq_enable(data);
	else
		data->chip->irq_unmask(data);
}

void irq_chip_disable_parent(struct irq_data *data)
{
	data = data->parent_data;
	if (data->chip->irq_disable)
		data->chip->irq_disable(data);
	else
		data->chip->irq_mask(data);
}

void irq_chip_ack_parent(struct irq_data *data)
{
	data = data->parent_data;
	// Called unchecked: a chip may use this only above a parent that has irq_ack. The mask, unmask
	// and end-of-interrupt forwards ask the same of theirs.
	data->chip->irq_ack(data);
}

void irq_chip_mask_parent(struct irq_data *data)
{
	data = data->parent_data;
	data->chip->irq_mask(data);
}

void irq_chip_mask_ack_parent(struct irq_data *data)
{
	data = data->parent_data;
	data->chip->irq_mask_ack(data);
}

void irq_chip_unmask_parent(struct irq_data *data)
{
	data = data->parent_data;
	data->chip->irq_unmask(data);
}

void irq_chip_eoi_parent(struct irq_data *data)
{
	data = data->parent_data;
	data->chip->irq_eoi(data);
}

int irq_chip_set_affinity_parent(struct irq_data *data, const struct cpumask *dest, bool force)
{
	data = data->parent_data;
	if (data->chip->irq_set_affinity)
		return data->chip->irq_set_affinity(data, dest, force);
	// The error tells the caller that the affinity was not changed, unlike the resource request
	// below, where a missing call means there is nothing to do.
	return -ENOSYS;
}

int irq_chip_set_type_parent(struct irq_data *data, unsigned int type)
{
	data = data->parent_data;
	if (data->chip->irq_set_type)
		return data->chip->irq_set_type(data, type);
	return -ENOSYS;
}

int irq_chip_set_vcpu_affinity_parent(struct irq_data *data, void *vcpu_info)
{
	data = data->parent_data;
	if (data->chip->irq_set_vcpu_affinity)
		return data->chip->irq_set_vcpu_affinity(data, vcpu_info);
	return -ENOSYS;
}

int irq_chip_set_wake_parent(struct irq_data *data, unsigned int on)
{
	data = data->parent_data;
	// The parent needs no wake set-up, so this is success even if it has no irq_set_wake.
	if (data->chip->flags & IRQCHIP_SKIP_SET_WAKE)
		return 0;
	if (data->chip->irq_set_wake)
		return data->chip->irq_set_wake(data, on);
	return -ENOSYS;
}

// Climbs past levels that cannot retrigger and uses the nearest one that can. Zero tells
// irq_line_resend_check that no hardware raised the line, so it falls back to the tasklet.
int irq_chip_retrigger_hierarchy(struct irq_data *data)
{
	for (data = data->parent_data; data; data = data->parent_data)
		if (data->chip && data->chip->irq_retrigger)
			return data->chip->irq_retrigger(data);
	return 0;
}

int irq_chip_set_parent_state(struct irq_data *data, enum irqchip_irq_state which, bool val)
{
	data = data->parent_data;
	// Also covers the outermost call having no parent at all; 0 then means nothing was done.
	if (!data || !data->chip->irq_set_irqchip_state)
		return 0;
	return data->chip->irq_set_irqchip_state(data, which, val);
}

int irq_chip_get_parent_state(struct irq_data *data, enum irqchip_irq_state which, bool *state)
{
	data = data->parent_data;
	// Here 0 comes back with *state untouched, so the caller should set it beforehand.
	if (!data || !data->chip->irq_get_irqchip_state)
		return 0;
	return data->chip->irq_get_irqchip_state(data, which, state);
}

int irq_chip_request_resources_parent(struct irq_data *data)
{
	data = data->parent_data;
	if (data->chip->irq_request_resources)
		return data->chip->irq_request_resources(data);
	return 0;
}

void irq_chip_release_resources_parent(struct irq_data *data)
{
	data = data->parent_data;
	if (data->chip->irq_release_resources)
		data->chip->irq_release_resources(data);
}

namespace {

// Calls one chip operation, picked by member pointer, for each line whose chip has it. With
// IRQCHIP_ONOFFLINE_ENABLED disabled lines are passed over; otherwise they are included.
void irq_cpu_hotplug_walk(void (*irq_chip::*op)(struct irq_data *))
{
	for (unsigned int irq = irq_get_next_irq(0); irq < (unsigned int)nr_irqs; irq = irq_get_next_irq(irq + 1)) {
		irq_desc_guard desc(irq, false, IRQ_GET_DESC_CHECK_NONE);
		if (!desc)
			continue;
		struct irq_chip *chip = desc->irq_data.chip;
		if (chip && chip->*op &&
		    (!(chip->flags & IRQCHIP_ONOFFLINE_ENABLED) || !irqd_irq_disabled(&desc->irq_data)))
			(chip->*op)(&desc->irq_data);
	}
}

} // namespace

void irq_cpu_online(void)
{
	irq_cpu_hotplug_walk(&irq_chip::irq_cpu_online);
}

void irq_cpu_offline(void)
{
	irq_cpu_hotplug_walk(&irq_chip::irq_cpu_offline);
}

int irq_chip_compose_msi_msg(struct irq_data *data, struct msi_msg *msg)
{
	// Overwritten at each capable level, so the last match wins: with levels A, B and C from the
	// outside in, and only A and B able to compose, B does it. msg is not written when none can.
	struct irq_data *pos = nullptr;
	// The innermost capable level composes: outer levels only translate on the way.
	for (; data; data = data->parent_data)
		if (data->chip && data->chip->irq_compose_msi_msg)
			pos = data;
	if (!pos)
		return -ENOSYS;
	pos->chip->irq_compose_msi_msg(pos, msg);
	return 0;
}

// Runtime power management of a chip's parent device comes with the driver model; until
// then no chip has one.
int irq_chip_pm_get(struct irq_data *data)
{
	// A chip that does name a parent device gets an error, so its line is not used as if the
	// device had been powered up.
	return data->chip && data->chip->parent_device ? -ENOSYS : 0;
}

int irq_chip_pm_put(struct irq_data *data)
{
	return data->chip && data->chip->parent_device ? -ENOSYS : 0;
}
