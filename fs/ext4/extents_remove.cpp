// Removing a range of logical blocks from an extent tree: the extent that straddles the
// range's end is split first, then the range is cut out leaf by leaf from the right,
// the blocks freed, emptied tree blocks unlinked and freed, and an emptied root reset.
#include <ombri/bug.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/ext4.h>
#include <ombri/ext4_jbd2.h>
#include <ombri/sched.h>
#include <ombri/string.h>
#include <ombri/printk.h>
#include <trace/events/ext4.h>

#include "ext4_extents.h"
#include "ext4_internal.h"
#include "mballoc.h"

namespace {

// Room in the handle for `need` more blocks: extended, or the transaction restarted.
int ensure_credits(handle_t **handlep, struct inode *inode, int need)
{
	handle_t *handle = *handlep;
	if (!ext4_handle_valid(handle) || handle->h_buffer_credits >= need)
		return 0;
	if (!jbd2_journal_extend(handle, need + 3))
		return 0;
	int err = ext4_mark_inode_dirty(handle, inode);
	if (err)
		return err;
	return jbd2_journal_restart(handle, need + 3);
}

// Removes the emptied node below level `k` from its parent, and climbs while parents empty.
int remove_index(handle_t *handle, struct inode *inode, struct extent_path_level *path, int k)
{
	for (; k >= 0; k--) {
		struct extent_path_level *p = &path[k];
		struct ext4_extent_header *eh = p->p_hdr;
		if (le16_to_cpu(eh->eh_entries) == 0) {
			ext4_inode_error(inode, "path->p_hdr->eh_entries == 0");
			return -EFSCORRUPTED;
		}
		int err = ext4_ext_get_access(handle, inode, p);
		if (err)
			return err;
		u64 leaf = ext4_idx_pblock(p->p_index);
		trace_ext4_ext_rm_idx(inode, leaf);
		size_t after = (size_t)(EXT_LAST_INDEX(eh) - p->p_index) * sizeof(struct ext4_extent_idx);
		if (after)
			memmove(p->p_index, p->p_index + 1, after);
		le16_add_cpu(&eh->eh_entries, -1);
		memset(EXT_LAST_INDEX(eh) + 1, 0, sizeof(struct ext4_extent_idx));
		err = ext4_ext_mark_dirty(handle, inode, p);
		if (err)
			return err;
		struct buffer_head *bh = path[k + 1].p_buf;
		path[k + 1].p_buf = nullptr;
		// The forget inside takes over the path's reference.
		ext4_free_blocks(handle, inode, bh, leaf, 1, EXT4_FREE_BLOCKS_METADATA | EXT4_FREE_BLOCKS_FORGET);
		// A node that still has entries keeps the tree; its first key may have moved.
		if (le16_to_cpu(eh->eh_entries) > 0 || k == 0) {
			if (le16_to_cpu(eh->eh_entries) > 0 && p->p_index == EXT_FIRST_INDEX(eh)) {
				u32 border = le32_to_cpu(EXT_FIRST_INDEX(eh)->ei_block);
				for (int j = k - 1; j >= 0; j--) {
					err = ext4_ext_get_access(handle, inode, &path[j]);
					if (err)
						return err;
					path[j].p_index->ei_block = cpu_to_le32(border);
					err = ext4_ext_mark_dirty(handle, inode, &path[j]);
					if (err)
						return err;
					if (path[j].p_index != EXT_FIRST_INDEX(path[j].p_hdr))
						break;
				}
			}
			return 0;
		}
	}
	return 0;
}

} // namespace

