// The deadline scheduler: its tunables as files, the order it hands requests out in
// (at-head, passthrough, read batches against waiting writes, expiry) and the front and
// discard merges it finds for a bio.
#include <gtest/gtest.h>

#include "elevator_fixture.h"

using namespace elv_test;

namespace {
const char *const tunables[] = {"read_expire", "write_expire", "writes_starved", "front_merges", "fifo_batch"};

// Expiry far away, so that a stalled host does not turn a batch test into an expiry test.
void no_expiry(sysfs_mount &s, mqdisk &d)
{
	EXPECT_EQ(s.write(iosched_kobj(d.queue), "read_expire", "1000000"), 7);
	EXPECT_EQ(s.write(iosched_kobj(d.queue), "write_expire", "1000000"), 7);
}
} // namespace

TEST(MqDeadline, TunablesReadWriteAndBounds)
{
	elv_run([] {
		mqdisk d({.name = "dd1"});
		sysfs_mount s;
		struct kobject *io = iosched_kobj(d.queue);
		ASSERT_NE(io, nullptr);
		const char *defaults[] = {"500\n", "5000\n", "2\n", "1\n", "16\n"};
		for (int i = 0; i < 5; i++)
			EXPECT_EQ(s.read(io, tunables[i]), defaults[i]) << tunables[i];

		struct {
			const char *file, *text, *reads;
		} cases[] = {
			{"fifo_batch", "abc", "0\n"},        {"fifo_batch", "-5", "0\n"},
			{"fifo_batch", "100000", "100000\n"}, {"writes_starved", "-1", "-1\n"},
			{"writes_starved", "3", "3\n"},       {"front_merges", "7", "1\n"},
			{"front_merges", "-3", "0\n"},        {"front_merges", "1", "1\n"},
			{"front_merges", "0", "0\n"},         {"read_expire", "10", "12\n"}, // 10 ms are 3 ticks
			{"read_expire", "8", "8\n"},          {"read_expire", "9", "12\n"},
			{"read_expire", "-4", "0\n"},         {"write_expire", "1", "4\n"},
			{"write_expire", "  250", "252\n"},  {"fifo_batch", "+7", "7\n"},
			// The largest expiry whose ticks still show as an int, and one beyond.
			{"read_expire", "2147483644", "2147483644\n"}, {"read_expire", "2147483645", "2147483644\n"},
			{"read_expire", "2147483647", "2147483644\n"},
		};
		for (auto &c : cases) {
			EXPECT_EQ(s.write(io, c.file, c.text), (ssize_t)strlen(c.text)) << c.file << " " << c.text;
			EXPECT_EQ(s.read(io, c.file), c.reads) << c.file << " " << c.text;
		}
	});
}

TEST(MqDeadline, BadTextIsTakenWholeAndNeverFails)
{
	elv_run([] {
		mqdisk d({.name = "dd2"});
		sysfs_mount s;
		struct kobject *io = iosched_kobj(d.queue);
		std::string long_digits(4096, '9');
		struct {
			std::string text;
		} texts[] = {{""}, {"+"}, {"0x10"}, {"18446744073709551616"}, {long_digits}};
		for (auto &t : texts) {
			for (const char *f : tunables) {
				ssize_t r = s.write(io, f, t.text.c_str());
				// The empty write never reaches the store; every other text is consumed whole.
				if (t.text.empty())
					EXPECT_LE(r, 0) << f;
				else if (t.text.size() > 4000)
					EXPECT_GT(r, 4000) << f;
				else
					EXPECT_EQ(r, (ssize_t)t.text.size()) << f << " " << t.text.substr(0, 24);
				std::string v = s.read(io, f);
				EXPECT_FALSE(v.empty()) << f;
				EXPECT_EQ(v.back(), '\n') << f;
			}
		}
		// Parsing stops at the first non-digit: "0x10" is 0.
		EXPECT_EQ(s.write(io, "fifo_batch", "0x10"), 4);
		EXPECT_EQ(s.read(io, "fifo_batch"), "0\n");
		EXPECT_EQ(s.write(io, "writes_starved", "12abc"), 5);
		EXPECT_EQ(s.read(io, "writes_starved"), "12\n");
	});
}

