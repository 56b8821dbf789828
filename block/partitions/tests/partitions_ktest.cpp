// Partition tables on the host-file disks, as sgdisk and sfdisk wrote them on the host:
// hostdisk0 holds a GPT of three partitions, hostdisk1 an MS-DOS table with an extended
// partition. The suite prints what the kernel found (/proc/partitions, each partition's
// "start", "size" and uevent variables) for the host to compare with sfdisk's reading,
// resolves PARTUUID= root names, writes a pattern through a partition and through one
// added with BLKPG, which the host then looks for in the files (partitions_check.py).
#include "../../../drivers/block/tests/hostdisk.h"
#include "../../../fs/tests/kernel_mount.h"

#include <ombri/bio.h>
#include <ombri/blkdev.h>
#include <ombri/genhd.h>
#include <ombri/kernel_names.h>
#include <ombri/ktest.h>
#include <ombri/page_alloc.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <uapi/ombri/blkpg.h>
#include <uapi/ombri/fs.h>

#include "../../../init/do_mounts.h"

namespace {

struct gendisk *disk_of(struct ktest *t, int i)
{
	struct gendisk *d = hostdisk::disks[i] ? hostdisk::disks[i]->disk : nullptr;
	if (!d)
		ktest_fail(t, __FILE__, __LINE__, "no hostdisk%d: did the runner name its file?", i);
	return d;
}

// Prints every line of a text, each with the suite's prefix and a tag.
void print_lines(const char *tag, char *text)
{
	for (char *line = text; line && *line;) {
		char *nl = strchr(line, '\n');
		if (nl)
			*nl = 0;
		pr_info("partitions-ktest: %s %s\n", tag, line);
		line = nl ? nl + 1 : nullptr;
	}
}

void tables_as_read(struct ktest *t)
{
	if (!disk_of(t, 0) || !disk_of(t, 1))
		return;
	kernel_mount proc("proc"), sys("sysfs");
	KTEST_EXPECT(t, proc.mnt && sys.mnt);
	if (!proc.mnt || !sys.mnt)
		return;
	char *buf = (char *)kzalloc(16384, GFP_KERNEL);
	KTEST_EXPECT(t, proc.read("partitions", buf, 16384) > 0);
	print_lines("proc", buf);
	for (int d = 0; d < 2; d++) {
		struct gendisk *disk = disk_of(t, d);
		struct disk_part_iter piter;
		struct hd_struct *part;
		disk_part_iter_init(&piter, disk, 0);
		while ((part = disk_part_iter_next(&piter))) {
			char path[96], start[32] = "", size[32] = "", tag[48];
			const char *name = dev_name(part_to_dev(part));
			snprintf(path, sizeof(path), "class/block/%s/start", name);
			KTEST_EXPECT(t, sys.read(path, start, sizeof(start)) > 0);
			snprintf(path, sizeof(path), "class/block/%s/size", name);
			KTEST_EXPECT(t, sys.read(path, size, sizeof(size)) > 0);
			if (char *nl = strchr(start, '\n'))
				*nl = 0;
			if (char *nl = strchr(size, '\n'))
				*nl = 0;
			pr_info("partitions-ktest: part %s partn %d start %s size %s\n", name, part->partno, start, size);
			snprintf(path, sizeof(path), "class/block/%s/uevent", name);
			memset(buf, 0, 16384);
			KTEST_EXPECT(t, sys.read(path, buf, 16384) > 0);
			snprintf(tag, sizeof(tag), "uevent %s", name);
			print_lines(tag, buf);
		}
		disk_part_iter_exit(&piter);
	}
	kfree(buf);
}

void partuuid_root_names(struct ktest *t)
{
	struct gendisk *disk = disk_of(t, 0);
	if (!disk)
		return;
	struct hd_struct *p2 = disk_get_part(disk, 2), *p3 = disk_get_part(disk, 3);
	KTEST_EXPECT(t, p2 && p3);
	if (p2 && p3) {
		KTEST_EXPECT_EQ(t, name_to_dev_t("PARTUUID=11111111-2222-4333-8444-555555555502"), part_devt(p2));
		KTEST_EXPECT_EQ(t, name_to_dev_t("PARTUUID=11111111-2222-4333-8444-555555555502/PARTNROFF=1"),
				part_devt(p3));
	}
	disk_put_part(p2);
	disk_put_part(p3);
}

// Writes 8 sectors of fill at sector 0 of partition partno.
int write_pattern(struct gendisk *disk, int partno, unsigned char fill)
{
	struct page *page = alloc_page(GFP_KERNEL);
	memset(page_address(page), fill, PAGE_SIZE);
	struct bio *bio = bio_alloc(GFP_KERNEL, 1);
	bio->bi_disk = disk;
	bio_associate_blkg(bio);
	bio->bi_partno = (u8)partno;
	bio->bi_iter.bi_sector = 0;
	bio->bi_opf = REQ_OP_WRITE;
	bio_add_page(bio, page, PAGE_SIZE, 0);
	int ret = submit_bio_wait(bio);
	bio_put(bio);
	__free_page(page);
	return ret;
}

void write_through_a_partition(struct ktest *t)
{
	struct gendisk *disk = disk_of(t, 0);
	if (!disk)
		return;
	KTEST_EXPECT_EQ(t, write_pattern(disk, 3, 0xA3), 0);
	pr_info("partitions-ktest: wrote p3\n");
}

void blkpg_add_over_unused_space(struct ktest *t)
{
	struct gendisk *disk = disk_of(t, 1);
	if (!disk)
		return;
	struct block_device *whole = blkdev_get_by_dev(disk_devt(disk), FMODE_READ | FMODE_WRITE, nullptr);
	KTEST_EXPECT(t, !IS_ERR(whole));
	if (IS_ERR(whole))
		return;
	struct blkpg_partition p = {};
	p.start = 25600LL * 512;
	p.length = 1 << 20;
	p.pno = 8;
	struct blkpg_ioctl_arg a = {BLKPG_ADD_PARTITION, 0, sizeof(p), &p};
	KTEST_EXPECT_EQ(t, ioctl_by_bdev(whole, BLKPG, (unsigned long)&a), 0);
	// Past the end of the disk: refused.
	p.start = 32768LL * 512 - 4096;
	p.length = 8192;
	p.pno = 9;
	KTEST_EXPECT_EQ(t, ioctl_by_bdev(whole, BLKPG, (unsigned long)&a), -EINVAL);
	blkdev_put(whole, FMODE_READ | FMODE_WRITE);

	kernel_mount proc("proc");
	char *buf = (char *)kzalloc(16384, GFP_KERNEL);
	KTEST_EXPECT(t, proc.mnt && proc.read("partitions", buf, 16384) > 0);
	KTEST_EXPECT(t, strstr(buf, " 1024 hostdisk1p8\n") != nullptr);
	print_lines("proc-after-blkpg", buf);
	kfree(buf);
	KTEST_EXPECT_EQ(t, write_pattern(disk, 8, 0xB8), 0);
	pr_info("partitions-ktest: wrote p8\n");
}

const struct ktest_case cases[] = {
	KTEST_CASE(tables_as_read),
	KTEST_CASE(partuuid_root_names),
	KTEST_CASE(write_through_a_partition),
	KTEST_CASE(blkpg_add_over_unused_space),
	{},
};

} // namespace

KTEST_SUITE(partitions, cases);
