// Direct I/O through iomap on the RAM disk (and, where bios must fail, on the test memory
// disk): reads stop at i_size, a short write into a new block zero-fills the rest of the
// block on the disk, delalloc extents and misaligned requests are refused, holes read as
// zeroes, and a request whose bios fail returns the first error and leaves nothing behind.
#include <algorithm>
#include <string>
#include <vector>

#include "../../../block/tests/memdisk_fixture.h"
#include "../../../block/tests/mq_fixture.h"
#include "../../../drivers/block/brd_internal.h"
#include "iomap_fixture.h"

#include <ombri/bio.h>
#include <ombri/blkdev.h>
#include <ombri/uio.h>

using namespace iomap_test;
using vfs_test::captured;
using vfs_test::count_of;

namespace {

constexpr loff_t K = 1024;

struct ram_disk {
	struct brd_device *brd = nullptr;
	struct block_device bdev = {};
	ram_disk()
	{
		static struct brd_device *made;
		if (!made) {
			rd_nr = 1;
			rd_size = 1024; // KiB
			EXPECT_EQ(brd_init(), 0);
			made = list_first_entry(&brd_devices, struct brd_device, brd_list);
		}
		brd = made;
		bdev.bd_disk = brd->brd_disk;
	}
};

// Bytes [sector * 512, + len) of a disk, read or written with one bio.
std::vector<unsigned char> disk_io(struct block_device *bdev, unsigned op, u64 sector, size_t len,
				   const std::vector<unsigned char> *data = nullptr)
{
	std::vector<unsigned char> out(len);
	size_t pages = (len + PAGE_SIZE - 1) / PAGE_SIZE;
	struct bio *bio = bio_alloc(GFP_KERNEL, (unsigned)pages);
	bio_set_dev(bio, bdev);
	bio->bi_iter.bi_sector = sector;
	bio->bi_opf = op;
	std::vector<struct page *> pg;
	for (size_t i = 0; i < pages; i++) {
		struct page *p = alloc_page(GFP_KERNEL | __GFP_ZERO);
		size_t n = (len - i * PAGE_SIZE < PAGE_SIZE ? len - i * PAGE_SIZE : PAGE_SIZE);
		if (data)
			memcpy(page_address(p), data->data() + i * PAGE_SIZE, n);
		bio_add_page(bio, p, (unsigned)n, 0);
		pg.push_back(p);
	}
	EXPECT_EQ(submit_bio_wait(bio), 0);
	for (size_t i = 0; i < pages; i++) {
		memcpy(out.data() + i * PAGE_SIZE, page_address(pg[i]), (len - i * PAGE_SIZE < PAGE_SIZE ? len - i * PAGE_SIZE : PAGE_SIZE));
		__free_page(pg[i]);
	}
	bio_put(bio);
	return out;
}

// A buffer of whole pages the bios can pin, as a bvec iterator.
struct page_buffer {
	std::vector<struct page *> pages;
	std::vector<struct bio_vec> vec;
	struct iov_iter iter;
	page_buffer(unsigned dir, size_t len, unsigned char fill = 0)
	{
		for (size_t done = 0; done < len; done += PAGE_SIZE) {
			struct page *p = alloc_page(GFP_KERNEL);
			memset(page_address(p), fill, PAGE_SIZE);
			pages.push_back(p);
			vec.push_back({p, (unsigned)(len - done < PAGE_SIZE ? len - done : PAGE_SIZE), 0});
		}
		iov_iter_bvec(&iter, dir, vec.data(), vec.size(), len);
	}
	~page_buffer()
	{
		// Every bio let go of the pages it pinned.
		for (struct page *p : pages) {
			EXPECT_EQ(page_count(p), 1);
			__free_page(p);
		}
	}
	unsigned char at(size_t i) const { return ((unsigned char *)page_address(pages[i / PAGE_SIZE]))[i % PAGE_SIZE]; }
};

ssize_t dio(extent_fs &efs, struct dentry *d, struct iov_iter *it, loff_t pos)
{
	pagecache_test::open_file f(efs.fs, d);
	struct kiocb kiocb = {};
	kiocb.ki_filp = f.get();
	kiocb.ki_pos = pos;
	return iomap_dio_rw(&kiocb, it, &extent_ops, nullptr);
}

TEST(IomapDio, ReadCrossingISizeReturnsOnlyTheBytesBelowIt)
{
	block_test::run([] {
		ram_disk rd;
		std::vector<unsigned char> pattern(8 * K);
		for (size_t i = 0; i < pattern.size(); i++)
			pattern[i] = (unsigned char)(i * 7 + 1);
		disk_io(&rd.bdev, REQ_OP_WRITE, 0, pattern.size(), &pattern);
		extent_fs efs;
		extent_file *f;
		struct dentry *d = efs.file("f", 5000, {{0, 8 * K, IOMAP_MAPPED, 0, 0}}, &f);
		f->bdev = &rd.bdev;
		page_buffer buf(READ, 8 * K);
		EXPECT_EQ(dio(efs, d, &buf.iter, 0), 5000);
		// What the iterator still holds is what was not reported as read.
		EXPECT_EQ(iov_iter_count(&buf.iter), (size_t)(8 * K - 5000));
		for (size_t i : {0ul, 4999ul})
			EXPECT_EQ(buf.at(i), pattern[i]) << i;
		// Starting at i_size: nothing, and iomap_begin is not asked.
		page_buffer at_end(READ, 4 * K);
		size_t begins = f->begins.size();
		EXPECT_EQ(dio(efs, d, &at_end.iter, 5000), 0);
		EXPECT_EQ(f->begins.size(), begins);
		// One byte below: one block read, one byte reported.
		page_buffer last(READ, 512);
		EXPECT_EQ(dio(efs, d, &last.iter, 4608), 5000 - 4608);
		EXPECT_EQ(f->open_begins, 0);
	});
}

TEST(IomapDio, ShortWriteIntoANewBlockZeroFillsTheRestOnDisk)
{
	block_test::run([] {
		ram_disk rd;
		// Old contents on disk at the new block (disk bytes 64K..72K).
		std::vector<unsigned char> old(8 * K, 0xAA);
		disk_io(&rd.bdev, REQ_OP_WRITE, 128, old.size(), &old);
		extent_fs efs;
		extent_file *f;
		struct dentry *d = efs.file("f", 0, {{0, 4 * K, IOMAP_MAPPED, IOMAP_F_NEW, 64 * K}}, &f);
		f->bdev = &rd.bdev;
		page_buffer data(WRITE, 512, 0x5C);
		EXPECT_EQ(dio(efs, d, &data.iter, 0), 512);
		auto disk = disk_io(&rd.bdev, REQ_OP_READ, 128, 8 * K);
		EXPECT_EQ(std::count(disk.begin(), disk.begin() + 512, 0x5C), 512);
		EXPECT_EQ(std::count(disk.begin() + 512, disk.begin() + 4096, 0), 3584);
		// The next block is not the file's: untouched.
		EXPECT_EQ(std::count(disk.begin() + 4096, disk.end(), 0xAA), 4096);
		ASSERT_FALSE(f->begins.empty());
		EXPECT_EQ(f->begins[0].flags, (unsigned)(IOMAP_WRITE | IOMAP_DIRECT));
		EXPECT_EQ(f->open_begins, 0);

		// An existing block (no F_NEW) written inside the file keeps the rest.
		disk_io(&rd.bdev, REQ_OP_WRITE, 128, old.size(), &old);
		extent_fs efs2;
		struct dentry *d2 = efs2.file("g", 8 * K, {{0, 8 * K, IOMAP_MAPPED, 0, 64 * K}}, &f);
		f->bdev = &rd.bdev;
		page_buffer data2(WRITE, 512, 0x5C);
		EXPECT_EQ(dio(efs2, d2, &data2.iter, 1024), 512);
		disk = disk_io(&rd.bdev, REQ_OP_READ, 128, 8 * K);
		EXPECT_EQ(std::count(disk.begin(), disk.begin() + 1024, 0xAA), 1024);
		EXPECT_EQ(std::count(disk.begin() + 1024, disk.begin() + 1536, 0x5C), 512);
		EXPECT_EQ(std::count(disk.begin() + 1536, disk.end(), 0xAA), 8 * K - 1536);
	});
}

TEST(IomapDio, DelallocMisalignedAndHoleWrites)
{
	block_test::run([] {
		ram_disk rd;
		extent_fs efs;
		extent_file *f;
		struct dentry *d = efs.file("f", 16 * K,
					    {{0, 4 * K, IOMAP_DELALLOC}, {4 * K, 4 * K, IOMAP_MAPPED, 0, 0}}, &f);
		f->bdev = &rd.bdev;
		page_buffer data(WRITE, 4 * K, 1);
		ssize_t ret = 0;
		std::string log = captured([&] { ret = dio(efs, d, &data.iter, 0); });
		EXPECT_EQ(ret, -EIO);
		EXPECT_EQ(count_of(log, "Direct I/O collision with buffered writes! File: f Comm: "), 1u) << log;
		// Not on a multiple of the device's 512-byte blocks.
		page_buffer odd(WRITE, 512, 1);
		EXPECT_EQ(dio(efs, d, &odd.iter, 4 * K + 100), -EINVAL);
		page_buffer odd_len(WRITE, 100, 1);
		EXPECT_EQ(dio(efs, d, &odd_len.iter, 4 * K), -EINVAL);
		// A hole reads as zeroes without a bio.
		page_buffer hole(READ, 4 * K, 0xFF);
		EXPECT_EQ(dio(efs, d, &hole.iter, 8 * K), 4 * K);
		EXPECT_EQ(hole.at(0), 0);
		EXPECT_EQ(hole.at(4095), 0);
		EXPECT_EQ(f->open_begins, 0);
	});
}

TEST(IomapDio, FailingBiosReturnTheFirstErrorAndLeakNothing)
{
	block_test::run([] {
		block_test::memdisk_config c;
		c.sectors = 2048;
		block_test::memdisk md(c);
		struct block_device bdev = {};
		bdev.bd_disk = md.disk;
		extent_fs efs;
		extent_file *f;
		// Three extents far apart on disk: three bios.
		struct dentry *d = efs.file("f", 12 * K,
					    {{0, 4 * K, IOMAP_MAPPED, 0, 0},
					     {4 * K, 4 * K, IOMAP_MAPPED, 0, 64 * K},
					     {8 * K, 4 * K, IOMAP_MAPPED, 0, 128 * K}},
					    &f);
		f->bdev = &bdev;
		struct Case {
			u64 fail_sector;
			blk_status_t status;
			ssize_t want;
		} const cases[] = {
			{~0ULL, BLK_STS_OK, 12 * K},
			{0, BLK_STS_IOERR, -EIO},
			{128, BLK_STS_NOSPC, -ENOSPC},
			{256 + 7, BLK_STS_MEDIUM, -ENODATA},
		};
		for (const Case &cs : cases) {
			md.fail_sector = cs.fail_sector;
			md.fail_status = cs.status;
			{
				page_buffer buf(READ, 12 * K);
				EXPECT_EQ(dio(efs, d, &buf.iter, 0), cs.want) << cs.fail_sector;
			}
			EXPECT_EQ(f->open_begins, 0);
			EXPECT_EQ(atomic_read(&d->d_inode->i_dio_count), 0);
		}
	});
}

} // namespace

