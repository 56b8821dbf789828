// Space set aside beyond what a data request asked for: the policy that picks a file's own
// preallocation or its CPU's small-file group, the normalised window a request is widened
// to, serving requests from existing preallocations, making new ones from the surplus of
// what the scan found, and giving the unused part back (discard, reclaim, unmount).
#include "mballoc.h"

#include <ombri/delay.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/ext4.h>
#include <ombri/log2.h>
#include <ombri/percpu.h>
#include <ombri/list.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <trace/events/ext4.h>

namespace {

// An inode preallocation covers this many blocks from pa_lstart and pa_pstart.
u64 pa_blocks(struct ext4_fs_info *fsi, const struct ext4_prealloc_space *pa)
{
	// pa_len counts clusters; the shift turns it into blocks, the unit of pa_lstart and pa_pstart.
	return (u64)pa->pa_len << fsi->cluster_bits;
}

// Rounds up so that a partly covered cluster counts whole: with 16 blocks per cluster
// (cluster_bits 4), 17 blocks give 2 clusters.
u32 b2c_up(struct ext4_fs_info *fsi, u64 blocks)
{
	return (u32)((blocks + (1u << fsi->cluster_bits) - 1) >> fsi->cluster_bits);
}

// Inverse of extent_block for a cluster-aligned block: fe_start is a cluster offset within the
// group, not a block offset. fe_len and fe_logical are left for the caller to fill in.
void set_extent_at(struct super_block *sb, struct mb_extent *ex, u64 block)
{
	u32 g, off;
	ext4_block_to_group_offset(sb, block, &g, &off);
	ex->fe_group = g;
	ex->fe_start = (int)off;
}

u64 extent_block(struct super_block *sb, const struct mb_extent *ex)
{
	return ext4_group_first_block(sb, ex->fe_group) + ((u64)ex->fe_start << EXT4_SB(sb)->cluster_bits);
}

// Freed through RCU because ext4_mb_use_preallocated and ext4_mb_normalize_request walk the owner
// lists under rcu_read_lock alone and may still stand on a record that was just unlinked.
void free_pa_rcu(struct rcu_head *head) { kfree(container_of(head, struct ext4_prealloc_space, pa_rcu)); }

// The request's part of an inode preallocation: from its file block on, at most what it
// asked for.
void use_inode_pa(struct ext4_allocation_context *ac, struct ext4_prealloc_space *pa)
{
	// The caller holds pa_guard, or owns a record that is not yet on any list, since pa_free
	// changes here. The request must start inside the preallocation, otherwise the subtraction
	// below gives a wrong physical start. Example with one block per cluster: pa_lstart 100,
	// pa_pstart 5000, length 16, and a request for 20 blocks at 104 give start 5004 and end 5016,
	// so 12 blocks are served.
	struct ext4_fs_info *fsi = EXT4_SB(ac->sb);
	u64 start = pa->pa_pstart + (ac->o_ex.fe_logical - pa->pa_lstart);
	u64 end = pa->pa_pstart + pa_blocks(fsi, pa);
	u64 want = start + ((u64)ac->o_ex.fe_len << fsi->cluster_bits);
	if (want < end)
		end = want;
	u32 len = b2c_up(fsi, end - start);
	set_extent_at(ac->sb, &ac->b_ex, start);
	ac->b_ex.fe_len = (int)len;
	ac->b_ex.fe_logical = ac->o_ex.fe_logical;
	ac->state = AC_FOUND;
	ac->pa = pa;
	// pa_pstart and pa_len stay fixed for an inode preallocation; pa_free alone records the use,
	// and release_inode_pa later finds the unused clusters from the bitmap.
	pa->pa_free -= (int)len;
}

void use_group_pa(struct ext4_allocation_context *ac, struct ext4_prealloc_space *pa)
{
	// A group preallocation is consumed from its front, whatever the file block. The counters are
	// not touched here: ext4_mb_finish_preallocation advances them, and lg_mutex, held from
	// ext4_mb_choose_policy until then, keeps another request of the same small-file group from
	// taking the same front blocks.
	set_extent_at(ac->sb, &ac->b_ex, pa->pa_pstart);
	ac->b_ex.fe_len = ac->o_ex.fe_len;
	ac->b_ex.fe_logical = ac->o_ex.fe_logical;
	ac->state = AC_FOUND;
	ac->pa = pa;
}

// Of two candidates the one whose start is nearer the goal (the first on a tie); the
// reference moves to the one kept.
struct ext4_prealloc_space *nearer(u64 goal, struct ext4_prealloc_space *pa, struct ext4_prealloc_space *kept)
{
	// The caller holds pa's pa_guard and has seen pa_dead clear, so the reference taken here stops
	// the discard paths, which skip or wait for a record with pa_refs above zero.
	if (!kept) {
		atomic_inc(&pa->pa_refs);
		return pa;
	}
	u64 d_new = pa->pa_pstart > goal ? pa->pa_pstart - goal : goal - pa->pa_pstart;
	u64 d_old = kept->pa_pstart > goal ? kept->pa_pstart - goal : goal - kept->pa_pstart;
	if (d_new >= d_old)
		return kept;
	atomic_inc(&pa->pa_refs);
	// A bare decrement, not put_prealloc, is enough for the loser: it was chosen for having enough
	// free clusters and lg_mutex keeps others from using them up, so there is no used-up record to
	// tear down.
	atomic_dec(&kept->pa_refs);
	return pa;
}

// Group lock held: frees the clear runs of the on-disk bitmap inside an inode
// preallocation (the space never handed out) into the buddy.
void release_inode_pa(struct ext4_buddy_ref *b, struct buffer_head *bitmap_bh, struct ext4_prealloc_space *pa)
{
	struct super_block *sb = b->sb;
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	u32 group, first;
	ext4_block_to_group_offset(sb, pa->pa_pstart, &group, &first);
	// The range is in clusters, like the bitmap and the buddy. Example: first 100, length 16, six
	// clusters handed out as bits 100 to 105; the scan finds one clear run from 106 to 116 and
	// frees 10, which must equal pa_free.
	u32 end = first + (u32)pa->pa_len;
	const u8 *bitmap = (const u8 *)bitmap_bh->b_data;
	int total = 0;
	for (u32 i = first; i < end;) {
		u32 s = (u32)ext4_find_next_zero_bit(bitmap, end, i);
		if (s >= end)
			break;
		u32 e = (u32)ext4_find_next_bit(bitmap, end, s);
		trace_ext4_mb_release_inode_pa(pa->pa_inode, ext4_group_first_block(sb, group) + s, e - s);
		trace_ext4_mballoc_discard(pa->pa_inode, (int)s, group, (int)(e - s));
		mb_free_blocks(pa->pa_inode, b, (int)s, (int)(e - s));
		total += (int)(e - s);
		i = e;
	}
	// Bitmap and pa_free are two records of the same use. A mismatch is reported as a filesystem
	// error, and what was freed is the bitmap's count, not pa_free.
	if (total != pa->pa_free) {
		printk(KERN_CRIT "pa %p: logic %lu, phys. %lu, len %lu\n", (void *)pa, (unsigned long)pa->pa_lstart,
		       (unsigned long)pa->pa_pstart, (unsigned long)pa->pa_len);
		ext4_grp_locked_error(sb, group, 0, 0, "free %u, pa_free %u", total, pa->pa_free);
	}
	atomic_add(total, &fsi->stat_discarded);
}

// Group lock held: the rest of a group preallocation goes back to the buddy.
void return_group_pa(struct ext4_buddy_ref *b, struct ext4_prealloc_space *pa)
{
	// No bitmap scan is needed: ext4_mb_finish_preallocation moves pa_pstart forward and shrinks
	// pa_len with each use, so what remains is one unused run.
	u32 first;
	ext4_block_to_group_offset(b->sb, pa->pa_pstart, nullptr, &first);
	trace_ext4_mb_release_group_pa(b->sb, pa->pa_pstart, (u32)pa->pa_len);
	mb_free_blocks(nullptr, b, (int)first, pa->pa_len);
	atomic_add(pa->pa_len, &EXT4_SB(b->sb)->stat_discarded);
}

u32 pa_group(struct super_block *sb, const struct ext4_prealloc_space *pa, bool used_up)
{
	// used_up may be set only when pa_free has reached zero. Example with 32768 blocks per group,
	// numbered from 0: eight blocks at 32760, all used, leave pa_pstart at 32768, which is group
	// 1, while the record is on the list of group 0; subtracting 1 gives 32767 and the right
	// group.
	u32 g;
	// A used-up group preallocation's start may already lie in the next group.
	ext4_block_to_group_offset(sb, used_up && pa->pa_kind == EXT4_PA_GROUP ? pa->pa_pstart - 1 : pa->pa_pstart,
				   &g, nullptr);
	return g;
}

// Off its owner's list (the inode's or the small-file group's), if it is on one.
void unlink_from_owner(struct ext4_prealloc_space *pa)
{
	// pa_obj_guard points to the inode's i_prealloc_guard or the small-file group's
	// lg_prealloc_lock. Nesting order is group lock, then this lock, then pa_guard; do not call
	// this with pa_guard held, as the list walkers take the two in the opposite order.
	spin_lock(pa->pa_obj_guard);
	if (pa->pa_listed) {
		list_del_rcu(&pa->pa_obj_link);
		pa->pa_listed = false;
	}
	spin_unlock(pa->pa_obj_guard);
}

void put_prealloc(struct super_block *sb, struct ext4_prealloc_space *pa)
{
	spin_lock(&pa->pa_guard);
	// The decrement is the first operand, so the reference is dropped in every case. Teardown goes
	// on just for the last user of a fully used record that nobody else has marked dead.
	if (!atomic_dec_and_test(&pa->pa_refs) || pa->pa_free != 0 || pa->pa_dead) {
		spin_unlock(&pa->pa_guard);
		return;
	}
	// Whoever sets pa_dead under pa_guard owns the unlinking and the freeing. Others who see the
	// mark leave the record alone, so it is not deleted from a list or freed twice. Nothing goes
	// back to the buddy here, since pa_free is zero.
	pa->pa_dead = 1;
	spin_unlock(&pa->pa_guard);
	u32 group = pa_group(sb, pa, true);
	ext4_lock_group(sb, group);
	list_del(&pa->pa_group_link);
	ext4_unlock_group(sb, group);
	unlink_from_owner(pa);
	call_rcu(&pa->pa_rcu, free_pa_rcu);
}

// Trims a size class of a small-file group back to five entries, busy ones kept.
void discard_lg_preallocations(struct super_block *sb, struct ext4_cpu_alloc_group *lg, int order, int total)
{
	LIST_HEAD(discard);
	struct ext4_prealloc_space *pa, *tmp;
	// Runs in two stages: victims are marked and taken off the class list under the spinlock, then
	// returned to the buddy after it is dropped, because loading the buddy may sleep.
	spin_lock(&lg->lg_prealloc_lock);
	list_for_each_entry_safe(pa, tmp, &lg->lg_prealloc_list[order], pa_obj_link) {
		spin_lock(&pa->pa_guard);
		// The record lg_insert_trim has just filed is still referenced by the running request, so
		// it is among the busy ones passed over.
		if (atomic_read(&pa->pa_refs) || pa->pa_dead) {
			spin_unlock(&pa->pa_guard);
			continue;
		}
		pa->pa_dead = 1;
		spin_unlock(&pa->pa_guard);
		list_del_rcu(&pa->pa_obj_link);
		pa->pa_listed = false;
		list_add(&pa->pa_tmp_link, &discard);
		// total starts at the caller's count of live entries: with 9, four removals bring it to 5
		// and stop the walk. Busy entries do not lower it, so the class may stay longer than five.
		if (--total <= 5)
			break;
	}
	spin_unlock(&lg->lg_prealloc_lock);
	list_for_each_entry_safe(pa, tmp, &discard, pa_tmp_link) {
		u32 group = pa_group(sb, pa, false);
		struct ext4_buddy_ref b;
		int err = ext4_mb_load_group(sb, group, GFP_NOFS | __GFP_NOFAIL, &b);
		list_del(&pa->pa_tmp_link);
		if (err) {
			// The record has left the class list but keeps its place on the group's list, marked
			// dead, until ext4_mb_release_preallocation frees it.
			ext4_fs_error(sb, "Error %d loading buddy information for %u", err, group);
			continue;
		}
		ext4_lock_group(sb, group);
		list_del(&pa->pa_group_link);
		return_group_pa(&b, pa);
		ext4_unlock_group(sb, group);
		ext4_mb_unload_group(&b);
		call_rcu(&pa->pa_rcu, free_pa_rcu);
	}
}

// Files a group preallocation in its size class, ascending by free clusters.
void lg_insert_trim(struct super_block *sb, struct ext4_cpu_alloc_group *lg, struct ext4_prealloc_space *pa)
{
	// pa_free must be above zero, as ilog2 has no result for 0; the caller checks this. Class n
	// holds 2^n to 2^(n+1)-1 free clusters, so 100 goes to class 6 unless that exceeds the last
	// class, which takes everything larger.
	int order = ilog2((u32)pa->pa_free);
	if (order > EXT4_PREALLOC_LISTS - 1)
		order = EXT4_PREALLOC_LISTS - 1;
	int count = 0;
	bool added = false;
	struct ext4_prealloc_space *tmp;
	spin_lock(&lg->lg_prealloc_lock);
	list_for_each_entry(tmp, &lg->lg_prealloc_list[order], pa_obj_link) {
		spin_lock(&tmp->pa_guard);
		if (tmp->pa_dead) {
			spin_unlock(&tmp->pa_guard);
			continue;
		}
		// Inserting before the first larger entry keeps the order. The walk goes on afterwards
		// just to count, and since pa now lies behind the cursor it is not counted until the
		// increment after the loop.
		if (!added && pa->pa_free < tmp->pa_free) {
			list_add_tail_rcu(&pa->pa_obj_link, &tmp->pa_obj_link);
			added = true;
		}
		spin_unlock(&tmp->pa_guard);
		count++;
	}
	if (!added)
		list_add_tail_rcu(&pa->pa_obj_link, &lg->lg_prealloc_list[order]);
	pa->pa_listed = true;
	count++;
	spin_unlock(&lg->lg_prealloc_lock);
	// Trimming starts above 8 and aims for 5, so a class at its limit is not trimmed again on each
	// insertion. The call comes after the unlock because discard_lg_preallocations takes the same
	// lock.
	if (count > 8)
		discard_lg_preallocations(sb, lg, order, count);
}

} // namespace

