// Online growth: the growth lock with its checks; extending the last group to take the
// blocks a larger device offers; adding groups in batches of one flexible group (their
// tables placed, their blocks prepared, descriptor room made from reserved blocks or the
// meta-group layout, the descriptors written, then the counts published); growing to a
// block count; converting a volume without reserved descriptor blocks to meta groups;
// refreshing the backups of the superblock and of changed descriptor blocks.
#include <ombri/buffer_head.h>
#include <ombri/capability.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/ext4.h>
#include <ombri/ext4_jbd2.h>
#include <ombri/jbd2.h>
#include <ombri/mount.h>
#include <ombri/printk.h>
#include <ombri/blkdev.h>
#include <ombri/jiffies.h>
#include <ombri/rcupdate.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/uaccess.h>
#include <uapi/ombri/ext4.h>

#include "ext4_internal.h"
#include "mballoc.h"

namespace {

// Grows a mounted volume so that new groups become visible after the structures they need exist.
// Adding one group placed by the caller and growing to a block count both end in
// ext4_flex_group_add: it prepares blocks beyond the current end, adds descriptors and counts in
// one journal handle, then refreshes the backups. The descriptor table and group count are shared
// with the running file system, so the table is replaced under RCU and the count raised behind a
// write barrier. A successful ext4_resize_begin must come before a growth and be paired with
// ext4_resize_finish.
constexpr int EXT4_HT_RESIZE = 10;
// Bit number within fs_flags, not a mask: ext4_resize_begin sets it atomically and
// ext4_resize_finish clears it, which makes it the growth lock.
constexpr int EXT4_FLAGS_RESIZING = 0;
// The resize inode's double-indirect slot among its 15 block-map words.
constexpr int DIND_SLOT = 13;
constexpr int MAP_SLOTS = 15;
constexpr unsigned long RESIZE_INO = 7;

u64 blocks_count(struct super_block *sb)
{
	return ext4_blocks_count(EXT4_SB(sb)->disk_super, ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_64BIT));
}

void set_blocks_count(struct super_block *sb, u64 n)
{
	struct ext4_disk_super *es = EXT4_SB(sb)->disk_super;
	es->s_block_total_lo = cpu_to_le32((u32)n);
	// The high half is written only on a 64-bit volume; without that feature the field is left as
	// it stands.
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

// The groups holding backups, in increasing order: with sparse_super 1 and the powers of
// 3, 5 and 7, without it every group from 1.
struct backup_walk {
	// Each field holds the next unused power of its base. Group 1 is a power of all three, so it
	// starts in `three` alone and is returned once.
	u32 three = 1, five = 5, seven = 7;
};
// Returns the smallest of the three candidates and multiplies that one by its base, which gives 1,
// 3, 5, 7, 9, 25, 27, 49, 81 and so on. A candidate whose next power would overflow becomes ~0u,
// which is above any group limit and so ends a caller's loop.
u32 next_backup(struct super_block *sb, backup_walk *w)
{
	if (!ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_SPARSE_SUPER))
		return w->three == ~0u ? ~0u : w->three++;
	u32 *min = &w->three, mult = 3;
	if (w->five < *min) {
		min = &w->five;
		mult = 5;
	}
	if (w->seven < *min) {
		min = &w->seven;
		mult = 7;
	}
	u32 at = *min;
	*min = at > ~0u / mult ? ~0u : at * mult;
	return at;
}

bool meta_bg(struct super_block *sb) { return ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_META_BG); }

u32 first_meta_group(struct super_block *sb) { return le32_to_cpu(EXT4_SB(sb)->disk_super->s_first_meta_group); }

u16 reserved_gdt(struct super_block *sb) { return le16_to_cpu(EXT4_SB(sb)->disk_super->s_reserved_gdt_blocks); }

// Makes room for `needed` more buffers in a handle: extended by 64, or restarted.
int ensure_credits(handle_t *handle, int needed)
{
	// Without a journal there are no credits to count, so the call succeeds at once.
	if (!ext4_handle_valid(handle) || handle->h_buffer_credits >= needed)
		return 0;
	// A positive result means the running transaction has no room for the extension. The restart
	// then ends the handle's part in that transaction and joins a new one, so work done before and
	// after it may commit separately. Buffers touched after a restart need write access again.
	int err = jbd2_journal_extend(handle, 64);
	if (err > 0)
		err = jbd2_journal_restart(handle, 64);
	return err;
}

void report_errno(struct super_block *sb, const char *where, int err)
{
	if (err)
		ext4_fs_error(sb, "%s: error %d during growth", where, err);
}

// Copies `size` bytes of data to the copies of one block in the backup groups, the rest of
// each copy zeroed: at group × blocks per group + `offset` in every backup group, or in the
// meta-group layout in the second and last group of the block's meta group. A failure does
// not fail the growth: the volume is marked for a check.
void update_backups(struct super_block *sb, u64 offset, const void *data, unsigned size, bool meta_mode)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	handle_t *handle = ext4_journal_start_sb(sb, EXT4_HT_RESIZE, 64);
	backup_walk walk;
	u32 group = 1, last = 0;
	int err = 0;
	// Old-style descriptor copies of a meta_bg volume live only below its meta groups.
	u32 limit = fsi->groups_count;
	// Groups from the first meta group on keep no old-style descriptor copies, so the walk stops
	// there. With a first meta group of 2 and 64 descriptors per block, no copy goes to group 128
	// or above.
	if (!meta_mode && size == sb->s_blocksize && meta_bg(sb) &&
	    (u64)first_meta_group(sb) * fsi->descs_per_block < limit)
		limit = (u32)(first_meta_group(sb) * fsi->descs_per_block);
	if (IS_ERR(handle)) {
		err = (int)PTR_ERR(handle);
		goto failed;
	}
	if (meta_mode) {
		// Here `offset` is the block number of the primary descriptor block, and rounding its
		// group down gives the meta group's first group. With 64 descriptors per block, a primary
		// in group 128 has its copies in groups 129 and 191.
		u32 first = ext4_block_to_group(sb, offset) / (u32)fsi->descs_per_block * (u32)fsi->descs_per_block;
		group = first + 1;
		last = first + (u32)fsi->descs_per_block - 1;
	} else {
		group = next_backup(sb, &walk);
	}
	while (group < limit) {
		err = ensure_credits(handle, 1);
		if (err)
			break;
		// In a meta group the copy sits at the group's start, or one block later when a superblock
		// copy is there. In the old layout `offset` is the primary's own block number and already
		// includes the first data block, so adding whole groups to it lands on the matching block.
		u64 at = meta_mode ? ext4_group_first_block(sb, group) + (ext4_group_has_backup(sb, group) ? 1 : 0)
				   : (u64)group * fsi->blocks_per_group + offset;
		// The buffer is fetched without reading the disk, since the whole block is overwritten:
		// `size` bytes of data, then zeroes.
		struct buffer_head *bh = sb_getblk(sb, at);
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
		if (err) {
			report_errno(sb, __func__, err);
			break;
		}
		// The meta-group walk has two stops, the second group and the last, and ~0u then ends it.
		// If the last group does not exist yet, the loop condition ends the walk after the first
		// stop.
		if (meta_mode)
			group = group == last ? ~0u : last;
		else
			group = next_backup(sb, &walk);
	}
	{
		// The handle is stopped after a failed loop too, and the loop's error is kept over the one
		// from stopping.
		int stop = ext4_journal_stop(handle);
		if (!err)
			err = stop;
	}
	if (!err)
		return;
failed:
	ext4_warn(sb, "can't update backup for group %u (err %d), forcing fsck on next reboot", group, err);
	// The valid flag is cleared in memory and in the superblock buffer, and the buffer is dirtied
	// directly, because the journal handle is already closed or never started.
	fsi->mount_state &= ~EXT4_VALID_FS;
	fsi->disk_super->s_fs_state &= cpu_to_le16(~EXT4_VALID_FS);
	mark_buffer_dirty(fsi->super_bh);
}

// The superblock record of the primary, as its backups hold it.
void update_super_backups(struct super_block *sb)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	// The first data block serves as the offset, so the copy lands on a group's first block. With
	// 8192 blocks per group and data starting at block 1, group 3 gets its copy at 3 × 8192 + 1 =
	// 24577.
	update_backups(sb, le32_to_cpu(fsi->disk_super->s_data_start_block), fsi->disk_super,
		       sizeof(struct ext4_disk_super), false);
}

// Sets `count` bits from `first`, a whole 32-bit word at a time where the position allows.
void ext4_fill_bit_range(u8 *bitmap, u32 first, u32 count)
{
	u32 end = first + count;
	while (first < end) {
		// For first 30 and count 40, bits 30 and 31 are set singly, bits 32 to 63 as one word, and
		// bits 64 to 69 singly again. A count of zero sets nothing.
		if (!(first & 31) && end - first >= 32) {
			memset(bitmap + first / 8, 0xFF, 4);
			first += 32;
		} else {
			ext4_set_bit(first++, bitmap);
		}
	}
}

