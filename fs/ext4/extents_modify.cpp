// Changing extent trees inside a journal handle with i_data_sem held for writing:
// inserting an extent (merging with neighbours, splitting full nodes, growing the tree),
// mapping new blocks into a hole, splitting and converting unwritten extents, and
// removing a range of blocks.
#include <ombri/bug.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/ext4.h>
#include <ombri/ext4_jbd2.h>
#include <ombri/string.h>
#include <ombri/slab.h>
#include <trace/events/ext4.h>

#include "ext4_extents.h"
#include "ext4_internal.h"
#include "mballoc.h"

extern "C" {

// A parent's key must equal the first start in its child, or entries_valid refuses the child at
// its next check. After a change to the leaf's first extent, the new start is therefore copied
// upwards. The path's p_ext must name the entry as it now stands.
int ext4_ext_correct_indexes(handle_t *handle, struct inode *inode, struct extent_path_level *path)
{
	int depth = path[0].p_level;
	struct ext4_extent_header *eh = path[depth].p_hdr;
	struct ext4_extent *ex = path[depth].p_ext;
	if (!ex || !eh) {
		ext4_inode_error(inode, "ex %p == NULL or eh %p == NULL", (void *)ex, (void *)eh);
		return -EFSCORRUPTED;
	}
	if (depth == 0 || ex != EXT_FIRST_EXTENT(eh))
		return 0;
	u32 border = le32_to_cpu(ex->ee_block);
	for (int k = depth - 1; k >= 0; k--) {
		int err = ext4_ext_get_access(handle, inode, &path[k]);
		if (err)
			return err;
		path[k].p_index->ei_block = cpu_to_le32(border);
		err = ext4_ext_mark_dirty(handle, inode, &path[k]);
		if (err)
			return err;
		// The key changed here is not the node's first, so the start of this node stays the same
		// and the levels above already agree.
		if (path[k].p_index != EXT_FIRST_INDEX(path[k].p_hdr))
			break;
	}
	return 0;
}


// Must come before any change to a node, so that the journal knows the buffer first. The verified
// mark goes too, and ext4_ext_mark_dirty sets it again once the new contents are complete. The
// root has no buffer: it lives in the inode, which is journalled when it is marked dirty.
int ext4_ext_get_access(handle_t *handle, struct inode *inode, struct extent_path_level *p)
{
	if (!p->p_buf)
		return 0;
	int err = ext4_journal_get_write_access(handle, p->p_buf);
	if (!err)
		clear_buffer_verified(p->p_buf);
	return err;
}

void ext4_ext_set_tail(struct inode *inode, struct ext4_extent_header *eh)
{
	if (ext4_has_metadata_csum(inode->i_sb))
		ext4_extent_tail_of(eh)->tail_crc = cpu_to_le32(ext4_extent_block_csum(inode, eh));
}

int ext4_ext_mark_dirty(handle_t *handle, struct inode *inode, struct extent_path_level *p)
{
	WARN_ON(!rwsem_is_locked(&EXT4_I(inode)->i_data_sem));
	if (!p->p_buf)
		return ext4_mark_inode_dirty(handle, inode);
	// The checksum is taken here, so all changes to the node have to be finished before this call;
	// a later one would leave the tail out of date.
	ext4_ext_set_tail(inode, ext_block_hdr(p->p_buf));
	int err = __ext4_handle_dirty_metadata("ext4_ext_dirty", __LINE__, handle, inode, p->p_buf);
	if (!err)
		set_buffer_verified(p->p_buf);
	return err;
}

// Blocks of directories, symlinks and attribute inodes went through the journal as metadata, and
// journalled file data went through it as data. Both have to be forgotten there when freed; plain
// data needs no flag.
int ext4_ext_free_flags(struct inode *inode)
{
	if (S_ISDIR(inode->i_mode) || S_ISLNK(inode->i_mode) || (ext4_inode_flags(inode) & EXT4_EA_INODE_FL))
		return EXT4_FREE_BLOCKS_METADATA | EXT4_FREE_BLOCKS_FORGET;
	if (ext4_should_journal_data(inode))
		return EXT4_FREE_BLOCKS_FORGET;
	return 0;
}

} // extern "C"

