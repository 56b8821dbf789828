// PLACEHOLDER for the root file system "rootfs", until the boot work brings ramfs or tmpfs
// (that work deletes this file and registers its own "rootfs"). Until then the first root
// is a directory of the dentry-tree operations: it holds mounts and whatever entries the
// kernel adds to it in memory, and nothing can be created in it from user space.
#include <ombri/fs.h>
#include <ombri/fs_context.h>
#include <ombri/init.h>

void rootfs_register(void);

static int rootfs_fill_super(struct super_block *sb, struct fs_context *fc)
{
	static const struct tree_descr no_files[] = { { "", NULL, 0 } };

	return simple_fill_super(sb, 0x858458f6, no_files);
}

static int rootfs_get_tree(struct fs_context *fc) { return get_tree_nodev(fc, rootfs_fill_super); }

static const struct fs_context_operations rootfs_context_ops = {
	.get_tree = rootfs_get_tree,
};

static int rootfs_init_fs_context(struct fs_context *fc)
{
	fc->ops = &rootfs_context_ops;
	return 0;
}

static struct file_system_type rootfs_fs_type = {
	.name = "rootfs",
	.init_fs_context = rootfs_init_fs_context,
	.kill_sb = kill_litter_super,
};

void rootfs_register(void) { register_filesystem(&rootfs_fs_type); }
