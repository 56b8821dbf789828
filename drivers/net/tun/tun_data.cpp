// TUN/TAP data path: what the stack transmits on the interface goes, by queue selection and
// the transmit filters, into one queue's ring, where a reader takes it with the optional
// packet-information and virtio-net headers; what a writer hands in becomes a received
// packet of the interface. A flow table remembers the queue each flow was last written on,
// so that its replies go back there.
#include "tun_internal.h"

#include <ombri/bottom_half.h>
#include <ombri/crc32.h>
#include <ombri/etherdevice.h>
#include <ombri/export.h>
#include <ombri/fasync.h>
#include <ombri/fcntl.h>
#include <ombri/flow_dissector.h>
#include <ombri/fs.h>
#include <ombri/hexdump.h>
#include <ombri/jiffies.h>
#include <ombri/poll.h>
#include <ombri/printk.h>
#include <ombri/rcupdate.h>
#include <ombri/sched/signal.h>
#include <ombri/slab.h>
#include <ombri/uio.h>
#include <ombri/unaligned.h>
#include <ombri/wait.h>
#include <ombri/xdp.h>
#include <uapi/ombri/if_arp.h>
#include <uapi/ombri/socket.h>
#include <uapi/ombri/virtio_net.h>

namespace {

// Both directions meet in struct tun_queue. Outbound, tun_pick_queue chooses a queue by flow hash
// and tun_dev_xmit puts the packet on its ring and wakes the reader; tun_file_read and
// tun_sock_recvmsg both take it through tun_read_one. Inbound, tun_file_write and tun_sock_sendmsg
// share tun_write_packet, which parses the leading headers, builds an sk_buff, passes it on
// directly, in batches or through NAPI, and then records the flow. File and socket entry points
// hold the interface with tun_get for the whole operation. Flow lookups run under RCU, while
// adding and removing entries needs flow_lock.
constexpr unsigned int VLAN_TAG_LEN = 4;

// Masking picks the chain, so TUN_FLOW_BUCKETS has to stay a power of two. With 1024 buckets, hash
// 0x1234567 lands in bucket 0x167, or 359.
struct hlist_head *tun_flow_chain(struct tun_device *tun, u32 hash) { return &tun->flow_buckets[hash & (TUN_FLOW_BUCKETS - 1)]; }

// The caller must be inside an RCU read section or hold flow_lock, or the returned entry could be
// freed while in use.
struct tun_flow *tun_flow_find(struct hlist_head *head, u32 hash)
{
	struct tun_flow *e;
	hlist_for_each_entry_rcu(e, head, hash_link) {
		if (e->flow_hash == hash)
			return e;
	}
	return nullptr;
}

// Call with flow_lock held: it guards both the chain and flow_total. The memory is released after
// a grace period, because lookups in tun_pick_queue and tun_flow_learn may still be looking at the
// entry.
void tun_flow_delete(struct tun_device *tun, struct tun_flow *e)
{
	hlist_del_rcu(&e->hash_link);
	kfree_rcu(e, rcu);
	--tun->flow_total;
}

// Runs as a timer callback in softirq context, so a plain spin_lock is enough here, while
// process-context users of flow_lock must disable bottom halves to avoid deadlocking with it.
void tun_flow_expire(struct timer_list *t)
{
	struct tun_device *tun = container_of(t, struct tun_device, flow_ageing_timer);
	unsigned long delay = tun->flow_ageing;
	unsigned long now = jiffies, next = now + delay;
	unsigned int count = 0;
	spin_lock(&tun->flow_lock);
	for (int i = 0; i < TUN_FLOW_BUCKETS; i++) {
		struct tun_flow *e;
		struct hlist_node *n;
		hlist_for_each_entry_safe(e, n, &tun->flow_buckets[i], hash_link) {
			// An entry lives for flow_ageing jiffies after its last touch. With a delay of 3000,
			// one touched at 10000 goes on the first run at or after 13000; until then its expiry
			// may pull the next run earlier.
			unsigned long expires = e->touched + delay;
			if (time_before_eq(expires, now)) {
				tun_flow_delete(tun, e);
			} else {
				count++;
				if (time_before(expires, next))
					next = expires;
			}
		}
	}
	// With no entries left the timer is not armed again; tun_flow_learn restarts it when it next
	// takes the slow path for an unknown flow.
	if (count)
		mod_timer(&tun->flow_ageing_timer, round_jiffies_up(next));
	spin_unlock(&tun->flow_lock);
}

void tun_flow_learn(struct tun_device *tun, u32 rxhash, struct tun_queue *tfile)
{
	// Zero is what tun_learn_hash returns for "do not learn", so it must not become a key.
	if (!rxhash)
		return;
	u16 queue_index = tfile->index;
	struct hlist_head *head = tun_flow_chain(tun, rxhash);
	rcu_read_lock();
	struct tun_flow *e = tun_flow_find(head, rxhash);
	if (likely(e)) {
		// Existing entries are updated without flow_lock. Testing before writing keeps a busy flow
		// from dirtying the shared cache line for every packet.
		if (READ_ONCE(e->queue_no) != queue_index)
			WRITE_ONCE(e->queue_no, queue_index);
		if (READ_ONCE(e->touched) != jiffies)
			WRITE_ONCE(e->touched, jiffies);
	} else {
		spin_lock_bh(&tun->flow_lock);
		// The first lookup ran without the lock, so another writer may have added the same hash
		// since; looking again prevents duplicates. At TUN_FLOW_MAX entries the flow is not
		// remembered, and tun_pick_queue falls back to spreading by hash.
		if (!tun_flow_find(head, rxhash) && tun->flow_total < TUN_FLOW_MAX) {
			struct tun_flow *n = (struct tun_flow *)kmalloc(sizeof(*n), GFP_ATOMIC);
			if (n) {
				// All fields are filled in before hlist_add_head_rcu publishes the entry, since
				// lockless readers can see it from that moment.
				n->flow_hash = rxhash;
				n->rps_hash = 0;
				n->queue_no = queue_index;
				n->touched = jiffies;
				n->tun = tun;
				hlist_add_head_rcu(&n->hash_link, head);
				++tun->flow_total;
			}
		}
		if (!timer_pending(&tun->flow_ageing_timer))
			mod_timer(&tun->flow_ageing_timer, round_jiffies_up(jiffies + tun->flow_ageing));
		spin_unlock_bh(&tun->flow_lock);
	}
	rcu_read_unlock();
}

// The hash a written packet's flow is learnt under, when learning applies.
u32 tun_learn_hash(struct tun_device *tun, struct tun_queue *tfile, struct sk_buff *skb)
{
	// Learning is pointless with one queue, where there is no choice to remember, and is also
	// skipped when a steering program is set or the queue is detached.
	if (tun->steering_program || READ_ONCE(tun->queue_count) <= 1 || tfile->detached_from)
		return 0;
	// The symmetric hash is the same for both directions of a flow, which lets tun_pick_queue find
	// an entry learnt from written packets when the replies are sent.
	return __skb_get_hash_symmetric(skb);
}

// ---- transmit ----

bool tun_mac_filter_passes(struct tun_tx_mac_filter *filter, const struct sk_buff *skb)
{
	// A count of zero means no filter, and every frame passes. The caller has already checked that
	// the frame holds an Ethernet header.
	unsigned int count = READ_ONCE(filter->count);
	if (!count)
		return true;
	// Orders the read of count before the reads of the addresses and mask, so a nonzero count is
	// not paired with older contents.
	smp_rmb();
	const u8 *dest = ((const struct ethhdr *)skb->data)->h_dest;
	for (unsigned int i = 0; i < count; i++)
		if (ether_addr_equal(dest, filter->addr[i]))
			return true;
	// Multicast addresses without an exact match are tested against a 64-bit hash mask, which can
	// let through others that share a bit. Hash bit 37 is word 1, bit 5.
	if (is_multicast_ether_addr(dest)) {
		u32 bit = tun_mc_hash_bit(dest);
		return filter->mask[bit >> 5] & (1U << (bit & 31));
	}
	return false;
}

// ---- read ----

void *tun_ring_wait(struct tun_queue *tfile, int noblock, int *err)
{
	// Tries the ring before touching the wait queue, so a waiting packet costs no sleep setup. On
	// success err is left unwritten; on failure the result is null and err holds the reason.
	void *ptr = ptr_ring_consume_bh(&tfile->ring);
	if (ptr)
		return ptr;
	if (noblock) {
		*err = -EAGAIN;
		return nullptr;
	}
	DECLARE_WAITQUEUE(wait, current);
	add_wait_queue(&tfile->socket.wq.wait, &wait);
	for (;;) {
		// The state is set before the ring is checked. In the other order, a packet queued between
		// the check and the state change would send its wakeup to a task not yet marked sleeping,
		// and the reader would then sleep on with data waiting.
		set_current_state(TASK_INTERRUPTIBLE);
		ptr = ptr_ring_consume_bh(&tfile->ring);
		if (ptr)
			break;
		if (signal_pending(current)) {
			*err = -ERESTARTSYS;
			break;
		}
		if (tfile->socket.sk->sk_shutdown & RCV_SHUTDOWN) {
			*err = -EFAULT;
			break;
		}
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	remove_wait_queue(&tfile->socket.wq.wait, &wait);
	return ptr;
}

int tun_skb_to_vnet_hdr(const struct sk_buff *skb, struct virtio_net_hdr *hdr, int vlan_hlen)
{
	// Clearing first means a packet without segmentation or checksum work yields an all-zero
	// header, which says no GSO and no flags.
	memset(hdr, 0, sizeof(*hdr));
	if (skb_is_gso(skb)) {
		const struct skb_shared_info *sinfo = skb_shinfo(skb);
		// The header fields are written little-endian whatever the host's byte order, matching the
		// reads in tun_vnet_hdr_to_skb.
		put_unaligned_le16((u16)skb_headlen(skb), &hdr->hdr_len);
		put_unaligned_le16(sinfo->gso_size, &hdr->gso_size);
		if (sinfo->gso_type & SKB_GSO_TCPV4)
			hdr->gso_type = VIRTIO_NET_HDR_GSO_TCPV4;
		else if (sinfo->gso_type & SKB_GSO_TCPV6)
			hdr->gso_type = VIRTIO_NET_HDR_GSO_TCPV6;
		else
			return -EINVAL;
		if (sinfo->gso_type & SKB_GSO_TCP_ECN)
			hdr->gso_type |= VIRTIO_NET_HDR_GSO_ECN;
	}
	if (skb->ip_summed == CHECKSUM_PARTIAL) {
		hdr->flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
		// The reader sees the VLAN tag put back into the frame, which moves everything behind the
		// MAC addresses by 4 bytes. A checksum start of 34 in the sk_buff is therefore reported as
		// 38.
		put_unaligned_le16((u16)(skb_checksum_start_offset(skb) + vlan_hlen), &hdr->csum_start);
		put_unaligned_le16(skb->csum_offset, &hdr->csum_offset);
	} else if (skb->ip_summed == CHECKSUM_UNNECESSARY) {
		hdr->flags = VIRTIO_NET_HDR_F_DATA_VALID;
	}
	return 0;
}

// Copies what fits, stopping silently where the destination ends.
int tun_copy_bits_to_iter(const struct sk_buff *skb, int offset, struct iov_iter *iter, int len)
{
	int room = (int)iov_iter_count(iter);
	if (len > room)
		len = room;
	if (len <= 0)
		return 0;
	return skb_copy_datagram_iter(skb, offset, iter, len);
}

ssize_t tun_read_packet(struct tun_device *tun, struct tun_queue *tfile, struct sk_buff *skb, struct iov_iter *iter)
{
	int vlan_hlen = skb_vlan_tag_present(skb) ? (int)VLAN_TAG_LEN : 0;
	int vnet_hdr_sz = 0;
	if (tun->flags & IFF_VNET_HDR)
		vnet_hdr_sz = READ_ONCE(tun->vnet_hdr_len);
	// The full size the reader would need, returned even if the buffer is shorter; callers use it
	// to detect truncation. A 1514-byte frame with a 4-byte tag and a 10-byte virtio header gives
	// 1528 before packet information is added.
	ssize_t total = skb->len + vlan_hlen + vnet_hdr_sz;
	if (!(tun->flags & IFF_NO_PI)) {
		struct tun_pi pi = {0, skb->protocol};
		if (iov_iter_count(iter) < sizeof(pi))
			return -EINVAL;
		total += sizeof(pi);
		// Flagged whenever the reader gets less than the whole packet and its headers.
		if ((ssize_t)iov_iter_count(iter) < total)
			pi.flags = TUN_PKT_STRIP;
		if (copy_to_iter(&pi, sizeof(pi), iter) != sizeof(pi))
			return -EFAULT;
	}
	if (vnet_hdr_sz) {
		struct virtio_net_hdr gso;
		if ((int)iov_iter_count(iter) < vnet_hdr_sz)
			return -EINVAL;
		if (tun_skb_to_vnet_hdr(skb, &gso, vlan_hlen)) {
			const struct skb_shared_info *sinfo = skb_shinfo(skb);
			int hdr_len = (int)skb_headlen(skb);
			pr_err("tun: unexpected GSO type: 0x%x, gso_size %d, hdr_len %d\n", sinfo->gso_type,
			       sinfo->gso_size, hdr_len);
			print_hex_dump(KERN_ERR, "tun: ", DUMP_PREFIX_NONE, 16, 1, skb->head,
				       (size_t)min(hdr_len, 64), true);
			WARN_ON_ONCE(1);
			return -EINVAL;
		}
		if (copy_to_iter(&gso, sizeof(gso), iter) != sizeof(gso))
			return -EFAULT;
		// The configured header may be longer than the structure: with vnet_hdr_len 12, 10 bytes
		// are written and 2 are stepped over. This relies on vnet_hdr_len never being below
		// sizeof(gso), or the subtraction would go negative.
		iov_iter_advance(iter, (size_t)(vnet_hdr_sz - (int)sizeof(gso)));
	}
	if (vlan_hlen) {
		// The tag is kept outside the packet data, so it is rebuilt in wire order and inserted
		// after the two MAC addresses: bytes 0 to 11, then these 4, then the packet from byte 12.
		struct {
			__be16 proto;
			__be16 tci;
		} veth = {skb->vlan_proto, cpu_to_be16(skb->vlan_tci)};
		int ret = tun_copy_bits_to_iter(skb, 0, iter, 2 * ETH_ALEN);
		if (ret)
			goto done;
		size_t n = min(sizeof(veth), iov_iter_count(iter));
		if (copy_to_iter(&veth, n, iter) != n)
			goto done;
		tun_copy_bits_to_iter(skb, 2 * ETH_ALEN, iter, (int)skb->len - 2 * ETH_ALEN);
	} else {
		tun_copy_bits_to_iter(skb, 0, iter, (int)skb->len);
	}
done:
	{
		// The counters are per CPU and incremented without atomics, so the task must not move to
		// another CPU between the read and the write.
		preempt_disable();
		struct tun_cpu_counters *c = this_cpu_ptr(tun->counters);
		WRITE_ONCE(c->tx_packets, c->tx_packets + 1);
		WRITE_ONCE(c->tx_bytes, c->tx_bytes + skb->len + (unsigned int)vlan_hlen);
		preempt_enable();
	}
	return total;
}

// Takes ownership of ptr: on every path the entry is freed or consumed. A null ptr means fetch one
// from the ring, waiting unless noblock is set.
ssize_t tun_read_one(struct tun_device *tun, struct tun_queue *tfile, struct iov_iter *to, int noblock, void *ptr)
{
	int err = 0;
	if (!ptr) {
		ptr = tun_ring_wait(tfile, noblock, &err);
		if (!ptr)
			return err;
	}
	if (!iov_iter_count(to)) {
		tun_ptr_free(ptr);
		return 0;
	}
	if (tun_is_xdp_frame(ptr)) {
		// No program can hand frames to a queue yet; a frame here would be a bug.
		WARN_ON_ONCE(1);
		tun_ptr_free(ptr);
		return -EINVAL;
	}
	struct sk_buff *skb = (struct sk_buff *)ptr;
	ssize_t ret = tun_read_packet(tun, tfile, skb, to);
	// Both calls release the buffer; kfree_skb reports a drop to packet tracing, while consume_skb
	// marks a normal end of use.
	if (unlikely(ret < 0))
		kfree_skb(skb);
	else
		consume_skb(skb);
	return ret;
}

// ---- write ----

int tun_vnet_hdr_to_skb(struct sk_buff *skb, const struct virtio_net_hdr *hdr)
{
	// thlen stays 0 without segmentation, so the length checks below then cover just the checksum
	// field.
	unsigned int gso_type = 0, ip_proto = 0, thlen = 0;
	u16 csum_start = get_unaligned_le16(&hdr->csum_start);
	u16 csum_offset = get_unaligned_le16(&hdr->csum_offset);
	u16 gso_size = get_unaligned_le16(&hdr->gso_size);
	if (hdr->gso_type != VIRTIO_NET_HDR_GSO_NONE) {
		switch (hdr->gso_type & ~VIRTIO_NET_HDR_GSO_ECN) {
		case VIRTIO_NET_HDR_GSO_TCPV4:
			gso_type = SKB_GSO_TCPV4;
			ip_proto = 6;
			thlen = 20;
			break;
		case VIRTIO_NET_HDR_GSO_TCPV6:
			gso_type = SKB_GSO_TCPV6;
			ip_proto = 6;
			thlen = 20;
			break;
		case VIRTIO_NET_HDR_GSO_UDP:
			gso_type = SKB_GSO_UDP;
			ip_proto = 17;
			thlen = 8;
			break;
		default:
			return -EINVAL;
		}
		if (hdr->gso_type & VIRTIO_NET_HDR_GSO_ECN)
			gso_type |= SKB_GSO_TCP_ECN;
		// A zero segment size could not split anything, so it is refused together with unknown
		// types.
		if (gso_size == 0)
			return -EINVAL;
	}
	skb_reset_mac_header(skb);
	if (hdr->flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) {
		u32 start = csum_start, off = csum_offset;
		// The linear part must reach the checksum field and also the minimum transport header.
		// With start 34 and offset 16, TCP segmentation needs 34 + 20 = 54 bytes; without
		// segmentation it is 34 + 18 = 52.
		u32 needed = start + (off + 2 > thlen ? off + 2 : thlen);
		if (!pskb_may_pull(skb, needed))
			return -EINVAL;
		if (!skb_partial_csum_set(skb, (u16)start, (u16)off))
			return -EINVAL;
		if (!pskb_may_pull(skb, (unsigned int)skb_transport_offset(skb) + thlen))
			return -EINVAL;
	} else if (gso_type) {
		struct flow_keys keys;
		// A TAP frame normally has its protocol from eth_type_trans already. A TUN packet does
		// not, so it comes from the device's parser or else from the GSO type, and a parsed
		// protocol that contradicts that type is refused.
		if (!skb->protocol) {
			__be16 protocol = skb->dev && skb->dev->header_ops && skb->dev->header_ops->parse_protocol
						  ? skb->dev->header_ops->parse_protocol(skb)
						  : 0;
			__be16 by_type = cpu_to_be16(gso_type & SKB_GSO_TCPV6 ? ETH_P_IPV6 : ETH_P_IP);
			bool udp = gso_type & SKB_GSO_UDP;
			if (!protocol)
				protocol = by_type;
			else if (udp ? protocol != cpu_to_be16(ETH_P_IP) && protocol != cpu_to_be16(ETH_P_IPV6)
				     : protocol != by_type)
				return -EINVAL;
			skb->protocol = protocol;
		}
		bool found = skb_flow_dissect_flow_keys_basic(nullptr, skb, &keys, nullptr, 0, 0, 0, 0);
		// The virtio UDP type does not say which IP version it carries, so a packet that fails to
		// parse as IPv4 gets a second try as IPv6.
		if (!found && (gso_type & SKB_GSO_UDP) && skb->protocol == cpu_to_be16(ETH_P_IP)) {
			skb->protocol = cpu_to_be16(ETH_P_IPV6);
			found = skb_flow_dissect_flow_keys_basic(nullptr, skb, &keys, nullptr, 0, 0, 0, 0);
		}
		if (!found)
			return -EINVAL;
		// The parsed transport protocol has to match the claimed GSO type, and its header must lie
		// within the packet, before the offset is recorded.
		if (keys.control.thoff + thlen > skb->len || keys.basic.ip_proto != ip_proto)
			return -EINVAL;
		if (!pskb_may_pull(skb, keys.control.thoff + thlen))
			return -EINVAL;
		skb_set_transport_header(skb, keys.control.thoff);
	}
	if (hdr->gso_type != VIRTIO_NET_HDR_GSO_NONE) {
		u16 hdrlen = (u16)(skb_transport_offset(skb) + (int)(gso_type & SKB_GSO_UDP ? 8 : 0));
		if (skb->len - hdrlen > gso_size) {
			skb_shinfo(skb)->gso_size = gso_size;
			// SKB_GSO_DODGY marks the segmentation data as supplied from outside, and a segment
			// count of 0 leaves the stack to validate the packet and work the count out.
			skb_shinfo(skb)->gso_type = gso_type | SKB_GSO_DODGY;
			skb_shinfo(skb)->gso_segs = 0;
		}
	}
	return 0;
}

// Hands a written packet to the stack, or holds it for a batch.
void tun_rx_deliver(struct tun_device *tun, struct tun_queue *tfile, struct sk_buff *skb, bool more)
{
	// The socket's write queue serves as the holding list for received packets. Queues with NAPI
	// enabled use the same list but never come through here.
	struct sk_buff_head *queue = &tfile->sk.sk_write_queue;
	unsigned int batch = READ_ONCE(tun->rx_batch);
	if (!batch || (!more && skb_queue_empty(queue))) {
		// Receive processing expects bottom halves off; turning them on again also runs softirq
		// work raised meanwhile.
		local_bh_disable();
		skb_record_rx_queue(skb, tfile->index);
		netif_receive_skb(skb);
		local_bh_enable();
		return;
	}
	struct sk_buff_head process_queue;
	spin_lock(&queue->lock);
	// The batch ends when the writer announces no more or the list is full. Held packets move to a
	// private list so the lock is not kept during delivery, and the current one follows them,
	// preserving order. With batch 16, the 17th packet releases all 17.
	if (!more || skb_queue_len(queue) == batch) {
		__skb_queue_head_init(&process_queue);
		skb_queue_splice_tail_init(queue, &process_queue);
	} else {
		__skb_queue_tail(queue, skb);
		spin_unlock(&queue->lock);
		return;
	}
	spin_unlock(&queue->lock);
	local_bh_disable();
	struct sk_buff *nskb;
	while ((nskb = __skb_dequeue(&process_queue))) {
		skb_record_rx_queue(nskb, tfile->index);
		netif_receive_skb(nskb);
	}
	skb_record_rx_queue(skb, tfile->index);
	netif_receive_skb(skb);
	local_bh_enable();
}

ssize_t tun_write_packet(struct tun_device *tun, struct tun_queue *tfile, struct iov_iter *from, int noblock, bool more)
{
	struct tun_pi pi = {0, cpu_to_be16(ETH_P_IP)};
	// Zeroed so that without IFF_VNET_HDR the later code sees no GSO, no checksum request and a
	// header length of 0.
	struct virtio_net_hdr gso = {};
	size_t len = iov_iter_count(from), total = len;
	int vnet_hdr_sz = 0, err;
	u16 hdr_len;
	struct sk_buff *skb;

	if (!(tun->flags & IFF_NO_PI)) {
		if (len < sizeof(pi))
			return -EINVAL;
		len -= sizeof(pi);
		if (copy_from_iter(&pi, sizeof(pi), from) != sizeof(pi))
			return -EFAULT;
	}
	if (tun->flags & IFF_VNET_HDR) {
		vnet_hdr_sz = READ_ONCE(tun->vnet_hdr_len);
		if (len < (size_t)vnet_hdr_sz)
			return -EINVAL;
		len -= (size_t)vnet_hdr_sz;
		if (copy_from_iter(&gso, sizeof(gso), from) != sizeof(gso))
			return -EFAULT;
		hdr_len = get_unaligned_le16(&gso.hdr_len);
		// Computed in 32 bits because the 16-bit fields can add up past 65535. With start 34,
		// offset 16 and a claimed header length of 40, the end is 52 and the length becomes 52.
		u32 csum_end = (u32)get_unaligned_le16(&gso.csum_start) + get_unaligned_le16(&gso.csum_offset) + 2;
		if ((gso.flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) && csum_end > hdr_len) {
			// A header length that stops short of the checksum is raised to reach it.
			hdr_len = (u16)(csum_end > 0xffff ? 0xffff : csum_end);
			put_unaligned_le16(hdr_len, &gso.hdr_len);
		}
		if (hdr_len > len)
			return -EINVAL;
		iov_iter_advance(from, (size_t)(vnet_hdr_sz - (int)sizeof(gso)));
	}
	hdr_len = get_unaligned_le16(&gso.hdr_len);
	if ((tun->flags & TUN_TYPE_MASK) == IFF_TAP) {
		if (len < ETH_HLEN || (hdr_len && hdr_len < ETH_HLEN))
			return -EINVAL;
	}

	{
		size_t good_linear = (size_t)(3712 - tun->rx_headroom);
		// The claimed header length decides how much goes into the linear area, the rest going to
		// page fragments. With headroom 64 and hdr_len 54, a 9000-byte packet gets 54 linear and
		// 8946 paged bytes, while a 1500-byte one is wholly linear.
		size_t linear = hdr_len < good_linear ? hdr_len : good_linear;
		size_t headroom = (size_t)tun->rx_headroom;
		if (headroom + len < 4096 || !linear)
			linear = len;
		skb = sock_alloc_send_pskb(&tfile->sk, headroom + linear, len - linear, noblock, &err, 0);
		if (!skb) {
			if (err != -EAGAIN)
				tun_count_error(tun, rx_dropped);
			return err;
		}
		skb_reserve(skb, (int)headroom);
		skb_put(skb, linear);
		// skb_put accounted for the linear bytes alone, so the paged part is added to both lengths
		// by hand.
		skb->data_len = (unsigned int)(len - linear);
		skb->len += (unsigned int)(len - linear);
	}
	if (skb_copy_datagram_from_iter(skb, 0, from, (int)len)) {
		tun_count_error(tun, rx_dropped);
		kfree_skb(skb);
		return -EFAULT;
	}
	skb->dev = tun->dev;
	// The header checks below dissect the packet: they need its network header.
	if ((tun->flags & TUN_TYPE_MASK) == IFF_TAP) {
		skb->protocol = eth_type_trans(skb, tun->dev);
		// eth_type_trans pulled the Ethernet header off; it is pushed back because the offsets in
		// the virtio header count from the start of the frame. The switch below removes it for
		// good.
		skb_push(skb, ETH_HLEN);
		skb_set_network_header(skb, ETH_HLEN);
	} else {
		skb_reset_network_header(skb);
	}
	if (tun_vnet_hdr_to_skb(skb, &gso)) {
		tun_count_error(tun, rx_frame_errors);
		kfree_skb(skb);
		return -EINVAL;
	}
	switch (tun->flags & TUN_TYPE_MASK) {
	case IFF_TUN:
		if (tun->flags & IFF_NO_PI) {
			// Without packet information the IP version nibble names the protocol: 0x45 gives 4,
			// 0x60 gives 6. An empty packet counts as version 0 and is refused.
			u8 ip_version = skb->len ? (skb->data[0] >> 4) : 0;
			switch (ip_version) {
			case 4:
				pi.proto = cpu_to_be16(ETH_P_IP);
				break;
			case 6:
				pi.proto = cpu_to_be16(ETH_P_IPV6);
				break;
			default:
				tun_count_error(tun, rx_dropped);
				kfree_skb(skb);
				return -EINVAL;
			}
		}
		skb_reset_mac_header(skb);
		skb->protocol = pi.proto;
		skb->dev = tun->dev;
		break;
	case IFF_TAP:
		skb->protocol = eth_type_trans(skb, tun->dev);
		break;
	}
	skb_reset_network_header(skb);
	{
		struct flow_keys keys;
		// tun_vnet_hdr_to_skb may have set the transport header already; the packet is dissected
		// just when it has not.
		if (!skb_transport_header_was_set(skb) &&
		    skb_flow_dissect_flow_keys_basic(nullptr, skb, &keys, nullptr, 0, 0, 0, 0))
			skb_set_transport_header(skb, keys.control.thoff);
	}
	// The NAPI path does not record the queue later, so it has to be done before the packet is
	// queued.
	skb_record_rx_queue(skb, tfile->index);

	// Taken before delivery, because afterwards the stack owns the packet and it may already be
	// freed. The byte count is kept in delivered_len for the same reason.
	u32 rxhash = tun_learn_hash(tun, tfile, skb);
	if (unlikely(!(tun->dev->flags & IFF_UP))) {
		tun_count_error(tun, rx_dropped);
		kfree_skb(skb);
		return -EIO;
	}
	size_t delivered_len = len;
	if (tfile->napi_on) {
		struct sk_buff_head *queue = &tfile->sk.sk_write_queue;
		// Bottom halves stay off past the unlock until after napi_schedule, so the poll it raises
		// can run right at local_bh_enable. A writer that keeps promising more still triggers a
		// poll once over TUN_NAPI_WEIGHT packets are waiting.
		spin_lock_bh(&queue->lock);
		__skb_queue_tail(queue, skb);
		int queue_len = (int)skb_queue_len(queue);
		spin_unlock(&queue->lock);
		if (!more || queue_len > TUN_NAPI_WEIGHT)
			napi_schedule(&tfile->napi_ctx);
		local_bh_enable();
	} else {
		tun_rx_deliver(tun, tfile, skb, more);
	}
	{
		preempt_disable();
		struct tun_cpu_counters *c = this_cpu_ptr(tun->counters);
		WRITE_ONCE(c->rx_packets, c->rx_packets + 1);
		WRITE_ONCE(c->rx_bytes, c->rx_bytes + delivered_len);
		preempt_enable();
	}
	if (rxhash)
		tun_flow_learn(tun, rxhash, tfile);
	// Reports everything the writer passed in, headers included, while rx_bytes counts just the
	// packet.
	return (ssize_t)total;
}

} // namespace

// ---- ring entries ----

bool tun_is_xdp_frame(void *ptr) { return (unsigned long)ptr & TUN_XDP_FLAG; }
EXPORT_SYMBOL(tun_is_xdp_frame);

void *tun_xdp_to_ptr(struct xdp_frame *xdp) { return (void *)((unsigned long)xdp | TUN_XDP_FLAG); }
EXPORT_SYMBOL(tun_xdp_to_ptr);

struct xdp_frame *tun_ptr_to_xdp(void *ptr) { return (struct xdp_frame *)((unsigned long)ptr & ~TUN_XDP_FLAG); }
EXPORT_SYMBOL(tun_ptr_to_xdp);

// Releases a ring entry of either kind and accepts null, so error paths can call it without
// checking.
void tun_ptr_free(void *ptr)
{
	if (!ptr)
		return;
	if (tun_is_xdp_frame(ptr))
		xdp_return_frame(tun_ptr_to_xdp(ptr));
	else
		kfree_skb((struct sk_buff *)ptr);
}
EXPORT_SYMBOL_GPL(tun_ptr_free);

// ---- shared with the control side ----

struct tun_device *tun_get(struct tun_queue *tfile)
{
	// The read section spans the load and dev_hold, so the interface cannot be freed between them.
	// A non-null result must be matched by tun_put, and the pointer is not to be used after that.
	rcu_read_lock();
	struct tun_device *tun = rcu_dereference(tfile->bound_to);
	if (tun)
		dev_hold(tun->dev);
	rcu_read_unlock();
	return tun;
}

void tun_put(struct tun_device *tun) { dev_put(tun->dev); }

void tun_flow_table_init(struct tun_device *tun)
{
	for (int i = 0; i < TUN_FLOW_BUCKETS; i++)
		INIT_HLIST_HEAD(&tun->flow_buckets[i]);
	tun->flow_ageing = 3 * HZ;
	// The callback takes flow_lock, so that lock must be initialised before the timer can fire. If
	// no flow has been learnt by then, the timer simply lapses.
	timer_setup(&tun->flow_ageing_timer, tun_flow_expire, 0);
	mod_timer(&tun->flow_ageing_timer, round_jiffies_up(jiffies + tun->flow_ageing));
}

void tun_flow_table_flush(struct tun_device *tun)
{
	spin_lock_bh(&tun->flow_lock);
	for (int i = 0; i < TUN_FLOW_BUCKETS; i++) {
		struct tun_flow *e;
		struct hlist_node *n;
		hlist_for_each_entry_safe(e, n, &tun->flow_buckets[i], hash_link)
			tun_flow_delete(tun, e);
	}
	spin_unlock_bh(&tun->flow_lock);
	// Done with flow_lock released: del_timer_sync waits for a running tun_flow_expire, which
	// itself needs that lock.
	del_timer_sync(&tun->flow_ageing_timer);
}

// Forgets the flows tied to one queue, so their next packets are spread by hash instead of being
// sent to that index.
void tun_flow_delete_by_queue(struct tun_device *tun, u16 index)
{
	spin_lock_bh(&tun->flow_lock);
	for (int i = 0; i < TUN_FLOW_BUCKETS; i++) {
		struct tun_flow *e;
		struct hlist_node *n;
		hlist_for_each_entry_safe(e, n, &tun->flow_buckets[i], hash_link) {
			if (e->queue_no == index)
				tun_flow_delete(tun, e);
		}
	}
	spin_unlock_bh(&tun->flow_lock);
}

void tun_queue_drain(struct tun_queue *tfile)
{
	void *ptr;
	while ((ptr = ptr_ring_consume_bh(&tfile->ring)))
		tun_ptr_free(ptr);
	// Besides the ring, this discards written packets still held for a batch or a NAPI poll, and
	// any queued error messages.
	skb_queue_purge(&tfile->sk.sk_write_queue);
	skb_queue_purge(&tfile->sk.sk_error_queue);
}

// ---- interface operations ----

netdev_tx_t tun_dev_xmit(struct sk_buff *skb, struct net_device *dev)
{
	struct tun_device *tun = tun_of(dev);
	unsigned int txq = skb_get_queue_mapping(skb);
	// Held until after the reader is notified, because the queue found in the slot is used up to
	// that point.
	rcu_read_lock();
	// The mapping is range-checked and the slot may be empty, for instance if the queue went away
	// after it was chosen; the packet is then dropped.
	struct tun_queue *tfile = txq < TUN_MAX_QUEUES ? rcu_dereference(tun->queues[txq]) : nullptr;
	if (!tfile)
		goto drop;
	if ((tun->flags & TUN_TYPE_MASK) == IFF_TAP &&
	    (skb->len < ETH_HLEN || !tun_mac_filter_passes(&tun->mac_filter, skb)))
		goto drop;
	// Runs the filter attached to the queue's socket, which may also shorten the packet, though
	// not below 1 byte.
	if (tfile->socket.sk->sk_filter && sk_filter_trim_cap(tfile->socket.sk, skb, 1))
		goto drop;
	// A reader may leave the packet in the ring for an unlimited time, so fragments borrowed from
	// user memory are copied first and their owner is not kept waiting.
	if (unlikely(skb_orphan_frags_rx(skb, GFP_ATOMIC)))
		goto drop;
	if (skb_shinfo(skb)->tx_flags & SKBTX_SW_TSTAMP)
		skb_tstamp_tx(skb, nullptr);
	// Detaches the packet from the sending socket, so its send buffer is not charged while a slow
	// reader leaves it in the ring.
	skb_orphan(skb);
	spin_lock(&tfile->ring.producer_lock);
	// A nonzero result means the ring is full. The packet is dropped and counted rather than
	// stopping the transmit queue.
	if (__ptr_ring_produce(&tfile->ring, skb)) {
		spin_unlock(&tfile->ring.producer_lock);
		goto drop;
	}
	spin_unlock(&tfile->ring.producer_lock);
	netdev_get_tx_queue(dev, txq)->trans_start = jiffies;
	if (tfile->queue_flags & TUN_FASYNC)
		kill_fasync(&tfile->async_queue, SIGIO, POLL_IN);
	tfile->socket.sk->sk_data_ready(tfile->socket.sk);
	rcu_read_unlock();
	return NETDEV_TX_OK;
drop:
	tun_count_error(tun, tx_dropped);
	skb_tx_error(skb);
	kfree_skb(skb);
	rcu_read_unlock();
	// The packet is already freed here, so the result tells the stack it was dropped, not that it
	// should be sent again.
	return (netdev_tx_t)NET_XMIT_DROP;
}

u16 tun_pick_queue(struct net_device *dev, struct sk_buff *skb, struct net_device *sb_dev)
{
	struct tun_device *tun = tun_of(dev);
	rcu_read_lock();
	unsigned int n = READ_ONCE(tun->queue_count);
	u32 txq = 0;
	if (n) {
		u32 hash = __skb_get_hash_symmetric(skb);
		struct tun_flow *e = tun_flow_find(tun_flow_chain(tun, hash), hash);
		if (e) {
			if (READ_ONCE(e->rps_hash) != hash)
				WRITE_ONCE(e->rps_hash, hash);
			// A remembered flow goes to the queue it was last written on.
			txq = e->queue_no;
		} else {
			// Scales the 32-bit hash to 0..n-1 without a division. With 4 queues, hash 0xC0000000
			// gives queue 3 and 0x40000000 gives queue 1.
			txq = (u32)(((u64)hash * n) >> 32);
		}
	}
	rcu_read_unlock();
	return (u16)txq;
}

ssize_t tun_file_read(struct kiocb *iocb, struct iov_iter *to)
{
	struct file *file = iocb->ki_filp;
	struct tun_queue *tfile = (struct tun_queue *)file->private_data;
	struct tun_device *tun = tun_get(tfile);
	if (!tun)
		return -EBADFD;
	size_t len = iov_iter_count(to);
	int noblock = (file->f_flags & O_NONBLOCK) || (iocb->ki_flags & IOCB_NOWAIT);
	ssize_t ret = tun_read_one(tun, tfile, to, noblock, nullptr);
	// tun_read_one reports the untruncated size, but read must not return more than the buffer
	// held: 1518 bytes read into 1000 returns 1000.
	if (ret > (ssize_t)len)
		ret = (ssize_t)len;
	if (ret > 0)
		iocb->ki_pos = ret;
	tun_put(tun);
	return ret;
}

ssize_t tun_file_write(struct kiocb *iocb, struct iov_iter *from)
{
	struct file *file = iocb->ki_filp;
	struct tun_queue *tfile = (struct tun_queue *)file->private_data;
	struct tun_device *tun = tun_get(tfile);
	if (!tun)
		return -EBADFD;
	int noblock = (file->f_flags & O_NONBLOCK) || (iocb->ki_flags & IOCB_NOWAIT);
	// A write has no way to announce that more follows, so it also pushes out packets that earlier
	// MSG_MORE sends left held.
	ssize_t ret = tun_write_packet(tun, tfile, from, noblock, false);
	if (ret > 0)
		iocb->ki_pos = ret;
	tun_put(tun);
	return ret;
}

int tun_sock_sendmsg(struct socket *sock, struct msghdr *m, size_t total_len)
{
	struct tun_queue *tfile = container_of(sock, struct tun_queue, socket);
	struct tun_device *tun = tun_get(tfile);
	if (!tun)
		return -EBADFD;
	const struct tun_msg_ctl *ctl = (const struct tun_msg_ctl *)m->msg_control;
	int ret;
	if (ctl && ctl->type == TUN_MSG_PTR) {
		// Batches of prepared XDP buffers come only from in-kernel back ends with a
		// receive program, which this system does not have yet.
		ret = -EINVAL;
	} else {
		ret = (int)tun_write_packet(tun, tfile, &m->msg_iter, m->msg_flags & MSG_DONTWAIT, m->msg_flags & MSG_MORE);
	}
	tun_put(tun);
	return ret;
}

int tun_sock_recvmsg(struct socket *sock, struct msghdr *m, size_t total_len, int flags)
{
	struct tun_queue *tfile = container_of(sock, struct tun_queue, socket);
	// An in-kernel caller may pass an entry it already took from the ring; this function then owns
	// it. Null makes tun_read_one fetch one.
	void *ptr = m->msg_control;
	struct tun_device *tun = tun_get(tfile);
	int ret;
	if (!tun) {
		ret = -EBADFD;
		goto out_free;
	}
	if (flags & ~(MSG_DONTWAIT | MSG_TRUNC | MSG_ERRQUEUE)) {
		ret = -EINVAL;
		goto out_put;
	}
	if (flags & MSG_ERRQUEUE) {
		ret = sock_recv_errqueue(sock->sk, m, (int)total_len, SOL_PACKET, 1);
		goto out;
	}
	ret = (int)tun_read_one(tun, tfile, &m->msg_iter, flags & MSG_DONTWAIT, ptr);
	// For a 1514-byte result and total_len 1000, msg_flags gets MSG_TRUNC, and the return value is
	// 1514 if the caller asked with MSG_TRUNC, otherwise 1000.
	if (ret > (int)total_len) {
		m->msg_flags |= MSG_TRUNC;
		ret = flags & MSG_TRUNC ? ret : (int)total_len;
	}
out:
	tun_put(tun);
	return ret;
// These exits are taken before tun_read_one could consume the entry, so it is released here.
out_put:
	tun_put(tun);
out_free:
	tun_ptr_free(ptr);
	return ret;
}

int tun_sock_peek_len(struct socket *sock)
{
	struct tun_queue *tfile = container_of(sock, struct tun_queue, socket);
	struct tun_device *tun = tun_get(tfile);
	if (!tun)
		return 0;
	int len = 0;
	// The consumer lock keeps a reader from taking and freeing the entry while its length is being
	// read.
	spin_lock_bh(&tfile->ring.consumer_lock);
	void *ptr = __ptr_ring_peek(&tfile->ring);
	if (ptr && !tun_is_xdp_frame(ptr)) {
		struct sk_buff *skb = (struct sk_buff *)ptr;
		// Counts the VLAN tag that a read puts back, but not the packet-information or virtio
		// headers. An empty ring gives 0.
		len = (int)skb->len + (skb_vlan_tag_present(skb) ? (int)VLAN_TAG_LEN : 0);
	}
	spin_unlock_bh(&tfile->ring.consumer_lock);
	tun_put(tun);
	return len;
}

void tun_sock_writable(struct sock *sk)
{
	struct tun_queue *tfile = tun_queue_of(sk);
	if (!sock_writeable(sk))
		return;
	// Clearing the bit as it is tested gives one notification for each time a writer was recorded
	// as out of space, not one per freed buffer.
	if (!test_and_clear_bit(SOCKWQ_ASYNC_NOSPACE, &sk->sk_socket->flags))
		return;
	wake_up_interruptible_sync_poll(&tfile->socket.wq.wait, EPOLLOUT | EPOLLWRNORM | EPOLLWRBAND);
	kill_fasync(&tfile->async_queue, SIGIO, POLL_OUT);
}

int tun_napi_poll_rx(struct napi_struct *napi, int budget)
{
	struct tun_queue *tfile = container_of(napi, struct tun_queue, napi_ctx);
	struct sk_buff_head *queue = &tfile->sk.sk_write_queue, process_queue;
	__skb_queue_head_init(&process_queue);
	// Plain locking suffices because NAPI polls run with bottom halves off. The whole list is
	// taken at once, so writers are not blocked while packets are delivered.
	spin_lock(&queue->lock);
	skb_queue_splice_tail_init(queue, &process_queue);
	spin_unlock(&queue->lock);
	int received = 0;
	struct sk_buff *skb;
	while (received < budget && (skb = __skb_dequeue(&process_queue))) {
		napi_gro_receive(napi, skb);
		++received;
	}
	if (!skb_queue_empty(&process_queue)) {
		// What is left goes back in front of what arrived meanwhile.
		spin_lock(&queue->lock);
		// Newer arrivals are appended to the leftovers and the combined list goes back, which
		// keeps packet order.
		skb_queue_splice_tail_init(queue, &process_queue);
		skb_queue_splice_tail_init(&process_queue, queue);
		spin_unlock(&queue->lock);
	}
	// Completing is allowed just below the budget. With 100 packets and a budget of 64, 64 are
	// delivered, 36 go back, and returning 64 keeps the poll scheduled.
	if (received < budget)
		napi_complete_done(napi, received);
	return received;
}
