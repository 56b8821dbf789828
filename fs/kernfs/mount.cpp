// Mounting a kernfs hierarchy: one super block per hierarchy and namespace tag, its
// operations, the way from a node to its dentry on a mount, and the node caches.
#include "kernfs-internal.h"

#include <ombri/dcache.h>
#include <ombri/mm.h>
#include <ombri/fs_context.h>
#include <ombri/init.h>
#include <ombri/namei.h>
#include <ombri/printk.h>
#include <ombri/seq_file.h>
#include <ombri/statfs.h>
#include <ombri/string.h>

namespace {

// A hierarchy without the hook prints nothing extra and still succeeds.
int kernfs_sop_show_options(struct seq_file *sf, struct dentry *dentry)
{
	struct kernfs_root *root = kernfs_root(kernfs_dentry_node(dentry));
	struct kernfs_syscall_ops *scops = root->syscall_ops;
	if (scops && scops->show_options)
		return scops->show_options(sf, root);
	return 0;
}

int kernfs_sop_show_path(struct seq_file *sf, struct dentry *dentry)
{
	struct kernfs_node *node = kernfs_dentry_node(dentry);
	struct kernfs_root *root = kernfs_root(node);
	struct kernfs_syscall_ops *scops = root->syscall_ops;
	if (scops && scops->show_path)
		return scops->show_path(sf, node, root);
	// Escapes the characters that would break up a line of the mount table: a space comes out as
	// \040.
	seq_dentry(sf, dentry, " \t\n\\");
	return 0;
}

// Both must match for a mount to share a super block, so one hierarchy mounted with two tags gets
// two.
int kernfs_test_super(struct super_block *sb, struct fs_context *fc)
{
	struct kernfs_super_info *sb_info = kernfs_info(sb);
	auto *info = static_cast<struct kernfs_super_info *>(fc->s_fs_info);
	return sb_info->root == info->root && sb_info->ns == info->ns;
}

int kernfs_set_super(struct super_block *sb, struct fs_context *fc)
{
	// The new super block holds the tag from here on.
	static_cast<struct kernfs_fs_context *>(fc->fs_private)->ns_tag = nullptr;
	return set_anon_super_fc(sb, fc);
}

int kernfs_fill_super(struct super_block *sb, struct kernfs_fs_context *kfc)
{
	struct kernfs_super_info *info = kernfs_info(sb);

	// Could not be set earlier, since kernfs_get_tree makes the record before the super block
	// exists. The notification work finds inodes through it.
	info->sb = sb;
	// User space reaches kernel state here, never programs or devices.
	sb->s_iflags |= SB_I_NOEXEC | SB_I_NODEV;
	sb->s_blocksize = PAGE_SIZE;
	sb->s_blocksize_bits = PAGE_SHIFT;
	sb->s_magic = kfc->magic;
	sb->s_op = &kernfs_sb_ops;
	sb->s_xattr = reinterpret_cast<const void *const *>(kernfs_xattr_handlers);
	// In nanoseconds, so truncating a node's times to this granularity loses nothing.
	sb->s_time_gran = 1;
	// Inodes and dentries are rebuilt from nodes for nothing.
	sb->s_shrink.seeks = 0;

	mutex_lock(&kernfs_tree_mutex);
	struct inode *inode = kernfs_get_inode(sb, info->root->kn);
	mutex_unlock(&kernfs_tree_mutex);
	if (!inode)
		return -ENOMEM;
	// On failure d_make_root drops the inode itself, so no iput is due.
	struct dentry *root = d_make_root(inode);
	if (!root)
		return -ENOMEM;
	// Also marks the super block as filled: kernfs_get_tree takes a NULL s_root to mean a new one.
	sb->s_root = root;
	sb->s_d_op = &kernfs_dops;
	return 0;
}

// The child of parent on the way down to child.
struct kernfs_node *find_next_ancestor(struct kernfs_node *child, struct kernfs_node *parent)
{
	if (child == parent) {
		static bool said;
		if (!said) {
			said = true;
			pr_crit("BUG in find_next_ancestor: called with parent == child\n");
		}
		return nullptr;
	}
	// With a/b/c, child c and parent a, one step up reaches b, whose parent is a, and b is the
	// answer. With a NULL parent the walk ends at the root node. NULL comes back when parent is
	// not above child.
	while (child->parent != parent) {
		if (!child->parent)
			return nullptr;
		child = child->parent;
	}
	return child;
}

} // namespace

const struct super_operations kernfs_sb_ops = {
	.drop_inode = generic_delete_inode,
	.evict_inode = kernfs_evict_inode,
	.statfs = simple_statfs,
	.show_options = kernfs_sop_show_options,
	.show_path = kernfs_sop_show_path,
};

