// The "block" trace system: every layout's fields where user space reads them, the print
// formats, and the lines a bio's road prints on a multi-queue disk and on a bio-based
// memory disk (queue, remap, split, merges, plug and unplug, request allocation, insertion,
// issue, requeue and completion).
#include "elevator_fixture.h"

#include "../../kernel/trace/tests/trace_ring_lines.h"
#include <ombri/trace_events.h>
#include <trace/events/block.h>

using namespace mq_test;

extern "C" {
extern struct trace_event_call event_block_touch_buffer, event_block_dirty_buffer, event_block_rq_requeue,
	event_block_rq_complete, event_block_rq_insert, event_block_rq_issue, event_block_bio_bounce,
	event_block_bio_complete, event_block_bio_backmerge, event_block_bio_frontmerge, event_block_bio_queue,
	event_block_getrq, event_block_sleeprq, event_block_plug, event_block_unplug, event_block_split,
	event_block_bio_remap, event_block_rq_remap;
}

namespace {

// Every event of the system, as a list the recorder takes.
#define ALL_BLOCK_EVENTS                                                                                  \
	{&event_block_touch_buffer,   &event_block_dirty_buffer, &event_block_rq_requeue,                   \
	 &event_block_rq_complete,    &event_block_rq_insert,    &event_block_rq_issue,                     \
	 &event_block_bio_bounce,     &event_block_bio_complete, &event_block_bio_backmerge,                \
	 &event_block_bio_frontmerge, &event_block_bio_queue,    &event_block_getrq,                        \
	 &event_block_sleeprq,        &event_block_plug,         &event_block_unplug,                       \
	 &event_block_split,          &event_block_bio_remap,    &event_block_rq_remap}
const std::vector<struct trace_event_call *> all_events = ALL_BLOCK_EVENTS;

// The current task runs under the name the lines show, and gets its own back after.
struct named_task {
	char saved[TASK_COMM_LEN];
	explicit named_task(const char *name)
	{
		memcpy(saved, current->comm, TASK_COMM_LEN);
		memset(current->comm, 0, TASK_COMM_LEN);
		snprintf(current->comm, TASK_COMM_LEN, "%s", name);
	}
	~named_task() { memcpy(current->comm, saved, TASK_COMM_LEN); }
};

std::string dev_of(struct gendisk *disk, int partno = 0)
{
	return std::to_string(disk->major) + "," + std::to_string(disk->first_minor + partno);
}

// Submits without the synchronous flag a waiting submission adds, and waits for the end.
void submit_and_wait(struct bio *bio)
{
	ended e;
	bio->bi_private = &e;
	submit_bio(bio);
	ASSERT_TRUE(settle([&] { return e.calls == 1; }));
}

} // namespace

