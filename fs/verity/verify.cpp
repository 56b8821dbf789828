// Verification of data pages against the Merkle tree as reads complete: climb from the data
// block's hash to the first tree page already checked (or the root), then hash down again,
// marking each tree page checked so that neighbours stop at it.
#include <ombri/bio.h>
#include <ombri/bug.h>
#include <ombri/cpumask.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/log2.h>
#include <ombri/mm.h>
#include <ombri/page-flags.h>
#include <ombri/page_alloc.h>
#include <ombri/pagemap.h>
#include <ombri/string.h>
#include <ombri/workqueue.h>

#include "fsverity_private.h"

extern "C" {

struct workqueue_struct *fsverity_read_workqueue;

static bool cmp_hashes(const struct fsverity_info *vi, const u8 *want_hash, const u8 *real_hash, pgoff_t index,
		       int level)
{
	const unsigned hsize = vi->tree_params.digest_size;
	if (memcmp(want_hash, real_hash, hsize) == 0)
		return true;
	fsverity_err(vi->inode, "FILE CORRUPTED! index=%lu, level=%d, want_hash=%s:%*phN, real_hash=%s:%*phN",
		     (unsigned long)index, level, vi->tree_params.hash_alg->name, (int)hsize, want_hash,
		     vi->tree_params.hash_alg->name, (int)hsize, real_hash);
	return false;
}

bool fsverity_verify_page_with(struct fsverity_info *vi, struct ahash_request *req, struct page *data_page,
			       unsigned long level0_ra_pages)
{
	const struct fsverity_tree_params *params = &vi->tree_params;
	struct inode *inode = data_page->mapping->host;
	const struct fsverity_operations *vops = (const struct fsverity_operations *)inode->i_sb->s_vop;
	const unsigned hsize = params->digest_size;
	const pgoff_t index = data_page->index;
	struct page *hpages[FS_VERITY_MAX_LEVELS];
	unsigned hoffsets[FS_VERITY_MAX_LEVELS];
	u8 want_hash[FS_VERITY_MAX_DIGEST_SIZE];
	u8 real_hash[FS_VERITY_MAX_DIGEST_SIZE];
	unsigned kept = 0, level;
	bool ok = false;

	if (WARN_ON_ONCE(!PageLocked(data_page) || PageUptodate(data_page)))
		return false;

	// Up: the wanted hash from the first checked tree page, else from the root.
	pgoff_t hidx = index;
	for (level = 0; level < params->num_levels; level++) {
		pgoff_t hblock = (pgoff_t)(params->level_start[level] + (hidx >> params->log_arity));
		unsigned hoffset = (unsigned)(hidx & (params->hashes_per_block - 1)) * hsize;
		struct page *hpage = vops->read_merkle_tree_page(inode, hblock, level == 0 ? level0_ra_pages : 0);
		if (IS_ERR(hpage)) {
			fsverity_err(inode, "Error %ld reading Merkle tree page %lu", PTR_ERR(hpage), (unsigned long)hblock);
			goto out;
		}
		if (PageChecked(hpage)) {
			memcpy(want_hash, (u8 *)page_address(hpage) + hoffset, hsize);
			put_page(hpage);
			goto descend;
		}
		hpages[kept] = hpage;
		hoffsets[kept] = hoffset;
		kept++;
		hidx >>= params->log_arity;
	}
	memcpy(want_hash, vi->root_hash, hsize);
descend:
	// Down: each kept tree page checked against the hash above it.
	while (kept > 0) {
		struct page *hpage = hpages[kept - 1];
		if (fsverity_hash_page(params, inode, req, hpage, real_hash))
			goto out;
		if (!cmp_hashes(vi, want_hash, real_hash, index, (int)kept - 1))
			goto out;
		SetPageChecked(hpage);
		memcpy(want_hash, (u8 *)page_address(hpage) + hoffsets[kept - 1], hsize);
		put_page(hpage);
		kept--;
	}
	if (fsverity_hash_page(params, inode, req, data_page, real_hash))
		goto out;
	ok = cmp_hashes(vi, want_hash, real_hash, index, -1);
out:
	while (kept > 0)
		put_page(hpages[--kept]);
	return ok;
}

bool fsverity_verify_page(struct page *page)
{
	struct fsverity_info *vi = fsverity_get_info(page->mapping->host);
	struct fsverity_hash_desc *alg = vi->tree_params.hash_alg;
	struct ahash_request *req = fsverity_alloc_hash_request(alg, GFP_NOFS);
	bool ok = fsverity_verify_page_with(vi, req, page, 0);
	fsverity_free_hash_request(alg, req);
	return ok;
}

void fsverity_verify_bio(struct bio *bio)
{
	struct inode *inode = bio->bi_io_vec[0].bv_page->mapping->host;
	struct fsverity_info *vi = fsverity_get_info(inode);
	const struct fsverity_tree_params *params = &vi->tree_params;
	struct fsverity_hash_desc *alg = params->hash_alg;
	struct bio_vec *bv;
	int i;
	WARN_ON_ONCE(bio_flagged(bio, BIO_CLONED));
	struct ahash_request *req = fsverity_alloc_hash_request(alg, GFP_NOFS);
	unsigned long max_ra_pages = 0;
	// Readahead of the tree's bottom level keeps pace with sequential data reads.
	if (bio->bi_opf & REQ_RAHEAD)
		max_ra_pages = bio->bi_vcnt / 4u;
	bio_for_each_segment_all(bv, bio, i) {
		struct page *page = bv->bv_page;
		if (PageError(page))
			continue;
		unsigned long level0_index = page->index >> params->log_arity;
		unsigned long ra = 0;
		if (params->level0_blocks > level0_index)
			ra = min_t(unsigned long, max_ra_pages, params->level0_blocks - level0_index);
		if (!fsverity_verify_page_with(vi, req, page, ra))
			SetPageError(page);
	}
	fsverity_free_hash_request(alg, req);
}

void fsverity_enqueue_verify_work(struct work_struct *work) { queue_work(fsverity_read_workqueue, work); }

int fsverity_init_workqueue(void)
{
	// Verification can wait for tree reads: a queue of its own, apart from decryption's.
	fsverity_read_workqueue = alloc_workqueue("fsverity_read_queue", WQ_UNBOUND | WQ_HIGHPRI, (int)num_online_cpus());
	return fsverity_read_workqueue ? 0 : -ENOMEM;
}

void fsverity_exit_workqueue(void)
{
	destroy_workqueue(fsverity_read_workqueue);
	fsverity_read_workqueue = nullptr;
}

} // extern "C"
