// Lock-less list operations.
#include <ombri/llist.h>
#include <ombri/barrier.h>

bool llist_add_batch(struct llist_node *new_first, struct llist_node *new_last, struct llist_head *head)
{
	struct llist_node *first = __atomic_load_n(&head->first, __ATOMIC_RELAXED);
	do {
		new_last->next = first;
	} while (!__atomic_full(__atomic_compare_exchange_n(&head->first, &first, new_first, false,
					      __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)));
	return !first;
}

// One caller at a time: with two deleters, a node removed and added back by another CPU
// could be taken for the old first node and its stale next pointer installed (ABA).
struct llist_node *llist_del_first(struct llist_head *head)
{
	struct llist_node *entry = __atomic_load_n(&head->first, __ATOMIC_ACQUIRE);
	for (;;) {
		if (!entry)
			return nullptr;
		struct llist_node *next = READ_ONCE(entry->next);
		if (__atomic_full(__atomic_compare_exchange_n(&head->first, &entry, next, false, __ATOMIC_SEQ_CST,
						__ATOMIC_ACQUIRE)))
			return entry;
	}
}

struct llist_node *llist_reverse_order(struct llist_node *head)
{
	struct llist_node *new_head = nullptr;
	while (head) {
		struct llist_node *tmp = head;
		head = head->next;
		tmp->next = new_head;
		new_head = tmp;
	}
	return new_head;
}
