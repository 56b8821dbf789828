// Device interrupts around system suspend: quiesced lines stay off until resume, wake-up
// lines stay armed and, when one fires, it is held pending and reported as the wake-up.
#include "internals.h"

#include <ombri/bug.h>
#include <ombri/init.h>
#include <ombri/pm_wakeup.h>
#include <ombri/syscore_ops.h>

__BEGIN_DECLS
void suspend_device_irqs(void);
void resume_device_irqs(void);
void irq_resume_early(void);
void rearm_wake_irq(unsigned int irq);
__END_DECLS

namespace {

bool nested_thread(struct irq_desc *desc) { return desc_has_status(desc, IRQ_NESTED_THREAD); }

// With the descriptor lock held: whether the line was quiesced (and must be waited for).
bool suspend_device_irq(struct irq_desc *desc)
{
	if (!desc->action || desc->action == &irq_chained_action || desc->no_suspend_depth)
		return false;
	if (irqd_is_wakeup_set(&desc->irq_data)) {
		irqd_set(&desc->irq_data, IRQD_WAKEUP_ARMED);
		// It stays enabled: its firing is the wake-up.
		return true;
	}
	desc_istate(desc) |= IRQS_SLEEP_DISABLED;
	irq_depth_inc(desc);
	// A lazily disabled line would still be seen; a chip that asks for it is masked now.
	if (irq_desc_get_chip(desc)->flags & IRQCHIP_MASK_ON_SUSPEND)
		irq_line_mask(desc);
	return true;
}

void resume_irq(struct irq_desc *desc)
{
	irqd_clear(&desc->irq_data, IRQD_WAKEUP_ARMED);
	if (!(desc_istate(desc) & IRQS_SLEEP_DISABLED)) {
		if (!desc->force_resume_depth)
			return;
		// Never suspended, but a handler demands the line on at resume: take it down first
		// so the enable below balances.
		desc->depth++;
		irqd_set(&desc->irq_data, IRQD_IRQ_DISABLED | IRQD_IRQ_MASKED);
	}
	desc_istate(desc) &= ~IRQS_SLEEP_DISABLED;
	irq_depth_dec(desc);
}

// Every descriptor that suspend and resume look at: nested-thread lines follow their parent.
template <typename F> void for_each_pm_desc(F fn)
{
	for (unsigned int irq = irq_get_next_irq(0); irq < (unsigned int)nr_irqs; irq = irq_get_next_irq(irq + 1)) {
		struct irq_desc *desc = irq_to_desc(irq);
		if (desc && !nested_thread(desc))
			fn(irq, desc);
	}
}

void resume_irqs(bool want_early)
{
	for_each_pm_desc([want_early](unsigned int, struct irq_desc *desc) {
		unsigned long flags;
		raw_spin_lock_irqsave(&desc->lock, flags);
		bool is_early = desc->action && (desc->action->flags & IRQF_EARLY_RESUME);
		if (!want_early || is_early)
			resume_irq(desc);
		raw_spin_unlock_irqrestore(&desc->lock, flags);
	});
}

void irq_pm_syscore_resume(void) { irq_resume_early(); }

constinit struct syscore_ops irq_pm_syscore_ops = {.resume = irq_pm_syscore_resume};

int irq_pm_init_ops(void)
{
	register_syscore_ops(&irq_pm_syscore_ops);
	return 0;
}
device_initcall(irq_pm_init_ops);

} // namespace

void irq_account_action_pm(struct irq_desc *desc, struct irqaction *action)
{
	desc->nr_actions++;
	if (action->flags & IRQF_FORCE_RESUME)
		desc->force_resume_depth++;
	// Forced resume is all or nothing across a shared line.
	WARN_ON_ONCE(desc->force_resume_depth && desc->force_resume_depth != desc->nr_actions);
	if (action->flags & IRQF_NO_SUSPEND)
		desc->no_suspend_depth++;
	else if (action->flags & IRQF_COND_SUSPEND)
		desc->cond_suspend_depth++;
	WARN_ON_ONCE(desc->no_suspend_depth && desc->no_suspend_depth + desc->cond_suspend_depth != desc->nr_actions);
}

void irq_unaccount_action_pm(struct irq_desc *desc, struct irqaction *action)
{
	desc->nr_actions--;
	if (action->flags & IRQF_FORCE_RESUME)
		desc->force_resume_depth--;
	if (action->flags & IRQF_NO_SUSPEND)
		desc->no_suspend_depth--;
	else if (action->flags & IRQF_COND_SUSPEND)
		desc->cond_suspend_depth--;
}

bool irq_check_wakeup(struct irq_desc *desc)
{
	if (!irqd_has(&desc->irq_data, IRQD_WAKEUP_ARMED))
		return false;
	irqd_clear(&desc->irq_data, IRQD_WAKEUP_ARMED);
	desc_istate(desc) |= IRQS_SLEEP_DISABLED | IRQS_PENDING;
	desc->depth++;
	irq_line_disable(desc);
	pm_system_irq_wakeup(irq_desc_get_irq(desc));
	return true;
}

void suspend_device_irqs(void)
{
	for_each_pm_desc([](unsigned int irq, struct irq_desc *desc) {
		unsigned long flags;
		raw_spin_lock_irqsave(&desc->lock, flags);
		bool sync = suspend_device_irq(desc);
		raw_spin_unlock_irqrestore(&desc->lock, flags);
		if (sync)
			synchronize_irq(irq);
	});
}

void resume_device_irqs(void) { resume_irqs(false); }

void irq_resume_early(void) { resume_irqs(true); }

void rearm_wake_irq(unsigned int irq)
{
	unsigned long flags;
	struct irq_desc *desc = irq_desc_lock_lookup(irq, &flags, true, IRQ_GET_DESC_CHECK_GLOBAL);
	if (!desc)
		return;
	if ((desc_istate(desc) & IRQS_SLEEP_DISABLED) && irqd_is_wakeup_set(&desc->irq_data)) {
		desc_istate(desc) &= ~IRQS_SLEEP_DISABLED;
		irqd_set(&desc->irq_data, IRQD_WAKEUP_ARMED);
		irq_depth_dec(desc);
	}
	irq_desc_unlock_put(desc, flags, true);
}
