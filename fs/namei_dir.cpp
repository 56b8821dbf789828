// Operations that change directories, at two levels: the vfs_* functions check who may do
// what and call the file system with the parent already locked; the system-call bodies
// resolve the parent, lock it, look the last component up, and retry once on a stale
// handle. Also the bodies of symbolic links as programs read them.
#include <ombri/audit.h>
#include <ombri/bpf-cgroup.h>
#include <ombri/kdev_t.h>
#include <ombri/capability.h>
#include <ombri/cred.h>
#include <ombri/dcache.h>
#include <ombri/errno.h>
#include <ombri/filelock.h>
#include <ombri/fs.h>
#include <ombri/fs_struct.h>
#include <ombri/fsnotify.h>
#include <ombri/mount.h>
#include <ombri/namei.h>
#include <ombri/page_alloc.h>
#include <ombri/pagemap.h>
#include <ombri/security.h>
#include <ombri/string.h>
#include <ombri/syscalls.h>
#include <ombri/task.h>
#include <ombri/uaccess.h>
#include <uapi/ombri/fcntl.h>
#include "namei_internal.h"

/* ---- who may create and remove ---- */

bool __check_sticky(struct inode *dir, struct inode *inode)
{
	kuid_t fsuid = current_fsuid();

	// Owning either the entry or the directory is enough. With fsuid 1000, a file of uid 1000 in a
	// directory of uid 0 passes, while a file of uid 1001 there depends on CAP_FOWNER. True means
	// that the removal must be refused.
	if (uid_eq(inode->i_uid, fsuid) || uid_eq(dir->i_uid, fsuid))
		return false;
	return !capable_wrt_inode_uidgid(inode, CAP_FOWNER);
}

static bool check_sticky(struct inode *dir, struct inode *inode)
{
	if (!(dir->i_mode & S_ISVTX))
		return false;
	return __check_sticky(dir, inode);
}

static int dir_may_create(struct inode *dir, struct dentry *child)
{
	// This comes before the permission check, so a name that exists answers -EEXIST even in a
	// directory the caller may not write to.
	if (d_really_is_positive(child))
		return -EEXIST;
	// A removed directory can still be open or be someone's working directory, so a create can
	// arrive after vfs_rmdir or vfs_rename has set S_DEAD. Both set it under that directory's
	// lock, which the creator must hold here, so the answer stays true until the create is done.
	if (IS_DEADDIR(dir))
		return -ENOENT;
	// The new inode would be owned by an id it cannot record.
	if (!uid_valid(current_fsuid()) || !gid_valid(current_fsgid()))
		return -EOVERFLOW;
	return inode_permission(dir, MAY_WRITE | MAY_EXEC);
}

// isdir says what the operation expects, not what the victim is. vfs_rmdir passes true and
// vfs_unlink false, while vfs_rename without an exchange passes the type of the source for the
// target too. A directory renamed over a file therefore gives -ENOTDIR, and a file over a
// directory -EISDIR.
static int dir_may_delete(struct inode *dir, struct dentry *victim, bool isdir)
{
	struct inode *inode = d_backing_inode(victim);
	int error;

	if (d_is_negative(victim))
		return -ENOENT;
	BUG_ON(!inode);
	audit_inode_child(dir, victim, AUDIT_TYPE_CHILD_DELETE);
	// Permission is judged on dir, so the victim has to be its child. The parent lock held by the
	// caller keeps a rename from moving the victim away between this test and the removal.
	BUG_ON(victim->d_parent->d_inode != dir);
	if (!uid_valid(inode->i_uid) || !gid_valid(inode->i_gid))
		return -EOVERFLOW;
	error = inode_permission(dir, MAY_WRITE | MAY_EXEC);
	if (error)
		return error;
	// An append-only directory may gain names but not lose them, which is why this test has no
	// counterpart in dir_may_create.
	if (IS_APPEND(dir))
		return -EPERM;
	if (check_sticky(dir, inode) || IS_APPEND(inode) || IS_IMMUTABLE(inode) || IS_SWAPFILE(inode))
		return -EPERM;
	if (isdir) {
		if (!d_is_dir(victim))
			return -ENOTDIR;
		// A root dentry is its own parent, so there is no entry above it to take away.
		if (IS_ROOT(victim))
			return -EBUSY;
	} else if (d_is_dir(victim)) {
		return -EISDIR;
	}
	if (IS_DEADDIR(dir))
		return -ENOENT;
	// NFS has already renamed this entry aside because the file was still open, and removes it
	// itself when the last user is gone.
	if (victim->d_flags & DCACHE_NFSFS_RENAMED)
		return -EBUSY;
	return 0;
}

/* ---- the file-system level ---- */

int vfs_create(struct inode *dir, struct dentry *dentry, umode_t mode, bool want_excl)
{
	int error = dir_may_create(dir, dentry);
	if (error)
		return error;
	if (!dir->i_op->create)
		return -EACCES; /* shouldn't it be ENOSYS? */
	// Type bits from the caller are replaced, so a zero type from do_mknodat ends up as a regular
	// file: 0644 becomes 0100644. The security hook below then sees the mode in its final form.
	mode &= S_IALLUGO;
	mode |= S_IFREG;
	error = security_inode_create(dir, dentry, mode);
	if (error)
		return error;
	error = dir->i_op->create(dir, dentry, mode, want_excl);
	if (!error)
		fsnotify_create(dir, dentry);
	return error;
}

int vfs_mkobj(struct dentry *dentry, umode_t mode, int (*f)(struct dentry *, umode_t, void *), void *arg)
{
	// Follows the steps of vfs_create, but f makes the object, so no create method is required of
	// the directory. The parent is read from the dentry, which is steady only while the caller
	// holds the parent's lock.
	struct inode *dir = dentry->d_parent->d_inode;
	int error = dir_may_create(dir, dentry);
	if (error)
		return error;
	mode &= S_IALLUGO;
	mode |= S_IFREG;
	error = security_inode_create(dir, dentry, mode);
	if (error)
		return error;
	error = f(dentry, mode, arg);
	if (!error)
		fsnotify_create(dir, dentry);
	return error;
}

