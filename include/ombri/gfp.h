/* Allocation flags. */
#ifndef OMBRI_GFP_H
#define OMBRI_GFP_H

#include <ombri/types.h>

/* Defines the bits by which a caller tells the page allocator which memory it accepts and what the
   allocator may do to get it, and declares the allocator's entry points. Single-bit flags are
   combined into the GFP_* sets that callers normally pass. Pages are requested either as struct
   page or by address, and each form has its matching free call, which needs the same order or
   size. */
#define __GFP_DMA 0x01u
#define __GFP_HIGHMEM 0x02u
#define __GFP_DMA32 0x04u
#define __GFP_MOVABLE 0x08u
#define __GFP_RECLAIMABLE 0x10u
#define __GFP_HIGH 0x20u
#define __GFP_IO 0x40u
#define __GFP_FS 0x80u
#define __GFP_ZERO 0x100u
#define __GFP_ATOMIC 0x200u
#define __GFP_DIRECT_RECLAIM 0x400u
#define __GFP_KSWAPD_RECLAIM 0x800u
#define __GFP_WRITE 0x1000u
#define __GFP_NOWARN 0x2000u
#define __GFP_RETRY_MAYFAIL 0x4000u
#define __GFP_NOFAIL 0x8000u
#define __GFP_NORETRY 0x10000u
#define __GFP_MEMALLOC 0x20000u
#define __GFP_COMP 0x40000u
#define __GFP_NOMEMALLOC 0x80000u
#define __GFP_HARDWALL 0x100000u
#define __GFP_THISNODE 0x200000u
#define __GFP_ACCOUNT 0x400000u
#define __GFP_NOLOCKDEP 0x800000u
#define __GFP_CMA 0x1000000u

#define __GFP_RECLAIM (__GFP_DIRECT_RECLAIM | __GFP_KSWAPD_RECLAIM)
/* Leaves out __GFP_DIRECT_RECLAIM, so the caller never sleeps; kswapd is only woken to reclaim in
   the background. */
#define GFP_ATOMIC (__GFP_HIGH | __GFP_ATOMIC | __GFP_KSWAPD_RECLAIM)
#define GFP_KERNEL (__GFP_RECLAIM | __GFP_IO | __GFP_FS)
#define GFP_NOWAIT (__GFP_KSWAPD_RECLAIM)
/* Still allowed to sleep in reclaim, but reclaim may start no I/O. GFP_NOFS permits I/O yet keeps
   out of filesystem code, for callers holding locks that code could need. */
#define GFP_NOIO (__GFP_RECLAIM)
#define GFP_NOFS (__GFP_RECLAIM | __GFP_IO)
#define GFP_USER (GFP_KERNEL | __GFP_HARDWALL)
#define GFP_HIGHUSER (GFP_USER | __GFP_HIGHMEM)
#define GFP_HIGHUSER_MOVABLE (GFP_HIGHUSER | __GFP_MOVABLE)
#define GFP_ZONEMASK (__GFP_DMA | __GFP_HIGHMEM | __GFP_DMA32 | __GFP_MOVABLE)
/* The allocation flags fill the bits below this one. */
#define __GFP_BITS_SHIFT 25
/* Evaluates to 0x1ffffff, covering bits 0 to 24. A new flag above __GFP_CMA needs a larger shift,
   or this mask would cut it off. */
#define __GFP_BITS_MASK ((gfp_t)((1U << __GFP_BITS_SHIFT) - 1))

static inline bool gfpflags_allow_blocking(const gfp_t gfp_flags)
{
	/* Direct reclaim is the bit that permits sleeping: GFP_NOIO (0xc00) gives true, GFP_NOWAIT
	   (0x800) false. */
	return !!(gfp_flags & __GFP_DIRECT_RECLAIM);
}

#define GFP_MOVABLE_MASK (__GFP_RECLAIMABLE | __GFP_MOVABLE)
/* Moves the two mobility bits down to a small index: 0 for neither, 1 for movable, 2 for
   reclaimable. It must follow the position of __GFP_MOVABLE, bit 3. */
#define GFP_MOVABLE_SHIFT 3

/* Pages. */
struct page;
struct zonelist;
struct zone;
struct list_head;
struct page_frag_cache;
typedef struct nodemask nodemask_t;

__BEGIN_DECLS
/* Applied to every request: early boot cannot sleep, suspend cannot do I/O. */
extern gfp_t gfp_allowed_mask;
/* order is a power of two: order 3 asks for 8 contiguous pages. */
struct page *__alloc_pages_nodemask(gfp_t gfp, unsigned int order, int preferred_nid, nodemask_t *nodemask);
unsigned long __get_free_pages(gfp_t gfp, unsigned int order);
unsigned long get_zeroed_page(gfp_t gfp);
void *alloc_pages_exact(size_t size, gfp_t gfp);
void free_pages_exact(void *virt, size_t size);
void *alloc_pages_exact_nid(int nid, size_t size, gfp_t gfp);
void __free_pages(struct page *page, unsigned int order);
void free_pages(unsigned long addr, unsigned int order);
void free_unref_page(struct page *page);
void free_unref_page_list(struct list_head *list);
bool gfp_pfmemalloc_allowed(gfp_t gfp);
void split_page(struct page *page, unsigned int order);
void drain_local_pages(struct zone *zone);
void drain_all_pages(struct zone *zone);
void *page_frag_alloc(struct page_frag_cache *nc, unsigned int fragsz, gfp_t gfp);
void page_frag_free(void *addr);
void __page_frag_cache_drain(struct page *page, unsigned int count);
__END_DECLS

static inline struct page *alloc_pages(gfp_t gfp, unsigned int order)
{
	/* Node 0 is the preferred node here, whichever CPU is running; use alloc_pages_node to choose
	   another. */
	return __alloc_pages_nodemask(gfp, order, 0, NULL);
}
static inline struct page *alloc_page(gfp_t gfp) { return alloc_pages(gfp, 0); }
static inline struct page *alloc_pages_node(int nid, gfp_t gfp, unsigned int order)
{
	return __alloc_pages_nodemask(gfp, order, nid, NULL);
}
#define __get_free_page(gfp) __get_free_pages((gfp), 0)
#define __free_page(page) __free_pages((page), 0)
#define free_page(addr) free_pages((addr), 0)

#endif
