// IPv4 input routes: what a received packet is (for this host, broadcast, multicast, to be
// forwarded, or martian or unroutable), carried out by the route's input operation.
// Local and forwarding routes stay in the FIB next hop or its exception, so the common
// packet takes one FIB lookup and no reference.
#include "fib_internal.h"
#include "route_internal.h"

#include <ombri/export.h>
#include <ombri/flow_dissector.h>
#include <ombri/inetdevice.h>
#include <ombri/net_namespace.h>
#include <ombri/net_core.h>
#include <ombri/printk.h>
#include <uapi/ombri/icmp.h>
#include <uapi/ombri/if_ether.h>
#include <uapi/ombri/in.h>
#include <uapi/ombri/ip.h>

namespace {

#define IN_DEV_SHARED_MEDIA(in_dev) IN_DEV_ORCONF((in_dev), SHARED_MEDIA)
#define IN_DEV_BFORWARD(in_dev) IN_DEV_ANDCONF((in_dev), BC_FORWARDING)

inline const struct iphdr *route_iph(const struct sk_buff *skb)
{
	return (const struct iphdr *)skb_network_header(skb);
}

// An input route used for output: a bug of the caller.
int ip_route_output_invalid(struct net *, struct sock *, struct sk_buff *skb)
{
	WARN_ON(1);
	kfree_skb(skb);
	return 0;
}

int ip_route_input_error(struct sk_buff *skb)
{
	struct rtable *rt = skb_rtable(skb);
	struct net_device *dev = skb->dev;
	struct in_device *in_dev = __in_dev_get_rcu(dev);
	struct inet_peer *peer;
	struct net *net;
	bool send;
	int code;
	if (!in_dev)
		goto out;
	net = dev_net(rt->dst.dev);
	if (!IN_DEV_FORWARD(in_dev)) {
		// A host that does not route answers nothing.
		switch (rt->dst.error) {
		case EHOSTUNREACH:
			__IP_INC_STATS(net, IPSTATS_MIB_INADDRERRORS);
			break;
		case ENETUNREACH:
			__IP_INC_STATS(net, IPSTATS_MIB_INNOROUTES);
			break;
		}
		goto out;
	}
	switch (rt->dst.error) {
	case EHOSTUNREACH:
		code = ICMP_HOST_UNREACH;
		break;
	case ENETUNREACH:
		code = ICMP_NET_UNREACH;
		__IP_INC_STATS(net, IPSTATS_MIB_INNOROUTES);
		break;
	case EACCES:
		code = ICMP_PKT_FILTERED;
		break;
	default:
		goto out;
	}
	send = true;
	peer = inet_getpeer_v4(net->ipv4.peers, route_iph(skb)->saddr, 0, 1);
	if (peer) {
		unsigned long now = jiffies;
		peer->rate_tokens += (u32)(now - peer->rate_last);
		if (peer->rate_tokens > (u32)ip_rt_settings.error_burst)
			peer->rate_tokens = (u32)ip_rt_settings.error_burst;
		peer->rate_last = now;
		if (peer->rate_tokens >= (u32)ip_rt_settings.error_cost)
			peer->rate_tokens -= (u32)ip_rt_settings.error_cost;
		else
			send = false;
		inet_putpeer(peer);
	}
	if (send)
		__icmp_send(skb, ICMP_DEST_UNREACH, code, 0, nullptr);
out:
	kfree_skb(skb);
	return 0;
}

int ip_route_input_mc_make(struct sk_buff *skb, __be32 daddr, __be32 saddr, u8 tos, struct net_device *dev,
			   int our)
{
	struct in_device *in_dev = __in_dev_get_rcu(dev);
	unsigned int flags = RTCF_MULTICAST;
	struct rtable *rth;
	u32 itag = 0;
	int err = ip_mc_validate_source(skb, daddr, saddr, tos, dev, in_dev, &itag);
	if (err)
		return err;
	if (our)
		flags |= RTCF_LOCAL;
	rth = rt_dst_alloc(dev_net(dev)->loopback_dev, flags, RTN_MULTICAST, IN_DEV_CONF_GET(in_dev, NOPOLICY), false,
			   false);
	if (!rth)
		return -ENOBUFS;
	rth->dst.output = ip_route_output_invalid;
	rth->rt_is_input = 1;
	if (our)
		rth->dst.input = ip_local_deliver;
	RT_CACHE_STAT_INC(in_slow_mc);
	rt_add_uncached_list(rth);
	skb_dst_set(skb, &rth->dst);
	return 0;
}

int ip_route_input_make_forward(struct sk_buff *skb, struct fib_result *res, struct in_device *in_dev, __be32 daddr,
				__be32 saddr, u8 tos)
{
	struct fib_nh_common *nhc = FIB_RES_NHC(*res);
	struct net_device *dev = nhc ? nhc->nhc_dev : nullptr;
	struct fib_nh_exception *fnhe;
	struct in_device *out_dev;
	struct rtable *rth;
	bool do_cache;
	u32 itag = 0;
	int err;
	out_dev = dev ? __in_dev_get_rcu(dev) : nullptr;
	if (!out_dev) {
		if (net_ratelimit())
			pr_crit("IPv4: Bug in ip_route_input_slow(). Please report.\n");
		return -EINVAL;
	}
	err = fib_validate_source_dev(dev_net(in_dev->dev), saddr, daddr, tos, FIB_RES_OIF(*res), in_dev->dev,
				      skb->mark, &itag);
	if (err < 0) {
		RT_CACHE_STAT_INC(in_martian_src);
		return err;
	}
	do_cache = res->fi && !itag;
	// Back out of the device it came in on, towards a source on that link: a
	// redirect would serve the sender better.
	if (out_dev == in_dev && err && IN_DEV_TX_REDIRECTS(out_dev) && skb->protocol == cpu_to_be16(ETH_P_IP)) {
		__be32 gw = nhc->nhc_gw_family == AF_INET ? nhc->nhc_gw.ipv4 : 0;
		if (IN_DEV_SHARED_MEDIA(out_dev) || inet_addr_onlink(out_dev, saddr, gw))
			IPCB(skb)->flags |= IPSKB_DOREDIRECT;
	}
	if (skb->protocol != cpu_to_be16(ETH_P_IP)) {
		// Not IPv4: an ARP request asking for proxy behaviour, which needs the private
		// VLAN setting on its own device.
		if (out_dev == in_dev && !IN_DEV_CONF_GET(in_dev, PROXY_ARP_PVLAN))
			return -EINVAL;
	}
	fnhe = ip_route_exception_find(nhc, daddr);
	if (do_cache) {
		rth = fnhe ? ip_route_exception_rth(fnhe, true) : rcu_dereference(nhc->nhc_rth_input);
		if (ip_route_cache_valid(rth)) {
			skb_dst_set_noref(skb, &rth->dst);
			return 0;
		}
	}
	rth = rt_dst_alloc(out_dev->dev, 0, res->type, IN_DEV_CONF_GET(in_dev, NOPOLICY), IN_DEV_CONF_GET(out_dev, NOXFRM),
			   do_cache);
	if (!rth)
		return -ENOBUFS;
	rth->rt_is_input = 1;
	RT_CACHE_STAT_INC(in_slow_tot);
	rth->dst.input = ip_forward;
	ip_route_set_nexthop(rth, daddr, res, fnhe, res->fi, res->type, itag, do_cache);
	skb_dst_set(skb, &rth->dst);
	return 0;
}

// While some rule matches on transport fields, the flow of a received packet carries its
// protocol and ports.
void fib4_rules_early_flow_dissect(struct net *net, struct sk_buff *skb, struct flowi4 *fl4)
{
	if (!READ_ONCE(net->ipv4.fib_rules_require_fldissect))
		return;
	struct flow_keys keys;
	memset(&keys, 0, sizeof(keys));
	if (!skb_flow_dissect_flow_keys(skb, &keys, 0))
		return;
	fl4->flowi4_proto = keys.basic.ip_proto;
	fl4->fl4_sport = keys.ports.src;
	fl4->fl4_dport = keys.ports.dst;
}

int ip_route_input_slow(struct sk_buff *skb, __be32 daddr, __be32 saddr, u8 tos, struct net_device *dev,
			struct fib_result *res)
{
	struct in_device *in_dev = __in_dev_get_rcu(dev);
	struct net *net = dev_net(dev);
	unsigned int flags = 0;
	struct flowi4 fl4;
	bool do_cache = true;
	struct rtable *rth;
	u32 itag = 0;
	int err = -EINVAL;
	if (!in_dev)
		goto out;
	skb_dst_drop(skb);
	res->fi = nullptr;
	res->table = nullptr;
	if (ipv4_is_multicast(saddr) || ipv4_is_lbcast(saddr))
		goto martian_source;
	if (ipv4_is_lbcast(daddr) || (saddr == 0 && daddr == 0))
		goto brd_input;
	if (ipv4_is_zeronet(saddr))
		goto martian_source;
	if (ipv4_is_zeronet(daddr))
		goto martian_destination;
	if (ipv4_is_loopback(daddr)) {
		if (!IN_DEV_ROUTE_LOCALNET(in_dev))
			goto martian_destination;
	} else if (ipv4_is_loopback(saddr)) {
		if (!IN_DEV_ROUTE_LOCALNET(in_dev))
			goto martian_source;
	}
	fl4 = {};
	fl4.flowi4_iif = dev->ifindex;
	fl4.flowi4_mark = skb->mark;
	fl4.flowi4_tos = tos;
	fl4.flowi4_scope = RT_SCOPE_UNIVERSE;
	fl4.daddr = daddr;
	fl4.saddr = saddr;
	fl4.flowi4_uid = KUIDT_INIT(0);
	fib4_rules_early_flow_dissect(net, skb, &fl4);
	err = fib_lookup(net, &fl4, res, 0);
	if (err) {
		if (!IN_DEV_FORWARD(in_dev))
			err = -EHOSTUNREACH;
		goto no_route;
	}
	if (res->type == RTN_BROADCAST) {
		if (IN_DEV_BFORWARD(in_dev))
			goto make_route;
		// Broadcasts some device may forward are never kept.
		if (IPV4_DEVCONF_ALL(net, BC_FORWARDING))
			do_cache = false;
		goto brd_input;
	}
	if (res->type == RTN_LOCAL) {
		err = fib_validate_source_dev(net, saddr, daddr, tos, 0, dev, skb->mark, &itag);
		if (err < 0)
			goto martian_source;
		goto local_input;
	}
	if (!IN_DEV_FORWARD(in_dev)) {
		err = -EHOSTUNREACH;
		goto no_route;
	}
	if (res->type != RTN_UNICAST)
		goto martian_destination;
make_route:
	err = ip_route_input_make_forward(skb, res, in_dev, daddr, saddr, tos);
out:
	return err;

brd_input:
	if (skb->protocol != cpu_to_be16(ETH_P_IP))
		goto e_inval;
	if (!ipv4_is_zeronet(saddr)) {
		err = fib_validate_source_dev(net, saddr, 0, tos, 0, dev, skb->mark, &itag);
		if (err < 0)
			goto martian_source;
	}
	flags |= RTCF_BROADCAST;
	res->type = RTN_BROADCAST;
	RT_CACHE_STAT_INC(in_brd);

local_input:
	do_cache &= res->fi && !itag;
	if (do_cache) {
		rth = rcu_dereference(FIB_RES_NHC(*res)->nhc_rth_input);
		if (ip_route_cache_valid(rth)) {
			skb_dst_set_noref(skb, &rth->dst);
			err = 0;
			goto out;
		}
	}
	rth = rt_dst_alloc(net->loopback_dev, flags | RTCF_LOCAL, res->type, IN_DEV_CONF_GET(in_dev, NOPOLICY), false,
			   do_cache);
	if (!rth)
		goto e_nobufs;
	rth->dst.output = ip_route_output_invalid;
	rth->rt_is_input = 1;
	RT_CACHE_STAT_INC(in_slow_tot);
	if (res->type == RTN_UNREACHABLE) {
		rth->dst.input = ip_route_input_error;
		rth->dst.error = (short)-err;
		rth->rt_flags &= ~RTCF_LOCAL;
	}
	if (do_cache) {
		if (!ip_route_cache_in_nexthop(FIB_RES_NHC(*res), rth))
			rt_add_uncached_list(rth);
	} else {
		rt_add_uncached_list(rth);
	}
	skb_dst_set(skb, &rth->dst);
	err = 0;
	goto out;

no_route:
	RT_CACHE_STAT_INC(in_no_route);
	res->type = RTN_UNREACHABLE;
	res->fi = nullptr;
	res->table = nullptr;
	goto local_input;

martian_destination:
	RT_CACHE_STAT_INC(in_martian_dst);
e_inval:
	err = -EINVAL;
	goto out;
e_nobufs:
	err = -ENOBUFS;
	goto out;
martian_source:
	// Counted, never logged: a sender could fill the log.
	RT_CACHE_STAT_INC(in_martian_src);
	goto out;
}

} // namespace

