// A directory made by the kernel below dir, pinned as an in-memory file system pins it: the
// tests' and benchmarks' way to build a tree without the directory operations of a real
// file system.
#pragma once

#include <ombri/dcache.h>
#include <ombri/fs.h>
#include <ombri/fs_struct.h>
#include <ombri/string.h>
#include <ombri/task.h>

inline struct dentry *kernel_mkdir(struct dentry *dir, const char *name)
{
	struct dentry *d = d_alloc_name(dir, name);
	struct inode *inode = new_inode(dir->d_sb);
	inode->i_ino = get_next_ino();
	inode->i_mode = S_IFDIR | 0755;
	inode->i_op = &simple_dir_inode_operations;
	set_nlink(inode, 2);
	d_add(d, inode);
	return d;
}

// A directory in the first root (rootfs keeps what the kernel puts there), made the first
// time it is asked for; the caller gets a reference.
inline struct dentry *root_dir(const char *name)
{
	struct path root;
	get_fs_root(current->fs, &root);
	struct qstr q = QSTR_INIT(name, (unsigned)strlen(name));
	struct dentry *d = d_hash_and_lookup(root.dentry, &q);
	if (!d)
		d = dget(kernel_mkdir(root.dentry, name));
	path_put(&root);
	return d;
}

// An empty regular file below dir, pinned the same way: something to mount a file onto.
inline struct dentry *kernel_mkfile(struct dentry *dir, const char *name)
{
	struct dentry *d = d_alloc_name(dir, name);
	struct inode *inode = new_inode(dir->d_sb);
	inode->i_ino = get_next_ino();
	inode->i_mode = S_IFREG | 0644;
	d_add(d, inode);
	return d;
}
