/* Preemption control and context queries.
 *
 * PLACEHOLDER until the scheduler and interrupt handling land: nothing preempts a task
 * and no interrupt handler runs yet, so disabling preemption only has to keep the
 * compiler from moving code across it, and no code runs in interrupt context. */
#ifndef OMBRI_PREEMPT_H
#define OMBRI_PREEMPT_H

#include <ombri/types.h>

#define preempt_disable() barrier()
#define preempt_enable() barrier()
#define in_interrupt() (0)
#define in_nmi() (0)

#endif
