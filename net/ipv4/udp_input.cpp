// UDP's and UDP-Lite's receive side over IPv4: length and checksum checks, unicast and
// multicast delivery, the encapsulation, filter and policy steps before the socket's
// queue, early demultiplexing, and the handling of ICMP errors about sent datagrams.
#include "route_internal.h"

#include <ombri/bottom_half.h>
#include <ombri/export.h>
#include <ombri/icmp.h>
#include <ombri/igmp.h>
#include <ombri/inet_hashtables.h>
#include <ombri/inetdevice.h>
#include <ombri/netdevice.h>
#include <ombri/protocol.h>
#include <ombri/route.h>
#include <ombri/udp.h>
#include <trace/events/udp.h>

// ICMP's numbers this side reads, until ICMP's own header names them.
#ifndef ICMP_SOURCE_QUENCH
#define ICMP_SOURCE_QUENCH 4
#endif
#ifndef ICMP_PORT_UNREACH
#define ICMP_PORT_UNREACH 3
#endif
#ifndef NR_ICMP_UNREACH
#define NR_ICMP_UNREACH 15
#endif

namespace {

const struct icmphdr *udp_icmp_hdr(const struct sk_buff *skb)
{
	return (const struct icmphdr *)skb_transport_header(skb);
}

// A reference on a route that may be on its way out: none once its count reached 0.
bool udp_dst_hold_safe(struct dst_entry *dst) { return atomic_inc_not_zero(&dst->__refcnt); }

constexpr unsigned int CHECKSUM_BREAK = 76; // short datagrams are verified at once

bool udp_csum_unnecessary(const struct sk_buff *skb)
{
	return skb->ip_summed == CHECKSUM_UNNECESSARY || skb->csum_valid ||
	       (skb->ip_summed == CHECKSUM_PARTIAL && skb_checksum_start_offset(skb) >= 0);
}

// UDP-Lite's coverage: 0 is the whole datagram; below the header or past the packet is an
// error; a shorter one seeds the partial sum with the pseudo header.
int udplite_checksum_init(struct sk_buff *skb, struct udphdr *uh)
{
	if (uh->check == 0)
		return 1; // UDP-Lite always carries a checksum
	u16 cscov = be16_to_cpu(uh->len);
	if (cscov == 0)
		cscov = (u16)skb->len;
	else if (cscov < 8 || cscov > skb->len)
		return 1;
	else if (cscov < skb->len) {
		UDP_SKB_CB(skb)->partial_cov = 1;
		UDP_SKB_CB(skb)->cscov = cscov;
		if (skb->ip_summed == CHECKSUM_COMPLETE)
			skb->ip_summed = CHECKSUM_NONE;
		skb->csum_valid = 0;
	}
	return 0;
}

int udp4_csum_init(struct sk_buff *skb, struct udphdr *uh, int proto)
{
	UDP_SKB_CB(skb)->partial_cov = 0;
	UDP_SKB_CB(skb)->cscov = (u16)skb->len;
	if (proto == IPPROTO_UDPLITE) {
		if (udplite_checksum_init(skb, uh))
			return 1;
		if (UDP_SKB_CB(skb)->partial_cov) {
			skb->csum = udp_csum_pseudo(skb, skb->len, IPPROTO_UDPLITE);
			return 0;
		}
	}
	// A UDP checksum of 0 is no checksum.
	if (proto == IPPROTO_UDP && uh->check == 0) {
		skb->csum_valid = 1;
		return 0;
	}
	// Verified by the device, or built here (looped back, or merged by GRO) with the sum
	// left to a device: the reader need not check it once the header is gone.
	if (udp_csum_unnecessary(skb)) {
		skb->csum_valid = 1;
		return 0;
	}
	__wsum pseudo = udp_csum_pseudo(skb, skb->len, (u8)proto);
	if (skb->ip_summed == CHECKSUM_COMPLETE) {
		if (!csum_fold(csum_add(skb->csum, pseudo))) {
			skb->csum_valid = 1;
			return 0;
		}
		// A sum computed here in software that fails is final; a device's is checked again.
		if (skb->csum_complete_sw)
			return 1;
	}
	skb->csum_valid = 0;
	skb->ip_summed = CHECKSUM_NONE;
	skb->csum = pseudo;
	if (skb->len <= CHECKSUM_BREAK)
		return __skb_checksum_complete(skb) != 0;
	return 0;
}

void udp_csum_error(struct sock *sk, struct sk_buff *skb, bool is_udplite)
{
	struct net *net = sk ? sock_net(sk) : dev_net(skb->dev);
	__UDP_INC_STATS(net, UDP_MIB_CSUMERRORS, is_udplite);
	__UDP_INC_STATS(net, UDP_MIB_INERRORS, is_udplite);
	if (sk)
		atomic_inc(&sk->sk_drops);
	kfree_skb(skb);
}

int udp_sock_queue_final(struct sock *sk, struct sk_buff *skb)
{
	if (inet_sk(sk)->inet_daddr) {
		if (skb->hash && READ_ONCE(sk->sk_rxhash) != skb->hash)
			WRITE_ONCE(sk->sk_rxhash, skb->hash);
		if (skb->napi_id)
			WRITE_ONCE(sk->sk_napi_id, skb->napi_id);
		if (skb->queue_mapping)
			WRITE_ONCE(sk->sk_rx_queue_mapping, (unsigned short)(skb->queue_mapping - 1));
		WRITE_ONCE(sk->sk_incoming_cpu, raw_smp_processor_id());
	} else if (!READ_ONCE(sk->sk_napi_id) && skb->napi_id) {
		WRITE_ONCE(sk->sk_napi_id, skb->napi_id);
	}
	int rc = __udp_enqueue_schedule_skb(sk, skb);
	if (rc < 0) {
		bool is_udplite = udp_is_lite(sk);
		if (rc == -ENOMEM)
			__UDP_INC_STATS(sock_net(sk), UDP_MIB_RCVBUFERRORS, is_udplite);
		__UDP_INC_STATS(sock_net(sk), UDP_MIB_INERRORS, is_udplite);
		kfree_skb(skb);
		trace_udp_fail_queue_rcv_skb(rc, sk);
		return -1;
	}
	return 0;
}

// One datagram: 0 queued or dropped, > 0 resubmit as that protocol.
int udp_sock_queue_one(struct sock *sk, struct sk_buff *skb)
{
	struct udp_sock *up = udp_sk(sk);
	bool is_udplite = udp_is_lite(sk);
	struct net *net = sock_net(sk);

	if (static_branch_unlikely(&udp_encap_needed_key) && up->encap_type) {
		int (*encap_rcv)(struct sock *sk, struct sk_buff *skb) = READ_ONCE(up->encap_rcv);
		if (encap_rcv) {
			if (!udp_csum_unnecessary(skb) && udp_lib_checksum_complete(skb)) {
				udp_csum_error(sk, skb, is_udplite);
				return -1;
			}
			int ret = encap_rcv(sk, skb);
			if (ret <= 0) {
				__UDP_INC_STATS(net, UDP_MIB_INDATAGRAMS, is_udplite);
				return -ret;
			}
		}
	}
	// An application that set a receive coverage takes nothing less.
	if ((up->pcflag & UDPLITE_RECV_CC) && UDP_SKB_CB(skb)->partial_cov) {
		if (up->pcrlen == 0 || UDP_SKB_CB(skb)->cscov < up->pcrlen)
			goto drop;
	}
	if (!xfrm4_policy_check(sk, XFRM_POLICY_IN, skb))
		goto drop;
	if (rcu_access_pointer(sk->sk_filter)) {
		if (!udp_csum_unnecessary(skb) && udp_lib_checksum_complete(skb)) {
			udp_csum_error(sk, skb, is_udplite);
			return -1;
		}
	}
	if (sk_filter_trim_cap(sk, skb, sizeof(struct udphdr)))
		goto drop;
	{
		// The header leaves; a sum still to be checked keeps its bytes, and the coverage
		// counts from the payload on.
		if (!skb->csum_valid && skb->ip_summed == CHECKSUM_NONE)
			skb->csum = csum_partial(skb->data, sizeof(struct udphdr), skb->csum);
		skb_pull_rcsum(skb, sizeof(struct udphdr));
		UDP_SKB_CB(skb)->cscov = (u16)(UDP_SKB_CB(skb)->cscov - sizeof(struct udphdr));
	}
	ipv4_pktinfo_prepare(sk, skb);
	return udp_sock_queue_final(sk, skb);
drop:
	__UDP_INC_STATS(net, UDP_MIB_INERRORS, is_udplite);
	atomic_inc(&sk->sk_drops);
	kfree_skb(skb);
	return -1;
}

// A packet with its socket: the unicast delivery, with the checksum turned into a complete
// one for a socket that asked for it.
int udp4_deliver_unicast(struct sock *sk, struct sk_buff *skb, struct udphdr *uh)
{
	if (inet_sk(sk)->convert_csum && uh->check && !udp_is_lite(sk) &&
	    skb->ip_summed == CHECKSUM_UNNECESSARY && !skb->csum_complete_sw) {
		skb->csum = csum_unfold((__sum16)~csum_tcpudp_magic(ip_hdr(skb)->saddr, ip_hdr(skb)->daddr, skb->len,
								   IPPROTO_UDP, 0));
		skb->ip_summed = CHECKSUM_COMPLETE;
		skb->csum_complete_sw = 1;
	}
	int ret = udp_sock_queue(sk, skb);
	return ret > 0 ? -ret : 0;
}

bool udp4_mcast_match(const struct sock *sk, const struct net *net, unsigned short hnum, __be16 rmt_port,
		      __be32 loc_addr, __be32 rmt_addr, int dif, int sdif)
{
	const struct inet_sock *inet = inet_sk(sk);
	if (!net_eq(sock_net(sk), net) || udp_sk(sk)->udp_port_hash != hnum ||
	    (inet->inet_daddr && inet->inet_daddr != rmt_addr) || (inet->inet_dport != rmt_port && inet->inet_dport) ||
	    (inet->inet_rcv_saddr && inet->inet_rcv_saddr != loc_addr) || sk->sk_ipv6only ||
	    (sk->sk_bound_dev_if && sk->sk_bound_dev_if != dif && sk->sk_bound_dev_if != sdif))
		return false;
	return ip_mc_sf_allow(sk, loc_addr, rmt_addr, dif, sdif);
}

// Every matching socket gets the datagram: clones to all but the first, which gets the
// packet itself, last.
int udp4_deliver_multicast(struct net *net, struct sk_buff *skb, struct udphdr *uh, __be32 saddr, __be32 daddr,
			   struct udp_table *udptable, int proto)
{
	unsigned short hnum = be16_to_cpu(uh->dest);
	struct udp_hslot *hslot = udp_hashslot(udptable, net, hnum);
	unsigned int hash2 = 0, hash2_any = 0;
	bool use_hash2 = hslot->count > 10;
	int dif = skb->dev->ifindex;
	int sdif = 0;
	struct sock *first = nullptr;

