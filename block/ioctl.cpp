// The ioctls of every block device: sizes and limits, the read-only state, read-ahead, the
// soft block size, partition editing and re-reading, discard and zero-out of byte ranges,
// the geometry and persistent reservations. Everything else is the driver's.
#include <ombri/blkdev.h>
#include <ombri/capability.h>
#include <ombri/backing-dev-defs.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/fs.h>
#include <ombri/genhd.h>
#include <ombri/pagemap.h>
#include <ombri/pr.h>
#include <ombri/uaccess.h>
#include <uapi/ombri/blkpg.h>
#include <uapi/ombri/fs.h>
#include <uapi/ombri/hdreg.h>

// The ranges of BLKDISCARD, BLKSECDISCARD and BLKZEROOUT: first byte and length.
struct blk_byte_range {
	// Both fields count bytes. The handlers require multiples of 512 and shift them right by 9, so
	// start 4096 and length 8192 become sector 8 and 16 sectors.
	u64 start;
	u64 len;
};
static_assert(sizeof(struct blk_byte_range) == 16, "range of the discard ioctls");

// A device without a queue, or a queue reporting 0, counts as 512, so a caller can subtract 1 from
// the result to get an alignment mask.
static unsigned blkdev_lbs(struct block_device *bdev)
{
	struct request_queue *q = bdev_get_queue(bdev);
	unsigned lbs = q ? queue_logical_block_size(q) : 0;
	return lbs ? lbs : 512;
}

// Whether [start, start + length) and a partition share a sector.
static bool ranges_overlap(u64 start, u64 length, struct hd_struct *part)
{
	// Both ranges are half-open and in 512-byte sectors, so ranges that merely touch do not
	// overlap. Against a partition of 100 sectors at 2048, a range of 48 at 2000 ends at 2048 and
	// passes; one of 49 collides. The sum cannot wrap, because the callers first bound start and
	// length by the disk's capacity.
	return !(start + length <= part->start_sect || start >= part->start_sect + part->nr_sects);
}

