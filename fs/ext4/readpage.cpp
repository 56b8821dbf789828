// The read path of verity files: pages mapped block by block, read in bios that stay within
// one side of the file's size, and checked by fs-verity on its own queue before they are
// marked up to date. Pages of the tree (past the size) are read but never checked, and a
// file whose tree is being built reads its tree back the same way.
#include <ombri/bio.h>
#include <ombri/blkdev.h>
#include <ombri/buffer_head.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/fscrypt.h>
#include <ombri/mempool.h>
#include <ombri/mm.h>
#include <ombri/mutex.h>
#include <ombri/page-flags.h>
#include <ombri/page_alloc.h>
#include <ombri/pagemap.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/workqueue.h>

#include "ext4_extents.h"
#include "ext4_internal.h"
#include "ext4_verity.h"

extern "C" int ext4_get_block_create(struct inode *inode, sector_t iblock, struct buffer_head *bh, int create);

namespace {

#define READ_STEP_DECRYPT 1
#define READ_STEP_VERITY 2

int get_block_no_create(struct inode *inode, sector_t iblock, struct buffer_head *bh, int create)
{
	return ext4_get_block_create(inode, iblock, bh, 0);
}

// What a read bio still has to do once its I/O completed.
struct ext4_bio_post_read_ctx {
	struct bio *bio;
	struct work_struct work;
	unsigned cur_step;
	unsigned enabled_steps;
};

struct kmem_cache *post_read_ctx_cache;
mempool_t *post_read_ctx_pool;
DEFINE_MUTEX(post_read_init_mutex);

// The last data page reads as zeroes past the size, whatever its block holds there: the
// tree hashed it zero-padded, as every other builder of the tree does.
void zero_past_size(struct bio *bio)
{
	struct bio_vec *bv;
	int i;
	bio_for_each_segment_all(bv, bio, i) {
		struct page *page = bv->bv_page;
		const loff_t size = i_size_read(page->mapping->host);
		const unsigned tail = (unsigned)(size & (PAGE_SIZE - 1));
		if (tail && page->index == (pgoff_t)(size >> PAGE_SHIFT))
			memset((u8 *)page_address(page) + tail, 0, PAGE_SIZE - tail);
	}
}

void ext4_read_finish(struct bio *bio)
{
	struct bio_vec *bv;
	int i;
	if (!bio->bi_status)
		zero_past_size(bio);
	bio_for_each_segment_all(bv, bio, i) {
		struct page *page = bv->bv_page;
		if (bio->bi_status || PageError(page)) {
			// Read again on the next access.
			ClearPageUptodate(page);
			ClearPageError(page);
		} else {
			SetPageUptodate(page);
		}
		unlock_page(page);
	}
	if (bio->bi_private)
		mempool_free(bio->bi_private, post_read_ctx_pool);
	bio_put(bio);
}

void post_read_processing(struct ext4_bio_post_read_ctx *ctx);

void decrypt_work(struct work_struct *work)
{
	struct ext4_bio_post_read_ctx *ctx = container_of(work, struct ext4_bio_post_read_ctx, work);
	fscrypt_decrypt_bio(ctx->bio);
	post_read_processing(ctx);
}

void verity_work(struct work_struct *work)
{
	struct ext4_bio_post_read_ctx *ctx = container_of(work, struct ext4_bio_post_read_ctx, work);
	struct bio *bio = ctx->bio;
	// The context goes back first: verification may read tree pages, whose own bios take
	// contexts from the same pool.
	mempool_free(ctx, post_read_ctx_pool);
	bio->bi_private = nullptr;
	zero_past_size(bio);
	fsverity_verify_bio(bio);
	ext4_read_finish(bio);
}

// The steps a read bio takes in order after its I/O: decryption on fscrypt's read queue,
// then verification on fs-verity's; each queues the next.
void post_read_processing(struct ext4_bio_post_read_ctx *ctx)
{
	switch (++ctx->cur_step) {
	case READ_STEP_DECRYPT:
		if (ctx->enabled_steps & (1u << READ_STEP_DECRYPT)) {
			INIT_WORK(&ctx->work, decrypt_work);
			fscrypt_enqueue_decrypt_work(&ctx->work);
			return;
		}
		ctx->cur_step++;
		[[fallthrough]];
	case READ_STEP_VERITY:
		if (ctx->enabled_steps & (1u << READ_STEP_VERITY)) {
			INIT_WORK(&ctx->work, verity_work);
			fsverity_enqueue_verify_work(&ctx->work);
			return;
		}
		ctx->cur_step++;
		[[fallthrough]];
	default:
		ext4_read_finish(ctx->bio);
	}
}

void ext4_read_end_io(struct bio *bio)
{
	struct ext4_bio_post_read_ctx *ctx = (struct ext4_bio_post_read_ctx *)bio->bi_private;
	if (ctx && !bio->bi_status) {
		post_read_processing(ctx);
		return;
	}
	ext4_read_finish(bio);
}

// Whether a page's contents are checked: data pages of a verity file, never its tree.
bool page_needs_verity(struct inode *inode, pgoff_t index)
{
	return fsverity_active(inode) && index < (pgoff_t)((i_size_read(inode) + PAGE_SIZE - 1) >> PAGE_SHIFT);
}

void submit_read(struct bio *bio) { submit_bio(bio); }

} // namespace

