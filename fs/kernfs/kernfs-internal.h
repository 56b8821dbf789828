/* What the kernfs files share among themselves: the locks of the tree, the node caches,
 * the attribute record, the super block's record and the active-reference helpers. */
#ifndef FS_KERNFS_INTERNAL_H
#define FS_KERNFS_INTERNAL_H

#include <ombri/kernfs.h>
#include <ombri/fs.h>
#include <ombri/slab.h>
#include <ombri/spinlock.h>
#include <ombri/xattr.h>

/* Owner, times and extended attributes of a node, made the first time one of them is set
 * or asked for; most nodes never have one. */
struct kernfs_iattrs {
	kuid_t ia_uid;
	kgid_t ia_gid;
	struct timespec64 ia_atime;
	struct timespec64 ia_mtime;
	struct timespec64 ia_ctime;
	struct simple_xattrs xattrs;
};

/* One per mounted super block: which hierarchy and namespace tag it shows. */
struct kernfs_super_info {
	struct super_block *sb;
	struct kernfs_root *root;
	const void *ns;
	struct list_head node;
};

static inline struct kernfs_super_info *kernfs_info(struct super_block *sb)
{
	return static_cast<struct kernfs_super_info *>(sb->s_fs_info);
}

static inline struct kernfs_node *kernfs_dentry_node(struct dentry *dentry)
{
	return dentry->d_inode ? static_cast<struct kernfs_node *>(dentry->d_inode->i_private) : nullptr;
}

static inline bool kernfs_active(struct kernfs_node *kn) { return atomic_read(&kn->active) >= 0; }

static inline struct kernfs_node *kernfs_rb_node(struct rb_node *rb)
{
	return rb ? rb_entry(rb, struct kernfs_node, rb) : nullptr;
}

extern struct mutex kernfs_tree_mutex;
extern struct kmem_cache *kernfs_node_cache;
extern struct kmem_cache *kernfs_iattrs_cache;
extern const struct super_operations kernfs_sb_ops;
extern const struct inode_operations kernfs_dir_iops;
extern const struct inode_operations kernfs_file_iops;
extern const struct inode_operations kernfs_symlink_iops;
extern const struct file_operations kernfs_dir_fops;
extern const struct file_operations kernfs_file_fops;
extern const struct dentry_operations kernfs_dops;
extern const struct xattr_handler *kernfs_xattr_handlers[];

__BEGIN_DECLS
/* dir.cpp */
struct kernfs_node *kernfs_active_get(struct kernfs_node *kn);
void kernfs_active_put(struct kernfs_node *kn);
struct kernfs_node *kernfs_node_make(struct kernfs_node *parent, const char *name, umode_t mode, kuid_t uid,
				     kgid_t gid, unsigned int flags);
int kernfs_node_add(struct kernfs_node *kn);
struct kernfs_node *kernfs_child_find(struct kernfs_node *parent, const char *name, const void *ns);
struct kernfs_node *kernfs_node_by_ino_get(struct kernfs_root *root, unsigned int ino);
unsigned int kernfs_hash_name(const char *name, const void *ns);
struct kernfs_node *kernfs_leftmost_descendant(struct kernfs_node *pos);

/* inode.cpp */
struct kernfs_iattrs *kernfs_iattrs_get(struct kernfs_node *kn, bool alloc);
int kernfs_attr_apply(struct kernfs_node *kn, const struct iattr *iattr);
void kernfs_evict_inode(struct inode *inode);
int kernfs_iop_permission(struct inode *inode, int mask);
int kernfs_iop_setattr(struct dentry *dentry, struct iattr *iattr);
int kernfs_iop_getattr(const struct path *path, struct kstat *stat, u32 request_mask, unsigned int query_flags);
ssize_t kernfs_iop_listxattr(struct dentry *dentry, char *buf, size_t size);

/* file.cpp */
void kernfs_open_files_drain(struct kernfs_node *kn);

/* symlink.cpp */
int kernfs_link_target_text(struct kernfs_node *parent, struct kernfs_node *target, char *path);
__END_DECLS

#endif
