// IPv4 forwarding: the input operation of routes made for transit packets. The packet is
// checked, its TTL spent, its size held to the forwarding MTU, a redirect sent where the
// route asks for one, and it leaves through the output route after the forward hook.
#include <ombri/dst.h>
#include <ombri/icmp.h>
#include <ombri/ip.h>
#include <ombri/net_namespace.h>
#include <ombri/netdevice.h>
#include <ombri/netfilter.h>
#include <ombri/bug.h>
#include <ombri/route.h>

namespace {

// Too big for the link: DF set, and either a received fragment was already larger, or the
// packet may not ignore DF and is not a GSO packet whose segments fit.
bool ip_exceeds_mtu(const struct sk_buff *skb, unsigned int mtu)
{
	if (skb->len <= mtu)
		return false;
	if (!(ip_hdr(skb)->frag_off & cpu_to_be16(IP_DF)))
		return false;
	if (IPCB(skb)->frag_max_size && IPCB(skb)->frag_max_size > mtu)
		return true;
	if (skb->ignore_df)
		return false;
	if (skb_is_gso(skb) && skb_gso_validate_network_len(skb, mtu))
		return false;
	return true;
}

} // namespace

extern "C" {

int ip_forward_after_hook(struct net *net, struct sock *sk, struct sk_buff *skb);

int ip_forward_after_hook(struct net *net, struct sock *sk, struct sk_buff *skb)
{
	IP_INC_STATS(net, IPSTATS_MIB_OUTFORWDATAGRAMS);
	IP_ADD_STATS(net, IPSTATS_MIB_OUTOCTETS, skb->len);
	if (IPCB(skb)->opt.optlen)
		ip_forward_options(skb);
	skb->tstamp = 0;
	return dst_output(net, sk, skb);
}

int ip_forward(struct sk_buff *skb)
{
	struct ip_options *opt = &IPCB(skb)->opt;
	struct net *net;
	struct rtable *rt;
	unsigned int mtu;

	if (skb->pkt_type != PACKET_HOST || skb->sk)
		goto drop;
	// A packet merged by receive offload cannot be forwarded as it stands.
	if (WARN_ON_ONCE(skb_shinfo(skb)->gso_size && !skb_shinfo(skb)->gso_type))
		goto drop;
	if (!xfrm4_policy_check(nullptr, XFRM_POLICY_FWD, skb))
		goto drop;
	if (opt->router_alert && ip_call_ra_chain(skb))
		return NET_RX_SUCCESS;
	// The header changes below: a full receive checksum would no longer hold.
	if (skb->ip_summed == CHECKSUM_COMPLETE)
		skb->ip_summed = CHECKSUM_NONE;

	net = dev_net(skb->dev);
	if (ip_hdr(skb)->ttl <= 1)
		goto too_many_hops;
	if (!xfrm4_route_forward(skb))
		goto drop;
	rt = skb_rtable(skb);
	if (opt->is_strictroute && rt->rt_uses_gateway)
		goto sr_failed;

	IPCB(skb)->flags |= IPSKB_FORWARDED;
	mtu = ip_dst_mtu_maybe_forward(&rt->dst, true);
	if (ip_exceeds_mtu(skb, mtu)) {
		IP_INC_STATS(net, IPSTATS_MIB_FRAGFAILS);
		icmp_send(skb, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, cpu_to_be32(mtu));
		goto drop;
	}
	if (skb_cow(skb, LL_RESERVED_SPACE(rt->dst.dev) + rt->dst.header_len))
		goto drop;
	ip_decrease_ttl(ip_hdr(skb));
	if ((IPCB(skb)->flags & IPSKB_DOREDIRECT) && !opt->srr)
		ip_rt_send_redirect(skb);
	if (READ_ONCE(net->ipv4.sysctl_ip_fwd_update_priority))
		skb->priority = (u32)rt_tos2priority(ip_hdr(skb)->tos);
	return NF_HOOK(NFPROTO_IPV4, NF_INET_FORWARD, net, nullptr, skb, skb->dev, rt->dst.dev,
		       ip_forward_after_hook);

sr_failed:
	icmp_send(skb, ICMP_DEST_UNREACH, ICMP_SR_FAILED, 0);
	goto drop;
too_many_hops:
	__IP_INC_STATS(net, IPSTATS_MIB_INHDRERRORS);
	icmp_send(skb, ICMP_TIME_EXCEEDED, ICMP_EXC_TTL, 0);
drop:
	kfree_skb(skb);
	return NET_RX_DROP;
}

} // extern "C"
