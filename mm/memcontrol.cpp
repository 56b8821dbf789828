// Memory cgroups: the groups' life, the charge engine with its per-CPU stock of pre-charged
// pages, the high boundary, uncharging and migration, and the batched statistics and events.
//
// A charge takes pages from the group's memory counter (and on the legacy hierarchy with
// swap accounting from memory+swap); when a limit is hit the group is reclaimed, its stocks
// drained, and as a last resort its out-of-memory killer runs. Most charges are served from
// this CPU's stock, so the shared counters are touched once per 32 pages per CPU.
#include <ombri/bug.h>
#include <ombri/cgroup.h>
#include <ombri/cpuhotplug.h>
#include <ombri/cpumask.h>
#include <ombri/init.h>
#include <ombri/errno.h>
#include <ombri/gfp.h>
#include <ombri/idr.h>
#include <ombri/interrupt.h>
#include <ombri/irqflags.h>
#include <ombri/list.h>
#include <ombri/memcontrol.h>
#include <ombri/mm.h>
#include <ombri/mm_struct.h>
#include <ombri/mutex.h>
#include <ombri/page-flags.h>
#include <ombri/page_alloc.h>
#include <ombri/swap.h>
#include <ombri/percpu.h>
#include <ombri/printk.h>
#include <ombri/psi.h>
#include <ombri/rcupdate.h>
#include <ombri/reclaim.h>
#include <ombri/sched.h>
#include <ombri/sched/signal.h>
#include <ombri/slab.h>
#include <ombri/smp.h>
#include <ombri/sock.h>
#include <ombri/spinlock.h>
#include <ombri/workqueue.h>

#include "memcontrol_internal.h"

// Charges memory to groups of tasks, reclaims when limits are hit and keeps per-group statistics.
// A page's charge has two steps: mem_cgroup_try_charge finds the group and takes pages from its
// counters, then mem_cgroup_commit_charge ties the page to the group, or mem_cgroup_cancel_charge
// gives the pages back. Each charged page of a non-root group holds one css reference, whether the
// page is in use or waits in a CPU's stock, so counters and references have to move together.
// Statistics gather per CPU and are folded into the group and its ancestors in batches. The cgroup
// core drives a group's life through the callbacks in memory_cgrp_subsys at the end.
struct mem_cgroup *root_mem_cgroup;
int memcg_nr_cache_ids;
DECLARE_RWSEM(memcg_cache_ids_sem);
bool memcg_kmem_online;

namespace {

// Maps a group's small id to the group. An entry stays NULL from the moment the id is reserved
// until mem_cgroup_alloc has built the whole group.
DEFINE_IDR(mem_cgroup_idr);

// One CPU's store of pages already charged to cached_memcg. Each stored page carries a css
// reference of that group, so with nr_pages at 0 the stock no longer pins what cached_memcg points
// to. The owning CPU changes it with interrupts off; other CPUs only peek at it or queue
// drain_work, except once the owner is dead.
struct memcg_charge_stock {
	struct mem_cgroup *cached_memcg;
	unsigned int nr_pages;
	struct work_struct drain_work;
	// Holds the STOCK_DRAINING bit, set while a drain is pending so that drain_work is not queued
	// a second time.
	unsigned long flags;
};
#define STOCK_DRAINING 0

DEFINE_PER_CPU(struct memcg_charge_stock, memcg_stock);
DEFINE_MUTEX(charge_drain_mutex);

} // namespace

bool memcg_on_dfl(void) { return memory_cgrp_subsys.root == &cgrp_dfl_root; }
// Memory+swap is counted on the legacy hierarchy alone. Charge and uncharge paths both ask this,
// so that memsw moves in step with memory.
bool do_memsw_account(void) { return !memcg_on_dfl() && do_swap_account; }

/* ---- groups and their relations ---- */

struct mem_cgroup *parent_mem_cgroup(struct mem_cgroup *memcg)
{
	return memcg->css.parent ? mem_cgroup_from_css(memcg->css.parent) : NULL;
}

// A group counts as its own descendant. A root without use_hierarchy has no other descendants
// here, even when the cgroup tree has children below it.
bool mem_cgroup_is_descendant(struct mem_cgroup *memcg, struct mem_cgroup *root)
{
	if (memcg == root)
		return true;
	if (!root->use_hierarchy)
		return false;
	return cgroup_is_descendant(memcg->css.cgroup, root->css.cgroup);
}

// Takes NULL because an mm may have no owner. The result carries no reference: callers stay inside
// an RCU read section or take a reference themselves.
struct mem_cgroup *mem_cgroup_from_task(struct task_struct *p)
{
	if (unlikely(!p))
		return NULL;
	return mem_cgroup_from_css(task_css(p, memory_cgrp_id));
}

// The group an mm's pages are charged to: its owner's, the root's when it has none.
struct mem_cgroup *get_mem_cgroup_from_mm(struct mm_struct *mm)
{
	if (mem_cgroup_disabled())
		return NULL;
	struct mem_cgroup *memcg;
	rcu_read_lock();
	// css_tryget fails on a group that is being destroyed. Reading mm->owner again on each turn
	// lets the loop pick up the task's new group instead of spinning on the dying one.
	do {
		memcg = mm ? mem_cgroup_from_task(rcu_dereference(mm->owner)) : NULL;
		if (!memcg)
			memcg = root_mem_cgroup;
	} while (!css_tryget(&memcg->css));
	rcu_read_unlock();
	return memcg;
}

// Walks the groups below root in pre-order, parents before children. The returned group carries a
// reference, and the one held on prev is dropped here, so a full walk balances itself. A caller
// that leaves early has to hand its last group to mem_cgroup_iter_break.
struct mem_cgroup *mem_cgroup_iter(struct mem_cgroup *root, struct mem_cgroup *prev)
{
	if (mem_cgroup_disabled())
		return NULL;
	if (!root)
		root = root_mem_cgroup;
	struct mem_cgroup *memcg = NULL;
	// A group that keeps no hierarchy (legacy) is a walk of itself alone.
	if (!prev || root->use_hierarchy) {
		rcu_read_lock();
		struct cgroup_subsys_state *pos = prev ? &prev->css : NULL;
		while ((pos = css_next_descendant_pre(pos, &root->css))) {
			// Groups already on their way out refuse the reference and are skipped; the walk goes
			// on from their position.
			if (css_tryget(pos)) {
				memcg = mem_cgroup_from_css(pos);
				break;
			}
			if (!root->use_hierarchy)
				break;
		}
		rcu_read_unlock();
	}
	// Put only after the walk has used prev as its position, since this may be the last reference
	// to it.
	if (prev)
		css_put(&prev->css);
	return memcg;
}

void mem_cgroup_iter_break(struct mem_cgroup *root, struct mem_cgroup *prev)
{
	if (prev)
		css_put(&prev->css);
}

// Id 0 means no group. The result has no reference, so the caller holds the RCU read lock and
// takes one itself, as mem_cgroup_try_charge does.
struct mem_cgroup *mem_cgroup_from_id(unsigned short id)
{
	if (!id)
		return NULL;
	return static_cast<struct mem_cgroup *>(idr_find(&mem_cgroup_idr, id));
}

// Calls fn on the processes of memcg and its descendants until fn returns non-zero; that value
// ends the walk and is returned.
int mem_cgroup_scan_tasks(struct mem_cgroup *memcg, int (*fn)(struct task_struct *, void *), void *arg)
{
	int ret = 0;
	for (struct mem_cgroup *iter = mem_cgroup_iter(memcg, NULL); iter; iter = mem_cgroup_iter(memcg, iter)) {
		struct css_task_iter it;
		struct task_struct *task;
		css_task_iter_start(&iter->css, CSS_TASK_ITER_PROCS, &it);
		while (!ret && (task = css_task_iter_next(&it)))
			ret = fn(task, arg);
		css_task_iter_end(&it);
		if (ret) {
			// Leaving the loop early skips the iterator's own put, so the reference on iter is
			// dropped here.
			mem_cgroup_iter_break(memcg, iter);
			break;
		}
	}
	return ret;
}

