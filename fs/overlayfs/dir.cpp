// Directory operations of a merged directory: every change lands in the upper layer, names
// that a lower layer also holds are hidden by whiteouts, a directory made over a whiteout is
// opaque, and a moved lower directory carries a redirect to its old place.
#include "overlayfs.h"

#include <ombri/atomic.h>
#include <ombri/fs_struct.h>
#include <ombri/list.h>
#include <ombri/moduleparam.h>
#include <ombri/namei.h>
#include <ombri/posix_acl.h>
#include <ombri/posix_acl_xattr.h>
#include <ombri/security.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/stat.h>
#include <uapi/ombri/fcntl.h>
#include <uapi/ombri/stat.h>

#undef MODULE_PARAM_PREFIX
// Gives the parameter below the name overlay.redirect_max on the kernel command line.
#define MODULE_PARAM_PREFIX "overlay."

// Longest absolute redirect in bytes, slashes counted and the closing NUL not. ovl_get_redirect()
// answers -EXDEV for a longer path.
unsigned short ovl_redirect_max = 256;
module_param_named(redirect_max, ovl_redirect_max, ushort, 0644);

char *ovl_get_redirect(struct dentry *dentry, bool abs_redirect);
int ovl_set_redirect(struct dentry *dentry, bool samedir);

namespace {
// Shared source of work names. The increment comes before the read, so the first name is "#1".
atomic_t ovl_temp_counter = ATOMIC_INIT(0);
} // namespace

// Removes a leftover, most often from the work directory. The caller must hold a reference of its
// own, because the error message still reads wdentry after the dput().
int ovl_cleanup(struct inode *wdir, struct dentry *wdentry)
{
	int err;
	// With this second reference, d_delete() inside the VFS call unhashes the dentry and does not
	// turn it negative, so its inode stays attached until the caller lets go.
	dget(wdentry);
	if (d_is_dir(wdentry))
		err = vfs_rmdir(wdir, wdentry);
	else
		err = vfs_unlink(wdir, wdentry, nullptr);
	dput(wdentry);
	if (err)
		pr_ovl_err("cleanup of '%pd2' failed (%i)\n", wdentry, err);
	return err;
}

// Returns a referenced negative dentry under a fresh name, ready to be created. The caller holds
// the work directory's inode lock, which lookup_one_len() requires.
struct dentry *ovl_lookup_temp(struct dentry *workdir)
{
	// The longest name takes 10 bytes: '#', eight hex digits and the NUL.
	char name[20];
	snprintf(name, sizeof(name), "#%x", (unsigned int)atomic_inc_return(&ovl_temp_counter));
	struct dentry *temp = lookup_one_len(name, workdir, (int)strlen(name));
	// A positive dentry means the name is taken, for instance by a leftover or after the counter
	// wrapped. It is refused and not reused, since its content is unknown.
	if (!IS_ERR(temp) && d_inode(temp)) {
		pr_ovl_err("workdir/%s already exists\n", name);
		dput(temp);
		temp = (struct dentry *)ERR_PTR(-EIO);
	}
	return temp;
}

// Takes over the caller's reference to newdentry: it comes back as the result on success and is
// dropped on failure. An ERR_PTR passes straight through, so a lookup can be nested in the call.
// The parent's inode must be locked.
struct dentry *ovl_real_create(struct dentry *parent, struct dentry *newdentry, struct ovl_cattr *attr)
{
	struct inode *dir = d_inode(parent);
	int err;
	if (IS_ERR(newdentry))
		return newdentry;
	// The name was expected to be free. An inode here means the upper layer changed since the
	// overlay looked it up.
	err = -ESTALE;
	if (d_inode(newdentry))
		goto out;
	if (attr->hardlink) {
		err = vfs_link(attr->hardlink, dir, newdentry, nullptr);
	} else {
		switch (attr->mode & S_IFMT) {
		case S_IFREG:
			err = vfs_create(dir, newdentry, attr->mode, true);
			break;
		case S_IFDIR:
			err = vfs_mkdir(dir, newdentry, attr->mode);
			// A successful mkdir may leave newdentry unhashed, and later steps need the dentry
			// that really stands for the directory.
			if (!err && d_unhashed(newdentry)) {
				// The file system dropped the new entry: find it again.
				struct dentry *d = lookup_one_len((const char *)newdentry->d_name.name, parent,
								  (int)newdentry->d_name.len);
				if (IS_ERR(d)) {
					err = (int)PTR_ERR(d);
					pr_ovl_warn("failed lookup after mkdir (%pd2, err=%i).\n", newdentry, err);
					goto out;
				}
				dput(newdentry);
				newdentry = d;
			}
			break;
		case S_IFCHR:
		case S_IFBLK:
		case S_IFIFO:
		case S_IFSOCK:
			err = vfs_mknod(dir, newdentry, attr->mode, attr->rdev);
			break;
		case S_IFLNK:
			err = vfs_symlink(dir, newdentry, attr->link);
			break;
		default:
			err = -EPERM;
		}
	}
	// Callers use d_inode() of the result without a check, so success without an inode is turned
	// into an error.
	if (!err && WARN_ON(!d_inode(newdentry)))
		err = -EIO;
out:
	if (err) {
		dput(newdentry);
		return (struct dentry *)ERR_PTR(err);
	}
	return newdentry;
}

struct dentry *ovl_temp_create(struct dentry *workdir, struct ovl_cattr *attr)
{
	return ovl_real_create(workdir, ovl_lookup_temp(workdir), attr);
}

