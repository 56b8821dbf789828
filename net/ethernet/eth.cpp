// The link layer every Ethernet-like device shares: building and reading the 14-byte
// header, classifying received frames, address and MTU defaults and the standard setup.
#include <ombri/etherdevice.h>
#include <ombri/export.h>
#include <ombri/netdevice.h>
#include <ombri/printk.h>
#include <uapi/ombri/if.h>
#include <uapi/ombri/if_arp.h>
#include <uapi/ombri/socket.h>

// Returns ETH_HLEN when the header is complete and -ETH_HLEN when the destination is still open.
// The 14 bytes are pushed in both cases, so the caller must have reserved that headroom.
int eth_header(struct sk_buff *skb, struct net_device *dev, unsigned short type, const void *daddr,
	       const void *saddr, unsigned int len)
{
	struct ethhdr *eth = (struct ethhdr *)skb_push(skb, ETH_HLEN);
	// The two framings without a type field carry the payload length instead.
	if (type != ETH_P_802_3 && type != ETH_P_802_2)
		eth->h_proto = cpu_to_be16(type);
	else
		eth->h_proto = cpu_to_be16((u16)len);
	// A null saddr means the device's own address.
	memcpy(eth->h_source, saddr ? saddr : dev->dev_addr, ETH_ALEN);
	if (daddr) {
		memcpy(eth->h_dest, daddr, ETH_ALEN);
		return ETH_HLEN;
	}
	// These devices do no address resolution, so nobody would fill the destination in later; zeros
	// complete the header.
	if (dev->flags & (IFF_LOOPBACK | IFF_NOARP)) {
		eth_zero_addr(eth->h_dest);
		return ETH_HLEN;
	}
	// The neighbour layer fills the destination in once it knows it.
	return -ETH_HLEN;
}
EXPORT_SYMBOL(eth_header);

// Returns the protocol in network byte order and leaves skb->data at the payload. For a frame sent
// to the device's own address pkt_type is not written, so it keeps the value the skb arrived with.
__be16 eth_type_trans(struct sk_buff *skb, struct net_device *dev)
{
	skb->dev = dev;
	// The MAC header is recorded before the pull moves data past it; eth_header_parse and
	// eth_header_parse_protocol find the header through this mark later.
	skb_reset_mac_header(skb);
	// A frame shorter than its header belongs to no handler; it is left as it came.
	if (unlikely(skb_headlen(skb) < ETH_HLEN)) {
		WARN_ONCE(1, "eth_type_trans: %u linear bytes, fewer than a header\n", skb_headlen(skb));
		skb->pkt_type = PACKET_OTHERHOST;
		return 0;
	}
	const struct ethhdr *eth = (const struct ethhdr *)skb->data;
	// The pull only advances skb->data. The bytes stay where they are, so eth remains valid below.
	__skb_pull(skb, ETH_HLEN);
	if (unlikely(!ether_addr_equal(eth->h_dest, dev->dev_addr))) {
		// The broadcast address also has the multicast bit set, so it is told apart inside this
		// branch.
		if (unlikely(is_multicast_ether_addr(eth->h_dest)))
			skb->pkt_type = ether_addr_equal(eth->h_dest, dev->broadcast) ? PACKET_BROADCAST : PACKET_MULTICAST;
		else
			skb->pkt_type = PACKET_OTHERHOST;
	}
	// The field is a protocol from 0x0600 (1536) up and a length below that. 0x0800 is 2048 and is
	// returned as IPv4, while 0x0026 is a payload of 38 bytes.
	if (likely(be16_to_cpu(eth->h_proto) >= ETH_P_802_3_MIN))
		return eth->h_proto;
	// An 802.3 length: 0xFFFF after it is raw 802.3, anything else an LLC header.
	unsigned short marker;
	// Offset 0 is the first payload byte, as the header is already pulled. The two bytes are
	// copied into marker if they are not in the linear part; a payload too short for them gives
	// null and counts as 802.2.
	const void *p = skb_header_pointer(skb, 0, sizeof(marker), &marker);
	if (p && *(const unsigned short *)p == 0xFFFF)
		return cpu_to_be16(ETH_P_802_3);
	return cpu_to_be16(ETH_P_802_2);
}
EXPORT_SYMBOL(eth_type_trans);

