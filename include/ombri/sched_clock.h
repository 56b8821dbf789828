/* The scheduler clock: nanoseconds from a free-running counter, readable from any context
 * without locks, continuous across counter wrap, counter replacement and suspend. */
#ifndef OMBRI_SCHED_CLOCK_H
#define OMBRI_SCHED_CLOCK_H

#include <ombri/types.h>

struct sched_clock_snapshot {
	u64 epoch_ns;
	u64 epoch_cycles;
	u64 counter_mask;
	u64 (*read_counter)(void);
	u32 mult;
	u32 shift;
};

__BEGIN_DECLS
u64 sched_clock(void);
void sched_clock_register(u64 (*read)(void), int bits, unsigned long rate);
void generic_sched_clock_init(void);
int sched_clock_on_suspend(void);
void sched_clock_on_resume(void);
/* Whether interrupt time is accounted apart, decided at registration. */
extern int sched_clock_irqtime;
__END_DECLS

#endif
