// Who reclaims, when and how much: one pass over a node (the lruvec, then the object
// caches), direct reclaim of an allocation that failed its watermark with the throttling of
// direct reclaimers while the node's reserve is low, the cgroup entries, and the kswapd
// threads that keep each node above its high watermarks in the background.
#include "vmscan_internal.h"

#include <ombri/backing-dev.h>
#include <ombri/compaction.h>
#include <ombri/cpuhotplug.h>
#include <ombri/cpumask.h>
#include <ombri/freezer.h>
#include <ombri/init.h>
#include <ombri/kthread.h>
#include <ombri/memcontrol.h>
#include <ombri/mm.h>
#include <ombri/mutex.h>
#include <ombri/page_alloc.h>
#include <ombri/panic.h>
#include <ombri/printk.h>
#include <ombri/psi.h>
#include <ombri/sched.h>
#include <ombri/signal.h>
#include <ombri/topology.h>
#include <ombri/vmstat.h>
#include <ombri/wait.h>
#include <ombri/writeback.h>

#include "internal.h"

#define TRACE_EVENT_CREATE
#include <trace/events/vmscan_entry.h>

// Ceiling for kswapd_failures. At this count the node is taken as hopeless: throttled allocators
// are let through, kswapd may sleep whatever the watermarks say, and wakeup_kswapd leaves it
// asleep. A reclaim_node call that frees anything, direct reclaim included, sets the count back to
// zero.
#define MAX_RECLAIM_RETRIES 16

// The count asked for; kswapd_threads_running is the count last reached. Both kswapd_run and
// update_kswapd_threads leave the two equal, even when a thread failed to start.
int kswapd_threads = 1;
int kswapd_threads_running = 1;
struct kswapd_node kswapd_nodes[MAX_NUMNODES];
struct task_struct *(*kswapd_create_hook)(int (*fn)(void *), void *data, int nid, const char *name);

struct kswapd_node *kswapd_of(int nid) { return &kswapd_nodes[nid]; }