// ---- Adding groups ----

// A batch of new groups, never more than one flexible group, with the descriptor state
// flags each will carry.
struct ext4_new_flex_group {
	// Runs parallel to bg_flags: entry i of both arrays describes the same new group, and the
	// groups are numbered consecutively from groups[0].group.
	struct ext4_new_group *groups;
	u16 *bg_flags;
	// Entries in use, which can be fewer than were allocated. ext4_next_flex_batch sets it anew
	// for each batch.
	u32 count;
};

// Allocates zeroed arrays for 2^log groups, to be reused from batch to batch; the caller releases
// them with free_flex_gd. Too large an exponent gives null, just as a failed allocation does, and
// a partial allocation is undone before returning.
struct ext4_new_flex_group *alloc_flex_gd(unsigned log)
{
	if (log >= 27)
		return nullptr;
	u32 size = 1u << log;
	auto *fg = (struct ext4_new_flex_group *)kzalloc(sizeof(struct ext4_new_flex_group), GFP_NOFS);
	if (!fg)
		return nullptr;
	fg->groups = (struct ext4_new_group *)kvzalloc((size_t)size * sizeof(struct ext4_new_group), GFP_NOFS);
	fg->bg_flags = (u16 *)kvzalloc((size_t)size * sizeof(u16), GFP_NOFS);
	if (!fg->groups || !fg->bg_flags) {
		kvfree(fg->groups);
		kvfree(fg->bg_flags);
		kfree(fg);
		return nullptr;
	}
	return fg;
}

void free_flex_gd(struct ext4_new_flex_group *fg)
{
	if (!fg)
		return;
	kvfree(fg->groups);
	kvfree(fg->bg_flags);
	kfree(fg);
}

// Blocks at the start of a group that its superblock copy and descriptor blocks (with the
// blocks reserved for more) take.
u32 group_overhead_blocks(struct super_block *sb, u32 group)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	bool backup = ext4_group_has_backup(sb, group);
	u32 n = (u32)ext4_group_desc_blocks(sb, group);
	// From the first meta group on, a group carries its own share of descriptor blocks even
	// without a superblock copy. Below that, a group has either the full set or nothing: with 3
	// descriptor blocks and 256 reserved ones, a backup group loses 1 + 3 + 256 = 260 blocks and
	// other groups lose none.
	bool meta_region = meta_bg(sb) && group >= (u64)first_meta_group(sb) * fsi->descs_per_block;
	if (!meta_region)
		return backup ? 1 + n + reserved_gdt(sb) : 0;
	return (backup ? 1 : 0) + n;
}

u64 clusters_to_blocks(struct ext4_fs_info *fsi, u64 c) { return c << fsi->cluster_bits; }
// Rounds up, so a partly used cluster counts as used: at 16 blocks per cluster, 17 blocks take 2
// clusters. The opposite conversion is exact.
u64 blocks_to_clusters(struct ext4_fs_info *fsi, u64 b) { return (b + fsi->cluster_ratio - 1) >> fsi->cluster_bits; }

// Valid only once the group's descriptor block is in the table, which ext4_add_new_descs sees to
// before ext4_setup_new_descs uses it.
struct buffer_head *desc_buffer(struct ext4_fs_info *fsi, u32 group) { return fsi->desc_bh[group / fsi->descs_per_block]; }

struct ext4_disk_group_desc *desc_slot(struct ext4_fs_info *fsi, u32 group)
{
	// The slot is found by bytes because the descriptor size is a property of the volume and need
	// not equal the struct's size. With 64-byte descriptors and 64 per block, group 70 is in block
	// 1 at byte 6 × 64 = 384.
	return (struct ext4_disk_group_desc *)(desc_buffer(fsi, group)->b_data +
					       (group % fsi->descs_per_block) * fsi->desc_size);
}

void set_u64_pair(__le32 *lo, __le32 *hi, bool is64, u64 v)
{
	*lo = cpu_to_le32((u32)v);
	if (is64)
		*hi = cpu_to_le32((u32)(v >> 32));
}

// A fresh bitmap block: zeroed under journal write access and marked up to date.
struct buffer_head *bclean(handle_t *handle, struct super_block *sb, u64 block, int *errp)
{
	// The old contents are not read, as they are about to be cleared. On success the caller gets a
	// reference to drop with brelse, and it must still dirty the buffer after filling it; on
	// failure *errp holds the error and null is returned.
	struct buffer_head *bh = sb_getblk(sb, block);
	if (!bh) {
		*errp = -ENOMEM;
		return nullptr;
	}
	int err = ext4_journal_get_write_access(handle, bh);
	if (err) {
		brelse(bh);
		*errp = err;
		return nullptr;
	}
	lock_buffer(bh);
	memset(bh->b_data, 0, sb->s_blocksize);
	set_buffer_uptodate(bh);
	unlock_buffer(bh);
	return bh;
}

// Zeroes `count` blocks from `block` on the device itself, past the page cache.
int zero_blocks(struct super_block *sb, u64 block, u64 count)
{
	if (!count)
		return 0;
	// The device call counts 512-byte sectors, so 4 KiB blocks (12 bits) shift by 3, eight sectors
	// to a block.
	unsigned shift = sb->s_blocksize_bits - 9;
	return blkdev_issue_zeroout(sb->s_bdev, block << shift, count << shift, GFP_NOFS, 0);
}

// Marks the metadata run [first, last] (clusters) in the new block bitmaps of the batch.
int set_flexbg_block_bitmap(struct super_block *sb, handle_t *handle, struct ext4_new_flex_group *fg, u64 first,
			    u64 last)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	u32 g0 = fg->groups[0].group;
	while (first <= last) {
		// A run may cross groups, so each round handles the part inside one group. With 32768
		// blocks per group, one block per cluster and data starting at block 0, the run 65530 to
		// 65540 marks 6 bits in group 1 and 5 in group 2.
		u64 block = clusters_to_blocks(fsi, first);
		u32 group = ext4_block_to_group(sb, block);
		u64 group_end = (ext4_group_first_block(sb, group + 1) >> fsi->cluster_bits) - 1;
		u64 end = last < group_end ? last : group_end;
		u32 i = group - g0;
		// The unsigned index wraps when the group lies before the batch, so both bounds are tested
		// before the arrays are touched. A run outside the batch would mean marking the bitmap of
		// a group that is not being added.
		if (group < g0 || i >= fg->count)
			return -EINVAL;
		// A group flagged as having an uninitialised block bitmap got none from
		// setup_new_flex_group_blocks, so there is nothing to mark.
		if (!(fg->bg_flags[i] & EXT4_BG_BLOCK_UNINIT)) {
			int err = ensure_credits(handle, 1);
			if (err)
				return err;
			// No read is needed: the first loop of setup_new_flex_group_blocks has already cleared
			// and filled this bitmap, and the bits set here add to it. That is why the marking
			// must follow that loop.
			struct buffer_head *bh = sb_getblk(sb, fg->groups[i].block_map);
			if (!bh)
				return -ENOMEM;
			err = ext4_journal_get_write_access(handle, bh);
			if (!err) {
				u32 off = (u32)(first - (ext4_group_first_block(sb, group) >> fsi->cluster_bits));
				ext4_fill_bit_range((u8 *)bh->b_data, off, (u32)(end - first + 1));
				err = ext4_handle_dirty_metadata(handle, nullptr, bh);
			}
			brelse(bh);
			if (err)
				return err;
		}
		first = end + 1;
	}
	return 0;
}

