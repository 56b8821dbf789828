// The transmit path: queue choice, validation against the device's features (tag
// insertion, software segmentation, checksum completion, linearisation), the driver call
// with the taps' copy, the queue-less road every device takes while no queueing discipline
// exists, and the frees that interrupt context defers to the transmit softirq.
#include "dev_internal.h"
#include <trace/events/net.h>
#include <ombri/flow_dissector.h>

#include <ombri/bottom_half.h>
#include <ombri/export.h>
#include <ombri/hardirq.h>
#include <ombri/irqflags.h>
#include <ombri/jiffies.h>
#include <ombri/net_core.h>
#include <ombri/percpu.h>
#include <ombri/printk.h>
#include <ombri/softirq.h>
#include <ombri/sock.h>
#include <ombri/unaligned.h>
#include <uapi/ombri/socket.h>

namespace {

// Counts the sends nested on this CPU: __dev_queue_xmit raises it around the driver call, and a
// stacked device's driver that sends again finds it raised. The caller must not migrate between
// CPUs while using it.
inline int dev_recursion_level() { return this_cpu_ptr(&softnet_data)->xmit.recursion; }
inline bool dev_xmit_recursion() { return dev_recursion_level() > XMIT_RECURSION_LIMIT; }

// The XOFF names are bit numbers, hence the shifts. Either the driver or the stack may have
// stopped the queue.
bool netif_xmit_stopped(const struct netdev_queue *txq)
{
	return txq->state & ((1UL << __QUEUE_STATE_DRV_XOFF) | (1UL << __QUEUE_STATE_STACK_XOFF));
}

// Used by dev_direct_xmit: a frozen queue counts here, while a stop set by the stack does not.
bool netif_xmit_frozen_or_drv_stopped(const struct netdev_queue *txq)
{
	return txq->state & ((1UL << __QUEUE_STATE_DRV_XOFF) | (1UL << __QUEUE_STATE_FROZEN));
}

// The owner is written after the lock is taken and reset to -1 before it is released.
// __dev_queue_xmit can therefore compare it without the lock: it equals the reader's own CPU only
// if that CPU holds the lock.
void tx_lock(struct netdev_queue *txq, int cpu)
{
	spin_lock(&txq->_xmit_lock);
	WRITE_ONCE(txq->xmit_lock_owner, cpu);
}

void tx_unlock(struct netdev_queue *txq)
{
	WRITE_ONCE(txq->xmit_lock_owner, -1);
	spin_unlock(&txq->_xmit_lock);
}

// Maps a 32-bit hash onto 0 to n - 1 by its high bits, without a division: 0x80000000 with n = 6
// gives 3.
inline u32 scale_hash(u32 hash, u32 n) { return (u32)(((u64)hash * n) >> 32); }

} // namespace

void netif_tx_stop_all_queues(struct net_device *dev)
{
	// Covers all allocated queues, not just those in use, so a queue brought into use later is
	// stopped as well.
	for (unsigned int i = 0; i < dev->num_tx_queues; i++)
		set_bit(__QUEUE_STATE_DRV_XOFF, &netdev_get_tx_queue(dev, i)->state);
}
EXPORT_SYMBOL(netif_tx_stop_all_queues);

// No queue has a discipline to run: waking only lets the next sender through.
void netif_tx_wake_queue(struct netdev_queue *txq) { clear_bit(__QUEUE_STATE_DRV_XOFF, &txq->state); }
EXPORT_SYMBOL(netif_tx_wake_queue);

// The queueing disciplines' reset of the queues from i up.
void qdisc_reset_all_tx_gt(struct net_device *dev, unsigned int i);

// Classes whose queue range no longer fits lose their mapping.
static void netif_setup_tc(struct net_device *dev, unsigned int txq)
{
	struct netdev_tc_txq *tc = &dev->tc_to_txq[0];
	// Class 0 is the fallback of the loop below, so if it does not fit, classification is turned
	// off altogether. An offset of 4 with 4 queues needs 8, which is too many when txq is 6.
	if (tc->offset + tc->count > txq) {
		pr_warn("Number of in use tx queues changed invalidating tc mappings. Priority traffic classification disabled!\n");
		dev->num_tc = 0;
		return;
	}
	for (int i = 1; i < TC_BITMASK + 1; i++) {
		int q = dev->prio_tc_map[i];
		tc = &dev->tc_to_txq[q];
		if (tc->offset + tc->count > txq) {
			pr_warn("Number of in use tx queues changed. Priority %i to tc mapping %i is no longer valid. Setting map to 0\n",
				i, q);
			dev->prio_tc_map[i] = 0;
		}
	}
}

