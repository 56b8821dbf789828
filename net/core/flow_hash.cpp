// Flow hashes over the dissector's keys, the three built-in dissectors, and payload offsets.
// The hash is keyed by a secret drawn once, so outsiders cannot aim packets at one queue, and
// made direction-independent so both halves of a connection land together.
#include "flow_dissector_internal.h"

#include <ombri/export.h>
#include <ombri/flow_dissector.h>
#include <ombri/once.h>
#include <ombri/random.h>
#include <ombri/siphash.h>
#include <ombri/string.h>

// The hash is run over the raw memory of struct flow_keys from this offset on, so the layout is
// part of the result. A field added or moved in that range stops the build here instead of
// silently shifting what is hashed.
static_assert(FLOW_KEYS_HASH_OFFSET == 8, "the hashed words start aligned");
static_assert(__builtin_offsetof(struct flow_keys, addrs) - FLOW_KEYS_HASH_OFFSET == 32,
	      "protocol, tags, VLANs, key id and ports take 32 bytes");
static_assert(sizeof(struct flow_dissector_key_vlan) == 8, "VLAN key layout");

struct flow_dissector flow_keys_dissector;
EXPORT_SYMBOL(flow_keys_dissector);
struct flow_dissector flow_keys_basic_dissector;
EXPORT_SYMBOL(flow_keys_basic_dissector);

namespace {

struct flow_dissector flow_keys_dissector_symmetric;

// Zero until seed_init has run, so functions that use it call that first.
siphash_key_t flow_hash_seed;

void draw_seed(siphash_key_t *key) { get_random_bytes(key, sizeof(*key)); }

#define FLOW_KEY(id, field) { FLOW_DISSECTOR_KEY_##id, __builtin_offsetof(struct flow_keys, field) }

// Fields a table does not list stay at the zero they were cleared to, and so add nothing that
// tells one flow from another.
const struct flow_dissector_key flow_keys_dissector_keys[] = {
	FLOW_KEY(CONTROL, control), FLOW_KEY(BASIC, basic), FLOW_KEY(IPV4_ADDRS, addrs.v4addrs),
	FLOW_KEY(IPV6_ADDRS, addrs.v6addrs), FLOW_KEY(TIPC, addrs.tipckey), FLOW_KEY(PORTS, ports),
	FLOW_KEY(VLAN, vlan), FLOW_KEY(FLOW_LABEL, tags), FLOW_KEY(GRE_KEYID, keyid),
};

// Leaves out the flow label, GRE key, VLAN and TIPC keys. A flow label, for one, is chosen by each
// sender and need not match in the reply.
const struct flow_dissector_key flow_keys_dissector_symmetric_keys[] = {
	FLOW_KEY(CONTROL, control), FLOW_KEY(BASIC, basic), FLOW_KEY(IPV4_ADDRS, addrs.v4addrs),
	FLOW_KEY(IPV6_ADDRS, addrs.v6addrs), FLOW_KEY(PORTS, ports),
};

const struct flow_dissector_key flow_keys_basic_dissector_keys[] = {
	FLOW_KEY(CONTROL, control),
	FLOW_KEY(BASIC, basic),
};

#undef FLOW_KEY

// Only the address form named by addr_type is hashed. Without addresses that is the 32 bytes
// before them, and two 4-byte IPv4 addresses make it 40. A type not listed here falls back to 32.
size_t flow_keys_hash_length(const struct flow_keys *flow)
{
	size_t diff = __builtin_offsetof(struct flow_keys, addrs);
	switch (flow->control.addr_type) {
	case FLOW_DISSECTOR_KEY_IPV4_ADDRS:
		diff += sizeof(flow->addrs.v4addrs);
		break;
	case FLOW_DISSECTOR_KEY_IPV6_ADDRS:
		diff += sizeof(flow->addrs.v6addrs);
		break;
	case FLOW_DISSECTOR_KEY_TIPC:
		diff += sizeof(flow->addrs.tipckey);
		break;
	}
	return diff - FLOW_KEYS_HASH_OFFSET;
}

void swap_ports(struct flow_keys *keys)
{
	__be16 t = keys->ports.src;
	keys->ports.src = keys->ports.dst;
	keys->ports.dst = t;
}

// Orders the pair so that a flow and its reply give one record. The comparisons are of the
// raw stored values: any fixed order serves, and this one costs no byte swaps.
void flow_hash_consistentify(struct flow_keys *keys)
{
	switch (keys->control.addr_type) {
	case FLOW_DISSECTOR_KEY_IPV4_ADDRS: {
		u32 src = (u32)keys->addrs.v4addrs.src, dst = (u32)keys->addrs.v4addrs.dst;
		if ((s32)(dst - src) < 0 || (dst == src && (u16)keys->ports.dst < (u16)keys->ports.src)) {
			keys->addrs.v4addrs.src = (__be32)dst;
			keys->addrs.v4addrs.dst = (__be32)src;
			swap_ports(keys);
		}
		break;
	}
	case FLOW_DISSECTOR_KEY_IPV6_ADDRS: {
		// Bytewise comparison of all 16 bytes. When the addresses are equal, as for a connection
		// of a host to itself, the ports decide.
		int cmp = memcmp(keys->addrs.v6addrs.dst, keys->addrs.v6addrs.src, 16);
		if (cmp < 0 || (cmp == 0 && (u16)keys->ports.dst < (u16)keys->ports.src)) {
			u8 t[16];
			memcpy(t, keys->addrs.v6addrs.src, 16);
			memcpy(keys->addrs.v6addrs.src, keys->addrs.v6addrs.dst, 16);
			memcpy(keys->addrs.v6addrs.dst, t, 16);
			// The ports move with their addresses. Swapping one without the other would describe a
			// different flow.
			swap_ports(keys);
		}
		break;
	}
	}
}

// Reorders the caller's keys in place, so they may come back with source and destination
// exchanged. Padding inside the hashed range counts too, so the structure must have been zeroed
// before it was filled.
u32 flow_hash_from_keys_seeded(struct flow_keys *keys, const siphash_key_t *keyval)
{
	flow_hash_consistentify(keys);
	u32 hash = (u32)siphash((const u8 *)keys + FLOW_KEYS_HASH_OFFSET, flow_keys_hash_length(keys), keyval);
	// 0 stands for "no hash" in the skb.
	return hash ? hash : 1;
}

u32 dissect_and_hash(const struct sk_buff *skb, struct flow_dissector *dissector, const siphash_key_t *key,
		     struct flow_keys *keys)
{
	memset(keys, 0, sizeof(*keys));
	// The result is ignored on purpose of the hash: a packet that fails part way is hashed over
	// what was found. The flag ends the walk at a nonzero IPv6 flow label, in which case the ports
	// stay 0.
	__skb_flow_dissect(nullptr, skb, dissector, keys, nullptr, 0, 0, 0, FLOW_DISSECTOR_F_STOP_AT_FLOW_LABEL);
	return flow_hash_from_keys_seeded(keys, key);
}

// May be called on every hash: the draw happens the first time only. A seed that changed later
// would give packets of one flow different hashes.
void seed_init(void) { DO_ONCE(draw_seed, &flow_hash_seed); }

} // namespace

