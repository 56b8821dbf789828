// Block groups and their block bitmaps: where a block's group is, reading a group's bitmap
// (building it in memory when the group was never initialised), checking it against its
// checksum and the group's own metadata, and the free counts of groups.
#include <ombri/bio.h>
#include <ombri/blk_types.h>
#include <ombri/buffer_head.h>
#include <ombri/errno.h>
#include <ombri/err.h>
#include <ombri/ext4.h>
#include <ombri/fs.h>
#include <ombri/string.h>
#include <trace/events/ext4.h>

#include "ext4_internal.h"

extern "C" {

// Maps blocks to groups and hands out a group's block bitmap as a buffer. ext4_load_block_bitmap
// calls ext4_read_block_bitmap_nowait, which finds the bitmap in memory, builds it or submits a
// read, and then ext4_wait_block_bitmap, which finishes a submitted read. Buffer flags carry the
// state between them: new means a read must still be waited for, bitmap-uptodate means the
// contents can be used as a bitmap, and verified lets ext4_validate_block_bitmap skip its checks.
// Those checks and the in-memory build run under the group lock. Groups marked corrupt are left
// out of ext4_sum_free_clusters.
void ext4_lock_group(struct super_block *sb, u32 group)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	spinlock_t *lock = ext4_group_lock_ptr(sb, group);
	// The allocator reads the contention level to decide how hard to try groups it does
	// not like; it is a hint, so racy updates are fine.
	if (spin_trylock(lock)) {
		if (atomic_read(&fsi->lock_contention) > 0)
			atomic_dec(&fsi->lock_contention);
		return;
	}
	// The cap bounds how long a burst is remembered: from 8, eight uncontended takes bring the
	// level back to 0.
	if (atomic_read(&fsi->lock_contention) < 8)
		atomic_inc(&fsi->lock_contention);
	spin_lock(lock);
}

unsigned long ext4_find_next_zero_bit(const void *addr, unsigned long size, unsigned long offset)
{
	const u8 *p = (const u8 *)addr;
	while (offset < size) {
		// Full bytes are skipped whole, but only when aligned and entirely below size. With size
		// 20 and bits 0 to 17 set, two bytes are skipped, then bits 16 to 19 are tested singly and
		// 18 is returned. A result equal to size means no zero bit.
		if ((offset & 7) == 0 && offset + 8 <= size && p[offset >> 3] == 0xFF) {
			offset += 8;
			continue;
		}
		if (!ext4_test_bit(offset, p))
			return offset;
		offset++;
	}
	return size;
}

unsigned long ext4_find_next_bit(const void *addr, unsigned long size, unsigned long offset)
{
	const u8 *p = (const u8 *)addr;
	while (offset < size) {
		if ((offset & 7) == 0 && offset + 8 <= size && p[offset >> 3] == 0) {
			offset += 8;
			continue;
		}
		if (ext4_test_bit(offset, p))
			return offset;
		offset++;
	}
	return size;
}

// Without system zones a file block is only held to the volume's data area.
int ext4_data_block_valid(struct super_block *sb, u64 start, unsigned int count)
{
	struct ext4_disk_super *es = EXT4_SB(sb)->disk_super;
	u64 total = ext4_blocks_count(es, ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_64BIT));
	u64 first = le32_to_cpu(es->s_data_start_block);
	// The middle test refuses both a zero count and a sum that wraps. The end is exclusive: with
	// 1000 blocks, start 990 passes with count 10 and fails with 11.
	return start > first && start + count > start && start + count <= total;
}

// The block must not lie before s_data_start_block, or the unsigned subtraction wraps. With a
// start of 1 and 8192 blocks per group, block 8192 is in group 0 and 8193 in group 1.
u32 ext4_block_to_group(struct super_block *sb, u64 block)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	return (u32)((block - le32_to_cpu(fsi->disk_super->s_data_start_block)) / fsi->blocks_per_group);
}

// The offset is in clusters, not blocks, and either output may be null. With a data start of 0,
// 32768 blocks per group and cluster_bits 4, block 32868 gives group 1, offset 100 >> 4 = 6.
void ext4_block_to_group_offset(struct super_block *sb, u64 block, u32 *group, u32 *offset)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	u64 rel = block - le32_to_cpu(fsi->disk_super->s_data_start_block);
	if (group)
		*group = (u32)(rel / fsi->blocks_per_group);
	if (offset)
		*offset = (u32)((rel % fsi->blocks_per_group) >> fsi->cluster_bits);
}