// Accepts 1 up to the number of queues allocated. A registered device needs the RTNL; before
// registration there are no sysfs entries or senders to bring into line, so the number is simply
// stored.
int netif_set_real_num_tx_queues(struct net_device *dev, unsigned int txq)
{
	if (txq < 1 || txq > dev->num_tx_queues)
		return -EINVAL;
	bool disabling = txq < dev->real_num_tx_queues;
	if (dev->reg_state == NETREG_REGISTERED || dev->reg_state == NETREG_UNREGISTERING) {
		ASSERT_RTNL();
		// The step that can fail comes first, so an error leaves the count and the class mappings
		// as they were.
		int rc = netdev_tx_queue_sysfs_update(dev, (int)dev->real_num_tx_queues, (int)txq);
		if (rc)
			return rc;
		if (dev->num_tc)
			netif_setup_tc(dev, txq);
		unsigned int was = dev->real_num_tx_queues;
		dev->real_num_tx_queues = txq;
		if (disabling) {
			// Senders pick their queue under RCU. Once the smaller count is stored, this waits for
			// those that may have seen the old one, and only then are the dropped queues reset.
			// Going from 8 to 3 clears queues 3 to 7.
			synchronize_net();
			qdisc_reset_all_tx_gt(dev, txq);
			netif_reset_xps_queues(dev, (u16)txq, (u16)(was - txq));
		}
	} else {
		dev->real_num_tx_queues = txq;
	}
	return 0;
}
EXPORT_SYMBOL(netif_set_real_num_tx_queues);

// The range is checked as for transmit queues; if the sysfs update fails, the old count stays.
int netif_set_real_num_rx_queues(struct net_device *dev, unsigned int rxq)
{
	if (rxq < 1 || rxq > dev->num_rx_queues)
		return -EINVAL;
	if (dev->reg_state == NETREG_REGISTERED) {
		ASSERT_RTNL();
		int rc = netdev_rx_queue_sysfs_update(dev, (int)dev->real_num_rx_queues, (int)rxq);
		if (rc)
			return rc;
	}
	dev->real_num_rx_queues = rxq;
	return 0;
}
EXPORT_SYMBOL(netif_set_real_num_rx_queues);

// Estimates the bytes on the wire once a large packet is split, since each further segment repeats
// the headers. With 54 bytes of headers and 4380 of payload at a gso_size of 1460, len is 4434 and
// the result 4434 + 2 * 54 = 4542, which is three frames of 1514. Packets that are not split, or
// whose headers cannot be read, count with their plain length.
unsigned int qdisc_pkt_len_estimate(const struct sk_buff *skb)
{
	unsigned int len = skb->len;
	const struct skb_shared_info *shinfo = skb_shinfo(skb);
	if (!shinfo->gso_size || !skb_transport_header_was_set(skb))
		return len;
	unsigned int hdr_len = (unsigned int)(skb_transport_header(skb) - skb_mac_header(skb));
	if (shinfo->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6)) {
		// 13 bytes reach just far enough for the TCP data offset, the high half of byte 12,
		// counted in 4-byte words.
		u8 th[13];
		const u8 *p = (const u8 *)skb_header_pointer(skb, skb_transport_offset(skb), sizeof(th), th);
		if (!p)
			return len;
		hdr_len += (unsigned int)(p[12] >> 4) * 4;
	} else if (shinfo->gso_type & SKB_GSO_UDP_L4) {
		hdr_len += 8;
	} else {
		return len;
	}
	unsigned int gso_segs = shinfo->gso_segs;
	// For these packets the segment count is worked out from the payload instead of being taken
	// from the packet. The length test keeps the unsigned subtraction from wrapping.
	if (shinfo->gso_type & SKB_GSO_DODGY) {
		if (skb->len <= hdr_len)
			return len;
		gso_segs = DIV_ROUND_UP(skb->len - hdr_len, shinfo->gso_size);
	}
	// With 0 segments the subtraction below would wrap to a huge factor.
	if (!gso_segs)
		return len;
	return len + (gso_segs - 1) * hdr_len;
}

u16 dev_pick_tx_zero(struct net_device *, struct sk_buff *, struct net_device *) { return 0; }
EXPORT_SYMBOL(dev_pick_tx_zero);

