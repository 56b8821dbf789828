// The radix-tree interface: node cache, per-CPU preload pools, tags, chunk iteration and
// the free-index search of the IDR, all over the XArray's cursor.
#include <ombri/radix-tree.h>
#include <ombri/percpu.h>
#include <ombri/cpuhotplug.h>
#include <ombri/slab.h>
#include <ombri/string.h>

struct kmem_cache *radix_tree_node_cachep;

namespace {

// Spare nodes of one CPU, chained through their parent field. Touched only with
// preemption disabled and never from interrupt handlers.
struct radix_tree_preload {
	unsigned int nr;
	struct radix_tree_node *nodes;
};
DEFINE_PER_CPU(struct radix_tree_preload, radix_tree_preloads);

inline gfp_t root_gfp_mask(const struct radix_tree_root *root)
{
	return root->xa_flags & (__GFP_BITS_MASK & ~GFP_ZONEMASK) &
	       ~(gfp_t)(XA_FLAGS_LOCK_MASK | XA_FLAGS_TRACK_FREE | XA_FLAGS_ZERO_BUSY);
}

inline bool is_idr(const struct radix_tree_root *root) { return root->xa_flags & ROOT_IS_IDR; }

void radix_tree_node_ctor(void *arg)
{
	struct radix_tree_node *node = (struct radix_tree_node *)arg;
	memset(node, 0, sizeof(*node));
	INIT_LIST_HEAD(&node->private_list);
}

// One node by the radix tree's rule: a caller that may not sleep tries the slab first (so
// the node is accounted when possible) and falls back to this CPU's preloaded nodes.
struct radix_tree_node *radix_tree_node_alloc(gfp_t gfp)
{
	struct radix_tree_node *node = NULL;

	if (!gfpflags_allow_blocking(gfp) && !in_interrupt()) {
		node = (struct radix_tree_node *)kmem_cache_alloc(radix_tree_node_cachep, gfp | __GFP_NOWARN);
		if (node)
			return node;
		struct radix_tree_preload *rtp = this_cpu_ptr(&radix_tree_preloads);
		if (rtp->nr) {
			node = rtp->nodes;
			rtp->nodes = node->parent;
			rtp->nr--;
			node->parent = NULL;
		}
		return node;
	}
	return (struct radix_tree_node *)kmem_cache_alloc(radix_tree_node_cachep, gfp);
}

// When the cursor ran out of nodes: get one by the radix rule and retry.
bool radix_tree_nomem(struct xa_state *xas, gfp_t gfp)
{
	if (!xas_needs_node(xas))
		return false;
	return xas_take_node(xas, radix_tree_node_alloc(gfp));
}

int __radix_tree_preload(gfp_t gfp, unsigned int nr)
{
	struct radix_tree_preload *rtp;

	gfp &= ~__GFP_ACCOUNT;
	preempt_disable();
	rtp = this_cpu_ptr(&radix_tree_preloads);
	while (rtp->nr < nr) {
		preempt_enable();
		struct radix_tree_node *node =
			(struct radix_tree_node *)kmem_cache_alloc(radix_tree_node_cachep, gfp);
		if (!node)
			return -ENOMEM;
		preempt_disable();
		// The task may run on another CPU now: fill that one's pool.
		rtp = this_cpu_ptr(&radix_tree_preloads);
		if (rtp->nr < nr) {
			node->parent = rtp->nodes;
			rtp->nodes = node;
			rtp->nr++;
		} else {
			kmem_cache_free(radix_tree_node_cachep, node);
		}
	}
	return 0;
}

void *load_entry(const struct radix_tree_root *root, unsigned long index, void ***slotp)
{
	XA_STATE(xas, const_cast<struct radix_tree_root *>(root), index);
	void *entry;

	do {
		entry = xas_load(&xas);
	} while (xa_is_retry(entry) && (xas_reset(&xas), true));
	if (slotp) {
		if (!entry || xas_invalid(&xas))
			*slotp = NULL;
		else if (!xas.xa_node)
			*slotp = &xas.xa->xa_head;
		else
			*slotp = &xas.xa_node->slots[xas.xa_offset];
	}
	return entry;
}

} // namespace

