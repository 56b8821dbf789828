// Handing out and giving back clusters: the admission check against the reserved pools,
// the group scan (goal, power-of-two chunks, then the best of the free extents seen),
// marking the run used on disk inside the handle, and frees that stay out of the
// allocator's reach until the transaction that made them has committed.
#include <ombri/bio.h>
#include <ombri/bug.h>
#include <ombri/capability.h>
#include <ombri/cred.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/ext4.h>
#include <ombri/ext4_jbd2.h>
#include <ombri/log2.h>
#include <ombri/quotaops.h>
#include <ombri/rbtree.h>
#include <ombri/slab.h>
#include <trace/events/ext4.h>

#include "ext4_extents.h"
#include "ext4_internal.h"
#include "mballoc.h"

namespace {

// A free that must wait for its transaction to commit. Each record sits in two places at once: the
// volume's pending list, which ext4_mb_commit_frees drains by transaction, and its group's tree,
// which finds overlaps and neighbours. Until the record leaves the tree, its clusters are clear in
// the on-disk bitmap but still used in the buddy, so the group scan cannot hand them out.
struct ext4_free_data {
	// Arrival order on mb_pending_frees, guarded by mb_shared_lock.
	struct list_head fd_list_link;
	// Position in the group's gi_pending_frees tree, sorted by fd_start. The entries of one tree
	// do not overlap.
	struct rb_node fd_tree_node;
	u32 fd_group;
	// In clusters from the start of the group, as is fd_count.
	int fd_start;
	int fd_count;
	// The transaction whose commit releases the clusters. Records with different values are not
	// merged, because they become free at different times.
	tid_t fd_tid;
};


// Passes null through, so the results of rb_prev and rb_next can be converted before they are
// tested.
struct ext4_free_data *fd_of(struct rb_node *n) { return n ? rb_entry(n, struct ext4_free_data, fd_tree_node) : nullptr; }

// Admission against the free count less what delayed writes hold, keeping the reserved
// pools for those allowed into them.
bool space_available(struct ext4_fs_info *fsi, s64 n, u32 flags)
{
	// The per-CPU counters are summed in full here, because an approximate reading could let a
	// request into the reserved pools when space is nearly gone.
	s64 free = percpu_counter_sum_positive(&fsi->freeclusters_counter);
	s64 dirty = percpu_counter_sum_positive(&fsi->dirtyclusters_counter);
	struct ext4_disk_super *es = fsi->disk_super;
	s64 resv = atomic64_read(&fsi->resv_clusters);
	// Two pools are held back: the superblock's reserved blocks, turned into clusters, and
	// resv_clusters. With 1000 free, 200 dirty, 100 reserved and resv 50, an ordinary caller may
	// ask for up to 650, a privileged one for up to 750, and one with EXT4_MB_USE_RESERVED for up
	// to 800.
	s64 rsv = (s64)((le32_to_cpu(es->s_reserved_blocks_lo) | (u64)le32_to_cpu(es->s_reserved_blocks_hi) << 32) >>
			fsi->cluster_bits) +
		  resv;
	if (free >= rsv + n + dirty)
		return true;
	if (free >= n + dirty + resv &&
	    (uid_eq(fsi->resuid, current_fsuid()) || (!gid_eq(fsi->resgid, GLOBAL_ROOT_GID) && in_group_p(fsi->resgid)) ||
	     capable(CAP_SYS_RESOURCE) || (flags & EXT4_MB_USE_ROOT_BLOCKS)))
		return true;
	return (flags & EXT4_MB_USE_RESERVED) && free >= n + dirty;
}

int claim_clusters(struct ext4_fs_info *fsi, s64 n, u32 flags)
{
	if (!space_available(fsi, n, flags))
		return -ENOSPC;
	// The claim goes on the dirty count and leaves the free count alone. Later checks subtract it
	// from what is free until mark_diskspace_used or a failure path takes it off again.
	percpu_counter_add(&fsi->dirtyclusters_counter, n);
	return 0;
}

// Takes the run in b_ex out of the buddy and ends the search. The caller holds the group lock, and
// b must be the loaded group that b_ex lies in.
void take_best(struct ext4_allocation_context *ac, struct ext4_buddy_ref *b)
{
	// A longer run is cut to the goal and its remainder stays free: a run of 32 for a goal of 8
	// gives up its first 8 clusters. A shorter run is taken whole.
	if (ac->b_ex.fe_len > ac->g_ex.fe_len)
		ac->b_ex.fe_len = ac->g_ex.fe_len;
	ac->b_ex.fe_logical = ac->g_ex.fe_logical;
	mb_take_extent(b, &ac->b_ex);
	// Kept apart from b_ex so that undo_take knows exactly what left the buddy, whatever later
	// becomes of b_ex.
	ac->f_ex = ac->b_ex;
	ac->state = AC_FOUND;
	// A large file goes on where the last large file's run ended.
	if (ac->flags & EXT4_MB_STREAM_ALLOC) {
		struct ext4_fs_info *fsi = EXT4_SB(ac->sb);
		// mb_shared_lock is taken inside the group lock here, as in record_free. Taking a group
		// lock while holding mb_shared_lock would invert that order and could deadlock.
		spin_lock(&fsi->mb_shared_lock);
		fsi->mb_last_group = ac->f_ex.fe_group;
		fsi->mb_last_start = (u32)ac->f_ex.fe_start;
		spin_unlock(&fsi->mb_shared_lock);
	}
}

// Keeps the better of the best so far and a new free extent: one of the goal's length
// at once, else the one nearest above the goal, else the longest below it.
void weigh(struct ext4_allocation_context *ac, struct mb_extent *ex, struct ext4_buddy_ref *b)
{
	struct ext4_fs_info *fsi = EXT4_SB(ac->sb);
	ac->found++;
	// With EXT4_MB_HINT_FIRST the first extent wins whatever its length; take_best trims it if it
	// is too long.
	if ((ac->flags & EXT4_MB_HINT_FIRST) || ex->fe_len == ac->g_ex.fe_len) {
		ac->b_ex = *ex;
		take_best(ac, b);
		return;
	}
	if (ac->b_ex.fe_len == 0) {
		ac->b_ex = *ex;
		return;
	}
	// For a goal of 8, a best of 5 gives way to 7, then 7 to 12, then 12 to 10. After that a 6 is
	// ignored, since the best already covers the goal, and an 8 would have been taken at once
	// above.
	if (ac->b_ex.fe_len < ac->g_ex.fe_len) {
		if (ex->fe_len > ac->b_ex.fe_len)
			ac->b_ex = *ex;
	} else if (ex->fe_len > ac->g_ex.fe_len && ex->fe_len < ac->b_ex.fe_len) {
		ac->b_ex = *ex;
	}
	if (ac->found > fsi->mb_max_to_scan)
		ac->state = AC_BREAK;
}

// A cheap filter that runs without the group lock, so its answer may be stale by the time the
// group is locked. scan_groups therefore tests corruption and the free count again under the lock.
bool group_suits(struct ext4_allocation_context *ac, u32 group, int cr)
{
	struct ext4_group_info *grp = ext4_get_group_info(ac->sb, group);
	if (grp->gi_free <= 0 || ext4_block_bitmap_corrupt(ac->sb, group))
		return false;
	// Criteria 0 and 2 skip a group whose total free space is below the goal. Criterion 3 admits
	// it, since by then a shorter run is acceptable.
	if (cr <= 2 && grp->gi_free < ac->g_ex.fe_len)
		return false;
	// An uninitialised group is prepared before its fragment count and largest order are read. A
	// group that cannot be prepared is passed over and does not fail the request.
	if (test_bit(EXT4_GROUP_INFO_NEED_INIT_BIT, &grp->gi_state) && ext4_mb_prepare_group(ac->sb, group, GFP_NOFS))
		return false;
	if (grp->gi_fragments == 0)
		return false;
	if (cr == 0)
		return grp->gi_largest_order >= ac->order2;
	return true;
}

// Looks for an aligned power-of-two chunk, starting at the goal's own order and moving up, so
// larger chunks are split only when no smaller one fits. The caller holds the group lock.
void order_scan(struct ext4_allocation_context *ac, struct ext4_buddy_ref *b)
{
	struct ext4_group_info *grp = b->grp;
	for (int k = ac->order2; k <= b->bits + 1; k++) {
		if (!grp->gi_order_count[k])
			continue;
		struct ext4_fs_info *fsi = EXT4_SB(ac->sb);
		// Order 0 has no map of its own in the buddy; the cluster bitmap serves for it.
		u8 *map = k ? b->buddy + fsi->mb_offsets[k] : b->bitmap;
		u32 bit = (u32)ext4_find_next_zero_bit(map, fsi->mb_maxs[k], 0);
		// The order count promised a free chunk that the map does not show. The two disagree, so
		// the group is marked corrupt and nothing is taken from it.
		if (bit >= fsi->mb_maxs[k]) {
			ext4_grp_locked_error(ac->sb, b->group, 0, 0, "%d free clusters of order %d. But found 0",
					      grp->gi_order_count[k], k);
			ext4_mark_group_corrupt(ac->sb, b->group, EXT4_GROUP_INFO_BBITMAP_CORRUPT);
			return;
		}
		ac->found++;
		ac->b_ex.fe_group = b->group;
		// A bit in the map of order k stands for 1 << k clusters: bit 5 at order 3 is the run of 8
		// starting at cluster 40.
		ac->b_ex.fe_start = (int)(bit << k);
		ac->b_ex.fe_len = 1 << k;
		take_best(ac, b);
		if (fsi->mb_stats)
			atomic_inc(&fsi->stat_order2_hits);
		return;
	}
}

// Walks the group's free extents in ascending order and passes each to weigh, until weigh ends the
// search or the free count is used up. With 10 free clusters in runs of 4 and 6, it stops after
// the second run without reading the rest of the bitmap.
void extent_scan(struct ext4_allocation_context *ac, struct ext4_buddy_ref *b)
{
	struct ext4_group_info *grp = b->grp;
	// The group's own size and not clusters_per_group, because the last group of a volume may be
	// shorter.
	u32 max = ext4_group_clusters(ac->sb, b->group);
	int free = grp->gi_free;
	u32 i = (u32)grp->gi_first_free;
	while (free > 0 && ac->state == AC_CONTINUE) {
		i = (u32)ext4_find_next_zero_bit(b->bitmap, max, i);
		if (i >= max) {
			ext4_grp_locked_error(ac->sb, b->group, 0, 0, "%d free clusters as per group info. But bitmap says 0",
					      free);
			ext4_mark_group_corrupt(ac->sb, b->group, EXT4_GROUP_INFO_BBITMAP_CORRUPT);
			return;
		}
		struct mb_extent ex;
		mb_find_extent(b, (int)i, ac->g_ex.fe_len, &ex);
		ex.fe_logical = ac->g_ex.fe_logical;
		// An extent longer than the free clusters still unaccounted for means the count and the
		// bitmap disagree. Carrying on would make free negative and trust a damaged group.
		if (ex.fe_len > free) {
			ext4_grp_locked_error(ac->sb, b->group, 0, 0, "%d free clusters as per group info. But got %d blocks",
					      free, ex.fe_len);
			ext4_mark_group_corrupt(ac->sb, b->group, EXT4_GROUP_INFO_BBITMAP_CORRUPT);
			return;
		}
		weigh(ac, &ex, b);
		i += (u32)ex.fe_len;
		free -= ex.fe_len;
	}
}

// Tries the exact goal position before any scan. Success normally needs the full goal length at
// that spot; with EXT4_MB_HINT_MERGE any free run there will do, because joining the neighbour
// matters more than length.
bool try_goal(struct ext4_allocation_context *ac)
{
	struct ext4_buddy_ref b;
	if (ext4_get_group_info(ac->sb, ac->g_ex.fe_group)->gi_free <= 0)
		return false;
	if (ext4_mb_load_group(ac->sb, ac->g_ex.fe_group, GFP_NOFS, &b))
		return false;
	if (ext4_block_bitmap_corrupt(ac->sb, ac->g_ex.fe_group))
		return false;
	ext4_lock_group(ac->sb, ac->g_ex.fe_group);
	struct mb_extent ex;
	int len = 0;
	// A start past the end of a short last group leaves len at 0, so the goal counts as missed and
	// the bitmap is not read out of range.
	if ((u32)ac->g_ex.fe_start < ext4_group_clusters(ac->sb, ac->g_ex.fe_group))
		len = mb_find_extent(&b, ac->g_ex.fe_start, ac->g_ex.fe_len, &ex);
	if (len >= ac->g_ex.fe_len || (len > 0 && (ac->flags & EXT4_MB_HINT_MERGE))) {
		ac->found++;
		ac->b_ex = ex;
		take_best(ac, &b);
		atomic_inc(&EXT4_SB(ac->sb)->stat_goal_hits);
	}
	ext4_unlock_group(ac->sb, ac->g_ex.fe_group);
	return ac->state == AC_FOUND;
}

// Scans every group from the goal's, criteria 0 (aligned chunks), 2 (extents where the
// group has room) and 3 (any free extent).
void scan_groups(struct ext4_allocation_context *ac)
{
	struct ext4_fs_info *fsi = EXT4_SB(ac->sb);
	u32 ngroups = fsi->groups_count;
	if (ac->flags & EXT4_MB_HINT_TRY_GOAL && try_goal(ac))
		return;
	if (ac->flags & EXT4_MB_HINT_GOAL_ONLY)
		return;
	// The saved position of large files replaces the goal only after try_goal has missed, so a
	// file that can continue in place does so. The group is checked against the current count
	// before use.
	if (ac->flags & EXT4_MB_STREAM_ALLOC) {
		spin_lock(&fsi->mb_shared_lock);
		ac->g_ex.fe_group = fsi->mb_last_group < ngroups ? fsi->mb_last_group : 0;
		ac->g_ex.fe_start = (int)fsi->mb_last_start;
		spin_unlock(&fsi->mb_shared_lock);
	}
	int len = ac->g_ex.fe_len;
	// Aligned chunks are tried for a power-of-two goal of at least mb_order2_req: a goal of 8
	// gives order 3 when that setting is 3 or less. Any other goal, such as 12, gives -1 and the
	// scan begins at criterion 2.
	ac->order2 = (len > 1 && is_power_of_2((u32)len) && ilog2((u32)len) >= (int)fsi->mb_order2_req) ? ilog2((u32)len)
													   : -1;
	for (int cr = ac->order2 >= 0 ? 0 : 2; cr <= 3 && ac->state != AC_FOUND; cr++) {
		if (cr == 1)
			continue;
		ac->state = AC_CONTINUE;
		for (u32 i = 0; i < ngroups && ac->state == AC_CONTINUE; i++) {
			// Wraps past the last group: with 10 groups and a goal in group 7, the order is 7, 8,
			// 9, 0 and on to 6.
			u32 g = (ac->g_ex.fe_group + i) % ngroups;
			if (!group_suits(ac, g, cr))
				continue;
			struct ext4_buddy_ref b;
			if (ext4_mb_load_group(ac->sb, g, GFP_NOFS, &b))
				continue;
			ext4_lock_group(ac->sb, g);
			if (!ext4_block_bitmap_corrupt(ac->sb, g) && b.grp->gi_free > 0) {
				if (cr == 0)
					order_scan(ac, &b);
				else
					extent_scan(ac, &b);
				// A group whose best reaches the goal ends the scan.
				if (ac->state == AC_CONTINUE && ac->b_ex.fe_len >= ac->g_ex.fe_len &&
				    ac->b_ex.fe_group == g) {
					// The check that the best lies in this group matters because only this group's
					// lock is held. The run is measured again, and taking it now avoids visiting
					// more groups for a slightly closer fit.
					struct mb_extent ex;
					if (mb_find_extent(&b, ac->b_ex.fe_start, ac->g_ex.fe_len, &ex) >= ac->g_ex.fe_len) {
						ac->b_ex = ex;
						take_best(ac, &b);
					}
				}
			}
			ext4_unlock_group(ac->sb, g);
		}
		if (ac->state == AC_BREAK)
			atomic_inc(&fsi->stat_breaks);
	}
	// No scan took a run, but one was remembered. Its group lock has been dropped since, so the
	// run may have shrunk or gone; it is measured again under the lock and whatever is left is
	// taken. The request may then receive less than it asked for.
	if (ac->state != AC_FOUND && ac->b_ex.fe_len > 0) {
		struct ext4_buddy_ref b;
		u32 g = ac->b_ex.fe_group;
		if (!ext4_mb_load_group(ac->sb, g, GFP_NOFS, &b)) {
			ext4_lock_group(ac->sb, g);
			struct mb_extent ex;
			if (mb_find_extent(&b, ac->b_ex.fe_start, ac->b_ex.fe_len, &ex) > 0) {
				ac->b_ex = ex;
				take_best(ac, &b);
			}
			ext4_unlock_group(ac->sb, g);
		}
		if (ac->state != AC_FOUND)
			atomic_inc(&fsi->stat_lost_chunks);
	}
}

// Whether [start, start + len) touches the base metadata of its group or the bitmaps and
// inode tables any group of its flexible group keeps there.
bool overlaps_metadata(struct super_block *sb, u32 group, u64 start, u64 len)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	// Half-open ranges: for blocks 100 to 107, a bitmap at block 107 is a hit and one at 108 is
	// not.
	auto hit = [&](u64 a, u64 n) { return a < start + len && start < a + n; };
	u64 first = ext4_group_first_block(sb, group);
	u64 base = (u64)ext4_group_base_meta_clusters(sb, group) << fsi->cluster_bits;
	if (base && hit(first, base))
		return true;
	u32 flex = ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_FLEX_BG) ? 1u << fsi->disk_super->s_flex_group_log : 1;
	if (!flex)
		flex = 1;
	// Rounds down to the first group of the flexible group: group 21 with a flex size of 16 gives
	// 16, and groups 16 to 31 are checked. Their bitmaps and inode tables may lie in any one of
	// them.
	u32 g0 = group / flex * flex;
	for (u32 g = g0; g < g0 + flex && g < fsi->groups_count; g++) {
		struct ext4_disk_group_desc *gdp = ext4_get_group_desc(sb, g, nullptr);
		if (!gdp)
			continue;
		if (hit(ext4_block_bitmap(sb, gdp), 1) || hit(ext4_inode_bitmap(sb, gdp), 1) ||
		    hit(ext4_inode_table(sb, gdp), fsi->itable_blocks_per_group))
			return true;
	}
	return false;
}