// Writes what the new groups need before their descriptors exist: descriptor backups and
// zeroed reserved blocks, zeroed inode tables, and the new bitmaps with their metadata
// marked.
int setup_new_flex_group_blocks(struct super_block *sb, struct ext4_new_flex_group *fg)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	handle_t *handle = ext4_journal_start_sb(sb, EXT4_HT_RESIZE, 64);
	if (IS_ERR(handle))
		return (int)PTR_ERR(handle);
	int err = 0;
	for (u32 i = 0; i < fg->count && !err; i++) {
		struct ext4_new_group *g = &fg->groups[i];
		u64 start = ext4_group_first_block(sb, g->group);
		u32 overhead = group_overhead_blocks(sb, g->group);
		// Without meta groups a backup group starts with a superblock copy, then copies of the
		// descriptor blocks, then the reserved blocks. The superblock copy itself is left to
		// update_super_backups, after the growth.
		if (ext4_group_has_backup(sb, g->group) && !meta_bg(sb)) {
			u64 block = start + 1;
			unsigned long descs = ext4_group_desc_blocks(sb, g->group);
			for (unsigned long j = 0; j < descs && !err; j++, block++) {
				err = ensure_credits(handle, 1);
				if (err)
					break;
				struct buffer_head *gdb = sb_getblk(sb, block);
				if (!gdb) {
					err = -ENOMEM;
					break;
				}
				err = ext4_journal_get_write_access(handle, gdb);
				if (!err) {
					lock_buffer(gdb);
					memcpy(gdb->b_data, fsi->desc_bh[j]->b_data, sb->s_blocksize);
					set_buffer_uptodate(gdb);
					unlock_buffer(gdb);
					err = ext4_handle_dirty_metadata(handle, nullptr, gdb);
				}
				brelse(gdb);
			}
			// `block` has moved past the descriptor copies, so the zeroing starts at the first
			// reserved block.
			if (!err)
				err = zero_blocks(sb, block, reserved_gdt(sb));
		}
		// The flag will claim in the descriptor that the table is zeroed, so the table is zeroed
		// before the descriptor is written. Without the flag, zeroing is left for later.
		if (!err && (fg->bg_flags[i] & EXT4_BG_INODE_ZEROED))
			err = zero_blocks(sb, g->inode_table, fsi->itable_blocks_per_group);
		if (!err && !(fg->bg_flags[i] & EXT4_BG_BLOCK_UNINIT)) {
			err = ensure_credits(handle, 1);
			struct buffer_head *bh = err ? nullptr : bclean(handle, sb, g->block_map, &err);
			if (bh) {
				// The group's own superblock and descriptor area sits at its start, so its
				// clusters are the first bits of the bitmap.
				ext4_fill_bit_range((u8 *)bh->b_data, 0, (u32)blocks_to_clusters(fsi, overhead));
				u32 clusters = (u32)blocks_to_clusters(fsi, g->block_count);
				// Bits past the group's end are set so that the allocator never finds free space
				// there. A last group of 10000 blocks with 4 KiB blocks and one block per cluster
				// gets bits 10000 to 32767 set, 22768 in all.
				mb_set_bit_range((u8 *)bh->b_data, clusters, (u32)(sb->s_blocksize * 8) - clusters);
				err = ext4_handle_dirty_metadata(handle, nullptr, bh);
				brelse(bh);
			}
		}
		if (!err && !(fg->bg_flags[i] & EXT4_BG_INODE_UNINIT)) {
			err = ensure_credits(handle, 1);
			struct buffer_head *bh = err ? nullptr : bclean(handle, sb, g->inode_map, &err);
			if (bh) {
				u32 ipg = (u32)fsi->inodes_per_group;
				// The inode bitmap is padded likewise: with 8192 inodes per group and 4 KiB
				// blocks, bits 8192 to 32767 are set because no inodes stand behind them.
				mb_set_bit_range((u8 *)bh->b_data, ipg, (u32)(sb->s_blocksize * 8) - ipg);
				err = ext4_handle_dirty_metadata(handle, nullptr, bh);
				brelse(bh);
			}
		}
	}
	// The placed bitmaps and tables, in runs over consecutive groups.
	for (int kind = 0; kind < 3 && !err; kind++) {
		u64 len = kind == 2 ? fsi->itable_blocks_per_group : 1;
		auto where = [&](u32 i) {
			const struct ext4_new_group *g = &fg->groups[i];
			return kind == 0 ? g->block_map : kind == 1 ? g->inode_map : g->inode_table;
		};
		u64 run_start = where(0), run_end = run_start + len;
		// The loop runs one step past the last group so that the final run is marked too. Items
		// placed back to back are merged: 16 adjacent block bitmaps become one run of 16 blocks
		// instead of 16 calls.
		for (u32 i = 1; i <= fg->count && !err; i++) {
			if (i < fg->count && where(i) == run_end) {
				run_end += len;
				continue;
			}
			err = set_flexbg_block_bitmap(sb, handle, fg, run_start >> fsi->cluster_bits,
						      (run_end - 1) >> fsi->cluster_bits);
			if (i < fg->count) {
				run_start = where(i);
				run_end = run_start + len;
			}
		}
	}
	int stop = ext4_journal_stop(handle);
	return err ? err : stop;
}

// The backup count a reserved descriptor block's list must hold for the groups below
// `end_group`: each entry names that group's copy of the block.
int verify_reserved_gdb(struct super_block *sb, u32 end_group, struct buffer_head *primary)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	const __le32 *p = (const __le32 *)primary->b_data;
	u64 blk = primary->b_blocknr;
	backup_walk walk;
	int count = 0;
	for (u32 grp = next_backup(sb, &walk); grp < end_group; grp = next_backup(sb, &walk)) {
		// With 32768 blocks per group, the list in block 5 must begin with 32773 for group 1 and
		// 98309 for group 3. The count returned is also the index of the next free entry, where
		// reserve_backup_gdb writes.
		u64 want = (u64)grp * fsi->blocks_per_group + blk;
		if (le32_to_cpu(p[count]) != want) {
			ext4_warn(sb, "reserved GDT %llu missing grp %d (%llu)", (unsigned long long)blk, (int)grp,
				  (unsigned long long)want);
			return -EINVAL;
		}
		if (++count > (int)(sb->s_blocksize / 4))
			return -EFBIG;
	}
	return count;
}

// Publishes a descriptor table one block longer; the old one goes after a grace period.
int publish_desc_table(struct super_block *sb, struct buffer_head *gdb, unsigned long k)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	auto **table = (struct buffer_head **)kvzalloc((k + 1) * sizeof(struct buffer_head *), GFP_NOFS);
	if (!table) {
		ext4_warn(sb, "not enough memory for %lu groups", k + 1);
		return -ENOMEM;
	}
	struct buffer_head **old = fsi->desc_bh;
	// The existing pointers are copied and the new one goes to index k. Descriptor blocks are
	// added in order, so k is the old length and no gap is left between them.
	memcpy(table, old, fsi->desc_blocks * sizeof(*table));
	table[k] = gdb;
	// The table is complete before its pointer is published, and readers still holding the old
	// array may finish with it. On success the table owns the caller's reference to the new
	// buffer.
	rcu_assign_pointer(fsi->desc_bh, table);
	fsi->desc_blocks = k + 1;
	ext4_free_array_after_grace(old);
	return 0;
}

// A new descriptor block taken from the reserved ones: unhooked from the resize inode's
// double-indirect block, zeroed and published.
int add_new_gdb(handle_t *handle, struct inode *resize_inode, u32 group)
{
	struct super_block *sb = resize_inode->i_sb;
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	unsigned long k = group / fsi->descs_per_block;
	// Reserved blocks follow directly after the descriptor blocks in use, so the position follows
	// from the index. For group 256 with 128 descriptors per block k is 2, and with the superblock
	// in block 0 the new block is 3.
	u64 gdblock = fsi->super_bh->b_blocknr + 1 + k;
	if (fsi->mount_opt & EXT4_MOUNT_DEBUG)
		printk(KERN_DEBUG "EXT4-fs: ext4_add_new_gdb: adding group block %lu\n", k);
	// The block is read because, while reserved, it holds the list of its own copies in the backup
	// groups, and that list is checked before the block changes its role.
	struct buffer_head *gdb = sb_bread(sb, gdblock);
	if (!gdb)
		return -EIO;
	int backups = verify_reserved_gdb(sb, group, gdb);
	int err = backups < 0 ? backups : 0;
	struct buffer_head *dind = nullptr;
	if (!err) {
		dind = sb_bread(sb, le32_to_cpu(EXT4_I(resize_inode)->i_map_area[DIND_SLOT]));
		if (!dind)
			err = -EIO;
	}
	__le32 *entry = dind ? (__le32 *)dind->b_data + k % (sb->s_blocksize / 4) : nullptr;
	if (!err && le32_to_cpu(*entry) != gdblock) {
		ext4_warn(sb, "new group %u GDT block %llu not reserved", group, (unsigned long long)gdblock);
		err = -EINVAL;
	}
	struct ext4_iloc iloc = {};
	// Write access to the superblock, both blocks and the inode is gained before anything is
	// changed, so a refusal up to here leaves the resize inode as it was.
	if (!err)
		err = ext4_journal_get_write_access(handle, fsi->super_bh);
	if (!err)
		err = ext4_journal_get_write_access(handle, gdb);
	if (!err)
		err = ext4_journal_get_write_access(handle, dind);
	if (!err)
		err = ext4_reserve_inode_write(handle, resize_inode, &iloc);
	if (!err) {
		*entry = 0;
		err = ext4_handle_dirty_metadata(handle, nullptr, dind);
		report_errno(sb, __func__, err);
		// The inode gives up the primary block and its backup copies, counted in 512-byte sectors:
		// with 3 backups and 4 KiB blocks that is 4 × 8 = 32.
		resize_inode->i_blocks -= (blkcnt_t)(backups + 1) * (sb->s_blocksize >> 9);
		int e = ext4_mark_iloc_dirty(handle, resize_inode, &iloc);
		report_errno(sb, __func__, e);
		if (!err)
			err = e;
	}
	if (!err) {
		// The block's backup list must be gone before the block enters the descriptor table, or
		// its entries would be read as group descriptors.
		lock_buffer(gdb);
		memset(gdb->b_data, 0, sb->s_blocksize);
		unlock_buffer(gdb);
		err = ext4_handle_dirty_metadata(handle, nullptr, gdb);
		report_errno(sb, __func__, err);
	}
	if (!err)
		err = publish_desc_table(sb, gdb, k);
	brelse(dind);
	// On failure the reference is dropped here; on success it belongs to the table and must stay.
	if (err) {
		brelse(gdb);
		return err;
	}
	// One reserved block has become a descriptor block, so the sum of the two is unchanged and the
	// first blocks of existing backup groups keep their layout.
	fsi->disk_super->s_reserved_gdt_blocks = cpu_to_le16((u16)(reserved_gdt(sb) - 1));
	err = ext4_handle_dirty_super(handle, sb);
	report_errno(sb, __func__, err);
	return err;
}

