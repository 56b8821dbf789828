// Block-based page operations: reading a whole page through its buffers, writing a page
// out through them, and the write_begin/write_end pair of the buffered write path, all
// driven by a file system's get_block.
#include <ombri/bio.h>
#include <ombri/blkdev.h>
#include <ombri/buffer_head.h>
#include <ombri/iomap.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/fs.h>
#include <ombri/page_alloc.h>
#include <ombri/pgtable.h>
#include <ombri/interrupt.h>
#include <ombri/pagemap.h>
#include <ombri/string.h>
#include <ombri/mm.h>
#include <ombri/sched/signal.h>
#include <ombri/writeback.h>

// Carries file data between cached pages and disk blocks through the ring of buffer heads attached
// to each page. The buffer flags hold the shared state: a missing mapping is filled in by
// get_block or an iomap record, and the new, uptodate and dirty bits decide whether a block is
// zeroed, read or written. Page reads and writeback submit buffers and leave it to I/O completion
// to finish the page. A buffered write has a begin step, the caller's copy, and an end step that
// commits the range and can grow the file; the zero-extension and fault helpers are built on those
// steps. Attaching buffers through create_page_buffers requires the page lock.
static struct buffer_head *create_page_buffers(struct page *page, struct inode *inode, unsigned int b_state)
{
	BUG_ON(!PageLocked(page));
	// The inode's block size and b_state matter only when the ring is created. Buffers already
	// attached keep their own size and flags, which is why callers take the block size from the
	// head buffer.
	if (!page_has_buffers(page))
		create_empty_buffers(page, 1UL << READ_ONCE(inode->i_blkbits), b_state);
	return page_buffers(page);
}

static void zero_page_range(struct page *page, unsigned from, unsigned to)
{
	if (to > from)
		memset((char *)page_address(page) + from, 0, to - from);
}

// ---- reading ----

static void end_buffer_async_read(struct buffer_head *bh, int uptodate)
{
	unsigned long flags;
	struct page *page = bh->b_page;
	int page_uptodate = 1;

	BUG_ON(!buffer_async_read(bh));
	if (uptodate) {
		set_buffer_uptodate(bh);
	} else {
		clear_buffer_uptodate(bh);
		buffer_io_error(bh, ", async page read");
		// The error bit outlasts this completion: even if the other buffers succeed, the last one
		// sees it and leaves the page not uptodate.
		SetPageError(page);
	}

	struct buffer_head *first = page_buffers(page);
	// Completions for one page can run on several CPUs at once. The bit lock in the first buffer
	// serialises clearing the async flag and scanning the ring, so just one of them finds no async
	// buffer left and unlocks the page. Interrupts stay off because a completion interrupting the
	// lock holder on this CPU would spin forever.
	local_irq_save(flags);
	while (test_and_set_bit(BH_Uptodate_Lock, &first->b_state))
		cpu_relax();
	clear_buffer_async_read(bh);
	unlock_buffer(bh);
	struct buffer_head *tmp = bh;
	do {
		if (!buffer_uptodate(tmp))
			page_uptodate = 0;
		// An async buffer still has its completion to come, and that one will finish the page.
		// With four reads in flight, three completions return here and the fourth runs off the end
		// of the loop.
		if (buffer_async_read(tmp)) {
			BUG_ON(!buffer_locked(tmp));
			// clear_bit gives no ordering by itself; the barrier makes the flag changes visible
			// before the lock bit is seen as free.
			smp_mb__before_atomic();
	clear_bit(BH_Uptodate_Lock, &first->b_state);
			local_irq_restore(flags);
			return;
		}
		tmp = tmp->b_this_page;
	} while (tmp != bh);
	smp_mb__before_atomic();
	clear_bit(BH_Uptodate_Lock, &first->b_state);
	local_irq_restore(flags);

	// The last buffer of the page is in: the page is whole only when every buffer is.
	if (page_uptodate && !PageError(page))
		SetPageUptodate(page);
	unlock_page(page);
}

static void mark_buffer_async_read(struct buffer_head *bh)
{
	bh->b_end_io = end_buffer_async_read;
	set_buffer_async_read(bh);
}