// Records the run in b_ex in the group's bitmap and descriptor and settles the counters. The
// claimed argument is the whole dirty claim of the request, which may be larger than the run
// found.
int mark_diskspace_used(handle_t *handle, struct ext4_allocation_context *ac, s64 claimed)
{
	struct super_block *sb = ac->sb;
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	u32 group = ac->b_ex.fe_group;
	struct buffer_head *bitmap_bh = ext4_load_block_bitmap(sb, group);
	if (IS_ERR(bitmap_bh))
		return (int)PTR_ERR(bitmap_bh);
	// The journal needs write access to a buffer before it changes, so both buffers are obtained
	// before the first bit is set. A failure up to here leaves disk state and counters untouched.
	int err = ext4_journal_get_write_access(handle, bitmap_bh);
	struct buffer_head *gdp_bh = nullptr;
	struct ext4_disk_group_desc *gdp = err ? nullptr : ext4_get_group_desc(sb, group, &gdp_bh);
	if (!err && !gdp)
		err = -EIO;
	if (!err)
		err = ext4_journal_get_write_access(handle, gdp_bh);
	if (err) {
		brelse(bitmap_bh);
		return err;
	}
	u64 block = ext4_group_first_block(sb, group) + ((u64)ac->b_ex.fe_start << fsi->cluster_bits);
	u64 len = (u64)ac->b_ex.fe_len << fsi->cluster_bits;
	if (overlaps_metadata(sb, group, block, len)) {
		ext4_fs_error(sb, "Allocating blocks %llu-%llu which overlap fs metadata", (unsigned long long)block,
			      (unsigned long long)(block + len));
		ext4_lock_group(sb, group);
		// The bits are set but the descriptor's free count and the volume counters stay as they
		// were, and the claim is left for the caller to release.
		mb_set_bit_range((u8 *)bitmap_bh->b_data, (u32)ac->b_ex.fe_start, (u32)ac->b_ex.fe_len);
		ext4_unlock_group(sb, group);
		ext4_handle_dirty_metadata(handle, nullptr, bitmap_bh);
		brelse(bitmap_bh);
		return -EFSCORRUPTED;
	}
	ext4_lock_group(sb, group);
	mb_set_bit_range((u8 *)bitmap_bh->b_data, (u32)ac->b_ex.fe_start, (u32)ac->b_ex.fe_len);
	// A group flagged EXT4_BG_BLOCK_UNINIT first gets its starting free count and loses the flag.
	// This has to precede the subtraction below, which would otherwise work on a count not yet
	// established.
	if (ext4_has_group_desc_csum(sb) && (le16_to_cpu(gdp->bg_state_flags) & EXT4_BG_BLOCK_UNINIT)) {
		gdp->bg_state_flags = cpu_to_le16(le16_to_cpu(gdp->bg_state_flags) & ~EXT4_BG_BLOCK_UNINIT);
		ext4_free_group_clusters_set(sb, gdp, ext4_group_free_after_init(sb, group, gdp));
	}
	ext4_free_group_clusters_set(sb, gdp, ext4_free_group_clusters(sb, gdp) - (u32)ac->b_ex.fe_len);
	// The bitmap checksum is stored in the descriptor, and the descriptor's own checksum covers
	// it, so the order of these two calls matters.
	ext4_block_bitmap_csum_store(sb, group, gdp, bitmap_bh);
	ext4_gd_csum_store(sb, group, gdp);
	ext4_unlock_group(sb, group);
	// The free count drops by what was found, the dirty count by all that was claimed: a claim of
	// 8 that found 5 takes 5 off free and 8 off dirty. A delayed-allocation request made no claim
	// here, so its dirty count is left alone.
	percpu_counter_sub(&fsi->freeclusters_counter, ac->b_ex.fe_len);
	if (!(ac->flags & EXT4_MB_DELALLOC_RESERVED))
		percpu_counter_sub(&fsi->dirtyclusters_counter, claimed);
	err = ext4_handle_dirty_metadata(handle, nullptr, bitmap_bh);
	if (!err)
		err = ext4_handle_dirty_metadata(handle, nullptr, gdp_bh);
	brelse(bitmap_bh);
	return err;
}

