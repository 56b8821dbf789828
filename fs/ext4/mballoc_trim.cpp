// Telling the device which clusters hold nothing: discards of freed runs (the "discard"
// option) and the trim walk over a range of the volume's free space.
#include "mballoc.h"

#include <ombri/bio.h>
#include <ombri/blkdev.h>
#include <ombri/ext4.h>
#include <ombri/sched.h>
#include <ombri/sched/signal.h>

#include <uapi/ombri/fs.h>
#include <trace/events/ext4.h>

extern "C" {

// Hands free space back to the device. ext4_mb_trim_range turns a byte range into groups and
// clusters, trim_all_free scans a group's buddy bitmap for long enough free runs, and
// trim_one_extent takes one run, sends it through ext4_issue_discard and frees it again. The group
// lock guards the bitmap, but it is dropped around each discard, so the scan carries only its
// position and a running count from one run to the next. Cluster counts travel back up as positive
// numbers and errors as negative ones.
int ext4_issue_discard(struct super_block *sb, u32 group, u32 cluster, u32 count, struct bio **biop)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	u64 block = ext4_group_first_block(sb, group) + ((u64)cluster << fsi->cluster_bits);
	u64 blocks = (u64)count << fsi->cluster_bits;
	// Block numbers become 512-byte sectors: with 4096-byte blocks the shift is 12 - 9 = 3, so
	// block 100 starts at sector 800.
	int shift = sb->s_blocksize_bits - 9;
	trace_ext4_discard_blocks(sb, block, blocks);
	// With biop the discard joins the caller's bio chain, which the caller must submit and wait
	// for; without it the call waits for the device.
	if (biop)
		return __blkdev_issue_discard(sb->s_bdev, block << shift, blocks << shift, GFP_NOFS, 0, biop);
	return blkdev_issue_discard(sb->s_bdev, block << shift, blocks << shift, GFP_NOFS, 0);
}

} // extern "C"

namespace {

// Group lock held. The run is taken in the buddy while the lock is dropped for the
// discard, so no allocation can hand it out meanwhile.
int trim_one_extent(struct ext4_buddy_ref *b, u32 start, u32 len)
{
	trace_ext4_trim_extent(b->sb, b->group, (int)start, (int)len);
	struct mb_extent ex = {0, (int)start, b->group, (int)len};
	mb_take_extent(b, &ex);
	ext4_unlock_group(b->sb, b->group);
	int ret = ext4_issue_discard(b->sb, b->group, start, len, nullptr);
	ext4_lock_group(b->sb, b->group);
	// Runs even when the discard failed, or the clusters would stay taken in the buddy.
	mb_free_blocks(nullptr, b, (int)start, (int)len);
	return ret;
}

// Discards the free runs of at least minlen clusters in [first, last] of a group: the
// clusters discarded, or an error.
long trim_all_free(struct super_block *sb, u32 group, u32 first, u32 last, u32 minlen)
{
	trace_ext4_trim_all_free(sb, group, (int)first, (int)(last - first + 1));
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	struct ext4_buddy_ref b;
	int ret = ext4_mb_load_group(sb, group, GFP_NOFS, &b);
	if (ret)
		return ret;
	struct ext4_group_info *grp = b.grp;
	long count = 0;
	bool interrupted = false;
	ext4_lock_group(sb, group);
	// Nothing was freed into the group since a trim at least as fine.
	if (test_bit(EXT4_GROUP_INFO_WAS_TRIMMED_BIT, &grp->gi_state) &&
	    minlen >= (u32)atomic_read(&fsi->last_trim_minlen))
		goto out;
	{
		u32 start = first > (u32)grp->gi_first_free ? first : (u32)grp->gi_first_free;
		u32 free_seen = 0;
		while (start <= last) {
			u32 s = (u32)ext4_find_next_zero_bit(b.bitmap, last + 1, start);
			if (s > last)
				break;
			// Both searches are bounded by last + 1, so a run reaching past the range is cut: with
			// last 99 and everything free from 90 on, e is 100 and the length 10.
			u32 e = (u32)ext4_find_next_bit(b.bitmap, last + 1, s);
			if (e - s >= minlen) {
				int err = trim_one_extent(&b, s, e - s);
				if (err && err != -EOPNOTSUPP) {
					ret = err;
					break;
				}
				count += e - s;
			}
			free_seen += e - s;
			start = e + 1;
			if (fatal_signal_pending(current)) {
				interrupted = true;
				break;
			}
			if (need_resched()) {
				ext4_unlock_group(sb, group);
				cond_resched();
				ext4_lock_group(sb, group);
			}
			// Stops once the free clusters not yet seen cannot hold a run of minlen: with gi_free
			// 100, free_seen 90 and minlen 16, 100 < 106 ends the scan.
			if ((u32)grp->gi_free < minlen + free_seen)
				break;
		}
	}
	if (!ret)
		set_bit(EXT4_GROUP_INFO_WAS_TRIMMED_BIT, &grp->gi_state);
out:
	ext4_unlock_group(sb, group);
	ext4_mb_unload_group(&b);
	if (ret)
		return ret;
	return interrupted ? -ERESTARTSYS : count;
}

} // namespace