// a * b / c without overflow; the image has no 128-bit division, so the quotient of the
// 128-bit product is taken bit by bit (it fits 64 bits whenever b <= c).
static unsigned long mul_div(unsigned long a, unsigned long b, unsigned long c)
{
	unsigned __int128 product = (unsigned __int128)a * b;
	if (!(unsigned long)(product >> 64))
		return (unsigned long)product / c;
	// Long division: one bit of the product enters the remainder per turn. The remainder is below
	// c before the shift but can pass 64 bits after it when c is large, hence the 128-bit type.
	unsigned __int128 rem = 0;
	unsigned long quotient = 0;
	for (int bit = 127; bit >= 0; bit--) {
		rem = (rem << 1) | (unsigned long)((product >> bit) & 1);
		if (rem >= c) {
			rem -= c;
			if (bit < 64)
				quotient |= 1UL << bit;
		}
	}
	return quotient;
}

// One side (min or low) of the effective protection.
static unsigned long effective_protection(unsigned long usage, unsigned long setting, unsigned long parent_effective,
					  long siblings_protected)
{
	// A group gets no more than its parent has to give. When the siblings' protected usage exceeds
	// that, each gets a share by its own protected usage: with parent_effective 100, setting 80,
	// usage 60 and siblings_protected 150, the share is 100 * 60 / 150 = 40, which is below 80 and
	// wins.
	unsigned long e = setting < parent_effective ? setting : parent_effective;
	if (e && parent_effective) {
		unsigned long protected_usage = usage < setting ? usage : setting;
		if (protected_usage && siblings_protected > 0) {
			unsigned long share = mul_div(parent_effective, protected_usage, (unsigned long)siblings_protected);
			if (share < e)
				e = share;
		}
	}
	return e;
}

// Works out how far reclaim started at root should spare memcg. The parent's emin and elow are
// read as an earlier call on the parent stored them, so a walk has to visit parents before
// children, as mem_cgroup_iter does.
enum mem_cgroup_protection mem_cgroup_protected(struct mem_cgroup *root, struct mem_cgroup *memcg)
{
	if (mem_cgroup_disabled())
		return MEMCG_PROT_NONE;
	if (!root)
		root = root_mem_cgroup;
	if (memcg == root)
		return MEMCG_PROT_NONE;
	unsigned long usage = page_counter_read(&memcg->memory);
	if (!usage)
		return MEMCG_PROT_NONE;
	unsigned long emin = READ_ONCE(memcg->memory.min);
	unsigned long elow = READ_ONCE(memcg->memory.low);
	struct mem_cgroup *parent = parent_mem_cgroup(memcg);
	if (!parent)
		return MEMCG_PROT_NONE;
	// A direct child of root keeps its settings as they are; deeper groups are cut down to their
	// share of what the parent effectively has.
	if (parent != root) {
		emin = effective_protection(usage, emin, READ_ONCE(parent->memory.emin),
					    atomic_long_read(&parent->memory.children_min_usage));
		elow = effective_protection(usage, elow, READ_ONCE(parent->memory.elow),
					    atomic_long_read(&parent->memory.children_low_usage));
	}
	WRITE_ONCE(memcg->memory.emin, emin);
	WRITE_ONCE(memcg->memory.elow, elow);
	// The min test comes first because it is the stronger answer: usage within both boundaries
	// reports MIN, not LOW.
	if (usage <= emin)
		return MEMCG_PROT_MIN;
	if (usage <= elow)
		return MEMCG_PROT_LOW;
	return MEMCG_PROT_NONE;
}

/* ---- statistics and events ---- */

void __mod_memcg_state(struct mem_cgroup *memcg, int idx, long val)
{
	if (mem_cgroup_disabled())
		return;
	long x = val + __this_cpu_read(memcg->vmstats_percpu->stat[idx]);
	if (x > (long)MEMCG_CHARGE_BATCH || x < -(long)MEMCG_CHARGE_BATCH) {
		// The local figure belongs to this group alone, while the loop below adds the same delta
		// to the group and all its ancestors.
		__this_cpu_add(memcg->vmstats_local->stat[idx], x);
		for (struct mem_cgroup *mi = memcg; mi; mi = parent_mem_cgroup(mi))
			atomic_long_add(x, &mi->vmstats[idx]);
		x = 0;
	}
	__this_cpu_write(memcg->vmstats_percpu->stat[idx], x);
}

/* ---- LRU lists of a group ---- */

struct lruvec *mem_cgroup_lruvec(struct mem_cgroup *memcg, struct pglist_data *pgdat)
{
	if (mem_cgroup_disabled())
		return &pgdat->__lruvec;
	if (!memcg)
		memcg = root_mem_cgroup;
	struct lruvec *lruvec = &memcg->nodeinfo[0].lruvec;
	if (unlikely(lruvec->pgdat != pgdat))
		lruvec->pgdat = pgdat;
	return lruvec;
}

struct lruvec *mem_cgroup_page_lruvec(struct page *page, struct pglist_data *pgdat)
{
	return mem_cgroup_lruvec(page->mem_cgroup, pgdat);
}

static struct mem_cgroup_per_node *lruvec_nodeinfo(struct lruvec *lruvec)
{
	// The node's own lruvec is not embedded in a mem_cgroup_per_node, so container_of on it would
	// yield a bogus pointer.
	if (mem_cgroup_disabled() || lruvec == &lruvec->pgdat->__lruvec)
		return NULL;
	return container_of(lruvec, struct mem_cgroup_per_node, lruvec);
}

void mem_cgroup_update_lru_size(struct lruvec *lruvec, enum lru_list lru, int zid, int nr_pages)
{
	struct mem_cgroup_per_node *mz = lruvec_nodeinfo(lruvec);
	if (!mz)
		return;
	unsigned long *lru_size = &mz->lru_zone_size[zid][lru];
	// Removals are applied before the check and additions after it, so the check sees the smallest
	// value of this update. A size of 3 with nr_pages -5 gives -2, warns and is reset to 0 instead
	// of staying a huge unsigned number.
	if (nr_pages < 0)
		*lru_size += (unsigned long)(long)nr_pages;
	long size = (long)*lru_size;
	if (WARN_ONCE(size < 0, "%s(%p, %d, %d): lru_size %ld\n", "mem_cgroup_update_lru_size", lruvec, (int)lru,
		      nr_pages, size)) {
		*lru_size = 0;
	}
	if (nr_pages > 0)
		*lru_size += (unsigned long)nr_pages;
}

unsigned long mem_cgroup_lru_size(struct lruvec *lruvec, enum lru_list lru, int zone_idx)
{
	struct mem_cgroup_per_node *mz = lruvec_nodeinfo(lruvec);
	unsigned long size = 0;
	// Zones 0 to zone_idx inclusive are summed. With no per-group data the loop does not start and
	// the size is 0.
	for (int zid = 0; mz && zid <= zone_idx && zid < MAX_NR_ZONES; zid++)
		size += READ_ONCE(mz->lru_zone_size[zid][lru]);
	return size;
}

// Updates the node's figure, then the group's when the lruvec belongs to one. Interrupts are left
// to the caller, as for __mod_memcg_state.
void __mod_lruvec_state(struct lruvec *lruvec, enum node_stat_item idx, long val)
{
	__mod_node_page_state(lruvec->pgdat, idx, val);
	struct mem_cgroup_per_node *mz = lruvec_nodeinfo(lruvec);
	if (mz)
		__mod_memcg_state(mz->memcg, idx, val);
}

void mod_memcg_state(struct mem_cgroup *memcg, int idx, long val)
{
	unsigned long flags;
	local_irq_save(flags);
	__mod_memcg_state(memcg, idx, val);
	local_irq_restore(flags);
}

// Batched like __mod_memcg_state, but counts only grow, so there is one bound to check. Callers
// keep interrupts off here too.
void __count_memcg_events(struct mem_cgroup *memcg, enum vm_event_item idx, unsigned long count)
{
	if (mem_cgroup_disabled())
		return;
	unsigned long x = count + __this_cpu_read(memcg->vmstats_percpu->events[idx]);
	if (x > MEMCG_CHARGE_BATCH) {
		__this_cpu_add(memcg->vmstats_local->events[idx], x);
		for (struct mem_cgroup *mi = memcg; mi; mi = parent_mem_cgroup(mi))
			atomic_long_add((long)x, &mi->vmevents[idx]);
		x = 0;
	}
	__this_cpu_write(memcg->vmstats_percpu->events[idx], x);
}

