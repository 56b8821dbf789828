/* Page flags, page types and compound pages. */
#ifndef OMBRI_PAGE_FLAGS_H
#define OMBRI_PAGE_FLAGS_H

#include <ombri/mm_types.h>

enum pageflags {
	PG_locked,
	PG_referenced,
	PG_uptodate,
	PG_dirty,
	PG_lru,
	PG_active,
	PG_workingset,
	PG_waiters,
	PG_error,
	PG_slab,
	PG_owner_priv_1,
	PG_arch_1,
	PG_reserved,
	PG_private,
	PG_private_2,
	PG_writeback,
	PG_head,
	PG_mappedtodisk,
	PG_reclaim,
	PG_swapbacked,
	PG_unevictable,
	PG_mlocked,
	NR_PAGEFLAGS,
};

/* The zone index lives in the top bit of the flags word. */
#define ZONES_PGSHIFT 63
#define ZONES_MASK 1UL

#define PAGE_FLAGS_CHECK_AT_FREE                                                                         \
	(1UL << PG_lru | 1UL << PG_locked | 1UL << PG_private | 1UL << PG_private_2 | 1UL << PG_writeback | \
	 1UL << PG_reserved | 1UL << PG_slab | 1UL << PG_active | 1UL << PG_unevictable | 1UL << PG_mlocked)
#define PAGE_FLAGS_CHECK_AT_PREP ((1UL << NR_PAGEFLAGS) - 1)
static_assert(PAGE_FLAGS_CHECK_AT_FREE == 0x30f231, "checked flags at free");
static_assert(PAGE_FLAGS_CHECK_AT_PREP == 0x3fffff, "checked flags at allocation");

#define TAIL_MAPPING ((struct address_space *)0xdead000000000400UL)
#define COMPOUND_PAGE_DTOR 1

/* Page types are stored inverted: a set type clears its bit under the base. */
#define PAGE_TYPE_BASE 0xf0000000U
#define PAGE_MAPCOUNT_RESERVE (-128)
#define PG_buddy 0x00000080U

#define __PAGE_FLAG(name, bit)                                                                     \
	static inline bool Page##name(const struct page *page) { return (page->flags >> (bit)) & 1; } \
	static inline void __SetPage##name(struct page *page) { page->flags |= 1UL << (bit); }        \
	static inline void __ClearPage##name(struct page *page) { page->flags &= ~(1UL << (bit)); }   \
	static inline void SetPage##name(struct page *page)                                            \
	{                                                                                              \
		__atomic_fetch_or(&page->flags, 1UL << (bit), __ATOMIC_RELAXED);                       \
	}                                                                                              \
	static inline void ClearPage##name(struct page *page)                                          \
	{                                                                                              \
		__atomic_fetch_and(&page->flags, ~(1UL << (bit)), __ATOMIC_RELAXED);                   \
	}

__PAGE_FLAG(Locked, PG_locked)
__PAGE_FLAG(LRU, PG_lru)
__PAGE_FLAG(Active, PG_active)
__PAGE_FLAG(Slab, PG_slab)
__PAGE_FLAG(Reserved, PG_reserved)
__PAGE_FLAG(Private, PG_private)
__PAGE_FLAG(Writeback, PG_writeback)
__PAGE_FLAG(Head, PG_head)
__PAGE_FLAG(SwapBacked, PG_swapbacked)
__PAGE_FLAG(Unevictable, PG_unevictable)
__PAGE_FLAG(Mlocked, PG_mlocked)
#undef __PAGE_FLAG

static inline bool PageBuddy(const struct page *page)
{
	return (page->page_type & (PAGE_TYPE_BASE | PG_buddy)) == PAGE_TYPE_BASE;
}
static inline void __SetPageBuddy(struct page *page) { page->page_type &= ~PG_buddy; }
static inline void __ClearPageBuddy(struct page *page) { page->page_type |= PG_buddy; }
/* A page of a user page table (counted in NR_PAGETABLE while typed). */
#define PG_table 0x00000200U
static inline bool PageTable(const struct page *page)
{
	return (page->page_type & (PAGE_TYPE_BASE | PG_table)) == PAGE_TYPE_BASE;
}
static inline void __SetPageTable(struct page *page) { page->page_type &= ~PG_table; }
static inline void __ClearPageTable(struct page *page) { page->page_type |= PG_table; }

static inline bool PageTail(const struct page *page) { return READ_ONCE(page->compound_head) & 1; }
static inline bool PageCompound(const struct page *page) { return PageHead(page) || PageTail(page); }
static inline struct page *compound_head(struct page *page)
{
	unsigned long head = READ_ONCE(page->compound_head);
	return head & 1 ? (struct page *)(head - 1) : page;
}
static inline unsigned int compound_order(struct page *page)
{
	return PageHead(page) ? page[1].compound_order : 0;
}
static inline void set_compound_head(struct page *page, struct page *head)
{
	WRITE_ONCE(page->compound_head, (unsigned long)head + 1);
}
static inline void clear_compound_head(struct page *page) { WRITE_ONCE(page->compound_head, 0); }

/* Non-LRU movable pages carry this marker in the low bits of mapping. */
#define PAGE_MAPPING_ANON 0x1UL
#define PAGE_MAPPING_MOVABLE 0x2UL
#define PAGE_MAPPING_FLAGS (PAGE_MAPPING_ANON | PAGE_MAPPING_MOVABLE)
static inline bool __PageMovable(const struct page *page)
{
	return ((unsigned long)page->mapping & PAGE_MAPPING_FLAGS) == PAGE_MAPPING_MOVABLE;
}

static inline int page_ref_count(const struct page *page) { return atomic_read(&page->_refcount); }
static inline void set_page_count(struct page *page, int v) { atomic_set(&page->_refcount, v); }
static inline void init_page_count(struct page *page) { set_page_count(page, 1); }
static inline void page_ref_add(struct page *page, int nr) { atomic_add(nr, &page->_refcount); }
static inline void page_ref_inc(struct page *page) { atomic_inc(&page->_refcount); }
static inline bool page_ref_sub_and_test(struct page *page, int nr) { return atomic_sub_and_test(nr, &page->_refcount); }
static inline bool put_page_testzero(struct page *page) { return atomic_dec_and_test(&page->_refcount); }
static inline void page_mapcount_reset(struct page *page) { atomic_set(&page->_mapcount, -1); }
static inline int page_mapcount(struct page *page) { return atomic_read(&page->_mapcount) + 1; }

static inline unsigned long page_private(const struct page *page) { return page->private_; }
static inline void set_page_private(struct page *page, unsigned long v) { page->private_ = v; }

/* The page was taken below the watermarks: its user should give it back soon. */
static inline bool page_is_pfmemalloc(const struct page *page) { return page->index == ~0UL; }

#endif