int vfs_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev)
{
	int error = dir_may_create(dir, dentry);
	if (error)
		return error;
	// FIFOs and sockets also come through here and give no access to a device, so they need no
	// privilege.
	if ((S_ISCHR(mode) || S_ISBLK(mode)) && !capable(CAP_MKNOD))
		return -EPERM;
	if (!dir->i_op->mknod)
		return -EPERM;
	// A device node is made only where the programs of the caller's group allow it.
	error = bpf_cgroup_check_device(mode, MAJOR(dev), MINOR(dev), BPF_DEVCG_ACC_MKNOD);
	if (error)
		return error;
	error = security_inode_mknod(dir, dentry, mode, dev);
	if (error)
		return error;
	error = dir->i_op->mknod(dir, dentry, mode, dev);
	if (!error)
		fsnotify_create(dir, dentry);
	return error;
}

int vfs_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode)
{
	unsigned max_links = dir->i_sb->s_max_links;
	int error = dir_may_create(dir, dentry);
	if (error)
		return error;
	if (!dir->i_op->mkdir)
		return -EPERM;
	// Only the permission bits and the sticky bit survive: 02755 becomes 0755, while 01777 stays
	// as it is.
	mode &= (S_IRWXUGO | S_ISVTX);
	error = security_inode_mkdir(dir, dentry, mode);
	if (error)
		return error;
	// The ".." of a new subdirectory counts as a link to dir. With a limit of 32000 and i_nlink
	// already 32000 the answer is -EMLINK; a limit of zero means that none is set.
	if (max_links && dir->i_nlink >= max_links)
		return -EMLINK;
	error = dir->i_op->mkdir(dir, dentry, mode);
	if (!error)
		fsnotify_mkdir(dir, dentry);
	return error;
}

int vfs_rmdir(struct inode *dir, struct dentry *dentry)
{
	int error = dir_may_delete(dir, dentry, true);
	if (error)
		return error;
	if (!dir->i_op->rmdir)
		return -EPERM;

	dget(dentry);
	// The victim is locked as well as its parent, so nobody can create an entry inside it between
	// the file system's check that it is empty and the setting of S_DEAD.
	inode_lock(dentry->d_inode);

	error = -EBUSY;
	// A mount local to the caller refuses the removal. Mounts that do not count as local are
	// detached further down, once the file system has agreed.
	if (mount_is_local_mountpoint(dentry))
		goto out;
	error = security_inode_rmdir(dir, dentry);
	if (error)
		goto out;
	error = dir->i_op->rmdir(dir, dentry);
	if (error)
		goto out;

	// All of this happens before the victim is unlocked. A create waiting for the lock then finds
	// S_DEAD and gets -ENOENT, and dont_mount comes before the detaching so that no new mount can
	// slip in behind it.
	shrink_dcache_parent(dentry);
	dentry->d_inode->i_flags |= S_DEAD;
	dont_mount(dentry);
	mount_detach_at(dentry);
out:
	inode_unlock(dentry->d_inode);
	dput(dentry);
	if (!error)
		d_delete_notify(dir, dentry);
	return error;
}

int vfs_unlink(struct inode *dir, struct dentry *dentry, struct inode **delegated_inode)
{
	// This may be NULL for a negative dentry. It is not used until dir_may_delete has turned that
	// case into -ENOENT.
	struct inode *target = dentry->d_inode;
	int error = dir_may_delete(dir, dentry, false);
	if (error)
		return error;
	if (!dir->i_op->unlink)
		return -EPERM;

	inode_lock(target);
	if (mount_is_local_mountpoint(dentry)) {
		error = -EBUSY;
	} else {
		error = security_inode_unlink(dir, dentry);
		if (!error) {
			// A delegation is not waited for here, with the parent and the file both locked. The
			// inode is handed back through delegated_inode with an error, and do_unlinkat waits
			// after it has let go of the directory, then tries again.
			error = try_break_deleg(target, delegated_inode);
			if (!error) {
				error = dir->i_op->unlink(dir, dentry);
				if (!error) {
					dont_mount(dentry);
					mount_detach_at(dentry);
				}
			}
		}
	}
	inode_unlock(target);

	if (!error && (dentry->d_flags & DCACHE_NFSFS_RENAMED)) {
		// Renamed away while open: only the name goes, with a delete event.
		fsnotify_nameremove(dentry, 0);
	} else if (!error) {
		// The target is used after its unlock and after its name is gone, so the caller needs a
		// reference of its own, as do_unlinkat takes with ihold.
		fsnotify_link_count(target);
		d_delete_notify(dir, dentry);
	}
	return error;
}

int vfs_symlink(struct inode *dir, struct dentry *dentry, const char *oldname)
{
	int error = dir_may_create(dir, dentry);
	if (error)
		return error;
	if (!dir->i_op->symlink)
		return -EPERM;
	// The target text is passed on as given and is not looked up, so a link to a name that does
	// not exist can be made.
	error = security_inode_symlink(dir, dentry, oldname);
	if (error)
		return error;
	error = dir->i_op->symlink(dir, dentry, oldname);
	if (!error)
		fsnotify_create(dir, dentry);
	return error;
}