namespace {

// The queues are set up once, before anything may wait on them.
void kswapd_node_setup(struct kswapd_node *k)
{
	// Initialising a queue again would lose whoever already waits on it. Both kswapd_run and
	// throttle_direct_reclaimer call this, in either order.
	if (k->initialised)
		return;
	init_waitqueue_head(&k->kswapd_wait);
	init_waitqueue_head(&k->pfmemalloc_wait);
	k->initialised = true;
}

bool is_global(struct reclaim_control *rc) { return !rc->target_memcg; }

/* ---- node reclaim ---- */

void snapshot_refault_counts(struct mem_cgroup *target, struct pglist_data *pgdat)
{
	struct mem_cgroup *memcg = mem_cgroup_iter(target, NULL);
	if (!memcg) {
		pgdat->__lruvec.refaults = node_page_state(pgdat, WORKINGSET_ACTIVATE);
		return;
	}
	do {
		mem_cgroup_lruvec(memcg, pgdat)->refaults = node_page_state(pgdat, WORKINGSET_ACTIVATE);
	} while ((memcg = mem_cgroup_iter(target, memcg)));
}

// Here nr_reclaimed is the gain of the last round alone. An order above PAGE_ALLOC_COSTLY_ORDER
// qualifies at any priority; a smaller nonzero one only at priority 9 or below, since DEF_PRIORITY
// - 2 is 10.
bool should_continue_reclaim(struct pglist_data *pgdat, unsigned long nr_reclaimed, struct reclaim_control *rc)
{
	// Only for compaction's sake: a large order wants enough free pages for it to run.
	if (!rc->order || (rc->order <= PAGE_ALLOC_COSTLY_ORDER && rc->priority >= DEF_PRIORITY - 2))
		return false;
	// A round that freed nothing ends the loop in reclaim_node, which has no other bound.
	if (!nr_reclaimed)
		return false;
	for (int z = 0; z <= rc->reclaim_idx; z++) {
		struct zone *zone = &pgdat->node_zones[z];
		if (!managed_zone(zone))
			continue;
		// One zone that can already satisfy the order, or where compaction can run, is enough to
		// stop.
		switch (compaction_suitable(zone, rc->order, 0, rc->reclaim_idx)) {
		case COMPACT_SUCCESS:
		case COMPACT_CONTINUE:
			return false;
		default:
			break;
		}
	}
	// For order 9 this is 1024 pages, so another round needs more than 1024 inactive ones.
	// Anonymous pages count only while swap has room, as they could not be evicted otherwise.
	unsigned long pages_for_compaction = 2UL << rc->order;
	unsigned long inactive = node_page_state(pgdat, NR_INACTIVE_FILE);
	if (get_nr_swap_pages() > 0)
		inactive += node_page_state(pgdat, NR_INACTIVE_ANON);
	return inactive > pages_for_compaction;
}

bool reclaim_node(struct pglist_data *pgdat, struct reclaim_control *rc)
{
	// The counts in rc run on across rounds and nodes, so each round saves them at its start and
	// works with the differences.
	struct reclaim_state *reclaim_state = current->reclaim_state;
	unsigned long nr_reclaimed, nr_scanned;
	bool reclaimable = false;

	do {
		struct mem_cgroup *root = rc->target_memcg;
		// Cleared each round because the node flags below are judged from this round's pages
		// alone.
		rc->totals = {};
		nr_reclaimed = rc->nr_reclaimed;
		nr_scanned = rc->nr_scanned;

		// Every group below the root in turn, each on its own lists; without groups the
		// root's lists are the node's.
		struct mem_cgroup *memcg = mem_cgroup_iter(root, NULL);
		// Remembers that the iterator gave nothing: the body then runs once for the root and the
		// iterator is not asked again.
		bool groups = memcg != NULL;
		if (!groups)
			memcg = root;
		do {
			switch (mem_cgroup_protected(root, memcg)) {
			// Groups under their minimum are passed over even on the retry that sets
			// reclaim_low_protected.
			case MEMCG_PROT_MIN:
				break;
			case MEMCG_PROT_LOW:
				if (!rc->reclaim_low_protected) {
					// Lets direct_reclaim_loop tell "nothing left to take" from "only protected
					// groups left" and try once more. kswapd never sets reclaim_low_protected, so
					// it leaves these groups alone.
					rc->low_protected_skipped = 1;
					break;
				}
				memcg_memory_event(memcg, MEMCG_LOW);
				[[fallthrough]];
			case MEMCG_PROT_NONE: {
				unsigned long reclaimed = rc->nr_reclaimed, scanned = rc->nr_scanned;
				reclaim_lruvec(pgdat, memcg, rc);
				// What the caches free comes back as pages through the reclaim state.
				shrink_slab(rc->gfp_mask, pgdat->node_id, memcg, rc->priority);
				vmpressure(rc->gfp_mask, memcg, false, rc->nr_scanned - scanned,
					   rc->nr_reclaimed - reclaimed);
				break;
			}
			}
		} while (groups && (memcg = mem_cgroup_iter(root, memcg)));
		if (reclaim_state) {
			// Credited once after the walk, then zeroed so that the next round does not count the
			// same pages again. The per-group pressure reports above therefore do not include
			// them.
			rc->nr_reclaimed += reclaim_state->reclaimed_slab;
			reclaim_state->reclaimed_slab = 0;
		}
		vmpressure(rc->gfp_mask, rc->target_memcg, true, rc->nr_scanned - nr_scanned,
			   rc->nr_reclaimed - nr_reclaimed);
		if (rc->nr_reclaimed - nr_reclaimed)
			reclaimable = true;

		// Only kswapd sets these flags here; direct reclaimers just read PGDAT_CONGESTED below.
		// They stay set until kswapd_ready_to_sleep finds the node balanced. The writeback test
		// wants every page taken: 32 of 32 sets the flag, 31 of 32 does not.
		if (current_is_kswapd()) {
			if (rc->totals.nr_writeback && rc->totals.nr_writeback == rc->totals.nr_taken)
				set_bit(PGDAT_WRITEBACK, &pgdat->flags);
			if (rc->totals.nr_dirty && rc->totals.nr_dirty == rc->totals.nr_congested)
				set_bit(PGDAT_CONGESTED, &pgdat->flags);
			if (rc->totals.nr_unqueued_dirty == rc->totals.nr_file_taken)
				set_bit(PGDAT_DIRTY, &pgdat->flags);
			// Pages under writeback came round again: wait for some of them to end.
			if (rc->totals.nr_immediate)
				congestion_wait(BLK_RW_ASYNC, HZ / 10);
		}
		if (!rc->for_hibernation && !current_is_kswapd() && test_bit(PGDAT_CONGESTED, &pgdat->flags))
			wait_iff_congested(BLK_RW_ASYNC, HZ / 10);
	} while (should_continue_reclaim(pgdat, rc->nr_reclaimed - nr_reclaimed, rc));

	if (reclaimable)
		pgdat->kswapd_failures = 0;
	return reclaimable;
}

/* ---- direct reclaim ---- */

bool compaction_ready(struct zone *zone, struct reclaim_control *rc)
{
	// Success means the order could be allocated already, skipped means too little is free for
	// compaction to work. In between, the zone must hold its high watermark plus twice the block,
	// which for order 9 is 1024 pages more.
	enum compact_result suitable = compaction_suitable(zone, rc->order, 0, rc->reclaim_idx);
	if (suitable == COMPACT_SUCCESS)
		return true;
	if (suitable == COMPACT_SKIPPED)
		return false;
	unsigned long watermark = high_wmark_pages(zone) + (2UL << rc->order);
	return zone_watermark_ok_safe(zone, 0, watermark, rc->reclaim_idx);
}

void reclaim_zonelist(struct zonelist *zonelist, struct reclaim_control *rc)
{
	struct zoneref *z;
	struct zone *zone;
	struct pglist_data *last_pgdat = NULL;
	// No buffer-head layer exists to go over its limit: the mask is the caller's.
	z = first_zones_zonelist(zonelist, rc->reclaim_idx);
	for_next_zone_zonelist(zone, z, rc->reclaim_idx) {
		// The compaction test comes before the test for a repeated node so that each zone gets its
		// own verdict, while soft-limit reclaim comes after it and runs once per node.
		if (is_global(rc)) {
			if (rc->order > PAGE_ALLOC_COSTLY_ORDER && compaction_ready(zone, rc)) {
				rc->compaction_can_run = 1;
				continue;
			}
			if (zone->zone_pgdat == last_pgdat)
				continue;
			unsigned long nr_soft_scanned = 0;
			rc->nr_reclaimed += mem_cgroup_soft_limit_reclaim(zone->zone_pgdat, rc->order, rc->gfp_mask,
									  &nr_soft_scanned);
			rc->nr_scanned += nr_soft_scanned;
		}
		// Reclaim works on whole nodes but the list names zones. Comparing with the last node
		// alone is enough as long as the zones of a node stand next to each other in the list.
		// Cgroup reclaim skips the block above, hence the second test.
		if (zone->zone_pgdat == last_pgdat)
			continue;
		last_pgdat = zone->zone_pgdat;
		reclaim_node(zone->zone_pgdat, rc);
	}
}

// Returns the pages freed, even if short of the goal, 1 if nothing was freed but compaction can
// run, or 0 if there was no progress at all.
unsigned long direct_reclaim_loop(struct zonelist *zonelist, struct reclaim_control *rc)
{
	// The loop leaves the priority at -1 when it runs out, so the retry needs the starting value.
	int initial_priority = rc->priority;
retry:
	if (is_global(rc))
		__count_zid_vm_events(ALLOCSTALL, rc->reclaim_idx, 1);
	// From DEF_PRIORITY this makes at most 13 passes, 12 down to 0, each pressing harder. Under
	// laptop_mode writing starts out forbidden; the pass at priority 9 lifts that at its end, so
	// the one at 8 is the first that may write.
	do {
		vmpressure_prio(rc->gfp_mask, rc->target_memcg, rc->priority);
		// Only the scan count restarts; nr_reclaimed adds up over the passes, and it is that sum
		// which must reach the goal.
		rc->nr_scanned = 0;
		reclaim_zonelist(zonelist, rc);
		if (rc->nr_reclaimed >= rc->reclaim_goal)
			break;
		if (rc->compaction_can_run)
			break;
		// Writing a page from reclaim costs more than it frees, until it must.
		if (rc->priority < DEF_PRIORITY - 2)
			rc->allow_write = 1;
	} while (--rc->priority >= 0);

	struct zoneref *z = first_zones_zonelist(zonelist, rc->reclaim_idx);
	struct zone *zone;
	struct pglist_data *last_pgdat = NULL;
	for_next_zone_zonelist(zone, z, rc->reclaim_idx) {
		if (zone->zone_pgdat == last_pgdat)
			continue;
		last_pgdat = zone->zone_pgdat;
		snapshot_refault_counts(rc->target_memcg, zone->zone_pgdat);
	}
	if (rc->nr_reclaimed)
		return rc->nr_reclaimed;
	if (rc->compaction_can_run)
		return 1;
	// Only protected groups had pages: take from them after all.
	if (rc->low_protected_skipped) {
		// This happens at most once: with reclaim_low_protected set, reclaim_node no longer
		// records a skip.
		rc->priority = (s8)initial_priority;
		rc->reclaim_low_protected = 1;
		rc->low_protected_skipped = 0;
		goto retry;
	}
	return 0;
}

} // namespace

