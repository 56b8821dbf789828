/* The element lists of the LRU hash maps: active, inactive and free lists with a reference
 * bit per element, either shared with a small per-CPU cache of free and just-handed-out
 * elements, or one complete set per CPU. Elements are never allocated here: the map hands
 * all of them over at creation and gets them back through pops. */
#ifndef KERNEL_BPF_BPF_LRU_LIST_H
#define KERNEL_BPF_BPF_LRU_LIST_H

#include <ombri/list.h>
#include <ombri/percpu.h>
#include <ombri/spinlock.h>
#include <ombri/types.h>

#define MAP_LRU_NR_LISTS 3
#define MAP_LRU_NR_LOCAL_LISTS 2
#define MAP_LRU_LOCAL_FREE_TARGET 128
#define MAP_LRU_PERCPU_FREE_TARGET 4

enum map_lru_list_type : u8 {
	MAP_LRU_LIST_ACTIVE = 0,
	MAP_LRU_LIST_INACTIVE = 1,
	MAP_LRU_LIST_FREE = 2,
	MAP_LRU_LOCAL_LIST_FREE = 3,
	MAP_LRU_LOCAL_LIST_PENDING = 4,
};

struct map_lru_node {
	struct list_head list;
	u16 cpu;
	u8 type;
	u8 ref;
};
/* Generated lookups set `ref` by its offset in the element (list link first). */
static_assert(__builtin_offsetof(struct map_lru_node, ref) == 19, "map_lru_node layout");

struct map_lru_list {
	struct list_head lists[MAP_LRU_NR_LISTS];
	u32 counts[MAP_LRU_NR_LISTS - 1];
	struct list_head *inactive_cursor;
	raw_spinlock_t lock;
} __aligned(64);

struct map_lru_local_list {
	struct list_head lists[MAP_LRU_NR_LOCAL_LISTS];
	u16 steal_cursor;
	raw_spinlock_t lock;
};

/* Removes the node's element from its map; false when it is no longer there. */
typedef bool (*map_lru_evict_t)(void *arg, struct map_lru_node *node);

struct map_lru {
	union {
		struct {
			struct map_lru_list common_lru;
			struct map_lru_local_list __percpu *local_list;
		};
		struct map_lru_list __percpu *percpu_lru;
	};
	map_lru_evict_t evict_fn;
	void *evict_arg;
	u32 hash_field_offset;
	u32 scan_batch;
	bool percpu;
};

__BEGIN_DECLS
int map_lru_init(struct map_lru *lru, bool percpu, u32 hash_field_offset, map_lru_evict_t evict_fn, void *evict_arg);
void map_lru_destroy(struct map_lru *lru);
void map_lru_populate(struct map_lru *lru, void *buf, u32 node_offset, u32 elem_size, u32 nr_elems);
struct map_lru_node *map_lru_pop_free(struct map_lru *lru, u32 hash);
void map_lru_push_free(struct map_lru *lru, struct map_lru_node *node);
__END_DECLS

/* Lookups mark what they touch; rotation clears the mark under the list lock. */
static inline void map_lru_node_set_ref(struct map_lru_node *node)
{
	if (!READ_ONCE(node->ref))
		WRITE_ONCE(node->ref, 1);
}

#endif
