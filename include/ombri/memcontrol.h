/* PLACEHOLDER for the memory-cgroup code, until it lands (that work replaces this header and
 * mm/memcontrol_placeholder.cpp and keeps the names). Reclaim and the list-LRU ask it which
 * cgroup an object is charged to, how many kernel-memory cgroup indexes exist and which
 * shrinkers may have objects in a cgroup. Until then no cgroup exists: root_mem_cgroup is
 * null (cgroups are disabled), no object is charged, the index space is empty, and a
 * cgroup's record holds only what those questions read. */
#ifndef OMBRI_MEMCONTROL_H
#define OMBRI_MEMCONTROL_H

#include <ombri/bitops.h>
#include <ombri/rwsem.h>
#include <ombri/types.h>

struct mem_cgroup {
	int kmemcg_id;               /* kernel-memory index; -1 for none */
	bool online;
	unsigned long *shrinker_map; /* node 0: bit per shrinker id that may have objects here */
};

__BEGIN_DECLS
extern struct mem_cgroup *root_mem_cgroup;
extern int memcg_nr_cache_ids;
extern struct rw_semaphore memcg_cache_ids_sem;
extern bool memcg_kmem_online;
/* Grow every cgroup's shrinker bitmap to new_id + 1 bits; 0 or -ENOMEM. */
int memcg_expand_shrinker_maps(int new_id);
/* The cgroup a slab object is charged to, or null. */
struct mem_cgroup *mem_cgroup_from_kmem(void *ptr);
/* The cgroups below root in pre-order after prev (null: the first), null at the end. */
struct mem_cgroup *mem_cgroup_iter(struct mem_cgroup *root, struct mem_cgroup *prev);
__END_DECLS

static inline bool mem_cgroup_disabled(void) { return root_mem_cgroup == NULL; }
static inline bool mem_cgroup_is_root(struct mem_cgroup *memcg) { return !memcg || memcg == root_mem_cgroup; }
static inline bool mem_cgroup_online(struct mem_cgroup *memcg) { return memcg && memcg->online; }
static inline bool memcg_kmem_enabled(void) { return memcg_kmem_online; }
/* A task over its cgroup's high limit reclaims on its way to user space; without cgroups
 * none is over a limit. */
static inline void mem_cgroup_handle_over_high(void) {}
static inline int memcg_cache_id(struct mem_cgroup *memcg) { return memcg ? memcg->kmemcg_id : -1; }
static inline void memcg_set_shrinker_bit(struct mem_cgroup *memcg, int nid, int shrinker_id)
{
	if (shrinker_id >= 0 && !mem_cgroup_is_root(memcg) && memcg->shrinker_map) {
		set_bit((unsigned long)shrinker_id, memcg->shrinker_map);
		// Pairs with the barrier cgroup reclaim issues after clearing the bit.
		smp_mb__after_atomic();
	}
}

/* What reclaim, working-set detection and the out-of-memory killer ask of cgroups. Without
 * cgroups every lruvec is the node's, nothing is protected or charged, the global
 * swappiness applies, no soft limit asks for reclaim, the only group id is the root's and
 * the pressure reports have no listener. */
struct pglist_data;
struct lruvec;
struct page;
struct list_head;
struct task_struct;
enum mem_cgroup_protection {
	MEMCG_PROT_NONE,
	MEMCG_PROT_LOW,
	MEMCG_PROT_MIN,
};
__BEGIN_DECLS
extern int vm_swappiness;
__END_DECLS
static inline struct mem_cgroup *page_memcg(struct page *page)
{
	(void)page;
	return NULL;
}
static inline unsigned short mem_cgroup_id(struct mem_cgroup *memcg)
{
	(void)memcg;
	return 0;
}
/* With cgroups disabled the answer is null for every id, and callers take the node's lists. */
static inline struct mem_cgroup *mem_cgroup_from_id(unsigned short id)
{
	(void)id;
	return NULL;
}
static inline int mem_cgroup_swappiness(struct mem_cgroup *memcg)
{
	(void)memcg;
	return vm_swappiness;
}
static inline enum mem_cgroup_protection mem_cgroup_protected(struct mem_cgroup *root, struct mem_cgroup *memcg)
{
	(void)root;
	(void)memcg;
	return MEMCG_PROT_NONE;
}
static inline void mem_cgroup_protection(struct mem_cgroup *memcg, unsigned long *min, unsigned long *low)
{
	(void)memcg;
	*min = *low = 0;
}
static inline void mem_cgroup_uncharge_list(struct list_head *page_list) { (void)page_list; }
static inline unsigned long mem_cgroup_soft_limit_reclaim(struct pglist_data *pgdat, int order, gfp_t gfp_mask,
							  unsigned long *total_scanned)
{
	(void)pgdat;
	(void)order;
	(void)gfp_mask;
	(void)total_scanned;
	return 0;
}
static inline void vmpressure(gfp_t gfp, struct mem_cgroup *memcg, bool tree, unsigned long scanned,
			      unsigned long reclaimed)
{
	(void)gfp;
	(void)memcg;
	(void)tree;
	(void)scanned;
	(void)reclaimed;
}
static inline void vmpressure_prio(gfp_t gfp, struct mem_cgroup *memcg, int prio)
{
	(void)gfp;
	(void)memcg;
	(void)prio;
}
static inline bool mem_cgroup_swap_full(struct page *page)
{
	(void)page;
	return false;
}

#endif
