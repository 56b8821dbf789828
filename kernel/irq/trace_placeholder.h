/* PLACEHOLDER for the "irq" trace events, until tracepoints land (that work replaces this
 * header with the event definitions): with no trace buffer nothing can subscribe, so an
 * event has nobody to record it for. */
#ifndef KERNEL_IRQ_TRACE_PLACEHOLDER_H
#define KERNEL_IRQ_TRACE_PLACEHOLDER_H

struct irqaction;

static inline void trace_irq_handler_entry(int irq, struct irqaction *action)
{
	(void)irq;
	(void)action;
}
static inline void trace_irq_handler_exit(int irq, struct irqaction *action, int ret)
{
	(void)irq;
	(void)action;
	(void)ret;
}

#endif
