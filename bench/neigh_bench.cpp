// neigh_lookup over a table of 1,024 entries (keys of 4 bytes on one device, the table
// grown to 1,024 buckets on the way) against rhashtable_lookup_fast over the same keys:
// the neighbour hash's seeded, device-mixed buckets and counted hits against the kernel
// library's resizable table. Run: build/host/bench_neigh.
#include "bench_table.h"
#include <mutex>
#include <vector>

#include <asm/host.h>
#include <asm/host_mm.h>
#include <ombri/etherdevice.h>
#include <ombri/fs.h>
#include <ombri/neighbour.h>
#include <ombri/net_namespace.h>
#include <ombri/netdevice.h>
#include <ombri/proc_fs.h>
#include <ombri/rhashtable.h>
#include <ombri/slab.h>
#include <ombri/timer.h>
#include <ombri/utsname.h>
#include <ombri/workqueue.h>
#include <uapi/ombri/socket.h>
#include "../net/core/net_startup.h"

namespace {

constexpr unsigned kKeys = 1024;

struct item {
	u32 key;
	struct rhash_head node;
};

std::once_flag booted;
std::vector<item> items(kKeys);
struct rhashtable ht;
struct neigh_table tbl;
struct net_device *dev;
const struct net_device_ops no_ops = {};

int bench_constructor(struct neighbour *n)
{
	n->output = neigh_blackhole;
	return 0;
}

void boot_once()
{
	std::call_once(booted, [] {
		host_workqueue_early();
		host_mm_init(0x80000000, 256 << 20);
		kmem_cache_init();
		init_timers();
		timers_prepare_cpu(0);
		vfs_caches_init();
		uts_ns_init();
		proc_root_init();
		// The namespace and its /proc/net/stat; no device is registered here.
		for (auto level : {NET_STARTUP_PURE, NET_STARTUP_CORE})
			net_startup_run(level);

		dev = alloc_netdev_mqs(0, "nb0", NET_NAME_USER, ether_setup, 1, 1);
		dev->netdev_ops = &no_ops;
		dev_net_set(dev, &init_net);
		tbl.family = AF_DECnet;
		tbl.key_len = 4;
		tbl.hash = arp_hashfn;
		tbl.key_eq = neigh_key_eq32;
		tbl.constructor = bench_constructor;
		tbl.id = "bench_cache";
		NEIGH_VAR_INIT(&tbl.parms, BASE_REACHABLE_TIME, 30 * HZ);
		tbl.gc_thresh1 = tbl.gc_thresh2 = tbl.gc_thresh3 = 1 << 20;
		neigh_table_init(NEIGH_DN_TABLE, &tbl);

		rhashtable_params p = {};
		p.key_len = sizeof(u32);
		p.key_offset = offsetof(struct item, key);
		p.head_offset = offsetof(struct item, node);
		(void)rhashtable_init(&ht, &p);
		for (unsigned i = 0; i < kKeys; i++) {
			items[i].key = i * 2654435761u;
			(void)__neigh_create(&tbl, &items[i].key, dev, false);
			(void)rhashtable_lookup_insert_fast(&ht, &items[i].node);
			// No workers run here: a resize the insert asked for runs now.
			if (cancel_work_sync(&ht.run_work))
				ht.run_work.func(&ht.run_work);
		}
	});
}

void BM_neigh_lookup(benchmark::State &state)
{
	boot_once();
	unsigned i = 0;
	for (auto _ : state) {
		struct neighbour *n = neigh_lookup(&tbl, &items[i++ % kKeys].key, dev);
		benchmark::DoNotOptimize(n);
		neigh_release(n);
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_neigh_lookup);

void BM_rhashtable_lookup(benchmark::State &state)
{
	boot_once();
	unsigned i = 0;
	for (auto _ : state) {
		u32 key = items[i++ % kKeys].key;
		benchmark::DoNotOptimize(rhashtable_lookup_fast(&ht, &key));
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_rhashtable_lookup);

} // namespace

namespace {
const std::vector<bench_table::row> rows = {
	{"neigh_lookup, 1024 entries (rhashtable lookup)", "BM_neigh_lookup", "BM_rhashtable_lookup",
	 bench_table::clock_kind::cpu},
};
} // namespace

int main(int argc, char **argv)
{
	return bench_table::run(argc, argv, rows);
}
