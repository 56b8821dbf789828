// I/O schedulers on the real machine with four CPUs: a memory driver with one hardware
// queue starts with mq-deadline; four tasks, one per CPU, write and read back 4 KiB blocks
// at random offsets of their share of the disk while another task switches the
// "scheduler" attribute between kyber, none and mq-deadline. Every block comes back as
// written, every request the driver took completes once, and after each switch the
// "iosched" directory and nr_requests are those of the scheduler just chosen.
#include "../../fs/tests/kernel_mount.h"

#include "mq_memdisk_ktest.h"

#include <ombri/bio.h>
#include <ombri/blk-mq.h>
#include <ombri/completion.h>
#include <ombri/elevator.h>
#include <ombri/genhd.h>
#include <ombri/delay.h>
#include <ombri/kstrtox.h>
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

// 16 MiB in 4 KiB blocks makes kBlocks 4096, so each of the four tasks owns 1024 of them.
constexpr u64 kDiskBytes = 16ULL << 20;
constexpr u64 kBlocks = kDiskBytes / 4096;
constexpr unsigned kDepth = 32;

// State shared by the driver callbacks, the bio end handler and the tasks. The one instance has
// static storage, so every counter starts at zero and stop at false.
struct sched_mem {
	struct blk_mq_tag_set set;
	struct request_queue *queue;
	struct gendisk *disk;
	char *store;
	atomic_t taken, completed;
	atomic_t bios_ended, bios_twice;
	bool stop;
};
sched_mem mem;

// The copy is done here, during dispatch. taken is raised before the request is completed, so a
// completion is never counted ahead of its own dispatch.
blk_status_t sched_queue_rq(struct blk_mq_hw_ctx *, const struct blk_mq_queue_data *bd)
{
	struct request *rq = bd->rq;
	blk_mq_start_request(rq);
	mq_memdisk_copy(mem.store, rq);
	atomic_inc(&mem.taken);
	blk_mq_complete_request(rq);
	return BLK_STS_OK;
}

void sched_complete(struct request *rq)
{
	// Counted before the request ends, because ending it wakes the submitter. Once all tasks have
	// finished, completed therefore holds every request they waited for.
	atomic_inc(&mem.completed);
	blk_mq_end_request(rq, BLK_STS_OK);
}

const struct blk_mq_ops sched_ops = {.queue_rq = sched_queue_rq, .complete = sched_complete};
const struct block_device_operations sched_fops = {};

// The single hardware queue is what makes mq-deadline the starting scheduler. kDepth is the
// driver's tag depth, against which nr_requests is checked later.
bool mem_up(struct ktest *t) { return mq_memdisk_up(t, mem, &sched_ops, &sched_fops, "mqsched", 1, kDepth, kDiskBytes); }

// Sums are cut to a byte: block 1, round 1 starts at 13 + 29 = 42 and round 2 at 71. Data left
// from the previous round or belonging to the neighbouring block thus differs in every byte.
unsigned char pattern(u64 block, unsigned i, unsigned round) { return (unsigned char)(block * 13 + i + round * 29); }

// Lives on the stack of submit_page for the length of one bio.
struct ended_once {
	struct completion done;
	atomic_t ends;
};

void count_end(struct bio *bio)
{
	ended_once *e = (ended_once *)bio->bi_private;
	if (atomic_inc_return(&e->ends) != 1)
		atomic_inc(&mem.bios_twice);
	atomic_inc(&mem.bios_ended);
	// This must stay last: it lets submit_page return, and e is in that function's frame.
	complete(&e->done);
}

