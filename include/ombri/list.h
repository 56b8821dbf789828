/* Intrusive doubly linked lists (circular, with a head) and hash lists (single-pointer head).
 * The link fields are plain records; typed iteration goes through container_of. */
#ifndef OMBRI_LIST_H
#define OMBRI_LIST_H

#include <ombri/kernel.h>

/* Poison values written into unlinked entries: a use after removal faults on an address
 * that is never mapped, and a second removal is recognised. */
#define LIST_POISON1 ((struct list_head *)0xdead000000000100UL)
/* The value differs from LIST_POISON1, so a faulting address tells which link was followed:
   list_del puts the first in next and this one in prev. The hash lists reuse both through casts. */
#define LIST_POISON2 ((struct list_head *)0xdead000000000122UL)

/* Serves both as a list's head and as the link inside an entry. The circle has no NULL: an empty
   list is a head pointing at itself, so insertion and removal need no special case at either end. */
struct list_head {
	struct list_head *next, *prev;
};

struct hlist_head {
	struct hlist_node *first;
};

/* pprev holds the address of whichever pointer leads here: the head's first, or the previous
   node's next. With A followed by B, B.pprev is &A.next. Removal can therefore write through it
   without knowing the head or walking the chain. */
struct hlist_node {
	struct hlist_node *next, **pprev;
};

__BEGIN_DECLS
/* Every insertion and removal first checks the neighbouring links; a broken link is data
 * corruption and stops the kernel (these return only when the change may go ahead). */
bool __list_add_valid(struct list_head *entry, struct list_head *prev, struct list_head *next);
bool __list_del_entry_valid(struct list_head *entry);
__END_DECLS

/* The same checks made in line: sound links pass without a call, and anything else goes to
 * the full check, which names the broken link. */
static inline bool list_add_links_sound(struct list_head *entry, struct list_head *prev, struct list_head *next)
{
	/* The NULL tests come first because the later tests read through both pointers. Comparing
	   entry with its neighbours catches adding an entry again where it already stands: a repeated
	   list_add finds head->next == entry. */
	return prev && next && next->prev == prev && prev->next == next && entry != prev && entry != next;
}

static inline bool list_del_links_sound(struct list_head *entry)
{
	struct list_head *prev = entry->prev, *next = entry->next;
	/* The poison tests must precede the reads through prev and next, or a second list_del would
	   fault here instead of reaching the full check. A self-linked entry passes, so deleting after
	   list_del_init changes nothing. */
	return next && prev && next != LIST_POISON1 && prev != LIST_POISON2 && prev->next == entry && next->prev == entry;
}

#define LIST_HEAD_INIT(name) { &(name), &(name) }
#define LIST_HEAD(name) struct list_head name = LIST_HEAD_INIT(name)

static inline void INIT_LIST_HEAD(struct list_head *list)
{
	WRITE_ONCE(list->next, list);
	list->prev = list;
}

static inline void __list_add(struct list_head *entry, struct list_head *prev, struct list_head *next)
{
	if (__builtin_expect(!list_add_links_sound(entry, prev, next), 0) && !__list_add_valid(entry, prev, next))
		return;
	next->prev = entry;
	entry->next = next;
	entry->prev = prev;
	/* The forward link is stored last, when the entry's own links are already set. WRITE_ONCE
	   matches the READ_ONCE in list_empty, which may look at the head while it changes. */
	WRITE_ONCE(prev->next, entry);
}

static inline void list_add(struct list_head *entry, struct list_head *head)
{
	__list_add(entry, head, head->next);
}

static inline void list_add_tail(struct list_head *entry, struct list_head *head)
{
	__list_add(entry, head->prev, head);
}

/* Joins two neighbours and leaves the entry between them untouched, so its own links still lead
   into the list until the caller poisons or resets them. */
static inline void __list_del(struct list_head *prev, struct list_head *next)
{
	next->prev = prev;
	WRITE_ONCE(prev->next, next);
}

