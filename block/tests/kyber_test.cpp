// The kyber scheduler: its domains and their batches and token pools, the end of a
// sampling window with and without congestion, the latency targets as files, and the
// share of scheduler tags asynchronous requests may take.
#include <gtest/gtest.h>

#include "elevator_fixture.h"
#include "../kyber-iosched.h"

#include <ombri/trace_events.h>

extern "C" struct trace_event_call event_kyber_latency, event_kyber_adjust, event_kyber_throttled;

using namespace elv_test;

namespace {

// A disk whose queue runs kyber; its hardware queue is stopped, so that only the test
// asks the scheduler for requests (a freed token would otherwise start a run).
struct kyber_disk : mqdisk {
	explicit kyber_disk(const char *name, unsigned depth = 64)
		: mqdisk({.name = name, .queue_depth = depth, .atomic_usage = true})
	{
		sysfs_mount s;
		EXPECT_EQ(s.write(&queue->kobj, "scheduler", "kyber"), 5);
		blk_mq_stop_hw_queues(queue);
	}
	// Runs before the mqdisk base is torn down, so the base finds its hardware queue started
	// again.
	~kyber_disk() { blk_mq_start_stopped_hw_queues(queue, false); }
	struct kyber_queue_data *kqd() { return (struct kyber_queue_data *)queue->elevator->elevator_data; }
	struct kyber_hctx_data *khd() { return (struct kyber_hctx_data *)queue->queue_hw_ctx[0]->sched_data; }
	unsigned depth(unsigned domain) { return kqd()->domain_tokens[domain].sb.depth; }
	struct request *dispatch() { return queue->elevator->type->ops.dispatch_request(queue->queue_hw_ctx[0]); }
	unsigned samples(unsigned domain, unsigned type, unsigned bucket)
	{
		// What completions counted, whether or not the window's timer moved it yet.
		unsigned n = kqd()->latency_buckets[domain][type][bucket];
		unsigned cpu;
		for_each_possible_cpu(cpu)
			n += (unsigned)atomic_read(&per_cpu_ptr(kqd()->cpu_latency, cpu)->buckets[domain][type][bucket]);
		return n;
	}
	// Adds made-up samples straight to the collected histogram, past the per-CPU counters, so the
	// next timer run finds them as if completions had supplied them.
	void window(unsigned domain, unsigned type, unsigned bucket, unsigned count)
	{
		kqd()->latency_buckets[domain][type][bucket] += count;
	}
};

char op_letter(unsigned op)
{
	switch (op) {
	case REQ_OP_READ:
		return 'R';
	case REQ_OP_WRITE:
		return 'W';
	case REQ_OP_DISCARD:
		return 'D';
	default:
		return 'O';
	}
}

} // namespace

TEST(Kyber, DomainsTakeTurnsInBatchesAndAnEmptyRoundEndsWhereItStarted)
{
	elv_run([] {
		kyber_disk d("ky1");
		for (unsigned i = 0; i < 20; i++)
			sched_insert(d, sched_rq(d, REQ_OP_READ, 16 * i));
		sched_insert(d, sched_rq(d, REQ_OP_WRITE_ZEROES, 1000));
		sched_insert(d, sched_rq(d, REQ_OP_FLUSH, 0, 0));
		sched_insert(d, sched_rq(d, REQ_OP_WRITE_ZEROES, 2000));
		for (unsigned i = 0; i < 10; i++)
			sched_insert(d, sched_rq(d, REQ_OP_WRITE, 5000 + 16 * i));
		// The order of insertion does not matter across domains: the first write-zeroes went in
		// before the writes but leaves after them. With 20 reads, 10 writes and 3 others, the
		// first round takes 16, 8 and 1, the second takes the remaining 4 and 2 and one other, and
		// a third finds the last one.
		std::vector<unsigned> ops;
		sched_drain(d, &ops);
		std::string pattern;
		for (unsigned op : ops)
			pattern += op_letter(op);
		// Reads 16 at a time, writes 8, the other domain one at a time.
		EXPECT_EQ(pattern, std::string(16, 'R') + std::string(8, 'W') + "O" + std::string(4, 'R') +
					   std::string(2, 'W') + "OO");
		EXPECT_FALSE(d.queue->elevator->type->ops.has_work(d.queue->queue_hw_ctx[0]));
		unsigned before = d.khd()->cur_domain;
		// A dispatch with nothing queued passes over the domains and comes back to its starting
		// point. If it drifted, an idle poll would change whose turn is next.
		EXPECT_EQ(d.dispatch(), nullptr);
		EXPECT_EQ(d.khd()->cur_domain, before);
	});
}