namespace {

// Becomes eh_max of new nodes, and must match the limit that ext4_ext_check_header applies to
// nodes outside the inode.
unsigned block_capacity(struct inode *inode)
{
	return (unsigned)((inode->i_sb->s_blocksize - sizeof(struct ext4_extent_header)) / sizeof(struct ext4_extent));
}

// Two extents join only if they have the same state, follow each other both logically and
// physically, and fit the length limit of that state together. An extent at 100 of length 8 on
// block 5000 accepts one at 108 on block 5008.
bool mergeable(struct inode *inode, struct ext4_extent *l, struct ext4_extent *r)
{
	if (ext4_ext_is_unwritten(l) != ext4_ext_is_unwritten(r))
		return false;
	unsigned l_len = ext4_ext_get_actual_len(l), r_len = ext4_ext_get_actual_len(r);
	if ((u64)le32_to_cpu(l->ee_block) + l_len != le32_to_cpu(r->ee_block))
		return false;
	if (l_len + r_len > (ext4_ext_is_unwritten(l) ? EXTENT_MAX_UNWRITTEN_LEN : EXTENT_MAX_WRITTEN_LEN))
		return false;
	return ext4_ext_pblock(l) + l_len == ext4_ext_pblock(r);
}

// Writes the plain length first, which drops an old mark, and then adds the mark if asked. Callers
// that still need the old state must read it beforehand. An unwritten length has to be one that
// ext4_ext_mark_unwritten accepts.
void set_len(struct ext4_extent *ex, unsigned len, bool unwritten)
{
	ex->ee_len = cpu_to_le16((u16)len);
	if (unwritten)
		ext4_ext_mark_unwritten(ex);
}

// Merges an extent with the ones after it in its leaf as long as they continue it.
bool merge_right(struct inode *inode, struct extent_path_level *path, struct ext4_extent *ex)
{
	struct ext4_extent_header *eh = path[path[0].p_level].p_hdr;
	bool merged = false;
	while (ex < EXT_LAST_EXTENT(eh) && mergeable(inode, ex, ex + 1)) {
		bool unwritten = ext4_ext_is_unwritten(ex);
		set_len(ex, ext4_ext_get_actual_len(ex) + ext4_ext_get_actual_len(ex + 1), unwritten);
		// This counts the entries behind the absorbed one. With five entries and ex the second,
		// the third is absorbed and 4 - 2 = 2 entries move down one slot; the slot freed at the
		// end is then zeroed.
		size_t tail = (size_t)(EXT_LAST_EXTENT(eh) - (ex + 1)) * sizeof(*ex);
		memmove(ex + 1, ex + 2, tail);
		le16_add_cpu(&eh->eh_entries, -1);
		memset(EXT_LAST_EXTENT(eh) + 1, 0, sizeof(*ex));
		merged = true;
	}
	return merged;
}

// Starting from the left neighbour also picks up the entry on the right if that continues the run,
// so the second call is needed only when nothing joined on the left. After a left merge, ex no
// longer names the same extent. The caller must hold write access and mark the leaf dirty.
void merge_around(struct inode *inode, struct extent_path_level *path, struct ext4_extent *ex)
{
	struct ext4_extent_header *eh = path[path[0].p_level].p_hdr;
	bool merged = false;
	if (ex > EXT_FIRST_EXTENT(eh))
		merged = merge_right(inode, path, ex - 1);
	if (!merged)
		merge_right(inode, path, ex);
}

// Aims at the place where the block would lie if the nearby extent simply went on: with logical
// 100 on block 5000, block 120 aims at 5020 and block 90 at 4990. An empty leaf offers its own
// block number, and the root the inode's goal.
u64 path_goal(struct inode *inode, struct extent_path_level *path, u32 block)
{
	if (path) {
		int depth = path[0].p_level;
		struct ext4_extent *ex = path[depth].p_ext;
		if (ex) {
			u64 pblk = ext4_ext_pblock(ex);
			u32 lblk = le32_to_cpu(ex->ee_block);
			return block > lblk ? pblk + (block - lblk) : pblk - (lblk - block);
		}
		if (path[depth].p_buf)
			return path[depth].p_buf->b_blocknr;
	}
	return ext4_inode_goal_block(inode);
}

int insert_index(handle_t *handle, struct inode *inode, struct extent_path_level *curp, u32 logical, u64 ptr)
{
	int err = ext4_ext_get_access(handle, inode, curp);
	if (err)
		return err;
	struct ext4_extent_header *eh = curp->p_hdr;
	// Two entries with the same key would make the lookup ambiguous, so an equal key is taken as
	// corruption.
	if (logical == le32_to_cpu(curp->p_index->ei_block)) {
		ext4_inode_error(inode, "logical %d == ei_block %d!", logical, le32_to_cpu(curp->p_index->ei_block));
		return -EFSCORRUPTED;
	}
	if (le16_to_cpu(eh->eh_entries) >= le16_to_cpu(eh->eh_max)) {
		ext4_inode_error(inode, "eh_entries %d >= eh_max %d!", le16_to_cpu(eh->eh_entries), le16_to_cpu(eh->eh_max));
		return -EFSCORRUPTED;
	}
	// With keys 0, 100, 200, the path at 100 and the new key 150, the slot is the third and one
	// entry moves up. The path's p_index is not adjusted, so callers look the block up again.
	struct ext4_extent_idx *ix = logical > le32_to_cpu(curp->p_index->ei_block) ? curp->p_index + 1 : curp->p_index;
	size_t n = (size_t)(EXT_LAST_INDEX(eh) - ix + 1);
	if (ix > EXT_MAX_INDEX(eh)) {
		ext4_inode_error(inode, "ix > EXT_MAX_INDEX!");
		return -EFSCORRUPTED;
	}
	memmove(ix + 1, ix, n * sizeof(*ix));
	ix->ei_block = cpu_to_le32(logical);
	ext4_idx_store_pblock(ix, ptr);
	ix->ei_pad = 0;
	le16_add_cpu(&eh->eh_entries, 1);
	if (ix > EXT_LAST_INDEX(eh)) {
		ext4_inode_error(inode, "ix > EXT_LAST_INDEX!");
		return -EFSCORRUPTED;
	}
	return ext4_ext_mark_dirty(handle, inode, curp);
}

// Returns the buffer locked, zeroed and with create access. The caller fills it and passes it to
// finish_tree_block, or unlocks and releases it on failure. Zeroing matters because the checksum
// also covers unused slots.
struct buffer_head *new_tree_block(handle_t *handle, struct inode *inode, u64 pblk, int *err)
{
	struct buffer_head *bh = __getblk_gfp(inode->i_sb->s_bdev, pblk, (unsigned)inode->i_sb->s_blocksize,
					      __GFP_MOVABLE | GFP_NOFS);
	if (!bh) {
		*err = -ENOMEM;
		return nullptr;
	}
	lock_buffer(bh);
	*err = ext4_journal_get_create_access(handle, bh);
	if (*err) {
		unlock_buffer(bh);
		brelse(bh);
		return nullptr;
	}
	memset(bh->b_data, 0, inode->i_sb->s_blocksize);
	return bh;
}

// The checksum and the up-to-date mark are set before the lock is dropped, so whoever waits for
// the buffer finds a complete node. The caller still owns its reference and has to release it.
int finish_tree_block(handle_t *handle, struct inode *inode, struct buffer_head *bh)
{
	ext4_ext_set_tail(inode, ext_block_hdr(bh));
	set_buffer_uptodate(bh);
	unlock_buffer(bh);
	int err = __ext4_handle_dirty_metadata("ext4_ext_split", __LINE__, handle, inode, bh);
	if (!err)
		set_buffer_verified(bh);
	return err;
}

// Splits the full nodes below level `at` (the lowest with a free slot): the entries right
// of the path move into new blocks, linked into level `at` under the border.
int ext4_ext_split(handle_t *handle, struct inode *inode, unsigned mb_flags, struct extent_path_level *path,
		   struct ext4_extent *newext, int at)
{
	int depth = path[0].p_level;
	struct ext4_extent_header *leaf = path[depth].p_hdr;
	if (path[depth].p_ext > EXT_MAX_EXTENT(leaf)) {
		ext4_inode_error(inode, "p_ext > EXT_MAX_EXTENT!");
		return -EFSCORRUPTED;
	}
	// The border is the first start that belongs to the new leaf. If the path's extent sits in the
	// last slot, nothing moves, the new leaf stays empty, and the new extent's own start becomes
	// the key.
	u32 border = path[depth].p_ext != EXT_MAX_EXTENT(leaf) ? le32_to_cpu(path[depth].p_ext[1].ee_block)
							       : le32_to_cpu(newext->ee_block);
	int n_new = depth - at;
	u64 *ablocks = (u64 *)kcalloc((size_t)n_new, sizeof(u64), GFP_NOFS);
	if (!ablocks)
		return -ENOMEM;
	int err = 0, made = 0;
	u64 goal = path_goal(inode, path, le32_to_cpu(newext->ee_block));
	// All blocks are allocated before any node is touched, so running out of space leaves the tree
	// as it was. One block is needed per level below `at`: with depth 2 and at 0, a leaf and one
	// index block.
	for (; made < n_new; made++) {
		ablocks[made] = ext4_new_meta_blocks(handle, inode, goal, mb_flags, nullptr, &err);
		if (!ablocks[made])
			goto cleanup;
	}
	{
		// The new leaf takes the extents after the path's one.
		u64 newblock = ablocks[--made];
		struct buffer_head *bh = new_tree_block(handle, inode, newblock, &err);
		if (!bh)
			goto cleanup_all;
		struct ext4_extent_header *neh = ext_block_hdr(bh);
		neh->eh_signature = cpu_to_le16(EXT4_EXT_MAGIC);
		neh->eh_max = cpu_to_le16((u16)block_capacity(inode));
		neh->eh_depth = 0;
		if (le16_to_cpu(leaf->eh_entries) != le16_to_cpu(leaf->eh_max)) {
			ext4_inode_error(inode, "eh_entries %d != eh_max %d!", le16_to_cpu(leaf->eh_entries),
					 le16_to_cpu(leaf->eh_max));
			unlock_buffer(bh);
			brelse(bh);
			err = -EFSCORRUPTED;
			goto cleanup_all;
		}
		// The leaf is full here, so its last slot is also its last entry. With 340 slots and the
		// path at index 199, 140 extents move and 200 stay.
		int m = (int)(EXT_MAX_EXTENT(leaf) - path[depth].p_ext);
		if (m) {
			memmove(EXT_FIRST_EXTENT(neh), path[depth].p_ext + 1, sizeof(struct ext4_extent) * (size_t)m);
			le16_add_cpu(&neh->eh_entries, m);
		}
		err = finish_tree_block(handle, inode, bh);
		brelse(bh);
		if (err)
			goto cleanup_all;
		if (m) {
			err = ext4_ext_get_access(handle, inode, &path[depth]);
			if (err)
				goto cleanup_all;
			le16_add_cpu(&leaf->eh_entries, -m);
			err = ext4_ext_mark_dirty(handle, inode, &path[depth]);
			if (err)
				goto cleanup_all;
		}
		// Index blocks for the levels between.
		for (int k = depth - 1, i = made; k > at; k--) {
			u64 oldblock = newblock;
			newblock = ablocks[--i];
			bh = new_tree_block(handle, inode, newblock, &err);
			if (!bh)
				goto cleanup_all;
			neh = ext_block_hdr(bh);
			neh->eh_signature = cpu_to_le16(EXT4_EXT_MAGIC);
			neh->eh_entries = cpu_to_le16(1);
			neh->eh_max = cpu_to_le16((u16)block_capacity(inode));
			neh->eh_depth = cpu_to_le16((u16)(depth - k));
			struct ext4_extent_idx *fidx = EXT_FIRST_INDEX(neh);
			fidx->ei_block = cpu_to_le32(border);
			ext4_idx_store_pblock(fidx, oldblock);
			int mi = (int)(EXT_MAX_INDEX(path[k].p_hdr) - path[k].p_index);
			if (path[k].p_index != EXT_LAST_INDEX(path[k].p_hdr) && mi) {
				ext4_inode_error(inode, "EXT_MAX_INDEX != EXT_LAST_INDEX ee_block %d!",
						 le32_to_cpu(path[k].p_ext ? path[k].p_ext->ee_block : 0));
			}
			if (mi) {
				memmove(fidx + 1, path[k].p_index + 1, sizeof(struct ext4_extent_idx) * (size_t)mi);
				le16_add_cpu(&neh->eh_entries, mi);
			}
			err = finish_tree_block(handle, inode, bh);
			brelse(bh);
			if (err)
				goto cleanup_all;
			if (mi) {
				err = ext4_ext_get_access(handle, inode, &path[k]);
				if (err)
					goto cleanup_all;
				le16_add_cpu(&path[k].p_hdr->eh_entries, -mi);
				err = ext4_ext_mark_dirty(handle, inode, &path[k]);
				if (err)
					goto cleanup_all;
			}
		}
		err = insert_index(handle, inode, &path[at], border, newblock);
		kfree(ablocks);
		return err;
	}
cleanup_all:
	// The count was lowered when the leaf's block was taken, so it is set back to cover the whole
	// array.
	made = n_new;
cleanup:
	for (int i = 0; i < made; i++)
		if (ablocks[i])
			ext4_free_blocks(handle, inode, nullptr, ablocks[i], 1, EXT4_FREE_BLOCKS_METADATA);
	kfree(ablocks);
	return err;
}

// The root moves into a new block and gets one index entry pointing at it.
int grow_indepth(handle_t *handle, struct inode *inode, unsigned mb_flags)
{
	struct ext4_extent_header *root = ext_inode_hdr(inode);
	u64 goal = 0;
	if (ext_depth(inode)) {
		u64 child = ext4_idx_pblock(EXT_FIRST_INDEX(root));
		// Aims just before the first child, to keep tree blocks close together.
		if (child > le32_to_cpu(EXT4_SB(inode->i_sb)->disk_super->s_data_start_block)) {
			goal = child - 1;
			mb_flags |= EXT4_MB_HINT_TRY_GOAL;
		}
	}
	if (!goal)
		goal = ext4_inode_goal_block(inode);
	int err = 0;
	u64 newblock = ext4_new_meta_blocks(handle, inode, goal, mb_flags, nullptr, &err);
	if (!newblock)
		return err;
	struct buffer_head *bh = new_tree_block(handle, inode, newblock, &err);
	if (!bh) {
		ext4_free_blocks(handle, inode, nullptr, newblock, 1, EXT4_FREE_BLOCKS_METADATA);
		return err;
	}
	// The copy brings the root's header along, including its limit of 4 entries, so eh_max has to
	// be raised to what a block holds.
	memmove(bh->b_data, EXT4_I(inode)->i_map_area, sizeof(EXT4_I(inode)->i_map_area));
	struct ext4_extent_header *neh = ext_block_hdr(bh);
	neh->eh_max = cpu_to_le16((u16)block_capacity(inode));
	neh->eh_signature = cpu_to_le16(EXT4_EXT_MAGIC);
	err = finish_tree_block(handle, inode, bh);
	brelse(bh);
	if (err)
		return err;
	// A root that was a leaf starts with an extent, whose start becomes the key of the only index
	// entry. In a root that was already an index, the first key is the lowest one and stays valid.
	if (!ext_depth(inode)) {
		root->eh_max = cpu_to_le16(4);
		EXT_FIRST_INDEX(root)->ei_block = EXT_FIRST_EXTENT(root)->ee_block;
	}
	root->eh_entries = cpu_to_le16(1);
	ext4_idx_store_pblock(EXT_FIRST_INDEX(root), newblock);
	EXT_FIRST_INDEX(root)->ei_pad = 0;
	le16_add_cpu(&root->eh_depth, 1);
	return ext4_mark_inode_dirty(handle, inode);
}

// Makes room for an extent in a full leaf: split below the lowest level with room, or
// grow the tree when there is none, and look the block up again.
int make_room(handle_t *handle, struct inode *inode, unsigned mb_flags, struct extent_path_level **ppath,
	      struct ext4_extent *newext)
{
	for (;;) {
		struct extent_path_level *path = *ppath;
		int depth = path[0].p_level, i = depth;
		while (i > 0 && le16_to_cpu(path[i].p_hdr->eh_entries) == le16_to_cpu(path[i].p_hdr->eh_max))
			i--;
		if (le16_to_cpu(path[i].p_hdr->eh_entries) < le16_to_cpu(path[i].p_hdr->eh_max)) {
			int err = ext4_ext_split(handle, inode, mb_flags, path, newext, i);
			if (err)
				return err;
			path = ext4_find_extent(inode, le32_to_cpu(newext->ee_block), ppath, EXTENT_READ_NO_CACHE);
			return IS_ERR(path) ? (int)PTR_ERR(path) : 0;
		}
		int err = grow_indepth(handle, inode, mb_flags);
		if (err)
			return err;
		path = ext4_find_extent(inode, le32_to_cpu(newext->ee_block), ppath, EXTENT_READ_NO_CACHE);
		if (IS_ERR(path))
			return (int)PTR_ERR(path);
		depth = path[0].p_level;
		// When a root leaf of 4 entries moves into a block, there is room at once. In a deeper
		// tree the leaf is still full, but the root now has one entry and free slots, so the next
		// round splits below it.
		if (le16_to_cpu(path[depth].p_hdr->eh_entries) < le16_to_cpu(path[depth].p_hdr->eh_max))
			return 0;
	}
}

// Leaves the leaf level out, unlike ext4_ext_next_mapped_block: the result is the key of the next
// leaf to the right, or EXTENT_LBLK_END when the path is on the right edge.
u32 next_leaf_start(struct extent_path_level *path)
{
	int depth = path[0].p_level;
	if (depth == 0)
		return EXTENT_LBLK_END;
	for (int k = depth - 1; k >= 0; k--)
		if (path[k].p_index != EXT_LAST_INDEX(path[k].p_hdr))
			return le32_to_cpu(path[k].p_index[1].ei_block);
	return EXTENT_LBLK_END;
}

// A one-leaf tree small enough for the inode folds back into the root.
void collapse_root(handle_t *handle, struct inode *inode, struct extent_path_level *path)
{
	struct ext4_extent_header *root = ext_inode_hdr(inode);
	if (ext_depth(inode) != 1 || le16_to_cpu(root->eh_entries) != 1 || !path[1].p_buf)
		return;
	struct ext4_extent_header *leaf = path[1].p_hdr;
	if (le16_to_cpu(leaf->eh_entries) > 4)
		return;
	// Folding only saves space, so when the handle cannot get the credits for it the tree is left
	// as it is and no error is raised.
	if (ext4_handle_valid(handle) && handle->h_buffer_credits < 2 && jbd2_journal_extend(handle, 2))
		return;
	u64 blk = path[1].p_buf->b_blocknr;
	// At most 4 entries are copied, 12 + 4 * 12 = 60 bytes. The header comes along too, so eh_max
	// and eh_depth are set again below.
	memcpy(root, leaf, sizeof(*leaf) + le16_to_cpu(leaf->eh_entries) * sizeof(struct ext4_extent));
	root->eh_max = cpu_to_le16(4);
	root->eh_depth = 0;
	path[0].p_level = 0;
	// The path is moved to the same entry in the root, so it stays usable as a path of depth 0.
	path[0].p_ext = EXT_FIRST_EXTENT(root) + (path[1].p_ext - EXT_FIRST_EXTENT(leaf));
	path[0].p_hdr = root;
	struct buffer_head *bh = path[1].p_buf;
	path[1].p_buf = nullptr;
	// The forget inside takes over the path's reference.
	ext4_free_blocks(handle, inode, bh, blk, 1, EXT4_FREE_BLOCKS_METADATA | EXT4_FREE_BLOCKS_FORGET);
}

// First tries to extend a neighbouring extent, then looks for a free slot here or in the next
// leaf, then makes room. All ways meet at `merge`, where neighbours are joined, parent keys
// corrected and the leaf is marked dirty. *ppath may be replaced on the way.
int insert_extent(handle_t *handle, struct inode *inode, struct extent_path_level **ppath,
		  struct ext4_extent *newext, int gb_flags)
{
	struct extent_path_level *path = *ppath;
	int depth = path[0].p_level;
	if (ext4_ext_get_actual_len(newext) == 0) {
		ext4_inode_error(inode, "ext4_ext_get_actual_len(newext) == 0");
		return -EFSCORRUPTED;
	}
	struct ext4_extent_header *eh = path[depth].p_hdr;
	if (!eh) {
		ext4_inode_error(inode, "path[%d].p_hdr == NULL", depth);
		return -EFSCORRUPTED;
	}
	struct ext4_extent *ex = path[depth].p_ext;
	int err;
	unsigned mb_flags = 0;
	// Delayed allocation reserved the data's clusters only: a tree block that writeback
	// needs is charged to the owner (its block count and quota) like any other, and may
	// draw on the reserved pool so that writeback does not fail for it.
	if (gb_flags & EXT4_GET_BLOCKS_DELALLOC_RESERVE)
		mb_flags |= EXT4_MB_USE_RESERVED;
	if (gb_flags & EXT4_GET_BLOCKS_METADATA_NOFAIL)
		mb_flags |= EXT4_MB_USE_RESERVED;
	// EXT4_GET_BLOCKS_PRE_IO switches merging off. A caller that has just split an extent needs
	// this, because two halves in the same state still continue each other and would be joined
	// again at once.
	if (ex && !(gb_flags & EXT4_GET_BLOCKS_PRE_IO)) {
		if (ex < EXT_LAST_EXTENT(eh) &&
		    le32_to_cpu(ex->ee_block) + ext4_ext_get_actual_len(ex) <= le32_to_cpu(newext->ee_block)) {
			ex++;
			goto prepend;
		} else if (ex > EXT_FIRST_EXTENT(eh) &&
			   le32_to_cpu(newext->ee_block) + ext4_ext_get_actual_len(newext) <= le32_to_cpu(ex->ee_block)) {
			ex--;
		}
		if (mergeable(inode, ex, newext)) {
			err = ext4_ext_get_access(handle, inode, &path[depth]);
			if (err)
				return err;
			set_len(ex, ext4_ext_get_actual_len(ex) + ext4_ext_get_actual_len(newext), ext4_ext_is_unwritten(ex));
			path[depth].p_ext = ex;
			goto merge;
		}
	prepend:
		// The extent grows downwards and takes over the new start: one at 108 of length 4 on block
		// 5008, given 100 of length 8 on block 5000, becomes 100 of length 12 on block 5000. This
		// may change the leaf's first start, which ext4_ext_correct_indexes then passes on.
		if (ex <= EXT_LAST_EXTENT(eh) && mergeable(inode, newext, ex)) {
			err = ext4_ext_get_access(handle, inode, &path[depth]);
			if (err)
				return err;
			bool unwritten = ext4_ext_is_unwritten(ex);
			unsigned len = ext4_ext_get_actual_len(ex) + ext4_ext_get_actual_len(newext);
			ex->ee_block = newext->ee_block;
			ext4_ext_store_pblock(ex, ext4_ext_pblock(newext));
			set_len(ex, len, unwritten);
			path[depth].p_ext = ex;
			goto merge;
		}
	}
	if (le16_to_cpu(eh->eh_entries) >= le16_to_cpu(eh->eh_max)) {
		// Past the leaf's last extent the next leaf may have room.
		if (le32_to_cpu(newext->ee_block) > le32_to_cpu(EXT_LAST_EXTENT(eh)->ee_block)) {
			u32 next = next_leaf_start(path);
			if (next != EXTENT_LBLK_END) {
				struct extent_path_level *npath = ext4_find_extent(inode, next, nullptr, 0);
				if (IS_ERR(npath))
					return (int)PTR_ERR(npath);
				int nd = npath[0].p_level;
				// In the next leaf the new extent becomes the first entry, which lowers the key
				// its parents must hold. The old path is freed only once this leaf is accepted,
				// since it is still needed if room has to be made.
				if (le16_to_cpu(npath[nd].p_hdr->eh_entries) < le16_to_cpu(npath[nd].p_hdr->eh_max)) {
					ext4_free_ext_path(*ppath);
					*ppath = path = npath;
					depth = nd;
					eh = path[depth].p_hdr;
					goto has_space;
				}
				ext4_free_ext_path(npath);
			}
		}
		err = make_room(handle, inode, mb_flags, ppath, newext);
		if (err)
			return err;
		path = *ppath;
		depth = path[0].p_level;
		eh = path[depth].p_hdr;
	}
has_space:
	{
		struct extent_path_level *p = &path[depth];
		err = ext4_ext_get_access(handle, inode, p);
		if (err)
			return err;
		struct ext4_extent *nearex = p->p_ext;
		// A leaf can be empty in a new tree, or after a split in which no extent moved to the new
		// leaf.
		if (!nearex) {
			nearex = EXT_FIRST_EXTENT(eh);
		} else {
			u32 nb = le32_to_cpu(newext->ee_block), xb = le32_to_cpu(nearex->ee_block);
			// An extent with the same start would map the same block twice, and the caller should
			// have found it by lookup.
			BUG_ON(nb == xb);
			if (nb > xb)
				nearex++;
			// With starts 0, 10, 20 and a new extent at 15 after the one at 10, the slot is the
			// third and one entry moves up. An insertion at the end moves nothing.
			size_t move = (size_t)(EXT_LAST_EXTENT(eh) - nearex + 1) * sizeof(struct ext4_extent);
			if (move)
				memmove(nearex + 1, nearex, move);
		}
		le16_add_cpu(&eh->eh_entries, 1);
		*nearex = *newext;
		p->p_ext = nearex;
	}
merge:
	if (!(gb_flags & EXT4_GET_BLOCKS_PRE_IO)) {
		merge_around(inode, path, path[depth].p_ext);
		// The entry the path named may have been absorbed by its left neighbour.
		struct ext4_extent_header *leh = path[depth].p_hdr;
		if (path[depth].p_ext > EXT_LAST_EXTENT(leh))
			path[depth].p_ext = EXT_LAST_EXTENT(leh);
	}
	// The parents are corrected after merging, when the leaf's first start is final.
	err = ext4_ext_correct_indexes(handle, inode, path);
	if (err)
		return err;
	err = ext4_ext_mark_dirty(handle, inode, &path[depth]);
	if (!err && !(gb_flags & EXT4_GET_BLOCKS_PRE_IO))
		collapse_root(handle, inode, path);
	return err;
}

// Splits the extent at the path at `split`, the halves written or unwritten as asked.
int split_extent_at(handle_t *handle, struct inode *inode, struct extent_path_level **ppath, u32 split, int mode,
		    int flags)
{
	struct extent_path_level *path = *ppath;
	int depth = path[0].p_level;
	struct ext4_extent *ex = path[depth].p_ext;
	u32 ee_block = le32_to_cpu(ex->ee_block);
	unsigned ee_len = ext4_ext_get_actual_len(ex);
	u64 pblk = ext4_ext_pblock(ex);
	int err = ext4_ext_get_access(handle, inode, &path[depth]);
	if (err)
		return err;
	// Nothing lies before the split point, so the whole extent counts as the second part and only
	// its state can change.
	if (split == ee_block) {
		set_len(ex, ee_len, mode & 0x4);
		if (!(flags & EXT4_GET_BLOCKS_PRE_IO))
			merge_around(inode, path, ex);
		return ext4_ext_mark_dirty(handle, inode, &path[depth]);
	}
	struct ext4_extent orig = *ex;
	// The first part is cut short in place before the second is inserted, so the two do not
	// overlap. An extent at 100 of length 10 on block 5000, split at 104, leaves 100 of length 4
	// and adds 104 of length 6 on block 5004.
	set_len(ex, split - ee_block, mode & 0x2);
	err = ext4_ext_mark_dirty(handle, inode, &path[depth]);
	if (err)
		return err;
	struct ext4_extent second = {};
	second.ee_block = cpu_to_le32(split);
	ext4_ext_store_pblock(&second, pblk + (split - ee_block));
	set_len(&second, ee_len - (split - ee_block), mode & 0x4);
	err = insert_extent(handle, inode, ppath, &second, flags);
	if (err) {
		// Put the extent back as it was before the split.
		struct extent_path_level *again = ext4_find_extent(inode, ee_block, ppath, 0);
		if (IS_ERR(again))
			return err;
		int d = again[0].p_level;
		if (again[d].p_ext && le32_to_cpu(again[d].p_ext->ee_block) == ee_block &&
		    !ext4_ext_get_access(handle, inode, &again[d])) {
			*again[d].p_ext = orig;
			ext4_ext_mark_dirty(handle, inode, &again[d]);
		}
	}
	return err;
}

// Makes [lblk, lblk + len) of the extent at the path an extent of its own.
int split_range(handle_t *handle, struct inode *inode, struct extent_path_level **ppath, u32 lblk, u32 len,
		int mode_inside, int flags)
{
	struct extent_path_level *path = *ppath;
	int depth = path[0].p_level;
	struct ext4_extent *ex = path[depth].p_ext;
	u32 ee_block = le32_to_cpu(ex->ee_block);
	unsigned ee_len = ext4_ext_get_actual_len(ex);
	bool unwritten = ext4_ext_is_unwritten(ex);
	int outside = unwritten ? 0x6 : 0;
	if (lblk + len < ee_block + ee_len) {
		// Head and range keep the extent's state; the tail keeps it too.
		int err = split_extent_at(handle, inode, ppath, lblk + len, outside, flags | EXT4_GET_BLOCKS_PRE_IO);
		if (err)
			return err;
	}
	// The first split may have moved the leaf or replaced the path, so the extent is found again
	// by its logical block.
	path = ext4_find_extent(inode, lblk, ppath, 0);
	if (IS_ERR(path))
		return (int)PTR_ERR(path);
	depth = path[0].p_level;
	ex = path[depth].p_ext;
	if (!ex || le32_to_cpu(ex->ee_block) > lblk) {
		ext4_inode_error(inode, "unexpected hole at %lu", (unsigned long)lblk);
		return -EFSCORRUPTED;
	}
	// The head keeps its old state through bit 0x2 while mode_inside decides bit 0x4 for the
	// range. When the range begins at the extent's start there is no head, and the split only sets
	// the state.
	if (lblk > le32_to_cpu(ex->ee_block))
		return split_extent_at(handle, inode, ppath, lblk, (unwritten ? 0x2 : 0) | mode_inside, flags);
	return split_extent_at(handle, inode, ppath, lblk, mode_inside, flags);
}

u32 eof_blocks(struct inode *inode, struct ext4_map_blocks *map)
{
	u64 size = (u64)EXT4_I(inode)->i_size_on_disk;
	u32 b = (u32)((size + inode->i_sb->s_blocksize - 1) >> inode->i_blkbits);
	return b > map->m_lblk + map->m_len ? b : map->m_lblk + map->m_len;
}

// The range becomes written (or, with to_unwritten, unwritten) as one extent; the
// mapped length is what the extent holds from m_lblk within the request.
int convert_range(handle_t *handle, struct inode *inode, struct ext4_map_blocks *map,
		  struct extent_path_level **ppath, int flags, bool to_unwritten)
{
	struct extent_path_level *path = *ppath;
	int depth = path[0].p_level;
	struct ext4_extent *ex = path[depth].p_ext;
	u32 ee_block = le32_to_cpu(ex->ee_block);
	unsigned ee_len = ext4_ext_get_actual_len(ex);
	u32 len = map->m_len;
	if (!to_unwritten)
		trace_ext4_ext_convert_to_initialized_enter(inode, map->m_lblk, map->m_len, ee_block, ee_len, ext4_ext_pblock(ex));
	// The request may reach beyond the extent; only the part inside is converted, and the shorter
	// length is returned. For an extent 100 to 107 and a request at 104 for 10 blocks, len is 4.
	if (map->m_lblk + len > ee_block + ee_len)
		len = ee_block + ee_len - map->m_lblk;
	// A range that covers the whole extent needs no split. Otherwise PRE_IO keeps the pieces apart
	// until the range has been found again and marked below.
	if (map->m_lblk != ee_block || len != ee_len) {
		int err = split_range(handle, inode, ppath, map->m_lblk, len, to_unwritten ? 0x4 : 0,
				      flags | EXT4_GET_BLOCKS_PRE_IO);
		if (err)
			return err;
	}
	path = ext4_find_extent(inode, map->m_lblk, ppath, 0);
	if (IS_ERR(path))
		return (int)PTR_ERR(path);
	depth = path[0].p_level;
	ex = path[depth].p_ext;
	// After the split the range must begin an extent of its own, or marking would change blocks
	// outside the request.
	if (!ex || le32_to_cpu(ex->ee_block) != map->m_lblk) {
		ext4_inode_error(inode, "unexpected hole at %lu", (unsigned long)map->m_lblk);
		return -EFSCORRUPTED;
	}
	int err = ext4_ext_get_access(handle, inode, &path[depth]);
	if (err)
		return err;
	if (to_unwritten)
		ext4_ext_mark_unwritten(ex);
	else
		ext4_ext_mark_initialized(ex);
	// Taken before the merge: it may fold this extent into its neighbour and move the
	// ones after it down over ex.
	u64 pblk = ext4_ext_pblock(ex);
	merge_around(inode, path, ex);
	// Merging shortens the leaf, so the path may point past its end. It leaves the leaf's first
	// start unchanged, so the parents' keys need no correction.
	if (path[depth].p_ext > EXT_LAST_EXTENT(path[depth].p_hdr))
		path[depth].p_ext = EXT_LAST_EXTENT(path[depth].p_hdr);
	err = ext4_ext_mark_dirty(handle, inode, &path[depth]);
	if (err)
		return err;
	// The status cache still describes the range in its old state, so that entry is dropped once
	// the tree is changed.
	ext4_es_remove_extent(inode, map->m_lblk, len);
	map->m_pblk = pblk;
	map->m_len = len;
	(void)eof_blocks;
	return (int)len;
}

} // namespace

