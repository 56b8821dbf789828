// The FIB front end: the routes that follow addresses and device state, shared route
// records, the route request refusals, source validation, the FIB look-up protocol, FIB
// listeners, and the proc files.
#include <gtest/gtest.h>

#include "ipv4_fixture.h"
#include "../../../fs/proc/tests/proc_fixture.h"

#include <uapi/ombri/fib_lookup.h>
#include <uapi/ombri/in.h>
#include <uapi/ombri/route.h>
#include <uapi/ombri/sockios.h>

using namespace ipv4_test;

namespace {

std::vector<std::string> of_dev(const std::vector<std::string> &v, const char *dev)
{
	// Matches a space followed by the name anywhere in the line and keeps the order. A longer name
	// with the same beginning, such as t01 for t0, would match too.
	std::vector<std::string> out;
	for (auto &s : v)
		if (s.find(std::string(" ") + dev) != std::string::npos)
			out.push_back(s);
	return out;
}

TEST(FibFrontend, RoutesFollowAnAddress)
{
	rtnl_test::run([](user_memory &um) {
		devices d;
		client c(um);
		addr_req r;
		r.local = "10.0.0.1";
		r.broadcast = "10.0.0.255";
		ASSERT_EQ(addr(c, RTM_NEWADDR, NLM_F_CREATE, d.t0, r).err, 0);
		EXPECT_EQ(of_dev(routes(RT_TABLE_LOCAL), "t0"),
			  (std::vector<std::string>{"255 10.0.0.0/32 broadcast 253 t0 src=10.0.0.1",
						    "255 10.0.0.1/32 local 254 t0 src=10.0.0.1",
						    "255 10.0.0.255/32 broadcast 253 t0 src=10.0.0.1"}));
		// The prefix route goes into main and the rest into the local table: 255 is the local
		// table, 254 main; as scopes, 254 is host and 253 link.
		EXPECT_EQ(of_dev(routes(RT_TABLE_MAIN), "t0"),
			  (std::vector<std::string>{"254 10.0.0.0/24 unicast 253 t0 src=10.0.0.1"}));
		// A /31 gets no network broadcasts; IFA_F_NOPREFIXROUTE no prefix route.
		addr_req p31;
		p31.local = "10.1.0.0";
		p31.prefixlen = 31;
		ASSERT_EQ(addr(c, RTM_NEWADDR, NLM_F_CREATE, d.t0, p31).err, 0);
		EXPECT_FALSE(mentions(routes(RT_TABLE_LOCAL), "10.1.0.1/32"));
		EXPECT_TRUE(has(routes(RT_TABLE_MAIN), "254 10.1.0.0/31 unicast 253 t0 src=10.1.0.0"));
		addr_req np;
		np.local = "10.2.0.1";
		np.flags = IFA_F_NOPREFIXROUTE;
		ASSERT_EQ(addr(c, RTM_NEWADDR, NLM_F_CREATE, d.t0, np).err, 0);
		EXPECT_FALSE(mentions(routes(RT_TABLE_MAIN), "10.2.0.0/24"));
		EXPECT_TRUE(has(routes(RT_TABLE_LOCAL), "255 10.2.0.1/32 local 254 t0 src=10.2.0.1"));
		// Down: only the local routes stay.
		rtnl_lock();
		// Only IFF_UP is cleared; the addresses stay on the device, and their local routes stay
		// with them.
		EXPECT_EQ(dev_change_flags(d.t0, d.t0->flags & ~IFF_UP, nullptr), 0);
		rtnl_unlock();
		auto local = of_dev(routes(RT_TABLE_LOCAL), "t0");
		EXPECT_EQ(local, (std::vector<std::string>{"255 10.0.0.1/32 local 254 t0 src=10.0.0.1",
							   "255 10.1.0.0/32 local 254 t0 src=10.1.0.0",
							   "255 10.2.0.1/32 local 254 t0 src=10.2.0.1"}));
		EXPECT_TRUE(of_dev(routes(RT_TABLE_MAIN), "t0").empty());
	});
}

TEST(FibFrontend, ASecondPrimaryWithTheSameLocalKeepsTheLocalRoute)
{
	rtnl_test::run([](user_memory &um) {
		devices d;
		client c(um);
		ASSERT_EQ(add_addr(c, d.t0, "10.0.0.1", 24), 0);
		ASSERT_EQ(add_addr(c, d.t0, "10.0.0.1", 16), 0);
		ASSERT_EQ(del_addr(c, d.t0, "10.0.0.1", 24), 0);
		EXPECT_TRUE(has(routes(RT_TABLE_LOCAL), "255 10.0.0.1/32 local 254 t0 src=10.0.0.1"));
	});
}

TEST(FibFrontend, ReplacingTheRoutePriorityMovesThePrefixRoute)
{
	rtnl_test::run([](user_memory &um) {
		devices d;
		client c(um);
		ASSERT_EQ(add_addr(c, d.t0, "10.0.0.1", 24), 0);
		addr_req r;
		r.local = "10.0.0.1";
		r.rt_priority = 50;
		EXPECT_EQ(addr(c, RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, d.t0, r).err, -EEXIST);
		// NLM_F_REPLACE changes the existing address where NLM_F_EXCL refused it. The exact list
		// below shows that the route with metric 50 took the old one's place and was not added
		// beside it.
		EXPECT_EQ(addr(c, RTM_NEWADDR, NLM_F_REPLACE, d.t0, r).err, 0);
		EXPECT_EQ(of_dev(routes(RT_TABLE_MAIN), "t0"),
			  (std::vector<std::string>{"254 10.0.0.0/24 unicast 253 t0 src=10.0.0.1 metric=50"}));
		// The later deletion finds the route it removes.
		ASSERT_EQ(del_addr(c, d.t0, "10.0.0.1", 24), 0);
		EXPECT_TRUE(of_dev(routes(RT_TABLE_MAIN), "t0").empty());
	});
}

TEST(FibFrontend, RouteRequestsAndSharedRecords)
{
	rtnl_test::run([](user_memory &um) {
		devices d;
		client c(um);
		ASSERT_EQ(add_addr(c, d.t0, "10.0.0.1", 24), 0);
		route_req a;
		a.dst = "192.168.7.0";
		a.dst_len = 24;
		a.gw = "10.0.0.254";
		// b differs from a in its destination only. The destination belongs to the route and not
		// to the shared record, so both can use one record.
		route_req b = a;
		b.dst = "192.168.8.0";
		ASSERT_EQ(route(c, RTM_NEWROUTE, NLM_F_CREATE, a).err, 0);
		ASSERT_EQ(route(c, RTM_NEWROUTE, NLM_F_CREATE, b).err, 0);
		struct fib_result ra, rb;
		ASSERT_EQ(lookup(RT_TABLE_MAIN, "192.168.7.1", &ra), 0);
		ASSERT_EQ(lookup(RT_TABLE_MAIN, "192.168.8.1", &rb), 0);
		EXPECT_EQ(ra.fi, rb.fi) << "identical routes share one record";
		// One count for each of the two routes that use the record.
		EXPECT_EQ(ra.fi->fib_treeref, 2);
		EXPECT_EQ(ra.nhc->nhc_scope, RT_SCOPE_LINK);
		struct {
			const char *what;
			route_req r;
			int err;
			const char *text;
		} refused[] = {
			{"blackhole with a gateway",
			 {.dst = "10.5.0.0", .dst_len = 16, .type = RTN_BLACKHOLE, .gw = "10.0.0.254"},
			 -EINVAL,
			 "Gateway, device and multipath can not be specified for this route type"},
			{"multipath", {.dst = "10.5.0.0", .dst_len = 16, .oif = d.t0, .multipath = true}, -EINVAL,
			 "Multipath support not enabled in kernel"},
			{"foreign source", {.dst = "10.5.0.0", .dst_len = 16, .oif = d.t0, .prefsrc = "10.9.9.9"}, -EINVAL,
			 "Invalid prefsrc address"},
			{"unrouted gateway", {.dst = "10.5.0.0", .dst_len = 16, .gw = "172.16.0.1"}, -ENETUNREACH,
			 "Nexthop has invalid gateway"},
			{"nexthop object", {.dst = "10.5.0.0", .dst_len = 16, .nh_id = 7}, -EINVAL, "Nexthop id does not exist"},
			{"type 12", {.dst = "10.5.0.0", .dst_len = 16, .type = 12}, -EINVAL, "Invalid route type"},
		};
		for (auto &k : refused) {
			auto r = route(c, RTM_NEWROUTE, NLM_F_CREATE, k.r);
			EXPECT_EQ(r.err, k.err) << k.what;
			EXPECT_EQ(r.text, k.text) << k.what;
		}
		// A route whose preferred source goes is dead, in main only.
		route_req s;
		s.dst = "10.6.0.0";
		s.dst_len = 16;
		s.oif = d.t0;
		s.prefsrc = "10.0.0.1";
		ASSERT_EQ(route(c, RTM_NEWROUTE, NLM_F_CREATE, s).err, 0);
		// The same route in table 7. The table is part of what tells records apart, so marking
		// main's dead leaves this one alone.
		route_req s2 = s;
		s2.table = 7;
		ASSERT_EQ(route(c, RTM_NEWROUTE, NLM_F_CREATE, s2).err, 0);
		rtnl_lock();
		// Called directly and not by deleting the address, so that only the effect on routes with
		// this preferred source shows. The caller has to hold the RTNL.
		fib_sync_down_addr(d.t0, ip("10.0.0.1"));
		rtnl_unlock();
		EXPECT_TRUE(has(routes(RT_TABLE_MAIN), "254 10.6.0.0/16 unicast 0 t0 src=10.0.0.1 dead"));
		EXPECT_TRUE(has(routes(7), "7 10.6.0.0/16 unicast 0 t0 src=10.0.0.1"));
	});
}

TEST(FibFrontend, ReversePathFilter)
{
	rtnl_test::run([](user_memory &um) {
		devices d;
		client c(um);
		ASSERT_EQ(add_addr(c, d.t0, "10.0.0.1", 24), 0);
		ASSERT_EQ(add_addr(c, d.p0, "10.9.0.1", 24), 0);
		// 10.0.0.7 is routed out of t0: a packet from it arriving on p0.
		for (int mode : {1, 2}) {
			rtnl_lock();
			__in_dev_get_rtnl(d.p0)->cnf.data[IPV4_DEVCONF_RP_FILTER - 1] = mode;
			rtnl_unlock();
			u32 itag = 1;
			// The source check looks routes up under RCU, so the caller has to hold the read lock.
			rcu_read_lock();
			int r = fib_validate_source_dev(&init_net, ip("10.0.0.7"), ip("10.9.0.1"), 0, 0, d.p0, 0, &itag);
			rcu_read_unlock();
			EXPECT_EQ(r, mode == 1 ? -EXDEV : 0) << "rp_filter " << mode;
		}
	});
}

TEST(FibFrontend, LookupProtocol)
{
	rtnl_test::run([](user_memory &um) {
		devices d;
		client c(um);
		ASSERT_EQ(add_addr(c, d.t0, "10.0.0.1", 24), 0);
		long fd = nl_socket(NETLINK_FIB_LOOKUP);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(nl_bind(um, (int)fd, 0), 0);
		// Question and answer use the same record: the address and table go in, and the result
		// fields come back filled in.
		struct fib_result_nl frn = {};
		frn.fl_addr = ip("10.0.0.9");
		frn.tb_id_in = RT_TABLE_MAIN;
		msg_builder m;
		m.msg(0, NLM_F_REQUEST, 1).put(&frn, sizeof(frn)).end();
		auto answers = exchange(um, (int)fd, m.b);
		ASSERT_EQ(answers.size(), 1u);
		struct fib_result_nl got;
		// The payload is a plain byte array, so the record is copied out and not read through a
		// cast pointer.
		memcpy(&got, answers[0].payload.data(), sizeof(got));
		EXPECT_EQ(got.err, 0);
		EXPECT_EQ(got.prefixlen, 24);
		EXPECT_EQ(got.type, RTN_UNICAST);
		EXPECT_EQ(got.scope, RT_SCOPE_LINK);
		// Nineteen bytes are too short for the record: no answer.
		msg_builder s;
		s.msg(0, NLM_F_REQUEST, 2).put(&frn, 19).end();
		EXPECT_TRUE(exchange(um, (int)fd, s.b).empty());
		sys_close((unsigned int)fd);
	});
}

// Records route events as "table destination/length" lines. The callback gets only the
// notifier_block and finds the object around it, so the object has to stay in place until it is
// unregistered.
struct fib_listener {
	struct notifier_block nb = {};
	std::vector<std::string> events;
	int refuse = 0;
	int foreign = 0; // events that named no namespace or another one

