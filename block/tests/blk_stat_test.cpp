// Completion statistics and polling: the sample arithmetic, the polling size classes, the
// window's fold of every CPU's buckets, the queue's statistics flag as callbacks come and
// go, and blk_poll's early answers, hybrid decisions and busy loop over the multi-queue
// test disk.
#include "mq_fixture.h"

#include <ombri/sched.h>

#include "../../fs/sysfs/tests/sysfs_mount.h"
#include "../blk-stat.h"

using namespace mq_test;

namespace {

struct blk_rq_stat sample_stat(std::initializer_list<u64> values)
{
	struct blk_rq_stat s;
	blk_rq_stat_init(&s);
	for (u64 v : values)
		blk_rq_stat_add(&s, v);
	return s;
}

} // namespace

TEST(BlkStat, SamplesAddAndSumWithIntegerMeans)
{
	struct blk_rq_stat empty;
	blk_rq_stat_init(&empty);
	EXPECT_EQ(empty.min, ~0ULL);
	EXPECT_EQ(empty.max, 0u);
	EXPECT_EQ(empty.nr_samples, 0u);

	struct blk_rq_stat a = sample_stat({10, 20}), b = sample_stat({40}), dst;
	EXPECT_EQ(a.batch, 30u);
	blk_rq_stat_init(&dst);
	blk_rq_stat_sum(&dst, &a);
	EXPECT_EQ(dst.mean, 15u);
	blk_rq_stat_sum(&dst, &b);
	// (40 + 15 * 2) / 3, rounded down.
	EXPECT_EQ(dst.mean, 23u);
	EXPECT_EQ(dst.nr_samples, 3u);
	EXPECT_EQ(dst.min, 10u);
	EXPECT_EQ(dst.max, 40u);
	// A source without samples changes nothing.
	blk_rq_stat_sum(&dst, &empty);
	EXPECT_EQ(dst.mean, 23u);
	EXPECT_EQ(dst.min, 10u);
	EXPECT_EQ(dst.nr_samples, 3u);
}

TEST(BlkStat, PollBucketsPairReadsAndWritesPerPowerOfTwo)
{
	struct {
		unsigned op;
		unsigned short sectors;
		int bucket;
	} cases[] = {
		{REQ_OP_READ, 0, -1},	  {REQ_OP_WRITE, 0, -1},  {REQ_OP_READ, 1, 0},	  {REQ_OP_WRITE, 1, 1},
		{REQ_OP_READ, 8, 6},	  {REQ_OP_WRITE, 8, 7},	  {REQ_OP_READ, 15, 6},	  {REQ_OP_WRITE, 64, 13},
		{REQ_OP_READ, 127, 12},	  {REQ_OP_READ, 128, 14}, {REQ_OP_WRITE, 128, 15}, {REQ_OP_WRITE, 2048, 15},
		{REQ_OP_DISCARD, 8, 7}, {REQ_OP_FLUSH, 8, 6}, // odd operations write
	};
	for (auto c : cases) {
		struct request rq = {};
		rq.cmd_flags = c.op;
		rq.stats_sectors = c.sectors;
		EXPECT_EQ(blk_mq_poll_stats_bkt(&rq), c.bucket) << c.op << " " << c.sectors;
	}
}

namespace {

struct window_seen {
	int calls = 0;
	struct blk_rq_stat stat[2];
};

int even_odd_bucket(const struct request *rq) { return rq->stats_sectors ? (int)(rq->stats_sectors & 1) : -1; }

void window_end(struct blk_stat_callback *cb)
{
	window_seen *w = (window_seen *)cb->data;
	w->calls++;
	w->stat[0] = cb->stat[0];
	w->stat[1] = cb->stat[1];
}

// The window's timer, run now instead of at its expiry.
void end_window(struct blk_stat_callback *cb)
{
	del_timer_sync(&cb->timer);
	cb->timer.function(&cb->timer);
}

} // namespace

