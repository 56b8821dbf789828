/* A file's attributes as the kernel gathers them (kstat), and the 32-bit callers' stat
 * records. */
#ifndef OMBRI_STAT_H
#define OMBRI_STAT_H

#include <ombri/fs.h>
#include <ombri/time64.h>
#include <ombri/types.h>
#include <ombri/uidgid.h>
#include <uapi/ombri/fcntl.h>
#include <uapi/ombri/stat.h>

/* Defines the wide record into which file attributes are gathered and the two fixed layouts in
   which 32-bit callers receive them. The vfs calls fill a kstat from an open path, a descriptor or
   a name, and the system calls take user-space buffers for the finished record. The user records
   are binary interfaces, so static assertions pin their sizes and offsets. */
#define KSTAT_QUERY_FLAGS (AT_STATX_SYNC_TYPE)

struct kstat {
	u32 result_mask; /* the STATX_* bits filled */
	umode_t mode;
	unsigned int nlink;
	u32 blksize;
	u64 attributes;
	/* Says which bits of attributes carry meaning: a clear bit there means "not set" only if the
	   same bit is set here. */
	u64 attributes_mask;
	u64 ino;
	dev_t dev;
	dev_t rdev;
	kuid_t uid;
	kgid_t gid;
	loff_t size;
	struct timespec64 atime;
	struct timespec64 mtime;
	struct timespec64 ctime;
	struct timespec64 btime;
	u64 blocks;
};

/* The 32-bit stat record: a size, inode number or link count that does not fit is refused. */
struct compat_stat {
	u32 st_dev;
	u32 st_ino;
	u16 st_mode;
	/* Sixteen bits hold at most 65535 links, so a count of 70000 does not fit. */
	u16 st_nlink;
	u16 st_uid;
	u16 st_gid;
	u32 st_rdev;
	/* A 5 GiB file does not fit in 32 bits; struct stat64 has a 64-bit size for it. */
	u32 st_size;
	u32 st_blksize;
	u32 st_blocks;
	u32 st_atime;
	u32 st_atime_nsec;
	u32 st_mtime;
	u32 st_mtime_nsec;
	u32 st_ctime;
	u32 st_ctime_nsec;
	u32 __unused4;
	u32 __unused5;
};
static_assert(sizeof(struct compat_stat) == 64, "32-bit stat record");
/* The offsets follow from the widths: 4 + 4 bytes and four 2-byte fields put st_rdev at 16, four
   4-byte fields put st_atime at 32, and five more put st_ctime_nsec at 52. */
static_assert(__builtin_offsetof(struct compat_stat, st_rdev) == 16 &&
		      __builtin_offsetof(struct compat_stat, st_atime) == 32 &&
		      __builtin_offsetof(struct compat_stat, st_ctime_nsec) == 52,
	      "32-bit stat layout");

/* The 32-bit callers' large-file record: 8-byte fields at 4-byte alignment. */
struct stat64 {
	u64 st_dev;
	unsigned char __pad0[4];
	/* Room for only the low 32 bits of the inode number: 0x100000002 would read as 2 here. The
	   full number has its place in st_ino at the end. */
	u32 __st_ino;
	u32 st_mode;
	u32 st_nlink;
	u32 st_uid;
	u32 st_gid;
	u64 st_rdev;
	/* Eight bytes of padding in two parts carry st_rdev's end at 40 to st_size at 48. */
	unsigned char __pad3[4];
	unsigned char __pad3b[4];
	s64 st_size;
	u32 st_blksize;
	unsigned char __pad4[4];
	u64 st_blocks;
	u32 st_atime;
	u32 st_atime_nsec;
	u32 st_mtime;
	u32 st_mtime_nsec;
	u32 st_ctime;
	u32 st_ctime_nsec;
	u64 st_ino;
} __attribute__((packed, aligned(4)));
static_assert(sizeof(struct stat64) == 104, "stat64 record");
/* The explicit padding already puts the 8-byte fields at multiples of 8; the packed attribute
   lowers the alignment of the record, not these offsets. */
static_assert(__builtin_offsetof(struct stat64, __st_ino) == 12 && __builtin_offsetof(struct stat64, st_rdev) == 32 &&
		      __builtin_offsetof(struct stat64, st_size) == 48 &&
		      __builtin_offsetof(struct stat64, st_blocks) == 64 &&
		      __builtin_offsetof(struct stat64, st_atime) == 72 && __builtin_offsetof(struct stat64, st_ino) == 96,
	      "stat64 layout");

__BEGIN_DECLS
void generic_fillattr(struct inode *inode, struct kstat *stat);
/* request_mask is what the caller wants; result_mask in the kstat tells what was filled, so test
   that before relying on a field. */
int vfs_getattr_nosec(const struct path *path, struct kstat *stat, u32 request_mask, unsigned int query_flags);
int vfs_getattr(const struct path *path, struct kstat *stat, u32 request_mask, unsigned int query_flags);
int vfs_statx_fd(unsigned int fd, struct kstat *stat, u32 request_mask, unsigned int query_flags);
int vfs_statx(int dfd, const char __user *filename, int flags, struct kstat *stat, u32 request_mask);
void __inode_add_bytes(struct inode *inode, loff_t bytes);
void inode_add_bytes(struct inode *inode, loff_t bytes);
void __inode_sub_bytes(struct inode *inode, loff_t bytes);
void inode_sub_bytes(struct inode *inode, loff_t bytes);
loff_t inode_get_bytes(struct inode *inode);
void inode_set_bytes(struct inode *inode, loff_t bytes);

long sys_newfstatat(int dfd, const char __user *filename, struct stat __user *statbuf, int flag);
long sys_statx(int dfd, const char __user *filename, unsigned flags, unsigned int mask,
	       struct statx __user *buffer);
long compat_sys_newstat(const char __user *filename, struct compat_stat __user *statbuf);
long compat_sys_newlstat(const char __user *filename, struct compat_stat __user *statbuf);
long compat_sys_stat64(const char __user *filename, struct stat64 __user *statbuf);
long compat_sys_lstat64(const char __user *filename, struct stat64 __user *statbuf);
/* dfd is unsigned here but an int in vfs_statx: a negative value such as -100 arrives as
   4294967196 and becomes -100 again when converted. */
long compat_sys_fstatat64(unsigned int dfd, const char __user *filename, struct stat64 __user *statbuf, int flag);
__END_DECLS

#endif
