/* PLACEHOLDER for the file-change notification service (inotify, fanotify and their marks),
 * until its issue lands and replaces this header with the real one. No watcher can exist
 * yet, so every event has nobody to reach: each call below is the complete answer for a
 * system without marks, and callers already call them where the events arise. */
#ifndef OMBRI_FSNOTIFY_H
#define OMBRI_FSNOTIFY_H

#include <ombri/dcache.h>
#include <ombri/fs.h>

struct dentry;
struct inode;
struct name_snapshot;

static inline void fsnotify_create(struct inode *dir, struct dentry *dentry) {}
static inline void fsnotify_mkdir(struct inode *dir, struct dentry *dentry) {}
static inline void fsnotify_link(struct inode *dir, struct inode *inode, struct dentry *new_dentry) {}
static inline void fsnotify_link_count(struct inode *inode) {}
static inline void fsnotify_move(struct inode *old_dir, struct inode *new_dir, const struct qstr *old_name,
				 int isdir, struct inode *target, struct dentry *moved)
{
}
static inline void fsnotify_change(struct dentry *dentry, unsigned int ia_valid) {}
static inline void fsnotify_xattr(struct dentry *dentry) {}
static inline void fsnotify_nameremove(struct dentry *dentry, int isdir) {}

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
