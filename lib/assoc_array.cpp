// Associative array. A change is prepared into an edit without touching the live tree:
// new nodes and shortcuts are built complete, and applying the edit publishes them with
// a few ordered stores, so a reader never meets a half-built node. What an edit replaces
// is freed after an RCU grace period.
#include <ombri/assoc_array_priv.h>
#include <ombri/slab.h>
#include <ombri/string.h>

namespace {

using aptr = struct assoc_array_ptr;
using anode = struct assoc_array_node;
using ashortcut = struct assoc_array_shortcut;

// Pairs with publish: a reader that sees a pointer through this acquire load also sees everything
// written to the node or shortcut before it was published.
inline aptr *load(aptr *const &p) { return __atomic_load_n(&p, __ATOMIC_ACQUIRE); }
inline void publish(aptr **p, aptr *v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

// Picks the slot number a key has at a level, from the chunk that holds that level. With 64-bit
// chunks and 4-bit steps, chunk 0x5a3 at level 68 is shifted by 68 & 63 = 4, giving 0x5a, and the
// mask leaves slot 0xa. The caller must pass the chunk covering level, since the higher bits of
// level are dropped here.
inline unsigned int segment_of(unsigned long chunk, int level)
{
	return (chunk >> (level & ASSOC_ARRAY_KEY_CHUNK_MASK)) & ASSOC_ARRAY_FAN_MASK;
}

// Rounds up to whole chunks: with 64-bit chunks, level 64 needs one and level 68 needs two.
inline int key_chunks_for(int level) { return (level + ASSOC_ARRAY_KEY_CHUNK_MASK) / ASSOC_ARRAY_KEY_CHUNK_SIZE; }

// The key chunks trail the struct, so the size depends on the level skipped to. Memory is zeroed,
// but skip_to_level is left for the caller to set.
ashortcut *alloc_shortcut(int skip_to_level)
{
	size_t len = sizeof(ashortcut) + (size_t)key_chunks_for(skip_to_level) * sizeof(unsigned long);
	return (ashortcut *)kzalloc(len, GFP_KERNEL);
}

// Clears the key bits at and above level in a shortcut's last chunk(s).
void blank_key_from(ashortcut *s, int level)
{
	// The chunk count comes from skip_to_level, so that field must be set before this is called.
	// For level 72 with 64-bit chunks, chunk 0 stays whole and chunk 1 keeps its low 8 bits.
	int n = key_chunks_for(s->skip_to_level);
	for (int c = 0; c < n; c++) {
		int base = c * ASSOC_ARRAY_KEY_CHUNK_SIZE;
		if (level <= base)
			s->index_key[c] = 0;
		else if (level < base + ASSOC_ARRAY_KEY_CHUNK_SIZE)
			s->index_key[c] &= ~(~0UL << (level - base));
	}
}

// Accepts NULL because both callers pass fixed arrays in which an edit fills only the entries it
// needs.
void free_meta(aptr *p)
{
	if (p)
		kfree(assoc_array_ptr_to_node(p));
}

enum walk_status { tree_empty, found_terminal_node, found_wrong_shortcut };

// Only the half that matches the returned walk_status is filled in; after tree_empty neither is.
struct walk_result {
	struct {
		anode *node;
		int level;
		int slot;
	} terminal_node;
	struct {
		ashortcut *shortcut;
		int level;
		int sc_level;
		unsigned long sc_segments;
		unsigned long dissimilarity;
	} wrong_shortcut;
};

// Follows the key down to the node where it ends, or to a shortcut whose key differs.
// For a shortcut, level is where its comparison begins (one step below the slot that
// led to it).
walk_status walk(const struct assoc_array *array, const struct assoc_array_ops *ops, const void *index_key,
		 struct walk_result *result)
{
	aptr *cursor = load(array->root);
	int level = 0;
	unsigned long segments;

	if (!cursor)
		return tree_empty;
	segments = ops->get_key_chunk(index_key, 0);

	for (;;) {
		if (assoc_array_ptr_is_shortcut(cursor)) {
			ashortcut *sc = assoc_array_ptr_to_shortcut(cursor);
			int skip = sc->skip_to_level;
			// Compares one chunk per round, since l jumps to the next chunk boundary. With 64-bit
			// chunks, level 8 and skip 72, the rounds run at l = 8 and l = 64: the first mask
			// drops the 8 low bits already matched on the way down, the second keeps only bits 0
			// to 7. Key bits from skip upward are left to the nodes below.
			for (int l = level; l < skip; l = (l | ASSOC_ARRAY_KEY_CHUNK_MASK) + 1) {
				int c = l / ASSOC_ARRAY_KEY_CHUNK_SIZE;
				int base = c * ASSOC_ARRAY_KEY_CHUNK_SIZE;
				unsigned long key_chunk = ops->get_key_chunk(index_key, base);
				unsigned long mask = ~0UL << (l - base);
				if (skip < base + ASSOC_ARRAY_KEY_CHUNK_SIZE)
					mask &= ~(~0UL << (skip - base));
				unsigned long dissimilarity = (key_chunk ^ sc->index_key[c]) & mask;
				// Chunks are compared from the lowest level up, so the first difference found
				// holds the lowest parting point, which insert_mid_shortcut then takes from its
				// lowest set bit.
				if (dissimilarity) {
					result->wrong_shortcut.shortcut = sc;
					result->wrong_shortcut.level = level;
					result->wrong_shortcut.sc_level = base;
					result->wrong_shortcut.sc_segments = sc->index_key[c];
					result->wrong_shortcut.dissimilarity = dissimilarity;
					return found_wrong_shortcut;
				}
			}
			// The shortcut matched, so the walk resumes at the level it skips to, and the key
			// chunk must be fetched again because that level may lie in another chunk.
			level = skip;
			segments = ops->get_key_chunk(index_key, level);
			cursor = load(sc->next_node);
		}

		anode *node = assoc_array_ptr_to_node(cursor);
		int slot = (int)segment_of(segments, level);
		aptr *ptr = load(node->slots[slot]);
		// An empty slot and a leaf both end the walk here. The leaf need not be the one looked
		// for, nor need the key's leaf sit in this slot: leaves take any free slot of their node,
		// so callers scan the whole node.
		if (!ptr || assoc_array_ptr_is_leaf(ptr)) {
			result->terminal_node.node = node;
			result->terminal_node.level = level;
			result->terminal_node.slot = slot;
			return found_terminal_node;
		}
		level += ASSOC_ARRAY_LEVEL_STEP;
		// A chunk serves several levels and is fetched again only when the level crosses into the
		// next one.
		if ((level & ASSOC_ARRAY_KEY_CHUNK_MASK) == 0)
			segments = ops->get_key_chunk(index_key, level);
		cursor = ptr;
	}
}

// Visits every leaf of the subtree at root (leaves of a node before its children).
// stop is the subtree's own parent.
template <typename F>
int subtree_iterate(aptr *root, const aptr *stop, F &&visit)
{
	// Walks without recursion or a stack: it climbs by back_pointer and resumes after parent_slot.
	// A nonzero return from visit ends the walk at once and is passed to the caller.
	aptr *cursor = root;
	anode *node;
	int slot;

	if (assoc_array_ptr_is_shortcut(cursor))
		cursor = load(assoc_array_ptr_to_shortcut(cursor)->next_node);
	node = assoc_array_ptr_to_node(cursor);

begin_node:
	for (slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
		aptr *ptr = load(node->slots[slot]);
		if (ptr && assoc_array_ptr_is_leaf(ptr)) {
			int ret = visit(assoc_array_ptr_to_leaf(ptr));
			if (ret)
				return ret;
		}
	}
	slot = 0;
continue_node:
	for (; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
		aptr *ptr = load(node->slots[slot]);
		if (ptr && assoc_array_ptr_is_meta(ptr)) {
			cursor = ptr;
			if (assoc_array_ptr_is_shortcut(cursor))
				cursor = load(assoc_array_ptr_to_shortcut(cursor)->next_node);
			node = assoc_array_ptr_to_node(cursor);
			goto begin_node;
		}
	}

	{
		// The back pointer is loaded before the parent slot, the reverse of the order in which
		// assoc_array_apply_edit stores them, so a reader that sees a new parent also sees the
		// slot that goes with it.
		aptr *parent = load(node->back_pointer);
		slot = node->parent_slot;
		if (parent == stop)
			return 0;
		if (assoc_array_ptr_is_shortcut(parent)) {
			ashortcut *sc = assoc_array_ptr_to_shortcut(parent);
			parent = load(sc->back_pointer);
			// Below a shortcut the node's own parent_slot says nothing about the node above; the
			// shortcut's does, so it replaces the value read earlier.
			slot = sc->parent_slot;
			if (parent == stop)
				return 0;
		}
		node = assoc_array_ptr_to_node(parent);
		slot++;
		goto continue_node;
	}
}

// Frees nodes and shortcuts bottom up, at once and without a grace period. With ops NULL the
// leaves are left alone, which is how a subtree is dropped when its objects live on elsewhere, as
// after a collapse in assoc_array_delete or a failed copy in the collector.
void destroy_subtree(aptr *root, const struct assoc_array_ops *ops)
{
	if (!root)
		return;
	if (assoc_array_ptr_is_leaf(root)) {
		if (ops)
			ops->free_object(assoc_array_ptr_to_leaf(root));
		return;
	}
	if (assoc_array_ptr_is_shortcut(root)) {
		ashortcut *sc = assoc_array_ptr_to_shortcut(root);
		destroy_subtree(sc->next_node, ops);
		kfree(sc);
		return;
	}
	anode *node = assoc_array_ptr_to_node(root);
	for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++)
		destroy_subtree(node->slots[i], ops);
	kfree(node);
}

// Zeroing matters: assoc_array_apply_edit, assoc_array_cancel_edit and rcu_cleanup all take a NULL
// pointer in the edit to mean there is nothing to do for it.
struct assoc_array_edit *new_edit(struct assoc_array *array, const struct assoc_array_ops *ops)
{
	struct assoc_array_edit *edit = (struct assoc_array_edit *)kzalloc(sizeof(*edit), GFP_KERNEL);
	if (edit) {
		edit->array = array;
		edit->ops = ops;
	}
	return edit;
}

// The link that reaches old (the root, a parent node's slot or a shortcut's next_node).
aptr **link_to(struct assoc_array *array, aptr *back_pointer, int parent_slot)
{
	if (!back_pointer)
		return &array->root;
	if (assoc_array_ptr_is_shortcut(back_pointer))
		return &assoc_array_ptr_to_shortcut(back_pointer)->next_node;
	return &assoc_array_ptr_to_node(back_pointer)->slots[parent_slot];
}

aptr **back_pointer_of(aptr *meta)
{
	if (assoc_array_ptr_is_shortcut(meta))
		return &assoc_array_ptr_to_shortcut(meta)->back_pointer;
	return &assoc_array_ptr_to_node(meta)->back_pointer;
}

// Records the segment at level of each leaf, with the new key's in the extra last entry; 0xff
// marks a child node or shortcut and cannot clash with a real segment. The node must be full, as
// slots are not tested for NULL.
void fill_segment_cache(struct assoc_array_edit *edit, anode *node, const void *index_key, int level)
{
	for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
		aptr *ptr = node->slots[i];
		if (assoc_array_ptr_is_meta(ptr))
			edit->segment_cache[i] = 0xff;
		else
			edit->segment_cache[i] = (u8)segment_of(
				edit->ops->get_object_key_chunk(assoc_array_ptr_to_leaf(ptr), level), level);
	}
	edit->segment_cache[ASSOC_ARRAY_FAN_OUT] =
		(u8)segment_of(edit->ops->get_key_chunk(index_key, level), level);
}