	static int call(struct notifier_block *nb, unsigned long ev, void *ptr)
	{
		auto *self = container_of(nb, fib_listener, nb);
		auto *info = (struct fib_entry_notifier_info *)ptr;
		// Done before the event type is checked, so it counts every event. Only the common part is
		// read here; the route fields are used once the type is known.
		if (info->info.net != &init_net)
			self->foreign++;
		if (ev == FIB_EVENT_ENTRY_ADD || ev == FIB_EVENT_ENTRY_APPEND || ev == FIB_EVENT_ENTRY_REPLACE) {
			// The notifier carries the destination in host order, while ip_str takes network
			// order.
			self->events.push_back(std::to_string(info->tb_id) + " " + ip_str(cpu_to_be32(info->dst)) + "/" +
					       std::to_string(info->dst_len));
			// The event is noted before the refusal, so a refused route still appears in the list.
			if (self->refuse)
				return notifier_from_errno(self->refuse);
		}
		return NOTIFY_DONE;
	}
};

TEST(FibFrontend, ListenersGetEveryRouteAndMayRefuse)
{
	rtnl_test::run([](user_memory &um) {
		devices d;
		client c(um);
		ASSERT_EQ(add_addr(c, d.t0, "10.0.0.1", 24), 0);
		fib_listener f;
		f.nb.notifier_call = fib_listener::call;
		// Registration replays the existing routes before it returns, so the events can be checked
		// right away.
		ASSERT_EQ(register_fib_notifier(&f.nb, nullptr), 0);
		// The replay: main's routes come first, then the local table's.
		ASSERT_FALSE(f.events.empty());
		EXPECT_TRUE(has(f.events, "254 10.0.0.0/24"));
		EXPECT_TRUE(has(f.events, "255 10.0.0.1/32"));
		// Finds the first event outside table 254. None from 254 may follow it, or the two replays
		// would be mixed.
		size_t first_local = 0;
		while (first_local < f.events.size() && f.events[first_local].rfind("254 ", 0) == 0)
			first_local++;
		for (size_t i = first_local; i < f.events.size(); i++)
			EXPECT_EQ(f.events[i].rfind("254 ", 0), std::string::npos) << "main's replay is over";
		f.refuse = -ENOSPC;
		route_req r;
		r.dst = "10.7.0.0";
		r.dst_len = 16;
		r.oif = d.t0;
		// The listener's error comes back to the requester unchanged, and the route must not be
		// left in the table.
		EXPECT_EQ(route(c, RTM_NEWROUTE, NLM_F_CREATE, r).err, -ENOSPC);
		EXPECT_FALSE(mentions(routes(RT_TABLE_MAIN), "10.7.0.0"));
		EXPECT_EQ(f.foreign, 0) << "replayed and live events name their namespace";
		// f is on the stack, so it has to be unregistered before the function ends.
		EXPECT_EQ(unregister_fib_notifier(&f.nb), 0);
	});
}

TEST(FibFrontend, ProcFiles)
{
	rtnl_test::run([](user_memory &um) {
		devices d;
		client c(um);
		proc_test::proc_mount pm;
		std::string trie = pm.read("net/fib_trie");
		// lo's routes in the merged trie, shown under both tables.
		for (const char *want : {"Main:\n", "Local:\n", "  +-- 127.0.0.0/8 2 0 2\n", "     +-- 127.0.0.0/31 1 0 0\n",
					 "        |-- 127.0.0.0\n           /32 link BROADCAST\n           /8 host LOCAL\n",
					 "        |-- 127.0.0.1\n           /32 host LOCAL\n",
					 "     |-- 127.255.255.255\n        /32 link BROADCAST\n"})
			EXPECT_NE(trie.find(want), std::string::npos) << want << "\n" << trie;
		std::string stat = pm.read("net/fib_triestat");
		EXPECT_NE(stat.find("\tAver depth:     1.66\n"), std::string::npos) << stat;
		EXPECT_NE(stat.find("\tLeaves:         3\n\tPrefixes:       4\n"), std::string::npos) << stat;
		EXPECT_NE(stat.find("  1: 1  2: 1\n"), std::string::npos) << stat;
		// The top node indexes two bits and so has four slots, two of them used. The node below
		// indexes one bit and is full, which leaves two empty slots in all.
		EXPECT_NE(stat.find("Null ptrs: 2\n"), std::string::npos) << stat;
		std::string header = std::string("Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT");
		// Every line is padded with spaces to 127 characters, so with its newline it takes 128
		// bytes.
		header.resize(127, ' ');
		// With no address on t0 or p0 main is empty, and lo's routes in the local table are not
		// listed here, so only the header remains.
		EXPECT_EQ(pm.read("net/route"), header + "\n");
		ASSERT_EQ(add_addr(c, d.t0, "10.0.0.1", 24), 0);
		route_req g;
		g.dst = "192.168.7.0";
		g.dst_len = 24;
		g.gw = "10.0.0.254";
		ASSERT_EQ(route(c, RTM_NEWROUTE, NLM_F_CREATE, g).err, 0);
		route_req u;
		u.dst = "198.51.100.0";
		u.dst_len = 24;
		u.type = RTN_UNREACHABLE;
		ASSERT_EQ(route(c, RTM_NEWROUTE, NLM_F_CREATE, u).err, 0);
		auto pad = [](std::string s) {
			s.resize(127, ' ');
			return s + "\n";
		};
		std::string rt = pm.read("net/route");
		EXPECT_EQ(rt, header + "\n" + pad("t0\t0000000A\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0") +
				      pad("t0\t0007A8C0\tFE00000A\t0003\t0\t0\t0\t00FFFFFF\t0\t0\t0") +
				      pad("*\t006433C6\t00000000\t0201\t0\t0\t0\t00FFFFFF\t0\t0\t0"));
	});
}

} // namespace

