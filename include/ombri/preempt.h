/* Preemption control and context queries.
 *
 * PLACEHOLDER until the scheduler and interrupt handling land: nothing preempts a task
 * and no interrupt handler runs yet, so disabling preemption only has to keep the
 * compiler from moving code across it. The context queries read the context count of
 * <ombri/hardirq.h>. */
#ifndef OMBRI_PREEMPT_H
#define OMBRI_PREEMPT_H

#include <ombri/types.h>
#include <ombri/hardirq.h>

#define preempt_disable() barrier()
#define preempt_enable() barrier()
#define in_interrupt() (preempt_count() & (HARDIRQ_MASK | SOFTIRQ_MASK | NMI_MASK))

#endif
