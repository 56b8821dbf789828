// The IPv4 rule family: the three default rules, the header checks, tables made for rules
// without one, the reject actions, rules that let later ones decide, the transport
// dissection count, and the rule walk held to the fast path over random routes.
#include <gtest/gtest.h>

#include "route_fixture.h"

#include <ombri/fib_rules.h>
#include <ombri/prandom.h>

using namespace route_test;

namespace {

// Drives the IPv4 policy rules of init_net through netlink and checks what route lookups then
// answer. Cases build a rule header, send it with extra attributes through a client, then read
// back the rule list, a lookup result or the dissection count. These cases share one namespace,
// and rule changes outlive the case that made them. The first two therefore depend on running in
// order on the rules they find, while the last two rebuild the defaults before they begin.
struct fib_rule_hdr rhdr(u8 action, u8 table = 0, u8 tos = 0, u8 src_len = 0)
{
	struct fib_rule_hdr h = {};
	h.family = AF_INET;
	h.action = action;
	h.table = table;
	h.tos = tos;
	h.src_len = src_len;
	return h;
}

reply rule_req(client &c, u16 type, struct fib_rule_hdr h, std::function<void(msg_builder &)> fill = nullptr)
{
	return c.raw(type, NLM_F_CREATE, &h, sizeof(h), fill);
}

// The namespace's rules as "pref table action".
std::vector<std::string> rules(struct net *net = &init_net)
{
	std::vector<std::string> out;
	rtnl_lock();
	struct fib_rule *r;
	list_for_each_entry(r, &net->ipv4.rules_ops->rules_list, list)
		out.push_back(std::to_string(r->pref) + " " + std::to_string(r->table) + " " + std::to_string(r->action));
	rtnl_unlock();
	return out;
}

// The namespace outlives each case: every case starts from the three default rules.
void drop_rules()
{
	// Unlinks the rules directly instead of sending delete requests, so the dissection count is
	// not adjusted here; default_rules() zeroes it itself. The _safe walk fetches the next entry
	// first, because the put may release the current one. The grace period is waited for after the
	// lock is dropped, so that lookups still walking the old list have finished on return.
	rtnl_lock();
	struct fib_rule *r, *n;
	list_for_each_entry_safe(r, n, &init_net.ipv4.rules_ops->rules_list, list) {
		list_del_rcu(&r->list);
		fib_rule_put(r);
	}
	rtnl_unlock();
	synchronize_rcu();
}
void default_rules()
{
	// Has to come before rtnl_lock() below: drop_rules() takes the same mutex, which does not
	// nest.
	drop_rules();
	rtnl_lock();
	EXPECT_EQ(fib_default_rule_add(init_net.ipv4.rules_ops, 0, RT_TABLE_LOCAL, 0), 0);
	// 0x7FFE is 32766 and 0x7FFF is 32767, the preferences seen in the listings of rules().
	EXPECT_EQ(fib_default_rule_add(init_net.ipv4.rules_ops, 0x7FFE, RT_TABLE_MAIN, 0), 0);
	EXPECT_EQ(fib_default_rule_add(init_net.ipv4.rules_ops, 0x7FFF, RT_TABLE_DEFAULT, 0), 0);
	init_net.ipv4.fib_rules_require_fldissect = 0;
	rtnl_unlock();
}

int lookup_all(const char *dst, struct fib_result *res, const char *src = "0.0.0.0", int iif = 1)
{
	struct flowi4 fl = {};
	fl.daddr = ip(dst);
	fl.saddr = ip(src);
	fl.flowi4_iif = iif;
	rcu_read_lock();
	int err = fib_lookup(&init_net, &fl, res, 0);
	rcu_read_unlock();
	return err;
}

// First in this file: the fast path exists only until the namespace's first rule change,
// and the machine's namespace lives as long as the program.
TEST(Ipv4Rules, TheRuleWalkAgreesWithTheFastPath)
{
	route_test::run([](user_memory &um) {
		devices d;
		client c(um);
		ASSERT_EQ(add_addr(c, d.t0, "10.0.0.1", 8), 0);
		ASSERT_EQ(add_addr(c, d.p0, "172.16.0.1", 12), 0);
		struct rnd_state rs;
		prandom_seed_state(&rs, 167);
		for (int i = 0; i < 300; i++) {
			route_req r;
			u32 a = prandom_u32_state(&rs);
			u8 len = (u8)(1 + prandom_u32_state(&rs) % 32);
			// Clears the host bits so the destination fits its length: for len 8, ~0U >> 8 is
			// 0x00FFFFFF and its complement keeps 0xFF000000. Length 32 is handled apart because
			// shifting a 32-bit value by 32 is undefined.
			a &= len == 32 ? ~0U : ~(~0U >> len);
			std::string dst = ip_str(cpu_to_be32(a));
			r.dst = dst.c_str();
			r.dst_len = len;
			// About one route in seven rejects, so errors are compared as well as successes. The
			// others alternate between the gateways behind t0 and p0, which makes the device name
			// in an answer tell neighbouring routes apart.
			r.type = (i % 7 == 0) ? RTN_UNREACHABLE : RTN_UNICAST;
			if (r.type == RTN_UNICAST)
				r.gw = (i & 1) ? "10.0.0.254" : "172.16.0.254";
			route(c, RTM_NEWROUTE, NLM_F_CREATE, r);
		}
		std::vector<__be32> probes;
		for (int i = 0; i < 10000; i++)
			probes.push_back(cpu_to_be32(prandom_u32_state(&rs)));
		// Turns a lookup into comparable text: only the error on failure, otherwise "0
		// type/prefixlen device". The string is built inside the RCU section because the next hop
		// and its device are reached through borrowed pointers.
		auto answer = [](__be32 dst) {
			struct fib_result res = {};
			struct flowi4 fl = {};
			fl.daddr = dst;
			fl.flowi4_iif = 1;
			rcu_read_lock();
			int err = fib_lookup(&init_net, &fl, &res, 0);
			std::string s = std::to_string(err);
			if (!err)
				s += " " + std::to_string(res.type) + "/" + std::to_string(res.prefixlen) + " " +
				     (res.nhc && res.nhc->nhc_dev ? res.nhc->nhc_dev->name : "-");
			rcu_read_unlock();
			return s;
		};
		std::vector<std::string> fast;
		for (__be32 p : probes)
			fast.push_back(answer(p));
		ASSERT_FALSE(init_net.ipv4.fib_has_custom_rules) << "run first, on the untouched namespace";
		// Adding a rule and deleting it again leaves the same three defaults but sets
		// fib_has_custom_rules for good. The second pass thus looks up the same routes by walking
		// the rules.
		ASSERT_EQ(rule_req(c, RTM_NEWRULE, rhdr(FR_ACT_TO_TBL, 100), [](msg_builder &m) {
				  m.u32_(FRA_PRIORITY, 1000);
			  }).err,
			  0);
		struct fib_rule_hdr h = rhdr(FR_ACT_TO_TBL, 100);
		ASSERT_EQ(c.raw(RTM_DELRULE, 0, &h, sizeof(h), [](msg_builder &m) { m.u32_(FRA_PRIORITY, 1000); }).err, 0);
		ASSERT_TRUE(init_net.ipv4.fib_has_custom_rules) << "the rule walk stays";
		int differ = 0;
		// The counter advances only on a mismatch, so the total is exact while just the first five
		// are printed.
		for (size_t i = 0; i < probes.size(); i++)
			if (answer(probes[i]) != fast[i] && differ++ < 5)
				ADD_FAILURE() << ip_str(probes[i]) << ": " << answer(probes[i]) << " against " << fast[i];
		EXPECT_EQ(differ, 0);
		EXPECT_TRUE(has(routes(RT_TABLE_LOCAL), "255 10.0.0.1/32 local 254 t0 src=10.0.0.1")) << "local split off";
		EXPECT_FALSE(mentions(routes(RT_TABLE_MAIN), " local ")) << "and gone from main";
		// The device-less routes would outlive the case.
		rtnl_lock();
		fib_table_flush(&init_net, fib_get_table(&init_net, RT_TABLE_MAIN), true);
		rtnl_unlock();
	});
}

TEST(Ipv4Rules, DefaultsAndHeaderChecks)
{
	route_test::run([](user_memory &um) {
		devices d;
		client c(um);
		EXPECT_EQ(rules(), (std::vector<std::string>{"0 255 1", "32766 254 1", "32767 253 1"}));
		rtnl_lock();
		struct fib_rule *r;
		list_for_each_entry(r, &init_net.ipv4.rules_ops->rules_list, list)
			EXPECT_TRUE(fib4_rule_default(r)) << r->pref;
		rtnl_unlock();
		reply bad = rule_req(c, RTM_NEWRULE, rhdr(FR_ACT_TO_TBL, 100, 0x01));
		EXPECT_EQ(bad.err, -EINVAL);
		EXPECT_EQ(bad.text, "Invalid tos");
		// Sent without a priority; it shows up in the list below at 32765, one under main's 32766.
		EXPECT_EQ(rule_req(c, RTM_NEWRULE, rhdr(FR_ACT_TO_TBL, 100, 0x10)).err, 0);
		// A rule without a table gets one of its own: the first free id.
		EXPECT_EQ(fib_get_table(&init_net, 1), nullptr);
		EXPECT_EQ(rule_req(c, RTM_NEWRULE, rhdr(FR_ACT_TO_TBL, 0), [](msg_builder &m) {
				  m.u32_(FRA_PRIORITY, 200);
			  }).err,
			  0);
		EXPECT_NE(fib_get_table(&init_net, 1), nullptr);
		EXPECT_EQ(rule_req(c, RTM_NEWRULE, rhdr(FR_ACT_TO_TBL, 0), [](msg_builder &m) {
				  m.u32_(FRA_PRIORITY, 201);
			  }).err,
			  0);
		EXPECT_EQ(rules(), (std::vector<std::string>{"0 255 1", "200 1 1", "201 2 1", "32765 100 1", "32766 254 1",
							   "32767 253 1"}))
			<< "a rule without a priority lands below the last one added before main's";
		// A source rule's prefix is kept and shown.
		EXPECT_EQ(rule_req(c, RTM_NEWRULE, rhdr(FR_ACT_TO_TBL, 100, 0, 24), [](msg_builder &m) {
				  __be32 a = ip("10.0.1.0");
				  m.attr(FRA_SRC, &a, 4);
				  m.u32_(FRA_PRIORITY, 300);
			  }).err,
			  0);
		EXPECT_TRUE(init_net.ipv4.fib_has_custom_rules);
	});
}

TEST(Ipv4Rules, ActionsAndRulesThatLetTheNextDecide)
{
	route_test::run([](user_memory &um) {
		// The case before leaves its own rules in the namespace, and they would take part in these
		// lookups.
		default_rules();
		devices d;
		client c(um);
		ASSERT_EQ(add_addr(c, d.t0, "10.0.0.1", 24), 0);
		route_req dflt;
		dflt.gw = "10.0.0.254";
		ASSERT_EQ(route(c, RTM_NEWROUTE, NLM_F_CREATE, dflt).err, 0);
		// Same default destination as in main but another gateway, so the gateway in a result
		// reveals which table answered.
		route_req t50 = dflt;
		t50.table = 50;
		t50.gw = "10.0.0.50";
		ASSERT_EQ(route(c, RTM_NEWROUTE, NLM_F_CREATE, t50).err, 0);
		struct fib_result res;
		// Reject actions, each for the sources of its own rule.
		struct {
			u8 action;
			const char *src;
			int err;
		} const rejects[] = {{FR_ACT_UNREACHABLE, "192.0.2.1", -ENETUNREACH},
				     {FR_ACT_PROHIBIT, "192.0.2.2", -EACCES},
				     {FR_ACT_BLACKHOLE, "192.0.2.3", -EINVAL}};
		u32 pref = 100;
		for (auto &r : rejects) {
			// The lambda captures pref by reference, giving the rules 100, 101 and 102, all ahead
			// of main's 32766. A source length of 32 limits each to a single address.
			ASSERT_EQ(rule_req(c, RTM_NEWRULE, rhdr(r.action, 0, 0, 32), [&](msg_builder &m) {
					  __be32 a = ip(r.src);
					  m.attr(FRA_SRC, &a, 4);
					  m.u32_(FRA_PRIORITY, pref++);
				  }).err,
				  0);
			EXPECT_EQ(lookup_all("198.51.100.1", &res, r.src), r.err) << (int)r.action;
		}
		EXPECT_EQ(lookup_all("198.51.100.1", &res, "192.0.2.9"), 0) << "other sources pass";
		// A rule towards a missing table, and one that suppresses default routes: the
		// next rule decides.
		ASSERT_EQ(rule_req(c, RTM_NEWRULE, rhdr(FR_ACT_TO_TBL, 77), [](msg_builder &m) {
				  m.u32_(FRA_PRIORITY, 150);
			  }).err,
			  0);
		ASSERT_EQ(rule_req(c, RTM_NEWRULE, rhdr(FR_ACT_TO_TBL, 254), [](msg_builder &m) {
				  m.u32_(FRA_PRIORITY, 160);
				  m.u32_(FRA_SUPPRESS_PREFIXLEN, 0);
			  }).err,
			  0);
		ASSERT_EQ(rule_req(c, RTM_NEWRULE, rhdr(FR_ACT_TO_TBL, 50), [](msg_builder &m) {
				  m.u32_(FRA_PRIORITY, 170);
			  }).err,
			  0);
		ASSERT_EQ(lookup_all("198.51.100.1", &res), 0);
		EXPECT_EQ(ip_str(res.nhc->nhc_gw.ipv4), "10.0.0.50") << "table 50 decided";
		ASSERT_EQ(lookup_all("10.0.0.9", &res), 0);
		EXPECT_EQ(res.prefixlen, 24) << "a /24 is not suppressed";
		EXPECT_EQ(res.table->tb_id, 254u);
		// With nothing deciding, the walk answers unreachable.
		drop_rules();
		EXPECT_EQ(lookup_all("10.0.0.9", &res), -ENETUNREACH);
		// Puts the defaults back before the devices go away and later cases look anything up.
		default_rules();
	});
}

TEST(Ipv4Rules, TransportRulesCountForDissection)
{
	route_test::run([](user_memory &um) {
		default_rules();
		devices d;
		client c(um);
		EXPECT_EQ(init_net.ipv4.fib_rules_require_fldissect, 0u);
		struct fib_rule_port_range pr = {80, 80};
		ASSERT_EQ(rule_req(c, RTM_NEWRULE, rhdr(FR_ACT_TO_TBL, 200), [&](msg_builder &m) {
				  m.str(FRA_IIFNAME, "lo");
				  m.attr(FRA_DPORT_RANGE, &pr, sizeof(pr));
			  }).err,
			  0);
		EXPECT_EQ(init_net.ipv4.fib_rules_require_fldissect, 0u) << "lo's packets carry their flow already";
		ASSERT_EQ(rule_req(c, RTM_NEWRULE, rhdr(FR_ACT_TO_TBL, 200), [&](msg_builder &m) {
				  m.str(FRA_IIFNAME, "t0");
				  // One byte holding 6, the IP protocol number of TCP.
				  m.attr(FRA_IP_PROTO, "\x06", 1);
				  m.attr(FRA_DPORT_RANGE, &pr, sizeof(pr));
			  }).err,
			  0);
		EXPECT_EQ(init_net.ipv4.fib_rules_require_fldissect, 1u);
		// The rule now sees received packets' ports: dport 80 matches, 81 not.
		ASSERT_EQ(add_addr(c, d.t0, "10.0.0.1", 24), 0);
		route_req t;
		t.dst = "198.51.100.0";
		t.dst_len = 24;
		// A prohibit route makes table 200 recognisable: a packet the rule matches gets EACCES,
		// while one that falls through to main finds no route and gets ENETUNREACH.
		t.type = RTN_PROHIBIT;
		t.table = 200;
		ASSERT_EQ(route(c, RTM_NEWROUTE, NLM_F_CREATE, t).err, 0);
		set_conf(d.t0, IPV4_DEVCONF_FORWARDING, 1);
		for (u16 port : {80, 81}) {
			std::vector<u8> tcp(20, 0);
			// The destination port sits in bytes 2 and 3, high byte first: 80 becomes 0x00 0x50.
			// The 0x50 in byte 12 is a data offset of five 32-bit words, the 20 bytes of this
			// header.
			tcp[2] = (u8)(port >> 8);
			tcp[3] = (u8)port;
			tcp[12] = 0x50;
			struct sk_buff *skb = ip_packet(d.t0, "10.0.0.2", "198.51.100.1", IPPROTO_TCP, 0, tcp);
			// Returns 0 even though the route rejects the packet; the verdict is kept as a
			// positive errno in the route attached to the skb.
			EXPECT_EQ(route_in(skb, d.t0), 0);
			EXPECT_EQ(skb_rtable(skb)->dst.error, port == 80 ? EACCES : ENETUNREACH) << port;
			kfree_skb(skb);
		}
		set_conf(d.t0, IPV4_DEVCONF_FORWARDING, 0);
		struct fib_rule_hdr h = rhdr(FR_ACT_TO_TBL, 200);
		// The selectors are repeated because the lo rule points to table 200 as well; the
		// interface name and protocol single out the counted one.
		EXPECT_EQ(c.raw(RTM_DELRULE, 0, &h, sizeof(h), [&](msg_builder &m) {
			     m.str(FRA_IIFNAME, "t0");
			     m.attr(FRA_IP_PROTO, "\x06", 1);
			     m.attr(FRA_DPORT_RANGE, &pr, sizeof(pr));
		     }).err,
			  0);
		EXPECT_EQ(init_net.ipv4.fib_rules_require_fldissect, 0u);
	});
}

} // namespace
