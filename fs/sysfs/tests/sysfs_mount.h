// A sysfs mount for host tests, made by the kernel as the boot's would be, and files of
// objects opened through it.
#pragma once

#include "../../kernfs/tests/kernfs_fixture.h"
#include "../../tests/mount_paths.h"

#include <string>

#include <ombri/file.h>
#include <ombri/kobject.h>
#include <ombri/sysfs.h>

struct sysfs_mount : vfs_test::mount_paths {
	using mount_paths::open;
	using mount_paths::read;
	using mount_paths::write;

	sysfs_mount()
	{
		struct file_system_type *type = get_fs_type("sysfs");
		EXPECT_NE(type, nullptr);
		struct fs_context *fc = fs_context_for_mount(type, SB_KERNMOUNT);
		EXPECT_FALSE(IS_ERR(fc));
		mnt = fc_mount(fc);
		put_fs_context(fc);
		EXPECT_FALSE(IS_ERR(mnt));
		mnt->mnt_flags |= MNT_INTERNAL;
		put_filesystem(type);
	}
	~sysfs_mount()
	{
		flush_delayed_fput();
		mntput(mnt);
	}
	// The name may be a path below the object's directory ("power/control").
	struct file *open(struct kobject *kobj, const char *name, int flags)
	{
		struct kernfs_node *kn = kernfs_walk_and_get(kobj->sd, name);
		if (!kn)
			return (struct file *)ERR_PTR(-ENOENT);
		struct dentry *dentry = kernfs_node_dentry(kn, mnt->mnt_sb);
		kernfs_put(kn);
		if (IS_ERR(dentry))
			return (struct file *)dentry;
		struct path path = {mnt, dentry};
		struct file *f = dentry_open(&path, flags, current_cred());
		dput(dentry);
		return f;
	}
	// A whole file's text from one open, or "error N" when the open or read fails.
	std::string read(struct kobject *kobj, const char *name)
	{
		struct file *f = open(kobj, name, O_RDONLY);
		if (IS_ERR(f))
			return "error " + std::to_string(PTR_ERR(f));
		static char buf[8192];
		loff_t pos = 0;
		ssize_t n = kernel_read(f, buf, sizeof(buf), &pos);
		fput(f);
		return n < 0 ? "error " + std::to_string(n) : std::string(buf, (size_t)n);
	}
	// One write of the text from offset 0: its result.
	ssize_t write(struct kobject *kobj, const char *name, const std::string &text)
	{
		struct file *f = open(kobj, name, O_WRONLY);
		if (IS_ERR(f))
			return PTR_ERR(f);
		loff_t pos = 0;
		ssize_t n = kernel_write(f, text.data(), text.size(), &pos);
		fput(f);
		return n;
	}
};

