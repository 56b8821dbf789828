// Socket buffers against the heap they are made from: alloc_skb(1500) + consume_skb and a
// receive buffer of 1500 bytes from the per-CPU fragment cache + consume_skb, each against
// kmalloc(1500) + kfree, on one thread.
#include "bench_table.h"
#include <mutex>

#include <asm/host.h>
#include <asm/host_mm.h>
#include <ombri/cpumask.h>
#include <ombri/page_alloc.h>
#include <ombri/skbuff.h>
#include <ombri/slab.h>

namespace {

// Times three ways of getting and releasing 1500 bytes, with the plain heap pair as the peer of
// both socket buffer rows. Each benchmark goes through this flag first, so any one of them can run
// alone and the kernel pieces are still brought up just once.
std::once_flag booted;

void boot_once()
{
	std::call_once(booted, [] {
		// CPUs 0 to 3 are made possible before the memory and slab setup runs.
		nr_cpu_ids = 4;
		for (unsigned int c = 0; c < 4; c++)
			cpumask_set_cpu(c, &__cpu_possible_mask);
		host_mm_init(0x80000000, 256 << 20);
		kmem_cache_init();
		// With zeroing left on, clearing the buffers would be part of the times compared.
		static_branch_disable(&init_on_alloc);
		skb_init();
	});
}

void BM_alloc_skb(benchmark::State &state)
{
	boot_once();
	// The thread takes the part of CPU 0, as in the other two benchmarks, so all of them work from
	// the same CPU's caches.
	host_play_cpu(0);
	for (auto _ : state) {
		struct sk_buff *skb = alloc_skb(1500, GFP_ATOMIC);
		benchmark::DoNotOptimize(skb);
		consume_skb(skb);
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_alloc_skb);

void BM_netdev_alloc_skb(benchmark::State &state)
{
	boot_once();
	host_play_cpu(0);
	for (auto _ : state) {
		struct sk_buff *skb = __netdev_alloc_skb(nullptr, 1500, GFP_ATOMIC);
		benchmark::DoNotOptimize(skb);
		consume_skb(skb);
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_netdev_alloc_skb);

void BM_kmalloc_1500(benchmark::State &state)
{
	boot_once();
	host_play_cpu(0);
	for (auto _ : state) {
		// Same size and GFP flags as the socket buffer loops, so the difference is what the
		// buffers add.
		void *p = kmalloc(1500, GFP_ATOMIC);
		benchmark::DoNotOptimize(p);
		kfree(p);
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_kmalloc_1500);

} // namespace

namespace {
const std::vector<bench_table::row> rows = {
	{"alloc_skb(1500)+consume_skb (kmalloc+kfree 1500 B)", "BM_alloc_skb", "BM_kmalloc_1500", bench_table::clock_kind::cpu},
	{"__netdev_alloc_skb(1500) fragment+consume_skb (kmalloc+kfree 1500 B)", "BM_netdev_alloc_skb", "BM_kmalloc_1500",
	 bench_table::clock_kind::cpu},
};
} // namespace

int main(int argc, char **argv)
{
	return bench_table::run(argc, argv, rows);
}