int lowest_free(anode *n)
{
	for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++)
		if (!n->slots[i])
			return i;
	BUG();
}

// Splits the full node's slots between the replacement R and a cluster node C hung in R,
// by their segments at level; the new leaf's place is noted in the edit.
void split_node(struct assoc_array_edit *edit, anode *node, anode *r, anode *c)
{
	u8 *seg = edit->segment_cache;
	// Looks for two keys with the same segment, counting the new one. A pair must exist: a full
	// node of sixteen leaves plus the new key makes seventeen keys for sixteen segments, and each
	// child node takes one key and one segment out of that count, because keys with its segment
	// are found below it.
	int cluster = -1;

	for (int i = 0; i < ASSOC_ARRAY_FAN_OUT && cluster < 0; i++) {
		if (seg[i] == 0xff)
			continue;
		for (int j = i + 1; j <= ASSOC_ARRAY_FAN_OUT; j++)
			if (seg[j] == seg[i]) {
				cluster = seg[i];
				break;
			}
	}
	BUG_ON(cluster < 0);

	c->back_pointer = assoc_array_node_to_ptr(r);
	c->parent_slot = (u8)cluster;
	c->nr_leaves_on_branch = 0;

	// Children keep their slot numbers, since a walk reaches them by segment; only their back
	// pointers need to move to r, and that waits until the edit is applied. They are placed before
	// the leaves, which can go in whatever is left.
	for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
		aptr *ptr = node->slots[i];
		if (assoc_array_ptr_is_meta(ptr)) {
			r->slots[i] = ptr;
			edit->set_backpointers[i] = back_pointer_of(ptr);
		}
	}
	BUG_ON(r->slots[cluster]);
	r->slots[cluster] = assoc_array_node_to_ptr(c);

	int next_c = 0;
	for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
		aptr *ptr = node->slots[i];
		if (assoc_array_ptr_is_meta(ptr))
			continue;
		if (seg[i] == cluster) {
			c->slots[next_c++] = ptr;
			c->nr_leaves_on_branch++;
		} else {
			r->slots[lowest_free(r)] = ptr;
		}
	}
	// The new leaf is only given a place, not stored. Neither count includes it:
	// assoc_array_apply_edit adds it from adjust_count_on upward, so starting at c also covers r.
	if (seg[ASSOC_ARRAY_FAN_OUT] == cluster) {
		edit->leaf_p = &c->slots[next_c++];
		edit->adjust_count_on = c;
	} else {
		edit->leaf_p = &r->slots[lowest_free(r)];
		edit->adjust_count_on = r;
	}
	BUG_ON(next_c < 2);
	edit->set_backpointers_to = assoc_array_node_to_ptr(r);
}

