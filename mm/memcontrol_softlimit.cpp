// The soft-limit tree of memory cgroups (legacy soft limits): every group whose usage is over
// its soft limit sits in its node's tree, ordered by how far over it is, and node reclaim
// takes from the group furthest over first.
#include <ombri/bug.h>
#include <ombri/cgroup.h>
#include <ombri/memcontrol.h>
#include <ombri/mmzone.h>
#include <ombri/rbtree.h>
#include <ombri/reclaim.h>
#include <ombri/spinlock.h>

#include "memcontrol_internal.h"

namespace {

// One tree for the one memory node.
struct memcg_softlimit_tree {
	struct rb_root rb_root;
	struct rb_node *rb_rightmost; /* the largest excess */
	spinlock_t lock;
};

struct memcg_softlimit_tree soft_limit_tree;

// How far usage is over the soft limit, in pages; 0 when it is not.
unsigned long soft_limit_excess(struct mem_cgroup *memcg)
{
	unsigned long nr_pages = page_counter_read(&memcg->memory);
	unsigned long soft_limit = READ_ONCE(memcg->soft_limit);
	return nr_pages > soft_limit ? nr_pages - soft_limit : 0;
}

void insert_exceeded(struct mem_cgroup_per_node *mz, struct memcg_softlimit_tree *mctz, unsigned long new_usage_in_excess)
{
	if (mz->on_tree)
		return;
	mz->usage_in_excess = new_usage_in_excess;
	if (!mz->usage_in_excess)
		return;
	struct rb_node **p = &mctz->rb_root.rb_node, *parent = NULL;
	bool rightmost = true;
	while (*p) {
		parent = *p;
		auto *mz_node = rb_entry(parent, struct mem_cgroup_per_node, tree_node);
		if (mz->usage_in_excess < mz_node->usage_in_excess) {
			p = &(*p)->rb_left;
			rightmost = false;
		} else {
			p = &(*p)->rb_right;
		}
	}
	if (rightmost)
		mctz->rb_rightmost = &mz->tree_node;
	rb_link_node(&mz->tree_node, parent, p);
	rb_insert_color(&mz->tree_node, &mctz->rb_root);
	mz->on_tree = true;
}

void remove_exceeded(struct mem_cgroup_per_node *mz, struct memcg_softlimit_tree *mctz)
{
	if (!mz->on_tree)
		return;
	if (&mz->tree_node == mctz->rb_rightmost)
		mctz->rb_rightmost = rb_prev(&mz->tree_node);
	rb_erase(&mz->tree_node, &mctz->rb_root);
	mz->on_tree = false;
}

// The group furthest over its soft limit, referenced; nodes of groups no longer over it or
// going away leave the tree on the way. The tree lock is held.
struct mem_cgroup_per_node *largest_soft_limit_node_locked(struct memcg_softlimit_tree *mctz)
{
	for (;;) {
		if (!mctz->rb_rightmost)
			return NULL;
		auto *mz = rb_entry(mctz->rb_rightmost, struct mem_cgroup_per_node, tree_node);
		// Taken off first: a group still over its limit goes back once it has been
		// reclaimed from, with its new excess.
		remove_exceeded(mz, mctz);
		if (soft_limit_excess(mz->memcg) && css_tryget_online(&mz->memcg->css))
			return mz;
	}
}

struct mem_cgroup_per_node *largest_soft_limit_node(struct memcg_softlimit_tree *mctz)
{
	spin_lock_irq(&mctz->lock);
	struct mem_cgroup_per_node *mz = largest_soft_limit_node_locked(mctz);
	spin_unlock_irq(&mctz->lock);
	return mz;
}

// Reclaims from the subtree of root_memcg on pgdat, walking it whole each time, until the
// group is back under its soft limit or the walks stop paying.
unsigned long mem_cgroup_soft_reclaim(struct mem_cgroup *root_memcg, struct pglist_data *pgdat, gfp_t gfp_mask,
				      unsigned long *total_scanned)
{
	struct mem_cgroup *victim = NULL;
	unsigned long total = 0, nr_scanned;
	unsigned long excess = soft_limit_excess(root_memcg);
	int loop = 0;
	for (;;) {
		victim = mem_cgroup_iter(root_memcg, victim);
		if (!victim) {
			loop++;
			if (loop >= 2) {
				// Twice through without a page: the subtree has nothing to give.
				if (!total)
					break;
				// A quarter of the excess is enough for one pass of kswapd.
				if (total >= (excess >> 2) || loop > 100)
					break;
			}
			continue;
		}
		nr_scanned = 0;
		total += mem_cgroup_shrink_node(victim, gfp_mask, false, pgdat, &nr_scanned);
		*total_scanned += nr_scanned;
		if (!soft_limit_excess(root_memcg))
			break;
	}
	mem_cgroup_iter_break(root_memcg, victim);
	return total;
}

} // namespace

