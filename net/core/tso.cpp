// Software TSO header building: each segment's headers are the packet's own, copied and
// patched (IPv4 total length and identification or IPv6 payload length, TCP sequence, and
// the flags only the last segment may carry); checksums are left to the hardware.
#include <ombri/bug.h>
#include <ombri/export.h>
#include <ombri/mm.h>
#include <ombri/netdevice.h>
#include <ombri/skbuff.h>
#include <ombri/string.h>
#include <ombri/tso.h>
#include <ombri/unaligned.h>
#include <uapi/ombri/if_ether.h>

namespace {

// Byte offsets inside the headers this code patches.
constexpr int IPV4_TOT_LEN = 2, IPV4_ID = 4, IPV6_PAYLOAD_LEN = 4;
constexpr int TCP_SEQ = 4, TCP_DOFF = 12, TCP_FLAGS = 13;
constexpr u8 TCP_FIN = 0x01, TCP_RST = 0x04, TCP_PSH = 0x08;

int tso_tcp_hdrlen(const struct sk_buff *skb) { return (skb_transport_header(skb)[TCP_DOFF] >> 4) * 4; }

int tso_hdr_len(const struct sk_buff *skb) { return skb_transport_offset(skb) + tso_tcp_hdrlen(skb); }

// The protocol under any VLAN tags; a recorded MAC length too short to hold a tag is a
// driver's mistake worth a warning.
__be16 tso_network_protocol(struct sk_buff *skb)
{
	if (eth_type_vlan(skb->protocol) && skb->mac_len && WARN_ON_ONCE(skb->mac_len < VLAN_HLEN))
		return 0;
	return skb_network_protocol(skb, nullptr);
}

void tso_set_piece(struct tso_t *tso, const skb_frag_t *frag)
{
	tso->data = skb_frag_address(frag);
	tso->size = skb_frag_size(frag);
	tso->next_frag_idx++;
}

} // namespace

int tso_count_descs(const struct sk_buff *skb)
{
	// One header and at least one data descriptor per segment, plus one per fragment.
	return skb_shinfo(skb)->gso_segs * 2 + skb_shinfo(skb)->nr_frags;
}
EXPORT_SYMBOL(tso_count_descs);

int tso_start(struct sk_buff *skb, struct tso_t *tso)
{
	int hdr_len = tso_hdr_len(skb);
	const u8 *nh = skb_network_header(skb);
	tso->ip_id = get_unaligned_be16(nh + IPV4_ID);
	tso->tcp_seq = get_unaligned_be32(skb_transport_header(skb) + TCP_SEQ);
	tso->next_frag_idx = 0;
	tso->ipv6 = tso_network_protocol(skb) == cpu_to_be16(ETH_P_IPV6);
	tso->size = skb_headlen(skb) - hdr_len;
	tso->data = skb->data + hdr_len;
	if (!tso->size && tso->next_frag_idx < skb_shinfo(skb)->nr_frags)
		tso_set_piece(tso, &skb_shinfo(skb)->frags[0]);
	return hdr_len;
}
EXPORT_SYMBOL(tso_start);

void tso_build_hdr(const struct sk_buff *skb, char *hdr, struct tso_t *tso, int size, bool is_last)
{
	int hdr_len = tso_hdr_len(skb);
	// The driver's buffer holds TSO_HEADER_SIZE bytes; stacked tags with IPv6 and TCP options
	// can need more, and such a packet must be segmented in software (tso_start said so).
	if (WARN_ONCE(hdr_len > TSO_HEADER_SIZE, "tso: %d bytes of headers do not fit\n", hdr_len))
		return;
	int mac_hdr_len = skb_network_offset(skb);
	memcpy(hdr, skb->data, hdr_len);
	u8 *nh = (u8 *)hdr + mac_hdr_len;
	if (!tso->ipv6) {
		put_unaligned_be16((u16)(size + hdr_len - mac_hdr_len), nh + IPV4_TOT_LEN);
		put_unaligned_be16(tso->ip_id, nh + IPV4_ID);
		tso->ip_id++;
	} else {
		put_unaligned_be16((u16)(size + tso_tcp_hdrlen(skb)), nh + IPV6_PAYLOAD_LEN);
	}
	u8 *th = (u8 *)hdr + skb_transport_offset(skb);
	put_unaligned_be32(tso->tcp_seq, th + TCP_SEQ);
	if (!is_last)
		th[TCP_FLAGS] &= (u8)~(TCP_PSH | TCP_FIN | TCP_RST);
}
EXPORT_SYMBOL(tso_build_hdr);

void tso_build_data(const struct sk_buff *skb, struct tso_t *tso, int size)
{
	tso->tcp_seq += size;
	tso->size -= size;
	tso->data = (char *)tso->data + size;
	if (!tso->size && tso->next_frag_idx < skb_shinfo(skb)->nr_frags)
		tso_set_piece(tso, &skb_shinfo(skb)->frags[tso->next_frag_idx]);
}
EXPORT_SYMBOL(tso_build_data);