namespace {

// A file system answering with extents drawn at random (some starting after pos, empty,
// ending before it, overlapping the last one, reaching far past the request) over a disk
// whose bios fail at random sectors: every request ends with a count or an error, every
// iomap_begin gets its iomap_end, and no page stays pinned.
TEST(IomapDio, RandomExtentsAndFailingBiosNeverCrashOrLeak)
{
	block_test::run([] {
		block_test::memdisk_config c;
		c.sectors = 2048;
		block_test::memdisk md(c);
		struct block_device bdev = {};
		bdev.bd_disk = md.disk;
		extent_fs efs;
		extent_file *f;
		struct dentry *d = efs.file("f", 64 * K, {}, &f);
		f->bdev = &bdev;
		unsigned long long rng = 90;
		auto next = [&](unsigned long long n) {
			rng = rng * 6364136223846793005ULL + 1442695040888963407ULL;
			return (rng >> 33) % n;
		};
		f->override = [&](int, struct iomap *m) {
			loff_t pos = f->begins.back().pos;
			switch (next(8)) {
			case 0: m->offset = pos + 512; break;                   // after pos
			case 1: m->offset = pos - (loff_t)(next(8) * 512); break; // before pos
			default: m->offset = pos & ~(loff_t)511; break;
			}
			if (m->offset < 0)
				m->offset = 0;
			m->length = next(10) == 0 ? 0 : 512 * (1 + next(200));
			static const u16 types[] = {IOMAP_MAPPED, IOMAP_MAPPED, IOMAP_UNWRITTEN, IOMAP_HOLE, IOMAP_DELALLOC};
			m->type = types[next(5)];
			m->flags = next(4) == 0 ? IOMAP_F_NEW : 0;
			m->addr = m->type == IOMAP_HOLE || m->type == IOMAP_DELALLOC ? IOMAP_NULL_ADDR : 512 * next(1024);
			return true;
		};
		std::string log = captured([&] {
			for (int round = 0; round < 300; round++) {
				md.fail_sector = next(3) == 0 ? next(2048) : ~0ULL;
				md.fail_status = BLK_STS_IOERR;
				bool write = next(2);
				size_t len = 512 * (1 + next(32));
				loff_t pos = 512 * (loff_t)next(120);
				page_buffer buf(write ? WRITE : READ, len, 0x11);
				ssize_t ret = dio(efs, d, &buf.iter, pos);
				EXPECT_TRUE(ret >= 0 ? (size_t)ret <= len : ret == -EIO || ret == -EINVAL) << ret;
				EXPECT_EQ(f->open_begins, 0) << round;
				EXPECT_EQ(atomic_read(&d->d_inode->i_dio_count), 0) << round;
			}
		});
		EXPECT_GT(count_of(log, "WARNING:"), 0u);
	});
}

// Direct I/O on an inline extent copies between the caller and the inode's own bytes: a
// write past the end zeroes the gap and grows the size.
TEST(IomapDio, InlineExtentsCopyTheInodesBytes)
{
	block_test::run([] {
		ram_disk rd;
		struct page *inline_page = alloc_page(GFP_KERNEL | __GFP_ZERO);
		char *bytes = (char *)page_address(inline_page);
		memset(bytes, 'i', 1024);
		extent_fs efs;
		extent_file *f;
		struct dentry *d = efs.file("f", 1024, {{0, PAGE_SIZE, IOMAP_INLINE, 0, IOMAP_NULL_ADDR, bytes}}, &f);
		f->bdev = &rd.bdev;
		{
			page_buffer buf(READ, 2048, 0xee);
			EXPECT_EQ(dio(efs, d, &buf.iter, 0), 1024);
			EXPECT_EQ(buf.at(0), 'i');
			EXPECT_EQ(buf.at(1023), 'i');
		}
		{
			page_buffer buf(WRITE, 512, 'w');
			EXPECT_EQ(dio(efs, d, &buf.iter, 1536), 512);
		}
		EXPECT_EQ(i_size_read(d->d_inode), 2048);
		EXPECT_EQ(std::string(bytes + 1024, 512), std::string(512, '\0'));
		EXPECT_EQ(std::string(bytes + 1536, 512), std::string(512, 'w'));
		EXPECT_EQ(f->open_begins, 0);
		__free_page(inline_page);
	});
}

struct async_req {
	struct kiocb kiocb = {};
	int calls = 0;
	long res = 0;
	static void complete(struct kiocb *iocb, long res, long)
	{
		auto *r = container_of(iocb, async_req, kiocb);
		r->calls++;
		r->res = res;
	}
};

// The driver's poll: every request it holds completes now.
int complete_held(struct blk_mq_hw_ctx *hctx)
{
	mq_test::mqdisk *md = mq_test::mqdisk::of(hctx->queue);
	int n = (int)md->held_count();
	md->end_held(BLK_STS_OK);
	return n;
}

// An asynchronous polled request is queued and completes through its callback only when
// polled for; a write's completion runs on the file system's completion queue.
TEST(IomapDio, AsynchronousPolledRequestsCompleteWhenPolled)
{
	mq_test::mq_run([] {
		mq_test::mqdisk md({.name = "iomappoll", .sectors = 2048, .mode = mq_test::COMPLETE_NEVER,
				    .poll = complete_held});
		blk_queue_flag_set(QUEUE_FLAG_POLL, md.queue);
		struct block_device bdev = {};
		bdev.bd_disk = md.disk;
		extent_fs efs;
		extent_file *f;
		struct dentry *d = efs.file("f", 8 * K, {{0, 8 * K, IOMAP_MAPPED, 0, 64 * K}}, &f);
		f->bdev = &bdev;
		for (unsigned dir : {(unsigned)WRITE, (unsigned)READ}) {
			page_buffer buf(dir, 8 * K, dir == WRITE ? 'p' : 0);
			pagecache_test::open_file file(efs.fs, d);
			async_req end;
			struct kiocb &kiocb = end.kiocb;
			kiocb.ki_filp = file.get();
			kiocb.ki_flags = IOCB_HIPRI;
			kiocb.ki_complete = async_req::complete;
			EXPECT_EQ(iomap_dio_rw(&kiocb, &buf.iter, &extent_ops, nullptr), -EIOCBQUEUED);
			// Held by the driver until polled.
			int held = (int)md.held_count();
			EXPECT_GT(held, 0);
			EXPECT_EQ(end.calls, 0);
			EXPECT_EQ(atomic_read(&d->d_inode->i_dio_count), 1);
			EXPECT_EQ(iomap_dio_iopoll(&kiocb, true), held);
			if (dir == WRITE)
				flush_workqueue(d->d_inode->i_sb->s_dio_done_wq);
			EXPECT_EQ(end.calls, 1);
			EXPECT_EQ(end.res, 8 * K);
			EXPECT_EQ(atomic_read(&d->d_inode->i_dio_count), 0);
			if (dir == READ)
				EXPECT_EQ(buf.at(8 * K - 1), 'p'); // what the write put on the disk
		}
		EXPECT_EQ(f->open_begins, 0);
	});
}

} // namespace