void count_memcg_event_mm(struct mm_struct *mm, enum vm_event_item idx)
{
	if (mem_cgroup_disabled() || !mm)
		return;
	rcu_read_lock();
	struct mem_cgroup *memcg = mem_cgroup_from_task(rcu_dereference(mm->owner));
	if (memcg) {
		unsigned long flags;
		local_irq_save(flags);
		__count_memcg_events(memcg, idx, 1);
		local_irq_restore(flags);
	}
	rcu_read_unlock();
}

unsigned long memcg_page_state(struct mem_cgroup *memcg, int idx)
{
	long x = atomic_long_read(&memcg->vmstats[idx]);
	// Deltas reach the shared counter at different times per CPU: one CPU's uncharges can be
	// folded before another's charges, so the sum may dip below zero for a while and is reported
	// as 0.
	return x < 0 ? 0 : (unsigned long)x;
}

unsigned long memcg_page_state_local(struct mem_cgroup *memcg, int idx)
{
	long x = 0;
	int cpu;
	// Possible rather than online CPUs, so that what an offline CPU folded earlier still counts.
	for_each_possible_cpu(cpu)
		x += per_cpu(memcg->vmstats_local->stat[idx], cpu);
	return x < 0 ? 0 : (unsigned long)x;
}

unsigned long memcg_events(struct mem_cgroup *memcg, int event)
{
	return (unsigned long)atomic_long_read(&memcg->vmevents[event]);
}

unsigned long memcg_events_local(struct mem_cgroup *memcg, int event)
{
	unsigned long x = 0;
	int cpu;
	for_each_possible_cpu(cpu)
		x += per_cpu(memcg->vmstats_local->events[event], cpu);
	return x;
}

// Records an event on the group and then on its ancestors below the root. The legacy hierarchy and
// the local-events mount flag both end the climb after the group itself.
void memcg_memory_event(struct mem_cgroup *memcg, enum memcg_memory_event event)
{
	atomic_long_inc(&memcg->memory_events_local[event]);
	cgroup_file_notify(&memcg->events_local_file);
	do {
		atomic_long_inc(&memcg->memory_events[event]);
		cgroup_file_notify(event >= MEMCG_SWAP_MAX ? &memcg->swap_events_file : &memcg->events_file);
		if (!memcg_on_dfl())
			break;
		if (cgrp_dfl_root.flags & CGRP_ROOT_MEMORY_LOCAL_EVENTS)
			break;
	} while ((memcg = parent_mem_cgroup(memcg)) && !mem_cgroup_is_root(memcg));
}

void memcg_memory_event_mm(struct mm_struct *mm, enum memcg_memory_event event)
{
	if (mem_cgroup_disabled() || !mm)
		return;
	rcu_read_lock();
	struct mem_cgroup *memcg = mem_cgroup_from_task(rcu_dereference(mm->owner));
	if (memcg)
		memcg_memory_event(memcg, event);
	rcu_read_unlock();
}

// Statistics of a charge (positive nr_pages) or uncharge of one page.
void memcg_account_charge_stats(struct mem_cgroup *memcg, struct page *page, bool compound, int nr_pages)
{
	if (PageAnon(page)) {
		__mod_memcg_state(memcg, MEMCG_RSS, nr_pages);
	} else {
		__mod_memcg_state(memcg, MEMCG_CACHE, nr_pages);
		if (PageSwapBacked(page))
			__mod_memcg_state(memcg, NR_SHMEM, nr_pages);
	}
	if (compound)
		__mod_memcg_state(memcg, MEMCG_RSS_HUGE, nr_pages);
	if (nr_pages > 0)
		__count_memcg_events(memcg, PGPGIN, 1);
	else {
		__count_memcg_events(memcg, PGPGOUT, 1);
		nr_pages = -nr_pages;
	}
	// Counts upward for charges and uncharges alike, because it serves as the clock for
	// event_target_due.
	__this_cpu_add(memcg->vmstats_percpu->nr_page_events, (unsigned long)nr_pages);
}

static bool event_target_due(struct mem_cgroup *memcg, enum mem_cgroup_events_target target)
{
	unsigned long val = __this_cpu_read(memcg->vmstats_percpu->nr_page_events);
	unsigned long next = __this_cpu_read(memcg->vmstats_percpu->targets[target]);
	// The signed difference keeps the comparison right when the counter wraps. With val 1000 and
	// next 900 the target is due and moves to 1128 for thresholds or 2024 for the soft limit; with
	// val equal to next it is not due yet.
	if ((long)(next - val) < 0) {
		unsigned long step = target == MEM_CGROUP_TARGET_THRESH ? 128 : 1024;
		__this_cpu_write(memcg->vmstats_percpu->targets[target], val + step);
		return true;
	}
	return false;
}

void memcg_event_ratelimit_check(struct mem_cgroup *memcg, struct page *page)
{
	if (unlikely(event_target_due(memcg, MEM_CGROUP_TARGET_THRESH))) {
		// The soft limit target is looked at only when the threshold target is due, so the usual
		// call costs one comparison.
		bool do_softlimit = event_target_due(memcg, MEM_CGROUP_TARGET_SOFTLIMIT);
		mem_cgroup_threshold(memcg);
		if (unlikely(do_softlimit))
			mem_cgroup_update_tree(memcg);
	}
}

/* ---- the per-CPU charge stock ---- */

static void cancel_counters(struct mem_cgroup *memcg, unsigned int nr_pages)
{
	page_counter_uncharge(&memcg->memory, nr_pages);
	if (do_memsw_account())
		page_counter_uncharge(&memcg->memsw, nr_pages);
}

// Serves a charge from this CPU's stock without touching shared counters. It succeeds only for
// exactly the cached group with enough pages left, and never in part. The css references of the
// pages taken pass to the caller together with the pages.
static bool consume_stock(struct mem_cgroup *memcg, unsigned int nr_pages)
{
	if (nr_pages > MEMCG_CHARGE_BATCH)
		return false;
	unsigned long flags;
	bool ret = false;
	// Interrupts can charge as well, so the test and the subtraction must not be split by one.
	local_irq_save(flags);
	struct memcg_charge_stock *stock = this_cpu_ptr(&memcg_stock);
	if (memcg == stock->cached_memcg && stock->nr_pages >= nr_pages) {
		stock->nr_pages -= nr_pages;
		ret = true;
	}
	local_irq_restore(flags);
	return ret;
}

static void charge_stock_drain(struct memcg_charge_stock *stock)
{
	struct mem_cgroup *old = stock->cached_memcg;
	if (stock->nr_pages) {
		// The counters are released before the references, since dropping the last reference can
		// free the group they live in.
		cancel_counters(old, stock->nr_pages);
		css_put_many(&old->css, stock->nr_pages);
		stock->nr_pages = 0;
	}
	stock->cached_memcg = NULL;
}

static void charge_stock_drain_work(struct work_struct *work)
{
	unsigned long flags;
	local_irq_save(flags);
	// this_cpu_ptr is right only because the work is queued on the CPU whose stock is to be
	// drained, or called directly on it.
	struct memcg_charge_stock *stock = this_cpu_ptr(&memcg_stock);
	charge_stock_drain(stock);
	// Cleared after the drain, still with interrupts off, so that a later charge_stock_drain_all
	// can queue the work again.
	clear_bit(STOCK_DRAINING, &stock->flags);
	local_irq_restore(flags);
}

// Stores pages that are already charged and whose css references the caller gives up. Another
// group's stock is returned first, as a stock holds one group at a time.
void charge_stock_refill(struct mem_cgroup *memcg, unsigned int nr_pages)
{
	unsigned long flags;
	local_irq_save(flags);
	struct memcg_charge_stock *stock = this_cpu_ptr(&memcg_stock);
	if (stock->cached_memcg != memcg) {
		charge_stock_drain(stock);
		stock->cached_memcg = memcg;
	}
	stock->nr_pages += nr_pages;
	// Going over the batch returns the whole stock, not just the excess: with a batch of 32, 20
	// pages held plus 20 new ones gives 40, and all 40 go back.
	if (stock->nr_pages > MEMCG_CHARGE_BATCH)
		charge_stock_drain(stock);
	local_irq_restore(flags);
}

