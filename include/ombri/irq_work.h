/* Work run from interrupt context on the CPU that queued it, soon after queueing: the way
 * code that may not take locks (an NMI, a printk under the log lock) gets something done.
 *
 * PLACEHOLDER: the queue and the claim on an item are final; what is missing is the
 * interrupt that runs them. Until interrupt-context work lands with the interrupt
 * controller (that work replaces this header and kernel/irq_work_placeholder.cpp), queued
 * items wait until irq_work_run() is called on their CPU. */
#ifndef OMBRI_IRQ_WORK_H
#define OMBRI_IRQ_WORK_H

#include <ombri/atomic.h>

struct irq_work {
	struct irq_work *next;
	atomic_t flags;
	void (*func)(struct irq_work *);
};

#define IRQ_WORK_PENDING 1 /* queued, not yet run */
#define IRQ_WORK_BUSY 2    /* running */
#define IRQ_WORK_LAZY 4    /* no hurry: may wait for the next tick */

#define IRQ_WORK_INIT(f) { NULL, ATOMIC_INIT(0), (f) }
#define IRQ_WORK_INIT_LAZY(f) { NULL, ATOMIC_INIT(IRQ_WORK_LAZY), (f) }

static inline void init_irq_work(struct irq_work *work, void (*func)(struct irq_work *))
{
	work->next = NULL;
	atomic_set(&work->flags, 0);
	work->func = func;
}

__BEGIN_DECLS
/* false when the item was already queued and not yet run. */
bool irq_work_queue(struct irq_work *work);
/* Runs the items queued on this CPU, with interrupts masked. */
void irq_work_run(void);
/* Whether this CPU has queued items, which only its tick runs: it must keep ticking. */
bool irq_work_needs_cpu(void);
__END_DECLS

#endif
