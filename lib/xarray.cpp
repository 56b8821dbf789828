// The XArray. Writers hold xa_lock; every pointer a reader may follow (head, slots,
// parents) is published with release stores after the thing it points to is complete,
// and nodes leave the tree through RCU so a reader may still walk one it already holds.
#include <ombri/xarray.h>
#include <ombri/radix-tree.h>
#include <ombri/slab.h>

namespace {

inline bool xa_track_free(const struct xarray *xa) { return xa->xa_flags & XA_FLAGS_TRACK_FREE; }
inline bool xa_zero_busy(const struct xarray *xa) { return xa->xa_flags & XA_FLAGS_ZERO_BUSY; }

inline void xa_mark_set(struct xarray *xa, xa_mark_t mark)
{
	if (!(xa->xa_flags & XA_FLAGS_MARK(mark)))
		WRITE_ONCE(xa->xa_flags, xa->xa_flags | XA_FLAGS_MARK(mark));
}

inline void xa_mark_clear(struct xarray *xa, xa_mark_t mark)
{
	if (xa->xa_flags & XA_FLAGS_MARK(mark))
		WRITE_ONCE(xa->xa_flags, xa->xa_flags & ~XA_FLAGS_MARK(mark));
}

inline bool xa_is_node(const void *entry)
{
	return xa_is_internal(entry) && (unsigned long)entry > 4096;
}
inline struct xa_node *xa_to_node(const void *entry) { return (struct xa_node *)((unsigned long)entry - 2); }
inline void *xa_mk_node(const struct xa_node *node) { return (void *)((unsigned long)node | 2); }

inline bool xa_is_sibling(const void *entry)
{
	return xa_is_internal(entry) && entry < xa_mk_internal(XA_CHUNK_SIZE - 1);
}
inline unsigned long xa_to_sibling(const void *entry) { return xa_to_internal(entry); }
inline void *xa_mk_sibling(unsigned int offset) { return xa_mk_internal(offset); }

// The last index the cursor's entry covers.
inline unsigned long xas_max(const struct xa_state *xas)
{
	unsigned long max = xas->xa_index;
	if (xas->xa_shift || xas->xa_sibs)
		max |= (((unsigned long)xas->xa_sibs + 1) << xas->xa_shift) - 1;
	return max;
}

inline void *xa_head(struct xarray *xa) { return rcu_dereference(xa->xa_head); }
inline void *xa_entry(struct xa_node *node, unsigned int offset) { return rcu_dereference(node->slots[offset]); }
inline struct xa_node *xa_parent(struct xa_node *node) { return rcu_dereference(node->parent); }

// The largest index an entry at the head covers.
inline unsigned long max_index(const void *entry)
{
	if (!xa_is_node(entry))
		return 0;
	return (XA_CHUNK_SIZE << xa_to_node(entry)->shift) - 1;
}

inline unsigned int get_offset(unsigned long index, const struct xa_node *node)
{
	return (index >> node->shift) & XA_CHUNK_MASK;
}

// The first index of the slot range node covers.
inline unsigned long node_base(unsigned long index, const struct xa_node *node)
{
	return index & ~((XA_CHUNK_SIZE << node->shift) - 1);
}

inline bool node_get_mark(const struct xa_node *node, unsigned int offset, xa_mark_t mark)
{
	return (READ_ONCE(node->marks[mark][0]) >> offset) & 1;
}

// Returns whether the bit was already set.
inline bool node_set_mark(struct xa_node *node, unsigned int offset, xa_mark_t mark)
{
	unsigned long word = node->marks[mark][0], bit = 1UL << offset;
	if (word & bit)
		return true;
	WRITE_ONCE(node->marks[mark][0], word | bit);
	return false;
}

// Returns whether the bit was set.
inline bool node_clear_mark(struct xa_node *node, unsigned int offset, xa_mark_t mark)
{
	unsigned long word = node->marks[mark][0], bit = 1UL << offset;
	if (!(word & bit))
		return false;
	WRITE_ONCE(node->marks[mark][0], word & ~bit);
	return true;
}

inline bool node_any_mark(const struct xa_node *node, xa_mark_t mark) { return node->marks[mark][0] != 0; }
inline void node_mark_all(struct xa_node *node, xa_mark_t mark) { WRITE_ONCE(node->marks[mark][0], ~0UL); }

// The first marked slot at or after offset, or XA_CHUNK_SIZE.
inline unsigned int node_next_mark(const struct xa_node *node, unsigned int offset, xa_mark_t mark)
{
	if (offset >= XA_CHUNK_SIZE)
		return XA_CHUNK_SIZE;
	unsigned long word = READ_ONCE(node->marks[mark][0]) & (~0UL << offset);
	return word ? (unsigned int)__builtin_ctzl(word) : XA_CHUNK_SIZE;
}

inline void xas_update(struct xa_state *xas, struct xa_node *node)
{
	if (xas->xa_update)
		xas->xa_update(node);
}

void *set_bounds(struct xa_state *xas)
{
	xas->xa_node = XAS_BOUNDS;
	return NULL;
}

void xa_node_free(struct xa_node *node)
{
	node->array = NULL;
	call_rcu(&node->rcu_head, radix_tree_node_rcu_free);
}

gfp_t node_gfp(const struct xarray *xa, gfp_t gfp)
{
	if (xa->xa_flags & XA_FLAGS_ACCOUNT)
		gfp |= __GFP_ACCOUNT;
	return gfp;
}

struct xa_node *xas_alloc(struct xa_state *xas, unsigned int shift);
void xas_delete_node(struct xa_state *xas);
void xas_shrink(struct xa_state *xas);

// The entry covering slot offset of node, following a sibling to the entry's first slot
// (whose offset replaces *offset). A writer may re-cut the entries while we look, so the
// sibling is read again afterwards: while it stands, its first slot holds an entry that
// covers it.
void *covering_entry(struct xa_node *node, unsigned int *offset)
{
	for (;;) {
		void *entry = xa_entry(node, *offset);
		if (!xa_is_sibling(entry))
			return entry;
		void *sibling = entry;
		unsigned int canon = (unsigned int)xa_to_sibling(entry);
		// Mid-rewrite a first slot may itself be a sibling already.
		while (xa_is_sibling(entry = xa_entry(node, canon)))
			canon = (unsigned int)xa_to_sibling(entry);
		if (xa_entry(node, *offset) == sibling) {
			*offset = canon;
			return entry;
		}
	}
}

// Start of a walk: the head entry, or out of bounds for an index the tree cannot reach.
void *xas_start(struct xa_state *xas)
{
	void *entry;

	if (xas_valid(xas)) {
		// Reload from where the cursor stands.
		struct xa_node *node = xas->xa_node;
		if (!node)
			return xa_head(xas->xa);
		unsigned int offset = get_offset(xas->xa_index, node);
		entry = covering_entry(node, &offset);
		xas->xa_offset = (unsigned char)offset;
		return entry;
	}
	if (xas_error(xas))
		return NULL;

	entry = xa_head(xas->xa);
	if (!xa_is_node(entry)) {
		if (xas->xa_index)
			return set_bounds(xas);
	} else if ((xas->xa_index >> xa_to_node(entry)->shift) > XA_CHUNK_MASK) {
		return set_bounds(xas);
	}
	xas->xa_node = NULL;
	return entry;
}

// One level down into node, whose shift the caller knows: a walk from above takes it from
// the parent's, which leaves the node's first cache line unread.
inline void *xas_descend_at(struct xa_state *xas, struct xa_node *node, unsigned int shift)
{
	unsigned int offset = (unsigned int)(xas->xa_index >> shift) & XA_CHUNK_MASK;
	void *entry = covering_entry(node, &offset);

	xas->xa_node = node;
	xas->xa_offset = (unsigned char)offset;
	return entry;
}

void *xas_descend(struct xa_state *xas, struct xa_node *node) { return xas_descend_at(xas, node, node->shift); }

// Adds root nodes until the cursor's index fits; returns the shift one level above the
// top node (the shift the descent starts from), or -1 with the cursor failed.
int xas_expand(struct xa_state *xas, void *head)
{
	struct xarray *xa = xas->xa;
	struct xa_node *node = NULL;
	unsigned int shift = 0;
	unsigned long max = xas_max(xas);

	if (!head) {
		if (max == 0)
			return 0;
		while ((max >> shift) >= XA_CHUNK_SIZE)
			shift += XA_CHUNK_SHIFT;
		// An entry spanning whole levels sits in a node of its own shift.
		if (shift < xas->xa_shift)
			shift = xas->xa_shift;
		return shift + XA_CHUNK_SHIFT;
	} else if (xa_is_node(head)) {
		node = xa_to_node(head);
		shift = node->shift + XA_CHUNK_SHIFT;
	}
	xas->xa_node = NULL;

	while (max > max_index(head) || (xa_is_node(head) && xa_to_node(head)->shift < xas->xa_shift)) {
		xa_mark_t mark = 0;

		node = xas_alloc(xas, shift);
		if (!node)
			return -1;
		node->count = 1;
		if (xa_is_value(head))
			node->nr_values = 1;
		RCU_INIT_POINTER(node->slots[0], head);

		// The old tree's summaries move into slot 0 of the new top.
		for (;;) {
			if (xa_track_free(xa) && mark == XA_FREE_MARK) {
				node_mark_all(node, XA_FREE_MARK);
				if (!xa_marked(xa, XA_FREE_MARK)) {
					node_clear_mark(node, 0, XA_FREE_MARK);
					xa_mark_set(xa, XA_FREE_MARK);
				}
			} else if (xa_marked(xa, mark)) {
				node_set_mark(node, 0, mark);
			}
			if (mark == XA_MARK_MAX)
				break;
			mark++;
		}

		if (xa_is_node(head)) {
			xa_to_node(head)->offset = 0;
			rcu_assign_pointer(xa_to_node(head)->parent, node);
		}
		head = xa_mk_node(node);
		rcu_assign_pointer(xa->xa_head, head);
		xas_update(xas, node);
		shift += XA_CHUNK_SHIFT;
	}

	xas->xa_node = node;
	return (int)shift;
}

// Makes sure the path to the cursor's index exists; returns the entry there.
void *xas_create(struct xa_state *xas, bool allow_root)
{
	struct xarray *xa = xas->xa;
	void *entry;
	void **slot;
	struct xa_node *node = xas->xa_node;
	int shift;

	if (xas_error(xas))
		return NULL;
	if (!node || (unsigned long)node & 3) {
		entry = xa->xa_head;
		xas->xa_node = NULL;
		slot = &xa->xa_head;
		// The common case: one index that the top node already reaches, so no level is
		// added on top and the descent starts at the head.
		if (xa_is_node(entry) && !xas->xa_shift && !xas->xa_sibs &&
		    (xas->xa_index >> xa_to_node(entry)->shift) <= XA_CHUNK_MASK) {
			shift = xa_to_node(entry)->shift + XA_CHUNK_SHIFT;
		} else {
			if (!entry && xa_zero_busy(xa))
				entry = XA_ZERO_ENTRY;
			shift = xas_expand(xas, entry);
			if (shift < 0)
				return NULL;
			if (!shift && !allow_root)
				shift = XA_CHUNK_SHIFT;
			entry = xa->xa_head;
		}
	} else {
		unsigned int offset = xas->xa_offset;
		shift = node->shift;
		entry = node->slots[offset];
		slot = &node->slots[offset];
	}

	// Down to the level whose slots hold the cursor's entry; an entry met above that
	// level covers the target and is where the store goes.
	while (shift > xas->xa_shift) {
		shift -= XA_CHUNK_SHIFT;
		if (!entry) {
			node = xas_alloc(xas, (unsigned int)shift);
			if (!node)
				return NULL;
			if (xa_track_free(xa))
				node_mark_all(node, XA_FREE_MARK);
			rcu_assign_pointer(*slot, xa_mk_node(node));
		} else if (xa_is_node(entry)) {
			node = xa_to_node(entry);
		} else {
			break;
		}
		entry = xas_descend_at(xas, node, (unsigned int)shift);
		slot = &node->slots[xas->xa_offset];
	}
	return entry;
}

struct xa_node *xas_alloc(struct xa_state *xas, unsigned int shift)
{
	struct xa_node *parent = xas->xa_node;
	struct xa_node *node = xas->xa_alloc;

