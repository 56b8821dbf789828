// zram on the running machine, through its sysfs files as a user's tools drive it: the
// algorithm list and its changes, sizing once, same-filled and incompressible pages, the
// requests refused as invalid, a discard that keeps partial pages, the memory limit, the
// statistics files in their formats, devices added and removed through "zram-control",
// reset, and a stream for every online CPU that follows CPUs going down and coming up.
#include "../../../fs/tests/kernel_mount.h"
#include "../../../fs/tests/text_contains.h"
#include "../zram/zram_drv.h"

#include <ombri/bio.h>
#include <ombri/blkdev.h>
#include <ombri/completion.h>
#include <ombri/cpu.h>
#include <ombri/pagemap.h>
#include <ombri/cpumask.h>
#include <ombri/genhd.h>
#include <ombri/kstrtox.h>
#include <ombri/ktest.h>
#include <ombri/page_alloc.h>
#include <ombri/random.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/zsmalloc.h>

namespace {

struct zram *zram_of(int n)
{
	mutex_lock(&zram_index_lock);
	struct zram *z = (struct zram *)idr_find(&zram_index, (unsigned long)n);
	mutex_unlock(&zram_index_lock);
	return z;
}

// A file of device n: its text, or "error N".
struct zfiles {
	kernel_mount sys{"sysfs"};
	char buf[512];
	const char *read(int n, const char *name)
	{
		char path[96];
		snprintf(path, sizeof(path), "block/zram%d/%s", n, name);
		long r = sys.read(path, buf, sizeof(buf));
		if (r < 0)
			snprintf(buf, sizeof(buf), "error %ld", r);
		return buf;
	}
	long write(int n, const char *name, const char *text)
	{
		char path[96];
		snprintf(path, sizeof(path), "block/zram%d/%s", n, name);
		return sys.write(path, text, strlen(text));
	}
	// A new device through "zram-control": its number, or the error.
	long hot_add()
	{
		long r = sys.read("class/zram-control/hot_add", buf, sizeof(buf));
		if (r < 0)
			return r;
		int n;
		return kstrtoint(buf, 10, &n) ? -EINVAL : n;
	}
	long hot_remove(int n)
	{
		char text[16];
		snprintf(text, sizeof(text), "%d", n);
		long r = sys.write("class/zram-control/hot_remove", text, strlen(text));
		return r == (long)strlen(text) ? 0 : r;
	}
};

struct waited {
	struct completion done;
	int status;
};
void waited_end(struct bio *bio)
{
	struct waited *w = (struct waited *)bio->bi_private;
	w->status = blk_status_to_errno(bio->bi_status);
	complete(&w->done);
}

// One bio of len bytes at sector from buf (write) or into buf (read), over whole pages;
// direct hands it to the driver's make-request function, past the block layer's checks.
int zio(struct gendisk *disk, unsigned int op, sector_t sector, void *buf, unsigned int len, bool direct = false)
{
	unsigned int npages = op == REQ_OP_DISCARD ? 0 : (len + PAGE_SIZE - 1) / PAGE_SIZE;
	struct bio *bio = bio_alloc(GFP_KERNEL, npages ? npages : 1);
	bio->bi_disk = disk;
	bio_associate_blkg(bio);
	bio->bi_iter.bi_sector = sector;
	bio->bi_opf = op;
	struct page *pages[16];
	for (unsigned int i = 0; i < npages; i++) {
		pages[i] = alloc_page(GFP_KERNEL);
		unsigned int n = min_t(unsigned int, PAGE_SIZE, len - i * PAGE_SIZE);
		if (op_is_write(op))
			memcpy(page_address(pages[i]), (char *)buf + i * PAGE_SIZE, n);
		bio_add_page(bio, pages[i], n, 0);
	}
	if (op == REQ_OP_DISCARD)
		bio->bi_iter.bi_size = len;
	int ret;
	if (direct) {
		struct waited w;
		init_completion(&w.done);
		bio->bi_private = &w;
		bio->bi_end_io = waited_end;
		zram_make_request(disk->queue, bio);
		wait_for_completion(&w.done);
		ret = w.status;
	} else {
		ret = submit_bio_wait(bio);
	}
	for (unsigned int i = 0; i < npages; i++) {
		unsigned int n = min_t(unsigned int, PAGE_SIZE, len - i * PAGE_SIZE);
		if (!op_is_write(op))
			memcpy((char *)buf + i * PAGE_SIZE, page_address(pages[i]), n);
		__free_page(pages[i]);
	}
	bio_put(bio);
	return ret;
}

bool all_zero(const char *p, size_t n)
{
	for (size_t i = 0; i < n; i++)
		if (p[i])
			return false;
	return true;
}

long stat_of(const atomic64_t &v) { return (long)atomic64_read(&v); }

void expect_text(struct ktest *t, int line, const char *got, const char *want)
{
	if (strcmp(got, want))
		ktest_fail(t, __FILE__, line, "read \"%s\", want \"%s\"", got, want);
}
#define EXPECT_TEXT(t, got, want) expect_text(t, __LINE__, got, want)

// A fresh device sized to bytes with algorithm alg: its number, or -1.
// A new device through hot_add: its number, or -1.
int new_device(struct ktest *t, zfiles &f)
{
	long n = f.hot_add();
	KTEST_EXPECT(t, n >= 0);
	return n < 0 ? -1 : (int)n;
}

int fresh_device(struct ktest *t, zfiles &f, const char *alg, const char *size)
{
	int n = new_device(t, f);
	if (n < 0)
		return -1;
	if (alg)
		KTEST_EXPECT_EQ(t, f.write(n, "comp_algorithm", alg), (long)strlen(alg));
	KTEST_EXPECT_EQ(t, f.write(n, "disksize", size), (long)strlen(size));
	return n;
}

// Reset and removed again, as every case leaves the machine.
void drop_device(struct ktest *t, zfiles &f, int d)
{
	KTEST_EXPECT_EQ(t, f.write(d, "reset", "1"), 1);
	KTEST_EXPECT_EQ(t, f.hot_remove(d), 0);
}

void algorithm_list_and_sizing_once(struct ktest *t)
{
	zfiles f;
	int d = new_device(t, f);
	if (d < 0)
		return;
	EXPECT_TEXT(t, f.read(d, "comp_algorithm"), "lzo [lzo-rle] lz4 zstd \n");
	// Known only to the crypto API: shown after the list.
	KTEST_EXPECT_EQ(t, f.write(d, "comp_algorithm", "deflate"), 7);
	EXPECT_TEXT(t, f.read(d, "comp_algorithm"), "lzo lzo-rle lz4 zstd [deflate] \n");
	// One trailing newline is dropped before the name is looked up.
	KTEST_EXPECT_EQ(t, f.write(d, "comp_algorithm", "lz4\n"), 4);
	EXPECT_TEXT(t, f.read(d, "comp_algorithm"), "lzo lzo-rle [lz4] zstd \n");
	KTEST_EXPECT_EQ(t, f.write(d, "comp_algorithm", "nosuch"), -EINVAL);
	EXPECT_TEXT(t, f.read(d, "comp_algorithm"), "lzo lzo-rle [lz4] zstd \n");

	EXPECT_TEXT(t, f.read(d, "initstate"), "0\n");
	KTEST_EXPECT_EQ(t, f.write(d, "disksize", "0"), -EINVAL);
	// Raised to whole pages: 5000 bytes are two.
	KTEST_EXPECT_EQ(t, f.write(d, "disksize", "5000"), 4);
	EXPECT_TEXT(t, f.read(d, "disksize"), "8192\n");
	EXPECT_TEXT(t, f.read(d, "initstate"), "1\n");
	KTEST_EXPECT_EQ(t, get_capacity(zram_of(d)->disk), 16);
	KTEST_EXPECT_EQ(t, f.write(d, "disksize", "1M"), -EBUSY);
	KTEST_EXPECT_EQ(t, f.write(d, "comp_algorithm", "lzo"), -EBUSY);
	EXPECT_TEXT(t, f.read(d, "comp_algorithm"), "lzo lzo-rle [lz4] zstd \n");
	EXPECT_TEXT(t, f.read(d, "max_comp_streams"), "4\n");

	// Reset: back to no size with the algorithm kept; then sized again, with suffixes.
	KTEST_EXPECT_EQ(t, f.write(d, "reset", "0"), -EINVAL);
	KTEST_EXPECT_EQ(t, f.write(d, "reset", "1"), 1);
	EXPECT_TEXT(t, f.read(d, "disksize"), "0\n");
	EXPECT_TEXT(t, f.read(d, "initstate"), "0\n");
	EXPECT_TEXT(t, f.read(d, "comp_algorithm"), "lzo lzo-rle [lz4] zstd \n");
	KTEST_EXPECT_EQ(t, f.write(d, "disksize", "1M"), 2);
	EXPECT_TEXT(t, f.read(d, "disksize"), "1048576\n");
	drop_device(t, f, d);
}

void same_filled_and_huge_pages(struct ktest *t)
{
	zfiles f;
	int d = fresh_device(t, f, "lz4", "64K");
	if (d < 0)
		return;
	struct zram *z = zram_of(d);
	char *page = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL), *back = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);

	// Zeros and one repeated word: kept as the word, no pool memory.
	memset(page, 0, PAGE_SIZE);
	KTEST_EXPECT_EQ(t, zio(z->disk, REQ_OP_WRITE, 0, page, PAGE_SIZE), 0);
	for (unsigned i = 0; i < PAGE_SIZE / 8; i++)
		((u64 *)page)[i] = 0x0123456789abcdefULL;
	KTEST_EXPECT_EQ(t, zio(z->disk, REQ_OP_WRITE, 8, page, PAGE_SIZE), 0);
	KTEST_EXPECT_EQ(t, stat_of(z->stats.same_pages), 2);
	KTEST_EXPECT_EQ(t, stat_of(z->stats.compr_data_size), 0);
	KTEST_EXPECT_EQ(t, zs_get_total_pages(z->mem_pool), 0);
	KTEST_EXPECT_EQ(t, zio(z->disk, REQ_OP_READ, 8, back, PAGE_SIZE), 0);
	KTEST_EXPECT_EQ(t, memcmp(page, back, PAGE_SIZE), 0);
	// One word different in the last place: not same-filled any more.
	((u64 *)page)[511] = 0;
	KTEST_EXPECT_EQ(t, zio(z->disk, REQ_OP_WRITE, 16, page, PAGE_SIZE), 0);
	KTEST_EXPECT_EQ(t, stat_of(z->stats.same_pages), 2);
	KTEST_EXPECT(t, stat_of(z->stats.compr_data_size) > 0);
	KTEST_EXPECT_EQ(t, zio(z->disk, REQ_OP_READ, 16, back, PAGE_SIZE), 0);
	KTEST_EXPECT_EQ(t, memcmp(page, back, PAGE_SIZE), 0);
	long small = stat_of(z->stats.compr_data_size);

	// Random bytes do not compress: stored whole, 4096 bytes.
	get_random_bytes(page, PAGE_SIZE);
	KTEST_EXPECT_EQ(t, zio(z->disk, REQ_OP_WRITE, 24, page, PAGE_SIZE), 0);
	KTEST_EXPECT_EQ(t, stat_of(z->stats.huge_pages), 1);
	KTEST_EXPECT_EQ(t, stat_of(z->stats.compr_data_size), small + 4096);
	KTEST_EXPECT(t, z->table[3].flags & (1UL << ZRAM_HUGE));
	KTEST_EXPECT_EQ(t, z->table[3].flags & ((1UL << ZRAM_FLAG_SHIFT) - 1), 4096);
	KTEST_EXPECT_EQ(t, zio(z->disk, REQ_OP_READ, 24, back, PAGE_SIZE), 0);
	KTEST_EXPECT_EQ(t, memcmp(page, back, PAGE_SIZE), 0);
	KTEST_EXPECT_EQ(t, stat_of(z->stats.pages_stored), 4);

	// Overwriting the huge page with zeros frees its object and its count.
	memset(page, 0, PAGE_SIZE);
	KTEST_EXPECT_EQ(t, zio(z->disk, REQ_OP_WRITE, 24, page, PAGE_SIZE), 0);
	KTEST_EXPECT_EQ(t, stat_of(z->stats.huge_pages), 0);
	KTEST_EXPECT_EQ(t, stat_of(z->stats.same_pages), 3);
	KTEST_EXPECT_EQ(t, stat_of(z->stats.compr_data_size), small);
	KTEST_EXPECT_EQ(t, stat_of(z->stats.pages_stored), 4);
	// Never written: zeros.
	memset(back, 0x5a, PAGE_SIZE);
	KTEST_EXPECT_EQ(t, zio(z->disk, REQ_OP_READ, 32, back, PAGE_SIZE), 0);
	KTEST_EXPECT(t, all_zero(back, PAGE_SIZE));

	kfree(page);
	kfree(back);
	KTEST_EXPECT_EQ(t, f.write(d, "reset", "1"), 1);
	KTEST_EXPECT_EQ(t, stat_of(z->stats.pages_stored), 0);
	KTEST_EXPECT_EQ(t, f.hot_remove(d), 0);
}

