// Renaming devices: refused while running, patterns and taken names, the roll-back when a
// subscriber refuses, and the hash that finds the device under its new name only.
#include <string>
#include <vector>

#include "dev_fixture.h"

#include <ombri/errno.h>
#include <ombri/kernfs.h>

namespace {

using namespace dev_test;
using strings = std::vector<std::string>;

TEST(DevRename, RulesAndRollBack)
{
	net_test::run_in_task([] {
		script s0, s1, s2;
		struct net_device *a = registered("r0", &s0), *b = registered("r1", &s1), *up = registered("u0", &s2);
		event_log log;
		ASSERT_EQ(register_netdevice_notifier(&log.nb), 0);
		rtnl_lock();
		ASSERT_EQ(netdev_upper_dev_link(a, up, nullptr), 0);
		const struct {
			const char *asked;
			int err;
			const char *name;
		} cases[] = {
			{"r0", 0, "r0"},  {"r1", -EEXIST, "r0"}, {"r%d", 0, "r2"},  {"a/b", -EINVAL, "r2"},
			{"", -EINVAL, "r2"}, {"r%d%d", -EINVAL, "r2"}, {"x0", 0, "x0"},
		};
		for (const auto &c : cases) {
			EXPECT_EQ(dev_change_name(a, c.asked), c.err) << c.asked;
			EXPECT_STREQ(a->name, c.name) << c.asked;
		}
		EXPECT_EQ(__dev_get_by_name(&init_net, "x0"), a);
		EXPECT_EQ(__dev_get_by_name(&init_net, "r0"), nullptr);
		EXPECT_EQ(__dev_get_by_name(&init_net, "r2"), nullptr);
		EXPECT_EQ(a->name_assign_type, NET_NAME_RENAMED);
		// The upper device's link follows the name.
		struct kernfs_node *kn = kernfs_find_and_get(up->dev.kobj.sd, "lower_x0");
		EXPECT_NE(kn, nullptr);
		kernfs_put(kn);
		// A subscriber refuses: the old name comes back, announced again.
		log.take();
		log.refuse_event = NETDEV_CHANGENAME;
		log.refuse_dev = "y0";
		log.refuse_err = -EPERM;
		EXPECT_EQ(dev_change_name(a, "y0"), -EPERM);
		EXPECT_STREQ(a->name, "x0");
		EXPECT_EQ(log.take(), (strings{"NETDEV_CHANGENAME y0", "NETDEV_CHANGENAME x0"}));
		EXPECT_EQ(__dev_get_by_name(&init_net, "x0"), a);
		EXPECT_EQ(__dev_get_by_name(&init_net, "y0"), nullptr);
		log.refuse_event = 0;
		// Running: refused, unless the device allows it.
		ASSERT_EQ(dev_open(b, nullptr), 0);
		EXPECT_EQ(dev_change_name(b, "z0"), -EBUSY);
		b->priv_flags |= IFF_LIVE_RENAME_OK;
		EXPECT_EQ(dev_change_name(b, "z0"), 0);
		netdev_upper_dev_unlink(a, up);
		rtnl_unlock();
		ASSERT_EQ(unregister_netdevice_notifier(&log.nb), 0);
		gone({a, b, up});
	});
}

} // namespace

namespace {

TEST(DevBootSettings, NetdevOptionsFillTheTable)
{
	net_test::run_in_task([] {
		char first[] = "9,0x300,0xd0000,0xd4000,eth5";
		EXPECT_EQ(netdev_boot_setup(first), 1);
		// Numbers alone name no device.
		char nameless[] = "5,0x280";
		EXPECT_EQ(netdev_boot_setup(nameless), 0);
		script s;
		struct net_device *dev = new_device("eth5", &s);
		EXPECT_EQ(netdev_boot_setup_check(dev), 1);
		EXPECT_EQ(dev->irq, 9);
		EXPECT_EQ(dev->base_addr, 0x300u);
		EXPECT_EQ(dev->mem_start, 0xd0000u);
		EXPECT_EQ(dev->mem_end, 0xd4000u);
		EXPECT_EQ(netdev_boot_base("eth", 5), 0x300u);
		EXPECT_EQ(netdev_boot_base("eth", 6), 0u);
		free_netdev(dev);
		// Eight entries in all: the ninth name finds no room.
		for (int i = 1; i < 8; i++) {
			std::string v = "1,0x" + std::to_string(i) + "00,0,0,b" + std::to_string(i);
			EXPECT_EQ(netdev_boot_setup(v.data()), 1) << i;
		}
		char ninth[] = "1,0x900,0,0,b8";
		EXPECT_EQ(netdev_boot_setup(ninth), 0);
		EXPECT_EQ(netdev_boot_base("b", 7), 0x700u);
		EXPECT_EQ(netdev_boot_base("b", 8), 0u);
		// A registered device of that name has probed for itself.
		struct net_device *b7 = registered("b7", &s);
		EXPECT_EQ(netdev_boot_base("b", 7), 1u);
		gone({b7});
	});
}

} // namespace
