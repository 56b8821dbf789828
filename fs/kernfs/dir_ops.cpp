// The VFS face of kernfs directories: lookup and revalidation of names, listing by name
// hash, and mkdir, rmdir and rename forwarded to the hierarchy's own operations.
#include "kernfs-internal.h"

#include <ombri/dcache.h>
#include <ombri/namei.h>
#include <ombri/string.h>

namespace {

// Connects dentries, inodes and open directories to kernfs nodes. Lookup and revalidation consult
// the node tree under kernfs_tree_mutex, while mkdir, rmdir and rename hold active references
// around the hierarchy's callbacks, so removal waits for them. A listing walks the children in
// hash order, using the hash as file position, and keeps its current node referenced in
// file->private_data between calls. The mutex is dropped while an entry is handed out, so the
// position is checked again afterwards.
const void *mount_tag(struct dentry *dentry) { return kernfs_info(dentry->d_sb)->ns; }

int kernfs_dop_revalidate(struct dentry *dentry, unsigned int flags)
{
	// The tree mutex below can sleep, which an RCU walk must not do; -ECHILD makes the VFS retry
	// in reference-walk mode.
	if (flags & LOOKUP_RCU)
		return -ECHILD;
	// A negative entry may have been created since: look again.
	if (d_really_is_negative(dentry))
		return 0;

	struct kernfs_node *kn = kernfs_dentry_node(dentry);
	int valid = 0;
	mutex_lock(&kernfs_tree_mutex);
	if (!kernfs_active(kn))
		goto out;
	// A rename in the tree does not touch the dentry, so a changed parent, name or namespace tag
	// shows up only through these comparisons.
	if (kernfs_dentry_node(dentry->d_parent) != kn->parent)
		goto out;
	if (strcmp((const char *)dentry->d_name.name, kn->name))
		goto out;
	if (kn->parent && kernfs_ns_enabled(kn->parent) && mount_tag(dentry) != kn->ns)
		goto out;
	valid = 1;
out:
	mutex_unlock(&kernfs_tree_mutex);
	return valid;
}

struct dentry *kernfs_iop_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	struct kernfs_node *parent = static_cast<struct kernfs_node *>(dir->i_private);
	struct inode *inode = nullptr;

	mutex_lock(&kernfs_tree_mutex);
	const void *ns = kernfs_ns_enabled(parent) ? mount_tag(dentry) : nullptr;
	struct kernfs_node *kn = kernfs_child_find(parent, (const char *)dentry->d_name.name, ns);
	// A missing or deactivated node leaves inode null, and d_splice_alias then makes a negative
	// dentry, which revalidation rejects on next use.
	if (kn && kernfs_active(kn)) {
		inode = kernfs_get_inode(dir->i_sb, kn);
		if (!inode) {
			mutex_unlock(&kernfs_tree_mutex);
			return (struct dentry *)ERR_PTR(-ENOMEM);
		}
	}
	mutex_unlock(&kernfs_tree_mutex);
	return d_splice_alias(inode, dentry);
}

int kernfs_iop_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode)
{
	struct kernfs_node *parent = static_cast<struct kernfs_node *>(dir->i_private);
	struct kernfs_syscall_ops *scops = kernfs_root(parent)->syscall_ops;
	if (!scops || !scops->mkdir)
		return -EPERM;
	if (!kernfs_active_get(parent))
		return -ENODEV;
	int ret = scops->mkdir(parent, (const char *)dentry->d_name.name, mode);
	kernfs_active_put(parent);
	return ret;
}

int kernfs_iop_rmdir(struct inode *dir, struct dentry *dentry)
{
	struct kernfs_node *kn = kernfs_dentry_node(dentry);
	struct kernfs_syscall_ops *scops = kernfs_root(kn)->syscall_ops;
	if (!scops || !scops->rmdir)
		return -EPERM;
	// While this reference is held, draining kn cannot finish. A callback that removes kn itself
	// must therefore go through kernfs_remove_self or break the protection first, or it would wait
	// for its own reference.
	if (!kernfs_active_get(kn))
		return -ENODEV;
	int ret = scops->rmdir(kn);
	kernfs_active_put(kn);
	return ret;
}

int kernfs_iop_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
		      struct dentry *new_dentry, unsigned int flags)
{
	if (flags)
		return -EINVAL;
	struct kernfs_node *kn = kernfs_dentry_node(old_dentry);
	struct kernfs_node *new_parent = static_cast<struct kernfs_node *>(new_dir->i_private);
	struct kernfs_syscall_ops *scops = kernfs_root(kn)->syscall_ops;
	if (!scops || !scops->rename)
		return -EPERM;
	if (!kernfs_active_get(kn))
		return -ENODEV;
	// Both nodes must stay active during the callback, so failing on the second gives back the
	// first.
	if (!kernfs_active_get(new_parent)) {
		kernfs_active_put(kn);
		return -ENODEV;
	}
	int ret = scops->rename(kn, new_parent, (const char *)new_dentry->d_name.name);
	kernfs_active_put(new_parent);
	kernfs_active_put(kn);
	return ret;
}