int vfs_link(struct dentry *old_dentry, struct inode *dir, struct dentry *new_dentry, struct inode **delegated_inode)
{
	struct inode *inode = old_dentry->d_inode;
	unsigned max_links = dir->i_sb->s_max_links;
	int error;

	if (!inode)
		return -ENOENT;
	error = dir_may_create(dir, new_dentry);
	if (error)
		return error;
	// A hard link is a second name for an inode number, which has meaning only within one super
	// block.
	if (dir->i_sb != inode->i_sb)
		return -EXDEV;
	if (IS_APPEND(inode) || IS_IMMUTABLE(inode))
		return -EPERM;
	// An id the inode cannot record would be written back through the new name.
	if (!uid_valid(inode->i_uid) || !gid_valid(inode->i_gid))
		return -EPERM;
	if (!dir->i_op->link)
		return -EPERM;
	// A second name for a directory would give it two parents and could close a loop, while the
	// ancestor walks of lock_rename count on a tree.
	if (S_ISDIR(inode->i_mode))
		return -EPERM;
	error = security_inode_link(old_dentry, dir, new_dentry);
	if (error)
		return error;

	// vfs_unlink takes the same lock, so the link count tested here cannot fall to zero before the
	// new name exists.
	inode_lock(inode);
	// A file that lost its last name stays nameless, unless it was made to be linked.
	if (inode->i_nlink == 0 && !(inode->i_state & I_LINKABLE))
		error = -ENOENT;
	else if (max_links && inode->i_nlink >= max_links)
		error = -EMLINK;
	else {
		error = try_break_deleg(inode, delegated_inode);
		if (!error)
			error = dir->i_op->link(old_dentry, dir, new_dentry);
	}
	// The permission to link from zero names is used up by the first link. If the flag stayed, the
	// file could be given a name again after its last one was removed. i_lock is taken because
	// i_state holds other bits that change independently.
	if (!error && (inode->i_state & I_LINKABLE)) {
		spin_lock(&inode->i_lock);
		inode->i_state &= ~I_LINKABLE;
		spin_unlock(&inode->i_lock);
	}
	inode_unlock(inode);
	if (!error)
		fsnotify_link(dir, inode, new_dentry);
	return error;
}

int vfs_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir, struct dentry *new_dentry,
	       struct inode **delegated_inode, unsigned int flags)
{
	int error;
	bool is_dir = d_is_dir(old_dentry);
	struct inode *source = old_dentry->d_inode;
	struct inode *target = new_dentry->d_inode;
	bool new_is_dir = false;
	unsigned max_links = new_dir->i_sb->s_max_links;
	struct name_snapshot old_name;

	// Two hard links to one file count as the same object: the call succeeds and both names stay,
	// as POSIX asks.
	if (source == target)
		return 0;

	error = dir_may_delete(old_dir, old_dentry, is_dir);
	if (error)
		return error;
	if (!target) {
		error = dir_may_create(new_dir, new_dentry);
	} else {
		new_is_dir = d_is_dir(new_dentry);
		// A plain rename replaces the target, which must be of the source's kind. In an exchange
		// both survive, so each is checked as what it is, and a file may trade places with a
		// directory.
		if (!(flags & RENAME_EXCHANGE))
			error = dir_may_delete(new_dir, new_dentry, is_dir);
		else
			error = dir_may_delete(new_dir, new_dentry, new_is_dir);
	}
	if (error)
		return error;
	if (!old_dir->i_op->rename)
		return -EPERM;

	// A directory that changes parents rewrites its "..": that is a write to it.
	if (new_dir != old_dir) {
		if (is_dir) {
			error = inode_permission(source, MAY_WRITE);
			if (error)
				return error;
		}
		if ((flags & RENAME_EXCHANGE) && new_is_dir) {
			error = inode_permission(target, MAY_WRITE);
			if (error)
				return error;
		}
	}

	error = security_inode_rename(old_dir, old_dentry, new_dir, new_dentry, flags);
	if (error)
		return error;

	// d_move gives old_dentry its new name, so the old one is saved now for the move event at the
	// end.
	take_dentry_name_snapshot(&old_name, old_dentry);
	dget(new_dentry);
	// A directory in a plain rename is not locked itself, but a directory it replaces is, just as
	// in vfs_rmdir. In the other cases the helper takes the pair, and target may be NULL. The same
	// condition has to be repeated at the unlock.
	if (!is_dir || (flags & RENAME_EXCHANGE))
		lock_two_nondirectories(source, target);
	else if (target)
		inode_lock(target);

	error = -EBUSY;
	if (mount_is_local_mountpoint(old_dentry) || mount_is_local_mountpoint(new_dentry))
		goto out;

	// A directory that arrives brings a ".." link with it, unless it replaces a directory whose
	// link goes away. With a limit of 32000 and new_dir at 32000, moving a directory to a free
	// name fails, but moving it over an empty directory does not. In an exchange of a file for a
	// directory it is old_dir that gains the link. Within one parent no link is added.
	if (max_links && new_dir != old_dir) {
		error = -EMLINK;
		if (is_dir && !new_is_dir && new_dir->i_nlink >= max_links)
			goto out;
		if ((flags & RENAME_EXCHANGE) && !is_dir && new_is_dir && old_dir->i_nlink >= max_links)
			goto out;
	}
	if (!is_dir) {
		error = try_break_deleg(source, delegated_inode);
		if (error)
			goto out;
	}
	if (target && !new_is_dir) {
		error = try_break_deleg(target, delegated_inode);
		if (error)
			goto out;
	}
	error = old_dir->i_op->rename(old_dir, old_dentry, new_dir, new_dentry, flags);
	if (error)
		goto out;

	// The replaced target is now treated like the victim of vfs_rmdir or vfs_unlink, while it is
	// still locked. After an exchange both objects live on, so nothing is marked dead.
	if (!(flags & RENAME_EXCHANGE) && target) {
		if (is_dir) {
			shrink_dcache_parent(new_dentry);
			target->i_flags |= S_DEAD;
		}
		dont_mount(new_dentry);
		mount_detach_at(new_dentry);
	}
	// File systems with this flag have already moved the dentries in their own rename method.
	// Doing it again would be wrong: a second d_exchange, for one, would swap the names back.
	if (!(old_dir->i_sb->s_type->fs_flags & FS_RENAME_DOES_D_MOVE)) {
		if (!(flags & RENAME_EXCHANGE))
			d_move(old_dentry, new_dentry);
		else
			d_exchange(old_dentry, new_dentry);
	}
out:
	if (!is_dir || (flags & RENAME_EXCHANGE))
		unlock_two_nondirectories(source, target);
	else if (target)
		inode_unlock(target);
	dput(new_dentry);
	if (!error) {
		fsnotify_move(old_dir, new_dir, &old_name.name, is_dir, !(flags & RENAME_EXCHANGE) ? target : NULL,
			      old_dentry);
		// After the exchange old_dentry carries the name that new_dentry had before, which is the
		// old name for the second event, going the other way.
		if (flags & RENAME_EXCHANGE)
			fsnotify_move(new_dir, old_dir, &old_dentry->d_name, new_is_dir, NULL, new_dentry);
	}
	release_dentry_name_snapshot(&old_name);
	return error;
}

