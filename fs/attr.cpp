// Checked changes of inode attributes: who may change owner, group, mode, size and times,
// the set-id bits that go on a write by someone else, and the owner of a new inode. File
// systems call these from their setattr; chmod, chown, truncate, utimes and the write paths
// reach them through notify_change and file_remove_privs.
#include <ombri/signal.h>
#include <ombri/capability.h>
#include <ombri/cred.h>
#include <ombri/dcache.h>
#include <ombri/errno.h>
#include <ombri/filelock.h>
#include <ombri/fs.h>
#include <ombri/fsnotify.h>
#include <ombri/mm.h>
#include <ombri/namei.h>
#include <ombri/security.h>
#include <ombri/signal_struct.h>
#include <ombri/task.h>
#include <ombri/user_namespace.h>
#include <uapi/ombri/resource.h>

bool inode_owner_or_capable(const struct inode *inode)
{
	if (uid_eq(current_fsuid(), inode->i_uid))
		return true;
	struct user_namespace *ns = current_user_ns();
	return kuid_has_mapping(ns, inode->i_uid) && ns_capable(ns, CAP_FOWNER);
}

void inode_init_owner(struct inode *inode, const struct inode *dir, umode_t mode)
{
	inode->i_uid = current_fsuid();
	if (dir && (dir->i_mode & S_ISGID)) {
		inode->i_gid = dir->i_gid;
		if (S_ISDIR(mode))
			mode |= S_ISGID;
		else if ((mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP) && !in_group_p(inode->i_gid) &&
			 !capable_wrt_inode_uidgid(dir, CAP_FSETID))
			mode &= ~S_ISGID;
	} else {
		inode->i_gid = current_fsgid();
	}
	inode->i_mode = mode;
}

int inode_newsize_ok(const struct inode *inode, loff_t offset)
{
	if (offset < 0)
		return -EINVAL;
	if (inode->i_size < offset) {
		unsigned long limit = rlimit(RLIMIT_FSIZE);
		// Past the file-size limit: the task is told with SIGXFSZ as well.
		if (limit != RLIM_INFINITY && (unsigned long long)offset > limit) {
			send_sig(SIGXFSZ, current, 0);
			return -EFBIG;
		}
		if (offset > inode->i_sb->s_maxbytes)
			return -EFBIG;
	} else {
		// Cutting a swap file short would pull blocks from under the swapper.
		if (IS_SWAPFILE(inode))
			return -ETXTBSY;
	}
	return 0;
}

static bool chown_ok(const struct inode *inode, kuid_t uid)
{
	if (uid_eq(current_fsuid(), inode->i_uid) && uid_eq(uid, inode->i_uid))
		return true;
	if (capable_wrt_inode_uidgid(inode, CAP_CHOWN))
		return true;
	return !uid_valid(inode->i_uid) && ns_capable(inode->i_sb->s_user_ns, CAP_CHOWN);
}

static bool chgrp_ok(const struct inode *inode, kgid_t gid)
{
	if (uid_eq(current_fsuid(), inode->i_uid) && (in_group_p(gid) || gid_eq(gid, inode->i_gid)))
		return true;
	if (capable_wrt_inode_uidgid(inode, CAP_CHOWN))
		return true;
	return !gid_valid(inode->i_gid) && ns_capable(inode->i_sb->s_user_ns, CAP_CHOWN);
}

int setattr_prepare(struct dentry *dentry, struct iattr *attr)
{
	struct inode *inode = d_inode(dentry);
	unsigned int ia_valid = attr->ia_valid;

	// A size change is checked even when forced: the limits are the file system's.
	if (ia_valid & ATTR_SIZE) {
		int error = inode_newsize_ok(inode, attr->ia_size);
		if (error)
			return error;
	}
	if (ia_valid & ATTR_FORCE)
		goto kill_priv;
	if ((ia_valid & ATTR_UID) && !chown_ok(inode, attr->ia_uid))
		return -EPERM;
	if ((ia_valid & ATTR_GID) && !chgrp_ok(inode, attr->ia_gid))
		return -EPERM;
	if (ia_valid & ATTR_MODE) {
		if (!inode_owner_or_capable(inode))
			return -EPERM;
		// Only a member of the group the file will have may hand it set-group-id.
		kgid_t gid = (ia_valid & ATTR_GID) ? attr->ia_gid : inode->i_gid;
		if (!in_group_p(gid) && !capable_wrt_inode_uidgid(inode, CAP_FSETID))
			attr->ia_mode &= ~S_ISGID;
	}
	if (ia_valid & (ATTR_MTIME_SET | ATTR_ATIME_SET | ATTR_TIMES_SET)) {
		if (!inode_owner_or_capable(inode))
			return -EPERM;
	}
kill_priv:
	if (ia_valid & ATTR_KILL_PRIV) {
		int error = security_inode_killpriv(dentry);
		if (error)
			return error;
	}
	return 0;
}

