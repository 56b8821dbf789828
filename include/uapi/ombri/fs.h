/* File flags and extended file attributes as programs see them (the flag ioctls). */
#ifndef UAPI_OMBRI_FS_H
#define UAPI_OMBRI_FS_H

#include <uapi/ombri/types.h>

#define FS_SECRM_FL 0x00000001
#define FS_UNRM_FL 0x00000002
#define FS_COMPR_FL 0x00000004
#define FS_SYNC_FL 0x00000008
#define FS_IMMUTABLE_FL 0x00000010
#define FS_APPEND_FL 0x00000020
#define FS_NODUMP_FL 0x00000040
#define FS_NOATIME_FL 0x00000080
#define FS_DIRTY_FL 0x00000100
#define FS_COMPRBLK_FL 0x00000200
#define FS_NOCOMP_FL 0x00000400
#define FS_ENCRYPT_FL 0x00000800
#define FS_INDEX_FL 0x00001000
#define FS_IMAGIC_FL 0x00002000
#define FS_JOURNAL_DATA_FL 0x00004000
#define FS_NOTAIL_FL 0x00008000
#define FS_DIRSYNC_FL 0x00010000
#define FS_TOPDIR_FL 0x00020000
#define FS_HUGE_FILE_FL 0x00040000
#define FS_EXTENT_FL 0x00080000
#define FS_VERITY_FL 0x00100000
#define FS_EA_INODE_FL 0x00200000
#define FS_EOFBLOCKS_FL 0x00400000
#define FS_NOCOW_FL 0x00800000
#define FS_INLINE_DATA_FL 0x10000000
#define FS_PROJINHERIT_FL 0x20000000
#define FS_CASEFOLD_FL 0x40000000

struct fsxattr {
	__u32 fsx_xflags;
	__u32 fsx_extsize;
	__u32 fsx_nextents;
	__u32 fsx_projid;
	__u32 fsx_cowextsize;
	unsigned char fsx_pad[8];
};
static_assert(sizeof(struct fsxattr) == 28, "fsxattr layout");

#define FS_XFLAG_IMMUTABLE 0x00000008
#define FS_XFLAG_APPEND 0x00000010
#define FS_XFLAG_NODUMP 0x00000080
#define FS_XFLAG_PROJINHERIT 0x00000200
#define FS_XFLAG_EXTSIZE 0x00000800
#define FS_XFLAG_EXTSZINHERIT 0x00001000
#define FS_XFLAG_DAX 0x00008000
#define FS_XFLAG_COWEXTSIZE 0x00010000

/* The file-system ioctls the VFS answers itself. */
#define FIBMAP 1
#define FIGETBSZ 2
#define FITRIM 0xc0185879 /* struct fstrim_range, 24 bytes */
#define FIFREEZE 0xc0045877
#define FITHAW 0xc0045878
#define FS_IOC_FIEMAP 0xc020660b
#define FICLONE 0x40049409
#define FICLONERANGE 0x4020940d
#define FIDEDUPERANGE 0xc0189436
#define FS_IOC_RESVSP 0x40305828
#define FS_IOC_RESVSP64 0x4030582a
/* Inode flags and extended attributes of a file: an int, or a struct fsxattr. */
#define FS_IOC_GETFLAGS 0x80086601
#define FS_IOC_SETFLAGS 0x40086602
#define FS_IOC32_GETFLAGS 0x80046601
#define FS_IOC32_SETFLAGS 0x40046602
#define FS_IOC_GETVERSION 0x80087601
#define FS_IOC_SETVERSION 0x40087602
#define FS_IOC32_GETVERSION 0x80047601
#define FS_IOC32_SETVERSION 0x40047602
#define FS_IOC_FSGETXATTR 0x801c581f
#define FS_IOC_FSSETXATTR 0x401c5820
#define FS_XFLAG_SYNC 0x00000020
#define FS_XFLAG_NOATIME 0x00000040

