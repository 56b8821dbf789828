// IPv4 routes: input classification with its counters and the cached input route, the
// unreachable route's ICMP limit, redirect hints and the redirect sender's back-off, the
// output resolver with its per-CPU cache, MTUs, path-MTU and redirect exceptions.
#include <gtest/gtest.h>

#include "route_fixture.h"

using namespace route_test;

namespace {

// One packet and what the lookup must do with it. counter is a member pointer, so each row names
// the statistic that has to grow by one; flags and type are checked only when err is 0.
struct input_case {
	const char *what;
	const char *src, *dst;
	int err;
	unsigned int rt_cache_stat::*counter;
	u32 flags;
	u16 type;
};

TEST(RouteInput, ClassifiesReceivedPackets)
{
	route_test::run([](user_memory &um) {
		devices d;
		client c(um);
		ASSERT_EQ(add_addr(c, d.t0, "10.0.0.1", 24), 0);
		const input_case cases[] = {
			{"a DHCP request is local broadcast, unvalidated", "0.0.0.0", "255.255.255.255", 0,
			 &rt_cache_stat::in_brd, 0x90000000, RTN_BROADCAST},
			{"a zero source to a unicast address is a martian source", "0.0.0.0", "10.0.0.1", -EINVAL,
			 &rt_cache_stat::in_martian_src, 0, 0},
			{"loop-back destinations from outside are martian", "10.0.0.2", "127.0.0.1", -EINVAL,
			 &rt_cache_stat::in_martian_dst, 0, 0},
			{"a multicast source is martian", "224.0.0.5", "10.0.0.1", -EINVAL, &rt_cache_stat::in_martian_src, 0,
			 0},
			{"a zero destination is martian", "10.0.0.2", "0.0.0.0", -EINVAL, &rt_cache_stat::in_martian_dst, 0, 0},
			{"an own address is local", "10.0.0.2", "10.0.0.1", 0, &rt_cache_stat::in_slow_tot, RTCF_LOCAL,
			 RTN_LOCAL},
		};
		for (auto &k : cases) {
			// Each row is judged by the difference around its own packet, so counts from earlier
			// rows do not matter. Order does matter for the own address: that row counts a slow
			// lookup only because no earlier packet has left a kept local route behind.
			struct rt_cache_stat before = stats();
			struct sk_buff *skb = ip_packet(d.t0, k.src, k.dst);
			EXPECT_EQ(route_in(skb, d.t0), k.err) << k.what;
			struct rt_cache_stat after = stats();
			EXPECT_EQ(after.*k.counter, before.*k.counter + 1) << k.what;
			if (!k.err) {
				struct rtable *rt = skb_rtable(skb);
				ASSERT_NE(rt, nullptr) << k.what;
				EXPECT_EQ(rt->rt_flags, k.flags) << k.what;
				EXPECT_EQ(rt->rt_type, k.type) << k.what;
				EXPECT_EQ(rt->dst.dev, d.lo) << k.what;
				EXPECT_TRUE(rt_is_input_route(rt)) << k.what;
			} else {
				EXPECT_EQ(skb_dst(skb), nullptr) << k.what;
			}
			kfree_skb(skb);
		}
		// The second packet to the host takes the route kept in the next hop, without a
		// reference and without a new allocation.
		struct rt_cache_stat before = stats();
		struct sk_buff *a = ip_packet(d.t0, "10.0.0.2", "10.0.0.1");
		ASSERT_EQ(route_in(a, d.t0), 0);
		EXPECT_TRUE(dst_noref(a));
		// The own-address row above made this route and left it kept, so the slow-path count stays
		// put.
		EXPECT_EQ(stats().in_slow_tot, before.in_slow_tot);
		kfree_skb(a);
		// route_localnet lets the loop-back destination in.
		set_conf(d.t0, IPV4_DEVCONF_ROUTE_LOCALNET, 1);
		struct sk_buff *lb = ip_packet(d.t0, "10.0.0.2", "127.0.0.1");
		EXPECT_EQ(route_in(lb, d.t0), 0);
		kfree_skb(lb);
		set_conf(d.t0, IPV4_DEVCONF_ROUTE_LOCALNET, 0);
	});
}

TEST(RouteInput, UnreachableRoutesAndTheirMessageLimit)
{
	route_test::run([](user_memory &um) {
		devices d;
		client c(um);
		recorder rec;
		ASSERT_EQ(add_addr(c, d.t0, "10.0.0.1", 24), 0);
		// Not forwarding: host unreachable, counted, no message.
		struct rt_cache_stat before = stats();
		u64 addr_errors = ip_stat(IPSTATS_MIB_INADDRERRORS), no_routes = ip_stat(IPSTATS_MIB_INNOROUTES);
		struct sk_buff *skb = ip_packet(d.t0, "10.0.0.2", "192.0.2.1");
		// The lookup itself succeeds: an unreachable destination gets a route that carries the
		// error, and the packet is dropped later by that route's input handler.
		ASSERT_EQ(route_in(skb, d.t0), 0);
		EXPECT_EQ(stats().in_no_route, before.in_no_route + 1);
		struct rtable *rt = skb_rtable(skb);
		EXPECT_EQ(rt->rt_type, RTN_UNREACHABLE);
		EXPECT_EQ(rt->dst.error, EHOSTUNREACH);
		EXPECT_EQ(rt->rt_flags & RTCF_LOCAL, 0u);
		// Takes over the packet, so there is no kfree_skb here or in flood.
		rt->dst.input(skb);
		EXPECT_EQ(ip_stat(IPSTATS_MIB_INADDRERRORS), addr_errors + 1);
		EXPECT_EQ(ip_stat(IPSTATS_MIB_INNOROUTES), no_routes);
		EXPECT_TRUE(rec.icmp.empty());
		// Forwarding: the per-source bucket allows a burst of five, then one a second; ICMP's
		// own per-destination limit draws on the same peer's tokens, so two of the burst
		// leave, and later each message costs both limits a second's worth.
		set_conf(d.t0, IPV4_DEVCONF_FORWARDING, 1);
		auto flood = [&](int n) {
			for (int i = 0; i < n; i++) {
				struct sk_buff *p = ip_packet(d.t0, "10.0.0.7", "192.0.2.1");
				ASSERT_EQ(route_in(p, d.t0), 0);
				EXPECT_EQ(skb_rtable(p)->dst.error, ENETUNREACH);
				skb_rtable(p)->dst.input(p);
			}
		};
		// A second idle fills ICMP's global bucket, which passes far more than these.
		ticks(HZ);
		unsigned long t0 = jiffies;
		flood(10);
		// The burst is 5 * 250 = 1250 ticks' worth of tokens, and a message that leaves costs 250
		// for each of the two limits. Two messages use 1000; the third packet pays the first limit
		// with the last 250 and finds nothing left for ICMP's own.
		ASSERT_EQ(rec.icmp.size(), 2u);
		for (auto &m : rec.icmp) {
			EXPECT_EQ(m.type, ICMP_DEST_UNREACH);
			EXPECT_EQ(m.code, ICMP_NET_UNREACH);
		}
		ticks(249 - (jiffies - t0));
		flood(1);
		EXPECT_EQ(rec.icmp.size(), 2u) << "249 ticks earn no token";
		// 249 + 251 = 500 ticks since the bucket was emptied. The packet sent at 249 bought
		// nothing, so its ticks are still there.
		ticks(251);
		flood(1);
		EXPECT_EQ(rec.icmp.size(), 3u) << "500 ticks pay both limits";
		set_conf(d.t0, IPV4_DEVCONF_FORWARDING, 0);
	});
}

TEST(RouteInput, RedirectHintAndTheSendersBackOff)
{
	route_test::run([](user_memory &um) {
		devices d;
		client c(um);
		recorder rec;
		ASSERT_EQ(add_addr(c, d.t0, "10.0.0.1", 24), 0);
		ASSERT_EQ(gw_route(c, "192.168.5.0", 24, "10.0.0.254"), 0);
		set_conf(d.t0, IPV4_DEVCONF_FORWARDING, 1);
		auto forward = [&]() {
			struct sk_buff *p = ip_packet(d.t0, "10.0.0.9", "192.168.5.1");
			EXPECT_EQ(route_in(p, d.t0), 0);
			return p;
		};
		struct sk_buff *p = forward();
		EXPECT_TRUE(IPCB(p)->flags & IPSKB_DOREDIRECT) << "back out of t0 towards an on-link sender";
		EXPECT_EQ(skb_rtable(p)->dst.dev, d.t0);
		EXPECT_EQ(skb_rtable(p)->dst.input, ip_forward);
		kfree_skb(p);
		// One packet a tick: the redirects' gaps double from 10 ticks, nine in all.
		unsigned long start = jiffies;
		for (unsigned long t = 0; t <= 2600; t++) {
			struct sk_buff *q = forward();
			ip_rt_send_redirect(q);
			kfree_skb(q);
			ticks(1);
		}
		std::vector<unsigned long> at;
		for (auto &m : rec.icmp) {
			EXPECT_EQ(m.type, ICMP_REDIRECT);
			EXPECT_EQ(m.code, ICMP_REDIR_HOST);
			EXPECT_EQ(m.info, ip("10.0.0.254"));
			at.push_back(m.tick - start);
		}
		// A redirect goes out once more than the current gap has passed, so the gaps of 10, 20 and
		// 40 show as 11, 21 and 41: 0 + 11 = 11, 11 + 21 = 32, 32 + 41 = 73, and so on to 1277 +
		// 1281 = 2558.
		EXPECT_EQ(at, (std::vector<unsigned long>{0, 11, 32, 73, 154, 315, 636, 1277, 2558}));
		// Silence: 5120 ticks after the last packet is not enough, 5121 is.
		rec.icmp.clear();
		// The loop already ticked once after its last packet at 2600, hence the - 1: this packet
		// comes at 7720. That is 5162 ticks after the ninth redirect, longer than the next gap of
		// 2560, so getting no message here shows that nine is the limit.
		ticks(5120 - 1);
		struct sk_buff *q = forward();
		ip_rt_send_redirect(q);
		kfree_skb(q);
		EXPECT_TRUE(rec.icmp.empty());
		// The packet just sent restarted the silence, though it brought no redirect, so the full
		// 5121 ticks are needed again.
		ticks(5121);
		q = forward();
		ip_rt_send_redirect(q);
		kfree_skb(q);
		EXPECT_EQ(rec.icmp.size(), 1u);
		set_conf(d.t0, IPV4_DEVCONF_FORWARDING, 0);
	});
}

struct output_case {
	const char *what;
	const char *dst, *src;
	int oif;
	int err;
	const char *dev;
	u16 type;
	const char *chosen_src;
};

TEST(RouteOutput, ResolvesSourceDeviceAndType)
{
	route_test::run([](user_memory &um) {
		devices d;
		client c(um);
		ASSERT_EQ(add_addr(c, d.t0, "10.0.0.1", 24), 0);
		const output_case cases[] = {
			{"nothing asked: the host itself", "0.0.0.0", "0.0.0.0", 0, 0, "lo", RTN_LOCAL, "127.0.0.1"},
			{"limited broadcast leaves by the source's device", "255.255.255.255", "10.0.0.1", 0, 0, "t0",
			 RTN_BROADCAST, "10.0.0.1"},
			{"a multicast source", "10.0.0.2", "224.0.0.1", 0, -EINVAL, nullptr, 0, nullptr},
			{"a foreign source", "10.0.0.2", "192.0.2.7", 0, -ENETUNREACH, nullptr, 0, nullptr},
			{"a missing device", "10.0.0.2", "0.0.0.0", 99, -ENODEV, nullptr, 0, nullptr},
			{"on-link", "10.0.0.2", "0.0.0.0", 0, 0, "t0", RTN_UNICAST, "10.0.0.1"},
			{"an own address goes through lo", "10.0.0.1", "0.0.0.0", 0, 0, "lo", RTN_LOCAL, "10.0.0.1"},
			{"no route", "192.0.2.1", "0.0.0.0", 0, -ENETUNREACH, nullptr, 0, nullptr},
		};
		for (auto &k : cases) {
			// Built by hand instead of through route_out because the resolver writes the source it
			// chose back into fl4, and the test has to read it.
			struct flowi4 fl4 = {};
			fl4.daddr = ip(k.dst);
			fl4.saddr = ip(k.src);
			fl4.flowi4_oif = k.oif;
			struct rtable *rt = ip_route_output_key(&init_net, &fl4);
			if (k.err) {
				EXPECT_EQ(IS_ERR(rt) ? PTR_ERR(rt) : 0, k.err) << k.what;
				continue;
			}
			ASSERT_FALSE(IS_ERR(rt)) << k.what << " " << PTR_ERR(rt);
			EXPECT_STREQ(rt->dst.dev->name, k.dev) << k.what;
			EXPECT_EQ(rt->rt_type, k.type) << k.what;
			EXPECT_EQ(ip_str(fl4.saddr), k.chosen_src) << k.what;
			ip_rt_put(rt);
		}
	});
}

TEST(RouteOutput, RoutesKeptPerCpuUntilAFlush)
{
	route_test::run([](user_memory &um) {
		devices d;
		client c(um);
		ASSERT_EQ(add_addr(c, d.t0, "10.0.0.1", 24), 0);
		unsigned int slow = stats().out_slow_tot;
		struct rtable *a = route_out("10.0.0.2");
		struct rtable *b = route_out("10.0.0.2");
		ASSERT_FALSE(IS_ERR(a));
		ASSERT_FALSE(IS_ERR(b));
		EXPECT_EQ(a, b) << "one CPU shares its route";
		EXPECT_EQ(stats().out_slow_tot, slow + 1);
		unsigned int saved = host_cpu_id;
		// Pretends to run on another CPU; the modulo keeps the id in range. The test needs at
		// least two CPUs, since with one it would get the same id back.
		host_cpu_id = (saved + 1) % nr_cpu_ids;
		struct rtable *other = route_out("10.0.0.2");
		// Put back before the assertion, which returns from the test on failure and would leave
		// the wrong id set.
		host_cpu_id = saved;
		ASSERT_FALSE(IS_ERR(other));
		EXPECT_NE(other, a) << "another CPU keeps its own";
		EXPECT_EQ(stats().out_slow_tot, slow + 2);
		rt_cache_flush(&init_net);
		EXPECT_EQ(dst_check(&a->dst, 0), nullptr) << "a flush makes kept routes stale";
		struct rtable *fresh = route_out("10.0.0.2");
		// The stale route is still referenced, so its memory cannot have been reused and a
		// different pointer really means a new route.
		EXPECT_NE(fresh, a);
		EXPECT_EQ(stats().out_slow_tot, slow + 3);
		for (struct rtable *r : {a, b, other, fresh})
			ip_rt_put(r);
	});
}

TEST(RouteOutput, MtuAndAdvertisedMss)
{
	route_test::run([](user_memory &um) {
		devices d;
		client c(um);
		ASSERT_EQ(add_addr(c, d.t0, "10.0.0.1", 24), 0);
		struct rtable *lo = route_out("127.0.0.1");
		ASSERT_FALSE(IS_ERR(lo));
		EXPECT_EQ(lo->dst.ops->mtu(&lo->dst), 65535u) << "lo's 65536 is capped";
		ip_rt_put(lo);
		// The advertised MSS is the MTU less 40 bytes of IPv4 and TCP headers, with a floor of
		// 256: 297 gives 257, 296 gives 256, and 200 would give 160 but is raised to 256.
		struct {
			unsigned int dev_mtu, mtu, advmss;
		} const rows[] = {{1500, 1500, 1460}, {297, 297, 257}, {296, 296, 256}, {200, 200, 256}};
		for (auto &r : rows) {
			rtnl_lock();
			ASSERT_EQ(dev_set_mtu(d.t0, (int)r.dev_mtu), 0);
			rtnl_unlock();
			struct rtable *rt = route_out("10.0.0.2");
			ASSERT_FALSE(IS_ERR(rt));
			EXPECT_EQ(rt->dst.ops->mtu(&rt->dst), r.mtu) << r.dev_mtu;
			EXPECT_EQ(rt->dst.ops->default_advmss(&rt->dst), r.advmss) << r.dev_mtu;
			ip_rt_put(rt);
		}
	});
}

// A "fragmentation needed" report for a packet this host sent from 10.0.0.1 to dst.
void report_pmtu(struct net_device *dev, const char *dst, u32 mtu)
{
	struct sk_buff *skb = ip_packet(dev, "10.0.0.1", dst);
	ipv4_update_pmtu(skb, &init_net, mtu, 0, IPPROTO_UDP);
	kfree_skb(skb);
}

// Looks the route up afresh each time, since a route held from before might not show an exception
// learned or dropped since. Returns 0 after a failed lookup, and then leaves locked and expires
// untouched.
u32 path_mtu(const char *dst, bool *locked = nullptr, unsigned long *expires = nullptr)
{
	struct rtable *rt = route_out(dst);
	EXPECT_FALSE(IS_ERR(rt));
	if (IS_ERR(rt))
		return 0;
	u32 mtu = rt->dst.ops->mtu(&rt->dst);
	if (locked)
		*locked = rt->rt_mtu_locked;
	if (expires)
		*expires = rt->dst.expires;
	ip_rt_put(rt);
	return mtu;
}

TEST(RoutePmtu, ReportsBecomeExceptionsThatExpire)
{
	route_test::run([](user_memory &um) {
		devices d;
		client c(um);
		ASSERT_EQ(add_addr(c, d.t0, "10.0.0.1", 24), 0);
		ASSERT_EQ(gw_route(c, "198.51.100.0", 24, "10.0.0.254"), 0);
		// Reports below min_pmtu, 552 by default, are raised to it and locked: 551 and 67 both
		// give 552, locked. A report of exactly 552 is taken as it is, and 1600 cannot raise the
		// path above the device's 1500.
		struct {
			const char *dst;
			u32 report, mtu;
			bool locked;
		} const rows[] = {
			{"198.51.100.1", 551, 552, true},   {"198.51.100.2", 552, 552, false},
			{"198.51.100.3", 1400, 1400, false}, {"198.51.100.4", 1600, 1500, false},
			{"198.51.100.5", 67, 552, true},
		};
		for (auto &r : rows) {
			report_pmtu(d.t0, r.dst, r.report);
			bool locked = false;
			EXPECT_EQ(path_mtu(r.dst, &locked), r.mtu) << r.report;
			EXPECT_EQ(locked, r.locked) << r.report;
		}
		// The same report within half the lifetime keeps the expiry; at half, renews it.
		unsigned long first = 0, now = 0;
		path_mtu("198.51.100.3", nullptr, &first);
		EXPECT_EQ(first - jiffies, 150000u);
		// The lifetime is 600 s at 250 ticks a second, so 150000. After 74999 ticks 75001 are
		// left, just over half, and the report changes nothing; one tick later exactly half is
		// left and the report starts a full lifetime.
		ticks(74999);
		report_pmtu(d.t0, "198.51.100.3", 1400);
		path_mtu("198.51.100.3", nullptr, &now);
		EXPECT_EQ(now, first);
		ticks(1);
		report_pmtu(d.t0, "198.51.100.3", 1400);
		path_mtu("198.51.100.3", nullptr, &now);
		EXPECT_EQ(now, jiffies + 150000);
		ticks(149999);
		EXPECT_EQ(path_mtu("198.51.100.3"), 1400u);
		ticks(2);
		EXPECT_EQ(path_mtu("198.51.100.3"), 1500u) << "expired";
		// A flush forgets what was learned.
		report_pmtu(d.t0, "198.51.100.3", 1300);
		EXPECT_EQ(path_mtu("198.51.100.3"), 1300u);
		rt_cache_flush(&init_net);
		// Exceptions are tied to this generation, so it is raised along with the flush. Writing to
		// the flush file raises both as well.
		__atomic_fetch_add(&init_net.ipv4.fnhe_genid, 1, __ATOMIC_RELAXED);
		EXPECT_EQ(path_mtu("198.51.100.3"), 1500u);
	});
}

TEST(RoutePmtu, ChainsStayShortWhateverTheDestinations)
{
	route_test::run([](user_memory &um) {
		devices d;
		client c(um);
		ASSERT_EQ(add_addr(c, d.t0, "10.0.0.1", 24), 0);
		ASSERT_EQ(gw_route(c, "100.64.0.0", 10, "10.0.0.254"), 0);
		for (u32 i = 0; i < 30000; i++) {
			std::string dst = "100.64." + std::to_string(i >> 8) + "." + std::to_string(i & 255);
			report_pmtu(d.t0, dst.c_str(), 1400);
		}
		struct fib_result res;
		ASSERT_EQ(lookup(RT_TABLE_MAIN, "100.64.0.1", &res), 0);
		struct fnhe_hash_bucket *hash = res.nhc->nhc_exceptions;
		ASSERT_NE(hash, nullptr);
		unsigned int deepest = 0, total = 0;
		for (unsigned int b = 0; b < FNHE_HASH_SIZE; b++) {
			unsigned int depth = 0;
			for (struct fib_nh_exception *f = hash[b].chain; f; f = f->fnhe_next)
				depth++;
			deepest = depth > deepest ? depth : deepest;
			total += depth;
		}
		// The two bounds pull against each other: a chain of at most 10 keeps lookups short
		// whatever is reported, while the total stops that limit from being met by dropping nearly
		// everything.
		EXPECT_LE(deepest, 10u);
		EXPECT_GT(total, 10000u) << "most destinations keep their exception";
	});
}

// An ICMP redirect from old_gw about a packet from 10.0.0.1 to dst, naming new_gw.
struct sk_buff *redirect_msg(struct net_device *dev, const char *old_gw, const char *dst, const char *new_gw,
			     u8 code = ICMP_REDIR_HOST)
{
	// The payload is the 8-byte ICMP header followed by a quoted packet of 28 bytes, an IPv4
	// header of 20 and 8 more.
	struct sk_buff *skb = ip_packet(dev, old_gw, "10.0.0.1", IPPROTO_ICMP, 0, std::vector<u8>(8 + 28, 0));
	struct icmphdr *ic = (struct icmphdr *)skb_transport_header(skb);
	ic->type = ICMP_REDIRECT;
	ic->code = code;
	ic->un.gateway = ip(new_gw);
	struct iphdr *q = (struct iphdr *)(skb_transport_header(skb) + 8);
	q->version = 4;
	q->ihl = 5;
	q->protocol = IPPROTO_UDP;
	q->saddr = ip("10.0.0.1");
	q->daddr = ip(dst);
	// Moves the data to the quoted packet, 20 + 8 bytes in, which is where an ICMP error handler
	// expects it. The outer headers stay reachable through the header offsets, and the sender and
	// the new gateway are read from there.
	skb_pull(skb, 28);
	return skb;
}

TEST(RouteRedirect, AcceptedOnlyFromTheGatewayToAKnownOnLinkGateway)
{
	route_test::run([](user_memory &um) {
		devices d;
		client c(um);
		ASSERT_EQ(add_addr(c, d.t0, "10.0.0.1", 24), 0);
		ASSERT_EQ(gw_route(c, "203.0.113.0", 24, "10.0.0.254"), 0);
		// 10.0.0.253 is a gateway a t0 route already uses.
		ASSERT_EQ(gw_route(c, "198.18.0.0", 15, "10.0.0.253"), 0);
		auto gw_of = [](const char *dst) {
			struct rtable *rt = route_out(dst);
			std::string s = IS_ERR(rt) ? "error" : ip_str(rt->rt_gw4);
			if (!IS_ERR(rt)) {
				if (rt->rt_flags & RTCF_REDIRECTED)
					s += " redirected";
				ip_rt_put(rt);
			}
			return s;
		};
		auto redirect = [&](const char *old_gw, const char *dst, const char *new_gw) {
			struct sk_buff *skb = redirect_msg(d.t0, old_gw, dst, new_gw);
			ipv4_redirect(skb, &init_net, 0, IPPROTO_UDP);
			kfree_skb(skb);
		};
		// Point-to-point judgement of gateways: t0 is not shared media.
		set_all(IPV4_DEVCONF_SHARED_MEDIA, 0);
		set_conf(d.t0, IPV4_DEVCONF_SHARED_MEDIA, 0);
		struct neigh_table *tbl = neigh_table_slots[NEIGH_ARP_TABLE];
		__be32 k253 = ip("10.0.0.253"), k77 = ip("10.0.0.77");
		// Refused: an off-link gateway, a sender that is not the gateway, redirects off.
		redirect("10.0.0.254", "203.0.113.9", "192.0.2.1");
		redirect("10.0.0.100", "203.0.113.9", "10.0.0.253");
		set_all(IPV4_DEVCONF_ACCEPT_REDIRECTS, 0);
		set_conf(d.t0, IPV4_DEVCONF_ACCEPT_REDIRECTS, 0);
		redirect("10.0.0.254", "203.0.113.9", "10.0.0.253");
		set_all(IPV4_DEVCONF_ACCEPT_REDIRECTS, 1);
		set_conf(d.t0, IPV4_DEVCONF_ACCEPT_REDIRECTS, 1);
		EXPECT_EQ(gw_of("203.0.113.9"), "10.0.0.254");
		// neigh_lookup finds entries but makes none, so a null result proves that no refused
		// redirect created one.
		EXPECT_EQ(neigh_lookup(tbl, &k253, d.t0), nullptr) << "refusals start no resolution";
		// Secure redirects (the default) name only a gateway a route already uses: an
		// unknown on-link host is refused.
		redirect("10.0.0.254", "203.0.113.9", "10.0.0.77");
		EXPECT_EQ(neigh_lookup(tbl, &k77, d.t0), nullptr);
		// A known gateway: resolution first, then the redirect holds for gc_timeout.
		redirect("10.0.0.254", "203.0.113.9", "10.0.0.253");
		// The first redirect changes no route: the new gateway's neighbour is not resolved yet, so
		// accepting it now could send packets to a host that does not answer.
		EXPECT_EQ(gw_of("203.0.113.9"), "10.0.0.254");
		struct neighbour *n = neigh_lookup(tbl, &k253, d.t0);
		ASSERT_NE(n, nullptr) << "resolution started";
		neigh_update(n, neigh_test::peer_mac, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE, 0);
		neigh_release(n);
		redirect("10.0.0.254", "203.0.113.9", "10.0.0.253");
		EXPECT_EQ(gw_of("203.0.113.9"), "10.0.0.253 redirected");
		EXPECT_EQ(gw_of("203.0.113.10"), "10.0.0.254") << "only the destination redirected";
		// 75000 ticks are 300 s. The redirect still holds on the last of them and is gone one tick
		// later.
		ticks(75000);
		EXPECT_EQ(gw_of("203.0.113.9"), "10.0.0.253 redirected");
		ticks(1);
		EXPECT_EQ(gw_of("203.0.113.9"), "10.0.0.254") << "expired";
		// Without secure redirects any on-link host may be named.
		set_all(IPV4_DEVCONF_SECURE_REDIRECTS, 0);
		set_conf(d.t0, IPV4_DEVCONF_SECURE_REDIRECTS, 0);
		redirect("10.0.0.254", "203.0.113.9", "10.0.0.77");
		n = neigh_lookup(tbl, &k77, d.t0);
		ASSERT_NE(n, nullptr);
		neigh_update(n, neigh_test::peer_mac, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE, 0);
		neigh_release(n);
		redirect("10.0.0.254", "203.0.113.9", "10.0.0.77");
		EXPECT_EQ(gw_of("203.0.113.9"), "10.0.0.77 redirected");
		set_all(IPV4_DEVCONF_SECURE_REDIRECTS, 1);
		set_conf(d.t0, IPV4_DEVCONF_SECURE_REDIRECTS, 1);
		set_all(IPV4_DEVCONF_SHARED_MEDIA, 1);
	});
}

TEST(RouteObjects, UncachedRoutesLeaveAGoingDevice)
{
	route_test::run([](user_memory &um) {
		devices d;
		client c(um);
		ASSERT_EQ(add_addr(c, d.t0, "10.0.0.1", 24), 0);
		// An output route asked for a device with no route there is kept by nothing.
		struct rtable *rt = route_out("192.0.2.1", "0.0.0.0", d.t0->ifindex);
		ASSERT_FALSE(IS_ERR(rt));
		EXPECT_EQ(rt->dst.dev, d.t0);
		// No next hop keeps this route, so the uncached list is the way for rt_flush_dev to find
		// it.
		EXPECT_FALSE(list_empty(&rt->rt_uncached));
		rt_flush_dev(d.t0);
		// The holder's reference can outlive the device, so the route is moved to the blackhole
		// device and is not left pointing at a freed one.
		EXPECT_EQ(rt->dst.dev, blackhole_netdev);
		ip_rt_put(rt);
	});
}

} // namespace

