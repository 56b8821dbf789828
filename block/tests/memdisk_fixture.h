// Host tests of the block layer: the block core started once per process as the boot starts
// it (bios, the disk registry, /proc's files), and a bio-based memory disk over
// page-allocator pages with chosen capacity, block sizes, limits and cache flags, a
// per-sector failure with any status, accounting of its bios, and a log of the bios it was
// handed. A stacking variant hands two bios to lower disks and one to itself.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../../drivers/base/tests/devmodel_fixture.h"

#include <ombri/bio.h>
#include <ombri/blkdev.h>
#include <ombri/genhd.h>
#include <ombri/gfp.h>
#include <ombri/jiffies.h>
#include <ombri/page_alloc.h>
#include <ombri/pgtable.h>
#include <ombri/slab.h>
#include <ombri/string.h>

namespace block_test {

inline void run(std::function<void()> fn)
{
	devmodel_test::run([fn = std::move(fn)] {
		static bool up;
		if (!up) {
			up = true;
			// The shared zero page the zero-out fallback writes, as start-up makes it.
			if (!zero_pfn)
				ASSERT_EQ(mm_zero_page_init(), 0);
			ASSERT_EQ(init_bio(), 0);
			ASSERT_EQ(genhd_device_init(), 0);
		}
		fn();
	});
}

inline std::string captured(std::function<void()> fn) { return vfs_test::captured(std::move(fn)); }
using vfs_test::count_of;

// What the driver saw of one bio.
struct seen_bio {
	u64 sector;
	unsigned size;
	unsigned opf;
	int partno;
	struct gendisk *disk;
};

struct memdisk;

struct memdisk_config {
	const char *name = "memdisk";
	u64 sectors = 2048;
	unsigned logical = 512;
	unsigned physical = 512;
	bool write_cache = false;
	bool fua = false;
	int minors = 16;
	// Whether registration reads the partition table (tests that fill slots by hand and
	// count the disk's I/O want none read behind them).
	bool part_scan = false;
	int flags = 0; // further GENHD_FL_ flags
	// Written to the disk before it registers, so that registration reads it.
	std::function<void(memdisk &)> content;
	int major = 0; // 0: a dynamic major
	int first_minor = 0;
	// A driver's operations of its own (media events) instead of none.
	const struct block_device_operations *fops = nullptr;
	unsigned short events = 0, event_flags = 0;
	std::function<void(struct request_queue *)> limits; // further limits after the defaults
};

struct memdisk {
	struct gendisk *disk = nullptr;
	struct request_queue *queue = nullptr;
	struct page **pages = nullptr;
	u64 nr_pages = 0;
	int major = 0;
	std::vector<seen_bio> log;
	// A bio touching fail_sector (a whole-disk sector) ends with fail_status.
	u64 fail_sector = ~0ULL;
	blk_status_t fail_status = BLK_STS_OK;
	// Bios that reached the driver past the disk's capacity.
	int beyond_end = 0;
	// Replaces the plain handling when set (the stacking variant); returns nothing.
	std::function<void(struct bio *)> on_bio;
	// Every bio handled, by any disk, in order.
	static inline std::vector<std::string> *order;

	static blk_qc_t make_request(struct request_queue *q, struct bio *bio)
	{
		memdisk *d = (memdisk *)q->queuedata;
		d->log.push_back({bio->bi_iter.bi_sector, bio->bi_iter.bi_size, bio->bi_opf, bio->bi_partno, bio->bi_disk});
		if (order)
			order->push_back(std::string(d->disk->disk_name) + "@" + std::to_string(bio->bi_iter.bi_sector));
		if (d->on_bio) {
			d->on_bio(bio);
			return BLK_QC_T_NONE;
		}
		d->serve(bio);
		return BLK_QC_T_NONE;
	}

