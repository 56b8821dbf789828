// Opening, closing, truncating and changing files: the open sequence that turns a path into
// an open file, the stock open helpers, close, and the calls that change a file's size,
// mode and owner or a process's working and root directories.
#include <ombri/audit.h>
#include <ombri/fs.h>

#include <ombri/capability.h>
#include <ombri/cred.h>
#include <ombri/fdtable.h>
#include <ombri/file.h>
#include <ombri/filelock.h>
#include <ombri/fs_struct.h>
#include <ombri/fsnotify.h>
#include <ombri/module.h>
#include <ombri/mount.h>
#include <ombri/namei.h>
#include <ombri/path.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/security.h>
#include <ombri/syscalls.h>
#include <uapi/ombri/securebits.h>
#include <uapi/ombri/falloc.h>

#include "open_internal.h"

// What an O_PATH file gets: it can be passed around, never read or written.
static const struct file_operations empty_fops = {};

// Either flag is enough to forbid execution: the one on this mount, or the one on the superblock,
// which holds whichever mount the file is reached through.
static bool path_noexec(const struct path *path)
{
	return (path->mnt->mnt_flags & MNT_NOEXEC) || (path->mnt->mnt_sb->s_iflags & SB_I_NOEXEC);
}

// ---- opening ----

int vfs_dentry_open_common(struct file *f, struct inode *inode, int (*open)(struct inode *, struct file *))
{
	// Shared last stage of finish_open, dentry_open and open_with_fake_path. The caller has filled
	// in f_path and the flags. On success the file holds a path reference, a module reference and,
	// for a writer of an ordinary file, write access to inode and mount. On failure the labels at
	// the end give back what was taken so far.
	static const struct file_operations *const no_fops = nullptr;
	int error;

	// The file takes its own references on mount and dentry, so callers can copy a borrowed path
	// into f_path and still release theirs as usual.
	path_get(&f->f_path);
	f->f_inode = inode;
	f->f_mapping = inode->i_mapping;
	// Errors the mapping saw before this open are not this file's to report.
	f->f_wb_err = errseq_sample(&f->f_mapping->wb_err);

	// An O_PATH open stops before write access, the module reference, the security hook and the
	// lease break. Assigning f_mode outright, not or-ing into it, also drops any read and write
	// bits.
	if (unlikely(f->f_flags & O_PATH)) {
		f->f_mode = FMODE_PATH | FMODE_OPENED;
		f->f_op = &empty_fops;
		return 0;
	}
	if (unlikely((f->f_flags & FMODE_EXEC) && !S_ISREG(inode->i_mode))) {
		error = -EACCES;
		goto cleanup_file;
	}
	// Writing to a device, pipe or socket does not change the file system that holds its node, so
	// special files take neither count. A device node on a read-only mount can therefore still be
	// opened for writing.
	if ((f->f_mode & FMODE_WRITE) && !special_file(inode->i_mode)) {
		error = get_write_access(inode);
		if (unlikely(error))
			goto cleanup_file;
		error = __mnt_want_write(f->f_path.mnt);
		// FMODE_WRITER is not set yet, so the cleanup code would not return the inode's write
		// access; it has to be given back by hand here.
		if (unlikely(error)) {
			put_write_access(inode);
			goto cleanup_file;
		}
		f->f_mode |= FMODE_WRITER;
	}
	if (S_ISREG(inode->i_mode) || S_ISDIR(inode->i_mode))
		f->f_mode |= FMODE_ATOMIC_POS;

	f->f_op = inode->i_fop;
	// The module reference keeps the operations' code loaded while the file is open. If it cannot
	// be had, f_op becomes null, which tells the cleanup code that there is no module reference to
	// put.
	if (WARN_ON(!f->f_op) || !try_module_get(f->f_op->owner)) {
		f->f_op = no_fops;
		error = -ENODEV;
		goto cleanup_all;
	}
	// The security hook and the lease break come before the file system's own open, so when either
	// refuses, there is no driver state to undo.
	error = security_file_open(f);
	if (error)
		goto cleanup_all;
	error = break_lease(inode, f->f_flags);
	if (error)
		goto cleanup_all;
	// The file system's open may take these back (a stream, a device without positions).
	f->f_mode |= FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE;
	// An open function passed in by the caller takes the place of the one in the file operations;
	// having neither is fine and counts as success.
	if (!open)
		open = f->f_op->open;
	if (open) {
		error = open(inode, f);
		if (error)
			goto cleanup_all;
	}
	f->f_mode |= FMODE_OPENED;
	// Read-only opens alone are counted here. A file open for both reading and writing is already
	// covered by get_write_access above.
	if ((f->f_mode & (FMODE_READ | FMODE_WRITE)) == FMODE_READ)
		i_readcount_inc(inode);
	// FMODE_READ says what was asked for, FMODE_CAN_READ that a method exists to serve it. The
	// write bits below are split the same way.
	if ((f->f_mode & FMODE_READ) && likely(f->f_op->read || f->f_op->read_iter))
		f->f_mode |= FMODE_CAN_READ;
	if ((f->f_mode & FMODE_WRITE) && likely(f->f_op->write || f->f_op->write_iter))
		f->f_mode |= FMODE_CAN_WRITE;
	f->f_write_hint = WRITE_LIFE_NOT_SET;
	// These flags steer the act of opening and mean nothing afterwards, so they are removed from
	// the flags the open file keeps.
	f->f_flags &= ~(O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC);
	file_ra_state_init(&f->f_ra, f->f_mapping->host->i_mapping);
	// Direct I/O needs the address space's own operation for it.
	if (f->f_flags & O_DIRECT) {
		// FMODE_OPENED is set by now, so this failure leaves without passing the cleanup labels,
		// and the references stay with the file until its last fput.
		if (!f->f_mapping->a_ops || !f->f_mapping->a_ops->direct_IO)
			return -EINVAL;
	}
	return 0;

cleanup_all:
	// Callers wrap the result with ERR_PTR, and a positive value would not be recognised by
	// IS_ERR. A driver returning one is reported and turned into -EINVAL.
	if (WARN_ON_ONCE(error > 0))
		error = -EINVAL;
	if (f->f_op)
		module_put(f->f_op->owner);
	if (f->f_mode & FMODE_WRITER) {
		put_write_access(inode);
		__mnt_drop_write(f->f_path.mnt);
	}
cleanup_file:
	path_put(&f->f_path);
	// The path reference is gone, but the caller still has the file and will fput it. Clearing the
	// fields keeps that from putting the same path a second time.
	f->f_path.mnt = nullptr;
	f->f_path.dentry = nullptr;
	f->f_inode = nullptr;
	return error;
}