TEST(BlkStat, WindowFoldsEveryCpuAndResetsThem)
{
	mq_run([] {
		mqdisk d({.name = "statfold", .with_disk = false});
		struct request_queue *q = d.queue;
		window_seen w;
		struct blk_stat_callback *cb = blk_stat_alloc_callback(window_end, even_odd_bucket, 2, &w);
		ASSERT_NE(cb, nullptr);
		EXPECT_FALSE(test_bit(QUEUE_FLAG_STATS, &q->queue_flags));
		blk_stat_add_callback(q, cb);
		EXPECT_TRUE(test_bit(QUEUE_FLAG_STATS, &q->queue_flags));

		// Samples already in the CPUs' buckets, as completions on CPUs 0 and 1 leave them.
		blk_rq_stat_add(&per_cpu_ptr(cb->cpu_stat, 0)[0], 10);
		blk_rq_stat_add(&per_cpu_ptr(cb->cpu_stat, 0)[0], 20);
		blk_rq_stat_add(&per_cpu_ptr(cb->cpu_stat, 1)[0], 40);
		blk_rq_stat_add(&per_cpu_ptr(cb->cpu_stat, 1)[1], 7);
		end_window(cb);
		EXPECT_EQ(w.calls, 1);
		EXPECT_EQ(w.stat[0].nr_samples, 3u);
		EXPECT_EQ(w.stat[0].mean, 23u);
		EXPECT_EQ(w.stat[0].min, 10u);
		EXPECT_EQ(w.stat[0].max, 40u);
		EXPECT_EQ(w.stat[1].nr_samples, 1u);
		EXPECT_EQ(w.stat[1].mean, 7u);
		EXPECT_EQ(per_cpu_ptr(cb->cpu_stat, 0)[0].nr_samples, 0u);
		EXPECT_EQ(per_cpu_ptr(cb->cpu_stat, 1)[1].nr_samples, 0u);
		// The next window starts from nothing.
		end_window(cb);
		EXPECT_EQ(w.calls, 2);
		EXPECT_EQ(w.stat[0].nr_samples, 0u);

		blk_stat_remove_callback(q, cb);
		EXPECT_FALSE(test_bit(QUEUE_FLAG_STATS, &q->queue_flags));
		blk_stat_free_callback(cb);
		rcu_barrier();
	});
}

TEST(BlkStat, CompletionsCountOnlyWhileTheWindowRuns)
{
	mq_run([] {
		mqdisk d({.name = "statrec"});
		struct request_queue *q = d.queue;
		window_seen w;
		struct blk_stat_callback *cb = blk_stat_alloc_callback(window_end, even_odd_bucket, 2, &w);
		ASSERT_NE(cb, nullptr);
		blk_stat_add_callback(q, cb);
		auto io = [&](unsigned op, unsigned sectors) {
			ended e;
			submit_bio(data_bio(d, op, 0, sectors, &e));
			ASSERT_TRUE(settle([&] { return e.calls == 1; }));
			EXPECT_EQ(e.status, BLK_STS_OK);
		};
		// Not active: nothing is counted.
		io(REQ_OP_READ, 8);
		end_window(cb);
		EXPECT_EQ(w.stat[0].nr_samples, 0u);

		blk_stat_activate_msecs(cb, 100);
		EXPECT_TRUE(blk_stat_is_active(cb));
		EXPECT_EQ(cb->timer.expires, jiffies + msecs_to_jiffies(100));
		io(REQ_OP_READ, 8);
		io(REQ_OP_WRITE, 8);
		io(REQ_OP_READ, 1);
		end_window(cb);
		EXPECT_FALSE(blk_stat_is_active(cb));
		EXPECT_EQ(w.stat[0].nr_samples, 2u);
		EXPECT_EQ(w.stat[1].nr_samples, 1u);
		EXPECT_LE(w.stat[0].min, w.stat[0].max);

		blk_stat_remove_callback(q, cb);
		blk_stat_free_callback(cb);
		rcu_barrier();
	});
}

TEST(BlkStat, AccountingKeepsTheFlagAfterTheLastCallback)
{
	mq_run([] {
		mqdisk d({.name = "statacct", .with_disk = false});
		struct request_queue *q = d.queue;
		window_seen w;
		struct blk_stat_callback *a = blk_stat_alloc_callback(window_end, even_odd_bucket, 2, &w);
		struct blk_stat_callback *b = blk_stat_alloc_callback(window_end, even_odd_bucket, 2, &w);
		ASSERT_TRUE(a && b);
		blk_stat_add_callback(q, a);
		blk_stat_add_callback(q, b);
		blk_stat_remove_callback(q, a);
		EXPECT_TRUE(test_bit(QUEUE_FLAG_STATS, &q->queue_flags)); // b is still there
		blk_stat_enable_accounting(q);
		blk_stat_remove_callback(q, b);
		EXPECT_TRUE(test_bit(QUEUE_FLAG_STATS, &q->queue_flags));
		blk_stat_free_callback(a);
		blk_stat_free_callback(b);
		rcu_barrier();
	});
}

