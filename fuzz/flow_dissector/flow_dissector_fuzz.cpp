// Packets from outside through the flow dissector: the input's bytes after a two-byte head are
// a packet from its network header on, of the protocol the head names. They are dissected as
// a bare header buffer of exactly their length (a read past it is a sanitizer report) and as a
// packet whose headers cross from the linear part into a page fragment, with each dissector
// and every flag combination, then hashed and given a payload offset. The transport offset
// never exceeds the length, keys the dissector does not use keep their bytes, and both views
// of the same bytes agree.
#include <cstring>
#include <vector>

#include "fuzz_kernel.h"

#include <ombri/flow_dissector.h>
#include <ombri/gfp.h>
#include <ombri/mm.h>
#include <ombri/skbuff.h>

namespace {

bool booted;

// Every key in its own place, so that a write to a key not asked for shows.
struct all_keys {
	struct flow_dissector_key_control control;
	struct flow_dissector_key_basic basic;
	struct flow_dissector_key_ipv4_addrs v4;
	struct flow_dissector_key_ipv6_addrs v6;
	struct flow_dissector_key_tipc tipc;
	struct flow_dissector_key_ports ports;
	struct flow_dissector_key_ports range;
	struct flow_dissector_key_icmp icmp;
	struct flow_dissector_key_eth_addrs eth;
	struct flow_dissector_key_arp arp;
	struct flow_dissector_key_vlan vlan, cvlan;
	struct flow_dissector_key_tags tags;
	struct flow_dissector_key_keyid gre, entropy;
	struct flow_dissector_key_mpls mpls;
	struct flow_dissector_key_tcp tcp;
	struct flow_dissector_key_ip ip;
	struct flow_dissector_key_meta meta;
};

struct key_place {
	enum flow_dissector_key_id id;
	size_t offset, size;
};

#define KEY(id, field) { FLOW_DISSECTOR_KEY_##id, offsetof(all_keys, field), sizeof(all_keys::field) }
const key_place places[] = {
	KEY(CONTROL, control), KEY(BASIC, basic), KEY(IPV4_ADDRS, v4), KEY(IPV6_ADDRS, v6), KEY(TIPC, tipc),
	KEY(PORTS, ports), KEY(PORTS_RANGE, range), KEY(ICMP, icmp), KEY(ETH_ADDRS, eth), KEY(ARP, arp),
	KEY(VLAN, vlan), KEY(CVLAN, cvlan), KEY(FLOW_LABEL, tags), KEY(GRE_KEYID, gre), KEY(MPLS_ENTROPY, entropy),
	KEY(MPLS, mpls), KEY(TCP, tcp), KEY(IP, ip), KEY(META, meta),
};
#undef KEY

// Two dissectors over all_keys: every key but PORTS_RANGE (which only stands in for PORTS),
// and control, basic and the range alone.
struct flow_dissector every, sparse;

void build_dissectors()
{
	std::vector<struct flow_dissector_key> keys;
	for (const key_place &p : places)
		if (p.id != FLOW_DISSECTOR_KEY_PORTS_RANGE)
			keys.push_back({ p.id, p.offset });
	skb_flow_dissector_init(&every, keys.data(), (unsigned)keys.size());
	const struct flow_dissector_key few[] = { { places[0].id, places[0].offset },
						  { places[1].id, places[1].offset },
						  { places[6].id, places[6].offset } };
	skb_flow_dissector_init(&sparse, few, 3);
}

// Bytes of the target that no used key covers must keep the fill.
void check_untouched(const struct flow_dissector *d, const u8 *target, size_t size,
		     const std::vector<std::pair<size_t, size_t>> &used)
{
	for (size_t i = 0; i < size; i++) {
		bool covered = false;
		for (const auto &[at, len] : used)
			covered |= i >= at && i < at + len;
		FUZZ_CHECK_MSG(covered || target[i] == 0xa5, "byte %zu of the target written (keys %#x)", i, d->used_keys);
	}
}

std::vector<std::pair<size_t, size_t>> used_places(const struct flow_dissector *d)
{
	std::vector<std::pair<size_t, size_t>> used;
	for (const key_place &p : places)
		if (dissector_uses_key(d, p.id))
			used.push_back({ p.offset, p.size });
	return used;
}

std::vector<std::pair<size_t, size_t>> flow_keys_places(const struct flow_dissector *d)
{
	std::vector<std::pair<size_t, size_t>> used = { { 0, FLOW_KEYS_HASH_OFFSET + sizeof(struct flow_dissector_key_basic) } };
	if (d == &flow_keys_dissector)
		used.push_back({ FLOW_KEYS_HASH_OFFSET, sizeof(struct flow_keys) - FLOW_KEYS_HASH_OFFSET });
	return used;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2 || size > 2 + 4096)
		return -1;
	if (!booted) {
		fuzz::boot_slab();
		skb_init();
		fuzz::quiet_console();
		flow_dissectors_setup();
		build_dissectors();
		booted = true;
	}
	const __be16 proto = (__be16)(data[0] | data[1] << 8);
	const int len = (int)size - 2;
	// Exactly the input's length: a read past it is caught.
	std::vector<u8> bare(data + 2, data + size);
	const u8 *buf = len ? bare.data() : nullptr;
	u8 none = 0;
	if (!buf)
		buf = &none;