int block_read_full_page(struct page *page, get_block_t *get_block)
{
	// Works in three passes: map and collect, lock and mark, submit. The result is 0 even when a
	// block fails, so errors show only in the page flags. The page is unlocked here if no buffer
	// needs a read, otherwise by the last completion.
	struct inode *inode = page->mapping->host;
	struct buffer_head *arr[MAX_BUF_PER_PAGE];
	unsigned int blocksize, bbits;
	int nr = 0, fully_mapped = 1;

	struct buffer_head *head = create_page_buffers(page, inode, 0), *bh = head;
	blocksize = (unsigned)head->b_size;
	bbits = blksize_bits(blocksize);
	// First file block of the page: with 4096-byte pages and 1024-byte blocks, page 3 starts at
	// block 3 << 2 = 12.
	sector_t iblock = (sector_t)page->index << (PAGE_SHIFT - bbits);
	// Number of blocks in the file, rounded up: 5000 bytes in 1024-byte blocks give 6023 >> 10 =
	// 5, so blocks 0 to 4 are looked up and later ones are zeroed without asking get_block.
	sector_t lblock = (sector_t)((i_size_read(inode) + blocksize - 1) >> bbits);
	unsigned i = 0;

	do {
		if (buffer_uptodate(bh))
			continue;
		if (!buffer_mapped(bh)) {
			int err = 0;
			fully_mapped = 0;
			if (iblock < lblock) {
				WARN_ON(bh->b_size != blocksize);
				err = get_block(inode, iblock, bh, 0);
				if (err)
					SetPageError(page);
			}
			if (!buffer_mapped(bh)) {
				// A hole or the part past the end of the file reads as zeroes.
				zero_page_range(page, i * blocksize, (i + 1) * blocksize);
				// After a mapping error the buffer is zeroed but stays not uptodate, so the failed
				// block is not mistaken for a hole.
				if (!err)
					set_buffer_uptodate(bh);
				continue;
			}
			// get_block may have read the block itself.
			if (buffer_uptodate(bh))
				continue;
		}
		arr[nr++] = bh;
	} while (i++, iblock++, (bh = bh->b_this_page) != head);

	if (fully_mapped)
		SetPageMappedToDisk(page);

	if (!nr) {
		if (!PageError(page))
			SetPageUptodate(page);
		unlock_page(page);
		return 0;
	}

	// Every buffer is locked and marked before the first is submitted. Otherwise a quick
	// completion could find no other async buffer and unlock the page with reads still to be
	// issued.
	for (i = 0; i < (unsigned)nr; i++) {
		bh = arr[i];
		lock_buffer(bh);
		mark_buffer_async_read(bh);
	}
	for (i = 0; i < (unsigned)nr; i++) {
		bh = arr[i];
		// Someone else may have read the block before its lock was obtained here. The completion
		// is called directly, because it must still clear the async flag and perhaps unlock the
		// page.
		if (buffer_uptodate(bh))
			end_buffer_async_read(bh, 1);
		else
			submit_bh(REQ_OP_READ, 0, bh);
	}
	return 0;
}
EXPORT_SYMBOL(block_read_full_page);

// ---- writing out ----

int __block_write_full_page(struct inode *inode, struct page *page, get_block_t *get_block,
			    struct writeback_control *wbc, bh_end_io_t *handler)
{
	int err;
	sector_t block, last_block;
	struct buffer_head *bh, *head;
	unsigned int blocksize, bbits;
	int nr_underway = 0;
	int write_flags = wbc->sync_mode == WB_SYNC_ALL ? REQ_SYNC : 0;

	// A page without buffers gets a ring that is dirty and uptodate throughout, so each of its
	// blocks within the file is written.
	head = create_page_buffers(page, inode, (1UL << BH_Dirty) | (1UL << BH_Uptodate));
	blocksize = (unsigned)head->b_size;
	bbits = blksize_bits(blocksize);
	block = (sector_t)page->index << (PAGE_SHIFT - bbits);
	// Index of the last block, not a count: 5000 bytes in 1024-byte blocks give 4999 >> 10 = 4,
	// hence the strict comparison below.
	last_block = (sector_t)((i_size_read(inode) - 1) >> bbits);

