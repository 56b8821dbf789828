// Queue limits and what obeys them: the setters' minimums, stacking, splitting bios by
// size, physical block, discard granularity and segment count, scatterlist padding, and
// the discard, secure-erase and zero-out helpers' bios.
#include "memdisk_fixture.h"

#include <ombri/mm.h>
#include <ombri/page_alloc.h>

#include <ombri/backing-dev-defs.h>
#include <ombri/scatterlist.h>

using namespace block_test;

TEST(Limits, SettersRaiseToTheirMinimums)
{
	run([] {
		struct request_queue *q = blk_alloc_queue(GFP_KERNEL);
		blk_queue_make_request(q, memdisk::make_request);
		// Eight sectors are 4096 bytes, one page. The minimum itself is accepted without a
		// message, as the next call shows.
		std::string log = captured([&] { blk_queue_max_hw_sectors(q, 7); });
		EXPECT_EQ(count_of(log, "blk_queue_max_hw_sectors: set to minimum 8\n"), 1u) << log;
		EXPECT_EQ(q->limits.max_hw_sectors, 8u);
		log = captured([&] { blk_queue_max_hw_sectors(q, 8); });
		EXPECT_EQ(count_of(log, "set to minimum"), 0u) << log;
		blk_queue_max_hw_sectors(q, 8388608);
		EXPECT_EQ(q->limits.max_hw_sectors, 8388608u);
		blk_queue_max_hw_sectors(q, 4096);
		EXPECT_EQ(q->limits.max_hw_sectors, 4096u);
		// max_sectors is the smaller of the hardware limit and a cap of 2560, so 4096 gives 2560
		// and 1000 gives 1000. io_pages is the same limit in pages: 2560 / 8 is 320.
		EXPECT_EQ(q->limits.max_sectors, 2560u);
		EXPECT_EQ(q->backing_dev_info->io_pages, 320u);
		blk_queue_max_hw_sectors(q, 1000);
		EXPECT_EQ(q->limits.max_sectors, 1000u);

		log = captured([&] { blk_queue_max_segment_size(q, 512); });
		EXPECT_EQ(q->limits.max_segment_size, 4096u);
		EXPECT_EQ(count_of(log, "blk_queue_max_segment_size: set to minimum 4096\n"), 1u) << log;
		log = captured([&] { blk_queue_segment_boundary(q, 0x3FF); });
		EXPECT_EQ(q->limits.seg_boundary_mask, 0xFFFul);
		EXPECT_EQ(count_of(log, "blk_queue_segment_boundary: set to minimum fff\n"), 1u) << log;
		blk_queue_segment_boundary(q, 0xFFF);
		EXPECT_EQ(q->limits.seg_boundary_mask, 0xFFFul);
		log = captured([&] { blk_queue_max_segments(q, 0); });
		EXPECT_EQ(q->limits.max_segments, 1);

		// Bounce limits: the highest frames minus one, recorded at start-up; a 32-bit
		// device's limit asks for the DMA zone.
		ASSERT_EQ(blk_settings_init(), 0);
		EXPECT_EQ(blk_max_low_pfn, max_low_pfn - 1);
		EXPECT_EQ(blk_max_pfn, max_pfn - 1);
		blk_queue_bounce_limit(q, 0xFFFFFFFFFFFFFFFFULL);
		EXPECT_EQ(q->limits.bounce_pfn, 0xFFFFFFFFFFFFFul);
		EXPECT_EQ(q->bounce_gfp, GFP_NOIO);
		blk_queue_bounce_limit(q, 0);
		EXPECT_EQ(q->limits.bounce_pfn, 0ul); // below the 32-bit bound: taken as it is
		// Addresses are turned into frames with a shift of 12. 0xFFFFF000 gives 0xFFFFF, which is
		// just at the 32-bit bound, so no DMA zone is needed and the limit rises to at least the
		// highest low frame. 0xFFFFEFFF gives 0xFFFFE, one below, and is kept with __GFP_DMA set.
		blk_queue_bounce_limit(q, 0xFFFFF000ULL);
		EXPECT_EQ(q->limits.bounce_pfn, max(blk_max_low_pfn, 0xFFFFFul));
		EXPECT_EQ(q->bounce_gfp, GFP_NOIO);
		blk_queue_bounce_limit(q, 0xFFFFEFFFULL);
		EXPECT_EQ(q->limits.bounce_pfn, 0xFFFFEul);
		EXPECT_EQ(q->bounce_gfp, GFP_NOIO | __GFP_DMA);

		blk_set_default_limits(&q->limits);
		blk_queue_logical_block_size(q, 4096);
		EXPECT_EQ(q->limits.physical_block_size, 4096u);
		EXPECT_EQ(q->limits.io_min, 4096u);
		blk_cleanup_queue(q);
		flush_scheduled_work();
	});
}

