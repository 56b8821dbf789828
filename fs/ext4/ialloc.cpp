// Inode numbers of ext4 volumes: reading and checking a group's inode bitmap, choosing a
// group for a new inode (spreading top-level directories, keeping other files near their
// parent), claiming a bit with the descriptor and counters, setting up the new in-memory
// inode, releasing a bit, checking orphan inodes at mount, and zeroing never-used inode
// tables.
#include <ombri/quotaops.h>
#include <ombri/blk-mq.h>
#include <ombri/blkdev.h>
#include <ombri/cred.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/percpu_counter.h>
#include <ombri/printk.h>
#include <ombri/random.h>
#include <ombri/sched.h>
#include <ombri/string.h>
#include <ombri/timekeeping.h>
#include <ombri/user_namespace.h>
#include <trace/events/ext4.h>

#include "ext4_dir.h"
#include "xattr.h"
#include "ext4_extents.h"
#include "mballoc.h"

namespace {

// Hands out and takes back inode numbers through per-group bitmaps, where bit n of group g stands
// for inode g * inodes_per_group + n + 1. Creation gets a group from a goal number or one of two
// pickers, loads its bitmap, claims a bit, updates the descriptor and then fills in and charges
// the in-memory inode; freeing reverses the bit and the counts. The group lock guards bits,
// descriptor counts and checksums, while alloc_sem keeps table zeroing apart from moves of the
// unused-inode mark. Journal write access is obtained before a buffer changes. A bitmap found bad
// marks its group corrupt, and later allocations pass that group over.
constexpr u32 kDirInherit = 0x6001C4CF, kRegInherit = 0x0000C4CF, kOtherInherit = 0x000000C0;

u32 inode_bitmap_csum(struct super_block *sb, struct buffer_head *bh)
{
	// Covers just the bytes that hold inode bits, so the padding after them is not protected: 8192
	// inodes per group gives 1024 bytes, whatever the block size.
	return ext4_chksum(EXT4_SB(sb)->csum_seed, bh->b_data, (unsigned)(EXT4_SB(sb)->inodes_per_group / 8));
}

// Short descriptors have room for the low half alone, so the computed value is cut to match:
// 0x1234ABCD is compared as 0xABCD there, and in full where the high field exists. Without the
// metadata checksum feature there is nothing to compare and the bitmap passes.
bool inode_bitmap_csum_ok(struct super_block *sb, struct ext4_disk_group_desc *gdp, struct buffer_head *bh)
{
	if (!ext4_has_metadata_csum(sb))
		return true;
	u32 want = inode_bitmap_csum(sb, bh);
	u32 have = le16_to_cpu(gdp->bg_inode_map_csum_lo);
	if (EXT4_SB(sb)->desc_size >= EXT4_BG_INODE_BITMAP_CSUM_HI_END)
		have |= (u32)le16_to_cpu(gdp->bg_inode_map_csum_hi) << 16;
	else
		want &= 0xFFFF;
	return have == want;
}

// Callers hold the group lock and call ext4_gd_csum_store afterwards, because this changes
// descriptor fields that the descriptor's own checksum covers.
void inode_bitmap_csum_set(struct super_block *sb, struct ext4_disk_group_desc *gdp, struct buffer_head *bh)
{
	if (!ext4_has_metadata_csum(sb))
		return;
	u32 c = inode_bitmap_csum(sb, bh);
	gdp->bg_inode_map_csum_lo = cpu_to_le16((u16)c);
	if (EXT4_SB(sb)->desc_size >= EXT4_BG_INODE_BITMAP_CSUM_HI_END)
		gdp->bg_inode_map_csum_hi = cpu_to_le16((u16)(c >> 16));
}

bool ibitmap_corrupt(struct super_block *sb, u32 group)
{
	return test_bit(EXT4_GROUP_INFO_IBITMAP_CORRUPT_BIT, &ext4_get_group_info(sb, group)->gi_state);
}

// A snapshot for choosing a group. It is read without the group lock and may be stale at once, so
// __ext4_new_inode looks at the free count again and tests the bit under the lock.
struct group_stats {
	u32 free_inodes, free_clusters, used_dirs;
};
group_stats stats_of(struct super_block *sb, u32 g)
{
	struct ext4_disk_group_desc *d = ext4_get_group_desc(sb, g, nullptr);
	// All zeros makes the pickers reject the group, since each of their tests demands at least one
	// free inode.
	if (!d)
		return {0, 0, 0};
	return {ext4_free_inodes_count(sb, d), ext4_free_group_clusters(sb, d), ext4_used_dirs_count(sb, d)};
}

// A group for a new directory: top-level ones spread out, others near their parent.
int pick_group_orlov(struct super_block *sb, struct inode *parent, u32 *group, const struct qstr *qstr)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	u32 ngroups = fsi->groups_count, parent_group = EXT4_I(parent)->i_home_group;
	// The per-CPU totals are approximate, so the averages below steer the choice but prove nothing
	// about one group. They round down: 1000 free inodes in 16 groups gives 62.
	u32 freei = (u32)percpu_counter_read_positive(&fsi->freeinodes_counter);
	u32 avefreei = freei / ngroups;
	u64 freec = (u64)percpu_counter_read_positive(&fsi->freeclusters_counter);
	u64 avefreec = freec / ngroups;
	u32 ndirs = (u32)percpu_counter_read_positive(&fsi->dirs_counter);
	if (S_ISDIR(parent->i_mode) && parent == d_inode(sb->s_root)) {
		u32 start;
		if (qstr) {
			// Hashing the name gives the same starting group for the same name on this volume,
			// because the seed belongs to the filesystem; without a name the start is random.
			struct dx_hash_info h = {0, 0, DX_HASH_HALF_MD4, fsi->hash_seed};
			ext4_dirhash_name(parent, (const char *)qstr->name, (int)qstr->len, &h);
			start = h.hash;
		} else {
			start = get_random_u32();
		}
		u32 g = start % ngroups, best_ndir = ~0u;
		bool found = false;
		for (u32 i = 0; i < ngroups; i++, g = (g + 1) % ngroups) {
			group_stats s = stats_of(sb, g);
			// A candidate must be at least average in both free inodes and free clusters. Among
			// those the fewest directories wins, and since the next test uses >=, a tie stays with
			// the group met first from the start.
			if (!s.free_inodes || s.free_inodes < avefreei || s.free_clusters < avefreec)
				continue;
			if (s.used_dirs >= best_ndir)
				continue;
			best_ndir = s.used_dirs;
			*group = g;
			found = true;
		}
		if (found)
			return 0;
	} else {
		// The limits let a directory stay close unless the group is clearly worse than average.
		// With 160 directories in 16 groups of 8192 inodes, max_dirs is 10 + 512 = 522; with 5000
		// free inodes on average, min_inodes is 5000 - 2048 = 2952.
		u32 max_dirs = ndirs / ngroups + (u32)fsi->inodes_per_group / 16;
		// Signed arithmetic matters: an average below a quarter group would wrap to a huge limit
		// if unsigned. The floor of 1 keeps full groups out.
		s64 min_inodes = (s64)avefreei - (s64)fsi->inodes_per_group / 4;
		if (min_inodes < 1)
			min_inodes = 1;
		// This limit has no floor. When it goes negative the cluster test passes for each group,
		// and free inodes and directory count decide alone.
		s64 min_clusters = (s64)avefreec - (s64)fsi->clusters_per_group / 4;
		// The parent remembers where its last child went, so siblings continue from there. The
		// value ~0u means no child has been placed yet, and the parent's own group is used
		// instead.
		u32 start = EXT4_I(parent)->i_last_group_used != ~0u && EXT4_I(parent)->i_last_group_used < ngroups
				    ? EXT4_I(parent)->i_last_group_used
				    : parent_group;
		for (u32 i = 0; i < ngroups; i++) {
			u32 g = (start + i) % ngroups;
			group_stats s = stats_of(sb, g);
			if (s.used_dirs >= max_dirs || (s64)s.free_inodes < min_inodes || (s64)s.free_clusters < min_clusters)
				continue;
			*group = g;
			return 0;
		}
	}
	// Fallback: any group with at least the average of free inodes.
	for (u32 ave = avefreei;; ave = 0) {
		// The first round asks for the average and the second, with ave at 0, for a single free
		// inode. If the average is already 0 one round is enough. The separate free_inodes test
		// keeps full groups out when ave is 0.
		for (u32 i = 0; i < ngroups; i++) {
			u32 g = (parent_group + i) % ngroups;
			group_stats s = stats_of(sb, g);
			if (s.free_inodes && s.free_inodes >= ave) {
				*group = g;
				return 0;
			}
		}
		if (!ave)
			break;
	}
	return -1;
}

