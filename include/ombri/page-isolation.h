/* Taking page blocks out of the allocator's hands and exact ranges of frames out of the
 * buddy lists: page-block isolation and contiguous range allocation. */
#ifndef OMBRI_PAGE_ISOLATION_H
#define OMBRI_PAGE_ISOLATION_H

#include <ombri/mmzone.h>
#include <ombri/gfp.h>

/* has_unmovable_pages flags. */
#define SKIP_HWPOISON 0x1
#define REPORT_FAILURE 0x2

__BEGIN_DECLS
/* Isolates the page blocks of [start_pfn, end_pfn) (both block-aligned); the number of
 * blocks isolated, or -EBUSY with nothing left isolated by this call. */
int start_isolate_page_range(unsigned long start_pfn, unsigned long end_pfn, int migratetype, int flags);
/* Gives the isolated blocks of the range the type migratetype again. */
void undo_isolate_page_range(unsigned long start_pfn, unsigned long end_pfn, int migratetype);
/* 0 when every frame of [start_pfn, end_pfn) is isolated and free; -EBUSY otherwise. */
int test_pages_isolated(unsigned long start_pfn, unsigned long end_pfn, bool skip_hwpoisoned);
/* The migration target for a page that leaves an isolated range. */
struct page *alloc_migrate_target(struct page *page, unsigned long private_);

/* True when the page block at page holds more than count pages that cannot move. */
bool has_unmovable_pages(struct zone *zone, struct page *page, int count, int migratetype, int flags);
/* Allocates exactly the frames [start, end) as order-0 pages of count 1: 0, -EBUSY, -EINTR,
 * or the isolation's error. Process context only: it migrates and sleeps. */
int alloc_contig_range(unsigned long start, unsigned long end, unsigned int migratetype, gfp_t gfp);
/* Drops one reference on each of nr_pages frames from pfn. */
void free_contig_range(unsigned long pfn, unsigned int nr_pages);
__END_DECLS

static inline bool is_migrate_isolate_page(struct page *page)
{
	return get_pageblock_migratetype(page) == MIGRATE_ISOLATE;
}

#endif
