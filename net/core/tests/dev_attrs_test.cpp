// Device attributes and offload features: the MTU's bounds and roll-back, the queue
// length's refusal, the fixed feature rules, a driver that fails to set its features, and
// LRO turned off through a stack.
#include <string>
#include <vector>

#include "dev_fixture.h"

#include <ombri/errno.h>
#include <ombri/netlink.h>

namespace {

using namespace dev_test;
using strings = std::vector<std::string>;

// Tests of one device's or a small stack's attributes, run through the shared fixture: scripted
// devices are registered inside a task, a setting is changed under the rtnl lock, and the return
// code, the device's field and the recorded notifier events are compared. The event log keeps
// growing until take() hands it over and empties it, so the tests drain it right before the call
// they judge. Notifiers are added and removed with the rtnl lock released, and a log's notifier
// has to be removed before the log goes out of scope. The refuse_* fields make the log veto one
// event on one device and stay in force until cleared.
TEST(DevAttrs, MtuBounds)
{
	net_test::run_in_task([] {
		script s;
		struct net_device *dev = registered("t0", &s);
		event_log log;
		ASSERT_EQ(register_netdevice_notifier(&log.nb), 0);
		// Each row gives the bounds, the current MTU, the one asked for, and the expected code,
		// message and resulting MTU. The -1 row pins down the order and signedness of the checks:
		// compared as unsigned it would be 4294967295 and fail against the maximum of 9000, but
		// the minimum's message is expected.
		const struct {
			unsigned int min, max, mtu;
			int asked;
			int err;
			const char *msg;
			unsigned int after;
		} cases[] = {
			// The current MTU: nothing, even outside the bounds.
			{68, 9000, 20, 20, 0, nullptr, 20},
			{68, 9000, 1500, 67, -EINVAL, "mtu less than device minimum", 1500},
			{68, 9000, 1500, 68, 0, nullptr, 68},
			{68, 9000, 1500, 9000, 0, nullptr, 9000},
			{68, 9000, 1500, 9001, -EINVAL, "mtu greater than device maximum", 1500},
			{68, 9000, 1500, -1, -EINVAL, "mtu less than device minimum", 1500},
			// No maximum: anything from the minimum up.
			{68, 0, 1500, 65535, 0, nullptr, 65535},
			{68, 0, 1500, 67, -EINVAL, "mtu less than device minimum", 1500},
		};
		rtnl_lock();
		for (const auto &c : cases) {
			// The fields are written directly, which skips the checks and announces nothing; that
			// is how the first row gets a current MTU of 20 below its minimum of 68.
			dev->min_mtu = c.min;
			dev->max_mtu = c.max;
			dev->mtu = c.mtu;
			log.take();
			struct netlink_ext_ack extack = {};
			EXPECT_EQ(dev_set_mtu_ext(dev, c.asked, &extack), c.err) << c.asked;
			EXPECT_EQ(dev->mtu, c.after) << c.asked;
			if (c.msg)
				EXPECT_STREQ(extack._msg, c.msg) << c.asked;
			else
				EXPECT_EQ(extack._msg, nullptr) << c.asked;
			// Events are expected only for an accepted, real change. A value out of bounds has to
			// be turned down before NETDEV_PRECHANGEMTU goes out, so listeners never hear of it.
			if (c.asked == (int)c.mtu || c.err)
				EXPECT_TRUE(log.take().empty()) << c.asked;
			else
				EXPECT_EQ(log.take(), (strings{"NETDEV_PRECHANGEMTU t0", "NETDEV_CHANGEMTU t0"})) << c.asked;
		}
		// A refused change: the old MTU again, and a second announcement with the refused one.
		dev->min_mtu = 68;
		dev->max_mtu = 9000;
		dev->mtu = 1500;
		log.take();
		log.mtus.clear();
		// The veto comes at NETDEV_CHANGEMTU, not at the announcement before it, so the device
		// already has 1400 when the refusal arrives and the old value must be put back.
		log.refuse_event = NETDEV_CHANGEMTU;
		log.refuse_dev = "t0";
		log.refuse_err = -EPERM;
		EXPECT_EQ(dev_set_mtu(dev, 1400), -EPERM);
		EXPECT_EQ(dev->mtu, 1500u);
		EXPECT_EQ(log.take(), (strings{"NETDEV_PRECHANGEMTU t0", "NETDEV_CHANGEMTU t0", "NETDEV_CHANGEMTU t0"}));
		// The event before the change carries the MTU to come, 1400; the one after it carries the
		// MTU left behind, 1500. Rolling back leaves 1400 behind, so the last event carries that.
		EXPECT_EQ(log.mtus, (std::vector<u32>{1400, 1500, 1400}));
		log.refuse_event = 0;
		rtnl_unlock();
		ASSERT_EQ(unregister_netdevice_notifier(&log.nb), 0);
		gone({dev});
	});
}

TEST(DevAttrs, QueueLength)
{
	net_test::run_in_task([] {
		script s;
		struct net_device *dev = registered("t0", &s);
		event_log log;
		ASSERT_EQ(register_netdevice_notifier(&log.nb), 0);
		rtnl_lock();
		// 0x100000000 is one more than the 32-bit tx_queue_len can hold. Cut to 32 bits it would
		// become 0, so it has to be refused before it is stored, and the length stays 500.
		EXPECT_EQ(dev_change_tx_queue_len(dev, 0x100000000UL), -ERANGE);
		EXPECT_EQ(dev->tx_queue_len, 500u);
		log.take();
		// Asking for the current length succeeds without an event.
		EXPECT_EQ(dev_change_tx_queue_len(dev, 500), 0);
		EXPECT_TRUE(log.take().empty());
		EXPECT_EQ(dev_change_tx_queue_len(dev, 0xffffffffUL), 0);
		EXPECT_EQ(dev->tx_queue_len, 0xffffffffu);
		EXPECT_EQ(log.take(), (strings{"NETDEV_CHANGE_TX_QUEUE_LEN t0"}));
		log.refuse_event = NETDEV_CHANGE_TX_QUEUE_LEN;
		log.refuse_dev = "t0";
		log.refuse_err = -EBUSY;
		// The listener's -EBUSY comes back to the caller, the refusal is written to the console,
		// and the length returns to 0xffffffff rather than staying at 10.
		std::string out = vfs_test::captured([&] { EXPECT_EQ(dev_change_tx_queue_len(dev, 10), -EBUSY); });
		EXPECT_NE(out.find("t0: refused to change device tx_queue_len\n"), std::string::npos) << out;
		EXPECT_EQ(dev->tx_queue_len, 0xffffffffu);
		log.refuse_event = 0;
		rtnl_unlock();
		ASSERT_EQ(unregister_netdevice_notifier(&log.nb), 0);
		gone({dev});
	});
}

TEST(DevFeatures, FixedRules)
{
	net_test::run_in_task([] {
		// Each row is a request and what survives it. Rules can follow from one another: in the
		// third row TSO goes because no checksum feature accompanies it, and TSO_ECN goes with it,
		// leaving only SG. In the fourth, IP_CSUM does not cover IPv6, so TSO6 is dropped; HW_CSUM
		// in the fifth does cover it.
		const struct {
			netdev_features_t wanted;
			netdev_features_t kept;
		} cases[] = {
			// Segmentation needs scatter-gather, and checksums of its protocol.
			{NETIF_F_TSO | NETIF_F_IP_CSUM, NETIF_F_IP_CSUM},
			{NETIF_F_TSO | NETIF_F_IP_CSUM | NETIF_F_SG, NETIF_F_TSO | NETIF_F_IP_CSUM | NETIF_F_SG},
			{NETIF_F_TSO | NETIF_F_TSO_ECN | NETIF_F_SG, NETIF_F_SG},
			{NETIF_F_TSO6 | NETIF_F_SG | NETIF_F_IP_CSUM, NETIF_F_SG | NETIF_F_IP_CSUM},
			{NETIF_F_TSO6 | NETIF_F_SG | NETIF_F_HW_CSUM, NETIF_F_TSO6 | NETIF_F_SG | NETIF_F_HW_CSUM},
			{NETIF_F_TSO_MANGLEID | NETIF_F_SG | NETIF_F_HW_CSUM, NETIF_F_SG | NETIF_F_HW_CSUM},
			{NETIF_F_GSO, 0},
			{NETIF_F_GRO_HW, 0},
			{NETIF_F_GRO_HW | NETIF_F_RXCSUM, NETIF_F_GRO_HW | NETIF_F_RXCSUM},
			{NETIF_F_RXFCS | NETIF_F_LRO | NETIF_F_GRO_HW | NETIF_F_RXCSUM, NETIF_F_RXFCS | NETIF_F_RXCSUM},
			{NETIF_F_HW_CSUM | NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM, NETIF_F_HW_CSUM},
		};
		for (const auto &c : cases) {
			script s;
			struct net_device *dev = registered("t0", &s);
			rtnl_lock();
			// The row's bits are both changeable and wanted, and the active set starts empty, so
			// whatever ends up in features comes from the request and not from the device's
			// defaults.
			dev->hw_features = c.wanted;
			dev->wanted_features = c.wanted;
			dev->features = 0;
			std::string out = vfs_test::captured([&] { netdev_update_features(dev); });
			EXPECT_EQ(dev->features, c.kept) << std::hex << c.wanted;
			EXPECT_EQ(out.find("failed"), std::string::npos) << out;
			rtnl_unlock();
			// The device goes at the end of every round, since the next one registers "t0" again
			// and this round's script is about to be destroyed.
			gone({dev});
		}
	});
}

TEST(DevFeatures, AFailingDriverIsReportedAndAnnounced)
{
	net_test::run_in_task([] {
		script s;
		struct net_device *dev = registered("t0", &s);
		event_log log;
		ASSERT_EQ(register_netdevice_notifier(&log.nb), 0);
		rtnl_lock();
		// SG must be both changeable and wanted; the request then differs from the active features
		// and the update reaches the driver.
		dev->hw_features |= NETIF_F_SG;
		dev->wanted_features |= NETIF_F_SG;
		netdev_features_t before = dev->features;
		s.set_features_err = -EIO;
		log.take();
		std::string out = vfs_test::captured([&] { netdev_update_features(dev); });
		EXPECT_NE(out.find("t0: set_features() failed (-5); wanted "), std::string::npos) << out;
		EXPECT_NE(out.find(", left "), std::string::npos) << out;
		// The active set keeps its old value, yet NETDEV_FEAT_CHANGE is still expected: a listener
		// cannot take that event as proof that a bit changed.
		EXPECT_EQ(dev->features, before);
		EXPECT_EQ(log.take(), (strings{"NETDEV_FEAT_CHANGE t0"}));
		// The driver's own fix-up is asked first.
		s.set_features_err = 0;
		// With SG stripped from the request, the result equals the active set, so there is nothing
		// to announce.
		s.fix_away = NETIF_F_SG;
		netdev_update_features(dev);
		EXPECT_FALSE(dev->features & NETIF_F_SG);
		EXPECT_TRUE(log.take().empty()) << "nothing changed";
		// SG is still in wanted_features, so once the driver stops objecting a plain update turns
		// it on without a new request.
		s.fix_away = 0;
		netdev_update_features(dev);
		EXPECT_TRUE(dev->features & NETIF_F_SG);
		EXPECT_EQ(log.take(), (strings{"NETDEV_FEAT_CHANGE t0"}));
		rtnl_unlock();
		ASSERT_EQ(unregister_netdevice_notifier(&log.nb), 0);
		gone({dev});
	});
}

TEST(DevFeatures, LroOffAboveTurnsItOffBelow)
{
	net_test::run_in_task([] {
		script su, s0, s1, s2;
		struct net_device *upper = registered("br0", &su);
		struct net_device *low[] = {registered("t0", &s0), registered("t1", &s1), registered("t2", &s2)};
		rtnl_lock();
		// LRO is switched on before the devices are linked, and only for br0, t0 and t1. t2 stays
		// without it, to show that a lower device with nothing to turn off announces nothing.
		for (auto *d : {upper, low[0], low[1]}) {
			d->hw_features |= NETIF_F_LRO;
			d->wanted_features |= NETIF_F_LRO;
			netdev_update_features(d);
			ASSERT_TRUE(d->features & NETIF_F_LRO) << d->name;
		}
		for (auto *d : low)
			ASSERT_EQ(netdev_master_upper_dev_link(d, upper, nullptr, nullptr, nullptr), 0);
		event_log log;
		// The lock is dropped around the registration, which takes it itself.
		rtnl_unlock();
		ASSERT_EQ(register_netdevice_notifier(&log.nb), 0);
		rtnl_lock();
		log.take();
		dev_disable_lro(upper);
		EXPECT_FALSE(upper->features & NETIF_F_LRO);
		for (auto *d : low)
			EXPECT_FALSE(d->features & NETIF_F_LRO) << d->name;
		// One announcement for each lower device that had it, and the upper's own.
		strings events = log.take();
		size_t t0 = 0, t1 = 0, t2 = 0, br = 0;
		// Counting by name leaves the order of the events, and any unrelated ones, out of the
		// verdict.
		for (auto &e : events) {
			t0 += e == "NETDEV_FEAT_CHANGE t0";
			t1 += e == "NETDEV_FEAT_CHANGE t1";
			t2 += e == "NETDEV_FEAT_CHANGE t2";
			br += e == "NETDEV_FEAT_CHANGE br0";
		}
		EXPECT_EQ(t0, 1u);
		EXPECT_EQ(t1, 1u);
		EXPECT_EQ(t2, 0u);
		EXPECT_EQ(br, 1u);
		// A lower device cannot take LRO back while the upper does not want it.
		low[0]->wanted_features |= NETIF_F_LRO;
		netdev_update_features(low[0]);
		EXPECT_FALSE(low[0]->features & NETIF_F_LRO);
		// The links have to be undone before the devices are unregistered below.
		for (auto *d : low)
			netdev_upper_dev_unlink(d, upper);
		rtnl_unlock();
		ASSERT_EQ(unregister_netdevice_notifier(&log.nb), 0);
		gone({low[0], low[1], low[2], upper});
	});
}

TEST(DevFeatures, MastersCombineTheirSlaves)
{
	// A pure function of bit masks, so no device or lock is needed. Reading the rows: a feature
	// that one slave is enough for is added if the mask allows it; HW_CSUM replaces the narrower
	// IP_CSUM; NOCACHE_COPY survives only if the slave has it too; and VLAN_CHALLENGED is taken
	// over even with an empty mask.
	const struct {
		netdev_features_t all, one, mask, want;
	} cases[] = {
		{0, NETIF_F_SG | NETIF_F_IP_CSUM, NETIF_F_ONE_FOR_ALL | NETIF_F_CSUM_MASK, NETIF_F_SG | NETIF_F_IP_CSUM},
		{NETIF_F_IP_CSUM, NETIF_F_HW_CSUM, NETIF_F_HW_CSUM, NETIF_F_HW_CSUM},
		{NETIF_F_NOCACHE_COPY, NETIF_F_SG, NETIF_F_SG, NETIF_F_SG},
		{NETIF_F_NOCACHE_COPY, NETIF_F_NOCACHE_COPY, 0, NETIF_F_NOCACHE_COPY},
		{0, NETIF_F_VLAN_CHALLENGED, 0, NETIF_F_VLAN_CHALLENGED},
	};
	for (const auto &c : cases)
		EXPECT_EQ(netdev_increment_features(c.all, c.one, c.mask), c.want) << std::hex << c.one;
}

} // namespace

