// Compaction: the migration scanner walks a zone from its start collecting movable pages,
// the free scanner walks from its end collecting free pages as targets, and migration moves
// the one onto the other until a free block of the wanted order exists or the scanners
// meet. Deferral counters keep fruitless attempts rare; page-block skip bits and cached
// scanner positions keep rescans short. Users: the allocation slow path (direct, with the
// capture of a freed block), kcompactd, "compact_memory", and contiguous range allocation.
#include "internal.h"
#include "compaction_internal.h"
#include <ombri/compaction.h>
#include <ombri/backing-dev.h>
#include <ombri/bug.h>
#include <ombri/cpuhotplug.h>
#include <ombri/errno.h>
#include <ombri/freezer.h>
#include <ombri/fs.h>
#include <ombri/init.h>
#include <ombri/kthread.h>
#include <ombri/pagemap.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/sched/signal.h>
#include <ombri/swap.h>
#include <ombri/sysctl.h>
#include <ombri/topology.h>
#include <ombri/wait.h>

#define TRACE_EVENT_CREATE
#include <trace/events/compaction.h>

int sysctl_extfrag_threshold = 500;
int sysctl_compact_unevictable_allowed = 1;

namespace {

enum isolate_result { ISOLATE_ABORT, ISOLATE_NONE, ISOLATE_SUCCESS };

// The zone's index for the trace records; a zone outside a node (as tests build) reads 0.
int trace_zone_idx(const struct zone *zone) { return zone->zone_pgdat ? zone_idx(zone) : 0; }

unsigned long pageblock_start_pfn(unsigned long pfn) { return pfn & ~(pageblock_nr_pages - 1); }
unsigned long pageblock_end_pfn(unsigned long pfn) { return pageblock_start_pfn(pfn) + pageblock_nr_pages; }
unsigned long block_start_pfn(unsigned long pfn, int order) { return pfn & ~((1UL << order) - 1); }
unsigned long block_end_pfn(unsigned long pfn, int order) { return block_start_pfn(pfn, order) + (1UL << order); }

bool get_pageblock_skip(struct page *page)
{
	return get_pfnblock_flags_mask(page, page_to_pfn(page), PB_migrate_skip, 1);
}
void set_pageblock_skip(struct page *page, bool skip)
{
	set_pfnblock_flags_mask(page, skip ? 1 : 0, page_to_pfn(page), PB_migrate_skip, 1);
}

bool isolation_suitable(struct compact_run *cc, struct page *page)
{
	return cc->skip_hints_off || !get_pageblock_skip(page);
}

void reset_cached_positions(struct zone *zone)
{
	zone->compact_cached_migrate_pfn[0] = zone->zone_start_pfn;
	zone->compact_cached_migrate_pfn[1] = zone->zone_start_pfn;
	zone->compact_cached_free_pfn = pageblock_start_pfn(zone_end_pfn(zone) - 1);
}

// A restart forgets every hint: skip bits are cleared and both scanners begin at their ends
// of the zone again.
void reset_isolation_suitable(struct zone *zone)
{
	unsigned long end = zone_end_pfn(zone);
	for (unsigned long pfn = pageblock_start_pfn(zone->zone_start_pfn); pfn < end; pfn += pageblock_nr_pages) {
		cond_resched();
		struct page *page = pageblock_first_page(max(pfn, zone->zone_start_pfn), min(pfn + pageblock_nr_pages, end), zone);
		if (page)
			set_pageblock_skip(page, false);
	}
	reset_cached_positions(zone);
	zone->compact_init_migrate_pfn = zone->zone_start_pfn;
	zone->compact_init_free_pfn = zone->compact_cached_free_pfn;
}

void update_cached_migrate(struct compact_run *cc, unsigned long pfn)
{
	struct zone *zone = cc->zone;
	if (cc->keep_skip_hints)
		return;
	pfn = pageblock_end_pfn(pfn);
	if (pfn > zone->compact_cached_migrate_pfn[0])
		zone->compact_cached_migrate_pfn[0] = pfn;
	if (cc->mode != MIGRATE_ASYNC && pfn > zone->compact_cached_migrate_pfn[1])
		zone->compact_cached_migrate_pfn[1] = pfn;
}

void update_pageblock_skip(struct compact_run *cc, struct page *page, unsigned long pfn)
{
	struct zone *zone = cc->zone;
	if (cc->keep_skip_hints || !page)
		return;
	set_pageblock_skip(page, true);
	if (pfn < zone->compact_cached_free_pfn)
		zone->compact_cached_free_pfn = pfn;
}

bool compact_scanners_met(struct compact_run *cc)
{
	return (cc->free_pfn >> pageblock_order) <= (cc->migrate_pfn >> pageblock_order);
}

// Isolated pages beyond half of the node's LRU pages mean parallel isolators (or reclaim)
// hold a lot already; taking more would only starve the LRU.
bool too_many_isolated(pg_data_t *pgdat)
{
	unsigned long lru = node_page_state(pgdat, NR_ACTIVE_FILE) + node_page_state(pgdat, NR_INACTIVE_FILE) +
			    node_page_state(pgdat, NR_ACTIVE_ANON) + node_page_state(pgdat, NR_INACTIVE_ANON);
	unsigned long isolated = node_page_state(pgdat, NR_ISOLATED_FILE) + node_page_state(pgdat, NR_ISOLATED_ANON);
	return isolated > lru / 2;
}

// Every page of an isolated free block becomes an order-0 page of count 1.
void split_map_pages(struct list_head *blocks, struct list_head *out)
{
	while (!list_empty(blocks)) {
		struct page *page = list_first_entry(blocks, struct page, lru);
		list_del(&page->lru);
		unsigned int order = (unsigned int)page_private(page);
		prep_allocated_page(page, order, 0);
		if (order)
			split_page(page, order);
		for (unsigned long i = 0; i < (1UL << order); i++)
			list_add_tail(&page[i].lru, out);
	}
}

// Frees a list of order-0 pages; the highest frame number freed (0 for none).
unsigned long release_freepages(struct list_head *freelist)
{
	unsigned long high_pfn = 0;
	while (!list_empty(freelist)) {
		struct page *page = list_first_entry(freelist, struct page, lru);
		list_del(&page->lru);
		unsigned long pfn = page_to_pfn(page);
		if (pfn > high_pfn)
			high_pfn = pfn;
		__free_pages(page, 0);
	}
	return high_pfn;
}

// Takes free buddy blocks from [*start_pfn, end_pfn) stepping by stride onto blocks (as
// blocks, their order in private). Strict: every frame must be free, else nothing counts.
unsigned long isolate_freepages_block(struct compact_run *cc, unsigned long *start_pfn, unsigned long end_pfn,
				      struct list_head *blocks, unsigned int stride, bool strict)
{
	struct zone *zone = cc->zone;
	unsigned long nr_scanned = 0, total_isolated = 0, flags = 0;
	unsigned long blockpfn = *start_pfn;
	bool locked = false;