// Places a non-directory in three stages: the parent's group, then a hashed probe, both wanting
// free inodes and clusters, and last a linear scan that settles for a free inode. Returns -1 when
// no group reports one.
int pick_group_near(struct super_block *sb, struct inode *parent, u32 *group)
{
	u32 ngroups = EXT4_SB(sb)->groups_count, pg = EXT4_I(parent)->i_home_group;
	group_stats s = stats_of(sb, pg);
	if (s.free_inodes && s.free_clusters) {
		*group = pg;
		return 0;
	}
	// Adding the parent's number sends children of different directories in one full group along
	// different paths, and the doubling step keeps the probe short. With parent group 5, parent
	// inode 12 and 16 groups, the start is 1 and the groups tried are 2, 4, 8 and 0.
	u32 g = (pg + (u32)parent->i_ino) % ngroups;
	for (u32 i = 1; i < ngroups; i <<= 1) {
		g = (g + i) % ngroups;
		s = stats_of(sb, g);
		if (s.free_inodes && s.free_clusters) {
			*group = g;
			return 0;
		}
	}
	g = pg;
	// Starts just after the parent's group and ends on it, so a parent group with free inodes but
	// no free clusters is still accepted as the last choice.
	for (u32 i = 0; i < ngroups; i++) {
		if (++g >= ngroups)
			g = 0;
		if (stats_of(sb, g).free_inodes) {
			*group = g;
			return 0;
		}
	}
	return -1;
}

