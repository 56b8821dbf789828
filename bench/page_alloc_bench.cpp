// The page allocator over the host RAM window against the host's own ways of getting a
// page: order-0 allocate/free pairs and a mixed-order sequence, vs mmap/munmap of one page
// and malloc(4096)/free. The allocator clears every page it hands out (init_on_alloc is on
// by default); the "noinit" runs switch that off to show the allocator alone.
#include "bench_table.h"
#include <cstdlib>
#include <random>
#include <sys/mman.h>
#include <vector>

#include <asm/host_mm.h>
#include <ombri/gfp.h>
#include <ombri/page_alloc.h>

namespace {

void boot_once()
{
	static bool done;
	if (!done) {
		host_mm_init(0x80000000, 256 << 20);
		done = true;
	}
}

void set_init_on_alloc(bool on)
{
	if (on)
		static_branch_enable(&init_on_alloc);
	else
		static_branch_disable(&init_on_alloc);
}

void BM_buddy_order0(benchmark::State &state)
{
	boot_once();
	set_init_on_alloc(state.range(0));
	for (auto _ : state) {
		struct page *p = alloc_pages(GFP_KERNEL, 0);
		benchmark::DoNotOptimize(p);
		__free_pages(p, 0);
	}
	set_init_on_alloc(true);
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_buddy_order0)->Arg(1)->Arg(0)->ArgName("init_on_alloc");

// Orders 0..3 mostly, now and then up to 10; a window of 64 blocks kept live.
void BM_buddy_mixed(benchmark::State &state)
{
	boot_once();
	set_init_on_alloc(state.range(0));
	std::mt19937 rng(7);
	std::vector<unsigned> orders(4096);
	for (auto &o : orders)
		o = rng() % 16 ? rng() % 4 : rng() % 11;
	std::vector<std::pair<struct page *, unsigned>> live(64, {nullptr, 0});
	size_t i = 0;
	for (auto _ : state) {
		auto &slot = live[i % live.size()];
		if (slot.first)
			__free_pages(slot.first, slot.second);
		unsigned order = orders[i++ % orders.size()];
		slot = {alloc_pages(GFP_KERNEL | __GFP_NOWARN, order), order};
		benchmark::DoNotOptimize(slot.first);
	}
	for (auto &s : live)
		if (s.first)
			__free_pages(s.first, s.second);
	set_init_on_alloc(true);
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_buddy_mixed)->Arg(1)->Arg(0)->ArgName("init_on_alloc");

void BM_host_mmap_page(benchmark::State &state)
{
	for (auto _ : state) {
		void *p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		benchmark::DoNotOptimize(p);
		munmap(p, 4096);
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_host_mmap_page);

void BM_host_malloc_4096(benchmark::State &state)
{
	for (auto _ : state) {
		void *p = std::malloc(4096);
		benchmark::DoNotOptimize(p);
		std::free(p);
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_host_malloc_4096);

} // namespace

namespace {
const std::vector<bench_table::row> rows = {
	{"buddy order-0 alloc+free, init_on_alloc off (malloc 4096)", "BM_buddy_order0/init_on_alloc:0", "BM_host_malloc_4096", bench_table::clock_kind::cpu},
	{"buddy order-0 alloc+free, init_on_alloc on (mmap page)", "BM_buddy_order0/init_on_alloc:1", "BM_host_mmap_page", bench_table::clock_kind::cpu},
};
} // namespace

int main(int argc, char **argv)
{
	return bench_table::run(argc, argv, rows);
}