TEST(MqDeadline, AtHeadFirstLastInFirstOutThenPassthroughInArrivalOrder)
{
	elv_run([] {
		mqdisk d({.name = "dd3"});
		sysfs_mount s;
		no_expiry(s, d);
		sched_insert(d, sched_rq(d, REQ_OP_READ, 300));
		sched_insert(d, sched_rq(d, REQ_OP_READ, 100));
		sched_insert(d, sched_rq(d, REQ_OP_DRV_IN, 7001));
		sched_insert(d, sched_rq(d, REQ_OP_WRITE, 5000), true);
		sched_insert(d, sched_rq(d, REQ_OP_DRV_OUT, 7002));
		sched_insert(d, sched_rq(d, REQ_OP_READ, 6000), true);
		// The reads: the oldest first, then what follows it in sector order (nothing).
		EXPECT_EQ(sched_drain(d), (std::vector<u64>{6000, 5000, 7001, 7002, 300, 100}));
		EXPECT_FALSE(d.queue->elevator->type->ops.has_work(d.queue->queue_hw_ctx[0]));
	});
}

TEST(MqDeadline, ReadBatchesAgainstWaitingWrites)
{
	elv_run([] {
		struct {
			const char *fifo_batch, *writes_starved;
			unsigned reads, writes;
			std::string pattern; // R and W in dispatch order
		} cases[] = {
			// Defaults: two read batches of 16 while writes wait, the third serves them.
			{"16", "2", 40, 5, std::string(32, 'R') + std::string(5, 'W') + std::string(8, 'R')},
			// A batch of 0: every dispatch decides afresh.
			{"0", "2", 4, 2, "RRWRRW"},
			{"1", "2", 4, 3, "RRWRRWW"},
			// No read batch may pass a waiting write.
			{"1", "0", 3, 3, "WWWRRR"},
			// Writes go only when no read is left.
			{"1", "-1", 6, 2, "RRRRRRWW"},
			// Only writes queued: writes.
			{"16", "2", 0, 3, "WWW"},
		};
		for (auto &c : cases) {
			mqdisk d({.name = "dd4", .queue_depth = 128});
			sysfs_mount s;
			no_expiry(s, d);
			struct kobject *io = iosched_kobj(d.queue);
			s.write(io, "fifo_batch", c.fifo_batch);
			s.write(io, "writes_starved", c.writes_starved);
			// Gaps between the requests, so that none merges with its neighbour.
			for (unsigned i = 0; i < c.reads; i++)
				sched_insert(d, sched_rq(d, REQ_OP_READ, 16 * i));
			for (unsigned i = 0; i < c.writes; i++)
				sched_insert(d, sched_rq(d, REQ_OP_WRITE, 100000 + 16 * i));
			std::vector<unsigned> ops;
			std::vector<u64> order = sched_drain(d, &ops);
			std::string pattern;
			for (unsigned op : ops)
				pattern += op == REQ_OP_READ ? 'R' : 'W';
			EXPECT_EQ(pattern, c.pattern) << c.fifo_batch << " " << c.writes_starved;
			// Within a direction, ascending sectors.
			u64 last_read = 0, last_write = 0;
			for (size_t i = 0; i < order.size(); i++) {
				u64 &last = ops[i] == REQ_OP_READ ? last_read : last_write;
				EXPECT_GE(order[i], last);
				last = order[i];
			}
		}
	});
}

