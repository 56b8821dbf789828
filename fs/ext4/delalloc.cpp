// Delayed allocation: a buffered write only reserves a cluster per new block (the free
// count drops, the volume's dirty count and the inode's reservation rise) and records the
// block as delayed in the status cache; writeback (ext4_writepages) later gathers runs of
// dirty pages, allocates one extent per run inside a handle, hands the pages to the bio
// batch and raises the on-disk size. Already mapped pages go out in a first sub-pass that
// starts no transaction.
#include <ombri/blkdev.h>
#include <ombri/bug.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/ext4.h>
#include <ombri/ext4_jbd2.h>
#include <ombri/fs.h>
#include <ombri/mm.h>
#include <ombri/pagemap.h>
#include <ombri/pagevec.h>
#include <ombri/percpu_counter.h>
#include <ombri/printk.h>
#include <ombri/quotaops.h>
#include <ombri/sched.h>
#include <ombri/writeback.h>
#include <trace/events/ext4.h>

#include "ext4_extents.h"
#include "ext4_internal.h"
#include "ext4_io.h"
#include "xattr.h"
#include "mballoc.h"

namespace {

/* write_begin's cookie when the delayed table fell back to allocating at once. */
constexpr uintptr_t DA_FALLBACK_NONDELALLOC = 1;

/* The buffer-state bits a run's buffers share. */
constexpr u32 RUN_STATE_BITS = (1u << BH_Delay) | (1u << BH_Unwritten);

// True once the volume is shut down or marked aborted. ext4_writepages starts nothing new then,
// and mpage_map_and_submit_extent gives its pages up instead of retrying.
bool fs_dead(struct super_block *sb)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	return test_bit(EXT4_FLAGS_SHUTDOWN, &fsi->fs_flags) || (fsi->mount_flags & EXT4_MF_FS_ABORTED);
}

// The block number a delayed buffer carries until writeback gives it a real one.
u64 delayed_placeholder(struct super_block *sb)
{
	// The value is 0xFFFFFFFFFFFF0000, far above the block count of a real volume, so a delayed
	// buffer that reached the disk by mistake would not hit a valid block. Should the volume be
	// larger than that, all ones is used instead.
	u64 p = ~0ull & ~0xFFFFull;
	u64 total = ext4_blocks_count(EXT4_SB(sb)->disk_super, ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_64BIT));
	return total > p ? ~0ull : p;
}

// Marks the buffer mapped although it has no block yet: the write path then treats it as ready,
// while the delay bit tells writeback that it still needs an allocation. The new bit makes a
// partial write zero the rest of the block.
void map_delayed_buffer(struct inode *inode, struct buffer_head *bh)
{
	map_bh(bh, inode->i_sb, (sector_t)delayed_placeholder(inode->i_sb));
	set_buffer_new(bh);
	set_buffer_delay(bh);
}

// Reserves first and records second, so a block shown as delayed in the status cache has a
// reservation behind it. If the cache insert fails, the single cluster just reserved is given
// back. ext4_da_map_blocks calls this with i_data_sem held shared.
int insert_delayed_block(struct inode *inode, u32 lblk)
{
	// Clusters of several blocks are refused where blocks are allocated, so are they here.
	if (EXT4_SB(inode->i_sb)->cluster_ratio > 1)
		return -EOPNOTSUPP;
	int err = ext4_da_reserve_space(inode);
	if (err)
		return err;
	trace_ext4_es_insert_delayed_block(inode, lblk, 1, ~0ull, (char)EXTENT_STATUS_DELAYED, false);
	err = ext4_es_insert_extent(inode, lblk, 1, ~0ull, EXTENT_STATUS_DELAYED);
	if (err)
		ext4_da_release_space(inode, 1);
	return err;
}

// One credit covers the inode. The second is for the superblock, where the large-file feature is
// recorded the first time a file passes 0x7FFFFFFF bytes: a write of 4096 at 0x7FFFF000 ends at
// 0x80000000 and asks for 2 while the feature is unset.
int da_begin_credits(struct inode *inode, loff_t pos, unsigned len)
{
	if (pos + len > 0x7FFFFFFF && !ext4_has_ro_compat(inode->i_sb, EXT4_FEATURE_RO_COMPAT_LARGE_FILE))
		return 2;
	return 1;
}

// The state of one writeback pass, shared by the scan, the allocation and the submission. Pages
// from da_first_page up to, but not including, da_next_page are locked and not yet sent;
// mpage_unlock_leftovers relies on exactly that window.
struct mpage_da_data {
	struct inode *inode;
	struct writeback_control *wbc;
	pgoff_t da_first_page;
	pgoff_t da_next_page;
	// Inclusive end of the range to write; a cyclic pass sets it to the largest index.
	pgoff_t da_last_page;
	// The run being gathered. A length of 0 means that no run is open, and several functions
	// decide on that alone; while a run grows, m_flags holds its shared buffer-state bits.
	struct ext4_map_blocks da_map;
	struct ext4_bio_batch da_io;
	// False while no handle is open. The scan then stops at the first buffer that needs blocks
	// instead of opening a run.
	bool da_do_map;
};

// Sends the page at da_first_page and moves the window past it, on failure too, so
// mpage_unlock_leftovers does not touch this page afterwards. The write budget drops only for a
// page that went out without error.
int mpage_write_page(struct mpage_da_data *mpd, struct page *page)
{
	BUG_ON(page->index != mpd->da_first_page);
	clear_page_dirty_for_io(page);
	// Sampled after the dirty flag went: a truncation from now on waits for this page.
	loff_t size = i_size_read(mpd->inode);
	// The page holding the end of file is written only up to that end. With 4096-byte pages and a
	// size of 5000, page 1 gets a length of 904 and page 0 the full 4096.
	int len = page->index == (pgoff_t)(size >> PAGE_SHIFT) ? (int)(size & ~PAGE_MASK) : (int)PAGE_SIZE;
	int err = ext4_bio_write_page(&mpd->da_io, page, len, mpd->wbc, false);
	if (!err)
		mpd->wbc->nr_to_write--;
	mpd->da_first_page++;
	return err;
}