// Has to run before the first hash or dissection with these dissectors, since until then they list
// no keys. A bad table stops the kernel in skb_flow_dissector_init, so the returned error can only
// come from the program hook.
int flow_dissectors_setup(void)
{
	skb_flow_dissector_init(&flow_keys_dissector, flow_keys_dissector_keys,
				sizeof(flow_keys_dissector_keys) / sizeof(flow_keys_dissector_keys[0]));
	skb_flow_dissector_init(&flow_keys_dissector_symmetric, flow_keys_dissector_symmetric_keys,
				sizeof(flow_keys_dissector_symmetric_keys) / sizeof(flow_keys_dissector_symmetric_keys[0]));
	skb_flow_dissector_init(&flow_keys_basic_dissector, flow_keys_basic_dissector_keys,
				sizeof(flow_keys_basic_dissector_keys) / sizeof(flow_keys_basic_dissector_keys[0]));
	return skb_flow_dissector_bpf_setup();
}

u32 flow_hash_from_keys(struct flow_keys *keys)
{
	seed_init();
	return flow_hash_from_keys_seeded(keys, &flow_hash_seed);
}
EXPORT_SYMBOL(flow_hash_from_keys);

void __skb_get_hash(struct sk_buff *skb)
{
	struct flow_keys keys;
	seed_init();
	u32 hash = dissect_and_hash(skb, &flow_keys_dissector, &flow_hash_seed, &keys);
	skb->hash = hash;
	// Marks the value as computed in software, as opposed to one delivered by the device.
	skb->sw_hash = 1;
	skb->l4_hash = flow_keys_have_l4(&keys) ? 1 : 0;
}
EXPORT_SYMBOL(__skb_get_hash);

// Returns the hash without storing it, so skb->hash keeps its value.
u32 __skb_get_hash_symmetric(const struct sk_buff *skb)
{
	struct flow_keys keys;
	seed_init();
	return dissect_and_hash(skb, &flow_keys_dissector_symmetric, &flow_hash_seed, &keys);
}
EXPORT_SYMBOL_GPL(__skb_get_hash_symmetric);

