/* Page flags, page types and compound pages. */
#ifndef OMBRI_PAGE_FLAGS_H
#define OMBRI_PAGE_FLAGS_H

#include <ombri/mm_types.h>
#include <ombri/bitops.h>
#include <asm/barrier.h>
#include <ombri/bug.h>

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
__PAGE_FLAG(Referenced, PG_referenced)
__PAGE_FLAG(Dirty, PG_dirty)
__PAGE_FLAG(Workingset, PG_workingset)
__PAGE_FLAG(Waiters, PG_waiters)
__PAGE_FLAG(Error, PG_error)
__PAGE_FLAG(Private2, PG_private_2)
__PAGE_FLAG(MappedToDisk, PG_mappedtodisk)
/* A file system's own mark on a page of its page cache (never a swap-backed one). */
__PAGE_FLAG(Checked, PG_owner_priv_1)
__PAGE_FLAG(Reclaim, PG_reclaim)
#undef __PAGE_FLAG

/* Fully ordered test-and-change forms, for flags whose change someone acts on. */
#define __PAGE_TESTFLAG(name, bit)                                                                          \
	static inline bool TestSetPage##name(struct page *page) { return test_and_set_bit(bit, &page->flags); } \
	static inline bool TestClearPage##name(struct page *page) { return test_and_clear_bit(bit, &page->flags); }
__PAGE_TESTFLAG(Dirty, PG_dirty)
__PAGE_TESTFLAG(Writeback, PG_writeback)
__PAGE_TESTFLAG(Error, PG_error)
__PAGE_TESTFLAG(Reclaim, PG_reclaim)
__PAGE_TESTFLAG(Referenced, PG_referenced)
__PAGE_TESTFLAG(Unevictable, PG_unevictable)
__PAGE_TESTFLAG(Mlocked, PG_mlocked)
#undef __PAGE_TESTFLAG

/* Up to date: the data are published before the flag, and read after it. */
static inline bool PageUptodate(const struct page *page)
{
	bool ret = (READ_ONCE(page->flags) >> PG_uptodate) & 1;
	if (ret)
		smp_rmb();
	return ret;
}
static inline void __SetPageUptodate(struct page *page)
{
	smp_wmb();
	page->flags |= 1UL << PG_uptodate;
}
static inline void SetPageUptodate(struct page *page)
{
	smp_wmb();
	set_bit(PG_uptodate, &page->flags);
}
static inline void ClearPageUptodate(struct page *page) { clear_bit(PG_uptodate, &page->flags); }

/* The readahead marker shares the reclaim bit: a page under writeback carries the reclaim
 * meaning, any other page the marker's. */
static inline bool PageReadahead(const struct page *page)
{
	return (page->flags & (1UL << PG_reclaim | 1UL << PG_writeback)) == 1UL << PG_reclaim;
}
static inline void SetPageReadahead(struct page *page) { SetPageReclaim(page); }
static inline void ClearPageReadahead(struct page *page) { ClearPageReclaim(page); }
static inline bool TestClearPageReadahead(struct page *page) { return TestClearPageReclaim(page); }

/* The page lock: a bit taken with acquire and released with release ordering. */
static inline bool trylock_page(struct page *page)
{
	return !(__atomic_fetch_or(&page->flags, 1UL << PG_locked, __ATOMIC_ACQUIRE) & (1UL << PG_locked));
}

static inline bool page_has_private(const struct page *page)
{
	return page->flags & (1UL << PG_private | 1UL << PG_private_2);
}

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
/* A kernel page charged to a memory cgroup (its uncharge at free counts it as such). */
#define PG_kmemcg 0x00000400U
static inline bool PageKmemcg(const struct page *page)
{
	return (page->page_type & (PAGE_TYPE_BASE | PG_kmemcg)) == PAGE_TYPE_BASE;
}
static inline void __SetPageKmemcg(struct page *page) { page->page_type &= ~PG_kmemcg; }
static inline void __ClearPageKmemcg(struct page *page) { page->page_type |= PG_kmemcg; }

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
/* References of the head page, which holds them for the whole compound page. */
static inline int page_count(struct page *page) { return atomic_read(&compound_head(page)->_refcount); }
static inline void page_ref_sub(struct page *page, int nr) { atomic_sub(nr, &page->_refcount); }
/* A broken page invariant: the page's state is printed before the trap. */
#define VM_BUG_ON_PAGE(cond, page)                                               \
	do {                                                                     \
		if (unlikely(cond)) {                                            \
			dump_page(page, "VM_BUG_ON_PAGE(" #cond ")");             \
			BUG();                                                   \
		}                                                                \
	} while (0)
static inline bool page_mapped(struct page *page) { return atomic_read(&compound_head(page)->_mapcount) >= 0; }
static inline bool PageAnon(const struct page *page) { return ((unsigned long)page->mapping & PAGE_MAPPING_ANON) != 0; }

/* References: get_page on a page known to be held, get_page_unless_zero on one that may be
 * on its way to being freed (the lock-free page-cache look-ups), put_page to drop one. */
/* A reference on a page found without locks: fails on a page whose count already fell
 * to zero (being freed); the caller then re-checks that the slot still holds it. */
static inline bool page_cache_get_speculative(struct page *page) { return atomic_inc_not_zero(&page->_refcount); }
static inline void get_page(struct page *page) { page_ref_inc(compound_head(page)); }
static inline bool get_page_unless_zero(struct page *page) { return atomic_inc_not_zero(&page->_refcount); }
/* Freezing: the count moves from exactly `count` to 0 or not at all, so that a page with no
 * other holder can be removed while look-ups taking a speculative reference back off. */
static inline bool page_ref_freeze(struct page *page, int count)
{
	return atomic_cmpxchg(&page->_refcount, count, 0) == count;
}
static inline void page_ref_unfreeze(struct page *page, int count)
{
	__atomic_store_n(&page->_refcount.counter, count, __ATOMIC_RELEASE);
}
__BEGIN_DECLS
void dump_page(struct page *page, const char *reason);
/* Frees a page whose last reference went, taking it off the LRU first. */
void __put_page(struct page *page);
__END_DECLS
static inline void put_page(struct page *page)
{
	page = compound_head(page);
	if (put_page_testzero(page))
		__put_page(page);
}

static inline unsigned long page_private(const struct page *page) { return page->private_; }
static inline void set_page_private(struct page *page, unsigned long v) { page->private_ = v; }

/* The page was taken below the watermarks: its user should give it back soon. */
static inline bool page_is_pfmemalloc(const struct page *page) { return page->index == ~0UL; }

#endif