// Returns true when the scan may go on to the next buffer. A buffer that needs no blocks is passed
// over while no run is open, but ends an open one, because a run must be contiguous.
bool mpage_grow_run(struct mpage_da_data *mpd, u32 lblk, struct buffer_head *bh)
{
	struct ext4_map_blocks *map = &mpd->da_map;
	if (!buffer_dirty(bh) || !buffer_mapped(bh) || (!buffer_delay(bh) && !buffer_unwritten(bh)))
		return map->m_len == 0;
	u32 state = (u32)bh->b_state & RUN_STATE_BITS;
	if (map->m_len == 0) {
		// Allocation under a page lock needs a running handle.
		if (!mpd->da_do_map)
			return false;
		map->m_lblk = lblk;
		map->m_len = 1;
		map->m_flags = state;
		return true;
	}
	// The cap keeps a run within what the handle was sized for: ext4_writepages computes its
	// credits from WRITEPAGES_MAX_EXTENT.
	if (map->m_len >= WRITEPAGES_MAX_EXTENT)
		return false;
	// A run takes only the next block in the same state. With delayed blocks 10 to 12 gathered, a
	// delayed block 13 makes the length 4, whereas an unwritten 13 ends the run, since the two
	// kinds are allocated with different flags.
	if (lblk == map->m_lblk + map->m_len && state == map->m_flags) {
		map->m_len++;
		return true;
	}
	return false;
}

// 0: the scan of pages ends here (a run is complete, end of file, or allocation needs a
// handle); 1: the page joined the run or went out whole.
int mpage_scan_page_buffers(struct mpage_da_data *mpd, struct buffer_head *head, struct buffer_head *bh, u32 lblk)
{
	struct inode *inode = mpd->inode;
	// Rounded up, so a partly filled last block counts: a size of 5000 with 1024-byte blocks gives
	// 5 blocks, 0 to 4. Buffers from block 5 on lie past the end of file and are not added.
	u32 blocks = (u32)((i_size_read(inode) + (1 << inode->i_blkbits) - 1) >> inode->i_blkbits);
	do {
		BUG_ON(buffer_locked(bh));
		if (lblk >= blocks || !mpage_grow_run(mpd, lblk, bh)) {
			// With a run open, or with no handle to allocate under, the page stays locked inside
			// the window for the caller. Otherwise everything before this buffer is mapped
			// already, and the page can go out below.
			if (mpd->da_map.m_len || !mpd->da_do_map)
				return 0;
			break;
		}
	} while (lblk++, (bh = bh->b_this_page) != head);
	// No open run means that no buffer of this page waits for blocks, so it is written right here.
	// If a run is open, the page goes out later from mpage_apply_mapping.
	if (mpd->da_map.m_len == 0) {
		int err = mpage_write_page(mpd, head->b_page);
		if (err < 0)
			return err;
	}
	return lblk >= blocks ? 0 : 1;
}

// Locks dirty pages in index order, sends those already mapped and collects one run in da_map. It
// returns 0 or a negative errno; the caller tells "nothing to allocate" from "run found" by
// da_map.m_len. Pages still locked on return must be passed to mpage_unlock_leftovers, also after
// an error.
int mpage_prepare_extent_to_map(struct mpage_da_data *mpd)
{
	struct address_space *mapping = mpd->inode->i_mapping;
	struct writeback_control *wbc = mpd->wbc;
	unsigned bits = PAGE_SHIFT - mpd->inode->i_blkbits;
	// An integrity pass follows the TOWRITE marks that ext4_writepages set beforehand. Pages
	// dirtied after that carry only the DIRTY mark and are not followed, so a steady writer cannot
	// keep a sync running forever.
	bool integrity = wbc->sync_mode == WB_SYNC_ALL || wbc->tagged_writepages;
	xa_mark_t tag = integrity ? PAGECACHE_TAG_TOWRITE : PAGECACHE_TAG_DIRTY;
	pgoff_t index = mpd->da_first_page, end = mpd->da_last_page;
	// A separate count is needed because nr_to_write drops only when a page is sent, while pages
	// gathered into a run have not been sent yet.
	long left = wbc->nr_to_write;
	struct pagevec pvec;
	int err = 0;
	mpd->da_map.m_len = 0;
	mpd->da_next_page = index;
	pagevec_init(&pvec);
	while (index <= end) {
		unsigned nr = pagevec_lookup_range_tag(&pvec, mapping, &index, end, tag);
		if (!nr)
			break;
		for (unsigned i = 0; i < nr; i++) {
			struct page *page = pvec.pages[i];
			if (wbc->sync_mode == WB_SYNC_NONE && left <= 0)
				goto out;
			// A run only grows over consecutive pages.
			if (mpd->da_map.m_len > 0 && mpd->da_next_page != page->index)
				goto out;
			lock_page(page);
			// The tag lookup ran without the page lock, so the page may meanwhile have been
			// cleaned, truncated or taken into writeback. A background pass skips a page under
			// writeback; an integrity pass waits for it below.
			if (!PageDirty(page) || (PageWriteback(page) && wbc->sync_mode == WB_SYNC_NONE) ||
			    page->mapping != mapping) {
				unlock_page(page);
				continue;
			}
			wait_on_page_writeback(page);
			BUG_ON(PageWriteback(page));
			if (!page_has_buffers(page)) {
				ext4_warn(mpd->inode->i_sb, "page %lu does not have buffers attached", page->index);
				cancel_dirty_page(page);
				unlock_page(page);
				continue;
			}
			// With no run open the pages before this one are finished or skipped, so the window
			// starts anew here. Once a run is open its start must stay, for those pages are still
			// locked.
			if (mpd->da_map.m_len == 0)
				mpd->da_first_page = page->index;
			mpd->da_next_page = page->index + 1;
			u32 lblk = (u32)(page->index << bits);
			struct buffer_head *head = page_buffers(page);
			err = mpage_scan_page_buffers(mpd, head, head, lblk);
			if (err <= 0)
				goto out;
			err = 0;
			left--;
		}
		pagevec_release(&pvec);
		cond_resched();
	}
	return 0;
// The page the scan stopped at remains locked; only the references held by the pagevec are
// dropped. da_first_page and da_next_page describe what the caller has to write or unlock.
out:
	pagevec_release(&pvec);
	return err;
}

