// The block layer on the real machine with four CPUs: two memory disks registered as a
// driver would, /proc/partitions, I/O from every CPU counted in /proc/diskstats and the
// disk's "stat" and "inflight" files, the queue directory read back and written, and
// /proc/devices. With "ktest.testdisk=1" the disks are registered at boot instead, for the
// boots that name one as root.
#include "../../fs/tests/kernel_mount.h"
#include "../../fs/tests/text_contains.h"
#include "test_disk.h"

#include <ombri/completion.h>
#include <ombri/cpumask.h>
#include <ombri/init.h>
#include <ombri/kthread.h>
#include <ombri/ktest.h>
#include <ombri/sched.h>

namespace {

// Both disks are shared by the boot-time initcall and by the three cases, so what one case does to
// a disk is still there for the next.
struct test_disk disk512, disk4k;
bool disks_up;

bool register_test_disks()
{
	// Registration happens once per boot: after a success, later calls return here, so a case
	// works whether the initcall or an earlier case added the disks.
	if (disks_up)
		return true;
	// The sizes count 512-byte sectors on both disks, whatever the logical block size: 16384 is 8
	// MiB on tdisk1, not 64 MiB.
	disks_up = test_disk_add(&disk512, "tdisk0", 65536, 512) && test_disk_add(&disk4k, "tdisk1", 16384, 4096);
	return disks_up;
}

int testdisk_at_boot(void)
{
	if (ktest_param_ull("ktest.testdisk", 0))
		register_test_disks();
	return 0;
}
late_initcall(testdisk_at_boot);

// One I/O handed to one thread. The starter fills in everything but the result, which may be read
// only once done has completed.
struct io_job {
	struct test_disk *d;
	u64 sector;
	bool write;
	int result;
	struct completion done;
};

// Thread body: one page read or written through a bio of its own, waiting for the end so the
// status can be stored in the job.
int do_io(void *arg)
{
	struct io_job *job = (struct io_job *)arg;
	struct bio *bio = bio_alloc(GFP_KERNEL, 1);
	struct page *page = alloc_page(GFP_KERNEL | __GFP_ZERO);
	bio->bi_disk = job->d->disk;
	// The group lookup goes through the bio's disk, so bi_disk has to be set before this call.
	bio_associate_blkg(bio);
	bio->bi_iter.bi_sector = job->sector;
	bio->bi_opf = job->write ? REQ_OP_WRITE : REQ_OP_READ;
	bio_add_page(bio, page, PAGE_SIZE, 0);
	job->result = submit_bio_wait(bio);
	bio_put(bio);
	__free_page(page);
	// Completing comes last: the waiter reads the result as soon as it wakes, and by then the bio
	// and the page are given back.
	complete(&job->done);
	return 0;
}

// The counts are compared exactly, so they hold only if tdisk0 saw no other I/O since it was
// registered.
void partitions_and_statistics(struct ktest *t)
{
	KTEST_EXPECT(t, register_test_disks());
	if (!disks_up)
		return;
	kernel_mount proc("proc"), sys("sysfs");
	KTEST_EXPECT(t, proc.mnt && sys.mnt);
	if (!proc.mnt || !sys.mnt)
		return;
	char *buf = (char *)kmalloc(16384, GFP_KERNEL);
	char want[128];
	KTEST_EXPECT(t, proc.read("partitions", buf, 16384) > 0);
	KTEST_EXPECT(t, !strncmp(buf, "major minor  #blocks  name\n\n", 28));
	// The table counts blocks of 1 KiB: 65536 sectors of 512 bytes give 32768, and tdisk1's 16384
	// sectors give 8192.
	snprintf(want, sizeof(want), "%4d  %7d %10llu %s\n", disk512.major, 0, 32768ULL, "tdisk0");
	KTEST_EXPECT(t, text_contains(buf, want));
	snprintf(want, sizeof(want), "%4d  %7d %10llu %s\n", disk4k.major, 0, 8192ULL, "tdisk1");
	KTEST_EXPECT(t, text_contains(buf, want));

	// 8 reads and 2 writes of 4 KiB, from every CPU.
	static struct io_job jobs[10];
	unsigned int cpus[4], n = 0, cpu;
	for_each_online_cpu(cpu)
		if (n < 4)
			cpus[n++] = cpu;
	KTEST_EXPECT_EQ(t, n, 4);
	for (int i = 0; i < 10; i++) {
		jobs[i].d = &disk512;
		// Each job has its own 8 sectors: jobs 0 to 7 read at 0 to 56, and jobs 8 and 9 write at
		// 64 and 72.
		jobs[i].sector = (u64)i * 8;
		jobs[i].write = i >= 8;
		init_completion(&jobs[i].done);
		// The new thread is bound to its CPU and sleeps until woken. With four CPUs, i % n gives
		// the first two three jobs each and the others two.
		struct task_struct *k = kthread_create_on_cpu(do_io, &jobs[i], cpus[i % n], "blkio/%u");
		KTEST_EXPECT(t, !IS_ERR(k));
		if (!IS_ERR(k))
			wake_up_process(k);
	}
	// All ten jobs must have ended before the statistics are read, or the totals would be short
	// and the in-flight count not zero.
	for (auto &j : jobs) {
		wait_for_completion(&j.done);
		KTEST_EXPECT_EQ(t, j.result, 0);
	}

	KTEST_EXPECT(t, proc.read("diskstats", buf, 16384) > 0);
	// 8 reads, none merged, 64 sectors (8 times 8). The match stops before the time spent, which
	// differs from run to run.
	snprintf(want, sizeof(want), "%4d %7d %s 8 0 64 ", disk512.major, 0, "tdisk0");
	const char *line = strstr(buf, want);
	KTEST_EXPECT(t, line);
	if (line) {
		unsigned long v[15];
		char name[16];
		int maj, min;
		// Parsing starts at the matched line: three identifying fields and 15 counters make 18,
		// and v[0] is the number of reads.
		int got = sscanf(line, "%d %d %15s %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu", &maj,
				 &min, name, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10],
				 &v[11], &v[12], &v[13], &v[14]);
		KTEST_EXPECT_EQ(t, got, 18);
		KTEST_EXPECT_EQ(t, v[4], 2);  // writes
		KTEST_EXPECT_EQ(t, v[6], 16); // sectors written
		KTEST_EXPECT_EQ(t, v[8], 0);  // in flight
	}
	KTEST_EXPECT(t, sys.read("block/tdisk0/stat", buf, 16384) > 0);
	KTEST_EXPECT(t, !strncmp(buf, "       8        0       64 ", 27));
	// The write counters are searched for separately, since the read time stands between them and
	// the prefix checked above.
	KTEST_EXPECT(t, text_contains(buf, "       2        0       16 "));
	KTEST_EXPECT(t, sys.read("block/tdisk0/inflight", buf, 16384) > 0);
	KTEST_EXPECT(t, !strcmp(buf, "       0        0\n"));
	kfree(buf);
}