// Without a journal a just-deleted inode keeps its number for a while, so that a crash
// soon after cannot leave a directory entry naming a reused inode.
bool recently_deleted(struct super_block *sb, u32 group, unsigned ino_in_group)
{
	if (EXT4_SB(sb)->journal)
		return false;
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	struct ext4_disk_group_desc *gdp = ext4_get_group_desc(sb, group, nullptr);
	if (!gdp)
		return false;
	unsigned long block = (unsigned long)(ext4_inode_table(sb, gdp) + ino_in_group / fsi->inodes_per_block);
	// Looks in the buffer cache without reading from disk. If the table block is not cached, the
	// inode counts as not recently deleted.
	struct buffer_head *bh = sb_find_get_block(sb, block);
	if (!bh)
		return false;
	bool recent = false;
	if (buffer_uptodate(bh)) {
		auto *raw = (struct ext4_disk_inode *)(bh->b_data + (ino_in_group % fsi->inodes_per_block) *
									    (unsigned)fsi->inode_size);
		u32 dtime = le32_to_cpu(raw->di_dtime);
		time64_t now = ktime_get_real_seconds();
		// A dirty table block means the deletion may not be on disk yet, so the wait is longer.
		// For a deletion time of 1000, the number is held back until 1060 with a clean buffer and
		// until 1360 with a dirty one.
		time64_t recentcy = buffer_dirty(bh) ? 360 : 60;
		if (dtime && now < (time64_t)dtime + recentcy)
			recent = true;
	}
	brelse(bh);
	return recent;
}

// Moves *ino, an index within the group, to the next usable clear bit at or after it and returns
// 1, or returns 0 at the end of the group. The bit is not set here, so the caller must test it
// again under the group lock.
int take_free_bit(struct super_block *sb, u32 group, struct buffer_head *bitmap, unsigned long *ino)
{
	unsigned long ipg = EXT4_SB(sb)->inodes_per_group;
	while (true) {
		*ino = ext4_find_next_zero_bit(bitmap->b_data, ipg, *ino);
		if (*ino >= ipg)
			return 0;
		if (!recently_deleted(sb, group, (unsigned)*ino))
			return 1;
		(*ino)++;
	}
}

} // namespace

extern "C" {

// Returns the group's bitmap with a reference the caller must drop, or an ERR_PTR, not null. The
// buffer has either been built here for an uninitialised group or has passed through the verify
// step.
struct buffer_head *ext4_read_inode_bitmap(struct super_block *sb, u32 group)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	struct ext4_disk_group_desc *gdp = ext4_get_group_desc(sb, group, nullptr);
	if (!gdp)
		return (struct buffer_head *)ERR_PTR(-EFSCORRUPTED);
	u64 total = ext4_blocks_count(fsi->disk_super, ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_64BIT));
	u64 bitmap = ext4_inode_bitmap(sb, gdp);
	// The location comes from the descriptor, so it is checked before use: it must lie after the
	// first data block and below the end of the volume.
	if (bitmap <= le32_to_cpu(fsi->disk_super->s_data_start_block) || bitmap >= total) {
		ext4_fs_error(sb, "Invalid inode bitmap blk %llu in block_group %u", (unsigned long long)bitmap, group);
		ext4_mark_group_corrupt(sb, group, EXT4_GROUP_INFO_IBITMAP_CORRUPT);
		return (struct buffer_head *)ERR_PTR(-EFSCORRUPTED);
	}
	struct buffer_head *bh = sb_getblk(sb, (sector_t)bitmap);
	if (!bh) {
		ext4_warn(sb, "Cannot read inode bitmap - block_group = %u, inode_bitmap = %llu", group,
			  (unsigned long long)bitmap);
		return (struct buffer_head *)ERR_PTR(-ENOMEM);
	}
	if (buffer_bitmap_uptodate(bh))
		goto verify;
	lock_buffer(bh);
	// Tested again because another task may have loaded the bitmap while this one waited for the
	// buffer lock.
	if (buffer_bitmap_uptodate(bh)) {
		unlock_buffer(bh);
		goto verify;
	}
	ext4_lock_group(sb, group);
	// This must come before the buffer_uptodate test below: a cached block of an uninitialised
	// group holds whatever was on disk, not a bitmap.
	if (ext4_has_group_desc_csum(sb) && (le16_to_cpu(gdp->bg_state_flags) & EXT4_BG_INODE_UNINIT)) {
		if (group == 0) {
			ext4_unlock_group(sb, group);
			unlock_buffer(bh);
			ext4_fs_error(sb, "Inode bitmap for bg 0 marked uninitialized");
			brelse(bh);
			return (struct buffer_head *)ERR_PTR(-EFSCORRUPTED);
		}
		// An uninitialised group has no inodes in use, so its bits start clear. Bits past the last
		// inode are set so that they can't be taken for free ones: with 8192 inodes and 4096-byte
		// blocks, bits 8192 to 32767.
		memset(bh->b_data, 0, (fsi->inodes_per_group + 7) / 8);
		for (unsigned long i = fsi->inodes_per_group; i < sb->s_blocksize * 8; i++)
			ext4_set_bit(i, bh->b_data);
		set_buffer_bitmap_uptodate(bh);
		set_buffer_uptodate(bh);
		// A bitmap built in memory has no stored checksum to match yet, so it is marked verified
		// to skip that comparison.
		set_buffer_verified(bh);
		ext4_unlock_group(sb, group);
		unlock_buffer(bh);
		return bh;
	}
	ext4_unlock_group(sb, group);
	if (buffer_uptodate(bh)) {
		set_buffer_bitmap_uptodate(bh);
		unlock_buffer(bh);
		goto verify;
	}
	trace_ext4_load_inode_bitmap(sb, group);
	// end_buffer_read_sync drops one reference and unlocks the buffer, so an extra one is taken to
	// keep bh valid after the read.
	get_bh(bh);
	bh->b_end_io = end_buffer_read_sync;
	submit_bh(REQ_OP_READ, REQ_META | REQ_PRIO, bh);
	wait_on_buffer(bh);
	if (!buffer_uptodate(bh)) {
		ext4_fs_error(sb, "Cannot read inode bitmap - block_group = %u, inode_bitmap = %llu", group,
			      (unsigned long long)bitmap);
		ext4_mark_group_corrupt(sb, group, EXT4_GROUP_INFO_IBITMAP_CORRUPT);
		brelse(bh);
		return (struct buffer_head *)ERR_PTR(-EIO);
	}
	set_buffer_bitmap_uptodate(bh);