	void serve(struct bio *bio)
	{
		unsigned long start = jiffies;
		unsigned op = bio_op(bio);
		generic_start_io_acct(queue, (int)op, bio_sectors(bio), &disk->part0);
		u64 first = bio->bi_iter.bi_sector, end = bio_end_sector(bio);
		if (bio_sectors(bio) && get_capacity(disk) && end > get_capacity(disk)) {
			// What the block layer should never have let through.
			beyond_end++;
			bio->bi_status = BLK_STS_IOERR;
		} else if (fail_sector >= first && fail_sector < end) {
			bio->bi_status = fail_status;
		} else if (nr_pages && (op == REQ_OP_READ || op == REQ_OP_WRITE)) {
			struct bio_vec bv;
			struct bvec_iter iter;
			u64 pos = first << 9;
			bio_for_each_segment(bv, bio, iter) {
				char *buf = (char *)page_address(bv.bv_page) + bv.bv_offset;
				for (unsigned done = 0; done < bv.bv_len;) {
					u64 idx = pos >> PAGE_SHIFT;
					unsigned off = (unsigned)(pos & (PAGE_SIZE - 1));
					unsigned n = std::min<unsigned>(bv.bv_len - done, (unsigned)PAGE_SIZE - off);
					if (op == REQ_OP_WRITE) {
						if (!pages[idx])
							pages[idx] = alloc_page(GFP_KERNEL | __GFP_ZERO);
						memcpy((char *)page_address(pages[idx]) + off, buf + done, n);
					} else if (pages[idx]) {
						memcpy(buf + done, (char *)page_address(pages[idx]) + off, n);
					} else {
						memset(buf + done, 0, n);
					}
					done += n;
					pos += n;
				}
			}
		}
		generic_end_io_acct(queue, (int)op, &disk->part0, start);
		bio_endio(bio);
	}

	static inline const struct block_device_operations fops = {};

	explicit memdisk(const memdisk_config &c = {})
	{
		name = c.name;
		if (c.major) {
			EXPECT_EQ(register_blkdev((unsigned)c.major, c.name), 0);
			major = c.major;
		} else {
			major = register_blkdev(0, c.name);
			EXPECT_GT(major, 0);
		}
		queue = blk_alloc_queue(GFP_KERNEL);
		queue->queuedata = this;
		blk_queue_make_request(queue, make_request);
		blk_queue_logical_block_size(queue, c.logical);
		blk_queue_physical_block_size(queue, c.physical);
		blk_queue_write_cache(queue, c.write_cache, c.fua);
		if (c.limits)
			c.limits(queue);
		// Large disks keep no data: they are for operations without a payload.
		nr_pages = (c.sectors + 7) / 8;
		if (nr_pages > 65536)
			nr_pages = 0;
		pages = (struct page **)kcalloc(nr_pages ? nr_pages : 1, sizeof(struct page *), GFP_KERNEL);
		disk = alloc_disk(c.minors);
		disk->major = major;
		disk->first_minor = c.first_minor;
		disk->fops = c.fops ? c.fops : &fops;
		disk->events = c.events;
		disk->event_flags = c.event_flags;
		disk->flags |= c.flags;
		if (!c.part_scan)
			disk->flags |= GENHD_FL_NO_PART_SCAN;
		if (c.content)
			c.content(*this);
		disk->queue = queue;
		snprintf(disk->disk_name, DISK_NAME_LEN, "%s", c.name);
		set_capacity(disk, c.sectors);
		add_disk(disk);
	}
	~memdisk()
	{
		del_gendisk(disk);
		// The usage counter's switch back from per-CPU counting completes after a grace
		// period, which the host's CPUs do not pass by themselves while the test waits.
		blk_set_queue_dying(queue);
		rcu_barrier();
		blk_cleanup_queue(queue);
		put_disk(disk);
		for (u64 i = 0; i < nr_pages; i++)
			if (pages[i])
				__free_page(pages[i]);
		kfree(pages);
		unregister_blkdev((unsigned)major, name.c_str());
		flush_scheduled_work();
	}
	std::string name;

