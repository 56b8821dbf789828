// Stable merge sort of a list_head list, bottom up, with merges of at most 2:1 so that the
// number of comparisons stays close to the minimum without any recursion or memory.
#include <ombri/sort.h>
#include <ombri/list.h>

namespace {

// Merge two null-terminated lists; on a tie the element of a comes first.
struct list_head *merge(void *priv, list_cmp_func_t cmp, struct list_head *a, struct list_head *b)
{
	struct list_head *head = nullptr, **tail = &head;
	for (;;) {
		if (cmp(priv, a, b) <= 0) {
			*tail = a;
			tail = &a->next;
			a = a->next;
			if (!a) {
				*tail = b;
				break;
			}
		} else {
			*tail = b;
			tail = &b->next;
			b = b->next;
			if (!b) {
				*tail = a;
				break;
			}
		}
	}
	return head;
}

// The last merge, which also restores the prev links and the circle through head.
void merge_final(void *priv, list_cmp_func_t cmp, struct list_head *head, struct list_head *a,
		 struct list_head *b)
{
	struct list_head *tail = head;
	u8 count = 0;

	for (;;) {
		if (cmp(priv, a, b) <= 0) {
			tail->next = a;
			a->prev = tail;
			tail = a;
			a = a->next;
			if (!a)
				break;
		} else {
			tail->next = b;
			b->prev = tail;
			tail = b;
			b = b->next;
			if (!b) {
				b = a;
				break;
			}
		}
	}

	// Link the rest. The comparison with the same node twice is the caller's chance to
	// reschedule during a long tail.
	tail->next = b;
	do {
		if (unlikely(!++count))
			cmp(priv, b, b);
		b->prev = tail;
		tail = b;
		b = b->next;
	} while (b);

	tail->next = head;
	head->prev = tail;
}

} // namespace

void list_sort(void *priv, struct list_head *head, list_cmp_func_t cmp)
{
	struct list_head *list = head->next, *pending = nullptr;
	size_t count = 0; // elements moved to pending so far

	if (list == head->prev) // zero or one element
		return;
	head->prev->next = nullptr;

	// Pending sublists are linked through the prev field of their first node, newest
	// first, each a power of two long with at most two of each size. Before the
	// count-th element joins, the two sublists at the position of the lowest clear bit
	// of count are merged, unless count + 1 is a power of two.
	do {
		size_t bits;
		struct list_head **tail = &pending;

		for (bits = count; bits & 1; bits >>= 1)
			tail = &(*tail)->prev;
		if (likely(bits)) {
			struct list_head *a = *tail, *b = a->prev;
			a = merge(priv, cmp, b, a);
			a->prev = b->prev;
			*tail = a;
		}

		list->prev = pending;
		pending = list;
		list = list->next;
		pending->next = nullptr;
		count++;
	} while (list);

	// Merge everything, newest to oldest.
	list = pending;
	pending = pending->prev;
	for (;;) {
		struct list_head *next = pending->prev;
		if (!next)
			break;
		list = merge(priv, cmp, pending, list);
		pending = next;
	}
	merge_final(priv, cmp, head, pending, list);
}