// Tries the cheapest change first: replacing a leaf with the same key, then taking a free slot,
// then splitting the full node. On false the caller cancels the edit, which frees whatever was
// already put in new_meta; the live tree has not been touched.
bool insert_into_terminal_node(struct assoc_array_edit *edit, const struct assoc_array_ops *ops,
			       const void *index_key, const struct walk_result *result)
{
	anode *node = result->terminal_node.node;
	int level = result->terminal_node.level;
	int free_slot = -1;

	for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
		aptr *ptr = node->slots[i];
		if (!ptr) {
			free_slot = i;
			// A free slot is only remembered, because a leaf with the same key may still follow
			// and inserting beside it would leave a duplicate.
			continue;
		}
		if (assoc_array_ptr_is_leaf(ptr) && ops->compare_object(assoc_array_ptr_to_leaf(ptr), index_key)) {
			// Same key: replace in place, the old object goes after the grace period.
			edit->dead_leaf = ptr;
			edit->leaf_p = &node->slots[i];
			edit->adjust_count_by = 0;
			return true;
		}
	}
	if (free_slot >= 0) {
		edit->leaf_p = &node->slots[free_slot];
		edit->adjust_count_on = node;
		return true;
	}

	anode *r = (anode *)kzalloc(sizeof(anode), GFP_KERNEL);
	if (!r)
		return false;
	edit->new_meta[0] = assoc_array_node_to_ptr(r);
	anode *c = (anode *)kzalloc(sizeof(anode), GFP_KERNEL);
	if (!c)
		return false;
	edit->new_meta[1] = assoc_array_node_to_ptr(c);

	fill_segment_cache(edit, node, index_key, level);
	bool has_meta = false, all_same = true;
	for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
		if (edit->segment_cache[i] == 0xff)
			has_meta = true;
		else if (edit->segment_cache[i] != edit->segment_cache[0])
			all_same = false;
	}
	edit->excised_meta[0] = assoc_array_node_to_ptr(node);

	// Splitting at this level works as soon as one of the seventeen keys goes elsewhere or a child
	// is present. Otherwise every key would land in c and overflow it.
	if (has_meta || !all_same || edit->segment_cache[ASSOC_ARRAY_FAN_OUT] != edit->segment_cache[0]) {
		r->back_pointer = node->back_pointer;
		r->parent_slot = node->parent_slot;
		r->nr_leaves_on_branch = node->nr_leaves_on_branch;
		split_node(edit, node, r, c);
		edit->set[0].ptr = link_to(edit->array, node->back_pointer, node->parent_slot);
		edit->set[0].to = assoc_array_node_to_ptr(r);
		return true;
	}

	// All sixteen and the new key share this segment: skip to where they part.
	int diff = INT_MAX;
	// The smallest difference from the new key is the first level at which the seventeen keys are
	// not all alike, so a split there is certain to separate at least one of them.
	for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
		int x = ops->diff_objects(assoc_array_ptr_to_leaf(node->slots[i]), index_key);
		if (x < diff)
			diff = x;
	}
	BUG_ON(diff == INT_MAX || diff < 0 || diff < level + ASSOC_ARRAY_LEVEL_STEP);

	// Rounds down to the start of a level step: with 4-bit steps, a first difference at bit 22
	// gives 20, so the node below the shortcut is indexed by the segment that contains bit 22.
	int skip = diff & ~ASSOC_ARRAY_LEVEL_STEP_MASK;
	ashortcut *s = alloc_shortcut(skip);
	if (!s)
		return false;
	edit->new_meta[2] = assoc_array_shortcut_to_ptr(s);
	s->back_pointer = node->back_pointer;
	s->parent_slot = node->parent_slot;
	s->skip_to_level = skip;
	s->next_node = assoc_array_node_to_ptr(r);
	for (int i = 0; i < key_chunks_for(skip); i++)
		s->index_key[i] = ops->get_key_chunk(index_key, i * ASSOC_ARRAY_KEY_CHUNK_SIZE);
	blank_key_from(s, skip);

	r->back_pointer = assoc_array_shortcut_to_ptr(s);
	r->parent_slot = 0;
	r->nr_leaves_on_branch = node->nr_leaves_on_branch;
	// The cache held segments for the old level; the split now happens at skip, so they are worked
	// out again.
	fill_segment_cache(edit, node, index_key, skip);
	split_node(edit, node, r, c);
	edit->set[0].ptr = link_to(edit->array, node->back_pointer, node->parent_slot);
	edit->set[0].to = assoc_array_shortcut_to_ptr(s);
	return true;
}

