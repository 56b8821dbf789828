// Range operations on extent-mapped files: fallocate with its modes (preallocation with or
// without keeping the size, punching holes, collapsing and inserting ranges, zeroing
// ranges), the shifting of extents that collapse and insert rely on, and the reports of a
// file's mapping (FIEMAP and the status-cache report).
#include <ombri/bug.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/ext4.h>
#include <ombri/ext4_jbd2.h>
#include <ombri/fiemap.h>
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/mm.h>
#include <ombri/page_alloc.h>
#include <ombri/pagemap.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/string.h>
#include <uapi/ombri/ext4.h>
#include <uapi/ombri/falloc.h>
#include <uapi/ombri/fcntl.h>
#include <uapi/ombri/fs.h>
#include <trace/events/ext4.h>

#include "ext4_extents.h"
#include "ext4_internal.h"
#include "ext4_io.h"
#include "mballoc.h"
#include "xattr.h"

// Changes which blocks back a byte range of a file and keeps page cache, status cache, file size
// and journal in step. ext4_file_fallocate checks a request, converts inline data and passes the
// special modes to their handlers; plain preallocation runs in the function itself. The work is
// done under the inode lock, after waiting for direct I/O and writing back dirty pages; i_mmap_sem
// nests inside that lock, and i_data_sem inside both while extents shift. Collapse and insert
// share ext4_ext_shift_extents, which walks the tree one leaf at a time, while preallocation and
// zeroing share ext4_alloc_file_blocks.
extern "C" int ext4_get_block_create(struct inode *inode, sector_t iblock, struct buffer_head *bh, int create);

