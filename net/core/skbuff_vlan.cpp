/* Moving 802.1Q/802.1ad tags between the packet bytes and the out-of-band tag fields, and
 * pushing, popping and rewriting MPLS label stack entries, keeping the MAC and network
 * headers and a complete checksum consistent with the bytes. */
#define pr_fmt(fmt) "skbuff: " fmt

#include "skbuff_internal.h"

#include <ombri/printk.h>
#include <ombri/export.h>

static inline u16 vlan_get_be16(const void *p) { return get_unaligned_be16(p); }

/* After a tag is gone: an Ethertype becomes the protocol, an 802.3 length says whether the
 * frame is raw 802.3 (0xFFFF next) or 802.2. */
static void vlan_set_encap_proto(struct sk_buff *skb, __be16 proto, const u8 *after)
{
	// Smaller values are lengths: 0x0800 is taken as an Ethertype, while 0x0040 means a 64-byte
	// 802.3 payload.
	if (be16_to_cpu(proto) >= ETH_P_802_3_MIN) {
		skb->protocol = proto;
		return;
	}
	if (after[0] == 0xFF && after[1] == 0xFF)
		skb->protocol = cpu_to_be16(ETH_P_802_3);
	else
		skb->protocol = cpu_to_be16(ETH_P_802_2);
}

// Closes the gap the pulled tag left before skb->data by sliding the MAC addresses forward. The
// bytes ahead of data are rewritten, so the head is made private first. On failure skb is freed
// here, and the caller must not free it again.
static struct sk_buff *skb_reorder_vlan_header(struct sk_buff *skb)
{
	if (skb_cow(skb, skb_headroom(skb)) < 0) {
		kfree_skb(skb);
		return nullptr;
	}
	int mac_len = (int)(skb->data - skb_mac_header(skb));
	// With an 18-byte mac_len (14-byte header plus tag), 18 - 4 - 2 = 12 address bytes move up by
	// 4 and meet the inner type, which stays in place.
	if (mac_len > VLAN_HLEN + ETH_TLEN)
		memmove(skb_mac_header(skb) + VLAN_HLEN, skb_mac_header(skb), (size_t)(mac_len - VLAN_HLEN - ETH_TLEN));
	unsigned int meta_len = skb_shinfo(skb)->meta_len;
	// The metadata ends where the MAC header begins, so it has to move by the same distance.
	if (meta_len) {
		u8 *meta = skb_mac_header(skb) - meta_len;
		memmove(meta + VLAN_HLEN, meta, meta_len);
	}
	skb->mac_header += VLAN_HLEN;
	return skb;
}

// Expects skb->data just behind the outer type, at the TCI. Callers must go on with the returned
// pointer, since a shared skb is replaced; on null the buffer is already freed.
struct sk_buff *skb_vlan_untag(struct sk_buff *skb)
{
	if (unlikely(skb_vlan_tag_present(skb)))
		return skb;
	skb = skb_share_check(skb, GFP_ATOMIC);
	if (unlikely(!skb))
		return nullptr;
	// The tag and the two bytes after it.
	if (unlikely(!pskb_may_pull(skb, VLAN_HLEN + 2)))
		goto err_free;
	{
		u16 tci = vlan_get_be16(skb->data);
		__vlan_hwaccel_put_tag(skb, skb->protocol, tci);
		skb_pull_rcsum(skb, VLAN_HLEN);
		__be16 proto;
		// After the pull, the inner type is the two bytes just before data.
		memcpy(&proto, skb->data - 2, 2);
		vlan_set_encap_proto(skb, proto, skb->data);
	}
	skb = skb_reorder_vlan_header(skb);
	if (unlikely(!skb))
		return nullptr;
	skb_reset_network_header(skb);
	skb_reset_transport_header(skb);
	skb_reset_mac_len(skb);
	return skb;
err_free:
	kfree_skb(skb);
	return nullptr;
}
EXPORT_SYMBOL(skb_vlan_untag);