void invalid_requests(struct ktest *t)
{
	zfiles f;
	int d = new_device(t, f);
	if (d < 0)
		return;
	struct zram *z = zram_of(d);
	char *buf = (char *)kzalloc(2 * PAGE_SIZE, GFP_KERNEL);
	// Before disksize every request is refused.
	KTEST_EXPECT_EQ(t, zio(z->disk, REQ_OP_READ, 0, buf, PAGE_SIZE), -EIO);
	KTEST_EXPECT_EQ(t, stat_of(z->stats.invalid_io), 1);
	KTEST_EXPECT_EQ(t, f.write(d, "disksize", "64K"), 3);
	// 64 KiB is sectors 0-127: a page at 120 is the last, at 128 past the end; a start off
	// the 4096-byte grid and a length of part of a block are refused too. Bios past the end
	// are handed to the driver itself, since the block layer refuses them first.
	const struct { unsigned int op; sector_t sector; unsigned int len; int ret; bool direct; } cases[] = {
		{REQ_OP_WRITE, 120, PAGE_SIZE, 0, true},
		{REQ_OP_READ, 120, PAGE_SIZE, 0, true},
		{REQ_OP_WRITE, 128, PAGE_SIZE, -EIO, true},
		{REQ_OP_READ, 120, 2 * PAGE_SIZE, -EIO, true},
		{REQ_OP_WRITE, 4, PAGE_SIZE, -EIO, false},
		{REQ_OP_READ, 4, PAGE_SIZE, -EIO, false},
		{REQ_OP_WRITE, 0, 2048, -EIO, false},
		{REQ_OP_READ, 8, 2 * PAGE_SIZE, 0, false},
	};
	long invalid = 1;
	for (auto &c : cases) {
		int ret = zio(z->disk, c.op, c.sector, buf, c.len, c.direct);
		if (ret != c.ret)
			ktest_fail(t, __FILE__, __LINE__, "op %u sector %lu len %u: %d, want %d", c.op,
				   (unsigned long)c.sector, c.len, ret, c.ret);
		if (c.ret)
			invalid++;
	}
	KTEST_EXPECT_EQ(t, stat_of(z->stats.invalid_io), invalid);
	char want[64];
	snprintf(want, sizeof(want), "%8llu %8llu %8llu %8llu\n", 0ULL, 0ULL, (unsigned long long)invalid, 0ULL);
	EXPECT_TEXT(t, f.read(d, "io_stat"), want);
	// Page-sized I/O off the grid: refused and counted as well.
	struct block_device bdev = {};
	bdev.bd_disk = z->disk;
	struct page *pg = alloc_page(GFP_KERNEL | __GFP_ZERO);
	KTEST_EXPECT_EQ(t, z->disk->fops->rw_page(&bdev, 4, pg, REQ_OP_READ), -EINVAL);
	KTEST_EXPECT_EQ(t, z->disk->fops->rw_page(&bdev, 128, pg, REQ_OP_WRITE), -EINVAL);
	KTEST_EXPECT_EQ(t, stat_of(z->stats.invalid_io), invalid + 2);
	lock_page(pg);
	KTEST_EXPECT_EQ(t, z->disk->fops->rw_page(&bdev, 120, pg, REQ_OP_READ), 0);
	KTEST_EXPECT(t, PageUptodate(pg));
	__free_page(pg);
	kfree(buf);
	drop_device(t, f, d);
}