// True means direct reclaimers need not wait. It is also the wake condition of the throttled ones,
// and a false answer has a side effect: it wakes kswapd if that is asleep.
bool pfmemalloc_reserve_ok(struct pglist_data *pgdat)
{
	struct kswapd_node *k = kswapd_of(pgdat->node_id);
	unsigned long pfmemalloc_reserve = 0, free_pages = 0;

	// A hopeless node cannot be helped by making its allocators wait.
	if (pgdat->kswapd_failures >= MAX_RECLAIM_RETRIES)
		return true;
	for (int i = 0; i <= ZONE_NORMAL; i++) {
		struct zone *zone = &pgdat->node_zones[i];
		if (!managed_zone(zone))
			continue;
		// A zone with nothing to reclaim is left out of both sums, as waiting for kswapd would not
		// refill it.
		if (!zone_reclaimable_pages(zone))
			continue;
		pfmemalloc_reserve += min_wmark_pages(zone);
		free_pages += zone_page_state(zone, NR_FREE_PAGES);
	}
	// With no zone counted the comparison below would be 0 > 0, and callers would wait for a
	// reserve that does not exist.
	if (!pfmemalloc_reserve)
		return true;
	// With minimum watermarks adding up to 1000 pages, 501 free pages pass and 500 do not.
	bool wmark_ok = free_pages > pfmemalloc_reserve / 2;
	// The nodes start out zeroed, so the queue may not be looked at before kswapd_node_setup has
	// run.
	if (!wmark_ok && k->initialised && waitqueue_active(&k->kswapd_wait)) {
		// Limits the request to the zones summed above, so that kswapd balances those the waiters
		// depend on.
		if (pgdat->kswapd_classzone_idx > ZONE_NORMAL)
			pgdat->kswapd_classzone_idx = ZONE_NORMAL;
		wake_up_interruptible(&k->kswapd_wait);
	}
	return wmark_ok;
}

// Returns true only if a fatal signal is pending after the wait. A task already dying on entry
// gets false and goes on to reclaim.
bool throttle_direct_reclaimer(gfp_t gfp_mask, struct zonelist *zonelist, nodemask_t *nodemask)
{
	// Kernel threads may be what frees the reserve; a dying task frees memory by dying.
	if (current->flags & PF_KTHREAD)
		goto out;
	if (fatal_signal_pending(current))
		goto out;
	{
		struct pglist_data *pgdat = NULL;
		struct zoneref *z = first_zones_zonelist(zonelist, gfp_zone(gfp_mask));
		struct zone *zone;
		for_next_zone_zonelist(zone, z, gfp_zone(gfp_mask)) {
			// Only the node of the first zone at or below ZONE_NORMAL is judged; the loop ends
			// there either way.
			if (zone_idx(zone) > ZONE_NORMAL)
				continue;
			pgdat = zone->zone_pgdat;
			if (pfmemalloc_reserve_ok(pgdat))
				goto out;
			break;
		}
		if (!pgdat)
			goto out;
		struct kswapd_node *k = kswapd_of(pgdat->node_id);
		kswapd_node_setup(k);
		count_vm_event(PGSCAN_DIRECT_THROTTLE);
		// Without __GFP_FS the caller may hold what kswapd needs: wait a bounded time.
		if (!(gfp_mask & __GFP_FS)) {
			// Timeout, signal and refilled reserve are treated alike: only a fatal signal matters
			// afterwards.
			wait_event_interruptible_timeout(k->pfmemalloc_wait, pfmemalloc_reserve_ok(pgdat), HZ);
			goto check_pending;
		}
		// No time limit here, so this relies on the wake-ups in kswapd_balance_node and
		// kswapd_ready_to_sleep; without them only a fatal signal ends the wait.
		wait_event_killable(k->pfmemalloc_wait, pfmemalloc_reserve_ok(pgdat));
	}
check_pending:
	if (fatal_signal_pending(current))
		return true;
out:
	return false;
}

