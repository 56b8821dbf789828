/* The radix-tree interface to the XArray's tree: for users that do their own locking and
 * preallocate nodes before taking their locks. A root is an xarray whose flag word also
 * carries the gfp mask used for node allocation; tags are the XArray's marks. */
#ifndef OMBRI_RADIX_TREE_H
#define OMBRI_RADIX_TREE_H

#include <ombri/xarray.h>
#include <ombri/preempt.h>

/* Maps the radix-tree names onto the XArray's types and constants, so a root or node here is the
   same object as there. A caller preloads nodes, takes its lock, inserts, and then ends the
   preload, which turns preemption back on. Walks keep their position in a radix_tree_iter:
   radix_tree_next_chunk finds a run of slots, radix_tree_next_slot steps through it, and a NULL
   slot sends the loop back for the next run. */
#define radix_tree_root xarray
#define radix_tree_node xa_node

#define RADIX_TREE_MAP_SHIFT XA_CHUNK_SHIFT
#define RADIX_TREE_MAP_SIZE XA_CHUNK_SIZE
#define RADIX_TREE_MAP_MASK XA_CHUNK_MASK
#define RADIX_TREE_MAX_TAGS XA_MAX_MARKS
#define RADIX_TREE_TAG_LONGS XA_MARK_LONGS
#define RADIX_TREE_INTERNAL_NODE 2UL
#define RADIX_TREE_ENTRY_MASK 3UL
#define RADIX_TREE_RETRY XA_RETRY_ENTRY

/* An IDR root: free indices carry tag 0, and the root tag says whether any exist. */
#define ROOT_IS_IDR XA_FLAGS_TRACK_FREE
/* Root tags start just above the gfp bits in the shared flag word. */
#define ROOT_TAG_SHIFT __GFP_BITS_SHIFT
#define IDR_FREE 0
/* In an empty IDR every index is free, so its root starts with the free tag already set. */
#define IDR_RT_MARKER (ROOT_IS_IDR | XA_FLAGS_MARK(IDR_FREE))

/* Nodes to cover one insertion anywhere in a 64-bit (radix tree) or 31-bit (IDR) space. */
#define RADIX_TREE_PRELOAD_SIZE 21
/* At six index bits a level, 31 bits need 6 levels and 64 bits need 11. The worst insertion grows
   a tree holding only index 0 and adds a second path that shares the root: 2 * 6 - 1 = 11 nodes,
   and 2 * 11 - 1 = 21 for the full space. Smaller chunks would need larger numbers. */
#define IDR_PRELOAD_SIZE 11

/* Bits above the gfp range are cut off because they would be read as root tags; the zone bits are
   removed as well. */
#define RADIX_TREE_INIT(name, mask) XARRAY_INIT(name, (mask) & __GFP_BITS_MASK & ~GFP_ZONEMASK)
#define RADIX_TREE(name, mask) struct radix_tree_root name = RADIX_TREE_INIT(name, mask)
#define INIT_RADIX_TREE(root, mask) xa_init_flags(root, (mask) & __GFP_BITS_MASK & ~GFP_ZONEMASK)

static inline bool radix_tree_empty(const struct radix_tree_root *root) { return root->xa_head == NULL; }
static inline bool radix_tree_is_internal_node(const void *ptr)
{
	/* Looks at the low two bits only: 0x1002 is internal, while an aligned pointer such as 0x1000
	   and a value ending in binary 11 are not. */
	return ((unsigned long)ptr & RADIX_TREE_ENTRY_MASK) == RADIX_TREE_INTERNAL_NODE;
}

/* The low four bits of the iteration flags hold a tag number. Tag 0 is valid, so
   RADIX_TREE_ITER_TAGGED is needed to tell it from no tag: tag 2 is passed as 0x12, and masking
   with 0x0f gives 2 back. */
#define RADIX_TREE_ITER_TAG_MASK 0x0fU
#define RADIX_TREE_ITER_TAGGED 0x10U
#define RADIX_TREE_ITER_CONTIG 0x20U

struct radix_tree_iter {
	unsigned long index;
	/* Where the next chunk search begins, which is why radix_tree_iter_init stores the start index
	   here and not in index. */
	unsigned long next_index;
	unsigned long tags;
	struct radix_tree_node *node;
};

__BEGIN_DECLS
extern struct kmem_cache *radix_tree_node_cachep;
void radix_tree_node_rcu_free(struct rcu_head *head);
void radix_tree_init(void);
int radix_tree_cpu_dead(unsigned int cpu);
/* The nodes the CPUs' preload reserves hold together (a momentary reading). */
unsigned long radix_tree_reserved_nodes(void);