// The descriptor block of a new meta group: at its first group's start, after a
// superblock copy there.
int add_new_gdb_meta_bg(struct super_block *sb, handle_t *handle, u32 group)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	unsigned long k = group / fsi->descs_per_block;
	u32 first = (u32)(k * fsi->descs_per_block);
	u64 gdblock = ext4_group_first_block(sb, first) + (ext4_group_has_backup(sb, first) ? 1 : 0);
	struct buffer_head *gdb = sb_getblk(sb, gdblock);
	if (!gdb)
		return -ENOMEM;
	int err = ext4_journal_get_write_access(handle, gdb);
	if (!err) {
		// The block lies in space the volume did not have: nothing of it is kept.
		lock_buffer(gdb);
		memset(gdb->b_data, 0, sb->s_blocksize);
		set_buffer_uptodate(gdb);
		unlock_buffer(gdb);
		// The buffer is not dirtied here. ext4_setup_new_descs does that in the same handle when
		// it fills the block's first slot.
		err = publish_desc_table(sb, gdb, k);
	}
	if (err)
		brelse(gdb);
	return err;
}

// A new backup group's copies of the reserved descriptor blocks join their lists.
int reserve_backup_gdb(handle_t *handle, struct inode *resize_inode, u32 group)
{
	struct super_block *sb = resize_inode->i_sb;
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	int reserved = reserved_gdt(sb);
	auto **primary = (struct buffer_head **)kcalloc((size_t)reserved, sizeof(struct buffer_head *), GFP_NOFS);
	if (!primary)
		return -ENOMEM;
	struct buffer_head *dind = sb_bread(sb, le32_to_cpu(EXT4_I(resize_inode)->i_map_area[DIND_SLOT]));
	int err = dind ? 0 : -EIO, got = 0, backups = 0;
	if (dind) {
		unsigned long apb = sb->s_blocksize / 4;
		const __le32 *data = (const __le32 *)dind->b_data;
		// Walks the reserved blocks from the first one behind the descriptors in use. With 3
		// descriptor blocks and the superblock in block 0, entry 3 of the double-indirect block
		// must name block 4, entry 4 block 5, and so on.
		u64 blk = fsi->super_bh->b_blocknr + 1 + fsi->desc_blocks;
		for (int r = 0; r < reserved; r++, blk++) {
			unsigned long at = (fsi->desc_blocks + r) % apb;
			if (le32_to_cpu(data[at]) != blk) {
				ext4_warn(sb, "reserved block %llu not at offset %ld", (unsigned long long)blk, (long)at);
				err = -EINVAL;
				break;
			}
			primary[r] = sb_bread(sb, blk);
			if (!primary[r]) {
				err = -EIO;
				break;
			}
			got++;
			int n = verify_reserved_gdb(sb, group, primary[r]);
			if (n < 0) {
				err = n;
				break;
			}
			backups = n;
		}
	}
	// Access to all the lists comes before the first change, so that a failure cannot leave the
	// new group in some lists and not in others.
	for (int r = 0; r < got && !err; r++)
		err = ext4_journal_get_write_access(handle, primary[r]);
	struct ext4_iloc iloc = {};
	if (!err)
		err = ext4_reserve_inode_write(handle, resize_inode, &iloc);
	if (!err) {
		// The lists cover the same backup groups, so one index fits them all. For group 9 on a
		// sparse volume, groups 1, 3, 5 and 7 fill entries 0 to 3 and the new copy goes to entry
		// 4, as 9 × blocks per group plus the primary's block number.
		u64 base = (u64)group * fsi->blocks_per_group;
		for (int r = 0; r < reserved; r++) {
			((__le32 *)primary[r]->b_data)[backups] = cpu_to_le32((u32)(base + primary[r]->b_blocknr));
			int e = ext4_handle_dirty_metadata(handle, nullptr, primary[r]);
			if (!err)
				err = e;
		}
		resize_inode->i_blocks += (blkcnt_t)reserved * (sb->s_blocksize >> 9);
		int e = ext4_mark_iloc_dirty(handle, resize_inode, &iloc);
		if (!err)
			err = e;
	}
	// `got` counts the buffers actually read, so an early stop releases just those.
	for (int r = 0; r < got; r++)
		brelse(primary[r]);
	brelse(dind);
	kfree(primary);
	return err;
}

// Room for each new group's descriptor: a slot in a block already held, or a new block.
int ext4_add_new_descs(handle_t *handle, struct super_block *sb, u32 group, struct inode *resize_inode, u32 count)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	// Groups are taken in increasing order, because a group that opens a descriptor block must
	// publish it before the next group looks it up. The reserved count is read again in each
	// round, since add_new_gdb lowers it.
	for (u32 i = 0; i < count; i++, group++) {
		int reserved = ext4_group_has_backup(sb, group) ? reserved_gdt(sb) : 0;
		int err;
		if (group % fsi->descs_per_block) {
			err = ext4_journal_get_write_access(handle, desc_buffer(fsi, group));
			// A new backup group also brings copies of the remaining reserved blocks, which have
			// to be recorded in the resize inode. Without that inode the growth is refused.
			if (!err && reserved && ext4_group_desc_blocks(sb, group))
				err = resize_inode ? reserve_backup_gdb(handle, resize_inode, group) : -EINVAL;
		} else if (meta_bg(sb)) {
			err = add_new_gdb_meta_bg(sb, handle, group);
		} else {
			err = resize_inode ? add_new_gdb(handle, resize_inode, group) : -EINVAL;
		}
		if (err)
			return err;
	}
	return 0;
}

u32 inode_bitmap_csum(struct super_block *sb, struct buffer_head *bh)
{
	// The checksum covers just the bytes that stand for inodes, 1024 bytes for 8192 inodes, and
	// not the padding behind them.
	return ext4_chksum(EXT4_SB(sb)->csum_seed, bh->b_data, (unsigned)(EXT4_SB(sb)->inodes_per_group / 8));
}

// Fills the new descriptors and makes each group's allocator record.
int ext4_setup_new_descs(handle_t *handle, struct super_block *sb, struct ext4_new_flex_group *fg)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	for (u32 i = 0; i < fg->count; i++) {
		struct ext4_new_group *g = &fg->groups[i];
		struct buffer_head *gdb = desc_buffer(fsi, g->group);
		struct ext4_disk_group_desc *gdp = desc_slot(fsi, g->group);
		memset(gdp, 0, fsi->desc_size);
		ext4_block_bitmap_set(sb, gdp, g->block_map);
		ext4_inode_bitmap_set(sb, gdp, g->inode_map);
		if (ext4_has_metadata_csum(sb)) {
			struct buffer_head *ib = sb_bread(sb, g->inode_map);
			struct buffer_head *bb = ib ? sb_bread(sb, g->block_map) : nullptr;
			if (!bb) {
				brelse(ib);
				report_errno(sb, __func__, -EIO);
				return -EIO;
			}
			u32 c = inode_bitmap_csum(sb, ib);
			gdp->bg_inode_map_csum_lo = cpu_to_le16((u16)c);
			// Small descriptors have no room for the upper 16 bits, so those are stored only when
			// the descriptor reaches past that field.
			if (fsi->desc_size >= EXT4_BG_INODE_BITMAP_CSUM_HI_END)
				gdp->bg_inode_map_csum_hi = cpu_to_le16((u16)(c >> 16));
			ext4_block_bitmap_csum_store(sb, g->group, gdp, bb);
			brelse(ib);
			brelse(bb);
		}
		ext4_inode_table_set(sb, gdp, g->inode_table);
		ext4_free_group_clusters_set(sb, gdp, g->free_clusters);
		ext4_free_inodes_set(sb, gdp, (u32)fsi->inodes_per_group);
		if (ext4_has_group_desc_csum(sb))
			ext4_itable_unused_set(sb, gdp, (u32)fsi->inodes_per_group);
		gdp->bg_state_flags = cpu_to_le16(fg->bg_flags[i]);
		// The descriptor's checksum is stored after the last field is set; a field changed later
		// would make it wrong.
		ext4_gd_csum_store(sb, g->group, gdp);
		int err = ext4_handle_dirty_metadata(handle, nullptr, gdb);
		if (err) {
			report_errno(sb, __func__, err);
			return err;
		}
		// The allocator's record is made while the group is still outside the group count, so it
		// exists before the group can be reached.
		err = ext4_mb_add_groupinfo(sb, g->group, g->free_clusters);
		if (err)
			return err;
	}
	return 0;
}

