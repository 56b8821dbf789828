// For host tests and in-kernel suites: an ext4 volume mounted over its device (see
// bdev_volume.h), and a remount as the VFS makes it.
#pragma once

#include <ombri/ext4.h>

#include "../../tests/bdev_volume.h"

namespace ext4_bdev {

inline struct super_block *mount_volume(dev_t dev, int flags, const char *opts,
					struct file_system_type *type = &ext4_fs_type)
{
	return bdev_volume::mount_volume(type, ext4_fill_super, dev, flags, opts);
}

// Under the superblock's exclusive lock, over a copy of the options.
inline int remount(struct super_block *sb, int flags, const char *opts)
{
	char *data = opts ? kstrdup(opts, GFP_KERNEL) : nullptr;
	down_write(&sb->s_umount);
	int err = ext4_remount(sb, &flags, data);
	up_write(&sb->s_umount);
	kfree(data);
	return err;
}

} // namespace ext4_bdev
