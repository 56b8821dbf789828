// The first root file system, "rootfs", so that the boot can unpack files into it and user
// space can create entries there before any other root is mounted. It is a tmpfs instance
// when the system is meant to stay on it (no "root=", and "rootfstype=" absent or naming
// tmpfs), with tmpfs' limits and swap-backed pages; else a ramfs one, which the real root
// soon replaces.
#include <ombri/fs.h>
#include <ombri/fs_context.h>
#include <ombri/ramfs.h>
#include <ombri/shmem_fs.h>
#include <ombri/string.h>

bool rootfs_is_tmpfs;

int rootfs_make_context(struct fs_context *fc)
{
	if (rootfs_is_tmpfs)
		return shmem_init_fs_context(fc);
	return ramfs_init_fs_context(fc);
}

namespace {

// By the instance's own kind: each frees what its own fill step allocated.
void rootfs_kill_sb(struct super_block *sb)
{
	if (sb->s_magic == TMPFS_MAGIC)
		kill_litter_super(sb);
	else
		ramfs_kill_sb(sb);
}

struct file_system_type rootfs_fs_type = {
	.name = "rootfs",
	.init_fs_context = rootfs_make_context,
	.kill_sb = rootfs_kill_sb,
};

} // namespace

void init_rootfs(void)
{
	rootfs_decide_type();
	register_filesystem(&rootfs_fs_type);
}