// Puts a taken extent back after a failure to mark it on disk: into the buddy, or into the
// inode preallocation it came from. A group preallocation keeps it (its start moves only
// when the request completes).
void undo_take(struct ext4_allocation_context *ac)
{
	if (ac->pa) {
		if (ac->pa->pa_kind == EXT4_PA_INODE) {
			spin_lock(&ac->pa->pa_guard);
			ac->pa->pa_free += ac->b_ex.fe_len;
			spin_unlock(&ac->pa->pa_guard);
		}
		return;
	}
	if (!ac->f_ex.fe_len)
		return;
	struct ext4_buddy_ref b;
	int err = ext4_mb_load_group(ac->sb, ac->f_ex.fe_group, GFP_NOFS, &b);
	if (err) {
		ext4_warn(ac->sb, "mb_load_buddy failed (%d)", err);
		return;
	}
	ext4_lock_group(ac->sb, ac->f_ex.fe_group);
	mb_free_blocks(ac->inode, &b, ac->f_ex.fe_start, ac->f_ex.fe_len);
	ext4_unlock_group(ac->sb, ac->f_ex.fe_group);
}

// Records a deferred free; overlapping an entry already waiting is corruption.
bool record_free(struct super_block *sb, struct ext4_group_info *grp, struct ext4_free_data *fd)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	struct rb_node **p = &grp->gi_pending_frees.rb_node, *parent = nullptr;
	while (*p) {
		parent = *p;
		struct ext4_free_data *e = fd_of(parent);
		// Touching ranges are not an overlap. Beside an entry of 4 clusters at 10, a free starting
		// at 14 goes right, while one starting at 12 is rejected as a double free.
		if (fd->fd_start + fd->fd_count <= e->fd_start) {
			p = &parent->rb_left;
		} else if (fd->fd_start >= e->fd_start + e->fd_count) {
			p = &parent->rb_right;
		} else {
			u64 blk = ext4_group_first_block(sb, fd->fd_group) + ((u64)fd->fd_start << fsi->cluster_bits);
			ext4_grp_locked_error(sb, fd->fd_group, 0, blk, "Block already on to-be-freed list");
			return false;
		}
	}
	rb_link_node(&fd->fd_tree_node, parent, p);
	rb_insert_color(&fd->fd_tree_node, &grp->gi_pending_frees);
	// Adjacent frees of one transaction become one entry.
	auto absorb = [&](struct ext4_free_data *left, struct ext4_free_data *right, struct ext4_free_data *gone) {
		if (left->fd_tid != right->fd_tid || left->fd_start + left->fd_count != right->fd_start)
			return false;
		// The survivor keeps its place in the tree: it only grows over the range of the adjacent
		// entry being removed, so the order by start still holds.
		struct ext4_free_data *keep = gone == left ? right : left;
		keep->fd_start = left->fd_start;
		keep->fd_count = left->fd_count + right->fd_count;
		spin_lock(&fsi->mb_shared_lock);
		list_del(&gone->fd_list_link);
		fsi->pending_free_clusters -= (u64)gone->fd_count;
		spin_unlock(&fsi->mb_shared_lock);
		rb_erase(&gone->fd_tree_node, &grp->gi_pending_frees);
		return true;
	};
	spin_lock(&fsi->mb_shared_lock);
	list_add_tail(&fd->fd_list_link, &fsi->mb_pending_frees);
	fsi->pending_free_clusters += (u64)fd->fd_count;
	spin_unlock(&fsi->mb_shared_lock);
	// The new entry is already in the list and the tree, so either neighbour can absorb it. With
	// 10 to 13 and 16 to 18 waiting, freeing 14 and 15 leaves one entry from 10 to 18.
	struct ext4_free_data *prev = fd_of(rb_prev(&fd->fd_tree_node));
	if (prev && absorb(prev, fd, fd)) {
		kfree(fd);
		// The next neighbour must be looked up from the surviving entry, since the new record has
		// just been freed.
		fd = prev;
	}
	struct ext4_free_data *next = fd_of(rb_next(&fd->fd_tree_node));
	if (next && absorb(fd, next, next))
		kfree(next);
	return true;
}

