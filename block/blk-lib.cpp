// Discard, secure erase, write-same and zero-out of sector ranges: chains of the largest
// bios the block layer can describe, submitted under one plug, the synchronous forms
// waiting for the chain's last bio.
#include <ombri/bio.h>
#include <ombri/blkdev.h>
#include <ombri/export.h>
#include <ombri/kernel.h>
#include <ombri/mmzone.h>
#include <ombri/pgtable.h>

// Range operations are cut into bios here, and each new bio is chained to the previous one, which
// is submitted at that moment. The helpers thus hand back the last bio unsubmitted through biop,
// and its completion stands for the whole chain. The synchronous callers submit that bio, wait for
// it and release it. Zeroing prefers the device's write-zeroes command and otherwise writes the
// shared zero page, unless the flags forbid that fallback.
struct bio *blk_next_bio(struct bio *bio, unsigned int nr_pages, gfp_t gfp)
{
	struct bio *n = bio_alloc(gfp, nr_pages);
	if (bio) {
		bio_chain(bio, n);
		submit_bio(bio);
	}
	return n;
}

/* The largest bio in sectors whose byte size fits in 32 bits, as a multiple of the
 * logical block size. */
static u64 bio_allowed_max_sectors(struct request_queue *q)
{
	// With 512-byte blocks this is 0xFFFFFE00 >> 9 = 8388607 sectors, one sector short of 4 GiB.
	return round_down(UINT_MAX, queue_logical_block_size(q)) >> 9;
}

int __blkdev_issue_discard(struct block_device *bdev, u64 sector, u64 nr_sects, gfp_t gfp_mask, int flags,
			   struct bio **biop)
{
	struct request_queue *q = bdev_get_queue(bdev);
	// May already hold the tail of an earlier chain, which the new bios then continue; null starts
	// a new one.
	struct bio *bio = *biop;
	unsigned int op;
	u64 bs_mask;

	if (!q)
		return -ENXIO;
	if (bdev_read_only(bdev))
		return -EPERM;
	if (flags & BLKDEV_DISCARD_SECURE) {
		if (!blk_queue_secure_erase(q))
			return -EOPNOTSUPP;
		op = REQ_OP_SECURE_ERASE;
	} else {
		if (!blk_queue_discard(q))
			return -EOPNOTSUPP;
		op = REQ_OP_DISCARD;
	}
	// Start and length must both be whole logical blocks. With 4096-byte blocks the mask is 7, so
	// sector 8 with length 12 fails: (8 | 12) & 7 = 4.
	bs_mask = (bdev_logical_block_size(bdev) >> 9) - 1;
	if ((sector | nr_sects) & bs_mask)
		return -EINVAL;
	// An empty range is an error here, whereas the write-same and zero-out paths treat it as a
	// success with nothing to do.
	if (!nr_sects)
		return -EINVAL;

	while (nr_sects) {
		u64 req_sects = min(nr_sects, bio_allowed_max_sectors(q));
		bio = blk_next_bio(bio, 0, gfp_mask);
		bio->bi_iter.bi_sector = sector;
		bio_set_dev(bio, bdev);
		bio_set_op_attrs(bio, op, 0);
		bio->bi_iter.bi_size = (unsigned)(req_sects << 9);
		sector += req_sects;
		nr_sects -= req_sects;
		// A huge range can take many rounds, so the CPU is offered to others between bios.
		cond_resched();
	}
	*biop = bio;
	return 0;
}
EXPORT_SYMBOL(__blkdev_issue_discard);

int blkdev_issue_discard(struct block_device *bdev, u64 sector, u64 nr_sects, gfp_t gfp_mask, unsigned long flags)
{
	struct bio *bio = nullptr;
	struct blk_plug plug;
	int ret;

	blk_start_plug(&plug);
	ret = __blkdev_issue_discard(bdev, sector, nr_sects, gfp_mask, (int)flags, &bio);
	if (!ret && bio) {
		// Submits the last bio and sleeps with the plug still open; the scheduler flushes a task's
		// plug when it blocks, so the wait does not hold back its own requests.
		ret = submit_bio_wait(bio);
		// A plain discard is a hint: a device that turns it down loses nothing. A secure
		// erase it refused did not erase, and the caller must hear so.
		if (ret == -EOPNOTSUPP && !(flags & BLKDEV_DISCARD_SECURE))
			ret = 0;
		bio_put(bio);
	}
	blk_finish_plug(&plug);
	return ret;
}
EXPORT_SYMBOL(blkdev_issue_discard);

