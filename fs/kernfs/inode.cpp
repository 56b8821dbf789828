// Kernfs inodes: the lazily made owner, time and extended-attribute record of a node,
// inodes made from nodes on first use and refreshed from them before every check, and the
// attribute and extended-attribute operations.
#include "kernfs-internal.h"

#include <ombri/namei.h>
#include <ombri/pagemap.h>
#include <ombri/stat.h>
#include <ombri/string.h>
#include <ombri/timekeeping.h>

// Guards the check and the storing of kn->iattr, not later use of the record's fields.
// kernfs_setattr and kernfs_iop_setattr take it while holding kernfs_tree_mutex, so the tree mutex
// must not be taken inside it.
static DEFINE_MUTEX(kernfs_iattrs_mutex);

static const struct address_space_operations kernfs_aops = {
	.readpage = simple_readpage,
	.write_begin = simple_write_begin,
	.write_end = simple_write_end,
};

// Returns the node's record, or NULL when there is none. With alloc set, NULL means that memory
// ran out; without it, that nothing was ever recorded, and the node is left as it was.
struct kernfs_iattrs *kernfs_iattrs_get(struct kernfs_node *kn, bool alloc)
{
	// The check and the store happen under one lock, so two first callers cannot each make a
	// record and lose what the other put in it.
	mutex_lock(&kernfs_iattrs_mutex);
	struct kernfs_iattrs *attrs = kn->iattr;
	if (!attrs && alloc) {
		attrs = static_cast<struct kernfs_iattrs *>(kmem_cache_zalloc(kernfs_iattrs_cache, GFP_KERNEL));
		if (attrs) {
			// A fresh record says what the node had before it: root's, made now.
			attrs->ia_uid = GLOBAL_ROOT_UID;
			attrs->ia_gid = GLOBAL_ROOT_GID;
			ktime_get_real_ts64(&attrs->ia_atime);
			// The three times come from a single clock reading, so a new record starts with them
			// equal.
			attrs->ia_mtime = attrs->ia_atime;
			attrs->ia_ctime = attrs->ia_atime;
			simple_xattrs_init(&attrs->xattrs);
			kn->iattr = attrs;
		}
	}
	mutex_unlock(&kernfs_iattrs_mutex);
	return attrs;
}

// Both callers here hold kernfs_tree_mutex, which keeps the fields of one change together for a
// refresh. Running out of memory is the sole failure and comes before the first assignment, so a
// change is applied whole or not at all. Bits of ia_valid not tested below, such as ATTR_SIZE, are
// ignored.
int kernfs_attr_apply(struct kernfs_node *kn, const struct iattr *iattr)
{
	struct kernfs_iattrs *attrs = kernfs_iattrs_get(kn, true);
	if (!attrs)
		return -ENOMEM;
	unsigned int valid = iattr->ia_valid;
	if (valid & ATTR_UID)
		attrs->ia_uid = iattr->ia_uid;
	if (valid & ATTR_GID)
		attrs->ia_gid = iattr->ia_gid;
	if (valid & ATTR_ATIME)
		attrs->ia_atime = iattr->ia_atime;
	if (valid & ATTR_MTIME)
		attrs->ia_mtime = iattr->ia_mtime;
	if (valid & ATTR_CTIME)
		attrs->ia_ctime = iattr->ia_ctime;
	// The mode lives in the node itself, not in the record. The new value replaces the old one
	// whole and inode_refresh copies it to i_mode, so it must carry the file type bits as well as
	// the permissions.
	if (valid & ATTR_MODE)
		kn->mode = iattr->ia_mode;
	return 0;
}

// Changes the node alone. Inodes already made from it, one for each super block that has shown it,
// pick the change up at their next permission check or getattr.
int kernfs_setattr(struct kernfs_node *kn, const struct iattr *iattr)
{
	mutex_lock(&kernfs_tree_mutex);
	int ret = kernfs_attr_apply(kn, iattr);
	mutex_unlock(&kernfs_tree_mutex);
	return ret;
}