	// A partition slot filled by hand, as a partition table would fill it.
	struct hd_struct *add_partition(int partno, u64 start, u64 sectors, const char *uuid = nullptr,
					const char *volname = nullptr)
	{
		auto *p = (struct hd_struct *)kzalloc(sizeof(struct hd_struct), GFP_KERNEL);
		p->start_sect = start;
		p->nr_sects = sectors;
		p->partno = partno;
		p->dkstats = (struct disk_stats __percpu *)__alloc_percpu(sizeof(struct disk_stats), 8);
		EXPECT_EQ(percpu_ref_init(&p->ref, [](struct percpu_ref *) {}, 0, GFP_KERNEL), 0);
		if (uuid || volname) {
			p->info = (struct partition_meta_info *)kzalloc(sizeof(*p->info), GFP_KERNEL);
			if (uuid)
				snprintf(p->info->uuid, sizeof(p->info->uuid), "%s", uuid);
			if (volname)
				snprintf((char *)p->info->volname, sizeof(p->info->volname), "%s", volname);
		}
		struct device *pdev = part_to_dev(p);
		device_initialize(pdev);
		pdev->parent = disk_to_dev(disk);
		pdev->release = [](struct device *dev) {
			struct hd_struct *part = dev_to_part(dev);
			free_percpu(part->dkstats);
			percpu_ref_exit(&part->ref);
			kfree(part->info);
			kfree(part);
		};
		dev_t devt;
		EXPECT_EQ(blk_alloc_devt(p, &devt), 0);
		pdev->devt = devt;
		EXPECT_EQ(disk_expand_part_tbl(disk, partno), 0);
		rcu_assign_pointer(disk->part_tbl->part[partno], p);
		parts.push_back(p);
		return p;
	}

	std::vector<struct hd_struct *> parts;
};

// Removes the hand-filled partitions before the disk goes.
inline void drop_partitions(memdisk &d)
{
	for (struct hd_struct *p : d.parts) {
		rcu_assign_pointer(d.disk->part_tbl->part[p->partno], nullptr);
		synchronize_rcu();
		blk_free_devt(part_devt(p));
		put_device(part_to_dev(p));
	}
	d.parts.clear();
}

struct ended {
	int calls = 0;
	blk_status_t status = 0xff;
	static void end_io(struct bio *bio)
	{
		ended *e = (ended *)bio->bi_private;
		if (e) {
			e->calls++;
			e->status = bio->bi_status;
			e->flags = bio->bi_flags;
		}
		bio_free_pages(bio);
		bio_put(bio);
	}
	unsigned short flags = 0;
};

// A bio of nr_pages fresh pages on the disk (partition partno), its end counted in e.
template <typename Disk> inline struct bio *data_bio(Disk &d, unsigned op, u64 sector, unsigned sectors, ended *e, int partno = 0)
{
	unsigned n = (sectors + 7) / 8;
	struct bio *bio = bio_alloc(GFP_KERNEL, n ? n : 1);
	bio->bi_disk = d.disk;
	bio_associate_blkg(bio);
	bio->bi_partno = (u8)partno;
	bio->bi_iter.bi_sector = sector;
	bio->bi_opf = op;
	unsigned left = sectors << 9;
	while (left) {
		unsigned len = std::min<unsigned>(left, PAGE_SIZE);
		struct page *pg = alloc_page(GFP_KERNEL | __GFP_ZERO);
		EXPECT_EQ(bio_add_page(bio, pg, len, 0), (int)len);
		left -= len;
	}
	bio->bi_private = e;
	bio->bi_end_io = ended::end_io;
	return bio;
}

// A bio without data (discard, write-zeroes, flush) of the given size.
template <typename Disk> inline struct bio *empty_bio(Disk &d, unsigned op, u64 sector, unsigned sectors, ended *e, int partno = 0)
{
	struct bio *bio = bio_alloc(GFP_KERNEL, 0);
	bio->bi_disk = d.disk;
	bio_associate_blkg(bio);
	bio->bi_partno = (u8)partno;
	bio->bi_iter.bi_sector = sector;
	bio->bi_iter.bi_size = sectors << 9;
	bio->bi_opf = op;
	bio->bi_private = e;
	bio->bi_end_io = ended::end_io;
	return bio;
}

} // namespace block_test
