// File status: the attribute record filled from an inode or the file system's getattr, the
// stat family of calls with their user records, and readlinkat.
#include <ombri/compat.h>
#include <ombri/cred.h>
#include <ombri/errno.h>
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/namei.h>
#include <ombri/security.h>
#include <ombri/stat.h>
#include <ombri/string.h>
#include <ombri/syscalls.h>
#include <ombri/uaccess.h>
#include <ombri/user_namespace.h>

void generic_fillattr(struct inode *inode, struct kstat *stat)
{
	stat->dev = inode->i_sb->s_dev;
	stat->ino = inode->i_ino;
	stat->mode = inode->i_mode;
	stat->nlink = inode->i_nlink;
	stat->uid = inode->i_uid;
	stat->gid = inode->i_gid;
	stat->rdev = inode->i_rdev;
	stat->size = i_size_read(inode);
	stat->atime = inode->i_atime;
	stat->mtime = inode->i_mtime;
	stat->ctime = inode->i_ctime;
	stat->blksize = 1U << inode->i_blkbits;
	stat->blocks = (u64)inode->i_blocks;
}

int vfs_getattr_nosec(const struct path *path, struct kstat *stat, u32 request_mask, unsigned int query_flags)
{
	struct inode *inode = d_backing_inode(path->dentry);

	memset(stat, 0, sizeof(*stat));
	stat->result_mask |= STATX_BASIC_STATS;
	request_mask &= STATX_ALL;
	query_flags &= KSTAT_QUERY_FLAGS;

	// No access time is kept where none is written.
	if (inode->i_sb->s_flags & (SB_RDONLY | SB_NOATIME))
		stat->result_mask &= ~STATX_ATIME;
	if (IS_AUTOMOUNT(inode))
		stat->attributes |= STATX_ATTR_AUTOMOUNT;

	if (inode->i_op->getattr)
		return inode->i_op->getattr(path, stat, request_mask, query_flags);
	generic_fillattr(inode, stat);
	return 0;
}

int vfs_getattr(const struct path *path, struct kstat *stat, u32 request_mask, unsigned int query_flags)
{
	int retval = security_inode_getattr(path);
	if (retval)
		return retval;
	return vfs_getattr_nosec(path, stat, request_mask, query_flags);
}

int vfs_statx(int dfd, const char __user *filename, int flags, struct kstat *stat, u32 request_mask)
{
	struct path path;
	int error = -EINVAL;
	unsigned int lookup_flags = LOOKUP_FOLLOW | LOOKUP_AUTOMOUNT;

	if ((flags & ~(AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_EMPTY_PATH | KSTAT_QUERY_FLAGS)) != 0)
		return -EINVAL;
	if (flags & AT_SYMLINK_NOFOLLOW)
		lookup_flags &= ~LOOKUP_FOLLOW;
	if (flags & AT_NO_AUTOMOUNT)
		lookup_flags &= ~LOOKUP_AUTOMOUNT;
	if (flags & AT_EMPTY_PATH)
		lookup_flags |= LOOKUP_EMPTY;
retry:
	error = user_path_at(dfd, filename, lookup_flags, &path);
	if (error)
		return error;
	error = vfs_getattr(&path, stat, request_mask, (unsigned)flags);
	path_put(&path);
	if (error == -ESTALE && !(lookup_flags & LOOKUP_REVAL)) {
		lookup_flags |= LOOKUP_REVAL;
		goto retry;
	}
	return error;
}

int vfs_statx_fd(unsigned int fd, struct kstat *stat, u32 request_mask, unsigned int query_flags)
{
	if (query_flags & ~KSTAT_QUERY_FLAGS)
		return -EINVAL;
	// A file opened only to name its path may still be asked about.
	struct fd f = fdget_raw(fd);
	if (!f.file)
		return -EBADF;
	int error = vfs_getattr(&f.file->f_path, stat, request_mask, query_flags);
	fdput(f);
	return error;
}