int vfs_whiteout(struct inode *dir, struct dentry *dentry)
{
	int error = dir_may_create(dir, dentry);
	if (error)
		return error;
	if (!dir->i_op->mknod)
		return -EPERM;
	// A whiteout is a character device with number 0. It is made directly by the file system's
	// method, without the CAP_MKNOD test, the device programs, the security hook or the create
	// event of vfs_mknod.
	return dir->i_op->mknod(dir, dentry, S_IFCHR, 0);
}

/* ---- rename locking ---- */

struct dentry *lock_rename(struct dentry *p1, struct dentry *p2)
{
	// Returns the child of one parent through which the other is reached, or NULL if neither lies
	// below the other. With p1 at /a/b/c and p2 at /a the result is /a/b. do_renameat2 compares
	// both of its entries with this dentry to refuse moves that would cut a loop out of the tree.
	struct dentry *p;

	if (p1 == p2) {
		inode_lock_nested(p1->d_inode, I_MUTEX_PARENT);
		return NULL;
	}
	// Holding this mutex keeps directories of the super block from changing parents, so the
	// ancestry found below stays true. Within a single parent no ancestry can change, and its lock
	// is enough. Both dentries must be on the same super block.
	mutex_lock(&p1->d_sb->s_vfs_rename_mutex);

	p = d_ancestor(p2, p1);
	if (p) {
		// The ancestor is locked before the descendant, the same order in which rmdir locks a
		// parent and then its child. Taking them the other way round could deadlock against it.
		inode_lock_nested(p2->d_inode, I_MUTEX_PARENT);
		inode_lock_nested(p1->d_inode, I_MUTEX_CHILD);
		return p;
	}
	p = d_ancestor(p1, p2);
	if (p) {
		inode_lock_nested(p1->d_inode, I_MUTEX_PARENT);
		inode_lock_nested(p2->d_inode, I_MUTEX_CHILD);
		return p;
	}
	// Neither is above the other, so the tree gives no order. The mutex already keeps a second
	// cross-directory rename out, and the separate lock class tells the lock checker that two
	// parents are meant.
	inode_lock_nested(p1->d_inode, I_MUTEX_PARENT);
	inode_lock_nested(p2->d_inode, I_MUTEX_PARENT2);
	return NULL;
}

void unlock_rename(struct dentry *p1, struct dentry *p2)
{
	inode_unlock(p1->d_inode);
	// Must mirror lock_rename: with equal parents there was one lock and no mutex.
	if (p1 != p2) {
		inode_unlock(p2->d_inode);
		mutex_unlock(&p1->d_sb->s_vfs_rename_mutex);
	}
}

/* ---- creating by path ---- */

static struct dentry *path_create_prepare(int dfd, struct filename *name, struct path *path,
					  unsigned int lookup_flags)
{
	// On success the caller gets a negative dentry with the path held, the parent locked and write
	// access to the mount taken, and must hand them all back through done_path_create. On an error
	// nothing is left to release. The preset value is the answer for the early exit below.
	struct dentry *dentry = (struct dentry *)ERR_PTR(-EEXIST);
	struct qstr last;
	int type;
	int err2;
	int error;
	bool is_dir = (lookup_flags & LOOKUP_DIRECTORY);

	// Nothing but revalidation and the directory marker means anything here.
	lookup_flags &= LOOKUP_REVAL;

	name = filename_parent_lookup(dfd, name, lookup_flags, path, &last, &type);
	if (IS_ERR(name))
		return (struct dentry *)name;

	// "." and ".." always exist; the root cannot be created.
	if (unlikely(type != LAST_NORM))
		goto out;

	// Keep the write access's answer for later: a name that exists says -EEXIST first.
	err2 = mnt_want_write(path->mnt);
	inode_lock_nested(path->dentry->d_inode, I_MUTEX_PARENT);
	dentry = lookup_in_locked_dir(&last, path->dentry, lookup_flags | LOOKUP_CREATE | LOOKUP_EXCL);
	if (IS_ERR(dentry))
		goto unlock;

	error = -EEXIST;
	if (d_is_positive(dentry))
		goto fail;

	// A trailing slash promises a directory: anything else created there would break it.
	if (unlikely(!is_dir && last.name[last.len])) {
		// last.name still points into the whole path, so the byte after the component tells how it
		// ended. For "a/b/" the component is "b" with length 1 and name[1] is '/'; for "a/b" it is
		// the terminator.
		error = -ENOENT;
		goto fail;
	}
	if (unlikely(err2)) {
		error = err2;
		goto fail;
	}
	putname(name);
	return dentry;
fail:
	dput(dentry);
	dentry = (struct dentry *)ERR_PTR(error);
unlock:
	inode_unlock(path->dentry->d_inode);
	// A non-zero err2 means that write access was never granted, so there is none to give back.
	if (!err2)
		mnt_drop_write(path->mnt);
out:
	path_put(path);
	putname(name);
	return dentry;
}

struct dentry *kern_path_create(int dfd, const char *pathname, struct path *path, unsigned int lookup_flags)
{
	return path_create_prepare(dfd, getname_kernel(pathname), path, lookup_flags);
}

void done_path_create(struct path *path, struct dentry *dentry)
{
	// The path goes last, because the unlock and the dropping of write access still reach through
	// it.
	dput(dentry);
	inode_unlock(path->dentry->d_inode);
	mnt_drop_write(path->mnt);
	path_put(path);
}

struct dentry *user_path_create(int dfd, const char __user *pathname, struct path *path, unsigned int lookup_flags)
{
	return path_create_prepare(dfd, getname(pathname), path, lookup_flags);
}

// LOOKUP_REVAL in the flags marks the second pass, so a handle that is stale again is reported
// instead of being tried without end.
static bool retry_estale(long error, unsigned int flags) { return error == -ESTALE && !(flags & LOOKUP_REVAL); }

/* ---- the system-call bodies ---- */