TEST(Kyber, TheOtherDomainHasSixteenTokensAndIsNeverSampledOrResized)
{
	elv_run([] {
		kyber_disk d("ky2");
		std::vector<struct request *> out;
		for (unsigned i = 0; i < 20; i++)
			sched_insert(d, sched_rq(d, REQ_OP_WRITE_ZEROES, 100 * i));
		while (struct request *rq = d.dispatch())
			out.push_back(rq);
		EXPECT_EQ(out.size(), 16u); // the rest wait for a token
		// A completion gives no sample; a returned token lets one more through.
		d.queue->elevator->type->ops.completed_request(out[0], out[0]->start_time_ns + 1000000000ULL);
		for (unsigned t = 0; t < 2; t++)
			for (unsigned b = 0; b < 8; b++)
				for (unsigned dom = 0; dom < 3; dom++)
					EXPECT_EQ(d.samples(dom, t, b), 0u);
		// Freeing the request gives its token back, and it leaves the list so that the loop below
		// does not free it twice. One token allows one dispatch, so the second attempt finds none.
		blk_mq_free_request(out[0]);
		out.erase(out.begin());
		struct request *next = d.dispatch();
		ASSERT_NE(next, nullptr);
		out.push_back(next);
		EXPECT_EQ(d.dispatch(), nullptr);
		// Congestion everywhere: the measured domains shrink, the other stays.
		d.window(KYBER_WRITE, KYBER_IO_LATENCY, 7, 500);
		// Slow writes mark the device as congested, while reads sit in bucket 0, so the read depth
		// goes from 256 to 256 * 1 / 4 = 64. The timer function is called directly instead of
		// waiting for it to fire.
		d.window(KYBER_READ, KYBER_TOTAL_LATENCY, 0, 500);
		kyber_timer_fn(&d.kqd()->timer);
		EXPECT_EQ(d.depth(KYBER_READ), 64u);
		EXPECT_EQ(d.depth(KYBER_OTHER), 16u);
		for (struct request *rq : out)
			blk_mq_free_request(rq);
		sched_drain(d);
	});
}

TEST(Kyber, WindowEndResizesDomainsWithinTheirBounds)
{
	elv_run([] {
		// The new depth is depth * (bucket + 1) / 4, kept between 1 and the domain's maximum, and
		// it is applied when there is congestion or the domain's own bucket is 4 or higher. So 256
		// in bucket 1 gives 128, 64 in bucket 7 gives 128, 256 in bucket 7 gives 512 and is cut to
		// 256, and 1 in bucket 0 gives 0 and is raised to 1.
		struct {
			const char *what;
			unsigned read_depth;            // before
			unsigned read_p99_bucket;       // of the read total latency, 500 samples
			int write_p90_bucket;           // of the write I/O latency, 500 samples; -1 none
			unsigned read_after, write_after;
		} cases[] = {
			{"read meets target, writes congested: halved", 256, 1, 4, 128, 128},
			{"congestion just under the mark: unchanged", 256, 1, 3, 256, 128},
			{"no congestion, read late: grows, bounded", 256, 7, -1, 256, 128},
			{"no congestion, read late from 64", 64, 7, -1, 128, 128},
			{"no congestion, read in time: unchanged", 64, 3, -1, 64, 128},
			{"congested, read at bucket 0 from 1: at least 1", 1, 0, 5, 1, 128},
			{"congested, read at bucket 0 from 8", 8, 0, 5, 2, 128},
		};
		for (auto &c : cases) {
			kyber_disk d("ky3");
			sbitmap_queue_resize(&d.kqd()->domain_tokens[KYBER_READ], c.read_depth);
			d.window(KYBER_READ, KYBER_TOTAL_LATENCY, c.read_p99_bucket, 500);
			if (c.write_p90_bucket >= 0)
				d.window(KYBER_WRITE, KYBER_IO_LATENCY, (unsigned)c.write_p90_bucket, 500);
			kyber_timer_fn(&d.kqd()->timer);
			EXPECT_EQ(d.depth(KYBER_READ), c.read_after) << c.what;
			// Writes stay at 128 in each row even when they cause the congestion: resizing needs a
			// domain's total latency, and the rows give writes only I/O latency.
			EXPECT_EQ(d.depth(KYBER_WRITE), c.write_after) << c.what;
			EXPECT_EQ(d.depth(KYBER_OTHER), 16u) << c.what;
		}
	});
}

