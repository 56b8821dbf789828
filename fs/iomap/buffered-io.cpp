// Buffered I/O through iomap: pages read with bios built across extents, writes copied into
// the page cache with the blocks around them read or zeroed first, page faults for writing,
// zeroing and truncation of partial blocks. For blocks smaller than a page, an iomap_page
// attached to the page keeps one up-to-date bit per block and counts the sub-page reads.
#include <ombri/bio.h>
#include <ombri/blkdev.h>
#include <ombri/buffer_head.h>
#include <ombri/bug.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/iomap.h>
#include <ombri/kernel.h>
#include <ombri/migrate.h>
#include <ombri/mm.h>
#include <ombri/pagemap.h>
#include <ombri/page_alloc.h>
#include <asm/cacheflush.h>
#include <ombri/sched.h>
#include <ombri/sched/signal.h>
#include <ombri/slab.h>
#include <ombri/spinlock.h>
#include <ombri/string.h>
#include <ombri/uio.h>
#include <ombri/writeback.h>

namespace {

// Moves file data between the page cache and the extents a file system reports through
// iomap_apply, with one actor per operation. The public functions pass iomap_apply the rest of
// their range and advance by what the actor finished, so a request can span several extents. Reads
// gather pages in a bio kept in an iomap_readpage_ctx. Writes, dirtying and zeroing pair
// iomap_write_begin, which returns a locked page, with iomap_write_end, which can raise i_size and
// drops lock and reference. Release, invalidation and migration look after the block state and the
// page reference it holds.
struct iomap_page {
	atomic_t read_count;  /* sub-page reads in flight */
	atomic_t write_count; /* sub-page writes in flight */
	spinlock_t uptodate_lock;
	unsigned long uptodate; /* one bit per block: 8 blocks of 512 bytes at most */
};

// Whatever page_private holds is taken to be an iomap_page, so a page that carries buffer heads
// must not be passed here.
struct iomap_page *to_iomap_page(struct page *page)
{
	return PagePrivate(page) ? (struct iomap_page *)page_private(page) : nullptr;
}

struct iomap_page *iomap_page_create(struct inode *inode, struct page *page)
{
	struct iomap_page *iop = to_iomap_page(page);
	// Null is a normal result when one block fills the page, as the page's own flags are enough
	// then; callers have to accept it.
	if (iop || (1U << inode->i_blkbits) >= PAGE_SIZE)
		return iop;
	// __GFP_NOFAIL is why the result is used without a check, and GFP_NOFS keeps the allocation
	// from entering the file system again.
	iop = (struct iomap_page *)kmalloc(sizeof(*iop), GFP_NOFS | __GFP_NOFAIL);
	atomic_set(&iop->read_count, 0);
	atomic_set(&iop->write_count, 0);
	spin_lock_init(&iop->uptodate_lock);
	iop->uptodate = 0;
	// The block state holds its own page reference; iomap_page_release drops it and
	// iomap_migrate_page moves it to the new page.
	get_page(page);
	set_page_private(page, (unsigned long)iop);
	SetPagePrivate(page);
	return iop;
}

void iomap_page_release(struct page *page)
{
	struct iomap_page *iop = to_iomap_page(page);
	if (!iop)
		return;
	WARN_ON_ONCE(atomic_read(&iop->read_count));
	WARN_ON_ONCE(atomic_read(&iop->write_count));
	// The state is detached from the page before it is freed, and the put_page matches the
	// get_page in iomap_page_create.
	ClearPagePrivate(page);
	set_page_private(page, 0);
	put_page(page);
	kfree(iop);
}

// The part of [*pos, *pos + length) within this page whose blocks still need reading.
void iomap_adjust_read_range(struct inode *inode, struct iomap_page *iop, loff_t *pos, loff_t length,
			     unsigned *offp, unsigned *lenp)
{
	loff_t orig_pos = *pos;
	loff_t isize = i_size_read(inode);
	unsigned block_bits = inode->i_blkbits;
	unsigned block_size = 1U << block_bits;
	unsigned poff = (unsigned)offset_in_page(*pos);
	unsigned plen = (unsigned)(PAGE_SIZE - poff < (u64)length ? PAGE_SIZE - poff : (u64)length);
	unsigned first = poff >> block_bits;
	unsigned last = (poff + plen - 1) >> block_bits;
	// With 1024-byte blocks, a request for a whole 4096-byte page whose blocks 0 and 3 are up to
	// date moves *pos and poff to 1024, then cuts plen from 3072 to 2048: blocks 1 and 2 remain.
	// If all are up to date, plen ends at 0 and callers take the range as done.
	if (iop) {
		// Skip what is already up to date at the start, stop before the next such block.
		unsigned i;
		for (i = first; i <= last; i++) {
			if (!test_bit(i, &iop->uptodate))
				break;
			*pos += block_size;
			poff += block_size;
			plen -= block_size;
			first++;
		}
		for (; i <= last; i++) {
			if (test_bit(i, &iop->uptodate)) {
				plen -= (last - i + 1) * block_size;
				last = i - 1;
				break;
			}
		}
	}
	// Blocks wholly past the one holding the last byte are zeroed, not read.
	if (orig_pos <= isize && orig_pos + length > isize && plen) {
		// With isize 1500 and 1024-byte blocks, a request for page 0 gets end = 1499 >> 10 = 1 and
		// plen shrinks from 4096 to 2048. The caller comes back for the rest, which then starts
		// past i_size and is zeroed.
		unsigned end = (unsigned)(offset_in_page(isize - 1) >> block_bits);
		if (first <= end && last > end)
			plen -= (last - end) * block_size;
	}
	*offp = poff;
	*lenp = plen;
}

void iomap_set_range_uptodate(struct page *page, unsigned off, unsigned len)
{
	struct iomap_page *iop = to_iomap_page(page);
	struct inode *inode = page->mapping->host;
	// Without block state parts of a page cannot be tracked, so the page as a whole is marked.
	if (!iop) {
		SetPageUptodate(page);
		return;
	}
	unsigned first = off >> inode->i_blkbits;
	unsigned last = (off + len - 1) >> inode->i_blkbits;
	unsigned blocks = (unsigned)(PAGE_SIZE >> inode->i_blkbits);
	bool all = true;
	unsigned long flags;
	// Read completion comes here too, possibly in an interrupt, hence irqsave. The lock also lets
	// the later of two finishing ranges see the bits of the earlier, so that one of them sets the
	// page flag.
	spin_lock_irqsave(&iop->uptodate_lock, flags);
	// One pass sets the bits in range and checks those outside it. With 1024-byte blocks, off 1024
	// and len 2048 set bits 1 and 2, and the page becomes up to date only if bits 0 and 3 were set
	// before.
	for (unsigned i = 0; i < blocks; i++) {
		if (i >= first && i <= last)
			set_bit(i, &iop->uptodate);
		else if (!test_bit(i, &iop->uptodate))
			all = false;
	}
	if (all)
		SetPageUptodate(page);
	spin_unlock_irqrestore(&iop->uptodate_lock, flags);
}

void iomap_read_finish(struct iomap_page *iop, struct page *page)
{
	if (!iop || atomic_dec_and_test(&iop->read_count))
		unlock_page(page);
}

void iomap_read_page_end_io(struct bio_vec *bvec, int error)
{
	struct page *page = bvec->bv_page;
	struct iomap_page *iop = to_iomap_page(page);
	if (error) {
		// The block bits of the failed range stay clear, so a later read asks for these blocks
		// again.
		ClearPageUptodate(page);
		SetPageError(page);
	} else {
		iomap_set_range_uptodate(page, bvec->bv_offset, bvec->bv_len);
	}
	iomap_read_finish(iop, page);
}

void iomap_read_end_io(struct bio *bio)
{
	int error = blk_status_to_errno(bio->bi_status);
	for (unsigned i = 0; i < bio->bi_vcnt; i++)
		iomap_read_page_end_io(&bio->bi_io_vec[i], error);
	bio_put(bio);
}

// Carried through the iomap_apply calls of one read, so that a bio begun for one page or extent
// can go on into the next. cur_page_in_bio tells who unlocks cur_page: the completion of the bio
// if true, the submitting side if false.
struct iomap_readpage_ctx {
	struct page *cur_page;
	bool cur_page_in_bio;
	struct bio *bio;
	bool is_readahead;
	struct list_head *pages; /* readahead's pages not yet reached */
};

// Reads or zeroes one run of blocks in ctx->cur_page and returns the bytes dealt with. That can be
// less than length, so the callers loop.
loff_t iomap_readpage_actor(struct inode *inode, loff_t pos, loff_t length, void *data, struct iomap *iomap)
{
	auto *ctx = (struct iomap_readpage_ctx *)data;
	struct page *page = ctx->cur_page;
	if (iomap->type == IOMAP_INLINE) {
		// Only the first page may be inline, and its data must fit what is left of it.
		if (WARN_ON_ONCE(pos != 0 || !iomap->inline_data ||
				 i_size_read(inode) > (loff_t)(PAGE_SIZE - offset_in_page(iomap->inline_data))))
			return -EIO;
		size_t size = (size_t)i_size_read(inode);
		char *addr = (char *)page_address(page);
		memcpy(addr, iomap->inline_data, size);
		memset(addr + size, 0, PAGE_SIZE - size);
		SetPageUptodate(page);
		// The whole page counts as done although the inline data is shorter, because the rest was
		// zeroed above.
		return (loff_t)PAGE_SIZE;
	}
	struct iomap_page *iop = iomap_page_create(inode, page);
	loff_t orig_pos = pos;
	unsigned poff, plen;
	iomap_adjust_read_range(inode, iop, &pos, length, &poff, &plen);
	if (plen == 0)
		goto done;
	// Holes, unwritten extents and blocks past i_size have nothing to read; they are zeroed at
	// once and the bio under construction is left as it is.
	if (iomap->type != IOMAP_MAPPED || pos >= i_size_read(inode)) {
		memset((char *)page_address(page) + poff, 0, plen);
		iomap_set_range_uptodate(page, poff, plen);
		goto done;
	}
	ctx->cur_page_in_bio = true;
	{
		sector_t sector = iomap_sector(iomap, pos);
		// The range joins the current bio only if it starts at the sector where that bio ends and
		// fits in whole. Otherwise the old bio is submitted and a new one is begun.
		bool contig = ctx->bio && bio_end_sector(ctx->bio) == sector && bio_add_page(ctx->bio, page, plen, poff) == (int)plen;
		if (!contig) {
			if (ctx->bio)
				submit_bio(ctx->bio);
			gfp_t gfp = mapping_gfp_constraint(page->mapping, GFP_KERNEL);
			unsigned nr_vecs = 1;
			if (ctx->is_readahead) {
				// Readahead may fail quietly: the reader asks again.
				gfp |= __GFP_NORETRY | __GFP_NOWARN;
				// Sizes the bio for the pages still to come: 10000 bytes with 4096-byte pages give
				// (10000 + 4095) >> 12 = 3 vectors, capped at BIO_MAX_PAGES.
				loff_t left = (length + PAGE_SIZE - 1) >> PAGE_SHIFT;
				nr_vecs = left > BIO_MAX_PAGES ? BIO_MAX_PAGES : (left < 1 ? 1 : (unsigned)left);
			}
			struct bio *bio = bio_alloc(gfp, nr_vecs);
			// The large, quiet allocation may fail under memory pressure; this one asks for a
			// single vector without the flags that make it give up early.
			if (!bio)
				bio = bio_alloc(mapping_gfp_constraint(page->mapping, GFP_KERNEL), 1);
			bio_set_dev(bio, iomap->bdev);
			bio->bi_opf = REQ_OP_READ | (ctx->is_readahead ? REQ_RAHEAD : 0);
			bio->bi_iter.bi_sector = sector;
			bio->bi_end_io = iomap_read_end_io;
			__bio_add_page(bio, page, plen, poff);
			ctx->bio = bio;
		}
		if (iop)
			atomic_inc(&iop->read_count);
	}
done:
	// Skipped up-to-date blocks count as done.
	return pos - orig_pos + plen;
}

} // namespace