void radix_tree_node_rcu_free(struct rcu_head *head)
{
	struct radix_tree_node *node = container_of(head, struct radix_tree_node, rcu_head);

	// Back to the cache clean, the way the constructor left it.
	memset(node->slots, 0, sizeof(node->slots));
	memset(node->marks, 0, sizeof(node->marks));
	INIT_LIST_HEAD(&node->private_list);
	kmem_cache_free(radix_tree_node_cachep, node);
}

void radix_tree_init(void)
{
	BUILD_BUG_ON(RADIX_TREE_MAX_TAGS + __GFP_BITS_SHIFT > 32);
	radix_tree_node_cachep = kmem_cache_create("radix_tree_node", sizeof(struct radix_tree_node), 0,
						   SLAB_PANIC | SLAB_RECLAIM_ACCOUNT, radix_tree_node_ctor);
	(void)cpuhp_setup_state_nocalls(CPUHP_RADIX_DEAD, "lib/radix:dead", nullptr, radix_tree_cpu_dead);
}

unsigned long radix_tree_reserved_nodes(void)
{
	unsigned long total = 0;
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		total += READ_ONCE(per_cpu_ptr(&radix_tree_preloads, cpu)->nr);
	return total;
}

// A CPU that went away gives its preloaded nodes back to the cache.
int radix_tree_cpu_dead(unsigned int cpu)
{
	struct radix_tree_preload *rtp = per_cpu_ptr(&radix_tree_preloads, cpu);

	while (rtp->nr) {
		struct radix_tree_node *node = rtp->nodes;
		rtp->nodes = node->parent;
		kmem_cache_free(radix_tree_node_cachep, node);
		rtp->nr--;
	}
	return 0;
}

int radix_tree_preload(gfp_t gfp)
{
	WARN_ON_ONCE(!gfpflags_allow_blocking(gfp));
	return __radix_tree_preload(gfp, RADIX_TREE_PRELOAD_SIZE);
}

int radix_tree_maybe_preload(gfp_t gfp)
{
	if (gfpflags_allow_blocking(gfp))
		return __radix_tree_preload(gfp, RADIX_TREE_PRELOAD_SIZE);
	preempt_disable();
	return 0;
}

void idr_preload(gfp_t gfp)
{
	if (__radix_tree_preload(gfp, IDR_PRELOAD_SIZE))
		preempt_disable();
}

int radix_tree_insert(struct radix_tree_root *root, unsigned long index, void *item)
{
	XA_STATE(xas, root, index);

	if (WARN_ON_ONCE(radix_tree_is_internal_node(item)) || WARN_ON_ONCE(!item))
		return -EINVAL;
	do {
		if (xas_load(&xas)) {
			xas_destroy(&xas);
			return -EEXIST;
		}
		xas_store(&xas, item);
		if (is_idr(root))
			xas_clear_mark(&xas, IDR_FREE);
	} while (radix_tree_nomem(&xas, root_gfp_mask(root)));
	return xas_error(&xas);
}

void *radix_tree_lookup(const struct radix_tree_root *root, unsigned long index)
{
	void *entry;
	rcu_read_lock();
	entry = load_entry(root, index, NULL);
	rcu_read_unlock();
	return xa_is_zero(entry) ? NULL : entry;
}

void **radix_tree_lookup_slot(const struct radix_tree_root *root, unsigned long index)
{
	void **slot;
	rcu_read_lock();
	load_entry(root, index, &slot);
	rcu_read_unlock();
	return slot;
}

