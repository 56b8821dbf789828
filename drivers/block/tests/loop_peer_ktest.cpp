// A loop device over an image that sfdisk partitioned on the host: the image (hostdisk0)
// is copied into a tmpfs file, bound with partition scanning (start-up's max_part sets it
// for every binding), and the partitions found are printed; a pattern is written through
// the second partition, and the file is then copied onto hostdisk1, where
// block_peer_check.py looks for the pattern and reads the table again.
#include "../../../fs/tests/kernel_mount.h"
#include "../loop.h"
#include "hostdisk.h"
#include "page_io.h"

#include <ombri/bio.h>
#include <ombri/blkdev.h>
#include <ombri/fdtable.h>
#include <ombri/file.h>
#include <ombri/genhd.h>
#include <ombri/ktest.h>
#include <ombri/sched.h>
#include <ombri/slab.h>

namespace {

constexpr unsigned kPatternBytes = 65536;

unsigned char pattern_byte(unsigned i) { return (unsigned char)(i * 13 + 5); }

void partitioned_image_through_a_loop(struct ktest *t)
{
	struct gendisk *in = hostdisk::disks[0] ? hostdisk::disks[0]->disk : nullptr;
	struct gendisk *out = hostdisk::disks[1] ? hostdisk::disks[1]->disk : nullptr;
	KTEST_EXPECT(t, in && out);
	if (!in || !out)
		return;
	sector_t sectors = get_capacity(in);
	KTEST_EXPECT_EQ(t, get_capacity(out), sectors);
	KTEST_EXPECT(t, part_shift > 0);

	kernel_mount tmp("tmpfs");
	struct file *file = file_open_root(tmp.mnt->mnt_root, tmp.mnt, "image", O_RDWR | O_CREAT, 0600);
	KTEST_EXPECT(t, !IS_ERR(file));
	if (IS_ERR(file))
		return;
	struct page *page = alloc_page(GFP_KERNEL);
	loff_t pos = 0;
	for (sector_t s = 0; s < sectors; s += 8) {
		KTEST_EXPECT_EQ(t, block_page_io(in, REQ_OP_READ, s, page, 0), 0);
		KTEST_EXPECT_EQ(t, kernel_write(file, page_address(page), PAGE_SIZE, &pos), (ssize_t)PAGE_SIZE);
	}

	int fd = get_unused_fd_flags(0);
	KTEST_EXPECT(t, fd >= 0);
	get_file(file);
	fd_install((unsigned)fd, file);
	fmode_t mode = FMODE_READ | FMODE_WRITE;
	struct block_device *bdev = blkdev_get_by_dev(MKDEV(LOOP_MAJOR, 0), mode, nullptr);
	KTEST_EXPECT(t, !IS_ERR(bdev));
	if (IS_ERR(bdev))
		return;
	KTEST_EXPECT_EQ(t, __blkdev_driver_ioctl(bdev, mode, LOOP_SET_FD, (unsigned long)fd), 0);
	struct loop_device *lo = (struct loop_device *)bdev->bd_disk->private_data;
	KTEST_EXPECT(t, lo->lo_flags & LO_FLAGS_PARTSCAN);
	for (int p = 1; p < 8; p++) {
		struct hd_struct *part = disk_get_part(bdev->bd_disk, p);
		if (!part)
			continue;
		printk("loop-peer: loop0p%d start %llu size %llu\n", p, (unsigned long long)part->start_sect,
		       (unsigned long long)part->nr_sects);
		disk_put_part(part);
	}
	// The pattern through partition 2: the block layer moves it to the partition's start.
	for (unsigned off = 0; off < kPatternBytes; off += PAGE_SIZE) {
		for (unsigned i = 0; i < PAGE_SIZE; i++)
			((unsigned char *)page_address(page))[i] = pattern_byte(off + i);
		KTEST_EXPECT_EQ(t, block_page_io(bdev->bd_disk, REQ_OP_WRITE, off / 512, page, 2), 0);
	}
	KTEST_EXPECT_EQ(t, __blkdev_driver_ioctl(bdev, mode, LOOP_CLR_FD, 0), 0);
	blkdev_put(bdev, mode);
	__close_fd(current->files, (unsigned)fd);

	pos = 0;
	for (sector_t s = 0; s < sectors; s += 8) {
		KTEST_EXPECT_EQ(t, kernel_read(file, page_address(page), PAGE_SIZE, &pos), (ssize_t)PAGE_SIZE);
		KTEST_EXPECT_EQ(t, block_page_io(out, REQ_OP_WRITE, s, page, 0), 0);
	}
	fput(file);
	__free_page(page);
	printk("loop-peer: copied\n");
}

const struct ktest_case loop_peer_cases[] = {
	KTEST_CASE(partitioned_image_through_a_loop),
	{},
};

} // namespace

KTEST_SUITE(loop_peer, loop_peer_cases);
