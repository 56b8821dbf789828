// The longest-prefix-match trie: an uncompressed binary trie in which every node holds a
// whole prefix; nodes that only join two branches are intermediate and hold no value.
// Readers walk it under RCU; changes take the trie's lock and free what they replace after
// a grace period.
#include <ombri/bpf.h>
#include <uapi/ombri/btf.h>
#include <ombri/capability.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/kernel.h>
#include <ombri/rcupdate.h>
#include <ombri/slab.h>
#include <ombri/spinlock.h>
#include <ombri/string.h>
#include <uapi/ombri/capability.h>

// Stores prefixes of differing lengths and returns the value of the longest one that covers a key.
// Prefix lengths grow strictly from the root down, and the bit just after a node's prefix picks
// the child, so lookup, update, delete and key iteration all descend by longest_prefix_match and
// then extract_bit. Writers keep that shape under trie_guard: update adds a joining node where two
// prefixes part, and delete takes one out when it has lost a branch. A new node is filled in
// before it is published, so a reader does not meet a half-built one.
struct prefix_trie_node {
	struct rcu_head rcu;
	struct prefix_trie_node *children[2];
	u32 prefixlen;
	u32 flags;
	// Holds key_bytes of prefix and then, in a node allocated for an entry, the value.
	u8 data[0];
};
static_assert(sizeof(struct prefix_trie_node) == 40, "the node header is 40 bytes");
static_assert(__builtin_offsetof(struct bpf_lpm_trie_key, data) == 4, "bpf_lpm_trie_key layout");

struct prefix_trie {
	struct bpf_map map;
	struct prefix_trie_node *root;
	// Counts value nodes only; joining nodes are left out.
	u32 entry_count;
	u32 prefix_bits_max;
	u32 key_bytes;
	raw_spinlock_t lock;
};

