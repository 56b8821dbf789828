// Stacked devices and namespace moves: loops, the depth limit, one master, the sysfs links
// only within a namespace; moves into the device's own namespace, names taken there, and
// what a dying namespace does with its devices.
#include <string>
#include <vector>

#include "dev_fixture.h"

#include <ombri/errno.h>
#include <ombri/kernfs.h>

namespace {

using namespace dev_test;
using strings = std::vector<std::string>;

bool has_link(struct net_device *dev, const char *name)
{
	struct kernfs_node *kn = kernfs_find_and_get(dev->dev.kobj.sd, name);
	if (!kn)
		return false;
	kernfs_put(kn);
	return true;
}

TEST(DevStack, LoopsDepthAndMasters)
{
	net_test::run_in_task([] {
		script s[10];
		struct net_device *d[10];
		for (int i = 0; i < 10; i++)
			d[i] = registered(("s" + std::to_string(i)).c_str(), &s[i]);
		rtnl_lock();
		EXPECT_EQ(netdev_upper_dev_link(d[0], d[0], nullptr), -EBUSY);
		// A stack of eight: s0 under s1 under ... s7.
		for (int i = 0; i < 7; i++)
			ASSERT_EQ(netdev_upper_dev_link(d[i], d[i + 1], nullptr), 0) << i;
		EXPECT_EQ(d[0]->upper_level, 8);
		EXPECT_EQ(d[7]->lower_level, 8);
		EXPECT_EQ(d[3]->upper_level, 5);
		EXPECT_EQ(d[3]->lower_level, 4);
		EXPECT_TRUE(netdev_has_upper_dev(d[0], d[7]));
		EXPECT_FALSE(netdev_has_upper_dev(d[7], d[0]));
		// Closing the loop, a ninth on top, the same pair again.
		EXPECT_EQ(netdev_upper_dev_link(d[7], d[0], nullptr), -EBUSY);
		EXPECT_EQ(netdev_upper_dev_link(d[7], d[8], nullptr), -EMLINK);
		EXPECT_EQ(netdev_upper_dev_link(d[0], d[1], nullptr), -EEXIST);
		// One master per device, first in its list.
		ASSERT_EQ(netdev_master_upper_dev_link(d[9], d[8], nullptr, nullptr, nullptr), 0);
		EXPECT_EQ(netdev_master_upper_dev_get(d[9]), d[8]);
		EXPECT_EQ(netdev_master_upper_dev_link(d[9], d[8], nullptr, nullptr, nullptr), -EEXIST);
		EXPECT_EQ(netdev_master_upper_dev_link(d[9], d[6], nullptr, nullptr, nullptr), -EBUSY);
		EXPECT_TRUE(has_link(d[9], "master"));
		EXPECT_TRUE(has_link(d[9], "upper_s8"));
		EXPECT_TRUE(has_link(d[8], "lower_s9"));
		netdev_upper_dev_unlink(d[9], d[8]);
		EXPECT_FALSE(has_link(d[9], "master"));
		EXPECT_FALSE(has_link(d[8], "lower_s9"));
		EXPECT_EQ(netdev_master_upper_dev_get(d[9]), nullptr);
		// Unlinking the middle recomputes both halves.
		netdev_upper_dev_unlink(d[3], d[4]);
		EXPECT_EQ(d[0]->upper_level, 4);
		EXPECT_EQ(d[7]->lower_level, 4);
		for (int i = 0; i < 7; i++)
			if (i != 3)
				netdev_upper_dev_unlink(d[i], d[i + 1]);
		std::string out = vfs_test::captured([&] { netdev_upper_dev_unlink(d[0], d[1]); });
		EXPECT_NE(out.find("Adjacency does not exist for device s0 from s1\n"), std::string::npos) << out;
		rtnl_unlock();
		gone({d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7], d[8], d[9]});
	});
}

TEST(DevStack, NoLinksAcrossNamespaces)
{
	net_test::run_in_task([] {
		struct net *other = net_test::new_net("other");
		script s0, s1;
		struct net_device *low = registered("s0", &s0), *up = registered("s1", &s1, other);
		rtnl_lock();
		ASSERT_EQ(netdev_upper_dev_link(low, up, nullptr), 0);
		EXPECT_TRUE(netdev_has_upper_dev(low, up));
		EXPECT_FALSE(has_link(low, "upper_s1"));
		EXPECT_FALSE(has_link(up, "lower_s0"));
		// Moved into the upper device's namespace, the pair gets its links; moved back, loses them.
		ASSERT_EQ(dev_change_net_namespace(low, other, nullptr), 0);
		EXPECT_TRUE(has_link(low, "upper_s1"));
		EXPECT_TRUE(has_link(up, "lower_s0"));
		ASSERT_EQ(dev_change_net_namespace(low, &init_net, nullptr), 0);
		EXPECT_FALSE(has_link(low, "upper_s1"));
		EXPECT_FALSE(has_link(up, "lower_s0"));
		netdev_upper_dev_unlink(low, up);
		rtnl_unlock();
		gone({low, up});
		put_net(other);
		net_test::flush_cleanup();
	});
}

