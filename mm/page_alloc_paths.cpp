// From a request (flags, order, node) to pages: the flags decoded, the zonelist walked with
// each zone's watermarks checked, then the slow path (waking reclaim, reserves, direct
// compaction and reclaim, the retry decisions, the out-of-memory killer) and the failure
// report. Also the watermarks and lowmem reserves with their sysctls.
#include "internal.h"
#include <ombri/memcontrol.h>
#include <ombri/notifier.h>
#include <ombri/oom.h>
#include <ombri/bug.h>
#include <ombri/preempt.h>
#include <ombri/init.h>
#include <ombri/jiffies.h>
#include <ombri/notifier.h>
#include <ombri/printk.h>
#include <ombri/ratelimit.h>
#include <ombri/reclaim.h>
#include <ombri/backing-dev.h>
#include <ombri/cpuset.h>
#include <ombri/writeback.h>
#include <ombri/sched.h>
#include <ombri/sched/signal.h>
#include <ombri/wake_q.h>
#include <ombri/spinlock.h>
#include <ombri/sysctl.h>
#include <trace/events/kmem.h>

// Early boot cannot sleep or do I/O: no reclaim, IO or FS until boot says so.
gfp_t gfp_allowed_mask = 0x17ff33f;
// __alloc_pages_nodemask ANDs each request with gfp_allowed_mask, so these bits vanish from boot
// requests. While the boot value stands, alloc_pages_oom_attempt also finds IO and FS missing from
// the mask and kills nothing.
static_assert((0x17ff33f & (__GFP_RECLAIM | __GFP_IO | __GFP_FS | __GFP_NOLOCKDEP)) == 0, "boot mask");

unsigned long totalreserve_pages;
// Divisor for the share of extra_free_kbytes each zone gets in setup_per_zone_wmarks; while it is
// 0, that share is taken as 0.
unsigned long vm_total_pages;
int min_free_kbytes = 1024;
// The value last fixed through the sysctl. With -1, the computed minimum is larger and wins in
// init_per_zone_wmark_min.
int min_free_kbytes_user = -1;
int extra_free_kbytes;
// In units of 1/10000 of a zone's managed pages: 10 asks for a gap of 0.1% between the marks, 1000
// pages in a zone of 1,000,000.
int watermark_scale_factor = 10;
int watermark_boost_factor = 15000;
// Indexed by the lower zone: with 32, zone 0 keeps back one page for every 32 managed in the zones
// above it. A value below 1 turns the reserve off.
int sysctl_lowmem_reserve_ratio[MAX_NR_ZONES] = {32, 0};

__BEGIN_DECLS
extern int kswapd_threads;
__END_DECLS