// Turns the gathered run into blocks. The mapper may cover only part of it and shortens m_len
// accordingly; mpage_apply_mapping then finds the remainder by scanning on from the first buffer
// without a block.
int mpage_allocate_extent(handle_t *handle, struct mpage_da_data *mpd)
{
	struct inode *inode = mpd->inode;
	struct ext4_map_blocks *map = &mpd->da_map;
	int flags = EXT4_GET_BLOCKS_CREATE | EXT4_GET_BLOCKS_METADATA_NOFAIL | EXT4_GET_BLOCKS_IO_SUBMITTED;
	bool nolock = ext4_dio_nolock(inode);
	// In this mode blocks are allocated as unwritten extents and converted after the data is on
	// disk, so a reader running in parallel does not see stale block contents.
	if (nolock)
		flags |= EXT4_GET_BLOCKS_CREATE | EXT4_GET_BLOCKS_UNWRIT_EXT | EXT4_GET_BLOCKS_PRE_IO;
	// Tells the allocator that these blocks were reserved at write time, so the reservation is
	// used up instead of new space being claimed.
	if (map->m_flags & (1u << BH_Delay))
		flags |= EXT4_GET_BLOCKS_DELALLOC_RESERVE;
	trace_ext4_da_write_pages_extent(inode, map->m_lblk, map->m_len, map->m_flags);
	int err = ext4_map_blocks(handle, inode, map, flags);
	if (err < 0)
		return err;
	if (nolock && (map->m_flags & EXT4_MAP_UNWRITTEN)) {
		struct ext4_io_end *io_end = mpd->da_io.bb_io_end;
		// The reserved part of the handle moves to the io_end, which needs it for the conversion
		// after the I/O. Clearing h_rsv_handle hands over ownership; otherwise stopping the handle
		// would release the reservation as well. An io_end that already has a handle keeps it.
		if (!io_end->end_handle && ext4_handle_valid(handle)) {
			io_end->end_handle = handle->h_rsv_handle;
			handle->h_rsv_handle = nullptr;
		}
		ext4_io_end_set_conversion(io_end);
	}
	BUG_ON(map->m_len == 0);
	return 0;
}

// The pages of the run just allocated take its block numbers and go out; a page that ends
// beyond the run continues the scan from its first unmapped buffer.
int mpage_apply_mapping(struct mpage_da_data *mpd)
{
	struct inode *inode = mpd->inode;
	struct ext4_map_blocks *map = &mpd->da_map;
	unsigned bits = PAGE_SHIFT - inode->i_blkbits;
	// With 1024-byte blocks and 4096-byte pages, a run of 6 blocks from block 5 covers blocks 5 to
	// 10, hence pages 1 and 2. The walk starts at block 4, the first of page 1, and skips it.
	pgoff_t start = map->m_lblk >> bits, end = (map->m_lblk + map->m_len - 1) >> bits;
	u32 lblk = (u32)(start << bits);
	u64 pblock = map->m_pblk;
	struct pagevec pvec;
	pagevec_init(&pvec);
	while (start <= end) {
		unsigned nr = pagevec_lookup_range(&pvec, inode->i_mapping, &start, end);
		if (!nr)
			break;
		for (unsigned i = 0; i < nr; i++) {
			struct page *page = pvec.pages[i];
			struct buffer_head *head = page_buffers(page), *bh = head;
			do {
				if (lblk < map->m_lblk)
					continue;
				// In that example block 11 is the first past the run. The old run is closed and
				// the scan resumes at this buffer. It either sends the page or opens a new run
				// inside it, which the loop in mpage_map_and_submit_extent allocates next.
				if (lblk >= map->m_lblk + map->m_len) {
					map->m_len = 0;
					map->m_flags = 0;
					int err = mpage_scan_page_buffers(mpd, head, bh, lblk);
					pagevec_release(&pvec);
					return err > 0 ? 0 : err;
				}
				// Only delayed buffers carry the placeholder number and take the next physical
				// block. Unwritten buffers have their real number already and merely lose the
				// unwritten bit.
				if (buffer_delay(bh)) {
					clear_buffer_delay(bh);
					bh->b_blocknr = (sector_t)pblock++;
				}
				clear_buffer_unwritten(bh);
			} while (lblk++, (bh = bh->b_this_page) != head);
			mpd->da_io.bb_io_end->end_size += PAGE_SIZE;
			int err = mpage_write_page(mpd, page);
			if (err < 0) {
				pagevec_release(&pvec);
				return err;
			}
		}
		pagevec_release(&pvec);
	}
	map->m_len = 0;
	map->m_flags = 0;
	return 0;
}

// Diagnostics for an allocation that failed although space had been reserved. Counts are kept in
// clusters and shifted to blocks for the log.
void ext4_dump_free_space(struct inode *inode)
{
	struct super_block *sb = inode->i_sb;
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	unsigned cb = fsi->cluster_bits;
	ext4_log(sb, KERN_CRIT, "Total free blocks count %lld", (long long)ext4_sum_free_clusters(sb) << cb);
	ext4_log(sb, KERN_CRIT, "Free/Dirty block details");
	ext4_log(sb, KERN_CRIT, "free_blocks=%lld", (long long)percpu_counter_sum(&fsi->freeclusters_counter) << cb);
	ext4_log(sb, KERN_CRIT, "dirty_blocks=%lld", (long long)percpu_counter_sum(&fsi->dirtyclusters_counter) << cb);
	ext4_log(sb, KERN_CRIT, "Block reservation details");
	ext4_log(sb, KERN_CRIT, "i_reserved_data_blocks=%u", EXT4_I(inode)->i_reserved_data_blocks);
}

