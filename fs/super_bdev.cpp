// Superblocks on block devices: one superblock per device, whichever mount asks first
// creates it and later mounts share it; the device stays claimed by the file-system type
// for the superblock's life.
#include <ombri/backing-dev.h>
#include <ombri/blkdev.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/fs.h>
#include <ombri/fs_context.h>
#include <ombri/genhd.h>
#include <ombri/printk.h>
#include <ombri/string.h>

static int super_set_bdev(struct super_block *s, void *data)
{
	struct block_device *bdev = (struct block_device *)data;
	s->s_bdev = bdev;
	s->s_dev = bdev->bd_dev;
	// The superblock writes through the device's own writeback context, referenced here and
	// released by kill_block_super.
	s->s_bdi = bdev->bd_bdi;
	if (s->s_bdi != &noop_backing_dev_info)
		kref_get(&s->s_bdi->refcnt);
	return 0;
}

static int super_test_bdev(struct super_block *s, void *data) { return (void *)s->s_bdev == data; }

static int super_set_bdev_fc(struct super_block *s, struct fs_context *fc) { return super_set_bdev(s, fc->sget_key); }
static int super_test_bdev_fc(struct super_block *s, struct fs_context *fc) { return super_test_bdev(s, fc->sget_key); }

// A new superblock on bdev: its name, mode and first block size before the fill.
static void super_init_on_bdev(struct super_block *s, struct block_device *bdev, fmode_t mode)
{
	s->s_mode = mode;
	snprintf(s->s_id, sizeof(s->s_id), "%pg", bdev);
	sb_set_blocksize(s, (int)bdev_logical_block_size(bdev));
}

int get_tree_bdev(struct fs_context *fc, int (*fill_super)(struct super_block *, struct fs_context *))
{
	struct block_device *bdev;
	struct super_block *s;
	fmode_t mode = FMODE_READ | FMODE_EXCL;
	int error;

	if (!(fc->sb_flags & SB_RDONLY))
		mode |= FMODE_WRITE;
	if (!fc->source)
		return invalf(fc, "No source specified");

	bdev = blkdev_get_by_path(fc->source, mode, fc->fs_type);
	if (IS_ERR(bdev)) {
		errorf(fc, "%s: Can't open blockdev", fc->source);
		return (int)PTR_ERR(bdev);
	}

	// A frozen device takes no new mount: its file system could not be written.
	mutex_lock(&bdev->bd_fsfreeze_mutex);
	if (bdev->bd_fsfreeze_count > 0) {
		mutex_unlock(&bdev->bd_fsfreeze_mutex);
		warnf(fc, "%pg: Can't mount, blockdev is frozen", bdev);
		blkdev_put(bdev, mode);
		return -EBUSY;
	}
	fc->sb_flags |= SB_NOSEC;
	fc->sget_key = bdev;
	s = sget_fc(fc, super_test_bdev_fc, super_set_bdev_fc);
	mutex_unlock(&bdev->bd_fsfreeze_mutex);
	if (IS_ERR(s)) {
		blkdev_put(bdev, mode);
		return (int)PTR_ERR(s);
	}

	if (s->s_root) {
		if ((fc->sb_flags ^ s->s_flags) & SB_RDONLY) {
			warnf(fc, "%pg: Can't mount, would change RO state", bdev);
			deactivate_locked_super(s);
			blkdev_put(bdev, mode);
			return -EBUSY;
		}
		// The superblock holds the device already. s_umount nests inside bd_mutex during
		// device invalidation, so this extra opening is closed without it.
		up_write(&s->s_umount);
		blkdev_put(bdev, mode);
		down_write(&s->s_umount);
	} else {
		super_init_on_bdev(s, bdev, mode);
		error = fill_super(s, fc);
		if (error) {
			deactivate_locked_super(s);
			return error;
		}
		s->s_flags |= SB_ACTIVE;
		bdev->bd_super = s;
	}

	BUG_ON(fc->root);
	fc->root = dget(s->s_root);
	return 0;
}
EXPORT_SYMBOL(get_tree_bdev);

struct dentry *mount_bdev(struct file_system_type *fs_type, int flags, const char *dev_name, void *data,
			  int (*fill_super)(struct super_block *, void *, int))
{
	struct block_device *bdev;
	struct super_block *s;
	fmode_t mode = FMODE_READ | FMODE_EXCL;
	int error = 0;

	if (!(flags & SB_RDONLY))
		mode |= FMODE_WRITE;

	bdev = blkdev_get_by_path(dev_name, mode, fs_type);
	if (IS_ERR(bdev))
		return (struct dentry *)ERR_CAST(bdev);

	mutex_lock(&bdev->bd_fsfreeze_mutex);
	if (bdev->bd_fsfreeze_count > 0) {
		mutex_unlock(&bdev->bd_fsfreeze_mutex);
		error = -EBUSY;
		goto error_bdev;
	}
	s = sget(fs_type, super_test_bdev, super_set_bdev, flags | SB_NOSEC, bdev);
	mutex_unlock(&bdev->bd_fsfreeze_mutex);
	if (IS_ERR(s)) {
		error = (int)PTR_ERR(s);
		goto error_bdev;
	}

	if (s->s_root) {
		if ((flags ^ (int)s->s_flags) & SB_RDONLY) {
			deactivate_locked_super(s);
			error = -EBUSY;
			goto error_bdev;
		}
		up_write(&s->s_umount);
		blkdev_put(bdev, mode);
		down_write(&s->s_umount);
	} else {
		super_init_on_bdev(s, bdev, mode);
		error = fill_super(s, data, flags & SB_SILENT ? 1 : 0);
		if (error) {
			deactivate_locked_super(s);
			return (struct dentry *)ERR_PTR(error);
		}
		s->s_flags |= SB_ACTIVE;
		bdev->bd_super = s;
	}
	return dget(s->s_root);

error_bdev:
	blkdev_put(bdev, mode);
	return (struct dentry *)ERR_PTR(error);
}
EXPORT_SYMBOL(mount_bdev);

void kill_block_super(struct super_block *sb)
{
	struct block_device *bdev = sb->s_bdev;
	struct backing_dev_info *bdi = sb->s_bdi;
	fmode_t mode = sb->s_mode;

	bdev->bd_super = NULL;
	generic_shutdown_super(sb);
	// The reference super_set_bdev took; the shutdown has pointed s_bdi elsewhere.
	if (bdi && bdi != &noop_backing_dev_info)
		bdi_put(bdi);
	sync_blockdev(bdev);
	WARN_ON_ONCE(!(mode & FMODE_EXCL));
	blkdev_put(bdev, mode | FMODE_EXCL);
}
EXPORT_SYMBOL(kill_block_super);
