// zs_malloc+zs_free pairs of 1 KiB objects against kmalloc+kfree of the same size, on one
// thread, over the uninstrumented kernel library on the tests' simulated machine: the ratio
// is the figure to read.
#include "bench_table.h"
#include <mutex>

#include "../fs/tests/vfs_fixture.h"

#include <ombri/page_alloc.h>
#include <ombri/slab.h>
#include <ombri/zsmalloc.h>

namespace {

std::once_flag booted;
struct zs_pool *pool;

void boot_once()
{
	std::call_once(booted, [] {
		// The tests' simulated machine: the pool's inode lives on a mounted file system.
		sleepers::machine_env->SetUp();
		vfs_test::machine_up();
		static_branch_disable(&init_on_alloc);
		if (zs_init() == 0)
			pool = zs_create_pool("bench");
	});
}

void BM_zs_malloc_free(benchmark::State &state)
{
	boot_once();
	if (!pool) {
		state.SkipWithError("no pool");
		return;
	}
	size_t size = (size_t)state.range(0);
	// One object stays, so the zspage is not freed and made again on every pair.
	unsigned long keep = zs_malloc(pool, size, GFP_KERNEL);
	for (auto _ : state) {
		unsigned long h = zs_malloc(pool, size, GFP_KERNEL);
		benchmark::DoNotOptimize(h);
		zs_free(pool, h);
	}
	zs_free(pool, keep);
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_zs_malloc_free)->Arg(1024);

void BM_kmalloc_free(benchmark::State &state)
{
	boot_once();
	size_t size = (size_t)state.range(0);
	for (auto _ : state) {
		void *p = kmalloc(size, GFP_KERNEL);
		benchmark::DoNotOptimize(p);
		kfree(p);
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_kmalloc_free)->Arg(1024);

} // namespace

namespace {
const std::vector<bench_table::row> rows = {
	{"zs_malloc+zs_free 1 KiB (kmalloc+kfree)", "BM_zs_malloc_free/1024", "BM_kmalloc_free/1024", bench_table::clock_kind::cpu},
};
} // namespace

int main(int argc, char **argv)
{
	return bench_table::run(argc, argv, rows);
}