// Breaks a shortcut at the level where the new key leaves it. Node r goes in at that level with
// the old path on one side and the new leaf on the other; what remains of the shortcut above and
// below becomes up to two new ones. The old shortcut is replaced, not altered, since readers may
// be inside it.
bool insert_mid_shortcut(struct assoc_array_edit *edit, const struct walk_result *result)
{
	ashortcut *sc = result->wrong_shortcut.shortcut;
	int level = result->wrong_shortcut.level;
	// Turns the lowest differing bit into a level. With 4-bit steps and 64-bit chunks, a
	// dissimilarity of 0x600 in the chunk at 64 has lowest bit 9, which rounds down to 8 and gives
	// level 72.
	int diff = (__builtin_ctzl(result->wrong_shortcut.dissimilarity) & ~ASSOC_ARRAY_LEVEL_STEP_MASK) +
		   (result->wrong_shortcut.sc_level & ~ASSOC_ARRAY_KEY_CHUNK_MASK);

	anode *r = (anode *)kzalloc(sizeof(anode), GFP_KERNEL);
	if (!r)
		return false;
	edit->new_meta[1] = assoc_array_node_to_ptr(r);
	edit->excised_meta[0] = assoc_array_shortcut_to_ptr(sc);

	if (diff > level) {
		// The levels above the parting point still agree: keep a shortcut over them.
		ashortcut *s1 = alloc_shortcut(diff);
		if (!s1)
			return false;
		edit->new_meta[0] = assoc_array_shortcut_to_ptr(s1);
		s1->back_pointer = sc->back_pointer;
		s1->parent_slot = sc->parent_slot;
		s1->skip_to_level = diff;
		s1->next_node = assoc_array_node_to_ptr(r);
		memcpy(s1->index_key, sc->index_key, (size_t)key_chunks_for(diff) * sizeof(unsigned long));
		blank_key_from(s1, diff);
		r->back_pointer = assoc_array_shortcut_to_ptr(s1);
		r->parent_slot = 0;
		edit->set[0].to = assoc_array_shortcut_to_ptr(s1);
	} else {
		r->back_pointer = sc->back_pointer;
		r->parent_slot = (u8)sc->parent_slot;
		edit->set[0].to = assoc_array_node_to_ptr(r);
	}
	edit->set[0].ptr = link_to(edit->array, sc->back_pointer, sc->parent_slot);

	anode *next = assoc_array_ptr_to_node(sc->next_node);
	r->nr_leaves_on_branch = next->nr_leaves_on_branch;
	// The old shortcut's own segment at the parting level, which is the slot a walk for any key
	// below it will take.
	int side = (int)segment_of(sc->index_key[diff / ASSOC_ARRAY_KEY_CHUNK_SIZE], diff);

	// Node r itself uses up one step, so a second shortcut is needed only if levels remain beyond
	// it. With 4-bit steps, a parting at 8 and a skip to 12 leave none, and the old child hangs
	// directly in r.
	if (sc->skip_to_level > diff + ASSOC_ARRAY_LEVEL_STEP) {
		ashortcut *s2 = alloc_shortcut(sc->skip_to_level);
		if (!s2)
			return false;
		edit->new_meta[2] = assoc_array_shortcut_to_ptr(s2);
		memcpy(s2->index_key, sc->index_key, (size_t)key_chunks_for(sc->skip_to_level) * sizeof(unsigned long));
		s2->back_pointer = assoc_array_node_to_ptr(r);
		s2->parent_slot = side;
		s2->skip_to_level = sc->skip_to_level;
		s2->next_node = sc->next_node;
		r->slots[side] = assoc_array_shortcut_to_ptr(s2);
		edit->set_backpointers[0] = &next->back_pointer;
		edit->set_backpointers_to = assoc_array_shortcut_to_ptr(s2);
	} else {
		r->slots[side] = sc->next_node;
		edit->set_backpointers[0] = &next->back_pointer;
		edit->set_backpointers_to = assoc_array_node_to_ptr(r);
		// The child used to hang under a shortcut, where its own parent_slot was not used for
		// climbing; directly under r it has to name the real slot.
		edit->set_parent_slot[0].p = &next->parent_slot;
		edit->set_parent_slot[0].to = (u8)side;
	}
	// The new leaf may take any slot except side, where it would overwrite the old path.
	edit->leaf_p = &r->slots[side == 0 ? 1 : 0];
	edit->adjust_count_on = r;
	return true;
}

