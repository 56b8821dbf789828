// The front end of block mapping: every translation of file blocks goes through
// ext4_map_blocks, which asks the status cache first, then the inode's own scheme (extent
// tree or block pointers) under i_data_sem, keeps the cache current and refuses results
// that point outside the volume's data. The metadata block readers and bmap sit on it.
#include <ombri/blk_types.h>
#include <ombri/blkdev.h>
#include <ombri/bug.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/ext4.h>
#include <ombri/ext4_jbd2.h>
#include <ombri/fs.h>
#include <ombri/fscrypt.h>
#include <ombri/pagemap.h>
#include <ombri/string.h>

#include "ext4_extents.h"
#include "ext4_internal.h"
#include "ext4_io.h"

namespace {

// True for the one inode the superblock names as the internal journal. When s_journal_device is
// set the journal is on another device, so the inode number in the superblock is not consulted.
bool is_journal_inode(struct inode *inode)
{
	struct super_block *sb = inode->i_sb;
	return ext4_has_compat(sb, EXT4_FEATURE_COMPAT_JOURNAL) && !EXT4_SB(sb)->disk_super->s_journal_device &&
	       inode->i_ino == le32_to_cpu(EXT4_SB(sb)->disk_super->s_journal_inode);
}

// Lookup and allocation both pass mapped results through this, so an answer from the status cache
// is tested like a fresh one. The journal's inode returns before the range test. A range that
// fails is reported on the inode and becomes -EFSCORRUPTED.
int check_map(struct inode *inode, struct ext4_map_blocks *map)
{
	if (is_journal_inode(inode))
		return 0;
	if (ext4_inode_block_valid(inode, map->m_pblk, map->m_len))
		return 0;
	__ext4_inode_error(inode, "check_block_validity", __LINE__, map->m_pblk,
			   "lblock %lu mapped to illegal pblock %llu (length %d)", (unsigned long)map->m_lblk,
			   (unsigned long long)map->m_pblk, (int)map->m_len);
	return -EFSCORRUPTED;
}

// The cache entry for what a scheme just answered.
int cache_result(struct inode *inode, struct ext4_map_blocks *map, int flags)
{
	unsigned status = (map->m_flags & EXT4_MAP_UNWRITTEN) ? EXTENT_STATUS_UNWRITTEN : EXTENT_STATUS_WRITTEN;
	// The insert below gives the whole range one status. If the cache records delayed blocks
	// inside an unwritten range, the delayed bit is therefore added to all of it, or the insert
	// would lose that fact. A DELALLOC_RESERVE request is the delayed run getting its blocks, so
	// it leaves the bit out.
	if (!(flags & EXT4_GET_BLOCKS_DELALLOC_RESERVE) && status != EXTENT_STATUS_WRITTEN) {
		struct extent_status es;
		ext4_es_find_range(inode, ext4_es_match_delayed, map->m_lblk, map->m_lblk + map->m_len - 1, &es);
		if (es.es_len)
			status |= EXTENT_STATUS_DELAYED;
	}
	return ext4_es_insert_extent(inode, map->m_lblk, map->m_len, map->m_pblk, status);
}

// A positive return counts the mapped blocks and must equal m_len, because the cache is filled by
// m_len while callers go by the return value. A mismatch is only reported; the mapping goes on.
void len_assertion(struct inode *inode, int retval, struct ext4_map_blocks *map)
{
	if (retval > 0 && (u32)retval != map->m_len) {
		ext4_warn(inode->i_sb, "ES len assertion failed for inode %lu: retval %d != map->m_len %d", inode->i_ino,
			  retval, (int)map->m_len);
		WARN_ON(1);
	}
}

// New blocks end what delayed allocation reserved for them: a delayed run's request
// consumes its reservation, any other request gives back the reservations of the
// delayed blocks it happened to cover.
void settle_reservations(struct inode *inode, struct ext4_map_blocks *map, int flags)
{
	if (flags & EXT4_GET_BLOCKS_DELALLOC_RESERVE) {
		ext4_da_update_reserve_space(inode, (int)map->m_len, 1);
		return;
	}
	int delayed = 0;
	for (u32 b = map->m_lblk, end = map->m_lblk + map->m_len; b < end;) {
		struct extent_status es;
		// Each round finds the next delayed-only run from b on and clips it to the request. For
		// blocks 100 to 109 with runs 95 to 102 and 106 to 120, the rounds count 3 and then 4, so
		// 7 reservations are released. A zero es_len means no run is left.
		ext4_es_find_range(inode, ext4_es_match_delonly, b, end - 1, &es);
		if (!es.es_len)
			break;
		u32 from = es.es_lblk > b ? es.es_lblk : b, to = es.es_lblk + es.es_len < end ? es.es_lblk + es.es_len : end;
		delayed += (int)(to - from);
		b = to;
	}
	if (delayed)
		ext4_da_release_space(inode, delayed);
}

// Zeroes freshly allocated blocks on the disk before anything can read them.
int zeroout_blocks(struct inode *inode, u32 lblk, u64 pblk, u32 len)
{
	// The zeroes of an encrypted file are its ciphertext of zeroes.
	if (ext4_encrypted_contents(inode))
		return fscrypt_zeroout_range(inode, lblk, pblk, len);
	// The block device counts 512-byte sectors: with 4096-byte blocks i_blkbits is 12 and the
	// shift 3, so block 10 starts at sector 80. GFP_NOFS keeps memory reclaim from re-entering the
	// filesystem while i_data_sem is held.
	unsigned shift = inode->i_blkbits - 9;
	int ret = blkdev_issue_zeroout(inode->i_sb->s_bdev, (sector_t)pblk << shift, (sector_t)len << shift, GFP_NOFS, 0);
	return ret > 0 ? 0 : ret;
}

// The allocation pass: the scheme maps again under the exclusive lock, with the caller's
// flags, and what it made enters the cache; new written data joins the ordered list.
int map_blocks_create(handle_t *handle, struct inode *inode, struct ext4_map_blocks *map, int flags)
{
	struct ext4_inode_info *ei = EXT4_I(inode);
	int retval;
	// The earlier lookup may have left flags behind. An old unwritten flag, for one, would make
	// cache_result record a range just converted to written as unwritten.
	map->m_flags &= ~(u32)EXT4_MAP_FLAGS;
	// No lock is held between the lookup in ext4_map_blocks and this point, so another task may
	// have mapped the range meanwhile. The scheme therefore looks again under the exclusive lock.
	down_write(&ei->i_data_sem);
	if (ext4_inode_flags(inode) & EXT4_EXTENTS_FL)
		retval = ext4_ext_map_blocks(handle, inode, map, flags);
	else
		retval = ext4_ind_map_blocks(handle, inode, map, flags);
	if (retval > 0) {
		len_assertion(inode, retval, map);
		// This comes before the cache insert and under i_data_sem, since a task that found the
		// mapping earlier could read the blocks' old contents. If zeroing fails, the range is not
		// cached.
		if ((flags & EXT4_GET_BLOCKS_ZERO) && (map->m_flags & EXT4_MAP_MAPPED) && (map->m_flags & EXT4_MAP_NEW)) {
			int err = zeroout_blocks(inode, map->m_lblk, map->m_pblk, map->m_len);
			if (err) {
				retval = err;
				goto out;
			}
		}
		if (map->m_flags & EXT4_MAP_NEW)
			settle_reservations(inode, map, flags);
		struct extent_status es;
		// A PRE_IO request whose first block is already cached as written skips the insert, which
		// would replace that status with the one just reported.
		if ((flags & EXT4_GET_BLOCKS_PRE_IO) && ext4_es_lookup_extent(inode, map->m_lblk, nullptr, &es) &&
		    ext4_es_is_written(&es))
			goto out;
		int err = cache_result(inode, map, flags);
		if (err < 0)
			retval = err;
	}
out:
	up_write(&ei->i_data_sem);
	if (retval > 0 && (map->m_flags & EXT4_MAP_MAPPED)) {
		int err = check_map(inode, map);
		if (err)
			return err;
	}
	// In ordered mode a commit must not make new blocks reachable before their data is on disk, or
	// a crash would expose old contents. Unwritten blocks read as zeroes, zeroed blocks hold
	// nothing old, and journalled data goes through the journal itself, so these need no entry.
	if (retval > 0 && (map->m_flags & EXT4_MAP_NEW) && !(map->m_flags & EXT4_MAP_UNWRITTEN) &&
	    !(flags & EXT4_GET_BLOCKS_ZERO) && !((inode->i_flags & S_NOQUOTA) && !(ext4_inode_flags(inode) & EXT4_EA_INODE_FL)) && ext4_handle_valid(handle) && ei->i_jbd_inode &&
	    (EXT4_SB(inode->i_sb)->mount_opt & EXT4_MOUNT_DATA_FLAGS) == EXT4_MOUNT_ORDERED_DATA &&
	    !ext4_should_journal_data(inode)) {
		// The casts come before the shifts: block 1048576 with 4096-byte blocks starts at byte
		// 4294967296, which a 32-bit shift would turn into 0.
		loff_t start = (loff_t)map->m_lblk << inode->i_blkbits, length = (loff_t)map->m_len << inode->i_blkbits;
		// With IO_SUBMITTED the data is already on its way, so the commit need only wait for it;
		// otherwise the commit must also start the write.
		int err = (flags & EXT4_GET_BLOCKS_IO_SUBMITTED)
				  ? jbd2_journal_inode_ranged_wait(handle, ei->i_jbd_inode, start, length)
				  : jbd2_journal_inode_ranged_write(handle, ei->i_jbd_inode, start, length);
		if (err)
			return err;
	}
	return retval;
}

} // namespace

