/* PLACEHOLDER for the file-event notification service, until it lands (that work replaces
 * this header with the real one under the same names): no watcher can be registered yet,
 * so every event reaches nobody and the senders are empty. */
#ifndef OMBRI_FSNOTIFY_H
#define OMBRI_FSNOTIFY_H

#include <ombri/dcache.h>
#include <ombri/fs.h>

struct file;
struct path;
struct inode;
struct dentry;

#define FS_ACCESS 0x00000001
#define FS_MODIFY 0x00000002
#define FS_CLOSE_WRITE 0x00000008
#define FS_CLOSE_NOWRITE 0x00000010
#define FS_OPEN 0x00000020
#define FS_CREATE 0x00000100
#define FS_OPEN_EXEC 0x00001000
#define FS_EVENT_ON_CHILD 0x08000000
#define FS_ISDIR 0x40000000

#define FSNOTIFY_EVENT_INODE 2

static inline int fsnotify(struct inode *, u32, const void *, int, const struct qstr *, u32) { return 0; }

static inline void fsnotify_open(struct file *) {}
static inline void fsnotify_close(struct file *) {}
static inline void fsnotify_access(struct file *) {}
static inline void fsnotify_modify(struct file *) {}
static inline void fsnotify_create(struct inode *, struct dentry *) {}
static inline void fsnotify_change(struct dentry *, unsigned int) {}
static inline void fsnotify_mkdir(struct inode *, struct dentry *) {}
static inline void fsnotify_rmdir(struct inode *, struct dentry *) {}
static inline void fsnotify_unlink(struct inode *, struct dentry *) {}
static inline void fsnotify_link(struct inode *, struct inode *, struct dentry *) {}
static inline void fsnotify_link_count(struct inode *) {}
static inline void fsnotify_move(struct inode *, struct inode *, const struct qstr *, int, struct inode *,
				 struct dentry *)
{
}
static inline void fsnotify_xattr(struct dentry *) {}
static inline void fsnotify_nameremove(struct dentry *, int) {}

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