/* FITRIM's range: the bytes to look at, the smallest free run worth discarding; on return
 * len holds the bytes discarded. */
struct fstrim_range {
	__u64 start;
	__u64 len;
	__u64 minlen;
};
static_assert(sizeof(struct fstrim_range) == 24, "fstrim_range layout");

struct file_clone_range {
	__s64 src_fd;
	__u64 src_offset;
	__u64 src_length;
	__u64 dest_offset;
};
static_assert(sizeof(struct file_clone_range) == 32, "file_clone_range layout");

#define FILE_DEDUPE_RANGE_SAME 0
#define FILE_DEDUPE_RANGE_DIFFERS 1
struct file_dedupe_range_info {
	__s64 dest_fd;
	__u64 dest_offset;
	__u64 bytes_deduped;
	__s32 status;
	__u32 reserved;
};
struct file_dedupe_range {
	__u64 src_offset;
	__u64 src_length;
	__u16 dest_count;
	__u16 reserved1;
	__u32 reserved2;
	struct file_dedupe_range_info info[];
};
static_assert(sizeof(struct file_dedupe_range_info) == 32 && sizeof(struct file_dedupe_range) == 24,
	      "file_dedupe_range layout");

/* A range to reserve: l_start from l_whence (0 the start, 1 the position, 2 the end). */
struct space_resv {
	__s16 l_type;
	__s16 l_whence;
	__s64 l_start;
	__s64 l_len;
	__s32 l_sysid;
	__u32 l_pid;
	__s32 l_pad[4];
};
static_assert(sizeof(struct space_resv) == 48, "space_resv layout");

/* sync_file_range: wait for writeback in flight, start it, wait for it. */
#define SYNC_FILE_RANGE_WAIT_BEFORE 1
#define SYNC_FILE_RANGE_WRITE 2
#define SYNC_FILE_RANGE_WAIT_AFTER 4
#define SYNC_FILE_RANGE_WRITE_AND_WAIT (SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WAIT_AFTER)

/* The block-device ioctls (the numbers of 64-bit callers; the 32-bit forms of the three whose
 * number holds the size of a long follow). */
#define BLKROSET 0x125d
#define BLKROGET 0x125e
#define BLKRRPART 0x125f
#define BLKGETSIZE 0x1260
#define BLKFLSBUF 0x1261
#define BLKRASET 0x1262
#define BLKRAGET 0x1263
#define BLKFRASET 0x1264
#define BLKFRAGET 0x1265
#define BLKSECTSET 0x1266
#define BLKSECTGET 0x1267
#define BLKSSZGET 0x1268
#define BLKPG 0x1269
#define BLKBSZGET 0x80081270
#define BLKBSZSET 0x40081271
#define BLKGETSIZE64 0x80081272
#define BLKTRACESETUP 0xc0481273
#define BLKTRACESTART 0x1274
#define BLKTRACESTOP 0x1275
#define BLKTRACETEARDOWN 0x1276
#define BLKDISCARD 0x1277
#define BLKIOMIN 0x1278
#define BLKIOOPT 0x1279
#define BLKALIGNOFF 0x127a
#define BLKPBSZGET 0x127b
#define BLKDISCARDZEROES 0x127c
#define BLKSECDISCARD 0x127d
#define BLKROTATIONAL 0x127e
#define BLKZEROOUT 0x127f
#define BLKREPORTZONE 0xc0101282
#define BLKRESETZONE 0x40101283
#define BLKGETZONESZ 0x80041284
#define BLKGETNRZONES 0x80041285
#define BLKOPENZONE 0x40101286
#define BLKCLOSEZONE 0x40101287
#define BLKFINISHZONE 0x40101288
#define BLKBSZGET_32 0x80041270
#define BLKBSZSET_32 0x40041271
#define BLKGETSIZE64_32 0x80041272
#define BLKTRACESETUP32 0xc0481273

#endif
