/* Closed-interval trees over any record that holds a red-black node and a subtree-last word:
 * one body for every kind of interval tree in the kernel. A tree is described by a traits
 * type with
 *   static struct rb_node *rb(T *n);          the node's link
 *   static T *node(struct rb_node *rb);       and back
 *   static unsigned long &subtree_last(T *n); the largest last in n's subtree
 *   static unsigned long start(T *n), last(T *n)   the closed interval [start, last]
 * Nodes sort by start; equal starts keep insertion order (they go right). */
#ifndef OMBRI_INTERVAL_TREE_GENERIC_H
#define OMBRI_INTERVAL_TREE_GENERIC_H

#include <ombri/rbtree.h>
#include <ombri/rbtree_augmented.h>

namespace itree {

template <class T, class Tr> struct tree {
	static T *of(struct rb_node *rb) { return rb ? Tr::node(rb) : nullptr; }

	// Recomputes n's subtree-last from its own last and its children's; with exit, reports
	// whether the value was already right, so propagation can stop there.
	static bool compute(T *n, bool exit)
	{
		unsigned long max = Tr::last(n);
		if (T *l = of(Tr::rb(n)->rb_left); l && Tr::subtree_last(l) > max)
			max = Tr::subtree_last(l);
		if (T *r = of(Tr::rb(n)->rb_right); r && Tr::subtree_last(r) > max)
			max = Tr::subtree_last(r);
		if (exit && Tr::subtree_last(n) == max)
			return true;
		Tr::subtree_last(n) = max;
		return false;
	}
	static void propagate(struct rb_node *rb, struct rb_node *stop)
	{
		while (rb != stop) {
			T *n = Tr::node(rb);
			if (compute(n, true))
				break;
			rb = rb_parent(Tr::rb(n));
		}
	}
	static void copy(struct rb_node *old, struct rb_node *new_)
	{
		Tr::subtree_last(Tr::node(new_)) = Tr::subtree_last(Tr::node(old));
	}
	static void rotate(struct rb_node *old, struct rb_node *new_)
	{
		Tr::subtree_last(Tr::node(new_)) = Tr::subtree_last(Tr::node(old));
		compute(Tr::node(old), false);
	}
	static constexpr struct rb_augment_callbacks augment = {propagate, copy, rotate};

	static void insert(T *n, struct rb_root_cached *root)
	{
		struct rb_node **link = &root->rb_root.rb_node, *parent = nullptr;
		unsigned long start = Tr::start(n), last = Tr::last(n);
		bool leftmost = true;
		while (*link) {
			parent = *link;
			T *p = Tr::node(parent);
			if (Tr::subtree_last(p) < last)
				Tr::subtree_last(p) = last;
			if (start < Tr::start(p)) {
				link = &parent->rb_left;
			} else {
				link = &parent->rb_right;
				leftmost = false;
			}
		}
		Tr::subtree_last(n) = last;
		rb_link_node(Tr::rb(n), parent, link);
		rb_insert_augmented_cached(Tr::rb(n), root, leftmost, &augment);
	}

	// Places n right after prev in tree order (n has prev's start): never leftmost.
	static void insert_after(T *n, T *prev, struct rb_root_cached *root)
	{
		unsigned long last = Tr::last(n);
		struct rb_node **link, *parent = Tr::rb(prev);
		if (!parent->rb_right) {
			link = &parent->rb_right;
		} else {
			parent = parent->rb_right;
			for (;;) {
				T *p = Tr::node(parent);
				if (Tr::subtree_last(p) < last)
					Tr::subtree_last(p) = last;
				if (!parent->rb_left)
					break;
				parent = parent->rb_left;
			}
			link = &parent->rb_left;
		}
		Tr::subtree_last(n) = last;
		rb_link_node(Tr::rb(n), parent, link);
		// A node reaching further than prev raises prev's ancestors too; a descent
		// from prev alone would leave them short and later queries would skip it.
		for (struct rb_node *up = parent; up; up = rb_parent(up))
			if (Tr::subtree_last(Tr::node(up)) < last)
				Tr::subtree_last(Tr::node(up)) = last;
		rb_insert_augmented(Tr::rb(n), &root->rb_root, &augment);
	}

	static void remove(T *n, struct rb_root_cached *root) { rb_erase_augmented_cached(Tr::rb(n), root, &augment); }

	// The first node of n's subtree overlapping [start, last]; the caller knows the
	// subtree reaches start.
	static T *subtree_search(T *n, unsigned long start, unsigned long last)
	{
		for (;;) {
			// Whatever overlaps on the left sorts first, so it wins if it exists.
			if (T *l = of(Tr::rb(n)->rb_left); l && Tr::subtree_last(l) >= start) {
				n = l;
				continue;
			}
			if (Tr::start(n) > last)
				return nullptr;
			if (Tr::last(n) >= start)
				return n;
			T *r = of(Tr::rb(n)->rb_right);
			if (!r || Tr::subtree_last(r) < start)
				return nullptr;
			n = r;
		}
	}

	static T *iter_first(struct rb_root_cached *root, unsigned long start, unsigned long last)
	{
		T *n = of(root->rb_root.rb_node);
		if (!n || Tr::subtree_last(n) < start)
			return nullptr;
		if (Tr::start(of(root->rb_leftmost)) > last)
			return nullptr;
		return subtree_search(n, start, last);
	}

	static T *iter_next(T *n, unsigned long start, unsigned long last)
	{
		struct rb_node *rb = Tr::rb(n)->rb_right, *prev;
		for (;;) {
			if (T *r = of(rb); r && Tr::subtree_last(r) >= start)
				return subtree_search(r, start, last);
			// Climb to the first ancestor reached from its left child.
			do {
				rb = rb_parent(Tr::rb(n));
				if (!rb)
					return nullptr;
				prev = Tr::rb(n);
				n = Tr::node(rb);
				rb = Tr::rb(n)->rb_right;
			} while (prev == rb);
			if (Tr::start(n) > last)
				return nullptr;
			if (Tr::last(n) >= start)
				return n;
		}
	}
};

} // namespace itree

#endif