TEST(BlockTrace, FieldsOfEveryLayout)
{
	struct {
		struct trace_event_call *call;
		const char *name, *type;
		int offset, size, is_signed;
	} fields[] = {
		{&event_block_touch_buffer, "dev", "dev_t", 8, 4, 0},
		{&event_block_touch_buffer, "sector", "sector_t", 16, 8, 0},
		{&event_block_touch_buffer, "size", "size_t", 24, 8, 0},
		{&event_block_rq_requeue, "dev", "dev_t", 8, 4, 0},
		{&event_block_rq_requeue, "sector", "sector_t", 16, 8, 0},
		{&event_block_rq_requeue, "nr_sector", "unsigned int", 24, 4, 0},
		{&event_block_rq_requeue, "rwbs", "char[8]", 28, 8, 0},
		{&event_block_rq_requeue, "cmd", "__data_loc char[]", 36, 4, 0},
		{&event_block_rq_complete, "dev", "dev_t", 8, 4, 0},
		{&event_block_rq_complete, "sector", "sector_t", 16, 8, 0},
		{&event_block_rq_complete, "nr_sector", "unsigned int", 24, 4, 0},
		{&event_block_rq_complete, "error", "int", 28, 4, 1},
		{&event_block_rq_complete, "rwbs", "char[8]", 32, 8, 0},
		{&event_block_rq_complete, "cmd", "__data_loc char[]", 40, 4, 0},
		{&event_block_rq_issue, "dev", "dev_t", 8, 4, 0},
		{&event_block_rq_issue, "sector", "sector_t", 16, 8, 0},
		{&event_block_rq_issue, "nr_sector", "unsigned int", 24, 4, 0},
		{&event_block_rq_issue, "bytes", "unsigned int", 28, 4, 0},
		{&event_block_rq_issue, "rwbs", "char[8]", 32, 8, 0},
		{&event_block_rq_issue, "comm", "char[16]", 40, 16, 0},
		{&event_block_rq_issue, "cmd", "__data_loc char[]", 56, 4, 0},
		{&event_block_rq_insert, "cmd", "__data_loc char[]", 56, 4, 0},
		{&event_block_bio_bounce, "dev", "dev_t", 8, 4, 0},
		{&event_block_bio_bounce, "sector", "sector_t", 16, 8, 0},
		{&event_block_bio_bounce, "nr_sector", "unsigned int", 24, 4, 0},
		{&event_block_bio_bounce, "rwbs", "char[8]", 28, 8, 0},
		{&event_block_bio_bounce, "comm", "char[16]", 36, 16, 0},
		{&event_block_bio_complete, "dev", "dev_t", 8, 4, 0},
		{&event_block_bio_complete, "sector", "sector_t", 16, 8, 0},
		{&event_block_bio_complete, "nr_sector", "unsigned", 24, 4, 0},
		{&event_block_bio_complete, "error", "int", 28, 4, 1},
		{&event_block_bio_complete, "rwbs", "char[8]", 32, 8, 0},
		{&event_block_bio_backmerge, "rwbs", "char[8]", 28, 8, 0},
		{&event_block_bio_frontmerge, "comm", "char[16]", 36, 16, 0},
		{&event_block_bio_queue, "nr_sector", "unsigned int", 24, 4, 0},
		{&event_block_bio_queue, "comm", "char[16]", 36, 16, 0},
		{&event_block_getrq, "rwbs", "char[8]", 28, 8, 0},
		{&event_block_sleeprq, "comm", "char[16]", 36, 16, 0},
		{&event_block_plug, "comm", "char[16]", 8, 16, 0},
		{&event_block_unplug, "nr_rq", "int", 8, 4, 1},
		{&event_block_unplug, "comm", "char[16]", 12, 16, 0},
		{&event_block_split, "dev", "dev_t", 8, 4, 0},
		{&event_block_split, "sector", "sector_t", 16, 8, 0},
		{&event_block_split, "new_sector", "sector_t", 24, 8, 0},
		{&event_block_split, "rwbs", "char[8]", 32, 8, 0},
		{&event_block_split, "comm", "char[16]", 40, 16, 0},
		{&event_block_bio_remap, "dev", "dev_t", 8, 4, 0},
		{&event_block_bio_remap, "sector", "sector_t", 16, 8, 0},
		{&event_block_bio_remap, "nr_sector", "unsigned int", 24, 4, 0},
		{&event_block_bio_remap, "old_dev", "dev_t", 28, 4, 0},
		{&event_block_bio_remap, "old_sector", "sector_t", 32, 8, 0},
		{&event_block_bio_remap, "rwbs", "char[8]", 40, 8, 0},
		{&event_block_rq_remap, "dev", "dev_t", 8, 4, 0},
		{&event_block_rq_remap, "old_dev", "dev_t", 28, 4, 0},
		{&event_block_rq_remap, "old_sector", "sector_t", 32, 8, 0},
		{&event_block_rq_remap, "nr_bios", "unsigned int", 40, 4, 0},
		{&event_block_rq_remap, "rwbs", "char[8]", 44, 8, 0},
	};
	for (auto &f : fields) {
		if (!f.call->event.type)
			ASSERT_EQ(trace_event_raw_init(f.call), 0);
		if (list_empty(trace_get_fields(f.call)))
			ASSERT_EQ(f.call->class_->define_fields(f.call), 0);
		struct ftrace_event_field *field = event_field_find(f.call, f.name);
		ASSERT_NE(field, nullptr) << f.name;
		EXPECT_STREQ(field->type, f.type) << f.name;
		EXPECT_EQ(field->offset, f.offset) << trace_event_name(f.call) << " " << f.name;
		EXPECT_EQ(field->size, f.size) << trace_event_name(f.call) << " " << f.name;
		EXPECT_EQ(field->is_signed, f.is_signed) << trace_event_name(f.call) << " " << f.name;
	}
	for (struct trace_event_call *call : all_events)
		EXPECT_STREQ(call->class_->system, "block") << trace_event_name(call);
}

