// The road of a bio through a multi-queue queue: data that comes back exactly from tasks
// on every CPU, plugs flushed at 16 requests or after a large one, the one-request plug of
// a fast multi-queue device, no-wait bios without a tag or into a frozen or dying queue,
// driver errors, the busy estimate, reruns after a busy driver, stopped contexts and
// unbalanced unfreezes.
#include "mq_fixture.h"

#include <atomic>

#include "../../kernel/tests/pinned_task.h"
#include <ombri/prandom.h>

using namespace mq_test;

namespace {

// A 4 KiB bio at sector with every byte of the page set to fill.
struct bio *filled_bio(mqdisk &d, unsigned op, u64 sector, unsigned char fill, ended *e)
{
	struct bio *bio = data_bio(d, op, sector, 8, e);
	memset(page_address(bio->bi_io_vec[0].bv_page), fill, PAGE_SIZE);
	return bio;
}

struct rw_worker {
	mqdisk *d;
	u64 first_block, blocks;
	unsigned seed;
	std::atomic<int> *done;
	std::atomic<int> *mismatches;
};

// Writes every block of its range with a pattern of its own, in a random order, then
// reads them back in another order and compares.
int rw_worker_fn(void *arg)
{
	rw_worker *w = (rw_worker *)arg;
	struct rnd_state st;
	prandom_seed_state(&st, w->seed);
	struct page *buf = alloc_page(GFP_KERNEL);
	for (int pass = 0; pass < 2; pass++) {
		for (u64 n = 0; n < w->blocks; n++) {
			u64 blk = w->first_block + (prandom_u32_state(&st) % w->blocks);
			struct bio *bio = bio_alloc(GFP_KERNEL, 1);
			bio->bi_disk = w->d->disk;
			bio_associate_blkg(bio);
			bio->bi_iter.bi_sector = blk * 8;
			bio->bi_opf = pass == 0 ? REQ_OP_WRITE : REQ_OP_READ;
			unsigned char *p = (unsigned char *)page_address(buf);
			if (pass == 0)
				for (unsigned i = 0; i < PAGE_SIZE; i++)
					p[i] = (unsigned char)(blk * 7 + i);
			else
				memset(p, 0xee, PAGE_SIZE);
			bio_add_page(bio, buf, PAGE_SIZE, 0);
			if (submit_bio_wait(bio))
				(*w->mismatches)++;
			bio_put(bio);
			if (pass == 1) {
				// A block never written in pass 0 reads zeroes.
				bool ok = true;
				bool zero = p[0] == 0 && p[1] == 0;
				for (unsigned i = 0; i < PAGE_SIZE && ok; i++)
					ok = zero ? p[i] == 0 : p[i] == (unsigned char)(blk * 7 + i);
				if (!ok)
					(*w->mismatches)++;
			}
		}
	}
	__free_page(buf);
	(*w->done)++;
	return 0;
}

} // namespace

TEST(MqSubmit, DataComesBackFromTasksOnEveryCpu)
{
	mq_run([] {
		mqdisk d({.name = "mqrw", .sectors = 8192, .nr_hw_queues = 4, .queue_depth = 8});
		EXPECT_EQ(d.queue->nr_hw_queues, 4u);
		std::atomic<int> done{0}, mismatches{0};
		rw_worker w[4];
		struct task_struct *t[4];
		for (unsigned cpu = 0; cpu < 4; cpu++) {
			w[cpu] = {&d, cpu * 256, 256, 17 + cpu, &done, &mismatches};
			t[cpu] = pinned_task(rw_worker_fn, &w[cpu], cpu, "mqrw/%u");
		}
		for (unsigned cpu = 0; cpu < 4; cpu++)
			wake_up_process(t[cpu]);
		ASSERT_TRUE(settle([&] { return done.load() == 4; }));
		EXPECT_EQ(mismatches.load(), 0);
		// Every command went to the context of the CPU that issued it.
		std::vector<unsigned> per_queue(4);
		for (const seen_cmd &c : d.commands()) {
			ASSERT_LT(c.hwq, 4u);
			per_queue[c.hwq]++;
		}
		for (unsigned q = 0; q < 4; q++)
			EXPECT_GT(per_queue[q], 0u) << q;
	});
}

