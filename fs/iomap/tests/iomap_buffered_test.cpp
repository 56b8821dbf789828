// Buffered I/O through iomap on the RAM disk: a write whose source faults after its page was
// prepared copies nothing and retries within one segment, pages read with bios and zeroed
// past the extent types that hold no data, partial blocks read before they are written,
// zeroing that skips holes and truncation of a partial block, and the page-cache callbacks.
#include <algorithm>
#include <tuple>
#include <string>
#include <vector>

#include "../../../block/tests/memdisk_fixture.h"
#include "../../../drivers/block/brd_internal.h"
#include "../../../kernel/tests/cred_fixture.h"
#include "iomap_fixture.h"

#include <asm/uaccess.h>
#include <ombri/bio.h>
#include <ombri/buffer_head.h>
#include <ombri/migrate.h>
#include <ombri/swap.h>
#include <ombri/mm.h>
#include <ombri/mm_types.h>
#include <ombri/pagemap.h>
#include <ombri/uio.h>

using namespace iomap_test;
using cred_test::user_memory;

namespace {

constexpr loff_t K = 1024;

struct ram_disk {
	struct block_device bdev = {};
	ram_disk()
	{
		static struct brd_device *made;
		if (!made) {
			rd_nr = 1;
			rd_size = 1024;
			EXPECT_EQ(brd_init(), 0);
			made = list_first_entry(&brd_devices, struct brd_device, brd_list);
		}
		bdev.bd_disk = made->brd_disk;
	}
	void write(u64 byte, const std::vector<unsigned char> &data)
	{
		struct page *p = alloc_page(GFP_KERNEL);
		memcpy(page_address(p), data.data(), data.size());
		struct bio *bio = bio_alloc(GFP_KERNEL, 1);
		bio_set_dev(bio, &bdev);
		bio->bi_iter.bi_sector = byte >> 9;
		bio->bi_opf = REQ_OP_WRITE;
		bio_add_page(bio, p, (unsigned)data.size(), 0);
		EXPECT_EQ(submit_bio_wait(bio), 0);
		bio_put(bio);
		__free_page(p);
	}
};

// The page_prepare calls a write made, and a fault armed by the first of them.
struct prepare_log {
	std::vector<unsigned> lens;
	unsigned long fault_at = 0; // armed on the first call, lifted on the second
} plog;

int log_prepare(struct inode *, loff_t, unsigned len, struct iomap *)
{
	plog.lens.push_back(len);
	if (plog.lens.size() == 1 && plog.fault_at)
		host_user_fault_from(plog.fault_at);
	else
		host_user_fault_from(~0UL);
	return 0;
}
const struct iomap_page_ops log_page_ops = {.page_prepare = log_prepare};

ssize_t buffered_write(extent_fs &efs, struct dentry *d, struct iov_iter *it, loff_t pos)
{
	pagecache_test::open_file f(efs.fs, d);
	struct kiocb kiocb = {};
	kiocb.ki_filp = f.get();
	kiocb.ki_pos = pos;
	return iomap_file_buffered_write(&kiocb, it, &extent_ops);
}

std::string cached(struct inode *inode, pgoff_t index, size_t off, size_t len)
{
	struct page *page = find_get_page(inode->i_mapping, index);
	if (!page)
		return "no page";
	std::string s((char *)page_address(page) + off, len);
	put_page(page);
	return s;
}

TEST(IomapBuffered, SourceFaultingAfterPrepareCopiesNothingAndRetriesWithOneSegment)
{
	block_test::run([] {
		ram_disk rd;
		extent_fs efs;
		extent_file *f;
		struct dentry *d = efs.file("f", 0, {{0, 64 * K, IOMAP_MAPPED, IOMAP_F_NEW, 0}}, &f);
		f->bdev = &rd.bdev;
		f->page_ops = &log_page_ops;
		user_memory um;
		auto a = um.alloc<char>(1000);
		auto b = um.alloc<char>(3096);
		memset(a.k, 'a', 1000);
		memset(b.k, 'b', 3096);
		struct iovec iov[2] = {{a.u, 1000}, {b.u, 3096}};
		struct iov_iter it;
		iov_iter_init(&it, WRITE, iov, 2, 4096);
		plog = {};
		plog.fault_at = (unsigned long)b.u;
		EXPECT_EQ(buffered_write(efs, d, &it, 0), 4096);
		// The whole page first; nothing counted; then one segment; then the rest.
		EXPECT_EQ(plog.lens, (std::vector<unsigned>{4096, 1000, 3096}));
		EXPECT_EQ(i_size_read(d->d_inode), 4096);
		EXPECT_EQ(cached(d->d_inode, 0, 0, 1000), std::string(1000, 'a'));
		EXPECT_EQ(cached(d->d_inode, 0, 1000, 3096), std::string(3096, 'b'));
		EXPECT_EQ(f->open_begins, 0);
		truncate_inode_pages(d->d_inode->i_mapping, 0);
	});
}

TEST(IomapBuffered, ReadpageReadsMappedBlocksAndZeroesTheRest)
{
	block_test::run([] {
		ram_disk rd;
		rd.write(128 * K, std::vector<unsigned char>(4096, 0x77));
		extent_fs efs;
		extent_file *f;
		// 512-byte blocks: page 0 is mapped for 1 KiB, a hole for 1 KiB, unwritten after.
		struct dentry *d = efs.file("f", 4 * K,
					    {{0, K, IOMAP_MAPPED, 0, 128 * K},
					     {2 * K, 2 * K, IOMAP_UNWRITTEN, 0, 256 * K}},
					    &f);
		f->bdev = &rd.bdev;
		d->d_inode->i_blkbits = 9;
		struct page *page = grab_cache_page(d->d_inode->i_mapping, 0);
		memset(page_address(page), 0xEE, PAGE_SIZE);
		EXPECT_EQ(iomap_readpage(page, &extent_ops), 0);
		lock_page(page); // waits for the read's completion to unlock it
		EXPECT_TRUE(PageUptodate(page));
		const unsigned char *p = (const unsigned char *)page_address(page);
		EXPECT_EQ(std::count(p, p + 1024, 0x77), 1024);
		EXPECT_EQ(std::count(p + 1024, p + 4096, 0), 3072);
		// Every block of the page is marked.
		EXPECT_EQ(iomap_is_partially_uptodate(page, 0, 4096), 1);
		// Clean: released, and its block state with it.
		EXPECT_TRUE(PagePrivate(page));
		EXPECT_EQ(iomap_releasepage(page, GFP_KERNEL), 1);
		EXPECT_FALSE(PagePrivate(page));
		EXPECT_EQ(iomap_is_partially_uptodate(page, 0, 512), 0); // no block state: no answer
		unlock_page(page);
		put_page(page);
		truncate_inode_pages(d->d_inode->i_mapping, 0);
	});
}

TEST(IomapBuffered, PartialBlockWriteReadsTheBlockFirstAndDirtyPagesStay)
{
	block_test::run([] {
		ram_disk rd;
		rd.write(192 * K, std::vector<unsigned char>(4096, 'o'));
		extent_fs efs;
		extent_file *f;
		struct dentry *d = efs.file("f", 8 * K, {{0, 8 * K, IOMAP_MAPPED, 0, 192 * K}}, &f);
		f->bdev = &rd.bdev;
		d->d_inode->i_blkbits = 9;
		std::string data(100, 'n');
		struct kvec v = {data.data(), data.size()};
		struct iov_iter it;
		iov_iter_kvec(&it, WRITE, &v, 1, data.size());
		EXPECT_EQ(buffered_write(efs, d, &it, 700), 100);
		// Block 1 (512..1023) was read, then written in the middle.
		EXPECT_EQ(cached(d->d_inode, 0, 512, 188), std::string(188, 'o'));
		EXPECT_EQ(cached(d->d_inode, 0, 700, 100), data);
		EXPECT_EQ(cached(d->d_inode, 0, 800, 224), std::string(224, 'o'));
		struct page *page = find_get_page(d->d_inode->i_mapping, 0);
		EXPECT_TRUE(PageDirty(page));
		// Only the written block is known: the page as a whole is not.
		EXPECT_FALSE(PageUptodate(page));
		EXPECT_EQ(iomap_is_partially_uptodate(page, 512, 512), 1);
		EXPECT_EQ(iomap_is_partially_uptodate(page, 0, 600), 0);
		EXPECT_EQ(iomap_releasepage(page, GFP_KERNEL), 0); // dirty: kept
		lock_page(page);
		iomap_invalidatepage(page, 0, 2048); // part of the page: nothing
		EXPECT_TRUE(PagePrivate(page));
		iomap_invalidatepage(page, 0, PAGE_SIZE);
		EXPECT_FALSE(PagePrivate(page));
		EXPECT_FALSE(PageDirty(page));
		unlock_page(page);
		put_page(page);
		truncate_inode_pages(d->d_inode->i_mapping, 0);
	});
}

TEST(IomapBuffered, ZeroRangeSkipsHolesAndTruncatePageZeroesToTheBlockEnd)
{
	block_test::run([] {
		ram_disk rd;
		rd.write(320 * K, std::vector<unsigned char>(4096, 'z'));
		extent_fs efs;
		extent_file *f;
		struct dentry *d = efs.file("f", 8 * K, {{0, 4 * K, IOMAP_MAPPED, 0, 320 * K}, {4 * K, 4 * K, IOMAP_HOLE}}, &f);
		f->bdev = &rd.bdev;
		bool did_zero = false;
		// Only the hole: nothing to do, no page.
		EXPECT_EQ(iomap_zero_range(d->d_inode, 4 * K, 4 * K, &did_zero, &extent_ops), 0);
		EXPECT_FALSE(did_zero);
		EXPECT_EQ(d->d_inode->i_mapping->nrpages, 0u);
		// At a block boundary truncation has nothing to zero.
		EXPECT_EQ(iomap_truncate_page(d->d_inode, 4 * K, &did_zero, &extent_ops), 0);
		EXPECT_FALSE(did_zero);
		// Inside the mapped block: from pos to its end.
		EXPECT_EQ(iomap_truncate_page(d->d_inode, 1000, &did_zero, &extent_ops), 0);
		EXPECT_TRUE(did_zero);
		EXPECT_EQ(cached(d->d_inode, 0, 0, 1000), std::string(1000, 'z'));
		EXPECT_EQ(cached(d->d_inode, 0, 1000, 3096), std::string(3096, '\0'));
		for (const begin_call &b : f->begins)
			EXPECT_EQ(b.flags, (unsigned)(IOMAP_ZERO | IOMAP_WRITE));
		EXPECT_EQ(f->open_begins, 0);
		truncate_inode_pages(d->d_inode->i_mapping, 0);
	});
}

TEST(IomapBuffered, ReadaheadCoversTheListInOneWalkAndSkipsCachedPages)
{
	block_test::run([] {
		ram_disk rd;
		for (int i = 0; i < 4; i++)
			rd.write(384 * K + 4 * K * i, std::vector<unsigned char>(4096, (unsigned char)('0' + i)));
		extent_fs efs;
		extent_file *f;
		struct dentry *d = efs.file("f", 16 * K, {{0, 16 * K, IOMAP_MAPPED, 0, 384 * K}}, &f);
		f->bdev = &rd.bdev;
		struct address_space *m = d->d_inode->i_mapping;
		// Page 2 is cached already: its list page is dropped, the cached one stays.
		struct page *cached_page = grab_cache_page(m, 2);
		memset(page_address(cached_page), 'c', PAGE_SIZE);
		SetPageUptodate(cached_page);
		unlock_page(cached_page);
		put_page(cached_page);
		LIST_HEAD(pages);
		for (pgoff_t i = 0; i < 4; i++) {
			struct page *p = alloc_page(GFP_KERNEL);
			p->index = i;
			list_add(&p->lru, &pages); // highest index first, as readahead lists them
		}
		EXPECT_EQ(iomap_readpages(m, &pages, 4, &extent_ops), 0);
		EXPECT_TRUE(list_empty(&pages));
		for (pgoff_t i = 0; i < 4; i++) {
			struct page *p = find_lock_page(m, i);
			ASSERT_NE(p, nullptr) << i;
			EXPECT_TRUE(PageUptodate(p)) << i;
			EXPECT_EQ(((char *)page_address(p))[100], i == 2 ? 'c' : (char)('0' + i)) << i;
			unlock_page(p);
			put_page(p);
		}
		// One walk: iomap_begin was asked from page 0, for the whole list.
		ASSERT_FALSE(f->begins.empty());
		EXPECT_EQ(f->begins[0].pos, 0);
		EXPECT_EQ(f->begins[0].length, 16 * K);
		EXPECT_EQ(f->open_begins, 0);
		truncate_inode_pages(m, 0);
	});
}

TEST(IomapBuffered, FileDirtyRedirtiesCleanCachedPages)
{
	block_test::run([] {
		ram_disk rd;
		extent_fs efs;
		extent_file *f;
		struct dentry *d = efs.file("f", 8 * K, {{0, 8 * K, IOMAP_MAPPED, 0, 448 * K}}, &f);
		f->bdev = &rd.bdev;
		struct address_space *m = d->d_inode->i_mapping;
		for (pgoff_t i = 0; i < 2; i++) {
			struct page *p = grab_cache_page(m, i);
			memset(page_address(p), 'k', PAGE_SIZE);
			SetPageUptodate(p);
			unlock_page(p);
			put_page(p);
		}
		EXPECT_EQ(iomap_file_dirty(d->d_inode, 0, 8 * K, &extent_ops), 0);
		for (pgoff_t i = 0; i < 2; i++) {
			struct page *p = find_get_page(m, i);
			EXPECT_TRUE(PageDirty(p)) << i;
			EXPECT_EQ(((char *)page_address(p))[7], 'k') << i; // contents untouched
			put_page(p);
		}
		EXPECT_EQ(f->begins[0].flags, (unsigned)IOMAP_WRITE);
		EXPECT_EQ(f->open_begins, 0);
		truncate_inode_pages(m, 0);
	});
}

TEST(IomapBuffered, PageMkwriteDirtiesAndLocksOrMapsTheError)
{
	block_test::run([] {
		ram_disk rd;
		extent_fs efs;
		extent_file *f;
		struct dentry *d = efs.file("f", 6 * K, {{0, 8 * K, IOMAP_MAPPED, 0, 512 * K}}, &f);
		f->bdev = &rd.bdev;
		struct address_space *m = d->d_inode->i_mapping;
		pagecache_test::open_file file(efs.fs, d);
		struct vm_area_struct vma = {};
		vma.vm_file = file.get();
		auto fault_on = [&](pgoff_t index) {
			struct page *p = grab_cache_page(m, index);
			SetPageUptodate(p);
			unlock_page(p);
			struct vm_fault vmf = {};
			vmf.vma = &vma;
			vmf.page = p;
			unsigned int ret = iomap_page_mkwrite(&vmf, &extent_ops);
			bool locked = PageLocked(p), dirty = PageDirty(p);
			if (locked)
				unlock_page(p);
			put_page(p);
			return std::make_tuple(ret, locked, dirty);
		};
		// Page 1 holds the end of the file: only its 2 KiB inside i_size are asked about.
		EXPECT_EQ(fault_on(1), std::make_tuple((unsigned)VM_FAULT_LOCKED, true, true));
		EXPECT_EQ(f->begins.back().pos, 4 * K);
		EXPECT_EQ(f->begins.back().length, 2 * K);
		EXPECT_EQ(f->begins.back().flags, (unsigned)(IOMAP_WRITE | IOMAP_FAULT));
		// Beyond i_size (truncated meanwhile): retried.
		EXPECT_EQ(fault_on(2), std::make_tuple((unsigned)VM_FAULT_NOPAGE, false, false));
		// i_size on a page boundary: the page before it is whole, the page at it is beyond.
		i_size_write(d->d_inode, 8 * K);
		EXPECT_EQ(fault_on(1), std::make_tuple((unsigned)VM_FAULT_LOCKED, true, true));
		EXPECT_EQ(f->begins.back().length, 4 * K);
		EXPECT_EQ(fault_on(2), std::make_tuple((unsigned)VM_FAULT_NOPAGE, false, false));
		i_size_write(d->d_inode, 6 * K);
		struct Case {
			int error;
			unsigned int want;
		} const cases[] = {
			{-ENOMEM, VM_FAULT_OOM}, {-EFAULT, VM_FAULT_NOPAGE}, {-EAGAIN, VM_FAULT_NOPAGE}, {-EIO, VM_FAULT_SIGBUS},
		};
		for (const Case &c : cases) {
			f->begin_error = c.error;
			EXPECT_EQ(fault_on(0), std::make_tuple(c.want, false, false)) << c.error;
		}
		f->begin_error = 0;
		EXPECT_EQ(f->open_begins, 0);
		truncate_inode_pages(m, 0);
	});
}

TEST(IomapBuffered, MigrationMovesTheBlockStateWithThePage)
{
	block_test::run([] {
		ram_disk rd;
		rd.write(576 * K, std::vector<unsigned char>(4096, 'm'));
		extent_fs efs;
		extent_file *f;
		struct dentry *d = efs.file("f", 4 * K, {{0, 4 * K, IOMAP_MAPPED, 0, 576 * K}}, &f);
		f->bdev = &rd.bdev;
		d->d_inode->i_blkbits = 9;
		struct address_space *m = d->d_inode->i_mapping;
		struct page *old = grab_cache_page(m, 0);
		EXPECT_EQ(iomap_readpage(old, &extent_ops), 0);
		lock_page(old);
		ASSERT_TRUE(PagePrivate(old));
		// The references migration expects: the cache's, the block state's and ours; the
		// LRU's batch on this CPU gives its own back first.
		lru_add_drain();
		EXPECT_EQ(page_count(old), 3);
		struct page *newpage = alloc_page(GFP_KERNEL);
		lock_page(newpage);
		EXPECT_EQ(iomap_migrate_page(m, newpage, old, MIGRATE_SYNC), MIGRATEPAGE_SUCCESS);
		EXPECT_FALSE(PagePrivate(old));
		EXPECT_TRUE(PagePrivate(newpage));
		EXPECT_TRUE(PageUptodate(newpage));
		EXPECT_EQ(iomap_is_partially_uptodate(newpage, 0, 4096), 1);
		EXPECT_EQ(((char *)page_address(newpage))[4000], 'm');
		EXPECT_EQ(find_get_page(m, 0), newpage);
		put_page(newpage); // the look-up's
		unlock_page(newpage);
		unlock_page(old);
		put_page(old);
		put_page(newpage); // the allocation's
		truncate_inode_pages(m, 0);
		EXPECT_EQ(m->nrpages, 0u);
	});
}

// A file system that maps through iomap but keeps buffer heads: its pages carry buffers
// whose state and disk blocks come from the extents, a partly written block is read first
// and a new one zeroed around the write, and a write fault commits the page's buffers.
const struct address_space_operations bh_aops = {
	.readpage = simple_readpage,
	.set_page_dirty = __set_page_dirty_buffers,
	.write_begin = simple_write_begin,
	.write_end = simple_write_end,
};

std::vector<int> buffer_states(struct page *page)
{
	// 1 up to date, 2 dirty, 4 mapped, 8 new; then the disk block.
	std::vector<int> out;
	struct buffer_head *head = page_buffers(page), *bh = head;
	do {
		out.push_back(buffer_uptodate(bh) | buffer_dirty(bh) << 1 | buffer_mapped(bh) << 2 | buffer_new(bh) << 3);
		out.push_back(buffer_mapped(bh) ? (int)bh->b_blocknr : -1);
		bh = bh->b_this_page;
	} while (bh != head);
	return out;
}

TEST(IomapBuffered, BufferHeadModeWritesThroughPageBuffers)
{
	block_test::run([] {
		ram_disk rd;
		rd.write(192 * K, std::vector<unsigned char>(4096, 'o'));
		rd.write(256 * K, std::vector<unsigned char>(4096, 'x'));
		extent_fs efs;
		extent_file *f;
		struct dentry *d = efs.file("f", 12 * K,
					    {{0, 4 * K, IOMAP_MAPPED, IOMAP_F_BUFFER_HEAD, 192 * K},
					     {4 * K, 4 * K, IOMAP_MAPPED, IOMAP_F_BUFFER_HEAD | IOMAP_F_NEW, 256 * K},
					     {8 * K, 4 * K, IOMAP_MAPPED, IOMAP_F_BUFFER_HEAD, 320 * K}},
					    &f);
		// Buffer heads reach the disk's own inode (new blocks clean its cache).
		ASSERT_NE(rd.bdev.bd_disk, nullptr);
		struct block_device *bdev = bdget_disk(rd.bdev.bd_disk, 0);
		ASSERT_NE(bdev, nullptr);
		ASSERT_EQ(blkdev_get(bdev, FMODE_READ | FMODE_WRITE, nullptr), 0);
		f->bdev = bdev;
		struct inode *inode = d->d_inode;
		inode->i_mapping->a_ops = &bh_aops;
		inode->i_blkbits = 10;
		auto write_at = [&](loff_t pos, const std::string &data) {
			struct kvec v = {(void *)data.data(), data.size()};
			struct iov_iter it;
			iov_iter_kvec(&it, WRITE, &v, 1, data.size());
			return buffered_write(efs, d, &it, pos);
		};
		std::string data(100, 'n');
		// Into the second block of a mapped extent: that block is read, the others not.
		EXPECT_EQ(write_at(1024 + 10, data), 100);
		EXPECT_EQ(cached(inode, 0, 1024, 10), std::string(10, 'o'));
		EXPECT_EQ(cached(inode, 0, 1034, 100), data);
		EXPECT_EQ(cached(inode, 0, 1134, 914), std::string(914, 'o'));
		struct page *page = find_get_page(inode->i_mapping, 0);
		ASSERT_TRUE(page_has_buffers(page));
		EXPECT_EQ(buffer_states(page), (std::vector<int>{0, -1, 7, 193, 0, -1, 0, -1}));
		EXPECT_TRUE(PageDirty(page));
		EXPECT_FALSE(PageUptodate(page));
		put_page(page);
		// Into a new extent: nothing is read (the disk's stale bytes stay out), the rest of
		// the block is zeroed.
		EXPECT_EQ(write_at(4 * K + 1024 + 10, data), 100);
		EXPECT_EQ(cached(inode, 1, 1024, 10), std::string(10, '\0'));
		EXPECT_EQ(cached(inode, 1, 1034, 100), data);
		EXPECT_EQ(cached(inode, 1, 1134, 914), std::string(914, '\0'));
		page = find_get_page(inode->i_mapping, 1);
		EXPECT_EQ(buffer_states(page), (std::vector<int>{0, -1, 7, 257, 0, -1, 0, -1}));
		put_page(page);
		// The whole first page written: every buffer up to date, and so the page.
		EXPECT_EQ(write_at(0, std::string(4096, 'w')), 4096);
		page = find_get_page(inode->i_mapping, 0);
		EXPECT_EQ(buffer_states(page), (std::vector<int>{7, 192, 7, 193, 7, 194, 7, 195}));
		EXPECT_TRUE(PageUptodate(page));
		put_page(page);
		EXPECT_EQ(f->open_begins, 0);

		// A write fault on an up-to-date page maps and commits all its buffers.
		pagecache_test::open_file file(efs.fs, d);
		struct vm_area_struct vma = {};
		vma.vm_file = file.get();
		page = grab_cache_page(inode->i_mapping, 2);
		SetPageUptodate(page);
		unlock_page(page);
		struct vm_fault vmf = {};
		vmf.vma = &vma;
		vmf.page = page;
		EXPECT_EQ(iomap_page_mkwrite(&vmf, &extent_ops), (unsigned)VM_FAULT_LOCKED);
		ASSERT_TRUE(PageLocked(page));
		EXPECT_EQ(buffer_states(page), (std::vector<int>{7, 320, 7, 321, 7, 322, 7, 323}));
		EXPECT_TRUE(PageDirty(page));
		unlock_page(page);
		put_page(page);
		EXPECT_EQ(f->open_begins, 0);
		truncate_inode_pages(inode->i_mapping, 0);
		blkdev_put(bdev, FMODE_READ | FMODE_WRITE);
	});
}

// Inline extents: read into the page with the rest zeroed, written back into the inode's
// own bytes with the size grown.
TEST(IomapBuffered, InlineExtentsReadAndWriteTheInodesBytes)
{
	block_test::run([] {
		extent_fs efs;
		extent_file *f;
		char bytes[128] = "inline bytes of the file";
		struct dentry *d = efs.file("f", 24, {{0, 128, IOMAP_INLINE, 0, IOMAP_NULL_ADDR, bytes}}, &f);
		struct inode *inode = d->d_inode;
		struct page *page = grab_cache_page(inode->i_mapping, 0);
		EXPECT_EQ(iomap_readpage(page, &extent_ops), 0);
		EXPECT_TRUE(PageUptodate(page));
		put_page(page);
		EXPECT_EQ(cached(inode, 0, 0, 24), std::string(bytes, 24));
		EXPECT_EQ(cached(inode, 0, 24, 4072), std::string(4072, '\0'));
		std::string more = " and more";
		struct kvec v = {more.data(), more.size()};
		struct iov_iter it;
		iov_iter_kvec(&it, WRITE, &v, 1, more.size());
		EXPECT_EQ(buffered_write(efs, d, &it, 24), (ssize_t)more.size());
		EXPECT_EQ(std::string(bytes, 33), "inline bytes of the file and more");
		EXPECT_EQ(i_size_read(inode), 33);
		EXPECT_EQ(f->open_begins, 0);
		truncate_inode_pages(inode->i_mapping, 0);
	});
}

} // namespace
