// The link checks made before every list insertion and removal. A failed check is data
// corruption: report the links involved and stop.
#include <ombri/list.h>
#include <ombri/printk.h>
#include <ombri/bug.h>

// Verifies the links around a list entry before the list is changed. Each check evaluates its
// condition once, and on a true one prints the pointers involved and calls BUG(); its value lets
// the two functions chain checks with ||, where order matters because the early ones guard the
// dereferences in the later ones.
#define CHECK_DATA_CORRUPTION(cond, fmt, ...) ({ \
	bool __corrupt = unlikely(cond); \
	if (__corrupt) { \
		pr_err(fmt, ##__VA_ARGS__); \
		BUG(); \
	} \
	__corrupt; })

// prev and next must already be each other's neighbours, since entry goes between them. In an
// empty list both are the head, which points to itself, so the checks pass.
bool __list_add_valid(struct list_head *entry, struct list_head *prev, struct list_head *next)
{
	if (CHECK_DATA_CORRUPTION(prev == nullptr, "list_add corruption. prev is NULL.\n") ||
	    CHECK_DATA_CORRUPTION(next == nullptr, "list_add corruption. next is NULL.\n") ||
	    CHECK_DATA_CORRUPTION(next->prev != prev,
		"list_add corruption. next->prev should be prev (%px), but was %px. (next=%px).\n",
		prev, next->prev, next) ||
	    CHECK_DATA_CORRUPTION(prev->next != next,
		"list_add corruption. prev->next should be next (%px), but was %px. (prev=%px).\n",
		next, prev->next, prev) ||
	    CHECK_DATA_CORRUPTION(entry == prev || entry == next,
		"list_add double add: new=%px, prev=%px, next=%px.\n", entry, prev, next))
		return false;
	return true;
}

bool __list_del_entry_valid(struct list_head *entry)
{
	struct list_head *prev = entry->prev, *next = entry->next;

	// The NULL and poison tests must precede prev->next and next->prev: a poisoned link marks an
	// entry that was already deleted and is no address to follow.
	if (CHECK_DATA_CORRUPTION(next == nullptr, "list_del corruption, %px->next is NULL\n", entry) ||
	    CHECK_DATA_CORRUPTION(prev == nullptr, "list_del corruption, %px->prev is NULL\n", entry) ||
	    CHECK_DATA_CORRUPTION(next == LIST_POISON1,
		"list_del corruption, %px->next is LIST_POISON1 (%px)\n", entry, LIST_POISON1) ||
	    CHECK_DATA_CORRUPTION(prev == LIST_POISON2,
		"list_del corruption, %px->prev is LIST_POISON2 (%px)\n", entry, LIST_POISON2) ||
	    CHECK_DATA_CORRUPTION(prev->next != entry,
		"list_del corruption. prev->next should be %px, but was %px\n", entry, prev->next) ||
	    CHECK_DATA_CORRUPTION(next->prev != entry,
		"list_del corruption. next->prev should be %px, but was %px\n", entry, next->prev))
		return false;
	return true;
}
