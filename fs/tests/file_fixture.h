// Open files in host tests: a task-private descriptor table for a block, and files on a
// mounted library file system whose operations a test supplies.
#pragma once

#include "vfs_fixture.h"

#include <ombri/fdtable.h>
#include <ombri/file.h>
#include <ombri/mount.h>
#include <ombri/sched.h>
#include <ombri/signal_struct.h>
#include <uapi/ombri/resource.h>

namespace file_test {

// The kernel task gets a descriptor table of its own (kernel threads share the boot
// task's), with RLIMIT_NOFILE at nofile; at the end the table is put and every release the
// task deferred has run.
class own_files {
public:
	explicit own_files(unsigned long nofile = 1024) : saved_rlim_(current->signal->rlim[RLIMIT_NOFILE])
	{
		int err;
		struct files_struct *empty = dup_fd(&init_files, &err);
		EXPECT_NE(empty, nullptr);
		saved_ = current->files;
		task_lock(current);
		current->files = empty;
		task_unlock(current);
		current->signal->rlim[RLIMIT_NOFILE] = {nofile, nofile};
	}
	~own_files()
	{
		task_lock(current);
		struct files_struct *mine = current->files;
		current->files = saved_;
		task_unlock(current);
		if (mine)
			put_files_struct(mine);
		flush_delayed_fput();
		current->signal->rlim[RLIMIT_NOFILE] = saved_rlim_;
	}
	struct files_struct *files() const { return current->files; }
	struct fdtable *fdt() const { return files_fdtable(current->files); }

private:
	struct files_struct *saved_;
	struct rlimit saved_rlim_;
};

// A libtest instance with a mount of its own (released at once by its last mntput) and
// one regular inode on which pseudo files are opened.
struct pseudo_files {
	vfs_test::libtest fs;
	struct vfsmount *mnt = nullptr;
	struct inode *inode = nullptr;

	pseudo_files()
	{
		mnt = vfs_create_mount(fs.fc);
		EXPECT_FALSE(IS_ERR(mnt));
		mnt->mnt_flags |= MNT_INTERNAL;
		inode = fs.make_inode(S_IFREG | 0644);
	}
	~pseudo_files()
	{
		flush_delayed_fput();
		iput(inode);
		mntput(mnt);
	}
	struct file *open(const struct file_operations *fops, int flags = O_RDWR)
	{
		ihold(inode);
		struct file *f = alloc_file_pseudo(inode, mnt, "test", flags, fops);
		EXPECT_FALSE(IS_ERR(f));
		return f;
	}
	// A descriptor for a new file.
	int install(const struct file_operations *fops, unsigned int flags = 0)
	{
		int fd = get_unused_fd_flags(flags);
		if (fd >= 0)
			fd_install((unsigned int)fd, open(fops));
		return fd;
	}
};

inline const struct file_operations plain_fops = {};

} // namespace file_test
