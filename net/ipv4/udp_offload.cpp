// UDP's entry in IPv4's offload table: cutting a datagram built with a segment size into
// datagrams with their own lengths and sums, software fragmentation of the old
// fragmentation offload, and on receive the merging of one flow's datagrams for sockets
// that take them (UDP_GRO) or into a fragment list, with tunnel sockets' own hooks.
#include <ombri/export.h>
#include <ombri/netdevice.h>
#include <ombri/protocol.h>
#include <ombri/route.h>
#include <ombri/udp.h>

namespace {

constexpr unsigned int UDP_GRO_CNT_MAX = 64;

// A sum in the 16-bit one's complement, as a header field holds it.
__sum16 csum16_add(__sum16 csum, __be16 addend)
{
	u32 res = (u32)csum + (u32)addend;
	res = (res & 0xffff) + (res >> 16);
	return (__sum16)(res + (res >> 16));
}
__sum16 csum16_sub(__sum16 csum, __be16 addend) { return csum16_add(csum, (__be16)~addend); }

// The whole sum of a segment from its transport header, seeded with the pseudo header's.
__sum16 gso_segment_sum(struct sk_buff *seg, __sum16 seed)
{
	int off = skb_transport_offset(seg);
	__wsum sum = skb_checksum(seg, off, (int)seg->len - off, 0);
	return csum_fold(csum_add(sum, csum_unfold((__sum16)~seed)));
}

// Puts a segment's length and the adjusted sum in place, completing the sum in software
// unless the device completes it.
void udp_gso_fix_segment(struct sk_buff *seg, __be16 newlen)
{
	struct udphdr *uh = udp_hdr(seg);
	__sum16 check = csum16_add(csum16_sub(uh->check, uh->len), newlen);
	uh->len = newlen;
	uh->check = check;
	if (seg->ip_summed == CHECKSUM_PARTIAL) {
		SKB_GSO_CB(seg)->csum = csum_unfold((__sum16)~check);
		SKB_GSO_CB(seg)->csum_start = (u16)(skb_checksum_start(seg) - seg->head);
	} else {
		// The field holds the pseudo header's sum; the segment's bytes fold over it.
		uh->check = 0;
		__sum16 sum = gso_segment_sum(seg, (__sum16)~check);
		uh->check = sum ? sum : CSUM_MANGLED_0;
	}
}

// Gives a listed segment the first one's addresses and ports, patching both sums.
void udp4_flist_fix_addr(struct sk_buff *seg, const struct iphdr *iph0, const struct udphdr *uh0)
{
	struct iphdr *iph = ip_hdr(seg);
	struct udphdr *uh = udp_hdr(seg);
	if (iph->saddr == iph0->saddr && iph->daddr == iph0->daddr && uh->source == uh0->source &&
	    uh->dest == uh0->dest)
		return;
	if (uh->check) {
		__wsum d = csum_sub(csum_add(0, iph0->saddr), iph->saddr);
		d = csum_add(d, csum_sub(iph0->daddr, iph->daddr));
		d = csum_add(d, csum_sub((__wsum)uh0->source, (__wsum)uh->source));
		d = csum_add(d, csum_sub((__wsum)uh0->dest, (__wsum)uh->dest));
		__sum16 c = csum_fold(csum_add(csum_unfold((__sum16)~uh->check), d));
		c = (__sum16)~c;
		uh->check = c ? c : CSUM_MANGLED_0;
	}
	iph->saddr = iph0->saddr;
	iph->daddr = iph0->daddr;
	uh->source = uh0->source;
	uh->dest = uh0->dest;
	ip_send_check(iph);
}

struct sk_buff *udp_gso_segment_list(struct sk_buff *skb, netdev_features_t features, bool is_ipv6)
{
	unsigned int mss = skb_shinfo(skb)->gso_size;
	skb = skb_segment_list(skb, features, (unsigned int)(skb_network_header(skb) - skb_mac_header(skb)));
	if (IS_ERR(skb))
		return skb;
	udp_hdr(skb)->len = cpu_to_be16((u16)(sizeof(struct udphdr) + mss));
	if (is_ipv6 || !skb->next)
		return skb;
	const struct iphdr *iph0 = ip_hdr(skb);
	const struct udphdr *uh0 = udp_hdr(skb);
	for (struct sk_buff *seg = skb->next; seg; seg = seg->next)
		udp4_flist_fix_addr(seg, iph0, uh0);
	return skb;
}

struct sk_buff *udp_gro_receive_segment(struct list_head *head, struct sk_buff *skb)
{
	struct udphdr *uh = udp_hdr(skb);
	struct sk_buff *pp = nullptr;
	struct sk_buff *p;
	unsigned int ulen;