TEST(Limits, Stacking)
{
	run([] {
		struct queue_limits t, b;
		blk_set_default_limits(&t);
		blk_set_default_limits(&b);
		// The optimal sizes are combined as their least common multiple. 6144 is 3 * 2048 and 4096
		// is 2 * 2048, so 6 * 2048 = 12288 is the smallest size that suits both.
		t.io_opt = 6144;
		b.io_opt = 4096;
		EXPECT_EQ(blk_stack_limits(&t, &b, 0), 0);
		EXPECT_EQ(t.io_opt, 12288u);

		// A device with 4096-byte physical blocks starting at sector 1.
		blk_set_default_limits(&t);
		blk_set_default_limits(&b);
		b.physical_block_size = 4096;
		b.io_min = 4096;
		// The device's data starts 512 bytes into a 4096-byte physical block, so the first aligned
		// position of the stacked device is 4096 - 512 = 3584 bytes in. That is an offset, not a
		// conflict, so misaligned stays 0.
		EXPECT_EQ(blk_stack_limits(&t, &b, 1), 0);
		EXPECT_EQ(t.physical_block_size, 4096u);
		EXPECT_EQ(t.alignment_offset, 3584u);
		EXPECT_EQ(t.misaligned, 0);

		// Stacking defaults take the one device's limits.
		blk_set_stacking_limits(&t);
		blk_set_default_limits(&b);
		b.max_sectors = 1000;
		b.max_hw_sectors = 1024;
		b.max_segments = 64;
		b.max_segment_size = 8192;
		// The stacking defaults start high and these limits are combined by taking the minimum, so
		// the device's values win. Write-zeroes ends at 0 because the default limits of b do not
		// offer it.
		EXPECT_EQ(blk_stack_limits(&t, &b, 0), 0);
		EXPECT_EQ(t.max_sectors, 1000u);
		EXPECT_EQ(t.max_hw_sectors, 1024u);
		EXPECT_EQ(t.max_segments, 64);
		EXPECT_EQ(t.max_segment_size, 8192u);
		EXPECT_EQ(t.max_write_zeroes_sectors, 0u);
	});
}

namespace {

// The pieces a bio reaches the driver in, as (sector, sectors, nomerge).
struct piece {
	u64 sector;
	unsigned sectors;
	bool nomerge;
	bool operator==(const piece &) const = default;
};

std::vector<piece> split_pieces(memdisk &d)
{
	std::vector<piece> out;
	for (auto &s : d.log)
		out.push_back({s.sector, s.size >> 9, (s.opf & REQ_NOMERGE) != 0});
	return out;
}

} // namespace

