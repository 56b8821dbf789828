// Write bios of ext4 regular files: writeback hands locked dirty pages to
// ext4_bio_write_page, which gathers their mapped dirty buffers into bios through the pass's
// batch, every bio holding a reference of the pass's io_end. When the io_end's range was
// allocated as unwritten extents, the last reference queues the conversion on the mount's
// "ext4-rsv-conversion" queue and the pages stay under writeback until the extents are
// written, so that no reader sees the unwritten state over written data.
#include <ombri/bio.h>
#include <ombri/blkdev.h>
#include <ombri/genhd.h>
#include <ombri/bug.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/ext4.h>
#include <ombri/ext4_jbd2.h>
#include <ombri/fscrypt.h>
#include <ombri/mm.h>
#include <ombri/page_alloc.h>
#include <ombri/pagemap.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/wait.h>
#include <ombri/workqueue.h>
#include <ombri/writeback.h>
#include <trace/events/ext4.h>

#include "ext4_extents.h"
#include "ext4_internal.h"
#include "ext4_io.h"

// Builds bios from dirty page-cache pages and carries their completion back to those pages. A
// batch must get its bb_io_end before the first page is added, and its user must call
// ext4_bio_batch_submit after the last, because the final bio stays open in the batch. Completion
// enters through ext4_end_bio, which either finishes the pages at once or parks the bio on the
// io_end until the conversion has run. The inode's i_conversion_lock guards both the parked bios
// and the list of io_ends waiting for the worker.
extern wait_queue_head_t ext4__ioend_wq[];

