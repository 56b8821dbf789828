/* Ramfs: files that live only in the page cache, never written back nor evicted. */
#ifndef OMBRI_RAMFS_H
#define OMBRI_RAMFS_H

#include <ombri/fs.h>

struct fs_context;
struct fs_parameter_description;

#define RAMFS_MAGIC 0x858458f6

__BEGIN_DECLS
struct inode *ramfs_get_inode(struct super_block *sb, const struct inode *dir, umode_t mode, dev_t dev);
int ramfs_init_fs_context(struct fs_context *fc);
void init_rootfs(void);
/* Whether "rootfs" is a tmpfs instance (else ramfs): decided once, from the root options. */
extern bool rootfs_is_tmpfs;
void rootfs_decide_type(void);
int rootfs_make_context(struct fs_context *fc);
/* Registers the "ramfs" type (at the fs level at boot). */
int init_ramfs_fs(void);
void ramfs_kill_sb(struct super_block *sb);
extern const struct fs_parameter_description ramfs_fs_parameters;
extern const struct file_operations ramfs_file_operations;
extern const struct inode_operations ramfs_file_inode_operations;
__END_DECLS

#endif