// Alternates allocation and submission until no run is left, which takes more than one round when
// an extent comes back short or a page carries on into a new run. give_up tells the caller to
// discard the locked pages instead of keeping them dirty for another try.
int mpage_map_and_submit_extent(handle_t *handle, struct mpage_da_data *mpd, bool *give_up)
{
	struct inode *inode = mpd->inode;
	struct super_block *sb = inode->i_sb;
	struct ext4_map_blocks *map = &mpd->da_map;
	struct ext4_inode_info *ei = EXT4_I(inode);
	bool progress = false;
	int err = 0;
	mpd->da_io.bb_io_end->end_offset = (loff_t)map->m_lblk << inode->i_blkbits;
	do {
		// Saved for the message below, since the mapper may change the map even when it fails.
		u32 run_lblk = map->m_lblk, run_len = map->m_len;
		err = mpage_allocate_extent(handle, mpd);
		if (err < 0) {
			if (fs_dead(sb)) {
				*give_up = true;
				return err;
			}
			// A commit frees blocks: the run is tried again.
			if (err == -ENOMEM ||
			    (err == -ENOSPC && percpu_counter_sum_positive(&EXT4_SB(sb)->freeclusters_counter))) {
				// Some pages are already on their way with new blocks, so the on-disk size has to
				// follow them before the error is returned for a retry.
				if (progress)
					goto update_disksize;
				return err;
			}
			ext4_log(sb, KERN_CRIT,
				 "Delayed block allocation failed for inode %lu at logical offset %llu with max blocks %u "
				 "with error %d",
				 inode->i_ino, (unsigned long long)run_lblk, run_len, -err);
			ext4_log(sb, KERN_CRIT, "This should not happen!! Data will be lost\n");
			if (err == -ENOSPC)
				ext4_dump_free_space(inode);
			// The pages are dropped: the next fsync must hear of it.
			mapping_set_error(inode->i_mapping, err == -ENOSPC ? -ENOSPC : -EIO);
			*give_up = true;
			return err;
		}
		progress = true;
		err = mpage_apply_mapping(mpd);
		if (err < 0)
			goto update_disksize;
	} while (map->m_len);
update_disksize: {
	// Pages below da_first_page have been dealt with, so the on-disk size may reach that boundary,
	// but not beyond the file size. If three pages of a 10000-byte file went out, 12288 is cut
	// back to 10000.
	loff_t disksize = (loff_t)mpd->da_first_page << PAGE_SHIFT;
	if (disksize > READ_ONCE(ei->i_size_on_disk)) {
		down_write(&ei->i_data_sem);
		// Read again under i_data_sem: a truncation may have lowered the size since the unlocked
		// test, and the on-disk size must neither exceed it nor shrink here.
		loff_t size = i_size_read(inode);
		if (disksize > size)
			disksize = size;
		if (disksize > ei->i_size_on_disk)
			ei->i_size_on_disk = disksize;
		up_write(&ei->i_data_sem);
		int err2 = ext4_mark_inode_dirty(handle, inode);
		if (err2) {
			__ext4_fs_error(sb, "mpage_map_and_submit_extent", __LINE__, "Failed to mark inode %lu dirty",
					inode->i_ino);
			if (!err)
				err = err2;
		}
	}
}
	return err;
}

// Unlocks the pages that were locked but not sent. Without invalidate they stay dirty and a later
// pass finds them again. With it their cached block states and contents are dropped, because their
// allocation failed for good.
void mpage_unlock_leftovers(struct mpage_da_data *mpd, bool invalidate)
{
	struct inode *inode = mpd->inode;
	pgoff_t index = mpd->da_first_page, end = mpd->da_next_page - 1;
	// This test also covers da_next_page being 0, where the subtraction above wraps around.
	if (mpd->da_first_page >= mpd->da_next_page)
		return;
	if (invalidate) {
		unsigned bits = PAGE_SHIFT - inode->i_blkbits;
		// For pages 2 to 3 with four blocks per page this gives blocks 8 to 15, a length of 8.
		u32 start = (u32)(index << bits), last = (u32)(((end + 1) << bits) - 1);
		down_write(&EXT4_I(inode)->i_data_sem);
		ext4_es_remove_extent(inode, start, last - start + 1);
		up_write(&EXT4_I(inode)->i_data_sem);
	}
	struct pagevec pvec;
	pagevec_init(&pvec);
	while (index <= end) {
		unsigned nr = pagevec_lookup_range(&pvec, inode->i_mapping, &index, end);
		if (!nr)
			break;
		for (unsigned i = 0; i < nr; i++) {
			struct page *page = pvec.pages[i];
			BUG_ON(!PageLocked(page));
			BUG_ON(PageWriteback(page));
			if (invalidate) {
				// A page mapped into a process must also have its page-table entries cleaned, or
				// it could turn dirty again through them after being dropped.
				if (page_mapped(page))
					clear_page_dirty_for_io(page);
				block_invalidatepage(page, 0, PAGE_SIZE);
				ClearPageUptodate(page);
			}
			unlock_page(page);
		}
		pagevec_release(&pvec);
	}
}

} // namespace

extern "C" {

// The retry rule of a failed allocation: the running transaction may hold frees that a
// commit gives back.
bool ext4_should_retry_alloc(struct super_block *sb, int *retries)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	// The counter is compared before it is raised, so starting from 0 four calls answer true and
	// the fifth answers false. Without a journal there is no commit to wait for.
	if (!fsi->journal || (*retries)++ > 3)
		return false;
	jbd2_journal_force_commit_nested(fsi->journal);
	return true;
}

// True only for a regular file that uses extents and does not journal its data: the mode depends
// on unwritten extents, which block-mapped files cannot express.
bool ext4_dio_nolock(struct inode *inode)
{
	return (EXT4_SB(inode->i_sb)->mount_opt & EXT4_MOUNT_DIOREAD_NOLOCK) && S_ISREG(inode->i_mode) &&
	       (ext4_inode_flags(inode) & EXT4_EXTENTS_FL) && !ext4_should_journal_data(inode);
}

