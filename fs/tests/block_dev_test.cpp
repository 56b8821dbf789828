// Block-device objects over the memory disk: exclusive claims of disks and partitions and
// the holder counts they leave, the soft block size and its first choice, an empty
// partition's open, freeze nesting, and the buffer cache's lookups (bad sizes, blocks past
// the end, the per-CPU cache of 16, release of a free buffer, a failed synchronous write,
// and a device page that may not fail found by reclaim when memory is full).
#include <gtest/gtest.h>

#include "bdev_fixture.h"

#include <ombri/blkdev.h>
#include <ombri/buffer_head.h>
#include <ombri/pagemap.h>
#include <ombri/swap.h>
#include <ombri/gfp.h>
#include <ombri/vmstat.h>
#include <ombri/workqueue.h>
#include <ombri/capability.h>
#include <asm/ptrace.h>

#include "../../kernel/tests/cred_fixture.h"
#include "../../kernel/trace/tests/trace_ring_lines.h"
#include <trace/events/block.h>

extern "C" long __arm64_sys_bdflush(const struct pt_regs *regs);
extern "C" struct trace_event_call event_block_touch_buffer, event_block_dirty_buffer;

using namespace block_test;

namespace {

struct opened {
	struct block_device *bdev = nullptr;
	int err = 0;
};

opened open_dev(dev_t dev, fmode_t mode, void *holder)
{
	opened o;
	struct block_device *b = blkdev_get_by_dev(dev, mode, holder);
	if (IS_ERR(b))
		o.err = (int)PTR_ERR(b);
	else
		o.bdev = b;
	return o;
}

dev_t part_dev(memdisk &d, int partno) { return partno ? part_devt(d.parts[partno - 1]) : disk_devt(d.disk); }

} // namespace

TEST(BlockDev, ExclusiveClaimsOfDisksAndPartitions)
{
	bdev_test::run([] {
		memdisk d({.name = "claimdisk", .sectors = 4096});
		d.add_partition(1, 0, 2048);
		d.add_partition(2, 2048, 2048);
		int h1, h2;
		const fmode_t rx = FMODE_READ | FMODE_EXCL;

		// Different holders of one partition: the second is refused.
		opened a = open_dev(part_dev(d, 1), rx, &h1);
		ASSERT_EQ(a.err, 0);
		opened b = open_dev(part_dev(d, 1), rx, &h2);
		EXPECT_EQ(b.err, -EBUSY);
		// The same holder twice: both counted on the partition and on its disk.
		opened c = open_dev(part_dev(d, 1), rx, &h1);
		ASSERT_EQ(c.err, 0);
		EXPECT_EQ(a.bdev->bd_holders, 2);
		EXPECT_EQ(a.bdev->bd_contains->bd_holders, 2);
		// The disk is opened once for its partition, however often that is opened.
		EXPECT_EQ(a.bdev->bd_contains->bd_part_count, 1u);
		// Another partition of the disk may be claimed by someone else; the whole disk not.
		opened p2 = open_dev(part_dev(d, 2), rx, &h2);
		EXPECT_EQ(p2.err, 0);
		opened whole = open_dev(part_dev(d, 0), rx, &h2);
		EXPECT_EQ(whole.err, -EBUSY);
		blkdev_put(p2.bdev, rx);
		blkdev_put(c.bdev, rx);
		struct block_device *disk_bdev = a.bdev->bd_contains;
		blkdev_put(a.bdev, rx);
		EXPECT_EQ(disk_bdev->bd_holders, 0);
		EXPECT_EQ(disk_bdev->bd_holder, nullptr);

		// A whole disk claimed twice by one holder counts four.
		opened w1 = open_dev(part_dev(d, 0), rx, &h1);
		ASSERT_EQ(w1.err, 0);
		opened w2 = open_dev(part_dev(d, 0), rx, &h1);
		ASSERT_EQ(w2.err, 0);
		EXPECT_EQ(w1.bdev->bd_holders, 4);
		EXPECT_EQ(w1.bdev->bd_holder, &h1);
		// ...and no partition of it can be claimed by another holder.
		EXPECT_EQ(open_dev(part_dev(d, 1), rx, &h2).err, -EBUSY);
		blkdev_put(w2.bdev, rx);
		blkdev_put(w1.bdev, rx);
		drop_partitions(d);
	});
}

