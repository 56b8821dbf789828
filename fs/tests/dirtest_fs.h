// "dirtest": an in-memory file system for host tests of the directory operations, built
// from the library's real operations (simple_lookup, link, unlink, rmdir, rename, the
// dentry-tree directory reading) with create, mknod, mkdir and symlink written as an
// in-memory file system writes them: every entry is pinned in the dentry cache by its
// creation, and devices and FIFOs get init_special_inode. Its superblock carries "user.",
// "trusted." and "security." handlers over one simple_xattrs list per inode.
// Mounted with mount(2) below the first root, at a directory of the test's choosing.
#pragma once

#include "vfs_fixture.h"
#include "kernel_mkdir.h"
#include "../../kernel/tests/cred_fixture.h"

#include <string>

#include <ombri/fs_struct.h>
#include <ombri/mount.h>
#include <ombri/namei.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/task.h>
#include <ombri/xattr.h>

namespace dirtest {

constexpr unsigned long kMagic = 0x44495254;

struct dirtest_inode {
	struct simple_xattrs xattrs;
	struct inode vfs_inode;
};

inline struct dirtest_inode *DIRTEST_I(struct inode *inode) { return container_of(inode, struct dirtest_inode, vfs_inode); }

inline struct inode *alloc_inode(struct super_block *sb)
{
	auto *di = (struct dirtest_inode *)kzalloc(sizeof(struct dirtest_inode), GFP_KERNEL);
	if (!di)
		return nullptr;
	simple_xattrs_init(&di->xattrs);
	inode_init_once(&di->vfs_inode);
	return &di->vfs_inode;
}

inline void free_inode(struct inode *inode)
{
	if (S_ISLNK(inode->i_mode))
		kfree(inode->i_link);
	simple_xattrs_free(&DIRTEST_I(inode)->xattrs);
	kfree(DIRTEST_I(inode));
}

inline const struct super_operations super_ops = {
	.alloc_inode = alloc_inode,
	.free_inode = free_inode,
	.drop_inode = generic_delete_inode,
	.statfs = simple_statfs,
};

inline ssize_t listxattr(struct dentry *dentry, char *buffer, size_t size)
{
	return simple_xattr_list(d_inode(dentry), &DIRTEST_I(d_inode(dentry))->xattrs, buffer, size);
}

extern const struct inode_operations dir_inode_ops;
inline const struct inode_operations file_inode_ops = {
	.setattr = simple_setattr,
	.getattr = simple_getattr,
	.listxattr = listxattr,
};
inline const struct inode_operations symlink_inode_ops = {
	.get_link = simple_get_link,
	.setattr = simple_setattr,
	.listxattr = listxattr,
};

inline struct inode *get_inode(struct super_block *sb, const struct inode *dir, umode_t mode, dev_t dev)
{
	struct inode *inode = new_inode(sb);
	if (!inode)
		return nullptr;
	inode->i_ino = get_next_ino();
	inode_init_owner(inode, dir, mode);
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
	inode->i_opflags |= IOP_XATTR;
	switch (mode & S_IFMT) {
	default:
		init_special_inode(inode, mode, dev);
		break;
	case S_IFREG:
		inode->i_op = &file_inode_ops;
		break;
	case S_IFDIR:
		inode->i_op = &dir_inode_ops;
		inode->i_fop = &simple_dir_operations;
		inc_nlink(inode);
		break;
	case S_IFLNK:
		inode->i_op = &symlink_inode_ops;
		break;
	}
	return inode;
}

inline int mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev)
{
	struct inode *inode = get_inode(dir->i_sb, dir, mode, dev);
	if (!inode)
		return -ENOSPC;
	d_instantiate(dentry, inode);
	dget(dentry); // pinned: the entry is the only record of the name
	dir->i_mtime = dir->i_ctime = current_time(dir);
	return 0;
}
inline int mkdir(struct inode *dir, struct dentry *dentry, umode_t mode)
{
	int retval = mknod(dir, dentry, mode | S_IFDIR, 0);
	if (!retval)
		inc_nlink(dir);
	return retval;
}
inline int create(struct inode *dir, struct dentry *dentry, umode_t mode, bool excl)
{
	return mknod(dir, dentry, mode | S_IFREG, 0);
}
inline int symlink(struct inode *dir, struct dentry *dentry, const char *symname)
{
	struct inode *inode = get_inode(dir->i_sb, dir, S_IFLNK | S_IRWXUGO, 0);
	if (!inode)
		return -ENOSPC;
	inode->i_link = kstrdup(symname, GFP_KERNEL);
	if (!inode->i_link) {
		iput(inode);
		return -ENOMEM;
	}
	i_size_write(inode, (loff_t)strlen(symname));
	d_instantiate(dentry, inode);
	dget(dentry);
	dir->i_mtime = dir->i_ctime = current_time(dir);
	return 0;
}
inline int tmpfile(struct inode *dir, struct dentry *dentry, umode_t mode)
{
	struct inode *inode = get_inode(dir->i_sb, dir, mode, 0);
	if (!inode)
		return -ENOSPC;
	d_tmpfile(dentry, inode);
	return 0;
}

