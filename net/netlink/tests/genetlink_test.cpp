// Generic netlink through a program's socket: the controller's description of itself and
// of families registered later, ids and global group numbers, refused registrations, the
// module request for an unknown name, and the dispatcher's refusals.
#include <gtest/gtest.h>

#include "netlink_fixture.h"

namespace {

using namespace nl_test;

struct genl_client {
	user_memory &um;
	long fd;
	u32 seq = 1;
	explicit genl_client(user_memory &um_, std::vector<int> opts = {}) : um(um_)
	{
		fd = nl_socket(NETLINK_GENERIC);
		EXPECT_GE(fd, 0);
		EXPECT_EQ(nl_bind(um, (int)fd, 0), 0);
		for (int o : opts)
			EXPECT_EQ(set_opt(um, (int)fd, SOL_NETLINK, o, 1), 0);
	}
	~genl_client() { sys_close((unsigned int)fd); }
	// A request of `type` and `cmd` with the attributes `fill` adds; the replies.
	std::vector<message> ask(u16 type, u8 cmd, u16 flags, std::function<void(msg_builder &)> fill = nullptr)
	{
		msg_builder m;
		struct genlmsghdr g = {cmd, 1, 0};
		m.msg(type, (u16)(NLM_F_REQUEST | flags), seq++).put(&g, 4);
		if (fill)
			fill(m);
		m.end();
		return exchange(um, (int)fd, m.b);
	}
	std::vector<message> family(const std::string &name)
	{
		return ask(GENL_ID_CTRL, CTRL_CMD_GETFAMILY, 0,
			   [&](msg_builder &m) { m.str(CTRL_ATTR_FAMILY_NAME, name); });
	}
};

// The groups of a family description: name -> global number.
std::map<std::string, u32> groups_of(const message &m)
{
	std::map<std::string, u32> out;
	auto a = attrs_of(m.payload, 4);
	auto nest = attrs_of(a[CTRL_ATTR_MCAST_GROUPS]);
	for (auto &g : nest) {
		auto ga = attrs_of(g.second);
		out[as_str(ga[CTRL_ATTR_MCAST_GRP_NAME])] = as_u32(ga[CTRL_ATTR_MCAST_GRP_ID]);
	}
	return out;
}

int noop_doit(struct sk_buff *, struct genl_info *) { return 0; }
int admin_doit(struct sk_buff *, struct genl_info *) { return 0; }

// A family of the test's with n groups named g0, g1, ...
struct test_family {
	std::vector<struct genl_multicast_group> grps;
	std::vector<struct genl_ops> ops;
	struct genl_family fam = {};
	test_family(const char *name, unsigned int n_groups, std::vector<struct genl_ops> ops_ = {})
	{
		for (unsigned int i = 0; i < n_groups; i++) {
			struct genl_multicast_group g = {};
			snprintf(g.name, sizeof(g.name), "g%u", i);
			grps.push_back(g);
		}
		if (ops_.empty())
			ops_.push_back({noop_doit, nullptr, nullptr, nullptr, 1, 0, 0, 0});
		ops = ops_;
		strncpy(fam.name, name, GENL_NAMSIZ - 1);
		fam.version = 1;
		fam.netnsok = true;
		fam.ops = ops.data();
		fam.n_ops = (unsigned int)ops.size();
		fam.mcgrps = grps.empty() ? nullptr : grps.data();
		fam.n_mcgrps = (unsigned int)grps.size();
	}
};

// Runs first: the group numbers depend on nothing registered before.
TEST(GenericNetlink, GroupsAfterStartUpTakeTheLowestFreeRun)
{
	run([](user_memory &um) {
		test_family three("three", 3), fourteen("fourteen", 14);
		ASSERT_EQ(genl_register_family(&three.fam), 0);
		ASSERT_EQ(genl_register_family(&fourteen.fam), 0);
		EXPECT_EQ(three.fam.id, 19);
		EXPECT_EQ(three.fam.mcgrp_offset, 2u);
		EXPECT_EQ(fourteen.fam.id, 20);
		EXPECT_EQ(fourteen.fam.mcgrp_offset, 19u) << "16 to 18 are taken";
		genl_client c(um);
		auto r = c.family("fourteen");
		ASSERT_EQ(r.size(), 1u);
		auto g = groups_of(r[0]);
		EXPECT_EQ(g["g0"], 19u);
		EXPECT_EQ(g["g13"], 32u);
		// A user socket can join them, in another namespace too.
		EXPECT_EQ(set_opt(um, (int)c.fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, 32), 0);
		struct net *other = net_test::new_net("other");
		struct socket *s = nullptr;
		ASSERT_EQ(sock_create_kern(other, AF_NETLINK, SOCK_RAW, NETLINK_GENERIC, &s), 0);
		int grp = 19;
		EXPECT_EQ(kernel_setsockopt(s, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, (char *)&grp, 4), 0);
		sock_release(s);
		put_net(other);
		EXPECT_EQ(genl_unregister_family(&three.fam), 0);
		EXPECT_EQ(genl_unregister_family(&three.fam), -ENOENT);
		EXPECT_EQ(genl_unregister_family(&fourteen.fam), 0);
		net_test::flush_cleanup();
	});
}

TEST(GenericNetlink, TheControllerDescribesItself)
{
	run([](user_memory &um) {
		genl_client c(um);
		auto r = c.family("nlctrl");
		ASSERT_EQ(r.size(), 1u);
		EXPECT_EQ(r[0].h.nlmsg_type, GENL_ID_CTRL);
		EXPECT_EQ(r[0].payload[0], CTRL_CMD_NEWFAMILY);
		EXPECT_EQ(r[0].payload[1], 2) << "the controller's version";
		auto a = attrs_of(r[0].payload, 4);
		EXPECT_EQ(as_str(a[CTRL_ATTR_FAMILY_NAME]), "nlctrl");
		EXPECT_EQ(a[CTRL_ATTR_FAMILY_ID].size(), 2u);
		EXPECT_EQ(as_u32(a[CTRL_ATTR_FAMILY_ID]), 16u);
		EXPECT_EQ(as_u32(a[CTRL_ATTR_VERSION]), 2u);
		EXPECT_EQ(as_u32(a[CTRL_ATTR_HDRSIZE]), 0u);
		EXPECT_EQ(as_u32(a[CTRL_ATTR_MAXATTR]), 7u);
		auto ops = attrs_of(a[CTRL_ATTR_OPS]);
		ASSERT_EQ(ops.size(), 1u);
		auto op = attrs_of(ops[1]);
		EXPECT_EQ(as_u32(op[CTRL_ATTR_OP_ID]), 3u);
		EXPECT_EQ(as_u32(op[CTRL_ATTR_OP_FLAGS]), 0xEu);
		EXPECT_EQ(groups_of(r[0]), (std::map<std::string, u32>{{"notify", 16}}));
		// By id the same answer; by an id nobody has, none.
		auto by_id = c.ask(GENL_ID_CTRL, CTRL_CMD_GETFAMILY, 0, [](msg_builder &m) { m.u16_(CTRL_ATTR_FAMILY_ID, 16); });
		ASSERT_EQ(by_id.size(), 1u);
		EXPECT_EQ(by_id[0].payload, r[0].payload);
		auto none = c.ask(GENL_ID_CTRL, CTRL_CMD_GETFAMILY, 0, [](msg_builder &m) { m.u16_(CTRL_ATTR_FAMILY_ID, 999); });
		ASSERT_EQ(none.size(), 1u);
		EXPECT_EQ(none[0].error(), -ENOENT);
		auto neither = c.ask(GENL_ID_CTRL, CTRL_CMD_GETFAMILY, 0);
		ASSERT_EQ(neither.size(), 1u);
		EXPECT_EQ(neither[0].error(), -EINVAL);
		// The dump lists it among the families and ends.
		auto dump = c.ask(GENL_ID_CTRL, CTRL_CMD_GETFAMILY, NLM_F_DUMP);
		ASSERT_GE(dump.size(), 2u);
		EXPECT_EQ(as_str(attrs_of(dump[0].payload, 4)[CTRL_ATTR_FAMILY_NAME]), "nlctrl");
		EXPECT_EQ(dump.back().h.nlmsg_type, NLMSG_DONE);
	});
}

TEST(GenericNetlink, FixedIdsDuplicatesAndBadCommandTables)
{
	run([](user_memory &um) {
		test_family pm("pmcraid", 1), again("pmcraid", 0);
		ASSERT_EQ(genl_register_family(&pm.fam), 0);
		EXPECT_EQ(pm.fam.id, 18);
		EXPECT_EQ(pm.fam.mcgrp_offset, 18u);
		EXPECT_EQ(genl_register_family(&again.fam), -EEXIST);

		test_family twice("twice", 2,
				  {{noop_doit, nullptr, nullptr, nullptr, 4, 0, 0, 0},
				   {noop_doit, nullptr, nullptr, nullptr, 4, 0, 0, 0}});
		EXPECT_EQ(genl_register_family(&twice.fam), -EINVAL);
		test_family empty_op("emptyop", 0, {{nullptr, nullptr, nullptr, nullptr, 4, 0, 0, 0}});
		EXPECT_EQ(genl_register_family(&empty_op.fam), -EINVAL);
		genl_client c(um);
		EXPECT_EQ(c.family("twice")[0].error(), -ENOENT) << "no trace of the refused family";
		// Its groups were not reserved: the next family gets the lowest free ones.
		test_family next("next", 1);
		ASSERT_EQ(genl_register_family(&next.fam), 0);
		EXPECT_EQ(next.fam.mcgrp_offset, 2u);
		EXPECT_EQ(genl_unregister_family(&next.fam), 0);
		EXPECT_EQ(genl_unregister_family(&pm.fam), 0);
	});
}

TEST(GenericNetlink, ControllerEventsAndMulticastToAllNamespaces)
{
	run([](user_memory &um) {
		genl_client c(um);
		ASSERT_EQ(set_opt(um, (int)c.fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, GENL_ID_CTRL), 0);
		test_family f("events", 2);
		ASSERT_EQ(genl_register_family(&f.fam), 0);
		std::vector<int> cmds;
		for (received r; (r = nl_recv(um, (int)c.fd, 65536)).ret > 0;)
			for (auto &m : messages_of(r.data))
				cmds.push_back(m.payload[0]);
		EXPECT_EQ(cmds, (std::vector<int>{CTRL_CMD_NEWFAMILY, CTRL_CMD_NEWMCAST_GRP, CTRL_CMD_NEWMCAST_GRP}));

		// Nobody listens to the family's groups: -ESRCH, and the message is gone.
		struct sk_buff *skb = genlmsg_new(0, GFP_KERNEL);
		ASSERT_NE(genlmsg_put(skb, 0, 0, &f.fam, 0, 1), nullptr);
		skb_get(skb);
		EXPECT_EQ(genlmsg_multicast_allns(&f.fam, skb, 0, 1, GFP_KERNEL), -ESRCH);
		EXPECT_EQ(refcount_read(&skb->users), 1);
		kfree_skb(skb);
		// With a listener of group 1 of the family, it arrives.
		ASSERT_EQ(set_opt(um, (int)c.fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, (int)f.fam.mcgrp_offset + 1), 0);
		skb = genlmsg_new(0, GFP_KERNEL);
		genlmsg_put(skb, 0, 0, &f.fam, 0, 1);
		EXPECT_EQ(genlmsg_multicast_allns(&f.fam, skb, 0, 1, GFP_KERNEL), 0);
		auto got = messages_of(nl_recv(um, (int)c.fd, 65536).data);
		ASSERT_EQ(got.size(), 1u);
		EXPECT_EQ(got[0].h.nlmsg_type, f.fam.id);
		// A group the family does not have.
		skb = genlmsg_new(0, GFP_KERNEL);
		EXPECT_EQ(genlmsg_multicast_allns(&f.fam, skb, 0, 2, GFP_KERNEL), -EINVAL);
		kfree_skb(skb);

		EXPECT_EQ(genl_unregister_family(&f.fam), 0);
		cmds.clear();
		for (received r; (r = nl_recv(um, (int)c.fd, 65536)).ret > 0;)
			for (auto &m : messages_of(r.data))
				cmds.push_back(m.payload[0]);
		EXPECT_EQ(cmds, (std::vector<int>{CTRL_CMD_DELMCAST_GRP, CTRL_CMD_DELMCAST_GRP, CTRL_CMD_DELFAMILY}));
	});
}

TEST(GenericNetlink, UnknownNamesCommandsAndPermissions)
{
	run([](user_memory &um) {
		genl_client c(um, {NETLINK_EXT_ACK});
		{
			module_requests req;
			auto r = c.family("nosuch");
			ASSERT_EQ(r.size(), 1u);
			EXPECT_EQ(r[0].error(), -ENOENT);
			EXPECT_EQ(module_requests::names, std::vector<std::string>{"net-pf-16-proto-16-family-nosuch"});
		}
		test_family f("perm", 0,
			      {{noop_doit, nullptr, nullptr, nullptr, 1, 0, 0, 0},
			       {admin_doit, nullptr, nullptr, nullptr, 2, 0, GENL_ADMIN_PERM, 0}});
		ASSERT_EQ(genl_register_family(&f.fam), 0);
		auto ok = c.ask((u16)f.fam.id, 1, NLM_F_ACK);
		ASSERT_EQ(ok.size(), 1u);
		EXPECT_EQ(ok[0].error(), 0);
		EXPECT_EQ(c.ask((u16)f.fam.id, 9, 0)[0].error(), -EOPNOTSUPP);
		EXPECT_EQ(c.ask((u16)f.fam.id, 1, NLM_F_DUMP)[0].error(), -EOPNOTSUPP) << "no dump";
		EXPECT_EQ(c.ask((u16)f.fam.id, 2, NLM_F_ACK)[0].error(), 0);
		{
			cred_test::without_capability no(CAP_NET_ADMIN);
			EXPECT_EQ(c.ask((u16)f.fam.id, 2, 0)[0].error(), -EPERM);
			EXPECT_EQ(c.ask((u16)f.fam.id, 1, NLM_F_ACK)[0].error(), 0);
		}
		// A type no family has; a message too short for the generic header.
		EXPECT_EQ(c.ask(1000, 1, 0)[0].error(), -ENOENT);
		msg_builder shorty;
		shorty.msg((u16)f.fam.id, NLM_F_REQUEST, 77).end();
		nl_send(um, (int)c.fd, shorty.b, 0);
		auto r = messages_of(nl_recv(um, (int)c.fd, 4096).data);
		ASSERT_EQ(r.size(), 1u);
		EXPECT_EQ(r[0].error(), -EINVAL);
		EXPECT_EQ(genl_unregister_family(&f.fam), 0);
	});
}

} // namespace
