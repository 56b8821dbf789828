// Working-set detection. An evicted file page leaves a shadow in its slot: the node's
// eviction clock (evictions and activations so far) at the time it went. When the page is
// read back, the clock has moved on by the refault distance: the number of pages that went
// in between. Had the inactive list been longer by that distance, the page would still be
// cached; if the active list is at least that long, the page is worth more than the active
// pages it would displace and is activated at once. Index nodes holding only shadows are
// kept on a list and freed by a shrinker beyond an eighth of memory's worth of them.
#include <ombri/workingset.h>

#include <ombri/init.h>
#include <ombri/memblock.h>
#include <ombri/memcontrol.h>
#include <ombri/mm.h>
#include <ombri/page_alloc.h>
#include <ombri/pagemap.h>
#include <ombri/printk.h>
#include <ombri/shrinker.h>
#include <ombri/swap.h>
#include <ombri/vmstat.h>

#include "vmscan_internal.h"

#define MEM_CGROUP_ID_SHIFT 16
#define NODES_SHIFT 0
#define WORKINGSET_SHIFT 1
#define BITS_PER_XA_VALUE (BITS_PER_LONG - 1)
#define EVICTION_SHIFT ((BITS_PER_LONG - BITS_PER_XA_VALUE) + WORKINGSET_SHIFT + NODES_SHIFT + MEM_CGROUP_ID_SHIFT)
#define EVICTION_MASK (~0UL >> EVICTION_SHIFT)

static_assert(EVICTION_SHIFT == 18, "18 bits of tag, flag, node and cgroup");
static_assert(EVICTION_MASK == 0x3fffffffffffUL, "46 bits of timestamp");

unsigned int shadow_bucket_order;

static void *pack_shadow(int memcgid, struct pglist_data *pgdat, unsigned long eviction, bool workingset)
{
	eviction >>= shadow_bucket_order;
	eviction &= EVICTION_MASK;
	eviction = (eviction << MEM_CGROUP_ID_SHIFT) | (unsigned long)memcgid;
	eviction = (eviction << NODES_SHIFT) | (unsigned long)pgdat->node_id;
	eviction = (eviction << WORKINGSET_SHIFT) | (workingset ? 1UL : 0UL);
	return xa_mk_value(eviction);
}

static void unpack_shadow(void *shadow, int *memcgidp, unsigned long *evictionp, bool *workingsetp)
{
	unsigned long entry = xa_to_value(shadow);
	*workingsetp = entry & ((1UL << WORKINGSET_SHIFT) - 1);
	entry >>= WORKINGSET_SHIFT;
	entry >>= NODES_SHIFT; // one node: no bits to read
	*memcgidp = (int)(entry & ((1UL << MEM_CGROUP_ID_SHIFT) - 1));
	entry >>= MEM_CGROUP_ID_SHIFT;
	*evictionp = entry << shadow_bucket_order;
}

static struct lruvec *workingset_lruvec(struct mem_cgroup *memcg, struct pglist_data *pgdat)
{
	return mem_cgroup_lruvec(memcg, pgdat);
}

void *workingset_eviction(struct page *page)
{
	struct pglist_data *pgdat = page_pgdat(page);
	struct mem_cgroup *memcg = page_memcg(page);
	int memcgid = mem_cgroup_id(memcg);

	VM_BUG_ON_PAGE(PageLRU(page), page);
	VM_BUG_ON_PAGE(page_count(page), page);
	VM_BUG_ON_PAGE(!PageLocked(page), page);

	struct lruvec *lruvec = workingset_lruvec(memcg, pgdat);
	unsigned long eviction = (unsigned long)atomic_long_inc_return(&lruvec->inactive_age);
	return pack_shadow(memcgid, pgdat, eviction, PageWorkingset(page));
}

void workingset_refault(struct page *page, void *shadow)
{
	int memcgid;
	unsigned long eviction;
	bool workingset;
	unpack_shadow(shadow, &memcgid, &eviction, &workingset);

	rcu_read_lock();
	// The shadow's group may be gone: its evictions say nothing about the pages now.
	struct mem_cgroup *memcg = mem_cgroup_from_id((unsigned short)memcgid);
	if (!mem_cgroup_disabled() && !memcg) {
		rcu_read_unlock();
		return;
	}
	struct pglist_data *pgdat = page_pgdat(page);
	struct lruvec *lruvec = workingset_lruvec(memcg, pgdat);
	unsigned long refault = (unsigned long)atomic_long_read(&lruvec->inactive_age);
	unsigned long active_file = lruvec_lru_size(lruvec, LRU_ACTIVE_FILE, MAX_NR_ZONES);

	// Unsigned and masked to the stored width, so a clock that wrapped since the eviction
	// still gives the true distance.
	unsigned long refault_distance = (refault - eviction) & EVICTION_MASK;

	inc_lruvec_page_state(page, WORKINGSET_REFAULT);
	if (refault_distance > active_file) {
		rcu_read_unlock();
		return;
	}
	SetPageActive(page);
	atomic_long_inc(&lruvec->inactive_age);
	inc_lruvec_page_state(page, WORKINGSET_ACTIVATE);
	// The page had been part of the working set before: its refault is a restore.
	if (workingset) {
		SetPageWorkingset(page);
		inc_lruvec_page_state(page, WORKINGSET_RESTORE);
	}
	rcu_read_unlock();
}