int blkdev_issue_write_same(struct block_device *bdev, u64 sector, u64 nr_sects, gfp_t gfp_mask, struct page *page)
{
	struct request_queue *q = bdev_get_queue(bdev);
	struct bio *bio = nullptr;
	struct blk_plug plug;
	int ret = 0;

	if (!q)
		return -ENXIO;
	if (bdev_read_only(bdev))
		return -EPERM;
	u64 bs_mask = (bdev_logical_block_size(bdev) >> 9) - 1;
	if ((sector | nr_sects) & bs_mask)
		return -EINVAL;
	// Support is checked once, but the loop sizes bios by the 32-bit byte limit; __blk_queue_split
	// later cuts them to the device's limit.
	if (!q->limits.max_write_same_sectors)
		return -EOPNOTSUPP;

	blk_start_plug(&plug);
	u64 max_write_same_sectors = bio_allowed_max_sectors(q);
	while (nr_sects) {
		bio = blk_next_bio(bio, 1, gfp_mask);
		bio->bi_iter.bi_sector = sector;
		bio_set_dev(bio, bdev);
		bio->bi_vcnt = 1;
		bio->bi_io_vec->bv_page = page;
		bio->bi_io_vec->bv_offset = 0;
		// The payload is a single logical block, while bi_size below covers the whole range: the
		// device repeats the block over it.
		bio->bi_io_vec->bv_len = bdev_logical_block_size(bdev);
		bio_set_op_attrs(bio, REQ_OP_WRITE_SAME, 0);
		u64 n = min(nr_sects, max_write_same_sectors);
		bio->bi_iter.bi_size = (unsigned)(n << 9);
		nr_sects -= n;
		sector += n;
		cond_resched();
	}
	if (bio) {
		ret = submit_bio_wait(bio);
		bio_put(bio);
	}
	blk_finish_plug(&plug);
	return ret;
}
EXPORT_SYMBOL(blkdev_issue_write_same);

static int __blkdev_issue_write_zeroes(struct block_device *bdev, u64 sector, u64 nr_sects, gfp_t gfp_mask,
				       struct bio **biop, unsigned flags)
{
	struct bio *bio = *biop;
	struct request_queue *q = bdev_get_queue(bdev);
	if (!q)
		return -ENXIO;
	if (bdev_read_only(bdev))
		return -EPERM;
	unsigned int max_write_zeroes_sectors = q->limits.max_write_zeroes_sectors;
	// -EOPNOTSUPP tells __blkdev_issue_zeroout that it may write zero pages instead. No bio has
	// been built at this point, so the caller's chain is intact.
	if (max_write_zeroes_sectors == 0)
		return -EOPNOTSUPP;
	while (nr_sects) {
		bio = blk_next_bio(bio, 0, gfp_mask);
		bio->bi_iter.bi_sector = sector;
		bio_set_dev(bio, bdev);
		bio->bi_opf = REQ_OP_WRITE_ZEROES;
		if (flags & BLKDEV_ZERO_NOUNMAP)
			bio->bi_opf |= REQ_NOUNMAP;
		u64 n = min(nr_sects, (u64)max_write_zeroes_sectors);
		bio->bi_iter.bi_size = (unsigned)(n << 9);
		nr_sects -= n;
		sector += n;
		cond_resched();
	}
	*biop = bio;
	return 0;
}

// Rounds up to whole pages and caps at BIO_MAX_PAGES. With 4 KiB pages, 9 sectors need 2 pages.
static unsigned int __blkdev_sectors_to_bio_pages(u64 nr_sects)
{
	u64 pages = DIV_ROUND_UP(nr_sects, PAGE_SIZE / 512);
	return (unsigned int)min(pages, (u64)BIO_MAX_PAGES);
}

