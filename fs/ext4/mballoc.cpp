// The multi-block allocator's group records: per group a copy of the block bitmap that
// also holds uncommitted frees, and a buddy index of its free space as aligned
// power-of-two chunks, built on first use and kept under the group lock; taking,
// freeing and finding free extents on a loaded group; set-up, tear-down and mb_groups.
#include <ombri/bug.h>
#include <ombri/errno.h>
#include <ombri/err.h>
#include <ombri/ext4.h>
#include <ombri/ktime.h>
#include <ombri/log2.h>
#include <ombri/seq_file.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/timekeeping.h>
#include <trace/events/ext4.h>

#include "ext4_internal.h"
#include "mballoc.h"

namespace {

// Tracks free space per group in two forms that must agree: a bitmap with a set bit for each
// cluster in use, and buddy maps in which a clear bit marks a maximal free chunk of that order.
// ext4_mb_load_group builds both on demand through ext4_mb_prepare_group and lends their addresses
// to an ext4_buddy_ref. mb_find_extent then searches, while mb_take_extent and mb_free_blocks
// update maps, counts and fragments together, so callers hold the group lock around them. Order-0
// chunks have no map of their own and appear as counts and bitmap bits.
int gi_test(struct ext4_group_info *grp, int bit) { return test_bit(bit, &grp->gi_state); }

// The bitmap of order k of a loaded group and its size in bits; order 0 is the copy.
u8 *order_map(struct ext4_buddy_ref *b, int order, u32 *max)
{
	struct ext4_fs_info *fsi = EXT4_SB(b->sb);
	// The top order is the block-size shift plus one: 13 for 4096-byte blocks, a chunk of 8192
	// clusters.
	if (order > b->bits + 1) {
		*max = 0;
		return nullptr;
	}
	*max = fsi->mb_maxs[order];
	if (order == 0)
		return b->bitmap;
	return b->buddy + fsi->mb_offsets[order];
}

// Sets bits without atomic operations, so the group lock must keep other writers off the map.
void set_range(u8 *map, u32 start, u32 len)
{
	for (u32 i = start; i < start + len; i++)
		ext4_set_bit(i, map);
}
void clear_range(u8 *map, u32 start, u32 len)
{
	for (u32 i = start; i < start + len; i++)
		ext4_clear_bit(i, map);
}

// Finds the order of the free chunk that holds a cluster. Only maximal chunks have a clear bit, so
// the first one found going up is the answer: with 8 to 15 free as one chunk, cluster 10 finds
// bits 5 and 2 set and bit 1 of order 3 clear. 0 also results for a cluster in use, so callers
// test the bitmap first.
int order_of(struct ext4_buddy_ref *b, u32 block)
{
	u32 max;
	for (int k = 1; k <= b->bits + 1; k++) {
		u8 *map = order_map(b, k, &max);
		if (!ext4_test_bit(block >> k, map))
			return k;
	}
	return 0;
}

void largest_order(struct ext4_group_info *grp, int bits)
{
	grp->gi_largest_order = -1;
	for (int k = bits + 1; k >= 0; k--)
		if (grp->gi_order_count[k]) {
			grp->gi_largest_order = k;
			break;
		}
}

// Every record of the table with its bitmap copy, then the table.
void free_group_records(struct ext4_fs_info *fsi)
{
	// The table may be null, or have empty slots, when ext4_mb_init fails half-way. The buddy
	// needs no kfree, as it is the second half of the bitmap's allocation.
	if (fsi->group_info)
		for (u32 g = 0; g < fsi->group_info_slots; g++) {
			if (!fsi->group_info[g])
				continue;
			kfree(fsi->group_info[g]->gi_bitmap);
			kfree(fsi->group_info[g]);
		}
	kvfree(fsi->group_info);
	fsi->group_info = nullptr;
	fsi->group_info_slots = 0;
}

} // namespace