// Puts a whiteout in the place of dentry in dir, which must be positive. The whiteout is made in
// the work directory and renamed over the name, so there is no moment at which the name is free
// and the lower object shows. Both directories must be locked by the caller.
int ovl_replace_with_whiteout(struct dentry *workdir, struct inode *dir, struct dentry *dentry)
{
	struct inode *wdir = d_inode(workdir);
	struct dentry *whiteout = ovl_lookup_temp(workdir);
	if (IS_ERR(whiteout))
		return (int)PTR_ERR(whiteout);
	int err = vfs_whiteout(wdir, whiteout);
	if (err) {
		dput(whiteout);
		return err;
	}
	// A rename cannot replace a directory with a non-directory, so a directory is exchanged with
	// the whiteout. It then sits in the work directory and is removed from there; a file is simply
	// overwritten.
	unsigned int flags = d_is_dir(dentry) ? RENAME_EXCHANGE : 0;
	err = vfs_rename(wdir, whiteout, dir, dentry, nullptr, flags);
	if (err)
		goto cleanup;
	if (flags)
		ovl_cleanup(wdir, dentry);
	dput(whiteout);
	return 0;
cleanup:
	ovl_cleanup(wdir, whiteout);
	dput(whiteout);
	return err;
}

namespace {

// The in-memory flag is set only after the mark was written to the upper directory, so a failed
// write does not leave the overlay dentry claiming opacity. xerr lets a caller choose the error
// for missing xattr support: rename passes -EXDEV, creation -EIO.
int ovl_set_opaque_xerr(struct dentry *dentry, struct dentry *upper, int xerr)
{
	int err = ovl_upper_set_mark(dentry, upper, OVL_XATTR_OPAQUE, "y", 1, xerr);
	if (!err)
		ovl_stack_opaque_set(dentry);
	return err;
}

int ovl_set_opaque(struct dentry *dentry, struct dentry *upperdentry)
{
	// Lack of xattr support means an opaque directory cannot be made.
	return ovl_set_opaque_xerr(dentry, upperdentry, -EIO);
}

// Makes the overlay dentry positive once the upper object exists. It takes over the inode
// reference on success; for a hard link it also drops newdentry, otherwise newdentry is handed on
// to ovl_get_inode().
int ovl_instantiate(struct dentry *dentry, struct inode *inode, struct dentry *newdentry, bool hardlink)
{
	ovl_stack_upper_alias_set(dentry);
	if (hardlink) {
		// The new name stands for the old overlay inode, whose upper it links.
		dput(newdentry);
		inc_nlink(inode);
		d_instantiate(dentry, inode);
		return 0;
	}
	struct ovl_inode_params oip = {
		.newinode = inode,
		.upperdentry = newdentry,
	};
	struct inode *got = ovl_get_inode(dentry->d_sb, &oip);
	if (IS_ERR(got))
		return (int)PTR_ERR(got);
	d_instantiate(dentry, got);
	return 0;
}

bool ovl_type_merge(struct dentry *dentry) { return OVL_TYPE_MERGE(ovl_path_type(dentry)); }
bool ovl_type_origin(struct dentry *dentry) { return OVL_TYPE_ORIGIN(ovl_path_type(dentry)); }

// Creates directly in the upper directory, for a name with no whiteout in the way. One lock on the
// upper parent covers the lookup, the creation and the instantiation.
int ovl_create_upper(struct dentry *dentry, struct inode *inode, struct ovl_cattr *attr)
{
	struct dentry *upperdir = ovl_upper_dentry(dentry->d_parent);
	struct inode *udir = d_inode(upperdir);
	int err;
	// With POSIX ACLs the upper file system applies the umask itself, and only where no default
	// ACL replaces it. Without them it has to be done here: mode 0666 with umask 022 becomes 0644.
	if (!attr->hardlink && !IS_POSIXACL(udir))
		attr->mode &= ~(umode_t)current_umask();
	inode_lock_nested(udir, I_MUTEX_PARENT);
	struct dentry *newdentry = ovl_real_create(
		upperdir, lookup_one_len((const char *)dentry->d_name.name, upperdir, (int)dentry->d_name.len), attr);
	// For a valid pointer this value is meaningless; ovl_instantiate() overwrites it before it can
	// be returned.
	err = (int)PTR_ERR(newdentry);
	if (IS_ERR(newdentry))
		goto out_unlock;
	if (ovl_type_merge(dentry->d_parent) && d_is_dir(newdentry)) {
		// A new directory in a merged parent hides whatever a lower layer adds later.
		ovl_set_opaque(dentry, newdentry);
	}
	err = ovl_instantiate(dentry, inode, newdentry, attr->hardlink != nullptr);
	if (err) {
		ovl_cleanup(udir, newdentry);
	}
out_unlock:
	inode_unlock(udir);
	return err;
}

// Stores an ACL as an xattr on a new upper object. A null acl means there is nothing to store and
// counts as success. XATTR_CREATE makes the call fail if the attribute is already there.
int ovl_set_upper_acl(struct dentry *upperdentry, const char *name, const struct posix_acl *acl)
{
	if (!acl)
		return 0;
	size_t size = posix_acl_xattr_size((int)acl->a_count);
	void *buffer = kmalloc(size, GFP_KERNEL);
	if (!buffer)
		return -ENOMEM;
	int err = posix_acl_to_xattr(&init_user_ns, acl, buffer, size);
	if (err >= 0)
		err = vfs_setxattr(upperdentry, name, buffer, size, XATTR_CREATE);
	kfree(buffer);
	return err;
}

// Builds the object completely in the work directory, with mode, ACLs and opaque mark, and then
// renames it onto the whiteout. Anyone looking at the upper directory sees either the whiteout or
// the finished object.
int ovl_create_over_whiteout(struct dentry *dentry, struct inode *inode, struct ovl_cattr *cattr)
{
	struct ovl_fs *ofs = OVL_FS(dentry->d_sb);
	struct dentry *workdir = ofs->workdir;
	struct dentry *upperdir = ovl_upper_dentry(dentry->d_parent);
	struct inode *udir = d_inode(upperdir);
	struct dentry *upper, *newdentry;
	struct posix_acl *acl = nullptr, *default_acl = nullptr;
	int err;
	if (WARN_ON(!workdir))
		return -EROFS;
	if (!cattr->hardlink) {
		// The object is born in the work directory, so it cannot inherit from its real parent. The
		// default ACL of the overlay parent is applied here by hand, which also settles the umask
		// in cattr->mode.
		err = posix_acl_create(d_inode(dentry->d_parent), &cattr->mode, &default_acl, &acl);
		if (err)
			return err;
	}
	err = ovl_lock_work_upper(workdir, upperdir);
	if (err)
		goto out;
	upper = lookup_one_len((const char *)dentry->d_name.name, upperdir, (int)dentry->d_name.len);
	err = (int)PTR_ERR(upper);
	if (IS_ERR(upper))
		goto out_unlock;
	// The whiteout was seen before the lock was taken. If something else has the name now, the
	// rename would destroy it.
	err = -ESTALE;
	if (!ovl_dentry_is_whiteout(upper))
		goto out_dput_upper;
	newdentry = ovl_temp_create(workdir, cattr);
	err = (int)PTR_ERR(newdentry);
	if (IS_ERR(newdentry))
		goto out_dput_upper;
	if (!cattr->hardlink) {
		// The VFS may have trimmed the mode. vfs_mkdir() keeps only the permission and sticky
		// bits, so a directory that inherited setgid, 042755, can come out as 040755 and is set
		// back here. Symlinks are left out because their mode carries no meaning.
		if (!S_ISLNK(cattr->mode) && d_inode(newdentry)->i_mode != cattr->mode) {
			struct iattr attr = {.ia_valid = ATTR_MODE, .ia_mode = cattr->mode};
			inode_lock(d_inode(newdentry));
			err = notify_change(newdentry, &attr, nullptr);
			inode_unlock(d_inode(newdentry));
			if (err)
				goto out_cleanup;
		}
		err = ovl_set_upper_acl(newdentry, XATTR_NAME_POSIX_ACL_ACCESS, acl);
		if (err)
			goto out_cleanup;
		err = ovl_set_upper_acl(newdentry, XATTR_NAME_POSIX_ACL_DEFAULT, default_acl);
		if (err)
			goto out_cleanup;
	}
	if (!cattr->hardlink && S_ISDIR(cattr->mode)) {
		// The mark must be on the directory before it is moved into place. Otherwise the lower
		// directory that the whiteout was hiding would merge into the new one.
		err = ovl_set_opaque(dentry, newdentry);
		if (err)
			goto out_cleanup;
		// A directory cannot overwrite the whiteout, which is a device node, so the two are
		// exchanged and the whiteout is deleted from the work directory.
		err = vfs_rename(d_inode(workdir), newdentry, udir, upper, nullptr, RENAME_EXCHANGE);
		if (err)
			goto out_cleanup;
		ovl_cleanup(d_inode(workdir), upper);
	} else {
		err = vfs_rename(d_inode(workdir), newdentry, udir, upper, nullptr, 0);
		if (err)
			goto out_cleanup;
	}
	err = ovl_instantiate(dentry, inode, newdentry, cattr->hardlink != nullptr);
	if (err) {
		// The object has already left the work directory, so it is removed from the upper
		// directory, unlike at out_cleanup.
		ovl_cleanup(udir, newdentry);
		newdentry = nullptr;
	}
out_dput_upper:
	dput(upper);
out_unlock:
	unlock_rename(workdir, upperdir);
out:
	posix_acl_release(acl);
	posix_acl_release(default_acl);
	return err;
out_cleanup:
	ovl_cleanup(d_inode(workdir), newdentry);
	dput(newdentry);
	goto out_dput_upper;
}

// Common path for new objects and hard links. It copies up the parent, so that there is an upper
// directory to create in, switches credentials and picks the direct or the over-whiteout way. The
// caller has already begun the upper write.
int ovl_create_or_link(struct dentry *dentry, struct inode *inode, struct ovl_cattr *attr, bool origin)
{
	int err;
	const struct cred *old_cred;
	struct cred *override_cred = nullptr;
	struct dentry *parent = dentry->d_parent;
	err = ovl_copy_up_dentry(parent);
	if (err)
		return err;
	old_cred = ovl_override_creds(dentry->d_sb);
	if (origin) {
		// The new name of an object with an origin needs inode numbers remapped in readdir.
		err = ovl_mark_impure(parent);
		if (err)
			goto out_revert;
	}
	if (!attr->hardlink) {
		err = -ENOMEM;
		override_cred = prepare_creds();
		if (!override_cred)
			goto out_revert;
		// The upper object must belong to the owner that inode_init_owner() chose, not to the
		// identity from ovl_override_creds(), so the file system ids are taken from the new inode.
		override_cred->fsuid = inode->i_uid;
		override_cred->fsgid = inode->i_gid;
		err = security_dentry_create_files_as(dentry, attr->mode, &dentry->d_name,
						      old_cred ? old_cred : current_cred(), override_cred);
		if (err) {
			put_cred(override_cred);
			goto out_revert;
		}
		const struct cred *hold = override_creds(override_cred);
		// override_creds() holds a reference of its own, so the one from prepare_creds() can go
		// now; revert_creds() drops the other.
		put_cred(override_cred);
		if (!ovl_dentry_is_whiteout(dentry) && !ovl_stack_opaque_test(dentry))
			err = ovl_create_upper(dentry, inode, attr);
		else
			err = ovl_create_over_whiteout(dentry, inode, attr);
		revert_creds(hold);
	} else {
		// A hard link adds a name to an existing inode, so no owner has to be arranged.
		if (!ovl_stack_opaque_test(dentry))
			err = ovl_create_upper(dentry, inode, attr);
		else
			err = ovl_create_over_whiteout(dentry, inode, attr);
	}
out_revert:
	ovl_creds_restore(old_cred);
	return err;
}

// Allocates the overlay inode first, because its owner and mode decide how the upper object is
// made.
int ovl_create_object(struct dentry *dentry, int mode, dev_t rdev, const char *link)
{
	int err = ovl_upper_write_begin(dentry);
	if (err)
		return err;
	struct inode *inode = ovl_inode_for_new(dentry->d_sb, (umode_t)mode, rdev);
	if (!inode) {
		err = -ENOMEM;
		goto out_drop;
	}
	inode_init_owner(inode, d_inode(dentry->d_parent), (umode_t)mode);
	{
		// The mode is read back from the inode, since inode_init_owner() may have added setgid
		// from the parent.
		struct ovl_cattr attr = {.hardlink = nullptr, .mode = inode->i_mode, .rdev = rdev, .link = link};
		err = ovl_create_or_link(dentry, inode, &attr, false);
	}
	// The preallocated inode is used only when the creation instantiated it.
	if (err)
		iput(inode);
out_drop:
	ovl_upper_write_end(dentry);
	return err;
}

int ovl_create(struct inode *dir, struct dentry *dentry, umode_t mode, bool excl)
{
	(void)dir;
	(void)excl;
	return ovl_create_object(dentry, (mode & 07777) | S_IFREG, 0, nullptr);
}

int ovl_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode)
{
	(void)dir;
	return ovl_create_object(dentry, (mode & 07777) | S_IFDIR, 0, nullptr);
}

