// The sysfs file system: one kernfs hierarchy, one super block per network namespace.
#include "sysfs.h"

#include <ombri/fs.h>
#include <ombri/fs_context.h>
#include <ombri/kobject_ns.h>
#include <ombri/slab.h>
#include <ombri/user_namespace.h>

// Creates the single kernfs tree at start-up and registers the file system that shows it. Each
// mount context receives this root and a reference on a network namespace tag. The tag passes to a
// new super block, which drops it in sysfs_kill_sb, or is dropped with the context if none took
// it.
static struct kernfs_root *sysfs_root;
struct kernfs_node *sysfs_root_kn;

namespace {

int sysfs_get_tree(struct fs_context *fc)
{
	auto *kfc = static_cast<struct kernfs_fs_context *>(fc->fs_private);
	int ret = kernfs_get_tree(fc);
	if (ret)
		return ret;
	// A reused super block was given the flag when it was first created.
	if (kfc->new_sb_created)
		fc->root->d_sb->s_iflags |= SB_I_USERNS_VISIBLE;
	return 0;
}

void sysfs_fs_context_free(struct fs_context *fc)
{
	auto *kfc = static_cast<struct kernfs_fs_context *>(fc->fs_private);
	// A tag that no super block took over is still the context's to drop.
	if (kfc->ns_tag)
		kobj_ns_drop(KOBJ_NS_TYPE_NET, kfc->ns_tag);
	kernfs_free_fs_context(fc);
	kfree(kfc);
}

const struct fs_context_operations sysfs_fs_context_ops = {
	.free = sysfs_fs_context_free,
	.get_tree = sysfs_get_tree,
};

int sysfs_init_fs_context(struct fs_context *fc)
{
	if (!(fc->sb_flags & SB_KERNMOUNT)) {
		if (!kobj_ns_current_may_mount(KOBJ_NS_TYPE_NET))
			return -EPERM;
	}
	auto *kfc = static_cast<struct kernfs_fs_context *>(kzalloc(sizeof(struct kernfs_fs_context), GFP_KERNEL));
	if (!kfc)
		return -ENOMEM;
	// Taken after the allocation, the last step that can fail, so no error path has to drop it.
	kfc->ns_tag = kobj_ns_grab_current(KOBJ_NS_TYPE_NET);
	kfc->root = sysfs_root;
	kfc->magic = SYSFS_MAGIC;
	fc->fs_private = kfc;
	fc->ops = &sysfs_fs_context_ops;
	if (kfc->ns_tag) {
		put_user_ns(fc->user_ns);
		fc->user_ns = get_user_ns(&init_user_ns);
	}
	fc->global = true;
	return 0;
}

void sysfs_kill_sb(struct super_block *sb)
{
	// Read before kernfs_kill_sb frees the record that holds it, and dropped only once the super
	// block has finished with it.
	void *ns = const_cast<void *>(kernfs_super_ns(sb));
	kernfs_kill_sb(sb);
	kobj_ns_drop(KOBJ_NS_TYPE_NET, ns);
}

struct file_system_type sysfs_fs_type = {
	.name = "sysfs",
	.fs_flags = FS_USERNS_MOUNT,
	.init_fs_context = sysfs_init_fs_context,
	.kill_sb = sysfs_kill_sb,
};

} // namespace

int sysfs_init(void)
{
	// Must come before registration, because a mount can follow at once and takes sysfs_root into
	// its context.
	sysfs_root = kernfs_create_root(nullptr, KERNFS_ROOT_EXTRA_OPEN_PERM_CHECK, nullptr);
	if (IS_ERR(sysfs_root))
		return (int)PTR_ERR(sysfs_root);
	sysfs_root_kn = sysfs_root->kn;

	int err = register_filesystem(&sysfs_fs_type);
	if (err) {
		kernfs_destroy_root(sysfs_root);
		return err;
	}
	return 0;
}