// Clusters in a group: the last one holds what is left of the volume.
u32 ext4_group_clusters(struct super_block *sb, u32 group)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	if (group + 1 < fsi->groups_count)
		return (u32)fsi->clusters_per_group;
	u64 total = ext4_blocks_count(fsi->disk_super, ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_64BIT));
	u64 left = total - ext4_group_first_block(sb, group);
	// Rounds up so that a partial cluster at the end still counts: 1000 blocks left at 16 per
	// cluster give 1015 >> 4 = 63.
	return (u32)((left + fsi->cluster_ratio - 1) >> fsi->cluster_bits);
}

// The result is a count of clusters from the start of the group, so callers treat offsets below it
// as used. Outside the meta_bg region descriptor and reserved blocks exist only beside a
// superblock copy; inside it descriptor blocks are counted on their own and reserved ones not at
// all.
unsigned ext4_group_base_meta_clusters(struct super_block *sb, u32 group)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	unsigned n = ext4_group_has_backup(sb, group) ? 1 : 0;
	bool meta_region = ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_META_BG) &&
			   group >= le32_to_cpu(fsi->disk_super->s_first_meta_group) * fsi->descs_per_block;
	if (!meta_region) {
		if (n)
			n += (unsigned)ext4_group_desc_blocks(sb, group) +
			     le16_to_cpu(fsi->disk_super->s_reserved_gdt_blocks);
	} else {
		n += (unsigned)ext4_group_desc_blocks(sb, group);
	}
	return (n + fsi->cluster_ratio - 1) >> fsi->cluster_bits;
}

// Is a metadata block inside this group? Its cluster offset when it is.
static bool block_in_group(struct super_block *sb, u32 group, u64 block, u32 *offset)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	u64 start = ext4_group_first_block(sb, group);
	// The first comparison keeps the subtraction from wrapping. On false the offset is left
	// unwritten, so callers must read it only after a true result.
	if (block < start || block - start >= fsi->blocks_per_group)
		return false;
	*offset = (u32)((block - start) >> fsi->cluster_bits);
	return true;
}

// Free clusters of a group never initialised: its clusters less the distinct ones its
// base metadata, bitmaps and inode-table blocks take inside it.
unsigned ext4_group_free_after_init(struct super_block *sb, u32 group, struct ext4_disk_group_desc *gdp)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	u32 base = ext4_group_base_meta_clusters(sb, group);
	// init_block_bitmap sets bits for these same blocks, so a change to what is counted here must
	// be made there too.
	u32 used = base;
	// The in-group part of the inode table is one run of clusters [t0, t1].
	u64 itable = ext4_inode_table(sb, gdp);
	bool have_table = false;
	u32 t0 = 0, t1 = 0, c;
	for (unsigned long i = 0; i < fsi->itable_blocks_per_group; i++) {
		if (!block_in_group(sb, group, itable + i, &c))
			continue;
		// Table blocks are consecutive, so the first hit gives t0 and the latest gives t1, and
		// blocks sharing a cluster are not counted twice.
		if (!have_table)
			t0 = c;
		t1 = c;
		have_table = true;
	}
	// Only the part of the table past the base clusters is added. With base 10 and a table in
	// clusters 8 to 20, this adds 20 - 10 + 1 = 11, for 21 used.
	if (have_table && t1 >= base)
		used += t1 - (t0 > base ? t0 : base) + 1;
	auto outside = [&](u32 x) { return x >= base && !(have_table && x >= t0 && x <= t1); };
	u32 bb = 0;
	bool have_bb = block_in_group(sb, group, ext4_block_bitmap(sb, gdp), &bb) && outside(bb);
	if (have_bb)
		used++;
	// Both bitmaps can share one cluster when a cluster spans several blocks; the comparison with
	// bb counts it once.
	if (block_in_group(sb, group, ext4_inode_bitmap(sb, gdp), &c) && outside(c) && !(have_bb && c == bb))
		used++;
	u32 total = ext4_group_clusters(sb, group);
	return used < total ? total - used : 0;
}

// Bits past the group's end must be set beforehand or they count as free. Bytes 0xFF and 0x0F give
// 16 - 12 = 4.
unsigned ext4_bitmap_count_free(const void *bitmap, unsigned bytes)
{
	const u8 *p = (const u8 *)bitmap;
	unsigned set = 0;
	for (unsigned i = 0; i < bytes; i++)
		set += (unsigned)__builtin_popcount(p[i]);
	return bytes * 8 - set;
}