namespace {

constexpr int RECLAIM_RETRY_LIMIT = 16;
constexpr int COMPACT_RETRY_LIMIT = 16;

// Held by setup_per_zone_wmarks over the whole recomputation, with each zone's own lock nested
// inside it.
DEFINE_SPINLOCK(wmark_lock);

// Computes x * n / d by splitting x into quotient and remainder, so the large product x * n is
// never formed. For 25000 * 10 / 10000 it adds 2 * 10 and 5000 * 10 / 10000, giving 25.
unsigned long mult_frac(unsigned long x, unsigned long n, unsigned long d) { return (x / d) * n + (x % d) * n / d; }

// Integer square root rounded down, found one binary digit at a time from the largest power of
// four not above x. For x = 10, bit starts at 4: x becomes 6 and r 4; then with bit 1, 6 >= 5
// holds and r becomes 2 + 1 = 3. For x = 0 the first loop shifts bit down to 0 and the result is
// 0.
unsigned long int_sqrt(unsigned long x)
{
	unsigned long r = 0, bit = 1UL << (BITS_PER_LONG - 2);
	while (bit > x)
		bit >>= 2;
	while (bit) {
		if (x >= r + bit) {
			x -= r + bit;
			r = (r >> 1) + bit;
		} else {
			r >>= 1;
		}
		bit >>= 2;
	}
	return r;
}

// Flags for the slow path. They start from the min mark, where the first try in
// prepare_alloc_context uses the low mark, so a request that failed there may now go deeper into
// the zone.
unsigned int gfp_to_alloc_flags(gfp_t gfp)
{
	unsigned int alloc_flags = PGALLOC_WMARK_MIN | PGALLOC_CPUSET;
	// The bit is copied without translation, so this works only while PGALLOC_HIGH and __GFP_HIGH
	// have the same value. __zone_watermark_ok halves the mark for it.
	alloc_flags |= gfp & __GFP_HIGH;
	if (gfp & __GFP_ATOMIC) {
		// Callers that cannot reclaim may dig deeper, but not into the reserves they
		// refused, and not bound by the cpuset.
		if (!(gfp & __GFP_NOMEMALLOC))
			alloc_flags |= PGALLOC_HARDER;
		alloc_flags &= ~PGALLOC_CPUSET;
	} else if (rt_task(current) && !in_interrupt()) {
		// A real-time task may dig a little deeper too: it cannot wait for reclaim.
		alloc_flags |= PGALLOC_HARDER;
	}
	if (gfp & __GFP_KSWAPD_RECLAIM)
		alloc_flags |= PGALLOC_KSWAPD;
	if (gfp_migratetype(gfp) == MIGRATE_MOVABLE && (gfp & __GFP_CMA))
		alloc_flags |= PGALLOC_CMA;
	return alloc_flags;
}

// Says whether the request may use the memory reserves, and how far; 0 means not at all. The order
// of the tests matters: __GFP_NOMEMALLOC overrides every other ground. An out-of-memory victim
// gets only PGALLOC_OOM, which lowers the mark but does not switch the check off.
unsigned int gfp_pfmemalloc_flags(gfp_t gfp)
{
	if (gfp & __GFP_NOMEMALLOC)
		return 0;
	if (gfp & __GFP_MEMALLOC)
		return PGALLOC_NO_WATERMARKS;
	if (in_serving_softirq() && (current->flags & PF_MEMALLOC))
		return PGALLOC_NO_WATERMARKS;
	// In an interrupt, current is whatever task was interrupted, so its flags and victim state say
	// nothing about this request.
	if (!in_interrupt()) {
		if (current->flags & PF_MEMALLOC)
			return PGALLOC_NO_WATERMARKS;
		if (tsk_is_oom_victim(current))
			return PGALLOC_OOM;
	}
	return 0;
}

bool zone_watermark_fast(struct zone *z, unsigned int order, unsigned long mark, int classzone_idx,
			 unsigned int alloc_flags, gfp_t gfp)
{
	// Read once and handed to the full checks below, so that they judge the same count as the
	// shortcut.
	long free = (long)zone_page_state(z, NR_FREE_PAGES);
	// Free CMA pages count only for a request that may use them. With 5000 free, 1000 of them CMA,
	// a mark of 2000 and a reserve of 500, an ordinary request compares 4000 with 2500 and passes
	// at once.
	long cma = (alloc_flags & PGALLOC_CMA) ? 0 : (long)zone_page_state(z, NR_FREE_CMA_PAGES);
	// The common case: well above the mark, one comparison.
	if (!order && free - cma > (long)mark + z->lowmem_reserve[classzone_idx])
		return true;
	if (__zone_watermark_ok(z, order, mark, classzone_idx, alloc_flags, free))
		return true;
	// A boost must not make atomic requests fail that the plain minimum would serve.
	if (!order && (gfp & __GFP_ATOMIC) && z->watermark_boost &&
	    (alloc_flags & PGALLOC_WMARK_MASK) == WMARK_MIN)
		return __zone_watermark_ok(z, order, z->_watermark[WMARK_MIN], classzone_idx, alloc_flags, free);
	return false;
}

void wake_all_kswapds(unsigned int order, gfp_t gfp, const struct alloc_context *ac)
{
	struct pglist_data *last = NULL;
	struct zoneref *z = ac->first_zoneref;
	struct zone *zone;
	for_next_zone_zonelist(zone, z, (int)ac->highest_zone_index) {
		// Only neighbouring entries are compared, so a node is woken once for each run of its
		// zones in the list, through the first zone of the run.
		if (zone->zone_pgdat != last)
			wakeup_kswapd(zone, gfp, (int)order, ac->highest_zone_index);
		last = zone->zone_pgdat;
	}
}

// Tries the nodes of the cpuset first and ignores the cpuset only when they yield nothing. It
// serves __GFP_NOFAIL requests, for which leaving the cpuset is better than failing.
struct page *alloc_pages_cpuset_fallback(gfp_t gfp, unsigned int order, unsigned int alloc_flags,
					 const struct alloc_context *ac)
{
	struct page *page = zonelist_take_pages(gfp, order, alloc_flags | PGALLOC_CPUSET, ac);
	if (!page)
		page = zonelist_take_pages(gfp, order, alloc_flags, ac);
	return page;
}

// Runs compaction, then takes a page. An order-0 request returns at once with COMPACT_SKIPPED,
// since a single page needs no contiguous block. The result is left for compact_retry_worthwhile
// to judge.
struct page *direct_compact(gfp_t gfp, unsigned int order, unsigned int alloc_flags, const struct alloc_context *ac,
			    enum compact_priority prio, enum compact_result *result)
{
	*result = COMPACT_SKIPPED;
	if (!order)
		return NULL;
	struct page *page = NULL;
	// PF_MEMALLOC keeps allocations made during compaction from entering reclaim or compaction
	// again: alloc_pages_slow stops at that flag. Only this one bit is saved and put back, so a
	// caller that already had it keeps it and other changes to the flags survive.
	unsigned int saved = current->flags & PF_MEMALLOC;
	current->flags |= PF_MEMALLOC;
	*result = try_to_compact_pages(gfp, order, alloc_flags, ac, prio, &page);
	current->flags = (current->flags & ~PF_MEMALLOC) | saved;
	count_vm_event(COMPACTSTALL);
	// A page handed back by compaction itself has not passed through the zonelist walk, which
	// prepares the pages it returns, so it is prepared here.
	if (page)
		prepare_new_block(page, order, gfp, alloc_flags);
	else
		page = zonelist_take_pages(gfp, order, alloc_flags, ac);
	if (page) {
		struct zone *zone = page_zone(page);
		// A block was obtained, so the record of earlier failures that defers compaction in this
		// zone is cleared.
		zone->compact_blockskip_flush = false;
		compaction_defer_reset(zone, (int)order, true);
		count_vm_event(COMPACTSUCCESS);
		return page;
	}
	count_vm_event(COMPACTFAIL);
	return NULL;
}

// Reclaims, then tries the zonelist. Without progress it returns NULL without a try, and the
// caller reads did_some_progress to decide on another round.
struct page *direct_reclaim(gfp_t gfp, unsigned int order, unsigned int alloc_flags, const struct alloc_context *ac,
			    unsigned long *did_some_progress)
{
	unsigned int saved = current->flags & PF_MEMALLOC;
	current->flags |= PF_MEMALLOC;
	*did_some_progress = try_to_free_pages(ac->zonelist, (int)order, gfp, ac->nodemask);
	current->flags = (current->flags & ~PF_MEMALLOC) | saved;
	if (!*did_some_progress)
		return NULL;
	struct page *page = zonelist_take_pages(gfp, order, alloc_flags, ac);
	if (!page) {
		// Pages may sit in reserves or on other CPUs' lists.
		unreserve_highatomic_blocks(ac, false);
		drain_all_pages(NULL);
		// One more try only; further rounds are decided by alloc_pages_slow.
		page = zonelist_take_pages(gfp, order, alloc_flags, ac);
	}
	return page;
}

// Decides whether another reclaim round can help. The caller keeps no_progress_loops across
// rounds. For a costly order even successful reclaim counts as no progress, because freed single
// pages need not form a large block; so such a request gets at most 16 rounds before the limit
// ends them.
bool reclaim_retry_worthwhile(const struct alloc_context *ac, unsigned int order, unsigned int alloc_flags,
			      bool did_some_progress, int *no_progress_loops)
{
	if (did_some_progress && order <= PAGE_ALLOC_COSTLY_ORDER)
		*no_progress_loops = 0;
	else
		(*no_progress_loops)++;
	// Past the limit only the high-atomic reserve may still give something.
	if (*no_progress_loops > RECLAIM_RETRY_LIMIT)
		return unreserve_highatomic_blocks(ac, true);

	struct zoneref *z = ac->first_zoneref;
	struct zone *zone;
	for_next_zone_zonelist(zone, z, (int)ac->highest_zone_index) {
		// The most optimistic case: the check supposes that every reclaimable page was freed. A
		// zone that would still miss the min mark is passed over, and if all do, there is no point
		// in retrying. The write-back test below asks for more than half: with 1000 reclaimable
		// pages, 501 pending ones are enough to wait.
		unsigned long reclaimable = zone_reclaimable_pages(zone);
		unsigned long available = reclaimable + zone_page_state_snapshot(zone, NR_FREE_PAGES);
		if (__zone_watermark_ok(zone, order, min_wmark_pages(zone), zonelist_zone_idx(ac->first_zoneref),
					alloc_flags, (long)available)) {
			// Mostly dirty pages: wait for write-back instead of spinning on reclaim.
			if (!did_some_progress &&
			    2 * zone_page_state_snapshot(zone, NR_ZONE_WRITE_PENDING) > reclaimable) {
				congestion_wait(BLK_RW_ASYNC, HZ / 10);
				return true;
			}
			// A workqueue worker that loops here keeps its pool from starting another
			// worker, which may be the one that frees memory: let it sleep a little.
			if (current->flags & PF_WQ_WORKER)
				schedule_timeout_uninterruptible(1);
			else
				cond_resched();
			return true;
		}
	}
	return false;
}

// Decides whether another round of compaction is worth it, first by repeating at the same
// priority, then by lowering the priority value one step with a fresh retry count. Once the lowest
// value for the order is reached, it says no. The caller asks only after reclaim made some
// progress.
bool compact_retry_worthwhile(unsigned int order, enum compact_result result, enum compact_priority *priority,
			      int *retries, struct alloc_context *ac, unsigned int alloc_flags)
{
	if (!order)
		return false;
	int max_retries = COMPACT_RETRY_LIMIT;
	switch (result) {
	case COMPACT_SKIPPED:
		// Compaction did not run, so its priority and the retry count stay as they are; the
		// zonelist alone decides.
		return compaction_zonelist_suitable(ac, (int)order, (int)alloc_flags);
	// These results skip the plain repeats and go straight to the next priority step.
	case COMPACT_DEFERRED:
	case COMPACT_COMPLETE:
	case COMPACT_PARTIAL_SKIPPED:
	case COMPACT_CONTENDED:
		break;
	// Only a success that still gave this request no page uses up a retry. Costly orders get 16 /
	// 4 = 4 of them: the fifth success makes 5 > 4 and falls through to the priority step.
	default:
		if (result == COMPACT_SUCCESS)
			(*retries)++;
		if (order > PAGE_ALLOC_COSTLY_ORDER)
			max_retries /= 4;
		if (*retries <= max_retries)
			return true;
		break;
	}
	int min_priority = order > PAGE_ALLOC_COSTLY_ORDER ? MIN_COMPACT_COSTLY_PRIORITY : MIN_COMPACT_PRIORITY;
	if (*priority > min_priority) {
		*priority = (enum compact_priority)(*priority - 1);
		*retries = 0;
		return true;
	}
	return false;
}

// Last resort after reclaim and compaction. The caller reads did_some_progress as leave to start
// over, so it is set both when another task holds oom_lock and after a kill, even though no page
// is returned. The last try drops __GFP_DIRECT_RECLAIM because it runs with oom_lock held.
struct page *alloc_pages_oom_attempt(gfp_t gfp, unsigned int order, const struct alloc_context *ac,
				     unsigned long *did_some_progress)
{
	*did_some_progress = 0;
	// Someone else is killing: let them make progress, and give them the time to.
	if (!mutex_trylock(&oom_lock)) {
		*did_some_progress = 1;
		schedule_timeout_uninterruptible(1);
		return NULL;
	}
	// A last try at the high mark: a racing kill may have freed enough.
	struct page *page = zonelist_take_pages((gfp | __GFP_HARDWALL) & ~__GFP_DIRECT_RECLAIM, order,
						PGALLOC_WMARK_HIGH | PGALLOC_CPUSET, ac);
	const gfp_t iofs = __GFP_IO | __GFP_FS;
	// No task is killed for a costly order, for a request that accepts failure or is bound to one
	// node, for a task dumping core, or while the boot mask still bars IO and FS.
	if (!page && !(current->flags & PF_DUMPCORE) && order <= PAGE_ALLOC_COSTLY_ORDER &&
	    !(gfp & (__GFP_RETRY_MAYFAIL | __GFP_THISNODE)) && (gfp_allowed_mask & iofs) == iofs) {
		struct oom_control oc = {ac->zonelist, ac->nodemask, NULL, gfp, (int)order};
		// When nothing could be killed, a __GFP_NOFAIL request warns but still counts as progress,
		// so its caller goes on looping. It alone may then take pages with the watermarks ignored.
		if (out_of_memory(&oc) || WARN_ON_ONCE(gfp & __GFP_NOFAIL)) {
			*did_some_progress = 1;
			if (gfp & __GFP_NOFAIL)
				page = alloc_pages_cpuset_fallback(gfp, order, PGALLOC_NO_WATERMARKS, ac);
		}
	}
	mutex_unlock(&oom_lock);
	return page;
}

// Reached when the first try failed. It wakes kswapd, tries at the min mark, may compact early,
// then loops: reserves, direct reclaim, direct compaction, the two retry decisions and the
// out-of-memory killer. The counters and the compaction priority live outside the loop, which is
// what bounds it. Every failure leaves through nopage, where __GFP_NOFAIL may turn it back into
// the loop.
struct page *alloc_pages_slow(gfp_t gfp, unsigned int order, struct alloc_context *ac)
{
	const bool can_direct_reclaim = gfp & __GFP_DIRECT_RECLAIM;
	const bool costly_order = order > PAGE_ALLOC_COSTLY_ORDER;
	struct page *page = NULL;
	unsigned int alloc_flags;
	unsigned long did_some_progress = 0;
	enum compact_priority compact_priority;
	enum compact_result compact_result = COMPACT_SKIPPED;
	int compaction_retries, no_progress_loops;

