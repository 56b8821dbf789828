/* Object allocation. */
#ifndef OMBRI_SLAB_H
#define OMBRI_SLAB_H

#include <ombri/types.h>
#include <ombri/gfp.h>

typedef unsigned int slab_flags_t;

/* Cache creation flags. Debugging ones are accepted and dropped. */
#define SLAB_CONSISTENCY_CHECKS 0x00000100U
#define SLAB_RED_ZONE 0x00000400U
#define SLAB_POISON 0x00000800U
#define SLAB_HWCACHE_ALIGN 0x00002000U
#define SLAB_CACHE_DMA 0x00004000U
#define SLAB_CACHE_DMA32 0x00008000U
#define SLAB_STORE_USER 0x00010000U
#define SLAB_RECLAIM_ACCOUNT 0x00020000U
#define SLAB_TEMPORARY SLAB_RECLAIM_ACCOUNT
#define SLAB_PANIC 0x00040000U
#define SLAB_TYPESAFE_BY_RCU 0x00080000U
#define SLAB_MEM_SPREAD 0x00100000U
#define SLAB_TRACE 0x00200000U
#define SLAB_NOLEAKTRACE 0x00800000U
#define SLAB_ACCOUNT 0x04000000U
#define SLAB_DEACTIVATED 0x10000000U

/* Every address up to this one is "no object": NULL and what kmalloc(0) returns. */
#define ZERO_SIZE_PTR ((void *)16)
#define ZERO_OR_NULL_PTR(x) ((unsigned long)(x) <= (unsigned long)ZERO_SIZE_PTR)

/* Largest request served from a kmalloc cache; larger ones are page blocks. */
#define KMALLOC_MAX_CACHE_SIZE 8192U
#define KMALLOC_MIN_SIZE 128U

struct kmem_cache;

__BEGIN_DECLS
void *__kmalloc(size_t size, gfp_t flags);
void *__kmalloc_track_caller(size_t size, gfp_t flags, unsigned long caller);
void *kmalloc_order(size_t size, gfp_t flags, unsigned int order);
void *kmalloc_order_trace(size_t size, gfp_t flags, unsigned int order);
void kfree(const void *ptr);
void kzfree(const void *ptr);
size_t ksize(const void *ptr);
/* The head page of the memory kmalloc handed out at ptr; null for what the allocator before
 * SLUB handed out. */
struct page *kmem_object_page(const void *ptr);
size_t __ksize(const void *ptr);
/* The slab side of the user-copy check: aborts a copy that leaves the object's user-copy
 * window (page is ptr's head page, a slab page). */
void __check_heap_object(const void *ptr, unsigned long n, struct page *page, bool to_user);
void *__krealloc(const void *p, size_t new_size, gfp_t flags);
void *krealloc(const void *p, size_t new_size, gfp_t flags);
/* Whether the slab allocator serves allocations yet; boot code uses memblock until it does. */
bool slab_is_available(void);

struct kmem_cache *kmem_cache_create_usercopy(const char *name, unsigned int size, unsigned int align,
					      slab_flags_t flags, unsigned int useroffset,
					      unsigned int usersize, void (*ctor)(void *));
struct kmem_cache *kmem_cache_create(const char *name, unsigned int size, unsigned int align,
				     slab_flags_t flags, void (*ctor)(void *));
void kmem_cache_destroy(struct kmem_cache *s);
int kmem_cache_shrink(struct kmem_cache *s);
unsigned int kmem_cache_size(struct kmem_cache *s);
void *kmem_cache_alloc(struct kmem_cache *s, gfp_t flags);
void *kmem_cache_alloc_trace(struct kmem_cache *s, gfp_t flags, size_t size);
void kmem_cache_free(struct kmem_cache *s, void *obj);
int kmem_cache_alloc_bulk(struct kmem_cache *s, gfp_t flags, size_t size, void **p);
void kmem_cache_free_bulk(struct kmem_cache *s, size_t size, void **p);
void kmem_cache_init(void);
/* Gives a dead CPU's slabs back to their nodes (its hotplug teardown). */
int slub_cpu_dead(unsigned int cpu);
__END_DECLS

static inline void *kmalloc(size_t size, gfp_t flags) { return __kmalloc(size, flags); }
static inline void *kzalloc(size_t size, gfp_t flags) { return __kmalloc(size, flags | __GFP_ZERO); }
/* One memory node: the node is a preference only. */
static inline void *kmalloc_node(size_t size, gfp_t flags, int node) { return __kmalloc(size, flags); }
static inline void *kzalloc_node(size_t size, gfp_t flags, int node) { return __kmalloc(size, flags | __GFP_ZERO); }

__BEGIN_DECLS
/* Contiguous memory if it can be had, else virtually contiguous (only for callers that
 * allow all of GFP_KERNEL, and only above a page); kvfree frees either kind. */
void *kvmalloc_node(size_t size, gfp_t flags, int node);
void kvfree(const void *addr);
/* Zeroes len bytes where the compiler cannot drop the store, then kvfree. */
void kvfree_sensitive(const void *addr, size_t len);
__END_DECLS
static inline void *kvmalloc(size_t size, gfp_t flags) { return kvmalloc_node(size, flags, -1); }
static inline void *kvzalloc(size_t size, gfp_t flags) { return kvmalloc_node(size, flags | __GFP_ZERO, -1); }
static inline void *kmem_cache_zalloc(struct kmem_cache *s, gfp_t flags)
{
	return kmem_cache_alloc(s, flags | __GFP_ZERO);
}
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