namespace {

constexpr int SHIFT_LEFT = EXT4_SHIFT_LEFT;
constexpr int SHIFT_RIGHT = EXT4_SHIFT_RIGHT;
constexpr u32 EOFBLOCKS_BIT = 22; /* FS_EOFBLOCKS_FL */
constexpr int FALLOC_SUPPORTED = FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE | FALLOC_FL_COLLAPSE_RANGE |
				 FALLOC_FL_ZERO_RANGE | FALLOC_FL_INSERT_RANGE;
// Pins the flag values the mask is built from: 0x01 | 0x02 | 0x08 | 0x10 | 0x20 gives 0x3B, with
// 0x04 left out, so that mode bit is refused.
static_assert(FALLOC_SUPPORTED == 0x3B);

bool is_extent_mapped(struct inode *inode) { return ext4_inode_flags(inode) & EXT4_EXTENTS_FL; }

// Notes the handle's transaction id as the one a later sync of this inode must wait for. It has to
// run before ext4_journal_stop, while the handle still points at its transaction.
void record_sync(handle_t *handle, struct inode *inode)
{
	if (ext4_handle_valid(handle) && handle->h_transaction) {
		EXT4_I(inode)->i_fsync_tid = handle->h_transaction->t_tid;
		EXT4_I(inode)->i_fdatasync_tid = handle->h_transaction->t_tid;
	}
}

// Credits grow with the tree, since a change in a leaf can reach the index blocks above it: depth
// 0 gives 10, depth 2 gives 14.
int range_credits(struct inode *inode) { return (int)ext_depth(inode) * 2 + 10; }

// Zeroes [from, from + length) of one block through the page cache, when the block holds
// written data (a hole or an unwritten block reads as zeroes already).
int zero_block_part(struct inode *inode, loff_t from, unsigned length)
{
	if (!length)
		return 0;
	if (ext4_encrypted_contents(inode))
		return ext4_encrypted_zero_range(inode, from, length);
	struct address_space *mapping = inode->i_mapping;
	pgoff_t index = (pgoff_t)(from >> PAGE_SHIFT);
	unsigned offset = (unsigned)(from & (PAGE_SIZE - 1));
	unsigned blocksize = i_blocksize(inode);
	sector_t iblock = (sector_t)index << (PAGE_SHIFT - inode->i_blkbits);
	struct page *page = grab_cache_page(mapping, index);
	if (!page)
		return -ENOMEM;
	if (!page_has_buffers(page))
		create_empty_buffers(page, blocksize, 0);
	struct buffer_head *bh = page_buffers(page);
	// Walks the page's buffer ring to the block holding offset. With 1024-byte blocks and offset
	// 2500, pos goes 1024, 2048, 3072, so bh and iblock advance by two. Only this one buffer is
	// handled, so the caller must keep the range inside a single block.
	unsigned pos = blocksize;
	while (offset >= pos) {
		bh = bh->b_this_page;
		iblock++;
		pos += blocksize;
	}
	int err = 0;
	// Looks the block up with create 0, so zeroing never allocates: a hole stays unmapped and is
	// left alone, with err still 0.
	if (!buffer_mapped(bh)) {
		err = ext4_get_block_create(inode, iblock, bh, 0);
		if (err || !buffer_mapped(bh))
			goto unlock;
	}
	if (buffer_unwritten(bh))
		goto unlock;
	// An uptodate page already holds the block's contents, so the buffer can be marked uptodate
	// without a read. Otherwise the block is read first, because the bytes outside the zeroed part
	// must survive when the buffer is written back.
	if (PageUptodate(page))
		set_buffer_uptodate(bh);
	if (!buffer_uptodate(bh)) {
		ll_rw_block(REQ_OP_READ, 0, 1, &bh);
		wait_on_buffer(bh);
		if (!buffer_uptodate(bh)) {
			err = -EIO;
			goto unlock;
		}
	}
	memset((char *)page_address(page) + offset, 0, length);
	mark_buffer_dirty(bh);
unlock:
	unlock_page(page);
	put_page(page);
	return err;
}

// Zeroes the parts of the first and last blocks of [offset, offset + len) that the range
// covers only in part.
int zero_partial_blocks(struct inode *inode, loff_t offset, loff_t len)
{
	loff_t bs = i_blocksize(inode);
	loff_t end = offset + len;
	// First block boundary past offset. With 4096-byte blocks, offset 5000 and len 10000, head_end
	// is 8192 and end is 15000: bytes 5000 to 8191 and 12288 to 14999 are zeroed here, and the
	// whole block between them is left to the caller.
	loff_t head_end = (offset | (bs - 1)) + 1;
	// The range lies within one block, so a single call covers it; treating head and tail apart
	// would zero bytes outside the range. A range that is exactly one whole block is not partial
	// and needs nothing.
	if (head_end >= end)
		return (offset & (bs - 1)) || (end & (bs - 1)) ? zero_block_part(inode, offset, (unsigned)(end - offset)) : 0;
	int err = 0;
	if (offset & (bs - 1))
		err = zero_block_part(inode, offset, (unsigned)(head_end - offset));
	if (!err && (end & (bs - 1)))
		err = zero_block_part(inode, end & ~(bs - 1), (unsigned)(end & (bs - 1)));
	return err;
}

// Room in the handle before a leaf is changed: extended to the write-page credits, or the
// transaction restarted.
int access_path(handle_t *handle, struct inode *inode, struct extent_path_level *p)
{
	if (ext4_handle_valid(handle) && handle->h_buffer_credits < 7) {
		int need = range_credits(inode) + 3;
		if (jbd2_journal_extend(handle, need)) {
			// A restart ends the current transaction and goes on in another, so the inode changes
			// made so far are logged before it. Callers therefore cannot count on a whole shift
			// being in one transaction.
			int err = ext4_mark_inode_dirty(handle, inode);
			if (err)
				return err;
			err = jbd2_journal_restart(handle, need);
			if (err)
				return err;
		}
	}
	return ext4_ext_get_access(handle, inode, p);
}

bool can_merge(const struct ext4_extent *a, const struct ext4_extent *b)
{
	if (ext4_ext_is_unwritten(a) != ext4_ext_is_unwritten(b))
		return false;
	unsigned la = ext4_ext_get_actual_len(a), lb = ext4_ext_get_actual_len(b);
	// The longest allowed extent depends on the written state, so the limit is taken from the
	// state both extents share. They must also touch both logically and physically.
	unsigned max = ext4_ext_is_unwritten(a) ? EXTENT_MAX_UNWRITTEN_LEN : EXTENT_MAX_WRITTEN_LEN;
	return le32_to_cpu(a->ee_block) + la == le32_to_cpu(b->ee_block) && la + lb <= max &&
	       ext4_ext_pblock(a) + la == ext4_ext_pblock(b);
}

// Folds b into a (a precedes b in the leaf) and removes b.
void merge_into(struct ext4_extent_header *eh, struct ext4_extent *a, struct ext4_extent *b)
{
	// The state is kept in ee_len together with the length, so it is read before the sum is stored
	// and set again afterwards.
	bool unwritten = ext4_ext_is_unwritten(a);
	a->ee_len = cpu_to_le16((u16)(ext4_ext_get_actual_len(a) + ext4_ext_get_actual_len(b)));
	if (unwritten)
		ext4_ext_mark_unwritten(a);
	struct ext4_extent *last = EXT_LAST_EXTENT(eh);
	if (b < last)
		memmove(b, b + 1, (size_t)(last - b) * sizeof(*b));
	memset(last, 0, sizeof(*last));
	le16_add_cpu(&eh->eh_entries, -1);
}

// Moves the extents of one leaf from the path's extent on by shift blocks, and the keys
// above when the leaf's first extent moved.
int shift_path_extents(handle_t *handle, struct inode *inode, struct extent_path_level *path, u32 shift,
		       int direction)
{
	int depth = path[0].p_level;
	struct extent_path_level *lp = &path[depth];
	struct ext4_extent_header *eh = lp->p_hdr;
	struct ext4_extent *from = lp->p_ext;
	int err = access_path(handle, inode, lp);
	if (err)
		return err;
	// Taken before the loops, as merging changes the entry count. The index keys above the leaf
	// repeat its first block number, so they need correcting only when that extent moves.
	bool first_moved = from == EXT_FIRST_EXTENT(eh);
	if (direction == SHIFT_LEFT) {
		// Moving left goes in ascending order, so each extent moves into room already cleared by
		// the one before it. The first one moved may also merge with an unmoved extent to its
		// left.
		for (struct ext4_extent *ex = from; ex <= EXT_LAST_EXTENT(eh); ex++) {
			ex->ee_block = cpu_to_le32(le32_to_cpu(ex->ee_block) - shift);
			if (ex > EXT_FIRST_EXTENT(eh) && can_merge(ex - 1, ex)) {
				merge_into(eh, ex - 1, ex);
				// The merge slid the following entry into this slot; stepping back lets the loop's
				// increment land on it instead of skipping it.
				ex--;
			}
		}
	} else {
		// Moving right goes from the last extent down, so keys stay in order throughout. A merge
		// takes in only the right-hand neighbour, which has already moved.
		for (struct ext4_extent *ex = EXT_LAST_EXTENT(eh); ex >= from; ex--) {
			ex->ee_block = cpu_to_le32(le32_to_cpu(ex->ee_block) + shift);
			if (ex < EXT_LAST_EXTENT(eh) && can_merge(ex, ex + 1))
				merge_into(eh, ex, ex + 1);
		}
	}
	err = ext4_ext_mark_dirty(handle, inode, lp);
	if (err || !first_moved)
		return err;
	lp->p_ext = EXT_FIRST_EXTENT(eh);
	return ext4_ext_correct_indexes(handle, inode, path);
}

// Under the inode lock: the mapping flags of a preallocating request and the size it sets
// (0 when the size stays).
int prealloc_setup(struct inode *inode, int mode, loff_t offset, loff_t len, int *flags, loff_t *new_size)
{
	*flags = EXT4_GET_BLOCKS_CREATE | EXT4_GET_BLOCKS_UNWRIT_EXT;
	if (mode & FALLOC_FL_KEEP_SIZE)
		*flags |= EXT4_GET_BLOCKS_KEEP_SIZE;
	*new_size = 0;
	if (!is_extent_mapped(inode))
		return -EOPNOTSUPP;
	// Both sizes are compared because the on-disk size can lag behind i_size. The new size is only
	// reported here; ext4_alloc_file_blocks raises the sizes as blocks are mapped.
	if (!(mode & FALLOC_FL_KEEP_SIZE) &&
	    (offset + len > inode->i_size || offset + len > EXT4_I(inode)->i_size_on_disk)) {
		*new_size = offset + len;
		return inode_newsize_ok(inode, *new_size);
	}
	return 0;
}

} // namespace