	// Map every dirty block first, so that a failure leaves nothing half submitted.
	bh = head;
	// A delayed buffer is flagged mapped but has no disk block yet, so it goes to get_block just
	// like an unmapped one.
	do {
		if (block > last_block) {
			// Past the end of the file: nothing to write, the buffer is simply clean.
			clear_buffer_dirty(bh);
			set_buffer_uptodate(bh);
		} else if ((!buffer_mapped(bh) || buffer_delay(bh)) && buffer_dirty(bh)) {
			WARN_ON(bh->b_size != blocksize);
			err = get_block(inode, block, bh, 1);
			if (err)
				goto recover;
			clear_buffer_delay(bh);
			// The block device's own cache may still hold a buffer for this block from an earlier
			// use. It is dropped so that its old contents cannot be written over the new data.
			if (buffer_new(bh)) {
				clear_buffer_new(bh);
				clean_bdev_aliases(bh->b_bdev, bh->b_blocknr, 1);
			}
		}
		bh = bh->b_this_page;
		block++;
	} while (bh != head);

	do {
		if (!buffer_mapped(bh))
			continue;
		// Data-integrity writeback waits for each buffer lock. Other writeback skips a busy buffer
		// and redirties the page, so a later pass picks it up.
		if (wbc->sync_mode != WB_SYNC_NONE) {
			lock_buffer(bh);
		} else if (!trylock_buffer(bh)) {
			redirty_page_for_writepage(wbc, page);
			continue;
		}
		if (test_clear_buffer_dirty(bh))
			mark_buffer_async_write(bh);
		else
			unlock_buffer(bh);
	} while ((bh = bh->b_this_page) != head);

	BUG_ON(PageWriteback(page));
	// Set before the first submission, since a completion may arrive at once and expects to end a
	// writeback already begun.
	set_page_writeback(page);

	do {
		struct buffer_head *next = bh->b_this_page;
		if (buffer_async_write(bh)) {
			if (handler != end_buffer_async_write)
				bh->b_end_io = handler;
			submit_bh(REQ_OP_WRITE, write_flags, bh);
			nr_underway++;
		}
		bh = next;
	} while (bh != head);
	unlock_page(page);

	err = 0;
done:
	// With nothing submitted no completion will end the writeback, so it is ended here. This
	// happens, for instance, when the buffers were all clean or busy.
	if (nr_underway == 0)
		end_page_writeback(page);
	return err;

recover:
	// The blocks mapped so far are written; the unmapped dirty ones stay dirty for later.
	bh = head;
	do {
		if (buffer_mapped(bh) && buffer_dirty(bh) && !buffer_delay(bh)) {
			lock_buffer(bh);
			mark_buffer_async_write(bh);
		} else {
			// Buffers that will not be submitted lose their dirty bit, unmapped ones included. The
			// bit may have come merely from create_page_buffers above.
			clear_buffer_dirty(bh);
		}
	} while ((bh = bh->b_this_page) != head);
	SetPageError(page);
	BUG_ON(PageWriteback(page));
	mapping_set_error(page->mapping, err);
	set_page_writeback(page);
	do {
		struct buffer_head *next = bh->b_this_page;
		if (buffer_async_write(bh)) {
			// The marking loop tested the dirty bit without clearing it, unlike the normal path,
			// so it is cleared just before submission.
			clear_buffer_dirty(bh);
			submit_bh(REQ_OP_WRITE, write_flags, bh);
			nr_underway++;
		}
		bh = next;
	} while (bh != head);
	unlock_page(page);
	goto done;
}
EXPORT_SYMBOL(__block_write_full_page);

int block_write_full_page(struct page *page, get_block_t *get_block, struct writeback_control *wbc)
{
	struct inode *const inode = page->mapping->host;
	loff_t i_size = i_size_read(inode);
	const pgoff_t end_index = (pgoff_t)(i_size >> PAGE_SHIFT);

	if (page->index < end_index)
		return __block_write_full_page(inode, page, get_block, wbc, end_buffer_async_write);

	// With 4096-byte pages and a size of 10000, end_index is 2 and offset 1808: pages 0 and 1 go
	// out whole, page 2 is zeroed from 1808, and page 3 is dropped. With a size of 8192 offset is
	// 0, so page 2 is dropped too.
	unsigned offset = (unsigned)(i_size & (PAGE_SIZE - 1));
	// Wholly past the end (a truncate raced in): nothing of it is written.
	if (page->index >= end_index + 1 || !offset) {
		do_invalidatepage(page, 0, PAGE_SIZE);
		unlock_page(page);
		return 0;
	}
	// The tail past the end is zeroed: a later mapping must not see stale bytes there.
	zero_page_range(page, offset, PAGE_SIZE);
	return __block_write_full_page(inode, page, get_block, wbc, end_buffer_async_write);
}
EXPORT_SYMBOL(block_write_full_page);

