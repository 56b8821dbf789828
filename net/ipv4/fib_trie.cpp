// The IPv4 routing trie: a level- and path-compressed binary trie of 32-bit prefixes. A
// leaf holds the routes of one prefix key, longest prefix first; internal nodes index
// nbits key bits at shift. Look-ups walk it under RCU with backtracking to shorter
// prefixes; writers hold the RTNL, publish with release stores and free after a grace
// period, waiting for one whenever fib_sync_mem bytes of nodes are pending.
#include "fib_internal.h"

#include <ombri/nexthop.h>
#include <ombri/route.h>

#include <ombri/bug.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/inetdevice.h>
#include <ombri/netlink_sock.h>
#include <ombri/nlmsg.h>
#include <ombri/printk.h>
#include <ombri/rtnetlink.h>
#include <ombri/slab.h>
#include <ombri/sock.h>
#include <ombri/string.h>
#include <uapi/ombri/socket.h>

#define TRACE_EVENT_CREATE
#include <trace/events/fib.h>

// Answers route lookups and carries out inserts, replacements, deletes, dumps, flushes and change
// notices for the IPv4 tables; fib_props maps a route type to the error a lookup returns. Writers
// find a leaf with fib_find_node, edit its alias list, correct suffix_max towards the root and let
// resize rebuild the nodes on the path. Two tables can share one trie, so dumps, flushes and
// notices compare tb_id on the aliases. Published nodes and aliases are freed through call_rcu
// because a lookup may still stand on them. fib_trie_init has to create the slab caches before the
// first insert.
const struct fib_prop fib_props[RTN_MAX + 1] = {
	/* RTN_UNSPEC */ {0, RT_SCOPE_NOWHERE},
	/* RTN_UNICAST */ {0, RT_SCOPE_UNIVERSE},
	/* RTN_LOCAL */ {0, RT_SCOPE_HOST},
	/* RTN_BROADCAST */ {0, RT_SCOPE_LINK},
	/* RTN_ANYCAST */ {0, RT_SCOPE_LINK},
	/* RTN_MULTICAST */ {0, RT_SCOPE_UNIVERSE},
	/* RTN_BLACKHOLE */ {-EINVAL, RT_SCOPE_UNIVERSE},
	/* RTN_UNREACHABLE */ {-EHOSTUNREACH, RT_SCOPE_UNIVERSE},
	/* RTN_PROHIBIT */ {-EACCES, RT_SCOPE_UNIVERSE},
	/* RTN_THROW */ {-EAGAIN, RT_SCOPE_UNIVERSE},
	/* RTN_NAT */ {-EINVAL, RT_SCOPE_NOWHERE},
	/* RTN_XRESOLVE */ {-EINVAL, RT_SCOPE_NOWHERE},
};

