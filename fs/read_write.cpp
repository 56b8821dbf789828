// Reading, writing and seeking open files: the checks on modes, positions and ranges, the
// dispatch to a file's read/write or read_iter/write_iter, the caps on transfer sizes, the
// position updates and the per-task I/O accounting, and the stock llseek implementations.
#include <ombri/fs.h>

#include <ombri/compat.h>
#include <ombri/file.h>
#include <ombri/filelock.h>
#include <ombri/fsnotify.h>
#include <ombri/kernel.h>
#include <ombri/sched.h>
#include <ombri/security.h>
#include <ombri/slab.h>
#include <ombri/pagemap.h>
#include <ombri/splice.h>
#include <ombri/syscalls.h>
#include <ombri/uaccess.h>
#include <ombri/uio.h>

// Turns the seek, read, write, vector and file-to-file calls into calls on a file's own
// operations. A transfer resolves its descriptor, takes a position either from the open file or
// from its argument, and passes mode, range and security checks before data moves. Descriptor
// calls work on a local copy of the position and store it back after success. The state shared
// between calls is the open file's position, the task's I/O counters and, while a regular file is
// written, the super block's freeze protection. Seeks go through the file's llseek operation, for
// which several ready-made versions are given here.
#define SEEK_MAX SEEK_HOLE
#define OFFSET_MAX ((loff_t)0x7fffffffffffffffLL)

#define RWF_HIPRI 0x00000001
#define RWF_DSYNC 0x00000002
#define RWF_SYNC 0x00000004
#define RWF_NOWAIT 0x00000008
#define RWF_APPEND 0x00000010
// kiocb_set_rw_flags refuses bits outside this set, so a new flag has to be added both here and
// there.
#define RWF_SUPPORTED (RWF_HIPRI | RWF_DSYNC | RWF_SYNC | RWF_NOWAIT | RWF_APPEND)

typedef int rwf_t;

// ---- seeking ----

static bool unsigned_offsets(struct file *file) { return file->f_mode & FMODE_UNSIGNED_OFFSET; }

// Unsigned-offset files may hold positions with the top bit set, which look negative and pass both
// tests. f_version is cleared only on a real move, as a sign to the file system that what it
// remembered for the old position no longer holds.
loff_t vfs_setpos(struct file *file, loff_t offset, loff_t maxsize)
{
	if (offset < 0 && !unsigned_offsets(file))
		return -EINVAL;
	if (offset > maxsize)
		return -EINVAL;
	if (offset != file->f_pos) {
		file->f_pos = offset;
		file->f_version = 0;
	}
	return offset;
}

// Turns whence into an absolute offset and lets vfs_setpos judge and store it. maxsize bounds the
// result and eof is the base of SEEK_END: with eof 100 and offset -10 the new position is 90.
// SEEK_SET and unlisted values have no case and pass through unchanged; the system calls bound
// whence beforehand.
loff_t generic_file_llseek_size(struct file *file, loff_t offset, int whence, loff_t maxsize, loff_t eof)
{
	switch (whence) {
	case SEEK_END:
		offset += eof;
		break;
	case SEEK_CUR:
		// Asking where the position is needs no lock: the answer is stale at once anyway.
		if (offset == 0)
			return file->f_pos;
		// Relative seeks of a shared file are atomic against each other.
		spin_lock(&file->f_lock);
		offset = vfs_setpos(file, file->f_pos + offset, maxsize);
		spin_unlock(&file->f_lock);
		return offset;
	// Compared as unsigned, a negative offset is huge and fails along with those at or past the
	// end.
	case SEEK_DATA:
		// The whole file is data.
		if ((unsigned long long)offset >= (unsigned long long)eof)
			return -ENXIO;
		break;
	case SEEK_HOLE:
		// The only hole is at the end.
		if ((unsigned long long)offset >= (unsigned long long)eof)
			return -ENXIO;
		offset = eof;
		break;
	}
	return vfs_setpos(file, offset, maxsize);
}

loff_t generic_file_llseek(struct file *file, loff_t offset, int whence)
{
	struct inode *inode = file->f_mapping->host;
	return generic_file_llseek_size(file, offset, whence, inode->i_sb->s_maxbytes, i_size_read(inode));
}

// For files of a fixed size: size is both the limit and the end, so seeking to size is allowed and
// to size + 1 is -EINVAL. Data and hole queries are refused.
loff_t fixed_size_llseek(struct file *file, loff_t offset, int whence, loff_t size)
{
	switch (whence) {
	case SEEK_SET:
	case SEEK_CUR:
	case SEEK_END:
		return generic_file_llseek_size(file, offset, whence, size, size);
	default:
		return -EINVAL;
	}
}

loff_t no_seek_end_llseek(struct file *file, loff_t offset, int whence)
{
	switch (whence) {
	case SEEK_SET:
	case SEEK_CUR:
		return generic_file_llseek_size(file, offset, whence, OFFSET_MAX, 0);
	default:
		return -EINVAL;
	}
}

loff_t no_seek_end_llseek_size(struct file *file, loff_t offset, int whence, loff_t size)
{
	switch (whence) {
	case SEEK_SET:
	case SEEK_CUR:
		return generic_file_llseek_size(file, offset, whence, size, 0);
	default:
		return -EINVAL;
	}
}

// Succeeds without moving, for files where a seek has no meaning but must not fail.
loff_t noop_llseek(struct file *file, loff_t offset, int whence) { return file->f_pos; }

loff_t no_llseek(struct file *file, loff_t offset, int whence) { return -ESPIPE; }

