// Files without extents: twelve direct block numbers in the inode, then single-, double-
// and triple-indirect blocks of block numbers. A zero number is a hole below it.
#include <ombri/bug.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/ext4.h>

#include "ext4_extents.h"
#include "ext4_internal.h"
#include "mballoc.h"
#include <ombri/ext4_jbd2.h>
#include <ombri/string.h>
#include <trace/events/ext4.h>

namespace {

constexpr int kDirect = 12, kSingle = 12, kDouble = 13, kTriple = 14;

struct ind_chain_link {
	__le32 *p;
	u32 key;
	struct buffer_head *bh;
};

// The slots leading to `block` (offsets[0] in the inode, then one per indirect level) and
// the count after the last one in its own block (the boundary); 0 levels when past the end.
int block_to_path(struct inode *inode, u32 block, int offsets[4], int *boundary)
{
	unsigned bits = (unsigned)EXT4_SB(inode->i_sb)->addr_per_block_bits;
	u64 per = 1ull << bits, rest = block;
	int n = 0, final;
	if (rest < kDirect) {
		offsets[n++] = (int)rest;
		final = kDirect;
	} else if ((rest -= kDirect) < per) {
		offsets[n++] = kSingle;
		offsets[n++] = (int)rest;
		final = (int)per;
	} else if ((rest -= per) < per * per) {
		offsets[n++] = kDouble;
		offsets[n++] = (int)(rest >> bits);
		offsets[n++] = (int)(rest & (per - 1));
		final = (int)per;
	} else if ((rest -= per * per) >> (bits * 2) < per) {
		offsets[n++] = kTriple;
		offsets[n++] = (int)(rest >> (bits * 2));
		offsets[n++] = (int)((rest >> bits) & (per - 1));
		offsets[n++] = (int)(rest & (per - 1));
		final = (int)per;
	} else {
		ext4_warn(inode->i_sb, "block %lu > max in inode %lu", (unsigned long)block, inode->i_ino);
		return 0;
	}
	if (boundary)
		*boundary = final - 1 - offsets[n - 1];
	return n;
}

void add_chain(struct ind_chain_link *p, struct buffer_head *bh, __le32 *v)
{
	p->key = le32_to_cpu(*v);
	p->p = v;
	p->bh = bh;
}

// Every pointer of an indirect block is checked once per buffer.
bool ind_block_valid(struct inode *inode, struct buffer_head *bh)
{
	if (buffer_verified(bh))
		return true;
	const __le32 *p = (const __le32 *)bh->b_data;
	for (unsigned i = 0; i < inode->i_sb->s_blocksize / 4; i++) {
		u32 b = le32_to_cpu(p[i]);
		if (b && !ext4_inode_block_valid(inode, b, 1))
			return false;
	}
	set_buffer_verified(bh);
	return true;
}

// Follows the chain; null when it is whole, else the link where it stops (with *err set
// for a read or corruption failure).
struct ind_chain_link *get_branch(struct inode *inode, int depth, const int *offsets, struct ind_chain_link chain[4],
				  int *err)
{
	struct super_block *sb = inode->i_sb;
	struct ind_chain_link *p = chain;
	*err = 0;
	add_chain(chain, nullptr, EXT4_I(inode)->i_map_area + *offsets);
	if (!p->key)
		return p;
	u64 total = ext4_blocks_count(EXT4_SB(sb)->disk_super, ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_64BIT));
	while (--depth) {
		if (p->key >= total) {
			*err = -EFSCORRUPTED;
			return p;
		}
		struct buffer_head *bh = __getblk_gfp(sb->s_bdev, p->key, (unsigned)sb->s_blocksize, __GFP_MOVABLE | GFP_NOFS);
		if (!bh) {
			*err = -ENOMEM;
			return p;
		}
		if (!bh_uptodate_or_lock(bh) && bh_submit_read(bh) < 0) {
			brelse(bh);
			*err = -EIO;
			return p;
		}
		if (!ind_block_valid(inode, bh)) {
			__ext4_inode_error(inode, "ext4_get_branch", __LINE__, p->key,
					   "invalid indirect mapped block %lu (level %d)", (unsigned long)p->key, (int)(p - chain) + 1);
			brelse(bh);
			*err = -EFSCORRUPTED;
			return p;
		}
		add_chain(++p, bh, (__le32 *)bh->b_data + *++offsets);
		if (!p->key)
			return p;
	}
	return nullptr;
}

void release_chain(struct ind_chain_link *chain, struct ind_chain_link *last)
{
	for (struct ind_chain_link *p = chain + 1; p <= last; p++)
		brelse(p->bh);
}