	if (strict)
		stride = 1;
	for (; blockpfn < end_pfn; blockpfn += stride) {
		// The lock is let go now and then, so that a long range does not keep interrupts
		// off or other allocators out.
		if (locked && !(blockpfn % COMPACT_CLUSTER_MAX)) {
			spin_unlock_irqrestore(&zone->lock, flags);
			locked = false;
		}
		nr_scanned++;
		if (!pfn_valid(blockpfn))
			goto isolate_fail;
		{
			struct page *page = pfn_to_page(blockpfn);
			if (!PageBuddy(page))
				goto isolate_fail;
			if (!locked) {
				if (cc->mode == MIGRATE_ASYNC) {
					if (!spin_trylock_irqsave(&zone->lock, flags)) {
						cc->contended = true;
						break;
					}
				} else {
					spin_lock_irqsave(&zone->lock, flags);
				}
				locked = true;
				// Checked again under the lock: it may have gone meanwhile.
				if (!PageBuddy(page))
					goto isolate_fail;
			}
			unsigned int order = buddy_order(page);
			unsigned long isolated = isolate_free_block(page, order);
			if (!isolated)
				break;
			set_page_private(page, order);
			list_add_tail(&page->lru, blocks);
			total_isolated += isolated;
			cc->free_count += (unsigned int)isolated;
			if (!strict && cc->migrate_count <= cc->free_count) {
				blockpfn += isolated;
				break;
			}
			blockpfn += isolated - 1;
			continue;
		}
isolate_fail:
		if (strict)
			break;
	}
	if (locked)
		spin_unlock_irqrestore(&zone->lock, flags);
	if (strict && blockpfn < end_pfn)
		total_isolated = 0;
	if (blockpfn > end_pfn)
		blockpfn = end_pfn;
	trace_mm_compaction_isolate_freepages(*start_pfn, blockpfn, nr_scanned, total_isolated);
	*start_pfn = blockpfn;
	cc->free_scanned_total += nr_scanned;
	if (total_isolated)
		count_vm_events(COMPACTISOLATED, (long)total_isolated);
	return total_isolated;
}

bool suitable_migration_source(struct compact_run *cc, struct page *page)
{
	if (!cc->direct_compaction || cc->mode != MIGRATE_ASYNC)
		return true;
	int block_mt = get_pageblock_migratetype(page);
	if (cc->migratetype == MIGRATE_MOVABLE)
		return block_mt == MIGRATE_MOVABLE || block_mt == MIGRATE_CMA;
	return block_mt == cc->migratetype;
}

bool suitable_migration_target(struct compact_run *cc, struct page *page)
{
	// A free block of page-block size can be taken whatever its type.
	if (PageBuddy(page) && buddy_order(page) >= pageblock_order)
		return true;
	if (cc->any_block_suitable)
		return true;
	int mt = get_pageblock_migratetype(page);
	return mt == MIGRATE_MOVABLE || mt == MIGRATE_CMA;
}

// How many free-list entries a fast search may look at: fewer after each search that
// found nothing.
unsigned long fast_scan_limit(const struct compact_run *cc)
{
	unsigned int shift = min((unsigned int)cc->fast_search_failures, 63u);
	return ((unsigned long)COMPACT_CLUSTER_MAX >> shift) + 1;
}

// The order the free-list search visits after order: downwards, wrapping from 0 to the
// highest order below the request's; -1 once the round is back where it began, which also
// starts the next search one order lower.
int next_search_order(struct compact_run *cc, int order)
{
	int top = cc->order - 1;
	order = order > 0 ? order - 1 : top;
	if (order != cc->search_order)
		return order;
	cc->search_order = (s16)(cc->search_order > 0 ? cc->search_order - 1 : top);
	return -1;
}

} // namespace

