// The road of a bio into a queue: the partition remap and the end checks (with the whole
// disk as a backstop for a partition reaching past it), flush and FUA on a queue without a
// write cache, unsupported operations, REQ_NOWAIT on a bio-based queue, the order in which
// a stacking driver's bios are served, the block_dump lines, nested plugs, entry into a
// power-management-only queue, and the accounting of submitted reads and writes.
#include "memdisk_fixture.h"

#include <atomic>
#include <ombri/delay.h>
#include <ombri/pid.h>

#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/vmstat.h>
#include <ombri/writeback.h>

using namespace block_test;

namespace {
// The array is static, so overlapping calls would write the same memory. The counters run on from
// earlier work, which is why callers compare two readings instead of testing one value.
unsigned long vm_event(enum vm_event_item item)
{
	static unsigned long v[NR_VM_EVENT_ITEMS];
	all_vm_events(v);
	return v[item];
}
} // namespace

// A bio aimed at partition 1 must come to the driver in whole-disk terms: sector 100 of a
// partition that starts at 2048 arrives as 2148, with partno 0.
TEST(Submit, PartitionRemapAndEndChecks)
{
	run([] {
		memdisk d({.name = "remap", .sectors = 8192});
		d.add_partition(1, 2048, 1000);

		ended e;
		submit_bio(data_bio(d, REQ_OP_READ, 100, 8, &e, 1));
		ASSERT_EQ(d.log.size(), 1u);
		EXPECT_EQ(d.log[0].sector, 2148u);
		EXPECT_EQ(d.log[0].partno, 0);
		EXPECT_EQ(e.calls, 1);
		EXPECT_EQ(e.status, BLK_STS_OK);

		// The last 8 sectors of the partition pass; one further fails.
		struct { u64 sector; blk_status_t status; } cases[] = {{992, BLK_STS_OK}, {993, BLK_STS_IOERR}, {995, BLK_STS_IOERR}};
		for (auto c : cases) {
			ended f;
			// Emptied for each case, so the size checked below is that of this one bio: 1 if it
			// was served, 0 if it was refused.
			d.log.clear();
			std::string log = captured([&] { submit_bio(data_bio(d, REQ_OP_READ, c.sector, 8, &f, 1)); });
			EXPECT_EQ(f.calls, 1) << c.sector;
			EXPECT_EQ(f.status, c.status) << c.sector;
			EXPECT_EQ(d.log.size(), c.status ? 0u : 1u) << c.sector;
			// The message speaks in the partition's own sectors: want is the end of the bio, 995 +
			// 8 = 1003, and limit is the partition's length, not its place on the disk.
			if (c.sector == 995) {
				EXPECT_EQ(count_of(log, "attempt to access beyond end of device\n"), 1u) << log;
				EXPECT_EQ(count_of(log, "remap1: rw=0, want=1003, limit=1000\n"), 1u) << log;
			}
		}
		drop_partitions(d);
	});
}

TEST(Submit, EmptyBiosAndEmptyDisksAreNeverBeyondTheEnd)
{
	run([] {
		// The write cache matters to the first case: an empty flush on a queue without one would
		// complete before the driver logs anything.
		memdisk d({.name = "edge", .sectors = 64, .write_cache = true});
		ended e;
		// 0 sectors far past the end: a flush with no data.
		submit_bio(empty_bio(d, REQ_OP_WRITE | REQ_PREFLUSH, 1000, 0, &e));
		EXPECT_EQ(e.status, BLK_STS_OK);
		EXPECT_EQ(d.log.size(), 1u);
		// The whole disk: the last sectors pass, one more does not.
		ended a, b;
		submit_bio(data_bio(d, REQ_OP_READ, 56, 8, &a));
		// 57 + 8 = 65, one sector more than the disk has, while the read before it ends at exactly
		// 64.
		std::string log = captured([&] { submit_bio(data_bio(d, REQ_OP_READ, 57, 8, &b)); });
		EXPECT_EQ(a.status, BLK_STS_OK);
		EXPECT_EQ(b.status, BLK_STS_IOERR);
		EXPECT_EQ(count_of(log, "edge: rw=0, want=65, limit=64\n"), 1u) << log;

		// A capacity of 0 switches the end check off: a read at sector 1048576 is served and
		// logged instead of refused.
		memdisk z({.name = "zerocap", .sectors = 0});
		ended c;
		submit_bio(data_bio(z, REQ_OP_READ, 1u << 20, 8, &c));
		EXPECT_EQ(c.status, BLK_STS_OK);
		EXPECT_EQ(z.log.size(), 1u);
	});
}

