// Uncompressed data of EROFS files: metadata blocks through the block device's page cache,
// the flat block mapping (whole blocks from raw_blkaddr, an inline tail in the metadata
// area) and the raw page reads that build bios straight onto the device.
#include "erofs_trace.h"
#include "internal.h"

#include <ombri/bio.h>
#include <ombri/blkdev.h>
#include <ombri/errno.h>
#include <ombri/kernel.h>
#include <ombri/mm.h>
#include <ombri/printk.h>
#include <ombri/string.h>

#define erofs_err(sb, fmt, ...) erofs_report_error(sb, __func__, fmt "\n", ##__VA_ARGS__)

namespace {

// One status covers the whole bio, so a failure marks every page in it. Each page is unlocked only
// after its flag is set, because whoever waits for the lock then looks at the flag.
void erofs_readendio(struct bio *bio)
{
	struct bio_vec *bvec;
	int i;
	blk_status_t err = bio->bi_status;
	bio_for_each_segment_all(bvec, bio, i) {
		struct page *page = bvec->bv_page;
		if (err)
			SetPageError(page);
		else
			SetPageUptodate(page);
		unlock_page(page);
	}
	bio_put(bio);
}

// GFP_NOIO keeps the allocation from starting I/O of its own. The byte address becomes 512-byte
// sectors, so 8192 is sector 16. The completion handler drops the bio's reference.
struct bio *erofs_grab_bio(struct super_block *sb, erofs_off_t pa, unsigned int nr_pages)
{
	struct bio *bio = bio_alloc(GFP_NOIO, nr_pages);
	if (!bio)
		return nullptr;
	bio_set_dev(bio, sb->s_bdev);
	bio->bi_iter.bi_sector = (sector_t)(pa >> 9);
	bio->bi_end_io = erofs_readendio;
	bio->bi_opf = REQ_OP_READ;
	return bio;
}

// Maps m_la to the rest of its range, not to a single block: up to the last whole block, or to the
// end of the tail.
int erofs_map_blocks_flatmode(struct inode *inode, struct erofs_map_blocks *map, int flags)
{
	(void)flags;
	struct erofs_inode *vi = EROFS_I(inode);
	// A file of whole blocks has no tail, whatever its layout says: its last block lies with
	// the others, and taking it for a 4096-byte tail would read past the inode's block.
	bool tailendpacking = vi->datalayout == EROFS_INODE_FLAT_INLINE && erofs_blkoff((erofs_off_t)inode->i_size);
	erofs_off_t offset = map->m_la;
	if (offset >= (erofs_off_t)inode->i_size) {
		// Beyond the end of the file is not an error; the unmapped result makes the reader fill
		// the page with zeros.
		map->m_flags = 0;
		map->m_plen = map->m_llen = 0;
		return 0;
	}
	u64 nblocks = erofs_inode_datablocks(inode);
	// The tail counts as a data block but does not lie with the others. An inline file of 10000
	// bytes has 3 blocks and a tail of 1808, so lastblk is 2 and offsets below 8192 are mapped
	// from raw_blkaddr.
	erofs_blk_t lastblk = (erofs_blk_t)(nblocks - tailendpacking);
	map->m_flags = EROFS_MAP_MAPPED;
	if (offset < blknr_to_addr(lastblk)) {
		map->m_pa = blknr_to_addr(vi->raw_blkaddr) + map->m_la;
		map->m_plen = blknr_to_addr(lastblk) - offset;
	} else if (tailendpacking) {
		struct erofs_mount_info *mi = EROFS_SB(inode->i_sb);
		// The tail follows the inode and its extended attributes directly. It begins at a block
		// boundary of the file, so the offset within the block is also the offset within the tail.
		map->m_pa = iloc(mi, vi->nid) + vi->inode_isize + vi->xattr_isize + erofs_blkoff(map->m_la);
		map->m_plen = (u64)inode->i_size - offset;
		// The reader copies the tail out of a single metadata page, so it may not cross a block.
		// Starting at 3000 in the block, 1200 bytes would end at 4200, past 4096, and are refused.
		if (erofs_blkoff(map->m_pa) + map->m_plen > EROFS_BLKSIZ) {
			erofs_report_error(inode->i_sb, "erofs_map_blocks_flatmode",
					   "inline data cross block boundary @ nid %llu\n", (unsigned long long)vi->nid);
			map->m_flags = 0;
			return -EFSCORRUPTED;
		}
		// Tells erofs_read_raw_page to copy through the page cache instead of building a bio.
		map->m_flags |= EROFS_MAP_META;
	} else {
		erofs_report_error(inode->i_sb, "erofs_map_blocks_flatmode",
				   "internal error @ nid: %llu (size %llu), m_la 0x%llx\n", (unsigned long long)vi->nid,
				   (unsigned long long)inode->i_size, (unsigned long long)map->m_la);
		map->m_flags = 0;
		return -EIO;
	}
	// Nothing is compressed, so the logical and physical lengths are equal.
	map->m_llen = map->m_plen;
	return 0;
}

// One page of a raw read. The bio being built and the index of the page last added travel
// between pages in `state`; a page that does not follow the last one ends the bio.
struct raw_read_state {
	struct bio *bio;
	// Means something only while bio is set.
	pgoff_t last_index;
};

void submit_pending(struct raw_read_state *st)
{
	if (st->bio)
		submit_bio(st->bio);
	// The completion handler owns the bio after submission, so the pointer must not be used again.
	st->bio = nullptr;
}

// Takes a locked page. On return it has either been unlocked here, filled or failed, or it sits in
// a bio whose completion will unlock it.
int erofs_read_raw_page(struct raw_read_state *st, struct address_space *mapping, struct page *page,
			unsigned int nr_pages, bool ra)
{
	struct inode *inode = mapping->host;
	struct super_block *sb = inode->i_sb;
	erofs_off_t current_block = (erofs_off_t)page->index;
	int err;

	if (PageUptodate(page)) {
		err = 0;
		goto has_updated;
	}
	// A bio covers one unbroken run on the device, so a page after a gap would receive the wrong
	// blocks.
	if (st->bio && st->last_index + 1 != page->index)
		submit_pending(st);

	for (;;) {
		if (!st->bio) {
			struct erofs_map_blocks map = {};
			map.m_la = blknr_to_addr((erofs_blk_t)current_block);
			// Block addresses are 32 bits wide and the cast above would cut a larger index short,
			// so it is refused before the mapping uses it.
			if (current_block > (erofs_off_t)U32_MAX) {
				err = -EFSCORRUPTED;
				goto err_out;
			}
			err = erofs_map_blocks(inode, &map, EROFS_GET_BLOCKS_RAW);
			if (err)
				goto err_out;
			if (!(map.m_flags & EROFS_MAP_MAPPED)) {
				memset(page_address(page), 0, PAGE_SIZE);
				SetPageUptodate(page);
				err = 0;
				goto has_updated;
			}
			if (map.m_flags & EROFS_MAP_META) {
				// Comes back locked and referenced; both are given up after the copy.
				struct page *ipage = erofs_read_meta_block(sb, erofs_blknr(map.m_pa));
				if (IS_ERR(ipage)) {
					err = (int)PTR_ERR(ipage);
					goto err_out;
				}
				u8 *vsrc = (u8 *)page_address(ipage);
				u8 *vto = (u8 *)page_address(page);
				// A tail of 1808 bytes is copied to the start of a 4096-byte page and the other
				// 2288 bytes are zeroed, so no stale memory reaches the reader.
				memcpy(vto, vsrc + erofs_blkoff(map.m_pa), map.m_llen);
				memset(vto + map.m_llen, 0, PAGE_SIZE - map.m_llen);
				SetPageUptodate(page);
				unlock_page(ipage);
				put_page(ipage);
				err = 0;
				goto has_updated;
			}
			u64 blocks = DIV_ROUND_UP(map.m_plen, PAGE_SIZE);
			// Room for the smallest of the extent, the pages still to read and the limit of a bio:
			// an extent of 10 blocks with 4 pages left gives 4.
			unsigned int nblocks = (unsigned int)min_t(u64, min_t(u64, blocks, nr_pages), BIO_MAX_PAGES);
			st->bio = erofs_grab_bio(sb, map.m_pa, nblocks);
			if (!st->bio) {
				err = -ENOMEM;
				goto err_out;
			}
			st->bio->bi_opf = REQ_OP_READ | (ra ? REQ_RAHEAD : 0);
		}
		if (bio_add_page(st->bio, page, PAGE_SIZE, 0) == PAGE_SIZE)
			break;
		// The bio is full: send it and start another at this page.
		submit_pending(st);
	}
	st->last_index = page->index;
	if (st->bio->bi_vcnt >= st->bio->bi_max_vecs)
		submit_pending(st);
	return 0;

err_out:
	// A failed read-ahead leaves no error mark on the page; a later real read can try again and
	// report.
	if (!ra) {
		SetPageError(page);
		ClearPageUptodate(page);
	}
has_updated:
	// No bio holds this page, so nobody else would unlock it. Whatever is pending goes out too, as
	// the run is broken here.
	unlock_page(page);
	submit_pending(st);
	return err;
}

int erofs_raw_access_readpage(struct file *file, struct page *page)
{
	(void)file;
	trace_erofs_readpage(page, true);
	struct raw_read_state st = {};
	// With one page asked for, the new bio is full at once and is sent inside the call, so nothing
	// stays pending in st.
	return erofs_read_raw_page(&st, page->mapping, page, 1, false);
}

int erofs_raw_access_readpages(struct file *filp, struct address_space *mapping, struct list_head *pages,
			       unsigned int nr_pages)
{
	(void)filp;
	gfp_t gfp = readahead_gfp_mask(mapping);
	trace_erofs_readpages(mapping->host, list_last_entry(pages, struct page, lru)->index, nr_pages, true);
	struct raw_read_state st = {};
	for (; nr_pages; --nr_pages) {
		// The list is in descending order, so taking from its tail visits rising indexes and lets
		// neighbours share a bio.
		struct page *page = list_last_entry(pages, struct page, lru);
		list_del(&page->lru);
		// A page that cannot be inserted, for instance because the index is already cached, is
		// skipped and only its reference dropped.
		if (!add_to_page_cache_lru(page, mapping, page->index, gfp)) {
			int err = erofs_read_raw_page(&st, mapping, page, nr_pages, true);
			if (err)
				pr_err("erofs: %s, readahead error at page %lu of nid %llu\n",
				       "erofs_raw_access_readpages", page->index,
				       (unsigned long long)EROFS_I(mapping->host)->nid);
		}
		put_page(page);
	}
	// The last run may have left a bio that is not full; without this its pages would stay locked.
	submit_pending(&st);
	return 0;
}

sector_t erofs_bmap(struct address_space *mapping, sector_t block)
{
	struct inode *inode = mapping->host;
	// For 10000 bytes, blocks 0 and 1 have addresses; block 2, the tail, gives 0.
	if (EROFS_I(inode)->datalayout == EROFS_INODE_FLAT_INLINE) {
		// The tail lies in the metadata area and has no block of its own.
		if (block >= (sector_t)(inode->i_size >> EROFS_BLKSIZ_BITS))
			return 0;
	}
	struct erofs_map_blocks map = {};
	map.m_la = (erofs_off_t)block << EROFS_BLKSIZ_BITS;
	if (erofs_map_blocks(inode, &map, EROFS_GET_BLOCKS_RAW))
		return 0;
	// Past the end of a flat file m_pa keeps its initial zero, so the answer is 0 there as well.
	return (sector_t)erofs_blknr(map.m_pa);
}

} // namespace

