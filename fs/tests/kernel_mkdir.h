// A directory made by the kernel below dir, pinned as an in-memory file system pins it: the
// tests' and benchmarks' way to build a tree without the directory operations of a real
// file system.
#pragma once

#include <ombri/dcache.h>
#include <ombri/fs.h>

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
