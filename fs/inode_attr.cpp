// Timestamps of inodes with their superblock's granularity and range, the time updates of
// writes and reads, and the bad inode that stands in for one that could not be read.
#include <ombri/fs.h>
#include <ombri/bug.h>
#include <ombri/printk.h>
#include <ombri/timekeeping.h>
#include <ombri/mount.h>
#include <ombri/path.h>

struct timespec64 timestamp_truncate(struct timespec64 t, struct inode *inode)
{
	struct super_block *sb = inode->i_sb;
	unsigned int gran = sb->s_time_gran;

	if (t.tv_sec < sb->s_time_min)
		t.tv_sec = sb->s_time_min;
	if (t.tv_sec > sb->s_time_max)
		t.tv_sec = sb->s_time_max;
	if (t.tv_sec == sb->s_time_min || t.tv_sec == sb->s_time_max)
		t.tv_nsec = 0;
	if (gran == 1) {
		// nothing
	} else if (gran == NSEC_PER_SEC) {
		t.tv_nsec = 0;
	} else if (gran > 1 && gran < NSEC_PER_SEC) {
		t.tv_nsec -= t.tv_nsec % gran;
	} else {
		WARN(1, "invalid file time granularity: %u", gran);
	}
	return t;
}

struct timespec64 current_time(struct inode *inode)
{
	struct timespec64 now;
	ktime_get_coarse_real_ts64(&now);
	if (unlikely(!inode->i_sb)) {
		WARN(1, "current_time() called with uninitialized super_block in the inode");
		return now;
	}
	return timestamp_truncate(now, inode);
}

// Bumps i_version when someone looked at it since the last bump; true when it did.
static bool inode_maybe_inc_iversion(struct inode *inode)
{
	s64 cur = atomic64_read(&inode->i_version);
	for (;;) {
		if (!(cur & 1))
			return false;
		s64 nw = (cur & ~1LL) + 2;
		if (atomic64_try_cmpxchg(&inode->i_version, &cur, nw))
			return true;
	}
}

int generic_update_time(struct inode *inode, struct timespec64 *time, int flags)
{
	int iflags = I_DIRTY_TIME;
	bool dirty = false;

	if (flags & S_ATIME)
		inode->i_atime = *time;
	if (flags & S_VERSION)
		dirty = inode_maybe_inc_iversion(inode);
	if (flags & S_CTIME)
		inode->i_ctime = *time;
	if (flags & S_MTIME)
		inode->i_mtime = *time;
	if ((flags & (S_ATIME | S_CTIME | S_MTIME)) && !(inode->i_sb->s_flags & SB_LAZYTIME))
		dirty = true;
	if (dirty)
		iflags |= I_DIRTY_SYNC;
	__mark_inode_dirty(inode, iflags);
	return 0;
}

int inode_update_times(struct inode *inode, struct timespec64 *time, int flags)
{
	if (inode->i_op->update_time)
		return inode->i_op->update_time(inode, time, flags);
	return generic_update_time(inode, time, flags);
}

/* ---- access times (need the mount's flags) ---- */

// Whether reading through path should move the inode's access time now.
bool atime_needs_update(const struct path *path, struct inode *inode)
{
	struct vfsmount *mnt = path->mnt;
	if (inode->i_flags & S_NOATIME)
		return false;
	// An inode whose owner cannot be named is not written back with a new time either.
	if (!uid_valid(inode->i_uid) || !gid_valid(inode->i_gid))
		return false;
	if (IS_NOATIME(inode))
		return false;
	if ((inode->i_sb->s_flags & SB_NODIRATIME) && S_ISDIR(inode->i_mode))
		return false;
	if (mnt->mnt_flags & MNT_NOATIME)
		return false;
	if ((mnt->mnt_flags & MNT_NODIRATIME) && S_ISDIR(inode->i_mode))
		return false;

	struct timespec64 now = current_time(inode);
	if (mnt->mnt_flags & MNT_RELATIME) {
		// Relative: only when the last access is older than the last change, or a day old.
		bool before_m = timespec64_compare(&inode->i_mtime, &inode->i_atime) < 0;
		bool before_c = timespec64_compare(&inode->i_ctime, &inode->i_atime) < 0;
		if (before_m && before_c && now.tv_sec - inode->i_atime.tv_sec < 24 * 60 * 60)
			return false;
	}
	return !(inode->i_atime.tv_sec == now.tv_sec && inode->i_atime.tv_nsec == now.tv_nsec);
}

