// Timer queues. Equal expiry times go right, so timers set for the same instant fire in
// the order they were queued.
#include <ombri/timerqueue.h>

bool timerqueue_add(struct timerqueue_head *head, struct timerqueue_node *node)
{
	struct rb_node **p = &head->rb_root.rb_root.rb_node, *parent = NULL;
	bool leftmost = true;

	// Re-adding a queued node would corrupt the tree; leave it where it is.
	if (WARN_ON_ONCE(!RB_EMPTY_NODE(&node->node)))
		return false;

	while (*p) {
		parent = *p;
		struct timerqueue_node *ptr = rb_entry(parent, struct timerqueue_node, node);
		if (node->expires < ptr->expires) {
			p = &(*p)->rb_left;
		} else {
			p = &(*p)->rb_right;
			leftmost = false;
		}
	}
	rb_link_node(&node->node, parent, p);
	rb_insert_color_cached(&node->node, &head->rb_root, leftmost);
	return leftmost;
}

bool timerqueue_del(struct timerqueue_head *head, struct timerqueue_node *node)
{
	if (WARN_ON_ONCE(RB_EMPTY_NODE(&node->node)))
		return !RB_EMPTY_ROOT(&head->rb_root.rb_root);

	rb_erase_cached(&node->node, &head->rb_root);
	RB_CLEAR_NODE(&node->node);
	return !RB_EMPTY_ROOT(&head->rb_root.rb_root);
}

struct timerqueue_node *timerqueue_iterate_next(struct timerqueue_node *node)
{
	if (!node)
		return NULL;
	struct rb_node *next = rb_next(&node->node);
	return rb_entry_safe(next, struct timerqueue_node, node);
}