int finish_open(struct file *file, struct dentry *dentry, int (*open)(struct inode *, struct file *))
{
	// Opening a file twice would take its references twice, so a second call on the same file
	// stops the kernel. The mount in f_path must already be set, since only the dentry is filled
	// in here.
	BUG_ON(file->f_mode & FMODE_OPENED);
	file->f_path.dentry = dentry;
	return vfs_dentry_open_common(file, d_backing_inode(dentry), open);
}

int finish_no_open(struct file *file, struct dentry *dentry)
{
	// Returns success with FMODE_OPENED still clear; that missing bit is how a caller can tell a
	// dentry handed back from a file really opened.
	file->f_path.dentry = dentry;
	return 0;
}

char *file_path(struct file *filp, char *buf, int buflen) { return d_path(&filp->f_path, buf, buflen); }

struct file *dentry_open(const struct path *path, int flags, const struct cred *cred)
{
	// Opens an object whose path is already resolved, so no name walk takes place. The result is a
	// file or an ERR_PTR, never null from the failed-open branch, and the caller's path references
	// are left untouched.
	BUG_ON(!path->mnt);
	struct file *f = file_alloc_counted(flags, cred);
	if (!IS_ERR(f)) {
		f->f_path = *path;
		int error = vfs_dentry_open_common(f, d_backing_inode(path->dentry), nullptr);
		if (error) {
			// The common code has already dropped the path and cleared it, so this fput just
			// disposes of the file structure.
			fput(f);
			f = (struct file *)ERR_PTR(error);
		}
	}
	return f;
}

struct file *open_with_fake_path(const struct path *path, int flags, struct inode *inode, const struct cred *cred)
{
	struct file *f = file_alloc_uncounted(flags, cred);
	if (!IS_ERR(f)) {
		// The inode comes from the caller and may differ from the one behind the path: operations
		// and mapping come from the inode, while file_path reports the given path.
		f->f_path = *path;
		int error = vfs_dentry_open_common(f, inode, nullptr);
		if (error) {
			fput(f);
			f = (struct file *)ERR_PTR(error);
		}
	}
	return f;
}

int generic_file_open(struct inode *inode, struct file *filp)
{
	// A program that did not ask for large files could not represent offsets in this one. For
	// example, a 3 GiB file opened without O_LARGEFILE fails with -EOVERFLOW instead of being
	// opened with a size the program misreads.
	if (!(filp->f_flags & O_LARGEFILE) && i_size_read(inode) > MAX_NON_LFS)
		return -EOVERFLOW;
	return 0;
}

int nonseekable_open(struct inode *inode, struct file *filp)
{
	// Works because the common open sets these three bits before it calls the open method; bits
	// cleared here stay cleared. It cannot fail, so drivers may return its result directly.
	filp->f_mode &= ~(FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE);
	return 0;
}

int stream_open(struct inode *inode, struct file *filp)
{
	// Dropping FMODE_ATOMIC_POS as well means reads and writes do not serialise on a shared file
	// position, so a blocked read cannot hold up a write on the same stream.
	filp->f_mode &= ~(FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE | FMODE_ATOMIC_POS);
	filp->f_mode |= FMODE_STREAM;
	return 0;
}

