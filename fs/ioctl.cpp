// ioctl: the commands every descriptor answers the same way (close-on-exec, non-blocking
// and asynchronous modes, freezing, extent maps, cloning), answered here before the rest
// goes to the file's driver; and the extent-report helpers file systems fill.
#include <ombri/buffer_head.h>
#include <ombri/capability.h>
#include <ombri/compat.h>
#include <ombri/errno.h>
#include <ombri/fcntl.h>
#include <ombri/fiemap.h>
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/pagemap.h>
#include <ombri/security.h>
#include <ombri/slab.h>
#include <ombri/stat.h>
#include <ombri/syscalls.h>
#include <ombri/uaccess.h>
#include <uapi/ombri/ioctls.h>
#include <uapi/ombri/falloc.h>
#include <uapi/ombri/fs.h>

// Routes an ioctl from the system call to the code that answers it. ksys_ioctl holds the
// descriptor's file and asks the security hook, then ioctl_generic_dispatch answers the common
// commands, ioctl_regular_file adds those for regular files, and what is left goes through
// vfs_ioctl to the file's unlocked_ioctl. Extent maps take another way: ioctl_get_fiemap passes a
// fiemap_extent_info to the inode's fiemap operation, and fiemap_fill_next_extent writes extents
// straight into the caller's array.
long vfs_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
	if (!filp->f_op->unlocked_ioctl)
		return -ENOTTY;
	long error = filp->f_op->unlocked_ioctl(filp, cmd, arg);
	// -ENOIOCTLCMD is a code internal to the kernel, so it leaves here as -ENOTTY, the usual
	// answer for a command the file does not know.
	return error == -ENOIOCTLCMD ? -ENOTTY : error;
}

// Fits handlers whose arg is a pointer to data laid out alike for 32-bit and 64-bit programs,
// because only the pointer itself is converted.
long compat_ptr_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	if (!file->f_op->unlocked_ioctl)
		return -ENOIOCTLCMD;
	return file->f_op->unlocked_ioctl(file, cmd, (unsigned long)compat_ptr((compat_uptr_t)arg));
}

/* ---- extent reports ---- */

/* More extents than this would not fit a 32-bit byte count. */
#define FIEMAP_MAX_EXTENTS (UINT_MAX / sizeof(struct fiemap_extent))
static_assert(FIEMAP_MAX_EXTENTS == 76695844, "largest extent count");

// Returns 0 to ask for more extents, 1 to stop and a negative error when the copy fails. The 1 is
// no failure: the array is full or the last extent was given.
int fiemap_fill_next_extent(struct fiemap_extent_info *fieinfo, u64 logical, u64 phys, u64 len, u32 flags)
{
	// An array of size zero asks only for the number of extents: nothing is copied and the count
	// grows until the last extent.
	if (fieinfo->fi_extents_max == 0) {
		fieinfo->fi_extents_mapped++;
		return (flags & FIEMAP_EXTENT_LAST) ? 1 : 0;
	}
	if (fieinfo->fi_extents_mapped >= fieinfo->fi_extents_max)
		return 1;
	// Flags that imply others a reader may test alone.
	if (flags & FIEMAP_EXTENT_DELALLOC)
		flags |= FIEMAP_EXTENT_UNKNOWN;
	if (flags & FIEMAP_EXTENT_DATA_ENCRYPTED)
		flags |= FIEMAP_EXTENT_ENCODED;
	if (flags & (FIEMAP_EXTENT_DATA_TAIL | FIEMAP_EXTENT_DATA_INLINE))
		flags |= FIEMAP_EXTENT_NOT_ALIGNED;

	// Cleared first, so that the reserved fields reach user space as zeroes and not as old stack
	// bytes.
	struct fiemap_extent extent = {};
	extent.fe_logical = logical;
	extent.fe_physical = phys;
	extent.fe_length = len;
	extent.fe_flags = flags;
	if (copy_to_user(fieinfo->fi_extents_start + fieinfo->fi_extents_mapped, &extent, sizeof(extent)))
		return -EFAULT;
	// Counted only after the copy worked. With room for 2 extents, the first call returns 0 and
	// the second returns 1, even without the last flag.
	fieinfo->fi_extents_mapped++;
	if (fieinfo->fi_extents_mapped == fieinfo->fi_extents_max)
		return 1;
	return (flags & FIEMAP_EXTENT_LAST) ? 1 : 0;
}

int fiemap_check_flags(struct fiemap_extent_info *fieinfo, u32 fs_flags)
{
	// A flag passes only if it is in FIEMAP_FLAGS_COMPAT and the file system also names it in
	// fs_flags.
	u32 incompat_flags = fieinfo->fi_flags & ~(FIEMAP_FLAGS_COMPAT & fs_flags);
	if (incompat_flags) {
		// Tell the caller which flags were refused.
		fieinfo->fi_flags = incompat_flags;
		return -EBADR;
	}
	return 0;
}

