// Generic radix trees. The root word holds the top node's page address with the depth in
// its low three bits; growth and missing children are installed by compare-and-exchange
// so concurrent allocating lookups agree on one page per slot.
#include <ombri/generic-radix-tree.h>
#include <ombri/atomic.h>
#include <ombri/errno.h>
#include <ombri/slab.h>

namespace {

constexpr unsigned int GENRADIX_ARY = GENRADIX_PAGE_SIZE / sizeof(void *);
constexpr unsigned int GENRADIX_ARY_SHIFT = 9;
constexpr unsigned int PAGE_SHIFT_G = 12;
constexpr unsigned int DEPTH_MASK = 7;

struct genradix_node {
	union {
		struct genradix_node *children[GENRADIX_ARY];
		u8 data[GENRADIX_PAGE_SIZE];
	};
};
static_assert(sizeof(struct genradix_node) == GENRADIX_PAGE_SIZE, "a node is one page");

inline unsigned int genradix_depth_shift(unsigned int depth) { return PAGE_SHIFT_G + GENRADIX_ARY_SHIFT * depth; }

// Bytes a tree of this depth covers, saturating where the shift outgrows the word.
inline size_t genradix_depth_size(unsigned int depth)
{
	unsigned int shift = genradix_depth_shift(depth);
	return shift >= 64 ? SIZE_MAX : (size_t)1 << shift;
}

inline struct genradix_node *root_to_node(struct genradix_root *r)
{
	return (struct genradix_node *)((unsigned long)r & ~(unsigned long)DEPTH_MASK);
}
inline unsigned int root_to_depth(struct genradix_root *r) { return (unsigned long)r & DEPTH_MASK; }

inline bool fits(size_t offset, unsigned int depth)
{
	size_t cap = genradix_depth_size(depth);
	return cap == SIZE_MAX || offset < cap;
}

struct genradix_node *genradix_alloc_node(gfp_t gfp)
{
	// One page's worth; the root keeps the depth in the low three bits of the
	// address, which the allocator's alignment leaves clear.
	return (struct genradix_node *)kzalloc(GENRADIX_PAGE_SIZE, gfp | __GFP_ZERO);
}

void genradix_free_recurse(struct genradix_node *n, unsigned int level)
{
	if (level)
		for (unsigned int i = 0; i < GENRADIX_ARY; i++)
			if (n->children[i])
				genradix_free_recurse(n->children[i], level - 1);
	kfree(n);
}

} // namespace

void *__genradix_ptr(struct __genradix *radix, size_t offset)
{
	struct genradix_root *r = __atomic_load_n(&radix->root, __ATOMIC_ACQUIRE);
	struct genradix_node *n = root_to_node(r);
	unsigned int level = root_to_depth(r);

	if (!n || !fits(offset, level))
		return NULL;
	while (level--) {
		unsigned int shift = genradix_depth_shift(level);
		n = __atomic_load_n(&n->children[offset >> shift], __ATOMIC_ACQUIRE);
		offset &= ((size_t)1 << shift) - 1;
		if (!n)
			return NULL;
	}
	return &n->data[offset];
}

void *__genradix_ptr_alloc(struct __genradix *radix, size_t offset, gfp_t gfp)
{
	struct genradix_root *v = __atomic_load_n(&radix->root, __ATOMIC_ACQUIRE);
	struct genradix_node *n, *new_node = NULL;
	unsigned int level;

	// Grow at the top until the tree reaches offset.
	for (;;) {
		struct genradix_root *r = v, *new_root;
		n = root_to_node(r);
		level = root_to_depth(r);
		if (n && fits(offset, level))
			break;
		if (!new_node) {
			new_node = genradix_alloc_node(gfp);
			if (!new_node)
				return NULL;
		}
		new_node->children[0] = n;
		new_root = (struct genradix_root *)((unsigned long)new_node | (n ? level + 1 : 0));
		if (__atomic_compare_exchange_n(&radix->root, &v, new_root, false, __ATOMIC_RELEASE, __ATOMIC_ACQUIRE)) {
			v = new_root;
			new_node = NULL;
		}
	}

	while (level--) {
		unsigned int shift = genradix_depth_shift(level);
		struct genradix_node **p = &n->children[offset >> shift];
		offset &= ((size_t)1 << shift) - 1;

		n = __atomic_load_n(p, __ATOMIC_ACQUIRE);
		if (!n) {
			if (!new_node) {
				new_node = genradix_alloc_node(gfp);
				if (!new_node)
					return NULL;
			} else {
				new_node->children[0] = NULL;
			}
			struct genradix_node *expected = NULL;
			if (__atomic_compare_exchange_n(p, &expected, new_node, false, __ATOMIC_RELEASE, __ATOMIC_ACQUIRE)) {
				n = new_node;
				new_node = NULL;
			} else {
				// Another allocator won; keep our page for the next missing slot.
				n = expected;
			}
		}
	}
	if (new_node)
		kfree(new_node);
	return &n->data[offset];
}

void *__genradix_iter_peek(struct genradix_iter *iter, struct __genradix *radix, size_t objs_per_page)
{
	struct genradix_root *r;
	struct genradix_node *n;
	unsigned int level;

restart:
	r = __atomic_load_n(&radix->root, __ATOMIC_ACQUIRE);
	if (!r)
		return NULL;
	n = root_to_node(r);
	level = root_to_depth(r);
	if (!fits(iter->offset, level))
		return NULL;

	while (level) {
		level--;
		unsigned int shift = genradix_depth_shift(level);
		size_t subtree = (size_t)1 << shift;
		unsigned int i = (unsigned int)((iter->offset >> shift) & (GENRADIX_ARY - 1));

		while (!__atomic_load_n(&n->children[i], __ATOMIC_ACQUIRE)) {
			size_t next = round_down(iter->offset, subtree) + subtree;
			if (next < iter->offset)
				return NULL; // wrapped past the end of the offset space
			iter->offset = next;
			iter->pos = (iter->offset >> PAGE_SHIFT_G) * objs_per_page;
			i++;
			if (i == GENRADIX_ARY)
				goto restart;
		}
		n = n->children[i];
	}
	return &n->data[iter->offset & (GENRADIX_PAGE_SIZE - 1)];
}

int __genradix_prealloc(struct __genradix *radix, size_t size, gfp_t gfp)
{
	for (size_t offset = 0; offset < size; offset += GENRADIX_PAGE_SIZE)
		if (!__genradix_ptr_alloc(radix, offset, gfp))
			return -ENOMEM;
	return 0;
}

void __genradix_free(struct __genradix *radix)
{
	struct genradix_root *r = xchg(&radix->root, (struct genradix_root *)NULL);
	if (r)
		genradix_free_recurse(root_to_node(r), root_to_depth(r));
}
