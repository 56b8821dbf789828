// Initramfs regions as a boot loader may hand them over: each input is unpacked into a
// fresh in-memory file system that the fuzzing thread takes as its root. Whatever the bytes,
// the unpacker answers with nothing or one of its messages (or the decompressor's), leaves
// no descriptor open, and once the file system is gone, every object and page it took is
// back.
#include <cstring>

#include "fuzz_kernel.h"

#include <ombri/err.h>
#include <ombri/fdtable.h>
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/fs_struct.h>
#include <ombri/initramfs.h>
#include <ombri/mount.h>
#include <ombri/rcupdate.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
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

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	host_workqueue_early();
	fuzz::boot_slab();
	fuzz::quiet_console();
	vfs_caches_init();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 1 << 16)
		return -1;
	fuzz::heap_watch watch;
	{
		struct vfsmount *mnt = vfs_kern_mount(get_fs_type("ramfs"), 0, "initramfs-fuzz", nullptr);
		FUZZ_CHECK(!IS_ERR(mnt));
		struct path saved_root, saved_pwd, root = {mnt, mnt->mnt_root};
		get_fs_root(current->fs, &saved_root);
		get_fs_pwd(current->fs, &saved_pwd);
		set_fs_root(current->fs, &root);
		set_fs_pwd(current->fs, &root);

		// The region in a buffer of exactly its size, so that a read past it is caught.
		char *region = (char *)malloc(size ? size : 1);
		memcpy(region, data, size);
		char *err = initramfs_unpack(region, size);
		FUZZ_CHECK_MSG(!err || known_message(err), "unexpected message \"%s\"", err);
		FUZZ_CHECK(lowest_free_fd() == 0);
		free(region);

		set_fs_root(current->fs, &saved_root);
		set_fs_pwd(current->fs, &saved_pwd);
		path_put(&saved_root);
		path_put(&saved_pwd);
		flush_delayed_fput();
		mntput(mnt);
		flush_delayed_fput();
		rcu_barrier();
	}
	watch.check();
	return 0;
}