static int may_mknod(umode_t mode)
{
	// Only types that do_mknodat has a case for get through. Its switch has no default, and
	// another type would leave error at 0 with nothing made.
	switch (mode & S_IFMT) {
	case S_IFREG:
	case S_IFCHR:
	case S_IFBLK:
	case S_IFIFO:
	case S_IFSOCK:
	case 0: /* zero mode translates to S_IFREG */
		return 0;
	case S_IFDIR:
		return -EPERM;
	default:
		return -EINVAL;
	}
}

long do_mknodat(int dfd, const char __user *filename, umode_t mode, unsigned int dev)
{
	struct dentry *dentry;
	struct path path;
	int error;
	unsigned int lookup_flags = 0;

	error = may_mknod(mode);
	if (error)
		return error;
retry:
	dentry = user_path_create(dfd, filename, &path, lookup_flags);
	if (IS_ERR(dentry))
		return PTR_ERR(dentry);

	// Where the directory supports POSIX ACLs, a default ACL may take the place of the umask, so
	// the decision is left to the file system. Applying the mask again on a retry changes nothing.
	if (!IS_POSIXACL(path.dentry->d_inode))
		mode &= ~current_umask();
	switch (mode & S_IFMT) {
	case 0:
	case S_IFREG:
		error = vfs_create(path.dentry->d_inode, dentry, mode, true);
		break;
	case S_IFCHR:
	case S_IFBLK:
		error = vfs_mknod(path.dentry->d_inode, dentry, mode, new_decode_dev(dev));
		break;
	case S_IFIFO:
	case S_IFSOCK:
		// The device number is meaningless for these types, so whatever the caller passed is
		// replaced by 0.
		error = vfs_mknod(path.dentry->d_inode, dentry, mode, 0);
		break;
	}
	done_path_create(&path, dentry);
	if (retry_estale(error, lookup_flags)) {
		lookup_flags |= LOOKUP_REVAL;
		goto retry;
	}
	return error;
}

long do_mkdirat(int dfd, const char __user *pathname, umode_t mode)
{
	struct dentry *dentry;
	struct path path;
	int error;
	// The directory marker is what lets path_create_prepare accept a trailing slash, as in "new/".
	unsigned int lookup_flags = LOOKUP_DIRECTORY;

retry:
	dentry = user_path_create(dfd, pathname, &path, lookup_flags);
	if (IS_ERR(dentry))
		return PTR_ERR(dentry);
	if (!IS_POSIXACL(path.dentry->d_inode))
		mode &= ~current_umask();
	error = vfs_mkdir(path.dentry->d_inode, dentry, mode);
	done_path_create(&path, dentry);
	if (retry_estale(error, lookup_flags)) {
		lookup_flags |= LOOKUP_REVAL;
		goto retry;
	}
	return error;
}

long do_rmdir(int dfd, const char __user *pathname)
{
	int error = 0;
	struct filename *name;
	struct dentry *dentry;
	struct path path;
	struct qstr last;
	int type;
	unsigned int lookup_flags = 0;
retry:
	// The name is read from user space again on each pass, because exit1 has released the previous
	// copy.
	name = filename_parent_lookup(dfd, getname(pathname), lookup_flags, &path, &last, &type);
	if (IS_ERR(name))
		return PTR_ERR(name);

	// These forms are not entries that can be removed. A path ending in ".." names a directory
	// that still holds the one it was reached through, hence -ENOTEMPTY.
	switch (type) {
	case LAST_DOTDOT:
		error = -ENOTEMPTY;
		goto exit1;
	case LAST_DOT:
		error = -EINVAL;
		goto exit1;
	case LAST_ROOT:
		error = -EBUSY;
		goto exit1;
	}

	error = mnt_want_write(path.mnt);
	if (error)
		goto exit1;

	// Write access was taken first because it may have to wait for a frozen file system, and
	// waiting with the directory locked would hold up others who need it.
	inode_lock_nested(path.dentry->d_inode, I_MUTEX_PARENT);
	dentry = lookup_in_locked_dir(&last, path.dentry, lookup_flags);
	error = (int)PTR_ERR(dentry);
	if (IS_ERR(dentry))
		goto exit2;
	if (!dentry->d_inode) {
		error = -ENOENT;
		goto exit3;
	}
	error = vfs_rmdir(path.dentry->d_inode, dentry);
exit3:
	dput(dentry);
exit2:
	inode_unlock(path.dentry->d_inode);
	mnt_drop_write(path.mnt);
exit1:
	path_put(&path);
	putname(name);
	if (retry_estale(error, lookup_flags)) {
		lookup_flags |= LOOKUP_REVAL;
		goto retry;
	}
	return error;
}

long do_unlinkat(int dfd, struct filename *name)
{
	// Takes over name: it is kept across a retry and released at the end, and after a failed
	// parent lookup it is no longer this function's to release.
	int error;
	struct dentry *dentry;
	struct path path;
	struct qstr last;
	int type;
	struct inode *inode = NULL;
	struct inode *delegated_inode = NULL;
	unsigned int lookup_flags = 0;
retry:
	name = filename_parent_lookup(dfd, name, lookup_flags, &path, &last, &type);
	if (IS_ERR(name))
		return PTR_ERR(name);

	error = -EISDIR;
	if (type != LAST_NORM)
		goto exit1;

	error = mnt_want_write(path.mnt);
	if (error)
		goto exit1;
retry_deleg:
	inode_lock_nested(path.dentry->d_inode, I_MUTEX_PARENT);
	dentry = lookup_in_locked_dir(&last, path.dentry, lookup_flags);
	// For a valid dentry this value means nothing; each branch below sets error anew.
	error = (int)PTR_ERR(dentry);
	if (!IS_ERR(dentry)) {
		// A trailing slash asks for a directory, which unlink never removes.
		if (last.name[last.len] || d_is_negative(dentry)) {
			if (d_is_negative(dentry))
				error = -ENOENT;
			else if (d_is_dir(dentry))
				error = -EISDIR;
			else
				error = -ENOTDIR;
		} else {
			inode = dentry->d_inode;
			ihold(inode);
			error = vfs_unlink(path.dentry->d_inode, dentry, &delegated_inode);
		}
		dput(dentry);
	}
	inode_unlock(path.dentry->d_inode);
	// The last reference of a removed file goes outside the directory lock: freeing a large
	// file there would hold every lookup in the directory up.
	if (inode)
		iput(inode);
	inode = NULL;
	// The directory is unlocked by now, so the wait blocks nobody there. The name may have changed
	// hands meanwhile, so the retry looks it up again, while the resolved parent and the write
	// access are kept.
	if (delegated_inode) {
		error = break_deleg_wait(&delegated_inode);
		if (!error)
			goto retry_deleg;
	}
	mnt_drop_write(path.mnt);
exit1:
	path_put(&path);
	if (retry_estale(error, lookup_flags)) {
		lookup_flags |= LOOKUP_REVAL;
		inode = NULL;
		goto retry;
	}
	putname(name);
	return error;
}

