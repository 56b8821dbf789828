// Tag sets and tags: the checks and depth cap of a new set, the halving retry of request
// pools that do not fit, the fair share of a shared tag space, unique tags, the busy
// iterator, allocation on a chosen context, and depth changes through "nr_requests".
#include "mq_fixture.h"

#include <atomic>

#include "../blk.h"
#include "../../kernel/tests/pinned_task.h"

using namespace mq_test;

TEST(MqTagSet, ChecksAndDepthCap)
{
	mq_run([] {
		static const struct blk_mq_ops ops = {.queue_rq = mqdisk::queue_rq};
		static const struct blk_mq_ops half_budget = {.queue_rq = mqdisk::queue_rq, .get_budget = mqdisk::get_budget};
		static const struct blk_mq_ops no_queue_rq = {};
		struct {
			unsigned nr_hw, depth, reserved, nr_maps;
			const struct blk_mq_ops *ops;
			int err;
			unsigned depth_after;
		} cases[] = {
			{1, 64, 0, 1, &ops, 0, 64},
			{0, 64, 0, 1, &ops, -EINVAL, 0},
			{1, 0, 0, 1, &ops, -EINVAL, 0},
			{1, 8, 8, 1, &ops, -EINVAL, 0}, // depth equal to the reserved tags
			{1, 9, 8, 1, &ops, 0, 9},       // one normal tag is enough
			{1, 64, 0, 1, &no_queue_rq, -EINVAL, 0},
			{1, 64, 0, 1, &half_budget, -EINVAL, 0},
			{1, 64, 0, 4, &ops, -EINVAL, 0},
			{1, 10240, 0, 1, &ops, 0, 10240},
			{1, 10241, 0, 1, &ops, 0, 10240},
		};
		for (auto c : cases) {
			struct blk_mq_tag_set set = {};
			set.nr_hw_queues = c.nr_hw;
			set.queue_depth = c.depth;
			set.reserved_tags = c.reserved;
			set.nr_maps = c.nr_maps;
			set.ops = c.ops;
			set.numa_node = NUMA_NO_NODE;
			int err = 0;
			std::string log = captured([&] { err = blk_mq_alloc_tag_set(&set); });
			EXPECT_EQ(err, c.err) << c.depth << "/" << c.reserved;
			if (err)
				continue;
			EXPECT_EQ(set.queue_depth, c.depth_after);
			EXPECT_EQ(count_of(log, "blk-mq: reduced tag depth to 10240\n"), c.depth > 10240 ? 1u : 0u) << log;
			EXPECT_EQ(set.tags[0]->nr_tags, c.depth_after);
			EXPECT_EQ(set.tags[0]->nr_reserved_tags, c.reserved);
			blk_mq_free_tag_set(&set);
			EXPECT_EQ(set.tags, nullptr);
		}
	});
}

TEST(MqTagSet, PoolsThatDoNotFitRetryAtHalfTheDepth)
{
	mq_run([] {
		// 40 requests fit: 64 fails, 32 succeeds.
		{
			std::string log;
			int err = -1;
			log = captured([&] {
				mqdisk d({.name = "retry", .queue_depth = 64, .init_request_limit = 40}, &err);
				EXPECT_EQ(err, 0);
				EXPECT_EQ(d.set->queue_depth, 32u);
				EXPECT_EQ(d.live_requests, 32 + 1); // the pool and the flush request
			});
			EXPECT_EQ(count_of(log, "blk-mq: reduced tag depth (64 -> 32)\n"), 1u) << log;
		}
		// None fits: every depth fails down to the reserved count.
		{
			int err = 0;
			std::string log = captured([&] { mqdisk d({.name = "nofit", .queue_depth = 64, .init_request_limit = 0}, &err); });
			EXPECT_EQ(err, -ENOMEM);
			EXPECT_EQ(count_of(log, "blk-mq: failed to allocate request map\n"), 1u) << log;
		}
		// The depth that fits is taken without a message.
		{
			int err = -1;
			std::string log = captured([&] { mqdisk d({.name = "fits", .queue_depth = 32, .init_request_limit = 40}, &err); });
			EXPECT_EQ(err, 0);
			EXPECT_EQ(count_of(log, "reduced tag depth"), 0u) << log;
		}
	});
}

