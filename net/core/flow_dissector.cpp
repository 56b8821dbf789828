// The flow dissector: walks a packet's network and transport headers, following
// encapsulations up to a fixed depth, and writes only the keys its dissector asks for. Header
// bytes are read in place while they lie in the linear area (or the caller's buffer) and
// copied to the stack only when they cross into paged data; a bare buffer is never read past
// its length.
#include "flow_dissector_internal.h"

#include <ombri/bug.h>
#include <ombri/byteorder.h>
#include <ombri/export.h>
#include <ombri/flow_dissector.h>
#include <ombri/netdevice.h>
#include <ombri/net_namespace.h>
#include <ombri/printk.h>
#include <ombri/random.h>
#include <ombri/skbuff.h>
#include <ombri/sock.h>
#include <ombri/string.h>
#include <uapi/ombri/if_ether.h>

namespace {

// Ether types only the dissector tells apart.
constexpr u16 ETHERTYPE_RARP = 0x8035;
constexpr u16 ETHERTYPE_PPP_SES = 0x8864;
constexpr u16 ETHERTYPE_TIPC = 0x88CA;
constexpr u16 ETHERTYPE_FCOE = 0x8906;
constexpr u16 ETHERTYPE_BATMAN = 0x4305;
constexpr u16 ETHERTYPE_PPTP = 0x880B;

constexpr u16 PPP_IP = 0x21, PPP_IPV6 = 0x57;
constexpr int FCOE_HEADER_LEN = 38;

constexpr u8 PROTO_HOPOPTS = 0, PROTO_IPIP = 4, PROTO_TCP = 6, PROTO_UDP = 17,
	     PROTO_DCCP = 33, PROTO_IPV6 = 41, PROTO_ROUTING = 43, PROTO_FRAGMENT = 44, PROTO_GRE = 47,
	     PROTO_ESP = 50, PROTO_AH = 51, PROTO_DSTOPTS = 60, PROTO_SCTP = 132,
	     PROTO_UDPLITE = 136, PROTO_MPLS = 137;

// GRE flag word bits (network order high byte first).
constexpr u16 GRE_CSUM = 0x8000, GRE_ROUTING = 0x4000, GRE_KEY = 0x2000, GRE_SEQ = 0x1000, GRE_ACK = 0x0080,
	      GRE_VERSION = 0x0007;
constexpr u32 GRE_PPTP_CALL_ID_MASK = 0x0000ffff;

constexpr u32 MPLS_ENTROPY_INDICATOR = 7;
constexpr u32 TIPC_KEEPALIVE_BITS = 0x0e000000;

// Tells the loop in __skb_flow_dissect what to do next: stop with success, stop with failure,
// parse another network header named by st->proto, or go on to the transport header named by
// st->ip_proto.
enum class walk { out_good, out_bad, proto_again, ip_proto_again };

// Assembled byte by byte, so it gives a host-order value on either endianness and works at odd
// addresses, which an encapsulated header may well have.
u16 get_be16(const void *p)
{
	const u8 *b = (const u8 *)p;
	return (u16)(b[0] << 8 | b[1]);
}

u32 get_be32(const void *p)
{
	const u8 *b = (const u8 *)p;
	return (u32)b[0] << 24 | (u32)b[1] << 16 | (u32)b[2] << 8 | b[3];
}

// Gives null when the dissector did not ask for the key, so callers test the pointer before
// writing. A write without that test would land at an offset the caller's target never set aside.
template <typename T>
T *key_of(struct flow_dissector *d, enum flow_dissector_key_id id, void *target)
{
	return dissector_uses_key(d, id) ? (T *)skb_flow_dissector_target(d, id, target) : nullptr;
}

// Cursor of one dissection, shared by the layer functions. They read the header at nhoff, move
// nhoff past it, and leave the next protocol in proto or ip_proto for the loop to dispatch on.
struct dissect_state {
	const struct sk_buff *skb;
	struct flow_dissector *d;
	void *target;
	// Base for every offset here. It is either the caller's buffer or skb->data.
	const void *data;
	// Number of bytes readable in place from data. Anything beyond it has to be copied out of the
	// skb, and without an skb it does not exist.
	int hlen;
	unsigned int flags;
	struct flow_dissector_key_control *control;
	// Offset from data of the next unparsed header. When the walk ends it becomes the reported
	// transport offset, so a layer must advance it before it hands over.
	int nhoff;
	__be16 proto;
	u8 ip_proto;
	// Tags met so far, out-of-band one included. It picks the key that fill_vlan writes.
	int vlan_tags;
	bool vlan_from_skb; // the out-of-band tag stands for the first header
};

// The first tag met goes to the VLAN key and the second to the CVLAN key. Deeper tags are walked
// over but not recorded. The caller raises vlan_tags after this call, so the count here is that of
// earlier tags.
void fill_vlan(struct dissect_state *st, u16 tci, __be16 tpid, __be16 eth_type)
{
	enum flow_dissector_key_id id;
	if (st->vlan_tags == 0)
		id = FLOW_DISSECTOR_KEY_VLAN;
	else if (st->vlan_tags == 1)
		id = FLOW_DISSECTOR_KEY_CVLAN;
	else
		return;
	auto *k = key_of<struct flow_dissector_key_vlan>(st->d, id, st->target);
	if (!k)
		return;
	// The tag control word holds 3 bits of priority, 1 drop-eligible bit and 12 bits of id. For
	// example 0x6064 gives id 0x064 (100), dei 0 and priority 3.
	k->vlan_id = tci & 0x0fff;
	k->vlan_dei = (tci >> 12) & 1;
	k->vlan_priority = (tci >> 13) & 7;
	k->vlan_tpid = tpid;
	k->vlan_eth_type = eth_type;
}

// Parses one header chosen by st->proto. Cases that lead to another ether type set st->proto and
// return proto_again, the IP cases set st->ip_proto and return ip_proto_again, and the rest end
// the walk. An ether type without a case is a failure, though the loop's caller still gets the
// offset and protocol reached.
walk network_layer(struct dissect_state *st)
{
	// Sized for the longest header read through it, the 24 bytes of the BATMAN case. A case that
	// needs more, such as IPv6 with 40, brings its own buffer.
	u8 buf[24];
	const u16 proto = be16_to_cpu(st->proto);
	switch (proto) {
	case ETH_P_IP: {
		const u8 *iph = (const u8 *)flow_header_at(st->skb, st->nhoff, 20, st->data, st->hlen, buf);
		// The low nibble is the header length in 32-bit words. Below 5 it could not cover the 20
		// fixed bytes, and stepping by it would land inside the header.
		if (!iph || (iph[0] & 0x0f) < 5)
			return walk::out_bad;
		// addr_type is set only together with the addresses, so it tells the reader which address
		// key is valid. An inner header overwrites what an outer one left here.
		if (auto *k = key_of<struct flow_dissector_key_ipv4_addrs>(st->d, FLOW_DISSECTOR_KEY_IPV4_ADDRS, st->target)) {
			memcpy(&k->src, iph + 12, 4);
			memcpy(&k->dst, iph + 16, 4);
			st->control->addr_type = FLOW_DISSECTOR_KEY_IPV4_ADDRS;
		}
		if (auto *k = key_of<struct flow_dissector_key_ip>(st->d, FLOW_DISSECTOR_KEY_IP, st->target)) {
			k->tos = iph[1];
			k->ttl = iph[8];
		}
		// Steps over options too: a first byte of 0x46 means 6 words, so 24 bytes. This precedes
		// the fragment test so that a fragment's reported offset is where its payload starts.
		st->nhoff += (iph[0] & 0x0f) * 4;
		st->ip_proto = iph[9];
		u16 frag = get_be16(iph + 6);
		// The mask keeps the more-fragments bit and the 13-bit offset and drops don't-fragment. So
		// 0x4000 is a whole packet, 0x2000 a first fragment, and 0x00b9 a last fragment at 185 * 8
		// = 1480 bytes. A later fragment stops the walk because what follows is not a transport
		// header.
		if (frag & 0x3fff) { // more fragments, or an offset
			st->control->flags |= FLOW_DIS_IS_FRAGMENT;
			if (frag & 0x1fff)
				return walk::out_good;
			st->control->flags |= FLOW_DIS_FIRST_FRAG;
			if (!(st->flags & FLOW_DISSECTOR_F_PARSE_1ST_FRAG))
				return walk::out_good;
		}
		return walk::ip_proto_again;
	}
	case ETH_P_IPV6: {
		u8 b6[40];
		const u8 *ip6 = (const u8 *)flow_header_at(st->skb, st->nhoff, 40, st->data, st->hlen, b6);
		if (!ip6)
			return walk::out_bad;
		// Next header and offset are set before the flow label can end the walk, so even that
		// early stop reports the end of the fixed header.
		st->ip_proto = ip6[6];
		st->nhoff += 40;
		if (auto *k = key_of<struct flow_dissector_key_ipv6_addrs>(st->d, FLOW_DISSECTOR_KEY_IPV6_ADDRS, st->target)) {
			memcpy(k->src, ip6 + 8, 16);
			memcpy(k->dst, ip6 + 24, 16);
			st->control->addr_type = FLOW_DISSECTOR_KEY_IPV6_ADDRS;
		}
		// The label is the low 20 bits of the first word. A zero label means none was set, so it
		// neither fills the key nor stops the walk.
		u32 label = get_be32(ip6) & 0x000fffff;
		if (label && (dissector_uses_key(st->d, FLOW_DISSECTOR_KEY_FLOW_LABEL) ||
			      (st->flags & FLOW_DISSECTOR_F_STOP_AT_FLOW_LABEL))) {
			if (auto *k = key_of<struct flow_dissector_key_tags>(st->d, FLOW_DISSECTOR_KEY_FLOW_LABEL, st->target))
				k->flow_label = label;
			// Applies even when the dissector has no flow label key. The walk then ends before the
			// traffic class, hop limit and ports are looked at, and those keys stay as they were.
			if (st->flags & FLOW_DISSECTOR_F_STOP_AT_FLOW_LABEL)
				return walk::out_good;
		}
		if (auto *k = key_of<struct flow_dissector_key_ip>(st->d, FLOW_DISSECTOR_KEY_IP, st->target)) {
			// The traffic class straddles the first two bytes. With 0x6a0b the shift gives 0x6a0,
			// and the cast to u8 drops the version and leaves 0xa0.
			k->tos = (u8)(get_be16(ip6) >> 4);
			k->ttl = ip6[7];
		}
		return walk::ip_proto_again;
	}
	case ETH_P_8021Q:
	case ETH_P_8021AD: {
		u16 tci;
		__be16 tpid = st->proto, inner;
		// The tag held in the skb is not among the packet bytes, so this branch reads no header
		// and leaves nhoff alone. The flag is cleared so that a second tag is read from the data.
		if (st->vlan_from_skb) {
			// The out-of-band tag: the protocol under it is the skb's own.
			st->vlan_from_skb = false;
			tci = st->skb->vlan_tci;
			inner = st->skb->protocol;
		} else {
			const u8 *vh = (const u8 *)flow_header_at(st->skb, st->nhoff, 4, st->data, st->hlen, buf);
			if (!vh)
				return walk::out_bad;
			tci = get_be16(vh);
			memcpy(&inner, vh + 2, 2);
			st->nhoff += 4;
		}
		// Must come before st->proto is replaced and the count raised: the key wants this tag's
		// own protocol as well as the one under it.
		fill_vlan(st, tci, tpid, inner);
		st->vlan_tags++;
		st->proto = inner;
		return walk::proto_again;
	}
	case ETHERTYPE_PPP_SES: {
		// Six bytes of session header and the two-byte PPP protocol behind it. Only IPv4 and IPv6
		// payloads are followed.
		const u8 *ph = (const u8 *)flow_header_at(st->skb, st->nhoff, 8, st->data, st->hlen, buf);
		if (!ph)
			return walk::out_bad;
		u16 ppp = get_be16(ph + 6);
		st->nhoff += 8;
		if (ppp == PPP_IP)
			st->proto = cpu_to_be16(ETH_P_IP);
		else if (ppp == PPP_IPV6)
			st->proto = cpu_to_be16(ETH_P_IPV6);
		else
			return walk::out_bad;
		return walk::proto_again;
	}
	case ETHERTYPE_TIPC: {
		auto *k = key_of<struct flow_dissector_key_tipc>(st->d, FLOW_DISSECTOR_KEY_TIPC, st->target);
		if (!k)
			return walk::out_good;
		// The fetch covers four 32-bit words: the first identifies keep-alives and the fourth, at
		// byte 12, supplies the key for other messages.
		const u8 *th = (const u8 *)flow_header_at(st->skb, st->nhoff, 16, st->data, st->hlen, buf);
		if (!th)
			return walk::out_bad;
		// Keep-alives share one tuple: random keys spread them over the queues.
		if ((get_be32(th) & TIPC_KEEPALIVE_BITS) == TIPC_KEEPALIVE_BITS)
			get_random_bytes(&k->key, sizeof(k->key));
		else
			memcpy(&k->key, th + 12, 4);
		// The TIPC key takes the place of an address pair, so addr_type has to say so.
		// flow_keys_hash_length relies on it to include the key in the hash.
		st->control->addr_type = FLOW_DISSECTOR_KEY_TIPC;
		return walk::out_good;
	}
	case ETH_P_MPLS_UC:
	case ETH_P_MPLS_MC: {
		// The label stack is not walked to its payload. With neither key wanted there is nothing
		// to read, and the walk ends well with nhoff at the first entry.
		auto *mpls = key_of<struct flow_dissector_key_mpls>(st->d, FLOW_DISSECTOR_KEY_MPLS, st->target);
		auto *entropy = key_of<struct flow_dissector_key_keyid>(st->d, FLOW_DISSECTOR_KEY_MPLS_ENTROPY, st->target);
		if (!mpls && !entropy)
			return walk::out_good;
		// Two stack entries are fetched at once, because an entropy label sits in the entry after
		// its indicator. A packet with fewer than 8 bytes here fails even if its first entry is
		// whole.
		const u8 *lse = (const u8 *)flow_header_at(st->skb, st->nhoff, 8, st->data, st->hlen, buf);
		if (!lse)
			return walk::out_bad;
		u32 first = get_be32(lse);
		u32 label = first >> 12;
		if (mpls) {
			// An entry is a 20-bit label, 3 bits of traffic class, the bottom-of-stack bit and an
			// 8-bit TTL. For example 0x00064140 gives label 100, class 0, bottom 1 and TTL 64.
			mpls->mpls_ttl = first & 0xff;
			mpls->mpls_bos = (first >> 8) & 1;
			mpls->mpls_tc = (first >> 9) & 7;
			mpls->mpls_label = label;
		}
		// Label 7 announces that the next entry carries the entropy label. The mask keeps that
		// entry's 20 label bits in place and clears class, bottom bit and TTL, so the key does not
		// change with the TTL.
		if (label == MPLS_ENTROPY_INDICATOR && entropy)
			entropy->keyid = cpu_to_be32(get_be32(lse + 4) & 0xfffff000);
		return walk::out_good;
	}
	case ETHERTYPE_FCOE:
		// The header is passed over, not read: it need only be there, linear or not.
		if (st->hlen - st->nhoff < FCOE_HEADER_LEN &&
		    !(st->skb && (int)st->skb->len - st->nhoff >= FCOE_HEADER_LEN))
			return walk::out_bad;
		st->nhoff += FCOE_HEADER_LEN;
		return walk::out_good;
	case ETH_P_ARP:
	case ETHERTYPE_RARP: {
		auto *k = key_of<struct flow_dissector_key_arp>(st->d, FLOW_DISSECTOR_KEY_ARP, st->target);
		if (!k)
			return walk::out_good;
		const u8 *ah = (const u8 *)flow_header_at(st->skb, st->nhoff, 8, st->data, st->hlen, buf);
		if (!ah)
			return walk::out_bad;
		u16 op = get_be16(ah + 6);
		// Only Ethernet and IPv4 requests (1) and replies (2) pass. The address offsets below hold
		// just for 6-byte hardware and 4-byte protocol addresses, and the operation check lets op
		// fit the u8 key.
		if (get_be16(ah) != 1 || get_be16(ah + 2) != ETH_P_IP || ah[4] != 6 || ah[5] != 4 ||
		    (op != 1 && op != 2))
			return walk::out_bad;
		u8 ab[20];
		const u8 *addr = (const u8 *)flow_header_at(st->skb, st->nhoff + 8, 20, st->data, st->hlen, ab);
		if (!addr)
			return walk::out_bad;
		// The 20 bytes are sender MAC, sender IP, target MAC and target IP, at offsets 0, 6, 10
		// and 16.
		memcpy(k->sha, addr, 6);
		memcpy(&k->sip, addr + 6, 4);
		memcpy(k->tha, addr + 10, 6);
		memcpy(&k->tip, addr + 16, 4);
		k->op = (u8)op;
		return walk::out_good;
	}
	case ETHERTYPE_BATMAN: {
		// The unicast header (10 bytes) and the Ethernet header it carries.
		const u8 *bh = (const u8 *)flow_header_at(st->skb, st->nhoff, 24, st->data, st->hlen, buf);
		// The type and version bytes must match exactly, since other packet types have different
		// lengths and the inner Ethernet header would not start at byte 10.
		if (!bh || bh[0] != 0x40 || bh[1] != 15)
			return walk::out_bad;
		// The inner ether type lies 12 bytes into the Ethernet header: 10 + 12 = 22. It is copied
		// in network order, as st->proto is kept.
		memcpy(&st->proto, bh + 22, 2);
		st->nhoff += 24;
		st->control->flags |= FLOW_DIS_ENCAPSULATION;
		if (st->flags & FLOW_DISSECTOR_F_STOP_AT_ENCAP)
			return walk::out_good;
		return walk::proto_again;
	}
	default:
		return walk::out_bad;
	}
}

// Sizes the GRE header from its flag word, records the key, and points st->proto and nhoff at the
// payload. nhoff moves only once the payload is known, so the earlier returns leave it at the GRE
// header itself.
walk gre_layer(struct dissect_state *st)
{
	u8 buf[16];
	const u8 *gh = (const u8 *)flow_header_at(st->skb, st->nhoff, 4, st->data, st->hlen, buf);
	if (!gh)
		return walk::out_bad;
	// Flags and protocol are copied out now because the later reads reuse buf and may overwrite
	// the bytes gh points to.
	u16 gflags = get_be16(gh);
	u16 gproto = get_be16(gh + 2);
	unsigned int version = gflags & GRE_VERSION;
	// Source routing makes the header length variable, and versions above 1 have no layout here.
	// The walk stops with success, leaving GRE as the transport protocol.
	if ((gflags & GRE_ROUTING) || version > 1)
		return walk::out_good;
	if (version == 1 && (gproto != ETHERTYPE_PPTP || !(gflags & GRE_KEY)))
		return walk::out_good;
	// Optional fields follow in fixed order, 4 bytes each when their flag is set: checksum, key,
	// sequence. Flags of 0x3000 (key and sequence) give 4 + 4 + 4 = 12.
	int offset = 4;
	if (gflags & GRE_CSUM)
		offset += 4;
	if (gflags & GRE_KEY) {
		const u8 *kp = (const u8 *)flow_header_at(st->skb, st->nhoff + offset, 4, st->data, st->hlen, buf);
		if (!kp)
			return walk::out_bad;
		// In version 1 the upper half of the key field is the payload length and the lower half
		// the call id. Without the mask, packets of different sizes in one call would get
		// different keys.
		if (auto *k = key_of<struct flow_dissector_key_keyid>(st->d, FLOW_DISSECTOR_KEY_GRE_KEYID, st->target)) {
			u32 key = get_be32(kp);
			k->keyid = cpu_to_be32(version == 1 ? key & GRE_PPTP_CALL_ID_MASK : key);
		}
		offset += 4;
	}
	if (gflags & GRE_SEQ)
		offset += 4;
	if (version == 0) {
		// The payload is a whole Ethernet frame, so its header is stepped over as well and the
		// ether type taken from bytes 12 and 13.
		if (gproto == ETH_P_TEB) {
			const u8 *eh = (const u8 *)flow_header_at(st->skb, st->nhoff + offset, ETH_HLEN, st->data, st->hlen, buf);
			if (!eh)
				return walk::out_bad;
			memcpy(&st->proto, eh + 12, 2);
			offset += ETH_HLEN;
		} else {
			st->proto = cpu_to_be16(gproto);
		}
	} else {
		// The acknowledgment field exists only in version 1 and follows the sequence number. Flags
		// of 0x3081 give 4 + 4 + 4 + 4 = 16, which is where the PPP header starts.
		if (gflags & GRE_ACK)
			offset += 4;
		const u8 *pp = (const u8 *)flow_header_at(st->skb, st->nhoff + offset, 4, st->data, st->hlen, buf);
		if (!pp)
			return walk::out_bad;
		// The PPP header is taken as address, control and a two-byte protocol, so the protocol is
		// at byte 2: ff 03 00 21 reads as 0x0021, IPv4.
		u16 ppp = get_be16(pp + 2);
		offset += 4;
		if (ppp == PPP_IP)
			st->proto = cpu_to_be16(ETH_P_IP);
		else if (ppp == PPP_IPV6)
			st->proto = cpu_to_be16(ETH_P_IPV6);
		else
			return walk::out_good;
	}
	st->nhoff += offset;
	st->control->flags |= FLOW_DIS_ENCAPSULATION;
	if (st->flags & FLOW_DISSECTOR_F_STOP_AT_ENCAP)
		return walk::out_good;
	return walk::proto_again;
}

// One transport-layer header; out_good with ports still to read is returned as a sentinel
// by the caller, so this says whether to go on or where to go.
enum class transport { again_ip_proto, again_proto, ports, good, bad };

// Handles the header named by st->ip_proto at nhoff. It either steps through to another header or
// answers ports, which means nhoff is at the final transport header and the loop should read ports
// and ICMP from it.
transport transport_layer(struct dissect_state *st)
{
	u8 buf[20];
	// The extension header numbers mean something only under IPv6. Under IPv4 the same numbers are
	// treated as an ordinary, final protocol.
	const bool v6 = st->proto == cpu_to_be16(ETH_P_IPV6);
	switch (st->ip_proto) {
	case PROTO_HOPOPTS:
	case PROTO_ROUTING:
	case PROTO_DSTOPTS: {
		if (!v6)
			return transport::ports;
		const u8 *eh = (const u8 *)flow_header_at(st->skb, st->nhoff, 2, st->data, st->hlen, buf);
		if (!eh)
			return transport::bad;
		st->ip_proto = eh[0];
		// The length byte counts 8-byte units beyond the first: 0 means 8 bytes and 2 means 24.
		// The result is at least 8, so the walk always moves forward.
		st->nhoff += (eh[1] + 1) * 8;
		return transport::again_ip_proto;
	}
	case PROTO_FRAGMENT: {
		if (!v6)
			return transport::ports;
		const u8 *fh = (const u8 *)flow_header_at(st->skb, st->nhoff, 8, st->data, st->hlen, buf);
		if (!fh)
			return transport::bad;
		st->control->flags |= FLOW_DIS_IS_FRAGMENT;
		// The upper 13 bits are the fragment offset and the lowest is more-fragments. 0x0001 is
		// therefore a first fragment, while 0x05a9 is a later one at byte 1448. When the walk
		// stops here, nhoff still points at the fragment header.
		if (get_be16(fh + 2) & 0xfff8)
			return transport::good;
		st->control->flags |= FLOW_DIS_FIRST_FRAG;
		if (!(st->flags & FLOW_DISSECTOR_F_PARSE_1ST_FRAG))
			return transport::good;
		st->ip_proto = fh[0];
		st->nhoff += 8;
		return transport::again_ip_proto;
	}
	case PROTO_IPIP:
	case PROTO_IPV6:
		// nhoff already stands behind the outer header, which is where the inner one begins, so
		// only the protocol changes.
		st->proto = cpu_to_be16(st->ip_proto == PROTO_IPIP ? ETH_P_IP : ETH_P_IPV6);
		st->control->flags |= FLOW_DIS_ENCAPSULATION;
		if (st->flags & FLOW_DISSECTOR_F_STOP_AT_ENCAP)
			return transport::good;
		return transport::again_proto;
	case PROTO_MPLS:
		st->proto = cpu_to_be16(ETH_P_MPLS_UC);
		return transport::again_proto;
	case PROTO_GRE:
		// Only proto_again carries on. The good stops of gre_layer, such as an unknown version or
		// a stop at encapsulation, end the walk with success.
		switch (gre_layer(st)) {
		case walk::proto_again:
			return transport::again_proto;
		case walk::out_bad:
			return transport::bad;
		default:
			return transport::good;
		}
	case PROTO_TCP: {
		auto *k = key_of<struct flow_dissector_key_tcp>(st->d, FLOW_DISSECTOR_KEY_TCP, st->target);
		if (!k)
			return transport::ports;
		const u8 *th = (const u8 *)flow_header_at(st->skb, st->nhoff, 20, st->data, st->hlen, buf);
		if (!th)
			return transport::bad;
		// A data offset under 5 words is malformed, and the flags are then left unset without
		// failing the packet. The mask removes the data offset: 0x5012 becomes 0x0012, SYN and
		// ACK.
		if ((th[12] >> 4) >= 5)
			k->flags = cpu_to_be16(get_be16(th + 12) & 0x0fff);
		return transport::ports;
	}
	default:
		return transport::ports;
	}
}

} // namespace