extern "C" {

// Tells whether the extents from start on can move by shift blocks, without changing the tree.
// Returns 0 with the start of the file's last extent in *stop, 1 when there are no extents (*stop
// is then not set), or a negative error.
int ext4_ext_shift_check(struct inode *inode, u32 start, u32 shift, int direction, u32 *stop)
{
	struct extent_path_level *path = ext4_find_extent(inode, EXTENT_LBLK_END - 1, nullptr, EXTENT_READ_NO_CACHE);
	if (IS_ERR(path))
		return (int)PTR_ERR(path);
	struct ext4_extent *last = path[path[0].p_level].p_ext;
	if (!last) {
		ext4_free_ext_path(path);
		return 1;
	}
	*stop = le32_to_cpu(last->ee_block);
	u32 last_end = *stop + ext4_ext_get_actual_len(last);
	int err = 0;
	if (direction == SHIFT_LEFT) {
		u32 ex_start = 0, ex_end = 0;
		if (start > 0) {
			path = ext4_find_extent(inode, start - 1, &path, EXTENT_READ_NO_CACHE);
			if (IS_ERR(path))
				return (int)PTR_ERR(path);
			struct ext4_extent *ex = path[path[0].p_level].p_ext;
			if (ex && le32_to_cpu(ex->ee_block) <= start - 1) {
				ex_start = le32_to_cpu(ex->ee_block);
				ex_end = ex_start + ext4_ext_get_actual_len(ex);
			}
		}
		// A left shift must fit in the gap before start. With an extent on blocks 80 to 89 and
		// start 100, ex_end is 90 and the gap 10: a shift of 10 passes, 11 is refused. At start 0
		// there is no room, so any nonzero shift is refused.
		if ((start == ex_start && shift > ex_start) || ex_end > start || shift > start - ex_end)
			err = -EINVAL;
	} else if ((u64)shift > 0xFFFFFFFFull - last_end) {
		// The end of the last extent, once moved, must still fit in 32 bits; comparing in 64 bits
		// against the remaining room keeps the test itself from wrapping.
		err = -EINVAL;
	}
	ext4_free_ext_path(path);
	return err;
}

// Moves the extents from start on by shift blocks. The callers here hold i_data_sem for writing
// and have cleared the status cache from the range on, as its entries are keyed by the old block
// numbers. A file without extents, or with none at or after start, is a success with nothing
// moved.
int ext4_ext_shift_extents(struct inode *inode, handle_t *handle, u32 start, u32 shift, int direction)
{
	u32 stop = 0;
	int err = ext4_ext_shift_check(inode, start, shift, direction, &stop);
	if (err)
		return err < 0 ? err : 0;
	struct extent_path_level *path = nullptr;
	int depth;
	// A left shift walks from start upwards, a right shift from the last extent downwards, so a
	// leaf always moves into space that is already free.
	u32 iterator = direction == SHIFT_LEFT ? start : stop;
	// Each round handles one leaf; more rounds than blocks is a broken tree.
	for (u64 rounds = 0; !err && start <= stop; rounds++) {
		if (rounds > 0xFFFFFFFFull) {
			err = -EFSCORRUPTED;
			break;
		}
		path = ext4_find_extent(inode, iterator, &path, EXTENT_READ_NO_CACHE);
		if (IS_ERR(path))
			return (int)PTR_ERR(path);
		depth = path[0].p_level;
		struct extent_path_level *lp = &path[depth];
		struct ext4_extent *ex = lp->p_ext;
		if (!ex) {
			ext4_inode_error(inode, "unexpected hole at %lu", (unsigned long)iterator);
			err = -EFSCORRUPTED;
			break;
		}
		struct ext4_extent_header *eh = lp->p_hdr;
		bool final_round = false;
		if (direction == SHIFT_LEFT) {
			if (iterator > le32_to_cpu(ex->ee_block)) {
				// The extent found ends before the range: the next one is the first to move.
				if (ex < EXT_LAST_EXTENT(eh)) {
					lp->p_ext = ex + 1;
				} else {
					// The extent found is the last of its leaf and lies before the iterator, so
					// the lookup is repeated at the next mapped block. That block must be larger,
					// or the walk would not advance.
					u32 next = ext4_ext_next_mapped_block(path);
					if (next == EXTENT_LBLK_END || next <= iterator)
						break;
					iterator = next;
					continue;
				}
			}
			struct ext4_extent *le = EXT_LAST_EXTENT(eh);
			// Taken before the leaf moves. The next leaf still has its old keys, so the walk
			// continues from the old end of this one.
			u32 past = le32_to_cpu(le->ee_block) + ext4_ext_get_actual_len(le);
			if (le32_to_cpu(le->ee_block) >= stop)
				final_round = true;
			iterator = past;
		} else {
			struct ext4_extent *first = EXT_FIRST_EXTENT(eh);
			// Also read before the move: the next round looks one block below this leaf's old
			// start. Block 0 ends the walk, since subtracting one would wrap.
			u32 first_start = le32_to_cpu(first->ee_block);
			if (first_start == 0 || first_start <= start)
				final_round = true;
			else
				iterator = first_start - 1;
			// In the leaf that straddles start, the extents before it stay where they are.
			struct ext4_extent *from = first;
			while (from <= EXT_LAST_EXTENT(eh) && le32_to_cpu(from->ee_block) < start)
				from++;
			if (from > EXT_LAST_EXTENT(eh))
				break;
			lp->p_ext = from;
		}
		err = shift_path_extents(handle, inode, path, shift, direction);
		if (final_round)
			break;
	}
	ext4_free_ext_path(path);
	return err;
}

// Maps count blocks from first in chunks, each under its own handle. Blocks mapped before an error
// stay mapped, and first and count always describe what is left.
int ext4_alloc_file_blocks(struct file *file, u32 first, u32 count, loff_t new_size, int flags)
{
	struct inode *inode = file_inode(file);
	// prealloc_setup has already refused other files under the same inode lock.
	BUG_ON(!is_extent_mapped(inode));
	flags = ext4_prealloc_map_flags(count, flags);
	int ret = 0, ret2 = 0, retries = 0;
	unsigned bits = inode->i_blkbits;
retry:
	while (count) {
		struct ext4_map_blocks map;
		map.m_lblk = first;
		map.m_len = count > EXTENT_MAX_UNWRITTEN_LEN ? EXTENT_MAX_UNWRITTEN_LEN : count;
		int credits = ext4_chunk_credits(inode, (int)map.m_len, 1);
		handle_t *handle = ext4_journal_start(inode, EXT4_HT_MAP_BLOCKS, credits);
		if (IS_ERR(handle)) {
			ret = (int)PTR_ERR(handle);
			break;
		}
		ret = ext4_map_blocks(handle, inode, &map, flags);
		// Mapping zero blocks is turned into an error, since the loop would otherwise repeat
		// without progress.
		if (ret <= 0) {
			ext4_mark_inode_dirty(handle, inode);
			ret2 = ext4_journal_stop(handle);
			if (ret == 0)
				ret = -EIO;
			break;
		}
		first += (u32)ret;
		count -= (u32)ret;
		ret = 0;
		inode->i_ctime = current_time(inode);
		loff_t end = (loff_t)first << bits;
		// The size follows the blocks mapped so far but never passes new_size. With 4096-byte
		// blocks, new_size 10000 and three blocks mapped from 0, end is 12288 and the size becomes
		// 10000. With new_size 0 the size stays, and blocks past it are recorded by the flag.
		if (new_size) {
			loff_t sz = end < new_size ? end : new_size;
			if (sz > inode->i_size) {
				i_size_write(inode, sz);
				inode->i_mtime = inode->i_ctime;
			}
			if (sz > EXT4_I(inode)->i_size_on_disk)
				EXT4_I(inode)->i_size_on_disk = sz;
		} else if (end > inode->i_size) {
			set_bit(EOFBLOCKS_BIT, &EXT4_I(inode)->i_flag_bits);
		}
		ret2 = ext4_mark_inode_dirty(handle, inode);
		record_sync(handle, inode);
		int stop = ext4_journal_stop(handle);
		if (!ret2)
			ret2 = stop;
		if (ret2)
			break;
	}
	// A retry resumes after the last mapped chunk, because first and count moved on with each
	// success.
	if (ret == -ENOSPC && ext4_should_retry_alloc(inode->i_sb, &retries)) {
		ret = 0;
		goto retry;
	}
	return ret ? ret : ret2;
}

int ext4_punch_hole(struct inode *inode, loff_t offset, loff_t length)
{
	trace_ext4_punch_hole(inode, offset, length, 0);
	if (!S_ISREG(inode->i_mode))
		return -EOPNOTSUPP;
	inode_lock(inode);
	int err = 0;
	loff_t size = inode->i_size;
	if (offset >= size)
		goto out;
	// Nothing past the end of the file is punched. If the size is not block aligned, its last
	// block stays allocated and only the bytes inside the range are zeroed.
	if (length > size - offset)
		length = size - offset;
	{
		loff_t bs = i_blocksize(inode);
		// Rounding inwards frees only blocks wholly inside the range. With 4096-byte blocks,
		// offset 5000 and length 10000, first is 2 and stop 3, so block 2 goes. Offset 5000 and
		// length 100 give first 2 and stop 1: nothing is freed, only zeroed.
		u32 first = (u32)((offset + bs - 1) >> inode->i_blkbits);
		u32 stop = (u32)((offset + length) >> inode->i_blkbits);
		if (stop > first && !is_extent_mapped(inode)) {
			err = -EOPNOTSUPP;
			goto out;
		}
		inode_dio_wait(inode);
		down_write(&EXT4_I(inode)->i_mmap_sem);
		// Write-back comes before the cached pages are dropped, so bytes sharing a page with the
		// range are not lost and the edges can be read again for zeroing.
		err = filemap_write_and_wait_range(inode->i_mapping, offset, offset + length - 1);
		if (!err) {
			truncate_pagecache_range(inode, offset, offset + length - 1);
			err = zero_partial_blocks(inode, offset, length);
		}
		if (!err && stop > first) {
			ext4_discard_preallocations(inode);
			err = ext4_ext_remove_space(inode, first, stop - 1);
			ext4_discard_preallocations(inode);
		}
		if (!err) {
			handle_t *handle = ext4_journal_start(inode, EXT4_HT_TRUNCATE, 3);
			if (IS_ERR(handle)) {
				err = (int)PTR_ERR(handle);
			} else {
				inode->i_mtime = inode->i_ctime = current_time(inode);
				err = ext4_mark_inode_dirty(handle, inode);
				record_sync(handle, inode);
				if (IS_SYNC(inode) && ext4_handle_valid(handle))
					handle->h_sync = 1;
				int stopped = ext4_journal_stop(handle);
				if (!err)
					err = stopped;
			}
		}
		up_write(&EXT4_I(inode)->i_mmap_sem);
	}
out:
	inode_unlock(inode);
	return err;
}

int ext4_collapse_range(struct inode *inode, loff_t offset, loff_t len)
{
	trace_ext4_collapse_range(inode, offset, len);
	struct super_block *sb = inode->i_sb;
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	loff_t cluster = (loff_t)sb->s_blocksize << fsi->cluster_bits;
	if (!is_extent_mapped(inode))
		return -EOPNOTSUPP;
	if ((offset & (cluster - 1)) || (len & (cluster - 1)) || !S_ISREG(inode->i_mode))
		return -EINVAL;
	if (ext4_should_journal_data(inode) && fsi->journal) {
		int err = jbd2_journal_force_commit(fsi->journal);
		if (err)
			return err;
	}
	inode_lock(inode);
	int err = 0;
	// A range reaching the end of the file leaves nothing to move down, so it is refused.
	if (offset + len >= inode->i_size) {
		err = -EINVAL;
		goto out;
	}
	// Checked again because the mapping type may have changed before the lock was taken.
	if (!is_extent_mapped(inode)) {
		err = -EOPNOTSUPP;
		goto out;
	}
	inode_dio_wait(inode);
	down_write(&EXT4_I(inode)->i_mmap_sem);
	{
		u32 first = (u32)(offset >> inode->i_blkbits);
		u32 count = (u32)(len >> inode->i_blkbits);
		// Pages can be larger than blocks. With 64 KiB pages and offset 69632, ioffset is 65536,
		// and the 4096 bytes before the range share a page that is about to be dropped, so they
		// are written first.
		loff_t ioffset = offset & ~((loff_t)PAGE_SIZE - 1);
		err = filemap_write_and_wait_range(inode->i_mapping, ioffset, offset);
		if (!err)
			err = filemap_write_and_wait_range(inode->i_mapping, offset + len, LLONG_MAX);
		if (err)
			goto out_mmap;
		// Everything from here on leaves the cache, since the pages behind the range would
		// otherwise hold data at its old offsets.
		truncate_pagecache(inode, ioffset);
		ext4_discard_preallocations(inode);
		err = ext4_ext_remove_space(inode, first, first + count - 1);
		if (err)
			goto out_mmap;
		handle_t *handle = ext4_journal_start(inode, EXT4_HT_TRUNCATE, range_credits(inode));
		if (IS_ERR(handle)) {
			err = (int)PTR_ERR(handle);
			goto out_mmap;
		}
		down_write(&EXT4_I(inode)->i_data_sem);
		ext4_discard_preallocations(inode);
		err = ext4_es_remove_extent(inode, first, EXTENT_LBLK_END - first);
		// The removed blocks left a gap of at least count blocks, which is what
		// ext4_ext_shift_check asks of a left shift.
		if (!err)
			err = ext4_ext_shift_extents(inode, handle, first + count, count, SHIFT_LEFT);
		if (!err) {
			i_size_write(inode, inode->i_size - len);
			EXT4_I(inode)->i_size_on_disk -= len;
		}
		up_write(&EXT4_I(inode)->i_data_sem);
		if (IS_SYNC(inode) && ext4_handle_valid(handle))
			handle->h_sync = 1;
		inode->i_mtime = inode->i_ctime = current_time(inode);
		int mark = ext4_mark_inode_dirty(handle, inode);
		record_sync(handle, inode);
		int stop = ext4_journal_stop(handle);
		if (!err)
			err = mark ? mark : stop;
	}
out_mmap:
	up_write(&EXT4_I(inode)->i_mmap_sem);
out:
	inode_unlock(inode);
	return err;
}

// Opens a hole of len bytes at offset, which must lie inside the file. Nothing is allocated for
// the hole. Offset and length must be cluster aligned, as in a collapse.
int ext4_insert_range(struct inode *inode, loff_t offset, loff_t len)
{
	trace_ext4_insert_range(inode, offset, len);
	struct super_block *sb = inode->i_sb;
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	loff_t cluster = (loff_t)sb->s_blocksize << fsi->cluster_bits;
	if (!is_extent_mapped(inode))
		return -EOPNOTSUPP;
	if ((offset & (cluster - 1)) || (len & (cluster - 1)))
		return -EINVAL;
	if (!S_ISREG(inode->i_mode))
		return -EOPNOTSUPP;
	if (ext4_should_journal_data(inode) && fsi->journal) {
		int err = jbd2_journal_force_commit(fsi->journal);
		if (err)
			return err;
	}
	inode_lock(inode);
	int err = 0;
	if (!is_extent_mapped(inode)) {
		err = -EOPNOTSUPP;
		goto out;
	}
	// Written as a subtraction so that a large len cannot overflow the sum with the size.
	if (len > sb->s_maxbytes - inode->i_size) {
		err = -EFBIG;
		goto out;
	}
	if (offset >= inode->i_size) {
		err = -EINVAL;
		goto out;
	}
	inode_dio_wait(inode);
	down_write(&EXT4_I(inode)->i_mmap_sem);
	{
		u32 first = (u32)(offset >> inode->i_blkbits);
		u32 count = (u32)(len >> inode->i_blkbits);
		loff_t ioffset = offset & ~((loff_t)PAGE_SIZE - 1);
		err = filemap_write_and_wait_range(inode->i_mapping, ioffset, LLONG_MAX);
		if (err)
			goto out_mmap;
		truncate_pagecache(inode, ioffset);
		handle_t *handle = ext4_journal_start(inode, EXT4_HT_TRUNCATE, range_credits(inode) * 2);
		if (IS_ERR(handle)) {
			err = (int)PTR_ERR(handle);
			goto out_mmap;
		}
		down_write(&EXT4_I(inode)->i_data_sem);
		ext4_discard_preallocations(inode);
		// A shift that does not fit is refused before anything moves.
		u32 last_start, shift_from = first;
		err = ext4_ext_shift_check(inode, first, count, SHIFT_RIGHT, &last_start);
		if (err > 0)
			err = 0;
		struct extent_path_level *path = nullptr;
		if (!err) {
			path = ext4_find_extent(inode, first, nullptr, EXTENT_READ_NO_CACHE);
			if (IS_ERR(path)) {
				err = (int)PTR_ERR(path);
				path = nullptr;
			}
		}
		struct ext4_extent *ex = path ? path[path[0].p_level].p_ext : nullptr;
		if (ex) {
			u32 eb = le32_to_cpu(ex->ee_block);
			unsigned el = ext4_ext_get_actual_len(ex);
			// An extent across the insertion point is cut there. With first 100, count 50 and an
			// extent on blocks 80 to 119, blocks 80 to 99 stay and 100 to 119 move to 150 to 169.
			if (first > eb && first < eb + el)
				err = ext4_ext_split_keep_state(handle, inode, &path, first, true);
			// The lookup returns a later extent when none starts at or before first. Starting the
			// shift exactly there makes the leaf holding it the final round.
			if (!err && eb > first)
				shift_from = eb;
		}
		ext4_free_ext_path(path);
		if (!err)
			err = ext4_es_remove_extent(inode, first, EXTENT_LBLK_END - first);
		if (!err)
			err = ext4_ext_shift_extents(inode, handle, shift_from, count, SHIFT_RIGHT);
		up_write(&EXT4_I(inode)->i_data_sem);
		if (!err) {
			i_size_write(inode, inode->i_size + len);
			EXT4_I(inode)->i_size_on_disk += len;
			inode->i_mtime = inode->i_ctime = current_time(inode);
		}
		if (IS_SYNC(inode) && ext4_handle_valid(handle))
			handle->h_sync = 1;
		int mark = ext4_mark_inode_dirty(handle, inode);
		if (!err)
			record_sync(handle, inode);
		int stop = ext4_journal_stop(handle);
		if (!err)
			err = mark ? mark : stop;
	}
out_mmap:
	up_write(&EXT4_I(inode)->i_mmap_sem);
out:
	inode_unlock(inode);
	return err;
}

// Turns whole blocks of the range into unwritten extents, which read as zeroes without data being
// written, and zeroes only the partly covered edge blocks through the page cache.
int ext4_zero_range(struct file *file, loff_t offset, loff_t len, int mode)
{
	struct inode *inode = file_inode(file);
	trace_ext4_zero_range(inode, offset, len, mode);
	if (!S_ISREG(inode->i_mode))
		return -EINVAL;
	struct ext4_fs_info *fsi = EXT4_SB(inode->i_sb);
	if (ext4_should_journal_data(inode) && fsi->journal) {
		int err = jbd2_journal_force_commit(fsi->journal);
		if (err)
			return err;
	}
	unsigned bits = inode->i_blkbits;
	loff_t bs = i_blocksize(inode);
	// Rounded inwards to whole blocks: offset 5000 and len 10000 with 4096-byte blocks give 8192
	// and 12288. For a range inside one block end falls below start, and the conversion is
	// skipped.
	loff_t start = (offset + bs - 1) & ~(bs - 1);
	loff_t end = (offset + len) & ~(bs - 1);
	bool partial = (offset & (bs - 1)) || ((offset + len) & (bs - 1));
	int flags;
	loff_t new_size;
	inode_lock(inode);
	int err = prealloc_setup(inode, mode, offset, len, &flags, &new_size);
	if (err)
		goto out;
	inode_dio_wait(inode);
	// Dirty pages of the range get their blocks first, so that no delayed block is left in it.
	err = filemap_write_and_wait_range(inode->i_mapping, offset, offset + len - 1);
	if (err)
		goto out;
	if (partial) {
		// Rounded outwards, so the edge blocks are allocated too: the same range gives blocks 1 to
		// 3. Newly allocated edges are unwritten and zero_block_part passes over them.
		u32 lfirst = (u32)(offset >> bits);
		u32 lcount = (u32)(((offset + len + bs - 1) >> bits) - lfirst);
		err = ext4_alloc_file_blocks(file, lfirst, lcount, new_size, flags);
		if (err)
			goto out;
	}
	if (end > start) {
		down_write(&EXT4_I(inode)->i_mmap_sem);
		// Cached pages of the whole blocks must go before the conversion, or reads would still
		// find the old data in them.
		truncate_pagecache_range(inode, start, end - 1);
		inode->i_mtime = inode->i_ctime = current_time(inode);
		err = ext4_alloc_file_blocks(file, (u32)(start >> bits), (u32)((end - start) >> bits), new_size,
					     flags | EXT4_GET_BLOCKS_TO_UNWRITTEN);
		up_write(&EXT4_I(inode)->i_mmap_sem);
		if (err || !partial)
			goto out;
	}
	{
		handle_t *handle = ext4_journal_start(inode, EXT4_HT_MISC, range_credits(inode) * 2 + 1);
		if (IS_ERR(handle)) {
			err = (int)PTR_ERR(handle);
			ext4_warn(inode->i_sb, "zeroing a range of inode %lu (err %d)", inode->i_ino, err);
			goto out;
		}
		inode->i_mtime = inode->i_ctime = current_time(inode);
		if (new_size) {
			if (new_size > inode->i_size)
				i_size_write(inode, new_size);
			if (new_size > EXT4_I(inode)->i_size_on_disk)
				EXT4_I(inode)->i_size_on_disk = new_size;
		} else if (offset + len > inode->i_size) {
			set_bit(EOFBLOCKS_BIT, &EXT4_I(inode)->i_flag_bits);
		}
		err = ext4_mark_inode_dirty(handle, inode);
		if (!err)
			err = zero_partial_blocks(inode, offset, len);
		if (!err)
			record_sync(handle, inode);
		if ((file->f_flags & O_SYNC) && ext4_handle_valid(handle))
			handle->h_sync = 1;
		int stop = ext4_journal_stop(handle);
		if (!err)
			err = stop;
	}
out:
	inode_unlock(inode);
	return err;
}

long ext4_file_fallocate(struct file *file, int mode, loff_t offset, loff_t len)
{
	struct inode *inode = file_inode(file);
	if (mode & ~FALLOC_SUPPORTED)
		return -EOPNOTSUPP;
	if ((inode->i_flags & S_ENCRYPTED) && (mode & (FALLOC_FL_COLLAPSE_RANGE | FALLOC_FL_INSERT_RANGE | FALLOC_FL_ZERO_RANGE)))
		return -EOPNOTSUPP;
	if (test_bit(EXT4_FLAGS_SHUTDOWN, &EXT4_SB(inode->i_sb)->fs_flags))
		return -EIO;
	// A range past what an offset holds is no range (the VFS checks too; callers inside do not).
	loff_t last;
	if (offset < 0 || len <= 0 || __builtin_add_overflow(offset, len, &last))
		return -EINVAL;
	// Inline data has no block mapping to work on, so it is converted before any mode is
	// dispatched.
	if (ext4_inode_flags(inode) & EXT4_INLINE_DATA_FL) {
		inode_lock(inode);
		int err = ext4_convert_inline_data(inode);
		inode_unlock(inode);
		if (err)
			return err;
	}
	if (mode & FALLOC_FL_PUNCH_HOLE)
		return ext4_punch_hole(inode, offset, len);
	if (mode & FALLOC_FL_COLLAPSE_RANGE)
		return ext4_collapse_range(inode, offset, len);
	if (mode & FALLOC_FL_INSERT_RANGE)
		return ext4_insert_range(inode, offset, len);
	if (mode & FALLOC_FL_ZERO_RANGE)
		return ext4_zero_range(file, offset, len, mode);

	unsigned bits = inode->i_blkbits;
	loff_t bs = i_blocksize(inode);
	u32 first = (u32)(offset >> bits);
	// Counts every block the range touches: offset 5000 and len 10000 with 4096-byte blocks give
	// first 1 and three blocks. Since first is subtracted here and added back in the limit check
	// below, that sum is the true end block even if first was cut to 32 bits.
	u64 blocks = (u64)((offset + len + bs - 1) >> bits) - first;
	int flags;
	loff_t new_size;
	trace_ext4_fallocate_enter(inode, offset, len, mode);
	inode_lock(inode);
	int err = prealloc_setup(inode, mode, offset, len, &flags, &new_size);
	if (err)
		goto out;
	// Extent trees end at block 2^32 - 2.
	if ((u64)first + blocks > EXTENT_LBLK_END - 1) {
		err = -EFBIG;
		goto out;
	}
	inode_dio_wait(inode);
	// Delayed blocks of the range get their numbers first: a preallocation must not map a
	// block that already holds a reservation.
	err = filemap_write_and_wait_range(inode->i_mapping, offset, offset + len - 1);
	if (!err)
		err = ext4_alloc_file_blocks(file, first, (u32)blocks, new_size, flags);
	// Waits for the transaction record_sync noted for the last chunk, so an O_SYNC caller returns
	// only once the allocation is committed.
	if (!err && (file->f_flags & O_SYNC) && EXT4_SB(inode->i_sb)->journal)
		err = jbd2_complete_transaction(EXT4_SB(inode->i_sb)->journal, EXT4_I(inode)->i_fsync_tid);
out:
	inode_unlock(inode);
	trace_ext4_fallocate_exit(inode, offset, (unsigned int)blocks, err);
	return err;
}

} // extern "C"
