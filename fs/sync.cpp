// Writing dirty data and metadata back on request: one superblock (syncfs), the whole
// system (sync and the emergency sync), one open file (fsync, fdatasync).
#include <ombri/blkdev.h>
#include <ombri/errno.h>
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/printk.h>
#include <ombri/rwsem.h>
#include <ombri/slab.h>
#include <ombri/syscalls.h>
#include <ombri/workqueue.h>
#include <ombri/writeback.h>
#include <ombri/pagemap.h>
#include <uapi/ombri/fs.h>

int sync_filesystem(struct super_block *sb)
{
	int ret, fs_ret;

	WARN_ON(!rwsem_is_locked(&sb->s_umount));
	if (sb_rdonly(sb))
		return 0;

	// Pass 1 starts everything without waiting, so that pass 2 waits on I/O already in flight.
	writeback_inodes_sb(sb, WB_REASON_SYNC);
	fs_ret = sb->s_op->sync_fs ? sb->s_op->sync_fs(sb, 0) : 0;
	ret = sync_blockdev_maybe_wait(sb->s_bdev, 0);
	if (ret < 0)
		return ret;

	sync_inodes_sb(sb);
	if (sb->s_op->sync_fs) {
		int err = sb->s_op->sync_fs(sb, 1);
		if (!fs_ret)
			fs_ret = err;
	}
	ret = sync_blockdev_maybe_wait(sb->s_bdev, 1);
	// A file system that could not make its data durable says so to the caller: reporting
	// success would let a program believe what it wrote is safe. The device's answer, when
	// it fails, still comes first.
	if (ret < 0)
		return ret;
	return fs_ret < 0 ? fs_ret : ret;
}

static void sync_step_inodes(struct super_block *sb, void *arg)
{
	if (!sb_rdonly(sb))
		sync_inodes_sb(sb);
}

static void sync_step_fs(struct super_block *sb, void *arg)
{
	int wait = *(int *)arg;
	if (!sb_rdonly(sb) && sb->s_op->sync_fs)
		sb->s_op->sync_fs(sb, wait);
}

static void sync_step_bdev(struct block_device *bdev, void *arg)
{
	(void)sync_blockdev_maybe_wait(bdev, *(int *)arg);
}

void ksys_sync(void)
{
	int nowait = 0, wait = 1;

	wakeup_flusher_threads(WB_REASON_SYNC);
	iterate_supers(sync_step_inodes, NULL);
	iterate_supers(sync_step_fs, &nowait);
	iterate_supers(sync_step_fs, &wait);
	// Then the devices' own caches: blocks written through block-special files and
	// metadata buffers. First start all, then wait on all.
	iterate_bdevs(sync_step_bdev, &nowait);
	iterate_bdevs(sync_step_bdev, &wait);
}

SYSCALL_DEFINE0(sync)
{
	ksys_sync();
	return 0;
}

static void do_sync_work(struct work_struct *work)
{
	int nowait = 0;

	// Twice: the first pass may dirty metadata that the second writes.
	iterate_supers(sync_step_inodes, NULL);
	iterate_supers(sync_step_fs, &nowait);
	iterate_supers(sync_step_inodes, NULL);
	iterate_supers(sync_step_fs, &nowait);
	printk("Emergency Sync complete\n");
	kfree(work);
}

void emergency_sync(void)
{
	struct work_struct *work = (struct work_struct *)kmalloc(sizeof(*work), GFP_ATOMIC);
	if (work) {
		INIT_WORK(work, do_sync_work);
		queue_work(system_unbound_wq, work);
	}
}

int vfs_fsync_range(struct file *file, loff_t start, loff_t end, int datasync)
{
	struct inode *inode = file->f_mapping ? file->f_mapping->host : file_inode(file);

	if (!file->f_op->fsync)
		return -EINVAL;
	// Lazily kept times go out with a full sync.
	if (!datasync && (inode->i_state & I_DIRTY_TIME))
		mark_inode_dirty_sync(inode);
	return file->f_op->fsync(file, start, end, datasync);
}

int vfs_fsync(struct file *file, int datasync) { return vfs_fsync_range(file, 0, LLONG_MAX, datasync); }

SYSCALL_DEFINE1(syncfs, int, fd)
{
	struct fd f = fdget(fd);
	if (!f.file)
		return -EBADF;
	struct super_block *sb = f.file->f_path.dentry->d_sb;
	down_read(&sb->s_umount);
	int ret = sync_filesystem(sb);
	up_read(&sb->s_umount);
	fdput(f);
	return ret;
}

static int do_fsync(unsigned int fd, int datasync)
{
	struct fd f = fdget(fd);
	if (!f.file)
		return -EBADF;
	int ret = vfs_fsync(f.file, datasync);
	fdput(f);
	return ret;
}

SYSCALL_DEFINE1(fsync, unsigned int, fd) { return do_fsync(fd, 0); }
SYSCALL_DEFINE1(fdatasync, unsigned int, fd) { return do_fsync(fd, 1); }

int sync_file_range(struct file *file, loff_t offset, loff_t nbytes, unsigned int flags)
{
	struct address_space *mapping;
	loff_t endbyte;
	umode_t i_mode;
	int ret;

	if (flags & ~SYNC_FILE_RANGE_WRITE_AND_WAIT)
		return -EINVAL;
	// The end is worked out without overflowing: a range past the largest offset is refused.
	if (offset < 0 || nbytes < 0 || nbytes > LLONG_MAX - offset)
		return -EINVAL;
	endbyte = nbytes == 0 ? LLONG_MAX : offset + nbytes - 1;

	// Only objects whose data lives in a page cache have a range to write.
	i_mode = file_inode(file)->i_mode;
	if (!S_ISREG(i_mode) && !S_ISBLK(i_mode) && !S_ISDIR(i_mode) && !S_ISLNK(i_mode))
		return -ESPIPE;

	mapping = file->f_mapping;
	if (flags & SYNC_FILE_RANGE_WAIT_BEFORE) {
		ret = file_fdatawait_range(file, offset, endbyte);
		if (ret < 0)
			return ret;
	}
	if (flags & SYNC_FILE_RANGE_WRITE) {
		// Asked to wait on both sides, the caller wants every page: take each, even one
		// already under writeback.
		int sync_mode = (flags & SYNC_FILE_RANGE_WRITE_AND_WAIT) == SYNC_FILE_RANGE_WRITE_AND_WAIT
					? WB_SYNC_ALL
					: WB_SYNC_NONE;
		ret = __filemap_fdatawrite_range(mapping, offset, endbyte, sync_mode);
		if (ret < 0)
			return ret;
	}
	if (flags & SYNC_FILE_RANGE_WAIT_AFTER)
		return file_fdatawait_range(file, offset, endbyte);
	return 0;
}

int ksys_sync_file_range(int fd, loff_t offset, loff_t nbytes, unsigned int flags)
{
	struct fd f = fdget(fd);
	if (!f.file)
		return -EBADF;
	int ret = sync_file_range(f.file, offset, nbytes, flags);
	fdput(f);
	return ret;
}

SYSCALL_DEFINE4(sync_file_range, int, fd, loff_t, offset, loff_t, nbytes, unsigned int, flags)
{
	return ksys_sync_file_range(fd, offset, nbytes, flags);
}
