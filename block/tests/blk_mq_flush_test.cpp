// Flush and FUA sequencing as the driver sees it, gathered flushes, failed flushes;
// request deadlines with the queue's one timer, the time-out scan and the driver's
// answers; completion in the block softirq and on the submitting CPU.
#include "mq_fixture.h"

#include <atomic>

#include "../../kernel/tests/pinned_task.h"
#include <ombri/jiffies.h>

using namespace mq_test;

namespace {

// Joins the commands in the order the driver got them, so comparing the string checks number,
// order and flags at once. A flush sent down by the sequencing carries REQ_PREFLUSH itself and so
// reads "flush+preflush".
std::string ops_of(mqdisk &d)
{
	std::string s;
	for (const seen_cmd &c : d.commands()) {
		if (!s.empty())
			s += ",";
		s += c.op == REQ_OP_FLUSH ? "flush" : c.op == REQ_OP_WRITE ? "write" : c.op == REQ_OP_READ ? "read" : "other";
		if (c.cmd_flags & REQ_FUA)
			s += "+fua";
		if (c.cmd_flags & REQ_PREFLUSH)
			s += "+preflush";
	}
	return s;
}

struct bio *page_bio(mqdisk &d, unsigned op, u64 sector, ended *e) { return data_bio(d, op, sector, 8, e); }

} // namespace

TEST(MqFlush, WhatTheDriverSeesPerCacheKind)
{
	mq_run([] {
		// With a cache but no FUA support, the FUA of a write is replaced by a flush after it:
		// PREFLUSH and FUA together become three commands. With FUA support the flag stays on the
		// write and the last flush falls away; without a cache both flags are dropped.
		struct {
			bool wc, fua;
			unsigned op;
			const char *seen;
		} cases[] = {
			{true, true, REQ_OP_WRITE | REQ_PREFLUSH | REQ_FUA, "flush+preflush,write+fua"},
			{true, false, REQ_OP_WRITE | REQ_PREFLUSH | REQ_FUA, "flush+preflush,write,flush+preflush"},
			{true, false, REQ_OP_WRITE | REQ_FUA, "write,flush+preflush"},
			{true, false, REQ_OP_WRITE | REQ_PREFLUSH, "flush+preflush,write"},
			{true, true, REQ_OP_WRITE | REQ_FUA, "write+fua"},
			{false, false, REQ_OP_WRITE | REQ_PREFLUSH | REQ_FUA, "write"},
		};
		for (auto c : cases) {
			mqdisk d({.name = "flushk", .write_cache = c.wc, .fua = c.fua});
			ended e;
			submit_bio(page_bio(d, c.op, 64, &e));
			// The end of one step can queue the work that issues the next, so one drain may return
			// before the last command of a flush, write, flush sequence has gone down.
			kblockd_drain(d.queue);
			kblockd_drain(d.queue);
			EXPECT_EQ(ops_of(d), c.seen) << c.wc << c.fua << " " << std::hex << c.op;
			EXPECT_EQ(e.calls, 1);
			EXPECT_EQ(e.status, BLK_STS_OK);
		}
	});
}

TEST(MqFlush, WithoutACacheFlushesEndAtOnceAndFuaWritesGoDownPlain)
{
	mq_run([] {
		mqdisk d({.name = "nowc"});
		ended e;
		submit_bio(empty_bio(d, REQ_OP_WRITE | REQ_PREFLUSH, 0, 0, &e));
		// Checked without a drain: with no cache to flush and no data, the bio has ended by the
		// time submit_bio returns.
		EXPECT_EQ(e.calls, 1);
		EXPECT_EQ(e.status, BLK_STS_OK);
		EXPECT_EQ(d.commands().size(), 0u);
		// A FUA request that reaches the sequencing: a plain synchronous write.
		struct request *rq = blk_mq_alloc_request(d.queue, REQ_OP_WRITE | REQ_FUA | REQ_PREFLUSH, 0);
		ASSERT_FALSE(IS_ERR(rq));
		// The request has no bio, so its position and length are set by hand; the length is what
		// tells a data write from the empty request further down.
		rq->__sector = 8;
		rq->__data_len = 4096;
		blk_insert_flush(rq);
		// The insert leaves the request queued. Running the context with async false hands it to
		// the driver on this CPU, before the commands are counted.
		blk_mq_run_hw_queue(rq->mq_hctx, false);
		ASSERT_EQ(d.commands().size(), 1u);
		const seen_cmd c = d.commands()[0];
		EXPECT_EQ(c.op, (unsigned)REQ_OP_WRITE);
		// REQ_SYNC was not asked for at allocation: the sequencing adds it while it strips the
		// other two.
		EXPECT_EQ(c.cmd_flags & (REQ_FUA | REQ_PREFLUSH | REQ_SYNC), REQ_SYNC);
		// An empty one ends without reaching the driver.
		struct request *empty = blk_mq_alloc_request(d.queue, REQ_OP_FLUSH | REQ_PREFLUSH, 0);
		ASSERT_FALSE(IS_ERR(empty));
		empty->__data_len = 0;
		blk_insert_flush(empty);
		EXPECT_EQ(d.commands().size(), 1u);
	});
}

