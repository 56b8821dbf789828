// File-system statistics: vfs_statfs with the mount's and superblock's flags, and the statfs
// family of calls with their 64-bit and 32-bit records.
#include <ombri/errno.h>
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/mount.h>
#include <ombri/namei.h>
#include <ombri/security.h>
#include <ombri/statfs.h>
#include <ombri/string.h>
#include <ombri/syscalls.h>
#include <ombri/uaccess.h>

static int flags_by_mnt(int mnt_flags)
{
	int flags = 0;

	if (mnt_flags & MNT_READONLY)
		flags |= ST_RDONLY;
	if (mnt_flags & MNT_NOSUID)
		flags |= ST_NOSUID;
	if (mnt_flags & MNT_NODEV)
		flags |= ST_NODEV;
	if (mnt_flags & MNT_NOEXEC)
		flags |= ST_NOEXEC;
	if (mnt_flags & MNT_NOATIME)
		flags |= ST_NOATIME;
	if (mnt_flags & MNT_NODIRATIME)
		flags |= ST_NODIRATIME;
	if (mnt_flags & MNT_RELATIME)
		flags |= ST_RELATIME;
	return flags;
}

static int flags_by_sb(unsigned long s_flags)
{
	int flags = 0;
	if (s_flags & SB_SYNCHRONOUS)
		flags |= ST_SYNCHRONOUS;
	if (s_flags & SB_MANDLOCK)
		flags |= ST_MANDLOCK;
	if (s_flags & SB_RDONLY)
		flags |= ST_RDONLY;
	return flags;
}

static int statfs_by_dentry(struct dentry *dentry, struct kstatfs *buf)
{
	int retval;

	if (!dentry->d_sb->s_op->statfs)
		return -ENOSYS;
	memset(buf, 0, sizeof(*buf));
	retval = security_sb_statfs(dentry);
	if (retval)
		return retval;
	retval = dentry->d_sb->s_op->statfs(dentry, buf);
	if (retval == 0 && buf->f_frsize == 0)
		buf->f_frsize = buf->f_bsize;
	return retval;
}

int vfs_get_fsid(struct dentry *dentry, __kernel_fsid_t *fsid)
{
	struct kstatfs st;
	int error = statfs_by_dentry(dentry, &st);
	if (error)
		return error;
	memcpy(fsid, &st.f_fsid, sizeof(*fsid));
	return 0;
}

int vfs_statfs(const struct path *path, struct kstatfs *buf)
{
	int error = statfs_by_dentry(path->dentry, buf);
	if (!error)
		buf->f_flags = ST_VALID | flags_by_mnt(path->mnt->mnt_flags) | flags_by_sb(path->mnt->mnt_sb->s_flags);
	return error;
}

int user_statfs(const char __user *pathname, struct kstatfs *st)
{
	struct path path;
	int error;
	unsigned int lookup_flags = LOOKUP_FOLLOW | LOOKUP_AUTOMOUNT;
retry:
	error = user_path_at(AT_FDCWD, pathname, lookup_flags, &path);
	if (!error) {
		error = vfs_statfs(&path, st);
		path_put(&path);
		if (error == -ESTALE && !(lookup_flags & LOOKUP_REVAL)) {
			lookup_flags |= LOOKUP_REVAL;
			goto retry;
		}
	}
	return error;
}

int fd_statfs(int fd, struct kstatfs *st)
{
	// A descriptor opened only for its path may still be asked.
	struct fd f = fdget_raw((unsigned)fd);
	int error = -EBADF;
	if (f.file) {
		error = vfs_statfs(&f.file->f_path, st);
		fdput(f);
	}
	return error;
}

static int do_statfs_native(struct kstatfs *st, struct statfs __user *p)
{
	struct statfs buf;

	static_assert(sizeof(buf) == sizeof(*st), "the 64-bit record is the kernel's own");
	memcpy(&buf, st, sizeof(*st));
	return copy_to_user(p, &buf, sizeof(buf)) ? -EFAULT : 0;
}

SYSCALL_DEFINE2(statfs, const char __user *, pathname, struct statfs __user *, buf)
{
	struct kstatfs st;
	int error = user_statfs(pathname, &st);
	return error ? error : do_statfs_native(&st, buf);
}

SYSCALL_DEFINE2(fstatfs, unsigned int, fd, struct statfs __user *, buf)
{
	struct kstatfs st;
	int error = fd_statfs((int)fd, &st);
	return error ? error : do_statfs_native(&st, buf);
}