// Runs after the grace period, when no reader can still hold what the edit unlinked. Metadata in
// excised_meta is freed singly because its children have moved on, while excised_subtree is freed
// all the way down.
void rcu_cleanup(struct rcu_head *head)
{
	struct assoc_array_edit *edit = container_of(head, struct assoc_array_edit, rcu);

	if (edit->dead_leaf)
		edit->ops->free_object(assoc_array_ptr_to_leaf(edit->dead_leaf));
	for (auto *meta : edit->excised_meta)
		free_meta(meta);
	if (edit->excised_subtree)
		destroy_subtree(edit->excised_subtree, edit->ops_for_excised_subtree);
	kfree(edit);
}

// Steps over a shortcut, because only nodes carry leaf counts.
inline anode *parent_node(const anode *node)
{
	aptr *p = node->back_pointer;
	if (p && assoc_array_ptr_is_shortcut(p))
		p = assoc_array_ptr_to_shortcut(p)->back_pointer;
	return p ? assoc_array_ptr_to_node(p) : NULL;
}

} // namespace

int assoc_array_iterate(const struct assoc_array *array, int (*iterator)(const void *object, void *iterator_data),
			void *iterator_data)
{
	aptr *root = load(array->root);
	if (!root)
		return 0;
	return subtree_iterate(root, NULL, [&](void *leaf) { return iterator(leaf, iterator_data); });
}

// Finds the object for a key, or NULL. A walk that stops at a differing shortcut proves the key
// absent. Readers need the RCU read lock, or exclusion of changes, for as long as they use the
// result.
void *assoc_array_find(const struct assoc_array *array, const struct assoc_array_ops *ops, const void *index_key)
{
	struct walk_result result;

	if (walk(array, ops, index_key, &result) != found_terminal_node)
		return NULL;
	anode *node = result.terminal_node.node;
	for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
		aptr *ptr = load(node->slots[i]);
		if (ptr && assoc_array_ptr_is_leaf(ptr) && ops->compare_object(assoc_array_ptr_to_leaf(ptr), index_key))
			return assoc_array_ptr_to_leaf(ptr);
	}
	return NULL;
}

