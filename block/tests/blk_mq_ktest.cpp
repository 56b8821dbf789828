// The multi-queue engine on the real machine with four CPUs: a memory driver with four
// hardware queues, one per CPU; four tasks, one per CPU, write and read back 4 KiB blocks
// at random offsets of their share of a 64 MiB disk; then requests waiting on CPU 2's
// software queue while CPU 2 goes offline finish from another CPU with their data intact.
// The disk's "mq" directory lists one CPU per context, also after the number of hardware
// queues went down to two and back; a driver that never completes has
// its time-out called once "io_timeout" has passed.
#include "../../fs/tests/kernel_mount.h"

#include "mq_memdisk_ktest.h"

#include <ombri/bio.h>
#include <ombri/blk-mq.h>
#include <ombri/completion.h>
#include <ombri/cpu.h>
#include <ombri/genhd.h>
#include <ombri/kthread.h>
#include <ombri/ktest.h>
#include <ombri/memblock.h>
#include <ombri/page_alloc.h>
#include <ombri/prandom.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/vmalloc.h>

namespace {

constexpr u64 kDiskBytes = 64ULL << 20;
// 16384 blocks, so each of the four tasks gets 4096 of them, or 16 MiB.
constexpr u64 kBlocks = kDiskBytes / 4096;

// One instance serves several cases and none of them takes it down, so the stored data and the
// counters carry over from case to case.
struct mq_mem {
	struct blk_mq_tag_set set;
	struct request_queue *queue;
	struct gendisk *disk;
	char *store;
	// Requests handed to the driver, by the CPU that ran queue_rq, which need not be the CPU that
	// completes them.
	atomic_t served_on[4];
};
mq_mem mem;

// The copy is done on the spot, so the request completes before this returns. It has to be started
// first, as the engine expects a completed request to be in flight, and must not be touched after
// the completion, which may free it.
blk_status_t mem_queue_rq(struct blk_mq_hw_ctx *, const struct blk_mq_queue_data *bd)
{
	struct request *rq = bd->rq;
	blk_mq_start_request(rq);
	mq_memdisk_copy(mem.store, rq);
	unsigned cpu = raw_smp_processor_id();
	// The array has four places; a request served on a higher CPU is still done but not counted.
	if (cpu < 4)
		atomic_inc(&mem.served_on[cpu]);
	blk_mq_complete_request(rq);
	return BLK_STS_OK;
}

void mem_complete(struct request *rq) { blk_mq_end_request(rq, BLK_STS_OK); }

const struct blk_mq_ops mem_ops = {.queue_rq = mem_queue_rq, .complete = mem_complete};
const struct block_device_operations mem_fops = {};

bool mem_up(struct ktest *t) { return mq_memdisk_up(t, mem, &mem_ops, &mem_fops, "mqmem", 4, 32, kDiskBytes); }

// Wraps modulo 256. Block 1 starts with 7, 8, 9 and block 2 with 14, 15, 16 in round 0, so data
// that landed one block off does not match.
unsigned char pattern(u64 block, unsigned i, unsigned round) { return (unsigned char)(block * 7 + i + round * 31); }

// The share is the blocks from first up to first + count. The task alone writes mismatches, and
// the starter reads it after done, so no lock is needed.
struct rw_job {
	u64 first, count;
	unsigned seed;
	int mismatches;
	struct completion done;
};


int submit_page(struct page *page, u64 block, bool write)
{
	struct bio *bio = bio_alloc(GFP_KERNEL, 1);
	bio->bi_disk = mem.disk;
	bio_associate_blkg(bio);
	// Sectors are 512 bytes, eight to a 4 KiB block: block 3 starts at sector 24.
	bio->bi_iter.bi_sector = block * 8;
	bio->bi_opf = write ? REQ_OP_WRITE : REQ_OP_READ;
	bio_add_page(bio, page, PAGE_SIZE, 0);
	int ret = submit_bio_wait(bio);
	// Waiting for the bio does not release it, so the submitter's reference is dropped here, after
	// the result was taken.
	bio_put(bio);
	return ret;
}

int rw_fn(void *arg)
{
	rw_job *job = (rw_job *)arg;
	struct rnd_state st;
	// A generator of its own for each task makes its order repeatable whatever the other tasks do.
	prandom_seed_state(&st, job->seed);
	struct page *page = alloc_page(GFP_KERNEL);
	unsigned char *p = (unsigned char *)page_address(page);
	u64 *order = (u64 *)vmalloc(job->count * sizeof(u64));
	for (u64 i = 0; i < job->count; i++)
		order[i] = job->first + i;
	// Every block once, in a random order; then read back in another.
	for (int pass = 0; pass < 2; pass++) {
		// A Fisher-Yates shuffle: place i is swapped with a random place from 0 to i. The count
		// must be at least 1, as count - 1 is unsigned and would wrap at 0. The second pass
		// shuffles the first order further with the same generator.
		for (u64 i = job->count - 1; i > 0; i--) {
			u64 j = prandom_u32_state(&st) % (i + 1);
			u64 tmp = order[i];
			order[i] = order[j];
			order[j] = tmp;
		}
		for (u64 i = 0; i < job->count; i++) {
			u64 blk = order[i];
			// One page serves all transfers. Filling it with 0xee before a read keeps a read that
			// moves no data from passing on what the page held before.
			if (pass == 0)
				for (unsigned k = 0; k < PAGE_SIZE; k++)
					p[k] = pattern(blk, k, 0);
			else
				memset(p, 0xee, PAGE_SIZE);
			if (submit_page(page, blk, pass == 0)) {
				job->mismatches++;
				continue;
			}
			if (pass == 1)
				for (unsigned k = 0; k < PAGE_SIZE; k++)
					if (p[k] != pattern(blk, k, 0)) {
						job->mismatches++;
						// A bad block counts once, however many of its bytes differ, just as a
						// failed transfer does.
						break;
					}
		}
	}
	vfree(order);
	__free_page(page);
	// The last use of the job: it lives on the stack of the waiting case, which may return as soon
	// as all four have completed.
	complete(&job->done);
	return 0;
}

void four_tasks_get_their_data_back(struct ktest *t)
{
	if (!mem_up(t))
		return;
	rw_job jobs[4];
	for (unsigned cpu = 0; cpu < 4; cpu++) {
		// The shares do not overlap, CPU 1 having blocks 4096 to 8191, so no task can overwrite
		// what another will check.
		jobs[cpu].first = cpu * (kBlocks / 4);
		jobs[cpu].count = kBlocks / 4;
		jobs[cpu].seed = 101 + cpu;
		jobs[cpu].mismatches = 0;
		init_completion(&jobs[cpu].done);
		struct task_struct *task = kthread_create_on_cpu(rw_fn, &jobs[cpu], cpu, "mqrw/%u");
		KTEST_EXPECT(t, !IS_ERR(task));
		wake_up_process(task);
	}
	for (unsigned cpu = 0; cpu < 4; cpu++) {
		wait_for_completion(&jobs[cpu].done);
		KTEST_EXPECT_EQ(t, jobs[cpu].mismatches, 0);
	}
	// An earlier case took the disk down to two queues and back; the per-CPU counts below are
	// meant for four.
	KTEST_EXPECT_EQ(t, mem.queue->nr_hw_queues, 4u);
	for (unsigned cpu = 0; cpu < 4; cpu++)
		KTEST_EXPECT(t, atomic_read(&mem.served_on[cpu]) > 0);
}

struct async_io {
	struct page *page;
	u64 block;
	atomic_t *left;
	struct completion *all;
	blk_status_t status;
};

void async_end(struct bio *bio)
{
	struct async_io *io = (struct async_io *)bio->bi_private;
	// The status is copied out before the put, which may free the bio.
	io->status = bio->bi_status;
	bio_put(bio);
	// Bios may end on different CPUs; the atomic count lets exactly one of them, the last, wake
	// the waiter.
	if (atomic_dec_and_test(io->left))
		complete(io->all);
}

struct offline_job {
	struct async_io io[8];
	struct completion queued;
};

// Runs pinned to CPU 2 so that the requests enter that CPU's software queue. With the context
// stopped, submit_bio returns with the request parked there, and queued tells the case that all
// eight are in.
int queue_on_cpu2(void *arg)
{
	offline_job *job = (offline_job *)arg;
	for (auto &io : job->io) {
		struct bio *bio = bio_alloc(GFP_KERNEL, 1);
		bio->bi_disk = mem.disk;
		bio_associate_blkg(bio);
		bio->bi_iter.bi_sector = io.block * 8;
		bio->bi_opf = REQ_OP_WRITE;
		bio_add_page(bio, io.page, PAGE_SIZE, 0);
		bio->bi_private = &io;
		bio->bi_end_io = async_end;
		submit_bio(bio);
	}
	complete(&job->queued);
	return 0;
}

void requests_of_an_offline_cpu_finish_elsewhere(struct ktest *t)
{
	if (!mem_up(t))
		return;
	struct blk_mq_hw_ctx *hctx = per_cpu_ptr(mem.queue->queue_ctx, 2)->hctxs[HCTX_TYPE_DEFAULT];
	static offline_job job;
	atomic_t left;
	struct completion all;
	atomic_set(&left, 8);
	init_completion(&all);
	init_completion(&job.queued);
	for (unsigned i = 0; i < 8; i++) {
		job.io[i].page = alloc_page(GFP_KERNEL);
		// Blocks 9000, 9003, 9006 and so on: the gaps keep neighbours from being merged, so eight
		// separate requests wait in the queue.
		job.io[i].block = 9000 + i * 3;
		job.io[i].left = &left;
		job.io[i].all = &all;
		// Not BLK_STS_OK, so a bio whose end function never ran cannot pass for a success.
		job.io[i].status = 0xff;
		memset(page_address(job.io[i].page), 0x40 + i, PAGE_SIZE);
	}
	// Held in CPU 2's software queue: its context does not run until started again.
	blk_mq_stop_hw_queue(hctx);
	struct task_struct *task = kthread_create_on_cpu(queue_on_cpu2, &job, 2, "mqoff/%u");
	wake_up_process(task);
	wait_for_completion(&job.queued);
	KTEST_EXPECT_EQ(t, atomic_read(&left), 8);
	struct blk_mq_ctx *ctx2 = per_cpu_ptr(mem.queue->queue_ctx, 2);
	KTEST_EXPECT(t, !list_empty_careful(&ctx2->rq_lists[hctx->type]));
	// The context must still be stopped here, or the requests would be served before there was
	// anything to move. Going offline empties the CPU's software queue into the dispatch list of
	// the hardware context, as the next two checks show.
	KTEST_EXPECT_EQ(t, cpu_down(2), 0);
	KTEST_EXPECT(t, list_empty_careful(&ctx2->rq_lists[hctx->type]));
	KTEST_EXPECT(t, !list_empty_careful(&hctx->dispatch));
	// Clears the stopped state and runs the context; with CPU 2 offline another CPU has to serve
	// the dispatch list.
	blk_mq_start_hw_queue(hctx);
	wait_for_completion(&all);
	for (unsigned i = 0; i < 8; i++) {
		KTEST_EXPECT_EQ(t, job.io[i].status, BLK_STS_OK);
		// Looks straight into the driver's memory, so the check does not depend on a read through
		// the queue under test.
		const unsigned char *p = (const unsigned char *)mem.store + job.io[i].block * 4096;
		bool same = true;
		for (unsigned k = 0; k < PAGE_SIZE; k++)
			same &= p[k] == (unsigned char)(0x40 + i);
		KTEST_EXPECT(t, same);
		__free_page(job.io[i].page);
	}
	// Brings the machine back to four CPUs for the cases that follow.
	KTEST_EXPECT_EQ(t, cpu_up(2), 0);
}

void contexts_list_their_cpus(struct ktest *t)
{
	if (!mem_up(t))
		return;
	kernel_mount sys("sysfs");
	char path[64], buf[64];
	for (unsigned i = 0; i < 4; i++) {
		snprintf(path, sizeof(path), "block/mqmem0/mq/%u/cpu_list", i);
		long n = sys.read(path, buf, sizeof(buf) - 1);
		KTEST_EXPECT_EQ(t, n, 2L);
		// A failed read returns a negative number, which must not be used as an index; the buffer
		// then becomes an empty string and the comparison fails.
		buf[n > 0 ? n : 0] = 0;
		KTEST_EXPECT(t, buf[0] == (char)('0' + i) && buf[1] == '\n');
		snprintf(path, sizeof(path), "block/mqmem0/mq/%u/cpu%u", i, i);
		// The error is the proof: -EISDIR says that the entry exists and is a directory, where a
		// missing one would give -ENOENT.
		KTEST_EXPECT_EQ(t, sys.read(path, buf, sizeof(buf)), -EISDIR);
		snprintf(path, sizeof(path), "block/mqmem0/mq/%u/nr_tags", i);
		n = sys.read(path, buf, sizeof(buf) - 1);
		buf[n > 0 ? n : 0] = 0;
		KTEST_EXPECT(t, !strcmp(buf, "32\n"));
	}
	// The memory driver has no time-out operation, so no "io_timeout" either.
	KTEST_EXPECT_EQ(t, sys.read("block/mqmem0/queue/io_timeout", buf, sizeof(buf)), -ENOENT);

	// Two queues for a while: the contexts' directories follow, and come back.
	struct {
		unsigned nr_hw_queues;
		// What cpu_list must hold for each context. With two queues the CPUs are dealt out in
		// turn, 0 and 2 to the first, 1 and 3 to the second; nullptr stands for a directory that
		// must be gone.
		const char *lists[4];
	} steps[] = {
		{2, {"0, 2\n", "1, 3\n", nullptr, nullptr}},
		{4, {"0\n", "1\n", "2\n", "3\n"}},
	};
	for (auto &step : steps) {
		// The last step goes back to four queues, which four_tasks_get_their_data_back relies on.
		blk_mq_update_nr_hw_queues(&mem.set, (int)step.nr_hw_queues);
		KTEST_EXPECT_EQ(t, mem.queue->nr_hw_queues, step.nr_hw_queues);
		for (unsigned i = 0; i < 4; i++) {
			snprintf(path, sizeof(path), "block/mqmem0/mq/%u/cpu_list", i);
			memset(buf, 0, sizeof(buf));
			long n = sys.read(path, buf, sizeof(buf) - 1);
			if (step.lists[i])
				KTEST_EXPECT(t, n > 0 && !strcmp(buf, step.lists[i]));
			else
				KTEST_EXPECT_EQ(t, n, (long)-ENOENT);
		}
	}
}

/* A driver that never completes: its time-out operation ends the request as timed out. */
struct hang_dev {
	struct blk_mq_tag_set set;
	struct request_queue *queue;
	struct gendisk *disk;
	atomic_t timeouts;
	unsigned long started, timed_out;
};
hang_dev hang;

blk_status_t hang_queue_rq(struct blk_mq_hw_ctx *, const struct blk_mq_queue_data *bd)
{
	// Starting the request sets its deadline and arms the queue's timer; without it, no time-out
	// would ever come for a request the driver just keeps.
	blk_mq_start_request(bd->rq);
	hang.started = jiffies;
	return BLK_STS_OK;
}

enum blk_eh_timer_return hang_timeout(struct request *rq, bool)
{
	// Stamped before the request is ended, since ending it wakes the case that reads the stamp.
	// BLK_EH_DONE then tells the engine that the request is dealt with and must not be armed
	// again.
	hang.timed_out = jiffies;
	atomic_inc(&hang.timeouts);
	blk_mq_end_request(rq, BLK_STS_TIMEOUT);
	return BLK_EH_DONE;
}

const struct blk_mq_ops hang_ops = {.queue_rq = hang_queue_rq, .timeout = hang_timeout};

void a_request_never_completed_times_out(struct ktest *t)
{
	hang.set.ops = &hang_ops;
	hang.set.nr_hw_queues = 1;
	hang.set.queue_depth = 4;
	hang.set.numa_node = NUMA_NO_NODE;
	KTEST_EXPECT_EQ(t, blk_mq_alloc_tag_set(&hang.set), 0);
	hang.queue = blk_mq_init_queue(&hang.set);
	KTEST_EXPECT(t, !IS_ERR(hang.queue));
	if (IS_ERR(hang.queue))
		return;
	hang.disk = alloc_disk(1);
	// Major 0 asks for any free number, and the one chosen is returned.
	hang.disk->major = register_blkdev(0, "mqhang");
	hang.disk->first_minor = 0;
	hang.disk->fops = &mem_fops;
	hang.disk->queue = hang.queue;
	snprintf(hang.disk->disk_name, DISK_NAME_LEN, "mqhang0");
	set_capacity(hang.disk, 2048);
	add_disk(hang.disk);

	kernel_mount sys("sysfs");
	char buf[32] = {};
	long n = sys.read("block/mqhang0/queue/io_timeout", buf, sizeof(buf) - 1);
	KTEST_EXPECT_EQ(t, n, 6L);
	KTEST_EXPECT(t, !strcmp(buf, "30000\n"));
	// The file takes milliseconds and refuses zero. The value written next, 1000, has to be in
	// place before the read is submitted, as a request takes its time-out from the queue when it
	// starts.
	KTEST_EXPECT_EQ(t, sys.write("block/mqhang0/queue/io_timeout", "0", 1), -EINVAL);
	KTEST_EXPECT_EQ(t, sys.write("block/mqhang0/queue/io_timeout", "1000", 4), 4L);
	memset(buf, 0, sizeof(buf));
	sys.read("block/mqhang0/queue/io_timeout", buf, sizeof(buf) - 1);
	KTEST_EXPECT(t, !strcmp(buf, "1000\n"));

	struct page *page = alloc_page(GFP_KERNEL);
	struct bio *bio = bio_alloc(GFP_KERNEL, 1);
	bio->bi_disk = hang.disk;
	bio_associate_blkg(bio);
	bio->bi_iter.bi_sector = 8;
	bio->bi_opf = REQ_OP_READ;
	bio_add_page(bio, page, PAGE_SIZE, 0);
	int ret = submit_bio_wait(bio);
	bio_put(bio);
	__free_page(page);
	KTEST_EXPECT_EQ(t, ret, -ETIMEDOUT);
	KTEST_EXPECT_EQ(t, atomic_read(&hang.timeouts), 1);
	// One second of deadline, and the queue's timer on the next whole second after it
	// (with room for a loaded machine; the 30 s default would be far off).
	long waited_ms = (long)jiffies_to_msecs(hang.timed_out - hang.started);
	KTEST_EXPECT(t, waited_ms >= 1000 && waited_ms <= 3000);
	printk(KERN_INFO "blk_mq: timed out after %ld ms\n", waited_ms);
}

struct plain_read {
	struct completion done;
	int status;
};

// The submitting task does not wait, so this function owns the page and the bio and frees both.
// The status and the page pointer are read before the put, and the completion comes last.
void plain_read_end(struct bio *bio)
{
	auto *r = (plain_read *)bio->bi_private;
	r->status = blk_status_to_errno(bio->bi_status);
	__free_page(bio->bi_io_vec[0].bv_page);
	bio_put(bio);
	complete(&r->done);
}

// A read of block 1 as read-ahead would send it: no sync flag, so that its request
// shows as a plain "R".
int read_block_1(void *arg)
{
	auto *r = (plain_read *)arg;
	struct page *page = alloc_page(GFP_KERNEL);
	struct bio *bio = bio_alloc(GFP_KERNEL, 1);
	bio->bi_disk = mem.disk;
	bio_associate_blkg(bio);
	bio->bi_iter.bi_sector = 8;
	bio->bi_opf = REQ_OP_READ;
	bio_add_page(bio, page, PAGE_SIZE, 0);
	bio->bi_private = r;
	bio->bi_end_io = plain_read_end;
	// Waiting with submit_bio_wait would add the sync flag and change the letters in the trace;
	// here the task may even exit before the read is done.
	submit_bio(bio);
	return 0;
}

// What a user's tools see of the issue event in tracefs: its field layout in "format",
// and the line a 4 KiB read at sector 8 by a task named ktest prints in "trace".
void issue_event_in_tracefs(struct ktest *t)
{
	if (!mem_up(t))
		return;
	kernel_mount tr("tracefs");
	KTEST_EXPECT(t, tr.mnt);
	if (!tr.mnt)
		return;
	// Static because 16 KiB is too much for a kernel stack.
	static char buf[16384];
	KTEST_EXPECT(t, tr.read("events/block/block_rq_issue/format", buf, sizeof(buf)) > 0);
	// Tools find the fields by these offsets. The 4-byte dev at 8 ends at 12, and the 8-byte
	// sector needs an aligned place, so it starts at 16 after four bytes of padding.
	static const char *const fields[] = {
		"\tfield:dev_t dev;\toffset:8;\tsize:4;",
		"\tfield:sector_t sector;\toffset:16;\tsize:8;",
		"\tfield:unsigned int nr_sector;\toffset:24;\tsize:4;",
		"\tfield:unsigned int bytes;\toffset:28;\tsize:4;",
		"\tfield:char rwbs[8];\toffset:32;\tsize:8;",
		"\tfield:char comm[16];\toffset:40;\tsize:16;",
		"\tfield:__data_loc char[] cmd;\toffset:56;\tsize:4;",
	};
	for (const char *f : fields)
		if (!strstr(buf, f)) {
			// The + 1 skips the leading tab in the message.
			printk(KERN_ERR "blk_mq: no \"%s\" in the format:\n%s\n", f + 1, buf);
			KTEST_EXPECT(t, false);
		}
	KTEST_EXPECT_EQ(t, tr.write("events/block/block_rq_issue/enable", "1", 1), 1L);
	// Static, because the end function writes to it even if the wait below gives up and the case
	// returns first.
	static plain_read r;
	init_completion(&r.done);
	r.status = -EINPROGRESS;
	// The event records the name of the task that issues the request, so the read gets a thread
	// whose name is known.
	struct task_struct *task = kthread_create(read_block_1, &r, "ktest");
	KTEST_EXPECT(t, !IS_ERR(task));
	if (IS_ERR(task))
		return;
	wake_up_process(task);
	KTEST_EXPECT(t, wait_for_completion_timeout(&r.done, 30 * HZ) > 0);
	KTEST_EXPECT_EQ(t, tr.write("events/block/block_rq_issue/enable", "0", 1), 1L);
	KTEST_EXPECT_EQ(t, r.status, 0);
	char want[64];
	// Device, letters, bytes, an empty command, then start sector and length: block 1 is sector 8,
	// and its 4096 bytes are 8 sectors.
	snprintf(want, sizeof(want), "%d,%d R 4096 () 8 + 8 [ktest]\n", mem.disk->major, mem.disk->first_minor);
	KTEST_EXPECT(t, tr.read("trace", buf, sizeof(buf)) > 0);
	if (!strstr(buf, want)) {
		printk(KERN_ERR "blk_mq: no \"%s\" in the trace:\n%s\n", want, buf);
		KTEST_EXPECT(t, false);
	}
}

// Run in this order, up to the empty entry that ends the table.
const struct ktest_case blk_mq_cases[] = {
	KTEST_CASE(contexts_list_their_cpus),
	KTEST_CASE(a_request_never_completed_times_out),
	KTEST_CASE(four_tasks_get_their_data_back),
	KTEST_CASE(requests_of_an_offline_cpu_finish_elsewhere),
	KTEST_CASE(issue_event_in_tracefs),
	{},
};
KTEST_SUITE(blk_mq, blk_mq_cases);

} // namespace
