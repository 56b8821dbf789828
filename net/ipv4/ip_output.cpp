// IPv4 output: the local-out step that completes a built header, the two output
// operations of IPv4 routes (unicast, and multicast or broadcast with its loop-back copy),
// and the finishing stage they share: the cgroup egress filter, the hand-back to an IPsec
// transform, the choice between direct transmission, software segmentation and
// fragmentation by the path MTU, and the neighbour step that queues the packet on the
// device. Fragmentation sends the members of a prepared list as they are (the fast path)
// or copies the payload into new buffers (the slow path).
#include <ombri/bpf-cgroup.h>
#include <ombri/dst.h>
#include <ombri/err.h>
#include <ombri/icmp.h>
#include <ombri/inet_sock.h>
#include <ombri/ip.h>
#include <ombri/neighbour.h>
#include <ombri/net_namespace.h>
#include <ombri/netdevice.h>
#include <ombri/netfilter.h>
#include <ombri/rcupdate.h>
#include <ombri/bottom_half.h>
#include <ombri/random.h>
#include <ombri/route.h>
#include <ombri/sock.h>
#include <uapi/ombri/bpf.h>
#include <uapi/ombri/if_ether.h>
#include <uapi/ombri/in.h>

namespace {

int ip_output_to_neighbour(struct net *net, struct sock *sk, struct sk_buff *skb);
int ip_output_mtu_dispatch(struct net *net, struct sock *sk, struct sk_buff *skb);

// The cgroup egress programs, behind their static switch: NET_XMIT_SUCCESS, NET_XMIT_CN
// or a drop verdict.
int ip_output_cgroup_verdict(struct sock *sk, struct sk_buff *skb)
{
	// The programs run only for the packet's own full socket. No socket, one that differs from
	// skb->sk, or a request or time-wait socket passes as NET_XMIT_SUCCESS unfiltered.
	if (!cgroup_bpf_enabled || !sk || sk != skb->sk || !sk_fullsock(sk))
		return NET_XMIT_SUCCESS;
	return __cgroup_bpf_run_filter_skb(sk, skb, BPF_CGROUP_INET_EGRESS);
}

// The next hop's neighbour, with a reference: the gateway, or the destination itself on a
// link. Loop-back and point-to-point devices share one entry under key 0.
struct neighbour *ip_neigh_for_gw(struct rtable *rt, struct sk_buff *skb, bool *is_v6gw)
{
	struct net_device *dev = rt->dst.dev;
	struct neighbour *n;
	*is_v6gw = false;
	if (rt->rt_gw_family == AF_INET6) {
		// The slot may be empty, which ends as an error pointer. The acquire load makes the
		// table's contents visible together with its address.
		struct neigh_table *tbl = __atomic_load_n(&neigh_table_slots[NEIGH_ND_TABLE], __ATOMIC_ACQUIRE);
		if (!tbl)
			return (struct neighbour *)ERR_PTR(-EAFNOSUPPORT);
		*is_v6gw = true;
		n = neigh_lookup(tbl, &rt->rt_gw6, dev);
		// Both ways give the caller a counted reference. Creation can also return an error
		// pointer, which is why ip_output_to_neighbour tests with IS_ERR_OR_NULL.
		return n ? n : __neigh_create(tbl, &rt->rt_gw6, dev, true);
	}
	struct neigh_table *tbl = __atomic_load_n(&neigh_table_slots[NEIGH_ARP_TABLE], __ATOMIC_ACQUIRE);
	if (!tbl)
		return (struct neighbour *)ERR_PTR(-ENOBUFS);
	__be32 key = rt_nexthop(rt, ip_hdr(skb)->daddr);
	// Without the common key each destination would get an entry of its own, though such a device
	// has nothing to resolve: packets to two hosts over one point-to-point link share a neighbour.
	if (dev->flags & (IFF_LOOPBACK | IFF_POINTOPOINT))
		key = 0;
	n = neigh_lookup(tbl, &key, dev);
	return n ? n : __neigh_create(tbl, &key, dev, true);
}

// Takes over skb on every path: the neighbour's output operation consumes it, and the error exits
// free it.
int ip_output_to_neighbour(struct net *net, struct sock *, struct sk_buff *skb)
{
	struct rtable *rt = skb_rtable(skb);
	struct net_device *dev = rt->dst.dev;
	unsigned int hh_len = LL_RESERVED_SPACE(dev);
	struct neighbour *n;
	bool is_v6gw;

	if (rt->rt_type == RTN_MULTICAST) {
		IP_INC_STATS(net, IPSTATS_MIB_OUTMCASTPKTS);
		IP_ADD_STATS(net, IPSTATS_MIB_OUTMCASTOCTETS, skb->len);
	} else if (rt->rt_type == RTN_BROADCAST) {
		IP_INC_STATS(net, IPSTATS_MIB_OUTBCASTPKTS);
		IP_ADD_STATS(net, IPSTATS_MIB_OUTBCASTOCTETS, skb->len);
	}
	if (skb_headroom(skb) < hh_len && dev->header_ops) {
		struct sk_buff *skb2 = skb_realloc_headroom(skb, hh_len);
		if (!skb2) {
			kfree_skb(skb);
			return -ENOMEM;
		}
		// The copy is charged to the socket before consume_skb releases the original, after which
		// skb->sk could no longer be read.
		if (skb->sk)
			skb_set_owner_w(skb2, skb->sk);
		consume_skb(skb);
		skb = skb2;
	}

	local_bh_disable();
	rcu_read_lock();
	n = ip_neigh_for_gw(rt, skb, &is_v6gw);
	if (!IS_ERR_OR_NULL(n)) {
		// The transport has proof that the next hop answers, so the entry's confirmation time is
		// refreshed without a probe. Clearing the socket's flag keeps one proof from serving later
		// packets.
		if (skb->dst_pending_confirm) {
			WRITE_ONCE(n->confirmed, jiffies);
			if (skb->sk)
				WRITE_ONCE(skb->sk->sk_dst_pending_confirm, 0);
		}
		// The neighbour's own operation: its cached header once connected, else resolution.
		int res = n->output(n, skb);
		// The reference from ip_neigh_for_gw is dropped only after the output call, which still
		// uses the entry.
		neigh_release(n);
		rcu_read_unlock();
		local_bh_enable();
		return res;
	}
	rcu_read_unlock();
	local_bh_enable();
	kfree_skb(skb);
	return -EINVAL;
}

int ip_fragment_check_df(struct net *net, struct sock *sk, struct sk_buff *skb, unsigned int mtu,
			 ip_output_fn output)
{
	const struct iphdr *iph = ip_hdr(skb);
	if (!(iph->frag_off & cpu_to_be16(IP_DF)))
		return ip_do_fragment(net, sk, skb, output);
	// DF set: only a packet allowed to ignore it, and not reassembled from larger pieces
	// than the path takes, is fragmented anyway.
	u16 fmax = IPCB(skb)->frag_max_size;
	// frag_max_size is 0 for a packet that was not reassembled. With ignore_df set and an MTU of
	// 1300, a packet rebuilt from pieces of up to 1400 bytes is refused, while one from pieces of
	// up to 1200 is fragmented.
	if (!skb->ignore_df || (fmax && fmax > mtu)) {
		IP_INC_STATS(net, IPSTATS_MIB_FRAGFAILS);
		icmp_send(skb, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, cpu_to_be32(mtu));
		kfree_skb(skb);
		return -EMSGSIZE;
	}
	return ip_do_fragment(net, sk, skb, output);
}

// A GSO packet with a segment above the MTU: segment in software, then fragment each.
int ip_output_gso_slowpath(struct net *net, struct sock *sk, struct sk_buff *skb, unsigned int mtu)
{
	netdev_features_t features = netif_skb_features(skb);
	// Masking out the GSO features makes the helper cut the packet in software, whatever the
	// device offers.
	struct sk_buff *segs = __skb_gso_segment(skb, features & ~NETIF_F_GSO_MASK, true);
	if (IS_ERR_OR_NULL(segs)) {
		kfree_skb(skb);
		return -ENOMEM;
	}
	consume_skb(skb);
	int ret = 0;
	while (segs) {
		// The link is read and cut before the hand-over, because the send consumes the segment and
		// must see a single packet.
		struct sk_buff *nskb = segs->next;
		segs->next = nullptr;
		int err = ip_fragment_check_df(net, sk, segs, mtu, ip_output_to_neighbour);
		// The first error is kept and the remaining segments still go out: results 0, -ENOBUFS, 0
		// return -ENOBUFS.
		if (err && !ret)
			ret = err;
		segs = nskb;
	}
	return ret;
}

int ip_output_mtu_dispatch(struct net *net, struct sock *sk, struct sk_buff *skb)
{
	// The route still has a transform to apply, which can change the length, so this comes before
	// the MTU tests. IPSKB_REROUTED keeps ip_output and ip_mc_output from running the post-routing
	// hook a second time.
	if (skb_dst(skb)->xfrm) {
		IPCB(skb)->flags |= IPSKB_REROUTED;
		return dst_output(net, sk, skb);
	}
	unsigned int mtu = ip_skb_dst_mtu(sk, skb);
	if (skb_is_gso(skb)) {
		// The length of one segment counts, not skb->len: a 40000-byte packet whose segments are
		// 1500 bytes long with their headers passes an MTU of 1500 whole.
		if (skb_gso_validate_network_len(skb, mtu))
			return ip_output_to_neighbour(net, sk, skb);
		return ip_output_gso_slowpath(net, sk, skb, mtu);
	}
	// A reassembled packet is split again even when it fits: 1200 bytes built from pieces of at
	// most 576 leave in pieces no larger than that over an MTU of 1500, as ip_do_fragment takes
	// the smaller bound.
	if (skb->len > mtu || IPCB(skb)->frag_max_size)
		return ip_fragment_check_df(net, sk, skb, mtu, ip_output_to_neighbour);
	return ip_output_to_neighbour(net, sk, skb);
}

void ip_frag_copy_metadata(struct sk_buff *to, struct sk_buff *from)
{
	to->pkt_type = from->pkt_type;
	to->priority = from->priority;
	to->protocol = from->protocol;
	to->skb_iif = from->skb_iif;
	// A route the target already has is released first; the source's route then gets one more
	// reference, since each fragment is freed on its own.
	skb_dst_drop(to);
	struct dst_entry *dst = skb_dst(from);
	if (dst) {
		dst_hold(dst);
		skb_dst_set(to, dst);
	}
	to->dev = from->dev;
	to->mark = from->mark;
	to->tc_index = from->tc_index;
	to->ipvs_property = from->ipvs_property;
	to->nf_trace = from->nf_trace;
	to->_nfct = from->_nfct;
	to->secmark = from->secmark;
}

// Counts the linear part and the page fragments but not the members of frag_list, which skb->len
// includes: a 1500-byte head with two 1480-byte members has skb->len 4460 and a page length of
// 1500.
unsigned int skb_pagelen(const struct sk_buff *skb)
{
	unsigned int len = 0;
	for (int i = skb_shinfo(skb)->nr_frags - 1; i >= 0; i--)
		len += skb_shinfo(skb)->frags[i].bv_len;
	return len + skb_headlen(skb);
}

} // namespace

