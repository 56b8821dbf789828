/* Raising softirqs.
 *
 * PLACEHOLDER until softirqs land with their per-CPU thread (that work replaces this header
 * and kernel/softirq_placeholder.cpp). Nothing runs softirqs yet: raising one
 * records it as pending on this CPU, where it stays until the softirq work runs it (host
 * tests read the pending word and call the action themselves). */
#ifndef OMBRI_SOFTIRQ_H
#define OMBRI_SOFTIRQ_H

#include <ombri/types.h>
#include <ombri/smp.h>

enum {
	HI_SOFTIRQ = 0,
	TIMER_SOFTIRQ = 1,
	NET_TX_SOFTIRQ = 2,
	NET_RX_SOFTIRQ = 3,
	BLOCK_SOFTIRQ = 4,
	IRQ_POLL_SOFTIRQ = 5,
	TASKLET_SOFTIRQ = 6,
	SCHED_SOFTIRQ = 7,
	HRTIMER_SOFTIRQ = 8,
	RCU_SOFTIRQ = 9,
	NR_SOFTIRQS = 10,
};

__BEGIN_DECLS
extern unsigned long softirq_pending_placeholder[NR_CPUS];
void raise_softirq_irqoff(unsigned int nr);
void raise_softirq(unsigned int nr);
__END_DECLS

static inline unsigned long local_softirq_pending(void)
{
	return __atomic_load_n(&softirq_pending_placeholder[smp_processor_id()], __ATOMIC_RELAXED);
}

#endif