// ---- the buffered write path ----

void page_zero_new_buffers(struct page *page, unsigned from, unsigned to)
{
	// Deals with blocks that were newly allocated but not filled by the write. The part of each
	// new buffer inside from..to is zeroed unless the page is uptodate, and the buffer becomes
	// dirty, so old disk contents never show through. Buffers without the new flag are left alone.
	unsigned int block_start = 0, block_end;

	BUG_ON(!PageLocked(page));
	if (!page_has_buffers(page))
		return;
	struct buffer_head *head = page_buffers(page), *bh = head;
	do {
		block_end = block_start + (unsigned)bh->b_size;
		if (buffer_new(bh)) {
			if (block_end > from && block_start < to) {
				if (!PageUptodate(page)) {
					// Clips the range to this block: for 1500..3000 and 1024-byte blocks, block
					// 1024..2048 is zeroed from 1500 for 548 bytes, and the next from 2048 for
					// 952.
					unsigned start = max(from, block_start);
					unsigned size = min(to, block_end) - start;
					zero_page_range(page, start, start + size);
					set_buffer_uptodate(bh);
				}
				clear_buffer_new(bh);
				mark_buffer_dirty(bh);
			}
		}
		block_start = block_end;
		bh = bh->b_this_page;
	} while (bh != head);
}
EXPORT_SYMBOL(page_zero_new_buffers);

// A buffer of a file system that maps through iomap but keeps buffer heads: its state and
// disk block from the extent record covering it.
static void bh_map_from_iomap(struct inode *inode, sector_t block, struct buffer_head *bh, struct iomap *iomap)
{
	loff_t offset = (loff_t)block << inode->i_blkbits;
	bh->b_bdev = iomap->bdev;
	BUG_ON(offset >= iomap->offset + (loff_t)iomap->length);
	// True when the buffer holds no valid data or the block starts at or past the end of the file.
	// The new flag then makes the caller zero whatever the write does not cover.
	bool fresh = !buffer_uptodate(bh) || offset >= i_size_read(inode);
	switch (iomap->type) {
	case IOMAP_HOLE:
		if (fresh)
			set_buffer_new(bh);
		break;
	case IOMAP_DELALLOC:
		if (fresh)
			set_buffer_new(bh);
		// There is no disk block to read yet, so the buffer counts as valid and mapped, while the
		// delay flag makes writeback call get_block for a real one.
		set_buffer_uptodate(bh);
		set_buffer_mapped(bh);
		set_buffer_delay(bh);
		break;
	case IOMAP_UNWRITTEN:
		// The block is allocated but its disk contents mean nothing, so it is new whatever its
		// other state. The case below adds the disk address.
		set_buffer_new(bh);
		set_buffer_unwritten(bh);
		[[fallthrough]];
	case IOMAP_MAPPED:
		if ((iomap->flags & IOMAP_F_NEW) || offset >= i_size_read(inode))
			set_buffer_new(bh);
		// Distance into the extent added to its disk address, in blocks: addr 1048576, extent
		// offset 8192, file offset 12288 and 4096-byte blocks give (1048576 + 4096) >> 12 = 257.
		bh->b_blocknr = (sector_t)((iomap->addr + (u64)(offset - iomap->offset)) >> inode->i_blkbits);
		set_buffer_mapped(bh);
		break;
	}
}

int block_write_prepare_buffers(struct page *page, loff_t pos, unsigned len, get_block_t *get_block,
				struct iomap *iomap)
{
	// The write must fit in this one page. Mappings come from get_block, or from iomap when
	// get_block is null. The page stays locked on success and on failure.
	unsigned from = (unsigned)(pos & (PAGE_SIZE - 1));
	unsigned to = from + len;
	struct inode *inode = page->mapping->host;
	unsigned block_start, block_end;
	int err = 0;
	// Two slots are enough: only partly covered blocks are read, and a contiguous range can cover
	// only its first and last block in part.
	struct buffer_head *wait[2], **wait_bh = wait;