int __skb_vlan_pop(struct sk_buff *skb, u16 *vlan_tci)
{
	int offset = (int)(skb->data - skb_mac_header(skb));
	if (WARN_ONCE(offset, "__skb_vlan_pop got skb with skb->data not at mac header (offset %d)\n", offset))
		return -EINVAL;
	int err = skb_ensure_writable(skb, VLAN_ETH_HLEN);
	if (unlikely(err))
		return err;
	// The tag must leave the checksum now, because the memmove below overwrites its bytes.
	skb_postpull_rcsum(skb, skb->data + 2 * ETH_ALEN, VLAN_HLEN);
	*vlan_tci = vlan_get_be16(skb->data + 2 * ETH_ALEN + 2);
	// The 12 address bytes move up by 4 over the tag, and the pull drops the 4 stale bytes in
	// front, so the inner type is again at offset 12.
	memmove(skb->data + VLAN_HLEN, skb->data, 2 * ETH_ALEN);
	__skb_pull(skb, VLAN_HLEN);
	__be16 proto;
	memcpy(&proto, skb->data + 2 * ETH_ALEN, 2);
	vlan_set_encap_proto(skb, proto, skb->data + ETH_HLEN);
	skb->mac_header += VLAN_HLEN;
	// A network header that pointed at offset 14, behind the outer type, is now at 10 and is set
	// back to 14.
	if (skb_network_offset(skb) < ETH_HLEN)
		skb_set_network_header(skb, ETH_HLEN);
	skb_reset_mac_len(skb);
	return 0;
}
EXPORT_SYMBOL(__skb_vlan_pop);

// The out-of-band tag is the outermost, so it goes first and only its flag is cleared. A frame
// without any tag returns zero unchanged.
int skb_vlan_pop(struct sk_buff *skb)
{
	u16 vlan_tci;
	int err;
	if (likely(skb_vlan_tag_present(skb))) {
		skb->vlan_present = 0;
	} else {
		if (unlikely(!eth_type_vlan(skb->protocol)))
			return 0;
		err = __skb_vlan_pop(skb, &vlan_tci);
		if (err)
			return err;
	}
	// Another tag in the bytes becomes the out-of-band one.
	if (likely(!eth_type_vlan(skb->protocol)))
		return 0;
	__be16 vlan_proto = skb->protocol;
	err = __skb_vlan_pop(skb, &vlan_tci);
	if (unlikely(err))
		return err;
	__vlan_hwaccel_put_tag(skb, vlan_proto, vlan_tci);
	return 0;
}
EXPORT_SYMBOL(skb_vlan_pop);

// Only one tag fits out of band, so one already there is first written into the bytes. With VLAN
// 10 held and 20 pushed, 10 ends up in the frame and 20 in the fields.
int skb_vlan_push(struct sk_buff *skb, __be16 vlan_proto, u16 vlan_tci)
{
	if (skb_vlan_tag_present(skb)) {
		int offset = (int)(skb->data - skb_mac_header(skb));
		if (WARN_ONCE(offset, "skb_vlan_push got skb with skb->data not at mac header (offset %d)\n", offset))
			return -EINVAL;
		int err = skb_cow_head(skb, VLAN_HLEN);
		if (err)
			return err;
		skb_push(skb, VLAN_HLEN);
		memmove(skb->data, skb->data + VLAN_HLEN, 2 * ETH_ALEN);
		skb->mac_header -= VLAN_HLEN;
		u8 *tag = skb->data + 2 * ETH_ALEN;
		memcpy(tag, &skb->vlan_proto, 2);
		put_unaligned_be16(skb->vlan_tci, tag + 2);
		skb->protocol = skb->vlan_proto;
		skb->mac_len += VLAN_HLEN;
		skb_postpush_rcsum(skb, tag, VLAN_HLEN);
	}
	__vlan_hwaccel_put_tag(skb, vlan_proto, vlan_tci);
	return 0;
}
EXPORT_SYMBOL(skb_vlan_push);

/* Replaces the Ethernet type just before the network header, keeping a complete sum. */
static void skb_mod_eth_type(struct sk_buff *skb, u8 *type, __be16 ethertype)
{
	// In one's complement arithmetic, adding the complement of the old value and then the new one
	// updates the sum without reading the rest of the packet.
	if (skb->ip_summed == CHECKSUM_COMPLETE) {
		__be16 old;
		memcpy(&old, type, 2);
		__wsum diff[] = { (__wsum)(u16)~old, (__wsum)(u16)ethertype };
		skb->csum = csum_partial(diff, sizeof(diff), skb->csum);
	}
	memcpy(type, &ethertype, 2);
}