// Returns the pages stocked for root and its descendants. Drains on other CPUs run later from
// their work items, so their pages may still be charged when this returns.
void charge_stock_drain_all(struct mem_cgroup *root)
{
	// Charge paths never wait for each other's drains: one at a time is enough.
	if (!mutex_trylock(&charge_drain_mutex))
		return;
	// Pins the caller to its CPU, so that curcpu stays true when the local stock is drained
	// directly below.
	int curcpu = get_cpu();
	int cpu;
	for_each_online_cpu(cpu) {
		struct memcg_charge_stock *stock = per_cpu_ptr(&memcg_stock, cpu);
		bool flush = false;
		// The stock takes no lock against this look from outside; RCU keeps the cached group's
		// memory valid while its ancestry is checked.
		rcu_read_lock();
		struct mem_cgroup *memcg = READ_ONCE(stock->cached_memcg);
		if (memcg && READ_ONCE(stock->nr_pages) && mem_cgroup_is_descendant(memcg, root))
			flush = true;
		rcu_read_unlock();
		if (flush && !test_and_set_bit(STOCK_DRAINING, &stock->flags)) {
			if (cpu == curcpu)
				charge_stock_drain_work(&stock->drain_work);
			else
				schedule_work_on(cpu, &stock->drain_work);
		}
	}
	put_cpu();
	mutex_unlock(&charge_drain_mutex);
}

// A CPU going away leaves no pages behind in its stock.
int memcg_hotplug_cpu_dead(unsigned int cpu)
{
	struct memcg_charge_stock *stock = per_cpu_ptr(&memcg_stock, cpu);
	// The CPU is dead and no longer touches its stock or pending figures, so they are read and
	// cleared from here without turning interrupts off.
	charge_stock_drain(stock);
	for (struct mem_cgroup *memcg = mem_cgroup_iter(NULL, NULL); memcg; memcg = mem_cgroup_iter(NULL, memcg)) {
		for (int i = 0; i < MEMCG_NR_STAT; i++) {
			long x = per_cpu(memcg->vmstats_percpu->stat[i], cpu);
			per_cpu(memcg->vmstats_percpu->stat[i], cpu) = 0;
			// Pending deltas lie at or below the batch and would otherwise stay out of the shared
			// totals while the CPU is down.
			if (x)
				for (struct mem_cgroup *mi = memcg; mi; mi = parent_mem_cgroup(mi))
					atomic_long_add(x, &mi->vmstats[i]);
		}
		for (int i = 0; i < NR_VM_EVENT_ITEMS; i++) {
			unsigned long x = per_cpu(memcg->vmstats_percpu->events[i], cpu);
			per_cpu(memcg->vmstats_percpu->events[i], cpu) = 0;
			if (x)
				for (struct mem_cgroup *mi = memcg; mi; mi = parent_mem_cgroup(mi))
					atomic_long_add((long)x, &mi->vmevents[i]);
		}
	}
	return 0;
}

void memcg_stock_init(void)
{
	int cpu;
	// Covers CPUs that are not up yet, since they may come online later and need a ready work
	// item.
	for_each_possible_cpu(cpu)
		INIT_WORK(&per_cpu_ptr(&memcg_stock, cpu)->drain_work, charge_stock_drain_work);
}

unsigned int memcg_stock_pages(int cpu, struct mem_cgroup **cached)
{
	struct memcg_charge_stock *stock = per_cpu_ptr(&memcg_stock, cpu);
	if (cached)
		*cached = stock->cached_memcg;
	return stock->nr_pages;
}

/* ---- the high boundary ---- */

static void memcg_reclaim_high(struct mem_cgroup *memcg, unsigned int nr_pages, gfp_t gfp_mask)
{
	do {
		// In a do-while loop, continue jumps to the condition, so a group within its boundary is
		// skipped and the walk still moves on to its parent.
		if (page_counter_read(&memcg->memory) <= READ_ONCE(memcg->high))
			continue;
		memcg_memory_event(memcg, MEMCG_HIGH);
		try_to_free_mem_cgroup_pages(memcg, nr_pages, gfp_mask, true);
	} while ((memcg = parent_mem_cgroup(memcg)));
}

static void memcg_high_work_fn(struct work_struct *work)
{
	struct mem_cgroup *memcg = container_of(work, struct mem_cgroup, high_work);
	// Runs from a workqueue on behalf of charges made in interrupt context, where reclaim with
	// GFP_KERNEL could not sleep.
	memcg_reclaim_high(memcg, MEMCG_CHARGE_BATCH, GFP_KERNEL);
}

// How far over its high boundary the worst group on the way up is, in 1/2^20 units of its
// boundary; the sleep grows with its square and with the pages charged.
unsigned long memcg_high_delay_jiffies(struct mem_cgroup *memcg, unsigned int nr_pages)
{
	const unsigned long precision_shift = 20, scaling_shift = 14, max_sleep = 2 * HZ;
	unsigned long max_overage = 0;
	do {
		unsigned long usage = page_counter_read(&memcg->memory);
		unsigned long high = READ_ONCE(memcg->high);
		// As in memcg_reclaim_high, continue still steps to the parent.
		if (usage <= high)
			continue;
		// A high of 0 would divide by zero below.
		unsigned long base = high ? high : 1;
		unsigned long excess = usage - base, overage;
		if (excess >= base) {
			// Twice the boundary or more: the longest sleep whatever the rest.
			overage = 1UL << precision_shift;
		} else {
			// Keep the shifted excess inside 64 bits; only groups of more than
			// 2^43 pages lose precision.
			while (excess >> (63 - precision_shift)) {
				// Halving both sides keeps their ratio, while the shift by 20 that follows stays
				// within 64 bits.
				excess >>= 1;
				base >>= 1;
			}
			overage = (excess << precision_shift) / base;
		}
		if (overage > max_overage)
			max_overage = overage;
	} while ((memcg = parent_mem_cgroup(memcg)) && !mem_cgroup_is_root(memcg));
	if (!max_overage)
		return 0;
	// For usage 1125 over a high of 1000 the overage is 125 * 2^20 / 1000 = 2^17, its square 2^34,
	// and the two shifts leave exactly HZ: one second for one full batch of pages. At 1250 it
	// would be four seconds, which max_sleep cuts to two.
	unsigned long penalty = max_overage * max_overage * HZ;
	penalty >>= precision_shift;
	penalty >>= scaling_shift;
	unsigned long delay = penalty * nr_pages / MEMCG_CHARGE_BATCH;
	return delay > max_sleep ? max_sleep : delay;
}

// The second half of note_over_high: the task pays for its charges here, where it may sleep, first
// with reclaim and then with a delay if usage is still too high.
void mem_cgroup_handle_over_high(void)
{
	unsigned int nr_pages = current->memcg_nr_pages_over_high;
	if (likely(!nr_pages))
		return;
	struct mem_cgroup *memcg = get_mem_cgroup_from_mm(current->mm);
	if (!memcg) {
		current->memcg_nr_pages_over_high = 0;
		return;
	}
	memcg_reclaim_high(memcg, nr_pages, GFP_KERNEL);
	// Cleared after reclaim, so charges that reclaim itself added to the count are dropped with
	// it; nr_pages keeps the earlier figure for the delay.
	current->memcg_nr_pages_over_high = 0;
	unsigned long delay = memcg_high_delay_jiffies(memcg, nr_pages);
	// A sleep shorter than this is noise against the scheduler's own latency.
	if (delay >= 3) {
		unsigned long pflags;
		// Brackets the sleep so that it is reported as time stalled on memory. The sleep is
		// killable, so a fatal signal ends it early.
		psi_memstall_enter(&pflags);
		schedule_timeout_killable((long)delay);
		psi_memstall_leave(&pflags);
	}
	css_put(&memcg->css);
}

/* ---- charging ---- */

static unsigned long mem_cgroup_margin(struct mem_cgroup *memcg)
{
	unsigned long margin = 0;
	unsigned long count = page_counter_read(&memcg->memory);
	unsigned long limit = READ_ONCE(memcg->memory.max);
	if (count < limit)
		margin = limit - count;
	if (do_memsw_account()) {
		count = page_counter_read(&memcg->memsw);
		limit = READ_ONCE(memcg->memsw.max);
		margin = count < limit ? (margin < limit - count ? margin : limit - count) : 0;
	}
	return margin;
}

