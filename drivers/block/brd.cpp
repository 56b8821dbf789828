// The RAM disk: block devices "ram%d" on major 1 whose sectors live in ordinary pages, made
// on the first write to each page and kept until the device goes. Bios are served
// synchronously by the make-request function, with no queue in between; a page of I/O can
// also come through rw_page.
#define pr_fmt(fmt) "brd: " fmt

#include "brd_internal.h"

#include <asm/cacheflush.h>
#include <ombri/backing-dev.h>
#include <ombri/bio.h>
#include <ombri/blkdev.h>
#include <ombri/bug.h>
#include <ombri/genhd.h>
#include <ombri/gfp.h>
#include <ombri/init.h>
#include <ombri/kstrtox.h>
#include <ombri/moduleparam.h>
#include <ombri/page_alloc.h>
#include <ombri/pagemap.h>
#include <ombri/printk.h>
#include <ombri/rcupdate.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "brd."

#define SECTOR_SHIFT 9
#define PAGE_SECTORS_SHIFT (PAGE_SHIFT - SECTOR_SHIFT)
#define PAGE_SECTORS (1 << PAGE_SECTORS_SHIFT)
// Pages freed per look-up when a device goes, with a chance to reschedule in between.
#define FREE_BATCH 16
// Minors of major 1 the RAM disks may use, and the most any one device reserves.
#define BRD_MINORS_SPAN (1U << MINORBITS)
#define BRD_MAX_PART DISK_MAX_PARTS

int rd_nr = 16;
unsigned long rd_size = 8192;
int max_part = 1;
module_param(rd_nr, int, 0444);
module_param(rd_size, ulong, 0444);
module_param(max_part, int, 0444);

LIST_HEAD(brd_devices);
DEFINE_MUTEX(brd_devices_lock);

// "ramdisk_size=" is the old boot-line name of the size, in KiB, in any base.
static int ramdisk_size(char *str)
{
	rd_size = (unsigned long)simple_strtol(str, nullptr, 0);
	return 1;
}
__setup("ramdisk_size=", ramdisk_size);

// The page holding sector, or null when nothing was ever written there.
static struct page *brd_lookup_page(struct brd_device *brd, sector_t sector)
{
	pgoff_t idx = (pgoff_t)(sector >> PAGE_SECTORS_SHIFT);
	rcu_read_lock();
	struct page *page = (struct page *)radix_tree_lookup(&brd->brd_pages, idx);
	rcu_read_unlock();
	BUG_ON(page && page->index != idx);
	return page;
}

// The page holding sector, made (zeroed) when it is missing. Writers racing for the same
// new page both allocate; the one that inserts first wins and the other's page is freed.
static struct page *brd_insert_page(struct brd_device *brd, sector_t sector)
{
	struct page *page = brd_lookup_page(brd, sector);
	if (page)
		return page;
	// No I/O to make room: reclaim writing through a block device must not come back here.
	page = alloc_page(GFP_NOIO | __GFP_ZERO | __GFP_HIGHMEM);
	if (!page)
		return nullptr;
	// Nodes are allocated now, so that the insertion under the spin lock does not.
	if (radix_tree_preload(GFP_NOIO)) {
		__free_page(page);
		return nullptr;
	}
	pgoff_t idx = (pgoff_t)(sector >> PAGE_SECTORS_SHIFT);
	spin_lock(&brd->brd_lock);
	page->index = idx;
	if (radix_tree_insert(&brd->brd_pages, idx, page)) {
		__free_page(page);
		page = (struct page *)radix_tree_lookup(&brd->brd_pages, idx);
		BUG_ON(!page);
		BUG_ON(page->index != idx);
	}
	spin_unlock(&brd->brd_lock);
	radix_tree_preload_end();
	return page;
}

static void brd_free_pages(struct brd_device *brd)
{
	struct page *pages[FREE_BATCH];
	unsigned long pos = 0;
	unsigned int nr;
	do {
		nr = radix_tree_gang_lookup(&brd->brd_pages, (void **)pages, pos, FREE_BATCH);
		for (unsigned int i = 0; i < nr; i++) {
			pos = pages[i]->index;
			void *ret = radix_tree_delete(&brd->brd_pages, pos);
			BUG_ON(!ret || ret != pages[i]);
			__free_page(pages[i]);
		}
		pos++;
		cond_resched();
		// The last page index there is: the walk is done, whatever the batch held.
	} while (nr == FREE_BATCH && pos != 0);
}

