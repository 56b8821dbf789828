/* The VFS's senders of file events: each hook names the event and the object, and hands
 * it to the event bus, which returns at once when nobody watches the objects involved. */
#ifndef OMBRI_FSNOTIFY_H
#define OMBRI_FSNOTIFY_H

#include <ombri/audit.h>
#include <ombri/dcache.h>
#include <ombri/fs.h>
#include <ombri/fsnotify_backend.h>
#include <ombri/path.h>

// Forwards an event on dentry to its parent when the parent watches its children.
static inline int fsnotify_parent(const struct path *path, struct dentry *dentry, u32 mask)
{
	if (!dentry)
		dentry = path->dentry;
	if (!(READ_ONCE(dentry->d_flags) & DCACHE_FSNOTIFY_PARENT_WATCHED))
		return 0;
	return __fsnotify_parent(path, dentry, mask);
}

// The parent's copy of the event, then the file's own, both with the file's path.
static inline int fsnotify_path_event(const struct path *path, u32 mask)
{
	int ret = fsnotify_parent(path, NULL, mask);
	if (ret)
		return ret;
	return fsnotify(path->dentry->d_inode, mask, path, FSNOTIFY_EVENT_PATH, NULL, 0);
}

static inline u32 fsnotify_file_isdir(const struct file *file)
{
	return S_ISDIR(file_inode(file)->i_mode) ? FS_ISDIR : 0;
}

static inline void fsnotify_file_event(struct file *file, u32 mask)
{
	if (file->f_mode & FMODE_NONOTIFY)
		return;
	(void)fsnotify_path_event(&file->f_path, mask | fsnotify_file_isdir(file));
}

// The permission events of an open (an exec's open too) and a read: a listener may refuse
// with an error, which is the answer.
static inline int fsnotify_perm(struct file *file, int mask)
{
	if (file->f_mode & FMODE_NONOTIFY)
		return 0;
	u32 fsnotify_mask;
	if (mask & MAY_OPEN) {
		fsnotify_mask = FS_OPEN_PERM;
		if (file->f_mode & FMODE_EXEC)
			fsnotify_mask |= FS_OPEN_EXEC_PERM;
	} else if (mask & MAY_READ)
		fsnotify_mask = FS_ACCESS_PERM;
	else
		return 0;
	return fsnotify_path_event(&file->f_path, fsnotify_mask | fsnotify_file_isdir(file));
}

static inline void fsnotify_open(struct file *file)
{
	u32 mask = FS_OPEN;
	if (file->f_mode & FMODE_EXEC)
		mask |= FS_OPEN_EXEC;
	struct dentry *dentry = file->f_path.dentry;
	// A stacked file system's file is reported on the lower file's path first.
	if (!(file->f_mode & FMODE_NONOTIFY) && dentry->d_op && dentry->d_op->d_canonical_path) {
		struct path lower;
		dentry->d_op->d_canonical_path(&file->f_path, &lower);
		(void)fsnotify_path_event(&lower, mask | fsnotify_file_isdir(file));
		path_put(&lower);
	}
	fsnotify_file_event(file, mask);
}

static inline void fsnotify_close(struct file *file)
{
	fsnotify_file_event(file, (file->f_mode & FMODE_WRITE) ? FS_CLOSE_WRITE : FS_CLOSE_NOWRITE);
}

static inline void fsnotify_access(struct file *file) { fsnotify_file_event(file, FS_ACCESS); }
static inline void fsnotify_modify(struct file *file) { fsnotify_file_event(file, FS_MODIFY); }

// A name event on a directory, about the inode the entry names (or nothing).
static inline void fsnotify_dirent(struct inode *dir, struct dentry *dentry, u32 mask)
{
	(void)fsnotify(dir, mask, dentry->d_inode, FSNOTIFY_EVENT_INODE, &dentry->d_name, 0);
}

// Names a call makes are noted for its audit records before anyone hears of them.
static inline void fsnotify_create(struct inode *dir, struct dentry *dentry)
{
	audit_inode_child(dir, dentry, AUDIT_TYPE_CHILD_CREATE);
	fsnotify_dirent(dir, dentry, FS_CREATE);
}
static inline void fsnotify_mkdir(struct inode *dir, struct dentry *dentry)
{
	audit_inode_child(dir, dentry, AUDIT_TYPE_CHILD_CREATE);
	fsnotify_dirent(dir, dentry, FS_CREATE | FS_ISDIR);
}

static inline void fsnotify_link_count(struct inode *inode)
{
	(void)fsnotify(inode, FS_ATTRIB, inode, FSNOTIFY_EVENT_INODE, NULL, 0);
}

static inline void fsnotify_link(struct inode *dir, struct inode *inode, struct dentry *new_dentry)
{
	fsnotify_link_count(inode);
	audit_inode_child(dir, new_dentry, AUDIT_TYPE_CHILD_CREATE);
	(void)fsnotify(dir, FS_CREATE, inode, FSNOTIFY_EVENT_INODE, &new_dentry->d_name, 0);
}