	if (node) {
		xas->xa_alloc = node->parent;
	} else {
		node = (struct xa_node *)kmem_cache_alloc(radix_tree_node_cachep,
							 node_gfp(xas->xa, GFP_NOWAIT | __GFP_NOWARN));
		if (!node) {
			xas_set_err(xas, -ENOMEM);
			return NULL;
		}
	}
	if (parent) {
		node->offset = xas->xa_offset;
		parent->count++;
		xas_update(xas, parent);
	}
	node->shift = (unsigned char)shift;
	node->count = 0;
	node->nr_values = 0;
	RCU_INIT_POINTER(node->parent, xas->xa_node);
	node->array = xas->xa;
	return node;
}

// The root node holds only slot 0: its child (or, at the leaf level, its entry) takes
// its place, for as many levels as that holds.
void xas_shrink(struct xa_state *xas)
{
	struct xarray *xa = xas->xa;
	struct xa_node *node = xas->xa_node;

	for (;;) {
		void *entry;

		if (node->count != 1)
			break;
		entry = node->slots[0];
		if (!entry)
			break;
		if (!xa_is_node(entry) && node->shift)
			break;
		if (xa_is_zero(entry) && xa_zero_busy(xa))
			entry = NULL;
		xas->xa_node = XAS_BOUNDS;

		RCU_INIT_POINTER(xa->xa_head, entry);
		if (xa_track_free(xa) && !node_get_mark(node, 0, XA_FREE_MARK))
			xa_mark_clear(xa, XA_FREE_MARK);

		node->count = 0;
		node->nr_values = 0;
		if (!xa_is_node(entry))
			RCU_INIT_POINTER(node->slots[0], XA_RETRY_ENTRY);
		xas_update(xas, node);
		xa_node_free(node);
		if (!xa_is_node(entry))
			break;
		node = xa_to_node(entry);
		rcu_assign_pointer(node->parent, (struct xa_node *)NULL);
	}
}

// Frees the cursor's node and its ancestors while they are empty, then shrinks the top.
void xas_delete_node(struct xa_state *xas)
{
	struct xa_node *node = xas->xa_node;

	for (;;) {
		struct xa_node *parent;

		if (node->count)
			break;
		parent = node->parent;
		xas->xa_node = parent;
		xas->xa_offset = node->offset;
		// A reader still inside the node restarts from the top instead of reading on in
		// a node that is no longer in the tree; the node leaves, as every node that goes,
		// through the update callback with nothing counted.
		RCU_INIT_POINTER(node->slots[0], XA_RETRY_ENTRY);
		xas_update(xas, node);
		xa_node_free(node);

		if (!parent) {
			xas->xa->xa_head = NULL;
			xas->xa_node = XAS_BOUNDS;
			return;
		}
		RCU_INIT_POINTER(parent->slots[xas->xa_offset], NULL);
		parent->count--;
		xas_update(xas, parent);
		node = parent;
	}
	if (!node->parent)
		xas_shrink(xas);
}

// Frees a detached subtree, leaving retry entries for readers still inside it.
void xas_free_nodes(struct xa_state *xas, struct xa_node *top)
{
	unsigned int offset = 0;
	struct xa_node *node = top;

	for (;;) {
		void *entry = node->slots[offset];

		if (node->shift && xa_is_node(entry)) {
			node = xa_to_node(entry);
			offset = 0;
			continue;
		}
		if (entry)
			RCU_INIT_POINTER(node->slots[offset], XA_RETRY_ENTRY);
		offset++;
		while (offset == XA_CHUNK_SIZE) {
			struct xa_node *parent = node->parent;
			offset = node->offset + 1;
			node->count = 0;
			node->nr_values = 0;
			xas_update(xas, node);
			xa_node_free(node);
			if (node == top)
				return;
			node = parent;
		}
	}
}

} // namespace

