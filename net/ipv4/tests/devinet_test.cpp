// IPv4 addresses: the primary/secondary rule and list order, promotion and its
// announcements, validators, source selection, relabelling on rename, the MTU floor, the
// address requests and dumps, and lifetimes on virtual time.
#include <gtest/gtest.h>

#include "ipv4_fixture.h"

#include <ombri/jiffies.h>
#include <uapi/ombri/in.h>
#include <uapi/ombri/sockios.h>

using namespace ipv4_test;

namespace {

TEST(Devinet, PrimariesSecondariesAndOrder)
{
	rtnl_test::run([](user_memory &um) {
		devices d;
		client c(um);
		EXPECT_EQ(add_addr(c, d.t0, "10.0.0.1", 24), 0);
		EXPECT_EQ(add_addr(c, d.t0, "10.0.0.2", 24), 0);
		EXPECT_EQ(add_addr(c, d.t0, "10.0.0.4", 24), 0);
		struct {
			const char *local;
			u8 plen, scope;
			int err;
		} refused[] = {
			{"10.0.0.1", 24, 0, -EEXIST},   // the same address again
			{"10.0.0.3", 24, 253, -EINVAL}, // one subnet, another scope
			{"0.0.0.0", 24, 0, 0},          // accepted and dropped
		};
		for (auto &r : refused)
			EXPECT_EQ(add_addr(c, d.t0, r.local, r.plen, r.scope), r.err) << r.local;
		EXPECT_EQ(addr_list(d.t0), (std::vector<std::string>{"10.0.0.1/24", "10.0.0.2/24 sec", "10.0.0.4/24 sec"}));
		// A host-scope primary goes before the universe ones; a new primary goes after the
		// last primary, in front of the secondaries.
		EXPECT_EQ(add_addr(c, d.t0, "127.0.0.2", 8, RT_SCOPE_HOST), 0);
		EXPECT_EQ(add_addr(c, d.t0, "192.168.1.1", 24), 0);
		EXPECT_EQ(addr_list(d.t0), (std::vector<std::string>{"127.0.0.2/8", "10.0.0.1/24", "192.168.1.1/24",
								     "10.0.0.2/24 sec", "10.0.0.4/24 sec"}));
	});
}

// Deleting a primary: without promotion its secondaries go first, each announced; with it
// the primary's deletion is announced, then the first secondary comes back as primary and
// the subnet's route takes it as source.
TEST(Devinet, DeletingAPrimaryWithAndWithoutPromotion)
{
	// Each setting gets a run of its own with new devices, so the second pass inherits no
	// addresses from the first.
	for (int promote : {0, 1}) {
		rtnl_test::run([&](user_memory &um) {
			devices d;
			client c(um);
			EXPECT_EQ(add_addr(c, d.t0, "10.0.0.1", 24), 0);
			EXPECT_EQ(add_addr(c, d.t0, "10.0.0.2", 24), 0);
			EXPECT_EQ(add_addr(c, d.t0, "10.0.0.4", 24), 0);
			rtnl_lock();
			// The setting numbers start at 1 and the array at 0, hence the -1 wherever cnf.data is
			// indexed.
			__in_dev_get_rtnl(d.t0)->cnf.data[IPV4_DEVCONF_PROMOTE_SECONDARIES - 1] = promote;
			rtnl_unlock();
			// The listener and the event log start after the three additions, so they hold only
			// what the deletion causes.
			listener l(&init_net, RTNLGRP_IPV4_IFADDR);
			addr_events ev;
			EXPECT_EQ(del_addr(c, d.t0, "10.0.0.1", 24), 0);
			if (!promote) {
				EXPECT_EQ(addr_msgs(l), (std::vector<std::string>{"del 10.0.0.2/24", "del 10.0.0.4/24",
										  "del 10.0.0.1/24"}));
				EXPECT_EQ(ev.log, (std::vector<std::string>{"down 10.0.0.2", "down 10.0.0.4", "down 10.0.0.1"}));
				EXPECT_TRUE(addr_list(d.t0).empty());
			} else {
				EXPECT_EQ(addr_msgs(l), (std::vector<std::string>{"del 10.0.0.1/24", "new 10.0.0.2/24"}));
				EXPECT_EQ(ev.log, (std::vector<std::string>{"down 10.0.0.1", "up 10.0.0.2"}));
				EXPECT_EQ(addr_list(d.t0), (std::vector<std::string>{"10.0.0.2/24", "10.0.0.4/24 sec"}));
				auto main = routes(RT_TABLE_MAIN);
				// The line reads table, destination, type, scope, device and source: 254 is the
				// main table and 253 is link scope.
				EXPECT_TRUE(has(main, "254 10.0.0.0/24 unicast 253 t0 src=10.0.0.2")) << ::testing::PrintToString(main);
			}
		});
	}
}

int validator_answer;
// A notifier callback gets no test argument, so the answer comes from a file-level variable.
// notifier_from_errno turns 0 into a plain OK, and a negative error into a value that stops the
// chain and carries the error back.
int validator(struct notifier_block *, unsigned long, void *) { return notifier_from_errno(validator_answer); }

TEST(Devinet, AValidatorVetoLeavesNothing)
{
	rtnl_test::run([](user_memory &um) {
		devices d;
		client c(um);
		struct notifier_block nb = {.notifier_call = validator};
		register_inetaddr_validator_notifier(&nb);
		validator_answer = -EBUSY;
		EXPECT_EQ(add_addr(c, d.t0, "10.0.0.1", 24), -EBUSY);
		EXPECT_TRUE(addr_list(d.t0).empty());
		EXPECT_FALSE(mentions(routes(RT_TABLE_LOCAL), "10.0.0.1"));
		validator_answer = 0;
		// Adding the same address again returns 0 only if the veto left no trace; a leftover would
		// give -EEXIST.
		EXPECT_EQ(add_addr(c, d.t0, "10.0.0.1", 24), 0);
		// nb is on this function's stack, so it has to leave the chain before the function
		// returns.
		unregister_inetaddr_validator_notifier(&nb);
	});
}

TEST(Devinet, SourceSelectionSkipsHostScopeAtLinkScope)
{
	rtnl_test::run([](user_memory &um) {
		devices d;
		client c(um);
		EXPECT_EQ(add_addr(c, d.t0, "10.0.0.1", 24, RT_SCOPE_LINK), 0);
		// lo has only its host-scope 127.0.0.1: at link scope it is skipped, and t0's link-scope
		// address is no fallback either.
		EXPECT_EQ(inet_select_addr(d.lo, 0, RT_SCOPE_LINK), 0u);
		rtnl_lock();
		__in_dev_get_rtnl(d.lo)->cnf.data[IPV4_DEVCONF_ROUTE_LOCALNET - 1] = 1;
		rtnl_unlock();
		EXPECT_EQ(inet_select_addr(d.lo, 0, RT_SCOPE_LINK), ip("127.0.0.1"));
		rtnl_lock();
		// lo belongs to the namespace and outlives this test, so its setting is put back.
		__in_dev_get_rtnl(d.lo)->cnf.data[IPV4_DEVCONF_ROUTE_LOCALNET - 1] = 0;
		rtnl_unlock();
		// On t0: its own address for a destination in its subnet; universe falls back to lo's.
		EXPECT_EQ(inet_select_addr(d.t0, ip("10.0.0.9"), RT_SCOPE_LINK), ip("10.0.0.1"));
		EXPECT_EQ(inet_select_addr(d.p0, ip("8.8.8.8"), RT_SCOPE_HOST), ip("127.0.0.1"));
	});
}

TEST(Devinet, RenameRelabelsInListOrder)
{
	rtnl_test::run([](user_memory &um) {
		struct net_device *e = make_dev("eth0", t_setup, false);
		client c(um);
		const char *labels[] = {"eth0", "eth0:1", "eth0"};
		// Three different /24 subnets make all three addresses primaries, so the list keeps the
		// order in which they were added.
		const char *locals[] = {"10.0.0.1", "10.0.1.1", "10.0.2.1"};
		for (int i = 0; i < 3; i++) {
			addr_req r;
			r.local = locals[i];
			r.label = labels[i];
			EXPECT_EQ(addr(c, RTM_NEWADDR, NLM_F_CREATE, e, r).err, 0);
		}
		rtnl_lock();
		EXPECT_EQ(dev_change_name(e, "abcdefghijklmno"), 0);
		std::vector<std::string> got;
		struct in_ifaddr *ifa;
		in_dev_for_each_ifa_rtnl(ifa, __in_dev_get_rtnl(e))
			got.push_back(ifa->ifa_label);
		rtnl_unlock();
		// The new name has 15 characters, the most that IFNAMSIZ allows. The first address takes
		// it whole. The second keeps its ":1", so the name is cut to 13 characters to fit. The
		// third had no suffix and gets its position in the list, ":3", with the same cut.
		EXPECT_EQ(got, (std::vector<std::string>{"abcdefghijklmno", "abcdefghijklm:1", "abcdefghijklm:3"}));
		drop_dev(e);
	});
}

TEST(Devinet, MtuFloorAndTheNameAll)
{
	rtnl_test::run([](user_memory &um) {
		devices d;
		client c(um);
		EXPECT_EQ(add_addr(c, d.t0, "10.0.0.1", 24), 0);
		rtnl_lock();
		EXPECT_EQ(dev_set_mtu(d.t0, 67), 0);
		EXPECT_EQ(__in_dev_get_rtnl(d.t0), nullptr);
		EXPECT_EQ(dev_set_mtu(d.t0, 68), 0);
		struct in_device *in_dev = __in_dev_get_rtnl(d.t0);
		EXPECT_NE(in_dev, nullptr);
		// EXPECT does not stop the test, so the pointer is checked again before its list is read.
		EXPECT_EQ(in_dev ? in_dev->ifa_list : nullptr, nullptr);
		rtnl_unlock();
		// "all" would shadow the namespace's own settings directory: no IPv4 state, and
		// the registration that needs it fails.
		struct net_device *all = alloc_netdev(0, "all", NET_NAME_USER, t_setup);
		// The test frees the device itself after the failed registration, so the core must not
		// free it as well.
		all->needs_free_netdev = false;
		rtnl_lock();
		EXPECT_EQ(register_netdevice(all), -EINVAL);
		rtnl_unlock();
		free_netdev(all);
	});
}

// Closing lo keeps 127.0.0.1/8 and its two host-scope local routes (only a device's
// unregistration takes those, closing takes the broadcast ones); opening it again adds no
// second address or route. The
// routing fuzz targets' reset relies on it: an input that opens lo leaves this state behind.
TEST(Devinet, LoopbackKeepsItsAddressAcrossClose)
{
	rtnl_test::run([](user_memory &) {
		struct net_device *lo = init_net.loopback_dev;
		const std::vector<std::string> local = {"255 127.0.0.0/8 local 254 lo src=127.0.0.1",
							"255 127.0.0.1/32 local 254 lo src=127.0.0.1"};
		// In route order. The two broadcast routes have link scope, 253, and the two local ones
		// host scope, 254, which is how the two lists differ.
		const std::vector<std::string> open = {"255 127.0.0.0/32 broadcast 253 lo src=127.0.0.1", local[0], local[1],
						       "255 127.255.255.255/32 broadcast 253 lo src=127.0.0.1"};
		rtnl_lock();
		// Closing and opening once first puts lo in a known state, whatever ran before this test.
		dev_close(lo);
		EXPECT_EQ(dev_open(lo, nullptr), 0);
		rtnl_unlock();
		EXPECT_EQ(addr_list(lo), (std::vector<std::string>{"127.0.0.1/8"}));
		EXPECT_EQ(routes(RT_TABLE_LOCAL), open);
		// The second round would show an address or route that is added again on each opening.
		for (int round = 0; round < 2; round++) {
			rtnl_lock();
			dev_close(lo);
			rtnl_unlock();
			EXPECT_EQ(addr_list(lo), (std::vector<std::string>{"127.0.0.1/8"}));
			EXPECT_EQ(routes(RT_TABLE_LOCAL), local);
			rtnl_lock();
			EXPECT_EQ(dev_open(lo, nullptr), 0);
			rtnl_unlock();
			EXPECT_EQ(addr_list(lo), (std::vector<std::string>{"127.0.0.1/8"}));
			EXPECT_EQ(routes(RT_TABLE_LOCAL), open);
		}
	});
}

TEST(Devinet, AddressRequestsAreChecked)
{
	rtnl_test::run([](user_memory &um) {
		devices d;
		client c(um);
		struct {
			const char *what;
			addr_req r;
			int err;
		} cases[] = {
			{"prefix 33", {.prefixlen = 33, .local = "10.0.0.1"}, -EINVAL},
			{"no local", {.prefixlen = 24}, -EINVAL},
			{"preferred above valid", {.local = "10.0.0.1", .preferred = 10, .valid = 5}, -EINVAL},
			{"valid 0", {.local = "10.0.0.1", .preferred = 0, .valid = 0}, -EINVAL},
			{"autojoin", {.flags = IFA_F_MCAUTOJOIN, .local = "10.0.0.1"}, -EOPNOTSUPP},
		};
		// Each row breaks one rule, and the empty list afterwards shows that no refused request
		// left an address behind.
		for (auto &k : cases)
			EXPECT_EQ(addr(c, RTM_NEWADDR, NLM_F_CREATE, d.t0, k.r).err, k.err) << k.what;
		EXPECT_TRUE(addr_list(d.t0).empty());
		addr_req ok;
		ok.local = "10.0.0.1";
		// The request itself is valid, so the error comes from the missing device. The deletion
		// below names a real device, and there the address is what is missing.
		EXPECT_EQ(addr(c, RTM_NEWADDR, NLM_F_CREATE, nullptr, ok).err, -ENODEV);
		EXPECT_EQ(addr(c, RTM_DELADDR, 0, d.t0, ok).err, -EADDRNOTAVAIL);
	});
}

TEST(Devinet, LifetimesOnVirtualTime)
{
	rtnl_test::run([](user_memory &um) {
		devices d;
		client c(um);
		addr_req r;
		r.local = "10.0.0.1";
		r.preferred = 300;
		r.valid = 600;
		EXPECT_EQ(addr(c, RTM_NEWADDR, NLM_F_CREATE, d.t0, r).err, 0);
		addr_req s;
		s.local = "10.0.1.1";
		// Preferred 0 with valid 5 is allowed: the address works for five seconds but is
		// deprecated from the start. With valid 0 the request would be refused.
		s.preferred = 0;
		s.valid = 5;
		EXPECT_EQ(addr(c, RTM_NEWADDR, NLM_F_CREATE, d.t0, s).err, 0);
		rtnl_lock();
		EXPECT_TRUE(find_ifa(d.t0, "10.0.1.1")->ifa_flags & IFA_F_DEPRECATED) << "deprecated at once";
		rtnl_unlock();
		// Six seconds on the short-lived address is gone; ten seconds on the remaining
		// lifetimes of the other have shrunk by ten.
		ticks(6 * HZ);
		EXPECT_EQ(addr_list(d.t0), (std::vector<std::string>{"10.0.0.1/24"}));
		// Six and four seconds make ten in all, so the dump has to report 600 - 10 = 590 valid and
		// 300 - 10 = 290 preferred.
		ticks(4 * HZ);
		struct ifaddrmsg ifm = {AF_INET, 0, 0, 0, (u32)d.t0->ifindex};
		auto dump = c.raw(RTM_GETADDR, NLM_F_DUMP, &ifm, sizeof(ifm));
		bool seen = false;
		for (auto &m : dump.msgs) {
			// The attributes follow the 8-byte ifaddrmsg: four single bytes and a 32-bit index.
			auto a = attrs_of(m.payload, 8);
			__be32 local;
			memcpy(&local, a[IFA_LOCAL].data(), 4);
			// The dump may hold addresses of other devices, such as lo's. `seen` makes sure the
			// loop did not pass by skipping everything.
			if (local != ip("10.0.0.1"))
				continue;
			struct ifa_cacheinfo ci;
			memcpy(&ci, a[IFA_CACHEINFO].data(), sizeof(ci));
			EXPECT_EQ(ci.ifa_valid, 590u);
			EXPECT_EQ(ci.ifa_prefered, 290u);
			seen = true;
		}
		EXPECT_TRUE(seen);
	});
}

TEST(Devinet, StrictDumpChecks)
{
	rtnl_test::run([](user_memory &um) {
		devices d;
		client c(um, true);
		// The fourth field is the scope. A strict dump request has to leave prefix length, flags
		// and scope at zero, so the 1 is refused.
		struct ifaddrmsg bad = {AF_INET, 0, 0, 1, 0};
		auto r = c.raw(RTM_GETADDR, NLM_F_DUMP, &bad, sizeof(bad));
		EXPECT_EQ(r.err, -EINVAL);
		EXPECT_EQ(r.text, "ipv4: Invalid values in header for address dump request");
		struct ifaddrmsg good = {AF_INET, 0, 0, 0, 0};
		// The header is valid this time, so the check gets as far as the attributes and refuses
		// the label.
		r = c.raw(RTM_GETADDR, NLM_F_DUMP, &good, sizeof(good), [](msg_builder &m) { m.str(IFA_LABEL, "t0"); });
		EXPECT_EQ(r.err, -EINVAL);
		EXPECT_EQ(r.text, "ipv4: Unsupported attribute in dump request");
	});
}

} // namespace