static void note_over_high(struct mem_cgroup *memcg, unsigned int batch)
{
	do {
		// The first group found over its boundary ends the walk, since the later reclaim climbs
		// through the ancestors by itself.
		if (page_counter_read(&memcg->memory) > READ_ONCE(memcg->high)) {
			// In an interrupt the current task is unrelated to the charge, so the group's work
			// item reclaims instead of the task.
			if (in_interrupt()) {
				schedule_work(&memcg->high_work);
				break;
			}
			current->memcg_nr_pages_over_high += batch;
			unsigned long old = __atomic_full(__atomic_fetch_or(&current->thread_info.flags,
									   1UL << TIF_NOTIFY_RESUME, __ATOMIC_SEQ_CST));
			// The task is kicked only when this call set the flag; if it was already set, the
			// notification is pending anyway.
			if (!(old & (1UL << TIF_NOTIFY_RESUME)))
				kick_process(current);
			break;
		}
	} while ((memcg = parent_mem_cgroup(memcg)));
}

// Charges nr_pages to memcg and its ancestors and takes one css reference per page; returns 0 or
// -ENOMEM. The root is not charged at all. Most labels are revisited: retry starts again from the
// stock, because a drain, reclaim or an interrupt may have changed what is available.
int memcg_try_charge_pages(struct mem_cgroup *memcg, gfp_t gfp_mask, unsigned int nr_pages)
{
	if (mem_cgroup_is_root(memcg))
		return 0;
	// Asks for a whole batch at first, so that the surplus can serve later charges: with a batch
	// of 32, a request for 1 page leaves 31 for the stock.
	unsigned int batch = nr_pages > MEMCG_CHARGE_BATCH ? nr_pages : MEMCG_CHARGE_BATCH;
	int nr_retries = MEM_CGROUP_RECLAIM_RETRIES;
	struct mem_cgroup *mem_over_limit;
	struct page_counter *counter;
	unsigned long nr_reclaimed;
	bool may_swap = true, drained = false;
	enum oom_status oom_status;

retry:
	if (consume_stock(memcg, nr_pages))
		return 0;
	if (!do_memsw_account() || page_counter_try_charge(&memcg->memsw, batch, &counter)) {
		if (page_counter_try_charge(&memcg->memory, batch, &counter))
			goto done;
		// Memory+swap was charged first and has to be undone when memory fails, or it would leak a
		// batch on each attempt.
		if (do_memsw_account())
			page_counter_uncharge(&memcg->memsw, batch);
		// counter is the one that refused, perhaps an ancestor's, so reclaim below works on the
		// group that is really full.
		mem_over_limit = container_of(counter, struct mem_cgroup, memory);
	} else {
		mem_over_limit = container_of(counter, struct mem_cgroup, memsw);
		// Swapping pages out moves them from memory to swap and leaves memory+swap unchanged, so
		// it cannot help against this limit.
		may_swap = false;
	}
	if (batch > nr_pages) {
		// The surplus alone may have hit the limit, so the bare request gets a try before anything
		// is reclaimed.
		batch = nr_pages;
		goto retry;
	}
	// Atomic requests may not wait, and a short excursion above the limit is better
	// than failing an allocation that can have no fallback.
	if (gfp_mask & __GFP_ATOMIC)
		goto force;
	// A dying task frees its memory soon: let it through rather than start a kill.
	if (unlikely(tsk_is_oom_victim(current) || fatal_signal_pending(current) || (current->flags & PF_EXITING)))
		goto force;
	// The task is already reclaiming memory; reclaiming again for its own charge would recurse.
	if (unlikely(current->flags & PF_MEMALLOC))
		goto force;
	if (unlikely(current->memcg_in_oom))
		goto nomem;
	if (!(gfp_mask & __GFP_DIRECT_RECLAIM))
		goto nomem;

	// From here on the caller is allowed to sleep. The event goes to the group at its limit, not
	// to the one being charged.
	memcg_memory_event(mem_over_limit, MEMCG_MAX);
	nr_reclaimed = try_to_free_mem_cgroup_pages(mem_over_limit, nr_pages, gfp_mask, may_swap);
	if (mem_cgroup_margin(mem_over_limit) >= nr_pages)
		goto retry;
	// Pages sitting in stocks count as usage though nobody uses them. They are called back once
	// per charge, before harsher steps.
	if (!drained) {
		charge_stock_drain_all(mem_over_limit);
		drained = true;
		goto retry;
	}
	if (gfp_mask & __GFP_NORETRY)
		goto nomem;
	// Small requests may retry as long as reclaim makes progress; large ones reclaim
	// contiguous ranges that may come only from a kill.
	if (nr_reclaimed && nr_pages <= (1U << PAGE_ALLOC_COSTLY_ORDER))
		goto retry;
	if (mem_cgroup_wait_acct_move(mem_over_limit))
		goto retry;
	// Bounds the rounds that made no progress; a kill that succeeds resets the count further down.
	if (nr_retries--)
		goto retry;
	if (gfp_mask & __GFP_RETRY_MAYFAIL)
		goto nomem;
	if (gfp_mask & __GFP_NOFAIL)
		goto force;
	if (fatal_signal_pending(current))
		goto force;

	oom_status = mem_cgroup_oom(mem_over_limit, gfp_mask, get_order((size_t)nr_pages * PAGE_SIZE));
	switch (oom_status) {
	case OOM_SUCCESS:
		nr_retries = MEM_CGROUP_RECLAIM_RETRIES;
		goto retry;
	case OOM_FAILED:
		goto force;
	default:
		goto nomem;
	}
nomem:
	// Requests that must not fail drop through to the forced charge even from here.
	if (!(gfp_mask & __GFP_NOFAIL))
		return -ENOMEM;
force:
	// Charges past the limit without a check. It takes exactly nr_pages and leaves nothing for the
	// stock.
	page_counter_charge(&memcg->memory, nr_pages);
	if (do_memsw_account())
		page_counter_charge(&memcg->memsw, nr_pages);
	css_get_many(&memcg->css, nr_pages);
	return 0;

done:
	// References are taken for the whole batch; those of the surplus go into the stock along with
	// its pages.
	css_get_many(&memcg->css, batch);
	if (batch > nr_pages)
		charge_stock_refill(memcg, batch - nr_pages);
	note_over_high(memcg, batch);
	return 0;
}

// For example, a compound page of order 9 counts as 512 pages, and a page handled singly as 1.
static unsigned int charge_nr_pages(struct page *page, bool compound)
{
	return compound ? 1U << compound_order(page) : 1;
}

// First step of charging a page. On success *memcgp names the charged group for the commit or
// cancel that has to follow. It stays NULL on failure, when the controller is disabled, or when a
// swap-cache page is charged already, and commit and cancel do nothing for NULL.
int mem_cgroup_try_charge(struct page *page, struct mm_struct *mm, gfp_t gfp_mask, struct mem_cgroup **memcgp,
			  bool compound)
{
	*memcgp = NULL;
	if (mem_cgroup_disabled())
		return 0;
	unsigned int nr_pages = charge_nr_pages(page, compound);
	struct mem_cgroup *memcg = NULL;
	// Repeated faults on a swap-cache page find it charged already.
	if (PageSwapCache(page)) {
		if (compound_head(page)->mem_cgroup)
			return 0;
		// A page coming back from swap is charged to the group its slot was charged to,
		// while that group lives.
		if (do_swap_account) {
			swp_entry_t ent = {page_private(page)};
			unsigned short id = lookup_swap_cgroup_id(ent);
			rcu_read_lock();
			memcg = mem_cgroup_from_id(id);
			// A group that has gone offline gets no new charges; the page then falls back to the
			// mm's group.
			if (memcg && !css_tryget_online(&memcg->css))
				memcg = NULL;
			rcu_read_unlock();
		}
	}
	if (!memcg)
		memcg = get_mem_cgroup_from_mm(mm);
	int ret = memcg_try_charge_pages(memcg, gfp_mask, nr_pages);
	// The lookup's reference can go even though *memcgp is returned: the charged pages hold
	// references of their own.
	css_put(&memcg->css);
	if (!ret)
		*memcgp = memcg;
	return ret;
}

int mem_cgroup_try_charge_delay(struct page *page, struct mm_struct *mm, gfp_t gfp_mask, struct mem_cgroup **memcgp,
				bool compound)
{
	int ret = mem_cgroup_try_charge(page, mm, gfp_mask, memcgp, compound);
	// A group swapping hard is held back on its way out, at the rate of its swap device.
	mem_cgroup_throttle_swaprate(*memcgp, page_to_nid(page), gfp_mask);
	return ret;
}

