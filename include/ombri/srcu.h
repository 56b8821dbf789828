/* Sleepable read-copy-update.
 *
 * PLACEHOLDER: the smallest form that holds with several CPUs, under the final names, until
 * SRCU lands with RCU (that work replaces this header and its part of
 * kernel/rcu_placeholder.cpp). Readers may sleep, so they count themselves in one of two
 * counters; a grace period flips the readers to the other counter and waits for the old one
 * to drain, twice, so that a reader that read the index just before a flip is waited for by
 * the second round. */
#ifndef OMBRI_SRCU_H
#define OMBRI_SRCU_H

#include <ombri/rcupdate.h>

struct srcu_struct {
	unsigned long readers[2];
	unsigned int idx;
};

#define __SRCU_STRUCT_INIT(name) { { 0, 0 }, 0 }
#define DEFINE_SRCU(name) struct srcu_struct name = __SRCU_STRUCT_INIT(name)
#define DEFINE_STATIC_SRCU(name) static struct srcu_struct name = __SRCU_STRUCT_INIT(name)

__BEGIN_DECLS
void synchronize_srcu(struct srcu_struct *ssp);
__END_DECLS

static inline int init_srcu_struct(struct srcu_struct *ssp)
{
	ssp->readers[0] = ssp->readers[1] = 0;
	ssp->idx = 0;
	return 0;
}
static inline void cleanup_srcu_struct(struct srcu_struct *ssp) { (void)ssp; }
static inline int srcu_read_lock(struct srcu_struct *ssp)
{
	__rcu_read_lock();
	int idx = (int)(__atomic_load_n(&ssp->idx, __ATOMIC_RELAXED) & 1);
	__atomic_fetch_add(&ssp->readers[idx], 1UL, __ATOMIC_RELAXED);
	__rcu_read_unlock();
	/* The count is seen before anything the read section loads. */
	smp_mb();
	return idx;
}
static inline void srcu_read_unlock(struct srcu_struct *ssp, int idx)
{
	__atomic_fetch_sub(&ssp->readers[idx], 1UL, __ATOMIC_RELEASE);
}

#define srcu_dereference(p, ssp) rcu_dereference(p)

#endif