extern "C" {

unsigned int ip_dst_mtu_maybe_forward(const struct dst_entry *dst, bool forwarding)
{
	struct net *net = dev_net(dst->dev);
	if (READ_ONCE(net->ipv4.sysctl_ip_fwd_use_pmtu) || ip_mtu_locked(dst) || !forwarding)
		return dst_mtu(dst);
	// A forwarded packet ignores learned path MTUs: the route's own value, else the device's.
	unsigned int mtu = dst_metric_raw(dst, RTAX_MTU);
	if (mtu)
		return mtu;
	// The cap matters for a device such as loop-back with an MTU of 65536, as the IPv4 total
	// length field ends at 65535.
	mtu = READ_ONCE(dst->dev->mtu);
	return mtu < IP_MAX_MTU ? mtu : IP_MAX_MTU;
}

int ip_output_egress_filter(struct net *net, struct sock *sk, struct sk_buff *skb);
int ip_mc_loopback_finish(struct net *net, struct sock *sk, struct sk_buff *skb);

// Must follow the last change to the header. The check field lies inside the summed range, so it
// is zeroed first; ihl gives the length in 32-bit words, options included.
void ip_send_check(struct iphdr *iph)
{
	iph->check = 0;
	iph->check = ip_fast_csum(iph, iph->ihl);
}

// A full socket that has turned path MTU use off gets the device's MTU. Otherwise the route
// decides, and IPSKB_FORWARDED tells whether learned values may be ignored.
unsigned int ip_skb_dst_mtu(struct sock *sk, const struct sk_buff *skb)
{
	if (!sk || !sk_fullsock(sk) || ip_sk_use_pmtu(sk))
		return ip_dst_mtu_maybe_forward(skb_dst(skb), IPCB(skb)->flags & IPSKB_FORWARDED);
	unsigned int mtu = READ_ONCE(skb_dst(skb)->dev->mtu);
	return mtu < IP_MAX_MTU ? mtu : IP_MAX_MTU;
}

// Returns 1 when the hooks let the packet through and the caller must send it, as ip_local_out
// does. With another result the packet is no longer the caller's.
int __ip_local_out(struct net *net, struct sock *sk, struct sk_buff *skb)
{
	struct iphdr *iph = ip_hdr(skb);
	iph->tot_len = cpu_to_be16((u16)skb->len);
	ip_send_check(iph);
	skb->protocol = cpu_to_be16(ETH_P_IP);
	return nf_hook(NFPROTO_IPV4, NF_INET_LOCAL_OUT, net, sk, skb, nullptr, skb_dst(skb)->dev, dst_output);
}

int ip_local_out(struct net *net, struct sock *sk, struct sk_buff *skb)
{
	int err = __ip_local_out(net, sk, skb);
	if (err == 1)
		err = dst_output(net, sk, skb);
	return err;
}

// NET_XMIT_CN lets the packet go but reports congestion, unless sending fails with a result of its
// own. Verdicts other than that and success drop the packet and are returned.
int ip_output_egress_filter(struct net *net, struct sock *sk, struct sk_buff *skb)
{
	int ret = ip_output_cgroup_verdict(sk, skb);
	switch (ret) {
	case NET_XMIT_SUCCESS:
		return ip_output_mtu_dispatch(net, sk, skb);
	case NET_XMIT_CN: {
		int err = ip_output_mtu_dispatch(net, sk, skb);
		return err ? err : ret;
	}
	default:
		kfree_skb(skb);
		return ret;
	}
}

int ip_output(struct net *net, struct sock *sk, struct sk_buff *skb)
{
	struct net_device *dev = skb_dst(skb)->dev;
	IP_UPD_PO_STATS(net, IPSTATS_MIB_OUTPKTS, skb->len);
	skb->dev = dev;
	skb->protocol = cpu_to_be16(ETH_P_IP);
	// For an IPSKB_REROUTED packet the condition is false: the hook is skipped and
	// ip_output_egress_filter runs directly.
	return NF_HOOK_COND(NFPROTO_IPV4, NF_INET_POST_ROUTING, net, sk, skb, nullptr, dev, ip_output_egress_filter,
			    !(IPCB(skb)->flags & IPSKB_REROUTED));
}

int ip_mc_loopback_finish(struct net *net, struct sock *sk, struct sk_buff *skb)
{
	int ret = ip_output_cgroup_verdict(sk, skb);
	if (ret && ret != NET_XMIT_CN) {
		kfree_skb(skb);
		return ret;
	}
	// The copy gets a route of its own on the loop-back device, because the original's route is
	// shared with the packet still being sent. If cloning fails, the old route stays in place.
	struct rtable *new_rt = rt_dst_clone(net->loopback_dev, skb_rtable(skb));
	if (new_rt) {
		// A zero rt_iif makes ipv4_pktinfo_prepare fall back to skb->skb_iif.
		new_rt->rt_iif = 0;
		skb_dst_drop(skb);
		skb_dst_set(skb, &new_rt->dst);
	}
	int err = dev_loopback_xmit(net, sk, skb);
	return ret == NET_XMIT_CN && err ? ret : err;
}

int ip_mc_output(struct net *net, struct sock *sk, struct sk_buff *skb)
{
	struct rtable *rt = skb_rtable(skb);
	struct net_device *dev = rt->dst.dev;
	IP_UPD_PO_STATS(net, IPSTATS_MIB_OUTPKTS, skb->len);
	skb->dev = dev;
	skb->protocol = cpu_to_be16(ETH_P_IP);

	if (rt->rt_flags & RTCF_MULTICAST) {
		if (sk_mc_loop(sk)) {
			struct sk_buff *newskb = skb_clone(skb, GFP_ATOMIC);
			if (newskb)
				NF_HOOK(NFPROTO_IPV4, NF_INET_POST_ROUTING, net, sk, newskb, nullptr, newskb->dev,
					ip_mc_loopback_finish);
		}
		// TTL 0 keeps a multicast datagram on this host.
		if (ip_hdr(skb)->ttl == 0) {
			// A local copy was handed over above if the socket wants one, so members on this host
			// can still receive the datagram.
			kfree_skb(skb);
			return 0;
		}
	}
	if (rt->rt_flags & RTCF_BROADCAST) {
		struct sk_buff *newskb = skb_clone(skb, GFP_ATOMIC);
		if (newskb)
			NF_HOOK(NFPROTO_IPV4, NF_INET_POST_ROUTING, net, sk, newskb, nullptr, newskb->dev,
				ip_mc_loopback_finish);
	}
	return NF_HOOK_COND(NFPROTO_IPV4, NF_INET_POST_ROUTING, net, sk, skb, nullptr, skb->dev,
			    ip_output_egress_filter, !(IPCB(skb)->flags & IPSKB_REROUTED));
}

// Turns the head of a prepared list into the first fragment in place. The members move to iter and
// skb shrinks to its own bytes: from 4460 to 1500 for a 1500-byte head with two 1480-byte members.
void ip_fraglist_init(struct sk_buff *skb, struct iphdr *iph, unsigned int hlen, struct ip_fraglist_iter *iter)
{
	unsigned int first_len = skb_pagelen(skb);
	iter->frag = skb_shinfo(skb)->frag_list;
	skb_shinfo(skb)->frag_list = nullptr;
	iter->offset = 0;
	iter->iph = iph;
	iter->hlen = hlen;
	skb->data_len = first_len - skb_headlen(skb);
	skb->len = first_len;
	iph->tot_len = cpu_to_be16((u16)first_len);
	iph->frag_off = cpu_to_be16(IP_MF);
	ip_send_check(iph);
}

// Puts a header in front of the next member. It reads skb, the fragment before it, for length and
// metadata, so it must run before skb is sent. The caller has checked that the headroom holds
// hlen.
void ip_fraglist_prepare(struct sk_buff *skb, struct ip_fraglist_iter *iter)
{
	unsigned int hlen = iter->hlen;
	struct sk_buff *frag = iter->frag;
	frag->ip_summed = CHECKSUM_NONE;
	skb_reset_transport_header(frag);
	__skb_push(frag, hlen);
	skb_reset_network_header(frag);
	memcpy(skb_network_header(frag), iter->iph, hlen);
	// The iterator moves on to the new header, so each header is copied from its predecessor and
	// carries over what was done to that one.
	iter->iph = ip_hdr(frag);
	struct iphdr *iph = iter->iph;
	iph->tot_len = cpu_to_be16((u16)frag->len);
	ip_frag_copy_metadata(frag, skb);
	// With hlen 20 and 1500-byte fragments the offset goes to 1480, then 2960, stored in units of
	// 8 bytes as 185 and 370.
	iter->offset += (int)(skb->len - hlen);
	iph->frag_off = cpu_to_be16((u16)(iter->offset >> 3));
	if (frag->next)
		iph->frag_off |= cpu_to_be16(IP_MF);
	ip_send_check(iph);
}

struct sk_buff *ip_fraglist_next(struct ip_fraglist_iter *iter)
{
	struct sk_buff *skb = iter->frag;
	iter->frag = skb->next;
	skb->next = nullptr;
	return skb;
}

// Here mtu is the payload room of a piece; ip_do_fragment has already subtracted the header.
void ip_frag_init(struct sk_buff *skb, unsigned int hlen, unsigned int ll_rs, unsigned int mtu, bool DF,
		  struct ip_frag_state *state)
{
	struct iphdr *iph = ip_hdr(skb);
	state->DF = DF;
	state->hlen = hlen;
	state->ll_rs = ll_rs;
	state->mtu = mtu;
	state->left = skb->len - hlen;
	state->ptr = (int)hlen;
	// A packet that is itself a fragment keeps its place in the datagram: a stored offset of 185
	// starts the pieces at byte 1480. Its IP_MF bit is remembered for the last piece.
	state->offset = (be16_to_cpu(iph->frag_off) & IP_OFFSET) << 3;
	state->not_last_frag = iph->frag_off & cpu_to_be16(IP_MF);
}

struct sk_buff *ip_frag_next(struct sk_buff *skb, struct ip_frag_state *state)
{
	// With 3000 bytes left and room for 1380, the pieces carry 1376, 1376 and 248 bytes, as 1380
	// is rounded down to a multiple of 8.
	unsigned int len = state->left;
	if (len > state->mtu)
		len = state->mtu;
	// Every piece but the last carries a multiple of 8 bytes.
	if (len < state->left)
		len &= ~7U;
	struct sk_buff *skb2 = alloc_skb(len + state->hlen + state->ll_rs, GFP_ATOMIC);
	if (!skb2)
		return (struct sk_buff *)ERR_PTR(-ENOMEM);
	ip_frag_copy_metadata(skb2, skb);
	skb_reserve(skb2, (int)state->ll_rs);
	skb_put(skb2, len + state->hlen);
	skb_reset_network_header(skb2);
	skb2->transport_header = (u16)(skb2->network_header + state->hlen);
	if (skb->sk)
		skb_set_owner_w(skb2, skb->sk);
	// The header is read from skb again for each piece, so a change made to it after the first
	// piece shows in the later ones.
	memcpy(skb_network_header(skb2), skb->data, state->hlen);
	// The copy fails only if ptr and len leave the packet, which would mean broken bookkeeping in
	// the state.
	BUG_ON(skb_copy_bits(skb, state->ptr, skb_transport_header(skb2), (int)len));
	state->left -= len;

	struct iphdr *iph = ip_hdr(skb2);
	iph->frag_off = cpu_to_be16((u16)(state->offset >> 3));
	if (state->DF)
		iph->frag_off |= cpu_to_be16(IP_DF);
	if (state->left > 0 || state->not_last_frag)
		iph->frag_off |= cpu_to_be16(IP_MF);
	state->ptr += (int)len;
	state->offset += (int)len;
	iph->tot_len = cpu_to_be16((u16)(len + state->hlen));
	ip_send_check(iph);
	return skb2;
}

// Consumes skb on success and on failure. The list path is tried first and gives way to copying
// when one of its conditions fails.
int ip_do_fragment(struct net *net, struct sock *sk, struct sk_buff *skb, ip_output_fn output)
{
	struct rtable *rt = skb_rtable(skb);
	ktime_t tstamp = skb->tstamp;
	struct ip_frag_state state;
	struct ip_fraglist_iter iter;
	struct sk_buff *skb2;
	int err = 0;

	// One transport checksum covers the whole payload, so it must be filled in before the payload
	// is divided.
	if (skb->ip_summed == CHECKSUM_PARTIAL && (err = skb_checksum_help(skb)))
		goto fail;

	{
		struct iphdr *iph = ip_hdr(skb);
		unsigned int mtu = ip_skb_dst_mtu(sk, skb);
		u16 fmax = IPCB(skb)->frag_max_size;
		if (fmax && fmax < mtu)
			mtu = fmax;
		unsigned int hlen = iph->ihl * 4u;
		mtu -= hlen; // the payload room of each piece
		IPCB(skb)->flags |= IPSKB_FRAG_COMPLETE;
		unsigned int ll_rs = LL_RESERVED_SPACE(rt->dst.dev);

		if (skb_has_frag_list(skb)) {
			struct sk_buff *frag, *frag2;
			unsigned int first_len = skb_pagelen(skb);
			// The fast path rewrites the head in place, so its data must not be cloned, and its
			// payload has to fit and end on a multiple of 8. A packet that is already a fragment
			// is excluded, because ip_fraglist_init starts at offset 0 and the last member gets no
			// IP_MF.
			if (first_len - hlen > mtu || ((first_len - hlen) & 7) || ip_is_fragment(iph) ||
			    skb_cloned(skb) || skb_headroom(skb) < ll_rs)
				goto slow_path;
			skb_walk_frags(skb, frag) {
				// The 8-byte rule is waived for the last member. The headroom must take both the
				// IP and the link header, and a shared member can't be changed.
				if (frag->len > mtu || ((frag->len & 7) && frag->next) ||
				    skb_headroom(frag) < hlen + ll_rs || skb_shared(frag))
					goto slow_path_clean;
				BUG_ON(frag->sk);
				// Members become packets freed on their own, each returning its truesize to the
				// socket. Taking that amount off the head keeps the total equal to the original
				// charge.
				if (skb->sk) {
					frag->sk = skb->sk;
					frag->destructor = sock_wfree;
				}
				skb->truesize -= frag->truesize;
			}

			ip_fraglist_init(skb, iph, hlen, &iter);
			for (;;) {
				if (iter.frag) {
					bool first_frag = iter.offset == 0;
					IPCB(iter.frag)->flags = IPCB(skb)->flags;
					ip_fraglist_prepare(skb, &iter);
					// Once is enough, since later headers are copied from this one. The checksum
					// is redone after the option step.
					if (first_frag && IPCB(skb)->opt.optlen) {
						ip_options_fragment(iter.frag);
						ip_send_check(iter.iph);
					}
				}
				skb->tstamp = tstamp;
				err = output(net, sk, skb);
				if (!err)
					IP_INC_STATS(net, IPSTATS_MIB_FRAGCREATES);
				if (err || !iter.frag)
					break;
				skb = ip_fraglist_next(&iter);
			}
			if (!err) {
				IP_INC_STATS(net, IPSTATS_MIB_FRAGOKS);
				return 0;
			}
			// The fragment that failed already belongs to output, so only the members not yet sent
			// are freed.
			kfree_skb_list(iter.frag);
			IP_INC_STATS(net, IPSTATS_MIB_FRAGFAILS);
			return err;

		slow_path_clean:
			// Give back what the members already taken were given.
			skb_walk_frags(skb, frag2) {
				// This member failed the test before it was given anything, so the undo stops
				// here.
				if (frag2 == frag)
					break;
				frag2->sk = nullptr;
				frag2->destructor = nullptr;
				skb->truesize += frag2->truesize;
			}
		}

	slow_path:
		ip_frag_init(skb, hlen, ll_rs, mtu, IPCB(skb)->flags & IPSKB_FRAG_PMTU, &state);
		while (state.left > 0) {
			bool first_frag = state.offset == 0;
			skb2 = ip_frag_next(skb, &state);
			if (IS_ERR(skb2)) {
				err = (int)PTR_ERR(skb2);
				goto fail;
			}
			IPCB(skb2)->flags = IPCB(skb)->flags;
			// Later pieces inherit the options a non-first fragment keeps.
			if (first_frag && IPCB(skb)->opt.optlen)
				ip_options_fragment(skb);
			skb2->tstamp = tstamp;
			err = output(net, sk, skb2);
			// The piece was consumed by output; the original is still held and is freed at the
			// label.
			if (err)
				goto fail;
			IP_INC_STATS(net, IPSTATS_MIB_FRAGCREATES);
		}
		consume_skb(skb);
		IP_INC_STATS(net, IPSTATS_MIB_FRAGOKS);
		return 0;
	}

fail:
	kfree_skb(skb);
	IP_INC_STATS(net, IPSTATS_MIB_FRAGFAILS);
	return err;
}

// Room for the header and its options in front of the transport header; the base header's
// first byte and TOS written.
static struct iphdr *ip_push_header(struct sk_buff *skb, unsigned int optlen, u8 tos)
{
	skb_push(skb, (unsigned int)sizeof(struct iphdr) + optlen);
	skb_reset_network_header(skb);
	struct iphdr *iph = ip_hdr(skb);
	iph->version = 4;
	// This counts the base header only. Callers add optlen >> 2 for options, so 8 option bytes
	// give 7, and must fill the fields not written here.
	iph->ihl = 5;
	iph->tos = tos;
	return iph;
}

// Sockets' output: DF and TTL by the socket's settings.
bool ip_dont_fragment(const struct sock *sk, const struct dst_entry *dst)
{
	u8 pmtudisc = READ_ONCE(inet_sk(sk)->pmtudisc);
	return pmtudisc == IP_PMTUDISC_DO || (pmtudisc == IP_PMTUDISC_WANT && !ip_mtu_locked(dst));
}

int ip_output_ttl(const struct sock *sk, const struct dst_entry *dst)
{
	int ttl = READ_ONCE(inet_sk(sk)->uc_ttl);
	// A negative value means the socket has no TTL of its own: the route's hop limit is used, and
	// the namespace default if that is 0.
	if (ttl < 0) {
		ttl = (int)dst_metric_raw(dst, RTAX_HOPLIMIT);
		if (ttl == 0)
			ttl = READ_ONCE(dev_net(dst->dev)->ipv4.sysctl_ip_default_ttl);
	}
	return ttl;
}

// A connected socket's segment: the cached route or a fresh one, then the header.
int __ip_queue_xmit(struct sock *sk, struct sk_buff *skb, struct flowi *fl, __u8 tos)
{
	struct inet_sock *inet = inet_sk(sk);
	struct net *net = sock_net(sk);
	struct flowi4 *fl4 = &fl->u.ip4;
	// The read section lasts until ip_local_out has returned, because inet_opt and the route
	// attached without a reference both depend on it.
	rcu_read_lock();
	struct ip_options_rcu *inet_opt = rcu_dereference(inet->inet_opt);
	struct rtable *rt = skb_rtable(skb);
	if (!rt) {
		// A cached route that is no longer valid comes back as null and is looked up again. The
		// flow is filled only for that lookup, so with a cached or attached route the caller must
		// supply one that already holds the addresses written below.
		rt = (struct rtable *)__sk_dst_check(sk, 0);
		if (!rt) {
			__be32 daddr = inet->inet_daddr;
			if (inet_opt && inet_opt->opt.srr)
				daddr = inet_opt->opt.faddr;
			ip_sk_peer_flow(fl4, sk, daddr, (u8)RT_CONN_FLAGS_TOS(sk, tos), (u8)sk->sk_protocol);
			rt = ip_route_output_flow(net, fl4, sk);
			if (IS_ERR(rt))
				goto no_route;
			sk_setup_caps(sk, &rt->dst);
		}
		// The socket's reference keeps the route alive for the packet.
		skb_dst_set_noref(skb, &rt->dst);
	}
	// A strict source route demands a directly reachable next hop, so a route through a gateway is
	// refused.
	if (inet_opt && inet_opt->opt.is_strictroute && rt->rt_uses_gateway)
		goto no_route;
	{
		unsigned int optlen = inet_opt ? inet_opt->opt.optlen : 0;
		struct iphdr *iph = ip_push_header(skb, optlen, tos);
		iph->frag_off = (ip_dont_fragment(sk, &rt->dst) && !skb->ignore_df) ? cpu_to_be16(IP_DF) : 0;
		iph->ttl = (u8)ip_output_ttl(sk, &rt->dst);
		iph->protocol = sk->sk_protocol;
		iph->saddr = fl4->saddr;
		iph->daddr = fl4->daddr;
		if (optlen) {
			iph->ihl += (u8)(optlen >> 2);
			ip_options_build(skb, &inet_opt->opt, inet->inet_daddr, rt, 0);
		}
		// A GSO packet takes one identifier for each segment it will become; a count of 0 means an
		// ordinary packet, which takes one.
		int segs = skb_shinfo(skb)->gso_segs;
		ip_select_ident_segs(net, skb, sk, segs ? segs : 1);
		skb->priority = sk->sk_priority;
		skb->mark = sk->sk_mark;
		int res = ip_local_out(net, sk, skb);
		rcu_read_unlock();
		return res;
	}
no_route:
	rcu_read_unlock();
	IP_INC_STATS(net, IPSTATS_MIB_OUTNOROUTES);
	kfree_skb(skb);
	return -EHOSTUNREACH;
}

// A reply on behalf of a connection request, whose route is attached already.
int ip_build_and_send_pkt(struct sk_buff *skb, const struct sock *sk, __be32 saddr, __be32 daddr,
			  struct ip_options_rcu *opt)
{
	const struct inet_sock *inet = inet_sk(sk);
	struct rtable *rt = skb_rtable(skb);
	struct net *net = sock_net(sk);
	unsigned int optlen = opt ? opt->opt.optlen : 0;
	struct iphdr *iph = ip_push_header(skb, optlen, inet->tos);
	iph->ttl = (u8)ip_output_ttl(sk, &rt->dst);
	iph->daddr = (opt && opt->opt.srr) ? opt->opt.faddr : daddr;
	iph->saddr = saddr;
	iph->protocol = sk->sk_protocol;
	// Small packets never need fragmenting: DF, and no identifier to spend.
	if (skb->len <= 68 || ip_dont_fragment(sk, &rt->dst)) {
		iph->frag_off = cpu_to_be16(IP_DF);
		iph->id = 0;
	} else {
		iph->frag_off = 0;
		if (sk->sk_protocol == IPPROTO_TCP)
			iph->id = (__be16)get_random_u32();
		else
			__ip_select_ident(net, iph, 1);
	}
	if (optlen) {
		iph->ihl += (u8)(optlen >> 2);
		ip_options_build(skb, &opt->opt, daddr, rt, 0);
	}
	skb->priority = sk->sk_priority;
	if (!skb->mark)
		skb->mark = sk->sk_mark;
	// The packet's own owner is passed on instead of the sk argument, so ip_output_cgroup_verdict
	// finds a matching pair.
	return ip_local_out(net, skb->sk, skb);
}

} // extern "C"
