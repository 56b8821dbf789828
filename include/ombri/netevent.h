/* The network event chain: neighbour and route changes announced to the subsystems that
 * keep state derived from them. Callbacks may run in softirq context and must not sleep. */
#ifndef OMBRI_NETEVENT_H
#define OMBRI_NETEVENT_H

#include <ombri/notifier.h>

struct dst_entry;
struct neighbour;

struct netevent_redirect {
	struct dst_entry *old;
	struct dst_entry *new_;
	struct neighbour *neigh;
	const void *daddr;
};

enum netevent_notif_type {
	NETEVENT_NEIGH_UPDATE = 1,
	NETEVENT_REDIRECT,
	NETEVENT_DELAY_PROBE_TIME_UPDATE,
	NETEVENT_IPV4_MPATH_HASH_UPDATE,
	NETEVENT_IPV6_MPATH_HASH_UPDATE,
	NETEVENT_IPV4_FWD_UPDATE_PRIORITY_UPDATE,
};

__BEGIN_DECLS
int register_netevent_notifier(struct notifier_block *nb);
int unregister_netevent_notifier(struct notifier_block *nb);
int call_netevent_notifiers(unsigned long val, void *v);
__END_DECLS

#endif