// Walks the range block by block under the inode lock and merges blocks that are neighbours both
// in the file and on disk. A run is reported only when the next one begins or the walk ends,
// because until then it may still grow.
int generic_block_fiemap(struct inode *inode, struct fiemap_extent_info *fieinfo, u64 start, u64 len,
			 get_block_t *get_block)
{
	int ret = fiemap_check_flags(fieinfo, FIEMAP_FLAG_SYNC);
	if (ret)
		return ret;
	unsigned bits = inode->i_blkbits;
	inode_lock(inode);
	u64 size = (u64)i_size_read(inode);
	u64 first = start >> bits;
	// The walk ends at i_size or start + len, whichever is lower; a sum that wraps around also
	// gives i_size.
	u64 end = size < start + len || start + len < start ? size : start + len;
	// Rounded up so that a partial last block counts: with 4096-byte blocks an end of 5000 gives
	// (5000 + 4095) >> 12 = 2, so blocks 0 and 1 are visited.
	u64 stop = (end + (1ull << bits) - 1) >> bits;
	// The run found so far: logical and physical start in blocks, length in blocks.
	u64 run_l = 0, run_p = 0, run_n = 0;
	for (u64 b = first; b < stop && ret == 0; b++) {
		struct buffer_head bh = {};
		bh.b_size = 1u << bits;
		ret = get_block(inode, (sector_t)b, &bh, 0);
		if (ret)
			break;
		// A hole is not reported, but it breaks the run, since the next mapped block no longer
		// follows in the file.
		if (!buffer_mapped(&bh))
			continue;
		// A run of file blocks 4 and 5 at disk blocks 100 and 101 takes in file block 6 only if
		// that lies at 102.
		if (run_n && run_l + run_n == b && run_p + run_n == bh.b_blocknr) {
			run_n++;
			continue;
		}
		if (run_n)
			ret = fiemap_fill_next_extent(fieinfo, run_l << bits, run_p << bits, run_n << bits, 0);
		run_l = b;
		run_p = bh.b_blocknr;
		run_n = 1;
	}
	if (ret == 0 && run_n)
		ret = fiemap_fill_next_extent(fieinfo, run_l << bits, run_p << bits, run_n << bits, FIEMAP_EXTENT_LAST);
	inode_unlock(inode);
	// A 1 from fiemap_fill_next_extent only ended the walk, so the caller sees success.
	return ret < 0 ? ret : 0;
}

// With maxbytes 1000, start 900 and len 200, 1000 - 200 = 800 is below start and *new_len becomes
// 100. Subtracting avoids start + len, which could wrap around.
static int fiemap_clamp_range(struct super_block *sb, u64 start, u64 len, u64 *new_len)
{
	u64 maxbytes = (u64)sb->s_maxbytes;
	*new_len = len;
	if (len == 0)
		return -EINVAL;
	if (start > maxbytes)
		return -EFBIG;
	// Cut a range that reaches past the largest file at that end.
	if (len > maxbytes || (maxbytes - len) < start)
		*new_len = maxbytes - start;
	return 0;
}

static int ioctl_get_fiemap(struct file *filp, struct fiemap __user *ufiemap)
{
	struct inode *inode = file_inode(filp);
	if (!inode->i_op->fiemap)
		return -EOPNOTSUPP;
	struct fiemap fiemap;
	if (copy_from_user(&fiemap, ufiemap, sizeof(fiemap)))
		return -EFAULT;
	// Keeps the byte size of the array within 32 bits, so the multiplication for access_ok below
	// cannot overflow.
	if (fiemap.fm_extent_count > FIEMAP_MAX_EXTENTS)
		return -EINVAL;
	u64 len;
	int error = fiemap_clamp_range(inode->i_sb, fiemap.fm_start, fiemap.fm_length, &len);
	if (error)
		return error;

	struct fiemap_extent_info fieinfo = {};
	fieinfo.fi_flags = fiemap.fm_flags;
	fieinfo.fi_extents_max = fiemap.fm_extent_count;
	// The extent array lies directly behind the fixed header in user memory.
	fieinfo.fi_extents_start = (struct fiemap_extent __user *)((char __user *)ufiemap + sizeof(struct fiemap));
	if (fiemap.fm_extent_count != 0 &&
	    !access_ok(fieinfo.fi_extents_start, (unsigned long)fieinfo.fi_extents_max * sizeof(struct fiemap_extent)))
		return -EFAULT;
	if (fieinfo.fi_flags & FIEMAP_FLAG_SYNC)
		filemap_write_and_wait(inode->i_mapping);

	error = inode->i_op->fiemap(inode, &fieinfo, fiemap.fm_start, len);
	// The header goes back even when the operation failed, because fiemap_check_flags leaves the
	// refused flags in fi_flags for the caller to see.
	fiemap.fm_flags = fieinfo.fi_flags;
	fiemap.fm_mapped_extents = fieinfo.fi_extents_mapped;
	if (copy_to_user(ufiemap, &fiemap, sizeof(fiemap)))
		error = -EFAULT;
	return error;
}

