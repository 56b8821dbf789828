// IPv4 forwarding: a transit packet leaves with one hop less and a valid checksum, TTL 1
// is answered with time exceeded, DF over a smaller link with fragmentation needed, and
// the incremental checksum update holds across the end-around carry.
#include <gtest/gtest.h>

#include "ip_fixture.h"

using namespace ip_test;

namespace {

// t0 (10.0.0.1/24) forwarding to c0 (10.2.0.1/24), whose neighbour 10.2.0.2 is permanent.
void run_fwd(std::function<void(devices &, struct net_device *c0)> fn)
{
	route_test::run([&](user_memory &um) {
		devices d;
		client c(um);
		struct net_device *c0 = make_dev("c0", c_setup);
		EXPECT_EQ(add_addr(c, d.t0, "10.0.0.1", 24), 0);
		EXPECT_EQ(add_addr(c, c0, "10.2.0.1", 24), 0);
		permanent_neigh(c0, "10.2.0.2");
		set_all(IPV4_DEVCONF_FORWARDING, 1);
		set_conf(d.t0, IPV4_DEVCONF_FORWARDING, 1);
		set_conf(c0, IPV4_DEVCONF_FORWARDING, 1);
		fn(d, c0);
		set_all(IPV4_DEVCONF_FORWARDING, 0);
		drop_dev(c0);
	});
}

TEST(IpForward, TransitPacketsSpendOneHop)
{
	run_fwd([](devices &d, struct net_device *c0) {
		recorder rec;
		capture cap;
		u64 fwd = ip_stat(IPSTATS_MIB_OUTFORWDATAGRAMS), hdr = ip_stat(IPSTATS_MIB_INHDRERRORS);
		struct sk_buff *skb = ip_checked(d.t0, "10.0.0.2", "10.2.0.2", 253, 0, std::vector<u8>(100, 0x33));
		inject(skb);
		ASSERT_EQ(cap.frames.size(), 1u);
		EXPECT_EQ(cap.frames[0].ip().ttl, 63);
		EXPECT_TRUE(cap.frames[0].csum_ok());
		EXPECT_EQ(cap.frames[0].payload(), std::vector<u8>(100, 0x33));
		EXPECT_EQ(ip_stat(IPSTATS_MIB_OUTFORWDATAGRAMS) - fwd, 1u);

		// TTL 2 still passes with 1; TTL 1 is answered and counted.
		auto with_ttl = [&](u8 ttl) {
			struct sk_buff *p = ip_checked(d.t0, "10.0.0.2", "10.2.0.2");
			ip_hdr(p)->ttl = ttl;
			ip_send_check(ip_hdr(p));
			inject(p);
		};
		with_ttl(2);
		ASSERT_EQ(cap.frames.size(), 2u);
		EXPECT_EQ(cap.frames[1].ip().ttl, 1);
		with_ttl(1);
		EXPECT_EQ(cap.frames.size(), 2u);
		EXPECT_EQ(ip_stat(IPSTATS_MIB_INHDRERRORS) - hdr, 1u);
		ASSERT_EQ(rec.icmp.size(), 1u);
		EXPECT_EQ(rec.icmp[0].type, 11);
		EXPECT_EQ(rec.icmp[0].code, 0);

		// DF over a 1400-byte link.
		rtnl_lock();
		ASSERT_EQ(dev_set_mtu(c0, 1400), 0);
		rtnl_unlock();
		u64 fails = ip_stat(IPSTATS_MIB_FRAGFAILS);
		struct sk_buff *big = ip_checked(d.t0, "10.0.0.2", "10.2.0.2", 253, 0, std::vector<u8>(1480, 1));
		ip_hdr(big)->frag_off = cpu_to_be16(IP_DF);
		ip_send_check(ip_hdr(big));
		inject(big);
		EXPECT_EQ(cap.frames.size(), 2u);
		EXPECT_EQ(ip_stat(IPSTATS_MIB_FRAGFAILS) - fails, 1u);
		ASSERT_EQ(rec.icmp.size(), 2u);
		EXPECT_EQ(rec.icmp[1].type, 3);
		EXPECT_EQ(rec.icmp[1].code, 4);
		EXPECT_EQ(be32_to_cpu(rec.icmp[1].info), 1400u);
		// Without DF it is fragmented instead.
		struct sk_buff *frag = ip_checked(d.t0, "10.0.0.2", "10.2.0.2", 253, 0, std::vector<u8>(1480, 1));
		inject(frag);
		ASSERT_EQ(cap.frames.size(), 4u);
		EXPECT_EQ(cap.frames[2].tot_len(), 1396u);
		EXPECT_EQ(cap.frames[3].tot_len(), 20u + 1480 - 1376);
	});
}

TEST(IpForward, TtlChecksumUpdateCarriesAround)
{
	// Every identification whose header checksum lands in 0xFF00..0xFFFF: the checksum after
	// the decrement must be the one recomputed from scratch.
	unsigned int seen = 0;
	for (u32 id = 0; id < 0x10000; id++) {
		alignas(4) struct iphdr h = {};
		h.version = 4;
		h.ihl = 5;
		h.ttl = 64;
		h.protocol = 253;
		h.tot_len = cpu_to_be16(28);
		h.id = cpu_to_be16((u16)id);
		h.saddr = cpu_to_be32(0x0a000002);
		h.daddr = cpu_to_be32(0x0a020002);
		ip_send_check(&h);
		if (be16_to_cpu(h.check) < 0xFF00 && h.check < 0xFF00)
			continue;
		seen++;
		ip_decrease_ttl(&h);
		EXPECT_EQ(ip_fast_csum(&h, 5), 0) << "id " << id;
	}
	EXPECT_GT(seen, 200u);
}

} // namespace
