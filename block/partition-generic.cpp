// Partitions: adding and deleting them, replacing the whole set from the disk's table
// (rescan) or emptying it when the medium goes, the partition device with its attributes
// and uevent variables, and the sector reads of the table readers through the disk's page
// cache (so a later mount finds the first pages cached).
#include <ombri/blkdev.h>
#include <ombri/ctype.h>
#include <ombri/device.h>
#include <ombri/err.h>
#include <ombri/export.h>
#include <ombri/genhd.h>
#include <ombri/kobject.h>
#include <ombri/page_alloc.h>
#include <ombri/pagemap.h>
#include <ombri/percpu.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <ombri/sysfs.h>
#include <ombri/workqueue.h>

#include "partitions/check.h"

static ssize_t part_partition_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", dev_to_part(dev)->partno);
}

static ssize_t part_start_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%llu\n", (unsigned long long)dev_to_part(dev)->start_sect);
}

static ssize_t part_ro_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", dev_to_part(dev)->policy ? 1 : 0);
}

static ssize_t part_alignment_offset_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%llu\n", (unsigned long long)dev_to_part(dev)->alignment_offset);
}

static ssize_t part_discard_alignment_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%u\n", dev_to_part(dev)->discard_alignment);
}

static ssize_t whole_disk_show(struct device *, struct device_attribute *, char *) { return 0; }

static struct device_attribute dev_attr_partition = __ATTR(partition, 0444, part_partition_show, nullptr);
static struct device_attribute dev_attr_start = __ATTR(start, 0444, part_start_show, nullptr);
static struct device_attribute dev_attr_part_size = __ATTR(size, 0444, part_size_show, nullptr);
static struct device_attribute dev_attr_part_ro = __ATTR(ro, 0444, part_ro_show, nullptr);
static struct device_attribute dev_attr_part_alignment_offset =
	__ATTR(alignment_offset, 0444, part_alignment_offset_show, nullptr);
static struct device_attribute dev_attr_part_discard_alignment =
	__ATTR(discard_alignment, 0444, part_discard_alignment_show, nullptr);
static struct device_attribute dev_attr_part_stat = __ATTR(stat, 0444, part_stat_show, nullptr);
static struct device_attribute dev_attr_part_inflight = __ATTR(inflight, 0444, part_inflight_show, nullptr);
static struct device_attribute dev_attr_whole_disk = __ATTR(whole_disk, 0444, whole_disk_show, nullptr);

static struct attribute *part_attrs[] = {
	&dev_attr_partition.attr,
	&dev_attr_start.attr,
	&dev_attr_part_size.attr,
	&dev_attr_part_ro.attr,
	&dev_attr_part_alignment_offset.attr,
	&dev_attr_part_discard_alignment.attr,
	&dev_attr_part_stat.attr,
	&dev_attr_part_inflight.attr,
	nullptr,
};
static const struct attribute_group part_attr_group = {.name = nullptr, .attrs = part_attrs};
static const struct attribute_group *part_attr_groups[] = {&part_attr_group, nullptr};

static void part_release(struct device *dev)
{
	struct hd_struct *p = dev_to_part(dev);
	blk_free_devt(dev->devt);
	free_percpu(p->dkstats);
	kfree(p->info);
	percpu_ref_exit(&p->ref);
	kfree(p);
}

static int part_uevent(struct device *dev, struct kobj_uevent_env *env)
{
	struct hd_struct *part = dev_to_part(dev);
	add_uevent_var(env, "PARTN=%u", (unsigned)part->partno);
	if (part->info && part->info->volname[0])
		add_uevent_var(env, "PARTNAME=%s", (const char *)part->info->volname);
	return 0;
}

const struct device_type part_type = {
	.name = "partition",
	.groups = part_attr_groups,
	.uevent = part_uevent,
	.devnode = nullptr,
	.release = part_release,
	.pm = nullptr,
};

// The last I/O reference is gone: after a grace period no reader of the old table can
// still see the partition, and its sizes and statistics go.
static void delete_partition_work_fn(struct work_struct *work)
{
	struct hd_struct *part = container_of(container_of(work, struct rcu_work, work), struct hd_struct, rcu_work);
	part->start_sect = 0;
	part->nr_sects = 0;
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		memset(per_cpu_ptr(part->dkstats, cpu), 0, sizeof(struct disk_stats));
	put_device(part_to_dev(part));
}

static void __delete_partition(struct percpu_ref *ref)
{
	struct hd_struct *part = container_of(ref, struct hd_struct, ref);
	INIT_RCU_WORK(&part->rcu_work, delete_partition_work_fn);
	queue_rcu_work(system_wq, &part->rcu_work);
}

