/* Lock-less singly linked lists: any number of adders, one deleter of single nodes at a
 * time (or any number of llist_del_all callers), no lock. */
#ifndef OMBRI_LLIST_H
#define OMBRI_LLIST_H

#include <ombri/types.h>
#include <ombri/barrier.h>
#include <ombri/kernel.h>

struct llist_node {
	struct llist_node *next;
};

struct llist_head {
	struct llist_node *first;
};

#define LLIST_HEAD_INIT(name) { nullptr }
#define LLIST_HEAD(name) struct llist_head name = LLIST_HEAD_INIT(name)

static inline void init_llist_head(struct llist_head *list) { list->first = nullptr; }
static inline bool llist_empty(const struct llist_head *head) { return __atomic_load_n(&head->first, __ATOMIC_RELAXED) == nullptr; }
static inline struct llist_node *llist_next(struct llist_node *node) { return node->next; }

__BEGIN_DECLS
bool llist_add_batch(struct llist_node *new_first, struct llist_node *new_last, struct llist_head *head);
struct llist_node *llist_del_first(struct llist_head *head);
struct llist_node *llist_reverse_order(struct llist_node *head);
__END_DECLS

/* True when the list was empty before. */
static inline bool llist_add(struct llist_node *node, struct llist_head *head)
{
	return llist_add_batch(node, node, head);
}

static inline struct llist_node *llist_del_all(struct llist_head *head)
{
	return __atomic_full(__atomic_exchange_n(&head->first, nullptr, __ATOMIC_SEQ_CST));
}

#define llist_entry(ptr, type, member) container_of(ptr, type, member)
#define llist_for_each(pos, node) for ((pos) = (node); (pos); (pos) = (pos)->next)
#define llist_for_each_safe(pos, n, node) \
	for ((pos) = (node); (pos) && ((n) = (pos)->next, true); (pos) = (n))

#endif
