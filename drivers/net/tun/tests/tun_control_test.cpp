// TUN/TAP control through the device file: binding before and after TUNSETIFF, joining an
// existing interface, queue limits, ownership, the header-size, offload and transmit-filter
// requests, persistence, carrier, and the link kind that refuses creation.
#include <gtest/gtest.h>

#include "tun_fixture.h"

#include <ombri/capability.h>

using namespace tun_test;
using rtnl_test::run;

namespace {

// Exercises the TUN/TAP control requests through real device files in the rtnl_test harness. Each
// test opens tun_file objects on a shared tun_nodes, binds them with setiff, issues ioctls and
// then checks both the result and the kernel's device state. Memory from um.alloc has two views: u
// is the address handed to the ioctl, k the one the test fills and inspects. An interface lasts as
// long as a file is bound to it unless persistence is set, so the order in which files are closed
// is part of what is tested.
TEST(TunControl, AFileIsUnboundUntilTunsetiff)
{
	run([](user_memory &um) {
		tun_nodes nodes;
		tun_file f(um, nodes);
		ASSERT_GE(f.fd, 0);
		EXPECT_EQ(f.read(64), -EBADFD);
		EXPECT_EQ(f.write(ipv4_packet()), -EBADFD);
		EXPECT_EQ(f.poll(), EPOLLERR);
		EXPECT_EQ(f.ioctl_arg(TUNSETPERSIST, 1), -EBADFD);
		auto feat = um.alloc<unsigned int>();
		EXPECT_EQ(f.ioctl_arg(TUNGETFEATURES, (unsigned long)feat.u), 0);
		EXPECT_EQ(*feat, 0x7133u);

		std::string name;
		EXPECT_EQ(f.setiff(IFF_TUN | IFF_NO_PI, "", &name), 0);
		EXPECT_EQ(name, "tun0") << "the first free number, copied back";
		ASSERT_NE(f.dev(), nullptr);
		EXPECT_EQ(f.dev()->type, ARPHRD_NONE);
		EXPECT_EQ(f.dev()->flags & (IFF_POINTOPOINT | IFF_NOARP), IFF_POINTOPOINT | IFF_NOARP);
		EXPECT_EQ(f.dev()->tx_queue_len, 500u);
		EXPECT_TRUE(netif_carrier_ok(f.dev()));
		EXPECT_EQ(f.setiff(IFF_TUN, "other"), -EEXIST);
		EXPECT_EQ(f.ioctl_arg(TUNSETDEBUG, 1), -EINVAL);
		EXPECT_EQ(f.ioctl_arg(TUNSETVNETBE, 0), -EINVAL);

		auto ifr = um.alloc<struct ifreq>();
		memset(ifr.k, 0, sizeof(struct ifreq));
		EXPECT_EQ(f.ioctl_arg(TUNGETIFF, (unsigned long)ifr.u), 0);
		EXPECT_STREQ(ifr->ifr_name, "tun0");
		EXPECT_EQ((unsigned short)ifr->ifr_flags, IFF_TUN | IFF_NO_PI) << "no filter: IFF_NOFILTER, the same bit";
		f.close();
		EXPECT_EQ(by_name("tun0"), nullptr) << "the last queue of a plain interface takes it along";
	});
}

TEST(TunControl, JoiningAnExistingInterface)
{
	// Each row asks to join tapj, a single-queue TAP interface that already has its one queue
	// attached. The flags differ so that a different check refuses each request.
	struct row {
		const char *what;
		unsigned int flags;
		long err;
	} rows[] = {
		{"as TUN", IFF_TUN, -EINVAL},
		{"exclusively", IFF_TAP | IFF_TUN_EXCL, -EBUSY},
		{"multi-queue onto single", IFF_TAP | IFF_MULTI_QUEUE, -EINVAL},
		{"a second queue of a single-queue interface", IFF_TAP, -EBUSY},
	};
	run([&](user_memory &um) {
		tun_nodes nodes;
		tun_file owner(um, nodes);
		ASSERT_EQ(owner.setiff(IFF_TAP, "tapj"), 0);
		EXPECT_EQ(owner.dev()->type, ARPHRD_ETHER);
		EXPECT_EQ(owner.dev()->addr_assign_type, NET_ADDR_RANDOM);
		for (const row &r : rows) {
			// A fresh file for each row, because a bound file would answer -EEXIST before the
			// flags mattered.
			tun_file f(um, nodes);
			EXPECT_EQ(f.setiff(r.flags, "tapj"), r.err) << r.what;
		}
		// A persistent interface stays for the next file to join, down and without carrier.
		EXPECT_EQ(owner.ioctl_arg(TUNSETPERSIST, 1), 0);
		// Brought up before the close, so the missing carrier below comes from losing the queue
		// and not from an interface that was never up.
		set_up(owner.dev());
		owner.close();
		struct net_device *dev = by_name("tapj");
		ASSERT_NE(dev, nullptr);
		EXPECT_FALSE(netif_carrier_ok(dev));
		tun_file again(um, nodes);
		EXPECT_EQ(again.setiff(IFF_TAP, "tapj"), 0);
		// The same device pointer shows that the file joined the surviving interface and did not
		// create another of that name.
		EXPECT_EQ(again.dev(), dev);
		EXPECT_TRUE(netif_carrier_ok(dev));
		// Clearing persistence does not remove the interface at once, since a queue is still
		// attached; the close that follows does.
		EXPECT_EQ(again.ioctl_arg(TUNSETPERSIST, 0), 0);
		again.close();
		EXPECT_EQ(by_name("tapj"), nullptr);
	});
}

TEST(TunControl, AMultiQueueInterfaceTakes256QueuesDisabledOnesIncluded)
{
	run([](user_memory &um) {
		tun_nodes nodes;
		std::vector<std::unique_ptr<tun_file>> files;
		// The first file creates mq0 and the other 255 join it, which fills it to the limit.
		for (int i = 0; i < 256; i++) {
			files.push_back(std::make_unique<tun_file>(um, nodes));
			ASSERT_EQ(files.back()->setiff(IFF_TAP | IFF_MULTI_QUEUE | IFF_NO_PI, "mq0"), 0) << i;
		}
		struct net_device *dev = files[0]->dev();
		EXPECT_EQ(dev->real_num_tx_queues, 256u);
		tun_file extra(um, nodes);
		// A 257th queue is over the limit, and extra stays unbound so that it can try again later.
		EXPECT_EQ(extra.setiff(IFF_TAP | IFF_MULTI_QUEUE | IFF_NO_PI, "mq0"), -E2BIG);
		// A disabled queue still counts.
		auto ifr = um.alloc<struct ifreq>();
		memset(ifr.k, 0, sizeof(struct ifreq));
		ifr->ifr_flags = IFF_DETACH_QUEUE;
		EXPECT_EQ(files[7]->ioctl_arg(TUNSETQUEUE, (unsigned long)ifr.u), 0);
		// Only attached queues count as transmit queues: 256 less the disabled one is 255.
		EXPECT_EQ(dev->real_num_tx_queues, 255u);
		EXPECT_EQ(tun_of(dev)->disabled_count, 1u);
		EXPECT_EQ(files[7]->ioctl_arg(TUNSETQUEUE, (unsigned long)ifr.u), -EINVAL) << "already disabled";
		// 255 attached plus 1 disabled still makes 256. Otherwise the disabled file could no
		// longer attach again after another took its place.
		EXPECT_EQ(extra.setiff(IFF_TAP | IFF_MULTI_QUEUE | IFF_NO_PI, "mq0"), -E2BIG);
		// Cleared first, since the request buffer still holds IFF_DETACH_QUEUE and the check must
		// see what the kernel wrote.
		memset(ifr.k, 0, sizeof(struct ifreq));
		EXPECT_EQ(files[7]->ioctl_arg(TUNGETIFF, (unsigned long)ifr.u), 0);
		EXPECT_TRUE(ifr->ifr_flags & IFF_DETACH_QUEUE);
		ifr->ifr_flags = IFF_ATTACH_QUEUE;
		EXPECT_EQ(files[7]->ioctl_arg(TUNSETQUEUE, (unsigned long)ifr.u), 0);
		EXPECT_EQ(tun_of(dev)->disabled_count, 0u);
		EXPECT_EQ(dev->real_num_tx_queues, 256u);
		// Closing one makes room; every slot keeps a queue whose index is its place.
		files[100]->close();
		EXPECT_EQ(extra.setiff(IFF_TAP | IFF_MULTI_QUEUE | IFF_NO_PI, "mq0"), 0);
		struct tun_device *tun = tun_of(dev);
		// Closing file 100 leaves a gap in the middle of the array. Whatever fills it must have
		// its index updated, because the index is used to find the queue's slot.
		for (unsigned int i = 0; i < tun->queue_count; i++)
			EXPECT_EQ(tun->queues[i]->index, i);
		// extra holds a queue as well, so the interface disappears only when it is closed too.
		files.clear();
		extra.close();
		EXPECT_EQ(by_name("mq0"), nullptr);
	});
}

TEST(TunControl, CarrierNeedsAnAttachedQueue)
{
	run([](user_memory &um) {
		tun_nodes nodes;
		tun_file a(um, nodes), b(um, nodes);
		ASSERT_EQ(a.setiff(IFF_TUN | IFF_MULTI_QUEUE, "mqc"), 0);
		ASSERT_EQ(b.setiff(IFF_TUN | IFF_MULTI_QUEUE, "mqc"), 0);
		auto ifr = um.alloc<struct ifreq>();
		memset(ifr.k, 0, sizeof(struct ifreq));
		ifr->ifr_flags = IFF_DETACH_QUEUE;
		EXPECT_EQ(a.ioctl_arg(TUNSETQUEUE, (unsigned long)ifr.u), 0);
		// b is still attached, so it may switch the carrier off even though a is disabled.
		EXPECT_EQ(b.ioctl_int(TUNSETCARRIER, 0), 0);
		EXPECT_FALSE(netif_carrier_ok(b.dev()));
		// Leaves the interface alive with a's disabled queue as its only one, the state the next
		// request must be refused in.
		b.close();
		EXPECT_EQ(a.ioctl_int(TUNSETCARRIER, 1), -EPERM) << "the only queue is disabled";
		ifr->ifr_flags = IFF_ATTACH_QUEUE;
		EXPECT_EQ(a.ioctl_arg(TUNSETQUEUE, (unsigned long)ifr.u), 0);
		EXPECT_EQ(a.ioctl_int(TUNSETCARRIER, 1), 0);
		EXPECT_TRUE(netif_carrier_ok(a.dev()));
	});
}

TEST(TunControl, AnInterfaceOfAnotherOwnerNeedsTheCapability)
{
	run([](user_memory &um) {
		tun_nodes nodes;
		{
			tun_file f(um, nodes);
			ASSERT_EQ(f.setiff(IFF_TAP, "owned"), 0);
			// Owner and group are both set so that the rows below can get one right and the other
			// wrong.
			EXPECT_EQ(f.ioctl_arg(TUNSETOWNER, 1000), 0);
			EXPECT_EQ(f.ioctl_arg(TUNSETGROUP, 2000), 0);
			// All ones is the invalid id, which is refused; the owner stays 1000, as the matching
			// row below relies on.
			EXPECT_EQ(f.ioctl_arg(TUNSETOWNER, (unsigned long)-1), -EINVAL);
			// Keeps the interface after this block ends, so the rows can try to join it.
			EXPECT_EQ(f.ioctl_arg(TUNSETPERSIST, 1), 0);
		}
		// Both ids must match once both are set: 1000 with group 1001 is refused, and so is 1001
		// with group 2000. The last row matches neither and gets in through root's capability.
		struct row {
			uid_t uid;
			gid_t gid;
			long err;
		} rows[] = {{1001, 1001, -EPERM}, {1000, 1001, -EPERM}, {1001, 2000, -EPERM}, {1000, 2000, 0}, {0, 0, 0}};
		for (const row &r : rows) {
			// The identity changes before the file is opened, so open and TUNSETIFF both run as
			// the row's user.
			cred_test::become(r.uid, r.gid);
			{
				tun_file f(um, nodes);
				EXPECT_EQ(f.setiff(IFF_TAP, "owned"), r.err) << r.uid << ":" << r.gid;
				// Making an interface needs the capability in any case.
				if (r.err)
					EXPECT_EQ(f.setiff(IFF_TAP, "fresh"), -EPERM);
			}
			// Restored after the inner block has ended, so the next row starts from root, which
			// may switch to another identity.
			cred_test::become(0, 0);
		}
		tun_file f(um, nodes);
		ASSERT_EQ(f.setiff(IFF_TAP, "owned"), 0);
		// With persistence off, the interface goes away together with f, leaving nothing for later
		// tests.
		EXPECT_EQ(f.ioctl_arg(TUNSETPERSIST, 0), 0);
	});
}

TEST(TunControl, HeaderSizeAndOffloads)
{
	run([](user_memory &um) {
		tun_nodes nodes;
		tun_file f(um, nodes);
		ASSERT_EQ(f.setiff(IFF_TAP | IFF_VNET_HDR, "off0"), 0);
		auto v = um.alloc<int>();
		EXPECT_EQ(f.ioctl_arg(TUNGETVNETHDRSZ, (unsigned long)v.u), 0);
		// The basic virtio-net header is 10 bytes. It is both the default and the minimum, so 9
		// and 8 are refused while 10 and 12 are accepted.
		EXPECT_EQ(*v, 10);
		EXPECT_EQ(f.ioctl_int(TUNSETVNETHDRSZ, 9), -EINVAL);
		EXPECT_EQ(f.ioctl_int(TUNSETVNETHDRSZ, 8), -EINVAL);
		EXPECT_EQ(f.ioctl_int(TUNSETVNETHDRSZ, 10), 0);
		EXPECT_EQ(f.ioctl_int(TUNSETVNETHDRSZ, 12), 0);
		EXPECT_EQ(f.ioctl_arg(TUNGETVNETHDRSZ, (unsigned long)v.u), 0);
		EXPECT_EQ(*v, 12);
		// The setting is read back through its own request, so the pair is checked together.
		EXPECT_EQ(f.ioctl_int(TUNSETVNETLE, 1), 0);
		EXPECT_EQ(f.ioctl_arg(TUNGETVNETLE, (unsigned long)v.u), 0);
		EXPECT_EQ(*v, 1);

		// Segmentation needs checksumming, and ECN needs TSO4 or TSO6 beside it, hence the first
		// two refusals. The accepted rows run in sequence on one device: the third turns TSO on,
		// the fourth must turn it off again, and 0 clears them all.
		struct row {
			unsigned long arg;
			long err;
			netdev_features_t on, off;
		} rows[] = {
			{TUN_F_TSO4, -EINVAL, 0, 0},
			{TUN_F_CSUM | TUN_F_TSO_ECN, -EINVAL, 0, 0},
			{TUN_F_CSUM | TUN_F_TSO4 | TUN_F_UFO, 0, NETIF_F_HW_CSUM | NETIF_F_TSO, NETIF_F_TSO6 | NETIF_F_TSO_ECN},
			{TUN_F_CSUM | TUN_F_TSO6 | TUN_F_TSO_ECN, 0, NETIF_F_HW_CSUM | NETIF_F_TSO6 | NETIF_F_TSO_ECN,
			 NETIF_F_TSO},
			{0x20, -EINVAL, 0, 0},
			{0, 0, 0, NETIF_F_HW_CSUM | NETIF_F_TSO | NETIF_F_TSO6},
		};
		struct net_device *dev = f.dev();
		for (const row &r : rows) {
			// Snapshot taken per row, because a refused request must leave the features from the
			// previous row as they were.
			netdev_features_t before = dev->features;
			EXPECT_EQ(f.ioctl_arg(TUNSETOFFLOAD, r.arg), r.err) << r.arg;
			if (r.err) {
				EXPECT_EQ(dev->features, before) << r.arg << ": nothing changes";
				continue;
			}
			// Comparing with the whole mask requires each listed bit to be set; a plain truth test
			// would pass with just one of them.
			EXPECT_EQ(dev->features & r.on, r.on) << r.arg;
			EXPECT_EQ(dev->features & r.off, 0u) << r.arg;
			EXPECT_TRUE(dev->features & NETIF_F_SG) << "the others stay";
		}
	});
}

// TUNSETTXFILTER: up to eight exact addresses, the rest must be multicast and go to the
// hash; a unicast one past the eighth leaves the filter off.
TEST(TunControl, TransmitFilterTakesEightExactAddressesThenHashes)
{
	run([](user_memory &um) {
		tun_nodes nodes;
		tun_file f(um, nodes);
		ASSERT_EQ(f.setiff(IFF_TAP, "flt0"), 0);
		struct tun_device *tun = f.tun();
		// Builds the request by hand: flags in bytes 0 and 1, the address count in bytes 2 and 3,
		// then 6 bytes per address from offset 4. Nine addresses take 4 + 54 = 58 bytes.
		auto request = [&](std::vector<std::array<u8, 6>> addrs, u16 flags = 0) {
			auto b = um.alloc<u8>(4 + 6 * addrs.size());
			put_unaligned_le16(flags, b.k);
			put_unaligned_le16((u16)addrs.size(), b.k + 2);
			for (size_t i = 0; i < addrs.size(); i++)
				memcpy(b.k + 4 + 6 * i, addrs[i].data(), 6);
			return f.ioctl_arg(TUNSETTXFILTER, (unsigned long)b.u);
		};
		std::vector<std::array<u8, 6>> addrs;
		for (u8 i = 0; i < 8; i++)
			addrs.push_back({0x02, 0, 0, 0, 0, i});
		auto nine = addrs;
		nine.push_back({0x33, 0x33, 0, 0, 0, 1});
		// The result is the number of exact entries, so nine addresses give 8 and the multicast
		// one goes to the hash.
		EXPECT_EQ(request(nine), 8);
		EXPECT_EQ(tun->mac_filter.count, 8u);
		EXPECT_EQ(tun->mac_filter.mask[0], 0u);
		// The hash is 64 bits in two 32-bit words: bit 62 is word 62 / 32 = 1, bit 62 - 32 = 30.
		EXPECT_EQ(tun->mac_filter.mask[1], 1u << 30) << "bit 62 for 33:33:00:00:00:01";
		EXPECT_EQ(0, memcmp(tun->mac_filter.addr[7], addrs[7].data(), 6));
		auto unicast_ninth = addrs;
		unicast_ninth.push_back({0x02, 0, 0, 0, 0, 9});
		// The eight-entry filter was active before this call, so a count of 0 shows that it was
		// switched off and not left in place.
		EXPECT_EQ(request(unicast_ninth), 0);
		EXPECT_EQ(tun->mac_filter.count, 0u) << "off: nothing is filtered";
		// The same nine addresses, but now the hash accepts all multicast, so its words are filled
		// with ones.
		EXPECT_EQ(request(nine, TUN_FLT_ALLMULTI), 8);
		EXPECT_EQ(tun->mac_filter.mask[0], ~0u);
		EXPECT_EQ(request({}), 0);
		EXPECT_EQ(tun->mac_filter.count, 0u);
		tun_file t(um, nodes);
		ASSERT_EQ(t.setiff(IFF_TUN, "flt1"), 0);
		auto b = um.alloc<u8>(4);
		memset(b.k, 0, 4);
		EXPECT_EQ(t.ioctl_arg(TUNSETTXFILTER, (unsigned long)b.u), -EINVAL) << "TAP only";
	});
}

TEST(TunControl, TheLinkKindRefusesCreationAndDescribesTheInterface)
{
	run([](user_memory &um) {
		rtnl_test::client c(um);
		// A well-formed request with a name and a kind, so the refusal can come only from the kind
		// itself.
		rtnl_test::reply r = c.link(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL, rtnl_test::ifi(), [](nl_test::msg_builder &m) {
			m.str(IFLA_IFNAME, "made");
			m.nest(IFLA_LINKINFO).str(IFLA_INFO_KIND, "tun").end_nest();
		});
		EXPECT_EQ(r.err, -EOPNOTSUPP);
		EXPECT_EQ(r.text, "tun/tap creation via rtnetlink is not supported.");
		tun_nodes nodes;
		tun_file a(um, nodes), b(um, nodes);
		ASSERT_EQ(a.setiff(IFF_TAP | IFF_MULTI_QUEUE | IFF_VNET_HDR, "desc0"), 0);
		ASSERT_EQ(b.setiff(IFF_TAP | IFF_MULTI_QUEUE | IFF_VNET_HDR, "desc0"), 0);
		EXPECT_EQ(a.ioctl_arg(TUNSETOWNER, 5), 0);
		// Asks for the interface by index and unpacks two levels: the link info with the kind,
		// then the data specific to it.
		rtnl_test::reply got = c.link(RTM_GETLINK, 0, rtnl_test::ifi(a.dev()->ifindex));
		ASSERT_EQ(got.msgs.size(), 1u);
		auto info = nl_test::attrs_of(rtnl_test::link_attrs(got.msgs[0])[IFLA_LINKINFO]);
		EXPECT_EQ(nl_test::as_str(info[IFLA_INFO_KIND]), "tun");
		auto data = nl_test::attrs_of(info[IFLA_INFO_DATA]);
		// Flags and type travel as single bytes, so they are compared as one-element vectors;
		// owner and queue counts are 32-bit.
		EXPECT_EQ(data[IFLA_TUN_TYPE], std::vector<u8>{IFF_TAP});
		EXPECT_EQ(nl_test::as_u32(data[IFLA_TUN_OWNER]), 5u);
		EXPECT_FALSE(data.count(IFLA_TUN_GROUP)) << "only when set";
		// Set to 1 because IFF_NO_PI was not given when the interface was made.
		EXPECT_EQ(data[IFLA_TUN_PI], std::vector<u8>{1});
		EXPECT_EQ(data[IFLA_TUN_VNET_HDR], std::vector<u8>{1});
		EXPECT_EQ(data[IFLA_TUN_PERSIST], std::vector<u8>{0});
		EXPECT_EQ(data[IFLA_TUN_MULTI_QUEUE], std::vector<u8>{1});
		EXPECT_EQ(nl_test::as_u32(data[IFLA_TUN_NUM_QUEUES]), 2u);
		EXPECT_EQ(nl_test::as_u32(data[IFLA_TUN_NUM_DISABLED_QUEUES]), 0u);
	});
}

} // namespace