u16 dev_pick_tx_cpu_id(struct net_device *dev, struct sk_buff *, struct net_device *)
{
	// CPU 5 on a device with 4 queues in use gets queue 1.
	return (u16)(smp_processor_id() % dev->real_num_tx_queues);
}
EXPORT_SYMBOL(dev_pick_tx_cpu_id);

// Picks a queue inside the range of the packet's traffic class, or among all queues in use without
// classes. A recorded receive queue is folded into the range, so one receive queue keeps to one
// transmit queue; otherwise the flow hash is scaled onto it.
static u16 dev_tx_hash_queue(const struct net_device *dev, const struct net_device *sb_dev, struct sk_buff *skb)
{
	u32 qoffset = 0, qcount = dev->real_num_tx_queues;
	if (dev->num_tc) {
		u8 tc = sb_dev->prio_tc_map[skb->priority & TC_BITMASK];
		qoffset = sb_dev->tc_to_txq[tc].offset;
		qcount = sb_dev->tc_to_txq[tc].count;
		// An empty class would make the folding loop below run forever, so the whole device is
		// used instead.
		if (unlikely(!qcount)) {
			if (net_ratelimit())
				pr_warn("%s: invalid qcount, qoffset %u for tc %u\n", dev->name, qoffset, tc);
			qoffset = 0;
			qcount = dev->real_num_tx_queues;
		}
	}
	if (skb_rx_queue_recorded(skb)) {
		u32 hash = skb_get_rx_queue(skb);
		// Receive queue 9 with offset 4 and count 4 becomes 5, then 1 after folding, and the
		// result is queue 5.
		if (hash >= qoffset)
			hash -= qoffset;
		while (unlikely(hash >= qcount))
			hash -= qcount;
		return (u16)(hash + qoffset);
	}
	return (u16)(scale_hash(skb_get_hash(skb), qcount) + qoffset);
}

// Keeps a socket on the queue it used before, so its packets stay in order. A new choice is made
// when there is none yet, when ooo_okay says reordering does no harm, or when the remembered queue
// is no longer in use. The CPU map is asked first and the hash decides if it has no answer.
u16 netdev_pick_tx(struct net_device *dev, struct sk_buff *skb, struct net_device *sb_dev)
{
	struct sock *sk = skb->sk;
	int queue_index = sk ? sk->sk_tx_queue_mapping : -1;
	// 0xFFFF marks a socket without a remembered queue.
	if (sk && queue_index == 0xFFFF)
		queue_index = -1;
	sb_dev = sb_dev ? sb_dev : dev;
	if (queue_index < 0 || skb->ooo_okay || queue_index >= (int)dev->real_num_tx_queues) {
		int new_index = get_xps_queue(dev, sb_dev, skb);
		if (new_index < 0)
			new_index = dev_tx_hash_queue(dev, sb_dev, skb);
		// sk_fullsock has to be tested before sk_dst_cache, because request and time-wait sockets
		// do not have that field.
		if (sk && queue_index != new_index && sk_fullsock(sk) && rcu_access_pointer(sk->sk_dst_cache))
			sk->sk_tx_queue_mapping = (u16)new_index;
		queue_index = new_index;
	}
	return (u16)queue_index;
}
EXPORT_SYMBOL(netdev_pick_tx);

struct netdev_queue *netdev_core_pick_tx(struct net_device *dev, struct sk_buff *skb, struct net_device *sb_dev)
{
	int queue_index = 0;
	// The CPU is stored plus one, leaving 0 free to mean that none was recorded.
	if (skb->sender_cpu - 1 >= 32)
		skb->sender_cpu = raw_smp_processor_id() + 1;
	if (dev->real_num_tx_queues != 1) {
		const struct net_device_ops *ops = dev->netdev_ops;
		queue_index = ops->ndo_select_queue ? ops->ndo_select_queue(dev, skb, sb_dev)
						    : netdev_pick_tx(dev, skb, sb_dev);
		// The driver's own choice is checked too, and one beyond the queues in use falls back to
		// queue 0, so the lookup below stays in range.
		if (queue_index >= (int)dev->real_num_tx_queues) {
			if (net_ratelimit())
				pr_warn("%s selects TX queue %d, but real number of TX queues is %d\n", dev->name,
					queue_index, dev->real_num_tx_queues);
			queue_index = 0;
		}
	}
	skb_set_queue_mapping(skb, (u16)queue_index);
	return netdev_get_tx_queue(dev, (unsigned int)queue_index);
}

