/* The ten deferred-interrupt vectors: raised on a CPU with interrupts off, run on that CPU
 * with bottom halves disabled when its last interrupt level is left, when bottom halves are
 * enabled again, or in its "ksoftirqd/%u" thread. */
#ifndef OMBRI_SOFTIRQ_H
#define OMBRI_SOFTIRQ_H

#include <ombri/types.h>
#include <ombri/percpu.h>
#include <ombri/smp.h>
#include <ombri/smp_ipi.h>

/* In priority order: a lower number runs first. */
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

/* The vectors that may run long: under a real-time task they wait for ksoftirqd. */
#define LONG_SOFTIRQ_MASK                                                                                  \
	((1U << NET_TX_SOFTIRQ) | (1U << NET_RX_SOFTIRQ) | (1U << BLOCK_SOFTIRQ) | (1U << IRQ_POLL_SOFTIRQ) | \
	 (1U << TASKLET_SOFTIRQ))

struct softirq_action {
	/* Called with its own table entry. */
	void (*action)(struct softirq_action *);
};


struct task_struct;

__BEGIN_DECLS
DECLARE_PER_CPU(irq_cpustat_t, irq_stat);
/* The vectors being run on the CPU right now. */
DECLARE_PER_CPU(unsigned int, active_softirqs);
DECLARE_PER_CPU(struct task_struct *, ksoftirqd);
extern const char *const softirq_to_name[NR_SOFTIRQS];

void open_softirq(int nr, void (*action)(struct softirq_action *));
/* Interrupts must be off: marks nr pending on this CPU. */
void __raise_softirq_irqoff(unsigned int nr);
/* As above, and outside an interrupt (whose exit would run it) wakes ksoftirqd. */
void raise_softirq_irqoff(unsigned int nr);
void raise_softirq(unsigned int nr);
/* Runs the pending vectors now, unless in interrupt. */
void do_softirq(void);
/* The softirq loop; interrupts disabled on entry and on return. */
void __do_softirq(void);
/* Start-up: the tasklet vectors and lists, then (an early initcall) the ksoftirqd
 * threads. */
void softirq_init(void);
int spawn_ksoftirqd(void);
/* The teardown of the "softirq:dead" hotplug state: the dead CPU's queued tasklets move
 * here. */
int softirq_takeover_tasklets(unsigned int cpu);
__END_DECLS

static inline unsigned int local_softirq_pending(void)
{
	return __this_cpu_read(irq_stat.__softirq_pending);
}
static inline void set_softirq_pending(unsigned int pending)
{
	__this_cpu_write(irq_stat.__softirq_pending, pending);
}
static inline void or_softirq_pending(unsigned int pending)
{
	__this_cpu_read(irq_stat.__softirq_pending) |= pending;
}

#endif