unsigned long try_to_free_pages(struct zonelist *zonelist, int order, gfp_t gfp_mask, nodemask_t *nodemask)
{
	struct reclaim_control rc = {};
	rc.reclaim_goal = SWAP_CLUSTER_MAX;
	rc.gfp_mask = current_gfp_context(gfp_mask);
	rc.reclaim_idx = (s8)gfp_zone(gfp_mask);
	rc.order = (s8)order;
	rc.allowed_nodes = nodemask;
	rc.priority = DEF_PRIORITY;
	rc.allow_write = !laptop_mode;
	rc.allow_unmap = 1;
	rc.allow_swap = 1;

	// The 1 counts no page; being nonzero, it keeps the caller from reading this as failed reclaim
	// while the task is on its way out.
	if (throttle_direct_reclaimer(rc.gfp_mask, zonelist, nodemask))
		return 1;
	// The state lives in rc on this stack, so the pointer must be cleared before returning. Nested
	// reclaim would replace the outer pointer and then clear it, which the assertion catches.
	RECLAIM_ASSERT(!current->reclaim_state);
	current->reclaim_state = &rc.reclaim_state;
	trace_mm_vmscan_direct_reclaim_begin(order, rc.gfp_mask);
	unsigned long nr_reclaimed = direct_reclaim_loop(zonelist, &rc);
	trace_mm_vmscan_direct_reclaim_end(nr_reclaimed);
	current->reclaim_state = NULL;
	return nr_reclaimed;
}

/* ---- cgroup reclaim ---- */

namespace {

// The flags that shape how a reclaimer may reclaim, and those cgroup reclaim always adds
// (its pages may be anywhere, movable or not).
constexpr gfp_t GFP_RECLAIM_BEHAVIOUR = (gfp_t)0xbeee0;
constexpr gfp_t GFP_MEMCG_RECLAIM_ZONES = (gfp_t)0x10000a;

} // namespace

// Goes straight to reclaim_lruvec for one group on one node, so the protection test, the slab
// shrinking and the pressure reports of reclaim_node do not take place. The scan count is stored
// in nr_scanned, not added to it.
unsigned long mem_cgroup_shrink_node(struct mem_cgroup *memcg, gfp_t gfp_mask, bool noswap, struct pglist_data *pgdat,
				     unsigned long *nr_scanned)
{
	struct reclaim_control rc = {};
	rc.reclaim_goal = SWAP_CLUSTER_MAX;
	rc.target_memcg = memcg;
	rc.allow_write = !laptop_mode;
	rc.allow_unmap = 1;
	rc.allow_swap = !noswap;
	rc.reclaim_idx = MAX_NR_ZONES - 1;
	rc.gfp_mask = (current_gfp_context(gfp_mask) & GFP_RECLAIM_BEHAVIOUR) | GFP_MEMCG_RECLAIM_ZONES;
	// Soft-limit reclaim scans the group's whole lists at once.
	rc.priority = 0;
	trace_mm_vmscan_memcg_softlimit_reclaim_begin(rc.order, rc.gfp_mask);
	reclaim_lruvec(pgdat, memcg, &rc);
	trace_mm_vmscan_memcg_softlimit_reclaim_end(rc.nr_reclaimed);
	*nr_scanned = rc.nr_scanned;
	return rc.nr_reclaimed;
}

unsigned long try_to_free_mem_cgroup_pages(struct mem_cgroup *memcg, unsigned long nr_pages, gfp_t gfp_mask,
					   bool may_swap)
{
	struct reclaim_control rc = {};
	// A request for 1 page still aims at 32, so the result can exceed nr_pages; it can also fall
	// short.
	rc.reclaim_goal = max(nr_pages, SWAP_CLUSTER_MAX);
	rc.gfp_mask = (current_gfp_context(gfp_mask) & GFP_RECLAIM_BEHAVIOUR) | GFP_MEMCG_RECLAIM_ZONES;
	rc.reclaim_idx = MAX_NR_ZONES - 1;
	rc.target_memcg = memcg;
	rc.priority = DEF_PRIORITY;
	rc.allow_write = !laptop_mode;
	rc.allow_unmap = 1;
	rc.allow_swap = may_swap;
	unsigned long pflags;
	unsigned int noreclaim_flag;

	RECLAIM_ASSERT(!current->reclaim_state);
	current->reclaim_state = &rc.reclaim_state;
	trace_mm_vmscan_memcg_reclaim_begin(0, rc.gfp_mask);
	psi_memstall_enter(&pflags);
	// Keeps just this one bit, so that a caller which already had PF_MEMALLOC still has it
	// afterwards. While set, it keeps allocations made during reclaim from entering reclaim
	// themselves.
	noreclaim_flag = current->flags & PF_MEMALLOC;
	current->flags |= PF_MEMALLOC;
	unsigned long nr_reclaimed = direct_reclaim_loop(&NODE_DATA(0)->node_zonelists[0], &rc);
	current->flags = (current->flags & ~PF_MEMALLOC) | noreclaim_flag;
	psi_memstall_leave(&pflags);
	trace_mm_vmscan_memcg_reclaim_end(nr_reclaimed);
	current->reclaim_state = NULL;
	return nr_reclaimed;
}