// Adds, deletes or resizes one partition of the whole disk bdev. The request comes in two pieces:
// a holds the operation and a user pointer to p, which holds the partition's number, start and
// length in bytes. The disk's bd_mutex is held while partitions are compared and changed; delete
// and resize take the partition's own bd_mutex before it.
static int blkpg_ioctl(struct block_device *bdev, struct blkpg_ioctl_arg __user *arg)
{
	struct block_device *bdevp;
	struct gendisk *disk;
	struct hd_struct *part, *lpart;
	struct blkpg_ioctl_arg a;
	struct blkpg_partition p;
	struct disk_part_iter piter;
	long long start, length;
	int partno;

	if (!capable(CAP_SYS_ADMIN))
		return -EACCES;
	if (copy_from_user(&a, arg, sizeof(struct blkpg_ioctl_arg)))
		return -EFAULT;
	if (copy_from_user(&p, a.data, sizeof(struct blkpg_partition)))
		return -EFAULT;
	disk = bdev->bd_disk;
	// A whole disk is its own bd_contains, so a request sent to a partition is refused here.
	if (bdev != bdev->bd_contains)
		return -EINVAL;
	partno = p.pno;
	if (partno <= 0)
		return -EINVAL;
	switch (a.op) {
	case BLKPG_ADD_PARTITION: {
		// Bytes to 512-byte sectors, whatever the logical block size: 1048576 becomes sector 2048.
		start = p.start >> 9;
		length = p.length >> 9;
		// A partition must never reach past its disk: the end check of remapped bios
		// trusts the partition's size.
		if (p.start < 0 || p.length < 0 || (u64)start > get_capacity(disk) ||
		    (u64)length > get_capacity(disk) - (u64)start)
			return -EINVAL;
		// With 4096-byte logical blocks the mask is 4095: a start of 1048576 passes, while
		// 1049088, one sector further, is refused.
		if (p.start & (long long)(blkdev_lbs(bdev) - 1))
			return -EINVAL;
		mutex_lock(&bdev->bd_mutex);
		// Empty partitions take part too, so one of size 0 lying strictly inside the new range
		// also counts as an overlap.
		disk_part_iter_init(&piter, disk, DISK_PITER_INCL_EMPTY);
		while ((part = disk_part_iter_next(&piter))) {
			if (ranges_overlap((u64)start, (u64)length, part)) {
				disk_part_iter_exit(&piter);
				mutex_unlock(&bdev->bd_mutex);
				return -EBUSY;
			}
		}
		disk_part_iter_exit(&piter);
		// Still under the mutex of the overlap check, so no other add can claim the range in
		// between. A failure comes back as an error pointer and becomes the result.
		part = add_partition(disk, partno, (sector_t)start, (sector_t)length, ADDPART_FLAG_NONE, NULL);
		mutex_unlock(&bdev->bd_mutex);
		return PTR_ERR_OR_ZERO(part);
	}
	case BLKPG_DEL_PARTITION:
		part = disk_get_part(disk, partno);
		if (!part)
			return -ENXIO;
		bdevp = bdget(part_devt(part));
		// The reference was needed just for the device number; from here on bdevp stands for the
		// partition.
		disk_put_part(part);
		if (!bdevp)
			return -ENOMEM;
		mutex_lock(&bdevp->bd_mutex);
		// A partition that is open is not removed from under its users. Its bd_mutex stays held
		// from this test until the deletion is done.
		if (bdevp->bd_openers) {
			mutex_unlock(&bdevp->bd_mutex);
			bdput(bdevp);
			return -EBUSY;
		}
		// Nothing cached for the partition may be written to where it no longer is.
		fsync_bdev(bdevp);
		invalidate_bdev(bdevp);
		// Partition first, then disk, as in the resize below: opposite orders could deadlock. The
		// nesting level tells the lock checker that holding two mutexes of one class is intended.
		mutex_lock_nested(&bdev->bd_mutex, 1);
		delete_partition(disk, partno);
		mutex_unlock(&bdev->bd_mutex);
		mutex_unlock(&bdevp->bd_mutex);
		bdput(bdevp);
		return 0;
	case BLKPG_RESIZE_PARTITION:
		start = p.start >> 9;
		length = p.length >> 9;
		// As for adding: within the disk, and never a negative size.
		if (p.start < 0 || p.length < 0 || (u64)start > get_capacity(disk) ||
		    (u64)length > get_capacity(disk) - (u64)start)
			return -EINVAL;
		// Unlike in the delete, this reference is kept to the end, since part is read and changed
		// below; each later exit has to drop it.
		part = disk_get_part(disk, partno);
		if (!part)
			return -ENXIO;
		bdevp = bdget(part_devt(part));
		if (!bdevp) {
			disk_put_part(part);
			return -ENOMEM;
		}
		mutex_lock(&bdevp->bd_mutex);
		mutex_lock_nested(&bdev->bd_mutex, 1);
		// A resize moves the end alone, so the start given must be the one the partition already
		// has.
		if ((u64)start != part->start_sect) {
			mutex_unlock(&bdevp->bd_mutex);
			mutex_unlock(&bdev->bd_mutex);
			bdput(bdevp);
			disk_put_part(part);
			return -EINVAL;
		}
		disk_part_iter_init(&piter, disk, DISK_PITER_INCL_EMPTY);
		while ((lpart = disk_part_iter_next(&piter))) {
			// The walk also meets the partition being resized, which would collide with its own
			// new range, so it is skipped by number.
			if (lpart->partno != partno && ranges_overlap((u64)start, (u64)length, lpart)) {
				disk_part_iter_exit(&piter);
				mutex_unlock(&bdevp->bd_mutex);
				mutex_unlock(&bdev->bd_mutex);
				bdput(bdevp);
				disk_put_part(part);
				return -EBUSY;
			}
		}
		disk_part_iter_exit(&piter);
		// The sector count and the byte size of the partition's inode change together under both
		// mutexes: growing to 1 GiB sets 2097152 sectors and 1073741824 bytes.
		part->nr_sects = (u64)length;
		i_size_write(bdevp->bd_inode, p.length);
		mutex_unlock(&bdevp->bd_mutex);
		mutex_unlock(&bdev->bd_mutex);
		bdput(bdevp);
		disk_put_part(part);
		return 0;
	default:
		return -EINVAL;
	}
}