void xas_prune_path(struct xa_state *xas)
{
	struct xarray *xa = xas->xa;
	int err = xas_error(xas);
	void *entry = xa->xa_head;

	// Only nodes made by the failed walk hold nothing: the path to the index leads
	// through them, and added top levels leave a root with slot 0 alone.
	while (xa_is_node(entry)) {
		struct xa_node *node = xa_to_node(entry);
		if (!node->count) {
			xas->xa_node = node;
			xas_delete_node(xas);
			break;
		}
		if (!node->shift)
			break;
		entry = node->slots[get_offset(xas->xa_index, node)];
	}
	entry = xa->xa_head;
	if (xa_is_node(entry)) {
		xas->xa_node = xa_to_node(entry);
		xas_shrink(xas);
	}
	xas_set_err(xas, err);
}

namespace {

void *xas_result(struct xa_state *xas, void *curr)
{
	if (xas_error(xas))
		curr = xas->xa_node;
	return curr;
}

inline void *xa_zero_to_null(void *entry) { return xa_is_zero(entry) ? NULL : entry; }

// xas_nomem for callers holding xa_lock: the lock is dropped around an allocation that may
// sleep.
bool __xas_nomem(struct xa_state *xas, gfp_t gfp)
{
	struct xarray *xa = xas->xa;

	if (!xas_needs_node(xas))
		return false;
	gfp = node_gfp(xa, gfp);
	struct xa_node *node;
	if (gfpflags_allow_blocking(gfp)) {
		xa_unlock_by_type(xa);
		node = (struct xa_node *)kmem_cache_alloc(radix_tree_node_cachep, gfp);
		xa_lock_by_type(xa);
	} else {
		node = (struct xa_node *)kmem_cache_alloc(radix_tree_node_cachep, gfp);
	}
	return xas_take_node(xas, node);
}

// The next slot of the cursor's node that holds something (any != 0) or carries mark,
// at or after offset; XA_CHUNK_SIZE when there is none.
unsigned int next_slot(struct xa_node *node, unsigned int offset, xa_mark_t mark)
{
	if (mark != XA_PRESENT)
		return node_next_mark(node, offset, mark);
	for (; offset < XA_CHUNK_SIZE; offset++) {
		void *entry = xa_entry(node, offset);
		if (entry && !xa_is_sibling(entry))
			break;
	}
	return offset;
}

// Shared search of xas_find and xas_find_marked. For the free mark of an allocating array
// an empty slot, and any index beyond the tree, counts as found: the result is NULL with
// the cursor positioned there (out of bounds for an index beyond the tree). Past max the
// cursor is left restarting.
void *xas_search(struct xa_state *xas, unsigned long max, xa_mark_t mark)
{
	const bool free_search = mark == XA_FREE_MARK && xa_track_free(xas->xa);
	struct xa_node *node = xas->xa_node;
	bool advance = true;

	if (xas_error(xas) || node == XAS_BOUNDS)
		return NULL;
	if (xas->xa_index > max)
		goto past_max;

	if (node == XAS_RESTART) {
		void *head = xa_head(xas->xa);
		advance = false;
		xas->xa_node = NULL;
		if (!xa_is_node(head)) {
			if (xas->xa_index == 0) {
				bool hit = mark == XA_PRESENT ? head != NULL : xa_marked(xas->xa, mark);
				if (hit)
					return head;
			}
			if (xas->xa_index == 0)
				xas->xa_index = 1;
			goto beyond;
		}
		if (xas->xa_index > max_index(head))
			goto beyond;
		node = xa_to_node(head);
		xas->xa_node = node;
		xas->xa_offset = get_offset(xas->xa_index, node);
	} else if (!node) {
		// The cursor stood on the head entry for index 0.
		xas->xa_index = 1;
		goto beyond;
	}

	{
		unsigned long base = node_base(xas->xa_index, node);
		// While exact, xa_index itself is the position looked at: its low bits stay.
		bool exact = !advance;
		unsigned int offset = xas->xa_offset + (advance ? 1 : 0);

		for (;;) {
			// The index looked at may lie inside a multi-index entry: that entry,
			// known by its first slot, is the answer when it qualifies.
			if (exact && xa_is_sibling(xa_entry(node, offset))) {
				unsigned int canon = offset;
				void *entry = covering_entry(node, &canon);
				if (canon != offset && (mark == XA_PRESENT || node_get_mark(node, canon, mark))) {
					xas->xa_offset = (unsigned char)canon;
					return entry;
				}
			}
			unsigned int found = next_slot(node, offset, mark);
			if (found == XA_CHUNK_SIZE) {
				unsigned long next = base + (XA_CHUNK_SIZE << node->shift);
				struct xa_node *parent = xa_parent(node);
				// Off the top of the index space.
				if (next <= base)
					goto past_max;
				xas->xa_index = next;
				if (!parent)
					goto beyond;
				if (next > max)
					goto past_max;
				offset = node->offset + 1u;
				node = parent;
				xas->xa_node = node;
				base = node_base(base, node);
				exact = false;
				continue;
			}
			if (!exact || found != get_offset(xas->xa_index, node))
				xas->xa_index = base + ((unsigned long)found << node->shift);
			exact = false;
			if (xas->xa_index > max)
				goto past_max;
			xas->xa_offset = (unsigned char)found;
			void *entry = xa_entry(node, found);
			if (xa_is_node(entry)) {
				node = xa_to_node(entry);
				xas->xa_node = node;
				base = node_base(xas->xa_index, node);
				offset = get_offset(xas->xa_index, node);
				exact = true;
				continue;
			}
			if (entry && !xa_is_sibling(entry))
				return entry;
			if (!entry && free_search)
				return NULL;
			offset = found + 1;
		}
	}

beyond:
	if (xas->xa_index > max)
		goto past_max;
	return set_bounds(xas);
past_max:
	xas->xa_node = XAS_RESTART;
	return NULL;
}

} // namespace

