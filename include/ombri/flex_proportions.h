/* Flexible proportions: each event source's share of all recent events, with older periods
 * counting exponentially less. A source's own count is aged lazily, when next touched. */
#ifndef OMBRI_FLEX_PROPORTIONS_H
#define OMBRI_FLEX_PROPORTIONS_H

#include <ombri/percpu_counter.h>
#include <ombri/seqlock.h>
#include <ombri/spinlock.h>

#define FPROP_FRAC_SHIFT 10
#define FPROP_FRAC_BASE (1UL << FPROP_FRAC_SHIFT)

struct fprop_global {
	struct percpu_counter events; /* starts at 1, so the denominator is never 0 */
	unsigned int period;
	seqcount_t sequence; /* events and period, consistently */
};

struct fprop_local_single {
	unsigned long events;
	unsigned int period; /* aged up to this period */
	raw_spinlock_t lock;
};

struct fprop_local_percpu {
	struct percpu_counter events;
	unsigned int period;
	raw_spinlock_t lock;
};

__BEGIN_DECLS
int fprop_global_init(struct fprop_global *p, gfp_t gfp);
void fprop_global_destroy(struct fprop_global *p);
bool fprop_new_period(struct fprop_global *p, int periods);

int fprop_local_init_single(struct fprop_local_single *pl);
void fprop_local_destroy_single(struct fprop_local_single *pl);
void __fprop_inc_single(struct fprop_global *p, struct fprop_local_single *pl);
void fprop_fraction_single(struct fprop_global *p, struct fprop_local_single *pl,
			   unsigned long *numerator, unsigned long *denominator);

int fprop_local_init_percpu(struct fprop_local_percpu *pl, gfp_t gfp);
void fprop_local_destroy_percpu(struct fprop_local_percpu *pl);
void __fprop_inc_percpu(struct fprop_global *p, struct fprop_local_percpu *pl);
void __fprop_inc_percpu_max(struct fprop_global *p, struct fprop_local_percpu *pl, int max_frac);
void fprop_fraction_percpu(struct fprop_global *p, struct fprop_local_percpu *pl,
			   unsigned long *numerator, unsigned long *denominator);
__END_DECLS

#endif