int iomap_readpage(struct page *page, const struct iomap_ops *ops)
{
	struct iomap_readpage_ctx ctx = {page, false, nullptr, false, nullptr};
	struct inode *inode = page->mapping->host;
	for (unsigned poff = 0; poff < PAGE_SIZE;) {
		// With small blocks a page can cross several extents, so each round asks again for the
		// extent at the first byte not yet handled.
		loff_t ret = iomap_apply(inode, page_offset(page) + poff, (loff_t)(PAGE_SIZE - poff), 0, ops, &ctx,
					 iomap_readpage_actor);
		if (ret <= 0) {
			WARN_ON_ONCE(ret == 0);
			// A failure is recorded in the page's error flag, while the function itself still
			// returns 0.
			SetPageError(page);
			break;
		}
		poff += (unsigned)ret;
	}
	// Once a read is in a bio, its completion unlocks the page. If nothing had to be read, no
	// completion will come and the page is unlocked here.
	if (ctx.bio)
		submit_bio(ctx.bio);
	else if (!ctx.cur_page_in_bio)
		unlock_page(page);
	return 0;
}

namespace {

// The next page of readahead's list inside [pos, pos + length), added to the page cache; a
// page that cannot be added (one is cached there already) is dropped and counted as done.
struct page *iomap_next_page(struct inode *inode, struct list_head *pages, loff_t pos, loff_t length, loff_t *done)
{
	while (!list_empty(pages)) {
		struct page *page = list_last_entry(pages, struct page, lru);
		// This page lies past the range in hand, so it stays on the list for a later extent.
		if (page_offset(page) >= pos + length)
			break;
		list_del(&page->lru);
		// A page that was added comes back locked, and the reference the list held passes to the
		// caller.
		if (!add_to_page_cache_lru(page, inode->i_mapping, page->index, GFP_NOFS))
			return page;
		*done += PAGE_SIZE;
		put_page(page);
	}
	return nullptr;
}

loff_t iomap_readpages_actor(struct inode *inode, loff_t pos, loff_t length, void *data, struct iomap *iomap)
{
	auto *ctx = (struct iomap_readpage_ctx *)data;
	loff_t done, ret;
	for (done = 0; done < length; done += ret) {
		// Offset 0 means the previous page is complete, so its reference is dropped, and its lock
		// too if no bio took the page. In the middle of a page cur_page is kept, which is how a
		// page that spans two extents survives between actor calls.
		if (ctx->cur_page && offset_in_page(pos + done) == 0) {
			if (!ctx->cur_page_in_bio)
				unlock_page(ctx->cur_page);
			put_page(ctx->cur_page);
			ctx->cur_page = nullptr;
		}
		if (!ctx->cur_page) {
			// This may push done past pages that were cached already, so pos + done below still
			// matches the page returned.
			ctx->cur_page = iomap_next_page(inode, ctx->pages, pos, length, &done);
			if (!ctx->cur_page)
				break;
			ctx->cur_page_in_bio = false;
		}
		ret = iomap_readpage_actor(inode, pos + done, length - done, ctx, iomap);
		// Bytes finished before a failure are reported in place of the error.
		if (ret <= 0)
			return done ? done : ret;
	}
	return done;
}

} // namespace