TEST(MqFlush, FlushesGatherWhileOneIsInFlight)
{
	mq_run([] {
		// COMPLETE_NEVER keeps commands in the driver's held list until end_held, which leaves the
		// first flush in flight for as long as the test needs.
		mqdisk d({.name = "gather", .write_cache = true, .mode = COMPLETE_NEVER});
		ended first;
		submit_bio(empty_bio(d, REQ_OP_WRITE | REQ_PREFLUSH, 0, 0, &first));
		kblockd_drain(d.queue);
		ASSERT_EQ(d.held_count(), 1u);
		// Sized once, before any address is taken: the bios are given pointers to these elements,
		// and growing the vector would move them.
		std::vector<ended> later(10);
		for (auto &e : later)
			submit_bio(empty_bio(d, REQ_OP_WRITE | REQ_PREFLUSH, 0, 0, &e));
		kblockd_drain(d.queue);
		// The ten are waiting inside the block layer, not in the driver: the held command is still
		// the first flush.
		EXPECT_EQ(d.held_count(), 1u);
		d.end_held();
		EXPECT_EQ(first.calls, 1);
		kblockd_drain(d.queue);
		// Exactly one more flush serves all ten.
		ASSERT_EQ(d.held_count(), 1u);
		for (auto &e : later)
			EXPECT_EQ(e.calls, 0);
		d.end_held();
		for (auto &e : later) {
			EXPECT_EQ(e.calls, 1);
			EXPECT_EQ(e.status, BLK_STS_OK);
		}
		// Eleven bios, two commands: the first bio's own flush and the one shared by the ten that
		// came while it ran.
		EXPECT_EQ(ops_of(d), "flush+preflush,flush+preflush");
	});
}

TEST(MqFlush, FailedFlushEndsItsWaitersWithoutTheirData)
{
	mq_run([] {
		mqdisk d({.name = "failfl", .write_cache = true, .mode = COMPLETE_NEVER});
		ended w1, w2;
		submit_bio(page_bio(d, REQ_OP_WRITE | REQ_PREFLUSH, 0, &w1));
		kblockd_drain(d.queue);
		// Arrives while the first flush is in flight. That flush may have started before this
		// write's predecessors reached the cache, so it cannot count for w2, which needs the next
		// one.
		submit_bio(page_bio(d, REQ_OP_WRITE | REQ_PREFLUSH, 64, &w2));
		kblockd_drain(d.queue);
		ASSERT_EQ(d.held_count(), 1u);
		std::string log = captured([&] { d.end_held(BLK_STS_IOERR); });
		kblockd_drain(d.queue);
		EXPECT_EQ(w1.status, BLK_STS_IOERR);
		// The second waited for the next flush, which runs now.
		ASSERT_EQ(d.held_count(), 1u);
		d.end_held(BLK_STS_IOERR);
		kblockd_drain(d.queue);
		EXPECT_EQ(w2.status, BLK_STS_IOERR);
		// No "write" in the list: a write whose preceding flush failed ends with the flush's error
		// and its data is never sent.
		EXPECT_EQ(ops_of(d), "flush+preflush,flush+preflush");
	});
}

TEST(MqFlush, IssueFlushWithoutAQueueIsNxio)
{
	mq_run([] {
		mqdisk d({.name = "issuefl", .write_cache = true});
		// A zeroed block device with nothing but its disk set is enough here, since the flush
		// finds its queue through bd_disk.
		struct block_device *bdev = (struct block_device *)kzalloc(sizeof(*bdev), GFP_KERNEL);
		bdev->bd_disk = d.disk;
		EXPECT_EQ(blkdev_issue_flush(bdev, GFP_KERNEL, nullptr), 0);
		EXPECT_EQ(ops_of(d), "flush+preflush");
		bdev->bd_disk = nullptr;
		EXPECT_EQ(blkdev_issue_flush(bdev, GFP_KERNEL, nullptr), -ENXIO);
		kfree(bdev);
	});
}

