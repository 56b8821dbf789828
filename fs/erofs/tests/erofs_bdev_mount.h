// For host tests and in-kernel suites: an EROFS volume mounted over its device (see
// bdev_volume.h), and a mount of it for path walks.
#pragma once

#include <ombri/fs_context.h>
#include <ombri/mount.h>

#include "../../tests/bdev_volume.h"
#include "../internal.h"

namespace erofs_bdev {

// The mounted superblock (active, unlocked) and in *mnt a mount of it, or an error.
inline struct super_block *mount_volume(dev_t dev, const char *opts, struct vfsmount **mnt)
{
	*mnt = nullptr;
	struct super_block *s = bdev_volume::mount_volume(&erofs_fs_type, erofs_fill_super, dev, SB_RDONLY, opts);
	if (IS_ERR(s))
		return s;
	// An internal mount: its last put releases it at once.
	struct fs_context fc = {};
	fc.fs_type = &erofs_fs_type;
	fc.root = s->s_root;
	fc.source = s->s_id;
	fc.sb_flags = SB_KERNMOUNT;
	struct vfsmount *m = vfs_create_mount(&fc);
	if (IS_ERR(m)) {
		deactivate_super(s);
		return (struct super_block *)ERR_CAST(m);
	}
	*mnt = m;
	return s;
}

} // namespace erofs_bdev