namespace {

// One GSO packet of a TCPv4 stream on a registered device: segments and protocol as given.
struct gso_packet {
	// Owned by this object and freed in its destructor, so the pointer is good only as long as the
	// object lives.
	struct sk_buff *skb;
	gso_packet(struct net_device *dev, u16 segs, __be16 protocol, bool needs_csum)
	{
		skb = alloc_skb(128, GFP_KERNEL);
		// Leaves room for a 14-byte link header, so that the network header set next lies where it
		// would in a real Ethernet frame.
		skb_reserve(skb, 14);
		skb_reset_network_header(skb);
		unsigned char *iph = (unsigned char *)skb_put(skb, 20);
		memset(iph, 0, 20);
		// Version 4 and a header length of 5 words, matching the 20 bytes put above.
		iph[0] = 0x45;
		// Rewriting IPv4 IDs is acceptable only for packets that may not be fragmented, so the row
		// that keeps NETIF_F_TSO_MANGLEID relies on this bit.
		iph[6] = 0x40; // don't fragment
		skb->protocol = protocol;
		skb->dev = dev;
		skb->ip_summed = needs_csum ? CHECKSUM_PARTIAL : CHECKSUM_NONE;
		// A size of 0 marks the packet as not GSO at all, so zero segments give an ordinary
		// packet.
		skb_shinfo(skb)->gso_size = segs ? 1400 : 0;
		skb_shinfo(skb)->gso_segs = segs;
		skb_shinfo(skb)->gso_type = segs ? SKB_GSO_TCPV4 : 0;
	}
	~gso_packet() { kfree_skb(skb); }
};

TEST(DevFeatures, WhatOnePacketMayUse)
{
	net_test::run_in_task([] {
		script s;
		struct net_device *dev = registered("t0", &s);
		// Written directly, without the feature rules being applied, so that the set is exactly
		// the one the rows start from.
		dev->features = NETIF_F_SG | NETIF_F_IP_CSUM | NETIF_F_TSO | NETIF_F_TSO_MANGLEID | NETIF_F_GSO;
		dev->gso_max_segs = 64;
		// The limit is 64 segments, so 64 passes and 65 does not. The last row uses the same
		// unsupported protocol as the one before it but keeps everything, because it asks for no
		// checksum and no segmentation.
		const struct {
			u16 segs;
			__be16 protocol;
			bool needs_csum;
			netdev_features_t want;
		} cases[] = {
			{64, cpu_to_be16(ETH_P_IP), true,
			 NETIF_F_SG | NETIF_F_IP_CSUM | NETIF_F_TSO | NETIF_F_TSO_MANGLEID | NETIF_F_GSO},
			// One segment too many: no offloaded segmentation left, only the software one.
			{65, cpu_to_be16(ETH_P_IP), true, NETIF_F_SG | NETIF_F_IP_CSUM | NETIF_F_GSO},
			// A protocol the device cannot checksum loses checksums and offloaded segmentation.
			{64, cpu_to_be16(0x88b5), true, NETIF_F_SG | NETIF_F_GSO},
			{0, cpu_to_be16(0x88b5), false, NETIF_F_SG | NETIF_F_IP_CSUM | NETIF_F_TSO | NETIF_F_TSO_MANGLEID |
								NETIF_F_GSO},
		};
		for (const auto &c : cases) {
			gso_packet p(dev, c.segs, c.protocol, c.needs_csum);
			EXPECT_EQ(netif_skb_features(p.skb), c.want) << c.segs << " " << std::hex << be16_to_cpu(c.protocol);
		}
		// Any protocol is checksummed by a device that checksums everything.
		dev->features = NETIF_F_SG | NETIF_F_HW_CSUM;
		gso_packet p(dev, 0, cpu_to_be16(0x88b5), true);
		EXPECT_EQ(netif_skb_features(p.skb), NETIF_F_SG | NETIF_F_HW_CSUM);
		gone({dev});
	});
}

} // namespace