static void memcg_commit_page(struct page *page, struct mem_cgroup *memcg, bool lrucare)
{
	// A page already on an LRU list is on the root's: it moves to its group's lists under
	// the node's lock, so that no list walker sees it between the two.
	if (!lrucare) {
		page->mem_cgroup = memcg;
		return;
	}
	struct pglist_data *pgdat = page_pgdat(page);
	unsigned long flags;
	spin_lock_irqsave(&pgdat->lru_lock, flags);
	bool on_lru = PageLRU(page);
	if (on_lru) {
		ClearPageLRU(page);
		// The list is found through page->mem_cgroup, so the page has to leave its old list before
		// that field changes and join the new one after.
		del_page_from_lru_list(page, mem_cgroup_page_lruvec(page, pgdat), page_lru(page));
	}
	page->mem_cgroup = memcg;
	if (on_lru) {
		SetPageLRU(page);
		add_page_to_lru_list(page, mem_cgroup_page_lruvec(page, pgdat), page_lru(page));
	}
	spin_unlock_irqrestore(&pgdat->lru_lock, flags);
}

// Second step of charging: ties the page to the group and counts it. The page's type flags must be
// set by now, because the statistics are sorted by them.
void mem_cgroup_commit_charge(struct page *page, struct mem_cgroup *memcg, bool lrucare, bool compound)
{
	if (mem_cgroup_disabled() || !memcg)
		return;
	unsigned int nr_pages = charge_nr_pages(page, compound);
	memcg_commit_page(page, memcg, lrucare);
	unsigned long flags;
	local_irq_save(flags);
	memcg_account_charge_stats(memcg, page, compound, (int)nr_pages);
	memcg_event_ratelimit_check(memcg, page);
	local_irq_restore(flags);
	// A page back from swap holds the memory+swap charge its slot held: the slot's goes.
	if (do_memsw_account() && PageSwapCache(page)) {
		swp_entry_t entry = {page_private(page)};
		mem_cgroup_uncharge_swap(entry, nr_pages);
	}
}

// Undoes mem_cgroup_try_charge for a page that was not committed. Statistics are untouched, since
// only the commit adds to them.
void mem_cgroup_cancel_charge(struct page *page, struct mem_cgroup *memcg, bool compound)
{
	if (mem_cgroup_disabled() || !memcg)
		return;
	unsigned int nr_pages = charge_nr_pages(page, compound);
	mem_cgroup_cancel_pages(memcg, nr_pages);
}

void mem_cgroup_cancel_pages(struct mem_cgroup *memcg, unsigned int nr_pages)
{
	if (mem_cgroup_is_root(memcg) || !nr_pages)
		return;
	cancel_counters(memcg, nr_pages);
	css_put_many(&memcg->css, nr_pages);
}

namespace {

// Collects neighbouring pages of one group, so that counters and references are touched once for
// the run. nr_huge and nr_shmem count pages already included in nr_anon or nr_file and so stay out
// of the total.
struct memcg_uncharge_gather {
	struct mem_cgroup *memcg;
	unsigned long pgpgout;
	unsigned long nr_anon;
	unsigned long nr_file;
	unsigned long nr_kmem;
	unsigned long nr_huge;
	unsigned long nr_shmem;
	struct page *dummy_page;
};

void memcg_uncharge_gather_flush(struct memcg_uncharge_gather *ug)
{
	unsigned long nr_pages = ug->nr_anon + ug->nr_file + ug->nr_kmem;
	// The root is left out of the counters and reference drops here, matching
	// memcg_try_charge_pages, but its statistics are still updated.
	if (!mem_cgroup_is_root(ug->memcg)) {
		page_counter_uncharge(&ug->memcg->memory, nr_pages);
		if (do_memsw_account())
			page_counter_uncharge(&ug->memcg->memsw, nr_pages);
		if (!memcg_on_dfl() && ug->nr_kmem)
			page_counter_uncharge(&ug->memcg->kmem, ug->nr_kmem);
		memcg_oom_recover(ug->memcg);
	}
	unsigned long flags;
	local_irq_save(flags);
	__mod_memcg_state(ug->memcg, MEMCG_RSS, -(long)ug->nr_anon);
	__mod_memcg_state(ug->memcg, MEMCG_CACHE, -(long)ug->nr_file);
	__mod_memcg_state(ug->memcg, MEMCG_RSS_HUGE, -(long)ug->nr_huge);
	__mod_memcg_state(ug->memcg, NR_SHMEM, -(long)ug->nr_shmem);
	__count_memcg_events(ug->memcg, PGPGOUT, ug->pgpgout);
	__this_cpu_add(ug->memcg->vmstats_percpu->nr_page_events, nr_pages);
	memcg_event_ratelimit_check(ug->memcg, ug->dummy_page);
	local_irq_restore(flags);
	if (!mem_cgroup_is_root(ug->memcg))
		css_put_many(&ug->memcg->css, nr_pages);
	memcg_uncharge_flushes++;
}

void uncharge_page(struct page *page, struct memcg_uncharge_gather *ug)
{
	if (!page->mem_cgroup)
		return;
	if (ug->memcg != page->mem_cgroup) {
		// A change of group closes the run. A list with pages of groups A, A, B, A takes three
		// flushes: for the first two, for B, and a last one by the caller.
		if (ug->memcg)
			memcg_uncharge_gather_flush(ug);
		*ug = {};
		ug->memcg = page->mem_cgroup;
	}
	unsigned long nr_pages = 1UL << compound_order(page);
	if (!PageKmemcg(page)) {
		if (PageAnon(page)) {
			ug->nr_anon += nr_pages;
		} else {
			ug->nr_file += nr_pages;
			if (PageSwapBacked(page))
				ug->nr_shmem += nr_pages;
		}
		if (PageHead(page))
			ug->nr_huge += nr_pages;
		// Counts pages handed in, whatever their size, as PGPGIN does on the charge side. Kernel
		// memory pages take the other branch and count neither here nor in the RSS and cache
		// figures.
		ug->pgpgout++;
	} else {
		ug->nr_kmem += nr_pages;
		__ClearPageKmemcg(page);
	}
	ug->dummy_page = page;
	// The page forgets its group now, while its css references live on until the flush; this also
	// makes a second uncharge of the page do nothing.
	page->mem_cgroup = NULL;
}

} // namespace

unsigned long memcg_uncharge_flushes;

void mem_cgroup_uncharge(struct page *page)
{
	if (mem_cgroup_disabled() || !page->mem_cgroup)
		return;
	struct memcg_uncharge_gather ug = {};
	uncharge_page(page, &ug);
	memcg_uncharge_gather_flush(&ug);
}

void mem_cgroup_uncharge_list(struct list_head *page_list)
{
	if (mem_cgroup_disabled())
		return;
	struct memcg_uncharge_gather ug = {};
	struct page *page;
	list_for_each_entry(page, page_list, lru)
		uncharge_page(page, &ug);
	// No group was gathered when the list is empty or none of its pages was charged.
	if (ug.memcg)
		memcg_uncharge_gather_flush(&ug);
}

// Charges newpage to oldpage's group, unless newpage already has one. The charge ignores limits
// and so cannot fail. newpage must not be on an LRU list yet, because the commit here does not
// move it between lists.
void mem_cgroup_migrate(struct page *oldpage, struct page *newpage)
{
	if (mem_cgroup_disabled() || newpage->mem_cgroup)
		return;
	struct mem_cgroup *memcg = oldpage->mem_cgroup;
	if (!memcg)
		return;
	bool compound = PageHead(newpage);
	unsigned int nr_pages = charge_nr_pages(newpage, compound);
	// The old page keeps its charge until it is freed: the new one is charged beside it.
	page_counter_charge(&memcg->memory, nr_pages);
	if (do_memsw_account())
		page_counter_charge(&memcg->memsw, nr_pages);
	css_get_many(&memcg->css, nr_pages);
	memcg_commit_page(newpage, memcg, false);
	unsigned long flags;
	local_irq_save(flags);
	memcg_account_charge_stats(memcg, newpage, compound, (int)nr_pages);
	memcg_event_ratelimit_check(memcg, newpage);
	local_irq_restore(flags);
}