	if (use_hash2) {
		hash2_any = ipv4_portaddr_hash(net, cpu_to_be32(INADDR_ANY), hnum) & udptable->mask;
		hash2 = ipv4_portaddr_hash(net, daddr, hnum) & udptable->mask;
start_lookup:
		hslot = &udptable->hash2[hash2];
	}
	{
		struct hlist_node *node;
		for (node = READ_ONCE(hslot->head.first); node; node = READ_ONCE(node->next)) {
			struct sock *sk = use_hash2 ? &container_of(node, struct udp_sock, udp_portaddr_node)->inet.sk
						    : container_of(node, struct sock, sk_node);
			if (!udp4_mcast_match(sk, net, hnum, uh->source, daddr, saddr, dif, sdif))
				continue;
			if (!first) {
				first = sk;
				continue;
			}
			struct sk_buff *nskb = skb_clone(skb, GFP_ATOMIC);
			if (unlikely(!nskb)) {
				atomic_inc(&sk->sk_drops);
				__UDP_INC_STATS(net, UDP_MIB_RCVBUFERRORS, proto == IPPROTO_UDPLITE);
				__UDP_INC_STATS(net, UDP_MIB_INERRORS, proto == IPPROTO_UDPLITE);
				continue;
			}
			if (udp_sock_queue(sk, nskb) > 0)
				consume_skb(nskb);
		}
	}
	// Then the wildcard address's chain, when it is another.
	if (use_hash2 && hash2 != hash2_any) {
		hash2 = hash2_any;
		goto start_lookup;
	}
	if (first) {
		if (udp_sock_queue(first, skb) > 0)
			consume_skb(skb);
	} else {
		kfree_skb(skb);
		__UDP_INC_STATS(net, UDP_MIB_IGNOREDMULTI, proto == IPPROTO_UDPLITE);
	}
	return 0;
}

int udp4_input(struct sk_buff *skb, struct udp_table *udptable, int proto)
{
	struct net *net = dev_net(skb->dev);
	struct rtable *rt = skb_rtable(skb);
	bool is_udplite = proto == IPPROTO_UDPLITE;
	struct udphdr *uh;
	__be32 saddr, daddr;
	unsigned short ulen;
	struct sock *sk;

	if (!pskb_may_pull(skb, sizeof(struct udphdr)))
		goto drop;
	uh = udp_hdr(skb);
	ulen = be16_to_cpu(uh->len);
	saddr = ip_hdr(skb)->saddr;
	daddr = ip_hdr(skb)->daddr;
	if (ulen > skb->len)
		goto short_packet;
	if (proto == IPPROTO_UDP) {
		if (ulen < sizeof(*uh) || pskb_trim_rcsum(skb, ulen))
			goto short_packet;
		uh = udp_hdr(skb);
	}
	if (udp4_csum_init(skb, uh, proto))
		goto csum_error;

	sk = skb->sk;
	if (sk && skb->destructor == sock_edemux) {
		// Early demultiplexing found the socket: its reference moves from the packet to us.
		skb->sk = nullptr;
		skb->destructor = nullptr;
		struct dst_entry *dst = skb_dst(skb);
		if (unlikely(rcu_dereference(sk->sk_rx_dst) != dst))
			udp_sk_rx_dst_set(sk, dst);
		int ret = udp4_deliver_unicast(sk, skb, uh);
		sock_put(sk);
		return ret;
	}
	if (rt && (rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST)))
		return udp4_deliver_multicast(net, skb, uh, saddr, daddr, udptable, proto);

