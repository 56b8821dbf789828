// Page-block isolation: the blocks of a range get the isolate type, so the allocator hands
// out none of their free pages and frees into them stay on the isolate lists; afterwards the
// range can be tested for being wholly free, and the blocks get their type back.
#include "internal.h"
#include <ombri/page-isolation.h>
#include <ombri/bug.h>
#include <ombri/errno.h>
#include <ombri/gfp.h>
#include <ombri/irqflags.h>
#include <ombri/slab.h>
#include <ombri/spinlock.h>

#define TRACE_EVENT_CREATE
#include <trace/events/page_isolation.h>

namespace {

// The first frame of [pfn, pfn + nr_pages) that has a memory-map entry; holes inside a zone
// have none.
struct page *first_valid_page(unsigned long pfn, unsigned long nr_pages)
{
	for (unsigned long i = 0; i < nr_pages; i++)
		if (pfn_valid(pfn + i))
			return pfn_to_page(pfn + i);
	return nullptr;
}

int set_migratetype_isolate(struct page *page, int migratetype, int isol_flags)
{
	struct zone *zone = page_zone(page);
	unsigned long flags;
	spin_lock_irqsave(&zone->lock, flags);
	// A second isolation of the same block (a concurrent range) must not succeed: undoing
	// either would hand the other's frames back to the allocator.
	if (is_migrate_isolate_page(page) || has_unmovable_pages(zone, page, 0, migratetype, isol_flags)) {
		spin_unlock_irqrestore(&zone->lock, flags);
		return -EBUSY;
	}
	int mt = get_pageblock_migratetype(page);
	set_pageblock_migratetype(page, MIGRATE_ISOLATE);
	zone->nr_isolate_pageblock++;
	int moved = move_freepages_block(zone, page, MIGRATE_ISOLATE, nullptr);
	__mod_zone_freepage_state(zone, -moved, mt);
	spin_unlock_irqrestore(&zone->lock, flags);
	// Pages cached on the per-CPU lists are still handed out from there: send them home,
	// where the block's type now keeps them.
	drain_all_pages(zone);
	return 0;
}

void unset_migratetype_isolate(struct page *page, int migratetype)
{
	struct zone *zone = page_zone(page);
	struct page *whole = nullptr;
	unsigned int order = 0;
	unsigned long flags;
	spin_lock_irqsave(&zone->lock, flags);
	if (!is_migrate_isolate_page(page))
		goto out;
	// A free block larger than the page block may merge with a buddy outside the range once
	// it is freed again; moving it between lists would leave it unmerged.
	if (PageBuddy(page)) {
		order = buddy_order(page);
		if (order >= pageblock_order) {
			unsigned long pfn = page_to_pfn(page);
			unsigned long buddy_pfn = find_buddy_pfn(pfn, order);
			if (pfn_valid(buddy_pfn) && !is_migrate_isolate_page(pfn_to_page(buddy_pfn))) {
				isolate_free_block(page, order);
				whole = page;
			}
		}
	}
	if (!whole) {
		int moved = move_freepages_block(zone, page, migratetype, nullptr);
		__mod_zone_freepage_state(zone, moved, migratetype);
	}
	set_pageblock_migratetype(page, migratetype);
	zone->nr_isolate_pageblock--;
out:
	spin_unlock_irqrestore(&zone->lock, flags);
	if (whole) {
		prep_allocated_page(whole, order, 0);
		__free_pages(whole, order);
	}
}

} // namespace

int start_isolate_page_range(unsigned long start_pfn, unsigned long end_pfn, int migratetype, int flags)
{
	BUG_ON(!IS_ALIGNED(start_pfn, pageblock_nr_pages));
	BUG_ON(!IS_ALIGNED(end_pfn, pageblock_nr_pages));
	// The blocks' own types, so that a failure gives every block back the type it had,
	// not the caller's; without room for them the caller's type is the fallback.
	u8 types_on_stack[64];
	unsigned long nr_blocks = (end_pfn - start_pfn) / pageblock_nr_pages;
	u8 *old_types = nr_blocks <= sizeof(types_on_stack) ? types_on_stack
							     : (u8 *)kmalloc(nr_blocks, GFP_KERNEL | __GFP_NOWARN);
	int nr_isolated = 0;
	for (unsigned long pfn = start_pfn, i = 0; pfn < end_pfn; pfn += pageblock_nr_pages, i++) {
		struct page *page = first_valid_page(pfn, pageblock_nr_pages);
		if (!page)
			continue;
		int old_type = get_pageblock_migratetype(page);
		if (set_migratetype_isolate(page, migratetype, flags)) {
			// What this call isolated goes back; the failing block and those after it
			// were not touched.
			for (unsigned long undo = start_pfn, j = 0; undo < pfn; undo += pageblock_nr_pages, j++) {
				struct page *p = first_valid_page(undo, pageblock_nr_pages);
				if (p)
					unset_migratetype_isolate(p, old_types ? old_types[j] : migratetype);
			}
			if (old_types != types_on_stack)
				kfree(old_types);
			return -EBUSY;
		}
		if (old_types)
			old_types[i] = (u8)old_type;
		nr_isolated++;
	}
	if (old_types != types_on_stack)
		kfree(old_types);
	return nr_isolated;
}

void undo_isolate_page_range(unsigned long start_pfn, unsigned long end_pfn, int migratetype)
{
	BUG_ON(!IS_ALIGNED(start_pfn, pageblock_nr_pages));
	BUG_ON(!IS_ALIGNED(end_pfn, pageblock_nr_pages));
	for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn += pageblock_nr_pages) {
		struct page *page = first_valid_page(pfn, pageblock_nr_pages);
		if (!page || !is_migrate_isolate_page(page))
			continue;
		unset_migratetype_isolate(page, migratetype);
	}
}

int test_pages_isolated(unsigned long start_pfn, unsigned long end_pfn, bool skip_hwpoisoned)
{
	struct page *first = nullptr;
	for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn += pageblock_nr_pages) {
		struct page *page = first_valid_page(pfn, pageblock_nr_pages);
		if (!page)
			continue;
		if (!is_migrate_isolate_page(page))
			return -EBUSY;
		if (!first)
			first = page;
	}
	if (!first)
		return -EBUSY;

	struct zone *zone = page_zone(first);
	unsigned long flags, pfn = start_pfn;
	spin_lock_irqsave(&zone->lock, flags);
	while (pfn < end_pfn) {
		if (!pfn_valid(pfn)) {
			pfn++;
			continue;
		}
		struct page *page = pfn_to_page(pfn);
		if (!PageBuddy(page))
			break;
		pfn += 1UL << buddy_order(page);
	}
	spin_unlock_irqrestore(&zone->lock, flags);
	trace_test_pages_isolated(start_pfn, end_pfn, pfn);
	return pfn >= end_pfn ? 0 : -EBUSY;
}

struct page *alloc_migrate_target(struct page *page, unsigned long private_)
{
	gfp_t gfp = GFP_USER | __GFP_MOVABLE | __GFP_RETRY_MAYFAIL;
	if (page_zonenum(page) == ZONE_MOVABLE)
		gfp |= __GFP_HIGHMEM;
	return alloc_pages(gfp, 0);
}
