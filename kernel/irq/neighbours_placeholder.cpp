// PLACEHOLDER for what the interrupt core asks of Parts not built yet, each in its
// smallest correct form; the work that builds each service deletes its piece here:
//  - /proc/irq: there is no proc file system to register the directories in;
//  - suspend of device interrupts: the action counts are kept as they will be read, and
//    as no suspend can arm a line for wake-up, no interrupt is ever a wake-up event.
#include "internals.h"

#include <ombri/errno.h>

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
