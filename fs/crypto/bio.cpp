// File contents in software: page-cache pages encrypted block by block into bounce pages
// from one global pool before they are written, read bios decrypted in place on the
// high-priority read queue, and runs of encrypted zeroes written synchronously.
#include <ombri/bio.h>
#include <ombri/blkdev.h>
#include <ombri/bug.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/mempool.h>
#include <ombri/mm.h>
#include <ombri/moduleparam.h>
#include <ombri/mutex.h>
#include <ombri/page-flags.h>
#include <ombri/page_alloc.h>
#include <ombri/pagemap.h>
#include <ombri/string.h>
#include <ombri/workqueue.h>

#include "fscrypt_private.h"

#undef MODULE_PARAM_PREFIX
// Prefixes the parameter declared below, which on the kernel command line reads
// fscrypto.num_prealloc_crypto_pages.
#define MODULE_PARAM_PREFIX "fscrypto."

namespace {

// The pool's reserve, read when fscrypt_initialize creates it; mode 0444 leaves it read-only in
// sysfs.
unsigned int num_prealloc_crypto_pages = 32;
DEFINE_MUTEX(fscrypt_init_mutex);
mempool_t *fscrypt_bounce_pool;
struct workqueue_struct *fscrypt_read_workqueue;

// The plaintext of encrypted zeroes: one page of them, never written.
alignas(PAGE_SIZE) const u8 zero_block[PAGE_SIZE] = {};

// Bounds both the on-stack page array and each bio of fscrypt_zeroout_range: 64 KiB at a time with
// 4 KiB pages.
constexpr unsigned max_zeroout_pages = 16;

// The plaintext of inline encrypted zeroes: a page the engine reads for every block.
struct page *inline_zero_page(void)
{
	static struct page *zero;
	struct page *p = READ_ONCE(zero);
	if (p)
		return p;
	struct page *fresh = alloc_page(GFP_NOFS | __GFP_ZERO);
	if (!fresh)
		return nullptr;
	// Of several racing first callers one installs its page; the others drop theirs and use the
	// winner's. The page stays shared, so callers must not put it.
	struct page *old = (struct page *)cmpxchg(&zero, (struct page *)nullptr, fresh);
	if (!old)
		return fresh;
	put_page(fresh);
	return old;
}

// The masks rely on the block size being a power of two. With 1024-byte blocks, len 2048 at offs
// 1024 passes, while len 0 or offs 512 fails.
bool blocks_aligned(const struct inode *inode, unsigned len, unsigned offs)
{
	const unsigned blocksize = 1u << inode->i_blkbits;
	return len && !(len & (blocksize - 1)) && !(offs & (blocksize - 1)) && offs + len <= PAGE_SIZE;
}

u64 first_lblk(const struct inode *inode, const struct page *page, unsigned offs)
{
	// With 4 KiB pages and 1 KiB blocks, page index 3 at offs 2048 gives (3 << 2) + 2 = block 14.
	return ((u64)page->index << (PAGE_SHIFT - inode->i_blkbits)) + (offs >> inode->i_blkbits);
}

// Every block of [offs, offs + len) of `page` through the cipher into `dst` at the same
// offsets, numbered from the page's first block.
int crypt_blocks(const struct inode *inode, bool encrypt, struct page *page, struct page *dst, unsigned len,
		 unsigned offs, u64 lblk, gfp_t gfp)
{
	const struct fscrypt_info *ci = fscrypt_info_of(inode);
	if (!ci)
		return -ENOKEY;
	const unsigned blocksize = 1u << inode->i_blkbits;
	u8 *src = (u8 *)page_address(page), *to = (u8 *)page_address(dst);
	// The first failure ends the run with the earlier blocks already converted, so an in-place
	// caller is left with a mixed page.
	for (unsigned i = offs; i < offs + len; i += blocksize, lblk++) {
		int err = fscrypt_crypt_block(ci, encrypt, lblk, src + i, to + i, blocksize, gfp);
		if (err)
			return err;
	}
	return 0;
}

} // namespace

// "Number of crypto pages to preallocate"
module_param(num_prealloc_crypto_pages, uint, 0444);