// Sends one page and sleeps until it has ended, so each task has at most one bio in flight.
// Returns 0 or a negative errno.
int submit_page(struct page *page, u64 block, bool write)
{
	ended_once e;
	init_completion(&e.done);
	atomic_set(&e.ends, 0);
	struct bio *bio = bio_alloc(GFP_KERNEL, 1);
	bio->bi_disk = mem.disk;
	bio_associate_blkg(bio);
	// Sectors are 512 bytes, so block 3 starts at sector 24.
	bio->bi_iter.bi_sector = block * 8;
	bio->bi_opf = write ? REQ_OP_WRITE : REQ_OP_READ;
	bio->bi_private = &e;
	bio->bi_end_io = count_end;
	bio_add_page(bio, page, PAGE_SIZE, 0);
	submit_bio(bio);
	wait_for_completion_io(&e.done);
	// The status is read while the submitter still holds its reference to the bio.
	int ret = blk_status_to_errno(bio->bi_status);
	bio_put(bio);
	return ret;
}

// One task's share, blocks first to first + count - 1. The shares don't overlap, so a task alone
// decides what its blocks hold. The results are final once done is completed.
struct rw_job {
	u64 first, count;
	unsigned seed;
	int mismatches, errors;
	long ios;
	struct completion done;
};

// Random blocks of its share: each write remembers its round, each read checks it.
int rw_fn(void *arg)
{
	rw_job *job = (rw_job *)arg;
	struct rnd_state st;
	prandom_seed_state(&st, job->seed);
	struct page *page = alloc_page(GFP_KERNEL);
	unsigned char *p = (unsigned char *)page_address(page);
	// Writes made to each block of the share. Zero means never written, with contents nobody can
	// predict.
	unsigned *round = (unsigned *)vzalloc(job->count * sizeof(unsigned));
	while (!READ_ONCE(mem.stop)) {
		u64 i = prandom_u32_state(&st) % job->count;
		u64 blk = job->first + i;
		// The first visit to a block has to write, as there is nothing to compare yet. Later
		// visits write or read at random.
		bool write = !round[i] || (prandom_u32_state(&st) & 1);
		if (write) {
			round[i]++;
			for (unsigned k = 0; k < PAGE_SIZE; k++)
				p[k] = pattern(blk, k, round[i]);
		} else {
			// A read that transfers nothing leaves 0xee throughout. The pattern changes from byte
			// to byte, so such a page can't pass as correct.
			memset(p, 0xee, PAGE_SIZE);
		}
		if (submit_page(page, blk, write)) {
			job->errors++;
			continue;
		}
		job->ios++;
		if (!write)
			for (unsigned k = 0; k < PAGE_SIZE; k++)
				if (p[k] != pattern(blk, k, round[i])) {
					job->mismatches++;
					break;
				}
	}
	// Everything written last reads back at the end.
	for (u64 i = 0; i < job->count; i++) {
		if (!round[i])
			continue;
		if (submit_page(page, job->first + i, false)) {
			job->errors++;
			continue;
		}
		for (unsigned k = 0; k < PAGE_SIZE; k++)
			if (p[k] != pattern(job->first + i, k, round[i])) {
				job->mismatches++;
				break;
			}
	}
	vfree(round);
	__free_page(page);
	// The job sits on the stack of the test body, which may go on as soon as this is called.
	complete(&job->done);
	return 0;
}

bool exists(kernel_mount &sys, const char *name)
{
	char path[96], buf[32];
	snprintf(path, sizeof(path), "block/mqsched0/queue/iosched/%s", name);
	return sys.read(path, buf, sizeof(buf)) > 0;
}

// A failed read yields ~0UL, which equals neither expected depth and so counts as wrong.
unsigned long read_number(kernel_mount &sys, const char *path)
{
	char buf[32] = {};
	long n = sys.read(path, buf, sizeof(buf) - 1);
	return n > 0 ? simple_strtoul(buf, nullptr, 10) : ~0UL;
}