// The open flags this system knows, and the ones an O_PATH open keeps.
#define VALID_OPEN_FLAGS                                                                               \
	(O_RDONLY | O_WRONLY | O_RDWR | O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC | O_APPEND | O_NDELAY |  \
	 O_DSYNC | FASYNC | O_DIRECT | O_LARGEFILE | O_DIRECTORY | O_NOFOLLOW | O_NOATIME | O_CLOEXEC | \
	 __O_SYNC | O_PATH | __O_TMPFILE)
#define O_PATH_FLAGS (O_DIRECTORY | O_NOFOLLOW | O_PATH | O_CLOEXEC)

int open_build_request(int flags, umode_t mode, struct open_request *op)
{
	// Indexed by the two access bits: O_RDONLY is 0, O_WRONLY 1, O_RDWR 2. The fourth value, 3, is
	// not a named mode and asks for both permissions.
	static const int access_of[4] = {MAY_READ, MAY_WRITE, MAY_READ | MAY_WRITE, MAY_READ | MAY_WRITE};
	int lookup_flags = 0;
	int acc_mode = access_of[flags & O_ACCMODE];

	// Close-on-exec belongs to the descriptor, and the no-notify bit is the kernel's own.
	flags &= VALID_OPEN_FLAGS;
	flags &= ~(O_CLOEXEC | (int)FMODE_NONOTIFY);
	// The mode matters only when a file may be created. Otherwise it is zeroed, so a stray third
	// argument to open has no effect. With O_CREAT and mode 0644 the result is S_IFREG | 0644.
	if (flags & (O_CREAT | __O_TMPFILE))
		op->req_mode = (umode_t)((mode & S_IALLUGO) | S_IFREG);
	else
		op->req_mode = 0;
	// Full sync implies data sync, so later code can test O_DSYNC alone to learn whether any
	// syncing is wanted.
	if (flags & __O_SYNC)
		flags |= O_DSYNC;
	if (flags & __O_TMPFILE) {
		// O_TMPFILE includes the O_DIRECTORY bit, so the lone internal bit is refused. So is
		// O_CREAT, because a temporary file has no name to create, and a read-only open, because
		// nobody could ever fill the file.
		if ((flags & O_TMPFILE) != O_TMPFILE || (flags & O_CREAT))
			return -EINVAL;
		if (!(acc_mode & MAY_WRITE))
			return -EINVAL;
	} else if (flags & O_PATH) {
		// O_PATH silently drops flags it cannot honour instead of failing. O_PATH | O_TRUNC |
		// O_RDWR becomes plain O_PATH with no permission needed on the object itself, so the
		// O_TRUNC test below no longer matches.
		flags &= O_PATH_FLAGS;
		acc_mode = 0;
	}
	op->req_flags = flags;
	// Truncating needs write permission even on a read-only open: O_RDONLY | O_TRUNC ends up with
	// MAY_READ | MAY_WRITE.
	if (flags & O_TRUNC)
		acc_mode |= MAY_WRITE;
	if (flags & O_APPEND)
		acc_mode |= MAY_APPEND;
	op->req_access = acc_mode;
	op->req_intent = flags & O_PATH ? 0 : LOOKUP_OPEN;
	if (flags & O_CREAT) {
		op->req_intent |= LOOKUP_CREATE;
		// O_EXCL counts only together with O_CREAT; alone it sets no lookup intent.
		if (flags & O_EXCL)
			op->req_intent |= LOOKUP_EXCL;
	}
	if (flags & O_DIRECTORY)
		lookup_flags |= LOOKUP_DIRECTORY;
	if (!(flags & O_NOFOLLOW))
		lookup_flags |= LOOKUP_FOLLOW;
	op->req_lookup = lookup_flags;
	return 0;
}

struct file *file_open_name(struct filename *name, int flags, umode_t mode)
{
	struct open_request op;
	// Flags are checked before any lookup, so a bad combination fails without touching the file
	// system.
	int err = open_build_request(flags, mode, &op);
	return err ? (struct file *)ERR_PTR(err) : filp_open_by_name(AT_FDCWD, name, &op);
}

struct file *filp_open(const char *filename, int flags, umode_t mode)
{
	struct filename *name = getname_kernel(filename);
	// If the name could not be copied, its error is already in file and is returned as it is;
	// putname runs only for a name that was obtained.
	struct file *file = (struct file *)ERR_CAST(name);
	if (!IS_ERR(name)) {
		file = file_open_name(name, flags, mode);
		putname(name);
	}
	return file;
}

struct file *file_open_root(struct dentry *dentry, struct vfsmount *mnt, const char *filename, int flags,
			    umode_t mode)
{
	struct open_request op;
	// The walk starts at the given dentry and mount, not at the caller's working directory.
	int err = open_build_request(flags, mode, &op);
	if (err)
		return (struct file *)ERR_PTR(err);
	return filp_open_at_root(dentry, mnt, filename, &op);
}