int ovl_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t rdev)
{
	(void)dir;
	// A whiteout is this file system's own mark, never a user's object.
	if (S_ISCHR(mode) && rdev == WHITEOUT_DEV)
		return -EPERM;
	return ovl_create_object(dentry, mode, rdev, nullptr);
}

int ovl_symlink(struct inode *dir, struct dentry *dentry, const char *link)
{
	(void)dir;
	return ovl_create_object(dentry, S_IFLNK, 0, link);
}

// Both the old object and the new parent are copied up first, because a hard link can only join
// names within the upper layer.
int ovl_link(struct dentry *old_, struct inode *newdir, struct dentry *new_)
{
	(void)newdir;
	struct inode *inode;
	int err = ovl_upper_write_begin(old_);
	if (err)
		return err;
	err = ovl_copy_up_dentry(old_);
	if (err)
		goto out_drop;
	err = ovl_copy_up_dentry(new_->d_parent);
	if (err)
		goto out_drop;
	err = ovl_nlink_start(old_);
	if (err)
		goto out_drop;
	inode = d_inode(old_);
	// This reference is for the new dentry: ovl_instantiate() hands it to d_instantiate(), and on
	// failure it is given back below.
	ihold(inode);
	{
		struct ovl_cattr attr = {.hardlink = ovl_upper_dentry(old_)};
		err = ovl_create_or_link(new_, inode, &attr, ovl_type_origin(old_));
	}
	if (err)
		iput(inode);
	ovl_nlink_end(old_);
out_drop:
	ovl_upper_write_end(old_);
	return err;
}