TEST(Submit, PartitionReachingPastItsDiskIsRefusedBeyondTheCapacity)
{
	run([] {
		// A slot filled by hand: 1000 sectors from 2048 on a disk of 2560.
		memdisk d({.name = "short", .sectors = 2560});
		d.add_partition(1, 2048, 1000);
		struct { u64 sector; blk_status_t status; } cases[] = {
			{504, BLK_STS_OK},     // ends at 2560: the disk's last sector
			{505, BLK_STS_IOERR},  // one past the disk, inside the partition
			{900, BLK_STS_IOERR},
		};
		// Only the first 512 of the partition's 1000 sectors lie on the disk. Sector 505 passes
		// the partition's own check, as 505 + 8 = 513 is below 1000, but after the remap it ends
		// at 2048 + 513 = 2561, past 2560, so the second check has to refuse it.
		for (auto c : cases) {
			ended e;
			d.log.clear();
			std::string log = captured([&] { submit_bio(data_bio(d, REQ_OP_WRITE, c.sector, 8, &e, 1)); });
			EXPECT_EQ(e.status, c.status) << c.sector;
			EXPECT_EQ(d.log.size(), c.status ? 0u : 1u) << c.sector;
			if (c.sector == 505)
				EXPECT_EQ(count_of(log, "attempt to access beyond end of device\n"), 1u) << log;
		}
		EXPECT_EQ(d.beyond_end, 0);
		drop_partitions(d);
	});
}

TEST(Submit, FlushAndFuaWithoutAWriteCache)
{
	run([] {
		memdisk d({.name = "nocache", .sectors = 64});
		ended e;
		submit_bio(empty_bio(d, REQ_OP_WRITE | REQ_FUA | REQ_PREFLUSH, 0, 0, &e));
		EXPECT_EQ(e.calls, 1);
		EXPECT_EQ(e.status, BLK_STS_OK);
		// With no cache to flush and no data to write, the bio completes successfully without the
		// driver being called.
		EXPECT_TRUE(d.log.empty());
		ended f;
		submit_bio(data_bio(d, REQ_OP_WRITE | REQ_FUA, 0, 8, &f));
		ASSERT_EQ(d.log.size(), 1u);
		// The write itself still has to reach the driver, only with both flags taken off.
		EXPECT_EQ(d.log[0].opf & (REQ_FUA | REQ_PREFLUSH), 0u);

		// The counterpart: a queue that declares both a write cache and FUA passes the flag
		// through unchanged.
		memdisk c({.name = "cache", .sectors = 64, .write_cache = true, .fua = true});
		ended g;
		submit_bio(data_bio(c, REQ_OP_WRITE | REQ_FUA, 0, 8, &g));
		ASSERT_EQ(c.log.size(), 1u);
		EXPECT_EQ(c.log[0].opf & REQ_FUA, REQ_FUA);
	});
}

