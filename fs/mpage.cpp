// Multi-page buffered I/O: whole pages read and written in large bios as long as the
// blocks of consecutive pages lie next to each other on disk, asking get_block for whole
// extents; any page that does not fit that shape takes the buffer-head path alone.
#include <ombri/bio.h>
#include <ombri/blkdev.h>
#include <ombri/buffer_head.h>
#include <ombri/cleancache.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/fs.h>
#include <ombri/mm.h>
#include <ombri/page_alloc.h>
#include <ombri/pagemap.h>
#include <ombri/pgtable.h>
#include <ombri/string.h>
#include <ombri/task.h>
#include <ombri/writeback.h>

// Reads and writes whole pages in large bios, and hands a page over to buffer heads when its
// blocks do not fit one. The read and write halves each handle one page at a time and carry a
// pending bio in a state struct, together with the last disk block in it. A page joins that bio
// when its first block follows that last block; otherwise the bio is submitted and a new one
// started. The multi-page entry points loop over pages and submit what is still pending at the
// end, so a bio left in the state is not lost.
static void zero_user_segment(struct page *page, unsigned start, unsigned end)
{
	memset((char *)page_address(page) + start, 0, end - start);
}

// Completion handler for both directions. The block layer reports one status for the whole bio, so
// a single failure is passed to page_endio for each page in it.
static void mpage_bio_done(struct bio *bio)
{
	struct bio_vec *bv;
	int i;
	int err = blk_status_to_errno(bio->bi_status);
	bool is_write = bio_op(bio) == REQ_OP_WRITE;

	bio_for_each_segment_all(bv, bio, i)
		page_endio(bv->bv_page, is_write, err);
	bio_put(bio);
}

// Returns NULL so that callers can write bio = mpage_submit(...) and forget the bio in the same
// statement. Once submitted it belongs to its completion handler, which drops it, so it must not
// be touched again.
static struct bio *mpage_submit(int op, int op_flags, struct bio *bio)
{
	bio->bi_end_io = mpage_bio_done;
	bio->bi_opf = (unsigned)(op | op_flags);
	bio_trim_to_device_end(bio);
	submit_bio(bio);
	return NULL;
}

static struct bio *mpage_bio_alloc(struct block_device *bdev, sector_t first_sector, int nr_vecs, gfp_t gfp_flags)
{
	struct bio *bio = bio_alloc(gfp_flags, (unsigned)nr_vecs);
	// A task reclaiming memory itself takes a smaller bio rather than none.
	if (bio == NULL && (current->flags & PF_MEMALLOC)) {
		// Halves the request until an allocation succeeds: 8 vectors become 4, 2, then 1, and the
		// next halving gives 0 and ends the loop. The result can still be NULL, which both callers
		// turn into the buffer-head path.
		while (!bio && (nr_vecs /= 2))
			bio = bio_alloc(gfp_flags, (unsigned)nr_vecs);
	}
	if (bio) {
		bio_set_dev(bio, bdev);
		bio->bi_iter.bi_sector = first_sector;
	}
	return bio;
}

// ---- reading ----

struct mpage_read_state {
	struct bio *bio;
	struct page *page;
	// Pages left in the request, counting this one. It bounds both the extent asked of get_block
	// and the size of a new bio.
	unsigned nr_pages;
	bool is_readahead;
	sector_t last_block_in_bio;
	// The last mapping get_block returned. It outlives one page, so an extent covering several
	// pages is asked for once; first_logical_block is the file block where it starts.
	struct buffer_head map_bh;
	sector_t first_logical_block;
	get_block_t *get_block;
};

