// The kernel's sparse array and balanced tree against the host library's nearest
// containers, on the same keys: XArray store/load/erase vs std::unordered_map, rbtree
// insert/find/erase vs std::map.
#include "bench_table.h"
#include <algorithm>
#include <map>
#include <random>
#include <unordered_map>
#include <vector>

#include <asm/host_mm.h>
#include <ombri/cpumask.h>
#include <ombri/radix-tree.h>
#include <ombri/random.h>
#include <ombri/rbtree.h>
#include <ombri/rcupdate.h>
#include <ombri/slab.h>
#include <ombri/xarray.h>

namespace {

constexpr size_t N = 1 << 16;

const std::vector<unsigned long> &keys()
{
	static std::vector<unsigned long> k = [] {
		std::vector<unsigned long> v(N);
		std::mt19937_64 rng(42);
		for (auto &x : v)
			x = rng() % (N * 16); // sparse: one index in sixteen, scattered
		return v;
	}();
	return k;
}

// The same number of keys as one file's page cache holds them: every index from 0 up,
// visited in a random order.
const std::vector<unsigned long> &dense_keys()
{
	static std::vector<unsigned long> k = [] {
		std::vector<unsigned long> v(N);
		for (size_t i = 0; i < N; i++)
			v[i] = i;
		std::shuffle(v.begin(), v.end(), std::mt19937_64(42));
		return v;
	}();
	return k;
}

// The XArray's nodes come from SLUB over booted memory, as in the kernel, and the nodes an
// erase gives up wait for a grace period: rcu_barrier runs them (the host stays in RCU's boot
// phase, with no readers to wait for), so every pass frees what it took. The random
// generator is seeded as the boot loader's seed seeds it on the phone: each new slab's
// shuffled free chain then costs what it costs there, not a draw from the unseeded pool.
void init_once()
{
	static bool done = [] {
		std::random_device rd;
		unsigned int seed[16];
		for (auto &w : seed)
			w = rd();
		add_bootloader_randomness(seed, sizeof(seed));
		nr_cpu_ids = 4;
		for (unsigned int c = 0; c < 4; c++)
			cpumask_set_cpu(c, &__cpu_possible_mask);
		host_mm_init(0x80000000, 256 << 20);
		kmem_cache_init();
		radix_tree_init();
		return true;
	}();
	(void)done;
}

void xarray_mix(benchmark::State &state, const std::vector<unsigned long> &k)
{
	init_once();
	for (auto _ : state) {
		DEFINE_XARRAY(xa);
		for (unsigned long key : k)
			xa_store(&xa, key, xa_mk_value(key), GFP_KERNEL);
		unsigned long sum = 0;
		for (unsigned long key : k)
			sum += (unsigned long)xa_load(&xa, key);
		for (unsigned long key : k)
			xa_erase(&xa, key);
		rcu_barrier();
		benchmark::DoNotOptimize(sum);
	}
	state.SetItemsProcessed(state.iterations() * N * 3);
}

void unordered_map_mix(benchmark::State &state, const std::vector<unsigned long> &k)
{
	for (auto _ : state) {
		std::unordered_map<unsigned long, void *> m;
		for (unsigned long key : k)
			m[key] = (void *)((key << 1) | 1);
		unsigned long sum = 0;
		for (unsigned long key : k) {
			auto it = m.find(key);
			sum += it == m.end() ? 0 : (unsigned long)it->second;
		}
		for (unsigned long key : k)
			m.erase(key);
		benchmark::DoNotOptimize(sum);
	}
	state.SetItemsProcessed(state.iterations() * N * 3);
}

void BM_XArray(benchmark::State &state) { xarray_mix(state, keys()); }
BENCHMARK(BM_XArray);
void BM_UnorderedMap(benchmark::State &state) { unordered_map_mix(state, keys()); }
BENCHMARK(BM_UnorderedMap);
void BM_XArrayDense(benchmark::State &state) { xarray_mix(state, dense_keys()); }
BENCHMARK(BM_XArrayDense);
void BM_UnorderedMapDense(benchmark::State &state) { unordered_map_mix(state, dense_keys()); }
BENCHMARK(BM_UnorderedMapDense);

// Loads alone over the same keys, the array and the map filled once outside the timing:
// the part of the mix a page-cache look-up makes.
void xarray_load(benchmark::State &state, const std::vector<unsigned long> &k)
{
	init_once();
	DEFINE_XARRAY(xa);
	for (unsigned long key : k)
		xa_store(&xa, key, xa_mk_value(key), GFP_KERNEL);
	for (auto _ : state) {
		unsigned long sum = 0;
		for (unsigned long key : k)
			sum += (unsigned long)xa_load(&xa, key);
		benchmark::DoNotOptimize(sum);
	}
	xa_destroy(&xa);
	rcu_barrier();
	state.SetItemsProcessed(state.iterations() * N);
}

void unordered_map_find(benchmark::State &state, const std::vector<unsigned long> &k)
{
	std::unordered_map<unsigned long, void *> m;
	for (unsigned long key : k)
		m[key] = (void *)((key << 1) | 1);
	for (auto _ : state) {
		unsigned long sum = 0;
		for (unsigned long key : k) {
			auto it = m.find(key);
			sum += it == m.end() ? 0 : (unsigned long)it->second;
		}
		benchmark::DoNotOptimize(sum);
	}
	state.SetItemsProcessed(state.iterations() * N);
}

void BM_XArrayLoad(benchmark::State &state) { xarray_load(state, keys()); }
BENCHMARK(BM_XArrayLoad);
void BM_UnorderedMapFind(benchmark::State &state) { unordered_map_find(state, keys()); }
BENCHMARK(BM_UnorderedMapFind);
void BM_XArrayLoadDense(benchmark::State &state) { xarray_load(state, dense_keys()); }
BENCHMARK(BM_XArrayLoadDense);
void BM_UnorderedMapFindDense(benchmark::State &state) { unordered_map_find(state, dense_keys()); }
BENCHMARK(BM_UnorderedMapFindDense);

struct item {
	struct rb_node rb;
	unsigned long key;
};

void BM_Rbtree(benchmark::State &state)
{
	const auto &k = keys();
	std::vector<item> items(N);
	for (auto _ : state) {
		rb_root root = RB_ROOT;
		for (size_t i = 0; i < N; i++) {
			items[i].key = k[i];
			rb_node **link = &root.rb_node, *parent = nullptr;
			while (*link) {
				parent = *link;
				link = k[i] < rb_entry(parent, item, rb)->key ? &parent->rb_left : &parent->rb_right;
			}
			rb_link_node(&items[i].rb, parent, link);
			rb_insert_color(&items[i].rb, &root);
		}
		unsigned long found = 0;
		for (unsigned long key : k) {
			rb_node *n = root.rb_node;
			while (n) {
				item *it = rb_entry(n, item, rb);
				if (key < it->key) {
					n = n->rb_left;
				} else if (key > it->key) {
					n = n->rb_right;
				} else {
					found++;
					break;
				}
			}
		}
		for (size_t i = 0; i < N; i++)
			rb_erase(&items[i].rb, &root);
		benchmark::DoNotOptimize(found);
	}
	state.SetItemsProcessed(state.iterations() * N * 3);
}
BENCHMARK(BM_Rbtree);

void BM_StdMap(benchmark::State &state)
{
	const auto &k = keys();
	for (auto _ : state) {
		std::multimap<unsigned long, size_t> m;
		std::vector<std::multimap<unsigned long, size_t>::iterator> its(N);
		for (size_t i = 0; i < N; i++)
			its[i] = m.emplace(k[i], i);
		unsigned long found = 0;
		for (unsigned long key : k)
			found += m.find(key) != m.end();
		for (size_t i = 0; i < N; i++)
			m.erase(its[i]);
		benchmark::DoNotOptimize(found);
	}
	state.SetItemsProcessed(state.iterations() * N * 3);
}
BENCHMARK(BM_StdMap);

} // namespace

namespace {
const std::vector<bench_table::row> rows = {
	{"XArray store/load/erase (std::unordered_map)", "BM_XArray", "BM_UnorderedMap", bench_table::clock_kind::cpu},
	{"XArray load (std::unordered_map find)", "BM_XArrayLoad", "BM_UnorderedMapFind", bench_table::clock_kind::cpu},
	{"XArray store/load/erase, dense indices (std::unordered_map)", "BM_XArrayDense", "BM_UnorderedMapDense", bench_table::clock_kind::cpu},
	{"XArray load, dense indices (std::unordered_map find)", "BM_XArrayLoadDense", "BM_UnorderedMapFindDense", bench_table::clock_kind::cpu},
	{"rbtree insert/find (std::map)", "BM_Rbtree", "BM_StdMap", bench_table::clock_kind::cpu},
};
} // namespace

int main(int argc, char **argv)
{
	return bench_table::run(argc, argv, rows);
}
