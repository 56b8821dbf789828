// The block-device ioctls of 32-bit callers: the generic queries answered with 32-bit result
// widths, the records whose layout differs (BLKPG, the geometry, two CD-ROM commands, the
// HDIO get commands) rebuilt as native records in the caller's memory, the commands of one
// layout in both worlds passed on, and a fixed list of driver commands known to be safe.
#include <ombri/backing-dev-defs.h>
#include <ombri/blkdev.h>
#include <ombri/capability.h>
#include <ombri/compat.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/fcntl.h>
#include <ombri/fs.h>
#include <ombri/genhd.h>
#include <ombri/pr.h>
#include <ombri/string.h>
#include <ombri/uaccess.h>
#include <uapi/ombri/blkpg.h>
#include <uapi/ombri/cdrom.h>
#include <uapi/ombri/fs.h>
#include <uapi/ombri/hdreg.h>

namespace {

// The geometry record as 32-bit callers lay it out. Its first four bytes match the native
// hd_geometry, but start is an unsigned long there and 4 bytes here, so compat_hdio_getgeo writes
// it separately.
struct compat_hd_geometry {
	unsigned char heads;
	unsigned char sectors;
	unsigned short cylinders;
	u32 start;
};
// The layout belongs to the callers' binary interface, so a changed field or unexpected padding
// must stop the build.
static_assert(sizeof(compat_hd_geometry) == 8, "compat_hd_geometry is 8 bytes");

// Four 4-byte fields. The native record ends in a full-width pointer, which is why
// compat_blkpg_ioctl has to rebuild it.
struct compat_blkpg_ioctl_arg {
	s32 op;
	s32 flags;
	s32 datalen;
	compat_uptr_t data;
};
static_assert(sizeof(compat_blkpg_ioctl_arg) == 16, "compat_blkpg_ioctl_arg is 16 bytes");

// The first 12 bytes, through nframes, sit at the same offsets as in the native record. buf
// follows at 12 here but at 16 there, where an 8-byte pointer needs alignment.
struct compat_cdrom_read_audio {
	u8 addr[4];
	u8 addr_format;
	u8 pad[3];
	s32 nframes;
	compat_uptr_t buf;
};
static_assert(sizeof(compat_cdrom_read_audio) == 16, "compat_cdrom_read_audio is 16 bytes");

// The native records built in the caller's memory, by offset.
constexpr unsigned READ_AUDIO_SIZE = 24, READ_AUDIO_BUF = 16;
// Size of the native CDROM_SEND_PACKET record: its last pointer starts at offset 56 and takes 8
// bytes.
constexpr unsigned PACKET_SIZE = 64;

// With 4-byte pointers there are no hidden gaps: buffer is at 12, buflen at 16, stat at 20, sense
// at 24, data_direction at 28, quiet at 32, timeout at 36 and reserved at 40.
struct compat_cdrom_generic_command {
	u8 cmd[12];
	compat_uptr_t buffer;
	u32 buflen;
	s32 stat;
	compat_uptr_t sense;
	u8 data_direction;
	u8 pad[3];
	s32 quiet;
	s32 timeout;
	compat_uptr_t reserved;
};
static_assert(sizeof(compat_cdrom_generic_command) == 44, "compat_cdrom_generic_command is 44 bytes");

// Each of these helpers stores a result at exactly the width the 32-bit caller set aside and
// returns 0 or -EFAULT. A wider store would overwrite whatever lies behind the caller's variable.
int compat_put_ushort(unsigned long arg, unsigned short val) { return put_user(val, (unsigned short __user *)arg); }
int compat_put_int(unsigned long arg, int val) { return put_user(val, (s32 __user *)arg); }
int compat_put_uint(unsigned long arg, unsigned int val) { return put_user(val, (u32 __user *)arg); }
int compat_put_long(unsigned long arg, long val) { return put_user((compat_long_t)val, (compat_long_t __user *)arg); }
int compat_put_ulong(unsigned long arg, compat_ulong_t val) { return put_user(val, (compat_ulong_t __user *)arg); }
int compat_put_u64(unsigned long arg, u64 val) { return put_user(val, (u64 __user *)arg); }

// Runs the driver's getgeo on a kernel-side record and then writes the caller's 8 bytes in two
// parts. A null address gives -EINVAL, a driver without the operation -ENOTTY.
int compat_hdio_getgeo(struct gendisk *disk, struct block_device *bdev, struct compat_hd_geometry __user *ugeo)
{
	struct hd_geometry geo;

	if (!ugeo)
		return -EINVAL;
	if (!disk->fops->getgeo)
		return -ENOTTY;
	// Fields that the driver leaves alone then read as zero instead of carrying old stack contents
	// to user space.
	memset(&geo, 0, sizeof(geo));
	// Filled in before the call, so a driver that sets just heads, sectors and cylinders still
	// reports where the partition starts.
	geo.start = (unsigned long)get_start_sect(bdev);
	int ret = disk->fops->getgeo(bdev, &geo);
	if (ret)
		return ret;
	// These 4 bytes are heads, sectors and cylinders: 1 + 1 + 2. The outcome of both writes is
	// merged, and a failure of either becomes -EFAULT.
	ret = copy_to_user(ugeo, &geo, 4) ? -EFAULT : 0;
	ret |= put_user((u32)geo.start, &ugeo->start);
	return ret ? -EFAULT : 0;
}

// Has the driver write its unsigned long into scratch space on the caller's user stack, then
// passes the value on as 32 bits. Given the caller's own address, the driver would write 8 bytes
// where 4 are reserved.
int compat_hdio_ioctl(struct block_device *bdev, fmode_t mode, unsigned cmd, unsigned long arg)
{
	unsigned long __user *p = (unsigned long __user *)compat_alloc_user_space(sizeof(unsigned long));
	unsigned long kval;
	int error = __blkdev_driver_ioctl(bdev, mode, cmd, (unsigned long)p);
	// On a driver error the scratch word is not read and the caller's variable keeps its value.
	if (error == 0) {
		if (get_user(kval, p))
			return -EFAULT;
		if (put_user((u32)kval, (u32 __user *)compat_ptr((compat_uptr_t)arg)))
			return -EFAULT;
	}
	return error;
}

int compat_cdrom_read_audio_ioctl(struct block_device *bdev, fmode_t mode, unsigned long arg)
{
	struct compat_cdrom_read_audio __user *ucdread = (struct compat_cdrom_read_audio __user *)compat_ptr((u32)arg);
	u8 __user *cdread = (u8 __user *)compat_alloc_user_space(READ_AUDIO_SIZE);
	u8 head[12];
	compat_uptr_t data;

	// One copy moves the address, its format, the padding and the frame count: 4 + 1 + 3 + 4 = 12
	// bytes.
	if (copy_from_user(head, ucdread, sizeof(head)) || copy_to_user(cdread, head, sizeof(head)))
		return -EFAULT;
	if (get_user(data, &ucdread->buf))
		return -EFAULT;
	// The 32-bit address is widened to a native pointer and stored as 8 bytes at offset 16. Bytes
	// 12 to 15 are alignment padding.
	if (put_user((u64)(unsigned long)compat_ptr(data), (u64 __user *)(cdread + READ_AUDIO_BUF)))
		return -EFAULT;
	return __blkdev_driver_ioctl(bdev, mode, CDROMREADAUDIO, (unsigned long)cdread);
}

// Rebuilds the packet command piece by piece, because each widened pointer shifts what follows:
// buffer moves from 12 to 16, sense from 24 to 32, data_direction from 28 to 40 and reserved from
// 40 to 56. The first failing access ends the call with -EFAULT before the driver sees anything.
int compat_cdrom_generic_command_ioctl(struct block_device *bdev, fmode_t mode, unsigned long arg)
{
	auto *u = (struct compat_cdrom_generic_command __user *)compat_ptr((u32)arg);
	u8 __user *cgc = (u8 __user *)compat_alloc_user_space(PACKET_SIZE);
	u8 cmd[12], dir;
	compat_uptr_t ptr;
	u32 pair[2];
	s32 v;

	if (copy_from_user(cmd, u->cmd, sizeof(cmd)) || copy_to_user(cgc, cmd, sizeof(cmd)))
		return -EFAULT;
	if (get_user(ptr, &u->buffer) || put_user((u64)(unsigned long)compat_ptr(ptr), (u64 __user *)(cgc + 16)))
		return -EFAULT;
	// buflen and stat are neighbours in both layouts, so a single 8-byte copy moves them to
	// offsets 24 and 28.
	if (copy_from_user(pair, &u->buflen, sizeof(pair)) || copy_to_user(cgc + 24, pair, sizeof(pair)))
		return -EFAULT;
	if (get_user(ptr, &u->sense) || put_user((u64)(unsigned long)compat_ptr(ptr), (u64 __user *)(cgc + 32)))
		return -EFAULT;
	if (get_user(dir, &u->data_direction) || put_user(dir, cgc + 40))
		return -EFAULT;
	if (get_user(v, &u->quiet) || put_user(v, (s32 __user *)(cgc + 44)))
		return -EFAULT;
	if (get_user(v, &u->timeout) || put_user(v, (s32 __user *)(cgc + 48)))
		return -EFAULT;
	if (get_user(ptr, &u->reserved) || put_user((u64)(unsigned long)compat_ptr(ptr), (u64 __user *)(cgc + 56)))
		return -EFAULT;
	return __blkdev_driver_ioctl(bdev, mode, CDROM_SEND_PACKET, (unsigned long)cgc);
}

// Translates the outer record and hands it to the native blkdev_ioctl, which reads it from user
// memory like one built by a 64-bit caller.
int compat_blkpg_ioctl(struct block_device *bdev, fmode_t mode, unsigned cmd, struct compat_blkpg_ioctl_arg __user *ua32)
{
	struct blkpg_ioctl_arg __user *a = (struct blkpg_ioctl_arg __user *)compat_alloc_user_space(sizeof(*a));
	compat_uptr_t udata;
	s32 n;
	int err;

	err = get_user(n, &ua32->op);
	err |= put_user(n, &a->op);
	err |= get_user(n, &ua32->flags);
	err |= put_user(n, &a->flags);
	err |= get_user(n, &ua32->datalen);
	err |= put_user(n, &a->datalen);
	err |= get_user(udata, &ua32->data);
	err |= put_user(compat_ptr(udata), &a->data);
	// Each access yields 0 or -EFAULT, so the OR of the results is again one of the two and can be
	// returned as it is.
	if (err)
		return err;
	return blkdev_ioctl(bdev, mode, cmd, (unsigned long)a);
}

bool in_range(unsigned cmd, unsigned first, unsigned last) { return cmd >= first && cmd <= last; }

// The last resort for commands that neither compat_blkdev_ioctl nor the driver's own compat
// handler took. It works as a list of admitted commands: before adding one, settle whether its
// argument is a value, an address of a common layout, or a record needing translation.
int compat_blkdev_driver_ioctl(struct block_device *bdev, fmode_t mode, unsigned cmd, unsigned long arg)
{
	switch (cmd) {
	// These return a number through a pointer to unsigned long, whose width differs between the
	// two worlds.
	case HDIO_GET_UNMASKINTR:
	case HDIO_GET_MULTCOUNT:
	case HDIO_GET_KEEPSETTINGS:
	case HDIO_GET_32BIT:
	case HDIO_GET_NOWERR:
	case HDIO_GET_DMA:
	case HDIO_GET_NICE:
	case HDIO_GET_WCACHE:
	case HDIO_GET_ACOUSTIC:
	case HDIO_GET_ADDRESS:
	case HDIO_GET_BUSSTATE:
		return compat_hdio_ioctl(bdev, mode, cmd, arg);
	case CDROMREADAUDIO:
		return compat_cdrom_read_audio_ioctl(bdev, mode, arg);
	case CDROM_SEND_PACKET:
		return compat_cdrom_generic_command_ioctl(bdev, mode, arg);

	// Same layout in both worlds: the address converted.
	case BLKSECTSET:
	case HDIO_GET_IDENTITY:
	case HDIO_DRIVE_TASK:
	case HDIO_DRIVE_CMD:
	case 0x330:
	case CDROM_DISC_STATUS:
	case CDROM_CHANGER_NSLOTS:
	case CDROM_GET_CAPABILITY:
	case DVD_READ_STRUCT:
	case DVD_WRITE_STRUCT:
	case DVD_AUTH:
		arg = (unsigned long)compat_ptr((compat_uptr_t)arg);
		break;

	// The argument is a value.
	case HDIO_SET_MULTCOUNT:
	case HDIO_SET_UNMASKINTR:
	case HDIO_SET_KEEPSETTINGS:
	case HDIO_SET_32BIT:
	case HDIO_SET_NOWERR:
	case HDIO_SET_DMA:
	case HDIO_SET_PIO_MODE:
	case HDIO_SET_NICE:
	case HDIO_SET_WCACHE:
	case HDIO_SET_ACOUSTIC:
	case HDIO_SET_BUSSTATE:
	case HDIO_SET_ADDRESS:
	case CDROMEJECT_SW:
	case CDROM_SET_OPTIONS:
	case CDROM_CLEAR_OPTIONS:
	case CDROM_SELECT_SPEED:
	case CDROM_SELECT_DISC:
	case CDROM_MEDIA_CHANGED:
	case CDROM_DRIVE_STATUS:
	case CDROM_LOCKDOOR:
	case CDROM_DEBUG:
		break;
	default:
		// CDROMPAUSE-CDROMREADMODE1 and CDROMMULTISESSION-CDROMCLOSETRAY carry addresses.
		if (in_range(cmd, CDROMPAUSE, CDROMREADMODE1) || in_range(cmd, CDROMMULTISESSION, CDROMCLOSETRAY)) {
			arg = (unsigned long)compat_ptr((compat_uptr_t)arg);
			break;
		}
		// An unlisted command is not passed to the native driver handler, which might read its
		// argument with the wrong layout.
		return -ENOIOCTLCMD;
	}
	return __blkdev_driver_ioctl(bdev, mode, cmd, arg);
}

} // namespace

