// kern_path of a cached 8-component path (every lookup an RCU walk that never leaves it)
// against the host's stat(2) of an equally deep path in its shared-memory file system, on 1
// and 4 threads. Run: build/host/bench_namei. The ratio of the two per-lookup times is the
// figure to read; both sides resolve the same number of components and pin the result.
#include "bench_table.h"
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <asm/host.h>
#include <asm/host_mm.h>
#include <ombri/dcache.h>
#include <ombri/fs.h>
#include <ombri/fs_struct.h>
#include <ombri/namei.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include "../fs/tests/kernel_mkdir.h"

namespace {

std::once_flag booted;
const char kKernelPath[] = "/d1/d2/d3/d4/d5/d6/d7/d8";
std::string host_path;

void boot_once()
{
	std::call_once(booted, [] {
		host_workqueue_early();
		host_mm_init(0x80000000, 256 << 20);
		kmem_cache_init();
		vfs_caches_init();
		struct path root;
		get_fs_root(current->fs, &root);
		struct dentry *dir = root.dentry;
		for (int i = 1; i <= 8; i++) {
			dir = kernel_mkdir(dir, ("d" + std::to_string(i)).c_str());
		}
		path_put(&root);
		host_path = "/dev/shm/ombri-namei-bench-" + std::to_string(getpid());
		std::string p = host_path;
		mkdir(p.c_str(), 0755);
		for (int i = 1; i <= 7; i++) {
			p += "/d" + std::to_string(i);
			mkdir(p.c_str(), 0755);
		}
		host_path = p;
	});
}

void BM_kern_path(benchmark::State &state)
{
	boot_once();
	host_play_cpu((unsigned)state.thread_index());
	for (auto _ : state) {
		struct path p;
		if (kern_path(kKernelPath, LOOKUP_FOLLOW, &p)) {
			state.SkipWithError("lookup failed");
			break;
		}
		path_put(&p);
	}
}
BENCHMARK(BM_kern_path)->Threads(1)->Threads(4)->UseRealTime();

// /dev/shm/ombri-namei-bench-N/d1/.../d7: eight components, as above.
void BM_host_stat(benchmark::State &state)
{
	boot_once();
	struct stat st;
	for (auto _ : state)
		benchmark::DoNotOptimize(stat(host_path.c_str(), &st));
}
BENCHMARK(BM_host_stat)->Threads(1)->Threads(4)->UseRealTime();

} // namespace

namespace {
const std::vector<bench_table::row> rows = {
	{"path walk, 1 thread (host stat)", "BM_kern_path/real_time/threads:1", "BM_host_stat/real_time/threads:1", bench_table::clock_kind::real},
	{"path walk, 4 threads (host stat)", "BM_kern_path/real_time/threads:4", "BM_host_stat/real_time/threads:4", bench_table::clock_kind::real},
};
} // namespace

int main(int argc, char **argv)
{
	return bench_table::run(argc, argv, rows);
}
