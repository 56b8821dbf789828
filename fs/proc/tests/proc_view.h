/* In-kernel suites' view of a pseudo file system ("proc", "sysfs"): a private mount whose
 * files are read and written by path as a user's tools would. */
#ifndef FS_PROC_TESTS_PROC_VIEW_H
#define FS_PROC_TESTS_PROC_VIEW_H

#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/fs_context.h>
#include <ombri/mount.h>
#include <ombri/kernel.h>
#include <ombri/string.h>

namespace proc_ktest {

inline bool contains(const char *text, const char *what)
{
	size_t n = strlen(what);
	for (; *text; text++)
		if (!strncmp(text, what, n))
			return true;
	return false;
}

struct proc_view {
	struct vfsmount *mnt = nullptr;
	explicit proc_view(const char *fs = "proc")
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
	~proc_view()
	{
		if (mnt)
			kern_unmount(mnt);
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
	// Writes text to a file from its start, as one write; what the write returned.
	long write(const char *path, const char *text)
	{
		struct file *f = file_open_root(mnt->mnt_root, mnt, path, O_WRONLY, 0);
		if (IS_ERR(f))
			return PTR_ERR(f);
		loff_t pos = 0;
		ssize_t n = kernel_write(f, text, strlen(text), &pos);
		fput(f);
		return (long)n;
	}
};

} // namespace proc_ktest

#endif
