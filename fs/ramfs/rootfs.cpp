// The first root file system, "rootfs": a ramfs instance, so that the boot can unpack files
// into it and user space can create entries there before any other root is mounted.
#include <ombri/fs.h>
#include <ombri/fs_context.h>
#include <ombri/ramfs.h>

static struct file_system_type rootfs_fs_type = {
	.name = "rootfs",
	.init_fs_context = ramfs_init_fs_context,
	.kill_sb = ramfs_kill_sb,
};

void init_rootfs(void) { register_filesystem(&rootfs_fs_type); }