// Keeps the page's group from changing until the matching unlock. The RCU read lock is held on
// return even when the result is NULL, so an unlock has to follow in each case.
struct mem_cgroup *lock_page_memcg(struct page *page)
{
	rcu_read_lock();
	if (mem_cgroup_disabled())
		return NULL;
	for (;;) {
		struct mem_cgroup *memcg = READ_ONCE(page->mem_cgroup);
		if (unlikely(!memcg))
			return NULL;
		// With no move under way, RCU alone is enough and the spinlock is spared.
		if (atomic_read(&memcg->moving_account) <= 0)
			return memcg;
		unsigned long flags;
		spin_lock_irqsave(&memcg->move_lock, flags);
		// The page may have moved to another group while this waited for the lock; then the lock
		// belongs to the wrong group and the search starts over.
		if (memcg != page->mem_cgroup) {
			spin_unlock_irqrestore(&memcg->move_lock, flags);
			continue;
		}
		memcg->move_lock_task = current;
		memcg->move_lock_flags = flags;
		return memcg;
	}
}

void __unlock_page_memcg(struct mem_cgroup *memcg)
{
	// move_lock_task tells the two ways of lock_page_memcg apart: it names the current task only
	// if that task took the spinlock.
	if (memcg && memcg->move_lock_task == current) {
		// The flags are copied out first, because the next holder overwrites the field as soon as
		// the lock is free.
		unsigned long flags = memcg->move_lock_flags;
		memcg->move_lock_task = NULL;
		memcg->move_lock_flags = 0;
		spin_unlock_irqrestore(&memcg->move_lock, flags);
	}
	rcu_read_unlock();
}

// Reads the group from the page again, so it fits only while the page still has the group it was
// locked with. Otherwise the group that lock_page_memcg returned goes to __unlock_page_memcg.
void unlock_page_memcg(struct page *page) { __unlock_page_memcg(page->mem_cgroup); }

// The pages are charged whatever the result: false tells the socket code that the group is over
// its limit, not that the charge was refused. The caller therefore uncharges them in both cases.
bool mem_cgroup_charge_skmem(struct mem_cgroup *memcg, unsigned int nr_pages)
{
	if (!memcg_on_dfl()) {
		struct page_counter *fail;
		if (page_counter_try_charge(&memcg->tcpmem, nr_pages, &fail)) {
			memcg->tcpmem_pressure = 0;
			return true;
		}
		page_counter_charge(&memcg->tcpmem, nr_pages);
		memcg->tcpmem_pressure = 1;
		return false;
	}
	// A softirq cannot sleep, so there the first try goes without direct reclaim.
	gfp_t gfp_mask = in_softirq() ? GFP_NOWAIT : GFP_KERNEL;
	mod_memcg_state(memcg, MEMCG_SOCK, nr_pages);
	if (memcg_try_charge_pages(memcg, gfp_mask, nr_pages) == 0)
		return true;
	(void)memcg_try_charge_pages(memcg, gfp_mask | __GFP_NOFAIL, nr_pages);
	return false;
}

void mem_cgroup_uncharge_skmem(struct mem_cgroup *memcg, unsigned int nr_pages)
{
	if (!memcg_on_dfl()) {
		page_counter_uncharge(&memcg->tcpmem, nr_pages);
		return;
	}
	mod_memcg_state(memcg, MEMCG_SOCK, -(long)nr_pages);
	// The pages and their references go into this CPU's stock, where the next charge of the group
	// can reuse them.
	charge_stock_refill(memcg, nr_pages);
}

// Sockets made from now on by tasks of groups that account them are charged to the group.
atomic_t memcg_sockets_enabled_count;

void mem_cgroup_sk_alloc(struct sock *sk)
{
	// In an interrupt, current is not the task the socket is made for.
	if (!mem_cgroup_sockets_enabled() || in_interrupt())
		return;
	rcu_read_lock();
	struct mem_cgroup *memcg = mem_cgroup_from_task(current);
	// On success the socket keeps the reference taken here until mem_cgroup_sk_free drops it.
	if (memcg && !mem_cgroup_is_root(memcg) && (memcg_on_dfl() || memcg->tcpmem_active) &&
	    css_tryget_online(&memcg->css))
		sk->sk_memcg = memcg;
	rcu_read_unlock();
}

void mem_cgroup_sk_free(struct sock *sk)
{
	if (sk->sk_memcg) {
		css_put(&sk->sk_memcg->css);
		sk->sk_memcg = NULL;
	}
}

/* ---- life of a group ---- */

static void mem_cgroup_id_remove(struct mem_cgroup *memcg)
{
	// Zeroing the id makes a second call harmless, and a failed idr_alloc leaves a negative id
	// that is skipped as well.
	if (memcg->id.id > 0) {
		idr_remove(&mem_cgroup_idr, (unsigned long)memcg->id.id);
		memcg->id.id = 0;
	}
}

void mem_cgroup_id_get_many(struct mem_cgroup *memcg, unsigned int n) { refcount_add((int)n, &memcg->id.ref); }

void mem_cgroup_id_put_many(struct mem_cgroup *memcg, unsigned int n)
{
	// The id held the group; the group keeps its id until it is freed, which its
	// charged pages delay as well, so a page's id always finds its group.
	if (refcount_sub_and_test((int)n, &memcg->id.ref))
		css_put(&memcg->css);
}

// Also used for a half-built group from mem_cgroup_alloc: the struct was zeroed, so pointers not
// yet set are passed on as NULL.
static void mem_cgroup_free(struct mem_cgroup *memcg)
{
	kfree(memcg->thresholds.primary);
	kfree(memcg->thresholds.spare);
	kfree(memcg->memsw_thresholds.primary);
	kfree(memcg->memsw_thresholds.spare);
	free_percpu(memcg->vmstats_percpu);
	free_percpu(memcg->vmstats_local);
	kfree(memcg->shrinker_map);
	kfree(memcg);
}

static struct mem_cgroup *mem_cgroup_alloc(void)
{
	auto *memcg = static_cast<struct mem_cgroup *>(kzalloc(sizeof(struct mem_cgroup), GFP_KERNEL));
	if (!memcg)
		return NULL;
	// Reserves the id with a NULL entry, so a lookup finds nothing while the group is being built.
	// Ids start at 1 because 0 stands for no group.
	memcg->id.id = idr_alloc(&mem_cgroup_idr, NULL, 1, MEM_CGROUP_ID_MAX, GFP_KERNEL);
	if (memcg->id.id < 0)
		goto fail;
	memcg->vmstats_local = alloc_percpu(struct memcg_vmstats_percpu);
	memcg->vmstats_percpu = alloc_percpu(struct memcg_vmstats_percpu);
	if (!memcg->vmstats_local || !memcg->vmstats_percpu)
		goto fail;
	INIT_WORK(&memcg->high_work, memcg_high_work_fn);
	INIT_LIST_HEAD(&memcg->oom_notify);
	mutex_init(&memcg->thresholds_lock);
	spin_lock_init(&memcg->move_lock);
	vmpressure_init(&memcg->vmpressure);
	INIT_LIST_HEAD(&memcg->event_list);
	spin_lock_init(&memcg->event_list_lock);
	INIT_LIST_HEAD(&memcg->kmem_caches);
	memcg->nodeinfo[0].memcg = memcg;
	memcg->nodeinfo[0].lruvec.pgdat = NODE_DATA(0);
	lruvec_init(&memcg->nodeinfo[0].lruvec);
	memcg->kmemcg_id = -1;
	memcg->socket_pressure = jiffies;
	// Publishes the group under its id, after the steps that can fail and after its locks and
	// lists are ready.
	idr_replace(&mem_cgroup_idr, memcg, (unsigned long)memcg->id.id);
	return memcg;
fail:
	mem_cgroup_id_remove(memcg);
	mem_cgroup_free(memcg);
	return NULL;
}