namespace {

// Copies from node to inode, never back, so the node has the last word over anything set on the
// inode alone. Without a record the inode keeps the owner and times it already has. Call with
// kernfs_tree_mutex held.
void inode_refresh(struct kernfs_node *kn, struct inode *inode)
{
	inode->i_mode = kn->mode;
	if (struct kernfs_iattrs *attrs = kn->iattr) {
		inode->i_uid = attrs->ia_uid;
		inode->i_gid = attrs->ia_gid;
		inode->i_atime = timestamp_truncate(attrs->ia_atime, inode);
		inode->i_mtime = timestamp_truncate(attrs->ia_mtime, inode);
		inode->i_ctime = timestamp_truncate(attrs->ia_ctime, inode);
	}
	// A directory is linked from its parent, from its own "." and from the ".." of each
	// subdirectory: three subdirectories give 3 + 2 = 5 links.
	if (kernfs_type(kn) == KERNFS_DIR)
		set_nlink(inode, (unsigned int)kn->dir.subdirs + 2);
}

// Fills an inode that iget_locked has just made and still holds locked as new.
void inode_init(struct kernfs_node *kn, struct inode *inode)
{
	// The inode keeps this reference for as long as it lives, so i_private stays usable;
	// kernfs_evict_inode drops it.
	kernfs_get(kn);
	inode->i_private = kn;
	inode->i_mapping->a_ops = &kernfs_aops;
	inode->i_op = &kernfs_file_iops;
	// Lets a file handle tell this node from an earlier one that had the same inode number.
	inode->i_generation = kn->id.generation;
	inode->i_mode = kn->mode;
	// Stands for a node without a record; the refresh that follows overwrites it when there is
	// one, so the order matters.
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
	inode_refresh(kn, inode);

	switch (kernfs_type(kn)) {
	case KERNFS_DIR:
		inode->i_op = &kernfs_dir_iops;
		inode->i_fop = &kernfs_dir_fops;
		// Replaces the operations assigned just above with those of a permanently empty directory,
		// so it has to come after them.
		if (kn->flags & KERNFS_EMPTY_DIR)
			make_empty_dir_inode(inode);
		break;
	case KERNFS_FILE:
		inode->i_size = kn->attr.size;
		inode->i_fop = &kernfs_file_fops;
		break;
	case KERNFS_LINK:
		inode->i_op = &kernfs_symlink_iops;
		break;
	default:
		BUG();
	}
	// Comes last: other lookups of this inode number sleep until it is unlocked and must then find
	// it complete.
	unlock_new_inode(inode);
}

} // namespace

// Under kernfs_tree_mutex, which the first refresh of a new inode needs.
struct inode *kernfs_get_inode(struct super_block *sb, struct kernfs_node *kn)
{
	// Answers with a referenced inode, either a cached one as it stands or a new locked one marked
	// I_NEW. A cached inode is not refreshed here.
	struct inode *inode = iget_locked(sb, kn->id.ino);
	if (inode && (inode->i_state & I_NEW))
		inode_init(kn, inode);
	return inode;
}

void kernfs_evict_inode(struct inode *inode)
{
	auto *kn = static_cast<struct kernfs_node *>(inode->i_private);
	// The pages go first because clear_inode insists on an empty page cache. The node reference
	// goes last.
	truncate_inode_pages_final(&inode->i_data);
	clear_inode(inode);
	kernfs_put(kn);
}

int kernfs_iop_permission(struct inode *inode, int mask)
{
	// Refreshing takes the tree mutex, which a walk under RCU may not.
	if (mask & MAY_NOT_BLOCK)
		return -ECHILD;
	auto *kn = static_cast<struct kernfs_node *>(inode->i_private);
	mutex_lock(&kernfs_tree_mutex);
	inode_refresh(kn, inode);
	mutex_unlock(&kernfs_tree_mutex);
	return generic_permission(inode, mask);
}

// The node is changed before the inode because only that step can run out of memory; a failure
// there leaves both as they were.
int kernfs_iop_setattr(struct dentry *dentry, struct iattr *iattr)
{
	struct inode *inode = dentry->d_inode;
	auto *kn = static_cast<struct kernfs_node *>(inode->i_private);
	if (!kn)
		return -EINVAL;

	mutex_lock(&kernfs_tree_mutex);
	int error = setattr_prepare(dentry, iattr);
	if (!error)
		error = kernfs_attr_apply(kn, iattr);
	if (!error) {
		// Attribute files have no size of their own to change.
		iattr->ia_valid &= ~ATTR_SIZE;
		setattr_copy(inode, iattr);
	}
	mutex_unlock(&kernfs_tree_mutex);
	return error;
}