TEST(BlockDev, EmptyPartitionOpensNxioAndClosesItsDisk)
{
	bdev_test::run([] {
		memdisk d({.name = "emptypart", .sectors = 2048});
		d.add_partition(1, 0, 0);
		struct block_device *whole = bdget(disk_devt(d.disk));
		opened p = open_dev(part_dev(d, 1), FMODE_READ, nullptr);
		EXPECT_EQ(p.err, -ENXIO);
		EXPECT_EQ(whole->bd_openers, 0);
		EXPECT_EQ(whole->bd_disk, nullptr);
		bdput(whole);
		drop_partitions(d);
	});
}

TEST(BlockDev, SoftBlockSize)
{
	bdev_test::run([] {
		struct {
			unsigned logical;
			u64 sectors;
			u32 initial;
		} firsts[] = {
			{4096, 2048, 4096}, // 4096-byte blocks
			{512, 6, 1024},	    // 3 KiB: an odd multiple of 1024
			{512, 2048, 4096},  // 1 MiB
			{512, 5, 512},	    // 2.5 KiB
		};
		for (auto &f : firsts) {
			memdisk d({.name = "bsdisk", .sectors = f.sectors, .logical = f.logical, .physical = f.logical});
			opened o = open_dev(disk_devt(d.disk), FMODE_READ, nullptr);
			ASSERT_EQ(o.err, 0);
			EXPECT_EQ(o.bdev->bd_block_size, f.initial) << f.logical << " " << f.sectors;
			EXPECT_EQ(i_blocksize(o.bdev->bd_inode), f.initial);
			blkdev_put(o.bdev, FMODE_READ);
		}

		memdisk d({.name = "bsdisk", .sectors = 2048, .logical = 1024, .physical = 1024});
		opened o = open_dev(disk_devt(d.disk), FMODE_READ, nullptr);
		ASSERT_EQ(o.err, 0);
		struct {
			int size;
			int ret;
		} sizes[] = {{256, -EINVAL}, {8192, -EINVAL}, {1536, -EINVAL}, {512, -EINVAL},
			     {1024, 0},	     {2048, 0},	      {4096, 0},      {8191, -EINVAL}};
		for (auto &s : sizes) {
			EXPECT_EQ(set_blocksize(o.bdev, s.size), s.ret) << s.size;
			if (!s.ret)
				EXPECT_EQ(o.bdev->bd_block_size, (u32)s.size);
		}
		// The current size again keeps what is cached.
		struct buffer_head *bh = __bread_gfp(o.bdev, 1, 4096, 0);
		ASSERT_NE(bh, nullptr);
		brelse(bh);
		unsigned long cached = o.bdev->bd_inode->i_mapping->nrpages;
		EXPECT_GE(cached, 1u);
		EXPECT_EQ(set_blocksize(o.bdev, 4096), 0);
		EXPECT_EQ(o.bdev->bd_inode->i_mapping->nrpages, cached);
		// A new size drops the cache.
		EXPECT_EQ(set_blocksize(o.bdev, 1024), 0);
		EXPECT_EQ(o.bdev->bd_inode->i_mapping->nrpages, 0u);
		blkdev_put(o.bdev, FMODE_READ);
	});
}

TEST(BlockDev, FreezeNestsAndThawNeedsAFreeze)
{
	bdev_test::run([] {
		memdisk d({.name = "frzdisk", .sectors = 2048});
		opened o = open_dev(disk_devt(d.disk), FMODE_READ, nullptr);
		ASSERT_EQ(o.err, 0);
		EXPECT_EQ(thaw_bdev(o.bdev, nullptr), -EINVAL);
		EXPECT_EQ(freeze_bdev(o.bdev), nullptr);
		EXPECT_EQ(freeze_bdev(o.bdev), nullptr);
		EXPECT_EQ(thaw_bdev(o.bdev, nullptr), 0);
		EXPECT_EQ(o.bdev->bd_fsfreeze_count, 1);
		EXPECT_EQ(thaw_bdev(o.bdev, nullptr), 0);
		EXPECT_EQ(thaw_bdev(o.bdev, nullptr), -EINVAL);
		blkdev_put(o.bdev, FMODE_READ);
	});
}