/* ---- cloning ---- */

static long ioctl_clone_from(struct file *dst_file, int srcfd, loff_t off, loff_t olen, loff_t destoff)
{
	struct fd src_file = fdget((unsigned int)srcfd);
	if (!src_file.file)
		return -EBADF;
	long ret = -EXDEV;
	if (src_file.file->f_path.mnt == dst_file->f_path.mnt) {
		// An olen of 0 means up to the end of the source, so there is no length to compare and a
		// result that is not negative is success. With olen set, a shorter clone becomes -EINVAL.
		loff_t cloned = vfs_clone_file_range(src_file.file, off, dst_file, destoff, olen, 0);
		if (cloned < 0)
			ret = cloned;
		else if (olen && cloned != olen)
			ret = -EINVAL;
		else
			ret = 0;
	}
	fdput(src_file);
	return ret;
}

static long ioctl_clone_range(struct file *file, struct file_clone_range __user *argp)
{
	struct file_clone_range args;
	if (copy_from_user(&args, argp, sizeof(args)))
		return -EFAULT;
	return ioctl_clone_from(file, (int)args.src_fd, (loff_t)args.src_offset, (loff_t)args.src_length,
				(loff_t)args.dest_offset);
}

static long ioctl_dedupe(struct file *file, struct file_dedupe_range __user *argp)
{
	// User pointers need not be aligned: the field is found by its offset, never through
	// a member access on the user's pointer.
	u16 count;
	if (get_user(count, (u16 __user *)((char __user *)argp + __builtin_offsetof(struct file_dedupe_range, dest_count))))
		return -EFAULT;
	// count has only 16 bits, so this sum cannot overflow; the page limit then bounds how much
	// memory a caller can make the kernel allocate.
	size_t size = sizeof(struct file_dedupe_range) + (size_t)count * sizeof(struct file_dedupe_range_info);
	if (size > PAGE_SIZE)
		return -ENOMEM;
	auto *same = (struct file_dedupe_range *)kmalloc(size, GFP_KERNEL);
	if (!same)
		return -ENOMEM;
	long ret = 0;
	if (copy_from_user(same, argp, size)) {
		ret = -EFAULT;
	} else {
		// The record may have changed since the count was read: keep the count sized.
		same->dest_count = count;
		ret = vfs_dedupe_file_range(file, same);
		if (!ret && copy_to_user(argp, same, size))
			ret = -EFAULT;
	}
	kfree(same);
	return ret;
}

/* ---- the rest ---- */

int ioctl_preallocate(struct file *filp, void __user *argp)
{
	struct space_resv sr;
	if (copy_from_user(&sr, argp, sizeof(sr)))
		return -EFAULT;
	loff_t base;
	switch (sr.l_whence) {
	case SEEK_SET:
		base = 0;
		break;
	case SEEK_CUR:
		base = filp->f_pos;
		break;
	case SEEK_END:
		base = i_size_read(file_inode(filp));
		break;
	default:
		return -EINVAL;
	}
	// A start that does not fit an offset is no range at all.
	loff_t start;
	if (__builtin_add_overflow(sr.l_start, base, &start))
		return -EINVAL;
	// FALLOC_FL_KEEP_SIZE reserves the space without moving the end of the file.
	return vfs_fallocate(filp, FALLOC_FL_KEEP_SIZE, start, sr.l_len);
}

static long ioctl_fibmap(struct file *filp, int __user *p)
{
	struct address_space *mapping = filp->f_mapping;
	if (!mapping || !mapping->a_ops || !mapping->a_ops->bmap)
		return -EINVAL;
	if (!capable(CAP_SYS_RAWIO))
		return -EPERM;
	// The int at p is used both ways: it brings the file's block number in and takes the result of
	// bmap out.
	int block;
	if (get_user(block, p))
		return -EFAULT;
	int res = (int)mapping->a_ops->bmap(mapping, (sector_t)block);
	return put_user(res, p);
}

static long ioctl_regular_file(struct file *filp, unsigned int cmd, unsigned long arg)
{
	void __user *argp = (void __user *)arg;
	switch (cmd) {
	case FIBMAP:
		return ioctl_fibmap(filp, (int __user *)argp);
	case FIONREAD:
		// The bytes between the position and the end: size 1000 at position 300 gives 700.
		return put_user((int)(i_size_read(file_inode(filp)) - filp->f_pos), (int __user *)argp);
	case FS_IOC_RESVSP:
	case FS_IOC_RESVSP64:
		return ioctl_preallocate(filp, argp);
	}
	return vfs_ioctl(filp, cmd, arg);
}