// The marks are masks, while the state is changed by bit number with atomic set_bit, so callers
// here may mark a group after dropping its lock.
void ext4_mark_group_corrupt(struct super_block *sb, u32 group, unsigned long marks)
{
	struct ext4_group_info *grp = ext4_get_group_info(sb, group);
	if (marks & EXT4_GROUP_INFO_BBITMAP_CORRUPT)
		set_bit(EXT4_GROUP_INFO_BBITMAP_CORRUPT_BIT, &grp->gi_state);
	if (marks & EXT4_GROUP_INFO_IBITMAP_CORRUPT)
		set_bit(EXT4_GROUP_INFO_IBITMAP_CORRUPT_BIT, &grp->gi_state);
}

static u32 block_bitmap_csum(struct super_block *sb, struct buffer_head *bh)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	// Covers one bit per cluster of a full group, even for a short last group, so the padding bits
	// there are part of the checksum.
	return ext4_chksum(fsi->csum_seed, bh->b_data, (unsigned)(fsi->clusters_per_group / 8));
}

int ext4_block_bitmap_csum_check(struct super_block *sb, u32, const struct ext4_disk_group_desc *gdp,
				 struct buffer_head *bh)
{
	if (!ext4_has_metadata_csum(sb))
		return 1;
	u32 want = block_bitmap_csum(sb, bh);
	u32 have = le16_to_cpu(gdp->bg_block_map_csum_lo);
	// A short descriptor has no room for the high half, so only 16 bits are compared: a computed
	// 0x1234ABCD must match a stored 0xABCD.
	if (EXT4_SB(sb)->desc_size >= EXT4_BG_BLOCK_BITMAP_CSUM_HI_END)
		have |= (u32)le16_to_cpu(gdp->bg_block_map_csum_hi) << 16;
	else
		want &= 0xFFFF;
	return have == want;
}

// Call this after the last change to the bitmap. It writes the same halves that
// ext4_block_bitmap_csum_check reads.
void ext4_block_bitmap_csum_store(struct super_block *sb, u32, struct ext4_disk_group_desc *gdp,
				  struct buffer_head *bh)
{
	if (!ext4_has_metadata_csum(sb))
		return;
	u32 c = block_bitmap_csum(sb, bh);
	gdp->bg_block_map_csum_lo = cpu_to_le16((u16)c);
	if (EXT4_SB(sb)->desc_size >= EXT4_BG_BLOCK_BITMAP_CSUM_HI_END)
		gdp->bg_block_map_csum_hi = cpu_to_le16((u16)(c >> 16));
}

// The first metadata block of a group (outside flex_bg, where they must be in it) that is
// missing from its bitmap, or 0.
static u64 layout_fault(struct super_block *sb, u32 group, struct ext4_disk_group_desc *gdp, struct buffer_head *bh)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	u32 c;
	u64 blk = ext4_block_bitmap(sb, gdp);
	if (!block_in_group(sb, group, blk, &c) || !ext4_test_bit(c, bh->b_data))
		return blk;
	blk = ext4_inode_bitmap(sb, gdp);
	if (!block_in_group(sb, group, blk, &c) || !ext4_test_bit(c, bh->b_data))
		return blk;
	blk = ext4_inode_table(sb, gdp);
	u32 first, last;
	if (!block_in_group(sb, group, blk, &first) ||
	    !block_in_group(sb, group, blk + fsi->itable_blocks_per_group - 1, &last))
		return blk;
	// The search covers clusters first to last inclusive and returns last + 1 when all are set. A
	// clear one is turned back into a block number for the error message.
	unsigned long zero = ext4_find_next_zero_bit(bh->b_data, last + 1, first);
	if (zero <= last)
		return ext4_group_first_block(sb, group) + ((u64)zero << fsi->cluster_bits);
	return 0;
}