// Frees everything immediately with no grace period, so no reader may still be in the tree.
void assoc_array_destroy(struct assoc_array *array, const struct assoc_array_ops *ops)
{
	destroy_subtree(array->root, ops);
	array->root = NULL;
	array->nr_leaves_on_tree = 0;
}

// Prepares an insertion and returns an edit that the caller must either apply or cancel; a failed
// allocation gives an ERR_PTR instead. The edit keeps pointers into the live tree, so no other
// change may be applied to the array in between.
struct assoc_array_edit *assoc_array_insert(struct assoc_array *array, const struct assoc_array_ops *ops,
					    const void *index_key, void *object)
{
	struct walk_result result;
	bool ok;

	BUG_ON(assoc_array_ptr_is_meta(assoc_array_leaf_to_ptr(object)));
	struct assoc_array_edit *edit = new_edit(array, ops);
	if (!edit)
		return (struct assoc_array_edit *)ERR_PTR(-ENOMEM);
	edit->leaf = assoc_array_leaf_to_ptr(object);
	edit->adjust_count_by = 1;

	switch (walk(array, ops, index_key, &result)) {
	case tree_empty: {
		anode *n = (anode *)kzalloc(sizeof(anode), GFP_KERNEL);
		ok = n != NULL;
		if (ok) {
			edit->new_meta[0] = assoc_array_node_to_ptr(n);
			edit->leaf_p = &n->slots[0];
			edit->adjust_count_on = n;
			edit->set[0].ptr = &array->root;
			edit->set[0].to = assoc_array_node_to_ptr(n);
		}
		break;
	}
	case found_terminal_node:
		ok = insert_into_terminal_node(edit, ops, index_key, &result);
		break;
	default:
		ok = insert_mid_shortcut(edit, &result);
		break;
	}
	if (!ok) {
		assoc_array_cancel_edit(edit);
		return (struct assoc_array_edit *)ERR_PTR(-ENOMEM);
	}
	return edit;
}

// Swaps the object before the edit is applied. The place was chosen from the index key given to
// assoc_array_insert, so the object must have that same key or later lookups will miss it.
void assoc_array_insert_set_object(struct assoc_array_edit *edit, void *object)
{
	BUG_ON(!object || assoc_array_ptr_is_meta(assoc_array_leaf_to_ptr(object)));
	edit->leaf = assoc_array_leaf_to_ptr(object);
}

// Returns NULL if the key is not there, an ERR_PTR if memory runs out, or an edit to apply or
// cancel. When few enough leaves remain, the edit also folds the branch into a single node.
struct assoc_array_edit *assoc_array_delete(struct assoc_array *array, const struct assoc_array_ops *ops,
					    const void *index_key)
{
	struct walk_result result;
	int slot = -1;

	if (walk(array, ops, index_key, &result) != found_terminal_node)
		return NULL;
	anode *node = result.terminal_node.node;
	for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
		aptr *ptr = node->slots[i];
		if (ptr && assoc_array_ptr_is_leaf(ptr) && ops->compare_object(assoc_array_ptr_to_leaf(ptr), index_key)) {
			slot = i;
			break;
		}
	}
	if (slot < 0)
		return NULL;
	BUG_ON(array->nr_leaves_on_tree == 0);

	struct assoc_array_edit *edit = new_edit(array, ops);
	if (!edit)
		return (struct assoc_array_edit *)ERR_PTR(-ENOMEM);
	edit->dead_leaf = node->slots[slot];
	edit->set[0].ptr = &node->slots[slot];
	edit->set[0].to = NULL;
	edit->adjust_count_on = node;
	edit->adjust_count_by = -1;

	if (array->nr_leaves_on_tree == 1) {
		// The last leaf: the whole tree goes (its metadata; the leaf is dead_leaf).
		edit->set[1].ptr = &array->root;
		edit->set[1].to = NULL;
		edit->adjust_count_on = NULL;
		edit->excised_subtree = array->root;
		return edit;
	}

	// The count still includes the leaf being deleted, so seventeen here means sixteen afterwards,
	// which just fits one node.
	if (node->nr_leaves_on_branch <= ASSOC_ARRAY_FAN_OUT + 1) {
		anode *top = node, *p;
		bool climbed = false, has_meta = false;
		// Climbs to the highest node whose branch will still fit, so that one rebuild replaces the
		// whole stretch.
		while ((p = parent_node(top)) && p->nr_leaves_on_branch <= ASSOC_ARRAY_FAN_OUT + 1) {
			top = p;
			climbed = true;
		}
		for (auto *s : top->slots)
			if (s && assoc_array_ptr_is_meta(s))
				has_meta = true;
		if (has_meta || climbed) {
			// What remains fits one node: rebuild the subtree as that node.
			anode *n = (anode *)kzalloc(sizeof(anode), GFP_KERNEL);
			if (!n) {
				assoc_array_cancel_edit(edit);
				return (struct assoc_array_edit *)ERR_PTR(-ENOMEM);
			}
			edit->new_meta[0] = assoc_array_node_to_ptr(n);
			void *dead = assoc_array_ptr_to_leaf(edit->dead_leaf);
			int copied = 0;
			// The dead leaf is still linked at this point and has to be left out by hand.
			subtree_iterate(assoc_array_node_to_ptr(top), top->back_pointer, [&](void *leaf) {
				if (leaf != dead) {
					BUG_ON(copied >= ASSOC_ARRAY_FAN_OUT);
					n->slots[copied++] = assoc_array_leaf_to_ptr(leaf);
				}
				return 0;
			});
			BUG_ON((unsigned long)copied != top->nr_leaves_on_branch - 1);
			n->back_pointer = top->back_pointer;
			n->parent_slot = top->parent_slot;
			n->nr_leaves_on_branch = (unsigned long)copied;
			edit->set[1].ptr = link_to(array, top->back_pointer, top->parent_slot);
			edit->set[1].to = assoc_array_node_to_ptr(n);
			edit->excised_subtree = assoc_array_node_to_ptr(top);
			// The new node was created with its final count, so the subtraction begins with its
			// parent.
			edit->adjust_count_on = parent_node(n);
		}
	}
	return edit;
}