	// The same bytes as a received packet: 14 bytes of MAC header, then at most 24 bytes of the
	// packet in the linear part and the rest in a page fragment.
	fuzz::heap_watch watch;
	struct sk_buff *skb = alloc_skb(64 + ETH_HLEN + 24, GFP_KERNEL);
	FUZZ_CHECK(skb);
	skb_reserve(skb, 64);
	memset(skb_put(skb, ETH_HLEN), 0x02, ETH_HLEN);
	skb_reset_mac_header(skb);
	__skb_pull(skb, ETH_HLEN);
	skb_reset_network_header(skb);
	int head = len < 24 ? len : 24;
	memcpy(skb_put(skb, (unsigned)head), bare.data(), (size_t)head);
	if (len > head) {
		struct page *page = alloc_pages(GFP_KERNEL | __GFP_COMP, 1);
		FUZZ_CHECK(page);
		memcpy(page_address(page), bare.data() + head, (size_t)(len - head));
		skb_add_rx_frag(skb, 0, page, 0, len - head, PAGE_SIZE << 1);
	}
	skb->protocol = proto;

	struct flow_dissector *dissectors[] = { &every, &sparse, &flow_keys_dissector, &flow_keys_basic_dissector };
	for (struct flow_dissector *d : dissectors) {
		const bool own = d == &every || d == &sparse;
		for (unsigned int flags = 0; flags < 8; flags++) {
			alignas(8) u8 t_bare[sizeof(all_keys) > sizeof(flow_keys) ? sizeof(all_keys) : sizeof(flow_keys)];
			alignas(8) u8 t_skb[sizeof(t_bare)];
			size_t tsize = own ? sizeof(all_keys) : sizeof(struct flow_keys);
			memset(t_bare, 0xa5, sizeof(t_bare));
			memset(t_skb, 0xa5, sizeof(t_skb));
			bool ok_bare = __skb_flow_dissect(nullptr, nullptr, d, t_bare, buf, proto, 0, len, flags);
			bool ok_skb = __skb_flow_dissect(nullptr, skb, d, t_skb, nullptr, 0, 0, 0, flags);
			auto *c_bare = (struct flow_dissector_key_control *)t_bare;
			auto *c_skb = (struct flow_dissector_key_control *)t_skb;
			FUZZ_CHECK_MSG(c_bare->thoff <= len, "thoff %u past %d", c_bare->thoff, len);
			FUZZ_CHECK_MSG(c_skb->thoff <= len, "thoff %u past %d", c_skb->thoff, len);
			auto used = own ? used_places(d) : flow_keys_places(d);
			// The Ethernet addresses come from the MAC header only a packet has.
			check_untouched(d, t_skb, tsize, used);
			check_untouched(d, t_bare, tsize, used);
			// TIPC keep-alives take random keys; everything else is the same whichever view.
			bool random_key = dissector_uses_key(d, FLOW_DISSECTOR_KEY_TIPC) &&
					  ((struct flow_dissector_key_basic *)(t_skb + d->offset[FLOW_DISSECTOR_KEY_BASIC]))->n_proto ==
						  cpu_to_be16(0x88CA);
			FUZZ_CHECK_MSG(ok_bare == ok_skb, "the views disagree: %d %d", ok_bare, ok_skb);
			if (!random_key) {
				if (dissector_uses_key(d, FLOW_DISSECTOR_KEY_ETH_ADDRS))
					memcpy(t_bare + d->offset[FLOW_DISSECTOR_KEY_ETH_ADDRS], t_skb + d->offset[FLOW_DISSECTOR_KEY_ETH_ADDRS], 12);
				FUZZ_CHECK_MSG(memcmp(t_bare, t_skb, tsize) == 0, "the views disagree on the keys (flags %u)", flags);
			}
		}
	}

	skb->l4_hash = 0;
	skb->sw_hash = 0;
	u32 hash = skb_get_hash(skb);
	FUZZ_CHECK(hash != 0 && skb->sw_hash);
	FUZZ_CHECK(__skb_get_hash_symmetric(skb) != 0);
	const siphash_key_t key = { { 1, 2 } };
	FUZZ_CHECK(skb_get_hash_perturb(skb, &key) != 0);
	u32 poff = skb_get_poff(skb);
	struct flow_keys keys;
	u32 bare_poff = 0;
	if (skb_flow_dissect_flow_keys_basic(nullptr, nullptr, &keys, buf, proto, 0, len, 0))
		bare_poff = __skb_get_poff(nullptr, buf, &keys, len);
	FUZZ_CHECK_MSG(bare_poff == poff, "payload offsets %u and %u", bare_poff, poff);
	kfree_skb(skb);
	watch.check();
	return 0;
}
