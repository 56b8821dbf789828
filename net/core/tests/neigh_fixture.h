/* Host tests of the neighbour tables: a test table ("test_cache", keys of 4 bytes) whose
 * solicit records each probe and can have a peer answer after a chosen delay, whose
 * error_report counts and frees, and whose constructor installs the resolving and connected
 * outputs; registered in the address slot as an IPv4 table so its sysctl directories
 * exist. Time is virtual: the test moves jiffies one tick at a time and runs the timers. */
#pragma once

#include "dev_datapath_fixture.h"

#include <array>
#include <vector>

#include <ombri/bottom_half.h>
#include <ombri/neighbour.h>
#include <ombri/notifier.h>
#include <ombri/prandom.h>
#include <ombri/rcupdate.h>
#include <ombri/timer.h>

namespace neigh_test {

using namespace dp_test;

inline const u8 peer_mac[ETH_ALEN] = {0x02, 0, 0, 0, 0, 0x99};

struct answer {
	struct neighbour *n;
	unsigned long due;
};

struct peer_state {
	std::vector<unsigned long> solicits; // the tick of each solicitation
	std::vector<struct neighbour *> solicited;
	int answer_delay = -1;		     // ticks until the peer answers a solicitation; -1: never
	std::vector<answer> pending;
	int error_reports = 0;
	std::vector<unsigned int> reported_sizes;
};
inline peer_state peer;

inline void test_solicit(struct neighbour *n, struct sk_buff *skb)
{
	peer.solicits.push_back(jiffies);
	peer.solicited.push_back(n);
	if (peer.answer_delay >= 0) {
		neigh_hold(n);
		peer.pending.push_back({n, jiffies + (unsigned long)peer.answer_delay});
	}
}

inline void test_error_report(struct neighbour *n, struct sk_buff *skb)
{
	peer.error_reports++;
	peer.reported_sizes.push_back(skb->truesize);
	kfree_skb(skb);
}

inline const struct neigh_ops test_ops = {
	.family = AF_INET,
	.solicit = test_solicit,
	.error_report = test_error_report,
	.output = neigh_resolve_output,
	.connected_output = neigh_connected_output,
};

inline int test_constructor(struct neighbour *n)
{
	n->ops = &test_ops;
	n->output = n->ops->output;
	return 0;
}

inline u32 test_hash(const void *pkey, const struct net_device *dev, u32 *rnd) { return arp_hashfn(pkey, dev, rnd); }

inline struct neigh_table test_tbl;

// The defaults every case starts from.
inline void test_defaults(struct neigh_table *tbl)
{
	struct neigh_parms *p = &tbl->parms;
	NEIGH_VAR_INIT(p, MCAST_PROBES, 3);
	NEIGH_VAR_INIT(p, UCAST_PROBES, 3);
	NEIGH_VAR_INIT(p, APP_PROBES, 0);
	NEIGH_VAR_INIT(p, MCAST_REPROBES, 0);
	NEIGH_VAR_INIT(p, RETRANS_TIME, 1 * HZ);
	NEIGH_VAR_INIT(p, BASE_REACHABLE_TIME, 30 * HZ);
	NEIGH_VAR_INIT(p, DELAY_PROBE_TIME, 5 * HZ);
	NEIGH_VAR_INIT(p, GC_STALETIME, 60 * HZ);
	NEIGH_VAR_INIT(p, QUEUE_LEN_BYTES, 30 * SKB_TRUESIZE_ETH_FRAME);
	NEIGH_VAR_INIT(p, PROXY_QLEN, 64);
	NEIGH_VAR_INIT(p, ANYCAST_DELAY, 1 * HZ);
	NEIGH_VAR_INIT(p, PROXY_DELAY, (8 * HZ) / 10);
	NEIGH_VAR_INIT(p, LOCKTIME, 1 * HZ);
	bitmap_zero(p->data_state, NEIGH_VAR_DATA_MAX);
	tbl->gc_interval = 30 * HZ;
	tbl->gc_thresh1 = 128;
	tbl->gc_thresh2 = 512;
	tbl->gc_thresh3 = 1024;
}

inline int test_netdev_event(struct notifier_block *, unsigned long event, void *ptr)
{
	// As the owning protocol does: a device that goes takes its entries with it.
	if (event == NETDEV_UNREGISTER)
		neigh_ifdown(&test_tbl, netdev_notifier_info_to_dev((const struct netdev_notifier_info *)ptr));
	return NOTIFY_DONE;
}
inline struct notifier_block test_netdev_nb = {.notifier_call = test_netdev_event};

inline void table_up()
{
	static bool up;
	if (up)
		return;
	up = true;
	// The reachable times and proxy delays are drawn from it.
	prandom_init_early();
	test_tbl.family = AF_INET;
	test_tbl.key_len = 4;
	test_tbl.protocol = cpu_to_be16(0x0800);
	test_tbl.hash = test_hash;
	test_tbl.key_eq = neigh_key_eq32;
	test_tbl.constructor = test_constructor;
	test_tbl.id = "test_cache";
	test_defaults(&test_tbl);
	neigh_table_init(NEIGH_ARP_TABLE, &test_tbl);
	EXPECT_EQ(neigh_sysctl_register(nullptr, &test_tbl.parms, nullptr), 0);
	EXPECT_EQ(register_netdevice_notifier(&test_netdev_nb), 0);
}

// One tick of virtual time, with the timers it makes due and the peer's due answers.
inline void tick()
{
	jiffies_advance(1);
	local_bh_disable();
	timer_softirq_action(nullptr);
	local_bh_enable();
	std::vector<answer> still;
	for (auto &a : peer.pending) {
		if (time_after_eq(jiffies, a.due)) {
			neigh_update(a.n, peer_mac, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE, 0);
			neigh_release(a.n);
		} else {
			still.push_back(a);
		}
	}
	peer.pending = still;
}
inline void ticks(unsigned long n)
{
	while (n--)
		tick();
}

// Every entry and proxy entry flushed, the peer forgotten, the defaults back.
inline void reset()
{
	for (auto &a : peer.pending)
		neigh_release(a.n);
	peer = peer_state();
	neigh_ifdown(&test_tbl, nullptr);
	test_defaults(&test_tbl);
	sysctl_neigh_probe = 0;
	rcu_barrier();
}

inline void run(std::function<void()> fn)
{
	net_test::run_in_task([&] {
		table_up();
		reset();
		fn();
		reset();
	});
}

// An IPv4-looking key: 10.0.0.x.
inline std::array<u8, 4> addr_key(unsigned int x) { return {10, 0, (u8)(x >> 8), (u8)x}; }

// A packet for the entry's device with the given truesize.
inline struct sk_buff *packet(struct net_device *dev, unsigned int truesize = 0)
{
	struct sk_buff *skb = frame(eth_bytes(60, 0x0800), dev);
	skb_pull(skb, ETH_HLEN);
	skb_reset_network_header(skb);
	skb->protocol = cpu_to_be16(0x0800);
	if (truesize)
		skb->truesize = truesize;
	return skb;
}

inline int stat_sum(size_t offset)
{
	long sum = 0;
	int cpu;
	for_each_possible_cpu(cpu)
		sum += *(unsigned long *)((char *)per_cpu_ptr(test_tbl.stats, cpu) + offset);
	return (int)sum;
}
#define NEIGH_STAT(field) neigh_test::stat_sum(offsetof(struct neigh_statistics, field))

} // namespace neigh_test