int iomap_readpages(struct address_space *mapping, struct list_head *pages, unsigned nr_pages,
		    const struct iomap_ops *ops)
{
	(void)nr_pages;
	struct iomap_readpage_ctx ctx = {nullptr, false, nullptr, true, pages};
	// The list runs from the highest index to the lowest.
	loff_t pos = page_offset(list_last_entry(pages, struct page, lru));
	loff_t last = page_offset(list_first_entry(pages, struct page, lru));
	// For pages 5 to 8 of 4096 bytes, pos is 20480 and last is 32768, so length is 16384, four
	// pages.
	loff_t length = last - pos + (loff_t)PAGE_SIZE, ret = 0;
	while (length > 0) {
		ret = iomap_apply(mapping->host, pos, length, 0, ops, &ctx, iomap_readpages_actor);
		if (ret <= 0) {
			WARN_ON_ONCE(ret == 0);
			goto done;
		}
		pos += ret;
		length -= ret;
	}
	ret = 0;
done:
	// The bio still being filled has not been sent by the actor, so it must go out here on the
	// error path too.
	if (ctx.bio)
		submit_bio(ctx.bio);
	// The actor lets go of a page only when it reaches the next one, so the last page is still
	// held here.
	if (ctx.cur_page) {
		if (!ctx.cur_page_in_bio)
			unlock_page(ctx.cur_page);
		put_page(ctx.cur_page);
	}
	// Pages still on the list are the caller's to drop.
	return (int)ret;
}