TEST(Splitting, BySizePhysicalBlockDiscardAndSegments)
{
	run([] {
		memdisk d({.name = "split", .sectors = 1 << 16, .limits = [](struct request_queue *q) {
				   blk_queue_max_hw_sectors(q, 256);
				   blk_queue_max_discard_sectors(q, 4096);
				   q->limits.discard_granularity = 4096;
				   blk_queue_flag_set(QUEUE_FLAG_DISCARD, q);
			   }});
		std::vector<piece> served;
		// blk_queue_split points bio at the front piece and submits the rest again, so the rest
		// comes back through the log and this callback. served therefore holds what the driver
		// works on, while the log holds what arrived.
		d.on_bio = [&](struct bio *bio) {
			blk_queue_split(d.queue, &bio);
			served.push_back({bio->bi_iter.bi_sector, bio_sectors(bio), (bio->bi_opf & REQ_NOMERGE) != 0});
			d.serve(bio);
		};
		ended e;
		submit_bio(data_bio(d, REQ_OP_READ, 0, 2048, &e));
		EXPECT_EQ(e.calls, 1);
		EXPECT_EQ(e.status, BLK_STS_OK);
		// Each time the first 256 go down marked, and the rest comes back whole.
		std::vector<piece> entered = split_pieces(d);
		// Entry i starts at 256 * i with 2048 - 256 * i sectors left, so 2048 sectors take 8
		// rounds. The original bio still ends once, after its last piece.
		ASSERT_EQ(entered.size(), 8u);
		EXPECT_EQ(entered[0], (piece{0, 2048, false}));
		EXPECT_EQ(entered[1], (piece{256, 1792, false}));
		EXPECT_EQ(entered[7], (piece{1792, 256, false}));
		ASSERT_EQ(served.size(), 8u);
		EXPECT_EQ(served[0], (piece{0, 256, true}));
		EXPECT_EQ(served[6], (piece{1536, 256, true}));
		EXPECT_EQ(served[7], (piece{1792, 256, false})); // the last fits unsplit
		d.log.clear();
		served.clear();

		ended f;
		submit_bio(empty_bio(d, REQ_OP_DISCARD, 3, 10000, &f));
		EXPECT_EQ(f.status, BLK_STS_OK);
		ASSERT_GE(served.size(), 2u);
		// A piece may have 4096 sectors, but 3 + 4096 = 4099 is 3 past a multiple of the 8-sector
		// granularity. The first piece gives up those 3, so it is 4093 long and the next one
		// starts at the aligned sector 4096.
		EXPECT_EQ(served[0], (piece{3, 4093, true}));
		EXPECT_EQ(served[1].sector, 4096u);
		d.log.clear();
	});
}

TEST(Splitting, PhysicalBlockBoundaryAndSegmentCount)
{
	run([] {
		memdisk d({.name = "pbs", .sectors = 1 << 16, .physical = 4096, .limits = [](struct request_queue *q) {
				   blk_queue_max_hw_sectors(q, 255);
			   }});
		struct bio *bio = data_bio(d, REQ_OP_READ, 7, 255, nullptr);
		struct bio *orig = bio;
		d.on_bio = [&](struct bio *b) { d.serve(b); };
		// The bio is within the size limit of 255 and is split all the same, so that the rest
		// starts on a physical block: 7 + 249 = 256. Afterwards bio points at the front piece, and
		// orig keeps the last 6 sectors.
		blk_queue_split(d.queue, &bio);
		ASSERT_NE(bio, orig);
		EXPECT_EQ(bio_sectors(bio), 249u); // (7 + 255) down to 256, less 7
		EXPECT_EQ(bio->bi_iter.bi_sector, 7u);
		bio_endio(bio);

		memdisk s({.name = "segs", .sectors = 1 << 16, .limits = [](struct request_queue *q) {
				   blk_queue_max_segments(q, 4);
			   }});
		// Six pages that are not physically adjacent.
		struct page *pg[12];
		// Twelve pages for six: taking every second one keeps a gap between neighbours even if the
		// allocator returns consecutive frames. Adjacent pages could merge and give fewer
		// segments.
		for (auto &p : pg)
			p = alloc_page(GFP_KERNEL);
		struct bio *six = bio_alloc(GFP_KERNEL, 6);
		six->bi_disk = s.disk;
		bio_associate_blkg(six);
		six->bi_opf = REQ_OP_WRITE;
		for (int i = 0; i < 6; i++)
			bio_add_page(six, pg[2 * i], 4096, 0);
		struct bio *first = six;
		s.on_bio = [&](struct bio *b) {}; // the remainder is not served here
		unsigned segs = 0;
		__blk_queue_split(s.queue, &first, &segs);
		EXPECT_EQ(segs, 4u);
		EXPECT_EQ(bio_sectors(first), 32u);
		EXPECT_EQ(bio_sectors(six), 16u);
		// The split chained first to six. Clearing the handler stops the end of first from being
		// passed on to six, and leaves the put to the test.
		first->bi_end_io = nullptr;
		bio_endio(first);
		bio_put(first);
		for (auto &p : pg)
			__free_page(p);
	});
}

