// Online growth: the growth lock with its checks, and extending the last group to take the
// blocks a larger device offers, the superblock's backups refreshed after.
#include <ombri/buffer_head.h>
#include <ombri/capability.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/ext4.h>
#include <ombri/ext4_jbd2.h>
#include <ombri/jbd2.h>
#include <ombri/mount.h>
#include <ombri/printk.h>
#include <ombri/string.h>
#include <ombri/uaccess.h>

#include "ext4_internal.h"
#include "mballoc.h"

namespace {

constexpr int EXT4_HT_RESIZE = 10;
constexpr int EXT4_FLAGS_RESIZING = 0;

u64 blocks_count(struct super_block *sb)
{
	return ext4_blocks_count(EXT4_SB(sb)->disk_super, ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_64BIT));
}

void set_blocks_count(struct super_block *sb, u64 n)
{
	struct ext4_disk_super *es = EXT4_SB(sb)->disk_super;
	es->s_block_total_lo = cpu_to_le32((u32)n);
	if (ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_64BIT))
		es->s_block_total_hi = cpu_to_le32((u32)(n >> 32));
}

void add_free_blocks(struct super_block *sb, u64 add)
{
	struct ext4_disk_super *es = EXT4_SB(sb)->disk_super;
	bool is64 = ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_64BIT);
	u64 n = ext4_free_blocks_count(es, is64) + add;
	es->s_free_blocks_lo = cpu_to_le32((u32)n);
	if (is64)
		es->s_free_blocks_hi = cpu_to_le32((u32)(n >> 32));
}

// Copies `size` bytes of data to block `offset` of every backup group, the rest of each
// copy zeroed. A failure does not fail the growth: the volume is marked for a check.
void update_backups(struct super_block *sb, u64 offset, const void *data, unsigned size)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	handle_t *handle = ext4_journal_start_sb(sb, EXT4_HT_RESIZE, 64);
	u32 group = 1;
	int err = 0;
	if (IS_ERR(handle)) {
		err = (int)PTR_ERR(handle);
		goto failed;
	}
	for (; group < fsi->groups_count; group++) {
		if (!ext4_group_has_backup(sb, group))
			continue;
		if (ext4_handle_valid(handle) && handle->h_buffer_credits < 1) {
			err = jbd2_journal_extend(handle, 64);
			if (err > 0)
				err = jbd2_journal_restart(handle, 64);
			if (err)
				break;
		}
		struct buffer_head *bh = sb_getblk(sb, (u64)group * fsi->blocks_per_group + offset);
		if (!bh) {
			err = -ENOMEM;
			break;
		}
		err = ext4_journal_get_write_access(handle, bh);
		if (err) {
			brelse(bh);
			break;
		}
		lock_buffer(bh);
		memcpy(bh->b_data, data, size);
		if (size < sb->s_blocksize)
			memset(bh->b_data + size, 0, sb->s_blocksize - size);
		set_buffer_uptodate(bh);
		unlock_buffer(bh);
		err = ext4_handle_dirty_metadata(handle, nullptr, bh);
		brelse(bh);
		if (err)
			break;
	}
	{
		int stop = ext4_journal_stop(handle);
		if (!err)
			err = stop;
	}
	if (!err)
		return;
failed:
	ext4_warn(sb, "can't update backup for group %u (err %d), forcing fsck on next reboot", group, err);
	fsi->mount_state &= ~EXT4_VALID_FS;
	fsi->disk_super->s_fs_state &= cpu_to_le16(~EXT4_VALID_FS);
	mark_buffer_dirty(fsi->super_bh);
}

// The superblock record of the primary, as its backups hold it.
void update_super_backups(struct super_block *sb)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	update_backups(sb, le32_to_cpu(fsi->disk_super->s_data_start_block), fsi->disk_super,
		       sizeof(struct ext4_disk_super));
}

} // namespace

extern "C" {

int ext4_resize_begin(struct super_block *sb)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	struct ext4_disk_super *es = fsi->disk_super;
	if (!capable(CAP_SYS_RESOURCE))
		return -EPERM;
	if (le16_to_cpu(es->s_reserved_gdt_blocks) && !ext4_has_compat(sb, EXT4_FEATURE_COMPAT_RESIZE_RESERVE)) {
		ext4_fs_error(sb, "resize_inode disabled but reserved GDT blocks non-zero");
		return -EFSCORRUPTED;
	}
	u64 at = fsi->super_bh->b_blocknr;
	if ((at >> fsi->cluster_bits) != le32_to_cpu(es->s_data_start_block)) {
		ext4_warn(sb, "won't resize using backup superblock at %llu", (unsigned long long)at);
		return -EPERM;
	}
	if (fsi->mount_state & EXT4_ERROR_FS) {
		ext4_warn(sb, "There are errors in the filesystem, so online resizing is not allowed");
		return -EPERM;
	}
	if (ext4_has_compat(sb, EXT4_FEATURE_COMPAT_SPARSE_SUPER2)) {
		ext4_log(sb, KERN_ERR, "Online resizing not supported with sparse_super2");
		return -EOPNOTSUPP;
	}
	if (test_and_set_bit(EXT4_FLAGS_RESIZING, &fsi->fs_flags))
		return -EBUSY;
	return 0;
}