namespace {

// The 32-bit entry reads and writes back a 32-byte interface request, never the 40 bytes of
// the native one.
TEST(TunControl, The32BitEntryPassesA32ByteRequest)
{
	run([](user_memory &um) {
		tun_nodes nodes;
		tun_file f(um, nodes);
		// Thirty-two bytes of request and 16 of guard. The guard keeps its 0x5a pattern, so a
		// write of the native 40 bytes would alter offsets 32 to 39.
		auto ifr = um.alloc<u8>(48);
		memset(ifr.k, 0x5a, 48);
		memset(ifr.k, 0, 32);
		// The name fills the first 16 bytes and the flags follow at offset 16, the same place in
		// both layouts.
		put_unaligned_le16(IFF_TAP | IFF_NO_PI, ifr.k + 16);
		struct file *file = f.file();
		// Calls the 32-bit entry directly on the file's operations, since the fixture's own ioctl
		// helpers are not the path under test.
		EXPECT_EQ(file->f_op->compat_ioctl(file, TUNSETIFF, (unsigned long)ifr.u), 0);
		EXPECT_STREQ((const char *)ifr.k, "tap0");
		for (int i = 32; i < 48; i++)
			EXPECT_EQ(ifr.k[i], 0x5a) << i << ": past the 32-bit request";
		auto feat = um.alloc<unsigned int>();
		EXPECT_EQ(file->f_op->compat_ioctl(file, TUNGETFEATURES, (unsigned long)feat.u), 0);
		EXPECT_EQ(*feat, 0x7133u);
	});
}

} // namespace