void radix_tree_replace_slot(struct radix_tree_root *root, void **slot, void *item)
{
	void *old = *slot;

	// Node counts are not adjusted here, so the slot keeps its class: empty or not,
	// value or pointer. An allocated IDR slot holds the zero entry when its pointer is NULL.
	if (is_idr(root) && !item)
		item = XA_ZERO_ENTRY;
	if (slot != &root->xa_head)
		WARN_ON_ONCE(!old != !item || xa_is_value(old) != xa_is_value(item));
	rcu_assign_pointer(*slot, item);
}

void radix_tree_iter_replace(struct radix_tree_root *root, const struct radix_tree_iter *iter, void **slot,
			     void *item)
{
	radix_tree_replace_slot(root, slot, item);
}

void *radix_tree_tag_set(struct radix_tree_root *root, unsigned long index, unsigned int tag)
{
	XA_STATE(xas, root, index);
	void *entry = xas_load(&xas);
	if (entry)
		xas_set_mark(&xas, tag);
	return entry;
}

void *radix_tree_tag_clear(struct radix_tree_root *root, unsigned long index, unsigned int tag)
{
	XA_STATE(xas, root, index);
	void *entry = xas_load(&xas);
	if (entry)
		xas_clear_mark(&xas, tag);
	return entry;
}

int radix_tree_tag_get(const struct radix_tree_root *root, unsigned long index, unsigned int tag)
{
	return xa_get_mark(const_cast<struct radix_tree_root *>(root), index, tag);
}

int radix_tree_tagged(const struct radix_tree_root *root, unsigned int tag)
{
	return xa_marked(root, tag);
}

void **radix_tree_next_chunk(const struct radix_tree_root *root, struct radix_tree_iter *iter, unsigned flags)
{
	const unsigned int tag = flags & RADIX_TREE_ITER_TAG_MASK;
	unsigned long index = iter->next_index;
	XA_STATE(xas, const_cast<struct radix_tree_root *>(root), index);
	void *entry;

	// next_index wrapped to 0 after the last index, or a contiguous run ended.
	if (!index && iter->index)
		return NULL;
	for (;;) {
		if (flags & RADIX_TREE_ITER_TAGGED)
			entry = xas_find_marked(&xas, ULONG_MAX, tag);
		else
			entry = xas_find(&xas, ULONG_MAX);
		if (!entry)
			return NULL;
		if (xa_is_retry(entry)) {
			xas_reset(&xas);
			continue;
		}
		if (xa_is_zero(entry))
			continue;
		break;
	}
	if ((flags & RADIX_TREE_ITER_CONTIG) && xas.xa_index != index)
		return NULL;

	iter->index = xas.xa_index;
	iter->node = xas.xa_node;
	if (!xas.xa_node) {
		iter->next_index = 1;
		iter->tags = 1;
		return &xas.xa->xa_head;
	}
	iter->next_index = (xas.xa_index | XA_CHUNK_MASK) + 1;
	iter->tags = xas.xa_node->marks[tag][0] >> xas.xa_offset;
	return &xas.xa_node->slots[xas.xa_offset];
}

void **radix_tree_next_slot(void **slot, struct radix_tree_iter *iter, unsigned flags)
{
	if (!iter->node)
		return NULL;
	if (flags & RADIX_TREE_ITER_TAGGED) {
		iter->tags >>= 1;
		if (!iter->tags)
			return NULL;
		unsigned int step = (unsigned int)__builtin_ctzl(iter->tags);
		iter->tags >>= step;
		iter->index += step + 1;
		return slot + step + 1;
	}
	while (iter->index + 1 < iter->next_index) {
		slot++;
		iter->index++;
		void *entry = rcu_dereference_raw(*slot);
		if (entry && !xa_is_zero(entry) && !xa_is_retry(entry))
			return slot;
		if (flags & RADIX_TREE_ITER_CONTIG) {
			// A hole ends a contiguous walk for good.
			iter->next_index = 0;
			return NULL;
		}
	}
	return NULL;
}

void **radix_tree_iter_resume(void **slot, struct radix_tree_iter *iter)
{
	iter->next_index = iter->index + 1;
	iter->node = NULL;
	return NULL;
}

