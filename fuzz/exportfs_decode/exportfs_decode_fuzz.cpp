// File handles as they come back from a disk (an overlay's index and origin attributes):
// type, length and words from the input, decoded against a tmpfs tree of directories and
// files (some renamed, some unlinked) and against a tree whose dentries the cache has let
// go (so decoding must reconnect), with and without an acceptable callback. Whatever the
// handle, decoding answers -ESTALE, -ENOMEM or a referenced dentry of that super block,
// connected when the callback asked for it, and leaves no reference behind.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fuzz_kernel.h"
#include "../../fs/exportfs/tests/exptest_fs.h"

#include <ombri/backing-dev.h>
#include <ombri/dcache.h>
#include <ombri/errno.h>
#include <ombri/exportfs.h>
#include <ombri/file.h>
#include <ombri/task_work.h>
#include <ombri/fs.h>
#include <ombri/fs_context.h>
#include <ombri/mman.h>
#include <ombri/mount.h>
#include <ombri/namei.h>
#include <ombri/pagemap.h>
#include <ombri/rcupdate.h>
#include <ombri/shmem_fs.h>
#include <ombri/workqueue.h>
#include <asm/host.h>

namespace {

struct vfsmount *tmpfs_mnt, *lost_mnt;
export_test::table lost_table;
std::vector<struct dentry *> kept;      // tmpfs dentries whose counts must not move
std::vector<std::vector<u32>> handles;  // real handles, live and stale, for the input to pick

struct dentry *entry(struct dentry *dir, const char *name)
{
	struct dentry *d = d_alloc_name(dir, name);
	FUZZ_CHECK(d);
	d_rehash(d);
	return d;
}

void remember(struct dentry *d, int connectable)
{
	struct fid fid = {};
	int len = 5;
	int type = exportfs_encode_fh(d, &fid, &len, connectable);
	std::vector<u32> h = {(u32)type, (u32)len};
	for (int i = 0; i < len && i < 5; i++)
		h.push_back(fid.raw[i]);
	handles.push_back(h);
}

struct dentry *mkdir_in(struct dentry *dir, const char *name)
{
	struct dentry *d = entry(dir, name);
	FUZZ_CHECK(d_inode(dir)->i_op->mkdir(d_inode(dir), d, 0755) == 0);
	return d;
}

struct dentry *create_in(struct dentry *dir, const char *name)
{
	struct dentry *d = entry(dir, name);
	FUZZ_CHECK(d_inode(dir)->i_op->create(d_inode(dir), d, 0644, true) == 0);
	return d;
}

void build_tmpfs()
{
	tmpfs_mnt = vfs_kern_mount(get_fs_type("tmpfs"), 0, "fuzz", nullptr);
	FUZZ_CHECK(!IS_ERR(tmpfs_mnt));
	struct dentry *root = tmpfs_mnt->mnt_root;
	struct dentry *a = mkdir_in(root, "a"), *b = mkdir_in(a, "b"), *c = mkdir_in(root, "c");
	struct dentry *f = create_in(b, "f"), *g = create_in(a, "g");
	for (struct dentry *d : {a, b, c, f, g}) {
		remember(d, 0);
		remember(d, 1);
	}
	// Renamed: b moves below c, as "moved".
	struct dentry *moved = entry(c, "moved");
	lock_rename(c, a);
	FUZZ_CHECK(vfs_rename(d_inode(a), b, d_inode(c), moved, nullptr, 0) == 0);
	unlock_rename(c, a);
	dput(moved);
	// Unlinked: g goes, its handle stays.
	struct dentry *gone = create_in(c, "gone");
	remember(gone, 1);
	FUZZ_CHECK(d_inode(c)->i_op->unlink(d_inode(c), gone) == 0);
	d_delete(gone);
	dput(gone);
	for (struct dentry *d : {root, a, b, c, f, g})
		kept.push_back(d);
}

// Root 1 holds "a" (2) with "d" (3), file "f" (5) and, below d, "e" (4) with file "h" (6);
// "r" (7) was renamed from "old" after its handle was made, "u" (8) unlinked.
void build_lost()
{
	lost_table.nodes = {{1, 1, "", true},   {2, 1, "a", true},  {3, 2, "d", true},  {4, 3, "e", true},
			    {5, 2, "f", false}, {6, 4, "h", false}, {7, 1, "old", true}, {8, 2, "u", false}};
	export_test::the_table = &lost_table;
	struct fs_context *fc = fs_context_for_mount(&export_test::exptest_fs_type, 0);
	FUZZ_CHECK(!IS_ERR(fc));
	FUZZ_CHECK(vfs_get_tree(fc) == 0);
	up_write(&fc->root->d_sb->s_umount);
	lost_mnt = vfs_create_mount(fc);
	FUZZ_CHECK(!IS_ERR(lost_mnt));
	put_fs_context(fc);
	const std::vector<std::vector<const char *>> paths = {
		{"a"}, {"a", "d"}, {"a", "d", "e"}, {"a", "f"}, {"a", "d", "e", "h"}, {"old"}, {"a", "u"}};
	for (const auto &p : paths) {
		struct dentry *d = dget(lost_mnt->mnt_root);
		for (const char *name : p) {
			struct dentry *next = lookup_one_len_unlocked(name, d, (int)strlen(name));
			dput(d);
			FUZZ_CHECK(!IS_ERR(next) && d_really_is_positive(next));
			d = next;
		}
		remember(d, 0);
		remember(d, 1);
		dput(d); // the dentries go with their last use: every decode meets a lost tree
	}
	lost_table.edit(7)->name = "r";
	lost_table.edit(8)->parent = 99;
}

int accept_connected(void *context, struct dentry *d)
{
	++*(int *)context;
	return !(d->d_flags & DCACHE_DISCONNECTED);
}

void tmpfs_counts(std::vector<int> &out)
{
	out.clear();
	for (struct dentry *d : kept)
		out.push_back((int)d_count(d));
}

bool lost_tree_empty() { return list_empty(&lost_mnt->mnt_root->d_subdirs); }

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	host_workqueue_early();
	fuzz::boot_slab();
	fuzz::quiet_console();
	vfs_caches_init();
	mmap_init();
	pagecache_init();
	FUZZ_CHECK(default_bdi_init() == 0);
	build_tmpfs();
	build_lost();
	rcu_barrier();
	FUZZ_CHECK(lost_tree_empty());
	return 0;
}