int kernfs_iop_getattr(const struct path *path, struct kstat *stat, u32 request_mask, unsigned int query_flags)
{
	struct inode *inode = path->dentry->d_inode;
	auto *kn = static_cast<struct kernfs_node *>(inode->i_private);
	mutex_lock(&kernfs_tree_mutex);
	inode_refresh(kn, inode);
	mutex_unlock(&kernfs_tree_mutex);
	generic_fillattr(inode, stat);
	return 0;
}

int kernfs_xattr_get(struct kernfs_node *kn, const char *name, void *value, size_t size)
{
	// Asking does not make a record: a node without one has no extended attributes, and the answer
	// is the same as for an unknown name.
	struct kernfs_iattrs *attrs = kernfs_iattrs_get(kn, false);
	if (!attrs)
		return -ENODATA;
	return simple_xattr_get(&attrs->xattrs, name, value, size);
}

int kernfs_xattr_set(struct kernfs_node *kn, const char *name, const void *value, size_t size, int flags)
{
	struct kernfs_iattrs *attrs = kernfs_iattrs_get(kn, true);
	if (!attrs)
		return -ENOMEM;
	return simple_xattr_set(&attrs->xattrs, name, value, size, flags);
}

ssize_t kernfs_iop_listxattr(struct dentry *dentry, char *buf, size_t size)
{
	struct kernfs_node *kn = kernfs_dentry_node(dentry);
	// Made even for a listing, so that simple_xattr_list has a list to walk, if an empty one.
	struct kernfs_iattrs *attrs = kernfs_iattrs_get(kn, true);
	if (!attrs)
		return -ENOMEM;
	return simple_xattr_list(dentry->d_inode, &attrs->xattrs, buf, size);
}

namespace {

// The stored names are the full ones, prefix and all.
char *full_name(const struct xattr_handler *handler, const char *suffix)
{
	const char *prefix = xattr_prefix(handler);
	size_t plen = strlen(prefix), slen = strlen(suffix);
	// For "trusted." and "foo" this is 8 + 3 + 1 = 12 bytes. The second copy takes slen + 1 bytes
	// and so brings the terminator along. The caller frees the result; NULL means no memory.
	auto *name = static_cast<char *>(kmalloc(plen + slen + 1, GFP_KERNEL));
	if (name) {
		memcpy(name, prefix, plen);
		memcpy(name + plen, suffix, slen + 1);
	}
	return name;
}

// The VFS strips the handler's prefix before calling, so the name is put together again for the
// lookup and freed afterwards.
int kernfs_vfs_xattr_get(const struct xattr_handler *handler, struct dentry *unused, struct inode *inode,
			 const char *suffix, void *value, size_t size)
{
	char *name = full_name(handler, suffix);
	if (!name)
		return -ENOMEM;
	int ret = kernfs_xattr_get(static_cast<struct kernfs_node *>(inode->i_private), name, value, size);
	kfree(name);
	return ret;
}

int kernfs_vfs_xattr_set(const struct xattr_handler *handler, struct dentry *unused, struct inode *inode,
			 const char *suffix, const void *value, size_t size, int flags)
{
	char *name = full_name(handler, suffix);
	if (!name)
		return -ENOMEM;
	int ret = kernfs_xattr_set(static_cast<struct kernfs_node *>(inode->i_private), name, value, size, flags);
	kfree(name);
	return ret;
}

const struct xattr_handler kernfs_trusted_xattr_handler = {
	.prefix = XATTR_TRUSTED_PREFIX,
	.get = kernfs_vfs_xattr_get,
	.set = kernfs_vfs_xattr_set,
};

const struct xattr_handler kernfs_security_xattr_handler = {
	.prefix = XATTR_SECURITY_PREFIX,
	.get = kernfs_vfs_xattr_get,
	.set = kernfs_vfs_xattr_set,
};

} // namespace

// Ends with a null entry, where the VFS stops its search by prefix. Names with any other prefix
// find no handler.
const struct xattr_handler *kernfs_xattr_handlers[] = {
	&kernfs_trusted_xattr_handler,
	&kernfs_security_xattr_handler,
	nullptr,
};

// The default that inode_init gives before looking at the type; attribute files keep it,
// directories and links replace it.
const struct inode_operations kernfs_file_iops = {
	.permission = kernfs_iop_permission,
	.setattr = kernfs_iop_setattr,
	.getattr = kernfs_iop_getattr,
	.listxattr = kernfs_iop_listxattr,
};
