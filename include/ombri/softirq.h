/* Raising and running softirqs.
 *
 * PLACEHOLDER until softirqs land with their per-CPU thread (that work replaces this header
 * and kernel/softirq_placeholder.cpp). Raising one records it as pending on this CPU; the
 * installed handlers run when the last interrupt level is left and when bottom halves are
 * enabled again. There is no ksoftirqd yet: what the loop's budget leaves pending runs at
 * the next interrupt exit (a pending softirq keeps an idle CPU's tick running). Host tests
 * that install no handler read the pending word and call the action themselves. */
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

struct softirq_action {
	void (*action)(struct softirq_action *);
};

__BEGIN_DECLS
extern unsigned long softirq_pending_placeholder[NR_CPUS];
extern const char *const softirq_to_name[NR_SOFTIRQS];
void raise_softirq_irqoff(unsigned int nr);
void raise_softirq(unsigned int nr);
void open_softirq(int nr, void (*action)(struct softirq_action *));
void do_softirq(void);
void __do_softirq(void);
__END_DECLS

static inline unsigned long local_softirq_pending(void)
{
	return __atomic_load_n(&softirq_pending_placeholder[smp_processor_id()], __ATOMIC_RELAXED);
}

#endif