long do_sys_open(int dfd, const char __user *filename, int flags, umode_t mode)
{
	struct open_request op;
	// The order is flags, name, descriptor, file. The cheap checks come first, and a full
	// descriptor table is noticed before the open can create or truncate anything.
	int fd = open_build_request(flags, mode, &op);
	if (fd)
		return fd;
	struct filename *tmp = getname(filename);
	if (IS_ERR(tmp))
		return PTR_ERR(tmp);
	// The caller's raw flags are used because open_build_request strips O_CLOEXEC from its copy,
	// and close-on-exec has to reach the descriptor.
	fd = get_unused_fd_flags((unsigned int)flags);
	if (fd >= 0) {
		struct file *f = filp_open_by_name(dfd, tmp, &op);
		if (IS_ERR(f)) {
			// The number was reserved but never pointed at a file, so it goes back to the table.
			put_unused_fd((unsigned int)fd);
			fd = (int)PTR_ERR(f);
		} else {
			fsnotify_open(f);
			// Last, because from this moment other threads can use or close the descriptor; f must
			// not be touched afterwards.
			fd_install((unsigned int)fd, f);
		}
	}
	putname(tmp);
	return fd;
}

// The 64-bit calls always open large files; the 32-bit ones pass the flags as given.
SYSCALL_DEFINE4(openat, int, dfd, const char __user *, filename, int, flags, umode_t, mode)
{
	return do_sys_open(dfd, filename, flags | O_LARGEFILE, mode);
}

SYSCALL_DEFINE3(open, const char __user *, filename, int, flags, umode_t, mode)
{
	return do_sys_open(AT_FDCWD, filename, flags, mode);
}

SYSCALL_DEFINE2(creat, const char __user *, pathname, umode_t, mode)
{
	return do_sys_open(AT_FDCWD, pathname, O_CREAT | O_WRONLY | O_TRUNC | O_LARGEFILE, mode);
}

COMPAT_SYSCALL_DEFINE4(openat, int, dfd, const char __user *, filename, int, flags, umode_t, mode)
{
	return do_sys_open(dfd, filename, flags, mode);
}

// ---- closing ----

int filp_close(struct file *filp, fl_owner_t id)
{
	// A count of zero means the file was already released. Reporting it and returning avoids a
	// second release of the same file.
	if (!atomic_long_read(&filp->f_count)) {
		printk(KERN_ERR "VFS: Close: file count is 0\n");
		return 0;
	}
	int retval = 0;
	// A flush error, such as a delayed write that failed, is remembered and returned, but the file
	// is released all the same.
	if (filp->f_op->flush)
		retval = filp->f_op->flush(filp, id);
	// POSIX locks belong to the owner id and not to the open file, so closing any one descriptor
	// drops that owner's locks on the file. An O_PATH file cannot have taken one.
	if (likely(!(filp->f_mode & FMODE_PATH)))
		locks_remove_posix(filp, id);
	fput(filp);
	return retval;
}

SYSCALL_DEFINE1(close, unsigned int, fd)
{
	int retval = __close_fd(current->files, fd);
	// The descriptor is gone already: the call must not be restarted.
	if (unlikely(retval == -ERESTARTSYS || retval == -ERESTARTNOINTR || retval == -ERESTARTNOHAND ||
		     retval == -ERESTART_RESTARTBLOCK))
		retval = -EINTR;
	return retval;
}

SYSCALL_DEFINE0(vhangup)
{
	if (!capable(CAP_SYS_TTY_CONFIG))
		return -EPERM;
	// No terminals exist yet, so the caller has no controlling terminal to hang up.
	return 0;
}

// ---- truncation and space allocation ----

int do_truncate(struct dentry *dentry, loff_t length, unsigned int time_attrs, struct file *filp)
{
	// The structure is not zeroed: ia_valid says which fields hold a value, so a field may be read
	// only when its bit is set.
	struct iattr newattrs;

	if (length < 0)
		return -EINVAL;
	newattrs.ia_size = length;
	newattrs.ia_valid = ATTR_SIZE | time_attrs;
	if (filp) {
		newattrs.ia_file = filp;
		newattrs.ia_valid |= ATTR_FILE;
	}
	// Asks whether the change must strip privileges such as set-user-id: negative is an error,
	// zero means nothing to strip, and a positive value is the set of attribute bits to add.
	int ret = dentry_privs_to_kill(dentry);
	if (ret < 0)
		return ret;
	// ATTR_FORCE lets the stripping go through even when the writer does not own the file and
	// could not change its mode directly.
	if (ret)
		newattrs.ia_valid |= (unsigned int)ret | ATTR_FORCE;
	struct inode *inode = dentry->d_inode;
	inode_lock(inode);
	ret = notify_change(dentry, &newattrs, nullptr);
	inode_unlock(inode);
	return ret;
}