// Finishes in software the checksum that was left to the device. Returns 0 with ip_summed at
// CHECKSUM_NONE, or a negative error with the packet still owned by the caller.
int skb_checksum_help(struct sk_buff *skb)
{
	if (skb->ip_summed == CHECKSUM_COMPLETE)
		goto out_set_summed;
	// One sum cannot serve the many segments such a packet becomes; it has to be split first.
	if (unlikely(skb_shinfo(skb)->gso_size)) {
		if (net_ratelimit())
			pr_warn("%s: caps=(%#llx, %#llx)\n", skb->dev ? skb->dev->name : "",
				skb->dev ? (unsigned long long)skb->dev->features : 0ULL, 0ULL);
		return -EINVAL;
	}
	// Pages shared with others might change after they are summed, so the data is first copied
	// into the packet's own linear buffer.
	if (skb_has_shared_frag(skb)) {
		int ret = skb_linearize(skb);
		if (ret)
			return ret;
	}
	{
		int offset = skb_checksum_start_offset(skb);
		// The sum starts, and its 2-byte field ends, inside the linear part; the write below goes
		// straight through skb->data.
		BUG_ON(offset < 0 || offset >= (int)skb_headlen(skb));
		BUG_ON(offset + skb->csum_offset + 2 > (int)skb_headlen(skb));
		__wsum csum = skb_checksum(skb, offset, (int)skb->len - offset, 0);
		offset += skb->csum_offset;
		// Another clone may be using the same header bytes, so they are copied before being
		// written to.
		if (skb_header_cloned(skb)) {
			int ret = pskb_expand_head(skb, 0, 0, GFP_ATOMIC);
			if (ret)
				return ret;
		}
		__sum16 folded = csum_fold(csum);
		// UDP reads a zero field as "no checksum"; 0xFFFF is the same value in ones' complement
		// arithmetic.
		if (!folded)
			folded = (__sum16)0xFFFF;
		memcpy(skb->data + offset, &folded, sizeof(folded));
	}
out_set_summed:
	skb->ip_summed = CHECKSUM_NONE;
	return 0;
}
EXPORT_SYMBOL(skb_checksum_help);

// Returns 0 if the device will complete the check value or if it has been completed here. On an
// error the caller still has to free the packet.
int skb_csum_hwoffload_help(struct sk_buff *skb, netdev_features_t features)
{
	if (unlikely(skb->csum_not_inet)) {
		if (features & NETIF_F_SCTP_CRC)
			return 0;
		// No CRC32c helper is in this configuration: a device that cannot do it gets
		// the packet refused rather than sent with a wrong check value.
		return -EOPNOTSUPP;
	}
	return (features & NETIF_F_CSUM_MASK) ? 0 : skb_checksum_help(skb);
}
EXPORT_SYMBOL(skb_csum_hwoffload_help);

// Finds the protocol's segmentation callback by the type behind any VLAN tags and runs it with
// skb->data at the network header. The result is the callback's, or -EPROTONOSUPPORT if no handler
// is registered for the type.
struct sk_buff *skb_mac_gso_segment(struct sk_buff *skb, netdev_features_t features)
{
	struct sk_buff *segs = (struct sk_buff *)ERR_PTR(-EPROTONOSUPPORT);
	// skb_network_protocol moves this on past the tags, so the pull below skips the whole link
	// header.
	int vlan_depth = skb->mac_len;
	__be16 type = skb_network_protocol(skb, &vlan_depth);
	if (unlikely(!type))
		return (struct sk_buff *)ERR_PTR(-EINVAL);
	__skb_pull(skb, (unsigned int)vlan_depth);
	rcu_read_lock();
	struct packet_offload *ptype;
	list_for_each_entry_rcu(ptype, dev_offload_list(), list) {
		if (ptype->type == type && ptype->callbacks.gso_segment) {
			segs = ptype->callbacks.gso_segment(skb, features);
			break;
		}
	}
	rcu_read_unlock();
	// Puts skb->data back at the link header whatever the callback returned.
	__skb_push(skb, (unsigned int)(skb->data - skb_mac_header(skb)));
	return segs;
}
EXPORT_SYMBOL(skb_mac_gso_segment);

