// For the IPv4 peer tests ("ipv4.echo" on the command line): a handler on IP protocol 253
// that sends every datagram it is given back to its sender through ip_local_out, from the
// address it was sent to, with the TTL output gives a packet without a socket (the route's
// hop limit, else "ip_default_ttl"). The reply leaves as one datagram; output fragments it
// for its path.
#include <ombri/init.h>
#include <ombri/ip.h>
#include <ombri/ktest.h>
#include <ombri/neighbour.h>
#include <ombri/net_namespace.h>
#include <ombri/netdevice.h>
#include <ombri/protocol.h>
#include <ombri/route.h>
#include <ombri/skbuff.h>
#include <uapi/ombri/rtnetlink.h>

namespace {

constexpr u8 ECHO_PROTO = 253;

int echo_ttl(struct net *net, struct dst_entry *dst)
{
	u32 hoplimit = dst_metric_raw(dst, RTAX_HOPLIMIT);
	return hoplimit ? (int)hoplimit : READ_ONCE(net->ipv4.sysctl_ip_default_ttl);
}

int echo_rcv(struct sk_buff *skb)
{
	struct net *net = dev_net(skb->dev);
	const struct iphdr *in = ip_hdr(skb);
	struct flowi4 fl4 = {};
	fl4.daddr = in->saddr;
	fl4.saddr = in->daddr;
	fl4.flowi4_tos = in->tos & 0x1c;
	fl4.flowi4_proto = ECHO_PROTO;
	u8 tos = in->tos;
	struct rtable *rt = ip_route_output_key(net, &fl4);
	if (IS_ERR(rt)) {
		kfree_skb(skb);
		return 0;
	}
	unsigned int len = skb->len;
	struct sk_buff *r = alloc_skb(LL_MAX_HEADER + sizeof(struct iphdr) + len, GFP_ATOMIC);
	if (!r) {
		ip_rt_put(rt);
		kfree_skb(skb);
		return 0;
	}
	skb_reserve(r, LL_MAX_HEADER);
	skb_reset_network_header(r);
	struct iphdr *iph = (struct iphdr *)skb_put_zero(r, sizeof(*iph));
	iph->version = 4;
	iph->ihl = 5;
	iph->tos = tos;
	iph->ttl = (u8)echo_ttl(net, &rt->dst);
	iph->protocol = ECHO_PROTO;
	iph->saddr = fl4.saddr;
	iph->daddr = fl4.daddr;
	skb_set_transport_header(r, sizeof(*iph));
	if (skb_copy_bits(skb, 0, skb_put(r, len), (int)len)) {
		ip_rt_put(rt);
		kfree_skb(r);
		kfree_skb(skb);
		return 0;
	}
	consume_skb(skb);
	r->protocol = cpu_to_be16(ETH_P_IP);
	skb_dst_set(r, &rt->dst);
	ip_select_ident(net, r, nullptr);
	ip_local_out(net, nullptr, r);
	return 0;
}

const struct net_protocol echo_protocol = {
	.handler = echo_rcv,
	.netns_ok = 1,
};

int ip_echo_setup(void)
{
	char buf[8];
	if (!ktest_param("ipv4.echo", buf, sizeof(buf)))
		return 0;
	return inet_add_protocol(&echo_protocol, ECHO_PROTO);
}
late_initcall(ip_echo_setup);

} // namespace
