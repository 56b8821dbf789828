// LRU scanning: how much of each list of a node's lruvec to scan, isolating batches from a
// list, aging the active lists, the per-page decision of what to do with an inactive page
// (keep, activate, write, unmap, free), and the list-driven entries and single-page services
// that the rest of the memory manager uses. Who reclaims, when and how much is
// vmscan_entry.cpp's.
#include "vmscan_internal.h"

#include <ombri/backing-dev.h>
#include <ombri/blkdev.h>
#include <ombri/compaction.h>
#include <ombri/delay.h>
#include <ombri/gfp.h>
#include <ombri/math.h>
#include <ombri/memcontrol.h>
#include <ombri/mm.h>
#include <ombri/page_alloc.h>
#include <ombri/pagemap.h>
#include <ombri/panic.h>
#include <ombri/printk.h>
#include <ombri/ratelimit.h>
#include <ombri/sched.h>
#include <ombri/signal.h>
#include <ombri/sysctl.h>
#include <ombri/vmstat.h>
#include <ombri/workingset.h>
#include <ombri/writeback.h>

#include "internal.h"

#define TRACE_EVENT_CREATE
#include <trace/events/vmscan_lru.h>

void free_compound_page(struct page *page);

int vm_swappiness = 60;

namespace {
int zero = 0, one_hundred = 100;
} // namespace

struct ctl_table vmscan_vm_table[] = {
	{"swappiness", &vm_swappiness, sizeof(int), 0644, NULL, proc_dointvec_minmax, nullptr, &zero, &one_hundred},
	{},
};

void (*reclaim_assert_hook)(const char *what);

void reclaim_assert_failed(const char *what)
{
	if (reclaim_assert_hook) {
		reclaim_assert_hook(what);
		return;
	}
	panic("reclaim: assertion failed: %s", what);
}

/* ---- list sizes and the scan balance ---- */

unsigned long lruvec_lru_size(struct lruvec *lruvec, enum lru_list lru, int zone_idx)
{
	// A group's lists keep their own sizes per zone.
	if (!mem_cgroup_disabled())
		return mem_cgroup_lru_size(lruvec, lru, zone_idx);
	long size = (long)node_page_state(lruvec->pgdat, (enum node_stat_item)((int)NR_LRU_BASE + (int)lru));
	for (int zid = zone_idx + 1; zid < MAX_NR_ZONES; zid++) {
		struct zone *zone = &lruvec->pgdat->node_zones[zid];
		if (!managed_zone(zone))
			continue;
		size -= (long)zone_page_state(zone, (enum zone_stat_item)((int)NR_ZONE_LRU_BASE + (int)lru));
	}
	return size < 0 ? 0 : (unsigned long)size;
}

static bool reclaim_is_global(struct reclaim_control *rc) { return !rc->target_memcg; }

bool inactive_is_low(struct lruvec *lruvec, bool file, struct reclaim_control *rc, bool trace)
{
	(void)trace;
	// Without swap an anonymous page never leaves memory: refilling its inactive list would
	// only cost scans.
	if (!file && !total_swap_pages)
		return false;
	enum lru_list inactive_lru = file ? LRU_INACTIVE_FILE : LRU_INACTIVE_ANON;
	unsigned long inactive = lruvec_lru_size(lruvec, inactive_lru, rc->reclaim_idx);
	unsigned long active = lruvec_lru_size(lruvec, (enum lru_list)(inactive_lru + LRU_ACTIVE), rc->reclaim_idx);
	unsigned long ratio;
	// Refaults since the last reclaim mean the active list holds pages that are no longer
	// used as often as the refaulting ones: it gets deactivated however small the inactive
	// list is compared to it.
	if (file && node_page_state(lruvec->pgdat, WORKINGSET_ACTIVATE) != lruvec->refaults) {
		ratio = 0;
	} else {
		unsigned long gb = (inactive + active) >> (30 - PAGE_SHIFT);
		ratio = gb ? int_sqrt(10 * gb) : 1;
	}
	if (trace)
		trace_mm_vmscan_inactive_list_is_low(lruvec->pgdat->node_id, rc->reclaim_idx,
						     lruvec_lru_size(lruvec, inactive_lru, MAX_NR_ZONES), inactive,
						     lruvec_lru_size(lruvec, (enum lru_list)(inactive_lru + LRU_ACTIVE),
								     MAX_NR_ZONES),
						     active, ratio, file);
	return inactive * ratio < active;
}

