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

void update_kswapd_threads(void) {}

// No killer: no victim was chosen, nothing will be freed.
bool out_of_memory(struct oom_control *oc) { return false; }

bool tsk_is_oom_victim(struct task_struct *tsk) { return false; }

