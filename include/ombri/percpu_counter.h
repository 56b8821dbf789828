/* Per-CPU counters: a 64-bit total that many CPUs update through 32-bit per-CPU slots,
 * folded into the total when a slot's magnitude reaches a batch. */
#ifndef OMBRI_PERCPU_COUNTER_H
#define OMBRI_PERCPU_COUNTER_H

#include <ombri/types.h>
#include <ombri/gfp.h>
#include <ombri/list.h>
#include <ombri/percpu.h>
#include <ombri/spinlock.h>

struct percpu_counter {
	raw_spinlock_t lock; /* guards count and the folding of slots */
	s64 count;
	struct list_head list; /* on pcpu_counter_list, for CPU removal */
	s32 __percpu *counters;
};

__BEGIN_DECLS
extern int percpu_counter_batch;

int __percpu_counter_init(struct percpu_counter *fbc, s64 amount, gfp_t gfp, void *key);
void percpu_counter_destroy(struct percpu_counter *fbc);
void percpu_counter_set(struct percpu_counter *fbc, s64 amount);
void percpu_counter_add_batch(struct percpu_counter *fbc, s64 amount, s32 batch);
s64 __percpu_counter_sum(struct percpu_counter *fbc);
int __percpu_counter_compare(struct percpu_counter *fbc, s64 rhs, s32 batch);

/* The CPU-hotplug callbacks of the "lib/percpu_cnt:online" and "lib/percpu_cnt:dead"
 * states: the batch follows the online count, and a dead CPU's slots fold into the totals. */
int compute_batch_value(unsigned int cpu);
int percpu_counter_cpu_dead(unsigned int cpu);
/* Registers both states; an initcall at boot. */
int percpu_counter_startup(void);
__END_DECLS

static inline int percpu_counter_init(struct percpu_counter *fbc, s64 value, gfp_t gfp)
{
	return __percpu_counter_init(fbc, value, gfp, NULL);
}
static inline int percpu_counter_compare(struct percpu_counter *fbc, s64 rhs)
{
	return __percpu_counter_compare(fbc, rhs, percpu_counter_batch);
}
static inline void percpu_counter_add(struct percpu_counter *fbc, s64 amount)
{
	percpu_counter_add_batch(fbc, amount, percpu_counter_batch);
}
static inline s64 percpu_counter_sum_positive(struct percpu_counter *fbc)
{
	s64 ret = __percpu_counter_sum(fbc);
	return ret < 0 ? 0 : ret;
}
static inline s64 percpu_counter_sum(struct percpu_counter *fbc) { return __percpu_counter_sum(fbc); }
static inline s64 percpu_counter_read(struct percpu_counter *fbc) { return READ_ONCE(fbc->count); }
/* The total alone may be briefly negative while slots hold the rest. */
static inline s64 percpu_counter_read_positive(struct percpu_counter *fbc)
{
	s64 ret = READ_ONCE(fbc->count);
	return ret >= 0 ? ret : 0;
}
static inline bool percpu_counter_initialized(struct percpu_counter *fbc) { return fbc->counters != NULL; }
static inline void percpu_counter_inc(struct percpu_counter *fbc) { percpu_counter_add(fbc, 1); }
static inline void percpu_counter_dec(struct percpu_counter *fbc) { percpu_counter_add(fbc, -1); }
static inline void percpu_counter_sub(struct percpu_counter *fbc, s64 amount) { percpu_counter_add(fbc, -amount); }

#endif
