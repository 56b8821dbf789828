// Block-based page operations and multi-page I/O over a block-mapped test file: each file
// block maps through a table onto a block of the memory disk (0 is a hole), get_block can
// be made to fail on chosen blocks, and the disk's log shows every bio that reached it.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "bdev_fixture.h"
#include "vfs_fixture.h"

#include <ombri/mm.h>
#include <ombri/writeback.h>

using namespace block_test;

namespace {

struct blockmap_file;
blockmap_file *current_file;

struct blockmap_file {
	memdisk disk;
	struct block_device *bdev = nullptr;
	vfs_test::libtest fs;
	struct inode *inode = nullptr;
	std::vector<sector_t> table; // file block -> disk block, 0 = hole
	std::set<sector_t> failing;  // file blocks whose get_block fails
	sector_t next_free = 1000;   // where new blocks are allocated
	int calls = 0;

	static int get_block(struct inode *inode, sector_t iblock, struct buffer_head *bh, int create)
	{
		blockmap_file *f = current_file;
		f->calls++;
		if (f->failing.count(iblock))
			return -EIO;
		unsigned bits = inode->i_blkbits;
		if (iblock < f->table.size() && f->table[iblock]) {
			// As many blocks as are asked for and lie next to each other on the disk.
			size_t want = bh->b_size ? bh->b_size >> bits : 1;
			size_t n = 1;
			while (n < want && iblock + n < f->table.size() && f->table[iblock + n] == f->table[iblock] + n &&
			       !f->failing.count(iblock + n))
				n++;
			bh->b_bdev = f->bdev;
			bh->b_blocknr = f->table[iblock];
			bh->b_size = n << bits;
			set_buffer_mapped(bh);
			return 0;
		}
		if (create) {
			if (iblock >= f->table.size())
				f->table.resize(iblock + 1);
			f->table[iblock] = f->next_free++;
			bh->b_bdev = f->bdev;
			bh->b_blocknr = f->table[iblock];
			bh->b_size = 1u << bits;
			set_buffer_mapped(bh);
			set_buffer_new(bh);
		}
		return 0;
	}
	static int readpage(struct file *, struct page *page) { return block_read_full_page(page, get_block); }
	static int writepage(struct page *page, struct writeback_control *wbc)
	{
		return block_write_full_page(page, get_block, wbc);
	}
	static inline const struct address_space_operations aops = {
		.writepage = writepage,
		.readpage = readpage,
		.set_page_dirty = __set_page_dirty_buffers,
		.invalidatepage = block_invalidatepage,
		.releasepage = nullptr,
	};

	blockmap_file(unsigned blocksize, loff_t size) : disk({.name = "bmdisk", .sectors = 8192})
	{
		current_file = this;
		bdev = blkdev_get_by_dev(disk_devt(disk.disk), FMODE_READ | FMODE_WRITE, nullptr);
		EXPECT_FALSE(IS_ERR(bdev));
		EXPECT_EQ(set_blocksize(bdev, (int)blocksize), 0);
		fs.sb->s_bdev = bdev;
		fs.sb->s_blocksize = blocksize;
		fs.sb->s_blocksize_bits = (unsigned char)blksize_bits(blocksize);
		inode = fs.make_inode(S_IFREG | 0644);
		inode->i_blkbits = (u8)blksize_bits(blocksize);
		inode->i_mapping->a_ops = &aops;
		i_size_write(inode, size);
		// The disk holds a pattern: byte i of disk block b is (b * 7 + i) & 0xff.
		for (u64 pg = 0; pg < disk.nr_pages; pg++) {
			disk.pages[pg] = alloc_page(GFP_KERNEL);
			unsigned char *p = (unsigned char *)page_address(disk.pages[pg]);
			for (unsigned i = 0; i < PAGE_SIZE; i++) {
				u64 byte = pg * PAGE_SIZE + i;
				p[i] = (unsigned char)((byte / blocksize) * 7 + byte % blocksize);
			}
		}
	}
	~blockmap_file()
	{
		truncate_inode_pages(inode->i_mapping, 0);
		iput(inode);
		fs.sb->s_bdev = nullptr;
		blkdev_put(bdev, FMODE_READ | FMODE_WRITE);
		current_file = nullptr;
	}
	unsigned char disk_byte(sector_t block, unsigned off)
	{
		return (unsigned char)((block * 7 + off) & 0xff);
	}
	// A locked page of the file's cache, not up to date.
	struct page *new_page(pgoff_t index)
	{
		struct page *page = find_or_create_page(inode->i_mapping, index, GFP_KERNEL);
		EXPECT_NE(page, nullptr);
		return page;
	}
	void wait_read(struct page *page)
	{
		lock_page(page);
		unlock_page(page);
	}
	std::vector<std::pair<u64, unsigned>> bios_since(size_t from, unsigned op)
	{
		std::vector<std::pair<u64, unsigned>> v;
		for (size_t i = from; i < disk.log.size(); i++)
			if ((disk.log[i].opf & REQ_OP_MASK) == op)
				v.push_back({disk.log[i].sector, disk.log[i].size});
		return v;
	}
};

using bios = std::vector<std::pair<u64, unsigned>>;

} // namespace