// Works under the inode lock, so that size and position hold still against others taking it; the
// generic version uses f_lock for relative seeks. There is no upper limit on the result here. The
// early exits jump to out so that the lock is released.
loff_t default_llseek(struct file *file, loff_t offset, int whence)
{
	struct inode *inode = file_inode(file);
	loff_t retval;

	inode_lock(inode);
	switch (whence) {
	case SEEK_END:
		offset += i_size_read(inode);
		break;
	case SEEK_CUR:
		if (offset == 0) {
			retval = file->f_pos;
			goto out;
		}
		offset += file->f_pos;
		break;
	case SEEK_DATA:
		if (offset >= inode->i_size) {
			retval = -ENXIO;
			goto out;
		}
		break;
	case SEEK_HOLE:
		if (offset >= inode->i_size) {
			retval = -ENXIO;
			goto out;
		}
		offset = inode->i_size;
		break;
	}
	retval = -EINVAL;
	if (offset >= 0 || unsigned_offsets(file)) {
		if (offset != file->f_pos) {
			file->f_pos = offset;
			file->f_version = 0;
		}
		retval = offset;
	}
out:
	inode_unlock(inode);
	return retval;
}

// Both a cleared FMODE_LSEEK and a missing method give -ESPIPE.
loff_t vfs_llseek(struct file *file, loff_t offset, int whence)
{
	if (!(file->f_mode & FMODE_LSEEK) || !file->f_op->llseek)
		return no_llseek(file, offset, whence);
	return file->f_op->llseek(file, offset, whence);
}

off_t ksys_lseek(unsigned int fd, off_t offset, unsigned int whence)
{
	struct fd f = fdget_pos(fd);
	if (!f.file)
		return -EBADF;
	off_t retval = -EINVAL;
	// whence is unsigned, so a negative value from the caller is large and is refused by the same
	// test.
	if (whence <= SEEK_MAX) {
		loff_t res = vfs_llseek(f.file, offset, (int)whence);
		retval = res;
		if (res != (loff_t)retval)
			retval = -EOVERFLOW;
	}
	fdput_pos(f);
	return retval;
}

SYSCALL_DEFINE3(lseek, unsigned int, fd, off_t, offset, unsigned int, whence) { return ksys_lseek(fd, offset, whence); }

// offset is a signed int, so -1 widens to a 64-bit -1 and backward seeks work.
COMPAT_SYSCALL_DEFINE3(lseek, unsigned int, fd, int, offset, unsigned int, whence)
{
	return ksys_lseek(fd, offset, whence);
}

SYSCALL_DEFINE5(llseek, unsigned int, fd, unsigned long, offset_high, unsigned long, offset_low, loff_t __user *,
		result, unsigned int, whence)
{
	struct fd f = fdget_pos(fd);
	if (!f.file)
		return -EBADF;
	long retval = -EINVAL;
	if (whence <= SEEK_MAX) {
		// The halves join as 32-bit words: high 1 and low 0 give 4294967296. The casts cut off
		// anything above 32 bits, which from the low word would spill into the high half.
		loff_t offset = (loff_t)(((u64)(u32)offset_high << 32) | (u32)offset_low);
		offset = vfs_llseek(f.file, offset, (int)whence);
		retval = (long)offset;
		if (offset >= 0) {
			// The seek has already happened, so a bad result pointer yields -EFAULT with the
			// position moved.
			retval = -EFAULT;
			if (!copy_to_user(result, &offset, sizeof(offset)))
				retval = 0;
		}
	}
	fdput_pos(f);
	return retval;
}

// ---- range checks and dispatch ----

int rw_verify_area(int read_write, struct file *file, const loff_t *ppos, size_t count)
{
	// A count with the top bit set could not be told from an error when returned as ssize_t.
	if (unlikely((ssize_t)count < 0))
		return -EINVAL;
	if (ppos) {
		loff_t pos = *ppos;
		if (unlikely(pos < 0)) {
			if (!unsigned_offsets(file))
				return -EINVAL;
			// The range must stop short of wrapping at the top of the unsigned space: at pos -10 a
			// count of 9 passes and 10 is -EOVERFLOW.
			if (count >= -(unsigned long long)pos)
				return -EOVERFLOW;
		} else if (unlikely((loff_t)(pos + count) < 0)) {
			if (!unsigned_offsets(file))
				return -EINVAL;
		}
		struct inode *inode = file_inode(file);
		// Mandatory locks apply on mounts that allow them, to files with setgid set and group
		// execute clear; the lock range is inclusive, hence the -1.
		if (unlikely(inode->i_flctx && (inode->i_sb->s_flags & SB_MANDLOCK) &&
			     (inode->i_mode & (S_ISGID | S_IXGRP)) == S_ISGID)) {
			int retval = locks_mandatory_area(inode, file, pos, pos + (loff_t)count - 1,
							  read_write == READ ? 0 : 1);
			if (retval < 0)
				return retval;
		}
	}
	return security_file_permission(file, read_write == READ ? MAY_READ : MAY_WRITE);
}

// O_SYNC contains the O_DSYNC bit, so a fully synchronous file gets both flags. A sync inode or
// mount gives IOCB_DSYNC even if the file was opened without it.
static int iocb_flags(struct file *file)
{
	int res = 0;
	if (file->f_flags & O_APPEND)
		res |= IOCB_APPEND;
	if (file->f_flags & O_DIRECT)
		res |= IOCB_DIRECT;
	if ((file->f_flags & O_DSYNC) || IS_SYNC(file->f_mapping->host))
		res |= IOCB_DSYNC;
	if (file->f_flags & __O_SYNC)
		res |= IOCB_SYNC;
	return res;
}

// A hint must fit 16 bits; 65535 is kept and 65536 becomes 0.
static u16 ki_hint_validate(enum rw_hint hint) { return (unsigned)hint > 65535 ? 0 : (u16)hint; }

void init_sync_kiocb(struct kiocb *kiocb, struct file *filp)
{
	// The open file's hint wins; zero there means unset and falls back to the inode's.
	enum rw_hint hint = filp->f_write_hint ? filp->f_write_hint : (enum rw_hint)file_inode(filp)->i_write_hint;
	*kiocb = (struct kiocb){
		.ki_filp = filp,
		.ki_pos = 0,
		.ki_complete = nullptr,
		.private_ = nullptr,
		.ki_flags = iocb_flags(filp),
		.ki_hint = ki_hint_validate(hint),
		// No task has an I/O context yet.
		.ki_ioprio = 0,
		.ki_cookie = 0,
	};
}