/* ---- kswapd ---- */

bool kswapd_node_balanced(struct pglist_data *pgdat, int order, int classzone_idx)
{
	bool any_managed = false;
	for (int i = 0; i <= classzone_idx; i++) {
		struct zone *zone = pgdat->node_zones + i;
		if (!managed_zone(zone))
			continue;
		any_managed = true;
		// One zone at its high watermark is enough, since a request for classzone_idx can be
		// served from any zone up to it.
		if (zone_watermark_ok_safe(zone, (unsigned)order, high_wmark_pages(zone), classzone_idx))
			return true;
	}
	// A node with no zone to balance is balanced: kswapd must not spin on it.
	return !any_managed;
}

namespace {

void clear_pgdat_congested(struct pglist_data *pgdat)
{
	clear_bit(PGDAT_CONGESTED, &pgdat->flags);
	clear_bit(PGDAT_DIRTY, &pgdat->flags);
	clear_bit(PGDAT_WRITEBACK, &pgdat->flags);
}

bool kswapd_ready_to_sleep(struct pglist_data *pgdat, int order, int classzone_idx)
{
	struct kswapd_node *k = kswapd_of(pgdat->node_id);
	// Throttled allocators wait for kswapd; it will not help them once asleep.
	if (waitqueue_active(&k->pfmemalloc_wait))
		wake_up_all(&k->pfmemalloc_wait);
	// A hopeless node may sleep too, but keeps its congestion flags, as nothing shows that they no
	// longer hold.
	if (pgdat->kswapd_failures >= MAX_RECLAIM_RETRIES)
		return true;
	if (kswapd_node_balanced(pgdat, order, classzone_idx)) {
		clear_pgdat_congested(pgdat);
		return true;
	}
	return false;
}

bool kswapd_reclaim_pass(struct pglist_data *pgdat, struct reclaim_control *rc)
{
	// The goal is the sum of the high watermarks, at least 32 per managed zone: marks of 500, 2000
	// and 10 give 2532. The result tells whether that many pages were scanned, in which case the
	// caller need not press harder.
	rc->reclaim_goal = 0;
	for (int z = 0; z <= rc->reclaim_idx; z++) {
		struct zone *zone = pgdat->node_zones + z;
		if (!managed_zone(zone))
			continue;
		rc->reclaim_goal += max(high_wmark_pages(zone), SWAP_CLUSTER_MAX);
	}
	// nr_reclaimed runs on from earlier rounds, so the test below weighs the whole run: for order
	// 9, 1024 pages freed in total drop the order to 0.
	reclaim_node(pgdat, rc);
	// High orders are for compaction to form once enough is free.
	if (rc->order && rc->nr_reclaimed >= (2UL << rc->order))
		rc->order = 0;
	return rc->nr_scanned >= rc->reclaim_goal;
}

void kswapd_age_anon(struct pglist_data *pgdat, struct reclaim_control *rc)
{
	// Without swap, anonymous pages cannot be evicted, so refilling their inactive list would gain
	// nothing.
	if (!total_swap_pages)
		return;
	struct mem_cgroup *memcg = mem_cgroup_iter(NULL, NULL);
	bool groups = memcg != NULL;
	do {
		struct lruvec *lruvec = mem_cgroup_lruvec(memcg, pgdat);
		if (inactive_is_low(lruvec, false, rc, true))
			age_active_list(SWAP_CLUSTER_MAX, lruvec, rc, LRU_ACTIVE_ANON);
	} while (groups && (memcg = mem_cgroup_iter(NULL, memcg)));
}

} // namespace