	BUG_ON(!PageLocked(page));
	BUG_ON(from > PAGE_SIZE || to > PAGE_SIZE || from > to);

	struct buffer_head *head = create_page_buffers(page, inode, 0), *bh;
	unsigned blocksize = (unsigned)head->b_size;
	unsigned bbits = blksize_bits(blocksize);
	sector_t block = (sector_t)page->index << (PAGE_SHIFT - bbits);

	// The ring is circular, so the walk starts at head with block_start 0 and stops on returning
	// to head, when block_start is no longer 0.
	for (bh = head, block_start = 0; bh != head || !block_start; block++, block_start = block_end,
	    bh = bh->b_this_page) {
		block_end = block_start + blocksize;
		if (block_end <= from || block_start >= to) {
			if (PageUptodate(page) && !buffer_uptodate(bh))
				set_buffer_uptodate(bh);
			continue;
		}
		// The flag must describe this call alone; a leftover one could make page_zero_new_buffers
		// wipe a block that already holds data.
		if (buffer_new(bh))
			clear_buffer_new(bh);
		if (!buffer_mapped(bh)) {
			WARN_ON(bh->b_size != blocksize);
			if (get_block) {
				err = get_block(inode, block, bh, 1);
				if (err)
					break;
			} else {
				bh_map_from_iomap(inode, block, bh, iomap);
			}
			if (buffer_new(bh)) {
				clean_bdev_aliases(bh->b_bdev, bh->b_blocknr, 1);
				// The page already has the right bytes for the whole block, so zeroing would
				// destroy them. Dirtying the buffer gets the bytes outside the write to the new
				// block as well.
				if (PageUptodate(page)) {
					clear_buffer_new(bh);
					set_buffer_uptodate(bh);
					mark_buffer_dirty(bh);
					continue;
				}
				// A new block keeps no old bytes: what the write does not cover is zeroed.
				if (block_end > to || block_start < from) {
					// For block 1024..2048 and a write to 1500..1800, this clears 1800..2048 and
					// then 1024..1500.
					if (block_end > to)
						zero_page_range(page, to, block_end);
					if (block_start < from)
						zero_page_range(page, block_start, from);
				}
				continue;
			}
		}
		if (PageUptodate(page)) {
			if (!buffer_uptodate(bh))
				set_buffer_uptodate(bh);
			continue;
		}
		// Only a block the write covers in part needs its old contents first.
		if (!buffer_uptodate(bh) && !buffer_delay(bh) && !buffer_unwritten(bh) &&
		    (block_start < from || block_end > to)) {
			ll_rw_block(REQ_OP_READ, 0, 1, &bh);
			*wait_bh++ = bh;
		}
	}
	// Waiting only after the loop lets both reads run together. A failed read shows as a buffer
	// that is still not uptodate.
	while (wait_bh > wait) {
		wait_on_buffer(*--wait_bh);
		if (!buffer_uptodate(*wait_bh))
			err = -EIO;
	}
	// Blocks allocated before the failure may hold old disk contents, so their part of the range
	// is zeroed and dirtied.
	if (unlikely(err))
		page_zero_new_buffers(page, from, to);
	return err;
}
EXPORT_SYMBOL(block_write_prepare_buffers);

int __block_write_begin(struct page *page, loff_t pos, unsigned len, get_block_t *get_block)
{
	return block_write_prepare_buffers(page, pos, len, get_block, nullptr);
}
EXPORT_SYMBOL(__block_write_begin);

int block_write_begin(struct address_space *mapping, loff_t pos, unsigned len, unsigned flags, struct page **pagep,
		      get_block_t *get_block)
{
	// On success the caller gets the page locked and referenced, to be released after the write
	// ends. If preparation fails both are given up and *pagep becomes NULL; on -ENOMEM *pagep is
	// not written.
	pgoff_t index = (pgoff_t)(pos >> PAGE_SHIFT);
	struct page *page = grab_cache_page_write_begin(mapping, index, flags);
	if (!page)
		return -ENOMEM;
	int status = __block_write_begin(page, pos, len, get_block);
	if (unlikely(status)) {
		unlock_page(page);
		put_page(page);
		page = NULL;
	}
	*pagep = page;
	return status;
}
EXPORT_SYMBOL(block_write_begin);