namespace compaction_internal {

unsigned long fast_find_migrateblock(struct compact_run *cc, bool *hit)
{
	struct zone *zone = cc->zone;
	unsigned long pfn = cc->migrate_pfn;
	*hit = false;
	// The search relies on skip marks to keep from choosing the same block twice; a scan
	// continued within a block goes on where it was; small orders need few pages moved,
	// not an empty block; and a block emptied for a request that is not movable would be
	// taken for it.
	if (cc->skip_hints_off || cc->order <= PAGE_ALLOC_COSTLY_ORDER)
		return pfn;
	if (pfn != zone->zone_start_pfn && pfn != pageblock_start_pfn(pfn))
		return pfn;
	if (cc->direct_compaction && cc->migratetype != MIGRATE_MOVABLE)
		return pfn;
	if (cc->free_pfn <= cc->migrate_pfn)
		return pfn;
	// The first half of the way to the free scanner on a fresh start, the first eighth
	// later: a source should not lie where targets will be wanted soon.
	unsigned long distance = (cc->free_pfn - cc->migrate_pfn) / 2;
	if (pfn != zone->zone_start_pfn)
		distance /= 4;
	unsigned long high_pfn = pageblock_start_pfn(cc->migrate_pfn + distance);
	unsigned long limit = fast_scan_limit(cc), scanned = 0;

	for (int order = cc->order - 1; order >= PAGE_ALLOC_COSTLY_ORDER && !*hit && scanned < limit; order--) {
		struct free_area *area = &zone->free_area[order];
		if (!area->nr_free)
			continue;
		unsigned long flags;
		spin_lock_irqsave(&zone->lock, flags);
		struct list_head *list = &area->free_list[MIGRATE_MOVABLE];
		struct page *entry, *chosen = nullptr, *last = nullptr;
		list_for_each_entry(entry, list, lru) {
			scanned++;
			last = entry;
			unsigned long entry_pfn = page_to_pfn(entry);
			if (entry_pfn < high_pfn && !get_pageblock_skip(entry)) {
				chosen = entry;
				break;
			}
			if (scanned >= limit)
				break;
		}
		if (chosen) {
			// To the tail, so that the next search looks at other entries first.
			list_move(list, &chosen->lru);
			unsigned long chosen_pfn = page_to_pfn(chosen);
			if (cc->fast_search_start_pfn != ~0UL)
				cc->fast_search_start_pfn = cc->fast_search_start_pfn ? min(cc->fast_search_start_pfn, chosen_pfn)
										       : chosen_pfn;
			pfn = pageblock_start_pfn(chosen_pfn);
			cc->fast_search_failures = 0;
			set_pageblock_skip(chosen, true);
			*hit = true;
		} else if (last && scanned >= limit) {
			cc->fast_search_failures++;
			list_move(list, &last->lru);
		}
		spin_unlock_irqrestore(&zone->lock, flags);
	}
	cc->migrate_scanned_total += scanned;
	if (*hit)
		return pfn;
	// Nothing found: the linear scan begins at the lowest block an earlier search of this
	// run chose, once; after that nothing is recorded any more.
	if (cc->fast_search_start_pfn && cc->fast_search_start_pfn != ~0UL) {
		pfn = max(pageblock_start_pfn(cc->fast_search_start_pfn), zone->zone_start_pfn);
		cc->migrate_pfn = pfn;
		cc->fast_search_start_pfn = ~0UL;
	}
	return pfn;
}

unsigned long fast_isolate_freepages(struct compact_run *cc, struct list_head *blocks)
{
	struct zone *zone = cc->zone;
	if (cc->order <= 0 || cc->free_pfn <= cc->migrate_pfn)
		return 0;
	// One entry per order while searches keep finding; many on the run's first search,
	// which also places the free scanner.
	unsigned long limit = (COMPACT_CLUSTER_MAX >> min((unsigned int)cc->fast_search_failures, 63u)) ? 1 : 0;
	bool first_search = cc->free_pfn >= zone->compact_init_free_pfn;
	if (first_search)
		limit = pageblock_nr_pages / 2;
	unsigned long distance = cc->free_pfn - cc->migrate_pfn;
	unsigned long preferred_pfn = pageblock_start_pfn(cc->free_pfn - distance / 4);
	unsigned long acceptable_pfn = pageblock_start_pfn(cc->free_pfn - distance / 2);
	unsigned long highest = 0, total_scanned = 0, nr_isolated = 0;
	struct page *found = nullptr;

	if (cc->search_order > cc->order - 1)
		cc->search_order = (s16)(cc->order - 1);
	for (int order = cc->search_order; !found && order >= 0; order = next_search_order(cc, order)) {
		struct free_area *area = &zone->free_area[order];
		unsigned long scanned = 0, flags;
		struct page *entry, *candidate = nullptr, *last = nullptr;
		bool preferred = false;
		spin_lock_irqsave(&zone->lock, flags);
		struct list_head *list = &area->free_list[MIGRATE_MOVABLE];
		list_for_each_entry_reverse(entry, list, lru) {
			if (scanned >= limit)
				break;
			scanned++;
			last = entry;
			unsigned long entry_pfn = page_to_pfn(entry);
			highest = max(highest, pageblock_start_pfn(entry_pfn));
			if (entry_pfn >= preferred_pfn) {
				candidate = entry;
				preferred = true;
				break;
			}
			// Good enough, if nothing better turns up: the search is cut shorter.
			if (entry_pfn >= acceptable_pfn && (!candidate || entry_pfn > page_to_pfn(candidate))) {
				candidate = entry;
				limit /= 2;
			}
		}
		total_scanned += scanned;
		// The list is turned so that the next search begins past what this one looked at.
		struct page *front = candidate ? candidate : last;
		if (front)
			list_move_tail(list, &front->lru);
		if (candidate) {
			unsigned long taken = isolate_free_block(candidate, (unsigned int)order);
			if (!taken) {
				// Out of headroom: no other free page would do better.
				spin_unlock_irqrestore(&zone->lock, flags);
				break;
			}
			set_page_private(candidate, order);
			list_add_tail(&candidate->lru, blocks);
			cc->free_count += (unsigned int)taken;
			nr_isolated += taken;
			count_vm_events(COMPACTISOLATED, (long)taken);
			found = candidate;
			if (preferred) {
				cc->fast_search_failures = 0;
				cc->search_order = (s16)order;
			}
		}
		spin_unlock_irqrestore(&zone->lock, flags);
		if (scanned >= limit)
			limit = min(1UL, limit / 2);
	}

	if (!found) {
		cc->fast_search_failures++;
		if (first_search) {
			if (highest)
				cc->free_pfn = highest;
			else if (cc->direct_compaction)
				cc->free_pfn = acceptable_pfn;
		}
	}
	if (highest && highest >= zone->compact_cached_free_pfn)
		zone->compact_cached_free_pfn = highest - pageblock_nr_pages;
	cc->free_scanned_total += total_scanned;
	if (!found)
		return 0;

	// The found page's block likely holds more: taken now while the pending migrations
	// need them, unless this is a quick attempt for an allocation.
	unsigned long found_pfn = page_to_pfn(found);
	unsigned long block_start = max(pageblock_start_pfn(found_pfn), zone->zone_start_pfn);
	if (cc->free_count < cc->migrate_count && !(cc->direct_compaction && cc->mode == MIGRATE_ASYNC)) {
		unsigned long start = block_start, end = min(pageblock_end_pfn(found_pfn), zone_end_pfn(zone));
		nr_isolated += isolate_freepages_block(cc, &start, end, blocks, 1, false);
		if (cc->free_count < cc->migrate_count)
			set_pageblock_skip(pfn_to_page(block_start), true);
	}
	// The free scanner goes on below the found block; it never moves back up.
	if (block_start < cc->free_pfn)
		cc->free_pfn = block_start;
	return nr_isolated;
}

} // namespace compaction_internal

