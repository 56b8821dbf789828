// Completion statuses and requests: error numbers both ways, partial completion of a
// request's bios, the error line and quiet requests, the discard merge's range count, and
// a cloned request too large for its lower queue.
#include "memdisk_fixture.h"

using namespace block_test;

// Status codes are compared as plain numbers, so renumbering them fails here. Errors without a
// code of their own, such as -EPERM and -EINVAL, become 10, the code of -EIO, so converting there
// and back can lose the original error.
TEST(Status, ErrorNumbersBothWays)
{
	run([] {
		struct { int err; blk_status_t sts; } cases[] = {
			{0, 0}, {-EOPNOTSUPP, 1}, {-ETIMEDOUT, 2}, {-ENOSPC, 3}, {-ENOLINK, 4}, {-EREMOTEIO, 5},
			{-EBADE, 6}, {-ENODATA, 7}, {-EILSEQ, 8}, {-ENOMEM, 9}, {-EIO, 10}, {-EREMCHG, 11},
			{-EAGAIN, 12}, {-EBUSY, 13}, {-EPERM, 10}, {-EINVAL, 10},
		};
		for (auto c : cases)
			EXPECT_EQ(errno_to_blk_status(c.err), c.sts) << c.err;
		EXPECT_EQ(blk_status_to_errno(13), -EBUSY);
		// 14 lies past the last known status: both calls fall back to -EIO, but only one warning
		// is logged for the two.
		std::string log = captured([] {
			EXPECT_EQ(blk_status_to_errno(14), -EIO);
			EXPECT_EQ(blk_status_to_errno(14), -EIO);
		});
		EXPECT_EQ(count_of(log, "WARNING"), 1u) << log;
		EXPECT_STREQ(blk_op_str(REQ_OP_WRITE_ZEROES), "WRITE_ZEROES");
		// Numbers without an operation, whether between named ones or past the last, give a
		// printable string.
		EXPECT_STREQ(blk_op_str(4), "UNKNOWN");
		EXPECT_STREQ(blk_op_str(13), "UNKNOWN");
		EXPECT_STREQ(blk_op_str(REQ_OP_DRV_OUT), "DRV_OUT");
		EXPECT_STREQ(blk_op_str(36), "UNKNOWN");
		// A path error is one that another path to the device might avoid. A medium error would
		// meet the same medium again, so it does not count.
		EXPECT_FALSE(blk_path_error(BLK_STS_MEDIUM));
		EXPECT_TRUE(blk_path_error(BLK_STS_IOERR));
	});
}

namespace {

// A request built by hand, without going through submission. Its bios point into e, so the object
// must stay in place until they have ended, and it has room for four bios at most.
struct request_with_bios {
	struct request rq;
	std::vector<struct bio *> bios;
	ended e[4];
	// The bios lie back to back from the given sector, one page each. Sizes must be multiples of
	// 512 and no larger than a page: 2048 and 4096 at sector 100 give bios at 100 and 104 and a
	// request of 6144 bytes.
	request_with_bios(memdisk &d, unsigned op, u64 sector, std::initializer_list<unsigned> sizes)
	{
		blk_rq_init(d.queue, &rq);
		rq.cmd_flags = op;
		rq.rq_disk = d.disk;
		rq.__sector = sector;
		int i = 0;
		for (unsigned size : sizes) {
			struct bio *bio = bio_alloc(GFP_KERNEL, 1);
			// Charged to the disk's group, as a submitted bio is.
			bio->bi_disk = d.disk;
			bio_associate_blkg(bio);
			bio->bi_opf = op;
			bio->bi_iter.bi_sector = sector;
			bio_add_page(bio, alloc_page(GFP_KERNEL), size, 0);
			bio->bi_private = &e[i++];
			bio->bi_end_io = ended::end_io;
			sector += size >> 9;
			if (!rq.bio)
				rq.bio = bio;
			else
				rq.biotail->bi_next = bio;
			rq.biotail = bio;
			rq.__data_len += size;
			bios.push_back(bio);
		}
		// Each bio carries a single page, so the number of bios serves as the number of segments.
		rq.nr_phys_segments = (unsigned short)bios.size();
	}
};

} // namespace