static long ioctl_fionbio(struct file *filp, int __user *argp)
{
	int on;
	if (get_user(on, argp))
		return -EFAULT;
	// f_lock keeps this read-modify-write from losing a change made to another bit of f_flags at
	// the same time.
	spin_lock(&filp->f_lock);
	if (on)
		filp->f_flags |= O_NONBLOCK;
	else
		filp->f_flags &= ~O_NONBLOCK;
	spin_unlock(&filp->f_lock);
	return 0;
}

static long ioctl_fioasync(unsigned int fd, struct file *filp, int __user *argp)
{
	int on;
	if (get_user(on, argp))
		return -EFAULT;
	// on may be any non-zero number, so it is turned into the FASYNC bit before it is compared
	// with f_flags.
	unsigned int flag = on ? FASYNC : 0;
	long error = 0;
	// Only a change is handed to the file.
	if ((flag ^ filp->f_flags) & FASYNC)
		error = filp->f_op->fasync ? filp->f_op->fasync((int)fd, filp, on) : -ENOTTY;
	// A positive result of fasync is success too and must not reach user space as a value.
	return error < 0 ? error : 0;
}

static long ioctl_fsfreeze(struct file *filp, bool freeze)
{
	struct super_block *sb = file_inode(filp)->i_sb;
	// The right is checked in the user namespace that owns the superblock, not in the initial one.
	if (!ns_capable(sb->s_user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	if (freeze) {
		// Freezing needs support from the file system; its own freeze_super is preferred to the
		// generic one.
		if (!sb->s_op->freeze_fs && !sb->s_op->freeze_super)
			return -EOPNOTSUPP;
		return sb->s_op->freeze_super ? sb->s_op->freeze_super(sb) : freeze_super(sb);
	}
	return sb->s_op->thaw_super ? sb->s_op->thaw_super(sb) : thaw_super(sb);
}

long ioctl_generic_dispatch(struct file *filp, unsigned int fd, unsigned int cmd, unsigned long arg)
{
	void __user *argp = (void __user *)arg;
	struct inode *inode = file_inode(filp);
	switch (cmd) {
	case FIOCLEX:
		// Close-on-exec belongs to the descriptor and not to the open file, so fd is used here and
		// filp is not.
		set_close_on_exec(fd, 1);
		return 0;
	case FIONCLEX:
		set_close_on_exec(fd, 0);
		return 0;
	case FIONBIO:
		return ioctl_fionbio(filp, (int __user *)argp);
	case FIOASYNC:
		return ioctl_fioasync(fd, filp, (int __user *)argp);
	case FIOQSIZE:
		if (S_ISDIR(inode->i_mode) || S_ISREG(inode->i_mode) || S_ISLNK(inode->i_mode)) {
			loff_t res = inode_get_bytes(inode);
			return copy_to_user(argp, &res, sizeof(res)) ? -EFAULT : 0;
		}
		return -ENOTTY;
	case FIFREEZE:
		return ioctl_fsfreeze(filp, true);
	case FITHAW:
		return ioctl_fsfreeze(filp, false);
	case FS_IOC_FIEMAP:
		return ioctl_get_fiemap(filp, (struct fiemap __user *)argp);
	case FIGETBSZ:
		if (!inode->i_sb->s_blocksize)
			return -EINVAL;
		return put_user((int)inode->i_sb->s_blocksize, (int __user *)argp);
	case FICLONE:
		// FICLONE carries the source descriptor in arg itself; zero offsets and a zero length ask
		// for the whole file.
		return ioctl_clone_from(filp, (int)arg, 0, 0, 0);
	case FICLONERANGE:
		return ioctl_clone_range(filp, (struct file_clone_range __user *)argp);
	case FIDEDUPERANGE:
		return ioctl_dedupe(filp, (struct file_dedupe_range __user *)argp);
	}
	// Commands answered above never reach the driver, so a driver cannot give them another
	// meaning.
	if (S_ISREG(inode->i_mode))
		return ioctl_regular_file(filp, cmd, arg);
	return vfs_ioctl(filp, cmd, arg);
}

long ksys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg)
{
	struct fd f = fdget(fd);
	if (!f.file)
		return -EBADF;
	// A refusal by the hook skips the dispatch, but fdput still runs on both paths.
	long error = security_file_ioctl(f.file, cmd, arg);
	if (!error)
		error = ioctl_generic_dispatch(f.file, fd, cmd, arg);
	fdput(f);
	return error;
}

SYSCALL_DEFINE3(ioctl, unsigned int, fd, unsigned int, cmd, unsigned long, arg) { return ksys_ioctl(fd, cmd, arg); }