static struct cgroup_subsys_state *mem_cgroup_css_alloc(struct cgroup_subsys_state *parent_css)
{
	struct mem_cgroup *parent = mem_cgroup_from_css(parent_css);
	struct mem_cgroup *memcg = mem_cgroup_alloc();
	if (!memcg)
		return static_cast<struct cgroup_subsys_state *>(ERR_PTR(-ENOMEM));
	memcg->high = PAGE_COUNTER_MAX;
	memcg->soft_limit = PAGE_COUNTER_MAX;
	if (parent) {
		memcg->swappiness = mem_cgroup_swappiness(parent);
		memcg->oom_kill_disable = parent->oom_kill_disable;
	}
	if (parent && parent->use_hierarchy) {
		memcg->use_hierarchy = true;
		// Linking each counter to the parent's makes a charge here count against all ancestors'
		// limits too. The other branch leaves the counters on their own.
		page_counter_init(&memcg->memory, &parent->memory);
		page_counter_init(&memcg->swap, &parent->swap);
		page_counter_init(&memcg->memsw, &parent->memsw);
		page_counter_init(&memcg->kmem, &parent->kmem);
		page_counter_init(&memcg->tcpmem, &parent->tcpmem);
	} else {
		page_counter_init(&memcg->memory, NULL);
		page_counter_init(&memcg->swap, NULL);
		page_counter_init(&memcg->memsw, NULL);
		page_counter_init(&memcg->kmem, NULL);
		page_counter_init(&memcg->tcpmem, NULL);
		if (parent && parent != root_mem_cgroup)
			memory_cgrp_subsys.broken_hierarchy = true;
	}
	// Without a parent this is the root, which is returned before the kernel memory and socket
	// setup that other groups get.
	if (!parent) {
		memcg->use_hierarchy = true;
		root_mem_cgroup = memcg;
		return &memcg->css;
	}
	int err = memcg_online_kmem(memcg);
	if (err) {
		mem_cgroup_id_remove(memcg);
		mem_cgroup_free(memcg);
		return static_cast<struct cgroup_subsys_state *>(ERR_PTR(err));
	}
	// Every group of the unified hierarchy charges its sockets, unless told not to.
	if (memcg_on_dfl() && !cgroup_memory_nosocket) {
		// Remembered per group, so that mem_cgroup_css_free lowers the global count exactly for
		// the groups that raised it.
		memcg->socket_accounting = true;
		atomic_inc(&memcg_sockets_enabled_count);
	}
	return &memcg->css;
}

static int mem_cgroup_css_online(struct cgroup_subsys_state *css)
{
	struct mem_cgroup *memcg = mem_cgroup_from_css(css);
	// The id holds the group until its last page and swap record are gone.
	refcount_set(&memcg->id.ref, 1);
	// The id's own reference on the group, dropped by mem_cgroup_id_put_many when the last user of
	// the id is gone.
	css_get(css);
	return 0;
}

static void mem_cgroup_css_offline(struct cgroup_subsys_state *css)
{
	struct mem_cgroup *memcg = mem_cgroup_from_css(css);
	memcg_event_list_offline(memcg);
	// Without protection, reclaim can take the pages the group leaves behind, which otherwise
	// would keep it alive.
	page_counter_set_min(&memcg->memory, 0);
	page_counter_set_low(&memcg->memory, 0);
	// Called again from mem_cgroup_css_free, so it has to cope with a group already taken offline.
	memcg_offline_kmem(memcg);
	// Stocked pages hold css references that would delay the group's release.
	charge_stock_drain_all(memcg);
	// Gives back the reference set in mem_cgroup_css_online; swap records may still hold others.
	mem_cgroup_id_put_many(memcg, 1);
}

// The root keeps a hierarchy on the unified hierarchy, none by default on the legacy one.
static void mem_cgroup_bind(struct cgroup_subsys_state *root_css)
{
	mem_cgroup_from_css(root_css)->use_hierarchy = memcg_on_dfl();
}

static void mem_cgroup_css_free(struct cgroup_subsys_state *css)
{
	struct mem_cgroup *memcg = mem_cgroup_from_css(css);
	// The work item lives inside the group, so a running one has to finish before the memory goes.
	cancel_work_sync(&memcg->high_work);
	vmpressure_cleanup(&memcg->vmpressure);
	mem_cgroup_remove_from_trees(memcg);
	memcg_offline_kmem(memcg);
	if (memcg->socket_accounting)
		atomic_dec(&memcg_sockets_enabled_count);
	// Removed before the group is freed, so that a lookup by id cannot return freed memory.
	mem_cgroup_id_remove(memcg);
	if (memcg == root_mem_cgroup)
		root_mem_cgroup = NULL;
	mem_cgroup_free(memcg);
}

static void mem_cgroup_css_reset(struct cgroup_subsys_state *css)
{
	// Puts limits, protections and boundaries back to their defaults; pages already charged stay
	// charged.
	struct mem_cgroup *memcg = mem_cgroup_from_css(css);
	(void)page_counter_set_max(&memcg->memory, PAGE_COUNTER_MAX);
	(void)page_counter_set_max(&memcg->swap, PAGE_COUNTER_MAX);
	(void)page_counter_set_max(&memcg->memsw, PAGE_COUNTER_MAX);
	(void)page_counter_set_max(&memcg->kmem, PAGE_COUNTER_MAX);
	(void)page_counter_set_max(&memcg->tcpmem, PAGE_COUNTER_MAX);
	page_counter_set_min(&memcg->memory, 0);
	page_counter_set_low(&memcg->memory, 0);
	memcg->high = PAGE_COUNTER_MAX;
	memcg->soft_limit = PAGE_COUNTER_MAX;
}

int memcg_expand_shrinker_maps(int new_id)
{
	// Shrinker bitmaps are per group; until group reclaim walks them no group has one.
	return 0;
}

// Only the head page of a compound page is asked, so p may point anywhere inside it. No reference
// is taken: the caller holds the RCU read lock while using the result, as mod_memcg_obj_state
// does.
struct mem_cgroup *mem_cgroup_from_obj(void *p)
{
	if (mem_cgroup_disabled())
		return NULL;
	struct page *page = compound_head(virt_to_page(p));
	// Slab objects answer for their cache's group; per-group cache copies are not made
	// yet, so every slab object is the root cache's, charged to no group.
	if (PageSlab(page))
		return NULL;
	return page->mem_cgroup;
}

void mod_memcg_obj_state(void *p, int idx, int val)
{
	rcu_read_lock();
	struct mem_cgroup *memcg = mem_cgroup_from_obj(p);
	if (memcg)
		mod_memcg_state(memcg, idx, val);
	rcu_read_unlock();
}

// The per-cache arrays grow to twice the ids in use, at least 4 and at most the id space.
int memcg_cache_array_size_for(int id, int current_size)
{
	if (id < current_size)
		return current_size;
	// For example, id 5 with a current size of 4 gives 12, while id 0 with an empty array gives 2,
	// which is raised to the minimum.
	int size = 2 * (id + 1);
	if (size < MEMCG_CACHES_MIN_SIZE)
		size = MEMCG_CACHES_MIN_SIZE;
	else if (size > MEMCG_CACHES_MAX_SIZE)
		size = MEMCG_CACHES_MAX_SIZE;
	return size;
}

// constinit has the table built at compile time, so it is ready before run-time initialisation
// starts. Members not set here stay zero or at their defaults.
constinit struct cgroup_subsys memory_cgrp_subsys = [] {
	struct cgroup_subsys ss = {};
	ss.css_alloc = mem_cgroup_css_alloc;
	ss.css_online = mem_cgroup_css_online;
	ss.css_offline = mem_cgroup_css_offline;
	ss.css_free = mem_cgroup_css_free;
	ss.css_reset = mem_cgroup_css_reset;
	ss.can_attach = mem_cgroup_can_attach;
	ss.cancel_attach = mem_cgroup_cancel_attach;
	ss.post_attach = mem_cgroup_move_task;
	ss.bind = mem_cgroup_bind;
	ss.dfl_cftypes = memory_files;
	ss.legacy_cftypes = mem_cgroup_legacy_files;
	return ss;
}();

// Set up before any group exists: the stocks' drain works and the fold of a dead CPU's
// stock and statistics.
int mem_cgroup_init(void)
{
	memcg_stock_init();
	mem_cgroup_soft_limit_tree_init();
	// Registers the callback for CPUs that die later and does not run it now. A failure is only
	// warned about, and initialisation still reports success.
	int ret = cpuhp_setup_state_nocalls(CPUHP_MEMCONTROL_DEAD, "mm/memctrl:dead", NULL, memcg_hotplug_cpu_dead);
	WARN_ON(ret < 0);
	return 0;
}
subsys_initcall(mem_cgroup_init);