namespace {

// The free scanner: a fast look into the free lists first; failing that, from the free
// position downwards, block by block, until enough targets for the pending migrations are
// held or the scanners meet.
void isolate_freepages(struct compact_run *cc)
{
	struct zone *zone = cc->zone;
	LIST_HEAD(blocks);
	if (compaction_internal::fast_isolate_freepages(cc, &blocks)) {
		split_map_pages(&blocks, &cc->freepages);
		return;
	}
	unsigned long isolate_start_pfn = cc->free_pfn;
	unsigned long block_start = pageblock_start_pfn(isolate_start_pfn);
	unsigned long block_end = min(block_start + pageblock_nr_pages, zone_end_pfn(zone));
	unsigned long low_pfn = pageblock_end_pfn(cc->migrate_pfn);
	unsigned int stride = cc->mode == MIGRATE_ASYNC ? COMPACT_CLUSTER_MAX : 1;

	for (; block_start >= low_pfn && block_start >= zone->zone_start_pfn;
	     block_end = block_start, block_start -= pageblock_nr_pages, isolate_start_pfn = block_start) {
		struct page *page = pageblock_first_page(block_start, block_end, zone);
		if (!page)
			continue;
		if (!suitable_migration_target(cc, page) || !isolation_suitable(cc, page))
			continue;
		unsigned long nr = isolate_freepages_block(cc, &isolate_start_pfn, block_end, &blocks, stride, false);
		if (isolate_start_pfn == block_end)
			update_pageblock_skip(cc, page, block_start);
		if (cc->free_count >= cc->migrate_count) {
			// The rest of this block is left for the next call.
			if (isolate_start_pfn >= block_end)
				isolate_start_pfn = block_start - pageblock_nr_pages;
			break;
		} else if (isolate_start_pfn < block_end) {
			// Contended or out of headroom: stop here.
			break;
		}
		stride = nr ? 1 : min(stride << 1, (unsigned int)COMPACT_CLUSTER_MAX);
		if (block_start < pageblock_nr_pages)
			break;
	}
	cc->free_pfn = isolate_start_pfn;
	split_map_pages(&blocks, &cc->freepages);
}

struct page *compact_target_alloc(struct page *migratepage, unsigned long data)
{
	struct compact_run *cc = (struct compact_run *)data;
	if (list_empty(&cc->freepages)) {
		if (!cc->contended)
			isolate_freepages(cc);
		if (list_empty(&cc->freepages))
			return nullptr;
	}
	struct page *page = list_first_entry(&cc->freepages, struct page, lru);
	list_del(&page->lru);
	cc->free_count--;
	return page;
}

void compact_target_free(struct page *page, unsigned long data)
{
	struct compact_run *cc = (struct compact_run *)data;
	list_add(&page->lru, &cc->freepages);
	cc->free_count++;
}

// Collects migration sources from [low_pfn, end_pfn) (within one page block); the pfn where
// the scan stopped, or 0 when it was aborted.
unsigned long compact_isolate_migrate_block(struct compact_run *cc, unsigned long low_pfn, unsigned long end_pfn,
					    bool unevictable, bool fast_found = false)
{
	pg_data_t *pgdat = cc->zone->zone_pgdat;
	unsigned long nr_scanned = 0, nr_isolated = 0, next_skip_pfn = 0, first_pfn = low_pfn;
	bool skip_on_failure = false, skip_checked = false;
	struct page *valid_page = nullptr;

	while (unlikely(too_many_isolated(pgdat))) {
		if (cc->mode == MIGRATE_ASYNC)
			return 0;
		congestion_wait(BLK_RW_ASYNC, HZ / 10);
		if (fatal_signal_pending(current))
			return 0;
	}
	cond_resched();

	// Async direct compaction wants one block of its order quickly: a block with a page
	// that cannot go is not worth emptying.
	if (cc->direct_compaction && cc->mode == MIGRATE_ASYNC && cc->order > 0) {
		skip_on_failure = true;
		next_skip_pfn = block_end_pfn(low_pfn, cc->order);
	}

	for (; low_pfn < end_pfn; low_pfn++) {
		if (skip_on_failure && low_pfn >= next_skip_pfn) {
			if (nr_isolated)
				break;
			next_skip_pfn = block_end_pfn(low_pfn, cc->order);
		}
		if (!(low_pfn % COMPACT_CLUSTER_MAX)) {
			cond_resched();
			if (fatal_signal_pending(current)) {
				cc->contended = true;
				putback_movable_pages(&cc->migratepages);
				cc->migrate_count = 0;
				return 0;
			}
		}
		if (!pfn_valid(low_pfn))
			goto isolate_fail;
		nr_scanned++;
		{
			struct page *page = pfn_to_page(low_pfn);
			if (!valid_page)
				valid_page = page;
			// A block the fast search chose carries the skip mark it set to keep other
			// scanners out: this scanner takes it.
			if (!skip_checked && !cc->skip_hints_off && !fast_found && IS_ALIGNED(low_pfn, pageblock_nr_pages)) {
				skip_checked = true;
				// Another scanner marked the block already: leave it.
				if (get_pageblock_skip(page))
					break;
				if (!cc->keep_skip_hints)
					set_pageblock_skip(page, true);
			}
			if (PageBuddy(page)) {
				// Read without the zone lock: only a plausible order is trusted.
				unsigned long order = page_private(page);
				if (order > 0 && order < MAX_ORDER)
					low_pfn += (1UL << order) - 1;
				continue;
			}
			if (PageCompound(page)) {
				if (PageHead(page)) {
					unsigned int order = compound_order(page);
					if (order < MAX_ORDER)
						low_pfn += (1UL << order) - 1;
				}
				goto isolate_fail;
			}
			if (!PageLRU(page)) {
				if (unlikely(__PageMovable(page)) && !PageIsolated(page)) {
					if (!isolate_movable_page(page, (int)cc->mode))
						goto isolate_success;
				}
				goto isolate_fail;
			}
			// Pinned: more references than mappings and no cache to account for them.
			if (!page_mapping(page) && page_count(page) > page_mapcount(page))
				goto isolate_fail;
			if (PageUnevictable(page) && !unevictable)
				goto isolate_fail;
			if (cc->mode == MIGRATE_ASYNC) {
				if (PageWriteback(page))
					goto isolate_fail;
				if (PageDirty(page)) {
					struct address_space *mapping = page_mapping(page);
					if (mapping && !mapping->a_ops->migratepage)
						goto isolate_fail;
				}
			}
			if (isolate_lru_page(page))
				goto isolate_fail;
			mod_node_page_state(pgdat, (enum node_stat_item)(NR_ISOLATED_ANON + page_is_file_cache(page)), 1);
isolate_success:
			list_add(&page->lru, &cc->migratepages);
			cc->migrate_count++;
			nr_isolated++;
			if (cc->migrate_count == COMPACT_CLUSTER_MAX && !cc->rescan && !cc->contended) {
				++low_pfn;
				break;
			}
			continue;
		}
isolate_fail:
		if (!skip_on_failure)
			continue;
		// The order-aligned block cannot be emptied: give back what it gave and go on.
		if (nr_isolated) {
			putback_movable_pages(&cc->migratepages);
			cc->migrate_count = 0;
			nr_isolated = 0;
		}
		if (low_pfn < next_skip_pfn) {
			low_pfn = next_skip_pfn - 1;
			next_skip_pfn += 1UL << cc->order;
		}
	}
	if (low_pfn > end_pfn)
		low_pfn = end_pfn;
	if (low_pfn == end_pfn && (!nr_isolated || cc->rescan))
		update_cached_migrate(cc, low_pfn);
	trace_mm_compaction_isolate_migratepages(first_pfn, low_pfn, nr_scanned, nr_isolated);
	cc->migrate_scanned_total += nr_scanned;
	if (nr_isolated)
		count_vm_events(COMPACTISOLATED, (long)nr_isolated);
	return low_pfn;
}

// The migration scanner: the next suitable page block from the migrate position, or from
// the block the fast search found.
enum isolate_result isolate_migratepages(struct compact_run *cc)
{
	struct zone *zone = cc->zone;
	bool fast_found = false;
	unsigned long low_pfn = compaction_internal::fast_find_migrateblock(cc, &fast_found);
	unsigned long block_start = max(pageblock_start_pfn(low_pfn), zone->zone_start_pfn);
	unsigned long block_end = pageblock_end_pfn(low_pfn);
	bool unevictable = sysctl_compact_unevictable_allowed;

