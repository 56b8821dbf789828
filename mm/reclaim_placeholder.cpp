// PLACEHOLDER for reclaim and the out-of-memory killer, until they land (each of that work
// deletes its part of this file). The allocator calls them under their final
// names; until they exist they free nothing and say so, so the slow path's retry logic
// sees no progress and fails (or, for __GFP_NOFAIL, keeps trying) exactly as it would on a
// system where nothing can be reclaimed.
#include <ombri/reclaim.h>
#include <ombri/compaction.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/page_alloc.h>
#include <ombri/pagemap.h>
#include <ombri/swap.h>

DEFINE_MUTEX(oom_lock);
int kswapd_threads = 1;

// No reclaim thread exists, and nothing could be reclaimed: every node is as a hopeless
// one, whose reclaim wake-ups wake kcompactd instead, unless the caller may reclaim and
// compact directly.
void wakeup_kswapd(struct zone *zone, gfp_t gfp, int order, enum zone_type classzone_idx)
{
	if (!managed_zone(zone) || (gfp & __GFP_DIRECT_RECLAIM))
		return;
	wakeup_kcompactd(zone->zone_pgdat, order, classzone_idx);
}

unsigned long try_to_free_pages(struct zonelist *zonelist, int order, gfp_t gfp, nodemask_t *nodemask)
{
	return 0;
}

// No page is on a reclaim list yet.
unsigned long zone_reclaimable_pages(struct zone *zone) { return 0; }

void update_kswapd_threads(void) {}

int isolate_lru_page(struct page *page)
{
	if (!PageLRU(page))
		return -EBUSY;
	struct pglist_data *pgdat = page_pgdat(page);
	int ret = -EBUSY;
	spin_lock_irq(&pgdat->lru_lock);
	if (PageLRU(page)) {
		get_page(page);
		ClearPageLRU(page);
		del_page_from_lru_list(page, mem_cgroup_page_lruvec(page, pgdat), page_lru(page));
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

// Without swap, reclaim would keep anonymous pages and a page a process maps: everything
// asked for goes back to its list, nothing is freed.
unsigned long reclaim_pages(struct list_head *page_list)
{
	while (!list_empty(page_list)) {
		struct page *page = list_first_entry(page_list, struct page, lru);
		list_del(&page->lru);
		putback_lru_page(page);
	}
	return 0;
}

// No page is reclaimed here yet: every page stays on the list, to be migrated instead.
unsigned long reclaim_clean_list_pages(struct zone *zone, struct list_head *page_list) { return 0; }

// No killer: no victim was chosen, nothing will be freed.
bool out_of_memory(struct oom_control *oc) { return false; }

bool tsk_is_oom_victim(struct task_struct *tsk) { return false; }

// Taking a clean, locked page out of its mapping is whole already: it goes only when the
// cache and the caller hold the last two references, frozen so that a lock-free look-up
// cannot take a third meanwhile.
int remove_mapping(struct address_space *mapping, struct page *page)
{
	unsigned long flags;
	BUG_ON(!PageLocked(page));
	xa_lock_irqsave(&mapping->i_pages, flags);
	if (!page_ref_freeze(page, 2))
		goto cannot_free;
	if (unlikely(PageDirty(page))) {
		page_ref_unfreeze(page, 2);
		goto cannot_free;
	}
	__delete_from_page_cache(page, NULL);
	xa_unlock_irqrestore(&mapping->i_pages, flags);
	if (mapping->a_ops->freepage)
		mapping->a_ops->freepage(page);
	// The cache's reference goes; the caller keeps its own.
	page_ref_unfreeze(page, 1);
	return 1;
cannot_free:
	xa_unlock_irqrestore(&mapping->i_pages, flags);
	return 0;
}