extern "C" {

void mb_set_bit_range(u8 *bitmap, u32 start, u32 len) { set_range(bitmap, start, len); }
void mb_clear_bit_range(u8 *bitmap, u32 start, u32 len) { clear_range(bitmap, start, len); }

// Adds to the fragment and order counts and clears bits only, so the caller must zero the counts,
// fill the buddy with ones and hold the group lock. Each free run is cut into the largest chunks
// that alignment and remaining length allow.
void ext4_mb_generate_buddy(struct super_block *sb, u8 *buddy, u8 *bitmap, u32 group)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	struct ext4_group_info *grp = ext4_get_group_info(sb, group);
	int bits = sb->s_blocksize_bits;
	u32 max = ext4_group_clusters(sb, group);
	ktime_t t0 = ktime_get();
	u32 free = 0;
	bool first = true;
	for (u32 i = (u32)ext4_find_next_zero_bit(bitmap, max, 0); i < max;) {
		u32 end = (u32)ext4_find_next_bit(bitmap, max, i);
		u32 len = end - i;
		if (first)
			grp->gi_first_free = (int)i;
		first = false;
		grp->gi_fragments++;
		free += len;
		u32 at = i;
		while (len > 0) {
			// The extra bit caps the order at the top one and keeps __builtin_ctz from a zero
			// argument. The run 5 to 12 splits into 5, 6-7, 8-11 and 12, with orders 0, 1, 2 and
			// 0.
			int align = __builtin_ctz(at | (1u << (bits + 1)));
			int size = ilog2(len);
			int k = align < size ? align : size;
			grp->gi_order_count[k]++;
			if (k > 0)
				ext4_clear_bit(at >> k, buddy + fsi->mb_offsets[k]);
			at += 1u << k;
			len -= 1u << k;
		}
		i = end < max ? (u32)ext4_find_next_zero_bit(bitmap, max, end) : max;
	}
	if (first)
		grp->gi_first_free = (int)max;
	// On a mismatch the count from the bitmap replaces the descriptor's, and the group is marked
	// corrupt so that mb_free_blocks leaves it alone.
	if ((int)free != grp->gi_free) {
		ext4_grp_locked_error(sb, group, 0, 0, "block bitmap and bg descriptor inconsistent: %u vs %u free clusters",
				      free, grp->gi_free);
		grp->gi_free = (int)free;
		ext4_mark_group_corrupt(sb, group, EXT4_GROUP_INFO_BBITMAP_CORRUPT);
	}
	largest_order(grp, bits);
	clear_bit(EXT4_GROUP_INFO_NEED_INIT_BIT, &grp->gi_state);
	spin_lock(&fsi->mb_stat_lock);
	fsi->stat_buddies_generated++;
	fsi->stat_generation_time += (u64)(ktime_get() - t0);
	spin_unlock(&fsi->mb_stat_lock);
}

// Builds a group's bitmap copy and buddy the first time it is needed.
int ext4_mb_prepare_group(struct super_block *sb, u32 group, gfp_t gfp)
{
	struct ext4_group_info *grp = ext4_get_group_info(sb, group);
	if (!gi_test(grp, EXT4_GROUP_INFO_NEED_INIT_BIT))
		return 0;
	// Reading the bitmap and allocating memory may sleep, so both happen before the group lock is
	// taken.
	struct buffer_head *bh = ext4_load_block_bitmap(sb, group);
	if (IS_ERR(bh))
		return (int)PTR_ERR(bh);
	u8 *mem = (u8 *)kmalloc(2 * sb->s_blocksize, gfp);
	if (!mem) {
		brelse(bh);
		return -ENOMEM;
	}
	ext4_lock_group(sb, group);
	// Another task may have built the group since the unlocked test above; its result stands and
	// this copy is dropped.
	if (!gi_test(grp, EXT4_GROUP_INFO_NEED_INIT_BIT)) {
		ext4_unlock_group(sb, group);
		kfree(mem);
		brelse(bh);
		return 0;
	}
	u8 *bitmap = mem, *buddy = mem + sb->s_blocksize;
	trace_ext4_mb_bitmap_load(sb, group);
	memcpy(bitmap, bh->b_data, sb->s_blocksize);
	// Blocks freed by a transaction not yet committed are marked as used in the copy, so that the
	// buddy does not offer them for reuse too early.
	ext4_mb_mark_pending(sb, group, bitmap);
	memset(buddy, 0xFF, sb->s_blocksize);
	grp->gi_fragments = 0;
	memset(grp->gi_order_count, 0, sizeof(grp->gi_order_count));
	kfree(grp->gi_bitmap);
	grp->gi_bitmap = bitmap;
	grp->gi_buddy = buddy;
	trace_ext4_mb_buddy_bitmap_load(sb, group);
	ext4_mb_generate_buddy(sb, buddy, bitmap, group);
	ext4_unlock_group(sb, group);
	brelse(bh);
	return 0;
}

