// Generic receive offload: packets a NAPI context receives are held per flow bucket and
// merged by the protocols' offload callbacks; what leaves goes up the stack in batches.
#include "dev_internal.h"
#include <trace/events/net.h>
#include <ombri/flow_dissector.h>

#include <ombri/etherdevice.h>
#include <ombri/export.h>
#include <ombri/jiffies.h>
#include <ombri/net_core.h>
#include <ombri/printk.h>

// The largest link-layer header allowance and 128 bytes for the headers above it.
#define GRO_MAX_HEAD 272

// Hands the collected batch to the stack and resets list and count together; gro_normal_one relies
// on the count matching the list.
void gro_normal_list(struct napi_struct *napi)
{
	if (!napi->rx_count)
		return;
	netif_receive_skb_list(&napi->rx_list);
	INIT_LIST_HEAD(&napi->rx_list);
	napi->rx_count = 0;
}
EXPORT_SYMBOL(gro_normal_list);

// A whole batch goes up at once.
static void gro_normal_one(struct napi_struct *napi, struct sk_buff *skb)
{
	list_add_tail(&skb->list, &napi->rx_list);
	if (++napi->rx_count >= gro_normal_batch)
		gro_normal_list(napi);
}

// Finishes a packet that has left its bucket. A count of 1 means nothing was merged, so the
// segment size set when it was held is cleared and it goes up as an ordinary packet. A merged one
// needs its protocol's gro_complete to fix the headers; if that fails or no handler is found, the
// packet is dropped.
static void napi_gro_complete(struct napi_struct *napi, struct sk_buff *skb)
{
	if (NAPI_GRO_CB(skb)->count == 1) {
		skb_shinfo(skb)->gso_size = 0;
	} else {
		struct packet_offload *ptype = nullptr;
		int err = -ENOENT;
		rcu_read_lock();
		ptype = gro_find_complete_by_type(skb->protocol);
		if (ptype)
			err = ptype->callbacks.gro_complete(skb, 0);
		rcu_read_unlock();
		if (err) {
			WARN_ON(!ptype);
			kfree_skb(skb);
			return;
		}
	}
	gro_normal_one(napi, skb);
}

static void __napi_gro_flush_chain(struct napi_struct *napi, u32 index, bool flush_old)
{
	struct list_head *head = &napi->gro_hash[index].list;
	// From the oldest, at the list's tail.
	while (!list_empty(head)) {
		struct sk_buff *skb = list_last_entry(head, struct sk_buff, list);
		// Packets are held newest first, so once the walk from the tail meets one from the current
		// tick, the rest are no older and it can stop. The bucket is then not empty and its bit
		// rightly stays set.
		if (flush_old && NAPI_GRO_CB(skb)->age == jiffies)
			return;
		skb_list_del_init(skb);
		napi_gro_complete(napi, skb);
		napi->gro_hash[index].count--;
	}
	if (!napi->gro_hash[index].count)
		__clear_bit(index, &napi->gro_bitmask);
}

// Visits only buckets whose bit is set, working on a copy because the chains clear bits as they
// empty. The base starts at -1 since ffs counts from 1: for bits 3 and 5, the first step gives 4
// and base 3, the second gives 2 and base 5.
void napi_gro_flush(struct napi_struct *napi, bool flush_old)
{
	unsigned long bitmask = napi->gro_bitmask;
	unsigned int i, base = ~0U;
	while ((i = (unsigned int)__builtin_ffsl((long)bitmask)) != 0) {
		bitmask >>= i;
		base += i;
		__napi_gro_flush_chain(napi, base, flush_old);
	}
}
EXPORT_SYMBOL(napi_gro_flush);

