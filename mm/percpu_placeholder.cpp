// PLACEHOLDER for dynamic per-CPU allocations, until the per-CPU allocator lands (that
// work deletes this file); see <ombri/percpu.h>. Each object is one zeroed allocation of
// all its copies.
#include <ombri/percpu.h>
#include <ombri/slab.h>

void *__alloc_percpu(size_t size, size_t align)
{
	(void)align;
	return kzalloc(size, GFP_KERNEL);
}

void free_percpu(void *ptr)
{
	kfree(ptr);
}
