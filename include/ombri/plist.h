/* Priority-sorted lists: nodes in (priority, insertion) order, lower value first, with a
 * second list through the first node of each distinct priority so that the next priority
 * is one step away. */
#ifndef OMBRI_PLIST_H
#define OMBRI_PLIST_H

#include <ombri/list.h>

/* Holds no head for the per-priority list, so a walk over distinct priorities has to start from
   the first node's prio_list. */
struct plist_head {
	struct list_head node_list;
};

/* With priorities 1, 1 and 3 queued, node_list links all three nodes, while prio_list links just
   the first 1 and the 3. */
struct plist_node {
	int prio;
	struct list_head prio_list;
	struct list_head node_list;
};

#define PLIST_HEAD_INIT(head) { .node_list = LIST_HEAD_INIT((head).node_list) }
#define PLIST_HEAD(head) struct plist_head head = PLIST_HEAD_INIT(head)
#define PLIST_NODE_INIT(node, __prio) \
	{ .prio = (__prio), .prio_list = LIST_HEAD_INIT((node).prio_list), \
	  .node_list = LIST_HEAD_INIT((node).node_list) }

static inline void plist_head_init(struct plist_head *head)
{
	INIT_LIST_HEAD(&head->node_list);
}

/* Points both links at the node itself. Doing this to a queued node would leave its neighbours
   pointing at a node that no longer points back. */
static inline void plist_node_init(struct plist_node *node, int prio)
{
	node->prio = prio;
	INIT_LIST_HEAD(&node->prio_list);
	INIT_LIST_HEAD(&node->node_list);
}

static inline bool plist_head_empty(const struct plist_head *head)
{
	return list_empty(&head->node_list);
}

/* Tests node_list because prio_list is also empty on a queued node that follows another of equal
   priority. */
static inline bool plist_node_empty(const struct plist_node *node)
{
	return list_empty(&node->node_list);
}

#define plist_first_entry(head, type, member) container_of(plist_first(head), type, member)
#define plist_for_each(pos, head) list_for_each_entry(pos, &(head)->node_list, node_list)
#define plist_for_each_entry(pos, head, mem) list_for_each_entry(pos, &(head)->node_list, mem.node_list)
#define plist_for_each_entry_safe(pos, n, head, mem) list_for_each_entry_safe(pos, n, &(head)->node_list, mem.node_list)
#define plist_next(pos) list_next_entry(pos, node_list)
#define plist_prev(pos) list_prev_entry(pos, node_list)

/* Check plist_head_empty first: on an empty list, next is the head itself and the result is not a
   real node. The same holds for plist_last. */
static inline struct plist_node *plist_first(const struct plist_head *head)
{
	return list_entry(head->node_list.next, struct plist_node, node_list);
}

static inline struct plist_node *plist_last(const struct plist_head *head)
{
	return list_entry(head->node_list.prev, struct plist_node, node_list);
}

__BEGIN_DECLS
void plist_add(struct plist_node *node, struct plist_head *head);
void plist_del(struct plist_node *node, struct plist_head *head);
void plist_requeue(struct plist_node *node, struct plist_head *head);
__END_DECLS

#endif