// The reference borrows pointers owned by the group record, and they stay null if preparation
// fails. Unloading therefore just forgets them and frees nothing.
int ext4_mb_load_group(struct super_block *sb, u32 group, gfp_t gfp, struct ext4_buddy_ref *b)
{
	struct ext4_group_info *grp = ext4_get_group_info(sb, group);
	b->sb = sb;
	b->grp = grp;
	b->group = group;
	b->bits = (u16)sb->s_blocksize_bits;
	b->bitmap = b->buddy = nullptr;
	int err = ext4_mb_prepare_group(sb, group, gfp);
	if (err)
		return err;
	b->bitmap = grp->gi_bitmap;
	b->buddy = grp->gi_buddy;
	return 0;
}

void ext4_mb_unload_group(struct ext4_buddy_ref *b) { b->bitmap = b->buddy = nullptr; }

// Every cluster of the extent must be free on entry. Returns 0 if whole chunks sufficed, otherwise
// the length still to take and, from bit 16 up, the order of the chunk at the first split.
u32 mb_take_extent(struct ext4_buddy_ref *b, struct mb_extent *ex)
{
	struct ext4_group_info *grp = b->grp;
	u32 start = (u32)ex->fe_start, len = (u32)ex->fe_len, maxs0 = EXT4_SB(b->sb)->mb_maxs[0];
	u32 ret = 0;
	grp->gi_free -= (int)len;
	// gi_first_free is a lower bound and not an exact position: the cluster after the extent may
	// itself be in use.
	if (grp->gi_first_free == (int)start)
		grp->gi_first_free = (int)(start + len);
	// With free space on both sides one fragment becomes two, with none a fragment disappears, and
	// with one side free the number stays the same.
	bool left = start > 0 && !ext4_test_bit(start - 1, b->bitmap);
	bool right = start + len < maxs0 && !ext4_test_bit(start + len, b->bitmap);
	if (left && right)
		grp->gi_fragments++;
	else if (!left && !right)
		grp->gi_fragments--;
	u32 at = start, left_len = len;
	while (left_len) {
		int k = order_of(b, at);
		u32 max;
		// A chunk is taken whole if it starts here and fits in the rest; otherwise it is halved
		// and the loop looks again. Order 0 passes this test each time, so the split below has k
		// of at least 1.
		if ((at & ((1u << k) - 1)) == 0 && left_len >= (1u << k)) {
			if (k > 0)
				ext4_set_bit(at >> k, order_map(b, k, &max));
			grp->gi_order_count[k]--;
			at += 1u << k;
			left_len -= 1u << k;
			continue;
		}
		if (!ret)
			ret = left_len | (u32)k << 16;
		ext4_set_bit(at >> k, order_map(b, k, &max));
		grp->gi_order_count[k]--;
		// Index of the left half one order down. Taking 10-11 from chunk 8-15 returns 0x30002,
		// splits it into 8-11 and 12-15, then 8-11 into 8-9 and 10-11, and takes the last.
		u32 half = (at >> (k - 1)) & ~1u;
		if (k - 1 > 0) {
			u8 *lower = order_map(b, k - 1, &max);
			ext4_clear_bit(half, lower);
			ext4_clear_bit(half + 1, lower);
		}
		grp->gi_order_count[k - 1] += 2;
	}
	largest_order(grp, b->bits);
	set_range(b->bitmap, start, len);
	return ret;
}