long do_symlinkat(const char __user *oldname, int newdfd, const char __user *newname)
{
	int error;
	struct filename *from;
	struct dentry *dentry;
	struct path path;
	unsigned int lookup_flags = 0;

	// The link text is read once, before the loop. Only the place where the link goes is resolved
	// again on a stale handle.
	from = getname(oldname);
	if (IS_ERR(from))
		return PTR_ERR(from);
retry:
	dentry = user_path_create(newdfd, newname, &path, lookup_flags);
	error = (int)PTR_ERR(dentry);
	if (IS_ERR(dentry))
		goto out_putname;
	error = vfs_symlink(path.dentry->d_inode, dentry, from->name);
	done_path_create(&path, dentry);
	if (retry_estale(error, lookup_flags)) {
		lookup_flags |= LOOKUP_REVAL;
		goto retry;
	}
out_putname:
	putname(from);
	return error;
}

// Whether the caller may give the file behind link a new name: only files it could have
// written to itself, or owns, unless the protection is off.
static int link_may_create(struct path *link)
{
	struct inode *inode = link->dentry->d_inode;

	if (!uid_valid(inode->i_uid) || !gid_valid(inode->i_gid))
		return -EOVERFLOW;
	if (!sysctl_protected_hardlinks)
		return 0;
	// Set-group-id counts only together with group execute: 02755 is a set-id program, 02644 is
	// not.
	umode_t mode = inode->i_mode;
	// A set-id program or one the caller cannot read and write is no safe source.
	bool safe = S_ISREG(mode) && !(mode & S_ISUID) && !((mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)) &&
		    inode_permission(inode, MAY_READ | MAY_WRITE) == 0;
	if (safe || inode_owner_or_capable(inode))
		return 0;
	return -EPERM;
}

long do_linkat(int olddfd, const char __user *oldname, int newdfd, const char __user *newname, int flags)
{
	struct dentry *new_dentry;
	struct path old_path, new_path;
	struct inode *delegated_inode = NULL;
	int how = 0;
	int error;

	if ((flags & ~(AT_SYMLINK_FOLLOW | AT_EMPTY_PATH)) != 0)
		return -EINVAL;
	// Naming a file by its descriptor alone lets one give a name to a file one was only
	// handed open: that takes the privilege to read any directory.
	if (flags & AT_EMPTY_PATH) {
		if (!capable(CAP_DAC_READ_SEARCH))
			return -ENOENT;
		how = LOOKUP_EMPTY;
	}
	// Without this flag a final symbolic link is not followed, and the new name is given to the
	// link itself.
	if (flags & AT_SYMLINK_FOLLOW)
		how |= LOOKUP_FOLLOW;
retry:
	error = user_path_at(olddfd, oldname, how, &old_path);
	if (error)
		return error;

	// Only revalidation is passed on, since following links and empty names concern the source
	// alone.
	new_dentry = user_path_create(newdfd, newname, &new_path, (how & LOOKUP_REVAL));
	error = (int)PTR_ERR(new_dentry);
	if (IS_ERR(new_dentry))
		goto out;

	error = -EXDEV;
	// Mounts are compared, not super blocks, so two bind mounts of one file system also give
	// -EXDEV.
	if (old_path.mnt != new_path.mnt)
		goto out_dput;
	error = link_may_create(&old_path);
	if (unlikely(error))
		goto out_dput;
	error = vfs_link(old_path.dentry, new_path.dentry->d_inode, new_dentry, &delegated_inode);
out_dput:
	done_path_create(&new_path, new_dentry);
	if (delegated_inode) {
		error = break_deleg_wait(&delegated_inode);
		if (!error) {
			// done_path_create has already let the new parent go, so the whole call starts over,
			// and the source path must be released before it is resolved again.
			path_put(&old_path);
			goto retry;
		}
	}
	if (retry_estale(error, how)) {
		path_put(&old_path);
		how |= LOOKUP_REVAL;
		goto retry;
	}
out:
	path_put(&old_path);
	return error;
}

long do_renameat2(int olddfd, const char __user *oldname, int newdfd, const char __user *newname,
		  unsigned int flags)
{
	struct dentry *old_dentry, *new_dentry;
	struct dentry *trap;
	struct path old_path, new_path;
	struct qstr old_last, new_last;
	int old_type, new_type;
	struct inode *delegated_inode = NULL;
	struct filename *from;
	struct filename *to;
	unsigned int lookup_flags = 0, target_flags = LOOKUP_RENAME_TARGET;
	bool should_retry = false;
	int error;

	if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE | RENAME_WHITEOUT))
		return -EINVAL;
	// An exchange needs a target that exists and leaves no name vacant, which contradicts both
	// other flags.
	if ((flags & (RENAME_NOREPLACE | RENAME_WHITEOUT)) && (flags & RENAME_EXCHANGE))
		return -EINVAL;
	if ((flags & RENAME_WHITEOUT) && !capable(CAP_MKNOD))
		return -EPERM;
	if (flags & RENAME_EXCHANGE)
		target_flags = 0;

