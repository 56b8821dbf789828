/* For the test image: a bio-based memory disk over page-allocator pages, with a chosen
 * capacity and block size, accounting every bio it serves. What the in-kernel suites and
 * the boots that need a disk register. */
#pragma once

#include <ombri/bio.h>
#include <ombri/blkdev.h>
#include <ombri/genhd.h>
#include <ombri/jiffies.h>
#include <ombri/page_alloc.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>

struct test_disk {
	struct gendisk *disk;
	struct request_queue *queue;
	struct page **pages;
	unsigned long nr_pages;
	int major;
	atomic_t served;
};

static inline blk_qc_t test_disk_make_request(struct request_queue *q, struct bio *bio)
{
	struct test_disk *d = (struct test_disk *)q->queuedata;
	unsigned long start = jiffies;
	unsigned op = bio_op(bio);
	generic_start_io_acct(q, (int)op, bio_sectors(bio), &d->disk->part0);
	if (op == REQ_OP_READ || op == REQ_OP_WRITE) {
		struct bio_vec bv;
		struct bvec_iter iter;
		u64 pos = bio->bi_iter.bi_sector << 9;
		bio_for_each_segment(bv, bio, iter) {
			char *buf = (char *)page_address(bv.bv_page) + bv.bv_offset;
			for (unsigned done = 0; done < bv.bv_len;) {
				unsigned long idx = (unsigned long)(pos >> PAGE_SHIFT);
				unsigned off = (unsigned)(pos & (PAGE_SIZE - 1));
				unsigned n = min(bv.bv_len - done, (unsigned)PAGE_SIZE - off);
				if (op == REQ_OP_WRITE) {
					if (!d->pages[idx])
						d->pages[idx] = alloc_page(GFP_NOIO | __GFP_ZERO);
					if (d->pages[idx])
						memcpy((char *)page_address(d->pages[idx]) + off, buf + done, n);
					else
						bio->bi_status = BLK_STS_RESOURCE;
				} else if (d->pages[idx]) {
					memcpy(buf + done, (char *)page_address(d->pages[idx]) + off, n);
				} else {
					memset(buf + done, 0, n);
				}
				done += n;
				pos += n;
			}
		}
	}
	atomic_inc(&d->served);
	generic_end_io_acct(q, (int)op, &d->disk->part0, start);
	bio_endio(bio);
	return BLK_QC_T_NONE;
}

static const struct block_device_operations test_disk_fops = {};

/* A disk of the given size and block size under a new dynamic major; false on failure. */
static inline bool test_disk_add(struct test_disk *d, const char *name, u64 sectors, unsigned block_size)
{
	memset(d, 0, sizeof(*d));
	d->major = register_blkdev(0, name);
	if (d->major < 0)
		return false;
	d->queue = blk_alloc_queue(GFP_KERNEL);
	if (!d->queue)
		return false;
	d->queue->queuedata = d;
	blk_queue_make_request(d->queue, test_disk_make_request);
	blk_queue_logical_block_size(d->queue, block_size);
	blk_queue_physical_block_size(d->queue, block_size);
	d->nr_pages = (unsigned long)((sectors + 7) / 8);
	d->pages = (struct page **)kvmalloc_node(d->nr_pages * sizeof(struct page *), GFP_KERNEL | __GFP_ZERO, -1);
	if (!d->pages)
		return false;
	d->disk = alloc_disk(16);
	if (!d->disk)
		return false;
	d->disk->major = d->major;
	d->disk->first_minor = 0;
	d->disk->fops = &test_disk_fops;
	d->disk->queue = d->queue;
	// The suites count the disk's I/O: registration reads no partition table behind them
	// (the disks start empty, so there is none to find).
	d->disk->flags |= GENHD_FL_NO_PART_SCAN;
	snprintf(d->disk->disk_name, DISK_NAME_LEN, "%s", name);
	set_capacity(d->disk, sectors);
	add_disk(d->disk);
	return true;
}
