// A receive classification rule from the device control ioctl in the generic flow-offload
// form, so that a driver offloads one kind of rule whichever interface asked for it.
#include <ombri/byteorder.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/ethtool.h>
#include <ombri/export.h>
#include <ombri/flow_offload.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <uapi/ombri/if_ether.h>

namespace {

// Key and mask share this layout, so a single offset recorded in the dissector locates a field in
// both. IPv4 and IPv6 addresses overlap in the union, which works because a rule has one flow type
// and fills at most one of them.
struct ethtool_rx_flow_key {
	struct flow_dissector_key_basic basic;
	union {
		struct flow_dissector_key_ipv4_addrs ipv4;
		struct flow_dissector_key_ipv6_addrs ipv6;
	};
	struct flow_dissector_key_ports tp;
	struct flow_dissector_key_ip ip;
	struct flow_dissector_key_vlan vlan;
	struct flow_dissector_key_eth_addrs eth_addrs;
} __attribute__((aligned(sizeof(long))));

// Sits in the priv area behind the rule wrapper. The flow rule's match pointers point into it, so
// it must live as long as the rule does.
struct ethtool_rx_flow_match {
	struct flow_dissector dissector;
	struct ethtool_rx_flow_key key;
	struct ethtool_rx_flow_key mask;
};

constexpr u8 IPPROTO_TCP_ = 6;
constexpr u8 IPPROTO_UDP_ = 17;

// True if any byte is set. Applied to masks, where all zeroes means the field does not take part
// in the match.
bool nonzero(const void *p, size_t n)
{
	const u8 *b = (const u8 *)p;
	for (size_t i = 0; i < n; i++)
		if (b[i])
			return true;
	return false;
}

// Marks a field group as present and records where it starts in the key and mask. Values written
// into the structure without this call are not announced to the reader of the dissector.
void use_key(struct ethtool_rx_flow_match *match, enum flow_dissector_key_id id, size_t offset)
{
	match->dissector.used_keys |= 1u << id;
	match->dissector.offset[id] = (unsigned short)offset;
}

} // namespace

// Builds the match from the masks in the specification, then the protocol, the VLAN and MAC
// extensions, and last the action. Returns an ERR_PTR on failure, never null; on success the
// caller owns the result and frees it with ethtool_rx_flow_rule_destroy.
struct ethtool_rx_flow_rule *ethtool_rx_flow_rule_create(const struct ethtool_rx_flow_spec_input *input)
{
	const struct ethtool_rx_flow_spec *fs = input->fs;
	// One zeroed allocation holds the wrapper and the match behind it. The zeroing matters: fields
	// that are not filled in below keep a zero mask.
	auto *flow = (struct ethtool_rx_flow_rule *)kzalloc(
		sizeof(struct ethtool_rx_flow_rule) + sizeof(struct ethtool_rx_flow_match), GFP_KERNEL);
	if (!flow)
		return (struct ethtool_rx_flow_rule *)ERR_PTR(-ENOMEM);
	// The rule has a single action.
	flow->rule = flow_rule_alloc(1);
	if (!flow->rule) {
		kfree(flow);
		return (struct ethtool_rx_flow_rule *)ERR_PTR(-ENOMEM);
	}
	auto *match = (struct ethtool_rx_flow_match *)flow->priv;
	flow->rule->match.dissector = &match->dissector;
	flow->rule->match.mask = &match->mask;
	flow->rule->match.key = &match->key;
	match->mask.basic.n_proto = cpu_to_be16(0xffff);