// Marks each held packet in the bucket as a possible match for the new one, before the protocol
// looks at it. The hash is compared first because it is cheap, and the link-layer header last,
// only when device and VLAN tag agree. The marks are rewritten for each arriving packet, so they
// hold only for the current one.
static void gro_list_prepare(const struct list_head *head, const struct sk_buff *skb)
{
	u32 hash = skb_get_hash_raw(skb);
	struct sk_buff *p;
	list_for_each_entry(p, head, list) {
		NAPI_GRO_CB(p)->flush = 0;
		if (hash != skb_get_hash_raw(p)) {
			NAPI_GRO_CB(p)->same_flow = 0;
			continue;
		}
		unsigned long diffs = (unsigned long)p->dev ^ (unsigned long)skb->dev;
		diffs |= (unsigned long)(skb_vlan_tag_present(p) ^ skb_vlan_tag_present(skb));
		if (skb_vlan_tag_present(p))
			diffs |= (unsigned long)(p->vlan_tci ^ skb->vlan_tci);
		if (!diffs) {
			if (skb->mac_len == ETH_HLEN && p->mac_len == ETH_HLEN)
				diffs |= (unsigned long)memcmp(skb_mac_header(p), skb_mac_header(skb), ETH_HLEN);
			else
				diffs |= (unsigned long)memcmp(skb_mac_header(p), skb_mac_header(skb),
							      p->dev ? p->dev->hard_header_len : 0);
		}
		NAPI_GRO_CB(p)->same_flow = !diffs;
	}
}

static void skb_gro_reset_offset(struct sk_buff *skb)
{
	NAPI_GRO_CB(skb)->data_offset = 0;
	NAPI_GRO_CB(skb)->frag0 = nullptr;
	NAPI_GRO_CB(skb)->frag0_len = 0;
}

static void gro_flush_oldest(struct napi_struct *napi, struct list_head *head)
{
	if (WARN_ON_ONCE(list_empty(head)))
		return;
	struct sk_buff *oldest = list_last_entry(head, struct sk_buff, list);
	// The count stays: the new packet takes the oldest one's place.
	skb_list_del_init(oldest);
	napi_gro_complete(napi, oldest);
}