namespace {

// The driver's poll: answers from a script, then 0.
struct poll_script {
	std::vector<int> answers;
	size_t next = 0;
	int calls = 0;
};
poll_script *script;

int scripted_poll(struct blk_mq_hw_ctx *)
{
	script->calls++;
	return script->next < script->answers.size() ? script->answers[script->next++] : 0;
}

} // namespace

TEST(BlkPoll, EarlyAnswersAndTheBusyLoop)
{
	mq_run([] {
		poll_script s;
		script = &s;
		mqdisk d({.name = "pollbusy", .mode = COMPLETE_NEVER, .poll = scripted_poll, .with_disk = false});
		struct request_queue *q = d.queue;
		struct blk_mq_hw_ctx *hctx = q->queue_hw_ctx[0];

		// No poll queues: nothing is polled.
		EXPECT_EQ(blk_poll(q, 0, true), 0);
		EXPECT_EQ(s.calls, 0);
		blk_queue_flag_set(QUEUE_FLAG_POLL, q);

		// The cookies that name no request return before the plug is touched; a real
		// one flushes it first.
		static int unplugged;
		unplugged = 0;
		auto unplug = [](struct blk_plug_cb *cb, bool) {
			unplugged++;
			kfree(cb);
		};
		struct blk_plug plug;
		blk_start_plug(&plug);
		ASSERT_NE(blk_check_plugged(unplug, q, sizeof(struct blk_plug_cb)), nullptr);
		EXPECT_EQ(blk_poll(q, BLK_QC_T_NONE, true), 0);
		EXPECT_EQ(blk_poll(q, BLK_QC_T_EAGAIN, true), 0);
		EXPECT_EQ(unplugged, 0);
		EXPECT_EQ(s.calls, 0);
		EXPECT_EQ(blk_poll(q, 0, false), 1);
		EXPECT_EQ(unplugged, 1);
		EXPECT_EQ(s.calls, 1);
		blk_finish_plug(&plug);

		struct {
			std::vector<int> answers;
			bool spin;
			int result, invoked, success;
		} cases[] = {
			{{0, 0, 3}, true, 3, 3, 1}, // found on the third call
			{{0}, false, 0, 1, 0},	    // no spinning: one call
			{{0, -5}, true, 0, 2, 0},   // the driver's error ends the loop
		};
		for (auto &c : cases) {
			s = {c.answers};
			unsigned long considered = hctx->poll_considered, invoked = hctx->poll_invoked,
				      success = hctx->poll_success;
			set_current_state(TASK_UNINTERRUPTIBLE);
			EXPECT_EQ(blk_poll(q, 0, c.spin), c.result);
			EXPECT_EQ(current->state, TASK_RUNNING);
			EXPECT_EQ(hctx->poll_considered - considered, 1u);
			EXPECT_EQ(hctx->poll_invoked - invoked, (unsigned long)c.invoked);
			EXPECT_EQ(hctx->poll_success - success, (unsigned long)c.success);
		}
		// A task that is running already looks at its I/O after one call.
		s = {{0, 0, 0}};
		EXPECT_EQ(blk_poll(q, 0, true), 1);
		EXPECT_EQ(s.calls, 1);
		script = nullptr;
	});
}

TEST(BlkPoll, AdaptiveSleepIsHalfTheWindowMean)
{
	mq_run([] {
		poll_script s;
		script = &s;
		mqdisk d({.name = "pollhyb", .mode = COMPLETE_NEVER, .poll = scripted_poll, .with_disk = false});
		struct request_queue *q = d.queue;
		struct request rq = {};
		rq.q = q;
		rq.cmd_flags = REQ_OP_READ;
		rq.stats_sectors = 8; // bucket 6

		// The first adaptive poll only starts the statistics.
		q->poll_stat[6] = sample_stat({9});
		q->poll_stat[6].mean = 9;
		EXPECT_EQ(blk_mq_poll_nsecs(q, &rq), 0u);
		EXPECT_TRUE(test_bit(QUEUE_FLAG_POLL_STATS, &q->queue_flags));
		EXPECT_TRUE(test_bit(QUEUE_FLAG_STATS, &q->queue_flags));

		struct {
			u64 mean;
			u32 samples;
			unsigned long nsecs;
		} cases[] = {{9, 1, 5}, {10, 4, 5}, {1, 1, 1}, {0, 3, 0}, {9, 0, 0}};
		for (auto c : cases) {
			q->poll_stat[6].mean = c.mean;
			q->poll_stat[6].nr_samples = c.samples;
			EXPECT_EQ(blk_mq_poll_nsecs(q, &rq), c.nsecs) << c.mean << " " << c.samples;
		}
		rq.stats_sectors = 0; // no size class: no sleep
		q->poll_stat[6].nr_samples = 1;
		EXPECT_EQ(blk_mq_poll_nsecs(q, &rq), 0u);

		// The window's end keeps the classes that saw nothing.
		q->poll_stat[7] = sample_stat({100});
		q->poll_stat[7].mean = 100;
		blk_rq_stat_add(&per_cpu_ptr(q->poll_cb->cpu_stat, 0)[6], 30);
		end_window(q->poll_cb);
		EXPECT_EQ(q->poll_stat[6].mean, 30u);
		EXPECT_EQ(q->poll_stat[6].nr_samples, 1u);
		EXPECT_EQ(q->poll_stat[7].mean, 100u);

		// A completion on a queue with polling statistics starts the next 100 ms window.
		blk_queue_flag_set(QUEUE_FLAG_POLL, q);
		struct request *held = blk_mq_alloc_request(q, REQ_OP_READ, 0);
		ASSERT_FALSE(IS_ERR(held));
		blk_mq_start_request(held);
		EXPECT_TRUE(held->rq_flags & RQF_STATS);
		EXPECT_FALSE(blk_stat_is_active(q->poll_cb));
		blk_mq_end_request(held, BLK_STS_OK);
		EXPECT_TRUE(blk_stat_is_active(q->poll_cb));
		del_timer_sync(&q->poll_cb->timer);
		script = nullptr;
	});
}