// Tells whether a name just looked up still leads to the object the overlay knows. The overlay
// dentry must have an upper, as its inode is read without a check.
bool ovl_matches_upper(struct dentry *dentry, struct dentry *upper)
{
	return d_inode(ovl_upper_dentry(dentry)) == d_inode(upper);
}

// A directory that held only whiteouts becomes an empty opaque copy before it goes.
struct dentry *ovl_clear_empty(struct dentry *dentry, struct list_head *list)
{
	struct ovl_fs *ofs = OVL_FS(dentry->d_sb);
	struct dentry *workdir = ofs->workdir;
	struct dentry *upperdir = ovl_upper_dentry(dentry->d_parent);
	struct dentry *upper, *opaquedir;
	struct kstat stat;
	struct path upperpath;
	int err;
	if (WARN_ON(!workdir))
		return (struct dentry *)ERR_PTR(-EROFS);
	err = ovl_lock_work_upper(workdir, upperdir);
	if (err)
		return (struct dentry *)ERR_PTR(err);
	ovl_upper_path(dentry, &upperpath);
	err = vfs_getattr(&upperpath, &stat, STATX_BASIC_STATS, AT_STATX_SYNC_AS_STAT);
	if (err)
		goto out_unlock;
	err = -ESTALE;
	if (!S_ISDIR(stat.mode))
		goto out_unlock;
	upper = upperpath.dentry;
	// Only the parent locked above may be renamed in, so a directory that has moved elsewhere in
	// the upper layer is given up with -ESTALE.
	if (upper->d_parent != upperdir)
		goto out_unlock;
	{
		struct ovl_cattr cattr = {.hardlink = nullptr, .mode = (umode_t)(S_IFDIR | (stat.mode & 07777))};
		opaquedir = ovl_temp_create(workdir, &cattr);
	}
	err = (int)PTR_ERR(opaquedir);
	if (IS_ERR(opaquedir))
		goto out_unlock;
	err = ovl_xattrs_copy(upper, opaquedir);
	if (err)
		goto out_cleanup;
	err = ovl_set_opaque(dentry, opaquedir);
	if (err)
		goto out_cleanup;
	{
		// The copy was made with the present credentials and the present time. The two _SET flags
		// make notify_change() take the given times and not the clock.
		struct iattr attr = {.ia_valid = ATTR_UID | ATTR_GID | ATTR_ATIME | ATTR_MTIME | ATTR_ATIME_SET |
						 ATTR_MTIME_SET};
		attr.ia_uid = stat.uid;
		attr.ia_gid = stat.gid;
		attr.ia_atime = stat.atime;
		attr.ia_mtime = stat.mtime;
		inode_lock(d_inode(opaquedir));
		err = notify_change(opaquedir, &attr, nullptr);
		inode_unlock(d_inode(opaquedir));
		if (err)
			goto out_cleanup;
	}
	err = vfs_rename(d_inode(workdir), opaquedir, d_inode(upperdir), upper, nullptr, RENAME_EXCHANGE);
	if (err)
		goto out_cleanup;
	// The old directory is now in the work directory, and it must lose its whiteouts before the
	// rmdir in ovl_cleanup() can succeed.
	ovl_purge_whiteouts(upper, list);
	ovl_cleanup(d_inode(workdir), upper);
	unlock_rename(workdir, upperdir);
	// The overlay inode's upper is the new opaque directory from now on.
	dput(OVL_I(d_inode(dentry))->__upperdentry);
	// The inode gets its own reference, separate from the one returned.
	ovl_inode_set_upper(d_inode(dentry), dget(opaquedir));
	return opaquedir;
out_cleanup:
	ovl_cleanup(d_inode(workdir), opaquedir);
	dput(opaquedir);
out_unlock:
	unlock_rename(workdir, upperdir);
	return (struct dentry *)ERR_PTR(err);
}

