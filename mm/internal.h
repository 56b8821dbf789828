/* What the page-allocator files share among themselves. */
#ifndef MM_INTERNAL_H
#define MM_INTERNAL_H

#include <ombri/irqflags.h>
#include <ombri/page_alloc.h>
#include <ombri/smp.h>
#include <ombri/vmstat.h>

/* Internal allocation flags: the low bits select the watermark. */
#define PGALLOC_WMARK_MIN WMARK_MIN
#define PGALLOC_WMARK_LOW WMARK_LOW
#define PGALLOC_WMARK_HIGH WMARK_HIGH
#define PGALLOC_WMARK_MASK 0x03u
#define PGALLOC_NO_WATERMARKS 0x04u
#define PGALLOC_OOM 0x08u
#define PGALLOC_HARDER 0x10u
#define PGALLOC_HIGH 0x20u
#define PGALLOC_CPUSET 0x40u
#define PGALLOC_CMA 0x80u
#define PGALLOC_KSWAPD 0x200u
static_assert(PGALLOC_HIGH == __GFP_HIGH, "the high-priority bit passes straight through");

/* One request's view of where it may allocate. */
struct alloc_context {
	struct zonelist *zonelist;
	nodemask_t *nodemask;
	struct zoneref *first_zoneref;
	int migratetype;
	enum zone_type highest_zone_index;
	bool spread_dirty;
};

__BEGIN_DECLS
/* Buddy core. */
void free_one_page_locked(struct page *page, unsigned long pfn, struct zone *zone, unsigned int order,
			  int migratetype);
void free_one_page_to_zone(struct zone *zone, struct page *page, unsigned long pfn, unsigned int order,
			   int migratetype);
struct page *zone_take_pages(struct zone *zone, unsigned int order, gfp_t gfp, unsigned int alloc_flags,
			     int migratetype);
struct page *buddy_take_smallest(struct zone *zone, unsigned int order, int migratetype);
struct page *buddy_take_cma(struct zone *zone, unsigned int order);
bool buddy_take_fallback(struct zone *zone, int order, int start_migratetype, unsigned int alloc_flags);
/* Takes one order-0 page for a per-CPU refill; NULL when the zone has none of the kind. */
struct page *buddy_take_one(struct zone *zone, int migratetype, unsigned int alloc_flags);
int find_fallback_type(struct free_area *area, unsigned int order, int migratetype, bool only_stealable,
		       bool *can_steal);
void prep_allocated_page(struct page *page, unsigned int order, gfp_t gfp);
void prepare_new_block(struct page *page, unsigned int order, gfp_t gfp, unsigned int alloc_flags);
bool prepare_page_free(struct page *page, unsigned int order, bool check_free);
void __free_pages_ok(struct page *page, unsigned int order);
bool check_free_page(struct page *page);
bool check_new_block(struct page *page, unsigned int order);
void bad_page_report(struct page *page, const char *reason, unsigned long bad_flags);
void reserve_highatomic_block(struct page *page, struct zone *zone, unsigned int alloc_order);
bool unreserve_highatomic_blocks(const struct alloc_context *ac, bool force);
void boost_wakeup_after_take(struct zone *zone);
void kernel_init_free_pages(struct page *page, unsigned long n);
void prep_compound_page(struct page *page, unsigned int order);
void add_to_free_area_random(struct page *page, struct free_area *area, int migratetype);
bool shuffle_pick_tail(void);

/* Per-CPU lists. */
int zone_take_pcp_batch(struct zone *zone, unsigned int order, int count, struct list_head *list, int migratetype,
			unsigned int alloc_flags);
struct page *pcp_take_page(struct zone *zone, gfp_t gfp, unsigned int alloc_flags, int migratetype);
void free_pcp_batch(struct zone *zone, int count, struct per_cpu_pages *pcp);
void pageset_apply_high_batch(struct zone *zone, struct per_cpu_pageset *p);
void pageset_init(struct per_cpu_pageset *p);
void pageset_update(struct per_cpu_pages *pcp, unsigned long high, unsigned long batch);

/* Allocation paths. */
struct page *zonelist_take_pages(gfp_t gfp, unsigned int order, unsigned int alloc_flags,
				 const struct alloc_context *ac);
void warn_alloc(gfp_t gfp, nodemask_t *nodemask, const char *fmt, ...) __printf(3, 4);
gfp_t current_gfp_context(gfp_t gfp);
int gfp_migratetype(gfp_t gfp);
enum zone_type gfp_zone(gfp_t gfp);

/* Reports. */
unsigned long zero_pfn_range(unsigned long spfn, unsigned long epfn);
void subsection_map_init(unsigned long pfn, unsigned long nr_pages);
void adjust_totalram(long count);

extern bool page_alloc_shuffle_forced_off;
__END_DECLS

static inline struct per_cpu_pageset *zone_pageset(struct zone *zone, unsigned int cpu)
{
	return &(*zone->pageset)[cpu];
}

static inline unsigned int buddy_order(const struct page *page) { return (unsigned int)page_private(page); }

static inline void set_buddy_order(struct page *page, unsigned int order)
{
	set_page_private(page, order);
	__SetPageBuddy(page);
}

/* The order-0 steps, inlined into the allocation and free paths so that the common case
 * makes no call between files; each leaves its rare branch (a refill, a bad page, a boosted
 * zone, page clearing) to out-of-line code. */

static __always_inline unsigned long *pageblock_bitmap(unsigned long pfn)
{
	return __pfn_to_section(pfn)->usage->pageblock_flags;
}

