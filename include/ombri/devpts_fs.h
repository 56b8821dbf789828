/* Devpts: the file system of pseudo-terminal slave nodes. Every mount is an instance with
 * its own numbers, its own "ptmx" node and its own options; the pty driver finds the
 * instance behind an opened ptmx, takes a number in it and makes the slave's node. */
#ifndef OMBRI_DEVPTS_FS_H
#define OMBRI_DEVPTS_FS_H

#include <ombri/idr.h>
#include <ombri/types.h>
#include <ombri/uidgid.h>

#define DEVPTS_SUPER_MAGIC 0x1cd1
#define DEVPTS_DEFAULT_MODE 0600
/* ptmx is 000 by default: a new instance's ptmx is for whoever chmods it. */
#define DEVPTS_DEFAULT_PTMX_MODE 0000
#define PTMX_MINOR 2

#define NR_UNIX98_PTY_DEFAULT 4096
#define NR_UNIX98_PTY_RESERVE 1024
#define NR_UNIX98_PTY_MAX (1 << 20)

struct dentry;
struct file;
struct super_block;
struct vfsmount;

struct devpts_options {
	int setuid;
	int setgid;
	kuid_t uid;
	kgid_t gid;
	umode_t mode;
	umode_t ptmxmode;
	int reserve;
	int max;
};

struct pts_fs_info {
	struct ida allocated_ptys;
	struct devpts_options mount_opts;
	struct super_block *sb;
	struct dentry *ptmx_dentry;
};

__BEGIN_DECLS
struct pts_fs_info *devpts_acquire(struct file *filp);
void devpts_release(struct pts_fs_info *fsi);
struct vfsmount *devpts_mntget(struct file *filp, struct pts_fs_info *fsi);
int devpts_new_index(struct pts_fs_info *fsi);
void devpts_kill_index(struct pts_fs_info *fsi, int idx);
struct dentry *devpts_pty_new(struct pts_fs_info *fsi, int index, void *priv);
void *devpts_get_priv(struct dentry *dentry);
void devpts_pty_kill(struct dentry *dentry);
int devpts_fs_init(void);

/* The system-wide limits, kernel/pty in sysctl. */
extern int pty_limit;
extern int pty_reserve;
__END_DECLS

#endif
