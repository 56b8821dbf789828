// kmalloc/kfree pairs against the host's malloc/free, 32, 256 and 4096 bytes, on one
// thread and on four (each host thread plays one CPU). Objects are not zeroed here on
// either side: init_on_alloc is switched off so that the allocators alone are compared.
#include "bench_table.h"
#include <cstdlib>
#include <mutex>

#include <asm/host.h>
#include <asm/host_mm.h>
#include <ombri/cpumask.h>
#include <ombri/page_alloc.h>
#include <ombri/slab.h>

namespace {

// Runs the kernel's slab allocator and the host's heap through the same loop of one allocation and
// one free. With four threads, all of them reach this flag together: one does the setup and the
// others wait in call_once until it is done.
std::once_flag booted;

void boot_once()
{
	std::call_once(booted, [] {
		// Four CPUs match the largest Threads() count below; a run with more threads would need
		// more CPUs here.
		nr_cpu_ids = 4;
		for (unsigned int c = 0; c < 4; c++)
			cpumask_set_cpu(c, &__cpu_possible_mask);
		host_mm_init(0x80000000, 256 << 20);
		kmem_cache_init();
		static_branch_disable(&init_on_alloc);
	});
}

void BM_kmalloc(benchmark::State &state)
{
	boot_once();
	// Thread indexes run from 0 to 3 in the four-thread case, so no two threads play the same CPU.
	host_play_cpu((unsigned int)state.thread_index());
	size_t size = (size_t)state.range(0);
	for (auto _ : state) {
		void *p = kmalloc(size, GFP_KERNEL);
		benchmark::DoNotOptimize(p);
		kfree(p);
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_kmalloc)->Arg(32)->Arg(256)->Arg(4096)->Threads(1)->Threads(4);

void BM_malloc(benchmark::State &state)
{
	size_t size = (size_t)state.range(0);
	for (auto _ : state) {
		// Without DoNotOptimize on the pointer, the compiler could drop the malloc and free pair
		// altogether.
		void *p = malloc(size);
		benchmark::DoNotOptimize(p);
		free(p);
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_malloc)->Arg(32)->Arg(256)->Arg(4096)->Threads(1)->Threads(4);

} // namespace

namespace {
// The names must match what the library builds from Arg and Threads, such as
// BM_kmalloc/32/threads:1, so a size or thread count changed above has to change here too.
const std::vector<bench_table::row> rows = {
	{"kmalloc+kfree 32 B, 1 thread (glibc malloc+free)", "BM_kmalloc/32/threads:1", "BM_malloc/32/threads:1", bench_table::clock_kind::cpu},
	{"kmalloc+kfree 256 B, 1 thread (glibc malloc+free)", "BM_kmalloc/256/threads:1", "BM_malloc/256/threads:1", bench_table::clock_kind::cpu},
	{"kmalloc+kfree 4096 B, 1 thread (glibc malloc+free)", "BM_kmalloc/4096/threads:1", "BM_malloc/4096/threads:1", bench_table::clock_kind::cpu},
	{"kmalloc+kfree 32 B, 4 threads (glibc malloc+free)", "BM_kmalloc/32/threads:4", "BM_malloc/32/threads:4", bench_table::clock_kind::cpu},
	{"kmalloc+kfree 256 B, 4 threads (glibc malloc+free)", "BM_kmalloc/256/threads:4", "BM_malloc/256/threads:4", bench_table::clock_kind::cpu},
	{"kmalloc+kfree 4096 B, 4 threads (glibc malloc+free)", "BM_kmalloc/4096/threads:4", "BM_malloc/4096/threads:4", bench_table::clock_kind::cpu},
};
} // namespace

int main(int argc, char **argv)
{
	return bench_table::run(argc, argv, rows);
}