int iomap_is_partially_uptodate(struct page *page, unsigned long from, unsigned long count)
{
	struct iomap_page *iop = to_iomap_page(page);
	struct inode *inode = page->mapping->host;
	// Without block state nothing is known about parts of the page, so the answer is no.
	if (!iop || count == 0)
		return 0;
	// Cut at the end of the page: from 3000 and count 5000 give len 1096 on a 4096-byte page, and
	// with 1024-byte blocks bits 2 and 3 are tested.
	unsigned len = (unsigned)(count < PAGE_SIZE - from ? count : PAGE_SIZE - from);
	unsigned first = (unsigned)(from >> inode->i_blkbits);
	unsigned last = (unsigned)((from + len - 1) >> inode->i_blkbits);
	for (unsigned i = first; i <= last; i++)
		if (!test_bit(i, &iop->uptodate))
			return 0;
	return 1;
}

// Returns 0 to refuse the release, and 1 once the block state and its page reference are gone.
int iomap_releasepage(struct page *page, gfp_t gfp)
{
	(void)gfp;
	// Dirty data or data under writeback still needs its block state.
	if (PageDirty(page) || PageWriteback(page))
		return 0;
	iomap_page_release(page);
	return 1;
}

void iomap_invalidatepage(struct page *page, unsigned int offset, unsigned int len)
{
	// Only when the whole page goes may the block state go with it; after a partial invalidation
	// the remaining blocks still need their bits.
	if (offset == 0 && len == PAGE_SIZE) {
		WARN_ON_ONCE(PageWriteback(page));
		cancel_dirty_page(page);
		iomap_page_release(page);
	}
}

