// The routing family's dispatcher and registries: which handler a request reaches, who may
// send what, how registrations combine, and the group and metrics rules.
#include <gtest/gtest.h>

#include "rtnl_fixture.h"

#include <ombri/dst.h>

#include "../../../kernel/tests/cred_fixture.h"

namespace {

using namespace rtnl_test;

// Handlers of the test's on types no family uses; each counts its calls and whether it ran
// under the RTNL.
struct calls {
	// Handlers are plain function pointers without a context argument, so their results go into
	// statics. These are shared by the tests, which is why each test calls reset() before it
	// counts.
	static inline int a, b, dumps;
	// Holds what the latest doit saw. reset() leaves it alone, so it means something only after a
	// request has reached a doit.
	static inline bool locked;
	static int doit_a(struct sk_buff *, struct nlmsghdr *, struct netlink_ext_ack *)
	{
		a++;
		locked = rtnl_is_locked();
		return 0;
	}
	static int doit_b(struct sk_buff *, struct nlmsghdr *, struct netlink_ext_ack *)
	{
		b++;
		locked = rtnl_is_locked();
		return 0;
	}
	// Returning 0 tells netlink that there is nothing more to write, which ends the dump after
	// this call.
	static int dump(struct sk_buff *skb, struct netlink_callback *) { return dumps++, 0; }
	static void reset() { a = b = dumps = 0; }
};

// (type - 16) & 3: 100 is a "new" type, 102 a "get" one.
constexpr u16 T_NEW = 100, T_GET = 102;

TEST(Rtnetlink, DispatchByTypeFamilyAndRights)
{
	rtnl_test::run([](user_memory &um) {
		rtnl_register(PF_UNSPEC, T_NEW, calls::doit_a, nullptr, 0);
		rtnl_register(PF_UNSPEC, T_GET, calls::doit_a, nullptr, 0);
		// Family 5 gets a dump and no doit, so that its slot exists but lacks the callback a plain
		// get needs.
		rtnl_register(5, T_GET, nullptr, calls::dump, 0);
		client c(um);
		calls::reset();
		u32 fam0 = 0;
		// 108 lies past the last type, 107 within the range but unregistered; both give the same
		// error.
		EXPECT_EQ(c.raw(108, 0, &fam0, 4).err, -EOPNOTSUPP);
		EXPECT_EQ(c.raw(107, 0, &fam0, 4).err, -EOPNOTSUPP) << "the last type, with no handler";
		EXPECT_EQ(c.raw(T_NEW, 0, nullptr, 0).err, 0) << "a bare header is accepted";
		EXPECT_EQ(calls::a, 0) << "and reaches no handler";

		// The dispatcher reads the family from the first byte of the payload, where a
		// little-endian machine puts these small u32 values.
		u32 fam200 = 200, fam5 = 5, fam9 = 9;
		EXPECT_EQ(c.raw(T_NEW, 0, &fam200, 4).err, 0);
		EXPECT_EQ(calls::a, 1) << "family 200 is family 0";
		EXPECT_EQ(c.raw(T_NEW, 0, &fam9, 4).err, 0);
		EXPECT_EQ(calls::a, 2) << "a family without a table uses family 0's";
		EXPECT_EQ(c.raw(T_GET, 0, &fam5, 4).err, 0);
		EXPECT_EQ(calls::a, 3) << "a slot without the wanted callback falls back to family 0";
		EXPECT_EQ(calls::dumps, 0);
		EXPECT_TRUE(calls::locked) << "a doit runs under the RTNL";

		{
			// The right is missing only inside this block. It is judged by the type: (100 - 16) &
			// 3 = 0 is a "new" and needs it, (102 - 16) & 3 = 2 is a "get" and does not.
			cred_test::without_capability no(CAP_NET_ADMIN);
			EXPECT_EQ(c.raw(T_NEW, 0, &fam0, 4).err, -EPERM);
			EXPECT_EQ(c.raw(T_GET, 0, &fam0, 4).err, 0) << "gets are open";
			EXPECT_EQ(c.link(RTM_GETLINK, 0, ifi(1)).msgs.size(), 1u);
			EXPECT_EQ(c.link(RTM_SETLINK, 0, ifi(1)).err, -EPERM);
		}
		// Three calls before the block and the one get inside it: the refused request never
		// reached its handler.
		EXPECT_EQ(calls::a, 4);
		// The registry outlives the test, and a later test registers T_NEW again, so every slot
		// taken here is given back.
		EXPECT_EQ(rtnl_unregister(PF_UNSPEC, T_NEW), 0);
		EXPECT_EQ(rtnl_unregister(PF_UNSPEC, T_GET), 0);
		rtnl_unregister_all(5);
		EXPECT_EQ(c.raw(T_NEW, 0, &fam0, 4).err, -EOPNOTSUPP);
	});
}

TEST(Rtnetlink, RegistrationsCombine)
{
	rtnl_test::run([](user_memory &um) {
		client c(um);
		u32 fam0 = 0;
		calls::reset();
		// The second registration passes flags of 0, so the unlocked run checked below can only
		// come from the first one's flag.
		std::string log = vfs_test::captured([] {
			rtnl_register(PF_UNSPEC, T_NEW, calls::doit_a, nullptr, RTNL_FLAG_DOIT_UNLOCKED);
			rtnl_register(PF_UNSPEC, T_NEW, calls::doit_a, nullptr, 0);
		});
		EXPECT_EQ(log.find("WARNING"), std::string::npos) << "the same doit again is no conflict";
		EXPECT_EQ(c.raw(T_NEW, 0, &fam0, 4).err, 0);
		EXPECT_EQ(calls::a, 1) << "one handler";
		EXPECT_FALSE(calls::locked) << "flags are never cleared by a later registration";

		log = vfs_test::captured([] { rtnl_register(PF_UNSPEC, T_NEW, calls::doit_b, nullptr, 0); });
		EXPECT_NE(log.find("WARNING"), std::string::npos) << "another doit for the slot warns";
		EXPECT_EQ(c.raw(T_NEW, 0, &fam0, 4).err, 0);
		EXPECT_EQ(calls::a, 1);
		EXPECT_EQ(calls::b, 1) << "and replaces the old one";
		EXPECT_EQ(rtnl_unregister(PF_UNSPEC, T_NEW), 0);

		EXPECT_EQ(rtnl_unregister(77, T_NEW), -ENOENT) << "a family that never registered";
	});
}

// The kinds probe the limits on attribute counts: 50 is accepted for maxtype and 51 refused, while
// slave_maxtype is already refused at 37, so its bound is a separate, lower one.
TEST(Rtnetlink, LinkKindRegistration)
{
	rtnl_test::run([](user_memory &) {
		// Static because the registry keeps the pointer it is given, as the comparison with
		// &widest_ok shows; a registered struct must outlive its registration.
		static struct rtnl_link_ops wide = {.kind = "twide", .maxtype = 51};
		static struct rtnl_link_ops widest_ok = {.kind = "tfifty", .maxtype = 50};
		static struct rtnl_link_ops slaves = {.kind = "tslaves", .slave_maxtype = 37};
		static struct rtnl_link_ops again = {.kind = "tkind"};
		std::string log = vfs_test::captured([] {
			EXPECT_EQ(rtnl_link_register(&wide), -EINVAL);
			EXPECT_EQ(rtnl_link_register(&slaves), -EINVAL);
		});
		EXPECT_NE(log.find("WARNING"), std::string::npos);
		EXPECT_EQ(rtnl_link_ops_find("twide"), nullptr);
		EXPECT_EQ(rtnl_link_register(&widest_ok), 0);
		// The fixture's own "tkind" already has this name, so the second one is turned away and
		// needs no unregistering.
		EXPECT_EQ(rtnl_link_register(&again), -EEXIST);
		EXPECT_EQ(rtnl_link_ops_find("tfifty"), &widest_ok);
		EXPECT_EQ(rtnl_link_ops_find("dummy") != nullptr, true) << "start-up registered the dummy kind";
		rtnl_link_unregister(&widest_ok);
		EXPECT_EQ(rtnl_link_ops_find("tfifty"), nullptr);
	});
}

TEST(Rtnetlink, MulticastRoutingGroupsNeedTheRight)
{
	rtnl_test::run([](user_memory &um) {
		long fd = nl_socket(NETLINK_ROUTE);
		ASSERT_GE(fd, 0);
		{
			cred_test::without_capability no(CAP_NET_ADMIN);
			EXPECT_EQ(set_opt(um, (int)fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, RTNLGRP_IPV4_MROUTE_R), -EPERM);
			EXPECT_EQ(set_opt(um, (int)fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, RTNLGRP_IPV6_MROUTE_R), -EPERM);
			// The group numbered just below the two protected ones stays open, which pins the
			// lower edge of the check.
			EXPECT_EQ(set_opt(um, (int)fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, RTNLGRP_MPLS_NETCONF), 0);
			EXPECT_EQ(set_opt(um, (int)fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, RTNLGRP_LINK), 0);
		}
		// The same socket succeeds once the right is back, so it is checked at each join and not
		// when the socket is opened.
		EXPECT_EQ(set_opt(um, (int)fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, RTNLGRP_IPV4_MROUTE_R), 0);
		sys_close((unsigned int)fd);
	});
}

TEST(Rtnetlink, MetricsAttribute)
{
	rtnl_test::run([](user_memory &) {
		struct sk_buff *skb = alloc_skb(512, GFP_KERNEL);
		ASSERT_NE(skb, nullptr);
		// The defaults are recognised by their address, not by their contents.
		EXPECT_EQ(rtnetlink_put_metrics(skb, (u32 *)dst_default_metrics.metrics), 0);
		EXPECT_EQ(skb->len, 0u) << "the shared defaults add nothing";
		u32 m[RTAX_MAX] = {};
		// The array has no slot for type 0, so metric N is stored at index N - 1.
		m[RTAX_FEATURES - 1] = 0xf0;
		EXPECT_EQ(rtnetlink_put_metrics(skb, m), 0);
		EXPECT_EQ(skb->len, 0u) << "feature bits above the mask add no RTA_METRICS";
		m[RTAX_FEATURES - 1] = 0xf1;
		m[RTAX_MTU - 1] = 1400;
		// 0xf1 keeps only its known bit, 0x1, and the MTU is non-zero, so two metrics are written;
		// the zero ones are left out of the nest.
		EXPECT_GT(rtnetlink_put_metrics(skb, m), 0);
		auto a = attrs_of(skb->data, skb->len);
		ASSERT_EQ(a.size(), 1u);
		auto inner = attrs_of(a[RTA_METRICS]);
		EXPECT_EQ(inner.size(), 2u);
		EXPECT_EQ(as_u32(inner[RTAX_MTU]), 1400u);
		EXPECT_EQ(as_u32(inner[RTAX_FEATURES]), 0x1u) << "only the known feature bits";
		kfree_skb(skb);
	});
}

} // namespace
