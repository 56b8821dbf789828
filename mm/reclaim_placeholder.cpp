// PLACEHOLDER for reclaim, compaction and the out-of-memory killer, until they land (each
// of that work deletes its part of this file). The allocator calls them under their final
// names; until they exist they free nothing and say so, so the slow path's retry logic
// sees no progress and fails (or, for __GFP_NOFAIL, keeps trying) exactly as it would on a
// system where nothing can be reclaimed.
#include <ombri/reclaim.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/page_alloc.h>

DEFINE_MUTEX(oom_lock);
int kswapd_threads = 1;

// No reclaim thread exists to wake.
void wakeup_kswapd(struct zone *zone, gfp_t gfp, int order, enum zone_type classzone_idx) {}

unsigned long try_to_free_pages(struct zonelist *zonelist, int order, gfp_t gfp, nodemask_t *nodemask)
{
	return 0;
}

// No page is on a reclaim list yet.
unsigned long zone_reclaimable_pages(struct zone *zone) { return 0; }

void update_kswapd_threads(void) {}

enum compact_result try_to_compact_pages(gfp_t gfp, unsigned int order, unsigned int alloc_flags,
					 const struct alloc_context *ac, enum compact_priority prio,
					 struct page **capture)
{
	*capture = NULL;
	return COMPACT_SKIPPED;
}

bool compaction_zonelist_suitable(struct alloc_context *ac, int order, int alloc_flags) { return false; }

void compaction_defer_reset(struct zone *zone, int order, bool alloc_success) {}

// No killer: no victim was chosen, nothing will be freed.
bool out_of_memory(struct oom_control *oc) { return false; }

bool tsk_is_oom_victim(struct task_struct *tsk) { return false; }

void dump_page(struct page *page, const char *reason)
{
	printk(KERN_WARNING "page:%px refcount:%d mapcount:%d mapping:%px index:%#lx\n", page,
	       atomic_read(&page->_refcount), atomic_read(&page->_mapcount), page->mapping, page->index);
	printk(KERN_WARNING "flags: %#lx\n", page->flags);
	if (reason)
		printk(KERN_WARNING "page dumped because: %s\n", reason);
}
