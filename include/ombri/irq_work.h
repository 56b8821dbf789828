/* Work run in hard-interrupt context on a chosen CPU, soon after it is queued: the way code
 * that may take no lock and allocate nothing (an NMI, a printk under the log lock) gets
 * something done. A flag word claims an item, lock-free per-CPU lists hold the queued
 * ones, and the CPU's self-interrupt or its tick runs them. */
#ifndef OMBRI_IRQ_WORK_H
#define OMBRI_IRQ_WORK_H

#include <ombri/llist.h>
#include <ombri/types.h>
#include <asm/irq_work.h>

#define IRQ_WORK_PENDING 0x1UL /* queued, not yet run */
#define IRQ_WORK_BUSY 0x2UL    /* queued or running */
#define IRQ_WORK_LAZY 0x4UL    /* no hurry: may wait for the next tick */
#define IRQ_WORK_CLAIMED (IRQ_WORK_PENDING | IRQ_WORK_BUSY)

struct irq_work {
	unsigned long flags;
	struct llist_node llnode;
	void (*func)(struct irq_work *);
};

#define IRQ_WORK_INIT(f) { 0, { NULL }, (f) }
#define IRQ_WORK_INIT_LAZY(f) { IRQ_WORK_LAZY, { NULL }, (f) }

static inline void init_irq_work(struct irq_work *work, void (*func)(struct irq_work *))
{
	work->flags = 0;
	work->llnode.next = NULL;
	work->func = func;
}

__BEGIN_DECLS
/* Queues on this CPU: false when the item was already queued and has not run yet. */
bool irq_work_queue(struct irq_work *work);
/* The same on a given CPU; warns once when that CPU is offline. */
bool irq_work_queue_on(struct irq_work *work, int cpu);
/* Runs this CPU's items, the raised ones first, then the lazy ones. */
void irq_work_run(void);
/* From the tick: the raised items too when no self-interrupt runs them, then the lazy
 * ones. */
void irq_work_tick(void);
/* Whether this CPU has queued items that only its tick will run: it must keep ticking. */
bool irq_work_needs_cpu(void);
/* Waits until the item is neither queued nor running, before it is freed. */
void irq_work_sync(struct irq_work *work);
__END_DECLS

#endif