verify:
	if (buffer_verified(bh))
		return bh;
	// A group already marked corrupt is refused here without another filesystem error being
	// raised.
	if (ibitmap_corrupt(sb, group)) {
		brelse(bh);
		return (struct buffer_head *)ERR_PTR(-EFSCORRUPTED);
	}
	ext4_lock_group(sb, group);
	// The flag is read again under the lock, since another task may have verified the bitmap in
	// the meantime.
	if (!buffer_verified(bh) && !inode_bitmap_csum_ok(sb, gdp, bh)) {
		ext4_unlock_group(sb, group);
		ext4_fs_error(sb, "Corrupt inode bitmap - block_group = %u, inode_bitmap = %llu", group,
			      (unsigned long long)bitmap);
		ext4_mark_group_corrupt(sb, group, EXT4_GROUP_INFO_IBITMAP_CORRUPT);
		brelse(bh);
		return (struct buffer_head *)ERR_PTR(-EFSBADCRC);
	}
	set_buffer_verified(bh);
	ext4_unlock_group(sb, group);
	return bh;
}

// Creates an inode under dir and returns it still locked as new, so the caller must unlock it when
// setup is done; failures come back as an ERR_PTR. With a null handle a transaction is started
// here once a candidate bit is found, and this function does not stop it.
struct inode *__ext4_new_inode(handle_t *handle, struct inode *dir, umode_t mode, const struct qstr *qstr,
			       u32 goal, u32 i_flags, int handle_type, int nblocks)
{
	// A directory with no links has been removed, and nothing may be created in it.
	if (!dir || !dir->i_nlink)
		return (struct inode *)ERR_PTR(-EPERM);
	struct super_block *sb = dir->i_sb;
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	if (test_bit(EXT4_FLAGS_SHUTDOWN, &fsi->fs_flags))
		return (struct inode *)ERR_PTR(-EIO);
	if (int refused = ext4_encrypted_create_check(dir, mode))
		return (struct inode *)ERR_PTR(refused);
	trace_ext4_request_inode(dir, mode);
	struct inode *inode = new_inode(sb);
	if (!inode)
		return (struct inode *)ERR_PTR(-ENOMEM);
	struct ext4_inode_info *ei = EXT4_I(inode);
	struct buffer_head *inode_bitmap_bh = nullptr, *group_desc_bh;
	struct ext4_disk_group_desc *gdp = nullptr;
	unsigned long ino = 0;
	u32 group = 0, ngroups = fsi->groups_count;
	int err = 0;
	bool got = false;
	inode->i_mode = mode;
	if (fsi->mount_opt & EXT4_MOUNT_GRPID) {
		inode->i_uid = current_fsuid();
		inode->i_gid = dir->i_gid;
	} else {
		inode_init_owner(inode, dir, mode);
	}
	if (!goal)
		goal = fsi->inode_goal;
	if (goal && goal <= le32_to_cpu(fsi->disk_super->s_inode_total)) {
		// Inode numbers start at 1 and bits at 0. With 8192 inodes per group, goal 8200 becomes
		// group 1, bit 7. A goal past the last inode falls through to the pickers.
		group = (goal - 1) / (u32)fsi->inodes_per_group;
		ino = (goal - 1) % fsi->inodes_per_group;
	} else {
		goal = 0;
		int r = S_ISDIR(mode) ? pick_group_orlov(sb, dir, &group, qstr) : pick_group_near(sb, dir, &group);
		if (r < 0) {
			err = -ENOSPC;
			goto out;
		}
		EXT4_I(dir)->i_last_group_used = group;
	}
	// Tries each group at most once, wrapping past the last. The starting bit from the goal
	// applies to the first group; later ones are searched from bit 0. On success, gdp and
	// group_desc_bh still describe the group that was claimed.
	for (u32 i = 0; i < ngroups; i++, ino = 0) {
		if (i) {
			if (++group >= ngroups)
				group = 0;
		}
		gdp = ext4_get_group_desc(sb, group, &group_desc_bh);
		if (!gdp || !ext4_free_inodes_count(sb, gdp) || ibitmap_corrupt(sb, group))
			continue;
		brelse(inode_bitmap_bh);
		inode_bitmap_bh = ext4_read_inode_bitmap(sb, group);
		if (IS_ERR(inode_bitmap_bh)) {
			// Cleared so that the later brelse calls do not receive an error pointer.
			inode_bitmap_bh = nullptr;
			continue;
		}
	repeat_in_this_group:
		if (!take_free_bit(sb, group, inode_bitmap_bh, &ino))
			continue;
		// Numbers below first_ino are reserved and their bits should be set, so a clear one shows
		// that the bitmap can't be relied on.
		if (group == 0 && ino + 1 < (unsigned long)fsi->first_ino) {
			ext4_fs_error(sb, "reserved inode found cleared - inode=%lu", ino + 1);
			ext4_mark_group_corrupt(sb, group, EXT4_GROUP_INFO_IBITMAP_CORRUPT);
			continue;
		}
		if (!handle) {
			BUG_ON(nblocks <= 0);
			handle = ext4_start_handle(sb, __LINE__, handle_type, nblocks, 0);
			if (IS_ERR(handle)) {
				err = (int)PTR_ERR(handle);
				handle = nullptr;
				goto out;
			}
		}
		// Getting journal access can sleep, so it happens before the group spinlock is taken. That
		// leaves a gap in which another task may claim the same bit, hence the second test below.
		err = ext4_journal_get_write_access(handle, inode_bitmap_bh);
		if (err)
			goto out;
		ext4_lock_group(sb, group);
		{
			bool was_set = ext4_test_bit(ino, inode_bitmap_bh->b_data);
			if (!was_set)
				ext4_set_bit(ino, inode_bitmap_bh->b_data);
			ext4_unlock_group(sb, group);
			if (!was_set) {
				got = true;
				break;
			}
		}
		// The race for this bit was lost, so the search resumes one bit further on in the same
		// group.
		if (++ino < fsi->inodes_per_group)
			goto repeat_in_this_group;
	}
	if (!got) {
		err = -ENOSPC;
		goto out;
	}
	err = ext4_handle_dirty_metadata(handle, nullptr, inode_bitmap_bh);
	if (err)
		goto out;
	err = ext4_journal_get_write_access(handle, group_desc_bh);
	if (err)
		goto out;
	if (ext4_has_group_desc_csum(sb) && (le16_to_cpu(gdp->bg_state_flags) & EXT4_BG_BLOCK_UNINIT)) {
		// The block bitmap is loaded before the group lock because that may need I/O. The flag is
		// then read again under the lock, so the free cluster count is not reset if another task
		// has already initialised the group.
		struct buffer_head *bbh = ext4_load_block_bitmap(sb, group);
		if (IS_ERR(bbh)) {
			err = (int)PTR_ERR(bbh);
			goto out;
		}
		err = ext4_journal_get_write_access(handle, bbh);
		if (err) {
			brelse(bbh);
			goto out;
		}
		ext4_lock_group(sb, group);
		if (le16_to_cpu(gdp->bg_state_flags) & EXT4_BG_BLOCK_UNINIT) {
			gdp->bg_state_flags = cpu_to_le16(le16_to_cpu(gdp->bg_state_flags) & ~EXT4_BG_BLOCK_UNINIT);
			ext4_free_group_clusters_set(sb, gdp, ext4_group_free_after_init(sb, group, gdp));
			ext4_block_bitmap_csum_store(sb, group, gdp, bbh);
			ext4_gd_csum_store(sb, group, gdp);
		}
		ext4_unlock_group(sb, group);
		err = ext4_handle_dirty_metadata(handle, nullptr, bbh);
		brelse(bbh);
		if (err)
			goto out;
	}
	if (ext4_has_group_desc_csum(sb)) {
		struct ext4_group_info *grp = ext4_get_group_info(sb, group);
		// Held for reading so that ext4_init_inode_table, which holds it for writing, sees a
		// steady unused count while it zeroes.
		down_read(&grp->alloc_sem);
		ext4_lock_group(sb, group);
		u32 used;
		if (le16_to_cpu(gdp->bg_state_flags) & EXT4_BG_INODE_UNINIT) {
			gdp->bg_state_flags = cpu_to_le16(le16_to_cpu(gdp->bg_state_flags) & ~EXT4_BG_INODE_UNINIT);
			used = 0;
		} else {
			used = (u32)fsi->inodes_per_group - ext4_itable_unused_count(sb, gdp);
		}
		// The unused count describes the untouched tail of the table, so it shrinks only when the
		// new bit lies beyond the used part. With 8192 inodes and 8000 unused, 192 are used: bit
		// 199 lowers the count to 7992, while bit 100 leaves it alone.
		if (ino + 1 > used)
			ext4_itable_unused_set(sb, gdp, (u32)(fsi->inodes_per_group - (ino + 1)));
		up_read(&grp->alloc_sem);
	} else {
		// Both branches leave the group lock held, as the count and checksum updates below rely on
		// it.
		ext4_lock_group(sb, group);
	}
	ext4_free_inodes_set(sb, gdp, ext4_free_inodes_count(sb, gdp) - 1);
	if (S_ISDIR(mode))
		ext4_used_dirs_set(sb, gdp, ext4_used_dirs_count(sb, gdp) + 1);
	if (ext4_has_group_desc_csum(sb)) {
		inode_bitmap_csum_set(sb, gdp, inode_bitmap_bh);
		ext4_gd_csum_store(sb, group, gdp);
	}
	ext4_unlock_group(sb, group);
	err = ext4_handle_dirty_metadata(handle, nullptr, group_desc_bh);
	if (err)
		goto out;
	// These volume-wide totals feed the averages in pick_group_orlov and are changed once the
	// descriptor update has been accepted.
	percpu_counter_dec(&fsi->freeinodes_counter);
	if (S_ISDIR(mode))
		percpu_counter_inc(&fsi->dirs_counter);

	inode->i_ino = ino + 1 + (unsigned long)group * fsi->inodes_per_group;
	inode->i_blocks = 0;
	inode->i_mtime = inode->i_atime = inode->i_ctime = current_time(inode);
	ei->i_creation_time = inode->i_mtime;
	memset(ei->i_map_area, 0, sizeof(ei->i_map_area));
	ei->i_xattr_block = 0;
	ei->i_deletion_time = 0;
	ei->i_size_on_disk = 0;
	{
		u32 pflags = ext4_inode_flags(dir);
		// Which of the parent's flags pass down depends on the kind of inode. Flags given by the
		// caller are added afterwards and are not masked.
		u32 mask = S_ISDIR(mode) ? kDirInherit : S_ISREG(mode) ? kRegInherit : kOtherInherit;
		ei->i_flag_bits = (pflags & mask) | i_flags;
	}
	ei->i_home_group = group;
	// Marks that this inode has placed no children yet; pick_group_orlov then starts from
	// i_home_group.
	ei->i_last_group_used = ~0u;
	ei->i_dir_lookup_start = 0;
	ei->i_extra_isize = fsi->inode_size > EXT4_GOOD_OLD_INODE_SIZE ? (u16)fsi->want_extra_isize : 0;
	ext4_sync_vfs_flags(inode);
	if (ext4_dirsync(dir))
		if (ext4_handle_valid(handle))
			handle->h_sync = 1;
	// Fails when an inode with this number is already live in the cache. The bitmap called that
	// number free, so the bitmap is what gets marked corrupt.
	if (insert_inode_locked(inode) < 0) {
		ext4_fs_error(sb, "failed to insert inode %lu: doubly allocated?", inode->i_ino);
		ext4_mark_group_corrupt(sb, group, EXT4_GROUP_INFO_IBITMAP_CORRUPT);
		err = -EIO;
		goto out;
	}
	inode->i_generation = get_random_u32();
	// The seed mixes in the number and the generation, so both must be final by now, and it must
	// exist before the inode is written out below.
	if (ext4_has_metadata_csum(sb))
		ei->i_checksum_seed = ext4_inode_csum_seed(sb, (u32)inode->i_ino, cpu_to_le32(inode->i_generation));
	ext4_set_inode_state(inode, EXT4_STATE_NEW);
	// Small files and directories may keep their content in the record.
	if (ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_INLINE_DATA) && (S_ISREG(mode) || S_ISDIR(mode)))
		ext4_set_inode_state(inode, EXT4_STATE_INLINE_CANDIDATE);
	if (ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_EXTENTS) &&
	    (S_ISDIR(mode) || S_ISREG(mode) || S_ISLNK(mode))) {
		// An empty extent tree root is laid out inside the inode itself. With a 60-byte map area,
		// a 12-byte header and 12-byte extents, eh_max is (60 - 12) / 12 = 4.
		ext4_set_inode_flag(inode, EXT4_EXTENTS_FL);
		struct ext4_extent_header *eh = ext_inode_hdr(inode);
		eh->eh_signature = cpu_to_le16(EXT4_EXT_MAGIC);
		eh->eh_depth = 0;
		eh->eh_entries = 0;
		eh->eh_max = cpu_to_le16((sizeof(ei->i_map_area) - sizeof(*eh)) / sizeof(struct ext4_extent));
	}
	// Records the creating transaction so that a later fsync knows which commit it has to wait
	// for.
	if (ext4_handle_valid(handle) && handle->h_transaction)
		ei->i_fsync_tid = ei->i_fdatasync_tid = handle->h_transaction->t_tid;
	// The new inode is charged to its owner, user, group and project.
	err = dquot_initialize(inode);
	if (!err)
		err = dquot_alloc_inode(inode);
	if (err) {
		// Never charged: its release at eviction must not uncharge either.
		dquot_drop(inode);
		inode->i_flags |= S_NOQUOTA;
		// With no links left, the final iput drops the inode instead of caching it. The new-inode
		// lock is released first, because iput must not see an inode that is still being set up.
		clear_nlink(inode);
		unlock_new_inode(inode);
		brelse(inode_bitmap_bh);
		iput(inode);
		return (struct inode *)ERR_PTR(err);
	}
	// Under an encryption policy the new inode takes the directory's, with a nonce of its
	// own, stored in this handle; under the test policy every new file, directory and link.
	if ((dir->i_flags & S_ENCRYPTED) ||
	    (EXT4_SB(sb)->dummy_enc.ctx && (S_ISREG(mode) || S_ISDIR(mode) || S_ISLNK(mode))))
		err = fscrypt_inherit_context(dir, inode, handle, true);
	// The inode is written once its fields, quota charge and encryption context are in place, so
	// one call carries the complete state into the transaction.
	if (!err)
		err = ext4_mark_inode_dirty(handle, inode);
	if (err) {
		clear_nlink(inode);
		unlock_new_inode(inode);
		brelse(inode_bitmap_bh);
		iput(inode);
		return (struct inode *)ERR_PTR(err);
	}
	brelse(inode_bitmap_bh);
	trace_ext4_allocate_inode(inode, dir->i_ino);
	return inode;