// Bytes 2048-10240 of the device: the page 4096-8191 is the only whole one they cover.
void discard_frees_only_whole_pages(struct ktest *t)
{
	zfiles f;
	int d = fresh_device(t, f, nullptr, "64K");
	if (d < 0)
		return;
	struct zram *z = zram_of(d);
	char *buf = (char *)kmalloc(4 * PAGE_SIZE, GFP_KERNEL);
	for (unsigned i = 0; i < 4 * PAGE_SIZE; i++)
		buf[i] = (char)(i * 7 + i / 4096);
	KTEST_EXPECT_EQ(t, zio(z->disk, REQ_OP_WRITE, 0, buf, 4 * PAGE_SIZE), 0);
	KTEST_EXPECT_EQ(t, stat_of(z->stats.pages_stored), 4);
	struct bio *bio = bio_alloc(GFP_KERNEL, 1);
	bio->bi_disk = z->disk;
	bio_associate_blkg(bio);
	bio->bi_opf = REQ_OP_DISCARD;
	bio->bi_iter.bi_sector = 4;
	bio->bi_iter.bi_size = 8192;
	zram_bio_discard(z, 0, 2048, bio);
	bio_put(bio);
	KTEST_EXPECT_EQ(t, stat_of(z->stats.pages_stored), 3);
	KTEST_EXPECT_EQ(t, stat_of(z->stats.notify_free), 1);
	char *back = (char *)kmalloc(4 * PAGE_SIZE, GFP_KERNEL);
	KTEST_EXPECT_EQ(t, zio(z->disk, REQ_OP_READ, 0, back, 4 * PAGE_SIZE), 0);
	KTEST_EXPECT_EQ(t, memcmp(back, buf, PAGE_SIZE), 0);
	KTEST_EXPECT(t, all_zero(back + PAGE_SIZE, PAGE_SIZE));
	KTEST_EXPECT_EQ(t, memcmp(back + 2 * PAGE_SIZE, buf + 2 * PAGE_SIZE, 2 * PAGE_SIZE), 0);
	// Through the block layer: a discard of pages 2 and 3 frees both.
	KTEST_EXPECT_EQ(t, zio(z->disk, REQ_OP_DISCARD, 16, nullptr, 2 * PAGE_SIZE), 0);
	KTEST_EXPECT_EQ(t, stat_of(z->stats.pages_stored), 1);
	kfree(buf);
	kfree(back);
	drop_device(t, f, d);
}

