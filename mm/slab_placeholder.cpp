// PLACEHOLDER for the slab allocator, until SLUB and kmalloc land (that work deletes this
// file). The smallest correct allocator under the final names:
//  - host build: the host's heap, so the sanitizers see every object;
//  - image: a boot arena carved front to back. Freed objects are not reused; the arena is
//    sized for what boot needs before the real allocator exists, and an allocation that
//    does not fit fails with NULL.
// Slab caches are served by the same allocator: each object is a separate allocation of
// the cache's size, constructed afresh (nothing is reused, so every object handed out is
// in the constructed state a cache promises).
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/kernel.h>
#include <ombri/panic.h>

// The slab allocator proper is not up: boot-time allocations of memory the system keeps
// go to memblock.
bool slab_is_available(void)
{
	return false;
}

#ifdef OMBRI_HOST
#include <asm/host.h>

void *__kmalloc(size_t size, gfp_t flags)
{
	void *p = host_heap_alloc(size);
	if (p && (flags & __GFP_ZERO))
		memset(p, 0, size);
	return p;
}

void kfree(const void *ptr)
{
	host_heap_free(const_cast<void *>(ptr));
}

#else

namespace {
constexpr size_t boot_arena_size = 1 << 20;
constexpr size_t boot_arena_align = 64;
alignas(boot_arena_align) char boot_arena[boot_arena_size];
size_t boot_arena_used;
}

void *__kmalloc(size_t size, gfp_t flags)
{
	size_t start = ALIGN(boot_arena_used, boot_arena_align);
	if (size > boot_arena_size || start > boot_arena_size - size)
		return NULL;
	boot_arena_used = start + size;
	// The arena lies in the zero-initialised area and is never reused: it is zero already.
	return boot_arena + start;
}

void kfree(const void *ptr)
{
	(void)ptr;
}

#endif

struct kmem_cache {
	const char *name;
	unsigned int size;
	unsigned int flags;
	void (*ctor)(void *);
};

struct kmem_cache *kmem_cache_create_usercopy(const char *name, unsigned int size, unsigned int align,
					      unsigned int flags, unsigned int useroffset,
					      unsigned int usersize, void (*ctor)(void *))
{
	struct kmem_cache *s = (struct kmem_cache *)kzalloc(sizeof(*s), GFP_KERNEL);
	if (!s) {
		if (flags & SLAB_PANIC)
			panic("kmem_cache_create: Failed to create slab '%s'", name);
		return NULL;
	}
	s->name = name;
	s->size = size;
	s->flags = flags;
	s->ctor = ctor;
	return s;
}

struct kmem_cache *kmem_cache_create(const char *name, unsigned int size, unsigned int align,
				     unsigned int flags, void (*ctor)(void *))
{
	return kmem_cache_create_usercopy(name, size, align, flags, 0, 0, ctor);
}

void kmem_cache_destroy(struct kmem_cache *s)
{
	kfree(s);
}

void *kmem_cache_alloc(struct kmem_cache *s, gfp_t flags)
{
	void *obj = __kmalloc(s->size, flags);
	if (obj && s->ctor)
		s->ctor(obj);
	return obj;
}

void kmem_cache_free(struct kmem_cache *s, void *obj)
{
	kfree(obj);
}