TEST(MqTimeout, DeadlinesAndTheQueueTimer)
{
	mq_run([] {
		mqdisk d({.name = "deadline", .timeout = 30 * HZ, .mode = COMPLETE_NEVER, .with_disk = false});
		struct request_queue *q = d.queue;
		EXPECT_EQ(q->rq_timeout, 7500u);
		struct request *rq = blk_mq_alloc_request(q, REQ_OP_READ, 0);
		ASSERT_FALSE(IS_ERR(rq));
		unsigned long now = jiffies;
		blk_mq_start_request(rq);
		// The request had no time-out of its own, so starting it takes the queue's: 30 seconds at
		// 250 ticks each are 7500.
		EXPECT_EQ(rq->timeout, 7500u);
		EXPECT_EQ(rq->deadline, now + 7500);
		ASSERT_TRUE(timer_pending(&q->timeout));
		unsigned long armed = q->timeout.expires;
		// At most five seconds ahead, on a whole second (this CPU's skew aside).
		EXPECT_GE(armed, now + 1250);
		EXPECT_LT(armed, now + 1250 + HZ + 3 * 4);
		EXPECT_LE(armed, now + 1250 + HZ);

		// An earlier expiry re-arms only when earlier by half a second or more.
		struct {
			unsigned long later_by;
			bool rearmed;
		} cases[] = {{50, false}, {124, false}, {125, true}, {150, true}};
		for (auto c : cases) {
			// Moves the pending timer later by hand, so that the next start computes an expiry
			// earlier than the pending one by about later_by. Half a second is 125 ticks: at 124
			// the timer stays where it was put, at 125 it comes back to armed.
			mod_timer(&q->timeout, armed + c.later_by);
			struct request *r = blk_mq_alloc_request(q, REQ_OP_READ, 0);
			ASSERT_FALSE(IS_ERR(r));
			blk_mq_start_request(r);
			EXPECT_EQ(q->timeout.expires, c.rearmed ? armed : armed + c.later_by) << c.later_by;
			blk_mq_end_request(r, BLK_STS_OK);
		}
		// Starting a request that is not idle is the driver's fault: warned once.
		std::string log = captured([&] {
			blk_mq_start_request(rq);
			blk_mq_start_request(rq);
		});
		EXPECT_EQ(count_of(log, "WARNING:"), 1u) << log;
		blk_mq_end_request(rq, BLK_STS_OK);
		// The starts above left the timer armed; it is stopped, and a handler already running is
		// waited for, before the queue goes away with d.
		del_timer_sync(&q->timeout);
	});
}