namespace {

// Both caches are set once by fib_trie_init and hold the fixed-size objects, aliases and leaves;
// internal nodes vary in size and come from kvzalloc.
struct kmem_cache *fn_alias_kmem;
struct kmem_cache *trie_leaf_kmem;

// Bytes of nodes queued for freeing since the last wait for readers.
unsigned int tnode_free_size;

constexpr size_t LEAF_SIZE = offsetof(struct fib_trie_node_hdr, kv[0].leaf) + sizeof(struct hlist_head);
// TNODE_SIZE(0) is the header alone. With 8-byte pointers, a node of nbits 3 adds 8 slots, or 64
// bytes.
constexpr size_t TNODE_SIZE(unsigned long n)
{
	return offsetof(struct fib_trie_node_hdr, kv[0].slot) + n * sizeof(struct fib_trie_node *);
}
// Nodes above this many index bits would overflow the size computation.
constexpr unsigned int TNODE_VMALLOC_MAX = 60;

// Runs after the grace period. nbits tells the two allocators apart: 0 marks a leaf from the slab
// cache, another value a kvzalloc block, so nbits must stay intact until this callback has run.
void fib_trie_node_free_rcu(struct rcu_head *head)
{
	struct fib_trie_node_hdr *n = container_of(head, struct fib_trie_node_hdr, rcu);
	if (!n->kv[0].nbits)
		kmem_cache_free(trie_leaf_kmem, n);
	else
		kvfree(n);
}

void node_free(struct fib_trie_node *n) { call_rcu(&fib_tn_info(n)->rcu, fib_trie_node_free_rcu); }

struct fib_trie_node *tnode_alloc_raw(int bits)
{
	if (bits > (int)TNODE_VMALLOC_MAX)
		return nullptr;
	size_t size = TNODE_SIZE(1UL << bits);
	// The zeroing matters: slots start empty, counters at 0 and rcu.next null, which makes a new
	// node a valid one-element list for tnode_free_append.
	auto *tn = (struct fib_trie_node_hdr *)kvzalloc(size, GFP_KERNEL);
	return tn ? tn->kv : nullptr;
}

// A 32-bit node with 2^32 empty slots wraps empty_slots to 0. The carry then goes into full_slots,
// the same state tnode_new sets up directly for such a node.
inline void empty_child_inc(struct fib_trie_node *n)
{
	struct fib_trie_node_hdr *h = fib_tn_info(n);
	h->empty_slots++;
	if (!h->empty_slots)
		h->full_slots++;
}
// The caller has just filled an empty slot, so a count of 0 here stands for 2^32. The carry is
// taken back from full_slots before the decrement wraps to 0xFFFFFFFF.
inline void empty_child_dec(struct fib_trie_node *n)
{
	struct fib_trie_node_hdr *h = fib_tn_info(n);
	if (!h->empty_slots)
		h->full_slots--;
	h->empty_slots--;
}

// The first alias supplies suffix_max, so a leaf is born with a non-empty list. The caller still
// has to set the parent before it publishes the leaf.
struct fib_trie_node *leaf_new(u32 key, struct fib_route_alias *fa)
{
	struct fib_trie_node_hdr *kv = (struct fib_trie_node_hdr *)kmem_cache_zalloc(trie_leaf_kmem, GFP_KERNEL);
	if (!kv)
		return nullptr;
	struct fib_trie_node *l = kv->kv;
	l->key = key;
	l->shift = 0;
	l->nbits = 0;
	l->suffix_max = fa->fa_slen;
	INIT_HLIST_HEAD(&l->leaf);
	hlist_add_head(&fa->fa_list, &l->leaf);
	return l;
}

// shift is the lowest index bit and bits their number; the node's key keeps what lies above them.
// Key 0x0A000100 with shift 9 and bits 1 gives node key 0x0A000000.
struct fib_trie_node *tnode_new(u32 key, int shift, int bits)
{
	unsigned int shift2 = (unsigned int)(shift + bits);
	struct fib_trie_node *tn = tnode_alloc_raw(bits);
	if (!tn)
		return nullptr;
	struct fib_trie_node_hdr *h = fib_tn_info(tn);
	if (bits == KEYLENGTH)
		h->full_slots = 1;
	else
		h->empty_slots = 1U << bits;
	// Shifting a 32-bit key by 32 is undefined, so a node that reaches the top bit gets key 0
	// without a shift.
	tn->key = shift2 < KEYLENGTH ? (key >> shift2) << shift2 : 0;
	tn->shift = (unsigned char)shift;
	tn->nbits = (unsigned char)bits;
	// The lower bound of suffix_max: no child yet brings a prefix shorter than 32 - shift bits.
	// put_child raises it as children arrive.
	tn->suffix_max = (unsigned char)shift;
	return tn;
}

// A child that continues directly below its parent, with no skipped bits.
inline bool tnode_full(struct fib_trie_node *tn, struct fib_trie_node *n)
{
	// Under a parent with shift 8, a child with shift 5 and nbits 3 covers bits 5 to 7 and is
	// full; with nbits 2 it skips bit 7 and is not. The leaf test is needed because a leaf under a
	// node with shift 0 would pass the sum, 0 + 0 == 0.
	return n && ((n->shift + n->nbits) == tn->shift) && !fib_is_leaf(n);
}

inline void node_set_parent(struct fib_trie_node *n, struct fib_trie_node *tp)
{
	if (n)
		__atomic_store_n(&fib_tn_info(n)->parent, tp, __ATOMIC_RELEASE);
}

// Keeps the node's counters in step with the slot: empty_slots when it changes between null and
// set, full_slots when the child changes between full and not full. suffix_max is raised here but
// not lowered, so after a removal the caller must recount it.
void put_child(struct fib_trie_node *tn, unsigned long i, struct fib_trie_node *n)
{
	struct fib_trie_node *chi = tn->slot[i];
	BUG_ON(i >= (1UL << tn->nbits));
	if (!n && chi)
		empty_child_inc(tn);
	if (n && !chi)
		empty_child_dec(tn);
	bool wasfull = tnode_full(tn, chi);
	bool isfull = tnode_full(tn, n);
	if (wasfull && !isfull)
		fib_tn_info(tn)->full_slots--;
	else if (!wasfull && isfull)
		fib_tn_info(tn)->full_slots++;
	if (n && tn->suffix_max < n->suffix_max)
		tn->suffix_max = n->suffix_max;
	// The release store comes last, so a reader that loads the child also sees the fields written
	// to it before.
	__atomic_store_n(&tn->slot[i], n, __ATOMIC_RELEASE);
}

// A child that already names tn as its parent was made by inflate or halve, and its own children
// still point at the retired node, so the walk descends into it. Other children are just
// repointed.
void update_children(struct fib_trie_node *tn)
{
	for (unsigned long i = fib_child_length(tn); i;) {
		struct fib_trie_node *inode = tn->slot[--i];
		if (!inode)
			continue;
		if (fib_node_parent(inode) == tn)
			update_children(inode);
		else
			node_set_parent(inode, tn);
	}
}

// The root has one slot and keeps no counters, so its slot is stored directly. Elsewhere the key
// selects the slot and must therefore belong under tp.
inline void put_child_root(struct fib_trie_node *tp, u32 key, struct fib_trie_node *n)
{
	if (fib_is_trie(tp))
		__atomic_store_n(&tp->slot[0], n, __ATOMIC_RELEASE);
	else
		put_child(tp, fib_get_index(key, tp), n);
}

inline void tnode_free_init(struct fib_trie_node *tn) { fib_tn_info(tn)->rcu.next = nullptr; }
// Until call_rcu takes them, the rcu heads serve as a singly linked list of nodes to free. New
// entries go in right behind the head node, which stays first.
inline void tnode_free_append(struct fib_trie_node *tn, struct fib_trie_node *n)
{
	fib_tn_info(n)->rcu.next = fib_tn_info(tn)->rcu.next;
	fib_tn_info(tn)->rcu.next = &fib_tn_info(n)->rcu;
}

void tnode_free(struct fib_trie_node *tn)
{
	struct rcu_head *head = &fib_tn_info(tn)->rcu;
	while (head) {
		// The successor is read before node_free, because call_rcu reuses the same rcu head for
		// its own list.
		head = head->next;
		tnode_free_size += (unsigned int)TNODE_SIZE(1UL << tn->nbits);
		node_free(tn);
		if (!head)
			break;
		tn = container_of(head, struct fib_trie_node_hdr, rcu)->kv;
	}
	if (tnode_free_size >= (unsigned int)fib_sync_mem) {
		tnode_free_size = 0;
		// This sleeps until current readers are done, so whatever leads here, including a resize,
		// must run where blocking is allowed.
		synchronize_rcu();
	}
}

struct fib_trie_node *resize(struct fib_trie_node *tn);

// Puts tn in oldtnode's place: first tn's own parent link, then the slot above it, then the
// children's parent links. A reader already inside the old node can finish there, as it is freed
// after a grace period. The returned parent lets resize find the new node again.
struct fib_trie_node *replace(struct fib_trie_node *oldtnode, struct fib_trie_node *tn)
{
	struct fib_trie_node *tp = fib_node_parent(oldtnode);
	node_set_parent(tn, tp);
	put_child_root(tp, tn->key, tn);
	update_children(tn);
	tnode_free(oldtnode);
	for (unsigned long i = fib_child_length(tn); i;) {
		struct fib_trie_node *inode = tn->slot[--i];
		// Splitting or merging can leave full children sparse, so they are resized at once. resize
		// returns the parent of the node it worked on, which is tn itself here, so the loop
		// carries on over the same slots.
		if (tnode_full(tn, inode))
			tn = resize(inode);
	}
	return tp;
}

// Builds a replacement with one more index bit at the low end, so old slot i becomes slots 2i and
// 2i + 1. The trie stays as it was until replace; if an allocation fails, the new nodes are freed
// and null is returned. oldtnode->shift must be at least 1, which should_inflate checks.
struct fib_trie_node *inflate(struct fib_trie_node *oldtnode)
{
	struct fib_trie_node *tn = tnode_new(oldtnode->key, oldtnode->shift - 1, oldtnode->nbits + 1);
	if (!tn)
		return nullptr;
	tnode_free_init(oldtnode);
	unsigned long m = 1UL << tn->shift;
	for (unsigned long i = fib_child_length(oldtnode), j = fib_child_length(tn); i;) {
		struct fib_trie_node *inode = oldtnode->slot[--i];
		j--;
		if (!inode)
			continue;
		// A leaf, or a node with skipped bits, moves over unchanged. Its key contains the newly
		// indexed bit and so chooses between slots 2i and 2i + 1.
		if (!tnode_full(oldtnode, inode)) {
			put_child(tn, fib_get_index(inode->key, tn), inode);
			continue;
		}
		tnode_free_append(oldtnode, inode);
		// The wider node takes over the child's single index bit, so its two children move up and
		// the child itself is queued for freeing.
		if (inode->nbits == 1) {
			put_child(tn, 2 * i + 1, inode->slot[1]);
			put_child(tn, 2 * i, inode->slot[0]);
			continue;
		}
		// A larger full child is split at its top bit, which tn now indexes. node1 gets the half
		// with bit m set, node0 the other; both keep the child's shift and have one bit less.
		struct fib_trie_node *node1 = tnode_new(inode->key | (u32)m, inode->shift, inode->nbits - 1);
		if (!node1)
			goto nomem;
		tnode_free_append(tn, node1);
		{
			struct fib_trie_node *node0 = tnode_new(inode->key, inode->shift, inode->nbits - 1);
			if (!node0)
				goto nomem;
			tnode_free_append(tn, node0);
			// k runs down the upper half of the slots and jj down the lower. With nbits 2, slots 3
			// and 2 become node1's 1 and 0, and slots 1 and 0 become node0's. Two steps per pass
			// fit because half the slot count is even once nbits is at least 2.
			for (unsigned long k = fib_child_length(inode), jj = k / 2; jj;) {
				put_child(node1, --jj, inode->slot[--k]);
				put_child(node0, jj, inode->slot[jj]);
				put_child(node1, --jj, inode->slot[--k]);
				put_child(node0, jj, inode->slot[jj]);
			}
			// Born children of the new node: replace() then re-parents their children.
			node_set_parent(node1, tn);
			node_set_parent(node0, tn);
			put_child(tn, 2 * i + 1, node1);
			put_child(tn, 2 * i, node0);
		}
	}
	(void)m;
	return replace(oldtnode, tn);
nomem:
	// Frees tn and the new nodes chained behind it. The old children still name their old parents,
	// since those links change only in replace.
	tnode_free(tn);
	return nullptr;
}

// The reverse of inflate: the lowest index bit is dropped, so old slots 2k and 2k + 1 share new
// slot k. The trie is likewise unchanged until replace, and null means nothing happened to it.
struct fib_trie_node *halve(struct fib_trie_node *oldtnode)
{
	struct fib_trie_node *tn = tnode_new(oldtnode->key, oldtnode->shift + 1, oldtnode->nbits - 1);
	if (!tn)
		return nullptr;
	tnode_free_init(oldtnode);
	for (unsigned long i = fib_child_length(oldtnode); i;) {
		struct fib_trie_node *node1 = oldtnode->slot[--i];
		struct fib_trie_node *node0 = oldtnode->slot[--i];
		if (!node1 || !node0) {
			// i has dropped by two, so it is the even slot of the pair: slots 5 and 4 leave i at 4
			// and map to slot 2. A lone child needs no node in between, as its key still holds the
			// bit that is no longer indexed.
			put_child(tn, i / 2, node1 ? node1 : node0);
			continue;
		}
		// Two children would collide in one slot, so a one-bit node at the old shift separates
		// them. Naming tn as its parent now is what makes update_children descend to node0 and
		// node1.
		struct fib_trie_node *inode = tnode_new(node0->key, oldtnode->shift, 1);
		if (!inode)
			goto nomem;
		tnode_free_append(tn, inode);
		node_set_parent(inode, tn);
		put_child(inode, 1, node1);
		put_child(inode, 0, node0);
		put_child(tn, i / 2, inode);
	}
	return replace(oldtnode, tn);
nomem:
	tnode_free(tn);
	return nullptr;
}

// Meant for a node with at most one child. That child, or null if there is none, takes the node's
// slot in the parent; the bits no longer indexed become skipped bits, to be compared through the
// child's key.
struct fib_trie_node *collapse(struct fib_trie_node *oldtnode)
{
	struct fib_trie_node *n = nullptr;
	unsigned long i;
	for (n = nullptr, i = fib_child_length(oldtnode); !n && i;)
		n = oldtnode->slot[--i];
	struct fib_trie_node *tp = fib_node_parent(oldtnode);
	// The slot is chosen by the old node's key, because n can be null.
	put_child_root(tp, oldtnode->key, n);
	node_set_parent(n, tp);
	node_free(oldtnode);
	return tp;
}

// Recounts suffix_max from the children without visiting each slot. A prefix whose suffix length s
// exceeds shift has zeros in its key below bit s, so it sits at a slot that is a multiple of 2^(s
// - shift). The search can thus skip slots too finely aligned to beat the length found so far.
unsigned char update_suffix(struct fib_trie_node *tn)
{
	unsigned char slen = tn->shift;
	unsigned long stride, i;
	// Slot 0 alone can hold a suffix of shift + nbits or more, and it is looked at first. Past it,
	// shift + nbits - 1 is the best a slot can give, and the old suffix_max caps the result as
	// well.
	unsigned char slen_max = (unsigned char)((tn->shift + tn->nbits - 1) < tn->suffix_max ? (tn->shift + tn->nbits - 1)
											    : tn->suffix_max);
	for (i = 0, stride = 0x2ul; i < fib_child_length(tn); i += stride) {
		struct fib_trie_node *n = tn->slot[i];
		if (!n || (n->suffix_max <= slen))
			continue;
		// With shift 8 and a child of suffix_max 10 in slot 0, stride grows from 2 to 8: a suffix
		// of 11 or more needs a slot divisible by 8, so slot 8 is next. i is rounded down to keep
		// that alignment.
		stride <<= (n->suffix_max - slen);
		slen = n->suffix_max;
		i &= ~(stride - 1);
		if (slen >= slen_max)
			break;
	}
	tn->suffix_max = slen;
	return slen;
}

// Inflate when enough of the slots hold children (full ones count twice).
bool should_inflate(struct fib_trie_node *tp, struct fib_trie_node *tn)
{
	unsigned long used = fib_child_length(tn);
	unsigned long threshold = used;
	// The bar is lower right under the root, where extra width shortens the path of the whole
	// trie. With 8 slots, children plus full children must reach 8 below another node (50 * 8 >=
	// 400) but just 5 under the root (250 >= 240).
	threshold *= fib_is_trie(tp) ? 30 : 50;
	used -= fib_tn_info(tn)->empty_slots;
	used += fib_tn_info(tn)->full_slots;
	// A node with shift 0 has no lower bit to take in, and one with a single child is a case for
	// collapse instead.
	return (used > 1) && tn->shift && ((50 * used) >= threshold);
}

// Halves below 25 percent use, or 15 percent under the root. Of 16 slots, 3 children are too few
// in an inner node (300 < 400) but enough under the root (300 >= 240). The gap to the inflate
// limit keeps a node from flipping between two sizes.
bool should_halve(struct fib_trie_node *tp, struct fib_trie_node *tn)
{
	unsigned long used = fib_child_length(tn);
	unsigned long threshold = used;
	threshold *= fib_is_trie(tp) ? 15 : 25;
	used -= fib_tn_info(tn)->empty_slots;
	return (used > 1) && (tn->nbits > 1) && ((100 * used) < threshold);
}

// Also true for a node without children. In a wholly empty 32-bit node the wrapped count leaves
// used at 2^32, and taking off 0xFFFFFFFF gives 1, so it collapses too.
bool should_collapse(struct fib_trie_node *tn)
{
	unsigned long used = fib_child_length(tn);
	used -= fib_tn_info(tn)->empty_slots;
	// A 32-bit node's empty count wraps into its full count.
	if ((tn->nbits == KEYLENGTH) && fib_tn_info(tn)->full_slots)
		used -= 0xFFFFFFFFUL;
	return used < 2;
}

// Bounds the inflate or halve rounds of one resize call, so that a single route change does
// limited work at a node.
constexpr int MAX_WORK = 10;

// Fits tn to its fill level and returns the parent, so callers climb by feeding the result back
// in. tn may be replaced and queued for freeing on the way; a caller must not use its old pointer
// afterwards.
struct fib_trie_node *resize(struct fib_trie_node *tn)
{
	struct fib_trie_node *parent = fib_node_parent(tn);
	// The node in the slot changes with each round but the slot does not, so this index finds the
	// successor after inflate or halve.
	unsigned long cindex = fib_get_index(tn->key, parent);
	int max_work = MAX_WORK;
	BUG_ON(!fib_is_trie(parent) && fib_child(parent, cindex) != tn);
	if (fib_is_trie(parent))
		BUG_ON(parent->slot[0] != tn);