TEST(Requests, PartialCompletionEndsWholeBiosAndMovesTheRest)
{
	run([] {
		memdisk d({.name = "rq"});
		request_with_bios r(d, REQ_OP_WRITE, 100, {2048, 4096});
		// Of the 4096 bytes done, 2048 end the first bio and 2048 advance the second from sector
		// 104 to 108. True means that bytes remain.
		EXPECT_TRUE(blk_update_request(&r.rq, BLK_STS_OK, 4096));
		EXPECT_EQ(r.e[0].calls, 1);
		EXPECT_EQ(r.e[1].calls, 0);
		EXPECT_EQ(r.rq.bio, r.bios[1]);
		EXPECT_EQ(blk_rq_bytes(&r.rq), 2048u);
		EXPECT_EQ(blk_rq_pos(&r.rq), 108u);
		EXPECT_EQ(r.bios[1]->bi_iter.bi_size, 2048u);
		EXPECT_EQ(r.bios[1]->bi_iter.bi_sector, 108u); // 104 + 2048 bytes
		EXPECT_FALSE(blk_update_request(&r.rq, BLK_STS_OK, 2048));
		EXPECT_EQ(r.e[1].calls, 1);
		EXPECT_EQ(blk_rq_bytes(&r.rq), 0u);

		// Part of a flush sequence: bytes complete, bios do not end.
		request_with_bios f(d, REQ_OP_WRITE, 0, {4096});
		// With this flag the call still returns false, as all bytes are done, but the bio is held
		// back for whoever runs the flush sequence.
		f.rq.rq_flags |= RQF_FLUSH_SEQ;
		EXPECT_FALSE(blk_update_request(&f.rq, BLK_STS_OK, 4096));
		EXPECT_EQ(f.e[0].calls, 0);
		// No flush sequence runs here, so the bio is ended by hand while f, which its end handler
		// writes to, still exists.
		f.bios[0]->bi_iter.bi_size = 0;
		bio_endio(f.bios[0]);
	});
}

TEST(Requests, FailedReadsReportUnlessQuiet)
{
	run([] {
		memdisk d({.name = "errdisk"});
		request_with_bios q(d, REQ_OP_READ, 64, {4096});
		// Quiet silences the log line only: the bio still gets its error status, and its own quiet
		// flag tells the layers above not to report it either.
		q.rq.rq_flags |= RQF_QUIET;
		std::string log = captured([&] { blk_update_request(&q.rq, BLK_STS_IOERR, 4096); });
		EXPECT_EQ(count_of(log, "error, dev"), 0u) << log;
		EXPECT_EQ(q.e[0].status, BLK_STS_IOERR);
		EXPECT_TRUE(q.e[0].flags & (1u << BIO_QUIET));

		request_with_bios l(d, REQ_OP_READ, 64, {4096});
		log = captured([&] { blk_update_request(&l.rq, BLK_STS_IOERR, 4096); });
		EXPECT_EQ(count_of(log, "blk_update_request: I/O error, dev errdisk, sector 64 op 0x0:(READ) flags 0x0 "
					"phys_seg 1 prio class 0\n"),
			  1u)
			<< log;
		EXPECT_FALSE(l.e[0].flags & (1u << BIO_QUIET));
	});
}