// Copies out the sender's address and returns its length. The MAC header mark must be set, as
// eth_type_trans does; skb->data may have moved on since.
int eth_header_parse(const struct sk_buff *skb, unsigned char *haddr)
{
	const struct ethhdr *eth = (const struct ethhdr *)skb_mac_header(skb);
	memcpy(haddr, eth->h_source, ETH_ALEN);
	return ETH_ALEN;
}
EXPORT_SYMBOL(eth_header_parse);

// The raw field in network byte order: unlike eth_type_trans, this does not turn an 802.3 length
// into a protocol number.
__be16 eth_header_parse_protocol(const struct sk_buff *skb)
{
	return ((const struct ethhdr *)skb_mac_header(skb))->h_proto;
}
EXPORT_SYMBOL(eth_header_parse_protocol);

// The header caches of neighbour entries come with the neighbour tables.
const struct header_ops eth_header_ops = {
	.create = eth_header,
	.parse = eth_header_parse,
	.cache = nullptr,
	.cache_update = nullptr,
	.validate = nullptr,
	.parse_protocol = eth_header_parse_protocol,
};
EXPORT_SYMBOL(eth_header_ops);

// The checking half of an address change, which modifies nothing. A running device is refused with
// -EBUSY unless it declares that it can change its address live; multicast and all-zero addresses
// are refused with -EADDRNOTAVAIL.
int eth_prepare_mac_addr_change(struct net_device *dev, void *p)
{
	struct sockaddr *addr = (struct sockaddr *)p;
	if (!(dev->priv_flags & IFF_LIVE_ADDR_CHANGE) && netif_running(dev))
		return -EBUSY;
	if (!is_valid_ether_addr((const u8 *)addr->sa_data))
		return -EADDRNOTAVAIL;
	return 0;
}
EXPORT_SYMBOL(eth_prepare_mac_addr_change);

// The storing half. It checks nothing itself, so eth_prepare_mac_addr_change must have succeeded
// first. A driver can program its hardware between the two calls.
void eth_commit_mac_addr_change(struct net_device *dev, void *p)
{
	memcpy(dev->dev_addr, ((struct sockaddr *)p)->sa_data, ETH_ALEN);
}
EXPORT_SYMBOL(eth_commit_mac_addr_change);

// Both halves in one step, for devices with nothing to do in between.
int eth_mac_addr(struct net_device *dev, void *p)
{
	int ret = eth_prepare_mac_addr_change(dev, p);
	if (ret < 0)
		return ret;
	eth_commit_mac_addr_change(dev, p);
	return 0;
}
EXPORT_SYMBOL(eth_mac_addr);

// Refuses a device whose address is still all zeros or is a multicast one.
int eth_validate_addr(struct net_device *dev)
{
	return is_valid_ether_addr(dev->dev_addr) ? 0 : -EADDRNOTAVAIL;
}
EXPORT_SYMBOL(eth_validate_addr);

// Stores the value as given without consulting min_mtu or max_mtu, and logs a deprecation warning
// on each call.
int eth_change_mtu(struct net_device *dev, int new_mtu)
{
	netdev_warn(dev, "%s is deprecated\n", "eth_change_mtu");
	dev->mtu = (unsigned int)new_mtu;
	return 0;
}
EXPORT_SYMBOL(eth_change_mtu);

// The setup callback that alloc_etherdev_mqs passes on. It assigns flags outright but only adds to
// priv_flags, so a driver's own settings belong after it. A device that takes larger frames must
// raise max_mtu afterwards, as the limit here is the standard 1500.
void ether_setup(struct net_device *dev)
{
	dev->header_ops = &eth_header_ops;
	dev->type = ARPHRD_ETHER;
	dev->hard_header_len = ETH_HLEN;
	dev->min_header_len = ETH_HLEN;
	dev->mtu = ETH_DATA_LEN;
	dev->min_mtu = ETH_MIN_MTU;
	dev->max_mtu = ETH_DATA_LEN;
	dev->addr_len = ETH_ALEN;
	dev->tx_queue_len = 1000;
	dev->flags = IFF_BROADCAST | IFF_MULTICAST;
	dev->priv_flags |= IFF_TX_SKB_SHARING;
	eth_broadcast_addr(dev->broadcast);
}
EXPORT_SYMBOL(ether_setup);

