// Route queries, the route message, the exception dump, the route-cache files, the route
// settings with "flush", and route metrics from requests.
#include <gtest/gtest.h>

#include "route_fixture.h"
#include "../../../fs/proc/tests/proc_fixture.h"

#include <ombri/cred.h>
#include <ombri/fib_rules.h>
#include <ombri/net_sysctl.h>
#include <ombri/sysctl.h>

using namespace route_test;

namespace {

// Everything not passed stays zero, because the strict check refuses a header with other fields
// set, such as a table. The default of 32 is the length a destination attribute needs: qhdr(0)
// with RTA_DST is refused.
struct rtmsg qhdr(u8 dst_len = 32, u32 flags = 0, u8 src_len = 0)
{
	struct rtmsg r = {};
	r.rtm_family = AF_INET;
	r.rtm_dst_len = dst_len;
	r.rtm_src_len = src_len;
	r.rtm_flags = flags;
	return r;
}

std::function<void(msg_builder &)> to(const char *dst, std::function<void(msg_builder &)> more = nullptr)
{
	// Captures by value, since the filler is stored and run after to() has returned. For dst only
	// the pointer is copied, so the string has to outlive the filler; the callers pass literals.
	return [=](msg_builder &m) {
		__be32 a = ip(dst);
		m.attr(RTA_DST, &a, 4);
		if (more)
			more(m);
	};
}

TEST(RouteQuery, StrictRequestsAreChecked)
{
	route_test::run([](user_memory &um) {
		devices d;
		client c(um, true);
		ASSERT_EQ(add_addr(c, d.t0, "10.0.0.1", 24), 0);
		struct {
			const char *what;
			struct rtmsg h;
			std::function<void(msg_builder &)> fill;
			int err;
			const char *text;
		} const cases[] = {
			{"a prefix", qhdr(24), to("10.0.0.2"), -EINVAL, "ipv4: Invalid values in header for route get request"},
			{"a table", [] { auto h = qhdr(); h.rtm_table = 254; return h; }(), to("10.0.0.2"), -EINVAL,
			 "ipv4: Invalid values in header for route get request"},
			{"an unknown flag", qhdr(32, 0x4), to("10.0.0.2"), -EINVAL,
			 "ipv4: Unsupported rtm_flags for route get request"},
			{"a priority", qhdr(), to("10.0.0.2", [](msg_builder &m) { m.u32_(RTA_PRIORITY, 5); }), -EINVAL,
			 "ipv4: Unsupported attribute in route get request"},
			{"a destination without its length", qhdr(0), to("10.0.0.2"), -EINVAL,
			 "ipv4: rtm_src_len and rtm_dst_len must be 32 for IPv4"},
			{"a missing input device", qhdr(), to("10.0.0.2", [](msg_builder &m) { m.u32_(RTA_IIF, 99); }),
			 -ENODEV, ""},
			{"ICMPv6 over IPv4", qhdr(), to("10.0.0.2", [](msg_builder &m) { m.attr(RTA_IP_PROTO, "\x3a", 1); }),
			 -EOPNOTSUPP, "Unsupported ip proto"},
			{"no route", qhdr(), to("192.0.2.1"), -ENETUNREACH, ""},
		};
		// A refusal is pinned by errno, by its exact text and by the absence of a route message.
		// The missing device and the unroutable destination pass the header and attribute checks
		// and fail later, so they carry no text.
		for (auto &k : cases) {
			reply r = get_route(c, k.h, k.fill);
			EXPECT_EQ(r.err, k.err) << k.what;
			EXPECT_EQ(r.text, k.text) << k.what;
			EXPECT_TRUE(r.msgs.empty()) << k.what;
		}
		// The same header check is lenient without strict checking.
		client lenient(um);
		reply r = get_route(lenient, qhdr(24), to("10.0.0.2"));
		EXPECT_EQ(r.err, 0);
		EXPECT_EQ(r.msgs.size(), 1u);
	});
}

TEST(RouteQuery, AnswersDescribeTheRouteALookupGives)
{
	route_test::run([](user_memory &um) {
		devices d;
		client c(um, true);
		ASSERT_EQ(add_addr(c, d.t0, "10.0.0.1", 24), 0);
		route_req p;
		p.dst = "198.51.100.0";
		p.dst_len = 24;
		p.type = RTN_PROHIBIT;
		ASSERT_EQ(route(c, RTM_NEWROUTE, NLM_F_CREATE, p).err, 0);
		// With RTM_F_FIB_MATCH the query returns the matched FIB entry instead of a route built
		// from it. A match on the prohibit entry becomes the query's error, -EACCES.
		reply fm = get_route(c, qhdr(32, RTM_F_FIB_MATCH), to("198.51.100.1"));
		EXPECT_EQ(fm.err, -EACCES);
		reply fm2 = get_route(c, qhdr(32, RTM_F_FIB_MATCH), to("10.0.0.2"));
		ASSERT_EQ(fm2.msgs.size(), 1u);
		struct rtmsg got;
		memcpy(&got, fm2.msgs[0].payload.data(), sizeof(got));
		EXPECT_EQ(got.rtm_dst_len, 24) << "the FIB entry itself";
		// Output answer: flags, table, uid, preferred source.
		reply out = get_route(c, qhdr(), to("10.0.0.2"));
		ASSERT_EQ(out.msgs.size(), 1u);
		memcpy(&got, out.msgs[0].payload.data(), sizeof(got));
		EXPECT_EQ(got.rtm_flags, (u32)RTM_F_CLONED);
		EXPECT_EQ(got.rtm_table, RT_TABLE_MAIN);
		EXPECT_EQ(got.rtm_type, RTN_UNICAST);
		auto a = route_attrs(out.msgs[0]);
		EXPECT_EQ(attr_u32(a[RTA_OIF]), (u32)d.t0->ifindex);
		EXPECT_EQ(attr_u32(a[RTA_PREFSRC]), ip("10.0.0.1"));
		EXPECT_TRUE(a.count(RTA_UID)) << "output answers carry the asker's uid";
		EXPECT_FALSE(a.count(RTA_IIF));
		// Input answer from lo: no uid, the input interface.
		reply in = get_route(c, qhdr(32, 0, 32), to("10.0.0.1", [&](msg_builder &m) {
					     __be32 s = ip("10.0.0.2");
					     m.attr(RTA_SRC, &s, 4);
					     m.u32_(RTA_IIF, (u32)d.t0->ifindex);
				     }));
		ASSERT_EQ(in.msgs.size(), 1u) << in.err;
		a = route_attrs(in.msgs[0]);
		memcpy(&got, in.msgs[0].payload.data(), sizeof(got));
		EXPECT_EQ(got.rtm_type, RTN_LOCAL);
		EXPECT_EQ(got.rtm_src_len, 32);
		EXPECT_FALSE(a.count(RTA_UID));
		EXPECT_EQ(attr_u32(a[RTA_IIF]), (u32)d.t0->ifindex);
		// A redirect hint shows in the flags.
		ASSERT_EQ(gw_route(c, "203.0.113.0", 24, "10.0.0.254"), 0);
		set_conf(d.t0, IPV4_DEVCONF_FORWARDING, 1);
		reply fw = get_route(c, qhdr(32, 0, 32), to("203.0.113.3", [&](msg_builder &m) {
					     __be32 s = ip("10.0.0.3");
					     m.attr(RTA_SRC, &s, 4);
					     m.u32_(RTA_IIF, (u32)d.t0->ifindex);
				     }));
		ASSERT_EQ(fw.msgs.size(), 1u);
		memcpy(&got, fw.msgs[0].payload.data(), sizeof(got));
		EXPECT_EQ(got.rtm_flags, (u32)(RTM_F_CLONED | RTCF_DOREDIRECT));
		set_conf(d.t0, IPV4_DEVCONF_FORWARDING, 0);
		// A table above 255 shows as the compatibility table in the header.
		ASSERT_EQ(gw_route(c, "192.0.2.0", 24, "10.0.0.254", 1000), 0);
		// A route in table 1000 is found only if a rule sends lookups there. Priority 10 puts this
		// rule ahead of the main table's, which by default stands at 32766.
		struct fib_rule_hdr rh = {};
		rh.family = AF_INET;
		rh.action = FR_ACT_TO_TBL;
		ASSERT_EQ(c.raw(RTM_NEWRULE, NLM_F_CREATE, &rh, sizeof(rh), [](msg_builder &m) {
				   m.u32_(FRA_TABLE, 1000);
				   m.u32_(FRA_PRIORITY, 10);
			   }).err,
			  0);
		// RTM_F_LOOKUP_TABLE asks for the table the lookup really used. The header's rtm_table is
		// a single byte and cannot hold 1000, so the full number travels in RTA_TABLE.
		reply t = get_route(c, qhdr(32, RTM_F_LOOKUP_TABLE), to("192.0.2.1"));
		ASSERT_EQ(t.msgs.size(), 1u) << t.err;
		memcpy(&got, t.msgs[0].payload.data(), sizeof(got));
		EXPECT_EQ(got.rtm_table, RT_TABLE_COMPAT);
		EXPECT_EQ(attr_u32(route_attrs(t.msgs[0])[RTA_TABLE]), 1000u);
	});
}

TEST(RouteQuery, LearnedMtuShowsAndDumpsAsAnException)
{
	route_test::run([](user_memory &um) {
		devices d;
		client c(um, true);
		ASSERT_EQ(add_addr(c, d.t0, "10.0.0.1", 24), 0);
		ASSERT_EQ(gw_route(c, "198.51.100.0", 24, "10.0.0.254"), 0);
		struct sk_buff *skb = ip_packet(d.t0, "10.0.0.1", "198.51.100.7");
		ipv4_update_pmtu(skb, &init_net, 1400, 0, IPPROTO_UDP);
		kfree_skb(skb);
		reply r = get_route(c, qhdr(), to("198.51.100.7"));
		ASSERT_EQ(r.msgs.size(), 1u);
		auto a = route_attrs(r.msgs[0]);
		// RTA_METRICS is a nest: its payload is parsed again as attributes, with no header to
		// skip, hence the 0.
		auto mx = attrs_of(a[RTA_METRICS], 0);
		EXPECT_EQ(attr_u32(mx[RTAX_MTU]), 1400u);
		struct rta_cacheinfo ci;
		ASSERT_EQ(a[RTA_CACHEINFO].size(), sizeof(ci));
		memcpy(&ci, a[RTA_CACHEINFO].data(), sizeof(ci));
		// The lifetime is 150000 ticks at 250 a second, which is 600 s; user space sees it in
		// units of 1/100 s, so 60000. The exact match needs the report and the query to fall on
		// the same tick.
		EXPECT_EQ(ci.rta_expires, 60000) << "600 s in clock ticks";
		EXPECT_EQ(attr_u32(a[RTA_GATEWAY]), ip("10.0.0.254"));
		// The exception dump lists it.
		struct rtmsg dh = {};
		dh.rtm_family = AF_INET;
		dh.rtm_flags = RTM_F_CLONED;
		reply dump = c.raw(RTM_GETROUTE, NLM_F_DUMP, &dh, sizeof(dh));
		EXPECT_EQ(dump.err, 0);
		std::vector<std::string> dsts;
		for (auto &m : dump.msgs)
			dsts.push_back(ip_str(attr_u32(route_attrs(m)[RTA_DST])));
		EXPECT_EQ(dsts, std::vector<std::string>{"198.51.100.7"});
		// A buffer short of the message takes none of it (one word short: messages start
		// on word boundaries, so the buffer's end is one too).
		struct rtable *rt = route_out("198.51.100.7");
		ASSERT_FALSE(IS_ERR(rt));
		struct sk_buff *big = alloc_skb(4096, GFP_KERNEL);
		ASSERT_EQ(ip_route_fill_message(&init_net, ip("198.51.100.7"), 0, rt, 254, nullptr, big, 0, 0, 0), 0);
		unsigned int need = big->len;
		kfree_skb(big);
		struct sk_buff *tight = alloc_skb(need, GFP_KERNEL);
		// alloc_skb may round the buffer up, so the surplus is used up first, until exactly need -
		// 4 bytes of tail room remain.
		skb_put(tight, skb_tailroom(tight) - (need - 4));
		unsigned int before = tight->len;
		EXPECT_EQ(ip_route_fill_message(&init_net, ip("198.51.100.7"), 0, rt, 254, nullptr, tight, 0, 0, 0),
			  -EMSGSIZE);
		// A failed fill must take back what it had already written, or a dump would send a
		// half-built message.
		EXPECT_EQ(tight->len, before);
		kfree_skb(tight);
		ip_rt_put(rt);
	});
}

TEST(RouteFiles, CacheFilesSettingsAndFlush)
{
	route_test::run([](user_memory &um) {
		devices d;
		proc_test::proc_mount pm;
		std::string line = pm.read("net/rt_cache");
		EXPECT_EQ(line.size(), 128u);
		EXPECT_EQ(line.substr(0, 6), "Iface\t");
		std::string stat = pm.read("net/stat/rt_cache");
		std::vector<std::string> lines;
		size_t pos = 0;
		while (pos < stat.size()) {
			size_t nl = stat.find('\n', pos);
			lines.push_back(stat.substr(pos, nl - pos));
			pos = nl + 1;
		}
		ASSERT_EQ(lines.size(), 1u + nr_cpu_ids);
		EXPECT_EQ(lines[0].substr(0, 16), "entries  in_hit ");
		for (size_t i = 1; i < lines.size(); i++) {
			unsigned int fields[17];
			int n = sscanf(lines[i].c_str(), "%x %x %x %x %x %x %x %x %x %x %x %x %x %x %x %x %x", &fields[0],
				       &fields[1], &fields[2], &fields[3], &fields[4], &fields[5], &fields[6], &fields[7],
				       &fields[8], &fields[9], &fields[10], &fields[11], &fields[12], &fields[13],
				       &fields[14], &fields[15], &fields[16]);
			EXPECT_EQ(n, 17) << lines[i];
			// Pins the column width: 17 fields of eight hex digits make 136, and 19 characters of
			// spacing bring the line to 155. The split above has already cut off the newline.
			EXPECT_EQ(lines[i].size(), 17u * 8 + 19) << lines[i];
		}
		// "flush" takes any write and cannot be read.
		int gen = init_net.ipv4.rt_genid, fgen = init_net.ipv4.fnhe_genid;
		EXPECT_EQ(pm.write("sys/net/ipv4/route/flush", "1\n"), 2);
		// The flush works by raising generations: cached routes are stale once rt_genid differs
		// from the one they were made under, and learned exceptions follow fnhe_genid.
		EXPECT_EQ(init_net.ipv4.rt_genid, gen + 1);
		EXPECT_EQ(init_net.ipv4.fnhe_genid, fgen + 1);
		struct ctl_table *flush = init_net.ipv4.route_hdr->ctl_table_arg;
		char buf[8];
		size_t len = sizeof(buf);
		loff_t off = 0;
		// Calls the handler directly with write set to 0, so the refusal comes from the handler
		// and does not depend on the file's mode.
		EXPECT_EQ(flush->proc_handler(flush, 0, buf, &len, &off), -EINVAL);
		// min_pmtu's floor is 68.
		EXPECT_EQ(pm.write("sys/net/ipv4/route/min_pmtu", "67\n"), -EINVAL);
		EXPECT_EQ(pm.read("sys/net/ipv4/route/min_pmtu"), "552\n");
		EXPECT_EQ(pm.write("sys/net/ipv4/route/min_pmtu", "68\n"), 3);
		EXPECT_EQ(ip_rt_settings.min_pmtu, 68);
		// ip_rt_settings is a global and not a field of the namespace, so the default is put back
		// for the tests that follow.
		EXPECT_EQ(pm.write("sys/net/ipv4/route/min_pmtu", "552\n"), 4);
		EXPECT_EQ(pm.read("sys/net/ipv4/route/mtu_expires"), "600\n");
		EXPECT_EQ(pm.read("sys/net/ipv4/route/gc_min_interval_ms"), "500\n");
		EXPECT_EQ(pm.read("sys/net/ipv4/route/gc_thresh"), "-1\n");
		// Another namespace gets its own "flush" and nothing more.
		struct net *net = net_test::new_net("routes");
		ASSERT_FALSE(IS_ERR(net));
		struct ctl_table *t = net->ipv4.route_hdr->ctl_table_arg;
		EXPECT_NE(t, flush);
		EXPECT_STREQ(t[0].procname, "flush");
		// extra1 ties the entry to its namespace, so a write there can flush that namespace alone.
		EXPECT_EQ(t[0].extra1, net);
		EXPECT_EQ(t[1].procname, nullptr);
		put_net(net);
	});
}

TEST(RouteMetrics, RequestsMetricsAreParsedAndCapped)
{
	route_test::run([](user_memory &um) {
		devices d;
		client c(um);
		ASSERT_EQ(add_addr(c, d.t0, "10.0.0.1", 24), 0);
		auto with_metrics = [&](const char *dst, std::function<void(msg_builder &)> mx) {
			struct rtmsg rtm = {};
			rtm.rtm_family = AF_INET;
			rtm.rtm_dst_len = 24;
			rtm.rtm_table = RT_TABLE_MAIN;
			rtm.rtm_protocol = RTPROT_BOOT;
			rtm.rtm_type = RTN_UNICAST;
			return c.raw(RTM_NEWROUTE, NLM_F_CREATE, &rtm, sizeof(rtm), [&](msg_builder &m) {
				__be32 a = ip(dst), g = ip("10.0.0.254");
				m.attr(RTA_DST, &a, 4);
				m.attr(RTA_GATEWAY, &g, 4);
				m.nest(RTA_METRICS);
				mx(m);
				m.end_nest();
			});
		};
		// Too large a value is capped and the request still succeeds: 70000 becomes 65520, which
		// is 65535 - 15.
		EXPECT_EQ(with_metrics("198.51.100.0", [](msg_builder &m) { m.u32_(RTAX_MTU, 70000); }).err, 0);
		struct fib_result res;
		ASSERT_EQ(lookup(RT_TABLE_MAIN, "198.51.100.1", &res), 0);
		EXPECT_EQ(res.fi->fib_metrics->metrics[RTAX_MTU - 1], 65520u);
		struct rtable *rt = route_out("198.51.100.1");
		ASSERT_FALSE(IS_ERR(rt));
		EXPECT_EQ(rt->dst.ops->mtu(&rt->dst), 65520u) << "the route shares its entry's metrics";
		ip_rt_put(rt);
		EXPECT_EQ(with_metrics("198.51.101.0", [](msg_builder &m) { m.u32_(RTAX_ADVMSS, 70000); }).err, 0);
		ASSERT_EQ(lookup(RT_TABLE_MAIN, "198.51.101.1", &res), 0);
		// 65495 is 65535 - 40, the room left by 20 bytes of IPv4 header and 20 of TCP header.
		EXPECT_EQ(res.fi->fib_metrics->metrics[RTAX_ADVMSS - 1], 65495u);
		// All four fail with -EINVAL, so the text is what tells which check refused them. The u16
		// MTU is two bytes where a metric needs four.
		struct {
			std::function<void(msg_builder &)> mx;
			const char *text;
		} const bad[] = {
			{[](msg_builder &m) { m.u32_(18, 1); }, "Invalid metric type"},
			{[](msg_builder &m) { m.u16_(RTAX_MTU, 1400); }, "Invalid attribute in metrics"},
			{[](msg_builder &m) { m.u32_(RTAX_FEATURES, 0x10); }, "Unknown flag set in feature mask in metrics attribute"},
			{[](msg_builder &m) { m.str(RTAX_CC_ALGO, "cubic"); }, "Unknown tcp congestion algorithm"},
		};
		for (auto &b : bad) {
			reply r = with_metrics("198.51.102.0", b.mx);
			EXPECT_EQ(r.err, -EINVAL) << b.text;
			EXPECT_EQ(r.text, b.text);
		}
	});
}

} // namespace