// Used after a double free was found: discards the buddy and its counts and derives them again
// from the bitmap copy.
static void mb_rebuild_buddy(struct ext4_buddy_ref *b)
{
	struct ext4_group_info *grp = b->grp;
	memset(b->buddy, 0xFF, b->sb->s_blocksize);
	grp->gi_fragments = 0;
	memset(grp->gi_order_count, 0, sizeof(grp->gi_order_count));
	int was = grp->gi_free;
	// The copy is the truth here: the recount must not report the group again.
	u32 max = ext4_group_clusters(b->sb, b->group);
	grp->gi_free = (int)ext4_bitmap_count_free_bits(b->bitmap, max);
	(void)was;
	ext4_mb_generate_buddy(b->sb, b->buddy, b->bitmap, b->group);
}

// Does nothing on a group already marked corrupt. Otherwise it needs a count of at least 1 and the
// group lock, and merges the freed range with free neighbours into maximal chunks.
void mb_free_blocks(struct inode *inode, struct ext4_buddy_ref *b, int first, int count)
{
	struct ext4_group_info *grp = b->grp;
	struct super_block *sb = b->sb;
	u32 maxs0 = EXT4_SB(sb)->mb_maxs[0];
	if (gi_test(grp, EXT4_GROUP_INFO_BBITMAP_CORRUPT_BIT))
		return;
	u32 last = (u32)first + (u32)count - 1;
	// The whole range is checked before anything changes, so a double free leaves the rest of the
	// range marked as used.
	for (u32 i = (u32)first; i <= last; i++) {
		if (!ext4_test_bit(i, b->bitmap)) {
			u64 blk = ext4_group_first_block(sb, b->group) + ((u64)i << EXT4_SB(sb)->cluster_bits);
			ext4_grp_locked_error(sb, b->group, inode ? inode->i_ino : 0, blk,
					      "freeing already freed block (bit %u); block bitmap corrupt.", i);
			ext4_mark_group_corrupt(sb, b->group, EXT4_GROUP_INFO_BBITMAP_CORRUPT);
			mb_rebuild_buddy(b);
			largest_order(grp, b->bits);
			return;
		}
	}
	grp->gi_free += count;
	if ((u32)grp->gi_first_free > (u32)first)
		grp->gi_first_free = first;
	bool left = first > 0 && !ext4_test_bit((u32)first - 1, b->bitmap);
	bool right = last + 1 < maxs0 && !ext4_test_bit(last + 1, b->bitmap);
	clear_range(b->bitmap, (u32)first, (u32)count);
	if (left && right)
		grp->gi_fragments--;
	else if (!left && !right)
		grp->gi_fragments++;
	// Coalesce order by order: an end whose buddy is free absorbs it, else it becomes a
	// maximal chunk of this order; what is left is halved for the next order.
	int f = first, l = (int)last;
	// f and l are the first and last chunk of the range at this order. Freeing 10-11 beside free
	// chunks 8-9 and 12-15 absorbs the first at order 1 and the second at order 2, and leaves 8-15
	// as one chunk of order 3.
	for (int order = 0;; order++) {
		u32 max;
		u8 *map = order_map(b, order, &max);
		if (f & 1) {
			if (!ext4_test_bit((u32)f - 1, map)) {
				// At order 0 the map is the bitmap itself, where the neighbour must stay marked as
				// free; only its count moves.
				if (order > 0)
					ext4_set_bit((u32)f - 1, map);
				grp->gi_order_count[order]--;
				f--;
			} else {
				if (order > 0)
					ext4_clear_bit((u32)f, map);
				grp->gi_order_count[order]++;
				f++;
			}
		}
		if (!(l & 1)) {
			if ((u32)l + 1 < max && !ext4_test_bit((u32)l + 1, map)) {
				if (order > 0)
					ext4_set_bit((u32)l + 1, map);
				grp->gi_order_count[order]--;
				l++;
			} else {
				if (order > 0)
					ext4_clear_bit((u32)l, map);
				grp->gi_order_count[order]++;
				l--;
			}
		}
		if (f > l)
			break;
		// There is no larger order to merge into, so each remaining chunk is recorded by itself,
		// an absorbed neighbour included.
		if (order == b->bits + 1) {
			for (int i = f; i <= l; i++) {
				ext4_clear_bit((u32)i, map);
				grp->gi_order_count[order]++;
			}
			break;
		}
		f >>= 1;
		l >>= 1;
	}
	largest_order(grp, b->bits);
}