	for (; block_end <= cc->free_pfn;
	     low_pfn = block_end, block_start = block_end, block_end += pageblock_nr_pages, fast_found = false) {
		struct page *page = pageblock_first_page(block_start, block_end, zone);
		if (!page)
			continue;
		if (IS_ALIGNED(low_pfn, pageblock_nr_pages) && !fast_found && !isolation_suitable(cc, page))
			continue;
		if (!suitable_migration_source(cc, page)) {
			update_cached_migrate(cc, block_end);
			continue;
		}
		low_pfn = compact_isolate_migrate_block(cc, low_pfn, block_end, unevictable, fast_found);
		if (!low_pfn)
			return ISOLATE_ABORT;
		break;
	}
	cc->migrate_pfn = low_pfn;
	return cc->migrate_count ? ISOLATE_SUCCESS : ISOLATE_NONE;
}

enum compact_result compact_finish_result(struct compact_run *cc);

enum compact_result compact_done_check(struct compact_run *cc)
{
	enum compact_result ret = compact_finish_result(cc);
	trace_mm_compaction_finished(0, trace_zone_idx(cc->zone), cc->order, ret);
	return ret;
}

enum compact_result compact_finish_result(struct compact_run *cc)
{
	struct zone *zone = cc->zone;
	if (cc->contended || fatal_signal_pending(current))
		return COMPACT_CONTENDED;
	if (compact_scanners_met(cc)) {
		reset_cached_positions(zone);
		// Scanners that met in a direct run make the next restart forget the hints.
		if (cc->direct_compaction)
			zone->compact_blockskip_flush = true;
		return cc->whole_zone ? COMPACT_COMPLETE : COMPACT_PARTIAL_SKIPPED;
	}
	if (cc->order == -1 || !IS_ALIGNED(cc->migrate_pfn, pageblock_nr_pages))
		return COMPACT_CONTINUE;
	for (unsigned int order = (unsigned int)cc->order; order < MAX_ORDER; order++) {
		struct free_area *area = &zone->free_area[order];
		if (!list_empty(&area->free_list[cc->migratetype]))
			return COMPACT_SUCCESS;
		if (cc->migratetype == MIGRATE_MOVABLE && !list_empty(&area->free_list[MIGRATE_CMA]))
			return COMPACT_SUCCESS;
		bool can_steal;
		if (find_fallback_type(area, order, cc->migratetype, true, &can_steal) != -1) {
			if (cc->migratetype == MIGRATE_MOVABLE)
				return COMPACT_SUCCESS;
			// Stealing a foreign block pays only once the scanner finished its own block,
			// or when the caller does not want to wait anyway.
			if (cc->mode == MIGRATE_ASYNC || IS_ALIGNED(cc->migrate_pfn, pageblock_nr_pages))
				return COMPACT_SUCCESS;
			return COMPACT_CONTINUE;
		}
	}
	return COMPACT_CONTINUE;
}

enum compact_result suitable_with_free(struct zone *zone, int order, unsigned int alloc_flags, int classzone_idx,
				       unsigned long free_pages)
{
	if (order == -1)
		return COMPACT_CONTINUE;
	unsigned long watermark = wmark_pages(zone, (int)(alloc_flags & PGALLOC_WMARK_MASK));
	if (__zone_watermark_ok(zone, (unsigned int)order, watermark, classzone_idx, alloc_flags, (long)free_pages))
		return COMPACT_SUCCESS;
	// Migration needs order-0 targets: without room for twice the block it cannot work.
	watermark = order > PAGE_ALLOC_COSTLY_ORDER ? low_wmark_pages(zone) : min_wmark_pages(zone);
	watermark += compact_gap((unsigned int)order);
	if (!__zone_watermark_ok(zone, 0, watermark, classzone_idx, PGALLOC_CMA, (long)free_pages))
		return COMPACT_SKIPPED;
	return COMPACT_CONTINUE;
}

} // namespace

// Non-LRU movable pages.

bool PageMovable(struct page *page)
{
	if (!__PageMovable(page))
		return false;
	struct address_space *mapping = page_movable_mapping(page);
	return mapping && mapping->a_ops && mapping->a_ops->isolate_page;
}

void __SetPageMovable(struct page *page, struct address_space *mapping)
{
	page->mapping = (struct address_space *)((unsigned long)mapping | PAGE_MAPPING_MOVABLE);
}

void __ClearPageMovable(struct page *page)
{
	// The marker stays: migration must still tell that the owner let the page go.
	page->mapping = (struct address_space *)((unsigned long)page->mapping & PAGE_MAPPING_MOVABLE);
}

int isolate_movable_page(struct page *page, int mode)
{
	// The page may be freed under us: a reference first, then everything is checked again.
	if (unlikely(!get_page_unless_zero(page)))
		return -EBUSY;
	if (unlikely(!__PageMovable(page)))
		goto out_putpage;
	if (unlikely(!trylock_page(page)))
		goto out_putpage;
	if (!PageMovable(page) || PageIsolated(page))
		goto out_unlock;
	if (!page_movable_mapping(page)->a_ops->isolate_page(page, mode))
		goto out_unlock;
	__SetPageIsolated(page);
	unlock_page(page);
	return 0;
out_unlock:
	unlock_page(page);
out_putpage:
	put_page(page);
	return -EBUSY;
}

void putback_movable_page(struct page *page)
{
	page_movable_mapping(page)->a_ops->putback_page(page);
	__ClearPageIsolated(page);
}

// Deferral.

void defer_compaction(struct zone *zone, int order)
{
	zone->compact_considered = 0;
	zone->compact_defer_shift++;
	if (order < zone->compact_order_failed)
		zone->compact_order_failed = order;
	if (zone->compact_defer_shift > COMPACT_MAX_DEFER_SHIFT)
		zone->compact_defer_shift = COMPACT_MAX_DEFER_SHIFT;
	trace_mm_compaction_defer_compaction(0, trace_zone_idx(zone), order, zone->compact_considered,
					     zone->compact_defer_shift, zone->compact_order_failed);
}

bool compaction_deferred(struct zone *zone, int order)
{
	unsigned long defer_limit = 1UL << zone->compact_defer_shift;
	if (order < zone->compact_order_failed)
		return false;
	if (++zone->compact_considered > defer_limit)
		zone->compact_considered = (unsigned int)defer_limit;
	if (zone->compact_considered >= defer_limit)
		return false;
	trace_mm_compaction_deferred(0, trace_zone_idx(zone), order, zone->compact_considered,
				     zone->compact_defer_shift, zone->compact_order_failed);
	return true;
}

void compaction_defer_reset(struct zone *zone, int order, bool alloc_success)
{
	if (alloc_success) {
		zone->compact_considered = 0;
		zone->compact_defer_shift = 0;
	}
	if (order >= zone->compact_order_failed)
		zone->compact_order_failed = order + 1;
	trace_mm_compaction_defer_reset(0, trace_zone_idx(zone), order, zone->compact_considered,
					zone->compact_defer_shift, zone->compact_order_failed);
}