void *xas_load(struct xa_state *xas)
{
	void *entry = xas_start(xas);
	// The first node's shift is read; each one below it is its parent's less a level.
	int shift = -1;

	while (xa_is_node(entry)) {
		struct xa_node *node = xa_to_node(entry);
		unsigned int at = shift < 0 ? node->shift : (unsigned int)shift;
		if (xas->xa_shift > at)
			break;
		entry = xas_descend_at(xas, node, at);
		if (at == 0)
			break;
		shift = (int)(at - XA_CHUNK_SHIFT);
	}
	return entry;
}

void xas_destroy(struct xa_state *xas)
{
	struct xa_node *next, *node = xas->xa_alloc;

	while (node) {
		next = node->parent;
		kmem_cache_free(radix_tree_node_cachep, node);
		node = next;
	}
	xas->xa_alloc = NULL;
}

bool xas_needs_node(struct xa_state *xas)
{
	if (xas->xa_node == XA_ERROR(-ENOMEM))
		return true;
	xas_destroy(xas);
	return false;
}

bool xas_take_node(struct xa_state *xas, struct xa_node *node)
{
	if (!node) {
		xas_prune_path(xas);
		return false;
	}
	node->parent = xas->xa_alloc;
	xas->xa_alloc = node;
	xas->xa_node = XAS_RESTART;
	return true;
}

bool xas_nomem(struct xa_state *xas, gfp_t gfp)
{
	if (!xas_needs_node(xas))
		return false;
	struct xa_node *node = (struct xa_node *)kmem_cache_alloc(radix_tree_node_cachep, node_gfp(xas->xa, gfp));
	return xas_take_node(xas, node);
}

namespace {

// Marks of slot offset of node as an emptied slot has them: none, or only the free mark in
// an allocating array (never for index 0 of an array that keeps it busy).
void slot_init_marks(const struct xa_state *xas, struct xa_node *node, unsigned int offset)
{
	// Without the free mark to set there is only clearing to do, and a clear stops at the
	// first node whose bit was already clear: a slot without marks is done already.
	if (!xa_track_free(xas->xa)) {
		bool marked = false;
		for (xa_mark_t mark = 0; mark <= XA_MARK_MAX; mark++)
			marked |= node_get_mark(node, offset, mark);
		if (!marked)
			return;
	}
	struct xa_state at = *xas;
	at.xa_node = node;
	at.xa_offset = (unsigned char)offset;
	at.xa_index = node_base(xas->xa_index, node) + ((unsigned long)offset << node->shift);
	at.xa_shift = 0;
	at.xa_sibs = 0;
	xas_init_marks(&at);
}

// Moves every mark found on slots first..last of node onto slot to, clearing the others.
void squash_marks(const struct xa_state *xas, struct xa_node *node, unsigned int first,
		  unsigned int last, unsigned int to)
{
	struct xa_state at = *xas;
	at.xa_node = node;
	for (xa_mark_t mark = 0; mark <= XA_MARK_MAX; mark++) {
		bool any = false;
		for (unsigned int o = first; o <= last; o++) {
			if (!node_get_mark(node, o, mark) || o == to)
				continue;
			any = true;
			at.xa_offset = (unsigned char)o;
			xas_clear_mark(&at, mark);
		}
		// The free mark says the opposite of the others: a free slot taken into an
		// entry is no longer free, and the entry's own slot keeps what it had.
		if (any && !(mark == XA_FREE_MARK && xa_track_free(xas->xa))) {
			at.xa_offset = (unsigned char)to;
			xas_set_mark(&at, mark);
		}
	}
}

// A store over a whole subtree reports what that subtree held at the cursor's index,
// never the subtree itself.
void *entry_below(void *entry, unsigned long index)
{
	while (xa_is_node(entry)) {
		struct xa_node *node = xa_to_node(entry);
		entry = node->slots[get_offset(index, node)];
		if (xa_is_sibling(entry))
			entry = node->slots[xa_to_sibling(entry)];
	}
	return entry;
}

} // namespace