// Journal access to a group's bitmap and descriptor, and its buddy, before clusters of it
// are released.
int prepare_release(handle_t *handle, struct super_block *sb, u32 group, struct buffer_head *bitmap_bh,
		    struct buffer_head *gd_bh, struct ext4_buddy_ref *b)
{
	// On an error the caller still owns bitmap_bh and must release it; the buddy in b is filled in
	// only when this returns 0.
	int err = ext4_journal_get_write_access(handle, bitmap_bh);
	if (!err)
		err = ext4_journal_get_write_access(handle, gd_bh);
	if (!err)
		err = ext4_mb_load_group(sb, group, GFP_NOFS | __GFP_NOFAIL, b);
	return err;
}

// A release's counts: the descriptor's free count and checksums under the group lock the
// caller took, then the volume's free counter.
void finish_release(struct super_block *sb, u32 group, struct ext4_disk_group_desc *gdp,
		    struct buffer_head *bitmap_bh, u32 clusters)
{
	ext4_free_group_clusters_set(sb, gdp, ext4_free_group_clusters(sb, gdp) + clusters);
	ext4_block_bitmap_csum_store(sb, group, gdp, bitmap_bh);
	ext4_gd_csum_store(sb, group, gdp);
	// Drops the lock that the caller took, so callers must not unlock the group again. The free
	// counter grows even for a deferred free, so admission can count clusters that the scan will
	// not find before the commit.
	ext4_unlock_group(sb, group);
	percpu_counter_add(&EXT4_SB(sb)->freeclusters_counter, clusters);
}

} // namespace