TEST(BlockPageOps, FullPageReadZeroesHolesAndTheTail)
{
	bdev_test::run([] {
		// 1024-byte blocks; the file ends 1536 bytes into page 1; block 1 is a hole.
		blockmap_file f(1024, 4096 + 1536);
		f.table = {100, 0, 102, 103, 104, 105};
		struct page *p0 = f.new_page(0);
		ASSERT_EQ(block_read_full_page(p0, blockmap_file::get_block), 0);
		f.wait_read(p0);
		EXPECT_TRUE(PageUptodate(p0));
		unsigned char *b = (unsigned char *)page_address(p0);
		EXPECT_EQ(b[0], f.disk_byte(100, 0));
		EXPECT_EQ(b[1023], f.disk_byte(100, 1023));
		for (unsigned i = 1024; i < 2048; i += 97)
			EXPECT_EQ(b[i], 0) << i;
		EXPECT_EQ(b[2048 + 5], f.disk_byte(102, 5));
		put_page(p0);

		struct page *p1 = f.new_page(1);
		ASSERT_EQ(block_read_full_page(p1, blockmap_file::get_block), 0);
		f.wait_read(p1);
		b = (unsigned char *)page_address(p1);
		EXPECT_EQ(b[1535], f.disk_byte(105, 511));
		EXPECT_EQ(b[1536 - 1024 + 1024], f.disk_byte(105, 512));
		for (unsigned i = 2048; i < 4096; i += 101)
			EXPECT_EQ(b[i], 0) << i;
		EXPECT_TRUE(PageUptodate(p1));
		put_page(p1);
	});
}

TEST(BlockPageOps, WriteBeginReadsOnlyPartlyCoveredBlocks)
{
	bdev_test::run([] {
		blockmap_file f(1024, 8192);
		f.table = {100, 101, 102, 103};
		struct {
			loff_t pos;
			unsigned len;
			bios reads;
		} cases[] = {
			{1500, 1, {{202, 1024}}},		 // one byte mid-block 1
			{2048, 1024, {}},			 // block 2 whole
			{1023, 2, {{200, 1024}, {202, 1024}}}, // the end of block 0 and the start of block 1
		};
		for (auto &c : cases) {
			truncate_inode_pages(f.inode->i_mapping, 0);
			size_t mark = f.disk.log.size();
			struct page *page = nullptr;
			ASSERT_EQ(block_write_begin(f.inode->i_mapping, c.pos, c.len, 0, &page, blockmap_file::get_block), 0);
			bios got = f.bios_since(mark, REQ_OP_READ);
			std::stable_sort(got.begin(), got.end());
			EXPECT_EQ(got, c.reads) << c.pos;
			// A short copy into a page that was not read first takes nothing.
			EXPECT_EQ(block_write_end(nullptr, f.inode->i_mapping, c.pos, c.len, 0, page, nullptr), 0);
			EXPECT_EQ(i_size_read(f.inode), 8192);
			unlock_page(page);
			put_page(page);
		}
	});
}

