/* Object allocation. */
#ifndef OMBRI_SLAB_H
#define OMBRI_SLAB_H

#include <ombri/types.h>
#include <ombri/gfp.h>

__BEGIN_DECLS
void *__kmalloc(size_t size, gfp_t flags);
void kfree(const void *ptr);
/* Whether the slab allocator serves allocations yet; boot code uses memblock until it does. */
bool slab_is_available(void);
__END_DECLS

static inline void *kmalloc(size_t size, gfp_t flags) { return __kmalloc(size, flags); }
static inline void *kzalloc(size_t size, gfp_t flags) { return __kmalloc(size, flags | __GFP_ZERO); }
static inline void *kmalloc_array(size_t n, size_t size, gfp_t flags)
{
	size_t bytes;
	if (__builtin_mul_overflow(n, size, &bytes))
		return NULL;
	return __kmalloc(bytes, flags);
}
static inline void *kcalloc(size_t n, size_t size, gfp_t flags)
{
	return kmalloc_array(n, size, flags | __GFP_ZERO);
}

#endif