TEST(Submit, RefusedBiosEndBeforeSubmitReturns)
{
	run([] {
		memdisk d({.name = "refuse", .sectors = 4096});
		d.add_partition(1, 100, 100);
		// Each entry builds its bio through a function, because the bio must be tied to the
		// completion record that the loop creates for that case.
		struct refusal {
			const char *what;
			std::function<struct bio *(ended *)> make;
			blk_status_t status;
		} cases[] = {
			{"discard without the flag", [&](ended *e) { return empty_bio(d, REQ_OP_DISCARD, 0, 8, e); }, BLK_STS_NOTSUPP},
			{"secure erase", [&](ended *e) { return empty_bio(d, REQ_OP_SECURE_ERASE, 0, 8, e); }, BLK_STS_NOTSUPP},
			{"write same", [&](ended *e) { return data_bio(d, REQ_OP_WRITE_SAME, 0, 1, e); }, BLK_STS_NOTSUPP},
			{"write zeroes", [&](ended *e) { return empty_bio(d, REQ_OP_WRITE_ZEROES, 0, 8, e); }, BLK_STS_NOTSUPP},
			{"zone reset", [&](ended *e) { return empty_bio(d, REQ_OP_ZONE_RESET, 0, 0, e); }, BLK_STS_NOTSUPP},
			{"zone reset all", [&](ended *e) { return empty_bio(d, REQ_OP_ZONE_RESET_ALL, 0, 0, e); }, BLK_STS_NOTSUPP},
			{"nowait", [&](ended *e) { return data_bio(d, REQ_OP_READ | REQ_NOWAIT, 0, 8, e); }, BLK_STS_AGAIN},
			{"missing partition", [&](ended *e) { return data_bio(d, REQ_OP_READ, 0, 8, e, 5); }, BLK_STS_IOERR},
			{"past the end", [&](ended *e) { return data_bio(d, REQ_OP_READ, 4090, 8, e); }, BLK_STS_IOERR},
		};
		for (auto &c : cases) {
			ended e;
			captured([&] { submit_bio(c.make(&e)); });
			// Read straight after submit_bio with no wait, so this also proves that the refusal
			// was completed inside the call, and just once.
			EXPECT_EQ(e.calls, 1) << c.what;
			EXPECT_EQ(e.status, c.status) << c.what;
			EXPECT_EQ(blk_status_to_errno(e.status), c.status == BLK_STS_NOTSUPP ? -EOPNOTSUPP
								: c.status == BLK_STS_AGAIN ? -EAGAIN : -EIO) << c.what;
		}
		// The log is not cleared between the cases, so one check covers them all: no refused bio
		// reached the driver.
		EXPECT_TRUE(d.log.empty());

		// A bio for no disk at all.
		ended none;
		// Built against a real disk and then stripped of it, so the missing disk is the only thing
		// wrong with the bio.
		struct bio *orphan = empty_bio(d, REQ_OP_WRITE, 0, 8, &none);
		orphan->bi_disk = nullptr;
		std::string log = captured([&] { submit_bio(orphan); });
		EXPECT_EQ(none.status, BLK_STS_IOERR);
		EXPECT_EQ(count_of(log, "generic_make_request: Trying to access nonexistent block-device ? (0)\n"), 1u)
			<< log;

		// With the flag the discard reaches the driver.
		blk_queue_flag_set(QUEUE_FLAG_DISCARD, d.queue);
		ended e;
		submit_bio(empty_bio(d, REQ_OP_DISCARD, 0, 8, &e));
		EXPECT_EQ(e.status, BLK_STS_OK);
		EXPECT_EQ(d.log.size(), 1u);
		drop_partitions(d);
	});
}