int vfs_truncate(const struct path *path, loff_t length)
{
	struct inode *inode = path->dentry->d_inode;
	long error;

	if (S_ISDIR(inode->i_mode))
		return -EISDIR;
	if (!S_ISREG(inode->i_mode))
		return -EINVAL;
	// Write access to the mount is held across the whole operation, so it cannot turn read-only
	// halfway. The labels below release things in the reverse of the order they were taken.
	error = mnt_want_write(path->mnt);
	if (error)
		goto out;
	// Truncating by path has no open file whose mode was checked earlier, so write permission is
	// checked here.
	error = inode_permission(inode, MAY_WRITE);
	if (error)
		goto mnt_drop_write_and_out;
	error = -EPERM;
	if (IS_APPEND(inode))
		goto mnt_drop_write_and_out;
	// Fails while the file is being executed, which keeps a running program's text from being cut
	// away.
	error = get_write_access(inode);
	if (error)
		goto mnt_drop_write_and_out;
	error = break_lease(inode, O_WRONLY);
	if (error)
		goto put_write_and_out;
	error = locks_verify_truncate(inode, nullptr, length);
	if (!error)
		error = security_path_truncate(path);
	if (!error)
		error = do_truncate(path->dentry, length, 0, nullptr);
put_write_and_out:
	put_write_access(inode);
mnt_drop_write_and_out:
	mnt_drop_write(path->mnt);
out:
	return (int)error;
}

long do_sys_truncate(const char __user *pathname, loff_t length)
{
	unsigned int lookup_flags = LOOKUP_FOLLOW;
	struct path path;
	int error;

	if (length < 0)
		return -EINVAL;
retry:
	error = user_path_at(AT_FDCWD, pathname, lookup_flags, &path);
	if (!error) {
		// The path is released before the stale check, so a retry starts with no references held.
		// LOOKUP_REVAL is set on the first retry, which limits it to one.
		error = vfs_truncate(&path, length);
		path_put(&path);
	}
	if (unlikely(error == -ESTALE && !(lookup_flags & LOOKUP_REVAL))) {
		lookup_flags |= LOOKUP_REVAL;
		goto retry;
	}
	return error;
}

SYSCALL_DEFINE2(truncate, const char __user *, path, long, length) { return do_sys_truncate(path, length); }

COMPAT_SYSCALL_DEFINE2(truncate, const char __user *, path, int, length) { return do_sys_truncate(path, length); }

long do_sys_ftruncate(unsigned int fd, loff_t length, int small)
{
	if (length < 0)
		return -EINVAL;
	struct fd f = fdget(fd);
	if (!f.file)
		return -EBADF;
	// Preset for the two checks that follow; the append-only check then switches it to -EPERM.
	long error = -EINVAL;
	struct dentry *dentry = f.file->f_path.dentry;
	struct inode *inode = dentry->d_inode;
	// A file opened without O_LARGEFILE stays below 2 GiB.
	if (f.file->f_flags & O_LARGEFILE)
		small = 0;
	// The descriptor must have been opened for writing. That stands in for the permission check
	// that vfs_truncate makes on a path.
	if (!S_ISREG(inode->i_mode) || !(f.file->f_mode & FMODE_WRITE))
		goto out_putf;
	if (small && length > MAX_NON_LFS)
		goto out_putf;
	error = -EPERM;
	if (IS_APPEND(file_inode(f.file)))
		goto out_putf;
	// The mount's write count has been held since the file was opened for writing, so only
	// protection against a file system freeze is taken here.
	sb_start_write(inode->i_sb);
	error = locks_verify_truncate(inode, f.file, length);
	if (!error)
		error = security_file_truncate(f.file);
	if (!error)
		error = do_truncate(dentry, length, ATTR_MTIME | ATTR_CTIME, f.file);
	sb_end_write(inode->i_sb);
out_putf:
	fdput(f);
	return error;
}

SYSCALL_DEFINE2(ftruncate, unsigned int, fd, unsigned long, length) { return do_sys_ftruncate(fd, (loff_t)length, 1); }

COMPAT_SYSCALL_DEFINE2(ftruncate, unsigned int, fd, int, length) { return do_sys_ftruncate(fd, length, 1); }

#define FALLOC_FL_SUPPORTED_MASK                                                                        \
	(FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE | FALLOC_FL_COLLAPSE_RANGE | FALLOC_FL_ZERO_RANGE | \
	 FALLOC_FL_INSERT_RANGE | FALLOC_FL_UNSHARE_RANGE)