// The private field holds an iomap_page here and not buffer heads, so the variant that does not
// look for buffers is needed.
int iomap_set_page_dirty(struct page *page) { return __set_page_dirty_nobuffers(page); }

int iomap_migrate_page(struct address_space *mapping, struct page *newpage, struct page *page, int mode)
{
	// This has to succeed before the private data moves; on failure the old page stays in use with
	// its block state untouched.
	int ret = migrate_page_move_mapping(mapping, newpage, page, 0);
	if (ret != MIGRATEPAGE_SUCCESS)
		return ret;
	// The block state moves with the data, and the reference it holds with it.
	if (PagePrivate(page)) {
		ClearPagePrivate(page);
		get_page(newpage);
		set_page_private(newpage, page_private(page));
		set_page_private(page, 0);
		put_page(page);
		SetPagePrivate(newpage);
	}
	// In the no-copy mode only the page's state is carried over, and moving the data is left to
	// the caller.
	if (mode != MIGRATE_SYNC_NO_COPY)
		migrate_page_copy(newpage, page);
	else
		migrate_page_states(newpage, page);
	return MIGRATEPAGE_SUCCESS;
}

/* ---- writing ---- */

namespace {

// The bio and its single vector live on this stack, which works only because submit_bio_wait does
// not return before the read has ended.
int iomap_read_page_sync(loff_t block_start, struct page *page, unsigned poff, unsigned plen, struct iomap *iomap)
{
	struct bio_vec bvec;
	struct bio bio;
	bio_init(&bio, &bvec, 1);
	bio.bi_opf = REQ_OP_READ;
	bio.bi_iter.bi_sector = iomap_sector(iomap, block_start);
	bio_set_dev(&bio, iomap->bdev);
	__bio_add_page(&bio, page, plen, poff);
	return submit_bio_wait(&bio);
}

int __iomap_write_begin(struct inode *inode, loff_t pos, unsigned len, struct page *page, struct iomap *iomap)
{
	struct iomap_page *iop = iomap_page_create(inode, page);
	loff_t block_size = 1 << inode->i_blkbits;
	loff_t block_start = pos & ~(block_size - 1);
	// The write is widened to whole blocks: with 1024-byte blocks, pos 1500 and len 1000 give
	// block_start 1024 and block_end 3072, while from and to stay at 1500 and 2500.
	loff_t block_end = (pos + len + block_size - 1) & ~(block_size - 1);
	unsigned from = (unsigned)offset_in_page(pos), to = from + len;
	if (PageUptodate(page))
		return 0;
	do {
		unsigned poff, plen;
		iomap_adjust_read_range(inode, iop, &block_start, block_end - block_start, &poff, &plen);
		if (plen == 0)
			break;
		// Blocks the write covers whole need no reading.
		if ((from <= poff || from >= poff + plen) && (to <= poff || to >= poff + plen)) {
			block_start += plen;
			continue;
		}
		// In these cases the disk holds no file data for the blocks, so the bytes around the write
		// are zeroed instead of read.
		if (iomap->type != IOMAP_MAPPED || (iomap->flags & IOMAP_F_NEW) || block_start >= i_size_read(inode)) {
			char *addr = (char *)page_address(page);
			// In the example above this clears 1024 to 1499 and 2500 to 3071; the bytes between
			// are left for the caller's copy.
			if (from > poff)
				memset(addr + poff, 0, from - poff);
			if (poff + plen > to)
				memset(addr + to, 0, poff + plen - to);
			iomap_set_range_uptodate(page, poff, plen);
		} else {
			int status = iomap_read_page_sync(block_start, page, poff, plen, iomap);
			if (status)
				return status;
			iomap_set_range_uptodate(page, poff, plen);
		}
		block_start += plen;
	} while (block_start < block_end);
	return 0;
}

// On success *pagep is locked and referenced, and iomap_write_end must follow to give both back.
// Once page_prepare has succeeded, the failure paths call page_done with a null page and 0 bytes,
// so that the file system can undo its preparation.
int iomap_write_begin(struct inode *inode, loff_t pos, unsigned len, unsigned flags, struct page **pagep,
		      struct iomap *iomap)
{
	const struct iomap_page_ops *page_ops = iomap->page_ops;
	if (fatal_signal_pending(current))
		return -EINTR;
	if (page_ops && page_ops->page_prepare) {
		int status = page_ops->page_prepare(inode, pos, len, iomap);
		if (status)
			return status;
	}
	struct page *page = grab_cache_page_write_begin(inode->i_mapping, (pgoff_t)(pos >> PAGE_SHIFT), AOP_FLAG_NOFS);
	int status;
	if (!page) {
		status = -ENOMEM;
		goto out_no_page;
	}
	if (iomap->type == IOMAP_INLINE) {
		size_t size = (size_t)i_size_read(inode);
		if (WARN_ON_ONCE(!iomap->inline_data || size > PAGE_SIZE)) {
			status = -EIO;
		} else {
			memcpy(page_address(page), iomap->inline_data, size);
			memset((char *)page_address(page) + size, 0, PAGE_SIZE - size);
			SetPageUptodate(page);
			status = 0;
		}
	} else if (iomap->flags & IOMAP_F_BUFFER_HEAD) {
		status = block_write_prepare_buffers(page, pos, len, nullptr, iomap);
	} else {
		status = __iomap_write_begin(inode, pos, len, page, iomap);
	}
	if (status)
		goto out_unlock;
	*pagep = page;
	return 0;

out_unlock:
	// The lock has to go before the truncation below, which locks the pages it works on.
	unlock_page(page);
	put_page(page);
	{
		// Only cache past both pos and i_size is dropped, so existing file data stays: with i_size
		// 1000, pos 4096 and len 100, the range is 4096 to 4195.
		loff_t from = pos > i_size_read(inode) ? pos : i_size_read(inode);
		if (pos + len > from)
			truncate_pagecache_range(inode, from, pos + len - 1);
	}
out_no_page:
	if (page_ops && page_ops->page_done)
		page_ops->page_done(inode, pos, 0, nullptr, iomap);
	return status;
}

int iomap_write_end(struct inode *inode, loff_t pos, unsigned len, unsigned copied, struct page *page,
		    struct iomap *iomap)
{
	const struct iomap_page_ops *page_ops = iomap->page_ops;
	// Remembered because i_size may be raised below, while the later test needs to know whether
	// the write began past the old end.
	loff_t old_size = inode->i_size;
	int ret;
	if (iomap->type == IOMAP_INLINE) {
		// pos serves as the offset in the page as well, which holds only because inline data lives
		// in the first page.
		memcpy((char *)iomap->inline_data + pos, (char *)page_address(page) + pos, copied);
		mark_inode_dirty(inode);
		ret = (int)copied;
	} else if (iomap->flags & IOMAP_F_BUFFER_HEAD) {
		ret = block_write_end(nullptr, inode->i_mapping, pos, len, copied, page, nullptr);
	} else {
		// A short copy into a page that is not up to date leaves holes in it: none of it
		// counts, the caller copies again.
		if (!PageUptodate(page) && copied < len) {
			ret = 0;
		} else {
			iomap_set_range_uptodate(page, (unsigned)offset_in_page(pos), copied);
			set_page_dirty(page);
			ret = (int)copied;
		}
	}
	// The size is raised after the copy and before the unlock, so whoever takes the page lock next
	// finds data and size in agreement.
	if (pos + ret > inode->i_size) {
		i_size_write(inode, pos + ret);
		iomap->flags |= IOMAP_F_SIZE_CHANGED;
	}
	unlock_page(page);
	if (old_size < pos)
		pagecache_isize_extended(inode, old_size, pos);
	// page_done runs without the page lock but before put_page, so the page it is given is still
	// referenced.
	if (page_ops && page_ops->page_done)
		page_ops->page_done(inode, pos, (unsigned)ret, page, iomap);
	put_page(page);
	if (ret < (int)len)
		truncate_pagecache_range(inode, inode->i_size, pos + len - 1 > inode->i_size ? pos + len - 1 : inode->i_size);
	return ret;
}

// Copies from the iterator page by page and returns the bytes written; an error is returned only
// if nothing was written before it.
loff_t iomap_write_actor(struct inode *inode, loff_t pos, loff_t length, void *data, struct iomap *iomap)
{
	auto *i = (struct iov_iter *)data;
	loff_t written = 0;
	int status = 0;
	do {
		unsigned long offset = offset_in_page(pos);
		// At most up to the end of the page: pos 5000 with 4096-byte pages has offset 904, so at
		// most 3192 bytes go in this round.
		unsigned long bytes = PAGE_SIZE - offset < iov_iter_count(i) ? PAGE_SIZE - offset : iov_iter_count(i);
		if ((loff_t)bytes > length)
			bytes = (unsigned long)length;
again:
		// Faulting the source in while no page lock is held: the atomic copy below must not
		// fault, or it would take the fault under the lock.
		if (iov_iter_fault_in_readable(i, bytes)) {
			status = -EFAULT;
			break;
		}
		struct page *page;
		status = iomap_write_begin(inode, pos, (unsigned)bytes, 0, &page, iomap);
		if (status)
			break;
		if (mapping_writably_mapped(inode->i_mapping))
			flush_dcache_page(page);
		size_t copied = iov_iter_copy_from_user_atomic(page, i, offset, bytes);
		flush_dcache_page(page);
		status = iomap_write_end(inode, pos, (unsigned)bytes, (unsigned)copied, page, iomap);
		if (status < 0)
			break;
		// iomap_write_end may accept fewer bytes than were copied, even none, so the iterator
		// advances by its answer and not by the size of the copy.
		copied = (size_t)status;
		cond_resched();
		iov_iter_advance(i, copied);
		if (copied == 0) {
			// The source went away after it was faulted in: try again with no more than
			// the current segment, which one fault-in covers.
			unsigned long seg = iov_iter_single_seg_count(i);
			bytes = seg < bytes ? seg : bytes;
			goto again;
		}
		pos += (loff_t)copied;
		written += (loff_t)copied;
		length -= (loff_t)copied;
		// Called with no page locked, as the task may be made to wait here while dirty pages are
		// written out.
		balance_dirty_pages_ratelimited(inode->i_mapping);
	} while (iov_iter_count(i) && length);
	return written ? written : status;
}

} // namespace

