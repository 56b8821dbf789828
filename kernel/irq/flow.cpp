// Flow handlers: per line, the conversation with the controller for one interrupt, the
// decision whether it may be handled now, and the replay of edges that came while it
// could not be.
#include "internals.h"

#include <ombri/percpu.h>
#include <ombri/errno.h>
#include <ombri/ratelimit.h>
#include <ombri/wakeup_reason.h>
#include <asm/irq.h>

// The placeholder irq_set_handler_locked puts on chained lines. Their flow handler does the work
// itself, so reaching this action at all is reported by irq_chained_trap.
struct irqaction irq_chained_action = { .handler = irq_chained_trap };

// One bit per interrupt number: irq_line_resend_check sets it and irq_resend_tasklet_fn clears it.
DECLARE_BITMAP(irq_resend_map, IRQ_DESC_BITMAP_SIZE);

namespace {

DECLARE_TASKLET(irq_resend_tasklet, irq_resend_tasklet_fn, 0);
// At most 5 dumps in 5 seconds. The acknowledge path has its own state, so a flood on one path
// does not silence the other.
DEFINE_RATELIMIT_STATE(bad_irq_ratelimit, 5 * HZ, 5);
DEFINE_RATELIMIT_STATE(ack_bad_ratelimit, 5 * HZ, 5);

// Called with the descriptor lock held. A line neither in progress nor armed for wakeup may run at
// once; otherwise it may run only if irq_check_wakeup does not claim it and a poll on the line is
// what keeps it busy, in which case irq_misroute_wait decides.
bool irq_flow_may_run(struct irq_desc *desc)
{
	struct irq_data *d = &desc->irq_data;
	if (!irqd_has(d, IRQD_IRQ_INPROGRESS | IRQD_WAKEUP_ARMED)) {
		// The interrupt still runs; the log only names a line that is set up as a wakeup source
		// and yet has a user that keeps it on during suspend.
		if (desc->no_suspend_depth && irqd_is_wakeup_set(d)) {
			const char *name = desc->action && desc->action->name ? desc->action->name : "(unnamed)";
			log_abnormal_wakeup_reason("misconfigured IRQ %u %s", irq_desc_get_irq(desc), name);
		}
		return true;
	}
	if (irq_check_wakeup(desc))
		return false;
	if (desc_istate(desc) & IRQS_POLL_BUSY)
		return irq_misroute_wait(desc);
	return false;
}

// The entry shared by the flow handlers that take the lock: a new interrupt ends a replay
// and tells autoprobing the line is alive.
void irq_flow_clear_replay(struct irq_desc *desc)
{
	desc_istate(desc) &= ~(IRQS_REPLAY | IRQS_WAITING);
}

void irq_flow_percpu_call(struct irq_desc *desc, struct irqaction *action, void *dev_id);

// The checks of the flows that make no controller calls: false when the interrupt cannot
// be handled now (an unusable line keeps it pending).
bool irq_flow_simple_enter(struct irq_desc *desc)
{
	if (!irq_flow_may_run(desc))
		return false;
	irq_flow_clear_replay(desc);
	if (irq_desc_unusable(desc)) {
		// Kept as a mark so that irq_line_resend_check can replay the interrupt when the line is
		// started again.
		desc_istate(desc) |= IRQS_PENDING;
		return false;
	}
	return true;
}

} // namespace

void handle_simple_irq(struct irq_desc *desc)
{
	raw_spin_lock(&desc->lock);
	if (irq_flow_simple_enter(desc)) {
		irq_count_this_cpu(desc);
		irq_handle_event(desc);
	}
	raw_spin_unlock(&desc->lock);
}