static inline void __list_del_entry(struct list_head *entry)
{
	if (__builtin_expect(!list_del_links_sound(entry), 0) && !__list_del_entry_valid(entry))
		return;
	__list_del(entry->prev, entry->next);
}

static inline void list_del(struct list_head *entry)
{
	__list_del_entry(entry);
	entry->next = LIST_POISON1;
	entry->prev = LIST_POISON2;
}

static inline void list_del_init(struct list_head *entry)
{
	__list_del_entry(entry);
	INIT_LIST_HEAD(entry);
}

/* Takes over the old entry's place without the link checks. If old is self-linked, entry->next
   becomes old, old->prev is set to entry, and reading old->prev back then leaves entry linked to
   itself, a valid empty list. The order of the four steps matters for that. */
static inline void list_replace(struct list_head *old, struct list_head *entry)
{
	entry->next = old->next;
	entry->next->prev = entry;
	entry->prev = old->prev;
	entry->prev->next = entry;
}

/* Used on a head, this hands the whole list to a new head and leaves the old one empty and ready
   for use. */
static inline void list_replace_init(struct list_head *old, struct list_head *entry)
{
	list_replace(old, entry);
	INIT_LIST_HEAD(old);
}

static inline void list_move(struct list_head *entry, struct list_head *head)
{
	__list_del_entry(entry);
	/* list_add reads head->next only after the unlink, so moving an entry that is already first
	   puts it back in the same place. */
	list_add(entry, head);
}

static inline void list_move_tail(struct list_head *entry, struct list_head *head)
{
	__list_del_entry(entry);
	list_add_tail(entry, head);
}

static inline bool list_is_last(const struct list_head *entry, const struct list_head *head)
{
	return entry->next == head;
}

static inline bool list_empty(const struct list_head *head)
{
	return READ_ONCE(head->next) == head;
}

/* Empty as far as both links tell, for a check made without the lock: a remover on another
 * CPU may be between its two stores, and only a node whose links both point back at it is
 * safely off its list. */
static inline bool list_empty_careful(const struct list_head *head)
{
	struct list_head *next = __atomic_load_n(&head->next, __ATOMIC_ACQUIRE);
	/* While list_del_init resets an entry, next may already point at itself and prev still at the
	   old neighbour; the second comparison then gives false. The acquire load keeps the read of
	   prev after that of next. */
	return next == head && next == head->prev;
}

static inline bool list_is_singular(const struct list_head *head)
{
	/* An empty head also has equal links, both to itself, hence the separate test. */
	return !list_empty(head) && head->next == head->prev;
}

/* The source list must not be empty: its first and last would be the head itself, which would then
   be linked in as if it were an entry. */
static inline void __list_splice(const struct list_head *list, struct list_head *prev, struct list_head *next)
{
	struct list_head *first = list->next, *last = list->prev;
	first->prev = prev;
	prev->next = first;
	last->next = next;
	next->prev = last;
}

static inline void list_splice_init(struct list_head *list, struct list_head *head)
{
	if (!list_empty(list)) {
		__list_splice(list, head, head->next);
		INIT_LIST_HEAD(list);
	}
}

static inline void list_splice_tail_init(struct list_head *list, struct list_head *head)
{
	if (!list_empty(list)) {
		__list_splice(list, head->prev, head);
		INIT_LIST_HEAD(list);
	}
}

/* The source head keeps its old links into the moved entries, so it must be initialised again
   before any further use as a list; list_splice_init does both. */
static inline void list_splice(const struct list_head *list, struct list_head *head)
{
	if (!list_empty(list))
		__list_splice(list, head, head->next);
}

static inline void list_splice_tail(struct list_head *list, struct list_head *head)
{
	if (!list_empty(list))
		__list_splice(list, head->prev, head);
}

#define list_entry(ptr, type, member) container_of(ptr, type, member)
/* On an empty list this computes an entry from the head itself, which is no real object. Test
   list_empty first or use list_first_entry_or_null. */
#define list_first_entry(ptr, type, member) list_entry((ptr)->next, type, member)
#define list_last_entry(ptr, type, member) list_entry((ptr)->prev, type, member)
#define list_first_entry_or_null(ptr, type, member) \
	(list_empty(ptr) ? (type *)NULL : list_first_entry(ptr, type, member))
