/* The mount context of pseudo file systems: one superblock, never mounted by users. */
#ifndef OMBRI_PSEUDO_FS_H
#define OMBRI_PSEUDO_FS_H

#include <ombri/fs.h>
#include <ombri/fs_context.h>

struct xattr_handler;

struct pseudo_fs_context {
	const struct super_operations *ops;
	const struct xattr_handler **xattr;
	const struct dentry_operations *dops;
	unsigned long magic;
};

__BEGIN_DECLS
struct pseudo_fs_context *init_pseudo(struct fs_context *fc, unsigned long magic);
__END_DECLS

#endif