void delete_partition(struct gendisk *disk, int partno)
{
	struct disk_part_tbl *ptbl = rcu_dereference_protected(disk->part_tbl, 1);
	if (partno < 0 || partno >= ptbl->len)
		return;
	struct hd_struct *part = rcu_dereference_protected(ptbl->part[partno], 1);
	if (!part)
		return;

	rcu_assign_pointer(ptbl->part[partno], nullptr);
	rcu_assign_pointer(ptbl->last_lookup, nullptr);
	kobject_put(part->holder_dir);
	device_del(part_to_dev(part));

	// The number stays taken until the last reference goes, but no longer finds the
	// partition; a later open of it gets a fresh block device.
	blk_invalidate_devt(part_devt(part));
	bdev_unhash_inode(part_devt(part));
	hd_struct_kill(part);
}
EXPORT_SYMBOL(delete_partition);

struct hd_struct *add_partition(struct gendisk *disk, int partno, sector_t start, sector_t len, int flags,
				struct partition_meta_info *info)
{
	struct device *ddev = disk_to_dev(disk);
	dev_t devt = MKDEV(0, 0);
	int err;

	err = disk_expand_part_tbl(disk, partno);
	if (err)
		return (struct hd_struct *)ERR_PTR(err);
	struct disk_part_tbl *ptbl = rcu_dereference_protected(disk->part_tbl, 1);
	if (ptbl->part[partno])
		return (struct hd_struct *)ERR_PTR(-EBUSY);

	struct hd_struct *p = (struct hd_struct *)kzalloc(sizeof(*p), GFP_KERNEL);
	if (!p)
		return (struct hd_struct *)ERR_PTR(-ENOMEM);
	p->dkstats = (struct disk_stats __percpu *)__alloc_percpu(sizeof(struct disk_stats), 8);
	if (!p->dkstats) {
		kfree(p);
		return (struct hd_struct *)ERR_PTR(-ENOMEM);
	}
	struct device *pdev = part_to_dev(p);
	p->start_sect = start;
	if (disk->queue) {
		p->alignment_offset = (u64)queue_limit_alignment_offset(&disk->queue->limits, start);
		p->discard_alignment = (unsigned)queue_limit_discard_alignment(&disk->queue->limits, start);
	}
	p->nr_sects = len;
	p->partno = partno;
	p->policy = get_disk_ro(disk);

	if (info) {
		struct partition_meta_info *pinfo = (struct partition_meta_info *)kzalloc(sizeof(*pinfo), GFP_KERNEL);
		if (!pinfo) {
			free_percpu(p->dkstats);
			kfree(p);
			return (struct hd_struct *)ERR_PTR(-ENOMEM);
		}
		memcpy(pinfo, info, sizeof(*pinfo));
		p->info = pinfo;
	}

	const char *dname = dev_name(ddev);
	size_t dlen = strlen(dname);
	if (dlen && isdigit(dname[dlen - 1]))
		dev_set_name(pdev, "%sp%d", dname, partno);
	else
		dev_set_name(pdev, "%s%d", dname, partno);

	device_initialize(pdev);
	pdev->class_ = &block_class;
	pdev->type = &part_type;
	pdev->parent = ddev;

	err = blk_alloc_devt(p, &devt);
	if (err) {
		// part_release frees what the partition holds; the number was never taken.
		put_device(pdev);
		return (struct hd_struct *)ERR_PTR(err);
	}
	pdev->devt = devt;

	// The add event goes out once the partition is complete and published.
	pdev->kobj.uevent_suppress = 1;
	err = device_add(pdev);
	if (err) {
		put_device(pdev);
		return (struct hd_struct *)ERR_PTR(err);
	}
	err = -ENOMEM;
	p->holder_dir = kobject_create_and_add("holders", &pdev->kobj);
	if (!p->holder_dir)
		goto out_del;
	pdev->kobj.uevent_suppress = 0;
	if (flags & ADDPART_FLAG_WHOLEDISK) {
		err = device_create_file(pdev, &dev_attr_whole_disk);
		if (err)
			goto out_del;
	}
	err = -ENOMEM;
	if (percpu_ref_init(&p->ref, __delete_partition, 0, GFP_KERNEL))
		goto out_remove_file;

	rcu_assign_pointer(ptbl->part[partno], p);
	// While the disk registers, its own add event comes first and those of its
	// partitions after it.
	if (!ddev->kobj.uevent_suppress)
		kobject_uevent(&pdev->kobj, KOBJ_ADD);
	return p;

out_remove_file:
	if (flags & ADDPART_FLAG_WHOLEDISK)
		device_remove_file(pdev, &dev_attr_whole_disk);
out_del:
	kobject_put(p->holder_dir);
	device_del(pdev);
	put_device(pdev);
	return (struct hd_struct *)ERR_PTR(err);
}
EXPORT_SYMBOL(add_partition);

static bool disk_unlock_native_capacity(struct gendisk *disk)
{
	const struct block_device_operations *bdops = disk->fops;
	if (bdops->unlock_native_capacity && !(disk->flags & GENHD_FL_NATIVE_CAPACITY)) {
		printk(KERN_CONT "enabling native capacity\n");
		bdops->unlock_native_capacity(disk);
		disk->flags |= GENHD_FL_NATIVE_CAPACITY;
		return true;
	}
	printk(KERN_CONT "truncated\n");
	return false;
}

