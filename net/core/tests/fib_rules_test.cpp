// The policy-rule engine with a rule family of the tests' own: gotos resolved as their
// targets come and go, rules bound to interfaces by name, default preferences, permanent
// rules and the request checks, driven through the routing socket.
#include <gtest/gtest.h>

#include "rtnl_fixture.h"

#include <ombri/fib_rules.h>

namespace {

using namespace rtnl_test;

constexpr u8 TEST_FAMILY = 44;

int test_action(struct fib_rule *rule, struct flowi *, int, struct fib_lookup_arg *arg)
{
	arg->table = rule->table;
	return 0;
}
int test_match(struct fib_rule *, struct flowi *, int) { return 1; }
int test_configure(struct fib_rule *, struct sk_buff *, struct fib_rule_hdr *, struct nlattr **,
		   struct netlink_ext_ack *)
{
	return 0;
}
int test_compare(struct fib_rule *, struct fib_rule_hdr *, struct nlattr **) { return 1; }
int test_fill(struct fib_rule *, struct sk_buff *, struct fib_rule_hdr *) { return 0; }

const struct fib_rules_ops test_rules = {
	.family = TEST_FAMILY,
	.rule_size = sizeof(struct fib_rule),
	.addr_size = 4,
	.action = test_action,
	.match = test_match,
	.configure = test_configure,
	.compare = test_compare,
	.fill = test_fill,
	.nlgroup = RTNLGRP_IPV4_RULE,
	.policy = fib_rule_policy,
};

// One family for a case, with its default rules.
struct rule_family {
	struct fib_rules_ops *ops;
	explicit rule_family(std::initializer_list<std::pair<u32, u32>> defaults = {})
	{
		ops = fib_rules_register(&test_rules, &init_net);
		EXPECT_FALSE(IS_ERR(ops));
		for (auto &d : defaults)
			EXPECT_EQ(fib_default_rule_add(ops, d.first, d.second, 0), 0);
	}
	~rule_family()
	{
		rtnl_lock();
		fib_rules_unregister(ops);
		rtnl_unlock();
		rcu_barrier();
	}
};

struct fib_rule_hdr hdr(u8 action, u8 table = 0, u32 flags = 0)
{
	struct fib_rule_hdr h = {};
	h.family = TEST_FAMILY;
	h.action = action;
	h.table = table;
	h.flags = flags;
	return h;
}

reply rule_req(client &c, u16 type, struct fib_rule_hdr h, std::function<void(msg_builder &)> fill = nullptr)
{
	return c.raw(type, 0, &h, sizeof(h), fill);
}

// The dumped rules: preference, header flags and table.
struct dumped {
	u32 pref, flags, table;
	bool operator==(const dumped &o) const { return pref == o.pref && flags == o.flags && table == o.table; }
};
std::vector<dumped> dump(client &c)
{
	struct fib_rule_hdr h = {};
	h.family = TEST_FAMILY;
	std::vector<dumped> out;
	for (auto &m : c.raw(RTM_GETRULE, NLM_F_DUMP, &h, sizeof(h)).msgs) {
		struct fib_rule_hdr got;
		memcpy(&got, m.payload.data(), sizeof(got));
		auto a = attrs_of(m.payload, 12);
		out.push_back({as_u32(a[FRA_PRIORITY]), got.flags, as_u32(a[FRA_TABLE])});
	}
	return out;
}

u32 lookup_table(struct rule_family &f, int iif = 0)
{
	struct flowi fl = {};
	fl.flowi_iif = iif;
	struct fib_lookup_arg arg = {};
	arg.flags = FIB_LOOKUP_NOREF;
	int err = fib_rules_lookup(f.ops, &fl, 0, &arg);
	return err ? 0 : arg.table;
}

TEST(FibRules, GotosFollowTheirTargets)
{
	rtnl_test::run([](user_memory &um) {
		rule_family f;
		client c(um);
		EXPECT_EQ(rule_req(c, RTM_NEWRULE, hdr(FR_ACT_GOTO), [](msg_builder &m) {
				  m.u32_(FRA_PRIORITY, 100).u32_(FRA_GOTO, 200);
			  }).err,
			  0);
		EXPECT_EQ(dump(c), (std::vector<dumped>{{100, FIB_RULE_UNRESOLVED, 0}})) << "its target is not there yet";
		EXPECT_EQ(lookup_table(f), 0u) << "an unresolved goto is skipped";
		for (u32 table : {10u, 11u})
			EXPECT_EQ(rule_req(c, RTM_NEWRULE, hdr(FR_ACT_TO_TBL), [&](msg_builder &m) {
					  m.u32_(FRA_PRIORITY, 200).u32_(FRA_TABLE, table);
				  }).err,
				  0);
		EXPECT_EQ(dump(c), (std::vector<dumped>{{100, 0, 0}, {200, 0, 10}, {200, 0, 11}}));
		EXPECT_EQ(lookup_table(f), 10u);
		// The target goes: the goto moves to the next rule of the same preference.
		EXPECT_EQ(rule_req(c, RTM_DELRULE, hdr(FR_ACT_TO_TBL), [](msg_builder &m) {
				  m.u32_(FRA_PRIORITY, 200).u32_(FRA_TABLE, 10);
			  }).err,
			  0);
		EXPECT_EQ(dump(c), (std::vector<dumped>{{100, 0, 0}, {200, 0, 11}}));
		EXPECT_EQ(lookup_table(f), 11u);
		EXPECT_EQ(rule_req(c, RTM_DELRULE, hdr(FR_ACT_TO_TBL), [](msg_builder &m) {
				  m.u32_(FRA_PRIORITY, 200).u32_(FRA_TABLE, 11);
			  }).err,
			  0);
		EXPECT_EQ(dump(c), (std::vector<dumped>{{100, FIB_RULE_UNRESOLVED, 0}})) << "no rule of that preference left";
		EXPECT_EQ(rule_req(c, RTM_NEWRULE, hdr(FR_ACT_GOTO), [](msg_builder &m) {
				  m.u32_(FRA_PRIORITY, 300).u32_(FRA_GOTO, 300);
			  }).text,
			  "Backward goto not supported");
		EXPECT_EQ(rule_req(c, RTM_NEWRULE, hdr(FR_ACT_GOTO), [](msg_builder &m) { m.u32_(FRA_PRIORITY, 300); }).text,
			  "Missing goto target for action goto");
	});
}

TEST(FibRules, InterfaceNamesBindAsDevicesCome)
{
	rtnl_test::run([](user_memory &um) {
		rule_family f;
		client c(um);
		EXPECT_EQ(rule_req(c, RTM_NEWRULE, hdr(FR_ACT_TO_TBL), [](msg_builder &m) {
				  m.u32_(FRA_PRIORITY, 50).u32_(FRA_TABLE, 7).str(FRA_IIFNAME, "r0");
			  }).err,
			  0);
		EXPECT_EQ(dump(c), (std::vector<dumped>{{50, FIB_RULE_IIF_DETACHED, 7}}));
		EXPECT_EQ(lookup_table(f, 5), 0u);
		struct net_device *dev = make_link(c, "dummy", "r0");
		ASSERT_NE(dev, nullptr);
		EXPECT_EQ(dump(c), (std::vector<dumped>{{50, 0, 7}}));
		EXPECT_EQ(lookup_table(f, dev->ifindex), 7u) << "the rule matches its device now";
		EXPECT_EQ(lookup_table(f, dev->ifindex + 1), 0u);
		int index = dev->ifindex;
		EXPECT_EQ(del_link(c, "r0"), 0);
		EXPECT_EQ(dump(c), (std::vector<dumped>{{50, FIB_RULE_IIF_DETACHED, 7}}));
		EXPECT_EQ(lookup_table(f, index), 0u);
	});
}

TEST(FibRules, PreferencesPermanenceAndChecks)
{
	rtnl_test::run([](user_memory &um) {
		rule_family f({{0, 255}, {32766, 254}, {32767, 253}});
		client c(um);
		EXPECT_EQ(rule_req(c, RTM_NEWRULE, hdr(FR_ACT_TO_TBL, 5)).err, 0);
		auto d = dump(c);
		ASSERT_EQ(d.size(), 4u);
		EXPECT_EQ(d[1], (dumped{32765, 0, 5})) << "one below the second rule's preference";

		EXPECT_EQ(rule_req(c, RTM_NEWRULE, hdr(FR_ACT_TO_TBL, 6, FIB_RULE_PERMANENT), [](msg_builder &m) {
				  m.u32_(FRA_PRIORITY, 40);
			  }).err,
			  0);
		EXPECT_EQ(rule_req(c, RTM_DELRULE, hdr(FR_ACT_TO_TBL, 6), [](msg_builder &m) { m.u32_(FRA_PRIORITY, 40); }).err,
			  -EPERM);
		EXPECT_EQ(rule_req(c, RTM_DELRULE, hdr(FR_ACT_TO_TBL, 9), [](msg_builder &m) { m.u32_(FRA_PRIORITY, 41); }).err,
			  -ENOENT);
		EXPECT_EQ(rule_req(c, RTM_NEWRULE, hdr(FR_ACT_TO_TBL, 5), [](msg_builder &m) {
				  m.u32_(FRA_PRIORITY, 32765);
			  }).err,
			  0) << "an equal rule without NLM_F_EXCL";

		struct row {
			u32 start, end;
			int err;
			const char *text;
		} const uids[] = {
			{1000, 999, -EINVAL, "Invalid uid range"},
			{999, 1000, 0, ""},
			{0, 0xffffffff, -EINVAL, "Invalid uid range"},
		};
		for (auto &u : uids) {
			struct fib_rule_uid_range r = {u.start, u.end};
			reply got = rule_req(c, RTM_NEWRULE, hdr(FR_ACT_TO_TBL, 8), [&](msg_builder &m) {
				m.u32_(FRA_PRIORITY, 60).attr(FRA_UID_RANGE, &r, sizeof(r));
			});
			EXPECT_EQ(got.err, u.err) << u.start << "-" << u.end;
			EXPECT_EQ(got.text, u.text) << u.start << "-" << u.end;
		}
		struct fib_rule_port_range bad = {10, 0xffff};
		EXPECT_EQ(rule_req(c, RTM_NEWRULE, hdr(FR_ACT_TO_TBL, 8), [&](msg_builder &m) {
				  m.attr(FRA_SPORT_RANGE, &bad, sizeof(bad));
			  }).text,
			  "Invalid sport range");
		struct fib_rule_hdr other = hdr(FR_ACT_TO_TBL);
		other.family = 45;
		EXPECT_EQ(rule_req(c, RTM_NEWRULE, other).text, "Rule family not supported");
		EXPECT_EQ(PTR_ERR(fib_rules_register(&test_rules, &init_net)), -EEXIST);
	});
}

} // namespace
