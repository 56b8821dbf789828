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

TEST(IpPeer, ThresholdFollowsRam)
{
	const struct {
		unsigned long pages;
		int threshold;
	} cases[] = {
		{2000, 4104}, {2048, 4104}, {3000, 16416}, {4096, 16416},
		{6000, 32832}, {8192, 32832}, {8193, 65664}, {1UL << 20, 65664},
	};
	for (auto &k : cases)
		EXPECT_EQ(inet_peer_threshold_for(k.pages), k.threshold) << k.pages;
}

// The store keeps one peer per address and vif; an idle peer only the tree holds leaves on
// an insertion walk that passes it once it is older than the store's time to live (600 s in
// a near-empty store), or at once when the store is at its threshold; a held peer stays.
TEST(IpPeer, TreeLookupAndCollection)
{
	route_test::run([](user_memory &) {
		struct inet_peer_base base;
		inet_peer_base_init(&base);
		EXPECT_EQ(inet_getpeer_v4(&base, ip("192.0.2.1"), 0, 0), nullptr) << "no create";
		struct inet_peer *a = inet_getpeer_v4(&base, ip("192.0.2.1"), 0, 1);
		ASSERT_NE(a, nullptr);
		EXPECT_EQ(refcount_read(&a->refcnt), 2u);
		EXPECT_EQ(a->daddr.family, AF_INET);
		struct inet_peer *a2 = inet_getpeer_v4(&base, ip("192.0.2.1"), 0, 0);
		EXPECT_EQ(a2, a);
		inet_putpeer(a2);
		struct inet_peer *v = inet_getpeer_v4(&base, ip("192.0.2.1"), 3, 1);
		EXPECT_NE(v, a) << "another vif is another peer";
		EXPECT_EQ(base.total, 2);
		inet_putpeer(v);
		inet_putpeer(a);

		// Near-empty store: the time to live is the maximum, 150000 ticks.
		neigh_test::ticks(149999);
		inet_putpeer(inet_getpeer_v4(&base, ip("192.0.2.200"), 0, 1));
		EXPECT_EQ(base.total, 3) << "younger than the time to live";
		neigh_test::ticks(1);
		// Keys compare as the address word in memory order: 192.0.2.0 sorts below 192.0.2.1,
		// so this walk passes it.
		inet_putpeer(inet_getpeer_v4(&base, ip("192.0.2.0"), 0, 1));
		EXPECT_EQ(inet_getpeer_v4(&base, ip("192.0.2.1"), 0, 0), nullptr) << "collected at 150000";

		// At the threshold every idle peer passed goes, whatever its age; a held one stays.
		inetpeer_invalidate_tree(&base);
		EXPECT_EQ(base.total, 0);
		int saved = inet_peer_threshold;
		inet_peer_threshold = 1;
		struct inet_peer *held = inet_getpeer_v4(&base, ip("10.0.0.5"), 0, 1);
		inet_putpeer(inet_getpeer_v4(&base, ip("10.0.0.1"), 0, 1));
		EXPECT_EQ(base.total, 2) << "a held peer is never collected";
		// Its walk passes 10.0.0.1, below 10.0.0.5 in the tree.
		inet_putpeer(inet_getpeer_v4(&base, ip("10.0.0.0"), 0, 1));
		EXPECT_EQ(inet_getpeer_v4(&base, ip("10.0.0.1"), 0, 0), nullptr) << "idle for 0 ticks, collected";
		struct inet_peer *still = inet_getpeer_v4(&base, ip("10.0.0.5"), 0, 0);
		EXPECT_EQ(still, held);
		inet_putpeer(still);
		inet_peer_threshold = saved;
		inet_putpeer(held);
		inetpeer_invalidate_tree(&base);
		rcu_barrier();
	});
}

// Many peers in one tree: every address is found again and the tree stays ordered.
TEST(IpPeer, ManyPeersFoundAgain)
{
	route_test::run([](user_memory &) {
		struct inet_peer_base base;
		inet_peer_base_init(&base);
		for (u32 i = 0; i < 500; i++)
			inet_putpeer(inet_getpeer_v4(&base, cpu_to_be32(0x0a000000 + i * 7919), 0, 1));
		EXPECT_EQ(base.total, 500);
		for (u32 i = 0; i < 500; i++) {
			struct inet_peer *p = inet_getpeer_v4(&base, cpu_to_be32(0x0a000000 + i * 7919), 0, 0);
			ASSERT_NE(p, nullptr) << i;
			EXPECT_EQ(p->daddr.a4.addr, cpu_to_be32(0x0a000000 + i * 7919));
			inet_putpeer(p);
		}
		inetpeer_invalidate_tree(&base);
		rcu_barrier();
	});
}

} // namespace