static int block_commit_range(struct inode *inode, struct page *page, unsigned from, unsigned to)
{
	// Relies on the begin step having read or zeroed the uncovered part of each touched block,
	// since the whole block is declared valid here even if the write filled only some of it.
	unsigned block_start = 0, block_end;
	bool partial = false;

	struct buffer_head *head = page_buffers(page), *bh = head;
	unsigned blocksize = (unsigned)bh->b_size;
	do {
		block_end = block_start + blocksize;
		if (block_end <= from || block_start >= to) {
			if (!buffer_uptodate(bh))
				partial = true;
		} else {
			set_buffer_uptodate(bh);
			mark_buffer_dirty(bh);
		}
		// Committed data is no longer new; a flag left behind could get it zeroed by a later
		// failed write.
		clear_buffer_new(bh);
		block_start = block_end;
		bh = bh->b_this_page;
	} while (bh != head);

	// Every buffer valid: the page is too, and a later read need not go to the disk.
	if (!partial)
		SetPageUptodate(page);
	return 0;
}

int block_commit_write(struct page *page, unsigned from, unsigned to)
{
	return block_commit_range(page->mapping->host, page, from, to);
}
EXPORT_SYMBOL(block_commit_write);

int block_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len, unsigned copied,
		    struct page *page, void *fsdata)
{
	struct inode *inode = mapping->host;
	unsigned start = (unsigned)(pos & (PAGE_SIZE - 1));

	if (unlikely(copied < len)) {
		// A short copy into a page not read first leaves blocks half new and half stale:
		// nothing of it is taken, and the caller tries again.
		if (!PageUptodate(page))
			copied = 0;
		// With start 1000, len 500 and 200 bytes copied, an uptodate page handles 1200..1500 and
		// keeps the 200 bytes. Otherwise copied becomes 0 and new blocks are zeroed over
		// 1000..1500.
		page_zero_new_buffers(page, start + copied, start + len);
	}
	block_commit_range(inode, page, start, start + copied);
	return (int)copied;
}
EXPORT_SYMBOL(block_write_end);

int generic_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len, unsigned copied,
		      struct page *page, void *fsdata)
{
	struct inode *inode = mapping->host;
	loff_t old_size = inode->i_size;
	bool i_size_changed = false;

	copied = (unsigned)block_write_end(file, mapping, pos, len, copied, page, fsdata);
	// The size must grow while the page is still locked. Writeback could otherwise see the old
	// size and, as block_write_full_page does, zero the bytes just copied past it.
	if (pos + copied > inode->i_size) {
		i_size_write(inode, pos + copied);
		i_size_changed = true;
	}
	unlock_page(page);
	put_page(page);
	if (old_size < pos)
		pagecache_isize_extended(inode, old_size, pos);
	// Left until the page is unlocked, so that the file system's work to record the inode does not
	// run under the page lock.
	if (i_size_changed)
		mark_inode_dirty(inode);
	return (int)copied;
}
EXPORT_SYMBOL(generic_write_end);

int block_is_partially_uptodate(struct page *page, unsigned long from, unsigned long count)
{
	if (!page_has_buffers(page))
		return 0;
	struct buffer_head *head = page_buffers(page), *bh = head;
	unsigned blocksize = (unsigned)head->b_size;
	unsigned to = (unsigned)min_t(unsigned long, PAGE_SIZE - from, count);
	to = (unsigned)from + to;
	// A range touching both the first and last block gets 0 without a scan, so 0 means "not shown
	// to be valid" rather than "invalid".
	if (from < blocksize && to > PAGE_SIZE - blocksize)
		return 0;
	unsigned block_start = 0, block_end;
	int ret = 1;
	do {
		block_end = block_start + blocksize;
		if (block_end > from && block_start < to) {
			if (!buffer_uptodate(bh)) {
				ret = 0;
				break;
			}
			if (block_end >= to)
				break;
		}
		block_start = block_end;
		bh = bh->b_this_page;
	} while (bh != head);
	return ret;
}
EXPORT_SYMBOL(block_is_partially_uptodate);

// ---- growing a file with zeroes, faults, truncation, bmap ----