// Measures free space from the given cluster onward and does not look to its left. Whole following
// chunks are added until the need is met, so the result may exceed it: cluster 10 in chunk 8-15
// gives 6, and a free chunk 16-31 after it raises that to 22.
int mb_find_extent(struct ext4_buddy_ref *b, int block, int needed, struct mb_extent *ex)
{
	struct ext4_fs_info *fsi = EXT4_SB(b->sb);
	ex->fe_len = 0;
	ex->fe_start = 0;
	ex->fe_group = 0;
	if (ext4_test_bit((u32)block, b->bitmap))
		return 0;
	u32 max;
	int order = order_of(b, (u32)block);
	u32 chunk = (u32)block >> order;
	ex->fe_len = (int)((1u << order) - ((u32)block & ((1u << order) - 1)));
	ex->fe_start = block;
	ex->fe_group = b->group;
	while (ex->fe_len < needed && order_map(b, order, &max)) {
		u32 next_first = (chunk + 1) << order;
		if (chunk + 1 >= max || next_first >= fsi->mb_maxs[0] || ext4_test_bit(next_first, b->bitmap))
			break;
		int k = order_of(b, next_first);
		order = k;
		chunk = next_first >> k;
		ex->fe_len += 1 << k;
	}
	// The last group can be shorter than its bitmap block, so an extent that runs past the real
	// end is reported and discarded.
	if ((u32)(ex->fe_start + ex->fe_len) > ext4_group_clusters(b->sb, b->group)) {
		ext4_fs_error(b->sb, "corruption or bug in mb_find_extent block=%d, order=%d needed=%d ex=%u/%d/%d@%u",
			      (int)chunk, order, needed, ex->fe_group, ex->fe_start, ex->fe_len, ex->fe_logical);
		WARN_ON(1);
		ex->fe_len = 0;
		ex->fe_start = 0;
		return 0;
	}
	return ex->fe_len;
}