TEST(BlockTrace, PrintFormats)
{
	struct {
		struct trace_event_call *call;
		const char *format;
	} formats[] = {
		{&event_block_touch_buffer, "\"%d,%d sector=%llu size=%zu\""},
		{&event_block_dirty_buffer, "\"%d,%d sector=%llu size=%zu\""},
		{&event_block_rq_requeue, "\"%d,%d %s (%s) %llu + %u [%d]\""},
		{&event_block_rq_complete, "\"%d,%d %s (%s) %llu + %u [%d]\""},
		{&event_block_rq_insert, "\"%d,%d %s %u (%s) %llu + %u [%s]\""},
		{&event_block_rq_issue, "\"%d,%d %s %u (%s) %llu + %u [%s]\""},
		{&event_block_bio_bounce, "\"%d,%d %s %llu + %u [%s]\""},
		{&event_block_bio_complete, "\"%d,%d %s %llu + %u [%d]\""},
		{&event_block_bio_backmerge, "\"%d,%d %s %llu + %u [%s]\""},
		{&event_block_bio_frontmerge, "\"%d,%d %s %llu + %u [%s]\""},
		{&event_block_bio_queue, "\"%d,%d %s %llu + %u [%s]\""},
		{&event_block_getrq, "\"%d,%d %s %llu + %u [%s]\""},
		{&event_block_sleeprq, "\"%d,%d %s %llu + %u [%s]\""},
		{&event_block_plug, "\"[%s]\""},
		{&event_block_unplug, "\"[%s] %d\""},
		{&event_block_split, "\"%d,%d %s %llu / %llu [%s]\""},
		{&event_block_bio_remap, "\"%d,%d %s %llu + %u <- (%d,%d) %llu\""},
		{&event_block_rq_remap, "\"%d,%d %s %llu + %u <- (%d,%d) %llu %u\""},
	};
	EXPECT_EQ(sizeof(formats) / sizeof(formats[0]), all_events.size());
	for (auto &f : formats)
		EXPECT_EQ(strncmp(f.call->print_fmt, f.format, strlen(f.format)), 0)
			<< trace_event_name(f.call) << ": " << f.call->print_fmt;
	// The arguments as tools read them: expressions over the record's fields alone.
	EXPECT_STREQ(event_block_rq_issue.print_fmt,
		     "\"%d,%d %s %u (%s) %llu + %u [%s]\", (int)(REC->dev >> 20), (int)(REC->dev & 0xfffff), "
		     "REC->rwbs, REC->bytes, __get_str(cmd), (unsigned long long)REC->sector, REC->nr_sector, REC->comm");
	EXPECT_NE(strstr(event_block_bio_remap.print_fmt,
			 "(int)(REC->old_dev >> 20), (int)(REC->old_dev & 0xfffff), (unsigned long long)REC->old_sector"),
		  nullptr)
		<< event_block_bio_remap.print_fmt;
}

// A 4 KiB read at sector 8 on a fast one-queue disk, no plug: the bio is queued, gets a
// request and goes straight to the driver; its completion is the request's.
TEST(BlockTrace, ReadOnAMultiQueueDisk)
{
	mq_run([] {
		mqdisk d;
		trace_test::event_recorder rec(ALL_BLOCK_EVENTS);
		{
			named_task t("ktest");
			submit_and_wait((data_bio(d, REQ_OP_READ, 8, 8, nullptr)));
		}
		std::string dev = dev_of(d.disk);
		std::vector<std::string> want = {
			"block_bio_queue: " + dev + " R 8 + 8 [ktest]\n",
			"block_getrq: " + dev + " R 8 + 8 [ktest]\n",
			"block_rq_issue: " + dev + " R 4096 () 8 + 8 [ktest]\n",
			"block_rq_complete: " + dev + " R () 8 + 8 [0]\n",
		};
		EXPECT_EQ(rec.lines(), want);
	});
}