int ovl_check_empty_dir(struct dentry *dentry, struct list_head *list)
{
	int err = ovl_merged_dir_is_empty(dentry, list);
	return err;
}

// Removes a name that no lower layer holds, so nothing needs hiding afterwards and no whiteout is
// left.
int ovl_remove_upper(struct dentry *dentry, bool is_dir, struct list_head *list)
{
	struct dentry *upperdir = ovl_upper_dentry(dentry->d_parent);
	struct inode *dir = d_inode(upperdir);
	struct dentry *upper;
	int err;
	// Whiteouts are invisible in the merged view but real entries in the upper layer, where rmdir
	// would fail with -ENOTEMPTY.
	if (is_dir && !list_empty(list)) {
		struct dentry *opaquedir = ovl_clear_empty(dentry, list);
		if (IS_ERR(opaquedir))
			return (int)PTR_ERR(opaquedir);
		dput(opaquedir);
	}
	inode_lock_nested(dir, I_MUTEX_PARENT);
	upper = lookup_one_len((const char *)dentry->d_name.name, upperdir, (int)dentry->d_name.len);
	err = (int)PTR_ERR(upper);
	if (IS_ERR(upper))
		goto out_unlock;
	err = -ESTALE;
	if (!d_inode(upper) || !ovl_matches_upper(dentry, upper))
		goto out_dput_upper;
	if (is_dir)
		err = vfs_rmdir(dir, upper);
	else
		err = vfs_unlink(dir, upper, nullptr);
	ovl_dentry_version_inc(dentry->d_parent);
	// The dentry still refers to the removed upper, so it is unhashed and the next lookup starts
	// afresh.
	if (!err)
		d_drop(dentry);
out_dput_upper:
	dput(upper);
out_unlock:
	inode_unlock(dir);
	return err;
}

// Removes a name that a lower layer also holds, leaving a whiteout. The object may have no upper
// at all, in which case the whiteout is the only change.
int ovl_remove_and_whiteout(struct dentry *dentry, struct list_head *list)
{
	struct ovl_fs *ofs = OVL_FS(dentry->d_sb);
	struct dentry *workdir = ofs->workdir;
	struct dentry *upperdir = ovl_upper_dentry(dentry->d_parent);
	struct dentry *upper, *opaquedir = nullptr;
	int err;
	if (WARN_ON(!workdir))
		return -EROFS;
	if (!list_empty(list)) {
		opaquedir = ovl_clear_empty(dentry, list);
		if (IS_ERR(opaquedir))
			return (int)PTR_ERR(opaquedir);
	}
	err = ovl_lock_work_upper(workdir, upperdir);
	if (err)
		goto out_dput;
	upper = lookup_one_len((const char *)dentry->d_name.name, upperdir, (int)dentry->d_name.len);
	err = (int)PTR_ERR(upper);
	if (IS_ERR(upper))
		goto out_unlock;
	err = -ESTALE;
	// After ovl_clear_empty() the name must lead to exactly the opaque copy. Otherwise an existing
	// upper must still match; with no upper there is nothing to compare.
	if ((opaquedir && upper != opaquedir) || (!opaquedir && ovl_upper_dentry(dentry) &&
						  !ovl_matches_upper(dentry, upper)))
		goto out_dput_upper;
	if (d_inode(upper))
		err = ovl_replace_with_whiteout(workdir, d_inode(upperdir), upper);
	else
		err = vfs_whiteout(d_inode(upperdir), upper);
	if (err)
		goto out_dput_upper;
	ovl_dentry_version_inc(dentry->d_parent);
	d_drop(dentry);
out_dput_upper:
	dput(upper);
out_unlock:
	unlock_rename(workdir, upperdir);
out_dput:
	dput(opaquedir);
	return err;
}

