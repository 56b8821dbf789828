// ARP: the IPv4 neighbour table and its constructor, requests sent for the neighbour state
// machine, the receive side with its reply, proxy and cache-update rules, the ioctls that
// set, read and delete entries, the device events and /proc/net/arp.
#include "arp_internal.h"
#include "devinet_internal.h"

#include <ombri/capability.h>
#include <ombri/errno.h>
#include <ombri/etherdevice.h>
#include <ombri/export.h>
#include <ombri/inetdevice.h>
#include <ombri/ip_fib.h>
#include <ombri/net_namespace.h>
#include <ombri/netdev_datapath.h>
#include <ombri/netdevice.h>
#include <ombri/neighbour.h>
#include <ombri/netfilter.h>
#include <ombri/notifier.h>
#include <ombri/proc_fs.h>
#include <ombri/route.h>
#include <ombri/rtnetlink.h>
#include <ombri/seq_file.h>
#include <ombri/skbuff.h>
#include <ombri/snmp.h>
#include <ombri/socket.h>
#include <ombri/string.h>
#include <ombri/uaccess.h>
#include <uapi/ombri/if_arp.h>
#include <uapi/ombri/if_ether.h>
#include <uapi/ombri/rtnetlink.h>
#include <uapi/ombri/sockios.h>

struct neigh_table arp_tbl;
EXPORT_SYMBOL(arp_tbl);

#define NF_ARP_IN 0
#define NF_ARP_OUT 1