static int cont_expand_zero(struct file *file, struct address_space *mapping, loff_t pos, loff_t *bytes)
{
	// Writes zeroes from *bytes up to pos: first every page before the one holding pos, then the
	// start of that page. With 4096-byte pages, *bytes 5000 and pos 13000, page 1 is zeroed from
	// 904, page 2 whole, and page 3 up to 712.
	struct inode *inode = mapping->host;
	unsigned int blocksize = i_blocksize(inode);
	struct page *page;
	void *fsdata;
	pgoff_t index, curidx;
	loff_t curpos;
	unsigned zerofrom, offset, len;
	int err = 0;

	index = (pgoff_t)(pos >> PAGE_SHIFT);
	offset = (unsigned)(pos & ~PAGE_MASK);

	// The position is reloaded from *bytes on each pass, and the body itself only rounds *bytes up
	// to a block. The loop therefore ends only if the write_begin or write_end callbacks move
	// *bytes forward.
	while (index > (curidx = (pgoff_t)((curpos = *bytes) >> PAGE_SHIFT))) {
		zerofrom = (unsigned)(curpos & ~PAGE_MASK);
		// Rounds up to the next block: 5000 with 1024-byte blocks becomes 5119, then 5120. curpos
		// keeps the old value, so zeroing still starts at 5000.
		if (zerofrom & (blocksize - 1)) {
			*bytes |= (blocksize - 1);
			(*bytes)++;
		}
		len = (unsigned)PAGE_SIZE - zerofrom;

		err = mapping->a_ops->write_begin(file, mapping, curpos, len, 0, &page, &fsdata);
		if (err)
			goto out;
		zero_page_range(page, zerofrom, zerofrom + len);
		err = mapping->a_ops->write_end(file, mapping, curpos, len, len, page, fsdata);
		if (err < 0)
			goto out;
		BUG_ON((unsigned)err != len);
		err = 0;

		balance_dirty_pages_ratelimited(mapping);
		// The gap can span very many pages, so a fatal signal stops the work between pages.
		if (fatal_signal_pending(current)) {
			err = -EINTR;
			goto out;
		}
	}

	// The page being written to: zero from the old end up to the write.
	if (index == curidx) {
		zerofrom = (unsigned)(curpos & ~PAGE_MASK);
		// The write starts at or before the point already filled, so there is no gap in this page.
		if (offset <= zerofrom)
			goto out;
		if (zerofrom & (blocksize - 1)) {
			*bytes |= (blocksize - 1);
			(*bytes)++;
		}
		len = offset - zerofrom;

		err = mapping->a_ops->write_begin(file, mapping, curpos, len, 0, &page, &fsdata);
		if (err)
			goto out;
		zero_page_range(page, zerofrom, zerofrom + len);
		err = mapping->a_ops->write_end(file, mapping, curpos, len, len, page, fsdata);
		if (err < 0)
			goto out;
		BUG_ON((unsigned)err != len);
		err = 0;
	}
out:
	return err;
}

int cont_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len, unsigned flags,
		     struct page **pagep, void **fsdata, get_block_t *get_block, loff_t *bytes)
{
	struct inode *inode = mapping->host;
	unsigned int blocksize = i_blocksize(inode);

	int err = cont_expand_zero(file, mapping, pos, bytes);
	if (err)
		return err;
	// *bytes is read again because the expansion may have moved it. A write ending at or before it
	// leaves it unchanged.
	unsigned zerofrom = (unsigned)(*bytes & ~PAGE_MASK);
	if (pos + len > *bytes && zerofrom & (blocksize - 1)) {
		*bytes |= (blocksize - 1);
		(*bytes)++;
	}
	return block_write_begin(mapping, pos, len, flags, pagep, get_block);
}
EXPORT_SYMBOL(cont_write_begin);

int generic_cont_expand_simple(struct inode *inode, loff_t size)
{
	struct address_space *mapping = inode->i_mapping;
	struct page *page;
	void *fsdata;

	int err = inode_newsize_ok(inode, size);
	if (err)
		return err;
	// A zero-length write at the new size leaves the extension to the file system's own write
	// callbacks. No bytes are copied, so a positive result from write_end would be a bug.
	err = mapping->a_ops->write_begin(NULL, mapping, size, 0, AOP_FLAG_CONT_EXPAND, &page, &fsdata);
	if (err)
		return err;
	err = mapping->a_ops->write_end(NULL, mapping, size, 0, 0, page, fsdata);
	BUG_ON(err > 0);
	return err;
}
EXPORT_SYMBOL(generic_cont_expand_simple);