// Shared by unlink and rmdir. The emptiness check comes before any write, so a directory with
// visible entries is refused without a copy up. The list it fills is passed on to the removal and
// freed on every way out.
int ovl_remove_merged(struct dentry *dentry, bool is_dir)
{
	int err;
	const struct cred *old_cred;
	bool lower_positive = ovl_lower_has_name(dentry);
	LIST_HEAD(list);
	// A directory that exists only in the upper layer skips this check, because vfs_rmdir() itself
	// refuses it when it has entries.
	if (is_dir && (lower_positive || !OVL_TYPE_UPPER(ovl_path_type(dentry)) || ovl_type_merge(dentry))) {
		err = ovl_check_empty_dir(dentry, &list);
		if (err)
			goto out;
	}
	err = ovl_upper_write_begin(dentry);
	if (err)
		goto out;
	err = ovl_copy_up_dentry(dentry->d_parent);
	if (err)
		goto out_drop;
	err = ovl_nlink_start(dentry);
	if (err)
		goto out_drop;
	old_cred = ovl_override_creds(dentry->d_sb);
	if (!lower_positive)
		err = ovl_remove_upper(dentry, is_dir, &list);
	else
		err = ovl_remove_and_whiteout(dentry, &list);
	ovl_creds_restore(old_cred);
	if (!err) {
		// A removed directory has no links left, while a file may live on under other hard links
		// and loses just one.
		if (is_dir)
			clear_nlink(d_inode(dentry));
		else
			drop_nlink(d_inode(dentry));
	}
	ovl_nlink_end(dentry);
	if (ovl_upper_dentry(dentry->d_parent))
		ovl_copy_times(d_inode(ovl_upper_dentry(dentry->d_parent)), d_inode(dentry->d_parent));
out_drop:
	ovl_upper_write_end(dentry);
out:
	ovl_merged_list_free(&list);
	return err;
}

int ovl_unlink(struct inode *dir, struct dentry *dentry)
{
	(void)dir;
	return ovl_remove_merged(dentry, false);
}

int ovl_rmdir(struct inode *dir, struct dentry *dentry)
{
	(void)dir;
	return ovl_remove_merged(dentry, true);
}

bool ovl_purely_upper(struct dentry *dentry)
{
	return ovl_upper_dentry(dentry) && !ovl_first_lower_dentry(dentry);
}

// Without redirects, a directory with lower content would lose that content at its new name. Files
// can move, since copy up brings their whole content along.
bool ovl_can_move(struct dentry *dentry)
{
	return OVL_FS(dentry->d_sb)->config.redirect_dir || !d_is_dir(dentry) || ovl_purely_upper(dentry);
}

} // namespace

// The absolute path of a moved directory from the root, each ancestor's redirect in place of
// its name; the walk ends at an absolute redirect.
char *ovl_get_redirect(struct dentry *dentry, bool abs_redirect)
{
	char *buf, *ret;
	struct dentry *d, *tmp;
	int buflen = ovl_redirect_max + 1;
	if (!abs_redirect) {
		ret = kstrndup((const char *)dentry->d_name.name, dentry->d_name.len, GFP_KERNEL);
		goto out;
	}
	buf = ret = (char *)kmalloc((size_t)buflen, GFP_KERNEL);
	if (!buf)
		goto out;
	buflen--;
	buf[buflen] = '\0';
	for (d = dget(dentry); !IS_ROOT(d);) {
		const char *name;
		int thislen;
		// d_lock keeps the name and the redirect steady during the copy; ovl_set_redirect() swaps
		// the redirect under the same lock.
		spin_lock(&d->d_lock);
		name = OVL_I(d_inode(d))->redirect;
		if (name) {
			thislen = (int)strlen(name);
		} else {
			name = (const char *)d->d_name.name;
			thislen = (int)d->d_name.len;
		}
		// A name without a leading slash needs one more byte for it.
		if (thislen + (name[0] != '/') > buflen) {
			spin_unlock(&d->d_lock);
			dput(d);
			kfree(ret);
			return (char *)ERR_PTR(-EXDEV);
		}
		buflen -= thislen;
		memcpy(&buf[buflen], name, (size_t)thislen);
		spin_unlock(&d->d_lock);
		tmp = dget_parent(d);
		dput(d);
		d = tmp;
		// An absolute redirect already covers all higher ancestors. If /a carries "/x", the walk
		// for /a/b stops with "/x/b".
		if (buf[buflen] == '/')
			break;
		buflen--;
		buf[buflen] = '/';
	}
	dput(d);
	memmove(ret, buf + buflen, (size_t)(ovl_redirect_max + 1 - buflen));
out:
	return ret ? ret : (char *)ERR_PTR(-ENOMEM);
}