// Discards need not be adjacent to merge: each bio becomes one more range of the request, within
// the queue's limits of 64 sectors and 4 ranges.
TEST(Requests, DiscardMergeCountsRanges)
{
	run([] {
		memdisk d({.name = "dmerge", .limits = [](struct request_queue *q) {
				   blk_queue_max_discard_sectors(q, 64);
				   blk_queue_max_discard_segments(q, 4);
			   }});
		struct request rq;
		blk_rq_init(d.queue, &rq);
		rq.cmd_flags = REQ_OP_DISCARD;
		rq.rq_disk = d.disk;
		struct bio *first = empty_bio(d, REQ_OP_DISCARD, 0, 8, nullptr);
		rq.bio = rq.biotail = first;
		rq.__data_len = 8 << 9;
		rq.__sector = 0;
		struct bio *next = empty_bio(d, REQ_OP_DISCARD, 100, 8, nullptr);
		EXPECT_TRUE(bio_attempt_discard_merge(d.queue, &rq, next));
		// The segment count was left at zero, which is taken as one range for the first bio; the
		// second makes two.
		EXPECT_EQ(rq.nr_phys_segments, 2);
		EXPECT_EQ(blk_rq_sectors(&rq), 16u);
		// Over the size limit: refused and marked.
		struct bio *big = empty_bio(d, REQ_OP_DISCARD, 200, 56, nullptr);
		// 16 + 56 = 72 sectors exceed 64, while the range count is still below 4, so it is the
		// size that refuses. The mark spares later bios the attempt.
		EXPECT_FALSE(bio_attempt_discard_merge(d.queue, &rq, big));
		EXPECT_TRUE(rq.cmd_flags & REQ_NOMERGE);
		// A refused bio stays with the caller, who has to end it.
		bio_endio(big);
		for (struct bio *b = rq.bio, *n; b; b = n) {
			// The link is read first, since the bio may be gone once it has ended.
			n = b->bi_next;
			bio_endio(b);
		}
	});
}

TEST(Requests, ClonedRequestOverTheLowerLimit)
{
	run([] {
		memdisk d({.name = "lower", .limits = [](struct request_queue *q) { blk_queue_max_hw_sectors(q, 256); }});
		EXPECT_EQ(d.queue->limits.max_sectors, 256u);
		struct request rq;
		blk_rq_init(d.queue, &rq);
		rq.cmd_flags = REQ_OP_WRITE;
		// The size check looks at the length alone, so the request needs no bio to be refused.
		rq.__data_len = 512 << 9;
		std::string log;
		log = captured([&] { EXPECT_EQ(blk_insert_cloned_request(d.queue, &rq), BLK_STS_IOERR); });
		EXPECT_EQ(count_of(log, "blk_cloned_rq_check_limits: over max size limit. (512 > 256)\n"), 1u) << log;
		// Exactly 256 sectors is within the limit. Only the log is checked here, not what the
		// insertion returns.
		rq.__data_len = 256 << 9;
		log = captured([&] { blk_insert_cloned_request(d.queue, &rq); });
		EXPECT_EQ(count_of(log, "over max size limit"), 0u) << log;
	});
}

TEST(Requests, CloningABiosChainAndUndoingAFailedOne)
{
	run([] {
		memdisk d({.name = "clone"});
		request_with_bios src(d, REQ_OP_WRITE, 64, {4096, 2048, 1024});
		src.rq.ioprio = 3;
		struct request clone;
		blk_rq_init(d.queue, &clone);
		EXPECT_EQ(blk_rq_prep_clone(&clone, &src.rq, nullptr, GFP_KERNEL, nullptr, nullptr), 0);
		int n = 0;
		for (struct bio *b = clone.bio, *s = src.rq.bio; b; b = b->bi_next, s = s->bi_next, n++) {
			// A clone has its own bio but shares the source's page vector, so the source bios must
			// outlive it.
			EXPECT_EQ(b->bi_io_vec, s->bi_io_vec);
			EXPECT_EQ(b->bi_iter.bi_size, s->bi_iter.bi_size);
		}
		EXPECT_EQ(n, 3);
		EXPECT_EQ(blk_rq_bytes(&clone), 7168u);
		EXPECT_EQ(blk_rq_pos(&clone), 64u);
		EXPECT_EQ(clone.ioprio, 3);
		blk_rq_unprep_clone(&clone);
		EXPECT_EQ(clone.bio, nullptr);

		// The constructor refuses the second bio: every clone made so far goes.
		struct request failed;
		blk_rq_init(d.queue, &failed);
		int calls = 0;
		// The constructor fails on its second call. Its -1 is not passed on: the caller sees
		// -ENOMEM, and the third bio is never tried.
		auto ctr = [](struct bio *, struct bio *, void *data) { return ++*(int *)data == 2 ? -1 : 0; };
		EXPECT_EQ(blk_rq_prep_clone(&failed, &src.rq, nullptr, GFP_KERNEL, ctr, &calls), -ENOMEM);
		EXPECT_EQ(calls, 2);
		EXPECT_EQ(failed.bio, nullptr);
		// Undoing the clones leaves the source chain whole, so its bios still have to be ended
		// here.
		while (src.rq.bio) {
			struct bio *b = src.rq.bio;
			src.rq.bio = b->bi_next;
			bio_endio(b);
		}
	});
}