// Decides what becomes of one packet: merged, held, taken over by the protocol, or passed on as
// normal. The caller acts on the result, which also says who owns the packet afterwards.
static gro_result_t dev_gro_receive(struct napi_struct *napi, struct sk_buff *skb)
{
	// Masking picks a valid bucket only if GRO_HASH_BUCKETS is a power of two. Packets of
	// different flows can share a bucket, hence the marks in gro_list_prepare.
	u32 bucket = skb_get_hash_raw(skb) & (GRO_HASH_BUCKETS - 1);
	struct gro_list *gro_list = &napi->gro_hash[bucket];
	struct list_head *gro_head = &gro_list->list;
	struct sk_buff *pp = nullptr;
	gro_result_t ret;
	int same_flow;
	if (!(skb->dev->features & NETIF_F_GRO) || skb->dev->xdp_prog)
		goto normal;
	gro_list_prepare(gro_head, skb);
	{
		struct packet_offload *ptype;
		rcu_read_lock();
		ptype = gro_find_receive_by_type(skb->protocol);
		if (!ptype) {
			rcu_read_unlock();
			goto normal;
		}
		skb_set_network_header(skb, skb_gro_offset(skb));
		skb_reset_mac_len(skb);
		NAPI_GRO_CB(skb)->same_flow = 0;
		// A packet that is already aggregated or carries a fragment list is marked so that it will
		// not be held as the start of a new merge.
		NAPI_GRO_CB(skb)->flush = skb_is_gso(skb) || skb_has_frag_list(skb);
		NAPI_GRO_CB(skb)->free = 0;
		NAPI_GRO_CB(skb)->encap_mark = 0;
		NAPI_GRO_CB(skb)->recursion_counter = 0;
		NAPI_GRO_CB(skb)->is_fou = 0;
		NAPI_GRO_CB(skb)->is_atomic = 1;
		NAPI_GRO_CB(skb)->gro_remcsum_start = 0;
		switch (skb->ip_summed) {
		case CHECKSUM_COMPLETE:
			NAPI_GRO_CB(skb)->csum = skb->csum;
			NAPI_GRO_CB(skb)->csum_valid = 1;
			NAPI_GRO_CB(skb)->csum_cnt = 0;
			break;
		case CHECKSUM_UNNECESSARY:
			// csum_level counts from zero, so level 0 means one verified checksum and level 1
			// means two.
			NAPI_GRO_CB(skb)->csum_cnt = skb->csum_level + 1;
			NAPI_GRO_CB(skb)->csum_valid = 0;
			break;
		default:
			NAPI_GRO_CB(skb)->csum_cnt = 0;
			NAPI_GRO_CB(skb)->csum_valid = 0;
		}
		pp = ptype->callbacks.gro_receive(gro_head, skb);
		rcu_read_unlock();
	}
	// The protocol has kept the packet and will finish it later, so its control block must not be
	// read from here on.
	if (IS_ERR(pp) && PTR_ERR(pp) == -EINPROGRESS) {
		ret = GRO_CONSUMED;
		goto ok;
	}
	same_flow = NAPI_GRO_CB(skb)->same_flow;
	ret = NAPI_GRO_CB(skb)->free ? GRO_MERGED_FREE : GRO_MERGED;
	// The handler returned a held packet that must go up now. It is completed before the new one
	// is dealt with, so that if the new one goes up as normal it cannot overtake earlier data of
	// its flow.
	if (pp) {
		skb_list_del_init(pp);
		napi_gro_complete(napi, pp);
		gro_list->count--;
	}
	if (same_flow)
		goto ok;
	if (NAPI_GRO_CB(skb)->flush)
		goto normal;
	if (unlikely(gro_list->count >= MAX_GRO_SKBS))
		gro_flush_oldest(napi, gro_head);
	else
		gro_list->count++;
	NAPI_GRO_CB(skb)->count = 1;
	NAPI_GRO_CB(skb)->age = jiffies;
	NAPI_GRO_CB(skb)->last = skb;
	// The payload length of the first packet becomes the segment size for the merge.
	// napi_gro_complete clears it again if nothing joins.
	skb_shinfo(skb)->gso_size = (unsigned short)skb_gro_len(skb);
	list_add(&skb->list, gro_head);
	ret = GRO_HELD;
ok:
	// Every path ends here so that the bitmask bit mirrors whether the bucket holds packets;
	// napi_gro_flush would otherwise skip a bucket or visit an empty one.
	if (gro_list->count)
		__set_bit(bucket, &napi->gro_bitmask);
	else
		__clear_bit(bucket, &napi->gro_bitmask);
	return ret;
normal:
	ret = GRO_NORMAL;
	goto ok;
}

static gro_result_t napi_skb_finish(struct napi_struct *napi, struct sk_buff *skb, gro_result_t ret)
{
	switch (ret) {
	case GRO_NORMAL:
		gro_normal_one(napi, skb);
		break;
	case GRO_DROP:
		kfree_skb(skb);
		break;
	case GRO_MERGED_FREE:
		if (NAPI_GRO_CB(skb)->free == NAPI_GRO_FREE_STOLEN_HEAD)
			__kfree_skb(skb);
		else
			consume_skb(skb);
		break;
	// The packet now belongs to the held list, to the packet it was merged into, or to the
	// protocol, so it must not be freed here.
	case GRO_HELD:
	case GRO_MERGED:
	case GRO_CONSUMED:
		break;
	}
	return ret;
}

// Takes over the packet whatever the result; the caller must not touch it afterwards, as it may
// already be freed or merged.
gro_result_t napi_gro_receive(struct napi_struct *napi, struct sk_buff *skb)
{
	skb->napi_id = napi->napi_id;
	trace_napi_gro_receive_entry(skb);
	skb_gro_reset_offset(skb);
	gro_result_t ret = napi_skb_finish(napi, skb, dev_gro_receive(napi, skb));
	trace_napi_gro_receive_exit(ret);
	return ret;
}
EXPORT_SYMBOL(napi_gro_receive);

