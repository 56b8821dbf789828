// IPv4 identifiers and the peers' token bucket: the table's size by RAM, consecutive
// identifiers within a tick, segment counts, the jump after idle time, DF without a
// connected socket, and the burst and rate of inet_peer_xrlim_allow.
#include <gtest/gtest.h>

#include "ip_fixture.h"

using namespace ip_test;

namespace {

TEST(IpIdent, TableSizeFollowsRam)
{
	const struct {
		unsigned long bytes;
		unsigned long entries;
	} cases[] = {
		{64UL << 20, 2048},
		{128UL << 20, 2048},
		{(128UL << 20) + PAGE_SIZE, 4096}, // counted as 129 MiB
		{2UL << 30, 32768},
		{16UL << 30, 262144},
		{64UL << 30, 262144},
	};
	for (auto &k : cases)
		EXPECT_EQ(ip_idents_entries(k.bytes / PAGE_SIZE), k.entries) << k.bytes;
}

u16 next_id(u16 frag_off = 0, int segs = 1, const char *dst = "10.0.0.2")
{
	struct iphdr h = {};
	h.version = 4;
	h.ihl = 5;
	h.protocol = 253;
	h.saddr = ip("10.0.0.1");
	h.daddr = ip(dst);
	h.frag_off = cpu_to_be16(frag_off);
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	skb_reset_network_header(skb);
	memcpy(skb_put(skb, 20), &h, 20);
	ip_select_ident_segs(&init_net, skb, nullptr, segs);
	u16 id = be16_to_cpu(ip_hdr(skb)->id);
	kfree_skb(skb);
	return id;
}

TEST(IpIdent, CountersByFlow)
{
	route_test::run([](user_memory &) {
		neigh_test::ticks(1);
		u16 a = next_id();
		u16 b = next_id();
		EXPECT_EQ((u16)(b - a), 1) << "two packets in one tick";
		u16 c = next_id(0, 5);
		EXPECT_EQ((u16)(c - b), 1);
		u16 d = next_id();
		EXPECT_EQ((u16)(d - c), 5) << "a 5-segment packet takes 5";
		neigh_test::ticks(100);
		u16 e = next_id();
		u16 jump = (u16)(e - d);
		EXPECT_GE(jump, 1);
		EXPECT_LT(jump, 1 + 100) << "1 plus less than the 100 idle ticks";
		EXPECT_EQ(next_id(IP_DF), 0) << "DF without a connected socket";
	});
}

TEST(IpPeer, TokenBucket)
{
	route_test::run([](user_memory &) {
		struct inet_peer *p = inet_getpeer_v4(init_net.ipv4.peers, ip("192.0.2.9"), 0, 1);
		ASSERT_NE(p, nullptr);
		int allowed = 0;
		for (int i = 0; i < 10; i++)
			allowed += inet_peer_xrlim_allow(p, 250);
		EXPECT_EQ(allowed, 6) << "a fresh peer's burst";
		neigh_test::ticks(249);
		EXPECT_FALSE(inet_peer_xrlim_allow(p, 250)) << "tick 249";
		neigh_test::ticks(1);
		EXPECT_TRUE(inet_peer_xrlim_allow(p, 250)) << "tick 250";
		EXPECT_FALSE(inet_peer_xrlim_allow(p, 250));
		EXPECT_TRUE(inet_peer_xrlim_allow(nullptr, 250));
		inet_putpeer(p);
	});
}

} // namespace