// Per-call flags add to those from the open file and cannot clear any. ki_flags is written last,
// so a refused call leaves the kiocb as it was.
int kiocb_set_rw_flags(struct kiocb *ki, rwf_t flags)
{
	int kiocb_flags = 0;
	if (!flags)
		return 0;
	if (unlikely(flags & ~RWF_SUPPORTED))
		return -EOPNOTSUPP;
	if (flags & RWF_NOWAIT) {
		if (!(ki->ki_filp->f_mode & FMODE_NOWAIT))
			return -EOPNOTSUPP;
		kiocb_flags |= IOCB_NOWAIT | IOCB_NOIO;
	}
	if (flags & RWF_HIPRI)
		kiocb_flags |= IOCB_HIPRI;
	if (flags & RWF_DSYNC)
		kiocb_flags |= IOCB_DSYNC;
	if (flags & RWF_SYNC)
		kiocb_flags |= IOCB_DSYNC | IOCB_SYNC;
	if (flags & RWF_APPEND)
		kiocb_flags |= IOCB_APPEND;
	ki->ki_flags |= kiocb_flags;
	return 0;
}

static ssize_t call_read_iter(struct file *file, struct kiocb *kio, struct iov_iter *iter)
{
	return file->f_op->read_iter(kio, iter);
}

static ssize_t call_write_iter(struct file *file, struct kiocb *kio, struct iov_iter *iter)
{
	return file->f_op->write_iter(kio, iter);
}

// Presents a plain buffer as a one-segment iterator, for files without a read method. The kiocb
// starts from a copy of the position, and the method's advance of ki_pos is what the caller gets
// back.
static ssize_t new_sync_read(struct file *filp, char __user *buf, size_t len, loff_t *ppos)
{
	struct iovec iov = {.iov_base = buf, .iov_len = len};
	struct kiocb kiocb;
	struct iov_iter iter;

	init_sync_kiocb(&kiocb, filp);
	kiocb.ki_pos = ppos ? *ppos : 0;
	iov_iter_init(&iter, READ, &iov, 1, len);
	ssize_t ret = call_read_iter(filp, &kiocb, &iter);
	// With no ki_complete the request must finish before returning; a queued one would still use
	// this stack frame.
	BUG_ON(ret == -EIOCBQUEUED);
	if (ppos)
		*ppos = kiocb.ki_pos;
	return ret;
}

static ssize_t new_sync_write(struct file *filp, const char __user *buf, size_t len, loff_t *ppos)
{
	struct iovec iov = {.iov_base = (void __user *)buf, .iov_len = len};
	struct kiocb kiocb;
	struct iov_iter iter;

	init_sync_kiocb(&kiocb, filp);
	kiocb.ki_pos = ppos ? *ppos : 0;
	iov_iter_init(&iter, WRITE, &iov, 1, len);
	ssize_t ret = call_write_iter(filp, &kiocb, &iter);
	BUG_ON(ret == -EIOCBQUEUED);
	// Unlike the read side, the position is stored only after progress.
	if (ret > 0 && ppos)
		*ppos = kiocb.ki_pos;
	return ret;
}

static ssize_t __vfs_read(struct file *file, char __user *buf, size_t count, loff_t *pos)
{
	if (file->f_op->read)
		return file->f_op->read(file, buf, count, pos);
	if (file->f_op->read_iter)
		return new_sync_read(file, buf, count, pos);
	return -EINVAL;
}

static ssize_t __vfs_write(struct file *file, const char __user *p, size_t count, loff_t *pos)
{
	if (file->f_op->write)
		return file->f_op->write(file, p, count, pos);
	if (file->f_op->write_iter)
		return new_sync_write(file, p, count, pos);
	return -EINVAL;
}

// Writes to regular files hold the superblock's write-freeze protection.
static void file_start_write(struct file *file)
{
	if (S_ISREG(file_inode(file)->i_mode))
		__sb_start_write(file_inode(file)->i_sb, SB_FREEZE_WRITE, true);
}

static void file_end_write(struct file *file)
{
	if (S_ISREG(file_inode(file)->i_mode))
		__sb_end_write(file_inode(file)->i_sb, SB_FREEZE_WRITE);
}

static void add_rchar(ssize_t n) { current->ioac.rchar += (u64)n; }
static void add_wchar(ssize_t n) { current->ioac.wchar += (u64)n; }
static void inc_syscr() { current->ioac.syscr++; }
static void inc_syscw() { current->ioac.syscw++; }

// Mode and address checks come first, then the range and security checks. A call refused by them
// is not counted in syscr, while one that reached the file is counted even if it failed.
ssize_t vfs_read(struct file *file, char __user *buf, size_t count, loff_t *pos)
{
	if (!(file->f_mode & FMODE_READ))
		return -EBADF;
	if (!(file->f_mode & FMODE_CAN_READ))
		return -EINVAL;
	if (unlikely(!access_ok(buf, count)))
		return -EFAULT;
	ssize_t ret = rw_verify_area(READ, file, pos, count);
	if (ret)
		return ret;
	// Capped after the range check, so an overflowing request is refused instead of shortened; a
	// larger valid one just returns short.
	if (count > MAX_RW_COUNT)
		count = MAX_RW_COUNT;
	ret = __vfs_read(file, buf, count, pos);
	if (ret > 0) {
		fsnotify_access(file);
		add_rchar(ret);
	}
	inc_syscr();
	return ret;
}

ssize_t vfs_write(struct file *file, const char __user *buf, size_t count, loff_t *pos)
{
	if (!(file->f_mode & FMODE_WRITE))
		return -EBADF;
	if (!(file->f_mode & FMODE_CAN_WRITE))
		return -EINVAL;
	if (unlikely(!access_ok(buf, count)))
		return -EFAULT;
	ssize_t ret = rw_verify_area(WRITE, file, pos, count);
	if (ret)
		return ret;
	if (count > MAX_RW_COUNT)
		count = MAX_RW_COUNT;
	file_start_write(file);
	ret = __vfs_write(file, buf, count, pos);
	if (ret > 0) {
		fsnotify_modify(file);
		add_wchar(ret);
	}
	inc_syscw();
	file_end_write(file);
	return ret;
}