// Makes sure the store pages that n bytes from sector touch exist: one, or two when the
// range crosses a page boundary.
static int copy_to_brd_setup(struct brd_device *brd, sector_t sector, size_t n)
{
	unsigned int offset = (unsigned int)(sector & (PAGE_SECTORS - 1)) << SECTOR_SHIFT;
	size_t copy = min_t(size_t, n, PAGE_SIZE - offset);
	if (!brd_insert_page(brd, sector))
		return -ENOSPC;
	if (copy < n) {
		sector += copy >> SECTOR_SHIFT;
		if (!brd_insert_page(brd, sector))
			return -ENOSPC;
	}
	return 0;
}

static void copy_to_brd(struct brd_device *brd, const void *src, sector_t sector, size_t n)
{
	unsigned int offset = (unsigned int)(sector & (PAGE_SECTORS - 1)) << SECTOR_SHIFT;
	size_t copy = min_t(size_t, n, PAGE_SIZE - offset);
	struct page *page = brd_lookup_page(brd, sector);
	BUG_ON(!page);
	memcpy((char *)page_address(page) + offset, src, copy);
	if (copy < n) {
		src = (const char *)src + copy;
		sector += copy >> SECTOR_SHIFT;
		copy = n - copy;
		page = brd_lookup_page(brd, sector);
		BUG_ON(!page);
		memcpy(page_address(page), src, copy);
	}
}

// Sectors never written read as zeros.
static void copy_from_brd(void *dst, struct brd_device *brd, sector_t sector, size_t n)
{
	unsigned int offset = (unsigned int)(sector & (PAGE_SECTORS - 1)) << SECTOR_SHIFT;
	size_t copy = min_t(size_t, n, PAGE_SIZE - offset);
	struct page *page = brd_lookup_page(brd, sector);
	if (page)
		memcpy(dst, (char *)page_address(page) + offset, copy);
	else
		memset(dst, 0, copy);
	if (copy < n) {
		dst = (char *)dst + copy;
		sector += copy >> SECTOR_SHIFT;
		copy = n - copy;
		page = brd_lookup_page(brd, sector);
		if (page)
			memcpy(dst, page_address(page), copy);
		else
			memset(dst, 0, copy);
	}
}

static int brd_do_bvec(struct brd_device *brd, struct page *page, unsigned int len, unsigned int off,
		       unsigned int op, sector_t sector)
{
	if (op_is_write(op)) {
		int err = copy_to_brd_setup(brd, sector, len);
		if (err)
			return err;
	}
	char *mem = (char *)page_address(page);
	if (!op_is_write(op)) {
		copy_from_brd(mem + off, brd, sector, len);
		flush_dcache_page(page);
	} else {
		flush_dcache_page(page);
		copy_to_brd(brd, mem + off, sector, len);
	}
	return 0;
}

blk_qc_t brd_make_request(struct request_queue *q, struct bio *bio)
{
	struct brd_device *brd = (struct brd_device *)bio->bi_disk->private_data;
	sector_t sector = bio->bi_iter.bi_sector;
	// A bio reaching past the end fails whole: no part of it is served.
	if (bio_end_sector(bio) > get_capacity(bio->bi_disk))
		goto io_error;
	{
		struct bio_vec bvec;
		struct bvec_iter iter;
		bio_for_each_segment(bvec, bio, iter) {
			unsigned int len = bvec.bv_len;
			int err = brd_do_bvec(brd, bvec.bv_page, len, bvec.bv_offset, bio_op(bio), sector);
			if (err)
				goto io_error;
			sector += len >> SECTOR_SHIFT;
		}
	}
	bio_endio(bio);
	return BLK_QC_T_NONE;
io_error:
	bio_io_error(bio);
	return BLK_QC_T_NONE;
}

int brd_rw_page(struct block_device *bdev, sector_t sector, struct page *page, unsigned int op)
{
	struct brd_device *brd = (struct brd_device *)bdev->bd_disk->private_data;
	int err = brd_do_bvec(brd, page, PAGE_SIZE, 0, op, sector);
	page_endio(page, op_is_write(op), err);
	return err;
}

static const struct block_device_operations brd_fops = {
	.rw_page = brd_rw_page,
};

struct brd_device *brd_alloc(int i)
{
	struct brd_device *brd = (struct brd_device *)kzalloc(sizeof(*brd), GFP_KERNEL);
	if (!brd)
		return nullptr;
	brd->brd_number = i;
	spin_lock_init(&brd->brd_lock);
	INIT_RADIX_TREE(&brd->brd_pages, GFP_ATOMIC);