	while (should_inflate(parent, tn) && max_work) {
		parent = inflate(tn);
		if (!parent)
			break;
		max_work--;
		tn = fib_is_trie(parent) ? parent->slot[0] : fib_child(parent, cindex);
	}
	// The inflated node is resized again by the caller's walk up.
	if (max_work != MAX_WORK)
		return fib_node_parent(tn);

	while (should_halve(parent, tn) && max_work) {
		parent = halve(tn);
		if (!parent)
			break;
		max_work--;
		tn = fib_is_trie(parent) ? parent->slot[0] : fib_child(parent, cindex);
	}
	if (should_collapse(tn))
		return collapse(tn);
	return fib_node_parent(tn);
}

// For use after a route has gone: recounts suffix_max upwards while a node's value exceeds both
// its shift and slen. It ends at the first node whose recount changes nothing, since the nodes
// above then see no difference. The root has suffix_max equal to shift and stops the climb.
void node_pull_suffix(struct fib_trie_node *tn, unsigned char slen)
{
	unsigned char node_slen = tn->suffix_max;
	while ((node_slen > tn->shift) && (node_slen > slen)) {
		slen = update_suffix(tn);
		if (node_slen == slen)
			break;
		tn = fib_node_parent(tn);
		node_slen = tn->suffix_max;
	}
}

// Raises suffix_max on the way up until a node already covers slen. The root's value of 32 ends
// the climb for any valid length.
void node_push_suffix(struct fib_trie_node *tn, unsigned char slen)
{
	while (tn->suffix_max < slen) {
		tn->suffix_max = slen;
		tn = fib_node_parent(tn);
	}
}

// Works from the changed node towards the root, so a node is judged after the ones below it have
// settled.
void trie_rebalance(struct fib_trie_node *tn)
{
	while (!fib_is_trie(tn))
		tn = resize(tn);
}

// The leaf of key, with its parent in *tp; or none, with the insertion parent.
struct fib_trie_node *fib_find_node(struct fib_trie_node *kv, struct fib_trie_node **tp, u32 key)
{
	struct fib_trie_node *pn, *n = kv;
	unsigned long index = 0;
	do {
		pn = n;
		n = fib_child(n, index);
		if (!n)
			break;
		index = fib_get_index(key, n);
		// Skipped bits show up as an index past the last slot. The key then differs from n above
		// its index bits, and a new node has to go between pn and n.
		if (index >= (1UL << n->nbits)) {
			n = nullptr;
			break;
		}
	} while (!fib_is_leaf(n));
	*tp = pn;
	return n;
}

// Relies on the list order: suffix length rising, then tb_id falling, TOS falling and priority
// rising. The result is the first alias at or behind the wanted place, not necessarily an equal
// one, so callers compare TOS and priority themselves. Null means no such alias in this table and
// prefix length.
struct fib_route_alias *fib_find_alias(struct hlist_head *fah, u8 slen, u8 tos, u32 prio, u32 tb_id,
				       bool find_first)
{
	struct fib_route_alias *fa;
	if (!fah)
		return nullptr;
	hlist_for_each_entry(fa, fah, fa_list) {
		if (fa->fa_slen < slen)
			continue;
		if (fa->fa_slen != slen)
			break;
		if (fa->tb_id > tb_id)
			continue;
		if (fa->tb_id != tb_id)
			break;
		if (find_first)
			return fa;
		if (fa->fa_tos > tos)
			continue;
		if (fa->fa_info->fib_priority >= prio || fa->fa_tos < tos)
			return fa;
	}
	return nullptr;
}

// Adds a leaf for a key that has none; tp must come from fib_find_node for the same key. The leaf
// and any new node are allocated before the trie is touched, so -ENOMEM leaves it unchanged and
// new_ with the caller.
int fib_insert_node(struct fib_trie_node *tp, struct fib_route_alias *new_, u32 key)
{
	struct fib_trie_node *n, *l = leaf_new(key, new_);
	if (!l)
		goto noleaf;
	n = fib_child(tp, fib_get_index(key, tp));
	if (n) {
		// Two keys that part at bit `shift`: a two-way node there holds both.
		int bit = 31 - __builtin_clz(key ^ n->key);
		// Keys 0x0A000100 and 0x0A000200 differ by 0x300, whose top bit is 9. The node gets shift
		// 9, and the keys land in slots 0 and 1.
		struct fib_trie_node *tn = tnode_new(key, bit, 1);
		if (!tn)
			goto notnode;
		node_set_parent(tn, tp);
		// The existing child goes in before tn is published, so readers coming through tn can
		// still reach it.
		put_child(tn, fib_get_index(key, tn) ^ 1, n);
		put_child_root(tp, key, tn);
		node_set_parent(n, tn);
		tp = tn;
	}
	// Ancestors learn the longer suffix before the leaf is visible. Otherwise a lookup could pass
	// them without marking a place to backtrack to and miss the new route.
	node_push_suffix(tp, new_->fa_slen);
	node_set_parent(l, tp);
	put_child_root(tp, key, l);
	trie_rebalance(tp);
	return 0;
notnode:
	node_free(l);
noleaf:
	return -ENOMEM;
}

// With fa set, the new alias goes right in front of it. With fa null, the place follows from
// suffix length and tb_id alone, behind entries equal in both. Without a leaf, fib_insert_node
// makes one.
int fib_insert_alias(struct fib_trie_node *tp, struct fib_trie_node *l, struct fib_route_alias *new_,
		     struct fib_route_alias *fa, u32 key)
{
	if (!l)
		return fib_insert_node(tp, new_, key);
	if (fa) {
		hlist_add_before_rcu(&new_->fa_list, &fa->fa_list);
	} else {
		struct fib_route_alias *last;
		hlist_for_each_entry(last, &l->leaf, fa_list) {
			if (new_->fa_slen < last->fa_slen)
				break;
			if ((new_->fa_slen == last->fa_slen) && (new_->tb_id > last->tb_id))
				break;
			fa = last;
		}
		if (fa)
			hlist_add_behind_rcu(&new_->fa_list, &fa->fa_list);
		else
			hlist_add_head_rcu(&new_->fa_list, &l->leaf);
	}
	// A shorter prefix than the leaf had before must be made known upwards, or backtracking would
	// skip this leaf.
	if (l->suffix_max < new_->fa_slen) {
		l->suffix_max = new_->fa_slen;
		node_push_suffix(tp, new_->fa_slen);
	}
	return 0;
}

bool fib_valid_key_len(u32 key, u8 plen, struct netlink_ext_ack *extack)
{
	if (plen > KEYLENGTH) {
		NL_SET_ERR_MSG(extack, "Invalid prefix length");
		return false;
	}
	if ((plen < KEYLENGTH) && (key << plen)) {
		NL_SET_ERR_MSG(extack, "Invalid prefix for given prefix length");
		return false;
	}
	return true;
}

void fib_alias_free_rcu(struct rcu_head *head)
{
	kmem_cache_free(fn_alias_kmem, container_of(head, struct fib_route_alias, rcu));
}
void alias_free_mem_rcu(struct fib_route_alias *fa) { call_rcu(&fa->rcu, fib_alias_free_rcu); }

// The notifiers' record of one route.
struct fib_entry_notifier_info entry_info(u32 dst, int dst_len, struct fib_route_alias *fa,
					  struct netlink_ext_ack *extack)
{
	// The record borrows fa_info without taking a reference, so a listener that keeps it needs its
	// own.
	struct fib_entry_notifier_info info = {};
	info.info.extack = extack;
	info.dst = dst;
	info.dst_len = dst_len;
	info.fi = fa->fa_info;
	info.tos = fa->fa_tos;
	info.type = fa->fa_type;
	info.tb_id = fa->tb_id;
	return info;
}

int call_fib_entry_notifiers(struct net *net, enum fib_event_type event_type, u32 dst, int dst_len,
			     struct fib_route_alias *fa, struct netlink_ext_ack *extack)
{
	struct fib_entry_notifier_info info = entry_info(dst, dst_len, fa, extack);
	return call_fib4_notifiers(net, event_type, &info.info);
}

int call_fib_entry_notifier(struct net *net, struct notifier_block *nb, enum fib_event_type event_type, u32 dst,
			    int dst_len, struct fib_route_alias *fa, struct netlink_ext_ack *extack)
{
	struct fib_entry_notifier_info info = entry_info(dst, dst_len, fa, extack);
	info.info.net = net;
	return call_fib4_notifier(nb, event_type, &info.info);
}

inline struct fib_trie *table_trie(struct fib_table *tb) { return (struct fib_trie *)tb->tb_data; }

void fib_remove_alias(struct fib_trie *t, struct fib_trie_node *tp, struct fib_trie_node *l,
		      struct fib_route_alias *old)
{
	(void)t;
	// The predecessor is computed before the unlink. If old is the first entry, pprev points into
	// the list head and fa is no real alias; it is used below only when old was last with others
	// in front.
	struct hlist_node **pprev = old->fa_list.pprev;
	struct fib_route_alias *fa = hlist_entry(pprev, struct fib_route_alias, fa_list.next);
	hlist_del_rcu(&old->fa_list);
	if (hlist_empty(&l->leaf)) {
		// Unhook the leaf first: a recount that still saw it would keep its suffix.
		put_child_root(tp, l->key, nullptr);
		// The recount is worthwhile only if this leaf could have set the parent's maximum.
		if (tp->suffix_max == l->suffix_max)
			node_pull_suffix(tp, tp->shift);
		node_free(l);
		trie_rebalance(tp);
		return;
	}
	// The last alias went: the leaf's suffix is the new last one's.
	if (*pprev)
		return;
	l->suffix_max = fa->fa_slen;
	node_pull_suffix(tp, fa->fa_slen);
}

} // namespace