namespace {

struct ifreq req(const char *name, const char *addr = nullptr)
{
	struct ifreq r = {};
	// The record is zeroed and one byte is left over, so the name is terminated even when it is
	// cut.
	strncpy(r.ifr_name, name, IFNAMSIZ - 1);
	auto *sin = (struct sockaddr_in *)&r.ifr_addr;
	sin->sin_family = AF_INET;
	if (addr)
		sin->sin_addr.s_addr = ip(addr);
	return r;
}
// The get requests write their answer over the address passed in, so the same field is read back.
__be32 addr_of(const struct ifreq &r) { return ((const struct sockaddr_in *)&r.ifr_addr)->sin_addr.s_addr; }

TEST(Devinet, AddressIoctls)
{
	rtnl_test::run([](user_memory &) {
		devices d;
		struct ifreq r = req("t0", "224.0.0.1");
		EXPECT_EQ(devinet_ioctl(&init_net, SIOCSIFADDR, &r), -EINVAL) << "no class prefix for multicast";
		r = req("t0", "10.1.2.3");
		// The address comes without a mask, so its class decides: 10.x is class A, giving /8 and
		// the broadcast 10.255.255.255. p0 takes /32 and no broadcast, as a point-to-point device
		// does.
		EXPECT_EQ(devinet_ioctl(&init_net, SIOCSIFADDR, &r), 0);
		r = req("p0", "10.1.2.4");
		EXPECT_EQ(devinet_ioctl(&init_net, SIOCSIFADDR, &r), 0);
		struct {
			const char *dev;
			unsigned int cmd;
			const char *want;
		} gets[] = {
			{"t0", SIOCGIFNETMASK, "255.0.0.0"},
			{"t0", SIOCGIFBRDADDR, "10.255.255.255"},
			{"p0", SIOCGIFNETMASK, "255.255.255.255"},
			{"p0", SIOCGIFBRDADDR, "0.0.0.0"},
		};
		for (auto &g : gets) {
			// The record is built anew for each query, because the previous answer has overwritten
			// its address.
			r = req(g.dev);
			EXPECT_EQ(devinet_ioctl(&init_net, g.cmd, &r), 0);
			EXPECT_EQ(ip_str(addr_of(r)), g.want) << g.dev << " " << g.cmd;
		}
		r = req("t0", "255.0.255.0");
		EXPECT_EQ(devinet_ioctl(&init_net, SIOCSIFNETMASK, &r), -EINVAL);
		r = req("t0", "255.255.255.0");
		EXPECT_EQ(devinet_ioctl(&init_net, SIOCSIFNETMASK, &r), 0);
		r = req("t0");
		EXPECT_EQ(devinet_ioctl(&init_net, SIOCGIFBRDADDR, &r), 0);
		EXPECT_EQ(ip_str(addr_of(r)), "10.1.2.255") << "the broadcast follows the mask";
		// An alias goes alone when its flags lose IFF_UP.
		r = req("t0:1", "10.7.0.1");
		EXPECT_EQ(devinet_ioctl(&init_net, SIOCSIFADDR, &r), 0);
		EXPECT_EQ(addr_list(d.t0), (std::vector<std::string>{"10.1.2.3/24", "10.7.0.1/8"}));
		r = req("t0:1");
		// The flags share storage with the address, where req() has put AF_INET, so they have to
		// be cleared explicitly.
		r.ifr_flags = 0;
		EXPECT_EQ(devinet_ioctl(&init_net, SIOCSIFFLAGS, &r), 0);
		EXPECT_EQ(addr_list(d.t0), (std::vector<std::string>{"10.1.2.3/24"}));
		EXPECT_TRUE(d.t0->flags & IFF_UP);
		r = req("t0:9");
		// The part before the colon finds t0, but no address carries the label t0:9, so the
		// address is missing and not the device.
		EXPECT_EQ(devinet_ioctl(&init_net, SIOCGIFADDR, &r), -EADDRNOTAVAIL);
		r = req("nosuch");
		EXPECT_EQ(devinet_ioctl(&init_net, SIOCGIFADDR, &r), -ENODEV);
		// Without CAP_NET_ADMIN every set is refused and nothing changes; reads still answer.
		{
			// The block limits how long the capability is missing, so the rest of the test runs
			// with it.
			cred_test::without_capability nocap(CAP_NET_ADMIN);
			for (unsigned int cmd : {SIOCSIFADDR, SIOCSIFBRDADDR, SIOCSIFDSTADDR, SIOCSIFNETMASK, SIOCSIFFLAGS}) {
				r = req("t0", "10.9.9.9");
				EXPECT_EQ(devinet_ioctl(&init_net, cmd, &r), -EPERM) << cmd;
			}
			r = req("t0");
			EXPECT_EQ(devinet_ioctl(&init_net, SIOCGIFADDR, &r), 0);
			EXPECT_EQ(ip_str(addr_of(r)), "10.1.2.3");
		}
		EXPECT_EQ(addr_list(d.t0), (std::vector<std::string>{"10.1.2.3/24"}));
	});
}

} // namespace

