// Conversion between the two ways a file's blocks are recorded, its data left in place:
// a block-pointer file becomes extent-mapped (the pointer tree is walked, its data blocks
// gathered into runs, the runs inserted into a fresh tree and the pointer blocks freed, all
// in one handle so that the journal never holds half a conversion), and a small
// extent-mapped file goes back to direct pointers.
#include <ombri/buffer_head.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/ext4.h>
#include <ombri/ext4_jbd2.h>
#include <ombri/fs.h>
#include <ombri/pagemap.h>
#include <ombri/slab.h>
#include <ombri/string.h>

#include "ext4_dir.h"
#include "ext4_extents.h"
#include "ext4_internal.h"
#include "ext4_io.h"
#include "mballoc.h"

namespace {

constexpr unsigned EXTENTS_BIT = 19; /* EXT4_EXTENTS_FL */

struct migrate_run {
	u32 run_first, run_last, run_next;
	u64 run_first_phys, run_last_phys;
};

// What the walk gathers: the extents to insert and the pointer blocks to free.
struct gathered {
	struct ext4_extent *ext = nullptr;
	size_t n_ext = 0, cap_ext = 0;
	u64 *meta = nullptr;
	size_t n_meta = 0, cap_meta = 0;
	struct migrate_run run = {};
	template <typename T> static int push(T **arr, size_t *n, size_t *cap, T v)
	{
		if (*n == *cap) {
			size_t ncap = *cap ? *cap * 2 : 16;
			T *na = (T *)krealloc(*arr, ncap * sizeof(T), GFP_NOFS);
			if (!na)
				return -ENOMEM;
			*arr = na;
			*cap = ncap;
		}
		(*arr)[(*n)++] = v;
		return 0;
	}
	int flush()
	{
		if (!run.run_first_phys)
			return 0;
		struct ext4_extent e = {};
		e.ee_block = cpu_to_le32(run.run_first);
		e.ee_len = cpu_to_le16((u16)(run.run_last - run.run_first + 1));
		ext4_ext_store_pblock(&e, run.run_first_phys);
		run.run_first_phys = 0;
		return push(&ext, &n_ext, &cap_ext, e);
	}
	int add(u64 p)
	{
		int err = 0;
		if (run.run_first_phys && p == run.run_last_phys + 1 && run.run_last + 1 == run.run_next &&
		    run.run_last - run.run_first + 1 < EXTENT_MAX_WRITTEN_LEN) {
			run.run_last_phys = p;
			run.run_last = run.run_next;
		} else {
			err = flush();
			run.run_first = run.run_last = run.run_next;
			run.run_first_phys = run.run_last_phys = p;
		}
		run.run_next++;
		return err;
	}
	~gathered()
	{
		kfree(ext);
		kfree(meta);
	}
};

// One pointer block at `level` (1 single, 2 double, 3 triple indirect) and what it maps.
int walk(struct inode *inode, gathered &g, u64 pblk, int level)
{
	struct super_block *sb = inode->i_sb;
	u32 per = (u32)(sb->s_blocksize / 4);
	u64 span = 1;
	for (int i = 1; i < level; i++)
		span *= per;
	if (!pblk) {
		u64 next = g.run.run_next + span * per;
		if (next > EXTENT_LBLK_END)
			return -EFBIG;
		g.run.run_next = (u32)next;
		return 0;
	}
	if (!ext4_data_block_valid(sb, pblk, 1)) {
		ext4_inode_error(inode, "invalid indirect block %llu", (unsigned long long)pblk);
		return -EFSCORRUPTED;
	}
	int err = gathered::push(&g.meta, &g.n_meta, &g.cap_meta, pblk);
	if (err)
		return err;
	struct buffer_head *bh = sb_bread(sb, pblk);
	if (!bh)
		return -EIO;
	const __le32 *ptr = (const __le32 *)bh->b_data;
	for (u32 i = 0; i < per && !err; i++) {
		u64 p = le32_to_cpu(ptr[i]);
		if (level > 1) {
			err = walk(inode, g, p, level - 1);
		} else if (p) {
			if (!ext4_data_block_valid(sb, p, 1)) {
				ext4_inode_error(inode, "invalid block %llu", (unsigned long long)p);
				err = -EFSCORRUPTED;
			} else {
				err = g.add(p);
			}
		} else {
			g.run.run_next++;
		}
	}
	brelse(bh);
	return err;
}

} // namespace