TEST(Kyber, FewSamplesInAWindowKeepAccumulating)
{
	elv_run([] {
		kyber_disk d("ky4");
		sbitmap_queue_resize(&d.kqd()->domain_tokens[KYBER_READ], 64);
		d.window(KYBER_READ, KYBER_TOTAL_LATENCY, 7, 100);
		kyber_timer_fn(&d.kqd()->timer);
		EXPECT_EQ(d.depth(KYBER_READ), 64u);
		EXPECT_EQ(d.kqd()->latency_buckets[KYBER_READ][KYBER_TOTAL_LATENCY][7], 100u);
		// Too few samples: the run keeps the histogram and records a deadline. A nonzero
		// latency_timeout means that a window is open, and zero, as checked further down, that it
		// was closed.
		EXPECT_NE(d.kqd()->latency_timeout[KYBER_READ], 0ul);
		// The window stays open however long the host takes between the runs.
		d.kqd()->latency_timeout[KYBER_READ] = jiffies + 1000 * HZ;
		d.window(KYBER_READ, KYBER_TOTAL_LATENCY, 7, 399); // 499: one short
		kyber_timer_fn(&d.kqd()->timer);
		EXPECT_EQ(d.depth(KYBER_READ), 64u);
		d.window(KYBER_READ, KYBER_TOTAL_LATENCY, 7, 1); // 500
		kyber_timer_fn(&d.kqd()->timer);
		EXPECT_EQ(d.depth(KYBER_READ), 128u);
		EXPECT_EQ(d.kqd()->latency_buckets[KYBER_READ][KYBER_TOTAL_LATENCY][7], 0u);
		EXPECT_EQ(d.kqd()->latency_timeout[KYBER_READ], 0ul);
		// A window whose second is over computes on what it has.
		d.window(KYBER_READ, KYBER_TOTAL_LATENCY, 7, 10);
		d.kqd()->latency_timeout[KYBER_READ] = jiffies + 1000 * HZ;
		kyber_timer_fn(&d.kqd()->timer);
		EXPECT_EQ(d.depth(KYBER_READ), 128u);
		d.kqd()->latency_timeout[KYBER_READ] = jiffies - 1;
		kyber_timer_fn(&d.kqd()->timer);
		EXPECT_EQ(d.depth(KYBER_READ), 256u);
	});
}