extern "C" {

int ext4_ext_insert_extent(handle_t *handle, struct inode *inode, struct extent_path_level **ppath,
			   struct ext4_extent *newext, int gb_flags)
{
	return insert_extent(handle, inode, ppath, newext, gb_flags);
}

// Handles a block found in an unwritten extent in one of three ways: a plain lookup reports it as
// unwritten, a request for unwritten space accepts it as it is, and the other requests convert it
// to written. The first two leave the tree alone.
int ext4_ext_map_unwritten(handle_t *handle, struct inode *inode, struct ext4_map_blocks *map,
			   struct extent_path_level **ppath, int flags, u32 allocated, u64 newblock)
{
	trace_ext4_ext_handle_unwritten_extents(inode, flags, map->m_lblk, map->m_pblk, map->m_len, allocated, newblock);
	if (allocated > map->m_len)
		allocated = map->m_len;
	if (!(flags & EXT4_GET_BLOCKS_CREATE)) {
		map->m_flags |= EXT4_MAP_UNWRITTEN;
		map->m_pblk = newblock;
		map->m_len = allocated;
		return (int)allocated;
	}
	if (flags & EXT4_GET_BLOCKS_UNWRIT_EXT) {
		if (flags & EXT4_GET_BLOCKS_CONVERT)
			goto convert;
		// The space asked for is already there in the wanted state, so both flags are set and
		// nothing is allocated.
		map->m_flags |= EXT4_MAP_MAPPED | EXT4_MAP_UNWRITTEN;
		map->m_pblk = newblock;
		map->m_len = allocated;
		return (int)allocated;
	}
convert: {
	// Data is written there now: the range becomes written, the rest keeps its state.
	int ret = convert_range(handle, inode, map, ppath, flags, false);
	if (ret <= 0)
		return ret;
	map->m_flags |= EXT4_MAP_MAPPED | EXT4_MAP_NEW;
	// Both sync paths must wait for this transaction: until it commits, the data still lies behind
	// an extent that is marked unwritten.
	if (ext4_handle_valid(handle)) {
		EXT4_I(inode)->i_fsync_tid = handle->h_transaction->t_tid;
		EXT4_I(inode)->i_fdatasync_tid = handle->h_transaction->t_tid;
	}
	return ret;
}
}

int ext4_ext_convert_initialized(handle_t *handle, struct inode *inode, struct ext4_map_blocks *map,
				 struct extent_path_level **ppath, int flags, u32 allocated)
{
	// An unwritten extent cannot be as long as a written one, because the mark takes up a bit of
	// the length field. A request above that limit is cut to half of it, and the caller sees the
	// shorter m_len.
	if (map->m_len > EXTENT_MAX_UNWRITTEN_LEN)
		map->m_len = EXTENT_MAX_UNWRITTEN_LEN / 2;
	int ret = convert_range(handle, inode, map, ppath, flags, true);
	if (ret <= 0)
		return ret;
	map->m_flags |= EXT4_MAP_UNWRITTEN;
	if (ext4_handle_valid(handle)) {
		EXT4_I(inode)->i_fsync_tid = handle->h_transaction->t_tid;
		EXT4_I(inode)->i_fdatasync_tid = handle->h_transaction->t_tid;
	}
	return ret;
}

// Both parts keep the extent's state, and PRE_IO stops them from being merged again.
// ext4_swap_extents uses it to line up the edges of its pieces. An empty leaf is accepted as
// nothing to split.
int ext4_ext_split_keep_state(handle_t *handle, struct inode *inode, struct extent_path_level **ppath, u32 block,
			      bool nofail)
{
	struct extent_path_level *path = *ppath;
	struct ext4_extent *ex = path[path[0].p_level].p_ext;
	if (!ex)
		return 0;
	int mode = ext4_ext_is_unwritten(ex) ? 0x6 : 0;
	int flags = EXTENT_READ_NO_CACHE | EXT4_GET_BLOCKS_PRE_IO | (nofail ? EXT4_GET_BLOCKS_METADATA_NOFAIL : 0);
	return split_extent_at(handle, inode, ppath, block, mode, flags);
}

// Expects m_lblk to lie in a hole, since the neighbour searches report a mapped block as
// corruption. Cuts the request to the hole, allocates, and inserts one extent. Returns the number
// of blocks obtained, which may be fewer than asked for.
int ext4_ext_allocate(handle_t *handle, struct inode *inode, struct ext4_map_blocks *map,
		      struct extent_path_level **ppath, int flags)
{
	struct super_block *sb = inode->i_sb;
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	if (fsi->cluster_ratio > 1) {
		// Mapping into clusters shared with neighbouring extents is not built yet: refuse
		// rather than give a block two logical clusters.
		return -EOPNOTSUPP;
	}
	struct extent_path_level *path = *ppath;
	struct ext4_allocation_request ar = {};
	// lleft and lright go in as the wanted block and come out as the nearest mapped block on each
	// side. Where a side has no neighbour, its physical block is 0, which is how the test further
	// down knows not to limit the length.
	ar.lleft = map->m_lblk;
	int err = ext4_ext_search_left(inode, path, &ar.lleft, &ar.pleft);
	if (err)
		return err;
	ar.lright = map->m_lblk;
	struct ext4_extent right = {};
	err = ext4_ext_search_right(inode, path, &ar.lright, &ar.pright, &right);
	if (err)
		return err;
	// The limit depends on the state the new extent will have, because the unwritten mark shares
	// the length field.
	u32 max = (flags & EXT4_GET_BLOCKS_UNWRIT_EXT) ? EXTENT_MAX_UNWRITTEN_LEN : EXTENT_MAX_WRITTEN_LEN;
	if (map->m_len > max)
		map->m_len = max;
	// Never past the next extent.
	if (ar.pright && ar.lright > map->m_lblk && ar.lright - map->m_lblk < map->m_len)
		map->m_len = ar.lright - map->m_lblk;
	if ((u64)map->m_lblk + map->m_len > EXTENT_LBLK_END)
		map->m_len = EXTENT_LBLK_END - map->m_lblk;
	ar.inode = inode;
	ar.goal = path_goal(inode, path, map->m_lblk);
	ar.logical = map->m_lblk;
	ar.len = map->m_len;
	if (S_ISREG(inode->i_mode))
		ar.flags = EXT4_MB_HINT_DATA;
	if (flags & EXT4_GET_BLOCKS_NO_NORMALIZE)
		ar.flags |= EXT4_MB_HINT_NOPREALLOC;
	if (flags & EXT4_GET_BLOCKS_DELALLOC_RESERVE)
		ar.flags |= EXT4_MB_DELALLOC_RESERVED;
	if (flags & EXT4_GET_BLOCKS_METADATA_NOFAIL)
		ar.flags |= EXT4_MB_USE_RESERVED;
	u64 newblock = ext4_mb_allocate_blocks(handle, &ar, &err);
	if (!newblock)
		return err;
	// The length is read back from the request because the allocator may have granted fewer
	// blocks.
	u32 allocated = ar.len;
	struct ext4_extent newex = {};
	newex.ee_block = cpu_to_le32(map->m_lblk);
	ext4_ext_store_pblock(&newex, newblock);
	newex.ee_len = cpu_to_le16((u16)allocated);
	if (flags & EXT4_GET_BLOCKS_UNWRIT_EXT) {
		ext4_ext_mark_unwritten(&newex);
		map->m_flags |= EXT4_MAP_UNWRITTEN;
	}
	err = insert_extent(handle, inode, ppath, &newex, flags);
	// The blocks are not in the tree yet, so they are given back here. Under a delayed allocation
	// reservation, the quota is left out of the update.
	if (err) {
		ext4_free_blocks(handle, inode, nullptr, newblock, allocated,
				 (flags & EXT4_GET_BLOCKS_DELALLOC_RESERVE) ? EXT4_FREE_BLOCKS_NO_QUOT_UPDATE : 0);
		return err;
	}
	map->m_flags |= EXT4_MAP_NEW | EXT4_MAP_MAPPED;
	map->m_pblk = newblock;
	map->m_len = allocated;
	if (ext4_handle_valid(handle)) {
		EXT4_I(inode)->i_fsync_tid = handle->h_transaction->t_tid;
		// An unwritten extent holds no data that fdatasync has to reach. Its transaction is noted
		// later, when ext4_ext_map_unwritten converts the extent.
		if (!(flags & EXT4_GET_BLOCKS_UNWRIT_EXT))
			EXT4_I(inode)->i_fdatasync_tid = handle->h_transaction->t_tid;
	}
	return (int)allocated;
}

// Exchanges the blocks behind [lblk1, lblk1 + count) of inode1 with those behind
// [lblk2, lblk2 + count) of inode2, extent piece by extent piece: where either side has a
// hole both move on, extents are split at the range's edges, and each pair of equal pieces
// trades its physical start and length (the unwritten mark travels with the blocks; `unwritten`
// marks what inode2 receives unwritten). Both i_data_sem and both inode locks are held.
int ext4_swap_extents(handle_t *handle, struct inode *inode1, struct inode *inode2, u32 lblk1, u32 lblk2,
		      u32 count, int unwritten, int *erp)
{
	BUG_ON(!rwsem_is_locked(&EXT4_I(inode1)->i_data_sem));
	BUG_ON(!rwsem_is_locked(&EXT4_I(inode2)->i_data_sem));
	BUG_ON(!rwsem_is_locked(&inode1->i_rwsem));
	BUG_ON(!rwsem_is_locked(&inode2->i_rwsem));
	*erp = ext4_es_remove_extent(inode1, lblk1, count);
	if (*erp)
		return 0;
	*erp = ext4_es_remove_extent(inode2, lblk2, count);
	if (*erp)
		return 0;
	struct extent_path_level *p1 = nullptr, *p2 = nullptr;
	int replaced = 0;
	// Each round looks both blocks up again, since splits and merges move entries around. A split
	// ends its round with `continue`, so an exchange takes place only once both extents start at
	// the current blocks and have the same length.
	while (count) {
		p1 = ext4_find_extent(inode1, lblk1, &p1, EXTENT_READ_NO_CACHE);
		if (IS_ERR(p1)) {
			*erp = (int)PTR_ERR(p1);
			p1 = nullptr;
			break;
		}
		p2 = ext4_find_extent(inode2, lblk2, &p2, EXTENT_READ_NO_CACHE);
		if (IS_ERR(p2)) {
			*erp = (int)PTR_ERR(p2);
			p2 = nullptr;
			break;
		}
		int d1 = p1[0].p_level, d2 = p2[0].p_level;
		struct ext4_extent *ex1 = p1[d1].p_ext, *ex2 = p2[d2].p_ext;
		if (!ex1 || !ex2)
			break;
		u32 e1_blk = le32_to_cpu(ex1->ee_block), e2_blk = le32_to_cpu(ex2->ee_block);
		u32 e1_len = ext4_ext_get_actual_len(ex1), e2_len = ext4_ext_get_actual_len(ex2);
		// The lookup may return an extent that does not contain the block, and the offset test
		// tells the two cases apart without a sum that could wrap.
		bool in1 = lblk1 >= e1_blk && lblk1 - e1_blk < e1_len;
		bool in2 = lblk2 >= e2_blk && lblk2 - e2_blk < e2_len;
		if (!in1 || !in2) {
			// A hole on one side: both move to where the farther extent begins.
			u32 next1 = in1 ? lblk1 : (e1_blk > lblk1 ? e1_blk : ext4_ext_next_mapped_block(p1));
			u32 next2 = in2 ? lblk2 : (e2_blk > lblk2 ? e2_blk : ext4_ext_next_mapped_block(p2));
			if (next1 == EXTENT_LBLK_END || next2 == EXTENT_LBLK_END)
				break;
			// The larger distance is used for both, so that the two ranges stay in step. If side
			// one has its next extent 4 blocks on and side two 3 blocks on, both advance by 4 and
			// side two continues inside its extent.
			u32 step = max_t(u32, next1 - lblk1, next2 - lblk2);
			if (step >= count)
				break;
			if ((u64)lblk1 + step >= EXTENT_LBLK_END || (u64)lblk2 + step >= EXTENT_LBLK_END)
				break;
			lblk1 += step;
			lblk2 += step;
			count -= step;
			continue;
		}
		// Pieces start where the range starts and end where the shorter one ends.
		if (e1_blk < lblk1) {
			*erp = ext4_ext_split_keep_state(handle, inode1, &p1, lblk1, false);
			if (*erp)
				break;
			continue;
		}
		if (e2_blk < lblk2) {
			*erp = ext4_ext_split_keep_state(handle, inode2, &p2, lblk2, false);
			if (*erp)
				break;
			continue;
		}
		// For extents of 10 and 4 blocks and a count of 10, len is 4. The longer one is split
		// after 4 blocks, the next round exchanges those 4, and the rest follows in later rounds.
		u32 len = min_t(u32, count, min_t(u32, e1_len, e2_len));
		if (len < e1_len) {
			*erp = ext4_ext_split_keep_state(handle, inode1, &p1, lblk1 + len, false);
			if (*erp)
				break;
			continue;
		}
		if (len < e2_len) {
			*erp = ext4_ext_split_keep_state(handle, inode2, &p2, lblk2 + len, false);
			if (*erp)
				break;
			continue;
		}
		*erp = ext4_ext_get_access(handle, inode1, &p1[d1]);
		if (!*erp)
			*erp = ext4_ext_get_access(handle, inode2, &p2[d2]);
		if (*erp)
			break;
		// A copy is needed because the first extent is overwritten before the second takes its
		// values. The logical starts stay in place, so the order of both leaves and their parents'
		// keys stay valid.
		struct ext4_extent held = *ex1;
		ext4_ext_store_pblock(ex1, ext4_ext_pblock(ex2));
		ex1->ee_len = ex2->ee_len;
		ext4_ext_store_pblock(ex2, ext4_ext_pblock(&held));
		ex2->ee_len = held.ee_len;
		if (unwritten)
			ext4_ext_mark_unwritten(ex2);
		merge_around(inode2, p2, ex2);
		merge_around(inode1, p1, ex1);
		*erp = ext4_ext_mark_dirty(handle, inode2, &p2[d2]);
		if (!*erp)
			*erp = ext4_ext_mark_dirty(handle, inode1, &p1[d1]);
		if (*erp)
			break;
		// Only exchanged blocks are counted, not holes that were stepped over. After an error the
		// count so far is still returned, next to the code in *erp.
		replaced += (int)len;
		lblk1 += len;
		lblk2 += len;
		count -= len;
	}
	ext4_free_ext_path(p1);
	ext4_free_ext_path(p2);
	return replaced;
}

} // extern "C"