void skb_flow_dissector_init(struct flow_dissector *flow_dissector, const struct flow_dissector_key *key,
			     unsigned int key_count)
{
	// Clearing used_keys is what makes the duplicate check below meaningful, and it lets a
	// dissector be initialised again.
	memset(flow_dissector, 0, sizeof(*flow_dissector));
	for (unsigned int i = 0; i < key_count; i++, key++) {
		// The offsets are 16 bits; a key listed twice is a caller's mistake.
		BUG_ON(key->offset > 0xffff);
		BUG_ON(dissector_uses_key(flow_dissector, key->key_id));
		// One bit per key id in a 32-bit word, so ids must stay below 32.
		flow_dissector->used_keys |= 1u << key->key_id;
		flow_dissector->offset[key->key_id] = (unsigned short)key->offset;
	}
	// Every dissection reports where it got to and what it found there.
	BUG_ON(!dissector_uses_key(flow_dissector, FLOW_DISSECTOR_KEY_CONTROL));
	BUG_ON(!dissector_uses_key(flow_dissector, FLOW_DISSECTOR_KEY_BASIC));
}
EXPORT_SYMBOL(skb_flow_dissector_init);

// Returns the 4 bytes as they lie in the packet, in network order: source port first, then
// destination. For ESP and AH the security parameter index stands in for the ports. 0 means the
// protocol has none or the header is cut short.
__be32 __skb_flow_get_ports(const struct sk_buff *skb, int thoff, u8 ip_proto, const void *data, int hlen)
{
	int poff;
	switch (ip_proto) {
	case PROTO_TCP:
	case PROTO_UDP:
	case PROTO_DCCP:
	case PROTO_ESP:
	case PROTO_SCTP:
	case PROTO_UDPLITE:
		poff = 0;
		break;
	// The authentication header puts its index after 4 bytes of next header, length and reserved
	// fields.
	case PROTO_AH:
		poff = 4;
		break;
	default:
		return 0;
	}
	if (!data) {
		data = skb->data;
		hlen = (int)skb_headlen(skb);
	}
	__be32 buf;
	const __be32 *ports = (const __be32 *)flow_header_at(skb, thoff + poff, 4, data, hlen, &buf);
	if (!ports)
		return 0;
	__be32 value;
	// Copied rather than dereferenced, because the header may lie at an address not aligned to 4.
	memcpy(&value, ports, 4);
	return value;
}
EXPORT_SYMBOL(__skb_flow_get_ports);

