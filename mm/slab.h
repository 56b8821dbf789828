/* Inside the slab layer. */
#ifndef MM_SLAB_H
#define MM_SLAB_H

#include <ombri/types.h>
#include <ombri/gfp.h>
#include <ombri/mutex.h>

__BEGIN_DECLS
/* Serialises cache creation, destruction and the caches' sysfs directories. */
extern struct mutex slab_cache_mutex;
void *slab_early_alloc(size_t size, gfp_t flags);
/* As slab_early_alloc, at a multiple of align (a power of two). */
void *slab_early_alloc_aligned(size_t size, size_t align, gfp_t flags);
void slab_early_free(const void *ptr);
#ifndef OMBRI_HOST
/* The image's boot arena, which the early allocator carves (mm/slab_placeholder.cpp). */
#define SLAB_BOOT_ARENA_SIZE (1UL << 20)
extern char slab_boot_arena[SLAB_BOOT_ARENA_SIZE];
#endif
__END_DECLS

#ifndef OMBRI_HOST
/* Whether the early allocator handed out ptr: one compare, as every kfree asks. */
static inline bool slab_early_owns(const void *ptr)
{
	return (unsigned long)ptr - (unsigned long)slab_boot_arena < SLAB_BOOT_ARENA_SIZE;
}
#endif

#endif
