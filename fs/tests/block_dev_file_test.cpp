// Block-special files over the memory disk: reads and writes through the device's own
// page cache and what reaches the disk after fsync, seeking to the end, the edges at the
// device size, a read-only disk, O_EXCL beside an exclusive holder, fallocate's modes, the
// device's cached pages counted and dropped at the last close, and a node of a removed disk.
#include <gtest/gtest.h>

#include <memory>

#include "bdev_fixture.h"

#include <ombri/blkdev.h>
#include <ombri/buffer_head.h>
#include <ombri/file.h>
#include <ombri/pagemap.h>
#include <uapi/ombri/falloc.h>
#include <uapi/ombri/fcntl.h>

using namespace block_test;

namespace {

std::string disk_bytes(memdisk &d, u64 pos, size_t len)
{
	std::string s(len, '\0');
	for (size_t i = 0; i < len; i++) {
		u64 p = pos + i;
		struct page *pg = d.pages[p >> PAGE_SHIFT];
		s[i] = pg ? ((char *)page_address(pg))[p & (PAGE_SIZE - 1)] : 0;
	}
	return s;
}

} // namespace

TEST(BlockDevFile, ReadWriteSeekAndEdges)
{
	bdev_test::run([] {
		memdisk d({.name = "fdisk", .sectors = 64}); // 32 KiB
		bdev_test::blk_nodes nodes;
		unsigned long before = nr_blockdev_pages();
		struct file *f = nodes.open(disk_devt(d.disk));
		ASSERT_FALSE(IS_ERR(f));

		std::string text(6000, 'q');
		for (size_t i = 0; i < text.size(); i++)
			text[i] = (char)('a' + i % 23);
		loff_t pos = 1000;
		EXPECT_EQ(kernel_write(f, text.data(), text.size(), &pos), (ssize_t)text.size());
		// Cached, not yet on the disk.
		EXPECT_TRUE(disk_bytes(d, 1000, 6000) != text);
		EXPECT_GE(nr_blockdev_pages(), before + 2);
		EXPECT_EQ(vfs_fsync(f, 0), 0);
		EXPECT_TRUE(disk_bytes(d, 1000, 6000) == text);

		std::string back(6000, '\0');
		pos = 1000;
		EXPECT_EQ(kernel_read(f, back.data(), back.size(), &pos), 6000);
		EXPECT_TRUE(back == text);

		EXPECT_EQ(vfs_llseek(f, 0, SEEK_END), 32768);
		char buf[100];
		pos = 32768;
		EXPECT_EQ(kernel_read(f, buf, sizeof(buf), &pos), 0);
		EXPECT_EQ(kernel_write(f, buf, sizeof(buf), &pos), -ENOSPC);
		// A read or write crossing the end stops at it.
		pos = 32768 - 10;
		EXPECT_EQ(kernel_read(f, buf, sizeof(buf), &pos), 10);
		pos = 32768 - 10;
		EXPECT_EQ(kernel_write(f, buf, sizeof(buf), &pos), 10);

		EXPECT_EQ(vfs_fallocate(f, FALLOC_FL_PUNCH_HOLE, 0, 4096), -EOPNOTSUPP);
		EXPECT_EQ(vfs_fallocate(f, 0x20, 0, 4096), -EOPNOTSUPP);
		EXPECT_EQ(vfs_fallocate(f, FALLOC_FL_ZERO_RANGE, 32768, 512), -EINVAL);
		EXPECT_EQ(vfs_fallocate(f, FALLOC_FL_ZERO_RANGE, 512, 100), -EINVAL);
		EXPECT_EQ(vfs_fallocate(f, FALLOC_FL_ZERO_RANGE, 1024, 1024), 0);
		EXPECT_TRUE(disk_bytes(d, 1024, 1024) == std::string(1024, '\0'));
		EXPECT_EQ(disk_bytes(d, 2048, 10), text.substr(1048, 10));

		fput(f);
		flush_delayed_fput();
		// The last close drops the device's cache.
		EXPECT_EQ(nr_blockdev_pages(), before);
	});
}

TEST(BlockDevFile, ReadOnlyDiskAndExclusiveOpen)
{
	bdev_test::run([] {
		memdisk d({.name = "rodisk", .sectors = 64});
		bdev_test::blk_nodes nodes;
		set_disk_ro(d.disk, 1);
		struct file *f = nodes.open(disk_devt(d.disk));
		ASSERT_FALSE(IS_ERR(f));
		char buf[16] = {};
		loff_t pos = 0;
		EXPECT_EQ(kernel_write(f, buf, sizeof(buf), &pos), -EPERM);
		fput(f);
		set_disk_ro(d.disk, 0);

		int holder;
		struct block_device *b = blkdev_get_by_dev(disk_devt(d.disk), FMODE_READ | FMODE_EXCL, &holder);
		ASSERT_FALSE(IS_ERR(b));
		struct file *ex = nodes.open(disk_devt(d.disk), O_RDONLY | O_EXCL);
		EXPECT_EQ(PTR_ERR(ex), -EBUSY);
		// Without O_EXCL the open shares the device.
		struct file *plain = nodes.open(disk_devt(d.disk), O_RDONLY);
		EXPECT_FALSE(IS_ERR(plain));
		fput(plain);
		blkdev_put(b, FMODE_READ | FMODE_EXCL);
		flush_delayed_fput();
	});
}

TEST(BlockDevFile, RemovedDiskLeavesAStaleNode)
{
	bdev_test::run([] {
		bdev_test::blk_nodes nodes;
		auto d = std::make_unique<memdisk>(memdisk_config{.name = "gonedisk", .sectors = 64});
		dev_t dev = disk_devt(d->disk);
		struct dentry *node = nodes.fs.add(nodes.fs.root, "gone", S_IFBLK | 0600);
		init_special_inode(node->d_inode, S_IFBLK | 0600, dev);
		struct path path = {nodes.mnt, node};
		struct file *f = dentry_open(&path, O_RDONLY, current_cred());
		ASSERT_FALSE(IS_ERR(f));
		struct block_device *old = bdgrab(node->d_inode->i_bdev);
		fput(f);
		flush_delayed_fput();
		// The disk goes: its device object is unhashed, the node's link to it is stale.
		d.reset();
		EXPECT_TRUE(inode_unhashed(old->bd_inode));
		EXPECT_EQ(node->d_inode->i_bdev, old);
		f = dentry_open(&path, O_RDONLY, current_cred());
		EXPECT_EQ(PTR_ERR(f), -ENXIO);
		EXPECT_NE(node->d_inode->i_bdev, old);
		bdput(old);
	});
}