ssize_t iomap_file_buffered_write(struct kiocb *iocb, struct iov_iter *iter, const struct iomap_ops *ops)
{
	struct inode *inode = iocb->ki_filp->f_mapping->host;
	loff_t pos = iocb->ki_pos, written = 0, ret = 0;
	while (iov_iter_count(iter)) {
		// The iterator is advanced by the actor itself, so its count is the length still to write
		// when the next extent is asked for.
		ret = iomap_apply(inode, pos, (loff_t)iov_iter_count(iter), IOMAP_WRITE, ops, iter, iomap_write_actor);
		if (ret <= 0)
			break;
		pos += ret;
		written += ret;
	}
	if (written)
		iocb->ki_pos += written;
	// A partial write hides the error that stopped it; ki_pos has moved by just the bytes written.
	return written ? written : ret;
}

namespace {

loff_t iomap_dirty_actor(struct inode *inode, loff_t pos, loff_t length, void *data, struct iomap *iomap)
{
	loff_t written = 0;
	do {
		unsigned offset = (unsigned)offset_in_page(pos);
		unsigned bytes = (unsigned)(PAGE_SIZE - offset < (u64)length ? PAGE_SIZE - offset : (u64)length);
		// Reading the page first brings it up to date, so iomap_write_begin has nothing to fill.
		// The extra reference is dropped once the write has its own.
		struct page *rpage = read_mapping_page(inode->i_mapping, (pgoff_t)(pos >> PAGE_SHIFT), nullptr);
		if (IS_ERR(rpage))
			return PTR_ERR(rpage);
		struct page *page;
		int status = iomap_write_begin(inode, pos, bytes, AOP_FLAG_NOFS, &page, iomap);
		put_page(rpage);
		if (status)
			return status;
		WARN_ON_ONCE(!PageUptodate(page));
		// The data was not changed: passing bytes as both length and copied count makes the range
		// be treated as fully written, which dirties the page.
		status = iomap_write_end(inode, pos, bytes, bytes, page, iomap);
		if (status <= 0)
			return WARN_ON_ONCE(status == 0) ? -EIO : status;
		cond_resched();
		pos += status;
		written += status;
		length -= status;
		balance_dirty_pages_ratelimited(inode->i_mapping);
	} while (length);
	return written;
}

} // namespace

