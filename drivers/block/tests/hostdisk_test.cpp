// The host-file disk over the host's own files: what reads bring back and writes leave in
// the file, bytes by bytes; a file of 1000 bytes giving one sector whose tail stays; a
// read-only disk that never changes its file; a transfer the host cuts short (the file
// shrank under the disk) ending the request with an I/O error; a file that cannot be opened
// making no disk; the geometry and the queue the disks get; discards that leave zeros in
// the file, counted, on writable disks only.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>

#include "../../../block/tests/mq_fixture.h"
#include "hostdisk.h"

using namespace mq_test;

namespace {

struct host_file {
	std::string path;
	explicit host_file(const std::vector<unsigned char> &bytes)
	{
		char tmpl[] = "/tmp/ombri-hostdisk-XXXXXX";
		int fd = mkstemp(tmpl);
		EXPECT_GE(fd, 0);
		EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), (ssize_t)bytes.size());
		::close(fd);
		path = tmpl;
	}
	~host_file() { unlink(path.c_str()); }
	std::vector<unsigned char> bytes() const
	{
		std::ifstream f(path, std::ios::binary);
		return std::vector<unsigned char>(std::istreambuf_iterator<char>(f), {});
	}
};

std::vector<unsigned char> random_bytes(size_t n, unsigned seed)
{
	std::mt19937 gen(seed);
	std::vector<unsigned char> v(n);
	for (auto &b : v)
		b = (unsigned char)gen();
	return v;
}

// One bio of len bytes at sector, in one page per 4 KiB; its status, and what it read.
int do_bio(struct gendisk *disk, unsigned op, u64 sector, std::vector<unsigned char> &data)
{
	unsigned n = (unsigned)((data.size() + PAGE_SIZE - 1) / PAGE_SIZE);
	struct bio *bio = bio_alloc(GFP_KERNEL, n ? n : 1);
	bio->bi_disk = disk;
	bio_associate_blkg(bio);
	bio->bi_iter.bi_sector = sector;
	bio->bi_opf = op;
	std::vector<struct page *> pages;
	for (size_t off = 0; off < data.size(); off += PAGE_SIZE) {
		size_t len = std::min<size_t>(PAGE_SIZE, data.size() - off);
		struct page *pg = alloc_page(GFP_KERNEL);
		memcpy(page_address(pg), data.data() + off, len);
		EXPECT_EQ(bio_add_page(bio, pg, (unsigned)len, 0), (int)len);
		pages.push_back(pg);
	}
	int ret = submit_bio_wait(bio);
	for (size_t i = 0; i < pages.size(); i++) {
		size_t len = std::min<size_t>(PAGE_SIZE, data.size() - i * PAGE_SIZE);
		memcpy(data.data() + i * PAGE_SIZE, page_address(pages[i]), len);
		__free_page(pages[i]);
	}
	bio_put(bio);
	return ret;
}

} // namespace

