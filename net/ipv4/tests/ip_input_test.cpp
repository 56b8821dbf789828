// IPv4 receive and local delivery: the header checks and their counters, ECN accounting of
// GSO packets, re-dispatch between protocol handlers, the unknown-protocol answer, unicast
// in link-layer group frames, the reverse-path count, the list form's order, and the
// protocol table's registration rules.
#include <gtest/gtest.h>

#include "ip_fixture.h"

using namespace ip_test;

namespace {

struct counts {
	u64 v[__IPSTATS_MIB_MAX];
	counts()
	{
		for (int i = 0; i < __IPSTATS_MIB_MAX; i++)
			v[i] = ip_stat(i);
	}
	u64 operator[](int i) const { return v[i]; }
};

// Each case bends one field of a valid 28-byte datagram from 10.0.0.2 to 10.0.0.1 (20-byte
// header, 8 payload bytes) on t0; `fix` recomputes the checksum after the change.
struct header_case {
	const char *what;
	std::function<void(struct sk_buff *)> bend;
	bool fix;
	bool delivered;
	std::vector<std::pair<int, u64>> deltas; // counters that move; every other one stays
};

void set_tot_len(struct sk_buff *skb, u16 v) { ip_hdr(skb)->tot_len = cpu_to_be16(v); }

TEST(IpReceive, HeaderChecksCountWhatTheyDrop)
{
	ip_test::run([](client &, devices &d, struct net_device *) {
		recorder rec;
		delivery_recorder got;
		handler<253> h;
		const header_case cases[] = {
			{"a valid datagram is delivered", [](struct sk_buff *) {}, false, true,
			 {{IPSTATS_MIB_INPKTS, 1}, {IPSTATS_MIB_INOCTETS, 28}, {IPSTATS_MIB_NOECTPKTS, 1},
			  {IPSTATS_MIB_INDELIVERS, 1}}},
			{"a frame for another host counts nothing", [](struct sk_buff *s) { s->pkt_type = PACKET_OTHERHOST; },
			 false, false, {}},
			{"tot_len 19 on a 20-byte header", [](struct sk_buff *s) { set_tot_len(s, 19); }, true, false,
			 {{IPSTATS_MIB_INPKTS, 1}, {IPSTATS_MIB_INOCTETS, 28}, {IPSTATS_MIB_NOECTPKTS, 1},
			  {IPSTATS_MIB_INHDRERRORS, 1}}},
			{"tot_len 20: a bare header still passes", [](struct sk_buff *s) { set_tot_len(s, 20); }, true, true,
			 {{IPSTATS_MIB_INPKTS, 1}, {IPSTATS_MIB_INOCTETS, 28}, {IPSTATS_MIB_NOECTPKTS, 1},
			  {IPSTATS_MIB_INDELIVERS, 1}}},
			{"10 bytes short of tot_len is truncated, not a header error",
			 [](struct sk_buff *s) { set_tot_len(s, 38); }, true, false,
			 {{IPSTATS_MIB_INPKTS, 1}, {IPSTATS_MIB_INOCTETS, 28}, {IPSTATS_MIB_NOECTPKTS, 1},
			  {IPSTATS_MIB_INTRUNCATEDPKTS, 1}}},
			{"a bad checksum", [](struct sk_buff *s) { ip_hdr(s)->check ^= 1; }, false, false,
			 {{IPSTATS_MIB_INPKTS, 1}, {IPSTATS_MIB_INOCTETS, 28}, {IPSTATS_MIB_NOECTPKTS, 1},
			  {IPSTATS_MIB_CSUMERRORS, 1}, {IPSTATS_MIB_INHDRERRORS, 1}}},
			{"version 6", [](struct sk_buff *s) { ip_hdr(s)->version = 6; }, true, false,
			 {{IPSTATS_MIB_INPKTS, 1}, {IPSTATS_MIB_INOCTETS, 28}, {IPSTATS_MIB_INHDRERRORS, 1}}},
			{"ihl 4", [](struct sk_buff *s) { ip_hdr(s)->ihl = 4; }, false, false,
			 {{IPSTATS_MIB_INPKTS, 1}, {IPSTATS_MIB_INOCTETS, 28}, {IPSTATS_MIB_INHDRERRORS, 1}}},
			{"options are refused as a header error",
			 [](struct sk_buff *s) {
				 ip_hdr(s)->ihl = 6;
				 memset(s->data + 20, 1, 4); // four no-op bytes, taken from the payload
			 },
			 true, false,
			 {{IPSTATS_MIB_INPKTS, 1}, {IPSTATS_MIB_INOCTETS, 28}, {IPSTATS_MIB_NOECTPKTS, 1},
			  {IPSTATS_MIB_INHDRERRORS, 1}}},
			{"link-layer padding is trimmed before delivery", [](struct sk_buff *s) { skb_put_zero(s, 6); },
			 false, true,
			 {{IPSTATS_MIB_INPKTS, 1}, {IPSTATS_MIB_INOCTETS, 34}, {IPSTATS_MIB_NOECTPKTS, 1},
			  {IPSTATS_MIB_INDELIVERS, 1}}},
		};
		for (auto &k : cases) {
			got.got.clear();
			struct sk_buff *skb = ip_checked(d.t0, "10.0.0.2", "10.0.0.1");
			k.bend(skb);
			if (k.fix) {
				ip_hdr(skb)->check = 0;
				ip_hdr(skb)->check = ip_fast_csum(ip_hdr(skb), ip_hdr(skb)->ihl);
			}
			counts before;
			inject(skb);
			counts after;
			for (int i = 1; i < __IPSTATS_MIB_MAX; i++) {
				u64 want = 0;
				for (auto &dl : k.deltas)
					if (dl.first == i)
						want = dl.second;
				EXPECT_EQ(after[i] - before[i], want) << k.what << ", counter " << i;
			}
			EXPECT_EQ(got.got.size(), k.delivered ? 1u : 0u) << k.what;
		}
		EXPECT_TRUE(rec.icmp.empty());
	});
}

TEST(IpReceive, PaddingLeavesOnlyThePayload)
{
	ip_test::run([](client &, devices &d, struct net_device *) {
		delivery_recorder got;
		handler<253> h;
		struct sk_buff *skb = ip_checked(d.t0, "10.0.0.2", "10.0.0.1", 253, 0, {1, 2, 3, 4, 5, 6, 7, 8});
		memset(skb_put(skb, 6), 0xee, 6);
		inject(skb);
		ASSERT_EQ(got.got.size(), 1u);
		EXPECT_EQ(got.got[0].payload, (std::vector<u8>{1, 2, 3, 4, 5, 6, 7, 8}));
	});
}

TEST(IpReceive, EcnFieldCountsEverySegment)
{
	ip_test::run([](client &, devices &d, struct net_device *) {
		handler<253> h;
		struct ecn_case {
			u8 tos;
			unsigned short segs;
			int field;
			u64 delta;
		} cases[] = {
			{0x03, 10, IPSTATS_MIB_CEPKTS, 10}, // CE on a 10-segment GSO packet
			{0x02, 0, IPSTATS_MIB_ECT0PKTS, 1},
			{0x01, 1, IPSTATS_MIB_ECT1PKTS, 1},
			{0x00, 0, IPSTATS_MIB_NOECTPKTS, 1},
		};
		for (auto &k : cases) {
			struct sk_buff *skb = ip_checked(d.t0, "10.0.0.2", "10.0.0.1", 253, k.tos);
			skb_shinfo(skb)->gso_segs = k.segs;
			u64 before = ip_stat(k.field);
			inject(skb);
			EXPECT_EQ(ip_stat(k.field) - before, k.delta) << int(k.tos);
		}
	});
}

TEST(IpDelivery, ResubmitAndUnknownProtocol)
{
	ip_test::run([](client &, devices &d, struct net_device *) {
		recorder rec;
		delivery_recorder got;
		{
			handler<253> first(-252);
			handler<252> second;
			counts before;
			inject(ip_checked(d.t0, "10.0.0.2", "10.0.0.1", 253));
			ASSERT_EQ(got.got.size(), 2u);
			EXPECT_EQ(got.got[0].proto, 253);
			EXPECT_EQ(got.got[1].proto, 252);
			EXPECT_EQ(ip_stat(IPSTATS_MIB_INDELIVERS) - before[IPSTATS_MIB_INDELIVERS], 1u);
			EXPECT_TRUE(rec.icmp.empty());
		}
		// No handler: counted, and a protocol-unreachable quoting the datagram.
		counts before;
		inject(ip_checked(d.t0, "10.0.0.2", "10.0.0.1", 254));
		EXPECT_EQ(ip_stat(IPSTATS_MIB_INUNKNOWNPROTOS) - before[IPSTATS_MIB_INUNKNOWNPROTOS], 1u);
		EXPECT_EQ(ip_stat(IPSTATS_MIB_INDELIVERS), before[IPSTATS_MIB_INDELIVERS]);
		ASSERT_EQ(rec.icmp.size(), 1u);
		EXPECT_EQ(rec.icmp[0].type, 3);
		EXPECT_EQ(rec.icmp[0].code, 2);
		EXPECT_EQ(rec.icmp[0].info, 0u);
		ASSERT_EQ(rec.icmp[0].quoted.size(), 28u);
		EXPECT_EQ(rec.icmp[0].quoted[0], 0x45);
		EXPECT_EQ(rec.icmp[0].quoted[9], 254);
		EXPECT_EQ(rec.icmp[0].quoted[20], 0x5a);
	});
}

TEST(IpReceive, UnicastInLinkLayerMulticast)
{
	ip_test::run([](client &, devices &d, struct net_device *) {
		delivery_recorder got;
		handler<253> h;
		auto send = [&] {
			got.got.clear();
			struct sk_buff *skb = ip_checked(d.t0, "10.0.0.2", "10.0.0.1");
			skb->pkt_type = PACKET_MULTICAST;
			inject(skb);
			return got.got.size();
		};
		EXPECT_EQ(send(), 1u) << "delivered by default";
		set_conf(d.t0, IPV4_DEVCONF_DROP_UNICAST_IN_L2_MULTICAST, 1);
		EXPECT_EQ(send(), 0u) << "the device drops it";
		set_conf(d.t0, IPV4_DEVCONF_DROP_UNICAST_IN_L2_MULTICAST, 0);
		set_all(IPV4_DEVCONF_DROP_UNICAST_IN_L2_MULTICAST, 1);
		EXPECT_EQ(send(), 0u) << "\"all\" drops it";
		set_all(IPV4_DEVCONF_DROP_UNICAST_IN_L2_MULTICAST, 0);
		EXPECT_EQ(send(), 1u);
	});
}

TEST(IpReceive, ReversePathRejectionIsCounted)
{
	ip_test::run([](client &, devices &d, struct net_device *t1) {
		delivery_recorder got;
		handler<253> h;
		set_conf(t1, IPV4_DEVCONF_RP_FILTER, 1);
		u64 before = ext_stat(OMBRI_MIB_IPRPFILTER);
		// t0's subnet arriving on t1: strict filtering refuses it.
		inject(ip_checked(t1, "10.0.0.2", "10.1.0.1"));
		EXPECT_EQ(ext_stat(OMBRI_MIB_IPRPFILTER) - before, 1u);
		EXPECT_TRUE(got.got.empty());
		inject(ip_checked(t1, "10.1.0.2", "10.1.0.1"));
		EXPECT_EQ(ext_stat(OMBRI_MIB_IPRPFILTER) - before, 1u);
		EXPECT_EQ(got.got.size(), 1u);
		set_conf(t1, IPV4_DEVCONF_RP_FILTER, 0);
	});
}

TEST(IpReceive, ListFormKeepsOrderAcrossDevices)
{
	ip_test::run([](client &, devices &d, struct net_device *t1) {
		delivery_recorder got;
		handler<253> h;
		struct net_device *A = d.t0, *B = t1;
		auto pkt = [&](struct net_device *dev, u8 mark) {
			return ip_checked(dev, dev == A ? "10.0.0.2" : "10.1.0.2", dev == A ? "10.0.0.1" : "10.1.0.1", 253,
					  0, std::vector<u8>(8, mark));
		};
		struct sk_buff *bad = pkt(A, 9);
		ip_hdr(bad)->check ^= 1;
		u64 hdr = ip_stat(IPSTATS_MIB_INHDRERRORS);
		inject_list({pkt(A, 1), pkt(A, 2), bad, pkt(B, 3), pkt(A, 4)});
		ASSERT_EQ(got.got.size(), 4u);
		const struct {
			struct net_device *dev;
			u8 mark;
		} want[] = {{A, 1}, {A, 2}, {B, 3}, {A, 4}};
		for (size_t i = 0; i < 4; i++) {
			EXPECT_EQ(got.got[i].dev, want[i].dev) << i;
			EXPECT_EQ(got.got[i].payload[0], want[i].mark) << i;
		}
		EXPECT_EQ(ip_stat(IPSTATS_MIB_INHDRERRORS) - hdr, 1u);
	});
}

int other_handler(struct sk_buff *skb)
{
	kfree_skb(skb);
	return 0;
}

TEST(IpProtocols, RegistrationRules)
{
	ip_test::run([](client &, devices &, struct net_device *) {
		handler<253> h;
		struct net_protocol second = {};
		second.handler = other_handler;
		second.netns_ok = 1;
		EXPECT_EQ(inet_add_protocol(&second, 253), -1) << "a taken slot";
		EXPECT_EQ(rcu_dereference(inet_protos[253]), &h.prot) << "the first stays";
		EXPECT_EQ(inet_del_protocol(&second, 253), -1) << "not the one registered";
		EXPECT_EQ(rcu_dereference(inet_protos[253]), &h.prot);
		struct net_protocol unaware = {};
		unaware.handler = other_handler;
		int err = 0;
		std::string log = vfs_test::captured([&] { err = inet_add_protocol(&unaware, 200); });
		EXPECT_EQ(err, -EINVAL);
		EXPECT_NE(log.find("Protocol 200 is not namespace aware, cannot register.\n"), std::string::npos) << log;
		EXPECT_EQ(rcu_dereference(inet_protos[200]), nullptr);
	});
}

} // namespace
