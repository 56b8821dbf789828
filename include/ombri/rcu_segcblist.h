/* RCU callback lists: a plain list, and the per-CPU list split into four segments by the
 * grace period each must wait for. The types are shared (SRCU's per-CPU data holds one);
 * the operations are RCU's own. */
#ifndef OMBRI_RCU_SEGCBLIST_H
#define OMBRI_RCU_SEGCBLIST_H

#include <ombri/atomic.h>
#include <ombri/rcupdate.h>

struct rcu_cblist {
	struct rcu_head *head;
	struct rcu_head **tail;
	long len;
	long len_lazy;
};

#define RCU_CBLIST_INITIALIZER(n) { .head = NULL, .tail = &(n).head, .len = 0, .len_lazy = 0 }

/* The segments, in list order: ready to invoke, waiting for the current grace period,
 * waiting for the next one, not yet numbered. */
#define RCU_DONE_TAIL		0
#define RCU_WAIT_TAIL		1
#define RCU_NEXT_READY_TAIL	2
#define RCU_NEXT_TAIL		3
#define RCU_CBLIST_NSEGS	4

struct rcu_segcblist {
	struct rcu_head *head;
	struct rcu_head **tails[RCU_CBLIST_NSEGS];
	unsigned long gp_seq[RCU_CBLIST_NSEGS];
	atomic_long_t len;
	long len_lazy;
	u8 enabled;
	u8 offloaded;
};

#endif