	// The flag bits share the word with the flow type and must be removed, or a TCP rule with a
	// VLAN extension would fall into the default case.
	switch (fs->flow_type & ~(FLOW_EXT | FLOW_MAC_EXT | FLOW_RSS)) {
	case TCP_V4_FLOW:
	case UDP_V4_FLOW: {
		const struct ethtool_tcpip4_spec *v4_spec = &fs->h_u.tcp_ip4_spec, *v4_m_spec = &fs->m_u.tcp_ip4_spec;
		match->key.basic.n_proto = cpu_to_be16(ETH_P_IP);
		// A field is copied only when its mask is nonzero. Addresses and ports are already in
		// network byte order in the specification and are copied unchanged.
		if (v4_m_spec->ip4src) {
			match->key.ipv4.src = v4_spec->ip4src;
			match->mask.ipv4.src = v4_m_spec->ip4src;
		}
		if (v4_m_spec->ip4dst) {
			match->key.ipv4.dst = v4_spec->ip4dst;
			match->mask.ipv4.dst = v4_m_spec->ip4dst;
		}
		// One dissector key covers source and destination together, so either mask is enough to
		// announce it; the unused half stays with a zero mask.
		if (v4_m_spec->ip4src || v4_m_spec->ip4dst)
			use_key(match, FLOW_DISSECTOR_KEY_IPV4_ADDRS, offsetof(struct ethtool_rx_flow_key, ipv4));
		if (v4_m_spec->psrc) {
			match->key.tp.src = v4_spec->psrc;
			match->mask.tp.src = v4_m_spec->psrc;
		}
		if (v4_m_spec->pdst) {
			match->key.tp.dst = v4_spec->pdst;
			match->mask.tp.dst = v4_m_spec->pdst;
		}
		if (v4_m_spec->psrc || v4_m_spec->pdst)
			use_key(match, FLOW_DISSECTOR_KEY_PORTS, offsetof(struct ethtool_rx_flow_key, tp));
		if (v4_m_spec->tos) {
			match->key.ip.tos = v4_spec->tos;
			match->mask.ip.tos = v4_m_spec->tos;
			use_key(match, FLOW_DISSECTOR_KEY_IP, offsetof(struct ethtool_rx_flow_key, ip));
		}
		break;
	}
	case TCP_V6_FLOW:
	case UDP_V6_FLOW: {
		const struct ethtool_tcpip6_spec *v6_spec = &fs->h_u.tcp_ip6_spec, *v6_m_spec = &fs->m_u.tcp_ip6_spec;
		match->key.basic.n_proto = cpu_to_be16(ETH_P_IPV6);
		bool src = nonzero(v6_m_spec->ip6src, sizeof(v6_m_spec->ip6src));
		bool dst = nonzero(v6_m_spec->ip6dst, sizeof(v6_m_spec->ip6dst));
		if (src) {
			memcpy(match->key.ipv6.src, v6_spec->ip6src, 16);
			memcpy(match->mask.ipv6.src, v6_m_spec->ip6src, 16);
		}
		if (dst) {
			memcpy(match->key.ipv6.dst, v6_spec->ip6dst, 16);
			memcpy(match->mask.ipv6.dst, v6_m_spec->ip6dst, 16);
		}
		if (src || dst)
			use_key(match, FLOW_DISSECTOR_KEY_IPV6_ADDRS, offsetof(struct ethtool_rx_flow_key, ipv6));
		if (v6_m_spec->psrc) {
			match->key.tp.src = v6_spec->psrc;
			match->mask.tp.src = v6_m_spec->psrc;
		}
		if (v6_m_spec->pdst) {
			match->key.tp.dst = v6_spec->pdst;
			match->mask.tp.dst = v6_m_spec->pdst;
		}
		if (v6_m_spec->psrc || v6_m_spec->pdst)
			use_key(match, FLOW_DISSECTOR_KEY_PORTS, offsetof(struct ethtool_rx_flow_key, tp));
		// The IPv6 traffic class travels in the same tos field as the IPv4 type of service.
		if (v6_m_spec->tclass) {
			match->key.ip.tos = v6_spec->tclass;
			match->mask.ip.tos = v6_m_spec->tclass;
			use_key(match, FLOW_DISSECTOR_KEY_IP, offsetof(struct ethtool_rx_flow_key, ip));
		}
		break;
	}
	case ETHER_FLOW: {
		const struct ethtool_ether_spec *ether_spec = &fs->h_u.ether_spec, *ether_m_spec = &fs->m_u.ether_spec;
		bool src = nonzero(ether_m_spec->h_source, 6), dst = nonzero(ether_m_spec->h_dest, 6);
		if (src) {
			memcpy(match->key.eth_addrs.src, ether_spec->h_source, 6);
			memcpy(match->mask.eth_addrs.src, ether_m_spec->h_source, 6);
		}
		if (dst) {
			memcpy(match->key.eth_addrs.dst, ether_spec->h_dest, 6);
			memcpy(match->mask.eth_addrs.dst, ether_m_spec->h_dest, 6);
		}
		if (src || dst)
			use_key(match, FLOW_DISSECTOR_KEY_ETH_ADDRS, offsetof(struct ethtool_rx_flow_key, eth_addrs));
		// A caller's EtherType replaces the full mask set above, so a partial mask is kept as
		// given.
		if (ether_m_spec->h_proto) {
			match->key.basic.n_proto = ether_spec->h_proto;
			match->mask.basic.n_proto = ether_m_spec->h_proto;
		}
		break;
	}
	default:
		// Both allocations exist at this point, so the normal destructor can release them.
		ethtool_rx_flow_rule_destroy(flow);
		return (struct ethtool_rx_flow_rule *)ERR_PTR(-EINVAL);
	}

