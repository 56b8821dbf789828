/* The LRU lists that reclaim scans and the per-CPU vectors that batch their changes. */
#ifndef OMBRI_SWAP_H
#define OMBRI_SWAP_H

#include <ombri/mmzone.h>
#include <ombri/pagevec.h>
#include <ombri/vmstat.h>
#include <ombri/irqflags.h>
#include <ombri/memcontrol.h>

struct vm_area_struct;
struct address_space;
struct kvec;

__BEGIN_DECLS
extern int page_cluster;

void lruvec_init(struct lruvec *lruvec);
void lru_cache_add(struct page *page);
void lru_cache_add_anon(struct page *page);
void lru_cache_add_file(struct page *page);
void __lru_cache_add_active_or_unevictable(struct page *page, unsigned long vma_flags);
void mark_page_accessed(struct page *page);
void activate_page(struct page *page);
void deactivate_page(struct page *page);
void deactivate_file_page(struct page *page);
void mark_page_lazyfree(struct page *page);
void rotate_reclaimable_page(struct page *page);
void lru_add_drain(void);
void lru_add_drain_cpu(int cpu);
void lru_add_drain_all(void);
void release_pages(struct page **pages, int nr);
void put_pages_list(struct list_head *pages);
int get_kernel_pages(const struct kvec *kiov, int nr_segs, int write, struct page **pages);
int get_kernel_page(unsigned long start, int write, struct page **pages);
void swap_setup(void);
/* Empties every CPU's vectors without touching their pages: for a memory reset that has
 * already forgotten the pages themselves. */
void lru_pvecs_forget(void);
/* Reclaim's removal of a clean page nobody else holds: 1 when it went. */
int remove_mapping(struct address_space *mapping, struct page *page);
/* Whether reclaim may evict the page (not mlocked). */
bool page_evictable(struct page *page);
__END_DECLS

/* ---- PLACEHOLDER for swap (mm/swap_placeholder.cpp), removed when swap lands ---- */
__BEGIN_DECLS
/* Pages of every swap area, and those of them free; both stay 0 without an area. */
extern unsigned long total_swap_pages;
extern atomic_long_t nr_swap_pages;
/* Gives a locked anonymous page a slot and the swap cache: 1, or 0 when no slot is free. */
int add_to_swap(struct page *page);
/* Frees the slot of a swap-cache page nobody maps any more: 1 when it went. */
int try_to_free_swap(struct page *page);
__END_DECLS
static inline long get_nr_swap_pages(void) { return atomic_long_read(&nr_swap_pages); }
static inline bool vm_swap_full(void) { return get_nr_swap_pages() * 2 < (long)total_swap_pages; }
/* Without swap no page is ever in the swap cache. */
static inline bool PageSwapCache(const struct page *page)
{
	(void)page;
	return false;
}
/* ---- end of the swap placeholder ---- */


static inline void __mod_lruvec_page_state(struct page *page, enum node_stat_item idx, long val)
{
	struct pglist_data *pgdat = page_pgdat(page);
	// A page nobody charged counts in its node alone.
	if (!page->mem_cgroup || mem_cgroup_disabled()) {
		__mod_node_page_state(pgdat, idx, val);
		return;
	}
	__mod_lruvec_state(mem_cgroup_lruvec(page->mem_cgroup, pgdat), idx, val);
}
static inline void mod_lruvec_page_state(struct page *page, enum node_stat_item idx, long val)
{
	unsigned long flags;
	local_irq_save(flags);
	__mod_lruvec_page_state(page, idx, val);
	local_irq_restore(flags);
}
static inline void inc_lruvec_page_state(struct page *page, enum node_stat_item idx)
{
	mod_lruvec_page_state(page, idx, 1);
}
static inline void dec_lruvec_page_state(struct page *page, enum node_stat_item idx)
{
	mod_lruvec_page_state(page, idx, -1);
}
static inline void __inc_lruvec_page_state(struct page *page, enum node_stat_item idx)
{
	__mod_lruvec_page_state(page, idx, 1);
}
static inline void __dec_lruvec_page_state(struct page *page, enum node_stat_item idx)
{
	__mod_lruvec_page_state(page, idx, -1);
}

static inline int page_is_file_cache(struct page *page) { return !PageSwapBacked(page); }
static inline enum lru_list page_lru_base_type(struct page *page)
{
	return page_is_file_cache(page) ? LRU_INACTIVE_FILE : LRU_INACTIVE_ANON;
}
static inline enum lru_list page_lru(struct page *page)
{
	if (PageUnevictable(page))
		return LRU_UNEVICTABLE;
	return (enum lru_list)(page_lru_base_type(page) + (PageActive(page) ? LRU_ACTIVE : 0));
}

/* List changes and their counters, under the node's lru_lock. */
static inline void update_lru_size(struct lruvec *lruvec, enum lru_list lru, enum zone_type zid, int nr_pages)
{
	__mod_lruvec_state(lruvec, (enum node_stat_item)(NR_LRU_BASE + lru), nr_pages);
	__mod_zone_page_state(&lruvec->pgdat->node_zones[zid], (enum zone_stat_item)(NR_ZONE_LRU_BASE + lru), nr_pages);
	mem_cgroup_update_lru_size(lruvec, lru, (int)zid, nr_pages);
}
static inline void add_page_to_lru_list(struct page *page, struct lruvec *lruvec, enum lru_list lru)
{
	update_lru_size(lruvec, lru, page_zonenum(page), 1);
	list_add(&page->lru, &lruvec->lists[lru]);
}
static inline void add_page_to_lru_list_tail(struct page *page, struct lruvec *lruvec, enum lru_list lru)
{
	update_lru_size(lruvec, lru, page_zonenum(page), 1);
	list_add_tail(&page->lru, &lruvec->lists[lru]);
}
static inline void del_page_from_lru_list(struct page *page, struct lruvec *lruvec, enum lru_list lru)
{
	list_del(&page->lru);
	update_lru_size(lruvec, lru, page_zonenum(page), -1);
}

static inline void lru_cache_add_active_or_unevictable(struct page *page, struct vm_area_struct *vma)
{
	__lru_cache_add_active_or_unevictable(page, vma->vm_flags);
}

#endif