// Entry point for 32-bit callers. Queries with a plain result are answered here at 32-bit widths,
// commands the block layer handles natively go to blkdev_ioctl with a converted address, and the
// rest is offered to the driver.
long compat_blkdev_ioctl(struct file *file, unsigned cmd, unsigned long arg)
{
	int ret;
	struct inode *inode = file->f_mapping->host;
	struct block_device *bdev = inode->i_bdev;
	struct gendisk *disk = bdev->bd_disk;
	fmode_t mode = file->f_mode;
	struct backing_dev_info *bdi;
	loff_t size;
	unsigned int max_sectors;

	// The flag can change through fcntl after the open.
	if (file->f_flags & O_NDELAY)
		mode |= FMODE_NDELAY;
	else
		mode &= ~FMODE_NDELAY;

	switch (cmd) {
	case HDIO_GETGEO:
		return compat_hdio_getgeo(disk, bdev, (struct compat_hd_geometry __user *)compat_ptr((u32)arg));
	case BLKPBSZGET:
		return compat_put_uint(arg, bdev_get_queue(bdev)->limits.physical_block_size);
	case BLKIOMIN:
		return compat_put_uint(arg, bdev_get_queue(bdev)->limits.io_min);
	case BLKIOOPT:
		return compat_put_uint(arg, bdev_get_queue(bdev)->limits.io_opt);
	case BLKALIGNOFF:
		return compat_put_int(arg, blkdev_alignment_offset_of(bdev));
	case BLKDISCARDZEROES:
		return compat_put_uint(arg, 0);
	case BLKFLSBUF:
	case BLKROSET:
	case BLKDISCARD:
	case BLKSECDISCARD:
	case BLKZEROOUT:
	// The two 32-bit and 64-bit records of these have one layout.
	case IOC_PR_REGISTER:
	case IOC_PR_RESERVE:
	case IOC_PR_RELEASE:
	case IOC_PR_PREEMPT:
	case IOC_PR_PREEMPT_ABORT:
	case IOC_PR_CLEAR:
		return blkdev_ioctl(bdev, mode, cmd, (unsigned long)compat_ptr((u32)arg));
	// The command number encodes the size of its argument type, so 32-bit callers issue a
	// different number, which is replaced by the native one here.
	case BLKBSZSET_32:
		return blkdev_ioctl(bdev, mode, BLKBSZSET, (unsigned long)compat_ptr((u32)arg));
	case BLKPG:
		return compat_blkpg_ioctl(bdev, mode, cmd, (struct compat_blkpg_ioctl_arg __user *)compat_ptr((u32)arg));
	case BLKRAGET:
	case BLKFRAGET:
		if (!arg)
			return -EINVAL;
		bdi = bdev->bd_bdi;
		// Converts pages to 512-byte sectors: with 4 KiB pages, 32 pages give 32 * 4096 / 512 =
		// 256.
		return compat_put_long(arg, (long)((bdi->ra_pages * PAGE_SIZE) / 512));
	case BLKROGET:
		return compat_put_int(arg, bdev_read_only(bdev) != 0);
	case BLKBSZGET_32:
		return compat_put_int(arg, (int)bdev->bd_block_size);
	case BLKSSZGET: {
		struct request_queue *q = bdev_get_queue(bdev);
		unsigned lbs = q ? queue_logical_block_size(q) : 0;
		// Without a queue, or with a block size of zero, the answer falls back to 512.
		return compat_put_int(arg, lbs ? (int)lbs : 512);
	}
	case BLKSECTGET:
		// The result is an unsigned short, so larger limits are capped: 65536 would otherwise be
		// reported as 0.
		max_sectors = min_t(unsigned int, 65535, queue_max_sectors(bdev_get_queue(bdev)));
		return compat_put_ushort(arg, (unsigned short)max_sectors);
	case BLKROTATIONAL:
		return compat_put_ushort(arg, !blk_queue_nonrot(bdev_get_queue(bdev)));
	case BLKRASET:
	case BLKFRASET:
		if (!capable(CAP_SYS_ADMIN))
			return -EACCES;
		bdi = bdev->bd_bdi;
		// The argument is a count of 512-byte sectors passed by value, and it is rounded down to
		// whole pages: with 4 KiB pages, 255 sectors become 31 pages, which BLKRAGET reports as
		// 248.
		bdi->ra_pages = (unsigned long)(((u64)arg * 512) / PAGE_SIZE);
		return 0;
	case BLKGETSIZE:
		size = i_size_read(bdev->bd_inode);
		// The result is a 32-bit sector count. 4294967295 sectors still fit; one more, exactly 2
		// TiB, gives -EFBIG. BLKGETSIZE64_32 below reports bytes in 64 bits and has no such limit.
		if ((u64)size / 512 > 0xffffffffULL)
			return -EFBIG;
		return compat_put_ulong(arg, (compat_ulong_t)((u64)size >> 9));
	case BLKGETSIZE64_32:
		return compat_put_u64(arg, (u64)i_size_read(bdev->bd_inode));
	// Answered here, so trace commands do not reach the driver through the default case.
	case BLKTRACESETUP32:
	case BLKTRACESTART:
	case BLKTRACESTOP:
	case BLKTRACETEARDOWN:
		return -ENOTTY;
	case BLKRRPART:
	case BLKREPORTZONE:
	case BLKRESETZONE:
	case BLKGETZONESZ:
	case BLKGETNRZONES:
		return blkdev_ioctl(bdev, mode, cmd, (unsigned long)compat_ptr((u32)arg));
	default:
		// The driver's compat handler goes first, and -ENOIOCTLCMD from it means the command was
		// not recognised. Any other result, including a different error, is final; presetting ret
		// sends drivers without a handler straight to the fixed list.
		ret = -ENOIOCTLCMD;
		if (disk->fops->compat_ioctl)
			ret = disk->fops->compat_ioctl(bdev, mode, cmd, arg);
		if (ret == -ENOIOCTLCMD)
			ret = compat_blkdev_driver_ioctl(bdev, mode, cmd, arg);
		return ret;
	}
}