// Worst-case journal credits for mapping a chunk. An extent file of depth 1 getting one extent
// counts 2 * 2 = 4 index blocks, then 4 + 1 = 5 groups and 5 descriptors, plus 2, so 16. Groups
// and descriptors are capped at what the volume has.
int ext4_chunk_credits(struct inode *inode, int nrblocks, int extents)
{
	struct super_block *sb = inode->i_sb;
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	int idx;
	if (ext4_inode_flags(inode) & EXT4_EXTENTS_FL)
		idx = (extents == 1 ? 2 : 3) * ((int)ext_depth(inode) + 1);
	else
		idx = (nrblocks + (int)(sb->s_blocksize / 4) - 1) / (int)(sb->s_blocksize / 4) + 4;
	int groups = idx + extents;
	int gd = groups;
	if (groups > (int)fsi->groups_count)
		groups = (int)fsi->groups_count;
	if (gd > (int)fsi->desc_blocks)
		gd = (int)fsi->desc_blocks;
	// Bitmaps and descriptors, the inode and the superblock.
	return idx + groups + gd + 2;
}

// Reserves one cluster, in the quota, the volume counter and the inode. Whoever fails afterwards
// must undo it with ext4_da_release_space; a successful allocation settles it through
// ext4_da_update_reserve_space.
int ext4_da_reserve_space(struct inode *inode)
{
	struct ext4_inode_info *ei = EXT4_I(inode);
	struct ext4_fs_info *fsi = EXT4_SB(inode->i_sb);
	// The owner's quota is asked first: a write over its limit stops here.
	int err = dquot_reserve_block(inode, 1u << fsi->cluster_bits);
	if (err)
		return err;
	spin_lock(&ei->i_reservation_lock);
	// Claimed under i_reservation_lock so that the volume's dirty count and the inode's own count
	// move together. If no cluster is free, the quota reserved above is returned.
	if (ext4_claim_clusters(fsi, 1, 0)) {
		spin_unlock(&ei->i_reservation_lock);
		dquot_release_reservation_block(inode, 1u << fsi->cluster_bits);
		return -ENOSPC;
	}
	ei->i_reserved_data_blocks++;
	trace_ext4_da_reserve_space(inode, (int)ei->i_reserved_data_blocks);
	spin_unlock(&ei->i_reservation_lock);
	return 0;
}

// Gives back reservations for blocks that will not be written. A request above what the inode
// holds is reported and cut down to it, which keeps the unsigned counter from wrapping; 0 does
// nothing.
void ext4_da_release_space(struct inode *inode, int to_free)
{
	if (!to_free)
		return;
	struct ext4_inode_info *ei = EXT4_I(inode);
	spin_lock(&ei->i_reservation_lock);
	trace_ext4_da_release_space(inode, to_free, (int)ei->i_reserved_data_blocks);
	if ((unsigned)to_free > ei->i_reserved_data_blocks) {
		ext4_warn(inode->i_sb, "ext4_da_release_space: ino %lu, to_free %d with only %d reserved data blocks",
			  inode->i_ino, to_free, (int)ei->i_reserved_data_blocks);
		WARN_ON(1);
		to_free = (int)ei->i_reserved_data_blocks;
	}
	ei->i_reserved_data_blocks -= (u32)to_free;
	percpu_counter_sub(&EXT4_SB(inode->i_sb)->dirtyclusters_counter, to_free);
	spin_unlock(&ei->i_reservation_lock);
	dquot_release_reservation_block(inode, (qsize_t)to_free << EXT4_SB(inode->i_sb)->cluster_bits);
}

// Settles reservations after blocks were really allocated: the inode's count and the volume's
// dirty count both drop by the same number of clusters. The quota work comes after the spinlock is
// released.
void ext4_da_update_reserve_space(struct inode *inode, int used, int quota_claim)
{
	struct ext4_inode_info *ei = EXT4_I(inode);
	struct ext4_fs_info *fsi = EXT4_SB(inode->i_sb);
	spin_lock(&ei->i_reservation_lock);
	trace_ext4_da_update_reserve_space(inode, used, (int)ei->i_reserved_data_blocks, quota_claim);
	if ((unsigned)used > ei->i_reserved_data_blocks) {
		ext4_warn(inode->i_sb, "%s: ino %lu, used %d with only %d reserved data blocks",
			  "ext4_da_update_reserve_space", inode->i_ino, used, (int)ei->i_reserved_data_blocks);
		WARN_ON(1);
		used = (int)ei->i_reserved_data_blocks;
	}
	ei->i_reserved_data_blocks -= (u32)used;
	percpu_counter_sub(&fsi->dirtyclusters_counter, used);
	bool none_left = ei->i_reserved_data_blocks == 0;
	spin_unlock(&ei->i_reservation_lock);
	// The reservation becomes used space, or goes when the blocks were charged already. The
	// claim dirties the inode: its block count goes out with the handle that allocated, even
	// when nothing else of it (its size) changed.
	if (quota_claim)
		dquot_claim_block(inode, (qsize_t)used << fsi->cluster_bits);
	else
		dquot_release_reservation_block(inode, (qsize_t)used << fsi->cluster_bits);
	// With no reservation left and no writer holding the file open, the space preallocated for its
	// growth has no user in sight and goes back.
	if (none_left && atomic_read(&inode->i_writecount) <= 0)
		ext4_discard_preallocations(inode);
}

// Returns 1 when a write should allocate at once instead of reserving. With dirty at 10000, a free
// count of 18000 starts writeback (below 20000) but can still pass the ratio test, as 36000 is not
// below 30000; at 14000 the answer is 1.
int ext4_delalloc_too_full(struct super_block *sb)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	s64 free = percpu_counter_read_positive(&fsi->freeclusters_counter);
	s64 dirty = percpu_counter_read_positive(&fsi->dirtyclusters_counter);
	if (dirty && free < 2 * dirty)
		try_to_writeback_inodes_sb(sb, WB_REASON_FS_FREE_SPACE);
	// The second test leaves a margin for the per-CPU counters, whose quick reads may lag by up to
	// a batch on each CPU.
	if (2 * free < 3 * dirty || free < dirty + 4 * (s64)percpu_counter_batch * (s64)num_possible_cpus())
		return 1;
	return 0;
}