TEST(Submit, StackedBiosRunLowerFirstThenSameThenOlder)
{
	run([] {
		std::vector<std::string> order;
		// The record is shared by all the disks and points at a local vector, so it must be reset
		// to null before this function returns.
		memdisk::order = &order;
		// The bios in this test are empty flushes, which get as far as a driver only on a queue
		// with a write cache.
		memdisk low1({.name = "lowa", .write_cache = true}), low2({.name = "lowb", .write_cache = true}),
			top({.name = "top", .write_cache = true});
		int calls = 0;
		top.on_bio = [&](struct bio *bio) {
			// The bio that top sends to itself comes back through this hook; without the count it
			// would queue another set each time and never end.
			if (calls++ == 0) {
				// Queued while inside: one to itself, one to each lower disk.
				submit_bio(empty_bio(top, REQ_OP_WRITE | REQ_PREFLUSH, 7, 0, nullptr));
				submit_bio(empty_bio(low1, REQ_OP_WRITE | REQ_PREFLUSH, 1, 0, nullptr));
				submit_bio(empty_bio(low2, REQ_OP_WRITE | REQ_PREFLUSH, 2, 0, nullptr));
			}
			// Served after the nested submits, yet top@3 comes before lowa@1 in the expected
			// order: a submit made inside a driver only queues the bio until that driver returns.
			top.serve(bio);
		};
		// An outer driver whose one bio queues the top disk's bio and then an older one.
		memdisk outer({.name = "outer", .write_cache = true});
		outer.on_bio = [&](struct bio *bio) {
			submit_bio(empty_bio(top, REQ_OP_WRITE | REQ_PREFLUSH, 3, 0, nullptr));
			submit_bio(empty_bio(low1, REQ_OP_WRITE | REQ_PREFLUSH, 9, 0, nullptr));
			outer.serve(bio);
		};
		ended e;
		submit_bio(empty_bio(outer, REQ_OP_WRITE | REQ_PREFLUSH, 0, 0, &e));
		memdisk::order = nullptr;
		// outer@0 leaves top@3 and lowa@9 waiting. top@3 runs next and adds top@7, lowa@1 and
		// lowb@2. The bios for lower disks go first, then the one for the same queue, and lowa@9,
		// which was already waiting, goes last.
		std::vector<std::string> want = {"outer@0", "top@3", "lowa@1", "lowb@2", "top@7", "lowa@9"};
		EXPECT_EQ(order, want);
	});
}

TEST(Submit, BlockDumpLogsDataBiosOnly)
{
	run([] {
		memdisk d({.name = "dump", .sectors = 64});
		// Without the flag the discard would be refused, and its absence from the log would say
		// nothing about block_dump.
		blk_queue_flag_set(QUEUE_FLAG_DISCARD, d.queue);
		block_dump = 1;
		int saved_level = console_loglevel;
		console_loglevel = 8; // the lines are debug-level
		std::string log = captured([&] {
			submit_bio(data_bio(d, REQ_OP_WRITE, 8, 8, nullptr));
			submit_bio(data_bio(d, REQ_OP_READ, 16, 16, nullptr));
			submit_bio(empty_bio(d, REQ_OP_DISCARD, 0, 8, nullptr));
		});
		block_dump = 0;
		std::string me = std::string(current->comm) + "(" + std::to_string(task_pid_nr(current)) + "): ";
		EXPECT_EQ(count_of(log, me + "WRITE block 8 on dump (8 sectors)\n"), 1u) << log;
		EXPECT_EQ(count_of(log, me + "READ block 16 on dump (16 sectors)\n"), 1u) << log;
		EXPECT_EQ(count_of(log, " block "), 2u) << log;
		// The console level is still raised here, so the silence comes from block_dump being off.
		log = captured([&] { submit_bio(data_bio(d, REQ_OP_WRITE, 8, 8, nullptr)); });
		EXPECT_EQ(count_of(log, " block "), 0u) << log;
		console_loglevel = saved_level;
	});
}

TEST(Submit, ReadsAndWritesAreCountedAtSubmission)
{
	run([] {
		memdisk d({.name = "count", .sectors = 64});
		unsigned long in0 = vm_event(PGPGIN), out0 = vm_event(PGPGOUT);
		u64 rb0 = current->ioac.read_bytes;
		submit_bio(data_bio(d, REQ_OP_READ, 0, 16, nullptr));
		submit_bio(data_bio(d, REQ_OP_WRITE, 0, 24, nullptr));
		EXPECT_EQ(vm_event(PGPGIN) - in0, 16u);
		EXPECT_EQ(vm_event(PGPGOUT) - out0, 24u);
		// Only the read counts here: 16 sectors of 512 bytes are 8192, and the 24 written sectors
		// add nothing.
		EXPECT_EQ(current->ioac.read_bytes - rb0, 8192u);
	});
}

