// In-kernel suites that read proc's files: a private mount of "proc" and a file's whole
// text read through it by path.
#pragma once

#include <ombri/err.h>
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/fs_context.h>
#include <ombri/ktest.h>
#include <ombri/mount.h>
#include <uapi/ombri/fcntl.h>

namespace proc_ktest {

// A new mount of proc (released with mntput), or NULL.
inline struct vfsmount *mount_proc(struct ktest *t)
{
	struct file_system_type *type = get_fs_type("proc");
	KTEST_EXPECT(t, type != NULL);
	if (!type)
		return NULL;
	struct fs_context *fc = fs_context_for_mount(type, 0);
	put_filesystem(type);
	if (IS_ERR(fc))
		return NULL;
	struct vfsmount *mnt = fc_mount(fc);
	put_fs_context(fc);
	return IS_ERR(mnt) ? NULL : mnt;
}

// The file's text up to its end or size - 1 bytes (NUL-terminated in buf), or a negative
// error.
inline ssize_t read_text(struct vfsmount *mnt, const char *path, char *buf, size_t size)
{
	struct file *f = file_open_root(mnt->mnt_root, mnt, path, O_RDONLY, 0);
	if (IS_ERR(f))
		return PTR_ERR(f);
	loff_t pos = 0;
	size_t used = 0;
	ssize_t n;
	while ((n = kernel_read(f, buf + used, size - 1 - used, &pos)) > 0)
		used += (size_t)n;
	fput(f);
	buf[used] = '\0';
	return n < 0 ? n : (ssize_t)used;
}

} // namespace proc_ktest