	{
		int dif = rt && rt->rt_iif ? rt->rt_iif : skb->skb_iif;
		sk = __udp4_lib_lookup(net, saddr, uh->source, daddr, uh->dest, dif, 0, udptable, skb);
	}
	if (sk)
		return udp4_deliver_unicast(sk, skb, uh);

	if (!xfrm4_policy_check(nullptr, XFRM_POLICY_IN, skb))
		goto drop;
	if (!udp_csum_unnecessary(skb) && udp_lib_checksum_complete(skb))
		goto csum_error;
	__UDP_INC_STATS(net, UDP_MIB_NOPORTS, is_udplite);
	icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0);
	// A datagram nobody listens for is a normal end, not a drop.
	kfree_skb(skb);
	return 0;

short_packet:
	goto drop;
csum_error:
	__UDP_INC_STATS(net, UDP_MIB_CSUMERRORS, is_udplite);
drop:
	__UDP_INC_STATS(net, UDP_MIB_INERRORS, is_udplite);
	kfree_skb(skb);
	return 0;
}

// The only socket a multicast datagram can reach, or none when two could.
struct sock *udp4_early_demux_mcast(struct net *net, __be16 loc_port, __be32 loc_addr, __be16 rmt_port,
				    __be32 rmt_addr, int dif, int sdif)
{
	unsigned short hnum = be16_to_cpu(loc_port);
	struct udp_hslot *hslot = udp_hashslot(&udp_table, net, hnum);
	if (hslot->count > 10)
		return nullptr;
	struct sock *result = nullptr;
	struct sock *sk;
	hlist_for_each_entry_rcu(sk, &hslot->head, sk_node) {
		if (udp4_mcast_match(sk, net, hnum, rmt_port, loc_addr, rmt_addr, dif, sdif)) {
			if (result)
				return nullptr;
			result = sk;
		}
	}
	return result;
}