namespace {

void arp_solicit(struct neighbour *neigh, struct sk_buff *skb);
void arp_error_report(struct neighbour *neigh, struct sk_buff *skb);

const struct neigh_ops arp_generic_ops = {
	.family = AF_INET,
	.solicit = arp_solicit,
	.error_report = arp_error_report,
	.output = neigh_resolve_output,
	.connected_output = neigh_connected_output,
};

const struct neigh_ops arp_hh_ops = {
	.family = AF_INET,
	.solicit = arp_solicit,
	.error_report = arp_error_report,
	.output = neigh_resolve_output,
	.connected_output = neigh_resolve_output,
};

const struct neigh_ops arp_direct_ops = {
	.family = AF_INET,
	.output = neigh_direct_output,
	.connected_output = neigh_direct_output,
};

// The entry of key on dev, made when `create` and missing.
struct neighbour *__neigh_lookup(struct neigh_table *tbl, const void *pkey, struct net_device *dev, int create)
{
	struct neighbour *n = neigh_lookup(tbl, pkey, dev);
	if (n || !create)
		return n;
	n = __neigh_create(tbl, pkey, dev, true);
	return IS_ERR(n) ? nullptr : n;
}

struct neighbour *__neigh_lookup_errno(struct neigh_table *tbl, const void *pkey, struct net_device *dev)
{
	struct neighbour *n = neigh_lookup(tbl, pkey, dev);
	return n ? n : __neigh_create(tbl, pkey, dev, true);
}

inline unsigned int arp_hdr_len(const struct net_device *dev) { return 8 + 2 * (dev->addr_len + 4u); }

int arp_constructor(struct neighbour *neigh)
{
	__be32 addr;
	struct net_device *dev = neigh->dev;
	if (dev->flags & (IFF_LOOPBACK | IFF_POINTOPOINT))
		memset(neigh->primary_key, 0, 4);
	memcpy(&addr, neigh->primary_key, 4);

	rcu_read_lock();
	struct in_device *in_dev = __in_dev_get_rcu(dev);
	if (!in_dev) {
		rcu_read_unlock();
		return -EINVAL;
	}
	neigh->type = (u8)inet_addr_type_dev_table(dev_net(dev), dev, addr);
	rcu_read_unlock();

	if (!dev->header_ops) {
		neigh->nud_state = NUD_NOARP;
		neigh->ops = &arp_direct_ops;
		neigh->output = neigh_direct_output;
		return 0;
	}
	if (neigh->type == RTN_MULTICAST) {
		neigh->nud_state = NUD_NOARP;
		arp_mc_map(addr, neigh->ha, dev, 1);
	} else if (dev->flags & (IFF_NOARP | IFF_LOOPBACK)) {
		neigh->nud_state = NUD_NOARP;
		memcpy(neigh->ha, dev->dev_addr, dev->addr_len);
	} else if (neigh->type == RTN_BROADCAST || (dev->flags & IFF_POINTOPOINT)) {
		neigh->nud_state = NUD_NOARP;
		memcpy(neigh->ha, dev->broadcast, dev->addr_len);
	}
	neigh->ops = dev->header_ops->cache ? &arp_hh_ops : &arp_generic_ops;
	neigh->output = (neigh->nud_state & NUD_VALID) ? neigh->ops->connected_output : neigh->ops->output;
	return 0;
}

void arp_error_report(struct neighbour *, struct sk_buff *skb)
{
	struct dst_entry *dst = skb_dst(skb);
	if (dst && dst->ops->link_failure)
		dst->ops->link_failure(skb);
	kfree_skb(skb);
}

int arp_xmit_finish(struct net *, struct sock *, struct sk_buff *skb) { return dev_queue_xmit(skb); }

void arp_send_dst(int type, int ptype, __be32 dest_ip, struct net_device *dev, __be32 src_ip,
		  const unsigned char *dest_hw, const unsigned char *src_hw, const unsigned char *target_hw,
		  struct dst_entry *dst)
{
	if (dev->flags & IFF_NOARP)
		return;
	struct sk_buff *skb = arp_create(type, ptype, dest_ip, dev, src_ip, dest_hw, src_hw, target_hw);
	if (!skb)
		return;
	if (dst)
		dst_hold(dst);
	skb_dst_set(skb, dst);
	arp_xmit(skb);
}

void arp_solicit(struct neighbour *neigh, struct sk_buff *skb)
{
	__be32 saddr = 0;
	u8 dst_ha[MAX_ADDR_LEN], *dst_hw = nullptr;
	struct net_device *dev = neigh->dev;
	__be32 target = *(__be32 *)neigh->primary_key;
	int probes = atomic_read(&neigh->probes);
	struct in_device *in_dev;

	rcu_read_lock();
	in_dev = __in_dev_get_rcu(dev);
	if (!in_dev) {
		rcu_read_unlock();
		return;
	}
	switch (IN_DEV_ARP_ANNOUNCE(in_dev)) {
	default:
	case 0: // any local address of the device
		if (skb && inet_addr_type_dev_table(dev_net(dev), dev, ip_hdr(skb)->saddr) == RTN_LOCAL)
			saddr = ip_hdr(skb)->saddr;
		break;
	case 1: // only one in the target's subnet
		if (!skb)
			break;
		saddr = ip_hdr(skb)->saddr;
		if (inet_addr_type_dev_table(dev_net(dev), dev, saddr) == RTN_LOCAL) {
			if (inet_addr_onlink(in_dev, target, saddr))
				break;
		}
		saddr = 0;
		break;
	case 2: // the best local address
		break;
	}
	rcu_read_unlock();
	if (!saddr)
		saddr = inet_select_addr(dev, target, RT_SCOPE_LINK);

	probes -= (int)NEIGH_VAR(neigh->parms, UCAST_PROBES);
	if (probes < 0) {
		if (!(neigh->nud_state & NUD_VALID))
			pr_debug("arp: trying to ucast probe in NUD_INVALID\n");
		unsigned int seq;
		do {
			seq = read_seqbegin(&neigh->ha_lock);
			memcpy(dst_ha, neigh->ha, dev->addr_len);
		} while (read_seqretry(&neigh->ha_lock, seq));
		dst_hw = dst_ha;
	} else {
		probes -= (int)NEIGH_VAR(neigh->parms, APP_PROBES);
		if (probes < 0) {
			neigh_app_ns(neigh);
			return;
		}
	}
	struct dst_entry *dst = nullptr;
	if (skb && !(dev->priv_flags & IFF_XMIT_DST_RELEASE))
		dst = skb_dst(skb);
	arp_send_dst(ARPOP_REQUEST, ETH_P_ARP, target, dev, saddr, dst_hw, dev->dev_addr, nullptr, dst);
}

// Whether "arp_ignore" lets this host answer for tip.
int arp_ignore(struct in_device *in_dev, __be32 sip, __be32 tip)
{
	struct net *net = dev_net(in_dev->dev);
	int scope;
	switch (IN_DEV_ARP_IGNORE(in_dev)) {
	case 0:
		return 0;
	case 1: // the target is configured on the receiving interface
		sip = 0;
		scope = RT_SCOPE_HOST;
		break;
	case 2: // and in the sender's subnet
		scope = RT_SCOPE_HOST;
		break;
	case 3: // never for host-scope addresses
		sip = 0;
		scope = RT_SCOPE_LINK;
		in_dev = nullptr;
		break;
	case 4:
	case 5:
	case 6:
	case 7:
		return 0;
	case 8:
		return 1;
	default:
		return 0;
	}
	return !inet_confirm_addr(net, in_dev, sip, tip, scope);
}

int arp_filter(__be32 sip, __be32 tip, struct net_device *dev)
{
	struct flowi4 fl4 = {};
	fl4.daddr = sip;
	fl4.saddr = tip;
	struct net *net = dev_net(dev);
	struct rtable *rt = ip_route_output_key(net, &fl4);
	if (IS_ERR(rt))
		return 1;
	int flag = 0;
	if (rt->dst.dev != dev) {
		SNMP_ADD_STATS(net->mib.net_statistics, OMBRI_MIB_ARPFILTER, 1);
		flag = 1;
	}
	ip_rt_put(rt);
	return flag;
}

bool arp_fwd_proxy(struct in_device *in_dev, struct net_device *dev, struct rtable *rt)
{
	if (rt->dst.dev == dev)
		return false;
	if (!IN_DEV_PROXY_ARP(in_dev))
		return false;
	int imi = IN_DEV_MEDIUM_ID(in_dev);
	if (imi == 0)
		return true;
	if (imi == -1)
		return false;
	struct in_device *out_dev = __in_dev_get_rcu(rt->dst.dev);
	int omi = out_dev ? IN_DEV_MEDIUM_ID(out_dev) : -1;
	return omi != imi && omi != -1;
}

bool arp_fwd_pvlan(struct in_device *in_dev, struct net_device *dev, struct rtable *rt, __be32 sip, __be32 tip)
{
	if (rt->dst.dev != dev)
		return false;
	if (sip == tip)
		return false;
	return IN_DEV_PROXY_ARP_PVLAN(in_dev);
}

bool arp_is_garp(struct net *net, struct net_device *dev, int *addr_type, __be16 ar_op, __be32 sip, __be32 tip,
		 const unsigned char *sha, const unsigned char *tha)
{
	bool is_garp = tip == sip;
	// A gratuitous reply names the sender as its target too.
	if (is_garp && ar_op == cpu_to_be16(ARPOP_REPLY))
		is_garp = tha && !memcmp(tha, sha, dev->addr_len);
	if (is_garp) {
		*addr_type = (int)inet_addr_type_dev_table(net, dev, sip);
		if (*addr_type != RTN_UNICAST)
			is_garp = false;
	}
	return is_garp;
}

int arp_process(struct net *net, struct sock *, struct sk_buff *skb)
{
	struct net_device *dev = skb->dev;
	struct in_device *in_dev = __in_dev_get_rcu(dev);
	struct arphdr *arp;
	unsigned char *arp_ptr;
	struct rtable *rt;
	unsigned char *sha;
	unsigned char *tha = nullptr;
	__be32 sip, tip;
	u16 dev_type = dev->type;
	int addr_type;
	struct neighbour *n;
	bool is_garp = false;

	if (!in_dev)
		goto out_free_skb;
	arp = (struct arphdr *)skb_network_header(skb);
	switch (dev_type) {
	default:
		if (arp->ar_pro != cpu_to_be16(ETH_P_IP) || be16_to_cpu(arp->ar_hrd) != dev_type)
			goto out_free_skb;
		break;
	case ARPHRD_ETHER:
	case ARPHRD_FDDI:
	case ARPHRD_IEEE802:
		if ((arp->ar_hrd != cpu_to_be16(ARPHRD_ETHER) && arp->ar_hrd != cpu_to_be16(ARPHRD_IEEE802)) ||
		    arp->ar_pro != cpu_to_be16(ETH_P_IP))
			goto out_free_skb;
		break;
	case ARPHRD_AX25:
		if (arp->ar_pro != cpu_to_be16(0x00cc) || arp->ar_hrd != cpu_to_be16(ARPHRD_AX25))
			goto out_free_skb;
		break;
	case ARPHRD_NETROM:
		if (arp->ar_pro != cpu_to_be16(0x00cc) || arp->ar_hrd != cpu_to_be16(ARPHRD_NETROM))
			goto out_free_skb;
		break;
	}
	if (arp->ar_op != cpu_to_be16(ARPOP_REPLY) && arp->ar_op != cpu_to_be16(ARPOP_REQUEST))
		goto out_free_skb;

	arp_ptr = (unsigned char *)(arp + 1);
	sha = arp_ptr;
	arp_ptr += dev->addr_len;
	memcpy(&sip, arp_ptr, 4);
	arp_ptr += 4;
	tha = arp_ptr;
	arp_ptr += dev->addr_len;
	memcpy(&tip, arp_ptr, 4);

	// No requests for loop-back or multicast addresses.
	if (ipv4_is_multicast(tip) || (!IN_DEV_ROUTE_LOCALNET(in_dev) && ipv4_is_loopback(tip)))
		goto out_free_skb;
	if (sip == tip && IN_DEV_ORCONF(in_dev, DROP_GRATUITOUS_ARP))
		goto out_free_skb;
	if (dev_type == ARPHRD_DLCI)
		sha = dev->broadcast;

	// Duplicate address detection: the answer goes to 0.0.0.0.
	if (sip == 0) {
		if (arp->ar_op == cpu_to_be16(ARPOP_REQUEST) &&
		    inet_addr_type_dev_table(net, dev, tip) == RTN_LOCAL && !arp_ignore(in_dev, sip, tip))
			arp_send_dst(ARPOP_REPLY, ETH_P_ARP, sip, dev, tip, sha, dev->dev_addr, sha, nullptr);
		goto out_consume_skb;
	}

	if (arp->ar_op == cpu_to_be16(ARPOP_REQUEST) && ip_route_input_noref(skb, tip, sip, 0, dev) == 0) {
		rt = skb_rtable(skb);
		addr_type = rt->rt_type;
		if (addr_type == RTN_LOCAL) {
			int dont_send = arp_ignore(in_dev, sip, tip);
			if (!dont_send && IN_DEV_ARPFILTER(in_dev))
				dont_send = arp_filter(sip, tip, dev);
			if (!dont_send) {
				n = neigh_event_ns(&arp_tbl, sha, &sip, dev);
				if (n) {
					arp_send_dst(ARPOP_REPLY, ETH_P_ARP, sip, dev, tip, sha, dev->dev_addr, sha, nullptr);
					neigh_release(n);
				}
			}
			goto out_consume_skb;
		} else if (IN_DEV_FORWARD(in_dev)) {
			if (addr_type == RTN_UNICAST &&
			    (arp_fwd_proxy(in_dev, dev, rt) || arp_fwd_pvlan(in_dev, dev, rt, sip, tip) ||
			     (rt->dst.dev != dev && pneigh_lookup(&arp_tbl, net, &tip, dev, 0)))) {
				n = neigh_event_ns(&arp_tbl, sha, &sip, dev);
				if (n)
					neigh_release(n);
				struct neigh_parms *parms =
					in_dev->arp_parms ? (struct neigh_parms *)in_dev->arp_parms : &arp_tbl.parms;
				if (NEIGH_CB(skb)->flags & LOCALLY_ENQUEUED || skb->pkt_type == PACKET_HOST ||
				    NEIGH_VAR(parms, PROXY_DELAY) == 0) {
					arp_send_dst(ARPOP_REPLY, ETH_P_ARP, sip, dev, tip, sha, dev->dev_addr, sha, nullptr);
				} else {
					pneigh_enqueue(&arp_tbl, parms, skb);
					goto out_free_dst;
				}
				goto out_consume_skb;
			}
		}
	}

	// Update the cache from what the sender told us.
	n = __neigh_lookup(&arp_tbl, &sip, dev, 0);
	addr_type = -1;
	if (n || IN_DEV_ARP_ACCEPT(in_dev))
		is_garp = arp_is_garp(net, dev, &addr_type, arp->ar_op, sip, tip, sha, tha);
	if (IN_DEV_ARP_ACCEPT(in_dev)) {
		// Unsolicited replies and gratuitous requests make entries only when asked to.
		if (!n && (is_garp || (arp->ar_op == cpu_to_be16(ARPOP_REPLY) &&
				       (addr_type == RTN_UNICAST ||
					(addr_type < 0 && inet_addr_type_dev_table(net, dev, sip) == RTN_UNICAST)))))
			n = __neigh_lookup(&arp_tbl, &sip, dev, 1);
	}
	if (n) {
		int state = NUD_REACHABLE;
		// Of several replies in a row the first wins; a gratuitous one always.
		int override = time_after(jiffies, n->updated + NEIGH_VAR(n->parms, LOCKTIME)) || is_garp;
		if (arp->ar_op != cpu_to_be16(ARPOP_REPLY) || skb->pkt_type != PACKET_HOST)
			state = NUD_STALE;
		neigh_update(n, sha, (u8)state, override ? NEIGH_UPDATE_F_OVERRIDE : 0, 0);
		neigh_release(n);
	}

out_consume_skb:
	consume_skb(skb);
out_free_dst:
	return NET_RX_SUCCESS;
out_free_skb:
	kfree_skb(skb);
	return NET_RX_DROP;
}

void parp_redo(struct sk_buff *skb) { arp_process(dev_net(skb->dev), nullptr, skb); }

int arp_process_hook(struct net *net, struct sock *sk, struct sk_buff *skb) { return arp_process(net, sk, skb); }

int arp_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *, struct net_device *)
{
	// Not for us, looped back, or a device that never resolves.
	if (dev->flags & IFF_NOARP || skb->pkt_type == PACKET_OTHERHOST || skb->pkt_type == PACKET_LOOPBACK)
		goto consumeskb;
	skb = skb_share_check(skb, GFP_ATOMIC);
	if (!skb)
		goto out_of_mem;
	if (!pskb_may_pull(skb, arp_hdr_len(dev)))
		goto freeskb;
	{
		const struct arphdr *arp = (const struct arphdr *)skb_network_header(skb);
		if (arp->ar_hln != dev->addr_len || arp->ar_pln != 4)
			goto freeskb;
	}
	memset(NEIGH_CB(skb), 0, sizeof(struct neighbour_cb));
	return NF_HOOK(NFPROTO_ARP, NF_ARP_IN, dev_net(dev), nullptr, skb, dev, nullptr, arp_process_hook);
consumeskb:
	consume_skb(skb);
	return NET_RX_SUCCESS;
freeskb:
	kfree_skb(skb);
out_of_mem:
	return NET_RX_DROP;
}