// The caller must hold bdev->bd_mutex; blkdev_reread_part is the variant that takes it. The device
// is tested before the privilege, so a partition, or a disk with scanning disabled, gives -EINVAL
// even to an unprivileged caller.
int __blkdev_reread_part(struct block_device *bdev)
{
	struct gendisk *disk = bdev->bd_disk;
	if (!disk_part_scan_enabled(disk) || bdev != bdev->bd_contains)
		return -EINVAL;
	if (!capable(CAP_SYS_ADMIN))
		return -EACCES;
	return rescan_partitions(disk, bdev);
}
EXPORT_SYMBOL(__blkdev_reread_part);

int blkdev_reread_part(struct block_device *bdev)
{
	mutex_lock(&bdev->bd_mutex);
	int res = __blkdev_reread_part(bdev);
	mutex_unlock(&bdev->bd_mutex);
	return res;
}
EXPORT_SYMBOL(blkdev_reread_part);

// Serves BLKDISCARD with flags 0 and BLKSECDISCARD with BLKDEV_DISCARD_SECURE. Write mode and the
// queue's discard support are tested before the range is read from user memory.
static int blk_ioctl_discard(struct block_device *bdev, fmode_t mode, unsigned long arg, unsigned long flags)
{
	struct blk_byte_range r;
	struct request_queue *q = bdev_get_queue(bdev);
	struct address_space *mapping = bdev->bd_inode->i_mapping;

	if (!(mode & FMODE_WRITE))
		return -EBADF;
	if (!blk_queue_discard(q))
		return -EOPNOTSUPP;
	if (copy_from_user(&r, (void __user *)arg, sizeof(r)))
		return -EFAULT;
	if (r.start & 511)
		return -EINVAL;
	if (r.len & 511)
		return -EINVAL;
	u64 end;
	// Here end is one past the last byte, so a range that stops exactly at the device size is
	// allowed. The checked addition catches a sum that wraps to a small number and would pass the
	// size test.
	if (__builtin_add_overflow(r.start, r.len, &end) || end > (u64)i_size_read(bdev->bd_inode))
		return -EINVAL;
	// Cached pages of the range go first, or reads could go on returning data from before the
	// discard. The last argument is inclusive: start 4096 and length 4096 give 8191.
	truncate_inode_pages_range(mapping, (loff_t)r.start, (loff_t)(r.start + r.len - 1));
	return blkdev_issue_discard(bdev, r.start >> 9, r.len >> 9, GFP_KERNEL, flags);
}

static int blk_ioctl_zeroout(struct block_device *bdev, fmode_t mode, unsigned long arg)
{
	struct blk_byte_range r;

	if (!(mode & FMODE_WRITE))
		return -EBADF;
	if (copy_from_user(&r, (void __user *)arg, sizeof(r)))
		return -EFAULT;
	if (r.start & 511)
		return -EINVAL;
	if (r.len & 511)
		return -EINVAL;
	// Unlike in the discard, end is the last byte itself, hence the >= below. A length of 0 is
	// refused: with start 4096, end is 4095 and lies below start; with start 0 it wraps to the
	// largest u64 and lies past the size.
	u64 end = r.start + r.len - 1;
	if (end >= (u64)i_size_read(bdev->bd_inode))
		return -EINVAL;
	if (end < r.start)
		return -EINVAL;
	// Cached pages of the range, dirty ones too, would hide the zeroes.
	truncate_inode_pages_range(bdev->bd_inode->i_mapping, (loff_t)r.start, (loff_t)end);
	// BLKDEV_ZERO_NOUNMAP asks that the blocks stay allocated instead of being unmapped to make
	// them read as zeroes.
	return blkdev_issue_zeroout(bdev, r.start >> 9, r.len >> 9, GFP_KERNEL, BLKDEV_ZERO_NOUNMAP);
}

// put_user takes the width of the write from the pointer type, so each helper must match the type
// its ioctl promises user space; a wider one would overwrite the caller's neighbouring memory.
static int put_ushort(unsigned long arg, unsigned short val) { return put_user(val, (unsigned short __user *)arg); }
static int put_int(unsigned long arg, int val) { return put_user(val, (int __user *)arg); }
static int put_uint(unsigned long arg, unsigned int val) { return put_user(val, (unsigned int __user *)arg); }
static int put_long(unsigned long arg, long val) { return put_user(val, (long __user *)arg); }
static int put_ulong(unsigned long arg, unsigned long val) { return put_user(val, (unsigned long __user *)arg); }
static int put_u64(unsigned long arg, u64 val) { return put_user(val, (u64 __user *)arg); }

