/* What the two halves of tmpfs share: the mount and inode side (shmem_fs.cpp) and the
 * data side (shmem.cpp). */
#ifndef MM_SHMEM_INTERNAL_H
#define MM_SHMEM_INTERNAL_H

#include <ombri/shmem_fs.h>
#include <ombri/mutex.h>

struct dentry;
struct export_operations;
struct iattr;
struct xattr_handler;
struct kstat;
struct path;

__BEGIN_DECLS
/* The files that may have pages in swap, and the mutex that guards the list and orders
 * write-out against swapoff and eviction */
extern struct list_head shmem_swaplist;
extern struct mutex shmem_swaplist_mutex;
/* A new inode on sb (NULL when a limit on inodes is reached); flags: VM_NORESERVE */
struct inode *shmem_get_inode(struct super_block *sb, const struct inode *dir, umode_t mode, dev_t dev,
			      unsigned long flags);
/* Takes [lstart, lend] out of the file; with unfalloc only pages fallocate left unwritten */
void shmem_undo_range(struct inode *inode, loff_t lstart, loff_t lend, bool unfalloc);
/* Gives back the commit charge a file without VM_NORESERVE holds for its size */
void shmem_release_size_charge(struct inode *inode);
int shmem_setattr(struct dentry *dentry, struct iattr *attr);
int shmem_getattr(const struct path *path, struct kstat *stat, u32 request_mask, unsigned int query_flags);
/* Attributes and file handles (shmem_xattr.cpp) */
extern const struct xattr_handler *const shmem_xattr_handlers[];
struct xattr;
int shmem_initxattrs(struct inode *inode, const struct xattr *xattr_array, void *fs_info);
extern const struct export_operations shmem_export_ops;
ssize_t shmem_listxattr(struct dentry *dentry, char *buffer, size_t size);
__END_DECLS

#endif
