// The receive side: the handler registries, the core receive function's choices (taps,
// receive handlers, VLAN tags, protocol handlers, drop counters), Ethernet classification
// against scapy's dissection, the per-CPU backlog and its poll, NAPI, "lo" and the
// blackhole device.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "dev_datapath_fixture.h"

#include <ombri/gfp.h>
#include <ombri/mm.h>
#include <ombri/net_core.h>
#include <ombri/softirq.h>
#include <uapi/ombri/if_arp.h>

using namespace dp_test;

namespace {

// Three offloads share one type, so only priority and insertion order can separate them. They are
// registered as a (10), b (0), c (10) and must be listed as b, a, c.
TEST(PacketTypes, OffloadsAreFoundByPriorityThenRegistrationOrder)
{
	net_test::run_in_task([] {
		struct packet_offload a = {}, b = {}, c = {};
		// Lookup by type needs a callback to be set, so this stub only has to exist. No packet
		// runs through it in this test.
		auto rcv = [](struct list_head *, struct sk_buff *) -> struct sk_buff * { return nullptr; };
		for (auto *po : {&a, &b, &c}) {
			po->type = cpu_to_be16(0x88B5);
			po->callbacks.gro_receive = rcv;
		}
		a.priority = 10;
		b.priority = 0;
		c.priority = 10;
		dev_add_offload(&a);
		dev_add_offload(&b);
		dev_add_offload(&c);
		std::vector<struct packet_offload *> order;
		struct packet_offload *po;
		list_for_each_entry(po, dev_offload_list(), list) {
			// The list may also hold offloads of other types, so only the ones registered here are
			// compared.
			if (po->type == cpu_to_be16(0x88B5))
				order.push_back(po);
		}
		EXPECT_EQ(order, (std::vector<struct packet_offload *>{&b, &a, &c}));
		// Lookup walks the same list and stops at the first match, hence b with the lowest
		// priority number.
		EXPECT_EQ(gro_find_receive_by_type(cpu_to_be16(0x88B5)), &b);
		// All three match the type, but none has a gro_complete callback, and an entry without the
		// wanted callback does not count as found.
		EXPECT_EQ(gro_find_complete_by_type(cpu_to_be16(0x88B5)), nullptr);
		for (auto *p : {&a, &b, &c})
			dev_remove_offload(p);
		EXPECT_EQ(gro_find_receive_by_type(cpu_to_be16(0x88B5)), nullptr);
		// Removing what is not there is reported and changes nothing.
		struct packet_type never = {};
		never.type = cpu_to_be16(0x88B5);
		testing::internal::CaptureStderr();
		__dev_remove_pack(&never);
		EXPECT_NE(captured().find("dev_remove_pack: "), std::string::npos);
	});
}

// Receive handlers of the test, told by a global what to answer.
int handler_answer = RX_HANDLER_PASS;
// Read only when the answer is RX_HANDLER_ANOTHER, so it must be set before such a packet is
// received.
struct net_device *handler_moves_to;
int handler_users = -1;

// Plays the part of a bridge or bonding hook. With RX_HANDLER_ANOTHER it must change skb->dev,
// because the core starts its next round from that field. With RX_HANDLER_CONSUMED the packet
// belongs to the handler, so it is freed here. For the other answers ownership stays with the
// core.
int test_rx_handler(struct sk_buff **pskb)
{
	handler_users = refcount_read(&(*pskb)->users);
	if (handler_answer == RX_HANDLER_ANOTHER)
		(*pskb)->dev = handler_moves_to;
	if (handler_answer == RX_HANDLER_CONSUMED)
		kfree_skb(*pskb);
	return handler_answer;
}

// netif_receive_skb expects to run with bottom halves off, as it would inside the receive softirq.
// The result is saved first because enabling them again may run pending softirqs.
int receive(struct sk_buff *skb)
{
	local_bh_disable();
	int rc = netif_receive_skb(skb);
	local_bh_enable();
	return rc;
}

// Builds a frame in the state a driver hands over: eth_type_trans has set the device and packet
// type and pulled the 14-byte header, so the default 60-byte frame arrives with len 46.
struct sk_buff *rx_frame(struct net_device *dev, u16 type = 0x88B5, unsigned int len = 60)
{
	struct sk_buff *skb = frame(eth_bytes(len, type), dev);
	skb->protocol = eth_type_trans(skb, dev);
	return skb;
}

// No protocol handler is registered for the frame's type, so a packet the receive handler leaves
// alone ends undelivered. It then counts as rx_dropped, or as rx_nohandler if the answer was
// RX_HANDLER_EXACT. A consumed packet touches neither counter and reports success. Each row gets a
// new device, so the expected counts are absolute.
TEST(CoreReceive, DropsCountAsNoHandlerOnlyAfterAnExactAnswer)
{
	struct row {
		const char *what;
		bool handler;
		int answer;
		long rx_dropped, rx_nohandler;
		int rc;
	};
	const row rows[] = {
		{"nobody", false, RX_HANDLER_PASS, 1, 0, NET_RX_DROP},
		{"handler passes", true, RX_HANDLER_PASS, 1, 0, NET_RX_DROP},
		{"handler wants exact", true, RX_HANDLER_EXACT, 0, 1, NET_RX_DROP},
		{"handler consumes", true, RX_HANDLER_CONSUMED, 0, 0, NET_RX_SUCCESS},
	};
	net_test::run_in_task([&] {
		for (const row &r : rows) {
			tx_script s;
			struct net_device *t0 = up_device("t0", &s);
			handler_answer = r.answer;
			if (r.handler) {
				rtnl_lock();
				ASSERT_EQ(netdev_rx_handler_register(t0, test_rx_handler, nullptr), 0);
				// A device has room for one receive handler. The second attempt fails even with
				// the same function and leaves the first in place.
				EXPECT_EQ(netdev_rx_handler_register(t0, test_rx_handler, nullptr), -EBUSY);
				rtnl_unlock();
			}
			EXPECT_EQ(receive(rx_frame(t0)), r.rc) << r.what;
			EXPECT_EQ(atomic_long_read(&t0->rx_dropped), r.rx_dropped) << r.what;
			EXPECT_EQ(atomic_long_read(&t0->rx_nohandler), r.rx_nohandler) << r.what;
			if (r.handler) {
				rtnl_lock();
				netdev_rx_handler_unregister(t0);
				rtnl_unlock();
			}
			gone(t0);
		}
	});
}

// RX_HANDLER_EXACT suppresses handlers registered for any device but not those bound to the
// receiving one. The first frame therefore reaches only the bound catcher. After the receive
// handler is gone the second frame reaches both, giving totals of 1 and 2.
TEST(CoreReceive, AnExactAnswerStillReachesHandlersOfTheDeviceItself)
{
	net_test::run_in_task([] {
		tx_script s;
		struct net_device *t0 = up_device("t0", &s);
		catcher global(0x88B5), own(0x88B5, t0);
		global.add();
		own.add();
		handler_answer = RX_HANDLER_EXACT;
		rtnl_lock();
		ASSERT_EQ(netdev_rx_handler_register(t0, test_rx_handler, nullptr), 0);
		rtnl_unlock();
		EXPECT_EQ(receive(rx_frame(t0)), NET_RX_SUCCESS);
		EXPECT_EQ(global.devs.size(), 0u);
		EXPECT_EQ(own.devs.size(), 1u);
		rtnl_lock();
		netdev_rx_handler_unregister(t0);
		rtnl_unlock();
		EXPECT_EQ(receive(rx_frame(t0)), NET_RX_SUCCESS);
		EXPECT_EQ(global.devs.size(), 1u);
		EXPECT_EQ(own.devs.size(), 2u);
		own.remove();
		gone(t0);
	});
}

// The packet enters on port, whose tap sees it before the receive handler runs. The handler then
// points skb->dev at upper and the core goes round again, now showing it to upper's tap. Protocol
// delivery comes after the last round, so the 0x88B5 catcher sees the packet once, with upper as
// its device.
TEST(CoreReceive, AnotherRoundShowsThePacketToTheNewDevicesTaps)
{
	net_test::run_in_task([] {
		tx_script s0, s1;
		struct net_device *port = up_device("t0", &s0);
		struct net_device *upper = up_device("t1", &s1);
		catcher upper_tap(ETH_P_ALL, upper), port_tap(ETH_P_ALL, port), proto(0x88B5);
		upper_tap.add();
		port_tap.add();
		proto.add();
		handler_answer = RX_HANDLER_ANOTHER;
		handler_moves_to = upper;
		rtnl_lock();
		ASSERT_EQ(netdev_rx_handler_register(port, test_rx_handler, nullptr), 0);
		rtnl_unlock();
		EXPECT_EQ(receive(rx_frame(port)), NET_RX_SUCCESS);
		EXPECT_EQ(port_tap.devs, (std::vector<struct net_device *>{port}));
		EXPECT_EQ(upper_tap.devs, (std::vector<struct net_device *>{upper}));
		EXPECT_EQ(proto.devs, (std::vector<struct net_device *>{upper}));
		rtnl_lock();
		netdev_rx_handler_unregister(port);
		rtnl_unlock();
		upper_tap.remove();
		port_tap.remove();
		gone(port);
		gone(upper);
	});
}

// Delivery runs one handler behind: a receiver gets the packet only when the next one is found or
// the search ends. The tap is followed by another receiver, so it is called with an extra
// reference (users is 2). The last receiver takes over the core's own reference (users is 1).
TEST(CoreReceive, ATapGetsAnExtraReferenceAndTheLastHandlerThePacketsOwn)
{
	net_test::run_in_task([] {
		tx_script s;
		struct net_device *t0 = up_device("t0", &s);
		catcher tap(ETH_P_ALL), handler(0x88B5);
		tap.add();
		handler.add();
		EXPECT_EQ(receive(rx_frame(t0)), NET_RX_SUCCESS);
		EXPECT_EQ(tap.users, (std::vector<int>{2}));
		EXPECT_EQ(handler.users, (std::vector<int>{1}));
		gone(t0);
	});
}

// The low 12 bits of the TCI are the VLAN id and the top three the priority. 5 and 0x2005 both
// name VLAN 5, for which no device exists here, so the core marks the packet as meant for another
// host. 0x2000 is priority 1 with id 0, which belongs to no VLAN, so the packet stays PACKET_HOST.
TEST(CoreReceive, ATaggedFrameReachesHandlersAsOtherHostUnlessPriorityTagged)
{
	struct row {
		u16 tci;
		int pkt_type;
	};
	const row rows[] = {{5, PACKET_OTHERHOST}, {0x2005, PACKET_OTHERHOST}, {0x2000, PACKET_HOST}};
	net_test::run_in_task([&] {
		tx_script s;
		struct net_device *t0 = up_device("t0", &s);
		catcher handler(0x88B5);
		handler.add();
		for (const row &r : rows) {
			std::vector<u8> b = eth_bytes(64, 0x8100);
			// After the 0x8100 type at offset 12 come the TCI at 14 and the inner type at 16, both
			// in network byte order. The inner 0x88B5 is what the catcher matches once the core
			// has removed the tag.
			b[14] = (u8)(r.tci >> 8);
			b[15] = (u8)r.tci;
			b[16] = 0x88;
			b[17] = 0xB5;
			struct sk_buff *skb = frame(b, t0);
			skb->protocol = eth_type_trans(skb, t0);
			// The frame is addressed to t0, so any change to PACKET_OTHERHOST seen later was made
			// by the core's VLAN step, not by eth_type_trans.
			EXPECT_EQ(skb->pkt_type, PACKET_HOST);
			EXPECT_EQ(receive(skb), NET_RX_SUCCESS) << r.tci;
			ASSERT_FALSE(handler.pkt_types.empty());
			EXPECT_EQ(handler.pkt_types.back(), r.pkt_type) << r.tci;
		}
		EXPECT_EQ(handler.pkt_types.size(), 3u);
		gone(t0);
	});
}

// The limit is 1500 bytes of MTU plus 14 of header plus 4 for a tag, which makes 1518. That length
// passes and 1519 is dropped and counted on the receiving device.
TEST(CoreReceive, ForwardingAcceptsTheMtuPlusHeaderAndOneTag)
{
	struct row {
		unsigned int len;
		int rc;
		long dropped;
	};
	const row rows[] = {{1518, 0, 0}, {1519, NET_RX_DROP, 1}};
	net_test::run_in_task([&] {
		tx_script s0, s1;
		struct net_device *from = up_device("t0", &s0);
		struct net_device *to = up_device("t1", &s1);
		ASSERT_EQ(to->mtu, 1500u);
		for (const row &r : rows) {
			atomic_long_set(&to->rx_dropped, 0);
			// The header is not pulled yet, so skb->len is the full frame length that the limit is
			// compared with.
			struct sk_buff *skb = frame(eth_bytes(r.len), from);
			EXPECT_EQ(is_skb_forwardable(to, skb), r.rc == 0) << r.len;
			// On refusal the packet is freed by the call, so skb may be touched only when rc is 0.
			// On success it still belongs to the test, which frees it below.
			int rc = __dev_forward_skb(to, skb);
			EXPECT_EQ(rc, r.rc) << r.len;
			EXPECT_EQ(atomic_long_read(&to->rx_dropped), r.dropped) << r.len;
			if (!rc) {
				EXPECT_EQ(skb->dev, to);
				EXPECT_EQ(skb->protocol, cpu_to_be16(0x88B5));
				// Forwarding classifies the frame for the new device, which pulls the Ethernet
				// header: 1518 becomes 1504.
				EXPECT_EQ(skb->len, r.len - 14);
				kfree_skb(skb);
			}
		}
		gone(from);
		gone(to);
	});
}

TEST(Ethernet, ClassificationAgreesWithScapysDissection)
{
	const std::map<std::string, int> types = {{"host", PACKET_HOST},
						  {"broadcast", PACKET_BROADCAST},
						  {"multicast", PACKET_MULTICAST},
						  {"otherhost", PACKET_OTHERHOST}};
	net_test::run_in_task([&] {
		tx_script s;
		struct net_device *t0 = up_device("t0", &s);
		std::vector<fixture_frame> frames = fixture_frames();
		// Guards against a missing or truncated fixture, with which the loop would pass without
		// checking anything.
		ASSERT_GE(frames.size(), 10u);
		for (const fixture_frame &f : frames) {
			// The frame starts without a device, so the check of skb->dev below shows that
			// eth_type_trans filled it in.
			struct sk_buff *skb = frame(f.bytes, nullptr);
			__be16 proto = eth_type_trans(skb, t0);
			EXPECT_EQ(be16_to_cpu(proto), f.protocol) << f.name;
			EXPECT_EQ(skb->pkt_type, types.at(f.pkt_type)) << f.name;
			EXPECT_EQ(skb->len, f.bytes.size() - 14) << f.name;
			EXPECT_EQ(skb->dev, t0);
			skb->protocol = proto;
			// The core untags only what is tagged.
			if (eth_type_vlan(proto))
				skb = skb_vlan_untag(skb);
			// skb_vlan_untag may return a different packet, or null after freeing the old one, so
			// the old pointer must not be used past this point.
			ASSERT_NE(skb, nullptr) << f.name;
			EXPECT_EQ(be16_to_cpu(skb->protocol), f.untagged) << f.name;
			// Untagging moves the tag out of the data into the packet's metadata. A fixture value
			// of -1 stands for no tag, which keeps it apart from VLAN id 0.
			EXPECT_EQ(skb_vlan_tag_present(skb) ? (int)(skb->vlan_tci & VLAN_VID_MASK) : -1, f.vlan) << f.name;
			kfree_skb(skb);
		}
		gone(t0);
	});
}

// Lengths 0 and 13 cannot hold the 14-byte header. The protocol comes back as 0, nothing is
// pulled, and the packet is marked as another host's. Exactly 14 bytes is valid and leaves an
// empty payload.
TEST(Ethernet, AFrameShorterThanItsHeaderIsLeftForNobody)
{
	net_test::run_in_task([] {
		tx_script s;
		struct net_device *t0 = up_device("t0", &s);
		for (unsigned int len : {0u, 13u}) {
			struct sk_buff *skb = frame(std::vector<u8>(len, 0xff), nullptr);
			EXPECT_EQ(eth_type_trans(skb, t0), 0) << len;
			EXPECT_EQ(skb->len, len);
			EXPECT_EQ(skb->pkt_type, PACKET_OTHERHOST);
			kfree_skb(skb);
		}
		struct sk_buff *skb = frame(eth_bytes(14), nullptr);
		EXPECT_EQ(eth_type_trans(skb, t0), cpu_to_be16(0x88B5));
		EXPECT_EQ(skb->len, 0u);
		kfree_skb(skb);
		gone(t0);
	});
}

TEST(Ethernet, HeadersAndSetup)
{
	net_test::run_in_task([] {
		tx_script s;
		struct net_device *t0 = up_device("t0", &s);
		EXPECT_EQ(t0->type, ARPHRD_ETHER);
		EXPECT_EQ(t0->hard_header_len, 14);
		EXPECT_EQ(t0->mtu, 1500u);
		EXPECT_EQ(t0->min_mtu, 68u);
		EXPECT_EQ(t0->tx_queue_len, 1000u);
		EXPECT_EQ(t0->flags & (IFF_BROADCAST | IFF_MULTICAST), IFF_BROADCAST | IFF_MULTICAST);
		const u8 dst[6] = {1, 2, 3, 4, 5, 6};
		// For ETH_P_802_3 and ETH_P_802_2 the last header field carries the length instead of the
		// type, hence 100 and 77. Without a destination the header is still pushed with source and
		// type filled in, but the result is minus 14 to say that it is incomplete.
		struct {
			const u8 *daddr;
			unsigned short type;
			unsigned int len;
			int rc;
			u16 field;
		} rows[] = {
			{dst, 0x0800, 100, 14, 0x0800},
			{dst, ETH_P_802_3, 100, 14, 100},
			{dst, ETH_P_802_2, 77, 14, 77},
			{nullptr, 0x0800, 100, -14, 0x0800},
		};
		for (const auto &r : rows) {
			struct sk_buff *skb = frame({}, t0);
			EXPECT_EQ(eth_header(skb, t0, r.type, r.daddr, nullptr, r.len), r.rc);
			EXPECT_EQ((skb->data[12] << 8) | skb->data[13], r.field);
			// No source address was passed, so eth_header takes the device's own.
			EXPECT_EQ(memcmp(skb->data + 6, dev_mac, 6), 0);
			kfree_skb(skb);
		}
		struct sockaddr sa = {};
		rtnl_lock();
		// The device is up, and without IFF_LIVE_ADDR_CHANGE its address may not change then. That
		// check comes before the address itself is looked at.
		EXPECT_EQ(eth_mac_addr(t0, &sa), -EBUSY);
		t0->priv_flags |= IFF_LIVE_ADDR_CHANGE;
		// Once live changes are allowed the address decides. All zeros is invalid, and a first
		// byte of 1 has the multicast bit set. A first byte of 2 is a locally administered unicast
		// address and is accepted.
		EXPECT_EQ(eth_mac_addr(t0, &sa), -EADDRNOTAVAIL);
		sa.sa_data[0] = 1;
		EXPECT_EQ(eth_mac_addr(t0, &sa), -EADDRNOTAVAIL);
		sa.sa_data[0] = 2;
		EXPECT_EQ(eth_mac_addr(t0, &sa), 0);
		rtnl_unlock();
		gone(t0);
	});
}

// The tests below run their task on the same CPU they pass here, because netif_rx queues to the
// backlog of the CPU it runs on.
struct softnet_data *sd_of(unsigned int cpu) { return &per_cpu(softnet_data, cpu); }

// The length is compared with the limit before the packet is added. The 1001st packet finds 1000
// queued and still gets in; the 1002nd finds 1001 and is refused. The drop is counted both on the
// CPU and on the device.
TEST(Backlog, HoldsUpToOneMoreThanTheLimitAndCountsTheDrop)
{
	ASSERT_EQ(netdev_max_backlog, 1000);
	net_test::run_in_task(
		[] {
			tx_script s;
			struct net_device *t0 = up_device("t0", &s);
			catcher handler(0x88B5);
			handler.add();
			struct softnet_data *sd = sd_of(2);
			// Per-CPU counters outlive a single test, so they are compared with their value at the
			// start. The device is new and its counters start at 0.
			unsigned int dropped = sd->dropped;
			std::vector<struct sk_buff *> frames;
			for (int i = 0; i < 1002; i++)
				frames.push_back(rx_frame(t0));
			// Bottom halves off: the backlog fills without being drained.
			local_bh_disable();
			int accepted = 0;
			for (int i = 0; i < 1001; i++)
				accepted += netif_rx(frames[i]) == NET_RX_SUCCESS;
			EXPECT_EQ(accepted, 1001);
			EXPECT_EQ(skb_queue_len(&sd->input_pkt_queue), 1001u);
			EXPECT_EQ(sd->dropped, dropped);
			EXPECT_EQ(netif_rx(frames[1001]), NET_RX_DROP);
			EXPECT_EQ(sd->dropped, dropped + 1);
			EXPECT_EQ(atomic_long_read(&t0->rx_dropped), 1);
			// A poll of quota 64 takes 64 and stays scheduled.
			unsigned int processed = sd->processed;
			// The whole quota was used, so the backlog may hold more and must keep its scheduled
			// bit. Here 937 of the 1001 packets remain.
			EXPECT_EQ(process_backlog(&sd->backlog, 64), 64);
			EXPECT_TRUE(test_bit(NAPI_STATE_SCHED, &sd->backlog.state));
			EXPECT_EQ(handler.devs.size(), 64u);
			EXPECT_EQ(sd->processed, processed + 64);
			local_bh_enable();
			// The softirq drains the rest.
			EXPECT_EQ(handler.devs.size(), (size_t)accepted);
			EXPECT_EQ(skb_queue_len(&sd->input_pkt_queue), 0u);
			EXPECT_EQ(sd->backlog.state, 0ul);
			// A device that is down is refused at the queue.
			rtnl_lock();
			dev_close(t0);
			rtnl_unlock();
			EXPECT_EQ(netif_rx(rx_frame(t0)), NET_RX_DROP);
			EXPECT_EQ(atomic_long_read(&t0->rx_dropped), 2);
			gone(t0);
		},
		2);
}

TEST(Backlog, APollOfQuota64Over100PacketsLeavesTheRestQueued)
{
	net_test::run_in_task(
		[] {
			tx_script s;
			struct net_device *t0 = up_device("t0", &s);
			catcher handler(0x88B5);
			handler.add();
			struct softnet_data *sd = sd_of(3);
			std::vector<struct sk_buff *> frames;
			for (int i = 0; i < 100; i++)
				frames.push_back(rx_frame(t0));
			local_bh_disable();
			for (struct sk_buff *skb : frames)
				netif_rx(skb);
			EXPECT_EQ(process_backlog(&sd->backlog, 64), 64);
			EXPECT_TRUE(test_bit(NAPI_STATE_SCHED, &sd->backlog.state));
			// A poll moves the whole input queue to process_queue and works from there, so the 36
			// packets left over wait in that queue and not in input_pkt_queue.
			EXPECT_EQ(skb_queue_len(&sd->process_queue), 36u);
			// 36 is below the quota, which means the queues ran empty. The poll then clears the
			// scheduled bit itself.
			EXPECT_EQ(process_backlog(&sd->backlog, 64), 36);
			EXPECT_EQ(sd->backlog.state, 0ul);
			// The context stays on the poll list until the softirq takes it off.
			local_bh_enable();
			EXPECT_EQ(handler.devs.size(), 100u);
			gone(t0);
		},
		3);
}

// NAPI contexts whose poll follows a script.
struct test_napi {
	struct napi_struct napi = {};
	int polls = 0;
	bool endless = false;
	bool schedule_during_poll = false;
	std::vector<bool> completed;
	// The core passes only the napi_struct, so the enclosing test object is found by subtracting
	// the member's offset. Returning the full budget means more work is waiting, and the context
	// must then not be completed. Otherwise one unit of work is reported and the answer of
	// napi_complete_done is recorded.
	static int poll(struct napi_struct *n, int budget)
	{
		auto *t = (test_napi *)((char *)n - offsetof(test_napi, napi));
		t->polls++;
		if (t->endless)
			return budget;
		// The context is already scheduled while it is being polled, so this request is only
		// remembered. napi_complete_done then returns false and schedules the context again
		// instead of finishing it.
		if (t->schedule_during_poll && t->polls == 1)
			napi_schedule(n);
		t->completed.push_back(napi_complete_done(n, 1));
		return 1;
	}
};

TEST(Napi, IdsScheduleDuringPollAndTheSoftirqBudget)
{
	net_test::run_in_task(
		[] {
			tx_script s;
			struct net_device *t0 = up_device("t0", &s);
			test_napi a, b, c;
			for (test_napi *t : {&a, &b, &c}) {
				netif_napi_add(t0, &t->napi, test_napi::poll, NAPI_POLL_WEIGHT);
				napi_enable(&t->napi);
			}
			// The first context of the system is 33; the ids below name sender CPUs.
			EXPECT_EQ(a.napi.napi_id, 33u);
			EXPECT_EQ(b.napi.napi_id, 34u);
			EXPECT_EQ(napi_device(&a.napi), t0);

			a.schedule_during_poll = true;
			local_bh_disable();
			napi_schedule(&a.napi);
			local_bh_enable();
			// The first poll could not complete because of the request made during it; the second
			// had none and did.
			EXPECT_EQ(a.polls, 2);
			EXPECT_EQ(a.completed, (std::vector<bool>{false, true}));

			// Three contexts that always use their weight: 5 polls of 64 pass the budget of 300.
			ASSERT_EQ(netdev_budget, 300);
			struct softnet_data *sd = sd_of(1);
			unsigned int squeeze = sd->time_squeeze;
			a.polls = b.polls = c.polls = 0;
			local_bh_disable();
			for (test_napi *t : {&a, &b, &c}) {
				t->endless = true;
				napi_schedule(&t->napi);
			}
			// Clears the bit that napi_schedule raised. If it is set after the run below, the run
			// itself must have raised it, having left work behind.
			set_softirq_pending(local_softirq_pending() & ~(1U << NET_RX_SOFTIRQ));
			net_rx_action_run();
			// After four polls 256 units are used, still below 300; the fifth brings 320 and stops
			// the run. A context that used its whole weight goes to the back of the list, so the
			// order is a, b, c, a, b.
			EXPECT_EQ(a.polls + b.polls + c.polls, 5);
			EXPECT_EQ(a.polls, 2);
			EXPECT_EQ(c.polls, 1);
			EXPECT_EQ(sd->time_squeeze, squeeze + 1);
			EXPECT_TRUE(local_softirq_pending() & (1U << NET_RX_SOFTIRQ));
			// Must happen before bottom halves are enabled, so that the softirq finds contexts
			// that complete. The count of a is already 2, so its request during the first poll is
			// not repeated.
			for (test_napi *t : {&a, &b, &c})
				t->endless = false;
			local_bh_enable();
			for (test_napi *t : {&a, &b, &c}) {
				EXPECT_FALSE(test_bit(NAPI_STATE_SCHED, &t->napi.state));
				napi_disable(&t->napi);
				netif_napi_del(&t->napi);
			}
			gone(t0);
		},
		1);
}

// The GRO test drives its context by hand and never schedules it. This function is there because
// netif_napi_add takes a poll function.
int idle_poll(struct napi_struct *, int) { return 0; }

// Offsets 14 and 15 are the first two payload bytes. The first names the flow, and 0xFF in the
// second marks a packet that may not be held.
struct sk_buff *gro_frame(struct net_device *dev, u8 flow, bool flush)
{
	std::vector<u8> b = eth_bytes(60);
	b[14] = flow;
	b[15] = flush ? 0xFF : 0;
	struct sk_buff *skb = frame(b, dev);
	skb->protocol = eth_type_trans(skb, dev);
	skb->hash = 0; // every frame in bucket 0
	return skb;
}

// The context, offload and catcher live outside the tasks because held packets must survive from
// the first task to the second, with a jiffy passing in between.
TEST(Gro, BucketsBatchesAndAge)
{
	tx_script s;
	struct net_device *t0 = nullptr;
	struct napi_struct napi = {};
	struct packet_offload po = {};
	catcher handler(0x88B5);
	po.type = cpu_to_be16(0x88B5);
	po.callbacks.gro_receive = flow_byte_gro_receive;
	net_test::run_in_task([&] {
		t0 = up_device("t0", &s);
		t0->features |= NETIF_F_GRO;
		netif_napi_add(t0, &napi, idle_poll, NAPI_POLL_WEIGHT);
		dev_add_offload(&po);
		handler.add();
		local_bh_disable();
		// Eight flows fill bucket 0; a ninth completes the oldest and takes its place.
		for (u8 f = 1; f <= 8; f++)
			EXPECT_EQ(napi_gro_receive(&napi, gro_frame(t0, f, false)), GRO_HELD) << (int)f;
		EXPECT_EQ(napi.gro_hash[0].count, 8);
		EXPECT_EQ(napi.rx_count, 0);
		EXPECT_EQ(napi.gro_bitmask, 1ul);
		EXPECT_EQ(napi_gro_receive(&napi, gro_frame(t0, 9, false)), GRO_HELD);
		EXPECT_EQ(napi.gro_hash[0].count, 8);
		// The evicted packet of flow 1 is not delivered at once; it waits in the context's batch
		// list.
		EXPECT_EQ(napi.rx_count, 1);
		napi_gro_flush(&napi, false);
		EXPECT_EQ(napi.gro_hash[0].count, 0);
		EXPECT_EQ(napi.gro_bitmask, 0ul);
		// The batch held one packet and the flush added eight. When it reached eight it was sent
		// up and emptied, and the ninth packet started a new batch.
		EXPECT_EQ(napi.rx_count, 1);
		gro_normal_list(&napi);
		EXPECT_EQ(handler.devs.size(), 9u);
		// Seven packets that may not be held wait in the batch; the eighth sends all eight.
		for (int i = 0; i < 7; i++)
			EXPECT_EQ(napi_gro_receive(&napi, gro_frame(t0, 20, true)), GRO_NORMAL);
		EXPECT_EQ(napi.rx_count, 7);
		EXPECT_EQ(handler.devs.size(), 9u);
		napi_gro_receive(&napi, gro_frame(t0, 20, true));
		EXPECT_EQ(napi.rx_count, 0);
		EXPECT_EQ(handler.devs.size(), 17u);
		// One packet held now, for the flush of old packets below.
		EXPECT_EQ(napi_gro_receive(&napi, gro_frame(t0, 30, false)), GRO_HELD);
		local_bh_enable();
	});
	jiffy_passes();
	net_test::run_in_task([&] {
		local_bh_disable();
		EXPECT_EQ(napi_gro_receive(&napi, gro_frame(t0, 31, false)), GRO_HELD);
		// With true, only packets held since an earlier jiffy are flushed: flow 30 goes and flow
		// 31 stays.
		napi_gro_flush(&napi, true);
		// The packet of this jiffy stays; the older one went to the batch.
		EXPECT_EQ(napi.gro_hash[0].count, 1);
		EXPECT_EQ(napi.rx_count, 1);
		napi_gro_flush(&napi, false);
		gro_normal_list(&napi);
		EXPECT_EQ(handler.devs.size(), 19u);
		// A fragment packet too short for its Ethernet header is dropped and reused.
		struct sk_buff *skb = napi_get_frags(&napi);
		ASSERT_NE(skb, nullptr);
		struct page *page = alloc_page(GFP_KERNEL);
		ASSERT_NE(page, nullptr);
		memset(page_address(page), 0xff, 10);
		skb_fill_page_desc(skb, 0, page, 0, 10);
		// skb_fill_page_desc only attaches the page, so the lengths and the memory charge are
		// updated by hand. The total of 10 bytes is below the 14 an Ethernet header needs.
		skb->len += 10;
		skb->data_len += 10;
		skb->truesize += PAGE_SIZE;
		testing::internal::CaptureStderr();
		EXPECT_EQ(napi_gro_frags(&napi), GRO_DROP);
		std::string log = captured();
		EXPECT_NE(log.find("napi_frags_skb: dropping impossible skb from t0"), std::string::npos) << log;
		// The context keeps the emptied packet, so the next napi_get_frags can hand it out again.
		EXPECT_EQ(napi.skb, skb);
		local_bh_enable();
		netif_napi_del(&napi);
		dev_remove_offload(&po);
		handler.remove();
		gone(t0);
	});
}

struct rtnl_link_stats64 lo_stats()
{
	struct rtnl_link_stats64 st = {};
	dev_get_stats(init_net.loopback_dev, &st);
	return st;
}

// lo transmits without a queue and without the transmit lock. IFF_XMIT_DST_RELEASE must be off so
// that a packet's route is still attached when the same packet turns up on the receive side.
TEST(Loopback, LoIsTheFirstDeviceOfItsNamespace)
{
	net_test::run_in_task([] {
		struct net_device *lo = init_net.loopback_dev;
		ASSERT_NE(lo, nullptr);
		rtnl_lock();
		EXPECT_EQ(__dev_get_by_name(&init_net, "lo"), lo);
		rtnl_unlock();
		EXPECT_EQ(lo->ifindex, 1);
		EXPECT_EQ(lo->mtu, 65536u);
		EXPECT_EQ(lo->type, 772);
		EXPECT_EQ(lo->flags & IFF_LOOPBACK, IFF_LOOPBACK);
		EXPECT_TRUE(lo->priv_flags & IFF_NO_QUEUE);
		EXPECT_FALSE(lo->priv_flags & IFF_XMIT_DST_RELEASE);
		EXPECT_TRUE(lo->features & NETIF_F_LLTX);
		EXPECT_EQ(lo->hard_header_len, 14);
	});
}

TEST(Loopback, PacketsSentOnTwoCpusAreCountedOnceEach)
{
	net_test::machine_up();
	catcher handler(0x88B5);
	net_test::run_in_task([&] {
		struct net_device *lo = init_net.loopback_dev;
		// Must be set before the handler is added, because registration chooses the list by
		// device. It also keeps the catcher from matching the frames of t0 further down.
		handler.pt.dev = lo;
		handler.add();
		rtnl_lock();
		ASSERT_EQ(dev_open(lo, nullptr), 0);
		rtnl_unlock();
	});
	// The counters run for the life of the device, so only the difference between two readings
	// says something about this test.
	struct rtnl_link_stats64 before = lo_stats();
	for (unsigned int cpu : {1u, 2u})
		net_test::run_in_task(
			[&] {
				struct sk_buff *skb = frame(eth_bytes(100), init_net.loopback_dev);
				skb->tstamp = 12345;
				EXPECT_EQ(dev_queue_xmit(skb), NETDEV_TX_OK);
			},
			cpu);
	struct rtnl_link_stats64 after = lo_stats();
	EXPECT_EQ(after.tx_packets - before.tx_packets, 2u);
	EXPECT_EQ(after.rx_packets - before.rx_packets, 2u);
	// What is counted is what the receive side gets: the frame after its 14-byte header.
	EXPECT_EQ(after.tx_bytes - before.tx_bytes, 172u);
	EXPECT_EQ(after.rx_bytes, after.tx_bytes);
	// Each packet is handled on the CPU that sent it, since the loopback transmit queues to the
	// local backlog.
	EXPECT_EQ(handler.cpus, (std::vector<unsigned int>{1, 2}));
	// The stamp the sender left is gone when the packet arrives.
	EXPECT_EQ(handler.stamps, (std::vector<ktime_t>{0, 0}));
	// A packet the full backlog refuses is not counted.
	net_test::run_in_task(
		[&] {
			tx_script s;
			struct net_device *t0 = up_device("t0", &s);
			std::vector<struct sk_buff *> frames;
			// The backlog belongs to the CPU and is shared by all devices, so 1001 frames of t0
			// are enough to make it refuse a packet of lo.
			for (int i = 0; i < 1001; i++)
				frames.push_back(rx_frame(t0));
			struct sk_buff *looped = frame(eth_bytes(100), init_net.loopback_dev);
			local_bh_disable();
			for (struct sk_buff *skb : frames)
				netif_rx(skb);
			long lo_dropped = atomic_long_read(&init_net.loopback_dev->rx_dropped);
			// The sender still sees success; the loss shows only in the receive drop counter of
			// lo.
			EXPECT_EQ(dev_queue_xmit(looped), NETDEV_TX_OK);
			EXPECT_EQ(atomic_long_read(&init_net.loopback_dev->rx_dropped), lo_dropped + 1);
			local_bh_enable();
			gone(t0);
		},
		3);
	struct rtnl_link_stats64 last = lo_stats();
	EXPECT_EQ(last.tx_packets, after.tx_packets);
	net_test::run_in_task([&] { handler.remove(); });
}

// The device has index 0 and cannot be found by name because it is not registered in a namespace,
// yet it is up and accepts packets. Sending reports NETDEV_TX_OK although the packet is thrown
// away, so the logged line is what proves the drop.
TEST(Loopback, TheBlackholeDeviceDropsEverythingAndIsListedNowhere)
{
	net_test::run_in_task([] {
		ASSERT_NE(blackhole_netdev, nullptr);
		EXPECT_STREQ(blackhole_netdev->name, "blackhole_dev");
		EXPECT_EQ(blackhole_netdev->mtu, 68u);
		EXPECT_TRUE(blackhole_netdev->flags & IFF_UP);
		rtnl_lock();
		EXPECT_EQ(__dev_get_by_name(&init_net, "blackhole_dev"), nullptr);
		rtnl_unlock();
		EXPECT_EQ(blackhole_netdev->ifindex, 0);
		testing::internal::CaptureStderr();
		struct sk_buff *skb = frame(eth_bytes(60), blackhole_netdev);
		EXPECT_EQ(dev_queue_xmit(skb), NETDEV_TX_OK);
		EXPECT_NE(captured().find("blackhole_netdev_xmit(): Dropping skb."), std::string::npos);
	});
}

} // namespace