struct fib_trie_node *fib_trie_root(struct fib_table *tb) { return table_trie(tb)->kv; }
size_t fib_trie_leaf_size(void) { return LEAF_SIZE; }
size_t fib_trie_tnode_size(void) { return TNODE_SIZE(0); }
size_t fib_alias_size(void) { return sizeof(struct fib_route_alias); }

// Takes the RTNL. One reference on fi is held from here on: it passes to the new alias on success,
// and other exits drop it at out. The netlink flags decide between adding, replacing and appending
// when an equal route is already there.
int fib_table_insert(struct net *net, struct fib_table *tb, struct fib_config *cfg, struct netlink_ext_ack *extack)
{
	struct fib_trie *t = table_trie(tb);
	struct fib_route_alias *fa, *new_fa;
	struct fib_trie_node *l, *tp;
	u16 nlflags = NLM_F_EXCL;
	struct fib_info *fi;
	u8 plen = cfg->fc_dst_len;
	u8 slen = (u8)(KEYLENGTH - plen);
	u8 tos = cfg->fc_tos;
	u32 key;
	int err;

	ASSERT_RTNL();
	key = be32_to_cpu(cfg->fc_dst);
	if (!fib_valid_key_len(key, plen, extack))
		return -EINVAL;

	fi = fib_info_create(cfg, extack);
	if (IS_ERR(fi))
		return (int)PTR_ERR(fi);

	l = fib_find_node(t->kv, &tp, key);
	fa = l ? fib_find_alias(&l->leaf, slen, tos, fi->fib_priority, tb->tb_id, false) : nullptr;

	enum fib_event_type event = FIB_EVENT_ENTRY_ADD;
	if (fa && fa->fa_tos == tos && fa->fa_info->fib_priority == fi->fib_priority) {
		struct fib_route_alias *fa_first, *fa_match;
		err = -EEXIST;
		if (cfg->fc_nlflags & NLM_F_EXCL)
			goto out;
		nlflags &= ~NLM_F_EXCL;

		// Along the run of equal keys, look for the very same route.
		fa_match = nullptr;
		fa_first = fa;
		hlist_for_each_entry_from(fa, fa_list) {
			if ((fa->fa_slen != slen) || (fa->tb_id != tb->tb_id) || (fa->fa_tos != tos))
				break;
			if (fa->fa_info->fib_priority != fi->fib_priority)
				break;
			if (fa->fa_type == cfg->fc_type && fa->fa_info == fi) {
				fa_match = fa;
				break;
			}
		}

		if (cfg->fc_nlflags & NLM_F_REPLACE) {
			struct fib_info *fi_drop;
			u8 state;
			nlflags |= NLM_F_REPLACE;
			fa = fa_first;
			if (fa_match) {
				// Replacing a route by itself succeeds with no change if it heads the run of equal
				// keys; an identical route further down gives -EEXIST.
				if (fa == fa_match)
					err = 0;
				goto out;
			}
			err = -ENOBUFS;
			new_fa = (struct fib_route_alias *)kmem_cache_zalloc(fn_alias_kmem, GFP_KERNEL);
			if (!new_fa)
				goto out;
			fi_drop = fa->fa_info;
			new_fa->fa_tos = fa->fa_tos;
			new_fa->fa_info = fi;
			new_fa->fa_type = cfg->fc_type;
			state = fa->fa_state;
			new_fa->fa_state = state & ~FA_S_ACCESSED;
			new_fa->fa_slen = fa->fa_slen;
			new_fa->tb_id = tb->tb_id;
			new_fa->fa_default = -1;

			// Listeners are asked before the list changes, so a refusal leaves the old route in
			// place and just the unused alias is freed.
			err = call_fib_entry_notifiers(net, FIB_EVENT_ENTRY_REPLACE, key, plen, new_fa, extack);
			if (err) {
				kmem_cache_free(fn_alias_kmem, new_fa);
				goto out;
			}
			rtmsg_fib_notify(RTM_NEWROUTE, cpu_to_be32(key), plen, new_fa->fa_tos, new_fa->fa_type,
					 tb->tb_id, fi, &cfg->fc_nlinfo, nlflags);

			// Swap the new alias in where the old one stood.
			new_fa->fa_list.next = fa->fa_list.next;
			new_fa->fa_list.pprev = fa->fa_list.pprev;
			if (new_fa->fa_list.next)
				new_fa->fa_list.next->pprev = &new_fa->fa_list.next;
			// The new alias is fully linked before this store, so a reader sees either the old
			// alias or the new one, with the rest of the list intact.
			__atomic_store_n(new_fa->fa_list.pprev, &new_fa->fa_list, __ATOMIC_RELEASE);
			alias_free_mem_rcu(fa);
			fib_info_release(fi_drop);
			if (state & FA_S_ACCESSED)
				rt_cache_flush(cfg->fc_nlinfo.nl_net);
			return 0;
		}
		if (fa_match)
			goto out;
		if (cfg->fc_nlflags & NLM_F_APPEND) {
			event = FIB_EVENT_ENTRY_APPEND;
			nlflags |= NLM_F_APPEND;
		} else {
			// Without NLM_F_APPEND the new route goes ahead of its equals and is preferred in
			// lookups. With it, fa stays where the scan stopped and the route lands behind them.
			fa = fa_first;
		}
	}
	err = -ENOENT;
	if (!(cfg->fc_nlflags & NLM_F_CREATE))
		goto out;

	nlflags |= NLM_F_CREATE;
	err = -ENOBUFS;
	new_fa = (struct fib_route_alias *)kmem_cache_zalloc(fn_alias_kmem, GFP_KERNEL);
	if (!new_fa)
		goto out;
	new_fa->fa_info = fi;
	new_fa->fa_tos = tos;
	new_fa->fa_type = cfg->fc_type;
	new_fa->fa_state = 0;
	new_fa->fa_slen = slen;
	new_fa->tb_id = tb->tb_id;
	new_fa->fa_default = -1;

	err = call_fib_entry_notifiers(net, event, key, plen, new_fa, extack);
	if (err)
		goto out_free_new_fa;

	// With an equal route, in front of `fa` (or where the scan ended); else by order.
	err = fib_insert_alias(tp, l, new_fa, fa, key);
	if (err) {
		NL_SET_ERR_MSG(extack, "Failed to insert route into trie");
		// Listeners were already told of the route, so the failed insert is taken back with a
		// delete event.
		call_fib_entry_notifiers(net, FIB_EVENT_ENTRY_DEL, key, plen, new_fa, extack);
		goto out_free_new_fa;
	}
	if (!plen)
		tb->tb_num_default++;
	rt_cache_flush(cfg->fc_nlinfo.nl_net);
	rtmsg_fib_notify(RTM_NEWROUTE, cpu_to_be32(key), plen, new_fa->fa_tos, new_fa->fa_type, tb->tb_id, fi,
			 &cfg->fc_nlinfo, nlflags);
	return 0;

out_free_new_fa:
	kmem_cache_free(fn_alias_kmem, new_fa);
out:
	fib_info_release(fi);
	return err;
}

