// Interval tree over the augmented red-black tree: each node's __subtree_last is the
// largest last below it, which lets a query skip every subtree that ends before it.
#include <ombri/interval_tree.h>
#include <ombri/rbtree_augmented.h>

#define itn_last(n) ((n)->last)
RB_DECLARE_CALLBACKS_MAX(static, interval_tree_augment, struct interval_tree_node, rb, unsigned long,
			 __subtree_last, itn_last)

namespace {

inline struct interval_tree_node *itn(struct rb_node *rb)
{
	return rb_entry_safe(rb, struct interval_tree_node, rb);
}

// The leftmost node of node's subtree that overlaps [start, last], or NULL. The caller has
// checked that the subtree's __subtree_last reaches start.
struct interval_tree_node *subtree_search(struct interval_tree_node *node, unsigned long start,
					  unsigned long last)
{
	for (;;) {
		struct interval_tree_node *left = itn(node->rb.rb_left);
		if (left && left->__subtree_last >= start) {
			// Some interval on the left ends late enough; anything overlapping there
			// sorts before node, so it wins if it exists.
			node = left;
			continue;
		}
		if (node->start > last)
			return NULL;
		if (node->last >= start)
			return node;
		struct interval_tree_node *right = itn(node->rb.rb_right);
		if (right && right->__subtree_last >= start) {
			node = right;
			continue;
		}
		return NULL;
	}
}

} // namespace

void interval_tree_insert(struct interval_tree_node *node, struct rb_root_cached *root)
{
	struct rb_node **link = &root->rb_root.rb_node, *rb_parent = NULL;
	unsigned long start = node->start, last = node->last;
	bool leftmost = true;

	while (*link) {
		rb_parent = *link;
		struct interval_tree_node *parent = itn(rb_parent);
		if (parent->__subtree_last < last)
			parent->__subtree_last = last;
		if (start < parent->start) {
			link = &parent->rb.rb_left;
		} else {
			link = &parent->rb.rb_right;
			leftmost = false;
		}
	}
	node->__subtree_last = last;
	rb_link_node(&node->rb, rb_parent, link);
	rb_insert_augmented_cached(&node->rb, root, leftmost, &interval_tree_augment);
}

void interval_tree_remove(struct interval_tree_node *node, struct rb_root_cached *root)
{
	rb_erase_augmented_cached(&node->rb, root, &interval_tree_augment);
}

struct interval_tree_node *interval_tree_iter_first(struct rb_root_cached *root, unsigned long start,
						    unsigned long last)
{
	struct interval_tree_node *node, *leftmost;

	if (!root->rb_root.rb_node)
		return NULL;
	node = itn(root->rb_root.rb_node);
	if (node->__subtree_last < start)
		return NULL;
	leftmost = itn(root->rb_leftmost);
	if (leftmost->start > last)
		return NULL;
	return subtree_search(node, start, last);
}

struct interval_tree_node *interval_tree_iter_next(struct interval_tree_node *node, unsigned long start,
						   unsigned long last)
{
	struct rb_node *rb = node->rb.rb_right, *prev;

	for (;;) {
		struct interval_tree_node *right = itn(rb);
		if (right && right->__subtree_last >= start)
			return subtree_search(right, start, last);

		// Climb to the first ancestor reached from its left child.
		do {
			rb = rb_parent(&node->rb);
			if (!rb)
				return NULL;
			prev = &node->rb;
			node = itn(rb);
			rb = node->rb.rb_right;
		} while (prev == rb);

		if (node->start > last)
			return NULL;
		if (node->last >= start)
			return node;
	}
}
