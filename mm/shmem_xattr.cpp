// tmpfs's extended attributes and file handles. Attributes live in each inode's in-memory
// list under the "security." and "trusted." name spaces; a handle is the inode's
// generation and 64-bit number, found again through the inode hash, into which an inode
// goes the first time a handle is made for it.
#include "shmem_internal.h"

#include <ombri/slab.h>
#include <ombri/kasprintf.h>
#include <ombri/dcache.h>
#include <ombri/exportfs.h>
#include <ombri/fs.h>
#include <ombri/spinlock.h>
#include <ombri/xattr.h>

static int shmem_xattr_handler_get(const struct xattr_handler *handler, struct dentry *unused, struct inode *inode,
				   const char *name, void *buffer, size_t size)
{
	return simple_xattr_get(&SHMEM_I(inode)->xattrs, xattr_full_name(handler, name), buffer, size);
}

static int shmem_xattr_handler_set(const struct xattr_handler *handler, struct dentry *unused, struct inode *inode,
				   const char *name, const void *value, size_t size, int flags)
{
	name = xattr_full_name(handler, name);
	return simple_xattr_set(&SHMEM_I(inode)->xattrs, name, value, size, flags);
}

static const struct xattr_handler shmem_security_xattr_handler = {
	.prefix = XATTR_SECURITY_PREFIX,
	.get = shmem_xattr_handler_get,
	.set = shmem_xattr_handler_set,
};

static const struct xattr_handler shmem_trusted_xattr_handler = {
	.prefix = XATTR_TRUSTED_PREFIX,
	.get = shmem_xattr_handler_get,
	.set = shmem_xattr_handler_set,
};

const struct xattr_handler *const shmem_xattr_handlers[] = {
	&shmem_security_xattr_handler,
	&shmem_trusted_xattr_handler,
	NULL,
};

// The security modules' labels of a new inode, stored as "security." attributes.
int shmem_initxattrs(struct inode *inode, const struct xattr *xattr_array, void *)
{
	for (const struct xattr *xattr = xattr_array; xattr->name; xattr++) {
		char *name = kasprintf(GFP_KERNEL, "%s%s", XATTR_SECURITY_PREFIX, xattr->name);
		if (!name)
			return -ENOMEM;
		int error = simple_xattr_set(&SHMEM_I(inode)->xattrs, name, xattr->value, xattr->value_len, XATTR_CREATE);
		kfree(name);
		if (error)
			return error;
	}
	return 0;
}

ssize_t shmem_listxattr(struct dentry *dentry, char *buffer, size_t size)
{
	return simple_xattr_list(d_inode(dentry), &SHMEM_I(d_inode(dentry))->xattrs, buffer, size);
}

// A tmpfs tree has no way back up from a file: handles name files alone.
static struct dentry *shmem_get_parent(struct dentry *child) { return (struct dentry *)ERR_PTR(-ESTALE); }

static u64 shmem_handle_ino(const u32 *fh) { return ((u64)fh[2] << 32) | fh[1]; }

static int shmem_match(struct inode *inode, void *vfh)
{
	const u32 *fh = (const u32 *)vfh;
	return inode->i_ino == shmem_handle_ino(fh) && fh[0] == inode->i_generation;
}

// A dentry of the inode: a connected name when it has one, else any.
static struct dentry *shmem_find_alias(struct inode *inode)
{
	struct dentry *alias = d_find_alias(inode);
	return alias ? alias : d_find_any_alias(inode);
}

static struct dentry *shmem_fh_to_dentry(struct super_block *sb, struct fid *fid, int fh_len, int fh_type)
{
	if (fh_len < 3)
		return NULL;
	struct dentry *dentry = NULL;
	u64 inum = shmem_handle_ino(fid->raw);
	struct inode *inode = ilookup5(sb, (unsigned long)(inum + fid->raw[0]), shmem_match, fid->raw);
	if (inode) {
		dentry = shmem_find_alias(inode);
		iput(inode);
	}
	return dentry;
}

// Serialises the first hashing of an inode between two encoders.
static DEFINE_SPINLOCK(shmem_handle_lock);

static int shmem_encode_fh(struct inode *inode, u32 *fh, int *len, struct inode *parent)
{
	if (*len < 3) {
		*len = 3;
		return FILEID_INVALID;
	}
	if (inode_unhashed(inode)) {
		// The number and generation sum is only a hash: the match compares both.
		spin_lock(&shmem_handle_lock);
		if (inode_unhashed(inode))
			__insert_inode_hash(inode, (unsigned long)(inode->i_ino + inode->i_generation));
		spin_unlock(&shmem_handle_lock);
	}
	fh[0] = inode->i_generation;
	fh[1] = (u32)inode->i_ino;
	fh[2] = (u32)((u64)inode->i_ino >> 32);
	*len = 3;
	return FILEID_INO32_GEN;
}

const struct export_operations shmem_export_ops = {
	.encode_fh = shmem_encode_fh,
	.fh_to_dentry = shmem_fh_to_dentry,
	.get_parent = shmem_get_parent,
};
