// The flow dissector and flow hashes over frames scapy writes to a pcap: every frame is
// dissected as a linear packet, as a packet whose headers cross into page fragments, and as a
// bare header buffer, and must yield the keys scapy parses from the same bytes.
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "skb_fixture.h"

#include <ombri/byteorder.h>
#include <ombri/flow_dissector.h>
#include <ombri/siphash.h>

namespace {

using skb_test::layout;
using skb_test::skb_fixture;

// One record of the pcap joined with its expectation line. The flags go to the dissector unchanged
// and ok is the return value wanted from it. The keys stay text, so numbers and hex strings are
// compared the same way, and a line may leave out keys it has no opinion on.
struct frame {
	std::string name;
	unsigned int flags;
	bool ok;
	std::vector<u8> bytes;
	std::map<std::string, std::string> keys;
};

// Falls back to the current directory when the environment variable is unset.
std::string fixture_path(const char *file)
{
	const char *dir = std::getenv("OMBRI_BINARY_DIR");
	return std::string(dir ? dir : ".") + "/skb-fixtures/" + file;
}

// Each byte is widened to u32 before the shift, so a top byte of 0x80 or more does not run into
// the sign bit of an int.
u32 le32(const u8 *p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }

// The pcap's records in order, with the expectation line of each.
std::vector<frame> read_frames()
{
	// The two files are walked in step: line n describes record n, so neither can be reordered
	// alone. A file that cannot be opened reads as empty and gives an empty result, which SetUp
	// turns into a failure.
	std::ifstream pcap(fixture_path("flow.pcap"), std::ios::binary);
	std::vector<u8> file((std::istreambuf_iterator<char>(pcap)), std::istreambuf_iterator<char>());
	std::ifstream in(fixture_path("flow_keys.txt"));
	std::vector<frame> out;
	size_t at = 24; // the file header
	std::string line;
	while (std::getline(in, line) && at + 16 <= file.size()) {
		frame f;
		std::istringstream ls(line);
		int ok;
		ls >> f.name >> f.flags >> ok;
		f.ok = ok;
		std::string kv;
		// What remains on the line are key=value words, split at the first equals sign:
		// "sport=1000" becomes keys["sport"] = "1000".
		while (ls >> kv)
			f.keys[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
		// The captured length sits 8 bytes into the 16-byte record header. For the first record,
		// at 24, with 54 bytes of frame, the data is bytes 40 to 93 and the next record starts at
		// 94.
		u32 len = le32(&file[at + 8]);
		f.bytes.assign(file.begin() + (long)at + 16, file.begin() + (long)(at + 16 + len));
		at += 16 + len;
		out.push_back(f);
	}
	return out;
}

// Prints bytes in memory order, so a field kept in network order reads as it does on the wire,
// whatever the host's byte order.
std::string hex(const void *p, size_t n)
{
	static const char digits[] = "0123456789abcdef";
	std::string s;
	for (size_t i = 0; i < n; i++) {
		u8 b = ((const u8 *)p)[i];
		s += digits[b >> 4];
		s += digits[b & 15];
	}
	return s;
}

// Every key the dissector can fill, each in its own place of one target.
struct all_keys {
	struct flow_dissector_key_control control;
	struct flow_dissector_key_basic basic;
	// The addresses and the TIPC key have separate room here. In struct flow_keys the TIPC key
	// lies at the start of addrs, so there one would overwrite the other.
	struct flow_dissector_key_ipv4_addrs v4;
	struct flow_dissector_key_ipv6_addrs v6;
	struct flow_dissector_key_tipc tipc;
	struct flow_dissector_key_ports ports;
	struct flow_dissector_key_icmp icmp;
	struct flow_dissector_key_eth_addrs eth;
	struct flow_dissector_key_arp arp;
	struct flow_dissector_key_vlan vlan, cvlan;
	struct flow_dissector_key_tags tags;
	struct flow_dissector_key_keyid gre, entropy;
	struct flow_dissector_key_mpls mpls;
	struct flow_dissector_key_tcp tcp;
	struct flow_dissector_key_ip ip;
};

#define KEY(id, field) { FLOW_DISSECTOR_KEY_##id, offsetof(all_keys, field) }
// The table handed to the dissector's init, pairing each key with its place in all_keys. The meta
// key is not in it: it is filled by skb_flow_dissect_meta and has its own test below.
const struct flow_dissector_key every_key[] = {
	KEY(CONTROL, control), KEY(BASIC, basic), KEY(IPV4_ADDRS, v4), KEY(IPV6_ADDRS, v6), KEY(TIPC, tipc),
	KEY(PORTS, ports), KEY(ICMP, icmp), KEY(ETH_ADDRS, eth), KEY(ARP, arp), KEY(VLAN, vlan), KEY(CVLAN, cvlan),
	KEY(FLOW_LABEL, tags), KEY(GRE_KEYID, gre), KEY(MPLS_ENTROPY, entropy), KEY(MPLS, mpls), KEY(TCP, tcp),
	KEY(IP, ip),
};
#undef KEY

// The keys of the expectation line, read from what the dissector wrote.
std::map<std::string, std::string> observed(const all_keys &k, int base)
{
	auto n = [](unsigned long v) { return std::to_string(v); };
	std::map<std::string, std::string> m;
	m["n_proto"] = n(be16_to_cpu(k.basic.n_proto));
	m["ip_proto"] = n(k.basic.ip_proto);
	m["flags"] = n(k.control.flags);
	// The dissector counts from where its data starts. A packet's data starts at the network
	// header, so base adds the 14 Ethernet bytes: 20 + 14 = 34 for a plain IPv4 header. A bare
	// buffer starts at the frame and already yields 34, with base 0.
	m["thoff"] = n(k.control.thoff + (unsigned)base);
	m["addr_type"] = n(k.control.addr_type);
	// The address type tells which pair was filled. With any other type src and dst stay out of
	// the map, and an expectation naming them is compared with an empty string.
	if (k.control.addr_type == FLOW_DISSECTOR_KEY_IPV4_ADDRS) {
		m["src"] = hex(&k.v4.src, 4);
		m["dst"] = hex(&k.v4.dst, 4);
	} else if (k.control.addr_type == FLOW_DISSECTOR_KEY_IPV6_ADDRS) {
		m["src"] = hex(k.v6.src, 16);
		m["dst"] = hex(k.v6.dst, 16);
	}
	m["tos"] = n(k.ip.tos);
	m["ttl"] = n(k.ip.ttl);
	m["sport"] = n(be16_to_cpu(k.ports.src));
	m["dport"] = n(be16_to_cpu(k.ports.dst));
	m["tcp_flags"] = n(be16_to_cpu(k.tcp.flags));
	m["icmp_type"] = n(k.icmp.type);
	m["icmp_code"] = n(k.icmp.code);
	// Compared as stored, without a byte swap, unlike the ports and key ids around it, which the
	// dissector leaves in network order.
	m["flow_label"] = n(k.tags.flow_label);
	m["keyid"] = n(be32_to_cpu(k.gre.keyid));
	m["mpls_entropy"] = n(be32_to_cpu(k.entropy.keyid));
	m["mpls_label"] = n(k.mpls.mpls_label);
	m["mpls_ttl"] = n(k.mpls.mpls_ttl);
	m["mpls_tc"] = n(k.mpls.mpls_tc);
	m["mpls_bos"] = n(k.mpls.mpls_bos);
	m["vlan_id"] = n(k.vlan.vlan_id);
	m["vlan_prio"] = n(k.vlan.vlan_priority);
	m["vlan_dei"] = n(k.vlan.vlan_dei);
	m["vlan_tpid"] = n(be16_to_cpu(k.vlan.vlan_tpid));
	m["vlan_eth_type"] = n(be16_to_cpu(k.vlan.vlan_eth_type));
	m["cvlan_id"] = n(k.cvlan.vlan_id);
	m["cvlan_prio"] = n(k.cvlan.vlan_priority);
	m["cvlan_tpid"] = n(be16_to_cpu(k.cvlan.vlan_tpid));
	m["cvlan_eth_type"] = n(be16_to_cpu(k.cvlan.vlan_eth_type));
	m["arp_op"] = n(k.arp.op);
	m["arp_sip"] = hex(&k.arp.sip, 4);
	m["arp_tip"] = hex(&k.arp.tip, 4);
	m["arp_sha"] = hex(k.arp.sha, 6);
	m["arp_tha"] = hex(k.arp.tha, 6);
	m["tipc_key"] = hex(&k.tipc.key, 4);
	return m;
}

// The frames are read again for each test, since gtest builds a fresh fixture object every time; a
// test may not count on changes made by another.
struct FlowDissector : skb_fixture {
	std::vector<frame> frames = read_frames();
	struct flow_dissector every;

	void SetUp() override
	{
		skb_fixture::SetUp();
		// Without this check an empty fixture would let the loops over frames pass without testing
		// anything, and named() would have no first frame to fall back on. A fatal failure here
		// keeps the test body from running.
		ASSERT_GE(frames.size(), 30u) << "the flow fixtures are missing";
		// Builds the shared flow_keys dissectors that tests below use directly. The one named
		// every belongs to the fixture and is built from the table above.
		flow_dissectors_setup();
		skb_flow_dissector_init(&every, every_key, sizeof(every_key) / sizeof(every_key[0]));
	}

	// An unknown name fails the test but still returns a valid frame, so the caller can run on.
	// The reference points into frames and lasts as long as the fixture.
	const frame &named(const char *n)
	{
		for (const frame &f : frames)
			if (f.name == n)
				return f;
		ADD_FAILURE() << "no frame " << n;
		return frames.front();
	}

	// The frame as a received packet: the MAC header before data, data at the network header.
	static struct sk_buff *packet(const std::vector<u8> &bytes, const layout &lay)
	{
		struct sk_buff *skb = build(lay, bytes);
		// The order matters: each reset records the current data pointer. The MAC header is marked
		// while data is at the frame's start, then the pull moves data 14 bytes on, and then the
		// network header is marked. The caller frees the packet.
		skb_reset_mac_header(skb);
		// Puts the two type bytes in memory as they are on the wire for a little-endian host: 08
		// 00 becomes 0x0008, which is the big-endian form of 0x0800.
		skb->protocol = (__be16)(bytes[12] | bytes[13] << 8);
		__skb_pull(skb, ETH_HLEN);
		skb_reset_network_header(skb);
		return skb;
	}

	static layout linear(const std::vector<u8> &bytes) { return { 32, (unsigned)bytes.size(), {}, {} }; }

	// Headers cut after 20 bytes of frame, the rest over two fragments.
	static layout split(const std::vector<u8> &bytes)
	{
		// The cut falls 6 bytes into the network header. A 54-byte frame leaves 34 bytes, 17 for
		// each fragment, so its IPv4 header spans the linear part and the first fragment, and a
		// TCP header at byte 34 spans both fragments. Frames must have at least 20 bytes, or the
		// unsigned subtraction wraps.
		unsigned int rest = (unsigned)bytes.size() - 20, first = rest / 2;
		return { 32, 20, { { 100, first }, { 3000, rest - first } }, {} };
	}

	// Checks just the keys the expectation line names. A name that observed() does not produce is
	// looked up as an empty string, so a misspelt key shows up as a mismatch instead of being
	// passed over.
	static void expect_keys(const frame &f, const all_keys &k, int base, const char *how)
	{
		std::map<std::string, std::string> got = observed(k, base);
		for (const auto &[key, want] : f.keys)
			EXPECT_EQ(got[key], want) << f.name << " (" << how << "): " << key;
	}
};

TEST_F(FlowDissector, KeysMatchWhatScapyParses)
{
	for (const frame &f : frames) {
		for (int how = 0; how < 3; how++) {
			// Zeroed for each pass, so nothing carries over from the previous one and a key the
			// dissector leaves alone reads as 0.
			all_keys k = {};
			bool ok;
			int base;
			const char *name;
			struct sk_buff *skb = nullptr;
			if (how == 2) {
				name = "bare buffer";
				base = 0;
				// With no packet to ask, the protocol, the offset of the network header and the
				// length are given by the caller. The length counts from the start of the buffer,
				// Ethernet header included.
				ok = __skb_flow_dissect(nullptr, nullptr, &every, &k, f.bytes.data(),
							(__be16)(f.bytes[12] | f.bytes[13] << 8), ETH_HLEN, (int)f.bytes.size(),
							f.flags);
			} else {
				name = how ? "paged" : "linear";
				base = ETH_HLEN;
				skb = packet(f.bytes, how ? split(f.bytes) : linear(f.bytes));
				ok = skb_flow_dissect(skb, &every, &k, f.flags);
				// Checked in the two packet passes, where packet() has marked the MAC header that
				// lies before data.
				EXPECT_EQ(hex(k.eth.dst, 6), "020000000001") << f.name;
				EXPECT_EQ(hex(k.eth.src, 6), "020000000002") << f.name;
				kfree_skb(skb);
			}
			// The keys are compared whatever the verdict, so a frame that must be refused can
			// still state what was filled in before the refusal.
			EXPECT_EQ(ok, f.ok) << f.name << " (" << name << ")";
			expect_keys(f, k, base, name);
		}
	}
}

TEST_F(FlowDissector, OutOfBandTagStandsForTheFirstHeader)
{
	// The three-tag frame with its outer tag taken out by the receiving device.
	const frame &f = named("vlan3");
	// Keeps the 12 address bytes and drops the next four, the outer tag. The second tag's type
	// then lands at byte 12, where packet() takes it as the protocol.
	std::vector<u8> bytes(f.bytes.begin(), f.bytes.begin() + 12);
	bytes.insert(bytes.end(), f.bytes.begin() + 16, f.bytes.end());
	struct sk_buff *skb = packet(bytes, linear(bytes));
	u16 tci = (u16)(f.bytes[14] << 8 | f.bytes[15]);
	__vlan_hwaccel_put_tag(skb, cpu_to_be16(0x8100), tci);
	all_keys k = {};
	EXPECT_TRUE(skb_flow_dissect(skb, &every, &k, 0));
	frame moved = f;
	// The transport header moves up by the four bytes of the removed tag, so 46 would become 42.
	// The other expectations stay, so the tag beside the packet must give the same keys as the one
	// in the frame.
	moved.keys["thoff"] = std::to_string(std::stoi(f.keys.at("thoff")) - 4);
	expect_keys(moved, k, ETH_HLEN, "out-of-band tag");
	kfree_skb(skb);
}

TEST_F(FlowDissector, UnusedKeysAreNotWritten)
{
	// The basic dissector writes only control and basic: everything else keeps its fill.
	for (const frame &f : frames) {
		struct flow_keys keys;
		// A non-zero fill, so that even a stray write of zeros is noticed.
		memset(&keys, 0xa5, sizeof(keys));
		__skb_flow_dissect(nullptr, nullptr, &flow_keys_basic_dissector, &keys, f.bytes.data(),
				   (__be16)(f.bytes[12] | f.bytes[13] << 8), ETH_HLEN, (int)f.bytes.size(), f.flags);
		const u8 *p = (const u8 *)&keys;
		for (size_t i = offsetof(struct flow_keys, tags); i < sizeof(keys); i++)
			ASSERT_EQ(p[i], 0xa5) << f.name << " byte " << i;
		// No base is added, as the buffer starts at the frame. The lookup throws if the key is
		// absent, so each expectation line has to state a thoff, refused frames included.
		EXPECT_EQ(keys.control.thoff, std::stoul(f.keys.at("thoff"))) << f.name;
	}
}

TEST_F(FlowDissector, TipcKeepAlivesSpread)
{
	// The same frame with the three keep-alive bits set in its first word: a fresh key each time.
	std::vector<u8> bytes = named("tipc").bytes;
	// Byte 14 is the top byte of the big-endian first word, so 0x0e here sets 0x0e000000 in it.
	bytes[14] |= 0x0e;
	u32 seen[4];
	for (u32 &key : seen) {
		all_keys k = {};
		EXPECT_TRUE(__skb_flow_dissect(nullptr, nullptr, &every, &k, bytes.data(), cpu_to_be16(0x88ca), ETH_HLEN,
					       (int)bytes.size(), 0));
		EXPECT_EQ(k.control.addr_type, FLOW_DISSECTOR_KEY_TIPC);
		key = k.tipc.key;
		EXPECT_NE(hex(&key, 4), "cafe0042");
	}
	// Fails just when the four keys are all the same. Drawn values may repeat now and then, so
	// asking for four different ones could fail by chance.
	EXPECT_FALSE(seen[0] == seen[1] && seen[1] == seen[2] && seen[2] == seen[3]);
}

TEST_F(FlowDissector, MetaKeyIsTheInputInterface)
{
	struct target {
		struct flow_dissector_key_control control;
		struct flow_dissector_key_basic basic;
		struct flow_dissector_key_meta meta;
	};
	const struct flow_dissector_key with[] = { { FLOW_DISSECTOR_KEY_CONTROL, offsetof(target, control) },
						   { FLOW_DISSECTOR_KEY_BASIC, offsetof(target, basic) },
						   { FLOW_DISSECTOR_KEY_META, offsetof(target, meta) } };
	struct flow_dissector d;
	const frame &f = named("v4-udp");
	struct sk_buff *skb = packet(f.bytes, linear(f.bytes));
	skb->skb_iif = 7;
	// Meta is last in the table, so a count of 2 cuts it off. The same dissector is set up again
	// for the second round and must forget the key from the first, leaving the 0xa5 fill in place.
	for (unsigned int n : { 3u, 2u }) {
		skb_flow_dissector_init(&d, with, n);
		target t;
		memset(&t, 0xa5, sizeof(t));
		skb_flow_dissect_meta(skb, &d, &t);
		EXPECT_EQ(t.meta.ingress_ifindex, n == 3 ? 7 : (int)0xa5a5a5a5) << n;
	}
	kfree_skb(skb);
}

TEST_F(FlowDissector, PortsAtTheTransportHeader)
{
	// Ports of the transport protocols that have them, AH's are its SPI halves; others none.
	const u8 hdr[] = { 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88 };
	struct {
		u8 proto;
		u32 want; // in host order of the network bytes read
	} cases[] = {
		{ 6, 0x11223344 },  { 17, 0x11223344 }, { 33, 0x11223344 }, { 50, 0x11223344 }, { 132, 0x11223344 },
		{ 136, 0x11223344 }, { 51, 0x55667788 }, { 1, 0 },	     { 47, 0 },		  { 58, 0 },
	};
	for (const auto &c : cases) {
		// The wanted value is the wire bytes read left to right. AH's four bytes start at offset
		// 4, so it needs 8 bytes of buffer and the others need 4; the second check offers 7 or 3,
		// one too few, and must get 0.
		EXPECT_EQ(be32_to_cpu(__skb_flow_get_ports(nullptr, 0, c.proto, hdr, sizeof(hdr))), c.want) << (int)c.proto;
		// Four bytes short of the ports: nothing is read past the buffer.
		EXPECT_EQ(__skb_flow_get_ports(nullptr, 0, c.proto, hdr, c.proto == 51 ? 7 : 3), 0u) << (int)c.proto;
	}
}

TEST_F(FlowDissector, DescriptionsListEachKeyOnce)
{
	// One bit per key id: 0x1d1f has nine bits set, for the nine keys named in the message, with
	// the two address pairs counted separately.
	EXPECT_EQ(flow_keys_dissector.used_keys, 0x1d1fu) << "control, basic, addresses, TIPC, ports, VLAN, label, GRE key";
	EXPECT_EQ(flow_keys_basic_dissector.used_keys, 0x3u);
	EXPECT_EQ(flow_keys_dissector.offset[FLOW_DISSECTOR_KEY_PORTS], offsetof(struct flow_keys, ports));
	EXPECT_EQ(flow_keys_dissector.offset[FLOW_DISSECTOR_KEY_TIPC], offsetof(struct flow_keys, addrs));
	const struct flow_dissector_key twice[] = {
		{ FLOW_DISSECTOR_KEY_CONTROL, 0 }, { FLOW_DISSECTOR_KEY_BASIC, 8 }, { FLOW_DISSECTOR_KEY_BASIC, 8 } };
	const struct flow_dissector_key no_basic[] = { { FLOW_DISSECTOR_KEY_CONTROL, 0 } };
	struct flow_dissector d;
	// A key listed twice, or a description without the basic key, must stop the program. The death
	// check runs the call in a child process, so the test itself goes on; the empty pattern
	// accepts any message.
	EXPECT_DEATH(skb_flow_dissector_init(&d, twice, 3), "");
	EXPECT_DEATH(skb_flow_dissector_init(&d, no_basic, 1), "");
}

// Hashes: the hashed bytes are stated here, laid out as the record holds them.
struct FlowHash : FlowDissector {
	const siphash_key_t test_key = { { 0x0123456789abcdefull, 0xfedcba9876543210ull } };

	// The caller frees the packet.
	struct sk_buff *rx(const char *name)
	{
		const frame &f = named(name);
		return packet(f.bytes, linear(f.bytes));
	}

	static u32 sip(const std::vector<u8> &bytes, const siphash_key_t *key)
	{
		// The largest record, the IPv6 one, has 4 + 24 + 4 + 32 = 64 bytes and fills the buffer
		// exactly; a longer record needs a larger one. The 64-bit siphash result is cut to its low
		// 32 bits, like the hash it is compared with.
		alignas(8) u8 buf[64];
		memcpy(buf, bytes.data(), bytes.size());
		return (u32)siphash(buf, bytes.size(), key);
	}
};

std::vector<u8> cat(std::initializer_list<std::vector<u8>> parts)
{
	std::vector<u8> out;
	for (const auto &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

const std::vector<u8> no_tags(24, 0); // tags, VLAN, CVLAN, key id

TEST_F(FlowHash, FlowAndReplyHashAlike)
{
	for (const char *v : { "hash-v4", "hash-v6" }) {
		struct sk_buff *ab = rx((std::string(v) + "-ab").c_str());
		struct sk_buff *ba = rx((std::string(v) + "-ba").c_str());
		EXPECT_EQ(skb_get_hash(ab), skb_get_hash(ba)) << v;
		EXPECT_EQ(__skb_get_hash_symmetric(ab), __skb_get_hash_symmetric(ba)) << v;
		// A fixed key from the caller takes the place of the one skb_get_hash uses, which makes
		// the result repeatable and lets the tests below compute it themselves.
		EXPECT_EQ(skb_get_hash_perturb(ab, &test_key), skb_get_hash_perturb(ba, &test_key)) << v;
		EXPECT_NE(skb_get_hash_perturb(ab, &test_key), skb_get_hash(ab)) << "the key is the caller's";
		EXPECT_EQ(ab->sw_hash, 1);
		EXPECT_EQ(ab->l4_hash, 1);
		kfree_skb(ab);
		kfree_skb(ba);
	}
}

TEST_F(FlowHash, HashedLengthFollowsTheAddressType)
{
	// Address a sorts below b in both families, so the reply is the packet whose addresses and
	// ports get swapped before hashing. The records are 40 bytes for IPv4, 64 for IPv6 and 32
	// without addresses.
	const std::vector<u8> a4 = { 0xc0, 0x00, 0x02, 0x01 }, b4 = { 0xc6, 0x33, 0x64, 0x02 };
	std::vector<u8> a6(16, 0), b6(16, 0);
	a6[0] = b6[0] = 0x20, a6[1] = b6[1] = 0x01, a6[2] = b6[2] = 0x0d, a6[3] = b6[3] = 0xb8;
	a6[15] = 1, b6[15] = 2;
	struct {
		const char *frame;
		std::vector<u8> hashed;
	} cases[] = {
		// A:1000 -> B:80 and its reply: one record, addresses and ports in the A-first order.
		{ "hash-v4-ab", cat({ { 0x08, 0x00, 6, 0 }, no_tags, { 0x03, 0xe8, 0x00, 0x50 }, a4, b4 }) },
		{ "hash-v4-ba", cat({ { 0x08, 0x00, 6, 0 }, no_tags, { 0x03, 0xe8, 0x00, 0x50 }, a4, b4 }) },
		{ "hash-v6-ab", cat({ { 0x86, 0xdd, 6, 0 }, no_tags, { 0x03, 0xe8, 0x00, 0x50 }, a6, b6 }) },
		{ "hash-v6-ba", cat({ { 0x86, 0xdd, 6, 0 }, no_tags, { 0x03, 0xe8, 0x00, 0x50 }, a6, b6 }) },
		// No addresses: protocol, tags, VLANs, key id and ports only.
		{ "mpls-entropy", cat({ { 0x88, 0x47, 0, 0 }, no_tags, { 0, 0, 0, 0 } }) },
	};
	for (const auto &c : cases) {
		struct sk_buff *skb = rx(c.frame);
		EXPECT_EQ(skb_get_hash_perturb(skb, &test_key), sip(c.hashed, &test_key))
			<< c.frame << " over " << c.hashed.size() << " bytes";
		kfree_skb(skb);
	}
}

TEST_F(FlowHash, ZeroIsStoredAsOne)
{
	// A key under which the no-address record hashes to 0 (found by search beforehand).
	const siphash_key_t zero_key = { { 3940078770ull, 0x5eed } };
	// Shows first that this key really gives 0 for the record. If the record's layout changed, the
	// test would fail here instead of checking an ordinary hash.
	ASSERT_EQ(sip(cat({ { 0x88, 0x47, 0, 0 }, no_tags, { 0, 0, 0, 0 } }), &zero_key), 0u);
	struct sk_buff *skb = rx("mpls-entropy");
	EXPECT_EQ(skb_get_hash_perturb(skb, &zero_key), 1u);
	kfree_skb(skb);
}

TEST_F(FlowHash, LayerFourHashNeedsPortsOrALabel)
{
	struct {
		const char *frame;
		unsigned int l4;
	} cases[] = { { "v6-label-noports", 1 }, { "v6-label", 1 }, { "mpls-entropy", 0 }, { "v4-frag-later", 0 },
		      { "v4-tcp", 1 } };
	for (const auto &c : cases) {
		struct sk_buff *skb = rx(c.frame);
		u32 h = skb_get_hash(skb);
		EXPECT_NE(h, 0u);
		EXPECT_EQ(skb->l4_hash, c.l4) << c.frame;
		EXPECT_EQ(skb->sw_hash, 1) << c.frame;
		// The second call returns the hash stored in the packet by the first.
		EXPECT_EQ(skb_get_hash(skb), h) << "kept";
		kfree_skb(skb);
	}
}

TEST_F(FlowHash, PayloadOffsets)
{
	struct {
		const char *frame;
		// Network header plus transport header, such as 20 + 20 for TCP over IPv4. Where a single
		// 20 stands, nothing beyond the IPv4 header is counted.
		u32 poff; // from the network header
	} cases[] = {
		{ "v4-tcp", 20 + 20 },	     { "v4-tcp-doff3", 20 + 20 }, { "v4-udp", 20 + 8 },	 { "v4-icmp", 20 + 8 },
		{ "v6-tcp", 40 + 20 },	     { "v6-udp", 40 + 8 },	  { "v4-frag-later", 20 }, { "v4-frag-first", 20 + 8 },
		{ "v4-ah", 20 },	     { "v4-ihl4", 0 },
	};
	for (const auto &c : cases) {
		struct sk_buff *skb = rx(c.frame);
		EXPECT_EQ(skb_get_poff(skb), c.poff) << c.frame;
		kfree_skb(skb);
	}
	// A TCP header cut before its data-offset byte leaves the offset at the transport header.
	struct flow_keys keys = {};
	keys.basic.ip_proto = 6;
	// With the transport header at 4, its data-offset byte, 12 bytes in, is byte 16: just outside
	// the 16-byte buffer and the last byte of the 17-byte one.
	keys.control.thoff = 4;
	std::vector<u8> cut(16, 0), whole(17, 0);
	whole[16] = 0x30; // a data offset of 3 words counts as the fixed 20 bytes
	EXPECT_EQ(__skb_get_poff(nullptr, cut.data(), &keys, 16), 4u);
	EXPECT_EQ(__skb_get_poff(nullptr, whole.data(), &keys, 17), 24u);
	// The upper four bits hold 8 words, so the header counts as 32 bytes.
	whole[16] = 0x80;
	EXPECT_EQ(__skb_get_poff(nullptr, whole.data(), &keys, 17), 4u + 32);
}

TEST_F(FlowHash, AddressFoldsAndDigest)
{
	struct flow_keys keys;
	memset(&keys, 0, sizeof(keys));
	const frame &f = named("v6-udp");
	__skb_flow_dissect(nullptr, nullptr, &flow_keys_dissector, &keys, f.bytes.data(), cpu_to_be16(0x86dd), ETH_HLEN,
			   (int)f.bytes.size(), 0);
	// 2001:db8::1: (20010db800000000 ^ 0000000000000001) folded: 20010db8 ^ 00000001 as stored.
	EXPECT_EQ(be32_to_cpu(flow_get_u32_src(&keys)), 0x20010db9u);
	EXPECT_EQ(be32_to_cpu(flow_get_u32_dst(&keys)), 0x20010dbau);
	// The struct is used again, so the IPv6 addresses are cleared before the shorter IPv4 ones go
	// into the same room.
	memset(&keys, 0, sizeof(keys));
	const frame &g = named("v4-udp");
	__skb_flow_dissect(nullptr, nullptr, &flow_keys_dissector, &keys, g.bytes.data(), cpu_to_be16(0x0800), ETH_HLEN,
			   (int)g.bytes.size(), 0);
	__be32 src = flow_get_u32_src(&keys);
	EXPECT_EQ(hex(&src, 4), "c0000201");
	struct flow_keys_digest d;
	make_flow_keys_digest(&d, &keys);
	// In order: protocol 0800, transport 0x11 with a zero byte after it, ports 5353 and 53, then
	// source and destination address.
	EXPECT_EQ(hex(d.data, 16), "08001100" "14e90035" "c0000201" "c6336402");
	// The address bytes are still there, but without an address type the fold must not use them.
	keys.control.addr_type = 0;
	EXPECT_EQ(flow_get_u32_src(&keys), 0u);
}

} // namespace
