// IPv4 reassembly: the run cases of the fragment queues, duplicates and overlaps, the
// 65535-byte limit, the ECN verdicts, the disorder limit per source, the queue timer and
// its expiry answer, and the raw-frame entry ip_check_defrag.
#include <gtest/gtest.h>

#include "ip_fixture.h"

#include <ombri/inet_frag.h>

#include <atomic>

extern struct inet_frags ip4_frags;

using namespace ip_test;

namespace {

struct frag {
	unsigned int offset, len;
	bool last;
};

std::vector<u8> datagram(unsigned int len)
{
	std::vector<u8> v(len);
	for (unsigned int i = 0; i < len; i++)
		v[i] = (u8)i;
	return v;
}

TEST(IpDefrag, RunsDuplicatesAndOverlaps)
{
	ip_test::run([](client &, devices &d, struct net_device *) {
		delivery_recorder got;
		handler<253> h;
		const struct {
			const char *what;
			std::vector<frag> frags;
			int delivered_len; // -1: nothing delivered
			u64 overlaps;
		} cases[] = {
			{"0-8, 8-16, 16-24: one run", {{0, 8, false}, {8, 8, false}, {16, 8, true}}, 24, 0},
			{"16-24, 0-8, 8-16: three runs walked in order", {{16, 8, true}, {0, 8, false}, {8, 8, false}}, 24, 0},
			{"a repeat is dropped and the datagram completes", {{0, 8, false}, {0, 8, false}, {8, 8, true}}, 16, 0},
			{"a repeat inside a run", {{0, 8, false}, {8, 8, false}, {8, 8, false}, {16, 8, true}}, 24, 0},
			{"a straddle of the tail's end is an overlap", {{0, 16, false}, {8, 16, true}}, -1, 1},
			{"a straddle of a run boundary is an overlap", {{16, 8, true}, {0, 8, false}, {0, 24, false}}, -1, 1},
			{"two last fragments that disagree", {{0, 8, false}, {16, 8, true}, {24, 8, true}}, -1, 0},
			{"a fragment of no length", {{0, 8, false}, {8, 0, false}}, -1, 0},
		};
		u16 id = 1;
		for (auto &k : cases) {
			got.got.clear();
			u64 oks = ip_stat(IPSTATS_MIB_REASMOKS), ovl = ip_stat(IPSTATS_MIB_REASM_OVERLAPS);
			for (auto &f : k.frags)
				inject(fragment(d.t0, id, f.offset, f.len, f.last));
			id++;
			if (k.delivered_len < 0) {
				EXPECT_TRUE(got.got.empty()) << k.what;
				EXPECT_EQ(ip_stat(IPSTATS_MIB_REASMOKS), oks) << k.what;
			} else {
				ASSERT_EQ(got.got.size(), 1u) << k.what;
				EXPECT_EQ(got.got[0].payload, datagram((unsigned int)k.delivered_len)) << k.what;
				EXPECT_EQ(ip_stat(IPSTATS_MIB_REASMOKS) - oks, 1u) << k.what;
			}
			EXPECT_EQ(ip_stat(IPSTATS_MIB_REASM_OVERLAPS) - ovl, k.overlaps) << k.what;
		}
	});
}

TEST(IpDefrag, LargestDatagram)
{
	ip_test::run([](client &, devices &d, struct net_device *) {
		delivery_recorder got;
		handler<253> h;
		// The last fragment at offset 65512: 3 bytes make 65535 bytes with the header, 4 one
		// too many.
		for (unsigned int tail : {3u, 4u}) {
			got.got.clear();
			u64 fails = ip_stat(IPSTATS_MIB_REASMFAILS);
			std::string log = vfs_test::captured([&] {
				for (unsigned int off = 0; off < 65512; off += 1480) {
					unsigned int len = 65512 - off < 1480 ? 65512 - off : 1480;
					inject(fragment(d.t0, (u16)(100 + tail), off, len, false));
				}
				inject(fragment(d.t0, (u16)(100 + tail), 65512, tail, true));
			});
			if (tail == 3) {
				ASSERT_EQ(got.got.size(), 1u);
				EXPECT_EQ(got.got[0].payload.size(), 65515u);
				EXPECT_EQ(got.got[0].payload, datagram(65515));
				EXPECT_EQ(ip_stat(IPSTATS_MIB_REASMFAILS), fails);
			} else {
				EXPECT_TRUE(got.got.empty());
				EXPECT_EQ(ip_stat(IPSTATS_MIB_REASMFAILS) - fails, 1u);
				EXPECT_NE(log.find("IPv4: Oversized IP packet from 10.0.0.2\n"), std::string::npos) << log;
			}
		}
	});
}

TEST(IpDefrag, EcnVerdicts)
{
	ip_test::run([](client &, devices &d, struct net_device *) {
		delivery_recorder got;
		handler<253> h;
		const struct {
			u8 first, second;
			int tos; // -1: dropped
		} cases[] = {
			{0x00, 0x03, -1},  // not-ECT with CE
			{0x03, 0x02, 0x03}, // CE with ECT(0): CE
			{0x02, 0x01, 0x02}, // ECT(0) with ECT(1): unchanged
			{0x03, 0x03, 0x03}, // CE alone
		};
		u16 id = 200;
		for (auto &k : cases) {
			got.got.clear();
			inject(fragment(d.t0, id, 0, 8, false, k.first));
			inject(fragment(d.t0, id, 8, 8, true, k.second));
			id++;
			if (k.tos < 0) {
				EXPECT_TRUE(got.got.empty()) << int(k.first) << "+" << int(k.second);
				continue;
			}
			ASSERT_EQ(got.got.size(), 1u) << int(k.first) << "+" << int(k.second);
			EXPECT_EQ(got.got[0].tos, k.tos) << int(k.first) << "+" << int(k.second);
		}
	});
}

TEST(IpDefrag, DistanceLimitRestartsStaleQueues)
{
	ip_test::run([](client &, devices &d, struct net_device *) {
		delivery_recorder got;
		handler<253> h;
		ASSERT_EQ(init_net.ipv4.fqdir->max_dist, 64);
		for (unsigned int between : {63u, 64u}) {
			got.got.clear();
			u16 id = (u16)(1000 + between);
			u64 fails = ip_stat(IPSTATS_MIB_REASMFAILS);
			inject(fragment(d.t0, id, 0, 8, false));
			// Other datagrams' fragments from the same source; each opens a queue of its own.
			for (unsigned int i = 0; i < between; i++)
				inject(fragment(d.t0, (u16)(5000 + between * 100 + i), 0, 8, false));
			inject(fragment(d.t0, id, 8, 8, true));
			if (between == 63) {
				EXPECT_EQ(got.got.size(), 1u) << "kept";
				EXPECT_EQ(ip_stat(IPSTATS_MIB_REASMFAILS), fails);
			} else {
				EXPECT_TRUE(got.got.empty()) << "restarted: the first fragment is gone";
				EXPECT_EQ(ip_stat(IPSTATS_MIB_REASMFAILS) - fails, 1u);
				// The restarted queue completes once the first fragment comes again.
				inject(fragment(d.t0, id, 0, 8, false));
				EXPECT_EQ(got.got.size(), 1u);
			}
		}
	});
}

struct frag_v4_compare_key key_of(u16 id)
{
	struct frag_v4_compare_key key = {};
	key.saddr = ip("10.0.0.2");
	key.daddr = ip("10.0.0.1");
	key.user = IP_DEFRAG_LOCAL_DELIVER;
	key.id = cpu_to_be16(id);
	key.protocol = 253;
	return key;
}

TEST(IpDefrag, TimerAndExpiry)
{
	ip_test::run([](client &, devices &d, struct net_device *) {
		recorder rec;
		unsigned long created = jiffies;
		inject(fragment(d.t0, 300, 0, 8, false));     // the first fragment came
		inject(fragment(d.t0, 301, 8, 8, false));     // only a later one
		struct frag_v4_compare_key key = key_of(300);
		struct inet_frag_queue *q = inet_frag_find(init_net.ipv4.fqdir, &key);
		ASSERT_NE(q, nullptr);
		EXPECT_EQ(q->timer.expires, created + 7500);
		inet_frag_put(q);
		neigh_test::ticks(100);
		inject(fragment(d.t0, 300, 16, 8, false));
		q = inet_frag_find(init_net.ipv4.fqdir, &key);
		ASSERT_NE(q, nullptr);
		EXPECT_EQ(q->timer.expires, created + 7500) << "later fragments do not push the timer back";
		inet_frag_put(q);

		u64 timeouts = ip_stat(IPSTATS_MIB_REASMTIMEOUT), fails = ip_stat(IPSTATS_MIB_REASMFAILS);
		neigh_test::ticks(7500 - 100 - 1);
		EXPECT_EQ(ip_stat(IPSTATS_MIB_REASMTIMEOUT), timeouts) << "not yet due";
		// The wheel may run a far timer a little after its tick, never before.
		for (int i = 0; i < 1000 && ip_stat(IPSTATS_MIB_REASMTIMEOUT) == timeouts; i++)
			neigh_test::ticks(1);
		EXPECT_EQ(ip_stat(IPSTATS_MIB_REASMTIMEOUT) - timeouts, 2u);
		EXPECT_EQ(ip_stat(IPSTATS_MIB_REASMFAILS) - fails, 2u);
		ASSERT_EQ(rec.icmp.size(), 1u) << "only the queue that saw its first fragment answers";
		EXPECT_EQ(rec.icmp[0].type, 11);
		EXPECT_EQ(rec.icmp[0].code, 1);
		ASSERT_GE(rec.icmp[0].quoted.size(), 20u);
		EXPECT_EQ(rec.icmp[0].quoted[4], 0x01);
		EXPECT_EQ(rec.icmp[0].quoted[5], 0x2c); // identification 300
		rcu_barrier();
		EXPECT_EQ(frag_mem_limit(init_net.ipv4.fqdir), 0);
	});
}

// A queue found stale while its expiry is already running: the restart fails, and once the
// expiry is done the queue and its memory are gone.
TEST(IpDefrag, StaleQueueRacedByItsExpiryIsFreed)
{
	ip_test::run([](client &, devices &d, struct net_device *) {
		neigh_test::ticks(8500);
		rcu_barrier();
		ASSERT_EQ(frag_mem_limit(init_net.ipv4.fqdir), 0);
		inject(fragment(d.t0, 500, 0, 8, false));
		struct frag_v4_compare_key key = key_of(500);
		struct inet_frag_queue *q = inet_frag_find(init_net.ipv4.fqdir, &key);
		ASSERT_NE(q, nullptr);
		// The expiry has begun: its timer is no longer pending, its reference not yet dropped.
		ASSERT_TRUE(del_timer(&q->timer));
		for (unsigned int i = 0; i < 64; i++)
			inject(fragment(d.t0, (u16)(6000 + i), 0, 8, false));
		u64 fails = ip_stat(IPSTATS_MIB_REASMFAILS);
		inject(fragment(d.t0, 500, 8, 8, true));
		EXPECT_EQ(ip_stat(IPSTATS_MIB_REASMFAILS) - fails, 1u);
		EXPECT_TRUE(q->flags & INET_FRAG_COMPLETE);
		// The expiry finishes and drops the timer's reference; the test drops its own.
		local_bh_disable();
		q->timer.function(&q->timer);
		local_bh_enable();
		inet_frag_put(q);
		neigh_test::ticks(8500);
		rcu_barrier();
		EXPECT_EQ(frag_mem_limit(init_net.ipv4.fqdir), 0) << "every queue and fragment given back";
	});
}

TEST(IpDefrag, CheckDefragForRawFrames)
{
	ip_test::run([](client &, devices &d, struct net_device *) {
		const u32 user = IP_DEFRAG_AF_PACKET;
		// Not a fragment, and a bad header: handed back as they are.
		struct sk_buff *plain = ip_checked(d.t0, "10.0.0.2", "10.0.0.1");
		EXPECT_EQ(ip_check_defrag(&init_net, plain, user), plain);
		kfree_skb(plain);
		struct sk_buff *bad = fragment(d.t0, 400, 0, 8, false);
		ip_hdr(bad)->ihl = 4;
		EXPECT_EQ(ip_check_defrag(&init_net, bad, user), bad);
		kfree_skb(bad);
		// A queued fragment: none; the one that completes it: the datagram, flow hash cleared.
		EXPECT_EQ(ip_check_defrag(&init_net, fragment(d.t0, 401, 0, 8, false), user), nullptr);
		struct sk_buff *last = fragment(d.t0, 401, 8, 8, true);
		last->hash = 0x1234;
		last->l4_hash = 1;
		struct sk_buff *whole = ip_check_defrag(&init_net, last, user);
		ASSERT_NE(whole, nullptr);
		EXPECT_EQ(whole->hash, 0u);
		EXPECT_EQ(whole->l4_hash, 0);
		EXPECT_EQ(be16_to_cpu(ip_hdr(whole)->tot_len), 36u);
		EXPECT_EQ(ip_hdr(whole)->frag_off, 0);
		EXPECT_EQ(ip_fast_csum(ip_hdr(whole), 5), 0);
		std::vector<u8> b = linear(whole);
		EXPECT_EQ(std::vector<u8>(b.begin() + 20, b.end()), datagram(16));
		kfree_skb(whole);
	});
}

// A namespace dropped with 100 queues pending destroys every one of them.
std::atomic<int> queues_destroyed;
void (*real_destructor)(struct inet_frag_queue *);
void counting_destructor(struct inet_frag_queue *q)
{
	queues_destroyed++;
	real_destructor(q);
}

TEST(IpDefrag, DroppedNamespaceFreesItsQueues)
{
	ip_test::run([](client &, devices &, struct net_device *) {
		struct net *net = net_test::new_net("frags");
		ASSERT_FALSE(IS_ERR(net));
		real_destructor = ip4_frags.destructor;
		ip4_frags.destructor = counting_destructor;
		queues_destroyed = 0;
		for (u16 id = 0; id < 100; id++) {
			struct sk_buff *skb = fragment(net->loopback_dev, id, 0, 64, false);
			local_bh_disable();
			EXPECT_EQ(ip_defrag(net, skb, IP_DEFRAG_LOCAL_DELIVER), -EINPROGRESS);
			local_bh_enable();
		}
		EXPECT_EQ(atomic_read(&net->ipv4.fqdir->rhashtable.nelems), 100);
		EXPECT_GT(atomic_long_read(&net->ipv4.fqdir->mem), 100 * 64);
		put_net(net);
		net_test::flush_cleanup();
		// The directory goes in a work item and each queue after a grace period.
		for (int i = 0; i < 100 && queues_destroyed.load() < 100; i++) {
			flush_scheduled_work();
			rcu_barrier();
			neigh_test::ticks(1);
		}
		EXPECT_EQ(queues_destroyed.load(), 100);
		ip4_frags.destructor = real_destructor;
	});
}

} // namespace