	// Segments need their sums, as on the way out.
	if (!uh->check) {
		NAPI_GRO_CB(skb)->flush = 1;
		return nullptr;
	}
	ulen = be16_to_cpu(uh->len);
	if (ulen <= sizeof(*uh) || ulen != skb_gro_len(skb)) {
		NAPI_GRO_CB(skb)->flush = 1;
		return nullptr;
	}
	skb_gro_pull(skb, sizeof(struct udphdr));
	skb_gro_postpull_rcsum(skb, uh, sizeof(struct udphdr));

	list_for_each_entry(p, head, list) {
		if (!NAPI_GRO_CB(p)->same_flow)
			continue;
		struct udphdr *uh2 = udp_hdr(p);
		if (*(u32 *)&uh->source != *(u32 *)&uh2->source) {
			NAPI_GRO_CB(p)->same_flow = 0;
			continue;
		}
		if (NAPI_GRO_CB(skb)->is_flist != NAPI_GRO_CB(p)->is_flist) {
			NAPI_GRO_CB(skb)->flush = 1;
			return p;
		}
		// A longer datagram than the held one's segments starts a packet of its own.
		if (ulen > be16_to_cpu(uh2->len)) {
			pp = p;
		} else {
			int ret;
			if (NAPI_GRO_CB(skb)->is_flist) {
				if (!pskb_may_pull(skb, skb_gro_offset(skb)) || skb->ip_summed != p->ip_summed ||
				    skb->csum_level != p->csum_level) {
					NAPI_GRO_CB(skb)->flush = 1;
					return nullptr;
				}
				ret = skb_gro_receive_list(p, skb);
			} else {
				skb_gro_postpull_rcsum(skb, uh, sizeof(struct udphdr));
				ret = skb_gro_receive(p, skb);
			}
			if (ret || ulen != be16_to_cpu(uh2->len) || NAPI_GRO_CB(p)->count >= UDP_GRO_CNT_MAX)
				pp = p;
		}
		return pp;
	}
	// No held packet of this flow: this one is held.
	return nullptr;
}

} // namespace