namespace {

TEST(Devinet, NetconfDumpAndTheLinkMessagesIPv4Part)
{
	rtnl_test::run([](user_memory &um) {
		devices d;
		client c(um);
		u8 ncm[4] = {AF_INET, 0, 0, 0};
		auto dump = c.raw(RTM_GETNETCONF, NLM_F_DUMP, ncm, sizeof(ncm));
		// The checks below index from the end; with fewer than two messages size() - 2 would wrap
		// around.
		ASSERT_GE(dump.msgs.size(), 2u);
		auto index_of = [](const message &m) {
			s32 idx;
			memcpy(&idx, attrs_of(m.payload, 4)[NETCONFA_IFINDEX].data(), 4);
			return idx;
		};
		EXPECT_EQ(index_of(dump.msgs[dump.msgs.size() - 2]), -1) << "all, then default";
		EXPECT_EQ(index_of(dump.msgs.back()), -2);
		// IFLA_INET_CONF entries: a type beyond the 32 settings or a short value sets nothing.
		auto setlink = [&](u16 type, const void *v, u16 len) {
			return c.link(RTM_SETLINK, 0, ifi(d.t0->ifindex), [&](msg_builder &m) {
				m.nest(IFLA_AF_SPEC).nest(AF_INET).nest(1 /* IFLA_INET_CONF */);
				// Forwarding goes first in every message, ahead of the entry under test. If it is
				// still 0 after a refusal, all entries were checked before the first one was
				// applied.
				m.attr(1 /* forwarding */, "\x01\0\0\0", 4);
				m.attr(type, v, len);
				m.end_nest().end_nest().end_nest();
			});
		};
		u32 one = 1;
		// 33 is one past the last setting. The next call uses a valid type, 8, but two bytes where
		// a setting needs four.
		EXPECT_EQ(setlink(33, &one, 4).err, -EINVAL);
		EXPECT_EQ(setlink(8, &one, 2).err, -EINVAL);
		rtnl_lock();
		EXPECT_EQ(__in_dev_get_rtnl(d.t0)->cnf.data[IPV4_DEVCONF_FORWARDING - 1], 0) << "nothing set";
		rtnl_unlock();
		EXPECT_EQ(setlink(8, &one, 4).err, 0);
		rtnl_lock();
		EXPECT_EQ(__in_dev_get_rtnl(d.t0)->cnf.data[IPV4_DEVCONF_FORWARDING - 1], 1);
		// Type 8 is rp_filter, so the accepted message has set both of its entries.
		EXPECT_EQ(__in_dev_get_rtnl(d.t0)->cnf.data[IPV4_DEVCONF_RP_FILTER - 1], 1);
		rtnl_unlock();
	});
}

} // namespace