// Returns the number of mapped blocks when the block exists, 0 when it is delayed (bh is then
// already set up), or a negative errno. The status cache is asked first; only on a miss are the
// extent tree or indirect blocks read.
int ext4_da_map_blocks(struct inode *inode, sector_t iblock, struct ext4_map_blocks *map, struct buffer_head *bh)
{
	struct ext4_inode_info *ei = EXT4_I(inode);
	struct extent_status es;
	int retval;
	map->m_flags = 0;
	if (ext4_es_lookup_extent(inode, (u32)iblock, nullptr, &es)) {
		if (ext4_es_is_hole(&es)) {
			// Taken here because add_delayed expects the lock held and releases it.
			down_read(&ei->i_data_sem);
			goto add_delayed;
		}
		// Reserved already.
		if (ext4_es_is_delayed(&es) && !ext4_es_is_unwritten(&es)) {
			map_delayed_buffer(inode, bh);
			return 0;
		}
		BUG_ON(!ext4_es_is_written(&es) && !ext4_es_is_unwritten(&es));
		// The cached extent may start before the wanted block. For one of 10 blocks from 100 at
		// physical 500, block 104 has 6 blocks left and lies at 504; the result is then cut to the
		// length asked for.
		u32 avail = es.es_len - ((u32)iblock - es.es_lblk);
		map->m_pblk = ext4_es_pblock(&es) + ((u32)iblock - es.es_lblk);
		map->m_len = avail < map->m_len ? avail : map->m_len;
		map->m_flags |= ext4_es_is_written(&es) ? EXT4_MAP_MAPPED : EXT4_MAP_UNWRITTEN;
		return (int)map->m_len;
	}
	down_read(&ei->i_data_sem);
	if (ext4_inode_flags(inode) & EXT4_INLINE_DATA_FL)
		retval = 0;
	else if (ext4_inode_flags(inode) & EXT4_EXTENTS_FL)
		retval = ext4_ext_map_blocks(nullptr, inode, map, 0);
	else
		retval = ext4_ind_map_blocks(nullptr, inode, map, 0);
	// Nothing is allocated there, so the block becomes a delayed one. A file with inline data
	// takes the same way.
	if (retval == 0)
		goto add_delayed;
	if (retval > 0) {
		if ((u32)retval != map->m_len) {
			ext4_warn(inode->i_sb, "ES len assertion failed for inode %lu: retval %d != map->m_len %d",
				  inode->i_ino, retval, (int)map->m_len);
			WARN_ON(1);
		}
		// The answer from disk goes into the status cache, so the next lookup of this range need
		// not walk the tree.
		unsigned status = (map->m_flags & EXT4_MAP_UNWRITTEN) ? EXTENT_STATUS_UNWRITTEN : EXTENT_STATUS_WRITTEN;
		int err = ext4_es_insert_extent(inode, map->m_lblk, map->m_len, map->m_pblk, status);
		if (err)
			retval = err;
	}
	up_read(&ei->i_data_sem);
	return retval;
add_delayed:
	retval = insert_delayed_block(inode, (u32)iblock);
	up_read(&ei->i_data_sem);
	if (retval)
		return retval;
	map_delayed_buffer(inode, bh);
	return 0;
}

// The get_block callback of __block_write_begin, for exactly one block per call. A result of 0
// from ext4_da_map_blocks means that the buffer is already marked as delayed, so nothing more is
// set.
int ext4_da_prepare_block(struct inode *inode, sector_t iblock, struct buffer_head *bh, int create)
{
	BUG_ON(create == 0);
	BUG_ON(bh->b_size != inode->i_sb->s_blocksize);
	struct ext4_map_blocks map;
	map.m_lblk = (u32)iblock;
	map.m_len = 1;
	int ret = ext4_da_map_blocks(inode, iblock, &map, bh);
	if (ret <= 0)
		return ret;
	map_bh(bh, inode->i_sb, (sector_t)map.m_pblk);
	// Replaces just the mapping bits of the buffer and leaves others, such as uptodate and dirty,
	// as they were.
	bh->b_state = (bh->b_state & ~(unsigned long)EXT4_MAP_FLAGS) | map.m_flags;
	if (buffer_unwritten(bh)) {
		// Partial writes zero the rest of the block, and it is not mapped again.
		set_buffer_new(bh);
		set_buffer_mapped(bh);
	}
	return 0;
}

// On success the page is returned locked and referenced with a handle running, and
// ext4_da_write_end ends all three. The cookie in fsdata tells it which path was taken, since a
// fallback write must be finished by ext4_write_end.
int ext4_da_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len, unsigned flags,
			struct page **pagep, void **fsdata)
{
	struct inode *inode = mapping->host;
	if (test_bit(EXT4_FLAGS_SHUTDOWN, &EXT4_SB(inode->i_sb)->fs_flags))
		return -EIO;
	if (ext4_delalloc_too_full(inode->i_sb) || S_ISLNK(inode->i_mode)) {
		*fsdata = (void *)DA_FALLBACK_NONDELALLOC;
		return ext4_write_begin(file, mapping, pos, len, flags, pagep, fsdata);
	}
	*fsdata = nullptr;
	trace_ext4_da_write_begin(inode, pos, len, flags);
	if (ext4_test_inode_state(inode, EXT4_STATE_INLINE_CANDIDATE) || ext4_has_inline_data(inode)) {
		// Inline writes and the move to block 0 are immediate, as without delayed allocation.
		int ret = ext4_try_to_write_inline_data(mapping, inode, pos, len, flags, pagep);
		if (ret)
			return ret < 0 ? ret : 0;
	}
	if (ext4_inode_flags(inode) & EXT4_INLINE_DATA_FL)
		return -EFSCORRUPTED;
	pgoff_t index = (pgoff_t)(pos >> PAGE_SHIFT);
	int retries = 0;
retry:
	struct page *page = grab_cache_page_write_begin(mapping, index, flags);
	if (!page)
		return -ENOMEM;
	// Writeback locks pages while its handle is running, so waiting for a handle with the page
	// locked could deadlock. The reference keeps the page alive, and its mapping is checked again
	// after relocking.
	unlock_page(page);
	handle_t *handle = ext4_journal_start(inode, EXT4_HT_WRITE_PAGE, da_begin_credits(inode, pos, len));
	if (IS_ERR(handle)) {
		put_page(page);
		return (int)PTR_ERR(handle);
	}
	lock_page(page);
	if (page->mapping != mapping) {
		// Truncated meanwhile.
		unlock_page(page);
		put_page(page);
		ext4_journal_stop(handle);
		goto retry;
	}
	wait_for_stable_page(page);
	// A part of a page of an encrypted file: the rest is read and decrypted first.
	int ret = ext4_encrypted_contents(inode) && len < PAGE_SIZE ? ext4_read_encrypted_page(inode, page) : 0;
	if (!ret)
		ret = __block_write_begin(page, pos, len, ext4_da_prepare_block);
	if (ret < 0) {
		// The page lock and the handle go before the truncation, which locks pages itself and runs
		// its own transaction.
		unlock_page(page);
		ext4_journal_stop(handle);
		// What the failed write prepared past the end goes again, reservations with it.
		if (pos + len > inode->i_size) {
			truncate_inode_pages(mapping, inode->i_size);
			ext4_truncate(inode);
		}
		put_page(page);
		// The handle is stopped by now, so the commit forced by ext4_should_retry_alloc can
		// complete. The retry takes a new page reference, the old one having just been dropped.
		if (ret == -ENOSPC && ext4_should_retry_alloc(inode->i_sb, &retries))
			goto retry;
		return ret;
	}
	*pagep = page;
	return 0;
}

