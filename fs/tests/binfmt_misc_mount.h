// The misc format's file system mounted inside the kernel, with its files opened by name,
// for the host test and the in-kernel suite. At the end every rule goes and the format is
// left switched on.
#pragma once

#include <ombri/binfmt_misc.h>
#include <ombri/cred.h>
#include <ombri/dcache.h>
#include <ombri/err.h>
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/fs_context.h>
#include <ombri/mount.h>
#include <ombri/namei.h>
#include <ombri/string.h>

struct misc_exec_mount {
	struct vfsmount *mnt = nullptr;

	misc_exec_mount()
	{
		struct fs_context *fc = fs_context_for_mount(&misc_exec_fs_type, SB_KERNMOUNT);
		if (IS_ERR(fc))
			return;
		mnt = fc_mount(fc);
		put_fs_context(fc);
		if (IS_ERR(mnt))
			mnt = nullptr;
		else
			mnt->mnt_flags |= MNT_INTERNAL;
	}
	~misc_exec_mount()
	{
		if (!mnt)
			return;
		write("status", "-1", 2);
		write("status", "1", 1);
		flush_delayed_fput();
		mntput(mnt);
	}
	struct file *open(const char *name, int flags)
	{
		struct dentry *root = mnt->mnt_root;
		inode_lock(root->d_inode);
		struct dentry *d = lookup_one_len(name, root, (int)strlen(name));
		inode_unlock(root->d_inode);
		if (IS_ERR(d))
			return (struct file *)d;
		struct file *f = (struct file *)ERR_PTR(-ENOENT);
		if (d->d_inode) {
			struct path path = {mnt, d};
			f = dentry_open(&path, flags, current_cred());
		}
		dput(d);
		return f;
	}
	// One write from offset 0: its result.
	ssize_t write(const char *name, const char *text, size_t len)
	{
		struct file *f = open(name, O_WRONLY);
		if (IS_ERR(f))
			return PTR_ERR(f);
		loff_t pos = 0;
		ssize_t n = kernel_write(f, text, len, &pos);
		__fput_sync(f);
		return n;
	}
	ssize_t write(const char *name, const char *text) { return write(name, text, strlen(text)); }
	// The file's text, NUL-terminated in buf: the read's result.
	ssize_t read(const char *name, char *buf, size_t size)
	{
		struct file *f = open(name, O_RDONLY);
		if (IS_ERR(f))
			return PTR_ERR(f);
		loff_t pos = 0;
		ssize_t n = kernel_read(f, buf, size - 1, &pos);
		buf[n > 0 ? n : 0] = 0;
		__fput_sync(f);
		return n;
	}
};