// Runs fn with the address limit raised, so that kernel buffers pass as user memory.
template <typename F> static ssize_t with_kernel_ds(F fn)
{
	// The old limit is put back instead of a fixed one, so nested uses keep the outer setting. fn
	// must return normally for the restore to happen.
	u64 old = current->thread_info.addr_limit;
	current->thread_info.addr_limit = KERNEL_DS;
	ssize_t ret = fn();
	current->thread_info.addr_limit = old;
	return ret;
}

ssize_t kernel_read(struct file *file, void *buf, size_t count, loff_t *pos)
{
	return with_kernel_ds([&] { return vfs_read(file, (char __user *)buf, count, pos); });
}

ssize_t kernel_write(struct file *file, const void *buf, size_t count, loff_t *pos)
{
	return with_kernel_ds([&] { return vfs_write(file, (const char __user *)buf, count, pos); });
}

// Skips the FMODE_WRITE, range and security checks that vfs_write makes and takes no freeze
// protection; the caller answers for those.
ssize_t __kernel_write(struct file *file, const void *buf, size_t count, loff_t *pos)
{
	if (WARN_ON_ONCE(!(file->f_mode & FMODE_CAN_WRITE)))
		return -EINVAL;
	if (count > MAX_RW_COUNT)
		count = MAX_RW_COUNT;
	ssize_t ret = with_kernel_ds([&] { return __vfs_write(file, (const char __user *)buf, count, pos); });
	if (ret > 0) {
		fsnotify_modify(file);
		add_wchar(ret);
	}
	inc_syscw();
	return ret;
}

// The position a descriptor call works on: none for streams.
static loff_t *file_ppos(struct file *file) { return file->f_mode & FMODE_STREAM ? nullptr : &file->f_pos; }

// Runs an I/O call at the descriptor's file position, on a copy stored back unless the call
// failed; fdget_pos serialises shared files.
template <typename F> static ssize_t at_file_pos(unsigned int fd, F io)
{
	struct fd f = fdget_pos(fd);
	if (!f.file)
		return -EBADF;
	loff_t pos, *ppos = file_ppos(f.file);
	if (ppos) {
		// io gets the address of a local, so this call does not change the open file's position
		// while the transfer runs or when it fails. Streams pass null and store nothing.
		pos = *ppos;
		ppos = &pos;
	}
	ssize_t ret = io(f.file, ppos);
	if (ret >= 0 && ppos)
		f.file->f_pos = pos;
	fdput_pos(f);
	return ret;
}

// Runs an I/O call at an explicit position, on files that allow it (mode FMODE_PREAD or
// FMODE_PWRITE); the file position is untouched.
template <typename F> static ssize_t at_given_pos(unsigned int fd, loff_t pos, fmode_t mode, F io)
{
	// Checked before the descriptor, so a negative position is -EINVAL even with a bad fd; a file
	// lacking the mode bit gives -ESPIPE.
	if (pos < 0)
		return -EINVAL;
	struct fd f = fdget(fd);
	if (!f.file)
		return -EBADF;
	ssize_t ret = -ESPIPE;
	if (f.file->f_mode & mode)
		ret = io(f.file, &pos);
	fdput(f);
	return ret;
}

ssize_t ksys_read(unsigned int fd, char __user *buf, size_t count)
{
	return at_file_pos(fd, [&](struct file *file, loff_t *ppos) { return vfs_read(file, buf, count, ppos); });
}

SYSCALL_DEFINE3(read, unsigned int, fd, char __user *, buf, size_t, count) { return ksys_read(fd, buf, count); }

ssize_t ksys_write(unsigned int fd, const char __user *buf, size_t count)
{
	return at_file_pos(fd, [&](struct file *file, loff_t *ppos) { return vfs_write(file, buf, count, ppos); });
}

SYSCALL_DEFINE3(write, unsigned int, fd, const char __user *, buf, size_t, count)
{
	return ksys_write(fd, buf, count);
}

ssize_t ksys_pread64(unsigned int fd, char __user *buf, size_t count, loff_t pos)
{
	return at_given_pos(fd, pos, FMODE_PREAD,
			    [&](struct file *file, loff_t *ppos) { return vfs_read(file, buf, count, ppos); });
}

SYSCALL_DEFINE4(pread64, unsigned int, fd, char __user *, buf, size_t, count, loff_t, pos)
{
	return ksys_pread64(fd, buf, count, pos);
}

ssize_t ksys_pwrite64(unsigned int fd, const char __user *buf, size_t count, loff_t pos)
{
	return at_given_pos(fd, pos, FMODE_PWRITE,
			    [&](struct file *file, loff_t *ppos) { return vfs_write(file, buf, count, ppos); });
}

SYSCALL_DEFINE4(pwrite64, unsigned int, fd, const char __user *, buf, size_t, count, loff_t, pos)
{
	return ksys_pwrite64(fd, buf, count, pos);
}

// The 32-bit calls pass a 64-bit position in an aligned register pair (low word first),
// after a padding register.
COMPAT_SYSCALL_DEFINE6(aarch32_pread64, unsigned int, fd, char __user *, buf, u32, count, u32, pad, u32, poslo,
		       u32, poshi)
{
	// poslo 0 with poshi 1 is position 4294967296. The widening cast must come before the shift,
	// which a 32-bit value could not hold.
	return ksys_pread64(fd, buf, count, (loff_t)(((u64)poshi << 32) | poslo));
}

COMPAT_SYSCALL_DEFINE6(aarch32_pwrite64, unsigned int, fd, const char __user *, buf, u32, count, u32, pad, u32,
		       poslo, u32, poshi)
{
	return ksys_pwrite64(fd, buf, count, (loff_t)(((u64)poshi << 32) | poslo));
}