// Empties the array through an edit, so readers may still be walking the old tree; unlike
// assoc_array_destroy, its objects are freed only after the grace period.
struct assoc_array_edit *assoc_array_clear(struct assoc_array *array, const struct assoc_array_ops *ops)
{
	if (!array->root)
		return NULL;
	struct assoc_array_edit *edit = new_edit(array, ops);
	if (!edit)
		return (struct assoc_array_edit *)ERR_PTR(-ENOMEM);
	edit->set[0].ptr = &array->root;
	edit->set[0].to = NULL;
	edit->excised_subtree = array->root;
	edit->ops_for_excised_subtree = ops;
	return edit;
}

// Makes a prepared edit live and gives up ownership of it. The steps run from the inside out:
// leaf, parent slot, back pointers, and last the links that make new metadata reachable from
// above. A reader following a new link therefore finds the leaf in place, and one climbing from an
// old child finds a finished parent.
void assoc_array_apply_edit(struct assoc_array_edit *edit)
{
	struct assoc_array *array = edit->array;

	if (edit->leaf_p)
		publish(edit->leaf_p, edit->leaf);
	smp_wmb();
	if (edit->set_parent_slot[0].p)
		WRITE_ONCE(*edit->set_parent_slot[0].p, edit->set_parent_slot[0].to);
	smp_wmb();
	for (auto **bp : edit->set_backpointers)
		if (bp)
			publish(bp, edit->set_backpointers_to);
	smp_wmb();
	for (auto &s : edit->set)
		if (s.ptr)
			publish(s.ptr, s.to);

	// An empty tree has no branch to adjust. Otherwise the count change goes up through every
	// ancestor; for a deletion, -1 converted to unsigned long wraps around and the addition
	// subtracts one.
	if (!array->root) {
		array->nr_leaves_on_tree = 0;
	} else {
		for (anode *n = edit->adjust_count_on; n; n = parent_node(n))
			n->nr_leaves_on_branch += (unsigned long)edit->adjust_count_by;
		array->nr_leaves_on_tree += (unsigned long)edit->adjust_count_by;
	}
	call_rcu(&edit->rcu, rcu_cleanup);
}

// Frees at once without a grace period, which is enough because the new metadata was never
// published. The object passed to assoc_array_insert is not freed and stays with the caller.
void assoc_array_cancel_edit(struct assoc_array_edit *edit)
{
	for (auto *meta : edit->new_meta)
		free_meta(meta);
	kfree(edit);
}

namespace {

struct gc_ctx {
	bool (*iterator)(void *object, void *iterator_data);
	void *data;
	bool nomem;
};

unsigned long count_of(aptr *meta)
{
	if (assoc_array_ptr_is_shortcut(meta))
		meta = assoc_array_ptr_to_shortcut(meta)->next_node;
	return assoc_array_ptr_to_node(meta)->nr_leaves_on_branch;
}

void set_parent(aptr *meta, aptr *parent, int slot)
{
	if (assoc_array_ptr_is_shortcut(meta)) {
		assoc_array_ptr_to_shortcut(meta)->back_pointer = parent;
		assoc_array_ptr_to_shortcut(meta)->parent_slot = slot;
	} else {
		assoc_array_ptr_to_node(meta)->back_pointer = parent;
		assoc_array_ptr_to_node(meta)->parent_slot = (u8)slot;
	}
}

aptr *gc_copy(aptr *old, gc_ctx *ctx);

// Copies a node and everything below it, keeping the leaves the iterator accepts and packing small
// children into their parent. The old tree is only read, so readers can go on using it. The result
// may be a shortcut instead of a node, and the caller has to set its parent.
aptr *gc_copy_node(anode *old, gc_ctx *ctx)
{
	anode *n = (anode *)kzalloc(sizeof(anode), GFP_KERNEL);
	if (!n) {
		ctx->nomem = true;
		return NULL;
	}
	n->parent_slot = old->parent_slot;

	for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
		aptr *ptr = old->slots[i];
		if (!ptr)
			continue;
		if (assoc_array_ptr_is_leaf(ptr)) {
			if (ctx->iterator(assoc_array_ptr_to_leaf(ptr), ctx->data)) {
				n->slots[i] = ptr;
				n->nr_leaves_on_branch++;
			}
			continue;
		}
		aptr *child = gc_copy(ptr, ctx);
		// The result alone does not stop the copying; nomem does. The partial copy is freed
		// without ops, as its leaves still belong to the old tree.
		if (ctx->nomem) {
			destroy_subtree(assoc_array_node_to_ptr(n), NULL);
			return NULL;
		}
		n->slots[i] = child;
		set_parent(child, assoc_array_node_to_ptr(n), i);
	}

