/* Path-name lookup: copying names in, walking them to a path, and the one-component
 * lookups that directory operations build on. */
#ifndef OMBRI_NAMEI_H
#define OMBRI_NAMEI_H

#include <ombri/dcache.h>
#include <ombri/fs.h>
#include <ombri/path.h>
#include <ombri/types.h>

struct inode;
struct audit_names;

#ifndef __user
#define __user
#endif

/* Each flag is a single bit, so any set of them can be ORed into one flags argument. The sixteen
   values fill bits 0 to 15 with no gap, so a new flag has to start at 0x10000, which still fits
   the u32 in nameidata. */
#define LOOKUP_FOLLOW 0x0001
#define LOOKUP_DIRECTORY 0x0002
#define LOOKUP_AUTOMOUNT 0x0004
#define LOOKUP_ROOT_GRABBED 0x0008
#define LOOKUP_PARENT 0x0010
#define LOOKUP_REVAL 0x0020
#define LOOKUP_RCU 0x0040
#define LOOKUP_NO_REVAL 0x0080
#define LOOKUP_OPEN 0x0100
#define LOOKUP_CREATE 0x0200
#define LOOKUP_EXCL 0x0400
#define LOOKUP_RENAME_TARGET 0x0800
#define LOOKUP_JUMPED 0x1000
#define LOOKUP_ROOT 0x2000
#define LOOKUP_EMPTY 0x4000
#define LOOKUP_DOWN 0x8000

/* What the final component of a path turned out to be. LAST_NORM is 0, so a zeroed record reads as
   an ordinary name; code that needs a real entry name has to test for it, as "/", "." and ".."
   name no entry that could be created or removed. */
enum { LAST_NORM, LAST_ROOT, LAST_DOT, LAST_DOTDOT, LAST_BIND };

#define MAXSYMLINKS 40
/* Passed as dfd to start from the working directory. It is negative so that it cannot collide with
   a real descriptor, which is 0 or more. */
#define AT_FDCWD (-100)

/* A path name held in kernel memory together with the user pointer it came from. A short name sits
   in iname, in the same allocation as the header, so the record must not be copied by assignment:
   the flexible array would be left behind. */
struct filename {
	const char *name;
	const char __user *uptr;
	/* A plain int, not an atomic, so two CPUs must not change it at the same time. */
	int refcnt;
	struct audit_names *aname;
	const char iname[];
};
/* The text room a names-cache object leaves after the header. */
#define EMBEDDED_NAME_MAX (PATH_MAX - __builtin_offsetof(struct filename, iname))
/* On a 64-bit build the header takes 8 + 8 + 4 + 4 of padding + 8 = 32 bytes, and 4096 - 32 =
   4064. Another pointer in the header would leave 4056 and stop the build here. */
static_assert(EMBEDDED_NAME_MAX == 4064, "4063 characters and the NUL fit inline");

/* What has to be kept for a symbolic link while its target is walked: where the link is, the
   delayed call that lets go of its text, and the name to go on with afterwards. */
struct walk_link {
	struct path link;
	struct delayed_call done;
	const char *name;
	unsigned seq;
};

struct nameidata {
	struct path position;
	struct qstr last;
	struct path root;
	struct inode *position_inode;
	u32 flags;
	u32 position_seq, mount_seq;
	int last_kind;
	u32 link_depth;
	int links_followed;
	struct walk_link *link_stack;
	/* Room for two links inside the record itself; deeper nesting needs a larger array, which is
	   why the stack is reached through link_stack. While that pointer refers to this array, moving
	   or copying the record would leave it pointing into the old one. */
	struct walk_link link_inline[2];
	struct filename *fname;
	struct nameidata *outer;
	struct inode *link_target_inode;
	u32 root_seq_snap;
	int start_dfd;
};

__BEGIN_DECLS
extern int sysctl_protected_symlinks;
extern int sysctl_protected_hardlinks;
extern int sysctl_protected_fifos;
extern int sysctl_protected_regular;