int ip_mc_validate_source(struct sk_buff *skb, __be32 daddr, __be32 saddr, u8 tos, struct net_device *dev,
			  struct in_device *in_dev, u32 *itag)
{
	if (!in_dev)
		return -EINVAL;
	if (ipv4_is_multicast(saddr) || ipv4_is_lbcast(saddr) || skb->protocol != cpu_to_be16(ETH_P_IP))
		return -EINVAL;
	if (ipv4_is_loopback(saddr) && !IN_DEV_ROUTE_LOCALNET(in_dev))
		return -EINVAL;
	if (ipv4_is_zeronet(saddr)) {
		if (!ipv4_is_local_multicast(daddr) && route_iph(skb)->protocol != IPPROTO_IGMP)
			return -EINVAL;
		return 0;
	}
	int err = fib_validate_source_dev(dev_net(dev), saddr, 0, tos, 0, dev, skb->mark, itag);
	return err < 0 ? err : 0;
}

int ip_route_input_rcu(struct sk_buff *skb, __be32 daddr, __be32 saddr, u8 tos, struct net_device *dev,
		       struct fib_result *res)
{
	if (ipv4_is_multicast(daddr)) {
		struct in_device *in_dev = __in_dev_get_rcu(dev);
		if (!in_dev)
			return -EINVAL;
		int our = ip_check_mc_rcu(in_dev, daddr, saddr, route_iph(skb)->protocol);
		if (!our)
			return -EINVAL;
		return ip_route_input_mc_make(skb, daddr, saddr, tos, dev, our);
	}
	return ip_route_input_slow(skb, daddr, saddr, tos, dev, res);
}
EXPORT_SYMBOL(ip_route_input_rcu);

int ip_route_input_noref(struct sk_buff *skb, __be32 daddr, __be32 saddr, u8 tos, struct net_device *dev)
{
	struct fib_result res;
	tos &= IPTOS_RT_MASK;
	rcu_read_lock();
	int err = ip_route_input_rcu(skb, daddr, saddr, tos, dev, &res);
	rcu_read_unlock();
	return err;
}
EXPORT_SYMBOL(ip_route_input_noref);