// The nearest block before the missing slot in its block (or the inode), else the block
// holding it, else the inode's goal.
u64 ind_goal(struct inode *inode, struct ind_chain_link *chain, struct ind_chain_link *partial)
{
	__le32 *start = partial->bh ? (__le32 *)partial->bh->b_data : EXT4_I(inode)->i_map_area;
	for (__le32 *p = partial->p - 1; p >= start; p--)
		if (*p)
			return le32_to_cpu(*p);
	if (partial->bh)
		return partial->bh->b_blocknr;
	return ext4_inode_goal_block(inode);
}

// Allocates the missing indirect blocks and the data blocks below them, then links the
// new branch into the slot where the chain stopped. The blocks made, or a negative errno.
int alloc_and_splice(handle_t *handle, struct inode *inode, struct ext4_map_blocks *map, int flags, int depth,
		     const int *offsets, struct ind_chain_link *chain, struct ind_chain_link *partial, int boundary)
{
	struct super_block *sb = inode->i_sb;
	int indirect = depth - (int)(partial - chain) - 1;
	u32 want;
	if (indirect > 0) {
		want = map->m_len < (u32)boundary + 1 ? map->m_len : (u32)boundary + 1;
	} else {
		u32 lim = map->m_len < (u32)boundary + 1 ? map->m_len : (u32)boundary + 1;
		want = 0;
		while (want < lim && !partial->p[want])
			want++;
	}
	if (want == 0)
		want = 1;
	u64 goal = ind_goal(inode, chain, partial);
	unsigned mb_flags = (flags & EXT4_GET_BLOCKS_DELALLOC_RESERVE) ? EXT4_MB_DELALLOC_RESERVED : 0;
	u64 ind_blocks[4] = {};
	struct buffer_head *ind_bh[4] = {};
	int err = 0, made = 0;
	for (; made < indirect; made++) {
		ind_blocks[made] = ext4_new_meta_blocks(handle, inode, goal, mb_flags, nullptr, &err);
		if (!ind_blocks[made])
			goto fail;
		goal = ind_blocks[made] + 1;
	}
	{
		struct ext4_allocation_request ar = {};
		ar.inode = inode;
		ar.goal = goal;
		ar.len = want;
		ar.logical = map->m_lblk;
		if (S_ISREG(inode->i_mode))
			ar.flags = EXT4_MB_HINT_DATA;
		if (flags & EXT4_GET_BLOCKS_DELALLOC_RESERVE)
			ar.flags |= EXT4_MB_DELALLOC_RESERVED;
		if (flags & EXT4_GET_BLOCKS_METADATA_NOFAIL)
			ar.flags |= EXT4_MB_USE_RESERVED;
		u64 data = ext4_mb_allocate_blocks(handle, &ar, &err);
		if (!data)
			goto fail;
		u32 got = ar.len;
		// Each new indirect block names the next level; the lowest names the data run.
		for (int i = 0; i < indirect; i++) {
			struct buffer_head *bh = sb_getblk(sb, ind_blocks[i]);
			if (!bh) {
				err = -ENOMEM;
				ext4_free_blocks(handle, inode, nullptr, data, got, 0);
				goto fail;
			}
			ind_bh[i] = bh;
			lock_buffer(bh);
			err = ext4_journal_get_create_access(handle, bh);
			if (err) {
				unlock_buffer(bh);
				ext4_free_blocks(handle, inode, nullptr, data, got, 0);
				goto fail;
			}
			memset(bh->b_data, 0, sb->s_blocksize);
			__le32 *slot = (__le32 *)bh->b_data + offsets[(partial - chain) + 1 + i];
			if (i + 1 < indirect) {
				*slot = cpu_to_le32((u32)ind_blocks[i + 1]);
			} else {
				for (u32 j = 0; j < got; j++)
					slot[j] = cpu_to_le32((u32)(data + j));
			}
			set_buffer_uptodate(bh);
			set_buffer_verified(bh);
			unlock_buffer(bh);
			err = ext4_handle_dirty_metadata(handle, inode, bh);
			if (err) {
				ext4_free_blocks(handle, inode, nullptr, data, got, 0);
				goto fail;
			}
		}
		// Splice: the top of the new branch, or the data run, goes into the slot.
		if (partial->bh) {
			err = ext4_journal_get_write_access(handle, partial->bh);
			if (err) {
				ext4_free_blocks(handle, inode, nullptr, data, got, 0);
				goto fail;
			}
		}
		if (indirect > 0) {
			*partial->p = cpu_to_le32((u32)ind_blocks[0]);
		} else {
			for (u32 j = 0; j < got; j++)
				partial->p[j] = cpu_to_le32((u32)(data + j));
		}
		if (partial->bh) {
			clear_buffer_verified(partial->bh);
			err = ext4_handle_dirty_metadata(handle, inode, partial->bh);
		} else {
			err = ext4_mark_inode_dirty(handle, inode);
		}
		for (int i = 0; i < indirect; i++)
			brelse(ind_bh[i]);
		if (err)
			return err;
		map->m_flags |= EXT4_MAP_NEW | EXT4_MAP_MAPPED;
		map->m_pblk = data;
		map->m_len = got;
		if (got > (u32)boundary)
			map->m_flags |= EXT4_MAP_BOUNDARY;
		if (ext4_handle_valid(handle)) {
			EXT4_I(inode)->i_fsync_tid = handle->h_transaction->t_tid;
			EXT4_I(inode)->i_fdatasync_tid = handle->h_transaction->t_tid;
		}
		return (int)got;
	}
fail:
	for (int i = 0; i < indirect; i++) {
		if (ind_bh[i]) {
			ext4_forget(handle, 1, inode, ind_bh[i], ind_blocks[i]);
			ind_bh[i] = nullptr;
		}
		if (ind_blocks[i])
			ext4_free_blocks(handle, inode, nullptr, ind_blocks[i], 1, EXT4_FREE_BLOCKS_METADATA);
	}
	return err;
}

} // namespace

