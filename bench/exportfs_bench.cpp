// exportfs_decode_fh of a tmpfs handle (with the acceptable callback, as the overlay file
// system decodes) for a file eight directories deep, against kern_path of the same file's
// path; all dentries cached. Run: build/host/bench_exportfs. The ratio reads how much
// cheaper a handle is than the walk it stands in for.
#include "bench_table.h"
#include <mutex>
#include <string>

#include <asm/host.h>
#include <asm/host_mm.h>
#include <ombri/backing-dev.h>
#include <ombri/dcache.h>
#include <ombri/exportfs.h>
#include <ombri/fs.h>
#include <ombri/fs_struct.h>
#include <ombri/mman.h>
#include <ombri/mount.h>
#include <ombri/namei.h>
#include <ombri/pagemap.h>
#include <ombri/sched.h>
#include <ombri/slab.h>

namespace {

std::once_flag booted;
struct vfsmount *mnt;
struct fid handle;
int handle_len, handle_type;
const char kPath[] = "/d1/d2/d3/d4/d5/d6/d7/d8/file";

struct dentry *made(struct dentry *dir, const char *name, bool is_dir)
{
	struct dentry *d = d_alloc_name(dir, name);
	d_rehash(d);
	struct inode *di = d_inode(dir);
	int err = is_dir ? di->i_op->mkdir(di, d, 0755) : di->i_op->create(di, d, 0644, true);
	return err ? nullptr : d;
}

int accept_any(void *, struct dentry *d) { return 1; }

void boot_once()
{
	std::call_once(booted, [] {
		host_workqueue_early();
		host_mm_init(0x80000000, 256 << 20);
		kmem_cache_init();
		vfs_caches_init();
		mmap_init();
		pagecache_init();
		default_bdi_init();
		mnt = vfs_kern_mount(get_fs_type("tmpfs"), 0, "bench", nullptr);
		struct dentry *dir = dget(mnt->mnt_root);
		for (int i = 1; i <= 8; i++) {
			struct dentry *sub = made(dir, ("d" + std::to_string(i)).c_str(), true);
			dput(dir);
			dir = sub;
		}
		struct dentry *file = made(dir, "file", false);
		dput(dir);
		handle_len = 5;
		handle_type = exportfs_encode_fh(file, &handle, &handle_len, 0);
		dput(file);
		// The walk starts at the mount's root, as a process chrooted there would.
		struct path root = {mnt, mnt->mnt_root};
		set_fs_root(current->fs, &root);
		set_fs_pwd(current->fs, &root);
	});
}

void BM_exportfs_decode_fh(benchmark::State &state)
{
	boot_once();
	for (auto _ : state) {
		struct dentry *d = exportfs_decode_fh(mnt, &handle, handle_len, handle_type, accept_any, nullptr);
		if (IS_ERR(d)) {
			state.SkipWithError("decode failed");
			break;
		}
		dput(d);
	}
}
BENCHMARK(BM_exportfs_decode_fh);

void BM_kern_path(benchmark::State &state)
{
	boot_once();
	for (auto _ : state) {
		struct path p;
		if (kern_path(kPath, LOOKUP_FOLLOW, &p)) {
			state.SkipWithError("lookup failed");
			break;
		}
		path_put(&p);
	}
}
BENCHMARK(BM_kern_path);

} // namespace

namespace {
const std::vector<bench_table::row> rows = {
	{"file handle decode, 8 deep (kern_path)", "BM_exportfs_decode_fh", "BM_kern_path"},
};
} // namespace

int main(int argc, char **argv)
{
	return bench_table::run(argc, argv, rows);
}