	if (WARN_ON_ONCE((gfp & (__GFP_ATOMIC | __GFP_DIRECT_RECLAIM)) == (__GFP_ATOMIC | __GFP_DIRECT_RECLAIM)))
		gfp &= ~__GFP_ATOMIC;

	// Without cpusets the allowed nodes never change under a request: no restart.
	compaction_retries = 0;
	no_progress_loops = 0;
	compact_priority = DEF_COMPACT_PRIORITY;
	alloc_flags = gfp_to_alloc_flags(gfp);
	// Chosen anew; its zone index also selects the lowmem reserve that the watermark checks apply.
	// An empty entry means that no zone is allowed at all.
	ac->first_zoneref = first_zones_zonelist(ac->zonelist, (int)ac->highest_zone_index);
	if (!ac->first_zoneref->zone)
		goto nopage;
	if (alloc_flags & PGALLOC_KSWAPD)
		wake_all_kswapds(order, gfp, ac);
	page = zonelist_take_pages(gfp, order, alloc_flags, ac);
	if (page)
		goto got_pg;

	// Costly and unmovable high-order requests compact before reclaiming.
	if (can_direct_reclaim && (costly_order || (order > 0 && ac->migratetype != MIGRATE_MOVABLE)) &&
	    !gfp_pfmemalloc_allowed(gfp)) {
		// Free memory may be ample but scattered, in which case moving pages is enough and reclaim
		// is not needed. Requests entitled to the reserves skip this step and try those first.
		page = direct_compact(gfp, order, alloc_flags, ac, INIT_COMPACT_PRIORITY, &compact_result);
		if (page)
			goto got_pg;
		// For a block of at least pageblock_order that compaction did not even attempt, the
		// request fails here instead of reclaiming on such a scale.
		if (order >= pageblock_order && (gfp & __GFP_IO) && !(gfp & __GFP_RETRY_MAYFAIL) &&
		    (compact_result == COMPACT_SKIPPED || compact_result == COMPACT_DEFERRED))
			goto nopage;
		if (costly_order && (gfp & __GFP_NORETRY)) {
			if (compact_result == COMPACT_DEFERRED)
				goto nopage;
			// Such a request gets a single pass through the loop, so its second compaction stays
			// at the initial priority too.
			compact_priority = INIT_COMPACT_PRIORITY;
		}
	}

// kswapd may have gone back to sleep since the last round, so it is woken again.
retry:
	if (alloc_flags & PGALLOC_KSWAPD)
		wake_all_kswapds(order, gfp, ac);
	{
		unsigned int reserve_flags = gfp_pfmemalloc_flags(gfp);
		// The flags are replaced, not added to, so the cpuset, CMA and kswapd bits go as well. The
		// later comparison with exactly PGALLOC_OOM depends on this.
		if (reserve_flags)
			alloc_flags = reserve_flags;
		if (!(alloc_flags & PGALLOC_CPUSET) || reserve_flags) {
			// A request that is not bound by the cpuset or may use reserves also ignores the node
			// mask. The starting zone was picked under the old mask and must be looked up again.
			ac->nodemask = NULL;
			ac->first_zoneref = first_zones_zonelist(ac->zonelist, (int)ac->highest_zone_index);
		}
	}
	page = zonelist_take_pages(gfp, order, alloc_flags, ac);
	if (page)
		goto got_pg;
	// Requests that may not sleep end here: all that follows can block.
	if (!can_direct_reclaim)
		goto nopage;
	// Reclaim itself must not recurse into reclaim.
	if (current->flags & PF_MEMALLOC)
		goto nopage;
	// A killed task is about to give its memory back: reclaiming for it only delays that,
	// unless the caller cannot take a failure.
	if (fatal_signal_pending(current) && (gfp & __GFP_FS) && !(gfp & __GFP_NOFAIL))
		goto nopage;

