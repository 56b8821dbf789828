/* Shrinkers: caches that are not made of LRU pages (dentries, inodes, shadow nodes, caches
 * of file systems and drivers) give memory back under reclaim through a pair of callbacks.
 * Reclaim turns its priority into a number of objects to scan per shrinker, carries over
 * what it could not do, and calls the scan callback in batches. */
#ifndef OMBRI_SHRINKER_H
#define OMBRI_SHRINKER_H

#include <ombri/atomic.h>
#include <ombri/gfp.h>
#include <ombri/list.h>
#include <ombri/types.h>

struct mem_cgroup;

/* The argument of both callbacks. */
struct shrink_control {
	gfp_t gfp_mask;            /* the reclaimer's context: no __GFP_FS means "do not recurse into fs" */
	int nid;                   /* node being reclaimed */
	unsigned long nr_to_scan;  /* objects the scan callback should look at */
	unsigned long nr_scanned;  /* set to nr_to_scan before the call; lowered to what was really scanned */
	struct mem_cgroup *memcg;  /* cgroup being reclaimed (null or the root group for global reclaim) */
};

/* count_objects: nothing right now; scan_objects: cannot make progress in this context. */
#define SHRINK_STOP (~0UL)
/* count_objects: the cache is empty for this cgroup (lets cgroup reclaim clear its bit). */
#define SHRINK_EMPTY (~0UL - 1)

#define DEFAULT_SEEKS 2

#define SHRINKER_NUMA_AWARE 0x1u
#define SHRINKER_MEMCG_AWARE 0x2u
#define SHRINKER_NONSLAB 0x4u

struct shrinker {
	unsigned long (*count_objects)(struct shrinker *shrink, struct shrink_control *sc);
	unsigned long (*scan_objects)(struct shrinker *shrink, struct shrink_control *sc);
	long batch;                /* objects per scan call; 0 means 128 */
	int seeks;                 /* cost to recreate an object; 0 trims half the cache per call */
	unsigned flags;
	struct list_head list;     /* shrinker_registry link */
	int id;                    /* id map index (cgroup-aware shrinkers only) */
	atomic_long_t *nr_deferred; /* per node: work carried over; null while unregistered */
};

__BEGIN_DECLS
int __must_check prealloc_shrinker(struct shrinker *shrinker);
void register_shrinker_prepared(struct shrinker *shrinker);
int __must_check register_shrinker(struct shrinker *shrinker);
void free_prealloced_shrinker(struct shrinker *shrinker);
void unregister_shrinker(struct shrinker *shrinker);
unsigned long shrink_slab(gfp_t gfp_mask, int nid, struct mem_cgroup *memcg, int priority);
/* One shrinker's share of a reclaim pass: freed objects, or 0/SHRINK_EMPTY from its count. */
unsigned long shrink_one_shrinker(struct shrink_control *shrinkctl, struct shrinker *shrinker, int priority);
void drop_slab_node(int nid);
void drop_slab(void);
/* One more than the highest cgroup-aware shrinker id ever handed out. */
extern int shrinker_id_limit;
__END_DECLS

#endif
