// IPv4 receive and local delivery: every IPv4 packet a device hands up enters at ip_rcv
// (or ip_list_rcv for a batch), has its header checked and counted, is routed, and goes to
// its route's input operation; for local routes that is ip_local_deliver, which reassembles
// fragments and hands the payload to raw sockets and the transport registered for the
// header's protocol. Everything here runs in the receive softirq under the RCU read lock.
#include <ombri/dst.h>
#include <ombri/icmp.h>
#include <ombri/inetdevice.h>
#include <ombri/ip.h>
#include <ombri/net_core.h>
#include <ombri/net_namespace.h>
#include <ombri/netdevice.h>
#include <ombri/netfilter.h>
#include <ombri/printk.h>
#include <ombri/protocol.h>
#include <ombri/rcupdate.h>
#include <ombri/route.h>
#include <ombri/sock.h>
#include <uapi/ombri/in.h>
#include <uapi/ombri/rtnetlink.h>

namespace {

// The header checks of both receive forms: the packet (perhaps a private clone of the one
// given), trimmed to its total length with its transport header set, or none when it was
// freed.
struct sk_buff *ip_rcv_check_header(struct sk_buff *skb, struct net *net)
{
	const struct iphdr *iph;
	u32 len;

	// A frame the device took in promiscuously is not ours: no counter sees it.
	if (skb->pkt_type == PACKET_OTHERHOST) {
		kfree_skb(skb);
		return nullptr;
	}
	__IP_UPD_PO_STATS(net, IPSTATS_MIB_INPKTS, skb->len);

	skb = skb_share_check(skb, GFP_ATOMIC);
	if (!skb) {
		__IP_INC_STATS(net, IPSTATS_MIB_INDISCARDS);
		return nullptr;
	}
	if (!pskb_may_pull(skb, sizeof(struct iphdr)))
		goto inhdr_error;
	iph = ip_hdr(skb);
	if (iph->ihl < 5 || iph->version != 4)
		goto inhdr_error;
	{
		unsigned int segs = skb_shinfo(skb)->gso_segs;
		__IP_ADD_STATS(net, IPSTATS_MIB_NOECTPKTS + (iph->tos & 3), segs > 1 ? segs : 1);
	}
	if (!pskb_may_pull(skb, iph->ihl * 4u))
		goto inhdr_error;
	iph = ip_hdr(skb);
	if (ip_fast_csum(iph, iph->ihl))
		goto csum_error;

	len = be16_to_cpu(iph->tot_len);
	if (skb->len < len) {
		__IP_INC_STATS(net, IPSTATS_MIB_INTRUNCATEDPKTS);
		goto drop;
	} else if (len < iph->ihl * 4u) {
		goto inhdr_error;
	}
	// Link-layer padding goes, keeping a receive checksum over what remains.
	if (pskb_trim_rcsum(skb, len)) {
		__IP_INC_STATS(net, IPSTATS_MIB_INDISCARDS);
		goto drop;
	}
	iph = ip_hdr(skb);
	skb->transport_header = (u16)(skb->network_header + iph->ihl * 4u);
	memset(IPCB(skb), 0, sizeof(struct inet_skb_parm));
	IPCB(skb)->iif = skb->skb_iif;
	skb_orphan(skb);
	return skb;

csum_error:
	__IP_INC_STATS(net, IPSTATS_MIB_CSUMERRORS);
inhdr_error:
	__IP_INC_STATS(net, IPSTATS_MIB_INHDRERRORS);
drop:
	kfree_skb(skb);
	return nullptr;
}

// The options of a header longer than 20 bytes; true means drop (the caller frees).
bool ip_rcv_process_options(struct sk_buff *skb, struct net_device *dev)
{
	struct net *net = dev_net(dev);
	// The options are rewritten in place (record route, timestamps): the header must be ours.
	if (skb_cow(skb, skb_headroom(skb))) {
		__IP_INC_STATS(net, IPSTATS_MIB_INDISCARDS);
		return true;
	}
	const struct iphdr *iph = ip_hdr(skb);
	struct ip_options *opt = &IPCB(skb)->opt;
	opt->optlen = (unsigned char)(iph->ihl * 4 - sizeof(struct iphdr));
	if (ip_options_compile(net, opt, skb)) {
		__IP_INC_STATS(net, IPSTATS_MIB_INHDRERRORS);
		return true;
	}
	if (opt->srr) {
		struct in_device *in_dev = __in_dev_get_rcu(dev);
		if (in_dev && !IN_DEV_ANDCONF(in_dev, ACCEPT_SOURCE_ROUTE)) {
			if (IN_DEV_ORCONF(in_dev, LOG_MARTIANS) && net_ratelimit())
				pr_info("IPv4: source route option %pI4 -> %pI4\n", (const void *)&iph->saddr, (const void *)&iph->daddr);
			return true;
		}
		if (ip_options_rcv_srr(skb, dev))
			return true;
	}
	return false;
}

} // namespace

