// The RAM disk on the host: pages made only by writes (one or two per segment), zeros for
// what was never written, a bio reaching past the end refused whole before any of it is
// served, the page-sized path, and the queue the devices are given.
#include "../../../block/tests/memdisk_fixture.h"
#include "../brd_internal.h"

#include <ombri/backing-dev.h>
#include <ombri/pagemap.h>

using namespace block_test;

namespace {

// Two small devices of 64 KiB (128 sectors), made once per process as start-up makes them.
struct brd_up {
	struct brd_device *dev[2] = {};
	brd_up()
	{
		rd_nr = 2;
		rd_size = 64;
		EXPECT_EQ(brd_init(), 0);
		struct brd_device *b;
		list_for_each_entry(b, &brd_devices, brd_list)
			if (b->brd_number < 2)
				dev[b->brd_number] = b;
	}
};
struct brd_device *ram(int n)
{
	static brd_up *up = new brd_up;
	return up->dev[n];
}

unsigned long pages_held(struct brd_device *brd)
{
	void *found[64];
	unsigned long n = 0, pos = 0;
	for (;;) {
		unsigned got = radix_tree_gang_lookup(&brd->brd_pages, found, pos, 64);
		n += got;
		if (got < 64)
			return n;
		pos = ((struct page *)found[got - 1])->index + 1;
	}
}

std::vector<unsigned long> indices_held(struct brd_device *brd)
{
	void *found[64];
	unsigned got = radix_tree_gang_lookup(&brd->brd_pages, found, 0, 64);
	std::vector<unsigned long> idx;
	for (unsigned i = 0; i < got; i++)
		idx.push_back(((struct page *)found[i])->index);
	return idx;
}

// A bio of one segment per entry of lens (bytes), pages filled with fill + segment number.
struct bio *bio_of(struct brd_device *brd, unsigned op, u64 sector, std::vector<unsigned> lens, int fill, ended *e)
{
	struct bio *bio = bio_alloc(GFP_KERNEL, (unsigned)lens.size());
	bio->bi_disk = brd->brd_disk;
	bio_associate_blkg(bio);
	bio->bi_iter.bi_sector = sector;
	bio->bi_opf = op;
	for (size_t i = 0; i < lens.size(); i++) {
		struct page *pg = alloc_page(GFP_KERNEL);
		memset(page_address(pg), fill + (int)i, PAGE_SIZE);
		EXPECT_EQ(bio_add_page(bio, pg, lens[i], 0), (int)lens[i]);
	}
	bio->bi_private = e;
	bio->bi_end_io = ended::end_io;
	return bio;
}

// Reads sectors [sector, sector + n) of the device into a vector through a bio.
std::vector<unsigned char> read_back(struct brd_device *brd, u64 sector, unsigned n)
{
	std::vector<unsigned char> out(n * 512u);
	struct bio *bio = bio_alloc(GFP_KERNEL, (n + 7) / 8);
	bio->bi_disk = brd->brd_disk;
	bio_associate_blkg(bio);
	bio->bi_iter.bi_sector = sector;
	bio->bi_opf = REQ_OP_READ;
	std::vector<struct page *> pages;
	for (unsigned left = n * 512u; left;) {
		unsigned len = std::min<unsigned>(left, PAGE_SIZE);
		struct page *pg = alloc_page(GFP_KERNEL);
		memset(page_address(pg), 0xee, PAGE_SIZE);
		bio_add_page(bio, pg, len, 0);
		pages.push_back(pg);
		left -= len;
	}
	EXPECT_EQ(submit_bio_wait(bio), 0);
	for (size_t i = 0; i < pages.size(); i++) {
		size_t len = std::min<size_t>(PAGE_SIZE, out.size() - i * PAGE_SIZE);
		memcpy(out.data() + i * PAGE_SIZE, page_address(pages[i]), len);
		__free_page(pages[i]);
	}
	bio_put(bio);
	return out;
}

} // namespace

TEST(Brd, NeverWrittenReadsZerosAndWritesMakeOnlyThePagesTheyTouch)
{
	run([] {
		struct brd_device *brd = ram(0);
		ASSERT_NE(brd, nullptr);
		EXPECT_EQ(get_capacity(brd->brd_disk), 128u);
		EXPECT_STREQ(brd->brd_disk->disk_name, "ram0");

		auto zeros = read_back(brd, 0, 128);
		EXPECT_EQ(std::count(zeros.begin(), zeros.end(), 0), 128 * 512);
		EXPECT_EQ(pages_held(brd), 0u);

		// 4096 bytes at sector 4: the second half of page 0 and the first half of page 1.
		ended e;
		submit_bio(bio_of(brd, REQ_OP_WRITE, 4, {4096}, 0x5a, &e));
		EXPECT_EQ(e.status, BLK_STS_OK);
		EXPECT_EQ(indices_held(brd), (std::vector<unsigned long>{0, 1}));
		auto got = read_back(brd, 0, 24);
		for (unsigned i = 0; i < got.size(); i++) {
			unsigned char want = i >= 4 * 512 && i < 12 * 512 ? 0x5a : 0;
			if (got[i] != want) {
				ADD_FAILURE() << "byte " << i << " is " << (int)got[i];
				break;
			}
		}
		// Reads make no page: still the two.
		EXPECT_EQ(pages_held(brd), 2u);

		// Within one page (sector 16, 512 bytes): one more page, index 2.
		ended f;
		submit_bio(bio_of(brd, REQ_OP_WRITE, 16, {512}, 0x33, &f));
		EXPECT_EQ(f.status, BLK_STS_OK);
		EXPECT_EQ(indices_held(brd), (std::vector<unsigned long>{0, 1, 2}));
		// The other device saw none of it.
		EXPECT_EQ(pages_held(ram(1)), 0u);
	});
}

