/* Arrays of spin locks, one per hash bucket group, sized by the CPU count. */
#ifndef OMBRI_BUCKET_LOCKS_H
#define OMBRI_BUCKET_LOCKS_H

#include <ombri/gfp.h>
#include <ombri/spinlock.h>

__BEGIN_DECLS
int __alloc_bucket_spinlocks(spinlock_t **locks, unsigned int *locks_mask, size_t max_size,
			     unsigned int cpu_mult, gfp_t gfp, const char *name, void *key);
void free_bucket_spinlocks(spinlock_t *locks);
__END_DECLS

#define alloc_bucket_spinlocks(locks, mask, max, mult, gfp) \
	__alloc_bucket_spinlocks(locks, mask, max, mult, gfp, #locks, nullptr)

#endif
