// The routing trie against a longest-prefix oracle: random tables of both merged tables
// with inserts and deletes interleaved, look-ups after every step and structure recounts at
// checkpoints; the resize thresholds of top and inner nodes; the insert and delete answers;
// the split of a merged local table; dumps that resume; flushes that keep error routes.
#include <gtest/gtest.h>

#include "ipv4_fixture.h"

#include <map>
#include <set>
#include <tuple>

using namespace ipv4_test;

namespace {

// A fixed-seed generator (xorshift), so every run walks the same tables.
struct xorshift {
	u64 s;
	explicit xorshift(u64 seed) : s(seed * 0x9E3779B97F4A7C15ULL + 1) {}
	u32 operator()()
	{
		s ^= s << 13;
		s ^= s >> 7;
		s ^= s << 17;
		return (u32)(s >> 16);
	}
};

struct oracle_route {
	u32 tb;
	u8 tos;
	u32 prio;
	u8 type;
};

// Routes per prefix length, each list in the trie's leaf order: table descending, TOS
// descending, priority ascending.
struct oracle {
	std::map<std::pair<int, u32>, std::vector<oracle_route>> by_prefix;
	size_t count = 0;
	static bool before(const oracle_route &a, const oracle_route &b)
	{
		return std::make_tuple(-(long)a.tb, -(int)a.tos, a.prio) < std::make_tuple(-(long)b.tb, -(int)b.tos, b.prio);
	}
	bool contains(int len, u32 key, u32 tb, u8 tos, u32 prio)
	{
		auto it = by_prefix.find({len, key});
		if (it == by_prefix.end())
			return false;
		for (auto &r : it->second)
			if (r.tb == tb && r.tos == tos && r.prio == prio)
				return true;
		return false;
	}
	void add(int len, u32 key, oracle_route r)
	{
		auto &v = by_prefix[{len, key}];
		size_t i = 0;
		while (i < v.size() && !before(r, v[i]))
			i++;
		v.insert(v.begin() + (long)i, r);
		count++;
	}
	void remove(int len, u32 key, u32 tb, u8 tos, u32 prio)
	{
		auto &v = by_prefix[{len, key}];
		for (size_t i = 0; i < v.size(); i++)
			if (v[i].tb == tb && v[i].tos == tos && v[i].prio == prio) {
				v.erase(v.begin() + (long)i);
				count--;
				break;
			}
		if (v.empty())
			by_prefix.erase({len, key});
	}
	// The answer: 0 with the prefix length, or the error of the route type hit, or -EAGAIN.
	int lookup(u32 dst, u8 tos, int *plen) const
	{
		for (int len = 32; len >= 0; len--) {
			u32 key = len ? dst & ~((len == 32) ? 0u : (0xFFFFFFFFu >> len)) : 0;
			auto it = by_prefix.find({len, key});
			if (it == by_prefix.end())
				continue;
			for (auto &r : it->second) {
				if (r.tos && r.tos != tos)
					continue;
				*plen = len;
				return fib_props[r.type].error;
			}
		}
		return -EAGAIN;
	}
};

// Two tables over one trie, as main and a merged local table are; neither is the
// namespace's, so the routes over `dev` are marked dead and flushed here at the end.
struct trie_pair {
	struct fib_table *main_tb, *local_tb;
	struct net_device *dev;
	explicit trie_pair(struct net_device *d) : dev(d)
	{
		main_tb = fib_trie_table(RT_TABLE_MAIN, nullptr);
		local_tb = fib_trie_table(RT_TABLE_LOCAL, main_tb);
	}
	~trie_pair()
	{
		rtnl_lock();
		fib_sync_down_dev(dev, NETDEV_UNREGISTER, true);
		fib_table_flush(&init_net, main_tb, true);
		fib_table_flush(&init_net, local_tb, true);
		rtnl_unlock();
		synchronize_rcu();
		kfree(local_tb);
		kfree(main_tb);
	}
};

struct fib_config route_cfg(u32 key, int len, u8 tos, u32 prio, u8 type, u32 tb, struct net_device *dev)
{
	struct fib_config cfg = {};
	cfg.fc_dst = cpu_to_be32(key);
	cfg.fc_dst_len = (u8)len;
	cfg.fc_tos = tos;
	cfg.fc_priority = prio;
	cfg.fc_type = type;
	cfg.fc_table = tb;
	cfg.fc_protocol = RTPROT_BOOT;
	cfg.fc_scope = RT_SCOPE_UNIVERSE;
	if (type == RTN_UNICAST)
		cfg.fc_oif = dev->ifindex;
	cfg.fc_nlflags = NLM_F_CREATE | NLM_F_EXCL;
	cfg.fc_nlinfo.nl_net = &init_net;
	return cfg;
}

int trie_lookup(struct fib_table *tb, u32 dst, u8 tos, int *plen)
{
	struct flowi4 fl = {};
	fl.daddr = cpu_to_be32(dst);
	fl.flowi4_tos = tos;
	struct fib_result res = {};
	rcu_read_lock();
	int err = fib_table_lookup(tb, &fl, &res, FIB_LOOKUP_NOREF);
	rcu_read_unlock();
	if (!err)
		*plen = res.prefixlen;
	return err;
}

// A hundred thousand routes and their split copy want more than the default window.
void big_machine() { vfs_test::machine_up(512UL << 20); }

TEST(FibTrie, RandomTablesAgreeWithTheOracle)
{
	big_machine();
	rtnl_test::run([](user_memory &) {
		devices d;
		unsigned int records_before = fib_info_in_use();
		{
			trie_pair tp(d.t0);
			oracle o;
			xorshift rng(166);
			const u8 toses[] = {0, 4, 8};
			const u8 types[] = {RTN_UNICAST, RTN_UNICAST, RTN_UNICAST, RTN_UNREACHABLE, RTN_PROHIBIT, RTN_BLACKHOLE};
			std::vector<std::tuple<int, u32, u32, u8, u32, u8>> live;
			unsigned long step = 0;
			while (o.count < 100000) {
				step++;
				bool del = !live.empty() && rng() % 7 == 0;
				if (del) {
					size_t i = rng() % live.size();
					auto [len, key, tb, tos, prio, type] = live[i];
					live[i] = live.back();
					live.pop_back();
					struct fib_config cfg = route_cfg(key, len, tos, prio, type, tb, d.t0);
					cfg.fc_scope = RT_SCOPE_NOWHERE;
					cfg.fc_oif = 0;
					rtnl_lock();
					int err = fib_table_delete(&init_net, tb == RT_TABLE_MAIN ? tp.main_tb : tp.local_tb, &cfg,
								   nullptr);
					rtnl_unlock();
					ASSERT_EQ(err, 0) << "step " << step;
					o.remove(len, key, tb, tos, prio);
				} else {
					// Lengths weighted towards the ones tables hold most.
					int len = (int)(rng() % 4 ? 8 + rng() % 25 : rng() % 33);
					u32 key = (u32)rng();
					key = len ? key & ~(len == 32 ? 0u : 0xFFFFFFFFu >> len) : 0;
					u32 tb = rng() % 4 ? RT_TABLE_MAIN : RT_TABLE_LOCAL;
					u8 tos = toses[rng() % 3];
					u32 prio = 1 + rng() % 4;
					u8 type = types[rng() % 6];
					if (o.contains(len, key, tb, tos, prio))
						continue;
					struct fib_config cfg = route_cfg(key, len, tos, prio, type, tb, d.t0);
					rtnl_lock();
					int err = fib_table_insert(&init_net, tb == RT_TABLE_MAIN ? tp.main_tb : tp.local_tb, &cfg,
								   nullptr);
					rtnl_unlock();
					ASSERT_EQ(err, 0) << "step " << step;
					o.add(len, key, {tb, tos, prio, type});
					live.push_back({len, key, tb, tos, prio, type});
					// A look-up just inside and just outside the new prefix.
					for (u32 dst : {key, key | (len < 32 ? (0xFFFFFFFFu >> len) : 0), key - 1}) {
						u8 ftos = toses[rng() % 3];
						int want_len = -1, got_len = -1;
						int want = o.lookup(dst, ftos, &want_len);
						int got = trie_lookup(tp.main_tb, dst, ftos, &got_len);
						ASSERT_EQ(got, want) << "step " << step << " dst " << std::hex << dst;
						if (!want)
							ASSERT_EQ(got_len, want_len) << "step " << step << " dst " << std::hex << dst;
					}
				}
				// Random destinations after every step.
				for (int k = 0; k < 2; k++) {
					u32 dst = (u32)rng();
					u8 ftos = toses[rng() % 3];
					int want_len = -1, got_len = -1;
					int want = o.lookup(dst, ftos, &want_len);
					int got = trie_lookup(tp.main_tb, dst, ftos, &got_len);
					ASSERT_EQ(got, want) << "step " << step << " dst " << std::hex << dst;
					if (!want)
						ASSERT_EQ(got_len, want_len);
				}
				if (step % 10000 == 0) {
					rtnl_lock();
					const char *why = fib_trie_verify(tp.main_tb);
					rtnl_unlock();
					ASSERT_EQ(why, nullptr) << "step " << step << ": " << why;
				}
			}
			rtnl_lock();
			const char *why = fib_trie_verify(tp.main_tb);
			rtnl_unlock();
			ASSERT_EQ(why, nullptr) << why;

			// The split: the local table gets a trie of its own with exactly its routes, and
			// main keeps none of them.
			size_t local_routes = 0, main_routes = 0;
			for (auto &e : live)
				(std::get<2>(e) == RT_TABLE_LOCAL ? local_routes : main_routes)++;
			rtnl_lock();
			struct fib_table *split = fib_trie_unmerge(tp.local_tb);
			ASSERT_NE(split, nullptr);
			ASSERT_NE(split, tp.local_tb);
			fib_table_flush_external(tp.main_tb);
			EXPECT_EQ(fib_trie_verify(split), nullptr);
			EXPECT_EQ(fib_trie_verify(tp.main_tb), nullptr);
			auto count = [](struct fib_table *tb, u32 want_tb, size_t *others) {
				size_t n = 0;
				struct fib_trie_node *t = fib_trie_root(tb), *l;
				u32 key = 0;
				while ((l = fib_trie_leaf_walk(&t, key))) {
					struct fib_route_alias *fa;
					hlist_for_each_entry(fa, &l->leaf, fa_list)
						(fa->tb_id == want_tb ? n : *others)++;
					key = l->key + 1;
					if (!key)
						break;
				}
				return n;
			};
			size_t stray = 0;
			EXPECT_EQ(count(split, RT_TABLE_LOCAL, &stray), local_routes);
			EXPECT_EQ(stray, 0u);
			EXPECT_EQ(count(tp.main_tb, RT_TABLE_MAIN, &stray), main_routes);
			EXPECT_EQ(stray, 0u);
			fib_sync_down_dev(d.t0, NETDEV_UNREGISTER, true);
			fib_table_flush(&init_net, split, true);
			rtnl_unlock();
			synchronize_rcu();
			kfree(split);
			// The shared table's trie is main's: nothing of its own to free.
			tp.local_tb->tb_data = tp.main_tb->tb_data;
		}
		synchronize_rcu();
		rcu_barrier();
		EXPECT_EQ(fib_info_in_use(), records_before) << "every record a route held is gone";
	});
}

struct fib_trie_node *top_node(struct fib_table *tb) { return fib_trie_root(tb)->slot[0]; }

// Resizing: a top node inflates once 30 % of its slots are used and halves below 15 %; an
// inner node's marks are 50 % and 25 %.
TEST(FibTrie, ResizeThresholds)
{
	big_machine();
	rtnl_test::run([](user_memory &) {
		devices d;
		auto add = [&](struct fib_table *tb, u32 key, int len) {
			struct fib_config cfg = route_cfg(key, len, 0, 1, RTN_UNREACHABLE, RT_TABLE_MAIN, d.t0);
			rtnl_lock();
			EXPECT_EQ(fib_table_insert(&init_net, tb, &cfg, nullptr), 0);
			rtnl_unlock();
		};
		auto del = [&](struct fib_table *tb, u32 key, int len) {
			struct fib_config cfg = route_cfg(key, len, 0, 1, RTN_UNREACHABLE, RT_TABLE_MAIN, d.t0);
			cfg.fc_scope = RT_SCOPE_NOWHERE;
			rtnl_lock();
			EXPECT_EQ(fib_table_delete(&init_net, tb, &cfg, nullptr), 0);
			EXPECT_EQ(fib_trie_verify(tb), nullptr);
			rtnl_unlock();
		};
		// Leaves that differ in their top four bits only.
		for (int n : {9, 10}) {
			struct fib_table *tb = fib_trie_table(RT_TABLE_MAIN, nullptr);
			for (int i = 0; i < n; i++)
				add(tb, (u32)i << 28, 4);
			EXPECT_EQ(top_node(tb)->nbits, n == 9 ? 4 : 5) << n << " leaves";
			rtnl_lock();
			fib_table_flush(&init_net, tb, true);
			rtnl_unlock();
			kfree(tb);
		}
		// From sixteen down to {0, 4, 8, 12} (four of sixteen slots), then three, then two.
		{
			struct fib_table *tb = fib_trie_table(RT_TABLE_MAIN, nullptr);
			for (int i = 0; i < 16; i++)
				add(tb, (u32)i << 28, 4);
			for (int i = 0; i < 16; i++)
				if (i % 4)
					del(tb, (u32)i << 28, 4);
			EXPECT_EQ(top_node(tb)->nbits, 4);
			del(tb, 4U << 28, 4);
			EXPECT_EQ(top_node(tb)->nbits, 4) << "three of sixteen stay";
			del(tb, 12U << 28, 4);
			EXPECT_EQ(top_node(tb)->nbits, 3) << "two of sixteen halve";
			rtnl_lock();
			fib_table_flush(&init_net, tb, true);
			rtnl_unlock();
			kfree(tb);
		}
		// An inner node: 10.<n << 4>.0.0/12 beside 192.0.0.0/8.
		{
			struct fib_table *tb = fib_trie_table(RT_TABLE_MAIN, nullptr);
			add(tb, 0xC0000000U, 8);
			for (u32 i = 0; i < 16; i++)
				add(tb, 0x0A000000U | (i << 20), 12);
			auto inner = [&] {
				struct fib_trie_node *t = top_node(tb);
				return t->slot[fib_get_index(0x0A000000U, t)];
			};
			for (u32 i = 0; i < 16; i++)
				if (i % 4)
					del(tb, 0x0A000000U | (i << 20), 12);
			EXPECT_EQ(inner()->nbits, 4) << "four of sixteen stay";
			del(tb, 0x0A000000U | (4U << 20), 12);
			EXPECT_EQ(inner()->nbits, 3) << "three of sixteen halve";
			rtnl_lock();
			fib_table_flush(&init_net, tb, true);
			rtnl_unlock();
			kfree(tb);
		}
	});
}

TEST(FibTrie, InsertDeleteAndLookupAnswers)
{
	big_machine();
	rtnl_test::run([](user_memory &um) {
		devices d;
		client c(um);
		listener l(&init_net, RTNLGRP_IPV4_ROUTE);
		u32 t = 100;
		auto req = [&](const char *dst, u8 len, u8 type, u8 tos = 0) {
			route_req r;
			r.dst = dst;
			r.dst_len = len;
			r.type = type;
			r.tos = tos;
			r.table = t;
			if (type == RTN_UNICAST)
				r.oif = d.t0;
			return r;
		};
		EXPECT_EQ(route(c, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, req("0.0.0.0", 0, RTN_UNICAST)).err, 0);
		EXPECT_EQ(route(c, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, req("10.0.0.0", 8, RTN_UNICAST, 8)).err, 0);
		EXPECT_EQ(route(c, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, req("10.1.0.0", 16, RTN_UNREACHABLE)).err, 0);
		struct fib_result res;
		struct {
			const char *dst;
			u8 tos;
			int err, plen;
		} lookups[] = {
			{"10.1.2.3", 0, -EHOSTUNREACH, 0}, // the unreachable /16 beats the /8
			{"10.2.0.1", 4, 0, 0},             // the /8 wants TOS 8: the /0 answers
			{"10.2.0.1", 8, 0, 8},
			{"11.0.0.1", 0, 0, 0},
		};
		for (auto &k : lookups) {
			EXPECT_EQ(lookup(t, k.dst, &res, k.tos), k.err) << k.dst;
			if (!k.err)
				EXPECT_EQ(res.prefixlen, k.plen) << k.dst;
		}
		auto r = route(c, RTM_NEWROUTE, NLM_F_CREATE, req("10.0.0.1", 8, RTN_UNICAST));
		EXPECT_EQ(r.err, -EINVAL);
		EXPECT_EQ(r.text, "Invalid prefix for given prefix length");
		r = route(c, RTM_NEWROUTE, NLM_F_CREATE, req("10.0.0.0", 33, RTN_UNICAST));
		EXPECT_EQ(r.err, -EINVAL);
		EXPECT_EQ(r.text, "Invalid prefix length");
		l.take();
		EXPECT_EQ(route(c, RTM_NEWROUTE, NLM_F_CREATE, req("0.0.0.0", 0, RTN_UNICAST)).err, -EEXIST);
		EXPECT_EQ(route(c, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_REPLACE, req("0.0.0.0", 0, RTN_UNICAST)).err, 0);
		EXPECT_TRUE(l.take().empty()) << "replacing a route by itself says nothing";
		EXPECT_EQ(route(c, RTM_NEWROUTE, 0, req("12.0.0.0", 8, RTN_UNICAST)).err, -ENOENT) << "no NLM_F_CREATE";
		// In the merged main trie, a local-table route is not main's to delete.
		route_req loc = req("10.9.0.0", 16, RTN_UNREACHABLE);
		loc.table = RT_TABLE_LOCAL;
		EXPECT_EQ(route(c, RTM_NEWROUTE, NLM_F_CREATE, loc).err, 0);
		route_req as_main = loc;
		as_main.table = RT_TABLE_MAIN;
		EXPECT_EQ(route(c, RTM_DELROUTE, 0, as_main).err, -ESRCH);
		EXPECT_EQ(route(c, RTM_DELROUTE, 0, loc).err, 0);
		// Flushing keeps error routes unless the namespace goes.
		rtnl_lock();
		struct fib_table *tb = fib_get_table(&init_net, t);
		EXPECT_EQ(fib_table_flush(&init_net, tb, false), 0);
		rtnl_unlock();
		EXPECT_EQ(lookup(t, "10.1.2.3", &res), -EHOSTUNREACH);
	});
}

// A dump that fills its buffer resumes where it stopped, at the same alias.
TEST(FibTrie, DumpResumesAtTheSameAlias)
{
	big_machine();
	rtnl_test::run([](user_memory &um) {
		devices d;
		client c(um, true); // strict: the dump keeps to the table named
		const u32 t = 101;
		for (u32 i = 0; i < 200; i++) {
			route_req r;
			char dst[20];
			snprintf(dst, sizeof(dst), "10.%u.%u.0", i / 100, i % 100);
			r.dst = dst;
			r.dst_len = 24;
			r.type = RTN_UNREACHABLE;
			r.table = t;
			// Two routes per leaf, of two priorities.
			for (int prio : {1, 2}) {
				r.priority = prio;
				ASSERT_EQ(route(c, RTM_NEWROUTE, NLM_F_CREATE, r).err, 0);
			}
		}
		struct rtmsg rtm = {};
		rtm.rtm_family = AF_INET;
		rtm.rtm_table = (u8)t;
		auto dump = c.raw(RTM_GETROUTE, NLM_F_DUMP, &rtm, sizeof(rtm));
		EXPECT_EQ(dump.err, 0);
		std::set<std::pair<u32, u32>> seen;
		size_t n = 0;
		for (auto &m : dump.msgs) {
			auto a = attrs_of(m.payload, 12);
			u32 dst, prio = 0;
			memcpy(&dst, a[RTA_DST].data(), 4);
			if (a.count(RTA_PRIORITY))
				memcpy(&prio, a[RTA_PRIORITY].data(), 4);
			seen.insert({dst, prio});
			n++;
		}
		EXPECT_EQ(n, 400u) << "every route once, none twice";
		EXPECT_EQ(seen.size(), 400u);
	});
}

} // namespace