struct neighbour *arp_lookup_any(struct net_device *dev, __be32 ip) { return neigh_lookup(&arp_tbl, &ip, dev); }

int arp_invalidate(struct net_device *dev, __be32 ip, bool force)
{
	struct neighbour *neigh = neigh_lookup(&arp_tbl, &ip, dev);
	int err = -ENXIO;
	if (!neigh)
		return err;
	if ((neigh->nud_state & NUD_VALID) && !force) {
		neigh_release(neigh);
		return 0;
	}
	if (neigh->nud_state & ~NUD_NOARP)
		err = neigh_update(neigh, nullptr, NUD_FAILED, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0);
	write_lock_bh(&arp_tbl.lock);
	neigh_release(neigh);
	neigh_remove_one(neigh, &arp_tbl);
	write_unlock_bh(&arp_tbl.lock);
	return err;
}

int arp_req_set_proxy(struct net *net, struct net_device *dev, int on)
{
	if (!dev) {
		IPV4_DEVCONF_ALL(net, PROXY_ARP) = on;
		return 0;
	}
	struct in_device *in_dev = __in_dev_get_rtnl(dev);
	if (in_dev) {
		IN_DEV_CONF_SET(in_dev, PROXY_ARP, on);
		return 0;
	}
	return -ENXIO;
}