retry:
	from = filename_parent_lookup(olddfd, getname(oldname), lookup_flags, &old_path, &old_last, &old_type);
	if (IS_ERR(from)) {
		error = (int)PTR_ERR(from);
		goto exit;
	}
	to = filename_parent_lookup(newdfd, getname(newname), lookup_flags, &new_path, &new_last, &new_type);
	if (IS_ERR(to)) {
		error = (int)PTR_ERR(to);
		goto exit1;
	}

	error = -EXDEV;
	if (old_path.mnt != new_path.mnt)
		goto exit2;
	error = -EBUSY;
	if (old_type != LAST_NORM)
		goto exit2;
	// "." and ".." exist, so a caller who asked not to replace anything hears -EEXIST rather than
	// -EBUSY.
	if (flags & RENAME_NOREPLACE)
		error = -EEXIST;
	if (new_type != LAST_NORM)
		goto exit2;

	error = mnt_want_write(old_path.mnt);
	if (error)
		goto exit2;

retry_deleg:
	// Both names are looked up after this, so neither can change before vfs_rename acts. One write
	// access is enough, because both parents were found to be on the same mount.
	trap = lock_rename(new_path.dentry, old_path.dentry);

	old_dentry = lookup_in_locked_dir(&old_last, old_path.dentry, lookup_flags);
	error = (int)PTR_ERR(old_dentry);
	if (IS_ERR(old_dentry))
		goto exit3;
	error = -ENOENT;
	if (d_is_negative(old_dentry))
		goto exit4;
	new_dentry = lookup_in_locked_dir(&new_last, new_path.dentry, lookup_flags | target_flags);
	error = (int)PTR_ERR(new_dentry);
	if (IS_ERR(new_dentry))
		goto exit4;
	error = -EEXIST;
	if ((flags & RENAME_NOREPLACE) && d_is_positive(new_dentry))
		goto exit5;
	if (flags & RENAME_EXCHANGE) {
		error = -ENOENT;
		if (d_is_negative(new_dentry))
			goto exit5;
		if (!d_is_dir(new_dentry)) {
			error = -ENOTDIR;
			if (new_last.name[new_last.len])
				goto exit5;
		}
	}
	// A trailing slash on either name promises a directory.
	if (!d_is_dir(old_dentry)) {
		error = -ENOTDIR;
		if (old_last.name[old_last.len])
			goto exit5;
		if (!(flags & RENAME_EXCHANGE) && new_last.name[new_last.len])
			goto exit5;
	}
	// The source is an ancestor of the target: a directory cannot move into itself.
	error = -EINVAL;
	if (old_dentry == trap)
		goto exit5;
	// The target is an ancestor of the source: it is not empty.
	if (!(flags & RENAME_EXCHANGE))
		error = -ENOTEMPTY;
	// For an exchange error is still -EINVAL, since swapping would put the upper directory inside
	// itself. For a plain rename of /a/b/c/x onto /a/b the trap is /a/b, which holds at least c.
	if (new_dentry == trap)
		goto exit5;
	error = vfs_rename(old_path.dentry->d_inode, old_dentry, new_path.dentry->d_inode, new_dentry,
			   &delegated_inode, flags);
exit5:
	dput(new_dentry);
exit4:
	dput(old_dentry);
exit3:
	unlock_rename(new_path.dentry, old_path.dentry);
	if (delegated_inode) {
		error = break_deleg_wait(&delegated_inode);
		if (!error)
			goto retry_deleg;
	}
	mnt_drop_write(old_path.mnt);
exit2:
	// Only remembered here, because both paths and both names have to be released before the new
	// pass fetches them again.
	if (retry_estale(error, lookup_flags))
		should_retry = true;
	path_put(&new_path);
	putname(to);
exit1:
	path_put(&old_path);
	putname(from);
	if (should_retry) {
		should_retry = false;
		lookup_flags |= LOOKUP_REVAL;
		goto retry;
	}
exit:
	return error;
}

SYSCALL_DEFINE4(mknodat, int, dfd, const char __user *, filename, umode_t, mode, unsigned int, dev)
{
	return do_mknodat(dfd, filename, mode, dev);
}
SYSCALL_DEFINE3(mkdirat, int, dfd, const char __user *, pathname, umode_t, mode)
{
	return do_mkdirat(dfd, pathname, mode);
}
SYSCALL_DEFINE3(unlinkat, int, dfd, const char __user *, pathname, int, flag)
{
	if ((flag & ~AT_REMOVEDIR) != 0)
		return -EINVAL;
	if (flag & AT_REMOVEDIR)
		return do_rmdir(dfd, pathname);
	return do_unlinkat(dfd, getname(pathname));
}
SYSCALL_DEFINE3(symlinkat, const char __user *, oldname, int, newdfd, const char __user *, newname)
{
	return do_symlinkat(oldname, newdfd, newname);
}
SYSCALL_DEFINE5(linkat, int, olddfd, const char __user *, oldname, int, newdfd, const char __user *, newname, int,
		flags)
{
	return do_linkat(olddfd, oldname, newdfd, newname, flags);
}
SYSCALL_DEFINE4(renameat, int, olddfd, const char __user *, oldname, int, newdfd, const char __user *, newname)
{
	return do_renameat2(olddfd, oldname, newdfd, newname, 0);
}
SYSCALL_DEFINE5(renameat2, int, olddfd, const char __user *, oldname, int, newdfd, const char __user *, newname,
		unsigned int, flags)
{
	return do_renameat2(olddfd, oldname, newdfd, newname, flags);
}

// The old forms, which only 32-bit programs have: the bodies above from the working directory.
COMPAT_SYSCALL_DEFINE3(mknod, const char __user *, filename, umode_t, mode, unsigned int, dev)
{
	return do_mknodat(AT_FDCWD, filename, mode, dev);
}
COMPAT_SYSCALL_DEFINE2(mkdir, const char __user *, pathname, umode_t, mode)
{
	return do_mkdirat(AT_FDCWD, pathname, mode);
}
COMPAT_SYSCALL_DEFINE1(rmdir, const char __user *, pathname) { return do_rmdir(AT_FDCWD, pathname); }
COMPAT_SYSCALL_DEFINE1(unlink, const char __user *, pathname) { return do_unlinkat(AT_FDCWD, getname(pathname)); }
COMPAT_SYSCALL_DEFINE2(symlink, const char __user *, oldname, const char __user *, newname)
{
	return do_symlinkat(oldname, AT_FDCWD, newname);
}
COMPAT_SYSCALL_DEFINE2(link, const char __user *, oldname, const char __user *, newname)
{
	return do_linkat(AT_FDCWD, oldname, AT_FDCWD, newname, 0);
}
COMPAT_SYSCALL_DEFINE2(rename, const char __user *, oldname, const char __user *, newname)
{
	return do_renameat2(AT_FDCWD, oldname, AT_FDCWD, newname, 0);
}