// ---- vectors ----

static ssize_t do_iter_readv_writev(struct file *filp, struct iov_iter *iter, loff_t *ppos, int type, rwf_t flags)
{
	// Vector counterpart of new_sync_read and new_sync_write, with per-call flags. These are
	// settled before the position is read, so a refusal leaves *ppos alone; after the file's
	// method has run, *ppos is stored whatever the result.
	struct kiocb kiocb;
	init_sync_kiocb(&kiocb, filp);
	ssize_t ret = kiocb_set_rw_flags(&kiocb, flags);
	if (ret)
		return ret;
	kiocb.ki_pos = ppos ? *ppos : 0;
	if (type == READ)
		ret = call_read_iter(filp, &kiocb, iter);
	else
		ret = call_write_iter(filp, &kiocb, iter);
	BUG_ON(ret == -EIOCBQUEUED);
	if (ppos)
		*ppos = kiocb.ki_pos;
	return ret;
}

// For files with only read/write: one call per segment, stopping at the first short one.
static ssize_t do_loop_readv_writev(struct file *filp, struct iov_iter *iter, loff_t *ppos, int type, rwf_t flags)
{
	ssize_t ret = 0;
	// RWF_HIPRI is just a hint and may be ignored; the other flags promise behaviour that plain
	// read and write cannot be told of.
	if (flags & ~RWF_HIPRI)
		return -EOPNOTSUPP;
	while (iov_iter_count(iter)) {
		// What is left of the current segment, bounded by the whole iterator: length 10, offset 3
		// and count 5 give min(7, 5) = 5 bytes.
		struct iovec iovec = {iter->iov->iov_base, iter->iov->iov_len};
		iovec.iov_base = (char __user *)iovec.iov_base + iter->iov_offset;
		iovec.iov_len = min(iovec.iov_len - iter->iov_offset, iter->count);
		ssize_t nr;
		if (type == READ)
			nr = filp->f_op->read(filp, (char __user *)iovec.iov_base, iovec.iov_len, ppos);
		else
			nr = filp->f_op->write(filp, (const char __user *)iovec.iov_base, iovec.iov_len, ppos);
		// An error after some progress is dropped in favour of the bytes already moved; as a first
		// result it is returned.
		if (nr < 0) {
			if (!ret)
				ret = nr;
			break;
		}
		ret += nr;
		// Segments of 4 and 4 bytes whose second call returns 2 end with 6; going on would leave a
		// gap in the caller's buffers.
		if ((size_t)nr != iovec.iov_len)
			break;
		iov_iter_advance(iter, (size_t)nr);
	}
	return ret;
}

static ssize_t do_iter_read(struct file *file, struct iov_iter *iter, loff_t *pos, rwf_t flags)
{
	if (!(file->f_mode & FMODE_READ))
		return -EBADF;
	if (!(file->f_mode & FMODE_CAN_READ))
		return -EINVAL;
	size_t tot_len = iov_iter_count(iter);
	// An empty read skips the range and security checks but still notifies an access. The block
	// below keeps ret out of the jump's scope, as C++ forbids jumping past an initialisation.
	if (!tot_len)
		goto out;
	{
		ssize_t ret = rw_verify_area(READ, file, pos, tot_len);
		if (ret < 0)
			return ret;
		if (file->f_op->read_iter)
			ret = do_iter_readv_writev(file, iter, pos, READ, flags);
		else
			ret = do_loop_readv_writev(file, iter, pos, READ, flags);
		if (ret >= 0)
			fsnotify_access(file);
		return ret;
	}
out:
	fsnotify_access(file);
	return 0;
}

static ssize_t do_iter_write(struct file *file, struct iov_iter *iter, loff_t *pos, rwf_t flags)
{
	if (!(file->f_mode & FMODE_WRITE))
		return -EBADF;
	if (!(file->f_mode & FMODE_CAN_WRITE))
		return -EINVAL;
	size_t tot_len = iov_iter_count(iter);
	// An empty write ends here with no notification, unlike an empty read.
	if (!tot_len)
		return 0;
	ssize_t ret = rw_verify_area(WRITE, file, pos, tot_len);
	if (ret < 0)
		return ret;
	if (file->f_op->write_iter)
		ret = do_iter_readv_writev(file, iter, pos, WRITE, flags);
	else
		ret = do_loop_readv_writev(file, iter, pos, WRITE, flags);
	if (ret > 0)
		fsnotify_modify(file);
	return ret;
}

// Refuses files without read_iter, though do_iter_read could loop over read: that loop takes
// user-memory segments from iter->iov, which other iterator kinds do not have.
ssize_t vfs_iter_read(struct file *file, struct iov_iter *iter, loff_t *ppos, rwf_t flags)
{
	if (!file->f_op->read_iter)
		return -EINVAL;
	return do_iter_read(file, iter, ppos, flags);
}

ssize_t vfs_iter_write(struct file *file, struct iov_iter *iter, loff_t *ppos, rwf_t flags)
{
	if (!file->f_op->write_iter)
		return -EINVAL;
	return do_iter_write(file, iter, ppos, flags);
}

// Imports a vector of either ABI.
static ssize_t import_vector(int type, const void __user *vec, unsigned long vlen, bool compat,
			     struct iovec *iovstack, struct iovec **iov, struct iov_iter *iter)
{
	*iov = iovstack;
	if (compat)
		return compat_import_iovec(type, (const struct compat_iovec __user *)vec, (unsigned)vlen,
					   UIO_FASTIOV, iov, iter);
	return import_iovec(type, (const struct iovec __user *)vec, (unsigned)vlen, UIO_FASTIOV, iov, iter);
}