void radix_tree_iter_delete(struct radix_tree_root *root, struct radix_tree_iter *iter, void **slot)
{
	radix_tree_delete_item(root, iter->index, NULL);
	// The chunk's node may be gone: the next step restarts from the root.
	radix_tree_iter_resume(slot, iter);
}

namespace {
template <typename Out>
unsigned int gang_lookup(const struct radix_tree_root *root, Out *results, unsigned long first_index,
			 unsigned int max_items, unsigned int flags, bool want_slots)
{
	struct radix_tree_iter iter;
	void **slot;
	unsigned int ret = 0;

	if (!max_items)
		return 0;
	rcu_read_lock();
	for (slot = radix_tree_iter_init(&iter, first_index); slot || (slot = radix_tree_next_chunk(root, &iter, flags));
	     slot = radix_tree_next_slot(slot, &iter, flags)) {
		void *entry = rcu_dereference_raw(*slot);
		if (!entry)
			continue;
		if (xa_is_retry(entry)) {
			slot = radix_tree_iter_resume(slot, &iter);
			continue;
		}
		if (want_slots)
			results[ret] = (Out)slot;
		else
			results[ret] = (Out)entry;
		if (++ret == max_items)
			break;
	}
	rcu_read_unlock();
	return ret;
}
} // namespace

unsigned int radix_tree_gang_lookup(const struct radix_tree_root *root, void **results, unsigned long first_index,
				    unsigned int max_items)
{
	return gang_lookup(root, results, first_index, max_items, 0, false);
}

unsigned int radix_tree_gang_lookup_tag(const struct radix_tree_root *root, void **results,
					unsigned long first_index, unsigned int max_items, unsigned int tag)
{
	return gang_lookup(root, results, first_index, max_items, RADIX_TREE_ITER_TAGGED | tag, false);
}

unsigned int radix_tree_gang_lookup_tag_slot(const struct radix_tree_root *root, void ***results,
					     unsigned long first_index, unsigned int max_items, unsigned int tag)
{
	return gang_lookup(root, (void **)results, first_index, max_items, RADIX_TREE_ITER_TAGGED | tag, true);
}

void *radix_tree_delete_item(struct radix_tree_root *root, unsigned long index, void *item)
{
	XA_STATE(xas, root, index);
	void *entry = xas_load(&xas);

	if (!entry || xas_invalid(&xas))
		return NULL;
	if (item && entry != item)
		return NULL;
	// Clears the tags; in an IDR root the index is tagged free again.
	xas_store(&xas, NULL);
	return xa_is_zero(entry) ? NULL : entry;
}

void *radix_tree_delete(struct radix_tree_root *root, unsigned long index)
{
	return radix_tree_delete_item(root, index, NULL);
}

void **idr_get_free(struct radix_tree_root *root, struct radix_tree_iter *iter, gfp_t gfp, unsigned long max)
{
	XA_STATE(xas, root, iter->next_index);

	do {
		xas.xa_index = iter->next_index;
		xas.xa_node = XAS_RESTART;
		xas_find_marked(&xas, max, IDR_FREE);
		if (xas.xa_node == XAS_RESTART) {
			xas_destroy(&xas);
			return (void **)ERR_PTR(-ENOSPC);
		}
		// Reserve the index; the caller puts its pointer in the slot.
		xas_store(&xas, XA_ZERO_ENTRY);
		xas_clear_mark(&xas, IDR_FREE);
	} while (radix_tree_nomem(&xas, gfp));

	if (xas_error(&xas))
		return (void **)ERR_PTR(xas_error(&xas));
	iter->index = xas.xa_index;
	iter->next_index = xas.xa_index + 1;
	iter->node = xas.xa_node;
	iter->tags = 0;
	return xas.xa_node ? &xas.xa_node->slots[xas.xa_offset] : &root->xa_head;
}