// A limit of 1 MiB is 256 pool pages: incompressible pages take one each, so the 257th
// write is refused and the slot keeps what it held.
void memory_limit_and_high_water_mark(struct ktest *t)
{
	zfiles f;
	int d = fresh_device(t, f, "lz4", "2M");
	if (d < 0)
		return;
	struct zram *z = zram_of(d);
	KTEST_EXPECT_EQ(t, f.write(d, "mem_limit", "1M"), 2);
	char *page = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
	int first_failure = -1, ret = 0;
	for (int i = 0; i < 300 && first_failure < 0; i++) {
		get_random_bytes(page, PAGE_SIZE);
		ret = zio(z->disk, REQ_OP_WRITE, (sector_t)i * 8, page, PAGE_SIZE);
		if (ret)
			first_failure = i;
	}
	KTEST_EXPECT_EQ(t, first_failure, 256);
	KTEST_EXPECT_EQ(t, ret, -EIO);
	KTEST_EXPECT_EQ(t, stat_of(z->stats.failed_writes), 1);
	KTEST_EXPECT_EQ(t, stat_of(z->stats.pages_stored), 256);
	KTEST_EXPECT_EQ(t, zs_get_total_pages(z->mem_pool), 256);
	KTEST_EXPECT_EQ(t, (long)atomic_long_read(&z->stats.max_used_pages), 257);

	char want[160];
	snprintf(want, sizeof(want), "%8llu %8llu %8llu %8lu %8ld %8llu %8lu %8llu\n", 256ULL * 4096, 256ULL * 4096,
		 256ULL * 4096, 256UL * 4096, 257L * 4096, 0ULL, 0UL, 256ULL);
	EXPECT_TEXT(t, f.read(d, "mm_stat"), want);
	KTEST_EXPECT_EQ(t, f.write(d, "mem_used_max", "5"), -EINVAL);
	KTEST_EXPECT_EQ(t, (long)atomic_long_read(&z->stats.max_used_pages), 257);
	KTEST_EXPECT_EQ(t, f.write(d, "mem_used_max", "0"), 1);
	KTEST_EXPECT_EQ(t, (long)atomic_long_read(&z->stats.max_used_pages), 256);
	// No limit: the write goes through.
	KTEST_EXPECT_EQ(t, f.write(d, "mem_limit", "0"), 1);
	KTEST_EXPECT_EQ(t, zio(z->disk, REQ_OP_WRITE, 256 * 8, page, PAGE_SIZE), 0);
	EXPECT_TEXT(t, f.read(d, "debug_stat"), "version: 1\n       0        0\n");
	KTEST_EXPECT_EQ(t, f.write(d, "idle", "some"), -EINVAL);
	KTEST_EXPECT_EQ(t, f.write(d, "idle", "all"), 3);
	KTEST_EXPECT(t, z->table[0].flags & (1UL << ZRAM_IDLE));
	KTEST_EXPECT(t, !(z->table[400].flags & (1UL << ZRAM_IDLE)));
	KTEST_EXPECT_EQ(t, zio(z->disk, REQ_OP_READ, 0, page, PAGE_SIZE), 0);
	KTEST_EXPECT(t, !(z->table[0].flags & (1UL << ZRAM_IDLE)));
	KTEST_EXPECT_EQ(t, f.write(d, "compact", "1"), 1);
	kfree(page);
	KTEST_EXPECT_EQ(t, f.write(d, "reset", "1"), 1);
	snprintf(want, sizeof(want), "%8llu %8llu %8llu %8lu %8ld %8llu %8lu %8llu\n", 0ULL, 0ULL, 0ULL, 0UL, 0L, 0ULL,
		 0UL, 0ULL);
	EXPECT_TEXT(t, f.read(d, "mm_stat"), want);
	KTEST_EXPECT_EQ(t, f.write(d, "compact", "1"), -EINVAL);
	KTEST_EXPECT_EQ(t, f.hot_remove(d), 0);
}