// Like handle_simple_irq, but it runs the actions directly and leaves out the per-CPU count.
void handle_untracked_irq(struct irq_desc *desc)
{
	raw_spin_lock(&desc->lock);
	if (!irq_flow_simple_enter(desc))
		goto out;
	desc_istate(desc) &= ~IRQS_PENDING;
	// The lock is dropped while the actions run, so this flag is what makes irq_flow_may_run turn
	// away another CPU meanwhile.
	irqd_set(&desc->irq_data, IRQD_IRQ_INPROGRESS);
	raw_spin_unlock(&desc->lock);
	unsigned int flags;
	// The flags are filled in for the call's sake and not used afterwards.
	irq_run_action_chain(desc, &flags);
	raw_spin_lock(&desc->lock);
	irqd_clear(&desc->irq_data, IRQD_IRQ_INPROGRESS);
out:
	raw_spin_unlock(&desc->lock);
}

// For lines that stay asserted until the device is served. Each exit before the handlers leaves
// the line masked, so it cannot fire over and over with nobody to quiet it.
void handle_level_irq(struct irq_desc *desc)
{
	raw_spin_lock(&desc->lock);
	// Comes before any check: unmasked, a line still asserted would interrupt again at once.
	irq_line_mask_ack(desc);
	if (!irq_flow_may_run(desc))
		goto out;
	irq_flow_clear_replay(desc);
	if (irq_desc_unusable(desc)) {
		desc_istate(desc) |= IRQS_PENDING;
		goto out;
	}
	irq_count_this_cpu(desc);
	irq_handle_event(desc);
	// With a oneshot thread still to run, the last one to finish unmasks.
	if (!irqd_irq_disabled(&desc->irq_data) && irqd_irq_masked(&desc->irq_data) && !desc->threads_oneshot)
		irq_line_unmask(desc);
out:
	raw_spin_unlock(&desc->lock);
}

// For controllers that need only an end-of-interrupt once the handlers are done. The line is not
// masked meanwhile, except for oneshot lines and lines that cannot be used now.
void handle_fasteoi_irq(struct irq_desc *desc)
{
	struct irq_chip *chip = desc->irq_data.chip;
	raw_spin_lock(&desc->lock);
	if (!irq_flow_may_run(desc)) {
		// Still in service on another CPU (its affinity moved meanwhile): an edge or a
		// message would be lost with this end-of-interrupt, so that CPU replays it.
		if (irqd_has(&desc->irq_data, IRQD_IRQ_INPROGRESS))
			desc_istate(desc) |= IRQS_PENDING;
		goto not_handled;
	}
	irq_flow_clear_replay(desc);
	if (irq_desc_unusable(desc)) {
		desc_istate(desc) |= IRQS_PENDING;
		// Nothing will quiet the device, so the line is masked before the end-of-interrupt lets it
		// fire again.
		irq_line_mask(desc);
		goto not_handled;
	}
	irq_count_this_cpu(desc);
	// Masked before the handlers so the line stays quiet until its thread has run, even though the
	// hard handler returns first.
	if (desc_istate(desc) & IRQS_ONESHOT_LINE)
		irq_line_mask(desc);
	irq_handle_event(desc);

	// Three cases: an ordinary line just ends the interrupt; a oneshot line with no thread
	// outstanding ends it and is unmasked; a oneshot line still waiting for a thread stays masked.
	// In the last case chips with IRQCHIP_EOI_THREADED get their end-of-interrupt later, from
	// irq_line_unmask_threaded.
	if (!(desc_istate(desc) & IRQS_ONESHOT_LINE)) {
		chip->irq_eoi(&desc->irq_data);
	} else if (!irqd_irq_disabled(&desc->irq_data) && irqd_irq_masked(&desc->irq_data) &&
		   !desc->threads_oneshot) {
		chip->irq_eoi(&desc->irq_data);
		irq_line_unmask(desc);
	} else if (!(chip->flags & IRQCHIP_EOI_THREADED)) {
		chip->irq_eoi(&desc->irq_data);
	}
	// One came in on another CPU while the handlers ran here: raise it again (a level
	// line asserts again by itself and only drops the mark).
	if ((desc_istate(desc) & IRQS_PENDING) && !irqd_irq_disabled(&desc->irq_data))
		irq_line_resend_check(desc);
	raw_spin_unlock(&desc->lock);
	return;
not_handled:
	// Chips with this flag want no end-of-interrupt for one that was not handled.
	if (!(chip->flags & IRQCHIP_EOI_IF_HANDLED))
		chip->irq_eoi(&desc->irq_data);
	raw_spin_unlock(&desc->lock);
}