static void mpage_copy_mapping_to_buffers(struct page *page, struct buffer_head *bh, int page_block)
{
	struct inode *inode = page->mapping->host;
	if (!page_has_buffers(page)) {
		// A whole-page block already read by get_block needs no buffers at all.
		if (inode->i_blkbits == PAGE_SHIFT && buffer_uptodate(bh)) {
			SetPageUptodate(page);
			return;
		}
		create_empty_buffers(page, i_blocksize(inode), 0);
	}
	struct buffer_head *head = page_buffers(page), *page_bh = head;
	int i = 0;
	do {
		// Only the buffer get_block filled takes over the mapping, so block_read_full_page finds
		// it mapped and up to date and maps the others itself.
		if (i == page_block) {
			page_bh->b_state = bh->b_state;
			page_bh->b_bdev = bh->b_bdev;
			page_bh->b_blocknr = bh->b_blocknr;
			break;
		}
		page_bh = page_bh->b_this_page;
		i++;
	} while (page_bh != head);
}

static struct bio *mpage_read_one_page(struct mpage_read_state *args)
{
	struct page *page = args->page;
	struct inode *inode = page->mapping->host;
	const unsigned blkbits = inode->i_blkbits;
	const unsigned blocks_per_page = PAGE_SIZE >> blkbits;
	const unsigned blocksize = 1u << blkbits;
	struct buffer_head *map_bh = &args->map_bh;
	sector_t block_in_file, last_block, last_block_in_file;
	sector_t blocks[MAX_BUF_PER_PAGE];
	unsigned page_block;
	unsigned first_hole = blocks_per_page;
	struct block_device *bdev = NULL;
	int length;
	bool fully_mapped = true;
	int op_flags = args->is_readahead ? REQ_RAHEAD : 0;
	gfp_t gfp = args->is_readahead ? readahead_gfp_mask(page->mapping)
				       : (mapping_gfp_constraint(page->mapping, GFP_KERNEL));
	unsigned nblocks, relative_block;

	if (page_has_buffers(page))
		goto confused;

	block_in_file = (sector_t)page->index << (PAGE_SHIFT - blkbits);
	// Blocks from last_block on are treated as a hole. With 4096-byte pages and 1024-byte blocks,
	// page 3 starts at block 12 and two remaining pages end at 20; a file of 14000 bytes has 14
	// blocks, so last_block drops to 14.
	last_block = block_in_file + args->nr_pages * blocks_per_page;
	last_block_in_file = (sector_t)((i_size_read(inode) + blocksize - 1) >> blkbits);
	if (last_block > last_block_in_file)
		last_block = last_block_in_file;
	page_block = 0;

	// What the previous page's mapping still covers.
	nblocks = (unsigned)(map_bh->b_size >> blkbits);
	if (buffer_mapped(map_bh) && block_in_file > args->first_logical_block &&
	    block_in_file < (args->first_logical_block + nblocks)) {
		// Continues inside the kept extent. If it starts at file block 12 with 8 blocks and this
		// page starts at 16, map_offset is 4 and the 4 blocks left fill a page of four. The extent
		// is then used up, so its mapped bit is cleared and the next page asks get_block again.
		unsigned map_offset = (unsigned)(block_in_file - args->first_logical_block);
		unsigned last = nblocks - map_offset;

		for (relative_block = 0;; relative_block++) {
			if (relative_block == last) {
				clear_buffer_mapped(map_bh);
				break;
			}
			if (page_block == blocks_per_page)
				break;
			blocks[page_block] = map_bh->b_blocknr + map_offset + relative_block;
			page_block++;
			block_in_file++;
		}
		bdev = map_bh->b_bdev;
	}

