// The host-file disks of the test image: made at start-up from the runner's "hostdisk="
// words (hostdisk0, hostdisk1... in their order; ":ro" read-only), and the guest's half of
// the checks whose other half is the host's look at the files afterwards
// (drivers/block/tests/hostdisk_check.py): CRC-32 of every MiB read by four CPUs, writes
// from four CPUs and at the edges, blocks written in order until the runner kills the
// machine, and a read-only, a one-sector and a missing file.
#include "../../../fs/tests/kernel_mount.h"
#include "../../../fs/tests/text_contains.h"
#include "hostdisk.h"

#include <ombri/completion.h>
#include <ombri/cpumask.h>
#include <ombri/crc32.h>
#include <ombri/delay.h>
#include <ombri/init.h>
#include <ombri/kthread.h>
#include <ombri/ktest.h>
#include <ombri/page_alloc.h>
#include <ombri/sched.h>
#include <ombri/sprintf.h>

namespace {

constexpr size_t kPathMax = 256;
char host_paths[hostdisk::kMaxDisks][kPathMax];
int host_paths_nr;

int hostdisk_setup(char *str)
{
	if (host_paths_nr < hostdisk::kMaxDisks)
		snprintf(host_paths[host_paths_nr++], kPathMax, "%s", str);
	else
		pr_err("hostdisk: more than %d disks, %s ignored\n", hostdisk::kMaxDisks, str);
	return 1;
}
__setup("hostdisk=", hostdisk_setup);

int hostdisk_init(void)
{
	for (int i = 0; i < host_paths_nr; i++) {
		char *path = host_paths[i];
		size_t len = strlen(path);
		bool ro = len > 3 && !strcmp(path + len - 3, ":ro");
		if (ro)
			path[len - 3] = '\0';
		hostdisk::add(i, path, ro);
	}
	return 0;
}
device_initcall(hostdisk_init);

struct gendisk *disk_of(struct ktest *t, int i)
{
	struct gendisk *d = hostdisk::disks[i] ? hostdisk::disks[i]->disk : nullptr;
	if (!d)
		ktest_fail(t, __FILE__, __LINE__, "no hostdisk%d: did the runner name its file?", i);
	return d;
}

// One bio over pages[0..n) of bytes each page; its result.
int page_bio(struct gendisk *disk, unsigned op, u64 sector, struct page **pages, unsigned n, unsigned bytes)
{
	struct bio *bio = bio_alloc(GFP_KERNEL, n);
	bio->bi_disk = disk;
	bio_associate_blkg(bio);
	bio->bi_iter.bi_sector = sector;
	bio->bi_opf = op;
	for (unsigned i = 0; i < n; i++)
		bio_add_page(bio, pages[i], bytes, 0);
	int ret = submit_bio_wait(bio);
	bio_put(bio);
	return ret;
}

constexpr unsigned kChunkPages = 64; // 256 KiB per bio

struct cpu_job {
	struct gendisk *disk;
	unsigned worker, workers;
	u64 mibs;
	int result;
	struct completion done;
};

int crc_worker(void *arg)
{
	auto *job = (struct cpu_job *)arg;
	struct page *pages[kChunkPages];
	for (auto &p : pages)
		p = alloc_page(GFP_KERNEL);
	job->result = 0;
	for (u64 mib = job->worker; mib < job->mibs; mib += job->workers) {
		u32 crc = ~0U;
		for (unsigned c = 0; c < (1 << 20) / (kChunkPages * PAGE_SIZE); c++) {
			u64 sector = mib * 2048 + c * kChunkPages * (PAGE_SIZE / 512);
			int ret = page_bio(job->disk, REQ_OP_READ, sector, pages, kChunkPages, PAGE_SIZE);
			if (ret)
				job->result = ret;
			for (auto p : pages)
				crc = crc32_le(crc, (const unsigned char *)page_address(p), PAGE_SIZE);
		}
		pr_info("hostdisk-ktest: MiB %llu crc %08x\n", (unsigned long long)mib, crc ^ ~0U);
	}
	for (auto p : pages)
		__free_page(p);
	complete(&job->done);
	return 0;
}

// The byte i of 4 KiB piece j of the written MiB, as the host check computes it.
unsigned char piece_byte(unsigned j, unsigned i) { return (unsigned char)(j * 7 + i * 3 + 1); }
constexpr u64 kPiecesMib = 10;

int piece_worker(void *arg)
{
	auto *job = (struct cpu_job *)arg;
	struct page *page = alloc_page(GFP_KERNEL);
	job->result = 0;
	for (unsigned j = job->worker; j < 256; j += job->workers) {
		unsigned char *b = (unsigned char *)page_address(page);
		for (unsigned i = 0; i < PAGE_SIZE; i++)
			b[i] = piece_byte(j, i);
		int ret = page_bio(job->disk, REQ_OP_WRITE, kPiecesMib * 2048 + j * 8, &page, 1, PAGE_SIZE);
		if (ret)
			job->result = ret;
	}
	__free_page(page);
	complete(&job->done);
	return 0;
}

// Runs fn once per online CPU (four), each on its own CPU, and waits for all.
void on_four_cpus(struct ktest *t, struct gendisk *disk, int (*fn)(void *), u64 mibs)
{
	static struct cpu_job jobs[4];
	unsigned cpu, n = 0;
	for_each_online_cpu(cpu) {
		if (n == 4)
			break;
		jobs[n].disk = disk;
		jobs[n].worker = n;
		jobs[n].workers = 4;
		jobs[n].mibs = mibs;
		jobs[n].result = -1;
		init_completion(&jobs[n].done);
		struct task_struct *k = kthread_create_on_cpu(fn, &jobs[n], cpu, "hostdisk-t/%u");
		KTEST_EXPECT(t, !IS_ERR(k));
		if (IS_ERR(k))
			return;
		wake_up_process(k);
		n++;
	}
	KTEST_EXPECT_EQ(t, n, 4);
	for (unsigned i = 0; i < n; i++) {
		wait_for_completion(&jobs[i].done);
		KTEST_EXPECT_EQ(t, jobs[i].result, 0);
	}
}

void crc_of_every_mib_from_four_cpus(struct ktest *t)
{
	struct gendisk *d = disk_of(t, 0);
	if (!d)
		return;
	u64 mibs = get_capacity(d) / 2048;
	KTEST_EXPECT_EQ(t, mibs, 64);
	on_four_cpus(t, d, crc_worker, mibs);
}

void writes_from_four_cpus_and_at_the_edges(struct ktest *t)
{
	struct gendisk *d = disk_of(t, 0);
	if (!d)
		return;
	on_four_cpus(t, d, piece_worker, 0);
	u64 last = get_capacity(d) - 1;
	struct { u64 sector; unsigned sectors; unsigned char fill; } edges[] = {
		{0, 1, 0xc0}, {1, 1, 0xc1}, {2047, 3, 0xc2}, {last, 1, 0xcf}};
	struct page *page = alloc_page(GFP_KERNEL);
	for (auto &e : edges) {
		memset(page_address(page), e.fill, PAGE_SIZE);
		KTEST_EXPECT_EQ(t, page_bio(d, REQ_OP_WRITE, e.sector, &page, 1, e.sectors * 512), 0);
	}
	__free_page(page);
	pr_info("hostdisk-ktest: writes done\n");
}

const struct ktest_case rw_cases[] = {
	KTEST_CASE(crc_of_every_mib_from_four_cpus),
	KTEST_CASE(writes_from_four_cpus_and_at_the_edges),
	{},
};

// Blocks of 4 KiB written in order, each reported once it completed; the runner kills the
// machine in the middle, and the host finds every reported block in the file.
void blocks_in_order(struct ktest *t)
{
	struct gendisk *d = disk_of(t, 0);
	if (!d)
		return;
	struct page *page = alloc_page(GFP_KERNEL);
	for (unsigned b = 0; b < 1000; b++) {
		unsigned char *p = (unsigned char *)page_address(page);
		for (unsigned i = 0; i < PAGE_SIZE; i++)
			p[i] = (unsigned char)(b * 31 + i);
		int ret = page_bio(d, REQ_OP_WRITE, (u64)b * 8, &page, 1, PAGE_SIZE);
		KTEST_EXPECT_EQ(t, ret, 0);
		if (ret)
			break;
		pr_info("hostdisk-ktest: block %u done\n", b);
		// Paced, so that the runner's kill lands in the middle of the stream: after the
		// block it waits for, slower still, so that a host that stalls the runner for a
		// while does not see the machine finish first.
		msleep(b < 500 ? 5 : 50);
	}
	__free_page(page);
}

const struct ktest_case blocks_cases[] = {
	KTEST_CASE(blocks_in_order),
	{},
};

// hostdisk0 read-only, hostdisk1 a file of 1000 bytes, the third word a missing file.
void read_only_disk_refuses_writes(struct ktest *t)
{
	struct gendisk *d = disk_of(t, 0);
	if (!d)
		return;
	struct page *page = alloc_page(GFP_KERNEL);
	memset(page_address(page), 0x99, PAGE_SIZE);
	KTEST_EXPECT_EQ(t, page_bio(d, REQ_OP_WRITE, 0, &page, 1, PAGE_SIZE), -EIO);
	KTEST_EXPECT_EQ(t, page_bio(d, REQ_OP_READ, 0, &page, 1, PAGE_SIZE), 0);
	__free_page(page);
}

void one_sector_disk(struct ktest *t)
{
	struct gendisk *d = disk_of(t, 1);
	if (!d)
		return;
	KTEST_EXPECT_EQ(t, get_capacity(d), 1);
	struct page *page = alloc_page(GFP_KERNEL);
	memset(page_address(page), 0x77, PAGE_SIZE);
	KTEST_EXPECT_EQ(t, page_bio(d, REQ_OP_WRITE, 0, &page, 1, 512), 0);
	// Past the end: refused by the submission path before the driver sees it.
	KTEST_EXPECT_EQ(t, page_bio(d, REQ_OP_WRITE, 1, &page, 1, 512), -EIO);
	KTEST_EXPECT_EQ(t, page_bio(d, REQ_OP_WRITE, 0, &page, 1, 1024), -EIO);
	__free_page(page);
}

void missing_file_makes_no_disk(struct ktest *t)
{
	KTEST_EXPECT(t, !hostdisk::disks[2]);
	kernel_mount proc("proc");
	KTEST_EXPECT(t, proc.mnt);
	if (!proc.mnt)
		return;
	char *buf = (char *)kmalloc(16384, GFP_KERNEL);
	char want[96];
	KTEST_EXPECT(t, proc.read("partitions", buf, 16384) > 0);
	KTEST_EXPECT(t, !text_contains(buf, " hostdisk2\n"));
	snprintf(want, sizeof(want), "%4d  %7d %10llu hostdisk0\n", hostdisk::major_number, 0, 32ULL);
	KTEST_EXPECT(t, text_contains(buf, want));
	snprintf(want, sizeof(want), "%4d  %7d %10llu hostdisk1\n", hostdisk::major_number, 16, 0ULL);
	KTEST_EXPECT(t, text_contains(buf, want));
	kfree(buf);
}

void geometry_and_sysfs(struct ktest *t)
{
	struct gendisk *d = disk_of(t, 0);
	if (!d)
		return;
	struct block_device bdev = {};
	bdev.bd_disk = d;
	struct hd_geometry geo = {};
	KTEST_EXPECT_EQ(t, d->fops->getgeo(&bdev, &geo), 0);
	KTEST_EXPECT_EQ(t, geo.heads, 64);
	KTEST_EXPECT_EQ(t, geo.sectors, 32);
	kernel_mount sys("sysfs");
	KTEST_EXPECT(t, sys.mnt);
	if (!sys.mnt)
		return;
	const struct { const char *path, *text; } reads[] = {
		{"block/hostdisk0/ro", "1\n"},
		{"block/hostdisk1/ro", "0\n"},
		{"block/hostdisk1/size", "1\n"},
		{"block/hostdisk0/queue/rotational", "1\n"},
		{"block/hostdisk0/queue/write_cache", "write through\n"},
		{"block/hostdisk0/queue/logical_block_size", "512\n"},
		// One hardware queue of depth 16: mq-deadline by default, with twice the tags.
		{"block/hostdisk0/queue/scheduler", "[mq-deadline] kyber bfq none\n"},
		{"block/hostdisk0/queue/nr_requests", "32\n"},
	};
	char buf[64];
	for (auto &r : reads) {
		long n = sys.read(r.path, buf, sizeof(buf));
		if (n <= 0 || strcmp(buf, r.text))
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld \"%s\", want \"%s\"", r.path, n, n > 0 ? buf : "", r.text);
	}
}

const struct ktest_case edge_cases[] = {
	KTEST_CASE(read_only_disk_refuses_writes),
	KTEST_CASE(one_sector_disk),
	KTEST_CASE(missing_file_makes_no_disk),
	KTEST_CASE(geometry_and_sysfs),
	{},
};

} // namespace

KTEST_SUITE(hostdisk_rw, rw_cases);
KTEST_SUITE(hostdisk_blocks, blocks_cases);
KTEST_SUITE(hostdisk_edges, edge_cases);