	page = direct_reclaim(gfp, order, alloc_flags, ac, &did_some_progress);
	if (page)
		goto got_pg;
	page = direct_compact(gfp, order, alloc_flags, ac, compact_priority, &compact_result);
	if (page)
		goto got_pg;
	// By now there has been one round of reclaim and one of compaction, which is all that
	// __GFP_NORETRY allows.
	if (gfp & __GFP_NORETRY)
		goto nopage;
	if (costly_order && !(gfp & __GFP_RETRY_MAYFAIL))
		goto nopage;
	// The order counts: compaction is considered only when reclaim alone is not judged worth
	// another round.
	if (reclaim_retry_worthwhile(ac, order, alloc_flags, did_some_progress > 0, &no_progress_loops))
		goto retry;
	if (did_some_progress > 0 &&
	    compact_retry_worthwhile(order, compact_result, &compact_priority, &compaction_retries, ac, alloc_flags))
		goto retry;

	page = alloc_pages_oom_attempt(gfp, order, ac, &did_some_progress);
	if (page)
		goto got_pg;
	// The victim has already tried with its extra allowance, or refused the reserves. It gives up
	// so that it can exit and release its memory.
	if (tsk_is_oom_victim(current) && (alloc_flags == PGALLOC_OOM || (gfp & __GFP_NOMEMALLOC)))
		goto nopage;
	if (did_some_progress) {
		// A kill, here or by another task, changes the situation, so reclaim gets its full number
		// of rounds again. The compaction priority and retries carry over.
		no_progress_loops = 0;
		goto retry;
	}

nopage:
	if (gfp & __GFP_NOFAIL) {
		// A request that may not sleep cannot be made to wait for memory.
		if (!WARN_ON_ONCE(!can_direct_reclaim)) {
			WARN_ON_ONCE(current->flags & PF_MEMALLOC);
			WARN_ON_ONCE(order > PAGE_ALLOC_COSTLY_ORDER);
			// PGALLOC_HARDER only takes a quarter off the mark, so an endlessly retrying request
			// cannot empty the reserves as PGALLOC_NO_WATERMARKS would let it.
			page = alloc_pages_cpuset_fallback(gfp, order, PGALLOC_HARDER, ac);
			if (page)
				goto got_pg;
			cond_resched();
			goto retry;
		}
	}
	warn_alloc(gfp, ac->nodemask, "page allocation failure: order:%u", order);
got_pg:
	return page;
}

} // namespace