TEST(Splitting, ScatterlistPadsToTheMask)
{
	run([] {
		memdisk d({.name = "sg"});
		blk_queue_update_dma_pad(d.queue, 3);
		struct request rq;
		blk_rq_init(d.queue, &rq);
		rq.cmd_flags = REQ_OP_WRITE;
		// Padding is added only for requests marked as copied, so without this flag the length
		// would stay 510.
		rq.rq_flags = RQF_COPY_USER;
		struct page *p = alloc_page(GFP_KERNEL);
		struct bio *bio = bio_alloc(GFP_KERNEL, 1);
		bio_add_page(bio, p, 510, 0);
		rq.bio = rq.biotail = bio;
		rq.__data_len = 510;
		struct scatterlist sg[2];
		sg_init_table(sg, 2);
		EXPECT_EQ(blk_rq_map_sg(d.queue, &rq, sg), 1);
		// 510 is 2 short of a multiple of 4, which is what mask 3 asks for, so the entry grows to
		// 512. The 2 bytes are counted in extra_len, apart from the data length.
		EXPECT_EQ(sg[0].length, 512u);
		EXPECT_EQ(rq.extra_len, 2u);
		// Already aligned: nothing added.
		rq.__data_len = 512;
		rq.extra_len = 0;
		bio->bi_io_vec[0].bv_len = bio->bi_iter.bi_size = 512;
		sg_init_table(sg, 2);
		blk_rq_map_sg(d.queue, &rq, sg);
		EXPECT_EQ(sg[0].length, 512u);
		EXPECT_EQ(rq.extra_len, 0u);
		bio_put(bio);
		__free_page(p);
	});
}

TEST(Splitting, DrainBufferIsOneMoreSegment)
{
	run([] {
		memdisk d({.name = "drain"});
		static char drain[64];
		static int asked;
		asked = 0;
		auto writes_only = [](struct request *rq) {
			asked++;
			return (int)op_is_write(req_op(rq));
		};
		// One segment leaves no room for the drain.
		blk_queue_max_segments(d.queue, 1);
		EXPECT_EQ(blk_queue_dma_drain(d.queue, writes_only, drain, sizeof(drain)), -EINVAL);
		EXPECT_EQ(d.queue->dma_drain_size, 0u);
		EXPECT_EQ(queue_max_segments(d.queue), 1);
		blk_queue_max_segments(d.queue, 8);
		// The drain takes one entry of the list, so the limit shown to callers drops from 8 to 7,
		// leaving room for it.
		ASSERT_EQ(blk_queue_dma_drain(d.queue, writes_only, drain, sizeof(drain)), 0);
		EXPECT_EQ(queue_max_segments(d.queue), 7);

		struct page *p = alloc_page(GFP_KERNEL);
		struct {
			unsigned op;
			int segments;
		} cases[] = {{REQ_OP_WRITE, 2}, {REQ_OP_READ, 1}};
		for (auto c : cases) {
			memset(drain, 0x5a, sizeof(drain));
			struct request rq;
			blk_rq_init(d.queue, &rq);
			rq.cmd_flags = c.op;
			struct bio *bio = bio_alloc(GFP_KERNEL, 1);
			bio_add_page(bio, p, 512, 0);
			rq.bio = rq.biotail = bio;
			rq.__data_len = 512;
			struct scatterlist sg[3];
			sg_init_table(sg, 3);
			EXPECT_EQ(blk_rq_map_sg(d.queue, &rq, sg), c.segments) << c.op;
			if (c.segments == 2) {
				EXPECT_EQ(sg_page(&sg[1]), virt_to_page(drain));
				EXPECT_EQ(sg[1].offset, (unsigned)offset_in_page(drain));
				EXPECT_EQ(sg[1].length, 64u);
				EXPECT_TRUE(sg_is_last(&sg[1]));
				EXPECT_FALSE(sg_is_last(&sg[0]));
				EXPECT_EQ(rq.extra_len, 64u);
				// A write's drain goes out zeroed.
				EXPECT_EQ(drain[0], 0);
				EXPECT_EQ(drain[63], 0);
			} else {
				EXPECT_TRUE(sg_is_last(&sg[0]));
				EXPECT_EQ(rq.extra_len, 0u);
				EXPECT_EQ(drain[0], 0x5a);
			}
			bio_put(bio);
		}
		EXPECT_EQ(asked, 2);
		__free_page(p);
	});
}

