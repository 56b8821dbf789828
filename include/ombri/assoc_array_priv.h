/* The associative array's metadata, for the array itself and its tests. */
#ifndef OMBRI_ASSOC_ARRAY_PRIV_H
#define OMBRI_ASSOC_ARRAY_PRIV_H

#include <ombri/assoc_array.h>
#include <ombri/rcupdate.h>

/* Lays out the tree that the array's root leads to: nodes with sixteen slots, and shortcuts that
   stand in for a run of levels without branches. Both are linked by tagged pointers, so code must
   test the tag before converting a pointer to a type. Back pointers and parent slots let a walk
   climb up again without a stack. A change is gathered in an edit record, which names the places
   to write and the values to put there. */
#define ASSOC_ARRAY_FAN_OUT 16
#define ASSOC_ARRAY_FAN_MASK (ASSOC_ARRAY_FAN_OUT - 1)
/* Key bits used per level; it must agree with the fan-out, as 1 << 4 = 16. One 64-bit chunk
   therefore serves 16 levels. */
#define ASSOC_ARRAY_LEVEL_STEP 4
#define ASSOC_ARRAY_LEVEL_STEP_MASK (ASSOC_ARRAY_LEVEL_STEP - 1)
#define ASSOC_ARRAY_KEY_CHUNK_MASK (ASSOC_ARRAY_KEY_CHUNK_SIZE - 1)
/* Log2 of the chunk size. A level counts key bits: level 68 is in chunk 68 >> 6 = 1, at bit 68 &
   63 = 4. */
#define ASSOC_ARRAY_KEY_CHUNK_SHIFT 6

/* Tagged pointers: bit 0 clear is a leaf (the caller's object); set is metadata, with
 * bit 1 telling a shortcut (set) from a node (clear). */
#define ASSOC_ARRAY_PTR_TYPE_MASK 0x1UL
/* Leaves carry no tag, so a caller's object must be aligned to at least 2 bytes or it would read
   as metadata. */
#define ASSOC_ARRAY_PTR_LEAF_TYPE 0x0UL
#define ASSOC_ARRAY_PTR_META_TYPE 0x1UL
#define ASSOC_ARRAY_PTR_SUBTYPE_MASK 0x2UL
#define ASSOC_ARRAY_PTR_NODE_SUBTYPE 0x0UL
#define ASSOC_ARRAY_PTR_SHORTCUT_SUBTYPE 0x2UL

struct assoc_array_node {
	/* Tagged like any other link, since the parent may be a node or a shortcut. */
	struct assoc_array_ptr *back_pointer;
	u8 parent_slot;
	struct assoc_array_ptr *slots[ASSOC_ARRAY_FAN_OUT];
	unsigned long nr_leaves_on_branch;
};

struct assoc_array_shortcut {
	struct assoc_array_ptr *back_pointer;
	int parent_slot;
	int skip_to_level;
	struct assoc_array_ptr *next_node;
	/* Not counted by sizeof, so an allocation must add the space for the key words. */
	unsigned long index_key[];
};

struct assoc_array_edit {
	/* Lets the edit be disposed of after a grace period, once readers can no longer hold what it
	   removed. */
	struct rcu_head rcu;
	struct assoc_array *array;
	const struct assoc_array_ops *ops;
	const struct assoc_array_ops *ops_for_excised_subtree;
	struct assoc_array_ptr *leaf;
	struct assoc_array_ptr **leaf_p;
	struct assoc_array_ptr *dead_leaf;
	struct assoc_array_ptr *new_meta[3];
	struct assoc_array_ptr *excised_meta[1];
	struct assoc_array_ptr *excised_subtree;
	/* One entry per slot, enough when every child of a full node gets a new parent. */
	struct assoc_array_ptr **set_backpointers[ASSOC_ARRAY_FAN_OUT];
	struct assoc_array_ptr *set_backpointers_to;
	struct assoc_array_node *adjust_count_on;
	long adjust_count_by;
	struct {
		struct assoc_array_ptr **ptr;
		struct assoc_array_ptr *to;
	} set[2];
	struct {
		/* Points to a u8, which fits a node's `parent_slot` but not a shortcut's, which is an int. */
		u8 *p;
		u8 to;
	} set_parent_slot[1];
	/* Seventeen entries: a full node's sixteen slots and one more for the leaf being inserted. */
	u8 segment_cache[ASSOC_ARRAY_FAN_OUT + 1];
};

static inline bool assoc_array_ptr_is_meta(const struct assoc_array_ptr *x)
{
	return (unsigned long)x & ASSOC_ARRAY_PTR_TYPE_MASK;
}
static inline bool assoc_array_ptr_is_leaf(const struct assoc_array_ptr *x) { return !assoc_array_ptr_is_meta(x); }
/* Looks at bit 1 alone, so the answer means something only after assoc_array_ptr_is_meta has
   returned true. */
static inline bool assoc_array_ptr_is_shortcut(const struct assoc_array_ptr *x)
{
	return (unsigned long)x & ASSOC_ARRAY_PTR_SUBTYPE_MASK;
}
static inline bool assoc_array_ptr_is_node(const struct assoc_array_ptr *x) { return !assoc_array_ptr_is_shortcut(x); }
static inline void *assoc_array_ptr_to_leaf(const struct assoc_array_ptr *x) { return (void *)x; }
/* Clears both tag bits, without checking that the pointer really is a node. */
static inline struct assoc_array_node *assoc_array_ptr_to_node(const struct assoc_array_ptr *x)
{
	return (struct assoc_array_node *)((unsigned long)x & ~3UL);
}
static inline struct assoc_array_shortcut *assoc_array_ptr_to_shortcut(const struct assoc_array_ptr *x)
{
	return (struct assoc_array_shortcut *)((unsigned long)x & ~3UL);
}
static inline struct assoc_array_ptr *assoc_array_leaf_to_ptr(const void *p) { return (struct assoc_array_ptr *)p; }
static inline struct assoc_array_ptr *assoc_array_node_to_ptr(const struct assoc_array_node *p)
{
	return (struct assoc_array_ptr *)((unsigned long)p | ASSOC_ARRAY_PTR_META_TYPE | ASSOC_ARRAY_PTR_NODE_SUBTYPE);
}
/* Sets both tag bits: a shortcut at 0x1000 becomes 0x1003, where a node there becomes 0x1001. */
static inline struct assoc_array_ptr *assoc_array_shortcut_to_ptr(const struct assoc_array_shortcut *p)
{
	return (struct assoc_array_ptr *)((unsigned long)p | ASSOC_ARRAY_PTR_META_TYPE |
					  ASSOC_ARRAY_PTR_SHORTCUT_SUBTYPE);
}

#endif