namespace {
// What a store changed in node's counts of entries and values; a node left empty goes.
inline void store_account(struct xa_state *xas, struct xa_node *node, int count, int values)
{
	if (!count && !values)
		return;
	node->count = (unsigned char)(node->count + count);
	node->nr_values = (unsigned char)(node->nr_values + values);
	xas_update(xas, node);
	if (count < 0)
		xas_delete_node(xas);
}
} // namespace

void *xas_store(struct xa_state *xas, void *entry)
{
	struct xa_node *node;
	void *first;

	if (entry)
		first = xas_create(xas, !xa_is_node(entry));
	else
		first = xas_load(xas);

	if (xas_invalid(xas))
		return first;
	node = xas->xa_node;
	if (!node) {
		if (first == entry)
			return first;
		if (!entry)
			xas_init_marks(xas);
		rcu_assign_pointer(xas->xa->xa_head, entry);
		if (xa_is_node(first)) {
			void *old = entry_below(first, xas->xa_index);
			xas_free_nodes(xas, xa_to_node(first));
			first = old;
		}
		return first;
	}

	// The slots the new entry takes: its own block when the walk reached its level, else
	// the one slot of the larger entry met above, which the new entry replaces.
	unsigned int sibs = node->shift == xas->xa_shift ? xas->xa_sibs : 0;
	unsigned int offset = get_offset(xas->xa_index, node) & ~sibs;
	unsigned int last = offset + sibs;

	// The common case: one slot, neither part of a larger entry nor a subtree, replaced by
	// one entry. It is the general path below with every range one slot wide.
	void *at = node->slots[offset];
	if (!sibs && !xa_is_sibling(at) && !xa_is_node(first) && !(xa_is_node(at) && node->shift) &&
	    (offset + 1 == XA_CHUNK_SIZE || !xa_is_sibling(node->slots[offset + 1]))) {
		xas->xa_offset = (unsigned char)offset;
		if (first == entry)
			return first;
		if (!entry)
			slot_init_marks(xas, node, offset);
		rcu_assign_pointer(node->slots[offset], entry);
		store_account(xas, node, (int)(entry != NULL) - (int)(at != NULL),
			      (int)xa_is_value(entry) - (int)xa_is_value(at));
		return first;
	}

	// Old entries that overlap those slots go as a whole: widen to their first slot and
	// over their trailing siblings.
	unsigned int lo = offset, hi = last;
	if (xa_is_sibling(at))
		lo = (unsigned int)xa_to_sibling(at);
	while (hi + 1 < XA_CHUNK_SIZE && xa_is_sibling(node->slots[hi + 1]))
		hi++;

	if (first == entry && lo == offset && hi == last) {
		bool same = true;
		for (unsigned int o = offset + 1; o <= last; o++)
			same = same && node->slots[o] == xa_mk_sibling(offset);
		if (same) {
			xas->xa_offset = (unsigned char)offset;
			return first;
		}
	}

	if (entry) {
		squash_marks(xas, node, lo, hi, offset);
		for (unsigned int o = lo; o <= hi; o++)
			if (o < offset || o > last)
				slot_init_marks(xas, node, o);
	} else {
		for (unsigned int o = lo; o <= hi; o++)
			slot_init_marks(xas, node, o);
	}

	if (xa_is_node(first) && node->shift)
		first = entry_below(first, xas->xa_index);
	// Readers follow siblings while we write, so each of them must keep leading to an
	// entry that covers it: first the old siblings above the new range go (they may
	// point into it), then the new range is written from its first slot, and only then
	// the old entry that began below it (its siblings inside the range are gone by now).
	int count = 0, values = 0;
	const int from[3] = {(int)last + 1, (int)offset, (int)lo};
	const int to[3] = {(int)hi, (int)last, (int)offset - 1};
	for (int part = 0; part < 3; part++) {
		for (unsigned int o = (unsigned int)from[part]; (int)o <= to[part]; o++) {
			void *old = node->slots[o];
			void *now = NULL;
			if (o == offset)
				now = entry;
			else if (entry && o > offset && o <= last)
				now = xa_mk_sibling(offset);
			rcu_assign_pointer(node->slots[o], now);
			if (xa_is_node(old) && node->shift)
				xas_free_nodes(xas, xa_to_node(old));
			count += (int)(now != NULL) - (int)(old != NULL);
			values += (int)xa_is_value(now) - (int)xa_is_value(old);
		}
	}
	xas->xa_offset = (unsigned char)offset;
	store_account(xas, node, count, values);
	return first;
}

void xas_init_marks(const struct xa_state *xas)
{
	for (xa_mark_t mark = 0; mark <= XA_MARK_MAX; mark++) {
		// Index 0 of an array that never hands it out is never free.
		if (xa_track_free(xas->xa) && mark == XA_FREE_MARK &&
		    !(xa_zero_busy(xas->xa) && xas->xa_index == 0))
			xas_set_mark(xas, mark);
		else
			xas_clear_mark(xas, mark);
	}
}

bool xas_get_mark(const struct xa_state *xas, xa_mark_t mark)
{
	if (xas_invalid(xas))
		return false;
	if (!xas->xa_node)
		return xa_marked(xas->xa, mark);
	return node_get_mark(xas->xa_node, xas->xa_offset, mark);
}

