// On-disk records of the v2 quota file: the header and info of block 0, the data-block
// header, and the entries of revisions 0 and 1. All fields are little-endian.
#pragma once

#include <ombri/types.h>
#include <stddef.h>

// Fixes the byte layout that the v2 code reads and writes directly. The info record follows the
// header at V2_DQINFOOFF, and an entry struct carries the limits, usage and timers of one id. The
// size and offset asserts make a change that would shift the fields they cover fail to build.
#define V2_USER_MAGIC 0xd9c01f11
#define V2_GROUP_MAGIC 0xd9c01927
#define V2_PROJECT_MAGIC 0xd9c03f14
#define V2_MAX_REVISION 1
#define V2_DQINFOOFF sizeof(struct v2_disk_dqheader)
#define V2_BLOCK_BITS 10
// Separate from V2_BLOCK_BITS although equal: this is the unit of the stored space limits, that
// one the file's block size.
#define QUOTABLOCK_BITS 10
#define QUOTABLOCK_SIZE (1 << QUOTABLOCK_BITS)

struct v2_disk_dqheader {
	__le32 dqh_magic;
	__le32 dqh_version;
};

struct v2_disk_dqinfo {
	__le32 dqi_bgrace;
	__le32 dqi_igrace;
	__le32 dqi_flags;
	__le32 dqi_blocks;
	__le32 dqi_free_blk;
	__le32 dqi_free_entry;
};

struct v2r0_disk_dqblk {
	__le32 dqb_id;
	__le32 dqb_ihardlimit;
	__le32 dqb_isoftlimit;
	__le32 dqb_curinodes;
	__le32 dqb_bhardlimit;
	__le32 dqb_bsoftlimit;
	__le64 dqb_curspace;
	__le64 dqb_btime;
	__le64 dqb_itime;
};

struct v2r1_disk_dqblk {
	__le32 dqb_id;
	// Brings the 64-bit fields to offset 8 explicitly, with no gap left to the compiler.
	__le32 dqb_pad;
	__le64 dqb_ihardlimit;
	__le64 dqb_isoftlimit;
	__le64 dqb_curinodes;
	__le64 dqb_bhardlimit;
	__le64 dqb_bsoftlimit;
	__le64 dqb_curspace;
	__le64 dqb_btime;
	__le64 dqb_itime;
};

static_assert(sizeof(struct v2_disk_dqheader) == 8);
static_assert(sizeof(struct v2_disk_dqinfo) == 24);
static_assert(sizeof(struct v2r0_disk_dqblk) == 48);
static_assert(offsetof(struct v2r0_disk_dqblk, dqb_curspace) == 24);
static_assert(offsetof(struct v2r0_disk_dqblk, dqb_itime) == 40);
static_assert(sizeof(struct v2r1_disk_dqblk) == 72);
static_assert(offsetof(struct v2r1_disk_dqblk, dqb_ihardlimit) == 8);
static_assert(offsetof(struct v2r1_disk_dqblk, dqb_bhardlimit) == 32);
static_assert(offsetof(struct v2r1_disk_dqblk, dqb_itime) == 64);