void switching_under_load_keeps_every_byte(struct ktest *t)
{
	if (!mem_up(t))
		return;
	kernel_mount sys("sysfs");
	char buf[96] = {};
	long n = sys.read("block/mqsched0/queue/scheduler", buf, sizeof(buf) - 1);
	KTEST_EXPECT(t, n > 0 && !strcmp(buf, "[mq-deadline] kyber bfq none\n"));
	// With a scheduler attached the queue has twice the driver's depth, 64 here. Under "none" it
	// falls back to 32.
	KTEST_EXPECT_EQ(t, read_number(sys, "block/mqsched0/queue/nr_requests"), 2UL * kDepth);

	rw_job jobs[4];
	for (unsigned cpu = 0; cpu < 4; cpu++) {
		// CPU 2, for example, gets blocks 2048 to 3071.
		jobs[cpu].first = cpu * (kBlocks / 4);
		jobs[cpu].count = kBlocks / 4;
		jobs[cpu].seed = 301 + cpu;
		jobs[cpu].mismatches = jobs[cpu].errors = 0;
		jobs[cpu].ios = 0;
		init_completion(&jobs[cpu].done);
		struct task_struct *task = kthread_create_on_cpu(rw_fn, &jobs[cpu], cpu, "schedrw/%u");
		KTEST_EXPECT(t, !IS_ERR(task));
		wake_up_process(task);
	}
	static const char *const dd_files[] = {"read_expire", "write_expire", "writes_starved", "front_merges",
					       "fifo_batch"};
	static const char *const bfq_files[] = {"fifo_expire_sync", "slice_idle", "slice_idle_us", "low_latency"};
	static const char *const names[] = {"kyber", "none", "mq-deadline", "bfq"};
	int wrong_dir = 0, wrong_depth = 0, failed = 0;
	for (unsigned i = 0; i < 50; i++) {
		const char *name = names[i % 4];
		if (sys.write("block/mqsched0/queue/scheduler", name, strlen(name)) != (long)strlen(name))
			failed++;
		// These three flags fix what sysfs must show. With all of them false the choice is
		// mq-deadline, the one case in which dd_files must exist.
		bool none = !strcmp(name, "none");
		bool kyber = !strcmp(name, "kyber");
		bool bfq = !strcmp(name, "bfq");
		if (exists(sys, "read_lat_nsec") != kyber || exists(sys, "write_lat_nsec") != kyber)
			wrong_dir++;
		for (const char *f : dd_files)
			if (exists(sys, f) != (!none && !kyber && !bfq))
				wrong_dir++;
		for (const char *f : bfq_files)
			if (exists(sys, f) != bfq)
				wrong_dir++;
		if (read_number(sys, "block/mqsched0/queue/nr_requests") != (none ? kDepth : 2UL * kDepth))
			wrong_depth++;
		// Gives the tasks time to do I/O under this scheduler before the next switch.
		msleep(10);
	}
	WRITE_ONCE(mem.stop, true);
	long ios = 0;
	for (unsigned cpu = 0; cpu < 4; cpu++) {
		// Each task first rereads all it wrote, now under the last scheduler. Its counters, and
		// taken against completed below, are compared only after that.
		wait_for_completion(&jobs[cpu].done);
		KTEST_EXPECT_EQ(t, jobs[cpu].mismatches, 0);
		KTEST_EXPECT_EQ(t, jobs[cpu].errors, 0);
		ios += jobs[cpu].ios;
	}
	KTEST_EXPECT_EQ(t, failed, 0);
	KTEST_EXPECT_EQ(t, wrong_dir, 0);
	KTEST_EXPECT_EQ(t, wrong_depth, 0);
	KTEST_EXPECT(t, ios > 0);
	KTEST_EXPECT_EQ(t, atomic_read(&mem.taken), atomic_read(&mem.completed));
	KTEST_EXPECT_EQ(t, atomic_read(&mem.bios_twice), 0);
	// The names cycle from kyber: the 50th write was "none".
	memset(buf, 0, sizeof(buf));
	n = sys.read("block/mqsched0/queue/scheduler", buf, sizeof(buf) - 1);
	KTEST_EXPECT(t, n > 0 && !strcmp(buf, "[none] mq-deadline kyber bfq \n"));
}

const struct ktest_case elevator_cases[] = {
	KTEST_CASE(switching_under_load_keeps_every_byte),
	{},
};

} // namespace

KTEST_SUITE(elevator, elevator_cases);
