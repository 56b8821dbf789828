// For host tests and in-kernel suites: an EROFS volume mounted as mount_bdev mounts it, but
// over the device itself rather than a path (the device opened exclusively for the type, a
// superblock for it, the fill routine with a copy of the options), and a mount of it for
// path walks.
#pragma once

#include <ombri/backing-dev.h>
#include <ombri/blkdev.h>
#include <ombri/err.h>
#include <ombri/fs.h>
#include <ombri/fs_context.h>
#include <ombri/mount.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>

#include "../internal.h"

namespace erofs_bdev {

inline int set_bdev(struct super_block *s, void *data)
{
	struct block_device *bdev = (struct block_device *)data;
	s->s_bdev = bdev;
	s->s_dev = bdev->bd_dev;
	s->s_bdi = bdev->bd_bdi;
	if (s->s_bdi != &noop_backing_dev_info)
		kref_get(&s->s_bdi->refcnt);
	return 0;
}
inline int test_bdev(struct super_block *s, void *data) { return (void *)s->s_bdev == data; }

// The mounted superblock (active, unlocked) and in *mnt a mount of it, or an error.
inline struct super_block *mount_volume(dev_t dev, const char *opts, struct vfsmount **mnt)
{
	*mnt = nullptr;
	fmode_t mode = FMODE_READ | FMODE_EXCL;
	struct block_device *bdev = blkdev_get_by_dev(dev, mode, &erofs_fs_type);
	if (IS_ERR(bdev))
		return (struct super_block *)ERR_CAST(bdev);
	struct super_block *s = sget(&erofs_fs_type, test_bdev, set_bdev, SB_RDONLY | SB_NOSEC, bdev);
	if (IS_ERR(s)) {
		blkdev_put(bdev, mode);
		return s;
	}
	s->s_mode = mode;
	snprintf(s->s_id, sizeof(s->s_id), "%pg", bdev);
	sb_set_blocksize(s, (int)bdev_logical_block_size(bdev));
	char *data = opts ? kstrdup(opts, GFP_KERNEL) : nullptr;
	int err = erofs_fill_super(s, data, 0);
	kfree(data);
	if (err) {
		deactivate_locked_super(s);
		return (struct super_block *)ERR_PTR(err);
	}
	s->s_flags |= SB_ACTIVE;
	bdev->bd_super = s;
	up_write(&s->s_umount);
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
