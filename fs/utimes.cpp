// Setting a file's access and modification times: utimensat and its older 32-bit forms.
#include <ombri/compat.h>
#include <ombri/errno.h>
#include <ombri/file.h>
#include <ombri/filelock.h>
#include <ombri/fs.h>
#include <ombri/mount.h>
#include <ombri/namei.h>
#include <ombri/syscalls.h>
#include <ombri/time64.h>
#include <ombri/uaccess.h>
#include <uapi/ombri/fcntl.h>

// Markers in place of nanoseconds. 2^30 - 1 is 1073741823, above the largest real value of
// 999999999, so neither marker can be mistaken for a time.
#define UTIME_NOW ((1l << 30) - 1l)
#define UTIME_OMIT ((1l << 30) - 2l)

static bool nsec_valid(long nsec)
{
	if (nsec == UTIME_OMIT || nsec == UTIME_NOW)
		return true;
	return nsec >= 0 && nsec <= 999999999;
}

// Turns the pair of times, access first, into an attribute change. NULL means the current time for
// both. With the access time omitted and a modification time given, ia_valid ends as CTIME, MTIME,
// MTIME_SET and TIMES_SET.
static int utimes_apply(const struct path *path, struct timespec64 *times)
{
	int error;
	struct iattr newattrs = {};
	struct inode *inode = path->dentry->d_inode;
	struct inode *delegated_inode = NULL;

	// Holds off a read-only remount until mnt_drop_write; the exits after this point have to pass
	// through that call.
	error = mnt_want_write(path->mnt);
	if (error)
		return error;

	// Asking for now twice is the same as passing no times, and so gets the looser permission rule
	// of ATTR_TOUCH, which lets a writer do it too.
	if (times && times[0].tv_nsec == UTIME_NOW && times[1].tv_nsec == UTIME_NOW)
		times = NULL;

	newattrs.ia_valid = ATTR_CTIME | ATTR_MTIME | ATTR_ATIME;
	if (times) {
		if (times[0].tv_nsec == UTIME_OMIT) {
			newattrs.ia_valid &= ~ATTR_ATIME;
		} else if (times[0].tv_nsec != UTIME_NOW) {
			// The _SET bit says the value is ours. Without it, as for UTIME_NOW, notify_change
			// fills in the current time.
			newattrs.ia_atime = times[0];
			newattrs.ia_valid |= ATTR_ATIME_SET;
		}
		if (times[1].tv_nsec == UTIME_OMIT) {
			newattrs.ia_valid &= ~ATTR_MTIME;
		} else if (times[1].tv_nsec != UTIME_NOW) {
			newattrs.ia_mtime = times[1];
			newattrs.ia_valid |= ATTR_MTIME_SET;
		}
		// Choosing the times is the owner's right, not a writer's.
		newattrs.ia_valid |= ATTR_TIMES_SET;
	} else {
		newattrs.ia_valid |= ATTR_TOUCH;
	}
retry_deleg:
	inode_lock(inode);
	error = notify_change(path->dentry, &newattrs, &delegated_inode);
	inode_unlock(inode);
	// A delegation stood in the way. The wait for its holder is done with the inode unlocked, then
	// the change is tried again; a failed wait ends the call with its error.
	if (delegated_inode) {
		error = break_deleg_wait(&delegated_inode);
		if (!error)
			goto retry_deleg;
	}
	mnt_drop_write(path->mnt);
	return error;
}

// Common end of the system calls here. Times and flags are checked before any lookup.
long do_utimes(int dfd, const char __user *filename, struct timespec64 *times, int flags)
{
	int error = -EINVAL;

	if (times && (!nsec_valid(times[0].tv_nsec) || !nsec_valid(times[1].tv_nsec)))
		return -EINVAL;
	if (flags & ~AT_SYMLINK_NOFOLLOW)
		return -EINVAL;

	// No name but a descriptor: the open file itself is changed. There is no last link to follow
	// or not, so AT_SYMLINK_NOFOLLOW is refused.
	if (filename == NULL && dfd != AT_FDCWD) {
		if (flags & AT_SYMLINK_NOFOLLOW)
			return -EINVAL;
		struct fd f = fdget((unsigned)dfd);
		if (!f.file)
			return -EBADF;
		error = utimes_apply(&f.file->f_path, times);
		fdput(f);
		return error;
	}

	struct path path;
	unsigned int lookup_flags = (flags & AT_SYMLINK_NOFOLLOW) ? 0 : LOOKUP_FOLLOW;
retry:
	error = user_path_at(dfd, filename, lookup_flags, &path);
	if (error)
		return error;
	error = utimes_apply(&path, times);
	path_put(&path);
	// A stale handle gets one more lookup, with cached names checked again. The flag is then set,
	// so a second -ESTALE is returned.
	if (error == -ESTALE && !(lookup_flags & LOOKUP_REVAL)) {
		lookup_flags |= LOOKUP_REVAL;
		goto retry;
	}
	return error;
}

SYSCALL_DEFINE4(utimensat, int, dfd, const char __user *, filename, struct __kernel_timespec __user *, utimes,
		int, flags)
{
	struct timespec64 tstimes[2];

	if (utimes) {
		if (get_timespec64(&tstimes[0], &utimes[0]) || get_timespec64(&tstimes[1], &utimes[1]))
			return -EFAULT;
		// Nothing to change: not even the name is looked at.
		if (tstimes[0].tv_nsec == UTIME_OMIT && tstimes[1].tv_nsec == UTIME_OMIT)
			return 0;
	}
	return do_utimes(dfd, filename, utimes ? tstimes : NULL, flags);
}

// As utimensat, with 32-bit times widened to timespec64 on the way in.
COMPAT_SYSCALL_DEFINE4(utimensat_time32, unsigned int, dfd, const char __user *, filename,
		       struct old_timespec32 __user *, t, int, flags)
{
	struct timespec64 tv[2];

	if (t) {
		if (get_old_timespec32(&tv[0], &t[0]) || get_old_timespec32(&tv[1], &t[1]))
			return -EFAULT;
		if (tv[0].tv_nsec == UTIME_OMIT && tv[1].tv_nsec == UTIME_OMIT)
			return 0;
	}
	return do_utimes((int)dfd, filename, t ? tv : NULL, flags);
}

static long do_compat_futimesat(unsigned int dfd, const char __user *filename, struct old_timeval32 __user *t)
{
	struct timespec64 tv[2];

	if (t) {
		struct old_timeval32 ut[2];
		if (copy_from_user(ut, t, sizeof(ut)))
			return -EFAULT;
		for (int i = 0; i < 2; i++) {
			// Checked before scaling: the largest value, 999999, becomes 999999000 nanoseconds, so
			// these older calls cannot produce UTIME_NOW or UTIME_OMIT.
			if (ut[i].tv_usec < 0 || ut[i].tv_usec >= 1000000)
				return -EINVAL;
			tv[i].tv_sec = ut[i].tv_sec;
			tv[i].tv_nsec = (long)ut[i].tv_usec * 1000;
		}
	}
	return do_utimes((int)dfd, filename, t ? tv : NULL, 0);
}

COMPAT_SYSCALL_DEFINE3(futimesat_time32, unsigned int, dfd, const char __user *, filename,
		       struct old_timeval32 __user *, t)
{
	return do_compat_futimesat(dfd, filename, t);
}

COMPAT_SYSCALL_DEFINE2(utimes_time32, const char __user *, filename, struct old_timeval32 __user *, t)
{
	// AT_FDCWD is negative; it passes through unsigned here and is cast back to int before
	// do_utimes.
	return do_compat_futimesat((unsigned)AT_FDCWD, filename, t);
}