extern "C" {

int ext4_inode_block_valid(struct inode *inode, u64 start, unsigned int count)
{
	return ext4_data_block_valid(inode->i_sb, start, count);
}

// Returns the number of blocks mapped, 0 where there is no block, or a negative error. The count
// may be smaller than asked, so callers wanting the rest call again from the next block. A
// positive count can also mean unwritten blocks; m_flags tells which.
int ext4_map_blocks(handle_t *handle, struct inode *inode, struct ext4_map_blocks *map, int flags)
{
	struct ext4_inode_info *ei = EXT4_I(inode);
	struct extent_status es;
	int retval;
	map->m_flags = 0;
	// The count is returned as an int, so a longer request would come back negative and look like
	// an error.
	if (map->m_len > 0x7FFFFFFFu)
		map->m_len = 0x7FFFFFFFu;
	if (map->m_lblk == EXTENT_LBLK_END)
		return -EFSCORRUPTED;
	if (ext4_es_lookup_extent(inode, map->m_lblk, nullptr, &es)) {
		// What is left of the cached extent from the requested block on. For an extent of 20
		// blocks at 100 stored at 5000, a request for 50 blocks at 108 gets 12 blocks starting at
		// 5008.
		u32 avail = es.es_len - (map->m_lblk - es.es_lblk);
		if (ext4_es_is_written(&es) || ext4_es_is_unwritten(&es)) {
			map->m_pblk = ext4_es_pblock(&es) + (map->m_lblk - es.es_lblk);
			map->m_flags |= ext4_es_is_written(&es) ? EXT4_MAP_MAPPED : EXT4_MAP_UNWRITTEN;
			retval = (int)(avail < map->m_len ? avail : map->m_len);
			map->m_len = (u32)retval;
		} else if (ext4_es_is_delayed(&es) || ext4_es_is_hole(&es)) {
			map->m_pblk = 0;
			map->m_len = avail < map->m_len ? avail : map->m_len;
			retval = 0;
		} else {
			BUG();
		}
		goto found;
	}
	down_read(&ei->i_data_sem);
	// Only KEEP_SIZE is passed on, so without the create flag this pass just looks up, which is
	// what lets it run under the shared lock.
	if (ext4_inode_flags(inode) & EXT4_EXTENTS_FL)
		retval = ext4_ext_map_blocks(handle, inode, map, flags & EXT4_GET_BLOCKS_KEEP_SIZE);
	else
		retval = ext4_ind_map_blocks(handle, inode, map, flags & EXT4_GET_BLOCKS_KEEP_SIZE);
	if (retval > 0) {
		len_assertion(inode, retval, map);
		int err = cache_result(inode, map, flags);
		if (err < 0)
			retval = err;
	}
	up_read(&ei->i_data_sem);
found:
	if (retval > 0 && (map->m_flags & EXT4_MAP_MAPPED)) {
		int err = check_map(inode, map);
		if (err)
			return err;
	}
	if (!(flags & EXT4_GET_BLOCKS_CREATE))
		return retval;
	// Mapped blocks satisfy a create request unless it asks to turn them into unwritten ones.
	// Unwritten blocks go on to the create pass, as they lack the MAPPED flag.
	if (retval > 0 && (map->m_flags & EXT4_MAP_MAPPED) && !(flags & EXT4_GET_BLOCKS_TO_UNWRITTEN))
		return retval;
	return map_blocks_create(handle, inode, map, flags);
}

// Returns the buffer with a reference the caller must drop, without reading it from disk. A
// missing block gives NULL on a plain lookup but -ENOSPC on a create; other failures come back as
// error pointers.
struct buffer_head *ext4_getblk(handle_t *handle, struct inode *inode, u32 block, int map_flags)
{
	struct ext4_map_blocks map;
	bool create = map_flags & EXT4_GET_BLOCKS_CREATE;
	BUG_ON(create && !handle);
	map.m_lblk = block;
	map.m_len = 1;
	int err = ext4_map_blocks(handle, inode, &map, map_flags);
	if (err == 0)
		return create ? (struct buffer_head *)ERR_PTR(-ENOSPC) : nullptr;
	if (err < 0)
		return (struct buffer_head *)ERR_PTR(err);
	struct buffer_head *bh = __getblk_gfp(inode->i_sb->s_bdev, map.m_pblk, (unsigned)inode->i_sb->s_blocksize,
					      __GFP_MOVABLE | GFP_NOFS);
	if (!bh)
		return (struct buffer_head *)ERR_PTR(-ENOMEM);
	if (map.m_flags & EXT4_MAP_NEW) {
		BUG_ON(!create || !handle);
		// Under the buffer lock the journal learns of the new block before its contents change. A
		// buffer that is already up to date is not wiped.
		lock_buffer(bh);
		err = ext4_journal_get_create_access(handle, bh);
		if (err) {
			unlock_buffer(bh);
			brelse(bh);
			return (struct buffer_head *)ERR_PTR(err);
		}
		if (!buffer_uptodate(bh)) {
			memset(bh->b_data, 0, inode->i_sb->s_blocksize);
			set_buffer_uptodate(bh);
		}
		unlock_buffer(bh);
		err = __ext4_handle_dirty_metadata("ext4_getblk", __LINE__, handle, inode, bh);
		if (err) {
			brelse(bh);
			return (struct buffer_head *)ERR_PTR(err);
		}
	}
	return bh;
}

struct buffer_head *ext4_read_block(handle_t *handle, struct inode *inode, u32 block, int map_flags)
{
	struct buffer_head *bh = ext4_getblk(handle, inode, block, map_flags);
	if (IS_ERR_OR_NULL(bh))
		return bh;
	if (buffer_uptodate(bh))
		return bh;
	// After a failed write the memory copy is newer than the disk's. Reading the block again would
	// overwrite it with old contents, so the buffer is declared up to date instead.
	if (buffer_write_io_error(bh)) {
		set_buffer_uptodate(bh);
		return bh;
	}
	lock_buffer(bh);
	// Another task may have finished reading the block while this one waited for the lock.
	if (buffer_uptodate(bh)) {
		unlock_buffer(bh);
		return bh;
	}
	// end_buffer_read_sync drops a reference on completion, so this extra one keeps the caller's
	// own alive.
	get_bh(bh);
	bh->b_end_io = end_buffer_read_sync;
	submit_bh(REQ_OP_READ, REQ_META | REQ_PRIO, bh);
	wait_on_buffer(bh);
	if (buffer_uptodate(bh))
		return bh;
	brelse(bh);
	return (struct buffer_head *)ERR_PTR(-EIO);
}

// Maps a buffer of the page cache or of bmap: as many blocks as the buffer holds.
static int get_block_common(struct inode *inode, sector_t iblock, struct buffer_head *bh, int flags)
{
	if (ext4_inode_flags(inode) & EXT4_INLINE_DATA_FL)
		return -ERANGE;
	struct ext4_map_blocks map;
	map.m_lblk = (u32)iblock;
	map.m_len = (u32)(bh->b_size >> inode->i_blkbits);
	int ret = ext4_map_blocks(journal_current_handle(), inode, &map, flags);
	if (ret > 0) {
		map_bh(bh, inode->i_sb, map.m_pblk);
		// map_bh has just set the mapped bit. Replacing all mapping bits with m_flags clears it
		// again for an unwritten range.
		bh->b_state = (bh->b_state & ~(unsigned long)EXT4_MAP_FLAGS) | map.m_flags;
		bh->b_size = (size_t)ret << inode->i_blkbits;
		ret = 0;
	} else if (ret == 0) {
		// For a gap the buffer stays unmapped, and its size tells the caller how far the gap is
		// known to reach.
		bh->b_size = (size_t)map.m_len << inode->i_blkbits;
	}
	return ret;
}

int ext4_get_block_create(struct inode *inode, sector_t iblock, struct buffer_head *bh, int create)
{
	return get_block_common(inode, iblock, bh, create ? EXT4_GET_BLOCKS_CREATE : 0);
}

sector_t ext4_bmap(struct address_space *mapping, sector_t block)
{
	struct inode *inode = mapping->host;
	if (ext4_inode_flags(inode) & EXT4_INLINE_DATA_FL)
		return 0;
	// Delayed blocks have no number until writeback gives them one.
	if (mapping_tagged(mapping, PAGECACHE_TAG_DIRTY))
		filemap_write_and_wait(mapping);
	// Journalled data may not be in its blocks yet: the journal is flushed into them.
	journal_t *journal = EXT4_SB(inode->i_sb)->journal;
	if (journal && ext4_test_inode_state(inode, EXT4_STATE_DATA_JOURNALLED)) {
		ext4_clear_inode_state(inode, EXT4_STATE_DATA_JOURNALLED);
		// New handles are held off while the journal is flushed, so it can be emptied without more
		// updates arriving.
		jbd2_journal_lock_updates(journal);
		int err = jbd2_journal_flush(journal);
		jbd2_journal_unlock_updates(journal);
		if (err)
			return 0;
	}
	return generic_block_bmap(mapping, block, ext4_get_block_create);
}

} // extern "C"