static int __blkdev_issue_zero_pages(struct block_device *bdev, u64 sector, u64 nr_sects, gfp_t gfp_mask,
				     struct bio **biop)
{
	struct request_queue *q = bdev_get_queue(bdev);
	struct bio *bio = *biop;
	struct page *zero = pfn_to_page(my_zero_pfn());

	if (!q)
		return -ENXIO;
	if (bdev_read_only(bdev))
		return -EPERM;
	while (nr_sects != 0) {
		bio = blk_next_bio(bio, __blkdev_sectors_to_bio_pages(nr_sects), gfp_mask);
		bio->bi_iter.bi_sector = sector;
		bio_set_dev(bio, bdev);
		bio_set_op_attrs(bio, REQ_OP_WRITE, 0);
		while (nr_sects != 0) {
			// The last piece may be shorter than a page: 3 sectors left give 1536 bytes.
			unsigned int sz = (unsigned int)min((u64)PAGE_SIZE, nr_sects << 9);
			unsigned int bi_size = (unsigned int)bio_add_page(bio, zero, sz, 0);
			nr_sects -= bi_size >> 9;
			sector += bi_size >> 9;
			// The bio took less than offered and is full, so the outer loop opens another for the
			// rest.
			if (bi_size < sz)
				break;
		}
		cond_resched();
	}
	*biop = bio;
	return 0;
}

// Does not wait. The fallback covers a command known to be unsupported at submission; if the
// device rejects it later, the error arrives with the bio's completion.
int __blkdev_issue_zeroout(struct block_device *bdev, u64 sector, u64 nr_sects, gfp_t gfp_mask, struct bio **biop,
			   unsigned flags)
{
	u64 bs_mask = (bdev_logical_block_size(bdev) >> 9) - 1;
	if ((sector | nr_sects) & bs_mask)
		return -EINVAL;
	int ret = __blkdev_issue_write_zeroes(bdev, sector, nr_sects, gfp_mask, biop, flags);
	if (ret != -EOPNOTSUPP || (flags & BLKDEV_ZERO_NOFALLBACK))
		return ret;
	return __blkdev_issue_zero_pages(bdev, sector, nr_sects, gfp_mask, biop);
}
EXPORT_SYMBOL(__blkdev_issue_zeroout);

// Waits for the result, so it can also fall back after the device has failed the command. Any
// error then leads to the second attempt, which writes the whole range again from its start.
int blkdev_issue_zeroout(struct block_device *bdev, u64 sector, u64 nr_sects, gfp_t gfp_mask, unsigned flags)
{
	int ret = 0;
	u64 bs_mask = (bdev_logical_block_size(bdev) >> 9) - 1;
	struct bio *bio;
	struct blk_plug plug;
	bool try_write_zeroes = !!bdev_get_queue(bdev) && bdev_get_queue(bdev)->limits.max_write_zeroes_sectors;

	if ((sector | nr_sects) & bs_mask)
		return -EINVAL;
retry:
	// The first attempt's bio was released, so the second starts a new chain under a new plug.
	bio = nullptr;
	blk_start_plug(&plug);
	if (try_write_zeroes) {
		ret = __blkdev_issue_write_zeroes(bdev, sector, nr_sects, gfp_mask, &bio, flags);
	} else if (!(flags & BLKDEV_ZERO_NOFALLBACK)) {
		ret = __blkdev_issue_zero_pages(bdev, sector, nr_sects, gfp_mask, &bio);
	} else {
		ret = -EOPNOTSUPP;
	}
	if (ret == 0 && bio) {
		ret = submit_bio_wait(bio);
		bio_put(bio);
	}
	blk_finish_plug(&plug);
	if (ret && try_write_zeroes) {
		if (!(flags & BLKDEV_ZERO_NOFALLBACK)) {
			// Cleared so that a failure of the zero-page writes is returned instead of retried.
			try_write_zeroes = false;
			goto retry;
		}
		// The device refused the command and its driver withdrew the support.
		if (!bdev_get_queue(bdev)->limits.max_write_zeroes_sectors)
			ret = -EOPNOTSUPP;
	}
	return ret;
}
EXPORT_SYMBOL(blkdev_issue_zeroout);