int ext4_mb_init(struct super_block *sb)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	int bits = sb->s_blocksize_bits;
	if (sb->s_blocksize > 128 * 1024)
		return -EINVAL;
	fsi->mb_offsets = (u16 *)kcalloc((size_t)bits + 2, sizeof(u16), GFP_KERNEL);
	fsi->mb_maxs = (u32 *)kcalloc((size_t)bits + 2, sizeof(u32), GFP_KERNEL);
	if (!fsi->mb_offsets || !fsi->mb_maxs)
		goto nomem;
	fsi->mb_maxs[0] = (u32)sb->s_blocksize << 3;
	fsi->mb_offsets[0] = 0;
	// Lays the maps of orders 1 and up end to end in one block. For 4096 bytes, order 1 has 16384
	// bits at offset 0, order 2 has 8192 at 2048, and order 13 has 4 bits at 4095, the last byte.
	for (int k = 1, off = 0; k <= bits + 1; k++) {
		fsi->mb_offsets[k] = (u16)off;
		fsi->mb_maxs[k] = k == 1 ? (u32)sb->s_blocksize * 4 : fsi->mb_maxs[k - 1] / 2;
		off += (int)(sb->s_blocksize >> k);
	}
	spin_lock_init(&fsi->mb_stat_lock);
	spin_lock_init(&fsi->mb_shared_lock);
	INIT_LIST_HEAD(&fsi->mb_pending_frees);
	fsi->pending_free_clusters = 0;
	fsi->mb_last_group = fsi->mb_last_start = 0;
	fsi->mb_stream_req = 16;
	fsi->mb_max_to_scan = 200;
	fsi->mb_min_to_scan = 10;
	fsi->mb_stats = 0;
	fsi->mb_order2_req = 2;
	// 512 blocks expressed in clusters, but no less than 32, then rounded up to a multiple of the
	// stripe: 512 with a stripe of 48 becomes 528.
	fsi->mb_group_prealloc = (512u >> fsi->cluster_bits) > 32 ? 512u >> fsi->cluster_bits : 32;
	if (fsi->stripe > 1)
		fsi->mb_group_prealloc = (u32)(((fsi->mb_group_prealloc + fsi->stripe - 1) / fsi->stripe) * fsi->stripe);
	fsi->group_info = (struct ext4_group_info **)kvzalloc((size_t)fsi->groups_count * sizeof(*fsi->group_info),
							   GFP_KERNEL);
	if (!fsi->group_info)
		goto nomem;
	fsi->group_info_slots = fsi->groups_count;
	for (u32 g = 0; g < fsi->groups_count; g++) {
		struct ext4_disk_group_desc *gdp = ext4_get_group_desc(sb, g, nullptr);
		if (!gdp) {
			ext4_log(sb, KERN_ERR, "can't read descriptor %u", g);
			goto nomem;
		}
		unsigned free;
		// The bitmap of such a group has not been written yet, so the free count is worked out
		// from what its initialisation will produce.
		if (ext4_has_group_desc_csum(sb) && (le16_to_cpu(gdp->bg_state_flags) & EXT4_BG_BLOCK_UNINIT))
			free = ext4_group_free_after_init(sb, g, gdp);
		else
			free = ext4_free_group_clusters(sb, gdp);
		if (ext4_mb_add_groupinfo(sb, g, free))
			goto nomem;
	}
	if (ext4_mb_init_preallocation(sb))
		goto nomem;
	if (fsi->journal)
		fsi->journal->j_commit_callback = ext4_journal_commit_callback;
	return 0;
nomem:
	// Reached from any step after the size check, and each such failure is returned as -ENOMEM.
	// The zeroed table lets the clean-up skip groups that have no record yet.
	free_group_records(fsi);
	kfree(fsi->mb_offsets);
	kfree(fsi->mb_maxs);
	fsi->mb_offsets = nullptr;
	fsi->mb_maxs = nullptr;
	return -ENOMEM;
}

// A group's allocator record, made before the group becomes visible to allocation.
int ext4_mb_add_groupinfo(struct super_block *sb, u32 group, unsigned free_clusters)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	auto *grp = (struct ext4_group_info *)kzalloc(sizeof(struct ext4_group_info), GFP_NOFS);
	if (!grp)
		return -ENOMEM;
	// The bitmap and buddy are left unbuilt; the first load of the group makes them and compares
	// the free count with this one.
	set_bit(EXT4_GROUP_INFO_NEED_INIT_BIT, &grp->gi_state);
	grp->gi_free = (int)free_clusters;
	grp->gi_pending_frees = RB_ROOT;
	INIT_LIST_HEAD(&grp->gi_preallocs);
	init_rwsem(&grp->alloc_sem);
	grp->gi_largest_order = -1;
	// The table must already have a slot for this group; a growing volume calls
	// ext4_mb_alloc_groupinfo first.
	fsi->group_info[group] = grp;
	return 0;
}