struct net_device *dev_by_hwaddr(struct net *net, unsigned short type, const char *ha)
{
	struct net_device *dev;
	list_for_each_entry(dev, &net->dev_base_head, dev_list)
		if (dev->type == type && !memcmp(dev->dev_addr, ha, dev->addr_len))
			return dev;
	return nullptr;
}

int arp_req_set_public(struct net *net, struct arpreq *r, struct net_device *dev)
{
	__be32 ip = ((struct sockaddr_in *)&r->arp_pa)->sin_addr.s_addr;
	__be32 mask = ((struct sockaddr_in *)&r->arp_netmask)->sin_addr.s_addr;
	if (mask && mask != cpu_to_be32(0xffffffff))
		return -EINVAL;
	if (!dev && (r->arp_flags & ATF_COM)) {
		dev = dev_by_hwaddr(net, r->arp_ha.sa_family, r->arp_ha.sa_data);
		if (!dev)
			return -ENODEV;
	}
	if (mask) {
		if (!pneigh_lookup(&arp_tbl, net, &ip, dev, 1))
			return -ENOBUFS;
		return 0;
	}
	return arp_req_set_proxy(net, dev, 1);
}

// The device an on-link route to ip leaves through, for requests that name none.
int arp_route_dev(struct net *net, __be32 ip, struct net_device **devp)
{
	struct flowi4 fl4 = {};
	fl4.daddr = ip;
	fl4.flowi4_tos = RTO_ONLINK;
	struct rtable *rt = ip_route_output_key(net, &fl4);
	if (IS_ERR(rt))
		return (int)PTR_ERR(rt);
	*devp = rt->dst.dev;
	ip_rt_put(rt);
	return *devp ? 0 : -EINVAL;
}