	map_bh->b_page = page;
	while (page_block < blocks_per_page) {
		map_bh->b_state = 0;
		map_bh->b_size = 0;

		if (block_in_file < last_block) {
			map_bh->b_size = (size_t)(last_block - block_in_file) << blkbits;
			if (args->get_block(inode, block_in_file, map_bh, 0))
				goto confused;
			args->first_logical_block = block_in_file;
		}

		if (!buffer_mapped(map_bh)) {
			fully_mapped = false;
			// Only a hole that runs to the end of the page is acceptable, because the bio carries
			// one segment from the page's start. Recording the first hole lets a mapped block
			// found later send the page to buffer heads.
			if (first_hole == blocks_per_page)
				first_hole = page_block;
			page_block++;
			block_in_file++;
			continue;
		}

		// get_block brought the data itself: buffer heads finish the page.
		if (buffer_uptodate(map_bh)) {
			mpage_copy_mapping_to_buffers(page, map_bh, (int)page_block);
			goto confused;
		}

		if (first_hole != blocks_per_page)
			goto confused; // a mapped block after a hole
		if (page_block && blocks[page_block - 1] != map_bh->b_blocknr - 1)
			goto confused; // not contiguous with the block before

		nblocks = (unsigned)(map_bh->b_size >> blkbits);
		for (relative_block = 0;; relative_block++) {
			if (relative_block == nblocks) {
				clear_buffer_mapped(map_bh);
				break;
			} else if (page_block == blocks_per_page) {
				break;
			}
			blocks[page_block] = map_bh->b_blocknr + relative_block;
			page_block++;
			block_in_file++;
		}
		bdev = map_bh->b_bdev;
	}

	if (first_hole != blocks_per_page) {
		// The tail that no block backs must read as zeros. A page that is a hole from its first
		// block needs no I/O at all: it is marked up to date and unlocked here, and the pending
		// bio stays open.
		zero_user_segment(page, first_hole << blkbits, PAGE_SIZE);
		if (first_hole == 0) {
			SetPageUptodate(page);
			unlock_page(page);
			goto out;
		}
	} else if (fully_mapped) {
		SetPageMappedToDisk(page);
	}

	// The page's contents came from cleancache, so the jump does not lead to a read: the confused
	// path sees an up-to-date page and just unlocks it, after submitting the pending bio.
	if (fully_mapped && blocks_per_page == 1 && !PageUptodate(page) && cleancache_get_page(page) == 0) {
		SetPageUptodate(page);
		goto confused;
	}

	// A bio that does not end just before this page's first block is finished first.
	if (args->bio && (args->last_block_in_bio != blocks[0] - 1))
		args->bio = mpage_submit(REQ_OP_READ, op_flags, args->bio);

alloc_new:
	if (args->bio == NULL) {
		if (first_hole == blocks_per_page) {
			// A zero return means the device took the page directly and no bio is needed. The
			// shift converts blocks to 512-byte sectors: with 1024-byte blocks, block 100 is
			// sector 200.
			if (!bdev_read_page(bdev, blocks[0] << (blkbits - 9), page))
				goto out;
		}
		args->bio = mpage_bio_alloc(bdev, blocks[0] << (blkbits - 9),
					    (int)min_t(unsigned, args->nr_pages, BIO_MAX_PAGES), gfp);
		if (args->bio == NULL)
			goto confused;
	}

	length = (int)(first_hole << blkbits);
	// A short add means the bio is full. It is submitted and the page retried with a fresh one.
	if (bio_add_page(args->bio, page, (unsigned)length, 0) < length) {
		args->bio = mpage_submit(REQ_OP_READ, op_flags, args->bio);
		goto alloc_new;
	}

	relative_block = (unsigned)(block_in_file - args->first_logical_block);
	nblocks = (unsigned)(map_bh->b_size >> blkbits);
	// The bio is closed when a boundary extent is used up or the page ends in a hole, since the
	// next page could not follow on directly. Otherwise the page's last block is recorded for the
	// next page's contiguity test.
	if ((buffer_boundary(map_bh) && relative_block == nblocks) || (first_hole != blocks_per_page))
		args->bio = mpage_submit(REQ_OP_READ, op_flags, args->bio);
	else
		args->last_block_in_bio = blocks[blocks_per_page - 1];
out:
	return args->bio;

confused:
	if (args->bio)
		args->bio = mpage_submit(REQ_OP_READ, op_flags, args->bio);
	if (!PageUptodate(page))
		block_read_full_page(page, args->get_block);
	else
		unlock_page(page);
	goto out;
}