TEST(MqTags, FairShareOfSharedTags)
{
	mq_run([] {
		struct {
			unsigned depth, users, active_ok, active_refused;
		} cases[] = {
			{32, 2, 15, 16},
			{32, 5, 6, 7},   // ceil(32 / 5)
			{32, 100, 3, 4}, // never below 4
			{32, 32, 3, 4},
			{32, 1, 31, 32},
		};
		struct blk_mq_hw_ctx *hctx = (struct blk_mq_hw_ctx *)kzalloc(sizeof(*hctx), GFP_KERNEL);
		for (auto c : cases) {
			struct blk_mq_tags *tags = blk_mq_init_tags(c.depth, 0, NUMA_NO_NODE, BLK_TAG_ALLOC_FIFO);
			hctx->tags = tags;
			hctx->flags = BLK_MQ_F_TAG_SHARED;
			set_bit(BLK_MQ_S_TAG_ACTIVE, &hctx->state);
			atomic_set(&tags->active_queues, (int)c.users);
			atomic_set(&hctx->nr_active, (int)c.active_ok);
			EXPECT_TRUE(hctx_may_queue(hctx, &tags->bitmap_tags)) << c.users;
			atomic_set(&hctx->nr_active, (int)c.active_refused);
			EXPECT_FALSE(hctx_may_queue(hctx, &tags->bitmap_tags)) << c.users;
			// Not shared, or not active: no limit.
			hctx->flags = 0;
			EXPECT_TRUE(hctx_may_queue(hctx, &tags->bitmap_tags));
			hctx->flags = BLK_MQ_F_TAG_SHARED;
			clear_bit(BLK_MQ_S_TAG_ACTIVE, &hctx->state);
			EXPECT_TRUE(hctx_may_queue(hctx, &tags->bitmap_tags));
			blk_mq_free_tags(tags);
		}
		// A map of one tag is never divided.
		struct blk_mq_tags *one = blk_mq_init_tags(1, 0, NUMA_NO_NODE, BLK_TAG_ALLOC_FIFO);
		hctx->tags = one;
		set_bit(BLK_MQ_S_TAG_ACTIVE, &hctx->state);
		atomic_set(&one->active_queues, 2);
		atomic_set(&hctx->nr_active, 5);
		EXPECT_TRUE(hctx_may_queue(hctx, &one->bitmap_tags));
		blk_mq_free_tags(one);
		kfree(hctx);
	});
}

TEST(MqTags, SharedSetHoldsTheShareOfEachActiveQueue)
{
	mq_run([] {
		mqdisk a({.name = "sha", .queue_depth = 32, .mode = COMPLETE_NEVER, .with_disk = false});
		EXPECT_FALSE(a.queue->queue_hw_ctx[0]->flags & BLK_MQ_F_TAG_SHARED);
		mqdisk b({.name = "shb", .mode = COMPLETE_NEVER, .shared_set = a.set, .with_disk = false});
		EXPECT_TRUE(a.set->flags & BLK_MQ_F_TAG_SHARED);
		EXPECT_TRUE(a.queue->queue_hw_ctx[0]->flags & BLK_MQ_F_TAG_SHARED);
		EXPECT_TRUE(b.queue->queue_hw_ctx[0]->flags & BLK_MQ_F_TAG_SHARED);
		std::vector<struct request *> rqs;
		// Both queues become active; each may then hold 16.
		for (mqdisk *d : {&a, &b}) {
			struct request *rq = blk_mq_alloc_request(d->queue, REQ_OP_READ, BLK_MQ_REQ_NOWAIT);
			ASSERT_FALSE(IS_ERR(rq));
			rqs.push_back(rq);
		}
		int got = 1;
		for (;; got++) {
			struct request *rq = blk_mq_alloc_request(a.queue, REQ_OP_READ, BLK_MQ_REQ_NOWAIT);
			if (IS_ERR(rq)) {
				EXPECT_EQ(PTR_ERR(rq), -EWOULDBLOCK);
				break;
			}
			rqs.push_back(rq);
		}
		EXPECT_EQ(got, 16);
		for (struct request *rq : rqs)
			blk_mq_free_request(rq);
	});
}

