// PLACEHOLDER for allocations made before SLUB is up (in the host build: by tests that
// never bring up the page allocator). The image carves a boot arena front to back; freed
// objects are not reused, and a request that does not fit fails with NULL. The host build
// uses the host's heap, so the sanitizers see every object. SLUB hands these addresses
// back here (slab_early_owns) whenever they are freed.
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/kernel.h>
#include "slab.h"

#ifdef OMBRI_HOST
#include <asm/host.h>

void *slab_early_alloc(size_t size, gfp_t flags)
{
	void *p = host_heap_alloc(size ? size : 1);
	if (p && (flags & __GFP_ZERO))
		memset(p, 0, size);
	return p;
}

void *slab_early_alloc_aligned(size_t size, size_t align, gfp_t flags)
{
	void *p;
	if (align <= 16) {
		p = slab_early_alloc(size, flags);
	} else {
		p = host_heap_alloc_aligned(size ? size : 1, align);
		if (p && (flags & __GFP_ZERO))
			memset(p, 0, size);
	}
	// An object of a cache made before SLUB, handed out once SLUB is up, hangs off kernel
	// objects in the RAM window (a tree node under a kernfs root, say), which the leak
	// checker does not scan.
	if (p && slab_is_available())
		host_heap_unscanned_owner(p);
	return p;
}

void slab_early_free(const void *ptr)
{
	host_heap_free(const_cast<void *>(ptr));
}

#else

alignas(128) char slab_boot_arena[SLAB_BOOT_ARENA_SIZE];

namespace {
constexpr size_t boot_arena_size = SLAB_BOOT_ARENA_SIZE;
constexpr size_t boot_arena_align = 128;
char *const boot_arena = slab_boot_arena;
size_t boot_arena_used;
}

void *slab_early_alloc_aligned(size_t size, size_t align, gfp_t flags)
{
	(void)flags;
	size_t start = ALIGN(boot_arena_used, align > boot_arena_align ? align : boot_arena_align);
	if (size > boot_arena_size || start > boot_arena_size - size)
		return NULL;
	boot_arena_used = start + size;
	return boot_arena + start;
}

void *slab_early_alloc(size_t size, gfp_t flags)
{
	size_t start = ALIGN(boot_arena_used, boot_arena_align);
	if (size > boot_arena_size || start > boot_arena_size - size)
		return NULL;
	boot_arena_used = start + size;
	// The arena lies in the zero-initialised area and is never reused: it is zero already.
	return boot_arena + start;
}

void slab_early_free(const void *ptr)
{
	(void)ptr;
}

#endif