void xas_set_mark(const struct xa_state *xas, xa_mark_t mark)
{
	struct xa_node *node = xas->xa_node;
	unsigned int offset = xas->xa_offset;

	if (xas_invalid(xas))
		return;
	while (node) {
		if (node_set_mark(node, offset, mark))
			return;
		offset = node->offset;
		node = node->parent;
	}
	xa_mark_set(xas->xa, mark);
}

void xas_clear_mark(const struct xa_state *xas, xa_mark_t mark)
{
	struct xa_node *node = xas->xa_node;
	unsigned int offset = xas->xa_offset;

	if (xas_invalid(xas))
		return;
	while (node) {
		if (!node_clear_mark(node, offset, mark))
			return;
		if (node_any_mark(node, mark))
			return;
		offset = node->offset;
		node = node->parent;
	}
	xa_mark_clear(xas->xa, mark);
}

void *xas_find(struct xa_state *xas, unsigned long max)
{
	void *entry = xas_search(xas, max, XA_PRESENT);
	if (!entry && xas->xa_node == XAS_RESTART)
		xas->xa_node = XAS_BOUNDS;
	return entry;
}

void *xas_find_marked(struct xa_state *xas, unsigned long max, xa_mark_t mark)
{
	if (mark > XA_MARK_MAX)
		return xas_find(xas, max);
	return xas_search(xas, max, mark);
}

void *xas_find_conflict(struct xa_state *xas)
{
	if (xas_error(xas))
		return NULL;
	unsigned long span = (((unsigned long)xas->xa_sibs + 1) << xas->xa_shift) - 1;
	// Any index of the range rounds down to its first one.
	unsigned long first = xas->xa_index & ~span;
	unsigned long last = first + span;

	// The cursor walks the range entry by entry and, once past it, is left at its start
	// for the store.
	void *entry = xas_find(xas, last);
	if (entry)
		return entry;
	if (xas_error(xas))
		return NULL;
	xas->xa_index = first;
	xas->xa_node = XAS_RESTART;
	return NULL;
}

void xas_create_range(struct xa_state *xas)
{
	unsigned long index = xas->xa_index;
	unsigned char shift = xas->xa_shift, sibs = xas->xa_sibs;
	unsigned long first = index & ~((((unsigned long)sibs + 1) << shift) - 1);
	unsigned long last = first + ((((unsigned long)sibs + 1) << shift) - 1);

	// Every leaf of the range, from the last back to the first.
	xas->xa_shift = 0;
	xas->xa_sibs = 0;
	unsigned long i = last;
	for (;;) {
		xas->xa_index = i;
		xas->xa_node = XAS_RESTART;
		xas_create(xas, true);
		if (xas_error(xas)) {
			xas->xa_index = index;
			xas->xa_shift = shift;
			xas->xa_sibs = sibs;
			return;
		}
		if ((i & ~XA_CHUNK_MASK) <= first)
			break;
		i = (i & ~XA_CHUNK_MASK) - 1;
	}
	xas->xa_index = first;
	xas->xa_node = XAS_RESTART;
}

void xas_pause(struct xa_state *xas)
{
	struct xa_node *node = xas->xa_node;

	if (xas_invalid(xas))
		return;
	xas->xa_node = XAS_RESTART;
	if (node) {
		unsigned long offset = xas->xa_offset;
		while (++offset < XA_CHUNK_SIZE)
			if (!xa_is_sibling(xa_entry(node, (unsigned int)offset)))
				break;
		xas->xa_index = node_base(xas->xa_index, node) + (offset << node->shift);
		if (xas->xa_index == 0)
			xas->xa_node = XAS_BOUNDS;
	} else {
		xas->xa_index++;
	}
}

namespace {
// Steps the cursor by one index in either direction and loads the entry there.
void *xas_step(struct xa_state *xas, bool forward)
{
	unsigned long index = xas->xa_index;

	if (xas_error(xas))
		return NULL;
	if (forward ? index == ULONG_MAX : index == 0) {
		if (xas->xa_node != XAS_RESTART)
			return set_bounds(xas);
	}
	if (xas->xa_node == XAS_RESTART || xas->xa_node == XAS_BOUNDS || !xas->xa_node) {
		if (xas->xa_node != XAS_RESTART)
			xas->xa_index = forward ? index + 1 : index - 1;
		xas->xa_node = XAS_RESTART;
		return xas_load(xas);
	}

	struct xa_node *node = xas->xa_node;
	xas->xa_index = forward ? index + 1 : index - 1;
	// Climb while the new index lies outside the node, then walk down again.
	while (node_base(xas->xa_index, node) != node_base(index, node)) {
		node = xa_parent(node);
		if (!node) {
			xas->xa_node = XAS_RESTART;
			return xas_load(xas);
		}
	}
	void *entry = xas_descend(xas, node);
	while (xa_is_node(entry))
		entry = xas_descend(xas, xa_to_node(entry));
	return entry;
}
} // namespace

void *__xas_next(struct xa_state *xas) { return xas_step(xas, true); }
void *__xas_prev(struct xa_state *xas) { return xas_step(xas, false); }

namespace {
// The cursor walk of xa_load, for the entries the quick walk leaves to it.
void *xa_load_cursor(struct xarray *xa, unsigned long index)
{
	XA_STATE(xas, xa, index);
	void *entry;

	do {
		entry = xas_load(&xas);
		if (xa_is_zero(entry))
			entry = NULL;
	} while (xas_retry(&xas, entry));
	return entry;
}

// xas_load from the head for one index, without a cursor: nodes are followed and a plain
// entry (or null) is the answer. Any other internal entry on the way (a sibling, a retry
// or zero entry) goes to the cursor walk, which starts again from the head.
__always_inline void *xa_load_quick(struct xarray *xa, unsigned long index)
{
	void *entry = xa_head(xa);
	if (!xa_is_node(entry)) {
		if (xa_is_internal(entry))
			return xa_load_cursor(xa, index);
		return index ? NULL : entry;
	}
	struct xa_node *node = xa_to_node(entry);
	unsigned int shift = node->shift;
	if ((index >> shift) > XA_CHUNK_MASK)
		return NULL;
	for (;;) {
		entry = xa_entry(node, (unsigned int)(index >> shift) & XA_CHUNK_MASK);
		if (likely(!xa_is_internal(entry)))
			return entry;
		if (!shift || !xa_is_node(entry))
			return xa_load_cursor(xa, index);
		// A child sits one level below its parent: its shift is known without reading
		// its first cache line, which the slot read would not touch otherwise.
		node = xa_to_node(entry);
		shift -= XA_CHUNK_SHIFT;
	}
}
} // namespace