TEST(Hostdisk, ReadsAndWritesReachTheFileExactly)
{
	mq_run([] {
		auto orig = random_bytes(1 << 20, 86);
		host_file f(orig);
		ASSERT_EQ(hostdisk::add(0, f.path.c_str(), false), 0);
		struct gendisk *disk = hostdisk::disks[0]->disk;
		EXPECT_STREQ(disk->disk_name, "hostdisk0");
		EXPECT_EQ(get_capacity(disk), 2048u);
		EXPECT_EQ(disk->minors, 16);
		EXPECT_EQ(disk->flags & GENHD_FL_EXT_DEVT, GENHD_FL_EXT_DEVT);

		// Reads of several sizes and places bring back the file's bytes.
		struct { u64 sector; size_t bytes; } reads[] = {{0, 512}, {7, 4096}, {100, 65536}, {2047, 512}};
		for (auto &r : reads) {
			std::vector<unsigned char> got(r.bytes, 0xee);
			EXPECT_EQ(do_bio(disk, REQ_OP_READ, r.sector, got), 0) << r.sector;
			EXPECT_TRUE(std::equal(got.begin(), got.end(), orig.begin() + r.sector * 512)) << r.sector;
		}
		// Writes at the first sectors, across 2047/2048 and at the last sector: exactly those
		// bytes change.
		auto want = orig;
		struct { u64 sector; size_t bytes; unsigned char fill; } writes[] = {
			{0, 512, 0xa0}, {1, 512, 0xa1}, {2046, 1024, 0xa2}, {2047, 512, 0xa3}, {9, 8192, 0xa4}};
		for (auto &w : writes) {
			std::vector<unsigned char> data(w.bytes, w.fill);
			EXPECT_EQ(do_bio(disk, REQ_OP_WRITE, w.sector, data), 0) << w.sector;
			std::fill(want.begin() + w.sector * 512, want.begin() + w.sector * 512 + w.bytes, w.fill);
		}
		EXPECT_TRUE(f.bytes() == want);

		// A flush has nothing to do: every completed write is already in the file.
		EXPECT_FALSE(test_bit(QUEUE_FLAG_WC, &disk->queue->queue_flags));
		std::vector<unsigned char> none;
		EXPECT_EQ(do_bio(disk, REQ_OP_WRITE | REQ_PREFLUSH, 0, none), 0);

		struct block_device bdev = {};
		bdev.bd_disk = disk;
		struct hd_geometry geo = {};
		EXPECT_EQ(disk->fops->getgeo(&bdev, &geo), 0);
		EXPECT_EQ(geo.heads, 64);
		EXPECT_EQ(geo.sectors, 32);
		EXPECT_EQ(geo.cylinders, 1);
		EXPECT_FALSE(blk_queue_nonrot(disk->queue));
		EXPECT_EQ(queue_logical_block_size(disk->queue), 512u);
		hostdisk::remove(0);
	});
}

TEST(Hostdisk, ShortFileReadOnlyFileAndCutTransfers)
{
	mq_run([] {
		auto small = random_bytes(1000, 7);
		auto ro_bytes = random_bytes(8192, 8);
		host_file fs(small), fro(ro_bytes);
		ASSERT_EQ(hostdisk::add(0, fro.path.c_str(), true), 0);
		ASSERT_EQ(hostdisk::add(1, fs.path.c_str(), false), 0);
		struct gendisk *ro = hostdisk::disks[0]->disk, *one = hostdisk::disks[1]->disk;

		// 1000 bytes: one sector. Its write lands; the 488 bytes after it stay as they were,
		// and a write of the next sector is refused before the driver sees it.
		EXPECT_EQ(get_capacity(one), 1u);
		std::vector<unsigned char> data(512, 0x5c);
		EXPECT_EQ(do_bio(one, REQ_OP_WRITE, 0, data), 0);
		std::string log = captured([&] { EXPECT_EQ(do_bio(one, REQ_OP_WRITE, 1, data), -EIO); });
		EXPECT_EQ(count_of(log, "attempt to access beyond end of device\n"), 1u) << log;
		auto after = fs.bytes();
		ASSERT_EQ(after.size(), 1000u);
		EXPECT_EQ(std::count(after.begin(), after.begin() + 512, 0x5c), 512);
		EXPECT_TRUE(std::equal(after.begin() + 512, after.end(), small.begin() + 512));

		// Read-only: the write is refused with an I/O error and the file keeps every byte;
		// reads work.
		EXPECT_EQ(ro->part0.policy, 1);
		std::vector<unsigned char> w(4096, 0x11);
		log = captured([&] { EXPECT_EQ(do_bio(ro, REQ_OP_WRITE, 0, w), -EIO); });
		EXPECT_EQ(count_of(log, "Trying to write to read-only block-device hostdisk0 (partno 0)\n"), 1u) << log;
		EXPECT_TRUE(fro.bytes() == ro_bytes);
		std::vector<unsigned char> r(4096);
		EXPECT_EQ(do_bio(ro, REQ_OP_READ, 8, r), 0);
		EXPECT_TRUE(std::equal(r.begin(), r.end(), ro_bytes.begin() + 4096));

		// The file shrinks to 6000 bytes under the disk: a read of its last 4 KiB gets 1904
		// bytes from the host, which is a failed request, not a short success.
		ASSERT_EQ(truncate(fro.path.c_str(), 6000), 0);
		EXPECT_EQ(do_bio(ro, REQ_OP_READ, 8, r), -EIO);
		EXPECT_EQ(do_bio(ro, REQ_OP_READ, 0, r), 0);
		hostdisk::remove(0);
		hostdisk::remove(1);
	});
}

