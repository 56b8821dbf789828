// Open and close, interface flags as user space changes and sees them, and the shared
// promiscuous and all-multicast counts.
#include <string>
#include <vector>

#include "dev_fixture.h"

#include <ombri/errno.h>

namespace {

using namespace dev_test;
using strings = std::vector<std::string>;

TEST(DevOpen, OpenAndItsRefusals)
{
	net_test::run_in_task([] {
		script s;
		struct net_device *dev = registered("t0", &s);
		event_log log;
		ASSERT_EQ(register_netdevice_notifier(&log.nb), 0);
		// Drops the replay of lo and t0, and the next line the driver calls made by registration,
		// so that the checks below see only what opening causes.
		log.take();
		take_driver_calls();
		rtnl_lock();
		// The driver refuses: down again, only PRE_UP was sent.
		s.open_err = -EIO;
		EXPECT_EQ(dev_open(dev, nullptr), -EIO);
		EXPECT_FALSE(netif_running(dev));
		EXPECT_FALSE(dev->flags & IFF_UP);
		EXPECT_EQ(log.take(), (strings{"NETDEV_PRE_UP t0"}));
		// A subscriber refuses PRE_UP: the driver is not asked.
		log.refuse_event = NETDEV_PRE_UP;
		log.refuse_dev = "t0";
		log.refuse_err = -EPERM;
		take_driver_calls();
		EXPECT_EQ(dev_open(dev, nullptr), -EPERM);
		// No driver call at all proves the order: PRE_UP goes to the subscribers first, then the
		// driver's open runs, and NETDEV_UP follows only when that succeeded.
		EXPECT_TRUE(take_driver_calls().empty());
		// Event 0 matches nothing that is sent, so this switches the refusal off.
		log.refuse_event = 0;
		s.open_err = 0;
		log.take();
		EXPECT_EQ(dev_open(dev, nullptr), 0);
		EXPECT_TRUE(netif_running(dev));
		EXPECT_EQ(log.take(), (strings{"NETDEV_PRE_UP t0", "NETDEV_UP t0"}));
		// Already up: nothing.
		EXPECT_EQ(dev_open(dev, nullptr), 0);
		EXPECT_TRUE(log.take().empty());
		// Not present: no device to open.
		dev_close(dev);
		// The device was closed just before because dev_open answers 0 for one that is already up,
		// which would hide this refusal.
		clear_bit(__LINK_STATE_PRESENT, &dev->state);
		EXPECT_EQ(dev_open(dev, nullptr), -ENODEV);
		set_bit(__LINK_STATE_PRESENT, &dev->state);
		rtnl_unlock();
		ASSERT_EQ(unregister_netdevice_notifier(&log.nb), 0);
		gone({dev});
	});
}

TEST(DevOpen, ClosingManySkipsThoseDown)
{
	net_test::run_in_task([] {
		script s0, s1, s2;
		struct net_device *a = registered("t0", &s0), *b = registered("t1", &s1), *c = registered("t2", &s2);
		rtnl_lock();
		ASSERT_EQ(dev_open(a, nullptr), 0);
		// t1 stays closed and sits between the two open devices in the list below, so skipping it
		// must not end the walk.
		ASSERT_EQ(dev_open(c, nullptr), 0);
		rtnl_unlock();
		event_log log;
		ASSERT_EQ(register_netdevice_notifier(&log.nb), 0);
		log.take();
		take_driver_calls();
		LIST_HEAD(head);
		rtnl_lock();
		list_add_tail(&a->close_list, &head);
		list_add_tail(&b->close_list, &head);
		list_add_tail(&c->close_list, &head);
		// Passing true also takes the devices off the list, including t1, which needed no closing.
		// That matters here because head lives on this stack frame and the devices' close_list
		// links must not point to it afterwards.
		dev_close_many(&head, true);
		rtnl_unlock();
		EXPECT_TRUE(list_empty(&head));
		// The events come grouped by phase, not by device: GOING_DOWN for both devices, then DOWN
		// for both.
		EXPECT_EQ(log.take(), (strings{"NETDEV_GOING_DOWN t0", "NETDEV_GOING_DOWN t2", "NETDEV_DOWN t0",
					       "NETDEV_DOWN t2"}));
		EXPECT_EQ(take_driver_calls(), (strings{"stop t0", "stop t2"}));
		for (auto *d : {a, b, c}) {
			EXPECT_FALSE(d->flags & IFF_UP) << d->name;
			EXPECT_FALSE(netif_running(d)) << d->name;
		}
		ASSERT_EQ(unregister_netdevice_notifier(&log.nb), 0);
		gone({a, b, c});
	});
}

TEST(DevOpen, PromiscuityIsCountedPerUser)
{
	net_test::run_in_task([] {
		script s;
		struct net_device *dev = registered("t0", &s);
		rtnl_lock();
		ASSERT_EQ(dev_open(dev, nullptr), 0);
		// Only the steps between 0 and 1 change IFF_PROMISC and write a log line. The count runs
		// 1, 2, 1, 0, so the second user and the first one to leave pass silently.
		const struct {
			int inc;
			unsigned int count;
			bool promisc;
			const char *logged;
		} steps[] = {
			{1, 1, true, "device t0 entered promiscuous mode\n"},
			{1, 2, true, nullptr},
			{-1, 1, true, nullptr},
			{-1, 0, false, "device t0 left promiscuous mode\n"},
		};
		for (const auto &st : steps) {
			std::string out = vfs_test::captured([&] { EXPECT_EQ(dev_set_promiscuity(dev, st.inc), 0); });
			EXPECT_EQ(dev->promiscuity, st.count);
			// The double negation turns the masked bit into 0 or 1; the bare mask value would not
			// compare equal to true.
			EXPECT_EQ(!!(dev->flags & IFF_PROMISC), st.promisc) << st.count;
			if (st.logged)
				EXPECT_NE(out.find(st.logged), std::string::npos) << out;
			else
				EXPECT_EQ(out.find("promiscuous mode"), std::string::npos) << out;
		}
		// The count at its roof: refused, nothing changed.
		dev->promiscuity = ~0U;
		// With the flag clear beforehand, the check after the refused call can tell that the call
		// did not leave it set.
		dev->flags &= ~IFF_PROMISC;
		// One more user would wrap the count from 4294967295 to 0, the value that means nobody is
		// asking, so the call has to fail instead.
		std::string out = vfs_test::captured([&] { EXPECT_EQ(dev_set_promiscuity(dev, 1), -EOVERFLOW); });
		EXPECT_EQ(dev->promiscuity, ~0U);
		EXPECT_FALSE(dev->flags & IFF_PROMISC);
		EXPECT_NE(out.find("t0: promiscuity touches roof, set promiscuity failed."), std::string::npos);
		// The count was written by hand and no users stand behind it, so it is reset by hand too
		// before the device goes.
		dev->promiscuity = 0;
		// The same for all-multicast, without a log line.
		EXPECT_EQ(dev_set_allmulti(dev, 1), 0);
		EXPECT_TRUE(dev->flags & IFF_ALLMULTI);
		EXPECT_EQ(dev_set_allmulti(dev, -1), 0);
		EXPECT_FALSE(dev->flags & IFF_ALLMULTI);
		dev->allmulti = ~0U;
		EXPECT_EQ(dev_set_allmulti(dev, 1), -EOVERFLOW);
		EXPECT_EQ(dev->allmulti, ~0U);
		dev->allmulti = 0;
		rtnl_unlock();
		gone({dev});
	});
}

TEST(DevOpen, UserSpaceAsksForPromiscuityOnce)
{
	net_test::run_in_task([] {
		script s;
		struct net_device *dev = registered("t0", &s);
		rtnl_lock();
		ASSERT_EQ(dev_change_flags(dev, IFF_UP, nullptr), 0);
		EXPECT_TRUE(netif_running(dev));
		// Starting from the reported flags and adding one bit keeps IFF_UP in the request; without
		// it the call would close the device.
		unsigned int promisc = dev_get_flags(dev) | IFF_PROMISC;
		EXPECT_EQ(dev_change_flags(dev, promisc, nullptr), 0);
		EXPECT_EQ(dev_change_flags(dev, promisc, nullptr), 0);
		// User space's wish is a bit, not a count: the first request takes one share, and the
		// second asks for what is already set and adds nothing.
		EXPECT_EQ(dev->promiscuity, 1u);
		EXPECT_TRUE(dev_get_flags(dev) & IFF_PROMISC);
		// Another user's share stays when user space lets go.
		EXPECT_EQ(dev_set_promiscuity(dev, 1), 0);
		EXPECT_EQ(dev_change_flags(dev, promisc & ~IFF_PROMISC, nullptr), 0);
		// The count went from 1 to 2 with the other user and back to 1 now. The device stays
		// promiscuous, while dev_get_flags reports only the bit user space asked for.
		EXPECT_EQ(dev->promiscuity, 1u);
		EXPECT_TRUE(dev->flags & IFF_PROMISC);
		EXPECT_FALSE(dev_get_flags(dev) & IFF_PROMISC) << "user space's own bit";
		EXPECT_EQ(dev_set_promiscuity(dev, -1), 0);
		rtnl_unlock();
		gone({dev});
	});
}

TEST(DevOpen, FlagChangesKeepVolatileFlags)
{
	net_test::run_in_task([] {
		script s;
		struct net_device *dev = registered("t0", &s);
		event_log log;
		ASSERT_EQ(register_netdevice_notifier(&log.nb), 0);
		rtnl_lock();
		ASSERT_EQ(dev_open(dev, nullptr), 0);
		dev->flags |= IFF_RUNNING | IFF_BROADCAST;
		log.take();
		// The rows run one after another on the same device, so each starts from the flags the row
		// before left. IFF_NOARP, set by the third row, is gone after the fourth because that one
		// does not ask for it.
		const struct {
			unsigned int asked;
			unsigned int want;
		} cases[] = {
			// Clearing IFF_RUNNING or IFF_BROADCAST, setting IFF_LOOPBACK: no change.
			{IFF_UP, IFF_UP | IFF_RUNNING | IFF_BROADCAST},
			{IFF_UP | IFF_RUNNING | IFF_BROADCAST | IFF_LOOPBACK, IFF_UP | IFF_RUNNING | IFF_BROADCAST},
			// A user-settable flag goes through.
			{IFF_UP | IFF_NOARP, IFF_UP | IFF_RUNNING | IFF_BROADCAST | IFF_NOARP},
			{IFF_UP | IFF_DEBUG | IFF_MULTICAST, IFF_UP | IFF_RUNNING | IFF_BROADCAST | IFF_DEBUG | IFF_MULTICAST},
		};
		for (const auto &c : cases) {
			EXPECT_EQ(dev_change_flags(dev, c.asked, nullptr), 0);
			EXPECT_EQ(dev->flags, c.want) << std::hex << c.asked;
		}
		// Only the change of user-settable flags is announced, with the bits that changed.
		EXPECT_EQ(log.take(), (strings{"NETDEV_CHANGE t0", "NETDEV_CHANGE t0"}));
		// Taking IFF_UP away closes the device.
		EXPECT_EQ(dev_change_flags(dev, 0, nullptr), 0);
		EXPECT_FALSE(netif_running(dev));
		// IFF_DEBUG and IFF_MULTICAST are dropped by the same request, yet no NETDEV_CHANGE comes,
		// as the device is no longer up.
		EXPECT_EQ(log.take(), (strings{"NETDEV_GOING_DOWN t0", "NETDEV_DOWN t0"}));
		rtnl_unlock();
		ASSERT_EQ(unregister_netdevice_notifier(&log.nb), 0);
		gone({dev});
	});
}

TEST(DevOpen, ReportedFlags)
{
	net_test::run_in_task([] {
		script s;
		struct net_device *dev = registered("t0", &s);
		// A closed device shows none of these bits, whatever its link state. On an open one,
		// IFF_RUNNING follows operstate, where UP and UNKNOWN both count, while IFF_LOWER_UP
		// follows the carrier and IFF_DORMANT the dormant bit. The fourth row is therefore running
		// without a carrier, and the last has a carrier without running.
		const struct {
			bool up;
			unsigned char operstate;
			bool carrier;
			bool dormant;
			unsigned int shown;
		} cases[] = {
			{false, IF_OPER_UP, true, true, 0},
			{false, IF_OPER_UNKNOWN, true, false, 0},
			{true, IF_OPER_UP, true, false, IFF_UP | IFF_RUNNING | IFF_LOWER_UP},
			{true, IF_OPER_UNKNOWN, false, false, IFF_UP | IFF_RUNNING},
			{true, IF_OPER_DOWN, false, false, IFF_UP},
			{true, IF_OPER_DORMANT, true, true, IFF_UP | IFF_LOWER_UP | IFF_DORMANT},
		};
		rtnl_lock();
		for (const auto &c : cases) {
			if (c.up)
				ASSERT_EQ(dev_open(dev, nullptr), 0);
			else
				dev_close(dev);
			// Written after the open or close, so the row's value is the one in place when the
			// flags are read.
			dev->operstate = c.operstate;
			// Stored bits that are only reported never show from the store.
			dev->flags |= IFF_RUNNING | IFF_LOWER_UP | IFF_DORMANT;
			// The state bit is inverted: set means there is no carrier.
			if (c.carrier)
				clear_bit(__LINK_STATE_NOCARRIER, &dev->state);
			else
				set_bit(__LINK_STATE_NOCARRIER, &dev->state);
			if (c.dormant)
				set_bit(__LINK_STATE_DORMANT, &dev->state);
			else
				clear_bit(__LINK_STATE_DORMANT, &dev->state);
			EXPECT_EQ(dev_get_flags(dev), c.shown) << c.up << " " << (int)c.operstate;
			// Takes the planted bits out again so that the next row's open or close starts without
			// them.
			dev->flags &= ~(IFF_RUNNING | IFF_LOWER_UP | IFF_DORMANT);
		}
		dev_close(dev);
		// The last row leaves the dormant bit set.
		clear_bit(__LINK_STATE_DORMANT, &dev->state);
		rtnl_unlock();
		gone({dev});
	});
}

} // namespace