// Under a plug on a one-queue disk: the first request starts the plug, a bio right behind
// it merges at its back, one right before it at its front; the plug's flush hands the one
// request over (depth 1) to the idle driver. An error the driver answers shows in the
// completion.
TEST(BlockTrace, PlugMergesAndUnplug)
{
	mq_run([] {
		mqdisk d;
		trace_test::event_recorder rec({&event_block_plug, &event_block_unplug, &event_block_bio_backmerge,
						&event_block_bio_frontmerge, &event_block_rq_insert, &event_block_rq_issue,
						&event_block_rq_complete});
		{
			named_task t("ktest");
			struct blk_plug plug;
			blk_start_plug(&plug);
			submit_bio(data_bio(d, REQ_OP_WRITE | REQ_SYNC, 16, 8, nullptr));
			submit_bio(data_bio(d, REQ_OP_WRITE | REQ_SYNC, 24, 8, nullptr));
			submit_bio(data_bio(d, REQ_OP_WRITE | REQ_SYNC, 8, 8, nullptr));
			blk_finish_plug(&plug);
		}
		std::string dev = dev_of(d.disk);
		std::vector<std::string> want = {
			"block_plug: [ktest]\n",
			"block_bio_backmerge: " + dev + " WS 24 + 8 [ktest]\n",
			"block_bio_frontmerge: " + dev + " WS 8 + 8 [ktest]\n",
			"block_unplug: [ktest] 1\n",
			"block_rq_issue: " + dev + " WS 12288 () 8 + 24 [ktest]\n",
			"block_rq_complete: " + dev + " WS () 8 + 24 [0]\n",
		};
		EXPECT_EQ(rec.lines(), want);

		d.answer = [](struct request *) { return BLK_STS_MEDIUM; };
		submit_and_wait(data_bio(d, REQ_OP_WRITE, 4000, 16, nullptr));
		std::vector<std::string> lines = rec.lines();
		ASSERT_EQ(lines.size(), 1u);
		EXPECT_EQ(lines[0], "block_rq_complete: " + dev + " W () 4000 + 16 [-61]\n");
	});
}

// The sixteen-request limit of a full plug: the 17th request flushes the plug (one unplug of
// depth 16) and starts it again.
TEST(BlockTrace, FullPlugFlushedAndStartedAgain)
{
	mq_run([] {
		mqdisk d;
		trace_test::event_recorder rec({&event_block_plug, &event_block_unplug});
		{
			named_task t("ktest");
			struct blk_plug plug;
			blk_start_plug(&plug);
			// Every other 4 KiB block: nothing merges.
			for (unsigned i = 0; i < 17; i++)
				submit_bio(data_bio(d, REQ_OP_READ, 16 * i, 8, nullptr));
			blk_finish_plug(&plug);
		}
		std::vector<std::string> want = {"block_plug: [ktest]\n", "block_unplug: [ktest] 16\n",
						 "block_plug: [ktest]\n", "block_unplug: [ktest] 1\n"};
		EXPECT_EQ(rec.lines(), want);
	});
}

// A request returned to its state before the driver saw it is traced as requeued.
TEST(BlockTrace, Requeue)
{
	mq_run([] {
		mq_config c;
		c.mode = COMPLETE_NEVER;
		mqdisk d(c);
		trace_test::event_recorder rec({&event_block_rq_requeue, &event_block_rq_issue});
		ended e;
		submit_bio(data_bio(d, REQ_OP_READ, 40, 8, &e));
		ASSERT_TRUE(settle([&] { return d.held_count() == 1; }));
		struct request *rq = d.held[0];
		d.held.clear();
		blk_mq_requeue_request(rq, true);
		ASSERT_TRUE(settle([&] { return d.held_count() == 1; }));
		d.end_held(BLK_STS_OK);
		ASSERT_TRUE(settle([&] { return e.calls == 1; }));
		std::vector<std::string> lines = rec.lines();
		ASSERT_EQ(lines.size(), 3u);
		std::string dev = dev_of(d.disk);
		EXPECT_EQ(lines[1], "block_rq_requeue: " + dev + " R () 40 + 8 [0]\n");
		EXPECT_EQ(lines[2].rfind("block_rq_issue: " + dev + " R 4096 () 40 + 8 [", 0), 0u) << lines[2];
	});
}

// A bio larger than the queue takes is cut: the front part is traced with where the
// remainder starts.
TEST(BlockTrace, Split)
{
	mq_run([] {
		mqdisk d;
		blk_queue_max_hw_sectors(d.queue, 8);
		trace_test::event_recorder rec({&event_block_split});
		{
			named_task t("ktest");
			submit_and_wait((data_bio(d, REQ_OP_WRITE, 64, 16, nullptr)));
		}
		std::vector<std::string> want = {"block_split: " + dev_of(d.disk) + " W 64 / 72 [ktest]\n"};
		EXPECT_EQ(rec.lines(), want);
	});
}