void setattr_copy(struct inode *inode, const struct iattr *attr)
{
	unsigned int ia_valid = attr->ia_valid;

	if (ia_valid & ATTR_UID)
		inode->i_uid = attr->ia_uid;
	if (ia_valid & ATTR_GID)
		inode->i_gid = attr->ia_gid;
	if (ia_valid & ATTR_ATIME)
		inode->i_atime = attr->ia_atime;
	if (ia_valid & ATTR_MTIME)
		inode->i_mtime = attr->ia_mtime;
	if (ia_valid & ATTR_CTIME)
		inode->i_ctime = attr->ia_ctime;
	if (ia_valid & ATTR_MODE) {
		umode_t mode = attr->ia_mode;
		if (!in_group_p(inode->i_gid) && !capable_wrt_inode_uidgid(inode, CAP_FSETID))
			mode &= ~S_ISGID;
		inode->i_mode = mode;
	}
}

// A mode that marks the file as running with its owner's or group's rights. Set-group-id
// without group execute marks mandatory locking and is no privilege.
static bool mode_is_setid(umode_t mode)
{
	return (mode & S_ISUID) || ((mode & S_ISGID) && (mode & S_IXGRP));
}

int notify_change(struct dentry *dentry, struct iattr *attr, struct inode **delegated_inode)
{
	struct inode *inode = dentry->d_inode;
	umode_t mode = inode->i_mode;
	int error;
	struct timespec64 now;
	unsigned int ia_valid = attr->ia_valid;

	WARN_ON_ONCE(!rwsem_is_locked(&inode->i_rwsem));

	if (ia_valid & (ATTR_MODE | ATTR_UID | ATTR_GID | ATTR_TIMES_SET)) {
		if (IS_IMMUTABLE(inode) || IS_APPEND(inode))
			return -EPERM;
	}
	// Setting times to now needs only write access.
	if ((ia_valid & ATTR_TOUCH) && IS_IMMUTABLE(inode))
		return -EPERM;
	if ((ia_valid & ATTR_TOUCH) && !inode_owner_or_capable(inode)) {
		error = inode_permission(inode, MAY_WRITE);
		if (error)
			return error;
	}
	if ((ia_valid & ATTR_MODE) && mode_is_setid(attr->ia_mode))
		inode->i_flags &= ~S_NOSEC;

	now = current_time(inode);
	attr->ia_ctime = now;
	if (!(ia_valid & ATTR_ATIME_SET))
		attr->ia_atime = now;
	else
		attr->ia_atime = timestamp_truncate(attr->ia_atime, inode);
	if (!(ia_valid & ATTR_MTIME_SET))
		attr->ia_mtime = now;
	else
		attr->ia_mtime = timestamp_truncate(attr->ia_mtime, inode);

	if (ia_valid & ATTR_KILL_PRIV) {
		error = security_inode_need_killpriv(dentry);
		if (error < 0)
			return error;
		if (error == 0)
			ia_valid = attr->ia_valid &= ~ATTR_KILL_PRIV;
	}

	// A caller asks either for a new mode or for set-id bits to go, never both.
	BUG_ON((ia_valid & ATTR_MODE) && (ia_valid & (ATTR_KILL_SUID | ATTR_KILL_SGID)));

	if ((ia_valid & ATTR_KILL_SUID) && (mode & S_ISUID)) {
		ia_valid = attr->ia_valid |= ATTR_MODE;
		attr->ia_mode = (inode->i_mode & ~S_ISUID);
	}
	if ((ia_valid & ATTR_KILL_SGID) && (mode & S_ISGID) && (mode & S_IXGRP)) {
		if (!(ia_valid & ATTR_MODE)) {
			ia_valid = attr->ia_valid |= ATTR_MODE;
			attr->ia_mode = inode->i_mode;
		}
		attr->ia_mode &= ~S_ISGID;
	}
	if (!(attr->ia_valid & ~(ATTR_KILL_SUID | ATTR_KILL_SGID)))
		return 0;

	// Ids the inode could not store, new or kept.
	if ((ia_valid & ATTR_UID) && !uid_valid(attr->ia_uid))
		return -EOVERFLOW;
	if ((ia_valid & ATTR_GID) && !gid_valid(attr->ia_gid))
		return -EOVERFLOW;
	if (!(ia_valid & ATTR_UID) && !uid_valid(inode->i_uid))
		return -EOVERFLOW;
	if (!(ia_valid & ATTR_GID) && !gid_valid(inode->i_gid))
		return -EOVERFLOW;

	error = security_inode_setattr(dentry, attr);
	if (error)
		return error;
	error = try_break_deleg(inode, delegated_inode);
	if (error)
		return error;

	if (inode->i_op->setattr)
		error = inode->i_op->setattr(dentry, attr);
	else
		error = simple_setattr(dentry, attr);
	if (!error)
		fsnotify_change(dentry, ia_valid);
	return error;
}