static ssize_t vfs_rw_vector(int type, struct file *file, const void __user *vec, unsigned long vlen, loff_t *pos,
			     rwf_t flags, bool compat)
{
	struct iovec iovstack[UIO_FASTIOV];
	struct iovec *iov;
	struct iov_iter iter;
	ssize_t ret = import_vector(type, vec, vlen, compat, iovstack, &iov, &iter);
	if (ret >= 0) {
		if (type == READ) {
			ret = do_iter_read(file, &iter, pos, flags);
		} else {
			file_start_write(file);
			ret = do_iter_write(file, &iter, pos, flags);
			file_end_write(file);
		}
		// This needs iov to be a heap array or null here, so the import must clear it when
		// iovstack was large enough.
		kfree(iov);
	}
	return ret;
}

// Runs for failed calls too, a bad descriptor included, so the vector calls count attempts,
// whereas vfs_read and vfs_write count calls that reached the file.
static void account_rw_vector(int type, ssize_t ret)
{
	if (type == READ) {
		if (ret > 0)
			add_rchar(ret);
		inc_syscr();
	} else {
		if (ret > 0)
			add_wchar(ret);
		inc_syscw();
	}
}

static ssize_t do_rw_vector(int type, unsigned long fd, const void __user *vec, unsigned long vlen, rwf_t flags,
			    bool compat)
{
	ssize_t ret = at_file_pos((unsigned int)fd, [&](struct file *file, loff_t *ppos) {
		return vfs_rw_vector(type, file, vec, vlen, ppos, flags, compat);
	});
	account_rw_vector(type, ret);
	return ret;
}

static ssize_t do_prw_vector(int type, unsigned long fd, const void __user *vec, unsigned long vlen, loff_t pos,
			     rwf_t flags, bool compat)
{
	ssize_t ret = at_given_pos((unsigned int)fd, pos, type == READ ? FMODE_PREAD : FMODE_PWRITE,
				   [&](struct file *file, loff_t *ppos) {
					   return vfs_rw_vector(type, file, vec, vlen, ppos, flags, compat);
				   });
	account_rw_vector(type, ret);
	return ret;
}

// The position comes in halves; on this 64-bit system the low word holds all of it.
static loff_t pos_from_hilo(unsigned long high, unsigned long low) { return (loff_t)low; }

SYSCALL_DEFINE3(readv, unsigned long, fd, const struct iovec __user *, vec, unsigned long, vlen)
{
	return do_rw_vector(READ, fd, vec, vlen, 0, false);
}

SYSCALL_DEFINE3(writev, unsigned long, fd, const struct iovec __user *, vec, unsigned long, vlen)
{
	return do_rw_vector(WRITE, fd, vec, vlen, 0, false);
}

SYSCALL_DEFINE5(preadv, unsigned long, fd, const struct iovec __user *, vec, unsigned long, vlen, unsigned long,
		pos_l, unsigned long, pos_h)
{
	return do_prw_vector(READ, fd, vec, vlen, pos_from_hilo(pos_h, pos_l), 0, false);
}

SYSCALL_DEFINE5(pwritev, unsigned long, fd, const struct iovec __user *, vec, unsigned long, vlen, unsigned long,
		pos_l, unsigned long, pos_h)
{
	return do_prw_vector(WRITE, fd, vec, vlen, pos_from_hilo(pos_h, pos_l), 0, false);
}

SYSCALL_DEFINE6(preadv2, unsigned long, fd, const struct iovec __user *, vec, unsigned long, vlen, unsigned long,
		pos_l, unsigned long, pos_h, rwf_t, flags)
{
	loff_t pos = pos_from_hilo(pos_h, pos_l);
	// -1 selects the file's own position, which then advances; other negative values reach
	// at_given_pos and give -EINVAL.
	if (pos == -1)
		return do_rw_vector(READ, fd, vec, vlen, flags, false);
	return do_prw_vector(READ, fd, vec, vlen, pos, flags, false);
}

SYSCALL_DEFINE6(pwritev2, unsigned long, fd, const struct iovec __user *, vec, unsigned long, vlen, unsigned long,
		pos_l, unsigned long, pos_h, rwf_t, flags)
{
	loff_t pos = pos_from_hilo(pos_h, pos_l);
	if (pos == -1)
		return do_rw_vector(WRITE, fd, vec, vlen, flags, false);
	return do_prw_vector(WRITE, fd, vec, vlen, pos, flags, false);
}

COMPAT_SYSCALL_DEFINE3(readv, unsigned long, fd, const struct compat_iovec __user *, vec, u32, vlen)
{
	return do_rw_vector(READ, fd, vec, vlen, 0, true);
}

COMPAT_SYSCALL_DEFINE3(writev, unsigned long, fd, const struct compat_iovec __user *, vec, u32, vlen)
{
	return do_rw_vector(WRITE, fd, vec, vlen, 0, true);
}

// The 32-bit position halves are whole 32-bit words.
static loff_t compat_pos(u32 low, u32 high) { return (loff_t)(((u64)high << 32) | low); }

COMPAT_SYSCALL_DEFINE5(preadv, unsigned long, fd, const struct compat_iovec __user *, vec, u32, vlen, u32, pos_low,
		       u32, pos_high)
{
	return do_prw_vector(READ, fd, vec, vlen, compat_pos(pos_low, pos_high), 0, true);
}

COMPAT_SYSCALL_DEFINE5(pwritev, unsigned long, fd, const struct compat_iovec __user *, vec, u32, vlen, u32,
		       pos_low, u32, pos_high)
{
	return do_prw_vector(WRITE, fd, vec, vlen, compat_pos(pos_low, pos_high), 0, true);
}

COMPAT_SYSCALL_DEFINE6(preadv2, unsigned long, fd, const struct compat_iovec __user *, vec, u32, vlen, u32,
		       pos_low, u32, pos_high, rwf_t, flags)
{
	loff_t pos = compat_pos(pos_low, pos_high);
	// Both words 0xffffffff join to -1, the same request for the file position as in the 64-bit
	// call.
	if (pos == -1)
		return do_rw_vector(READ, fd, vec, vlen, flags, true);
	return do_prw_vector(READ, fd, vec, vlen, pos, flags, true);
}