TEST(DevNetns, Moves)
{
	net_test::run_in_task([] {
		struct net *other = net_test::new_net("other");
		script s0, s1, s2, s3;
		struct net_device *a = registered("m0", &s0), *there = registered("m0", &s1, other);
		struct net_device *local = registered("m1", &s2);
		local->features |= NETIF_F_NETNS_LOCAL;
		event_log log;
		ASSERT_EQ(register_netdevice_notifier(&log.nb), 0);
		log.take();
		rtnl_lock();
		EXPECT_EQ(dev_change_net_namespace(a, &init_net, nullptr), 0);
		EXPECT_TRUE(log.take().empty());
		EXPECT_EQ(dev_change_net_namespace(local, other, nullptr), -EINVAL);
		EXPECT_EQ(dev_change_net_namespace(a, other, nullptr), -EEXIST);
		EXPECT_EQ(dev_net(a), &init_net);
		EXPECT_EQ(dev_change_net_namespace(a, other, "m%d"), 0);
		EXPECT_EQ(dev_net(a), other);
		EXPECT_STREQ(a->name, "m1");
		EXPECT_EQ(__dev_get_by_name(other, "m1"), a);
		EXPECT_EQ(__dev_get_by_name(&init_net, "m0"), nullptr);
		EXPECT_EQ(log.take(), (strings{"NETDEV_UNREGISTER m1", "NETDEV_REGISTER m1"}));
		// Its directory now belongs to the view of the namespace it entered.
		EXPECT_EQ(a->dev.kobj.sd->ns, other);
		EXPECT_STREQ(dev_name(&a->dev), "m1");
		rtnl_unlock();
		ASSERT_EQ(unregister_netdevice_notifier(&log.nb), 0);
		gone({a, there, local});
		put_net(other);
		net_test::flush_cleanup();
	});
}

// The namespace's exit runs from its cleanup work; the devices it unregisters are freed by
// their own destructor, as a driver that lets the core free it asks.
void self_freeing_setup(struct net_device *dev)
{
	test_setup(dev);
	dev->needs_free_netdev = true;
}

TEST(DevNetns, ADyingNamespaceSendsPhysicalDevicesHome)
{
	net_test::run_in_task([] {
		const struct {
			bool dev7_taken;
			const char *home_name;
		} cases[] = {{false, "dev7"}, {true, "dev0"}};
		for (const auto &c : cases) {
			struct net *net = net_test::new_net("dying");
			script s_same, s_taken, s_phys, s_l0, s_l1;
			// Its name is taken at home, so it comes back under the fallback name.
			struct net_device *same = registered("p0", &s_same);
			struct net_device *taken = nullptr;
			if (c.dev7_taken)
				taken = registered("dev7", &s_taken);
			struct net_device *phys = new_device("p0", &s_phys);
			phys->ifindex = 7;
			dev_net_set(phys, net);
			rtnl_lock();
			ASSERT_EQ(register_netdevice(phys), 0);
			rtnl_unlock();
			struct net_device *l0 = new_device("l0", &s_l0, self_freeing_setup);
			struct net_device *l1 = new_device("l1", &s_l1, self_freeing_setup);
			for (auto *l : {l0, l1}) {
				l->features |= NETIF_F_NETNS_LOCAL;
				dev_net_set(l, net);
				rtnl_lock();
				ASSERT_EQ(register_netdevice(l), 0);
				rtnl_unlock();
			}
			take_driver_calls();
			put_net(net);
			net_test::flush_cleanup();
			EXPECT_EQ(dev_net(phys), &init_net);
			EXPECT_STREQ(phys->name, c.home_name);
			rtnl_lock();
			EXPECT_EQ(__dev_get_by_name(&init_net, c.home_name), phys);
			rtnl_unlock();
			// The local ones went with the namespace, newest first.
			strings calls = take_driver_calls();
			strings uninits;
			for (auto &call : calls)
				if (call.rfind("uninit", 0) == 0)
					uninits.push_back(call);
			EXPECT_EQ(uninits, (strings{"uninit l1", "uninit l0"}));
			if (taken)
				gone({phys, taken, same});
			else
				gone({phys, same});
		}
	});
}

} // namespace