bool compaction_restarting(struct zone *zone, int order)
{
	if (order < zone->compact_order_failed)
		return false;
	return zone->compact_defer_shift == COMPACT_MAX_DEFER_SHIFT &&
	       zone->compact_considered >= 1UL << zone->compact_defer_shift;
}

// Suitability.

enum compact_result compaction_suitable(struct zone *zone, int order, unsigned int alloc_flags, int classzone_idx)
{
	enum compact_result ret =
		suitable_with_free(zone, order, alloc_flags, classzone_idx, zone_page_state(zone, NR_FREE_PAGES));
	// For a costly order, a low fragmentation index says the zone lacks memory, not order:
	// moving pages around would not help.
	if (ret == COMPACT_CONTINUE && order > PAGE_ALLOC_COSTLY_ORDER) {
		int fragindex = fragmentation_index(zone, (unsigned int)order);
		if (fragindex >= 0 && fragindex <= sysctl_extfrag_threshold) {
			trace_mm_compaction_suitable(0, trace_zone_idx(zone), order, COMPACT_NOT_SUITABLE_ZONE);
			return COMPACT_SKIPPED;
		}
	}
	trace_mm_compaction_suitable(0, trace_zone_idx(zone), order, ret);
	return ret;
}

bool compaction_zonelist_suitable(struct alloc_context *ac, int order, int alloc_flags)
{
	struct zoneref *z;
	struct zone *zone;
	z = first_zones_zonelist(ac->zonelist, ac->highest_zone_index);
	for_next_zone_zonelist(zone, z, ac->highest_zone_index) {
		// Reclaim may free more than the zone holds free now; per block of the order,
		// assume every order pages give one.
		unsigned long available = zone_reclaimable_pages(zone);
		if (order > 0)
			available /= (unsigned long)order;
		available += zone_page_state_snapshot(zone, NR_FREE_PAGES);
		if (suitable_with_free(zone, order, (unsigned int)alloc_flags, zonelist_zone_idx(z), available) !=
		    COMPACT_SKIPPED)
			return true;
	}
	return false;
}

// Runs.

enum compact_result compact_zone_run(struct compact_run *cc, struct capture_control *capc)
{
	struct zone *zone = cc->zone;
	unsigned long start_pfn = zone->zone_start_pfn, end_pfn = zone_end_pfn(zone);
	unsigned long last_migrated_pfn = 0;
	const bool sync = cc->mode != MIGRATE_ASYNC;
	enum compact_result ret;

	INIT_LIST_HEAD(&cc->freepages);
	INIT_LIST_HEAD(&cc->migratepages);
	cc->free_count = 0;
	cc->migrate_count = 0;
	cc->fast_search_failures = 0;
	cc->fast_search_start_pfn = 0;
	cc->search_order = (s16)cc->order;
	cc->migratetype = page_group_by_mobility_disabled ? MIGRATE_UNMOVABLE : gfp_migratetype(cc->gfp_mask);
	ret = compaction_suitable(zone, cc->order, cc->alloc_flags, cc->classzone_idx);
	if (ret == COMPACT_SUCCESS || ret == COMPACT_SKIPPED)
		return ret;

	if (compaction_restarting(zone, cc->order) && zone->compact_blockskip_flush) {
		zone->compact_blockskip_flush = false;
		reset_isolation_suitable(zone);
	}

	if (cc->whole_zone) {
		cc->migrate_pfn = start_pfn;
		cc->free_pfn = pageblock_start_pfn(end_pfn - 1);
	} else {
		cc->migrate_pfn = zone->compact_cached_migrate_pfn[sync];
		cc->free_pfn = zone->compact_cached_free_pfn;
		if (cc->free_pfn < start_pfn || cc->free_pfn >= end_pfn) {
			cc->free_pfn = pageblock_start_pfn(end_pfn - 1);
			zone->compact_cached_free_pfn = cc->free_pfn;
		}
		if (cc->migrate_pfn < start_pfn || cc->migrate_pfn >= end_pfn) {
			cc->migrate_pfn = start_pfn;
			zone->compact_cached_migrate_pfn[0] = cc->migrate_pfn;
			zone->compact_cached_migrate_pfn[1] = cc->migrate_pfn;
		}
		if (cc->migrate_pfn <= zone->compact_init_migrate_pfn)
			cc->whole_zone = true;
	}
	// An async run keeps the two cached positions in step until it isolates something.
	bool update_cached = !sync && zone->compact_cached_migrate_pfn[0] == zone->compact_cached_migrate_pfn[1];

	trace_mm_compaction_begin(start_pfn, cc->migrate_pfn, cc->free_pfn, end_pfn, sync);
	lru_add_drain();
	while ((ret = compact_done_check(cc)) == COMPACT_CONTINUE) {
		unsigned long iteration_start = cc->migrate_pfn;
		cc->rescan = last_migrated_pfn && pageblock_start_pfn(last_migrated_pfn) == pageblock_start_pfn(iteration_start);
		switch (isolate_migratepages(cc)) {
		case ISOLATE_ABORT:
			ret = COMPACT_CONTENDED;
			putback_movable_pages(&cc->migratepages);
			cc->migrate_count = 0;
			goto out;
		case ISOLATE_NONE:
			if (update_cached)
				zone->compact_cached_migrate_pfn[1] = zone->compact_cached_migrate_pfn[0];
			goto check_drain;
		case ISOLATE_SUCCESS:
			update_cached = false;
			last_migrated_pfn = iteration_start;
			break;
		}
		{
			unsigned long nr_taken = cc->migrate_count;
			int err = migrate_pages(&cc->migratepages, compact_target_alloc, compact_target_free, (unsigned long)cc,
						cc->mode, MR_COMPACTION);
			unsigned long nr_failed = err > 0 ? (unsigned long)err : err < 0 ? nr_taken : 0;
			trace_mm_compaction_migratepages(nr_taken - min(nr_failed, nr_taken), nr_failed);
			cc->migrate_count = 0;
			if (err) {
				putback_movable_pages(&cc->migratepages);
				if (err == -ENOMEM && !compact_scanners_met(cc)) {
					ret = COMPACT_CONTENDED;
					goto out;
				}
				if (cc->direct_compaction && cc->mode == MIGRATE_ASYNC && cc->order > 0) {
					cc->migrate_pfn = block_end_pfn(cc->migrate_pfn - 1, cc->order);
					last_migrated_pfn = 0;
				}
			}
		}
check_drain:
		// Freed sources sit on this CPU's lists; send them home once the scanner left
		// their block, so that they merge (and may be captured).
		if (cc->order > 0 && last_migrated_pfn) {
			if (last_migrated_pfn < block_start_pfn(cc->migrate_pfn, cc->order)) {
				lru_add_drain();
				drain_local_pages(zone);
				last_migrated_pfn = 0;
			}
		}
		if (capc && capc->page) {
			ret = COMPACT_SUCCESS;
			break;
		}
	}
out:
	if (cc->free_count) {
		unsigned long free_pfn = release_freepages(&cc->freepages);
		cc->free_count = 0;
		free_pfn = pageblock_start_pfn(free_pfn);
		if (free_pfn > zone->compact_cached_free_pfn)
			zone->compact_cached_free_pfn = free_pfn;
	}
	count_vm_events(COMPACTMIGRATE_SCANNED, (long)cc->migrate_scanned_total);
	count_vm_events(COMPACTFREE_SCANNED, (long)cc->free_scanned_total);
	trace_mm_compaction_end(start_pfn, cc->migrate_pfn, cc->free_pfn, end_pfn, sync, ret);
	return ret;
}