COMPAT_SYSCALL_DEFINE6(pwritev2, unsigned long, fd, const struct compat_iovec __user *, vec, u32, vlen, u32,
		       pos_low, u32, pos_high, rwf_t, flags)
{
	loff_t pos = compat_pos(pos_low, pos_high);
	if (pos == -1)
		return do_rw_vector(WRITE, fd, vec, vlen, flags, true);
	return do_prw_vector(WRITE, fd, vec, vlen, pos, flags, true);
}

// ---- file to file: sendfile and copy_file_range ----

static ssize_t do_sendfile(int out_fd, int in_fd, loff_t *ppos, size_t count, loff_t max)
{
	// Splices from one file to another. ppos is the input position when given, else the file's own
	// is used; the output works at its file position. max caps the input position, with 0 standing
	// for the smaller limit of the two file systems. retval is set ahead of the tests that may
	// fail, and the labels release just what has been acquired by then.
	struct fd in = fdget((unsigned int)in_fd);
	struct fd out;
	loff_t pos, out_pos;
	ssize_t retval = -EBADF;
	if (!in.file)
		goto out;
	if (!(in.file->f_mode & FMODE_READ))
		goto fput_in;
	retval = -ESPIPE;
	if (!ppos) {
		pos = in.file->f_pos;
	} else {
		pos = *ppos;
		if (!(in.file->f_mode & FMODE_PREAD))
			goto fput_in;
	}
	retval = rw_verify_area(READ, in.file, &pos, count);
	if (retval < 0)
		goto fput_in;
	if (count > MAX_RW_COUNT)
		count = MAX_RW_COUNT;

	retval = -EBADF;
	out = fdget((unsigned int)out_fd);
	if (!out.file)
		goto fput_in;
	if (!(out.file->f_mode & FMODE_WRITE))
		goto fput_out;
	{
		struct inode *in_inode = file_inode(in.file);
		struct inode *out_inode = file_inode(out.file);
		out_pos = out.file->f_pos;
		retval = rw_verify_area(WRITE, out.file, &out_pos, count);
		if (retval < 0)
			goto fput_out;
		if (!max)
			max = min(in_inode->i_sb->s_maxbytes, out_inode->i_sb->s_maxbytes);
		if (unlikely(pos > max - (loff_t)count)) { // pos + count > max, without overflowing
			// Reaching max shortens the transfer, and starting at or beyond it fails: with max
			// 2147483647 and pos 2147483000, a count of 4096 becomes 647.
			retval = -EOVERFLOW;
			if (pos >= max)
				goto fput_out;
			count = (size_t)(max - pos);
		}
		file_start_write(out.file);
		retval = do_splice_direct(in.file, &pos, out.file, &out_pos, count, 0);
		file_end_write(out.file);
		// Positions move only on progress; an input position given by the caller leaves the input
		// file's own untouched.
		if (retval > 0) {
			add_rchar(retval);
			add_wchar(retval);
			fsnotify_access(in.file);
			fsnotify_modify(out.file);
			out.file->f_pos = out_pos;
			if (ppos)
				*ppos = pos;
			else
				in.file->f_pos = pos;
		}
		inc_syscr();
		inc_syscw();
		if (pos > max)
			retval = -EOVERFLOW;
	}
fput_out:
	fdput(out);
fput_in:
	fdput(in);
out:
	return retval;
}

SYSCALL_DEFINE4(sendfile64, int, out_fd, int, in_fd, loff_t __user *, offset, size_t, count)
{
	if (offset) {
		loff_t pos;
		if (unlikely(copy_from_user(&pos, offset, sizeof(loff_t))))
			return -EFAULT;
		ssize_t ret = do_sendfile(out_fd, in_fd, &pos, count, 0);
		// pos is written back after progress only; if that store fails the result is -EFAULT
		// although data has moved.
		if (ret > 0 && unlikely(put_user(pos, offset)))
			return -EFAULT;
		return ret;
	}
	return do_sendfile(out_fd, in_fd, NULL, count, 0);
}

// The 32-bit call keeps to positions below 2 GiB, in a 32-bit variable.
COMPAT_SYSCALL_DEFINE4(sendfile, int, out_fd, int, in_fd, s32 __user *, offset, u32, count)
{
	if (offset) {
		s32 off;
		if (unlikely(get_user(off, offset)))
			return -EFAULT;
		// The sign is kept, so a negative offset is still negative for the range check. The cast
		// back below loses nothing, since MAX_NON_LFS bounds the position of a successful call.
		loff_t pos = off;
		ssize_t ret = do_sendfile(out_fd, in_fd, &pos, count, MAX_NON_LFS);
		if (ret > 0 && unlikely(put_user((s32)pos, offset)))
			return -EFAULT;
		return ret;
	}
	return do_sendfile(out_fd, in_fd, NULL, count, MAX_NON_LFS);
}

#ifndef REMAP_FILE_CAN_SHORTEN
#define REMAP_FILE_CAN_SHORTEN 0x2
#endif

ssize_t generic_copy_file_range(struct file *file_in, loff_t pos_in, struct file *file_out, loff_t pos_out,
				size_t len, unsigned int flags)
{
	// Works on by-value positions; the caller advances its own by the returned count. The cut to
	// MAX_RW_COUNT makes long copies return short.
	return do_splice_direct(file_in, &pos_in, file_out, &pos_out, len > MAX_RW_COUNT ? MAX_RW_COUNT : len, 0);
}