// The context's packet back to a fresh state for its next fragments.
static void napi_reuse_skb(struct napi_struct *napi, struct sk_buff *skb)
{
	// napi->skb stays null in this case, so the next napi_get_frags allocates a new packet instead
	// of reusing one built from emergency memory.
	if (unlikely(skb->pfmemalloc)) {
		consume_skb(skb);
		return;
	}
	__skb_pull(skb, skb_headlen(skb));
	// After the pull the linear part is empty and the headroom has grown by what was consumed. The
	// reserve length is then negative and moves data and tail back to the starting headroom: with
	// 14 bytes consumed it is -14.
	skb_reserve(skb, NET_SKB_PAD + NET_IP_ALIGN - (int)skb_headroom(skb));
	skb->vlan_present = 0;
	skb->vlan_tci = 0;
	skb->dev = napi->dev;
	skb->skb_iif = 0;
	skb->pkt_type = PACKET_HOST;
	skb->encapsulation = 0;
	skb_shinfo(skb)->gso_type = 0;
	napi->skb = skb;
}

// Returns the same packet on repeated calls until napi_gro_frags takes it, so a driver can fill it
// in steps. Null means the allocation failed.
struct sk_buff *napi_get_frags(struct napi_struct *napi)
{
	struct sk_buff *skb = napi->skb;
	if (!skb) {
		skb = napi_alloc_skb(napi, GRO_MAX_HEAD);
		if (skb) {
			napi->skb = skb;
			skb->napi_id = napi->napi_id;
		}
	}
	return skb;
}
EXPORT_SYMBOL(napi_get_frags);

static struct sk_buff *napi_frags_skb(struct napi_struct *napi)
{
	struct sk_buff *skb = napi->skb;
	// The context gives the packet up first; napi_reuse_skb puts it back if it turns out to be
	// reusable.
	napi->skb = nullptr;
	skb_reset_mac_header(skb);
	trace_napi_gro_frags_entry(skb);
	skb_gro_reset_offset(skb);
	if (unlikely(!pskb_may_pull(skb, ETH_HLEN))) {
		if (net_ratelimit())
			pr_warn("%s: dropping impossible skb from %s\n", "napi_frags_skb", napi->dev->name);
		napi_reuse_skb(napi, skb);
		return nullptr;
	}
	const struct ethhdr *eth = (const struct ethhdr *)skb->data;
	__skb_pull(skb, ETH_HLEN);
	// A provisional value taken straight from the Ethernet header, enough to find the offload
	// handler. napi_gro_frags_finish sets the proper protocol if the packet survives on its own.
	skb->protocol = eth->h_proto;
	return skb;
}

static gro_result_t napi_gro_frags_finish(struct napi_struct *napi)
{
	struct sk_buff *skb = napi_frags_skb(napi);
	if (!skb)
		return GRO_DROP;
	gro_result_t ret = dev_gro_receive(napi, skb);
	switch (ret) {
	case GRO_NORMAL:
	case GRO_HELD:
		// The Ethernet header was pulled earlier, but eth_type_trans expects data to start at it.
		// It is pushed back so that the call can set protocol and packet type and pull it again.
		__skb_push(skb, ETH_HLEN);
		skb->protocol = eth_type_trans(skb, skb->dev);
		if (ret == GRO_NORMAL)
			gro_normal_one(napi, skb);
		break;
	case GRO_DROP:
		napi_reuse_skb(napi, skb);
		break;
	case GRO_MERGED_FREE:
		if (NAPI_GRO_CB(skb)->free == NAPI_GRO_FREE_STOLEN_HEAD)
			__kfree_skb(skb);
		else
			napi_reuse_skb(napi, skb);
		break;
	case GRO_MERGED:
	case GRO_CONSUMED:
		break;
	}
	return ret;
}

// Submits the packet obtained from napi_get_frags, which must have returned non-null, since the
// packet is used without a test. GRO_DROP reports a frame too short for an Ethernet header.
gro_result_t napi_gro_frags(struct napi_struct *napi)
{
	gro_result_t ret = napi_gro_frags_finish(napi);
	trace_napi_gro_frags_exit(ret);
	return ret;
}
EXPORT_SYMBOL(napi_gro_frags);