enum scan_balance compute_scan_targets(struct lruvec *lruvec, struct mem_cgroup *memcg, struct reclaim_control *rc,
				       unsigned long *nr, unsigned long *lru_pages)
{
	int swappiness = mem_cgroup_swappiness(memcg);
	struct pglist_data *pgdat = lruvec->pgdat;
	struct zone_reclaim_stat *stat = &lruvec->reclaim_stat;
	u64 fraction[2] = {0, 0};
	u64 denominator = 0;
	enum scan_balance scan_balance;

	if (!rc->allow_swap || get_nr_swap_pages() <= 0) {
		scan_balance = SCAN_FILE;
		goto out;
	}
	if (!reclaim_is_global(rc) && !swappiness) {
		scan_balance = SCAN_FILE;
		goto out;
	}
	if (!rc->priority && swappiness) {
		scan_balance = SCAN_EQUAL;
		goto out;
	}
	if (reclaim_is_global(rc)) {
		// File pages about to run out: the anonymous lists must give, or the node
		// thrashes on the little cache it has left.
		unsigned long pgdatfile = node_page_state(pgdat, NR_ACTIVE_FILE) + node_page_state(pgdat, NR_INACTIVE_FILE);
		unsigned long pgdatfree = 0, wmark = 0;
		for (int z = 0; z < MAX_NR_ZONES; z++) {
			struct zone *zone = &pgdat->node_zones[z];
			if (!managed_zone(zone))
				continue;
			pgdatfree += zone_page_state(zone, NR_FREE_PAGES);
			wmark += high_wmark_pages(zone);
		}
		if (pgdatfile + pgdatfree <= wmark && !inactive_is_low(lruvec, false, rc, false) &&
		    lruvec_lru_size(lruvec, LRU_INACTIVE_ANON, rc->reclaim_idx) >> rc->priority) {
			scan_balance = SCAN_ANON;
			goto out;
		}
	}
	scan_balance = SCAN_FRACT;
	{
		u64 anon_prio = (u64)swappiness, file_prio = (u64)(200 - swappiness);
		unsigned long anon = lruvec_lru_size(lruvec, LRU_ACTIVE_ANON, MAX_NR_ZONES) +
				     lruvec_lru_size(lruvec, LRU_INACTIVE_ANON, MAX_NR_ZONES);
		unsigned long file = lruvec_lru_size(lruvec, LRU_ACTIVE_FILE, MAX_NR_ZONES) +
				     lruvec_lru_size(lruvec, LRU_INACTIVE_FILE, MAX_NR_ZONES);
		spin_lock_irq(&pgdat->lru_lock);
		// Old history weighs less as the lists turn over.
		if (unlikely(stat->recent_scanned[0] > anon / 4)) {
			stat->recent_scanned[0] /= 2;
			stat->recent_rotated[0] /= 2;
		}
		if (unlikely(stat->recent_scanned[1] > file / 4)) {
			stat->recent_scanned[1] /= 2;
			stat->recent_rotated[1] /= 2;
		}
		u64 ap = anon_prio * (stat->recent_scanned[0] + 1) / (stat->recent_rotated[0] + 1);
		u64 fp = file_prio * (stat->recent_scanned[1] + 1) / (stat->recent_rotated[1] + 1);
		spin_unlock_irq(&pgdat->lru_lock);
		fraction[0] = ap;
		fraction[1] = fp;
		denominator = ap + fp + 1;
	}
out:
	*lru_pages = 0;
	for (int l = 0; l <= LRU_ACTIVE_FILE; l++) {
		enum lru_list lru = (enum lru_list)l;
		int file = l >= LRU_INACTIVE_FILE;
		unsigned long size = lruvec_lru_size(lruvec, lru, rc->reclaim_idx);
		unsigned long scan;
		unsigned long min = 0, low = 0;
		if (memcg != rc->target_memcg)
			mem_cgroup_protection(memcg, &min, &low);
		if (min || low) {
			unsigned long protection;
			if (!rc->reclaim_low_protected && low > min) {
				protection = low;
				rc->low_protected_skipped = 1;
			} else {
				protection = min;
			}
			unsigned long cgroup_size = protection;
			scan = size - size * protection / (cgroup_size + 1);
			scan = max(scan, SWAP_CLUSTER_MAX);
		} else {
			scan = size;
		}
		scan >>= rc->priority;
		if (!scan && memcg && !mem_cgroup_online(memcg))
			scan = min(size, SWAP_CLUSTER_MAX);
		switch (scan_balance) {
		case SCAN_EQUAL:
			break;
		case SCAN_FRACT:
			// An offline group's last pages must go, so its share rounds up.
			if (memcg && !mem_cgroup_online(memcg))
				scan = (unsigned long)((scan * fraction[file] + denominator - 1) / denominator);
			else
				scan = (unsigned long)(scan * fraction[file] / denominator);
			break;
		case SCAN_FILE:
		case SCAN_ANON:
			if ((scan_balance == SCAN_FILE) != (file != 0)) {
				size = 0;
				scan = 0;
			}
			break;
		}
		*lru_pages += size;
		nr[l] = scan;
	}
	return scan_balance;
}

/* ---- isolation ---- */

int __isolate_lru_page(struct page *page, isolate_mode_t mode)
{
	if (!PageLRU(page))
		return -EINVAL;
	if (PageUnevictable(page) && !(mode & ISOLATE_UNEVICTABLE))
		return -EINVAL;
	if (mode & ISOLATE_ASYNC_MIGRATE) {
		if (PageWriteback(page))
			return -EBUSY;
		if (PageDirty(page)) {
			// Migrating a dirty page may write it unless the mapping moves it itself.
			if (!trylock_page(page))
				return -EBUSY;
			struct address_space *mapping = page_mapping(page);
			bool migrate_dirty = !mapping || mapping->a_ops->migratepage;
			unlock_page(page);
			if (!migrate_dirty)
				return -EBUSY;
		}
	}
	if ((mode & ISOLATE_UNMAPPED) && page_mapped(page))
		return -EBUSY;
	if (likely(get_page_unless_zero(page))) {
		ClearPageLRU(page);
		return 0;
	}
	return -EBUSY;
}