TEST(Brd, BioReachingPastTheEndFailsWhole)
{
	run([] {
		struct brd_device *brd = ram(1);
		ASSERT_NE(brd, nullptr);
		// Handed to the driver itself (the submission path checks the end as well): a write
		// whose first segment lies inside and whose second ends one sector past 128 serves
		// neither; one that ends at 128 exactly is served.
		struct { u64 sector; std::vector<unsigned> lens; blk_status_t status; unsigned long pages; } cases[] = {
			{120, {4096, 512}, BLK_STS_IOERR, 0},
			{127, {1024}, BLK_STS_IOERR, 0},
			{120, {2048, 2048}, BLK_STS_OK, 1},
			{119, {4096, 512}, BLK_STS_OK, 2},
		};
		for (auto &c : cases) {
			ended e;
			brd_make_request(brd->brd_queue, bio_of(brd, REQ_OP_WRITE, c.sector, c.lens, 0x71, &e));
			EXPECT_EQ(e.calls, 1) << c.sector;
			EXPECT_EQ(e.status, c.status) << c.sector;
			EXPECT_EQ(pages_held(brd), c.pages) << c.sector;
		}
		// A read past the end fails too and fills nothing.
		ended r;
		brd_make_request(brd->brd_queue, bio_of(brd, REQ_OP_READ, 124, {4096}, 0x11, &r));
		EXPECT_EQ(r.status, BLK_STS_IOERR);
	});
}

TEST(Brd, PageSizedIoWithoutABio)
{
	run([] {
		struct brd_device *brd = ram(0);
		struct block_device bdev = {};
		bdev.bd_disk = brd->brd_disk;
		struct page *pg = alloc_page(GFP_KERNEL);
		for (unsigned i = 0; i < PAGE_SIZE; i++)
			((unsigned char *)page_address(pg))[i] = (unsigned char)(i * 13 + 1);
		// As the page cache hands them over: a page under writeback, a locked page to fill.
		lock_page(pg);
		test_set_page_writeback(pg);
		unlock_page(pg);
		EXPECT_EQ(brd->brd_disk->fops->rw_page(&bdev, 64, pg, REQ_OP_WRITE), 0);
		EXPECT_FALSE(PageWriteback(pg));
		unsigned long before = pages_held(brd);
		struct page *back = alloc_page(GFP_KERNEL | __GFP_ZERO);
		lock_page(back);
		EXPECT_EQ(brd->brd_disk->fops->rw_page(&bdev, 64, back, REQ_OP_READ), 0);
		EXPECT_EQ(memcmp(page_address(pg), page_address(back), PAGE_SIZE), 0);
		EXPECT_TRUE(PageUptodate(back));
		EXPECT_FALSE(PageLocked(back));
		EXPECT_EQ(pages_held(brd), before);
		auto bytes = read_back(brd, 64, 8);
		EXPECT_EQ(memcmp(bytes.data(), page_address(pg), PAGE_SIZE), 0);
		__free_page(pg);
		__free_page(back);
	});
}

TEST(Brd, QueueOfADevice)
{
	run([] {
		struct request_queue *q = ram(0)->brd_queue;
		EXPECT_EQ(queue_max_hw_sectors(q), 1024u);
		EXPECT_EQ(q->limits.physical_block_size, 4096u);
		EXPECT_EQ(queue_logical_block_size(q), 512u);
		EXPECT_TRUE(blk_queue_nonrot(q));
		EXPECT_FALSE(test_bit(QUEUE_FLAG_ADD_RANDOM, &q->queue_flags));
		EXPECT_FALSE(blk_queue_discard(q));
		EXPECT_TRUE(q->backing_dev_info->capabilities & BDI_CAP_SYNCHRONOUS_IO);
		EXPECT_EQ(ram(0)->brd_disk->flags & GENHD_FL_EXT_DEVT, GENHD_FL_EXT_DEVT);
		EXPECT_EQ(ram(1)->brd_disk->major, 1);
		EXPECT_EQ(ram(1)->brd_disk->first_minor, 1);
	});
}

// Opening a minor that no device holds makes the device that owns it, once: the second
// look-up finds the same disk, and a device of start-up is found as it was.
TEST(Brd, OpeningAMissingMinorMakesItsDevice)
{
	run([] {
		ram(0);
		auto count = [] {
			int n = 0;
			struct brd_device *b;
			list_for_each_entry(b, &brd_devices, brd_list)
				n++;
			return n;
		};
		int before = count();
		int part = -1;
		struct gendisk *disk = get_gendisk(MKDEV(1, 20), &part);
		ASSERT_NE(disk, nullptr);
		EXPECT_STREQ(disk->disk_name, "ram20");
		EXPECT_EQ(part, 0);
		EXPECT_EQ(disk->major, 1);
		EXPECT_EQ(disk->first_minor, 20);
		EXPECT_EQ(get_capacity(disk), 128u);
		EXPECT_EQ(count(), before + 1);
		put_disk_and_module(disk);

		part = -1;
		struct gendisk *again = get_gendisk(MKDEV(1, 20), &part);
		EXPECT_EQ(again, disk);
		EXPECT_EQ(part, 0);
		EXPECT_EQ(count(), before + 1);
		put_disk_and_module(again);

		struct gendisk *first = get_gendisk(MKDEV(1, 1), &part);
		EXPECT_EQ(first, ram(1)->brd_disk);
		EXPECT_EQ(count(), before + 1);
		put_disk_and_module(first);
	});
}