// Returns the order still being worked for. If it is below the one passed in, enough was freed and
// the high order was left to compaction; kswapd_main acts on that difference.
int kswapd_balance_node(struct pglist_data *pgdat, int order, int classzone_idx)
{
	struct kswapd_node *k = kswapd_of(pgdat->node_id);
	unsigned long nr_soft_reclaimed, nr_soft_scanned, pflags;
	unsigned long nr_boost_reclaim;
	unsigned long zone_boosts[MAX_NR_ZONES] = {0};
	bool boosted;
	struct reclaim_control rc = {};
	rc.gfp_mask = GFP_KERNEL;
	rc.order = (s8)order;
	rc.allow_unmap = 1;

	RECLAIM_ASSERT(!current->reclaim_state);
	current->reclaim_state = &rc.reclaim_state;
	psi_memstall_enter(&pflags);
	__count_vm_event(PAGEOUTRUN);

	// A boost asks for reclaim beyond the watermarks, to make room for fragmentation
	// avoidance: worked off cheaply, without writing or swapping.
	nr_boost_reclaim = 0;
	for (int i = 0; i <= classzone_idx; i++) {
		struct zone *zone = pgdat->node_zones + i;
		if (!managed_zone(zone))
			continue;
		nr_boost_reclaim += zone->watermark_boost;
		zone_boosts[i] = zone->watermark_boost;
	}
	// Kept apart because nr_boost_reclaim is counted down or dropped on the way, while the cleanup
	// at the end must still know that there was a boost.
	boosted = nr_boost_reclaim;

restart:
	rc.priority = DEF_PRIORITY;
	do {
		unsigned long nr_reclaimed = rc.nr_reclaimed;
		bool raise_priority = true;
		rc.reclaim_idx = (s8)classzone_idx;
		bool balanced = kswapd_node_balanced(pgdat, rc.order, classzone_idx);
		// The node is below its watermarks, so the cheap mode no longer suits: the boost target is
		// dropped and the run starts again at full priority with swapping allowed. With the target
		// at zero this cannot repeat.
		if (!balanced && nr_boost_reclaim) {
			nr_boost_reclaim = 0;
			goto restart;
		}
		if (!nr_boost_reclaim && balanced)
			goto out;
		// Boost work never goes below priority 10, so the rule further down that allows writing
		// below 10 cannot override the ban on it.
		if (nr_boost_reclaim && rc.priority == DEF_PRIORITY - 2)
			raise_priority = false;
		rc.allow_write = !laptop_mode && !nr_boost_reclaim;
		rc.allow_swap = !nr_boost_reclaim;
		kswapd_age_anon(pgdat, &rc);
		if (rc.priority < DEF_PRIORITY - 2)
			rc.allow_write = 1;
		// kswapd_reclaim_pass compares this with one round's goal, so it must not carry over.
		rc.nr_scanned = 0;
		nr_soft_scanned = 0;
		nr_soft_reclaimed = mem_cgroup_soft_limit_reclaim(pgdat, rc.order, rc.gfp_mask, &nr_soft_scanned);
		rc.nr_reclaimed += nr_soft_reclaimed;

		if (kswapd_reclaim_pass(pgdat, &rc))
			raise_priority = false;

		// Lets throttled allocators go as soon as the reserve is back, without waiting for the
		// whole run to end.
		if (waitqueue_active(&k->pfmemalloc_wait) && pfmemalloc_reserve_ok(pgdat))
			wake_up_all(&k->pfmemalloc_wait);

		if (try_to_freeze() || kthread_should_stop())
			break;

		unsigned long nr_reclaimed_round = rc.nr_reclaimed - nr_reclaimed;
		// The min keeps the unsigned count from wrapping: with 100 left and 130 freed it drops to
		// 0.
		nr_boost_reclaim -= min(nr_boost_reclaim, nr_reclaimed_round);
		// Boost reclaim is optional work, so it gives up as soon as a round frees nothing.
		if (nr_boost_reclaim && !nr_reclaimed_round)
			break;
		// Pressure rises when the scan fell short of its goal or nothing was freed. The loop ends
		// after priority 1; priority 0 is not used here.
		if (raise_priority || !nr_reclaimed_round)
			rc.priority--;
	} while (rc.priority >= 1);

	// Reached only when the loop ended without the node being found balanced; the jump to out
	// skips it.
	if (!rc.nr_reclaimed)
		pgdat->kswapd_failures++;

out:
	if (boosted) {
		for (int i = 0; i <= classzone_idx; i++) {
			if (!zone_boosts[i])
				continue;
			struct zone *zone = pgdat->node_zones + i;
			unsigned long flags;
			spin_lock_irqsave(&zone->lock, flags);
			// Takes off only the boost seen at the start: if 300 has grown to 500, then 200
			// remains for a later run. The min covers a boost that shrank meanwhile.
			zone->watermark_boost -= min(zone->watermark_boost, zone_boosts[i]);
			spin_unlock_irqrestore(&zone->lock, flags);
		}
		// Boosting was for fragmentation: let kcompactd form the blocks it wanted.
		wakeup_kcompactd(pgdat, pageblock_order, classzone_idx);
	}
	snapshot_refault_counts(NULL, pgdat);
	psi_memstall_leave(&pflags);
	current->reclaim_state = NULL;
	return rc.order;
}