TEST(BlockPageOps, WritePageAtAndPastTheEnd)
{
	bdev_test::run([] {
		blockmap_file f(1024, 4096);
		f.table = {100, 101, 102, 103, 104, 105, 106, 107};
		struct writeback_control wbc = {};
		wbc.sync_mode = WB_SYNC_ALL;
		wbc.nr_to_write = 10;

		// The page that ends at i_size goes out whole, one bio per block.
		struct page *p0 = f.new_page(0);
		memset(page_address(p0), 0xab, PAGE_SIZE);
		SetPageUptodate(p0);
		set_page_dirty(p0);
		size_t mark = f.disk.log.size();
		ASSERT_TRUE(clear_page_dirty_for_io(p0));
		EXPECT_EQ(blockmap_file::writepage(p0, &wbc), 0);
		wait_on_page_writeback(p0);
		EXPECT_EQ(f.bios_since(mark, REQ_OP_WRITE), (bios{{200, 1024}, {202, 1024}, {204, 1024}, {206, 1024}}));
		EXPECT_EQ(((unsigned char *)page_address(f.disk.pages[200 * 512 / PAGE_SIZE]))[0], 0xab);
		put_page(p0);

		// A page wholly past i_size (a truncate raced in) is unlocked with no I/O.
		struct page *p1 = f.new_page(1);
		SetPageUptodate(p1);
		mark = f.disk.log.size();
		EXPECT_EQ(blockmap_file::writepage(p1, &wbc), 0);
		EXPECT_FALSE(PageLocked(p1));
		EXPECT_FALSE(PageWriteback(p1));
		EXPECT_EQ(f.disk.log.size(), mark);
		put_page(p1);
	});
}

TEST(BlockPageOps, ContWriteBeginZeroesUpToTheWrite)
{
	bdev_test::run([] {
		blockmap_file f(1024, 5000);
		f.table = {100, 101, 102, 103, 104};
		struct page *p1 = f.new_page(1);
		memset(page_address(p1), 0xee, PAGE_SIZE);
		SetPageUptodate(p1);
		unlock_page(p1);

		// The test file's write_begin/end are the generic ones: count what they are given.
		static std::vector<std::pair<loff_t, unsigned>> begins;
		begins.clear();
		static loff_t *bytes_ptr;
		loff_t bytes = 5000;
		bytes_ptr = &bytes;
		static const struct address_space_operations cont_aops = {
			.writepage = blockmap_file::writepage,
			.readpage = blockmap_file::readpage,
			.set_page_dirty = __set_page_dirty_buffers,
			.write_begin = [](struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
					  unsigned flags, struct page **pagep, void **fsdata) {
				begins.push_back({pos, len});
				return block_write_begin(mapping, pos, len, flags, pagep, blockmap_file::get_block);
			},
			.write_end = [](struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
					unsigned copied, struct page *page, void *fsdata) {
				int ret = generic_write_end(file, mapping, pos, len, copied, page, fsdata);
				// The file system's own zeroed-up-to mark follows what was written.
				if (pos + copied > *bytes_ptr)
					*bytes_ptr = pos + copied;
				return ret;
			},
			.invalidatepage = block_invalidatepage,
		};
		f.inode->i_mapping->a_ops = &cont_aops;

		struct page *page = nullptr;
		ASSERT_EQ(cont_write_begin(nullptr, f.inode->i_mapping, 20000, 10, 0, &page, nullptr,
					   blockmap_file::get_block, &bytes),
			  0);
		// The first step rounded the mark to the block (5120) and zeroed 904-4095 of page 1.
		ASSERT_GE(begins.size(), 1u);
		EXPECT_EQ(begins[0], (std::pair<loff_t, unsigned>{5000, 3192}));
		unsigned char *b = (unsigned char *)page_address(p1);
		EXPECT_EQ(b[903], 0xee);
		EXPECT_EQ(b[904], 0);
		EXPECT_EQ(b[4095], 0);
		// Every page up to the write's was zero-filled (to 20000), and the mark rounded up to
		// the block the write starts in.
		EXPECT_EQ(bytes, 20480);
		unlock_page(page);
		put_page(page);
	});
}

