// Class "net": a registered device's directory under the namespace's view, and the add and
// remove events a uevent listener receives with the device's name and index.
#include <string>
#include <vector>

#include "dev_fixture.h"

#include <ombri/errno.h>
#include <ombri/kobject.h>
#include <ombri/kobject_uevent.h>
#include <ombri/net.h>
#include <uapi/ombri/netlink.h>
#include <uapi/ombri/socket.h>

namespace {

using namespace dev_test;
using strings = std::vector<std::string>;

// The words of one event, split at their NULs.
strings words_of(const char *buf, size_t len)
{
	strings out;
	for (size_t pos = 0; pos < len;) {
		size_t n = strnlen(buf + pos, len - pos);
		out.push_back(std::string(buf + pos, n));
		pos += n + 1;
	}
	return out;
}

strings next_event(struct socket *s)
{
	static char buf[4096];
	struct msghdr msg = {};
	struct kvec iov = {buf, sizeof(buf)};
	int n = kernel_recvmsg(s, &msg, &iov, 1, sizeof(buf), MSG_DONTWAIT);
	if (n <= 0)
		return {};
	return words_of(buf, (size_t)n);
}

bool has(const strings &w, const std::string &word)
{
	for (auto &x : w)
		if (x == word)
			return true;
	return false;
}

TEST(NetClass, AddAndRemoveEventsNameTheDevice)
{
	net_test::run_in_task([] {
		static bool uevents;
		if (!uevents) {
			uevents = true;
			ASSERT_EQ(kobject_uevent_init(), 0);
		}
		struct socket *s = nullptr;
		ASSERT_EQ(sock_create_kern(&init_net, AF_NETLINK, SOCK_DGRAM, NETLINK_KOBJECT_UEVENT, &s), 0);
		struct sockaddr_nl a = {AF_NETLINK, 0, 0, 1};
		ASSERT_EQ(kernel_bind(s, (struct sockaddr *)&a, sizeof(a)), 0);
		script sc;
		struct net_device *dev = registered("t0", &sc);
		strings add = next_event(s);
		ASSERT_FALSE(add.empty());
		EXPECT_EQ(add[0], "add@/devices/virtual/net/t0");
		EXPECT_TRUE(has(add, "ACTION=add"));
		EXPECT_TRUE(has(add, "SUBSYSTEM=net"));
		EXPECT_TRUE(has(add, "INTERFACE=t0"));
		EXPECT_TRUE(has(add, "IFINDEX=" + std::to_string(dev->ifindex))) << dev->ifindex;
		EXPECT_STREQ(dev_name(&dev->dev), "t0");
		// Then its queues, each announced as it joins the "queues" directory.
		EXPECT_EQ(next_event(s)[0], "add@/devices/virtual/net/t0/queues/rx-0");
		EXPECT_EQ(next_event(s)[0], "add@/devices/virtual/net/t0/queues/tx-0");
		int ifindex = dev->ifindex;
		gone({dev});
		// The queues go before the device.
		EXPECT_EQ(next_event(s)[0], "remove@/devices/virtual/net/t0/queues/rx-0");
		EXPECT_EQ(next_event(s)[0], "remove@/devices/virtual/net/t0/queues/tx-0");
		strings remove = next_event(s);
		ASSERT_FALSE(remove.empty());
		EXPECT_EQ(remove[0], "remove@/devices/virtual/net/t0");
		EXPECT_TRUE(has(remove, "INTERFACE=t0"));
		EXPECT_TRUE(has(remove, "IFINDEX=" + std::to_string(ifindex)));
		EXPECT_TRUE(next_event(s).empty());
		sock_release(s);
	});
}

} // namespace