namespace {

enum zone_type kswapd_classzone_idx(struct pglist_data *pgdat, enum zone_type prev)
{
	// MAX_NR_ZONES marks that no request is pending; the caller's previous index then stays in
	// force.
	enum zone_type curr = READ_ONCE(pgdat->kswapd_classzone_idx);
	return curr == MAX_NR_ZONES ? prev : curr;
}

// Sleeps in two steps: a nap of up to a tenth of a second, then a full sleep only if the nap ran
// out undisturbed and the node is still balanced.
void kswapd_try_sleep(struct pglist_data *pgdat, int alloc_order, int reclaim_order, int classzone_idx)
{
	struct kswapd_node *k = kswapd_of(pgdat->node_id);
	long remaining = 0;
	DEFINE_WAIT(wait);

	if (freezing(current) || kthread_should_stop())
		return;
	// Queued before the node is checked, so that a wake-up arriving between the check and the
	// sleep is not lost.
	prepare_to_wait(&k->kswapd_wait, &wait, TASK_INTERRUPTIBLE);
	if (kswapd_ready_to_sleep(pgdat, reclaim_order, classzone_idx)) {
		// Compaction gets the order first asked for, as reclaim_order may have been lowered to 0
		// by then.
		wakeup_kcompactd(pgdat, alloc_order, classzone_idx);
		remaining = schedule_timeout(HZ / 10);
		// Woken early: a new request arrived while the node looked balanced.
		if (remaining) {
			// kswapd_main reads the request again after this returns, so the zone and order being
			// worked on are put back unless a larger order is already pending.
			WRITE_ONCE(pgdat->kswapd_classzone_idx, kswapd_classzone_idx(pgdat, (enum zone_type)classzone_idx));
			if (READ_ONCE(pgdat->kswapd_order) < reclaim_order)
				WRITE_ONCE(pgdat->kswapd_order, reclaim_order);
		}
		finish_wait(&k->kswapd_wait, &wait);
		// The nap leaves the task in the running state, so it must queue and set its state again
		// before the second check.
		prepare_to_wait(&k->kswapd_wait, &wait, TASK_INTERRUPTIBLE);
	}
	if (!remaining && kswapd_ready_to_sleep(pgdat, reclaim_order, classzone_idx)) {
		trace_mm_vmscan_kswapd_sleep(pgdat->node_id);
		// Asleep, the node needs no exact counters; awake it reads them often.
		set_pgdat_percpu_threshold(pgdat, calculate_normal_threshold);
		// Checked with the sleeping state already set: an earlier stop request is seen here, and a
		// later one wakes the thread.
		if (!kthread_should_stop())
			schedule();
		set_pgdat_percpu_threshold(pgdat, calculate_pressure_threshold);
	} else {
		if (remaining)
			count_vm_event(KSWAPD_LOW_WMARK_HIT_QUICKLY);
		else
			count_vm_event(KSWAPD_HIGH_WMARK_HIT_QUICKLY);
	}
	finish_wait(&k->kswapd_wait, &wait);
}

int kswapd_main(void *p)
{
	struct pglist_data *pgdat = (struct pglist_data *)p;
	struct task_struct *tsk = current;
	const struct cpumask *cpumask = cpumask_of_node(pgdat->node_id);
	unsigned int alloc_order, reclaim_order;
	enum zone_type classzone_idx = (enum zone_type)(MAX_NR_ZONES - 1);

	// A node without CPUs leaves its thread free to run anywhere.
	if (!cpumask_empty(cpumask))
		set_cpus_allowed_ptr(tsk, cpumask);
	// It frees memory: it may use the reserves, write pages and is known as kswapd.
	tsk->flags |= PF_MEMALLOC | PF_SWAPWRITE | PF_KSWAPD;
	set_freezable();

	WRITE_ONCE(pgdat->kswapd_order, 0);
	WRITE_ONCE(pgdat->kswapd_classzone_idx, MAX_NR_ZONES);
	for (;;) {
		bool ret;
		alloc_order = reclaim_order = (unsigned)READ_ONCE(pgdat->kswapd_order);
		classzone_idx = kswapd_classzone_idx(pgdat, classzone_idx);
	kswapd_try_sleep:
		kswapd_try_sleep(pgdat, (int)alloc_order, (int)reclaim_order, classzone_idx);
		alloc_order = reclaim_order = (unsigned)READ_ONCE(pgdat->kswapd_order);
		classzone_idx = kswapd_classzone_idx(pgdat, classzone_idx);
		// Resetting the request marks it as taken, so that those arriving during the balancing
		// below are kept for the next turn.
		WRITE_ONCE(pgdat->kswapd_order, 0);
		WRITE_ONCE(pgdat->kswapd_classzone_idx, MAX_NR_ZONES);

		ret = try_to_freeze();
		if (kthread_should_stop())
			break;
		// Back from the freezer: the request it slept through may be stale.
		if (ret)
			continue;
		trace_mm_vmscan_kswapd_wake(pgdat->node_id, classzone_idx, (int)alloc_order);
		reclaim_order = (unsigned)kswapd_balance_node(pgdat, (int)alloc_order, classzone_idx);
		// Skips the top of the loop, which would read both orders afresh. With order 9 asked and 0
		// returned, the sleep check uses order 0 while kcompactd is woken for order 9.
		if (reclaim_order < alloc_order)
			goto kswapd_try_sleep;
	}
	tsk->flags &= ~(PF_MEMALLOC | PF_SWAPWRITE | PF_KSWAPD);
	return 0;
}

} // namespace

void wakeup_kswapd(struct zone *zone, gfp_t gfp_flags, int order, enum zone_type classzone_idx)
{
	if (!managed_zone(zone))
		return;
	// One node, and no cpuset narrows it.
	struct pglist_data *pgdat = zone->zone_pgdat;
	struct kswapd_node *k = kswapd_of(pgdat->node_id);
	enum zone_type curr_idx = READ_ONCE(pgdat->kswapd_classzone_idx);
	// Requests are recorded before the early returns, so a kswapd already at work finds them at
	// its next read. They merge upwards: a pending order 3 survives a new order 0. The marker
	// MAX_NR_ZONES exceeds every real index, hence its own test.
	if (curr_idx == MAX_NR_ZONES || curr_idx < classzone_idx)
		WRITE_ONCE(pgdat->kswapd_classzone_idx, classzone_idx);
	if (READ_ONCE(pgdat->kswapd_order) < order)
		WRITE_ONCE(pgdat->kswapd_order, order);
	// An empty queue means no thread is asleep on it, so there is nobody to wake.
	if (!k->initialised || !waitqueue_active(&k->kswapd_wait))
		return;
	if (pgdat->kswapd_failures >= MAX_RECLAIM_RETRIES || kswapd_node_balanced(pgdat, order, classzone_idx)) {
		// A balanced node is still worth waking kswapd for while one of its zones carries a boost
		// to work off.
		bool boosted = false;
		for (int i = 0; i <= classzone_idx; i++)
			if (managed_zone(&pgdat->node_zones[i]) && pgdat->node_zones[i].watermark_boost)
				boosted = true;
		if (pgdat->kswapd_failures >= MAX_RECLAIM_RETRIES || !boosted) {
			// Reclaim cannot help; compaction may still form the order asked for.
			if (!(gfp_flags & __GFP_DIRECT_RECLAIM))
				wakeup_kcompactd(pgdat, order, classzone_idx);
			return;
		}
	}
	trace_mm_vmscan_wakeup_kswapd(pgdat->node_id, classzone_idx, order, gfp_flags);
	// The threads wait non-exclusively, so this wakes every sleeping kswapd of the node.
	wake_up_interruptible(&k->kswapd_wait);
}

/* ---- the threads ---- */