// Takes pages from the tail of the list. A page that cannot enter the page cache is skipped, and
// put_page drops the list's reference either way. nr_pages must equal the list's length, or the
// BUG_ON below fires.
int mpage_readpages(struct address_space *mapping, struct list_head *pages, unsigned nr_pages, get_block_t get_block)
{
	struct mpage_read_state args = {};
	args.get_block = get_block;
	args.is_readahead = true;
	gfp_t gfp = readahead_gfp_mask(mapping);

	for (unsigned page_idx = 0; page_idx < nr_pages; page_idx++) {
		struct page *page = list_last_entry(pages, struct page, lru);
		list_del(&page->lru);
		if (!add_to_page_cache_lru(page, mapping, page->index, gfp)) {
			args.page = page;
			args.nr_pages = nr_pages - page_idx;
			args.bio = mpage_read_one_page(&args);
		}
		put_page(page);
	}
	BUG_ON(!list_empty(pages));
	if (args.bio)
		mpage_submit(REQ_OP_READ, REQ_RAHEAD, args.bio);
	return 0;
}
EXPORT_SYMBOL(mpage_readpages);

// The zeroed state has an unmapped map_bh, so the kept-extent branch is skipped and get_block is
// asked afresh.
int mpage_readpage(struct page *page, get_block_t get_block)
{
	struct mpage_read_state args = {};
	args.page = page;
	args.nr_pages = 1;
	args.get_block = get_block;

	args.bio = mpage_read_one_page(&args);
	if (args.bio)
		mpage_submit(REQ_OP_READ, 0, args.bio);
	return 0;
}
EXPORT_SYMBOL(mpage_readpage);

// ---- writing ----

struct mpage_write_state {
	struct bio *bio;
	sector_t last_block_in_bio;
	get_block_t *get_block;
	// Nonzero lets a page that does not fit fall back to the mapping's writepage; zero makes it
	// fail with -EAGAIN.
	unsigned use_writepage;
};

static int wbc_write_flags(struct writeback_control *wbc)
{
	if (wbc->sync_mode == WB_SYNC_ALL)
		return REQ_SYNC;
	if (wbc->for_kupdate || wbc->for_background)
		return REQ_BACKGROUND;
	return 0;
}

// Only the buffers the bio covers are written; those past the file's end keep their state.
static void mpage_clean_buffers(struct page *page, unsigned first_unmapped)
{
	unsigned buffer_counter = 0;
	if (!page_has_buffers(page))
		return;
	struct buffer_head *head = page_buffers(page), *bh = head;
	do {
		if (buffer_counter++ == first_unmapped)
			break;
		clear_buffer_dirty(bh);
		bh = bh->b_this_page;
	} while (bh != head);
	// The buffer heads are worth keeping only while their number stays in bounds.
	if (buffer_heads_over_limit && PageUptodate(page))
		try_to_free_buffers(page);
}

// The index ~0U matches no buffer of a page, so every buffer is marked clean.
void clean_page_buffers(struct page *page) { mpage_clean_buffers(page, ~0U); }
EXPORT_SYMBOL(clean_page_buffers);

// Writes the block right after a boundary block, if it is cached and dirty, so that it goes out
// next to the data before it.
static void write_boundary_block(struct block_device *bdev, sector_t bblock, unsigned blocksize)
{
	struct buffer_head *bh = __find_get_block(bdev, bblock + 1, blocksize);
	if (bh) {
		if (buffer_dirty(bh))
			ll_rw_block(REQ_OP_WRITE, 0, 1, &bh);
		put_bh(bh);
	}
}