// An edge is gone once acknowledged, so one that cannot be handled now is remembered as
// IRQS_PENDING and the line is masked. The CPU already in the handlers, or a later resend, picks
// it up.
void handle_edge_irq(struct irq_desc *desc)
{
	raw_spin_lock(&desc->lock);
	irq_flow_clear_replay(desc);
	if (!irq_flow_may_run(desc) || irq_desc_unusable(desc)) {
		desc_istate(desc) |= IRQS_PENDING;
		irq_line_mask_ack(desc);
		goto out;
	}
	irq_count_this_cpu(desc);
	// Acknowledged before the handlers run, so that an edge arriving during them is latched as a
	// new one.
	desc->irq_data.chip->irq_ack(&desc->irq_data);
	// Say CPU 0 is in the handlers when a second edge reaches CPU 1: CPU 1 sets PENDING, masks and
	// leaves. CPU 0 then sees PENDING, goes round again, unmasks and handles that edge. The loop
	// counts on irq_handle_event to clear the mark. Several edges in one pass collapse into a
	// single extra round.
	do {
		// Checked on each round, because the action may be removed while the handlers run.
		if (unlikely(!desc->action)) {
			irq_line_mask(desc);
			goto out;
		}
		// Another edge came and masked the line while this CPU ran the handlers.
		if (unlikely(desc_istate(desc) & IRQS_PENDING) && !irqd_irq_disabled(&desc->irq_data) &&
		    irqd_irq_masked(&desc->irq_data))
			irq_line_unmask(desc);
		irq_handle_event(desc);
	} while ((desc_istate(desc) & IRQS_PENDING) && !irqd_irq_disabled(&desc->irq_data));
out:
	raw_spin_unlock(&desc->lock);
}

namespace {

void irq_flow_percpu_call(struct irq_desc *desc, struct irqaction *action, void *dev_id)
{
	unsigned int irq = irq_desc_get_irq(desc);
	trace_irq_handler_entry((int)irq, action);
	irqreturn_t res = action->handler((int)irq, dev_id);
	trace_irq_handler_exit((int)irq, action, res);
}

} // namespace

// Takes no descriptor lock, since an NMI can interrupt the very code that holds it. The action is
// used unchecked, so it must be set before the NMI is enabled.
void handle_fasteoi_nmi(struct irq_desc *desc)
{
	struct irq_chip *chip = desc->irq_data.chip;
	struct irqaction *action = desc->action;
	irq_count_this_cpu_percpu(desc);
	irq_flow_percpu_call(desc, action, action->dev_id);
	if (chip->irq_eoi)
		chip->irq_eoi(&desc->irq_data);
}

// Each CPU has its own instance of the line, so there is no lock and no in-progress check; the
// controller calls are optional.
void handle_percpu_irq(struct irq_desc *desc)
{
	struct irq_chip *chip = desc->irq_data.chip;
	irq_count_this_cpu_percpu(desc);
	if (chip->irq_ack)
		chip->irq_ack(&desc->irq_data);
	irq_handle_event_percpu(desc);
	if (chip->irq_eoi)
		chip->irq_eoi(&desc->irq_data);
}

namespace {

// The dev_id of this CPU on a per-CPU-dev_id line: the line was requested with a per-CPU
// variable, and each CPU's handler gets that CPU's copy of it.
void *irq_percpu_dev_id(struct irqaction *action)
{
	// Picks the copy by the CPU running now, so the caller must not be able to migrate; the flow
	// handlers run in interrupt context.
	return raw_cpu_ptr(action->percpu_dev_id);
}

} // namespace