extern "C" {

void ext4_mb_choose_policy(struct ext4_allocation_context *ac)
{
	struct ext4_fs_info *fsi = EXT4_SB(ac->sb);
	if (!(ac->flags & EXT4_MB_HINT_DATA) || (ac->flags & EXT4_MB_HINT_GOAL_ONLY))
		return;
	struct inode *inode = ac->inode;
	// size is the block just past the request and isize the file size rounded up to blocks: 5000
	// bytes with 4096-byte blocks count as 2. Equality means that the request ends exactly at the
	// end of the file.
	u64 size = ac->o_ex.fe_logical + ((u64)ac->o_ex.fe_len << fsi->cluster_bits);
	u64 isize = ((u64)i_size_read(inode) + ac->sb->s_blocksize - 1) >> inode->i_blkbits;
	bool busy = atomic_read(&fsi->lock_contention) > 2;
	// A file written and closed keeps what it has and no more.
	if (size == isize && !busy && atomic_read(&inode->i_writecount) <= 0) {
		ac->flags |= EXT4_MB_HINT_NOPREALLOC;
		return;
	}
	// The larger of the two sizes decides, so a small write into a large file still counts as
	// large. With mb_group_prealloc at 0 the small-file group is not used at all.
	if (fsi->mb_group_prealloc == 0 || (size > isize ? size : isize) > fsi->mb_stream_req) {
		ac->flags |= EXT4_MB_STREAM_ALLOC;
		return;
	}
	ac->flags |= EXT4_MB_HINT_GROUP_ALLOC;
	// The task may move to another CPU after this; lg_mutex, not the CPU, gives exclusive use of
	// the group. It stays locked on return and is released in ext4_mb_finish_preallocation, which
	// each request that gets here must therefore reach.
	ac->lg = raw_cpu_ptr(fsi->cpu_groups);
	mutex_lock(&ac->lg->lg_mutex);
}

bool ext4_mb_use_preallocated(struct ext4_allocation_context *ac)
{
	struct ext4_fs_info *fsi = EXT4_SB(ac->sb);
	if (!(ac->flags & EXT4_MB_HINT_DATA))
		return false;
	struct ext4_inode_info *ei = EXT4_I(ac->inode);
	bool extents = ext4_inode_flags(ac->inode) & EXT4_EXTENTS_FL;
	struct ext4_prealloc_space *pa;
	rcu_read_lock();
	list_for_each_entry_rcu(pa, &ei->i_preallocs, pa_obj_link) {
		// The range test runs without pa_guard, as pa_lstart and pa_len of an inode preallocation
		// do not change once it is listed. pa_dead and pa_free do change, so they are tested under
		// the lock below.
		if (ac->o_ex.fe_logical < pa->pa_lstart || ac->o_ex.fe_logical >= pa->pa_lstart + pa_blocks(fsi, pa))
			continue;
		// Block maps address 32-bit blocks only.
		if (!extents && pa->pa_pstart + pa_blocks(fsi, pa) > 0xFFFFFFFFull)
			continue;
		spin_lock(&pa->pa_guard);
		if (!pa->pa_dead && pa->pa_free) {
			// Reference and clusters are taken in the same locked section as the pa_dead test, so
			// a discard cannot slip in between. ext4_mb_finish_preallocation drops the reference.
			atomic_inc(&pa->pa_refs);
			use_inode_pa(ac, pa);
			spin_unlock(&pa->pa_guard);
			ac->criteria = 10;
			rcu_read_unlock();
			return true;
		}
		spin_unlock(&pa->pa_guard);
	}
	rcu_read_unlock();
	if (!(ac->flags & EXT4_MB_HINT_GROUP_ALLOC) || !ac->lg)
		return false;
	// Classes below the request's own cannot serve it: a request for 5 clusters has order 2, and
	// class 1 holds at most 3. Within its own class an entry may still be too small, hence the
	// pa_free test.
	int order = ilog2((u32)ac->o_ex.fe_len);
	if (order > EXT4_PREALLOC_LISTS - 1)
		order = EXT4_PREALLOC_LISTS - 1;
	u64 goal = extent_block(ac->sb, &ac->g_ex);
	struct ext4_prealloc_space *kept = nullptr;
	rcu_read_lock();
	// All larger classes are searched too, not just the first that fits, because the choice is by
	// distance from the goal and not by size.
	for (int i = order; i < EXT4_PREALLOC_LISTS; i++) {
		list_for_each_entry_rcu(pa, &ac->lg->lg_prealloc_list[i], pa_obj_link) {
			spin_lock(&pa->pa_guard);
			if (!pa->pa_dead && pa->pa_free >= ac->o_ex.fe_len)
				kept = nearer(goal, pa, kept);
			spin_unlock(&pa->pa_guard);
		}
	}
	rcu_read_unlock();
	if (!kept)
		return false;
	use_group_pa(ac, kept);
	ac->criteria = 20;
	return true;
}

void ext4_mb_normalize_request(struct ext4_allocation_context *ac, struct ext4_allocation_request *ar)
{
	struct super_block *sb = ac->sb;
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	if (!(ac->flags & EXT4_MB_HINT_DATA) || (ac->flags & (EXT4_MB_HINT_NOPREALLOC | EXT4_MB_HINT_GOAL_ONLY)))
		return;
	if (ac->flags & EXT4_MB_HINT_GROUP_ALLOC) {
		// Small-file requests are widened to a fixed length without a file window, since the
		// surplus serves other files as well. The requested length stays in o_ex.
		ac->g_ex.fe_len = (int)fsi->mb_group_prealloc;
		return;
	}
	unsigned bits = sb->s_blocksize_bits;
	u64 B = sb->s_blocksize;
	u64 o_lblk = ac->o_ex.fe_logical;
	u64 o_end = o_lblk + ((u64)ac->o_ex.fe_len << fsi->cluster_bits);
	u64 size = (u64)i_size_read(ac->inode);
	// The request may reach past the current file size, so the larger end picks the row of the
	// table.
	if ((o_end << bits) > size)
		size = o_end << bits;
	// Through max the block size also picks the row. With 1 KiB blocks it is 2048, so everything
	// above 1 MiB gets a 2 MiB window; with 4 KiB blocks it is 8192, so everything above 8 MiB
	// gets an 8 MiB window.
	u64 max = 2 * B;
	u64 start_off = 0, wsize;
	const u64 KiB = 1024, MiB = 1024 * KiB;
	// Up to 1 MiB the window starts at file block 0 and holds the request, because size is at
	// least the request's end. Larger windows are aligned to their own length: with 4 KiB blocks
	// and a 2 MiB window, block 700 gives start 512 and length 512.
	if (size <= 16 * KiB)
		wsize = 16 * KiB;
	else if (size <= 32 * KiB)
		wsize = 32 * KiB;
	else if (size <= 64 * KiB)
		wsize = 64 * KiB;
	else if (size <= 128 * KiB)
		wsize = 128 * KiB;
	else if (size <= 256 * KiB)
		wsize = 256 * KiB;
	else if (size <= 512 * KiB)
		wsize = 512 * KiB;
	else if (size <= 1 * MiB)
		wsize = 1 * MiB;
	else if (size <= 4 * MiB || max <= 2048)
		wsize = 2 * MiB, start_off = ((o_lblk << bits) / (2 * MiB)) * (2 * MiB);
	else if (size <= 8 * MiB || max <= 4096)
		wsize = 4 * MiB, start_off = ((o_lblk << bits) / (4 * MiB)) * (4 * MiB);
	else if ((u64)ac->o_ex.fe_len <= (8 * MiB) >> bits || max <= 8192)
		wsize = 8 * MiB, start_off = ((o_lblk << bits) / (8 * MiB)) * (8 * MiB);
	else
		start_off = o_lblk << bits, wsize = (o_end - o_lblk) << bits;

	u64 start = start_off >> bits, len = wsize >> bits;
	u64 bpg = fsi->blocks_per_group;
	// An aligned window can start more than a group's worth of blocks before the request when
	// groups are small. Raising the start keeps the later cut to one group's length from dropping
	// the requested block.
	if (start < (o_lblk / bpg) * bpg)
		start = (o_lblk / bpg) * bpg;
	// Cuts off what the left neighbour already maps, keeping the end in place: start 512, length
	// 512 and lleft 599 give start 600 and length 424.
	if (ar->pleft && start <= ar->lleft) {
		len = len > ar->lleft + 1 - start ? len - (ar->lleft + 1 - start) : 0;
		start = (u64)ar->lleft + 1;
	}
	// The window must end before the right neighbour's first block; a length of 0 falls out at the
	// final check.
	if (ar->pright && start + len - 1 >= ar->lright)
		len = ar->lright > start ? ar->lright - start : 0;
	if (len > bpg)
		len = bpg;
	u64 end = start + len;
	struct ext4_inode_info *ei = EXT4_I(ac->inode);
	struct ext4_prealloc_space *pa;
	rcu_read_lock();
	list_for_each_entry_rcu(pa, &ei->i_preallocs, pa_obj_link) {
		spin_lock(&pa->pa_guard);
		if (!pa->pa_dead) {
			u64 pa_end = pa->pa_lstart + pa_blocks(fsi, pa);
			// Windows of one inode must not overlap, or two preallocations would claim the same
			// file blocks. One lying before the request raises the start, one after it lowers the
			// end: with the request at 700, a preallocation of blocks 560 to 575 moves the start
			// to 576.
			if (pa_end > start && pa->pa_lstart < end) {
				if (pa_end <= o_lblk)
					start = pa_end;
				else if (pa->pa_lstart > o_lblk)
					end = pa->pa_lstart;
			}
		}
		spin_unlock(&pa->pa_guard);
	}
	rcu_read_unlock();
	// A window that no longer holds the request (neighbours closer than the table
	// assumed) leaves the request as it was.
	if (start > o_lblk || end < o_end || end > 0xFFFFFFFFull)
		return;
	ac->g_ex.fe_logical = (u32)start;
	ac->g_ex.fe_len = (int)b2c_up(fsi, end - start);
	// If the window touches the right neighbour, the goal is set so that the new space ends
	// physically where that extent begins. The left neighbour is tested afterwards, so its goal
	// wins when both touch.
	if (ar->pright && ar->lright == end && ar->pright > end - start) {
		set_extent_at(sb, &ac->g_ex, ar->pright - (end - start));
		ac->flags |= EXT4_MB_HINT_TRY_GOAL;
	}
	if (ar->pleft && (u64)ar->lleft + 1 == start) {
		set_extent_at(sb, &ac->g_ex, ar->pleft + 1);
		ac->flags |= EXT4_MB_HINT_TRY_GOAL;
	}
}

int ext4_mb_new_preallocation(struct ext4_allocation_context *ac)
{
	struct super_block *sb = ac->sb;
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	// Without surplus over the request there is nothing to keep, and the found extent is used as
	// it is.
	if (ac->state != AC_FOUND || !S_ISREG(ac->inode->i_mode) || ac->b_ex.fe_len <= ac->o_ex.fe_len)
		return 0;
	struct ext4_prealloc_space *pa = (struct ext4_prealloc_space *)kzalloc(sizeof(*pa), GFP_NOFS);
	if (!pa)
		return -ENOMEM;
	spin_lock_init(&pa->pa_guard);
	INIT_LIST_HEAD(&pa->pa_obj_link);
	INIT_LIST_HEAD(&pa->pa_tmp_link);
	// This first reference belongs to the running request and is dropped by
	// ext4_mb_finish_preallocation. Fields not set here start at zero from kzalloc, so the record
	// begins neither dead nor listed.
	atomic_set(&pa->pa_refs, 1);
	u32 ratio_bits = fsi->cluster_bits;
	if (!(ac->flags & EXT4_MB_HINT_GROUP_ALLOC)) {
		if (ac->b_ex.fe_len < ac->g_ex.fe_len) {
			// Shorter than the window: placed so that it still holds the requested block.
			u64 winl = ac->o_ex.fe_logical - ac->g_ex.fe_logical;
			// The shift to the left is bounded by the room before the request (winl) and by the
			// spare length (wins), and prefers a start aligned to the found length. Example with
			// one block per cluster: window start 512, request 700 of length 1, found 64: winl
			// 188, wins 63, offs 60, so the extent is placed at 640 and covers 640 to 703.
			u64 wins = (u64)(ac->b_ex.fe_len - ac->o_ex.fe_len) << ratio_bits;
			u64 win = winl < wins ? winl : wins;
			u64 offs = ac->o_ex.fe_logical % ((u64)ac->b_ex.fe_len << ratio_bits);
			if (offs && offs < win)
				win = offs;
			ac->b_ex.fe_logical = ac->o_ex.fe_logical - (b2c_up(fsi, win) << ratio_bits);
		}
		// Saves the whole found extent before use_inode_pa narrows b_ex to the requested part; the
		// group is taken from this copy below.
		ac->f_ex = ac->b_ex;
		pa->pa_lstart = ac->b_ex.fe_logical;
		pa->pa_pstart = extent_block(sb, &ac->b_ex);
		pa->pa_len = pa->pa_free = ac->b_ex.fe_len;
		pa->pa_kind = EXT4_PA_INODE;
		struct ext4_inode_info *ei = EXT4_I(ac->inode);
		pa->pa_obj_guard = &ei->i_prealloc_guard;
		pa->pa_inode = ac->inode;
		trace_ext4_mb_new_inode_pa(ac->inode, pa->pa_pstart, pa->pa_lstart, (u32)pa->pa_len);
		// Done before the record is put on a list, so pa_guard is not needed and other tasks first
		// see it with the request's share already taken.
		use_inode_pa(ac, pa);
		atomic_add(pa->pa_free, &fsi->stat_preallocated);
		ext4_lock_group(sb, ac->f_ex.fe_group);
		list_add(&pa->pa_group_link, &ext4_get_group_info(sb, ac->f_ex.fe_group)->gi_preallocs);
		ext4_unlock_group(sb, ac->f_ex.fe_group);
		spin_lock(pa->pa_obj_guard);
		// On the inode's list the record becomes visible to lookups. The group and inode locks are
		// taken one after the other, not nested.
		list_add_rcu(&pa->pa_obj_link, &ei->i_preallocs);
		pa->pa_listed = true;
		spin_unlock(pa->pa_obj_guard);
		return 0;
	}
	ac->f_ex = ac->b_ex;
	pa->pa_pstart = extent_block(sb, &ac->b_ex);
	// A group preallocation has no file position; this field just follows the physical start, cut
	// to 32 bits.
	pa->pa_lstart = (u32)pa->pa_pstart;
	pa->pa_len = pa->pa_free = ac->b_ex.fe_len;
	pa->pa_kind = EXT4_PA_GROUP;
	trace_ext4_mb_new_group_pa(ac->inode, pa->pa_pstart, pa->pa_lstart, (u32)pa->pa_len);
	pa->pa_obj_guard = &ac->lg->lg_prealloc_lock;
	ac->b_ex.fe_len = ac->o_ex.fe_len;
	ac->b_ex.fe_logical = ac->o_ex.fe_logical;
	// The record goes on the group's list but not yet on a small-file list: its size class depends
	// on what is left, so ext4_mb_finish_preallocation files it after subtracting the request.
	ac->pa = pa;
	atomic_add(pa->pa_free, &fsi->stat_preallocated);
	ext4_lock_group(sb, ac->f_ex.fe_group);
	list_add(&pa->pa_group_link, &ext4_get_group_info(sb, ac->f_ex.fe_group)->gi_preallocs);
	ext4_unlock_group(sb, ac->f_ex.fe_group);
	return 0;
}

void ext4_mb_finish_preallocation(struct ext4_allocation_context *ac)
{
	struct super_block *sb = ac->sb;
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	struct ext4_prealloc_space *pa = ac->pa;
	if (pa && pa->pa_kind == EXT4_PA_GROUP) {
		spin_lock(&pa->pa_guard);
		// Start and length move together under pa_guard, so the record keeps describing exactly
		// its unused tail. b_ex.fe_len is in clusters, hence the shift for the two block
		// positions.
		pa->pa_pstart += (u64)ac->b_ex.fe_len << fsi->cluster_bits;
		pa->pa_lstart += (u32)ac->b_ex.fe_len << fsi->cluster_bits;
		pa->pa_free -= ac->b_ex.fe_len;
		pa->pa_len -= ac->b_ex.fe_len;
		spin_unlock(&pa->pa_guard);
		// What is left may belong to a smaller size class, so the record is taken out and filed
		// again. A used-up one is skipped, and put_prealloc unlinks it.
		if (pa->pa_free) {
			unlink_from_owner(pa);
			lg_insert_trim(sb, ac->lg, pa);
		}
	}
	// Comes after the refiling: the reference protects the record from being trimmed or discarded
	// in the meantime.
	if (pa)
		put_prealloc(sb, pa);
	ac->pa = nullptr;
	if ((ac->flags & EXT4_MB_HINT_GROUP_ALLOC) && ac->lg) {
		// Last step, because the lists and the record's front are used up to here under this
		// mutex. Clearing lg keeps a second call from unlocking it again.
		mutex_unlock(&ac->lg->lg_mutex);
		ac->lg = nullptr;
	}
}

int ext4_mb_discard_group_preallocations(struct super_block *sb, u32 group, int needed)
{
	struct ext4_group_info *grp = ext4_get_group_info(sb, group);
	// A quick look without the group lock spares reading the bitmap and loading the buddy for
	// groups that have nothing to give.
	if (list_empty(&grp->gi_preallocs))
		return 0;
	struct buffer_head *bitmap_bh = ext4_load_block_bitmap(sb, group);
	if (IS_ERR(bitmap_bh)) {
		ext4_fs_error(sb, "Error %d reading block bitmap for %u", (int)PTR_ERR(bitmap_bh), group);
		return 0;
	}
	struct ext4_buddy_ref b;
	// Bitmap and buddy are both obtained before the group spinlock, since either step may sleep.
	int err = ext4_mb_load_group(sb, group, GFP_NOFS, &b);
	if (err) {
		ext4_warn(sb, "Error %d loading buddy information for %u", err, group);
		brelse(bitmap_bh);
		return 0;
	}
	int freed = 0;
	// Busy preallocations are waited for a few passes, never without end: a reference
	// held by a stuck task must not hang every allocation that runs short.
	for (int pass = 0; pass < 4; pass++) {
		LIST_HEAD(list);
		bool busy = false;
		struct ext4_prealloc_space *pa, *tmp;
		ext4_lock_group(sb, group);
		list_for_each_entry_safe(pa, tmp, &grp->gi_preallocs, pa_group_link) {
			spin_lock(&pa->pa_guard);
			if (atomic_read(&pa->pa_refs)) {
				spin_unlock(&pa->pa_guard);
				busy = true;
				continue;
			}
			// Another task has claimed this record and will unlink it. It does not set busy, as
			// waiting for it would free nothing for this caller.
			if (pa->pa_dead) {
				spin_unlock(&pa->pa_guard);
				continue;
			}
			pa->pa_dead = 1;
			spin_unlock(&pa->pa_guard);
			// Counted in clusters, the unit of needed.
			freed += pa->pa_free;
			list_del(&pa->pa_group_link);
			list_add(&pa->pa_tmp_link, &list);
		}
		list_for_each_entry_safe(pa, tmp, &list, pa_tmp_link) {
			unlink_from_owner(pa);
			if (pa->pa_kind == EXT4_PA_INODE)
				release_inode_pa(&b, bitmap_bh, pa);
			else
				return_group_pa(&b, pa);
			list_del(&pa->pa_tmp_link);
			call_rcu(&pa->pa_rcu, free_pa_rcu);
		}
		ext4_unlock_group(sb, group);
		// Another pass makes sense just when too little was freed and some record was in use; the
		// pause lets its holder run.
		if (freed >= needed || !busy)
			break;
		cond_resched();
	}
	ext4_mb_unload_group(&b);
	brelse(bitmap_bh);
	return freed;
}

int ext4_mb_reclaim_preallocations(struct super_block *sb, int needed)
{
	int total = 0;
	trace_ext4_mb_discard_preallocations(sb, needed);
	for (u32 g = 0; g < EXT4_SB(sb)->groups_count && needed > 0; g++) {
		int freed = ext4_mb_discard_group_preallocations(sb, g, needed);
		// needed may fall below zero when a group gives more than asked; that ends the loop, and
		// the total returned may exceed the request.
		needed -= freed;
		total += freed;
	}
	return total;
}

void ext4_discard_preallocations(struct inode *inode)
{
	if (!S_ISREG(inode->i_mode))
		return;
	trace_ext4_discard_preallocations(inode);
	struct super_block *sb = inode->i_sb;
	struct ext4_inode_info *ei = EXT4_I(inode);
	LIST_HEAD(list);
	struct ext4_prealloc_space *pa, *tmp;
// Records already moved to the private list stay there across a retry, as list is set up before
// this label. Both spinlocks are dropped before each sleep.
repeat:
	spin_lock(&ei->i_prealloc_guard);
	while (!list_empty(&ei->i_preallocs)) {
		pa = list_last_entry(&ei->i_preallocs, struct ext4_prealloc_space, pa_obj_link);
		spin_lock(&pa->pa_guard);
		if (atomic_read(&pa->pa_refs)) {
			spin_unlock(&pa->pa_guard);
			spin_unlock(&ei->i_prealloc_guard);
			ext4_log(sb, KERN_ERR, "uh-oh! used pa while discarding");
			WARN_ON(1);
			msleep(1000);
			goto repeat;
		}
		if (pa->pa_dead) {
			// Another task is unlinking it.
			spin_unlock(&pa->pa_guard);
			spin_unlock(&ei->i_prealloc_guard);
			msleep(1000);
			goto repeat;
		}
		// Collected first and released later: the buddy and bitmap loads below may sleep and
		// cannot run under i_prealloc_guard. The mark keeps the group discard away from records
		// that are still on their group's list.
		pa->pa_dead = 1;
		spin_unlock(&pa->pa_guard);
		list_del_rcu(&pa->pa_obj_link);
		pa->pa_listed = false;
		list_add(&pa->pa_tmp_link, &list);
	}
	spin_unlock(&ei->i_prealloc_guard);
	list_for_each_entry_safe(pa, tmp, &list, pa_tmp_link) {
		u32 group = pa_group(sb, pa, false);
		list_del(&pa->pa_tmp_link);
		struct ext4_buddy_ref b;
		int err = ext4_mb_load_group(sb, group, GFP_NOFS | __GFP_NOFAIL, &b);
		if (err) {
			ext4_fs_error(sb, "Error %d loading buddy information for %u", err, group);
			// As in discard_lg_preallocations, a failed record stays dead on its group's list
			// until unmount.
			continue;
		}
		struct buffer_head *bitmap_bh = ext4_load_block_bitmap(sb, group);
		if (IS_ERR(bitmap_bh)) {
			ext4_fs_error(sb, "Error %d reading block bitmap for %u", (int)PTR_ERR(bitmap_bh), group);
			ext4_mb_unload_group(&b);
			continue;
		}
		ext4_lock_group(sb, group);
		list_del(&pa->pa_group_link);
		release_inode_pa(&b, bitmap_bh, pa);
		ext4_unlock_group(sb, group);
		brelse(bitmap_bh);
		ext4_mb_unload_group(&b);
		call_rcu(&pa->pa_rcu, free_pa_rcu);
	}
}

int ext4_mb_init_preallocation(struct super_block *sb)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	fsi->cpu_groups = alloc_percpu(struct ext4_cpu_alloc_group);
	if (!fsi->cpu_groups)
		return -ENOMEM;
	int cpu;
	// Possible CPUs, not just those online, so that a CPU brought up later finds its group ready.
	for_each_possible_cpu(cpu) {
		struct ext4_cpu_alloc_group *lg = per_cpu_ptr(fsi->cpu_groups, cpu);
		mutex_init(&lg->lg_mutex);
		for (int i = 0; i < EXT4_PREALLOC_LISTS; i++)
			INIT_LIST_HEAD(&lg->lg_prealloc_list[i]);
		spin_lock_init(&lg->lg_prealloc_lock);
	}
	return 0;
}

// Unmount: what is still preallocated is free on disk; the records go with the volume.
void ext4_mb_release_preallocation(struct super_block *sb)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	// Waits for free_pa_rcu callbacks already queued, so that no record is still on its way to
	// being freed when the structures are taken down.
	rcu_barrier();
	if (fsi->group_info) {
		for (u32 g = 0; g < fsi->groups_count; g++) {
			struct ext4_prealloc_space *pa, *tmp;
			if (!fsi->group_info[g])
				continue;
			// The group lists are enough to reach the remaining records, since
			// ext4_mb_new_preallocation puts both kinds there; the small-file lists need no walk.
			// No locks are taken, so allocation must have stopped.
			list_for_each_entry_safe(pa, tmp, &fsi->group_info[g]->gi_preallocs, pa_group_link) {
				list_del(&pa->pa_group_link);
				kfree(pa);
			}
		}
	}
	free_percpu(fsi->cpu_groups);
	fsi->cpu_groups = nullptr;
}

} // extern "C"