// Drivers differ in how they say that they do not know a command. Any of these three lets the
// generic handling go ahead; other results, 0 included, are final.
static bool is_unrecognized_ioctl(int ret) { return ret == -EINVAL || ret == -ENOTTY || ret == -ENOIOCTLCMD; }

// The last resort of blkdev_ioctl and the first try of the flush and read-only commands. A driver
// without an ioctl method gives -ENOTTY, which is_unrecognized_ioctl accepts.
int __blkdev_driver_ioctl(struct block_device *bdev, fmode_t mode, unsigned cmd, unsigned long arg)
{
	struct gendisk *disk = bdev->bd_disk;
	if (disk->fops->ioctl)
		return disk->fops->ioctl(bdev, mode, cmd, arg);
	return -ENOTTY;
}
EXPORT_SYMBOL_GPL(__blkdev_driver_ioctl);

// The driver is asked first and may take over the flush entirely. If it does not know the command,
// dirty data is written back before the cached pages are dropped.
static int blkdev_flushbuf(struct block_device *bdev, fmode_t mode, unsigned cmd, unsigned long arg)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EACCES;
	int ret = __blkdev_driver_ioctl(bdev, mode, cmd, arg);
	if (!is_unrecognized_ioctl(ret))
		return ret;
	fsync_bdev(bdev);
	invalidate_bdev(bdev);
	return 0;
}

// Driver first, as in blkdev_flushbuf: the value is read from user memory and applied here just
// when the driver does not know the command.
static int blkdev_roset(struct block_device *bdev, fmode_t mode, unsigned cmd, unsigned long arg)
{
	int n;
	if (!capable(CAP_SYS_ADMIN))
		return -EACCES;
	int ret = __blkdev_driver_ioctl(bdev, mode, cmd, arg);
	if (!is_unrecognized_ioctl(ret))
		return ret;
	if (get_user(n, (int __user *)arg))
		return -EFAULT;
	set_device_ro(bdev, n);
	return 0;
}

static int blkdev_getgeo(struct block_device *bdev, struct hd_geometry __user *argp)
{
	struct gendisk *disk = bdev->bd_disk;
	struct hd_geometry geo;

	if (!argp)
		return -EINVAL;
	if (!disk->fops->getgeo)
		return -ENOTTY;
	// The driver may change any field; the start is where the device begins on its disk.
	memset(&geo, 0, sizeof(geo));
	geo.start = (unsigned long)get_start_sect(bdev);
	int ret = disk->fops->getgeo(bdev, &geo);
	if (ret)
		return ret;
	// The struct goes out whole, so the zeroing above also keeps fields the driver left alone from
	// carrying old stack contents to user space.
	if (copy_to_user(argp, &geo, sizeof(geo)))
		return -EFAULT;
	return 0;
}

// Sets the soft block size under an exclusive open. A caller whose mode already has FMODE_EXCL
// goes straight to the change; for others an exclusive open is taken and given back afterwards.
static int blkdev_bszset(struct block_device *bdev, fmode_t mode, int __user *argp)
{
	int ret, n;

	if (!capable(CAP_SYS_ADMIN))
		return -EACCES;
	if (!argp)
		return -EINVAL;
	if (get_user(n, argp))
		return -EFAULT;
	if (!(mode & FMODE_EXCL)) {
		// Held exclusively for the change, so no other holder sees the size move.
		bdgrab(bdev);
		// The address of the local variable serves as the holder. It is unique to this call, so a
		// claim by another holder makes the open fail.
		if (blkdev_get(bdev, mode | FMODE_EXCL, &bdev) < 0)
			return -EBUSY;
	}
	ret = set_blocksize(bdev, n);
	if (!(mode & FMODE_EXCL))
		blkdev_put(bdev, mode | FMODE_EXCL);
	return ret;
}

// The reservation calls share one order: privilege, the driver's method, the copy from user
// memory, the flags, then the driver. A missing privilege gives -EPERM here, where the other
// commands give -EACCES.
static int blkdev_pr_register(struct block_device *bdev, struct pr_registration __user *arg)
{
	const struct pr_ops *ops = bdev->bd_disk->fops->pr_ops;
	struct pr_registration reg;

	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (!ops || !ops->pr_register)
		return -EOPNOTSUPP;
	if (copy_from_user(&reg, arg, sizeof(reg)))
		return -EFAULT;
	// Unknown flags are refused, not dropped, so the caller learns that its request is not
	// supported.
	if (reg.flags & ~PR_FL_IGNORE_KEY)
		return -EOPNOTSUPP;
	return ops->pr_register(bdev, reg.old_key, reg.new_key, reg.flags);
}