// Returns a list of segments, an error pointer, or null when the packet can go out unsplit. The
// original packet is not freed here; that is left to the caller.
struct sk_buff *__skb_gso_segment(struct sk_buff *skb, netdev_features_t features, bool tx_path)
{
	// A packet being sent should still have its checksum open. If not, its headers will be
	// rewritten, so they are made private first.
	bool check = tx_path ? skb->ip_summed != CHECKSUM_PARTIAL : skb->ip_summed == CHECKSUM_NONE;
	if (unlikely(check)) {
		int err = skb_cow_head(skb, 0);
		if (err < 0)
			return (struct sk_buff *)ERR_PTR(err);
	}
	if (features & NETIF_F_GSO_PARTIAL) {
		netdev_features_t partial = NETIF_F_GSO_ROBUST;
		if (skb->dev)
			partial |= skb->dev->gso_partial_features;
		// Partial segmentation is kept only if, with the device's partial features added, it
		// covers this packet's type; otherwise the segments are made in full.
		if (!net_gso_ok(features | partial, skb_shinfo(skb)->gso_type))
			features &= ~NETIF_F_GSO_PARTIAL;
	}
	SKB_GSO_CB(skb)->mac_offset = (int)skb_headroom(skb);
	SKB_GSO_CB(skb)->encap_level = 0;
	skb_reset_mac_header(skb);
	skb_reset_mac_len(skb);
	struct sk_buff *segs = skb_mac_gso_segment(skb, features);
	if (segs != skb && unlikely(check && !IS_ERR_OR_NULL(segs)) && net_ratelimit())
		pr_warn("%s: caps=(%#llx, %#llx)\n", skb->dev ? skb->dev->name : "",
			skb->dev ? (unsigned long long)skb->dev->features : 0ULL, 0ULL);
	return segs;
}
EXPORT_SYMBOL(__skb_gso_segment);

namespace {

// Splitting in software is also needed when the checksum state does not suit the device's
// segmentation, even if the device knows the type.
bool netif_needs_gso(struct sk_buff *skb, netdev_features_t features)
{
	return skb_is_gso(skb) && (!net_gso_ok(features, skb_shinfo(skb)->gso_type) ||
				   (skb->ip_summed != CHECKSUM_PARTIAL && skb->ip_summed != CHECKSUM_UNNECESSARY));
}

bool vlan_hw_offload_capable(netdev_features_t features, __be16 proto)
{
	if (proto == cpu_to_be16(ETH_P_8021Q))
		return features & NETIF_F_HW_VLAN_CTAG_TX;
	if (proto == cpu_to_be16(ETH_P_8021AD))
		return features & NETIF_F_HW_VLAN_STAG_TX;
	return false;
}

// The out-of-band tag goes into the bytes, right after the two addresses.
struct sk_buff *vlan_push_inside(struct sk_buff *skb)
{
	// On failure the packet is freed here and null returned, so the caller must not touch it
	// again.
	if (skb_cow_head(skb, VLAN_HLEN)) {
		kfree_skb(skb);
		return nullptr;
	}
	skb_push(skb, VLAN_HLEN);
	// The 12 address bytes move 4 forward and open a gap at bytes 12 to 15. The protocol id fills
	// 12 and 13, the tag value 14 and 15, and the old type follows at 16.
	memmove(skb->data, skb->data + VLAN_HLEN, 2 * ETH_ALEN);
	skb->mac_header -= VLAN_HLEN;
	u8 *tag = skb->data + 2 * ETH_ALEN;
	// vlan_proto is already in network byte order and is copied as it stands, while the tag value
	// has to be converted.
	memcpy(tag, &skb->vlan_proto, 2);
	put_unaligned_be16(skb->vlan_tci, tag + 2);
	skb->protocol = skb->vlan_proto;
	skb->mac_len += VLAN_HLEN;
	// The tag is now part of the data; leaving the mark set would have it inserted a second time.
	skb->vlan_present = 0;
	return skb;
}

// Needed when the packet has a fragment list or page fragments and the device lacks the feature
// for that kind.
bool skb_needs_linearize(struct sk_buff *skb, netdev_features_t features)
{
	return skb_is_nonlinear(skb) && ((skb_has_frag_list(skb) && !(features & NETIF_F_FRAGLIST)) ||
					 (skb_shinfo(skb)->nr_frags && !(features & NETIF_F_SG)));
}

// Returns the packet ready for the driver, a list of segments in its place, or null once it has
// been freed and counted as dropped.
struct sk_buff *validate_xmit_skb(struct sk_buff *skb, struct net_device *dev, bool *again)
{
	netdev_features_t features = netif_skb_features(skb);
	// Done before segmentation, so that the tag is in the headers each segment is built from.
	if (skb_vlan_tag_present(skb) && !vlan_hw_offload_capable(features, skb->vlan_proto)) {
		skb = vlan_push_inside(skb);
		if (!skb)
			goto out_null;
	}
	if (netif_needs_gso(skb, features)) {
		struct sk_buff *segs = __skb_gso_segment(skb, features, true);
		if (IS_ERR(segs))
			goto out_kfree_skb;
		if (segs) {
			// The segments replace the original, which is released as used and not as dropped.
			consume_skb(skb);
			skb = segs;
		}
	} else {
		if (skb_needs_linearize(skb, features) && skb_linearize(skb))
			goto out_kfree_skb;
		if (skb->ip_summed == CHECKSUM_PARTIAL) {
			// Points the transport header, or the inner one for a tunnelled packet, at the place
			// where summing starts.
			if (skb->encapsulation)
				skb->inner_transport_header = (u16)skb->csum_start;
			else
				skb->transport_header = (u16)skb->csum_start;
			if (skb_csum_hwoffload_help(skb, features))
				goto out_kfree_skb;
		}
	}
	return skb;
out_kfree_skb:
	kfree_skb(skb);
out_null:
	atomic_long_inc(&dev->tx_dropped);
	return nullptr;
}

} // namespace