extern "C" {

int ext4_claim_clusters(struct ext4_fs_info *fsi, s64 n, u32 flags) { return claim_clusters(fsi, n, flags); }

unsigned ext4_bitmap_count_free_bits(const u8 *bitmap, u32 bits)
{
	unsigned n = 0;
	for (u32 i = 0; i < bits; i++)
		n += !ext4_test_bit(i, bitmap);
	return n;
}

// The on-disk bitmap already shows pending frees as clear. Setting them in the given copy keeps a
// buddy built from it from offering clusters whose transaction has not committed. The tree must
// not change during the walk; frees and commits alter it under the group lock.
void ext4_mb_mark_pending(struct super_block *sb, u32 group, u8 *bitmap)
{
	struct ext4_group_info *grp = ext4_get_group_info(sb, group);
	for (struct rb_node *n = rb_first(&grp->gi_pending_frees); n; n = rb_next(n)) {
		struct ext4_free_data *fd = fd_of(n);
		mb_set_bit_range(bitmap, (u32)fd->fd_start, (u32)fd->fd_count);
	}
}

void ext4_mb_drop_pending(struct super_block *sb)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	// A null next pointer means the list head was never initialised, so there is nothing to drop
	// and list_empty would not recognise it as empty.
	if (!fsi->mb_pending_frees.next)
		return;
	while (!list_empty(&fsi->mb_pending_frees)) {
		struct ext4_free_data *fd = list_first_entry(&fsi->mb_pending_frees, struct ext4_free_data, fd_list_link);
		list_del(&fd->fd_list_link);
		// The records are discarded without returning their clusters to the buddy. The group table
		// may already be gone, in which case there is no tree to unlink from.
		if (fsi->group_info)
			rb_erase(&fd->fd_tree_node, &ext4_get_group_info(sb, fd->fd_group)->gi_pending_frees);
		kfree(fd);
	}
	fsi->pending_free_clusters = 0;
}

// The goal of a new file: its group's first block, at a flexible group's start for a
// large flex size (one group on for files), spread by process when nothing delays writes.
u64 ext4_inode_goal_block(struct inode *inode)
{
	struct super_block *sb = inode->i_sb;
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	u32 group = EXT4_I(inode)->i_home_group;
	if (group >= fsi->groups_count)
		group = 0;
	u32 flex = 1u << fsi->disk_super->s_flex_group_log;
	if (ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_FLEX_BG) && flex >= 4) {
		// With a flex size of 16, home group 21 becomes 16, and a regular file starts in 17. A
		// result beyond the last group falls back to group 0.
		group &= ~(flex - 1);
		if (S_ISREG(inode->i_mode))
			group++;
		if (group >= fsi->groups_count)
			group = 0;
	}
	return ext4_group_first_block(sb, group);
}

