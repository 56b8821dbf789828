// IPv4 against lwIP: Debian's liblwip (through net/ipv4/tests/lwip_glue.c, in a link
// namespace of its own) on the far end of a test device. lwIP sends UDP datagrams of 1473 and
// 8000 payload bytes, which it fragments to the link's 1500 bytes; reassembled by ip_rcv they
// reach a test handler in protocol slot 17 whole, and the echo the test sends back through
// ip_local_out leaves in pieces (1480 + 1, six for the other) that lwIP reassembles and hands
// its socket byte for byte, its own UDP checksum holding. Again with the link reversing every
// set of fragments and repeating one of them.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>

#include "ip_fixture.h"

#include <ombri/protocol.h>

using namespace ip_test;

namespace {

using output_fn = void (*)(void *, const uint8_t *, size_t);

// The glue's entry points, looked up in its own namespace.
struct lwip_peer {
	void *lib = nullptr;
	int (*init)(uint32_t local, uint16_t port, output_fn out, void *ctx) = nullptr;
	int (*send)(uint32_t dst, uint16_t dport, const uint8_t *data, size_t len) = nullptr;
	int (*input)(const uint8_t *packet, size_t len) = nullptr;
	int (*received)(uint8_t *buf, size_t max, size_t *len) = nullptr;
	std::vector<std::vector<u8>> sent;

	static void collect(void *ctx, const uint8_t *p, size_t n)
	{
		((lwip_peer *)ctx)->sent.emplace_back(p, p + n);
	}
	bool load()
	{
		lib = dlmopen(LM_ID_NEWLM, OMBRI_LWIP_GLUE, RTLD_NOW | RTLD_LOCAL);
		if (!lib)
			return false;
		init = (decltype(init))dlsym(lib, "lwg_init");
		send = (decltype(send))dlsym(lib, "lwg_send");
		input = (decltype(input))dlsym(lib, "lwg_input");
		received = (decltype(received))dlsym(lib, "lwg_received");
		return init && send && input && received;
	}
	std::vector<u8> last(int *count)
	{
		std::vector<u8> b(65536);
		size_t n = 0;
		*count = received(b.data(), b.size(), &n);
		b.resize(n);
		return b;
	}
};

// What the scripted link does to a set of fragments: nothing, or reverse them and repeat
// the second to arrive right after itself (before the set is complete).
std::vector<std::vector<u8>> scripted(std::vector<std::vector<u8>> frags, bool shuffle)
{
	if (!shuffle)
		return frags;
	std::reverse(frags.begin(), frags.end());
	frags.insert(frags.begin() + 1, frags[0]);
	return frags;
}

// Slot 17 for the block's handler: whatever holds it now gives it up until the end.
struct slot17 {
	struct net_protocol *held = nullptr;
	slot17()
	{
		held = inet_protos[IPPROTO_UDP];
		if (held)
			EXPECT_EQ(inet_del_protocol(held, IPPROTO_UDP), 0);
	}
	~slot17()
	{
		if (held)
			EXPECT_EQ(inet_add_protocol(held, IPPROTO_UDP), 0);
	}
};

// The echo of a UDP datagram (header and data as delivered): its ports swapped, its checksum
// kept (the pseudo-header sums the same with the addresses swapped too).
struct sk_buff *echo_of(const std::vector<u8> &udp)
{
	struct rtable *rt = route_out("10.0.0.2");
	EXPECT_FALSE(IS_ERR_OR_NULL(rt));
	struct sk_buff *skb = alloc_skb((unsigned int)udp.size() + 20 + 128, GFP_KERNEL);
	skb_reserve(skb, 128);
	skb_reset_network_header(skb);
	struct iphdr *iph = (struct iphdr *)skb_put_zero(skb, 20);
	iph->version = 4;
	iph->ihl = 5;
	iph->ttl = 64;
	iph->protocol = IPPROTO_UDP;
	iph->saddr = ip("10.0.0.1");
	iph->daddr = ip("10.0.0.2");
	skb_set_transport_header(skb, 20);
	u8 *p = (u8 *)skb_put(skb, (unsigned int)udp.size());
	memcpy(p, udp.data(), udp.size());
	std::swap_ranges(p, p + 2, p + 2);
	skb_dst_set(skb, &rt->dst);
	return skb;
}

std::vector<u8> pattern(size_t n, unsigned seed)
{
	std::vector<u8> v(n);
	for (size_t i = 0; i < n; i++)
		v[i] = (u8)(i * 31 + seed + i / 256);
	return v;
}

// The IP payload lengths of a set of packets.
std::vector<unsigned> pieces(const std::vector<std::vector<u8>> &packets)
{
	std::vector<unsigned> v;
	for (auto &p : packets)
		v.push_back((unsigned)(((p[2] << 8) | p[3]) - (p[0] & 0xf) * 4));
	return v;
}

TEST(IpLwip, DatagramsAndTheirEchoesCrossInPieces)
{
	lwip_peer peer;
	ASSERT_TRUE(peer.load()) << dlerror();
	ASSERT_EQ(peer.init(ip("10.0.0.2"), 5000, lwip_peer::collect, &peer), 0);
	ip_test::run_out([&](client &, struct net_device *c0) {
		slot17 slot;
		handler<IPPROTO_UDP> h;
		int echoes = 0;
		// The IP payloads of the pieces on a 1500-byte link.
		const std::vector<unsigned> two = {1480, 1}, six = {1480, 1480, 1480, 1480, 1480, 608};
		for (bool shuffle : {false, true}) {
			u64 oks = ip_stat(IPSTATS_MIB_REASMOKS);
			for (size_t len : {1473u, 8000u}) {
				std::string what = std::to_string(len) + (shuffle ? " reversed with a repeat" : " in order");
				auto data = pattern(len, (unsigned)len + shuffle);
				// lwIP to the kernel.
				peer.sent.clear();
				ASSERT_EQ(peer.send(ip("10.0.0.1"), 7, data.data(), data.size()), 0) << what;
				const std::vector<unsigned> want = len == 1473 ? two : six;
				EXPECT_EQ(pieces(peer.sent), want) << what;
				delivery_recorder got;
				for (auto &f : scripted(peer.sent, shuffle))
					inject(ip_from_bytes(c0, f));
				ASSERT_EQ(got.got.size(), 1u) << what;
				const auto &udp = got.got[0].payload;
				ASSERT_EQ(udp.size(), len + 8) << what;
				EXPECT_EQ((udp[0] << 8 | udp[1]), 5000) << what;
				EXPECT_EQ((udp[2] << 8 | udp[3]), 7) << what;
				EXPECT_TRUE(std::equal(data.begin(), data.end(), udp.begin() + 8)) << what;

				// The kernel's echo back to lwIP.
				capture cap;
				ASSERT_EQ(ip_local_out(&init_net, nullptr, echo_of(udp)), 0) << what;
				std::vector<std::vector<u8>> frames;
				for (auto &f : cap.frames)
					frames.emplace_back(f.bytes.begin() + ETH_HLEN, f.bytes.end());
				EXPECT_EQ(pieces(frames), want) << what;
				for (auto &f : scripted(frames, shuffle))
					peer.input(f.data(), f.size());
				int count = 0;
				auto back = peer.last(&count);
				EXPECT_EQ(count, ++echoes) << what << ": lwIP took the echo";
				EXPECT_TRUE(back == data) << what << ": " << back.size() << " bytes came back";
			}
			EXPECT_EQ(ip_stat(IPSTATS_MIB_REASMOKS) - oks, 2u);
		}
	});
}

} // namespace