extern "C" {

int ext4_ext_remove_space(struct inode *inode, u32 start, u32 end)
{
	struct super_block *sb = inode->i_sb;
	struct ext4_inode_info *ei = EXT4_I(inode);
	if (EXT4_SB(sb)->cluster_ratio > 1)
		return -EOPNOTSUPP;
	if (end < start)
		return -EINVAL;
	handle_t *handle = ext4_journal_start(inode, EXT4_HT_TRUNCATE, (int)ext_depth(inode) + 8);
	if (IS_ERR(handle))
		return (int)PTR_ERR(handle);
	down_write(&ei->i_data_sem);
	trace_ext4_ext_remove_space(inode, start, end, (int)ext_depth(inode));
	int err = ext4_es_remove_extent(inode, start, end - start + 1);
	struct extent_path_level *path = nullptr;
	// Cut the extent holding `end` so that the range ends on an extent's end.
	if (!err && end < EXTENT_LBLK_END - 1) {
		path = ext4_find_extent(inode, end, &path, EXTENT_READ_NO_CACHE);
		if (IS_ERR(path)) {
			err = (int)PTR_ERR(path);
			path = nullptr;
		} else {
			int depth = path[0].p_level;
			struct ext4_extent *ex = path[depth].p_ext;
			if (!ex && depth) {
				ext4_inode_error(inode, "path[%d].p_hdr == NULL", depth);
				err = -EFSCORRUPTED;
			} else if (ex) {
				u32 eb = le32_to_cpu(ex->ee_block);
				unsigned el = ext4_ext_get_actual_len(ex);
				if (end >= eb && end < eb + el - 1) {
					err = ensure_credits(&handle, inode, (int)ext_depth(inode) * 3 + 8);
					if (!err)
						err = ext4_ext_split_keep_state(handle, inode, &path, end + 1, true);
				}
			}
		}
	}
	u32 cur = end;
	int rounds = 0;
	while (!err) {
		// Each round moves left past one leaf: more rounds than blocks is a broken tree.
		if (++rounds < 0) {
			err = -EFSCORRUPTED;
			break;
		}
		path = ext4_find_extent(inode, cur, &path, EXTENT_READ_NO_CACHE);
		if (IS_ERR(path)) {
			err = (int)PTR_ERR(path);
			path = nullptr;
			break;
		}
		int depth = path[0].p_level;
		struct extent_path_level *lp = &path[depth];
		struct ext4_extent_header *eh = lp->p_hdr;
		struct ext4_extent *ex = lp->p_ext;
		if (!ex)
			break;
		bool done = false, first_touched = false;
		trace_ext4_ext_rm_leaf(inode, start, le32_to_cpu(ex->ee_block), ext4_ext_pblock(ex), (short)ext4_ext_get_actual_len(ex), 0, 0, 0);
		if (le32_to_cpu(ex->ee_block) > cur)
			ex = nullptr; // nothing at or before cur in this leaf
		while (ex && ex >= EXT_FIRST_EXTENT(eh)) {
			u32 eb = le32_to_cpu(ex->ee_block);
			unsigned el = ext4_ext_get_actual_len(ex);
			u32 ee_end = eb + el - 1;
			if (ee_end < start) {
				done = true;
				break;
			}
			if (ee_end > cur) {
				ext4_inode_error(inode, "can not handle truncate %u:%u on extent %u:%u", start, end, eb, el);
				err = -EFSCORRUPTED;
				break;
			}
			u32 from = eb > start ? eb : start;
			unsigned num = ee_end - from + 1;
			err = ensure_credits(&handle, inode, 7 + 2 * (int)(el / EXT4_SB(sb)->blocks_per_group) + depth + 1);
			if (err)
				break;
			err = ext4_ext_get_access(handle, inode, lp);
			if (err)
				break;
			u64 pfirst = ext4_ext_pblock(ex) + (from - eb);
			trace_ext4_remove_blocks(inode, from, ee_end, ext4_ext_pblock(ex), eb, (unsigned short)el, 0, 0, 0);
			ext4_free_blocks(handle, inode, nullptr, pfirst, num, ext4_ext_free_flags(inode));
			if (from > eb) {
				bool unwritten = ext4_ext_is_unwritten(ex);
				ex->ee_len = cpu_to_le16((u16)(from - eb));
				if (unwritten)
					ext4_ext_mark_unwritten(ex);
			} else {
				size_t after = (size_t)(EXT_LAST_EXTENT(eh) - ex) * sizeof(*ex);
				if (after)
					memmove(ex, ex + 1, after);
				le16_add_cpu(&eh->eh_entries, -1);
				memset(EXT_LAST_EXTENT(eh) + 1, 0, sizeof(*ex));
				if (ex == EXT_FIRST_EXTENT(eh))
					first_touched = true;
			}
			err = ext4_ext_mark_dirty(handle, inode, lp);
			if (err)
				break;
			if (from > eb || from == 0)
				done = true;
			if (done)
				break;
			ex--;
		}
		if (err)
			break;
		// The lowest block this leaf can hold: below it lies the previous leaf.
		u32 leaf_first = depth ? le32_to_cpu(path[depth - 1].p_index->ei_block) : 0;
		if (depth && le16_to_cpu(eh->eh_entries) == 0) {
			err = remove_index(handle, inode, path, depth - 1);
			if (err || le16_to_cpu(ext_inode_hdr(inode)->eh_entries) == 0)
				break;
		} else if (depth && first_touched && le16_to_cpu(eh->eh_entries) > 0) {
			lp->p_ext = EXT_FIRST_EXTENT(eh);
			u32 border = le32_to_cpu(lp->p_ext->ee_block);
			for (int k = depth - 1; k >= 0; k--) {
				err = ext4_ext_get_access(handle, inode, &path[k]);
				if (err)
					break;
				path[k].p_index->ei_block = cpu_to_le32(border);
				err = ext4_ext_mark_dirty(handle, inode, &path[k]);
				if (err || path[k].p_index != EXT_FIRST_INDEX(path[k].p_hdr))
					break;
			}
			if (err)
				break;
		}
		// Done, or the rest of the range lies in leaves to the left.
		if (done || depth == 0 || leaf_first == 0 || leaf_first <= start || leaf_first > cur)
			break;
		cur = leaf_first - 1;
		cond_resched();
	}
	if (!err && le16_to_cpu(ext_inode_hdr(inode)->eh_entries) == 0) {
		struct ext4_extent_header *root = ext_inode_hdr(inode);
		root->eh_depth = 0;
		root->eh_max = cpu_to_le16(4);
		err = ext4_mark_inode_dirty(handle, inode);
	}
	trace_ext4_ext_remove_space_done(inode, start, end, (int)ext_depth(inode), 0, 0, 0, le16_to_cpu(ext_inode_hdr(inode)->eh_entries));
	ext4_free_ext_path(path);
	up_write(&ei->i_data_sem);
	int err2 = ext4_journal_stop(handle);
	return err ? err : err2;
}

} // extern "C"