namespace {

// Lookups on four CPUs while the test's task flushes and learns path MTUs: every answer is
// a route on t0 with one of the two MTUs in play, and the sanitizers see no freed route.
TEST(RouteObjects, LookupsOnFourCpusDuringFlushesAndLearning)
{
	route_test::run([](user_memory &um) {
		devices d;
		client c(um);
		ASSERT_EQ(add_addr(c, d.t0, "10.0.0.1", 24), 0);
		ASSERT_EQ(gw_route(c, "198.51.100.0", 24, "10.0.0.254"), 0);
		std::atomic<int> bad{0};
		sim_task tasks[4];
		for (unsigned int cpu = 0; cpu < 4; cpu++)
			tasks[cpu].start(cpu, [&, cpu] {
				for (int i = 0; i < 4000; i++) {
					// 7 and 64 have no common factor, so each task visits all 64 destinations,
					// shifted by its CPU number. They are the same .1 to .64 that the loop below
					// reports on.
					std::string dst = "198.51.100." + std::to_string((i * 7 + cpu) % 64 + 1);
					struct rtable *rt = route_out(dst.c_str());
					if (IS_ERR(rt)) {
						bad++;
						continue;
					}
					unsigned int mtu = rt->dst.ops->mtu(&rt->dst);
					// A route an exception's reset let go of a moment after the
					// lookup took it has moved to the blackhole device, dead.
					bool dropped = rt->dst.dev == blackhole_netdev && rt->dst.obsolete == DST_OBSOLETE_DEAD;
					if ((rt->dst.dev != d.t0 && !dropped) || rt->rt_type != RTN_UNICAST ||
					    (mtu != 1500 && mtu != 1400 && !dropped))
						bad++;
					ip_rt_put(rt);
				}
			});
		unsigned int round = 0;
		auto all_done = [&] {
			for (auto &t : tasks)
				if (!t.done())
					return false;
			return true;
		};
		while (!all_done() && round < 200000) {
			std::string dst = "198.51.100." + std::to_string(round % 64 + 1);
			// Every third round flushes and the other two learn 1400, so a lookup can meet a kept
			// route, a stale one or one changed by an exception.
			if (round % 3 == 0)
				rt_cache_flush(&init_net);
			else
				report_pmtu(d.t0, dst.c_str(), 1400);
			// Now and then the exceptions are forgotten too, which brings 1500 back for
			// destinations that had learned 1400.
			if (round % 97 == 0)
				__atomic_fetch_add(&init_net.ipv4.fnhe_genid, 1, __ATOMIC_RELAXED);
			round++;
			host_yield();
		}
		for (auto &t : tasks)
			EXPECT_TRUE(t.finish());
		EXPECT_EQ(bad.load(), 0);
		EXPECT_GT(round, 0u);
	});
}

} // namespace