// Under the tree mutex: the first visible child at or after the listing position.
struct kernfs_node *dir_pos(const void *ns, struct kernfs_node *parent, loff_t hash, struct kernfs_node *pos)
{
	// The saved node is a shortcut, good only while it is active, still in this directory and at
	// the same hash. Its reference from the previous step is dropped either way.
	if (pos) {
		bool valid = kernfs_active(pos) && pos->parent == parent && hash == pos->hash;
		kernfs_put(pos);
		if (!valid)
			pos = nullptr;
	}
	// Positions 0 and 1 belong to the dots and INT_MAX to the end. For position 500 with children
	// at 300 and 700, the search may end on 300, and the step below moves it to 700.
	if (!pos && hash > 1 && hash < INT_MAX) {
		struct rb_node *node = parent->dir.children.rb_node;
		while (node) {
			pos = kernfs_rb_node(node);
			if (hash < pos->hash)
				node = node->rb_left;
			else if (hash > pos->hash)
				node = node->rb_right;
			else
				break;
		}
		// The search can stop on a node before the position (the one there went away):
		// that one was listed already.
		if (pos && pos->hash < hash)
			pos = kernfs_rb_node(rb_next(&pos->rb));
	}
	// Inactive nodes and those of other namespaces are not shown.
	while (pos && (!kernfs_active(pos) || pos->ns != ns))
		pos = kernfs_rb_node(rb_next(&pos->rb));
	return pos;
}

struct kernfs_node *dir_next_pos(const void *ns, struct kernfs_node *parent, loff_t hash, struct kernfs_node *pos)
{
	pos = dir_pos(ns, parent, hash, pos);
	if (pos) {
		do
			pos = kernfs_rb_node(rb_next(&pos->rb));
		while (pos && (!kernfs_active(pos) || pos->ns != ns));
	}
	return pos;
}

// The file type sits in the top four mode bits, which match the DT_ values: a directory's 0040000
// shifted by 12 gives 4, DT_DIR.
unsigned char dt_type(const struct kernfs_node *kn) { return (unsigned char)((kn->mode >> 12) & 15); }

int kernfs_fop_readdir(struct file *file, struct dir_context *ctx)
{
	struct dentry *dentry = file->f_path.dentry;
	struct kernfs_node *parent = kernfs_dentry_node(dentry);
	auto *pos = static_cast<struct kernfs_node *>(file->private_data);
	const void *ns = nullptr;

	if (!dir_emit_dots(file, ctx))
		return 0;
	mutex_lock(&kernfs_tree_mutex);
	if (kernfs_ns_enabled(parent))
		ns = mount_tag(dentry);

	for (pos = dir_pos(ns, parent, ctx->pos, pos); pos; pos = dir_next_pos(ns, parent, ctx->pos, pos)) {
		const char *name = pos->name;
		unsigned int type = dt_type(pos);
		int len = (int)strlen(name);
		u64 ino = pos->id.ino;

		// Saved before the entry is emitted: if dir_emit finds the buffer full, the next call
		// starts again at this same entry, so it is not lost.
		ctx->pos = pos->hash;
		file->private_data = pos;
		// Keeps the node's memory valid once the mutex is released; the next dir_pos call or the
		// release handler drops it.
		kernfs_get(pos);

		mutex_unlock(&kernfs_tree_mutex);
		if (!dir_emit(ctx, name, len, ino, type))
			return 0;
		mutex_lock(&kernfs_tree_mutex);
	}
	mutex_unlock(&kernfs_tree_mutex);
	// The last dir_pos call has already dropped the reference, so clearing the pointer prevents a
	// second put on release.
	file->private_data = nullptr;
	ctx->pos = INT_MAX;
	return 0;
}

int kernfs_dir_fop_release(struct inode *inode, struct file *filp)
{
	// A listing abandoned midway still holds its node; after a finished one the pointer is null,
	// which kernfs_put ignores.
	kernfs_put(static_cast<struct kernfs_node *>(filp->private_data));
	return 0;
}

} // namespace

const struct dentry_operations kernfs_dops = {
	.d_revalidate = kernfs_dop_revalidate,
};

const struct inode_operations kernfs_dir_iops = {
	.lookup = kernfs_iop_lookup,
	.permission = kernfs_iop_permission,
	.mkdir = kernfs_iop_mkdir,
	.rmdir = kernfs_iop_rmdir,
	.rename = kernfs_iop_rename,
	.setattr = kernfs_iop_setattr,
	.getattr = kernfs_iop_getattr,
	.listxattr = kernfs_iop_listxattr,
};

// A seek changes only the position; the next listing sees that the saved node's hash differs and
// searches the tree instead.
const struct file_operations kernfs_dir_fops = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = kernfs_fop_readdir,
	.release = kernfs_dir_fop_release,
};
