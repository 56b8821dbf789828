/* PLACEHOLDER for the device data path's offload answers that segmentation and GRO merging
 * use (the data-path issue deletes this header and serves them from its own): the GRO
 * control block, the network protocol of a packet under its VLAN tags, whether a feature set
 * covers a GSO type and whether it can checksum a packet. Each is already in its final form;
 * the feature bits are the device core's. */
#ifndef NET_CORE_GSO_DEV_PLACEHOLDER_H
#define NET_CORE_GSO_DEV_PLACEHOLDER_H

#include <ombri/netdev_features.h>
#include <ombri/skbuff.h>

#define ETH_P_FCOE_PROTO 0x8906

// Does the feature set cover every GSO type of `gso_type`.
static inline bool net_gso_ok(netdev_features_t features, unsigned int gso_type)
{
	netdev_features_t feature = (netdev_features_t)gso_type << NETIF_F_GSO_SHIFT;
	return (features & feature) == feature;
}

static inline bool can_checksum_protocol(netdev_features_t features, __be16 protocol)
{
	if (protocol == cpu_to_be16(ETH_P_FCOE_PROTO))
		return features & NETIF_F_FCOE_CRC;
	if (features & NETIF_F_HW_CSUM)
		return true;
	if (protocol == cpu_to_be16(ETH_P_IP))
		return features & NETIF_F_IP_CSUM;
	if (protocol == cpu_to_be16(ETH_P_IPV6))
		return features & NETIF_F_IPV6_CSUM;
	return false;
}

// The network protocol under the packet's VLAN tags (data at the link-layer header), or 0
// when the tags cannot be read or eight or more are stacked; *depth gets the bytes before it.
static inline __be16 skb_network_protocol(struct sk_buff *skb, int *depth)
{
	__be16 type = skb->protocol;
	int vlan_depth = skb->mac_len;
	if (!eth_type_vlan(type)) {
		if (depth)
			*depth = vlan_depth;
		return type;
	}
	if (vlan_depth) {
		if (vlan_depth < VLAN_HLEN)
			return 0;
		vlan_depth -= VLAN_HLEN;
	} else {
		vlan_depth = ETH_HLEN;
	}
	int tags = 0;
	do {
		__be16 tag[2];
		const __be16 *h = (const __be16 *)skb_header_pointer(skb, vlan_depth, sizeof(tag), tag);
		if (!h || ++tags >= 8)
			return 0;
		type = h[1];
		vlan_depth += VLAN_HLEN;
	} while (eth_type_vlan(type));
	if (depth)
		*depth = vlan_depth;
	return type;
}

/* The GRO control block in a received packet's cb. */
struct napi_gro_cb {
	void *frag0;
	unsigned int frag0_len;
	int data_offset;
	u16 flush;
	u16 flush_id;
	u16 count;
	u16 gro_remcsum_start;
	unsigned long age;
	u16 proto;
	u8 same_flow : 1, encap_mark : 1, csum_valid : 1, csum_cnt : 3, free : 2;
	u8 is_ipv6 : 1, is_fou : 1, is_atomic : 1, recursion_counter : 4, is_flist : 1;
	__wsum csum;
	struct sk_buff *last;
};
static_assert(sizeof(struct napi_gro_cb) <= sizeof(((struct sk_buff *)nullptr)->cb), "GRO block fits cb");

#define NAPI_GRO_CB(skb) ((struct napi_gro_cb *)(skb)->cb)
#define NAPI_GRO_FREE 1
#define NAPI_GRO_FREE_STOLEN_HEAD 2

static inline unsigned int skb_gro_offset(const struct sk_buff *skb) { return (unsigned int)NAPI_GRO_CB(skb)->data_offset; }
static inline unsigned int skb_gro_len(const struct sk_buff *skb) { return skb->len - skb_gro_offset(skb); }

#endif