// Input: flags (bit 0: the lost tree, bit 1: an acceptable callback, bit 2: start from a
// real handle picked by the next byte), then the type, the length in words and the words;
// with bit 2, the words given replace the handle's from the start.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 3 || size > 64)
		return -1;
	const uint8_t flags = data[0];
	struct vfsmount *mnt = (flags & 1) ? lost_mnt : tmpfs_mnt;
	size_t at = 1;
	struct fid fid;
	memset(&fid, 0, sizeof(fid));
	int type = data[at++];
	int len = data[at++] % 8;
	if (flags & 4) {
		if (at >= size)
			return -1;
		const std::vector<u32> &h = handles[data[at++] % handles.size()];
		type = (int)h[0];
		len = (int)h[1];
		for (size_t i = 2; i < h.size(); i++)
			fid.raw[i - 2] = h[i];
	}
	size_t words = (size - at) / 4;
	if (words > 5)
		words = 5;
	memcpy(fid.raw, data + at, words * 4);
	if (len > 5)
		len = 5; // the handle's buffer: its length never runs past it

	std::vector<int> before, after;
	tmpfs_counts(before);
	fuzz::heap_watch watch;
	{
		int calls = 0;
		bool want_connected = flags & 2;
		struct dentry *d = exportfs_decode_fh(mnt, &fid, len, type, want_connected ? accept_connected : nullptr, &calls);
		if (IS_ERR(d)) {
			FUZZ_CHECK_MSG(PTR_ERR(d) == -ESTALE || PTR_ERR(d) == -ENOMEM, "err %ld", PTR_ERR(d));
		} else {
			FUZZ_CHECK(d != nullptr);
			FUZZ_CHECK(d->d_sb == mnt->mnt_sb);
			FUZZ_CHECK(d_count(d) > 0 && d_really_is_positive(d));
			FUZZ_CHECK(!want_connected || !(d->d_flags & DCACHE_DISCONNECTED));
			dput(d);
		}
	}
	// The default name search opened a directory: its file goes with the task's work, as
	// at a return to user space.
	task_work_run();
	flush_delayed_fput();
	rcu_barrier();
	tmpfs_counts(after);
	FUZZ_CHECK(before == after);
	FUZZ_CHECK(lost_tree_empty());
	watch.check();
	return 0;
}
