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

// ---- a small file system for open and I/O tests ----
//
// Regular files keep their bytes here (past the stored bytes and up to i_size they read as
// zeros, so a sparse 3 GiB file costs nothing); directories create regular files and
// temporary files; setattr applies what it is asked (callers run as root or test the
// checks made before it).
#include <map>
#include <string>
#include <ombri/cred.h>
#include <ombri/uaccess.h>

namespace file_test {

inline std::map<const struct inode *, std::string> tfs_bytes;

inline ssize_t tfs_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	struct inode *inode = file_inode(file);
	std::string &d = tfs_bytes[inode];
	loff_t size = i_size_read(inode);
	if (*ppos >= size)
		return 0;
	size_t n = (size_t)std::min<loff_t>((loff_t)count, size - *ppos);
	std::string chunk(n, '\0');
	if ((size_t)*ppos < d.size())
		d.copy(chunk.data(), n, (size_t)*ppos);
	if (copy_to_user(buf, chunk.data(), n))
		return -EFAULT;
	*ppos += (loff_t)n;
	return (ssize_t)n;
}

inline ssize_t tfs_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	struct inode *inode = file_inode(file);
	std::string &d = tfs_bytes[inode];
	loff_t pos = (file->f_flags & O_APPEND) ? i_size_read(inode) : *ppos;
	if (pos + (loff_t)count > (16 << 20))
		return -EFBIG;
	if (d.size() < (size_t)pos + count)
		d.resize((size_t)pos + count);
	if (copy_from_user(d.data() + pos, buf, count))
		return -EFAULT;
	*ppos = pos + (loff_t)count;
	if (*ppos > i_size_read(inode))
		i_size_write(inode, *ppos);
	return (ssize_t)count;
}

inline int tfs_setattr(struct dentry *dentry, struct iattr *attr)
{
	struct inode *inode = dentry->d_inode;
	if (attr->ia_valid & ATTR_SIZE) {
		i_size_write(inode, attr->ia_size);
		std::string &d = tfs_bytes[inode];
		if (d.size() > (size_t)attr->ia_size)
			d.resize((size_t)attr->ia_size);
	}
	if (attr->ia_valid & ATTR_MODE)
		inode->i_mode = attr->ia_mode;
	if (attr->ia_valid & ATTR_UID)
		inode->i_uid = attr->ia_uid;
	if (attr->ia_valid & ATTR_GID)
		inode->i_gid = attr->ia_gid;
	if (attr->ia_valid & ATTR_MTIME)
		inode->i_mtime = attr->ia_mtime;
	if (attr->ia_valid & ATTR_CTIME)
		inode->i_ctime = attr->ia_ctime;
	return 0;
}

inline const struct file_operations tfs_fops = {
	.llseek = generic_file_llseek,
	.read = tfs_read,
	.write = tfs_write,
	.open = generic_file_open,
};
inline const struct inode_operations tfs_file_iops = {.setattr = tfs_setattr};

inline struct inode *tfs_new_inode(struct super_block *sb, umode_t mode)
{
	struct inode *inode = new_inode(sb);
	inode->i_ino = get_next_ino();
	inode->i_mode = mode;
	inode->i_uid = current_fsuid();
	inode->i_gid = current_fsgid();
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
	inode->i_op = &tfs_file_iops;
	inode->i_fop = &tfs_fops;
	return inode;
}

inline int tfs_create(struct inode *dir, struct dentry *dentry, umode_t mode, bool excl)
{
	d_instantiate(dentry, tfs_new_inode(dir->i_sb, mode));
	dget(dentry); // pinned, as an in-memory file system pins its entries
	return 0;
}

inline int tfs_tmpfile(struct inode *dir, struct dentry *dentry, umode_t mode)
{
	struct inode *inode = tfs_new_inode(dir->i_sb, mode);
	clear_nlink(inode);
	d_instantiate(dentry, inode);
	return 0;
}

inline const struct inode_operations tfs_dir_iops = {
	.lookup = simple_lookup,
	.create = tfs_create,
	.link = simple_link,
	.unlink = simple_unlink,
	.rmdir = simple_rmdir,
	.setattr = tfs_setattr,
	.tmpfile = tfs_tmpfile,
};

// The file system mounted (not grafted anywhere: walks start from a descriptor of its root).
struct tfs : pseudo_files {
	tfs()
	{
		fs.root->d_inode->i_op = &tfs_dir_iops;
		fs.root->d_inode->i_fop = &simple_dir_operations;
		fs.root->d_inode->i_mode |= 0777;
	}
	~tfs()
	{
		flush_delayed_fput();
		tfs_bytes.clear();
	}
	// A descriptor of the root directory.
	int root_fd()
	{
		struct path p = {mnt, fs.root};
		struct file *f = dentry_open(&p, O_RDONLY | O_DIRECTORY, current_cred());
		EXPECT_FALSE(IS_ERR(f));
		int fd = get_unused_fd_flags(0);
		fd_install((unsigned int)fd, f);
		return fd;
	}
	struct dentry *dir(const char *name, umode_t mode = 0755, struct dentry *parent = nullptr)
	{
		struct dentry *d = fs.add(parent ? parent : fs.root, name, S_IFDIR | mode);
		d->d_inode->i_op = &tfs_dir_iops;
		d->d_inode->i_fop = &simple_dir_operations;
		return d;
	}
	struct inode *file(const char *name, umode_t mode = S_IFREG | 0644, const std::string &bytes = "",
			   struct dentry *parent = nullptr)
	{
		struct dentry *d = d_alloc_name(parent ? parent : fs.root, name);
		struct inode *inode = tfs_new_inode(fs.sb, mode);
		if (!S_ISREG(mode))
			inode->i_fop = &plain_fops;
		tfs_bytes[inode] = bytes;
		i_size_write(inode, (loff_t)bytes.size());
		d_add(d, inode);
		return inode;
	}
	struct inode *symlink(const char *name, const char *target)
	{
		return fs.add(fs.root, name, S_IFLNK | 0777, target)->d_inode;
	}
};

} // namespace file_test
