// An open overlay regular file: a shell around an open file of the layer that holds the data,
// copied up first when the open writes, reopened for one call when a copy-up happened after
// the open, every operation passed on under the mounter's credentials.
#include "overlayfs.h"

#include <ombri/capability.h>
#include <ombri/file.h>
#include <ombri/mm.h>
#include <ombri/mm_types.h>
#include <ombri/pagemap.h>
#include <ombri/slab.h>
#include <ombri/splice.h>
#include <ombri/uio.h>
#include <ombri/uaccess.h>
#include <uapi/ombri/capability.h>
#include <uapi/ombri/fcntl.h>
#include <uapi/ombri/fs.h>

namespace {

// The flags that may change on the real file after open.
constexpr unsigned int kChangeableFlags = O_APPEND | O_NONBLOCK | O_DIRECT;

// The real file an operation works on. With put false, file is borrowed from private_data and
// lives until ovl_release; with put true it was opened for this call and ovl_real_fdput must drop
// it.
struct ovl_real_file {
	struct file *file;
	bool put;
};

// Opens realinode with the overlay file's own path, so the file shows the overlay path while
// file_inode() gives the real inode, which ovl_real_fdget_meta compares. O_NOATIME leaves access
// times to ovl_file_accessed, and FMODE_NONOTIFY keeps the real file from raising notifications a
// second time.
struct file *ovl_open_realfile(const struct file *file, struct inode *realinode)
{
	struct inode *inode = file_inode(file);
	int flags = (int)(file->f_flags | O_NOATIME | FMODE_NONOTIFY);
	const struct cred *old = ovl_override_creds(inode->i_sb);
	struct file *realfile = open_with_fake_path(&file->f_path, flags, realinode, current_cred());
	ovl_creds_restore(old);
	return realfile;
}

// Brings the real file's changeable flags in line with the overlay file's. The checks come before
// f_flags is touched, so a refused change leaves the file as it was.
int ovl_change_flags(struct file *file, unsigned int flags)
{
	struct inode *inode = file_inode(file);
	// The XOR finds a change of O_APPEND in either direction; an append-only inode refuses both.
	if (((flags ^ file->f_flags) & O_APPEND) && IS_APPEND(inode))
		return -EPERM;
	if (flags & O_DIRECT) {
		if (!file->f_mapping->a_ops || !file->f_mapping->a_ops->direct_IO)
			return -EINVAL;
	}
	if (file->f_op->check_flags) {
		int err = file->f_op->check_flags((int)flags);
		if (err)
			return err;
	}
	spin_lock(&file->f_lock);
	// Bits outside the mask survive: O_RDWR | O_APPEND with O_RDWR | O_NONBLOCK requested becomes
	// O_RDWR | O_NONBLOCK. f_lock makes the read and the write one step.
	file->f_flags = (file->f_flags & ~kChangeableFlags) | (flags & kChangeableFlags);
	spin_unlock(&file->f_lock);
	return 0;
}

// Picks the real file for one operation. allow_meta accepts an upper that holds metadata without
// data; otherwise the inode holding the data is used. On failure put stays false, so callers
// return without ovl_real_fdput.
int ovl_real_fdget_meta(const struct file *file, struct ovl_real_file *real, bool allow_meta)
{
	struct inode *inode = file_inode(file);
	struct inode *realinode;
	real->file = (struct file *)file->private_data;
	real->put = false;
	realinode = allow_meta ? ovl_real_inode(inode) : ovl_data_inode(inode);
	// Copied up after the open: a real file of its own for this call.
	if (file_inode(real->file) != realinode) {
		real->file = ovl_open_realfile(file, realinode);
		if (IS_ERR(real->file))
			return (int)PTR_ERR(real->file);
		real->put = true;
		return 0;
	}
	// The two bits added by ovl_open_realfile differ by design and are masked out. Other
	// differences come from flags changed after the open; one outside kChangeableFlags cannot be
	// carried over and gives -EIO.
	if ((file->f_flags ^ real->file->f_flags) & ~(unsigned int)(O_NOATIME | FMODE_NONOTIFY)) {
		if (WARN_ON((file->f_flags ^ real->file->f_flags) & ~(kChangeableFlags | O_NOATIME | FMODE_NONOTIFY)))
			return -EIO;
		return ovl_change_flags(real->file, file->f_flags);
	}
	return 0;
}

int ovl_real_fdget(const struct file *file, struct ovl_real_file *real)
{
	return ovl_real_fdget_meta(file, real, false);
}

void ovl_real_fdput(struct ovl_real_file *real)
{
	if (real->put)
		fput(real->file);
}

int ovl_open(struct inode *inode, struct file *file)
{
	// Copy-up has to precede ovl_data_inode() below, or a writing open would get the lower inode.
	// It also needs the flags before O_TRUNC is stripped.
	int err = ovl_copy_up_on_open(file->f_path.dentry, (int)file->f_flags);
	if (err)
		return err;
	// The real file does what the open asked; it never creates or truncates again.
	file->f_flags &= ~(unsigned int)(O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC);
	struct file *realfile = ovl_open_realfile(file, ovl_data_inode(inode));
	if (IS_ERR(realfile))
		return (int)PTR_ERR(realfile);
	file->private_data = realfile;
	return 0;
}

int ovl_release(struct inode *inode, struct file *file)
{
	(void)inode;
	// Drops the reference that ovl_open stored; files opened for one call were put by their own
	// operation.
	fput((struct file *)file->private_data);
	return 0;
}

// The position that counts is the overlay file's f_pos. It is lent to the real file for the seek
// and taken back, since SEEK_END, SEEK_DATA and SEEK_HOLE need the real size and layout.
loff_t ovl_llseek(struct file *file, loff_t offset, int whence)
{
	struct inode *inode = file_inode(file);
	struct ovl_real_file real;
	loff_t ret;
	// Asking for the position or rewinding to 0 depends on nothing in the real file, so neither
	// opens nor locks it.
	if (offset == 0) {
		if (whence == SEEK_CUR)
			return file->f_pos;
		if (whence == SEEK_SET)
			return vfs_setpos(file, 0, 0);
	}
	ret = ovl_real_fdget(file, &real);
	if (ret)
		return ret;
	// The real file is shared by users of the same open file. Without the lock, two seeks could
	// mix up their positions between the copy in and the copy out.
	inode_lock(inode);
	real.file->f_pos = file->f_pos;
	const struct cred *old = ovl_override_creds(inode->i_sb);
	ret = vfs_llseek(real.file, offset, whence);
	ovl_creds_restore(old);
	file->f_pos = real.file->f_pos;
	inode_unlock(inode);
	ovl_real_fdput(&real);
	return ret;
}

void ovl_file_accessed(struct file *file)
{
	struct inode *inode = file_inode(file);
	if (file->f_flags & O_NOATIME)
		return;
	struct inode *upperinode = ovl_upper_inode(inode);
	if (!upperinode)
		return;
	// touch_atime may weigh atime against mtime and ctime (relatime), so stale copies in the
	// overlay inode would give a wrong decision. The call then reaches the upper through
	// ovl_update_time.
	if (!timespec64_equal(&inode->i_mtime, &upperinode->i_mtime) ||
	    !timespec64_equal(&inode->i_ctime, &upperinode->i_ctime)) {
		inode->i_mtime = upperinode->i_mtime;
		inode->i_ctime = upperinode->i_ctime;
	}
	touch_atime(&file->f_path);
}

// Append and direct mode are not among these bits: they reach the real file through its f_flags,
// which ovl_real_fdget keeps in step.
int ovl_iocb_flags(int ki_flags)
{
	return ki_flags & (IOCB_HIPRI | IOCB_DSYNC | IOCB_SYNC | IOCB_NOWAIT);
}

ssize_t ovl_read_iter(struct kiocb *iocb, struct iov_iter *iter)
{
	struct file *file = iocb->ki_filp;
	struct ovl_real_file real;
	if (!iov_iter_count(iter))
		return 0;
	ssize_t ret = ovl_real_fdget(file, &real);
	if (ret)
		return ret;
	const struct cred *old = ovl_override_creds(file_inode(file)->i_sb);
	// The position is advanced in ki_pos directly, so the real file's f_pos plays no part and
	// parallel reads do not disturb one another.
	ret = vfs_iter_read(real.file, iter, &iocb->ki_pos, ovl_iocb_flags(iocb->ki_flags));
	ovl_creds_restore(old);
	ovl_file_accessed(file);
	ovl_real_fdput(&real);
	return ret;
}

ssize_t ovl_write_iter(struct kiocb *iocb, struct iov_iter *iter)
{
	struct file *file = iocb->ki_filp;
	struct inode *inode = file_inode(file);
	struct ovl_real_file real;
	ssize_t ret;
	if (!iov_iter_count(iter))
		return 0;
	inode_lock(inode);
	// file_remove_privs judges the overlay inode's mode, so that copy is refreshed first. It must
	// also run before the credentials change: a holder of CAP_FSETID keeps the set-id bits, and
	// that has to be the caller, not the mounter.
	ovl_copyattr(ovl_real_inode(inode), inode);
	ret = file_remove_privs(file);
	if (ret)
		goto out_unlock;
	ret = ovl_real_fdget(file, &real);
	if (ret)
		goto out_unlock;
	{
		const struct cred *old = ovl_override_creds(inode->i_sb);
		struct inode *realinode = file_inode(real.file);
		// Freeze protection for the real file system, which vfs_iter_write leaves to its caller.
		// It applies to regular files and is released on success and failure alike.
		bool freeze = S_ISREG(realinode->i_mode);
		if (freeze)
			sb_start_write(realinode->i_sb);
		ret = vfs_iter_write(real.file, iter, &iocb->ki_pos, ovl_iocb_flags(iocb->ki_flags));
		if (freeze)
			sb_end_write(realinode->i_sb);
		ovl_creds_restore(old);
	}
	// The write moved size and times on the real inode; the overlay inode gets them while still
	// locked.
	ovl_copyattr(ovl_real_inode(inode), inode);
	ovl_real_fdput(&real);
out_unlock:
	inode_unlock(inode);
	return ret;
}

int ovl_fsync(struct file *file, loff_t start, loff_t end, int datasync)
{
	struct ovl_real_file real;
	// With an upper that holds metadata alone, fsync gets the upper and syncs it, while fdatasync
	// gets the lower data inode and returns 0.
	int ret = ovl_real_fdget_meta(file, &real, !datasync);
	if (ret)
		return ret;
	// Data that lives in a lower layer is never written: nothing to sync.
	if (file_inode(real.file) == ovl_upper_inode(file_inode(file))) {
		const struct cred *old = ovl_override_creds(file_inode(file)->i_sb);
		ret = vfs_fsync_range(real.file, start, end, datasync);
		ovl_creds_restore(old);
	}
	ovl_real_fdput(&real);
	return ret;
}

int ovl_mmap(struct file *file, struct vm_area_struct *vma)
{
	// The file from ovl_open is used directly, without a check for a later copy-up.
	struct file *realfile = (struct file *)file->private_data;
	if (!realfile->f_op->mmap)
		return -ENODEV;
	if (WARN_ON(file != vma->vm_file))
		return -EIO;
	// The real mmap expects its own file in vm_file, so the swap precedes the call. Afterwards one
	// reference is surplus: the overlay file's on success, the real file's on failure.
	vma->vm_file = get_file(realfile);
	const struct cred *old = ovl_override_creds(file_inode(file)->i_sb);
	int ret = realfile->f_op->mmap(realfile, vma);
	ovl_creds_restore(old);
	if (ret) {
		// The mapping keeps the overlay file: the real one goes again.
		vma->vm_file = file;
		fput(realfile);
	} else {
		fput(file);
	}
	ovl_file_accessed(file);
	return ret;
}

long ovl_fallocate(struct file *file, int mode, loff_t offset, loff_t len)
{
	struct inode *inode = file_inode(file);
	struct ovl_real_file real;
	int ret = ovl_real_fdget(file, &real);
	if (ret)
		return ret;
	const struct cred *old = ovl_override_creds(inode->i_sb);
	ret = vfs_fallocate(real.file, mode, offset, len);
	ovl_creds_restore(old);
	// Fallocate may have changed size, blocks and times of the real inode.
	ovl_copyattr(ovl_real_inode(inode), inode);
	ovl_real_fdput(&real);
	return ret;
}

int ovl_fadvise(struct file *file, loff_t offset, loff_t len, int advice)
{
	struct ovl_real_file real;
	int ret = ovl_real_fdget(file, &real);
	if (ret)
		return ret;
	const struct cred *old = ovl_override_creds(file_inode(file)->i_sb);
	ret = vfs_fadvise(real.file, offset, len, advice);
	ovl_creds_restore(old);
	ovl_real_fdput(&real);
	return ret;
}

long ovl_real_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct ovl_real_file real;
	long ret = ovl_real_fdget(file, &real);
	if (ret)
		return ret;
	const struct cred *old = ovl_override_creds(file_inode(file)->i_sb);
	ret = vfs_ioctl(real.file, cmd, arg);
	ovl_creds_restore(old);
	ovl_real_fdput(&real);
	return ret;
}