namespace {

constexpr u32 kNodeIntermediate = 1;
constexpr u32 kDataSizeMax = 256;
// The largest allocation (4 MiB), less the largest prefix, less the node header.
constexpr u32 kValueSizeMax = 4194304 - kDataSizeMax - sizeof(struct prefix_trie_node);
constexpr u32 kCreateFlagMask =
	BPF_F_NO_PREALLOC | BPF_F_NUMA_NODE | BPF_F_RDONLY | BPF_F_WRONLY | BPF_F_RDONLY_PROG | BPF_F_WRONLY_PROG;
static_assert(kCreateFlagMask == 0x19d, "trie creation flags");

struct prefix_trie *to_trie(const struct bpf_map *map) { return container_of((struct bpf_map *)map, struct prefix_trie, map); }

// Bit i of a prefix counts from the most significant bit of its first byte.
u32 extract_bit(const u8 *data, u32 index) { return (data[index / 8] >> (7 - (index % 8))) & 1; }

// The 64 - width zero bits above the loaded value are taken off: for width 8 and diff 0x10, 59 -
// 56 = 3 equal bits. diff must not be 0, for which the builtin is undefined.
u32 clz_bytes(u64 diff, u32 width) { return (u32)__builtin_clzll(diff) - (64 - width); }

// The first byte lands highest, so the first differing bit of two keys is the highest set bit of
// their XOR.
u64 load_be(const u8 *p, u32 n)
{
	u64 v = 0;
	for (u32 i = 0; i < n; i++)
		v = (v << 8) | p[i];
	return v;
}

// The number of equal leading bits of node and key, at most the shorter of the two prefixes.
u32 longest_prefix_match(const struct prefix_trie *trie, const struct prefix_trie_node *node,
			 const struct bpf_lpm_trie_key *key)
{
	u32 limit = min(node->prefixlen, key->prefixlen);
	u32 prefixlen = 0;
	// Eight bytes at a time while they last, then four, two and one.
	for (u32 i = 0; i < trie->key_bytes;) {
		u32 rest = trie->key_bytes - i;
		// Seven key bytes are read as 4, 2 and 1, so that no load passes the end of the data.
		u32 width = rest >= 8 ? 8 : rest >= 4 ? 4 : rest >= 2 ? 2 : 1;
		u64 diff = load_be(node->data + i, width) ^ load_be(key->data + i, width);
		// The result is capped because bits beyond the shorter prefix may agree by chance:
		// prefixes of 4 and 8 bits that first differ at bit 6 give 4.
		if (diff)
			return min(prefixlen + clz_bytes(diff, width * 8), limit);
		prefixlen += width * 8;
		if (prefixlen >= limit)
			return limit;
		i += width;
	}
	return min(prefixlen, limit);
}

struct prefix_trie_node *deref(struct prefix_trie_node *const *slot) { return rcu_dereference(*slot); }

// Walks down while nodes cover the key and keeps the last value node passed. With 1 and 101
// stored, key 1001 matches all of 1 but only two bits of 101, so the value of 1 is returned.
void *trie_lookup_elem(struct bpf_map *map, void *_key)
{
	struct prefix_trie *trie = to_trie(map);
	auto *key = (struct bpf_lpm_trie_key *)_key;
	struct prefix_trie_node *found = nullptr;
	for (struct prefix_trie_node *node = deref(&trie->root); node;) {
		u32 matchlen = longest_prefix_match(trie, node, key);
		if (matchlen == trie->prefix_bits_max) {
			found = node;
			break;
		}
		if (matchlen < node->prefixlen)
			break;
		if (!(node->flags & kNodeIntermediate))
			found = node;
		// Past the key's own length there is nothing more that could match.
		if (node->prefixlen >= key->prefixlen)
			break;
		node = deref(&node->children[extract_bit(key->data, node->prefixlen)]);
	}
	return found ? found->data + trie->key_bytes : nullptr;
}

// Children, length and prefix are left unset, so the caller fills them in before publishing the
// node. A null value asks for a joining node, allocated without room for one.
struct prefix_trie_node *lpm_trie_node_alloc(const struct prefix_trie *trie, const void *value)
{
	size_t size = sizeof(struct prefix_trie_node) + trie->key_bytes;
	if (value)
		size += trie->map.value_size;
	auto *node = (struct prefix_trie_node *)kmalloc_node(size, GFP_ATOMIC | __GFP_NOWARN, trie->map.numa_node);
	if (!node)
		return nullptr;
	node->flags = 0;
	if (value)
		memcpy(node->data + trie->key_bytes, value, trie->map.value_size);
	return node;
}

struct trie_guard {
	struct prefix_trie *trie;
	unsigned long flags;
	explicit trie_guard(struct prefix_trie *t) : trie(t) { raw_spin_lock_irqsave(&trie->lock, flags); }
	~trie_guard() { raw_spin_unlock_irqrestore(&trie->lock, flags); }
	trie_guard(const trie_guard &) = delete;
	trie_guard &operator=(const trie_guard &) = delete;
};

// Descends to the slot where the prefix belongs and handles four cases: an empty slot, the same
// prefix, a node the new prefix contains, and two prefixes that part midway, which need a joining
// node.
int trie_update_elem(struct bpf_map *map, void *_key, void *value, u64 flags)
{
	struct prefix_trie *trie = to_trie(map);
	auto *key = (struct bpf_lpm_trie_key *)_key;
	if (unlikely(flags > BPF_EXIST))
		return -EINVAL;
	if (key->prefixlen > trie->prefix_bits_max)
		return -EINVAL;

	trie_guard g(trie);
	// A full trie refuses even a replacement: the count is checked before the walk.
	if (trie->entry_count == trie->map.max_entries)
		return -ENOSPC;
	struct prefix_trie_node *new_node = lpm_trie_node_alloc(trie, value);
	if (!new_node)
		return -ENOMEM;
	trie->entry_count++;
	new_node->prefixlen = key->prefixlen;
	RCU_INIT_POINTER(new_node->children[0], nullptr);
	RCU_INIT_POINTER(new_node->children[1], nullptr);
	memcpy(new_node->data, key->data, trie->key_bytes);

	struct prefix_trie_node **slot = &trie->root;
	struct prefix_trie_node *node;
	u32 matchlen = 0;
	while ((node = rcu_dereference_protected(*slot, 1))) {
		matchlen = longest_prefix_match(trie, node, key);
		// The walk goes on only while the node is a true, shorter prefix of the key; stopping at
		// the full length also keeps extract_bit inside the data.
		if (node->prefixlen != matchlen || node->prefixlen == key->prefixlen ||
		    node->prefixlen == trie->prefix_bits_max)
			break;
		slot = &node->children[extract_bit(key->data, node->prefixlen)];
	}
	if (!node) {
		rcu_assign_pointer(*slot, new_node);
		return 0;
	}
	if (node->prefixlen == matchlen) {
		// The same prefix: the new node takes the old one's place and children.
		new_node->children[0] = node->children[0];
		new_node->children[1] = node->children[1];
		// Replacing an entry leaves the total as it was, while filling in a joining node adds one.
		if (!(node->flags & kNodeIntermediate))
			trie->entry_count--;
		rcu_assign_pointer(*slot, new_node);
		kfree_rcu(node, rcu);
		return 0;
	}
	if (matchlen == key->prefixlen) {
		// The new prefix contains the node's.
		rcu_assign_pointer(new_node->children[extract_bit(node->data, matchlen)], node);
		// The node hangs below new_node before new_node goes into the slot; the other order would
		// let readers miss the node's branch.
		rcu_assign_pointer(*slot, new_node);
		return 0;
	}
	struct prefix_trie_node *im_node = lpm_trie_node_alloc(trie, nullptr);
	if (!im_node) {
		trie->entry_count--;
		kfree(new_node);
		return -ENOMEM;
	}
	// Prefixes 1011 and 1000 share two bits: the joining node gets length 2, the new 1000 has bit
	// 2 clear and goes to children[0], and the old 1011 goes to children[1].
	im_node->prefixlen = matchlen;
	im_node->flags |= kNodeIntermediate;
	memcpy(im_node->data, node->data, trie->key_bytes);
	if (extract_bit(key->data, matchlen)) {
		rcu_assign_pointer(im_node->children[0], node);
		rcu_assign_pointer(im_node->children[1], new_node);
	} else {
		rcu_assign_pointer(im_node->children[0], new_node);
		rcu_assign_pointer(im_node->children[1], node);
	}
	rcu_assign_pointer(*slot, im_node);
	return 0;
}

int trie_delete_elem(struct bpf_map *map, void *_key)
{
	struct prefix_trie *trie = to_trie(map);
	auto *key = (struct bpf_lpm_trie_key *)_key;
	if (key->prefixlen > trie->prefix_bits_max)
		return -EINVAL;

	trie_guard g(trie);
	// trim is the slot pointing at node, and trim2 the slot pointing at its parent, needed when
	// both are taken out.
	struct prefix_trie_node **trim = &trie->root, **trim2 = trim;
	struct prefix_trie_node *parent = nullptr, *node;
	u32 matchlen = 0;
	while ((node = rcu_dereference_protected(*trim, 1))) {
		matchlen = longest_prefix_match(trie, node, key);
		if (node->prefixlen != matchlen || node->prefixlen == key->prefixlen)
			break;
		parent = node;
		trim2 = trim;
		trim = &node->children[extract_bit(key->data, node->prefixlen)];
	}
	if (!node || node->prefixlen != key->prefixlen || node->prefixlen != matchlen ||
	    (node->flags & kNodeIntermediate))
		return -ENOENT;

	trie->entry_count--;
	struct prefix_trie_node *c0 = rcu_dereference_protected(node->children[0], 1);
	struct prefix_trie_node *c1 = rcu_dereference_protected(node->children[1], 1);
	if (c0 && c1) {
		// Still needed to join its two branches.
		node->flags |= kNodeIntermediate;
		return 0;
	}
	// A joining parent with one child left has no purpose, so the sibling moves up into its place
	// and both nodes go. A value parent stays.
	if (parent && (parent->flags & kNodeIntermediate) && !c0 && !c1) {
		struct prefix_trie_node *sibling = rcu_dereference_protected(
			node == rcu_dereference_protected(parent->children[0], 1) ? parent->children[1] : parent->children[0], 1);
		rcu_assign_pointer(*trim2, sibling);
		kfree_rcu(parent, rcu);
		kfree_rcu(node, rcu);
		return 0;
	}
	rcu_assign_pointer(*trim, c0 ? c0 : c1);
	kfree_rcu(node, rcu);
	return 0;
}

struct bpf_map *trie_alloc(union bpf_attr *attr)
{
	if (!capable(CAP_SYS_ADMIN))
		return (struct bpf_map *)ERR_PTR(-EPERM);
	if (attr->max_entries == 0 || !(attr->map_flags & BPF_F_NO_PREALLOC) || (attr->map_flags & ~kCreateFlagMask) ||
	    !bpf_map_flags_access_ok(attr->map_flags) || attr->key_size < sizeof(struct bpf_lpm_trie_key) + 1 ||
	    attr->key_size > sizeof(struct bpf_lpm_trie_key) + kDataSizeMax || attr->value_size < 1 ||
	    attr->value_size > kValueSizeMax)
		return (struct bpf_map *)ERR_PTR(-EINVAL);