// A record table of `groups` slots, the records moved over; the old table goes after a
// grace period, since readers look records up under RCU only.
int ext4_mb_alloc_groupinfo(struct super_block *sb, u32 groups)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	if (groups <= fsi->group_info_slots)
		return 0;
	auto **table = (struct ext4_group_info **)kvzalloc((size_t)groups * sizeof(struct ext4_group_info *), GFP_KERNEL);
	if (!table) {
		ext4_log(sb, KERN_ERR, "can't allocate buddy meta group");
		return -ENOMEM;
	}
	struct ext4_group_info **old = fsi->group_info;
	memcpy(table, old, (size_t)fsi->group_info_slots * sizeof(*table));
	// Publishes the table after its records are copied, so a reader sees them filled in. The slot
	// count rises afterwards, and the new slots stay null until ext4_mb_add_groupinfo fills them.
	rcu_assign_pointer(fsi->group_info, table);
	fsi->group_info_slots = groups;
	ext4_free_array_after_grace(old);
	return 0;
}

int ext4_mb_release(struct super_block *sb)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	// The commit callback is removed first, then pending frees and preallocations are dropped,
	// while the group records still exist.
	if (fsi->journal)
		fsi->journal->j_commit_callback = nullptr;
	ext4_mb_drop_pending(sb);
	ext4_mb_release_preallocation(sb);
	free_group_records(fsi);
	kfree(fsi->mb_offsets);
	kfree(fsi->mb_maxs);
	fsi->mb_offsets = nullptr;
	fsi->mb_maxs = nullptr;
	if (fsi->mb_stats) {
		ext4_log(sb, KERN_INFO, "mballoc: %u blocks %u reqs (%u success)", atomic_read(&fsi->stat_allocated),
			 atomic_read(&fsi->stat_requests), atomic_read(&fsi->stat_success));
		ext4_log(sb, KERN_INFO, "mballoc: %u extents scanned, %u goal hits, %u 2^N hits, %u breaks, %u lost",
			 atomic_read(&fsi->stat_extents_scanned), atomic_read(&fsi->stat_goal_hits),
			 atomic_read(&fsi->stat_order2_hits), atomic_read(&fsi->stat_breaks),
			 atomic_read(&fsi->stat_lost_chunks));
		ext4_log(sb, KERN_INFO, "mballoc: %lu generated and it took %llu", fsi->stat_buddies_generated,
			 (unsigned long long)fsi->stat_generation_time);
		ext4_log(sb, KERN_INFO, "mballoc: %u preallocated, %u discarded", atomic_read(&fsi->stat_preallocated),
			 atomic_read(&fsi->stat_discarded));
	}
	return 0;
}

int ext4_mb_groups_show_group(struct seq_file *seq, struct super_block *sb, u32 group)
{
	if (group == 0)
		seq_puts(seq, "#group: free  frags first [ 2^0   2^1   2^2   2^3   2^4   2^5   2^6   2^7   2^8   2^9   2^10  "
			      "2^11  2^12  2^13  ]\n");
	struct ext4_group_info *grp = ext4_get_group_info(sb, group);
	// Showing a group builds its buddy if necessary. A failure prints one line and returns 0, so
	// the listing goes on with the next group.
	if (gi_test(grp, EXT4_GROUP_INFO_NEED_INIT_BIT)) {
		struct ext4_buddy_ref b;
		int err = ext4_mb_load_group(sb, group, GFP_KERNEL, &b);
		if (err) {
			seq_printf(seq, "#%-5u: I/O error\n", group);
			return 0;
		}
		ext4_mb_unload_group(&b);
	}
	struct ext4_group_info copy = *grp;
	seq_printf(seq, "#%-5u: %-5u %-5u %-5u [", group, (unsigned)copy.gi_free, (unsigned)copy.gi_fragments,
		   (unsigned)copy.gi_first_free);
	// The number of columns is fixed. With 1024-byte blocks the top order is 11, so columns 12 and
	// 13 print 0.
	for (int k = 0; k < 14; k++)
		seq_printf(seq, " %-5u", k <= sb->s_blocksize_bits + 1 ? (unsigned)copy.gi_order_count[k] : 0u);
	seq_puts(seq, " ]\n");
	return 0;
}

} // extern "C"