// The %d in the name is a template that is replaced by a free number when the device is
// registered.
struct net_device *alloc_etherdev_mqs(int sizeof_priv, unsigned int txqs, unsigned int rxqs)
{
	return alloc_netdev_mqs(sizeof_priv, "eth%d", NET_NAME_UNKNOWN, ether_setup, txqs, rxqs);
}
EXPORT_SYMBOL(alloc_etherdev_mqs);

// ---- GRO of Ethernet frames carried in tunnels ----

struct sk_buff *eth_gro_receive(struct list_head *head, struct sk_buff *skb)
{
	const struct packet_offload *ptype;
	unsigned int hlen, off_eth;
	struct sk_buff *pp = nullptr;
	struct ethhdr *eh, *eh2;
	struct sk_buff *p;
	__be16 type;
	// Starts as 1 so that leaving early, when the header cannot be reached, tells GRO not to hold
	// this packet.
	int flush = 1;

	off_eth = skb_gro_offset(skb);
	hlen = off_eth + sizeof(*eh);
	// In place in the first fragment when it holds the header, else pulled into the head.
	if (skb_gro_header_hard(skb, hlen)) {
		eh = (struct ethhdr *)skb_gro_header_slow(skb, hlen, off_eth);
		if (unlikely(!eh))
			goto out;
	} else {
		eh = (struct ethhdr *)skb_gro_header_fast(skb, off_eth);
	}
	flush = 0;
	// Narrows the held packets down to those with the same 14 header bytes. One that differs in
	// either address or in the type loses same_flow, and the inner handler will then pass over it.
	list_for_each_entry(p, head, list) {
		if (!NAPI_GRO_CB(p)->same_flow)
			continue;
		eh2 = (struct ethhdr *)(p->data + off_eth);
		if (memcmp(eh, eh2, ETH_HLEN)) {
			NAPI_GRO_CB(p)->same_flow = 0;
			continue;
		}
	}
	type = eh->h_proto;
	// The read lock covers both the lookup and the call, so the handler cannot be unregistered
	// while it runs.
	rcu_read_lock();
	ptype = gro_find_receive_by_type(type);
	if (ptype == nullptr) {
		// Nobody can merge the inner protocol, so the packet goes up by itself.
		flush = 1;
		goto out_unlock;
	}
	// Moves the GRO offset to the inner network header, where the next handler expects it, and
	// then takes the Ethernet bytes out of the running checksum so that it still matches the
	// remaining data.
	skb_gro_pull(skb, sizeof(*eh));
	skb_gro_postpull_rcsum(skb, eh, sizeof(*eh));
	pp = call_gro_receive(ptype->callbacks.gro_receive, head, skb);
out_unlock:
	rcu_read_unlock();
out:
	// Combined with OR, so a flush asked for by another layer is never cancelled here.
	NAPI_GRO_CB(skb)->flush |= flush;
	return pp;
}
EXPORT_SYMBOL(eth_gro_receive);

// nhoff is the offset of the inner Ethernet header from skb->data; the next handler gets that
// offset plus 14. The result is -ENOSYS if no handler exists for the inner type.
int eth_gro_complete(struct sk_buff *skb, int nhoff)
{
	struct ethhdr *eh = (struct ethhdr *)(skb->data + nhoff);
	__be16 type = eh->h_proto;
	int err = -ENOSYS;
	// The inner header is stored as an offset from skb->head. With 64 bytes of headroom and an
	// nhoff of 50 it is 114.
	if (skb->encapsulation)
		skb->inner_mac_header = (u16)((skb->data - skb->head) + nhoff);
	rcu_read_lock();
	struct packet_offload *ptype = gro_find_complete_by_type(type);
	if (ptype != nullptr)
		err = ptype->callbacks.gro_complete(skb, nhoff + (int)sizeof(struct ethhdr));
	rcu_read_unlock();
	return err;
}
EXPORT_SYMBOL(eth_gro_complete);

// Hooks the two functions above to ETH_P_TEB, the type that tunnels give to a whole Ethernet frame
// as payload.
static struct packet_offload eth_packet_offload = {
	.type = cpu_to_be16(ETH_P_TEB),
	.priority = 10,
	.callbacks = {
		.gso_segment = nullptr,
		.gro_receive = eth_gro_receive,
		.gro_complete = eth_gro_complete,
	},
	.list = {},
};

// The entry is linked into the offload list by its own list node, so this must run only once.
int eth_offload_setup(void)
{
	dev_add_offload(&eth_packet_offload);
	return 0;
}
