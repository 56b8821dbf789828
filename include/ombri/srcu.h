/* Sleepable read-copy-update.
 *
 * PLACEHOLDER: the early-boot semantics of <ombri/rcupdate.h> under the final names until
 * SRCU lands with RCU (that work replaces this header): no reader can run beside an updater
 * yet, so a grace period is over at once. */
#ifndef OMBRI_SRCU_H
#define OMBRI_SRCU_H

#include <ombri/rcupdate.h>

struct srcu_struct {
	int completed;
};

#define __SRCU_STRUCT_INIT(name) { 0 }
#define DEFINE_SRCU(name) struct srcu_struct name = __SRCU_STRUCT_INIT(name)
#define DEFINE_STATIC_SRCU(name) static struct srcu_struct name = __SRCU_STRUCT_INIT(name)

static inline int init_srcu_struct(struct srcu_struct *ssp)
{
	ssp->completed = 0;
	return 0;
}
static inline void cleanup_srcu_struct(struct srcu_struct *ssp) { (void)ssp; }
static inline int srcu_read_lock(struct srcu_struct *ssp)
{
	(void)ssp;
	barrier();
	return 0;
}
static inline void srcu_read_unlock(struct srcu_struct *ssp, int idx)
{
	(void)ssp;
	(void)idx;
	barrier();
}
static inline void synchronize_srcu(struct srcu_struct *ssp)
{
	(void)ssp;
	smp_mb();
}

#define srcu_dereference(p, ssp) rcu_dereference(p)

#endif