static int mpage_write_one_page(struct page *page, struct writeback_control *wbc, void *data)
{
	struct mpage_write_state *mpd = (struct mpage_write_state *)data;
	struct bio *bio = mpd->bio;
	struct address_space *mapping = page->mapping;
	struct inode *inode = page->mapping->host;
	const unsigned blkbits = inode->i_blkbits;
	unsigned long end_index;
	const unsigned blocks_per_page = PAGE_SIZE >> blkbits;
	sector_t last_block;
	sector_t block_in_file;
	sector_t blocks[MAX_BUF_PER_PAGE];
	unsigned page_block;
	unsigned first_unmapped = blocks_per_page;
	struct block_device *bdev = NULL;
	int boundary = 0;
	sector_t boundary_block = 0;
	struct block_device *boundary_bdev = NULL;
	int length;
	struct buffer_head map_bh;
	loff_t i_size = i_size_read(inode);
	int ret = 0;
	int op_flags = wbc_write_flags(wbc);

	if (page_has_buffers(page)) {
		struct buffer_head *head = page_buffers(page), *bh = head;

		page_block = 0;
		do {
			BUG_ON(buffer_locked(bh));
			if (!buffer_mapped(bh)) {
				// Dirtied through a mapping over a hole: writepage allocates it.
				if (buffer_dirty(bh))
					goto confused;
				if (first_unmapped == blocks_per_page)
					first_unmapped = page_block;
				// In a do-while loop, continue jumps to the condition, which still moves bh on.
				// page_block stays put, and a mapped buffer found after this one sends the page to
				// the confused path.
				continue;
			}
			if (first_unmapped != blocks_per_page)
				goto confused;
			if (!buffer_dirty(bh) || !buffer_uptodate(bh))
				goto confused;
			if (page_block) {
				if (bh->b_blocknr != blocks[page_block - 1] + 1)
					goto confused;
			}
			blocks[page_block++] = bh->b_blocknr;
			boundary = buffer_boundary(bh);
			if (boundary) {
				boundary_block = bh->b_blocknr;
				boundary_bdev = bh->b_bdev;
			}
			bdev = bh->b_bdev;
		} while ((bh = bh->b_this_page) != head);

		if (first_unmapped)
			goto page_is_mapped;
		// Every buffer unmapped: the file system has to allocate, buffer heads do that.
		goto confused;
	}

	BUG_ON(!PageUptodate(page));
	block_in_file = (sector_t)page->index << (PAGE_SHIFT - blkbits);
	// The last block holding file data. For 5000 bytes and 1024-byte blocks it is 4, so a
	// 4096-byte page 1 maps that one block and stops with first_unmapped at 1.
	last_block = (sector_t)((i_size - 1) >> blkbits);
	map_bh.b_page = page;
	for (page_block = 0; page_block < blocks_per_page;) {
		map_bh.b_state = 0;
		map_bh.b_size = 1u << blkbits;
		if (mpd->get_block(inode, block_in_file, &map_bh, 1))
			goto confused;
		// A newly allocated block may still have an old alias in the block device's cache, whose
		// later write-back would overwrite this data.
		if (buffer_new(&map_bh))
			clean_bdev_aliases(map_bh.b_bdev, map_bh.b_blocknr, 1);
		if (buffer_boundary(&map_bh)) {
			boundary_block = map_bh.b_blocknr;
			boundary_bdev = map_bh.b_bdev;
		}
		if (page_block) {
			if (map_bh.b_blocknr != blocks[page_block - 1] + 1)
				goto confused;
		}
		blocks[page_block++] = map_bh.b_blocknr;
		boundary = buffer_boundary(&map_bh);
		bdev = map_bh.b_bdev;
		if (block_in_file == last_block)
			break;
		block_in_file++;
	}
	BUG_ON(page_block == 0);
	first_unmapped = page_block;

page_is_mapped:
	end_index = (unsigned long)(i_size >> PAGE_SHIFT);
	if (page->index >= end_index) {
		// The part past the end of the file may be mapped into user space: zeroed first.
		unsigned offset = (unsigned)(i_size & (PAGE_SIZE - 1));
		// A page wholly past the end is left to writepage. That includes the page at end_index
		// when the size is an exact multiple of the page size, as offset is then 0.
		if (page->index > end_index || !offset)
			goto confused;
		zero_user_segment(page, offset, PAGE_SIZE);
	}

	if (bio && mpd->last_block_in_bio != blocks[0] - 1)
		bio = mpage_submit(REQ_OP_WRITE, op_flags, bio);

alloc_new:
	if (bio == NULL) {
		if (first_unmapped == blocks_per_page) {
			if (!bdev_write_page(bdev, blocks[0] << (blkbits - 9), page, wbc))
				goto out;
		}
		bio = mpage_bio_alloc(bdev, blocks[0] << (blkbits - 9), BIO_MAX_PAGES, GFP_NOFS | __GFP_HIGH);
		if (bio == NULL)
			goto confused;
		bio->bi_write_hint = (unsigned short)inode->i_write_hint;
	}

	length = (int)(first_unmapped << blkbits);
	if (bio_add_page(bio, page, (unsigned)length, 0) < length) {
		bio = mpage_submit(REQ_OP_WRITE, op_flags, bio);
		goto alloc_new;
	}

	// Buffers are cleaned only once the page is in a bio. If the allocation above had failed after
	// cleaning, the writepage fallback would find nothing dirty to write.
	mpage_clean_buffers(page, first_unmapped);
	BUG_ON(PageWriteback(page));
	// Writeback is set before the page is unlocked and before its bio is submitted, so the
	// completion handler finds the state it has to end.
	set_page_writeback(page);
	unlock_page(page);
	if (boundary || (first_unmapped != blocks_per_page)) {
		bio = mpage_submit(REQ_OP_WRITE, op_flags, bio);
		if (boundary_block)
			write_boundary_block(boundary_bdev, boundary_block, 1u << blkbits);
	} else {
		mpd->last_block_in_bio = blocks[blocks_per_page - 1];
	}
	goto out;

confused:
	// The pending bio goes out first, keeping earlier pages ahead of whatever writepage submits.
	if (bio)
		bio = mpage_submit(REQ_OP_WRITE, op_flags, bio);
	if (mpd->use_writepage) {
		ret = mapping->a_ops->writepage(page, wbc);
	} else {
		ret = -EAGAIN;
		goto out;
	}
	mapping_set_error(mapping, ret);
out:
	mpd->bio = bio;
	return ret;
}