int arp_req_set(struct net *net, struct arpreq *r, struct net_device *dev)
{
	if (r->arp_flags & ATF_PUBL)
		return arp_req_set_public(net, r, dev);
	__be32 ip = ((struct sockaddr_in *)&r->arp_pa)->sin_addr.s_addr;
	if (r->arp_flags & ATF_PERM)
		r->arp_flags |= ATF_COM;
	if (!dev) {
		int err = arp_route_dev(net, ip, &dev);
		if (err)
			return err;
	}
	switch (dev->type) {
	default:
		if (r->arp_ha.sa_family != dev->type)
			return -EINVAL;
		break;
	}
	struct neighbour *neigh = __neigh_lookup_errno(&arp_tbl, &ip, dev);
	int err = (int)PTR_ERR(neigh);
	if (!IS_ERR(neigh)) {
		unsigned int state = NUD_STALE;
		if (r->arp_flags & ATF_PERM)
			state = NUD_PERMANENT;
		err = neigh_update(neigh, (r->arp_flags & ATF_COM) ? (u8 *)r->arp_ha.sa_data : nullptr, (u8)state,
				   NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0);
		neigh_release(neigh);
	}
	return err;
}

unsigned int arp_state_to_flags(struct neighbour *neigh)
{
	if (neigh->nud_state & NUD_PERMANENT)
		return ATF_PERM | ATF_COM;
	if (neigh->nud_state & NUD_VALID)
		return ATF_COM;
	return 0;
}