namespace {

TEST(DevAttrs, HardwareAddress)
{
	net_test::run_in_task([] {
		script s;
		struct net_device *dev = registered("t0", &s);
		event_log log;
		ASSERT_EQ(register_netdevice_notifier(&log.nb), 0);
		rtnl_lock();
		// The address family handed in must equal the device's type, which is why family 2 is
		// turned down with -EINVAL below.
		dev->type = 1;
		struct sockaddr sa = {};
		sa.sa_family = 1;
		memcpy(sa.sa_data, "\x02\x11\x22\x33\x44\x55", 6);
		log.take();
		EXPECT_EQ(dev_set_mac_address_user(dev, &sa, nullptr), 0);
		EXPECT_EQ(memcmp(dev->dev_addr, sa.sa_data, 6), 0);
		EXPECT_EQ(dev->addr_assign_type, NET_ADDR_SET);
		EXPECT_EQ(log.take(), (strings{"NETDEV_PRE_CHANGEADDR t0", "NETDEV_CHANGEADDR t0"}));
		sa.sa_family = 2;
		EXPECT_EQ(dev_set_mac_address(dev, &sa, nullptr), -EINVAL);
		sa.sa_family = 1;
		log.refuse_event = NETDEV_PRE_CHANGEADDR;
		log.refuse_dev = "t0";
		log.refuse_err = -EADDRNOTAVAIL;
		// Empties the record of driver calls, so that the check after the refusal proves the
		// driver was not asked at all: the veto at NETDEV_PRE_CHANGEADDR comes first.
		take_driver_calls();
		EXPECT_EQ(dev_set_mac_address(dev, &sa, nullptr), -EADDRNOTAVAIL);
		EXPECT_TRUE(take_driver_calls().empty());
		log.refuse_event = 0;
		rtnl_unlock();
		// A 20-byte address: the 14 bytes of the record's data, no more.
		dev->addr_len = 20;
		for (int i = 0; i < 20; i++)
			dev->dev_addr[i] = (unsigned char)(0xa0 + i);
		// Eight guard bytes follow the record. The address runs from 0xa0 to 0xb3, and its last
		// six bytes would land in the guard if the copy used addr_len instead of the 14 bytes
		// there is room for.
		char out[sizeof(struct sockaddr) + 8];
		memset(out, 0x5a, sizeof(out));
		char name[] = "t0", none[] = "nosuch";
		EXPECT_EQ(dev_get_mac_address((struct sockaddr *)out, &init_net, name), 0);
		auto *got = (struct sockaddr *)out;
		EXPECT_EQ(got->sa_family, 1);
		for (int i = 0; i < 14; i++)
			EXPECT_EQ((unsigned char)got->sa_data[i], 0xa0 + i) << i;
		for (size_t i = sizeof(struct sockaddr); i < sizeof(out); i++)
			EXPECT_EQ((unsigned char)out[i], 0x5a) << i;
		// With no address the data must read as zeros; the buffer still holds the previous answer,
		// so leaving it untouched would show.
		dev->addr_len = 0;
		EXPECT_EQ(dev_get_mac_address(got, &init_net, name), 0);
		for (int i = 0; i < 14; i++)
			EXPECT_EQ(got->sa_data[i], 0) << i;
		EXPECT_EQ(dev_get_mac_address(got, &init_net, none), -ENODEV);
		dev->addr_len = 6;
		ASSERT_EQ(unregister_netdevice_notifier(&log.nb), 0);
		gone({dev});
	});
}

TEST(DevAttrs, PortParentThroughAStack)
{
	net_test::run_in_task([] {
		script su, s0, s1;
		struct net_device *up = registered("u0", &su), *a = registered("l0", &s0), *b = registered("l1", &s1);
		rtnl_lock();
		ASSERT_EQ(netdev_upper_dev_link(a, up, nullptr), 0);
		ASSERT_EQ(netdev_upper_dev_link(b, up, nullptr), 0);
		// The upper device has no parent ID of its own and must gather it from its lower ones.
		// They have to agree: 7 and 7 give an answer, while 7 and 8, or one device without an ID,
		// give -EOPNOTSUPP.
		const struct {
			unsigned char a_len, a_id, b_len, b_id;
			int err;
		} cases[] = {
			{4, 7, 4, 7, 0},
			{4, 7, 4, 8, -EOPNOTSUPP},
			{0, 0, 4, 7, -EOPNOTSUPP},
		};
		for (const auto &c : cases) {
			s0.parent_id_len = c.a_len;
			s0.parent_id = c.a_id;
			s1.parent_id_len = c.b_len;
			s1.parent_id = c.b_id;
			struct netdev_phys_item_id id = {};
			EXPECT_EQ(dev_get_port_parent_id(up, &id, true), c.err) << (int)c.a_id << (int)c.b_id;
			// Without recursion the lower devices are not asked, so the upper has no answer even
			// when they agree.
			EXPECT_EQ(dev_get_port_parent_id(up, &id, false), -EOPNOTSUPP);
			if (!c.err)
				EXPECT_EQ(id.id_len, 4);
		}
		s0.parent_id_len = s1.parent_id_len = 4;
		s0.parent_id = s1.parent_id = 9;
		EXPECT_TRUE(netdev_port_same_parent_id(a, b));
		// The upper's ID is found through a and b, both 9 here, and so equals a's own.
		EXPECT_TRUE(netdev_port_same_parent_id(up, a));
		s1.parent_id = 10;
		EXPECT_FALSE(netdev_port_same_parent_id(a, b));
		// The driver offers neither operation, so both calls fail; the generic variant needs no
		// driver and works by setting proto_down and switching the carrier off, then on again.
		EXPECT_EQ(dev_change_carrier(a, true), -EOPNOTSUPP);
		EXPECT_EQ(dev_change_proto_down(a, true), -EOPNOTSUPP);
		EXPECT_EQ(dev_change_proto_down_generic(a, true), 0);
		EXPECT_TRUE(a->proto_down);
		EXPECT_FALSE(netif_carrier_ok(a));
		EXPECT_EQ(dev_change_proto_down_generic(a, false), 0);
		EXPECT_TRUE(netif_carrier_ok(a));
		netdev_upper_dev_unlink(a, up);
		netdev_upper_dev_unlink(b, up);
		rtnl_unlock();
		gone({a, b, up});
	});
}

} // namespace
