/* Compaction: moving movable pages from the low end of a zone to free pages at its high
 * end, so that free blocks of high order form; the direct, background (kcompactd), manual
 * ("compact_memory") and contiguous-range users, deferral, and non-LRU movable pages. */
#ifndef OMBRI_COMPACTION_H
#define OMBRI_COMPACTION_H

#include <ombri/list.h>
#include <ombri/migrate.h>
#include <ombri/mmzone.h>
#include <ombri/gfp.h>
#include <ombri/reclaim.h>

#define COMPACT_MAX_DEFER_SHIFT 6
#define COMPACT_CLUSTER_MAX 32

/* One compaction run; lives on its caller's stack. */
struct compact_run {
	struct list_head freepages;    /* isolated order-0 targets */
	struct list_head migratepages; /* isolated sources */
	unsigned int free_count;
	unsigned int migrate_count;
	unsigned long free_pfn;
	unsigned long migrate_pfn;
	unsigned long fast_search_start_pfn;
	struct zone *zone;
	unsigned long migrate_scanned_total;
	unsigned long free_scanned_total;
	u16 fast_search_failures;
	s16 search_order;
	gfp_t gfp_mask;
	int order; /* -1: compact everything */
	int migratetype;
	unsigned int alloc_flags;
	int classzone_idx;
	enum migrate_mode mode;
	bool skip_hints_off;
	bool keep_skip_hints;
	bool any_block_suitable;
	bool direct_compaction;
	bool whole_zone;
	bool contended;
	bool rescan;
};

/* Installed in current->capture_control during direct compaction: a block of the order
 * asked for that this task frees meanwhile goes straight to it. */
struct capture_control {
	struct compact_run *cc;
	struct page *page;
};

struct ctl_table;

__BEGIN_DECLS
extern int sysctl_extfrag_threshold;
extern int sysctl_compact_unevictable_allowed;
extern struct ctl_table compaction_vm_table[];

enum compact_result compaction_suitable(struct zone *zone, int order, unsigned int alloc_flags, int classzone_idx);
void defer_compaction(struct zone *zone, int order);
bool compaction_deferred(struct zone *zone, int order);
bool compaction_restarting(struct zone *zone, int order);
/* Takes every free page of [start_pfn, end_pfn) as order-0 pages of count 1; the pfn after
 * the last one taken, or 0 (nothing kept) when a frame of the range is not free. */
unsigned long compact_isolate_free_range(struct compact_run *cc, unsigned long start_pfn, unsigned long end_pfn);
/* Isolates migration sources of [start_pfn, end_pfn) onto cc->migratepages, a batch at a
 * time; the pfn to continue from, or 0 when the scan was aborted. */
unsigned long compact_isolate_migrate_range(struct compact_run *cc, unsigned long start_pfn, unsigned long end_pfn);
/* Compacts one zone with the run's settings (the work of every compaction user). */
enum compact_result compact_zone_run(struct compact_run *cc, struct capture_control *capc);

void wakeup_kcompactd(pg_data_t *pgdat, int order, int classzone_idx);
int kcompactd_run(int nid);
void kcompactd_stop(int nid);
int sysctl_compaction_handler(struct ctl_table *table, int write, void *buffer, size_t *length, loff_t *ppos);

/* Non-LRU movable pages: their mapping word carries the owner's address space tagged 2. */
bool PageMovable(struct page *page);
void __SetPageMovable(struct page *page, struct address_space *mapping);
void __ClearPageMovable(struct page *page);
/* Takes a page off its LRU list or from its owner for migration: 0, or -EBUSY. */
int isolate_movable_page(struct page *page, int mode);
void putback_movable_page(struct page *page);
__END_DECLS

/* The owner's address space of a non-LRU movable page (page_mapping says none). */
static inline struct address_space *page_movable_mapping(const struct page *page)
{
	return (struct address_space *)((unsigned long)page->mapping & ~PAGE_MAPPING_FLAGS);
}

/* A non-LRU movable page taken by migration is marked isolated in its reclaim bit, which
 * such pages (never on an LRU list, never written back by reclaim) do not otherwise use. */
static inline bool PageIsolated(const struct page *page) { return PageReclaim(page); }
static inline void __SetPageIsolated(struct page *page) { __SetPageReclaim(page); }
static inline void __ClearPageIsolated(struct page *page) { __ClearPageReclaim(page); }

static inline unsigned long compact_gap(unsigned int order) { return 2UL << order; }

#endif