out:
	// No number was claimed for it: the inode goes without a release of its own.
	clear_nlink(inode);
	make_bad_inode(inode);
	iput(inode);
	brelse(inode_bitmap_bh);
	return (struct inode *)ERR_PTR(err);
}

// Gives an inode number back. The caller must hold the last reference and the link count must be
// zero; otherwise the call logs and changes nothing. There is no return value, so errors are only
// logged.
void ext4_free_inode(handle_t *handle, struct inode *inode)
{
	struct super_block *sb = inode->i_sb;
	if (!sb) {
		printk(KERN_ERR "EXT4-fs: %s:%d: inode on nonexistent device\n", __func__, __LINE__);
		return;
	}
	if (atomic_read(&inode->i_count) > 1) {
		ext4_log(sb, KERN_ERR, "%s:%d: inode #%lu: count=%d", __func__, __LINE__, inode->i_ino,
			 atomic_read(&inode->i_count));
		return;
	}
	if (inode->i_nlink) {
		ext4_log(sb, KERN_ERR, "%s:%d: inode #%lu: nlink=%d\n", __func__, __LINE__, inode->i_ino,
			 (int)inode->i_nlink);
		return;
	}
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	unsigned long ino = inode->i_ino;
	bool is_directory = S_ISDIR(inode->i_mode);
	trace_ext4_free_inode(inode);
	if (ino < (unsigned long)fsi->first_ino || ino > le32_to_cpu(fsi->disk_super->s_inode_total)) {
		ext4_fs_error(sb, "reserved or nonexistent inode %lu", ino);
		return;
	}
	dquot_free_inode(inode);
	u32 group = (u32)((ino - 1) / fsi->inodes_per_group);
	// The reverse of the sum made at creation: inode 8200 with 8192 per group is group 1, bit 7.
	unsigned long bit = (ino - 1) % fsi->inodes_per_group;
	struct buffer_head *bitmap_bh = ext4_read_inode_bitmap(sb, group), *bh2 = nullptr;
	if (IS_ERR(bitmap_bh))
		return;
	struct ext4_disk_group_desc *gdp;
	int fatal = ext4_journal_get_write_access(handle, bitmap_bh);
	if (fatal)
		goto out;
	gdp = ext4_get_group_desc(sb, group, &bh2);
	if (!gdp) {
		fatal = -ESRCH;
		goto out;
	}
	fatal = ext4_journal_get_write_access(handle, bh2);
	ext4_lock_group(sb, group);
	{
		bool cleared = ext4_test_bit(bit, bitmap_bh->b_data);
		if (cleared)
			ext4_clear_bit(bit, bitmap_bh->b_data);
		if (fatal || !cleared) {
			ext4_unlock_group(sb, group);
			// A bit that is already clear means the number was freed before. The counts are left
			// alone, as raising them again would promise an inode that does not exist.
			if (!cleared) {
				ext4_fs_error(sb, "bit already cleared for inode %lu", ino);
				ext4_mark_group_corrupt(sb, group, EXT4_GROUP_INFO_IBITMAP_CORRUPT);
			}
			goto out;
		}
	}
	ext4_free_inodes_set(sb, gdp, ext4_free_inodes_count(sb, gdp) + 1);
	if (is_directory) {
		ext4_used_dirs_set(sb, gdp, ext4_used_dirs_count(sb, gdp) - 1);
		percpu_counter_dec(&fsi->dirs_counter);
	}
	inode_bitmap_csum_set(sb, gdp, bitmap_bh);
	ext4_gd_csum_store(sb, group, gdp);
	ext4_unlock_group(sb, group);
	percpu_counter_inc(&fsi->freeinodes_counter);
	fatal = ext4_handle_dirty_metadata(handle, nullptr, bh2);
	if (!fatal)
		fatal = ext4_handle_dirty_metadata(handle, nullptr, bitmap_bh);
out:
	brelse(bitmap_bh);
	if (fatal)
		ext4_log(sb, KERN_ERR, "%s: error %d freeing inode %lu", __func__, fatal, ino);
}