int block_page_mkwrite(struct vm_area_struct *vma, struct vm_fault *vmf, get_block_t get_block)
{
	struct page *page = vmf->page;
	struct inode *inode = file_inode(vma->vm_file);
	unsigned long end;
	loff_t size;
	int ret;

	lock_page(page);
	size = i_size_read(inode);
	// Truncated under the fault: the caller retries and finds the page gone.
	if ((page->mapping != inode->i_mapping) || (page_offset(page) > size)) {
		ret = -EFAULT;
		goto out_unlock;
	}
	// Only the part of the page inside the file is prepared: with 4096-byte pages and a size of
	// 10000, page 2 gets end = 1808.
	if (((page->index + 1) << PAGE_SHIFT) > (unsigned long)size)
		end = (unsigned long)(size & ~PAGE_MASK);
	else
		end = PAGE_SIZE;

	ret = __block_write_begin(page, 0, (unsigned)end, get_block);
	if (!ret)
		ret = block_commit_range(inode, page, 0, (unsigned)end);
	if (unlikely(ret < 0))
		goto out_unlock;
	// Success returns with the page still locked; only the failure path unlocks it.
	set_page_dirty(page);
	wait_for_stable_page(page);
	return 0;
out_unlock:
	unlock_page(page);
	return ret;
}
EXPORT_SYMBOL(block_page_mkwrite);

int block_truncate_page(struct address_space *mapping, loff_t from, get_block_t *get_block)
{
	pgoff_t index = (pgoff_t)(from >> PAGE_SHIFT);
	unsigned offset = (unsigned)(from & (PAGE_SIZE - 1));
	struct inode *inode = mapping->host;
	unsigned blocksize = i_blocksize(inode);
	unsigned length = (unsigned)(from & (blocksize - 1));
	unsigned pos;
	sector_t iblock;
	struct buffer_head *bh;
	struct page *page;
	int err = 0;

	// A block boundary leaves nothing of the old tail to zero.
	if (!length)
		return 0;
	// Bytes from the cut to the end of its block: from 6000 with 1024-byte blocks gives 1024 - 880
	// = 144. With 4096-byte pages the walk below moves one buffer on, and 1904..2048 of page 1 is
	// zeroed.
	length = blocksize - length;
	iblock = (sector_t)index << (PAGE_SHIFT - inode->i_blkbits);

	page = grab_cache_page(mapping, index);
	if (!page)
		return -ENOMEM;
	if (!page_has_buffers(page))
		create_empty_buffers(page, blocksize, 0);

	bh = page_buffers(page);
	pos = blocksize;
	while (offset >= pos) {
		bh = bh->b_this_page;
		iblock++;
		pos += blocksize;
	}

	if (!buffer_mapped(bh)) {
		WARN_ON(bh->b_size != blocksize);
		err = get_block(inode, iblock, bh, 0);
		if (err)
			goto unlock;
		// A hole reads as zeroes already.
		if (!buffer_mapped(bh))
			goto unlock;
	}
	if (PageUptodate(page))
		set_buffer_uptodate(bh);
	// The bytes before the cut must survive, so the block is read first unless already valid.
	// Delayed and unwritten blocks have nothing on disk worth reading.
	if (!buffer_uptodate(bh) && !buffer_delay(bh) && !buffer_unwritten(bh)) {
		err = -EIO;
		ll_rw_block(REQ_OP_READ, 0, 1, &bh);
		wait_on_buffer(bh);
		if (!buffer_uptodate(bh))
			goto unlock;
	}
	zero_page_range(page, offset, offset + length);
	mark_buffer_dirty(bh);
	err = 0;
unlock:
	unlock_page(page);
	put_page(page);
	return err;
}
EXPORT_SYMBOL(block_truncate_page);

sector_t generic_block_bmap(struct address_space *mapping, sector_t block, get_block_t *get_block)
{
	struct inode *inode = mapping->host;
	// A throwaway buffer on the stack receives the mapping, and the final 0 asks for a lookup
	// without allocation. An unmapped block yields 0.
	struct buffer_head tmp = {};
	tmp.b_size = i_blocksize(inode);
	get_block(inode, block, &tmp, 0);
	return buffer_mapped(&tmp) ? tmp.b_blocknr : 0;
}
EXPORT_SYMBOL(generic_block_bmap);