// The new counts: superblock first, then the group count behind a barrier, so that whoever
// sees the groups sees everything they depend on.
void ext4_publish_new_groups(struct super_block *sb, struct ext4_new_flex_group *fg)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	struct ext4_disk_super *es = fsi->disk_super;
	bool is64 = ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_64BIT);
	u64 blocks = 0, free_blocks = 0;
	for (u32 i = 0; i < fg->count; i++) {
		blocks += fg->groups[i].block_count;
		free_blocks += clusters_to_blocks(fsi, fg->groups[i].free_clusters);
	}
	u64 old_blocks = ext4_blocks_count(es, is64);
	u64 old_reserved = le32_to_cpu(es->s_reserved_blocks_lo) |
			   (is64 ? (u64)le32_to_cpu(es->s_reserved_blocks_hi) << 32 : 0);
	// The reserve keeps its share in whole percent, rounded down. With 50000 of 1000000 blocks
	// reserved the share is 5, so 200000 new blocks add 10000; a reserve below one percent adds
	// nothing.
	u64 share = old_blocks ? old_reserved * 100 / old_blocks : 0;
	u64 reserved = share * blocks / 100;
	u32 inodes = (u32)fsi->inodes_per_group * fg->count;
	set_blocks_count(sb, old_blocks + blocks);
	add_free_blocks(sb, free_blocks);
	es->s_inode_total = cpu_to_le32(le32_to_cpu(es->s_inode_total) + inodes);
	es->s_free_inodes = cpu_to_le32(le32_to_cpu(es->s_free_inodes) + inodes);
	smp_wmb();
	fsi->groups_count += fg->count;
	// The number of whole groups whose blocks can be named in 32 bits: at 32768 blocks per group
	// that is 131071. blockmap_groups is capped there however large the volume becomes.
	u64 reach = 0xFFFFFFFFull / fsi->blocks_per_group;
	fsi->blockmap_groups = (u32)(fsi->groups_count < reach ? fsi->groups_count : reach);
	set_u64_pair(&es->s_reserved_blocks_lo, &es->s_reserved_blocks_hi, is64, old_reserved + reserved);
	// This counter is kept in clusters while the superblock sum above is in blocks, hence the
	// conversion back.
	percpu_counter_add(&fsi->freeclusters_counter, (s64)blocks_to_clusters(fsi, free_blocks));
	percpu_counter_add(&fsi->freeinodes_counter, inodes);
	fsi->overhead = ext4_compute_overhead(sb);
	es->s_overhead_clusters = cpu_to_le32((u32)fsi->overhead);
	if (fsi->mount_opt & EXT4_MOUNT_DEBUG)
		printk(KERN_DEBUG "EXT4-fs: added group %u:%llu blocks(%llu free %llu reserved)\n", fg->groups[0].group,
		       (unsigned long long)blocks, (unsigned long long)free_blocks, (unsigned long long)reserved);
}

// One batch: its blocks prepared, then in one handle the descriptors and the counts; the
// backups of the superblock and of every descriptor block the batch touched after.
int ext4_flex_group_add(struct super_block *sb, struct inode *resize_inode, struct ext4_new_flex_group *fg)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	// This runs in a handle of its own. The blocks it writes lie past the published end of the
	// volume, so a failure or crash before the next handle commits leaves them outside every known
	// group.
	int err = setup_new_flex_group_blocks(sb, fg);
	if (err)
		return err;
	u32 group = fg->groups[0].group;
	// Allows for the descriptor blocks the batch spans and for one list update per reserved block.
	// With 16 groups, 64 descriptors per block and 256 reserved blocks that comes to 4 + 1 + 256 =
	// 261.
	int credits = 4 + (int)((fg->count + fsi->descs_per_block - 1) / fsi->descs_per_block) + reserved_gdt(sb);
	handle_t *handle = ext4_journal_start_sb(sb, EXT4_HT_RESIZE, credits);
	if (IS_ERR(handle))
		return (int)PTR_ERR(handle);
	err = ext4_journal_get_write_access(handle, fsi->super_bh);
	if (!err)
		err = ext4_add_new_descs(handle, sb, group, resize_inode, fg->count);
	if (!err)
		err = ext4_setup_new_descs(handle, sb, fg);
	if (!err) {
		ext4_publish_new_groups(sb, fg);
		err = ext4_handle_dirty_super(handle, sb);
	}
	int stop = ext4_journal_stop(handle);
	if (!err)
		err = stop;
	if (err)
		return err;
	// Backups are copied after the handle has stopped, because update_backups starts its own, and
	// they take the contents the primaries now have. A failure there is not returned, as the
	// groups have already been added.
	update_super_backups(sb);
	u32 last_num = ~0u;
	for (u32 i = 0; i < fg->count; i++) {
		u32 num = (group + i) / (u32)fsi->descs_per_block;
		// Neighbouring groups share a descriptor block, which is copied once. Groups 120 to 135
		// with 64 descriptors per block touch blocks 1 and 2, so there are two rounds of copies.
		if (num == last_num)
			continue;
		last_num = num;
		struct buffer_head *gdb = fsi->desc_bh[num];
		bool meta_mode = meta_bg(sb) && num >= first_meta_group(sb);
		update_backups(sb, gdb->b_blocknr, gdb->b_data, sb->s_blocksize, meta_mode);
	}
	return 0;
}

// ---- Growing to a block count ----

// The next batch of whole groups towards `n` blocks: 0 when there is none left.
int ext4_next_flex_batch(struct super_block *sb, struct ext4_new_flex_group *fg, u64 n, u32 flexbg_size)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	u64 o = blocks_count(sb);
	if (o == n)
		return 0;
	// The first block past the volume gives the first new group. This relies on the last existing
	// group being full, which ext4_resize_fs arranges by extending it before it asks for a batch.
	u32 first = ext4_block_to_group(sb, o);
	u32 last_final, offset;
	ext4_block_to_group_offset(sb, n - 1, &last_final, &offset);
	// Setting the low bits ends the batch at a flexible-group boundary, which needs flexbg_size to
	// be a power of two. At size 16, a batch starting at group 21 ends at 31 and the next covers
	// 32 to 47, unless the target ends earlier.
	u32 last = (first | (flexbg_size - 1)) < last_final ? (first | (flexbg_size - 1)) : last_final;
	fg->count = last - first + 1;
	u16 flags;
	// Checksummed descriptors can declare bitmaps and tables uninitialised, which spares writing
	// them. Without lazy table initialisation the tables are zeroed right away, and without
	// checksums both bitmaps are written as well.
	if (ext4_has_group_desc_csum(sb)) {
		flags = EXT4_BG_INODE_UNINIT | EXT4_BG_BLOCK_UNINIT;
		if (!(fsi->mount_opt & EXT4_MOUNT_INIT_INODE_TABLE))
			flags |= EXT4_BG_INODE_ZEROED;
	} else {
		flags = EXT4_BG_INODE_ZEROED;
	}
	for (u32 i = 0; i < fg->count; i++) {
		struct ext4_new_group *g = &fg->groups[i];
		*g = {};
		g->group = first + i;
		g->block_count = (u32)fsi->blocks_per_group;
		g->metadata_blocks = group_overhead_blocks(sb, g->group);
		// Starts as the full group; ext4_place_group_tables later takes off the metadata that
		// lands in it.
		g->free_clusters = (u32)fsi->clusters_per_group;
		fg->bg_flags[i] = flags;
	}
	if (last == last_final) {
		// The final group may end early, so it needs a written bitmap with the missing tail marked
		// as used.
		if (ext4_has_group_desc_csum(sb))
			fg->bg_flags[fg->count - 1] &= (u16)~EXT4_BG_BLOCK_UNINIT;
		// `offset` counts clusters from zero. At 32768 clusters per group and one block per
		// cluster, an offset of 9999 gives a group of 10000 blocks and 10000 free clusters.
		if (offset + 1 < fsi->clusters_per_group) {
			struct ext4_new_group *g = &fg->groups[fg->count - 1];
			g->block_count = (u32)clusters_to_blocks(fsi, offset + 1);
			g->free_clusters -= (u32)fsi->clusters_per_group - (offset + 1);
		}
	}
	return 1;
}