void control_adds_and_removes(struct ktest *t)
{
	zfiles f;
	// The lowest free numbers: after the devices of start-up.
	long a = f.hot_add(), b = f.hot_add();
	KTEST_EXPECT_EQ(t, a, (long)ktest_param_ull("ktest.zram_devices", 1));
	KTEST_EXPECT_EQ(t, b, a + 1);
	if (a < 0 || b != a + 1)
		return;
	EXPECT_TEXT(t, f.read((int)b, "initstate"), "0\n");
	// Open: not removed.
	struct block_device *bdev = blkdev_get_by_dev(disk_devt(zram_of((int)a)->disk), FMODE_READ, nullptr);
	KTEST_EXPECT(t, !IS_ERR(bdev));
	KTEST_EXPECT_EQ(t, f.hot_remove((int)a), -EBUSY);
	KTEST_EXPECT_EQ(t, f.write((int)a, "reset", "1"), -EBUSY);
	if (!IS_ERR(bdev))
		blkdev_put(bdev, FMODE_READ);
	KTEST_EXPECT_EQ(t, f.hot_remove((int)a), 0);
	KTEST_EXPECT_EQ(t, zram_of((int)a), nullptr);
	EXPECT_TEXT(t, f.read((int)a, "initstate"), "error -2");
	KTEST_EXPECT_EQ(t, f.hot_remove((int)a), -ENODEV);
	KTEST_EXPECT_EQ(t, f.hot_remove(-1), -EINVAL);
	// The lowest free number is taken again.
	KTEST_EXPECT_EQ(t, f.hot_add(), a);
	KTEST_EXPECT_EQ(t, f.hot_remove((int)a), 0);
	KTEST_EXPECT_EQ(t, f.hot_remove((int)b), 0);
}

