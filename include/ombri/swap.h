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

/* ---- the swap cache ---- */
#include <ombri/swapfile.h>
#include <asm/pgtable.h>
#include <ombri/xarray.h>
struct vm_fault;
struct writeback_control;
struct bio;

/* A page in the swap cache: swap-backed, with the owner bit, its entry in private. */
static inline bool PageSwapCache(const struct page *page)
{
	return PageSwapBacked(page) && ((page->flags >> PG_owner_priv_1) & 1);
}
static inline void SetPageSwapCache(struct page *page) { set_bit(PG_owner_priv_1, &page->flags); }
static inline void ClearPageSwapCache(struct page *page) { clear_bit(PG_owner_priv_1, &page->flags); }

/* One swap address space per 16384 slots (64 MiB of swap). */
#define SWAP_ADDRESS_SPACE_SHIFT 14
#define SWAP_ADDRESS_SPACE_PAGES (1UL << SWAP_ADDRESS_SPACE_SHIFT)
#define SWAP_RA_HITS_MAX 63

/* The read-ahead window over the page table around a fault. */
struct vma_swap_readahead {
	unsigned short win;
	unsigned short offset;
	unsigned short nr_pte;
	u64 *ptes;
};

struct swap_cache_stats {
	unsigned long add_total, del_total, find_success, find_total;
};

__BEGIN_DECLS
extern struct address_space *swapper_spaces[MAX_SWAPFILES];
extern unsigned int nr_swapper_spaces[MAX_SWAPFILES];
extern struct swap_cache_stats swap_cache_info;
extern bool enable_vma_readahead;
extern const struct address_space_operations swap_aops;

int init_swap_address_space(unsigned int type, unsigned long nr_pages);
void exit_swap_address_space(unsigned int type);
int add_to_swap_cache(struct page *page, swp_entry_t entry, gfp_t gfp);
void __delete_from_swap_cache(struct page *page, swp_entry_t entry);
void delete_from_swap_cache(struct page *page);
/* Gives a locked anonymous page a slot and the swap cache: 1, or 0 when no slot is free. */
int add_to_swap(struct page *page);
struct page *lookup_swap_cache(swp_entry_t entry, struct vm_area_struct *vma, unsigned long addr);
/* Whether the swap cache holds the entry's page (without counting a look-up). */
bool swap_entry_cached(swp_entry_t entry);
struct page *__read_swap_cache_async(swp_entry_t entry, gfp_t gfp, struct vm_area_struct *vma, unsigned long addr,
				     bool *new_page_allocated);
struct page *read_swap_cache_async(swp_entry_t entry, gfp_t gfp, struct vm_area_struct *vma, unsigned long addr,
				   bool do_poll);
struct page *swap_cluster_readahead(swp_entry_t entry, gfp_t gfp, struct vm_fault *vmf);
struct page *swap_vma_readahead(swp_entry_t entry, gfp_t gfp, struct vm_fault *vmf);
struct page *swapin_readahead(swp_entry_t entry, gfp_t gfp, struct vm_fault *vmf);
/* The cluster read-ahead window for a fault at offset (its state moves on). */
unsigned int swapin_nr_pages(unsigned long offset);
/* The window formula both read-aheads share. */
unsigned int __swapin_nr_pages(unsigned long prev_offset, unsigned long offset, int hits, int max_pages,
			       int prev_win);
/* The slots cluster read-ahead reads around offset with window pages: [*start, *end]. */
void swap_cluster_window(struct swap_info_struct *si, unsigned long offset, unsigned int pages, unsigned long *start,
			 unsigned long *end);
void free_page_and_swap_cache(struct page *page);
void free_pages_and_swap_cache(struct page **pages, int nr);
unsigned long total_swapcache_pages(void);
void show_swap_cache_info(void);
int swap_readahead_sysfs_init(void);

int swap_writepage(struct page *page, struct writeback_control *wbc);
int __swap_writepage(struct page *page, struct writeback_control *wbc, void (*end_write_func)(struct bio *));
void end_swap_bio_write(struct bio *bio);
int swap_readpage(struct page *page, bool synchronous);
int swap_set_page_dirty(struct page *page);
sector_t swap_page_sector(struct page *page);
__END_DECLS

/* Swap entries in page tables: types below MAX_SWAPFILES; 30 and 31 are migration. */
static inline swp_entry_t pte_to_swp_entry(u64 pte) { return swp_entry(pte_swp_type(pte), pte_swp_offset(pte)); }
static inline u64 swp_entry_to_pte(swp_entry_t entry) { return swp_entry_pte(swp_type(entry), swp_offset(entry)); }
static inline bool pte_is_swap(u64 pte)
{
	return !pte_none(pte) && !pte_present(pte) && pte_swp_type(pte) < MAX_SWAPFILES;
}
/* A swapped-out tmpfs page's slot in its file's page cache holds the entry as a value. */
static inline void *swp_to_radix_entry(swp_entry_t entry) { return xa_mk_value(entry.val); }
static inline swp_entry_t radix_to_swp_entry(const void *arg)
{
	swp_entry_t entry = {xa_to_value(arg)};
	return entry;
}
static inline struct address_space *swap_address_space(swp_entry_t entry)
{
	return &swapper_spaces[swp_type(entry)][swp_offset(entry) >> SWAP_ADDRESS_SPACE_SHIFT];
}
/* ---- end of the swap cache ---- */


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