int should_remove_suid(struct dentry *dentry)
{
	umode_t mode = d_inode(dentry)->i_mode;
	int kill = 0;

	if (unlikely(mode & S_ISUID))
		kill = ATTR_KILL_SUID;
	if (unlikely((mode & S_ISGID) && (mode & S_IXGRP)))
		kill |= ATTR_KILL_SGID;
	if (unlikely(kill && !capable(CAP_FSETID) && S_ISREG(mode)))
		return kill;
	return 0;
}

// What a write by the caller must take away: set-id bits and security privileges.
int dentry_privs_to_kill(struct dentry *dentry)
{
	struct inode *inode = d_inode(dentry);
	if (IS_NOSEC(inode))
		return 0;
	int mask = should_remove_suid(dentry);
	int ret = security_inode_need_killpriv(dentry);
	if (ret < 0)
		return ret;
	if (ret)
		mask |= ATTR_KILL_PRIV;
	return mask;
}

int file_remove_privs(struct file *file)
{
	struct dentry *dentry = file->f_path.dentry;
	struct inode *inode = file_inode(file);
	int error = 0;

	if (IS_NOSEC(inode) || !S_ISREG(inode->i_mode))
		return 0;
	int kill = dentry_privs_to_kill(dentry);
	if (kill < 0)
		return kill;
	if (kill) {
		struct iattr newattrs = {};
		newattrs.ia_valid = (unsigned)kill | ATTR_FORCE;
		error = notify_change(dentry, &newattrs, NULL);
	}
	// Nothing left to take: later writes need not look again.
	if (!error && !mode_is_setid(inode->i_mode) && (inode->i_sb->s_flags & SB_NOSEC))
		inode->i_flags |= S_NOSEC;
	return error;
}

int file_modified(struct file *file)
{
	int err = file_remove_privs(file);
	if (err)
		return err;
	if (unlikely(file->f_mode & FMODE_NOCMTIME))
		return 0;
	return file_update_time(file);
}

int vfs_ioc_setflags_prepare(struct inode *inode, unsigned int oldflags, unsigned int flags)
{
	if ((flags ^ oldflags) & (FS_APPEND_FL | FS_IMMUTABLE_FL) && !capable(CAP_OMBRI_IMMUTABLE))
		return -EPERM;
	// No file system encrypts yet, so no encryption flag can be in the way.
	return 0;
}

int vfs_ioc_fssetxattr_check(struct inode *inode, const struct fsxattr *old_fa, struct fsxattr *fa)
{
	if ((old_fa->fsx_xflags ^ fa->fsx_xflags) & (FS_XFLAG_IMMUTABLE | FS_XFLAG_APPEND) &&
	    !capable(CAP_OMBRI_IMMUTABLE))
		return -EPERM;
	if ((fa->fsx_xflags & FS_XFLAG_EXTSIZE) && !S_ISREG(inode->i_mode))
		return -EINVAL;
	if ((fa->fsx_xflags & FS_XFLAG_EXTSZINHERIT) && !S_ISDIR(inode->i_mode))
		return -EINVAL;
	if ((fa->fsx_xflags & (FS_XFLAG_COWEXTSIZE | FS_XFLAG_DAX)) && !S_ISREG(inode->i_mode) &&
	    !S_ISDIR(inode->i_mode))
		return -EINVAL;
	if (fa->fsx_extsize == 0)
		fa->fsx_xflags &= ~(FS_XFLAG_EXTSIZE | FS_XFLAG_EXTSZINHERIT);
	if (fa->fsx_cowextsize == 0)
		fa->fsx_xflags &= ~FS_XFLAG_COWEXTSIZE;
	return 0;
}