static unsigned long isolate_lru_batch(unsigned long nr_to_scan, struct lruvec *lruvec, struct list_head *dst,
				       unsigned long *nr_scanned, struct reclaim_control *rc, enum lru_list lru)
{
	struct list_head *src = &lruvec->lists[lru];
	unsigned long nr_taken = 0;
	unsigned long nr_zone_taken[MAX_NR_ZONES] = {0};
	unsigned long nr_skipped[MAX_NR_ZONES] = {0};
	unsigned long skipped = 0, scan = 0, total_scan = 0;
	isolate_mode_t mode = rc->allow_unmap ? 0 : ISOLATE_UNMAPPED;
	LIST_HEAD(pages_skipped);

	while (scan < nr_to_scan && !list_empty(src)) {
		struct page *page = list_last_entry(src, struct page, lru);
		unsigned long nr_pages = 1UL << compound_order(page);
		total_scan += nr_pages;
		if (page_zonenum(page) > rc->reclaim_idx) {
			list_move(&page->lru, &pages_skipped);
			nr_skipped[page_zonenum(page)] += nr_pages;
			continue;
		}
		// Pages of ineligible zones do not count toward the goal, so a scan of a list
		// full of them still finds the eligible pages behind.
		scan += nr_pages;
		int ret = __isolate_lru_page(page, mode);
		if (ret == 0) {
			nr_taken += nr_pages;
			nr_zone_taken[page_zonenum(page)] += nr_pages;
			list_move(&page->lru, dst);
		} else if (ret == -EBUSY) {
			list_move(&page->lru, src);
		} else {
			RECLAIM_ASSERT(ret == 0 || ret == -EBUSY);
			list_move(&page->lru, src);
		}
	}
	if (!list_empty(&pages_skipped)) {
		list_splice(&pages_skipped, src);
		for (int zid = 0; zid < MAX_NR_ZONES; zid++) {
			if (!nr_skipped[zid])
				continue;
			__count_zid_vm_events(PGSKIP, zid, (long)nr_skipped[zid]);
			skipped += nr_skipped[zid];
		}
	}
	*nr_scanned = total_scan;
	trace_mm_vmscan_lru_isolate(rc->reclaim_idx, rc->order, nr_to_scan, total_scan, skipped, nr_taken, mode,
				    lru);
	for (int zid = 0; zid < MAX_NR_ZONES; zid++)
		if (nr_zone_taken[zid])
			update_lru_size(lruvec, lru, (enum zone_type)zid, -(int)nr_zone_taken[zid]);
	return nr_taken;
}