namespace {
// cb has to stay the first field: blk_check_plugged hands back a pointer to it, and the casts as
// well as the kfree in the callback rely on both having the same address.
struct plug_cb_record {
	struct blk_plug_cb cb;
	int *runs;
	bool *from_schedule;
};
} // namespace

TEST(Submit, NestedPlugsFoldIntoTheOuter)
{
	run([] {
		int runs = 0;
		// Starts as true so that the false expected at the end can only come from the callback.
		bool from_schedule = true;
		struct blk_plug outer, inner;
		blk_start_plug(&outer);
		blk_start_plug(&inner);
		EXPECT_EQ(current->plug, &outer);
		auto *r = (plug_cb_record *)blk_check_plugged(
			[](struct blk_plug_cb *cb, bool fs) {
				auto *rec = (plug_cb_record *)cb;
				(*rec->runs)++;
				*rec->from_schedule = fs;
				kfree(cb);
			},
			&runs, sizeof(plug_cb_record));
		ASSERT_NE(r, nullptr);
		// The callback is a lambda without a name, and the record is freed when the outer plug
		// finishes, so the pointer is kept for the later lookups.
		blk_plug_cb_fn fn = r->cb.callback;
		r->runs = &runs;
		r->from_schedule = &from_schedule;
		// The same callback and data find the same entry.
		EXPECT_EQ((void *)blk_check_plugged(fn, &runs, sizeof(plug_cb_record)), (void *)r);
		// Finishing the inner plug must not run the callback, since the entry was put on the outer
		// one.
		blk_finish_plug(&inner);
		EXPECT_EQ(runs, 0);
		EXPECT_EQ(current->plug, &outer);
		blk_finish_plug(&outer);
		EXPECT_EQ(runs, 1);
		EXPECT_FALSE(from_schedule);
		EXPECT_EQ(current->plug, nullptr);
		// With no plug active there is nothing to attach to, so the caller gets null.
		EXPECT_EQ(blk_check_plugged(fn, &runs, sizeof(plug_cb_record)), nullptr);
	});
}

TEST(Submit, PowerManagementOnlyQueueLetsOnlyPreemptIn)
{
	run([] {
		struct request_queue *q = blk_alloc_queue(GFP_KERNEL);
		blk_set_pm_only(q);
		EXPECT_EQ(blk_queue_enter(q, BLK_MQ_REQ_PREEMPT), 0);
		// Gives back the reference taken by the successful entry; one left over would make the
		// cleanup below wait for it.
		blk_queue_exit(q);
		EXPECT_EQ(blk_queue_enter(q, BLK_MQ_REQ_NOWAIT), -EBUSY);

		std::atomic<int> entered{0};
		sim_task t;
		t.start(2, [&] {
			// With no flags the entry sleeps instead of failing, so it needs a task of its own;
			// here it would block the very code that has to clear the state.
			EXPECT_EQ(blk_queue_enter(q, 0), 0);
			entered = 1;
			blk_queue_exit(q);
		});
		settle();
		EXPECT_EQ(entered.load(), 0);
		blk_clear_pm_only(q);
		EXPECT_TRUE(t.finish());
		EXPECT_EQ(entered.load(), 1);

		// A dying queue turns every entry away.
		blk_set_queue_dying(q);
		EXPECT_EQ(blk_queue_enter(q, 0), -ENODEV);
		blk_cleanup_queue(q);
		// Lets work that the teardown may have scheduled run before the test ends.
		flush_scheduled_work();
	});
}