void *xa_load(struct xarray *xa, unsigned long index)
{
	rcu_read_lock();
	void *entry = xa_load_quick(xa, index);
	rcu_read_unlock();
	return entry;
}

namespace {
// The leaf that holds index, when every level down to it exists already and no entry on
// the way covers more than one index; NULL otherwise. The array's lock is held.
__always_inline struct xa_node *xa_leaf_of(struct xarray *xa, unsigned long index)
{
	void *entry = xa->xa_head;
	if (!xa_is_node(entry))
		return NULL;
	struct xa_node *node = xa_to_node(entry);
	if ((index >> node->shift) > XA_CHUNK_MASK)
		return NULL;
	// Each child's shift is its parent's less one level (see xa_load_quick).
	for (unsigned int shift = node->shift; shift; shift -= XA_CHUNK_SHIFT) {
		entry = node->slots[(index >> shift) & XA_CHUNK_MASK];
		if (!xa_is_node(entry))
			return NULL;
		node = xa_to_node(entry);
	}
	return node;
}

// Whether slot offset of a leaf holds an entry of one index: not internal (a sibling, zero
// or retry entry), and not the first slot of a larger entry.
__always_inline bool leaf_slot_single(const struct xa_node *node, unsigned int offset)
{
	return !xa_is_internal(node->slots[offset]) &&
	       (offset + 1 == XA_CHUNK_SIZE || !xa_is_sibling(node->slots[offset + 1]));
}

// xas_store of a plain non-null entry into an existing leaf of an array that keeps no free marks,
// in one walk: the slot written, its leaf's counts moved. False, with nothing changed,
// when the store needs the general path (a node to add, a larger entry, an internal entry).
__always_inline bool xa_store_in_leaf(struct xarray *xa, unsigned long index, void *entry, void **old)
{
	if (!entry || xa_track_free(xa) || xa_is_internal(entry))
		return false;
	struct xa_node *node = xa_leaf_of(xa, index);
	unsigned int offset = (unsigned int)index & XA_CHUNK_MASK;
	if (!node || !leaf_slot_single(node, offset))
		return false;
	void *curr = node->slots[offset];
	*old = curr;
	if (curr == entry)
		return true;
	rcu_assign_pointer(node->slots[offset], entry);
	node->count = (unsigned char)(node->count + (curr == NULL));
	node->nr_values = (unsigned char)(node->nr_values + (int)xa_is_value(entry) - (int)xa_is_value(curr));
	return true;
}

// The erase of an unmarked entry of one index from a leaf that keeps other entries and
// sits below a parent (so neither the leaf goes nor the tree shrinks), in an array that
// keeps no free marks. False, with nothing changed, for the general path.
__always_inline bool xa_erase_in_leaf(struct xarray *xa, unsigned long index, void **old)
{
	if (xa_track_free(xa))
		return false;
	struct xa_node *node = xa_leaf_of(xa, index);
	unsigned int offset = (unsigned int)index & XA_CHUNK_MASK;
	if (!node)
		return false;
	void *curr = node->slots[offset];
	*old = curr;
	if (!curr)
		return true;
	unsigned long marks = node->marks[XA_MARK_0][0] | node->marks[XA_MARK_1][0] | node->marks[XA_MARK_2][0];
	if (!leaf_slot_single(node, offset) || node->count == 1 || !node->parent || ((marks >> offset) & 1))
		return false;
	rcu_assign_pointer(node->slots[offset], (void *)NULL);
	node->count--;
	node->nr_values = (unsigned char)(node->nr_values - (int)xa_is_value(curr));
	return true;
}
} // namespace

void *__xa_erase(struct xarray *xa, unsigned long index)
{
	void *curr;
	if (xa_erase_in_leaf(xa, index, &curr))
		return curr;
	XA_STATE(xas, xa, index);
	return xas_result(&xas, xa_zero_to_null(xas_store(&xas, NULL)));
}

void *xa_erase(struct xarray *xa, unsigned long index)
{
	void *entry;
	xa_lock_by_type(xa);
	entry = __xa_erase(xa, index);
	xa_unlock_by_type(xa);
	return entry;
}

void *__xa_store(struct xarray *xa, unsigned long index, void *entry, gfp_t gfp)
{
	XA_STATE(xas, xa, index);
	void *curr;

	if (WARN_ON_ONCE(xa_is_advanced(entry)))
		return XA_ERROR(-EINVAL);
	if (xa_store_in_leaf(xa, index, entry, &curr))
		return curr;
	// An allocated index stays reserved when its entry is cleared.
	if (xa_track_free(xa) && !entry)
		entry = XA_ZERO_ENTRY;

	do {
		curr = xas_store(&xas, entry);
		if (xa_track_free(xa))
			xas_clear_mark(&xas, XA_FREE_MARK);
	} while (__xas_nomem(&xas, gfp));

	return xas_result(&xas, xa_zero_to_null(curr));
}

void *xa_store(struct xarray *xa, unsigned long index, void *entry, gfp_t gfp)
{
	void *curr;
	xa_lock_by_type(xa);
	curr = __xa_store(xa, index, entry, gfp);
	xa_unlock_by_type(xa);
	return curr;
}

void *__xa_cmpxchg(struct xarray *xa, unsigned long index, void *old, void *entry, gfp_t gfp)
{
	XA_STATE(xas, xa, index);
	void *curr;

	if (WARN_ON_ONCE(xa_is_advanced(entry)))
		return XA_ERROR(-EINVAL);

	do {
		curr = xas_load(&xas);
		if (curr == old) {
			xas_store(&xas, entry);
			if (xa_track_free(xa) && entry && !curr)
				xas_clear_mark(&xas, XA_FREE_MARK);
		}
	} while (__xas_nomem(&xas, gfp));

	return xas_result(&xas, xa_zero_to_null(curr));
}