extern "C" {

struct sk_buff *__udp_gso_segment(struct sk_buff *gso_skb, netdev_features_t features, bool is_ipv6)
{
	if (skb_shinfo(gso_skb)->gso_type & SKB_GSO_FRAGLIST)
		return udp_gso_segment_list(gso_skb, features, is_ipv6);

	unsigned int mss = skb_shinfo(gso_skb)->gso_size;
	if (gso_skb->len <= sizeof(struct udphdr) + mss)
		return (struct sk_buff *)ERR_PTR(-EINVAL);
	struct sock *sk = gso_skb->sk;
	skb_pull(gso_skb, sizeof(struct udphdr));
	// The socket's write memory is settled once below, not charged to the last segment.
	bool copy_dtor = gso_skb->destructor == sock_wfree;
	if (copy_dtor)
		gso_skb->destructor = nullptr;
	struct sk_buff *segs = skb_segment(gso_skb, features);
	if (IS_ERR_OR_NULL(segs)) {
		if (copy_dtor)
			gso_skb->destructor = sock_wfree;
		return segs;
	}
	if (skb_is_gso(segs))
		mss *= skb_shinfo(segs)->gso_segs;
	skb_shinfo(segs)->tskey = skb_shinfo(gso_skb)->tskey;
	skb_shinfo(segs)->tx_flags |=
		skb_shinfo(gso_skb)->tx_flags & (SKBTX_HW_TSTAMP | SKBTX_SW_TSTAMP | SKBTX_SCHED_TSTAMP);

	unsigned int sum_truesize = 0;
	__be16 newlen = cpu_to_be16((u16)(sizeof(struct udphdr) + mss));
	struct sk_buff *seg;
	for (seg = segs; seg; seg = seg->next) {
		if (copy_dtor) {
			seg->destructor = sock_wfree;
			seg->sk = sk;
			sum_truesize += seg->truesize;
		}
		if (!seg->next)
			break;
		udp_gso_fix_segment(seg, newlen);
	}
	// The last one carries what is left.
	udp_gso_fix_segment(seg, cpu_to_be16((u16)(skb_tail_pointer(seg) - skb_transport_header(seg) + seg->data_len)));

	if (copy_dtor) {
		int delta = (int)sum_truesize - (int)gso_skb->truesize;
		if (likely(delta >= 0))
			refcount_add(delta, &sk->sk_wmem_alloc);
		else
			WARN_ON_ONCE(refcount_sub_and_test(-delta, &sk->sk_wmem_alloc));
	}
	return segs;
}
EXPORT_SYMBOL_GPL(__udp_gso_segment);

struct sk_buff *udp4_offload_segment(struct sk_buff *skb, netdev_features_t features)
{
	// Tunnel packets are cut around their inner segments once the inner offloads exist;
	// until then they are refused like any type this entry does not know.
	if (skb->encapsulation && (skb_shinfo(skb)->gso_type & (SKB_GSO_UDP_TUNNEL | SKB_GSO_UDP_TUNNEL_CSUM)))
		return (struct sk_buff *)ERR_PTR(-EPROTONOSUPPORT);
	if (!(skb_shinfo(skb)->gso_type & (SKB_GSO_UDP | SKB_GSO_UDP_L4)))
		return (struct sk_buff *)ERR_PTR(-EINVAL);
	if (!pskb_may_pull(skb, sizeof(struct udphdr)))
		return (struct sk_buff *)ERR_PTR(-EINVAL);
	if (skb_shinfo(skb)->gso_type & SKB_GSO_UDP_L4)
		return __udp_gso_segment(skb, features, false);

	// The old fragmentation offload: the whole datagram's sum here, then IP fragments.
	unsigned int mss = skb_shinfo(skb)->gso_size;
	if (unlikely(skb->len <= mss))
		return (struct sk_buff *)ERR_PTR(-EINVAL);
	struct udphdr *uh = udp_hdr(skb);
	const struct iphdr *iph = ip_hdr(skb);
	uh->check = 0;
	int off = skb_transport_offset(skb);
	__wsum csum = skb_checksum(skb, off, (int)skb->len - off, 0);
	uh->check = csum_tcpudp_magic(iph->saddr, iph->daddr, skb->len - (unsigned int)off, IPPROTO_UDP, csum);
	if (uh->check == 0)
		uh->check = CSUM_MANGLED_0;
	skb->ip_summed = CHECKSUM_UNNECESSARY;
	if (!skb->encap_hdr_csum)
		features |= NETIF_F_HW_CSUM;
	return skb_segment(skb, features);
}

struct sk_buff *udp_gro_receive(struct list_head *head, struct sk_buff *skb, struct udphdr *uh, struct sock *sk)
{
	struct sk_buff *pp = nullptr;
	struct sk_buff *p;
	int flush = 1;

	NAPI_GRO_CB(skb)->is_flist = 0;
	if (!sk || !udp_sk(sk)->gro_receive) {
		if (skb->dev->features & NETIF_F_GRO_FRAGLIST)
			NAPI_GRO_CB(skb)->is_flist = sk ? !udp_sk(sk)->gro_enabled : 1;
		if ((sk && udp_sk(sk)->gro_enabled) || NAPI_GRO_CB(skb)->is_flist)
			return call_gro_receive(udp_gro_receive_segment, head, skb);
		// Passed up as it came.
		NAPI_GRO_CB(skb)->flush = 1;
		return nullptr;
	}

	if (NAPI_GRO_CB(skb)->encap_mark ||
	    (uh->check && skb->ip_summed != CHECKSUM_PARTIAL && NAPI_GRO_CB(skb)->csum_cnt == 0 &&
	     !NAPI_GRO_CB(skb)->csum_valid))
		goto out;
	// One tunnel layer at a time.
	NAPI_GRO_CB(skb)->encap_mark = 1;
	flush = 0;
	list_for_each_entry(p, head, list) {
		if (!NAPI_GRO_CB(p)->same_flow)
			continue;
		// The held packet's UDP header sits where this one's does.
		struct udphdr *uh2 = (struct udphdr *)(p->data + ((u8 *)uh - skb->data));
		if (*(u32 *)&uh->source != *(u32 *)&uh2->source || (!uh->check ^ !uh2->check)) {
			NAPI_GRO_CB(p)->same_flow = 0;
			continue;
		}
	}
	skb_gro_pull(skb, sizeof(struct udphdr));
	skb_gro_postpull_rcsum(skb, uh, sizeof(struct udphdr));
	{
		struct sock *tsk = sk;
		if (unlikely(gro_recursion_inc_test(skb))) {
			NAPI_GRO_CB(skb)->flush |= 1;
			pp = nullptr;
		} else {
			pp = udp_sk(tsk)->gro_receive(tsk, head, skb);
		}
	}
out:
	NAPI_GRO_CB(skb)->flush |= flush;
	return pp;
}
EXPORT_SYMBOL(udp_gro_receive);

struct sk_buff *udp4_offload_gro_receive(struct list_head *head, struct sk_buff *skb)
{
	unsigned int off = skb_gro_offset(skb);
	unsigned int hlen = off + sizeof(struct udphdr);
	struct udphdr *uh;
	if (!skb_gro_header_hard(skb, hlen)) {
		uh = (struct udphdr *)skb_gro_header_fast(skb, off);
	} else {
		uh = (struct udphdr *)skb_gro_header_slow(skb, hlen, off);
		if (unlikely(!uh)) {
			NAPI_GRO_CB(skb)->flush = 1;
			return nullptr;
		}
	}
	if (NAPI_GRO_CB(skb)->flush)
		goto skip;
	{
		// A sum of 0 is none; a wrong one flushes.
		const struct iphdr *iph = ip_hdr(skb);
		if (uh->check && !NAPI_GRO_CB(skb)->csum_valid && skb->ip_summed != CHECKSUM_UNNECESSARY) {
			__wsum pseudo = csum_tcpudp_nofold(iph->saddr, iph->daddr, skb_gro_len(skb), IPPROTO_UDP, 0);
			__wsum sum = skb->ip_summed == CHECKSUM_COMPLETE ? NAPI_GRO_CB(skb)->csum
									 : skb_checksum(skb, (int)off, (int)skb_gro_len(skb), 0);
			if (csum_fold(csum_add(sum, pseudo))) {
				NAPI_GRO_CB(skb)->flush = 1;
				return nullptr;
			}
			NAPI_GRO_CB(skb)->csum_valid = 1;
			NAPI_GRO_CB(skb)->csum = sum;
		}
	}
skip:
	NAPI_GRO_CB(skb)->is_ipv6 = 0;
	struct sock *sk = nullptr;
	rcu_read_lock();
	if (static_branch_unlikely(&udp_encap_needed_key))
		sk = udp4_lib_lookup_skb(skb, uh->source, uh->dest);
	struct sk_buff *pp = udp_gro_receive(head, skb, uh, sk);
	rcu_read_unlock();
	return pp;
}

int udp_gro_complete(struct sk_buff *skb, int nhoff,
		     struct sock *(*lookup)(struct sk_buff *skb, __be16 sport, __be16 dport))
{
	struct udphdr *uh = (struct udphdr *)(skb->data + nhoff);
	int err = -ENOSYS;
	uh->len = cpu_to_be16((u16)(skb->len - (unsigned int)nhoff));
	rcu_read_lock();
	struct sock *sk = lookup(skb, uh->source, uh->dest);
	if (sk && udp_sk(sk)->gro_complete) {
		skb_shinfo(skb)->gso_type = uh->check ? SKB_GSO_UDP_TUNNEL_CSUM : SKB_GSO_UDP_TUNNEL;
		skb->encapsulation = 1;
		err = udp_sk(sk)->gro_complete(sk, skb, nhoff + (int)sizeof(struct udphdr));
	} else {
		skb->csum_start = (u16)((unsigned char *)uh - skb->head);
		skb->csum_offset = offsetof(struct udphdr, check);
		skb->ip_summed = CHECKSUM_PARTIAL;
		skb_shinfo(skb)->gso_segs = NAPI_GRO_CB(skb)->count;
		skb_shinfo(skb)->gso_type |= SKB_GSO_UDP_L4;
		if (skb->encapsulation)
			skb->inner_transport_header = skb->transport_header;
		err = 0;
	}
	rcu_read_unlock();
	if (skb->remcsum_offload)
		skb_shinfo(skb)->gso_type |= SKB_GSO_TUNNEL_REMCSUM;
	return err;
}
EXPORT_SYMBOL(udp_gro_complete);

int udp4_offload_gro_complete(struct sk_buff *skb, int nhoff)
{
	const struct iphdr *iph = ip_hdr(skb);
	struct udphdr *uh = (struct udphdr *)(skb->data + nhoff);
	if (NAPI_GRO_CB(skb)->is_flist) {
		uh->len = cpu_to_be16((u16)(skb->len - (unsigned int)nhoff));
		skb_shinfo(skb)->gso_type |= SKB_GSO_FRAGLIST | SKB_GSO_UDP_L4;
		skb_shinfo(skb)->gso_segs = NAPI_GRO_CB(skb)->count;
		if (skb->ip_summed == CHECKSUM_UNNECESSARY) {
			if (skb->csum_level < 3)
				skb->csum_level++;
		} else {
			skb->ip_summed = CHECKSUM_UNNECESSARY;
			skb->csum_level = 0;
		}
		return 0;
	}
	if (uh->check)
		uh->check = (__sum16)~csum_tcpudp_magic(iph->saddr, iph->daddr, skb->len - (unsigned int)nhoff,
							 IPPROTO_UDP, 0);
	return udp_gro_complete(skb, nhoff, udp4_lib_lookup_skb);
}

} // extern "C"

namespace {

const struct net_offload udpv4_offload = {
	.callbacks =
		{
			.gso_segment = udp4_offload_segment,
			.gro_receive = udp4_offload_gro_receive,
			.gro_complete = udp4_offload_gro_complete,
		},
	.flags = 0,
};

} // namespace

extern "C" int udpv4_offload_init(void) { return inet_add_offload(&udpv4_offload, IPPROTO_UDP); }