unsigned long compact_isolate_free_range(struct compact_run *cc, unsigned long start_pfn, unsigned long end_pfn)
{
	LIST_HEAD(blocks);
	LIST_HEAD(pages);
	unsigned long pfn = start_pfn, isolated;
	unsigned long block_start = pageblock_start_pfn(pfn);
	unsigned long block_end = pageblock_end_pfn(pfn);

	for (; pfn < end_pfn; pfn += isolated, block_start = block_end, block_end += pageblock_nr_pages) {
		unsigned long isolate_start = pfn;
		block_end = min(block_end, end_pfn);
		// A free block taken before may have carried pfn past this block's end.
		if (pfn >= block_end) {
			block_start = pageblock_start_pfn(pfn);
			block_end = min(pageblock_end_pfn(pfn), zone_end_pfn(cc->zone));
		}
		if (!pageblock_first_page(block_start, block_end, cc->zone))
			break;
		isolated = isolate_freepages_block(cc, &isolate_start, block_end, &blocks, 1, true);
		if (!isolated)
			break;
	}
	split_map_pages(&blocks, &pages);
	cc->free_count = 0;
	if (pfn < end_pfn) {
		release_freepages(&pages);
		return 0;
	}
	// The pages stay where they are, allocated; the caller owns them by frame number.
	while (!list_empty(&pages))
		list_del(pages.next);
	return pfn;
}

unsigned long compact_isolate_migrate_range(struct compact_run *cc, unsigned long start_pfn, unsigned long end_pfn)
{
	unsigned long pfn = start_pfn;
	unsigned long block_start = pageblock_start_pfn(pfn);
	if (block_start < cc->zone->zone_start_pfn)
		block_start = cc->zone->zone_start_pfn;
	unsigned long block_end = pageblock_end_pfn(pfn);

	for (; pfn < end_pfn; pfn = block_end, block_start = block_end, block_end += pageblock_nr_pages) {
		block_end = min(block_end, end_pfn);
		if (!pageblock_first_page(block_start, block_end, cc->zone))
			continue;
		pfn = compact_isolate_migrate_block(cc, pfn, block_end, true);
		if (!pfn)
			break;
		if (cc->migrate_count == COMPACT_CLUSTER_MAX)
			break;
	}
	return pfn;
}

// Direct compaction.

namespace {

enum compact_result compact_zone_order(struct zone *zone, int order, gfp_t gfp, enum compact_priority prio,
				       unsigned int alloc_flags, int classzone_idx, struct page **capture)
{
	struct compact_run cc = {};
	cc.order = order;
	cc.gfp_mask = gfp;
	cc.zone = zone;
	cc.mode = prio == COMPACT_PRIO_ASYNC ? MIGRATE_ASYNC : MIGRATE_SYNC_LIGHT;
	cc.alloc_flags = alloc_flags;
	cc.classzone_idx = classzone_idx;
	cc.direct_compaction = true;
	cc.whole_zone = prio == COMPACT_PRIO_SYNC_FULL;
	cc.skip_hints_off = prio == COMPACT_PRIO_SYNC_FULL;
	cc.any_block_suitable = prio == COMPACT_PRIO_SYNC_FULL;
	struct capture_control capc = {&cc, nullptr};

	// Blocks this task frees during the run may go straight to it.
	WRITE_ONCE(current->capture_control, &capc);
	enum compact_result ret = compact_zone_run(&cc, &capc);
	WRITE_ONCE(current->capture_control, nullptr);
	*capture = READ_ONCE(capc.page);
	return ret;
}

} // namespace

enum compact_result try_to_compact_pages(gfp_t gfp, unsigned int order, unsigned int alloc_flags,
					 const struct alloc_context *ac, enum compact_priority prio,
					 struct page **capture)
{
	enum compact_result rc = COMPACT_SKIPPED;
	*capture = nullptr;
	trace_mm_compaction_try_to_compact_pages((int)order, gfp, prio);
	// Migration may have to write pages out.
	if (!(gfp & __GFP_IO))
		return rc;

	struct zoneref *z = first_zones_zonelist(ac->zonelist, ac->highest_zone_index);
	struct zone *zone;
	for_next_zone_zonelist(zone, z, ac->highest_zone_index) {
		if (prio > COMPACT_PRIO_SYNC_FULL && compaction_deferred(zone, (int)order)) {
			rc = max(rc, COMPACT_DEFERRED);
			continue;
		}
		enum compact_result status =
			compact_zone_order(zone, (int)order, gfp, prio, alloc_flags, zonelist_zone_idx(z), capture);
		rc = max(status, rc);
		if (status == COMPACT_SUCCESS) {
			// The allocation has not happened yet: no credit beyond the failed order.
			compaction_defer_reset(zone, (int)order, false);
			break;
		}
		if (prio != COMPACT_PRIO_ASYNC && (status == COMPACT_COMPLETE || status == COMPACT_PARTIAL_SKIPPED))
			defer_compaction(zone, (int)order);
		if ((prio == COMPACT_PRIO_ASYNC && need_resched()) || fatal_signal_pending(current))
			break;
	}
	return rc;
}

// Manual compaction: "compact_memory".

namespace {

void compact_node(int nid)
{
	pg_data_t *pgdat = NODE_DATA(nid);
	for (int zoneid = 0; zoneid < MAX_NR_ZONES; zoneid++) {
		struct zone *zone = &pgdat->node_zones[zoneid];
		if (!populated_zone(zone))
			continue;
		struct compact_run cc = {};
		cc.order = -1;
		cc.zone = zone;
		cc.mode = MIGRATE_SYNC;
		cc.skip_hints_off = true;
		cc.whole_zone = true;
		cc.gfp_mask = GFP_KERNEL;
		compact_zone_run(&cc, nullptr);
	}
}

int compact_memory_flag;

} // namespace

int sysctl_compaction_handler(struct ctl_table *table, int write, void *buffer, size_t *length, loff_t *ppos)
{
	if (write) {
		lru_add_drain_all();
		compact_node(0);
	}
	return 0;
}