static int blkdev_pr_reserve(struct block_device *bdev, struct pr_reservation __user *arg)
{
	const struct pr_ops *ops = bdev->bd_disk->fops->pr_ops;
	struct pr_reservation rsv;

	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (!ops || !ops->pr_reserve)
		return -EOPNOTSUPP;
	if (copy_from_user(&rsv, arg, sizeof(rsv)))
		return -EFAULT;
	if (rsv.flags & ~PR_FL_IGNORE_KEY)
		return -EOPNOTSUPP;
	return ops->pr_reserve(bdev, rsv.key, (enum pr_type)rsv.type, rsv.flags);
}

static int blkdev_pr_release(struct block_device *bdev, struct pr_reservation __user *arg)
{
	const struct pr_ops *ops = bdev->bd_disk->fops->pr_ops;
	struct pr_reservation rsv;

	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (!ops || !ops->pr_release)
		return -EOPNOTSUPP;
	if (copy_from_user(&rsv, arg, sizeof(rsv)))
		return -EFAULT;
	// A release takes no flags, not even PR_FL_IGNORE_KEY, which a reserve accepts.
	if (rsv.flags)
		return -EOPNOTSUPP;
	return ops->pr_release(bdev, rsv.key, (enum pr_type)rsv.type);
}

// Serves both preempt commands, which differ just in abort; it is passed through to the driver.
static int blkdev_pr_preempt(struct block_device *bdev, struct pr_preempt __user *arg, bool abort)
{
	const struct pr_ops *ops = bdev->bd_disk->fops->pr_ops;
	struct pr_preempt p;

	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (!ops || !ops->pr_preempt)
		return -EOPNOTSUPP;
	if (copy_from_user(&p, arg, sizeof(p)))
		return -EFAULT;
	if (p.flags)
		return -EOPNOTSUPP;
	return ops->pr_preempt(bdev, p.old_key, p.new_key, (enum pr_type)p.type, abort);
}

static int blkdev_pr_clear(struct block_device *bdev, struct pr_clear __user *arg)
{
	const struct pr_ops *ops = bdev->bd_disk->fops->pr_ops;
	struct pr_clear c;

	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (!ops || !ops->pr_clear)
		return -EOPNOTSUPP;
	if (copy_from_user(&c, arg, sizeof(c)))
		return -EFAULT;
	if (c.flags)
		return -EOPNOTSUPP;
	return ops->pr_clear(bdev, c.key);
}

// -1 reports a misaligned device. Otherwise a partition gives the offset kept for it and a whole
// disk that of its queue.
int blkdev_alignment_offset_of(struct block_device *bdev)
{
	struct request_queue *q = bdev_get_queue(bdev);
	if (q->limits.misaligned)
		return -1;
	if (bdev != bdev->bd_contains)
		return (int)bdev->bd_part->alignment_offset;
	return (int)q->limits.alignment_offset;
}