// Must run before the rename, because it records the dentry's present name and parents as the old
// place.
int ovl_set_redirect(struct dentry *dentry, bool samedir)
{
	const char *redirect = OVL_I(d_inode(dentry))->redirect;
	bool absolute_redirect = !samedir;
	// An absolute redirect holds wherever the directory goes, and a relative one holds within its
	// parent. Only a relative one on a move to another parent is replaced: /a/b renamed to /a/c
	// stores "b", and a later move to /d turns that into "/a/b".
	if (redirect && (samedir || redirect[0] == '/'))
		return 0;
	char *buf = ovl_get_redirect(dentry, absolute_redirect);
	int err;
	if (IS_ERR(buf)) {
		err = (int)PTR_ERR(buf);
		goto fail;
	}
	err = ovl_upper_set_mark(dentry, ovl_upper_dentry(dentry), OVL_XATTR_REDIRECT, buf, strlen(buf), -EXDEV);
	if (!err) {
		spin_lock(&dentry->d_lock);
		const char *old = OVL_I(d_inode(dentry))->redirect;
		OVL_I(d_inode(dentry))->redirect = buf;
		spin_unlock(&dentry->d_lock);
		kfree(old);
		return 0;
	}
	kfree(buf);
fail:
	pr_ovl_warn_ratelimited("failed to set redirect (%i)\n", err);
	// Whatever the cause, even lack of memory, the caller sees -EXDEV, on which tools such as mv
	// copy instead.
	return -EXDEV;
}

