// Register-map accesses on a memory-mapped map over a memory-backed register model against
// the accessor layer doing the same work directly: a read of a cached register (tree and
// flat caches) against one readl, and an update that changes nothing against readl then
// writel of the same register.
#include "bench_table.h"

#include <cstring>
#include <random>

#include <asm/host_mm.h>
#include <asm/io.h>
#include <ombri/cpumask.h>
#include <ombri/random.h>
#include <ombri/regmap.h>
#include <ombri/slab.h>

namespace {

alignas(4096) u8 window[4096];

void init_once()
{
	static bool done = [] {
		nr_cpu_ids = 4;
		for (unsigned int c = 0; c < 4; c++)
			cpumask_set_cpu(c, &__cpu_possible_mask);
		host_mm_init(0x80000000, 64 << 20);
		kmem_cache_init();
		memset(window, 0x5a, sizeof(window));
		return true;
	}();
	(void)done;
}

struct regmap *mmio_map(enum regcache_type cache)
{
	init_once();
	struct regmap_config c = {};
	c.reg_bits = 32;
	c.val_bits = 32;
	c.reg_stride = 4;
	c.max_register = 0xffc;
	c.cache_type = cache;
	struct regmap *map = regmap_init_mmio(nullptr, window, &c);
	if (IS_ERR(map))
		return nullptr;
	unsigned int v;
	regmap_read(map, 0x40, &v); // cached from here on
	return map;
}

void BM_regmap_read(benchmark::State &state, enum regcache_type cache)
{
	struct regmap *map = mmio_map(cache);
	if (!map) {
		state.SkipWithError("no map");
		return;
	}
	unsigned int v;
	for (auto _ : state) {
		regmap_read(map, 0x40, &v);
		benchmark::DoNotOptimize(v);
	}
	regmap_exit(map);
}
BENCHMARK_CAPTURE(BM_regmap_read, rbtree, REGCACHE_RBTREE);
BENCHMARK_CAPTURE(BM_regmap_read, flat, REGCACHE_FLAT);

void BM_regmap_update_unchanged(benchmark::State &state)
{
	struct regmap *map = mmio_map(REGCACHE_NONE);
	if (!map) {
		state.SkipWithError("no map");
		return;
	}
	for (auto _ : state)
		regmap_update_bits(map, 0x40, 0xff, 0x5a);
	regmap_exit(map);
}
BENCHMARK(BM_regmap_update_unchanged);

void BM_readl(benchmark::State &state)
{
	init_once();
	for (auto _ : state) {
		u32 v = readl(window + 0x40);
		benchmark::DoNotOptimize(v);
	}
}
BENCHMARK(BM_readl);

void BM_readl_writel(benchmark::State &state)
{
	init_once();
	for (auto _ : state) {
		u32 v = readl(window + 0x40);
		writel((v & ~0xffu) | 0x5a, window + 0x40);
	}
}
BENCHMARK(BM_readl_writel);

} // namespace

int main(int argc, char **argv)
{
	return bench_table::run(argc, argv,
				{
					{ "regmap/read cached (rbtree) vs readl", "BM_regmap_read/rbtree", "BM_readl" },
					{ "regmap/read cached (flat) vs readl", "BM_regmap_read/flat", "BM_readl" },
					{ "regmap/update unchanged vs readl+writel", "BM_regmap_update_unchanged",
					  "BM_readl_writel" },
				});
}