namespace {

std::string tun_file_text(struct net_device *dev, const char *name)
{
	// Looks only in the first attribute group, so it depends on the driver's group coming before
	// the statistics.
	const struct attribute_group *g = dev->dev.groups[0];
	for (struct attribute **a = g->attrs; *a; a++) {
		if (strcmp((*a)->name, name))
			continue;
		// The list holds generic attributes, and show belongs to the device attribute around each
		// one, so container_of steps back to it.
		auto *attr = container_of(*a, struct device_attribute, attr);
		char page[64];
		ssize_t n = attr->show(&dev->dev, attr, page);
		// show returns the length written, and the string is built from exactly that many bytes. A
		// name that is not found gives "missing", which no expected value matches.
		return n < 0 ? "error" : std::string(page, (size_t)n);
	}
	return "missing";
}

} // namespace

TEST(TunControl, TheInterfaceShowsItsFlagsOwnerAndGroupInItsClassDirectory)
{
	run([](user_memory &um) {
		tun_nodes nodes;
		tun_file f(um, nodes);
		ASSERT_EQ(f.setiff(IFF_TUN | IFF_NO_PI, "tun0"), 0);
		struct net_device *dev = f.dev();
		ASSERT_NE(dev, nullptr);
		// The driver's group comes first, then the statistics.
		EXPECT_STREQ(dev->dev.groups[1]->name, "statistics");
		// IFF_TUN is 0x0001 and IFF_NO_PI is 0x1000, the two flags given to setiff.
		EXPECT_EQ(tun_file_text(dev, "tun_flags"), "0x1001\n");
		// No owner or group has been set yet, and each reads as -1 until its own request changes
		// it.
		EXPECT_EQ(tun_file_text(dev, "owner"), "-1\n");
		EXPECT_EQ(tun_file_text(dev, "group"), "-1\n");
		EXPECT_EQ(f.ioctl_arg(TUNSETOWNER, 1000), 0);
		EXPECT_EQ(f.ioctl_arg(TUNSETGROUP, 2000), 0);
		EXPECT_EQ(tun_file_text(dev, "owner"), "1000\n");
		EXPECT_EQ(tun_file_text(dev, "group"), "2000\n");
	});
}