namespace {

// A path of the record the flow may take.
bool fib_nh_usable(const struct fib_nh_common *nhc, const struct flowi4 *flp, int fib_flags)
{
	if (nhc->nhc_flags & RTNH_F_DEAD)
		return false;
	// A link without carrier rules the path out only if its device is set to ignore such routes
	// and the caller has not asked to disregard link state.
	if (nhc->nhc_flags & RTNH_F_LINKDOWN && !(fib_flags & FIB_LOOKUP_IGNORE_LINKSTATE)) {
		struct in_device *in_dev = nhc->nhc_dev ? __in_dev_get_rcu(nhc->nhc_dev) : nullptr;
		if (in_dev && IN_DEV_IGNORE_ROUTES_WITH_LINKDOWN(in_dev))
			return false;
	}
	if (!(flp->flowi4_flags & FLOWI_FLAG_SKIP_NH_OIF)) {
		if (flp->flowi4_oif && flp->flowi4_oif != nhc->nhc_oif)
			return false;
	}
	return true;
}

// Compares from the prefix's lowest set bit upwards. Prefix 0x0A000100 gives the mask 0xFFFFFF00:
// key 0x0A000105 passes, 0x0A000305 differs in 0x200. Prefix 0 gives mask 0 and accepts any key.
inline bool prefix_mismatch(u32 key, struct fib_trie_node *n)
{
	u32 prefix = n->key;
	return (key ^ prefix) & (prefix | (0U - prefix));
}

} // namespace

