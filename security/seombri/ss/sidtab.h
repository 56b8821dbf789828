/* The SID table: security identifiers to contexts (a tree indexed by SID, never shrinking)
 * and contexts back to SIDs (a hash of the context's text). */
#ifndef SEOMBRI_SS_SIDTAB_H
#define SEOMBRI_SS_SIDTAB_H

#include "context.h"

#include <ombri/list.h>
#include <ombri/spinlock.h>

/* Maps 32-bit SIDs to contexts and back. An entry is a slot in a tree leaf for lookup by SID, and
   its embedded list node also chains it into a context_to_sid bucket, so one object serves both
   directions. Initial SIDs have an array of their own. */
struct sidtab_entry {
	u32 sid;
	struct seombri_context context;
	struct hlist_node list;
};

#define SIDTAB_NODE_ALLOC_SIZE 4096
/* 39 entries fit a 4096-byte block only while an entry takes at most 105 bytes. */
#define SIDTAB_LEAF_ENTRIES 39
#define SIDTAB_INNER_SHIFT 9
#define SIDTAB_INNER_ENTRIES (1 << SIDTAB_INNER_SHIFT)
/* 39 * 512^3 is about 5.2 billion slots, more than a u32 can number; two levels would stop near
   10.2 million. */
#define SIDTAB_MAX_LEVEL 3
#define SIDTAB_HASH_BITS 9
#define SIDTAB_HASH_BUCKETS (1 << SIDTAB_HASH_BITS)

struct sidtab_node_leaf {
	struct sidtab_entry entries[SIDTAB_LEAF_ENTRIES];
};
static_assert(sizeof(struct sidtab_node_leaf) <= SIDTAB_NODE_ALLOC_SIZE, "a leaf fits one block");

struct sidtab_node_inner;
union sidtab_entry_inner {
	struct sidtab_node_inner *ptr_inner;
	struct sidtab_node_leaf *ptr_leaf;
};
struct sidtab_node_inner {
	union sidtab_entry_inner entries[SIDTAB_INNER_ENTRIES];
};
static_assert(sizeof(struct sidtab_node_inner) == SIDTAB_NODE_ALLOC_SIZE, "an inner node is one block");

struct sidtab_isid_entry {
	int set;
	struct sidtab_entry entry;
};

struct sidtab;
struct sidtab_convert_params {
	int (*func)(struct seombri_context *oldc, struct seombri_context *newc, void *args);
	void *args;
	struct sidtab *target;
};

struct sidtab {
	union sidtab_entry_inner roots[SIDTAB_MAX_LEVEL + 1];
	u32 count;
	struct sidtab_convert_params *convert;
	spinlock_t lock;
	/* SIDs count from 1, so SID 27 used unshifted as an index would run off the end. */
	struct sidtab_isid_entry isids[27];
	struct hlist_head context_to_sid[SIDTAB_HASH_BUCKETS];
};

__BEGIN_DECLS
int sidtab_init(struct sidtab *s);
int sidtab_set_initial(struct sidtab *s, u32 sid, const struct seombri_context *context);
struct seombri_context *sidtab_search(struct sidtab *s, u32 sid);
struct seombri_context *sidtab_search_force(struct sidtab *s, u32 sid);
int sidtab_context_to_sid(struct sidtab *s, const struct seombri_context *context, u32 *sid);
int sidtab_convert(struct sidtab *s, struct sidtab_convert_params *params);
void sidtab_destroy(struct sidtab *s);
int sidtab_hash_stats(struct sidtab *s, char *page);
__END_DECLS

#endif
