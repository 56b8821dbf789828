// rhashtable_lookup_fast against a fixed-size hashed list (1024 buckets, the multiplicative
// hash) holding the same 4096 keys: the price of the resizable table's seeded hash and
// nulls-checked chains over a plain chained table sized by hand.
#include "bench_table.h"
#include <mutex>
#include <vector>

#include <asm/host.h>
#include <asm/host_mm.h>
#include <ombri/hash.h>
#include <ombri/list.h>
#include <ombri/rhashtable.h>
#include <ombri/slab.h>

namespace {

constexpr unsigned kKeys = 4096;

struct item {
	u32 key;
	struct rhash_head node;
	struct hlist_node hnode;
};

std::once_flag booted;
std::vector<item> items(kKeys);
struct rhashtable ht;
struct hlist_head fixed[1024];

void boot_once()
{
	std::call_once(booted, [] {
		// The resize work is queued on the system queue: it must exist before memory.
		host_workqueue_early();
		host_mm_init(0x80000000, 256 << 20);
		kmem_cache_init();
		rhashtable_params p = {};
		p.key_len = sizeof(u32);
		p.key_offset = offsetof(struct item, key);
		p.head_offset = offsetof(struct item, node);
		(void)rhashtable_init(&ht, &p);
		for (unsigned i = 0; i < kKeys; i++) {
			items[i].key = i * 2654435761u;
			(void)rhashtable_lookup_insert_fast(&ht, &items[i].node);
			// No workers run here: a resize the insert asked for runs now.
			if (cancel_work_sync(&ht.run_work))
				ht.run_work.func(&ht.run_work);
			hlist_add_head(&items[i].hnode, &fixed[hash_32(items[i].key, 10)]);
		}
	});
}

void BM_rhashtable_lookup_fast(benchmark::State &state)
{
	boot_once();
	unsigned i = 0;
	for (auto _ : state) {
		u32 key = items[i++ % kKeys].key;
		benchmark::DoNotOptimize(rhashtable_lookup_fast(&ht, &key));
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_rhashtable_lookup_fast);

void BM_fixed_hashed_list(benchmark::State &state)
{
	boot_once();
	unsigned i = 0;
	for (auto _ : state) {
		u32 key = items[i++ % kKeys].key;
		struct item *found = NULL, *it;
		hlist_for_each_entry(it, &fixed[hash_32(key, 10)], hnode) {
			if (it->key == key) {
				found = it;
				break;
			}
		}
		benchmark::DoNotOptimize(found);
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_fixed_hashed_list);

} // namespace

namespace {
const std::vector<bench_table::row> rows = {
	{"rhashtable lookup (fixed hashed list)", "BM_rhashtable_lookup_fast", "BM_fixed_hashed_list", bench_table::clock_kind::cpu},
};
} // namespace

int main(int argc, char **argv)
{
	return bench_table::run(argc, argv, rows);
}