TEST(BlkPoll, AFixedDelaySleepsOncePerRequest)
{
	mq_run([] {
		poll_script s{{1}};
		script = &s;
		mqdisk d({.name = "pollfix", .mode = COMPLETE_NEVER, .poll = scripted_poll, .with_disk = false});
		struct request_queue *q = d.queue;
		blk_queue_flag_set(QUEUE_FLAG_POLL, q);
		q->poll_nsec = 1000000;
		struct request *rq = blk_mq_alloc_request(q, REQ_OP_READ, 0);
		ASSERT_FALSE(IS_ERR(rq));
		blk_mq_start_request(rq);
		blk_qc_t cookie = (blk_qc_t)rq->tag | (rq->mq_hctx->queue_num << BLK_QC_T_SHIFT);
		// Completed already: the sleep ends at once and the caller looks at its I/O.
		WRITE_ONCE(rq->state, MQ_RQ_COMPLETE);
		EXPECT_EQ(blk_poll(q, cookie, true), 1);
		EXPECT_TRUE(rq->rq_flags & RQF_MQ_POLL_SLEPT);
		EXPECT_EQ(s.calls, 0);
		// Not slept on twice: the driver is polled.
		EXPECT_EQ(blk_poll(q, cookie, true), 1);
		EXPECT_EQ(s.calls, 1);
		EXPECT_EQ(rq->mq_hctx->poll_success, 1u);
		WRITE_ONCE(rq->state, MQ_RQ_IN_FLIGHT);
		blk_mq_end_request(rq, BLK_STS_OK);
		script = nullptr;
	});
}

TEST(BlkPoll, QueueAttributes)
{
	mq_run([] {
		mqdisk plain({.name = "pollattr0"});
		mqdisk polled({.name = "pollattr1", .poll = scripted_poll});
		sysfs_mount s;
		struct kobject *p = &plain.queue->kobj, *q = &polled.queue->kobj;
		// Without a driver poll the delay cannot be set; without poll queues polling
		// cannot be switched on.
		EXPECT_EQ(s.read(p, "io_poll_delay"), "-1\n");
		EXPECT_EQ(s.write(p, "io_poll_delay", "0"), -EINVAL);
		EXPECT_EQ(s.write(q, "io_poll", "1"), -EINVAL);
		EXPECT_EQ(s.read(q, "io_poll"), "0\n");

		struct {
			const char *text;
			long ret;
			const char *reads;
			int poll_nsec;
		} cases[] = {
			{"0", 1, "0\n", 0},	   {"25\n", 3, "25\n", 25000}, {"-1", 2, "-1\n", -1},
			{"-2", -EINVAL, "-1\n", -1}, {"abc", -EINVAL, "-1\n", -1}, {"2147484", -EINVAL, "-1\n", -1},
			{"2147483", 7, "2147483\n", 2147483000},
		};
		for (auto &c : cases) {
			EXPECT_EQ(s.write(q, "io_poll_delay", c.text), c.ret) << c.text;
			EXPECT_EQ(s.read(q, "io_poll_delay"), c.reads) << c.text;
			EXPECT_EQ(polled.queue->poll_nsec, c.poll_nsec) << c.text;
		}
	});
}
