/* Hash chains that end in a marker instead of NULL: the marker (an odd value carrying the
 * chain's number) tells a lock-free reader which chain it finished on, so a reader whose
 * entry moved to another chain under it sees that it must start over. */
#ifndef OMBRI_LIST_NULLS_H
#define OMBRI_LIST_NULLS_H

#include <ombri/compiler.h>
#include <ombri/list.h>
#include <ombri/rcupdate.h>

struct hlist_nulls_node {
	struct hlist_nulls_node *next, **pprev;
};
struct hlist_nulls_head {
	struct hlist_nulls_node *first;
};
static_assert(sizeof(struct hlist_nulls_node) == sizeof(struct hlist_node), "one link for both lists");

#define NULLS_MARKER(value) ((struct hlist_nulls_node *)(1UL | (((unsigned long)(value)) << 1)))

static inline void INIT_HLIST_NULLS_HEAD(struct hlist_nulls_head *h, unsigned long nulls)
{
	h->first = NULLS_MARKER(nulls);
}
static inline bool is_a_nulls(const struct hlist_nulls_node *ptr) { return ((unsigned long)ptr & 1); }
static inline unsigned long get_nulls_value(const struct hlist_nulls_node *ptr) { return ((unsigned long)ptr) >> 1; }
static inline bool hlist_nulls_unhashed(const struct hlist_nulls_node *h) { return !h->pprev; }
static inline bool hlist_nulls_empty(const struct hlist_nulls_head *h) { return is_a_nulls(READ_ONCE(h->first)); }

static inline void __hlist_nulls_del(struct hlist_nulls_node *n)
{
	struct hlist_nulls_node *next = n->next, **pprev = n->pprev;
	WRITE_ONCE(*pprev, next);
	if (!is_a_nulls(next))
		WRITE_ONCE(next->pprev, pprev);
}
/* Deleting keeps ->next, so a reader standing on the entry walks on to the chain's end. */
static inline void hlist_nulls_del_init_rcu(struct hlist_nulls_node *n)
{
	if (!hlist_nulls_unhashed(n)) {
		__hlist_nulls_del(n);
		WRITE_ONCE(n->pprev, nullptr);
	}
}
static inline void hlist_nulls_del_rcu(struct hlist_nulls_node *n)
{
	__hlist_nulls_del(n);
	WRITE_ONCE(n->pprev, (struct hlist_nulls_node **)LIST_POISON2);
}
static inline void hlist_nulls_add_head_rcu(struct hlist_nulls_node *n, struct hlist_nulls_head *h)
{
	struct hlist_nulls_node *first = h->first;
	n->next = first;
	WRITE_ONCE(n->pprev, &h->first);
	rcu_assign_pointer(h->first, n);
	if (!is_a_nulls(first))
		WRITE_ONCE(first->pprev, &n->next);
}
static inline void hlist_nulls_add_tail_rcu(struct hlist_nulls_node *n, struct hlist_nulls_head *h)
{
	struct hlist_nulls_node *i, *last = nullptr;
	for (i = h->first; !is_a_nulls(i); i = i->next)
		last = i;
	if (last) {
		n->next = last->next;
		n->pprev = &last->next;
		rcu_assign_pointer(last->next, n);
	} else {
		hlist_nulls_add_head_rcu(n, h);
	}
}

#define hlist_nulls_entry(ptr, type, member) container_of(ptr, type, member)
#define hlist_nulls_first_rcu(head) (*((struct hlist_nulls_node **)&(head)->first))
#define hlist_nulls_next_rcu(node) (*((struct hlist_nulls_node **)&(node)->next))
/* Walks to the marker; `pos` (a node) holds it afterwards for get_nulls_value. */
#define hlist_nulls_for_each_entry_rcu(tpos, pos, head, member)                                        \
	for ((pos) = rcu_dereference_raw(hlist_nulls_first_rcu(head));                                 \
	     (!is_a_nulls(pos)) && ({ tpos = hlist_nulls_entry(pos, __typeof__(*tpos), member); 1; }); \
	     (pos) = rcu_dereference_raw(hlist_nulls_next_rcu(pos)))
#define hlist_nulls_for_each_entry(tpos, pos, head, member)                                            \
	for ((pos) = (head)->first;                                                                    \
	     (!is_a_nulls(pos)) && ({ tpos = hlist_nulls_entry(pos, __typeof__(*tpos), member); 1; }); \
	     (pos) = (pos)->next)

#endif