int iomap_file_dirty(struct inode *inode, loff_t pos, loff_t len, const struct iomap_ops *ops)
{
	while (len > 0) {
		loff_t ret = iomap_apply(inode, pos, len, IOMAP_WRITE, ops, nullptr, iomap_dirty_actor);
		if (ret <= 0)
			return (int)ret;
		pos += ret;
		len -= ret;
	}
	return 0;
}

namespace {

loff_t iomap_zero_range_actor(struct inode *inode, loff_t pos, loff_t count, void *data, struct iomap *iomap)
{
	bool *did_zero = (bool *)data;
	loff_t written = 0;
	// Holes and unwritten extents read as zeroes already.
	if (iomap->type == IOMAP_HOLE || iomap->type == IOMAP_UNWRITTEN)
		return count;
	do {
		unsigned offset = (unsigned)offset_in_page(pos);
		unsigned bytes = (unsigned)(PAGE_SIZE - offset < (u64)count ? PAGE_SIZE - offset : (u64)count);
		struct page *page;
		int status = iomap_write_begin(inode, pos, bytes, AOP_FLAG_NOFS, &page, iomap);
		if (status)
			return status;
		// Only the requested bytes are cleared; iomap_write_begin has already filled the rest of
		// the edge blocks.
		memset((char *)page_address(page) + offset, 0, bytes);
		mark_page_accessed(page);
		status = iomap_write_end(inode, pos, bytes, bytes, page, iomap);
		if (status <= 0)
			return status < 0 ? status : -EIO;
		count -= status;
		pos += status;
		written += status;
		// Set only when zeroes were really written: a range of holes leaves the caller's flag as
		// it was, and a null pointer is allowed.
		if (did_zero)
			*did_zero = true;
	} while (count > 0);
	return written;
}

} // namespace

