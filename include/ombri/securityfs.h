/* securityfs: the file system in which security modules publish their control and status
 * files (mounted by user space at /sys/kernel/security). */
#ifndef OMBRI_SECURITYFS_H
#define OMBRI_SECURITYFS_H

#include <ombri/types.h>

struct dentry;
struct file_operations;
struct inode_operations;

#define SECURITYFS_MAGIC 0x73636673

__BEGIN_DECLS
/* Each returns the new entry or an error pointer; the entry stays until securityfs_remove. */
struct dentry *securityfs_create_file(const char *name, umode_t mode, struct dentry *parent, void *data,
				      const struct file_operations *fops);
struct dentry *securityfs_create_dir(const char *name, struct dentry *parent);
struct dentry *securityfs_create_symlink(const char *name, struct dentry *parent, const char *target,
					 const struct inode_operations *iops);
void securityfs_remove(struct dentry *dentry);
/* Start-up: the mount point under /sys/kernel, the file system and its "lsm" file. */
int securityfs_init(void);
__END_DECLS

#endif