#define list_next_entry(pos, member) list_entry((pos)->member.next, __typeof__(*(pos)), member)
#define list_prev_entry(pos, member) list_entry((pos)->member.prev, __typeof__(*(pos)), member)

#define list_for_each(pos, head) for (pos = (head)->next; pos != (head); pos = pos->next)
/* n is fetched before the body runs, so the body may delete or free pos. It must not remove n,
   where the walk goes next. */
#define list_for_each_safe(pos, n, head) \
	for (pos = (head)->next, n = pos->next; pos != (head); pos = n, n = pos->next)
#define list_for_each_entry(pos, head, member) \
	for (pos = list_first_entry(head, __typeof__(*pos), member); &pos->member != (head); \
	     pos = list_next_entry(pos, member))
#define list_for_each_entry_reverse(pos, head, member) \
	for (pos = list_last_entry(head, __typeof__(*pos), member); &pos->member != (head); \
	     pos = list_prev_entry(pos, member))
#define list_for_each_entry_safe(pos, n, head, member) \
	for (pos = list_first_entry(head, __typeof__(*pos), member), n = list_next_entry(pos, member); \
	     &pos->member != (head); pos = n, n = list_next_entry(n, member))
#define list_for_each_entry_safe_reverse(pos, n, head, member) \
	for (pos = list_last_entry(head, __typeof__(*pos), member), n = list_prev_entry(pos, member); \
	     &pos->member != (head); pos = n, n = list_prev_entry(n, member))

#define HLIST_HEAD_INIT { .first = NULL }
#define HLIST_HEAD(name) struct hlist_head name = { .first = NULL }
#define INIT_HLIST_HEAD(ptr) ((ptr)->first = NULL)

static inline void INIT_HLIST_NODE(struct hlist_node *h)
{
	h->next = NULL;
	h->pprev = NULL;
}

/* Only a NULL pprev counts as unhashed. hlist_del leaves poison there, so a node that may be
   passed to hlist_del_init later must be removed with one of the init forms. */
static inline bool hlist_unhashed(const struct hlist_node *h) { return !h->pprev; }
static inline bool hlist_empty(const struct hlist_head *h) { return !READ_ONCE(h->first); }

static inline void __hlist_del(struct hlist_node *n)
{
	struct hlist_node *next = n->next, **pprev = n->pprev;
	WRITE_ONCE(*pprev, next);
	if (next)
		next->pprev = pprev;
}

static inline void hlist_del(struct hlist_node *n)
{
	__hlist_del(n);
	n->next = (struct hlist_node *)LIST_POISON1;
	n->pprev = (struct hlist_node **)LIST_POISON2;
}

static inline void hlist_del_init(struct hlist_node *n)
{
	if (!hlist_unhashed(n)) {
		__hlist_del(n);
		INIT_HLIST_NODE(n);
	}
}

static inline void hlist_add_head(struct hlist_node *n, struct hlist_head *h)
{
	struct hlist_node *first = h->first;
	n->next = first;
	if (first)
		first->pprev = &n->next;
	WRITE_ONCE(h->first, n);
	n->pprev = &h->first;
}

/* A reader standing on a deleted entry still finds its way forward. */
static inline void list_del_rcu(struct list_head *entry)
{
	__list_del_entry(entry);
	entry->prev = LIST_POISON2;
}

/* RCU forms: a reader walking the list sees the new entry only once it is complete, and a
 * deleted entry keeps its forward link for readers still standing on it. */
static inline void list_add_tail_rcu(struct list_head *n, struct list_head *head)
{
	struct list_head *prev = head->prev;
	n->next = head;
	n->prev = prev;
	__atomic_store_n(&prev->next, n, __ATOMIC_RELEASE);
	head->prev = n;
}

static inline void list_add_rcu(struct list_head *n, struct list_head *head)
{
	struct list_head *next = head->next;
	n->next = next;
	n->prev = head;
	__atomic_store_n(&head->next, n, __ATOMIC_RELEASE);
	next->prev = n;
}