// Places each group's bitmaps and inode table in the free space of the batch: all block
// bitmaps first, then the inode bitmaps, then the tables, filling the areas between the
// groups' own superblock and descriptor copies in group order.
int ext4_place_group_tables(struct super_block *sb, struct ext4_new_flex_group *fg, u32 flexbg_size)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	struct ext4_new_group *gd = fg->groups;
	u32 g0 = gd[0].group, last_group = g0 + fg->count - 1, src = g0;
	// With flexible groups, a group may hold tables that belong to others, which its own
	// descriptor cannot show. Groups that receive metadata therefore lose the uninitialised flag
	// and get a written bitmap.
	u16 uninit_mask = flexbg_size > 1 ? (u16)~EXT4_BG_BLOCK_UNINIT : (u16)~0;
	u64 start = 0, end = 0;
	u32 bb = 0, ib = 0, it = 0;
	auto next_area = [&]() {
		if (src > last_group)
			return false;
		// An area begins behind one group's own overhead and runs on through following groups that
		// have none. For groups 16 to 31 on a sparse volume without meta groups, the areas begin
		// in groups 16, 25 and 27.
		start = ext4_group_first_block(sb, src) + group_overhead_blocks(sb, src);
		end = ext4_group_first_block(sb, src) + gd[src - g0].block_count;
		for (src++; src <= last_group && group_overhead_blocks(sb, src) == 0; src++)
			end += gd[src - g0].block_count;
		return true;
	};
	auto charge = [&](u64 block, u64 count) {
		// Metadata is charged to the group it lies in, not to the group it serves, because free
		// counts and bitmaps go by location.
		u32 i = ext4_block_to_group(sb, block) - g0;
		gd[i].metadata_blocks += (u32)count;
		fg->bg_flags[i] &= uninit_mask;
	};
	if (!next_area())
		return -ENOSPC;
	for (; bb < fg->count; bb++) {
		while (start >= end)
			if (!next_area())
				return -ENOSPC;
		gd[bb].block_map = start++;
		charge(gd[bb].block_map, 1);
	}
	for (; ib < fg->count; ib++) {
		while (start >= end)
			if (!next_area())
				return -ENOSPC;
		gd[ib].inode_map = start++;
		charge(gd[ib].inode_map, 1);
	}
	for (; it < fg->count; it++) {
		u64 itb = fsi->itable_blocks_per_group;
		// An inode table must be contiguous. If the rest of an area is too short for one, the
		// search moves to the next area and the remainder stays free.
		while (start + itb > end)
			if (!next_area())
				return -ENOSPC;
		gd[it].inode_table = start;
		u32 group = ext4_block_to_group(sb, start);
		u64 next_start = ext4_group_first_block(sb, group + 1);
		// A table can run over into the next group, and the charge is then split. If 512 blocks
		// start 100 before the boundary, the next group is charged 412 and this one 100.
		if (start + itb > next_start) {
			charge(next_start, start + itb - next_start);
			itb = next_start - start;
		}
		charge(start, itb);
		// Advances by the full table length, because `itb` may have been cut to the first group's
		// part.
		start += fsi->itable_blocks_per_group;
	}
	for (u32 i = 0; i < fg->count; i++)
		gd[i].free_clusters -= (u32)blocks_to_clusters(fsi, gd[i].metadata_blocks);
	if (fsi->mount_opt & EXT4_MOUNT_DEBUG)
		printk(KERN_DEBUG "EXT4-fs: adding a flex group with %d groups, flexbg size is %d:\n", (int)fg->count,
		       (int)flexbg_size);
	return 0;
}

// Moves a volume whose descriptor blocks cannot grow in place to the meta-group layout:
// every descriptor block from now on lives in the meta group it describes.
int ext4_convert_meta_bg(struct super_block *sb, struct inode *resize_inode)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	struct ext4_disk_super *es = fsi->disk_super;
	ext4_log(sb, KERN_INFO, "Converting file system to meta_bg");
	if (resize_inode) {
		// Conversion is for a volume that has used up its reserved blocks; while some remain, the
		// resize inode still owns them and must not be emptied.
		if (es->s_reserved_gdt_blocks) {
			ext4_fs_error(sb, "Unexpected non-zero s_reserved_gdt_blocks");
			return -EPERM;
		}
		struct ext4_inode_info *ei = EXT4_I(resize_inode);
		// With no reserved blocks left, the resize inode should hold just its double-indirect
		// block: one block in the count (8 sectors at 4 KiB), that slot set and the other slots
		// zero. Anything else is refused before the features change.
		bool sound = (u64)resize_inode->i_blocks == (sb->s_blocksize >> 9) && ei->i_map_area[DIND_SLOT];
		for (int i = 0; i < MAP_SLOTS && sound; i++)
			if (i != DIND_SLOT && ei->i_map_area[i])
				sound = false;
		if (!sound) {
			ext4_fs_error(sb, "corrupted/inconsistent resize inode");
			return -EINVAL;
		}
	}
	handle_t *handle = ext4_journal_start_sb(sb, EXT4_HT_RESIZE, resize_inode ? 4 : 1);
	if (IS_ERR(handle))
		return (int)PTR_ERR(handle);
	int err = ext4_journal_get_write_access(handle, fsi->super_bh);
	if (!err) {
		es->s_compat_features &= cpu_to_le32(~EXT4_FEATURE_COMPAT_RESIZE_RESERVE);
		es->s_incompat_features |= cpu_to_le32(EXT4_FEATURE_INCOMPAT_META_BG);
		// Rounded up, so descriptor blocks already in use keep their old places. With 130 groups
		// and 64 descriptors per block, blocks 0 to 2 stay and the new layout starts at meta group
		// 3.
		es->s_first_meta_group =
			cpu_to_le32((u32)((fsi->groups_count + fsi->descs_per_block - 1) / fsi->descs_per_block));
		err = ext4_handle_dirty_super(handle, sb);
		report_errno(sb, __func__, err);
	}
	if (!err && resize_inode) {
		struct ext4_inode_info *ei = EXT4_I(resize_inode);
		// The block number is taken before the slot is cleared. The block is freed and the inode
		// emptied in the same handle that switches the layout, so all of it commits together.
		u64 dind = le32_to_cpu(ei->i_map_area[DIND_SLOT]);
		ext4_free_blocks(handle, resize_inode, nullptr, dind, 1,
				 EXT4_FREE_BLOCKS_METADATA | EXT4_FREE_BLOCKS_FORGET);
		ei->i_map_area[DIND_SLOT] = 0;
		resize_inode->i_blocks = 0;
		err = ext4_mark_inode_dirty(handle, resize_inode);
		report_errno(sb, __func__, err);
	}
	int stop = ext4_journal_stop(handle);
	return err ? err : stop;
}