namespace {

struct rtentry rt_of(const char *dst, const char *mask, unsigned short flags, short metric = 0)
{
	struct rtentry rt = {};
	auto *d = (struct sockaddr_in *)&rt.rt_dst;
	d->sin_family = AF_INET;
	d->sin_addr.s_addr = ip(dst);
	auto *m = (struct sockaddr_in *)&rt.rt_genmask;
	m->sin_family = AF_INET;
	m->sin_addr.s_addr = ip(mask);
	// The request carries a mask and not a prefix length, so a mask with a gap can be passed in
	// and has to be refused.
	rt.rt_flags = flags;
	rt.rt_metric = metric;
	return rt;
}

TEST(FibFrontend, RouteIoctls)
{
	rtnl_test::run([](user_memory &) {
		devices d;
		struct rtentry bad = rt_of("10.0.0.0", "255.0.255.0", RTF_UP);
		EXPECT_EQ(ip_rt_ioctl(&init_net, SIOCADDRT, &bad), -EINVAL);
		struct rtentry rej = rt_of("10.8.0.0", "255.255.0.0", RTF_UP | RTF_REJECT, 5);
		EXPECT_EQ(ip_rt_ioctl(&init_net, SIOCADDRT, &rej), 0);
		// The ioctl's metric is one above the route's own priority, so 5 becomes 4. RTF_REJECT
		// makes the route unreachable, and it needs no device.
		EXPECT_TRUE(has(routes(RT_TABLE_MAIN), "254 10.8.0.0/16 unreachable 254 metric=4"))
			<< ::testing::PrintToString(routes(RT_TABLE_MAIN));
		// The same record goes through the same conversion, so it finds the route with metric 4.
		EXPECT_EQ(ip_rt_ioctl(&init_net, SIOCDELRT, &rej), 0);
		EXPECT_FALSE(mentions(routes(RT_TABLE_MAIN), "10.8.0.0"));
		EXPECT_EQ(ip_rt_ioctl(&init_net, SIOCGIFADDR, &rej), -EINVAL);
		{
			cred_test::without_capability nocap(CAP_NET_ADMIN);
			EXPECT_EQ(ip_rt_ioctl(&init_net, SIOCADDRT, &rej), -EPERM);
			// The route is already gone, so -EPERM shows that the capability is checked before the
			// route is looked for.
			EXPECT_EQ(ip_rt_ioctl(&init_net, SIOCDELRT, &rej), -EPERM);
		}
		EXPECT_FALSE(mentions(routes(RT_TABLE_MAIN), "10.8.0.0"));
	});
}

} // namespace