// Validates each packet of a list and joins the results. One that is dropped leaves the list
// without stopping the rest; null means that none is left.
struct sk_buff *validate_xmit_skb_list(struct sk_buff *skb, struct net_device *dev, bool *again)
{
	struct sk_buff *head = nullptr, *tail = nullptr, *next;
	for (; skb; skb = next) {
		next = skb->next;
		skb->next = nullptr;
		// A lone packet is its own tail. A segment list keeps its last packet in the first one's
		// prev, so reading skb->prev below finds the end in both cases.
		skb->prev = skb;
		skb = validate_xmit_skb(skb, dev, again);
		if (!skb)
			continue;
		if (!head)
			head = skb;
		else
			tail->next = skb;
		tail = skb->prev;
	}
	return head;
}
EXPORT_SYMBOL_GPL(validate_xmit_skb_list);

// Sends one packet: the taps get their copy first, as the packet belongs to the driver after the
// call. more tells the driver that another packet follows at once.
static int xmit_one(struct sk_buff *skb, struct net_device *dev, struct netdev_queue *txq, bool more)
{
	if (dev_nit_active(dev))
		dev_queue_xmit_nit(skb, dev);
	this_cpu_ptr(&softnet_data)->xmit.more = more;
	// Read beforehand because the driver may have freed the packet by the time the trace needs its
	// length.
	unsigned int len = skb->len;
	trace_net_dev_start_xmit(skb, dev);
	int rc = dev->netdev_ops->ndo_start_xmit(skb, dev);
	trace_net_dev_xmit(skb, rc, dev, len);
	// The owner is -1 on devices that send without the queue lock, and their time stamp is left
	// alone.
	if (rc == NETDEV_TX_OK && READ_ONCE(txq->xmit_lock_owner) != -1)
		txq->trans_start = jiffies;
	return rc;
}

// Sends the list until it ends, the driver refuses a packet or the queue stops. Returns the unsent
// rest, null if there is none, and the last result in ret. If the queue stops after the second of
// three packets, the third comes back with NETDEV_TX_BUSY.
struct sk_buff *dev_hard_start_xmit(struct sk_buff *first, struct net_device *dev, struct netdev_queue *txq, int *ret)
{
	struct sk_buff *skb = first;
	int rc = NETDEV_TX_OK;
	while (skb) {
		struct sk_buff *next = skb->next;
		skb->next = nullptr;
		rc = xmit_one(skb, dev, txq, next != nullptr);
		if (unlikely(!dev_xmit_complete(rc))) {
			// The refused packet is joined to the rest again, so the caller receives one list.
			skb->next = next;
			goto out;
		}
		skb = next;
		if (netif_xmit_stopped(txq) && skb) {
			rc = NETDEV_TX_BUSY;
			break;
		}
	}
out:
	*ret = rc;
	return skb;
}