TEST(MqSubmit, PlugFlushesAtSixteenRequests)
{
	mq_run([] {
		mqdisk d({.name = "plug16"});
		std::vector<ended> e(17);
		struct blk_plug plug;
		blk_start_plug(&plug);
		for (unsigned i = 0; i < 16; i++)
			submit_bio(filled_bio(d, REQ_OP_WRITE, i * 16, 0x11, &e[i]));
		// Far apart: no merge, sixteen requests held.
		EXPECT_EQ(plug.rq_count, 16);
		EXPECT_EQ(d.commands().size(), 0u);
		submit_bio(filled_bio(d, REQ_OP_WRITE, 16 * 16, 0x11, &e[16]));
		EXPECT_EQ(d.commands().size(), 16u);
		EXPECT_EQ(plug.rq_count, 1);
		blk_finish_plug(&plug);
		EXPECT_EQ(d.commands().size(), 17u);
		for (auto &x : e)
			EXPECT_EQ(x.status, BLK_STS_OK);
	});
}

TEST(MqSubmit, PlugFlushesAfterALargeRequest)
{
	mq_run([] {
		struct {
			unsigned sectors;
			size_t issued_before_finish;
		} cases[] = {{256, 1}, {255, 0}};
		for (auto c : cases) {
			mqdisk d({.name = "plugbig"});
			blk_queue_max_hw_sectors(d.queue, 1024);
			ended a, b;
			struct blk_plug plug;
			blk_start_plug(&plug);
			submit_bio(data_bio(d, REQ_OP_WRITE, 0, c.sectors, &a));
			submit_bio(data_bio(d, REQ_OP_WRITE, 2048, 8, &b));
			EXPECT_EQ(d.commands().size(), c.issued_before_finish) << c.sectors;
			blk_finish_plug(&plug);
			EXPECT_EQ(d.commands().size(), 2u);
		}
		// The rule looks at bytes: a driver's request of 131071 bytes does not flush.
		struct {
			unsigned bytes;
			size_t issued;
		} bytes_cases[] = {{131071, 0}, {131072, 1}};
		for (auto c : bytes_cases) {
			mqdisk d({.name = "plugbytes"});
			struct request *rq = blk_mq_alloc_request(d.queue, REQ_OP_DRV_IN, 0);
			ASSERT_FALSE(IS_ERR(rq));
			rq->__data_len = c.bytes;
			ended b;
			struct blk_plug plug;
			blk_start_plug(&plug);
			list_add_tail(&rq->queuelist, &plug.mq_list);
			plug.rq_count = 1;
			submit_bio(data_bio(d, REQ_OP_WRITE, 2048, 8, &b));
			EXPECT_EQ(d.commands().size(), c.issued) << c.bytes;
			blk_finish_plug(&plug);
			EXPECT_EQ(d.commands().size(), 2u);
		}
	});
}

TEST(MqSubmit, FastMultiQueueDeviceHoldsOneRequestInThePlug)
{
	mq_run([] {
		mqdisk d({.name = "plug1", .nr_hw_queues = 2});
		ended a, b, c;
		struct blk_plug plug;
		blk_start_plug(&plug);
		submit_bio(filled_bio(d, REQ_OP_WRITE, 0, 1, &a));
		EXPECT_EQ(d.commands().size(), 0u);
		submit_bio(filled_bio(d, REQ_OP_WRITE, 100, 2, &b));
		ASSERT_EQ(d.commands().size(), 1u);
		EXPECT_EQ(d.commands()[0].sector, 0u);
		EXPECT_EQ(plug.rq_count, 1);
		// Adjacent to the plugged one: merged into it.
		submit_bio(filled_bio(d, REQ_OP_WRITE, 108, 3, &c));
		EXPECT_EQ(d.commands().size(), 1u);
		blk_finish_plug(&plug);
		ASSERT_EQ(d.commands().size(), 2u);
		EXPECT_EQ(d.commands()[1].sector, 100u);
		EXPECT_EQ(d.commands()[1].bytes, 8192u);
		// With a commit operation the plug holds everything.
		mqdisk k({.name = "plugc", .nr_hw_queues = 2, .commit = true});
		blk_start_plug(&plug);
		ended x, y;
		submit_bio(filled_bio(k, REQ_OP_WRITE, 0, 1, &x));
		submit_bio(filled_bio(k, REQ_OP_WRITE, 100, 1, &y));
		EXPECT_EQ(k.commands().size(), 0u);
		blk_finish_plug(&plug);
		EXPECT_EQ(k.commands().size(), 2u);
	});
}

