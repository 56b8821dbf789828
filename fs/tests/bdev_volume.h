// For host tests and in-kernel suites: a block file system's volume mounted as mount_bdev
// mounts it, but over the device itself rather than a path: the device opened exclusively
// for the type, a superblock for it, the fill routine with a kernel copy of the options.
#pragma once

#include <ombri/backing-dev.h>
#include <ombri/blkdev.h>
#include <ombri/err.h>
#include <ombri/fs.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>

namespace bdev_volume {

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

// The mounted superblock (active, unlocked), or an error; a disk mounted already is -EBUSY.
inline struct super_block *mount_volume(struct file_system_type *type,
					int (*fill)(struct super_block *, void *, int), dev_t dev, int flags,
					const char *opts)
{
	fmode_t mode = FMODE_READ | FMODE_EXCL | ((flags & SB_RDONLY) ? 0 : FMODE_WRITE);
	struct block_device *bdev = blkdev_get_by_dev(dev, mode, type);
	if (IS_ERR(bdev))
		return (struct super_block *)ERR_CAST(bdev);
	struct super_block *s = sget(type, test_bdev, set_bdev, flags | SB_NOSEC, bdev);
	if (IS_ERR(s)) {
		blkdev_put(bdev, mode);
		return s;
	}
	if (s->s_root) {
		deactivate_locked_super(s);
		blkdev_put(bdev, mode);
		return (struct super_block *)ERR_PTR(-EBUSY);
	}
	s->s_mode = mode;
	snprintf(s->s_id, sizeof(s->s_id), "%pg", bdev);
	sb_set_blocksize(s, (int)bdev_logical_block_size(bdev));
	char *data = opts ? kstrdup(opts, GFP_KERNEL) : nullptr;
	int err = fill(s, data, 0);
	kfree(data);
	if (err) {
		deactivate_locked_super(s);
		return (struct super_block *)ERR_PTR(err);
	}
	// Born as a mount's tree makes it: freeze and thaw act on the volume only then.
	s->s_flags |= SB_ACTIVE | SB_BORN;
	bdev->bd_super = s;
	up_write(&s->s_umount);
	return s;
}

} // namespace bdev_volume
