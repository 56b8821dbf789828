// Virtual Ethernet pairs made through the routing socket: names and addresses of both ends,
// the attribute checks on either end, carriers, frames crossing with the counters of the two
// ends mirroring each other, a peer in another namespace, deletion, and the statistics set.
#include <gtest/gtest.h>

#include "../../../net/core/tests/dev_datapath_fixture.h"
#include "../../../net/core/tests/rtnl_fixture.h"

#include <ombri/ethtool.h>
#include <ombri/nsfs.h>
#include <ombri/veth.h>
#include <uapi/ombri/veth.h>

using namespace rtnl_test;

namespace {

// Drives veth through routing-socket requests inside the rtnl_test harness and checks the
// resulting devices directly. new_pair builds the nested creation request, by_name and peer_of
// find the two ends, and xmit and stats_of push frames through and read the counters. Devices are
// looked up under the RTNL lock but returned without a reference, so a pointer is good only until
// the test deletes the link. Because by_name takes that lock itself, it must not be called while a
// test holds it. Deleting one end removes both, so tests delete by a single name.
struct net_device *by_name(struct net *net, const char *name)
{
	rtnl_lock();
	struct net_device *dev = __dev_get_by_name(net, name);
	rtnl_unlock();
	return dev;
}

struct net_device *peer_of(struct net_device *dev)
{
	// Reads the driver's private area directly, so dev must be a veth device; nothing here checks
	// its kind.
	return ((struct veth_pair_priv *)netdev_priv(dev))->peer;
}

// A veth request: this end's attributes, then the peer's header and attributes.
reply new_pair(client &c, std::function<void(msg_builder &)> own, std::function<void(msg_builder &)> peer,
	       bool with_peer = true, struct ifinfomsg peer_ifm = ifi())
{
	// NLM_F_EXCL makes the request fail rather than modify an existing link, so a leftover from an
	// earlier case shows up as an error.
	return c.link(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL, ifi(), [&](msg_builder &m) {
		if (own)
			own(m);
		m.nest(IFLA_LINKINFO).str(IFLA_INFO_KIND, "veth");
		if (with_peer) {
			// The peer's interface header comes first inside VETH_INFO_PEER and its attributes
			// follow, the same layout as a link message of its own. Both nests must be closed
			// before the outer IFLA_LINKINFO.
			m.nest(IFLA_INFO_DATA).nest(VETH_INFO_PEER);
			m.put(&peer_ifm, sizeof(peer_ifm));
			if (peer)
				peer(m);
			m.end_nest().end_nest();
		}
		m.end_nest();
	});
}

void names(msg_builder &m, const char *name) { m.str(IFLA_IFNAME, name); }

struct rtnl_link_stats64 stats_of(struct net_device *dev)
{
	struct rtnl_link_stats64 s;
	dev_get_stats(dev, &s);
	return s;
}

bool random_unicast(const struct net_device *dev)
{
	// In the first octet bit 0 means multicast and bit 1 locally administered, so the masked value
	// must be 2: 0x02 and 0xfe pass, 0x03 and 0x00 fail.
	return dev->addr_assign_type == NET_ADDR_RANDOM && (dev->dev_addr[0] & 0x03) == 0x02 &&
	       !is_zero_ether_addr(dev->dev_addr);
}

TEST(Veth, APairWithoutPeerAttributesTakesTemplateNamesAndRandomAddresses)
{
	rtnl_test::run([](user_memory &um) {
		client c(um);
		// With no peer block at all, the driver has to make up both names and both addresses.
		reply r = new_pair(c, nullptr, nullptr, false);
		ASSERT_EQ(r.err, 0) << r.text;
		// The peer registers first and so takes the first free number.
		struct net_device *peer = by_name(&init_net, "veth0");
		struct net_device *dev = by_name(&init_net, "veth1");
		ASSERT_NE(dev, nullptr);
		ASSERT_NE(peer, nullptr);
		EXPECT_EQ(peer_of(dev), peer);
		EXPECT_EQ(peer_of(peer), dev);
		EXPECT_TRUE(random_unicast(dev));
		EXPECT_TRUE(random_unicast(peer));
		// Two separate random draws are expected, not one address given to both ends.
		EXPECT_NE(0, memcmp(dev->dev_addr, peer->dev_addr, ETH_ALEN));
		EXPECT_EQ(dev_get_iflink(dev), peer->ifindex);
		EXPECT_EQ(dev_get_iflink(peer), dev->ifindex);
		// Neither end has been opened yet, so neither may report a carrier.
		EXPECT_FALSE(netif_carrier_ok(dev));
		EXPECT_FALSE(netif_carrier_ok(peer));
		EXPECT_EQ(dev->max_mtu, 65535u);
		EXPECT_EQ(del_link(c, "veth0"), 0);
		EXPECT_EQ(by_name(&init_net, "veth1"), nullptr) << "deleting one end removes both";
	});
}

// MTU and address checks apply to both ends' attributes: the last value that passes and
// the first that does not on each side.
TEST(Veth, AttributesOfEitherEndAreChecked)
{
	// The low bit of 0x03 makes this a group address, which no interface may own; 0x02 differs
	// only in having that bit clear.
	const u8 multicast[ETH_ALEN] = {0x03, 0, 0, 0, 0, 1};
	const u8 unicast[ETH_ALEN] = {0x02, 0, 0, 0, 0, 7};
	struct row {
		const char *what;
		std::function<void(msg_builder &)> attr;
		int err;
	} rows[] = {
		{"MTU 67", [](msg_builder &m) { m.u32_(IFLA_MTU, 67); }, -EINVAL},
		{"MTU 68", [](msg_builder &m) { m.u32_(IFLA_MTU, 68); }, 0},
		{"MTU 65535", [](msg_builder &m) { m.u32_(IFLA_MTU, 65535); }, 0},
		{"MTU 65536", [](msg_builder &m) { m.u32_(IFLA_MTU, 65536); }, -EINVAL},
		{"multicast address", [&](msg_builder &m) { m.attr(IFLA_ADDRESS, multicast, 6); }, -EADDRNOTAVAIL},
		{"short address", [&](msg_builder &m) { m.attr(IFLA_ADDRESS, unicast, 5); }, -EINVAL},
		{"unicast address", [&](msg_builder &m) { m.attr(IFLA_ADDRESS, unicast, 6); }, 0},
	};
	rtnl_test::run([&](user_memory &um) {
		client c(um);
		for (const row &r : rows) {
			// Each row is tried once on this end and once on the peer, so seven rows make fourteen
			// requests, and a check missing on one side fails with that side named.
			for (bool on_peer : {false, true}) {
				reply rep = new_pair(
					c,
					[&](msg_builder &m) {
						names(m, "va");
						if (!on_peer)
							r.attr(m);
					},
					[&](msg_builder &m) {
						names(m, "vb");
						if (on_peer)
							r.attr(m);
					});
				EXPECT_EQ(rep.err, r.err) << r.what << (on_peer ? " on the peer" : " on this end");
				struct net_device *a = by_name(&init_net, "va"), *b = by_name(&init_net, "vb");
				// A refusal must leave neither end behind. With a bad peer attribute va must be
				// absent too, and with a bad attribute on this end so must vb.
				if (r.err) {
					EXPECT_EQ(a, nullptr) << r.what;
					EXPECT_EQ(b, nullptr) << r.what << ": no half-made pair";
					continue;
				}
				ASSERT_NE(a, nullptr);
				ASSERT_NE(b, nullptr);
				struct net_device *set = on_peer ? b : a, *other = on_peer ? a : b;
				// Only this row sets an address, so only here must the chosen end keep the given
				// one while the other still draws a random one.
				if (std::string(r.what) == "unicast address") {
					EXPECT_EQ(0, memcmp(set->dev_addr, unicast, 6));
					EXPECT_NE(set->addr_assign_type, NET_ADDR_RANDOM);
					EXPECT_TRUE(random_unicast(other));
				}
				// Frees both names for the next round, which reuses them.
				EXPECT_EQ(del_link(c, "va"), 0);
			}
		}
	});
}

TEST(Veth, CarriersAreOnWhileBothEndsAreUp)
{
	rtnl_test::run([](user_memory &um) {
		client c(um);
		ASSERT_EQ(new_pair(c, [](msg_builder &m) { names(m, "va"); }, [](msg_builder &m) { names(m, "vb"); }).err, 0);
		struct net_device *a = by_name(&init_net, "va"), *b = by_name(&init_net, "vb");
		ASSERT_NE(b, nullptr);
		rtnl_lock();
		// With one end up and the other down, both carriers must stay off; opening the second
		// turns both on together.
		ASSERT_EQ(dev_open(a, nullptr), 0);
		EXPECT_FALSE(netif_carrier_ok(a));
		EXPECT_FALSE(netif_carrier_ok(b));
		ASSERT_EQ(dev_open(b, nullptr), 0);
		EXPECT_TRUE(netif_carrier_ok(a));
		EXPECT_TRUE(netif_carrier_ok(b));
		// The close is tried from each side in turn, since either end going down must take the
		// carrier from both.
		dev_close(a);
		EXPECT_FALSE(netif_carrier_ok(a));
		EXPECT_FALSE(netif_carrier_ok(b));
		ASSERT_EQ(dev_open(a, nullptr), 0);
		EXPECT_TRUE(netif_carrier_ok(b));
		dev_close(b);
		EXPECT_FALSE(netif_carrier_ok(a));
		// The lock is released first because by_name below takes it again.
		rtnl_unlock();
		EXPECT_EQ(del_link(c, "vb"), 0);
		EXPECT_EQ(by_name(&init_net, "va"), nullptr);
	});
}

int xmit(struct net_device *dev, const std::vector<u8> &bytes)
{
	// dev_queue_xmit consumes the buffer whatever it returns, so a new one is built for each call.
	struct sk_buff *skb = dp_test::frame(bytes, dev);
	return dev_queue_xmit(skb);
}

// Frames cross to the peer's stack; a runt is dropped by the sender and shows as the
// peer's receive drop; each end's counters mirror the other's.
TEST(Veth, FramesCrossAndTheCountersMirror)
{
	rtnl_test::run([](user_memory &um) {
		client c(um);
		ASSERT_EQ(new_pair(c, [](msg_builder &m) { names(m, "va"); }, [](msg_builder &m) { names(m, "vb"); }).err, 0);
		struct net_device *a = by_name(&init_net, "va"), *b = by_name(&init_net, "vb");
		// Catches the protocol number that the test frames carry, which keeps other traffic out of
		// the counts.
		dp_test::catcher handler(0x88B5);
		handler.add();
		rtnl_lock();
		ASSERT_EQ(dev_open(a, nullptr), 0);
		ASSERT_EQ(dev_open(b, nullptr), 0);
		rtnl_unlock();
		// Addressed to b's own MAC, which is why the receive side classes it as PACKET_HOST below.
		std::vector<u8> f = dp_test::eth_bytes(60, 0x88B5, b->dev_addr);
		for (int i = 0; i < 3; i++)
			EXPECT_EQ(xmit(a, f), NET_XMIT_SUCCESS);
		EXPECT_EQ(xmit(b, dp_test::eth_bytes(100, 0x88B5, a->dev_addr)), NET_XMIT_SUCCESS);
		// Thirteen bytes is one short of an Ethernet header, so the frame cannot be forwarded; the
		// result is not checked here, only the counters.
		xmit(a, std::vector<u8>(13, 0x11));
		// Three frames from a and one from b make four; the runt must not be among them. There is
		// no wait, so delivery has to be finished when the sends return.
		ASSERT_EQ(handler.devs.size(), 4u);
		EXPECT_EQ(handler.devs[0], b) << "received on the peer";
		EXPECT_EQ(handler.devs[3], a);
		EXPECT_EQ(handler.pkt_types[0], PACKET_HOST);
		struct rtnl_link_stats64 sa = stats_of(a), sb = stats_of(b);
		EXPECT_EQ(sa.tx_packets, 3u);
		// Three frames of 60 bytes; the Ethernet header is part of the count.
		EXPECT_EQ(sa.tx_bytes, 180u);
		EXPECT_EQ(sa.tx_dropped, 1u) << "the runt";
		EXPECT_EQ(sa.rx_packets, 1u);
		EXPECT_EQ(sa.rx_bytes, 100u);
		EXPECT_EQ(sb.rx_packets, sa.tx_packets);
		EXPECT_EQ(sb.rx_bytes, sa.tx_bytes);
		EXPECT_EQ(sb.rx_dropped, 1u) << "the sender's drop is the peer's";
		EXPECT_EQ(sb.tx_packets, sa.rx_packets);
		EXPECT_EQ(sb.tx_bytes, sa.rx_bytes);
		// Down on the far side: the forward refuses and the sender counts it.
		rtnl_lock();
		dev_close(b);
		rtnl_unlock();
		xmit(a, f);
		EXPECT_EQ(handler.devs.size(), 4u);
		// One drop for the runt and one for the frame sent while b was down.
		EXPECT_EQ(stats_of(a).tx_dropped, 2u);
		handler.remove();
		EXPECT_EQ(del_link(c, "va"), 0);
	});
}

// The peer made in another namespace by descriptor: its link namespace is the other side,
// and deleting the end here removes it there.
TEST(Veth, APeerInAnotherNamespace)
{
	rtnl_test::run([](user_memory &um) {
		client c(um);
		struct net *other = net_test::new_net("other");
		// The callback takes a namespace reference for the new descriptor to hold, separate from
		// the one this test drops with put_net at the end.
		int fd = open_related_ns(&other->ns, [](struct ns_common *ns) {
			get_net(container_of(ns, struct net, ns));
			return ns;
		});
		ASSERT_GE(fd, 0);
		reply r = new_pair(c, [](msg_builder &m) { names(m, "v0"); },
				   [&](msg_builder &m) {
					   names(m, "v1");
					   m.u32_(IFLA_NET_NS_FD, (u32)fd);
				   });
		ASSERT_EQ(r.err, 0) << r.text;
		// The descriptor only has to identify the namespace during the request; v1 stays there
		// after the close.
		sys_close((unsigned int)fd);
		struct net_device *v0 = by_name(&init_net, "v0");
		struct net_device *v1 = by_name(other, "v1");
		ASSERT_NE(v0, nullptr);
		ASSERT_NE(v1, nullptr);
		// The peer must be created directly in the other namespace, with no copy under that name
		// here.
		EXPECT_EQ(by_name(&init_net, "v1"), nullptr);
		rtnl_lock();
		EXPECT_EQ(v0->rtnl_link_ops->get_link_net(v0), other);
		EXPECT_EQ(v1->rtnl_link_ops->get_link_net(v1), &init_net);
		rtnl_unlock();
		EXPECT_EQ(dev_get_iflink(v0), v1->ifindex);
		// The link message names the peer's namespace.
		reply got = c.link(RTM_GETLINK, 0, ifi(v0->ifindex));
		ASSERT_EQ(got.msgs.size(), 1u);
		auto a = link_attrs(got.msgs[0]);
		// An interface index has meaning only within its namespace, so the message needs the
		// namespace id alongside IFLA_LINK.
		EXPECT_TRUE(a.count(IFLA_LINK_NETNSID));
		EXPECT_EQ(as_u32(a[IFLA_LINK]), (u32)v1->ifindex);
		EXPECT_EQ(del_link(c, "v0"), 0);
		EXPECT_EQ(by_name(other, "v1"), nullptr);
		// Dropped only after the last lookup in that namespace, which needs it alive.
		put_net(other);
		net_test::flush_cleanup();
	});
}

// The statistics set: the peer's index, then three counters per receive queue.
TEST(Veth, StatisticsSetHasThePeerIndexAndThreeCountersPerQueue)
{
	rtnl_test::run([](user_memory &um) {
		client c(um);
		ASSERT_EQ(new_pair(
				  c,
				  [](msg_builder &m) {
					  names(m, "va");
					  m.u32_(IFLA_NUM_RX_QUEUES, 2);
				  },
				  [](msg_builder &m) { names(m, "vb"); })
				  .err,
			  0);
		struct net_device *a = by_name(&init_net, "va"), *b = by_name(&init_net, "vb");
		const struct ethtool_ops *ops = a->ethtool_ops;
		ASSERT_NE(ops, nullptr);
		// One peer index plus three counters per receive queue: va has two queues, 1 + 3 * 2 = 7,
		// while vb has one, 1 + 3 = 4.
		EXPECT_EQ(ops->get_sset_count(a, ETH_SS_STATS), 7);
		EXPECT_EQ(ops->get_sset_count(b, ETH_SS_STATS), 4);
		EXPECT_EQ(ops->get_sset_count(a, ETH_SS_PRIV_FLAGS), -EOPNOTSUPP);
		// Prefilled with 0xff so that a byte the driver fails to write cannot pass for padding;
		// offset 31 below is the last byte of each name slot.
		std::vector<u8> strings(7 * ETH_GSTRING_LEN, 0xff);
		ops->get_strings(a, ETH_SS_STATS, strings.data());
		const char *want[] = {"peer_ifindex",	      "rx_queue_0_xdp_packets", "rx_queue_0_xdp_bytes",
				      "rx_queue_0_xdp_drops", "rx_queue_1_xdp_packets", "rx_queue_1_xdp_bytes",
				      "rx_queue_1_xdp_drops"};
		for (int i = 0; i < 7; i++) {
			const char *s = (const char *)&strings[(size_t)i * ETH_GSTRING_LEN];
			EXPECT_STREQ(s, want[i]) << i;
			EXPECT_EQ(strings[(size_t)i * ETH_GSTRING_LEN + 31], 0) << "zero-padded";
		}
		// Starts at all ones, so a counter that was never written cannot pass as zero.
		std::vector<u64> values(7, ~0ull);
		rtnl_lock();
		// Null is passed for the statistics header, so the callback has to work without reading
		// it.
		ops->get_ethtool_stats(a, nullptr, values.data());
		rtnl_unlock();
		EXPECT_EQ(values[0], (u64)b->ifindex);
		for (int i = 1; i < 7; i++)
			EXPECT_EQ(values[(size_t)i], 0u) << i;
		struct ethtool_drvinfo info = {};
		ops->get_drvinfo(a, &info);
		EXPECT_STREQ(info.driver, "veth");
		EXPECT_STREQ(info.version, "1.0");
		struct ethtool_link_ksettings ks = {};
		EXPECT_EQ(ops->get_link_ksettings(a, &ks), 0);
		EXPECT_EQ(ks.base.speed, 10000u);
		EXPECT_EQ(ks.base.duplex, DUPLEX_FULL);
		EXPECT_EQ(ks.base.autoneg, AUTONEG_DISABLE);
		EXPECT_EQ(del_link(c, "va"), 0);
	});
}

} // namespace