// Claims space and quota, tries a preallocation, then searches the groups, and finally marks the
// run on disk. Returns the first block with ar->len set to the clusters obtained, which may be
// fewer than asked; on failure it returns 0, sets ar->len to 0 and puts the error in errp.
u64 ext4_mb_allocate_blocks(handle_t *handle, struct ext4_allocation_request *ar, int *errp)
{
	struct super_block *sb = ar->inode->i_sb;
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	*errp = 0;
	trace_ext4_request_blocks(ar->inode, ar->len, ar->logical, ar->lleft, ar->lright, ar->goal, ar->pleft, ar->pright, ar->flags);
	if ((ar->inode->i_flags & S_NOQUOTA) && !(ext4_inode_flags(ar->inode) & EXT4_EA_INODE_FL))
		ar->flags |= EXT4_MB_USE_ROOT_BLOCKS;
	u32 len = ar->len;
	s64 claimed = 0;
	u32 charged = 0;
	if (!(ar->flags & EXT4_MB_DELALLOC_RESERVED)) {
		// Halves the request until admission accepts it: wanting 100 clusters with room for 30
		// tries 100, 50 and then 25.
		while (len && claim_clusters(fsi, len, ar->flags))
			len >>= 1;
		if (!len) {
			ar->len = 0;
			*errp = -ENOSPC;
			return 0;
		}
		claimed = len;
		// The owner's quota is charged before the search: a request over its limit
		// shrinks to what fits, or fails, and then takes no preallocation.
		while (len && dquot_alloc_block(ar->inode, (qsize_t)len << fsi->cluster_bits)) {
			ar->flags |= EXT4_MB_HINT_NOPREALLOC;
			len--;
		}
		if (!len) {
			percpu_counter_sub(&fsi->dirtyclusters_counter, claimed);
			ar->len = 0;
			*errp = -EDQUOT;
			return 0;
		}
		// Quota allowed less than was claimed, so the difference leaves the dirty count: a claim
		// of 25 cut to 20 gives back 5.
		if (claimed > len) {
			percpu_counter_sub(&fsi->dirtyclusters_counter, claimed - len);
			claimed = len;
		}
		charged = len;
	}
	atomic_inc(&fsi->stat_requests);
	struct ext4_allocation_context ac = {};
	ac.sb = sb;
	ac.inode = ar->inode;
	ac.flags = ar->flags;
	u64 total = ext4_blocks_count(fsi->disk_super, ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_64BIT));
	u64 goal = ar->goal;
	bool data = (ar->flags & EXT4_MB_HINT_DATA) && !(ar->flags & EXT4_MB_HINT_GOAL_ONLY);
	// Continue a neighbour when the request joins it (a data request's window decides its
	// own goal).
	if (!data && ar->pleft && ar->lleft + 1 == ar->logical) {
		// A left neighbour ending at file block 100 and disk block 5000 gives file block 101 the
		// goal 5001, so the two can form one extent.
		goal = ar->pleft + 1;
		ac.flags |= EXT4_MB_HINT_TRY_GOAL;
	} else if (!data && ar->pright && ar->lright == ar->logical + (len << fsi->cluster_bits) && ar->pright > len) {
		// Places the run so that it ends just before the right neighbour: with one-block clusters,
		// 4 clusters before disk block 9000 aim at 8996.
		goal = ar->pright - ((u64)len << fsi->cluster_bits);
		ac.flags |= EXT4_MB_HINT_TRY_GOAL;
	} else if (goal) {
		ac.flags |= EXT4_MB_HINT_TRY_GOAL;
	}
	// A goal of 0, one at or before the first data block, or one past the end of the volume falls
	// back to the first data block.
	if (goal <= le32_to_cpu(fsi->disk_super->s_data_start_block) || goal >= total)
		goal = le32_to_cpu(fsi->disk_super->s_data_start_block);
	u32 g, off;
	ext4_block_to_group_offset(sb, goal, &g, &off);
	ac.o_ex.fe_group = g;
	ac.o_ex.fe_start = (int)off;
	ac.o_ex.fe_len = (int)len;
	// Rounded down to a cluster boundary: with 16-block clusters, file block 37 becomes 32.
	ac.o_ex.fe_logical = ar->logical & ~((1u << fsi->cluster_bits) - 1);
	ac.g_ex = ac.o_ex;
	ac.b_ex.fe_logical = ac.o_ex.fe_logical;
	ac.state = AC_CONTINUE;
	ext4_mb_choose_policy(&ac);
	int err = 0;
	// Existing preallocations are asked first, with the request at its original size. Normalising
	// may enlarge the goal, which is useful only when a new run has to be searched for.
	bool from_prealloc = ext4_mb_use_preallocated(&ac);
	if (!from_prealloc) {
		ext4_mb_normalize_request(&ac, ar);
		for (;;) {
			scan_groups(&ac);
			if (ac.state == AC_FOUND) {
				err = ext4_mb_new_preallocation(&ac);
				if (err) {
					undo_take(&ac);
					ac.b_ex.fe_len = 0;
				}
				break;
			}
			// Nothing found: preallocated space of any file may still serve it.
			if (!ext4_mb_reclaim_preallocations(sb, ac.o_ex.fe_len))
				break;
			// Preallocated space was given back, so the scan is worth repeating. The results of
			// the failed pass are cleared, while the normalised goal in g_ex stays.
			ac.b_ex = {};
			ac.b_ex.fe_logical = ac.o_ex.fe_logical;
			ac.f_ex = {};
			ac.found = 0;
			ac.state = AC_CONTINUE;
		}
	}
	u64 block = 0;
	if (ac.state == AC_FOUND && !err) {
		err = mark_diskspace_used(handle, &ac, claimed);
		if (err) {
			// Undone, nothing was handed out (a group preallocation does not move past it);
			// a run over metadata stays used and is never offered again.
			if (err != -EFSCORRUPTED) {
				undo_take(&ac);
				ac.b_ex.fe_len = 0;
			}
			*errp = err;
		} else {
			block = ext4_group_first_block(sb, ac.b_ex.fe_group) + ((u64)ac.b_ex.fe_start << fsi->cluster_bits);
			ar->len = (u32)ac.b_ex.fe_len;
			trace_ext4_allocate_blocks(ar->inode, block, ar->len, ar->logical, ar->lleft, ar->lright, ar->goal, ar->pleft, ar->pright, ar->flags);
			if (from_prealloc)
				trace_ext4_mballoc_prealloc(ar->inode, ac.o_ex.fe_logical, ac.o_ex.fe_start, ac.o_ex.fe_group, ac.o_ex.fe_len, ac.b_ex.fe_logical, ac.b_ex.fe_start, ac.b_ex.fe_group, ac.b_ex.fe_len);
			else
				trace_ext4_mballoc_alloc(&ac);
			// What was charged but not found goes back.
			if (charged > ar->len)
				dquot_free_block(ar->inode, (qsize_t)(charged - ar->len) << fsi->cluster_bits);
			if (charged)
				ext4_mark_inode_dirty(handle, ar->inode);
			atomic_inc(&fsi->stat_success);
			atomic_add(ac.b_ex.fe_len, &fsi->stat_allocated);
			claimed = 0;
		}
	} else {
		*errp = err ? err : -ENOSPC;
	}
	// Reached on success and on failure alike, once b_ex.fe_len has its final value; a length of 0
	// tells it that nothing was handed out.
	ext4_mb_finish_preallocation(&ac);
	atomic_add((int)ac.found, &fsi->stat_extents_scanned);
	// Both amounts are 0 for a delayed-allocation request, so a failure leaves the caller's
	// earlier reservation in place.
	if (!block) {
		ar->len = 0;
		if (claimed)
			percpu_counter_sub(&fsi->dirtyclusters_counter, claimed);
		if (charged)
			dquot_free_block(ar->inode, (qsize_t)charged << fsi->cluster_bits);
	}
	return block;
}