enum zone_type gfp_zone(gfp_t gfp)
{
	if (gfp & __GFP_MOVABLE)
		gfp &= ~__GFP_HIGHMEM;
	return (enum zone_type)((0x400u >> (gfp & 0xf)) & 1);
}

int gfp_migratetype(gfp_t gfp)
{
	if (unlikely(page_group_by_mobility_disabled))
		return MIGRATE_UNMOVABLE;
	gfp_t bits = gfp & GFP_MOVABLE_MASK;
	// Both bits would name the CMA type, whose blocks only explicit CMA requests may use;
	// an object that is neither purely movable nor purely reclaimable is unmovable.
	if (WARN_ON_ONCE(bits == GFP_MOVABLE_MASK))
		return MIGRATE_UNMOVABLE;
	// The migrate types are numbered to match the two shifted bits, so renumbering either side
	// breaks this.
	return (int)(bits >> GFP_MOVABLE_SHIFT);
}

gfp_t current_gfp_context(gfp_t gfp)
{
	// Limits set on the task narrow every request it makes, so code deep in a call chain need not
	// know of them. NOIO drops FS as well, since file system work may itself start I/O.
	unsigned int pflags = current->flags;
	if (pflags & PF_MEMALLOC_NOIO)
		gfp &= ~(__GFP_IO | __GFP_FS);
	else if (pflags & PF_MEMALLOC_NOFS)
		gfp &= ~__GFP_FS;
	if (pflags & PF_MEMALLOC_NOCMA)
		gfp &= ~__GFP_MOVABLE;
	return gfp;
}

bool gfp_pfmemalloc_allowed(gfp_t gfp) { return gfp_pfmemalloc_flags(gfp) != 0; }

// Checks that the zone stays above the mark after the allocation and that a fitting block exists.
// The reductions are applied in turn: a mark of 1000 becomes 500 with PGALLOC_HIGH, then 375 with
// PGALLOC_HARDER or 250 with PGALLOC_OOM. For order 3, 7 pages are taken off the free count first,
// and being exactly at the limit fails.
bool __zone_watermark_ok(struct zone *z, unsigned int order, unsigned long mark, int classzone_idx,
			 unsigned int alloc_flags, long free_pages)
{
	long min = (long)mark;
	const bool alloc_harder = alloc_flags & (PGALLOC_HARDER | PGALLOC_OOM);

	// What remains once this request's pages are gone.
	free_pages -= (1L << order) - 1;
	if (alloc_flags & PGALLOC_HIGH)
		min -= min / 2;
	if (!alloc_harder) {
		// Pages set aside for high-order atomic requests are of no use to an ordinary one, so they
		// do not count as free for it.
		free_pages -= (long)z->nr_reserved_highatomic;
	} else if (alloc_flags & PGALLOC_OOM) {
		min -= min / 2;
	} else {
		min -= min / 4;
	}
	if (!(alloc_flags & PGALLOC_CMA))
		free_pages -= (long)zone_page_state(z, NR_FREE_CMA_PAGES);
	if (free_pages <= min + z->lowmem_reserve[classzone_idx])
		return false;
	if (!order)
		return true;
	// Enough pages are free; one block of the order must be usable too.
	for (unsigned int o = order; o < MAX_ORDER; o++) {
		// A larger block will do, since it can be split. A non-zero nr_free is not enough, because
		// the free blocks may all be on lists this request may not use; hence the look at each
		// list.
		struct free_area *area = &z->free_area[o];
		if (!area->nr_free)
			continue;
		for (int mt = MIGRATE_UNMOVABLE; mt <= MIGRATE_RECLAIMABLE; mt++)
			if (!list_empty(&area->free_list[mt]))
				return true;
		if ((alloc_flags & PGALLOC_CMA) && !list_empty(&area->free_list[MIGRATE_CMA]))
			return true;
		if (alloc_harder && !list_empty(&area->free_list[MIGRATE_HIGHATOMIC]))
			return true;
	}
	return false;
}

bool zone_watermark_ok(struct zone *z, unsigned int order, unsigned long mark, int classzone_idx,
		       unsigned int alloc_flags)
{
	return __zone_watermark_ok(z, order, mark, classzone_idx, alloc_flags, (long)zone_page_state(z, NR_FREE_PAGES));
}

// The plain counter can lag behind changes still held per CPU. Below percpu_drift_mark that error
// could hide a breached mark, so the costlier snapshot is read there; a drift mark of 0 turns this
// off.
bool zone_watermark_ok_safe(struct zone *z, unsigned int order, unsigned long mark, int classzone_idx)
{
	long free = (long)zone_page_state(z, NR_FREE_PAGES);
	if (z->percpu_drift_mark && free < (long)z->percpu_drift_mark)
		free = (long)zone_page_state_snapshot(z, NR_FREE_PAGES);
	return __zone_watermark_ok(z, order, mark, classzone_idx, 0, free);
}