inline const struct inode_operations dir_inode_ops = {
	.lookup = simple_lookup,
	.create = create,
	.link = simple_link,
	.unlink = simple_unlink,
	.symlink = symlink,
	.mkdir = mkdir,
	.rmdir = simple_rmdir,
	.mknod = mknod,
	.rename = simple_rename,
	.setattr = simple_setattr,
	.listxattr = listxattr,
	.tmpfile = tmpfile,
};

inline int xattr_get(const struct xattr_handler *handler, struct dentry *dentry, struct inode *inode,
		     const char *name, void *buffer, size_t size)
{
	return simple_xattr_get(&DIRTEST_I(inode)->xattrs, xattr_full_name(handler, name), buffer, size);
}
inline int xattr_set(const struct xattr_handler *handler, struct dentry *dentry, struct inode *inode,
		     const char *name, const void *value, size_t size, int flags)
{
	return simple_xattr_set(&DIRTEST_I(inode)->xattrs, xattr_full_name(handler, name), value, size, flags);
}
inline const struct xattr_handler user_handler = {.prefix = XATTR_USER_PREFIX, .get = xattr_get, .set = xattr_set};
inline const struct xattr_handler trusted_handler = {.prefix = XATTR_TRUSTED_PREFIX, .get = xattr_get, .set = xattr_set};
inline const struct xattr_handler security_handler = {.prefix = XATTR_SECURITY_PREFIX, .get = xattr_get, .set = xattr_set};
inline const struct xattr_handler *const xattr_handlers[] = {&user_handler, &trusted_handler, &security_handler,
							     nullptr};

inline int fill_super(struct super_block *sb, struct fs_context *fc)
{
	sb->s_maxbytes = 0x7fffffffffffffffLL;
	sb->s_blocksize = 4096;
	sb->s_blocksize_bits = 12;
	sb->s_magic = kMagic;
	sb->s_op = &super_ops;
	sb->s_xattr = (const void *const *)xattr_handlers;
	sb->s_time_gran = 1;
	struct inode *inode = get_inode(sb, nullptr, S_IFDIR | 0755, 0);
	sb->s_root = d_make_root(inode);
	return sb->s_root ? 0 : -ENOMEM;
}
inline int get_tree(struct fs_context *fc) { return get_tree_nodev(fc, fill_super); }
inline const struct fs_context_operations context_ops = {
	.get_tree = get_tree,
};
inline int init_fs_context(struct fs_context *fc)
{
	fc->ops = &context_ops;
	return 0;
}
inline struct file_system_type fs_type = {
	.name = "dirtest",
	.init_fs_context = init_fs_context,
	.kill_sb = kill_litter_super,
};

// One instance mounted at /name for the life of the object, with user memory for the calls'
// arguments; the calls run as root unless a case says otherwise.
struct mounted {
	cred_test::user_memory um;
	std::string where;

	explicit mounted(const char *name) : where(std::string("/") + name)
	{
		static bool registered;
		if (!registered) {
			registered = true;
			EXPECT_EQ(register_filesystem(&fs_type), 0);
		}
		cred_test::boot_once();
		dput(root_dir(name));
		EXPECT_EQ(ksys_mount(um.str("none"), um.str(where.c_str()), um.str("dirtest"), 0, nullptr), 0);
	}
	~mounted()
	{
		cred_test::become(0, 0);
		EXPECT_EQ(ksys_umount(um.str(where.c_str()), 0), 0);
	}
	// A user string of the path below the mount.
	char *p(const std::string &rel) { return um.str((where + "/" + rel).c_str()); }
	// The inode at rel, or nullptr; the reference is dropped (entries are pinned).
	struct inode *inode(const std::string &rel, unsigned int lookup_flags = 0)
	{
		struct path path;
		if (kern_path((where + "/" + rel).c_str(), lookup_flags, &path))
			return nullptr;
		struct inode *i = path.dentry->d_inode;
		path_put(&path);
		return i;
	}
};

} // namespace dirtest
