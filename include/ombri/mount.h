/* Mounts: the public face of a mount (vfsmount) and what the rest of the kernel may do with
 * one: take and drop references, ask for write access, create mounts for kernel use. The
 * full mount record and the tree operations live with the VFS (fs/mount_internal.h). */
#ifndef OMBRI_MOUNT_H
#define OMBRI_MOUNT_H

#include <ombri/types.h>
#include <ombri/path.h>

#ifndef __user
#define __user
#endif

struct dentry;
struct super_block;
struct file_system_type;
struct fs_context;
struct file;

#define MNT_NOSUID 0x01
#define MNT_NODEV 0x02
#define MNT_NOEXEC 0x04
#define MNT_NOATIME 0x08
#define MNT_NODIRATIME 0x10
#define MNT_RELATIME 0x20
#define MNT_READONLY 0x40
#define MNT_SHRINKABLE 0x100
#define MNT_WRITE_HOLD 0x200
#define MNT_SHARED 0x1000
#define MNT_UNBINDABLE 0x2000
#define MNT_INTERNAL 0x4000
#define MNT_LOCK_ATIME 0x40000
#define MNT_LOCK_NOEXEC 0x80000
#define MNT_LOCK_NOSUID 0x100000
#define MNT_LOCK_NODEV 0x200000
#define MNT_LOCK_READONLY 0x400000
#define MNT_LOCKED 0x800000
#define MNT_DOOMED 0x1000000
#define MNT_SYNC_UMOUNT 0x2000000
#define MNT_MARKED 0x4000000
#define MNT_UMOUNT 0x8000000

#define MNT_USER_SETTABLE_MASK 0x7F
#define MNT_ATIME_MASK (MNT_NOATIME | MNT_NODIRATIME | MNT_RELATIME)
#define MNT_INTERNAL_FLAGS (MNT_SHARED | MNT_WRITE_HOLD | MNT_INTERNAL | MNT_DOOMED | MNT_SYNC_UMOUNT | MNT_MARKED)
static_assert(MNT_ATIME_MASK == 0x38, "atime group");
static_assert(MNT_INTERNAL_FLAGS == 0x7005200, "internal group");

struct vfsmount {
	struct dentry *mnt_root;
	struct super_block *mnt_sb;
	int mnt_flags;
	u64 reserved[4];
	void *data; /* the file system's per-mount data, or null */
};

__BEGIN_DECLS
extern int sysctl_mount_max;

bool __mnt_is_readonly(struct vfsmount *mnt);
int __must_check __mnt_want_write(struct vfsmount *mnt);
int __must_check mnt_want_write(struct vfsmount *mnt);
int __must_check mnt_clone_write(struct vfsmount *mnt);
void __mnt_drop_write(struct vfsmount *mnt);
void mnt_drop_write(struct vfsmount *mnt);
int mounts_prepare_readonly_remount(struct super_block *sb);

struct vfsmount *mntget(struct vfsmount *mnt);
void mntput(struct vfsmount *mnt);
struct vfsmount *mount_lookup_child(const struct path *path);
bool path_is_mountpoint(const struct path *path);
bool mount_is_local_mountpoint(struct dentry *dentry);
bool path_is_under(const struct path *path1, const struct path *path2);
bool current_chrooted(void);
/* The mounts at and below a path as a private copy, walked by iterate_mounts. */
struct vfsmount *collect_mounts(const struct path *path);
void drop_collected_mounts(struct vfsmount *mnt);
int iterate_mounts(int (*f)(struct vfsmount *mnt, void *arg), void *arg, struct vfsmount *root);

struct vfsmount *vfs_create_mount(struct fs_context *fc);
struct vfsmount *fc_mount(struct fs_context *fc);
struct vfsmount *vfs_kern_mount(struct file_system_type *type, int flags, const char *name, void *data);
struct vfsmount *vfs_submount(const struct dentry *mountpoint, struct file_system_type *type,
			      const char *name, void *data);
struct vfsmount *kern_mount(struct file_system_type *type);
void kern_unmount(struct vfsmount *mnt);
struct vfsmount *mnt_clone_internal(const struct path *path);
struct vfsmount *clone_private_mount(const struct path *path);

int may_umount_tree(struct vfsmount *mnt);
int may_umount(struct vfsmount *mnt);
bool mnt_may_suid(struct vfsmount *mnt);
bool mount_is_ours(struct vfsmount *mnt);
void mount_detach_at(struct dentry *dentry);

void mnt_set_expiry(struct vfsmount *mnt, struct list_head *expiry_list);
void mark_mounts_for_expiry(struct list_head *mounts);
int mount_finish_automount(struct vfsmount *mnt, struct path *path);

/* The bodies of the mount calls, for the kernel's own callers. */
long do_mount(const char *dev_name, const char __user *dir_name, const char *type_page, unsigned long flags,
	      void *data_page);
long ksys_mount(const char __user *dev_name, const char __user *dir_name, const char __user *type,
		unsigned long flags, void __user *data);
long ksys_umount(const char __user *name, int flags);
long sys_pivot_root(const char __user *new_root, const char __user *put_old);
void *copy_mount_options(const void __user *data);
/* A mount argument string from user memory (null stays null), or an ERR_PTR. */
char *copy_mount_string(const void __user *data);
/* Widens a 32-bit NFS4 version-1 binary option record in its page to the 64-bit layout. */
void compat_nfs4_mount_data_convert(void *page);

/* Start-up: the mount caches and the initial name space with its "rootfs" mount. */
void mnt_init(void);
__END_DECLS

#endif