TEST(MqSubmit, NoWaitBios)
{
	mq_run([] {
		mqdisk d({.name = "nowait", .queue_depth = 2, .mode = COMPLETE_NEVER});
		ended held[2], again;
		for (unsigned i = 0; i < 2; i++)
			submit_bio(filled_bio(d, REQ_OP_WRITE, i * 64, 0, &held[i]));
		EXPECT_EQ(d.held.size(), 2u);
		blk_qc_t qc = submit_bio(filled_bio(d, REQ_OP_WRITE | REQ_NOWAIT, 512, 0, &again));
		EXPECT_EQ(qc, BLK_QC_T_NONE);
		EXPECT_EQ(again.calls, 1);
		EXPECT_EQ(again.status, BLK_STS_AGAIN);
		d.end_held();
		EXPECT_EQ(held[0].status, BLK_STS_OK);
		EXPECT_EQ(held[1].status, BLK_STS_OK);

		// Frozen: entry fails without waiting; dying: the bio fails for good.
		blk_freeze_queue_start(d.queue);
		rcu_barrier();
		ended frozen;
		submit_bio(filled_bio(d, REQ_OP_WRITE | REQ_NOWAIT, 512, 0, &frozen));
		EXPECT_EQ(frozen.status, BLK_STS_AGAIN);
		blk_set_queue_dying(d.queue);
		ended dying;
		submit_bio(filled_bio(d, REQ_OP_WRITE | REQ_NOWAIT, 512, 0, &dying));
		EXPECT_EQ(dying.status, BLK_STS_IOERR);
		EXPECT_EQ(d.commands().size(), 2u);
	});
}

TEST(MqSubmit, DriverErrorsEndTheBio)
{
	mq_run([] {
		mqdisk d({.name = "drverr"});
		d.answer = [](struct request *rq) -> blk_status_t { return blk_rq_pos(rq) == 64 ? BLK_STS_MEDIUM : BLK_STS_OK; };
		ended ok, bad;
		submit_bio(filled_bio(d, REQ_OP_WRITE, 0, 1, &ok));
		submit_bio(filled_bio(d, REQ_OP_WRITE, 64, 1, &bad));
		EXPECT_EQ(ok.status, BLK_STS_OK);
		EXPECT_EQ(bad.status, BLK_STS_MEDIUM);
		// Every tag came back.
		EXPECT_FALSE(sbitmap_any_bit_set(&d.queue->queue_hw_ctx[0]->tags->bitmap_tags.sb) &&
			     sbitmap_weight_busy(&d.queue->queue_hw_ctx[0]->tags->bitmap_tags.sb) != 0);
	});
}

TEST(MqDispatch, BusyEstimate)
{
	mq_run([] {
		mqdisk d({.name = "busy", .with_disk = false});
		struct blk_mq_hw_ctx *hctx = d.queue->queue_hw_ctx[0];
		blk_mq_update_dispatch_busy(hctx, false);
		EXPECT_EQ(hctx->dispatch_busy, 0u);
		const unsigned up[] = {2, 3, 4, 5, 6, 7, 8, 9, 9};
		for (unsigned want : up) {
			blk_mq_update_dispatch_busy(hctx, true);
			EXPECT_EQ(hctx->dispatch_busy, want);
		}
		const unsigned down[] = {7, 6, 5, 4, 3, 2, 1, 0, 0};
		for (unsigned want : down) {
			blk_mq_update_dispatch_busy(hctx, false);
			EXPECT_EQ(hctx->dispatch_busy, want);
		}
	});
}

