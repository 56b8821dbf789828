/* The list-LRU: per-node lists of reclaimable objects with item counts, split further into
 * one list per memory cgroup when the cache is cgroup-aware, walked under the list lock with
 * an isolate callback deciding each item's fate. Shrinkers of the dentry, inode and
 * shadow-node caches are built on it. */
#ifndef OMBRI_LIST_LRU_H
#define OMBRI_LIST_LRU_H

#include <ombri/list.h>
#include <ombri/nodemask.h>
#include <ombri/rcupdate.h>
#include <ombri/shrinker.h>
#include <ombri/spinlock.h>

struct mem_cgroup;
struct lock_class_key;

enum lru_status {
	LRU_REMOVED,       /* the callback took the item off the list */
	LRU_REMOVED_RETRY, /* removed, and the lock was dropped and retaken: restart the walk */
	LRU_ROTATE,        /* move the item to the tail */
	LRU_SKIP,          /* leave it where it is */
	LRU_RETRY,         /* not removed, but the lock was dropped: restart */
};

struct list_lru_one {
	struct list_head list;
	long nr_items;
};

/* One node's per-cgroup lists, replaced as a whole when the index space grows and freed
 * after a grace period, so counting can read it under RCU alone. */
struct list_lru_memcg {
	struct rcu_head rcu;
	struct list_lru_one *lru[];
};

/* A cache line each, so reclaim on one node does not bounce another's lock. */
struct alignas(64) list_lru_node {
	spinlock_t lock;                   /* all lists of the node */
	struct list_lru_one lru;           /* objects charged to no cgroup */
	struct list_lru_memcg *memcg_lrus; /* per kernel-memory cgroup index; RCU or lock */
	long nr_items;                     /* over all of the node's lists */
};

struct list_lru {
	struct list_lru_node *node; /* null until initialised and after destruction */
	struct list_head list;      /* list_lru_registry link */
	int shrinker_id;
	bool memcg_aware;
};

typedef enum lru_status (*list_lru_walk_cb)(struct list_head *item, struct list_lru_one *list,
					    spinlock_t *lock, void *cb_arg);

__BEGIN_DECLS
int __must_check __list_lru_init(struct list_lru *lru, bool memcg_aware, struct lock_class_key *key,
				 struct shrinker *shrinker);
void list_lru_destroy(struct list_lru *lru);
bool list_lru_add(struct list_lru *lru, struct list_head *item);
bool list_lru_del(struct list_lru *lru, struct list_head *item);
void list_lru_isolate(struct list_lru_one *list, struct list_head *item);
void list_lru_isolate_move(struct list_lru_one *list, struct list_head *item, struct list_head *head);
unsigned long list_lru_count_one(struct list_lru *lru, int nid, struct mem_cgroup *memcg);
unsigned long list_lru_count_node(struct list_lru *lru, int nid);
unsigned long list_lru_walk_one(struct list_lru *lru, int nid, struct mem_cgroup *memcg,
				list_lru_walk_cb isolate, void *cb_arg, unsigned long *nr_to_walk);
unsigned long list_lru_walk_one_irq(struct list_lru *lru, int nid, struct mem_cgroup *memcg,
				    list_lru_walk_cb isolate, void *cb_arg, unsigned long *nr_to_walk);
unsigned long list_lru_walk_node(struct list_lru *lru, int nid, list_lru_walk_cb isolate, void *cb_arg,
				 unsigned long *nr_to_walk);
int __must_check memcg_update_all_list_lrus(int new_size);
void memcg_drain_all_list_lrus(int src_idx, struct mem_cgroup *dst_memcg);
__END_DECLS

#define list_lru_init(lru) __list_lru_init((lru), false, NULL, NULL)
#define list_lru_init_key(lru, key) __list_lru_init((lru), false, (key), NULL)
#define list_lru_init_memcg(lru, shrinker) __list_lru_init((lru), true, NULL, (shrinker))

static inline unsigned long list_lru_shrink_count(struct list_lru *lru, struct shrink_control *sc)
{
	return list_lru_count_one(lru, sc->nid, sc->memcg);
}

static inline unsigned long list_lru_shrink_walk(struct list_lru *lru, struct shrink_control *sc,
						 list_lru_walk_cb isolate, void *cb_arg)
{
	return list_lru_walk_one(lru, sc->nid, sc->memcg, isolate, cb_arg, &sc->nr_to_scan);
}

static inline unsigned long list_lru_shrink_walk_irq(struct list_lru *lru, struct shrink_control *sc,
						     list_lru_walk_cb isolate, void *cb_arg)
{
	return list_lru_walk_one_irq(lru, sc->nid, sc->memcg, isolate, cb_arg, &sc->nr_to_scan);
}

static inline unsigned long list_lru_count(struct list_lru *lru)
{
	unsigned long count = 0;
	for (int nid = 0; nid < MAX_NUMNODES; nid++)
		count += list_lru_count_node(lru, nid);
	return count;
}

static inline unsigned long list_lru_walk(struct list_lru *lru, list_lru_walk_cb isolate, void *cb_arg,
					  unsigned long nr_to_walk)
{
	unsigned long isolated = 0;
	for (int nid = 0; nid < MAX_NUMNODES && nr_to_walk > 0; nid++)
		isolated += list_lru_walk_node(lru, nid, isolate, cb_arg, &nr_to_walk);
	return isolated;
}

#endif