static inline void fsnotify_delete(struct inode *dir, struct inode *inode, struct dentry *dentry)
{
	u32 mask = FS_DELETE;
	if (inode && S_ISDIR(inode->i_mode))
		mask |= FS_ISDIR;
	(void)fsnotify(dir, mask, inode, FSNOTIFY_EVENT_INODE, &dentry->d_name, 0);
}

static inline void fsnotify_unlink(struct inode *dir, struct dentry *dentry)
{
	fsnotify_delete(dir, dentry->d_inode, dentry);
}

static inline void fsnotify_rmdir(struct inode *dir, struct dentry *dentry)
{
	(void)fsnotify(dir, FS_DELETE | FS_ISDIR, dentry->d_inode, FSNOTIFY_EVENT_INODE, &dentry->d_name, 0);
}

// A name left its directory (the entry is already negative or unhashed): the delete event
// goes to the parent the entry still points at.
static inline void fsnotify_nameremove(struct dentry *dentry, int isdir)
{
	struct dentry *parent = dget_parent(dentry);
	u32 mask = FS_DELETE | (isdir ? FS_ISDIR : 0);
	if (parent->d_inode)
		(void)fsnotify(parent->d_inode, mask, dentry->d_inode, FSNOTIFY_EVENT_INODE, &dentry->d_name, 0);
	dput(parent);
}

static inline void fsnotify_move(struct inode *old_dir, struct inode *new_dir, const struct qstr *old_name,
				 int isdir, struct inode *target, struct dentry *moved)
{
	struct inode *source = moved->d_inode;
	u32 fs_cookie = fsnotify_get_cookie();
	u32 old_dir_mask = FS_MOVED_FROM;
	u32 new_dir_mask = FS_MOVED_TO;
	u32 mask = FS_MOVE_SELF;
	if (old_dir == new_dir)
		old_dir_mask |= FS_DN_RENAME;
	if (isdir) {
		old_dir_mask |= FS_ISDIR;
		new_dir_mask |= FS_ISDIR;
		mask |= FS_ISDIR;
	}
	audit_inode_child(new_dir, moved, AUDIT_TYPE_CHILD_CREATE);
	(void)fsnotify(old_dir, old_dir_mask, source, FSNOTIFY_EVENT_INODE, old_name, fs_cookie);
	(void)fsnotify(new_dir, new_dir_mask, source, FSNOTIFY_EVENT_INODE, &moved->d_name, fs_cookie);
	if (target)
		fsnotify_link_count(target);
	if (source)
		(void)fsnotify(source, mask, source, FSNOTIFY_EVENT_INODE, NULL, 0);
}

// The last link of an inode went: its watchers hear it, then lose their marks.
static inline void fsnotify_inoderemove(struct inode *inode)
{
	u32 mask = FS_DELETE_SELF;
	if (S_ISDIR(inode->i_mode))
		mask |= FS_ISDIR;
	(void)fsnotify(inode, mask, inode, FSNOTIFY_EVENT_INODE, NULL, 0);
	__fsnotify_inode_delete(inode);
}

static inline void fsnotify_inode_delete(struct inode *inode) { __fsnotify_inode_delete(inode); }
static inline void fsnotify_vfsmount_delete(struct vfsmount *mnt) { __fsnotify_vfsmount_delete(mnt); }

// An event about the inode behind dentry: its parent's copy, then its own.
static inline void fsnotify_dentry_event(struct dentry *dentry, u32 mask)
{
	struct inode *inode = dentry->d_inode;
	if (S_ISDIR(inode->i_mode))
		mask |= FS_ISDIR;
	(void)fsnotify_parent(NULL, dentry, mask);
	(void)fsnotify(inode, mask, inode, FSNOTIFY_EVENT_INODE, NULL, 0);
}

static inline void fsnotify_xattr(struct dentry *dentry) { fsnotify_dentry_event(dentry, FS_ATTRIB); }

static inline void fsnotify_change(struct dentry *dentry, unsigned int ia_valid)
{
	u32 mask = 0;
	if (ia_valid & (ATTR_UID | ATTR_GID | ATTR_MODE))
		mask |= FS_ATTRIB;
	if (ia_valid & ATTR_SIZE)
		mask |= FS_MODIFY;
	// Both times together is a touch: an attribute change rather than a use.
	if ((ia_valid & ATTR_ATIME) && (ia_valid & ATTR_MTIME))
		mask |= FS_ATTRIB;
	else if (ia_valid & ATTR_ATIME)
		mask |= FS_ACCESS;
	else if (ia_valid & ATTR_MTIME)
		mask |= FS_MODIFY;
	if (mask)
		fsnotify_dentry_event(dentry, mask);
}

/* The entry leaves the cache's names (made negative, or unhashed while in use) with the
 * inode held across, so the delete event could still name it. */
static inline void d_delete_notify(struct inode *dir, struct dentry *dentry)
{
	struct inode *inode = dentry->d_inode;
	int isdir = S_ISDIR(inode->i_mode);

	ihold(inode);
	d_delete(dentry);
	fsnotify_nameremove(dentry, isdir);
	iput(inode);
}

#endif