int arp_req_get(struct arpreq *r, struct net_device *dev)
{
	__be32 ip = ((struct sockaddr_in *)&r->arp_pa)->sin_addr.s_addr;
	struct neighbour *neigh = neigh_lookup(&arp_tbl, &ip, dev);
	int err = -ENXIO;
	if (neigh) {
		if (!(neigh->nud_state & NUD_NOARP)) {
			read_lock_bh(&neigh->lock);
			memcpy(r->arp_ha.sa_data, neigh->ha, dev->addr_len < 14 ? dev->addr_len : 14);
			r->arp_flags = (int)arp_state_to_flags(neigh);
			read_unlock_bh(&neigh->lock);
			r->arp_ha.sa_family = dev->type;
			memset(r->arp_dev, 0, sizeof(r->arp_dev));
			memcpy(r->arp_dev, dev->name, strnlen(dev->name, sizeof(r->arp_dev) - 1));
			err = 0;
		}
		neigh_release(neigh);
	}
	return err;
}

int arp_req_delete_public(struct net *net, struct arpreq *r, struct net_device *dev)
{
	__be32 ip = ((struct sockaddr_in *)&r->arp_pa)->sin_addr.s_addr;
	__be32 mask = ((struct sockaddr_in *)&r->arp_netmask)->sin_addr.s_addr;
	if (mask == cpu_to_be32(0xffffffff))
		return pneigh_delete(&arp_tbl, net, &ip, dev);
	if (mask)
		return -EINVAL;
	return arp_req_set_proxy(net, dev, 0);
}

int arp_req_delete(struct net *net, struct arpreq *r, struct net_device *dev)
{
	if (r->arp_flags & ATF_PUBL)
		return arp_req_delete_public(net, r, dev);
	__be32 ip = ((struct sockaddr_in *)&r->arp_pa)->sin_addr.s_addr;
	if (!dev) {
		int err = arp_route_dev(net, ip, &dev);
		if (err)
			return err;
	}
	return arp_invalidate(dev, ip, true);
}

int arp_netdev_event(struct notifier_block *, unsigned long event, void *ptr)
{
	struct net_device *dev = netdev_notifier_info_to_dev((const struct netdev_notifier_info *)ptr);
	struct netdev_notifier_change_info *change_info;
	switch (event) {
	case NETDEV_CHANGEADDR:
		neigh_changeaddr(&arp_tbl, dev);
		rt_cache_flush(dev_net(dev));
		break;
	case NETDEV_CHANGE:
		change_info = (struct netdev_notifier_change_info *)ptr;
		if (change_info->flags_changed & IFF_NOARP)
			neigh_changeaddr(&arp_tbl, dev);
		if (!netif_carrier_ok(dev))
			neigh_carrier_down(&arp_tbl, dev);
		break;
	default:
		break;
	}
	return NOTIFY_DONE;
}

struct notifier_block arp_netdev_notifier = {.notifier_call = arp_netdev_event};

struct packet_type arp_packet_type = {
	.type = cpu_to_be16(ETH_P_ARP),
	.func = arp_rcv,
};

// /proc/net/arp.
#define HBUFFERLEN 30

void arp_format_neigh_entry(struct seq_file *seq, struct neighbour *n)
{
	char hbuffer[HBUFFERLEN];
	int k, j;
	char tbuf[16];
	struct net_device *dev = n->dev;
	int hatype = dev->type;
	read_lock(&n->lock);
	// At most nine bytes of a long hardware address.
	for (k = 0, j = 0; k < HBUFFERLEN - 3 && j < dev->addr_len; j++) {
		static const char hex[] = "0123456789abcdef";
		hbuffer[k++] = hex[(n->ha[j] >> 4) & 15];
		hbuffer[k++] = hex[n->ha[j] & 15];
		hbuffer[k++] = ':';
	}
	if (k != 0)
		--k;
	hbuffer[k] = 0;
	snprintf(tbuf, sizeof(tbuf), "%pI4", n->primary_key);
	seq_printf(seq, "%-16s 0x%-10x0x%-10x%-17s     *        %s\n", tbuf, hatype, arp_state_to_flags(n), hbuffer,
		   dev->name);
	read_unlock(&n->lock);
}

void arp_format_pneigh_entry(struct seq_file *seq, struct pneigh_entry *n)
{
	struct net_device *dev = n->dev;
	int hatype = dev ? dev->type : 0;
	char tbuf[16];
	snprintf(tbuf, sizeof(tbuf), "%pI4", n->key);
	seq_printf(seq, "%-16s 0x%-10x0x%-10x%s     *        %s\n", tbuf, hatype, ATF_PUBL | ATF_PERM,
		   "00:00:00:00:00:00", dev ? dev->name : "*");
}