// The checks every copy between two files makes before any data move; the length may shrink.
static ssize_t generic_copy_file_checks(struct file *file_in, loff_t pos_in, struct file *file_out,
					loff_t pos_out, size_t *req_count, unsigned int flags)
{
	struct inode *inode_in = file_inode(file_in);
	struct inode *inode_out = file_inode(file_out);
	size_t count = *req_count;
	if (S_ISDIR(inode_in->i_mode) || S_ISDIR(inode_out->i_mode))
		return -EISDIR;
	if (!S_ISREG(inode_in->i_mode) || !S_ISREG(inode_out->i_mode))
		return -EINVAL;
	// An append-mode output would ignore pos_out, so it is refused.
	if (!(file_in->f_mode & FMODE_READ) || !(file_out->f_mode & FMODE_WRITE) || (file_out->f_flags & O_APPEND))
		return -EBADF;
	if (IS_IMMUTABLE(inode_out))
		return -EPERM;
	if (IS_SWAPFILE(inode_in) || IS_SWAPFILE(inode_out))
		return -ETXTBSY;
	// Neither range may wrap.
	loff_t end;
	if (__builtin_add_overflow(pos_in, (loff_t)count, &end) || __builtin_add_overflow(pos_out, (loff_t)count, &end))
		return -EOVERFLOW;
	loff_t size_in = i_size_read(inode_in);
	// At or past the end there is nothing to read: count becomes 0 and the caller returns 0. Size
	// 100 and pos_in 90 cut a count of 50 to 10.
	if (pos_in >= size_in)
		count = 0;
	else
		count = min(count, (size_t)(size_in - pos_in));
	if (count) {
		// The output's own limits: the file-size rlimit and the largest offset.
		struct kiocb kiocb;
		struct iov_iter probe;
		init_sync_kiocb(&kiocb, file_out);
		kiocb.ki_pos = pos_out;
		iov_iter_discard(&probe, READ, count); // only its count is looked at
		ssize_t ret = generic_write_checks(&kiocb, &probe);
		if (ret < 0)
			return ret;
		count = (size_t)ret;
	}
	// Half-open ranges of one file may touch but not overlap: 100 bytes from 0 to 100 pass, from 0
	// to 50 fail. The test follows the shortening, so it judges the length that is left to copy.
	if (inode_in == inode_out && pos_in + (loff_t)count > pos_out && pos_out + (loff_t)count > pos_in)
		return -EINVAL;
	*req_count = count;
	return 0;
}

ssize_t vfs_copy_file_range(struct file *file_in, loff_t pos_in, struct file *file_out, loff_t pos_out,
			    size_t len, unsigned int flags)
{
	if (flags != 0)
		return -EINVAL;
	// len is updated by these checks, and the lines below must use the reduced value.
	ssize_t ret = generic_copy_file_checks(file_in, pos_in, file_out, pos_out, &len, flags);
	if (unlikely(ret))
		return ret;
	ret = rw_verify_area(READ, file_in, &pos_in, len);
	if (unlikely(ret))
		return ret;
	ret = rw_verify_area(WRITE, file_out, &pos_out, len);
	if (unlikely(ret))
		return ret;
	// An empty copy still reports errors from the checks above, but is not counted or notified.
	if (len == 0)
		return 0;

	file_start_write(file_out);
	ret = -EOPNOTSUPP;
	// Sharing blocks is tried first and needs one super block. An error or 0 is not final and
	// falls back to copying; a shorter result is accepted, as the flag allows.
	if (file_in->f_op->remap_file_range && file_inode(file_in)->i_sb == file_inode(file_out)->i_sb) {
		loff_t cloned = file_in->f_op->remap_file_range(file_in, pos_in, file_out, pos_out,
								 min_t(loff_t, MAX_RW_COUNT, (loff_t)len),
								 REMAP_FILE_CAN_SHORTEN);
		if (cloned > 0) {
			ret = (ssize_t)cloned;
			goto done;
		}
	}
	// The method is given both files, so both must have the same one to understand each other's
	// private state.
	if (file_out->f_op->copy_file_range && file_out->f_op->copy_file_range == file_in->f_op->copy_file_range)
		ret = file_out->f_op->copy_file_range(file_in, pos_in, file_out, pos_out, len, 0);
	else
		ret = generic_copy_file_range(file_in, pos_in, file_out, pos_out, len, 0);
	WARN_ON_ONCE(ret == -EOPNOTSUPP);
done:
	if (ret > 0) {
		fsnotify_access(file_in);
		add_rchar(ret);
		fsnotify_modify(file_out);
		add_wchar(ret);
	}
	inc_syscr();
	inc_syscw();
	file_end_write(file_out);
	return ret;
}

SYSCALL_DEFINE6(copy_file_range, int, fd_in, loff_t __user *, off_in, int, fd_out, loff_t __user *, off_out,
		size_t, len, unsigned int, flags)
{
	loff_t pos_in, pos_out;
	ssize_t ret = -EBADF;
	struct fd f_in = fdget((unsigned int)fd_in);
	if (!f_in.file)
		goto out2;
	{
		// f_out lives in an inner block because the jump to out2 may not pass its initialisation.
		struct fd f_out = fdget((unsigned int)fd_out);
		if (!f_out.file)
			goto out1;
		ret = -EFAULT;
		if (off_in) {
			if (copy_from_user(&pos_in, off_in, sizeof(loff_t)))
				goto out;
		} else {
			pos_in = f_in.file->f_pos;
		}
		if (off_out) {
			if (copy_from_user(&pos_out, off_out, sizeof(loff_t)))
				goto out;
		} else {
			pos_out = f_out.file->f_pos;
		}
		ret = vfs_copy_file_range(f_in.file, pos_in, f_out.file, pos_out, len, flags);
		// Positions advance by what was copied, into the caller's variable where one was given,
		// else into the open file. A failed store does not hold back the other one, and turns the
		// result into -EFAULT with the data already copied.
		if (ret > 0) {
			pos_in += ret;
			pos_out += ret;
			if (off_in) {
				if (copy_to_user(off_in, &pos_in, sizeof(loff_t)))
					ret = -EFAULT;
			} else {
				f_in.file->f_pos = pos_in;
			}
			if (off_out) {
				if (copy_to_user(off_out, &pos_out, sizeof(loff_t)))
					ret = -EFAULT;
			} else {
				f_out.file->f_pos = pos_out;
			}
		}
	out:
		fdput(f_out);
	}
out1:
	fdput(f_in);
out2:
	return ret;
}