// Returns 0 with res filled in, the negative error of an error route, or -EAGAIN when nothing
// matches. pn and cindex hold the place to resume from when a subtree or a leaf yields no usable
// route.
int fib_table_lookup(struct fib_table *tb, const struct flowi4 *flp, struct fib_result *res, int fib_flags)
{
	struct fib_trie *t = table_trie(tb);
	const u32 key = be32_to_cpu(flp->daddr);
	struct fib_trie_node *n, *pn;
	struct fib_route_alias *fa;
	unsigned long index;
	u32 cindex;

	pn = t->kv;
	cindex = 0;
	n = fib_child(pn, cindex);
	if (!n) {
		trace_fib_table_lookup(tb->tb_id, flp, nullptr, -EAGAIN);
		return -EAGAIN;
	}

	// Step 1: travel to the longest prefix match in the trie.
	for (;;) {
		index = fib_get_index(key, n);
		// A mismatch in skipped bits ends the descent.
		if (index >= (1UL << n->nbits))
			break;
		// A leaf has no index bits, so passing the range test above means its key equals the
		// searched one exactly.
		if (fib_is_leaf(n))
			goto found;
		// Remember where shorter prefixes below may be found again.
		if (n->suffix_max > n->shift) {
			pn = n;
			cindex = (u32)index;
		}
		n = fib_child(n, index);
		if (!n)
			goto backtrace;
	}

	// Step 2: sort out the leaves, backtracking to shorter prefixes.
	for (;;) {
		struct fib_trie_node *cptr;
		// A shorter prefix has zeros where the key may have ones, so the search follows slot 0
		// from here. Equal suffix_max and shift mean that nothing below is short enough to match.
		if (!prefix_mismatch(key, n) && n->suffix_max != n->shift) {
			if (fib_is_leaf(n))
				goto found;
			cptr = n->slot[0];
			n = __atomic_load_n(&n->slot[0], __ATOMIC_CONSUME);
			(void)cptr;
			if (n)
				continue;
		}
backtrace:
		// At index 0 this node has no shorter prefix left to try. The climb recovers the index in
		// the parent from the node's own key and repeats until an index has a bit to clear.
		while (!cindex) {
			u32 pkey = pn->key;
			if (fib_is_trie(pn)) {
				trace_fib_table_lookup(tb->tb_id, flp, nullptr, -EAGAIN);
				return -EAGAIN;
			}
			pn = fib_node_parent(pn);
			cindex = (u32)fib_get_index(pkey, pn);
		}
		// Clears the lowest set bit, which moves to the next shorter prefix: index 6 leads to 4,
		// then to 0.
		cindex &= cindex - 1;
		n = fib_child(pn, cindex);
		if (!n)
			goto backtrace;
	}

found:
	index = key ^ n->key;
	hlist_for_each_entry_rcu(fa, &n->leaf, fa_list) {
		struct fib_info *fi = fa->fa_info;
		if (fa->fa_slen < KEYLENGTH && (index >> fa->fa_slen))
			continue;
		if (fa->fa_tos && fa->fa_tos != flp->flowi4_tos)
			continue;
		if (fi->fib_dead)
			continue;
		if (fa->fa_info->fib_scope < flp->flowi4_scope)
			continue;
		// Replace and delete flush the route cache when this mark is set. Testing first spares a
		// write to shared memory on repeated lookups.
		if (!(fa->fa_state & FA_S_ACCESSED))
			fa->fa_state |= FA_S_ACCESSED;
		int err = fib_props[fa->fa_type].error;
		// An error route ends the search at once, so it hides shorter prefixes. RTN_THROW yields
		// -EAGAIN, the same answer as no match in this table.
		if (err < 0) {
			trace_fib_table_lookup(tb->tb_id, flp, nullptr, err);
			return err;
		}
		if (fi->fib_flags & RTNH_F_DEAD)
			continue;
		int paths = fi->fib_nhs;
		if (fi->nh) {
			if (nexthop_is_blackhole(fi->nh)) {
				err = fib_props[RTN_BLACKHOLE].error;
				trace_fib_table_lookup(tb->tb_id, flp, nullptr, err);
				return err;
			}
			paths = (int)nexthop_num_path(fi->nh);
		}
		for (int nhsel = 0; nhsel < paths; nhsel++) {
			struct fib_nh_common *nhc =
				fi->nh ? nexthop_fib_nhc(fi->nh, (unsigned int)nhsel) : &fi->fib_nh[nhsel].nh_common;
			if (!fib_nh_usable(nhc, flp, fib_flags))
				continue;
			// With FIB_LOOKUP_NOREF the result borrows fi, which then may be used only inside the
			// caller's RCU read section.
			if (!(fib_flags & FIB_LOOKUP_NOREF))
				refcount_inc(&fi->fib_clntref);
			res->prefix = cpu_to_be32(n->key);
			res->prefixlen = (unsigned char)(KEYLENGTH - fa->fa_slen);
			res->nh_sel = (unsigned char)nhsel;
			res->nhc = nhc;
			res->type = fa->fa_type;
			res->scope = fi->fib_scope;
			res->fi = fi;
			res->table = tb;
			res->fa_head = &n->leaf;
			trace_fib_table_lookup(tb->tb_id, flp, nhc, 0);
			return 0;
		}
	}
	// No alias here suits the flow, so the search resumes at the recorded place with shorter
	// prefixes.
	goto backtrace;
}

int fib_table_delete(struct net *net, struct fib_table *tb, struct fib_config *cfg, struct netlink_ext_ack *extack)
{
	struct fib_trie *t = table_trie(tb);
	struct fib_route_alias *fa, *fa_to_delete;
	struct fib_trie_node *l, *tp;
	u8 plen = cfg->fc_dst_len;
	u8 slen = (u8)(KEYLENGTH - plen);
	u8 tos = cfg->fc_tos;
	u32 key;

	key = be32_to_cpu(cfg->fc_dst);
	if (!fib_valid_key_len(key, plen, extack))
		return -EINVAL;
	l = fib_find_node(t->kv, &tp, key);
	if (!l)
		return -ESRCH;
	// Priority 0 makes the scan start at the first alias with this TOS, whatever its priority; the
	// loop below applies the remaining criteria.
	fa = fib_find_alias(&l->leaf, slen, tos, 0, tb->tb_id, false);
	if (!fa)
		return -ESRCH;

	fa_to_delete = nullptr;
	hlist_for_each_entry_from(fa, fa_list) {
		struct fib_info *fi = fa->fa_info;
		if ((fa->fa_slen != slen) || (fa->tb_id != tb->tb_id) || (fa->fa_tos != tos))
			break;
		// A field left unset in the request matches any route, so a sparse request deletes the
		// first alias in list order that fits.
		if ((!cfg->fc_type || fa->fa_type == cfg->fc_type) &&
		    (cfg->fc_scope == RT_SCOPE_NOWHERE || fa->fa_info->fib_scope == cfg->fc_scope) &&
		    (!cfg->fc_prefsrc || fi->fib_prefsrc == cfg->fc_prefsrc) &&
		    (!cfg->fc_protocol || fi->fib_protocol == cfg->fc_protocol) &&
		    fib_route_nh_match(cfg, fi, extack) == 0 && fib_route_metrics_match(cfg, fi)) {
			fa_to_delete = fa;
			break;
		}
	}
	if (!fa_to_delete)
		return -ESRCH;

	call_fib_entry_notifiers(net, FIB_EVENT_ENTRY_DEL, key, plen, fa_to_delete, extack);
	rtmsg_fib_notify(RTM_DELROUTE, cpu_to_be32(key), plen, fa_to_delete->fa_tos, fa_to_delete->fa_type, tb->tb_id,
			 fa_to_delete->fa_info, &cfg->fc_nlinfo, 0);
	if (!plen)
		tb->tb_num_default--;
	fib_remove_alias(t, tp, l, fa_to_delete);
	// The alias is off the list but its memory is still valid, as it is queued for freeing only
	// after these last reads.
	if (fa_to_delete->fa_state & FA_S_ACCESSED)
		rt_cache_flush(cfg->fc_nlinfo.nl_net);
	fib_info_release(fa_to_delete->fa_info);
	alias_free_mem_rcu(fa_to_delete);
	return 0;
}

// Finds the leaf with the smallest key not below key, or null. *tn is where the search starts and
// is updated to where it ended, so a loop passes it back with l->key + 1 and need not restart at
// the root.
struct fib_trie_node *fib_trie_leaf_walk(struct fib_trie_node **tn, u32 key)
{
	struct fib_trie_node *pn, *n = *tn;
	unsigned long cindex;

	// Record the node the key falls into, then descend.
	do {
		pn = n;
		// If the node's key is not below the wanted key, its leaves qualify from slot 0 on. An
		// index past the end means the subtree lies below the key, and the second loop climbs out
		// of it.
		cindex = (key > pn->key) ? fib_get_index(key, pn) : 0;
		if (cindex >> pn->nbits)
			break;
		n = fib_child(pn, cindex++);
		if (!n)
			break;
		if (fib_is_leaf(n) && (n->key >= key))
			goto found;
	} while (!fib_is_leaf(n));

	// Walk on: the next child of each node, climbing when one is done.
	while (!fib_is_trie(pn)) {
		if (cindex >= (1UL << pn->nbits)) {
			struct fib_trie_node *parent = fib_node_parent(pn);
			cindex = fib_get_index(pn->key, parent) + 1;
			pn = parent;
			continue;
		}
		n = fib_child(pn, cindex++);
		if (!n)
			continue;
		if (fib_is_leaf(n))
			goto found;
		pn = n;
		cindex = 0;
	}
	*tn = pn;
	return nullptr;
found:
	*tn = pn;
	return n;
}

namespace {

// The reverse walk of the flushes: every leaf, children from the highest slot; `fn` removes
// what it must from a leaf and answers whether the leaf is now empty.
template <typename Fn> void trie_reverse_walk(struct fib_trie *t, Fn fn)
{
	struct fib_trie_node *pn = t->kv;
	// Starting at 1 makes the first decrement visit the root's only slot.
	unsigned long cindex = 1;
	for (;;) {
		struct fib_trie_node *n;
		if (!(cindex--)) {
			u32 pkey = pn->key;
			if (fib_is_trie(pn))
				break;
			// The node's routes may have changed: its suffix and size follow.
			if (pn->suffix_max > pn->shift)
				update_suffix(pn);
			// The finished node may be replaced or freed here, so its key was saved to find the
			// slot in the parent, from which the walk goes on downwards.
			pn = resize(pn);
			cindex = fib_get_index(pkey, pn);
			continue;
		}
		n = fib_child(pn, cindex);
		if (!n)
			continue;
		if (!fib_is_leaf(n)) {
			pn = n;
			cindex = 1UL << n->nbits;
			continue;
		}
		unsigned char slen = 0;
		// True means at least one alias is left in the leaf, and slen then holds the suffix length
		// of the last one kept, the largest in the ordered list.
		bool keep_any = fn(n, &slen);
		if (!keep_any) {
			put_child_root(pn, n->key, nullptr);
			node_free(n);
		} else {
			n->suffix_max = slen;
		}
	}
}

} // namespace

