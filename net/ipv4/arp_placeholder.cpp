// PLACEHOLDER for ARP, until "IPv4 control protocols" lands (its issue replaces this file
// with the protocol): the IPv4 neighbour table, keys of 4 bytes, without the protocol. On
// loop-back, TUN and other devices that need no resolution (no link header, IFF_NOARP) an
// entry is NUD_NOARP and sends at once; elsewhere an address resolves only through a
// permanent entry made over rtnetlink, since a solicitation sends nothing and a packet that
// waits for an answer is dropped when the entry fails.
#include "arp_internal.h"

#include <ombri/etherdevice.h>
#include <ombri/neighbour.h>
#include <ombri/netdevice.h>
#include <ombri/notifier.h>
#include <ombri/skbuff.h>
#include <ombri/socket.h>
#include <ombri/string.h>
#include <uapi/ombri/rtnetlink.h>

struct neigh_table arp_tbl;

namespace {

void arp_solicit(struct neighbour *, struct sk_buff *) {}

void arp_error_report(struct neighbour *, struct sk_buff *skb) { kfree_skb(skb); }

const struct neigh_ops arp_generic_ops = {
	.family = AF_INET,
	.solicit = arp_solicit,
	.error_report = arp_error_report,
	.output = neigh_resolve_output,
	.connected_output = neigh_connected_output,
};

const struct neigh_ops arp_direct_ops = {
	.family = AF_INET,
	.output = neigh_direct_output,
	.connected_output = neigh_direct_output,
};

int arp_constructor(struct neighbour *neigh)
{
	struct net_device *dev = neigh->dev;
	neigh->type = RTN_UNICAST;
	if (!dev->header_ops || (dev->flags & (IFF_NOARP | IFF_LOOPBACK))) {
		neigh->nud_state = NUD_NOARP;
		neigh->ops = &arp_direct_ops;
		memcpy(neigh->ha, dev->dev_addr, dev->addr_len);
		neigh->output = neigh_direct_output;
		return 0;
	}
	neigh->ops = &arp_generic_ops;
	neigh->output = neigh->nud_state & NUD_VALID ? neigh->ops->connected_output : neigh->ops->output;
	return 0;
}

u32 arp_hash(const void *pkey, const struct net_device *dev, u32 *rnd) { return arp_hashfn(pkey, dev, rnd); }

int arp_netdev_event(struct notifier_block *, unsigned long event, void *ptr)
{
	struct net_device *dev = netdev_notifier_info_to_dev((const struct netdev_notifier_info *)ptr);
	switch (event) {
	case NETDEV_CHANGEADDR:
		neigh_changeaddr(&arp_tbl, dev);
		break;
	case NETDEV_UNREGISTER:
		neigh_ifdown(&arp_tbl, dev);
		break;
	default:
		break;
	}
	return NOTIFY_DONE;
}

struct notifier_block arp_netdev_notifier = {.notifier_call = arp_netdev_event};

} // namespace

void arp_init(void)
{
	struct neigh_table *tbl = &arp_tbl;
	tbl->family = AF_INET;
	tbl->key_len = 4;
	tbl->protocol = cpu_to_be16(ETH_P_IP);
	tbl->hash = arp_hash;
	tbl->key_eq = neigh_key_eq32;
	tbl->constructor = arp_constructor;
	tbl->id = "arp_cache";
	struct neigh_parms *p = &tbl->parms;
	NEIGH_VAR_INIT(p, MCAST_PROBES, 3);
	NEIGH_VAR_INIT(p, UCAST_PROBES, 3);
	NEIGH_VAR_INIT(p, RETRANS_TIME, 1 * HZ);
	NEIGH_VAR_INIT(p, BASE_REACHABLE_TIME, 30 * HZ);
	NEIGH_VAR_INIT(p, DELAY_PROBE_TIME, 5 * HZ);
	NEIGH_VAR_INIT(p, GC_STALETIME, 60 * HZ);
	NEIGH_VAR_INIT(p, QUEUE_LEN_BYTES, 30 * SKB_TRUESIZE_ETH_FRAME);
	NEIGH_VAR_INIT(p, PROXY_QLEN, 64);
	NEIGH_VAR_INIT(p, ANYCAST_DELAY, 1 * HZ);
	NEIGH_VAR_INIT(p, PROXY_DELAY, (8 * HZ) / 10);
	NEIGH_VAR_INIT(p, LOCKTIME, 1 * HZ);
	tbl->gc_interval = 30 * HZ;
	tbl->gc_thresh1 = 128;
	tbl->gc_thresh2 = 512;
	tbl->gc_thresh3 = 1024;
	neigh_table_init(NEIGH_ARP_TABLE, tbl);
	register_netdevice_notifier(&arp_netdev_notifier);
}