TEST(Kyber, LatencyTargetFilesAndBuckets)
{
	elv_run([] {
		kyber_disk d("ky5");
		sysfs_mount s;
		struct kobject *io = iosched_kobj(d.queue);
		EXPECT_TRUE(has_entry(io, "read_lat_nsec"));
		EXPECT_TRUE(has_entry(io, "write_lat_nsec"));
		EXPECT_FALSE(has_entry(io, "fifo_batch"));
		EXPECT_EQ(s.read(io, "read_lat_nsec"), "2000000\n");
		EXPECT_EQ(s.read(io, "write_lat_nsec"), "10000000\n");
		// A text as long as a page may be turned down before the number is parsed, so only the
		// sign of its result is checked below.
		std::string digits(4096, '7');
		struct {
			std::string text;
			ssize_t ret;
		} bad[] = {{"abc", -EINVAL}, {"+", -EINVAL}, {"0x10", -EINVAL}, {"-1", -EINVAL},
			   {"18446744073709551616", -ERANGE}, {digits, -ERANGE}};
		for (auto &b : bad) {
			for (const char *f : {"read_lat_nsec", "write_lat_nsec"}) {
				ssize_t r = s.write(io, f, b.text.c_str());
				if (b.text.size() < 4000)
					EXPECT_EQ(r, b.ret) << f << " " << b.text;
				else
					EXPECT_LT(r, 0) << f;
			}
			EXPECT_EQ(s.read(io, "read_lat_nsec"), "2000000\n") << b.text.substr(0, 20);
			EXPECT_EQ(s.read(io, "write_lat_nsec"), "10000000\n") << b.text.substr(0, 20);
		}
		// A leading plus and a trailing newline are accepted, and the count includes them: 1 + 20
		// digits + 1 is 22. The value is the largest u64.
		EXPECT_EQ(s.write(io, "write_lat_nsec", "+18446744073709551615\n"), 22);
		EXPECT_EQ(s.read(io, "write_lat_nsec"), "18446744073709551615\n");

		// Buckets are quarters of the target: 2 ms gives 500 us each.
		struct {
			// The bucket is (latency - 1) / (target / 4), at most 7, so an upper edge belongs to
			// the lower bucket: 500000 gives 0 and 500001 gives 1. Latency 0 goes to bucket 0. A
			// target of 0 uses a width of 1 ns instead of dividing by zero, so 7 ns gives 6.
			const char *target;
			u64 latency;
			unsigned bucket;
		} cases[] = {
			{"2000000", 0, 0},       {"2000000", 500000, 0}, {"2000000", 500001, 1},
			{"2000000", 2000000, 3}, {"2000000", 2000001, 4}, {"2000000", 3500001, 7},
			{"2000000", 5000000000ULL, 7}, // far beyond: still the last bucket
			{"0", 7, 6},             {"0", 8, 7},             {"0", 1, 0},
		};
		for (auto &c : cases) {
			EXPECT_EQ(s.write(io, "read_lat_nsec", c.target), (ssize_t)strlen(c.target));
			struct request *rq = sched_rq(d, REQ_OP_READ, 0);
			rq->start_time_ns = 1000;
			// Equal start times make the total and the I/O latency the same, so one completion
			// must raise the same bucket in both histograms.
			rq->io_start_time_ns = 1000;
			unsigned before = d.samples(KYBER_READ, KYBER_TOTAL_LATENCY, c.bucket);
			unsigned io_before = d.samples(KYBER_READ, KYBER_IO_LATENCY, c.bucket);
			d.queue->elevator->type->ops.completed_request(rq, 1000 + c.latency);
			// The completion arms the window's timer. Stopping it here keeps a window end from
			// clearing the histograms before they are compared with the earlier counts.
			del_timer_sync(&d.kqd()->timer);
			EXPECT_EQ(d.samples(KYBER_READ, KYBER_TOTAL_LATENCY, c.bucket), before + 1)
				<< c.target << " " << c.latency;
			EXPECT_EQ(d.samples(KYBER_READ, KYBER_IO_LATENCY, c.bucket), io_before + 1)
				<< c.target << " " << c.latency;
			blk_mq_free_request(rq);
		}
		del_timer_sync(&d.kqd()->timer);
	});
}

TEST(Kyber, AsynchronousWritesTakeThreeQuartersOfEachTagWord)
{
	elv_run([] {
		// 128 driver tags, 256 scheduler tags: four words of 64.
		kyber_disk d("ky6", 128);
		EXPECT_EQ(d.queue->nr_requests, 256u);
		EXPECT_EQ(d.queue->queue_hw_ctx[0]->sched_tags->bitmap_tags.sb.shift, 6u);
		EXPECT_EQ(d.kqd()->async_depth, 48u);
		std::vector<struct request *> held;
		for (;;) {
			// BLK_MQ_REQ_NOWAIT turns an exhausted share into an error. Without it the call would
			// sleep, since nobody gives a tag back during the loop.
			struct request *rq = blk_mq_alloc_request(d.queue, REQ_OP_WRITE, BLK_MQ_REQ_NOWAIT);
			if (IS_ERR(rq))
				break;
			EXPECT_LT(rq->internal_tag % 64, 48) << rq->internal_tag;
			held.push_back(rq);
		}
		EXPECT_EQ(held.size(), 4u * 48u);
		// Synchronous writes and reads take the rest.
		unsigned ops[] = {REQ_OP_WRITE | REQ_SYNC, REQ_OP_READ, REQ_OP_WRITE | REQ_FUA};
		for (unsigned op : ops) {
			struct request *rq = blk_mq_alloc_request(d.queue, op, BLK_MQ_REQ_NOWAIT);
			ASSERT_FALSE(IS_ERR(rq)) << op;
			held.push_back(rq);
		}
		for (struct request *rq : held)
			blk_mq_free_request(rq);
	});
}