extern "C" {

int ext4_ext_migrate(struct inode *inode)
{
	struct super_block *sb = inode->i_sb;
	struct ext4_inode_info *ei = EXT4_I(inode);
	if (!ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_EXTENTS) || (ext4_inode_flags(inode) & EXT4_EXTENTS_FL) ||
	    (ext4_inode_flags(inode) & EXT4_INLINE_DATA_FL))
		return -EINVAL;
	if (S_ISLNK(inode->i_mode) && inode->i_blocks == 0)
		return 0;
	// Nothing of the file may wait for its blocks while the map changes.
	int err = filemap_write_and_wait(inode->i_mapping);
	if (err)
		return err;
	gathered g;
	down_write(&ei->i_data_sem);
	const __le32 *map = ei->i_map_area;
	for (int i = 0; i < 12 && !err; i++) {
		u64 p = le32_to_cpu(map[i]);
		if (p && !ext4_data_block_valid(sb, p, 1)) {
			ext4_inode_error(inode, "invalid block %llu", (unsigned long long)p);
			err = -EFSCORRUPTED;
		} else if (p) {
			err = g.add(p);
		} else {
			g.run.run_next++;
		}
	}
	for (int level = 1; level <= 3 && !err; level++)
		err = walk(inode, g, le32_to_cpu(map[11 + level]), level);
	if (!err)
		err = g.flush();
	if (err) {
		up_write(&ei->i_data_sem);
		return err;
	}
	// One handle for the whole change: the inode, the new tree blocks with their bitmaps and
	// descriptors, and the bitmaps and descriptors of the freed pointer blocks.
	size_t per_leaf = (sb->s_blocksize - 12) / 12;
	size_t tree_blocks = g.n_ext <= 4 ? 0 : g.n_ext / (per_leaf / 2) + 2;
	size_t groups = g.n_meta < EXT4_SB(sb)->groups_count ? g.n_meta : EXT4_SB(sb)->groups_count;
	int credits = (int)(8 + 3 * tree_blocks + 2 * groups);
	handle_t *handle = ext4_journal_start(inode, EXT4_HT_INODE, credits);
	if (IS_ERR(handle)) {
		up_write(&ei->i_data_sem);
		return (int)PTR_ERR(handle);
	}
	__le32 saved[15];
	memcpy(saved, ei->i_map_area, sizeof(saved));
	set_bit(EXTENTS_BIT, &ei->i_flag_bits);
	ext4_ext_init_root(inode);
	ext4_es_remove_extent(inode, 0, EXTENT_LBLK_END);
	for (size_t i = 0; i < g.n_ext && !err; i++) {
		struct extent_path_level *path = ext4_find_extent(inode, le32_to_cpu(g.ext[i].ee_block), nullptr, 0);
		if (IS_ERR(path)) {
			err = (int)PTR_ERR(path);
			break;
		}
		struct ext4_extent e = g.ext[i];
		err = ext4_ext_insert_extent(handle, inode, &path, &e, 0);
		ext4_free_ext_path(path);
	}
	if (err) {
		// Back to the pointers; a tree block already made stays allocated, as after any
		// failed insertion.
		clear_bit(EXTENTS_BIT, &ei->i_flag_bits);
		memcpy(ei->i_map_area, saved, sizeof(saved));
		ext4_es_remove_extent(inode, 0, EXTENT_LBLK_END);
		up_write(&ei->i_data_sem);
		ext4_journal_stop(handle);
		return err;
	}
	for (size_t i = 0; i < g.n_meta; i++)
		ext4_free_blocks(handle, inode, nullptr, g.meta[i], 1, EXT4_FREE_BLOCKS_METADATA | EXT4_FREE_BLOCKS_FORGET);
	up_write(&ei->i_data_sem);
	ext4_set_aops(inode);
	err = ext4_mark_inode_dirty(handle, inode);
	int stop = ext4_journal_stop(handle);
	return err ? err : stop;
}

int ext4_ind_migrate(struct inode *inode)
{
	struct super_block *sb = inode->i_sb;
	struct ext4_inode_info *ei = EXT4_I(inode);
	if (!ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_EXTENTS) || !(ext4_inode_flags(inode) & EXT4_EXTENTS_FL))
		return -EINVAL;
	if (ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_BIGALLOC))
		return -EOPNOTSUPP;
	if (EXT4_SB(sb)->mount_opt & EXT4_MOUNT_DELALLOC) {
		int err = ext4_alloc_da_blocks(inode);
		if (err)
			return err;
	}
	int err = filemap_write_and_wait(inode->i_mapping);
	if (err)
		return err;
	handle_t *handle = ext4_journal_start(inode, EXT4_HT_INODE, 1);
	if (IS_ERR(handle))
		return (int)PTR_ERR(handle);
	down_write(&ei->i_data_sem);
	err = ext4_ext_check_inode(inode, __func__, __LINE__);
	if (!err) {
		struct ext4_extent_header *eh = ext_inode_hdr(inode);
		struct ext4_extent *ex = EXT_FIRST_EXTENT(eh);
		u64 blocks = ext4_blocks_count(EXT4_SB(sb)->disk_super, ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_64BIT));
		u32 first = 0, last = 0;
		u64 start = 0;
		if (blocks > 0xFFFFFFFFull || eh->eh_depth != 0 || le16_to_cpu(eh->eh_entries) > 1) {
			err = -EOPNOTSUPP;
		} else if (eh->eh_entries) {
			first = le32_to_cpu(ex->ee_block);
			// An unwritten extent's raw length puts it past any direct pointer.
			u32 raw = le16_to_cpu(ex->ee_len);
			if ((u64)first + raw - 1 > 11)
				err = -EOPNOTSUPP;
			last = first + raw - 1;
			start = ext4_ext_pblock(ex);
		}
		if (!err) {
			bool any = eh->eh_entries != 0;
			clear_bit(EXTENTS_BIT, &ei->i_flag_bits);
			memset(ei->i_map_area, 0, sizeof(ei->i_map_area));
			for (u32 b = first; any && b <= last; b++)
				ei->i_map_area[b] = cpu_to_le32((u32)(start + (b - first)));
			ext4_es_remove_extent(inode, 0, EXTENT_LBLK_END);
		}
	}
	up_write(&ei->i_data_sem);
	if (!err) {
		ext4_set_aops(inode);
		err = ext4_mark_inode_dirty(handle, inode);
	}
	int stop = ext4_journal_stop(handle);
	return err ? err : stop;
}

} // extern "C"