/* ---- symbolic-link bodies ---- */

int readlink_copy(char __user *buffer, int buflen, const char *link)
{
	// An error pointer is accepted in place of the text and comes back as its code, which lets
	// page_readlink pass on the result of page_get_link untested.
	int len = (int)PTR_ERR(link);
	if (IS_ERR(link))
		return len;
	len = (int)strlen(link);
	// A body that is too long is cut without an error, and no terminator is copied: "abcdef" with
	// a buffer of 4 stores "abcd" and returns 4.
	if (len > buflen)
		len = buflen;
	if (copy_to_user(buffer, link, (unsigned long)len))
		len = -EFAULT;
	return len;
}

int vfs_readlink(struct dentry *dentry, char __user *buffer, int buflen)
{
	struct inode *inode = d_inode(dentry);
	DEFINE_DELAYED_CALL(done);
	const char *link;
	int res;

	// The flag remembers that this inode is a symbolic link without a readlink method of its own,
	// so later calls skip both tests.
	if (unlikely(!(inode->i_opflags & IOP_DEFAULT_READLINK))) {
		if (unlikely(inode->i_op->readlink))
			return inode->i_op->readlink(dentry, buffer, buflen);
		if (!d_is_symlink(dentry))
			return -EINVAL;
		spin_lock(&inode->i_lock);
		inode->i_opflags |= IOP_DEFAULT_READLINK;
		spin_unlock(&inode->i_lock);
	}

	// A body already in memory needs no release, and done then stays empty. Otherwise get_link may
	// leave a release in done, which must not run until the text has been copied out.
	link = READ_ONCE(inode->i_link);
	if (!link) {
		link = inode->i_op->get_link(dentry, inode, &done);
		if (IS_ERR(link))
			return (int)PTR_ERR(link);
	}
	res = readlink_copy(buffer, buflen, link);
	do_delayed_call(&done);
	return res;
}

const char *vfs_get_link(struct dentry *dentry, struct delayed_call *done)
{
	const char *res = (const char *)ERR_PTR(-EINVAL);
	struct inode *inode = d_inode(dentry);

	if (d_is_symlink(dentry)) {
		// ERR_PTR(0) is NULL, so a NULL result means that the hook allowed the read. The caller
		// has to run done when it has finished with the text.
		res = (const char *)ERR_PTR(security_inode_readlink(dentry));
		if (!res)
			res = inode->i_op->get_link(dentry, inode, done);
	}
	return res;
}

// Symlink bodies kept in page 0 of the inode's page cache, as in-memory file systems keep
// them: written once through the mapping's write pair, read back as a page of text.
static void page_put_link(void *arg) { put_page(static_cast<struct page *>(arg)); }

const char *page_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *callback)
{
	struct address_space *mapping = inode->i_mapping;
	struct page *page;

	if (!dentry) {
		// Under RCU only a page already there and read will do.
		page = find_get_page(mapping, 0);
		// -ECHILD tells the path walk to leave RCU mode and come back with a dentry, when reading
		// the page may sleep.
		if (!page)
			return (const char *)ERR_PTR(-ECHILD);
		if (!PageUptodate(page)) {
			put_page(page);
			return (const char *)ERR_PTR(-ECHILD);
		}
	} else {
		page = read_mapping_page(mapping, 0, NULL);
		if (IS_ERR(page))
			return (const char *)page;
	}
	// The page reference passes to the callback, so the returned text is valid until the caller
	// runs it.
	set_delayed_call(callback, page_put_link, page);
	char *kaddr = static_cast<char *>(page_address(page));
	loff_t len = i_size_read(inode);
	// The stored body has no terminator, so one is put after it. A size of 5 writes byte 5; with
	// pages of 4096, a size of 4096 or more writes byte 4095, so the index stays inside the page.
	kaddr[len < PAGE_SIZE - 1 ? len : PAGE_SIZE - 1] = '\0';
	return kaddr;
}

int page_readlink(struct dentry *dentry, char __user *buffer, int buflen)
{
	DEFINE_DELAYED_CALL(done);
	int res = readlink_copy(buffer, buflen, page_get_link(dentry, d_inode(dentry), &done));
	do_delayed_call(&done);
	return res;
}

// len counts the terminator, which is not stored.
int __page_symlink(struct inode *inode, const char *symname, int len, int nofs)
{
	struct address_space *mapping = inode->i_mapping;
	unsigned int flags = nofs ? AOP_FLAG_NOFS : 0;
	int err;

	for (;;) {
		struct page *page;
		void *fsdata;
		// For "hello" len is 6 and 5 bytes are written. The length of the body is afterwards known
		// from the inode's size, which page_get_link uses.
		err = pagecache_write_begin(NULL, mapping, 0, (unsigned)len - 1, flags, &page, &fsdata);
		if (err)
			return err;
		memcpy(page_address(page), symname, (size_t)len - 1);
		err = pagecache_write_end(NULL, mapping, 0, (unsigned)len - 1, (unsigned)len - 1, page, fsdata);
		if (err < 0)
			return err;
		// A short write is not continued where it stopped: the loop writes the whole body again
		// from offset 0.
		if (err == len - 1)
			break;
	}
	mark_inode_dirty(inode);
	return 0;
}

int page_symlink(struct inode *inode, const char *symname, int len)
{
	// If the mapping's allocation mask lacks __GFP_FS, the write must not allocate in a way that
	// could call back into the file system, so nofs is set.
	return __page_symlink(inode, symname, len, !mapping_gfp_constraint(inode->i_mapping, __GFP_FS));
}

const struct inode_operations page_symlink_inode_operations = {
	.get_link = page_get_link,
};