// Translates either flag word to inode flags; callers pass 0 for the other. The result serves the
// privilege test in ovl_ioctl_set_flags and is not stored.
unsigned int ovl_iflags_of(unsigned int fsflags, unsigned int xflags)
{
	unsigned int iflags = 0;
	if ((fsflags & FS_SYNC_FL) || (xflags & FS_XFLAG_SYNC))
		iflags |= S_SYNC;
	if ((fsflags & FS_APPEND_FL) || (xflags & FS_XFLAG_APPEND))
		iflags |= S_APPEND;
	if ((fsflags & FS_IMMUTABLE_FL) || (xflags & FS_XFLAG_IMMUTABLE))
		iflags |= S_IMMUTABLE;
	if ((fsflags & FS_NOATIME_FL) || (xflags & FS_XFLAG_NOATIME))
		iflags |= S_NOATIME;
	return iflags;
}

long ovl_ioctl_set_flags(struct file *file, unsigned int cmd, unsigned long arg, unsigned int iflags)
{
	struct inode *inode = file_inode(file);
	long ret;
	if (!inode_owner_or_capable(inode))
		return -EACCES;
	// Write access to the mount comes before inode_lock, the order the VFS uses; reversed, a
	// freeze could deadlock.
	ret = mnt_want_write(file->f_path.mnt);
	if (ret)
		return ret;
	inode_lock(inode);
	// Append-only and immutable need the caller's own right: checked before anything moves.
	ret = -EPERM;
	// Only a change needs the capability: S_APPEND both set and requested XORs to 0, while
	// dropping it leaves S_APPEND and is refused without the right.
	if (((iflags ^ inode->i_flags) & (S_APPEND | S_IMMUTABLE)) && !capable(CAP_OMBRI_IMMUTABLE))
		goto unlock;
	// The ioctl also works on a file opened for reading, which may still be in a lower layer.
	// After this, ovl_real_fdget sees another inode and opens the upper for the call.
	ret = ovl_copy_up_on_open(file->f_path.dentry, O_WRONLY);
	if (ret)
		goto unlock;
	ret = ovl_real_ioctl(file, cmd, arg);
	{
		struct inode *realinode = ovl_real_inode(inode);
		// Read back from the real inode, so a failed ioctl leaves its actual flags here. The mask
		// protects other bits, such as the S_NOCMTIME set by ovl_inode_init_ops.
		inode_set_flags(inode, realinode->i_flags & (S_SYNC | S_NOATIME | S_APPEND | S_IMMUTABLE),
				S_SYNC | S_NOATIME | S_APPEND | S_IMMUTABLE);
	}
unlock:
	inode_unlock(inode);
	mnt_drop_write(file->f_path.mnt);
	return ret;
}