int vfs_fallocate(struct file *file, int mode, loff_t offset, loff_t len)
{
	struct inode *inode = file_inode(file);
	long ret;

	if (offset < 0 || len <= 0)
		return -EINVAL;
	if (mode & ~FALLOC_FL_SUPPORTED_MASK)
		return -EOPNOTSUPP;
	// The checks up to -EBADF look at the arguments alone. Punching a hole and zeroing a range
	// treat the same bytes differently, so they cannot be combined.
	if ((mode & (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE)) == (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE))
		return -EOPNOTSUPP;
	// Punching a hole never changes the file size, and the caller has to say so by passing
	// KEEP_SIZE too.
	if ((mode & FALLOC_FL_PUNCH_HOLE) && !(mode & FALLOC_FL_KEEP_SIZE))
		return -EOPNOTSUPP;
	// Collapsing shifts the rest of the file and so changes its size; no other flag, KEEP_SIZE
	// included, can go with it. Inserting a range follows the same rule.
	if ((mode & FALLOC_FL_COLLAPSE_RANGE) && (mode & ~FALLOC_FL_COLLAPSE_RANGE))
		return -EINVAL;
	if ((mode & FALLOC_FL_INSERT_RANGE) && (mode & ~FALLOC_FL_INSERT_RANGE))
		return -EINVAL;
	if ((mode & FALLOC_FL_UNSHARE_RANGE) && (mode & ~(FALLOC_FL_UNSHARE_RANGE | FALLOC_FL_KEEP_SIZE)))
		return -EINVAL;
	if (!(file->f_mode & FMODE_WRITE))
		return -EBADF;
	// An append-only file may still have space reserved, with or without KEEP_SIZE, but the modes
	// that alter or move existing bytes are refused.
	if ((mode & ~FALLOC_FL_KEEP_SIZE) && IS_APPEND(inode))
		return -EPERM;
	if (IS_IMMUTABLE(inode))
		return -EPERM;
	if (IS_SWAPFILE(inode))
		return -ETXTBSY;
	ret = security_file_permission(file, MAY_WRITE);
	if (ret)
		return (int)ret;
	if (S_ISFIFO(inode->i_mode))
		return -ESPIPE;
	if (S_ISDIR(inode->i_mode))
		return -EISDIR;
	if (!S_ISREG(inode->i_mode) && !S_ISBLK(inode->i_mode))
		return -ENODEV;
	// A range whose end does not fit an offset reaches past any file.
	loff_t end;
	// The overflow test runs first, so end is compared only when it is a true sum. The end is
	// exclusive: offset 4096 with len 4096 gives 8192, which is allowed when s_maxbytes is 8192.
	if (__builtin_add_overflow(offset, len, &end) || end > inode->i_sb->s_maxbytes)
		return -EFBIG;
	if (!file->f_op->fallocate)
		return -EOPNOTSUPP;
	// Freeze protection belongs to the file system holding the inode. For a block device that is
	// where the node lives, not where the data goes, so it is skipped.
	bool regular = S_ISREG(inode->i_mode);
	if (regular)
		sb_start_write(inode->i_sb);
	ret = file->f_op->fallocate(file, mode, offset, len);
	if (ret == 0)
		fsnotify_modify(file);
	if (regular)
		sb_end_write(inode->i_sb);
	return (int)ret;
}

int ksys_fallocate(int fd, int mode, loff_t offset, loff_t len)
{
	struct fd f = fdget((unsigned int)fd);
	int error = -EBADF;
	if (f.file) {
		error = vfs_fallocate(f.file, mode, offset, len);
		fdput(f);
	}
	return error;
}

SYSCALL_DEFINE4(fallocate, int, fd, int, mode, loff_t, offset, loff_t, len)
{
	return ksys_fallocate(fd, mode, offset, len);
}

// ---- access checks, working and root directories ----

long do_faccessat(int dfd, const char __user *filename, int mode)
{
	const struct cred *old_cred;
	struct cred *override_cred;
	struct path path;
	struct inode *inode;
	int res;
	unsigned int lookup_flags = LOOKUP_FOLLOW;

	if (mode & ~S_IRWXO) // F_OK, X_OK, W_OK, R_OK
		return -EINVAL;
	// A private copy of the credentials is changed and installed for the lookup, so the task's own
	// credentials stay as they are.
	override_cred = prepare_creds();
	if (!override_cred)
		return -ENOMEM;
	// The question is whether the real ids may: check with them.
	override_cred->fsuid = override_cred->uid;
	override_cred->fsgid = override_cred->gid;
	// Capabilities follow the real user as well: a set-user-id root program run by an ordinary
	// user is answered without root's powers, while real root gets its permitted set. The
	// securebit turns this adjustment off.
	if (!(override_cred->securebits & issecure_mask(SECURE_NO_SETUID_FIXUP))) {
		kuid_t root_uid = make_kuid(override_cred->user_ns, 0);
		if (!uid_eq(override_cred->uid, root_uid))
			override_cred->cap_effective = cap_empty_set();
		else
			override_cred->cap_effective = override_cred->cap_permitted;
	}
	// Only this task's own lookups ever see it: no RCU freeing is needed.
	override_cred->non_rcu = 1;
	old_cred = override_creds(override_cred);
retry:
	res = user_path_at(dfd, filename, lookup_flags, &path);
	if (res)
		goto out;
	inode = d_backing_inode(path.dentry);
	// On a no-exec mount the mode bits of a regular file do not matter, since it could not be run.
	// Directories are left out because there the execute bit means search.
	if ((mode & MAY_EXEC) && S_ISREG(inode->i_mode)) {
		res = -EACCES;
		if (path_noexec(&path))
			goto out_path_release;
	}
	res = inode_permission(inode, mode | MAY_ACCESS);
	if (res || !(mode & S_IWOTH) || special_file(inode->i_mode))
		goto out_path_release;
	// Without taking write access: the answer may be stale by the time it is read.
	if (__mnt_is_readonly(path.mnt))
		res = -EROFS;
out_path_release:
	path_put(&path);
	if (unlikely(res == -ESTALE && !(lookup_flags & LOOKUP_REVAL))) {
		lookup_flags |= LOOKUP_REVAL;
		goto retry;
	}
// A failed lookup arrives here with no path to release. The old credentials are put back before
// the reference on the temporary ones is dropped.
out:
	revert_creds(old_cred);
	put_cred(override_cred);
	return res;
}