extern "C" {

static int ind_map_blocks(handle_t *handle, struct inode *inode, struct ext4_map_blocks *map, int flags)
{
	BUG_ON(ext4_inode_flags(inode) & EXT4_EXTENTS_FL);
	int offsets[4], boundary = 0, err = 0;
	struct ind_chain_link chain[4] = {};
	int depth = block_to_path(inode, map->m_lblk, offsets, &boundary);
	if (depth == 0)
		return 0;
	struct ind_chain_link *partial = get_branch(inode, depth, offsets, chain, &err);
	int count = 0;
	if (!partial) {
		u64 first = chain[depth - 1].key;
		count = 1;
		while (count < (int)map->m_len && count <= boundary) {
			u32 next = le32_to_cpu(*(chain[depth - 1].p + count));
			if (next != first + count)
				break;
			count++;
		}
		map->m_flags |= EXT4_MAP_MAPPED;
		map->m_pblk = first;
		map->m_len = (u32)count;
		if (count > boundary)
			map->m_flags |= EXT4_MAP_BOUNDARY;
		release_chain(chain, &chain[depth - 1]);
		return count;
	}
	if (err) {
		release_chain(chain, partial);
		return err;
	}
	if (!(flags & EXT4_GET_BLOCKS_CREATE)) {
		// The hole spans every slot under the missing pointer from this block on.
		unsigned bits = (unsigned)EXT4_SB(inode->i_sb)->addr_per_block_bits;
		u64 per = 1ull << bits, hole = 0;
		for (int i = (int)(partial - chain) + 1; i < depth; i++)
			hole = hole * per + (per - (u64)offsets[i] - 1);
		hole += 1;
		if (hole < map->m_len)
			map->m_len = (u32)hole;
		map->m_pblk = 0;
		release_chain(chain, partial);
		return 0;
	}
	if (err == -EIO) {
		release_chain(chain, partial);
		return err;
	}
	if (ext4_has_ro_compat(inode->i_sb, EXT4_FEATURE_RO_COMPAT_BIGALLOC)) {
		ext4_inode_error(inode, "Can't allocate blocks for non-extent mapped inodes with bigalloc");
		release_chain(chain, partial);
		return -EFSCORRUPTED;
	}
	count = alloc_and_splice(handle, inode, map, flags, depth, offsets, chain, partial, boundary);
	release_chain(chain, partial);
	return count;
}

// The mapping as the trace shows it: the request, then what was found or made.
int ext4_ind_map_blocks(handle_t *handle, struct inode *inode, struct ext4_map_blocks *map, int flags)
{
	trace_ext4_ind_map_blocks_enter(inode, map->m_lblk, map->m_len, (unsigned)flags);
	int ret = ind_map_blocks(handle, inode, map, flags);
	trace_ext4_ind_map_blocks_exit(inode, (unsigned)flags, map->m_pblk, map->m_lblk, map->m_len, map->m_flags, ret);
	return ret;
}

int ext4_ind_check_inode(struct inode *inode, const char *function, unsigned int line)
{
	const __le32 *map = EXT4_I(inode)->i_map_area;
	for (unsigned i = 0; i < 15; i++) {
		u64 b = le32_to_cpu(map[i]);
		if (b && !ext4_inode_block_valid(inode, b, 1)) {
			__ext4_inode_error(inode, function, line, b, "invalid block reference %llu (length %u)",
					   (unsigned long long)b, 1u);
			return -EFSCORRUPTED;
		}
	}
	return 0;
}

} // extern "C"