int arp_seq_show(struct seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "IP address       HW type     Flags       HW address            Mask     Device\n");
	} else {
		struct neigh_seq_state *state = (struct neigh_seq_state *)seq->private_;
		if (state->flags & NEIGH_SEQ_IS_PNEIGH)
			arp_format_pneigh_entry(seq, (struct pneigh_entry *)v);
		else
			arp_format_neigh_entry(seq, (struct neighbour *)v);
	}
	return 0;
}

void *arp_seq_start(struct seq_file *seq, loff_t *pos)
{
	return neigh_seq_start(seq, pos, &arp_tbl, NEIGH_SEQ_SKIP_NOARP);
}

const struct seq_operations arp_seq_ops = {
	.start = arp_seq_start,
	.stop = neigh_seq_stop,
	.next = neigh_seq_next,
	.show = arp_seq_show,
};

int arp_net_init(struct net *net)
{
	if (!proc_create_net_data("arp", 0444, net->proc_net, &arp_seq_ops, sizeof(struct neigh_seq_state), nullptr))
		return -ENOMEM;
	return 0;
}

void arp_net_exit(struct net *net) { remove_proc_entry("arp", net->proc_net); }

struct pernet_operations arp_net_ops = {
	.init = arp_net_init,
	.exit = arp_net_exit,
};

} // namespace