extern "C" {

// Returns the page locked and with a reference, both for the caller to give up, or an error
// pointer. Masking __GFP_FS keeps memory reclaim from entering a file system again during the
// read.
struct page *erofs_read_meta_block(struct super_block *sb, erofs_blk_t blkaddr)
{
	struct address_space *mapping = sb->s_bdev->bd_inode->i_mapping;
	struct page *page = read_cache_page_gfp(mapping, blkaddr, mapping_gfp_constraint(mapping, ~__GFP_FS));
	if (!IS_ERR(page))
		lock_page(page);
	return page;
}

int erofs_map_blocks(struct inode *inode, struct erofs_map_blocks *map, int flags)
{
	if (erofs_inode_is_data_compressed(EROFS_I(inode)->datalayout)) {
		int err = z_erofs_map_blocks_iter(inode, map, flags);
		// The compressed mapper may leave a metadata page in the map. It is released here, so
		// callers of either kind of mapping have nothing to put.
		if (map->mpage) {
			put_page(map->mpage);
			map->mpage = nullptr;
		}
		return err;
	}
	trace_erofs_map_blocks_flatmode_enter(inode, map, (unsigned int)flags);
	int err = erofs_map_blocks_flatmode(inode, map, flags);
	trace_erofs_map_blocks_flatmode_exit(inode, map, (unsigned int)flags, err);
	return err;
}

const struct address_space_operations erofs_raw_access_aops = {
	.readpage = erofs_raw_access_readpage,
	.readpages = erofs_raw_access_readpages,
	.bmap = erofs_bmap,
};

} // extern "C"