void mem_cgroup_soft_limit_tree_init(void)
{
	soft_limit_tree.rb_root = RB_ROOT;
	soft_limit_tree.rb_rightmost = NULL;
	spin_lock_init(&soft_limit_tree.lock);
}

void mem_cgroup_update_tree(struct mem_cgroup *memcg)
{
	struct memcg_softlimit_tree *mctz = &soft_limit_tree;
	// Every group up to the top: a child's charge is its ancestors' usage too.
	for (; memcg; memcg = parent_mem_cgroup(memcg)) {
		struct mem_cgroup_per_node *mz = &memcg->nodeinfo[0];
		unsigned long excess = soft_limit_excess(memcg);
		if (excess || mz->on_tree) {
			unsigned long flags;
			spin_lock_irqsave(&mctz->lock, flags);
			remove_exceeded(mz, mctz);
			insert_exceeded(mz, mctz, excess);
			spin_unlock_irqrestore(&mctz->lock, flags);
		}
	}
}

void mem_cgroup_remove_from_trees(struct mem_cgroup *memcg)
{
	struct memcg_softlimit_tree *mctz = &soft_limit_tree;
	unsigned long flags;
	spin_lock_irqsave(&mctz->lock, flags);
	remove_exceeded(&memcg->nodeinfo[0], mctz);
	spin_unlock_irqrestore(&mctz->lock, flags);
}

struct mem_cgroup *memcg_soft_limit_largest(void)
{
	struct memcg_softlimit_tree *mctz = &soft_limit_tree;
	spin_lock_irq(&mctz->lock);
	struct mem_cgroup *memcg = NULL;
	if (mctz->rb_rightmost)
		memcg = rb_entry(mctz->rb_rightmost, struct mem_cgroup_per_node, tree_node)->memcg;
	spin_unlock_irq(&mctz->lock);
	return memcg;
}

unsigned long mem_cgroup_soft_limit_reclaim(struct pglist_data *pgdat, int order, gfp_t gfp_mask,
					    unsigned long *total_scanned)
{
	struct memcg_softlimit_tree *mctz = &soft_limit_tree;
	if (order > 0 || mem_cgroup_disabled())
		return 0;
	// Looked at without the lock: an empty tree is the usual case.
	if (RB_EMPTY_ROOT(&mctz->rb_root))
		return 0;
	unsigned long nr_reclaimed = 0;
	struct mem_cgroup_per_node *mz, *next_mz = NULL;
	int loop = 0;
	do {
		if (next_mz)
			mz = next_mz;
		else
			mz = largest_soft_limit_node(mctz);
		if (!mz)
			break;
		unsigned long nr_scanned = 0;
		unsigned long reclaimed = mem_cgroup_soft_reclaim(mz->memcg, pgdat, gfp_mask, &nr_scanned);
		nr_reclaimed += reclaimed;
		*total_scanned += nr_scanned;
		spin_lock_irq(&mctz->lock);
		// Nothing came of the largest: the next one gets its turn, unless it is the same.
		next_mz = NULL;
		if (!reclaimed)
			next_mz = largest_soft_limit_node_locked(mctz);
		unsigned long excess = soft_limit_excess(mz->memcg);
		insert_exceeded(mz, mctz, excess);
		spin_unlock_irq(&mctz->lock);
		css_put(&mz->memcg->css);
		loop++;
		// Something reclaimed is enough for this pass; without, a few groups are tried.
		if (!nr_reclaimed && (!next_mz || loop > 2))
			break;
	} while (!nr_reclaimed);
	if (next_mz)
		css_put(&next_mz->memcg->css);
	return nr_reclaimed;
}
