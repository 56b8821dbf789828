/* The indirect registry's per-device record: the callbacks registered for one device. */
#ifndef NET_CORE_FLOW_OFFLOAD_INTERNAL_H
#define NET_CORE_FLOW_OFFLOAD_INTERNAL_H

#include <ombri/flow_offload.h>
#include <ombri/rcupdate.h>
#include <ombri/rhashtable.h>

struct flow_indr_dev {
	struct rhash_head ht_node;
	struct net_device *dev;
	unsigned int refcnt;
	struct list_head cb_list;
	struct rcu_head rcu;
};

struct flow_indr_cb {
	struct list_head list;
	void *cb_priv;
	flow_indr_block_bind_cb_t *cb;
	void *cb_ident;
};

/* The device's record, or null; under RCU or the RTNL. */
struct flow_indr_dev *flow_indr_dev_lookup(struct net_device *dev);

#endif