namespace {
int zero_i = 0;
int one_i = 1;
int one_thousand_i = 1000;
} // namespace

struct ctl_table compaction_vm_table[] = {
	{"compact_memory", &compact_memory_flag, sizeof(int), 0200, NULL, sysctl_compaction_handler, nullptr, NULL, NULL},
	{"extfrag_threshold", &sysctl_extfrag_threshold, sizeof(int), 0644, NULL, proc_dointvec_minmax, nullptr,
	 &zero_i, &one_thousand_i},
	{"compact_unevictable_allowed", &sysctl_compact_unevictable_allowed, sizeof(int), 0644, NULL,
	 proc_dointvec_minmax, nullptr, &zero_i, &one_i},
	{},
};

// Background compaction: one thread per node, woken by reclaim.

namespace {

struct kcompactd_node {
	struct wait_queue_head wait;
	struct task_struct *task;
	bool wait_ready;
};
struct kcompactd_node kcompactd_nodes[1];

struct kcompactd_node *kcompactd_of(int nid)
{
	struct kcompactd_node *k = &kcompactd_nodes[nid];
	if (!k->wait_ready) {
		init_waitqueue_head(&k->wait);
		k->wait_ready = true;
	}
	return k;
}

bool kcompactd_node_suitable(pg_data_t *pgdat)
{
	int classzone_idx = pgdat->kcompactd_classzone_idx;
	for (int zoneid = 0; zoneid <= classzone_idx; zoneid++) {
		struct zone *zone = &pgdat->node_zones[zoneid];
		if (!populated_zone(zone))
			continue;
		if (compaction_suitable(zone, pgdat->kcompactd_max_order, 0, classzone_idx) == COMPACT_CONTINUE)
			return true;
	}
	return false;
}

void kcompactd_do_work(pg_data_t *pgdat)
{
	struct compact_run cc = {};
	cc.order = pgdat->kcompactd_max_order;
	cc.classzone_idx = pgdat->kcompactd_classzone_idx;
	cc.mode = MIGRATE_SYNC_LIGHT;
	cc.gfp_mask = GFP_KERNEL;
	count_vm_event(KCOMPACTD_WAKE);
	trace_mm_compaction_kcompactd_wake(pgdat->node_id, cc.order, cc.classzone_idx);

	for (int zoneid = 0; zoneid <= cc.classzone_idx; zoneid++) {
		struct zone *zone = &pgdat->node_zones[zoneid];
		if (!populated_zone(zone))
			continue;
		if (compaction_deferred(zone, cc.order))
			continue;
		if (compaction_suitable(zone, cc.order, 0, zoneid) != COMPACT_CONTINUE)
			continue;
		if (kthread_should_stop())
			return;
		cc.zone = zone;
		cc.migrate_scanned_total = 0;
		cc.free_scanned_total = 0;
		enum compact_result status = compact_zone_run(&cc, nullptr);
		if (status == COMPACT_SUCCESS) {
			compaction_defer_reset(zone, cc.order, false);
		} else if (status == COMPACT_PARTIAL_SKIPPED || status == COMPACT_COMPLETE) {
			// Nothing came of it: let the next drain show what freed, and back off.
			drain_all_pages(zone);
			defer_compaction(zone, cc.order);
		}
		count_vm_events(KCOMPACTD_MIGRATE_SCANNED, (long)cc.migrate_scanned_total);
		count_vm_events(KCOMPACTD_FREE_SCANNED, (long)cc.free_scanned_total);
	}
	// Requests that came meanwhile for more stay for the next round.
	if (pgdat->kcompactd_max_order <= cc.order)
		pgdat->kcompactd_max_order = 0;
	if (pgdat->kcompactd_classzone_idx >= cc.classzone_idx)
		pgdat->kcompactd_classzone_idx = (enum zone_type)(pgdat->nr_zones - 1);
}

int kcompactd(void *p)
{
	pg_data_t *pgdat = (pg_data_t *)p;
	struct kcompactd_node *k = kcompactd_of(pgdat->node_id);
	set_freezable();
	pgdat->kcompactd_max_order = 0;
	pgdat->kcompactd_classzone_idx = (enum zone_type)(pgdat->nr_zones - 1);
	while (!kthread_should_stop()) {
		trace_mm_compaction_kcompactd_sleep(pgdat->node_id);
		wait_event_freezable(k->wait, READ_ONCE(pgdat->kcompactd_max_order) > 0 || kthread_should_stop());
		if (kthread_should_stop())
			break;
		kcompactd_do_work(pgdat);
	}
	return 0;
}

int kcompactd_cpu_online(unsigned int cpu)
{
	struct kcompactd_node *k = kcompactd_of(0);
	// The node's thread may run on every online CPU of the node.
	if (k->task)
		set_cpus_allowed_ptr(k->task, cpumask_of_node(0));
	return 0;
}

int kcompactd_init(void)
{
	int ret = cpuhp_setup_state_nocalls(CPUHP_AP_ONLINE_DYN, "mm/compaction:online", kcompactd_cpu_online, nullptr);
	if (ret < 0) {
		pr_err("kcompactd: failed to register hotplug callbacks.\n");
		return ret;
	}
	kcompactd_run(0);
	return 0;
}
subsys_initcall(kcompactd_init);

} // namespace

void wakeup_kcompactd(pg_data_t *pgdat, int order, int classzone_idx)
{
	if (!order)
		return;
	if (pgdat->kcompactd_max_order < order)
		pgdat->kcompactd_max_order = order;
	if ((int)pgdat->kcompactd_classzone_idx > classzone_idx)
		pgdat->kcompactd_classzone_idx = (enum zone_type)classzone_idx;
	struct kcompactd_node *k = kcompactd_of(pgdat->node_id);
	// Pairs with the barrier of the thread's wait: either it sees the new order or we see
	// it waiting.
	smp_mb();
	if (!waitqueue_active(&k->wait))
		return;
	if (!kcompactd_node_suitable(pgdat))
		return;
	trace_mm_compaction_wakeup_kcompactd(pgdat->node_id, order, classzone_idx);
	wake_up_interruptible(&k->wait);
}

int kcompactd_run(int nid)
{
	pg_data_t *pgdat = NODE_DATA(nid);
	struct kcompactd_node *k = kcompactd_of(nid);
	if (k->task)
		return 0;
	struct task_struct *t = kthread_create_on_node(kcompactd, pgdat, nid, "kcompactd%d", nid);
	if (IS_ERR(t)) {
		pr_err("Failed to start kcompactd on node %d\n", nid);
		return (int)PTR_ERR(t);
	}
	k->task = t;
	wake_up_process(t);
	return 0;
}

void kcompactd_stop(int nid)
{
	struct kcompactd_node *k = kcompactd_of(nid);
	if (k->task) {
		kthread_stop(k->task);
		k->task = nullptr;
	}
}