void ext4_resize_finish(struct super_block *sb)
{
	smp_mb__before_atomic();
	clear_bit(EXT4_FLAGS_RESIZING, &EXT4_SB(sb)->fs_flags);
}

// Adds `add` blocks after the last one, inside the last group.
int ext4_group_extend_no_check(struct super_block *sb, u64 o, u64 add)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	handle_t *handle = ext4_journal_start_sb(sb, EXT4_HT_RESIZE, 3);
	if (IS_ERR(handle)) {
		int err = (int)PTR_ERR(handle);
		ext4_warn(sb, "error %d on journal start", err);
		return err;
	}
	int err = ext4_journal_get_write_access(handle, fsi->super_bh);
	if (err) {
		ext4_warn(sb, "error %d on journal write access", err);
	} else {
		set_blocks_count(sb, o + add);
		add_free_blocks(sb, add);
		err = ext4_group_add_blocks(handle, sb, o, (unsigned long)add);
		if (!err)
			err = ext4_handle_dirty_super(handle, sb);
	}
	int stop = ext4_journal_stop(handle);
	if (!err)
		err = stop;
	if (!err) {
		if (fsi->mount_opt & EXT4_MOUNT_DEBUG)
			printk(KERN_DEBUG "EXT4-fs: extended group to %llu blocks\n", (unsigned long long)blocks_count(sb));
		update_super_backups(sb);
	}
	return err;
}

int ext4_group_extend(struct super_block *sb, struct ext4_disk_super *es, u64 n)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	u64 o = blocks_count(sb);
	if (fsi->mount_opt & EXT4_MOUNT_DEBUG)
		ext4_log(sb, KERN_DEBUG, "extending last group from %llu to %llu blocks", (unsigned long long)o,
			 (unsigned long long)n);
	if (n == 0 || n == o)
		return 0;
	if (n > (~0ull >> (sb->s_blocksize_bits - 9))) {
		ext4_log(sb, KERN_ERR, "filesystem too large to resize to %llu blocks safely", (unsigned long long)n);
		return -EINVAL;
	}
	if (n < o) {
		ext4_warn(sb, "can't shrink FS - resize aborted");
		return -EINVAL;
	}
	u64 last = (o - le32_to_cpu(es->s_data_start_block)) % fsi->blocks_per_group;
	if (last == 0) {
		ext4_warn(sb, "need to use ext2online to resize further");
		return -EPERM;
	}
	u64 add = fsi->blocks_per_group - last;
	if (o + add < o) {
		ext4_warn(sb, "blocks_count overflow");
		return -EINVAL;
	}
	if (add > n - o)
		add = n - o;
	if (o + add < n)
		ext4_warn(sb, "will only finish group (%llu blocks, %u new)", (unsigned long long)(o + add), (unsigned)add);
	struct buffer_head *bh = sb_bread(sb, o + add - 1);
	if (!bh) {
		ext4_warn(sb, "can't read last block, resize aborted");
		return -ENOSPC;
	}
	brelse(bh);
	return ext4_group_extend_no_check(sb, o, add);
}

// EXT4_IOC_EXTEND_LAST_GROUP: the last group grows to the 32-bit block count given, the
// journal flushed after.
long ext4_ioctl_group_extend(struct file *filp, u32 __user *arg)
{
	struct super_block *sb = file_inode(filp)->i_sb;
	int err = ext4_resize_begin(sb);
	if (err)
		return err;
	u32 n;
	if (get_user(n, arg)) {
		err = -EFAULT;
	} else if (ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_BIGALLOC)) {
		ext4_log(sb, KERN_ERR, "Online resizing not supported with bigalloc");
		err = -EOPNOTSUPP;
	} else if (!(err = mnt_want_write(filp->f_path.mnt))) {
		err = ext4_group_extend(sb, EXT4_SB(sb)->disk_super, n);
		journal_t *j = EXT4_SB(sb)->journal;
		if (j) {
			jbd2_journal_lock_updates(j);
			int flushed = jbd2_journal_flush(j);
			jbd2_journal_unlock_updates(j);
			if (!err)
				err = flushed;
		}
		mnt_drop_write(filp->f_path.mnt);
	}
	ext4_resize_finish(sb);
	return err;
}

} // extern "C"