void handle_percpu_devid_irq(struct irq_desc *desc)
{
	struct irq_chip *chip = desc->irq_data.chip;
	struct irqaction *action = desc->action;
	unsigned int irq = irq_desc_get_irq(desc);
	irq_count_this_cpu_percpu(desc);
	if (chip->irq_ack)
		chip->irq_ack(&desc->irq_data);
	if (likely(action)) {
		irq_flow_percpu_call(desc, action, irq_percpu_dev_id(action));
	} else {
		// Nobody owns the line: it is switched off on this CPU if it was enabled here, so that it
		// does not keep firing.
		unsigned int cpu = raw_smp_processor_id();
		bool enabled = cpumask_test_cpu(cpu, desc->percpu_enabled);
		if (enabled)
			irq_line_percpu_disable(desc, cpu);
		// One flag shared by all lines and CPUs, so only the first such interrupt is ever printed.
		static bool warned;
		if (!warned) {
			warned = true;
			pr_err("Spurious%s percpu IRQ%u on CPU%u\n", enabled ? " and unmasked" : "", irq, cpu);
		}
	}
	if (chip->irq_eoi)
		chip->irq_eoi(&desc->irq_data);
}

void handle_percpu_devid_fasteoi_nmi(struct irq_desc *desc)
{
	struct irq_chip *chip = desc->irq_data.chip;
	struct irqaction *action = desc->action;
	irq_count_this_cpu_percpu(desc);
	irq_flow_percpu_call(desc, action, irq_percpu_dev_id(action));
	if (chip->irq_eoi)
		chip->irq_eoi(&desc->irq_data);
}

// Runs a line whose parent is served in a thread: it calls the thread functions directly, makes no
// controller calls, and the functions may sleep. Unlocking with the _irq form turns interrupts on,
// so the caller must have them enabled.
void handle_nested_irq(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return;
	raw_spin_lock_irq(&desc->lock);
	irq_flow_clear_replay(desc);
	if (irq_desc_unusable(desc)) {
		desc_istate(desc) |= IRQS_PENDING;
		raw_spin_unlock_irq(&desc->lock);
		return;
	}
	irq_count_this_cpu(desc);
	irqd_set(&desc->irq_data, IRQD_IRQ_INPROGRESS);
	raw_spin_unlock_irq(&desc->lock);

	irqreturn_t action_ret = IRQ_NONE;
	for (struct irqaction *action = desc->action; action; action = action->next)
		action_ret = (irqreturn_t)(action_ret | action->thread_fn((int)irq, action->dev_id));
	if (!noirqdebug)
		note_interrupt(desc, action_ret);

	raw_spin_lock_irq(&desc->lock);
	irqd_clear(&desc->irq_data, IRQD_IRQ_INPROGRESS);
	raw_spin_unlock_irq(&desc->lock);
}

void handle_bad_irq(struct irq_desc *desc)
{
	unsigned int irq = irq_desc_get_irq(desc);
	if (__ratelimit(&bad_irq_ratelimit))
		print_irq_desc(irq, desc);
	irq_count_this_cpu(desc);
	ack_bad_irq(irq);
}

void irq_chip_ack_bad(struct irq_data *data)
{
	struct irq_desc *desc = irq_data_to_desc(data);
	if (__ratelimit(&ack_bad_ratelimit))
		print_irq_desc(data->irq, desc);
	ack_bad_irq(data->irq);
}