TEST(Kyber, DataThroughTheSchedulerComesBackAsWritten)
{
	elv_run([] {
		// Uses mqdisk directly because kyber_disk stops the hardware queue, and these requests
		// have to reach the driver.
		mqdisk d({.name = "ky7", .sectors = 8192, .atomic_usage = true});
		sysfs_mount s;
		ASSERT_EQ(s.write(&d.queue->kobj, "scheduler", "kyber"), 5);
		std::vector<ended> ends(64);
		for (unsigned i = 0; i < 64; i++) {
			struct bio *w = data_bio(d, REQ_OP_WRITE, 8 * i, 8, &ends[i]);
			// Each 4096-byte block gets a value of its own, 7 to 70, so data that ended up at the
			// wrong sector would be noticed.
			memset(page_address(w->bi_io_vec[0].bv_page), (int)(i + 7), 4096);
			submit_bio(w);
		}
		ASSERT_TRUE(settle([&] {
			for (auto &e : ends)
				if (!e.calls)
					return false;
			return true;
		}));
		for (unsigned i = 0; i < 64; i++) {
			ended e;
			struct bio *r = data_bio(d, REQ_OP_READ, 8 * i, 8, &e);
			submit_bio_wait(r);
			unsigned char *p = (unsigned char *)page_address(r->bi_io_vec[0].bv_page);
			EXPECT_EQ(p[0], i + 7) << i;
			EXPECT_EQ(p[4095], i + 7) << i;
			bio_free_pages(r);
			bio_put(r);
		}
		// Every token came back.
		auto *kqd = (struct kyber_queue_data *)d.queue->elevator->elevator_data;
		for (unsigned dom = 0; dom < KYBER_NUM_DOMAINS; dom++)
			EXPECT_EQ(sbitmap_weight_busy(&kqd->domain_tokens[dom].sb), 0u) << dom;
	});
}

TEST(Kyber, TraceEventsOfTheKyberSystem)
{
	// Offsets follow the record's layout: the common header takes 8 bytes, then dev ends at 12,
	// domain at 28 and type at 36. The three one-byte fields end at 39, and samples is aligned up
	// to 40.
	struct {
		struct trace_event_call *call;
		const char *name, *type;
		int offset, size;
	} fields[] = {
		{&event_kyber_latency, "dev", "u32", 8, 4},          {&event_kyber_latency, "domain", "char[16]", 12, 16},
		{&event_kyber_latency, "type", "char[8]", 28, 8},    {&event_kyber_latency, "percentile", "u8", 36, 1},
		{&event_kyber_latency, "numerator", "u8", 37, 1},    {&event_kyber_latency, "denominator", "u8", 38, 1},
		{&event_kyber_latency, "samples", "unsigned int", 40, 4}, {&event_kyber_adjust, "dev", "u32", 8, 4},
		{&event_kyber_adjust, "domain", "char[16]", 12, 16}, {&event_kyber_adjust, "depth", "unsigned int", 28, 4},
		{&event_kyber_throttled, "dev", "u32", 8, 4},        {&event_kyber_throttled, "domain", "char[16]", 12, 16},
	};
	for (auto &f : fields) {
		// The table names the same event in several rows, and it may be registered already, so
		// both steps run only if they have not been done; defining the fields twice would list
		// them twice.
		if (!f.call->event.type)
			ASSERT_EQ(trace_event_raw_init(f.call), 0);
		if (list_empty(trace_get_fields(f.call)))
			ASSERT_EQ(f.call->class_->define_fields(f.call), 0);
		struct ftrace_event_field *field = event_field_find(f.call, f.name);
		ASSERT_NE(field, nullptr) << f.name;
		EXPECT_STREQ(field->type, f.type) << f.name;
		EXPECT_EQ(field->offset, f.offset) << f.name;
		EXPECT_EQ(field->size, f.size) << f.name;
	}
	for (struct trace_event_call *call : {&event_kyber_latency, &event_kyber_adjust, &event_kyber_throttled})
		EXPECT_STREQ(call->class_->system, "kyber");
	EXPECT_NE(strstr(event_kyber_latency.print_fmt, "\"%d,%d %s %s p%u %u/%u samples=%u\""), nullptr);
	EXPECT_NE(strstr(event_kyber_adjust.print_fmt, "\"%d,%d %s %u\""), nullptr);
	EXPECT_NE(strstr(event_kyber_throttled.print_fmt, "\"%d,%d %s\""), nullptr);
}
