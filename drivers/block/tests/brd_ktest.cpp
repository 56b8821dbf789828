// The RAM disks start-up made, as the running machine shows them: one line each in
// /proc/partitions on major 1 (minor n × max_part, the size the boot line asked for), the
// queue files of their sysfs directory, and four CPUs writing into one new store page at
// once. The boot line's "ktest.brd_nr", "ktest.brd_kb" and "ktest.brd_minors" say what the
// run expects when it changed the parameters.
#include "../../../fs/tests/kernel_mount.h"
#include "../../../fs/tests/text_contains.h"
#include "../brd_internal.h"

#include <ombri/bio.h>
#include <ombri/blkdev.h>
#include <ombri/completion.h>
#include <ombri/cpumask.h>
#include <ombri/genhd.h>
#include <ombri/kthread.h>
#include <ombri/ktest.h>
#include <ombri/page_alloc.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>

namespace {

struct brd_device *ram(int n)
{
	struct brd_device *b, *found = nullptr;
	mutex_lock(&brd_devices_lock);
	list_for_each_entry(b, &brd_devices, brd_list)
		if (b->brd_number == n)
			found = b;
	mutex_unlock(&brd_devices_lock);
	return found;
}

unsigned long pages_held(struct brd_device *brd)
{
	void *found[32];
	return radix_tree_gang_lookup(&brd->brd_pages, found, 0, 32);
}

void devices_in_proc_partitions(struct ktest *t)
{
	unsigned long nr = ktest_param_ull("ktest.brd_nr", 16);
	unsigned long kb = ktest_param_ull("ktest.brd_kb", 8192);
	unsigned long minors = ktest_param_ull("ktest.brd_minors", 1);
	KTEST_EXPECT_EQ(t, (unsigned long)rd_nr, nr);
	KTEST_EXPECT_EQ(t, rd_size, kb);
	KTEST_EXPECT_EQ(t, (unsigned long)max_part, minors);
	kernel_mount proc("proc");
	KTEST_EXPECT(t, proc.mnt);
	if (!proc.mnt)
		return;
	char *buf = (char *)kmalloc(16384, GFP_KERNEL);
	char want[96];
	KTEST_EXPECT(t, proc.read("partitions", buf, 16384) > 0);
	for (unsigned long i = 0; i < nr; i++) {
		snprintf(want, sizeof(want), "\n   1  %7lu %10lu ram%lu\n", i * minors, kb, i);
		if (!text_contains(buf, want))
			ktest_fail(t, __FILE__, __LINE__, "no line \"%s\" in:\n%s", want + 1, buf);
	}
	// One more than asked for is not there.
	snprintf(want, sizeof(want), " ram%lu\n", nr);
	KTEST_EXPECT(t, !text_contains(buf, want));
	kfree(buf);
}

void queue_files(struct ktest *t)
{
	kernel_mount sys("sysfs");
	KTEST_EXPECT(t, sys.mnt);
	if (!sys.mnt)
		return;
	const struct { const char *path, *text; } reads[] = {
		{"block/ram0/queue/max_hw_sectors_kb", "512\n"},
		{"block/ram0/queue/physical_block_size", "4096\n"},
		{"block/ram0/queue/logical_block_size", "512\n"},
		{"block/ram0/queue/rotational", "0\n"},
		{"block/ram0/queue/add_random", "0\n"},
		{"block/ram0/queue/discard_max_bytes", "0\n"},
	};
	char buf[64];
	for (auto &r : reads) {
		long n = sys.read(r.path, buf, sizeof(buf));
		if (n <= 0 || strcmp(buf, r.text))
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld \"%s\", want \"%s\"", r.path, n, n > 0 ? buf : "", r.text);
	}
}

struct piece_job {
	struct gendisk *disk;
	unsigned sector;
	int result;
	struct completion done;
};

int write_piece(void *arg)
{
	struct piece_job *job = (struct piece_job *)arg;
	struct page *page = alloc_page(GFP_KERNEL);
	memset(page_address(page), 0x40 + (int)job->sector, 1024);
	struct bio *bio = bio_alloc(GFP_KERNEL, 1);
	bio->bi_disk = job->disk;
	bio_associate_blkg(bio);
	bio->bi_iter.bi_sector = job->sector;
	bio->bi_opf = REQ_OP_WRITE;
	bio_add_page(bio, page, 1024, 0);
	job->result = submit_bio_wait(bio);
	bio_put(bio);
	__free_page(page);
	complete(&job->done);
	return 0;
}