void print_irq_desc(unsigned int irq, struct irq_desc *desc)
{
	printk("irq %d, desc: %p, depth: %d, count: %d, unhandled: %d\n", irq, desc, desc->depth, desc->irq_count,
	       desc->irqs_unhandled);
	printk("->handle_irq():  %p, %pS\n", (void *)desc->handle_irq, (void *)desc->handle_irq);
	printk("->irq_data.chip(): %p, %pS\n", desc->irq_data.chip, desc->irq_data.chip);
	printk("->action(): %p\n", desc->action);
	if (desc->action)
		printk("->action->handler(): %p, %pS\n", (void *)desc->action->handler, (void *)desc->action->handler);

	// core picks the word to test: the internal state when true, the status settings when false.
	static constexpr struct {
		bool core;
		unsigned int bit;
		const char *name;
	} flags[] = {
		{ false, IRQ_LEVEL, "IRQ_LEVEL" },
		{ false, IRQ_PER_CPU, "IRQ_PER_CPU" },
		{ false, IRQ_NOPROBE, "IRQ_NOPROBE" },
		{ false, IRQ_NOREQUEST, "IRQ_NOREQUEST" },
		{ false, IRQ_NOTHREAD, "IRQ_NOTHREAD" },
		{ false, IRQ_NOAUTOEN, "IRQ_NOAUTOEN" },
		{ true, IRQS_AUTODETECT, "IRQS_AUTODETECT" },
		{ true, IRQS_REPLAY, "IRQS_REPLAY" },
		{ true, IRQS_WAITING, "IRQS_WAITING" },
		{ true, IRQS_PENDING, "IRQS_PENDING" },
	};
	for (const auto &f : flags)
		if ((f.core ? desc_istate(desc) : desc_status(desc)) & f.bit)
			printk("%14s set\n", f.name);
}

irqreturn_t irq_chained_trap(int irq, void *dev_id)
{
	(void)dev_id;
	WARN_ONCE(1, "Chained irq %d should not call an action\n", irq);
	return IRQ_NONE;
}

// Replays a pending edge, with the descriptor lock held. The chip's retrigger is tried first; if
// it is missing or fails, the number goes to the tasklet. IRQS_REPLAY stops a second replay until
// the flow handler has seen the first and cleared it.
void irq_line_resend_check(struct irq_desc *desc)
{
	if (desc_has_status(desc, IRQ_LEVEL)) {
		// A level line asserts again by itself once unmasked.
		desc_istate(desc) &= ~IRQS_PENDING;
		return;
	}
	if (desc_istate(desc) & IRQS_REPLAY)
		return;
	if (!(desc_istate(desc) & IRQS_PENDING))
		return;
	desc_istate(desc) &= ~IRQS_PENDING;
	desc_istate(desc) |= IRQS_REPLAY;
	struct irq_chip *chip = desc->irq_data.chip;
	if (chip->irq_retrigger && chip->irq_retrigger(&desc->irq_data))
		return;
	unsigned int irq = irq_desc_get_irq(desc);
	if (desc_has_status(desc, IRQ_NESTED_THREAD)) {
		if (!desc->parent_irq)
			return;
		// A nested line has no flow handler to run from the tasklet, so its parent is replayed and
		// comes to it in turn.
		irq = (unsigned int)desc->parent_irq;
	}
	set_bit(irq, irq_resend_map);
	tasklet_schedule(&irq_resend_tasklet);
}

void irq_resend_tasklet_fn(unsigned long data)
{
	(void)data;
	for (;;) {
		// Searches from bit 0 on each round, so a line marked while another is being replayed is
		// still found.
		unsigned long irq = find_next_bit(irq_resend_map, (unsigned long)nr_irqs, 0);
		if (irq >= (unsigned long)nr_irqs)
			break;
		// Cleared before the handler runs: if the line is marked again meanwhile, that mark
		// survives and gets its own round.
		clear_bit(irq, irq_resend_map);
		struct irq_desc *desc = irq_to_desc((unsigned int)irq);
		if (!desc)
			continue;
		unsigned long flags;
		// Flow handlers expect interrupt context and take the lock without disabling interrupts;
		// an interrupt on this CPU for the same line could otherwise wait forever for that lock.
		local_irq_save(flags);
		desc->handle_irq(desc);
		local_irq_restore(flags);
	}
}
