// Link messages through the routing socket: what a link message reports, dumps in their
// old and strict forms, the size estimate against what the fill writes, creation limits,
// partial changes, group deletes and moves between namespaces, and the dummy device.
#include <gtest/gtest.h>

#include "rtnl_fixture.h"

#include <ombri/nsproxy.h>

namespace {

using namespace rtnl_test;

// The stored operstate is forced to differ from what a stopped device should report, then the
// device is started and the same attribute is read again.
TEST(RtnetlinkLink, DownDeviceReportsDownOperstate)
{
	rtnl_test::run([](user_memory &um) {
		client c(um);
		struct net_device *dev = make_link(c, "dummy", "t0");
		ASSERT_NE(dev, nullptr);
		rtnl_lock();
		dev->operstate = IF_OPER_UP;
		rtnl_unlock();
		reply r = c.link(RTM_GETLINK, 0, ifi(dev->ifindex));
		ASSERT_EQ(r.msgs.size(), 1u);
		auto a = link_attrs(r.msgs[0]);
		EXPECT_EQ(a[IFLA_OPERSTATE][0], IF_OPER_DOWN) << "stored up, but the device is down";
		EXPECT_EQ(as_str(a[IFLA_IFNAME]), "t0");
		// If IFLA_XDP is missing, a one-byte 9 takes its place, so the absence fails the
		// comparison with 0 instead of passing for "nothing attached".
		EXPECT_EQ(as_u32(a[IFLA_XDP].size() ? attrs_of(a[IFLA_XDP])[IFLA_XDP_ATTACHED] : std::vector<u8>{9}),
			  0u);
		EXPECT_EQ(as_str(attrs_of(a[IFLA_LINKINFO])[IFLA_INFO_KIND]), "dummy");
		// A request that asks for no change succeeds.
		EXPECT_EQ(c.link(RTM_SETLINK, 0, ifi(dev->ifindex)).err, 0);
		struct ifinfomsg up = ifi(dev->ifindex);
		up.ifi_flags = IFF_UP;
		// ifi_change is the mask of the flags to take from ifi_flags, so the other flags of the
		// device keep their values.
		up.ifi_change = IFF_UP;
		EXPECT_EQ(c.link(RTM_SETLINK, 0, up).err, 0);
		r = c.link(RTM_GETLINK, 0, ifi(dev->ifindex));
		ASSERT_EQ(r.msgs.size(), 1u);
		EXPECT_EQ(link_attrs(r.msgs[0])[IFLA_OPERSTATE][0], IF_OPER_UP) << "a started device reports its own";
		EXPECT_EQ(del_link(c, "t0"), 0);
	});
}

// The lenient client shows which short headers are still accepted, the strict one which fields and
// attributes a dump refuses and with what text.
TEST(RtnetlinkLink, DumpHeaders)
{
	rtnl_test::run([](user_memory &um) {
		client lenient(um), strict(um, true);
		struct net_device *dev = make_link(lenient, "dummy", "t0");
		ASSERT_NE(dev, nullptr);
		u8 fam = AF_UNSPEC;
		reply r = lenient.raw(RTM_GETLINK, NLM_F_DUMP, &fam, 1);
		ASSERT_EQ(r.msgs.size(), 2u) << "the one-byte header of old programs";
		// lo has index 1 and comes out first, which is why t0 is looked for in the second message.
		EXPECT_EQ(link_index(r.msgs[0]), 1);
		EXPECT_EQ(as_str(link_attrs(r.msgs[1])[IFLA_IFNAME]), "t0");
		EXPECT_EQ(r.err, 0);

		// A device index is refused outright rather than ignored, and no link message precedes the
		// error.
		r = strict.link(RTM_GETLINK, NLM_F_DUMP, ifi(1));
		EXPECT_EQ(r.err, -EINVAL);
		EXPECT_EQ(r.text, "Filter by device index not supported for link dumps");
		EXPECT_TRUE(r.msgs.empty());
		r = strict.link(RTM_GETLINK, NLM_F_DUMP, ifi());
		EXPECT_EQ(r.err, 0);
		EXPECT_EQ(r.msgs.size(), 2u);
		// This header is used again below for a single get, where the same stray type is refused
		// with a text of its own.
		struct ifinfomsg typed = ifi();
		typed.ifi_type = 1;
		EXPECT_EQ(strict.link(RTM_GETLINK, NLM_F_DUMP, typed).text, "Invalid values in header for link dump request");
		// IFLA_MTU is a valid link attribute but not one that a dump can filter by.
		r = strict.link(RTM_GETLINK, NLM_F_DUMP, ifi(), [](msg_builder &m) { m.u32_(IFLA_MTU, 1); });
		EXPECT_EQ(r.text, "Unsupported attribute in link dump request");
		// A kind filter keeps only that kind's devices and says it filtered.
		r = strict.link(RTM_GETLINK, NLM_F_DUMP, ifi(),
				[](msg_builder &m) { m.nest(IFLA_LINKINFO).str(IFLA_INFO_KIND, "dummy").end_nest(); });
		// lo has no kind, so of the two devices only t0 is left.
		ASSERT_EQ(r.msgs.size(), 1u);
		EXPECT_TRUE(r.msgs[0].h.nlmsg_flags & NLM_F_DUMP_FILTERED);
		EXPECT_EQ(strict.link(RTM_GETLINK, 0, typed).text, "Invalid values in header for get link request");
		EXPECT_EQ(del_link(lenient, "t0"), 0);
	});
}

// rtnl_link_msg_size() sizes the buffers that rtnl_link_fill_msg() writes into, so it must never
// come out below what the fill needs. An attribute added to the fill but not to the estimate
// should fail here.
TEST(RtnetlinkLink, SizeEstimateHoldsTheFill)
{
	rtnl_test::run([](user_memory &um) {
		client c(um);
		struct net_device *master = make_link(c, "tkind", "tm0");
		// tk0 is enslaved as it is created, so that its message also carries the master, the slave
		// kind and the slave data, all of which the estimate has to cover.
		struct net_device *dev = make_link(c, "tkind", "tk0", [&](msg_builder &m) {
			m.u32_(IFLA_MASTER, (u32)master->ifindex);
		});
		ASSERT_NE(dev, nullptr);
		// The longest alias takes up the room attributes this device never has would leave.
		std::string alias(255, 'a');
		EXPECT_EQ(c.link(RTM_SETLINK, 0, ifi(dev->ifindex), [&](msg_builder &m) {
			m.attr(IFLA_IFALIAS, alias.data(), alias.size());
		}).err, 0);
		rtnl_lock();
		// The VF attributes are reported through the parent device, so tk0 borrows one for this
		// test. It is taken away again before tk0 is deleted.
		dev->dev.parent = &tkind_parent;
		rtnl_unlock();
		// The counts stand for no VF, a single one and several: a share missing from the estimate
		// for each VF adds up sevenfold in the last round. Each count runs with and without the VF
		// filter, as only the filter brings those attributes in.
		for (int vfs : {0, 1, 7}) {
			tkind_vfs = vfs;
			for (u32 mask : {0u, (u32)RTEXT_FILTER_VF}) {
				// The RTNL is held across both the estimate and the fill, so the device cannot
				// change between them.
				rtnl_lock();
				size_t est = rtnl_link_msg_size(dev, mask);
				// Filled with room to spare: the allocator's rounding must not hide a shortfall.
				struct sk_buff *skb = alloc_skb(16384, GFP_KERNEL);
				int err = rtnl_link_fill_msg(skb, dev, &init_net, RTM_NEWLINK, 0, 0, 0, 0, mask, 0, nullptr,
							     0, -1, GFP_KERNEL);
				rtnl_unlock();
				EXPECT_EQ(err, 0) << vfs << " VFs, mask " << mask;
				// The estimate leaves out the netlink header, while skb->len includes it; hence
				// the added NLMSG_HDRLEN.
				EXPECT_LE(skb->len, NLMSG_HDRLEN + est) << vfs << " VFs, mask " << mask;
				if (mask && !err) {
					// The attributes begin behind the netlink header and the 16-byte ifinfomsg, 32
					// bytes into the message, and the length shrinks by the same amount.
					auto a = attrs_of(skb->data + NLMSG_HDRLEN + 16, skb->len - NLMSG_HDRLEN - 16);
					EXPECT_EQ(as_u32(a[IFLA_NUM_VF]), (u32)vfs);
					auto list = attrs_of(a[IFLA_VFINFO_LIST]);
					// attrs_of() keys its result by attribute type and all VF entries share one
					// type, so seven VFs still give a size of 1. This checks that entries exist,
					// not how many.
					EXPECT_EQ(list.size(), vfs ? 1u : 0u);
					auto li = attrs_of(a[IFLA_LINKINFO]);
					EXPECT_EQ(as_str(li[IFLA_INFO_KIND]), "tkind");
					EXPECT_EQ(as_str(li[IFLA_INFO_SLAVE_KIND]), "tkind");
					// The test kind writes the port's own index as its slave data, which shows
					// that the data was filled for tk0 and not for its master.
					EXPECT_EQ(as_u32(attrs_of(li[IFLA_INFO_SLAVE_DATA])[TKIND_VALUE]), (u32)dev->ifindex);
				}
				kfree_skb(skb);
			}
		}
		// Seven VFs through the request path too: the reply was sized by the estimate.
		reply r = c.link(RTM_GETLINK, 0, ifi(dev->ifindex),
				 [](msg_builder &m) { m.u32_(IFLA_EXT_MASK, RTEXT_FILTER_VF); });
		EXPECT_EQ(r.msgs.size(), 1u);
		rtnl_lock();
		dev->dev.parent = nullptr;
		rtnl_unlock();
		// The count is shared with the other tests of this kind, so it goes back to 0.
		tkind_vfs = 0;
		EXPECT_EQ(del_link(c, "tk0"), 0);
		EXPECT_EQ(del_link(c, "tm0"), 0);
	});
}

// Each limit is tried at its last accepted value and one past it: 4096 and 4097 queues, a GSO size
// of 65536 and 65537, 65535 and 65536 segments. Zero queues are refused as well.
TEST(RtnetlinkLink, CreationLimits)
{
	rtnl_test::run([](user_memory &um) {
		client c(um);
		struct row {
			int attr;
			u32 value;
			int err;
			const char *text;
		} const rows[] = {
			{IFLA_NUM_TX_QUEUES, 0, -EINVAL, "Invalid number of transmit queues"},
			{IFLA_NUM_TX_QUEUES, 4097, -EINVAL, "Invalid number of transmit queues"},
			{IFLA_NUM_TX_QUEUES, 4096, 0, ""},
			{IFLA_NUM_RX_QUEUES, 0, -EINVAL, "Invalid number of receive queues"},
			{IFLA_NUM_RX_QUEUES, 4097, -EINVAL, "Invalid number of receive queues"},
			{IFLA_NUM_RX_QUEUES, 4096, 0, ""},
			{IFLA_GSO_MAX_SIZE, 65536, 0, ""},
			{IFLA_GSO_MAX_SIZE, 65537, -EINVAL, ""},
			{IFLA_GSO_MAX_SEGS, 65535, 0, ""},
			{IFLA_GSO_MAX_SEGS, 65536, -EINVAL, ""},
		};
		// Taken before the first row, so that the comparison after the loop finds any device a
		// refused creation left registered.
		auto before = device_names();
		for (auto &r : rows) {
			reply got = c.link(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL, ifi(), [&](msg_builder &m) {
				m.str(IFLA_IFNAME, "q0").u32_((u16)r.attr, r.value);
				m.nest(IFLA_LINKINFO).str(IFLA_INFO_KIND, "dummy").end_nest();
			});
			EXPECT_EQ(got.err, r.err) << r.attr << " " << r.value;
			EXPECT_EQ(got.text, r.text) << r.attr << " " << r.value;
			// Every row creates q0 with NLM_F_EXCL, so a device that was accepted has to go before
			// the next row can use the name.
			if (got.err == 0)
				EXPECT_EQ(del_link(c, "q0"), 0);
		}
		EXPECT_EQ(device_names(), before) << "nothing is left behind";
		// The same GSO bounds hold for a change.
		struct net_device *dev = make_link(c, "dummy", "g0");
		ASSERT_NE(dev, nullptr);
		EXPECT_EQ(c.link(RTM_SETLINK, 0, ifi(dev->ifindex), [](msg_builder &m) { m.u32_(IFLA_GSO_MAX_SIZE, 65536); }).err, 0);
		EXPECT_EQ(c.link(RTM_SETLINK, 0, ifi(dev->ifindex), [](msg_builder &m) { m.u32_(IFLA_GSO_MAX_SIZE, 65537); }).err,
			  -EINVAL);
		// The refused 65537 leaves the 65536 of the accepted change before it.
		EXPECT_EQ(dev->gso_max_size, 65536u);
		EXPECT_EQ(del_link(c, "g0"), 0);
	});
}

// Creation and change requests with unusable addresses must fail without registering a device or
// altering an existing one.
TEST(RtnetlinkLink, BadAddressesLeaveNothingBehind)
{
	rtnl_test::run([](user_memory &um) {
		client c(um);
		auto before = device_names();
		module_requests req;
		// The first address has the group bit set (0x01) and the second is all zero: both have the
		// right length but cannot belong to a device, hence -EADDRNOTAVAIL. The third is one byte
		// short and fails with -EINVAL.
		struct row {
			const char *kind;
			std::vector<u8> addr;
			int err;
		} const rows[] = {
			{"dummy", {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}, -EADDRNOTAVAIL},
			{"dummy", {0, 0, 0, 0, 0, 0}, -EADDRNOTAVAIL},
			{"dummy", {0x02, 0, 0, 0, 1}, -EINVAL},
			{"nosuch", {}, -EOPNOTSUPP},
		};
		for (auto &r : rows) {
			reply got = c.link(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL, ifi(), [&](msg_builder &m) {
				m.str(IFLA_IFNAME, "x0");
				// The unknown kind is sent without an address, so its error can only come from the
				// kind.
				if (!r.addr.empty())
					m.attr(IFLA_ADDRESS, r.addr.data(), r.addr.size());
				m.nest(IFLA_LINKINFO).str(IFLA_INFO_KIND, r.kind).end_nest();
			});
			EXPECT_EQ(got.err, r.err) << r.kind;
		}
		// Only the unknown kind asks for a module; the rows with the registered dummy kind ask for
		// none.
		EXPECT_EQ(module_requests::names, std::vector<std::string>{"rtnl-link-nosuch"}) << "asked once";
		EXPECT_EQ(device_names(), before);

		struct net_device *dev = make_link(c, "dummy", "d1");
		ASSERT_NE(dev, nullptr);
		u8 zero[6] = {};
		EXPECT_EQ(c.link(RTM_SETLINK, 0, ifi(dev->ifindex), [&](msg_builder &m) { m.attr(IFLA_ADDRESS, zero, 6); }).err,
			  -EADDRNOTAVAIL);
		EXPECT_EQ(c.link(RTM_SETLINK, 0, ifi(dev->ifindex), [&](msg_builder &m) { m.attr(IFLA_ADDRESS, zero, 5); }).err,
			  -EINVAL);
		// The mask keeps the group bit (1) and the locally administered bit (2). A result of 2
		// means unicast and local, whereas the refused zero address would give 0.
		EXPECT_EQ(dev->dev_addr[0] & 3, 2) << "still the random, locally administered unicast address";
		EXPECT_EQ(del_link(c, "d1"), 0);
	});
}

TEST(RtnetlinkLink, DummyDevice)
{
	rtnl_test::run([](user_memory &um) {
		client c(um);
		reply r = c.link(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL, ifi(),
				 [](msg_builder &m) { m.nest(IFLA_LINKINFO).str(IFLA_INFO_KIND, "dummy").end_nest(); });
		EXPECT_EQ(r.err, 0);
		// __dev_get_by_name() takes no reference and relies on the RTNL to keep the name list
		// still.
		rtnl_lock();
		struct net_device *dev = __dev_get_by_name(&init_net, "dummy0");
		rtnl_unlock();
		ASSERT_NE(dev, nullptr) << "no name: the kind and the first free number";
		EXPECT_TRUE(dev->flags & IFF_NOARP);
		EXPECT_FALSE(dev->flags & IFF_MULTICAST);
		EXPECT_EQ(dev->addr_assign_type, NET_ADDR_RANDOM);
		EXPECT_FALSE(is_multicast_ether_addr(dev->dev_addr));
		EXPECT_TRUE(dev->dev_addr[0] & 2);
		// A max_mtu of 0 means that no upper bound is enforced.
		EXPECT_EQ(dev->min_mtu, 0u);
		EXPECT_EQ(dev->max_mtu, 0u);
		// Three 100-byte frames from two CPUs: counted as sent, none received.
		rtnl_lock();
		EXPECT_EQ(dev_open(dev, nullptr), 0);
		rtnl_unlock();
		// 1 + (i & 1) gives the CPUs 1, 2, 1, so two frames are counted on one CPU and one on the
		// other. The totals of 3 packets and 300 bytes come out only if the counters of both are
		// summed.
		for (int i = 0; i < 3; i++) {
			vfs_test::run_in_task(
				[&] {
					// The length is what skb_put() adds, 100, not the 128 allocated.
					// dev_queue_xmit() consumes the skb, so it is not freed here.
					struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
					skb_put(skb, 100);
					skb->dev = dev;
					EXPECT_EQ(dev_queue_xmit(skb), 0);
				},
				1 + (i & 1));
		}
		struct rtnl_link_stats64 st = {};
		dev_get_stats(dev, &st);
		EXPECT_EQ(st.tx_packets, 3u);
		EXPECT_EQ(st.tx_bytes, 300u);
		EXPECT_EQ(st.rx_packets, 0u);
		// Carrier off and on from user space.
		EXPECT_EQ(c.link(RTM_SETLINK, 0, ifi(dev->ifindex), [](msg_builder &m) { m.attr(IFLA_CARRIER, "\0", 1); }).err, 0);
		EXPECT_FALSE(netif_carrier_ok(dev));
		EXPECT_EQ(c.link(RTM_SETLINK, 0, ifi(dev->ifindex), [](msg_builder &m) { m.attr(IFLA_CARRIER, "\1", 1); }).err, 0);
		EXPECT_TRUE(netif_carrier_ok(dev));
		EXPECT_EQ(del_link(c, "dummy0"), 0);
	});
}

// Both requests fail on the same missing master, 999; they differ only in whether something was
// applied before the failure.
TEST(RtnetlinkLink, PartialChangeWarnsOnlyAfterAChange)
{
	rtnl_test::run([](user_memory &um) {
		client c(um);
		struct net_device *dev = make_link(c, "dummy", "t0");
		ASSERT_NE(dev, nullptr);
		const std::string warning = "A link change request failed with some changes committed already. Interface "
					    "t0 may have been left with an inconsistent configuration, please check.";
		std::string log = vfs_test::captured([&] {
			reply r = c.link(RTM_SETLINK, 0, ifi(dev->ifindex), [](msg_builder &m) { m.u32_(IFLA_MASTER, 999); });
			EXPECT_EQ(r.err, -EINVAL);
		});
		EXPECT_EQ(log.find(warning), std::string::npos) << "nothing was changed";
		log = vfs_test::captured([&] {
			// The MTU is applied before the master is looked up, so the error arrives with 1400
			// already in place.
			reply r = c.link(RTM_SETLINK, 0, ifi(dev->ifindex),
					 [](msg_builder &m) { m.u32_(IFLA_MTU, 1400).u32_(IFLA_MASTER, 999); });
			EXPECT_EQ(r.err, -EINVAL);
		});
		EXPECT_NE(log.find(warning), std::string::npos) << log;
		// The failed request is not rolled back, which is the state the warning tells the user
		// about.
		EXPECT_EQ(dev->mtu, 1400u);
		EXPECT_EQ(del_link(c, "t0"), 0);
	});
}

TEST(RtnetlinkLink, GroupDelete)
{
	rtnl_test::run([](user_memory &um) {
		client c(um);
		// Group 0 is the default group, where devices such as lo are, so deleting it as a whole is
		// refused.
		EXPECT_EQ(c.link(RTM_DELLINK, 0, ifi(), [](msg_builder &m) { m.u32_(IFLA_GROUP, 0); }).err, -EPERM);
		EXPECT_EQ(c.link(RTM_DELLINK, 0, ifi(), [](msg_builder &m) { m.u32_(IFLA_GROUP, 7); }).err, -ENODEV);
		// With no index, name or group, the request does not say what to delete.
		EXPECT_EQ(c.link(RTM_DELLINK, 0, ifi()).err, -EINVAL);
		auto before = device_names();
		make_link(c, "dummy", "g1", [](msg_builder &m) { m.u32_(IFLA_GROUP, 7); });
		make_link(c, "dummy", "g2", [](msg_builder &m) { m.u32_(IFLA_GROUP, 7); });
		// One request removes both members, and the name list is back to what it was before them.
		EXPECT_EQ(c.link(RTM_DELLINK, 0, ifi(), [](msg_builder &m) { m.u32_(IFLA_GROUP, 7); }).err, 0);
		EXPECT_EQ(device_names(), before);
		EXPECT_EQ(c.link(RTM_DELLINK, 0, ifi(1)).err, -EOPNOTSUPP) << "lo is of no kind";
	});
}

TEST(RtnetlinkLink, MoveToAnotherNamespaceIsAnnouncedInBoth)
{
	rtnl_test::run([](user_memory &um) {
		client c(um);
		struct net *other = net_test::new_net("other");
		struct net_device *dev = make_link(c, "dummy", "m0");
		ASSERT_NE(dev, nullptr);
		// The move can give the device another index, so the one that the request must name is
		// kept here.
		int old_index = dev->ifindex;
		// The callback takes the reference on the namespace that the descriptor then holds until
		// sys_close().
		int fd = open_related_ns(&other->ns, [](struct ns_common *ns) {
			get_net(container_of(ns, struct net, ns));
			return ns;
		});
		ASSERT_GE(fd, 0);
		{
			// Both listeners are open before the move so that they miss neither announcement, and
			// the block closes them before the namespace is released.
			listener old_side(&init_net), new_side(other);
			reply r = c.link(RTM_SETLINK, 0, ifi(old_index), [&](msg_builder &m) { m.u32_(IFLA_NET_NS_FD, (u32)fd); });
			EXPECT_EQ(r.err, 0) << r.text;
			auto olds = old_side.take();
			bool del_seen = false;
			for (auto &m : olds) {
				// The old namespace may hear of other changes during the move; only the delete
				// message matters here.
				if (m.h.nlmsg_type != RTM_DELLINK)
					continue;
				del_seen = true;
				auto a = link_attrs(m);
				EXPECT_TRUE(a.count(IFLA_NEW_NETNSID));
				ASSERT_TRUE(a.count(IFLA_NEW_IFINDEX));
				// By now dev->ifindex is the index in the new namespace, and the delete message
				// must name that one so that listeners can follow the device.
				EXPECT_EQ((int)as_u32(a[IFLA_NEW_IFINDEX]), dev->ifindex);
			}
			EXPECT_TRUE(del_seen);
			bool new_seen = false;
			for (auto &m : new_side.take())
				new_seen |= m.h.nlmsg_type == RTM_NEWLINK && as_str(link_attrs(m)[IFLA_IFNAME]) == "m0";
			EXPECT_TRUE(new_seen);
		}
		sys_close((unsigned int)fd);
		rtnl_lock();
		EXPECT_EQ(__dev_get_by_name(other, "m0"), dev);
		EXPECT_EQ(__dev_get_by_name(&init_net, "m0"), nullptr);
		// The device is deleted through its pointer, as the client's requests look devices up in
		// the namespace it has left.
		EXPECT_EQ(rtnl_delete_link(dev), 0);
		rtnl_unlock();
		// The test's reference goes last, after the descriptor and the device, and the flush lets
		// the teardown finish before the test ends.
		put_net(other);
		net_test::flush_cleanup();
	});
}

} // namespace