struct kernfs_root *kernfs_root_from_sb(struct super_block *sb)
{
	// The operations table identifies a kernfs super block; s_fs_info of any other file system
	// must not be read as our record.
	return sb->s_op == &kernfs_sb_ops ? kernfs_info(sb)->root : nullptr;
}

const void *kernfs_super_ns(struct super_block *sb) { return kernfs_info(sb)->ns; }

struct kernfs_node *kernfs_node_from_dentry(struct dentry *dentry)
{
	if (dentry->d_sb->s_op == &kernfs_sb_ops && d_really_is_positive(dentry))
		return kernfs_dentry_node(dentry);
	return nullptr;
}

// Returns a referenced dentry that the caller must dput, or an error pointer. The root node is
// answered at once, as the loop below needs at least one step to make.
struct dentry *kernfs_node_dentry(struct kernfs_node *kn, struct super_block *sb)
{
	struct dentry *dentry = dget(sb->s_root);
	if (!kn->parent)
		return dentry;

	struct kernfs_node *knparent = find_next_ancestor(kn, nullptr);
	if (WARN_ON(!knparent)) {
		dput(dentry);
		return (struct dentry *)ERR_PTR(-EINVAL);
	}
	// Goes down one name at a time. For a/b under the root it looks up a in the root's dentry,
	// then b in a's. Each round climbs again from kn to find the next name.
	do {
		struct kernfs_node *kntmp = find_next_ancestor(kn, knparent);
		if (WARN_ON(!kntmp)) {
			dput(dentry);
			return (struct dentry *)ERR_PTR(-EINVAL);
		}
		struct dentry *dtmp = lookup_one_len_unlocked(kntmp->name, dentry, (int)strlen(kntmp->name));
		// Done before the result is checked, because the parent's reference is finished with
		// either way; a found child holds its own on the parent.
		dput(dentry);
		if (IS_ERR(dtmp))
			return dtmp;
		knparent = kntmp;
		dentry = dtmp;
	} while (knparent != kn);
	return dentry;
}

int kernfs_get_tree(struct fs_context *fc)
{
	auto *kfc = static_cast<struct kernfs_fs_context *>(fc->fs_private);

	auto *info = static_cast<struct kernfs_super_info *>(kzalloc(sizeof(struct kernfs_super_info), GFP_KERNEL));
	if (!info)
		return -ENOMEM;
	info->root = kfc->root;
	info->ns = kfc->ns_tag;
	// An empty head lets kernfs_kill_sb unlink the record even if filling failed before it joined
	// the list.
	INIT_LIST_HEAD(&info->node);

	fc->s_fs_info = info;
	// Gives back a matching super block or a new one, locked in both cases. A new one takes info
	// over and clears fc->s_fs_info; otherwise info stays with the context, and
	// kernfs_free_fs_context frees it.
	struct super_block *sb = sget_fc(fc, kernfs_test_super, kernfs_set_super);
	if (IS_ERR(sb))
		return (int)PTR_ERR(sb);

	if (!sb->s_root) {
		kfc->new_sb_created = true;
		int error = kernfs_fill_super(sb, kfc);
		if (error) {
			deactivate_locked_super(sb);
			return error;
		}
		sb->s_flags |= SB_ACTIVE;
		mutex_lock(&kernfs_tree_mutex);
		// Joined only after filling succeeded, so the notification work never meets a super block
		// without its root.
		list_add(&info->node, &info->root->supers);
		mutex_unlock(&kernfs_tree_mutex);
	}
	fc->root = dget(sb->s_root);
	return 0;
}

void kernfs_free_fs_context(struct fs_context *fc)
{
	// Still ours when no new super block took it.
	kfree(fc->s_fs_info);
	fc->s_fs_info = nullptr;
}

void kernfs_kill_sb(struct super_block *sb)
{
	struct kernfs_super_info *info = kernfs_info(sb);
	mutex_lock(&kernfs_tree_mutex);
	// Unlinked first, so that the notification work, which walks this list under the same mutex,
	// cannot look up inodes in a dying super block. The record is freed last because kernfs_info
	// still points at it during the teardown.
	list_del_init(&info->node);
	mutex_unlock(&kernfs_tree_mutex);
	kill_anon_super(sb);
	kfree(info);
}

void kernfs_init(void)
{
	// Memory of a freed node stays a node until an RCU grace period ends, though it may be reused
	// for another one. A lookup under RCU must therefore take a reference and then check that it
	// has the node it wanted. SLAB_PANIC stops the boot on failure, so neither result is tested.
	kernfs_node_cache = kmem_cache_create("kernfs_node_cache", sizeof(struct kernfs_node), 0,
					      SLAB_PANIC | SLAB_TYPESAFE_BY_RCU, nullptr);
	kernfs_iattrs_cache =
		kmem_cache_create("kernfs_iattrs_cache", sizeof(struct kernfs_iattrs), 0, SLAB_PANIC, nullptr);
}
