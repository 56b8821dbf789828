/* For in-kernel tests: the interrupt whose first handler has a given name. */
#ifndef KERNEL_IRQ_TESTS_IRQ_BY_NAME_H
#define KERNEL_IRQ_TESTS_IRQ_BY_NAME_H

#include <ombri/interrupt.h>
#include <ombri/irqdesc.h>
#include <ombri/string.h>

/* The lowest such interrupt number, or 0. */
static inline unsigned int irq_by_name(const char *name)
{
	for (unsigned int irq = 1; irq < (unsigned int)nr_irqs; irq++) {
		struct irq_desc *desc = irq_to_desc(irq);
		if (desc && desc->action && desc->action->name && !strcmp(desc->action->name, name))
			return irq;
	}
	return 0;
}

#endif