// A bio-based disk has no requests: a bio to a partition is remapped to the whole disk,
// queued, and completed with its status.
TEST(BlockTrace, BioBasedMemoryDiskAndPartitionRemap)
{
	block_test::run([] {
		memdisk_config c;
		c.minors = 4;
		c.sectors = 4096;
		memdisk d(c);
		d.add_partition(1, 2048, 1024);
		trace_test::event_recorder rec(ALL_BLOCK_EVENTS);
		{
			named_task t("ktest");
			submit_and_wait((data_bio(d, REQ_OP_READ, 8, 8, nullptr, 1)));
			submit_and_wait((data_bio(d, REQ_OP_READ | REQ_META, 8, 8, nullptr)));
		}
		std::string dev = dev_of(d.disk);
		std::vector<std::string> want = {
			"block_bio_remap: " + dev + " R 2056 + 8 <- (" + dev_of(d.disk, 1) + ") 8\n",
			"block_bio_queue: " + dev + " R 2056 + 8 [ktest]\n",
			"block_bio_complete: " + dev + " R 2056 + 8 [0]\n",
			"block_bio_queue: " + dev + " RM 8 + 8 [ktest]\n",
			"block_bio_complete: " + dev + " RM 8 + 8 [0]\n",
		};
		EXPECT_EQ(rec.lines(), want);
		drop_partitions(d);
	});
}

// A driver that was just busy gets requests through its software queue: the request is
// traced as inserted by its submitter before it is issued.
TEST(BlockTrace, InsertIntoASoftwareQueueAfterBusy)
{
	mq_run([] {
		mqdisk d;
		bool busy_once = true;
		d.answer = [&](struct request *) {
			if (!busy_once)
				return BLK_STS_OK;
			busy_once = false;
			return BLK_STS_RESOURCE;
		};
		submit_and_wait(data_bio(d, REQ_OP_WRITE, 0, 8, nullptr));
		ASSERT_NE(d.queue->queue_hw_ctx[0]->dispatch_busy, 0u);
		trace_test::event_recorder rec({&event_block_rq_insert, &event_block_rq_issue});
		{
			named_task t("ktest");
			submit_and_wait(data_bio(d, REQ_OP_WRITE, 32, 8, nullptr));
		}
		std::string dev = dev_of(d.disk);
		std::vector<std::string> lines = rec.lines();
		ASSERT_EQ(lines.size(), 2u);
		EXPECT_EQ(lines[0], "block_rq_insert: " + dev + " W 4096 () 32 + 8 [ktest]\n");
		// The queue runs later on a worker, whose name the issue shows.
		EXPECT_EQ(lines[1].rfind("block_rq_issue: " + dev + " W 4096 () 32 + 8 [", 0), 0u) << lines[1];
	});
}

// A driver's own command has no place on the medium: its issue shows sector and size 0 but
// its bytes, while its completion shows the position it was given and the bytes done.
TEST(BlockTrace, DriverCommandHidesItsSector)
{
	mq_run([] {
		mqdisk d;
		trace_test::event_recorder rec({&event_block_rq_issue, &event_block_rq_complete});
		char *buf = (char *)kzalloc(4096, GFP_KERNEL);
		{
			named_task t("ktest");
			struct request *rq = blk_mq_alloc_request(d.queue, REQ_OP_DRV_IN, 0);
			ASSERT_FALSE(IS_ERR(rq));
			ASSERT_EQ(blk_rq_map_kern(d.queue, rq, buf, 4096, GFP_KERNEL), 0);
			rq->__sector = 16;
			blk_execute_rq(d.queue, d.disk, rq, 0);
			blk_mq_free_request(rq);
		}
		kfree(buf);
		std::vector<std::string> lines = rec.lines();
		ASSERT_EQ(lines.size(), 2u);
		std::string dev = dev_of(d.disk);
		EXPECT_EQ(lines[0].rfind("block_rq_issue: " + dev + " N 4096 () 0 + 0 [", 0), 0u) << lines[0];
		EXPECT_EQ(lines[1], "block_rq_complete: " + dev + " N () 16 + 8 [0]\n");
	});
}

// Through a scheduler the insertion is traced where the scheduler takes the request. This
// registers the schedulers for the rest of the run, so it comes last.
TEST(BlockTrace, InsertIntoAScheduler)
{
	elv_test::elv_run([] {
		mqdisk d({.name = "trsched", .sectors = 4096});
		ASSERT_NE(d.queue->elevator, nullptr);
		trace_test::event_recorder rec({&event_block_rq_insert});
		{
			named_task t("ktest");
			submit_and_wait(data_bio(d, REQ_OP_READ, 8, 8, nullptr));
		}
		std::vector<std::string> want = {"block_rq_insert: " + dev_of(d.disk) + " R 4096 () 8 + 8 [ktest]\n"};
		EXPECT_EQ(rec.lines(), want);
	});
}
