// vfs_getattr of a cached tmpfs file, which asks the security modules (the capability
// module registered, as at boot) before the file system answers, against the host's
// fstatat(2) of a file in its shared-memory file system. Run: build/host/bench_security.
// The ratio reads what the attribute path costs with the hook walk in it.
#include "bench_table.h"
#include <mutex>
#include <string>
#include <unistd.h>

#include <asm/host.h>
#include <asm/host_mm.h>
#include <ombri/backing-dev.h>
#include <ombri/dcache.h>
#include <ombri/fs.h>
#include <ombri/lsm_hooks.h>
#include <ombri/mman.h>
#include <ombri/mount.h>
#include <ombri/pagemap.h>
#include <ombri/slab.h>
#include <ombri/stat.h>
#include <uapi/ombri/fcntl.h>
#include <uapi/ombri/stat.h>

int security_bench_host_make(const char *path);
int security_bench_host_fstatat(const char *path);
void security_bench_host_remove(const char *path);

namespace {

std::once_flag booted;
struct path file_path;
std::string host_file;

void boot_once()
{
	std::call_once(booted, [] {
		host_workqueue_early();
		host_mm_init(0x80000000, 256 << 20);
		kmem_cache_init();
		host_security_boot();
		vfs_caches_init();
		mmap_init();
		pagecache_init();
		default_bdi_init();
		struct vfsmount *mnt = vfs_kern_mount(get_fs_type("tmpfs"), 0, "bench", nullptr);
		struct dentry *root = mnt->mnt_root;
		struct dentry *d = d_alloc_name(root, "file");
		d_rehash(d);
		d_inode(root)->i_op->create(d_inode(root), d, 0644, true);
		file_path = {mnt, d};
		host_file = "/dev/shm/ombri-security-bench-" + std::to_string(getpid());
		security_bench_host_make(host_file.c_str());
	});
}

void BM_vfs_getattr(benchmark::State &state)
{
	boot_once();
	struct kstat st;
	for (auto _ : state) {
		if (vfs_getattr(&file_path, &st, STATX_BASIC_STATS, AT_STATX_SYNC_AS_STAT)) {
			state.SkipWithError("getattr failed");
			break;
		}
		benchmark::DoNotOptimize(st.ino);
	}
}
BENCHMARK(BM_vfs_getattr)->Iterations(1000000);

void BM_host_fstatat(benchmark::State &state)
{
	boot_once();
	for (auto _ : state)
		benchmark::DoNotOptimize(security_bench_host_fstatat(host_file.c_str()));
	security_bench_host_remove(host_file.c_str());
}
BENCHMARK(BM_host_fstatat)->Iterations(1000000);

} // namespace

namespace {
const std::vector<bench_table::row> rows = {
	{"getattr through the security hooks (host fstatat)", "BM_vfs_getattr/iterations:1000000",
	 "BM_host_fstatat/iterations:1000000", bench_table::clock_kind::real},
};
} // namespace

int main(int argc, char **argv)
{
	return bench_table::run(argc, argv, rows);
}