extern "C" {

int ip_rcv_route_packet(struct net *net, struct sk_buff *skb, struct net_device *dev);
int ip_rcv_after_prerouting(struct net *net, struct sock *sk, struct sk_buff *skb);
void ip_rcv_sublist(struct list_head *head, struct net_device *dev, struct net *net);
int ip_local_deliver_after_hook(struct net *net, struct sock *sk, struct sk_buff *skb);

// Early demultiplexing, the route, the options and the route-type accounting. A drop
// frees the packet.
int ip_rcv_route_packet(struct net *net, struct sk_buff *skb, struct net_device *dev)
{
	const struct iphdr *iph = ip_hdr(skb);
	struct rtable *rt;
	int err;

	if (READ_ONCE(net->ipv4.sysctl_ip_early_demux) && !skb_dst(skb) && !skb->sk && !ip_is_fragment(iph)) {
		switch (iph->protocol) {
		case IPPROTO_TCP:
			if (READ_ONCE(net->ipv4.sysctl_tcp_early_demux)) {
				tcp_v4_early_demux(skb);
				iph = ip_hdr(skb);
			}
			break;
		case IPPROTO_UDP:
			if (READ_ONCE(net->ipv4.sysctl_udp_early_demux)) {
				err = udp_v4_early_demux(skb);
				if (err)
					goto drop_error;
				iph = ip_hdr(skb);
			}
			break;
		}
	}
	if (!skb_valid_dst(skb)) {
		err = ip_route_input_noref(skb, iph->daddr, iph->saddr, iph->tos, dev);
		if (err)
			goto drop_error;
	}
	if (iph->ihl > 5 && ip_rcv_process_options(skb, dev))
		goto drop;

	rt = skb_rtable(skb);
	if (rt->rt_type == RTN_MULTICAST) {
		__IP_INC_STATS(net, IPSTATS_MIB_INMCASTPKTS);
		__IP_ADD_STATS(net, IPSTATS_MIB_INMCASTOCTETS, skb->len);
	} else if (rt->rt_type == RTN_BROADCAST) {
		__IP_INC_STATS(net, IPSTATS_MIB_INBCASTPKTS);
		__IP_ADD_STATS(net, IPSTATS_MIB_INBCASTOCTETS, skb->len);
	} else if (skb->pkt_type == PACKET_BROADCAST || skb->pkt_type == PACKET_MULTICAST) {
		// A unicast datagram in a link-layer group frame: refused where asked.
		struct in_device *in_dev = __in_dev_get_rcu(dev);
		if (in_dev && IN_DEV_ORCONF(in_dev, DROP_UNICAST_IN_L2_MULTICAST))
			goto drop;
	}
	return NET_RX_SUCCESS;

drop_error:
	if (err == -EXDEV)
		__NET_INC_STATS(net, OMBRI_MIB_IPRPFILTER);
drop:
	kfree_skb(skb);
	return NET_RX_DROP;
}

int ip_rcv_after_prerouting(struct net *net, struct sock *, struct sk_buff *skb)
{
	if (ip_rcv_route_packet(net, skb, skb->dev) == NET_RX_DROP)
		return NET_RX_DROP;
	return dst_input(skb);
}

int ip_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *, struct net_device *)
{
	struct net *net = dev_net(dev);
	skb = ip_rcv_check_header(skb, net);
	if (!skb)
		return NET_RX_DROP;
	return NF_HOOK(NFPROTO_IPV4, NF_INET_PRE_ROUTING, net, nullptr, skb, dev, nullptr, ip_rcv_after_prerouting);
}

} // extern "C"

namespace {

// Hands a run of packets that share a route to it, in order.
void ip_sublist_rcv_finish(struct list_head *head)
{
	struct sk_buff *skb, *next;
	list_for_each_entry_safe(skb, next, head, list) {
		skb_list_del_init(skb);
		dst_input(skb);
	}
}

void ip_list_rcv_finish(struct net *net, struct list_head *head)
{
	struct dst_entry *curr_dst = nullptr;
	struct sk_buff *skb, *next;
	struct list_head sublist;
	INIT_LIST_HEAD(&sublist);
	list_for_each_entry_safe(skb, next, head, list) {
		skb_list_del_init(skb);
		if (ip_rcv_route_packet(net, skb, skb->dev) == NET_RX_DROP)
			continue;
		struct dst_entry *dst = skb_dst(skb);
		if (curr_dst != dst) {
			if (!list_empty(&sublist))
				ip_sublist_rcv_finish(&sublist);
			INIT_LIST_HEAD(&sublist);
			curr_dst = dst;
		}
		list_add_tail(&skb->list, &sublist);
	}
	ip_sublist_rcv_finish(&sublist);
}

} // namespace