namespace {

// Runs in stages: refuse what cannot move, choose the upper rename flags, copy up, lock both upper
// parents and look the names up again, write redirect or opaque marks, then rename. The labels at
// the end undo these stages in reverse order.
int ovl_merged_rename(struct inode *olddir, struct dentry *old_, struct inode *newdir, struct dentry *new_,
		      unsigned int flags)
{
	(void)olddir;
	(void)newdir;
	int err;
	struct dentry *old_upperdir, *new_upperdir, *olddentry, *newdentry, *trap, *opaquedir = nullptr;
	bool old_opaque, new_opaque, cleanup_whiteout = false, update_nlink = false;
	// Fixed from the caller's flags. RENAME_EXCHANGE may be added to flags below for a whiteout,
	// and that is still an overwrite to the caller.
	bool overwrite = !(flags & RENAME_EXCHANGE);
	bool is_dir = d_is_dir(old_);
	bool new_is_dir = d_is_dir(new_);
	bool samedir = old_->d_parent == new_->d_parent;
	const struct cred *old_cred = nullptr;
	LIST_HEAD(list);

	err = -EINVAL;
	if (flags & ~(RENAME_EXCHANGE | RENAME_NOREPLACE))
		goto out;
	// The VFS has already checked that the target is absent in the overlay. Passed on, the flag
	// would make the upper rename fail on a whiteout.
	flags &= ~RENAME_NOREPLACE;

	// A merged or lower directory moves only with a redirect: else the caller copies.
	err = -EXDEV;
	if (!ovl_can_move(old_))
		goto out;
	if (!overwrite && !ovl_can_move(new_))
		goto out;

	if (overwrite && new_is_dir && d_inode(new_) && !ovl_purely_upper(new_)) {
		err = ovl_check_empty_dir(new_, &list);
		if (err)
			goto out;
	}

	if (overwrite) {
		// If a lower layer holds the source name, a whiteout must remain there: an exchange reuses
		// the one at the target, otherwise RENAME_WHITEOUT makes a new one.
		if (ovl_lower_has_name(old_)) {
			if (d_inode(new_) == nullptr && ovl_stack_opaque_test(new_)) {
				// The target is a whiteout: the two swap, and it goes on hiding the source's lower.
				flags |= RENAME_EXCHANGE;
			} else {
				flags |= RENAME_WHITEOUT;
			}
		} else if (is_dir && !d_inode(new_) && ovl_stack_opaque_test(new_)) {
			// A directory cannot overwrite a whiteout, so they are exchanged. Nothing lower needs
			// hiding at the old name, so the whiteout that lands there is deleted after the
			// rename.
			flags |= RENAME_EXCHANGE;
			cleanup_whiteout = true;
		}
	}

	err = ovl_upper_write_begin(old_);
	if (err)
		goto out;
	err = ovl_copy_up_dentry(old_);
	if (err)
		goto out_drop_write;
	err = ovl_copy_up_dentry(new_->d_parent);
	if (err)
		goto out_drop_write;
	if (!overwrite) {
		err = ovl_copy_up_dentry(new_);
		if (err)
			goto out_drop_write;
	} else if (d_inode(new_)) {
		err = ovl_nlink_start(new_);
		if (err)
			goto out_drop_write;
		update_nlink = true;
	}

	old_cred = ovl_override_creds(old_->d_sb);
	if (!list_empty(&list)) {
		opaquedir = ovl_clear_empty(new_, &list);
		err = (int)PTR_ERR(opaquedir);
		if (IS_ERR(opaquedir)) {
			opaquedir = nullptr;
			goto out_revert_creds;
		}
	}

	old_upperdir = ovl_upper_dentry(old_->d_parent);
	new_upperdir = ovl_upper_dentry(new_->d_parent);
	// A parent that receives an object with a lower origin is marked impure; within one directory
	// nothing new arrives. An exchange sends objects both ways, so both parents are considered.
	if (!samedir) {
		if (ovl_type_origin(old_)) {
			err = ovl_mark_impure(new_->d_parent);
			if (err)
				goto out_revert_creds;
		}
		if (!overwrite && ovl_type_origin(new_)) {
			err = ovl_mark_impure(old_->d_parent);
			if (err)
				goto out_revert_creds;
		}
	}

	// trap is the child of one parent that is an ancestor of the other, if there is one. Moving
	// it, or replacing it, would tie the tree into a loop or hit a non-empty directory, so both
	// names are compared with it below.
	trap = lock_rename(new_upperdir, old_upperdir);
	olddentry = lookup_one_len((const char *)old_->d_name.name, old_upperdir, (int)old_->d_name.len);
	err = (int)PTR_ERR(olddentry);
	if (IS_ERR(olddentry))
		goto out_unlock;
	err = -ESTALE;
	if (!d_inode(olddentry) || !ovl_matches_upper(old_, olddentry))
		goto out_dput_old;
	newdentry = lookup_one_len((const char *)new_->d_name.name, new_upperdir, (int)new_->d_name.len);
	err = (int)PTR_ERR(newdentry);
	if (IS_ERR(newdentry))
		goto out_dput_old;
	old_opaque = ovl_stack_opaque_test(old_);
	new_opaque = ovl_stack_opaque_test(new_);
	err = -ESTALE;
	// The target must still be what the flags were chosen for: the known upper or its opaque copy,
	// a whiteout the overlay knew of, or a free name. An exchange with a free name is impossible.
	if (d_inode(new_) && ovl_upper_dentry(new_)) {
		if (opaquedir) {
			if (newdentry != opaquedir)
				goto out_dput;
		} else if (!ovl_matches_upper(new_, newdentry)) {
			goto out_dput;
		}
	} else {
		if (!d_is_negative(newdentry)) {
			if (!new_opaque || !ovl_dentry_is_whiteout(newdentry))
				goto out_dput;
		} else if (flags & RENAME_EXCHANGE) {
			goto out_dput;
		}
	}
	if (olddentry == trap || newdentry == trap)
		goto out_dput;
	if (WARN_ON(d_inode(olddentry) == d_inode(newdentry)))
		goto out_dput;

	err = 0;
	// Marks are written before the rename, so the directory is never at its new place without
	// them. One with lower content records its old place; a purely upper one entering a merged
	// parent becomes opaque, or a lower directory of the new name would merge into it.
	if (is_dir && !ovl_purely_upper(old_))
		err = ovl_set_redirect(old_, samedir);
	else if (is_dir && !old_opaque && ovl_type_merge(new_->d_parent))
		err = ovl_set_opaque_xerr(old_, olddentry, -EXDEV);
	if (err)
		goto out_dput;
	// In an exchange the target moves as well and needs the same treatment, with the parents'
	// roles swapped.
	if (!overwrite && new_is_dir) {
		if (!ovl_purely_upper(new_))
			err = ovl_set_redirect(new_, samedir);
		else if (!new_opaque && ovl_type_merge(old_->d_parent))
			err = ovl_set_opaque_xerr(new_, newdentry, -EXDEV);
		if (err)
			goto out_dput;
	}

	err = vfs_rename(d_inode(old_upperdir), olddentry, d_inode(new_upperdir), newdentry, nullptr, flags);
	if (err)
		goto out_dput;
	// After the exchange, newdentry is the whiteout and sits in the old parent.
	if (cleanup_whiteout)
		ovl_cleanup(d_inode(old_upperdir), newdentry);
	// An overwritten target loses this name: a directory is gone altogether, a file keeps its
	// other links.
	if (overwrite && d_inode(new_)) {
		if (new_is_dir)
			clear_nlink(d_inode(new_));
		else
			drop_nlink(d_inode(new_));
	}
	ovl_dentry_version_inc(old_->d_parent);
	ovl_dentry_version_inc(new_->d_parent);
	ovl_copy_times(d_inode(old_upperdir), d_inode(old_->d_parent));
	ovl_copy_times(d_inode(new_upperdir), d_inode(new_->d_parent));
out_dput:
	dput(newdentry);
out_dput_old:
	dput(olddentry);
out_unlock:
	unlock_rename(new_upperdir, old_upperdir);
out_revert_creds:
	ovl_creds_restore(old_cred);
	if (update_nlink)
		ovl_nlink_end(new_);
out_drop_write:
	ovl_upper_write_end(old_);
out:
	dput(opaquedir);
	ovl_merged_list_free(&list);
	return err;
}

} // namespace

// Creation entries lead to ovl_create_object(), and unlink and rmdir to ovl_remove_merged(). Their
// dir argument goes unused, because the parent is taken from the dentry.
const struct inode_operations ovl_dir_inode_operations = {
	.lookup = ovl_lookup,
	.permission = ovl_permission,
	.get_acl = ovl_get_acl,
	.create = ovl_create,
	.link = ovl_link,
	.unlink = ovl_unlink,
	.symlink = ovl_symlink,
	.mkdir = ovl_mkdir,
	.rmdir = ovl_rmdir,
	.mknod = ovl_mknod,
	.rename = ovl_merged_rename,
	.setattr = ovl_setattr,
	.getattr = ovl_getattr,
	.listxattr = ovl_listxattr,
	.update_time = ovl_update_time,
};