// Takes over the packet in every case: the driver gets it, or it is freed here. The order is queue
// choice, loop check, validation, queue lock and driver call. With no discipline to hold packets
// back, a stopped queue means that they are dropped.
static int __dev_queue_xmit(struct sk_buff *skb, struct net_device *sb_dev)
{
	struct net_device *dev = skb->dev;
	// This is what the caller sees if validation leaves nothing to send; every other path
	// overwrites it.
	int rc = -ENOMEM;
	bool again = false;
	skb_reset_mac_header(skb);
	if (unlikely(skb_shinfo(skb)->tx_flags & SKBTX_SCHED_TSTAMP))
		__skb_tstamp_tx(skb, nullptr, skb->sk, SCM_TSTAMP_SCHED);
	// Keeps the code on one CPU, which the lock owner test and the per-CPU recursion count need;
	// RCU covers the queue count that the choice below reads.
	local_bh_disable();
	rcu_read_lock();
	qdisc_skb_cb(skb)->pkt_len = qdisc_pkt_len_estimate(skb);
	// Drops the route now if the device has no use for it. Otherwise a real reference is taken, as
	// the packet may outlive this RCU section.
	if (dev->priv_flags & IFF_XMIT_DST_RELEASE)
		skb_dst_drop(skb);
	else
		skb_dst_force(skb);
	struct netdev_queue *txq = netdev_core_pick_tx(dev, skb, sb_dev);
	trace_net_dev_queue(skb);
	// No queue has a discipline to hand the packet to: every device sends queue-less.
	if (dev->flags & IFF_UP) {
		int cpu = smp_processor_id();
		// If this CPU already holds the queue's lock, a stacked device has led back to it, and
		// taking the lock again would hang.
		if (READ_ONCE(txq->xmit_lock_owner) != cpu) {
			// Catches loops through devices that send without the lock, whose owner never shows a
			// CPU.
			if (dev_xmit_recursion())
				goto recursion_alert;
			skb = validate_xmit_skb_list(skb, dev, &again);
			if (!skb)
				goto out;
			bool lltx = dev->features & NETIF_F_LLTX;
			if (!lltx)
				tx_lock(txq, cpu);
			if (!netif_xmit_stopped(txq)) {
				this_cpu_ptr(&softnet_data)->xmit.recursion++;
				skb = dev_hard_start_xmit(skb, dev, txq, &rc);
				this_cpu_ptr(&softnet_data)->xmit.recursion--;
				if (dev_xmit_complete(rc)) {
					if (!lltx)
						tx_unlock(txq);
					goto out;
				}
			}
			// Reached when the queue was stopped or the driver left packets over; they are dropped
			// below.
			if (!lltx)
				tx_unlock(txq);
			if (net_ratelimit())
				pr_crit("Virtual device %s asks to queue packet!\n", dev->name);
		} else {
recursion_alert:
			if (net_ratelimit())
				pr_crit("Dead loop on virtual device %s, fix it urgently!\n", dev->name);
		}
	}
	// Also taken when the device is not up. The driver's result is replaced, and what remains of
	// the list is counted as one drop.
	rc = -ENETDOWN;
	rcu_read_unlock();
	local_bh_enable();
	atomic_long_inc(&dev->tx_dropped);
	kfree_skb_list(skb);
	return rc;
out:
	rcu_read_unlock();
	local_bh_enable();
	return rc;
}

int dev_queue_xmit(struct sk_buff *skb) { return __dev_queue_xmit(skb, nullptr); }
EXPORT_SYMBOL(dev_queue_xmit);

// The class map and the queue ranges are taken from sb_dev rather than from the sending device.
int dev_queue_xmit_accel(struct sk_buff *skb, struct net_device *sb_dev) { return __dev_queue_xmit(skb, sb_dev); }
EXPORT_SYMBOL(dev_queue_xmit_accel);