struct sock *udp4_early_demux_unicast(struct net *net, __be16 loc_port, __be32 loc_addr, __be16 rmt_port,
				      __be32 rmt_addr, int dif, int sdif)
{
	unsigned short hnum = be16_to_cpu(loc_port);
	unsigned int hash2 = ipv4_portaddr_hash(net, loc_addr, hnum);
	struct udp_hslot *hslot2 = udp_hashslot2(&udp_table, hash2);
	// Only the chain's first socket, and only on an exact match of the four-tuple.
	struct hlist_node *node = READ_ONCE(hslot2->head.first);
	if (!node)
		return nullptr;
	struct udp_sock *up = container_of(node, struct udp_sock, udp_portaddr_node);
	struct sock *sk = &up->inet.sk;
	struct inet_sock *inet = inet_sk(sk);
	if (net_eq(sock_net(sk), net) && up->udp_port_hash == hnum && inet->inet_daddr == rmt_addr &&
	    inet->inet_dport == rmt_port && inet->inet_rcv_saddr == loc_addr && !sk->sk_ipv6only &&
	    (!sk->sk_bound_dev_if || sk->sk_bound_dev_if == dif || sk->sk_bound_dev_if == sdif))
		return sk;
	return nullptr;
}

int udp4_err_common(struct sk_buff *skb, u32 info, struct udp_table *udptable)
{
	struct inet_sock *inet;
	const struct iphdr *iph = (const struct iphdr *)skb->data;
	struct udphdr *uh = (struct udphdr *)(skb->data + (iph->ihl << 2));
	const int type = udp_icmp_hdr(skb)->type;
	const int code = udp_icmp_hdr(skb)->code;
	bool tunnel = false;
	struct sock *sk;
	int harderr;
	int err;
	struct net *net = dev_net(skb->dev);

	sk = __udp4_lib_lookup(net, iph->daddr, uh->dest, iph->saddr, uh->source, skb->dev->ifindex, 0, udptable,
			       nullptr);
	if (!sk || udp_sk(sk)->encap_type) {
		// Perhaps a tunnel's datagram: ask the encapsulation whether it is its own.
		sk = nullptr;
		if (static_branch_unlikely(&udp_encap_needed_key)) {
			int network_offset = skb_network_offset(skb);
			int transport_offset = skb_transport_offset(skb);
			skb_set_network_header(skb, (int)((u8 *)iph - skb->data));
			skb_set_transport_header(skb, (int)((u8 *)uh - skb->data));
			struct sock *s = __udp4_lib_lookup(net, iph->daddr, uh->source, iph->saddr, uh->dest,
							   skb->dev->ifindex, 0, udptable, nullptr);
			if (s) {
				int (*lookup)(struct sock *sk, struct sk_buff *skb) = READ_ONCE(udp_sk(s)->encap_err_lookup);
				if (lookup && !lookup(s, skb))
					sk = s;
			}
			skb_set_network_header(skb, network_offset);
			skb_set_transport_header(skb, transport_offset);
		}
		if (!sk) {
			SNMP_ADD_STATS_BH(net->mib.icmp_statistics, ICMP_MIB_INERRORS, 1);
			return -ENOENT;
		}
		tunnel = true;
	}

	err = 0;
	harderr = 0;
	inet = inet_sk(sk);
	switch (type) {
	default:
	case ICMP_TIME_EXCEEDED:
		err = EHOSTUNREACH;
		break;
	case ICMP_SOURCE_QUENCH:
		goto out;
	case ICMP_PARAMETERPROB:
		err = EPROTO;
		harderr = 1;
		break;
	case ICMP_DEST_UNREACH:
		if (code == ICMP_FRAG_NEEDED) {
			ipv4_sk_update_pmtu(skb, sk, info);
			if (inet->pmtudisc != IP_PMTUDISC_DONT) {
				err = EMSGSIZE;
				harderr = 1;
				break;
			}
			goto out;
		}
		err = EHOSTUNREACH;
		if (code <= NR_ICMP_UNREACH) {
			harderr = icmp_err_convert[code].fatal;
			err = icmp_err_convert[code].errno_;
		}
		break;
	case ICMP_REDIRECT:
		ipv4_sk_redirect(skb, sk);
		goto out;
	}

	// Tunnels report nothing to their socket.
	if (tunnel)
		goto out;
	if (!inet->recverr) {
		if (!harderr || sk->sk_state != TCP_ESTABLISHED)
			goto out;
	} else {
		ip_icmp_error(sk, skb, err, uh->dest, info, (u8 *)(uh + 1));
	}
	sk->sk_err = err;
	sk->sk_error_report(sk);
out:
	return 0;
}

} // namespace