int __xa_insert(struct xarray *xa, unsigned long index, void *entry, gfp_t gfp)
{
	XA_STATE(xas, xa, index);
	void *curr;

	if (WARN_ON_ONCE(xa_is_advanced(entry)))
		return -EINVAL;
	if (!entry)
		entry = XA_ZERO_ENTRY;

	do {
		curr = xas_load(&xas);
		if (!curr) {
			xas_store(&xas, entry);
			if (xa_track_free(xa))
				xas_clear_mark(&xas, XA_FREE_MARK);
		} else {
			xas_set_err(&xas, -EBUSY);
		}
	} while (__xas_nomem(&xas, gfp));

	return xas_error(&xas);
}

int __xa_alloc(struct xarray *xa, u32 *id, void *entry, struct xa_limit limit, gfp_t gfp)
{
	XA_STATE(xas, xa, 0);

	if (WARN_ON_ONCE(xa_is_advanced(entry)))
		return -EINVAL;
	if (WARN_ON_ONCE(!xa_track_free(xa)))
		return -EINVAL;
	if (!entry)
		entry = XA_ZERO_ENTRY;

	do {
		xas.xa_index = limit.min;
		xas.xa_node = XAS_RESTART;
		xas_find_marked(&xas, limit.max, XA_FREE_MARK);
		if (xas.xa_node == XAS_RESTART)
			xas_set_err(&xas, -EBUSY);
		else
			*id = (u32)xas.xa_index;
		xas_store(&xas, entry);
		xas_clear_mark(&xas, XA_FREE_MARK);
	} while (__xas_nomem(&xas, gfp));

	return xas_error(&xas);
}

int __xa_alloc_cyclic(struct xarray *xa, u32 *id, void *entry, struct xa_limit limit, u32 *next, gfp_t gfp)
{
	u32 min = limit.min;
	int ret;

	limit.min = max(min, *next);
	ret = __xa_alloc(xa, id, entry, limit, gfp);
	if ((xa->xa_flags & XA_FLAGS_ALLOC_WRAPPED) && ret == 0) {
		xa->xa_flags &= ~XA_FLAGS_ALLOC_WRAPPED;
		ret = 1;
	}
	if (ret < 0 && limit.min > min) {
		limit.min = min;
		ret = __xa_alloc(xa, id, entry, limit, gfp);
		if (ret == 0)
			ret = 1;
	}
	if (ret >= 0) {
		*next = *id + 1;
		if (*next == 0)
			xa->xa_flags |= XA_FLAGS_ALLOC_WRAPPED;
	}
	return ret;
}

void __xa_set_mark(struct xarray *xa, unsigned long index, xa_mark_t mark)
{
	XA_STATE(xas, xa, index);
	void *entry = xas_load(&xas);
	if (entry)
		xas_set_mark(&xas, mark);
}

void __xa_clear_mark(struct xarray *xa, unsigned long index, xa_mark_t mark)
{
	XA_STATE(xas, xa, index);
	void *entry = xas_load(&xas);
	if (entry)
		xas_clear_mark(&xas, mark);
}

void xa_set_mark(struct xarray *xa, unsigned long index, xa_mark_t mark)
{
	xa_lock_by_type(xa);
	__xa_set_mark(xa, index, mark);
	xa_unlock_by_type(xa);
}

void xa_clear_mark(struct xarray *xa, unsigned long index, xa_mark_t mark)
{
	xa_lock_by_type(xa);
	__xa_clear_mark(xa, index, mark);
	xa_unlock_by_type(xa);
}

bool xa_get_mark(struct xarray *xa, unsigned long index, xa_mark_t mark)
{
	XA_STATE(xas, xa, index);
	void *entry;
	bool ret = false;

	rcu_read_lock();
	entry = xas_start(&xas);
	while (xas_get_mark(&xas, mark)) {
		if (!xa_is_node(entry)) {
			ret = true;
			break;
		}
		entry = xas_descend(&xas, xa_to_node(entry));
	}
	rcu_read_unlock();
	return ret;
}

void *xa_find(struct xarray *xa, unsigned long *indexp, unsigned long max, xa_mark_t filter)
{
	XA_STATE(xas, xa, *indexp);
	void *entry;

	rcu_read_lock();
	do {
		entry = xas_find_marked(&xas, max, filter);
	} while (xas_retry(&xas, entry));
	rcu_read_unlock();

	if (entry)
		*indexp = xas.xa_index;
	return entry;
}

void *xa_find_after(struct xarray *xa, unsigned long *indexp, unsigned long max, xa_mark_t filter)
{
	unsigned long index = *indexp;
	void *entry;

	if (index == ULONG_MAX || index >= max)
		return NULL;
	XA_STATE(xas, xa, index + 1);
	rcu_read_lock();
	for (;;) {
		entry = xas_find_marked(&xas, max, filter);
		if (xas_retry(&xas, entry))
			continue;
		if (!entry || !xas.xa_node)
			break;
		// An entry that starts at or before *index is the one just reported: step
		// over the rest of it.
		struct xa_node *node = xas.xa_node;
		unsigned long start = node_base(xas.xa_index, node) + ((unsigned long)xas.xa_offset << node->shift);
		if (start > index)
			break;
		xas_pause(&xas);
		if (xas.xa_node == XAS_BOUNDS) {
			entry = NULL;
			break;
		}
	}
	rcu_read_unlock();

	if (entry)
		*indexp = xas.xa_index;
	return entry;
}

unsigned int xa_extract(struct xarray *xa, void **dst, unsigned long start, unsigned long max,
			unsigned int n, xa_mark_t filter)
{
	XA_STATE(xas, xa, start);
	unsigned int i = 0;
	void *entry;

	if (!n)
		return 0;
	rcu_read_lock();
	for (;;) {
		entry = xas_find_marked(&xas, max, filter);
		if (!entry)
			break;
		if (xas_retry(&xas, entry))
			continue;
		dst[i++] = entry;
		if (i == n)
			break;
	}
	rcu_read_unlock();
	return i;
}

void xa_destroy(struct xarray *xa)
{
	XA_STATE(xas, xa, 0);
	unsigned long flags;
	void *entry;

	xas.xa_node = NULL;
	spin_lock_irqsave(&xa->xa_lock, flags);
	entry = xa->xa_head;
	RCU_INIT_POINTER(xa->xa_head, NULL);
	xas_init_marks(&xas);
	if (xa_zero_busy(xa))
		xa_mark_clear(xa, XA_FREE_MARK);
	if (xa_is_node(entry))
		xas_free_nodes(&xas, xa_to_node(entry));
	spin_unlock_irqrestore(&xa->xa_lock, flags);
}