void fib_table_flush_external(struct fib_table *tb)
{
	struct fib_trie *t = table_trie(tb);
	trie_reverse_walk(t, [&](struct fib_trie_node *n, unsigned char *slen) {
		struct fib_route_alias *fa;
		struct hlist_node *tmp;
		bool any = false;
		hlist_for_each_entry_safe(fa, tmp, &n->leaf, fa_list) {
			if (tb->tb_id != fa->tb_id) {
				// For a trie that fib_trie_unmerge has copied from: the other table's aliases go
				// without fib_info_release, since their copies took over the references.
				hlist_del_rcu(&fa->fa_list);
				alias_free_mem_rcu(fa);
				continue;
			}
			*slen = fa->fa_slen;
			any = true;
		}
		return any;
	});
}

// Drops this table's dead routes, plus its error routes if flush_all is set, and returns how many
// went. Unlike the external flush, it releases the route record of each alias it removes.
int fib_table_flush(struct net *net, struct fib_table *tb, bool flush_all)
{
	struct fib_trie *t = table_trie(tb);
	int found = 0;
	trie_reverse_walk(t, [&](struct fib_trie_node *n, unsigned char *slen) {
		struct fib_route_alias *fa;
		struct hlist_node *tmp;
		bool any = false;
		hlist_for_each_entry_safe(fa, tmp, &n->leaf, fa_list) {
			struct fib_info *fi = fa->fa_info;
			// A live route stays; an error route goes only when the namespace goes.
			bool error_type = fib_props[fa->fa_type].error != 0;
			if (!fi || tb->tb_id != fa->tb_id || (!(fi->fib_flags & RTNH_F_DEAD) && !error_type) ||
			    (!flush_all && error_type)) {
				*slen = fa->fa_slen;
				any = true;
				continue;
			}
			call_fib_entry_notifiers(net, FIB_EVENT_ENTRY_DEL, n->key, KEYLENGTH - fa->fa_slen, fa, nullptr);
			hlist_del_rcu(&fa->fa_list);
			fib_info_release(fa->fa_info);
			alias_free_mem_rcu(fa);
			found++;
		}
		return any;
	});
	return found;
}

namespace {

void fib_trie_free(struct fib_table *tb);

} // namespace

// With alias given, the new table gets no trie of its own and points at the other's, and tb_id on
// the aliases tells their routes apart. Otherwise the trie lies in the same allocation, behind the
// table.
struct fib_table *fib_trie_table(u32 id, struct fib_table *alias)
{
	size_t sz = sizeof(struct fib_table);
	if (!alias)
		sz += sizeof(struct fib_trie);
	struct fib_table *tb = (struct fib_table *)kzalloc(sz, GFP_KERNEL);
	if (!tb)
		return nullptr;
	tb->tb_id = id;
	tb->tb_num_default = 0;
	tb->tb_data = alias ? alias->__data : tb->__data;
	if (alias)
		return tb;
	struct fib_trie *t = (struct fib_trie *)tb->tb_data;
	t->kv[0].shift = KEYLENGTH;
	// The root claims the longest possible suffix, which ends node_push_suffix without a separate
	// root test.
	t->kv[0].suffix_max = KEYLENGTH;
	return tb;
}

// Gives the local table its own trie by copying its aliases out of a shared one. A table that
// already has its own is returned as it is; null means an allocation failed and the partial copy
// was freed. The originals stay in the shared trie for fib_table_flush_external to remove.
struct fib_table *fib_trie_unmerge(struct fib_table *oldtb)
{
	struct fib_trie *ot = table_trie(oldtb);
	struct fib_trie_node *l, *tp = ot->kv;
	struct fib_table *local_tb;
	struct fib_route_alias *fa;
	u32 key = 0;

	if (oldtb->tb_data == oldtb->__data)
		return oldtb;
	local_tb = fib_trie_table(RT_TABLE_LOCAL, nullptr);
	if (!local_tb)
		return nullptr;
	struct fib_trie *lt = table_trie(local_tb);

	while ((l = fib_trie_leaf_walk(&tp, key)) != nullptr) {
		struct fib_trie_node *local_l = nullptr, *local_tp;
		hlist_for_each_entry(fa, &l->leaf, fa_list) {
			struct fib_route_alias *new_fa;
			if (local_tb->tb_id != fa->tb_id)
				continue;
			new_fa = (struct fib_route_alias *)kmem_cache_zalloc(fn_alias_kmem, GFP_KERNEL);
			if (!new_fa)
				goto out;
			// The copy shares fa_info without a new reference, which is why a failed split must
			// not release it.
			memcpy(new_fa, fa, sizeof(*fa));
			new_fa->fa_list.next = nullptr;
			new_fa->fa_list.pprev = nullptr;
			if (!local_l)
				local_l = fib_find_node(lt->kv, &local_tp, l->key);
			if (fib_insert_alias(local_tp, local_l, new_fa, nullptr, l->key)) {
				kmem_cache_free(fn_alias_kmem, new_fa);
				goto out;
			}
			// The insert may have created the leaf or reshaped the nodes around it, so both
			// pointers are looked up again for the next alias.
			local_l = fib_find_node(lt->kv, &local_tp, l->key);
		}
		key = l->key + 1;
		if (key < l->key)
			break;
	}
	return local_tb;
out:
	fib_trie_free(local_tb);
	return nullptr;
}

namespace {

// Frees the trie of a split that failed: its aliases are copies whose record references
// still belong to the shared trie, and no reader has seen it.
void fib_trie_free(struct fib_table *tb)
{
	struct fib_trie *t = table_trie(tb);
	struct fib_trie_node *pn = t->kv;
	unsigned long cindex = 1;
	for (;;) {
		struct fib_trie_node *n;
		if (!(cindex--)) {
			u32 pkey = pn->key;
			if (fib_is_trie(pn))
				break;
			// All slots of this node have been cleared by now, so it can be unhooked and freed
			// without losing a child.
			n = pn;
			pn = fib_node_parent(pn);
			put_child_root(pn, n->key, nullptr);
			node_free(n);
			cindex = fib_get_index(pkey, pn);
			continue;
		}
		n = fib_child(pn, cindex);
		if (!n)
			continue;
		if (!fib_is_leaf(n)) {
			pn = n;
			cindex = 1UL << n->nbits;
			continue;
		}
		struct fib_route_alias *fa;
		struct hlist_node *tmp;
		hlist_for_each_entry_safe(fa, tmp, &n->leaf, fa_list) {
			hlist_del_rcu(&fa->fa_list);
			alias_free_mem_rcu(fa);
		}
		put_child_root(pn, n->key, nullptr);
		node_free(n);
	}
	kfree(tb);
}

void fib_free_table_rcu(struct rcu_head *head) { kfree(container_of(head, struct fib_table, rcu)); }

} // namespace

// Frees just the table block, after readers are done; it does not walk the trie, so leaves still
// in a table's own trie would be lost.
void fib_free_table(struct fib_table *tb) { call_rcu(&tb->rcu, fib_free_table_rcu); }