SYSCALL_DEFINE3(faccessat, int, dfd, const char __user *, filename, int, mode)
{
	return do_faccessat(dfd, filename, mode);
}

SYSCALL_DEFINE2(access, const char __user *, filename, int, mode) { return do_faccessat(AT_FDCWD, filename, mode); }

// Looks a directory up for chdir or chroot, checks that it may be entered and hands it to
// apply; a stale entry is looked up once more with revalidation.
static int change_to_dir(const char __user *filename, int (*apply)(const struct path *path))
{
	struct path path;
	unsigned int lookup_flags = LOOKUP_FOLLOW | LOOKUP_DIRECTORY;
	int error;
retry:
	error = user_path_at(AT_FDCWD, filename, lookup_flags, &path);
	if (!error) {
		error = inode_permission(path.dentry->d_inode, MAY_EXEC | MAY_CHDIR);
		// The path is released right after this, so an apply function that keeps it has to take
		// its own references.
		if (!error)
			error = apply(&path);
		path_put(&path);
	}
	if (unlikely(error == -ESTALE && !(lookup_flags & LOOKUP_REVAL))) {
		lookup_flags |= LOOKUP_REVAL;
		goto retry;
	}
	return error;
}

static int set_pwd(const struct path *path)
{
	set_fs_pwd(current->fs, path);
	return 0;
}

static int set_root(const struct path *path)
{
	// Permission on the directory was checked by change_to_dir; the capability and the security
	// hook are further conditions, and the root changes only when both agree.
	if (!capable(CAP_SYS_CHROOT))
		return -EPERM;
	int error = security_path_chroot(path);
	if (!error)
		set_fs_root(current->fs, path);
	return error;
}

int ksys_chdir(const char __user *filename) { return change_to_dir(filename, set_pwd); }

SYSCALL_DEFINE1(chdir, const char __user *, filename) { return ksys_chdir(filename); }

SYSCALL_DEFINE1(fchdir, unsigned int, fd)
{
	// The raw variant also accepts O_PATH descriptors, which suffices because search permission is
	// checked below and nothing is read through the file.
	struct fd f = fdget_raw(fd);
	int error = -EBADF;
	if (!f.file)
		return error;
	error = -ENOTDIR;
	if (d_can_lookup(f.file->f_path.dentry)) {
		error = inode_permission(file_inode(f.file), MAY_EXEC | MAY_CHDIR);
		if (!error)
			set_fs_pwd(current->fs, &f.file->f_path);
	}
	fdput(f);
	return error;
}

int ksys_chroot(const char __user *filename) { return change_to_dir(filename, set_root); }

SYSCALL_DEFINE1(chroot, const char __user *, filename) { return ksys_chroot(filename); }

// ---- mode and owner ----

// Runs one attribute change under the inode lock. No delegation can exist yet, so none is
// ever reported to be broken and the change is never repeated.
static int change_attributes(const struct path *path, struct iattr *newattrs)
{
	struct inode *inode = path->dentry->d_inode;
	struct inode *delegated_inode = nullptr;
	int error;
retry_deleg:
	inode_lock(inode);
	error = notify_change(path->dentry, newattrs, &delegated_inode);
	inode_unlock(inode);
	if (delegated_inode) {
		iput(delegated_inode);
		delegated_inode = nullptr;
		if (!error)
			goto retry_deleg;
	}
	return error;
}

static int vfs_chmod_path(const struct path *path, umode_t mode)
{
	struct inode *inode = path->dentry->d_inode;
	struct iattr newattrs;
	int error = mnt_want_write(path->mnt);
	if (error)
		return error;
	error = security_path_chmod(path, mode);
	if (!error) {
		// Takes the permission bits from the caller and the file type from the inode, so the type
		// cannot be changed. Mode 0755 on a regular file with 0644 gives S_IFREG | 0755.
		newattrs.ia_mode = (umode_t)((mode & S_IALLUGO) | (inode->i_mode & ~S_IALLUGO));
		newattrs.ia_valid = ATTR_MODE | ATTR_CTIME;
		error = change_attributes(path, &newattrs);
	}
	mnt_drop_write(path->mnt);
	return error;
}

int ksys_fchmod(unsigned int fd, umode_t mode)
{
	struct fd f = fdget(fd);
	int err = -EBADF;
	if (f.file) {
		audit_file(f.file);
		err = vfs_chmod_path(&f.file->f_path, mode);
		fdput(f);
	}
	return err;
}