// Dispatches on cmd; a command not listed goes to the driver. For most commands arg is a user
// pointer, but BLKRASET and BLKFRASET carry the value in arg itself.
int blkdev_ioctl(struct block_device *bdev, fmode_t mode, unsigned cmd, unsigned long arg)
{
	void __user *argp = (void __user *)arg;
	struct request_queue *q = bdev_get_queue(bdev);
	struct backing_dev_info *bdi;
	loff_t size;
	unsigned max_sectors;

	switch (cmd) {
	case BLKFLSBUF:
		return blkdev_flushbuf(bdev, mode, cmd, arg);
	case BLKROSET:
		return blkdev_roset(bdev, mode, cmd, arg);
	case BLKDISCARD:
		return blk_ioctl_discard(bdev, mode, arg, 0);
	case BLKSECDISCARD:
		return blk_ioctl_discard(bdev, mode, arg, BLKDEV_DISCARD_SECURE);
	case BLKZEROOUT:
		return blk_ioctl_zeroout(bdev, mode, arg);
	case BLKREPORTZONE:
	case BLKRESETZONE:
	case BLKOPENZONE:
	case BLKCLOSEZONE:
	case BLKFINISHZONE:
		// Zoned devices are not part of this system.
		return -ENOTTY;
	case BLKGETZONESZ:
		if (q && (q->limits.zoned == BLK_ZONED_HA || q->limits.zoned == BLK_ZONED_HM))
			return put_uint(arg, q->limits.chunk_sectors);
		return put_uint(arg, 0);
	case BLKGETNRZONES:
		return put_uint(arg, 0);
	case HDIO_GETGEO:
		return blkdev_getgeo(bdev, (struct hd_geometry __user *)argp);
	case BLKRAGET:
	case BLKFRAGET:
		if (!arg)
			return -EINVAL;
		bdi = bdev->bd_bdi;
		// Pages to 512-byte sectors: with 4096-byte pages, 32 pages are reported as 256.
		return put_long(arg, (long)((bdi->ra_pages * PAGE_SIZE) / 512));
	case BLKROGET:
		return put_int(arg, bdev_read_only(bdev) != 0);
	case BLKBSZGET:
		return put_int(arg, (int)bdev->bd_block_size);
	case BLKSSZGET:
		return put_int(arg, (int)blkdev_lbs(bdev));
	case BLKPBSZGET:
		return put_uint(arg, q->limits.physical_block_size);
	case BLKIOMIN:
		return put_uint(arg, q->limits.io_min);
	case BLKIOOPT:
		return put_uint(arg, q->limits.io_opt);
	case BLKALIGNOFF:
		return put_int(arg, blkdev_alignment_offset_of(bdev));
	// The answer is a fixed 0, so callers are told not to count on discarded blocks reading as
	// zeroes.
	case BLKDISCARDZEROES:
		return put_uint(arg, 0);
	case BLKSECTGET:
		max_sectors = queue_max_sectors(q);
		// The result is an unsigned short: without the clamp, 65536 would be reported as 0.
		if (max_sectors > 65535)
			max_sectors = 65535;
		return put_ushort(arg, (unsigned short)max_sectors);
	case BLKROTATIONAL:
		return put_ushort(arg, !blk_queue_nonrot(q));
	case BLKRASET:
	case BLKFRASET:
		if (!capable(CAP_SYS_ADMIN))
			return -EACCES;
		bdi = bdev->bd_bdi;
		// Rounds down to whole pages: with 4096-byte pages, 100 sectors become 12 pages, which
		// BLKRAGET then reports as 96. The cast widens the product where unsigned long has 32
		// bits.
		bdi->ra_pages = (unsigned long)(((u64)arg * 512) / PAGE_SIZE);
		return 0;
	case BLKBSZSET:
		return blkdev_bszset(bdev, mode, (int __user *)argp);
	case BLKPG:
		return blkpg_ioctl(bdev, (struct blkpg_ioctl_arg __user *)argp);
	case BLKRRPART:
		return blkdev_reread_part(bdev);
	case BLKGETSIZE:
		size = i_size_read(bdev->bd_inode);
		// Counted in 512-byte sectors whatever the logical block size; BLKGETSIZE64 gives bytes.
		return put_ulong(arg, (unsigned long)(size >> 9));
	case BLKGETSIZE64:
		return put_u64(arg, (u64)i_size_read(bdev->bd_inode));
	case BLKTRACESTART:
	case BLKTRACESTOP:
	case BLKTRACESETUP:
	case BLKTRACETEARDOWN:
		// Request tracing is not part of this system.
		return -ENOTTY;
	case IOC_PR_REGISTER:
		return blkdev_pr_register(bdev, (struct pr_registration __user *)argp);
	case IOC_PR_RESERVE:
		return blkdev_pr_reserve(bdev, (struct pr_reservation __user *)argp);
	case IOC_PR_RELEASE:
		return blkdev_pr_release(bdev, (struct pr_reservation __user *)argp);
	case IOC_PR_PREEMPT:
		return blkdev_pr_preempt(bdev, (struct pr_preempt __user *)argp, false);
	case IOC_PR_PREEMPT_ABORT:
		return blkdev_pr_preempt(bdev, (struct pr_preempt __user *)argp, true);
	case IOC_PR_CLEAR:
		return blkdev_pr_clear(bdev, (struct pr_clear __user *)argp);
	default:
		return __blkdev_driver_ioctl(bdev, mode, cmd, arg);
	}
}
EXPORT_SYMBOL_GPL(blkdev_ioctl);