namespace {

// A minimal block device for the whole disk. It only points at the disk and its part0, so the
// memdisk has to outlive it.
struct bdev_of {
	struct block_device bdev = {};
	explicit bdev_of(memdisk &d)
	{
		bdev.bd_disk = d.disk;
		bdev.bd_part = &d.disk->part0;
		bdev.bd_dev = disk_devt(d.disk);
	}
};

} // namespace

TEST(Discard, AlignmentChainSizesAndSecureErase)
{
	run([] {
		memdisk d({.name = "disc4k", .sectors = 1 << 16, .logical = 4096, .physical = 4096});
		blk_queue_flag_set(QUEUE_FLAG_DISCARD, d.queue);
		blk_queue_max_discard_sectors(d.queue, 1 << 16);
		bdev_of b(d);
		// A logical block is 8 sectors, so a start at 1 and a length of 7 are both refused, before
		// any bio is sent: hence the empty log.
		EXPECT_EQ(blkdev_issue_discard(&b.bdev, 1, 8, GFP_KERNEL, 0), -EINVAL);
		EXPECT_EQ(blkdev_issue_discard(&b.bdev, 0, 7, GFP_KERNEL, 0), -EINVAL);
		EXPECT_TRUE(d.log.empty());
		EXPECT_EQ(blkdev_issue_discard(&b.bdev, 0, 8, GFP_KERNEL, 0), 0);
		ASSERT_EQ(d.log.size(), 1u);
		EXPECT_EQ(d.log[0].size, 4096u);
		EXPECT_EQ(d.log[0].opf & REQ_OP_MASK, (unsigned)REQ_OP_DISCARD);

		memdisk big({.name = "disc", .sectors = 30000000});
		blk_queue_flag_set(QUEUE_FLAG_DISCARD, big.queue);
		blk_queue_max_discard_sectors(big.queue, UINT_MAX);
		bdev_of bb(big);
		struct bio *last = nullptr;
		// The asynchronous form: all but the last go down at once.
		EXPECT_EQ(__blkdev_issue_discard(&bb.bdev, 0, 20000000, GFP_KERNEL, 0, &last), 0);
		ASSERT_NE(last, nullptr);
		// A bio counts bytes in 32 bits, so it covers at most UINT_MAX / 512 = 8388607 sectors.
		// 20000000 - 2 * 8388607 leaves 3222786 for the third, which is returned unsent.
		EXPECT_EQ(bio_sectors(last), 3222786u);
		submit_bio_wait(last);
		bio_put(last);
		ASSERT_EQ(big.log.size(), 3u);
		EXPECT_EQ(big.log[0].size >> 9, 8388607u);
		EXPECT_EQ(big.log[1].size >> 9, 8388607u);
		EXPECT_EQ(big.log[2].size >> 9, 3222786u);

		// Secure erase: the flag first, read-only before that, and a refusal reported.
		big.log.clear();
		EXPECT_EQ(blkdev_issue_discard(&bb.bdev, 0, 8, GFP_KERNEL, BLKDEV_DISCARD_SECURE), -EOPNOTSUPP);
		set_disk_ro(big.disk, 1);
		EXPECT_EQ(blkdev_issue_discard(&bb.bdev, 0, 8, GFP_KERNEL, BLKDEV_DISCARD_SECURE), -EPERM);
		set_disk_ro(big.disk, 0);
		blk_queue_flag_set(QUEUE_FLAG_SECERASE, big.queue);
		big.fail_sector = 0;
		big.fail_status = BLK_STS_NOTSUPP;
		EXPECT_EQ(blkdev_issue_discard(&bb.bdev, 0, 8, GFP_KERNEL, BLKDEV_DISCARD_SECURE), -EOPNOTSUPP);
		// A plain discard the device refuses is a hint lost: success.
		EXPECT_EQ(blkdev_issue_discard(&bb.bdev, 0, 8, GFP_KERNEL, 0), 0);
		big.fail_status = BLK_STS_IOERR;
		EXPECT_EQ(blkdev_issue_discard(&bb.bdev, 0, 8, GFP_KERNEL, BLKDEV_DISCARD_SECURE), -EIO);
		// The -EOPNOTSUPP for the missing flag and the -EPERM were answered before a bio was sent,
		// so the log shows only the three later discards.
		EXPECT_EQ(big.log.size(), 3u);
		EXPECT_EQ(blkdev_issue_write_same(&bb.bdev, 0, 8, GFP_KERNEL, alloc_page(GFP_KERNEL)), -EOPNOTSUPP);
	});
}