// The add-group request's checks against the volume as it stands; the request's free
// count is filled in.
int verify_group_input(struct super_block *sb, struct ext4_new_group *in)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	// The request carries no start block: the new group begins where the volume ends, so its
	// bitmaps and table must fall between that point and `end`.
	u64 start = blocks_count(sb), end = start + in->block_count;
	u32 group = in->group;
	u64 itend = in->inode_table + fsi->itable_blocks_per_group;
	bool backup = ext4_group_has_backup(sb, group);
	u64 overhead = ext4_group_desc_blocks(sb, group) + (backup ? 1 + reserved_gdt(sb) : 0);
	u64 metaend = start + overhead;
	auto in_range = [](u64 b, u64 first, u64 past) { return b >= first && b < past; };
	if (group != fsi->groups_count) {
		ext4_warn(sb, "Cannot add at group %u (only %u groups)", group, fsi->groups_count);
		return -EINVAL;
	}
	// Two blocks go to the bitmaps. A group of 32768 blocks without backups and with a 512-block
	// table leaves 32254 free. The sum is signed so that a group too small for its metadata comes
	// out negative and is refused below.
	long long free = (long long)in->block_count - 2 - (long long)overhead - (long long)fsi->itable_blocks_per_group;
	in->free_clusters = (u32)free;
	if (fsi->mount_opt & EXT4_MOUNT_DEBUG)
		printk(KERN_DEBUG "EXT4-fs: adding %s group %u: %u blocks (%d free, %u reserved)\n",
		       backup ? "normal" : "no-super", group, in->block_count, (int)free, in->reserved_count);
	u32 offset;
	ext4_block_to_group_offset(sb, start, nullptr, &offset);
	// A partly filled last group has to be extended first, or the new group would not start on a
	// group boundary.
	if (offset) {
		ext4_warn(sb, "Last group not full");
		return -EINVAL;
	}
	if (in->reserved_count > in->block_count / 5) {
		ext4_warn(sb, "Reserved blocks too high (%u)", in->reserved_count);
		return -EINVAL;
	}
	// A group never holds more blocks than a group has: its bitmap could not describe them.
	if (free < 0 || in->block_count > fsi->blocks_per_group) {
		ext4_warn(sb, "Bad blocks count %u", in->block_count);
		return -EINVAL;
	}
	// Reading the last block shows that the device really reaches that far before any count is
	// changed.
	struct buffer_head *bh = sb_bread(sb, end - 1);
	if (!bh) {
		ext4_warn(sb, "Cannot read last block (%llu)", (unsigned long long)(end - 1));
		return -EIO;
	}
	brelse(bh);
	unsigned long long bm = in->block_map, im = in->inode_map, it = in->inode_table;
	if (!in_range(bm, start, end)) {
		ext4_warn(sb, "Block bitmap not in group (block %llu)", bm);
		return -EINVAL;
	}
	if (!in_range(im, start, end)) {
		ext4_warn(sb, "Inode bitmap not in group (block %llu)", im);
		return -EINVAL;
	}
	// Both ends of the table are tested, and itend < it catches a table address so high that
	// adding the length wraps around.
	if (!in_range(it, start, end) || !in_range(itend - 1, start, end) || itend < it) {
		ext4_warn(sb, "Inode table not in group (blocks %llu-%llu)", it, (unsigned long long)(itend - 1));
		return -EINVAL;
	}
	if (bm == im) {
		ext4_warn(sb, "Block bitmap same as inode bitmap (%llu)", bm);
		return -EINVAL;
	}
	if (in_range(bm, it, itend)) {
		ext4_warn(sb, "Block bitmap (%llu) in inode table (%llu-%llu)", bm, it, (unsigned long long)(itend - 1));
		return -EINVAL;
	}
	if (in_range(im, it, itend)) {
		ext4_warn(sb, "Inode bitmap (%llu) in inode table (%llu-%llu)", im, it, (unsigned long long)(itend - 1));
		return -EINVAL;
	}
	unsigned long long s = start, me = metaend - 1;
	// The bitmaps and the table must also stay clear of the superblock copy and descriptor blocks
	// at the group's start, which setup_new_flex_group_blocks writes without asking.
	if (in_range(bm, start, metaend)) {
		ext4_warn(sb, "Block bitmap (%llu) in GDT table (%llu-%llu)", bm, s, me);
		return -EINVAL;
	}
	if (in_range(im, start, metaend)) {
		ext4_warn(sb, "Inode bitmap (%llu) in GDT table (%llu-%llu)", im, s, me);
		return -EINVAL;
	}
	if (in_range(it, start, metaend) || in_range(itend - 1, start, metaend)) {
		ext4_warn(sb, "Inode table (%llu-%llu) overlaps GDT table (%llu-%llu)", it,
			  (unsigned long long)(itend - 1), s, me);
		return -EINVAL;
	}
	return 0;
}

// Journal flush after a growth step; the growth's own error wins.
int flush_after_growth(struct super_block *sb, int err)
{
	journal_t *j = EXT4_SB(sb)->journal;
	if (!j)
		return err;
	// Locking updates waits for running handles to finish and holds off new ones, so the flush can
	// empty the journal and move the new layout to its final place on disk.
	jbd2_journal_lock_updates(j);
	int flushed = jbd2_journal_flush(j);
	jbd2_journal_unlock_updates(j);
	return err ? err : flushed;
}

struct free_after_grace {
	// Lets a plain array wait out a grace period: the array has no room for an RCU head, so this
	// small record carries one along with the pointer.
	struct rcu_head rcu;
	void *array;
};

void free_array_rcu(struct rcu_head *head)
{
	auto *f = container_of(head, struct free_after_grace, rcu);
	kvfree(f->array);
	kfree(f);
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
	// Growth must start from the primary superblock, since block positions such as the next
	// descriptor block are computed from the block this one was read from.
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
	// Taken last, so a refused check above leaves no lock behind. A second growth gets -EBUSY at
	// once instead of waiting.
	if (test_and_set_bit(EXT4_FLAGS_RESIZING, &fsi->fs_flags))
		return -EBUSY;
	return 0;
}

void ext4_resize_finish(struct super_block *sb)
{
	// Makes the growth's writes visible before the flag is cleared, so that the next holder sees
	// them.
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
		// The block count, the free count and the newly freed blocks belong to one handle, so
		// after a crash they appear together or not at all.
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
	// A device address is counted in 512-byte sectors, so a block count that would overflow after
	// that shift is refused.
	if (n > (~0ull >> (sb->s_blocksize_bits - 9))) {
		ext4_log(sb, KERN_ERR, "filesystem too large to resize to %llu blocks safely", (unsigned long long)n);
		return -EINVAL;
	}
	if (n < o) {
		ext4_warn(sb, "can't shrink FS - resize aborted");
		return -EINVAL;
	}
	// The number of blocks already used of the last group; zero means it is full and only a new
	// group can help. At 32768 blocks per group with data starting at block 0, 100000 blocks leave
	// 1696 in the last group, so at most 31072 can be added.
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
		err = flush_after_growth(sb, ext4_group_extend(sb, EXT4_SB(sb)->disk_super, n));
		mnt_drop_write(filp->f_path.mnt);
	}
	// Reached from each branch after a successful ext4_resize_begin, so a bad user pointer or a
	// read-only mount also releases the growth lock.
	ext4_resize_finish(sb);
	return err;
}

void ext4_free_array_after_grace(void *array)
{
	if (!array)
		return;
	auto *f = (struct free_after_grace *)kmalloc(sizeof(struct free_after_grace), GFP_NOFS);
	if (!f) {
		// With no memory for the record, the call waits out the grace period itself. The caller
		// must therefore be able to sleep.
		synchronize_rcu();
		kvfree(array);
		return;
	}
	f->array = array;
	call_rcu(&f->rcu, free_array_rcu);
}

int ext4_group_add(struct super_block *sb, struct ext4_new_group *input)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	struct ext4_disk_super *es = fsi->disk_super;
	int reserved = ext4_group_has_backup(sb, input->group) ? reserved_gdt(sb) : 0;
	unsigned long gdb_off = input->group % fsi->descs_per_block;
	if (gdb_off == 0 && !ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_SPARSE_SUPER)) {
		ext4_warn(sb, "Can't resize non-sparse filesystem further");
		return -EPERM;
	}
	u64 blocks = blocks_count(sb);
	if (blocks + input->block_count < blocks) {
		ext4_warn(sb, "blocks_count overflow");
		return -EINVAL;
	}
	if ((u64)le32_to_cpu(es->s_inode_total) + fsi->inodes_per_group > 0xFFFFFFFFull) {
		ext4_warn(sb, "inodes_count overflow");
		return -EINVAL;
	}
	struct inode *resize_inode = nullptr;
	// The resize inode is needed when the group opens a new descriptor block, or when it is a
	// backup group that must join the reserved blocks' lists. Other groups just fill a free slot.
	if (reserved || gdb_off == 0) {
		if (!ext4_has_compat(sb, EXT4_FEATURE_COMPAT_RESIZE_RESERVE) || !es->s_reserved_gdt_blocks) {
			ext4_warn(sb, "No reserved GDT blocks, can't resize");
			return -EPERM;
		}
		resize_inode = ext4_iget(sb, RESIZE_INO, EXT4_IGET_RESERVED_OK);
		if (IS_ERR(resize_inode)) {
			ext4_warn(sb, "Error opening resize inode");
			return (int)PTR_ERR(resize_inode);
		}
	}
	int err = verify_group_input(sb, input);
	if (!err)
		err = ext4_mb_alloc_groupinfo(sb, input->group + 1);
	if (!err) {
		// A single group is passed as a batch of one built on the stack. Its flags are zero, so
		// both bitmaps are written, and the positions are those the caller chose and
		// verify_group_input accepted.
		struct ext4_new_flex_group fg = {input, nullptr, 1};
		u16 flags = 0;
		fg.bg_flags = &flags;
		err = ext4_flex_group_add(sb, resize_inode, &fg);
	}
	if (resize_inode)
		iput(resize_inode);
	return err;
}