TEST(BufferHeads, GetblkSizesAndDeviceEnd)
{
	bdev_test::run([] {
		memdisk d4({.name = "bh4k", .sectors = 64, .logical = 4096, .physical = 4096});
		opened o = open_dev(disk_devt(d4.disk), FMODE_READ, nullptr);
		ASSERT_EQ(o.err, 0);
		struct {
			unsigned size;
			bool ok;
		} cases[] = {{256, false}, {512, false}, {2048, false}, {8192, false}, {4096, true}};
		for (auto &c : cases) {
			struct buffer_head *bh = nullptr;
			std::string log = captured([&] { bh = __getblk_gfp(o.bdev, 0, c.size, 0); });
			EXPECT_EQ(bh != nullptr, c.ok) << c.size;
			if (!c.ok) {
				EXPECT_EQ(count_of(log, "getblk(): invalid block size " + std::to_string(c.size) + " requested"),
					  1u);
				EXPECT_EQ(count_of(log, "logical block size: 4096"), 1u);
			}
			brelse(bh);
		}
		blkdev_put(o.bdev, FMODE_READ);

		// 5 KiB of 1024-byte blocks: block 4 is the last, first of the second page, whose
		// blocks 5-7 stay unmapped.
		memdisk d({.name = "bhend", .sectors = 10});
		o = open_dev(disk_devt(d.disk), FMODE_READ, nullptr);
		ASSERT_EQ(o.err, 0);
		ASSERT_EQ(set_blocksize(o.bdev, 1024), 0);
		struct buffer_head *last = __getblk_gfp(o.bdev, 4, 1024, 0);
		ASSERT_NE(last, nullptr);
		EXPECT_TRUE(buffer_mapped(last));
		EXPECT_EQ(__getblk_gfp(o.bdev, 5, 1024, 0), nullptr);
		EXPECT_EQ(__getblk_gfp(o.bdev, 8, 1024, 0), nullptr);
		struct buffer_head *bh = page_buffers(last->b_page);
		for (int i = 0; i < 4; i++, bh = bh->b_this_page)
			EXPECT_EQ(buffer_mapped(bh), i == 0) << i;
		brelse(last);
		blkdev_put(o.bdev, FMODE_READ);
	});
}

// Growing the device's cache may not fail: with every free page taken and the memory held
// by clean cache pages of the device, the new page comes from reclaiming them, not from
// an allocation that gives up (and would leave the buffer code a missing page).
TEST(BufferHeads, GrowthThatMayNotFailReclaimsCleanPages)
{
	bdev_test::run([] {
		constexpr sector_t kCached = 4096;
		// Reclaim drains the per-CPU page lists through the memory core's queue.
		if (!mm_percpu_wq)
			mm_percpu_wq = alloc_workqueue("mm_percpu_wq", WQ_MEM_RECLAIM, 0);
		memdisk d({.name = "bhfull", .sectors = 2 * kCached * 8});
		opened o = open_dev(disk_devt(d.disk), FMODE_READ, nullptr);
		ASSERT_EQ(o.err, 0);
		ASSERT_EQ(set_blocksize(o.bdev, 4096), 0);
		struct address_space *mapping = o.bdev->bd_inode->i_mapping;
		// 16 MiB of clean cache pages, on the LRU lists.
		for (sector_t b = 0; b < kCached; b++) {
			struct buffer_head *bh = __bread_gfp(o.bdev, b, 4096, 0);
			ASSERT_NE(bh, nullptr) << b;
			brelse(bh);
		}
		lru_add_drain_all();
		ASSERT_EQ(mapping->nrpages, kCached);
		// Every free page taken, reserves too, without waking anything that reclaims.
		LIST_HEAD(held);
		for (struct page *p; (p = alloc_page(__GFP_HIGH | __GFP_ATOMIC | __GFP_NOWARN)) != nullptr;)
			list_add(&p->lru, &held);
		struct buffer_head *bh = nullptr;
		std::string log = captured([&] { bh = __getblk_gfp(o.bdev, kCached + 1, 4096, 0); });
		struct page *p, *next;
		list_for_each_entry_safe(p, next, &held, lru)
		{
			list_del(&p->lru);
			__free_page(p);
		}
		ASSERT_NE(bh, nullptr);
		EXPECT_TRUE(buffer_mapped(bh));
		EXPECT_EQ(bh->b_blocknr, kCached + 1);
		EXPECT_LT(mapping->nrpages, kCached + 1) << "no cache page was reclaimed";
		EXPECT_EQ(count_of(log, "page allocation failure"), 0u) << log;
		EXPECT_EQ(count_of(log, "WARNING"), 0u) << log;
		brelse(bh);
		blkdev_put(o.bdev, FMODE_READ);
	});
}