SYSCALL_DEFINE2(fchmod, unsigned int, fd, umode_t, mode) { return ksys_fchmod(fd, mode); }

int do_fchmodat(int dfd, const char __user *filename, umode_t mode)
{
	struct path path;
	unsigned int lookup_flags = LOOKUP_FOLLOW;
	int error;
retry:
	error = user_path_at(dfd, filename, lookup_flags, &path);
	if (!error) {
		error = vfs_chmod_path(&path, mode);
		path_put(&path);
		if (unlikely(error == -ESTALE && !(lookup_flags & LOOKUP_REVAL))) {
			lookup_flags |= LOOKUP_REVAL;
			goto retry;
		}
	}
	return error;
}

SYSCALL_DEFINE3(fchmodat, int, dfd, const char __user *, filename, umode_t, mode)
{
	return do_fchmodat(dfd, filename, mode);
}

SYSCALL_DEFINE2(chmod, const char __user *, filename, umode_t, mode) { return do_fchmodat(AT_FDCWD, filename, mode); }

static int vfs_chown_path(const struct path *path, uid_t user, gid_t group)
{
	// Unlike vfs_chmod_path, this expects the caller to hold write access to the mount already, as
	// do_fchownat and ksys_fchown do.
	struct inode *inode = path->dentry->d_inode;
	struct iattr newattrs;
	kuid_t uid = make_kuid(current_user_ns(), user);
	kgid_t gid = make_kgid(current_user_ns(), group);

	newattrs.ia_valid = ATTR_CTIME;
	// An id of -1 means leave it alone. Any other id must map into the caller's user namespace, or
	// the call fails with -EINVAL before anything is changed.
	if (user != (uid_t)-1) {
		if (!uid_valid(uid))
			return -EINVAL;
		newattrs.ia_valid |= ATTR_UID;
		newattrs.ia_uid = uid;
	}
	if (group != (gid_t)-1) {
		if (!gid_valid(gid))
			return -EINVAL;
		newattrs.ia_valid |= ATTR_GID;
		newattrs.ia_gid = gid;
	}
	// A changed owner must not inherit set-id bits or file capabilities granted under the old one.
	// On directories the set-group-id bit governs inheritance instead, so they are left out.
	if (!S_ISDIR(inode->i_mode))
		newattrs.ia_valid |= ATTR_KILL_SUID | ATTR_KILL_SGID | ATTR_KILL_PRIV;
	int error = security_path_chown(path, uid, gid);
	if (!error)
		error = change_attributes(path, &newattrs);
	return error;
}

int do_fchownat(int dfd, const char __user *filename, uid_t user, gid_t group, int flag)
{
	struct path path;
	int error = -EINVAL;
	unsigned int lookup_flags;

	// Unknown flags are refused, not ignored, and before anything is looked up.
	if ((flag & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH)) != 0)
		goto out;
	lookup_flags = (flag & AT_SYMLINK_NOFOLLOW) ? 0 : LOOKUP_FOLLOW;
	// With an empty name the descriptor dfd itself is the object to change.
	if (flag & AT_EMPTY_PATH)
		lookup_flags |= LOOKUP_EMPTY;
retry:
	error = user_path_at(dfd, filename, lookup_flags, &path);
	if (error)
		goto out;
	error = mnt_want_write(path.mnt);
	if (error)
		goto out_release;
	error = vfs_chown_path(&path, user, group);
	mnt_drop_write(path.mnt);
out_release:
	path_put(&path);
	// Reached with the path and the mount access already released, so going round again does not
	// leak either.
	if (unlikely(error == -ESTALE && !(lookup_flags & LOOKUP_REVAL))) {
		lookup_flags |= LOOKUP_REVAL;
		goto retry;
	}
out:
	return error;
}

SYSCALL_DEFINE5(fchownat, int, dfd, const char __user *, filename, uid_t, user, gid_t, group, int, flag)
{
	return do_fchownat(dfd, filename, user, group, flag);
}

SYSCALL_DEFINE3(chown, const char __user *, filename, uid_t, user, gid_t, group)
{
	return do_fchownat(AT_FDCWD, filename, user, group, 0);
}

SYSCALL_DEFINE3(lchown, const char __user *, filename, uid_t, user, gid_t, group)
{
	return do_fchownat(AT_FDCWD, filename, user, group, AT_SYMLINK_NOFOLLOW);
}

int ksys_fchown(unsigned int fd, uid_t user, gid_t group)
{
	struct fd f = fdget(fd);
	int error = -EBADF;
	if (!f.file)
		return error;
	audit_file(f.file);
	error = mnt_want_write(f.file->f_path.mnt);
	if (!error) {
		error = vfs_chown_path(&f.file->f_path, user, group);
		mnt_drop_write(f.file->f_path.mnt);
	}
	fdput(f);
	return error;
}

SYSCALL_DEFINE3(fchown, unsigned int, fd, uid_t, user, gid_t, group) { return ksys_fchown(fd, user, group); }
