// The tear-down of a namespace with devices on the "netns" queue: unregistering them waits
// for the device core's per-CPU work on the ordinary queues, which the queue's kind must
// allow without a complaint. A binary of its own, since the complaint is made only once per
// run and an earlier tear-down would hide it.
#include <gtest/gtest.h>

#include "net_fixture.h"

#include <ombri/netdevice.h>
#include <ombri/user_namespace.h>

using namespace net_test;

TEST(NetnsCleanup, TearingDownANamespaceWithItsDevicesWarnsOfNoQueueDependency)
{
	run_in_task([] {
		for (int round = 0; round < 2; round++) {
			struct net *net = copy_net_ns(CLONE_NEWNET, &init_user_ns, &init_net);
			ASSERT_FALSE(IS_ERR(net));
			ASSERT_NE(__dev_get_by_name(net, "lo"), nullptr); // something to unregister
			std::string log = vfs_test::captured([&] {
				put_net(net);
				flush_cleanup();
			});
			EXPECT_EQ(log.find("is flushing"), std::string::npos) << log;
			EXPECT_EQ(log.find("WARNING"), std::string::npos) << log;
		}
	});
}