void touch_atime(const struct path *path)
{
	struct vfsmount *mnt = path->mnt;
	struct inode *inode = d_inode(path->dentry);
	if (!atime_needs_update(path, inode))
		return;
	if (!__sb_start_write(inode->i_sb, SB_FREEZE_WRITE, false))
		return;
	// Without the freeze check: the freeze level is held already.
	if (__mnt_want_write(mnt) == 0) {
		struct timespec64 now = current_time(inode);
		inode_update_times(inode, &now, S_ATIME);
		__mnt_drop_write(mnt);
	}
	__sb_end_write(inode->i_sb, SB_FREEZE_WRITE);
}

/* ---- modification times on write ---- */

int file_update_time(struct file *file)
{
	struct inode *inode = file_inode(file);
	if (IS_NOCMTIME(inode))
		return 0;

	struct timespec64 now = current_time(inode);
	int sync_it = 0;
	if (!timespec64_equal(&inode->i_mtime, &now))
		sync_it = S_MTIME;
	if (!timespec64_equal(&inode->i_ctime, &now))
		sync_it |= S_CTIME;
	// The version moves only when someone looked at it since it last moved.
	if (IS_I_VERSION(inode) && (atomic64_read(&inode->i_version) & 1))
		sync_it |= S_VERSION;
	if (!sync_it)
		return 0;

	// The writer holds the freeze level already; a mount gone read-only skips the update.
	if (__mnt_want_write(file->f_path.mnt))
		return 0;
	int ret = inode_update_times(inode, &now, sync_it);
	__mnt_drop_write(file->f_path.mnt);
	return ret;
}

/* ---- the bad inode ---- */

static struct dentry *bad_inode_lookup(struct inode *, struct dentry *, unsigned int) { return (struct dentry *)ERR_PTR(-EIO); }
static const char *bad_inode_get_link(struct dentry *, struct inode *, struct delayed_call *) { return (const char *)ERR_PTR(-EIO); }
static int bad_inode_permission(struct inode *, int) { return -EIO; }
static struct posix_acl *bad_inode_get_acl(struct inode *, int) { return (struct posix_acl *)ERR_PTR(-EIO); }
static int bad_inode_readlink(struct dentry *, char *, int) { return -EIO; }
static int bad_inode_create(struct inode *, struct dentry *, umode_t, bool) { return -EIO; }
static int bad_inode_link(struct dentry *, struct inode *, struct dentry *) { return -EIO; }
static int bad_inode_unlink(struct inode *, struct dentry *) { return -EIO; }
static int bad_inode_symlink(struct inode *, struct dentry *, const char *) { return -EIO; }
static int bad_inode_mkdir(struct inode *, struct dentry *, umode_t) { return -EIO; }
static int bad_inode_mknod(struct inode *, struct dentry *, umode_t, dev_t) { return -EIO; }
static int bad_inode_rename(struct inode *, struct dentry *, struct inode *, struct dentry *, unsigned int) { return -EIO; }
static int bad_inode_setattr(struct dentry *, struct iattr *) { return -EIO; }
static int bad_inode_getattr(const struct path *, struct kstat *, u32, unsigned int) { return -EIO; }
static ssize_t bad_inode_listxattr(struct dentry *, char *, size_t) { return -EIO; }
static int bad_inode_update_time(struct inode *, struct timespec64 *, int) { return -EIO; }
static int bad_inode_atomic_open(struct inode *, struct dentry *, struct file *, unsigned int, umode_t) { return -EIO; }
static int bad_inode_tmpfile(struct inode *, struct dentry *, umode_t) { return -EIO; }
static int bad_inode_set_acl(struct inode *, struct posix_acl *, int) { return -EIO; }

static const struct inode_operations bad_inode_iops = {
	.lookup = bad_inode_lookup,
	.get_link = bad_inode_get_link,
	.permission = bad_inode_permission,
	.get_acl = bad_inode_get_acl,
	.readlink = bad_inode_readlink,
	.create = bad_inode_create,
	.link = bad_inode_link,
	.unlink = bad_inode_unlink,
	.symlink = bad_inode_symlink,
	.mkdir = bad_inode_mkdir,
	.rmdir = bad_inode_unlink,
	.mknod = bad_inode_mknod,
	.rename = bad_inode_rename,
	.setattr = bad_inode_setattr,
	.getattr = bad_inode_getattr,
	.listxattr = bad_inode_listxattr,
	.update_time = bad_inode_update_time,
	.atomic_open = bad_inode_atomic_open,
	.tmpfile = bad_inode_tmpfile,
	.set_acl = bad_inode_set_acl,
	.reserved = {},
};

void make_bad_inode(struct inode *inode)
{
	remove_inode_hash(inode);
	inode->i_mode = S_IFREG;
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
	inode->i_op = &bad_inode_iops;
	inode->i_opflags &= ~IOP_XATTR;
	// no file can be opened through it: the open-file layer has no table to give yet
	inode->i_fop = NULL;
}

bool is_bad_inode(struct inode *inode) { return inode->i_op == &bad_inode_iops; }
