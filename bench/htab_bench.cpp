// htab_map_lookup_elem of random present keys in a preallocated hash of 65,536 8-byte keys
// with 16-byte values against a plain chained hash table in C with the same jhash and the
// same bucket count: the ratio is the price of the lock-free buckets and the element layout.
// Run: build/host/bench_htab.
#include "bench_table.h"
#include <mutex>
#include <random>
#include <vector>

#include <asm/host.h>
#include <asm/host_mm.h>
#include <ombri/bpf.h>
#include <ombri/cpumask.h>
#include <ombri/err.h>
#include <ombri/jhash.h>
#include <ombri/rcupdate.h>
#include <ombri/sched.h>
#include <ombri/signal_struct.h>
#include <ombri/slab.h>
#include <uapi/ombri/resource.h>

namespace {

constexpr u32 kKeys = 65536;
constexpr int kLookups = 1000000;

std::once_flag booted;
struct bpf_map *map;
std::vector<u64> probes;

// The peer: a chained table of the same shape, read without locks either.
struct plain_node {
	struct plain_node *next;
	u32 hash;
	u64 key;
	u8 value[16];
};
struct plain_node *plain_buckets[kKeys];
u32 plain_seed = 0x1234;

void *plain_lookup(u64 key)
{
	u32 hash = jhash(&key, sizeof(key), plain_seed);
	for (struct plain_node *n = plain_buckets[hash & (kKeys - 1)]; n; n = n->next)
		if (n->hash == hash && n->key == key)
			return n->value;
	return nullptr;
}

void boot_once()
{
	std::call_once(booted, [] {
		nr_cpu_ids = 1;
		cpumask_set_cpu(0, &__cpu_possible_mask);
		host_workqueue_early();
		host_mm_init(0x80000000, 256 << 20);
		kmem_cache_init();
		current->signal->rlim[RLIMIT_MEMLOCK].rlim_cur = RLIM_INFINITY;
		union bpf_attr attr = {};
		attr.map_type = BPF_MAP_TYPE_HASH;
		attr.key_size = 8;
		attr.value_size = 16;
		attr.max_entries = kKeys;
		if (htab_map_ops.map_alloc_check(&attr))
			host_abort();
		map = htab_map_ops.map_alloc(&attr);
		if (IS_ERR(map))
			host_abort();
		map->ops = &htab_map_ops;
		std::mt19937_64 rng(65536);
		std::vector<u64> keys;
		u8 value[16] = {1};
		for (u32 i = 0; i < kKeys; i++) {
			u64 key = rng();
			keys.push_back(key);
			if (map->ops->map_update_elem(map, &key, value, BPF_NOEXIST))
				host_abort();
			auto *n = (struct plain_node *)kzalloc(sizeof(struct plain_node), GFP_KERNEL);
			n->key = key;
			n->hash = jhash(&key, sizeof(key), plain_seed);
			n->next = plain_buckets[n->hash & (kKeys - 1)];
			plain_buckets[n->hash & (kKeys - 1)] = n;
		}
		for (int i = 0; i < kLookups; i++)
			probes.push_back(keys[rng() % kKeys]);
	});
}

void BM_htab_map_lookup_elem(benchmark::State &state)
{
	boot_once();
	for (auto _ : state) {
		rcu_read_lock();
		for (u64 &key : probes)
			benchmark::DoNotOptimize(map->ops->map_lookup_elem(map, &key));
		rcu_read_unlock();
	}
	state.SetItemsProcessed(state.iterations() * kLookups);
}
BENCHMARK(BM_htab_map_lookup_elem)->Unit(benchmark::kMillisecond);

void BM_plain_chained_lookup(benchmark::State &state)
{
	boot_once();
	for (auto _ : state)
		for (u64 key : probes)
			benchmark::DoNotOptimize(plain_lookup(key));
	state.SetItemsProcessed(state.iterations() * kLookups);
}
BENCHMARK(BM_plain_chained_lookup)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
	return bench_table::run(argc, argv,
				{{"htab lookup of 1M keys vs a chained table", "BM_htab_map_lookup_elem",
				  "BM_plain_chained_lookup"}});
}