extern "C" {

bool ext4_verity_read_path(struct inode *inode)
{
	return IS_VERITY(inode) || ext4_test_inode_state(inode, EXT4_STATE_VERITY_BUILDING);
}

int ext4_init_post_read_processing(void)
{
	mutex_lock(&post_read_init_mutex);
	int err = 0;
	if (!post_read_ctx_pool) {
		post_read_ctx_cache = kmem_cache_create("ext4_bio_post_read_ctx", sizeof(struct ext4_bio_post_read_ctx),
							0, SLAB_RECLAIM_ACCOUNT, nullptr);
		if (post_read_ctx_cache)
			post_read_ctx_pool = mempool_create_slab_pool(128, post_read_ctx_cache);
		if (!post_read_ctx_pool) {
			if (post_read_ctx_cache)
				kmem_cache_destroy(post_read_ctx_cache);
			post_read_ctx_cache = nullptr;
			err = -ENOMEM;
		}
	}
	mutex_unlock(&post_read_init_mutex);
	return err;
}

int ext4_read_pages(struct address_space *mapping, struct list_head *pages, struct page *page, unsigned nr_pages,
		    bool is_readahead)
{
	struct inode *inode = mapping->host;
	const unsigned blkbits = inode->i_blkbits;
	struct bio *bio = nullptr;
	bool bio_verity = false;
	const bool decrypt = ext4_fs_layer_crypto(inode);
	u64 last_block_in_bio = 0;
	// The tree lives past the end of the file.
	const loff_t limit = ext4_verity_read_path(inode) ? inode->i_sb->s_maxbytes : i_size_read(inode);
	const u64 limit_blocks = ((u64)limit + (1u << blkbits) - 1) >> blkbits;

	for (; nr_pages; nr_pages--) {
		if (pages) {
			page = list_last_entry(pages, struct page, lru);
			list_del(&page->lru);
			if (add_to_page_cache_lru(page, mapping, page->index, readahead_gfp_mask(mapping)))
				goto next_page;
		}
		// Verity volumes have one block per page; anything else takes the buffer reader, or
		// for encrypted files the reader that decrypts block by block.
		if (blkbits != PAGE_SHIFT) {
			if (!ext4_encrypted_contents(inode)) {
				block_read_full_page(page, get_block_no_create);
			} else {
				if (ext4_read_encrypted_page(inode, page))
					SetPageError(page);
				unlock_page(page);
			}
			goto next_page;
		}
		{
			const u64 block = page->index;
			const bool verity = page_needs_verity(inode, page->index);
			struct ext4_map_blocks map = {};
			int ret = 0;
			if (block < limit_blocks) {
				map.m_lblk = (u32)block;
				map.m_len = (u32)min_t(u64, limit_blocks - block, nr_pages);
				ret = ext4_map_blocks(nullptr, inode, &map, 0);
				if (ret < 0) {
					SetPageError(page);
					unlock_page(page);
					goto next_page;
				}
			}
			if (ret == 0 || !(map.m_flags & EXT4_MAP_MAPPED) || (map.m_flags & EXT4_MAP_UNWRITTEN)) {
				// A hole reads as zeroes, and a hole inside a verity file is checked too.
				memset(page_address(page), 0, PAGE_SIZE);
				if (verity && !fsverity_verify_page(page)) {
					SetPageError(page);
					unlock_page(page);
					goto next_page;
				}
				SetPageUptodate(page);
				unlock_page(page);
				goto next_page;
			}
			SetPageMappedToDisk(page);
			if (bio && (last_block_in_bio + 1 != map.m_pblk || bio_verity != verity ||
				    !fscrypt_mergeable_bio(bio, inode, block))) {
				submit_read(bio);
				bio = nullptr;
			}
			for (;;) {
				if (!bio) {
					bio = bio_alloc(GFP_KERNEL, min_t(unsigned, nr_pages, BIO_MAX_PAGES));
					bio_set_dev(bio, inode->i_sb->s_bdev);
					bio->bi_iter.bi_sector = (sector_t)map.m_pblk << (blkbits - 9);
					bio->bi_end_io = ext4_read_end_io;
					bio->bi_opf = REQ_OP_READ | (is_readahead ? REQ_RAHEAD : 0);
					bio->bi_private = nullptr;
					fscrypt_set_bio_crypt_ctx(bio, inode, block, GFP_NOFS);
					bio_verity = verity;
					if (verity || decrypt) {
						struct ext4_bio_post_read_ctx *ctx =
							(struct ext4_bio_post_read_ctx *)mempool_alloc(post_read_ctx_pool, GFP_NOFS);
						ctx->bio = bio;
						ctx->cur_step = 0;
						ctx->enabled_steps = (verity ? 1u << READ_STEP_VERITY : 0) |
								     (decrypt ? 1u << READ_STEP_DECRYPT : 0);
						bio->bi_private = ctx;
					}
				}
				if (bio_add_page(bio, page, PAGE_SIZE, 0) == PAGE_SIZE)
					break;
				submit_read(bio);
				bio = nullptr;
			}
			last_block_in_bio = map.m_pblk;
		}
	next_page:
		if (pages)
			put_page(page);
	}
	if (bio)
		submit_read(bio);
	return 0;
}

} // extern "C"