TEST(MqDeadline, AnExpiredRequestIsServedBeforeTheSectorOrder)
{
	elv_run([] {
		mqdisk d({.name = "dd5"});
		sysfs_mount s;
		struct kobject *io = iosched_kobj(d.queue);
		s.write(io, "read_expire", "0"); // expired the moment it is queued
		s.write(io, "fifo_batch", "1");
		for (u64 sector : {500, 100, 900, 300})
			sched_insert(d, sched_rq(d, REQ_OP_READ, sector));
		// Arrival order once every request has expired; with expiry far away, sector order.
		EXPECT_EQ(sched_drain(d), (std::vector<u64>{500, 100, 900, 300}));
		no_expiry(s, d);
		for (u64 sector : {500, 100, 900, 300})
			sched_insert(d, sched_rq(d, REQ_OP_READ, sector));
		EXPECT_EQ(sched_drain(d), (std::vector<u64>{500, 900, 100, 300}));
	});
}

TEST(MqDeadline, FrontAndDiscardMergesOfABio)
{
	elv_run([] {
		struct {
			unsigned op;
			unsigned short max_discard_segments;
			const char *front_merges;
			u64 bio_sector;
			int kind;
		} cases[] = {
			{REQ_OP_DISCARD, 1, "1", 100, ELEVATOR_FRONT_MERGE},
			{REQ_OP_DISCARD, 2, "1", 100, ELEVATOR_DISCARD_MERGE},
			{REQ_OP_DISCARD, 2, "0", 100, ELEVATOR_NO_MERGE},
			{REQ_OP_DISCARD, 1, "1", 99, ELEVATOR_NO_MERGE}, // ends one sector short
			{REQ_OP_WRITE, 2, "1", 100, ELEVATOR_FRONT_MERGE},
			{REQ_OP_WRITE, 2, "0", 100, ELEVATOR_NO_MERGE},
		};
		for (auto &c : cases) {
			mqdisk d({.name = "dd6"});
			sysfs_mount s;
			no_expiry(s, d);
			d.queue->limits.max_discard_segments = c.max_discard_segments;
			s.write(iosched_kobj(d.queue), "front_merges", c.front_merges);
			struct request *queued = sched_rq(d, c.op, 108);
			sched_insert(d, queued);
			ended e;
			struct bio *bio = empty_bio(d, c.op, c.bio_sector, 8, &e);
			struct request *found = nullptr;
			int kind = d.queue->elevator->type->ops.request_merge(d.queue, &found, bio);
			EXPECT_EQ(kind, c.kind) << c.op << " " << c.max_discard_segments << " " << c.front_merges;
			if (kind != ELEVATOR_NO_MERGE)
				EXPECT_EQ(found, queued);
			bio_put(bio);
			sched_drain(d);
		}
	});
}

TEST(MqDeadline, DataThroughTheSchedulerComesBackAsWritten)
{
	elv_run([] {
		mqdisk d({.name = "dd7", .sectors = 8192});
		ASSERT_NE(d.queue->elevator, nullptr);
		// Adjacent writes in a plug merge in the scheduler; then every block reads back.
		struct blk_plug plug;
		blk_start_plug(&plug);
		std::vector<ended> ends(64);
		for (unsigned i = 0; i < 64; i++) {
			struct bio *w = data_bio(d, REQ_OP_WRITE, 8 * i, 8, &ends[i]);
			memset(page_address(w->bi_io_vec[0].bv_page), (int)(i + 1), 4096);
			submit_bio(w);
		}
		blk_finish_plug(&plug);
		ASSERT_TRUE(settle([&] {
			for (auto &e : ends)
				if (!e.calls)
					return false;
			return true;
		}));
		for (auto &e : ends) {
			EXPECT_EQ(e.calls, 1);
			EXPECT_EQ(e.status, BLK_STS_OK);
		}
		EXPECT_LT(d.commands().size(), 64u); // merged on their way
		for (unsigned i = 0; i < 64; i++) {
			ended e;
			struct bio *r = data_bio(d, REQ_OP_READ, 8 * i, 8, &e);
			submit_bio_wait(r);
			unsigned char *p = (unsigned char *)page_address(r->bi_io_vec[0].bv_page);
			EXPECT_EQ(p[0], i + 1) << i;
			EXPECT_EQ(p[4095], i + 1) << i;
			bio_free_pages(r);
			bio_put(r);
		}
	});
}