// Finishes what ext4_da_write_begin opened. If a short copy leaves blocks prepared past the end of
// file, they are truncated away once the handle is stopped. Returns the bytes copied or a negative
// errno.
int ext4_da_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len, unsigned copied,
		      struct page *page, void *fsdata)
{
	if ((uintptr_t)fsdata == DA_FALLBACK_NONDELALLOC)
		return ext4_write_end(file, mapping, pos, len, copied, page, fsdata);
	struct inode *inode = mapping->host;
	trace_ext4_da_write_end(inode, pos, len, copied);
	if (ext4_has_inline_data(inode))
		return ext4_inline_write_end(inode, pos, len, copied, page);
	struct ext4_inode_info *ei = EXT4_I(inode);
	handle_t *handle = ext4_journal_current_handle();
	loff_t end = pos + copied, old_size = inode->i_size;
	bool disk_grew = false;
	// Delayed blocks must not raise the on-disk size before they have numbers.
	if (copied && end > ei->i_size_on_disk) {
		struct buffer_head *head = page_buffers(page), *bh = head;
		// Finds the buffer holding the last byte written. With 1024-byte blocks, 1500 bytes at
		// position 4096 end at offset 1499 of the page, which is the second buffer.
		unsigned off = (unsigned)((end - 1) & ~PAGE_MASK);
		for (unsigned b = 0; b + bh->b_size <= off; b += (unsigned)bh->b_size)
			bh = bh->b_this_page;
		if (buffer_mapped(bh) && !buffer_delay(bh) && !buffer_unwritten(bh)) {
			down_write(&ei->i_data_sem);
			if (end > ei->i_size_on_disk) {
				ei->i_size_on_disk = end;
				disk_grew = true;
			}
			up_write(&ei->i_data_sem);
		}
	}
	int ret = block_write_end(file, mapping, pos, len, copied, page, fsdata);
	// The size grows while the page is still locked; otherwise writeback could run in between and
	// treat the new bytes as lying past the end of file.
	if (pos + ret > inode->i_size)
		i_size_write(inode, pos + ret);
	unlock_page(page);
	put_page(page);
	// The write began past the old end, so the page that held that end now lies inside the file
	// and may need a fresh write fault to get its blocks.
	if (old_size < pos)
		pagecache_isize_extended(inode, old_size, pos);
	int err = 0;
	if (disk_grew)
		err = ext4_mark_inode_dirty(handle, inode);
	else if (pos + ret > old_size)
		mark_inode_dirty(inode);
	int err2 = ext4_journal_stop(handle);
	if (!err)
		err = err2;
	if (pos + len > inode->i_size) {
		truncate_inode_pages(mapping, inode->i_size);
		ext4_truncate(inode);
	}
	return err ? err : ret;
}