// Inserts a label entry between the MAC and network headers. skb->data must be at the MAC header,
// whose mac_len bytes move down by MPLS_HLEN to open the gap.
int skb_mpls_push(struct sk_buff *skb, __be32 mpls_lse, __be16 mpls_proto, int mac_len, bool ethernet)
{
	if (unlikely(!eth_p_mpls(mpls_proto)))
		return -EINVAL;
	// Networking layers above an encapsulation are not told where the MPLS header goes.
	if (skb->encapsulation)
		return -EINVAL;
	int err = skb_cow_head(skb, MPLS_HLEN);
	if (unlikely(err))
		return err;
	// Only the first push records the inner header and protocol, so further labels leave them
	// pointing at the original payload.
	if (!skb->inner_protocol) {
		skb->inner_network_header = (u16)(skb->data - skb->head + mac_len);
		skb->inner_protocol = skb->protocol;
		skb->inner_protocol_type = 0;
	}
	skb_push(skb, MPLS_HLEN);
	memmove(skb->data, skb->data + MPLS_HLEN, (size_t)mac_len);
	skb_reset_mac_header(skb);
	skb_set_network_header(skb, mac_len);
	skb_reset_mac_len(skb);
	u8 *lse = skb_network_header(skb);
	memcpy(lse, &mpls_lse, MPLS_HLEN);
	skb_postpush_rcsum(skb, lse, MPLS_HLEN);
	if (ethernet && mac_len >= ETH_HLEN)
		skb_mod_eth_type(skb, lse - 2, mpls_proto);
	skb->protocol = mpls_proto;
	return 0;
}
EXPORT_SYMBOL(skb_mpls_push);

// Removes the top label entry. The caller supplies next_proto, since a label entry does not name
// what follows it. A packet that is not MPLS is left alone and returns zero.
int skb_mpls_pop(struct sk_buff *skb, __be16 next_proto, int mac_len, bool ethernet)
{
	if (unlikely(!eth_p_mpls(skb->protocol)))
		return 0;
	int err = skb_ensure_writable(skb, mac_len + MPLS_HLEN);
	if (unlikely(err))
		return err;
	skb_postpull_rcsum(skb, skb_network_header(skb), MPLS_HLEN);
	// The MAC header slides over the label, whose bytes have already left the checksum.
	memmove(skb_mac_header(skb) + MPLS_HLEN, skb_mac_header(skb), (size_t)mac_len);
	__skb_pull(skb, MPLS_HLEN);
	skb_reset_mac_header(skb);
	skb_set_network_header(skb, mac_len);
	if (ethernet && mac_len >= ETH_HLEN)
		skb_mod_eth_type(skb, skb_network_header(skb) - 2, next_proto);
	skb->protocol = next_proto;
	return 0;
}
EXPORT_SYMBOL(skb_mpls_pop);

int skb_mpls_update_lse(struct sk_buff *skb, __be32 mpls_lse)
{
	if (unlikely(!eth_p_mpls(skb->protocol)))
		return -EINVAL;
	int err = skb_ensure_writable(skb, skb->mac_len + MPLS_HLEN);
	if (unlikely(err))
		return err;
	u8 *lse = skb_network_header(skb);
	if (skb->ip_summed == CHECKSUM_COMPLETE) {
		__be32 old;
		memcpy(&old, lse, 4);
		__wsum diff[] = { (__wsum)~old, (__wsum)mpls_lse };
		skb->csum = csum_partial(diff, sizeof(diff), skb->csum);
	}
	memcpy(lse, &mpls_lse, 4);
	return 0;
}
EXPORT_SYMBOL(skb_mpls_update_lse);

int skb_mpls_dec_ttl(struct sk_buff *skb)
{
	if (unlikely(!eth_p_mpls(skb->protocol)))
		return -EINVAL;
	if (!pskb_may_pull(skb, (unsigned int)skb_network_offset(skb) + MPLS_HLEN))
		return -ENOMEM;
	u32 lse = get_unaligned_be32(skb_network_header(skb));
	u8 ttl = (u8)(lse & MPLS_LS_TTL_MASK);
	// A TTL of 1 would reach 0, so the packet is refused before it is changed. A TTL of 64 becomes
	// 63, with label, class and stack bits kept.
	if (!--ttl)
		return -EINVAL;
	lse = (lse & ~MPLS_LS_TTL_MASK) | ttl;
	return skb_mpls_update_lse(skb, cpu_to_be32(lse));
}
EXPORT_SYMBOL(skb_mpls_dec_ttl);