	int nr_free = 0;
	for (auto *s : n->slots)
		if (!s)
			nr_free++;
	for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
		aptr *child = n->slots[i];
		if (!child || assoc_array_ptr_is_leaf(child))
			continue;
		unsigned long count = count_of(child);
		n->nr_leaves_on_branch += count;
		// The extra one is the child's own slot, which folding frees. With 3 free slots a child of
		// 4 leaves fits, while one of 5 stays.
		if (assoc_array_ptr_is_shortcut(child) || count > (unsigned long)nr_free + 1)
			continue;
		// Small enough to live in this node: fold its leaves in.
		anode *cn = assoc_array_ptr_to_node(child);
		n->slots[i] = NULL;
		nr_free++;
		for (auto *leaf : cn->slots) {
			if (!leaf)
				continue;
			BUG_ON(assoc_array_ptr_is_meta(leaf));
			n->slots[lowest_free(n)] = leaf;
			nr_free--;
		}
		kfree(cn);
	}

	// Nothing here but one shortcut: the shortcut takes this node's place.
	int used = 0;
	aptr *only = NULL;
	for (auto *s : n->slots)
		if (s) {
			used++;
			only = s;
		}
	if (used == 1 && assoc_array_ptr_is_meta(only) && assoc_array_ptr_is_shortcut(only)) {
		kfree(n);
		return only;
	}
	return assoc_array_node_to_ptr(n);
}

aptr *gc_copy(aptr *old, gc_ctx *ctx)
{
	if (assoc_array_ptr_is_node(old))
		return gc_copy_node(assoc_array_ptr_to_node(old), ctx);

	ashortcut *osc = assoc_array_ptr_to_shortcut(old);
	aptr *child = gc_copy_node(assoc_array_ptr_to_node(osc->next_node), ctx);
	if (ctx->nomem)
		return NULL;
	// A shortcut below this one already carries the whole key: this one is redundant.
	if (assoc_array_ptr_is_shortcut(child))
		return child;
	// Over a node that holds sixteen leaves or fewer the shortcut is not needed.
	if (count_of(child) <= ASSOC_ARRAY_FAN_OUT)
		return child;

	// Copied in full rather than reused, because the old shortcut stays visible to readers until
	// the grace period ends.
	ashortcut *sc = alloc_shortcut(osc->skip_to_level);
	if (!sc) {
		destroy_subtree(child, NULL);
		ctx->nomem = true;
		return NULL;
	}
	memcpy(sc->index_key, osc->index_key, (size_t)key_chunks_for(osc->skip_to_level) * sizeof(unsigned long));
	sc->skip_to_level = osc->skip_to_level;
	sc->next_node = child;
	set_parent(child, assoc_array_shortcut_to_ptr(sc), 0);
	return assoc_array_shortcut_to_ptr(sc);
}

} // namespace

// Rebuilds the tree with only the objects the iterator accepts and swaps it in with one store to
// the root. Returns 0 on success or for an empty array, and -ENOMEM with the old tree still in
// place.
int assoc_array_gc(struct assoc_array *array, const struct assoc_array_ops *ops,
		   bool (*iterator)(void *object, void *iterator_data), void *iterator_data)
{
	if (!array->root)
		return 0;

	struct assoc_array_edit *edit = new_edit(array, ops);
	if (!edit)
		return -ENOMEM;
	gc_ctx ctx = { iterator, iterator_data, false };
	aptr *new_root = gc_copy(array->root, &ctx);
	if (ctx.nomem) {
		kfree(edit);
		return -ENOMEM;
	}
	set_parent(new_root, NULL, 0);
	unsigned long count = count_of(new_root);
	if (!count) {
		destroy_subtree(new_root, NULL);
		new_root = NULL;
	}

	// The old tree goes after the grace period, and with it every object it still
	// points to: the iterator took its own hold on those it kept.
	edit->set[0].ptr = &array->root;
	edit->set[0].to = new_root;
	edit->excised_subtree = array->root;
	edit->ops_for_excised_subtree = ops;
	// With adjust_count_on left NULL this changes only the total for the tree, as the copied nodes
	// already have their counts. Going from 20 leaves to 15 gives -5; if none are left,
	// assoc_array_apply_edit sets the total to zero instead.
	edit->adjust_count_by = (long)(count - array->nr_leaves_on_tree);
	assoc_array_apply_edit(edit);
	return 0;
}