/* Success leaves preemption off, so that the task stays on the CPU whose reserve it filled, until
   radix_tree_preload_end. On failure preemption is on and the end call must not be made. */
int __must_check radix_tree_preload(gfp_t gfp);
int __must_check radix_tree_maybe_preload(gfp_t gfp);
/* Returns nothing, so a shortage is not reported here; idr_preload_end is due in every case. */
void idr_preload(gfp_t gfp);

int __must_check radix_tree_insert(struct radix_tree_root *root, unsigned long index, void *item);
void *radix_tree_lookup(const struct radix_tree_root *root, unsigned long index);
void **radix_tree_lookup_slot(const struct radix_tree_root *root, unsigned long index);
void radix_tree_replace_slot(struct radix_tree_root *root, void **slot, void *item);
void *radix_tree_tag_set(struct radix_tree_root *root, unsigned long index, unsigned int tag);
void *radix_tree_tag_clear(struct radix_tree_root *root, unsigned long index, unsigned int tag);
int radix_tree_tag_get(const struct radix_tree_root *root, unsigned long index, unsigned int tag);
int radix_tree_tagged(const struct radix_tree_root *root, unsigned int tag);
void **radix_tree_next_chunk(const struct radix_tree_root *root, struct radix_tree_iter *iter, unsigned flags);
void **radix_tree_next_slot(void **slot, struct radix_tree_iter *iter, unsigned flags);
void **radix_tree_iter_resume(void **slot, struct radix_tree_iter *iter);
void radix_tree_iter_delete(struct radix_tree_root *root, struct radix_tree_iter *iter, void **slot);
void radix_tree_iter_replace(struct radix_tree_root *root, const struct radix_tree_iter *iter, void **slot,
			     void *item);
unsigned int radix_tree_gang_lookup(const struct radix_tree_root *root, void **results,
				    unsigned long first_index, unsigned int max_items);
unsigned int radix_tree_gang_lookup_tag(const struct radix_tree_root *root, void **results,
					unsigned long first_index, unsigned int max_items, unsigned int tag);
unsigned int radix_tree_gang_lookup_tag_slot(const struct radix_tree_root *root, void ***results,
					     unsigned long first_index, unsigned int max_items,
					     unsigned int tag);
void *radix_tree_delete_item(struct radix_tree_root *root, unsigned long index, void *item);
void *radix_tree_delete(struct radix_tree_root *root, unsigned long index);
void **idr_get_free(struct radix_tree_root *root, struct radix_tree_iter *iter, gfp_t gfp, unsigned long max);
__END_DECLS

static inline void radix_tree_preload_end(void) { preempt_enable(); }
static inline void idr_preload_end(void) { preempt_enable(); }

static inline void **radix_tree_iter_init(struct radix_tree_iter *iter, unsigned long start)
{
	iter->index = 0;
	iter->next_index = start;
	iter->tags = 0;
	iter->node = NULL;
	/* The NULL makes the loop macros begin with radix_tree_next_chunk, since no slot is current
	   yet. */
	return NULL;
}

/* Here iter is a pointer, and it is evaluated several times, so it should be a plain variable. */
#define radix_tree_for_each_slot(slot, root, iter, start) \
	for (slot = radix_tree_iter_init(iter, start); \
	     slot || (slot = radix_tree_next_chunk(root, iter, 0)); \
	     slot = radix_tree_next_slot(slot, iter, 0))
/* The flag goes to both calls, so that a hole ends the walk within a chunk as well as between
   chunks. */
#define radix_tree_for_each_contig(slot, root, iter, start) \
	for (slot = radix_tree_iter_init(iter, start); \
	     slot || (slot = radix_tree_next_chunk(root, iter, RADIX_TREE_ITER_CONTIG)); \
	     slot = radix_tree_next_slot(slot, iter, RADIX_TREE_ITER_CONTIG))
/* Both steps get the same tag; without it in radix_tree_next_slot, untagged neighbours in a chunk
   would be visited too. */
#define radix_tree_for_each_tagged(slot, root, iter, start, tag) \
	for (slot = radix_tree_iter_init(iter, start); \
	     slot || (slot = radix_tree_next_chunk(root, iter, RADIX_TREE_ITER_TAGGED | (tag))); \
	     slot = radix_tree_next_slot(slot, iter, RADIX_TREE_ITER_TAGGED | (tag)))

#endif