// The 32-bit record: counts that do not fit are refused rather than cut; a file count of all
// ones means "unknown" and passes as such.
static int put_compat_statfs(struct compat_statfs __user *ubuf, struct kstatfs *kbuf)
{
	struct compat_statfs buf;

	if ((kbuf->f_bsize | kbuf->f_frsize) & 0xffffffff00000000ULL)
		return -EOVERFLOW;
	if ((kbuf->f_blocks | kbuf->f_bfree | kbuf->f_bavail) & 0xffffffff00000000ULL)
		return -EOVERFLOW;
	if (kbuf->f_files != ~0ULL && (kbuf->f_files & 0xffffffff00000000ULL))
		return -EOVERFLOW;
	if (kbuf->f_ffree != ~0ULL && (kbuf->f_ffree & 0xffffffff00000000ULL))
		return -EOVERFLOW;
	memset(&buf, 0, sizeof(buf));
	buf.f_type = (u32)kbuf->f_type;
	buf.f_bsize = (u32)kbuf->f_bsize;
	buf.f_blocks = (u32)kbuf->f_blocks;
	buf.f_bfree = (u32)kbuf->f_bfree;
	buf.f_bavail = (u32)kbuf->f_bavail;
	buf.f_files = (u32)kbuf->f_files;
	buf.f_ffree = (u32)kbuf->f_ffree;
	buf.f_namelen = (u32)kbuf->f_namelen;
	memcpy(&buf.f_fsid, &kbuf->f_fsid, sizeof(buf.f_fsid));
	buf.f_frsize = (u32)kbuf->f_frsize;
	buf.f_flags = (u32)kbuf->f_flags;
	return copy_to_user(ubuf, &buf, sizeof(buf)) ? -EFAULT : 0;
}

COMPAT_SYSCALL_DEFINE2(statfs, const char __user *, pathname, struct compat_statfs __user *, buf)
{
	struct kstatfs tmp;
	int error = user_statfs(pathname, &tmp);
	return error ? error : put_compat_statfs(buf, &tmp);
}

COMPAT_SYSCALL_DEFINE2(fstatfs, unsigned int, fd, struct compat_statfs __user *, buf)
{
	struct kstatfs tmp;
	int error = fd_statfs((int)fd, &tmp);
	return error ? error : put_compat_statfs(buf, &tmp);
}

static int put_compat_statfs64(struct compat_statfs64 __user *ubuf, struct kstatfs *kbuf)
{
	struct compat_statfs64 buf;

	if ((kbuf->f_bsize | kbuf->f_frsize) & 0xffffffff00000000ULL)
		return -EOVERFLOW;
	memset(&buf, 0, sizeof(buf));
	buf.f_type = (u32)kbuf->f_type;
	buf.f_bsize = (u32)kbuf->f_bsize;
	buf.f_blocks = kbuf->f_blocks;
	buf.f_bfree = kbuf->f_bfree;
	buf.f_bavail = kbuf->f_bavail;
	buf.f_files = kbuf->f_files;
	buf.f_ffree = kbuf->f_ffree;
	buf.f_namelen = (u32)kbuf->f_namelen;
	memcpy(&buf.f_fsid, &kbuf->f_fsid, sizeof(buf.f_fsid));
	buf.f_frsize = (u32)kbuf->f_frsize;
	buf.f_flags = (u32)kbuf->f_flags;
	return copy_to_user(ubuf, &buf, sizeof(buf)) ? -EFAULT : 0;
}

COMPAT_SYSCALL_DEFINE3(statfs64, const char __user *, pathname, compat_size_t, sz,
		       struct compat_statfs64 __user *, buf)
{
	struct kstatfs tmp;
	if (sz != sizeof(*buf))
		return -EINVAL;
	int error = user_statfs(pathname, &tmp);
	return error ? error : put_compat_statfs64(buf, &tmp);
}

COMPAT_SYSCALL_DEFINE3(fstatfs64, unsigned int, fd, compat_size_t, sz, struct compat_statfs64 __user *, buf)
{
	struct kstatfs tmp;
	if (sz != sizeof(*buf))
		return -EINVAL;
	int error = fd_statfs((int)fd, &tmp);
	return error ? error : put_compat_statfs64(buf, &tmp);
}

int ustat_by_dev(dev_t dev, struct kstatfs *buf)
{
	struct super_block *s = super_get_by_dev(dev);
	if (!s)
		return -EINVAL;
	int err = statfs_by_dentry(s->s_root, buf);
	drop_super(s);
	return err;
}

// The device arrives as stat reports it, encoded.
COMPAT_SYSCALL_DEFINE2(ustat, unsigned, dev, struct compat_ustat __user *, u)
{
	struct compat_ustat tmp;
	struct kstatfs sbuf;
	int err = ustat_by_dev(new_decode_dev(dev), &sbuf);
	if (err)
		return err;

	memset(&tmp, 0, sizeof(tmp));
	tmp.f_tfree = (s32)sbuf.f_bfree;
	tmp.f_tinode = (u32)sbuf.f_ffree;
	return copy_to_user(u, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}
