// The MMP block of multi-mount protection: its record, the sequence values, the check
// intervals, and the claim, the thread's stop and the block's reader and checker.
#pragma once

#include <ombri/ext4.h>

struct ext4_mmp_block {
	__le32 mmp_magic;
	__le32 mmp_seq;
	__le64 mmp_update_time;
	char mmp_node_name[64];
	char mmp_device_name[32];
	__le16 mmp_check_secs;
	__le16 mmp_pad1;
	__le32 mmp_pad2[226];
	__le32 mmp_checksum;
};
static_assert(sizeof(struct ext4_mmp_block) == 1024 && __builtin_offsetof(struct ext4_mmp_block, mmp_check_secs) == 0x70);

#define EXT4_MMP_MAGIC 0x004D4D50u
#define EXT4_MMP_SEQ_CLEAN 0xFF4D4D50u
#define EXT4_MMP_SEQ_FSCK 0xE24D4D50u
#define EXT4_MMP_SEQ_MAX 0xE24D4D4Fu
#define EXT4_MMP_MIN_CHECK_INTERVAL 5u
#define EXT4_MMP_MAX_CHECK_INTERVAL 300u

struct buffer_head;
__BEGIN_DECLS
/* The block's checksum, and whether a block read from the disk is one (0, -EFSCORRUPTED
 * for a wrong signature, -EFSBADCRC for a wrong checksum when the volume has them). */
u32 ext4_mmp_csum(u32 seed, const struct ext4_mmp_block *mmp);
int ext4_mmp_check(u32 seed, bool csum, const void *block);
/* What a mounting host does on seeing the block: 1 when a checker holds the volume, else 0
 * with the seconds to watch it in *wait (0 for a clean block). */
int ext4_mmp_claim_wait(u16 s_mmp_interval, const struct ext4_mmp_block *mmp, unsigned *wait);
int ext4_read_mmp_block(struct super_block *sb, struct buffer_head **bh, u64 mmp_block);
int ext4_mmp_write(struct super_block *sb, struct buffer_head *bh);
void ext4_mmp_report(struct super_block *sb, const struct ext4_mmp_block *mmp, const char *function,
		     unsigned int line, const char *msg);
/* 0 when the volume is claimed and its thread runs, 1 when the mount must fail. */
int ext4_multi_mount_protect(struct super_block *sb, u64 mmp_block);
/* Stops the volume's thread, if it runs, and waits for it. */
void ext4_stop_mmpd(struct super_block *sb);
__END_DECLS