long ovl_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	switch (cmd) {
	case FS_IOC_GETFLAGS:
	case FS_IOC_FSGETXATTR:
		return ovl_real_ioctl(file, cmd, arg);
	case FS_IOC_SETFLAGS: {
		int fsflags;
		if (get_user(fsflags, (int __user *)arg))
			return -EFAULT;
		return ovl_ioctl_set_flags(file, cmd, arg, ovl_iflags_of((unsigned int)fsflags, 0));
	}
	case FS_IOC_FSSETXATTR: {
		struct fsxattr fa;
		if (copy_from_user(&fa, (void __user *)arg, sizeof(fa)))
			return -EFAULT;
		return ovl_ioctl_set_flags(file, cmd, arg, ovl_iflags_of(0, fa.fsx_xflags));
	}
	// Unknown commands are not passed on, as they would run with the mounter's credentials.
	default:
		return -ENOTTY;
	}
}

// The 32-bit command numbers differ, but the argument points to the same int, so they map to the
// native ones.
long ovl_compat_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	switch (cmd) {
	case FS_IOC32_GETFLAGS:
		return ovl_ioctl(file, FS_IOC_GETFLAGS, arg);
	case FS_IOC32_SETFLAGS:
		return ovl_ioctl(file, FS_IOC_SETFLAGS, arg);
	default:
		return -ENOIOCTLCMD;
	}
}

} // namespace

// Splice reads come back through ovl_read_iter, so they get the same real file and credentials.
const struct file_operations ovl_file_operations = {
	.llseek = ovl_llseek,
	.read_iter = ovl_read_iter,
	.write_iter = ovl_write_iter,
	.unlocked_ioctl = ovl_ioctl,
	.compat_ioctl = ovl_compat_ioctl,
	.mmap = ovl_mmap,
	.open = ovl_open,
	.release = ovl_release,
	.fsync = ovl_fsync,
	.splice_read = generic_file_splice_read,
	.fallocate = ovl_fallocate,
	.fadvise = ovl_fadvise,
};
