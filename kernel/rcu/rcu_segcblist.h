/* Operations on RCU's callback lists. The segmented list is changed only with interrupts
 * off on its CPU (or under its offload lock); its length is read locklessly by barriers. */
#ifndef KERNEL_RCU_RCU_SEGCBLIST_H
#define KERNEL_RCU_RCU_SEGCBLIST_H

#include <ombri/rcu_segcblist.h>

/* Carries callbacks from queueing to invocation. Enqueue adds them unnumbered, accelerate assigns
   a grace period, advance retires them to the done segment, and extraction hands them to a plain
   list. Links and counts move through separate calls, which the caller must pair. */
__BEGIN_DECLS
void rcu_cblist_init(struct rcu_cblist *rclp);
void rcu_cblist_enqueue(struct rcu_cblist *rclp, struct rcu_head *rhp);
struct rcu_head *rcu_cblist_dequeue(struct rcu_cblist *rclp);

void rcu_segcblist_init(struct rcu_segcblist *rsclp);
void rcu_segcblist_disable(struct rcu_segcblist *rsclp);
void rcu_segcblist_enqueue(struct rcu_segcblist *rsclp, struct rcu_head *rhp, bool lazy);
bool rcu_segcblist_entrain(struct rcu_segcblist *rsclp, struct rcu_head *rhp, bool lazy);
/* With seq 8, a segment waiting for 4 stays, while one waiting for 12 is renumbered to 8. */
bool rcu_segcblist_accelerate(struct rcu_segcblist *rsclp, unsigned long seq);
void rcu_segcblist_advance(struct rcu_segcblist *rsclp, unsigned long seq);
bool rcu_segcblist_ready_cbs(struct rcu_segcblist *rsclp);
bool rcu_segcblist_pend_cbs(struct rcu_segcblist *rsclp);
bool rcu_segcblist_nextgp(struct rcu_segcblist *rsclp, unsigned long *lp);
void rcu_segcblist_extract_count(struct rcu_segcblist *rsclp, struct rcu_cblist *rclp);
/* Leaves the length alone: dequeuing three callbacks from a fresh plain list brings its len to -3,
   which insert_count then adds back here. */
void rcu_segcblist_extract_done_cbs(struct rcu_segcblist *rsclp, struct rcu_cblist *rclp);
void rcu_segcblist_extract_pend_cbs(struct rcu_segcblist *rsclp, struct rcu_cblist *rclp);
void rcu_segcblist_insert_count(struct rcu_segcblist *rsclp, struct rcu_cblist *rclp);
void rcu_segcblist_insert_done_cbs(struct rcu_segcblist *rsclp, struct rcu_cblist *rclp);
void rcu_segcblist_insert_pend_cbs(struct rcu_segcblist *rsclp, struct rcu_cblist *rclp);
void rcu_segcblist_merge(struct rcu_segcblist *dst_rsclp, struct rcu_segcblist *src_rsclp);
__END_DECLS

static inline long rcu_segcblist_n_cbs(struct rcu_segcblist *rsclp) { return atomic_long_read(&rsclp->len); }
static inline long rcu_segcblist_n_lazy_cbs(struct rcu_segcblist *rsclp) { return rsclp->len_lazy; }
/* Tests the links, not the count: callbacks taken out for invocation can still be counted while
   this is true. */
static inline bool rcu_segcblist_empty(struct rcu_segcblist *rsclp) { return !READ_ONCE(rsclp->head); }
static inline bool rcu_segcblist_is_enabled(struct rcu_segcblist *rsclp) { return rsclp->enabled; }
static inline bool rcu_segcblist_is_offloaded(struct rcu_segcblist *rsclp) { return rsclp->offloaded; }
/* Nothing after segment seg. */
static inline bool rcu_segcblist_restempty(struct rcu_segcblist *rsclp, int seg)
{
	/* The tail addresses the link after the segment's last callback, or head if nothing precedes
	   it, so NULL there ends the list. */
	return !READ_ONCE(*READ_ONCE(rsclp->tails[seg]));
}
/* The first callback of the not-yet-numbered segment, or NULL. */
static inline struct rcu_head *rcu_segcblist_first_pend_cb(struct rcu_segcblist *rsclp)
{
	/* Takes whatever follows the done segment, so the callback may already have a grace period
	   number. */
	return rcu_segcblist_is_enabled(rsclp) ? *rsclp->tails[RCU_DONE_TAIL] : NULL;
}

#endif
