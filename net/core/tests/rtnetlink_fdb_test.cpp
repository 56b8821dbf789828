// Forwarding-database entries through the default operations (the device's address lists),
// their request checks and dumps, bridge-port changes and statistics requests.
#include <gtest/gtest.h>

#include "rtnl_fixture.h"

namespace {

using namespace rtnl_test;

// Builds a neighbour header in the AF_BRIDGE family, which steers RTM_NEWNEIGH, RTM_DELNEIGH and
// RTM_GETNEIGH to the forwarding-database handlers. The state defaults to NUD_PERMANENT because an
// add with NUD_REACHABLE is refused; dumps pass 0 instead, so that a strict request carries no
// stray header values.
struct ndmsg nd(int ifindex, u8 flags, u16 state = NUD_PERMANENT)
{
	struct ndmsg m = {};
	m.ndm_family = AF_BRIDGE;
	m.ndm_ifindex = ifindex;
	m.ndm_flags = flags;
	m.ndm_state = state;
	return m;
}

// The first octet 0x02 has the group bit clear and the locally administered bit set, so the entry
// lands in the unicast list that netdev_uc_count() counts.
const u8 entry_addr[6] = {0x02, 0, 0, 0, 0, 1};

// The steps build on one another: the first accepted add leaves one entry, which the repeats and
// refusals must not multiply and the delete at the end must remove.
TEST(RtnetlinkFdb, AddRules)
{
	rtnl_test::run([](user_memory &um) {
		client c(um);
		struct net_device *dev = make_link(c, "dummy", "f0");
		ASSERT_NE(dev, nullptr);
		// `more` appends attributes behind the address, so a case can add a VLAN without building
		// the whole request again.
		auto add = [&](u8 flags, u16 nlflags, std::function<void(msg_builder &)> more = nullptr) {
			struct ndmsg m = nd(dev->ifindex, flags);
			return c.raw(RTM_NEWNEIGH, nlflags, &m, sizeof(m), [&](msg_builder &b) {
				b.attr(NDA_LLADDR, entry_addr, 6);
				if (more)
					more(b);
			});
		};
		EXPECT_EQ(add(0, 0).err, -EOPNOTSUPP) << "neither a bridge port nor asked of the device";
		// Opened after the refused add and before the first accepted one, so take() returns that
		// one announcement alone.
		listener neigh(&init_net, RTNLGRP_NEIGH);
		EXPECT_EQ(add(NTF_SELF, 0).err, 0);
		EXPECT_EQ(neigh.take().size(), 1u) << "the new entry is announced";
		EXPECT_EQ(dev->promiscuity, 0u) << "the device is down";
		EXPECT_EQ(add(NTF_SELF, 0).err, 0) << "the same static entry again";
		EXPECT_EQ(add(NTF_SELF, NLM_F_EXCL).err, -EEXIST);
		EXPECT_EQ(netdev_uc_count(dev), 1);

		// Ids 0 and 4095 are reserved in a 12-bit VLAN tag, so 4094 is the highest usable one. It
		// fails with the same -EINVAL; only the empty text shows that it got past the range check.
		struct row {
			u16 vid;
			int err;
			const char *text;
		} const vlans[] = {
			{4095, -EINVAL, "invalid vlan id"},
			{0, -EINVAL, "invalid vlan id"},
			// Past the check: the default operation has no VLANs.
			{4094, -EINVAL, ""},
		};
		for (auto &v : vlans) {
			reply r = add(NTF_SELF, 0, [&](msg_builder &b) { b.u16_(NDA_VLAN, v.vid); });
			EXPECT_EQ(r.err, v.err) << v.vid;
			EXPECT_EQ(r.text, v.text) << v.vid;
		}
		struct ndmsg m = nd(dev->ifindex, NTF_SELF);
		EXPECT_EQ(c.raw(RTM_NEWNEIGH, 0, &m, sizeof(m), [](msg_builder &b) { b.attr(NDA_LLADDR, entry_addr, 5); }).text,
			  "invalid address");
		// The request carries no address either, so the text also shows that the index is checked
		// before the address.
		m = nd(0, NTF_SELF);
		EXPECT_EQ(c.raw(RTM_NEWNEIGH, 0, &m, sizeof(m)).text, "invalid ifindex");
		// Index 1 is the loopback device, which is not of Ethernet type.
		m = nd(1, NTF_SELF);
		EXPECT_EQ(c.raw(RTM_NEWNEIGH, 0, &m, sizeof(m), [](msg_builder &b) { b.attr(NDA_LLADDR, entry_addr, 6); }).text,
			  "FDB add only supported for Ethernet devices");
		m = nd(dev->ifindex, NTF_SELF, NUD_REACHABLE);
		EXPECT_EQ(c.raw(RTM_NEWNEIGH, 0, &m, sizeof(m), [](msg_builder &b) { b.attr(NDA_LLADDR, entry_addr, 6); }).err,
			  -EINVAL) << "only static entries";
		// One delete takes the count from 1 to 0, so neither the repeated add nor the refused
		// requests left anything more behind.
		m = nd(dev->ifindex, NTF_SELF);
		EXPECT_EQ(c.raw(RTM_DELNEIGH, 0, &m, sizeof(m), [](msg_builder &b) { b.attr(NDA_LLADDR, entry_addr, 6); }).err, 0);
		EXPECT_EQ(netdev_uc_count(dev), 0);
		EXPECT_EQ(del_link(c, "f0"), 0);
	});
}

TEST(RtnetlinkFdb, Dumps)
{
	rtnl_test::run([](user_memory &um) {
		client lenient(um), strict(um, true);
		struct net_device *a = make_link(lenient, "dummy", "fa");
		struct net_device *b = make_link(lenient, "dummy", "fb");
		ASSERT_TRUE(a && b);
		// Both devices get the same address, so the dumps below are told apart by their message
		// count and by ndm_ifindex.
		for (auto *dev : {a, b}) {
			struct ndmsg m = nd(dev->ifindex, NTF_SELF);
			EXPECT_EQ(lenient.raw(RTM_NEWNEIGH, 0, &m, sizeof(m), [](msg_builder &x) { x.attr(NDA_LLADDR, entry_addr, 6); }).err, 0);
		}
		// 36 bytes: an old neighbour header with one attribute, whatever it holds.
		struct ndmsg m = nd(a->ifindex, 0, 0);
		// The length is 16 (netlink header) + 12 (ndmsg) + 8 (attribute) = 36. The index of fa in
		// the header filters nothing: both entries come back.
		reply r = lenient.raw(RTM_GETNEIGH, NLM_F_DUMP, &m, sizeof(m), [](msg_builder &x) { x.u32_(NDA_MASTER, 12345); });
		EXPECT_EQ(r.err, 0);
		EXPECT_EQ(r.msgs.size(), 2u) << "every entry of every device";
		for (auto &msg : r.msgs) {
			EXPECT_EQ(msg.h.nlmsg_type, RTM_NEWNEIGH);
			EXPECT_EQ(attrs_of(msg.payload, 12)[NDA_LLADDR], std::vector<u8>(entry_addr, entry_addr + 6));
		}
		// 40 bytes is read as a link header naming the port.
		struct ifinfomsg im = ifi(b->ifindex, AF_BRIDGE);
		// Here it is 16 + 16 + 8 = 40, so the same lenient client now gets only the entry of fb.
		r = lenient.raw(RTM_GETNEIGH, NLM_F_DUMP, &im, sizeof(im), [](msg_builder &x) { x.u32_(IFLA_EXT_MASK, 0); });
		ASSERT_EQ(r.msgs.size(), 1u);
		struct ndmsg got;
		memcpy(&got, r.msgs[0].payload.data(), sizeof(got));
		EXPECT_EQ(got.ndm_ifindex, b->ifindex);

		m = nd(0, 0, 0);
		// A strict request leaves the header index at 0 and picks the device by NDA_IFINDEX, which
		// gives one of the two entries.
		r = strict.raw(RTM_GETNEIGH, NLM_F_DUMP, &m, sizeof(m), [&](msg_builder &x) { x.u32_(NDA_IFINDEX, (u32)a->ifindex); });
		EXPECT_EQ(r.msgs.size(), 1u);
		// The flag is the only non-zero field besides the family, so it alone causes the refusal.
		m = nd(0, NTF_SELF, 0);
		EXPECT_EQ(strict.raw(RTM_GETNEIGH, NLM_F_DUMP, &m, sizeof(m)).text, "Invalid values in header for fdb dump request");
		m = nd(0, 0, 0);
		EXPECT_EQ(strict.raw(RTM_GETNEIGH, NLM_F_DUMP, &m, sizeof(m), [](msg_builder &x) { x.u32_(NDA_VNI, 1); }).text,
			  "Unsupported attribute in fdb dump request");
		EXPECT_EQ(del_link(lenient, "fa"), 0);
		EXPECT_EQ(del_link(lenient, "fb"), 0);
	});
}

TEST(RtnetlinkFdb, BridgePortSetNeedsTheBridgeFamily)
{
	rtnl_test::run([](user_memory &um) {
		client c(um);
		struct net_device *dev = make_link(c, "dummy", "p0");
		ASSERT_NE(dev, nullptr);
		// A request of another family never reaches the bridge handler through the
		// dispatcher, which takes the family from the header; the handler is asked directly.
		struct {
			// The handler finds the body directly behind the 16-byte header, so the two structs
			// must stay adjacent and in this order.
			struct nlmsghdr h;
			struct ifinfomsg ifm;
		} req = {{sizeof(req), RTM_SETLINK, NLM_F_REQUEST, 1, 0}, ifi(dev->ifindex, AF_INET)};
		// The direct call goes round the dispatcher, so the test takes the RTNL itself. Passing a
		// null skb and ack works only while the family check refuses the message before either is
		// used.
		rtnl_lock();
		EXPECT_EQ(rtnl_bridge_port_set(nullptr, &req.h, nullptr), -EPFNOSUPPORT);
		rtnl_unlock();
		reply r = c.link(RTM_SETLINK, 0, ifi(dev->ifindex, AF_BRIDGE));
		EXPECT_EQ(r.err, -EOPNOTSUPP) << "no master, and the device has no bridge operations";
		EXPECT_EQ(c.link(RTM_SETLINK, 0, ifi(9999, AF_BRIDGE)).text, "unknown ifindex");
		EXPECT_EQ(del_link(c, "p0"), 0);
	});
}

TEST(RtnetlinkFdb, Statistics)
{
	rtnl_test::run([](user_memory &um) {
		client lenient(um), strict(um, true);
		struct net_device *dev = make_link(lenient, "dummy", "s0");
		ASSERT_NE(dev, nullptr);
		struct if_stats_msg sm = {};
		sm.ifindex = (u32)dev->ifindex;
		// 0x1f holds every bit the strict check knows and 0x20 is the first one past it. An empty
		// mask is refused too, but without a text.
		struct row {
			u32 mask;
			int err;
			const char *text;
		} const masks[] = {
			{0x20, -EINVAL, "Invalid stats requested through filter mask"},
			{0x1f, 0, ""},
			{0x1, 0, ""},
			{0, -EINVAL, ""},
		};
		for (auto &m : masks) {
			sm.filter_mask = m.mask;
			reply r = strict.raw(RTM_GETSTATS, 0, &sm, sizeof(sm));
			EXPECT_EQ(r.err, m.err) << m.mask;
			EXPECT_EQ(r.text, m.text) << m.mask;
			if (!m.err) {
				ASSERT_EQ(r.msgs.size(), 1u);
				EXPECT_EQ(r.msgs[0].h.nlmsg_type, RTM_NEWSTATS);
				auto a = attrs_of(r.msgs[0].payload, 12);
				// The attributes start after the 12-byte if_stats_msg. Every accepted mask
				// includes bit 0, which asks for the 64-bit link counters: 24 of 8 bytes, 192 in
				// all.
				EXPECT_EQ(a[IFLA_STATS_LINK_64].size(), 192u);
			}
		}
		sm.filter_mask = 0x20;
		EXPECT_EQ(lenient.raw(RTM_GETSTATS, 0, &sm, sizeof(sm)).err, 0) << "unchecked bits ask for nothing";
		sm.filter_mask = 1;
		// Index 0 names no device, as the dump walks them all.
		sm.ifindex = 0;
		reply d = strict.raw(RTM_GETSTATS, NLM_F_DUMP, &sm, sizeof(sm));
		EXPECT_EQ(d.err, 0);
		EXPECT_EQ(d.msgs.size(), 2u) << "lo and s0";
		// The empty mask that failed silently for a single device is explained when it comes with
		// a dump.
		sm.filter_mask = 0;
		EXPECT_EQ(strict.raw(RTM_GETSTATS, NLM_F_DUMP, &sm, sizeof(sm)).text, "Filter mask must be set for stats dump");
		sm.filter_mask = 1;
		EXPECT_EQ(strict.raw(RTM_GETSTATS, NLM_F_DUMP, &sm, sizeof(sm), [](msg_builder &x) { x.u32_(1, 1); }).text,
			  "Invalid attributes after stats header");
		EXPECT_EQ(del_link(lenient, "s0"), 0);
	});
}

} // namespace