// Fetches an inode named by the orphan list, checking the number's range and its bitmap bit before
// reading the record. Success returns a referenced inode; a bad entry is logged in detail and
// gives -EFSCORRUPTED.
struct inode *ext4_orphan_get(struct super_block *sb, unsigned long ino)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	unsigned long max_ino = le32_to_cpu(fsi->disk_super->s_inode_total);
	struct buffer_head *bitmap_bh = nullptr;
	struct inode *inode = nullptr;
	int bit = -1;
	if (ino < (unsigned long)fsi->first_ino || ino > max_ino)
		goto bad_orphan;
	{
		u32 group = (u32)((ino - 1) / fsi->inodes_per_group);
		bit = (int)((ino - 1) % fsi->inodes_per_group);
		bitmap_bh = ext4_read_inode_bitmap(sb, group);
		if (IS_ERR(bitmap_bh))
			return (struct inode *)bitmap_bh;
		if (!ext4_test_bit((unsigned long)bit, bitmap_bh->b_data))
			goto bad_orphan;
	}
	inode = ext4_iget(sb, ino, EXT4_IGET_NORMAL);
	if (IS_ERR(inode)) {
		int err = (int)PTR_ERR(inode);
		ext4_fs_error(sb, "couldn't read orphan inode %lu (err %d)", ino, err);
		brelse(bitmap_bh);
		return inode;
	}
	// An orphan that still has links was left there by an unfinished truncate, so it must be a
	// regular file, directory or symlink. On the orphan list i_deletion_time holds the number of
	// the next orphan rather than a time, which is why it is compared with max_ino.
	if ((inode->i_nlink && !(S_ISREG(inode->i_mode) || S_ISDIR(inode->i_mode) || S_ISLNK(inode->i_mode))) ||
	    is_bad_inode(inode) || EXT4_I(inode)->i_deletion_time > max_ino)
		goto bad_orphan;
	brelse(bitmap_bh);
	return inode;