// The walk over the zones, inlined into the first try of every allocation.
static __always_inline struct page *zonelist_take_pages_inline(gfp_t gfp, unsigned int order, unsigned int alloc_flags,
							       const struct alloc_context *ac)
{
	// Remembers the last node found over its dirty limit, so that its other zones are skipped
	// without asking again.
	struct pglist_data *last_pgdat_dirty_limit = NULL;
	struct zoneref *z = ac->first_zoneref;
	struct zone *zone;
	for_next_zone_zonelist(zone, z, (int)ac->highest_zone_index) {
		if ((alloc_flags & PGALLOC_CPUSET) && !cpuset_node_allowed(zone->zone_pgdat->node_id, gfp))
			continue;
		if (ac->spread_dirty) {
			if (last_pgdat_dirty_limit == zone->zone_pgdat)
				continue;
			if (!node_dirty_ok(zone->zone_pgdat)) {
				last_pgdat_dirty_limit = zone->zone_pgdat;
				continue;
			}
		}
		unsigned int wmark = alloc_flags & PGALLOC_WMARK_MASK;
		unsigned long mark;
		// Order-0 requests with extra rights are measured against the stored min mark, which
		// leaves out watermark_boost.
		if ((alloc_flags & (PGALLOC_HARDER | PGALLOC_HIGH)) && wmark == WMARK_MIN && order == 0)
			mark = zone->_watermark[WMARK_MIN];
		else
			mark = wmark_pages(zone, (int)wmark);
		if (!zone_watermark_fast(zone, order, mark, zonelist_zone_idx(ac->first_zoneref), alloc_flags, gfp) &&
		    !(alloc_flags & PGALLOC_NO_WATERMARKS))
			continue;
		// A zone that passed the check may still yield nothing, for instance when other CPUs took
		// the pages meanwhile; the walk then moves on.
		struct page *page = order == 0 ? zone_take_page_order0(zone, gfp, alloc_flags, ac->migratetype)
					       : zone_take_pages(zone, order, gfp, alloc_flags, ac->migratetype);
		if (page) {
			prepare_new_block_inline(page, order, gfp, alloc_flags);
			// A high-order request that had to dig deeper succeeded here, so its block is
			// considered for the reserve that later requests of this kind can use.
			if (order && (alloc_flags & PGALLOC_HARDER))
				reserve_highatomic_block(page, zone, order);
			return page;
		}
	}
	return NULL;
}

struct page *zonelist_take_pages(gfp_t gfp, unsigned int order, unsigned int alloc_flags,
				 const struct alloc_context *ac)
{
	return zonelist_take_pages_inline(gfp, order, alloc_flags, ac);
}

namespace {
// A request's zones and first-try flags, from its (masked) flags.
__always_inline unsigned int prepare_alloc_context(gfp_t gfp, int preferred_nid, nodemask_t *nodemask,
						   struct alloc_context *ac)
{
	ac->zonelist = &NODE_DATA(preferred_nid)->node_zonelists[0];
	ac->nodemask = nodemask;
	ac->highest_zone_index = gfp_zone(gfp);
	ac->migratetype = gfp_migratetype(gfp);
	ac->spread_dirty = gfp & __GFP_WRITE;
	// Must come after the zone index is set, as the lookup depends on it. The entry is both the
	// start of the walk and the source of the index into lowmem_reserve.
	ac->first_zoneref = first_zones_zonelist(ac->zonelist, (int)ac->highest_zone_index);

	unsigned int alloc_flags = PGALLOC_WMARK_LOW;
	if (ac->migratetype == MIGRATE_MOVABLE && (gfp & __GFP_CMA))
		alloc_flags |= PGALLOC_CMA;
	if (gfp & __GFP_KSWAPD_RECLAIM)
		alloc_flags |= PGALLOC_KSWAPD;
	return alloc_flags;
}

// Every request but an order-0 one whose first try succeeds: the first try (unless the
// caller made it already, with the same context) and then the slow path. Out of line, so
// that the common case keeps its context in registers.
noinline struct page *alloc_pages_general(gfp_t gfp, unsigned int order, int preferred_nid, nodemask_t *nodemask,
					   bool first_tried)
{
	struct alloc_context ac = {};
	unsigned int alloc_flags = prepare_alloc_context(gfp, preferred_nid, nodemask, &ac);
	struct page *page = first_tried ? NULL : zonelist_take_pages(gfp, order, alloc_flags, &ac);
	if (!page) {
		// Spreading dirty pages over nodes is only a preference; the slow path may use nodes over
		// their dirty limit rather than fail.
		ac.spread_dirty = false;
		page = alloc_pages_slow(current_gfp_context(gfp), order, &ac);
	}
	return page;
}
} // namespace

struct page *__alloc_pages_nodemask(gfp_t gfp, unsigned int order, int preferred_nid, nodemask_t *nodemask)
{
	if (unlikely(order >= MAX_ORDER)) {
		WARN_ON_ONCE(!(gfp & __GFP_NOWARN));
		return NULL;
	}
	// Must precede every use of the flags, so that boot requests never reach reclaim.
	gfp &= gfp_allowed_mask;
	struct page *page;
	int migratetype;
	// One page is the common request: its first try is compiled here for order 0.
	if (likely(order == 0)) {
		struct alloc_context ac = {};
		unsigned int alloc_flags = prepare_alloc_context(gfp, preferred_nid, nodemask, &ac);
		migratetype = ac.migratetype;
		page = zonelist_take_pages_inline(gfp, 0, alloc_flags, &ac);
		if (unlikely(!page))
			page = alloc_pages_general(gfp, 0, preferred_nid, nodemask, true);
	} else {
		page = alloc_pages_general(gfp, order, preferred_nid, nodemask, false);
		// Only the trace event needs the type here, so it is worked out only while tracing is on.
		migratetype = trace_mm_page_alloc_enabled() ? gfp_migratetype(gfp) : 0;
	}
	// An accounted page its group cannot take is no page at all.
	if (memcg_kmem_enabled() && (gfp & __GFP_ACCOUNT) && page &&
	    unlikely(__memcg_kmem_charge(page, gfp, (int)order) != 0)) {
		__free_pages(page, order);
		page = NULL;
	}
	trace_mm_page_alloc(page, order, gfp, migratetype);
	return page;
}

unsigned long __get_free_pages(gfp_t gfp, unsigned int order)
{
	// The caller gets an address instead of a page, so the page must have a permanent kernel
	// mapping, which highmem pages lack. Failure is reported as 0.
	struct page *page = alloc_pages(gfp & ~__GFP_HIGHMEM, order);
	return page ? (unsigned long)page_address(page) : 0;
}

unsigned long get_zeroed_page(gfp_t gfp) { return __get_free_pages(gfp | __GFP_ZERO, 0); }

