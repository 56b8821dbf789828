/* Augmented red-black trees: a per-subtree summary (a maximum, a largest gap...) kept
 * right through every rotation, copy and unlink by callbacks the user supplies. The unlink
 * half of erase is inline here so that the user's callbacks can be inlined into it. */
#ifndef OMBRI_RBTREE_AUGMENTED_H
#define OMBRI_RBTREE_AUGMENTED_H

#include <ombri/rbtree.h>

struct rb_augment_callbacks {
	void (*propagate)(struct rb_node *node, struct rb_node *stop);
	void (*copy)(struct rb_node *old, struct rb_node *new_);
	void (*rotate)(struct rb_node *old, struct rb_node *new_);
};

__BEGIN_DECLS
void __rb_insert_augmented(struct rb_node *node, struct rb_root *root,
			   void (*augment_rotate)(struct rb_node *old, struct rb_node *new_));
void __rb_erase_color(struct rb_node *parent, struct rb_root *root,
		      void (*augment_rotate)(struct rb_node *old, struct rb_node *new_));
__END_DECLS

static inline void rb_insert_augmented(struct rb_node *node, struct rb_root *root,
				       const struct rb_augment_callbacks *augment)
{
	__rb_insert_augmented(node, root, augment->rotate);
}

static inline void rb_insert_augmented_cached(struct rb_node *node, struct rb_root_cached *root,
					      bool newleft, const struct rb_augment_callbacks *augment)
{
	if (newleft)
		root->rb_leftmost = node;
	rb_insert_augmented(node, &root->rb_root, augment);
}

#define __rb_parent(pc) ((struct rb_node *)((pc) & ~3UL))
#define __rb_color(pc) ((pc) & 1)
#define __rb_is_black(pc) __rb_color(pc)
#define __rb_is_red(pc) (!__rb_color(pc))
#define rb_color(rb) __rb_color((rb)->__rb_parent_color)
#define rb_is_red(rb) __rb_is_red((rb)->__rb_parent_color)
#define rb_is_black(rb) __rb_is_black((rb)->__rb_parent_color)

static inline void rb_set_parent(struct rb_node *rb, struct rb_node *p)
{
	rb->__rb_parent_color = rb_color(rb) | (unsigned long)p;
}

static inline void rb_set_parent_color(struct rb_node *rb, struct rb_node *p, int color)
{
	rb->__rb_parent_color = (unsigned long)p | (unsigned long)color;
}

/* Points the link that led to old (the parent's child pointer, or the root) at new_. */
static inline void __rb_change_child(struct rb_node *old, struct rb_node *new_,
				     struct rb_node *parent, struct rb_root *root)
{
	if (parent) {
		if (parent->rb_left == old)
			WRITE_ONCE(parent->rb_left, new_);
		else
			WRITE_ONCE(parent->rb_right, new_);
	} else {
		WRITE_ONCE(root->rb_node, new_);
	}
}

static inline void __rb_change_child_rcu(struct rb_node *old, struct rb_node *new_,
					 struct rb_node *parent, struct rb_root *root)
{
	if (parent) {
		if (parent->rb_left == old)
			rcu_assign_pointer(parent->rb_left, new_);
		else
			rcu_assign_pointer(parent->rb_right, new_);
	} else {
		rcu_assign_pointer(root->rb_node, new_);
	}
}