namespace {

struct task_struct *kswapd_create(struct pglist_data *pgdat, int nid, const char *name)
{
	if (kswapd_create_hook)
		return kswapd_create_hook(kswapd_main, pgdat, nid, name);
	return kthread_create_on_node(kswapd_main, pgdat, nid, "%s", name);
}

struct task_struct *kswapd_start(int nid, int index)
{
	char name[TASK_COMM_LEN];
	snprintf(name, sizeof(name), "kswapd%d:%d", nid, index);
	struct task_struct *t = kswapd_create(NODE_DATA(nid), nid, name);
	// A new kthread does not run until it is woken. On failure the error pointer goes back as it
	// is, for the caller to test with IS_ERR.
	if (!IS_ERR(t))
		wake_up_process(t);
	return t;
}

// One change of the thread count at a time: two writers must not start or stop the same
// slots.
DEFINE_MUTEX(kswapd_threads_lock);

} // namespace

int kswapd_run(int nid)
{
	struct kswapd_node *k = kswapd_of(nid);
	kswapd_node_setup(k);
	// The first thread stands for the whole set, so a second call for a running node changes
	// nothing.
	if (k->kswapd)
		return 0;
	struct task_struct *t = kswapd_start(nid, 0);
	if (IS_ERR(t)) {
		RECLAIM_ASSERT(system_state != SYSTEM_BOOTING);
		pr_err("vmscan: Failed to start kswapd on node %d\n", nid);
		k->kswapd = NULL;
		return (int)PTR_ERR(t);
	}
	k->kswapd = t;
	k->mkswapd[0] = t;
	int ret = 0;
	// If 4 threads are wanted and slot 2 fails, slots 0 and 1 keep running, both counts become 2
	// and the error is returned all the same.
	int running = 1;
	for (int i = 1; i < kswapd_threads; i++) {
		t = kswapd_start(nid, i);
		if (IS_ERR(t)) {
			RECLAIM_ASSERT(system_state != SYSTEM_BOOTING);
			pr_err("vmscan: Failed to start kswapd%d on node %d\n", i, nid);
			ret = (int)PTR_ERR(t);
			break;
		}
		k->mkswapd[i] = t;
		running = i + 1;
	}
	// Only the threads that run count: a later raise fills the slots from there.
	kswapd_threads_running = running;
	if (running != kswapd_threads)
		kswapd_threads = running;
	return ret;
}

void kswapd_stop(int nid)
{
	struct kswapd_node *k = kswapd_of(nid);
	// The first thread is held in two places; the loop starts at 1 so that it is not stopped
	// twice. Clearing the slots lets kswapd_run start the node again.
	if (k->kswapd) {
		kthread_stop(k->kswapd);
		k->kswapd = NULL;
		k->mkswapd[0] = NULL;
	}
	for (int i = 1; i < kswapd_threads_running; i++) {
		if (k->mkswapd[i]) {
			kthread_stop(k->mkswapd[i]);
			k->mkswapd[i] = NULL;
		}
	}
}

void update_kswapd_threads(void)
{
	mutex_lock(&kswapd_threads_lock);
	struct kswapd_node *k = kswapd_of(0);
	int wanted = READ_ONCE(kswapd_threads);
	int old = kswapd_threads_running;
	if (wanted == old) {
		mutex_unlock(&kswapd_threads_lock);
		return;
	}
	int running = old;
	if (wanted < old) {
		// Stops from the top down, so the remaining threads fill the slots from 0 without a gap:
		// going from 4 to 2 stops slot 3, then slot 2.
		for (int i = old - 1; i >= wanted; i--) {
			if (k->mkswapd[i]) {
				kthread_stop(k->mkswapd[i]);
				k->mkswapd[i] = NULL;
			}
		}
		running = wanted;
	} else {
		// Going from 2 to 5 with slot 3 failing leaves 3 threads, and the setting is then written
		// back as 3.
		for (int i = old; i < wanted; i++) {
			struct task_struct *t = kswapd_start(0, i);
			if (IS_ERR(t)) {
				pr_err("vmscan: Failed to start kswapd%d on node %d\n", i, 0);
				k->mkswapd[i] = NULL;
				break;
			}
			k->mkswapd[i] = t;
			running = i + 1;
		}
	}
	// The count and the message tell of the threads that run, and the setting follows
	// them, so a later raise starts from the first empty slot.
	pr_info("vmscan: kswapd_thread count changed, old:%d new:%d\n", old, running);
	kswapd_threads_running = running;
	WRITE_ONCE(kswapd_threads, running);
	mutex_unlock(&kswapd_threads_lock);
}

namespace {

int kswapd_online_cpu(unsigned int cpu)
{
	struct kswapd_node *k = kswapd_of(0);
	const struct cpumask *mask = cpumask_of_node(0);
	if (!cpumask_intersects(mask, cpu_online_mask))
		return 0;
	// The scheduler drops a thread's affinity when the last CPU of its mask goes offline, so it is
	// set again once one is back. With none online the function has returned above.
	if (k->kswapd)
		set_cpus_allowed_ptr(k->kswapd, mask);
	for (int i = 1; i < kswapd_threads_running; i++)
		if (k->mkswapd[i])
			set_cpus_allowed_ptr(k->mkswapd[i], mask);
	return 0;
}

} // namespace

int kswapd_startup(void)
{
	swap_setup();
	kswapd_run(0);
	// The nocalls form does not run the callback for CPUs already online; the threads bind
	// themselves in kswapd_main. A dynamic state returns its positive number on success, so only a
	// negative value is an error, and that costs just the rebinding.
	int ret = cpuhp_setup_state_nocalls(CPUHP_AP_ONLINE_DYN, "mm/vmscan:online", kswapd_online_cpu, NULL);
	WARN_ON(ret < 0);
	return 0;
}
device_initcall(kswapd_startup);