namespace {

constinit struct kmem_cache *io_end_cachep = nullptr;
constinit spinlock_t io_end_cache_lock = __SPIN_LOCK_UNLOCKED(io_end_cache_lock);

// Hashes the inode's address to an index from 0 to 36, so the array needs at least 37 entries.
// Unrelated inodes can share a queue, so a waiter rechecks its own inode's count after each
// wakeup.
wait_queue_head_t *ioend_wq(struct inode *inode) { return &ext4__ioend_wq[(unsigned long)inode % 37]; }

// Undoes ext4_io_end_set_conversion. The flag ties the io_end to a single count in
// i_unwritten_ios, so a second call takes nothing more off.
void clear_conversion(struct ext4_io_end *io_end)
{
	if (!(io_end->end_flags & IO_END_NEEDS_CONVERSION))
		return;
	io_end->end_flags &= ~IO_END_NEEDS_CONVERSION;
	struct inode *inode = io_end->end_inode;
	if (atomic_dec_and_test(&EXT4_I(inode)->i_unwritten_ios))
		wake_up_all(ioend_wq(inode));
}

void buffer_io_error(struct buffer_head *bh)
{
	printk_ratelimited(KERN_ERR "Buffer I/O error on device %pg, logical block %llu\n", bh->b_bdev,
			   (unsigned long long)bh->b_blocknr);
}

// Ends the writeback of every page whose buffers all left I/O with this bio.
void finish_write_bio(struct bio *bio, int err)
{
	struct bio_vec *bv;
	int i;
	bio_for_each_segment_all(bv, bio, i) {
		struct page *page = bv->bv_page, *bounce = nullptr;
		// An encrypted page went out as its bounce page's ciphertext.
		if (fscrypt_is_bounce_page(page)) {
			bounce = page;
			page = fscrypt_pagecache_page(bounce);
		}
		if (err) {
			SetPageError(page);
			mapping_set_error(page->mapping, -EIO);
		}
		// The buffer heads belong to the page-cache page, and a bounce page carries each block at
		// the same offset, so the segment's range fits both. With 1024-byte buffers and a segment
		// at offset 1024 of length 2048, the buffers at 1024 and 2048 are finished; those at 0 and
		// 3072 are only checked.
		struct buffer_head *head = page_buffers(page), *bh = head;
		unsigned start = bv->bv_offset, end = start + bv->bv_len, off = 0;
		bool under_io = false;
		unsigned long flags;
		local_irq_save(flags);
		// Bios sharing this page may complete on several CPUs at once. The bit lock makes clearing
		// the marks and checking the others one step, so a single completion finds none left and
		// ends the writeback. Interrupts are off because a completion interrupting the holder on
		// the same CPU would spin forever.
		while (test_and_set_bit(BH_Uptodate_Lock, &head->b_state))
			cpu_relax();
		do {
			if (off < start || off >= end) {
				if (buffer_async_write(bh))
					under_io = true;
			} else {
				clear_buffer_async_write(bh);
				if (err)
					buffer_io_error(bh);
			}
			off += (unsigned)bh->b_size;
		} while ((bh = bh->b_this_page) != head);
		// The cleared marks must be visible before the lock bit drops, and clear_bit alone orders
		// nothing.
		smp_mb__before_atomic();
		clear_bit(BH_Uptodate_Lock, &head->b_state);
		local_irq_restore(flags);
		// Bios that share the page share its bounce page too, so only the last of them may free
		// it.
		if (!under_io) {
			fscrypt_free_bounce_page(bounce);
			end_page_writeback(page);
		}
	}
}

void io_end_release(struct ext4_io_end *io_end)
{
	BUG_ON(!list_empty(&io_end->end_link));
	BUG_ON(io_end->end_flags & IO_END_NEEDS_CONVERSION);
	WARN_ON(io_end->end_handle);
	for (struct bio *bio = io_end->end_bios, *next; bio; bio = next) {
		// bi_private links the parked bios here. It is read first because bio_put may free the
		// bio.
		next = (struct bio *)bio->bi_private;
		finish_write_bio(bio, blk_status_to_errno(bio->bi_status));
		bio_put(bio);
	}
	kmem_cache_free(io_end_cachep, io_end);
}

// The io_end's range becomes written; a failure loses the data the bios carried (the
// extents stay unwritten and read as zeroes), so the mapping records it for fsync.
int io_end_convert(struct ext4_io_end *io_end)
{
	struct inode *inode = io_end->end_inode;
	handle_t *handle = io_end->end_handle;
	// The conversion uses up the reserved handle; left in place, it would trip the warning in
	// io_end_release.
	io_end->end_handle = nullptr;
	int ret = ext4_convert_unwritten_extents(handle, inode, io_end->end_offset, io_end->end_size);
	if (ret < 0) {
		if (!test_bit(EXT4_FLAGS_SHUTDOWN, &EXT4_SB(inode->i_sb)->fs_flags))
			ext4_log(inode->i_sb, KERN_EMERG,
				 "failed to convert unwritten extents to written extents -- potential data loss!  "
				 "(inode %lu, offset %llu, size %zd, error %d)",
				 inode->i_ino, (unsigned long long)io_end->end_offset, io_end->end_size, ret);
		mapping_set_error(inode->i_mapping, -EIO);
	}
	// The flag must go before io_end_release, which has a BUG_ON for it. Waiters in
	// ext4_wait_unwritten_ios can therefore wake before the pages have left writeback.
	clear_conversion(io_end);
	io_end_release(io_end);
	return ret;
}

// Opens a bio at the buffer's block and makes it the batch's current one. The bio takes its own
// io_end reference, which ext4_end_bio drops. If the allocation fails, the batch is unchanged.
struct bio *new_bio(struct ext4_bio_batch *batch, struct buffer_head *bh)
{
	struct bio *bio = bio_alloc(GFP_NOIO, 256);
	if (!bio)
		return nullptr;
	bio_set_dev(bio, bh->b_bdev);
	// Converts the block number to 512-byte sectors: with 4096-byte blocks, block 100 starts at
	// sector 800.
	bio->bi_iter.bi_sector = bh->b_blocknr * (bh->b_size >> 9);
	bio->bi_end_io = ext4_end_bio;
	bio->bi_private = ext4_io_end_get(batch->bb_io_end);
	bio->bi_write_hint = (unsigned short)bh->b_page->mapping->host->i_write_hint;
	fscrypt_set_bio_crypt_ctx_bh(bio, bh, GFP_NOIO);
	batch->bb_bio = bio;
	batch->bb_next_block = bh->b_blocknr;
	return bio;
}

// `page` is what the bio carries at the buffer's offset: its own page, or the bounce page
// holding its ciphertext.
int batch_add_buffer(struct ext4_bio_batch *batch, struct page *page, struct buffer_head *bh)
{
	for (;;) {
		// A block joins the bio only where it follows on the disk and, for inline
		// encryption, in its data-unit numbers under the same key.
		if (batch->bb_bio &&
		    (bh->b_blocknr != batch->bb_next_block || !fscrypt_mergeable_bio_bh(batch->bb_bio, bh)))
			ext4_bio_batch_submit(batch);
		if (!batch->bb_bio && !new_bio(batch, bh))
			return -ENOMEM;
		// A full bio takes fewer bytes than asked. It is then submitted, and the next turn of the
		// loop opens an empty one for the same buffer.
		if (bio_add_page(batch->bb_bio, page, (unsigned)bh->b_size, bh_offset(bh)) == (int)bh->b_size)
			break;
		ext4_bio_batch_submit(batch);
	}
	batch->bb_next_block++;
	return 0;
}

} // namespace