int isolate_lru_page(struct page *page)
{
	static DEFINE_RATELIMIT_STATE(isolate_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
	if (PageTail(page)) {
		if (__ratelimit(&isolate_rs))
			WARN(1, "trying to isolate tail page");
	}
	if (!PageLRU(page))
		return -EBUSY;
	struct pglist_data *pgdat = page_pgdat(page);
	int ret = -EBUSY;
	spin_lock_irq(&pgdat->lru_lock);
	struct lruvec *lruvec = mem_cgroup_page_lruvec(page, pgdat);
	if (PageLRU(page)) {
		get_page(page);
		ClearPageLRU(page);
		del_page_from_lru_list(page, lruvec, page_lru(page));
		ret = 0;
	}
	spin_unlock_irq(&pgdat->lru_lock);
	return ret;
}

void putback_lru_page(struct page *page)
{
	lru_cache_add(page);
	put_page(page);
}

// Puts an isolated batch back under lru_lock; pages whose last reference was the isolation's
// come back on the list for the caller to free. Returns the pages moved onto a list.
static unsigned putback_lru_batch(struct lruvec *lruvec, struct list_head *list)
{
	struct pglist_data *pgdat = lruvec->pgdat;
	unsigned nr_moved = 0;
	LIST_HEAD(pages_to_free);

	while (!list_empty(list)) {
		struct page *page = list_last_entry(list, struct page, lru);
		if (unlikely(!page_evictable(page))) {
			list_del(&page->lru);
			spin_unlock_irq(&pgdat->lru_lock);
			putback_lru_page(page);
			spin_lock_irq(&pgdat->lru_lock);
			continue;
		}
		lruvec = mem_cgroup_page_lruvec(page, pgdat);
		SetPageLRU(page);
		enum lru_list lru = page_lru(page);
		int nr_pages = 1 << compound_order(page);
		update_lru_size(lruvec, lru, page_zonenum(page), nr_pages);
		list_move(&page->lru, &lruvec->lists[lru]);
		if (put_page_testzero(page)) {
			__ClearPageLRU(page);
			__ClearPageActive(page);
			del_page_from_lru_list(page, lruvec, lru);
			update_lru_size(lruvec, lru, page_zonenum(page), -(nr_pages - 1));
			if (unlikely(PageCompound(page))) {
				spin_unlock_irq(&pgdat->lru_lock);
				free_compound_page(page);
				spin_lock_irq(&pgdat->lru_lock);
			} else {
				list_add(&page->lru, &pages_to_free);
			}
		} else {
			nr_moved += (unsigned)nr_pages;
		}
	}
	list_splice(&pages_to_free, list);
	return nr_moved;
}

/* ---- deciding about one page ---- */

enum page_references {
	REF_RECLAIM,
	REF_RECLAIM_CLEAN,
	REF_KEEP,
	REF_ACTIVATE,
};

static enum page_references page_reference_verdict(struct page *page, struct reclaim_control *rc)
{
	unsigned long vm_flags = 0;
	int referenced_ptes = page_referenced(page, 1, rc->target_memcg, &vm_flags);
	int referenced_page = TestClearPageReferenced(page);

	// An mlocked mapping: the unmap finds the lock and moves the page to the unevictable
	// list, which is where it belongs.
	if (vm_flags & VM_LOCKED)
		return REF_RECLAIM;
	// The walk could not take a lock without waiting: judge the page on the next pass.
	if (referenced_ptes == -1)
		return REF_KEEP;
	if (referenced_ptes) {
		if (PageSwapBacked(page))
			return REF_ACTIVATE;
		// A file page mapped once and used once is kept around for one more round on the
		// inactive list; used again (or mapped by several, or code) it is activated.
		SetPageReferenced(page);
		if (referenced_page || referenced_ptes > 1)
			return REF_ACTIVATE;
		if (vm_flags & VM_EXEC)
			return REF_ACTIVATE;
		return REF_KEEP;
	}
	if (referenced_page && !PageSwapBacked(page))
		return REF_RECLAIM_CLEAN;
	return REF_RECLAIM;
}

static void page_check_dirty_writeback(struct page *page, bool *dirty, bool *writeback)
{
	// Swap-backed pages are written by adding them to swap, lazy-free ones are discarded:
	// neither throttles the scan.
	if (!page_is_file_cache(page) || (PageAnon(page) && !PageSwapBacked(page))) {
		*dirty = false;
		*writeback = false;
		return;
	}
	*dirty = PageDirty(page);
	*writeback = PageWriteback(page);
	if (!page_has_private(page))
		return;
	struct address_space *mapping = page_mapping(page);
	if (mapping && mapping->a_ops->is_dirty_writeback)
		mapping->a_ops->is_dirty_writeback(page, dirty, writeback);
}

// Records a failed reclaim write where the next fsync finds it.
static void handle_write_error(struct address_space *mapping, struct page *page, int error)
{
	lock_page(page);
	if (page_mapping(page) == mapping)
		mapping_set_error(mapping, error);
	unlock_page(page);
}

static bool inode_write_allowed(struct inode *inode)
{
	if (current->flags & PF_SWAPWRITE)
		return true;
	return !inode_write_congested(inode);
}

enum pageout_t {
	PAGEOUT_KEEP,
	PAGEOUT_ACTIVATE,
	PAGEOUT_SUCCESS,
	PAGEOUT_CLEAN,
};

static bool is_page_cache_freeable(struct page *page)
{
	// The cache's reference and the isolation's; buffers hold one more.
	return page_count(page) - page_has_private(page) == 2;
}

static enum pageout_t pageout(struct page *page, struct address_space *mapping)
{
	if (!is_page_cache_freeable(page))
		return PAGEOUT_KEEP;
	if (!mapping) {
		// Truncated while its buffers were still attached: only they keep it.
		if (page_has_private(page) && try_to_release_page(page, GFP_KERNEL)) {
			ClearPageDirty(page);
			pr_info("vmscan: %s: orphaned page\n", "pageout");
			return PAGEOUT_CLEAN;
		}
		return PAGEOUT_KEEP;
	}
	if (mapping->a_ops->writepage == NULL)
		return PAGEOUT_ACTIVATE;
	if (!inode_write_allowed(mapping->host))
		return PAGEOUT_KEEP;
	if (clear_page_dirty_for_io(page)) {
		struct writeback_control wbc = {};
		wbc.sync_mode = WB_SYNC_NONE;
		wbc.nr_to_write = (long)SWAP_CLUSTER_MAX;
		wbc.range_start = 0;
		wbc.range_end = LLONG_MAX;
		wbc.for_reclaim = 1;
		SetPageReclaim(page);
		int res = mapping->a_ops->writepage(page, &wbc);
		if (res < 0)
			handle_write_error(mapping, page, res);
		if (res == AOP_WRITEPAGE_ACTIVATE) {
			ClearPageReclaim(page);
			return PAGEOUT_ACTIVATE;
		}
		// A synchronous write is over already: nothing will rotate the page.
		if (!PageWriteback(page))
			ClearPageReclaim(page);
		trace_mm_vmscan_writepage(page);
		inc_node_page_state(page, NR_VMSCAN_WRITE);
		return PAGEOUT_SUCCESS;
	}
	return PAGEOUT_CLEAN;
}

// Takes a locked page nobody else holds out of its mapping: 1 when it went, its reference
// count then 0.
static int detach_page_from_mapping(struct address_space *mapping, struct page *page, bool reclaimed)
{
	RECLAIM_ASSERT(PageLocked(page));
	RECLAIM_ASSERT(mapping == page_mapping(page));
	unsigned long flags;
	int refcount = 1 + (1 << compound_order(page));
	xa_lock_irqsave(&mapping->i_pages, flags);
	// Frozen under the index lock: a speculative look-up that raced in makes this fail
	// instead of finding a page on its way to the free list.
	if (!page_ref_freeze(page, refcount))
		goto cannot_free;
	if (unlikely(PageDirty(page))) {
		page_ref_unfreeze(page, refcount);
		goto cannot_free;
	}
	if (PageSwapCache(page)) {
		// The slot keeps the data; the cache lets go of the page and of its hold on the slot.
		swp_entry_t swap = {page_private(page)};
		mem_cgroup_swapout(page, swap);
		__delete_from_swap_cache(page, swap);
		xa_unlock_irqrestore(&mapping->i_pages, flags);
		put_swap_page(page, swap);
	} else {
		void (*freepage)(struct page *) = mapping->a_ops->freepage;
		void *shadow = NULL;
		if (reclaimed && page_is_file_cache(page) && !mapping_exiting(mapping))
			shadow = workingset_eviction(page);
		__delete_from_page_cache(page, shadow);
		xa_unlock_irqrestore(&mapping->i_pages, flags);
		if (freepage)
			freepage(page);
	}
	return 1;
cannot_free:
	xa_unlock_irqrestore(&mapping->i_pages, flags);
	return 0;
}

int remove_mapping(struct address_space *mapping, struct page *page)
{
	if (detach_page_from_mapping(mapping, page, false)) {
		// The caller keeps its own reference.
		page_ref_unfreeze(page, 1);
		return 1;
	}
	return 0;
}

unsigned long reclaim_page_list(struct list_head *page_list, struct pglist_data *pgdat, struct reclaim_control *rc,
				enum ttu_flags ttu_flags, struct reclaim_stat *stat, bool ignore_references)
{
	LIST_HEAD(ret_pages);
	LIST_HEAD(free_pages);
	unsigned long nr_reclaimed = 0;
	unsigned pgactivate = 0;

	*stat = {};
	cond_resched();

	while (!list_empty(page_list)) {
		struct page *page = list_last_entry(page_list, struct page, lru);
		list_del(&page->lru);
		struct address_space *mapping;
		enum page_references references = REF_RECLAIM;
		bool dirty, writeback, may_enter_fs;
		unsigned nr_pages;

		if (!trylock_page(page))
			goto keep;
		nr_pages = 1U << compound_order(page);
		rc->nr_scanned += nr_pages;

		if (unlikely(!page_evictable(page)))
			goto activate_locked;
		if (!rc->allow_unmap && page_mapped(page))
			goto keep_locked;

		may_enter_fs = (rc->gfp_mask & __GFP_FS) || (PageSwapCache(page) && (rc->gfp_mask & __GFP_IO));

		page_check_dirty_writeback(page, &dirty, &writeback);
		if (dirty || writeback)
			stat->nr_dirty++;
		if (dirty && !writeback)
			stat->nr_unqueued_dirty++;
		mapping = page_mapping(page);
		if (((dirty || writeback) && mapping && mapping->host && inode_write_congested(mapping->host)) ||
		    (writeback && PageReclaim(page)))
			stat->nr_congested++;

		if (PageWriteback(page)) {
			if (current_is_kswapd() && PageReclaim(page) && pgdat && test_bit(PGDAT_WRITEBACK, &pgdat->flags)) {
				stat->nr_immediate++;
				goto activate_locked;
			}
			// Not waited for here: the page rotates to the tail when its write ends,
			// and the next scan finds it clean.
			SetPageReclaim(page);
			stat->nr_writeback++;
			goto activate_locked;
		}

		if (!ignore_references)
			references = page_reference_verdict(page, rc);
		switch (references) {
		case REF_ACTIVATE:
			goto activate_locked;
		case REF_KEEP:
			stat->nr_ref_keep += nr_pages;
			goto keep_locked;
		case REF_RECLAIM:
		case REF_RECLAIM_CLEAN:
			break;
		}

		if (PageAnon(page) && PageSwapBacked(page) && !PageSwapCache(page)) {
			if (!(rc->gfp_mask & __GFP_IO))
				goto keep_locked;
			if (!add_to_swap(page))
				goto activate_locked;
			may_enter_fs = true;
			mapping = page_mapping(page);
		}

		if (page_mapped(page)) {
			enum ttu_flags flags = (enum ttu_flags)(ttu_flags | TTU_BATCH_FLUSH);
			if (!try_to_unmap(page, flags, rc->unmap_vma)) {
				stat->nr_unmap_fail += nr_pages;
				goto activate_locked;
			}
		}

		if (PageDirty(page)) {
			// Direct reclaimers never write file pages: their stacks are deep and
			// their writes land at random offsets. They mark the page for kswapd,
			// which writes it once it sees the node's dirty pages hold up reclaim.
			if (page_is_file_cache(page) &&
			    (!current_is_kswapd() || !PageReclaim(page) || (pgdat && !test_bit(PGDAT_DIRTY, &pgdat->flags)))) {
				inc_node_page_state(page, NR_VMSCAN_IMMEDIATE);
				SetPageReclaim(page);
				goto activate_locked;
			}
			if (references == REF_RECLAIM_CLEAN)
				goto keep_locked;
			if (!may_enter_fs)
				goto keep_locked;
			if (!rc->allow_write)
				goto keep_locked;
			switch (pageout(page, mapping)) {
			case PAGEOUT_KEEP:
				goto keep_locked;
			case PAGEOUT_ACTIVATE:
				goto activate_locked;
			case PAGEOUT_SUCCESS:
				if (PageWriteback(page))
					goto keep;
				if (PageDirty(page))
					goto keep;
				// Written synchronously and clean: it may go now.
				if (!trylock_page(page))
					goto keep;
				if (PageDirty(page) || PageWriteback(page))
					goto keep_locked;
				mapping = page_mapping(page);
				break;
			case PAGEOUT_CLEAN:
				break;
			}
		}

		if (page_has_private(page)) {
			if (!try_to_release_page(page, rc->gfp_mask))
				goto activate_locked;
			// A truncation may have taken the page out of its file while its
			// private data went.
			mapping = page_mapping(page);
			if (!mapping && page_count(page) == 1) {
				unlock_page(page);
				if (put_page_testzero(page))
					goto free_it_unlocked;
				// Truncated while its buffers were released, and its last user
				// dropped it meanwhile: it is on its way out already.
				nr_reclaimed++;
				continue;
			}
		}

		if (PageAnon(page) && !PageSwapBacked(page)) {
			// Lazy-free: dropped unless someone wrote to it since the advice.
			if (!page_ref_freeze(page, 1))
				goto keep_locked;
			if (PageDirty(page)) {
				page_ref_unfreeze(page, 1);
				goto keep_locked;
			}
			count_vm_event(PGLAZYFREED);
		} else if (!mapping || !detach_page_from_mapping(mapping, page, true)) {
			goto keep_locked;
		}

		unlock_page(page);
	free_it_unlocked:
		// Entered from the buffer release above with the page already unlocked: it
		// must not be unlocked a second time.
		nr_reclaimed += nr_pages;
		if (!pgdat)
			mod_node_page_state(page_pgdat(page), page_is_file_cache(page) ? NR_ISOLATED_FILE : NR_ISOLATED_ANON,
					    -(long)nr_pages);
		list_add(&page->lru, &free_pages);
		continue;

	activate_locked:
		if (PageSwapCache(page) && (mem_cgroup_swap_full(page) || PageMlocked(page)))
			try_to_free_swap(page);
		if (!PageMlocked(page)) {
			int type = page_is_file_cache(page);
			SetPageActive(page);
			stat->nr_activate[type] += nr_pages;
		}
	keep_locked:
		unlock_page(page);
	keep:
		list_add(&page->lru, &ret_pages);
	}

	pgactivate = stat->nr_activate[0] + stat->nr_activate[1];
	mem_cgroup_uncharge_list(&free_pages);
	free_unref_page_list(&free_pages);
	list_splice(&ret_pages, page_list);
	count_vm_events(PGACTIVATE, pgactivate);
	return nr_reclaimed;
}

/* ---- the list passes ---- */

static bool too_many_isolated(struct pglist_data *pgdat, int file, struct reclaim_control *rc)
{
	if (current_is_kswapd())
		return false;
	unsigned long inactive, isolated;
	if (file) {
		inactive = node_page_state(pgdat, NR_INACTIVE_FILE);
		isolated = node_page_state(pgdat, NR_ISOLATED_FILE);
	} else {
		inactive = node_page_state(pgdat, NR_INACTIVE_ANON);
		isolated = node_page_state(pgdat, NR_ISOLATED_ANON);
	}
	// Reclaimers that cannot enter file systems or start I/O do not wait on the ones
	// that can, which may hold what they need.
	if ((rc->gfp_mask & (__GFP_IO | __GFP_FS)) == (__GFP_IO | __GFP_FS))
		inactive >>= 3;
	return isolated > inactive;
}

unsigned long reclaim_inactive_list(unsigned long nr_to_scan, struct lruvec *lruvec, struct reclaim_control *rc,
				    enum lru_list lru)
{
	LIST_HEAD(page_list);
	unsigned long nr_scanned, nr_reclaimed, nr_taken;
	struct reclaim_stat stat;
	int file = lru >= LRU_INACTIVE_FILE;
	struct pglist_data *pgdat = lruvec->pgdat;
	struct zone_reclaim_stat *zstat = &lruvec->reclaim_stat;
	bool stalled = false;
	enum node_stat_item isolated_item = file ? NR_ISOLATED_FILE : NR_ISOLATED_ANON;

	while (unlikely(too_many_isolated(pgdat, file, rc))) {
		if (stalled)
			return 0;
		stalled = true;
		msleep(100);
		if (fatal_signal_pending(current))
			return SWAP_CLUSTER_MAX;
	}

	lru_add_drain();
	spin_lock_irq(&pgdat->lru_lock);
	nr_taken = isolate_lru_batch(nr_to_scan, lruvec, &page_list, &nr_scanned, rc, lru);
	__mod_node_page_state(pgdat, isolated_item, (long)nr_taken);
	zstat->recent_scanned[file] += nr_taken;
	if (reclaim_is_global(rc))
		__count_vm_events(current_is_kswapd() ? PGSCAN_KSWAPD : PGSCAN_DIRECT, (long)nr_scanned);
	spin_unlock_irq(&pgdat->lru_lock);
	if (nr_taken == 0)
		return 0;

	nr_reclaimed = reclaim_page_list(&page_list, pgdat, rc, (enum ttu_flags)0, &stat, false);

	spin_lock_irq(&pgdat->lru_lock);
	if (reclaim_is_global(rc))
		__count_vm_events(current_is_kswapd() ? PGSTEAL_KSWAPD : PGSTEAL_DIRECT, (long)nr_reclaimed);
	zstat->recent_rotated[0] += stat.nr_activate[0];
	zstat->recent_rotated[1] += stat.nr_activate[1];
	putback_lru_batch(lruvec, &page_list);
	__mod_node_page_state(pgdat, isolated_item, -(long)nr_taken);
	spin_unlock_irq(&pgdat->lru_lock);
	mem_cgroup_uncharge_list(&page_list);
	free_unref_page_list(&page_list);

	// The flushers are behind: every page taken waited for them.
	if (stat.nr_unqueued_dirty == nr_taken)
		wakeup_flusher_threads(WB_REASON_VMSCAN);

	rc->totals.nr_dirty += stat.nr_dirty;
	rc->totals.nr_congested += stat.nr_congested;
	rc->totals.nr_unqueued_dirty += stat.nr_unqueued_dirty;
	rc->totals.nr_writeback += stat.nr_writeback;
	rc->totals.nr_immediate += stat.nr_immediate;
	rc->totals.nr_taken += (unsigned)nr_taken;
	if (file)
		rc->totals.nr_file_taken += (unsigned)nr_taken;

	trace_mm_vmscan_lru_shrink_inactive(pgdat->node_id, nr_scanned, nr_reclaimed, &stat, rc->priority, file);
	return nr_reclaimed;
}

void age_active_list(unsigned long nr_to_scan, struct lruvec *lruvec, struct reclaim_control *rc, enum lru_list lru)
{
	LIST_HEAD(l_hold);
	LIST_HEAD(l_active);
	LIST_HEAD(l_inactive);
	unsigned long nr_taken, nr_scanned, vm_flags;
	unsigned nr_deactivate, nr_activate, nr_rotated = 0;
	int file = lru >= LRU_INACTIVE_FILE;
	struct pglist_data *pgdat = lruvec->pgdat;
	struct zone_reclaim_stat *zstat = &lruvec->reclaim_stat;
	enum node_stat_item isolated_item = file ? NR_ISOLATED_FILE : NR_ISOLATED_ANON;

	lru_add_drain();
	spin_lock_irq(&pgdat->lru_lock);
	nr_taken = isolate_lru_batch(nr_to_scan, lruvec, &l_hold, &nr_scanned, rc, lru);
	__mod_node_page_state(pgdat, isolated_item, (long)nr_taken);
	zstat->recent_scanned[file] += nr_taken;
	__count_vm_events(PGREFILL, (long)nr_scanned);
	spin_unlock_irq(&pgdat->lru_lock);

	while (!list_empty(&l_hold)) {
		cond_resched();
		struct page *page = list_last_entry(&l_hold, struct page, lru);
		list_del(&page->lru);
		if (unlikely(!page_evictable(page))) {
			putback_lru_page(page);
			continue;
		}
		// No buffer-head layer exists to go over its limit, so aging never strips
		// buffers here.
		if (page_referenced(page, 0, rc->target_memcg, &vm_flags)) {
			// Code is what makes a program feel slow when it is paged out: a
			// referenced executable file page stays. Anonymous code ages as any
			// anonymous page does, so a large program cannot pin it.
			nr_rotated += 1U << compound_order(page);
			if ((vm_flags & VM_EXEC) && page_is_file_cache(page)) {
				list_add(&page->lru, &l_active);
				continue;
			}
		}
		ClearPageActive(page);
		SetPageWorkingset(page);
		list_add(&page->lru, &l_inactive);
	}

	spin_lock_irq(&pgdat->lru_lock);
	// Only the pages kept active count as rotated: a deactivated page that was referenced
	// is judged again on the inactive list.
	zstat->recent_rotated[file] += nr_rotated;
	nr_activate = putback_lru_batch(lruvec, &l_active);
	nr_deactivate = putback_lru_batch(lruvec, &l_inactive);
	__count_vm_events(PGDEACTIVATE, nr_deactivate);
	__mod_node_page_state(pgdat, isolated_item, -(long)nr_taken);
	spin_unlock_irq(&pgdat->lru_lock);
	list_splice(&l_inactive, &l_active);
	mem_cgroup_uncharge_list(&l_active);
	free_unref_page_list(&l_active);
	trace_mm_vmscan_lru_shrink_active(pgdat->node_id, nr_taken, nr_activate, nr_deactivate, nr_rotated,
					  rc->priority, file);
}

static unsigned long scan_one_list(enum lru_list lru, unsigned long nr_to_scan, struct lruvec *lruvec,
				   struct reclaim_control *rc)
{
	if (lru == LRU_ACTIVE_ANON || lru == LRU_ACTIVE_FILE) {
		if (inactive_is_low(lruvec, lru == LRU_ACTIVE_FILE, rc, true))
			age_active_list(nr_to_scan, lruvec, rc, lru);
		return 0;
	}
	return reclaim_inactive_list(nr_to_scan, lruvec, rc, lru);
}

void reclaim_lruvec(struct pglist_data *pgdat, struct mem_cgroup *memcg, struct reclaim_control *rc)
{
	struct lruvec *lruvec = mem_cgroup_lruvec(memcg, pgdat);
	unsigned long nr[LRU_ACTIVE_FILE + 1], targets[LRU_ACTIVE_FILE + 1];
	unsigned long nr_reclaimed = 0, lru_pages;
	unsigned long nr_to_reclaim = rc->reclaim_goal;
	struct blk_plug plug;

	compute_scan_targets(lruvec, memcg, rc, nr, &lru_pages);
	memcpy(targets, nr, sizeof(nr));
	// Direct reclaim at the first priority scans its whole targets: stopping early would
	// let the smaller list type escape while the larger one is scanned out of proportion.
	bool scan_adjusted = reclaim_is_global(rc) && !current_is_kswapd() && rc->priority == DEF_PRIORITY;

	blk_start_plug(&plug);
	while (nr[LRU_INACTIVE_ANON] || nr[LRU_ACTIVE_FILE] || nr[LRU_INACTIVE_FILE]) {
		for (int l = 0; l <= LRU_ACTIVE_FILE; l++) {
			if (!nr[l])
				continue;
			unsigned long nr_to_scan = min(nr[l], SWAP_CLUSTER_MAX);
			nr[l] -= nr_to_scan;
			nr_reclaimed += scan_one_list((enum lru_list)l, nr_to_scan, lruvec, rc);
		}
		cond_resched();
		if (nr_reclaimed < nr_to_reclaim || scan_adjusted)
			continue;
		// The goal is met: stop the type with less left to scan and scale down the other
		// to the share of its target the stopped type had already scanned.
		unsigned long nr_file = nr[LRU_INACTIVE_FILE] + nr[LRU_ACTIVE_FILE];
		unsigned long nr_anon = nr[LRU_INACTIVE_ANON] + nr[LRU_ACTIVE_ANON];
		if (!nr_file || !nr_anon)
			break;
		int lru;
		unsigned long percentage;
		if (nr_file > nr_anon) {
			unsigned long scan_target = targets[LRU_INACTIVE_ANON] + targets[LRU_ACTIVE_ANON] + 1;
			lru = LRU_BASE;
			percentage = nr_anon * 100 / scan_target;
		} else {
			unsigned long scan_target = targets[LRU_INACTIVE_FILE] + targets[LRU_ACTIVE_FILE] + 1;
			lru = LRU_FILE;
			percentage = nr_file * 100 / scan_target;
		}
		nr[lru] = 0;
		nr[lru + LRU_ACTIVE] = 0;
		lru = (lru == LRU_FILE) ? LRU_BASE : LRU_FILE;
		for (int l = lru; l <= lru + LRU_ACTIVE; l++) {
			unsigned long scanned = targets[l] - nr[l];
			unsigned long want = targets[l] * (100 - percentage) / 100;
			nr[l] = want > scanned ? want - scanned : 0;
		}
		scan_adjusted = true;
	}
	blk_finish_plug(&plug);
	rc->nr_reclaimed += nr_reclaimed;

	if (inactive_is_low(lruvec, false, rc, true))
		age_active_list(SWAP_CLUSTER_MAX, lruvec, rc, LRU_ACTIVE_ANON);
}

/* ---- list-driven entries ---- */

unsigned long reclaim_pages(struct list_head *page_list)
{
	struct reclaim_control rc = {};
	rc.gfp_mask = GFP_KERNEL;
	rc.priority = DEF_PRIORITY;
	rc.allow_write = 1;
	rc.allow_unmap = 1;
	rc.allow_swap = 1;
	rc.reclaim_idx = MAX_NR_ZONES - 1;
	struct reclaim_stat stat;
	unsigned long nr_reclaimed = 0;
	LIST_HEAD(node_list);

	// One node here: the whole list is its.
	while (!list_empty(page_list)) {
		struct page *page = list_first_entry(page_list, struct page, lru);
		ClearPageActive(page);
		list_move(&page->lru, &node_list);
	}
	if (!list_empty(&node_list)) {
		struct pglist_data *pgdat = page_pgdat(list_first_entry(&node_list, struct page, lru));
		nr_reclaimed = reclaim_page_list(&node_list, pgdat, &rc, (enum ttu_flags)0, &stat, false);
		while (!list_empty(&node_list)) {
			struct page *page = list_first_entry(&node_list, struct page, lru);
			list_del(&page->lru);
			putback_lru_page(page);
		}
	}
	return nr_reclaimed;
}

unsigned long reclaim_pages_from_list(struct list_head *page_list, struct vm_area_struct *vma)
{
	struct reclaim_control rc = {};
	rc.gfp_mask = GFP_KERNEL;
	rc.priority = DEF_PRIORITY;
	rc.allow_write = 1;
	rc.allow_unmap = 1;
	rc.allow_swap = 1;
	rc.reclaim_idx = MAX_NR_ZONES - 1;
	rc.unmap_vma = vma;
	struct reclaim_stat stat;

	struct page *page;
	list_for_each_entry(page, page_list, lru)
		ClearPageActive(page);
	// No node: the pages freed take their isolated counts down themselves.
	unsigned long nr_reclaimed = reclaim_page_list(page_list, NULL, &rc, TTU_IGNORE_ACCESS, &stat, true);
	while (!list_empty(page_list)) {
		page = list_first_entry(page_list, struct page, lru);
		list_del(&page->lru);
		dec_node_page_state(page, page_is_file_cache(page) ? NR_ISOLATED_FILE : NR_ISOLATED_ANON);
		putback_lru_page(page);
	}
	return nr_reclaimed;
}

unsigned long reclaim_clean_file_pages(struct zone *zone, struct list_head *page_list)
{
	struct reclaim_control rc = {};
	rc.gfp_mask = GFP_KERNEL;
	rc.priority = DEF_PRIORITY;
	rc.allow_unmap = 1;
	rc.reclaim_idx = MAX_NR_ZONES - 1;
	struct reclaim_stat stat;
	struct page *page, *next;
	LIST_HEAD(clean_pages);

	list_for_each_entry_safe(page, next, page_list, lru) {
		if (page_is_file_cache(page) && !PageDirty(page) && !__PageMovable(page) && !PageUnevictable(page)) {
			ClearPageActive(page);
			list_move(&page->lru, &clean_pages);
		}
	}
	unsigned long ret = reclaim_page_list(&clean_pages, zone->zone_pgdat, &rc, TTU_IGNORE_ACCESS, &stat, true);
	list_splice(&clean_pages, page_list);
	mod_node_page_state(zone->zone_pgdat, NR_ISOLATED_FILE, -(long)ret);
	return ret;
}

/* ---- single pages ---- */

bool page_evictable(struct page *page)
{
	// The mapping's mark is read under RCU: the mapping may be going away meanwhile.
	rcu_read_lock();
	bool ret = !mapping_unevictable(page_mapping(page)) && !PageMlocked(page);
	rcu_read_unlock();
	return ret;
}

void check_move_unevictable_pages(struct pagevec *pvec)
{
	struct pglist_data *pgdat = NULL;
	int pgscanned = 0, pgrescued = 0;

	for (unsigned i = 0; i < pagevec_count(pvec); i++) {
		struct page *page = pvec->pages[i];
		struct pglist_data *pagepgdat = page_pgdat(page);
		pgscanned++;
		if (pagepgdat != pgdat) {
			if (pgdat)
				spin_unlock_irq(&pgdat->lru_lock);
			pgdat = pagepgdat;
			spin_lock_irq(&pgdat->lru_lock);
		}
		struct lruvec *lruvec = mem_cgroup_page_lruvec(page, pgdat);
		if (!PageLRU(page) || !PageUnevictable(page))
			continue;
		if (page_evictable(page)) {
			enum lru_list lru = page_lru_base_type(page);
			ClearPageUnevictable(page);
			del_page_from_lru_list(page, lruvec, LRU_UNEVICTABLE);
			add_page_to_lru_list(page, lruvec, lru);
			pgrescued++;
		}
	}
	if (pgdat) {
		__count_vm_events(UNEVICTABLE_PGRESCUED, pgrescued);
		__count_vm_events(UNEVICTABLE_PGSCANNED, pgscanned);
		spin_unlock_irq(&pgdat->lru_lock);
	}
}

unsigned long zone_reclaimable_pages(struct zone *zone)
{
	unsigned long nr = zone_page_state(zone, NR_ZONE_INACTIVE_FILE) + zone_page_state(zone, NR_ZONE_ACTIVE_FILE);
	if (get_nr_swap_pages() > 0)
		nr += zone_page_state(zone, NR_ZONE_INACTIVE_ANON) + zone_page_state(zone, NR_ZONE_ACTIVE_ANON);
	return nr;
}