// The plug collects the submitted bios until the walk is over. Without get_block there is nothing
// to map extents with, so each page goes through the generic path.
int mpage_writepages(struct address_space *mapping, struct writeback_control *wbc, get_block_t get_block)
{
	struct blk_plug plug;
	int ret;

	blk_start_plug(&plug);
	if (!get_block) {
		ret = generic_writepages(mapping, wbc);
	} else {
		struct mpage_write_state mpd = {};
		mpd.get_block = get_block;
		mpd.use_writepage = 1;
		ret = write_cache_pages(mapping, wbc, mpage_write_one_page, &mpd);
		if (mpd.bio)
			mpage_submit(REQ_OP_WRITE, wbc->sync_mode == WB_SYNC_ALL ? REQ_SYNC : 0, mpd.bio);
	}
	blk_finish_plug(&plug);
	return ret;
}
EXPORT_SYMBOL(mpage_writepages);

// use_writepage stays zero here, so a page that does not fit returns -EAGAIN to the caller instead
// of calling the mapping's writepage, which may be the very function that called this.
int mpage_writepage(struct page *page, get_block_t get_block, struct writeback_control *wbc)
{
	struct mpage_write_state mpd = {};
	mpd.get_block = get_block;
	int ret = mpage_write_one_page(page, wbc, &mpd);
	if (mpd.bio)
		mpage_submit(REQ_OP_WRITE, wbc->sync_mode == WB_SYNC_ALL ? REQ_SYNC : 0, mpd.bio);
	return ret;
}
EXPORT_SYMBOL(mpage_writepage);