// Uses the caller's key instead of the shared seed and leaves the skb unchanged. A caller can
// change its key to redistribute flows without disturbing the stored hash.
u32 skb_get_hash_perturb(const struct sk_buff *skb, const siphash_key_t *perturb)
{
	struct flow_keys keys;
	return dissect_and_hash(skb, &flow_keys_dissector, perturb, &keys);
}
EXPORT_SYMBOL(skb_get_hash_perturb);

namespace {
// XORs the four 32-bit words of the address. 2001:db8::1 gives the bytes 20 01 0d b9 on either
// endianness. Different addresses can fold to the same value, so it is no unique identifier.
__be32 fold_ipv6(const u8 *a)
{
	u64 h[2];
	memcpy(h, a, 16);
	u64 x = h[0] ^ h[1];
	return (__be32)((u32)(x >> 32) ^ (u32)x);
}
} // namespace

// An IPv4 address is returned as it is and an IPv6 one folded. 0 stands for no address of either
// kind, TIPC included.
__be32 flow_get_u32_src(const struct flow_keys *flow)
{
	switch (flow->control.addr_type) {
	case FLOW_DISSECTOR_KEY_IPV4_ADDRS:
		return flow->addrs.v4addrs.src;
	case FLOW_DISSECTOR_KEY_IPV6_ADDRS:
		return fold_ipv6(flow->addrs.v6addrs.src);
	default:
		return 0;
	}
}
EXPORT_SYMBOL(flow_get_u32_src);

__be32 flow_get_u32_dst(const struct flow_keys *flow)
{
	switch (flow->control.addr_type) {
	case FLOW_DISSECTOR_KEY_IPV4_ADDRS:
		return flow->addrs.v4addrs.dst;
	case FLOW_DISSECTOR_KEY_IPV6_ADDRS:
		return fold_ipv6(flow->addrs.v6addrs.dst);
	default:
		return 0;
	}
}
EXPORT_SYMBOL(flow_get_u32_dst);

// Packs the ether type into bytes 0 and 1, the IP protocol into 2, ports into 4 to 7 and the
// address words into 8 to 15. Byte 3 is not written, so the memset is what keeps digests of equal
// keys identical.
void make_flow_keys_digest(struct flow_keys_digest *digest, const struct flow_keys *flow)
{
	memset(digest, 0, sizeof(*digest));
	memcpy(digest->data, &flow->basic.n_proto, 2);
	digest->data[2] = flow->basic.ip_proto;
	memcpy(digest->data + 4, &flow->ports.ports, 4);
	memcpy(digest->data + 8, &flow->addrs.v4addrs.src, 4);
	memcpy(digest->data + 12, &flow->addrs.v4addrs.dst, 4);
}
EXPORT_SYMBOL(make_flow_keys_digest);

// Adds the transport header's length to the offset found by the dissector. The keys must come from
// the same data and hlen. A protocol without a case gets the transport offset itself.
u32 __skb_get_poff(const struct sk_buff *skb, const void *data, const struct flow_keys *keys, int hlen)
{
	u32 poff = keys->control.thoff;
	// A later fragment carries no transport header: its payload starts where it stands.
	if ((keys->control.flags & FLOW_DIS_IS_FRAGMENT) && !(keys->control.flags & FLOW_DIS_FIRST_FRAG))
		return poff;
	switch (keys->basic.ip_proto) {
	case 6: { // TCP: the data offset, never below the fixed header
		u8 buf;
		// Only the byte with the data offset is fetched. If the packet ends before it, the
		// transport offset is returned unchanged.
		const u8 *doff = (const u8 *)flow_header_at(skb, (int)poff + 12, 1, data, hlen, &buf);
		if (!doff)
			return poff;
		// The length in words is in the high nibble, so shifting by 2 instead of 4 multiplies it
		// by 4 at once: 0x80 gives 32 bytes. A malformed 0x30 gives 12 and is raised to 20.
		u32 len = (u32)(*doff & 0xf0) >> 2;
		poff += len > 20 ? len : 20;
		break;
	}
	case 17:  // UDP
	case 136: // UDP-Lite
	case 1:   // ICMP
	case 58:  // ICMPv6
	case 2:   // IGMP
		poff += 8;
		break;
	case 33:  // DCCP
	case 132: // SCTP
		poff += 12;
		break;
	}
	return poff;
}
EXPORT_SYMBOL(__skb_get_poff);

// 0 means the packet could not be dissected. The basic dissector suffices because only the offset,
// fragment flags and protocol are needed.
u32 skb_get_poff(const struct sk_buff *skb)
{
	struct flow_keys keys;
	if (!skb_flow_dissect_flow_keys_basic(nullptr, skb, &keys, nullptr, 0, 0, 0, 0))
		return 0;
	return __skb_get_poff(skb, skb->data, &keys, (int)skb_headlen(skb));
}
EXPORT_SYMBOL(skb_get_poff);