u64 ext4_new_meta_blocks(handle_t *handle, struct inode *inode, u64 goal, unsigned flags, unsigned long *count,
			 int *errp)
{
	struct ext4_allocation_request ar = {};
	ar.inode = inode;
	ar.goal = goal;
	// A null count asks for one cluster. Otherwise count is both input and output, and reads 0
	// after a failure.
	ar.len = count ? (u32)*count : 1;
	ar.flags = flags | EXT4_MB_HINT_METADATA;
	u64 ret = ext4_mb_allocate_blocks(handle, &ar, errp);
	if (count)
		*count = ar.len;
	return ret;
}

// Rounds the range to whole clusters, then releases it group by group. The on-disk bitmap is
// cleared at once; the buddy gets the clusters now or, for a deferred free, at commit.
void ext4_free_blocks(handle_t *handle, struct inode *inode, struct buffer_head *bh, u64 block, unsigned long count,
		      int flags)
{
	struct super_block *sb = inode->i_sb;
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	if (bh) {
		if (block)
			BUG_ON(block != bh->b_blocknr);
		else
			block = bh->b_blocknr;
	}
	trace_ext4_free_blocks(inode, block, count, flags);
	if (!(flags & EXT4_FREE_BLOCKS_VALIDATED) && !ext4_inode_block_valid(inode, block, (unsigned)count)) {
		ext4_fs_error(sb, "Freeing blocks not in datazone - block = %llu, count = %lu", (unsigned long long)block,
			      count);
		return;
	}
	bool forgotten = false;
	if (bh && (flags & EXT4_FREE_BLOCKS_FORGET)) {
		ext4_forget(handle, flags & EXT4_FREE_BLOCKS_METADATA, inode, bh, block);
		forgotten = true;
	}
	u32 ratio = fsi->cluster_ratio;
	// With 16-block clusters, freeing 40 blocks from 35 either skips the shared first cluster,
	// leaving 27 blocks from 48, or widens to 43 blocks from 32. The tail step then turns 27 into
	// 16 or 32. The NOFREE flags are for clusters that still hold blocks in use elsewhere.
	u64 head = block & (ratio - 1);
	if (head) {
		if (flags & EXT4_FREE_BLOCKS_NOFREE_FIRST_CLUSTER) {
			u64 skip = ratio - head;
			if (count <= skip)
				return;
			block += skip;
			count -= skip;
		} else {
			block -= head;
			count += head;
		}
	}
	u64 tail = count & (ratio - 1);
	if (tail) {
		if (flags & EXT4_FREE_BLOCKS_NOFREE_LAST_CLUSTER) {
			if (count <= tail)
				return;
			count -= tail;
		} else {
			count += ratio - tail;
		}
	}
	if (!bh && !forgotten && (flags & EXT4_FREE_BLOCKS_FORGET)) {
		for (unsigned long i = 0; i < count; i++) {
			struct buffer_head *tbh = nullptr;
			if (flags & EXT4_FREE_BLOCKS_METADATA)
				tbh = sb_find_get_block(sb, block + i);
			// The forget takes over the reference.
			ext4_forget(handle, flags & EXT4_FREE_BLOCKS_METADATA, inode, tbh, block + i);
		}
	}
	int err = 0;
	while (count && !err) {
		u32 group, off;
		ext4_block_to_group_offset(sb, block, &group, &off);
		if (ext4_block_bitmap_corrupt(sb, group))
			return;
		u64 overflow = 0;
		// What does not fit in this group is left for the next round: with 32768 one-block
		// clusters per group, 20 blocks at offset 32760 free 8 here and carry 12 over.
		u64 in_group = ((u64)fsi->clusters_per_group - off) << fsi->cluster_bits;
		if (count > in_group) {
			overflow = count - in_group;
			count = in_group;
		}
		u32 clusters = (u32)((count + ratio - 1) >> fsi->cluster_bits);
		struct buffer_head *bitmap_bh = ext4_load_block_bitmap(sb, group);
		if (IS_ERR(bitmap_bh)) {
			err = (int)PTR_ERR(bitmap_bh);
			break;
		}
		struct buffer_head *gd_bh = nullptr;
		struct ext4_disk_group_desc *gdp = ext4_get_group_desc(sb, group, &gd_bh);
		if (!gdp) {
			brelse(bitmap_bh);
			err = -EIO;
			break;
		}
		auto inside = [&](u64 a, u64 n) { return block < a + n && a < block + count; };
		if (inside(ext4_block_bitmap(sb, gdp), 1) || inside(ext4_inode_bitmap(sb, gdp), 1) ||
		    inside(ext4_inode_table(sb, gdp), fsi->itable_blocks_per_group)) {
			ext4_fs_error(sb, "Freeing blocks in system zone - Block = %llu, count = %lu",
				      (unsigned long long)block, (unsigned long)count);
			brelse(bitmap_bh);
			return;
		}
		struct ext4_buddy_ref b;
		err = prepare_release(handle, sb, group, bitmap_bh, gd_bh, &b);
		if (err) {
			brelse(bitmap_bh);
			break;
		}
		trace_ext4_mballoc_free(inode, (int)off, group, (int)clusters);
		// If a crash undoes this transaction, the old owner has its blocks back, so they must not
		// have been reused before the commit. Plain data in writeback mode carries no such
		// ordering, and without a journal there is no commit to wait for; both are released
		// immediately.
		bool deferred = ext4_handle_valid(handle) &&
				((flags & EXT4_FREE_BLOCKS_METADATA) ||
				 (fsi->mount_opt & EXT4_MOUNT_DATA_FLAGS) != EXT4_MOUNT_WRITEBACK_DATA ||
				 ext4_should_journal_data(inode));
		if (deferred) {
			// Allocated before the group lock is taken, because this allocation may sleep.
			struct ext4_free_data *fd =
				(struct ext4_free_data *)kzalloc(sizeof(*fd), GFP_NOFS | __GFP_NOFAIL);
			fd->fd_group = group;
			fd->fd_start = (int)off;
			fd->fd_count = (int)clusters;
			fd->fd_tid = handle->h_transaction->t_tid;
			ext4_lock_group(sb, group);
			if (!record_free(sb, b.grp, fd)) {
				ext4_unlock_group(sb, group);
				kfree(fd);
				brelse(bitmap_bh);
				return;
			}
			mb_clear_bit_range((u8 *)bitmap_bh->b_data, off, clusters);
		} else {
			if (fsi->mount_opt & EXT4_MOUNT_DISCARD) {
				// Issued while the buddy still shows the clusters as used. Once they are free
				// another file could take them, and a late discard would destroy its data.
				int derr = ext4_issue_discard(sb, group, (u32)off, (u32)clusters, nullptr);
				if (derr && derr != -EOPNOTSUPP)
					ext4_log(sb, KERN_WARNING,
						 "discard request in group:%d block:%d count:%lu failed with %d", (int)group,
						 (int)off, (unsigned long)clusters << fsi->cluster_bits, derr);
			} else {
				// The group is gaining free space that has not been discarded, so a later trim
				// must not skip it.
				clear_bit(EXT4_GROUP_INFO_WAS_TRIMMED_BIT, &b.grp->gi_state);
			}
			ext4_lock_group(sb, group);
			mb_clear_bit_range((u8 *)bitmap_bh->b_data, off, clusters);
			mb_free_blocks(inode, &b, (int)off, (int)clusters);
		}
		finish_release(sb, group, gdp, bitmap_bh, clusters);
		if (!(flags & EXT4_FREE_BLOCKS_NO_QUOT_UPDATE))
			dquot_free_block(inode, (u64)clusters << fsi->cluster_bits);
		ext4_mb_unload_group(&b);
		err = ext4_handle_dirty_metadata(handle, nullptr, bitmap_bh);
		if (!err)
			err = ext4_handle_dirty_metadata(handle, nullptr, gd_bh);
		brelse(bitmap_bh);
		block += count;
		count = overflow;
	}
	if (err)
		ext4_fs_error(sb, "error %d freeing blocks", err);
}

