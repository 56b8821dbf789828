/* Hash-list heads whose bit 0 is a spin lock: a bucket of a large table costs one word, and
 * the lock sits in the cache line the walker reads anyway. Readers under RCU walk the chain
 * without the lock; writers hold it. */
#ifndef OMBRI_LIST_BL_H
#define OMBRI_LIST_BL_H

#include <ombri/types.h>
#include <ombri/compiler.h>
#include <ombri/barrier.h>
#include <ombri/preempt.h>
#include <ombri/rcupdate.h>

#define LIST_BL_LOCKMASK 1UL

struct hlist_bl_node {
	struct hlist_bl_node *next, **pprev;
};
struct hlist_bl_head {
	struct hlist_bl_node *first;
};

#define INIT_HLIST_BL_HEAD(ptr) ((ptr)->first = NULL)

static inline void INIT_HLIST_BL_NODE(struct hlist_bl_node *h)
{
	h->next = NULL;
	h->pprev = NULL;
}
static inline bool hlist_bl_unhashed(const struct hlist_bl_node *h) { return !h->pprev; }

static inline struct hlist_bl_node *hlist_bl_first(const struct hlist_bl_head *h)
{
	return (struct hlist_bl_node *)((unsigned long)READ_ONCE(h->first) & ~LIST_BL_LOCKMASK);
}
static inline bool hlist_bl_empty(const struct hlist_bl_head *h) { return !hlist_bl_first(h); }

/* The lock bit stays as it is while the first pointer changes under it. */
static inline void hlist_bl_set_first(struct hlist_bl_head *h, struct hlist_bl_node *n)
{
	WRITE_ONCE(h->first, (struct hlist_bl_node *)((unsigned long)n | LIST_BL_LOCKMASK));
}

static inline void hlist_bl_lock(struct hlist_bl_head *b)
{
	preempt_disable();
	unsigned long *word = (unsigned long *)&b->first;
	for (;;) {
		unsigned long old = READ_ONCE(*word);
		if (!(old & LIST_BL_LOCKMASK) &&
		    __atomic_compare_exchange_n(word, &old, old | LIST_BL_LOCKMASK, false, __ATOMIC_ACQUIRE,
						__ATOMIC_RELAXED))
			return;
		cpu_relax();
	}
}
static inline void hlist_bl_unlock(struct hlist_bl_head *b)
{
	unsigned long *word = (unsigned long *)&b->first;
	__atomic_store_n(word, READ_ONCE(*word) & ~LIST_BL_LOCKMASK, __ATOMIC_RELEASE);
	preempt_enable();
}
static inline bool hlist_bl_is_locked(const struct hlist_bl_head *b)
{
	return (unsigned long)READ_ONCE(b->first) & LIST_BL_LOCKMASK;
}

/* Writers hold the bucket's lock. */
static inline void hlist_bl_add_head_rcu(struct hlist_bl_node *n, struct hlist_bl_head *h)
{
	struct hlist_bl_node *first = hlist_bl_first(h);
	n->next = first;
	if (first)
		first->pprev = &n->next;
	n->pprev = &h->first;
	smp_wmb(); /* the node is whole before readers can reach it */
	hlist_bl_set_first(h, n);
}
static inline void __hlist_bl_del(struct hlist_bl_node *n)
{
	struct hlist_bl_node *next = n->next;
	struct hlist_bl_node **pprev = n->pprev;
	/* pprev may be the head's word, which carries the lock bit: keep it set. */
	WRITE_ONCE(*pprev, (struct hlist_bl_node *)((unsigned long)next |
						    ((unsigned long)*pprev & LIST_BL_LOCKMASK)));
	if (next)
		next->pprev = pprev;
}
/* Leaves ->next alone so a reader standing on the node can still walk on. */
static inline void hlist_bl_del_rcu(struct hlist_bl_node *n)
{
	__hlist_bl_del(n);
	n->pprev = NULL;
}
static inline void hlist_bl_del_init(struct hlist_bl_node *n)
{
	if (!hlist_bl_unhashed(n)) {
		__hlist_bl_del(n);
		INIT_HLIST_BL_NODE(n);
	}
}

#define hlist_bl_for_each(pos, head) \
	for (pos = hlist_bl_first(head); pos; pos = READ_ONCE(pos->next))

#endif