namespace {
// Trims a power-of-two block to the pages that size needs. With 4 KB pages, 20000 bytes arrive as
// an order-3 block of 8 pages; 5 are kept and 3 freed. Address 0 passes through as NULL.
void *make_alloc_exact(unsigned long addr, unsigned int order, size_t size)
{
	if (addr) {
		unsigned long end = addr + (PAGE_SIZE << order);
		unsigned long used = addr + PAGE_ALIGN(size);
		// After the split each page has its own reference count and can be freed alone, both here
		// and in free_pages_exact.
		split_page(virt_to_page((void *)addr), order);
		for (; used < end; used += PAGE_SIZE)
			free_page(used);
	}
	return (void *)addr;
}
} // namespace

void *alloc_pages_exact(size_t size, gfp_t gfp)
{
	// The block is split into single pages: it cannot be compound.
	if (WARN_ON_ONCE(gfp & __GFP_COMP))
		gfp &= ~__GFP_COMP;
	// Size 0 fails quietly; a size above the largest buddy block fails with a warning unless
	// __GFP_NOWARN is set.
	if (!size || size > (PAGE_SIZE << (MAX_ORDER - 1))) {
		WARN_ON_ONCE(size && !(gfp & __GFP_NOWARN));
		return NULL;
	}
	unsigned int order = get_order(size);
	return make_alloc_exact(__get_free_pages(gfp, order), order, size);
}

void *alloc_pages_exact_nid(int nid, size_t size, gfp_t gfp)
{
	if (WARN_ON_ONCE(gfp & __GFP_COMP))
		gfp &= ~__GFP_COMP;
	if (!size || size > (PAGE_SIZE << (MAX_ORDER - 1)))
		return NULL;
	unsigned int order = get_order(size);
	struct page *p = alloc_pages_node(nid, gfp, order);
	return p ? make_alloc_exact((unsigned long)page_address(p), order, size) : NULL;
}

// size must be the one given at allocation: the tail beyond it was already freed then, so a larger
// value would free pages that belong to others.
void free_pages_exact(void *virt, size_t size)
{
	unsigned long addr = (unsigned long)virt, end = addr + PAGE_ALIGN(size);
	for (; addr < end; addr += PAGE_SIZE)
		free_page(addr);
}

void warn_alloc(gfp_t gfp, nodemask_t *nodemask, const char *fmt, ...)
{
	// One report per interval. The limiter is asked last in the test below, so requests that are
	// silent anyway do not use up the allowance.
	static DEFINE_RATELIMIT_STATE(nopage_rs, 2500, 1);
	// There is no DMA zone whose exhaustion anyone could act on.
	if ((gfp & __GFP_NOWARN) || (gfp & __GFP_DMA) || !___ratelimit(&nopage_rs, "warn_alloc"))
		return;
	struct va_format vaf;
	va_list args;
	va_start(args, fmt);
	vaf.fmt = fmt;
	// %pV prints the caller's format through this pointer, so args must stay valid until after the
	// pr_warn calls.
	vaf.va = &args;
	if (nodemask)
		pr_warn("%s: %pV, mode:%#x(%pGg), nodemask=%*pbl", current->comm, &vaf, gfp, &gfp, MAX_NUMNODES_BITS,
			nodemask->bits);
	else
		pr_warn("%s: %pV, mode:%#x(%pGg), nodemask=(null)", current->comm, &vaf, gfp, &gfp);
	va_end(args);
	pr_cont("\n");
	dump_stack();

	// The dump is normally confined to the nodes the request may use. The filter is lifted where
	// the request could go beyond them, as with reserves or in an interrupt.
	unsigned int filter = SHOW_MEM_FILTER_NODES;
	if (!(gfp & __GFP_NOMEMALLOC) &&
	    (tsk_is_oom_victim(current) || (current->flags & (PF_MEMALLOC | PF_EXITING))))
		filter &= ~SHOW_MEM_FILTER_NODES;
	if (in_interrupt() || !(gfp & __GFP_DIRECT_RECLAIM))
		filter &= ~SHOW_MEM_FILTER_NODES;
	show_mem(filter, nodemask);
	show_mem_call_notifiers();
}

// lowmem_reserve[j] of a zone is what it withholds from requests that could have used zone j.
// Going down from j, managed sums the pages of the zones above the lower one: with 320,000 pages
// above and a ratio of 32, the lower zone holds back 10,000. Its own entry is 0.
void setup_lowmem_reserves(void)
{
	struct pglist_data *pgdat = &contig_page_data;
	for (int j = 0; j < MAX_NR_ZONES; j++) {
		struct zone *zone = &pgdat->node_zones[j];
		unsigned long managed = zone_managed_pages(zone);
		zone->lowmem_reserve[j] = 0;
		for (int idx = j; idx;) {
			idx--;
			struct zone *lower = &pgdat->node_zones[idx];
			if (sysctl_lowmem_reserve_ratio[idx] < 1) {
				// Written back, so a negative setting reads as 0 afterwards; testing for it also
				// avoids a division by zero.
				sysctl_lowmem_reserve_ratio[idx] = 0;
				lower->lowmem_reserve[j] = 0;
			} else {
				lower->lowmem_reserve[j] = (long)(managed / (unsigned long)sysctl_lowmem_reserve_ratio[idx]);
			}
			managed += zone_managed_pages(lower);
		}
	}

	// What each zone keeps from user space: its largest reserve plus its high mark.
	unsigned long total = 0;
	pgdat->totalreserve_pages = 0;
	for (int i = 0; i < MAX_NR_ZONES; i++) {
		struct zone *zone = &pgdat->node_zones[i];
		long max = 0;
		for (int j = i; j < MAX_NR_ZONES; j++)
			if (zone->lowmem_reserve[j] > max)
				max = zone->lowmem_reserve[j];
		unsigned long reserve = (unsigned long)max + high_wmark_pages(zone);
		// A zone cannot keep back more than it has, so small zones do not inflate the total.
		reserve = min(reserve, zone_managed_pages(zone));
		pgdat->totalreserve_pages += reserve;
		total += reserve;
	}
	totalreserve_pages = total;
}