// The plug list is walked from the newest request to the oldest, and the request reported through
// the last argument is the last one seen of the bio's queue.
TEST(Requests, PlugMergeBackFrontAndTheSameQueuesOldest)
{
	run([] {
		memdisk d({.name = "plugm"}), other({.name = "plugo"});
		request_with_bios a(d, REQ_OP_WRITE, 100, {4096});
		request_with_bios b(d, REQ_OP_WRITE, 300, {4096});
		request_with_bios o(other, REQ_OP_WRITE, 108, {4096});
		struct blk_plug plug;
		blk_start_plug(&plug);
		list_add_tail(&a.rq.queuelist, &plug.mq_list);
		list_add_tail(&o.rq.queuelist, &plug.mq_list);
		list_add_tail(&b.rq.queuelist, &plug.mq_list);

		// Sector 108 is where a ends (100 + 8). Request o starts there too, but belongs to the
		// other queue and must be passed over.
		struct bio *back = data_bio(d, REQ_OP_WRITE, 108, 8, nullptr);
		struct request *same = nullptr;
		EXPECT_TRUE(blk_attempt_plug_merge(d.queue, back, 1, &same));
		EXPECT_EQ(a.rq.biotail, back);
		EXPECT_EQ(blk_rq_sectors(&a.rq), 16u);
		EXPECT_EQ(same, &a.rq); // the last of the queue seen before the merge
		// 292 + 8 = 300, the start of b, so the bio goes in front and the request now begins at
		// 292.
		struct bio *front = data_bio(d, REQ_OP_WRITE, 292, 8, nullptr);
		EXPECT_TRUE(blk_attempt_plug_merge(d.queue, front, 1, &same));
		EXPECT_EQ(b.rq.bio, front);
		EXPECT_EQ(blk_rq_pos(&b.rq), 292u);
		// Nowhere adjacent, or another operation: no merge; the oldest of the queue reported.
		struct bio *far = data_bio(d, REQ_OP_WRITE, 1000, 8, nullptr);
		same = nullptr;
		EXPECT_FALSE(blk_attempt_plug_merge(d.queue, far, 1, &same));
		EXPECT_EQ(same, &a.rq);
		// After the back merge a ends at 116, so this bio is adjacent and only its operation keeps
		// it out.
		struct bio *read = data_bio(d, REQ_OP_READ, 116, 8, nullptr);
		EXPECT_FALSE(blk_attempt_plug_merge(d.queue, read, 1, nullptr));
		// The hand-made requests have to leave the list before the plug is finished, or the flush
		// would send them to their queues.
		list_del_init(&a.rq.queuelist);
		list_del_init(&o.rq.queuelist);
		list_del_init(&b.rq.queuelist);
		blk_finish_plug(&plug);
		// The two refused bios are ended here; the merged ones hang on the chains of a and b and
		// end with them below.
		for (struct bio *x : {far, read})
			bio_endio(x);
		for (auto *r : {&a, &b, &o})
			while (r->rq.bio) {
				struct bio *x = r->rq.bio;
				r->rq.bio = x->bi_next;
				bio_endio(x);
			}
	});
}