// Returns 0 or a negative error and leaves the caller's buffer reference alone, so the caller must
// release it on failure.
int ext4_validate_block_bitmap(struct super_block *sb, struct ext4_disk_group_desc *gdp, u32 group,
			       struct buffer_head *bh)
{
	if (buffer_verified(bh))
		return 0;
	if (ext4_block_bitmap_corrupt(sb, group))
		return -EFSCORRUPTED;
	ext4_lock_group(sb, group);
	// Another task may have finished the checks while this one waited for the lock.
	if (buffer_verified(bh))
		goto verified;
	if (!ext4_block_bitmap_csum_check(sb, group, gdp, bh)) {
		// The spinlock is released before reporting, so the error path does not run with it held.
		ext4_unlock_group(sb, group);
		ext4_fs_error(sb, "bg %u: bad block bitmap checksum", group);
		ext4_mark_group_corrupt(sb, group, EXT4_GROUP_INFO_BBITMAP_CORRUPT);
		return -EFSBADCRC;
	}
	// With flex_bg a group's bitmaps and inode table may lie in other groups, so their absence
	// here proves nothing.
	if (!ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_FLEX_BG)) {
		u64 bad = layout_fault(sb, group, gdp, bh);
		if (bad) {
			ext4_unlock_group(sb, group);
			ext4_fs_error(sb, "bg %u: block %llu: invalid block bitmap", group, (unsigned long long)bad);
			ext4_mark_group_corrupt(sb, group, EXT4_GROUP_INFO_BBITMAP_CORRUPT);
			return -EFSCORRUPTED;
		}
	}
	set_buffer_verified(bh);
verified:
	ext4_unlock_group(sb, group);
	return 0;
}

// The bitmap of a group whose descriptor says it was never written: the group's own
// metadata in use, everything else free, the clusters past a short last group in use.
static int init_block_bitmap(struct super_block *sb, struct buffer_head *bh, u32 group,
			     struct ext4_disk_group_desc *gdp)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	// The build relies on block numbers from the descriptor, so a bad descriptor checksum makes
	// both of the group's bitmaps suspect.
	if (!ext4_gd_csum_check(sb, group, gdp)) {
		ext4_mark_group_corrupt(sb, group, EXT4_GROUP_INFO_BBITMAP_CORRUPT | EXT4_GROUP_INFO_IBITMAP_CORRUPT);
		return -EFSBADCRC;
	}
	memset(bh->b_data, 0, sb->s_blocksize);
	unsigned base = ext4_group_base_meta_clusters(sb, group);
	// Keeps the loop below inside the buffer: a 4096-byte block has 32768 bits, so a base of 32768
	// or more is refused.
	if (base / 8 >= sb->s_blocksize)
		return -EFSCORRUPTED;
	for (unsigned i = 0; i < base; i++)
		ext4_set_bit(i, bh->b_data);
	u32 c;
	if (block_in_group(sb, group, ext4_block_bitmap(sb, gdp), &c))
		ext4_set_bit(c, bh->b_data);
	if (block_in_group(sb, group, ext4_inode_bitmap(sb, gdp), &c))
		ext4_set_bit(c, bh->b_data);
	u64 itable = ext4_inode_table(sb, gdp);
	for (unsigned long i = 0; i < fsi->itable_blocks_per_group; i++)
		if (block_in_group(sb, group, itable + i, &c))
			ext4_set_bit(c, bh->b_data);
	// Setting the padding keeps a search for a zero bit from returning a cluster that does not
	// exist. With 4096-byte blocks and 1000 clusters, bits 1000 to 32767 are set.
	for (unsigned long i = ext4_group_clusters(sb, group); i < sb->s_blocksize * 8; i++)
		ext4_set_bit(i, bh->b_data);
	return 0;
}