namespace {

// Netconf messages as "index type..." lines: -1 "all", -2 "default".
std::vector<std::string> netconf_msgs(listener &l)
{
	std::vector<std::string> out;
	for (auto &m : l.take()) {
		if (m.h.nlmsg_type != RTM_NEWNETCONF)
			continue;
		// The attributes start after the netconf header, one family byte padded to 4. The index
		// goes to the front of the line and the other attribute types follow as numbers.
		auto a = attrs_of(m.payload, 4);
		s32 idx;
		memcpy(&idx, a[NETCONFA_IFINDEX].data(), 4);
		std::string s = std::to_string(idx);
		for (auto &kv : a)
			if (kv.first != NETCONFA_IFINDEX)
				s += " " + std::to_string(kv.first);
		out.push_back(s);
	}
	return out;
}

TEST(FibFrontend, SettingsFilesSpreadAndAnnounce)
{
	rtnl_test::run([](user_memory &) {
		devices d;
		proc_test::proc_mount pm;
		// t0's rp_filter written once: "default" no longer reaches it.
		EXPECT_EQ(pm.write("sys/net/ipv4/conf/t0/rp_filter", "0\n"), 2);
		// Opened after the write to t0, so that write's own message is not counted.
		listener l(&init_net, RTNLGRP_IPV4_NETCONF);
		EXPECT_EQ(pm.write("sys/net/ipv4/conf/default/rp_filter", "1\n"), 2);
		EXPECT_EQ(pm.read("sys/net/ipv4/conf/p0/rp_filter"), "1\n");
		EXPECT_EQ(pm.read("sys/net/ipv4/conf/t0/rp_filter"), "0\n");
		// -2 is "default" and 3 is the attribute type of rp_filter. p0 took the new value too but
		// gets no message of its own.
		EXPECT_EQ(netconf_msgs(l), (std::vector<std::string>{"-2 3"})) << "one message, rp_filter alone";
		EXPECT_EQ(pm.write("sys/net/ipv4/conf/all/forwarding", "1\n"), 2);
		// Writing "all" copies forwarding to "default" and to every device, even one whose
		// forwarding was set by hand. It also turns accept_redirects off for "all", because a
		// router should not follow redirects.
		EXPECT_EQ(pm.read("sys/net/ipv4/conf/t0/forwarding"), "1\n");
		EXPECT_EQ(pm.read("sys/net/ipv4/conf/default/forwarding"), "1\n");
		EXPECT_EQ(pm.read("sys/net/ipv4/conf/all/accept_redirects"), "0\n");
		auto msgs = netconf_msgs(l);
		EXPECT_TRUE(has(msgs, "-1 2") && has(msgs, "-2 2")) << ::testing::PrintToString(msgs);
		EXPECT_TRUE(has(msgs, std::to_string(d.t0->ifindex) + " 2"));
		EXPECT_TRUE(has(msgs, std::to_string(d.p0->ifindex) + " 2"));
		EXPECT_EQ(pm.write("sys/net/ipv4/conf/all/forwarding", "1\n"), 2);
		EXPECT_TRUE(netconf_msgs(l).empty()) << "the same value again says nothing";
		// With the RTNL taken, a device's forwarding write puts the old value back and asks
		// for the call to run again; run again with the RTNL free, it lands once.
		rtnl_lock();
		EXPECT_EQ(pm.write("sys/net/ipv4/conf/t0/forwarding", "0\n"), -ERESTARTNOINTR);
		// Asking for a restart marks a signal as pending. Nothing in the test returns to user mode
		// to consume the mark, so it is checked and cleared here before it can disturb later
		// calls.
		EXPECT_TRUE(test_and_clear_ti_thread_flag(&current->thread_info, TIF_SIGPENDING));
		rtnl_unlock();
		EXPECT_EQ(pm.read("sys/net/ipv4/conf/t0/forwarding"), "1\n");
		EXPECT_TRUE(netconf_msgs(l).empty());
		EXPECT_EQ(pm.write("sys/net/ipv4/conf/t0/forwarding", "0\n"), 2);
		EXPECT_EQ(pm.read("sys/net/ipv4/conf/t0/forwarding"), "0\n");
		EXPECT_EQ(netconf_msgs(l), (std::vector<std::string>{std::to_string(d.t0->ifindex) + " 2"}));
		// "all" and "default" belong to the namespace and outlive the test's devices, so their
		// values are put back for the tests that follow.
		EXPECT_EQ(pm.write("sys/net/ipv4/conf/all/forwarding", "0\n"), 2);
		EXPECT_EQ(pm.write("sys/net/ipv4/conf/default/forwarding", "0\n"), 2);
		EXPECT_EQ(pm.write("sys/net/ipv4/conf/default/rp_filter", "0\n"), 2);
		EXPECT_EQ(pm.write("sys/net/ipv4/conf/all/accept_redirects", "1\n"), 2);
	});
}

} // namespace
