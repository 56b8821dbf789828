// Initramfs regions as a boot loader may hand them over: each input is unpacked into a
// fresh in-memory file system that the fuzzing thread takes as its root. Whatever the bytes,
// the unpacker answers with nothing or one of its messages (or the decompressor's), leaves
// no descriptor open, and once the file system is gone, every object and page it took is
// back.
#include <cstdlib>
#include <cstring>

#include "fuzz_kernel.h"

#include <ombri/mman.h>
#include <ombri/err.h>
#include <ombri/fdtable.h>
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/fs_struct.h>
#include <ombri/initramfs.h>
#include <ombri/mount.h>
#include <ombri/namei.h>
#include <ombri/sprintf.h>
#include <uapi/ombri/fcntl.h>
#include <ombri/rcupdate.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/vmalloc.h>
#include <ombri/workqueue.h>
#include <asm/host.h>

namespace {

bool known_message(const char *m)
{
	static const char *const known[] = {
		"incorrect cpio method used: use -H newc option", "no cpio magic", "write error", "broken padding",
		"junk within compressed archive", "junk at the end of compressed archive", "decompressor failed",
		"invalid magic at start of compressed archive", "archive ends inside a file",
		"compression method bzip2 not configured", "compression method lzma not configured",
		"compression method xz not configured", "compression method lzo not configured",
		// The decompressors' own.
		"Not a gzip file", "header error", "read error", "uncompression error", "invalid header",
		"data corrupted", "Decoding failed", "chunk length is longer than allocated",
	};
	for (const char *k : known)
		if (!strcmp(m, k))
			return true;
	return false;
}

int lowest_free_fd()
{
	int fd = get_unused_fd_flags(0);
	if (fd >= 0)
		put_unused_fd((unsigned)fd);
	return fd;
}

} // namespace

namespace {

// Names of a directory's entries, as "dir/name".
struct listing {
	struct dir_context ctx;
	const char *dir;
	char names[64][300];
	int n;
	bool more;
};

int list_one(struct dir_context *ctx, const char *name, int len, loff_t, u64, unsigned)
{
	listing *l = container_of(ctx, listing, ctx);
	if ((len == 1 && name[0] == '.') || (len == 2 && name[0] == '.' && name[1] == '.'))
		return 0;
	if (l->n == 64) {
		l->more = true;
		return -EINVAL;
	}
	snprintf(l->names[l->n++], sizeof(l->names[0]), "%s/%.*s", l->dir, len, name);
	return 0;
}

// Removes everything below dir (names the unpacker made stay short enough: the walk itself
// refuses longer ones), so that the next input starts from an empty root.
void remove_below(const char *dir, int depth)
{
	FUZZ_CHECK(depth < 2100);
	listing *l = (listing *)kmalloc(sizeof(listing), GFP_KERNEL);
	FUZZ_CHECK(l);
	do {
		struct file *f = filp_open(dir, O_RDONLY | O_DIRECTORY, 0);
		if (IS_ERR(f))
			break;
		l->ctx.actor = list_one;
		l->ctx.pos = 0;
		l->dir = dir;
		l->n = 0;
		l->more = false;
		inode_lock_shared(file_inode(f));
		f->f_op->iterate_shared(f, &l->ctx);
		inode_unlock_shared(file_inode(f));
		fput(f);
		for (int i = 0; i < l->n; i++) {
			struct path p;
			if (kern_path(l->names[i], 0, &p))
				continue;
			bool is_dir = d_is_dir(p.dentry);
			path_put(&p);
			if (is_dir) {
				remove_below(l->names[i], depth + 1);
				FUZZ_CHECK(do_rmdir(AT_FDCWD, l->names[i]) == 0);
			} else {
				FUZZ_CHECK(do_unlinkat(AT_FDCWD, getname_kernel(l->names[i])) == 0);
			}
		}
	} while (l->more || l->n);
	kfree(l);
}

struct vfsmount *fuzz_mnt;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	host_workqueue_early();
	fuzz::boot_slab();
	fuzz::quiet_console();
	// The commit charge that tmpfs pages are counted in, as the boot sets it up first.
	mmap_init();
	vfs_caches_init();
	// LZ4's windows come from vmalloc: map the largest once, so that later inputs reuse the
	// same ranges and records; lazily freed ranges are purged after each input.
	for (int i = 0; i < 2; i++) {
		vfree(vmalloc((16 << 20) + (1 << 20)));
		vm_unmap_aliases();
	}
	// The unpacker runs in the init thread while it is still a kernel thread: its last file
	// puts go to the delayed list that the boot flushes.
	current->flags |= PF_KTHREAD;
	// One file system for the whole run: its records are made once, and each input's files
	// are removed after it.
	fuzz_mnt = vfs_kern_mount(get_fs_type("rootfs"), 0, "initramfs-fuzz", nullptr);
	FUZZ_CHECK(!IS_ERR(fuzz_mnt));
	struct path root = {fuzz_mnt, fuzz_mnt->mnt_root};
	set_fs_root(current->fs, &root);
	set_fs_pwd(current->fs, &root);
	// What the first walk of the root makes once and keeps.
	u64 saved = current->thread_info.addr_limit;
	current->thread_info.addr_limit = KERNEL_DS;
	remove_below("/", 0);
	current->thread_info.addr_limit = saved;
	flush_delayed_fput();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 1 << 16)
		return -1;
	fuzz::heap_watch watch;
	{
		// The region in a buffer of exactly its size, so that a read past it is caught.
		char *region = (char *)malloc(size ? size : 1);
		memcpy(region, data, size);
		char *err = initramfs_unpack(region, size);
		FUZZ_CHECK_MSG(!err || known_message(err), "unexpected message \"%s\"", err);
		FUZZ_CHECK(lowest_free_fd() == 0);
		free(region);
		flush_delayed_fput();
		u64 saved = current->thread_info.addr_limit;
		current->thread_info.addr_limit = KERNEL_DS;
		remove_below("/", 0);
		current->thread_info.addr_limit = saved;
		flush_delayed_fput();
		rcu_barrier();
		vm_unmap_aliases();
	}
	watch.check();
	return 0;
}