int ext4_resize_fs(struct super_block *sb, u64 n)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	struct ext4_disk_super *es = fsi->disk_super;
	struct ext4_new_flex_group *fg = nullptr;
	struct inode *resize_inode = nullptr;
	u64 retry_target = 0;
	int err = 0;
	u32 flexbg_size = ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_FLEX_BG) ? 1u << es->s_flex_group_log : 1;
	// A target of zero gives no buffer and is refused along with an unreadable last block, so `n -
	// 1` is never computed from zero.
	struct buffer_head *bh = n ? sb_bread(sb, n - 1) : nullptr;
	if (!bh) {
		ext4_warn(sb, "can't read last block, resize aborted");
		return -ENOSPC;
	}
	brelse(bh);
	if (ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_BIGALLOC))
		n &= ~((u64)fsi->cluster_ratio - 1);
	auto drop_resize_inode = [&] {
		if (resize_inode)
			iput(resize_inode);
		resize_inode = nullptr;
	};
retry:
	{
		u64 o = blocks_count(sb);
		ext4_log(sb, KERN_INFO, "resizing filesystem from %llu to %llu blocks", (unsigned long long)o,
			 (unsigned long long)n);
		if (n < o) {
			ext4_warn(sb, "can't shrink FS - resize aborted");
			err = -EINVAL;
			goto out;
		}
		if (n == o)
			goto out;
		u32 g, o_group, o_offset;
		ext4_block_to_group_offset(sb, n - 1, &g, nullptr);
		if (g >= 0xFFFFFFFFu / fsi->inodes_per_group) {
			ext4_warn(sb, "resize would cause inodes_count overflow");
			err = -EINVAL;
			goto out;
		}
		ext4_block_to_group_offset(sb, o - 1, &o_group, &o_offset);
		u64 dpb = fsi->descs_per_block;
		u64 n_desc_blocks = ((u64)g + 1 + dpb - 1) / dpb;
		u64 o_desc_blocks = ((u64)fsi->groups_count + dpb - 1) / dpb;
		if (ext4_has_compat(sb, EXT4_FEATURE_COMPAT_RESIZE_RESERVE)) {
			if (meta_bg(sb)) {
				ext4_fs_error(sb, "resize_inode and meta_bg enabled simultaneously");
				err = -EINVAL;
				goto out;
			}
			// When the target needs more descriptor blocks than are reserved, the growth is done
			// in two phases. With 128 descriptors per block, 2 blocks in use and 4 reserved, the
			// first phase stops at 6 × 128 = 768 groups and the full target waits in retry_target.
			if (n_desc_blocks > o_desc_blocks + reserved_gdt(sb)) {
				retry_target = n;
				u64 groups = (o_desc_blocks + reserved_gdt(sb)) * dpb;
				n = groups * fsi->blocks_per_group + le32_to_cpu(es->s_data_start_block);
				g = (u32)(groups - 1);
			}
			if (!resize_inode) {
				resize_inode = ext4_iget(sb, RESIZE_INO, EXT4_IGET_RESERVED_OK);
				if (IS_ERR(resize_inode)) {
					ext4_warn(sb, "Error opening resize inode");
					err = (int)PTR_ERR(resize_inode);
					// Cleared so that the cleanup does not call iput on an error pointer.
					resize_inode = nullptr;
					goto out;
				}
			}
		}
		// `n == o` can only hold here after the cut above, which means no reserved descriptor
		// blocks are left. The volume is then converted, and the saved target is tried again under
		// the meta-group layout.
		if ((!resize_inode && !meta_bg(sb)) || n == o) {
			if (!meta_bg(sb)) {
				err = ext4_convert_meta_bg(sb, resize_inode);
				if (err)
					goto out;
			}
			drop_resize_inode();
			if (retry_target) {
				n = retry_target;
				retry_target = 0;
				goto retry;
			}
			if (n == o)
				goto out;
		}
		u64 g_start = ext4_group_first_block(sb, g);
		// A last group that could not hold its own overhead, two bitmaps, an inode table and one
		// spare cluster is dropped from the target. With 260 overhead blocks, a 512-block table
		// and a cluster ratio of 1, a tail of 775 blocks or fewer is given up.
		if (g_start + group_overhead_blocks(sb, g) + 2 + fsi->itable_blocks_per_group + fsi->cluster_ratio >= n) {
			n = g_start;
			retry_target = 0;
			drop_resize_inode();
			goto retry;
		}
		// The current last group is filled first, up to the target if that lies in the same group,
		// otherwise to the group's end. A group that is already full gives zero and the step is
		// skipped.
		u64 add = g == o_group ? n - o
				       : clusters_to_blocks(fsi, fsi->clusters_per_group - (o_offset + 1));
		if (add > 0) {
			err = ext4_group_extend_no_check(sb, o, add);
			if (err)
				goto out;
		}
		if (blocks_count(sb) == n && !retry_target)
			goto out;
		err = ext4_mb_alloc_groupinfo(sb, g + 1);
		if (err)
			goto out;
		if (!fg) {
			fg = alloc_flex_gd(ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_FLEX_BG) ? es->s_flex_group_log : 0);
			if (!fg) {
				err = -ENOMEM;
				goto out;
			}
		}
		unsigned long last_report = jiffies;
		bool first_batch = true;
		// Each batch is published before the next is computed from the new block count, so an
		// error keeps the groups of earlier batches.
		while (ext4_next_flex_batch(sb, fg, n, flexbg_size)) {
			if (!first_batch && time_after(jiffies, last_report + 2500)) {
				ext4_log(sb, KERN_INFO, "resized to %llu blocks", (unsigned long long)blocks_count(sb));
				last_report = jiffies;
			}
			first_batch = false;
			if (ext4_place_group_tables(sb, fg, flexbg_size))
				break;
			err = ext4_flex_group_add(sb, resize_inode, fg);
			if (err)
				break;
		}
		// The first phase has used up the reserved blocks. The retry opens the resize inode again,
		// finds the target cut to the current size, and so reaches the conversion to meta groups.
		if (!err && retry_target) {
			n = retry_target;
			retry_target = 0;
			free_flex_gd(fg);
			fg = nullptr;
			drop_resize_inode();
			goto retry;
		}
	}
out:
	// All exits past the first checks meet here; both releases accept that nothing was allocated
	// or opened.
	free_flex_gd(fg);
	drop_resize_inode();
	if (err)
		ext4_warn(sb, "error (%d) occurred during file system resize", err);
	ext4_log(sb, KERN_INFO, "resized filesystem to %llu", (unsigned long long)blocks_count(sb));
	return err;
}

// The add-group and resize commands: the growth lock, write access to the mount, the
// growth, the journal flushed, and lazy inode-table zeroing for the new groups.
long ext4_ioctl_add_group(struct file *filp, const struct ext4_group_add_request *request)
{
	struct super_block *sb = file_inode(filp)->i_sb;
	struct ext4_new_group input = {};
	input.group = request->group;
	input.block_map = request->block_map;
	input.inode_map = request->inode_map;
	input.inode_table = request->inode_table;
	input.block_count = request->block_count;
	input.reserved_count = request->reserved_count;
	int err = ext4_resize_begin(sb);
	if (err)
		return err;
	if (ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_BIGALLOC)) {
		ext4_log(sb, KERN_ERR, "Online resizing not supported with bigalloc");
		err = -EOPNOTSUPP;
	} else if (!(err = mnt_want_write(filp->f_path.mnt))) {
		err = flush_after_growth(sb, ext4_group_add(sb, &input));
		mnt_drop_write(filp->f_path.mnt);
		// Lazy initialisation starts at the new group, whose inode table was not zeroed during the
		// growth because its flags were zero.
		if (!err && ext4_has_group_desc_csum(sb) && (EXT4_SB(sb)->mount_opt & EXT4_MOUNT_INIT_INODE_TABLE))
			err = ext4_lazyinit_register(sb, input.group);
	}
	ext4_resize_finish(sb);
	return err;
}

long ext4_ioctl_resize(struct file *filp, const u64 __user *arg)
{
	struct super_block *sb = file_inode(filp)->i_sb;
	u64 n;
	if (copy_from_user(&n, arg, sizeof(n)))
		return -EFAULT;
	// Remembered before the growth: it is the first group that may be new, and comparing it with
	// the later count shows whether groups were added or just the last one extended.
	u32 o_group = EXT4_SB(sb)->groups_count;
	int err = ext4_resize_begin(sb);
	if (err)
		return err;
	if (!(err = mnt_want_write(filp->f_path.mnt))) {
		err = flush_after_growth(sb, ext4_resize_fs(sb, n));
		mnt_drop_write(filp->f_path.mnt);
		if (!err && EXT4_SB(sb)->groups_count > o_group && ext4_has_group_desc_csum(sb) &&
		    (EXT4_SB(sb)->mount_opt & EXT4_MOUNT_INIT_INODE_TABLE))
			err = ext4_lazyinit_register(sb, o_group);
	}
	ext4_resize_finish(sb);
	return err;
}

} // extern "C"
