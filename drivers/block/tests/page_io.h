/* For the block drivers' in-kernel suites: one page of I/O on a disk (or one of its
 * partitions) through the whole submission path, waited for. */
#ifndef OMBRI_DRIVERS_BLOCK_TESTS_PAGE_IO_H
#define OMBRI_DRIVERS_BLOCK_TESTS_PAGE_IO_H

#include <ombri/bio.h>
#include <ombri/genhd.h>

/* The bio's result: 0 or the error its status gives. */
inline int block_page_io(struct gendisk *disk, unsigned op, sector_t sector, struct page *page, int partno = 0)
{
	struct bio *bio = bio_alloc(GFP_KERNEL, 1);
	bio->bi_disk = disk;
	bio_associate_blkg(bio);
	bio->bi_partno = (u8)partno;
	bio->bi_iter.bi_sector = sector;
	bio->bi_opf = op;
	bio_add_page(bio, page, PAGE_SIZE, 0);
	int ret = submit_bio_wait(bio);
	bio_put(bio);
	return ret;
}

#endif
