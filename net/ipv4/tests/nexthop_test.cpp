// Nexthop objects through the routing socket: the request checks, groups with their hash
// bounds and path selection, id allocation, member and device removal, dumps with their
// filters, replacement under routes, and IPv4 routes that name an object.
#include <gtest/gtest.h>

#include "route_fixture.h"

#include <ombri/nexthop.h>
#include <uapi/ombri/nexthop.h>

using namespace route_test;

namespace {

// Sends nexthop requests built from a struct and checks the answer's error and text, the kernel's
// own objects, the messages a listener collects, and where a route lookup ends up. A zero id, a
// null pointer or an empty group leaves its attribute out, so one struct can build both valid and
// deliberately broken requests. Test bodies run inside run(), which removes leftover objects
// afterwards, because they live in init_net and would reach the next case. An address goes on a
// device before a gateway through it is added, since a gateway must be on-link.
struct nh_req {
	u8 family = AF_INET;
	u32 id = 0;
	struct net_device *oif = nullptr;
	const char *gw = nullptr;
	size_t gw_len = 4;
	bool blackhole = false;
	std::vector<struct nexthop_grp> group;
	u32 flags = 0;
	u8 scope = 0;
	std::function<void(msg_builder &)> more;
};

reply nh(client &c, u16 type, u16 flags, const nh_req &r)
{
	struct nhmsg h = {};
	h.nh_family = r.family;
	h.nh_flags = r.flags;
	h.nh_scope = r.scope;
	return c.raw(type, flags, &h, sizeof(h), [&](msg_builder &m) {
		if (r.id)
			m.u32_(NHA_ID, r.id);
		if (r.oif)
			m.u32_(NHA_OIF, (u32)r.oif->ifindex);
		if (r.gw) {
			// Zeroed and 16 bytes long so that a request with gw_len 16 sends defined bytes: the
			// IPv4 address followed by twelve zeros.
			u8 g[16] = {};
			__be32 a = ip(r.gw);
			memcpy(g, &a, 4);
			m.attr(NHA_GATEWAY, g, r.gw_len);
		}
		// A flag attribute: its presence is the value, so it has no payload.
		if (r.blackhole)
			m.attr(NHA_BLACKHOLE, nullptr, 0);
		if (!r.group.empty())
			m.attr(NHA_GROUP, r.group.data(), r.group.size() * sizeof(struct nexthop_grp));
		// Runs last, so a case can append attributes that the struct has no field for.
		if (r.more)
			r.more(m);
	});
}

// Without NLM_F_REPLACE an id already in use gives -EEXIST. An id of 0 sends no NHA_ID and makes
// the kernel choose one. Without a gateway the nexthop is the device alone.
int add_single(client &c, u32 id, struct net_device *dev, const char *gw = nullptr)
{
	nh_req r;
	r.id = id;
	r.oif = dev;
	r.gw = gw;
	return nh(c, RTM_NEWNEXTHOP, NLM_F_CREATE, r).err;
}

// The weight in a nexthop_grp is one less than the real weight, so {1, 0, 0, 0} is member 1 with
// weight 1 and {2, 3, 0, 0} is member 2 with weight 4. The family must be AF_UNSPEC, as a group
// with AF_INET is refused.
int add_group(client &c, u32 id, std::vector<struct nexthop_grp> members, u16 flags = NLM_F_CREATE)
{
	nh_req r;
	r.family = AF_UNSPEC;
	r.id = id;
	r.group = members;
	return nh(c, RTM_NEWNEXTHOP, flags, r).err;
}

// Serves both get and delete, which accept an id and nothing else. An id of 0 leaves NHA_ID out
// and so tests the missing-id error.
reply by_id(client &c, u16 type, u32 id)
{
	nh_req r;
	r.family = AF_UNSPEC;
	r.id = id;
	return nh(c, type, 0, r);
}

// A group's members as "id/weight" and their bounds, read from the kernel's object.
std::vector<std::string> members(u32 id)
{
	std::vector<std::string> out;
	rtnl_lock();
	struct nexthop *g = nexthop_find_by_id(&init_net, id);
	// A missing id and a single nexthop both give an empty list, so a test that needs to tell them
	// apart uses exists().
	if (g && g->is_group) {
		struct nh_group *nhg = rtnl_dereference(g->nh_grp);
		for (int i = 0; i < nhg->num_nh; i++)
			out.push_back(std::to_string(nhg->nh_entries[i].nh->id) + "/" +
				      std::to_string(nhg->nh_entries[i].weight) + " " +
				      std::to_string(atomic_read(&nhg->nh_entries[i].upper_bound)));
	}
	rtnl_unlock();
	return out;
}

bool exists(u32 id)
{
	// The RTNL keeps the object from going away during the search. Just the answer leaves the
	// lock, not the pointer.
	rtnl_lock();
	bool there = nexthop_find_by_id(&init_net, id) != nullptr;
	rtnl_unlock();
	return there;
}

// The ids a dump lists, in order.
std::vector<u32> dump_ids(client &c, u8 family, std::function<void(msg_builder &)> fill = nullptr, int *err = nullptr,
			  std::string *text = nullptr)
{
	struct nhmsg h = {};
	h.nh_family = family;
	reply r = c.raw(RTM_GETNEXTHOP, NLM_F_DUMP, &h, sizeof(h), fill);
	if (err)
		*err = r.err;
	if (text)
		*text = r.text;
	std::vector<u32> ids;
	for (auto &m : r.msgs)
		ids.push_back(attr_u32(attrs_of(m.payload, sizeof(struct nhmsg))[NHA_ID]));
	return ids;
}

std::string out_gw(const char *dst)
{
	struct fib_result res = {};
	int err = lookup(RT_TABLE_MAIN, dst, &res);
	if (err)
		return std::to_string(err);
	return ip_str(res.nhc->nhc_gw.ipv4) + " " + res.nhc->nhc_dev->name;
}

int nh_route(client &c, u16 type, const char *dst, u8 len, int nh_id, u8 scope = RT_SCOPE_UNIVERSE,
	     std::string *text = nullptr)
{
	route_req r;
	r.dst = dst;
	r.dst_len = len;
	r.nh_id = nh_id;
	r.scope = scope;
	// A delete carries the object id too, and then removes the route just if it uses that object.
	reply rep = route(c, type, type == RTM_NEWROUTE ? NLM_F_CREATE : 0, r);
	if (text)
		*text = rep.text;
	return rep.err;
}

// Every case leaves the namespace's store empty: the blackholes on lo outlive its devices.
void run(std::function<void(user_memory &)> fn)
{
	route_test::run([&](user_memory &um) {
		// The body's devices go out of scope before fn returns, and their nexthops go with them,
		// so what the dump below finds is mostly blackholes.
		fn(um);
		client c(um);
		// The id list is complete before the first delete. Deleting a member may take its group
		// along, so a later delete can find its id gone; the result is ignored and the dump below
		// is the real check.
		for (u32 id : dump_ids(c, AF_UNSPEC))
			by_id(c, RTM_DELNEXTHOP, id);
		EXPECT_EQ(dump_ids(c, AF_UNSPEC), (std::vector<u32>{}));
		// The counter is kept in the namespace, so without this reset the automatic ids of the
		// next case would depend on the cases before it.
		net_nexthop(&init_net)->last_id_allocated = 0;
	});
}

// t0 with 10.0.0.1/24, and ids 1 and 2 over its gateways 10.0.0.2 and 10.0.0.3.
void two_gateways(client &c, const devices &d)
{
	ASSERT_EQ(add_addr(c, d.t0, "10.0.0.1", 24), 0);
	ASSERT_EQ(add_single(c, 1, d.t0, "10.0.0.2"), 0);
	ASSERT_EQ(add_single(c, 2, d.t0, "10.0.0.3"), 0);
}

TEST(Nexthop, RequestsAreChecked)
{
	run([](user_memory &um) {
		devices d;
		client c(um, true);
		two_gateways(c, d);
		// Group 10 exists so that a case below can try to use a group as a member; blackhole 3
		// serves the blackhole case in the same way.
		ASSERT_EQ(add_group(c, 10, {{1, 0, 0, 0}}), 0);
		nh_req blackhole;
		blackhole.id = 3;
		blackhole.blackhole = true;
		ASSERT_EQ(nh(c, RTM_NEWNEXTHOP, NLM_F_CREATE, blackhole).err, 0);
		auto grp = [](std::vector<struct nexthop_grp> g) {
			nh_req r;
			r.family = AF_UNSPEC;
			r.id = 20;
			r.group = g;
			return r;
		};
		// Starts from a request that would be accepted, and edit then changes what the case is
		// about, so the expected error comes from that change.
		auto single = [&](std::function<void(nh_req &)> edit) {
			nh_req r;
			r.id = 30;
			r.oif = d.t0;
			r.gw = "10.0.0.9";
			edit(r);
			return r;
		};
		// An empty text means that the message is not compared. Weights 255 and 254 lie on the two
		// sides of the limit: 254 stands for a real weight of 255, the largest that 8 bits hold.
		struct {
			const char *what;
			nh_req r;
			int err;
			const char *text;
		} const cases[] = {
			{"a weight of 255", grp({{1, 255, 0, 0}}), -EINVAL, "Invalid value for weight"},
			{"a weight of 254", grp({{1, 254, 0, 0}, {2, 0, 0, 0}}), 0, ""},
			{"a repeated member", grp({{1, 0, 0, 0}, {2, 0, 0, 0}, {1, 0, 0, 0}}), -EINVAL,
			 "Nexthop id can not be used twice in a group"},
			{"reserved bits", grp({{1, 0, 1, 0}}), -EINVAL, "Reserved fields in nexthop_grp must be 0"},
			{"an unknown member", grp({{7, 0, 0, 0}}), -EINVAL, "Invalid nexthop id"},
			{"a group as member", grp({{10, 0, 0, 0}}), -EINVAL,
			 "Multipath group can not be a nexthop within a group"},
			{"a blackhole among two", grp({{3, 0, 0, 0}, {1, 0, 0, 0}}), -EINVAL,
			 "Blackhole nexthop can not be used in a group with more than 1 path"},
			{"a group with a device", [&] { auto r = grp({{1, 0, 0, 0}}); r.oif = d.t0; return r; }(), -EINVAL,
			 "No other attributes can be set in nexthop groups"},
			{"a group in family IPv4", [&] { auto r = grp({{1, 0, 0, 0}}); r.family = AF_INET; return r; }(),
			 -EINVAL, "Invalid family for group"},
			{"a group type 1", [&] {
				 auto r = grp({{1, 0, 0, 0}});
				 r.more = [](msg_builder &m) { m.u16_(NHA_GROUP_TYPE, 1); };
				 return r;
			 }(),
			 -EINVAL, "Invalid group type"},
			{"a 16-byte IPv4 gateway", single([](nh_req &r) { r.gw_len = 16; }), -EINVAL, "Invalid gateway"},
			{"no device", single([](nh_req &r) { r.oif = nullptr; }), -EINVAL,
			 "Device attribute required for non-blackhole nexthops"},
			{"a blackhole with a device", single([](nh_req &r) { r.blackhole = true; r.gw = nullptr; }), -EINVAL,
			 "Blackhole attribute can not be used with gateway or oif"},
			{"on-link without a gateway", single([](nh_req &r) { r.gw = nullptr; r.flags = RTNH_F_ONLINK; }),
			 -EINVAL, "ONLINK flag can not be set for nexthop without a gateway"},
			{"a dead flag", single([](nh_req &r) { r.flags = RTNH_F_DEAD; }), -EINVAL,
			 "Invalid nexthop flags in ancillary header"},
			{"a scope", single([](nh_req &r) { r.scope = 200; }), -EINVAL, "Invalid values in ancillary header"},
			{"family 0 alone", single([](nh_req &r) { r.family = AF_UNSPEC; }), -EINVAL,
			 "Invalid address family"},
			{"an encapsulation type alone", single([](nh_req &r) { r.more = [](msg_builder &m) { m.u16_(NHA_ENCAP_TYPE, 1); }; }),
			 -EINVAL, "LWT encapsulation attribute is missing"},
			{"an encapsulation", single([](nh_req &r) {
				 r.more = [](msg_builder &m) {
					 m.u16_(NHA_ENCAP_TYPE, 1);
					 // The encapsulation nest is empty but present, so the request passes the
					 // check that the type and the nest come together and fails later, on missing
					 // kernel support.
					 m.nest(NHA_ENCAP).end_nest();
				 };
			 }),
			 -EOPNOTSUPP, "CONFIG_LWTUNNEL is not enabled in this kernel"},
			{"a dump filter", single([](nh_req &r) { r.more = [](msg_builder &m) { m.attr(NHA_GROUPS, nullptr, 0); }; }),
			 -EINVAL, "Invalid attributes in request"},
			{"an off-link gateway", single([](nh_req &r) { r.gw = "192.0.2.1"; }), -ENETUNREACH,
			 "Nexthop has invalid gateway"},
			{"an IPv6 gateway", single([](nh_req &r) { r.family = AF_INET6; r.gw_len = 16; }), -EAFNOSUPPORT, ""},
			{"replace of a missing id", single([](nh_req &r) { r.id = 31; }), -ENOENT,
			 "Replace specified without create and no entry exists"},
		};
		for (const auto &k : cases) {
			// The replace case is recognised by its name, so renaming it in the table would send
			// it with NLM_F_CREATE and it would succeed.
			u16 flags = strcmp(k.what, "replace of a missing id") ? NLM_F_CREATE : NLM_F_REPLACE;
			reply r = nh(c, RTM_NEWNEXTHOP, flags, k.r);
			EXPECT_EQ(r.err, k.err) << k.what;
			if (*k.text)
				EXPECT_EQ(r.text, k.text) << k.what;
			// An accepted case is deleted at once, because the cases share ids 20 and 30 and the
			// next one would otherwise meet -EEXIST.
			if (!r.err)
				EXPECT_EQ(by_id(c, RTM_DELNEXTHOP, k.r.id).err, 0);
		}
		// Id 5 twice.
		ASSERT_EQ(add_single(c, 5, d.t0), 0);
		EXPECT_EQ(add_single(c, 5, d.t0), -EEXIST);
		// Deletes and gets name one id and nothing else.
		EXPECT_EQ(by_id(c, RTM_DELNEXTHOP, 99).err, -ENOENT);
		EXPECT_EQ(by_id(c, RTM_GETNEXTHOP, 99).err, -ENOENT);
		// Id 0 is left out of the message by nh(), so the kernel sees a get without NHA_ID.
		reply r = by_id(c, RTM_GETNEXTHOP, 0);
		EXPECT_EQ(r.err, -EINVAL);
		EXPECT_EQ(r.text, "Nexthop id is missing");
		nh_req extra;
		extra.family = AF_UNSPEC;
		extra.id = 5;
		extra.oif = d.t0;
		r = nh(c, RTM_GETNEXTHOP, 0, extra);
		EXPECT_EQ(r.err, -EINVAL);
		EXPECT_EQ(r.text, "Unexpected attribute in request");
		// With the device gone from the request, the nonzero header flags are the one thing left
		// to refuse.
		extra.oif = nullptr;
		extra.flags = 1;
		EXPECT_EQ(nh(c, RTM_DELNEXTHOP, 0, extra).text, "Invalid values in header");
		// A dump's header and attributes.
		int err;
		std::string text;
		dump_ids(c, AF_UNSPEC, [](msg_builder &m) { m.u32_(NHA_ID, 1); }, &err, &text);
		EXPECT_EQ(err, -EINVAL);
		EXPECT_EQ(text, "Unsupported attribute in dump request");
		// The top bit makes this a negative number when read as a signed ifindex.
		dump_ids(c, AF_UNSPEC, [](msg_builder &m) { m.u32_(NHA_OIF, 0x80000000u); }, &err, &text);
		EXPECT_EQ(err, -EINVAL);
		EXPECT_EQ(text, "Invalid device index");
	});
}

TEST(Nexthop, GroupBoundsAndPathSelection)
{
	run([](user_memory &um) {
		devices d;
		client c(um, true);
		two_gateways(c, d);
		ASSERT_EQ(add_group(c, 10, {{1, 1, 0, 0}, {2, 3, 0, 0}}), 0);
		// Real weights 2 and 4 share a hash range of 2^31. Member 1 gets 2/6 of it, 715827882.67,
		// which rounds to 715827883, less one for an inclusive bound. The last member ends at 2^31
		// - 1, so each non-negative hash has an owner.
		EXPECT_EQ(members(10), (std::vector<std::string>{"1/2 715827882", "2/4 2147483647"}));
		// Equal weights split at the middle: 2^31 / 2 - 1.
		ASSERT_EQ(add_group(c, 11, {{1, 0, 0, 0}, {2, 0, 0, 0}}), 0);
		EXPECT_EQ(members(11), (std::vector<std::string>{"1/1 1073741823", "2/1 2147483647"}));
		// Selection runs under RCU as on the packet path, and the id is copied out before the lock
		// is dropped. An unknown id gives 0, which no nexthop can have.
		auto pick = [](u32 id, int hash) {
			rcu_read_lock();
			struct nexthop *g = nexthop_find_by_id(&init_net, id);
			u32 got = g ? nexthop_select_path(g, hash)->id : 0;
			rcu_read_unlock();
			return got;
		};
		EXPECT_EQ(pick(10, 0), 1u);
		// The bound itself still belongs to member 1, and the next hash is the first of member 2.
		EXPECT_EQ(pick(10, 715827882), 1u);
		EXPECT_EQ(pick(10, 715827883), 2u);
		EXPECT_EQ(pick(10, 2147483647), 2u);
		EXPECT_EQ(pick(1, 2147483647), 1u) << "a single nexthop is its own path";
		// A member whose gateway failed resolution is passed over.
		struct neigh_table *tbl = neigh_table_slots[NEIGH_ARP_TABLE];
		__be32 k2 = ip("10.0.0.2");
		// The last argument asks for a reference, which neigh_release returns below.
		struct neighbour *n = __neigh_create(tbl, &k2, d.t0, true);
		ASSERT_FALSE(IS_ERR_OR_NULL(n));
		neigh_update(n, neigh_test::peer_mac, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0);
		EXPECT_EQ(pick(10, 0), 1u);
		// The failed entry leaves the group and its bounds as they are; selection skips member 1
		// while its neighbour is in this state. Hash 715827882, the last of member 1's share, now
		// goes to member 2.
		neigh_update(n, nullptr, NUD_FAILED, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0);
		EXPECT_EQ(pick(10, 0), 2u);
		EXPECT_EQ(pick(10, 715827882), 2u);
		neigh_release(n);
		// The group's record: type 0 and the members' weights less one.
		reply r = by_id(c, RTM_GETNEXTHOP, 10);
		ASSERT_EQ(r.msgs.size(), 1u);
		auto a = attrs_of(r.msgs[0].payload, sizeof(struct nhmsg));
		// Two entries of 8 bytes each.
		ASSERT_EQ(a[NHA_GROUP].size(), 16u);
		struct nexthop_grp g[2];
		memcpy(g, a[NHA_GROUP].data(), 16);
		EXPECT_EQ(g[0].id, 1u);
		EXPECT_EQ(g[0].weight, 1);
		EXPECT_EQ(g[1].id, 2u);
		EXPECT_EQ(g[1].weight, 3);
		EXPECT_EQ(a[NHA_GROUP_TYPE].size(), 2u);
	});
}

TEST(Nexthop, AutomaticIdsSkipZero)
{
	run([](user_memory &um) {
		devices d;
		client c(um, true);
		ASSERT_EQ(add_addr(c, d.t0, "10.0.0.1", 24), 0);
		ASSERT_EQ(add_single(c, 1, d.t0), 0);
		ASSERT_EQ(add_single(c, 2, d.t0), 0);
		// The search starts after the last id handed out. From 0 it tries 1 and 2, which are
		// taken, and settles on 3.
		net_nexthop(&init_net)->last_id_allocated = 0;
		ASSERT_EQ(add_single(c, 0, d.t0), 0);
		EXPECT_TRUE(exists(3));
		EXPECT_EQ(net_nexthop(&init_net)->last_id_allocated, 3u);
		// Past the top the search goes on at 1, never at 0.
		ASSERT_EQ(add_single(c, 0xFFFFFFFFu, d.t0), 0);
		ASSERT_EQ(by_id(c, RTM_DELNEXTHOP, 2).err, 0);
		// The search tries 0xFFFFFFFF, which is taken, passes over 0, finds 1 taken, and stops at
		// 2, which the delete above freed.
		net_nexthop(&init_net)->last_id_allocated = 0xFFFFFFFEu;
		ASSERT_EQ(add_single(c, 0, d.t0), 0);
		EXPECT_EQ(net_nexthop(&init_net)->last_id_allocated, 2u);
		EXPECT_TRUE(exists(2));
		// The id stays 0 and is not sent, and a replace cannot pick its target by itself.
		nh_req r;
		r.oif = d.t0;
		EXPECT_EQ(nh(c, RTM_NEWNEXTHOP, NLM_F_REPLACE, r).text, "Replace requires nexthop id");
	});
}

TEST(Nexthop, MembersAndDevicesGoing)
{
	run([](user_memory &um) {
		devices d;
		client c(um, true);
		listener l(&init_net, RTNLGRP_NEXTHOP);
		ASSERT_EQ(add_addr(c, d.t0, "10.0.0.1", 24), 0);
		ASSERT_EQ(add_single(c, 1, d.t0, "10.0.0.2"), 0);
		ASSERT_EQ(add_single(c, 2, d.t0, "10.0.0.3"), 0);
		ASSERT_EQ(add_group(c, 10, {{1, 1, 0, 0}, {2, 3, 0, 0}}), 0);
		// Drops the messages of the setup, so that events() sees just what the deletes below
		// cause.
		l.take();
		ASSERT_EQ(by_id(c, RTM_DELNEXTHOP, 1).err, 0);
		// Member 2 keeps its weight of 4, but its share is worked out again over the remaining
		// weights and now covers the whole hash range.
		EXPECT_EQ(members(10), (std::vector<std::string>{"2/4 2147483647"}));
		auto events = [&] {
			std::vector<std::string> out;
			for (auto &m : l.take())
				out.push_back(std::string(m.h.nlmsg_type == RTM_NEWNEXTHOP ? "new " : "del ") +
					      std::to_string(attr_u32(attrs_of(m.payload, sizeof(struct nhmsg))[NHA_ID])));
			return out;
		};
		// The deleted member is announced first, then the group in its new form.
		EXPECT_EQ(events(), (std::vector<std::string>{"del 1", "new 10"}));
		ASSERT_EQ(by_id(c, RTM_DELNEXTHOP, 2).err, 0);
		EXPECT_FALSE(exists(10)) << "the last member takes its group";
		EXPECT_EQ(events(), (std::vector<std::string>{"del 2", "del 10"}));
		// Down takes the device's nexthops, groups over them too; a blackhole on lo stays
		// when lo goes down.
		ASSERT_EQ(add_single(c, 1, d.t0, "10.0.0.2"), 0);
		ASSERT_EQ(add_group(c, 10, {{1, 0, 0, 0}}), 0);
		// A blackhole names no device; the kernel attaches it to lo, which is why closing lo is
		// the interesting step.
		nh_req bh;
		bh.id = 3;
		bh.blackhole = true;
		ASSERT_EQ(nh(c, RTM_NEWNEXTHOP, NLM_F_CREATE, bh).err, 0);
		rtnl_lock();
		dev_close(d.t0);
		dev_close(d.lo);
		rtnl_unlock();
		EXPECT_FALSE(exists(1));
		EXPECT_FALSE(exists(10));
		EXPECT_TRUE(exists(3));
		// Both devices come back up, since the carrier check further down needs t0 running.
		rtnl_lock();
		EXPECT_EQ(dev_open(d.lo, nullptr), 0);
		EXPECT_EQ(dev_open(d.t0, nullptr), 0);
		rtnl_unlock();
		// A device that goes away takes its nexthops.
		struct net_device *t1 = make_dev("t1", t_setup);
		ASSERT_EQ(add_addr(c, t1, "10.0.1.1", 24), 0);
		ASSERT_EQ(add_single(c, 4, t1, "10.0.1.2"), 0);
		drop_dev(t1);
		EXPECT_FALSE(exists(4));
		// A device without carrier takes none.
		nh_req nc;
		nc.id = 6;
		nc.oif = d.t0;
		rtnl_lock();
		// The device is still administratively up here. Just the carrier is missing, so the
		// refusal below is about the link and not about IFF_UP.
		netif_carrier_off(d.t0);
		rtnl_unlock();
		reply r = nh(c, RTM_NEWNEXTHOP, NLM_F_CREATE, nc);
		EXPECT_EQ(r.err, -ENETDOWN);
		EXPECT_EQ(r.text, "Carrier for nexthop device is down");
		rtnl_lock();
		netif_carrier_on(d.t0);
		rtnl_unlock();
	});
}

TEST(Nexthop, DumpFiltersAndLargeGroups)
{
	run([](user_memory &um) {
		devices d;
		client c(um, true);
		ASSERT_EQ(add_addr(c, d.t0, "10.0.0.1", 24), 0);
		ASSERT_EQ(add_addr(c, d.p0, "10.9.0.1", 24), 0);
		ASSERT_EQ(add_single(c, 1, d.t0, "10.0.0.2"), 0);
		ASSERT_EQ(add_single(c, 2, d.p0), 0);
		ASSERT_EQ(add_group(c, 10, {{1, 0, 0, 0}, {2, 0, 0, 0}}), 0);
		// Dumps go in ascending id order, whatever the kind of object.
		EXPECT_EQ(dump_ids(c, AF_UNSPEC), (std::vector<u32>{1, 2, 10}));
		EXPECT_EQ(dump_ids(c, AF_UNSPEC, [](msg_builder &m) { m.attr(NHA_GROUPS, nullptr, 0); }),
			  (std::vector<u32>{10}));
		u32 t0 = (u32)d.t0->ifindex;
		// Group 10 has a member on t0 but is not listed: a group has no device of its own.
		EXPECT_EQ(dump_ids(c, AF_UNSPEC, [=](msg_builder &m) { m.u32_(NHA_OIF, t0); }), (std::vector<u32>{1}));
		EXPECT_EQ(dump_ids(c, AF_INET), (std::vector<u32>{1, 2})) << "a family filter lists no group";
		EXPECT_EQ(dump_ids(c, AF_INET6), (std::vector<u32>{}));
		// 500 members: a record of some 4 KB, past the standard reply, which the get sizes
		// for the object.
		std::vector<struct nexthop_grp> big;
		// Ids 100 to 599 share one gateway. Members must differ by id, not by path, so this is
		// enough for a large group.
		for (u32 id = 100; id < 600; id++) {
			ASSERT_EQ(add_single(c, id, d.t0, "10.0.0.2"), 0);
			big.push_back({id, 0, 0, 0});
		}
		ASSERT_EQ(add_group(c, 11, big), 0);
		reply r = by_id(c, RTM_GETNEXTHOP, 11);
		EXPECT_EQ(r.err, 0);
		ASSERT_EQ(r.msgs.size(), 1u);
		// 500 members at 8 bytes each.
		EXPECT_EQ(attrs_of(r.msgs[0].payload, sizeof(struct nhmsg))[NHA_GROUP].size(), 4000u);
		// The last member's bound is again the top of the range, so rounding over 500 shares
		// leaves no gap at the end.
		EXPECT_EQ(members(11).back(), "599/1 2147483647");
	});
}

TEST(Nexthop, RoutesOverObjectsAndReplacement)
{
	run([](user_memory &um) {
		devices d;
		client c(um, true);
		two_gateways(c, d);
		ASSERT_EQ(add_group(c, 10, {{1, 0, 0, 0}, {2, 0, 0, 0}}), 0);
		std::string text;
		// Id 7 was not created. The next two refusals use objects that exist and fail on the
		// scope: host scope allows neither several paths nor a gateway.
		EXPECT_EQ(nh_route(c, RTM_NEWROUTE, "203.0.113.0", 24, 7, RT_SCOPE_UNIVERSE, &text), -EINVAL);
		EXPECT_EQ(text, "Nexthop id does not exist");
		EXPECT_EQ(nh_route(c, RTM_NEWROUTE, "203.0.113.0", 24, 10, RT_SCOPE_HOST, &text), -EINVAL);
		EXPECT_EQ(text, "Route with host scope can not have multiple nexthops");
		EXPECT_EQ(nh_route(c, RTM_NEWROUTE, "203.0.113.0", 24, 1, RT_SCOPE_HOST, &text), -EINVAL);
		EXPECT_EQ(text, "Route with host scope can not have a gateway");
		ASSERT_EQ(nh_route(c, RTM_NEWROUTE, "203.0.113.0", 24, 1), 0);
		ASSERT_EQ(nh_route(c, RTM_NEWROUTE, "198.51.100.0", 24, 10), 0);
		EXPECT_EQ(out_gw("203.0.113.9"), "10.0.0.2 t0");
		// A plain table lookup does not hash over the group, so the answer is stable and needs no
		// particular flow.
		EXPECT_EQ(out_gw("198.51.100.9"), "10.0.0.2 t0") << "the group's first member";
		// The route's record names the object and, with one path, its gateway and device.
		struct rtmsg q = {};
		q.rtm_family = AF_INET;
		reply dump = c.raw(RTM_GETROUTE, NLM_F_DUMP, &q, sizeof(q));
		std::map<u32, std::map<int, std::vector<u8>>> by_dst;
		for (auto &m : dump.msgs) {
			auto a = route_attrs(m);
			// Connected and local routes made by the addresses name no object and are skipped,
			// which leaves the two routes added above.
			if (a.count(RTA_NH_ID))
				by_dst[attr_u32(a[RTA_DST])] = a;
		}
		ASSERT_EQ(by_dst.size(), 2u);
		// The key is the raw attribute value, so the address stays in network order to match it.
		auto &one = by_dst[(u32)ip("203.0.113.0")];
		EXPECT_EQ(attr_u32(one[RTA_NH_ID]), 1u);
		EXPECT_EQ(attr_u32(one[RTA_GATEWAY]), (u32)ip("10.0.0.2"));
		auto &grp = by_dst[(u32)ip("198.51.100.0")];
		EXPECT_EQ(attr_u32(grp[RTA_NH_ID]), 10u);
		// With two paths there is no single gateway to report.
		EXPECT_EQ(grp.count(RTA_GATEWAY), 0u);
		// Replacing id 1 in place moves the route that names it.
		nh_req rep;
		rep.id = 1;
		rep.oif = d.t0;
		rep.gw = "10.0.0.4";
		// The route is not touched by this request. It refers to object 1, so its next lookup sees
		// the new gateway, and so does group 10, which has object 1 as its first member.
		EXPECT_EQ(nh(c, RTM_NEWNEXTHOP, NLM_F_REPLACE, rep).err, 0);
		EXPECT_EQ(out_gw("203.0.113.9"), "10.0.0.4 t0");
		EXPECT_EQ(out_gw("198.51.100.9"), "10.0.0.4 t0");
		nh_req as_group;
		as_group.family = AF_UNSPEC;
		as_group.id = 1;
		// Member 2 is valid, so the refusal is about turning a single nexthop into a group under
		// the same id.
		as_group.group = {{2, 0, 0, 0}};
		reply r = nh(c, RTM_NEWNEXTHOP, NLM_F_REPLACE, as_group);
		EXPECT_EQ(r.err, -EINVAL);
		EXPECT_EQ(r.text, "Can not replace a nexthop with a nexthop group.");
		// A blackhole object turns its routes into blackholes.
		nh_req bh;
		bh.id = 3;
		bh.blackhole = true;
		ASSERT_EQ(nh(c, RTM_NEWNEXTHOP, NLM_F_CREATE, bh).err, 0);
		ASSERT_EQ(nh_route(c, RTM_NEWROUTE, "192.0.2.0", 24, 3), 0);
		// The lookup does find the route, and -EINVAL is the error that a blackhole returns. A
		// missing route would give -EAGAIN.
		EXPECT_EQ(out_gw("192.0.2.1"), std::to_string(-EINVAL));
		// Deleting by object; deleting the object takes its routes.
		EXPECT_EQ(nh_route(c, RTM_DELROUTE, "192.0.2.0", 24, 2), -ESRCH);
		EXPECT_EQ(nh_route(c, RTM_DELROUTE, "192.0.2.0", 24, 3), 0);
		ASSERT_EQ(by_id(c, RTM_DELNEXTHOP, 10).err, 0);
		// -EAGAIN shows that the route left the table together with its group.
		EXPECT_EQ(out_gw("198.51.100.9"), std::to_string(-EAGAIN));
		rtnl_lock();
		// Closing the device takes nexthop 1, and that in turn takes the route over it, with no
		// route request sent.
		dev_close(d.t0);
		rtnl_unlock();
		EXPECT_FALSE(exists(1));
		EXPECT_EQ(out_gw("203.0.113.9"), std::to_string(-EAGAIN));
		rtnl_lock();
		EXPECT_EQ(dev_open(d.t0, nullptr), 0);
		rtnl_unlock();
	});
}

} // namespace