TEST(MqTags, UniqueTag)
{
	mq_run([] {
		struct blk_mq_hw_ctx *hctx = (struct blk_mq_hw_ctx *)kzalloc(sizeof(*hctx), GFP_KERNEL);
		struct request rq = {};
		rq.mq_hctx = hctx;
		struct {
			unsigned queue_num;
			int tag;
			u32 unique;
		} cases[] = {{2, 5, 0x20005}, {0, 0, 0}, {2, 0x10005, 0x20005}, {1, 0xffff, 0x1ffff}};
		for (auto c : cases) {
			hctx->queue_num = c.queue_num;
			rq.tag = c.tag;
			EXPECT_EQ(blk_mq_unique_tag(&rq), c.unique) << c.tag;
			EXPECT_EQ(blk_mq_unique_tag_to_hwq(c.unique), c.queue_num);
		}
		kfree(hctx);
	});
}

TEST(MqTags, BusyIteratorPassesOnlyStartedRequests)
{
	mq_run([] {
		mqdisk d({.name = "iter", .queue_depth = 8});
		struct request *idle = blk_mq_alloc_request(d.queue, REQ_OP_READ, 0);
		struct request *started = blk_mq_alloc_request(d.queue, REQ_OP_WRITE, 0);
		ASSERT_FALSE(IS_ERR(idle));
		ASSERT_FALSE(IS_ERR(started));
		blk_mq_start_request(started);
		std::vector<struct request *> seen;
		blk_mq_tagset_busy_iter(
			d.set,
			[](struct request *rq, void *priv, bool) {
				((std::vector<struct request *> *)priv)->push_back(rq);
				return true;
			},
			&seen);
		ASSERT_EQ(seen.size(), 1u);
		EXPECT_EQ(seen[0], started);
		EXPECT_TRUE(blk_mq_queue_inflight(d.queue));
		blk_mq_end_request(started, BLK_STS_OK);
		EXPECT_FALSE(blk_mq_queue_inflight(d.queue));
		blk_mq_free_request(idle);
	});
}

TEST(MqTags, AllocationOnAChosenContext)
{
	mq_run([] {
		mqdisk d({.name = "hctx", .nr_hw_queues = 3, .queue_depth = 4});
		ASSERT_EQ(d.queue->nr_hw_queues, 3u);
		struct request *rq = blk_mq_alloc_request_hctx(d.queue, REQ_OP_READ, BLK_MQ_REQ_NOWAIT, 2);
		ASSERT_FALSE(IS_ERR(rq));
		EXPECT_EQ(rq->mq_hctx->queue_num, 2u);
		blk_mq_free_request(rq);
		struct request *past = blk_mq_alloc_request_hctx(d.queue, REQ_OP_READ, BLK_MQ_REQ_NOWAIT, 3);
		EXPECT_EQ(PTR_ERR(past), -EIO);
		// Reserved tags asked of a set without any: refused, with one warning.
		std::string log = captured([&] {
			struct request *r = blk_mq_alloc_request(d.queue, REQ_OP_READ, BLK_MQ_REQ_NOWAIT | BLK_MQ_REQ_RESERVED);
			EXPECT_EQ(PTR_ERR(r), -EWOULDBLOCK);
		});
		EXPECT_EQ(count_of(log, "WARNING:"), 1u) << log;
	});
}

namespace {
ssize_t store_queue_attr(struct request_queue *q, const char *name, const char *text)
{
	for (struct attribute **a = queue_attr_group.attrs; *a; a++)
		if (!strcmp((*a)->name, name))
			return q->kobj.ktype->sysfs_ops->store(&q->kobj, *a, text, strlen(text));
	ADD_FAILURE() << name;
	return 0;
}
} // namespace