// Four CPUs write 1 KiB each into the same page that no one has written yet: one page
// wins the race into the store, the others are freed, and every piece is in the winner.
void racing_writers_share_one_page(struct ktest *t)
{
	struct brd_device *brd = ram(1);
	KTEST_EXPECT(t, brd);
	if (!brd)
		return;
	KTEST_EXPECT_EQ(t, pages_held(brd), 0);
	static struct piece_job jobs[4];
	struct task_struct *tasks[4];
	unsigned cpu, n = 0;
	for_each_online_cpu(cpu) {
		if (n == 4)
			break;
		jobs[n] = {brd->brd_disk, n * 2, -1, {}};
		init_completion(&jobs[n].done);
		struct task_struct *k = kthread_create_on_cpu(write_piece, &jobs[n], cpu, "brdw/%u");
		KTEST_EXPECT(t, !IS_ERR(k));
		if (IS_ERR(k))
			return;
		tasks[n++] = k;
	}
	KTEST_EXPECT_EQ(t, n, 4);
	// All made before any runs, so that they start together.
	for (unsigned i = 0; i < n; i++)
		wake_up_process(tasks[i]);
	for (unsigned i = 0; i < n; i++) {
		wait_for_completion(&jobs[i].done);
		KTEST_EXPECT_EQ(t, jobs[i].result, 0);
	}
	KTEST_EXPECT_EQ(t, pages_held(brd), 1);
	void *found[2];
	if (radix_tree_gang_lookup(&brd->brd_pages, found, 0, 2) == 1) {
		const unsigned char *b = (const unsigned char *)page_address((struct page *)found[0]);
		for (unsigned i = 0; i < PAGE_SIZE; i++)
			if (b[i] != 0x40 + (i / 1024) * 2) {
				ktest_fail(t, __FILE__, __LINE__, "byte %u is 0x%x", i, b[i]);
				break;
			}
	}
}

// Past the end, through the whole submission path: refused with the access line, no page.
void bio_past_the_end(struct ktest *t)
{
	struct brd_device *brd = ram(2);
	KTEST_EXPECT(t, brd);
	if (!brd)
		return;
	sector_t cap = get_capacity(brd->brd_disk);
	struct { sector_t sector; int result; } cases[] = {{cap - 8, 0}, {cap - 7, -EIO}};
	for (auto &c : cases) {
		struct page *page = alloc_page(GFP_KERNEL | __GFP_ZERO);
		struct bio *bio = bio_alloc(GFP_KERNEL, 1);
		bio->bi_disk = brd->brd_disk;
		bio_associate_blkg(bio);
		bio->bi_iter.bi_sector = c.sector;
		bio->bi_opf = REQ_OP_WRITE;
		bio_add_page(bio, page, PAGE_SIZE, 0);
		KTEST_EXPECT_EQ(t, submit_bio_wait(bio), c.result);
		bio_put(bio);
		__free_page(page);
	}
	KTEST_EXPECT_EQ(t, pages_held(brd), 1);
}

// Opening minor 20 of major 1 (20 × max_part when max_part is 1) makes ram20, which then
// has its line in /proc/partitions.
void opening_a_missing_minor_makes_its_device(struct ktest *t)
{
	if (max_part != 1 || rd_nr > 20)
		return;
	KTEST_EXPECT(t, !ram(20));
	struct block_device *bdev = blkdev_get_by_dev(MKDEV(RAMDISK_MAJOR, 20), FMODE_READ, nullptr);
	KTEST_EXPECT(t, !IS_ERR(bdev));
	if (IS_ERR(bdev))
		return;
	KTEST_EXPECT(t, ram(20));
	KTEST_EXPECT_EQ(t, bdev->bd_disk, ram(20)->brd_disk);
	blkdev_put(bdev, FMODE_READ);
	kernel_mount proc("proc");
	char *buf = (char *)kmalloc(16384, GFP_KERNEL);
	char want[64];
	snprintf(want, sizeof(want), "\n   1       20 %10lu ram20\n", rd_size);
	KTEST_EXPECT(t, proc.mnt && proc.read("partitions", buf, 16384) > 0 && text_contains(buf, want));
	kfree(buf);
}

const struct ktest_case brd_cases[] = {
	KTEST_CASE(devices_in_proc_partitions),
	KTEST_CASE(queue_files),
	KTEST_CASE(racing_writers_share_one_page),
	KTEST_CASE(bio_past_the_end),
	KTEST_CASE(opening_a_missing_minor_makes_its_device),
	{},
};

} // namespace

KTEST_SUITE(brd, brd_cases);