	brd->brd_queue = blk_alloc_queue(GFP_KERNEL);
	if (!brd->brd_queue)
		goto out_free_dev;
	blk_queue_make_request(brd->brd_queue, brd_make_request);
	blk_queue_max_hw_sectors(brd->brd_queue, 1024);
	// Whole pages are what the store is made of: I/O of less writes part of one.
	blk_queue_physical_block_size(brd->brd_queue, PAGE_SIZE);

	struct gendisk *disk;
	disk = brd->brd_disk = alloc_disk(max_part);
	if (!disk)
		goto out_free_queue;
	disk->major = RAMDISK_MAJOR;
	disk->first_minor = i * max_part;
	disk->fops = &brd_fops;
	disk->private_data = brd;
	disk->flags = GENHD_FL_EXT_DEVT;
	snprintf(disk->disk_name, DISK_NAME_LEN, "ram%d", i);
	set_capacity(disk, (sector_t)rd_size * 2);
	brd->brd_queue->backing_dev_info->capabilities |= BDI_CAP_SYNCHRONOUS_IO;
	// Memory has no seek time and its timing says nothing worth feeding the entropy pool.
	blk_queue_flag_set(QUEUE_FLAG_NONROT, brd->brd_queue);
	blk_queue_flag_clear(QUEUE_FLAG_ADD_RANDOM, brd->brd_queue);
	return brd;

out_free_queue:
	blk_cleanup_queue(brd->brd_queue);
out_free_dev:
	kfree(brd);
	return nullptr;
}

void brd_free(struct brd_device *brd)
{
	put_disk(brd->brd_disk);
	blk_cleanup_queue(brd->brd_queue);
	brd_free_pages(brd);
	kfree(brd);
}

// Finds device i in brd_devices or makes it (queue attached, disk added, appended); null
// when it cannot be made. *made says which. The caller holds brd_devices_lock.
static struct brd_device *brd_init_one(int i, bool *made)
{
	struct brd_device *brd;
	*made = false;
	list_for_each_entry(brd, &brd_devices, brd_list)
		if (brd->brd_number == i)
			return brd;
	brd = brd_alloc(i);
	if (!brd)
		return nullptr;
	brd->brd_disk->queue = brd->brd_queue;
	add_disk(brd->brd_disk);
	list_add_tail(&brd->brd_list, &brd_devices);
	*made = true;
	return brd;
}

struct kobject *brd_probe(dev_t dev, int *part, void *)
{
	bool made;
	mutex_lock(&brd_devices_lock);
	struct brd_device *brd = brd_init_one((int)(MINOR(dev) / (unsigned int)max_part), &made);
	struct kobject *kobj = brd ? get_disk_and_module(brd->brd_disk) : nullptr;
	mutex_unlock(&brd_devices_lock);
	// A disk made just now is opened whole; the minor's own lookup finds partitions later.
	if (made)
		*part = 0;
	return kobj;
}

// A device reserves max_part minors, and the span of minors must divide evenly among the
// devices: any other count is raised to the next power of two, and none passes 256.
static void brd_check_max_part(void)
{
	// A negative count is no count: it is taken as the default, one minor per device.
	if (max_part <= 0)
		max_part = 1;
	if (BRD_MINORS_SPAN % (unsigned int)max_part)
		max_part = 1 << fls(max_part);
	if (max_part > BRD_MAX_PART) {
		pr_info("max_part can't be larger than %d, reset max_part = %d.\n", BRD_MAX_PART, BRD_MAX_PART);
		max_part = BRD_MAX_PART;
	}
}

int brd_init(void)
{
	if (register_blkdev(RAMDISK_MAJOR, "ramdisk"))
		return -EIO;
	brd_check_max_part();

	struct brd_device *brd, *next;
	for (int i = 0; i < rd_nr; i++) {
		brd = brd_alloc(i);
		if (!brd)
			goto out_free;
		list_add_tail(&brd->brd_list, &brd_devices);
	}

	list_for_each_entry(brd, &brd_devices, brd_list) {
		brd->brd_disk->queue = brd->brd_queue;
		add_disk(brd->brd_disk);
	}
	// Any other minor of the major is a device made when first opened.
	blk_register_region(MKDEV(RAMDISK_MAJOR, 0), BRD_MINORS_SPAN, nullptr, brd_probe, nullptr, nullptr);
	pr_info("module loaded\n");
	return 0;

out_free:
	list_for_each_entry_safe(brd, next, &brd_devices, brd_list) {
		list_del(&brd->brd_list);
		brd_free(brd);
	}
	unregister_blkdev(RAMDISK_MAJOR, "ramdisk");
	pr_info("module NOT loaded !!!\n");
	return -ENOMEM;
}
device_initcall(brd_init);