// Shares min_free_kbytes among the zones by size and sets the other marks above it. With 4 KB
// pages, 8192 KB is 2048 pages; a zone with 500,000 of 1,000,000 pages gets min 1024. The gap is
// the larger of 1024 / 4 = 256 and 0.1% = 500, so without extra pages low is 1524 and high 2024.
void setup_per_zone_wmarks(void)
{
	unsigned long pages_min = (unsigned long)min_free_kbytes >> (PAGE_SHIFT - 10);
	unsigned long pages_low = (unsigned long)extra_free_kbytes >> (PAGE_SHIFT - 10);
	unsigned long lowmem_pages = 0;
	struct zone *zone;

	spin_lock(&wmark_lock);
	for_each_zone(zone)
		lowmem_pages += zone_managed_pages(zone);
	for_each_zone(zone) {
		unsigned long flags, managed = zone_managed_pages(zone);
		spin_lock_irqsave(&zone->lock, flags);
		// The product is formed in 64 bits so that it does not overflow on large zones.
		u64 min = lowmem_pages ? (u64)pages_min * managed / lowmem_pages : 0;
		u64 extra = vm_total_pages ? (u64)pages_low * managed / vm_total_pages : 0;
		u64 gap = max((u64)(min >> 2), (u64)mult_frac(managed, (unsigned long)watermark_scale_factor, 10000));
		zone->_watermark[WMARK_MIN] = min;
		zone->_watermark[WMARK_LOW] = min + extra + gap;
		zone->_watermark[WMARK_HIGH] = min + extra + 2 * gap;
		// A boost was measured against the old marks, so it is dropped with them.
		zone->watermark_boost = 0;
		spin_unlock_irqrestore(&zone->lock, flags);
	}
	// Must follow the loop, as the reserve totals include the new high marks.
	setup_lowmem_reserves();
	spin_unlock(&wmark_lock);
}

// The default minimum is the square root of 16 times the memory in KB, so it grows more slowly
// than memory: 4 GB is 4,194,304 KB and gives 8192 KB. The result is kept within 128 and 65536. A
// user value at least as large as the computed one stays in force.
int init_per_zone_wmark_min(void)
{
	unsigned long lowmem_kbytes = nr_free_buffer_pages() * (PAGE_SIZE >> 10);
	int new_min = (int)int_sqrt(lowmem_kbytes * 16);
	if (new_min > min_free_kbytes_user)
		min_free_kbytes = clamp(new_min, 128, 65536);
	else
		pr_warn("min_free_kbytes is not updated to %d because user defined value %d is preferred\n", new_min,
			min_free_kbytes_user);
	setup_per_zone_wmarks();
	refresh_zone_stat_thresholds();
	setup_lowmem_reserves();
	return 0;
}
postcore_initcall(init_per_zone_wmark_min);

// Serves both min_free_kbytes and extra_free_kbytes. A write to either records the current minimum
// as the user's choice, which init_per_zone_wmark_min then respects, and recomputes all marks.
int min_free_kbytes_sysctl_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	int rc = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
	if (rc)
		return rc;
	if (write) {
		min_free_kbytes_user = min_free_kbytes;
		setup_per_zone_wmarks();
	}
	return 0;
}

int watermark_boost_factor_sysctl_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp,
					  loff_t *ppos)
{
	// Nothing is recomputed, since none of the marks set in setup_per_zone_wmarks depends on this
	// factor.
	return proc_dointvec_minmax(table, write, buffer, lenp, ppos);
}

int watermark_scale_factor_sysctl_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp,
					  loff_t *ppos)
{
	int rc = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
	if (rc)
		return rc;
	if (write)
		setup_per_zone_wmarks();
	return 0;
}

int lowmem_reserve_ratio_sysctl_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp,
					loff_t *ppos)
{
	int rc = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
	// Runs on reads and failed writes too. The reserves derive only from the current ratios and
	// zone sizes, so repeating it with nothing changed gives the same values.
	setup_lowmem_reserves();
	return rc;
}

int kswapd_threads_sysctl_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	int rc = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
	if (rc)
		return rc;
	// Only an accepted write gets here, and the table limits it to 1 to 16 threads.
	if (write)
		update_kswapd_threads();
	return 0;
}

namespace {
// The table takes its limits by address, so they must be variables rather than constants.
int zero = 0, one = 1, sixteen = 16, one_thousand = 1000;
} // namespace

// The last two fields are the lower and upper limits; NULL means none. lowmem_reserve_ratio gives
// the size of the whole array, so one entry carries a value for each zone. The empty entry ends
// the table and must stay last.
struct ctl_table page_alloc_vm_table[] = {
	{"min_free_kbytes", &min_free_kbytes, sizeof(int), 0644, NULL, min_free_kbytes_sysctl_handler, nullptr, &zero, NULL},
	{"extra_free_kbytes", &extra_free_kbytes, sizeof(int), 0644, NULL, min_free_kbytes_sysctl_handler, nullptr, &zero, NULL},
	{"watermark_scale_factor", &watermark_scale_factor, sizeof(int), 0644, NULL,
	 watermark_scale_factor_sysctl_handler, nullptr, &one, &one_thousand},
	{"watermark_boost_factor", &watermark_boost_factor, sizeof(int), 0644, NULL,
	 watermark_boost_factor_sysctl_handler, nullptr, &zero, NULL},
	{"lowmem_reserve_ratio", sysctl_lowmem_reserve_ratio, sizeof(sysctl_lowmem_reserve_ratio), 0644, NULL,
	 lowmem_reserve_ratio_sysctl_handler, nullptr, NULL, NULL},
	{"kswapd_threads", &kswapd_threads, sizeof(int), 0644, NULL, kswapd_threads_sysctl_handler, nullptr, &one, &sixteen},
	{"percpu_pagelist_fraction", &percpu_pagelist_fraction, sizeof(int), 0644, NULL,
	 percpu_pagelist_fraction_sysctl_handler, nullptr, &zero, NULL},
	{},
};