bad_orphan:
	ext4_fs_error(sb, "bad orphan inode %lu", ino);
	if (bitmap_bh && bit >= 0)
		printk(KERN_ERR "ext4_test_bit(bit=%d, block=%llu) = %d\n", bit, (unsigned long long)bitmap_bh->b_blocknr,
		       ext4_test_bit((unsigned long)bit, bitmap_bh->b_data));
	if (inode) {
		printk(KERN_ERR "is_bad_inode(inode)=%d\n", is_bad_inode(inode));
		printk(KERN_ERR "NEXT_ORPHAN(inode)=%u\n", EXT4_I(inode)->i_deletion_time);
		printk(KERN_ERR "max_ino=%lu\n", max_ino);
		printk(KERN_ERR "i_nlink=%u\n", inode->i_nlink);
		if (!inode->i_nlink)
			inode->i_blocks = 0;
		iput(inode);
	}
	brelse(bitmap_bh);
	return (struct inode *)ERR_PTR(-EFSCORRUPTED);
}

// Zeroes the unused tail of a group's inode table and records that in the descriptor. Returns 0
// when done or already done, 1 when the volume is read-only or the group's counts make no sense,
// and a negative errno on failure.
int ext4_init_inode_table(struct super_block *sb, u32 group, int barrier)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	if (sb_rdonly(sb))
		return 1;
	struct buffer_head *group_desc_bh;
	struct ext4_disk_group_desc *gdp = ext4_get_group_desc(sb, group, &group_desc_bh);
	if (!gdp || (le16_to_cpu(gdp->bg_state_flags) & EXT4_BG_INODE_ZEROED))
		return 0;
	handle_t *handle = ext4_journal_start_sb(sb, EXT4_HT_MISC, 1);
	if (IS_ERR(handle))
		return (int)PTR_ERR(handle);
	struct ext4_group_info *grp = ext4_get_group_info(sb, group);
	down_write(&grp->alloc_sem);
	int ret = 0;
	long used_blks = 0;
	if (!(le16_to_cpu(gdp->bg_state_flags) & EXT4_BG_INODE_UNINIT)) {
		u32 unused = ext4_itable_unused_count(sb, gdp);
		// Rounds up so that a partly used block is kept. With 8192 inodes, 7992 unused and 16 per
		// block, 200 are used, which is (200 + 15) / 16 = 13 blocks, and zeroing starts at table
		// block 13. An uninitialised group keeps 0 and is zeroed whole.
		used_blks = (long)((fsi->inodes_per_group - unused + fsi->inodes_per_block - 1) / fsi->inodes_per_block);
		if (used_blks < 0 || used_blks > (long)fsi->itable_blocks_per_group) {
			ext4_log(sb, KERN_ERR, "Something is wrong with group %u: used itable blocks: %d; itable unused count: %u",
				 group, (int)used_blks, unused);
			ret = 1;
			goto out;
		}
		// Counts the inodes from the start of the volume to the end of this group's used part. The
		// reserved ones must be among them, so a smaller figure means the unused count is wrong,
		// and zeroing by it could wipe reserved inodes.
		u64 inited = (fsi->inodes_per_group - unused) + (u64)group * fsi->inodes_per_group;
		if (used_blks < (long)fsi->itable_blocks_per_group && inited < (u64)fsi->first_ino) {
			ext4_log(sb, KERN_ERR, "Something is wrong with group %u: itable unused count: %u; itables initialized count: %ld",
				 group, unused, (long)inited);
			ret = 1;
			goto out;
		}
	}
	ret = ext4_journal_get_write_access(handle, group_desc_bh);
	if (ret)
		goto out;
	{
		long num = (long)fsi->itable_blocks_per_group - used_blks;
		u64 blk = ext4_inode_table(sb, gdp) + (u64)used_blks;
		if (num > 0) {
			// The block device counts in 512-byte sectors: with 4096-byte blocks the shift is 3,
			// so block 1000 is sector 8000.
			ret = blkdev_issue_zeroout(sb->s_bdev, blk << (sb->s_blocksize_bits - 9),
						   (sector_t)num << (sb->s_blocksize_bits - 9), GFP_NOFS, 0);
			if (ret < 0)
				goto out;
			// Flushing here puts the zeros on stable storage before the flag below can be
			// committed; otherwise a crash could leave a group marked zeroed with old data in its
			// table.
			if (barrier)
				blkdev_issue_flush(sb->s_bdev, GFP_NOFS, nullptr);
		}
	}
	ext4_lock_group(sb, group);
	// Also reached when the table has no unused blocks, since a full table needs no zeroing later
	// either.
	gdp->bg_state_flags = cpu_to_le16(le16_to_cpu(gdp->bg_state_flags) | EXT4_BG_INODE_ZEROED);
	ext4_gd_csum_store(sb, group, gdp);
	ext4_unlock_group(sb, group);
	ret = ext4_handle_dirty_metadata(handle, nullptr, group_desc_bh);
out:
	up_write(&grp->alloc_sem);
	ext4_journal_stop(handle);
	return ret;
}

} // extern "C"
