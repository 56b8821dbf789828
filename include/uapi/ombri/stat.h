/* The status records programs receive from stat, fstatat, fstat and statx. */
#ifndef UAPI_OMBRI_STAT_H
#define UAPI_OMBRI_STAT_H

#include <uapi/ombri/types.h>

/* Lays out the two status records byte for byte, with padding spelled out so that no
   compiler-chosen gap appears. The older stat record has a fixed set of fields, while statx pairs
   its fields with STATX_ bits that say which ones are wanted and which were filled in. Assertions
   pin both sizes and key offsets. */
struct stat {
	__u64 st_dev;
	__u64 st_ino;
	__u32 st_mode;
	__u32 st_nlink;
	__u32 st_uid;
	__u32 st_gid;
	__u64 st_rdev;
	__u64 __pad1;
	__s64 st_size;
	__s32 st_blksize;
	__s32 __pad2;
	__s64 st_blocks;
	__s64 st_atime;
	__u64 st_atime_nsec;
	__s64 st_mtime;
	__u64 st_mtime_nsec;
	__s64 st_ctime;
	__u64 st_ctime_nsec;
	__u32 __unused4;
	__u32 __unused5;
};
static_assert(sizeof(struct stat) == 128, "stat record");
static_assert(__builtin_offsetof(struct stat, st_rdev) == 32 && __builtin_offsetof(struct stat, st_size) == 48 &&
		      __builtin_offsetof(struct stat, st_blocks) == 64 &&
		      __builtin_offsetof(struct stat, st_ctime_nsec) == 112,
	      "stat layout");

struct statx_timestamp {
	__s64 tv_sec;
	__u32 tv_nsec;
	/* Pads 12 bytes to 16, so the four timestamps run evenly from offset 64 to 128. */
	__s32 __reserved;
};

struct statx {
	/* In a result, a field whose STATX_ bit is clear here shouldn't be relied on. */
	__u32 stx_mask;
	__u32 stx_blksize;
	__u64 stx_attributes;
	__u32 stx_nlink;
	__u32 stx_uid;
	__u32 stx_gid;
	__u16 stx_mode;
	__u16 __spare0[1];
	__u64 stx_ino;
	__u64 stx_size;
	__u64 stx_blocks;
	/* Says which attribute bits are supported; a clear bit in stx_attributes means "no" only if it
	   is set here. */
	__u64 stx_attributes_mask;
	struct statx_timestamp stx_atime;
	struct statx_timestamp stx_btime;
	struct statx_timestamp stx_ctime;
	struct statx_timestamp stx_mtime;
	__u32 stx_rdev_major;
	__u32 stx_rdev_minor;
	__u32 stx_dev_major;
	__u32 stx_dev_minor;
	/* Room to grow: 144 + 14 * 8 = 256. */
	__u64 __spare2[14];
};
static_assert(sizeof(struct statx) == 256, "statx record");
static_assert(__builtin_offsetof(struct statx, stx_ino) == 32 && __builtin_offsetof(struct statx, stx_atime) == 64 &&
		      __builtin_offsetof(struct statx, stx_mtime) == 112 &&
		      __builtin_offsetof(struct statx, stx_rdev_major) == 128 &&
		      __builtin_offsetof(struct statx, stx_dev_minor) == 140,
	      "statx layout");

#define STATX_TYPE 0x00000001U
#define STATX_MODE 0x00000002U
#define STATX_NLINK 0x00000004U
#define STATX_UID 0x00000008U
#define STATX_GID 0x00000010U
#define STATX_ATIME 0x00000020U
#define STATX_MTIME 0x00000040U
#define STATX_CTIME 0x00000080U
#define STATX_INO 0x00000100U
#define STATX_SIZE 0x00000200U
#define STATX_BLOCKS 0x00000400U
#define STATX_BASIC_STATS 0x000007ffU
#define STATX_BTIME 0x00000800U
#define STATX_ALL 0x00000fffU
#define STATX__RESERVED 0x80000000U

#define STATX_ATTR_COMPRESSED 0x00000004
#define STATX_ATTR_IMMUTABLE 0x00000010
#define STATX_ATTR_AUTOMOUNT 0x00001000

#endif
