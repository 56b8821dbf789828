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

#endif