namespace {

// The notice to a device's peers: one gratuitous request per address, always on
// NETDEV_NOTIFY_PEERS, on coming up and on an address change only under arp_notify.
std::vector<std::string> notices;
// The hook is a plain function pointer without an argument for test data, so the notices collect
// in a file-level list that the test clears between steps.
void note_notice(struct net_device *dev, __be32 addr) { notices.push_back(std::string(dev->name) + " " + ip_str(addr)); }

TEST(Devinet, GratuitousNoticesFollowArpNotify)
{
	rtnl_test::run([](user_memory &um) {
		devices d;
		client c(um);
		EXPECT_EQ(add_addr(c, d.t0, "10.0.0.1", 24), 0);
		EXPECT_EQ(add_addr(c, d.t0, "10.0.0.2", 24), 0);
		auto *saved = inet_gratuitous_arp_hook;
		// The hook is global, so the saved one is put back at the end; otherwise later tests would
		// go on filling this list.
		inet_gratuitous_arp_hook = note_notice;
		notices.clear();
		for (int notify : {0, 1}) {
			rtnl_lock();
			__in_dev_get_rtnl(d.t0)->cnf.data[IPV4_DEVCONF_ARP_NOTIFY - 1] = notify;
			// Going down sends nothing. Under arp_notify, coming up and the address change each
			// give one notice for both addresses, 2 x 2 = 4 in list order.
			EXPECT_EQ(dev_change_flags(d.t0, d.t0->flags & ~IFF_UP, nullptr), 0);
			EXPECT_EQ(dev_change_flags(d.t0, d.t0->flags | IFF_UP, nullptr), 0);
			call_netdevice_notifiers(NETDEV_CHANGEADDR, d.t0);
			rtnl_unlock();
			std::vector<std::string> want;
			if (notify)
				want = {"t0 10.0.0.1", "t0 10.0.0.2", "t0 10.0.0.1", "t0 10.0.0.2"};
			EXPECT_EQ(notices, want) << "arp_notify " << notify;
			notices.clear();
		}
		rtnl_lock();
		__in_dev_get_rtnl(d.t0)->cnf.data[IPV4_DEVCONF_ARP_NOTIFY - 1] = 0;
		rtnl_unlock();
		// Called without the RTNL, because netdev_notify_peers takes it itself and would deadlock
		// otherwise.
		netdev_notify_peers(d.t0);
		EXPECT_EQ(notices, (std::vector<std::string>{"t0 10.0.0.1", "t0 10.0.0.2"}));
		inet_gratuitous_arp_hook = saved;
	});
}

} // namespace