namespace {

int fn_trie_dump_leaf(struct fib_trie_node *l, struct fib_table *tb, struct sk_buff *skb,
		      struct netlink_callback *cb, struct fib_dump_filter *filter)
{
	unsigned int flags = NLM_F_MULTI;
	__be32 xkey = cpu_to_be32(l->key);
	int i, s_i;
	struct fib_route_alias *fa;
	if (filter->filter_set || !filter->dump_exceptions || !filter->dump_routes)
		flags |= NLM_F_DUMP_FILTERED;
	// args[4] is the list position to resume at. Positions count filtered aliases as well, so the
	// skip lands on the same entry as long as the list is unchanged.
	s_i = (int)cb->args[4];
	i = 0;
	hlist_for_each_entry_rcu(fa, &l->leaf, fa_list) {
		struct fib_info *fi = fa->fa_info;
		if (i < s_i)
			goto next;
		if (tb->tb_id != fa->tb_id)
			goto next;
		if (filter->filter_set) {
			if (filter->rt_type && fa->fa_type != filter->rt_type)
				goto next;
			if ((filter->protocol && fi->fib_protocol != filter->protocol))
				goto next;
			if (filter->dev && !fib_info_nh_uses_dev(fi, filter->dev))
				goto next;
		}
		// A non-zero args[5] means the route itself went out in an earlier message and just its
		// exceptions are unfinished.
		if (filter->dump_routes && !cb->args[5]) {
			int err = fib_route_fill(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, RTM_NEWROUTE,
						 tb->tb_id, fa->fa_type, xkey, KEYLENGTH - fa->fa_slen, fa->fa_tos, fi,
						 flags);
			if (err < 0) {
				cb->args[4] = i;
				return err;
			}
		}
		// Then the route's live exceptions, resumable at args[5].
		if (filter->dump_exceptions) {
			int fa_index = 0;
			int err = fib_dump_info_fnhe(skb, cb, tb->tb_id, fi, &fa_index, (int)cb->args[5], flags);
			if (err < 0) {
				cb->args[4] = i;
				cb->args[5] = fa_index;
				return err;
			}
		}
		cb->args[5] = 0;
	next:
		i++;
	}
	cb->args[4] = i;
	return skb->len;
}

} // namespace

// Resumable through cb->args: 2 counts finished leaves, 3 holds the next key, 4 and 5 the place
// inside a leaf. An error keeps key where it was, so the next call returns to the same leaf.
int fib_table_dump(struct fib_table *tb, struct sk_buff *skb, struct netlink_callback *cb,
		   struct fib_dump_filter *filter)
{
	struct fib_trie *t = table_trie(tb);
	struct fib_trie_node *l, *tp = t->kv;
	int count = (int)cb->args[2];
	u32 key = (u32)cb->args[3];

	// The walk wrapped once already.
	if (count && !key)
		return skb->len;
	while ((l = fib_trie_leaf_walk(&tp, key)) != nullptr) {
		int err = fn_trie_dump_leaf(l, tb, skb, cb, filter);
		if (err < 0) {
			cb->args[3] = key;
			cb->args[2] = count;
			return err;
		}
		++count;
		key = l->key + 1;
		// Clears args from index 4 on, so the next leaf starts at its first alias.
		memset(&cb->args[4], 0, sizeof(cb->args) - 4 * sizeof(cb->args[0]));
		if (key < l->key)
			break;
	}
	cb->args[3] = key;
	cb->args[2] = count;
	return skb->len;
}

namespace {

int fib_leaf_notify(struct net *net, struct fib_trie_node *l, struct fib_table *tb, struct notifier_block *nb,
		    struct netlink_ext_ack *extack)
{
	struct fib_route_alias *fa;
	hlist_for_each_entry_rcu(fa, &l->leaf, fa_list) {
		// Tables sharing a trie both walk this leaf, so the tb_id test keeps a route from being
		// reported twice.
		if (!fa->fa_info || tb->tb_id != fa->tb_id)
			continue;
		int err = call_fib_entry_notifier(net, nb, FIB_EVENT_ENTRY_ADD, l->key, KEYLENGTH - fa->fa_slen, fa, extack);
		if (err)
			return err;
	}
	return 0;
}

int fib_table_notify(struct net *net, struct fib_table *tb, struct notifier_block *nb,
		     struct netlink_ext_ack *extack)
{
	struct fib_trie *t = table_trie(tb);
	struct fib_trie_node *l, *tp = t->kv;
	u32 key = 0;
	while ((l = fib_trie_leaf_walk(&tp, key)) != nullptr) {
		int err = fib_leaf_notify(net, l, tb, nb, extack);
		if (err)
			return err;
		key = l->key + 1;
		if (key < l->key)
			break;
	}
	return 0;
}

} // namespace

// Replays the existing routes of a namespace to one notifier as add events, and stops at the first
// error it returns.
int fib_notify(struct net *net, struct notifier_block *nb, struct netlink_ext_ack *extack)
{
	for (unsigned int h = 0; h < 256; h++) {
		struct hlist_head *head = &net->ipv4.fib_table_hash[h];
		struct fib_table *tb;
		hlist_for_each_entry_rcu(tb, head, tb_hlist) {
			int err = fib_table_notify(net, tb, nb, extack);
			if (err)
				return err;
		}
	}
	return 0;
}

// Re-announces, as replacements, the routes whose record is marked nh_updated, both to netlink and
// to the notifiers. The caller sets and clears that mark.
void fib_info_notify_update(struct net *net, struct nl_info *info)
{
	for (unsigned int h = 0; h < 256; h++) {
		struct fib_table *tb;
		hlist_for_each_entry_rcu(tb, &net->ipv4.fib_table_hash[h], tb_hlist) {
			struct fib_trie_node *l, *tp = table_trie(tb)->kv;
			u32 key = 0;
			while ((l = fib_trie_leaf_walk(&tp, key)) != nullptr) {
				struct fib_route_alias *fa;
				hlist_for_each_entry_rcu(fa, &l->leaf, fa_list) {
					struct fib_info *fi = fa->fa_info;
					if (!fi || !fi->nh_updated || fa->tb_id != tb->tb_id)
						continue;
					rtmsg_fib_notify(RTM_NEWROUTE, cpu_to_be32(l->key), KEYLENGTH - fa->fa_slen,
							 fa->fa_tos, fa->fa_type, tb->tb_id, fi, info, NLM_F_REPLACE);
					call_fib_entry_notifiers(net, FIB_EVENT_ENTRY_REPLACE, l->key,
								 KEYLENGTH - fa->fa_slen, fa, nullptr);
				}
				key = l->key + 1;
				if (key < l->key)
					break;
			}
		}
	}
}

namespace {

// Checks a subtree top-down and returns the first broken rule as text. It recurses into each child
// before comparing the node's own totals, so a fault lower down is the one reported.
const char *verify_node(struct fib_trie_node *n)
{
	if (fib_is_leaf(n)) {
		struct fib_route_alias *fa;
		unsigned char last = 0;
		bool any = false;
		hlist_for_each_entry(fa, &n->leaf, fa_list) {
			if (fa->fa_slen < last)
				return "leaf list out of order";
			last = fa->fa_slen;
			any = true;
		}
		if (!any)
			return "empty leaf";
		if (n->suffix_max != last)
			return "leaf suffix differs from its last route";
		return nullptr;
	}
	if (n->nbits + n->shift > KEYLENGTH)
		return "node reaches beyond bit 32";
	u32 empty = 0, full = 0;
	unsigned char smax = n->shift;
	for (unsigned long i = 0; i < (1UL << n->nbits); i++) {
		struct fib_trie_node *c = n->slot[i];
		if (!c) {
			empty++;
			continue;
		}
		if (fib_node_parent(c) != n)
			return "child's parent link is wrong";
		// The index is computed from the whole key, so this also catches a child whose skipped
		// bits do not belong under the node.
		if (fib_get_index(c->key, n) != i)
			return "child in the wrong slot";
		if (tnode_full(n, c))
			full++;
		if (c->suffix_max > smax)
			smax = c->suffix_max;
		const char *why = verify_node(c);
		if (why)
			return why;
	}
	if (fib_tn_info(n)->empty_slots != empty)
		return "empty_slots differs from a recount";
	if (fib_tn_info(n)->full_slots != full)
		return "full_slots differs from a recount";
	if (n->suffix_max != smax)
		return "suffix_max differs from a recount";
	return nullptr;
}

} // namespace

// The structure rules of the trie, for the tests and the fuzz target: every parent link,
// slot count and suffix length matches a recount. Answers what broke, or none.
const char *fib_trie_verify(struct fib_table *tb)
{
	struct fib_trie *t = table_trie(tb);
	struct fib_trie_node *top = t->kv[0].slot[0];
	if (!top)
		return nullptr;
	// Of the root just this link is checked, as put_child_root keeps no counters there.
	if (fib_node_parent(top) != t->kv)
		return "top node's parent is not the root";
	return verify_node(top);
}

int fib_trie_init(void)
{
	fn_alias_kmem = kmem_cache_create("ip_fib_alias", sizeof(struct fib_route_alias), 0, SLAB_PANIC, nullptr);
	trie_leaf_kmem = kmem_cache_create("ip_fib_trie", (unsigned int)LEAF_SIZE, 0, SLAB_PANIC, nullptr);
	return (fn_alias_kmem && trie_leaf_kmem) ? 0 : -ENOMEM;
}