// What is written here stays set on tdisk1, so the table of initial values has to be checked
// before the first write.
void queue_directory(struct ktest *t)
{
	KTEST_EXPECT(t, register_test_disks());
	if (!disks_up)
		return;
	kernel_mount sys("sysfs");
	KTEST_EXPECT(t, sys.mnt);
	if (!sys.mnt)
		return;
	char buf[256];
	const struct { const char *path, *text; } reads[] = {
		{"block/tdisk1/queue/logical_block_size", "4096\n"},
		{"block/tdisk1/queue/physical_block_size", "4096\n"},
		{"block/tdisk0/queue/logical_block_size", "512\n"},
		{"block/tdisk1/queue/max_hw_sectors_kb", "127\n"},
		{"block/tdisk1/queue/scheduler", "none\n"},
		{"block/tdisk1/queue/write_cache", "write through\n"},
		{"block/tdisk1/size", "16384\n"},
	};
	for (auto &r : reads) {
		KTEST_EXPECT(t, sys.read(r.path, buf, sizeof(buf)) > 0);
		if (strcmp(buf, r.text))
			ktest_fail(t, __FILE__, __LINE__, "%s: \"%s\"", r.path, buf);
	}
	KTEST_EXPECT_EQ(t, sys.write("block/tdisk1/queue/write_cache", "write back\n", 11), 11);
	KTEST_EXPECT(t, sys.read("block/tdisk1/queue/write_cache", buf, sizeof(buf)) > 0);
	KTEST_EXPECT(t, !strcmp(buf, "write back\n"));
	// Only the exact wording is taken: without the space the value is refused.
	KTEST_EXPECT_EQ(t, sys.write("block/tdisk1/queue/write_cache", "writeback", 9), -EINVAL);
	KTEST_EXPECT_EQ(t, sys.write("block/tdisk1/queue/nomerges", "1", 1), 1);
	KTEST_EXPECT(t, sys.read("block/tdisk1/queue/nomerges", buf, sizeof(buf)) > 0);
	KTEST_EXPECT(t, !strcmp(buf, "1\n"));
	// The accepted range runs from one page to the hardware limit: 3 KiB is below a 4 KiB page,
	// 128 is above the 127 read earlier, and 127 itself passes.
	KTEST_EXPECT_EQ(t, sys.write("block/tdisk1/queue/max_sectors_kb", "3", 1), -EINVAL);
	KTEST_EXPECT_EQ(t, sys.write("block/tdisk1/queue/max_sectors_kb", "128", 3), -EINVAL);
	KTEST_EXPECT_EQ(t, sys.write("block/tdisk1/queue/max_sectors_kb", "127", 3), 3);
	// 2^32 does not fit in 32 bits; cut down to that width it would pass as 0, so it has to be
	// refused.
	KTEST_EXPECT_EQ(t, sys.write("block/tdisk1/queue/read_ahead_kb", "4294967296", 10), -EINVAL);
}

void devices_list_both_halves(struct ktest *t)
{
	KTEST_EXPECT(t, register_test_disks());
	kernel_mount proc("proc");
	KTEST_EXPECT(t, proc.mnt);
	if (!proc.mnt)
		return;
	char *buf = (char *)kmalloc(16384, GFP_KERNEL);
	char want[64];
	KTEST_EXPECT(t, proc.read("devices", buf, 16384) > 0);
	KTEST_EXPECT(t, !strncmp(buf, "Character devices:\n", 19));
	// Later searches start from this heading, so an entry among the character devices cannot
	// satisfy them.
	const char *block = strstr(buf, "\nBlock devices:\n");
	KTEST_EXPECT(t, block);
	if (block) {
		KTEST_EXPECT(t, text_contains(block, "259 blkext\n"));
		snprintf(want, sizeof(want), "%3d tdisk0\n", disk512.major);
		KTEST_EXPECT(t, text_contains(block, want));
	}
	kfree(buf);
}

// The statistics case comes first, while tdisk0's counters are fresh; the empty entry ends the
// list.
const struct ktest_case block_cases[] = {
	KTEST_CASE(partitions_and_statistics),
	KTEST_CASE(queue_directory),
	KTEST_CASE(devices_list_both_halves),
	{},
};

} // namespace

KTEST_SUITE(block, block_cases);