static __always_inline unsigned long pageblock_bitidx(unsigned long pfn)
{
	return ((pfn & (PAGES_PER_SECTION - 1)) >> pageblock_order) * NR_PAGEBLOCK_BITS;
}

static __always_inline unsigned long pfnblock_flags(unsigned long pfn, unsigned long end_bitidx, unsigned long mask)
{
	unsigned long bitidx = pageblock_bitidx(pfn);
	unsigned long word = __atomic_load_n(&pageblock_bitmap(pfn)[bitidx / BITS_PER_LONG], __ATOMIC_RELAXED);
	bitidx &= BITS_PER_LONG - 1;
	return (word >> (BITS_PER_LONG - bitidx - end_bitidx - 1)) & mask;
}

/* The tests of check_free_page and check_new_block in one branch: true when none fails.
 * A page that fails goes through the full check, which names the reason. */
static __always_inline bool page_fields_clean(const struct page *page, unsigned long checked)
{
	return ((unsigned long)((unsigned int)atomic_read(&page->_mapcount) + 1u) | (unsigned long)page->mapping |
		(unsigned long)(unsigned int)page_ref_count(page) | (page->flags & checked) |
		(unsigned long)page->mem_cgroup) == 0;
}

static __always_inline void boost_after_zone_take(struct zone *zone)
{
	if (unlikely(READ_ONCE(zone->flags) & (1UL << ZONE_BOOSTED_WATERMARK)))
		boost_wakeup_after_take(zone);
}

static __always_inline void prepare_new_block_inline(struct page *page, unsigned int order, gfp_t gfp,
						     unsigned int alloc_flags)
{
	set_page_private(page, 0);
	set_page_count(page, 1);
	// Pages zeroed when freed need no second clearing.
	if (!static_branch_unlikely(&init_on_free) && (static_branch_unlikely(&init_on_alloc) || (gfp & __GFP_ZERO)))
		kernel_init_free_pages(page, 1UL << order);
	if (order && (gfp & __GFP_COMP))
		prep_compound_page(page, order);
	page->index = (alloc_flags & PGALLOC_NO_WATERMARKS) ? ~0UL : 0;
}

/* The free-time preparation of an order-0 page (prepare_page_free at order 0, head checked);
 * false when the page is bad and must not be reused. */
static __always_inline bool prepare_page_free_order0(struct page *page)
{
	if ((unsigned long)page->mapping & PAGE_MAPPING_FLAGS)
		page->mapping = NULL;
	if (unlikely(!page_fields_clean(page, PAGE_FLAGS_CHECK_AT_FREE) || static_branch_unlikely(&init_on_free)))
		return prepare_page_free(page, 0, true);
	page->flags &= ~PAGE_FLAGS_CHECK_AT_PREP;
	return true;
}

/* One page from a list of this CPU's set, refilled from the zone when empty. Interrupts are
 * off. */
static __always_inline struct page *pcp_list_take(struct zone *zone, int migratetype, unsigned int alloc_flags,
						  struct per_cpu_pages *pcp)
{
	struct list_head *list = &pcp->lists[migratetype];
	if (unlikely(list_empty(list))) {
		pcp->count += zone_take_pcp_batch(zone, 0, READ_ONCE(pcp->batch), list, migratetype, alloc_flags);
		if (list_empty(list))
			return NULL;
	}
	struct page *page = list_first_entry(list, struct page, lru);
	list_del(&page->lru);
	pcp->count--;
	return page;
}

static __always_inline struct page *pcp_take_page_inline(struct zone *zone, gfp_t gfp, unsigned int alloc_flags,
							 int migratetype)
{
	unsigned long flags;
	local_irq_save(flags);
	struct per_cpu_pages *pcp = &zone_pageset(zone, smp_processor_id())->pcp;
	struct page *page = NULL;
	if (migratetype == MIGRATE_MOVABLE && (gfp & __GFP_CMA))
		page = pcp_list_take(zone, MIGRATE_CMA, alloc_flags, pcp);
	if (!page)
		page = pcp_list_take(zone, migratetype, alloc_flags, pcp);
	if (page)
		__count_zid_vm_events(PGALLOC, page_zonenum(page), 1);
	local_irq_restore(flags);
	return page;
}

/* zone_take_pages at order 0. */
static __always_inline struct page *zone_take_page_order0(struct zone *zone, gfp_t gfp, unsigned int alloc_flags,
							  int migratetype)
{
	struct page *page = pcp_take_page_inline(zone, gfp, alloc_flags, migratetype);
	boost_after_zone_take(zone);
	return page;
}

/* A free block of exactly this order, in the same zone, heads the buddy position. */
static inline bool page_is_buddy(struct page *page, struct page *buddy, unsigned int order)
{
	if (!PageBuddy(buddy) || buddy_order(buddy) != order)
		return false;
	return page_zone_id(page) == page_zone_id(buddy);
}

static inline unsigned long find_buddy_pfn(unsigned long pfn, unsigned int order) { return pfn ^ (1UL << order); }

/* The allocation flags that say how hard to try, for allocations made on behalf of another
 * (the page cache's index nodes for its page). */
#define GFP_RECLAIM_MASK (__GFP_RECLAIM | __GFP_HIGH | __GFP_IO | __GFP_FS | __GFP_NOWARN | __GFP_RETRY_MAYFAIL | \
			  __GFP_NOFAIL | __GFP_NORETRY | __GFP_MEMALLOC | __GFP_NOMEMALLOC | __GFP_ATOMIC)

/* Reads the window ra describes, with its marker; the pages submitted. */
struct file_ra_state;
unsigned int ra_submit(struct file_ra_state *ra, struct address_space *mapping, struct file *filp);

#endif