// One stream per online CPU for every backend; CPU 3 going down frees its stream, coming
// back makes a new one.
void a_stream_per_online_cpu(struct ktest *t)
{
	zfiles f;
	int d = fresh_device(t, f, "zstd", "64K");
	if (d < 0)
		return;
	struct zcomp *comp = zram_of(d)->comp;
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		KTEST_EXPECT_EQ(t, *per_cpu_ptr(comp->stream, cpu) != nullptr, cpu_online(cpu));
	KTEST_EXPECT_EQ(t, cpu_down(3), 0);
	KTEST_EXPECT_EQ(t, *per_cpu_ptr(comp->stream, 3), nullptr);
	KTEST_EXPECT(t, *per_cpu_ptr(comp->stream, 2) != nullptr);
	// The device still works on the CPUs left.
	char *page = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL), *back = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
	for (unsigned i = 0; i < PAGE_SIZE; i++)
		page[i] = (char)(i % 251);
	KTEST_EXPECT_EQ(t, zio(zram_of(d)->disk, REQ_OP_WRITE, 0, page, PAGE_SIZE), 0);
	KTEST_EXPECT_EQ(t, cpu_up(3), 0);
	struct zcomp_strm *s3 = *per_cpu_ptr(comp->stream, 3);
	KTEST_EXPECT(t, s3 != nullptr);
	if (s3) {
		KTEST_EXPECT(t, s3->buffer != nullptr);
		KTEST_EXPECT(t, s3->tfm != nullptr);
	}
	KTEST_EXPECT_EQ(t, zio(zram_of(d)->disk, REQ_OP_READ, 0, back, PAGE_SIZE), 0);
	KTEST_EXPECT_EQ(t, memcmp(page, back, PAGE_SIZE), 0);
	KTEST_EXPECT(t, stat_of(zram_of(d)->stats.compr_data_size) < 4096);
	kfree(page);
	kfree(back);
	drop_device(t, f, d);
}

int count_device(int, void *, void *n)
{
	++*(int *)n;
	return 0;
}

// Start-up makes num_devices devices ("ktest.zram_devices" says how many the run asked
// for) and leaves the parameter at 0.
void devices_of_start_up(struct ktest *t)
{
	int n = 0;
	mutex_lock(&zram_index_lock);
	idr_for_each(&zram_index, count_device, &n);
	mutex_unlock(&zram_index_lock);
	KTEST_EXPECT_EQ(t, n, (int)ktest_param_ull("ktest.zram_devices", 1));
	KTEST_EXPECT_EQ(t, num_devices, 0);
}

const struct ktest_case zram_cases[] = {
	KTEST_CASE(devices_of_start_up),
	KTEST_CASE(algorithm_list_and_sizing_once),
	KTEST_CASE(same_filled_and_huge_pages),
	KTEST_CASE(invalid_requests),
	KTEST_CASE(discard_frees_only_whole_pages),
	KTEST_CASE(memory_limit_and_high_water_mark),
	KTEST_CASE(control_adds_and_removes),
	KTEST_CASE(a_stream_per_online_cpu),
	{},
};

} // namespace

KTEST_SUITE(zram, zram_cases);
