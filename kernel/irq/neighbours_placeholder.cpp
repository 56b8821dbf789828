// PLACEHOLDER for what the interrupt core asks of Parts not built yet, each in its
// smallest correct form; the work that builds each service deletes its piece here:
//  - interrupt domains: no domain exists yet, so no line has one; activating a line
//    without a domain has no level to program, and no hardware number can be mapped;
//  - /proc/irq: there is no proc file system to register the directories in;
//  - suspend of device interrupts: the action counts are kept as they will be read, and
//    as no suspend can arm a line for wake-up, no interrupt is ever a wake-up event.
#include "internals.h"

#include <ombri/errno.h>

int irq_domain_activate_irq(struct irq_data *irq_data, bool reserve)
{
	(void)reserve;
	if (WARN_ON_ONCE(irq_data->domain))
		return -ENOSYS;
	irqd_set(irq_data, IRQD_ACTIVATED);
	return 0;
}

void irq_domain_deactivate_irq(struct irq_data *irq_data)
{
	irqd_clear(irq_data, IRQD_ACTIVATED);
}

unsigned int irq_find_mapping(struct irq_domain *domain, unsigned long hwirq)
{
	(void)domain;
	(void)hwirq;
	return 0;
}

void irq_proc_register(unsigned int irq, struct irq_desc *desc)
{
	(void)irq;
	(void)desc;
}

void irq_proc_register_handler(struct irqaction *action)
{
	(void)action;
}

void irq_proc_unregister(unsigned int irq)
{
	(void)irq;
}

void irq_proc_unregister_handler(struct irq_desc *desc, struct irqaction *action)
{
	(void)desc;
	(void)action;
}

void irq_account_action_pm(struct irq_desc *desc, struct irqaction *action)
{
	desc->nr_actions++;
	if (action->flags & IRQF_FORCE_RESUME)
		desc->force_resume_depth++;
	if (action->flags & IRQF_NO_SUSPEND)
		desc->no_suspend_depth++;
	else if (action->flags & IRQF_COND_SUSPEND)
		desc->cond_suspend_depth++;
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
	return WARN_ON_ONCE(irqd_has(&desc->irq_data, IRQD_WAKEUP_ARMED));
}
