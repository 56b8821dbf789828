// IPv4 output: local out through the unicast and multicast operations to the neighbour
// step, fragmentation on both paths (the pieces' sizes, offsets and flags, a prepared list
// sent as its own buffers, what forces the copying path), DF refusal with its ICMP
// message, the multicast loop-back copy, and a next hop without a neighbour.
#include <gtest/gtest.h>

#include "ip_fixture.h"

#include <cstdlib>
#include <fstream>

using namespace ip_test;

namespace {

int local_out(struct sk_buff *skb) { return ip_local_out(&init_net, nullptr, skb); }

struct piece {
	unsigned int payload;
	unsigned int frag_off; // flags and offset field as on the wire
};

void expect_pieces(const std::vector<sent_frame> &got, const std::vector<piece> &want, const char *what)
{
	ASSERT_EQ(got.size(), want.size()) << what;
	for (size_t i = 0; i < want.size(); i++) {
		EXPECT_EQ(got[i].tot_len() - 20u, want[i].payload) << what << ", piece " << i;
		EXPECT_EQ(got[i].frag_off(), want[i].frag_off) << what << ", piece " << i;
		EXPECT_TRUE(got[i].csum_ok()) << what << ", piece " << i << ": header checksum";
	}
}

std::vector<u8> joined(const std::vector<sent_frame> &got)
{
	std::vector<u8> all;
	for (auto &f : got) {
		auto p = f.payload();
		all.insert(all.end(), p.begin(), p.end());
	}
	return all;
}

std::vector<u8> counting(unsigned int len, u8 seed = 0)
{
	std::vector<u8> v(len);
	for (unsigned int i = 0; i < len; i++)
		v[i] = (u8)(seed + i);
	return v;
}

TEST(IpOutput, SlowPathPieces)
{
	ip_test::run_out([](client &, struct net_device *) {
		const struct {
			const char *what;
			unsigned int len;
			u16 frag_off;
			std::vector<piece> want;
		} cases[] = {
			{"1500 bytes fit MTU 1500", 1480, 0, {{1480, 0}}},
			{"1501 bytes leave as 1480 (MF, offset 0) and 1 (offset field 185)", 1481, 0,
			 {{1480, 0x2000}, {1, 185}}},
			{"a fragment that is not the last keeps MF on every piece", 3000, 0x2000 | 100,
			 {{1480, 0x2000 | 100}, {1480, 0x2000 | 285}, {40, 0x2000 | 470}}},
			{"the last fragment's last piece drops MF", 1600, 100, {{1480, 0x2000 | 100}, {120, 100 + 185}}},
		};
		for (auto &k : cases) {
			capture cap;
			u64 oks = ip_stat(IPSTATS_MIB_FRAGOKS), creates = ip_stat(IPSTATS_MIB_FRAGCREATES),
			    out = ip_stat(IPSTATS_MIB_OUTPKTS);
			struct rtable *rt = route_out("10.0.0.2");
			ASSERT_FALSE(IS_ERR(rt));
			EXPECT_EQ(local_out(out_packet(rt, "10.0.0.1", "10.0.0.2", k.len, k.frag_off)), 0) << k.what;
			expect_pieces(cap.frames, k.want, k.what);
			EXPECT_EQ(joined(cap.frames), counting(k.len)) << k.what;
			bool fragmented = k.want.size() > 1;
			EXPECT_EQ(ip_stat(IPSTATS_MIB_FRAGOKS) - oks, fragmented ? 1u : 0u) << k.what;
			EXPECT_EQ(ip_stat(IPSTATS_MIB_FRAGCREATES) - creates, fragmented ? k.want.size() : 0u) << k.what;
			EXPECT_EQ(ip_stat(IPSTATS_MIB_OUTPKTS) - out, 1u) << k.what;
		}
	});
}

// A datagram of 20 + head bytes whose further payload hangs in members of the given sizes.
struct sk_buff *listed(struct rtable *rt, unsigned int head, const std::vector<unsigned int> &members,
		       std::vector<const void *> *heads)
{
	unsigned int total = head;
	for (unsigned int m : members)
		total += m;
	std::vector<u8> bytes = counting(total, 7);
	struct sk_buff *skb = out_packet(rt, "10.0.0.1", "10.0.0.2", head, 0, 64, 7);
	heads->push_back(skb->head);
	struct sk_buff **link = &skb_shinfo(skb)->frag_list;
	unsigned int at = head;
	for (unsigned int m : members) {
		struct sk_buff *f = alloc_skb(m + 128, GFP_KERNEL);
		skb_reserve(f, 128);
		memcpy(skb_put(f, m), bytes.data() + at, m);
		at += m;
		heads->push_back(f->head);
		*link = f;
		link = &f->next;
		skb->len += m;
		skb->data_len += m;
		skb->truesize += f->truesize;
	}
	return skb;
}

TEST(IpOutput, FragmentListFastPath)
{
	ip_test::run_out([](client &, struct net_device *) {
		const struct {
			const char *what;
			std::vector<unsigned int> members;
			bool fast;
		} cases[] = {
			{"1480-byte members go out as they are", {1480, 1480, 100}, true},
			{"a last member of 1481 bytes forces the copying path", {1480, 1481}, false},
			{"a member not a multiple of 8 before the last forces it too", {1476, 1484, 100}, false},
		};
		for (auto &k : cases) {
			unsigned int total = 1480;
			for (unsigned int m : k.members)
				total += m;
			// What the copying path makes of the same bytes.
			std::vector<sent_frame> slow;
			{
				capture ref;
				struct rtable *rt = route_out("10.0.0.2");
				ASSERT_EQ(local_out(out_packet(rt, "10.0.0.1", "10.0.0.2", total, 0, 64, 7)), 0);
				slow = ref.frames;
			}
			capture cap;
			std::vector<const void *> heads;
			u64 oks = ip_stat(IPSTATS_MIB_FRAGOKS);
			struct rtable *rt = route_out("10.0.0.2");
			EXPECT_EQ(local_out(listed(rt, 1480, k.members, &heads)), 0) << k.what;
			ASSERT_EQ(cap.frames.size(), slow.size()) << k.what;
			for (size_t i = 0; i < slow.size(); i++) {
				EXPECT_EQ(cap.frames[i].bytes, slow[i].bytes) << k.what << ", piece " << i;
				bool same = i < heads.size() && cap.frames[i].head == heads[i];
				EXPECT_EQ(same, k.fast) << k.what << ", piece " << i;
			}
			EXPECT_EQ(ip_stat(IPSTATS_MIB_FRAGOKS) - oks, 1u) << k.what;
		}
	});
}

// The pieces of both paths as scapy reads them: valid header checksums, and scapy's own
// defragment rebuilds the datagram.
TEST(IpOutput, PiecesDecodeInScapy)
{
	const char *src = std::getenv("OMBRI_SOURCE_DIR");
	const char *bin = std::getenv("OMBRI_BINARY_DIR");
	std::string file = std::string(bin ? bin : ".") + "/ip_output_kernel_fragments.txt";
	ip_test::run_out([&](client &, struct net_device *) {
		std::ofstream out(file);
		auto hex = [](const std::vector<u8> &v) {
			std::string s;
			char b[3];
			for (u8 c : v) {
				snprintf(b, sizeof(b), "%02x", c);
				s += b;
			}
			return s;
		};
		auto write_set = [&](const char *name, const std::vector<u8> &payload, const std::vector<sent_frame> &f) {
			out << "set " << name << " " << hex(payload) << "\n";
			for (auto &fr : f)
				out << "frame " << hex(fr.bytes) << "\n";
			out << "end\n";
		};
		{
			capture cap;
			struct rtable *rt = route_out("10.0.0.2");
			ASSERT_EQ(local_out(out_packet(rt, "10.0.0.1", "10.0.0.2", 4000, 0)), 0);
			EXPECT_EQ(cap.frames.size(), 3u);
			write_set("copying-path", counting(4000), cap.frames);
		}
		{
			capture cap;
			std::vector<const void *> heads;
			struct rtable *rt = route_out("10.0.0.2");
			ASSERT_EQ(local_out(listed(rt, 1480, {1480, 1480, 100}, &heads)), 0);
			EXPECT_EQ(cap.frames.size(), 4u);
			EXPECT_EQ(cap.frames[1].head, heads[1]) << "sent as the list's own buffers";
			write_set("list-path", counting(1480 * 3 + 100, 7), cap.frames);
		}
	});
	std::string cmd = std::string("/usr/bin/python3 ") + (src ? src : "../..") +
			  "/net/ipv4/tests/fragments_in_scapy.py " + file;
	EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

TEST(IpOutput, DontFragmentOverASmallerPath)
{
	ip_test::run_out([](client &, struct net_device *c0) {
		recorder rec;
		capture cap;
		rtnl_lock();
		ASSERT_EQ(dev_set_mtu(c0, 1400), 0);
		rtnl_unlock();
		u64 fails = ip_stat(IPSTATS_MIB_FRAGFAILS);
		struct rtable *rt = route_out("10.0.0.2");
		EXPECT_EQ(local_out(out_packet(rt, "10.0.0.1", "10.0.0.2", 1480, IP_DF)), -EMSGSIZE);
		EXPECT_TRUE(cap.frames.empty());
		EXPECT_EQ(ip_stat(IPSTATS_MIB_FRAGFAILS) - fails, 1u);
		ASSERT_EQ(rec.icmp.size(), 1u);
		EXPECT_EQ(rec.icmp[0].type, 3);
		EXPECT_EQ(rec.icmp[0].code, 4);
		EXPECT_EQ(be32_to_cpu(rec.icmp[0].info), 1400u);
		// 1400 DF bytes fit.
		rt = route_out("10.0.0.2");
		EXPECT_EQ(local_out(out_packet(rt, "10.0.0.1", "10.0.0.2", 1380, IP_DF)), 0);
		expect_pieces(cap.frames, {{1380, IP_DF}}, "1400 DF bytes");
		EXPECT_EQ(rec.icmp.size(), 1u);
	});
}

TEST(IpOutput, MulticastAndBroadcastLoopBack)
{
	ip_test::run_out([](client &, struct net_device *c0) {
		capture cap;
		// A looped copy comes back in on the device it went out of.
		dp_test::catcher looped(ETH_P_IP, c0);
		looped.add();
		permanent_neigh(c0, "224.0.0.9");
		permanent_neigh(c0, "10.0.0.255");
		auto rx = [] {
			// The looped copy waits in this CPU's backlog until the receive softirq runs.
			local_bh_disable();
			net_rx_action_run();
			local_bh_enable();
		};
		// A group this host has joined routes through the multicast operation; membership
		// is not built yet, so the operation is called with the group's route directly.
		auto send_group = [&](u8 ttl) {
			struct rtable *rt = route_out("224.0.0.9", "10.0.0.1", c0->ifindex);
			EXPECT_FALSE(IS_ERR(rt));
			EXPECT_TRUE(rt->rt_flags & RTCF_MULTICAST);
			struct sk_buff *skb = out_packet(rt, "10.0.0.1", "224.0.0.9", 8, 0, ttl);
			EXPECT_EQ(__ip_local_out(&init_net, nullptr, skb), 1);
			EXPECT_EQ(ip_mc_output(&init_net, nullptr, skb), 0);
			rx();
		};
		u64 mcast = ip_stat(IPSTATS_MIB_OUTMCASTPKTS);
		send_group(0);
		EXPECT_TRUE(cap.frames.empty()) << "TTL 0 never leaves";
		EXPECT_EQ(looped.devs.size(), 1u) << "but is looped back";
		EXPECT_EQ(ip_stat(IPSTATS_MIB_OUTMCASTPKTS), mcast);
		send_group(1);
		EXPECT_EQ(cap.frames.size(), 1u);
		EXPECT_EQ(looped.devs.size(), 2u);
		EXPECT_EQ(ip_stat(IPSTATS_MIB_OUTMCASTPKTS) - mcast, 1u);
		// The subnet broadcast is local: sent and looped back, whatever its TTL.
		u64 bcast = ip_stat(IPSTATS_MIB_OUTBCASTPKTS);
		struct rtable *rt = route_out("10.0.0.255", "10.0.0.1", c0->ifindex);
		ASSERT_FALSE(IS_ERR(rt));
		EXPECT_TRUE(rt->rt_flags & RTCF_BROADCAST);
		EXPECT_EQ(local_out(out_packet(rt, "10.0.0.1", "10.0.0.255", 8, 0, 0)), 0);
		rx();
		EXPECT_EQ(cap.frames.size(), 2u);
		EXPECT_EQ(looped.devs.size(), 3u);
		EXPECT_EQ(ip_stat(IPSTATS_MIB_OUTBCASTPKTS) - bcast, 1u);
		for (int t : looped.pkt_types)
			EXPECT_EQ(t, PACKET_LOOPBACK);
		looped.remove();
	});
}

int refuse_neighbour(struct neighbour *) { return -EINVAL; }

TEST(IpOutput, NoNeighbourFreesThePacket)
{
	ip_test::run_out([](client &, struct net_device *) {
		capture cap;
		auto saved = neigh_test::test_tbl.constructor;
		neigh_test::test_tbl.constructor = refuse_neighbour;
		struct rtable *rt = route_out("10.0.0.3");
		EXPECT_EQ(local_out(out_packet(rt, "10.0.0.1", "10.0.0.3", 100)), -EINVAL);
		neigh_test::test_tbl.constructor = saved;
		EXPECT_TRUE(cap.frames.empty());
	});
}

} // namespace

namespace {

// A datagram reassembled from DF pieces of at most 572 bytes leaves in pieces of at most
// that size even over a 1500-byte link; without ignore_df it would be refused instead.
TEST(IpOutput, ReassembledDatagramKeepsItsPieceSize)
{
	ip_test::run_out([](client &, struct net_device *c0) {
		recorder rec;
		struct sk_buff *whole = nullptr;
		const struct {
			unsigned int offset, len;
			bool last;
		} pieces[] = {{0, 552, false}, {552, 552, false}, {1104, 552, false}, {1656, 100, true}};
		for (auto &p : pieces) {
			struct sk_buff *skb = fragment(c0, 700, p.offset, p.len, p.last);
			ip_hdr(skb)->frag_off |= cpu_to_be16(IP_DF);
			ip_send_check(ip_hdr(skb));
			whole = ip_check_defrag(&init_net, skb, IP_DEFRAG_AF_PACKET);
		}
		ASSERT_NE(whole, nullptr);
		EXPECT_EQ(IPCB(whole)->frag_max_size, 572u);
		EXPECT_TRUE(IPCB(whole)->flags & IPSKB_FRAG_PMTU);
		EXPECT_TRUE(whole->ignore_df);
		EXPECT_TRUE(ip_hdr(whole)->frag_off & cpu_to_be16(IP_DF));
		// Sent on as a router would, towards the header's own destination.
		permanent_neigh(c0, "10.0.0.1");
		capture cap;
		struct rtable *rt = route_out("10.0.0.2");
		ASSERT_FALSE(IS_ERR(rt));
		skb_dst_drop(whole);
		skb_dst_set(whole, &rt->dst);
		u64 oks = ip_stat(IPSTATS_MIB_FRAGOKS), creates = ip_stat(IPSTATS_MIB_FRAGCREATES);
		EXPECT_EQ(ip_output(&init_net, nullptr, whole), 0);
		EXPECT_TRUE(rec.icmp.empty());
		EXPECT_EQ(ip_stat(IPSTATS_MIB_FRAGOKS) - oks, 1u);
		EXPECT_EQ(ip_stat(IPSTATS_MIB_FRAGCREATES) - creates, 4u);
		ASSERT_EQ(cap.frames.size(), 4u);
		// The pieces it came in go out again as a list, each at most 572 bytes.
		for (auto &f : cap.frames)
			EXPECT_LE(f.tot_len(), 572u);
		EXPECT_EQ(joined(cap.frames), counting(1756));
	});
}

} // namespace