// A buffer found in the cache is touched, one dirtied is traced as dirtied: device,
// block number and size.
TEST(BufferHeads, TouchAndDirtyAreTraced)
{
	bdev_test::run([] {
		memdisk d({.name = "bhtrace", .sectors = 64});
		opened o = open_dev(disk_devt(d.disk), FMODE_READ | FMODE_WRITE, nullptr);
		ASSERT_EQ(o.err, 0);
		ASSERT_EQ(set_blocksize(o.bdev, 1024), 0);
		trace_test::event_recorder rec({&event_block_touch_buffer, &event_block_dirty_buffer});
		struct buffer_head *bh = __getblk_gfp(o.bdev, 3, 1024, 0);
		ASSERT_NE(bh, nullptr);
		set_buffer_uptodate(bh);
		mark_buffer_dirty(bh);
		struct buffer_head *again = __find_get_block(o.bdev, 3, 1024);
		EXPECT_EQ(again, bh);
		std::string dev = std::to_string(MAJOR(disk_devt(d.disk))) + "," + std::to_string(MINOR(disk_devt(d.disk)));
		std::vector<std::string> lines = rec.lines();
		ASSERT_FALSE(lines.empty());
		EXPECT_EQ(std::count(lines.begin(), lines.end(), "block_dirty_buffer: " + dev + " sector=3 size=1024\n"), 1);
		EXPECT_GE(std::count(lines.begin(), lines.end(), "block_touch_buffer: " + dev + " sector=3 size=1024\n"), 1);
		// Dirtying a dirty buffer again is the cheap test only: no second event.
		mark_buffer_dirty(bh);
		lines = rec.lines();
		EXPECT_EQ(std::count(lines.begin(), lines.end(), "block_dirty_buffer: " + dev + " sector=3 size=1024\n"), 1);
		brelse(again);
		clear_buffer_dirty(bh);
		brelse(bh);
		blkdev_put(o.bdev, FMODE_READ | FMODE_WRITE);
	});
}

TEST(BufferHeads, PerCpuCacheOfSixteen)
{
	bdev_test::run([] {
		memdisk d({.name = "bhlru", .sectors = 2048});
		opened o = open_dev(disk_devt(d.disk), FMODE_READ, nullptr);
		ASSERT_EQ(o.err, 0);
		ASSERT_EQ(set_blocksize(o.bdev, 4096), 0);
		invalidate_bh_lrus();
		struct buffer_head *bhs[17];
		for (int i = 0; i < 17; i++) {
			bhs[i] = __getblk_gfp(o.bdev, (sector_t)i, 4096, 0);
			ASSERT_NE(bhs[i], nullptr);
			brelse(bhs[i]);
		}
		// Blocks 1-16 keep the cache's reference; block 0 was pushed out and lost it.
		EXPECT_EQ(atomic_read(&bhs[0]->b_count), 0);
		for (int i = 1; i < 17; i++)
			EXPECT_EQ(atomic_read(&bhs[i]->b_count), 1) << i;

		// A page held only by a cache slot still frees its buffers.
		struct page *pg = bhs[16]->b_page;
		lock_page(pg);
		EXPECT_EQ(try_to_free_buffers(pg), 1);
		EXPECT_FALSE(page_has_buffers(pg));
		unlock_page(pg);
		invalidate_bh_lrus();
		blkdev_put(o.bdev, FMODE_READ);
	});
}