TEST(Hostdisk, DiscardsLeaveZerosInTheFileAndAreCounted)
{
	mq_run([] {
		// 12 MiB of a pattern: a discard of 9 MiB from sector 3 goes in three requests of
		// at most 4 MiB; only its bytes become zeros, and the disk counts exactly them.
		auto bytes = random_bytes(12 << 20, 9);
		for (auto &b : bytes)
			b |= 1;
		host_file f(bytes), fro(bytes);
		ASSERT_EQ(hostdisk::add(0, f.path.c_str(), false), 0);
		ASSERT_EQ(hostdisk::add(1, fro.path.c_str(), true), 0);
		struct gendisk *disk = hostdisk::disks[0]->disk;
		EXPECT_TRUE(blk_queue_discard(disk->queue));
		EXPECT_EQ(disk->queue->limits.max_discard_sectors, 8192u);
		EXPECT_EQ(disk->queue->limits.discard_granularity, 512u);
		EXPECT_FALSE(blk_queue_discard(hostdisk::disks[1]->disk->queue)) << "a read-only disk gives nothing back";
		struct block_device *bdev = blkdev_get_by_dev(disk_devt(disk), FMODE_READ | FMODE_WRITE, nullptr);
		ASSERT_FALSE(IS_ERR(bdev));
		const u64 start = 3, sectors = (9 << 20) >> 9;
		EXPECT_EQ(blkdev_issue_discard(bdev, start, sectors, GFP_KERNEL, 0), 0);
		EXPECT_EQ(hostdisk::discarded(hostdisk::disks[0]), sectors << 9);
		auto after = f.bytes();
		ASSERT_EQ(after.size(), bytes.size());
		EXPECT_TRUE(std::equal(after.begin(), after.begin() + start * 512, bytes.begin()));
		EXPECT_EQ((u64)std::count(after.begin() + start * 512, after.begin() + (start + sectors) * 512, 0),
			  sectors << 9);
		EXPECT_TRUE(std::equal(after.begin() + (start + sectors) * 512, after.end(),
				       bytes.begin() + (start + sectors) * 512));
		// Reads of the discarded range bring back the zeros.
		std::vector<unsigned char> r(4096, 0xff);
		EXPECT_EQ(do_bio(disk, REQ_OP_READ, 8, r), 0);
		EXPECT_EQ(std::count(r.begin(), r.end(), 0), 4096);
		blkdev_put(bdev, FMODE_READ | FMODE_WRITE);
		EXPECT_TRUE(fro.bytes() == bytes);
		hostdisk::remove(0);
		hostdisk::remove(1);
	});
}

TEST(Hostdisk, FileThatCannotBeOpenedMakesNoDisk)
{
	mq_run([] {
		int ret = 0;
		std::string log = captured([&] { ret = hostdisk::add(2, "/nonexistent/ombri-hostdisk", false); });
		EXPECT_EQ(ret, -ENOENT);
		EXPECT_EQ(count_of(log, "hostdisk: cannot open /nonexistent/ombri-hostdisk\n"), 1u) << log;
		EXPECT_EQ(hostdisk::disks[2], nullptr);
		// A read-only open of a file without write access works; read-write does not.
		host_file f(random_bytes(4096, 9));
		ASSERT_EQ(chmod(f.path.c_str(), 0444), 0);
		if (geteuid() != 0) {
			EXPECT_EQ(hostdisk::add(2, f.path.c_str(), false), -ENOENT);
			EXPECT_EQ(hostdisk::disks[2], nullptr);
		}
		EXPECT_EQ(hostdisk::add(2, f.path.c_str(), true), 0);
		hostdisk::remove(2);
	});
}