// Sends on the queue the caller names, without queue choice. The packet is used up whatever the
// result, so the caller must not free or resend it.
int dev_direct_xmit(struct sk_buff *skb, u16 queue_id)
{
	struct net_device *dev = skb->dev;
	struct sk_buff *orig_skb = skb;
	int ret = NETDEV_TX_BUSY;
	bool again = false;
	if (unlikely(!netif_running(dev) || !netif_carrier_ok(dev)))
		goto drop;
	skb = validate_xmit_skb_list(skb, dev, &again);
	// Just the one original packet can be sent this way; if validation split or dropped it, the
	// send is given up.
	if (skb != orig_skb)
		goto drop;
	skb_set_queue_mapping(skb, queue_id);
	{
		struct netdev_queue *txq = netdev_get_tx_queue(dev, queue_id);
		bool lltx = dev->features & NETIF_F_LLTX;
		local_bh_disable();
		if (!lltx)
			tx_lock(txq, smp_processor_id());
		if (!netif_xmit_frozen_or_drv_stopped(txq))
			ret = xmit_one(skb, dev, txq, false);
		if (!lltx)
			tx_unlock(txq);
		local_bh_enable();
	}
	// The driver did not take the packet, or the queue was stopped or frozen and ret is still
	// NETDEV_TX_BUSY.
	if (!dev_xmit_complete(ret))
		kfree_skb(skb);
	return ret;
drop:
	atomic_long_inc(&dev->tx_dropped);
	kfree_skb_list(skb);
	return NET_XMIT_DROP;
}
EXPORT_SYMBOL(dev_direct_xmit);

// Feeds an outgoing packet back into the receive path as if it had arrived, with skb->data at the
// network header.
int dev_loopback_xmit(struct net *, struct sock *, struct sk_buff *skb)
{
	skb_reset_mac_header(skb);
	__skb_pull(skb, (unsigned int)skb_network_offset(skb));
	skb->pkt_type = PACKET_LOOPBACK;
	// The data never leaves the machine, so there is no checksum to verify.
	skb->ip_summed = CHECKSUM_UNNECESSARY;
	WARN_ON(!skb_dst(skb));
	// The packet waits on a backlog beyond the caller's RCU section, so its route needs a counted
	// reference.
	skb_dst_force(skb);
	netif_rx_ni(skb);
	return 0;
}
EXPORT_SYMBOL(dev_loopback_xmit);

// ---- frees deferred from interrupt context ----

void __dev_kfree_skb_irq(struct sk_buff *skb, int reason)
{
	if (unlikely(!skb))
		return;
	// A sole owner can set the count to 0 without an atomic decrement; the read barrier orders
	// later reads of the packet after the count was seen. With other users left, this just gives
	// up one reference.
	if (likely(refcount_read(&skb->users) == 1)) {
		smp_rmb();
		refcount_set(&skb->users, 0);
	} else if (likely(!refcount_dec_and_test(&skb->users))) {
		return;
	}
	skb_free_reason(skb) = reason;
	unsigned long flags;
	// An interrupt on this CPU may add to the same list, so the two writes have to happen with
	// interrupts off.
	local_irq_save(flags);
	struct softnet_data *sd = this_cpu_ptr(&softnet_data);
	skb->next = sd->completion_queue;
	sd->completion_queue = skb;
	raise_softirq_irqoff(NET_TX_SOFTIRQ);
	local_irq_restore(flags);
}
EXPORT_SYMBOL(__dev_kfree_skb_irq);

void __dev_kfree_skb_any(struct sk_buff *skb, int reason)
{
	// Disabled interrupts count like a hard interrupt here, since the ordinary release is not
	// meant to run in that state.
	if (in_hardirq() || irqs_disabled())
		__dev_kfree_skb_irq(skb, reason);
	else if (reason == SKB_REASON_DROPPED)
		kfree_skb(skb);
	else
		consume_skb(skb);
}
EXPORT_SYMBOL(__dev_kfree_skb_any);

void net_tx_action(struct softirq_action *)
{
	struct softnet_data *sd = this_cpu_ptr(&softnet_data);
	// Tested without protection: a packet added just afterwards raises the softirq again, so it is
	// handled in the next run.
	if (sd->completion_queue) {
		// The whole list is detached with interrupts off and freed with them on, which keeps the
		// blocked stretch short however long the list is.
		local_irq_disable();
		struct sk_buff *clist = sd->completion_queue;
		sd->completion_queue = nullptr;
		local_irq_enable();
		while (clist) {
			struct sk_buff *skb = clist;
			clist = clist->next;
			// __dev_kfree_skb_irq queues a packet only after its count has reached 0.
			WARN_ON(refcount_read(&skb->users));
			// Back to one user so the ordinary release path frees it.
			refcount_set(&skb->users, 1);
			// The stored reason decides whether the release counts as normal use or as a drop.
			if (skb_free_reason(skb) == SKB_REASON_CONSUMED)
				consume_skb(skb);
			else
				kfree_skb(skb);
		}
	}
}
