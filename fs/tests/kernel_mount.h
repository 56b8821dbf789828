// For in-kernel suites: a file system mounted inside the kernel, its files opened by path
// from the mount's root and read or written as a user's tools would.
#pragma once

#include <ombri/err.h>
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/fs_context.h>
#include <ombri/kernel.h>
#include <ombri/mount.h>

struct kernel_mount {
	struct vfsmount *mnt = nullptr;
	explicit kernel_mount(const char *fs)
	{
		struct file_system_type *type = get_fs_type(fs);
		if (!type)
			return;
		struct fs_context *fc = fs_context_for_mount(type, SB_KERNMOUNT);
		put_filesystem(type);
		if (IS_ERR(fc))
			return;
		struct vfsmount *m = fc_mount(fc);
		put_fs_context(fc);
		if (!IS_ERR(m))
			mnt = m;
	}
	~kernel_mount()
	{
		if (mnt)
			kern_unmount(mnt);
	}
	// One write of len bytes from offset 0: its result.
	long write(const char *path, const char *text, size_t len)
	{
		struct file *f = file_open_root(mnt->mnt_root, mnt, path, O_WRONLY, 0);
		if (IS_ERR(f))
			return PTR_ERR(f);
		loff_t pos = 0;
		ssize_t n = kernel_write(f, text, len, &pos);
		fput(f);
		return n;
	}
	// The whole text of a file read in pieces of `piece` bytes into buf; its length, or an
	// error.
	long read(const char *path, char *buf, size_t size, size_t piece = 4096)
	{
		struct file *f = file_open_root(mnt->mnt_root, mnt, path, O_RDONLY, 0);
		if (IS_ERR(f))
			return PTR_ERR(f);
		loff_t pos = 0;
		size_t used = 0;
		for (;;) {
			size_t want = min(piece, size - 1 - used);
			if (!want)
				break;
			ssize_t n = kernel_read(f, buf + used, want, &pos);
			if (n < 0) {
				fput(f);
				return n;
			}
			if (!n)
				break;
			used += (size_t)n;
		}
		buf[used] = '\0';
		fput(f);
		return (long)used;
	}
};