static int drop_partitions(struct gendisk *disk, struct block_device *bdev)
{
	struct disk_part_iter piter;
	struct hd_struct *part;

	if (bdev->bd_part_count || bdev->bd_super)
		return -EBUSY;
	int res = invalidate_partition(disk, 0);
	if (res)
		return res;
	disk_part_iter_init(&piter, disk, DISK_PITER_INCL_EMPTY);
	while ((part = disk_part_iter_next(&piter)))
		delete_partition(disk, part->partno);
	disk_part_iter_exit(&piter);
	return 0;
}

int rescan_partitions(struct gendisk *disk, struct block_device *bdev)
{
	struct parsed_partitions *state = NULL;
	int p, highest, res;

rescan:
	if (state && !IS_ERR(state)) {
		free_partitions(state);
		state = NULL;
	}
	res = drop_partitions(disk, bdev);
	if (res)
		return res;
	if (disk->fops->revalidate_disk)
		disk->fops->revalidate_disk(disk);
	check_disk_size_change(disk, bdev, true);
	bdev->bd_invalidated = 0;
	if (!get_capacity(disk) || !(state = check_partition(disk, bdev)))
		return 0;
	if (IS_ERR(state)) {
		// A reader wanted a sector past the end: perhaps the end is not the real one.
		if (PTR_ERR(state) == -ENOSPC) {
			printk(KERN_WARNING "%s: partition table beyond EOD, ", disk->disk_name);
			if (disk_unlock_native_capacity(disk)) {
				state = NULL;
				goto rescan;
			}
		}
		return -EIO;
	}
	if (blk_queue_is_zoned(disk->queue)) {
		pr_warn("%s: ignoring partition table on zoned block device\n", disk->disk_name);
		free_partitions(state);
		return 0;
	}
	if (state->access_beyond_eod) {
		printk(KERN_WARNING "%s: partition table partially beyond EOD, ", disk->disk_name);
		if (disk_unlock_native_capacity(disk))
			goto rescan;
	}

	kobject_uevent(&disk_to_dev(disk)->kobj, KOBJ_CHANGE);

	for (p = 1, highest = 0; p < state->limit; p++)
		if (state->parts[p].size)
			highest = p;
	// A failure here is met again, and reported, by add_partition.
	(void)disk_expand_part_tbl(disk, highest);

	for (p = 1; p < state->limit; p++) {
		sector_t size = state->parts[p].size;
		sector_t from = state->parts[p].from;
		sector_t capacity = get_capacity(disk);
		if (!size)
			continue;
		enum slot_fit fit = partition_slot_fit(from, size, capacity);
		if (fit == SLOT_START_BEYOND) {
			printk(KERN_WARNING "%s: p%d start %llu is beyond EOD, ", disk->disk_name, p,
			       (unsigned long long)from);
			if (disk_unlock_native_capacity(disk))
				goto rescan;
			continue;
		}
		if (fit == SLOT_SIZE_BEYOND) {
			printk(KERN_WARNING "%s: p%d size %llu extends beyond EOD, ", disk->disk_name, p,
			       (unsigned long long)size);
			if (disk_unlock_native_capacity(disk))
				goto rescan;
			size = capacity - from;
		}
		struct hd_struct *part =
			add_partition(disk, p, from, size, state->parts[p].flags, &state->parts[p].info);
		if (IS_ERR(part)) {
			printk(KERN_ERR " %s: p%d could not be added: %ld\n", disk->disk_name, p, -PTR_ERR(part));
			continue;
		}
	}
	free_partitions(state);
	return 0;
}
EXPORT_SYMBOL(rescan_partitions);

int invalidate_partitions(struct gendisk *disk, struct block_device *bdev)
{
	if (!bdev->bd_invalidated)
		return 0;
	int res = drop_partitions(disk, bdev);
	if (res)
		return res;
	set_capacity(disk, 0);
	check_disk_size_change(disk, bdev, false);
	bdev->bd_invalidated = 0;
	// Tell user space that the medium is gone.
	kobject_uevent(&disk_to_dev(disk)->kobj, KOBJ_CHANGE);
	return 0;
}
EXPORT_SYMBOL(invalidate_partitions);

unsigned char *read_dev_sector(struct block_device *bdev, sector_t n, Sector *p)
{
	struct address_space *mapping = bdev->bd_inode->i_mapping;
	struct page *page = read_mapping_page(mapping, (pgoff_t)(n >> (PAGE_SHIFT - 9)), NULL);
	if (!IS_ERR(page)) {
		if (PageError(page)) {
			put_page(page);
		} else {
			p->v = page;
			return (unsigned char *)page_address(page) + ((n & ((1 << (PAGE_SHIFT - 9)) - 1)) << 9);
		}
	}
	p->v = NULL;
	return NULL;
}
EXPORT_SYMBOL(read_dev_sector);

void put_dev_sector(Sector p)
{
	if (p.v)
		put_page(p.v);
}
EXPORT_SYMBOL(put_dev_sector);
