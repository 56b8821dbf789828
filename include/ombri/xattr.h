/* Extended attributes: named values on inodes, dispatched by name prefix to the handlers a
 * superblock lists in s_xattr, and the in-memory attribute list of in-memory file systems. */
#ifndef OMBRI_XATTR_H
#define OMBRI_XATTR_H

#include <ombri/types.h>
#include <ombri/list.h>
#include <ombri/spinlock.h>

struct dentry;
struct inode;

#define XATTR_CREATE 0x1
#define XATTR_REPLACE 0x2
#define XATTR_NOSECURITY 0x4 /* kernel-internal get: skip the permission and security checks */

#define XATTR_NAME_MAX 255
#define XATTR_SIZE_MAX 65536
#define XATTR_LIST_MAX 65536

#define XATTR_SECURITY_PREFIX "security."
#define XATTR_SECURITY_PREFIX_LEN (sizeof(XATTR_SECURITY_PREFIX) - 1)
#define XATTR_SYSTEM_PREFIX "system."
#define XATTR_SYSTEM_PREFIX_LEN (sizeof(XATTR_SYSTEM_PREFIX) - 1)
#define XATTR_TRUSTED_PREFIX "trusted."
#define XATTR_TRUSTED_PREFIX_LEN (sizeof(XATTR_TRUSTED_PREFIX) - 1)
#define XATTR_USER_PREFIX "user."
#define XATTR_USER_PREFIX_LEN (sizeof(XATTR_USER_PREFIX) - 1)
#define XATTR_NAME_POSIX_ACL_ACCESS "system.posix_acl_access"
#define XATTR_NAME_POSIX_ACL_DEFAULT "system.posix_acl_default"
#define XATTR_NAME_CAPS "security.capability"
#define XATTR_SEOMBRI_SUFFIX "seombri"
#define XATTR_NAME_SEOMBRI XATTR_SECURITY_PREFIX XATTR_SEOMBRI_SUFFIX

/* One attribute a new inode starts with (the security modules' labels). */
struct xattr {
	const char *name;
	void *value;
	size_t value_len;
};

struct xattr_handler {
	const char *name;   /* the one full name handled, or NULL */
	const char *prefix; /* the prefix handled, or NULL */
	int flags;          /* the file system's own */
	bool (*list)(struct dentry *dentry);
	int (*get)(const struct xattr_handler *handler, struct dentry *dentry, struct inode *inode, const char *name,
		   void *buffer, size_t size);
	int (*set)(const struct xattr_handler *handler, struct dentry *dentry, struct inode *inode, const char *name,
		   const void *buffer, size_t size, int flags);
};

static inline const char *xattr_prefix(const struct xattr_handler *handler)
{
	return handler->prefix ?: handler->name;
}

/* The in-memory list of attributes of one inode. */
struct simple_xattrs {
	struct list_head head;
	spinlock_t lock;
};

struct simple_xattr {
	struct list_head list;
	char *name;
	size_t size;
	char value[];
};

static inline void simple_xattrs_init(struct simple_xattrs *xattrs)
{
	INIT_LIST_HEAD(&xattrs->head);
	spin_lock_init(&xattrs->lock);
}

__BEGIN_DECLS
int __vfs_setxattr(struct dentry *dentry, struct inode *inode, const char *name, const void *value, size_t size,
		   int flags);
int __vfs_setxattr_noperm(struct dentry *dentry, const char *name, const void *value, size_t size, int flags);
int __vfs_setxattr_locked(struct dentry *dentry, const char *name, const void *value, size_t size, int flags,
			  struct inode **delegated_inode);
int vfs_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int flags);
ssize_t __vfs_getxattr(struct dentry *dentry, struct inode *inode, const char *name, void *value, size_t size,
		       int flags);
ssize_t vfs_getxattr(struct dentry *dentry, const char *name, void *value, size_t size);
ssize_t vfs_getxattr_alloc(struct dentry *dentry, const char *name, char **xattr_value, size_t xattr_size,
			   gfp_t flags);
ssize_t vfs_listxattr(struct dentry *dentry, char *list, size_t size);
int __vfs_removexattr(struct dentry *dentry, const char *name);
int __vfs_removexattr_locked(struct dentry *dentry, const char *name, struct inode **delegated_inode);
int vfs_removexattr(struct dentry *dentry, const char *name);
ssize_t generic_listxattr(struct dentry *dentry, char *buffer, size_t buffer_size);
const char *xattr_full_name(const struct xattr_handler *handler, const char *name);

struct simple_xattr *simple_xattr_alloc(const void *value, size_t size);
int simple_xattr_get(struct simple_xattrs *xattrs, const char *name, void *buffer, size_t size);
int simple_xattr_set(struct simple_xattrs *xattrs, const char *name, const void *value, size_t size, int flags);
ssize_t simple_xattr_list(struct inode *inode, struct simple_xattrs *xattrs, char *buffer, size_t size);
void simple_xattr_list_add(struct simple_xattrs *xattrs, struct simple_xattr *new_xattr);
/* Frees every record of the list (an inode that owns one calls it as the inode goes). */
void simple_xattrs_free(struct simple_xattrs *xattrs);
__END_DECLS

#endif