TEST(MultiPage, ReadsShareBiosWhileBlocksAreContiguous)
{
	bdev_test::run([] {
		struct {
			const char *what;
			loff_t size;
			std::vector<sector_t> table;
			unsigned pages;
			bios expect;
		} cases[] = {
			{"contiguous", 12288, {100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111}, 3, {{200, 12288}}},
			{"gap after page 0", 12288, {100, 101, 102, 103, 300, 301, 302, 303, 304, 305, 306, 307}, 3,
			 {{200, 4096}, {600, 8192}}},
			{"5000 bytes", 5000, {100, 101, 102, 103, 104}, 2, {{200, 5120}}},
			{"hole in slot 0 of page 1", 8192, {100, 101, 102, 103, 0, 0, 0, 0}, 2, {{200, 4096}}},
		};
		for (auto &c : cases) {
			blockmap_file f(1024, c.size);
			f.table = c.table;
			LIST_HEAD(pages);
			std::vector<struct page *> got;
			for (unsigned i = 0; i < c.pages; i++) {
				struct page *p = alloc_page(GFP_KERNEL);
				p->index = i;
				list_add(&p->lru, &pages);
			}
			size_t mark = f.disk.log.size();
			EXPECT_EQ(mpage_readpages(f.inode->i_mapping, &pages, c.pages, blockmap_file::get_block), 0);
			for (unsigned i = 0; i < c.pages; i++) {
				struct page *p = find_get_page(f.inode->i_mapping, i);
				ASSERT_NE(p, nullptr);
				f.wait_read(p);
				EXPECT_TRUE(PageUptodate(p)) << c.what << " " << i;
				put_page(p);
			}
			EXPECT_EQ(f.bios_since(mark, REQ_OP_READ), c.expect) << c.what;
		}

		// One page of a 5000-byte file alone: one 1024-byte bio, sent at once.
		blockmap_file f(1024, 5000);
		f.table = {100, 101, 102, 103, 104};
		struct page *p1 = f.new_page(1);
		size_t mark = f.disk.log.size();
		EXPECT_EQ(mpage_readpage(p1, blockmap_file::get_block), 0);
		f.wait_read(p1);
		EXPECT_EQ(f.bios_since(mark, REQ_OP_READ), (bios{{208, 1024}}));
		EXPECT_EQ(((unsigned char *)page_address(p1))[1024], 0);
		put_page(p1);

		// A mapped block after a hole: the page goes through buffer heads, block by block.
		f.table = {100, 101, 102, 103, 0, 105, 0, 0};
		i_size_write(f.inode, 8192);
		truncate_inode_pages(f.inode->i_mapping, 0);
		p1 = f.new_page(1);
		mark = f.disk.log.size();
		EXPECT_EQ(mpage_readpage(p1, blockmap_file::get_block), 0);
		f.wait_read(p1);
		EXPECT_TRUE(page_has_buffers(p1));
		EXPECT_EQ(f.bios_since(mark, REQ_OP_READ), (bios{{210, 1024}}));
		put_page(p1);
	});
}

TEST(MultiPage, FailingGetBlockMarksPagesAndLeavesNoneLocked)
{
	bdev_test::run([] {
		blockmap_file f(1024, 16384);
		f.table = {100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113, 114, 115};
		for (sector_t b = 2; b < 16; b += 3)
			f.failing.insert(b);
		LIST_HEAD(pages);
		for (unsigned i = 0; i < 4; i++) {
			struct page *p = alloc_page(GFP_KERNEL);
			p->index = i;
			list_add(&p->lru, &pages);
		}
		EXPECT_EQ(mpage_readpages(f.inode->i_mapping, &pages, 4, blockmap_file::get_block), 0);
		for (unsigned i = 0; i < 4; i++) {
			struct page *p = find_get_page(f.inode->i_mapping, i);
			ASSERT_NE(p, nullptr);
			f.wait_read(p);
			EXPECT_FALSE(PageLocked(p));
			EXPECT_TRUE(PageError(p)) << i;
			EXPECT_FALSE(PageUptodate(p)) << i;
			put_page(p);
		}
	});
}
