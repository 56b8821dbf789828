// Contiguous range allocation: an exact range of frames is taken by isolating its page
// blocks, migrating every movable page out of it and taking the then free pages off the
// buddy lists; and the test of a page block for pages that cannot be moved away.
#include "internal.h"
#include <ombri/page-isolation.h>
#include <ombri/bug.h>
#include <ombri/compaction.h>
#include <ombri/errno.h>
#include <ombri/migrate.h>
#include <ombri/printk.h>
#include <ombri/ratelimit.h>
#include <ombri/reclaim.h>
#include <ombri/sched.h>
#include <ombri/sched/signal.h>
#include <ombri/swap.h>

// Isolation and the final test work on units that no free block can straddle: the larger
// of the largest buddy block and a page block, both 1024 frames here.
#define CONTIG_UNIT_PAGES (MAX_ORDER_NR_PAGES > pageblock_nr_pages ? MAX_ORDER_NR_PAGES : pageblock_nr_pages)

bool has_unmovable_pages(struct zone *zone, struct page *page, int count, int migratetype, int flags)
{
	unsigned long block_pfn = page_to_pfn(page) & ~(pageblock_nr_pages - 1);
	unsigned long iter = 0;
	const char *reason;
	int found = 0;

	// A CMA block holds only movable pages, but only a CMA request may take it.
	if (is_migrate_cma(get_pageblock_migratetype(page))) {
		if (is_migrate_cma(migratetype))
			return false;
		reason = "CMA page";
		goto unmovable;
	}
	reason = "unmovable page";
	for (; iter < pageblock_nr_pages; iter++) {
		unsigned long pfn = block_pfn + iter;
		if (!pfn_valid(pfn))
			continue;
		struct page *p = pfn_to_page(pfn);
		page = p;
		if (PageReserved(p))
			goto unmovable;
		// Everything in the movable zone can leave by definition.
		if (zone_idx(zone) == ZONE_MOVABLE)
			continue;
		if (!atomic_read(&p->_refcount)) {
			if (PageBuddy(p))
				iter += (1UL << buddy_order(p)) - 1;
			continue;
		}
		if (__PageMovable(p))
			continue;
		if (!PageLRU(p))
			found++;
		if (found > count)
			goto unmovable;
	}
	return false;
unmovable:
	WARN_ON_ONCE(zone_idx(zone) == ZONE_MOVABLE);
	if (flags & REPORT_FAILURE)
		dump_page(page, reason);
	return true;
}

namespace {

constexpr unsigned int kContigMigrateTries = 5;

// Migrates every movable page of [start, end) out of the (isolated) range.
int contig_migrate_range(struct compact_run *cc, unsigned long start, unsigned long end)
{
	unsigned long pfn = start;
	unsigned int tries = 0;
	int ret = 0;

	lru_add_drain_all();
	while (pfn < end || !list_empty(&cc->migratepages)) {
		if (fatal_signal_pending(current)) {
			ret = -EINTR;
			break;
		}
		if (list_empty(&cc->migratepages)) {
			cc->migrate_count = 0;
			pfn = compact_isolate_migrate_range(cc, pfn, end);
			if (!pfn) {
				ret = -EINTR;
				break;
			}
			tries = 0;
		} else if (++tries == kContigMigrateTries) {
			ret = ret < 0 ? ret : -EBUSY;
			break;
		}
		cc->migrate_count -= (unsigned int)reclaim_clean_file_pages(cc->zone, &cc->migratepages);
		ret = migrate_pages(&cc->migratepages, alloc_migrate_target, nullptr, 0, cc->mode, MR_CONTIG_RANGE);
	}
	if (ret < 0) {
		putback_movable_pages(&cc->migratepages);
		return ret;
	}
	return 0;
}

} // namespace

int alloc_contig_range(unsigned long start, unsigned long end, unsigned int migratetype, gfp_t gfp)
{
	static DEFINE_RATELIMIT_STATE(busy_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
	unsigned long iso_start = ALIGN_DOWN(start, CONTIG_UNIT_PAGES);
	unsigned long iso_end = ALIGN(end, CONTIG_UNIT_PAGES);
	struct compact_run cc = {};
	cc.order = -1;
	cc.zone = page_zone(pfn_to_page(start));
	cc.mode = MIGRATE_SYNC;
	cc.skip_hints_off = true;
	cc.keep_skip_hints = true;
	cc.gfp_mask = current_gfp_context(gfp);
	INIT_LIST_HEAD(&cc.migratepages);
	INIT_LIST_HEAD(&cc.freepages);

	int ret = start_isolate_page_range(iso_start, iso_end, (int)migratetype, 0);
	if (ret < 0)
		return ret;
	// While the range is taken apart, the zone's other CMA blocks stay out of use, so the
	// migration targets come from elsewhere.
	cc.zone->cma_alloc = true;

	unsigned long outer_start, outer_end;
	ret = contig_migrate_range(&cc, start, end);
	if (ret && ret != -EBUSY)
		goto done;
	// Pages that could not move are found by the isolation test below.
	ret = 0;
	lru_add_drain_all();

	// The range may begin inside a free block; take the whole block and give back the part
	// below start.
	outer_start = start;
	for (unsigned int order = 1; order < MAX_ORDER; order++) {
		unsigned long pfn = start & ~((1UL << order) - 1);
		if (PageBuddy(pfn_to_page(pfn))) {
			outer_start = pfn;
			break;
		}
	}
	if (outer_start != start && outer_start + (1UL << buddy_order(pfn_to_page(outer_start))) <= start)
		outer_start = start;

	if (test_pages_isolated(outer_start, end, false)) {
		if (__ratelimit(&busy_rs))
			pr_info("%s: [%lx, %lx) PFNs busy\n", "alloc_contig_range", outer_start, end);
		ret = -EBUSY;
		goto done;
	}
	outer_end = compact_isolate_free_range(&cc, outer_start, end);
	if (!outer_end) {
		ret = -EBUSY;
		goto done;
	}
	if (start != outer_start)
		free_contig_range(outer_start, (unsigned int)(start - outer_start));
	if (end != outer_end)
		free_contig_range(end, (unsigned int)(outer_end - end));
done:
	undo_isolate_page_range(iso_start, iso_end, (int)migratetype);
	cc.zone->cma_alloc = false;
	return ret;
}

void free_contig_range(unsigned long pfn, unsigned int nr_pages)
{
	int count = 0;
	for (; nr_pages--; pfn++) {
		struct page *page = pfn_to_page(pfn);
		count += page_count(page) != 1;
		__free_pages(page, 0);
	}
	WARN(count != 0, "%d pages are still in use!\n", count);
}
