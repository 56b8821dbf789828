// The interface ioctls: alias names, the permission of each row, the time-stamping
// request's bounds, queue lengths, SIOCGIFCONF's list through a family's callback, the
// module request for an unknown name, and the device control ioctl through SIOCETHTOOL.
#include <string>
#include <vector>

#include "ethtool_fixture.h"
#include "../../netlink/tests/netlink_fixture.h"

#include <ombri/errno.h>
#include <uapi/ombri/if.h>

namespace {

using namespace eth_test;
using cred_test::user_memory;
using strings = std::vector<std::string>;

// Zeroes the whole request first, so no stray stack bytes reach the ioctl through the union, and
// copies at most IFNAMSIZ - 1 bytes, which leaves a NUL behind a name of any length.
struct ifreq request(const char *name)
{
	struct ifreq ifr;
	memset(&ifr, 0, sizeof(ifr));
	memcpy(ifr.ifr_name, name, strnlen(name, IFNAMSIZ - 1));
	return ifr;
}

// Runs fn in a task with a registered device "t0", its script and user memory. A failed ASSERT
// inside fn returns from fn alone, so the clean-up below still runs. The script is deleted last
// because it must outlive the device, and the driver log is emptied after the device is gone, so
// that no teardown entries reach the next test.
void with_device(std::function<void(struct net_device *, eth_script &, user_memory &)> fn)
{
	net_test::run_in_task([&] {
		user_memory um;
		auto *s = new eth_script;
		struct net_device *dev = eth_device("t0", s);
		fn(dev, *s, um);
		dev_test::gone({dev});
		take_driver_calls();
		delete s;
	});
}

TEST(DevIoctl, AnAliasNameReadsItsDeviceAndComesBackWhole)
{
	with_device([](struct net_device *dev, eth_script &, user_memory &) {
		struct ifreq ifr = request("t0:1");
		// Starts false, so that true afterwards proves the call set it.
		bool copyout = false;
		EXPECT_EQ(dev_ioctl(&init_net, SIOCGIFFLAGS, &ifr, &copyout), 0);
		EXPECT_TRUE(copyout);
		EXPECT_STREQ(ifr.ifr_name, "t0:1");
		// ifr_flags is a signed short: the cast stops sign extension, and the mask drops the flag
		// bits that do not fit in sixteen.
		EXPECT_EQ((unsigned short)ifr.ifr_flags, dev_get_flags(dev) & 0xffff);
		const struct {
			unsigned int cmd;
			int value;
		} reads[] = {{SIOCGIFMTU, 1500}, {SIOCGIFINDEX, dev->ifindex}, {SIOCGIFTXQLEN, 500}, {SIOCGIFMETRIC, 0}};
		for (const auto &r : reads) {
			ifr = request("t0:1");
			// A value no row expects. Without it, the metric's expected 0 would also match a
			// request the call never wrote to.
			ifr.ifr_ifru.ifru_ivalue = -7;
			EXPECT_EQ(dev_ioctl(&init_net, r.cmd, &ifr, nullptr), 0) << std::hex << r.cmd;
			EXPECT_EQ(ifr.ifr_ifru.ifru_ivalue, r.value) << std::hex << r.cmd;
		}
		ifr = request("t0");
		EXPECT_EQ(dev_ioctl(&init_net, SIOCGIFSLAVE, &ifr, nullptr), -EINVAL);
		EXPECT_EQ(dev_ioctl(&init_net, SIOCGIFHWADDR, &ifr, nullptr), 0);
		EXPECT_EQ(ifr.ifr_hwaddr.sa_family, 1);
		EXPECT_EQ((u8)ifr.ifr_hwaddr.sa_data[5], 0x07);
		// The name from an index.
		ifr = request("");
		// The name is empty here, so the index alone picks the device and the name is purely a
		// result.
		ifr.ifr_ifindex = dev->ifindex;
		EXPECT_EQ(dev_ioctl(&init_net, SIOCGIFNAME, &ifr, nullptr), 0);
		EXPECT_STREQ(ifr.ifr_name, "t0");
		// Commands no row holds.
		for (unsigned int cmd : {SIOCSIFLINK, SIOCGIFMEM, SIOCSIFMEM, 0x89c0})
			EXPECT_EQ(dev_ioctl(&init_net, cmd, &ifr, nullptr), -ENOTTY) << std::hex << cmd;
	});
}

// The steps share one device and build on each other: it is brought up here, must be down again
// for the rename, and is named back to "t0" for the requests that follow.
TEST(DevIoctl, EachRowChecksItsOwnPermission)
{
	with_device([](struct net_device *dev, eth_script &s, user_memory &um) {
		struct ifreq ifr = request("t0");
		// Starts true, the reverse of the alias test, to show that a failing command clears it.
		bool copyout = true;
		EXPECT_EQ(dev_ioctl(&init_net, SIOCSIFMETRIC, &ifr, &copyout), -EOPNOTSUPP);
		EXPECT_FALSE(copyout);
		// A negative length is refused before it can turn into a huge unsigned queue length; 0 is
		// a valid length.
		ifr.ifr_qlen = -1;
		EXPECT_EQ(dev_ioctl(&init_net, SIOCSIFTXQLEN, &ifr, nullptr), -EINVAL);
		ifr.ifr_qlen = 0;
		EXPECT_EQ(dev_ioctl(&init_net, SIOCSIFTXQLEN, &ifr, nullptr), 0);
		EXPECT_EQ(dev->tx_queue_len, 0u);
		ifr.ifr_mtu = 9000;
		EXPECT_EQ(dev_ioctl(&init_net, SIOCSIFMTU, &ifr, nullptr), 0);
		EXPECT_EQ(dev->mtu, 9000u);
		// One above the largest MTU the device takes, which the step before has just set.
		ifr.ifr_mtu = 9001;
		EXPECT_EQ(dev_ioctl(&init_net, SIOCSIFMTU, &ifr, nullptr), -EINVAL);
		ifr.ifr_flags = IFF_UP;
		EXPECT_EQ(dev_ioctl(&init_net, SIOCSIFFLAGS, &ifr, nullptr), 0);
		EXPECT_TRUE(dev->flags & IFF_UP);
		// Drops what the MTU and flag changes logged, so the next take holds the time-stamping
		// call alone.
		take_driver_calls();
		// Time stamping: the largest filter passes to the driver, one more is out of range.
		auto cfg = um.alloc<int>(3);
		cfg[2] = 15;
		ifr.ifr_data = cfg.u;
		EXPECT_EQ(dev_ioctl(&init_net, SIOCSHWTSTAMP, &ifr, nullptr), 0);
		EXPECT_EQ(take_driver_calls(), strings{"ioctl " + std::to_string(SIOCSHWTSTAMP) + " t0"});
		cfg[2] = 16;
		EXPECT_EQ(dev_ioctl(&init_net, SIOCSHWTSTAMP, &ifr, nullptr), -ERANGE);
		// Each field goes back to 0 before the next one is spoilt, so every error has a single
		// cause. The three ints are the flags, the transmit type and the receive filter: a type or
		// filter out of range gives -ERANGE, any flag -EINVAL.
		cfg[2] = 0;
		cfg[1] = 3;
		EXPECT_EQ(dev_ioctl(&init_net, SIOCSHWTSTAMP, &ifr, nullptr), -ERANGE);
		cfg[1] = 0;
		cfg[0] = 1;
		EXPECT_EQ(dev_ioctl(&init_net, SIOCSHWTSTAMP, &ifr, nullptr), -EINVAL);
		// The request itself is sound but its data pointer cannot be read, so the copy from user
		// memory fails before any field is checked.
		ifr.ifr_data = um.end<int>();
		EXPECT_EQ(dev_ioctl(&init_net, SIOCSHWTSTAMP, &ifr, nullptr), -EFAULT);
		s.ioctl_checked_admin = false;
		{
			// The capability is missing only inside this block; the private command that is
			// refused here succeeds right after it.
			cred_test::without_capability nocap(CAP_NET_ADMIN);
			struct ifreq r = request("t0");
			// SIOCSIFMETRIC gave -EOPNOTSUPP above and gives -EPERM here, so the permission is
			// checked before the command is carried out. SIOCGMIIPHY is a read that needs the
			// capability all the same.
			for (unsigned int cmd : {SIOCSIFMETRIC, SIOCSIFMTU, SIOCSIFFLAGS, SIOCSIFTXQLEN, SIOCSIFNAME,
						 SIOCGMIIPHY, SIOCADDMULTI, SIOCSHWTSTAMP, SIOCBRADDIF})
				EXPECT_EQ(dev_ioctl(&init_net, cmd, &r, nullptr), -EPERM) << std::hex << cmd;
			// Reads stay open; the private range reaches the driver, which checks for itself.
			EXPECT_EQ(dev_ioctl(&init_net, SIOCGIFMTU, &r, nullptr), 0);
			EXPECT_EQ(dev_ioctl(&init_net, SIOCDEVPRIVATE + 15, &r, nullptr), -EPERM);
			EXPECT_FALSE(s.ioctl_checked_admin);
			// The private range holds sixteen commands, +0 to +15. The next number belongs to no
			// row, so it gives -ENOTTY even without the capability.
			EXPECT_EQ(dev_ioctl(&init_net, SIOCDEVPRIVATE + 16, &r, nullptr), -ENOTTY);
		}
		struct ifreq r = request("t0");
		EXPECT_EQ(dev_ioctl(&init_net, SIOCDEVPRIVATE + 15, &r, nullptr), 0);
		EXPECT_TRUE(s.ioctl_checked_admin);
		// A rename through the request (of a device that is down), and the new name's last
		// byte forced to NUL.
		r = request("t0");
		r.ifr_flags = 0;
		EXPECT_EQ(dev_ioctl(&init_net, SIOCSIFFLAGS, &r, nullptr), 0);
		r = request("t0");
		memset(r.ifr_newname, 'x', IFNAMSIZ);
		// Three bytes take the NUL along, so the new name ends after "t9" and the x bytes behind
		// it do not count.
		memcpy(r.ifr_newname, "t9", 3);
		EXPECT_EQ(dev_ioctl(&init_net, SIOCSIFNAME, &r, nullptr), 0);
		EXPECT_STREQ(dev->name, "t9");
		r = request("t9");
		memcpy(r.ifr_newname, "t0", 3);
		EXPECT_EQ(dev_ioctl(&init_net, SIOCSIFNAME, &r, nullptr), 0);
		// Multicast memberships need an unspecified family and the driver's receive mode.
		r = request("t0");
		r.ifr_hwaddr.sa_family = AF_INET;
		EXPECT_EQ(dev_ioctl(&init_net, SIOCADDMULTI, &r, nullptr), -EINVAL);
		// A broadcast address of another type is refused.
		r.ifr_hwaddr.sa_family = 2;
		EXPECT_EQ(dev_ioctl(&init_net, SIOCSIFHWBROADCAST, &r, nullptr), -EINVAL);
		r.ifr_hwaddr.sa_family = 1;
		memset(r.ifr_hwaddr.sa_data, 0xee, 6);
		EXPECT_EQ(dev_ioctl(&init_net, SIOCSIFHWBROADCAST, &r, nullptr), 0);
		// The last of the six bytes is checked, so a copy that stopped short would show.
		EXPECT_EQ(dev->broadcast[5], 0xee);
	});
}

TEST(DevIoctl, AnUnknownNameAsksForItsModule)
{
	net_test::run_in_task([] {
		nl_test::module_requests mods;
		struct ifreq ifr = request("nosuch0");
		EXPECT_EQ(dev_ioctl(&init_net, SIOCGIFFLAGS, &ifr, nullptr), -ENODEV);
		// Stops here on an empty list, since the next line reads its first element.
		ASSERT_FALSE(nl_test::module_requests::names.empty());
		EXPECT_EQ(nl_test::module_requests::names[0], "netdev-nosuch0");
		// Without the administration capability the request comes only by the bare name,
		// which needs the module capability.
		nl_test::module_requests::names.clear();
		{
			cred_test::without_capability nocap(CAP_NET_ADMIN);
			EXPECT_EQ(dev_ioctl(&init_net, SIOCGIFMTU, &ifr, nullptr), -ENODEV);
		}
		// Comparing the whole list also shows that no "netdev-" request was made. The list is
		// static and grows with each call, hence the clearing between steps.
		EXPECT_EQ(nl_test::module_requests::names, strings{"nosuch0"});
		// A device that exists asks for nothing.
		nl_test::module_requests::names.clear();
		ifr = request("lo");
		EXPECT_EQ(dev_ioctl(&init_net, SIOCGIFMTU, &ifr, nullptr), 0);
		EXPECT_TRUE(nl_test::module_requests::names.empty());
	});
}

// A family's address list: one 40-byte entry per device, named after it.
int test_gifconf(struct net_device *dev, char __user *buf, int len, int size)
{
	// No buffer means the caller only wants to know how much room the entry would take.
	if (!buf)
		return size;
	// Returns 0 rather than a partial entry. With 60 bytes, lo takes 40 and leaves 20, so t0 adds
	// nothing.
	if (len < size)
		return 0;
	struct ifreq ifr = request(dev->name);
	// copy_to_user returns the number of bytes it could not copy, so anything but 0 is a fault.
	return copy_to_user(buf, &ifr, (unsigned long)size) ? -EFAULT : size;
}

TEST(DevIoctl, TheInterfaceListCountsWithoutABufferAndFillsOne)
{
	with_device([](struct net_device *dev, eth_script &, user_memory &um) {
		// NPROTO is one past the last family and is refused; NPROTO - 1 is the last slot.
		EXPECT_EQ(register_gifconf(NPROTO, test_gifconf), -EINVAL);
		ASSERT_EQ(register_gifconf(NPROTO - 1, test_gifconf), 0);
		struct ifconf ifc = {};
		// ifc_buf is still null, so this length sets no limit and is overwritten by the total, 2 *
		// 40 = 80.
		ifc.ifc_len = 4000;
		rtnl_lock();
		EXPECT_EQ(dev_ifconf(&init_net, &ifc, 40), 0);
		rtnl_unlock();
		EXPECT_EQ(ifc.ifc_len, 80) << "lo and t0";
		auto buf = um.alloc<struct ifreq>(2);
		ifc.ifc_buf = (char *)buf.u;
		ifc.ifc_len = 60; // room for one
		rtnl_lock();
		EXPECT_EQ(dev_ifconf(&init_net, &ifc, 40), 0);
		rtnl_unlock();
		EXPECT_EQ(ifc.ifc_len, 40);
		EXPECT_STREQ(buf[0].ifr_name, "lo");
		// The second entry is untouched: the 20 bytes left over were not filled with part of t0.
		EXPECT_STREQ(buf[1].ifr_name, "");
		ifc.ifc_buf = (char *)um.end<char>();
		ifc.ifc_len = 80;
		rtnl_lock();
		EXPECT_EQ(dev_ifconf(&init_net, &ifc, 40), -EFAULT);
		rtnl_unlock();
		// The registration is not tied to this test's device or memory, so it has to be taken back
		// by hand.
		EXPECT_EQ(unregister_gifconf(NPROTO - 1), 0);
	});
}

TEST(DevIoctl, TheDeviceControlIoctlRunsUnderTheLock)
{
	with_device([](struct net_device *dev, eth_script &, user_memory &um) {
		auto di = um.alloc<struct ethtool_drvinfo>();
		di->cmd = ETHTOOL_GDRVINFO;
		struct ifreq ifr = request("t0:x");
		// The answer is written through this pointer, not into the request, so it is read back
		// from di.
		ifr.ifr_data = di.u;
		EXPECT_EQ(dev_ioctl(&init_net, SIOCETHTOOL, &ifr, nullptr), 0);
		EXPECT_STREQ(di->driver, "ethtest");
		EXPECT_STREQ(di->version, "2.1");
		EXPECT_STREQ(ifr.ifr_name, "t0:x");
		// The caller never took RTNL, so it must be free again once the ioctl returns.
		EXPECT_FALSE(rtnl_is_locked());
	});
}

} // namespace
