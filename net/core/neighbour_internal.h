/* What the neighbour files share among themselves: the timer's reference rule, parameter
 * references and the proxy hash's device flush. */
#pragma once

#include <ombri/neighbour.h>
#include <ombri/net_namespace.h>

static inline struct neigh_parms *neigh_parms_clone(struct neigh_parms *parms)
{
	refcount_inc(&parms->refcnt);
	return parms;
}

/* The pending timer holds a reference on its entry; stopping it gives that back. */
static inline int neigh_del_timer(struct neighbour *n)
{
	if ((n->nud_state & NUD_IN_TIMER) && del_timer(&n->timer)) {
		neigh_release(n);
		return 1;
	}
	return 0;
}

__BEGIN_DECLS
/* Unlinks the proxy entries of dev (all with dev NULL); the table lock is held. */
struct pneigh_entry *pneigh_unlink_dev(struct neigh_table *tbl, struct net_device *dev);
void pneigh_free_list(struct neigh_table *tbl, struct pneigh_entry *list);
void neigh_add_timer(struct neighbour *n, unsigned long when);
__END_DECLS