	// The transport protocol is implied by the flow type, so it is matched exactly with mask 0xff.
	// ETHER_FLOW has no case here and leaves the protocol's mask at zero.
	switch (fs->flow_type & ~(FLOW_EXT | FLOW_MAC_EXT | FLOW_RSS)) {
	case TCP_V4_FLOW:
	case TCP_V6_FLOW:
		match->key.basic.ip_proto = IPPROTO_TCP_;
		match->mask.basic.ip_proto = 0xff;
		break;
	case UDP_V4_FLOW:
	case UDP_V6_FLOW:
		match->key.basic.ip_proto = IPPROTO_UDP_;
		match->mask.basic.ip_proto = 0xff;
		break;
	}
	use_key(match, FLOW_DISSECTOR_KEY_BASIC, offsetof(struct ethtool_rx_flow_key, basic));

	if (fs->flow_type & FLOW_EXT) {
		const struct ethtool_flow_ext *ext_h_spec = &fs->h_ext, *ext_m_spec = &fs->m_ext;
		if (ext_m_spec->vlan_etype) {
			match->key.vlan.vlan_tpid = ext_h_spec->vlan_etype;
			match->mask.vlan.vlan_tpid = ext_m_spec->vlan_etype;
		}
		if (ext_m_spec->vlan_tci) {
			// The tag is split in host order into 12 bits of VLAN id, one DEI bit and three bits
			// of priority. For example, 0x7064 gives id 100, DEI 1 and priority 3; the mask is
			// split the same way.
			u16 tci = be16_to_cpu(ext_h_spec->vlan_tci), mtci = be16_to_cpu(ext_m_spec->vlan_tci);
			match->key.vlan.vlan_id = tci & 0x0fff;
			match->mask.vlan.vlan_id = mtci & 0x0fff;
			match->key.vlan.vlan_dei = !!(tci & 0x1000);
			match->mask.vlan.vlan_dei = !!(mtci & 0x1000);
			match->key.vlan.vlan_priority = (tci & 0xe000) >> 13;
			match->mask.vlan.vlan_priority = (mtci & 0xe000) >> 13;
		}
		if (ext_m_spec->vlan_etype || ext_m_spec->vlan_tci)
			use_key(match, FLOW_DISSECTOR_KEY_VLAN, offsetof(struct ethtool_rx_flow_key, vlan));
	}
	// The destination MAC from the extension is written over any destination an ETHER_FLOW put
	// there; a source address already filled in stays.
	if (fs->flow_type & FLOW_MAC_EXT) {
		memcpy(match->key.eth_addrs.dst, fs->h_ext.h_dest, 6);
		memcpy(match->mask.eth_addrs.dst, fs->m_ext.h_dest, 6);
		use_key(match, FLOW_DISSECTOR_KEY_ETH_ADDRS, offsetof(struct ethtool_rx_flow_key, eth_addrs));
	}

	struct flow_action_entry *act = &flow->rule->action.entries[0];
	flow->rule->action.num_entries = 1;
	// Two cookie values are reserved for dropping and waking and must be tested before the cookie
	// is taken apart; other values encode a queue number and a VF in separate bit ranges.
	switch (fs->ring_cookie) {
	case RX_CLS_FLOW_DISC:
		act->id = FLOW_ACTION_DROP;
		break;
	case RX_CLS_FLOW_WAKE:
		act->id = FLOW_ACTION_WAKE;
		break;
	default:
		act->id = FLOW_ACTION_QUEUE;
		// The RSS context is set only when the rule asks for one; otherwise it keeps the value
		// from the allocation.
		if (fs->flow_type & FLOW_RSS)
			act->queue.ctx = input->rss_ctx;
		act->queue.vf = (u8)((fs->ring_cookie & ETHTOOL_RX_FLOW_SPEC_RING_VF) >> ETHTOOL_RX_FLOW_SPEC_RING_VF_OFF);
		act->queue.index = (u32)(fs->ring_cookie & ETHTOOL_RX_FLOW_SPEC_RING);
		break;
	}
	return flow;
}
EXPORT_SYMBOL(ethtool_rx_flow_rule_create);

// Frees the rule first because the pointer to it lives in the wrapper. flow is dereferenced, so an
// ERR_PTR from a failed create must not be passed in. The match goes with the wrapper, so no
// pointer into it may be used afterwards.
void ethtool_rx_flow_rule_destroy(struct ethtool_rx_flow_rule *flow)
{
	kfree(flow->rule);
	kfree(flow);
}
EXPORT_SYMBOL(ethtool_rx_flow_rule_destroy);