extern "C" {

void ip_rcv_sublist(struct list_head *head, struct net_device *dev, struct net *net)
{
	NF_HOOK_LIST(NFPROTO_IPV4, NF_INET_PRE_ROUTING, net, nullptr, head, dev, nullptr, ip_rcv_after_prerouting);
	ip_list_rcv_finish(net, head);
}

void ip_list_rcv(struct list_head *head, struct packet_type *, struct net_device *)
{
	struct net_device *curr_dev = nullptr;
	struct net *curr_net = nullptr;
	struct sk_buff *skb, *next;
	struct list_head sublist;
	INIT_LIST_HEAD(&sublist);
	list_for_each_entry_safe(skb, next, head, list) {
		struct net_device *dev = skb->dev;
		struct net *net = dev_net(dev);
		skb_list_del_init(skb);
		skb = ip_rcv_check_header(skb, net);
		if (!skb)
			continue;
		if (curr_dev != dev || curr_net != net) {
			if (!list_empty(&sublist))
				ip_rcv_sublist(&sublist, curr_dev, curr_net);
			INIT_LIST_HEAD(&sublist);
			curr_dev = dev;
			curr_net = net;
		}
		list_add_tail(&skb->list, &sublist);
	}
	if (!list_empty(&sublist))
		ip_rcv_sublist(&sublist, curr_dev, curr_net);
}

void ip_protocol_deliver_rcu(struct net *net, struct sk_buff *skb, int protocol)
{
	const struct net_protocol *ipprot;
	int raw, ret;

resubmit:
	raw = raw_local_deliver(skb, protocol);
	ipprot = rcu_dereference(inet_protos[protocol & 0xff]);
	if (ipprot) {
		if (!ipprot->no_policy) {
			if (!xfrm4_policy_check(nullptr, XFRM_POLICY_IN, skb)) {
				kfree_skb(skb);
				return;
			}
		}
		// Connection tracking's hold on the packet ends at the transport.
		skb->_nfct = 0;
		ret = ipprot->handler(skb);
		if (ret < 0) {
			protocol = -ret;
			goto resubmit;
		}
		__IP_INC_STATS(net, IPSTATS_MIB_INDELIVERS);
	} else if (!raw) {
		if (xfrm4_policy_check(nullptr, XFRM_POLICY_IN, skb)) {
			__IP_INC_STATS(net, IPSTATS_MIB_INUNKNOWNPROTOS);
			icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PROT_UNREACH, 0);
		}
		kfree_skb(skb);
	} else {
		__IP_INC_STATS(net, IPSTATS_MIB_INDELIVERS);
		consume_skb(skb);
	}
}

int ip_local_deliver_after_hook(struct net *net, struct sock *, struct sk_buff *skb)
{
	__skb_pull(skb, skb_network_header_len(skb));
	// Netfilter may have queued the packet and re-injected it from another context.
	rcu_read_lock();
	ip_protocol_deliver_rcu(net, skb, ip_hdr(skb)->protocol);
	rcu_read_unlock();
	return 0;
}

int ip_local_deliver(struct sk_buff *skb)
{
	struct net *net = dev_net(skb->dev);
	if (ip_is_fragment(ip_hdr(skb))) {
		if (ip_defrag(net, skb, IP_DEFRAG_LOCAL_DELIVER))
			return 0;
	}
	return NF_HOOK(NFPROTO_IPV4, NF_INET_LOCAL_IN, net, nullptr, skb, skb->dev, nullptr,
		       ip_local_deliver_after_hook);
}

// Router-alert sockets are raw sockets, whose local port number is the protocol they
// receive.
int ip_call_ra_chain(struct sk_buff *skb)
{
	u8 protocol = ip_hdr(skb)->protocol;
	struct net_device *dev = skb->dev;
	struct net *net = dev_net(dev);
	struct sock *last = nullptr;
	for (struct ip_ra_chain *ra = rcu_dereference(net->ipv4.ra_chain); ra; ra = rcu_dereference(ra->next)) {
		struct sock *sk = ra->sk;
		if (!sk || sk->sk_num != protocol ||
		    (sk->sk_bound_dev_if && sk->sk_bound_dev_if != dev->ifindex))
			continue;
		if (ip_is_fragment(ip_hdr(skb))) {
			if (ip_defrag(net, skb, IP_DEFRAG_CALL_RA_CHAIN))
				return 1;
		}
		if (last) {
			struct sk_buff *skb2 = skb_clone(skb, GFP_ATOMIC);
			if (skb2)
				raw_rcv(last, skb2);
		}
		last = sk;
	}
	if (last) {
		raw_rcv(last, skb);
		return 1;
	}
	return 0;
}

} // extern "C"
