/* File-system statistics and the records of the statfs family. */
#ifndef OMBRI_STATFS_H
#define OMBRI_STATFS_H

#include <ombri/fs.h>
#include <ombri/types.h>

typedef struct {
	int val[2];
} __kernel_fsid_t;

/* The 64-bit record: the kernel's kstatfs as it is. */
struct statfs {
	long f_type;
	long f_bsize;
	u64 f_blocks;
	u64 f_bfree;
	u64 f_bavail;
	u64 f_files;
	u64 f_ffree;
	struct {
		int val[2];
	} f_fsid;
	long f_namelen;
	long f_frsize;
	long f_flags;
	long f_spare[4];
};
static_assert(sizeof(struct statfs) == 120, "statfs record");

typedef u32 compat_size_t;

/* The 32-bit record of 32-bit fields. */
struct compat_statfs {
	u32 f_type;
	u32 f_bsize;
	u32 f_blocks;
	u32 f_bfree;
	u32 f_bavail;
	u32 f_files;
	u32 f_ffree;
	struct {
		int val[2];
	} f_fsid;
	u32 f_namelen;
	u32 f_frsize;
	u32 f_flags;
	u32 f_spare[4];
};
static_assert(sizeof(struct compat_statfs) == 64, "32-bit statfs record");

/* The 32-bit large record: 64-bit counts at 4-byte alignment. */
struct compat_statfs64 {
	u32 f_type;
	u32 f_bsize;
	u64 f_blocks;
	u64 f_bfree;
	u64 f_bavail;
	u64 f_files;
	u64 f_ffree;
	struct {
		int val[2];
	} f_fsid;
	u32 f_namelen;
	u32 f_frsize;
	u32 f_flags;
	u32 f_spare[4];
} __attribute__((packed, aligned(4)));
static_assert(sizeof(struct compat_statfs64) == 84, "32-bit statfs64 record");

/* The 32-bit ustat record: free blocks and inodes; the names stay empty. */
struct compat_ustat {
	s32 f_tfree;
	u32 f_tinode;
	char f_fname[6];
	char f_fpack[6];
};
static_assert(sizeof(struct compat_ustat) == 20, "32-bit ustat record");

#define ST_RDONLY 0x0001
#define ST_NOSUID 0x0002
#define ST_NODEV 0x0004
#define ST_NOEXEC 0x0008
#define ST_SYNCHRONOUS 0x0010
#define ST_VALID 0x0020
#define ST_MANDLOCK 0x0040
#define ST_NOATIME 0x0400
#define ST_NODIRATIME 0x0800
#define ST_RELATIME 0x1000

__BEGIN_DECLS
int vfs_statfs(const struct path *path, struct kstatfs *buf);
int vfs_get_fsid(struct dentry *dentry, __kernel_fsid_t *fsid);
int user_statfs(const char __user *pathname, struct kstatfs *st);
int fd_statfs(int fd, struct kstatfs *st);
int ustat_by_dev(dev_t dev, struct kstatfs *buf);
__END_DECLS

#endif
