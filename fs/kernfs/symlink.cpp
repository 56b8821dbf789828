// Kernfs symbolic links: a link node holds its target node, and its text is made on each
// read, relative to the link's directory, so it stays right however the tree is mounted.
#include "kernfs-internal.h"

#include <ombri/string.h>

struct kernfs_node *kernfs_create_link(struct kernfs_node *parent, const char *name, struct kernfs_node *target)
{
	kuid_t uid = GLOBAL_ROOT_UID;
	kgid_t gid = GLOBAL_ROOT_GID;
	if (target->iattr) {
		uid = target->iattr->ia_uid;
		gid = target->iattr->ia_gid;
	}

	struct kernfs_node *kn = kernfs_node_make(parent, name, S_IFLNK | 0777, uid, gid, KERNFS_LINK);
	if (IS_ERR(kn))
		return kn;
	if (kernfs_ns_enabled(parent))
		kn->ns = target->ns;
	kn->symlink.target_kn = target;
	kernfs_get(target);

	int error = kernfs_node_add(kn);
	if (!error)
		return kn;
	kernfs_put(kn);
	return (struct kernfs_node *)ERR_PTR(error);
}

// Fills path (PATH_MAX bytes, zeroed) with the way from the directory parent to target:
// "../" up to their common ancestor, then the names down. Under kernfs_tree_mutex.
int kernfs_link_target_text(struct kernfs_node *parent, struct kernfs_node *target, char *path)
{
	struct kernfs_node *base = parent, *kn;
	char *s = path;
	size_t len = 0;

	while (base->parent) {
		kn = target->parent;
		while (kn && kn->parent && base != kn)
			kn = kn->parent;
		if (base == kn)
			break;
		if ((size_t)(s - path) + 3 >= PATH_MAX)
			return -ENAMETOOLONG;
		memcpy(s, "../", 3);
		s += 3;
		base = base->parent;
	}

	for (kn = target; kn->parent && kn != base; kn = kn->parent)
		len += strlen(kn->name) + 1;
	if (!len)
		return -EINVAL;
	len--; // no separator after the last name
	if ((size_t)(s - path) + len >= PATH_MAX)
		return -ENAMETOOLONG;

	for (kn = target; kn->parent && kn != base; kn = kn->parent) {
		size_t slen = strlen(kn->name);
		len -= slen;
		memcpy(s + len, kn->name, slen);
		if (len)
			s[--len] = '/';
	}
	return 0;
}

static const char *kernfs_iop_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *done)
{
	// The text is built under the tree mutex, which a walk under RCU may not sleep for.
	if (!dentry)
		return (const char *)ERR_PTR(-ECHILD);
	struct kernfs_node *kn = kernfs_dentry_node(dentry);
	auto *body = static_cast<char *>(kzalloc(PATH_MAX, GFP_KERNEL));
	if (!body)
		return (const char *)ERR_PTR(-ENOMEM);
	mutex_lock(&kernfs_tree_mutex);
	int error = kernfs_link_target_text(kn->parent, kn->symlink.target_kn, body);
	mutex_unlock(&kernfs_tree_mutex);
	if (error) {
		kfree(body);
		return (const char *)ERR_PTR(error);
	}
	set_delayed_call(done, kfree_link, body);
	return body;
}

const struct inode_operations kernfs_symlink_iops = {
	.get_link = kernfs_iop_get_link,
	.permission = kernfs_iop_permission,
	.setattr = kernfs_iop_setattr,
	.getattr = kernfs_iop_getattr,
	.listxattr = kernfs_iop_listxattr,
};