extern "C" {

int arp_mc_map(__be32 addr, u8 *haddr, struct net_device *dev, int dir)
{
	switch (dev->type) {
	case ARPHRD_ETHER:
	case ARPHRD_FDDI:
	case ARPHRD_IEEE802: {
		// 01:00:5e and the group's low 23 bits.
		u32 a = be32_to_cpu(addr);
		haddr[0] = 0x01;
		haddr[1] = 0x00;
		haddr[2] = 0x5e;
		haddr[3] = (u8)((a >> 16) & 0x7f);
		haddr[4] = (u8)(a >> 8);
		haddr[5] = (u8)a;
		return 0;
	}
	case ARPHRD_IPGRE: {
		const u8 zero[4] = {};
		if (memcmp(dev->broadcast, zero, 4))
			memcpy(haddr, dev->broadcast, 4);
		else
			memcpy(haddr, &addr, 4);
		return 0;
	}
	default:
		if (dir) {
			memcpy(haddr, dev->broadcast, dev->addr_len);
			return 0;
		}
	}
	return -EINVAL;
}
EXPORT_SYMBOL(arp_mc_map);

struct sk_buff *arp_create(int type, int ptype, __be32 dest_ip, struct net_device *dev, __be32 src_ip,
			   const unsigned char *dest_hw, const unsigned char *src_hw, const unsigned char *target_hw)
{
	int hlen = (int)LL_RESERVED_SPACE(dev);
	int tlen = dev->needed_tailroom;
	struct sk_buff *skb = alloc_skb(arp_hdr_len(dev) + (unsigned int)hlen + (unsigned int)tlen, GFP_ATOMIC);
	if (!skb)
		return nullptr;
	skb_reserve(skb, hlen);
	skb_reset_network_header(skb);
	struct arphdr *arp = (struct arphdr *)skb_put(skb, arp_hdr_len(dev));
	skb->dev = dev;
	skb->protocol = cpu_to_be16(ETH_P_ARP);
	if (!src_hw)
		src_hw = dev->dev_addr;
	if (!dest_hw)
		dest_hw = dev->broadcast;
	if (dev_hard_header(skb, dev, (unsigned short)ptype, dest_hw, src_hw, skb->len) < 0) {
		kfree_skb(skb);
		return nullptr;
	}
	arp->ar_hrd = cpu_to_be16(dev->type);
	arp->ar_pro = cpu_to_be16(ETH_P_IP);
	arp->ar_hln = dev->addr_len;
	arp->ar_pln = 4;
	arp->ar_op = cpu_to_be16((u16)type);
	u8 *arp_ptr = (u8 *)(arp + 1);
	memcpy(arp_ptr, src_hw, dev->addr_len);
	arp_ptr += dev->addr_len;
	memcpy(arp_ptr, &src_ip, 4);
	arp_ptr += 4;
	if (target_hw)
		memcpy(arp_ptr, target_hw, dev->addr_len);
	else
		memset(arp_ptr, 0, dev->addr_len);
	arp_ptr += dev->addr_len;
	memcpy(arp_ptr, &dest_ip, 4);
	return skb;
}
EXPORT_SYMBOL(arp_create);

void arp_xmit(struct sk_buff *skb)
{
	NF_HOOK(NFPROTO_ARP, NF_ARP_OUT, dev_net(skb->dev), nullptr, skb, nullptr, skb->dev, arp_xmit_finish);
}
EXPORT_SYMBOL(arp_xmit);

void arp_send(int type, int ptype, __be32 dest_ip, struct net_device *dev, __be32 src_ip,
	      const unsigned char *dest_hw, const unsigned char *src_hw, const unsigned char *target_hw)
{
	arp_send_dst(type, ptype, dest_ip, dev, src_ip, dest_hw, src_hw, target_hw, nullptr);
}
EXPORT_SYMBOL(arp_send);

int arp_ioctl(struct net *net, unsigned int cmd, void __user *arg)
{
	struct arpreq r;
	struct net_device *dev = nullptr;
	int err;
	switch (cmd) {
	case SIOCDARP:
	case SIOCSARP:
		if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
			return -EPERM;
		[[fallthrough]];
	case SIOCGARP:
		if (copy_from_user(&r, arg, sizeof(struct arpreq)))
			return -EFAULT;
		break;
	default:
		return -EINVAL;
	}
	if (r.arp_pa.sa_family != AF_INET)
		return -EPFNOSUPPORT;
	if (!(r.arp_flags & ATF_PUBL) && (r.arp_flags & (ATF_NETMASK | ATF_DONTPUB)))
		return -EINVAL;
	if (!(r.arp_flags & ATF_NETMASK))
		((struct sockaddr_in *)&r.arp_netmask)->sin_addr.s_addr = cpu_to_be32(0xffffffff);
	rtnl_lock();
	if (r.arp_dev[0]) {
		r.arp_dev[sizeof(r.arp_dev) - 1] = 0;
		err = -ENODEV;
		dev = __dev_get_by_name(net, r.arp_dev);
		if (!dev)
			goto out;
		if (!r.arp_ha.sa_family)
			r.arp_ha.sa_family = dev->type;
		err = -EINVAL;
		if ((r.arp_flags & ATF_COM) && r.arp_ha.sa_family != dev->type)
			goto out;
	} else if (cmd == SIOCGARP) {
		err = -ENODEV;
		goto out;
	}
	switch (cmd) {
	case SIOCDARP:
		err = arp_req_delete(net, &r, dev);
		break;
	case SIOCSARP:
		err = arp_req_set(net, &r, dev);
		break;
	case SIOCGARP:
		err = arp_req_get(&r, dev);
		break;
	}
out:
	rtnl_unlock();
	if (cmd == SIOCGARP && !err && copy_to_user(arg, &r, sizeof(r)))
		err = -EFAULT;
	return err;
}

void arp_ifdown(struct net_device *dev) { neigh_ifdown(&arp_tbl, dev); }

u32 arp_hash_fn(const void *pkey, const struct net_device *dev, u32 *rnd) { return arp_hashfn(pkey, dev, rnd); }

void arp_init(void)
{
	struct neigh_table *tbl = &arp_tbl;
	tbl->family = AF_INET;
	tbl->key_len = 4;
	tbl->protocol = cpu_to_be16(ETH_P_IP);
	tbl->hash = arp_hash_fn;
	tbl->key_eq = neigh_key_eq32;
	tbl->constructor = arp_constructor;
	tbl->proxy_redo = parp_redo;
	tbl->id = "arp_cache";
	struct neigh_parms *p = &tbl->parms;
	NEIGH_VAR_INIT(p, MCAST_PROBES, 3);
	NEIGH_VAR_INIT(p, UCAST_PROBES, 3);
	NEIGH_VAR_INIT(p, RETRANS_TIME, 1 * HZ);
	NEIGH_VAR_INIT(p, BASE_REACHABLE_TIME, 30 * HZ);
	NEIGH_VAR_INIT(p, DELAY_PROBE_TIME, 5 * HZ);
	NEIGH_VAR_INIT(p, GC_STALETIME, 60 * HZ);
	NEIGH_VAR_INIT(p, QUEUE_LEN_BYTES, 229376);
	NEIGH_VAR_INIT(p, PROXY_QLEN, 64);
	NEIGH_VAR_INIT(p, ANYCAST_DELAY, 1 * HZ);
	NEIGH_VAR_INIT(p, PROXY_DELAY, (8 * HZ) / 10);
	NEIGH_VAR_INIT(p, LOCKTIME, 1 * HZ);
	tbl->gc_interval = 30 * HZ;
	tbl->gc_thresh1 = 128;
	tbl->gc_thresh2 = 512;
	tbl->gc_thresh3 = 1024;
	neigh_table_init(NEIGH_ARP_TABLE, tbl);
	dev_add_pack(&arp_packet_type);
	if (register_pernet_subsys(&arp_net_ops))
		pr_crit("arp: cannot make /proc/net/arp\n");
	register_netdevice_notifier(&arp_netdev_notifier);
}

} // extern "C"