/* Unlinks node; returns the node at which the colour fix-up has to start, or NULL. */
static __always_inline struct rb_node *__rb_erase_augmented(struct rb_node *node, struct rb_root *root,
							     const struct rb_augment_callbacks *augment)
{
	struct rb_node *child = node->rb_right;
	struct rb_node *tmp = node->rb_left;
	struct rb_node *parent, *rebalance;
	unsigned long pc;

	if (!tmp) {
		/* At most a right child, which is then red with a black parent. */
		pc = node->__rb_parent_color;
		parent = __rb_parent(pc);
		__rb_change_child(node, child, parent, root);
		if (child) {
			child->__rb_parent_color = pc;
			rebalance = NULL;
		} else {
			rebalance = __rb_is_black(pc) ? parent : NULL;
		}
		tmp = parent;
	} else if (!child) {
		/* Only a left child, red; the node is black. */
		pc = node->__rb_parent_color;
		tmp->__rb_parent_color = pc;
		parent = __rb_parent(pc);
		__rb_change_child(node, tmp, parent, root);
		rebalance = NULL;
		tmp = parent;
	} else {
		struct rb_node *successor = child, *child2;

		tmp = child->rb_left;
		if (!tmp) {
			/* The right child is the successor: it keeps its own right subtree. */
			parent = successor;
			child2 = successor->rb_right;
			augment->copy(node, successor);
		} else {
			/* The successor is the leftmost node of the right subtree. */
			do {
				parent = successor;
				successor = tmp;
				tmp = tmp->rb_left;
			} while (tmp);
			child2 = successor->rb_right;
			WRITE_ONCE(parent->rb_left, child2);
			WRITE_ONCE(successor->rb_right, child);
			rb_set_parent(child, successor);
			augment->copy(node, successor);
			augment->propagate(parent, successor);
		}

		tmp = node->rb_left;
		WRITE_ONCE(successor->rb_left, tmp);
		rb_set_parent(tmp, successor);

		pc = node->__rb_parent_color;
		tmp = __rb_parent(pc);
		__rb_change_child(node, successor, tmp, root);

		if (child2) {
			rb_set_parent_color(child2, parent, RB_BLACK);
			rebalance = NULL;
		} else {
			rebalance = rb_is_black(successor) ? parent : NULL;
		}
		successor->__rb_parent_color = pc;
		tmp = successor;
	}

	augment->propagate(tmp, NULL);
	return rebalance;
}

static __always_inline void rb_erase_augmented(struct rb_node *node, struct rb_root *root,
					       const struct rb_augment_callbacks *augment)
{
	struct rb_node *rebalance = __rb_erase_augmented(node, root, augment);
	if (rebalance)
		__rb_erase_color(rebalance, root, augment->rotate);
}

static __always_inline void rb_erase_augmented_cached(struct rb_node *node, struct rb_root_cached *root,
						      const struct rb_augment_callbacks *augment)
{
	if (root->rb_leftmost == node)
		root->rb_leftmost = rb_next(node);
	rb_erase_augmented(node, &root->rb_root, augment);
}

/*
 * Callbacks for the common case of a summary that is the maximum of a per-node value
 * over the subtree: RB_DECLARE_CALLBACKS_MAX(static, name, struct t, rb, type, field, compute)
 * where compute(node) gives the node's own value.
 */
#define RB_DECLARE_CALLBACKS(rbstatic, rbname, rbstruct, rbfield, rbaugmented, rbcompute) \
static inline void rbname##_propagate(struct rb_node *rb, struct rb_node *stop) \
{ \
	while (rb != stop) { \
		rbstruct *node = rb_entry(rb, rbstruct, rbfield); \
		if (rbcompute(node, true)) \
			break; \
		rb = rb_parent(&node->rbfield); \
	} \
} \
static inline void rbname##_copy(struct rb_node *rb_old, struct rb_node *rb_new) \
{ \
	rb_entry(rb_new, rbstruct, rbfield)->rbaugmented = rb_entry(rb_old, rbstruct, rbfield)->rbaugmented; \
} \
static void rbname##_rotate(struct rb_node *rb_old, struct rb_node *rb_new) \
{ \
	rbstruct *old = rb_entry(rb_old, rbstruct, rbfield); \
	rbstruct *new_ = rb_entry(rb_new, rbstruct, rbfield); \
	new_->rbaugmented = old->rbaugmented; \
	rbcompute(old, false); \
} \
rbstatic const struct rb_augment_callbacks rbname = { \
	.propagate = rbname##_propagate, .copy = rbname##_copy, .rotate = rbname##_rotate, \
};

#define RB_DECLARE_CALLBACKS_MAX(rbstatic, rbname, rbstruct, rbfield, rbtype, rbaugmented, rbcompute) \
static inline bool rbname##_compute_max(rbstruct *node, bool exit) \
{ \
	rbstruct *child; \
	rbtype max = rbcompute(node); \
	if (node->rbfield.rb_left) { \
		child = rb_entry(node->rbfield.rb_left, rbstruct, rbfield); \
		if (child->rbaugmented > max) \
			max = child->rbaugmented; \
	} \
	if (node->rbfield.rb_right) { \
		child = rb_entry(node->rbfield.rb_right, rbstruct, rbfield); \
		if (child->rbaugmented > max) \
			max = child->rbaugmented; \
	} \
	if (exit && node->rbaugmented == max) \
		return true; \
	node->rbaugmented = max; \
	return false; \
} \
RB_DECLARE_CALLBACKS(rbstatic, rbname, rbstruct, rbfield, rbaugmented, rbname##_compute_max)

#endif