TEST(MqTags, NrRequestsWithoutAScheduler)
{
	mq_run([] {
		mqdisk d({.name = "nrreq", .queue_depth = 32, .reserved_tags = 2, .with_disk = false});
		EXPECT_EQ(d.queue->nr_requests, 32u);
		struct {
			const char *text;
			ssize_t ret;
			unsigned nr_after, bits_after;
		} cases[] = {
			{"33", -EINVAL, 32, 30},         // above the driver depth
			{"4294967296", -EINVAL, 32, 30}, // does not fit 32 bits
			{"abc", -EINVAL, 32, 30},
			{"16", 2, 16, 14},
			{"32", 2, 32, 30}, // back up to the depth the maps were made with
			{"1", 1, 4, 2},    // below the minimum becomes 4
			{"2", 1, 4, 2},
		};
		for (auto c : cases) {
			EXPECT_EQ(store_queue_attr(d.queue, "nr_requests", c.text), c.ret) << c.text;
			EXPECT_EQ(d.queue->nr_requests, c.nr_after) << c.text;
			EXPECT_EQ(d.queue->queue_hw_ctx[0]->tags->bitmap_tags.sb.depth, c.bits_after) << c.text;
			EXPECT_EQ(d.queue->queue_hw_ctx[0]->tags->nr_reserved_tags, 2u);
		}
		// At or below the reserved count there is no normal tag left.
		EXPECT_EQ(blk_mq_update_nr_requests(d.queue, 2), -EINVAL);
		EXPECT_EQ(d.queue->nr_requests, 4u);
	});
}

namespace {
// A task that waits for a tag of a full queue, by a request or by a bio.
struct tag_waiter {
	mqdisk *d;
	bool by_bio;
	long result = 1;
	blk_status_t bio_status = BLK_STS_OK;
	std::atomic<int> bio_ended{0}, done{0};
};

void waiter_bio_end(struct bio *bio)
{
	tag_waiter *w = (tag_waiter *)bio->bi_private;
	w->bio_status = bio->bi_status;
	w->bio_ended = 1;
}

int tag_waiter_fn(void *arg)
{
	tag_waiter *w = (tag_waiter *)arg;
	if (w->by_bio) {
		struct page *page = alloc_page(GFP_KERNEL);
		struct bio *bio = bio_alloc(GFP_KERNEL, 1);
		bio->bi_disk = w->d->disk;
		bio_associate_blkg(bio);
		bio->bi_opf = REQ_OP_READ;
		bio_add_page(bio, page, PAGE_SIZE, 0);
		bio->bi_private = w;
		bio->bi_end_io = waiter_bio_end;
		submit_bio(bio);
		// Ended by now, unless it got a request and went down to the driver.
		if (w->bio_ended)
			bio_put(bio);
		__free_page(page);
	} else {
		struct request *rq = blk_mq_alloc_request(w->d->queue, REQ_OP_READ, 0);
		w->result = IS_ERR(rq) ? PTR_ERR(rq) : 0;
		if (!IS_ERR(rq))
			blk_mq_free_request(rq);
	}
	w->done = 1;
	return 0;
}
} // namespace

TEST(MqTags, ADyingQueueFailsItsTagWaiters)
{
	for (bool by_bio : {false, true}) {
		mq_run([by_bio] {
			mqdisk d({.name = "dying", .queue_depth = 2, .mode = COMPLETE_NEVER, .with_disk = by_bio});
			struct request *held[2];
			for (auto &rq : held) {
				rq = blk_mq_alloc_request(d.queue, REQ_OP_WRITE, BLK_MQ_REQ_NOWAIT);
				ASSERT_FALSE(IS_ERR(rq));
			}
			tag_waiter w;
			w.d = &d;
			w.by_bio = by_bio;
			wake_up_process(pinned_task(tag_waiter_fn, &w, 2, "tagwait/%u"));
			// Asleep on the tag map: a full queue that lives keeps its waiters.
			struct sbitmap_queue *bt = &d.queue->queue_hw_ctx[0]->tags->bitmap_tags;
			ASSERT_TRUE(settle([&] { return atomic_read(&bt->ws_active) == 1; })) << by_bio;
			EXPECT_EQ(w.done.load(), 0);
			blk_set_queue_dying(d.queue);
			bool failed = settle([&] { return w.done.load() == 1; });
			EXPECT_TRUE(failed) << by_bio;
			for (auto rq : held)
				blk_mq_free_request(rq);
			if (!failed) // the tags just freed let it go on
				settle([&] { return w.done.load() == 1; });
			EXPECT_EQ(atomic_read(&bt->ws_active), 0);
			if (by_bio) {
				EXPECT_EQ(w.bio_ended.load(), 1);
				EXPECT_EQ(w.bio_status, BLK_STS_IOERR);
			} else {
				EXPECT_EQ(w.result, -ENODEV);
			}
		});
	}
}