static int cp_new_stat(struct kstat *stat, struct stat __user *statbuf)
{
	struct stat tmp;

	memset(&tmp, 0, sizeof(tmp));
	tmp.st_dev = new_encode_dev(stat->dev);
	tmp.st_ino = stat->ino;
	tmp.st_mode = stat->mode;
	tmp.st_nlink = stat->nlink;
	tmp.st_uid = from_kuid_munged(current_user_ns(), stat->uid);
	tmp.st_gid = from_kgid_munged(current_user_ns(), stat->gid);
	tmp.st_rdev = new_encode_dev(stat->rdev);
	tmp.st_size = stat->size;
	tmp.st_atime = stat->atime.tv_sec;
	tmp.st_mtime = stat->mtime.tv_sec;
	tmp.st_ctime = stat->ctime.tv_sec;
	tmp.st_atime_nsec = (u64)stat->atime.tv_nsec;
	tmp.st_mtime_nsec = (u64)stat->mtime.tv_nsec;
	tmp.st_ctime_nsec = (u64)stat->ctime.tv_nsec;
	tmp.st_blocks = (s64)stat->blocks;
	tmp.st_blksize = (s32)stat->blksize;
	return copy_to_user(statbuf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

SYSCALL_DEFINE4(newfstatat, int, dfd, const char __user *, filename, struct stat __user *, statbuf, int, flag)
{
	struct kstat stat;
	int error = vfs_statx(dfd, filename, flag | AT_NO_AUTOMOUNT, &stat, STATX_BASIC_STATS);
	if (error)
		return error;
	return cp_new_stat(&stat, statbuf);
}

SYSCALL_DEFINE2(newfstat, unsigned int, fd, struct stat __user *, statbuf)
{
	struct kstat stat;
	int error = vfs_statx_fd(fd, &stat, STATX_BASIC_STATS, 0);
	return error ? error : cp_new_stat(&stat, statbuf);
}

static int cp_statx(const struct kstat *stat, struct statx __user *buffer)
{
	struct statx tmp;

	memset(&tmp, 0, sizeof(tmp));
	tmp.stx_mask = stat->result_mask;
	tmp.stx_blksize = stat->blksize;
	tmp.stx_attributes = stat->attributes;
	tmp.stx_nlink = stat->nlink;
	tmp.stx_uid = from_kuid_munged(current_user_ns(), stat->uid);
	tmp.stx_gid = from_kgid_munged(current_user_ns(), stat->gid);
	tmp.stx_mode = stat->mode;
	tmp.stx_ino = stat->ino;
	tmp.stx_size = (u64)stat->size;
	tmp.stx_blocks = stat->blocks;
	tmp.stx_attributes_mask = stat->attributes_mask;
	tmp.stx_atime.tv_sec = stat->atime.tv_sec;
	tmp.stx_atime.tv_nsec = (u32)stat->atime.tv_nsec;
	tmp.stx_btime.tv_sec = stat->btime.tv_sec;
	tmp.stx_btime.tv_nsec = (u32)stat->btime.tv_nsec;
	tmp.stx_ctime.tv_sec = stat->ctime.tv_sec;
	tmp.stx_ctime.tv_nsec = (u32)stat->ctime.tv_nsec;
	tmp.stx_mtime.tv_sec = stat->mtime.tv_sec;
	tmp.stx_mtime.tv_nsec = (u32)stat->mtime.tv_nsec;
	tmp.stx_rdev_major = MAJOR(stat->rdev);
	tmp.stx_rdev_minor = MINOR(stat->rdev);
	tmp.stx_dev_major = MAJOR(stat->dev);
	tmp.stx_dev_minor = MINOR(stat->dev);
	return copy_to_user(buffer, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

SYSCALL_DEFINE5(statx, int, dfd, const char __user *, filename, unsigned, flags, unsigned int, mask,
		struct statx __user *, buffer)
{
	struct kstat stat;
	int error;

	if (mask & STATX__RESERVED)
		return -EINVAL;
	// Forcing a sync and forbidding one at once asks for nothing sensible.
	if ((flags & AT_STATX_SYNC_TYPE) == AT_STATX_SYNC_TYPE)
		return -EINVAL;
	error = vfs_statx(dfd, filename, (int)flags, &stat, mask);
	if (error)
		return error;
	return cp_statx(&stat, buffer);
}

static int cp_compat_stat(struct kstat *stat, struct compat_stat __user *ubuf)
{
	struct compat_stat tmp;

	// A field the record cannot hold would tell the caller something false.
	if (stat->ino > 0xffffffffULL || stat->nlink > 0xffff || stat->size > MAX_NON_LFS)
		return -EOVERFLOW;
	memset(&tmp, 0, sizeof(tmp));
	tmp.st_dev = new_encode_dev(stat->dev);
	tmp.st_ino = (u32)stat->ino;
	tmp.st_mode = (u16)stat->mode;
	tmp.st_nlink = (u16)stat->nlink;
	tmp.st_uid = high2lowuid(from_kuid_munged(current_user_ns(), stat->uid));
	tmp.st_gid = high2lowgid(from_kgid_munged(current_user_ns(), stat->gid));
	tmp.st_rdev = new_encode_dev(stat->rdev);
	tmp.st_size = (u32)stat->size;
	tmp.st_atime = (u32)stat->atime.tv_sec;
	tmp.st_atime_nsec = (u32)stat->atime.tv_nsec;
	tmp.st_mtime = (u32)stat->mtime.tv_sec;
	tmp.st_mtime_nsec = (u32)stat->mtime.tv_nsec;
	tmp.st_ctime = (u32)stat->ctime.tv_sec;
	tmp.st_ctime_nsec = (u32)stat->ctime.tv_nsec;
	tmp.st_blocks = (u32)stat->blocks;
	tmp.st_blksize = stat->blksize;
	return copy_to_user(ubuf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

static int cp_new_stat64(struct kstat *stat, struct stat64 __user *statbuf)
{
	struct stat64 tmp;

	memset(&tmp, 0, sizeof(tmp));
	tmp.st_dev = new_encode_dev(stat->dev);
	tmp.st_rdev = new_encode_dev(stat->rdev);
	tmp.st_ino = stat->ino;
	tmp.__st_ino = (u32)stat->ino;
	tmp.st_mode = stat->mode;
	tmp.st_nlink = stat->nlink;
	tmp.st_uid = from_kuid_munged(current_user_ns(), stat->uid);
	tmp.st_gid = from_kgid_munged(current_user_ns(), stat->gid);
	tmp.st_atime = (u32)stat->atime.tv_sec;
	tmp.st_atime_nsec = (u32)stat->atime.tv_nsec;
	tmp.st_mtime = (u32)stat->mtime.tv_sec;
	tmp.st_mtime_nsec = (u32)stat->mtime.tv_nsec;
	tmp.st_ctime = (u32)stat->ctime.tv_sec;
	tmp.st_ctime_nsec = (u32)stat->ctime.tv_nsec;
	tmp.st_size = stat->size;
	tmp.st_blocks = stat->blocks;
	tmp.st_blksize = stat->blksize;
	return copy_to_user(statbuf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

COMPAT_SYSCALL_DEFINE2(newstat, const char __user *, filename, struct compat_stat __user *, statbuf)
{
	struct kstat stat;
	int error = vfs_statx(AT_FDCWD, filename, AT_NO_AUTOMOUNT, &stat, STATX_BASIC_STATS);
	return error ? error : cp_compat_stat(&stat, statbuf);
}
COMPAT_SYSCALL_DEFINE2(newlstat, const char __user *, filename, struct compat_stat __user *, statbuf)
{
	struct kstat stat;
	int error = vfs_statx(AT_FDCWD, filename, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, &stat, STATX_BASIC_STATS);
	return error ? error : cp_compat_stat(&stat, statbuf);
}
COMPAT_SYSCALL_DEFINE2(stat64, const char __user *, filename, struct stat64 __user *, statbuf)
{
	struct kstat stat;
	int error = vfs_statx(AT_FDCWD, filename, AT_NO_AUTOMOUNT, &stat, STATX_BASIC_STATS);
	return error ? error : cp_new_stat64(&stat, statbuf);
}
COMPAT_SYSCALL_DEFINE2(lstat64, const char __user *, filename, struct stat64 __user *, statbuf)
{
	struct kstat stat;
	int error = vfs_statx(AT_FDCWD, filename, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, &stat, STATX_BASIC_STATS);
	return error ? error : cp_new_stat64(&stat, statbuf);
}
COMPAT_SYSCALL_DEFINE4(fstatat64, unsigned int, dfd, const char __user *, filename, struct stat64 __user *,
		       statbuf, int, flag)
{
	struct kstat stat;
	int error = vfs_statx((int)dfd, filename, flag | AT_NO_AUTOMOUNT, &stat, STATX_BASIC_STATS);
	return error ? error : cp_new_stat64(&stat, statbuf);
}

COMPAT_SYSCALL_DEFINE2(newfstat, unsigned int, fd, struct compat_stat __user *, statbuf)
{
	struct kstat stat;
	int error = vfs_statx_fd(fd, &stat, STATX_BASIC_STATS, 0);
	return error ? error : cp_compat_stat(&stat, statbuf);
}
COMPAT_SYSCALL_DEFINE2(fstat64, unsigned int, fd, struct stat64 __user *, statbuf)
{
	struct kstat stat;
	int error = vfs_statx_fd(fd, &stat, STATX_BASIC_STATS, 0);
	return error ? error : cp_new_stat64(&stat, statbuf);
}

static int readlinkat_common(int dfd, const char __user *pathname, char __user *buf, int bufsiz)
{
	struct path path;
	int error;
	int empty = 0;
	unsigned int lookup_flags = LOOKUP_EMPTY;

	if (bufsiz <= 0)
		return -EINVAL;
retry:
	error = user_path_at_empty(dfd, pathname, lookup_flags, &path, &empty);
	if (!error) {
		struct inode *inode = d_backing_inode(path.dentry);

		error = empty ? -ENOENT : -EINVAL;
		// A file system that reads links its own way answers for any inode.
		if (d_is_symlink(path.dentry) || inode->i_op->readlink) {
			error = security_inode_readlink(path.dentry);
			if (!error) {
				touch_atime(&path);
				error = vfs_readlink(path.dentry, buf, bufsiz);
			}
		}
		path_put(&path);
		if (error == -ESTALE && !(lookup_flags & LOOKUP_REVAL)) {
			lookup_flags |= LOOKUP_REVAL;
			goto retry;
		}
	}
	return error;
}

SYSCALL_DEFINE4(readlinkat, int, dfd, const char __user *, pathname, char __user *, buf, int, bufsiz)
{
	return readlinkat_common(dfd, pathname, buf, bufsiz);
}
COMPAT_SYSCALL_DEFINE3(readlink, const char __user *, path, char __user *, buf, int, bufsiz)
{
	return readlinkat_common(AT_FDCWD, path, buf, bufsiz);
}

/* ---- byte counts ---- */

void __inode_add_bytes(struct inode *inode, loff_t bytes)
{
	inode->i_blocks += bytes >> 9;
	bytes &= 511;
	inode->i_bytes += (unsigned short)bytes;
	if (inode->i_bytes >= 512) {
		inode->i_blocks++;
		inode->i_bytes -= 512;
	}
}

void inode_add_bytes(struct inode *inode, loff_t bytes)
{
	spin_lock(&inode->i_lock);
	__inode_add_bytes(inode, bytes);
	spin_unlock(&inode->i_lock);
}

void __inode_sub_bytes(struct inode *inode, loff_t bytes)
{
	inode->i_blocks -= bytes >> 9;
	bytes &= 511;
	if (inode->i_bytes < bytes) {
		inode->i_blocks--;
		inode->i_bytes += 512;
	}
	inode->i_bytes -= (unsigned short)bytes;
}

void inode_sub_bytes(struct inode *inode, loff_t bytes)
{
	spin_lock(&inode->i_lock);
	__inode_sub_bytes(inode, bytes);
	spin_unlock(&inode->i_lock);
}

loff_t inode_get_bytes(struct inode *inode)
{
	spin_lock(&inode->i_lock);
	loff_t ret = ((loff_t)inode->i_blocks << 9) + inode->i_bytes;
	spin_unlock(&inode->i_lock);
	return ret;
}

void inode_set_bytes(struct inode *inode, loff_t bytes)
{
	inode->i_blocks = bytes >> 9;
	inode->i_bytes = bytes & 511;
}
