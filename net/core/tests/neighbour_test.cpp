// Neighbour tables and entries over the test table: hash growth, creation against the
// collection thresholds, forced and periodic collection, device flushes, the state machine
// in virtual time, proxy entries and their delay queue, and the timer's reference rule.
#include <gtest/gtest.h>

#include "neigh_fixture.h"
#include "../neighbour_internal.h"
#include "../../../kernel/trace/tests/trace_ring_lines.h"

#include <array>
#include <string>

#include <ombri/rtnetlink.h>
#include <ombri/workqueue.h>
#include <trace/events/neigh.h>

extern "C" struct trace_event_call event_neigh_create;

namespace {

using namespace neigh_test;

std::string log_of(std::function<void()> fn)
{
	testing::internal::CaptureStderr();
	fn();
	return console_text::without_prefixes(testing::internal::GetCapturedStderr());
}

size_t count_of(const std::string &text, const std::string &what)
{
	size_t n = 0;
	for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
		n++;
	return n;
}

struct neighbour *create(unsigned int x, struct net_device *dev, bool want_ref = true)
{
	auto k = addr_key(x);
	struct neighbour *n = __neigh_create(&test_tbl, k.data(), dev, want_ref);
	EXPECT_FALSE(IS_ERR(n)) << x;
	return IS_ERR(n) ? nullptr : n;
}

struct neighbour *find(unsigned int x, struct net_device *dev)
{
	auto k = addr_key(x);
	return neigh_lookup(&test_tbl, k.data(), dev);
}

bool present(unsigned int x, struct net_device *dev)
{
	struct neighbour *n = find(x, dev);
	if (n)
		neigh_release(n);
	return n != nullptr;
}

void run_periodic()
{
	mod_delayed_work(system_power_efficient_wq, &test_tbl.gc_work, 0);
	flush_delayed_work(&test_tbl.gc_work);
}

u8 state_of(struct neighbour *n)
{
	read_lock_bh(&n->lock);
	u8 s = n->nud_state;
	read_unlock_bh(&n->lock);
	return s;
}

TEST(Neighbour, BucketsDoubleWhenEntriesOutnumberThem)
{
	// A table of its own: buckets never shrink, so the test table's count is not fresh.
	net_test::run_in_task([] {
		table_up();
		static struct neigh_table grow;
		grow.family = AF_DECnet;
		grow.key_len = 4;
		grow.hash = test_hash;
		grow.key_eq = neigh_key_eq32;
		grow.constructor = test_constructor;
		grow.id = "grow_cache";
		test_defaults(&grow);
		neigh_table_init(NEIGH_DN_TABLE, &grow);
		EXPECT_EQ(grow.nht->hash_shift, 3u);
		tx_script s;
		struct net_device *t0 = up_device("t0", &s);
		struct row {
			unsigned int entries;
			unsigned int shift;
		} const rows[] = {{8, 3}, {9, 4}, {16, 4}, {17, 5}};
		unsigned int made = 0;
		for (auto &r : rows) {
			while (made < r.entries) {
				auto k = addr_key(made++);
				EXPECT_FALSE(IS_ERR(__neigh_create(&grow, k.data(), t0, false)));
			}
			EXPECT_EQ(grow.nht->hash_shift, r.shift) << r.entries;
		}
		// Every entry is still found after the moves.
		for (unsigned int i = 0; i < made; i++) {
			auto k = addr_key(i);
			struct neighbour *n = neigh_lookup(&grow, k.data(), t0);
			EXPECT_NE(n, nullptr) << i;
			if (n)
				neigh_release(n);
		}
		EXPECT_EQ(neigh_table_clear(NEIGH_DN_TABLE, &grow), 0);
		EXPECT_EQ(atomic_read(&grow.entries), 0);
		gone(t0);
	});
}

TEST(Neighbour, CreationOfTheSameKeyGivesOneEntry)
{
	run([] {
		tx_script s;
		struct net_device *t0 = up_device("t0", &s);
		trace_test::event_recorder rec({&event_neigh_create});
		struct neighbour *a = create(1, t0), *b = create(1, t0);
		EXPECT_EQ(a, b);
		// The second creation found the first: one entry made, one event.
		EXPECT_EQ(rec.lines(), std::vector<std::string>{"neigh_create: family 2 dev t0 entries 1 primary_key4 10.0.0.1 "
								 "primary_key6 :: created 1 gc_exempt 0\n"});
		EXPECT_EQ(atomic_read(&test_tbl.entries), 1);
		EXPECT_EQ(atomic_read(&test_tbl.gc_entries), 1);
		EXPECT_EQ(refcount_read(&a->refcnt), 3u);
		neigh_release(a);
		neigh_release(b);
		gone(t0);
	});
}

u32 key_only_hash(const void *pkey, const struct net_device *, u32 *rnd) { return arp_hashfn(pkey, nullptr, rnd); }

TEST(Neighbour, LookupWithoutDeviceMatchesKeyAndNamespace)
{
	// For tables whose hash leaves the device out.
	run([] {
		tx_script s0, s1;
		struct net_device *t0 = up_device("t0", &s0), *t1 = up_device("t1", &s1);
		test_tbl.hash = key_only_hash;
		struct neighbour *a = create(1, t1);
		auto k = addr_key(1), other_key = addr_key(2);
		struct neighbour *any = neigh_lookup_nodev(&test_tbl, &init_net, k.data());
		EXPECT_EQ(any, a);
		if (any)
			neigh_release(any);
		EXPECT_EQ(neigh_lookup_nodev(&test_tbl, &init_net, other_key.data()), nullptr);
		struct net *other = net_test::new_net("other");
		EXPECT_EQ(neigh_lookup_nodev(&test_tbl, other, k.data()), nullptr);
		put_net(other);
		neigh_release(a);
		neigh_ifdown(&test_tbl, nullptr);
		test_tbl.hash = test_hash;
		gone(t0);
		gone(t1);
	});
}

TEST(Neighbour, FullTableRefusesWithOneOverflowNotice)
{
	run([] {
		tx_script s;
		struct net_device *t0 = up_device("t0", &s);
		test_tbl.gc_thresh2 = 2;
		test_tbl.gc_thresh3 = 4;
		std::vector<struct neighbour *> held;
		for (unsigned int i = 0; i < 4; i++)
			held.push_back(create(i, t0));
		EXPECT_EQ(atomic_read(&test_tbl.gc_entries), 4);
		int fulls = NEIGH_STAT(table_fulls), forced = NEIGH_STAT(forced_gc_runs);
		struct neighbour *n = nullptr;
		std::string log = log_of([&] {
			auto k = addr_key(100);
			n = __neigh_create(&test_tbl, k.data(), t0, true);
		});
		EXPECT_EQ(n, ERR_PTR(-ENOBUFS));
		EXPECT_EQ(count_of(log, "neighbour: test_cache: neighbor table overflow!\n"), 1u) << log;
		EXPECT_EQ(NEIGH_STAT(table_fulls), fulls + 1);
		EXPECT_EQ(NEIGH_STAT(forced_gc_runs), forced + 1);
		EXPECT_EQ(atomic_read(&test_tbl.gc_entries), 4) << "the refused entry is not counted";
		EXPECT_EQ(atomic_read(&test_tbl.entries), 4);
		// One let go (and failed) is collected to make room.
		neigh_update(held[0], nullptr, NUD_FAILED, NEIGH_UPDATE_F_ADMIN, 0);
		neigh_release(held[0]);
		struct neighbour *fresh = create(101, t0);
		EXPECT_NE(fresh, nullptr);
		EXPECT_FALSE(present(0, t0));
		neigh_release(fresh);
		for (size_t i = 1; i < held.size(); i++)
			neigh_release(held[i]);
		gone(t0);
	});
}

TEST(Neighbour, ForcedCollectionRunsOncePerFiveSecondsBetweenThresholds)
{
	run([] {
		tx_script s;
		struct net_device *t0 = up_device("t0", &s);
		test_tbl.gc_thresh2 = 2;
		test_tbl.gc_thresh3 = 100;
		std::vector<struct neighbour *> held;
		held.push_back(create(0, t0));
		held.push_back(create(1, t0));
		ticks(1251);
		int forced = NEIGH_STAT(forced_gc_runs);
		held.push_back(create(2, t0));
		EXPECT_EQ(NEIGH_STAT(forced_gc_runs), forced + 1) << "more than 1250 ticks since the last run";
		unsigned long last = test_tbl.last_flush;
		EXPECT_EQ(last, jiffies);
		struct row {
			unsigned long at; // ticks after the last run
			int runs;
		} const rows[] = {{0, 0}, {1250, 0}, {1251, 1}};
		unsigned int x = 3;
		for (auto &r : rows) {
			while (jiffies < last + r.at)
				tick();
			int before = NEIGH_STAT(forced_gc_runs);
			held.push_back(create(x++, t0));
			EXPECT_EQ(NEIGH_STAT(forced_gc_runs), before + r.runs) << r.at;
		}
		for (auto *n : held)
			neigh_release(n);
		gone(t0);
	});
}

TEST(Neighbour, NoarpEntriesForcedAtOnceAndPeriodicallyOnlyWhenStale)
{
	run([] {
		tx_script s;
		struct net_device *t0 = up_device("t0", &s);
		test_tbl.gc_thresh1 = 0;
		test_tbl.gc_thresh2 = 0;
		NEIGH_VAR_SET(&test_tbl.parms, GC_STALETIME, 100);
		auto noarp = [&](unsigned int x) {
			struct neighbour *n = create(x, t0);
			EXPECT_EQ(neigh_update(n, peer_mac, NUD_NOARP, NEIGH_UPDATE_F_ADMIN, 0), 0);
			neigh_release(n);
		};
		// The forced run takes it whatever its age.
		noarp(1);
		EXPECT_EQ(neigh_gc_forced(&test_tbl), 1);
		EXPECT_FALSE(present(1, t0));

		noarp(2);
		unsigned long made = jiffies;
		struct row {
			unsigned long at;
			bool kept;
		} const rows[] = {{0, true}, {100, true}, {101, false}};
		for (auto &r : rows) {
			while (jiffies < made + r.at)
				tick();
			run_periodic();
			rcu_barrier();
			EXPECT_EQ(present(2, t0), r.kept) << r.at;
		}
		gone(t0);
	});
}

TEST(Neighbour, PermanentEntriesAreNeverCollectedNorCounted)
{
	run([] {
		tx_script s;
		struct net_device *t0 = up_device("t0", &s);
		test_tbl.gc_thresh1 = 0;
		test_tbl.gc_thresh2 = 0;
		NEIGH_VAR_SET(&test_tbl.parms, GC_STALETIME, 10);
		auto k = addr_key(1);
		struct neighbour *perm = ___neigh_create(&test_tbl, k.data(), t0, 0, true, true);
		ASSERT_FALSE(IS_ERR(perm));
		EXPECT_EQ(neigh_update(perm, peer_mac, NUD_PERMANENT, NEIGH_UPDATE_F_ADMIN, 0), 0);
		neigh_release(perm);
		struct neighbour *stale = create(2, t0);
		EXPECT_EQ(neigh_update(stale, peer_mac, NUD_STALE, NEIGH_UPDATE_F_ADMIN | NEIGH_UPDATE_F_OVERRIDE, 0), 0);
		EXPECT_EQ(atomic_read(&test_tbl.gc_entries), 1) << "only the stale one";
		// A permanent entry turned stale by an administrator joins the collection list.
		struct neighbour *p = find(1, t0);
		EXPECT_EQ(neigh_update(p, nullptr, NUD_STALE, NEIGH_UPDATE_F_ADMIN, 0), 0);
		EXPECT_EQ(atomic_read(&test_tbl.gc_entries), 2);
		EXPECT_EQ(neigh_update(p, nullptr, NUD_PERMANENT, NEIGH_UPDATE_F_ADMIN, 0), 0);
		EXPECT_EQ(atomic_read(&test_tbl.gc_entries), 1);
		neigh_release(p);
		neigh_release(stale);

		ticks(1251);
		EXPECT_EQ(neigh_gc_forced(&test_tbl), 1) << "the stale one, updated more than 5 s ago";
		run_periodic();
		EXPECT_TRUE(present(1, t0));
		EXPECT_FALSE(present(2, t0));

		create(3, t0, false);
		neigh_carrier_down(&test_tbl, t0);
		EXPECT_TRUE(present(1, t0)) << "a carrier loss keeps permanent entries";
		EXPECT_FALSE(present(3, t0));
		neigh_ifdown(&test_tbl, t0);
		EXPECT_FALSE(present(1, t0)) << "the device going takes them";
		rcu_barrier();
		EXPECT_EQ(atomic_read(&test_tbl.entries), 0);
		gone(t0);
	});
}

TEST(Neighbour, FlushedWhileHeldTurnsHarmlessAndGoesWithItsHolder)
{
	run([] {
		tx_script s;
		struct net_device *t0 = up_device("t0", &s);
		struct row {
			u8 state;
			u8 after;
		} const rows[] = {{NUD_REACHABLE, NUD_NOARP}, {NUD_STALE, NUD_NOARP}, {NUD_FAILED, NUD_NONE}, {NUD_NONE, NUD_NONE}};
		unsigned int x = 1;
		for (auto &r : rows) {
			struct neighbour *n = create(x++, t0);
			if (r.state)
				neigh_update(n, peer_mac, r.state, NEIGH_UPDATE_F_ADMIN | NEIGH_UPDATE_F_OVERRIDE, 0);
			neigh_changeaddr(&test_tbl, t0);
			EXPECT_EQ(n->dead, 1) << (int)r.state;
			EXPECT_EQ(state_of(n), r.after) << (int)r.state;
			EXPECT_EQ(n->output, neigh_blackhole) << (int)r.state;
			EXPECT_EQ(n->output(n, packet(t0)), -ENETDOWN);
			EXPECT_EQ(atomic_read(&test_tbl.entries), 1);
			neigh_release(n);
			EXPECT_EQ(atomic_read(&test_tbl.entries), 0) << "freed with its last holder";
		}
		EXPECT_EQ(s.calls, 0);
		gone(t0);
	});
}

TEST(NeighbourStates, NoProbesConfiguredDropsAndFails)
{
	run([] {
		tx_script s;
		struct net_device *t0 = up_device("t0", &s);
		struct row {
			int mcast, app;
			u8 state;
			size_t solicits;
		} const rows[] = {{0, 0, NUD_FAILED, 0}, {1, 0, NUD_INCOMPLETE, 1}, {0, 1, NUD_INCOMPLETE, 1}};
		unsigned int x = 1;
		for (auto &r : rows) {
			NEIGH_VAR_SET(&test_tbl.parms, MCAST_PROBES, r.mcast);
			NEIGH_VAR_SET(&test_tbl.parms, APP_PROBES, r.app);
			peer.solicits.clear();
			struct neighbour *n = create(x++, t0);
			EXPECT_EQ(n->output(n, packet(t0)), 0);
			EXPECT_EQ(state_of(n), r.state) << r.mcast << r.app;
			EXPECT_EQ(peer.solicits.size(), r.solicits) << r.mcast << r.app;
			EXPECT_EQ(skb_queue_len(&n->arp_queue), r.state == NUD_INCOMPLETE ? 1u : 0u);
			neigh_release(n);
		}
		EXPECT_EQ(s.calls, 0);
		gone(t0);
	});
}

TEST(NeighbourStates, FirstRetransmissionWaitsAtLeastHalfASecond)
{
	run([] {
		tx_script s;
		struct net_device *t0 = up_device("t0", &s);
		struct row {
			int retrans;
			unsigned long first;
		} const rows[] = {{50, 125}, {125, 125}, {126, 126}, {250, 250}};
		unsigned int x = 1;
		for (auto &r : rows) {
			NEIGH_VAR_SET(&test_tbl.parms, RETRANS_TIME, r.retrans);
			peer.solicits.clear();
			struct neighbour *n = create(x++, t0);
			unsigned long start = jiffies;
			n->output(n, packet(t0));
			EXPECT_EQ(peer.solicits, std::vector<unsigned long>{start}) << "the first probe goes at once";
			EXPECT_TRUE(timer_pending(&n->timer));
			EXPECT_EQ(n->timer.expires - start, r.first) << r.retrans;
			while (jiffies < start + r.first - 1)
				tick();
			size_t mine = 0;
			for (auto *m : peer.solicited)
				mine += m == n;
			EXPECT_EQ(mine, 1u) << r.retrans;
			neigh_ifdown(&test_tbl, t0);
			peer.solicited.clear();
			neigh_release(n);
		}
		gone(t0);
	});
}

TEST(NeighbourStates, QueueKeepsTheNewestWithinItsBytes)
{
	run([] {
		tx_script s;
		struct net_device *t0 = up_device("t0", &s);
		struct row {
			int limit;
			std::vector<u32> kept;
			int discards;
		} const rows[] = {{4308, {2, 3}, 1}, {4307, {3}, 2}, {6462, {1, 2, 3}, 0}};
		unsigned int x = 1;
		for (auto &r : rows) {
			NEIGH_VAR_SET(&test_tbl.parms, QUEUE_LEN_BYTES, r.limit);
			struct neighbour *n = create(x++, t0);
			int before = NEIGH_STAT(unres_discards);
			for (u32 i = 1; i <= 3; i++) {
				struct sk_buff *skb = packet(t0, 2154);
				skb->mark = i;
				EXPECT_EQ(n->output(n, skb), 0);
			}
			std::vector<u32> kept;
			struct sk_buff *skb = skb_peek(&n->arp_queue);
			for (u32 i = 0; i < skb_queue_len(&n->arp_queue); i++, skb = skb->next)
				kept.push_back(skb->mark);
			EXPECT_EQ(kept, r.kept) << r.limit;
			EXPECT_EQ(n->arp_queue_len_bytes, 2154u * r.kept.size()) << r.limit;
			EXPECT_EQ(NEIGH_STAT(unres_discards), before + r.discards) << r.limit;
			neigh_release(n);
		}
		gone(t0);
	});
}

TEST(NeighbourStates, UnansweredResolutionFailsAndReportsTheQueue)
{
	run([] {
		tx_script s;
		struct net_device *t0 = up_device("t0", &s);
		struct neighbour *n = create(1, t0);
		int failed = NEIGH_STAT(res_failed);
		n->output(n, packet(t0, 1000));
		n->output(n, packet(t0, 1001));
		size_t seen = 0;
		for (int i = 0; i < 2000 && state_of(n) == NUD_INCOMPLETE; i++) {
			tick();
			if (peer.solicits.size() != seen) {
				seen = peer.solicits.size();
				EXPECT_EQ(state_of(n), NUD_INCOMPLETE) << "still resolving at solicitation " << seen;
			}
		}
		EXPECT_EQ(state_of(n), NUD_FAILED);
		EXPECT_EQ(peer.solicits.size(), 3u) << "three probes, then failure";
		EXPECT_EQ(peer.error_reports, 2);
		EXPECT_EQ(peer.reported_sizes, (std::vector<unsigned int>{1000, 1001}));
		EXPECT_EQ(NEIGH_STAT(res_failed), failed + 1);
		EXPECT_EQ(skb_queue_len(&n->arp_queue), 0u);
		EXPECT_FALSE(timer_pending(&n->timer));
		EXPECT_EQ(refcount_read(&n->refcnt), 2u) << "no timer reference left";
		neigh_release(n);
		gone(t0);
	});
}

TEST(NeighbourStates, AnsweredResolutionSendsTheQueue)
{
	run([] {
		tx_script s;
		struct net_device *t0 = up_device("t0", &s);
		peer.answer_delay = 10;
		struct neighbour *n = create(1, t0);
		n->output(n, packet(t0));
		n->output(n, packet(t0));
		ticks(10);
		EXPECT_EQ(state_of(n), NUD_REACHABLE);
		EXPECT_EQ(n->output, neigh_connected_output);
		EXPECT_EQ(s.calls, 2) << "both queued packets went out";
		EXPECT_EQ(memcmp(n->ha, peer_mac, ETH_ALEN), 0);
		EXPECT_EQ(n->output(n, packet(t0)), 0);
		EXPECT_EQ(s.calls, 3);
		neigh_release(n);
		gone(t0);
	});
}

TEST(NeighbourStates, ReachableUsedGoesThroughDelayAndProbeBack)
{
	run([] {
		tx_script s;
		struct net_device *t0 = up_device("t0", &s);
		struct neighbour *n = create(1, t0);
		test_tbl.parms.reachable_time = 1000;
		EXPECT_EQ(neigh_update(n, peer_mac, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE, 0), 0);
		unsigned long t0_ = jiffies;
		ticks(990);
		EXPECT_EQ(neigh_event_send(n, nullptr), 0) << "a connected entry sends at once";
		while (state_of(n) == NUD_REACHABLE && jiffies < t0_ + 1100)
			tick();
		EXPECT_EQ(state_of(n), NUD_DELAY);
		EXPECT_GE(jiffies, t0_ + 1000);
		EXPECT_EQ(n->output, neigh_resolve_output) << "a suspect entry resolves again";
		EXPECT_TRUE(peer.solicits.empty());
		peer.answer_delay = 10;
		unsigned long delayed = jiffies;
		while (state_of(n) == NUD_DELAY && jiffies < delayed + 1400)
			tick();
		EXPECT_EQ(state_of(n), NUD_PROBE);
		EXPECT_GE(jiffies, delayed + 1250);
		EXPECT_EQ(peer.solicits.size(), 1u);
		ticks(10);
		EXPECT_EQ(state_of(n), NUD_REACHABLE);
		EXPECT_EQ(n->output, neigh_connected_output);
		neigh_release(n);
		gone(t0);
	});
}

TEST(NeighbourStates, UpdateRules)
{
	run([] {
		tx_script s;
		struct net_device *t0 = up_device("t0", &s);
		const u8 other[ETH_ALEN] = {0x02, 0, 0, 0, 0, 0x55};
		struct row {
			const char *what;
			u8 start;
			const u8 *addr;
			u8 state;
			u32 flags;
			int err;
			u8 after;
			const u8 *ha_after;
		} const rows[] = {
			{"different address, no override", NUD_REACHABLE, other, NUD_REACHABLE, 0, 0, NUD_REACHABLE, peer_mac},
			{"different address, override", NUD_REACHABLE, other, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE, 0,
			 NUD_REACHABLE, other},
			{"weak override of a connected entry", NUD_REACHABLE, other, NUD_REACHABLE,
			 NEIGH_UPDATE_F_WEAK_OVERRIDE, 0, NUD_STALE, peer_mac},
			{"weak override of a stale entry", NUD_STALE, other, NUD_REACHABLE, NEIGH_UPDATE_F_WEAK_OVERRIDE, 0,
			 NUD_STALE, peer_mac},
			{"same address asked stale by a packet", NUD_REACHABLE, peer_mac, NUD_STALE, NEIGH_UPDATE_F_OVERRIDE,
			 0, NUD_REACHABLE, peer_mac},
			{"same address asked stale by an administrator", NUD_REACHABLE, peer_mac, NUD_STALE,
			 NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0, NUD_STALE, peer_mac},
			{"protocol update of a permanent entry", NUD_PERMANENT, other, NUD_STALE, NEIGH_UPDATE_F_OVERRIDE,
			 -EPERM, NUD_PERMANENT, peer_mac},
			{"protocol update of a noarp entry", NUD_NOARP, other, NUD_STALE, NEIGH_UPDATE_F_OVERRIDE, -EPERM,
			 NUD_NOARP, peer_mac},
			{"administrator update of a permanent entry", NUD_PERMANENT, other, NUD_STALE,
			 NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0, NUD_STALE, other},
			{"no address for an entry without one", NUD_NONE, nullptr, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE,
			 -EINVAL, NUD_NONE, nullptr},
		};
		unsigned int x = 1;
		for (auto &r : rows) {
			struct neighbour *n = create(x++, t0);
			if (r.start)
				ASSERT_EQ(neigh_update(n, peer_mac, r.start, NEIGH_UPDATE_F_ADMIN | NEIGH_UPDATE_F_OVERRIDE, 0), 0);
			EXPECT_EQ(neigh_update(n, r.addr, r.state, r.flags, 0), r.err) << r.what;
			EXPECT_EQ(state_of(n), r.after) << r.what;
			if (r.ha_after)
				EXPECT_EQ(memcmp(n->ha, r.ha_after, ETH_ALEN), 0) << r.what;
			neigh_release(n);
		}
		gone(t0);
	});
}

TEST(NeighbourStates, ProbeSwitchSolicitsOnceWhenReachableTurnsStale)
{
	run([] {
		tx_script s;
		struct net_device *t0 = up_device("t0", &s);
		test_tbl.parms.reachable_time = 200;
		for (int sw : {0, 1}) {
			sysctl_neigh_probe = sw;
			peer.solicits.clear();
			struct neighbour *n = create((unsigned int)sw + 1, t0);
			// Unused for longer than the first probe's delay: no DELAY on the way.
			ticks(1300);
			EXPECT_EQ(neigh_update(n, peer_mac, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE, 0), 0);
			ticks(400);
			EXPECT_EQ(state_of(n), NUD_STALE) << sw;
			EXPECT_EQ(peer.solicits.size(), (size_t)sw) << sw;
			neigh_release(n);
		}
		gone(t0);
	});
}

TEST(NeighbourStates, TimerArmedTwiceStillLetsTheEntryAndDeviceGo)
{
	run([] {
		tx_script s;
		struct net_device *t0 = up_device("t0", &s);
		struct neighbour *n = create(1, t0);
		std::string log = log_of([&] {
			write_lock_bh(&n->lock);
			n->nud_state = NUD_INCOMPLETE;
			neigh_add_timer(n, jiffies + 100);
			neigh_add_timer(n, jiffies + 100);
			write_unlock_bh(&n->lock);
		});
		EXPECT_EQ(count_of(log, "NEIGH: BUG, double timer add, state is 1\n"), 1u) << log;
		EXPECT_EQ(refcount_read(&n->refcnt), 3u) << "table, ours and the pending timer's";
		neigh_release(n);
		neigh_ifdown(&test_tbl, t0);
		rcu_barrier();
		EXPECT_EQ(atomic_read(&test_tbl.entries), 0);
		if (atomic_read(&test_tbl.entries) == 0)
			gone(t0); // with a reference left over the device would never finish going
	});
}

TEST(NeighbourStates, XmitToUnknownSlots)
{
	run([] {
		tx_script s;
		struct net_device *t0 = up_device("t0", &s);
		for (int index : {(int)NEIGH_ND_TABLE, (int)NEIGH_DN_TABLE, 4, 100}) {
			struct sk_buff *skb = packet(t0);
			auto k = addr_key(1);
			EXPECT_EQ(neigh_xmit(index, t0, k.data(), skb), -EAFNOSUPPORT) << index;
			EXPECT_EQ(refcount_read(&skb->users), 1u) << "the packet is the caller's still";
			kfree_skb(skb);
		}
		// The address slot creates the entry and sends through its output.
		auto k = addr_key(7);
		EXPECT_EQ(neigh_xmit(NEIGH_ARP_TABLE, t0, k.data(), packet(t0)), 0);
		EXPECT_TRUE(present(7, t0));
		EXPECT_EQ(peer.solicits.size(), 1u);
		// The link slot sends with the address given.
		EXPECT_EQ(neigh_xmit(NEIGH_LINK_TABLE, t0, peer_mac, packet(t0)), 0);
		EXPECT_EQ(s.calls, 1);
		gone(t0);
	});
}

TEST(NeighbourProxy, DevicelessEntriesMatchEveryDevice)
{
	run([] {
		tx_script s0, s1;
		struct net_device *t0 = up_device("t0", &s0), *t1 = up_device("t1", &s1);
		auto k = addr_key(5);
		rtnl_lock();
		struct pneigh_entry *pn = pneigh_lookup(&test_tbl, &init_net, k.data(), nullptr, 1);
		rtnl_unlock();
		ASSERT_NE(pn, nullptr);
		EXPECT_EQ(pneigh_lookup(&test_tbl, &init_net, k.data(), t0, 0), pn);
		EXPECT_EQ(pneigh_lookup(&test_tbl, &init_net, k.data(), t1, 0), pn);
		auto other = addr_key(6);
		EXPECT_EQ(pneigh_lookup(&test_tbl, &init_net, other.data(), t0, 0), nullptr);
		EXPECT_EQ(pneigh_delete(&test_tbl, &init_net, k.data(), t0), -ENOENT) << "a delete naming a device";
		EXPECT_EQ(pneigh_lookup(&test_tbl, &init_net, k.data(), t0, 0), pn);
		EXPECT_EQ(pneigh_delete(&test_tbl, &init_net, k.data(), nullptr), 0);
		EXPECT_EQ(pneigh_lookup(&test_tbl, &init_net, k.data(), t0, 0), nullptr);
		// Keys that differ only before their last 4 bytes share a bucket.
		const u8 a[8] = {1, 2, 3, 4, 9, 9, 9, 9}, b[8] = {5, 6, 7, 8, 9, 9, 9, 9};
		EXPECT_EQ(pneigh_hash(a, 8), pneigh_hash(b, 8));
		gone(t0);
		gone(t1);
	});
}

std::vector<u32> redone;
void record_redo(struct sk_buff *skb)
{
	redone.push_back(skb->mark);
	kfree_skb(skb);
}

TEST(NeighbourProxy, QueueBoundsAndTimer)
{
	run([] {
		tx_script s;
		struct net_device *t0 = up_device("t0", &s);
		test_tbl.proxy_redo = record_redo;
		struct neigh_parms *p = &test_tbl.parms;
		struct row {
			int qlen;
			unsigned int queued;
		} const rows[] = {{0, 1}, {1, 2}};
		for (auto &r : rows) {
			NEIGH_VAR_SET(p, PROXY_QLEN, r.qlen);
			NEIGH_VAR_SET(p, PROXY_DELAY, 1000);
			for (int i = 0; i < 3; i++)
				pneigh_enqueue(&test_tbl, p, packet(t0));
			EXPECT_EQ(skb_queue_len(&test_tbl.proxy_queue), r.queued) << r.qlen;
			pneigh_queue_purge(&test_tbl.proxy_queue, &init_net);
			EXPECT_EQ(skb_queue_len(&test_tbl.proxy_queue), 0u);
		}
		NEIGH_VAR_SET(p, PROXY_QLEN, 64);
		// A packet due sooner pulls the pending timer forward; a later one leaves it.
		redone.clear();
		unsigned long now = jiffies;
		struct sk_buff *late = packet(t0);
		late->mark = 1;
		NEIGH_VAR_SET(p, PROXY_DELAY, 1000000);
		pneigh_enqueue(&test_tbl, p, late);
		EXPECT_TRUE(timer_pending(&test_tbl.proxy_timer));
		unsigned long first = test_tbl.proxy_timer.expires;
		EXPECT_LT(first - now, 1000000u);
		NEIGH_VAR_SET(p, PROXY_DELAY, 1); // due at once
		struct sk_buff *soon = packet(t0);
		soon->mark = 2;
		pneigh_enqueue(&test_tbl, p, soon);
		EXPECT_EQ(test_tbl.proxy_timer.expires, now);
		NEIGH_VAR_SET(p, PROXY_DELAY, 1000000);
		struct sk_buff *later = packet(t0);
		later->mark = 3;
		pneigh_enqueue(&test_tbl, p, later);
		EXPECT_EQ(test_tbl.proxy_timer.expires, now);
		tick();
		EXPECT_EQ(redone, std::vector<u32>{2});
		// No delay at all: due at once, handled at the next timer run.
		NEIGH_VAR_SET(p, PROXY_DELAY, 0);
		struct sk_buff *zero = packet(t0);
		zero->mark = 4;
		pneigh_enqueue(&test_tbl, p, zero);
		tick();
		EXPECT_EQ(redone, (std::vector<u32>{2, 4}));
		// The later two wait for their own times.
		EXPECT_EQ(skb_queue_len(&test_tbl.proxy_queue), 2u);
		pneigh_queue_purge(&test_tbl.proxy_queue, nullptr);
		test_tbl.proxy_redo = nullptr;
		gone(t0);
	});
}

} // namespace
