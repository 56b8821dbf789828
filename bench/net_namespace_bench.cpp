// A network namespace made and torn down (copy_net_ns, put_net, then the "netns" queue's
// cleanup run of it) against a UTS namespace made and dropped (copy_utsname, put_uts_ns):
// the cost of the per-namespace operations every network namespace runs, which grows as
// more subsystems register theirs. Run: build/host/bench_net_namespace.
#include "bench_table.h"
#include <mutex>

#include <asm/host.h>
#include <asm/host_mm.h>
#include <ombri/err.h>
#include <ombri/fs.h>
#include <ombri/net_namespace.h>
#include <ombri/proc_fs.h>
#include <ombri/slab.h>
#include <ombri/user_namespace.h>
#include <ombri/utsname.h>
#include <ombri/workqueue.h>
#include <uapi/ombri/sched.h>
#include "../net/core/net_startup.h"

namespace {

std::once_flag booted;

void boot_once()
{
	std::call_once(booted, [] {
		host_workqueue_early();
		host_mm_init(0x80000000, 256 << 20);
		kmem_cache_init();
		vfs_caches_init();
		uts_ns_init();
		proc_root_init();
		for (auto level : {NET_STARTUP_PURE, NET_STARTUP_CORE, NET_STARTUP_SUBSYS, NET_STARTUP_FS,
				   NET_STARTUP_DEVICE})
			net_startup_run(level);
	});
}

// No workers run here: the queued cleanup runs on the benchmark's own thread.
void run_cleanup()
{
	while (cancel_work_sync(&net_cleanup_batch_work))
		net_cleanup_batch_work.func(&net_cleanup_batch_work);
}

void BM_net_namespace(benchmark::State &state)
{
	boot_once();
	for (auto _ : state) {
		struct net *net = copy_net_ns(CLONE_NEWNET, &init_user_ns, &init_net);
		if (IS_ERR(net)) {
			state.SkipWithError("copy_net_ns failed");
			break;
		}
		put_net(net);
		run_cleanup();
	}
}
BENCHMARK(BM_net_namespace);

void BM_uts_namespace(benchmark::State &state)
{
	boot_once();
	for (auto _ : state) {
		struct uts_namespace *ns = copy_utsname(CLONE_NEWUTS, &init_user_ns, &init_uts_ns);
		if (IS_ERR(ns)) {
			state.SkipWithError("copy_utsname failed");
			break;
		}
		put_uts_ns(ns);
	}
}
BENCHMARK(BM_uts_namespace);

} // namespace

namespace {
const std::vector<bench_table::row> rows = {
	{"network namespace made and torn down (UTS namespace)", "BM_net_namespace", "BM_uts_namespace"},
};
} // namespace

int main(int argc, char **argv)
{
	return bench_table::run(argc, argv, rows);
}