static inline void hlist_add_head_rcu(struct hlist_node *n, struct hlist_head *h)
{
	struct hlist_node *first = h->first;
	n->next = first;
	/* Unlike in hlist_add_head, pprev is filled in before the release store, so the node is
	   complete when a reader can first reach it. Writers must still exclude each other. */
	n->pprev = &h->first;
	__atomic_store_n(&h->first, n, __ATOMIC_RELEASE);
	if (first)
		first->pprev = &n->next;
}

static inline void hlist_add_before_rcu(struct hlist_node *n, struct hlist_node *next)
{
	n->pprev = next->pprev;
	n->next = next;
	/* n->pprev is the slot that led to next, either the head or the previous node's link, so this
	   one store puts n in front in both cases. */
	__atomic_store_n(n->pprev, n, __ATOMIC_RELEASE);
	next->pprev = &n->next;
}

static inline void hlist_add_behind_rcu(struct hlist_node *n, struct hlist_node *prev)
{
	n->next = prev->next;
	n->pprev = &prev->next;
	__atomic_store_n(&prev->next, n, __ATOMIC_RELEASE);
	if (n->next)
		n->next->pprev = &n->next;
}

static inline void hlist_del_rcu(struct hlist_node *n)
{
	__hlist_del(n);
	n->pprev = (struct hlist_node **)LIST_POISON2;
}

static inline void hlist_del_init_rcu(struct hlist_node *n)
{
	if (!hlist_unhashed(n)) {
		__hlist_del(n);
		/* Only pprev is cleared: the node counts as unhashed at once, while next still leads
		   readers onward. */
		n->pprev = NULL;
	}
}

#define list_for_each_entry_rcu(pos, head, member)                                        \
	for (pos = list_entry(READ_ONCE((head)->next), __typeof__(*(pos)), member); &pos->member != (head); \
	     pos = list_entry(READ_ONCE(pos->member.next), __typeof__(*(pos)), member))

#define hlist_entry(ptr, type, member) container_of(ptr, type, member)
/* Evaluates ptr once and keeps NULL as NULL. Plain container_of would subtract the member's offset
   and give a non-NULL pointer, and the loops would never see their end. */
#define hlist_entry_safe(ptr, type, member) \
	({ __typeof__(ptr) ____ptr = (ptr); ____ptr ? hlist_entry(____ptr, type, member) : NULL; })
#define hlist_for_each_entry(pos, head, member) \
	for (pos = hlist_entry_safe((head)->first, __typeof__(*(pos)), member); pos; \
	     pos = hlist_entry_safe((pos)->member.next, __typeof__(*(pos)), member))
#define hlist_for_each_entry_from(pos, member) \
	for (; pos; pos = hlist_entry_safe((pos)->member.next, __typeof__(*(pos)), member))
#define hlist_for_each_entry_rcu(pos, head, member) \
	for (pos = hlist_entry_safe(READ_ONCE((head)->first), __typeof__(*(pos)), member); pos; \
	     pos = hlist_entry_safe(READ_ONCE((pos)->member.next), __typeof__(*(pos)), member))
/* Here n is a bare hlist_node, not a typed entry as in the list_head form. The trailing 1 keeps
   the condition true for the last entry, whose next is NULL. */
#define hlist_for_each_entry_safe(pos, n, head, member) \
	for (pos = hlist_entry_safe((head)->first, __typeof__(*pos), member); \
	     pos && ({ n = pos->member.next; 1; }); pos = hlist_entry_safe(n, __typeof__(*pos), member))

/* Moves a whole list to a new head; the old head is left empty. */
static inline void hlist_move_list(struct hlist_head *old, struct hlist_head *new_)
{
	new_->first = old->first;
	/* The first node's pprev still points at the old head; without this, deleting that node would
	   write to the old head and leave the new one pointing at it. */
	if (new_->first)
		new_->first->pprev = &new_->first;
	old->first = NULL;
}

#endif