// Runs a pass without a handle for mapped pages, then one handle per run of blocks to allocate,
// until the range or the budget is used up. Each round has its own io_end, and the locked pages
// are released before the round ends.
int ext4_writepages(struct address_space *mapping, struct writeback_control *wbc)
{
	struct inode *inode = mapping->host;
	struct super_block *sb = inode->i_sb;
	if (test_bit(EXT4_FLAGS_SHUTDOWN, &EXT4_SB(sb)->fs_flags))
		return -EIO;
	if (!mapping->nrpages || !mapping_tagged(mapping, PAGECACHE_TAG_DIRTY))
		return 0;
	trace_ext4_writepages(inode, wbc->nr_to_write, wbc->pages_skipped, wbc->range_start, wbc->range_end, mapping->writeback_index, wbc->sync_mode, (char)wbc->for_kupdate, (char)wbc->range_cyclic);
	long nr_to_write = wbc->nr_to_write;
	// The commit writes ordered data page by page: it must never wait for a handle, and
	// pages that still need blocks stay for a writepages pass outside it.
	journal_t *journal = EXT4_SB(sb)->journal;
	if (ext4_should_journal_data(inode) || (journal && current == journal->j_task))
		return generic_writepages(mapping, wbc);
	if (fs_dead(sb))
		return -EROFS;
	if (ext4_inode_flags(inode) & EXT4_INLINE_DATA_FL)
		return -EOPNOTSUPP;
	// Credits set aside for converting unwritten extents once the I/O is done. Reserving them now
	// means the completion does not have to wait for journal space.
	int rsv = ext4_dio_nolock(inode) ? 1 + ext4_chunk_credits(inode, (int)(PAGE_SIZE >> inode->i_blkbits), 1) : 0;
	bool whole = wbc->range_start == 0 && wbc->range_end == LLONG_MAX;
	bool cycled = true;
	pgoff_t writeback_index = 0;
	struct mpage_da_data mpd = {};
	mpd.inode = inode;
	mpd.wbc = wbc;
	if (wbc->range_cyclic) {
		// A cyclic pass resumes where the last one stopped. Starting at page 50 it runs to the end
		// first, and then, with budget left, once more over pages 0 to 49. Starting at 0 there is
		// nothing to wrap around to.
		writeback_index = mapping->writeback_index;
		if (writeback_index)
			cycled = false;
		mpd.da_first_page = writeback_index;
		mpd.da_last_page = (pgoff_t)-1;
	} else {
		mpd.da_first_page = (pgoff_t)(wbc->range_start >> PAGE_SHIFT);
		mpd.da_last_page = (pgoff_t)(wbc->range_end >> PAGE_SHIFT);
	}
	int ret = 0;
	struct blk_plug plug;
retry:
	if (wbc->sync_mode == WB_SYNC_ALL || wbc->tagged_writepages)
		tag_pages_for_writeback(mapping, mpd.da_first_page, mpd.da_last_page);
	blk_start_plug(&plug);
	// Pages mapped already go out first, without a transaction.
	mpd.da_do_map = false;
	mpd.da_io.bb_io_end = nullptr;
	ext4_bio_batch_init(&mpd.da_io, wbc);
	mpd.da_io.bb_io_end = ext4_io_end_alloc(inode, GFP_KERNEL);
	if (!mpd.da_io.bb_io_end) {
		ret = -ENOMEM;
		goto unplug;
	}
	ret = mpage_prepare_extent_to_map(&mpd);
	mpage_unlock_leftovers(&mpd, false);
	ext4_bio_batch_submit(&mpd.da_io);
	ext4_io_end_put_deferred(mpd.da_io.bb_io_end);
	mpd.da_io.bb_io_end = nullptr;
	if (ret < 0)
		goto unplug;
	for (bool done = false; !done && mpd.da_first_page <= mpd.da_last_page;) {
		mpd.da_io.bb_io_end = ext4_io_end_alloc(inode, GFP_KERNEL);
		if (!mpd.da_io.bb_io_end) {
			ret = -ENOMEM;
			break;
		}
		BUG_ON(ext4_should_journal_data(inode));
		int bpp = (int)(PAGE_SIZE >> inode->i_blkbits);
		// Up to bpp - 1 blocks are added because a run that ends inside a page is followed by
		// mapping the rest of that page under the same handle.
		int credits = ext4_chunk_credits(inode, WRITEPAGES_MAX_EXTENT + bpp - 1, bpp);
		handle_t *handle = ext4_start_handle(sb, __LINE__, EXT4_HT_WRITE_PAGE, credits, rsv);
		if (IS_ERR(handle)) {
			ret = (int)PTR_ERR(handle);
			ext4_log(sb, KERN_CRIT, "%s: jbd2_start: %ld pages, ino %lu; err %d", "ext4_writepages",
				 wbc->nr_to_write, inode->i_ino, ret);
			ext4_io_end_put(mpd.da_io.bb_io_end);
			mpd.da_io.bb_io_end = nullptr;
			break;
		}
		mpd.da_do_map = true;
		trace_ext4_da_write_pages(inode, mpd.da_first_page, wbc->nr_to_write, wbc->sync_mode);
		bool give_up = false;
		ret = mpage_prepare_extent_to_map(&mpd);
		if (!ret && mpd.da_map.m_len)
			ret = mpage_map_and_submit_extent(handle, &mpd, &give_up);
		else if (!ret)
			done = true;
		// A synchronous handle stays open until the pages are out: its commit waits for them.
		bool sync_handle = ext4_handle_valid(handle) && handle->h_sync;
		// Waiting for a commit with these pages still locked and unsent could deadlock, so a
		// synchronous handle is stopped only after they are unlocked and submitted.
		if (!sync_handle) {
			ext4_journal_stop(handle);
			handle = nullptr;
			mpd.da_do_map = false;
		}
		mpage_unlock_leftovers(&mpd, give_up);
		ext4_bio_batch_submit(&mpd.da_io);
		if (handle) {
			// Dropping the last reference may start the extent conversion, which uses a handle of
			// its own, so it is deferred while this one is open.
			ext4_io_end_put_deferred(mpd.da_io.bb_io_end);
			ext4_journal_stop(handle);
		} else {
			ext4_io_end_put(mpd.da_io.bb_io_end);
		}
		mpd.da_io.bb_io_end = nullptr;
		// The commit may return freed blocks. The loop then scans again from da_first_page, where
		// pages that did not go out are still dirty.
		if (ret == -ENOSPC && EXT4_SB(sb)->journal) {
			jbd2_journal_force_commit_nested(EXT4_SB(sb)->journal);
			ret = 0;
			continue;
		}
		if (ret)
			break;
	}
unplug:
	blk_finish_plug(&plug);
	if (!ret && !cycled && wbc->nr_to_write > 0) {
		cycled = true;
		mpd.da_first_page = 0;
		mpd.da_last_page = writeback_index - 1;
		goto retry;
	}
	if (wbc->range_cyclic || (whole && wbc->nr_to_write > 0))
		mapping->writeback_index = mpd.da_first_page;
	trace_ext4_writepages_result(inode, ret, (int)(nr_to_write - wbc->nr_to_write), wbc->pages_skipped, mapping->writeback_index, wbc->sync_mode);
	return ret;
}

// Starts writeback of a file that still holds reservations, which gives its delayed blocks real
// ones. filemap_flush does not wait for the I/O to finish.
int ext4_alloc_da_blocks(struct inode *inode)
{
	if (!EXT4_I(inode)->i_reserved_data_blocks)
		return 0;
	trace_ext4_alloc_da_blocks(inode, EXT4_I(inode)->i_reserved_data_blocks);
	return filemap_flush(inode->i_mapping);
}

} // extern "C"