TEST(MqDispatch, BusyDriverRerunsOnlyWhereTheRuleSays)
{
	mq_run([] {
		struct {
			blk_status_t busy;
			bool delayed_rerun;
		} cases[] = {{BLK_STS_RESOURCE, true}, {BLK_STS_DEV_RESOURCE, false}};
		for (auto c : cases) {
			mqdisk d({.name = "rerun"});
			struct blk_mq_hw_ctx *hctx = d.queue->queue_hw_ctx[0];
			std::atomic<int> refusals{0};
			bool refuse = true;
			d.answer = [&](struct request *) -> blk_status_t {
				if (!refuse)
					return BLK_STS_OK;
				refusals++;
				return c.busy;
			};
			ended e;
			unsigned long before = jiffies;
			submit_bio(filled_bio(d, REQ_OP_WRITE, 0, 1, &e));
			// Refused on direct issue, then once more from the dispatch list, where the
			// restart is marked.
			EXPECT_EQ(refusals.load(), 2) << c.busy;
			EXPECT_EQ(e.calls, 0);
			EXPECT_TRUE(test_bit(BLK_MQ_S_SCHED_RESTART, &hctx->state));
			EXPECT_EQ(delayed_work_pending(&hctx->run_work), c.delayed_rerun) << c.busy;
			if (c.delayed_rerun)
				EXPECT_EQ(hctx->run_work.timer.expires, before + 1); // 3 ms at 250 Hz
			EXPECT_FALSE(list_empty(&hctx->dispatch));
			EXPECT_GT(hctx->dispatch_busy, 0u);
			// Nothing is lost: once the driver takes it, the request completes.
			refuse = false;
			cancel_delayed_work_sync(&hctx->run_work);
			EXPECT_TRUE(blk_mq_run_hw_queue(hctx, false));
			EXPECT_EQ(e.calls, 1);
			EXPECT_EQ(e.status, BLK_STS_OK);
			EXPECT_TRUE(list_empty(&hctx->dispatch));
		}
	});
}

TEST(MqDispatch, StoppedContextReportsWorkAndDoesNotRun)
{
	mq_run([] {
		mqdisk d({.name = "stopped"});
		struct blk_mq_hw_ctx *hctx = d.queue->queue_hw_ctx[0];
		ended e;
		blk_mq_stop_hw_queue(hctx);
		EXPECT_TRUE(blk_mq_queue_stopped(d.queue));
		submit_bio(filled_bio(d, REQ_OP_WRITE, 0, 1, &e));
		EXPECT_EQ(d.commands().size(), 0u);
		EXPECT_TRUE(blk_mq_run_hw_queue(hctx, false));
		EXPECT_EQ(d.commands().size(), 0u);
		EXPECT_EQ(e.calls, 0);
		blk_mq_start_stopped_hw_queue(hctx, false);
		EXPECT_EQ(d.commands().size(), 1u);
		EXPECT_EQ(e.status, BLK_STS_OK);
		// Nothing pending: no run needed.
		EXPECT_FALSE(blk_mq_run_hw_queue(hctx, false));
	});
}

TEST(MqDispatch, QuiescedQueueInsertsAndRunsWhenUnquiesced)
{
	mq_run([] {
		mqdisk d({.name = "quiesce"});
		ended e;
		blk_mq_quiesce_queue(d.queue);
		submit_bio(filled_bio(d, REQ_OP_WRITE, 0, 1, &e));
		EXPECT_FALSE(blk_mq_run_hw_queue(d.queue->queue_hw_ctx[0], false));
		EXPECT_EQ(d.commands().size(), 0u);
		blk_mq_unquiesce_queue(d.queue);
		kblockd_drain(d.queue);
		EXPECT_EQ(d.commands().size(), 1u);
		EXPECT_EQ(e.status, BLK_STS_OK);
	});
}

TEST(MqDispatch, FreezesNestAndAnUnbalancedUnfreezeWarnsOnce)
{
	mq_run([] {
		mqdisk d({.name = "freeze", .with_disk = false});
		struct request_queue *q = d.queue;
		std::string log = captured([&] {
			blk_mq_unfreeze_queue(q);
			blk_mq_unfreeze_queue(q);
		});
		EXPECT_EQ(count_of(log, "WARNING:"), 1u) << log;
		EXPECT_EQ(q->mq_freeze_depth, 0);
		EXPECT_FALSE(percpu_ref_is_dying(&q->q_usage_counter));
		blk_freeze_queue_start(q);
		blk_freeze_queue_start(q);
		blk_mq_unfreeze_queue(q);
		EXPECT_EQ(q->mq_freeze_depth, 1);
		EXPECT_TRUE(percpu_ref_is_dying(&q->q_usage_counter));
		blk_mq_unfreeze_queue(q);
		EXPECT_EQ(q->mq_freeze_depth, 0);
		EXPECT_FALSE(percpu_ref_is_dying(&q->q_usage_counter));
		// A freeze completes once nothing is inside.
		blk_mq_freeze_queue(q);
		EXPECT_TRUE(percpu_ref_is_zero(&q->q_usage_counter));
		blk_mq_unfreeze_queue(q);
	});
}