	auto *trie = (struct prefix_trie *)kzalloc(sizeof(struct prefix_trie), GFP_USER | __GFP_NOWARN);
	if (!trie)
		return (struct bpf_map *)ERR_PTR(-ENOMEM);
	bpf_map_init_from_attr(&trie->map, attr);
	trie->key_bytes = attr->key_size - (u32)sizeof(struct bpf_lpm_trie_key);
	trie->prefix_bits_max = trie->key_bytes * 8;
	raw_spin_lock_init(&trie->lock);
	// A full trie is charged up front: 1000 entries of 4 key bytes and 8 value bytes cost 1000 *
	// (40 + 4 + 8) = 52000 bytes plus the trie header.
	u64 cost = (u64)attr->max_entries * (sizeof(struct prefix_trie_node) + trie->key_bytes + attr->value_size) +
		   sizeof(struct prefix_trie);
	int err = bpf_map_charge_init(&trie->map.memory, cost);
	if (err) {
		kfree(trie);
		return (struct bpf_map *)ERR_PTR(err);
	}
	return &trie->map;
}

void trie_free(struct bpf_map *map)
{
	struct prefix_trie *trie = to_trie(map);
	// Waits for readers that are still walking, because the nodes below are freed directly.
	synchronize_rcu();
	// Leaf by leaf, children[0] first, until the trie is empty.
	for (;;) {
		struct prefix_trie_node **slot = &trie->root;
		struct prefix_trie_node *node = rcu_dereference_protected(*slot, 1);
		if (!node)
			break;
		for (;;) {
			if (node->children[0]) {
				slot = &node->children[0];
			} else if (node->children[1]) {
				slot = &node->children[1];
			} else {
				kfree(node);
				// The slot lies in the parent or in the trie itself, so it outlives the freed
				// node. Clearing it makes the parent a leaf for a later round, which starts again
				// at the root.
				RCU_INIT_POINTER(*slot, nullptr);
				break;
			}
			node = rcu_dereference_protected(*slot, 1);
		}
	}
	kfree(trie);
}

// The leftmost value node below node, post-order: children before their parent.
struct prefix_trie_node *leftmost_value_node(struct prefix_trie_node *node)
{
	struct prefix_trie_node *value_node = nullptr;
	// Joining nodes keep two children, so the descent ends on a value node and null comes back
	// only for a null start.
	while (node) {
		if (!(node->flags & kNodeIntermediate))
			value_node = node;
		struct prefix_trie_node *next = deref(&node->children[0]);
		node = next ? next : deref(&node->children[1]);
	}
	return value_node;
}

// Children come before their parent: with 1, 10 and 11 stored, the keys come as 10, 11, 1. A null
// key, or one that is not an entry, starts over at the first; after the last comes -ENOENT.
int trie_get_next_key(struct bpf_map *map, void *_key, void *_next_key)
{
	struct prefix_trie *trie = to_trie(map);
	auto *key = (struct bpf_lpm_trie_key *)_key;
	auto *next_key = (struct bpf_lpm_trie_key *)_next_key;
	struct prefix_trie_node *search_root = deref(&trie->root);
	if (!search_root)
		return -ENOENT;
	struct prefix_trie_node *next_node = nullptr;
	struct prefix_trie_node **node_stack = nullptr;
	int err = 0;
	if (!key || key->prefixlen > trie->prefix_bits_max)
		goto find_leftmost;

	// Prefix lengths grow strictly on a path, from 0 to prefix_bits_max at most, so 32-bit
	// prefixes need up to 33 slots.
	node_stack = (struct prefix_trie_node **)kmalloc_array(trie->prefix_bits_max + 1, sizeof(*node_stack),
								  GFP_ATOMIC | __GFP_NOWARN);
	if (!node_stack)
		return -ENOMEM;
	{
		int stack_ptr = -1;
		struct prefix_trie_node *node = search_root;
		for (;;) {
			node_stack[++stack_ptr] = node;
			u32 matchlen = longest_prefix_match(trie, node, key);
			if (node->prefixlen != matchlen || node->prefixlen == key->prefixlen)
				break;
			struct prefix_trie_node *child = deref(&node->children[extract_bit(key->data, node->prefixlen)]);
			if (!child)
				break;
			node = child;
		}
		struct prefix_trie_node *found = node_stack[stack_ptr];
		if (found->prefixlen != key->prefixlen || (found->flags & kNodeIntermediate) ||
		    longest_prefix_match(trie, found, key) != key->prefixlen)
			goto find_leftmost;
		// Climb: a right sibling's subtree comes next, else the first value parent.
		for (node = found; stack_ptr > 0; node = node_stack[--stack_ptr]) {
			struct prefix_trie_node *parent = node_stack[stack_ptr - 1];
			if (deref(&parent->children[0]) == node) {
				struct prefix_trie_node *right = deref(&parent->children[1]);
				if (right) {
					next_node = leftmost_value_node(right);
					goto found;
				}
			}
			if (!(parent->flags & kNodeIntermediate)) {
				next_node = parent;
				goto found;
			}
		}
		err = -ENOENT;
		goto out;
	}
find_leftmost:
	next_node = leftmost_value_node(search_root);
found:
	if (!next_node) {
		err = -ENOENT;
		goto out;
	}
	next_key->prefixlen = next_node->prefixlen;
	memcpy(next_key->data, next_node->data, trie->key_bytes);
out:
	// node_stack is still null when no key was searched for; kfree accepts that.
	kfree(node_stack);
	return err;
}

// A prefix key is a structure: its length, then the data.
int trie_check_btf(const struct bpf_map *, const struct btf *, const struct btf_type *key_type, const struct btf_type *)
{
	return BTF_INFO_KIND(key_type->info) == BTF_KIND_STRUCT ? 0 : -EINVAL;
}

} // namespace

const struct bpf_map_ops trie_map_ops = {
	.map_alloc = trie_alloc,
	.map_free = trie_free,
	.map_get_next_key = trie_get_next_key,
	.map_lookup_elem = trie_lookup_elem,
	.map_update_elem = trie_update_elem,
	.map_delete_elem = trie_delete_elem,
	.map_check_btf = trie_check_btf,
};