// Blocks that join the volume at the end of its last group (online growth): they are freed
// into the group's bitmap, buddy and descriptor, and the free count grows by them.
int ext4_group_add_blocks(handle_t *handle, struct super_block *sb, u64 block, unsigned long count)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	u32 group, off;
	ext4_block_to_group_offset(sb, block, &group, &off);
	u32 clusters = (u32)((count + fsi->cluster_ratio - 1) >> fsi->cluster_bits);
	if (off + clusters > fsi->clusters_per_group) {
		ext4_warn(sb, "too many blocks added to group %u", group);
		return -EINVAL;
	}
	struct buffer_head *bitmap_bh = ext4_load_block_bitmap(sb, group);
	if (IS_ERR(bitmap_bh))
		return (int)PTR_ERR(bitmap_bh);
	struct buffer_head *gd_bh = nullptr;
	struct ext4_disk_group_desc *gdp = ext4_get_group_desc(sb, group, &gd_bh);
	struct ext4_buddy_ref b;
	int err = gdp ? prepare_release(handle, sb, group, bitmap_bh, gd_bh, &b) : -EIO;
	if (err) {
		brelse(bitmap_bh);
		return err;
	}
	ext4_lock_group(sb, group);
	mb_clear_bit_range((u8 *)bitmap_bh->b_data, off, clusters);
	// No inode is passed, because the blocks belonged to no file.
	mb_free_blocks(nullptr, &b, (int)off, (int)clusters);
	finish_release(sb, group, gdp, bitmap_bh, clusters);
	ext4_mb_unload_group(&b);
	err = ext4_handle_dirty_metadata(handle, nullptr, bitmap_bh);
	if (!err)
		err = ext4_handle_dirty_metadata(handle, nullptr, gd_bh);
	brelse(bitmap_bh);
	return err;
}

// Makes the frees of one committed transaction available again, in three steps: collect its
// records, discard their clusters if the mount asks for it, and only then release them to the
// buddies.
void ext4_mb_commit_frees(struct super_block *sb, tid_t tid)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	LIST_HEAD(done);
	spin_lock(&fsi->mb_shared_lock);
	while (!list_empty(&fsi->mb_pending_frees)) {
		struct ext4_free_data *fd = list_first_entry(&fsi->mb_pending_frees, struct ext4_free_data, fd_list_link);
		// Records are queued in the order they arrive, so those of the oldest transaction stand at
		// the front and the first different one ends the run.
		if (fd->fd_tid != tid)
			break;
		// Moved to a private list so that the discards, which may wait, run without the spinlock.
		// The records remain in their groups' trees and still count as pending there.
		list_move_tail(&fd->fd_list_link, &done);
	}
	spin_unlock(&fsi->mb_shared_lock);
	// The committed frees are discarded together, one wait for all of them.
	bool discard = fsi->mount_opt & EXT4_MOUNT_DISCARD;
	if (discard) {
		struct bio *chain = nullptr;
		struct ext4_free_data *fd;
		list_for_each_entry(fd, &done, fd_list_link) {
			int err = ext4_issue_discard(sb, fd->fd_group, (u32)fd->fd_start, (u32)fd->fd_count, &chain);
			// The device does not support discard, so the remaining records are not tried. They
			// are still released below, as they are after any other discard error.
			if (err == -EOPNOTSUPP)
				break;
			if (err)
				ext4_log(sb, KERN_WARNING, "discard request in group:%d block:%d count:%d failed with %d",
					 (int)fd->fd_group, fd->fd_start, fd->fd_count, err);
		}
		if (chain) {
			submit_bio_wait(chain);
			bio_put(chain);
		}
	}
	while (!list_empty(&done)) {
		struct ext4_free_data *fd = list_first_entry(&done, struct ext4_free_data, fd_list_link);
		list_del(&fd->fd_list_link);
		struct ext4_buddy_ref b;
		// Loaded while the record is still in the tree, so a buddy set up at this point can still
		// see the clusters as pending and mb_free_blocks then finds them used.
		int err = ext4_mb_load_group(sb, fd->fd_group, GFP_NOFS | __GFP_NOFAIL, &b);
		spin_lock(&fsi->mb_shared_lock);
		fsi->pending_free_clusters -= (u64)fd->fd_count;
		spin_unlock(&fsi->mb_shared_lock);
		ext4_lock_group(sb, fd->fd_group);
		struct ext4_group_info *grp = ext4_get_group_info(sb, fd->fd_group);
		// Leaving the tree and entering the buddy happen under one hold of the group lock, so no
		// one sees the clusters as both pending and free.
		rb_erase(&fd->fd_tree_node, &grp->gi_pending_frees);
		if (!err)
			mb_free_blocks(nullptr, &b, fd->fd_start, fd->fd_count);
		if (!discard)
			clear_bit(EXT4_GROUP_INFO_WAS_TRIMMED_BIT, &grp->gi_state);
		ext4_unlock_group(sb, fd->fd_group);
		kfree(fd);
	}
}

void ext4_journal_commit_callback(journal_t *journal, transaction_t *txn)
{
	// The journal's private pointer holds the superblock. This runs once the transaction has
	// committed, which is what makes its frees final.
	struct super_block *sb = (struct super_block *)journal->j_private;
	ext4_mb_commit_frees(sb, txn->t_tid);
}

} // extern "C"