int iomap_zero_range(struct inode *inode, loff_t pos, loff_t len, bool *did_zero, const struct iomap_ops *ops)
{
	while (len > 0) {
		loff_t ret = iomap_apply(inode, pos, len, IOMAP_ZERO | IOMAP_WRITE, ops, did_zero, iomap_zero_range_actor);
		if (ret <= 0)
			return (int)ret;
		pos += ret;
		len -= ret;
	}
	return 0;
}

// Zeroes from pos to the end of its block: with 512-byte blocks, pos 5000 gives off 392 and 120
// bytes are zeroed, up to 5120. At a block boundary there is nothing to do.
int iomap_truncate_page(struct inode *inode, loff_t pos, bool *did_zero, const struct iomap_ops *ops)
{
	unsigned blocksize = 1U << inode->i_blkbits;
	unsigned off = (unsigned)(pos & (blocksize - 1));
	if (!off)
		return 0;
	return iomap_zero_range(inode, pos, blocksize - off, did_zero, ops);
}

namespace {

loff_t iomap_page_mkwrite_actor(struct inode *inode, loff_t pos, loff_t length, void *data, struct iomap *iomap)
{
	struct page *page = (struct page *)data;
	if (iomap->flags & IOMAP_F_BUFFER_HEAD) {
		int ret = block_write_prepare_buffers(page, pos - page_offset(page), (unsigned)length, nullptr, iomap);
		if (ret)
			return ret;
		block_commit_write(page, (unsigned)(pos - page_offset(page)), (unsigned)(pos - page_offset(page) + length));
		return length;
	}
	WARN_ON_ONCE(!PageUptodate(page));
	iomap_page_create(inode, page);
	// The data is already in the page, so dirtying it is enough for later writeback to pick it up.
	set_page_dirty(page);
	return length;
}

} // namespace

unsigned int iomap_page_mkwrite(struct vm_fault *vmf, const struct iomap_ops *ops)
{
	struct page *page = vmf->page;
	struct inode *inode = file_inode(vmf->vma->vm_file);
	lock_page(page);
	loff_t size = i_size_read(inode);
	// Truncated or moved meanwhile: the fault is retried and finds the new state. A page
	// starting at i_size holds no byte of the file either; let through, it would be
	// reported writable without anything made dirty.
	if (page->mapping != inode->i_mapping || page_offset(page) >= size) {
		unlock_page(page);
		return VM_FAULT_NOPAGE;
	}
	// The page holding the end counts only up to i_size: with size 10000 and 4096-byte pages, page
	// 2 gets 10000 - 8192 = 1808 bytes and page 1 gets all 4096.
	loff_t length = ((size >> PAGE_SHIFT) == (loff_t)page->index) ? (loff_t)offset_in_page(size) : (loff_t)PAGE_SIZE;
	loff_t offset = page_offset(page);
	int ret = 0;
	while (length > 0) {
		loff_t done = iomap_apply(inode, offset, length, IOMAP_WRITE | IOMAP_FAULT, ops, page, iomap_page_mkwrite_actor);
		if (done <= 0) {
			// No progress is turned into an error, since the loop would otherwise never end.
			ret = done < 0 ? (int)done : -EIO;
			break;
		}
		offset += done;
		length -= done;
	}
	if (ret) {
		unlock_page(page);
		// These two errors make the access fault again instead of killing the task; out of memory
		// has its own code and the rest become SIGBUS.
		if (ret == -EFAULT || ret == -EAGAIN)
			return VM_FAULT_NOPAGE;
		return ret == -ENOMEM ? VM_FAULT_OOM : VM_FAULT_SIGBUS;
	}
	// Waits for running writeback if the device needs the data to stay unchanged meanwhile. The
	// page remains locked, which VM_FAULT_LOCKED tells the fault handler.
	wait_for_stable_page(page);
	return VM_FAULT_LOCKED;
}