extern "C" {

int udp_lib_checksum_complete(struct sk_buff *skb)
{
	if (UDP_SKB_CB(skb)->partial_cov)
		return __skb_checksum_complete_head(skb, UDP_SKB_CB(skb)->cscov) != 0;
	return __skb_checksum_complete(skb) != 0;
}
EXPORT_SYMBOL(udp_lib_checksum_complete);

bool udp_sk_rx_dst_set(struct sock *sk, struct dst_entry *dst)
{
	if (udp_dst_hold_safe(dst)) {
		struct dst_entry *old = xchg((struct dst_entry **)&sk->sk_rx_dst, dst);
		dst_release(old);
		return old != dst;
	}
	return false;
}
EXPORT_SYMBOL(udp_sk_rx_dst_set);

int udp_sock_queue(struct sock *sk, struct sk_buff *skb)
{
	struct udp_sock *up = udp_sk(sk);
	bool gso = skb_is_gso(skb);
	bool refused = gso && (((skb_shinfo(skb)->gso_type & SKB_GSO_UDP_L4) && !up->accept_udp_l4) ||
			       ((skb_shinfo(skb)->gso_type & SKB_GSO_FRAGLIST) && !up->accept_udp_fraglist));
	if (!refused)
		return udp_sock_queue_one(sk, skb);

	// An aggregate the socket does not take: cut back into datagrams.
	netdev_features_t features = NETIF_F_SG;
	if (!inet_sk(sk)->convert_csum)
		features |= NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM;
	if (skb->pkt_type == PACKET_LOOPBACK)
		skb->ip_summed = CHECKSUM_PARTIAL;
	int segs_count = skb_shinfo(skb)->gso_segs ? skb_shinfo(skb)->gso_segs : 1;
	__skb_push(skb, (unsigned int)(-skb_mac_offset(skb)));
	struct sk_buff *segs = __skb_gso_segment(skb, features, false);
	if (IS_ERR_OR_NULL(segs)) {
		atomic_add(segs_count, &sk->sk_drops);
		__UDP_ADD_STATS(sock_net(sk), UDP_MIB_INERRORS, segs_count, udp_is_lite(sk));
		kfree_skb(skb);
		return 0;
	}
	consume_skb(skb);
	struct sk_buff *next;
	for (skb = segs; skb; skb = next) {
		next = skb->next;
		skb->next = nullptr;
		__skb_pull(skb, skb_transport_offset(skb));
		int ret = udp_sock_queue_one(sk, skb);
		if (ret > 0)
			ip_protocol_deliver_rcu(dev_net(skb->dev), skb, ret);
	}
	return 0;
}
EXPORT_SYMBOL(udp_sock_queue);

int udp_rcv(struct sk_buff *skb) { return udp4_input(skb, &udp_table, IPPROTO_UDP); }

int udplite_input(struct sk_buff *skb) { return udp4_input(skb, &udplite_table, IPPROTO_UDPLITE); }

int udp_err(struct sk_buff *skb, u32 info) { return udp4_err_common(skb, info, &udp_table); }

int udplite_icmp_err(struct sk_buff *skb, u32 info) { return udp4_err_common(skb, info, &udplite_table); }

int udp_v4_early_demux(struct sk_buff *skb)
{
	struct net *net = dev_net(skb->dev);
	struct in_device *in_dev = nullptr;
	struct sock *sk = nullptr;
	int dif = skb->dev->ifindex;
	int sdif = 0;
	int ours;

	if (!pskb_may_pull(skb, skb_transport_offset(skb) + sizeof(struct udphdr)))
		return 0;
	const struct iphdr *iph = ip_hdr(skb);
	struct udphdr *uh = udp_hdr(skb);

	if (skb->pkt_type == PACKET_MULTICAST) {
		in_dev = __in_dev_get_rcu(skb->dev);
		if (!in_dev)
			return 0;
		ours = ip_check_mc_rcu(in_dev, iph->daddr, iph->saddr, iph->protocol);
		if (!ours)
			return 0;
		sk = udp4_early_demux_mcast(net, uh->dest, iph->daddr, uh->source, iph->saddr, dif, sdif);
	} else if (skb->pkt_type == PACKET_HOST) {
		sk = udp4_early_demux_unicast(net, uh->dest, iph->daddr, uh->source, iph->saddr, dif, sdif);
	}
	if (!sk || !refcount_inc_not_zero(&sk->sk_refcnt))
		return 0;
	skb->sk = sk;
	skb->destructor = sock_edemux;
	struct dst_entry *dst = rcu_dereference(sk->sk_rx_dst);
	if (dst)
		dst = dst_check(dst, 0);
	if (dst) {
		// The socket's route is only borrowed: the packet must not release it.
		skb_dst_set_noref(skb, dst);
		if (!inet_sk(sk)->inet_daddr && in_dev) {
			u32 itag = 0;
			return ip_mc_validate_source(skb, iph->daddr, iph->saddr, iph->tos & IPTOS_RT_MASK, skb->dev,
						     in_dev, &itag);
		}
	}
	return 0;
}

void udp_sock_destroy(struct sock *sk)
{
	struct udp_sock *up = udp_sk(sk);
	bool slow = lock_sock_fast(sk);
	sock_set_flag(sk, SOCK_DEAD);
	udp_flush_pending_frames(sk);
	unlock_sock_fast(sk, slow);
	if (static_branch_unlikely(&udp_encap_needed_key)) {
		if (up->encap_type) {
			void (*encap_destroy)(struct sock *sk) = READ_ONCE(up->encap_destroy);
			if (encap_destroy)
				encap_destroy(sk);
		}
		if (up->encap_enabled)
			udp_encap_disable();
	}
}

} // extern "C"