TEST(MqTimeout, ScanCallsTheDriverAndActsOnItsAnswer)
{
	mq_run([] {
		mqdisk d({.name = "tmo", .timeout_op = true, .mode = COMPLETE_NEVER});
		struct request_queue *q = d.queue;
		ended e;
		submit_bio(page_bio(d, REQ_OP_READ, 8, &e));
		ASSERT_EQ(d.held_count(), 1u);
		struct request *rq = d.held[0];
		// Not yet expired: the scan re-arms for it and calls nobody.
		flush_work(&q->timeout_work);
		kblockd_schedule_work(&q->timeout_work);
		flush_work(&q->timeout_work);
		EXPECT_EQ(d.timeouts, 0);

		// The value 5 is no known answer: it is treated like a reset, with a warning. BLK_EH_DONE
		// has to come last, because it leaves the request marked as timed out and later scans
		// would skip it.
		struct {
			enum blk_eh_timer_return answer;
			bool rearmed;
			unsigned warnings;
		} cases[] = {{BLK_EH_RESET_TIMER, true, 0}, {(enum blk_eh_timer_return)5, true, 1}, {BLK_EH_DONE, false, 0}};
		for (auto c : cases) {
			d.timeout_answer = c.answer;
			int before = d.timeouts;
			std::string log = captured([&] {
				// Makes the request expire now and queues the scan, so the test needn't wait for
				// the real deadline; the flush then waits for the driver's answer to be acted on.
				blk_abort_request(rq);
				flush_work(&q->timeout_work);
			});
			EXPECT_EQ(d.timeouts, before + 1) << c.answer;
			EXPECT_EQ(count_of(log, "WARNING:"), c.warnings) << log;
			EXPECT_EQ(rq->deadline == jiffies + q->rq_timeout, c.rearmed) << c.answer;
			// The mark is set when the driver is asked and cleared by arming the request again, so
			// it survives only the BLK_EH_DONE answer.
			EXPECT_EQ((rq->rq_flags & RQF_TIMED_OUT) != 0, !c.rearmed) << c.answer;
			// Timed out once: the next scan leaves it alone until it is re-armed.
			if (!c.rearmed) {
				kblockd_schedule_work(&q->timeout_work);
				flush_work(&q->timeout_work);
				EXPECT_EQ(d.timeouts, before + 1);
			}
		}
		// The driver ends it with a time-out: the bio sees it, with the error line.
		std::string log = captured([&] { d.end_held(BLK_STS_TIMEOUT); });
		// BLK_EH_DONE did not end the request: it stayed with the driver, and the bio got its
		// status from the call to end_held.
		EXPECT_EQ(e.status, BLK_STS_TIMEOUT);
		EXPECT_EQ(blk_status_to_errno(e.status), -ETIMEDOUT);
		EXPECT_EQ(count_of(log, "blk_update_request: timeout error, dev tmo, sector 8"), 1u) << log;
		del_timer_sync(&q->timeout);
	});
}

TEST(MqComplete, OneQueueCompletesInTheBlockSoftirq)
{
	mq_run([] {
		mqdisk d({.name = "softirq", .mode = COMPLETE_MQ});
		ended e;
		submit_bio(page_bio(d, REQ_OP_READ, 0, &e));
		// The softirq may run after submit_bio has returned, so the end is waited for rather than
		// expected at once.
		ASSERT_TRUE(settle([&] { return e.calls == 1; }));
		ASSERT_EQ(d.completed().size(), 1u);
		EXPECT_TRUE(d.completed()[0].softirq);
		EXPECT_EQ(d.completed()[0].cpu, 1u); // the submitting CPU
		EXPECT_EQ(e.status, BLK_STS_OK);
	});
}

namespace {
struct completer {
	struct request *rq;
	std::atomic<int> done{0};
};
int complete_fn(void *arg)
{
	completer *c = (completer *)arg;
	blk_mq_complete_request(c->rq);
	// Set last, after the final use of the completer, which lives on the test's stack.
	c->done = 1;
	return 0;
}
} // namespace

TEST(MqComplete, ForcedSameCpuCompletionGoesBackToTheSubmitter)
{
	mq_run([] {
		// The read is submitted on CPU 1 and completed by a thread on CPU 2. Forced, the
		// completion is sent back to CPU 1; with same-CPU completion off it stays on CPU 2.
		struct {
			bool force;
			unsigned cpu;
		} cases[] = {{true, 1}, {false, 2}};
		for (auto c : cases) {
			// Two hardware queues, because a single one would complete through the block softirq
			// as in the test above.
			mqdisk d({.name = "samecpu", .nr_hw_queues = 2, .mode = COMPLETE_NEVER});
			if (c.force)
				blk_queue_flag_set(QUEUE_FLAG_SAME_FORCE, d.queue);
			else
				blk_queue_flag_clear(QUEUE_FLAG_SAME_COMP, d.queue);
			ended e;
			submit_bio(page_bio(d, REQ_OP_READ, 0, &e));
			ASSERT_EQ(d.held_count(), 1u);
			completer k;
			k.rq = d.held[0];
			// Taken off the driver's list, since the thread completes this request and end_held
			// must not do so again.
			d.held.clear();
			((mq_pdu *)blk_mq_rq_to_pdu(k.rq))->status = BLK_STS_OK;
			struct task_struct *t = pinned_task(complete_fn, &k, 2, "mqcomp/%u");
			wake_up_process(t);
			// Both conditions are needed: the bio can end on CPU 1 while the thread on CPU 2 has
			// still to write k.done, and k goes out of scope with this pass.
			ASSERT_TRUE(settle([&] { return e.calls == 1 && k.done.load() == 1; }));
			ASSERT_EQ(d.completed().size(), 1u);
			EXPECT_EQ(d.completed()[0].cpu, c.cpu) << c.force;
		}
	});
}