void workingset_activation(struct page *page)
{
	rcu_read_lock();
	// A page charged to no group while groups exist is not counted; without groups every
	// page counts against its node.
	struct mem_cgroup *memcg = page_memcg(page);
	if (mem_cgroup_disabled() || memcg)
		atomic_long_inc(&workingset_lruvec(memcg, page_pgdat(page))->inactive_age);
	rcu_read_unlock();
}

/* ---- nodes that hold only shadows ---- */

struct list_lru shadow_node_lru;

static void mod_shadow_node_state(struct xa_node *node, enum node_stat_item item, long delta)
{
	(void)node;
	__mod_node_page_state(NODE_DATA(0), item, delta);
}

void workingset_update_node(struct xa_node *node)
{
	// Called under the index lock with interrupts off, which list_lru's lock nests in.
	// Nodes that change before start-up made the list are not tracked.
	if (!shadow_node_lru.node)
		return;
	if (node->count && node->count == node->nr_values) {
		if (list_empty(&node->private_list)) {
			list_lru_add(&shadow_node_lru, &node->private_list);
			mod_shadow_node_state(node, WORKINGSET_NODES, 1);
		}
	} else {
		if (!list_empty(&node->private_list)) {
			list_lru_del(&shadow_node_lru, &node->private_list);
			mod_shadow_node_state(node, WORKINGSET_NODES, -1);
		}
	}
}

static unsigned long shadow_nodes_count(struct shrinker *shrinker, struct shrink_control *sc)
{
	unsigned long nodes = list_lru_shrink_count(&shadow_node_lru, sc);
	if (!nodes)
		return SHRINK_EMPTY;
	// A node costs 576 bytes and tracks up to 64 pages: an eighth of memory's pages in
	// nodes lets the shadows cover far more than the cache could ever hold at once.
	unsigned long pages = NODE_DATA(sc->nid)->node_present_pages;
	unsigned long max_nodes = pages >> (XA_CHUNK_SHIFT - 3);
	if (nodes <= max_nodes)
		return 0;
	return nodes - max_nodes;
}

static enum lru_status shadow_node_isolate(struct list_head *item, struct list_lru_one *lru, spinlock_t *lru_lock,
					   void *arg)
{
	struct xa_node *node = container_of(item, struct xa_node, private_list);
	struct address_space *mapping = container_of(node->array, struct address_space, i_pages);
	XA_STATE(xas, node->array, 0);

	// The index lock nests outside the list's: taken the other way round, it may only be
	// tried.
	if (!spin_trylock(&mapping->i_pages.xa_lock)) {
		spin_unlock_irq(lru_lock);
		return LRU_RETRY;
	}
	list_lru_isolate(lru, item);
	mod_shadow_node_state(node, WORKINGSET_NODES, -1);
	spin_unlock(lru_lock);

	if (WARN_ON_ONCE(!node->nr_values))
		goto out_invalid;
	if (WARN_ON_ONCE(node->count != node->nr_values))
		goto out_invalid;
	mapping->nrexceptional -= node->nr_values;
	xas.xa_node = node->parent;
	xas.xa_offset = node->offset;
	xas.xa_shift = (unsigned char)(node->shift + XA_CHUNK_SHIFT);
	xas_set_update(&xas, workingset_update_node);
	// Storing nothing over the node's slot in its parent frees the node with its shadows.
	xas_store(&xas, NULL);
	mod_shadow_node_state(node, WORKINGSET_NODERECLAIM, 1);
out_invalid:
	xa_unlock_irq(&mapping->i_pages);
	spin_lock_irq(lru_lock);
	return LRU_REMOVED_RETRY;
}

static unsigned long shadow_nodes_scan(struct shrinker *shrinker, struct shrink_control *sc)
{
	return list_lru_shrink_walk_irq(&shadow_node_lru, sc, shadow_node_isolate, NULL);
}

struct shrinker shadow_node_shrinker = {
	.count_objects = shadow_nodes_count,
	.scan_objects = shadow_nodes_scan,
	.batch = 0,
	.seeks = DEFAULT_SEEKS,
	.flags = SHRINKER_NUMA_AWARE | SHRINKER_MEMCG_AWARE,
};

/* ---- start-up ---- */

unsigned int shadow_bucket_order_for(unsigned long pages, int *max_order)
{
	int timestamp_bits = BITS_PER_LONG - EVICTION_SHIFT;
	// The bit length of the largest clock value worth telling apart: a refault distance
	// beyond memory's size can never lead to an activation.
	int order = pages > 1 ? 64 - __builtin_clzl(pages - 1) : 0;
	*max_order = order;
	return order > timestamp_bits ? (unsigned int)(order - timestamp_bits) : 0;
}

int workingset_setup(void)
{
	int max_order;
	shadow_bucket_order = shadow_bucket_order_for(totalram_pages(), &max_order);
	pr_info("workingset: timestamp_bits=%d max_order=%d bucket_order=%u\n", BITS_PER_LONG - EVICTION_SHIFT,
		max_order, shadow_bucket_order);
	int ret = prealloc_shrinker(&shadow_node_shrinker);
	if (ret)
		return ret;
	ret = __list_lru_init(&shadow_node_lru, true, NULL, &shadow_node_shrinker);
	if (ret) {
		free_prealloced_shrinker(&shadow_node_shrinker);
		return ret;
	}
	register_shrinker_prepared(&shadow_node_shrinker);
	return 0;
}
device_initcall(workingset_setup);
