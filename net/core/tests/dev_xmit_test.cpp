// The transmit path on devices of a scripted driver: loops caught by the lock owner and the
// depth, a queue-less driver asking to queue, queue choice, the queue-length estimate of
// segmented packets, checksum completion against scapy's answer, and the taps' copies.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "dev_datapath_fixture.h"

#include <ombri/cpumask.h>
#include <ombri/sock.h>

using namespace dp_test;

namespace {

TEST(DevXmit, ADeviceSendingIntoItselfIsStoppedAtTheLoop)
{
	struct row {
		const char *what;
		unsigned int txqs;
		bool by_depth;
		int driver_calls; // the outer call and the nested ones let through
	};
	// One queue: the nested call finds its own CPU holding the queue's lock. Sixteen
	// queues, each nesting on the next: the depth counter stops the ninth nested call.
	const row rows[] = {
		{"same queue", 1, false, 1},
		{"other queues", 16, true, 9},
	};
	net_test::run_in_task([&] {
		for (const row &r : rows) {
			tx_script s;
			s.mode = tx_mode::resend;
			s.select_by_depth = r.by_depth;
			struct net_device *dev = up_device("t0", &s, r.txqs);
			long dropped = atomic_long_read(&dev->tx_dropped);
			testing::internal::CaptureStderr();
			EXPECT_EQ(dev_queue_xmit(frame(eth_bytes(60), dev)), NETDEV_TX_OK) << r.what;
			std::string log = captured();
			EXPECT_EQ(s.calls, r.driver_calls) << r.what;
			ASSERT_FALSE(s.nested_rc.empty()) << r.what;
			// The innermost call is the refused one; every outer one saw its driver take it.
			EXPECT_EQ(s.nested_rc.front(), -ENETDOWN) << r.what;
			for (size_t i = 1; i < s.nested_rc.size(); i++)
				EXPECT_EQ(s.nested_rc[i], NETDEV_TX_OK) << r.what << " " << i;
			EXPECT_NE(log.find("Dead loop on virtual device t0, fix it urgently!"), std::string::npos) << log;
			EXPECT_EQ(atomic_long_read(&dev->tx_dropped), dropped + 1) << r.what;
			gone(dev);
		}
	});
}

TEST(DevXmit, AQueueLessDriverAskingToQueueHasThePacketDropped)
{
	net_test::run_in_task([] {
		tx_script s;
		s.mode = tx_mode::busy;
		struct net_device *dev = up_device("t0", &s);
		testing::internal::CaptureStderr();
		EXPECT_EQ(dev_queue_xmit(frame(eth_bytes(60), dev)), -ENETDOWN);
		std::string log = captured();
		EXPECT_NE(log.find("Virtual device t0 asks to queue packet!"), std::string::npos) << log;
		EXPECT_EQ(atomic_long_read(&dev->tx_dropped), 1);
		// A device that is down sends nothing and counts the drop the same way.
		s.mode = tx_mode::consume;
		rtnl_lock();
		dev_close(dev);
		rtnl_unlock();
		EXPECT_EQ(dev_queue_xmit(frame(eth_bytes(60), dev)), -ENETDOWN);
		EXPECT_EQ(s.calls, 1);
		EXPECT_EQ(atomic_long_read(&dev->tx_dropped), 2);
		gone(dev);
	});
}

TEST(DevXmit, TheQueueChosenIsOneOfTheRealQueues)
{
	struct row {
		int select;
		int queue;
		bool warns;
	};
	const row rows[] = {{3, 3, false}, {0, 0, false}, {4, 0, true}, {7, 0, true}};
	net_test::run_in_task([&] {
		tx_script s;
		struct net_device *dev = up_device("t0", &s, 8);
		rtnl_lock();
		ASSERT_EQ(netif_set_real_num_tx_queues(dev, 4), 0);
		rtnl_unlock();
		for (const row &r : rows) {
			s.select = r.select;
			s.queues.clear();
			testing::internal::CaptureStderr();
			EXPECT_EQ(dev_queue_xmit(frame(eth_bytes(60), dev)), NETDEV_TX_OK);
			std::string log = captured();
			ASSERT_EQ(s.queues.size(), 1u);
			EXPECT_EQ(s.queues[0], r.queue) << r.select;
			std::string warning =
				"t0 selects TX queue " + std::to_string(r.select) + ", but real number of TX queues is 4";
			EXPECT_EQ(log.find(warning) != std::string::npos, r.warns) << log;
		}
		gone(dev);
	});
}

TEST(DevXmit, TheQueueLengthEstimateCountsEverySegmentsHeaders)
{
	struct row {
		const char *what;
		unsigned int gso_type, gso_size, gso_segs;
		unsigned int l4_header; // TCP data offset in bytes, or 8 for UDP
		unsigned int extra;	// pkt_len - len
	};
	// Headers: 14 Ethernet + 20 IPv4 + the transport header.
	const row rows[] = {
		{"not segmented", 0, 0, 0, 20, 0},
		{"TCP, 5 segments", SKB_GSO_TCPV4, 1448, 5, 20, 216},
		{"TCP with options", SKB_GSO_TCPV4, 1448, 5, 32, 264},
		{"UDP, 3 segments", SKB_GSO_UDP_L4, 1000, 3, 8, 84},
		// An untrusted count is recomputed: (5 * 1448 payload) / 1448 = 5 segments.
		{"TCP, untrusted count", SKB_GSO_TCPV4 | SKB_GSO_DODGY, 1448, 60, 20, 216},
	};
	net_test::run_in_task([&] {
		for (const row &r : rows) {
			unsigned int hdr = 14 + 20 + r.l4_header;
			std::vector<u8> b = eth_bytes(hdr + 5 * 1448, 0x0800);
			b[14 + 20 + 12] = (u8)((r.l4_header / 4) << 4);
			struct sk_buff *skb = frame(b, nullptr);
			skb_reset_mac_header(skb);
			skb_set_network_header(skb, 14);
			skb_set_transport_header(skb, 34);
			skb_shinfo(skb)->gso_type = r.gso_type;
			skb_shinfo(skb)->gso_size = (unsigned short)r.gso_size;
			skb_shinfo(skb)->gso_segs = (unsigned short)r.gso_segs;
			EXPECT_EQ(qdisc_pkt_len_estimate(skb), skb->len + r.extra) << r.what;
			skb_shinfo(skb)->gso_size = 0;
			kfree_skb(skb);
		}
	});
}

TEST(DevXmit, APendingChecksumLeavesCompletedAsScapyComputesIt)
{
	net_test::run_in_task([] {
		tx_script s;
		s.mode = tx_mode::keep;
		struct net_device *dev = up_device("t0", &s);
		int seen = 0;
		for (const fixture_frame &f : fixture_frames()) {
			if (f.tcp_csum < 0)
				continue;
			seen++;
			struct sk_buff *skb = frame(f.bytes, dev);
			skb->protocol = cpu_to_be16(ETH_P_IP);
			unsigned int ihl = (f.bytes[14] & 0xf) * 4;
			skb_set_network_header(skb, 14);
			skb->ip_summed = CHECKSUM_PARTIAL;
			skb->csum_start = (u16)(skb_headroom(skb) + 14 + ihl);
			skb->csum_offset = 16;
			ASSERT_EQ(dev_queue_xmit(skb), NETDEV_TX_OK);
			ASSERT_EQ(s.kept.size(), 1u);
			struct sk_buff *out = s.kept.back();
			EXPECT_EQ(out->ip_summed, CHECKSUM_NONE) << f.name;
			const u8 *c = out->data + 14 + ihl + 16;
			EXPECT_EQ((c[0] << 8) | c[1], f.tcp_csum) << f.name;
			kfree_skb(out);
			s.kept.clear();
		}
		EXPECT_GT(seen, 0);
		gone(dev);
	});
}

// A socket record only as far as the taps read it.
struct fake_sock {
	alignas(64) unsigned char bytes[sizeof(struct sock)] = {};
	struct sock *sk() { return (struct sock *)bytes; }
};

TEST(DevXmit, TapsSeeTheirDevicesTransmissionsButNotTheirOwnSockets)
{
	net_test::run_in_task([] {
		tx_script s0, s1;
		struct net_device *t0 = up_device("t0", &s0);
		struct net_device *t1 = up_device("t1", &s1);
		fake_sock own;
		catcher on_t0(ETH_P_ALL, t0), global(ETH_P_ALL);
		on_t0.pt.af_packet_priv = own.sk();
		on_t0.add();
		global.add();
		EXPECT_TRUE(dev_nit_active(t1));
		dev_queue_xmit(frame(eth_bytes(60), t1));
		EXPECT_EQ(on_t0.devs.size(), 0u);
		ASSERT_EQ(global.devs.size(), 1u);
		EXPECT_EQ(global.devs[0], t1);
		EXPECT_EQ(global.pkt_types[0], PACKET_OUTGOING);
		// The tap's own socket's packet goes out without coming back to it.
		struct sk_buff *mine = frame(eth_bytes(60), t0);
		mine->sk = own.sk();
		dev_queue_xmit(mine);
		EXPECT_EQ(on_t0.devs.size(), 0u);
		dev_queue_xmit(frame(eth_bytes(60), t0));
		ASSERT_EQ(on_t0.devs.size(), 1u);
		EXPECT_EQ(on_t0.devs[0], t0);
		EXPECT_EQ(global.devs.size(), 3u);
		EXPECT_EQ(s0.calls, 2);
		EXPECT_EQ(s1.calls, 1);
		// A tap that ignores outgoing packets is skipped.
		global.remove();
		global.pt.ignore_outgoing = true;
		global.add();
		dev_queue_xmit(frame(eth_bytes(60), t1));
		EXPECT_EQ(global.devs.size(), 3u);
		on_t0.remove();
		gone(t0);
		gone(t1);
	});
}

struct xps_map *cpu_map(struct net_device *dev, unsigned int cpu)
{
	return dev->xps_cpus_map ? dev->xps_cpus_map->attr_map[cpu] : nullptr;
}

TEST(DevXmit, SteeringMapsHoldEachQueueOnceAndGrowTwofold)
{
	net_test::run_in_task(
		[] {
			tx_script s;
			struct net_device *dev = up_device("t0", &s, 32);
			struct cpumask one = {};
			cpumask_set_cpu(1, &one);
			ASSERT_EQ(netif_set_xps_queue(dev, &one, 3), 0);
			ASSERT_EQ(netif_set_xps_queue(dev, &one, 3), 0);
			ASSERT_NE(cpu_map(dev, 1), nullptr);
			EXPECT_EQ(cpu_map(dev, 1)->len, 1u);
			EXPECT_EQ(cpu_map(dev, 1)->alloc_len, 20u);
			EXPECT_EQ(cpu_map(dev, 0), nullptr);
			// A sender on CPU 1 with no queue of its own uses the map's one queue.
			s.queues.clear();
			EXPECT_EQ(dev_queue_xmit(frame(eth_bytes(60), dev)), NETDEV_TX_OK);
			EXPECT_EQ(s.queues, (std::vector<int>{3}));
			// Twenty queues fill the first map; the twenty-first moves to one of 40.
			struct {
				u16 queue;
				unsigned int len, alloc;
			} steps[] = {{0, 2, 20}, {1, 3, 20}};
			for (const auto &st : steps) {
				ASSERT_EQ(netif_set_xps_queue(dev, &one, st.queue), 0);
				EXPECT_EQ(cpu_map(dev, 1)->len, st.len);
				EXPECT_EQ(cpu_map(dev, 1)->alloc_len, st.alloc);
			}
			for (u16 q = 4; q < 21; q++)
				ASSERT_EQ(netif_set_xps_queue(dev, &one, q), 0);
			EXPECT_EQ(cpu_map(dev, 1)->len, 20u);
			EXPECT_EQ(cpu_map(dev, 1)->alloc_len, 20u);
			ASSERT_EQ(netif_set_xps_queue(dev, &one, 21), 0);
			EXPECT_EQ(cpu_map(dev, 1)->len, 21u);
			EXPECT_EQ(cpu_map(dev, 1)->alloc_len, 40u);
			// An empty mask takes the queue out everywhere; the last queue out removes the maps.
			struct cpumask none = {};
			for (u16 q = 0; q < 22; q++)
				ASSERT_EQ(netif_set_xps_queue(dev, &none, q), 0);
			EXPECT_EQ(dev->xps_cpus_map, nullptr);
			gone(dev);
		},
		1);
}

TEST(DevXmit, TrafficClassesLoseTheirMappingWhenQueuesShrink)
{
	net_test::run_in_task([] {
		tx_script s;
		struct net_device *dev = up_device("t0", &s, 8);
		ASSERT_EQ(netdev_set_num_tc(dev, 2), 0);
		ASSERT_EQ(netdev_set_tc_queue(dev, 0, 4, 0), 0);
		ASSERT_EQ(netdev_set_tc_queue(dev, 1, 4, 4), 0);
		EXPECT_EQ(netdev_set_tc_queue(dev, 2, 1, 0), -EINVAL);
		EXPECT_EQ(netdev_set_num_tc(dev, 17), -EINVAL);
		struct {
			unsigned int txq;
			int tc;
		} rows[] = {{0, 0}, {3, 0}, {4, 1}, {7, 1}, {8, -1}, {9, -1}};
		for (const auto &r : rows)
			EXPECT_EQ(netdev_txq_to_tc(dev, r.txq), r.tc) << r.txq;
		// Class 1's range past the new count only moves priorities that pointed at it.
		dev->prio_tc_map[3] = 1;
		rtnl_lock();
		testing::internal::CaptureStderr();
		ASSERT_EQ(netif_set_real_num_tx_queues(dev, 6), 0);
		std::string log = captured();
		EXPECT_NE(log.find("Priority 3 to tc mapping 1 is no longer valid. Setting map to 0"), std::string::npos)
			<< log;
		EXPECT_EQ(dev->prio_tc_map[3], 0);
		EXPECT_EQ(dev->num_tc, 2);
		testing::internal::CaptureStderr();
		ASSERT_EQ(netif_set_real_num_tx_queues(dev, 3), 0);
		log = captured();
		rtnl_unlock();
		EXPECT_NE(log.find("Number of in use tx queues changed invalidating tc mappings. Priority traffic "
				   "classification disabled!"),
			  std::string::npos)
			<< log;
		EXPECT_EQ(dev->num_tc, 0);
		EXPECT_EQ(netif_set_real_num_tx_queues(dev, 0), -EINVAL);
		EXPECT_EQ(netif_set_real_num_tx_queues(dev, 9), -EINVAL);
		gone(dev);
	});
}

} // namespace