TEST(ZeroOut, ZeroPagesFallbackAndRetry)
{
	run([] {
		memdisk d({.name = "zero", .sectors = 1 << 16});
		bdev_of b(d);
		EXPECT_EQ(blkdev_issue_zeroout(&b.bdev, 0, 3001, GFP_KERNEL, BLKDEV_ZERO_NOFALLBACK), -EOPNOTSUPP);
		EXPECT_TRUE(d.log.empty());

		std::vector<std::pair<unsigned, unsigned>> shapes; // vectors, last vector's length
		d.on_bio = [&](struct bio *bio) {
			shapes.push_back({bio->bi_vcnt, bio->bi_vcnt ? bio->bi_io_vec[bio->bi_vcnt - 1].bv_len : 0});
			d.serve(bio);
		};
		// 3001 sectors are 375 full pages and one sector, so 376 vectors are needed. A bio takes
		// 256 of them, which leaves 120, the last one 512 bytes long.
		EXPECT_EQ(blkdev_issue_zeroout(&b.bdev, 0, 3001, GFP_KERNEL, 0), 0);
		std::vector<std::pair<unsigned, unsigned>> want = {{256, 4096}, {120, 512}};
		EXPECT_EQ(shapes, want);
		EXPECT_EQ(d.log[0].opf & REQ_OP_MASK, (unsigned)REQ_OP_WRITE);

		// The device refuses write-zeroes: one retry with zero pages.
		d.log.clear();
		shapes.clear();
		blk_queue_max_write_zeroes_sectors(d.queue, 1024);
		d.on_bio = [&](struct bio *bio) {
			if (bio_op(bio) == REQ_OP_WRITE_ZEROES) {
				bio->bi_status = BLK_STS_NOTSUPP;
				bio_endio(bio);
				return;
			}
			d.serve(bio);
		};
		EXPECT_EQ(blkdev_issue_zeroout(&b.bdev, 0, 16, GFP_KERNEL, 0), 0);
		ASSERT_EQ(d.log.size(), 2u);
		EXPECT_EQ(d.log[0].opf & REQ_OP_MASK, (unsigned)REQ_OP_WRITE_ZEROES);
		EXPECT_EQ(d.log[1].opf & REQ_OP_MASK, (unsigned)REQ_OP_WRITE);
		// With no fallback the refusal is the answer.
		d.log.clear();
		EXPECT_EQ(blkdev_issue_zeroout(&b.bdev, 0, 16, GFP_KERNEL, BLKDEV_ZERO_NOFALLBACK), -EOPNOTSUPP);
		// One bio this time: the device was asked, as the limit is still set, but no zero pages
		// follow.
		EXPECT_EQ(d.log.size(), 1u);
	});
}