TEST(BufferHeads, BrelseOfAFreeBufferWarns)
{
	bdev_test::run([] {
		memdisk d({.name = "bhfree", .sectors = 64});
		opened o = open_dev(disk_devt(d.disk), FMODE_READ, nullptr);
		ASSERT_EQ(o.err, 0);
		invalidate_bh_lrus();
		struct buffer_head *bh = __getblk_gfp(o.bdev, 0, 4096, 0);
		ASSERT_NE(bh, nullptr);
		invalidate_bh_lrus();
		brelse(bh);
		ASSERT_EQ(atomic_read(&bh->b_count), 0);
		std::string log = captured([&] { brelse(bh); });
		EXPECT_EQ(count_of(log, "VFS: brelse: Trying to free free buffer"), 1u);
		EXPECT_EQ(atomic_read(&bh->b_count), 0);
		blkdev_put(o.bdev, FMODE_READ);
	});
}

TEST(BufferHeads, FailedSyncWriteAndRewrite)
{
	bdev_test::run([] {
		memdisk d({.name = "bhio", .sectors = 64});
		opened o = open_dev(disk_devt(d.disk), FMODE_READ | FMODE_WRITE, nullptr);
		ASSERT_EQ(o.err, 0);
		ASSERT_EQ(set_blocksize(o.bdev, 1024), 0);
		struct buffer_head *bh = __bread_gfp(o.bdev, 3, 1024, 0);
		ASSERT_NE(bh, nullptr);
		memset(bh->b_data, 0x5a, 1024);
		mark_buffer_dirty(bh);
		d.fail_sector = 6;
		d.fail_status = BLK_STS_IOERR;
		int ret = 0;
		std::string log = captured([&] { ret = sync_dirty_buffer(bh); });
		EXPECT_EQ(ret, -EIO) << log;
		EXPECT_EQ(count_of(log, "Buffer I/O error on dev bhio, logical block 3, lost sync page write"), 1u);
		EXPECT_TRUE(buffer_write_io_error(bh));
		EXPECT_EQ(filemap_check_errors(o.bdev->bd_inode->i_mapping), -EIO);
		// Written again, on a disk that works now: the old error goes.
		d.fail_sector = ~0ULL;
		set_buffer_uptodate(bh);
		mark_buffer_dirty(bh);
		EXPECT_EQ(sync_dirty_buffer(bh), 0);
		EXPECT_FALSE(buffer_write_io_error(bh));
		char sector6[512];
		memcpy(sector6, (char *)page_address(d.pages[0]) + 6 * 512, 512);
		EXPECT_EQ((unsigned char)sector6[0], 0x5a);
		brelse(bh);
		blkdev_put(o.bdev, FMODE_READ | FMODE_WRITE);
	});
}

TEST(BufferHeads, ObsoleteBdflushWarnsFiveTimes)
{
	bdev_test::run([] {
		struct pt_regs regs = {};
		regs.regs[0] = 2;
		{
			cred_test::without_capability no_admin(CAP_SYS_ADMIN);
			std::string log = captured([&] { EXPECT_EQ(__arm64_sys_bdflush(&regs), -EPERM); });
			EXPECT_EQ(count_of(log, "obsolete bdflush"), 0u);
		}
		for (int call = 1; call <= 7; call++) {
			std::string log = captured([&] { EXPECT_EQ(__arm64_sys_bdflush(&regs), 0); });
			size_t want = call <= 5 ? 1 : 0;
			EXPECT_EQ(count_of(log, "used the obsolete bdflush system call"), want) << call;
			EXPECT_EQ(count_of(log, "Fix your initscripts?"), want) << call;
		}
	});
}