// The ingress device comes from the skb and not from packet bytes, so __skb_flow_dissect leaves
// this key alone. A caller that wants it calls this as well, and skb must not be null.
void skb_flow_dissect_meta(const struct sk_buff *skb, struct flow_dissector *flow_dissector, void *target_container)
{
	if (auto *k = key_of<struct flow_dissector_key_meta>(flow_dissector, FLOW_DISSECTOR_KEY_META, target_container))
		k->ingress_ifindex = skb->skb_iif;
}
EXPORT_SYMBOL(skb_flow_dissect_meta);

bool __skb_flow_dissect(const struct net *net, const struct sk_buff *skb, struct flow_dissector *flow_dissector,
			void *target_container, const void *data, __be16 proto, int nhoff, int hlen,
			unsigned int flags)
{
	struct dissect_state st = {};
	st.skb = skb;
	st.d = flow_dissector;
	st.target = target_container;
	st.flags = flags;
	// Without a buffer the skb supplies everything, so it must not be null, and the proto, nhoff
	// and hlen arguments are ignored. With a buffer the caller's values stand and an out-of-band
	// tag is not looked at.
	if (!data) {
		data = skb->data;
		st.vlan_from_skb = skb->vlan_present;
		proto = st.vlan_from_skb ? skb->vlan_proto : skb->protocol;
		nhoff = skb_network_offset(skb);
		hlen = (int)skb_headlen(skb);
	}
	// A packet's namespace is its device's, else its socket's; one without either (made by
	// the kernel for itself) gets the built-in parser.
	if (!net && skb)
		net = skb->dev ? dev_net(skb->dev) : skb->sk ? sock_net(skb->sk) : nullptr;
	bool verdict;
	// When a program ran, its verdict is final and the built-in walk is skipped. Only the keys
	// that skb_flow_dissect_bpf copies are then filled, so Ethernet addresses or VLAN tags, for
	// instance, are not.
	if (skb_flow_dissect_bpf(net, skb, flow_dissector, target_container, data, proto, nhoff, hlen, flags, &verdict))
		return verdict;
	st.data = data;
	st.hlen = hlen;
	st.proto = proto;
	st.nhoff = nhoff;
	// Control and basic are fetched without a check because skb_flow_dissector_init insists on
	// both. The walk only ORs bits into control->flags, so the caller must pass a zeroed container
	// or stale flags survive.
	st.control = (struct flow_dissector_key_control *)skb_flow_dissector_target(
		flow_dissector, FLOW_DISSECTOR_KEY_CONTROL, target_container);
	auto *basic = (struct flow_dissector_key_basic *)skb_flow_dissector_target(
		flow_dissector, FLOW_DISSECTOR_KEY_BASIC, target_container);

	// Destination and source MAC are copied as one 12-byte run in wire order, so the key has to
	// keep that order. A bare buffer has no MAC header and leaves the key untouched.
	if (skb && skb_mac_header_was_set(skb)) {
		if (auto *k = key_of<struct flow_dissector_key_eth_addrs>(flow_dissector, FLOW_DISSECTOR_KEY_ETH_ADDRS,
									 target_container))
			memcpy(k, skb_mac_header(skb), 12);
	}

	bool good = false;
	// Counts the steps that lead to a further header. Going from a network header to its transport
	// header is free, but any continuation from there is counted, so crafted nesting cannot keep
	// the loop running.
	int depth = 0;
	bool in_network = true;
	for (;;) {
		if (in_network) {
			walk w = network_layer(&st);
			if (w == walk::out_good) {
				good = true;
				break;
			}
			if (w == walk::out_bad)
				break;
			if (w == walk::proto_again) {
				// Reaching the limit counts as success: the keys gathered so far are valid, and
				// the offset points at the first header not parsed.
				if (++depth > MAX_FLOW_DISSECT_HDRS) {
					good = true;
					break;
				}
				continue;
			}
			in_network = false;
			continue;
		}
		transport t = transport_layer(&st);
		if (t == transport::good) {
			good = true;
			break;
		}
		if (t == transport::bad)
			break;
		if (t == transport::again_proto || t == transport::again_ip_proto) {
			if (++depth > MAX_FLOW_DISSECT_HDRS) {
				good = true;
				break;
			}
			// An encapsulated packet goes back to the network layer, while an extension header
			// stays with the transport layer.
			in_network = t == transport::again_proto;
			continue;
		}
		// Transport header reached: ports and ICMP type, unless this is a later piece of the
		// datagram (a first fragment gets here only when asked to parse into it, for its ports).
		if (!(st.control->flags & FLOW_DIS_IS_FRAGMENT) || (st.control->flags & FLOW_DIS_FIRST_FRAG)) {
			// The range key serves only when the plain ports key is absent, so a dissector that
			// lists both gets just the first filled.
			auto *ports = key_of<struct flow_dissector_key_ports>(flow_dissector, FLOW_DISSECTOR_KEY_PORTS,
									      target_container);
			if (!ports)
				ports = key_of<struct flow_dissector_key_ports>(flow_dissector, FLOW_DISSECTOR_KEY_PORTS_RANGE,
										target_container);
			if (ports)
				ports->ports = __skb_flow_get_ports(skb, st.nhoff, st.ip_proto, data, hlen);
			if (auto *icmp = key_of<struct flow_dissector_key_icmp>(flow_dissector, FLOW_DISSECTOR_KEY_ICMP,
										target_container)) {
				u8 ib[2];
				const u8 *ip = (const u8 *)flow_header_at(skb, st.nhoff, 2, data, hlen, ib);
				// Zeroed first, so a packet that ends before these two bytes yields 0 and still
				// counts as dissected.
				icmp->icmp = 0;
				if (ip)
					memcpy(&icmp->icmp, ip, 2);
			}
		}
		good = true;
		break;
	}

	// Also reached after a failure, so the caller learns how far the walk came. A length field in
	// a header can push nhoff past the end. It is cut to the packet length, or to hlen for a bare
	// buffer, and then to the 16 bits of thoff.
	int limit = skb ? (int)skb->len : hlen;
	int thoff = st.nhoff < limit ? st.nhoff : limit;
	st.control->thoff = (u16)(thoff < 0 ? 0 : thoff > 0xffff ? 0xffff : thoff);
	// These are the innermost protocols reached, not those of the outer packet: for IPv6 inside
	// IPv4, n_proto is IPv6.
	basic->n_proto = st.proto;
	basic->ip_proto = st.ip_proto;
	return good;
}
EXPORT_SYMBOL(__skb_flow_dissect);