extern "C" {

int ext4_init_pageio(void)
{
	spin_lock(&io_end_cache_lock);
	bool have = io_end_cachep;
	spin_unlock(&io_end_cache_lock);
	if (have)
		return 0;
	// Creating a cache can sleep, so the spinlock is not held here and two callers may both create
	// one. The first to retake the lock installs its cache; the other still has `c` set and
	// destroys it.
	struct kmem_cache *c =
		kmem_cache_create("ext4_io_end", sizeof(struct ext4_io_end), 0, SLAB_RECLAIM_ACCOUNT, nullptr);
	if (!c)
		return -ENOMEM;
	spin_lock(&io_end_cache_lock);
	if (!io_end_cachep) {
		io_end_cachep = c;
		c = nullptr;
	}
	spin_unlock(&io_end_cache_lock);
	if (c)
		kmem_cache_destroy(c);
	return 0;
}

void ext4_io_init_inode(struct inode *inode)
{
	struct ext4_inode_info *ei = EXT4_I(inode);
	spin_lock_init(&ei->i_reservation_lock);
	spin_lock_init(&ei->i_conversion_lock);
	INIT_LIST_HEAD(&ei->i_conversion_list);
	INIT_WORK(&ei->i_conversion_work, ext4_conversion_work);
	atomic_set(&ei->i_unwritten_ios, 0);
}

// The caller owns the one initial reference and gives it up through ext4_io_end_put or
// ext4_io_end_put_deferred. No reference is taken on the inode.
struct ext4_io_end *ext4_io_end_alloc(struct inode *inode, gfp_t flags)
{
	if (!io_end_cachep && ext4_init_pageio())
		return nullptr;
	auto *io_end = (struct ext4_io_end *)kmem_cache_zalloc(io_end_cachep, flags);
	if (!io_end)
		return nullptr;
	INIT_LIST_HEAD(&io_end->end_link);
	io_end->end_inode = inode;
	atomic_set(&io_end->end_refs, 1);
	return io_end;
}

struct ext4_io_end *ext4_io_end_get(struct ext4_io_end *io_end)
{
	atomic_inc(&io_end->end_refs);
	return io_end;
}

// Must be called before the io_end's bios can complete, because ext4_end_bio tests the flag to
// choose between parking a bio and finishing its pages. Repeated calls count the io_end once.
void ext4_io_end_set_conversion(struct ext4_io_end *io_end)
{
	if (io_end->end_flags & IO_END_NEEDS_CONVERSION)
		return;
	io_end->end_flags |= IO_END_NEEDS_CONVERSION;
	atomic_inc(&EXT4_I(io_end->end_inode)->i_unwritten_ios);
}

// The last put converts right here, which can sleep on the journal; contexts that must not sleep
// use ext4_io_end_put_deferred. A conversion error is returned only to the caller that drops the
// last reference.
int ext4_io_end_put(struct ext4_io_end *io_end)
{
	if (!atomic_dec_and_test(&io_end->end_refs))
		return 0;
	if (io_end->end_flags & IO_END_NEEDS_CONVERSION)
		return io_end_convert(io_end);
	io_end_release(io_end);
	return 0;
}

void ext4_io_end_put_deferred(struct ext4_io_end *io_end)
{
	if (!atomic_dec_and_test(&io_end->end_refs))
		return;
	if (!(io_end->end_flags & IO_END_NEEDS_CONVERSION)) {
		io_end_release(io_end);
		return;
	}
	struct inode *inode = io_end->end_inode;
	struct ext4_inode_info *ei = EXT4_I(inode);
	WARN_ONCE(!io_end->end_handle && EXT4_SB(inode->i_sb)->journal, "io_end without a reserved handle");
	unsigned long flags;
	spin_lock_irqsave(&ei->i_conversion_lock, flags);
	// The worker takes the whole list at once, so existing entries mean that a queued run has yet
	// to collect them. Only the put that finds the list empty has to queue the work.
	bool first = list_empty(&ei->i_conversion_list);
	list_add_tail(&io_end->end_link, &ei->i_conversion_list);
	spin_unlock_irqrestore(&ei->i_conversion_lock, flags);
	if (first)
		queue_work(EXT4_SB(inode->i_sb)->rsv_conversion_wq, &ei->i_conversion_work);
}

void ext4_conversion_work(struct work_struct *work)
{
	struct ext4_inode_info *ei = container_of(work, struct ext4_inode_info, i_conversion_work);
	struct list_head todo;
	unsigned long flags;
	INIT_LIST_HEAD(&todo);
	spin_lock_irqsave(&ei->i_conversion_lock, flags);
	// Moving the entries to a private list lets the conversions sleep without the lock. An io_end
	// added meanwhile finds the inode's list empty and queues the work again.
	list_splice_init(&ei->i_conversion_list, &todo);
	spin_unlock_irqrestore(&ei->i_conversion_lock, flags);
	while (!list_empty(&todo)) {
		struct ext4_io_end *io_end = list_first_entry(&todo, struct ext4_io_end, end_link);
		list_del_init(&io_end->end_link);
		BUG_ON(!(io_end->end_flags & IO_END_NEEDS_CONVERSION));
		io_end_convert(io_end);
	}
}

void ext4_wait_unwritten_ios(struct inode *inode)
{
	wait_event(*ioend_wq(inode), atomic_read(&EXT4_I(inode)->i_unwritten_ios) == 0);
}

int ext4_convert_unwritten_extents(handle_t *handle, struct inode *inode, loff_t offset, ssize_t len)
{
	unsigned bits = inode->i_blkbits;
	u32 lblk = (u32)(offset >> bits);
	// Counts the blocks the byte range touches, partial ones included. With 4096-byte blocks,
	// offset 4096 and len 5000 give lblk 1 and an end block of 3, so max is 2.
	u32 max = (u32)(((offset + len + (1 << bits) - 1) >> bits) - lblk);
	int credits = 0, ret = 0;
	if (handle) {
		trace_ext4_journal_start_reserved(inode->i_sb, (unsigned long)__builtin_return_address(0), handle->h_buffer_credits);
		ret = jbd2_journal_start_reserved(handle, EXT4_HT_MAP_BLOCKS, __LINE__);
		if (ret)
			return ret;
	} else {
		credits = ext4_chunk_credits(inode, (int)max, 1);
	}
	while (max) {
		if (!handle) {
			handle = ext4_journal_start(inode, EXT4_HT_MAP_BLOCKS, credits);
			if (IS_ERR(handle))
				return (int)PTR_ERR(handle);
		}
		struct ext4_map_blocks map = {};
		map.m_lblk = lblk;
		map.m_len = max;
		ret = ext4_map_blocks(handle, inode, &map,
				      EXT4_GET_BLOCKS_CREATE | EXT4_GET_BLOCKS_UNWRIT_EXT | EXT4_GET_BLOCKS_CONVERT);
		if (ret <= 0)
			ext4_warn(inode->i_sb, "inode #%lu: block %u: len %u: ext4_ext_map_blocks returned %d", inode->i_ino,
				  lblk, max, ret);
		int err = ext4_mark_inode_dirty(handle, inode);
		int err2 = ext4_journal_stop(handle);
		handle = nullptr;
		// Zero mapped blocks would mean no progress, so it counts as a failure and becomes -EIO.
		if (ret <= 0)
			return ret ? ret : -EIO;
		if (err || err2)
			return err ? err : err2;
		lblk += (u32)ret;
		max -= (u32)ret < max ? (u32)ret : max;
	}
	return 0;
}

void ext4_end_bio(struct bio *bio)
{
	auto *io_end = (struct ext4_io_end *)bio->bi_private;
	// With no io_end there is no reference to drop and no conversion to wait for, so the pages are
	// finished directly.
	if (WARN_ONCE(!io_end, "io_end is NULL: %s: sector %llu len %u err %d\n",
		      bio->bi_disk ? bio->bi_disk->disk_name : "?", (unsigned long long)bio->bi_iter.bi_sector,
		      bio->bi_iter.bi_size >> 9, (int)bio->bi_status)) {
		finish_write_bio(bio, blk_status_to_errno(bio->bi_status));
		bio_put(bio);
		return;
	}
	bio->bi_end_io = nullptr;
	struct inode *inode = io_end->end_inode;
	if (bio->bi_status) {
		int err = blk_status_to_errno(bio->bi_status);
		ext4_warn(inode->i_sb,
			  "I/O error %d writing to inode %lu (offset %llu size %ld starting block %llu)", err,
			  inode->i_ino, (unsigned long long)io_end->end_offset, (long)io_end->end_size,
			  (unsigned long long)(bio->bi_iter.bi_sector >> (inode->i_blkbits - 9)));
		mapping_set_error(inode->i_mapping, err);
	}
	if (io_end->end_flags & IO_END_NEEDS_CONVERSION) {
		// The pages stay under writeback until the conversion has finished them.
		unsigned long flags;
		// Several bios of one io_end can complete together, so the push onto its chain is locked.
		// The reference is dropped only after the push, since it keeps the io_end alive until
		// then.
		spin_lock_irqsave(&EXT4_I(inode)->i_conversion_lock, flags);
		bio->bi_private = io_end->end_bios;
		io_end->end_bios = bio;
		spin_unlock_irqrestore(&EXT4_I(inode)->i_conversion_lock, flags);
		ext4_io_end_put_deferred(io_end);
	} else {
		// Dropped first: once the pages finish, the inode may go.
		ext4_io_end_put_deferred(io_end);
		finish_write_bio(bio, blk_status_to_errno(bio->bi_status));
		bio_put(bio);
	}
}

void ext4_bio_batch_init(struct ext4_bio_batch *batch, struct writeback_control *wbc)
{
	batch->bb_wbc = wbc;
	batch->bb_bio = nullptr;
	batch->bb_io_end = nullptr;
	batch->bb_next_block = 0;
}

void ext4_bio_batch_submit(struct ext4_bio_batch *batch)
{
	struct bio *bio = batch->bb_bio;
	if (!bio)
		return;
	bio->bi_opf = (unsigned)(REQ_OP_WRITE | (batch->bb_wbc->sync_mode == WB_SYNC_ALL ? REQ_SYNC : 0));
	submit_bio(bio);
	// The bio now belongs to its completion and may already be freed, so only the pointer is
	// reset.
	batch->bb_bio = nullptr;
}

// Takes a locked page that is not under writeback and returns it unlocked, on failure too. `len`
// is how many bytes of the page lie inside the file.
int ext4_bio_write_page(struct ext4_bio_batch *batch, struct page *page, int len, struct writeback_control *wbc,
			bool keep_towrite)
{
	BUG_ON(!PageLocked(page));
	BUG_ON(PageWriteback(page));
	__test_set_page_writeback(page, keep_towrite);
	ClearPageError(page);
	// The tail beyond the end of file goes out as zeroes.
	if (len < (int)PAGE_SIZE)
		memset((char *)page_address(page) + len, 0, PAGE_SIZE - (size_t)len);
	struct buffer_head *head = page_buffers(page), *bh = head;
	unsigned off = 0;
	int nr_to_submit = 0, ret = 0;
	do {
		unsigned start = off;
		off += (unsigned)bh->b_size;
		// Buffers wholly past the end need no write and were just zeroed, hence uptodate. With len
		// 1500 and 1024-byte blocks, those at 2048 and 3072 are dropped, while the one at 1024
		// still goes out.
		if ((int)start >= len) {
			clear_buffer_dirty(bh);
			set_buffer_uptodate(bh);
			continue;
		}
		if (!buffer_dirty(bh) || buffer_delay(bh) || !buffer_mapped(bh) || buffer_unwritten(bh)) {
			if (!buffer_mapped(bh))
				clear_buffer_dirty(bh);
			// A gap: the next buffer cannot join the bio being built.
			if (batch->bb_bio)
				ext4_bio_batch_submit(batch);
			continue;
		}
		if (buffer_new(bh))
			clear_buffer_new(bh);
		// Every buffer is marked before any is submitted. Otherwise an early completion would find
		// no mark left and end the writeback with buffers still to send.
		set_buffer_async_write(bh);
		nr_to_submit++;
	} while ((bh = bh->b_this_page) != head);
	bh = head;
	struct page *io_page = page;
	if (nr_to_submit && ext4_fs_layer_crypto(page->mapping->host)) {
		// The blocks up to the end of file go out encrypted, from a bounce page.
		const unsigned bs = (unsigned)head->b_size;
		// Rounds up to whole blocks, the unit of encryption: len 1500 with 1024-byte blocks gives
		// 2048.
		const unsigned enc_len = len < (int)PAGE_SIZE ? ((unsigned)len + bs - 1) & ~(bs - 1) : (unsigned)PAGE_SIZE;
		struct page *bounce = fscrypt_encrypt_pagecache_blocks(page, enc_len, 0, GFP_NOFS);
		// No buffer of this page has entered a bio yet, so everything is undone here: the marks
		// go, the page is dirty again and its writeback ends.
		if (IS_ERR(bounce)) {
			ret = (int)PTR_ERR(bounce);
			mapping_set_error(page->mapping, ret);
			redirty_page_for_writepage(wbc, page);
			do {
				clear_buffer_async_write(bh);
			} while ((bh = bh->b_this_page) != head);
			unlock_page(page);
			end_page_writeback(page);
			return ret;
		}
		io_page = bounce;
	}
	if (nr_to_submit) {
		do {
			if (!buffer_async_write(bh))
				continue;
			ret = batch_add_buffer(batch, io_page, bh);
			if (ret)
				break;
			// Cleared only once the bio holds the buffer, so a failed add leaves it dirty for a
			// later pass.
			clear_buffer_dirty(bh);
		} while ((bh = bh->b_this_page) != head);
	}
	if (ret) {
		printk_ratelimited(KERN_ERR "%s: ret = %d\n", "ext4_bio_write_page", ret);
		redirty_page_for_writepage(wbc, page);
		// Buffers already added keep their mark; the rest go back to plain dirty.
		struct buffer_head *b = bh;
		do {
			clear_buffer_async_write(b);
			b = b->b_this_page;
		} while (b != head);
		nr_to_submit = bh == head ? 0 : 1;
		if (!nr_to_submit && io_page != page)
			fscrypt_free_bounce_page(io_page);
	}
	unlock_page(page);
	if (!nr_to_submit)
		end_page_writeback(page);
	return ret;
}

} // extern "C"
