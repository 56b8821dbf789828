// Direct I/O of block-special files over the memory disk: the one-bio path of a
// synchronous request of up to 256 pages and the multi-bio path of 257, alignment to the
// logical block, data reaching the disk at once, and a read at the device's end.
#include <gtest/gtest.h>

#include <vector>

#include "bdev_fixture.h"

#include <ombri/errseq.h>
#include <ombri/uio.h>

using namespace block_test;

namespace {

// count bytes of pages in a vector starting first bytes into the first page.
struct page_buf {
	std::vector<struct page *> pages;
	std::vector<struct bio_vec> vecs;
	page_buf(unsigned first, size_t count)
	{
		size_t left = count;
		unsigned off = first;
		while (left) {
			struct page *p = alloc_page(GFP_KERNEL | __GFP_ZERO);
			pages.push_back(p);
			unsigned len = (unsigned)std::min<size_t>(left, PAGE_SIZE - off);
			vecs.push_back({p, len, off});
			left -= len;
			off = 0;
		}
	}
	~page_buf()
	{
		for (auto p : pages)
			__free_page(p);
	}
	unsigned char at(size_t i) const
	{
		size_t pos = vecs[0].bv_offset + i;
		return ((unsigned char *)page_address(pages[pos / PAGE_SIZE]))[pos % PAGE_SIZE];
	}
};

ssize_t direct(struct file *f, unsigned dir, page_buf &b, size_t count, loff_t pos)
{
	struct iov_iter it;
	iov_iter_bvec(&it, dir, b.vecs.data(), b.vecs.size(), count);
	struct kiocb kiocb = {};
	kiocb.ki_filp = f;
	kiocb.ki_pos = pos;
	kiocb.ki_flags = IOCB_DIRECT;
	return dir == READ ? f->f_op->read_iter(&kiocb, &it) : f->f_op->write_iter(&kiocb, &it);
}

void fill_disk(memdisk &d)
{
	for (u64 pg = 0; pg < d.nr_pages; pg++) {
		d.pages[pg] = alloc_page(GFP_KERNEL);
		unsigned char *p = (unsigned char *)page_address(d.pages[pg]);
		for (unsigned i = 0; i < PAGE_SIZE; i++)
			p[i] = (unsigned char)((pg * PAGE_SIZE + i) * 7 / 5);
	}
}

unsigned char disk_pattern(u64 byte) { return (unsigned char)(byte * 7 / 5); }

} // namespace

TEST(BlockDevDirect, SimpleAndMultiBioPaths)
{
	bdev_test::run([] {
		memdisk d({.name = "diodisk", .sectors = 8192}); // 4 MiB
		fill_disk(d);
		bdev_test::blk_nodes nodes;
		struct file *f = nodes.open(disk_devt(d.disk), O_RDWR | O_DIRECT);
		ASSERT_FALSE(IS_ERR(f));
		struct {
			unsigned first;
			size_t bios;
		} cases[] = {
			{0, 1},	  // 256 whole pages: one bio
			{512, 2}, // the same 1 MiB across 257 pages: two
		};
		for (auto &c : cases) {
			page_buf b(c.first, 1 << 20);
			size_t mark = d.log.size();
			EXPECT_EQ(direct(f, READ, b, 1 << 20, 1 << 20), 1 << 20) << c.first;
			EXPECT_EQ(d.log.size() - mark, c.bios) << c.first;
			EXPECT_EQ(d.log[mark].sector, 2048u);
			bool same = true;
			for (size_t i = 0; i < (1 << 20); i += 4099)
				same &= b.at(i) == disk_pattern((1 << 20) + i);
			EXPECT_TRUE(same) << c.first;
		}
		// Nothing of it went through the device's page cache.
		EXPECT_EQ(f->f_mapping->nrpages, 0u);
		fput(f);
		flush_delayed_fput();
	});
}

TEST(BlockDevDirect, AlignmentEdgesAndWrites)
{
	bdev_test::run([] {
		memdisk d({.name = "dioedge", .sectors = 64}); // 32 KiB
		fill_disk(d);
		bdev_test::blk_nodes nodes;
		struct file *f = nodes.open(disk_devt(d.disk), O_RDWR | O_DIRECT);
		ASSERT_FALSE(IS_ERR(f));
		struct {
			unsigned first;
			size_t count;
			loff_t pos;
			ssize_t ret;
		} reads[] = {
			{512, 4096, 0, 4096},	  // 512-aligned buffer
			{256, 4096, 0, -EINVAL},  // 256-aligned buffer
			{0, 4096, 256, -EINVAL},  // 256-aligned position
			{0, 4096, 32768, 0},	  // at the end
			{0, 8192, 32768 - 4096, 4096}, // across the end: up to it
		};
		for (auto &r : reads) {
			page_buf b(r.first, r.count);
			EXPECT_EQ(direct(f, READ, b, r.count, r.pos), r.ret) << r.first << " " << r.pos;
		}

		page_buf w(0, 8192);
		for (auto p : w.pages)
			memset(page_address(p), 0x3c, PAGE_SIZE);
		EXPECT_EQ(direct(f, WRITE, w, 8192, 4096), 8192);
		// On the disk at once, no fsync needed.
		EXPECT_EQ(((unsigned char *)page_address(d.pages[1]))[0], 0x3c);
		EXPECT_EQ(((unsigned char *)page_address(d.pages[2]))[4095], 0x3c);
		EXPECT_EQ(((unsigned char *)page_address(d.pages[3]))[0], disk_pattern(3 * 4096));
		fput(f);
		flush_delayed_fput();
	});
}

TEST(BlockDevDirect, StalePageCacheWarningIsRateLimited)
{
	bdev_test::run([] {
		memdisk d({.name = "diostale", .sectors = 64});
		bdev_test::blk_nodes nodes;
		struct file *f = nodes.open(disk_devt(d.disk), O_RDWR);
		ASSERT_FALSE(IS_ERR(f));
		errseq_t since = errseq_sample(&f->f_mapping->wb_err);
		std::string log = captured([&] {
			for (int i = 0; i < 12; i++)
				dio_warn_stale_pagecache(f);
		});
		// Ten a day, each of two lines; the file hears of the possible corruption every time.
		EXPECT_EQ(count_of(log, "Page cache invalidation failure on direct I/O.  Possible data corruption due to "
					"collision with buffered I/O!"),
			  10u);
		EXPECT_EQ(count_of(log, "File: "), 10u);
		EXPECT_EQ(count_of(log, " PID: "), 10u);
		EXPECT_EQ(errseq_check(&f->f_mapping->wb_err, since), -EIO);
		fput(f);
		flush_delayed_fput();
	});
}