extern "C" {

int fscrypt_init_read_queue(void)
{
	if (fscrypt_read_workqueue)
		return 0;
	fscrypt_read_workqueue = alloc_workqueue("fscrypt_read_queue", WQ_UNBOUND | WQ_HIGHPRI, (int)num_online_cpus());
	return fscrypt_read_workqueue ? 0 : -ENOMEM;
}

int fscrypt_initialize(unsigned int cop_flags)
{
	// With FS_CFLG_OWN_PAGES this call succeeds without creating the shared pool.
	if (cop_flags & FS_CFLG_OWN_PAGES)
		return 0;
	int err = 0;
	mutex_lock(&fscrypt_init_mutex);
	// Tested under the mutex, so racing callers build one pool. After a failure the pointer is
	// still null and the next call tries again.
	if (!__atomic_load_n(&fscrypt_bounce_pool, __ATOMIC_ACQUIRE)) {
		mempool_t *pool = mempool_create_page_pool((int)num_prealloc_crypto_pages, 0);
		if (pool)
			__atomic_store_n(&fscrypt_bounce_pool, pool, __ATOMIC_RELEASE);
		else
			err = -ENOMEM;
	}
	mutex_unlock(&fscrypt_init_mutex);
	return err;
}

void fscrypt_enqueue_decrypt_work(struct work_struct *work) { queue_work(fscrypt_read_workqueue, work); }

// When the page allocator fails, mempool_alloc falls back on the reserve, and a gfp that may sleep
// waits for a page to be returned instead of failing.
struct page *fscrypt_alloc_bounce_page(gfp_t gfp) { return (struct page *)mempool_alloc(fscrypt_bounce_pool, gfp); }

void fscrypt_free_bounce_page(struct page *bounce)
{
	if (!bounce)
		return;
	// Undoes the link to the page-cache page before the pool can hand this page to someone else.
	set_page_private(bounce, 0);
	__ClearPagePrivate(bounce);
	mempool_free(bounce, fscrypt_bounce_pool);
}

// On success the caller owns the bounce page and finds the original through its private field.
// Only [offs, offs + len) of it is filled, so only that range may be written out. Failure is an
// ERR_PTR, not null.
struct page *fscrypt_encrypt_pagecache_blocks(struct page *page, unsigned int len, unsigned int offs, gfp_t gfp)
{
	const struct inode *inode = page->mapping->host;
	if (WARN_ON_ONCE(!PageLocked(page)))
		return (struct page *)ERR_PTR(-EINVAL);
	if (WARN_ON_ONCE(!blocks_aligned(inode, len, offs)))
		return (struct page *)ERR_PTR(-EINVAL);
	struct page *bounce = fscrypt_alloc_bounce_page(gfp);
	if (!bounce)
		return (struct page *)ERR_PTR(-ENOMEM);
	int err = crypt_blocks(inode, true, page, bounce, len, offs, first_lblk(inode, page, offs), gfp);
	if (err) {
		mempool_free(bounce, fscrypt_bounce_pool);
		return (struct page *)ERR_PTR(err);
	}
	__SetPagePrivate(bounce);
	// A plain pointer with no reference taken, so the page-cache page must outlive the write.
	set_page_private(bounce, (unsigned long)page);
	return bounce;
}

int fscrypt_decrypt_pagecache_blocks(struct page *page, unsigned int len, unsigned int offs)
{
	const struct inode *inode = page->mapping->host;
	if (WARN_ON_ONCE(!PageLocked(page)))
		return -EINVAL;
	if (WARN_ON_ONCE(!blocks_aligned(inode, len, offs)))
		return -EINVAL;
	return crypt_blocks(inode, false, page, page, len, offs, first_lblk(inode, page, offs), GFP_NOFS);
}

// The caller numbers the block, so neither page->mapping nor the page lock matters here. All of
// len is one cipher run under the IV of lblk, where the page-cache version takes a new IV for each
// block.
int fscrypt_encrypt_block_inplace(const struct inode *inode, struct page *page, unsigned int len, unsigned int offs,
				  u64 lblk, gfp_t gfp)
{
	if (WARN_ON_ONCE(!blocks_aligned(inode, len, offs)))
		return -EINVAL;
	const struct fscrypt_info *ci = fscrypt_info_of(inode);
	if (!ci)
		return -ENOKEY;
	u8 *at = (u8 *)page_address(page) + offs;
	return fscrypt_crypt_block(ci, true, lblk, at, at, len, gfp);
}

int fscrypt_decrypt_block_inplace(const struct inode *inode, struct page *page, unsigned int len, unsigned int offs,
				  u64 lblk)
{
	if (WARN_ON_ONCE(!blocks_aligned(inode, len, offs)))
		return -EINVAL;
	const struct fscrypt_info *ci = fscrypt_info_of(inode);
	if (!ci)
		return -ENOKEY;
	u8 *at = (u8 *)page_address(page) + offs;
	return fscrypt_crypt_block(ci, false, lblk, at, at, len, GFP_NOFS);
}

void fscrypt_decrypt_bio(struct bio *bio)
{
	struct bio_vec *bv;
	int i;
	bio_for_each_segment_all(bv, bio, i) {
		// A failed segment marks its own page and the loop goes on, so the other pages of the bio
		// are still decrypted.
		if (fscrypt_decrypt_pagecache_blocks(bv->bv_page, bv->bv_len, bv->bv_offset))
			SetPageError(bv->bv_page);
	}
}

int fscrypt_zeroout_range(const struct inode *inode, u64 lblk, sector_t pblk, unsigned int count)
{
	if (!count)
		return 0;
	if (fscrypt_inode_uses_inline_crypto(inode)) {
		struct page *zero = inline_zero_page();
		return zero ? fscrypt_zeroout_range_inline(inode, lblk, pblk, count, zero) : -ENOMEM;
	}
	const unsigned blockbits = inode->i_blkbits, blocksize = 1u << blockbits;
	const unsigned blocks_per_page = (unsigned)(PAGE_SIZE >> blockbits);
	const struct fscrypt_info *ci = fscrypt_info_of(inode);
	if (!ci)
		return -ENOKEY;
	// Rounds up: 10 blocks at 4 per page need (10 + 3) / 4 = 3 pages, and 100 blocks need 25,
	// capped to 16.
	unsigned want = (count + blocks_per_page - 1) / blocks_per_page;
	if (want > max_zeroout_pages)
		want = max_zeroout_pages;
	struct page *pages[max_zeroout_pages];
	unsigned nr_pages = 0;
	for (; nr_pages < want; nr_pages++) {
		// Only the first page may wait for the pool. Waiting for more while holding some could
		// deadlock with other holders, so the rest are optional and fewer pages just mean more
		// passes.
		pages[nr_pages] = fscrypt_alloc_bounce_page(nr_pages ? GFP_NOWAIT | __GFP_NOWARN : GFP_NOFS);
		if (!pages[nr_pages])
			break;
	}
	if (WARN_ON_ONCE(!nr_pages))
		return -EINVAL;
	struct bio *bio = bio_alloc(GFP_NOFS, nr_pages);
	int err = 0;
	while (count && !err) {
		bio_set_dev(bio, inode->i_sb->s_bdev);
		// Sectors are 512 bytes: with 4 KiB blocks, pblk 5 starts at sector 5 << 3 = 40. The bio
		// is set up anew on every pass because bio_reset clears it.
		bio->bi_iter.bi_sector = pblk << (blockbits - 9);
		bio->bi_opf = REQ_OP_WRITE;
		unsigned i = 0, offset = 0;
		do {
			err = fscrypt_crypt_block(ci, true, lblk, zero_block, (u8 *)page_address(pages[i]) + offset,
						  blocksize, GFP_NOFS);
			if (err)
				break;
			lblk++;
			pblk++;
			count--;
			offset += blocksize;
			// A page joins the bio when full or when the blocks run out: 10 blocks of 1 KiB add
			// 4096, 4096 and 2048 bytes.
			if (offset == PAGE_SIZE || !count) {
				if (WARN_ON_ONCE(bio_add_page(bio, pages[i], offset, 0) != (int)offset)) {
					err = -EIO;
					break;
				}
				i++;
				offset = 0;
			}
		} while (i != nr_pages && count);
		// Waiting here lets the next pass reuse the same pages and bio. After an error this bio is
		// not submitted, though earlier passes are already written.
		if (!err)
			err = submit_bio_wait(bio);
		bio_reset(bio);
	}
	bio_put(bio);
	for (unsigned i = 0; i < nr_pages; i++)
		fscrypt_free_bounce_page(pages[i]);
	return err;
}

} // extern "C"