struct filename *getname_flags(const char __user *filename, int flags, int *empty);
struct filename *getname(const char __user *filename);
struct filename *getname_kernel(const char *filename);
void putname(struct filename *name);
int filename_lookup(int dfd, struct filename *name, unsigned flags, struct path *path, struct path *root);
int kern_path(const char *name, unsigned int flags, struct path *path);
int vfs_path_lookup(struct dentry *dentry, struct vfsmount *mnt, const char *name, unsigned int flags,
		    struct path *path);
int user_path_at_empty(int dfd, const char __user *name, unsigned flags, struct path *path, int *empty);
struct filename *filename_parent_lookup(int dfd, struct filename *name, unsigned int flags, struct path *parent,
					struct qstr *last, int *type);
/* The entry for name's last component, in its parent (path) locked as a parent; -EINVAL
 * when that component is not an ordinary name. */
struct dentry *kern_path_locked(const char *name, struct path *path);
/* From a path to the "pts" entry beside it, across what is mounted there; -ENOENT without. */
int path_pts(struct path *path);
int kern_path_mountpoint(int dfd, const char *name, struct path *path, unsigned int flags);
int user_mountpoint_lookup(int dfd, const char __user *name, unsigned int flags, struct path *path);
/* The length is given apart from the name, so one component can be looked up in place within a
   longer string: "usr/bin" with len 3 means "usr". */
struct dentry *lookup_one_len(const char *name, struct dentry *base, int len);
struct dentry *try_lookup_one_len(const char *name, struct dentry *base, int len);
struct dentry *lookup_one_len_unlocked(const char *name, struct dentry *base, int len);
int follow_up(struct path *path);
int follow_down_one(struct path *path);
int follow_down(struct path *path);
void nd_jump_link(struct path *path);

/* Creating by path: a negative entry with its parent locked and write access held. */
struct dentry *kern_path_create(int dfd, const char *pathname, struct path *path, unsigned int lookup_flags);
struct dentry *user_path_create(int dfd, const char __user *pathname, struct path *path, unsigned int lookup_flags);
/* Ends what kern_path_create or user_path_create began. Those succeed with the parent locked and
   write access held, so each success needs this call, even if making the object then fails. */
void done_path_create(struct path *path, struct dentry *dentry);
long do_mknodat(int dfd, const char __user *filename, umode_t mode, unsigned int dev);
long do_mkdirat(int dfd, const char __user *pathname, umode_t mode);
long do_rmdir(int dfd, const char __user *pathname);
/* Takes a name already copied in, where do_rmdir takes a user pointer, so kernel code can pass one
   built by getname_kernel. */
long do_unlinkat(int dfd, struct filename *name);
long do_symlinkat(const char __user *oldname, int newdfd, const char __user *newname);
long do_linkat(int olddfd, const char __user *oldname, int newdfd, const char __user *newname, int flags);
long do_renameat2(int olddfd, const char __user *oldname, int newdfd, const char __user *newname,
		  unsigned int flags);
long sys_readlinkat(int dfd, const char __user *pathname, char __user *buf, int bufsiz);
long sys_mknodat(int dfd, const char __user *filename, umode_t mode, unsigned int dev);
long sys_mkdirat(int dfd, const char __user *pathname, umode_t mode);
long sys_unlinkat(int dfd, const char __user *pathname, int flag);
long sys_symlinkat(const char __user *oldname, int newdfd, const char __user *newname);
long sys_linkat(int olddfd, const char __user *oldname, int newdfd, const char __user *newname, int flags);
long sys_renameat2(int olddfd, const char __user *oldname, int newdfd, const char __user *newname,
		   unsigned int flags);

bool may_open_dev(const struct path *path);
struct dentry *vfs_tmpfile(struct dentry *dentry, umode_t mode, int open_flag);
int generic_permission(struct inode *inode, int mask);
int inode_permission(struct inode *inode, int mask);
__END_DECLS

static inline int user_path_at(int dfd, const char __user *name, unsigned flags, struct path *path)
{
	/* The NULL means the caller is not told whether the name was empty, so user_path_at_empty has
	   to accept a null empty pointer. */
	return user_path_at_empty(dfd, name, flags, path, NULL);
}

#endif
