// Bucket spin locks: as many as the CPUs can use, up to what the table asks for.
#include <ombri/bucket_locks.h>
#include <ombri/cpumask.h>
#include <ombri/errno.h>
#include <ombri/kernel.h>
#include <ombri/slab.h>

int __alloc_bucket_spinlocks(spinlock_t **locks, unsigned int *locks_mask, size_t max_size,
			     unsigned int cpu_mult, gfp_t gfp, const char *name, void *key)
{
	size_t size = max_size;
	if (cpu_mult) {
		unsigned int nr_pcpus = min_t(unsigned int, cpumask_weight(cpu_possible_mask), 64);
		size = min_t(size_t, (size_t)nr_pcpus * cpu_mult, max_size);
	}
	spinlock_t *tlocks = nullptr;
	if (size) {
		tlocks = (spinlock_t *)kmalloc_array(size, sizeof(spinlock_t), gfp);
		if (!tlocks)
			return -ENOMEM;
		for (size_t i = 0; i < size; i++)
			spin_lock_init(&tlocks[i]);
	}
	*locks = tlocks;
	*locks_mask = (unsigned int)(size - 1);
	return 0;
}

void free_bucket_spinlocks(spinlock_t *locks)
{
	kfree(locks);
}