extern "C" {

int ext4_mb_trim_range(struct super_block *sb, struct fstrim_range *range)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	struct ext4_disk_super *es = fsi->disk_super;
	struct request_queue *q = bdev_get_queue(sb->s_bdev);
	unsigned bits = sb->s_blocksize_bits;
	u64 ratio_mask = ((u64)1 << fsi->cluster_bits) - 1;
	u64 first_data = le32_to_cpu(es->s_data_start_block);
	u64 max_blks = ext4_blocks_count(es, ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_64BIT));
	u64 start = range->start >> bits;
	// Rounds up to whole clusters: 5 blocks with 16-block clusters give (5 + 15) >> 4 = 1.
	u64 minlen = ((range->minlen >> bits) + ratio_mask) >> fsi->cluster_bits;
	u64 trimmed = 0;
	int ret = 0;

	if (minlen > fsi->clusters_per_group || start >= max_blks || range->len < sb->s_blocksize)
		return -EINVAL;
	if (q && range->minlen < q->limits.discard_granularity) {
		minlen = (((u64)q->limits.discard_granularity >> bits) + ratio_mask) >> fsi->cluster_bits;
		if (minlen > fsi->clusters_per_group)
			goto out;
	}
	{
		u64 blocks = range->len >> bits;
		// The end is inclusive. Comparing with max_blks - start first keeps start + blocks from
		// overflowing when the caller passes a huge length for "everything".
		u64 end = blocks > max_blks - start ? max_blks - 1 : start + blocks - 1;
		if (end <= first_data)
			goto out;
		if (start < first_data)
			start = first_data;
		u64 bpg = fsi->blocks_per_group;
		u32 first_group = (u32)((start - first_data) / bpg);
		u32 last_group = (u32)((end - first_data) / bpg);
		u32 first_cluster = (u32)(((start - first_data) % bpg) >> fsi->cluster_bits);
		u32 last_cluster = (u32)(((end - first_data) % bpg) >> fsi->cluster_bits);
		for (u32 group = first_group; group <= last_group; group++) {
			struct ext4_group_info *grp = ext4_get_group_info(sb, group);
			ret = ext4_mb_prepare_group(sb, group, GFP_NOFS);
			if (ret)
				break;
			// Only the last group stops early, and only the first starts midway, as first_cluster
			// is reset to 0 below.
			u32 last = group == last_group ? last_cluster : (u32)fsi->clusters_per_group - 1;
			if ((u64)grp->gi_free >= minlen) {
				long cnt = trim_all_free(sb, group, first_cluster, last, (u32)minlen);
				if (cnt < 0) {
					ret = (int)cnt;
					break;
				}
				trimmed += (u64)cnt;
			}
			first_cluster = 0;
		}
		if (!ret)
			atomic_set(&fsi->last_trim_minlen, (int)minlen);
	}
out:
	// The caller gets the trimmed amount in bytes, also after an error in the walk; a group that
	// failed or was interrupted adds nothing to it.
	range->len = (trimmed << fsi->cluster_bits) << bits;
	return ret;
}

} // extern "C"
