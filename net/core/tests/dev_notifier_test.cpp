// The device notifier chain: replays to subscribers that come and go, refusals, and the
// events' names.
#include <string>
#include <vector>

#include "dev_fixture.h"

#include <ombri/errno.h>

namespace {

using dev_test::event_log;
using dev_test::listed_devices;
using strings = std::vector<std::string>;

TEST(DevNotifier, SubscribingReplaysEachDeviceInListOrder)
{
	net_test::run_in_task([] {
		listed_devices l;
		// Only t0 carries IFF_UP, so the replay sends NETDEV_UP for it alone, and leaving the
		// chain sends it GOING_DOWN and DOWN before UNREGISTER. t1 stays down and gets just the
		// REGISTER and UNREGISTER pair.
		l.add("t0", 40)->flags = IFF_UP;
		l.add("t1", 41);
		event_log log;
		ASSERT_EQ(register_netdevice_notifier(&log.nb), 0);
		// "lo", made with the namespace, is replayed first.
		EXPECT_EQ(log.take(), (strings{"NETDEV_REGISTER lo", "NETDEV_REGISTER t0", "NETDEV_UP t0", "NETDEV_REGISTER t1"}));
		rtnl_lock();
		call_netdevice_notifiers(NETDEV_FEAT_CHANGE, l.devs[1]);
		call_netdevice_notifiers_mtu(NETDEV_CHANGEMTU, l.devs[0], 1400);
		rtnl_unlock();
		// Each take() returns what came since the previous one, so the replayed events do not show
		// up again here.
		EXPECT_EQ(log.take(), (strings{"NETDEV_FEAT_CHANGE t1", "NETDEV_CHANGEMTU t0"}));
		EXPECT_EQ(log.mtus, (std::vector<u32>{1400}));
		ASSERT_EQ(unregister_netdevice_notifier(&log.nb), 0);
		EXPECT_EQ(log.take(), (strings{"NETDEV_UNREGISTER lo", "NETDEV_GOING_DOWN t0", "NETDEV_DOWN t0",
					       "NETDEV_UNREGISTER t0", "NETDEV_UNREGISTER t1"}));
		// Off the chain, nothing reaches it; leaving twice is an error.
		rtnl_lock();
		call_netdevice_notifiers(NETDEV_FEAT_CHANGE, l.devs[0]);
		rtnl_unlock();
		EXPECT_TRUE(log.take().empty());
		EXPECT_EQ(unregister_netdevice_notifier(&log.nb), -ENOENT);
	});
}

TEST(DevNotifier, ARefusedReplayIsRolledBack)
{
	net_test::run_in_task([] {
		listed_devices l;
		l.add("t0", 40)->flags = IFF_UP;
		l.add("t1", 41);
		l.add("t2", 42);
		event_log log;
		// A refusal has to match both event and device, so lo, t0 and t1 are accepted first and
		// t2, last in the list, fails. The roll-back then walks those three in list order; t2
		// itself gets no UNREGISTER.
		log.refuse_event = NETDEV_REGISTER;
		log.refuse_dev = "t2";
		log.refuse_err = -EPERM;
		EXPECT_EQ(register_netdevice_notifier(&log.nb), -EPERM);
		EXPECT_EQ(log.take(), (strings{"NETDEV_REGISTER lo", "NETDEV_REGISTER t0", "NETDEV_UP t0",
					       "NETDEV_REGISTER t1", "NETDEV_REGISTER t2", "NETDEV_UNREGISTER lo",
					       "NETDEV_GOING_DOWN t0", "NETDEV_DOWN t0", "NETDEV_UNREGISTER t0",
					       "NETDEV_UNREGISTER t1"}));
		// A refused block is already off the chain, which is why this test ends without
		// unregistering it.
		rtnl_lock();
		call_netdevice_notifiers(NETDEV_FEAT_CHANGE, l.devs[0]);
		rtnl_unlock();
		EXPECT_TRUE(log.take().empty());
	});
}

TEST(DevNotifier, StateChangeOnlyForDevicesThatAreUp)
{
	net_test::run_in_task([] {
		listed_devices l;
		struct net_device *up = l.add("t0", 40), *down = l.add("t1", 41);
		up->flags = IFF_UP;
		event_log log;
		ASSERT_EQ(register_netdevice_notifier(&log.nb), 0);
		log.take();
		rtnl_lock();
		// The device that is down goes first: an event wrongly sent for it would stand ahead of
		// t0's in the log.
		netdev_state_change(down);
		netdev_state_change(up);
		rtnl_unlock();
		EXPECT_EQ(log.take(), (strings{"NETDEV_CHANGE t0"}));
		// IFF_UP plays no part here: t1 is down and both events are still sent.
		netdev_notify_peers(down);
		EXPECT_EQ(log.take(), (strings{"NETDEV_NOTIFY_PEERS t1", "NETDEV_RESEND_IGMP t1"}));
		ASSERT_EQ(unregister_netdevice_notifier(&log.nb), 0);
	});
}

TEST(DevNotifier, EventNames)
{
	// The rows probe the edges of the named range: 1 and 34 have names, while 0 and 35, one step
	// outside, fall back to the unknown text, as does 63 further out.
	const struct {
		int cmd;
		const char *name;
	} cases[] = {
		{0, "UNKNOWN_NETDEV_EVENT"},
		{1, "NETDEV_UP"},
		{6, "NETDEV_UNREGISTER"},
		{17, "NETDEV_POST_INIT"},
		{30, "NETDEV_CHANGE_TX_QUEUE_LEN"},
		{34, "NETDEV_SVLAN_FILTER_DROP_INFO"},
		{35, "UNKNOWN_NETDEV_EVENT"},
		{63, "UNKNOWN_NETDEV_EVENT"},
	};
	for (const auto &c : cases)
		EXPECT_STREQ(netdev_cmd_to_name((enum netdev_cmd)c.cmd), c.name) << c.cmd;
}

} // namespace