// Returns a referenced buffer or an ERR_PTR, never null. The buffer may still be under read, so
// pass it to ext4_wait_block_bitmap before using its bits.
struct buffer_head *ext4_read_block_bitmap_nowait(struct super_block *sb, u32 group)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	struct ext4_disk_group_desc *gdp = ext4_get_group_desc(sb, group, nullptr);
	if (!gdp)
		return (struct buffer_head *)ERR_PTR(-EFSCORRUPTED);
	u64 total = ext4_blocks_count(fsi->disk_super, ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_64BIT));
	u64 bitmap = ext4_block_bitmap(sb, gdp);
	if (bitmap <= le32_to_cpu(fsi->disk_super->s_data_start_block) || bitmap >= total) {
		ext4_fs_error(sb, "Invalid block bitmap block %llu in block_group %u", (unsigned long long)bitmap, group);
		ext4_mark_group_corrupt(sb, group, EXT4_GROUP_INFO_BBITMAP_CORRUPT);
		return (struct buffer_head *)ERR_PTR(-EFSCORRUPTED);
	}
	struct buffer_head *bh = sb_getblk(sb, bitmap);
	if (!bh) {
		ext4_warn(sb, "Cannot get buffer for block bitmap - block_group = %u, block_bitmap = %llu", group,
			  (unsigned long long)bitmap);
		return (struct buffer_head *)ERR_PTR(-ENOMEM);
	}
	if (buffer_bitmap_uptodate(bh))
		goto verify;
	lock_buffer(bh);
	// Checked again under the buffer lock, since another task may have filled the bitmap in the
	// meantime.
	if (buffer_bitmap_uptodate(bh)) {
		unlock_buffer(bh);
		goto verify;
	}
	ext4_lock_group(sb, group);
	// The uninitialised flag is honoured only when descriptors carry checksums; otherwise the
	// bitmap is taken from disk.
	if (ext4_has_group_desc_csum(sb) && (le16_to_cpu(gdp->bg_state_flags) & EXT4_BG_BLOCK_UNINIT)) {
		// Group 0 holds the primary superblock, so it always has blocks in use and cannot be
		// uninitialised.
		if (group == 0) {
			ext4_unlock_group(sb, group);
			unlock_buffer(bh);
			ext4_fs_error(sb, "Block bitmap for bg 0 marked uninitialized");
			brelse(bh);
			return (struct buffer_head *)ERR_PTR(-EFSCORRUPTED);
		}
		int err = init_block_bitmap(sb, bh, group, gdp);
		set_buffer_bitmap_uptodate(bh);
		set_buffer_uptodate(bh);
		set_buffer_verified(bh);
		ext4_unlock_group(sb, group);
		unlock_buffer(bh);
		if (err) {
			ext4_fs_error(sb, "Failed to init block bitmap for group %u: %d", group, err);
			brelse(bh);
			return (struct buffer_head *)ERR_PTR(err);
		}
		goto verify;
	}
	ext4_unlock_group(sb, group);
	// The block is already in memory but not yet flagged as a bitmap; no read is needed, and
	// validation still follows.
	if (buffer_uptodate(bh)) {
		set_buffer_bitmap_uptodate(bh);
		unlock_buffer(bh);
		goto verify;
	}
	// The new flag tells ext4_wait_block_bitmap that this read has yet to be waited for and
	// validated.
	set_buffer_new(bh);
	bh->b_end_io = end_buffer_read_sync;
	// The extra reference belongs to end_buffer_read_sync, which drops it and unlocks the buffer
	// when the read ends. The caller keeps the one from sb_getblk.
	get_bh(bh);
	trace_ext4_read_block_bitmap_load(sb, group);
	submit_bh(REQ_OP_READ, REQ_META | REQ_PRIO, bh);
	return bh;
verify: {
	int err = ext4_validate_block_bitmap(sb, gdp, group, bh);
	if (err) {
		brelse(bh);
		return (struct buffer_head *)ERR_PTR(err);
	}
	return bh;
}
}

int ext4_wait_block_bitmap(struct super_block *sb, u32 group, struct buffer_head *bh)
{
	// Without the flag no read is pending, and the nowait step has already validated the buffer.
	if (!buffer_new(bh))
		return 0;
	struct ext4_disk_group_desc *gdp = ext4_get_group_desc(sb, group, nullptr);
	if (!gdp)
		return -EFSCORRUPTED;
	wait_on_buffer(bh);
	if (!buffer_uptodate(bh)) {
		ext4_fs_error(sb, "Cannot read block bitmap - block_group = %u, block_bitmap = %llu", group,
			      (unsigned long long)bh->b_blocknr);
		ext4_mark_group_corrupt(sb, group, EXT4_GROUP_INFO_BBITMAP_CORRUPT);
		return -EIO;
	}
	// Validation has to wait until here because the contents have only now arrived.
	clear_buffer_new(bh);
	set_buffer_bitmap_uptodate(bh);
	return ext4_validate_block_bitmap(sb, gdp, group, bh);
}

struct buffer_head *ext4_load_block_bitmap(struct super_block *sb, u32 group)
{
	struct buffer_head *bh = ext4_read_block_bitmap_nowait(sb, group);
	if (IS_ERR(bh))
		return bh;
	int err = ext4_wait_block_bitmap(sb, group, bh);
	if (err) {
		brelse(bh);
		return (struct buffer_head *)ERR_PTR(err);
	}
	return bh;
}

// Adds up the descriptors' counters without reading bitmaps or taking group locks, so concurrent
// changes can make the sum slightly stale.
u64 ext4_sum_free_clusters(struct super_block *sb)
{
	u64 sum = 0;
	for (u32 g = 0; g < EXT4_SB(sb)->groups_count; g++) {
		struct ext4_disk_group_desc *gdp = ext4_get_group_desc(sb, g, nullptr);
		if (!gdp || ext4_block_bitmap_corrupt(sb, g))
			continue;
		sum += ext4_free_group_clusters(sb, gdp);
	}
	return sum;
}

} // extern "C"
